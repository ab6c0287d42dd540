// The workspace's paths and the look-ups of its file table (see Kez_Workspace.h and Kez_Workspace_File.h).
#include "Kez_Workspace.h"

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Format.h"
#include "Utf8/Unicode_Case_Unique.h"

std::string kez_workspace_get_path_talloc(const Kez_Workspace &workspace, std::string_view sub_path) {
    // No separator is inserted, so a sub path that begins with "/" would yield a double slash.
    return tprint("%0%", workspace.path, sub_path);
}

Kez_Workspace_File *kez_workspace_get_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path) {
    // The root has no entry in the path table, so only its handle can reach it.
    if (relative_path.empty()) return workspace.ws_file_db.ws_files.get(workspace.ws_file_db.root_id);
    return kez_workspace_get_with_relative_path_norm(workspace, utf8_to_lower_unique(relative_path));
}

// The result points into a table slot that may later be reused; keep the entry's handle, not this
// pointer, across changes to the table.
Kez_Workspace_File *kez_workspace_get_with_relative_path_norm(Kez_Workspace &workspace,
                                                              std::string_view relative_path_norm) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    auto found = db.relative_path_norm_to_ws_file.find(relative_path_norm);
    if (found == db.relative_path_norm_to_ws_file.end()) return nullptr;
    return db.ws_files.get(found->second);  // null for a stale handle
}

std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                     bool for_merge, std::string_view temp_path_override) {
    assert_and_break(ws_file.asset_id != 0 && !ws_file.name.empty(),
                     "A temporary local copy needs an asset id and a name (asset %, name \"%\")", ws_file.asset_id,
                     ws_file.name);
    // The name is joined straight onto the folder, so an override must end in "/" itself.
    std::string_view folder = temp_path_override.empty() ? std::string_view(workspace.temp_path) : temp_path_override;
    std::string_view kind = for_merge ? "local_merge" : "local";
    std::string_view name = ws_file.name;
    size_t dot = name.rfind('.');
    // Only the name is used, not its folder, so the asset id keeps same-named files from different
    // folders apart.
    if (dot == std::string_view::npos) return tprint("%0%_[%][%]", folder, name, kind, ws_file.asset_id);
    // With asset id 7, "a.tar.gz" becomes "a.tar_[local][7].gz", and ".cfg", whose base is empty,
    // becomes "_[local][7].cfg".
    return tprint("%0%_[%][%].%", folder, name.substr(0, dot), kind, ws_file.asset_id, name.substr(dot + 1));
}
