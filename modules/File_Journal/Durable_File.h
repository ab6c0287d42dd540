// Whole-file reads and the durable writes that storage files and the journal are built on.
//
// A storage file is never rewritten in place: its new contents go to a new file beside it, which is forced to the
// storage device (fsync) before it is renamed over the destination, so that a stop of the process or of the machine
// at any instant leaves either the old file or the new one, never a truncated mix. Renames replace the destination
// atomically (rename(2) within one file system); a folder is synced where the order of renames must survive a power
// loss (the journal decides where).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Mode of ordinary storage files (before the process's umask).
constexpr mode_t KEZ_FILE_MODE_DEFAULT = 0666;
// Mode of files that hold secrets (saved logins, workspace configuration, vault, keys): the owner alone may read
// them, and so may nobody else read their temporary files.
constexpr mode_t KEZ_FILE_MODE_SECRET = 0600;

namespace durable_file {

// How a read or a write ended; the step that failed lets callers name it in their messages.
enum class Status : uint8_t { OK = 0, OPEN_FAILED = 1, IO_FAILED = 2, SYNC_FAILED = 3 };

// Reads the whole file into `out` (`out` is empty unless OK). A folder cannot be opened as a file.
Status read_whole(std::string_view path, std::string &out);

// Whether anything (file, folder, ...) exists at `path`.
bool exists(std::string_view path);

// The size of the file at `path`, 0 when there is none.
int64_t size_or_zero(std::string_view path);

// Writes `bytes` as the whole content of a new file at `path` created with `mode` (a file already there is removed
// first, so the mode always applies and a link left there is never followed), flushes it to the storage device and
// closes it. On failure the partial file is removed.
Status write_new(std::string_view path, std::string_view bytes, mode_t mode);

// Renames `from` over `to`, replacing it atomically; false when the rename fails (both stay as they were).
bool rename_over(std::string_view from, std::string_view to);

// Removes the file at `path`; false when it could not be removed (also when there is none).
bool remove(std::string_view path);

// The folder part of `path` including its last '/', or "./" for a bare name.
std::string_view folder_of(std::string_view path);

// Forces the folder's entries (the renames made in it) to the storage device; false when that fails.
bool sync_folder(std::string_view folder);

// The folder with every link, "." and ".." resolved, ending with '/'; empty when it cannot be resolved (for one, when
// it does not exist).
std::string resolve_folder(std::string_view folder);

// What lies at `path` itself; a link is reported as OTHER, never followed.
enum class Entry : uint8_t { NONE = 0, FILE = 1, OTHER = 2 };
Entry entry_at(std::string_view path);

} // namespace durable_file
