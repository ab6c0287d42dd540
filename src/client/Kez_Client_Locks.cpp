// Asking the server for locks and releasing them, the queued automatic lock request, and the answers to LOCK_ASSETS,
// UNLOCK_ASSETS, ASK_LOCK and GIVE_LOCK. The server answers a large lock or unlock request in slices; the request
// stays awaiting answers until the locks received cover its ids. See Kez_Client.h.
#include <algorithm>

#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Lock_Flags = Kez_Workspace_File_Lock_Flags;

// Drops the entry at `index` by moving the last one into its place.
void swap_remove(std::vector<uint32_t> &ids, size_t index) {
    // The order of the ids is not kept, and the id moved in has not been looked at yet, so a loop
    // that removes must test the same index again. `index` must be below the size. Removing index
    // 0 of {7, 8, 9} leaves {9, 8}.
    ids[index] = ids.back();
    ids.pop_back();
}

// A folder's newest name ends in "/"; an asset without names counts as a file.
bool is_folder_asset(const Kez_Asset &asset) {
    // The emptiness test has to come first: `back()` on an empty vector is undefined.
    return !asset.names.empty() && asset.names.back().true_name.ends_with('/');
}

// Decides from the workspace's own flags, before anything is sent, whether a request of this type
// makes sense for a file. Asset id 0, directories and files with status ADD are refused for all
// types.
bool qualifies_for_lock(const Kez_Workspace_File &ws_file, Kez_Lock_Request_Type type) {
    if (ws_file.asset_id == 0 || ws_file.is_directory || ws_file.transient_data.status == Kez_Workspace_File_Status::ADD)
        return false;
    const Lock_Flags flags = ws_file.transient_data.lock_flags;
    switch (type) {
    case Kez_Lock_Request_Type::AUTOMATIC:
    // LOCK_LOCAL covers waiting for a lock as well as holding it, so a file this user already
    // queued for is not asked for a second time.
    case Kez_Lock_Request_Type::MANUAL: return !has_any(flags, Lock_Flags::LOCK_LOCAL);
    // Waiting is not enough here: the file must carry the owner flag.
    case Kez_Lock_Request_Type::GIVE: return has_any(flags, Lock_Flags::LOCK_OWNER);
    // Any lock flag passes, this user's own included; kez_client_request_lock later drops the ids
    // the target user already owns.
    case Kez_Lock_Request_Type::FORCE_GIVE: return flags != Lock_Flags::NONE;
    }
    return false;
}

// Keeps the order of the locators. A locator that no longer leads to a file is skipped without a
// message, so the result can be shorter than the input, or empty.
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
    // Id 0 means nobody is logged in, so the user table is not consulted for it.
    const uint32_t user_id = client.connection.user_id;
    return user_id == 0 ? nullptr : kez_user_db_get(client.user_db, user_id);
}

// Compares roles by their enum order, so a role inserted into Kez_User_Role must keep its place in
// the ranking. Without a user the answer is false.
bool is_at_least_bot(const Kez_User *user) { return user && user->data.role >= Kez_User_Role::BOT; }

// The relative path of an asset for messages: the workspace file's, else the project's cached one.
std::string_view asset_path_for_log(Kez_Client &client, Kez_Project &project, uint32_t asset_id) {
    // The view borrows the text of the workspace file or the project's cache, so use it before
    // either changes.
    if (const Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(client.workspace, &project, asset_id))
        return ws_file->relative_path;
    return kez_project_get_relative_path(project, asset_id);
}

// Sends the ids in requests of at most KEZ_LOCK_REQUEST_BATCH; `fill` sets the rest of each request.
template <class Fill>
void send_batches(Kez_Client &client, Kez_Command_Type type, const std::vector<uint32_t> &asset_ids, Fill fill) {
    // With a batch limit of B, B + 1 ids make two requests, one of B ids and one of a single id.
    // An empty list sends nothing, which is why an unlock without ids builds its request itself.
    for (size_t first = 0; first < asset_ids.size(); first += KEZ_LOCK_REQUEST_BATCH) {
        const size_t last = std::min(asset_ids.size(), first + KEZ_LOCK_REQUEST_BATCH);
        Kez_Command_Request request;
        request.type = type;
        // The batch is a copy, so the caller's list stays whole. Each request carries its own ids
        // and its own index, and its answers are counted apart from those of the other batches.
        fill(request, std::vector<uint32_t>(asset_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                            asset_ids.begin() + static_cast<std::ptrdiff_t>(last)));
        kez_client_push_request(client, request);
    }
}

// The received locks of assets the branch knows; others must change no file.
std::vector<Kez_Lock> known_locks(Kez_Client &client, const std::vector<Kez_Lock> &locks) {
    std::vector<Kez_Lock> known;
    auto [branch, project] = kez_client_get_branch(client);
    // Without a branch the result is empty, and the callers then leave the mirror alone.
    if (!branch) return known;
    known.reserve(locks.size());
    for (const Kez_Lock &lock : locks)
        if (kez_asset_db_get(branch->asset_db, lock.asset_id)) known.push_back(lock);
    return known;
}

// Applies the locks of a LOCK_ASSETS or UNLOCK_ASSETS answer and moves the request's index on; whether it is done.
bool apply_lock_answer(Kez_Client &client, const std::vector<Kez_Lock> &locks, int64_t &current_index,
                       size_t asset_count) {
    // The filtered copy is what gets applied and consumed; `locks` stays intact, because the index
    // below has to count the assets this branch does not know too.
    std::vector<Kez_Lock> known = known_locks(client, locks);
    if (!known.empty()) kez_client_set_locks(client, known, false, false, false, true);
    // The count of locks received, not what the answer claims, moves the index: more locks than asked still end it.
    if (locks.empty()) current_index = static_cast<int64_t>(asset_count);
    else current_index += static_cast<int64_t>(locks.size());
    return current_index >= static_cast<int64_t>(asset_count);
}

// After the last answer to a lock request: every asset asked for that still has no lock. The server leaves out an
// asset its branch does not have (its branch folder lost, say); the request then ended with status 0 and not a word.
void report_assets_left_unlocked(Kez_Client &client, const std::vector<uint32_t> &asset_ids) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) return;
    for (uint32_t asset_id : asset_ids) {
        // Reads the mirror, so the last answer must have been applied before. A lock held by
        // anyone counts: an asset another user owns is not reported here.
        if (kez_branch_get_lock(*branch, asset_id)) continue;
        kez_log(Kez_Log_Level::ERROR, "% was not locked: the server does not hold it as a file of branch %",
                asset_path_for_log(client, *project, asset_id), Escaped{branch->data.name});
        // Counted once per asset left without a lock, not once per request.
        kez_app_note_failure(1);
    }
}

// The user a client acts for: the connection's, or before login the one of the client's e-mail address; 0 for none.
uint32_t client_user_id(Kez_Client &client) {
    // The connection's id wins over the e-mail address, which is consulted only while there is
    // none.
    if (client.connection.user_id != 0) return client.connection.user_id;
    if (client.email.empty()) return 0;
    const Kez_User *user = kez_user_db_get_by_email(client.user_db, client.email);
    return user ? user->data.id : 0;
}

// The workspace file of an asset (through the project's cached path), or null; the path is empty when the project
// does not know the asset.
struct Asset_File {
    // Tells three cases apart: no path (the project does not know the asset), a path without a
    // file (not in the workspace) and both. The path is borrowed from the project's cache.
    std::string_view path;
    Kez_Workspace_File *ws_file = nullptr;
};
Asset_File find_asset_file(Kez_Client &client, const Kez_Project &project, uint32_t asset_id) {
    Asset_File found;
    found.path = kez_project_get_relative_path(project, asset_id);
    if (!found.path.empty()) found.ws_file = kez_workspace_get_with_relative_path_norm(client.workspace, found.path);
    return found;
}

// `accepted` is true when this user has come to own the lock and false when the lock went to
// someone else. The response is returned as well, so that kez_client_set_locks can list what it
// pushed.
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

// ---- locking --------------------------------------------------------------------------------------------------------

void kez_client_request_lock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, uint32_t user_id,
                             Kez_Lock_Request_Type lock_request_type) {
    // The list is a local one because the overload below edits what it is given. When no file
    // qualifies, the call ends without a message.
    std::vector<uint32_t> asset_ids = qualifying_asset_ids(client.workspace, ws_file_ids, lock_request_type);
    if (!asset_ids.empty()) kez_client_request_lock(client, asset_ids, user_id, lock_request_type);
}

// Edits `asset_ids` in place: ids that cannot be asked for are removed and the order may change,
// so after a request was sent the list holds just the ids it named.
void kez_client_request_lock(Kez_Client &client, std::vector<uint32_t> &asset_ids, uint32_t user_id,
                             Kez_Lock_Request_Type lock_request_type) {
    auto [branch, project] = kez_client_get_branch(client);
    // Tested before the branch, so an empty list is no error even in a workspace without one.
    if (asset_ids.empty()) return;
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot lock files: no branch set for this workspace");
        return;
    }
    // 0 stands for the logged-in user. It must be resolved before the FORCE_GIVE pass, which
    // compares lock owners with this id.
    if (user_id == 0) user_id = client.connection.user_id;

    if (lock_request_type == Kez_Lock_Request_Type::FORCE_GIVE) {
        // The role that counts is that of the logged-in user, not of the user the lock is meant
        // for.
        if (!is_at_least_bot(current_user(client))) {
            kez_log(Kez_Log_Level::ERROR, "You need to be at least % to be able to take a lock forcefully", "Manager");
            return;
        }
        // Keeps the ids whose lock belongs to someone other than `user_id`. With user 5 and ids
        // {10, 11, 12}, where 7 owns 10, nobody owns 11 and 5 owns 12: 10 stays, 11 is removed and
        // 12 moves to index 1, then 12 is removed there, leaving {10}. Advancing after a removal
        // would have skipped 12.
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
    // Drops ids the branch's asset table does not hold, and folders. As above, the index moves on
    // only past an id that stays.
    for (size_t i = 0; i < asset_ids.size();) {
        const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, asset_ids[i]);
        if (asset && !is_folder_asset(*asset)) i++;
        else swap_remove(asset_ids, i);
    }
    // Reached too when the FORCE_GIVE pass has already emptied the list.
    if (asset_ids.empty()) {
        kez_log(Kez_Log_Level::INFO, "No valid asset ids to ask a lock for, ignoring");
        return;
    }
    const uint32_t project_id = project->data.id, branch_id = branch->data.id;
    // The lambda's references to locals are fine because send_batches calls it before returning
    // and does not keep it.
    send_batches(client, Kez_Command_Type::LOCK_ASSETS, asset_ids,
                 [&](Kez_Command_Request &request, std::vector<uint32_t> &&batch) {
                     Kez_Lock_Assets_Request &lock = request.data.lock_assets;
                     lock.project_id = project_id;
                     lock.branch_id = branch_id;
                     lock.asset_ids = std::move(batch);
                     lock.user_id = user_id;
                     // Travels with the request because the answer's handler chooses by it what to
                     // count and what to report.
                     lock.lock_request_type = lock_request_type;
                 });
}

// ---- unlocking ------------------------------------------------------------------------------------------------------

void kez_client_request_unlock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, bool force_remove) {
    if (ws_file_ids.empty()) return;
    // The bot's id 0xFFFFFFFF names the user table's bot record, so a bot releases its locks like anyone.
    const Kez_User *user = current_user(client);
    // Checked before the role, so someone not logged in is told that and not that their role is
    // too low.
    if (!user) {
        kez_log(Kez_Log_Level::ERROR, "Cannot unlock files, not currently logged in");
        return;
    }
    if (force_remove && !is_at_least_bot(user)) {
        kez_log(Kez_Log_Level::ERROR, "You need to be at least % to be able to remove all locks", "Manager");
        return;
    }
    std::vector<uint32_t> asset_ids;
    for (Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (!ws_file || ws_file->asset_id == 0) continue;
        const Lock_Flags flags = ws_file->transient_data.lock_flags;
        // Without force, this user's own locks and places in a queue qualify; with force, any file
        // showing a lock does, whoever holds it.
        if (force_remove ? flags != Lock_Flags::NONE : has_any(flags, Lock_Flags::LOCK_LOCAL))
            asset_ids.push_back(ws_file->asset_id);
    }
    kez_client_request_unlock(client, asset_ids, force_remove);
}

void kez_client_request_unlock(Kez_Client &client, std::vector<uint32_t> &asset_ids, bool force_remove) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot unlock files: no branch set for this workspace");
        return;
    }
    // An empty list means something only together with `force_remove`; otherwise there is nothing
    // to release.
    if (asset_ids.empty() && !force_remove) {
        kez_log(Kez_Log_Level::INFO, "No valid asset ids to ask an unlock for, ignoring");
        return;
    }
    const uint32_t project_id = project->data.id, branch_id = branch->data.id;
    // Shared by the batched requests and the one without ids, so both carry the same project,
    // branch and force flag.
    auto fill = [&](Kez_Command_Request &request, std::vector<uint32_t> &&batch) {
        Kez_Unlock_Assets_Request &unlock = request.data.unlock_assets;
        unlock.project_id = project_id;
        unlock.branch_id = branch_id;
        unlock.asset_ids = std::move(batch);
        unlock.force_remove = force_remove;
    };
    // send_batches would send nothing for an empty list, so the request without ids is pushed by
    // hand.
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
    // The files are judged by their flags now, when the request is queued. The step that runs
    // later works on the asset ids alone and does not look at the flags again.
    std::vector<uint32_t> asset_ids =
        qualifying_asset_ids(client.workspace, ws_file_ids, Kez_Lock_Request_Type::AUTOMATIC);
    if (asset_ids.empty()) return;
    // Created only once there is at least one id, so the queue never gets an empty lock request
    // from here.
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::LOCK_ASSETS,
                                                            client.workspace.project_id, client.workspace.branch_id);
    request.data.lock_assets.asset_ids = std::move(asset_ids);
    request.proc = kez_queued_request_step_lock_assets;
}

void kez_queued_request_step_lock_assets(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // May shorten the queued list in place, which does no harm as the request ends with this step.
    // User 0 resolves to whoever is logged in at that moment.
    kez_client_request_lock(client, request.data.lock_assets.asset_ids, 0, Kez_Lock_Request_Type::AUTOMATIC);
    // Set whatever came of the call: if no branch was set or no id was left, the request is
    // dropped and not tried again.
    done = true;
}

// ---- answers --------------------------------------------------------------------------------------------------------

bool kez_client_handle_lock_assets_response(Kez_Client &client, Kez_Command_Request &request,
                                            const Kez_Command_Response &response) {
    Kez_Lock_Assets_Request &lock = request.data.lock_assets;
    const std::vector<Kez_Lock> &locks = response.data.lock_assets.locks;
    if (lock.lock_request_type == Kez_Lock_Request_Type::AUTOMATIC) {
        // The count and the first such id live in the request, so they add up over all slices of
        // the answer. For user 5 and locks owned by 5, 7 and 8, the count becomes 2 and the id
        // kept is that of the lock 7 owns.
        for (const Kez_Lock &received : locks) {
            if (received.owner == client.connection.user_id) continue;
            if (lock.num_locks_not_owned++ == 0) lock.asset_id_lock_not_owned = received.asset_id;
        }
    }
    const bool done = apply_lock_answer(client, locks, lock.current_index, lock.asset_ids.size());
    // Waits for the last slice: before it, assets without a lock may simply not have been answered
    // yet.
    if (done && lock.lock_request_type != Kez_Lock_Request_Type::GIVE)
        report_assets_left_unlocked(client, lock.asset_ids);
    return done;
}

bool kez_client_handle_unlock_assets_response(Kez_Client &client, Kez_Command_Request &request,
                                              const Kez_Command_Response &response) {
    Kez_Unlock_Assets_Request &unlock = request.data.unlock_assets;
    // Progress is counted as for locks, but nothing is reported at the end, since having no lock
    // is the expected outcome here.
    return apply_lock_answer(client, response.data.unlock_assets.locks, unlock.current_index, unlock.asset_ids.size());
}

void kez_client_handle_ask_lock_response(Kez_Client &client, const Kez_Command_Request &request,
                                         const Kez_Command_Response &response) {
    const Kez_Ask_Lock_Request &ask = request.data.ask_lock;
    const Kez_Ask_Lock_Response &answer = response.data.ask_lock;
    // The workspace may have changed project or branch since the question was sent; applying the
    // answer would then put a lock into the wrong branch's mirror.
    if (ask.project_id != client.workspace.project_id || ask.branch_id != client.workspace.branch_id) return;
    std::string owner;
    // An owner of 0 is not looked up and ends in the text for an unknown user. A known user
    // without a name is shown by e-mail address.
    if (const Kez_User *user = answer.owner ? kez_user_db_get(client.user_db, answer.owner) : nullptr)
        owner = user->data.username.empty() ? user->data.email : user->data.username;
    else
        owner = tprint("user Id % (unknown)", answer.owner);
    const Kez_Project *project = kez_client_get_project(client);
    const std::string_view cached = project ? kez_project_get_relative_path(*project, ask.asset_id) : std::string_view();
    // Copied into a string, so the message below does not depend on the project's cache staying
    // unchanged while the lock is applied.
    const std::string asset = cached.empty() ? tprint("asset id % (unknown)", ask.asset_id) : std::string(cached);
    switch (answer.result) {
    case Kez_Ask_Lock_Result::OWNERSHIP_GRANTED: {
        // The lock is put together here from the asset asked about and the logged-in user.
        // Printing is off because the message below already tells of it. If the branch does not
        // know the asset, the mirror stays as it is.
        Kez_Lock granted;
        granted.asset_id = ask.asset_id;
        granted.owner = client.connection.user_id;
        std::vector<Kez_Lock> locks = known_locks(client, {granted});
        if (!locks.empty()) kez_client_set_locks(client, locks, false, false, false, false);
        kez_log(Kez_Log_Level::INFO, "Lock ownership for % granted, it wasn't currently held by anybody", asset);
        break;
    }
    // This outcome and the next only inform: the lock still has its owner, so the mirror is not
    // touched.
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
    // The owner is taken as the answer states it, whoever that is; an owner of 0 would remove the
    // lock from the mirror.
    std::vector<Kez_Lock> locks = known_locks(client, {response.data.give_lock.lock});
    if (!locks.empty()) kez_client_set_locks(client, locks, false, false, false, false);
}

// ---- the client's mirror --------------------------------------------------------------------------------------------

std::vector<Kez_Notification_Lock_Response> kez_client_set_locks(Kez_Client &client, std::span<Kez_Lock> locks,
                                                                 bool override, bool show_notifications,
                                                                 bool from_give, bool print) {
    // Holds the responses in the order they were pushed. The call consumes `locks`: entries are
    // moved into the mirror and their request lists cleared, so the caller must not read them
    // afterwards.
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
    // The list is the whole truth here, so locks it does not name must vanish. Ownership and file
    // flags are dealt with before the mirror is cleared, because the mirror is the only list of
    // which files carry them.
    if (override) {
        for (const auto &[asset_id, lock] : mirror) {
            if (lock.owner == user_id) had.push_back(asset_id);
            else if (kez_lock_is_queued(lock, user_id)) wanted.push_back(asset_id);
            Asset_File file = find_asset_file(client, *project, asset_id);
            if (file.ws_file) file.ws_file->transient_data.lock_flags = Lock_Flags::NONE;
        }
        mirror.clear();
    }

    // An attached editor plug-in hears of every file whose lock was updated, at the lock's position.
    std::vector<std::string> plugin_paths(kez_client_plugin_is_attached(client) ? locks.size() : 0);
    // Goes by position so that a plug-in path lands at its lock's index; locks without a known
    // path or a local file leave an empty string there.
    for (size_t position = 0; position < locks.size(); ++position) {
        Kez_Lock &received = locks[position];
        const uint32_t asset_id = received.asset_id;
        // Asset id and owner are copied first, since `received` may be moved from below.
        const uint32_t new_owner = received.owner;
        auto mirrored = mirror.find(asset_id);
        if (mirrored != mirror.end()) {
            const uint32_t old_owner = mirrored->second.owner;
            // For user 5, a lock going from 5 to 7 pushes a refusal, and one going from 7 to 5 an
            // acceptance unless it comes from a give. A lock of 5 that is released, new owner 0,
            // pushes nothing. After an override the mirror starts out empty, so those changes are
            // found by the comparison after the loop instead.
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
            // The mirror has already been updated; only the work on the file is left out.
            continue;
        }
        // Looked up again because `received` may have given up its content. Null means the lock
        // was released.
        const Kez_Lock *lock = kez_branch_get_lock(*branch, asset_id);
        if (print) {
            std::string_view shown = file.ws_file ? std::string_view(file.ws_file->relative_path) : file.path;
            if (lock) kez_log(Kez_Log_Level::INFO, "% locked by %", shown, kez_lock_tprint(*lock, client.user_db, -1));
            else kez_log(Kez_Log_Level::INFO, "% not locked", shown);
        }
        if (!file.ws_file) {
            kez_log(Kez_Log_Level::DEBUG,
                    "Received lock information for asset %, but it doesn't exist locally, ignoring..", file.path);
            // The lock stays in the mirror, so it still counts for the branch although no file can
            // show it.
            continue;
        }
        kez_ws_file_set_lock(*file.ws_file, lock, user_id);
        // A file this user locks or waits for belongs in a changelist, the default one when it is in none.
        if (has_any(file.ws_file->transient_data.lock_flags, Lock_Flags::LOCK_LOCAL) &&
            file.ws_file->transient_data.ws_cl_id == 0)
            kez_workspace_add_file_to_changelist(client.workspace, *file.ws_file, 0);
        if (!plugin_paths.empty()) plugin_paths[position] = std::string(file.ws_file->relative_path);
    }
    // Without a root the file tree has not been built, and the changelists are neither tidied
    // against it nor saved.
    if (get(client.workspace, client.workspace.ws_file_db.root_id)) {
        kez_workspace_sanitize_ws_cls(client.workspace);
        kez_workspace_save_changelists(client);
    }

    // Both lists are empty unless the mirror was replaced. Say user 5 owned asset 20 and waited
    // for 21, and the new list gives 20 to 7 and 21 to 5: an acceptance for 21 is pushed, then a
    // refusal for 20. An asset of theirs that now has no lock pushes nothing.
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
    // Comes after all changes to the mirror, so the saved locks match it. Without a branch path
    // they stay in memory only.
    if (!branch_path.empty()) kez_branch_save_locks(*branch, branch_path, /*unless_same=*/true);
    kez_client_plugin_notification_files_changed(client, plugin_paths);
    return pushed;
}

// Carries the locks already in the mirror over to the files of the tree. It sets the lock state
// alone: no changelist is touched, nothing is pushed or saved.
void kez_client_apply_locks_first_reconcile(Kez_Client &client) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return;
    const uint32_t user_id = client_user_id(client);
    // A file's lock state is set relative to a user, so without one the files are left as they
    // are.
    if (user_id == 0) return;
    for (const auto &[asset_id, lock] : branch->lock_db.locks) {
        Asset_File file = find_asset_file(client, *project, asset_id);
        if (file.ws_file) kez_ws_file_set_lock(*file.ws_file, &lock, user_id);
    }
}
