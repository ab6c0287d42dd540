// Queued lock operations of the command line and the graphical client (lock and unlock by path, unlock by asset id,
// the lock list) and the removal of assets from a shelved changelist, with its answer. See Kez_Client.h.
//
// Paths name files as typed: absolute or relative to the workspace root, '\' read as '/', any letter case. They are
// compared in their key form (utf8_to_lower_unique) against the project's table of asset paths, which holds keys.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// The warnings of one of the two path steps; "%" is the path.
struct Path_Warnings {
    // Takes the path as given, like the unknown text; chosen when the key ends in '/'.
    std::string_view folder;
    std::string_view exists_without_id;  // with the workspace file's relative path
    std::string_view unknown;            // with the path as given
};

// Each text holds exactly one '%', because asset_ids_of_paths passes one argument with whichever
// text it picks. A reworded message has to keep that count.
constexpr Path_Warnings LOCK_WARNINGS = {
    "Cannot lock folders, ignoring '%'",
    "Cannot lock '%', it exists however there is no asset id assigned to it (i.e. has not been shelved / committed "
    "yet), ignoring",
    "Cannot lock '%', doesn't have an asset id assigned to it (i.e. has not been shelved / committed yet) and doesn't "
    "seem to exist, are you sure the path is correct? Ignoring",
};
constexpr Path_Warnings UNLOCK_WARNINGS = {
    "Cannot unlock folders, ignoring '%'",
    "Cannot unlock '%', it exists however there is no asset id assigned to it (i.e. has not been shelved / committed "
    "yet), ignoring",
    "Cannot unlock '%', it doesn't have an asset id assigned to it (i.e. has not been shelved / committed yet) and "
    "doesn't seem to exist, are you sure the path is correct? Ignoring",
};

// The asset ids of the given paths, in order; every path that names no asset is skipped with its warning.
std::vector<uint32_t> asset_ids_of_paths(Kez_Client &client, const Kez_Project &project,
                                         std::span<const std::string> file_paths, const Path_Warnings &warnings) {
    Kez_Workspace &workspace = client.workspace;
    // The root is brought to lower case like the paths, so the prefix test below does not depend
    // on how either was typed.
    const std::string root_key = utf8_to_lower_unique(workspace.path);
    std::vector<uint32_t> asset_ids;
    for (const std::string &given : file_paths) {
        std::string key = utf8_to_lower_unique(given);
        // Separators are unified before the root and folder tests, which only know '/'. With a
        // workspace path of C:/Work/, the input C:\Work\Art\Tree.png becomes c:/work/art/tree.png
        // here and art/tree.png once the root is cut off. A relative path does not start with the
        // root and passes unchanged.
        std::replace(key.begin(), key.end(), '\\', '/');
        if (!root_key.empty() && key.starts_with(root_key)) key.erase(0, root_key.size());
        if (key.ends_with('/')) {
            kez_log(Kez_Log_Level::WARN, warnings.folder, given);
            continue;
        }
        // Id 0 means the project knows no asset under this key. The workspace is searched only
        // then, to tell a file that exists but has no id from a path that matches nothing. Ids are
        // not made unique: a path given twice puts its id in the result twice.
        if (const uint32_t asset_id = kez_project_get_asset_id(project, key, true); asset_id != 0) {
            asset_ids.push_back(asset_id);
        } else if (const Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path_norm(workspace, key)) {
            kez_log(Kez_Log_Level::WARN, warnings.exists_without_id, ws_file->relative_path);
        } else {
            kez_log(Kez_Log_Level::WARN, warnings.unknown, given);
        }
    }
    return asset_ids;
}

// The user the connection is logged in as (the bot's record for the bot), or null when none or unknown.
const Kez_User *current_user(Kez_Client &client) {
    // A user id of 0 means nobody is logged in, so it is never looked up. Callers have to handle
    // null; may_force does so by refusing.
    const uint32_t user_id = client.connection.user_id;
    return user_id == 0 ? nullptr : kez_user_db_get(client.user_db, user_id);
}

// Forcing a lock or an unlock needs a role above NORMAL; the messages name the first role people are given for it.
bool may_force(const Kez_User *user) { return user && user->data.role > Kez_User_Role::NORMAL; }
// This text is not derived from the check in may_force. If the role needed there changes, change
// the name here too, or the messages will send people to the wrong role.
constexpr std::string_view FORCE_ROLE_NAME = "Manager";

// The queue runs a request's step after the caller has returned, when the caller's views may no
// longer point at live text. The request therefore keeps its own strings.
std::vector<std::string> copy_paths(std::span<const std::string_view> file_paths) {
    return {file_paths.begin(), file_paths.end()};
}

// The name a lock's owner is listed with.
std::string owner_name(Kez_Client &client, uint32_t owner) {
    // Owner 0 and an id missing from the user table both end in the placeholder, so a lock whose
    // owner cannot be resolved still gets its line in the list.
    const Kez_User *user = owner == 0 ? nullptr : kez_user_db_get(client.user_db, owner);
    return user ? user->data.username : std::string("[unknown user]");
}

} // namespace

// ---- locking and unlocking by path ----------------------------------------------------------------------------------

uint64_t kez_client_queue_request_lock(Kez_Client &client, std::span<const std::string_view> file_paths,
                                       std::string_view user, Kez_Lock_Request_Type lock_type) {
    // The request is bound to the project and branch the workspace has now, at queueing time.
    // Paths, user name and role are not examined until kez_queued_request_step_lock_file_paths
    // runs, so a returned id does not mean that the lock was granted.
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::LOCK_FILE_PATHS,
                                                            client.workspace.project_id, client.workspace.branch_id);
    request.data.lock_file_paths = {copy_paths(file_paths), std::string(user), lock_type};
    request.proc = kez_queued_request_step_lock_file_paths;
    return request.id;
}

uint64_t kez_client_queue_request_unlock(Kez_Client &client, std::span<const std::string_view> file_paths,
                                         bool force) {
    // An empty list is accepted only together with force. The 0 returned otherwise tells the
    // caller that nothing was queued.
    if (file_paths.empty() && !force) {
        kez_log(Kez_Log_Level::ERROR, "Cannot unlock files: no file paths given");
        return 0;
    }
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::UNLOCK_FILE_PATHS,
                                                            client.workspace.project_id, client.workspace.branch_id);
    request.data.unlock_file_paths = {copy_paths(file_paths), force};
    request.proc = kez_queued_request_step_unlock_file_paths;
    return request.id;
}

// Counterpart of the path version for callers that already hold asset ids. It refuses the same
// empty, unforced list, but without logging anything.
uint64_t kez_client_queue_request_unlock(Kez_Client &client, std::span<const uint32_t> asset_ids, bool force) {
    if (asset_ids.empty() && !force) return 0;
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::UNLOCK_ASSETS,
                                                            client.workspace.project_id, client.workspace.branch_id);
    request.data.unlock_assets = {{asset_ids.begin(), asset_ids.end()}, force};
    request.proc = kez_queued_request_step_unlock_assets;
    return request.id;
}

// Checks run from general to specific: project, named user, login, role, then the paths. The first
// failure logs its reason and ends the request before anything is sent to the server operation.
void kez_queued_request_step_lock_file_paths(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // Set before the checks so that every early return also finishes the request; a failed lock is
    // reported once and not tried again on a later tick.
    done = true;
    const Kez_Queued_Request_Data::Lock_File_Paths &data = request.data.lock_file_paths;
    const Kez_Project *project = kez_client_get_project(client);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot lock files: no project set");
        return;
    }
    // Stays null when no user was named, which is different from a name that is not found: the
    // first locks without a target user, the second is an error.
    const Kez_User *named = nullptr;
    if (!data.user.empty()) {
        named = kez_user_db_get(client.user_db, std::string_view(data.user));
        if (!named) {
            kez_log(Kez_Log_Level::ERROR, "Cannot lock files: user '%' does not exist", data.user);
            return;
        }
    }
    const Kez_User *current = current_user(client);
    if (!current) {
        kez_log(Kez_Log_Level::ERROR, "Cannot lock files, not currently logged in");
        return;
    }
    // A local copy, since the type may be changed below while the queued data stays as it was
    // asked for.
    Kez_Lock_Request_Type type = data.lock_type;
    if (type == Kez_Lock_Request_Type::FORCE_GIVE) {
        if (!may_force(current)) {
            kez_log(Kez_Log_Level::ERROR, "Cannot force take / give locks, you need to be at least %",
                    FORCE_ROLE_NAME);
            return;
        }
    } else if (named && named->data.id != current->data.id) {
        // Naming somebody else turns a plain lock into a gift. If user 7 is logged in and names
        // user 9, the type becomes GIVE with target 9; if user 7 names themselves, the requested
        // type stands. FORCE_GIVE never gets here, so it is not weakened to GIVE.
        type = Kez_Lock_Request_Type::GIVE;
    }
    // Resolved only after the role check, so a refused request prints no path warnings. Paths that
    // fail are dropped singly: of three paths with one folder among them, the other two can still
    // be locked.
    std::vector<uint32_t> asset_ids = asset_ids_of_paths(client, *project, data.file_paths, LOCK_WARNINGS);
    // Mended: a request left with nothing to ask ended as if it had been granted.
    if (asset_ids.empty()) {
        kez_log(Kez_Log_Level::ERROR, data.file_paths.empty() ? "Cannot lock files: no file paths given"
                                                               : "Cannot lock files: none of the paths names a file");
        return;
    }
    // Target 0 stands for no named user.
    kez_client_request_lock(client, asset_ids, named ? named->data.id : 0, type);
}

void kez_queued_request_step_unlock_file_paths(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Unlock_File_Paths &data = request.data.unlock_file_paths;
    const Kez_Project *project = kez_client_get_project(client);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot unlock files: no project set");
        return;
    }
    // The role matters only for a forced unlock. With nobody logged in, current_user gives null
    // and may_force refuses, so that case ends with this same message.
    if (data.force && !may_force(current_user(client))) {
        kez_log(Kez_Log_Level::ERROR, "Cannot force unlock files, you need to be at least %", FORCE_ROLE_NAME);
        return;
    }
    std::vector<uint32_t> asset_ids = asset_ids_of_paths(client, *project, data.file_paths, UNLOCK_WARNINGS);
    if (asset_ids.empty() && !data.force) {
        kez_log(Kez_Log_Level::ERROR, data.file_paths.empty() ? "Cannot unlock files: no file paths given"
                                                               : "Cannot unlock files: none of the paths names a file");
        return;
    }
    kez_client_request_unlock(client, asset_ids, data.force);
}

// The ids were settled when the request was queued, so this step looks up no paths and hands list
// and flag on as they were stored.
void kez_queued_request_step_unlock_assets(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    kez_client_request_unlock(client, request.data.unlock_assets.asset_ids, request.data.unlock_assets.force);
    done = true;
}

// ---- the lock list --------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_lock_list(Kez_Client &client, std::string_view user) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::LOCK_LIST,
                                                            client.workspace.project_id, client.workspace.branch_id);
    request.data.lock_list.user = std::string(user);
    request.proc = kez_queued_request_step_lock_list;
    return request.id;
}

// Works from the client's own copy of the branch's locks and sends no request itself. An unknown
// user name only drops the filter, whereas a missing branch or project ends the listing.
void kez_queued_request_step_lock_list(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const std::string &wanted = request.data.lock_list.user;
    const Kez_User *filter = nullptr;
    if (!wanted.empty()) {
        // The result may be null, and filter then keeps the value that means no filter, which is
        // what makes the list cover all users after the warning.
        filter = kez_user_db_get_by_email_or_username(client.user_db, wanted);
        if (!filter) {
            kez_log(Kez_Log_Level::WARN,
                    "No user with username / email %, ignoring and listing locks belonging to all users", wanted);
        }
    }
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot list locks: no branch set for this workspace");
        return;
    }
    const std::unordered_map<uint32_t, Kez_Lock> &locks = branch->lock_db.locks;
    if (locks.empty()) {
        kez_log(Kez_Log_Level::INFO, "There are no locks");
        return;
    }
    if (filter) {
        // The number is the size of the whole table, not of the filtered list. With 12 locks of
        // which the user owns 3, this line says 12 and three lines follow.
        kez_log(Kez_Log_Level::INFO, "There are a total of % locks, filtering for user %:", locks.size(),
                filter->data.username);
    } else {
        kez_log(Kez_Log_Level::INFO, "There are % locks:", locks.size());
    }
    // The table has no order of its own; listing by asset id keeps runs comparable.
    std::vector<const Kez_Lock *> listed;
    // Sized for the unfiltered case, the largest the list can get.
    listed.reserve(locks.size());
    // Only pointers to the table's entries are collected, so the lock table must not lose entries
    // before the printing loop below has finished.
    for (const auto &[asset_id, lock] : locks)
        if (!filter || lock.owner == filter->data.id) listed.push_back(&lock);
    std::sort(listed.begin(), listed.end(),
              [](const Kez_Lock *a, const Kez_Lock *b) { return a->asset_id < b->asset_id; });
    for (const Kez_Lock *lock : listed) {
        // The project's path is the fallback. When the workspace has a file for this asset, its
        // relative path replaces it, so a lock on a file absent from the workspace is still
        // listed.
        std::string_view path = kez_project_get_relative_path(*project, lock->asset_id);
        if (const Kez_Workspace_File *ws_file =
                kez_workspace_get_with_asset_id(client.workspace, project, lock->asset_id))
            path = ws_file->relative_path;
        kez_log(Kez_Log_Level::INFO, "  % (%)", path,
                filter ? filter->data.username : owner_name(client, lock->owner));
    }
}

// ---- shelf removal --------------------------------------------------------------------------------------------------

namespace {

// The project a removal names: by id or name when given, else the workspace's.
Kez_Project *shelf_remove_project(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id) {
    // Called once when paths are resolved and again when the step runs, because the request stores
    // the name and not the pointer. An empty name therefore means the workspace's project at the
    // moment of each call.
    Kez_Project *project = project_id_or_name.empty()
                               ? kez_client_get_project(client)
                               : kez_client_get_project_by_id_or_name(client, project_id_or_name);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to remove changes from shelf %, couldn't find project with id or name '%'", cl_id,
                project_id_or_name);
    }
    return project;
}

} // namespace

// Unlike the lock requests, this one resolves its paths right away, so wrong paths are reported
// before anything is queued. The ids found go to the overload below, which creates the request.
uint64_t kez_client_queue_shelf_remove(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id,
                                       std::span<const std::string_view> relative_paths) {
    if (relative_paths.empty()) {
        kez_log(Kez_Log_Level::WARN, "Couldn't remove changes from shelf %, no relative paths were passed", cl_id);
        return 0;
    }
    const Kez_Project *project = shelf_remove_project(client, project_id_or_name, cl_id);
    if (!project) return 0;
    std::vector<uint32_t> asset_ids;
    for (std::string_view path : relative_paths) {
        // The path is passed as given, with false as the last argument, whereas asset_ids_of_paths
        // passes a finished key with true. An unknown path is only skipped: of three paths with
        // one unknown, two ids are queued.
        const uint32_t asset_id = kez_project_get_asset_id(*project, path, false);
        if (asset_id != 0) {
            asset_ids.push_back(asset_id);
        } else {
            kez_log(Kez_Log_Level::WARN,
                    "Tried to remove change from shelf % for '%' but couldn't find its asset id, are you sure you "
                    "have the right path?",
                    cl_id, path);
        }
    }
    if (asset_ids.empty()) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to remove changes from shelf %, couldn't figure out any of the relative paths passed", cl_id);
        return 0;
    }
    return kez_client_queue_shelf_remove(client, project_id_or_name, cl_id, asset_ids);
}

// Queues ids that are already known. An empty list is refused here, so the step can count on at
// least one id and sends at least one batch.
uint64_t kez_client_queue_shelf_remove(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id,
                                       std::span<const uint32_t> asset_ids) {
    if (asset_ids.empty()) return 0;
    // Bound to no project or branch, since the removal carries its own project name and may
    // concern a project other than the workspace's.
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::SHELF_REMOVE, 0, 0);
    request.data.shelf_remove = {std::string(project_id_or_name), cl_id, {asset_ids.begin(), asset_ids.end()}};
    request.proc = kez_queued_request_step_shelf_remove;
    return request.id;
}

// Checks that the changelist exists and is not committed yet, records the removal on the
// connection, then sends it in batches. The checks come first so that a rejected removal leaves no
// entry among those in progress.
void kez_queued_request_step_shelf_remove(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    // Not const, because the id list is moved out of the request further down.
    Kez_Queued_Request_Data::Shelf_Remove &data = request.data.shelf_remove;
    Kez_Project *project = shelf_remove_project(client, data.project_id_or_name, data.cl_id);
    if (!project) return;
    // Changelist id 0 is not looked up and ends in the same error as an id the project does not
    // have.
    const Kez_Changelist_Entry *entry = data.cl_id == 0 ? nullptr : kez_project_get_cl_entry(*project, data.cl_id);
    if (!entry) {
        kez_log(Kez_Log_Level::ERROR, "Failed to remove changes from shelf %, there is no such changelist in project %",
                data.cl_id, project->data.name);
        return;
    }
    if (entry->commit_id != 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to remove changes from shelf % since it is already committed",
                data.cl_id);
        return;
    }
    Kez_Connection &connection = client.connection;
    // The entry is filled in completely before the first batch is pushed. The loop below keeps
    // reading it through this reference, so the entry has to stay in place until the loop ends.
    Kez_Shelf_Remove &removal = connection.shelf_removes_in_progress.emplace_back();
    // The counter is raised first and then used: after a last id of 4 this removal gets 5. Every
    // batch carries the same uid, which ties the batches to this one entry.
    removal.uid = ++connection.last_shelve_id;
    removal.project_id = project->data.id;
    removal.cl_id = data.cl_id;
    // Counted before the move on the next line; afterwards the size of the request's list could no
    // longer be relied on.
    removal.num_asset_ids_removing = static_cast<int64_t>(data.asset_ids.size());
    removal.asset_ids = std::move(data.asset_ids);
    // A moved-from vector has no specified content, so the request is given a list that is
    // definitely empty.
    data.asset_ids = {};

    const std::vector<uint32_t> &ids = removal.asset_ids;
    const int64_t total = static_cast<int64_t>(ids.size());
    // Splits the ids into consecutive ranges that keep their order. If the batch size were 1000,
    // 2500 ids would go out as 0 to 999, 1000 to 1999 and 2000 to 2499, with the minimum below
    // cutting the last one short.
    for (size_t first = 0; first < ids.size(); first += KEZ_SHELF_REMOVE_BATCH) {
        const size_t last = std::min(ids.size(), first + KEZ_SHELF_REMOVE_BATCH);
        Kez_Command_Request remove;
        remove.type = Kez_Command_Type::SHELF_REMOVE;
        // The total is that of the whole removal, not of this batch; in the example each of the
        // three requests says 2500. The ids are copied, as the entry keeps the full list.
        remove.data.shelf_remove = {removal.uid, removal.project_id, removal.cl_id, total,
                                    {ids.begin() + static_cast<std::ptrdiff_t>(first),
                                     ids.begin() + static_cast<std::ptrdiff_t>(last)}};
        kez_client_push_request(client, remove);
    }
}

// Uses the original request to learn which project and changelist were meant; from the response
// only the new revision is read.
void kez_client_handle_shelf_remove_response(Kez_Client &client, const Kez_Command_Request &request,
                                             const Kez_Command_Response &response) {
    const Kez_Shelf_Remove_Request &removed = request.data.shelf_remove;
    // Workspace changelists and the shelf sync speak of the workspace's project only.
    if (removed.project_id != client.workspace.project_id) return;
    const uint32_t cl_revision = response.data.shelf_remove.cl_revision;
    for (Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
        if (ws_cl.shelf_id.cl_id != removed.cl_id) continue;
        // Only a cache that already exists is rebuilt, and this happens whatever the revision
        // check below decides.
        if (ws_cl.ui.shelf_cache) kez_workspace_rebuild_shelf_cache(client.workspace, ws_cl);
        // The stored revision moves forward only if the answer is its direct successor. At
        // revision 4 an answer of 5 is taken over and saved; an answer of 6, or a repeated 4,
        // leaves the stored value alone.
        if (cl_revision == ws_cl.shelf_id.cl_revision + 1) {
            ws_cl.shelf_id.cl_revision = cl_revision;
            kez_workspace_save_changelists(client);
        }
        // Only the first workspace changelist tied to this shelf is updated.
        break;
    }
    // Runs even when no workspace changelist belongs to the shelf, as it stands after the loop and
    // not inside it.
    kez_client_shelve_sync(client, removed.cl_id, Kez_Post_Shelve_Options{});
}
