// The workspace record (control file `.kez/workspace.cfg`, root "workspace") and the stored form of a workspace
// changelist (file `ws_changelists.db`, root "ws_cls").
//
// Only the first nine members of Kez_Workspace are stored; the paths are derived in memory (`path` ends in "/", and so
// does every folder path derived from it, so a path under the workspace is a plain concatenation). The file table
// (Kez_Workspace_File.h) is memory only. The workspace's changelists, conflict and merge stores, built-in server
// process and events join the record with the components that own them; they change no stored form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Log.h"

enum class Kez_Get_Type : uint8_t { GET_LATEST = 0, GET_STABLE = 1 };
DV_ENUM(Kez_Get_Type, GET_LATEST, GET_STABLE);

struct Kez_Workspace {
    App_Version version;  // of the program that last opened the workspace
    Kez_Log_Level log_level = Kez_Log_Level::INFO;
    Kez_Get_Type get_type = Kez_Get_Type::GET_LATEST;
    uint64_t server_uid = 0;
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    int64_t default_ws_cl_id = 0;
    uint32_t current_cl_id = 0;
    std::vector<uint32_t> committed_cl_ids;
    bool auto_sync = true;
    std::string path;
    std::string project_path;
    std::string branch_path;
    std::string temp_path;
    Kez_Workspace_File_Db ws_file_db;
};
DV_RECORD(Kez_Workspace, DV_MEMBER(version, "dv"), DV_MEMBER(log_level, "dv"), DV_MEMBER(get_type, "dv"),
          DV_MEMBER(server_uid, "dv"), DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(default_ws_cl_id, "dv"), DV_MEMBER(current_cl_id, "dv"), DV_MEMBER(committed_cl_ids, "dv,csv"),
          DV_MEMBER(auto_sync), DV_MEMBER(path), DV_MEMBER(project_path), DV_MEMBER(branch_path),
          DV_MEMBER(temp_path), DV_MEMBER(ws_file_db));

struct Kez_Workspace_Changelist_Save {
    int32_t id = 0;
    Kez_Shelf_Id shelf_id;  // cl_id 0: never shelved
    std::string comment;
    std::vector<std::string> file_paths;
    bool is_open = false;

    friend bool operator==(const Kez_Workspace_Changelist_Save &, const Kez_Workspace_Changelist_Save &) = default;
};
DV_RECORD(Kez_Workspace_Changelist_Save, DV_MEMBER(id, "dv"), DV_MEMBER(shelf_id, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(file_paths, "dv"), DV_MEMBER(is_open, "dv"));

// ---- paths and the file table ---------------------------------------------------------------------------------------

// The workspace root followed directly by `sub_path`.
std::string kez_workspace_get_path_talloc(const Kez_Workspace &workspace, std::string_view sub_path);

// The entry at a relative path (any letter case), or null; the empty path gives the root (null while there is none).
Kez_Workspace_File *kez_workspace_get_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path);
// The same for a path already in key form (utf8_to_lower_unique); the empty path finds nothing.
Kez_Workspace_File *kez_workspace_get_with_relative_path_norm(Kez_Workspace &workspace,
                                                              std::string_view relative_path_norm);

// The path of a file's temporary local copy in the temp folder (`temp_path_override` when not empty, else the
// workspace's `temp_path`): "<folder><base>_[local][<asset id>].<extension>", "local_merge" in place of "local" for
// a copy made for a merge, and without ".<extension>" for a name without a '.'. The extension is the text after the
// name's last '.', the base the text before it. A file without asset id or name is a failed assertion (the path is
// built from what there is).
std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                     bool for_merge, std::string_view temp_path_override = {});
