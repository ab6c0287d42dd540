// The client's reactions to the server's notifications. As a rule a notification changes no local data itself: it
// queues the synchronisation that fetches the new state, so that a burst of notifications ends in a few requests.
// Locks and stable states, which the notification carries whole, are applied at once.
//
// The current project and branch are the workspace's, as the client's copies hold them; a notification is about the
// current branch only when that branch is held and both its project's id and its own id match.
#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_Lock.h"
#include "Runtime/Log.h"

namespace {

bool is_current_project(const Kez_Client &client, uint32_t project_id) {
    return project_id != 0 && client.workspace.project_id == project_id;
}

// The workspace's branch and its project when the notification's ids name them; nulls otherwise.
std::pair<Kez_Branch *, Kez_Project *> current_branch_if(Kez_Client &client, uint32_t project_id, uint32_t branch_id) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || project->data.id != project_id || branch->data.id != branch_id) return {nullptr, nullptr};
    return {branch, project};
}

std::string user_to_print(Kez_Client &client, uint32_t user_id) {
    return kez_user_db_get_username_or_email_to_print(client.user_db, user_id);
}

// The asset's case-preserving path on the branch head; the project's own form of it when the branch does not hold
// the asset; "[asset:%]" for an asset the client does not know at all.
std::string asset_path_to_print(Kez_Project &project, Kez_Branch &branch, uint32_t asset_id) {
    if (branch.load_state != Kez_Branch_Load_State::LOADED) {
        kez_branch_init(branch, project, kez_project_get_branch_path_talloc(project, branch.data.id));
    }
    if (asset_id != 0 && branch.info.head_cl_id != 0 && kez_asset_db_get(branch.asset_db, asset_id)) {
        std::string path = kez_build_true_relative_path_talloc(asset_id, project, branch, 0, 0);
        if (!path.empty()) return path;
    }
    std::string_view path = kez_project_get_relative_path(project, asset_id);
    if (!path.empty()) return std::string(path);
    return kez_asset_id_tprint(asset_id);
}

void handle_shutting_down(Kez_Client &client, const Kez_Notification_Shutting_Down &body) {
    const std::string user = user_to_print(client, body.user_id);
    Kez_Connection &connection = client.connection;
    if (body.restarting) {
        kez_log(Kez_Log_Level::INFO, "Server is being restarted by %", user);
    } else if ((connection.state != Kez_Connection_State::DISCONNECTED && connection.requests.count > 0) ||
               !client.request_queue.requests.empty()) {
        kez_log(Kez_Log_Level::INFO, "Server is being shutdown by %, waiting for our pending requests to be resolved",
                user);
    } else {
        kez_log(Kez_Log_Level::INFO, "Server is being shutdown by %, disconnecting now as we have no pending requests",
                user);
        kez_connection_disconnect(&connection);
    }
}

void handle_cl_shelved(Kez_Client &client, const Kez_Notification_Cl_Shelved &body) {
    if (!is_current_project(client, body.project_id)) return;
    if (body.branch_id == client.workspace.branch_id) {
        for (const Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
            if (body.cl_id == 0 || ws_cl.shelf_id.cl_id != body.cl_id) continue;
            kez_log(Kez_Log_Level::INFO, "Changelist % was shelved by user %", kez_cl_id_tprint(body.cl_id),
                    user_to_print(client, body.user_id));
            kez_client_shelve_sync(client, body.cl_id, Kez_Post_Shelve_Options{});
            return;
        }
    }
    kez_client_queue_project_sync(client, uint32_t{0});
}

void handle_committed_cl_changed(Kez_Client &client, const Kez_Notification_Committed_Cl_Changed &body) {
    if (!is_current_project(client, body.project_id)) return;
    Kez_Project *project = kez_client_get_project(client, body.project_id);
    if (!project) return;
    Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, body.cl_id);
    if (!entry) {
        kez_client_queue_project_sync(client, uint32_t{0});
        return;
    }
    if (Kez_Branch *branch = kez_project_get_branch(*project, entry->branch_id)) {
        kez_client_set_cl_stable_state(client, *project, *branch, *entry, body.stable_state, body.user_id);
    } else {
        kez_client_queue_project_sync(client, uint32_t{0});
    }
    if (!(entry->edit_time == body.edit_time)) {
        kez_client_queue_sync_committed_cl(client, body.project_id, body.cl_id);
    }
}

void handle_lock_changes(Kez_Client &client, Kez_Notification_Lock_Changes &body) {
    if (!current_branch_if(client, body.project_id, body.branch_id).first) {
        kez_log(Kez_Log_Level::WARN, "Received asset locks for branch %:% but we're not in that branch, ignoring",
                body.project_id, body.branch_id);
        return;
    }
    kez_client_set_locks(client, body.locks, body.clear_locks, true, body.from_give, false);
}

void handle_lock_request(Kez_Client &client, const Kez_Notification &notification) {
    const Kez_Notification_Lock_Request &body = notification.data.lock_request;
    auto [branch, project] = current_branch_if(client, body.project_id, body.branch_id);
    if (!branch) return;
    kez_log(Kez_Log_Level::INFO, "% asked for lock ownership for %", user_to_print(client, body.requester_id),
            asset_path_to_print(*project, *branch, body.asset_id));
    kez_client_push_actionable_notification(client, notification);
}

void handle_lock_response(Kez_Client &client, const Kez_Notification &notification) {
    const Kez_Notification_Lock_Response &body = notification.data.lock_response;
    auto [branch, project] = current_branch_if(client, body.project_id, body.branch_id);
    if (!branch) return;
    const std::string user = user_to_print(client, body.responder_id);
    const std::string path = asset_path_to_print(*project, *branch, body.asset_id);
    if (body.accepted) kez_log(Kez_Log_Level::INFO, "% gave you the lock ownership for %", user, path);
    else kez_log(Kez_Log_Level::WARN, "% cannot give you the lock ownership for %", user, path);
    kez_client_push_actionable_notification(client, notification);
}

} // namespace

void kez_client_handle_notification(Kez_Client &client, Kez_Notification &notification) {
    client.is_working = true;
    Kez_Notification_Data &data = notification.data;
    switch (notification.type) {
    case Kez_Notification_Type::SHUTTING_DOWN: handle_shutting_down(client, data.shutting_down); break;
    case Kez_Notification_Type::ADMIN_LOG_CHANGED:
        kez_log(Kez_Log_Level::INFO, "Admin log changed by %", kez_user_id_tprint(data.admin_log_changed.user_id));
        client.is_admin_log_change_announced = true;
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        break;
    case Kez_Notification_Type::CL_SHELVED: handle_cl_shelved(client, data.cl_shelved); break;
    case Kez_Notification_Type::CL_COMMITTED:
        if (!is_current_project(client, data.cl_committed.project_id)) break;
        kez_log(Kez_Log_Level::INFO, "Changelist % was committed by user %", kez_cl_id_tprint(data.cl_committed.cl_id),
                user_to_print(client, data.cl_committed.user_id));
        kez_client_queue_project_sync(client, uint32_t{0});
        break;
    case Kez_Notification_Type::COMMITTED_CL_CHANGED:
        handle_committed_cl_changed(client, data.committed_cl_changed);
        break;
    case Kez_Notification_Type::LOCK_CHANGES: handle_lock_changes(client, data.lock_changes); break;
    case Kez_Notification_Type::LOCK_REQUEST: handle_lock_request(client, notification); break;
    case Kez_Notification_Type::LOCK_RESPONSE: handle_lock_response(client, notification); break;
    case Kez_Notification_Type::HEARTBEAT:
    case Kez_Notification_Type::CURRENT_CHANGELIST:
        // These travel only from a client to its server: a server that sends one is not to be trusted, as for a
        // corrupt message. Mended: this was a failed assertion, and the connection stayed.
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "Received a % notification, which only a client sends. This should never happen, "
                           "disconnecting",
                           notification.type);
        kez_connection_disconnect(&client.connection);
        break;
    }
}
