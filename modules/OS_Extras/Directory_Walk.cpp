#include "OS_Extras/Directory_Walk.h"

#include <dirent.h>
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

bool walk_folder(Walk &walk, const std::string &folder) {
    Dir_Handle dir(folder);
    if (!dir.get()) {
        int error = errno;
        runtime_log(LOG_FLAG_ERROR, "Failed to open directory '%': % (%)", folder, error, std::strerror(error));
        return false;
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

        struct stat st;
        if (lstat(full_path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            if (!(walk.flags & WALK_FOLLOW_SYMLINKS)) continue;
            if (stat(full_path.c_str(), &st) != 0) continue;  // a dangling link
        }
        bool is_directory = S_ISDIR(st.st_mode);
        if (!is_directory && !S_ISREG(st.st_mode)) continue;

        Directory_Entry entry;
        entry.name = name;
        entry.full_path = full_path;
        entry.size = static_cast<int64_t>(st.st_size);
        entry.is_directory = is_directory;
        bool report = is_directory ? (walk.flags & WALK_FOLDERS) : (walk.flags & WALK_FILES);
        if (report && !walk.visitor(entry)) {
            walk.stopped = true;
            break;
        }
        if (!is_directory || !(walk.flags & WALK_RECURSIVE)) continue;

        Folder_Id id = {st.st_dev, st.st_ino};
        bool is_open = false;
        for (const Folder_Id &open : walk.open_folders) is_open = is_open || open == id;
        if (is_open) continue;
        walk.open_folders.push_back(id);
        // The visitor's view of full_path ends with the visit; the recursion gets its own copy.
        walk_folder(walk, std::string(full_path));
        walk.open_folders.pop_back();
    }
    return true;
}

} // namespace

bool walk_directory(std::string_view path, uint8_t flags, const Directory_Visitor &visitor) {
    std::string root(path);
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    Walk walk{flags, visitor, {}};
    struct stat st;
    if (stat(root.c_str(), &st) == 0) walk.open_folders.push_back({st.st_dev, st.st_ino});
    return walk_folder(walk, root);
}
