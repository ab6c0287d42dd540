// The lock handlers: LOCK_ASSETS, UNLOCK_ASSETS, ASK_LOCK and GIVE_LOCK (see Kez_Server.h).
//
// The locks live in the branch's lock db (Kez_Lock.h), which the dispatcher has loaded before any handler runs, so
// that rewriting "lock.db" can never replace stored locks by an empty table. A handler makes every check (requester,
// role, target user, asset, lock) before it changes anything, rewrites "lock.db" whole after a change and tells the
// other connections on the branch what changed; the lock model logs each change.
//
// LOCK_ASSETS and UNLOCK_ASSETS are answered in slices: from the request's `current_index` on, assets are handled
// while their cost fits one answer of KEZ_NETWORK_MESSAGE_CONTENT_BUDGET (65,292) bytes, the cost taken from the lock
// before the change:
//   request          free asset    lock with n queued requests
//   LOCK_ASSETS      48            56 + 8n   (a lock request adds at most one request)
//   UNLOCK_ASSETS    48            48 + 8n
// Every lock has an owner who is a user or the bot: a lock owned by an id that names nobody would block commits of
// its asset for good, so a target of nobody is refused (USER_UNKNOWN).
#include <algorithm>
#include <vector>

#include "Kez_Branch.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Lock.h"
#include "Kez_Network_Message.h"
#include "Kez_Notification.h"
#include "Kez_Server.h"
#include "Kez_User.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;
using Request_Type = Kez_Lock_Request_Type;
using Role = Kez_User_Role;

constexpr int64_t SLICE_BUDGET = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
constexpr int64_t FREE_ASSET_COST = 48;
constexpr int64_t LOCKED_ASSET_LOCK_COST = 56;
constexpr int64_t LOCKED_ASSET_UNLOCK_COST = 48;
constexpr size_t LOCK_SLICE_RESERVE = 8161;
constexpr size_t UNLOCK_SLICE_RESERVE = 1360;

int64_t lock_cost(const Kez_Lock *lock, int64_t locked_cost) {
    if (!lock) return FREE_ASSET_COST;
    return locked_cost + KEZ_LOCK_REQUEST_COST * static_cast<int64_t>(lock->requests.size());
}

// A copy of the asset's lock, or {asset, owner 0, no queue} for a free asset.
Kez_Lock lock_or_free(const Kez_Lock *lock, uint32_t asset_id) { return lock ? *lock : Kez_Lock{asset_id, 0, {}}; }

// Whether an asset of the branch can be locked: it exists, and its newest name is not a folder's.
bool is_lockable(Kez_Branch &branch, uint32_t asset_id) {
    const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, asset_id);
    return asset && !asset->names.empty() && !asset->names.back().true_name.ends_with('/');
}

void save_locks(Kez_Server *server, const Kez_Branch &branch) {
    kez_branch_save_locks(branch, kez_server_get_path_talloc(*server, branch, ""));
}

size_t slice_reserve(const std::vector<uint32_t> &asset_ids, int64_t current_index, size_t most) {
    const int64_t left = static_cast<int64_t>(asset_ids.size()) - current_index;
    return static_cast<size_t>(std::clamp<int64_t>(left, 0, static_cast<int64_t>(most)));
}

bool is_on_branch(const Kez_Connection &connection, const Kez_Branch &branch) {
    return connection.full_cl_id.project_id == branch.project_id && connection.full_cl_id.branch_id == branch.data.id;
}

} // namespace

Kez_Command_Error kez_server_lock_assets(Kez_Server *server, Kez_Branch &branch, Kez_Connection *by_user,
                                         Kez_Lock_Assets_Request &request, Kez_Lock_Assets_Response &response) {
    const uint32_t requester = by_user->user_id;
    const Kez_User *user = requester == 0 ? nullptr : kez_user_db_get(server->user_db, requester);
    if (!user) return Error::USER_UNKNOWN;
    const bool privileged = user->data.role > Role::NORMAL;
    const Request_Type type = request.lock_request_type;
    if (type == Request_Type::FORCE_GIVE && !privileged) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
    const uint32_t target = request.user_id != 0 ? request.user_id : requester;
    // Only a hand-over of one's own lock may name another user without rights above NORMAL.
    if (target != requester && type != Request_Type::GIVE && !privileged) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
    if (!kez_user_db_get(server->user_db, target)) return Error::USER_UNKNOWN;

    response.locks.reserve(slice_reserve(request.asset_ids, request.current_index, LOCK_SLICE_RESERVE));
    int64_t budget = SLICE_BUDGET;
    const int64_t count = static_cast<int64_t>(request.asset_ids.size());
    for (; request.current_index < count; request.current_index++) {
        const uint32_t asset_id = request.asset_ids[static_cast<size_t>(request.current_index)];
        if (!is_lockable(branch, asset_id)) continue;
        const Kez_Lock *lock = kez_branch_get_lock(branch, asset_id);
        const int64_t cost = lock_cost(lock, LOCKED_ASSET_LOCK_COST);
        if (cost > budget) break;
        budget -= cost;

        Request_Type applied = type;
        if (type == Request_Type::GIVE && !(lock && lock->owner == requester)) {
            // Handing over somebody else's lock needs the rights of FORCE_GIVE (the model's GIVE is the owner's
            // alone); a free asset goes to somebody else only from such a requester too.
            if (!privileged && (lock || target != requester)) {
                response.locks.push_back(lock_or_free(lock, asset_id));
                continue;
            }
            if (lock) applied = Request_Type::FORCE_GIVE;
        }
        lock = kez_branch_lock(branch, asset_id, requester, target, applied);
        response.locks.push_back(lock_or_free(lock, asset_id));
    }
    save_locks(server, branch);
    kez_server_send_locks_notifications(server, branch, response.locks, by_user);
    return Error::NONE;
}

Kez_Command_Error kez_server_unlock_assets(Kez_Server *server, Kez_Branch &branch, Kez_Connection *by_user,
                                           Kez_Unlock_Assets_Request &request, Kez_Unlock_Assets_Response &response) {
    const uint32_t requester = by_user->user_id;
    if (request.force_remove) {
        const Kez_User *user = requester == 0 ? nullptr : kez_user_db_get(server->user_db, requester);
        if (!user || user->data.role <= Role::NORMAL) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
    }
    if (request.force_remove && request.asset_ids.empty()) {
        std::vector<uint32_t> locked;
        locked.reserve(branch.lock_db.locks.size());
        for (const auto &[asset_id, lock] : branch.lock_db.locks) locked.push_back(asset_id);
        for (uint32_t asset_id : locked) kez_branch_unlock(branch, asset_id, requester, true);
        save_locks(server, branch);
        for (Kez_Connection *connection : kez_server_get_connections_talloc(server, branch.project_id, branch.data.id))
            kez_server_send_locks_notification(server, connection);
        return Error::NONE;
    }

    response.locks.reserve(slice_reserve(request.asset_ids, request.current_index, UNLOCK_SLICE_RESERVE));
    int64_t budget = SLICE_BUDGET;
    const int64_t count = static_cast<int64_t>(request.asset_ids.size());
    for (; request.current_index < count; request.current_index++) {
        const uint32_t asset_id = request.asset_ids[static_cast<size_t>(request.current_index)];
        const int64_t cost = lock_cost(kez_branch_get_lock(branch, asset_id), LOCKED_ASSET_UNLOCK_COST);
        if (cost > budget) break;
        budget -= cost;
        const Kez_Lock *left = kez_branch_unlock(branch, asset_id, requester, request.force_remove);
        response.locks.push_back(lock_or_free(left, asset_id));
    }
    save_locks(server, branch);
    kez_server_send_locks_notifications(server, branch, response.locks, by_user);
    return Error::NONE;
}

Kez_Command_Error kez_server_ask_lock(Kez_Server *server, Kez_Branch &branch, Kez_Connection *for_user,
                                      const Kez_Ask_Lock_Request &request, Kez_Ask_Lock_Response &response) {
    const uint32_t asker = for_user->user_id;
    if (!kez_asset_db_get(branch.asset_db, request.asset_id)) return Error::INVALID_ASSET_ID;
    if (const Kez_Lock *lock = kez_branch_get_lock(branch, request.asset_id)) {
        response.owner = lock->owner;
        if (lock->owner == asker) {
            response.result = Kez_Ask_Lock_Result::OWNERSHIP_GRANTED;
            return Error::NONE;
        }
        response.result = Kez_Ask_Lock_Result::OWNER_OFFLINE;
        for (const std::unique_ptr<Kez_Connection> &connection : server->client_connections) {
            if (connection->user_id != lock->owner || !is_on_branch(*connection, branch)) continue;
            Kez_Notification notification;
            notification.type = Kez_Notification_Type::LOCK_REQUEST;
            notification.data.lock_request = {branch.project_id, branch.data.id, request.asset_id, asker};
            kez_connection_push_notification(connection.get(), &notification);
            response.result = Kez_Ask_Lock_Result::OWNER_NOTIFIED;
            break;
        }
        return Error::NONE;
    }
    const Kez_Lock *granted = kez_branch_lock(branch, request.asset_id, asker, asker, Request_Type::MANUAL);
    if (!granted) return Error::USER_UNKNOWN;  // only a requester of id 0, which no login gives
    save_locks(server, branch);
    response.result = Kez_Ask_Lock_Result::OWNERSHIP_GRANTED;
    response.owner = asker;
    kez_server_send_lock_notifications(server, branch, *granted, for_user, false);
    return Error::NONE;
}

Kez_Command_Error kez_server_give_lock(Kez_Server *server, Kez_Branch &branch, Kez_Connection *by_user,
                                       const Kez_Give_Lock_Request &request, Kez_Give_Lock_Response &response) {
    const uint32_t requester = by_user->user_id;
    if (!kez_asset_db_get(branch.asset_db, request.asset_id)) return Error::INVALID_ASSET_ID;
    const Kez_Lock *lock = kez_branch_get_lock(branch, request.asset_id);
    if (!lock) return Error::ASSET_NOT_LOCKED;
    if (lock->owner == request.user_id) return Error::NONE;  // the answer's lock stays empty
    if (!kez_user_db_get(server->user_db, request.user_id)) return Error::USER_UNKNOWN;
    const bool is_owner = lock->owner == requester;
    if (!is_owner) {
        const Kez_User *user = requester == 0 ? nullptr : kez_user_db_get(server->user_db, requester);
        if (!user) return Error::USER_UNKNOWN;
        if (user->data.role <= Role::BOT) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
    }
    if (request.give) {
        // The model's GIVE is the owner's alone: a MANAGER's or ADMIN's hand-over takes the lock as FORCE_GIVE does.
        lock = kez_branch_lock(branch, request.asset_id, requester, request.user_id,
                               is_owner ? Request_Type::GIVE : Request_Type::FORCE_GIVE);
        save_locks(server, branch);
        kez_server_send_lock_notifications(server, branch, lock_or_free(lock, request.asset_id), by_user, true);
    }
    response.lock = lock_or_free(lock, request.asset_id);
    for (const std::unique_ptr<Kez_Connection> &connection : server->client_connections) {
        if (connection->user_id != request.user_id || !is_on_branch(*connection, branch)) continue;
        Kez_Notification notification;
        notification.type = Kez_Notification_Type::LOCK_RESPONSE;
        notification.data.lock_response = {branch.project_id, branch.data.id, request.asset_id, requester,
                                           request.give};
        kez_connection_push_notification(connection.get(), &notification);
    }
    return Error::NONE;
}

// ---- the dispatcher's share ---------------------------------------------------------------------------------------

namespace {

// The loaded branch a lock request names, or the error that answers it.
struct Lock_Place {
    Error error = Error::NONE;
    Kez_Branch *branch = nullptr;
};

Lock_Place find_branch(Kez_Server *server, uint32_t project_id, uint32_t branch_id) {
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, project_id, branch_id);
    if (!found.project) return {Error::PROJECT_UNKNOWN_ID};
    if (!found.branch) return {Error::BRANCH_UNKNOWN_ID};
    return {Error::NONE, found.branch};
}

} // namespace

Outcome kez_server_handle_lock_assets(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                      Kez_Command_Response &response) {
    Kez_Lock_Assets_Request &body = request.data.lock_assets;
    Lock_Place place = find_branch(server, body.project_id, body.branch_id);
    if (!place.branch) return {place.error};
    const Error error = kez_server_lock_assets(server, *place.branch, connection, body, response.data.lock_assets);
    return {error, error != Error::NONE || body.current_index >= static_cast<int64_t>(body.asset_ids.size())};
}

Outcome kez_server_handle_unlock_assets(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                        Kez_Command_Response &response) {
    Kez_Unlock_Assets_Request &body = request.data.unlock_assets;
    Lock_Place place = find_branch(server, body.project_id, body.branch_id);
    if (!place.branch) return {place.error};
    const Error error = kez_server_unlock_assets(server, *place.branch, connection, body, response.data.unlock_assets);
    return {error, error != Error::NONE || body.current_index >= static_cast<int64_t>(body.asset_ids.size())};
}

Outcome kez_server_handle_ask_lock(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                   Kez_Command_Response &response) {
    const Kez_Ask_Lock_Request &body = request.data.ask_lock;
    Lock_Place place = find_branch(server, body.project_id, body.branch_id);
    if (!place.branch) return {place.error};
    return {kez_server_ask_lock(server, *place.branch, connection, body, response.data.ask_lock)};
}

Outcome kez_server_handle_give_lock(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                    Kez_Command_Response &response) {
    const Kez_Give_Lock_Request &body = request.data.give_lock;
    Lock_Place place = find_branch(server, body.project_id, body.branch_id);
    if (!place.branch) return {place.error};
    return {kez_server_give_lock(server, *place.branch, connection, body, response.data.give_lock)};
}
