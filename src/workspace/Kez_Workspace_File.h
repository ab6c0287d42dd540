// The workspace's files: what a workspace knows of each file's content (file `ws_files.db`: an array of
// Kez_Workspace_File_Db_Fs_Data, 48-byte blocks: asset id at 0, padding 4-7, the 40-byte Kez_Workspace_File_Fs_Data
// at 8 with padding 34-39), and the file table, one entry per file and folder of the workspace (memory only).
//
// `ws_files.db` (binary, data version 9; version 8 has the same layout) holds only tracked files, in depth-first order
// of the tree: "dvb", the u32 data version, an s64 record count, then the records.
//
// File table: the entries live in the slots of a Flat_Array and are named by handles (Flat_Array_Locator), never by
// stored addresses, because slots are reused; a handle to a removed entry no longer resolves. The array reserves an
// address range of KEZ_WS_FILES_ADDRESS_RANGE, so growing it does not move entries in any realistic workspace; still,
// nothing keeps an entry's address across an `add`. Invariants:
//   - the entries form one tree under `root_id`; every entry but the root is in its parent's `children` and in
//     `relative_path_norm_to_ws_file` under its key-form path (utf8_to_lower_unique of its relative path);
//   - a folder's `children` hold its folders, then its files, each in unsigned byte order of their names, then its
//     deleted entries in the order they were linked;
//   - a folder's size is the sum of the sizes of the non-deleted files below it; a deleted entry has size and checksum
//     0;
//   - an entry's two paths are strings interned in the owning client's string cache (one reference each), and `name`
//     is a slice of `relative_path`; the path table's keys are those same interned strings.
// Paths use "/" as separator; a folder's path and name end in "/"; the root's path is empty.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "File_Watcher_Hotfix/File_Watcher.h"
#include "Flat_Array/Flat_Array.h"
#include "Kez_Changelist.h"
#include "Kez_Flags.h"

// Flags: why a file must not be committed.
enum class Kez_No_Commit : uint8_t { NONE = 0, MANUAL = 2, IN_FILE = 4 };
DV_ENUM(Kez_No_Commit, NONE, MANUAL, IN_FILE);
constexpr Kez_No_Commit operator|(Kez_No_Commit a, Kez_No_Commit b) {
    return static_cast<Kez_No_Commit>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool has_any(Kez_No_Commit flags, Kez_No_Commit mask) {
    return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(mask)) != 0;
}
constexpr Kez_No_Commit without(Kez_No_Commit flags, Kez_No_Commit mask) {
    return static_cast<Kez_No_Commit>(static_cast<uint8_t>(flags) & ~static_cast<uint8_t>(mask));
}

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

// What is being done with a file's content. The tree sets only IDLE and COMPUTING_CHECKSUM; shelving and committing
// set the others.
enum class Kez_Workspace_File_State : uint8_t {
    IDLE = 0,
    WAITING_UPLOAD = 1,
    UPLOADING = 2,
    WAITING_SHELVING = 3,
    COMMITTING = 4,
    COMPUTING_CHECKSUM = 5,
};
DV_ENUM(Kez_Workspace_File_State, IDLE, WAITING_UPLOAD, UPLOADING, WAITING_SHELVING, COMMITTING, COMPUTING_CHECKSUM);

// Flags: the graphical client's view of a file.
enum class Kez_Workspace_File_Ui_Flags : uint8_t { NONE = 0, SELECTED = 1, OPEN = 2 };
constexpr bool has_any(Kez_Workspace_File_Ui_Flags flags, Kez_Workspace_File_Ui_Flags mask) {
    return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(mask)) != 0;
}
constexpr Kez_Workspace_File_Ui_Flags with(Kez_Workspace_File_Ui_Flags flags, Kez_Workspace_File_Ui_Flags flag,
                                           bool set) {
    const uint8_t bits = set ? static_cast<uint8_t>(flags) | static_cast<uint8_t>(flag)
                             : static_cast<uint8_t>(flags) & ~static_cast<uint8_t>(flag);
    return static_cast<Kez_Workspace_File_Ui_Flags>(bits);
}

// What a file's entry carries besides its content data; kept for the entry that replaces it when the tree is rebuilt.
struct Kez_Workspace_File_Transient_Data {
    int32_t ws_cl_id = 0;   // the workspace changelist holding the file; 0 for none
    uint32_t ui_cl_id = 0;  // the changelist the graphical client selected the file in
    Kez_Workspace_File_Ui_Flags ui_flags = Kez_Workspace_File_Ui_Flags::NONE;
    Kez_Workspace_File_Status status = Kez_Workspace_File_Status::NONE;
    Kez_Workspace_File_Lock_Flags lock_flags = Kez_Workspace_File_Lock_Flags::NONE;
};

// One entry of the file table. A new entry has both handles at index -1 and everything else zero or empty.
// `asset_id` and `fs_data` together are the entry's stored record (kez_ws_file_db_fs_data).
struct Kez_Workspace_File {
    Flat_Array_Locator id;                // the entry's own handle, written by the table
    std::string_view relative_path;       // as on disk (case kept); interned
    std::string_view relative_path_norm;  // its key form, the entry's key in the path table; interned
    std::string_view name;                // the last component of `relative_path` (a folder's with its "/")
    bool is_directory = false;
    std::vector<Flat_Array_Locator> children;  // a folder's entries, in the table's order
    Flat_Array_Locator parent;                 // index -1 for the root
    uint32_t asset_id = 0;                     // 0: not an asset (untracked)
    Kez_Workspace_File_Fs_Data fs_data;
    Kez_Workspace_File_State state = Kez_Workspace_File_State::IDLE;
    float state_progress = 0;  // of `state`, 0 to 1
    Kez_Workspace_File_Transient_Data transient_data;
    bool was_deleted = false;  // the client itself removed the file from disk
};

inline Kez_Workspace_File_Db_Fs_Data kez_ws_file_db_fs_data(const Kez_Workspace_File &ws_file) {
    return {ws_file.asset_id, ws_file.fs_data};
}

// What a destroyed entry leaves for the entry that takes its place. The paths are the destroyed entry's interned
// strings, each holding its reference in the string cache (empty when none; the untracked cache's key holds the key
// form): whoever drops cached data gives them back (kez_ws_file_db_clear_cached_data).
struct Kez_Workspace_File_Cached_Data {
    Kez_Workspace_File_Transient_Data transient_data;
    Kez_Workspace_File_Fs_Data fs_data;
    std::string_view relative_path;
    std::string_view relative_path_norm;  // of a tracked entry
};

// The input of creating an entry.
struct Kez_Workspace_File_Create_Data {
    std::string_view relative_path;
    std::string_view relative_path_norm;
    bool is_deleted = false;  // a tracked asset missing from disk
    bool is_directory = false;
    int64_t size = 0;
    Timestamp128 time;
    uint32_t asset_id = 0;
};

// The file system's status of one path.
struct Kez_OS_File_Stats {
    struct stat st {};
};
int64_t kez_get_os_file_size(const Kez_OS_File_Stats &stats);
Timestamp128 kez_get_os_file_time(const Kez_OS_File_Stats &stats);

// Hashes std::string_view keys. Not declared noexcept on purpose: the standard library then keeps each key's hash in
// its node, so that walking a bucket compares stored hashes instead of hashing every long path it passes again.
struct Kez_String_Key_Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

// Address space the file table reserves (not memory: pages are committed when touched), about 40 million entries.
constexpr int64_t KEZ_WS_FILES_ADDRESS_RANGE = int64_t{8} << 30;

// The file table of a workspace (the workspace's `ws_file_db`).
struct Kez_Workspace_File_Db {
    Flat_Array<Kez_Workspace_File> ws_files;
    Flat_Array_Locator root_id;  // index -1 while no tree exists
    std::vector<Kez_Path_Match_Entry> ignore_entries;  // `.kez_ignore`, in file order
    std::vector<Kez_Path_Match_Entry> lock_entries;    // `.kez_locks`, in file order
    std::vector<Kez_Content_Flag> content_flags;       // from `.kez_config` (Kez_Flags.h)
    bool has_new_checksums = false;  // set when a checksum was stored; ws_files.db is written only while set
    std::unordered_map<uint32_t, Kez_Workspace_File_Cached_Data> cl_assets_data;  // by asset id
    // By interned key-form path; each key holds a reference in the client's string cache.
    std::unordered_map<std::string_view, Kez_Workspace_File_Cached_Data, Kez_String_Key_Hash>
        untracked_assets_data;
    // The path table: keys are the entries' own interned `relative_path_norm`.
    std::unordered_map<std::string_view, Flat_Array_Locator, Kez_String_Key_Hash> relative_path_norm_to_ws_file;
    // Nodes of the path table left by a destroyed tree, reused by the entries of the next one.
    std::vector<decltype(relative_path_norm_to_ws_file)::node_type> spare_path_nodes;
    Kez_OS_File_Info locks_file_info;   // `.kez_locks` as last read; zero when it was absent
    Kez_OS_File_Info config_file_info;  // `.kez_config` as last read; zero when it was absent
    // Set once the first full walk of this load has loaded the workspace changelists, and once it has applied the
    // branch's locks: a walk that fails at the root is followed by another "first" walk, which must not append the
    // changelists again.
    bool has_loaded_changelists = false;
    bool has_applied_first_locks = false;
    // Keys of which a folder holds more than one name (all but one are left out of the tree): an update of such a key
    // lists its folder again to find which name holds it.
    std::unordered_set<std::string, Kez_String_Key_Hash, std::equal_to<>> case_collision_keys;
    // Called by a walk after it listed a folder (its full path) and before it reads the status of the names: lets
    // tests change the folder at that moment. Nothing in the program sets it.
    std::function<void(std::string_view folder_full_path)> on_folder_listed;
};

// ---- the file tree ------------------------------------------------------------------------------------------------

struct Kez_Workspace;
struct Kez_Project;
struct Kez_Branch;
struct Kez_Asset;
struct Kez_Lock;

// Links `child` into the folder `parent` at its place in the order, and adds its size up the parent chain unless it
// is deleted.
void kez_workspace_add_child(Kez_Workspace &workspace, Kez_Workspace_File &parent, Kez_Workspace_File &child);
// Unlinks `child` from `parent` (a child not in the folder is a failed assertion), taking its size off the chain.
void kez_workspace_remove_child(Kez_Workspace &workspace, Kez_Workspace_File &parent, Kez_Workspace_File &child);

// Writes `.kez/ws_files.db` when the tree has a root and `has_new_checksums` is set (otherwise true and nothing
// written); the flag is cleared once the write succeeded, so a failed write is tried again by the next save.
bool kez_workspace_save_fs_data(Kez_Workspace &workspace);
// Appends the records of the tracked files at and below `ws_file` in depth-first order: untracked entries are passed
// over with everything below them, and a deleted file only counts with no-commit flags.
void add_fs_data(const Kez_Workspace &workspace, std::vector<Kez_Workspace_File_Db_Fs_Data> &list,
                 const Kez_Workspace_File &ws_file);
// Reads `.kez/ws_files.db` into `cl_assets_data` (an absent file loads nothing). A record whose time is less than
// 2 s older than the file's own modification time is loaded with checksum 0 (its size kept), because the file may
// have been rewritten within the file system's timestamp granularity after it was hashed. Data version 8 logs the
// upgrade and asks for a save. False when the file exists but cannot be read or decoded whole.
bool kez_workspace_load_fs_data(Kez_Workspace &workspace);
// Whether `.kez/ws_files.db` is missing or decodes whole; a damaged one is logged with its offset. Nothing is kept: the
// opening of a workspace asks it before anything runs, since the file also holds the no-commit marks of tracked files,
// which a rebuild could not bring back.
bool kez_workspace_fs_data_is_whole(const Kez_Workspace &workspace);

// ---- lookups ------------------------------------------------------------------------------------------------------

// The entry at a relative path (any letter case), or null; the empty path gives the root (null while there is none).
Kez_Workspace_File *kez_workspace_get_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path);
// The same for a path already in key form (utf8_to_lower_unique); the empty path finds nothing.
Kez_Workspace_File *kez_workspace_get_with_relative_path_norm(Kez_Workspace &workspace,
                                                              std::string_view relative_path_norm);
// Handles of the same; index -1 when absent (the empty path gives the root's handle for the first).
Flat_Array_Locator kez_workspace_get_id_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path);
Flat_Array_Locator kez_workspace_get_id_with_relative_path_norm(Kez_Workspace &workspace,
                                                                std::string_view relative_path_norm);
// A path under the workspace root (its letter case aside) is looked up by its rest, the root itself giving the root
// entry; any other path is looked up as a relative path.
Kez_Workspace_File *kez_workspace_get_with_full_path(Kez_Workspace &workspace, std::string_view full_path);
// Through the project's cached key-form path of the asset: null without a project, for id 0 or past
// `last_asset_id`, or for an empty cached path.
Kez_Workspace_File *kez_workspace_get_with_asset_id(Kez_Workspace &workspace, const Kez_Project *project,
                                                    uint32_t asset_id);
// The entry a handle names, or null for a stale one.
Kez_Workspace_File *get(Kez_Workspace &workspace, Flat_Array_Locator id);
const Kez_Workspace_File *get(const Kez_Workspace &workspace, Flat_Array_Locator id);
// Handles of the given entries (null entries skipped), and entries of the given handles (stale ones skipped).
std::vector<Flat_Array_Locator> get_ws_file_ids_talloc(std::span<Kez_Workspace_File *const> ws_files);
std::vector<Kez_Workspace_File *> get_ws_files_talloc(Kez_Workspace &workspace,
                                                      std::span<const Flat_Array_Locator> ids);

// ---- lock flags ---------------------------------------------------------------------------------------------------

// Sets a file's lock flags from a lock (null or owner 0: none) for `user_id`: owner LOCK_LOCAL | LOCK_OWNER, with
// LOCK_REMOTE when others wait; another owner LOCK_REMOTE, with LOCK_LOCAL when `user_id` waits.
void kez_ws_file_set_lock(Kez_Workspace_File &ws_file, const Kez_Lock *lock, uint32_t user_id);

// ---- display strings ----------------------------------------------------------------------------------------------

// "[+]", "[*]", "[-]" or "".
std::string_view kez_ws_file_status_str_no_alloc(const Kez_Workspace_File &ws_file);
// "[lo]" (owner), else "[lq]" (local), else "[lr]" (remote), or "".
std::string_view kez_ws_file_lock_str_no_alloc(const Kez_Workspace_File &ws_file);
// The no-commit tooltip for a file, or for a workspace changelist when `is_ws_cl`.
std::string_view kez_no_commit_tooltip(Kez_No_Commit no_commit, bool is_ws_cl);

// ---- deleting workspace files from disk ---------------------------------------------------------------------------

// One changed path: absolute, a folder's ending in "/", with the watcher's events seen for it.
struct Kez_Reconcile_Path {
    std::string full_path;
    File_Change_Event events{};
};

// Removes `ws_file` from disk, a folder's children first (a folder goes only once it is empty, so an untracked file
// left inside keeps it). An entry already flagged `was_deleted` returns true at once. Each entry handled is flagged
// `was_deleted` when it is gone (also when it was gone already) and its full path handed to `queue_path` whether or
// not the removal worked; children already flagged are passed over when `skip_deleted_children`. The path stays inside
// the workspace: a relative path that is not plain (kez_is_valid_relative_path) is refused with ERROR "Refusing to
// delete %, it is not a plain path inside the workspace", and nothing is removed through a symbolic link on the way
// from the workspace root (ERROR "Refusing to delete %, % is a symbolic link"); a link at the path itself is removed
// as a link. Returns whether the entry is gone.
bool kez_delete_ws_file_core(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, bool skip_deleted_children,
                             const std::function<void(std::string_view full_path)> &queue_path);

// The workspace form: full paths are the workspace root and the relative path; each handled path is appended to
// `paths_to_reconcile` (when given) with the watcher's REMOVED event.
bool kez_delete_ws_file_recursive(Kez_Workspace_File &ws_file, Kez_Workspace &workspace,
                                  std::vector<Kez_Reconcile_Path> *paths_to_reconcile);
