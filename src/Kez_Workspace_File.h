// The workspace's files: what a workspace knows of each file's content (file `ws_files.db`: an array of
// Kez_Workspace_File_Db_Fs_Data, 48-byte blocks: asset id at 0, padding 4-7, the 40-byte Kez_Workspace_File_Fs_Data
// at 8 with padding 34-39), and the file table, one entry per file and folder of the workspace (memory only).
//
// File table: the entries live in the slots of a Flat_Array and are named by handles (Flat_Array_Locator), never by
// stored addresses, because slots are reused; a handle to a removed entry no longer resolves. Every entry but the
// root is listed in `relative_path_norm_to_ws_file` under its key-form path (utf8_to_lower_unique of its relative
// path). Paths use "/" as separator; a folder's path and name end in "/"; the root's path is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Flat_Array/Flat_Array.h"
#include "Kez_Changelist.h"
#include "Kez_Flags.h"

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

// A file's local change against the revision the workspace holds.
enum class Kez_Workspace_File_Status : uint8_t { NONE = 0, ADD = 1, MOD = 2, DEL = 3 };
DV_ENUM(Kez_Workspace_File_Status, NONE, ADD, MOD, DEL);

// Flags: who holds or waits for the lock of a file's asset. LOCAL: this user owns it or waits for it; REMOTE: another
// user owns it or waits for it; OWNER: this user owns it.
enum class Kez_Workspace_File_Lock_Flags : uint8_t {
    NONE = 0,
    LOCK_LOCAL = 1,
    LOCK_REMOTE = 2,
    LOCK_OWNER = 4,
    LOCK_LOCAL_MASK = 5,
};
constexpr Kez_Workspace_File_Lock_Flags operator|(Kez_Workspace_File_Lock_Flags a, Kez_Workspace_File_Lock_Flags b) {
    return static_cast<Kez_Workspace_File_Lock_Flags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr Kez_Workspace_File_Lock_Flags &operator|=(Kez_Workspace_File_Lock_Flags &a, Kez_Workspace_File_Lock_Flags b) {
    return a = a | b;
}
// True when `flags` holds any flag of `mask`.
constexpr bool has_any(Kez_Workspace_File_Lock_Flags flags, Kez_Workspace_File_Lock_Flags mask) {
    return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(mask)) != 0;
}

// Where a file stands in a transfer: shelving and committing move it on, a finished or abandoned one rests at IDLE.
enum class Kez_Workspace_File_State : uint8_t {
    IDLE = 0,
    WAITING_UPLOAD = 1,
    UPLOADING = 2,
    WAITING_SHELVING = 3,
    COMMITTING = 4,
    COMPUTING_CHECKSUM = 5,
};
DV_ENUM(Kez_Workspace_File_State, IDLE, WAITING_UPLOAD, UPLOADING, WAITING_SHELVING, COMMITTING, COMPUTING_CHECKSUM);

// What a file's entry carries besides its content data; kept for the entry that replaces it when the tree is rebuilt.
struct Kez_Workspace_File_Transient_Data {
    int32_t ws_cl_id = 0;  // the workspace changelist holding the file; 0 for none
    Kez_Workspace_File_Status status = Kez_Workspace_File_Status::NONE;
    Kez_Workspace_File_Lock_Flags lock_flags = Kez_Workspace_File_Lock_Flags::NONE;
};

// One entry of the file table. A new entry has both handles at index -1 and everything else zero or empty.
struct Kez_Workspace_File {
    Flat_Array_Locator id;  // the entry's own handle, written by the table
    std::string relative_path;       // as on disk (case kept)
    std::string relative_path_norm;  // its key form, the entry's key in the path table
    std::string name;                // the last component of `relative_path`
    bool is_directory = false;
    uint32_t asset_id = 0;  // 0: not an asset (untracked)
    Kez_Workspace_File_State state = Kez_Workspace_File_State::IDLE;
    float state_progress = 0;  // of `state`, 0.0 to 1.0
    Kez_Workspace_File_Transient_Data transient_data;
};

// Looks std::string keys up by std::string_view without a copy.
struct Kez_String_Key_Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
};

// The file table of a workspace (the workspace's `ws_file_db`).
struct Kez_Workspace_File_Db {
    Flat_Array<Kez_Workspace_File> ws_files;
    Flat_Array_Locator root_id;  // index -1 while no tree exists
    std::unordered_map<std::string, Flat_Array_Locator, Kez_String_Key_Hash, std::equal_to<>>
        relative_path_norm_to_ws_file;
    std::vector<Kez_Content_Flag> content_flags;  // from `.kez_config` (Kez_Flags.h)
    Kez_OS_File_Info config_file_info;            // `.kez_config` as last read; zero when it was absent
    std::vector<Kez_Path_Match_Entry> ignore_entries;  // `.kez_ignore`, in file order
    std::vector<Kez_Path_Match_Entry> lock_entries;    // `.kez_locks`, in file order
    Kez_OS_File_Info locks_file_info;                  // `.kez_locks` as last read; zero when it was absent
};
