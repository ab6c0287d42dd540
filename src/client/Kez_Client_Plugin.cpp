// The client's side of the editor plug-in: the PLUGIN_REQUEST queued request (the action each request starts at
// once, or in its step when it came before the client was logged in with its branch known; the answer its step sends
// once the client is idle, with `error` for an action that could not start), the notifications the client sends
// (workspace info, files changed, lock requests and answers) and the plug-in's records of files and workspace
// changelists.
//
// Records built here point into the tick's temporary storage until they are serialised into the end's outgoing list.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Extraction.h"
#include "Kez_File_System.h"
#include "Kez_Plugin.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Request_Type = Kez_Plugin_Request_Type;

Kez_Plugin_String keep(std::string_view text) {
    if (text.empty()) return {0, nullptr};
    return kez_plugin_string(context.temporary_storage->copy(text));
}

template <class T>
T *keep_array(size_t count) {
    if (count == 0) return nullptr;
    void *memory = context.temporary_storage->allocate(count * sizeof(T));
    std::memset(memory, 0, count * sizeof(T));
    return static_cast<T *>(memory);
}

std::span<const Kez_Plugin_String> paths_of(const Kez_Plugin_Array_String &array) {
    return array.count > 0 ? std::span<const Kez_Plugin_String>(array.data, static_cast<size_t>(array.count))
                           : std::span<const Kez_Plugin_String>();
}

// The workspace's project, when it has one the client knows.
Kez_Project *known_project(Kez_Client &client) {
    return client.workspace.project_id != 0 ? kez_client_get_project(client) : nullptr;
}

// The asset stored under a path's key form in the project's path table; 0 for an empty or unknown path.
uint32_t path_asset_id(const Kez_Project &project, std::string_view relative_path) {
    return relative_path.empty() ? 0 : kez_project_get_asset_id(project, relative_path, false);
}

std::vector<Flat_Array_Locator> ws_file_ids_of(Kez_Client &client, const Kez_Plugin_Array_String &paths) {
    std::vector<Flat_Array_Locator> ids;
    for (const Kez_Plugin_String &path : paths_of(paths))
        ids.push_back(kez_workspace_get_id_with_relative_path(client.workspace, kez_plugin_view(path)));
    return ids;
}

std::string branch_text(const Kez_Project &project, const Kez_Branch &branch) {
    return tprint("%:%", project.data.name, branch.data.name);
}

// ---- the actions a request starts ----------------------------------------------------------------------------------

// What a commit changes when it starts: the changelist's state (a COMMIT sent), a new shelve or a new shelf sync. A
// refused commit changes none of them.
struct Commit_Marks {
    Kez_Workspace_Changelist_State ws_cl_state;
    uint64_t last_shelve_id;
    uint64_t last_uid;
    bool operator==(const Commit_Marks &) const = default;
};

Commit_Marks commit_marks(const Kez_Client &client, const Kez_Workspace_Changelist *ws_cl) {
    return {ws_cl ? ws_cl->state : Kez_Workspace_Changelist_State::NONE, client.connection.last_shelve_id,
            client.connection.last_uid};
}

// Commits a workspace changelist (unlocking its assets when asked), without author or time override; whether the
// commit was started.
bool plugin_commit(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, bool unlock_assets) {
    const int64_t ws_cl_id = ws_cl.id;
    const Commit_Marks before = commit_marks(client, &ws_cl);
    kez_client_commit(client, ws_cl, unlock_assets, 0, TIMESTAMP128_INVALID);
    return commit_marks(client, kez_workspace_get_changelist(client.workspace, ws_cl_id)) != before;
}

// ---- the server's version of a file, for a file get -----------------------------------------------------------------
//
// A file get asks for the server's version of each file it names, written where the editor computes it
// (kez_plugin_c_get_temp_file_absolute_path_talloc): the end's temp path override, or the workspace's temp folder.
// Only the left side of such a DIFF is a revision (the right one is the workspace file, which nothing reads), so the
// step fetches that revision with GET_ASSETS_ONLY, waits for the get to end, and copies it out of the local store.

// Ends a plug-in DIFF with ERROR "Failed to launch diff for % between % and %, %".
void diff_failed(const Kez_Queued_Request_Data::Diff &diff, std::string_view reason) {
    const std::string right = diff.right_shelf_id.cl_id == 0 ? std::string("workspace file")
                                                              : kez_shelf_id_tprint(diff.right_shelf_id);
    kez_log(Kez_Log_Level::ERROR, "Failed to launch diff for % between % and %, %", kez_asset_id_tprint(diff.asset_id),
            kez_shelf_id_tprint(diff.left_shelf_id), right, reason);
}

// The asset of a revision side, from the branch that owns the side's changelist (loaded when it is not yet); null
// after logging why.
const Kez_Asset *diff_side_asset(Kez_Project &project, const Kez_Queued_Request_Data::Diff &diff, Kez_Shelf_Id side) {
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    if (side.cl_id == 0 || side.cl_id > entries.size()) {
        diff_failed(diff, tprint("couldn't load cl entry %", kez_cl_id_tprint(side.cl_id)));
        return nullptr;
    }
    const uint32_t branch_id = entries[side.cl_id - 1].branch_id;
    Kez_Branch *branch = kez_project_get_branch(project, branch_id);
    if (!branch) {
        diff_failed(diff, tprint("couldn't load branch % that owns %", branch_id, kez_shelf_id_tprint(side)));
        return nullptr;
    }
    if (branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*branch, project, kez_project_get_branch_path_talloc(project, branch_id));
    const Kez_Asset *asset = branch->load_state == Kez_Branch_Load_State::LOADED
                                 ? kez_asset_db_get(branch->asset_db, diff.asset_id)
                                 : nullptr;
    if (!asset)
        diff_failed(diff, tprint("couldn't get % from asset db of branch %", kez_asset_id_tprint(diff.asset_id),
                                 branch_id));
    return asset;
}

// Copies a revision side out of the local store into the temp folder; whether it was written.
bool copy_diff_side(Kez_Client &client, Kez_Project &project, const Kez_Queued_Request_Data::Diff &diff,
                    Kez_Shelf_Id side) {
    const Kez_Asset *asset = diff_side_asset(project, diff, side);
    if (!asset) return false;
    // Named as the editor names it (the asset's name at that changelist), in the override or the temp folder.
    const std::string path = kez_client_plugin_diff_temp_path(
        client, kez_asset_get_true_name_no_alloc(*asset, side.cl_id), side.cl_id, side.cl_revision, diff.asset_id);
    if (path.empty() || !kez_copy_from_manifest_to_path(client, diff.asset_id, side, path)) {
        diff_failed(diff, tprint("couldn't copy from % manifest to %", kez_shelf_id_tprint(side), path));
        return false;
    }
    return true;
}

void write_plugin_diff(Kez_Client &client, const Kez_Queued_Request_Data::Diff &diff) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return diff_failed(diff, "couldn't get branch from client");
    const bool has_override = client.plugin && !client.plugin->temp_path_override.empty();
    const std::string &folder = has_override ? client.plugin->temp_path_override : client.workspace.temp_path;
    if (!folder.empty()) kez_create_directory_recursive(folder);
    if (!copy_diff_side(client, *project, diff, diff.left_shelf_id)) return;
    if (diff.right_shelf_id.cl_id != 0) {
        copy_diff_side(client, *project, diff, diff.right_shelf_id);
        return;
    }
    // The workspace file is the right side: a deleted one is shown as the empty file.
    const Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(client.workspace, project, diff.asset_id);
    if (ws_file && ws_file->transient_data.status == Kez_Workspace_File_Status::DEL &&
        kez_workspace_create_temp_empty_file(client.workspace).empty())
        diff_failed(diff, "couldn't create an empty file to use in diff since the workspace file is currently deleted");
}

// Whether the client could start a get now; a get refused while it could will be refused again.
bool can_start_get(const Kez_Client &client) {
    return client.state == Kez_Client_State::IDLE &&
           client.connection.state == Kez_Connection_State::AUTHENTICATED &&
           client.connection.get_in_progress.state == Kez_Changelist_Get_State::NONE;
}

void step_plugin_diff(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Queued_Request_Data::Diff &diff = request.data.diff;
    done = false;
    if (diff.get_assets_request_id == 0) {
        std::vector<Kez_Shelve_Asset> wanted = {
            {diff.left_shelf_id.cl_id, diff.left_shelf_id.cl_revision, diff.asset_id}};
        if (diff.right_shelf_id.cl_id != 0)
            wanted.push_back({diff.right_shelf_id.cl_id, diff.right_shelf_id.cl_revision, diff.asset_id});
        const bool could_start = can_start_get(client);
        diff.get_assets_request_id = kez_client_get_assets(client, wanted, Kez_Changelist_Get_Type::GET_ASSETS_ONLY);
        // Mended: a get refused for good (no project) was asked for again on every tick, holding the queue for ever.
        // Such a diff goes on to the copy, which reports why it cannot be made.
        if (diff.get_assets_request_id != 0 || !could_start) return;
    } else {
        if (client.state != Kez_Client_State::IDLE ||
            kez_connection_get_request(&client.connection, diff.get_assets_request_id))
            return;
        diff.get_assets_request_id = 0;
    }
    done = true;
    write_plugin_diff(client, diff);
}

// ---- building the answers ------------------------------------------------------------------------------------------

Kez_Plugin_Array_File files_of(Kez_Client &client, const Kez_Plugin_Array_String &paths) {
    const std::span<const Kez_Plugin_String> list = paths_of(paths);
    Kez_Plugin_File *files = keep_array<Kez_Plugin_File>(list.size());
    for (size_t i = 0; i < list.size(); ++i) files[i] = kez_client_plugin_file(client, kez_plugin_view(list[i]));
    return {static_cast<int64_t>(list.size()), files};
}

Kez_Plugin_File_History history_of(Kez_Client &client, Kez_Project &project, Kez_Branch &branch,
                                   std::string_view relative_path) {
    const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, path_asset_id(project, relative_path));
    if (!asset || asset->revisions.empty()) return {0, nullptr};
    const size_t count = asset->revisions.size();
    Kez_Plugin_File_Revision *revisions = keep_array<Kez_Plugin_File_Revision>(count);
    for (size_t i = 0; i < count; ++i) {
        const Kez_Asset_Revision &revision = asset->revisions[i];
        Kez_Plugin_File_Revision &out = revisions[i];
        out.cl_id = revision.cl_id;
        out.cl_revision = revision.cl_revision;
        out.size = revision.size;
        if (i == 0 || asset->revisions[i - 1].change_type == Kez_Asset_Change_Type::DEL)
            out.status = Kez_Plugin_File_Status::ADD;
        else
            out.status = revision.change_type == Kez_Asset_Change_Type::DEL ? Kez_Plugin_File_Status::DEL
                                                                            : Kez_Plugin_File_Status::MOD;
        if (const Kez_Changelist *cl = kez_project_get_cl(project, revision.cl_id)) {
            out.time = {cl->commit_time.low, cl->commit_time.high};
            out.cl_comment = keep(cl->committed_revision.comment);
            out.user = keep(kez_user_db_get_username_or_email_to_print(client.user_db, cl->committed_revision.owner));
            if (const Kez_Branch *cl_branch = kez_project_get_branch(project, cl->branch_id))
                out.branch = keep(branch_text(project, *cl_branch));
        }
    }
    return {static_cast<int64_t>(count), revisions};
}

// Moves each named file the workspace has into the changelist.
void move_files(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, const Kez_Plugin_Array_String &paths) {
    for (const Kez_Plugin_String &path : paths_of(paths)) {
        Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path(client.workspace, kez_plugin_view(path));
        if (ws_file && !kez_plugin_view(path).empty())  // the empty path names the root
            kez_workspace_move_to_changelist(client.workspace, ws_cl, *ws_file, false);
    }
}

void fill_answer(Kez_Client &client, const Kez_Plugin_Request &request, bool action_started,
                 Kez_Plugin_Response &answer) {
    Kez_Workspace &workspace = client.workspace;
    switch (request.type) {
    case Request_Type::PING: answer.ping.process_id = static_cast<int64_t>(getpid()); break;
    case Request_Type::WS_CL_LIST: {
        const size_t count = workspace.ws_changelists.size();
        Kez_Plugin_Ws_Cl *ws_cls = keep_array<Kez_Plugin_Ws_Cl>(count);
        for (size_t i = 0; i < count; ++i) ws_cls[i] = kez_client_plugin_ws_cl_talloc(client, workspace.ws_changelists[i]);
        answer.ws_cl_list.ws_cls = {static_cast<int64_t>(count), ws_cls};
        break;
    }
    case Request_Type::WS_CL_CREATE: {
        Kez_Workspace_Changelist *ws_cl = kez_workspace_create_changelist(workspace, true);
        if (!ws_cl) {
            answer.error = true;
            break;
        }
        ws_cl->comment = std::string(kez_plugin_view(request.ws_cl_create.comment));
        move_files(client, *ws_cl, request.ws_cl_create.relative_paths);
        kez_workspace_save_changelists(client);
        answer.ws_cl_create.ws_cl_create = kez_client_plugin_ws_cl_talloc(client, *ws_cl);
        break;
    }
    case Request_Type::WS_CL_DELETE: {
        Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, request.ws_cl_delete.ws_cl_id);
        if (!ws_cl || !ws_cl->files.empty()) {
            answer.error = true;
            break;
        }
        kez_workspace_destroy_changelist(workspace, *ws_cl);
        kez_workspace_save_changelists(client);
        break;
    }
    case Request_Type::WS_CL_EDIT: {
        Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, request.ws_cl_edit.ws_cl_id);
        if (!ws_cl) {
            answer.error = true;
            break;
        }
        ws_cl->comment = std::string(kez_plugin_view(request.ws_cl_edit.comment));
        kez_workspace_save_changelists(client);
        break;
    }
    case Request_Type::WS_CL_MOVE_FILES: {
        Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, request.ws_cl_move_files.ws_cl_id);
        if (!ws_cl) {
            answer.error = true;
            break;
        }
        move_files(client, *ws_cl, request.ws_cl_move_files.relative_paths);
        kez_workspace_save_changelists(client);
        break;
    }
    case Request_Type::WS_CL_COMMIT:
        // A commit that never started is a failure too, not only one the server refused (which leaves the
        // changelist in the workspace).
        answer.error = !action_started || kez_workspace_get_changelist(workspace, request.ws_cl_commit.ws_cl_id);
        break;
    case Request_Type::FILE_COMMIT: answer.error = !action_started; break;
    case Request_Type::FILE_LOCK:
    case Request_Type::FILE_UNLOCK:
    case Request_Type::FILE_REVERT:
        answer.error = !action_started;
        answer.files.files = files_of(client, request.files.relative_paths);
        break;
    case Request_Type::FILE_STATE: answer.files.files = files_of(client, request.files.relative_paths); break;
    case Request_Type::FILE_HISTORY: {
        auto [branch, project] = kez_client_get_branch(client);
        if (!branch) break;
        const std::span<const Kez_Plugin_String> list = paths_of(request.files.relative_paths);
        Kez_Plugin_File_History *histories = keep_array<Kez_Plugin_File_History>(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            histories[i] = history_of(client, *project, *branch, kez_plugin_view(list[i]));
        answer.file_history.histories = {static_cast<int64_t>(list.size()), histories};
        break;
    }
    case Request_Type::CL_GET:
        if (request.cl_get.cl_id != 0) {
            answer.error = workspace.current_cl_id != request.cl_get.cl_id;
        } else {
            auto [branch, project] = kez_client_get_branch(client);
            answer.error = !branch || workspace.current_cl_id != branch->info.head_cl_id;
        }
        break;
    case Request_Type::FILE_RESOLVE:
    case Request_Type::LOCK_GIVE:
    case Request_Type::LOCK_ASK: answer.error = !action_started; break;
    case Request_Type::FILE_GET: break;
    }
}

// ---- the actions, started at once or once the client can act -------------------------------------------------------

// The kinds whose action works on the workspace's project and branch. A file get's diffs wait in the queue by
// themselves.
bool acts_on_workspace(Request_Type type) {
    switch (type) {
    case Request_Type::WS_CL_COMMIT:
    case Request_Type::FILE_LOCK:
    case Request_Type::FILE_UNLOCK:
    case Request_Type::FILE_REVERT:
    case Request_Type::FILE_RESOLVE:
    case Request_Type::FILE_COMMIT:
    case Request_Type::LOCK_GIVE:
    case Request_Type::LOCK_ASK:
    case Request_Type::CL_GET: return true;
    default: return false;
    }
}

// Logged in, and the workspace's branch known: before the start-up syncs have brought it, an action would find
// nothing to act on.
bool can_act(Kez_Client &client) {
    return client.connection.state == Kez_Connection_State::AUTHENTICATED &&
           kez_client_get_branch(client).first != nullptr;
}

// Starts the action a request asks for; whether it started: a commit, whether it was sent on its way; any other,
// whether the workspace's branch was there to act on.
bool start_action(Kez_Client &client, const Kez_Plugin_Request &request) {
    Kez_Workspace &workspace = client.workspace;
    Kez_Project *project = known_project(client);
    const bool on_branch = kez_client_get_branch(client).first != nullptr;
    bool action_started = false;
    switch (request.type) {
    case Request_Type::WS_CL_COMMIT:
        if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, request.ws_cl_commit.ws_cl_id)) {
            ws_cl->comment = std::string(kez_plugin_view(request.ws_cl_commit.comment));
            action_started = plugin_commit(client, *ws_cl, !request.ws_cl_commit.keep_locks);
        }
        break;
    case Request_Type::FILE_LOCK:
        kez_client_request_lock(client, ws_file_ids_of(client, request.files.relative_paths), 0,
                                Kez_Lock_Request_Type::MANUAL);
        break;
    case Request_Type::FILE_UNLOCK:
        kez_client_request_unlock(client, ws_file_ids_of(client, request.files.relative_paths), false);
        break;
    case Request_Type::FILE_REVERT:
        kez_client_revert(client, ws_file_ids_of(client, request.files.relative_paths), false);
        break;
    case Request_Type::FILE_RESOLVE:
        if (!project) break;
        for (const Kez_Plugin_String &path : paths_of(request.files.relative_paths))
            kez_client_set_conflict(client, path_asset_id(*project, kez_plugin_view(path)),
                                    Kez_Conflict_State::RESOLVED_MANUAL);
        kez_conflict_db_save(workspace.conflict_db, workspace.branch_path);
        break;
    case Request_Type::FILE_COMMIT: {
        Kez_Workspace_Changelist *ws_cl = kez_workspace_create_changelist(workspace, false);
        if (!ws_cl) break;
        ws_cl->comment = std::string(kez_plugin_view(request.file_commit.comment));
        move_files(client, *ws_cl, request.file_commit.relative_paths);
        action_started = plugin_commit(client, *ws_cl, !request.file_commit.keep_locks);
        break;
    }
    case Request_Type::FILE_GET: {
        const std::string_view wanted = kez_plugin_view(request.file_get.temp_path_override);
        if (client.plugin && client.plugin->temp_path_override != wanted) {
            if (wanted.empty() || kez_client_plugin_temp_path_is_safe(wanted)) {
                client.plugin->temp_path_override = std::string(wanted);
            } else {
                kez_log(Kez_Log_Level::WARN, "Ignoring plug-in temp path override %, using the workspace's temp folder",
                        Escaped{wanted});
                client.plugin->temp_path_override.clear();
            }
        }
        const Kez_Plugin_Array_File_Get &files = request.file_get.files;
        for (int64_t i = 0; i < files.count; ++i) {
            const Kez_PLugin_File_Get &file = files.data[i];
            if (file.asset_id == 0) continue;
            Kez_Queued_Request &diff = kez_queued_request_create(client, Kez_Queued_Request_Type::DIFF, 0, 0);
            diff.data.diff = {file.asset_id, {file.cl_id, file.cl_revision}, {0, 0}, 0, Kez_Diff_Type::FROM_PLUGIN};
            diff.proc = step_plugin_diff;
        }
        break;
    }
    case Request_Type::LOCK_GIVE: {
        if (!project) break;
        const uint32_t asset_id = path_asset_id(*project, kez_plugin_view(request.lock_give.relative_path));
        const Kez_User *user = kez_user_db_get_by_email_or_username(client.user_db, kez_plugin_view(request.lock_give.user));
        if (asset_id != 0 && user) kez_client_request_give_lock(client, asset_id, user->data.id, request.lock_give.give);
        break;
    }
    case Request_Type::LOCK_ASK:
        if (project)
            kez_client_ask_lock(client, path_asset_id(*project, kez_plugin_view(request.lock_ask.relative_path)));
        break;
    case Request_Type::CL_GET: kez_client_get(client, request.cl_get.cl_id, true); break;
    case Request_Type::PING:
    case Request_Type::WS_CL_LIST:
    case Request_Type::WS_CL_CREATE:
    case Request_Type::WS_CL_DELETE:
    case Request_Type::WS_CL_EDIT:
    case Request_Type::WS_CL_MOVE_FILES:
    case Request_Type::FILE_STATE:
    case Request_Type::FILE_HISTORY: break;
    }
    const bool is_commit = request.type == Request_Type::WS_CL_COMMIT || request.type == Request_Type::FILE_COMMIT;
    return is_commit ? action_started : on_branch;
}

} // namespace

// ---- describing the workspace ---------------------------------------------------------------------------------

bool kez_client_plugin_is_attached(const Kez_Client &client) {
    return client.plugin && client.plugin->is_writer_connected;
}

Kez_Plugin_File kez_client_plugin_file(Kez_Client &client, std::string_view relative_path) {
    Kez_Workspace &workspace = client.workspace;
    Kez_Plugin_File file = kez_plugin_zeroed<Kez_Plugin_File>();
    const std::string key = utf8_to_lower_unique(relative_path);
    const bool ignored = !key.empty() && kez_workspace_get_ignore_relative_path_norm(workspace, key) != Kez_Ignore::NOT_IGNORED;
    Kez_Workspace_File *ws_file = key.empty() ? nullptr : kez_workspace_get_with_relative_path_norm(workspace, key);
    if (!ws_file) {
        const Kez_Project *project = known_project(client);
        if (ignored)
            file.status = Kez_Plugin_File_Status::IGNORED;
        else if (project && kez_project_get_asset_id(*project, key, true) != 0)
            file.status = Kez_Plugin_File_Status::DEL;
        return file;
    }
    file.asset_id = ws_file->asset_id;
    file.status = ignored ? Kez_Plugin_File_Status::IGNORED
                          : static_cast<Kez_Plugin_File_Status>(ws_file->transient_data.status);
    file.lock = static_cast<Kez_Plugin_File_Lock>(ws_file->transient_data.lock_flags);
    if (const Kez_Conflict *conflict = file.asset_id ? kez_client_get_conflict(client, file.asset_id) : nullptr) {
        file.conflict.state = static_cast<Kez_Plugin_File_Conflict_State>(conflict->state);
        if (conflict->state != Kez_Conflict_State::NONE) {
            file.conflict.base_cl_id = conflict->base_shelf_id.cl_id;
            file.conflict.base_cl_revision = conflict->base_shelf_id.cl_revision;
            file.conflict.remote_cl_id = conflict->remote_shelf_id.cl_id;
            file.conflict.remote_cl_revision = conflict->remote_shelf_id.cl_revision;
        }
    }
    auto [branch, project] = kez_client_get_branch(client);
    if (branch) {
        const Kez_Lock *lock = file.lock != 0 ? kez_branch_get_lock(*branch, file.asset_id) : nullptr;
        if (lock) file.lock_owner = keep(kez_user_db_get_username_or_email_to_print(client.user_db, lock->owner));
        const Kez_Asset *asset = file.asset_id ? kez_asset_db_get(branch->asset_db, file.asset_id) : nullptr;
        if (asset && !asset->revisions.empty()) file.head_cl_id = asset->revisions.back().cl_id;
    }
    return file;
}

Kez_Plugin_Ws_Cl kez_client_plugin_ws_cl_talloc(Kez_Client &client, const Kez_Workspace_Changelist &ws_cl) {
    Kez_Plugin_Ws_Cl record = kez_plugin_zeroed<Kez_Plugin_Ws_Cl>();
    record.ws_cl_id = ws_cl.id;
    record.cl_id = ws_cl.shelf_id.cl_id;
    record.comment = keep(ws_cl.comment);
    Kez_Plugin_String *paths = keep_array<Kez_Plugin_String>(ws_cl.files.size());
    for (size_t i = 0; i < ws_cl.files.size(); ++i) {
        const Kez_Workspace_File *ws_file = get(std::as_const(client.workspace), ws_cl.files[i]);
        paths[i] = ws_file ? keep(ws_file->relative_path) : Kez_Plugin_String{0, nullptr};
    }
    record.relative_paths = {static_cast<int64_t>(ws_cl.files.size()), paths};
    record.is_default = ws_cl.id == client.workspace.default_ws_cl_id;
    return record;
}

// ---- notifications to the plug-in --------------------------------------------------------------------------------

void kez_client_plugin_notification_workspace_info(Kez_Client &client) {
    if (!kez_client_plugin_is_attached(client)) return;
    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Kez_Plugin_Notification_Type::WORKSPACE_INFO;
    std::string text;
    auto [branch, project] = kez_client_get_branch(client);
    if (branch) {
        Kez_Plugin_Workspace_Info &info = notification.workspace_info;
        const std::vector<uint32_t> &committed = client.workspace.committed_cl_ids;
        info.project_id = project->data.id;
        info.branch_id = branch->data.id;
        info.head_cl_id = branch->info.head_cl_id;
        info.current_cl_id = client.workspace.current_cl_id;
        info.committed_cl_ids = {static_cast<int64_t>(committed.size()), const_cast<uint32_t *>(committed.data())};
        text = branch_text(*project, *branch);
        info.branch_str = kez_plugin_string(text);
    }
    kez_plugin_send(*client.plugin, notification);
}

void kez_client_plugin_notification_files_changed(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids) {
    if (!kez_client_plugin_is_attached(client) || ws_file_ids.empty()) return;
    Kez_Plugin_File_Changed *entries = keep_array<Kez_Plugin_File_Changed>(ws_file_ids.size());
    int64_t count = 0;
    for (Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = get(std::as_const(client.workspace), id);
        if (!ws_file) continue;
        entries[count].relative_path = keep(ws_file->relative_path);
        entries[count].file = kez_client_plugin_file(client, ws_file->relative_path);
        ++count;
    }
    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Kez_Plugin_Notification_Type::FILES_CHANGED;
    notification.files_changed.files_changed = {count, entries};
    kez_plugin_send(*client.plugin, notification);
}

void kez_client_plugin_notification_files_changed(Kez_Client &client, std::span<const std::string> relative_paths) {
    if (!kez_client_plugin_is_attached(client) || relative_paths.empty()) return;
    Kez_Plugin_File_Changed *entries = keep_array<Kez_Plugin_File_Changed>(relative_paths.size());
    for (size_t i = 0; i < relative_paths.size(); ++i) {
        if (relative_paths[i].empty()) continue;
        entries[i].relative_path = keep(relative_paths[i]);
        entries[i].file = kez_client_plugin_file(client, relative_paths[i]);
    }
    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Kez_Plugin_Notification_Type::FILES_CHANGED;
    notification.files_changed.files_changed = {static_cast<int64_t>(relative_paths.size()), entries};
    kez_plugin_send(*client.plugin, notification);
}

namespace {
// The asset's path on the workspace's branch when the lock message is about that branch; empty otherwise.
std::string lock_path(Kez_Client &client, uint32_t project_id, uint32_t branch_id, uint32_t asset_id) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || project->data.id != project_id || branch->data.id != branch_id) return {};
    return kez_build_true_relative_path_talloc(asset_id, *project, *branch, 0, 0);
}
} // namespace

void kez_client_plugin_notification_lock_request(Kez_Client &client, uint64_t notification_id,
                                                 const Kez_Notification_Lock_Request &lock_request) {
    const std::string path = lock_path(client, lock_request.project_id, lock_request.branch_id, lock_request.asset_id);
    if (path.empty() || !client.plugin) return;
    const std::string requester = kez_user_db_get_username_or_email_to_print(client.user_db, lock_request.requester_id);
    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Kez_Plugin_Notification_Type::LOCK_REQUEST;
    notification.id = notification_id;
    notification.lock_request.relative_path = kez_plugin_string(path);
    notification.lock_request.requester = kez_plugin_string(requester);
    kez_plugin_send(*client.plugin, notification);
}

void kez_client_plugin_notification_lock_response(Kez_Client &client, uint64_t notification_id,
                                                  const Kez_Notification_Lock_Response &lock_response) {
    const std::string path =
        lock_path(client, lock_response.project_id, lock_response.branch_id, lock_response.asset_id);
    if (path.empty() || !client.plugin) return;
    const std::string responder =
        lock_response.responder_id ? kez_user_db_get_username_or_email_to_print(client.user_db, lock_response.responder_id)
                                   : std::string();
    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Kez_Plugin_Notification_Type::LOCK_RESPONSE;
    notification.id = notification_id;
    notification.lock_response.relative_path = kez_plugin_string(path);
    notification.lock_response.responder = kez_plugin_string(responder);
    notification.lock_response.accepted = lock_response.accepted;
    kez_plugin_send(*client.plugin, notification);
}

void kez_client_push_actionable_notification(Kez_Client &client, const Kez_Notification &notification) {
    if (!kez_client_plugin_is_attached(client)) return;
    // Nothing in this program numbers actionable notifications: the id sent stays the last one given, 0.
    if (notification.type == Kez_Notification_Type::LOCK_REQUEST)
        kez_client_plugin_notification_lock_request(client, client.last_actionable_notification_id,
                                                    notification.data.lock_request);
    else if (notification.type == Kez_Notification_Type::LOCK_RESPONSE)
        kez_client_plugin_notification_lock_response(client, client.last_actionable_notification_id,
                                                     notification.data.lock_response);
}

void kez_client_dismiss_actionable_notification(Kez_Client &client, uint64_t notification_id) {
    if (notification_id == 0) return;
    for (auto *list : {&client.new_actionable_notifications, &client.actionable_notifications}) {
        auto it = std::find_if(list->begin(), list->end(),
                               [&](const Kez_Actionable_Notification &n) { return n.id == notification_id; });
        if (it != list->end()) list->erase(it);
    }
}

void kez_client_handle_plugin_notification(Kez_Client &client, const Kez_Plugin_Notification &notification) {
    if (notification.type == Kez_Plugin_Notification_Type::DISMISS)
        kez_client_dismiss_actionable_notification(client, notification.dismiss.notification_id);
}

// ---- temporary files of a file get -----------------------------------------------------------------------------

bool kez_client_plugin_temp_path_is_safe(std::string_view path) {
    // The file name is appended to the override as it is: without its final '/', the copy would land beside the
    // folder that was checked.
    if (path.empty() || path.front() != '/' || path.back() != '/') return false;
    std::string prefix;
    size_t at = 1;
    struct stat status {};
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(at, end - at);
        at = end + 1;
        if (component.empty()) continue;
        if (component == "." || component == "..") return false;
        prefix += '/';
        prefix += component;
        if (lstat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;  // a link is not a folder
    }
    if (prefix.empty() && lstat("/", &status) != 0) return false;
    return status.st_uid == geteuid();
}

std::string kez_client_plugin_diff_temp_path(Kez_Client &client, std::string_view relative_path, uint32_t cl_id,
                                             uint32_t cl_revision, uint32_t asset_id) {
    std::string_view name = relative_path;
    if (name.ends_with('/')) return {};
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!kez_is_valid_path_component(name)) return {};
    const std::string folder = client.plugin && !client.plugin->temp_path_override.empty()
                                   ? client.plugin->temp_path_override
                                   : client.workspace.temp_path;
    if (folder.empty()) return {};
    return kez_plugin_temp_file_path(folder, name, cl_id, cl_revision, asset_id);
}

// ---- requests from the plug-in ---------------------------------------------------------------------------------

void kez_client_queue_plugin_request(Kez_Client &client, std::shared_ptr<Kez_Plugin_Request> request) {
    if (!request) return;
    Kez_Queued_Request &queued = kez_queued_request_create(client, Kez_Queued_Request_Type::PLUGIN_REQUEST, 0, 0);
    const uint64_t queued_id = queued.id;
    kez_log(Kez_Log_Level::INFO, "Queueing Plugin Request: %", kez_plugin_request_tprint(*request));
    queued.data.plugin_request.plugin_request = request;
    queued.proc = kez_queued_request_step_plugin_request;

    // Asked for before the client can act (an editor attaches while the client still logs in and syncs): the action
    // starts in the entry's step instead, which runs once the client can.
    const bool waits = acts_on_workspace(request->type) && !can_act(client);
    const bool started = !waits && start_action(client, *request);
    if (waits) kez_log(Kez_Log_Level::DEBUG, "Plugin Request % waits until the client can act", request->id);
    if (Kez_Queued_Request *entry = kez_client_request_queue_get(client, queued_id, true)) {
        entry->data.plugin_request.action_started = started;
        entry->data.plugin_request.action_waits = waits;
    }
}

void kez_queued_request_step_plugin_request(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Queued_Request_Data::Plugin_Request &data = request.data.plugin_request;
    if (!data.plugin_request) {
        done = true;
        return;
    }
    // The queue runs a step only while the client is logged in, idle and awaits no answer, so its start-up syncs are
    // through: a branch still unknown now is not coming, and the answer says that nothing started.
    if (data.action_waits) {
        data.action_waits = false;
        if (can_act(client)) {
            data.action_started = start_action(client, *data.plugin_request);
        } else {
            kez_log(Kez_Log_Level::ERROR, "Cannot start Plugin Request %, the workspace has no branch",
                    kez_plugin_request_tprint(*data.plugin_request));
        }
    }
    done = kez_client_handle_plugin_request(client, *data.plugin_request, data.action_started);
}

bool kez_client_handle_plugin_request(Kez_Client &client, const Kez_Plugin_Request &request, bool action_started) {
    if (client.connection.requests.count > 0) return false;
    Kez_Plugin_Response answer = kez_plugin_zeroed<Kez_Plugin_Response>();
    answer.request_id = request.id;
    answer.type = request.type;
    fill_answer(client, request, action_started, answer);
    if (client.plugin) {
        kez_plugin_send(*client.plugin, answer);
        kez_log(Kez_Log_Level::DEBUG, "Queuing outgoing response: %", kez_plugin_response_tprint(answer));
    }
    if (request.type == Request_Type::PING) kez_client_plugin_notification_workspace_info(client);
    return true;
}
