// What a workspace knows of each file's content (file `ws_files.db`: an array of Kez_Workspace_File_Db_Fs_Data,
// 48-byte blocks: asset id at 0, padding 4-7, the 40-byte Kez_Workspace_File_Fs_Data at 8 with padding 34-39).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

// Flags: why a file must not be committed.
enum class Kez_No_Commit : uint8_t { NONE = 0, MANUAL = 2, IN_FILE = 4 };
DV_ENUM(Kez_No_Commit, NONE, MANUAL, IN_FILE);

// Two are equal when time, size and checksum are; content and no_commit are not compared.
struct Kez_Workspace_File_Fs_Data {
    Timestamp128 time;  // modification time when last examined
    int64_t size = 0;
    uint64_t checksum = 0;  // 0: not known
    Kez_Content_Type content = Kez_Content_Type::UNKNOWN;
    Kez_No_Commit no_commit = Kez_No_Commit::NONE;

    friend bool operator==(const Kez_Workspace_File_Fs_Data &a, const Kez_Workspace_File_Fs_Data &b) {
        return a.time == b.time && a.size == b.size && a.checksum == b.checksum;
    }
};
DV_RECORD(Kez_Workspace_File_Fs_Data, DV_MEMBER(time, "dv"), DV_MEMBER(size, "dv"), DV_MEMBER(checksum, "dv"),
          DV_MEMBER(content, "dv"), DV_MEMBER(no_commit, "dv"));
static_assert(sizeof(Kez_Workspace_File_Fs_Data) == 40 && offsetof(Kez_Workspace_File_Fs_Data, size) == 16 &&
              offsetof(Kez_Workspace_File_Fs_Data, checksum) == 24 &&
              offsetof(Kez_Workspace_File_Fs_Data, content) == 32 &&
              offsetof(Kez_Workspace_File_Fs_Data, no_commit) == 33);

struct Kez_Workspace_File_Db_Fs_Data {
    uint32_t asset_id = 0;  // 0 for an untracked file
    Kez_Workspace_File_Fs_Data fs_data;
};
DV_RECORD(Kez_Workspace_File_Db_Fs_Data, DV_MEMBER(asset_id, "dv"), DV_MEMBER(fs_data, "dv"));
static_assert(sizeof(Kez_Workspace_File_Db_Fs_Data) == 48 && offsetof(Kez_Workspace_File_Db_Fs_Data, fs_data) == 8);

// A file or folder of the workspace. Started with the members content extraction reads; the workspace's file table
// completes it.
struct Kez_Workspace_File {
    uint32_t asset_id = 0;       // 0: not an asset
    std::string relative_path;   // from the workspace root, case-preserving
    std::string name;            // its own name
    bool is_directory = false;
};
