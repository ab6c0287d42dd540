// The view state of a workspace (Kez_Workspace_Ui, see Kez_Workspace.h): the selection list and the setters a
// graphical client drives.
//
// Invariant: a file has SELECTED exactly when its handle is in `selected_ws_files`. Handles in the view state can
// outlive their files (slots are reused with a new generation), so every one is resolved through the file table and
// a stale one is skipped, never followed.
#include <algorithm>

#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"

namespace {

using Ui_Flags = Kez_Workspace_File_Ui_Flags;

// Longest workspace path the view shows, and the buffer it is kept in.
constexpr size_t PATH_BUFFER_SIZE = 1024;

bool is_selected(const Kez_Workspace_File &ws_file) {
    return has_any(ws_file.transient_data.ui_flags, Ui_Flags::SELECTED);
}

void set_selected(Kez_Workspace_File &ws_file, bool selected, uint32_t cl_id) {
    Kez_Workspace_File_Transient_Data &td = ws_file.transient_data;
    td.ui_flags = with(td.ui_flags, Ui_Flags::SELECTED, selected);
    td.ui_cl_id = cl_id;
}

void clear_selection(Kez_Workspace &workspace) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    for (Flat_Array_Locator id : ui->selected_ws_files)
        if (Kez_Workspace_File *selected = get(workspace, id)) set_selected(*selected, false, 0);
    ui->selected_ws_files.clear();
}

void select_children(Kez_Workspace &workspace, const Kez_Workspace_File &folder, int64_t with_ws_cl_id,
                     bool include_deleted) {
    const uint32_t cl_id = folder.transient_data.ui_cl_id;
    for (Flat_Array_Locator id : folder.children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        const Kez_Workspace_File_Transient_Data &td = child->transient_data;
        if (with_ws_cl_id >= 0 && with_ws_cl_id != td.ws_cl_id) continue;
        if (!include_deleted && td.status == Kez_Workspace_File_Status::DEL) continue;
        kez_workspace_select(workspace, child, Kez_Selection_Mode::SELECT, cl_id);
        if (child->is_directory) select_children(workspace, *child, with_ws_cl_id, include_deleted);
    }
}

void open_folder(Kez_Workspace &workspace, Kez_Workspace_File &folder, bool open, bool recursive) {
    folder.transient_data.ui_flags = with(folder.transient_data.ui_flags, Ui_Flags::OPEN, open);
    if (!recursive) return;
    for (Flat_Array_Locator id : folder.children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        // Folders come first among the children: the first file ends the folders.
        if (!child->is_directory) break;
        open_folder(workspace, *child, open, recursive);
    }
}

// The revision of a shelved workspace changelist that shows the asset: its shelf when that revision changes the
// asset, the committed revision once the changelist is no longer shelved; {0, 0} otherwise.
Kez_Shelf_Id shelved_revision_of(Kez_Workspace &workspace, Kez_Project &project, const Kez_Workspace_File &ws_file) {
    const int32_t ws_cl_id = ws_file.transient_data.ws_cl_id;
    if (ws_cl_id == 0) return {};
    const Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, ws_cl_id);
    if (!ws_cl || ws_cl->shelf_id.cl_id == 0) return {};
    Kez_Changelist *cl = kez_project_get_cl(project, ws_cl->shelf_id.cl_id);
    if (!cl) return {};
    if (cl->state != Kez_Changelist_State::SHELVED) return {cl->id, cl->committed_revision.revision};
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project, *cl, ws_cl->shelf_id.cl_revision);
    if (!revision) return {};
    const bool changes_asset =
        std::any_of(revision->changes.begin(), revision->changes.end(),
                    [&](const Kez_Asset_Change &change) { return change.asset_id == ws_file.asset_id; });
    return changes_asset ? ws_cl->shelf_id : Kez_Shelf_Id{};
}

// The revision of the asset the workspace holds: of its individually gotten changelists the last that made one,
// else the last at or before its current changelist.
Kez_Shelf_Id workspace_revision_of(const Kez_Workspace &workspace, Kez_Branch &branch, uint32_t asset_id) {
    const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, asset_id);
    if (!asset) return {};
    for (auto cl_id = workspace.committed_cl_ids.rbegin(); cl_id != workspace.committed_cl_ids.rend(); ++cl_id) {
        for (auto revision = asset->revisions.rbegin(); revision != asset->revisions.rend(); ++revision)
            if (revision->cl_id == *cl_id) return {revision->cl_id, revision->cl_revision};
    }
    if (workspace.current_cl_id == 0) return {};
    const Kez_Asset_Revision *revision = kez_asset_get_revision_for_cl(*asset, workspace.current_cl_id).revision;
    return revision ? Kez_Shelf_Id{revision->cl_id, revision->cl_revision} : Kez_Shelf_Id{};
}

} // namespace

void kez_workspace_select(Kez_Workspace &workspace, Kez_Workspace_File *ws_file, Kez_Selection_Mode mode,
                          uint32_t cl_id) {
    if (!ws_file) mode = Kez_Selection_Mode::SELECT_ONE;
    if (mode == Kez_Selection_Mode::TOGGLE)
        mode = is_selected(*ws_file) ? Kez_Selection_Mode::DESELECT : Kez_Selection_Mode::SELECT;
    Kez_Workspace_Ui *ui = workspace.ui.get();
    switch (mode) {
    case Kez_Selection_Mode::SELECT_ONE:
        clear_selection(workspace);
        if (!ws_file) return;
        [[fallthrough]];
    case Kez_Selection_Mode::SELECT:
        if (!is_selected(*ws_file) && ui) ui->selected_ws_files.push_back(ws_file->id);
        set_selected(*ws_file, true, cl_id);
        return;
    case Kez_Selection_Mode::DESELECT: {
        if (!is_selected(*ws_file)) return;
        set_selected(*ws_file, false, 0);
        if (!ui) return;
        std::vector<Flat_Array_Locator> &list = ui->selected_ws_files;
        auto listed = std::find(list.begin(), list.end(), ws_file->id);
        if (listed == list.end()) return;
        *listed = list.back();
        list.pop_back();
        return;
    }
    case Kez_Selection_Mode::TOGGLE: return;  // turned into SELECT or DESELECT above
    }
}

void kez_workspace_select_files(Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl) {
    kez_workspace_select(workspace, nullptr, Kez_Selection_Mode::SELECT_ONE, 0);
    for (Flat_Array_Locator id : ws_cl.files)
        if (Kez_Workspace_File *ws_file = get(workspace, id))
            kez_workspace_select(workspace, ws_file, Kez_Selection_Mode::SELECT, 0);
}

void kez_workspace_select_children(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file, int64_t with_ws_cl_id,
                                   bool include_deleted) {
    if (!ws_file.is_directory) return;
    select_children(workspace, ws_file, with_ws_cl_id, include_deleted);
}

void kez_workspace_ui_set_path(Kez_Workspace &workspace, std::string_view path) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    if (ui->workspace_path.capacity() < PATH_BUFFER_SIZE) ui->workspace_path.reserve(PATH_BUFFER_SIZE);
    ui->workspace_path.assign(path.substr(0, PATH_BUFFER_SIZE - 1));
}

void kez_workspace_ui_set_scroll_to(Kez_Workspace &workspace, const Kez_Workspace_File *ws_file) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    if (!ws_file) {
        ui->scroll_to_ws_file = {};
        return;
    }
    for (Kez_Workspace_File *parent = get(workspace, ws_file->parent); parent; parent = get(workspace, parent->parent))
        parent->transient_data.ui_flags = with(parent->transient_data.ui_flags, Ui_Flags::OPEN, true);
    ui->scroll_to_ws_file = ws_file->id;
}

void kez_workspace_file_ui_open(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, bool open, bool recursive) {
    if (!ws_file.is_directory) return;
    open_folder(workspace, ws_file, open, recursive);
}

void kez_workspace_set_hovered_ws_file(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                       Kez_Shelf_Id shelf_id, Kez_Workspace_Changelist *ws_cl) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    ui->hovered_ws_file = ws_file.id;
    ui->hovered_ws_file_shelf_id = shelf_id;
    ui->hovered_ws_file_is_history = !ws_cl && shelf_id.cl_id != 0;
    if (shelf_id.cl_id != 0 || ws_file.asset_id == 0 || !workspace.owner) return;
    auto [branch, project] = kez_client_get_branch(*workspace.owner);
    if (!branch || !project) return;
    Kez_Shelf_Id shown = shelved_revision_of(workspace, *project, ws_file);
    if (shown.cl_id == 0) shown = workspace_revision_of(workspace, *branch, ws_file.asset_id);
    ui->hovered_ws_file_shelf_id = shown;
}
