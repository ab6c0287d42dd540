// Whole-file reads and durable writes (see Durable_File.h).
#include "File_Journal/Durable_File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Runtime/Log.h"

namespace durable_file {

namespace {

// An open descriptor, closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded (a failed close can mean lost data).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string c_path(std::string_view path) { return std::string(path); }

} // namespace

Status read_whole(std::string_view path, std::string &out, int64_t max_size) {
    out.clear();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
    Fd fd(::open(c_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return Status::OPEN_FAILED;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Status::IO_FAILED;
    if (!S_ISREG(st.st_mode)) {
        kez_log(Kez_Log_Level::ERROR, "% is not a regular file", path);
        return Status::NOT_REGULAR;
    }
    // The size comes from the file itself: a sparse file of a terabyte must be refused, not allocated.
    if (st.st_size > max_size) {
        kez_log(Kez_Log_Level::ERROR, "% holds % bytes, more than the % bytes such a file may hold", path,
                static_cast<int64_t>(st.st_size), max_size);
        return Status::TOO_LARGE;
    }
    out.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return Status::IO_FAILED;
        }
        if (got == 0) break;
        if (static_cast<int64_t>(out.size()) + got > max_size) {
            kez_log(Kez_Log_Level::ERROR, "% grew past the % bytes such a file may hold while it was read", path,
                    max_size);
            out.clear();
            return Status::TOO_LARGE;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    return Status::OK;
}

int64_t size_or_none(std::string_view path) {
    struct stat st;
    if (::lstat(c_path(path).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool exists(std::string_view path) {
    struct stat st;
    return ::lstat(c_path(path).c_str(), &st) == 0;
}

int64_t size_or_zero(std::string_view path) {
    struct stat st;
    if (::stat(c_path(path).c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

namespace {

// Creates a new file at `path` (relative to the open folder `folder_fd`, or AT_FDCWD) with `mode` and writes `bytes`
// into it; the open descriptor, or -1 with the status. Something already at `path` (a temporary file a stopped run
// left, a link) is removed first, so the mode always applies and a link is never followed.
int create_and_write(int folder_fd, const std::string &path, std::string_view bytes, mode_t mode, Status &status) {
    int fd = ::openat(folder_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST && ::unlinkat(folder_fd, path.c_str(), 0) == 0)
        fd = ::openat(folder_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        status = Status::OPEN_FAILED;
        return -1;
    }
    const char *data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t put = ::write(fd, data, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            const int error = errno;  // the caller names the cause: a full disk, not what the clean-up met
            ::close(fd);
            ::unlinkat(folder_fd, path.c_str(), 0);
            errno = error;
            status = Status::IO_FAILED;
            return -1;
        }
        data += put;
        left -= static_cast<size_t>(put);
    }
    status = Status::OK;
    return fd;
}

} // namespace

Status write_new(std::string_view path, std::string_view bytes, mode_t mode) {
    std::string p = c_path(path);
    Status status = Status::OK;
    Fd fd(create_and_write(AT_FDCWD, p, bytes, mode, status));
    if (!fd.ok()) return status;
    // The data must be on the device before a rename can make this file the destination: otherwise a power loss
    // can leave an empty destination where the old file was.
    if (::fsync(fd.get()) != 0) status = Status::SYNC_FAILED;
    if (!fd.close() && status == Status::OK) status = Status::SYNC_FAILED;
    if (status != Status::OK) ::unlink(p.c_str());
    return status;
}

Status write_new_unsynced(std::string_view path, std::string_view bytes, mode_t mode, int &fd) {
    Status status = Status::OK;
    fd = create_and_write(AT_FDCWD, c_path(path), bytes, mode, status);
    return status;
}

Status write_new_unsynced_at(int folder_fd, std::string_view path, std::string_view bytes, mode_t mode, int &fd) {
    if (folder_fd < 0) return write_new_unsynced(path, bytes, mode, fd);
    Status status = Status::OK;
    fd = create_and_write(folder_fd, c_path(name_of(path)), bytes, mode, status);
    return status;
}

bool sync_and_close(std::span<const int> fds) {
    bool synced = true;
    // Asking for the writeback of every file first lets the file system allocate and write them together; the
    // fsyncs that follow then mostly find their data and metadata already committed.
    for (int fd : fds) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int fd : fds) {
        if (::fsync(fd) != 0) synced = false;
        if (::close(fd) != 0) synced = false;
    }
    return synced;
}

bool rename_over(std::string_view from, std::string_view to) {
    return ::rename(c_path(from).c_str(), c_path(to).c_str()) == 0;
}

bool rename_no_replace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a hard link is refused just the same when `to` exists.
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

bool remove(std::string_view path) { return ::unlink(c_path(path).c_str()) == 0; }

std::string_view folder_of(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "./";
    return path.substr(0, slash + 1);
}

std::string_view name_of(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int open_folder(std::string_view folder) {
    return ::open(c_path(folder.empty() ? std::string_view("./") : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_folder_at(int parent_fd, std::string_view name, bool create) {
    const std::string n = c_path(name);
    // Made first: a folder asked to be created is mostly a new one, and one already there costs a refused mkdirat.
    if (create && ::mkdirat(parent_fd, n.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(parent_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Rename_At rename_at(int folder_fd, std::string_view from_name, std::string_view to_name, int64_t &old_size) {
    const std::string from = c_path(from_name);
    const std::string to = c_path(to_name);
    old_size = 0;
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return Rename_At::MOVED;
    if (errno == ENOENT) return Rename_At::NO_SOURCE;
    if (errno != EEXIST) return Rename_At::UNSUPPORTED;
    struct stat st;
    if (::fstatat(folder_fd, to.c_str(), &st, 0) == 0) old_size = static_cast<int64_t>(st.st_size);
    if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0) return Rename_At::MOVED;
    return errno == ENOENT ? Rename_At::NO_SOURCE : Rename_At::FAILED;
}

bool sync_folder(std::string_view folder) {
    Fd fd(::open(c_path(folder.empty() ? std::string_view("./") : folder).c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return false;
    return ::fsync(fd.get()) == 0;
}

Entry entry_at(std::string_view path) {
    struct stat st;
    if (::lstat(c_path(path).c_str(), &st) != 0) return Entry::NONE;
    return S_ISREG(st.st_mode) ? Entry::FILE : Entry::OTHER;
}

} // namespace durable_file
