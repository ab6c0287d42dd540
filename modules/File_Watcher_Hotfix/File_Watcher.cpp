#include "File_Watcher_Hotfix/File_Watcher.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"
#include "OS_Extras/Directory_Walk.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// An inotify record: s32 wd, u32 mask, u32 cookie, u32 len, then `len` bytes of NUL-padded name.
constexpr int64_t EVENT_HEADER_SIZE = 16;
static_assert(sizeof(inotify_event) == EVENT_HEADER_SIZE);
// A read needs room for at least one whole record, or the kernel refuses it and the queue never drains.
constexpr int32_t MIN_BUFFER_SIZE = EVENT_HEADER_SIZE + NAME_MAX + 1;

constexpr File_Change_Event NO_EVENTS{};

uint32_t watch_mask(File_Change_Event events) {
    uint32_t mask = 0;
    if (has_any(events, File_Change_Event::ADDED)) mask |= IN_CREATE;
    if (has_any(events, File_Change_Event::MODIFIED)) mask |= IN_MODIFY | IN_CLOSE_WRITE;
    if (has_any(events, File_Change_Event::MOVED)) mask |= IN_MOVED_TO | IN_MOVE_SELF;
    if (has_any(events, File_Change_Event::ATTRIBUTES_CHANGED)) mask |= IN_ATTRIB;
    // Moves away are watched with removals: to the tree they are one.
    if (has_any(events, File_Change_Event::REMOVED)) mask |= IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF;
    return mask;
}
static_assert(IN_CREATE == 0x100 && (IN_MODIFY | IN_CLOSE_WRITE) == 0xA && (IN_MOVED_TO | IN_MOVE_SELF) == 0x880 &&
              IN_ATTRIB == 0x4 && (IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF) == 0x640 && IN_Q_OVERFLOW == 0x4000);

File_Change_Event translate_mask(uint32_t mask) {
    File_Change_Event flags = NO_EVENTS;
    if (mask & IN_CREATE) flags |= File_Change_Event::ADDED;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= File_Change_Event::MODIFIED;
    if (mask & IN_MOVED_FROM) flags |= File_Change_Event::MOVED | File_Change_Event::MOVED_FROM;
    if (mask & (IN_MOVED_TO | IN_MOVE_SELF)) flags |= File_Change_Event::MOVED | File_Change_Event::MOVED_TO;
    if (mask & IN_ATTRIB) flags |= File_Change_Event::ATTRIBUTES_CHANGED;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) flags |= File_Change_Event::REMOVED;
    if (mask & IN_Q_OVERFLOW) flags |= File_Change_Event::SCAN_CHILDREN;
    return flags;
}

std::string hex_text(uint32_t value) {
    char digits[8];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value, 16);
    return std::string(digits, end.ptr);
}

// Error lines carry the error flag; the verbose diagnostics go to the same sink without one.
template <class... Args>
void log_verbose(const File_Watcher &watcher, std::string_view format, const Args &...args) {
    if (watcher.verbose) runtime_log(0, format, args...);
}

bool add_single_directory_linux(File_Watcher &watcher, std::string_view path) {
    std::string path_z(path);
    int wd = inotify_add_watch(watcher.inotify_instance, path_z.c_str(), watch_mask(watcher.events_to_watch));
    if (wd < 0) {
        int error = errno;
        runtime_log(LOG_FLAG_ERROR, "Could not watch path \"%\": %", path, error);
        return false;
    }
    auto found = watcher.watch_paths.find(wd);
    if (found != watcher.watch_paths.end()) {
        // The kernel gives one descriptor per folder: the same folder again, or a new one on a dropped descriptor.
        log_verbose(watcher, "Watch % for \"%\" already exists", wd, path);
        if (found->second == path) return true;
        log_verbose(watcher, "Replacing path for watch %: \"%\" -> \"%\"", wd, found->second, path);
        found->second = std::move(path_z);
        return true;
    }
    log_verbose(watcher, "Adding watch % for \"%\"", wd, path);
    watcher.watch_paths.emplace(wd, std::move(path_z));
    return true;
}

bool is_unwatched(const File_Watcher &watcher, std::string_view path) {
    return std::find(watcher.unwatched_paths.begin(), watcher.unwatched_paths.end(), path) !=
           watcher.unwatched_paths.end();
}

// Watches every folder below `path` but the unwatched ones and what they hold; false when a walk or a watch failed.
bool watch_below(File_Watcher &watcher, std::string_view path) {
    bool success = true;
    std::vector<std::string> folders;
    const bool walked = walk_directory(path, WALK_FOLDERS, [&](const Directory_Entry &entry) {
        if (!is_unwatched(watcher, entry.full_path)) folders.emplace_back(entry.full_path);
        return true;
    });
    for (const std::string &folder : folders) {
        if (!add_single_directory_linux(watcher, folder) || !watch_below(watcher, folder)) success = false;
    }
    return walked && success;
}

bool add_directories_linux(File_Watcher &watcher, std::span<const std::string_view> paths) {
    for (std::string_view path : paths)
        if (!is_unwatched(watcher, path) && !add_single_directory_linux(watcher, path)) return false;
    if (!watcher.watch_recursively) return true;

    for (std::string_view path : paths) {
        if (is_unwatched(watcher, path)) continue;
        struct stat st;
        if (stat(std::string(path).c_str(), &st) != 0) {
            log_verbose(watcher, "Couldn’t check if \"%\" is a directory", path);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (!watch_below(watcher, path)) {
            runtime_log(LOG_FLAG_ERROR, "Couldn’t enumerate dirs in \"%\"", path);
            return false;
        }
    }
    return true;
}

// The watched folder's path, or that path, "/" and the name; false when the descriptor is not watched.
bool get_full_name(const File_Watcher &watcher, int32_t wd, std::string_view name, std::string &full_path) {
    auto found = watcher.watch_paths.find(wd);
    if (found == watcher.watch_paths.end()) return false;
    full_path.assign(found->second);
    if (!name.empty()) {
        full_path.push_back('/');
        full_path.append(name);
    }
    return true;
}

void add_change(File_Watcher &watcher, std::string_view full_path, File_Change_Event flags) {
    const double now = monotonic_seconds();
    for (File_Change &change : watcher.changes) {
        if (change.full_path != full_path) continue;
        log_verbose(watcher, "Deduplicating changes for %: % + %", full_path, change.events, flags);
        change.events |= flags;
        // A path that keeps changing waits until it has been quiet for the whole window.
        change.time_of_last_change = now;
        return;
    }
    char *copy = static_cast<char *>(watcher.pool.allocate(std::max<size_t>(full_path.size(), 1), 1));
    std::memcpy(copy, full_path.data(), full_path.size());
    watcher.changes.push_back({std::string_view(copy, full_path.size()), flags, now});
    log_verbose(watcher, "Change for '%' issued at time %.", full_path, now);
}

void handle_event(File_Watcher &watcher, int32_t wd, uint32_t mask, std::string_view name, std::string &full_path) {
    log_verbose(watcher, "Received notify: % (mask: 0x%)", wd, hex_text(mask));
    const File_Change_Event flags = translate_mask(mask);
    const bool overflow = mask & IN_Q_OVERFLOW;
    if (flags == NO_EVENTS) {
        log_verbose(watcher, "discarded mask % for \"%\"", mask, name);
        return;
    }
    log_verbose(watcher, "Action '%' on name '%':", flags, name);

    if (overflow) {
        // Lost events name no watch: the owner rescans from the first root. Folders created while events were lost
        // were never watched, so the roots are walked again (folders already watched keep their descriptors).
        full_path.assign(watcher.root_paths.empty() ? std::string_view() : watcher.root_paths.front());
        if (watcher.watch_recursively && !watcher.root_paths.empty()) {
            std::vector<std::string_view> roots(watcher.root_paths.begin(), watcher.root_paths.end());
            add_directories_linux(watcher, roots);
        }
    } else if (!get_full_name(watcher, wd, name, full_path)) {
        runtime_log(LOG_FLAG_ERROR, "Could not assemble full name for \"%\" from event %", name, wd);
        return;
    }

    // A folder created or moved into the tree is watched with everything below it. A link is not a folder here:
    // links are never followed below the roots. Only what the event names a folder is looked at: a file costs no
    // look at the disk.
    struct stat st;
    if (watcher.watch_recursively && (mask & IN_ISDIR) &&
        has_any(flags, File_Change_Event::ADDED | File_Change_Event::MOVED) && lstat(full_path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        std::string_view folder = full_path;
        add_directories_linux(watcher, {&folder, 1});
    }
    add_change(watcher, full_path, flags);
}

void process_changes_linux(File_Watcher &watcher) {
    if (watcher.inotify_instance < 0 || !watcher.inotify_data) {
        assert_and_break(false, "The File_Watcher has no inotify instance");
        return;
    }
    ssize_t count = read(watcher.inotify_instance, watcher.inotify_data.get(), static_cast<size_t>(watcher.buffer_size));
    if (count < 0) {
        int error = errno;
        watcher.inotify_bytes_read = 0;
        if (error != EAGAIN && error != EWOULDBLOCK)
            runtime_log(LOG_FLAG_ERROR, "Could not read inotify events: %", error);
        return;
    }
    watcher.inotify_bytes_read = count;
    decode_inotify_events(watcher, {watcher.inotify_data.get(), static_cast<size_t>(count)});
}

File_Watcher_Result emit_changes(File_Watcher &watcher) {
    File_Watcher_Result result;
    if (watcher.changes.empty()) return result;
    const double now = monotonic_seconds();
    double earliest_wait_time = watcher.merge_window_seconds;
    for (size_t i = 0; i < watcher.changes.size();) {
        double wait_time = watcher.merge_window_seconds - (now - watcher.changes[i].time_of_last_change);
        if (wait_time > 0) {
            earliest_wait_time = std::min(earliest_wait_time, wait_time);
            i++;
            continue;
        }
        // The callback gets its own copy: the list may grow while it runs.
        const File_Change change = watcher.changes[i];
        if (watcher.callback) watcher.callback(watcher, change, watcher.user_data);
        result.changed = true;
        // The last change takes the delivered one's slot and is examined next.
        if (i < watcher.changes.size()) {
            watcher.changes[i] = watcher.changes.back();
            watcher.changes.pop_back();
        }
    }
    if (watcher.changes.empty()) {
        std::pmr::vector<File_Change>(&watcher.pool).swap(watcher.changes);
        watcher.pool.release();
    }
    result.needs_wait = !watcher.changes.empty();
    result.wait_seconds = earliest_wait_time;
    return result;
}

} // namespace

File_Watcher::~File_Watcher() {
    if (inotify_instance >= 0) close(inotify_instance);
}

bool init(File_Watcher &watcher, File_Watcher_Callback callback, void *user_data, File_Change_Event events_to_watch,
          float merge_window_seconds, bool watch_recursively, bool verbose, int32_t event_buffer_size) {
    watcher.callback = callback;
    watcher.user_data = user_data;
    watcher.events_to_watch = events_to_watch;
    watcher.merge_window_seconds = merge_window_seconds;
    watcher.watch_recursively = watch_recursively;
    watcher.verbose = verbose;
    watcher.buffer_size = std::max(event_buffer_size, MIN_BUFFER_SIZE);

    int instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (instance < 0) {
        int error = errno;
        runtime_log(LOG_FLAG_ERROR, "Could not init inotify: %", error);
        std::pmr::vector<File_Change>(&watcher.pool).swap(watcher.changes);
        watcher.pool.release();
        return false;
    }
    if (watcher.inotify_instance >= 0) close(watcher.inotify_instance);
    watcher.inotify_instance = instance;
    watcher.inotify_data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(watcher.buffer_size));
    return true;
}

bool add_directories(File_Watcher &watcher, std::span<const std::string_view> paths) {
    assert_and_break(watcher.callback, "You must call init() on the File_Watcher before add_directories()!");
    for (std::string_view path : paths)
        if (std::find(watcher.root_paths.begin(), watcher.root_paths.end(), path) == watcher.root_paths.end())
            watcher.root_paths.emplace_back(path);
    return add_directories_linux(watcher, paths);
}

File_Watcher_Result process_changes(File_Watcher &watcher) {
    assert_and_break(watcher.callback, "You must call init() on the File_Watcher before process_changes()!");
    process_changes_linux(watcher);
    return emit_changes(watcher);
}

void decode_inotify_events(File_Watcher &watcher, std::span<const uint8_t> bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    std::string full_path;
    watcher.inotify_cursor = 0;
    while (watcher.inotify_cursor < size) {
        const int64_t at = watcher.inotify_cursor;
        // The kernel hands out whole records only; any other buffer ends at the first record that runs past it.
        if (size - at < EVENT_HEADER_SIZE) break;
        inotify_event header;
        std::memcpy(&header, bytes.data() + at, EVENT_HEADER_SIZE);
        const int64_t name_size = header.len;
        if (name_size > size - at - EVENT_HEADER_SIZE) break;
        const char *name_bytes = reinterpret_cast<const char *>(bytes.data() + at + EVENT_HEADER_SIZE);
        std::string_view name(name_bytes, strnlen(name_bytes, static_cast<size_t>(name_size)));
        handle_event(watcher, header.wd, header.mask, name, full_path);
        watcher.inotify_cursor = at + EVENT_HEADER_SIZE + name_size;
    }
}
