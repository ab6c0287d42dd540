// Test tool in the graphical client's place for the git history import: it opens the workspace client of <folder>
// as a command does (saved login, file watcher), reads the git repository in that folder (version, branches, the
// selected branch's users, commits and tags), applies the review choices given as options, prepares the lists, runs
// the import and exits once the queue is empty. Exit status: 0 when the run was queued and the queue emptied, 1 when
// no client could be made or a step did not end in time, 2 on bad arguments or a reading that failed.
//
//   git_import_client <folder> [-git <program>] [-branch <name>] [-role <INACTIVE|GUEST|NORMAL|BOT|MANAGER|ADMIN>]
//                     [-commit_from_index <n>] [-skip_user <name>]... [-skip_tag <name>]...
//                     [-do_not_import_users 1] [-do_not_import_tags 1] [-stop_after_commits <n>]
//
// -git is the git program (the reading and the checkouts; "git" by default). -branch names the branch to import
// (the first listed by default). -stop_after_commits asks the run to stop once n commits have been queued (0: before
// the first), between two calls of the run's step. Prints "git-import: branches <names>" after the branches and "git-import: ended <phase>" at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Import_Git.h"
#include "Runtime/Format.h"
#include "command_line_app.h"
#include "tool_ticks.h"

namespace {

std::vector<std::string_view> options(const std::vector<std::string_view> &args, std::string_view name) {
    std::vector<std::string_view> values;
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == name) values.push_back(args[i + 1]);
    }
    return values;
}


// Commits to queue before the run is asked to stop; negative: no stop.
int64_t stop_after_commits = -1;

void step_git_import_with_stop(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    kez_queued_request_step_git_import(client, request, done);
    Kez_Import_Git &git = *client.import.git;
    if (git.state == Kez_Import_Git_State::IMPORTING_COMMITS &&
        git.commits_importing.current - git.commits_importing.first >= stop_after_commits)
        git.want_to_stop = true;
}

bool ended(Kez_Task_State state) { return state == Kez_Task_State::OK || state == Kez_Task_State::FAILED; }

bool parse_role(std::string_view text, Kez_User_Role &role) {
    constexpr Kez_User_Role roles[] = {Kez_User_Role::INACTIVE, Kez_User_Role::GUEST,   Kez_User_Role::NORMAL,
                                       Kez_User_Role::BOT,      Kez_User_Role::MANAGER, Kez_User_Role::ADMIN};
    for (Kez_User_Role candidate : roles) {
        if (tprint("%", candidate) == text) {
            role = candidate;
            return true;
        }
    }
    return false;
}

int run(const std::vector<std::string_view> &args) {
    Kez_Client *made = kez_cli_create_client_from_workspace(true, true, true, true).client;
    if (!made) return 1;
    Kez_Client &client = *made;
    if (!tick_until(client, [&] { return kez_client_is_connected(client) && is_settled(client); }, 300)) return 1;

    kez_client_import_git_init(client.import.git);
    Kez_Import_Git &git = *client.import.git;
    const std::string_view program = option(args, "-git", {});
    if (!program.empty()) git.path = git.pool->copy(program);
    if (!kez_import_git_version(git, client.workspace.path)) return 2;

    kez_client_queue_import_git_branches(client);
    if (!tick_until(client, [&] { return ended(git.branches_state) && is_settled(client); }, 300)) return 1;
    if (git.branches_state != Kez_Task_State::OK) return 2;
    std::string names;
    for (std::string_view branch : git.branches) names += tprint(" %", branch);
    print_line("git-import: branches" + names);
    const std::string_view branch = option(args, "-branch", git.branches.front());
    for (size_t i = 0; i < git.branches.size(); i++) {
        if (git.branches[i] == branch) git.selected_branch_index = static_cast<int64_t>(i);
    }
    if (git.selected_branch_index < 0) return 2;

    if (!parse_role(option(args, "-role", "INACTIVE"), git.default_user_role)) return 2;
    kez_client_queue_import_git_data(client);
    if (!tick_until(
            client,
            [&] {
                return ended(git.users_state) && ended(git.commits_state) && ended(git.tags_state) &&
                       is_settled(client);
            },
            300))
        return 1;

    // The review.
    git.do_not_import_users = option(args, "-do_not_import_users", "0") == "1";
    git.do_not_import_tags = option(args, "-do_not_import_tags", "0") == "1";
    git.commit_from_index = std::stoll(std::string(option(args, "-commit_from_index", "0")));
    for (Kez_Import_User &user : git.users) {
        user.role = git.default_user_role;
        for (std::string_view skipped : options(args, "-skip_user"))
            if (user.username == skipped) user.do_not_import = true;
    }
    for (Kez_Import_Git_Tag &tag : git.tags) {
        for (std::string_view skipped : options(args, "-skip_tag"))
            if (tag.tag == skipped) tag.do_not_import = true;
    }
    if (!kez_import_git_is_ready(git)) return 2;
    kez_import_git_prepare_to_import(git);

    const uint64_t run_id = kez_client_queue_git_import(client);
    const std::string_view stop_after = option(args, "-stop_after_commits", {});
    if (!stop_after.empty()) {
        // The stop is asked for between two calls of the run's step, as a front end's button would.
        stop_after_commits = std::stoll(std::string(stop_after));
        kez_client_request_queue_get(client, run_id, false)->proc = step_git_import_with_stop;
    }
    if (!tick_until(client, [&] { return is_settled(client); }, 600)) return 1;
    print_line(tprint("git-import: ended %", git.state));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty() || chdir(std::string(args[0]).c_str()) != 0) {
        std::fprintf(stderr, "usage: git_import_client <folder> [options]\n");
        return 2;
    }
    tool_prepare_command_line_app();
    const int status = run(args);
    // The client goes first, while the log and the journal it writes through are still there.
    if (app->cli->client) {
        kez_client_import_git_deinit(app->cli->client->import.git);
        app->cli->client.reset();
    }
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.logger_data = nullptr;
    context.journal = nullptr;
    return status;
}
