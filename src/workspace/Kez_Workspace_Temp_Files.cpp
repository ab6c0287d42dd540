// Temporary copies of file revisions for diffs and merges, and the command line's listings of workspace changelists and
// files (see Kez_Workspace.h).
#include <fcntl.h>
#include <unistd.h>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Format.h"

namespace {

// The temporary name `name` gives: "<folder><base>_[<kind>]<ids>[.<extension>]". The name comes from a peer (an asset
// name) or the disk, so it must be one plain file name, or the copy would land outside the folder.
std::string temp_path(const Kez_Workspace &workspace, std::string_view name, std::string_view kind,
                      std::string_view ids, std::string_view temp_path_override) {
    // A refused name gives an empty path after the assertion report, because execution goes on
    // past assert_and_break. Callers must therefore take an empty result as "no path" and not open
    // it.
    const bool plain = !name.empty() && name.find('/') == std::string_view::npos && kez_is_valid_path_component(name);
    assert_and_break(plain, "\"%\" is not a file name for a temporary copy", name);
    if (!plain) return {};
    // The override replaces the workspace's own folder. Either one is put directly in front of the
    // name with no separator added, so it has to end in "/" already.
    const std::string_view folder = temp_path_override.empty() ? std::string_view(workspace.temp_path)
                                                               : temp_path_override;
    // Only the last dot splits the name, so the copy keeps its final extension: "a.tar.gz" as a
    // base copy with ids "[12_3][7]" becomes "a.tar_[base][12_3][7].gz". A name without a dot just
    // gets the suffix, as in "Makefile_[local][7]".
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

// For changelist 12, revision 3 and asset 7 this gives "[12_3][7]". The first pair keeps two
// revisions of one asset apart, the asset id keeps equally named files of different folders apart.
std::string remote_ids(Kez_Shelf_Id shelf_id, uint32_t asset_id) {
    return tprint("[%_%][%]", shelf_id.cl_id, shelf_id.cl_revision, asset_id);
}

} // namespace

std::string kez_workspace_get_temp_remote_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                      Kez_Shelf_Id shelf_id, bool is_base,
                                                      std::string_view temp_path_override) {
    // The check reports but does not stop the call: an asset id of 0 still yields a path with
    // "[0]", while an empty name makes temp_path return an empty path.
    check_file_for_copy(ws_file);
    return temp_path(workspace, ws_file.name, is_base ? "base" : "remote", remote_ids(shelf_id, ws_file.asset_id),
                     temp_path_override);
}

std::string kez_workspace_get_temp_remote_path_talloc(const Kez_Workspace &workspace, const Kez_Asset &asset,
                                                      Kez_Shelf_Id shelf_id, bool is_base,
                                                      std::string_view temp_path_override) {
    // The name is looked up for the shelf's changelist, not for the one the workspace is at. No
    // name means an empty path without a failed assertion, unlike the overload that takes a
    // workspace file.
    const std::string_view name = kez_asset_get_true_name_no_alloc(asset, shelf_id.cl_id);
    if (name.empty()) return {};
    return temp_path(workspace, name, is_base ? "base" : "remote", remote_ids(shelf_id, asset.id), temp_path_override);
}

std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                     bool for_merge, std::string_view temp_path_override) {
    check_file_for_copy(ws_file);
    // A local copy carries no revision, so asking again for the same asset gives the same path.
    // The separate kind keeps the copy for a merge from landing on the one for a diff.
    return temp_path(workspace, ws_file.name, for_merge ? "local_merge" : "local", tprint("[%]", ws_file.asset_id),
                     temp_path_override);
}

std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Asset &asset,
                                                     bool for_merge, std::string_view temp_path_override) {
    // A local copy belongs to what the workspace has now, so the name is taken at its current
    // changelist.
    const std::string_view name = kez_asset_get_true_name_no_alloc(asset, workspace.current_cl_id);
    if (name.empty()) return {};
    return temp_path(workspace, name, for_merge ? "local_merge" : "local", tprint("[%]", asset.id),
                     temp_path_override);
}

std::string kez_workspace_create_temp_empty_file(const Kez_Workspace &workspace) {
    std::string path = workspace.temp_path + "empty";
    // The path is the same on each call, so O_TRUNC empties whatever an earlier use left there.
    // O_NOFOLLOW makes the open fail if "empty" is a symbolic link, which would otherwise have its
    // target truncated. A failed open is reported as an empty path.
    File_Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.is_open()) return {};
    return path;
}

// ---- printing -------------------------------------------------------------------------------------------------------

bool kez_project_print_cl(Kez_Project &project, Kez_Branch &branch, Kez_Workspace *workspace, Kez_Shelf_Id shelf_id,
                          bool utc_time, Kez_User_Db &user_db, String_Builder &sb) {
    // Stays an empty function when there is no workspace, so the callee has to test it before
    // calling.
    std::function<bool(std::string_view, std::string &)> local_path;
    if (workspace) {
        local_path = [workspace](std::string_view relative_path_norm, std::string &path) {
            const Kez_Workspace_File *ws_file =
                kez_workspace_get_with_relative_path_norm(*workspace, relative_path_norm);
            if (ws_file) path = ws_file->relative_path;
            return ws_file != nullptr;
        };
    }
    // The std::function argument selects the other overload, so this is no recursion.
    return kez_project_print_cl(project, branch, local_path, shelf_id, utc_time, user_db, sb);
}
