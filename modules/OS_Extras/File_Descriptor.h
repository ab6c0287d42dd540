// Owned POSIX file descriptors, and the folder operations that must never be led out of a tree by a symbolic link.
//
// A File_Descriptor closes what it holds when it ends or when another descriptor is moved into it; -1 means none.
// The folder helpers work relative to an open folder (openat, unlinkat) and open every component with O_NOFOLLOW, so
// that a link planted anywhere below the starting folder, before or during the operation, is never followed: a link
// on the way fails the open, and a link met while removing a tree is removed as an entry, never descended into.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

class File_Descriptor {
public:
    File_Descriptor() = default;
    explicit File_Descriptor(int fd) : fd_(fd) {}
    ~File_Descriptor() { reset(); }
    File_Descriptor(File_Descriptor &&other) noexcept : fd_(other.release()) {}
    File_Descriptor &operator=(File_Descriptor &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    File_Descriptor(const File_Descriptor &) = delete;
    File_Descriptor &operator=(const File_Descriptor &) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; a failure is logged as a runtime error ("Could not open file %: error %, %") and
// gives a closed descriptor with errno kept.
File_Descriptor open_file_logged(std::string_view path, int flags, mode_t mode = 0);

// Opens the folder `relative_folder` below the folder `root` (which is opened as given, links included): every
// component of `relative_folder` is opened with O_NOFOLLOW, so a component that is a symbolic link (errno ELOOP), or
// not a folder (ENOTDIR), fails the open. `relative_folder` is a relative path of components separated by '/' (a
// trailing '/' allowed; empty opens `root` itself); an empty, "." or ".." component fails (errno EINVAL). Nothing is
// created, nothing logged.
File_Descriptor open_folder_below(std::string_view root, std::string_view relative_folder);

// Removes the entry `name` of the open folder `parent_fd` with everything below it: a folder is emptied and removed,
// any other entry (a symbolic link included) is unlinked; links are never followed. True when the entry is gone
// afterwards (also when there was none). With `removed_bytes`, the sizes of the regular files unlinked are added to it.
bool remove_tree_at(int parent_fd, std::string_view name, int64_t *removed_bytes = nullptr);
