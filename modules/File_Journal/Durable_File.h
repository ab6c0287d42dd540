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
#include <span>
#include <string>
#include <string_view>

// Mode of ordinary storage files (before the process's umask).
constexpr mode_t KEZ_FILE_MODE_DEFAULT = 0666;
// Mode of files that hold secrets (saved logins, workspace configuration, vault, keys): the owner alone may read
// them, and so may nobody else read their temporary files.
constexpr mode_t KEZ_FILE_MODE_SECRET = 0600;

namespace durable_file {

// How a read or a write ended; the step that failed lets callers name it in their messages. NOT_REGULAR and
// TOO_LARGE come from reads only.
enum class Status : uint8_t { OK = 0, OPEN_FAILED = 1, IO_FAILED = 2, SYNC_FAILED = 3, NOT_REGULAR = 4, TOO_LARGE = 5 };

// Reads the whole file into `out` (`out` is empty unless OK). Only a regular file is read: a folder, a FIFO or a
// device is refused (NOT_REGULAR) without waiting for a writer, and one that holds more than `max_size` bytes by its
// open descriptor's size, or grows past it while being read, is refused (TOO_LARGE) before its bytes are taken in.
// Both refusals log an ERROR naming the path; OPEN_FAILED and IO_FAILED log nothing (the caller reports them).
Status read_whole(std::string_view path, std::string &out, int64_t max_size);

// Whether anything (file, folder, ...) exists at `path`.
bool exists(std::string_view path);

// The size of the file at `path`, 0 when there is none.
int64_t size_or_zero(std::string_view path);

// The size of what lies at `path` itself (a link is not followed), -1 when nothing does.
int64_t size_or_none(std::string_view path);

// Writes `bytes` as the whole content of a new file at `path` created with `mode` (a file already there is removed
// first, so the mode always applies and a link left there is never followed), flushes it to the storage device and
// closes it. On failure the partial file is removed.
Status write_new(std::string_view path, std::string_view bytes, mode_t mode);

// Like write_new, but leaves the file unsynced and open: its descriptor goes to `fd` (-1 unless OK). The caller
// forces it to the device with sync_and_close, for many files at once, before a rename makes it current.
Status write_new_unsynced(std::string_view path, std::string_view bytes, mode_t mode, int &fd);

// Like write_new_unsynced, for the file named by the last component of `path` in the open folder `folder_fd` (which
// is that path's folder): no walk of the path. With a negative `folder_fd`, write_new_unsynced itself.
Status write_new_unsynced_at(int folder_fd, std::string_view path, std::string_view bytes, mode_t mode, int &fd);

// Forces the files of `fds` (from write_new_unsynced) to the storage device and closes every one of them. Writeback
// of all of them starts before the first is waited for, so that one commit of the file system's own journal covers
// the batch instead of one per file. False when any of them failed.
bool sync_and_close(std::span<const int> fds);

// Renames `from` over `to`, replacing it atomically; false when the rename fails (both stay as they were).
bool rename_over(std::string_view from, std::string_view to);

// Renames `from` to `to` only when nothing stands at `to` (a link there counts and is never followed); false
// otherwise, with errno EEXIST when something was in the way. Async-signal-safe.
bool rename_no_replace(const char *from, const char *to);

// Removes the file at `path`; false when it could not be removed (also when there is none).
bool remove(std::string_view path);

// The folder part of `path` including its last '/', or "./" for a bare name.
std::string_view folder_of(std::string_view path);

// The last component of `path` (all of it when it holds no '/').
std::string_view name_of(std::string_view path);

// Opens the folder for syncing its entries and for the calls below that work relative to it; -1 when it cannot.
int open_folder(std::string_view folder);

// Opens the folder `name` inside the open folder `parent_fd`; when it does not exist and `create` holds, makes it first
// (mode 0777 before the umask, like any folder of the program). -1 when it cannot.
int open_folder_at(int parent_fd, std::string_view name, bool create);

// How rename_at ended.
enum class Rename_At : uint8_t {
    MOVED = 0,        // the file now stands at `to_name`
    NO_SOURCE = 1,    // nothing stood at `from_name`; nothing changed
    UNSUPPORTED = 2,  // the file system refused the form of rename tried first; nothing changed, rename by path
    FAILED = 3,       // the rename failed; both stay as they were
};

// Renames `from_name` over `to_name`, both names in the open folder `folder_fd`, replacing what stood there
// atomically; `old_size` is the size of what stood at `to_name` (0 when nothing did), learnt without a look at the
// destination when it was new.
Rename_At rename_at(int folder_fd, std::string_view from_name, std::string_view to_name, int64_t &old_size);

// Forces the folder's entries (the renames made in it) to the storage device; false when that fails.
bool sync_folder(std::string_view folder);

// What lies at `path` itself; a link is reported as OTHER, never followed.
enum class Entry : uint8_t { NONE = 0, FILE = 1, OTHER = 2 };
Entry entry_at(std::string_view path);

} // namespace durable_file
