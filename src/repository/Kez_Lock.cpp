// Locks: the rules of a branch's lock database, its file, and a client's mirror of it (see Kez_Lock.h).
#include "Kez_Lock.h"

#include <algorithm>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Notification.h"
#include "Kez_Project.h"
#include "Kez_User.h"
#include "Kez_Workspace.h"
#include "Runtime/Log.h"

namespace {

using Lock_Flags = Kez_Workspace_File_Lock_Flags;

std::vector<Kez_Lock_Request>::iterator find_request(Kez_Lock &lock, uint32_t user_id) {
    return std::find_if(lock.requests.begin(), lock.requests.end(),
                        [&](const Kez_Lock_Request &request) { return request.user_id == user_id; });
}

bool is_queued(const Kez_Lock &lock, uint32_t user_id) {
    return std::any_of(lock.requests.begin(), lock.requests.end(),
                       [&](const Kez_Lock_Request &request) { return request.user_id == user_id; });
}

std::string lock_db_path(std::string_view branch_path) { return tprint("%lock.db", branch_path); }

// The user a client acts for: the connection's, or before login the one of the client's e-mail address; 0 for none.
uint32_t client_user_id(Kez_Client &client) {
    if (client.connection.user_id != 0) return client.connection.user_id;
    if (client.email.empty()) return 0;
    const Kez_User *user = kez_user_db_get_by_email(client.user_db, client.email);
    return user ? user->data.id : 0;
}

// The workspace file of an asset (through the project's cached path), or null; the path is empty when the project
// does not know the asset.
struct Asset_File {
    std::string_view path;
    Kez_Workspace_File *ws_file = nullptr;
};
Asset_File find_asset_file(Kez_Client &client, const Kez_Project &project, uint32_t asset_id) {
    Asset_File found;
    found.path = kez_project_get_relative_path(project, asset_id);
    if (!found.path.empty()) found.ws_file = kez_workspace_get_with_relative_path_norm(client.workspace, found.path);
    return found;
}

Kez_Notification_Lock_Response push_lock_response(Kez_Client &client, const Kez_Project &project,
                                                  const Kez_Branch &branch, uint32_t asset_id, bool accepted) {
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::LOCK_RESPONSE;
    Kez_Notification_Lock_Response &response = notification.data.lock_response;
    response.project_id = project.data.id;
    response.branch_id = branch.data.id;
    response.asset_id = asset_id;
    response.responder_id = 0;
    response.accepted = accepted;
    kez_client_push_actionable_notification(client, notification);
    return response;
}

} // namespace

// ---- the rules ----------------------------------------------------------------------------------------------------

Kez_Lock *kez_branch_get_lock(Kez_Branch &branch, uint32_t asset_id) {
    auto found = branch.lock_db.locks.find(asset_id);
    return found == branch.lock_db.locks.end() ? nullptr : &found->second;
}

Kez_Lock *kez_branch_lock(Kez_Branch &branch, uint32_t asset_id, uint32_t by_user_id, uint32_t user_id,
                          Kez_Lock_Request_Type lock_request_type) {
    Kez_Lock *lock = kez_branch_get_lock(branch, asset_id);
    assert_and_break(user_id != 0, "A lock request for % names no user", kez_asset_id_tprint(asset_id));
    if (user_id == 0) return lock;  // a lock never belongs to nobody

    if (!lock) {
        lock = &branch.lock_db.locks[asset_id];
        lock->asset_id = asset_id;
        lock->owner = user_id;
        kez_log(Kez_Log_Level::INFO, "Lock ownership for % given to %", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(user_id));
        return lock;
    }

    switch (lock_request_type) {
    case Kez_Lock_Request_Type::GIVE:
    case Kez_Lock_Request_Type::FORCE_GIVE: {
        // Handing over is the owner's right; taking a lock from its owner is FORCE_GIVE, whose callers check roles.
        if (lock_request_type == Kez_Lock_Request_Type::GIVE && lock->owner != by_user_id) {
            kez_log(Kez_Log_Level::WARN, "Lock for % can only be given by its owner %, ignoring request from %",
                    kez_asset_id_tprint(asset_id), kez_user_id_tprint(lock->owner), kez_user_id_tprint(by_user_id));
            return lock;
        }
        auto queued = find_request(*lock, user_id);
        if (queued != lock->requests.end()) lock->requests.erase(queued);
        lock->owner = user_id;
        kez_log(Kez_Log_Level::INFO, "Lock for % forcefully taken by % and given to %", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(by_user_id), kez_user_id_tprint(user_id));
        return lock;
    }
    case Kez_Lock_Request_Type::AUTOMATIC:
    case Kez_Lock_Request_Type::MANUAL:
        break;
    }

    if (lock->owner == user_id) return lock;
    auto queued = find_request(*lock, user_id);
    if (queued != lock->requests.end()) {
        queued->type = std::max(queued->type, lock_request_type);
        return lock;
    }
    lock->requests.push_back({user_id, lock_request_type});
    kez_log(Kez_Log_Level::INFO, "Lock request for % added by %. Lock ownership still belongs to %",
            kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id), kez_user_id_tprint(lock->owner));
    return lock;
}

Kez_Lock *kez_branch_unlock(Kez_Branch &branch, uint32_t asset_id, uint32_t user_id, bool force_remove) {
    Kez_Lock *lock = kez_branch_get_lock(branch, asset_id);
    if (!lock) return nullptr;

    if (force_remove) {
        lock->owner = 0;
        kez_log(Kez_Log_Level::INFO, "All locks for % removed by %", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(user_id));
    } else if (lock->owner == user_id) {
        if (lock->requests.empty()) {
            kez_log(Kez_Log_Level::INFO, "Lock for % removed from %, no more locks on it",
                    kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id));
            lock->owner = 0;
        } else {
            lock->owner = lock->requests.front().user_id;
            lock->requests.erase(lock->requests.begin());
            kez_log(Kez_Log_Level::INFO, "Lock for % removed from %. Lock ownership now belongs to %",
                    kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id), kez_user_id_tprint(lock->owner));
        }
    } else if (auto queued = find_request(*lock, user_id); queued != lock->requests.end()) {
        lock->requests.erase(queued);
        kez_log(Kez_Log_Level::INFO, "Lock request for % removed from %. Lock ownership is still with %",
                kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id), kez_user_id_tprint(lock->owner));
    } else {
        kez_log(Kez_Log_Level::WARN, "Trying to unlock % for %, but there was no lock", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(user_id));
    }

    if (lock->owner != 0) return lock;
    branch.lock_db.locks.erase(asset_id);
    return nullptr;
}

bool kez_lock_request_is_permitted(Kez_User_Role role, uint32_t by_user_id, uint32_t user_id,
                                   Kez_Lock_Request_Type type, const Kez_Lock *lock) {
    if (by_user_id == 0) return false;
    const bool privileged = role >= Kez_User_Role::BOT;
    const bool for_itself = user_id == 0 || user_id == by_user_id;
    switch (type) {
    case Kez_Lock_Request_Type::AUTOMATIC:
    case Kez_Lock_Request_Type::MANUAL:
        return for_itself || privileged;
    case Kez_Lock_Request_Type::GIVE:
        if (lock && lock->owner != 0) return lock->owner == by_user_id;
        return for_itself || privileged;
    case Kez_Lock_Request_Type::FORCE_GIVE:
        return privileged;
    }
    return false;
}

bool kez_unlock_request_is_permitted(Kez_User_Role role, bool force_remove) {
    return !force_remove || role >= Kez_User_Role::BOT;
}

// ---- lock.db ------------------------------------------------------------------------------------------------------

bool kez_branch_save_locks(const Kez_Branch &branch, std::string_view branch_path) {
    if (!kez_create_directory_recursive(branch_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", branch_path);
        return false;
    }
    std::vector<Kez_Lock> locks;
    locks.reserve(branch.lock_db.locks.size());
    for (const auto &[asset_id, lock] : branch.lock_db.locks) locks.push_back(lock);
    return kez_write_dv(lock_db_path(branch_path), locks);
}

bool kez_branch_load_locks(Kez_Branch &branch, std::string_view branch_path) {
    branch.lock_db.locks.clear();
    const std::string path = lock_db_path(branch_path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;

    std::vector<Kez_Lock> locks;
    const bool decoded = kez_read_dv_binary_array(file, locks);
    if (!decoded)
        kez_log(Kez_Log_Level::WARN, "Failed to deserialize locks, but continuing anyway as it is not critical");
    branch.lock_db.locks.reserve(locks.size());
    for (Kez_Lock &lock : locks) {
        if (lock.owner == 0) continue;  // a lock always has an owner; this one would show a file locked by nobody
        const uint32_t asset_id = lock.asset_id;
        branch.lock_db.locks[asset_id] = std::move(lock);
    }

    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {  // dv 0: no header, nothing to upgrade
        kez_log_file_upgrade(path, file.dv);
        return decoded && kez_branch_save_locks(branch, branch_path);
    }
    return decoded;
}

void kez_branch_unload_locks(Kez_Branch &branch) { branch.lock_db.locks = {}; }

// ---- the client's mirror ------------------------------------------------------------------------------------------

std::vector<Kez_Notification_Lock_Response> kez_client_set_locks(Kez_Client &client, std::span<Kez_Lock> locks,
                                                                 bool override, bool show_notifications,
                                                                 bool from_give, bool print) {
    std::vector<Kez_Notification_Lock_Response> pushed;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        kez_log(Kez_Log_Level::WARN, "Client doesn't have a branch set, ignoring set locks");
        return pushed;
    }
    std::unordered_map<uint32_t, Kez_Lock> &mirror = branch->lock_db.locks;
    const uint32_t user_id = client.connection.user_id;

    std::vector<uint32_t> had;     // assets this user owned before the list replaced the mirror
    std::vector<uint32_t> wanted;  // assets this user waited for
    if (override) {
        for (const auto &[asset_id, lock] : mirror) {
            if (lock.owner == user_id) had.push_back(asset_id);
            else if (is_queued(lock, user_id)) wanted.push_back(asset_id);
            Asset_File file = find_asset_file(client, *project, asset_id);
            if (file.ws_file) file.ws_file->transient_data.lock_flags = Lock_Flags::NONE;
        }
        mirror.clear();
    }

    // An attached editor plug-in hears of every file whose lock was updated, at the lock's position.
    std::vector<std::string> plugin_paths(kez_client_plugin_is_attached(client) ? locks.size() : 0);
    for (size_t position = 0; position < locks.size(); ++position) {
        Kez_Lock &received = locks[position];
        const uint32_t asset_id = received.asset_id;
        const uint32_t new_owner = received.owner;
        auto mirrored = mirror.find(asset_id);
        if (mirrored != mirror.end()) {
            const uint32_t old_owner = mirrored->second.owner;
            if (show_notifications && old_owner == user_id && new_owner != user_id && new_owner != 0)
                pushed.push_back(push_lock_response(client, *project, *branch, asset_id, false));
            if (show_notifications && old_owner != user_id && !from_give && new_owner == user_id)
                pushed.push_back(push_lock_response(client, *project, *branch, asset_id, true));
            if (new_owner != 0) mirrored->second = std::move(received);
            else mirror.erase(mirrored);
        } else if (new_owner != 0) {
            mirror[asset_id] = std::move(received);
        }
        received.requests.clear();  // taken over (or released with the asset's lock)

        Asset_File file = find_asset_file(client, *project, asset_id);
        if (file.path.empty()) {
            kez_log(Kez_Log_Level::DEBUG, "Received lock information for %, but we don't know its path",
                    kez_asset_id_tprint(asset_id));
            continue;
        }
        const Kez_Lock *lock = kez_branch_get_lock(*branch, asset_id);
        if (print) {
            std::string_view shown = file.ws_file ? std::string_view(file.ws_file->relative_path) : file.path;
            if (lock) kez_log(Kez_Log_Level::INFO, "% locked by %", shown, kez_lock_tprint(*lock, client.user_db, -1));
            else kez_log(Kez_Log_Level::INFO, "% not locked", shown);
        }
        if (!file.ws_file) {
            kez_log(Kez_Log_Level::DEBUG,
                    "Received lock information for asset %, but it doesn't exist locally, ignoring..", file.path);
            continue;
        }
        kez_ws_file_set_lock(*file.ws_file, lock, user_id);
        // A file this user locks or waits for belongs in a changelist, the default one when it is in none.
        if (has_any(file.ws_file->transient_data.lock_flags, Lock_Flags::LOCK_LOCAL) &&
            file.ws_file->transient_data.ws_cl_id == 0)
            kez_workspace_add_file_to_changelist(client.workspace, *file.ws_file, 0);
        if (!plugin_paths.empty()) plugin_paths[position] = std::string(file.ws_file->relative_path);
    }
    if (get(client.workspace, client.workspace.ws_file_db.root_id)) {
        kez_workspace_sanitize_ws_cls(client.workspace);
        kez_workspace_save_changelists(client);
    }

    if (show_notifications) {
        for (uint32_t asset_id : wanted) {
            const Kez_Lock *lock = kez_branch_get_lock(*branch, asset_id);
            if (lock && lock->owner == user_id)
                pushed.push_back(push_lock_response(client, *project, *branch, asset_id, true));
        }
        for (uint32_t asset_id : had) {
            const Kez_Lock *lock = kez_branch_get_lock(*branch, asset_id);
            if (lock && lock->owner != user_id)
                pushed.push_back(push_lock_response(client, *project, *branch, asset_id, false));
        }
    }

    const std::string branch_path = kez_client_get_branch_path_talloc(client, "");
    if (!branch_path.empty()) kez_branch_save_locks(*branch, branch_path);
    kez_client_plugin_notification_files_changed(client, plugin_paths);
    return pushed;
}

void kez_client_apply_locks_first_reconcile(Kez_Client &client) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return;
    const uint32_t user_id = client_user_id(client);
    if (user_id == 0) return;
    for (const auto &[asset_id, lock] : branch->lock_db.locks) {
        Asset_File file = find_asset_file(client, *project, asset_id);
        if (file.ws_file) kez_ws_file_set_lock(*file.ws_file, &lock, user_id);
    }
}

void kez_ws_file_set_lock(Kez_Workspace_File &ws_file, const Kez_Lock *lock, uint32_t user_id) {
    Lock_Flags flags = Lock_Flags::NONE;
    if (lock && lock->owner != 0) {
        if (lock->owner == user_id) {
            flags = Lock_Flags::LOCK_LOCAL | Lock_Flags::LOCK_OWNER;
            if (!lock->requests.empty()) flags |= Lock_Flags::LOCK_REMOTE;
        } else {
            flags = Lock_Flags::LOCK_REMOTE;
            if (is_queued(*lock, user_id)) flags |= Lock_Flags::LOCK_LOCAL;
        }
    }
    ws_file.transient_data.lock_flags = flags;
}

std::string kez_lock_tprint(const Kez_Lock &lock, Kez_User_Db &user_db, int64_t max_queue_print) {
    String_Builder sb;
    sb.append(kez_user_db_get_username_or_email_to_print(user_db, lock.owner));
    if (lock.requests.empty()) return sb.take();
    const int64_t count = static_cast<int64_t>(lock.requests.size());
    sb.append(" [");
    if (max_queue_print == 0) {
        sb.print("+%", count);
    } else {
        const int64_t named = max_queue_print < 1 ? count : std::min(max_queue_print, count);
        for (int64_t i = 0; i < named; i++) {
            if (i > 0) sb.append(", ");
            sb.append(kez_user_db_get_username_or_email_to_print(user_db, lock.requests[i].user_id));
        }
        if (named < count) sb.print(", +%", count - named);
    }
    sb.append("]");
    return sb.take();
}
