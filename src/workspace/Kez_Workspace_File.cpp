// The workspace file tree: linking and unlinking entries, `ws_files.db`, the lookups, the display strings, and deleting
// files from disk (see Kez_Workspace_File.h; entries are created and destroyed in Kez_Client_Workspace_File.cpp).
#include "Kez_Workspace_File.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Merge.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Status = Kez_Workspace_File_Status;
using Lock_Flags = Kez_Workspace_File_Lock_Flags;

constexpr std::string_view FS_DATA_FILE = ".kez/ws_files.db";
// A record must be this much older than ws_files.db for its checksum to be trusted: a file rewritten with the same
// size within the file system's timestamp granularity after it was hashed keeps its time.
constexpr double FS_DATA_TRUSTED_AGE_SECONDS = 2.0;

// `folder` may be null. The walk ends above the root, whose parent handle resolves to nothing. A
// negative size takes the amount off again.
void add_size_up_the_chain(Kez_Workspace &workspace, Kez_Workspace_File *folder, int64_t size) {
    while (folder) {
        folder->fs_data.size += size;
        folder = get(workspace, folder->parent);
    }
}

} // namespace

int64_t kez_get_os_file_size(const Kez_OS_File_Stats &stats) { return stats.st.st_size; }

// The nanoseconds are kept, so two writes within the same second can still be told apart.
Timestamp128 kez_get_os_file_time(const Kez_OS_File_Stats &stats) {
    return timestamp_from_unix(stats.st.st_mtim.tv_sec, stats.st.st_mtim.tv_nsec);
}

// ---- linking entries ----------------------------------------------------------------------------------------------

void kez_workspace_add_child(Kez_Workspace &workspace, Kez_Workspace_File &parent, Kez_Workspace_File &child) {
    std::vector<Flat_Array_Locator> &children = parent.children;
    // The status decides both the place and the size, so it has to be set before linking. A
    // deleted entry goes to the end and adds no size.
    const bool deleted = child.transient_data.status == Status::DEL;
    auto place = children.end();
    if (!deleted) {
        // Stops at the first sibling that belongs after the child. A new folder goes before the
        // first file, or before a folder with a greater name; a new file passes all folders first.
        // For folders "a/", "c/" and file "b.txt", a new "b/" lands before "c/" and a new "a.txt"
        // before "b.txt".
        for (auto it = children.begin(); it != children.end(); ++it) {
            const Kez_Workspace_File *other = get(workspace, *it);
            if (!other) continue;
            const bool before = other->transient_data.status == Status::DEL ||
                                (child.is_directory ? !other->is_directory || other->name > child.name
                                                    : !other->is_directory && other->name > child.name);
            if (before) {
                place = it;
                break;
            }
        }
    }
    // Every folder above gets the child's size as it is now. Changing the size or the deleted
    // status while the entry is linked would put the sums out of step unless the chain is
    // corrected too.
    children.insert(place, child.id);
    child.parent = parent.id;
    if (!deleted) add_size_up_the_chain(workspace, &parent, child.fs_data.size);
}

// The reverse of kez_workspace_add_child. The child keeps its `parent` handle, and its own entry
// and its path table key stay as they are.
void kez_workspace_remove_child(Kez_Workspace &workspace, Kez_Workspace_File &parent, Kez_Workspace_File &child) {
    auto found = std::find(parent.children.begin(), parent.children.end(), child.id);
    assert_and_break(found != parent.children.end(), "% is not a child of %", child.relative_path,
                     parent.relative_path);
    // Leaves the sizes alone when the child was not linked here, since they never included it
    // through this folder.
    if (found == parent.children.end()) return;
    parent.children.erase(found);
    // Status and size must still be those the child was counted with, or the folders above keep a
    // wrong sum.
    if (child.transient_data.status != Status::DEL) add_size_up_the_chain(workspace, &parent, -child.fs_data.size);
}

// ---- ws_files.db --------------------------------------------------------------------------------------------------

void add_fs_data(const Kez_Workspace &workspace, std::vector<Kez_Workspace_File_Db_Fs_Data> &list,
                 const Kez_Workspace_File &ws_file) {
    // The root has no asset id but must still be walked, so it is told apart by its empty path.
    const bool is_root = ws_file.relative_path_norm.empty();
    // An untracked folder ends the walk here, before its children are looked at.
    if (!is_root && ws_file.asset_id == 0) return;
    if (ws_file.is_directory) {
        for (Flat_Array_Locator child : ws_file.children)
            if (const Kez_Workspace_File *found = get(workspace, child)) add_fs_data(workspace, list, *found);
        return;
    }
    // A deleted file has no size or checksum worth storing, but its no-commit mark exists nowhere
    // else in this list, so it is written for that alone.
    if (ws_file.transient_data.status == Status::DEL && ws_file.fs_data.no_commit == Kez_No_Commit::NONE) return;
    list.push_back(kez_ws_file_db_fs_data(ws_file));
}

// Rebuilds the whole record list from the tree, so the file on disk is replaced and not added to.
bool kez_workspace_save_fs_data(Kez_Workspace &workspace) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    const Kez_Workspace_File *root = get(workspace, db.root_id);
    // Without a tree the list would be empty, and writing it would wipe the stored checksums.
    if (!root || !db.has_new_checksums) return true;
    std::vector<Kez_Workspace_File_Db_Fs_Data> list;
    list.reserve(static_cast<size_t>(db.ws_files.count()));
    add_fs_data(workspace, list, *root);
    if (!kez_write_dv(kez_workspace_get_path_talloc(workspace, FS_DATA_FILE), list)) return false;
    // Cleared only now: a failed write is tried again by the next save instead of waiting for a new checksum.
    db.has_new_checksums = false;
    return true;
}

// Decodes the records only to see whether it works: neither their age nor the data version is
// looked at, and the workspace is not changed.
bool kez_workspace_fs_data_is_whole(const Kez_Workspace &workspace) {
    const std::string path = kez_workspace_get_path_talloc(workspace, FS_DATA_FILE);
    const Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    std::vector<Kez_Workspace_File_Db_Fs_Data> records;
    return file.success && kez_read_dv_binary_array(file, path, records);
}

bool kez_workspace_load_fs_data(Kez_Workspace &workspace) {
    const std::string path = kez_workspace_get_path_talloc(workspace, FS_DATA_FILE);
    const Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    if (file.buffer.empty() && file.dv != 0) return true;
    std::vector<Kez_Workspace_File_Db_Fs_Data> records;
    const bool decoded = kez_read_dv_binary_array(file, path, records);
    if (!decoded) {
        kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %, the files it lists will be checksummed again", path);
        // Half-decoded records are dropped, so a damaged file contributes nothing, and the result
        // is false.
        records.clear();
    }

    struct stat st {};
    const bool has_time = ::stat(path.c_str(), &st) == 0;
    // The limit is the file's own modification time less the trusted age. A file written at second
    // 100 gives 98: a record of time 98 keeps its checksum, one of 99 loses it.
    const Timestamp128 trusted_before =
        has_time ? timestamp_add_seconds(timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                         -FS_DATA_TRUSTED_AGE_SECONDS)
                 : TIMESTAMP128_INVALID;
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    for (Kez_Workspace_File_Db_Fs_Data &record : records) {
        // Without a modification time no age can be judged, so every checksum of a non-empty file
        // is dropped. Files of size 0 keep theirs, because a rewrite to the same size cannot
        // change their content.
        if (record.fs_data.size != 0 && (!has_time || record.fs_data.time > trusted_before))
            record.fs_data.checksum = 0;
        // Only `fs_data` is set; transient data and paths already cached for the asset stay. If an
        // asset id occurs twice, the later record wins.
        db.cl_assets_data[record.asset_id].fs_data = record.fs_data;
    }
    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        db.has_new_checksums = true;  // rewritten at the next save
    }
    return decoded;
}

// ---- lookups ------------------------------------------------------------------------------------------------------

Kez_Workspace_File *get(Kez_Workspace &workspace, Flat_Array_Locator id) { return workspace.ws_file_db.ws_files.get(id); }

const Kez_Workspace_File *get(const Kez_Workspace &workspace, Flat_Array_Locator id) {
    return workspace.ws_file_db.ws_files.get(id);
}

// The pointer is good for immediate use only. Keep the handle instead when entries may be added or
// removed in between.
Kez_Workspace_File *kez_workspace_get_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path) {
    return get(workspace, kez_workspace_get_id_with_relative_path(workspace, relative_path));
}

Kez_Workspace_File *kez_workspace_get_with_relative_path_norm(Kez_Workspace &workspace,
                                                              std::string_view relative_path_norm) {
    return get(workspace, kez_workspace_get_id_with_relative_path_norm(workspace, relative_path_norm));
}

// The root is answered from `root_id` because it has no key in the path table. Other paths are
// brought to key form first, which makes the look-up independent of letter case.
Flat_Array_Locator kez_workspace_get_id_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path) {
    if (relative_path.empty()) return workspace.ws_file_db.root_id;
    return kez_workspace_get_id_with_relative_path_norm(workspace, utf8_to_lower_unique(relative_path));
}

// The caller must pass key form already: a path with capitals is simply not found. The default
// handle stands for absent and resolves to null.
Flat_Array_Locator kez_workspace_get_id_with_relative_path_norm(Kez_Workspace &workspace,
                                                                std::string_view relative_path_norm) {
    const auto &table = workspace.ws_file_db.relative_path_norm_to_ws_file;
    auto found = table.find(relative_path_norm);
    return found == table.end() ? Flat_Array_Locator{} : found->second;
}

// The prefix is compared without regard to case but cut off by byte count. The min keeps substr
// from throwing should the path have fewer bytes than the root.
Kez_Workspace_File *kez_workspace_get_with_full_path(Kez_Workspace &workspace, std::string_view full_path) {
    if (utf8_begins_with_nocase_unique(full_path, workspace.path))
        return kez_workspace_get_with_relative_path(workspace,
                                                    full_path.substr(std::min(full_path.size(), workspace.path.size())));
    return kez_workspace_get_with_relative_path(workspace, full_path);
}

// Goes from asset id to path to entry, so it finds whatever entry sits at the asset's path and
// does not compare that entry's own `asset_id`.
Kez_Workspace_File *kez_workspace_get_with_asset_id(Kez_Workspace &workspace, const Kez_Project *project,
                                                    uint32_t asset_id) {
    if (!project) return nullptr;
    const std::string_view path = kez_project_get_relative_path(*project, asset_id);
    // An empty path means the asset has none cached.
    if (path.empty()) return nullptr;
    return kez_workspace_get_with_relative_path_norm(workspace, path);
}

// Nulls are dropped, so the result can be shorter than the input and indexes into the two need not
// match.
std::vector<Flat_Array_Locator> get_ws_file_ids_talloc(std::span<Kez_Workspace_File *const> ws_files) {
    std::vector<Flat_Array_Locator> ids;
    ids.reserve(ws_files.size());
    for (const Kez_Workspace_File *ws_file : ws_files)
        if (ws_file) ids.push_back(ws_file->id);
    return ids;
}

// The order is kept but stale handles leave no gap. The pointers are subject to the same limit as
// those of get(): do not hold them across an add.
std::vector<Kez_Workspace_File *> get_ws_files_talloc(Kez_Workspace &workspace,
                                                      std::span<const Flat_Array_Locator> ids) {
    std::vector<Kez_Workspace_File *> files;
    files.reserve(ids.size());
    for (Flat_Array_Locator id : ids)
        if (Kez_Workspace_File *ws_file = get(workspace, id)) files.push_back(ws_file);
    return files;
}

// ---- lock flags ---------------------------------------------------------------------------------------------------

void kez_ws_file_set_lock(Kez_Workspace_File &ws_file, const Kez_Lock *lock, uint32_t user_id) {
    // Starts from NONE and overwrites the old flags at the end, so a released lock clears them
    // without a case of its own.
    Lock_Flags flags = Lock_Flags::NONE;
    if (lock && lock->owner != 0) {
        if (lock->owner == user_id) {
            flags = Lock_Flags::LOCK_LOCAL | Lock_Flags::LOCK_OWNER;
            // A waiting request makes the owner's flags LOCAL, OWNER and REMOTE together.
            if (!lock->requests.empty()) flags |= Lock_Flags::LOCK_REMOTE;
        } else {
            flags = Lock_Flags::LOCK_REMOTE;
            // LOCAL without OWNER is what marks a user who is waiting; the display string below
            // depends on that.
            if (kez_lock_is_queued(*lock, user_id)) flags |= Lock_Flags::LOCK_LOCAL;
        }
    }
    ws_file.transient_data.lock_flags = flags;
}

// ---- display strings ----------------------------------------------------------------------------------------------

std::string_view kez_ws_file_status_str_no_alloc(const Kez_Workspace_File &ws_file) {
    switch (ws_file.transient_data.status) {
    case Status::ADD: return "[+]";
    case Status::MOD: return "[*]";
    case Status::DEL: return "[-]";
    case Status::NONE: break;
    }
    return {};
}

std::string_view kez_ws_file_lock_str_no_alloc(const Kez_Workspace_File &ws_file) {
    const Lock_Flags flags = ws_file.transient_data.lock_flags;
    // The order of the tests matters, since the flags overlap. An owner also has LOCAL, and
    // someone waiting also has REMOTE, so the most specific flag is asked first: LOCAL with REMOTE
    // but no OWNER shows "[lq]".
    if (has_any(flags, Lock_Flags::LOCK_OWNER)) return "[lo]";
    if (has_any(flags, Lock_Flags::LOCK_LOCAL)) return "[lq]";
    if (has_any(flags, Lock_Flags::LOCK_REMOTE)) return "[lr]";
    return {};
}

std::string_view kez_no_commit_tooltip(Kez_No_Commit no_commit, bool is_ws_cl) {
    const bool manual = has_any(no_commit, Kez_No_Commit::MANUAL);
    const bool in_file = has_any(no_commit, Kez_No_Commit::IN_FILE);
    // Both reasons together have to be tested first, or the single cases would hide one of them.
    // An explicit mark alone reads the same for files and changelists.
    if (manual && in_file) return is_ws_cl ? "No commit: In comment and explicit" : "No commit: In file and explicit";
    if (in_file) return is_ws_cl ? "No commit: In comment" : "No commit: In file";
    if (manual) return "No commit: Explicit";
    return {};
}

// ---- deleting workspace files -------------------------------------------------------------------------------------

namespace {

// Where the removal of one entry stands.
enum class Removal : uint8_t { REMOVED, GONE, FAILED, REFUSED };

// Removes `relative_path` below the workspace root without following a link on the way: every folder is opened
// relative to the one before with O_NOFOLLOW, and the last component is removed with unlinkat (a link there is
// removed as a link).
Removal remove_inside_workspace(const Kez_Workspace &workspace, std::string_view relative_path, bool is_directory) {
    // Used for messages only. The removal itself goes component by component from the opened root.
    const std::string full_path = kez_workspace_get_path_talloc(workspace, relative_path);
    if (!kez_is_valid_relative_path(relative_path)) {
        kez_log(Kez_Log_Level::ERROR, "Refusing to delete %, it is not a plain path inside the workspace", full_path);
        return Removal::REFUSED;
    }
    std::string_view rest = relative_path;
    // A folder's path ends in "/"; without dropping it, the loop would open the folder itself and
    // leave an empty name to remove.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    // The root is opened without O_NOFOLLOW, so a workspace reached through a link still works.
    // Only the folders below it are held to the rule.
    File_Descriptor folder(::open(workspace.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return errno == ENOENT ? Removal::GONE : Removal::FAILED;
    size_t walked = workspace.path.size();
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string component(rest.substr(0, slash));
        // Opening relative to the held descriptor ties each step to the folder already checked,
        // even if a path above it is renamed or replaced meanwhile.
        File_Descriptor next(::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.is_open()) {
            // Saved at once, because the fstatat below may overwrite errno.
            const int error = errno;
            struct stat st {};
            // A link makes the open fail, but its error code alone does not tell it from a plain
            // file in the folder's place. Looking at the component itself settles which message
            // and result are right.
            if (::fstatat(folder.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                // `walked` is the length of the full path before this component. For root "/ws/"
                // and "a/b/c.txt", a link at "b" has walked 6 and slash 1, so the message names
                // the first 7 characters, "/ws/a/b".
                kez_log(Kez_Log_Level::ERROR, "Refusing to delete %, % is a symbolic link", full_path,
                        std::string_view(full_path).substr(0, walked + slash));
                return Removal::REFUSED;
            }
            // If a folder on the way is missing or is a file, nothing can exist below it, so the
            // entry counts as gone. Other errors, such as missing permission, leave that open and
            // count as failed.
            return error == ENOENT || error == ENOTDIR ? Removal::GONE : Removal::FAILED;
        }
        folder = std::move(next);
        walked += slash + 1;
        rest.remove_prefix(slash + 1);
    }
    const std::string name(rest);
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Removal::GONE : Removal::FAILED;
    // What is on disk decides together with the entry. A link in a folder's place is unlinked as a
    // link, and a real folder in a file's place is not removed, since unlinkat without
    // AT_REMOVEDIR fails on it.
    const int flags = is_directory && S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(folder.get(), name.c_str(), flags) == 0) return Removal::REMOVED;
    // Something else may have removed the name since the status was read, which is as good as
    // having removed it here. A folder that still has content ends up as FAILED.
    return errno == ENOENT ? Removal::GONE : Removal::FAILED;
}

} // namespace

// Works depth first, so paths reach `queue_path` children before their folder: "a/x", then "a/".
// `queue_path` must hold a function, as calling an empty std::function throws.
bool kez_delete_ws_file_core(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, bool skip_deleted_children,
                             const std::function<void(std::string_view full_path)> &queue_path) {
    // Returns before `queue_path` is called, so an entry removed earlier is not reported a second
    // time.
    if (ws_file.was_deleted) return true;
    if (ws_file.is_directory) {
        // Removing files leaves every entry where it is.
        for (Flat_Array_Locator id : ws_file.children) {
            Kez_Workspace_File *child = get(workspace, id);
            if (!child || (skip_deleted_children && child->was_deleted)) continue;
            // A child's result is not needed here: one that stays on disk keeps the folder from
            // being empty, and the folder's own removal then fails.
            kez_delete_ws_file_core(workspace, *child, skip_deleted_children, queue_path);
        }
    }
    const Removal removal = remove_inside_workspace(workspace, ws_file.relative_path, ws_file.is_directory);
    // REFUSED and FAILED leave the flag unset, so a later call tries the entry again.
    if (removal == Removal::REMOVED || removal == Removal::GONE) ws_file.was_deleted = true;
    queue_path(kez_workspace_get_path_talloc(workspace, ws_file.relative_path));
    return ws_file.was_deleted;
}

// The entries stay in the tree with `was_deleted` set; unlinking them is not done here.
bool kez_delete_ws_file_recursive(Kez_Workspace_File &ws_file, Kez_Workspace &workspace,
                                  std::vector<Kez_Reconcile_Path> *paths_to_reconcile) {
    // The callback is passed even without a list, so the core always has something to call. It
    // copies the path into a string because the view only lasts for the call.
    return kez_delete_ws_file_core(workspace, ws_file, /*skip_deleted_children=*/false, [&](std::string_view path) {
        if (paths_to_reconcile) paths_to_reconcile->push_back({std::string(path), File_Change_Event::REMOVED});
    });
}
