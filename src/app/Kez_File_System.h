// Paths, folder creation and the kind of content a file holds.
//
// Paths are byte strings with '/' as the only separator. The `_noalloc` helpers return views into their argument,
// valid as long as it is; an empty view may have no storage at all. Folder paths conventionally end in '/'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Dv_Serialization/Dv_Serialization.h"

// What a file's bytes were found to be; stored with every workspace file and changelist entry.
enum class Kez_Content_Type : uint8_t { UNKNOWN = 0, BINARY = 1, TEXT = 2 };
DV_ENUM(Kez_Content_Type, UNKNOWN, BINARY, TEXT);

struct Kez_Path_Traverse {
    std::string_view path_chunk;      // up to and including the first '/', or the whole path without one
    std::string_view path_remainder;  // everything after it
};

struct Kez_Path_Split {
    std::string_view directory;  // up to and including the split '/', or empty
    std::string_view name;       // the rest, a trailing '/' included
};

struct Kez_Path_Split_Copy {
    std::string directory;
    std::string asset;
};

Kez_Path_Traverse kez_path_traverse_noalloc(std::string_view full_path);

// Splits at the last '/' that is not the final byte: "a/b/c" gives "a/b/" and "c", "a/b/" gives "a/" and "b/".
Kez_Path_Split kez_path_split_noalloc(std::string_view full_path);
Kez_Path_Split_Copy kez_path_split_alloc(std::string_view full_path);

// The part before the last '/' (a trailing '/' counts), without it; empty when there is none.
std::string_view kez_path_get_directory_noalloc(std::string_view full_path);

// Creates the folder and any missing parents (mode 0777 less the umask). True when it exists afterwards; an
// existing entry of that name, a file included, counts as existing. Parents it created stay on failure. Reports
// nothing: callers log their own message.
bool kez_create_directory_recursive(std::string_view directory_path);

// Whose disk a failed file operation was on, for naming its cause.
enum class Kez_Disk_Owner : uint8_t { SERVER, WORKSPACE };

// The end of the error line of a failed file operation, naming its cause: " Cause: <what to act on> (<the system's
// reason>)" for a full disk or quota (ENOSPC, EDQUOT: "no space left on the server's disk", "the workspace's disk is
// full") and a read-only one (EROFS: "the server folder is read-only", "the workspace folder is read-only"),
// " Cause: <the system's reason>" for any other errno, and nothing for 0 (a failure that was not the system's).
std::string kez_file_error_cause(int error, Kez_Disk_Owner owner);

// Mode of private folders (before the process's umask): the owner alone may list or enter them.
constexpr unsigned KEZ_PRIVATE_FOLDER_MODE = 0700;

// Creates the folder (a trailing '/' allowed) with KEZ_PRIVATE_FOLDER_MODE, its missing parents as ordinary folders;
// an existing folder of the user's is narrowed to its owner (kez_narrow_to_owner). True when it exists afterwards.
bool kez_create_private_directory(std::string_view directory_path);

// Reads up to `size` bytes at `offset` of `fd` into `out`, going on after short reads and interruptions; the bytes
// read, fewer at the end of the file or after an error. The file's position does not move.
int64_t kez_read_at(int fd, int64_t offset, uint8_t *out, int64_t size);

// Takes the group's and others' permissions away from the existing file or folder at `path` when the current user
// owns it (checked and changed through one open descriptor, so a link swapped in between changes nothing else).
// Anything else is left alone. True when it exists, is the user's and is private afterwards.
bool kez_narrow_to_owner(std::string_view path);

// Not available on this platform: each fails a plain assertion (reported, without the debugger wait of
// assert_and_break) and returns false.
bool kez_path_exists(std::string_view path);
bool kez_move_file(std::string_view from_path, std::string_view to_path);
