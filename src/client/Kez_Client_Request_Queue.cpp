// The request queue's core: creating, running, resetting and finding queued requests (see Kez_Client_Request_Queue.h).
#include "Kez_Client_Request_Queue.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "Kez_Client.h"
#include "Runtime/Log.h"

namespace {

// Releases a string or list, its storage too.
template <class T>
void release(T &value) {
    // Swapping with an empty temporary hands the old buffer to that temporary, which frees it at
    // the end of the statement. A plain clear() would empty the value but may keep its capacity.
    T().swap(value);
}

// The name a required project prints with: as the client's copy holds it, else its id.
std::string required_project_name(Kez_Client &client, uint32_t project_id) {
    const Kez_Project *project = kez_client_get_project(client, project_id);
    return project ? project->data.name : std::to_string(project_id);
}

// The name of a required branch of the workspace's project, else its id.
std::string required_branch_name(Kez_Client &client, uint32_t branch_id) {
    // The lookup uses the workspace's own project. That fits the caller, which gets to the branch
    // test only after any required project was found to match.
    const Kez_Branch *branch = kez_client_get_branch(client, client.workspace.project_id, branch_id).first;
    return branch ? branch->data.name : std::to_string(branch_id);
}

// Refuses a head whose required project or branch is not the workspace's; true when it was refused (then FINISHED).
bool refuse_out_of_position(Kez_Client &client, Kez_Queued_Request &head) {
    // The project is tested before the branch, and a required id of 0 skips its test. A head
    // needing project 7 and branch 3, met on project 7 and branch 2, passes the first test and is
    // refused by the second.
    const Kez_Workspace &workspace = client.workspace;
    if (head.project_id != 0 && (workspace.project_id == 0 || workspace.project_id != head.project_id)) {
        kez_log(Kez_Log_Level::ERROR, "Queued request % requires being on project %, aborting.", head.type,
                required_project_name(client, head.project_id));
    } else if (head.branch_id != 0 && (workspace.branch_id == 0 || workspace.branch_id != head.branch_id)) {
        kez_log(Kez_Log_Level::ERROR, "Queued request % requires being on branch %, aborting.", head.type,
                required_branch_name(client, head.branch_id));
    } else {
        return false;
    }
    kez_log_progress(Kez_Log_Level::DEBUG, "Cannot process queued request %", head.type);
    // The head is only marked here. A later kez_client_process_queued_requests call that passes
    // the gate releases and erases it, so its step does not run again.
    head.state = Kez_Queued_Request_State::FINISHED;
    return true;
}

// The result points into the vector, so an insertion or removal there can leave it dangling.
Kez_Queued_Request *find(std::vector<Kez_Queued_Request> &requests, uint64_t request_id) {
    auto it = std::find_if(requests.begin(), requests.end(),
                           [&](const Kez_Queued_Request &request) { return request.id == request_id; });
    return it == requests.end() ? nullptr : &*it;
}

Kez_Queued_Request *find(std::vector<Kez_Queued_Request> &requests, Kez_Queued_Request_Type type) {
    auto it = std::find_if(requests.begin(), requests.end(),
                           [&](const Kez_Queued_Request &request) { return request.type == type; });
    return it == requests.end() ? nullptr : &*it;
}

} // namespace

Kez_Queued_Request &kez_queued_request_create(Kez_Client &client, Kez_Queued_Request_Type type, uint32_t project_id,
                                              uint32_t branch_id) {
    Kez_Client_Request_Queue &queue = client.request_queue;
    Kez_Queued_Request request;
    // Incrementing before use makes the first id 1. That leaves 0 free to mean "no request", both
    // in `current_request_id` and in what the queueing functions return.
    request.id = ++queue.last_request_id;
    request.type = type;
    request.project_id = project_id;
    request.branch_id = branch_id;
    // The reference returned here points into the waiting list, not into `requests`. The caller
    // must fill in the request through it before creating another, because a second emplace_back
    // may move the storage.
    if (queue.is_processing) return queue.requests_waiting_add.emplace_back(std::move(request));

    std::vector<Kez_Queued_Request> &requests = queue.requests;
    auto before = requests.end();
    if (queue.current_request_id != 0) {
        // Each new request lands directly before the current one, so several keep their creation
        // order. With 4 and 6 queued and 6 current, creating 9 and then 10 gives 4, 9, 10, 6. If
        // the current id is no longer queued, the search yields end() and the request is appended.
        before = std::find_if(requests.begin(), requests.end(), [&](const Kez_Queued_Request &queued) {
            return queued.id == queue.current_request_id;
        });
    }
    return *requests.insert(before, std::move(request));
}

// Only the front is looked at, so an offline request queued behind a head that needs the
// connection does not overtake it.
bool kez_client_queue_head_can_run(Kez_Client &client) {
    const std::vector<Kez_Queued_Request> &requests = client.request_queue.requests;
    if (requests.empty()) return false;
    if (requests.front().can_run_offline) return true;
    return client.connection.state == Kez_Connection_State::AUTHENTICATED &&
           kez_connection_can_push_request(&client.connection);
}

void kez_client_process_queued_requests(Kez_Client &client) {
    Kez_Client_Request_Queue &queue = client.request_queue;
    // The gate also covers the empty queue, which the call to front() below relies on. It holds
    // for a FINISHED head too, so even its removal waits until the head could run.
    if (!kez_client_queue_head_can_run(client)) return;
    client.is_working = true;

    Kez_Queued_Request &head = queue.requests.front();
    switch (head.state) {
    // Removal takes a call of its own. A request done in one step needs two: the first takes it
    // from NONE through RUNNING to FINISHED, the second releases and erases it.
    case Kez_Queued_Request_State::FINISHED:
        kez_log_progress(Kez_Log_Level::DEBUG, "Finished processing queued request % (id: %)", head.type, head.id);
        // The log line and the reset come before the erase because `head` refers to the first
        // element. After the erase it no longer names this request, hence the immediate return.
        kez_queued_request_reset(client, head);
        queue.requests.erase(queue.requests.begin());
        return;
    // Starting does not use up the call: control leaves the switch and the first step runs at
    // once.
    case Kez_Queued_Request_State::NONE:
        kez_log_progress(Kez_Log_Level::DEBUG, "Started processing queued request % (id: %)", head.type, head.id);
        head.state = Kez_Queued_Request_State::RUNNING;
        break;
    case Kez_Queued_Request_State::RUNNING: break;
    }
    // The position is checked before every step, not just the first, so a request already RUNNING
    // is refused if the workspace has moved meanwhile. Returning here needs no undoing, since
    // `current_request_id` and `is_processing` are still untouched.
    if (refuse_out_of_position(client, head)) return;

    // The earlier id is kept and put back at the end instead of being set to 0, so work already
    // under way for another request keeps its mark.
    const uint64_t previous_request_id = queue.current_request_id;
    queue.current_request_id = head.id;
    queue.is_processing = true;
    bool done = false;
    // The step may not create requests in `requests` (they wait aside), so `head` stays where it is.
    if (head.proc) head.proc(client, head, done);
    // The state must be written before the waiting requests are inserted, because that insertion
    // shifts the elements and may reallocate them, after which `head` no longer refers to this
    // request.
    if (done) head.state = Kez_Queued_Request_State::FINISHED;

    std::vector<Kez_Queued_Request> waiting;
    // The swap leaves the waiting list empty for the next step.
    waiting.swap(queue.requests_waiting_add);
    // If the step of request 5 created 8 and 9, the queue becomes 8, 9, 5. Request 5 may already
    // be FINISHED at that point and then stays queued behind its follow-ups until they are gone,
    // so searches of the queue can meet finished requests.
    queue.requests.insert(queue.requests.begin(), std::make_move_iterator(waiting.begin()),
                          std::make_move_iterator(waiting.end()));
    queue.is_processing = false;
    queue.current_request_id = previous_request_id;
}

void kez_queued_request_reset(Kez_Client &, Kez_Queued_Request &request) {
    Kez_Queued_Request_Data &data = request.data;
    // The kind selects the record, so `type` must still be the one whose record was filled. There
    // is no default case: each kind is listed, which lets a compiler warn about a newly added one
    // that is not handled.
    switch (request.type) {
    case Kez_Queued_Request_Type::ADMIN_LOG_SYNC: release(data.admin_log_sync.project_id_or_name); break;
    case Kez_Queued_Request_Type::FIREWALL_EDIT: release(data.firewall_edit.ip); break;
    case Kez_Queued_Request_Type::SERVER_CONFIG: release(data.server_config.config.port); break;
    case Kez_Queued_Request_Type::PROJECT_SYNC: release(data.project_sync.project_id_or_name); break;
    case Kez_Queued_Request_Type::USER_ADD:
        release(data.user_add.user_data.email);
        release(data.user_add.user_data.username);
        break;
    case Kez_Queued_Request_Type::USER_EDIT:
        release(data.user_edit.email_or_username);
        release(data.user_edit.user_data.email);
        release(data.user_edit.user_data.username);
        break;
    case Kez_Queued_Request_Type::USER_RESET_PASSWORD: release(data.user_reset_password.users); break;
    case Kez_Queued_Request_Type::BRANCH_ADD:
        release(data.branch_add.project_id_or_name);
        release(data.branch_add.branch_name);
        break;
    case Kez_Queued_Request_Type::SWITCH_BRANCH:
        release(data.switch_branch.project_id_or_name);
        release(data.switch_branch.branch_id_or_name);
        break;
    // This kind keeps its data in the record called `get`.
    case Kez_Queued_Request_Type::GET_CHANGELIST: release(data.get.cl_id_or_tag); break;
    case Kez_Queued_Request_Type::COMMIT: release(data.commit.comment); break;
    case Kez_Queued_Request_Type::LOCK_ASSETS: release(data.lock_assets.asset_ids); break;
    case Kez_Queued_Request_Type::UNLOCK_ASSETS: release(data.unlock_assets.asset_ids); break;
    case Kez_Queued_Request_Type::LOCK_FILE_PATHS:
        release(data.lock_file_paths.file_paths);
        release(data.lock_file_paths.user);
        break;
    case Kez_Queued_Request_Type::UNLOCK_FILE_PATHS: release(data.unlock_file_paths.file_paths); break;
    case Kez_Queued_Request_Type::LOCK_LIST: release(data.lock_list.user); break;
    case Kez_Queued_Request_Type::SHELF_REMOVE:
        release(data.shelf_remove.project_id_or_name);
        release(data.shelf_remove.asset_ids);
        break;
    case Kez_Queued_Request_Type::TAG_ADD:
        release(data.tag_add.project_id_or_name);
        release(data.tag_add.tag_name);
        break;
    case Kez_Queued_Request_Type::TAG_REMOVE:
        release(data.tag_remove.project_id_or_name);
        release(data.tag_remove.tag_name);
        break;
    case Kez_Queued_Request_Type::CONTENT_FLAG_CHANGE: release(data.content_flag_change.project_id_or_name); break;
    case Kez_Queued_Request_Type::BUILD_FLAG_CHANGE:
        release(data.build_flag_change.project_id_or_name);
        release(data.build_flag_change.cl_id_or_tag);
        release(data.build_flag_change.flag_name);
        release(data.build_flag_change.data);
        break;
    case Kez_Queued_Request_Type::BUILD_FLAG_GET:
        release(data.build_flag_get.cl_id_or_tag);
        release(data.build_flag_get.flag_name);
        break;
    case Kez_Queued_Request_Type::RECONCILE: release(data.reconcile.paths); break;
    case Kez_Queued_Request_Type::MAINTENANCE: release(data.maintenance.purge_types); break;
    case Kez_Queued_Request_Type::CHECK_INTEGRITY: release(data.check_integrity.project_id_or_name); break;
    case Kez_Queued_Request_Type::PRINT_CL: release(data.print_cl.cl_id_or_tag); break;
    case Kez_Queued_Request_Type::PRINT_USER: release(data.print_user.user); break;
    case Kez_Queued_Request_Type::PRINT_ASSET: release(data.print_asset.asset); break;
    case Kez_Queued_Request_Type::CL_LIST:
        release(data.cl_list.project_id_or_name);
        release(data.cl_list.output);
        break;
    case Kez_Queued_Request_Type::RESOLVE_CONFLICTS: release(data.resolve_conflicts.resolve.asset_ids); break;
    case Kez_Queued_Request_Type::CONFLICT_LIST: release(data.conflict_list.relative_paths_norm); break;
    case Kez_Queued_Request_Type::DIFF_CLI:
        release(data.diff_cli.relative_path);
        release(data.diff_cli.args);
        break;
    // Assigning an empty record gives up this request's share of the plug-in request, which is
    // destroyed if no other shared pointer holds it. Unlike the other cases, it also clears the
    // record's flags.
    case Kez_Queued_Request_Type::PLUGIN_REQUEST: data.plugin_request = {}; break;
    case Kez_Queued_Request_Type::GIT_IMPORT:
        release(data.git_import.git_branch_name);
        release(data.git_import.from_hash);
        break;
    // Nothing is released for these kinds. The two git import kinds do hold a task pointer, but
    // the task belongs to the import and must not be freed here.
    case Kez_Queued_Request_Type::FIREWALL_GET:
    case Kez_Queued_Request_Type::SERVER_STATS:
    case Kez_Queued_Request_Type::CHANGES:
    case Kez_Queued_Request_Type::REVERT:
    case Kez_Queued_Request_Type::SYNC_COMMITTED_CL:
    case Kez_Queued_Request_Type::HOOK_FORCE_TRIGGER:
    case Kez_Queued_Request_Type::DIFF:
    case Kez_Queued_Request_Type::IMPORT_GIT_BRANCHES:
    case Kez_Queued_Request_Type::IMPORT_GIT_DATA:
    case Kez_Queued_Request_Type::GIT_CHECKOUT: break;
    }
}

// A request created by the step now running is still in the waiting list, so it is found only when
// `search_also_waiting` is true.
Kez_Queued_Request *kez_client_request_queue_get(Kez_Client &client, uint64_t request_id, bool search_also_waiting) {
    Kez_Client_Request_Queue &queue = client.request_queue;
    if (Kez_Queued_Request *found = find(queue.requests, request_id)) return found;
    return search_also_waiting ? find(queue.requests_waiting_add, request_id) : nullptr;
}

// When several requests share the kind, the one nearest the head is returned, finished or not. A
// waiting one is returned only if `requests` holds none of that kind, even though it will be moved
// ahead of them.
Kez_Queued_Request *kez_client_request_queue_get(Kez_Client &client, Kez_Queued_Request_Type type,
                                                 bool search_also_waiting) {
    Kez_Client_Request_Queue &queue = client.request_queue;
    if (Kez_Queued_Request *found = find(queue.requests, type)) return found;
    return search_also_waiting ? find(queue.requests_waiting_add, type) : nullptr;
}

// ---- the metadata kinds ---------------------------------------------------------------------------------------------

namespace {

void step_admin_log_sync(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    const Kez_Queued_Request_Data::Admin_Log_Sync &sync = request.data.admin_log_sync;
    kez_client_sync_admin_log(client, sync.sync_project, sync.print_mask, sync.project_id_or_name, sync.cl_id);
    // The request is done as soon as the call returns; the queue does not hold it back for a
    // result.
    done = true;
}

bool is_decimal(std::string_view text) {
    // all_of is true for an empty range, so the empty text has to be excluded separately. Signs
    // and spaces are not digits, so "+7" and " 7" are no numbers here.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A text wholly of digits other than 0 names a project by id, anything else ("0", "12abc", a name) by name.
void step_project_sync(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // Setting this first makes the error returns below finish the request as well. Otherwise a
    // project that cannot be found would be looked up again on each call and block the queue.
    done = true;
    const std::string &text = request.data.project_sync.project_id_or_name;
    uint64_t id = 0;
    const bool is_number = is_decimal(text);
    // from_chars reports a number too large for 64 bits as an error and leaves `id` at 0, so
    // `fits` is needed to tell such a text from a real zero.
    const bool fits = is_number && std::from_chars(text.data(), text.data() + text.size(), id).ec == std::errc();
    // "007" is id 7, while "0" and "000" go on to the name lookup. Twenty nines do not fit, yet
    // still count as an id, so they end in the "no project with id" error and are not tried as a
    // name.
    if (is_number && (!fits || id != 0)) {
        // The range test must come before the cast: 4294967303 would be cut down to 7 and sync the
        // wrong project.
        const Kez_Project *project = fits && id <= UINT32_MAX
                                         ? kez_client_get_project(client, static_cast<uint32_t>(id))
                                         : nullptr;
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "No project with id % exists.", text);
            return;
        }
        kez_client_sync_project(client, project->data.id);
        return;
    }
    const Kez_Project *project = kez_project_db_get(client.project_db, std::string_view(text));
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "No project with name % exists.", text);
        return;
    }
    kez_client_sync_project(client, project->data.id);
}

void step_sync_committed_cl(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    const Kez_Queued_Request_Data::Sync_Committed_Cl &sync = request.data.sync_committed_cl;
    kez_client_request_sync_committed_cl(client, sync.project_id, sync.cl_id);
    done = true;
}

// The texts are compared as typed, so a project queued once by id and once by name counts as two
// different syncs. A RUNNING sync still counts as queued.
bool is_same_project_sync(const std::vector<Kez_Queued_Request> &requests, std::string_view project_id_or_name) {
    return std::any_of(requests.begin(), requests.end(), [&](const Kez_Queued_Request &queued) {
        // A finished one waits only for its removal: the sync it made has been sent already.
        return queued.type == Kez_Queued_Request_Type::PROJECT_SYNC &&
               queued.state != Kez_Queued_Request_State::FINISHED &&
               queued.data.project_sync.project_id_or_name == project_id_or_name;
    });
}

} // namespace

uint64_t kez_client_queue_admin_log_sync(Kez_Client &client, bool sync_project, Kez_Client_Print_Mask print_mask,
                                         std::string_view project_id_or_name, uint32_t cl_id) {
    // Required project and branch are both 0, so this request is not tied to where the workspace
    // is.
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::ADMIN_LOG_SYNC, 0, 0);
    Kez_Queued_Request_Data::Admin_Log_Sync &sync = request.data.admin_log_sync;
    sync.print_mask = print_mask;
    // The assignment copies the characters, so the caller's buffer need not outlive this call
    // although the step runs later.
    sync.project_id_or_name = project_id_or_name;
    sync.cl_id = cl_id;
    sync.sync_project = sync_project;
    request.proc = step_admin_log_sync;
    return request.id;
}

uint64_t kez_client_queue_project_sync(Kez_Client &client, uint32_t project_id) {
    // Project 0 stands for the workspace's project, resolved now and not when the step runs, so a
    // later switch does not change what is synced. Without a workspace project nothing is queued
    // and 0 is returned.
    if (project_id == 0) project_id = client.workspace.project_id;
    if (project_id == 0) return 0;
    // The temporary string lives until the call returns, which is long enough because the overload
    // stores its own copy.
    return kez_client_queue_project_sync(client, std::string_view(std::to_string(project_id)));
}

uint64_t kez_client_queue_project_sync(Kez_Client &client, std::string_view project_id_or_name) {
    const Kez_Client_Request_Queue &queue = client.request_queue;
    // Both lists are searched because a sync asked for during a step is still waiting aside.
    if (is_same_project_sync(queue.requests, project_id_or_name) ||
        is_same_project_sync(queue.requests_waiting_add, project_id_or_name)) {
        kez_log_progress(Kez_Log_Level::DEBUG, "Discarding project sync for %, there'a already one queued up",
                project_id_or_name);
        // The caller gets 0, not the id of the sync already queued, so it cannot follow that one
        // through this result.
        return 0;
    }
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::PROJECT_SYNC, 0, 0);
    request.data.project_sync.project_id_or_name = project_id_or_name;
    request.proc = step_project_sync;
    return request.id;
}

uint64_t kez_client_queue_sync_committed_cl(Kez_Client &client, uint32_t project_id, uint32_t cl_id) {
    // The project serves twice: as the position the workspace must hold when the step runs, and as
    // an argument of the sync. If the workspace is on another project by then, the request is
    // refused and nothing is asked for. The branch is left open.
    Kez_Queued_Request &request =
        kez_queued_request_create(client, Kez_Queued_Request_Type::SYNC_COMMITTED_CL, project_id, 0);
    request.data.sync_committed_cl = {project_id, cl_id};
    request.proc = step_sync_committed_cl;
    return request.id;
}
