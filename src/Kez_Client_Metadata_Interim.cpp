// Stand-ins for the metadata request senders and their queue kinds, which come with the metadata requests. They do
// the least their callers here rely on; this file goes away when the real ones land.
#include "Kez_Client.h"
#include "Runtime/Log.h"

namespace {

// The step forwards the arguments stored when the operation was queued and reports itself done
// after that single call, without waiting for an answer. The other two steps here also finish on
// their first run.
void step_admin_log_sync(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    const Kez_Queued_Request_Data::Admin_Log_Sync &sync = request.data.admin_log_sync;
    kez_client_sync_admin_log(client, sync.sync_project, sync.print_mask, sync.project_id_or_name, sync.cl_id);
    done = true;
}

// `done` is set before the lookup so that an unknown project also ends the operation; otherwise
// the queue would keep running a step that can never succeed.
void step_project_sync(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const std::string &text = request.data.project_sync.project_id_or_name;
    const uint32_t project_id = kez_string_to_project_id(text);
    // The text is tried as an id first and looked up as a name only when it gives 0. The id
    // overload queues project 7 as "7", which takes the first path.
    Kez_Project *project = project_id != 0 ? kez_project_db_get(client.project_db, project_id)
                                           : kez_project_db_get(client.project_db, std::string_view(text));
    if (project) kez_client_sync_project(client, project->data.id);
}

void step_sync_committed_cl(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // The returned id is ignored: when the changelist cannot be requested, nothing is sent and the
    // operation still ends.
    kez_client_request_sync_committed_cl(client, request.data.sync_committed_cl.project_id,
                                         request.data.sync_committed_cl.cl_id);
    done = true;
}

} // namespace

uint64_t kez_client_request_sync_committed_cl(Kez_Client &client, uint32_t project_id, uint32_t cl_id) {
    Kez_Project *project = kez_client_get_project(client, project_id);
    const Kez_Changelist_Entry *entry = project ? kez_project_get_cl_entry(*project, cl_id) : nullptr;
    // 0 tells the caller that nothing was sent: the project is unknown, it has no entry for the
    // changelist, or the entry has no commit id. The entry must exist locally because its edit
    // time goes into the request.
    if (!entry || entry->commit_id == 0) return 0;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SYNC_COMMITTED_CL;
    request.data.sync_committed_cl.project_id = project_id;
    request.data.sync_committed_cl.cl_id = cl_id;
    request.data.sync_committed_cl.edit_time = entry->edit_time;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_sync_project(Kez_Client &client, uint32_t project_id) {
    // Project id 0 selects the overload without an id. The request then reports how far the local
    // copies reach: last asset id, last synced changelist and head.
    Kez_Project *project = project_id == 0 ? kez_client_get_project(client) : kez_client_get_project(client, project_id);
    if (!project) return 0;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::PROJECT_SYNC;
    Kez_Project_Sync_Request &sync = request.data.project_sync;
    sync.project_id = project->data.id;
    sync.last_asset_id = project->asset_path_db.last_asset_id;
    sync.last_cl_id = project->cl_db.last_synced_cl_id;
    sync.head_cl_id = project->cl_db.head_cl_id;
    // The branch is the workspace's own, whichever project is being synced. Without one, the three
    // branch fields keep their defaults.
    if (Kez_Branch *branch = kez_client_get_branch(client).first) {
        sync.client_branch_id = branch->data.id;
        sync.client_branch_head_cl_id = branch->info.head_cl_id;
        sync.client_branch_stable_cl_id = branch->info.stable_head_cl_id;
    }
    return kez_client_push_request(client, request);
}

void kez_client_set_current_cl_id(Kez_Client &client, uint32_t cl_id) {
    client.workspace.current_cl_id = cl_id;
    // The list is emptied even when `cl_id` equals the current id. Saving comes last so that the
    // stored workspace holds the new id together with the empty list.
    client.workspace.committed_cl_ids.clear();
    kez_workspace_save(client.workspace);
}

void kez_client_handle_sync_committed_cl(Kez_Client &, Kez_Command_Request &, Kez_Command_Response &) {}

uint64_t kez_client_shelve_sync(Kez_Client &client, uint32_t cl_id, const Kez_Post_Shelve_Options &options) {
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_SYNC;
    request.data.shelve_sync.project_id = client.workspace.project_id;
    request.data.shelve_sync.cl_id = cl_id;
    // Incremented before use, so each call takes a new number from the connection: with `last_uid`
    // at 4, the request carries 5 and 5 stays behind.
    request.data.shelve_sync.uid = ++client.connection.last_uid;
    request.data.shelve_sync.post_shelve_options = options;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_queue_admin_log_sync(Kez_Client &client, bool sync_project, Kez_Client_Print_Mask print_mask,
                                         std::string_view project_id_or_name, uint32_t cl_id) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::ADMIN_LOG_SYNC, 0, 0);
    // The braces follow the member order of the record, not the parameter order, so `sync_project`
    // comes last. The text is copied because the step runs later, when the caller's view may be
    // gone.
    request.data.admin_log_sync = {print_mask, std::string(project_id_or_name), cl_id, sync_project};
    request.proc = step_admin_log_sync;
    return request.id;
}

uint64_t kez_client_queue_project_sync(Kez_Client &client, uint32_t project_id) {
    // 0 stands for the workspace's project; if that is 0 too, nothing is queued. The id becomes
    // decimal text so that the other overload's duplicate check covers it.
    if (project_id == 0) project_id = client.workspace.project_id;
    if (project_id == 0) return 0;
    return kez_client_queue_project_sync(client, std::to_string(project_id));
}

uint64_t kez_client_queue_project_sync(Kez_Client &client, std::string_view project_id_or_name) {
    // A duplicate may sit in either list, so both are searched. The comparison is on text: a
    // second "7" returns 0 rather than the id of the queued operation, while the same project
    // queued by its name counts as a different one.
    for (const std::vector<Kez_Queued_Request> *list :
         {&client.request_queue.requests, &client.request_queue.requests_waiting_add}) {
        for (const Kez_Queued_Request &queued : *list) {
            if (queued.type == Kez_Queued_Request_Type::PROJECT_SYNC &&
                queued.data.project_sync.project_id_or_name == project_id_or_name)
                return 0;
        }
    }
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::PROJECT_SYNC, 0, 0);
    request.data.project_sync.project_id_or_name = project_id_or_name;
    request.proc = step_project_sync;
    return request.id;
}

uint64_t kez_client_queue_sync_committed_cl(Kez_Client &client, uint32_t project_id, uint32_t cl_id) {
    Kez_Queued_Request &request =
        kez_queued_request_create(client, Kez_Queued_Request_Type::SYNC_COMMITTED_CL, project_id, 0);
    // Nothing is checked here; whether the changelist can be requested is decided when the step
    // runs, against the metadata of that moment.
    request.data.sync_committed_cl = {project_id, cl_id};
    request.proc = step_sync_committed_cl;
    return request.id;
}
