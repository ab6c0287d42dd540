// The queued conflict requests: CONFLICT_LIST, which prints the workspace's conflicts without a connection, and
// RESOLVE_CONFLICTS, which brings conflicts to a chosen state (see Kez_Client.h).
//
// A resolution runs in phases, each spread over ticks: permission (index < 0), the download of the revisions the
// target needs (get_assets_request_id != 0), then the assets from index 0 on. Conflict records change state only when
// the file on disk already shows that state; a failure leaves the record and the file as they were.
//
// Files on disk: the local backup (the user's version, copied before the file is first overwritten) and the merge
// backup live in the workspace's temp folder, which is made private to its owner. The workspace file itself is reached
// only below the workspace root, never through a symbolic link (kez_copy_local_to_temp, kez_copy_from_manifest_to_*,
// kez_delete_ws_file_recursive).
#include <algorithm>

#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Extraction.h"
#include "Kez_External_Apps.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "Runtime/Format.h"

namespace {

using Conflict_State = Kez_Conflict_State;
using Permission = Kez_Resolve_Permission_State;
using Merge_State = Kez_Client_Merge_State;
using Resolve_Data = Kez_Queued_Request_Data::Resolve_Conflicts;

constexpr std::string_view GUI_ONLY_ERROR =
    "Sorry for the inconvenience, but conflict resolution is currently only available on the GUI version.";

// ---- the resolution: helpers ----------------------------------------------------------------------------------------

// The slice of the asset loops is bounded by the tick's deadline, but one asset is always handled, so that a tick that
// starts late cannot hold a resolution still.
bool may_go_on(int64_t handled) { return handled == 0 || monotonic_seconds() < app->frame_end_time; }

int64_t asset_count(const Resolve_Data &data) { return static_cast<int64_t>(data.resolve.asset_ids.size()); }

// The temp folder holds copies of the user's files: private to its owner.
bool make_temp_folder(const Kez_Workspace &workspace) {
    if (!workspace.temp_path.empty() && kez_create_private_directory(workspace.temp_path)) return true;
    kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", workspace.temp_path);
    return false;
}

// The user's version of a file that needs resolving, copied aside before anything overwrites it. A file whose copy
// cannot be made must not be overwritten: the caller skips it, and the user is told so.
bool back_up_local(Kez_Client &client, const Kez_Conflict &conflict, const Kez_Workspace_File &ws_file) {
    if (conflict.state != Conflict_State::NEEDS_RESOLVING || conflict.deleted || ws_file.is_directory) return true;
    if (kez_copy_local_to_temp(client, ws_file, false, false)) return true;
    kez_log(Kez_Log_Level::WARN, "Couldn't back up %, leaving its conflict as it is", ws_file.relative_path);
    return false;
}

void mark_resolved(Kez_Client &client, Kez_Workspace_File &ws_file, uint32_t asset_id, Conflict_State state) {
    kez_client_set_conflict(client, asset_id, state);
    client.workspace.conflict_db.has_changes = true;
    kez_workspace_select(client.workspace, &ws_file, Kez_Selection_Mode::DESELECT, 0);
    kez_log(Kez_Log_Level::INFO, "% is now %", ws_file.relative_path, kez_conflict_state_tprint(state));
}

bool delete_ws_file(Kez_Client &client, Kez_Workspace_File &ws_file) {
    return kez_delete_ws_file_recursive(ws_file, kez_workspace_get_path_talloc(client.workspace, ws_file.relative_path),
                                        client);
}

// ---- the resolution: permission and download ------------------------------------------------------------------------

// Counts the assets whose existing resolution the request would change; the user is asked about them only in the
// graphical mode.
void ask_permission(Kez_Client &client, const Kez_Conflict_Resolve &resolve) {
    Kez_Client_Resolve_Permission &permission = client.resolve_permission;
    permission.num_need_permission = 0;
    for (uint32_t asset_id : resolve.asset_ids) {
        const Kez_Conflict *conflict = kez_client_get_conflict(client, asset_id);
        if (!conflict || conflict->state <= Conflict_State::NEEDS_RESOLVING || conflict->state == resolve.state) continue;
        if (permission.num_need_permission++ == 0) {
            permission.asset_id = asset_id;
            permission.asset_state = conflict->state;
        }
    }
    const bool ask = permission.num_need_permission > 0 && app->mode == Kez_Mode::GUI;
    permission.state = ask ? Permission::ASKED : Permission::GRANTED;
}

// One get of every revision the target needs: the server's for theirs, the server's and the common base's for a merge.
void start_download(Kez_Client &client, Resolve_Data &data) {
    const Conflict_State target = data.resolve.state;
    if (target != Conflict_State::RESOLVED_THEIRS && target != Conflict_State::RESOLVED_MANUAL) return;
    std::vector<Kez_Shelve_Asset> wanted;
    for (uint32_t asset_id : data.resolve.asset_ids) {
        const Kez_Conflict *conflict = kez_client_get_conflict(client, asset_id);
        if (!conflict) continue;
        wanted.push_back({conflict->remote_shelf_id.cl_id, conflict->remote_shelf_id.cl_revision, asset_id});
        if (target == Conflict_State::RESOLVED_MANUAL && conflict->base_shelf_id.cl_id != 0)
            wanted.push_back({conflict->base_shelf_id.cl_id, conflict->base_shelf_id.cl_revision, asset_id});
    }
    data.get_assets_request_id =
        wanted.empty() ? 0 : kez_client_get_assets(client, wanted, Kez_Changelist_Get_Type::GET_ASSETS_ONLY);
}

// Whether a request with that id is still to be answered (sent and awaited, or waiting to be sent).
bool is_awaited(Kez_Client &client, uint64_t request_id) {
    Queue<Kez_Command_Request> &ring = client.connection.requests;
    for (int64_t i = 0; i < ring.count; i++)
        if (ring.at(i).id == request_id) return true;
    const std::vector<Kez_Command_Request> &pending = client.requests.entries;
    return std::any_of(pending.begin() + std::min<int64_t>(client.requests.current_index,
                                                            static_cast<int64_t>(pending.size())),
                       pending.end(), [&](const Kez_Command_Request &request) { return request.id == request_id; });
}

// ---- the resolution: ours, back to needs resolving, theirs ---------------------------------------------------------

// An asset's conflict that is not in `target` yet (copied into `conflict`) and its workspace file, once its local
// version is backed up where the state needs it; null when there is nothing to do, after an ERROR `no_file_error`
// (the asset filled in) when the file is missing.
Kez_Workspace_File *file_to_resolve(Kez_Client &client, Kez_Project *project, uint32_t asset_id, Conflict_State target,
                                    std::string_view no_file_error, Kez_Conflict &conflict) {
    const Kez_Conflict *found = kez_client_get_conflict(client, asset_id);
    if (!found || found->state == target) return nullptr;
    conflict = *found;
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(client.workspace, project, asset_id);
    if (!ws_file) {
        kez_log(Kez_Log_Level::ERROR, no_file_error, kez_asset_id_tprint(asset_id));
        return nullptr;
    }
    return back_up_local(client, conflict, *ws_file) ? ws_file : nullptr;
}

// Target NEEDS_RESOLVING or RESOLVED_OURS: the user's version is (or stays) on disk.
void resolve_to_local(Kez_Client &client, Kez_Project *project, uint32_t asset_id, Conflict_State target) {
    Kez_Conflict conflict;
    Kez_Workspace_File *ws_file = file_to_resolve(
        client, project, asset_id, target,
        "Failed to resolve % to 'Ours', couldn't find workspace file, which should never happen!", conflict);
    if (!ws_file) return;
    const bool bring_back = target == Conflict_State::NEEDS_RESOLVING ||
                            conflict.state == Conflict_State::RESOLVED_THEIRS || conflict.state == Conflict_State::RESOLVED_MANUAL;
    if (bring_back && !conflict.deleted) {
        if (!kez_copy_local_to_temp(client, *ws_file, false, true)) return;  // the copy logged why
    } else if (bring_back && ws_file->transient_data.status != Kez_Workspace_File_Status::DEL) {
        if (!delete_ws_file(client, *ws_file)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to resolve % to 'Ours', couldn't delete %",
                    kez_asset_id_tprint(asset_id), ws_file->relative_path);
            return;
        }
    }
    mark_resolved(client, *ws_file, asset_id, target);
}

// Target RESOLVED_THEIRS, once the server's revisions are here: the server's version replaces the file.
void resolve_to_theirs(Kez_Client &client, Kez_Project *project, uint32_t asset_id) {
    Kez_Conflict conflict;
    Kez_Workspace_File *ws_file = file_to_resolve(client, project, asset_id, Conflict_State::RESOLVED_THEIRS,
                                                  "Failed to resolve % to 'Theirs', since it couldn't find the local "
                                                  "workspace file, which should never happen!",
                                                  conflict);
    if (!ws_file) return;
    const bool replaced = conflict.remote_deleted
                              ? delete_ws_file(client, *ws_file)
                              : kez_copy_from_manifest_to_workspace(client, *ws_file, conflict.remote_shelf_id);
    if (!replaced) {
        kez_log(Kez_Log_Level::ERROR, "Failed to resolve % to 'Theirs'", kez_asset_id_tprint(asset_id));
        return;
    }
    mark_resolved(client, *ws_file, asset_id, Conflict_State::RESOLVED_THEIRS);
}

// ---- the resolution: a manual merge ---------------------------------------------------------------------------------

// The empty file that stands for a side of a merge that does not exist: made at most once per merge.
struct Empty_Side {
    std::string path;
    bool made = false;
};
bool use_empty_file(const Kez_Workspace &workspace, Empty_Side &empty, std::string &side) {
    if (!empty.made) {
        empty.path = kez_workspace_create_temp_empty_file(workspace);
        if (empty.path.empty()) {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to create an empty base file in % to launch 3-way merge which doesn't have common base",
                    workspace.temp_path + "empty");
            return false;
        }
        empty.made = true;
    }
    side = empty.path;
    return true;
}

// Prepares the three sides of a merge of one asset and starts the merge tool; `merge_in_progress` is RUNNING when it
// started. An asset the branch's asset database does not know is not merged (its conflict stays).
void start_merge(Kez_Client &client, uint32_t asset_id) {
    Kez_Workspace &workspace = client.workspace;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return;
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, project, asset_id);
    const Kez_Conflict *found = kez_client_get_conflict(client, asset_id);
    if (!ws_file || !found) return;
    const Kez_Conflict conflict = *found;
    // The merge tool writes the output: only a plain file path below the workspace root may be handed to it.
    if (ws_file->is_directory || !kez_is_valid_relative_path(ws_file->relative_path)) {
        kez_log(Kez_Log_Level::ERROR, "Refusing to merge %, it is not a file path inside the workspace",
                ws_file->relative_path);
        return;
    }
    if (!make_temp_folder(workspace)) return;

    if (conflict.state == Conflict_State::NEEDS_RESOLVING && !conflict.deleted &&
        !kez_copy_local_to_temp(client, *ws_file, false, false)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create backup of local version of %", ws_file->relative_path);
        return;
    }
    const std::string output = kez_workspace_get_path_talloc(workspace, ws_file->relative_path);
    Empty_Side empty;
    std::string local, remote, base;
    if (conflict.deleted) {
        if (!use_empty_file(workspace, empty, local)) return;
    } else {
        if (!kez_copy_local_to_temp(client, *ws_file, true, false)) {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to create backup of local version of % to be able to revert back if we discard the merge",
                    ws_file->relative_path);
            return;
        }
        local = output;
    }
    if (conflict.remote_deleted) {
        if (!use_empty_file(workspace, empty, remote)) return;
    } else {
        remote = kez_workspace_get_temp_remote_path_talloc(workspace, *ws_file, conflict.remote_shelf_id, false);
        if (remote.empty() || !kez_copy_from_manifest_to_path(client, asset_id, conflict.remote_shelf_id, remote)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to copy % remote from % to %", kez_asset_id_tprint(asset_id),
                    kez_shelf_id_tprint(conflict.remote_shelf_id), remote);
            return;
        }
    }
    const Kez_Asset_Revision *base_revision = nullptr;
    if (conflict.base_shelf_id.cl_id != 0) {
        const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, asset_id);
        if (!asset) {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to copy % base from % since we couldn't find an entry for it in the asset db (which should "
                    "never happen!)",
                    kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(conflict.base_shelf_id));
            return;
        }
        base_revision = kez_asset_get_revision_for_cl(*asset, conflict.base_shelf_id.cl_id).revision;
    }
    if (base_revision && base_revision->change_type != Kez_Asset_Change_Type::DEL) {
        base = kez_workspace_get_temp_remote_path_talloc(workspace, *ws_file, conflict.base_shelf_id, true);
        if (base.empty() || !kez_copy_from_manifest_to_path(client, asset_id, conflict.base_shelf_id, base)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to copy % base from % to %", kez_asset_id_tprint(asset_id),
                    kez_shelf_id_tprint(conflict.base_shelf_id), base);
            return;
        }
    } else if (!use_empty_file(workspace, empty, base)) {
        return;
    }

    Process process;
    if (!kez_launch_merge_app(app->preferences, &process, local, base, remote, output)) return;
    client.merge_in_progress.state = Merge_State::RUNNING;
    client.merge_in_progress.conflict = conflict;
    client.merge_in_progress.process = std::move(process);
}

// The user interface has judged the merge tool's result.
void finish_merge(Kez_Client &client, uint32_t asset_id) {
    Kez_Workspace &workspace = client.workspace;
    auto [branch, project] = kez_client_get_branch(client);
    Kez_Client_Merge_In_Progress &merge = client.merge_in_progress;
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, project, asset_id);
    if (!ws_file) {
        kez_log(Kez_Log_Level::ERROR, "Merge for % failed, could not find the workspace file, which should never happen!",
                kez_asset_id_tprint(asset_id));
        return;
    }
    if (merge.state == Merge_State::ACCEPTED) {
        kez_client_set_conflict(client, asset_id, Conflict_State::RESOLVED_MANUAL);
        kez_client_save_conflict_db(client);
        kez_workspace_select(workspace, ws_file, Kez_Selection_Mode::DESELECT, 0);
        kez_log(Kez_Log_Level::INFO, "% is now %", ws_file->relative_path,
                kez_conflict_state_tprint(Conflict_State::RESOLVED_MANUAL));
        return;
    }
    // Rejected: the file goes back to what it was before the tool ran; the conflict keeps its state.
    if (merge.conflict.deleted) {
        if (!delete_ws_file(client, *ws_file))
            kez_log(Kez_Log_Level::ERROR, "Merge for % rejected, but failed to delete workspace file",
                    kez_asset_id_tprint(asset_id));
        return;
    }
    if (kez_copy_local_to_temp(client, *ws_file, true, true)) {
        kez_log(Kez_Log_Level::INFO, "Merge for % rejected, reverted the workspace file", kez_asset_id_tprint(asset_id));
    } else if (branch && kez_asset_db_get(branch->asset_db, asset_id)) {
        kez_log(Kez_Log_Level::ERROR,
                "Merge for % rejected, but failed to revert the workspace file (probably some process is holding it, "
                "you can find it in %)",
                kez_asset_id_tprint(asset_id), kez_workspace_get_temp_local_path_talloc(workspace, *ws_file, true));
    } else {
        kez_log(Kez_Log_Level::ERROR, "Merge for % rejected, but failed to revert the workspace file",
                kez_asset_id_tprint(asset_id));
    }
}

void step_merge(Kez_Client &client, Resolve_Data &data) {
    Kez_Client_Merge_In_Progress &merge = client.merge_in_progress;
    switch (merge.state) {
    case Merge_State::NONE:
        if (data.index >= asset_count(data)) return;
        start_merge(client, data.resolve.asset_ids[static_cast<size_t>(data.index)]);
        if (merge.state == Merge_State::NONE) data.index++;  // nothing started: the asset keeps its conflict
        return;
    case Merge_State::RUNNING: return;  // the user interface watches the tool
    case Merge_State::ACCEPTED:
    case Merge_State::REJECTED:
        if (data.index < asset_count(data)) finish_merge(client, data.resolve.asset_ids[static_cast<size_t>(data.index)]);
        merge = Kez_Client_Merge_In_Progress{};
        data.index++;
        return;
    }
}

void resolve_slice(Kez_Client &client, Resolve_Data &data) {
    const Conflict_State target = data.resolve.state;
    if (target == Conflict_State::RESOLVED_MANUAL) {
        step_merge(client, data);
        return;
    }
    if (data.index >= asset_count(data)) return;
    if (!make_temp_folder(client.workspace)) return;
    Kez_Project *project = kez_client_get_project(client);
    for (int64_t handled = 0; data.index < asset_count(data) && may_go_on(handled); handled++, data.index++) {
        const uint32_t asset_id = data.resolve.asset_ids[static_cast<size_t>(data.index)];
        if (target == Conflict_State::RESOLVED_THEIRS) resolve_to_theirs(client, project, asset_id);
        else resolve_to_local(client, project, asset_id, target);
    }
    kez_client_save_conflict_db(client);
}

} // namespace

uint64_t kez_client_queue_conflict_list(Kez_Client &client, std::span<const std::string> relative_paths_norm) {
    Kez_Queued_Request &request =
        kez_queued_request_create(client, Kez_Queued_Request_Type::CONFLICT_LIST, client.workspace.project_id, 0);
    request.can_run_offline = true;
    request.data.conflict_list.relative_paths_norm.assign(relative_paths_norm.begin(), relative_paths_norm.end());
    request.proc = kez_queued_request_step_conflict_list;
    return request.id;
}

void kez_queued_request_step_conflict_list(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    Kez_Workspace &workspace = client.workspace;
    const Kez_Project *project = kez_client_get_project(client);
    std::vector<std::string> &filter = request.data.conflict_list.relative_paths_norm;
    const bool filtered = !filter.empty();

    String_Builder lines;
    int64_t printed = 0;
    for (const auto &[asset_id, conflict] : workspace.conflict_db.conflicts) {
        const Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, project, asset_id);
        if (!ws_file) continue;
        if (filtered) {
            // Each filter path names one file: once matched it is spent, and with none left nothing more is listed.
            auto match = std::find(filter.begin(), filter.end(), ws_file->relative_path_norm);
            if (match == filter.end()) continue;
            filter.erase(match);
        }
        kez_print_ws_file_to_builder(lines, workspace, *ws_file);
        printed++;
        if (filtered && filter.empty()) break;
    }

    const int64_t total = static_cast<int64_t>(workspace.conflict_db.conflicts.size());
    if (total == 0) {
        kez_log(Kez_Log_Level::INFO, "Workspace has no conflicts");
        return;
    }
    if (printed == total) kez_log(Kez_Log_Level::INFO, "Conflicts %:", printed);
    else kez_log(Kez_Log_Level::INFO, "Conflicts %/%:", printed, total);
    std::string_view text = lines.view();
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (printed > 0) kez_log(Kez_Log_Level::INFO, "%", text);
}

uint64_t kez_client_queue_resolve_conflict(Kez_Client &client, uint32_t asset_id, Kez_Conflict_State state) {
    if (asset_id == 0 || state == Conflict_State::NONE || state == Conflict_State::NEEDS_RESOLVING) return 0;
    const Kez_Conflict *conflict = kez_client_get_conflict(client, asset_id);
    if (!conflict || conflict->state == state) return 0;
    return kez_client_queue_resolve_conflicts(client, Kez_Conflict_Resolve{{asset_id}, state});
}

uint64_t kez_client_queue_resolve_conflicts(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids,
                                            Kez_Conflict_State state) {
    Kez_Conflict_Resolve resolve;
    resolve.state = state;
    for (Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (!ws_file || ws_file->asset_id == 0) continue;
        const Kez_Conflict *conflict = kez_client_get_conflict(client, ws_file->asset_id);
        if (conflict && conflict->state != state) resolve.asset_ids.push_back(ws_file->asset_id);
    }
    return kez_client_queue_resolve_conflicts(client, resolve);
}

uint64_t kez_client_queue_resolve_conflicts(Kez_Client &, const Kez_Conflict_Resolve &resolve) {
    if (resolve.asset_ids.empty()) return 0;
    // kez-cli has no user interface to ask permission or to judge a merge: only the graphical client resolves.
    kez_log(Kez_Log_Level::ERROR, GUI_ONLY_ERROR);
    return 0;
}

uint64_t kez_queued_request_create_resolve_conflicts(Kez_Client &client, const Kez_Conflict_Resolve &resolve) {
    Kez_Queued_Request &request =
        kez_queued_request_create(client, Kez_Queued_Request_Type::RESOLVE_CONFLICTS, client.workspace.project_id,
                                  client.workspace.branch_id);
    Resolve_Data &data = request.data.resolve_conflicts;
    data.index = -1;
    data.get_assets_request_id = 0;
    data.resolve = resolve;
    request.proc = kez_queued_request_step_resolve_conflicts;
    return request.id;
}

void kez_queued_request_step_resolve_conflicts(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Resolve_Data &data = request.data.resolve_conflicts;
    Kez_Client_Resolve_Permission &permission = client.resolve_permission;
    if (data.index < 0) {
        if (permission.state == Permission::NONE) ask_permission(client, data.resolve);
        switch (permission.state) {
        case Permission::NONE:
        case Permission::ASKED: break;  // the user interface answers
        case Permission::REFUSED:
            kez_log(Kez_Log_Level::ERROR, "Conflict resolution cancelled by user");
            data.index = asset_count(data);
            break;
        case Permission::GRANTED:
            data.index = 0;
            start_download(client, data);
            break;
        }
    } else if (data.get_assets_request_id != 0) {
        if (client.state == Kez_Client_State::IDLE && !is_awaited(client, data.get_assets_request_id))
            data.get_assets_request_id = 0;
    } else {
        resolve_slice(client, data);
    }
    done = data.index >= asset_count(data);
    if (done) permission = Kez_Client_Resolve_Permission{};
}
