// The workspace record (control file `.kez/workspace.cfg`, root "workspace") and the stored form of a workspace
// changelist (file `ws_changelists.db`, root "ws_cls").
//
// Only the first nine members of Kez_Workspace are stored; the paths are derived in memory (`path` ends in "/").
// The workspace's file table, changelists, conflict and merge stores, built-in server process and events join the
// record with the components that own them; they are memory only and change no stored form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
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
};
DV_RECORD(Kez_Workspace, DV_MEMBER(version, "dv"), DV_MEMBER(log_level, "dv"), DV_MEMBER(get_type, "dv"),
          DV_MEMBER(server_uid, "dv"), DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(default_ws_cl_id, "dv"), DV_MEMBER(current_cl_id, "dv"), DV_MEMBER(committed_cl_ids, "dv,csv"),
          DV_MEMBER(auto_sync), DV_MEMBER(path), DV_MEMBER(project_path), DV_MEMBER(branch_path),
          DV_MEMBER(temp_path));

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
