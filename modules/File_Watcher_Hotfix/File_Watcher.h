// A file watcher over Linux inotify: tells its owner which paths under a set of folders changed, without scanning.
//
// The owner calls init once, gives its root folders to add_directories, and then polls process_changes, which never
// blocks: each call makes one non-blocking read of whole inotify records, folds every event into one pending change
// per path (paths compared byte for byte), and hands each change to the callback once its path has been quiet for the
// merge window. With `watch_recursively`, every folder below the roots is watched too, and so is a folder created or
// moved into the tree later; symbolic links are neither watched through nor followed below the roots.
//
// Paths are built as "<watched folder>/<name>" from the folder paths as they were passed in (without a trailing
// "/"); an event on a watched folder itself is reported under that folder's path. When the kernel's queue overflows,
// events are lost: that is reported as one change with SCAN_CHILDREN under the first root given to add_directories,
// and the roots are walked again so that folders created meanwhile are watched.
//
// Watches are only ever added. A watch the kernel dropped (its folder was deleted) keeps its entry; a later watch
// that receives the same descriptor for another folder replaces the stored path. The inotify descriptor is closed
// when the watcher is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class File_Change_Event : uint64_t {
    ADDED = 1,                // an entry was created
    MODIFIED = 2,             // a file was written
    MOVED = 4,                // an entry was moved (always with one of the next two)
    MOVED_FROM = 8,           // moved away from this path
    MOVED_TO = 16,            // moved to this path (also a watched folder that moved itself)
    ATTRIBUTES_CHANGED = 32,  // metadata changed
    REMOVED = 64,             // deleted (also a watched folder deleted itself)
    SCAN_CHILDREN = 128,      // events were lost; the consumer must rescan
    ALL_EVENTS = 103,         // ADDED | MODIFIED | MOVED | ATTRIBUTES_CHANGED | REMOVED
};
static_assert(sizeof(File_Change_Event) == 8);

constexpr File_Change_Event operator|(File_Change_Event a, File_Change_Event b) {
    return static_cast<File_Change_Event>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
constexpr File_Change_Event operator&(File_Change_Event a, File_Change_Event b) {
    return static_cast<File_Change_Event>(static_cast<uint64_t>(a) & static_cast<uint64_t>(b));
}
constexpr File_Change_Event &operator|=(File_Change_Event &a, File_Change_Event b) { return a = a | b; }
// True when `events` holds any flag of `flags`.
constexpr bool has_any(File_Change_Event events, File_Change_Event flags) {
    return static_cast<uint64_t>(events & flags) != 0;
}

// One pending change. `full_path` lives in the watcher's change pool: valid during the callback only.
struct File_Change {
    std::string_view full_path;
    File_Change_Event events{};      // everything seen for the path
    // Monotonic seconds of the latest event merged in. A double: in a float the seconds since start lose their
    // fraction as the process ages, and a rounded-up time kept a change pending past a window of 0.
    double time_of_last_change = 0;
};

struct File_Watcher;
// Receives each due change. A watcher without a callback drops changes when they are due.
using File_Watcher_Callback = void (*)(File_Watcher &watcher, const File_Change &change, void *user_data);

struct File_Watcher {
    File_Watcher_Callback callback = nullptr;  // set by init; the watcher counts as initialised once it is
    void *user_data = nullptr;
    File_Change_Event events_to_watch{};
    float merge_window_seconds = 0;  // quiet time a path needs before its change is delivered
    bool watch_recursively = false;
    bool verbose = false;  // log every step
    int32_t buffer_size = 0;  // bytes read from inotify per call

    // Pending changes and their paths; released as a whole whenever `changes` becomes empty.
    std::pmr::monotonic_buffer_resource pool;
    std::pmr::vector<File_Change> changes{&pool};

    int32_t inotify_instance = -1;
    std::unique_ptr<uint8_t[]> inotify_data;  // the read buffer of `buffer_size` bytes
    int64_t inotify_bytes_read = 0;
    int64_t inotify_cursor = 0;  // offset of the record being decoded

    // Watch descriptor -> watched folder path as passed in.
    std::unordered_map<int32_t, std::string> watch_paths;
    // The paths given to add_directories, in order: an overflow is reported under the first and rescans them all.
    std::vector<std::string> root_paths;
    // Folders below the roots (full paths, as the watched paths are built) that are not watched, nor anything below
    // them: an owner's own busy folder would otherwise flood the kernel's queue with its own writes. Their own entry in
    // a watched folder is still reported.
    std::vector<std::string> unwatched_paths;

    File_Watcher() = default;
    ~File_Watcher();
    File_Watcher(const File_Watcher &) = delete;
    File_Watcher &operator=(const File_Watcher &) = delete;
};

struct File_Watcher_Result {
    bool changed = false;     // at least one change was delivered in this call
    bool needs_wait = false;  // changes are still pending
    double wait_seconds = 0;  // until the earliest pending change is due
};

// Stores the settings and creates the non-blocking inotify instance and the read buffer. False, with the error
// "Could not init inotify: %" logged, when inotify cannot be created; the watcher must not be used then.
bool init(File_Watcher &watcher, File_Watcher_Callback callback, void *user_data, File_Change_Event events_to_watch,
          float merge_window_seconds, bool watch_recursively, bool verbose, int32_t event_buffer_size);

// Watches each folder (and, when recursive, every folder below it). False at the first folder that cannot be watched
// ("Could not watch path ...") or when a walk below a root fails ("Couldn’t enumerate dirs in ..."); folders watched
// before stay watched. An empty list succeeds.
bool add_directories(File_Watcher &watcher, std::span<const std::string_view> paths);

// One non-blocking read and decode, then delivery of the changes that are due.
File_Watcher_Result process_changes(File_Watcher &watcher);

// Decodes the inotify records of one read held in `bytes`, merging their changes. A record whose 16-byte header or
// name would run past the end of `bytes` ends the decoding. process_changes calls it on each read; tests and fuzzing
// feed it exact records.
void decode_inotify_events(File_Watcher &watcher, std::span<const uint8_t> bytes);
