// Asking the server for locks and releasing them, the queued automatic lock request, and the answers to LOCK_ASSETS,
// UNLOCK_ASSETS, ASK_LOCK and GIVE_LOCK. The server answers a large lock or unlock request in slices; the request
// stays awaiting answers until the locks received cover its ids. See Kez_Client.h.
#include <algorithm>

#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Runtime/Log.h"

namespace {

using Lock_Flags = Kez_Workspace_File_Lock_Flags;

// Drops the entry at `index` by moving the last one into its place.
void swap_remove(std::vector<uint32_t> &ids, size_t index) {
    ids[index] = ids.back();
    ids.pop_back();
}

// A folder's newest name ends in "/"; an asset without names counts as a file.
bool is_folder_asset(const Kez_Asset &asset) {
    return !asset.names.empty() && asset.names.back().true_name.ends_with('/');
}

bool qualifies_for_lock(const Kez_Workspace_File &ws_file, Kez_Lock_Request_Type type) {
    if (ws_file.asset_id == 0 || ws_file.is_directory || ws_file.transient_data.status == Kez_Workspace_File_Status::ADD)
        return false;
    const Lock_Flags flags = ws_file.transient_data.lock_flags;
    switch (type) {
    case Kez_Lock_Request_Type::AUTOMATIC:
    case Kez_Lock_Request_Type::MANUAL: return !has_any(flags, Lock_Flags::LOCK_LOCAL);
    case Kez_Lock_Request_Type::GIVE: return has_any(flags, Lock_Flags::LOCK_OWNER);
    case Kez_Lock_Request_Type::FORCE_GIVE: return flags != Lock_Flags::NONE;
    }
    return false;
}

std::vector<uint32_t> qualifying_asset_ids(Kez_Workspace &workspace, std::span<const Flat_Array_Locator> ws_file_ids,
                                           Kez_Lock_Request_Type type) {
    std::vector<uint32_t> asset_ids;
    for (Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = get(workspace, id);
        if (ws_file && qualifies_for_lock(*ws_file, type)) asset_ids.push_back(ws_file->asset_id);
    }
    return asset_ids;
}

// The user the connection is logged in as (the bot's record for 0xFFFFFFFF), or null.
const Kez_User *current_user(Kez_Client &client) {
    const uint32_t user_id = client.connection.user_id;
    return user_id == 0 ? nullptr : kez_user_db_get(client.user_db, user_id);
}

bool is_at_least_bot(const Kez_User *user) { return user && user->data.role >= Kez_User_Role::BOT; }

// The relative path of an asset for messages: the workspace file's, else the project's cached one.
std::string_view asset_path_for_log(Kez_Client &client, Kez_Project &project, uint32_t asset_id) {
    if (const Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(client.workspace, &project, asset_id))
        return ws_file->relative_path;
    return kez_project_get_relative_path(project, asset_id);
}

// Sends the ids in requests of at most KEZ_LOCK_REQUEST_BATCH; `fill` sets the rest of each request.
template <class Fill>
void send_batches(Kez_Client &client, Kez_Command_Type type, const std::vector<uint32_t> &asset_ids, Fill fill) {
    for (size_t first = 0; first < asset_ids.size(); first += KEZ_LOCK_REQUEST_BATCH) {
        const size_t last = std::min(asset_ids.size(), first + KEZ_LOCK_REQUEST_BATCH);
        Kez_Command_Request request;
        request.type = type;
        fill(request, std::vector<uint32_t>(asset_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                            asset_ids.begin() + static_cast<std::ptrdiff_t>(last)));
        kez_client_push_request(client, request);
    }
}

// The received locks of assets the branch knows; others must change no file.
std::vector<Kez_Lock> known_locks(Kez_Client &client, const std::vector<Kez_Lock> &locks) {
    std::vector<Kez_Lock> known;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return known;
    known.reserve(locks.size());
    for (const Kez_Lock &lock : locks)
        if (kez_asset_db_get(branch->asset_db, lock.asset_id)) known.push_back(lock);
    return known;
}

// Applies the locks of a LOCK_ASSETS or UNLOCK_ASSETS answer and moves the request's index on; whether it is done.
bool apply_lock_answer(Kez_Client &client, const std::vector<Kez_Lock> &locks, int64_t &current_index,
                       size_t asset_count) {
    std::vector<Kez_Lock> known = known_locks(client, locks);
    if (!known.empty()) kez_client_set_locks(client, known, false, false, false, true);
    // The count of locks received, not what the answer claims, moves the index: more locks than asked still end it.
    if (locks.empty()) current_index = static_cast<int64_t>(asset_count);
    else current_index += static_cast<int64_t>(locks.size());
    return current_index >= static_cast<int64_t>(asset_count);
}

} // namespace

// ---- locking --------------------------------------------------------------------------------------------------------

void kez_client_request_lock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, uint32_t user_id,
                             Kez_Lock_Request_Type lock_request_type) {
    std::vector<uint32_t> asset_ids = qualifying_asset_ids(client.workspace, ws_file_ids, lock_request_type);
    if (!asset_ids.empty()) kez_client_request_lock(client, asset_ids, user_id, lock_request_type);
}

void kez_client_request_lock(Kez_Client &client, std::vector<uint32_t> &asset_ids, uint32_t user_id,
                             Kez_Lock_Request_Type lock_request_type) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project || asset_ids.empty()) return;
    if (user_id == 0) user_id = client.connection.user_id;

    if (lock_request_type == Kez_Lock_Request_Type::FORCE_GIVE) {
        if (!is_at_least_bot(current_user(client))) {
            kez_log(Kez_Log_Level::ERROR, "You need to be at least % to be able to take a lock forcefully", "Manager");
            return;
        }
        for (size_t i = 0; i < asset_ids.size();) {
            const Kez_Lock *lock = kez_branch_get_lock(*branch, asset_ids[i]);
            if (lock && lock->owner != user_id) {
                i++;
                continue;
            }
            if (!lock) {
                kez_log(Kez_Log_Level::DEBUG, "No lock on %, nothing to take",
                        asset_path_for_log(client, *project, asset_ids[i]));
            } else if (const Kez_Workspace_File *ws_file =
                           kez_workspace_get_with_asset_id(client.workspace, project, asset_ids[i])) {
                kez_log(Kez_Log_Level::INFO, "% locked by %", ws_file->relative_path,
                        kez_lock_tprint(*lock, client.user_db, -1));
            }
            swap_remove(asset_ids, i);
        }
    }
    for (size_t i = 0; i < asset_ids.size();) {
        const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, asset_ids[i]);
        if (asset && !is_folder_asset(*asset)) i++;
        else swap_remove(asset_ids, i);
    }
    if (asset_ids.empty()) {
        kez_log(Kez_Log_Level::INFO, "No valid asset ids to ask a lock for, ignoring");
        return;
    }
    const uint32_t project_id = project->data.id, branch_id = branch->data.id;
    send_batches(client, Kez_Command_Type::LOCK_ASSETS, asset_ids,
                 [&](Kez_Command_Request &request, std::vector<uint32_t> &&batch) {
                     Kez_Lock_Assets_Request &lock = request.data.lock_assets;
                     lock.project_id = project_id;
                     lock.branch_id = branch_id;
                     lock.asset_ids = std::move(batch);
                     lock.user_id = user_id;
                     lock.lock_request_type = lock_request_type;
                 });
}

// ---- unlocking ------------------------------------------------------------------------------------------------------

void kez_client_request_unlock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, bool force_remove) {
    if (ws_file_ids.empty()) return;
    // The bot's id 0xFFFFFFFF names the user table's bot record, so a bot releases its locks like anyone.
    const Kez_User *user = current_user(client);
    if (!user) return;
    if (force_remove && !is_at_least_bot(user)) {
        kez_log(Kez_Log_Level::ERROR, "You need to be at least % to be able to remove all locks", "Manager");
        return;
    }
    std::vector<uint32_t> asset_ids;
    for (Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (!ws_file || ws_file->asset_id == 0) continue;
        const Lock_Flags flags = ws_file->transient_data.lock_flags;
        if (force_remove ? flags != Lock_Flags::NONE : has_any(flags, Lock_Flags::LOCK_LOCAL))
            asset_ids.push_back(ws_file->asset_id);
    }
    kez_client_request_unlock(client, asset_ids, force_remove);
}

void kez_client_request_unlock(Kez_Client &client, std::vector<uint32_t> &asset_ids, bool force_remove) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) return;
    if (asset_ids.empty() && !force_remove) {
        kez_log(Kez_Log_Level::INFO, "No valid asset ids to ask an unlock for, ignoring");
        return;
    }
    const uint32_t project_id = project->data.id, branch_id = branch->data.id;
    auto fill = [&](Kez_Command_Request &request, std::vector<uint32_t> &&batch) {
        Kez_Unlock_Assets_Request &unlock = request.data.unlock_assets;
        unlock.project_id = project_id;
        unlock.branch_id = branch_id;
        unlock.asset_ids = std::move(batch);
        unlock.force_remove = force_remove;
    };
    if (asset_ids.empty()) {
        Kez_Command_Request request;
        request.type = Kez_Command_Type::UNLOCK_ASSETS;
        fill(request, {});
        kez_client_push_request(client, request);
        return;
    }
    send_batches(client, Kez_Command_Type::UNLOCK_ASSETS, asset_ids, fill);
}

// ---- the queued automatic request -----------------------------------------------------------------------------------

void kez_client_queue_request_lock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids) {
    std::vector<uint32_t> asset_ids =
        qualifying_asset_ids(client.workspace, ws_file_ids, Kez_Lock_Request_Type::AUTOMATIC);
    if (asset_ids.empty()) return;
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::LOCK_ASSETS,
                                                            client.workspace.project_id, client.workspace.branch_id);
    request.data.lock_assets.asset_ids = std::move(asset_ids);
    request.proc = kez_queued_request_step_lock_assets;
}

void kez_queued_request_step_lock_assets(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    kez_client_request_lock(client, request.data.lock_assets.asset_ids, 0, Kez_Lock_Request_Type::AUTOMATIC);
    done = true;
}

// ---- answers --------------------------------------------------------------------------------------------------------

bool kez_client_handle_lock_assets_response(Kez_Client &client, Kez_Command_Request &request,
                                            const Kez_Command_Response &response) {
    Kez_Lock_Assets_Request &lock = request.data.lock_assets;
    const std::vector<Kez_Lock> &locks = response.data.lock_assets.locks;
    if (lock.lock_request_type == Kez_Lock_Request_Type::AUTOMATIC) {
        for (const Kez_Lock &received : locks) {
            if (received.owner == client.connection.user_id) continue;
            if (lock.num_locks_not_owned++ == 0) lock.asset_id_lock_not_owned = received.asset_id;
        }
    }
    return apply_lock_answer(client, locks, lock.current_index, lock.asset_ids.size());
}

bool kez_client_handle_unlock_assets_response(Kez_Client &client, Kez_Command_Request &request,
                                              const Kez_Command_Response &response) {
    Kez_Unlock_Assets_Request &unlock = request.data.unlock_assets;
    return apply_lock_answer(client, response.data.unlock_assets.locks, unlock.current_index, unlock.asset_ids.size());
}

void kez_client_handle_ask_lock_response(Kez_Client &client, const Kez_Command_Request &request,
                                         const Kez_Command_Response &response) {
    const Kez_Ask_Lock_Request &ask = request.data.ask_lock;
    const Kez_Ask_Lock_Response &answer = response.data.ask_lock;
    if (ask.project_id != client.workspace.project_id || ask.branch_id != client.workspace.branch_id) return;
    std::string owner;
    if (const Kez_User *user = answer.owner ? kez_user_db_get(client.user_db, answer.owner) : nullptr)
        owner = user->data.username.empty() ? user->data.email : user->data.username;
    else
        owner = tprint("user Id % (unknown)", answer.owner);
    const Kez_Project *project = kez_client_get_project(client);
    const std::string_view cached = project ? kez_project_get_relative_path(*project, ask.asset_id) : std::string_view();
    const std::string asset = cached.empty() ? tprint("asset id % (unknown)", ask.asset_id) : std::string(cached);
    switch (answer.result) {
    case Kez_Ask_Lock_Result::OWNERSHIP_GRANTED: {
        Kez_Lock granted;
        granted.asset_id = ask.asset_id;
        granted.owner = client.connection.user_id;
        std::vector<Kez_Lock> locks = known_locks(client, {granted});
        if (!locks.empty()) kez_client_set_locks(client, locks, false, false, false, false);
        kez_log(Kez_Log_Level::INFO, "Lock ownership for % granted, it wasn't currently held by anybody", asset);
        break;
    }
    case Kez_Ask_Lock_Result::OWNER_OFFLINE:
        kez_log(Kez_Log_Level::INFO, "Lock ownership for % requested, % is offline", asset, owner);
        break;
    case Kez_Ask_Lock_Result::OWNER_NOTIFIED:
        kez_log(Kez_Log_Level::INFO, "Lock ownership for % requested, % is online and has been notified", asset, owner);
        break;
    }
}

void kez_client_handle_give_lock_response(Kez_Client &client, const Kez_Command_Request &,
                                          const Kez_Command_Response &response) {
    std::vector<Kez_Lock> locks = known_locks(client, {response.data.give_lock.lock});
    if (!locks.empty()) kez_client_set_locks(client, locks, false, false, false, false);
}
