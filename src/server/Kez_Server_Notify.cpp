// Notifications in both directions: what the server pushes to the clients that mirror what a handler changed, and
// the handling of what clients send (heartbeat, current changelist). See Kez_Server.h.
//
// A sender never waits and keeps nothing: each recipient gets a record of its own, which the push takes over (sent
// now, queued behind the connection's backlog, or dropped with an ERROR line while the connection is still
// authenticating or already untrusted). Recipients come from the server's connection list, in its order, by the
// project and branch each client last reported; the acting connection is never one of them.
#include <algorithm>
#include <vector>

#include "Kez_Connection.h"
#include "Kez_Lock.h"
#include "Kez_Network_Message.h"
#include "Kez_Notification.h"
#include "Kez_Server.h"
#include "Runtime/Log.h"

namespace {

// What one lock costs in a full lock list: its fixed part and one word per waiting request. 1,360 locks without
// requests fill a notification (1,360 x 48 = 65,280 bytes).
constexpr int64_t LOCK_COST = 48;
constexpr int64_t LOCKS_PER_NOTIFICATION = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET / LOCK_COST;
static_assert(LOCKS_PER_NOTIFICATION == 1360);

// The larger of the fixed cost and the lock's encoded size, so that no notification can outgrow a message.
int64_t lock_cost(const Kez_Lock &lock) {
    return std::max(LOCK_COST + KEZ_LOCK_REQUEST_COST * static_cast<int64_t>(lock.requests.size()), dv_bytes_needed(lock));
}

// Pushes a record built by `fill` to every connection but `by`, narrowed to a project and a branch when not 0.
template <class Fill>
void push_to_others(Kez_Server *server, const Kez_Connection *by, uint32_t project_id, uint32_t branch_id,
                    Kez_Notification_Type type, Fill fill) {
    for (Kez_Connection *connection : kez_server_get_other_connections_talloc(server, by, project_id, branch_id)) {
        Kez_Notification notification;
        notification.type = type;
        fill(notification.data);
        kez_connection_push_notification(connection, &notification);
    }
}

Kez_Notification lock_changes(uint32_t project_id, uint32_t branch_id, bool clear_locks, size_t capacity) {
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::LOCK_CHANGES;
    Kez_Notification_Lock_Changes &changes = notification.data.lock_changes;
    changes.project_id = project_id;
    changes.branch_id = branch_id;
    changes.clear_locks = clear_locks;
    changes.locks.reserve(capacity);
    return notification;
}

// The ERROR text for a kind that only the server sends, or nothing for a kind a client may send or no kind at all.
std::string_view server_only_kind_text(Kez_Notification_Type type) {
    switch (type) {
    case Kez_Notification_Type::SHUTTING_DOWN: return "shutting down";
    case Kez_Notification_Type::ADMIN_LOG_CHANGED: return "admin log changed";
    case Kez_Notification_Type::CL_SHELVED: return "changelist shelved";
    case Kez_Notification_Type::CL_COMMITTED: return "changelist committed";
    case Kez_Notification_Type::COMMITTED_CL_CHANGED: return "committed changelist changed";
    case Kez_Notification_Type::LOCK_CHANGES: return "lock changes";
    case Kez_Notification_Type::LOCK_REQUEST: return "lock request";
    case Kez_Notification_Type::LOCK_RESPONSE: return "lock response";
    case Kez_Notification_Type::HEARTBEAT:
    case Kez_Notification_Type::CURRENT_CHANGELIST: break;
    }
    return {};
}

} // namespace

void kez_server_send_shutting_down_notification(Kez_Server *server, Kez_Connection *shutdown_by) {
    const Kez_Server_Shutdown_Request &shutdown = server->shutdown_request;
    push_to_others(server, shutdown_by, 0, 0, Kez_Notification_Type::SHUTTING_DOWN, [&](Kez_Notification_Data &data) {
        data.shutting_down.user_id = shutdown_by ? shutdown_by->user_id : 0;
        data.shutting_down.abort_pending_requests = shutdown.abort_pending_requests;
        data.shutting_down.restarting = shutdown.type == Kez_Server_Shutdown_Type::RESTART;
    });
}

void kez_server_send_admin_log_changed_notification(Kez_Server *server, Kez_Connection *changed_by) {
    push_to_others(server, changed_by, 0, 0, Kez_Notification_Type::ADMIN_LOG_CHANGED,
                   [&](Kez_Notification_Data &data) { data.admin_log_changed.user_id = changed_by->user_id; });
}

Kez_Notification kez_committed_cl_changed_notification(const Kez_Project &project, const Kez_Changelist_Entry &entry,
                                                       const Kez_Connection &changed_by) {
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::COMMITTED_CL_CHANGED;
    Kez_Notification_Committed_Cl_Changed &body = notification.data.committed_cl_changed;
    body.project_id = project.data.id;
    body.cl_id = entry.cl_id;
    body.edit_time = entry.edit_time;
    body.user_id = changed_by.user_id;
    body.stable_state = entry.stable_state;
    return notification;
}

void kez_server_send_committed_cl_changed_notification(Kez_Server &server, Kez_Project &project,
                                                       const Kez_Changelist_Entry &entry,
                                                       const Kez_Connection &changed_by) {
    push_to_others(&server, &changed_by, project.data.id, 0, Kez_Notification_Type::COMMITTED_CL_CHANGED,
                   [&](Kez_Notification_Data &data) {
                       Kez_Notification_Committed_Cl_Changed &changed = data.committed_cl_changed;
                       changed.project_id = project.data.id;
                       changed.cl_id = entry.cl_id;
                       changed.edit_time = entry.edit_time;
                       changed.stable_state = entry.stable_state;
                       changed.user_id = changed_by.user_id;
                   });
}

void kez_server_send_cl_shelved_notification(Kez_Server *server, const Kez_Branch &branch, uint32_t cl_id,
                                             Kez_Connection *shelved_by) {
    push_to_others(server, shelved_by, branch.project_id, 0, Kez_Notification_Type::CL_SHELVED,
                   [&](Kez_Notification_Data &data) {
                       data.cl_shelved = {branch.project_id, branch.data.id, cl_id, shelved_by->user_id};
                   });
}

void kez_server_send_cl_committed_notification(Kez_Server *server, const Kez_Branch &branch, uint32_t cl_id,
                                               Kez_Connection *committed_by) {
    push_to_others(server, committed_by, branch.project_id, 0, Kez_Notification_Type::CL_COMMITTED,
                   [&](Kez_Notification_Data &data) {
                       data.cl_committed = {branch.project_id, branch.data.id, cl_id, committed_by->user_id};
                   });
}

void kez_server_send_locks_notifications(Kez_Server *server, const Kez_Branch &branch, std::span<const Kez_Lock> locks,
                                         Kez_Connection *skip_connection) {
    if (locks.empty()) return;
    push_to_others(server, skip_connection, branch.project_id, branch.data.id, Kez_Notification_Type::LOCK_CHANGES,
                   [&](Kez_Notification_Data &data) {
                       data.lock_changes.project_id = branch.project_id;
                       data.lock_changes.branch_id = branch.data.id;
                       data.lock_changes.locks.assign(locks.begin(), locks.end());
                   });
}

void kez_server_send_lock_notifications(Kez_Server *server, const Kez_Branch &branch, const Kez_Lock &lock,
                                        Kez_Connection *skip_connection, bool from_give) {
    push_to_others(server, skip_connection, branch.project_id, branch.data.id, Kez_Notification_Type::LOCK_CHANGES,
                   [&](Kez_Notification_Data &data) {
                       data.lock_changes.project_id = branch.project_id;
                       data.lock_changes.branch_id = branch.data.id;
                       data.lock_changes.locks.push_back(lock);
                       data.lock_changes.from_give = from_give;
                   });
}

void kez_server_send_locks_notification(Kez_Server *server, Kez_Connection *client_connection) {
    const uint32_t project_id = client_connection->full_cl_id.project_id;
    const uint32_t branch_id = client_connection->full_cl_id.branch_id;
    if (project_id == 0 || branch_id == 0) return;
    Kez_Branch *branch = kez_server_get_branch(*server, project_id, branch_id).branch;
    if (!branch) return;

    const std::unordered_map<uint32_t, Kez_Lock> &locks = branch->lock_db.locks;
    const size_t capacity = std::min(locks.size(), static_cast<size_t>(LOCKS_PER_NOTIFICATION));
    Kez_Notification notification = lock_changes(project_id, branch_id, true, capacity);
    int64_t budget = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
    // Table order: a client replaces what it holds with the whole list, so the order carries no meaning.
    for (const auto &[asset_id, lock] : locks) {
        const int64_t cost = lock_cost(lock);
        if (budget < cost) {
            kez_connection_push_notification(client_connection, &notification);
            notification = lock_changes(project_id, branch_id, false, capacity);
            budget = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
        }
        notification.data.lock_changes.locks.push_back(lock);
        budget -= cost;
    }
    // Also when empty: it tells the client to drop the locks it holds for the branch.
    kez_connection_push_notification(client_connection, &notification);
}

bool kez_server_handle_notification(Kez_Server *server, Kez_Connection *client_connection,
                                    Kez_Notification *notification) {
    bool accepted = true;
    switch (notification->type) {
    case Kez_Notification_Type::HEARTBEAT: {
        client_connection->time_last_heartbeat = timestamp_now();
        client_connection->monotonic_last_heartbeat = monotonic_seconds();
        client_connection->is_debugging = notification->data.heartbeat.is_debugging;
        kez_connection_log(*client_connection, Kez_Log_Level::DEBUG,
                           client_connection->is_debugging ? "Received heartbeat (debugging)" : "Received heartbeat");
        break;
    }
    case Kez_Notification_Type::CURRENT_CHANGELIST:
        client_connection->full_cl_id = notification->data.current_changelist.full_cl_id;
        kez_server_send_locks_notification(server, client_connection);
        break;
    default: {
        // Mended: this was a failed assertion that let any peer, logged in or not, stall the server's only thread.
        std::string_view kind = server_only_kind_text(notification->type);
        if (kind.empty()) break;
        kez_connection_log(*client_connection, Kez_Log_Level::ERROR,
                           "Trying to handle a % notification in the server, this should never happen", kind);
        kez_connection_mark_as_untrusted(client_connection);
        accepted = false;
        break;
    }
    }
    kez_notification_reset(*notification);
    return accepted;
}
