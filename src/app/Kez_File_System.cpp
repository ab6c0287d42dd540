/*
 * Splits '/'-separated paths, creates folders, restricts entries to their owner, reads at file
 * offsets and words disk errors. The splitters return views into the caller's path, except the
 * copying variant. Private folder creation builds on the recursive one for missing parents and on
 * the narrowing step for a folder that already exists. Failures come back as false or a short
 * count, with no exception or log line for them.
 */
#include "Kez_File_System.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"

Kez_Path_Traverse kez_path_traverse_noalloc(std::string_view full_path) {
    size_t slash = full_path.find('/');
    if (slash == std::string_view::npos) return {full_path, {}};
    return {full_path.substr(0, slash + 1), full_path.substr(slash + 1)};
}

// A trailing '/' belongs to the name: "/a/b/" gives "/a/" and "b/". The root "/" is all name with
// an empty directory, and so is a path without any other '/'.
Kez_Path_Split kez_path_split_noalloc(std::string_view full_path) {
    if (full_path.empty()) return {};
    size_t search_end = full_path.size() - 1;
    if (full_path.back() == '/') {
        if (search_end == 0) return {{}, full_path};
        search_end--;
    }
    size_t slash = full_path.rfind('/', search_end);
    if (slash == std::string_view::npos) return {{}, full_path};
    return {full_path.substr(0, slash + 1), full_path.substr(slash + 1)};
}

Kez_Path_Split_Copy kez_path_split_alloc(std::string_view full_path) {
    Kez_Path_Split split = kez_path_split_noalloc(full_path);
    return {std::string(split.directory), std::string(split.name)};
}

std::string_view kez_path_get_directory_noalloc(std::string_view full_path) {
    size_t slash = full_path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return full_path.substr(0, slash);
}

namespace {

bool make_directory(const std::string &path) {
    // EEXIST counts as success, so repeating a call or losing a race with another creator isn't a
    // failure.
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

} // namespace

// Tries the full path first and climbs only when that fails, then creates the levels on the way
// back: for "/a/b/" the parent is "/a/". Each parent is shorter, so the recursion ends.
bool kez_create_directory_recursive(std::string_view directory_path) {
    if (directory_path.empty()) return false;
    std::string path(directory_path);
    if (make_directory(path)) return true;
    if (directory_path.size() < 2) return false;
    // The parent ends at the last '/' before the final byte, so a trailing '/' is skipped.
    size_t slash = directory_path.rfind('/', directory_path.size() - 2);
    if (slash == std::string_view::npos) return false;
    if (!kez_create_directory_recursive(directory_path.substr(0, slash + 1))) return false;
    return make_directory(path);
}

bool kez_narrow_to_owner(std::string_view path) {
    // O_NONBLOCK: a FIFO planted there must not hold the process up.
    int fd = open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool is_private = false;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // 077 covers the group and other bits; masking with 07700 clears them and keeps the rest,
        // so 0644 becomes 0600. Working on the open descriptor ensures that the entry checked is
        // the one changed.
        is_private = (st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 07700) == 0;
    }
    close(fd);
    return is_private;
}

bool kez_create_private_directory(std::string_view directory_path) {
    // With a trailing '/' the parent lookup below would return the folder itself: "/a/b/" would
    // give "/a/b". The root keeps its slash.
    std::string path(directory_path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (mkdir(path.c_str(), KEZ_PRIVATE_FOLDER_MODE) == 0) return true;
    if (errno == EEXIST) {
        kez_narrow_to_owner(path);
        return true;
    }
    if (errno != ENOENT) return false;
    std::string_view parent = kez_path_get_directory_noalloc(path);
    // Missing parents get the ordinary mode; only the last folder is created with
    // KEZ_PRIVATE_FOLDER_MODE.
    if (parent.empty() || !kez_create_directory_recursive(std::string(parent) + "/")) return false;
    return mkdir(path.c_str(), KEZ_PRIVATE_FOLDER_MODE) == 0 || errno == EEXIST;
}

// Repeats pread until `size` bytes have arrived, leaving the descriptor's own position alone. A
// result below `size` means end of file or an error, and the caller must compare.
int64_t kez_read_at(int fd, int64_t offset, uint8_t *out, int64_t size) {
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, static_cast<size_t>(size - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

bool kez_path_exists(std::string_view) {
    assert_plain(false);
    return false;
}

bool kez_move_file(std::string_view, std::string_view) {
    assert_plain(false);
    return false;
}

// The leading space lets the text be appended to a message, and error 0 appends nothing. A full
// workspace disk gives " Cause: the workspace's disk is full (...)" with the system's wording in
// the brackets.
std::string kez_file_error_cause(int error, Kez_Disk_Owner owner) {
    if (error == 0) return {};
    const bool server = owner == Kez_Disk_Owner::SERVER;
    std::string_view cause;
    if (error == ENOSPC || error == EDQUOT)
        cause = server ? "no space left on the server's disk" : "the workspace's disk is full";
    else if (error == EROFS)
        cause = server ? "the server folder is read-only" : "the workspace folder is read-only";
    const std::string reason = std::strerror(error);
    if (cause.empty()) return " Cause: " + reason;
    return " Cause: " + std::string(cause) + " (" + reason + ")";
}
