// Starts a shelve of a workspace changelist the way the commit path will: the client busy SHELVING, a new shelve
// record on the connection with the changelist's chosen files (an unchanged file only with a resolved conflict or
// merges; an added file after the added folders it needs, a deleted folder after its contents, both pulled into the
// changelist), the changelist SHELVING, then kez_client_shelve_begin. Used by the shelving tests and by the driver's
// `shelve` action.
#pragma once

#include <span>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Merge.h"
#include "Runtime/Int128.h"

inline void shelve_fixture_pull_parents(Kez_Workspace &workspace, Kez_Workspace_File &ws_file,
                                        Kez_Workspace_Changelist &ws_cl, std::vector<Kez_Workspace_File *> &files) {
    if (ws_file.transient_data.status != Kez_Workspace_File_Status::ADD) return;
    if (Kez_Workspace_File *parent = get(workspace, ws_file.parent))
        shelve_fixture_pull_parents(workspace, *parent, ws_cl, files);
    if (ws_file.transient_data.ws_cl_id == ws_cl.id) return;
    kez_workspace_move_to_changelist(workspace, ws_cl, ws_file, false);
    files.push_back(&ws_file);
}

inline void shelve_fixture_pull_children(Kez_Workspace &workspace, Kez_Workspace_File &folder,
                                         Kez_Workspace_Changelist &ws_cl, std::vector<Kez_Workspace_File *> &files) {
    const std::vector<Flat_Array_Locator> children = folder.children;
    for (Flat_Array_Locator id : children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        if (child->transient_data.ws_cl_id != ws_cl.id) {
            kez_workspace_move_to_changelist(workspace, ws_cl, *child, false);
            files.push_back(child);
        }
        if (child->is_directory) shelve_fixture_pull_children(workspace, *child, ws_cl, files);
    }
}

// The shelve's id, or 0 when the client may not shelve now (not connected, or busy).
inline uint64_t shelve_fixture_start(Kez_Client &client, int64_t ws_cl_id, std::span<const uint32_t> reverts = {},
                                     const Kez_Post_Shelve_Options &options = {}) {
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, ws_cl_id);
    if (!ws_cl || !kez_client_is_connected(client) || client.state != Kez_Client_State::IDLE) return 0;
    client.state = Kez_Client_State::SHELVING;
    Kez_Changelist_Shelve shelve;
    shelve.id = ++client.connection.last_shelve_id;
    shelve.project_id = workspace.project_id;
    shelve.branch_id = workspace.branch_id;
    shelve.post_shelve_options = options;
    shelve.ws_cl_id = ws_cl->id;
    shelve.start_time = monotonic_seconds();
    shelve.assets_to_revert.assign(reverts.begin(), reverts.end());

    const std::vector<Flat_Array_Locator> listed = ws_cl->files;
    for (Flat_Array_Locator id : listed) {
        Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        const Kez_Workspace_File_Status status = ws_file->transient_data.status;
        if (status == Kez_Workspace_File_Status::NONE) {
            if (kez_client_get_conflict(client, ws_file).state == Kez_Conflict_State::NONE &&
                kez_client_get_merges(client, ws_file).empty())
                continue;
        } else if (status == Kez_Workspace_File_Status::DEL && ws_file->is_directory) {
            shelve_fixture_pull_children(workspace, *ws_file, *ws_cl, shelve.ws_files);
        } else if (status == Kez_Workspace_File_Status::ADD) {
            if (Kez_Workspace_File *parent = get(workspace, ws_file->parent))
                shelve_fixture_pull_parents(workspace, *parent, *ws_cl, shelve.ws_files);
        }
        shelve.ws_files.push_back(ws_file);
    }
    kez_order_ws_files(shelve.ws_files);
    ws_cl->state = Kez_Workspace_Changelist_State::SHELVING;
    std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    shelves.push_back(std::move(shelve));
    const uint64_t shelve_id = shelves.back().id;
    kez_client_shelve_begin(client, shelves.back());
    return shelve_id;
}
