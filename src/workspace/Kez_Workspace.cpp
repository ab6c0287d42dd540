// The workspace record's control file, its paths and the look-ups of its file table (see Kez_Workspace.h and
// Kez_Workspace_File.h).
#include "Kez_Workspace.h"

#include <unistd.h>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_File_Serialization.h"
#include "Kez_File_System.h"
#include "Kez_Flags.h"
#include "Runtime/Ascii.h"
#include "Runtime/Format.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

constexpr std::string_view METADATA_FOLDER = ".kez/";
constexpr std::string_view CONTROL_FILE_NAME = "workspace.cfg";
constexpr std::string_view OBSOLETE_FIREWALL_FILE_NAME = "firewall.db";
// The file holds a few short lines and one list of changelist ids; anything near this size is damage.
constexpr int64_t CONTROL_FILE_READ_LIMIT = int64_t{64} << 20;
// Room made in the file table at load, inside its reserved address range.
constexpr int64_t WORKSPACE_FILE_SLOTS = 0x40000;
// The oldest data version of the control file that this program upgrades.
constexpr uint32_t OLDEST_UPGRADABLE_DV = 8;

std::string metadata_path(const Kez_Workspace &workspace, std::string_view name) {
    return tprint("%0%0%", workspace.path, METADATA_FOLDER, name);
}

// Reads the roots of the control file in their order; the first that fails stops the reads.
bool read_control_file_roots(const Dv_File &file, Kez_Workspace &workspace, Kez_Client &owner) {
    int64_t offset = file.offset;
    const std::string_view text = file.buffer;
    if (!read_text(text, offset, owner.host) || !read_text(text, offset, owner.port) ||
        !read_text(text, offset, owner.email))
        return false;
    if (file.dv >= KEZ_DATA_VERSION && !read_text(text, offset, owner.token)) return false;
    return read_text(text, offset, workspace);
}

// A data-version-8 workspace carried a copy of the server's firewall, which clients no longer keep.
void delete_obsolete_firewall(const Kez_Workspace &workspace) {
    const std::string path = metadata_path(workspace, OBSOLETE_FIREWALL_FILE_NAME);
    if (!durable_file::exists(path)) return;
    if (::unlink(path.c_str()) == 0)
        kez_log(Kez_Log_Level::INFO,
                "Deleted %, from data version 9 the firewall is no longer synced automatically to clients", path);
    else
        kez_log(Kez_Log_Level::WARN,
                "Failed to delete %, from data version 9 the firewall is no longer synced automatically to clients "
                "(it's no harm if it stays, hence why only a warning)",
                path);
}

// The program-version gate: returns whether the stored version changed.
bool bring_to_running_version(Kez_Workspace &workspace, App_Version running) {
    const App_Version stored = workspace.version;
    if (stored < running) {
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = stored.major == 0;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = stored.major == 1 && stored.minor == 0;
        kez_log(Kez_Log_Level::INFO,
                "Workspace % was using Kez version % being opened by Kez version %. Upgrading the workspace version "
                "to %3",
                workspace.path, app_version_tprint(stored), app_version_tprint(running));
    } else if (stored > running) {
        kez_log(Kez_Log_Level::WARN,
                "Workspace % was using Kez version % but is being opened with an earlier version (%). Keep in mind "
                "that this may be problematic and should be avoided. Downgrading the workspace version to %3",
                workspace.path, app_version_tprint(stored), app_version_tprint(running));
    } else {
        return false;
    }
    workspace.version = running;
    return true;
}

} // namespace

void kez_workspace_build_derived_paths(Kez_Workspace &workspace) {
    workspace.project_path.clear();
    workspace.branch_path.clear();
    workspace.temp_path.clear();
    if (workspace.project_id == 0) return;
    workspace.project_path = tprint("%0%0%/", workspace.path, METADATA_FOLDER, workspace.project_id);
    if (workspace.branch_id == 0) return;
    workspace.branch_path = tprint("%0%/", workspace.project_path, workspace.branch_id);
    workspace.temp_path = workspace.branch_path + "temp/";
}

bool kez_is_workspace(std::string_view folder_path) {
    const std::string path = tprint("%0%0%", folder_path, METADATA_FOLDER, CONTROL_FILE_NAME);
    return ::access(path.c_str(), F_OK) == 0;
}

Kez_Workspace_Load_Result kez_workspace_load(Kez_Workspace &workspace) {
    Kez_Workspace_Load_Result result;
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return result;
    Kez_Client &owner = *workspace.owner;
    // The graphical client keeps quiet about workspaces it cannot open: it lists them instead.
    const bool report = !(app && app->mode == Kez_Mode::GUI);
    const App_Version running = app ? app->version : KEZ_VERSION;

    // The control file holds a credential: a folder or file left readable by others is narrowed before use.
    kez_narrow_to_owner(metadata_path(workspace, ""));
    const std::string path = metadata_path(workspace, CONTROL_FILE_NAME);
    kez_narrow_to_owner(path);

    const Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true, CONTROL_FILE_READ_LIMIT);
    if (!file.success) {
        kez_log(Kez_Log_Level::ERROR, "Failed to read %, aborting opening workspace", path);
        return result;
    }
    bool save = false;
    if (file.buffer.empty()) {
        workspace.version = running;
        workspace.project_id = 0;
        workspace.branch_id = 0;
        save = true;
    } else {
        if (file.dv > KEZ_DATA_VERSION) {
            if (report)
                kez_log(Kez_Log_Level::ERROR,
                        "Aborting loading of workspace % since it has data version % which is newer than current Kez "
                        "trying to open it (data version %), which could cause corruption. If you want to go back to "
                        "an older version of Kez, you need to delete the workspace (i.e. delete .kez/ folder) and "
                        "recreate it.",
                        workspace.path, file.dv, KEZ_DATA_VERSION);
            return result;
        }
        if (file.dv < OLDEST_UPGRADABLE_DV) {
            if (report) {
                kez_log(Kez_Log_Level::ERROR,
                        "Aborting loading workspace % with data version % with Kez version %. To upgrade from this "
                        "data version you need to first open the project with an earlier version to upgrade:",
                        workspace.path, file.dv, app_version_tprint(running));
                kez_log_data_version_upgrade_table();
            }
            return result;
        }
        const bool read = read_control_file_roots(file, workspace, owner);
        if (file.dv < KEZ_DATA_VERSION) {
            delete_obsolete_firewall(workspace);
            save = true;
            result.upgraded_data_version = true;
        }
        if (!read) {
            if (report)
                kez_log(Kez_Log_Level::ERROR, "Workspace % failed to deserialize, discarding it", workspace.path);
            return {};
        }
    }

    if (!report && owner.email == "bot") return {};

    if (bring_to_running_version(workspace, running)) save = true;
    kez_workspace_build_derived_paths(workspace);
    workspace.ws_file_db.ws_files.init(WORKSPACE_FILE_SLOTS, KEZ_WS_FILES_ADDRESS_RANGE);

    // Each reports its own failures; none stops the load.
    kez_workspace_load_ignore(workspace);
    kez_ws_file_db_load_locks(workspace);
    kez_workspace_load_config(workspace);
    // A branch id without a project has no branch folder to read from.
    if (workspace.branch_id != 0 && !workspace.branch_path.empty()) {
        const std::string folder = kez_client_get_branch_path_talloc(owner, "");
        kez_conflict_db_load(workspace.conflict_db, folder);
        kez_merge_db_load(workspace.merge_db, folder);
    }

    if (save) kez_workspace_save(workspace);
    result.loaded = true;
    return result;
}

bool kez_workspace_save(const Kez_Workspace &workspace) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return false;
    const Kez_Client &owner = *workspace.owner;
    const std::string folder = metadata_path(workspace, "");
    if (!kez_create_private_directory(folder)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", folder);
        return false;
    }
    return kez_write_dv_text(
        metadata_path(workspace, CONTROL_FILE_NAME),
        [&](String_Builder &sb) {
            write_text(sb, owner.host, "host");
            write_text(sb, owner.port, "port");
            write_text(sb, owner.email, "email");
            write_text(sb, owner.token, "token");
            write_text(sb, workspace, "workspace");
        },
        KEZ_FILE_MODE_SECRET);
}

std::string_view kez_workspace_get_relative_path_from_path_talloc(const Kez_Workspace &workspace,
                                                                  std::string_view path) {
    const std::string_view root = workspace.path;
    if (path.size() < root.size() || !ascii_equal_nocase(path.substr(0, root.size()), root)) return path;
    return path.substr(root.size());
}

std::string kez_get_normalized_directory_path_talloc(std::string_view path) {
    if (path.empty()) return {};
    std::string normalized(path);
    for (char &c : normalized)
        if (c == '\\') c = '/';
    if (normalized.back() != '/') normalized.push_back('/');
    return normalized;
}

// ---- paths and the file table ---------------------------------------------------------------------------------------

std::string kez_workspace_get_path_talloc(const Kez_Workspace &workspace, std::string_view sub_path) {
    return tprint("%0%", workspace.path, sub_path);
}
