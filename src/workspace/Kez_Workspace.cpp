// The workspace record's paths and the test for a workspace folder (see Kez_Workspace.h; the control file is read
// and written through the owning client, in Kez_Client_Workspace.cpp).
#include "Kez_Workspace.h"

#include <unistd.h>

#include "Runtime/Ascii.h"
#include "Runtime/Format.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// Ends in a slash but has none in front, so the folder it is appended to must bring its own
// trailing slash.
constexpr std::string_view METADATA_FOLDER = ".kez/";

} // namespace

std::string kez_workspace_metadata_path(const Kez_Workspace &workspace, std::string_view name) {
    return tprint("%0%0%", workspace.path, METADATA_FOLDER, name);
}

// Must run again whenever the path, project_id or branch_id changes, as the derived paths are
// stored copies. With path "/w/", project 3 and branch 7 they become "/w/.kez/3/", "/w/.kez/3/7/"
// and "/w/.kez/3/7/temp/".
void kez_workspace_build_derived_paths(Kez_Workspace &workspace) {
    // Cleared first so that the early returns for a zero id leave empty paths, not those of the
    // previous project or branch.
    workspace.project_path.clear();
    workspace.branch_path.clear();
    workspace.temp_path.clear();
    if (workspace.project_id == 0) return;
    workspace.project_path = tprint("%0%0%/", workspace.path, METADATA_FOLDER, workspace.project_id);
    if (workspace.branch_id == 0) return;
    workspace.branch_path = tprint("%0%/", workspace.project_path, workspace.branch_id);
    workspace.temp_path = workspace.branch_path + "temp/";
}

// Tests only that the control file exists, not that it can be read or parsed.
bool kez_is_workspace(std::string_view folder_path) {
    const std::string path = tprint("%0%0%", folder_path, METADATA_FOLDER, KEZ_WORKSPACE_CONTROL_FILE_NAME);
    return ::access(path.c_str(), F_OK) == 0;
}

std::string_view kez_workspace_get_relative_path_from_path_talloc(const Kez_Workspace &workspace,
                                                                  std::string_view path) {
    const std::string_view root = workspace.path;
    // A path outside the workspace comes back whole. With root "/w/", "/W/src/a.c" gives
    // "src/a.c"; the result is a view into the caller's path and lives only as long as that text.
    if (path.size() < root.size() || !ascii_equal_nocase(path.substr(0, root.size()), root)) return path;
    return path.substr(root.size());
}

std::string kez_get_normalized_directory_path_talloc(std::string_view path) {
    // Empty stays empty; the slash added below would otherwise turn it into "/", the file system's
    // root.
    if (path.empty()) return {};
    std::string normalized(path);
    for (char &c : normalized)
        if (c == '\\') c = '/';
    if (normalized.back() != '/') normalized.push_back('/');
    return normalized;
}

// ---- paths and the file table ---------------------------------------------------------------------------------------

std::string kez_workspace_get_path_talloc(const Kez_Workspace &workspace, std::string_view sub_path) {
    // The reverse of the relative path look-up: sub_path is appended as it stands, so it should
    // not start with a slash.
    return tprint("%0%", workspace.path, sub_path);
}

bool kez_launch_open_default(const Kez_App_Preferences &prefs, const Kez_Workspace &workspace,
                             const Kez_Workspace_File &ws_file) {
    return kez_launch_open_default(prefs, kez_workspace_get_path_talloc(workspace, ws_file.relative_path),
                                   ws_file.fs_data.content);
}

std::string_view kez_get_type_name(Kez_Get_Type get_type) {
    switch (get_type) {
    case Kez_Get_Type::GET_LATEST: return "Get Latest";
    case Kez_Get_Type::GET_STABLE: return "Get Stable";
    }
    // Reached only by a value outside the enumerators, which gets an empty name.
    return {};
}

std::string_view kez_get_type_tooltip(Kez_Get_Type get_type) {
    switch (get_type) {
    case Kez_Get_Type::GET_LATEST: return "Get the latest changelist committed.";
    case Kez_Get_Type::GET_STABLE: return "Get the latest changelist committed marked as stable.";
    }
    return {};
}
