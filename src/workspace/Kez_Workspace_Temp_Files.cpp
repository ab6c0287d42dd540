// Temporary copies of file revisions for diffs and merges, and the command line's listings of workspace changelists and
// files (see Kez_Workspace.h).
#include <fcntl.h>
#include <unistd.h>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Format.h"

namespace {

// The temporary name `name` gives: "<folder><base>_[<kind>]<ids>[.<extension>]". The name comes from a peer (an asset
// name) or the disk, so it must be one plain file name, or the copy would land outside the folder.
std::string temp_path(const Kez_Workspace &workspace, std::string_view name, std::string_view kind,
                      std::string_view ids, std::string_view temp_path_override) {
    const bool plain = !name.empty() && name.find('/') == std::string_view::npos && kez_is_valid_path_component(name);
    assert_and_break(plain, "\"%\" is not a file name for a temporary copy", name);
    if (!plain) return {};
    const std::string_view folder = temp_path_override.empty() ? std::string_view(workspace.temp_path)
                                                               : temp_path_override;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return tprint("%0%_[%]%", folder, name, kind, ids);
    return tprint("%0%_[%]%.%", folder, name.substr(0, dot), kind, ids, name.substr(dot + 1));
}

// A file's copy needs its asset id and name: a failed assertion otherwise (the path is still built from what there
// is, when the name allows).
void check_file_for_copy(const Kez_Workspace_File &ws_file) {
    assert_and_break(ws_file.asset_id != 0 && !ws_file.name.empty(),
                     "A temporary copy needs an asset id and a name (asset %, name \"%\")", ws_file.asset_id,
                     ws_file.name);
}

std::string remote_ids(Kez_Shelf_Id shelf_id, uint32_t asset_id) {
    return tprint("[%_%][%]", shelf_id.cl_id, shelf_id.cl_revision, asset_id);
}

} // namespace

std::string kez_workspace_get_temp_remote_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                      Kez_Shelf_Id shelf_id, bool is_base,
                                                      std::string_view temp_path_override) {
    check_file_for_copy(ws_file);
    return temp_path(workspace, ws_file.name, is_base ? "base" : "remote", remote_ids(shelf_id, ws_file.asset_id),
                     temp_path_override);
}

std::string kez_workspace_get_temp_remote_path_talloc(const Kez_Workspace &workspace, const Kez_Asset &asset,
                                                      Kez_Shelf_Id shelf_id, bool is_base,
                                                      std::string_view temp_path_override) {
    const std::string_view name = kez_asset_get_true_name_no_alloc(asset, shelf_id.cl_id);
    if (name.empty()) return {};
    return temp_path(workspace, name, is_base ? "base" : "remote", remote_ids(shelf_id, asset.id), temp_path_override);
}

std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                     bool for_merge, std::string_view temp_path_override) {
    check_file_for_copy(ws_file);
    return temp_path(workspace, ws_file.name, for_merge ? "local_merge" : "local", tprint("[%]", ws_file.asset_id),
                     temp_path_override);
}

std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Asset &asset,
                                                     bool for_merge, std::string_view temp_path_override) {
    const std::string_view name = kez_asset_get_true_name_no_alloc(asset, workspace.current_cl_id);
    if (name.empty()) return {};
    return temp_path(workspace, name, for_merge ? "local_merge" : "local", tprint("[%]", asset.id),
                     temp_path_override);
}

std::string kez_workspace_create_temp_empty_file(const Kez_Workspace &workspace) {
    std::string path = workspace.temp_path + "empty";
    File_Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.is_open()) return {};
    return path;
}

// ---- printing -------------------------------------------------------------------------------------------------------

void kez_print_ws_file_to_builder(String_Builder &sb, Kez_Workspace &workspace, const Kez_Workspace_File &ws_file) {
    const std::string_view conflict =
        workspace.owner ? kez_ws_file_conflict_str_no_alloc(*workspace.owner, ws_file) : std::string_view();
    sb.append("   ");
    sb.append(kez_ws_file_status_str_no_alloc(ws_file));
    sb.append(kez_ws_file_lock_str_no_alloc(ws_file));
    sb.append(conflict);
    sb.append(" ");
    sb.append(ws_file.relative_path);
    sb.append("\n");
}

void kez_ws_cl_print(Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl, String_Builder &sb,
                     int64_t max_entries) {
    sb.append(tprint("%: ", ws_cl.id));
    if (ws_cl.shelf_id.cl_id != 0) {
        sb.append(kez_shelf_id_tprint(ws_cl.shelf_id));
        Kez_Project *project = workspace.owner ? kez_client_get_branch(*workspace.owner).second : nullptr;
        const Kez_Changelist *cl = project ? kez_project_get_cl(*project, ws_cl.shelf_id.cl_id) : nullptr;
        if (cl && cl->num_revisions > ws_cl.shelf_id.cl_revision) sb.append(" (outdated)");
        sb.append(" ");
    }
    const Kez_Ws_Cl_Comment_Line line = kez_ws_cl_get_comment_one_line_talloc(ws_cl, false);
    sb.append(line.text);
    if (line.cut) sb.append("(+)");
    sb.append("\n");
    if (ws_cl.files.empty()) {
        sb.append("   (empty)\n");
        return;
    }
    const int64_t count = static_cast<int64_t>(ws_cl.files.size());
    const int64_t shown = max_entries < 0 ? count : std::min(count, max_entries);
    for (int64_t i = 0; i < shown; i++)
        if (const Kez_Workspace_File *ws_file = get(workspace, ws_cl.files[static_cast<size_t>(i)]))
            kez_print_ws_file_to_builder(sb, workspace, *ws_file);
    if (max_entries > 0 && shown < count) sb.append(tprint("   +%\n", count - shown));
}
