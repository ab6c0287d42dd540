// The list of workspace folders the graphical client knows, kept in `workspaces.db` of the per-user application folder
// (see Kez_Workspace.h):
//
//   dv = 9
//   /home/ada/alpha/
//   /home/ada/beta/
//
// Folders are kept in normal form ("/" separators, a trailing "/"), each once. The file is written whole.
#include <algorithm>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App_Data.h"
#include "Kez_Workspace.h"

namespace {

constexpr std::string_view WORKSPACES_FILE_NAME = "workspaces.db";

} // namespace

bool kez_workspaces_save(std::span<const std::string> local_folders) {
    String_Builder sb;
    write_dv(sb, KEZ_DATA_VERSION, Dv_Type::TEXT);
    for (const std::string &folder : local_folders) {
        sb.append(folder);
        sb.append('\n');
    }
    return kez_write_dv(kez_app_data_path_talloc(WORKSPACES_FILE_NAME), sb);
}

void kez_workspaces_load(std::vector<std::string> &local_folders) {
    const Dv_File file = kez_read_dv(kez_app_data_path_talloc(WORKSPACES_FILE_NAME), true);
    if (!file.success) return;
    bool rewrite = file.dv != KEZ_DATA_VERSION;
    std::string_view rest = std::string_view(file.buffer).substr(static_cast<size_t>(file.offset));
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        std::string folder = kez_get_normalized_directory_path_talloc(line);
        if (folder != line) rewrite = true;
        if (std::find(local_folders.begin(), local_folders.end(), folder) != local_folders.end()) {
            rewrite = true;
            continue;
        }
        // A folder that stopped being a workspace is dropped from the list, but alone it is no reason to write.
        if (kez_is_workspace(folder)) local_folders.push_back(std::move(folder));
    }
    if (rewrite) kez_workspaces_save(local_folders);
}
