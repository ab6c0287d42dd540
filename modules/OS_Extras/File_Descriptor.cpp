/*
 * Opens files and folders as owned descriptors and deletes trees relative to them. remove_tree_at
 * and empty_folder call each other: the first tries a plain unlink and opens the entry as a folder
 * only when that is refused, the second lists the open folder and hands each name back. Each level
 * keeps two descriptors, the folder and its listing, open during the recursion.
 */
#include "OS_Extras/File_Descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Runtime/Log.h"

// Being handed the descriptor already held closes nothing; closing it would leave a dead number
// stored.
void File_Descriptor::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

File_Descriptor open_file_logged(std::string_view path, int flags, mode_t mode) {
    std::string terminated(path);
    int fd = ::open(terminated.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        int error = errno;
        runtime_log(LOG_FLAG_ERROR, "Could not open file %: error %, %", path, error, std::strerror(error));
        errno = error;
    }
    return File_Descriptor(fd);
}

File_Descriptor open_folder_below(std::string_view root, std::string_view relative_folder) {
    std::string root_path(root.empty() ? std::string_view(".") : root);
    File_Descriptor folder(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (folder.is_open() && !relative_folder.empty()) {
        size_t slash = relative_folder.find('/');
        std::string component(relative_folder.substr(0, slash));
        // With "a/b/" the rest goes from "b/" to empty, which ends the loop after b; "a//b" yields
        // an empty component and fails.
        relative_folder = slash == std::string_view::npos ? std::string_view() : relative_folder.substr(slash + 1);
        if (component.empty() || component == "." || component == "..") {
            errno = EINVAL;
            return {};
        }
        int next = ::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOTDIR) {
            // O_DIRECTORY reports a link as "not a folder": tell the two apart for the caller.
            struct stat status {};
            const bool is_link = ::fstatat(folder.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(status.st_mode);
            errno = is_link ? ELOOP : ENOTDIR;
        }
        const int error = errno;
        // The parent is closed only after the child was opened relative to it; a failed open
        // stores -1, which ends the loop. The close may alter errno, hence the copy.
        folder.reset(next);
        errno = error;
    }
    return folder;
}

namespace {

struct Dir_Closer {
    DIR *dir;
    ~Dir_Closer() {
        if (dir) closedir(dir);
    }
};

// Unlinks every entry of the open folder (descending into sub-folders); the folder itself stays.
bool empty_folder(int folder_fd, int64_t *removed_bytes) {
    // closedir closes the descriptor given to fdopendir, while folder_fd belongs to the caller and
    // is still needed for the removals.
    int listing_fd = ::dup(folder_fd);
    if (listing_fd < 0) return false;
    Dir_Closer dir{fdopendir(listing_fd)};
    if (!dir.dir) {
        ::close(listing_fd);
        return false;
    }
    // Names first, removals after: removing entries while listing may skip some.
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir.dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    bool emptied = true;
    // The call stands left of && so that one failure does not keep the remaining names from being
    // tried.
    for (const std::string &name : names) emptied = remove_tree_at(folder_fd, name, removed_bytes) && emptied;
    return emptied;
}

} // namespace

bool remove_tree_at(int parent_fd, std::string_view name, int64_t *removed_bytes) {
    std::string entry(name);
    if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos) return false;
    struct stat status {};
    const bool is_file = removed_bytes && ::fstatat(parent_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(status.st_mode);
    if (::unlinkat(parent_fd, entry.c_str(), 0) == 0) {
        if (is_file) *removed_bytes += static_cast<int64_t>(status.st_size);
        return true;
    }
    if (errno == ENOENT) return true;
    // Linux refuses to unlink a folder with EISDIR, POSIX names EPERM; when EPERM concerns a
    // non-folder, the O_DIRECTORY open below fails.
    if (errno != EISDIR && errno != EPERM) return false;
    File_Descriptor folder(::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) return false;
    // The result can be dropped: anything left inside makes the final AT_REMOVEDIR fail.
    empty_folder(folder.get(), removed_bytes);
    folder.reset();
    return ::unlinkat(parent_fd, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}
