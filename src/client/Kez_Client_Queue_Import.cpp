// Queued requests of the git history import: the two reading requests (branches; a branch's users, commits and
// tags) and the import run with its per-commit checkouts.
//
// The run is one GIT_IMPORT request doing one unit of work per call: one user created, one commit's pair of requests
// (GIT_CHECKOUT, then COMMIT) queued, or one tag added. Requests made while a step runs go in front of it, so each
// commit is checked out, reconciled and committed before the run's next call maps the commit's hash to the new
// changelist. git's output and the names in it only ever name things: git is started from an argument list, a hash
// reaches `checkout -f` only as 4 to 64 lower-case hexadecimal digits, and names reach the log escaped.
#include <algorithm>
#include <string>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Changelist.h"
#include "Kez_Client.h"
#include "Kez_Import_Git.h"
#include "Kez_Tag.h"
#include "Kez_Utils.h"
#include "OS_Extras/Process.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Queued_Type = Kez_Queued_Request_Type;
using Phase = Kez_Import_Git_State;

// The delay between a checkout and the reconcile of what it changed.
constexpr double CHECKOUT_RECONCILE_DELAY_SECONDS = 0.05;

// The request's task, when it is still the one of the client's current import state (none after a deinit; a reset
// leaves the task but ends what it was reading).
Kez_Import_Git_Task *current_task(Kez_Client &client, Kez_Import_Git_Task *task,
                                  Kez_Import_Git_Task Kez_Import_Git::*member) {
    Kez_Import_Git *git = client.import.git;
    if (!git || task != &(git->*member)) return nullptr;
    return task;
}

// A hash git may be handed as the commit to check out: abbreviated or whole, lower-case hexadecimal only, so it can
// never read as an option or a path.
bool is_checkout_hash(std::string_view hash) {
    const auto is_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return hash.size() >= 4 && hash.size() <= 64 && std::all_of(hash.begin(), hash.end(), is_digit);
}

// Runs `git checkout -f <hash>` in the workspace root with git's output left to the console; true on a normal exit
// with code 0.
bool run_checkout(const Kez_Import_Git &git, std::string_view workspace_root, std::string_view hash) {
    const std::vector<std::string> argv = {git.path.empty() ? std::string("git") : std::string(git.path), "checkout",
                                           "-f", std::string(hash)};
    Process process;
    Process_Options options;
    options.working_folder = workspace_root;
    if (!process_start(&process, argv, options)) return false;
    const Process_Result result = process_get_result(&process, -1);
    return result.state == Process_State::EXITED && result.exit_code == 0;
}

// Ends the run FAILED, keeping `reason` for the line the run ends with.
void fail_run(Kez_Import_Git &git, std::string_view reason) {
    git.state = Phase::FAILED;
    git.failure_reason = git.pool ? git.pool->copy(reason) : std::string_view{};
}

const Kez_Import_Git_Commit *commit_at(const Kez_Import_Git &git, int64_t index) {
    if (index < 0 || static_cast<size_t>(index) >= git.commits.size()) return nullptr;
    return &git.commits[static_cast<size_t>(index)];
}

void log_stop(const Kez_Import_Git &git) {
    switch (git.state) {
    case Phase::IMPORTING_USERS: kez_log(Kez_Log_Level::INFO, "Git import stopped while importing users"); break;
    case Phase::IMPORTING_COMMITS: {
        const Kez_Import_Git_Commits_Progress &range = git.commits_importing;
        const int64_t c = range.current;
        // An empty range has no commit to name.
        if (range.first > range.last) break;
        if (c <= range.first) {
            const Kez_Import_Git_Commit &next = *commit_at(git, range.first);
            kez_log(Kez_Log_Level::INFO,
                    "Git import stopped while importing commits. No commit was imported yet, first would be % %",
                    next.hash, Escaped{next.subject});
        } else if (c > range.last) {
            const Kez_Import_Git_Commit &last = *commit_at(git, range.last);
            kez_log(Kez_Log_Level::INFO,
                    "Git import stopped while importing commits, but all commits were already imported (last "
                    "imported was % %)",
                    last.hash, Escaped{last.subject});
        } else {
            const Kez_Import_Git_Commit &previous = *commit_at(git, c - 1);
            const Kez_Import_Git_Commit &next = *commit_at(git, c);
            kez_log(Kez_Log_Level::INFO,
                    "Git import stopped while importing commits. Last one imported was \"% %\", and the next would be "
                    "\"% %\"",
                    previous.hash, Escaped{previous.subject}, next.hash, Escaped{next.subject});
        }
        break;
    }
    default: break;
    }
}

// Only a Manager or an Admin may commit in another's name and at another time: for anybody else the server would
// refuse every commit of the run.
bool may_import(Kez_Client &client) {
    const Kez_User *user = kez_client_get_user(client, 0);
    return user && user->data.role > Kez_User_Role::NORMAL;
}

void import_users(Kez_Client &client, Kez_Import_Git &git) {
    Kez_Import_Git_Indexes_Progress &progress = git.users_importing;
    if (progress.current < static_cast<int64_t>(progress.indexes.size())) {
        const int64_t index = progress.indexes[static_cast<size_t>(progress.current)];
        progress.current++;
        if (index < 0 || static_cast<size_t>(index) >= git.users.size()) return;
        const Kez_Import_User &user = git.users[static_cast<size_t>(index)];
        Kez_User_Data user_data;
        user_data.id = 0;
        user_data.role = user.role;
        if (user.selected_email_index >= 0 && static_cast<size_t>(user.selected_email_index) < user.emails.size())
            user_data.email = user.emails[static_cast<size_t>(user.selected_email_index)];
        user_data.username = user.username;
        user_data.permissions = 0;
        kez_client_add_user(client, user_data);
        return;
    }
    // The client's copy of the users must hold the new ones before the commits name their authors.
    kez_client_sync_admin_log(client, false, Kez_Client_Print_Mask{}, {}, 0);
    const double now = monotonic_seconds();
    progress.time_finished = now;
    kez_log(Kez_Log_Level::INFO, "Finished importing % git users (%)", progress.indexes.size(),
            kez_time_tprint(progress.time_finished - progress.time_started));
    git.state = Phase::IMPORTING_COMMITS;
    git.commits_importing.time_started = now;
}

// The server user who wrote `commit`: its id, 0 when there is none.
uint32_t author_id(Kez_Client &client, const Kez_Import_Git &git, const Kez_Import_Git_Commit &commit) {
    const auto email = git.emails.find(commit.email_lowercase);
    if (email == git.emails.end()) return 0;
    const auto name = git.usernames.find(email->second);
    if (name == git.usernames.end() || name->second < 0 || static_cast<size_t>(name->second) >= git.users.size())
        return 0;
    const Kez_Import_User &user = git.users[static_cast<size_t>(name->second)];
    // An author the review mapped onto an existing user is committed as that user.
    const std::string_view username =
        user.import_as_username_lowercase.empty() ? user.username : user.import_as_username_lowercase;
    const Kez_User *server_user = kez_user_db_get_by_email_or_username(client.user_db, username);
    return server_user ? server_user->data.id : 0;
}

// The changelist the workspace now stands at, when it was made from commit `hash`.
void map_committed_hash(Kez_Client &client, Kez_Import_Git &git, std::string_view hash) {
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return;
    const Kez_Changelist *cl = kez_project_get_cl(*project, client.workspace.current_cl_id);
    if (!cl) return;
    const std::string_view comment = cl->committed_revision.comment;
    if (!comment.starts_with(hash)) return;
    // "abc1 ..." is not a changelist of commit "abc".
    if (comment.size() > hash.size() && comment[hash.size()] != ' ') return;
    git.commit_hash_to_cl_id[hash] = cl->id;
    git.commits_importing.changelists_made++;
}

void import_commits(Kez_Client &client, Kez_Import_Git &git) {
    Kez_Import_Git_Commits_Progress &progress = git.commits_importing;
    if (progress.current > progress.first) {
        if (const Kez_Import_Git_Commit *previous = commit_at(git, progress.current - 1))
            map_committed_hash(client, git, previous->hash);
    }
    const Kez_Import_Git_Commit *commit = commit_at(git, progress.current);
    if (progress.current > progress.last || !commit) {
        progress.time_finished = monotonic_seconds();
        kez_log(Kez_Log_Level::INFO, "Finished importing % git commits as % changelists (%)",
                std::max<int64_t>(0, progress.last - progress.first + 1), progress.changelists_made,
                kez_time_tprint(progress.time_finished - progress.time_started));
        git.state = Phase::IMPORTING_TAGS;
        git.tags_importing.time_started = progress.time_finished;
        return;
    }
    kez_client_queue_git_checkout(client);
    const uint32_t override_user_id = author_id(client, git, *commit);
    const std::string comment = commit->body.empty()
                                    ? tprint("% %", commit->hash, commit->subject)
                                    : tprint("% %\n%", commit->hash, commit->subject, commit->body);
    git.commit_request_id = kez_client_queue_commit(client, 0, comment, true, override_user_id, commit->commit_time);
    progress.current++;
}

void import_tags(Kez_Client &client, Kez_Import_Git &git) {
    Kez_Import_Git_Indexes_Progress &progress = git.tags_importing;
    if (progress.current >= static_cast<int64_t>(progress.indexes.size())) {
        progress.time_finished = monotonic_seconds();
        kez_log(Kez_Log_Level::INFO, "Finished importing % git tags (%)", progress.indexes.size(),
                kez_time_tprint(progress.time_finished - progress.time_started));
        git.state = Phase::OK;
        return;
    }
    const int64_t index = progress.indexes[static_cast<size_t>(progress.current)];
    progress.current++;
    if (index < 0 || static_cast<size_t>(index) >= git.tags.size()) return;
    const Kez_Import_Git_Tag &tag = git.tags[static_cast<size_t>(index)];
    const auto found = git.commit_hash_to_cl_id.find(tag.commit_hash);
    if (found == git.commit_hash_to_cl_id.end()) {
        kez_log(Kez_Log_Level::WARN,
                "Failed to import tag %, couldn't find changelist related to git commit hash %, ignoring",
                Escaped{tag.tag}, Escaped{tag.commit_hash});
        return;
    }
    std::string name(tag.tag);
    if (!kez_tag_name_is_valid(name)) {
        std::string renamed = name + "_git";
        kez_log(Kez_Log_Level::WARN,
                "Tag % is not a valid tag name in Kez since it conflicts with changelist ids, changing it to %",
                Escaped{name}, Escaped{renamed});
        name = std::move(renamed);
    }
    kez_client_queue_tag_add(client, std::to_string(client.workspace.project_id), found->second, name, false);
}

// A reading request of `type` on the import's `task`, started afresh; it runs offline.
uint64_t queue_reading(Kez_Client &client, Queued_Type type, Kez_Queued_Request_Proc step, Kez_Import_Git_Task &task,
                       Kez_Queued_Request_Data::Import_Git Kez_Queued_Request_Data::*slot) {
    task = {};
    Kez_Queued_Request &request = kez_queued_request_create(client, type, 0, 0);
    request.can_run_offline = true;
    request.proc = step;
    (request.data.*slot).task = &task;
    return request.id;
}

} // namespace

// ---- reading --------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_import_git_branches(Kez_Client &client) {
    Kez_Import_Git *git = client.import.git;
    assert_and_break(git && git->version_state == Kez_Task_State::OK, "The git version is not read yet");
    if (!git || git->branches_state == Kez_Task_State::RUNNING) return 0;
    git->branches_state = Kez_Task_State::RUNNING;
    return queue_reading(client, Queued_Type::IMPORT_GIT_BRANCHES, kez_queued_request_step_import_git_branches,
                         git->branches_task, &Kez_Queued_Request_Data::import_git_branches);
}

void kez_queued_request_step_import_git_branches(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Import_Git_Task *task =
        current_task(client, request.data.import_git_branches.task, &Kez_Import_Git::branches_task);
    // The import state went away, or was reset to read afresh: nothing is left to read for this request.
    if (!task || client.import.git->branches_state != Kez_Task_State::RUNNING) {
        done = true;
        return;
    }
    done = kez_import_git_branches(*client.import.git, *task, client.workspace.path, app->frame_end_time);
}

uint64_t kez_client_queue_import_git_data(Kez_Client &client) {
    Kez_Import_Git *git = client.import.git;
    assert_and_break(git && git->version_state == Kez_Task_State::OK, "The git version is not read yet");
    if (!git) return 0;
    Kez_Task_State *states[] = {&git->users_state, &git->commits_state, &git->tags_state};
    if (std::any_of(std::begin(states), std::end(states),
                    [](const Kez_Task_State *state) { return *state == Kez_Task_State::RUNNING; }))
        return 0;
    // The task the request starts with shows RUNNING from now on, so that a second request is refused before the
    // first has begun.
    for (Kez_Task_State *state : states) {
        if (*state == Kez_Task_State::NONE) {
            *state = Kez_Task_State::RUNNING;
            break;
        }
    }
    return queue_reading(client, Queued_Type::IMPORT_GIT_DATA, kez_queued_request_step_import_git_data, git->data_task,
                         &Kez_Queued_Request_Data::import_git_data);
}

void kez_queued_request_step_import_git_data(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Import_Git_Task *task = current_task(client, request.data.import_git_data.task, &Kez_Import_Git::data_task);
    Kez_Import_Git *git = client.import.git;
    // While the request reads, one of its three tasks shows RUNNING; a reset puts them all back to NONE.
    const bool reading = git && (git->users_state == Kez_Task_State::RUNNING ||
                                 git->commits_state == Kez_Task_State::RUNNING ||
                                 git->tags_state == Kez_Task_State::RUNNING);
    if (!task || !reading) {
        done = true;
        return;
    }
    done = kez_import_git_data_slice(*git, *task, client.workspace.path, client.user_db, app->frame_end_time);
}

// ---- the import run -------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_git_import(Kez_Client &client) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Queued_Type::GIT_IMPORT, 0, 0);
    request.proc = kez_queued_request_step_git_import;
    return request.id;
}

void kez_queued_request_step_git_import(Kez_Client &client, Kez_Queued_Request &, bool &done) {
    done = true;
    Kez_Import_Git *git_state = client.import.git;
    if (!git_state) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to start git import since there was no data setup. This should never happen.");
        return;
    }
    Kez_Import_Git &git = *git_state;

    if (git.want_to_stop) {
        log_stop(git);
        git.state = Phase::STOPPED;
        git.want_to_stop = false;
        // A run stopped before it began has no running time to add.
        if (git.users_importing.time_started != 0)
            git.time_accumulated_from_stops += monotonic_seconds() - git.users_importing.time_started;
    }

    switch (git.state) {
    case Phase::NONE:
        if (!may_import(client)) {
            constexpr std::string_view refusal =
                "Git import needs a Manager or an Admin, since commits are recorded with their git authors and times";
            kez_log(Kez_Log_Level::ERROR, "%", refusal);
            fail_run(git, refusal);
            break;
        }
        git.state = Phase::IMPORTING_USERS;
        git.users_importing.time_started = monotonic_seconds();
        break;
    case Phase::IMPORTING_USERS: import_users(client, git); break;
    case Phase::IMPORTING_COMMITS: import_commits(client, git); break;
    case Phase::IMPORTING_TAGS: import_tags(client, git); break;
    case Phase::OK:
    case Phase::FAILED:
    case Phase::STOPPED: break;
    }
    // The run's last line comes with the call that ends it, whether the phase changed in this call or before.
    if (git.state == Phase::OK) {
        kez_log(Kez_Log_Level::INFO, "Finished importing from git in %",
                kez_time_tprint(monotonic_seconds() - git.users_importing.time_started +
                                git.time_accumulated_from_stops));
    } else if (git.state == Phase::FAILED) {
        kez_log(Kez_Log_Level::ERROR, "Failed to importing from git (%)", git.failure_reason);
    }
    done = git.state == Phase::OK || git.state == Phase::STOPPED || git.state == Phase::FAILED;
}

bool kez_client_import_git_record_empty_commit(Kez_Client &client, uint64_t request_id) {
    Kez_Import_Git *git = client.import.git;
    if (!git || request_id == 0 || git->commit_request_id != request_id) return false;
    // The run queued this commit with its checkout and moved on to the next index.
    const Kez_Import_Git_Commit *commit = commit_at(*git, git->commits_importing.current - 1);
    if (!commit) return false;
    // Nothing changed since the changelist the workspace stands at, so that changelist holds this commit's tree and
    // is the one its tags name. Before the first changelist there is none to name.
    const uint32_t cl_id = client.workspace.current_cl_id;
    if (cl_id != 0) git->commit_hash_to_cl_id[commit->hash] = cl_id;
    kez_log(Kez_Log_Level::INFO, "Git commit % changes no file, recorded with changelist %", commit->hash, cl_id);
    return true;
}

uint64_t kez_client_queue_git_checkout(Kez_Client &client) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Queued_Type::GIT_CHECKOUT, client.workspace.project_id,
                                                            client.workspace.branch_id);
    request.proc = kez_queued_request_step_git_checkout;
    request.data.git_checkout.commit_index = client.import.git ? client.import.git->commits_importing.current : 0;
    request.data.git_checkout.has_run_git = false;
    return request.id;
}

void kez_queued_request_step_git_checkout(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    Kez_Import_Git *git_state = client.import.git;
    if (!git_state) return;
    Kez_Import_Git &git = *git_state;
    Kez_Queued_Request_Data::Git_Checkout &checkout = request.data.git_checkout;

    bool checked_out = false;
    if (!checkout.has_run_git) {
        const Kez_Import_Git_Commit *commit = commit_at(git, checkout.commit_index);
        const std::string_view hash = commit ? commit->hash : std::string_view{};
        const Kez_Import_Git_Commits_Progress &range = git.commits_importing;
        // A single commit to import is at its start.
        const float fraction = range.last == range.first ? 0.0f
                                                         : static_cast<float>(checkout.commit_index - range.first) /
                                                               static_cast<float>(range.last - range.first);
        kez_log(Kez_Log_Level::INFO, "Checking out from git % (progress: %, elapsed time: %)", Escaped{hash},
                kez_percentage_tprint(fraction, 2, 0),
                kez_time_tprint(monotonic_seconds() - git.users_importing.time_started));
        if (!commit || !is_checkout_hash(hash) || !run_checkout(git, client.workspace.path, hash)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to checkout commit %, aborting", Escaped{hash});
            fail_run(git, tprint("checkout of % failed", Escaped{hash}));
            // The commit queued with this checkout would record whatever the workspace holds under this commit's
            // hash, author and time.
            if (Kez_Queued_Request *commit_request = kez_client_request_queue_get(client, git.commit_request_id, true);
                commit_request && commit_request->type == Queued_Type::COMMIT) {
                commit_request->state = Kez_Queued_Request_State::FINISHED;
                kez_log(Kez_Log_Level::ERROR, "Not committing git commit %, its checkout failed", Escaped{hash});
            }
            return;
        }
        checkout.has_run_git = true;
        checked_out = true;
    }

    const bool changed = client.root_file_watcher && process_changes(*client.root_file_watcher).changed;
    if (changed || checked_out) {
        kez_client_request_reconcile(client, Kez_Reconcile_Type::PATHS, false, nullptr);
        client.time_can_reconcile = monotonic_seconds() + CHECKOUT_RECONCILE_DELAY_SECONDS;
    }
    done = client.reconcile_request.type == Kez_Reconcile_Type::NONE && client.state != Kez_Client_State::RECONCILING;
}
