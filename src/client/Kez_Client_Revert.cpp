// Reverting local changes: a file added locally is deleted from disk, a file edited or deleted locally is fetched
// again at the revision the workspace holds (its own latest commit of the asset when it committed one since its last
// get, else the last revision at or before its current changelist), and the files' merges and conflicts are dropped;
// their locks are released unless kept. A file written again since the reconcile that listed it is kept: the get
// that restores content keeps such files too.
#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Merge.h"
#include "Kez_Utils.h"
#include "Kez_Workspace_File.h"

bool delete_ws_file(Kez_Workspace_File &ws_file, Kez_Workspace &workspace, Kez_Project *) {
    std::vector<Kez_Reconcile_Path> removed;
    const bool deleted = kez_delete_ws_file_recursive(ws_file, workspace, &removed);
    if (workspace.owner) {
        for (const Kez_Reconcile_Path &path : removed) kez_client_request_reconcile(*workspace.owner, path);
    }
    return deleted;
}

void kez_client_revert(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, bool keep_locks) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) return;
    Kez_Workspace &workspace = client.workspace;
    // Without the branch's assets every file would look new to the project and be deleted.
    if (branch->load_state != Kez_Branch_Load_State::LOADED) {
        kez_log(Kez_Log_Level::ERROR, "Cannot revert, the branch's assets are not loaded");
        return;
    }

    std::vector<Kez_Shelve_Asset> to_fetch;
    to_fetch.reserve(ws_file_ids.size());
    bool has_changes = false;
    for (const Flat_Array_Locator id : ws_file_ids) {
        Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        kez_client_clear_merges(client, ws_file);
        const Kez_Workspace_File *const one[] = {ws_file};
        kez_client_clear_conflict(client, one);
        if (ws_file->transient_data.status == Kez_Workspace_File_Status::NONE) continue;
        has_changes = true;
        Kez_Asset *asset = ws_file->asset_id ? kez_asset_db_get(branch->asset_db, ws_file->asset_id) : nullptr;
        // The base is what the workspace holds, its own commits since its last get included.
        const Kez_Asset_Revision *base = asset ? kez_asset_get_revision_for_workspace(*asset, workspace).revision
                                               : nullptr;
        if (base) {
            to_fetch.push_back({base->cl_id, base->cl_revision, ws_file->asset_id});
        } else if (kez_client_file_changed_since_recorded(client, *ws_file)) {
            // Written again after the reconcile that listed it: what the user reverted is not what is there now.
            const std::string full_path = workspace.path + std::string(ws_file->relative_path);
            kez_log(Kez_Log_Level::WARN, "Keeping %, it changed on disk since it was last looked at", full_path);
            kez_client_request_reconcile(client, Kez_Reconcile_Path{full_path, File_Change_Event::MODIFIED});
        } else {
            delete_ws_file(*ws_file, workspace, project);
        }
    }
    kez_client_save_merge_db(client);
    kez_client_save_conflict_db(client);
    if (!has_changes) {
        for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) kez_workspace_sanitize_ws_cl(client, ws_cl);
        kez_workspace_save_changelists(client);
    }
    if (!to_fetch.empty()) kez_client_get_assets(client, to_fetch, Kez_Changelist_Get_Type::GET_ASSETS);
    if (!keep_locks) kez_client_request_unlock(client, ws_file_ids, false);
}

namespace {

// What the user reverts is no longer to be shelved or committed: the reverted changelists let go of their shelves,
// which are removed from the server. Mended: a reverted changelist kept its link, and its shelf stayed on the server
// for good. A changelist being shelved or committed keeps its link.
void drop_shelf_links(Kez_Client &client, int64_t ws_cl_id) {
    std::vector<uint32_t> dropped;
    for (Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
        if ((ws_cl_id >= 0 && ws_cl.id != ws_cl_id) || ws_cl.shelf_id.cl_id == 0 ||
            ws_cl.state != Kez_Workspace_Changelist_State::NONE)
            continue;
        dropped.push_back(ws_cl.shelf_id.cl_id);
        ws_cl.shelf_id = {};
        ws_cl.ui.shelf_cache.reset();
    }
    if (dropped.empty()) return;
    kez_workspace_save_changelists(client);
    for (uint32_t cl_id : dropped) kez_client_release_shelf(client, cl_id);
}

} // namespace

void kez_client_revert_local_changes(Kez_Client &client, int64_t ws_cl_id, bool keep_locks) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "No branch set, cannot revert.");
        return;
    }
    std::vector<Flat_Array_Locator> files;
    files.reserve(128);
    for (const Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
        if (ws_cl_id < 0 || ws_cl.id == ws_cl_id) files.insert(files.end(), ws_cl.files.begin(), ws_cl.files.end());
    }
    drop_shelf_links(client, ws_cl_id);
    if (files.empty()) {
        kez_log(Kez_Log_Level::INFO, "Reverting local changes: Nothing to revert.");
        return;
    }
    kez_log(Kez_Log_Level::INFO, "Reverting local changes...");
    kez_client_revert(client, files, keep_locks);
}
