// The view state of a workspace (Kez_Workspace_Ui, see Kez_Workspace.h): the selection list and the setters a
// graphical client drives.
//
// Invariant: a file has SELECTED exactly when its handle is in `selected_ws_files`. Handles in the view state can
// outlive their files (slots are reused with a new generation), so every one is resolved through the file table and
// a stale one is skipped, never followed.
#include <algorithm>

#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"

namespace {

using Ui_Flags = Kez_Workspace_File_Ui_Flags;

// Longest workspace path the view shows, and the buffer it is kept in.
constexpr size_t PATH_BUFFER_SIZE = 1024;

bool is_selected(const Kez_Workspace_File &ws_file) {
    return has_any(ws_file.transient_data.ui_flags, Ui_Flags::SELECTED);
}

// Changes only the file, not the selection list. Each caller has to add or remove the handle
// itself to keep the two in step.
void set_selected(Kez_Workspace_File &ws_file, bool selected, uint32_t cl_id) {
    Kez_Workspace_File_Transient_Data &td = ws_file.transient_data;
    td.ui_flags = with(td.ui_flags, Ui_Flags::SELECTED, selected);
    td.ui_cl_id = cl_id;
}

void clear_selection(Kez_Workspace &workspace) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    // The list is the only record of which files carry the flag, so the flags are cleared before
    // the list is.
    for (Flat_Array_Locator id : ui->selected_ws_files)
        if (Kez_Workspace_File *selected = get(workspace, id)) set_selected(*selected, false, 0);
    ui->selected_ws_files.clear();
}

void select_children(Kez_Workspace &workspace, const Kez_Workspace_File &folder, int64_t with_ws_cl_id,
                     bool include_deleted) {
    // Children are selected under the changelist id their folder was selected with. Selecting a
    // child folder stores that id in it, so the recursive call reads the same value one level
    // down.
    const uint32_t cl_id = folder.transient_data.ui_cl_id;
    for (Flat_Array_Locator id : folder.children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        const Kez_Workspace_File_Transient_Data &td = child->transient_data;
        // A negative filter accepts every changelist, while 0 is a real value to match. A folder
        // that fails this test or the next is not entered, so matching files below it stay
        // unselected.
        if (with_ws_cl_id >= 0 && with_ws_cl_id != td.ws_cl_id) continue;
        if (!include_deleted && td.status == Kez_Workspace_File_Status::DEL) continue;
        kez_workspace_select(workspace, child, Kez_Selection_Mode::SELECT, cl_id);
        if (child->is_directory) select_children(workspace, *child, with_ws_cl_id, include_deleted);
    }
}

// Works for closing too: a recursive call with `open` false also closes the nested folders, where
// a plain one leaves their flags as they were.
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

} // namespace

void kez_workspace_select(Kez_Workspace &workspace, Kez_Workspace_File *ws_file, Kez_Selection_Mode mode,
                          uint32_t cl_id) {
    // Without a file, every mode just clears the selection. This has to come before the TOGGLE
    // test, which dereferences the pointer.
    if (!ws_file) mode = Kez_Selection_Mode::SELECT_ONE;
    if (mode == Kez_Selection_Mode::TOGGLE)
        mode = is_selected(*ws_file) ? Kez_Selection_Mode::DESELECT : Kez_Selection_Mode::SELECT;
    Kez_Workspace_Ui *ui = workspace.ui.get();
    switch (mode) {
    case Kez_Selection_Mode::SELECT_ONE:
        // Clearing first also drops the flag of `ws_file` itself, so the SELECT case below adds it
        // again and the list ends with exactly this one entry.
        clear_selection(workspace);
        if (!ws_file) return;
        [[fallthrough]];
    case Kez_Selection_Mode::SELECT:
        // A file already selected is not listed twice, but the next line still runs for it, so
        // selecting it again replaces its changelist id.
        if (!is_selected(*ws_file) && ui) ui->selected_ws_files.push_back(ws_file->id);
        set_selected(*ws_file, true, cl_id);
        return;
    case Kez_Selection_Mode::DESELECT: {
        if (!is_selected(*ws_file)) return;
        set_selected(*ws_file, false, 0);
        if (!ui) return;
        std::vector<Flat_Array_Locator> &list = ui->selected_ws_files;
        // The last entry fills the gap, which avoids shifting the rest but does not keep the order
        // of selection: removing a from [a, b, c] leaves [c, b].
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
    // A null file clears the old selection, after which each file is added with SELECT. SELECT_ONE
    // inside the loop would leave only the last one.
    kez_workspace_select(workspace, nullptr, Kez_Selection_Mode::SELECT_ONE, 0);
    for (Flat_Array_Locator id : ws_cl.files)
        if (Kez_Workspace_File *ws_file = get(workspace, id))
            kez_workspace_select(workspace, ws_file, Kez_Selection_Mode::SELECT, 0);
}

void kez_workspace_select_children(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file, int64_t with_ws_cl_id,
                                   bool include_deleted) {
    // The folder itself is not selected here and the existing selection is kept, so the children
    // are added to it. Call this after selecting the folder, since its stored changelist id is
    // handed down.
    if (!ws_file.is_directory) return;
    select_children(workspace, ws_file, with_ws_cl_id, include_deleted);
}

void kez_workspace_ui_set_path(Kez_Workspace &workspace, std::string_view path) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    if (ui->workspace_path.capacity() < PATH_BUFFER_SIZE) ui->workspace_path.reserve(PATH_BUFFER_SIZE);
    // At most 1023 bytes are kept, which leaves room for the terminating zero in a buffer of 1024.
    // As that much is reserved above, the assignment needs no larger buffer.
    ui->workspace_path.assign(path.substr(0, PATH_BUFFER_SIZE - 1));
}

void kez_workspace_ui_set_scroll_to(Kez_Workspace &workspace, const Kez_Workspace_File *ws_file) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    if (!ws_file) {
        ui->scroll_to_ws_file = {};
        return;
    }
    // Opens each folder above the file, since a closed one would hide it. The walk ends at the
    // first parent handle that no longer resolves, and the file's own OPEN flag is left alone.
    for (Kez_Workspace_File *parent = get(workspace, ws_file->parent); parent; parent = get(workspace, parent->parent))
        parent->transient_data.ui_flags = with(parent->transient_data.ui_flags, Ui_Flags::OPEN, true);
    ui->scroll_to_ws_file = ws_file->id;
}

void kez_workspace_file_ui_open(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, bool open, bool recursive) {
    // The open state lives in the files, so this works without a view state too. A plain file is
    // ignored.
    if (!ws_file.is_directory) return;
    open_folder(workspace, ws_file, open, recursive);
}
