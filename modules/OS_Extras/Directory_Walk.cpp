#include "OS_Extras/Directory_Walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Runtime/Log.h"

namespace {

struct Folder_Id {
    dev_t device;
    ino_t inode;
    bool operator==(const Folder_Id &) const = default;
};

struct Walk {
    uint8_t flags;
    const Directory_Visitor &visitor;
    // The folders from the root down to the one being listed, to stop link loops.
    std::vector<Folder_Id> open_folders;
    bool stopped = false;
};

class Dir_Handle {
public:
    explicit Dir_Handle(const std::string &path) : dir_(opendir(path.c_str())) {}
    ~Dir_Handle() {
        if (dir_) closedir(dir_);
    }
    Dir_Handle(const Dir_Handle &) = delete;
    Dir_Handle &operator=(const Dir_Handle &) = delete;
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// Pops the folder pushed for loop detection when its listing ends.
struct Open_Folder_Guard {
    std::vector<Folder_Id> *open_folders = nullptr;
    ~Open_Folder_Guard() {
        if (open_folders) open_folders->pop_back();
    }
};

bool walk_folder(Walk &walk, const std::string &folder) {
    Dir_Handle dir(folder);
    if (!dir.get()) {
        int error = errno;
        runtime_log(LOG_FLAG_ERROR, "Failed to open directory '%': % (%)", folder, error, std::strerror(error));
        return false;
    }
    int dir_fd = dirfd(dir.get());
    const bool follow_links = walk.flags & WALK_FOLLOW_SYMLINKS;

    // Only a followed link can lead back into a folder being walked, so only then is the folder's identity needed.
    Open_Folder_Guard guard;
    if (follow_links) {
        struct stat st;
        if (fstat(dir_fd, &st) == 0) {
            Folder_Id id = {st.st_dev, st.st_ino};
            for (const Folder_Id &open : walk.open_folders)
                if (open == id) return true;
            walk.open_folders.push_back(id);
            guard.open_folders = &walk.open_folders;
        }
    }

    std::string full_path;
    while (!walk.stopped) {
        errno = 0;
        dirent *item = readdir(dir.get());
        if (!item) break;
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;

        full_path.assign(folder);
        full_path.push_back('/');
        full_path.append(name);

        // The listing gives the type on most file systems; the status is read only when it does not, when a link
        // is followed, or when a reported file needs its size. A tree of many files thus costs no stat per file.
        unsigned char type = item->d_type;
        struct stat st {};
        bool have_status = false;
        if (type == DT_UNKNOWN) {
            if (fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = IFTODT(st.st_mode);
            have_status = true;
        }
        if (type == DT_LNK) {
            if (!follow_links) continue;
            if (stat(full_path.c_str(), &st) != 0) continue;  // a dangling link
            type = IFTODT(st.st_mode);
            have_status = true;
        }
        bool is_directory = type == DT_DIR;
        if (!is_directory && type != DT_REG) continue;

        bool report = is_directory ? (walk.flags & WALK_FOLDERS) : (walk.flags & WALK_FILES);
        if (report && !is_directory && !have_status) {
            if (fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        }

        if (report) {
            Directory_Entry entry;
            entry.name = name;
            entry.full_path = full_path;
            entry.size = is_directory ? 0 : static_cast<int64_t>(st.st_size);
            entry.is_directory = is_directory;
            if (!walk.visitor(entry)) {
                walk.stopped = true;
                break;
            }
        }
        if (!is_directory || !(walk.flags & WALK_RECURSIVE)) continue;
        // The visitor's view of full_path ends with the visit; the recursion gets its own copy.
        walk_folder(walk, std::string(full_path));
    }
    return true;
}

} // namespace

bool walk_directory(std::string_view path, uint8_t flags, const Directory_Visitor &visitor) {
    std::string root(path);
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    Walk walk{flags, visitor, {}};
    return walk_folder(walk, root);
}
