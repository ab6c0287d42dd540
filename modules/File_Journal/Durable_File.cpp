// Whole-file reads and durable writes (see Durable_File.h).
#include "File_Journal/Durable_File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

Status read_whole(std::string_view path, std::string &out) {
    out.clear();
    Fd fd(::open(c_path(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return Status::OPEN_FAILED;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return Status::IO_FAILED;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return Status::IO_FAILED;
        }
        if (got == 0) break;
        out.append(chunk, static_cast<size_t>(got));
    }
    return Status::OK;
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

Status write_new(std::string_view path, std::string_view bytes, mode_t mode) {
    std::string p = c_path(path);
    ::unlink(p.c_str());
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.ok()) return Status::OPEN_FAILED;
    const char *data = bytes.data();
    size_t left = bytes.size();
    Status status = Status::OK;
    while (left > 0) {
        ssize_t put = ::write(fd.get(), data, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            status = Status::IO_FAILED;
            break;
        }
        data += put;
        left -= static_cast<size_t>(put);
    }
    // The data must be on the device before a rename can make this file the destination: otherwise a power loss
    // can leave an empty destination where the old file was.
    if (status == Status::OK && ::fsync(fd.get()) != 0) status = Status::SYNC_FAILED;
    if (!fd.close() && status == Status::OK) status = Status::SYNC_FAILED;
    if (status != Status::OK) ::unlink(p.c_str());
    return status;
}

bool rename_over(std::string_view from, std::string_view to) {
    return ::rename(c_path(from).c_str(), c_path(to).c_str()) == 0;
}

bool remove(std::string_view path) { return ::unlink(c_path(path).c_str()) == 0; }

std::string_view folder_of(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "./";
    return path.substr(0, slash + 1);
}

bool sync_folder(std::string_view folder) {
    Fd fd(::open(c_path(folder.empty() ? std::string_view("./") : folder).c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return false;
    return ::fsync(fd.get()) == 0;
}

std::string resolve_folder(std::string_view folder) {
    std::string resolved(PATH_MAX, '\0');
    if (!::realpath(c_path(folder.empty() ? std::string_view("./") : folder).c_str(), resolved.data())) return {};
    resolved.resize(std::char_traits<char>::length(resolved.c_str()));
    if (!resolved.ends_with('/')) resolved += '/';
    return resolved;
}

Entry entry_at(std::string_view path) {
    struct stat st;
    if (::lstat(c_path(path).c_str(), &st) != 0) return Entry::NONE;
    return S_ISREG(st.st_mode) ? Entry::FILE : Entry::OTHER;
}

} // namespace durable_file
