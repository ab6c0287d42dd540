// Reconcile: the workspace file tree brought in line with the disk, by a full walk or by the update of one path (see
// Kez_Client.h).
//
// A walk holds the descriptor of every folder on its descent path open: a folder is listed with getdents64 into one
// buffer, each name's status is read relative to its folder (fstatat, links followed), each sub-folder opened
// relative to its parent, and a folder whose device and inode equal those of a folder on that path is not entered
// again. A link is followed only to a place inside the workspace root (compared by real path); one that leads out is
// left out with a warning. Between creating entries and linking them into their folder, a walk keeps handles only:
// creating an entry may grow the table. A folder's collections and the name strings live in the tick's temporary
// storage, handed back when the walk returns.
//
// Files change while a walk runs. A name listed but gone by the time its status is read was deleted or renamed, and
// the watcher reports it; a name whose status cannot be read, or a sub-folder that cannot be listed, is left out of
// the tree alone, so an unreadable corner never makes the tracked files around it look deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Lock.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Context.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Event = File_Change_Event;
using Status = Kez_Workspace_File_Status;

constexpr size_t STACK_ROOM = 1'024;  // names and children the walk's stacks have room for before they grow
constexpr size_t LISTING_BUFFER_SIZE = 32'768;  // bytes of listing records read at a time

// The tick's temporary storage as a memory resource for one walk; everything taken is handed back when it ends.
class Tick_Memory final : public std::pmr::memory_resource {
public:
    Tick_Memory() : storage_(*context.temporary_storage), mark_(storage_.mark()) {}
    ~Tick_Memory() override { storage_.release(mark_); }
    Tick_Memory(const Tick_Memory &) = delete;
    Tick_Memory &operator=(const Tick_Memory &) = delete;

    // A copy of `text` followed by a 0 byte, so that it can name a file to the system.
    std::string_view copy_name(std::string_view text) {
        char *bytes = static_cast<char *>(storage_.allocate(text.size() + 1));
        std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
        return {bytes, text.size()};
    }

private:
    void *do_allocate(size_t bytes, size_t alignment) override {
        // The storage hands out 16-byte aligned memory; nothing here asks for more.
        assert_and_break(alignment <= 16, "Temporary storage cannot align to % bytes", alignment);
        return storage_.allocate(bytes);
    }
    void do_deallocate(void *, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

    Temp_Storage &storage_;
    Temp_Storage::Mark mark_;
};

// Appends the key form of `text` (utf8_to_lower_unique): ASCII text folds its 26 letters in place, anything else goes
// through the whole mapping.
template <class String>
void append_key(String &out, std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            out.append(utf8_to_lower_unique(text));
            return;
        }
    }
    const size_t at = out.size();
    out.append(text);
    for (size_t i = at; i < out.size(); i++)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

std::string key_of(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    append_key(key, text);
    return key;
}

// The folder part of a relative path: up to and including the last "/" before its final byte; empty at the root.
std::string_view folder_of(std::string_view relative_path) {
    if (relative_path.size() < 2) return {};
    const size_t slash = relative_path.rfind('/', relative_path.size() - 2);
    return slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash + 1);
}

bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

Kez_OS_File_Stats stats_of(const struct stat &st) {
    Kez_OS_File_Stats stats;
    stats.st = st;
    return stats;
}

void record_ignore(Kez_Workspace &workspace, Kez_Client_Reconcile *run, std::string_view relative_path_norm,
                   Kez_Ignore ignore) {
    if (!run || !run->ignore_cache || relative_path_norm.empty() || !workspace.owner) return;
    run->ignore_cache->data_list.push_back(
        {string_cache_get(&workspace.owner->string_cache, relative_path_norm), ignore});
}

void add_size_up_the_chain(Kez_Workspace &workspace, Flat_Array_Locator folder_id, int64_t size) {
    for (Kez_Workspace_File *folder = get(workspace, folder_id); folder; folder = get(workspace, folder->parent))
        folder->fs_data.size += size;
}

// Unlinks an entry from its folder (when it has one) and destroys it with everything below it.
void remove_entry(Kez_Workspace &workspace, Kez_Workspace_File *ws_file, bool was_removed, bool discard_cached_data) {
    if (Kez_Workspace_File *parent = get(workspace, ws_file->parent))
        kez_workspace_remove_child(workspace, *parent, *ws_file);
    kez_ws_file_db_destroy(workspace, ws_file, was_removed, discard_cached_data, false);
}

// The entry of a key-form path; the root for the empty path.
Kez_Workspace_File *entry_of(Kez_Workspace &workspace, std::string_view relative_path_norm) {
    if (relative_path_norm.empty()) return get(workspace, workspace.ws_file_db.root_id);
    return kez_workspace_get_with_relative_path_norm(workspace, relative_path_norm);
}

// ---- links out of the workspace -------------------------------------------------------------------------------------
//
// A symbolic link is followed only while what it leads to stays inside the workspace root: a link to "..", or to any
// folder or file elsewhere, would put the user's other files (saved logins, a server's private key) into the
// workspace's changes. Such a link is neither walked nor listed; the walk says so once per link and walk, unless the
// ignore patterns leave the link out anyway.

// The real path of `path` (every link on the way followed, no final "/"); empty when it cannot be resolved.
std::string real_path_of(const std::string &path) {
    const std::unique_ptr<char, void (*)(void *)> resolved(::realpath(path.c_str(), nullptr), ::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Whether the real path `path` is `root` itself or lies below it, compared by whole components: "/a/ws2" is not
// below "/a/ws".
bool is_within(std::string_view root, std::string_view path) {
    if (root == "/") return path.starts_with('/');
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// Where a name leads, seen from the workspace root.
struct Link_Target {
    enum class Place : uint8_t { INSIDE, OUTSIDE, UNRESOLVED } place = Place::INSIDE;
    std::string real_path;  // of the target, when it resolves
    int error = 0;          // why it does not resolve
};
using Place = Link_Target::Place;

// `real_root` is the workspace root's real path (empty when it could not be resolved: then nothing is inside).
Link_Target link_target(std::string_view real_root, const std::string &full_path) {
    Link_Target target{Place::UNRESOLVED, real_path_of(full_path)};
    if (target.real_path.empty()) {
        target.error = errno;
        return target;
    }
    const bool inside = !real_root.empty() && is_within(real_root, target.real_path);
    target.place = inside ? Place::INSIDE : Place::OUTSIDE;
    return target;
}

// The .kez_ignore line that names exactly this path ("#" would start a comment).
std::string ignore_line_of(std::string_view relative_path) {
    std::string line;
    for (char c : relative_path) {
        if (c == '#') line.push_back('\\');
        line.push_back(c);
    }
    return line;
}

void warn_link_outside(const Kez_Workspace &workspace, std::string_view relative_path, std::string_view target) {
    kez_log(Kez_Log_Level::WARN,
            "Leaving %0% out of the workspace, it is a symbolic link to % outside the workspace; add the line \"%\" "
            "to .kez_ignore to leave it out without this warning",
            workspace.path, relative_path, target, ignore_line_of(relative_path));
}

void warn_case_twin(const Kez_Workspace &workspace, std::string_view left_out, std::string_view kept) {
    kez_log(Kez_Log_Level::WARN, "Leaving %0% out of the workspace, its name differs from %0% only in letter case",
            workspace.path, left_out, workspace.path, kept);
}

Kez_Ws_File_Process_Result process_file(Kez_Workspace &workspace, std::string_view relative_path,
                                        std::string_view relative_path_norm, const Kez_OS_File_Stats *os_file_stats,
                                        Kez_Ignore ignore, Kez_Client_Reconcile *run, Kez_Project *project,
                                        Kez_Branch *branch) {
    if (ignore != Kez_Ignore::NOT_IGNORED) {
        record_ignore(workspace, run, relative_path_norm, ignore);
        return {};
    }
    Kez_OS_File_Stats read;
    if (!os_file_stats) {
        if (::stat(kez_workspace_get_path_talloc(workspace, relative_path).c_str(), &read.st) != 0) {
            record_ignore(workspace, run, relative_path_norm, ignore);
            return {nullptr, true};
        }
        os_file_stats = &read;
    }
    Kez_Workspace_File_Create_Data data;
    data.relative_path = relative_path;
    data.relative_path_norm = relative_path_norm;
    data.size = kez_get_os_file_size(*os_file_stats);
    data.time = kez_get_os_file_time(*os_file_stats);
    if (branch && project)
        data.asset_id = kez_project_get_asset_id(*project, relative_path_norm, /*is_relative_path_norm=*/true);
    Kez_Workspace_File *ws_file = kez_ws_file_db_create(workspace, data, run, branch);
    record_ignore(workspace, run, relative_path_norm, ignore);
    return {ws_file, ws_file == nullptr};
}

using Entry_List = std::span<const Kez_Path_Match_Entry *const>;

// A range of a walk's stack of ignore entries (indices: the stack may move while it grows).
struct Entry_Range {
    size_t first = 0;
    size_t last = 0;
};

// One name of a folder's listing.
struct Listed_Name {
    std::string_view name;  // as listed, 0-terminated (tick memory)
    std::string_view key;   // its key form, without a folder's "/" (tick memory)
    int64_t size = 0;
    timespec time{};  // of the last modification
    bool is_directory = false;
    bool may_be_link = false;  // the listing says it is a link, or does not say what it is
    bool is_link = false;
    bool left_out = false;
};

// Folders first, then names in unsigned byte order (a prefix first): the order of a folder's children.
bool child_order(const Listed_Name &a, const Listed_Name &b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;
}

class Walk {
public:
    Walk(Kez_Workspace &workspace, Kez_Client_Reconcile *run, Kez_Project *project, Kez_Branch *branch)
        : workspace_(workspace), run_(run), project_(branch ? project : nullptr), branch_(branch),
          relative_path_(&memory_), relative_path_norm_(&memory_), key_buffer_(&memory_), names_(&memory_),
          children_(&memory_), entries_(&memory_), descent_(&memory_),
          listing_(static_cast<char *>(memory_.allocate(LISTING_BUFFER_SIZE, alignof(dirent64)))) {
        names_.reserve(STACK_ROOM);
        children_.reserve(STACK_ROOM);
    }

    struct Outcome {
        Flat_Array_Locator id;  // index -1: no entry
        bool failed = false;
        int error = 0;  // of a failure
    };

    // Walks the folder at `relative_path` (from the root, a folder's path ending in "/"), with the folders above it
    // on the descent path.
    Outcome walk_from_root(std::string_view relative_path, std::string_view relative_path_norm) {
        relative_path_.assign(relative_path);
        relative_path_norm_.assign(relative_path_norm);
        for (size_t end = 0; (end = relative_path.find('/', end)) != std::string_view::npos; end++) {
            if (end + 1 == relative_path.size()) break;
            enter_ancestor(relative_path.substr(0, end + 1));
        }
        if (!relative_path.empty()) enter_ancestor({});
        const std::string full_path = kez_workspace_get_path_talloc(workspace_, relative_path);
        for (const Kez_Path_Match_Entry &entry : workspace_.ws_file_db.ignore_entries) entries_.push_back(&entry);
        // The start folder may be a link, or lie below one, out of the workspace.
        return walk_folder(AT_FDCWD, full_path.c_str(), {0, entries_.size()}, /*check_target=*/!relative_path.empty());
    }

private:
    struct Folder_Id {
        dev_t dev;
        ino_t ino;
    };

    Entry_List entries(Entry_Range range) const { return {entries_.data() + range.first, range.last - range.first}; }

    void enter_ancestor(std::string_view relative_path) {
        struct stat st {};
        if (::stat(kez_workspace_get_path_talloc(workspace_, relative_path).c_str(), &st) == 0)
            descent_.push_back({st.st_dev, st.st_ino});
    }

    bool is_on_descent_path(const struct stat &st) const {
        for (const Folder_Id &folder : descent_)
            if (folder.dev == st.st_dev && folder.ino == st.st_ino) return true;
        return false;
    }

    std::string full_path() const { return kez_workspace_get_path_talloc(workspace_, relative_path_); }

    // The folder named by the current paths, opened as `open_path` relative to `at_fd`; `parent_entries` are the
    // ignore entries that can have a say below its parent; `check_target`: it is reached through a link, and is
    // walked only when its real path is inside the workspace. Its verdict is recorded on every way out.
    Outcome walk_folder(int at_fd, const char *open_path, Entry_Range parent_entries, bool check_target) {
        const Kez_Ignore ignore = kez_ignore_verdict(entries(parent_entries), relative_path_norm_);
        Outcome outcome;
        if (ignore != Kez_Ignore::IGNORED) {
            const Link_Target target = check_target ? target_of_name() : Link_Target{};
            if (target.place == Place::INSIDE) outcome = list_folder(at_fd, open_path, ignore, parent_entries);
            else if (target.place == Place::UNRESOLVED) outcome = {{}, true, target.error};
        }
        record_ignore(workspace_, run_, relative_path_norm_, ignore);
        return outcome;
    }

    // Where the name being walked leads; a name that leads out of the workspace is warned about.
    Link_Target target_of_name() {
        if (!real_root_) real_root_ = real_path_of(workspace_.path);
        Link_Target target = link_target(*real_root_, full_path());
        if (target.place == Place::OUTSIDE) warn_link_outside(workspace_, relative_path_, target.real_path);
        return target;
    }

    Outcome list_folder(int at_fd, const char *open_path, Kez_Ignore ignore, Entry_Range parent_entries) {
        const File_Descriptor fd(::openat(at_fd, open_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.is_open()) return {{}, true, errno};
        struct stat own {};
        if (::fstat(fd.get(), &own) != 0) return {{}, true, errno};
        if (is_on_descent_path(own)) {
            kez_log(Kez_Log_Level::WARN, "Leaving % out of the workspace, it links back to a folder that contains it",
                    full_path());
            return {};
        }

        // The listing, read straight from the descriptor into the walk's one buffer, onto the stack of names.
        const size_t first_name = names_.size();
        for (;;) {
            const ssize_t bytes = ::getdents64(fd.get(), listing_, LISTING_BUFFER_SIZE);
            // A listing cut short would make the names it missed look deleted.
            if (bytes < 0) {
                names_.resize(first_name);
                return {{}, true, errno};
            }
            if (bytes == 0) break;
            for (ssize_t offset = 0; offset < bytes;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(listing_ + offset);
                offset += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                Listed_Name &listed = names_.emplace_back();
                listed.name = memory_.copy_name(name);
                listed.may_be_link = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
            }
        }
        if (workspace_.ws_file_db.on_folder_listed) workspace_.ws_file_db.on_folder_listed(full_path());

        // The entries below this folder, then those of them for its files, on the stack of entries.
        const size_t first_entry = entries_.size();
        entries_.reserve(first_entry + 2 * (parent_entries.last - parent_entries.first));
        kez_ignore_entries_below(entries(parent_entries), relative_path_norm_, entries_);
        const Entry_Range below{first_entry, entries_.size()};
        kez_ignore_entries_for_files(entries(below), relative_path_norm_, entries_);
        const Entry_Range for_files{below.last, entries_.size()};

        descent_.push_back({own.st_dev, own.st_ino});
        const Outcome outcome = walk_names(fd.get(), first_name, ignore, own, below, for_files);
        descent_.pop_back();
        entries_.resize(first_entry);
        names_.resize(first_name);
        return outcome;
    }

    // The names of the folder from `first_name` to the top of the stack.
    Outcome walk_names(int fd, size_t first_name, Kez_Ignore ignore, const struct stat &own, Entry_Range below,
                       Entry_Range for_files) {
        const size_t folder_length = relative_path_.size();
        const size_t folder_norm_length = relative_path_norm_.size();
        const auto names = std::span(names_).subspan(first_name);
        bool any_name_folds = false;
        for (Listed_Name &listed : names) {
            struct stat st;
            if (::fstatat(fd, listed.name.data(), &st, 0) != 0) {
                listed.left_out = true;
                leave_out_unreadable(fd, listed, errno, for_files);
                continue;
            }
            struct stat own_status;
            listed.is_link = listed.may_be_link &&
                             (::fstatat(fd, listed.name.data(), &own_status, AT_SYMLINK_NOFOLLOW) != 0 ||
                              S_ISLNK(own_status.st_mode));
            listed.is_directory = S_ISDIR(st.st_mode);
            listed.size = st.st_size;
            listed.time = st.st_mtim;
            std::pmr::string &key = key_buffer_;
            key.clear();
            append_key(key, listed.name);
            // A name without a valid UTF-8 form can fold to a "/" and would name an entry of another folder.
            if (key.find('/') != std::pmr::string::npos) {
                listed.left_out = true;
                kez_log(Kez_Log_Level::WARN, "Leaving %0%0% out of the workspace, its name is not valid UTF-8",
                        workspace_.path, relative_path_, listed.name);
                continue;
            }
            listed.key = memory_.copy_name(key);
            any_name_folds = any_name_folds || listed.key != listed.name;
        }
        std::sort(names.begin(), names.end(), child_order);
        // Names that equal their key cannot share one: two such names would be the same name.
        if (any_name_folds) leave_out_case_twins(names);

        const size_t first_child = children_.size();
        const size_t name_count = names.size();
        for (size_t i = 0; i < name_count; i++) {
            // A copy: walking a sub-folder may move the stack of names.
            const Listed_Name listed = names_[first_name + i];
            if (listed.left_out) continue;
            relative_path_.append(listed.name);
            relative_path_norm_.append(listed.key);
            if (listed.is_directory) {
                relative_path_.push_back('/');
                relative_path_norm_.push_back('/');
                const Outcome child = walk_folder(fd, listed.name.data(), below, listed.is_link);
                if (child.failed && !is_gone(child.error))
                    kez_log(Kez_Log_Level::WARN, "Leaving % out of the workspace, it cannot be listed (%)", full_path(),
                            std::strerror(child.error));
                if (is_valid(child.id)) children_.push_back(child.id);
            } else {
                const Kez_Ignore file_ignore = kez_ignore_verdict(entries(for_files), relative_path_norm_);
                const Link_Target target = listed.is_link && file_ignore == Kez_Ignore::NOT_IGNORED ? target_of_name()
                                                                                                    : Link_Target{};
                if (target.place == Place::INSIDE) {
                    Kez_OS_File_Stats stats;
                    stats.st.st_size = listed.size;
                    stats.st.st_mtim = listed.time;
                    const Kez_Ws_File_Process_Result child = process_file(
                        workspace_, relative_path_, relative_path_norm_, &stats, file_ignore, run_, project_, branch_);
                    if (child.ws_file) children_.push_back(child.ws_file->id);
                    // With its status read, only a table that cannot grow fails a file: the folder cannot be made
                    // whole.
                    if (child.failed) return abandon(first_child, ENOMEM);
                } else {
                    // Out of the workspace (warned), or a link changed since its status was read a moment ago (the
                    // watcher reports it).
                    record_ignore(workspace_, run_, relative_path_norm_, file_ignore);
                }
            }
            relative_path_.resize(folder_length);
            relative_path_norm_.resize(folder_norm_length);
        }
        const std::span<const Flat_Array_Locator> children = std::span(children_).subspan(first_child);
        if (children.empty() && ignore == Kez_Ignore::IGNORED_BUT_CHILD_MAY_NOT_BE) return {};

        Kez_Workspace_File_Create_Data data;
        data.relative_path = relative_path_;
        data.relative_path_norm = relative_path_norm_;
        data.is_directory = true;
        data.time = kez_get_os_file_time(stats_of(own));
        if (branch_ && !relative_path_norm_.empty())
            data.asset_id = kez_project_get_asset_id(*project_, relative_path_norm_, /*is_relative_path_norm=*/true);
        Kez_Workspace_File *folder = kez_ws_file_db_create(workspace_, data, run_, branch_);
        if (!folder) return abandon(first_child, ENOMEM);
        const Flat_Array_Locator folder_id = folder->id;
        folder->children.assign(children.begin(), children.end());
        int64_t size = 0;
        for (Flat_Array_Locator id : children) {
            Kez_Workspace_File *child = get(workspace_, id);
            child->parent = folder_id;
            if (child->transient_data.status != Status::DEL) size += child->fs_data.size;
        }
        folder->fs_data.size = size;
        children_.resize(first_child);
        return {folder_id};
    }

    // Entries made below a folder that cannot be made whole must not stay reachable: they are destroyed (their data
    // cached like any entry's).
    Outcome abandon(size_t first_child, int error) {
        for (size_t i = first_child; i < children_.size(); i++)
            kez_ws_file_db_destroy(workspace_, get(workspace_, children_[i]), false, false, false);
        children_.resize(first_child);
        return {{}, true, error};
    }

    // A name whose status cannot be read: silent when it is gone (a link pointing nowhere is still there) or when the
    // ignore patterns leave it out as a file.
    void leave_out_unreadable(int fd, const Listed_Name &listed, int error, Entry_Range for_files) {
        struct stat link {};
        if (error == ENOENT && ::fstatat(fd, listed.name.data(), &link, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return;
        std::string key(relative_path_norm_);
        append_key(key, listed.name);
        const Kez_Ignore ignore = kez_ignore_verdict(entries(for_files), key);
        record_ignore(workspace_, run_, key, ignore);
        if (ignore != Kez_Ignore::NOT_IGNORED) return;
        kez_log(Kez_Log_Level::WARN, "Leaving %0%0% out of the workspace, its status cannot be read (%)",
                workspace_.path, relative_path_, listed.name, std::strerror(error));
    }

    // Of the names whose keys are equal (same kind, same folded name), only the smallest in byte order is kept.
    void leave_out_case_twins(std::span<Listed_Name> names) {
        std::pmr::vector<Listed_Name *> by_key(&memory_);
        by_key.reserve(names.size());
        for (Listed_Name &listed : names)
            if (!listed.left_out) by_key.push_back(&listed);
        std::sort(by_key.begin(), by_key.end(), [](const Listed_Name *a, const Listed_Name *b) {
            if (a->is_directory != b->is_directory) return a->is_directory;
            if (a->key != b->key) return a->key < b->key;
            return a->name < b->name;
        });
        for (size_t i = 1; i < by_key.size(); i++) {
            const Listed_Name &kept = *by_key[i - 1];
            Listed_Name &twin = *by_key[i];
            if (twin.is_directory != kept.is_directory || twin.key != kept.key) continue;
            twin.left_out = true;
            by_key[i] = by_key[i - 1];  // a third twin is compared with the kept name as well
            const char *slash = twin.is_directory ? "/" : "";
            warn_case_twin(workspace_, tprint("%0%0%", relative_path_, twin.name, slash),
                           tprint("%0%0%", relative_path_, kept.name, slash));
            workspace_.ws_file_db.case_collision_keys.insert(
                tprint("%0%0%", relative_path_norm_, twin.key, slash));
        }
    }

    Kez_Workspace &workspace_;
    Kez_Client_Reconcile *run_;
    Kez_Project *project_;  // null without a branch
    Kez_Branch *branch_;
    Tick_Memory memory_;
    std::pmr::string relative_path_;       // of the folder or name being walked
    std::pmr::string relative_path_norm_;  // its key form
    std::pmr::string key_buffer_;          // the key of one name
    // Stacks: each folder on the descent path owns the part it pushed, and gives it back when it is done.
    std::pmr::vector<Listed_Name> names_;
    std::pmr::vector<Flat_Array_Locator> children_;
    std::pmr::vector<const Kez_Path_Match_Entry *> entries_;  // ignore entries below a folder, then for its files
    std::pmr::vector<Folder_Id> descent_;  // the folders from the root to the one being walked
    std::optional<std::string> real_root_;  // the workspace root's real path, resolved at the first link met
    char *listing_;  // LISTING_BUFFER_SIZE bytes for the system's listing records (tick memory)
};

// ---- the full walk --------------------------------------------------------------------------------------------------

bool full_walk(Kez_Workspace &workspace, Kez_Client &client, Kez_Client_Reconcile &run, Kez_Project *project,
               Kez_Branch *branch) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) std::vector<Flat_Array_Locator>().swap(ws_cl.files);
    Kez_Workspace_File *root = get(workspace, db.root_id);
    const bool is_first = !root && branch;
    if (root) {
        // The new tree takes its entries' data back: the caches get room for all of them at once.
        const size_t count = static_cast<size_t>(db.ws_files.count());
        db.cl_assets_data.reserve(db.cl_assets_data.size() + count);
        db.untracked_assets_data.reserve(db.untracked_assets_data.size() + count);
        kez_ws_file_db_destroy(workspace, root, false, run.type == Kez_Reconcile_Type::FULL_DISCARD_CACHED, true);
    }
    db.case_collision_keys.clear();
    // A walk that failed at the root leaves no tree, so the next one is a first walk again: the changelists are
    // loaded once per workspace load all the same, never on top of themselves.
    const size_t ws_cl_count = workspace.ws_changelists.size();
    const bool loads_changelists = is_first && !db.has_loaded_changelists;
    if (is_first) {
        const double started = monotonic_seconds();
        kez_workspace_load_fs_data(workspace);
        run.time_loading_fs_data = monotonic_seconds() - started;
        if (loads_changelists) {
            kez_workspace_load_changelists(client);
            db.has_loaded_changelists = true;
        }
    }

    Walk walk(workspace, &run, project, branch);
    const Walk::Outcome outcome = walk.walk_from_root({}, {});
    if (outcome.failed || !is_valid(outcome.id)) {
        db.root_id = {};
        // A root that cannot be read may hide the branch folder as well: what this walk loaded is dropped, so that
        // the next walk loads the changelists afresh instead of keeping an empty list.
        if (loads_changelists) {
            workspace.ws_changelists.erase(workspace.ws_changelists.begin() + static_cast<ptrdiff_t>(ws_cl_count),
                                           workspace.ws_changelists.end());
            db.has_loaded_changelists = false;
        }
        return false;
    }
    db.root_id = outcome.id;

    if (branch && workspace.current_cl_id != 0) {
        const std::vector<uint32_t> &held = workspace.assets.asset_cl_ids;
        // An entry is at an asset's path exactly when it carries the asset's id (the project gives one id per path):
        // one pass over the table spares a path look-up per asset held.
        std::vector<bool> has_entry(held.size() + 1);
        for (int64_t i = 0; i < db.ws_files.entries_count(); i++) {
            const auto &slot = db.ws_files.entry_at(i);
            if (slot.is_valid && slot.element.asset_id < has_entry.size()) has_entry[slot.element.asset_id] = true;
        }
        for (size_t index = 0; index < held.size(); index++) {
            const uint32_t asset_id = static_cast<uint32_t>(index + 1);
            if (held[index] == 0 || has_entry[asset_id]) continue;
            if (kez_workspace_get_with_asset_id(workspace, project, asset_id)) continue;
            const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, asset_id);
            if (!asset) continue;
            // A failed get may have deleted it already (got.db): then no revision is held and nothing is missing.
            if (!workspace.got_assets.empty()) {
                const Kez_Asset_Revision *base = kez_asset_get_revision_for_workspace(*asset, workspace).revision;
                if (!base || base->change_type == Kez_Asset_Change_Type::DEL) continue;
            }
            kez_ws_file_db_create_deleted(workspace, *asset, &run, *project, *branch);
        }
    }
    if (is_first && !db.has_applied_first_locks) {
        kez_client_apply_locks_first_reconcile(client);
        db.has_applied_first_locks = true;
    }
    return true;
}

// ---- the update of one path -----------------------------------------------------------------------------------------

class Path_Update {
public:
    Path_Update(Kez_Workspace &workspace, Kez_Client_Reconcile &run, Kez_Project *project, Kez_Branch *branch)
        : workspace_(workspace), run_(run), project_(project), branch_(branch),
          discard_(run.type == Kez_Reconcile_Type::FULL_DISCARD_CACHED) {}

    bool run(const Kez_Reconcile_Path &path) {
        const std::string_view full_path = path.full_path;
        const bool is_root = full_path.size() + 1 >= workspace_.path.size() && is_workspace_root(full_path);
        assert_and_break(is_root || full_path.starts_with(workspace_.path), "% is not under the workspace root %",
                         full_path, workspace_.path);
        if (!is_root && !full_path.starts_with(workspace_.path)) return false;
        const std::string_view relative_path = is_root ? std::string_view() : full_path.substr(workspace_.path.size());
        const std::string key = key_of(relative_path);
        const Event events = path.events;
        // The root has no folder to join: the caller walks everything again, and the tree stays as it is meanwhile.
        if (is_root && has_any(events, Event::ADDED | Event::MOVED_TO)) return false;

        if (!is_root) {
            Kez_Workspace_File *entry = entry_of(workspace_, key);
            if ((entry && entry->relative_path != relative_path) ||
                workspace_.ws_file_db.case_collision_keys.contains(key)) {
                const Case_Outcome settled = settle_case_twins(relative_path, key);
                if (settled.done) return settled.result;
            }
        }

        if (has_any(events, Event::ADDED | Event::MOVED_FROM | Event::MOVED_TO | Event::REMOVED)) {
            if (Kez_Workspace_File *entry = entry_of(workspace_, key))
                remove_entry(workspace_, entry, has_any(events, Event::MOVED_FROM | Event::REMOVED), discard_);
        }
        if (has_any(events, Event::ADDED | Event::MOVED_TO)) return add(relative_path);
        if (!has_any(events, Event::MODIFIED)) return true;
        if (is_root || relative_path.ends_with('/')) return walk_again(relative_path, key);
        return refresh_file(relative_path, key);
    }

private:
    // The root folder is named with or without its final "/", every backslash of the root path taken as "/".
    bool is_workspace_root(std::string_view full_path) const {
        std::string root = workspace_.path;
        std::replace(root.begin(), root.end(), '\\', '/');
        return full_path == root || (full_path.size() + 1 == root.size() && root.starts_with(full_path));
    }

    struct Case_Outcome {
        bool done = false;
        bool result = false;
    };

    std::string full_path_of(std::string_view relative_path) const {
        return kez_workspace_get_path_talloc(workspace_, relative_path);
    }

    // Where the file at a path leads: inside for anything but a link, and for a link the ignore patterns leave out
    // anyway (no entry is made for it).
    Link_Target file_target(std::string_view relative_path, std::string_view key) const {
        const std::string full_path = full_path_of(relative_path);
        struct stat st {};
        if (::lstat(full_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
        if (kez_workspace_get_ignore_relative_path_norm(workspace_, key) != Kez_Ignore::NOT_IGNORED) return {};
        return link_target(real_path_of(workspace_.path), full_path);
    }

    // Makes an entry for a path that now exists, whatever its kind, and links it into its folder.
    bool add(std::string_view relative_path) {
        const std::string_view folder_path = folder_of(relative_path);
        Kez_Workspace_File *folder = entry_of(workspace_, key_of(folder_path));
        if (!folder || !folder->is_directory) return false;
        const Flat_Array_Locator folder_id = folder->id;

        const bool named_as_folder = relative_path.ends_with('/');
        const std::string full_path = full_path_of(relative_path);
        struct stat st {};
        const bool exists = ::stat(full_path.c_str(), &st) == 0;
        const bool is_folder = exists ? S_ISDIR(st.st_mode) : named_as_folder;
        // A file that became a folder (or the other way round) is walked as what it is now; an entry of that other
        // kind left from before goes first, so that no key is held twice.
        const std::string path = is_folder == named_as_folder ? std::string(relative_path)
                                 : is_folder                  ? std::string(relative_path) + "/"
                                                              : std::string(relative_path.substr(0, relative_path.size() - 1));
        const std::string path_norm = key_of(path);
        if (is_folder != named_as_folder) {
            if (Kez_Workspace_File *stale = entry_of(workspace_, path_norm)) remove_entry(workspace_, stale, true, discard_);
        }

        Kez_Ws_File_Process_Result made;
        if (is_folder) {
            made = exists ? kez_ws_file_db_process_directory(workspace_, path, path_norm, &run_, project_, branch_)
                          : Kez_Ws_File_Process_Result{nullptr, true};
            if (made.failed) {
                kez_log(Kez_Log_Level::DEBUG, "Couldn't process directory %", full_path_of(path));
                return false;
            }
        } else {
            const Link_Target target = exists ? file_target(path, path_norm) : Link_Target{};
            if (target.place == Place::OUTSIDE) {
                warn_link_outside(workspace_, path, target.real_path);
                return true;
            }
            const Kez_OS_File_Stats stats = stats_of(st);
            made = exists && target.place == Place::INSIDE
                       ? kez_ws_file_db_process_file(workspace_, path, path_norm, &stats, &run_, project_, branch_)
                       : Kez_Ws_File_Process_Result{nullptr, true};
            if (made.failed) {
                kez_log(Kez_Log_Level::DEBUG, "Couldn't process file %", full_path_of(path));
                return false;
            }
        }
        if (made.ws_file) {
            Kez_Workspace_File *parent = get(workspace_, folder_id);
            if (!parent) return false;
            kez_workspace_add_child(workspace_, *parent, *made.ws_file);
        }
        return true;
    }

    // A folder whose content changed: its entry is made again from the disk.
    bool walk_again(std::string_view relative_path, std::string_view key) {
        Kez_Workspace_File *entry = entry_of(workspace_, key);
        if (!entry) return false;
        const Flat_Array_Locator parent_id = entry->parent;
        remove_entry(workspace_, entry, false, discard_);
        const Kez_Ws_File_Process_Result made =
            kez_ws_file_db_process_directory(workspace_, relative_path, key, &run_, project_, branch_);
        if (made.failed) return false;
        if (!made.ws_file) return true;
        if (!is_valid(parent_id)) {
            workspace_.ws_file_db.root_id = made.ws_file->id;
            return true;
        }
        Kez_Workspace_File *parent = get(workspace_, parent_id);
        if (!parent) return false;
        kez_workspace_add_child(workspace_, *parent, *made.ws_file);
        return true;
    }

    // A file whose content changed: its size and time, and its checksum to be computed again.
    bool refresh_file(std::string_view relative_path, std::string_view key) {
        const std::string full_path = full_path_of(relative_path);
        Kez_OS_File_Stats stats;
        if (::stat(full_path.c_str(), &stats.st) != 0) {
            kez_log(Kez_Log_Level::DEBUG, "Couldn't get OS information for %", full_path);
            return false;
        }
        Kez_Workspace_File *entry = entry_of(workspace_, key);
        if (!entry) return true;
        // A deleted entry is not counted in its folders, a file that became a folder is no file, and a file that
        // became a link out of the workspace is not the workspace's: each is made again (or left out).
        if (S_ISDIR(stats.st.st_mode) || entry->transient_data.status == Status::DEL ||
            file_target(relative_path, key).place != Place::INSIDE) {
            remove_entry(workspace_, entry, false, discard_);
            return add(relative_path);
        }
        const int64_t old_size = entry->fs_data.size;
        kez_ws_file_db_process_existing_file(*entry, stats, &run_);
        add_size_up_the_chain(workspace_, entry->parent, entry->fs_data.size - old_size);
        return true;
    }

    // A key that several names of a folder share (or may share): the folder is listed again and the key's entry made
    // to belong to the smallest of those names in byte order. `done` false: the path is that name and its entry is
    // its own, so its events are handled as for any path.
    Case_Outcome settle_case_twins(std::string_view relative_path, std::string_view key) {
        const bool is_folder = relative_path.ends_with('/');
        const std::string_view folder_path = folder_of(relative_path);
        const std::string_view name =
            relative_path.substr(folder_path.size(), relative_path.size() - folder_path.size() - (is_folder ? 1 : 0));
        const std::string name_key = key_of(name);
        if (!entry_of(workspace_, key_of(folder_path))) return {true, false};

        std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(full_path_of(folder_path).c_str()), ::closedir);
        if (!dir) return {true, false};
        std::vector<std::string> twins;
        while (const dirent *listed = ::readdir(dir.get())) {
            const std::string_view listed_name = listed->d_name;
            if (listed_name == "." || listed_name == ".." || key_of(listed_name) != name_key) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), listed->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode) == is_folder)
                twins.emplace_back(listed_name);
        }
        std::sort(twins.begin(), twins.end());
        Kez_Workspace_File_Db &db = workspace_.ws_file_db;
        if (twins.size() > 1) db.case_collision_keys.insert(std::string(key));
        else db.case_collision_keys.erase(std::string(key));

        Kez_Workspace_File *entry = entry_of(workspace_, key);
        if (twins.empty()) {
            if (entry) remove_entry(workspace_, entry, true, discard_);
            return {true, true};
        }
        const char *slash = is_folder ? "/" : "";
        const std::string kept_path = tprint("%0%0%", folder_path, twins.front(), slash);
        if (relative_path != kept_path && std::find(twins.begin(), twins.end(), name) != twins.end())
            warn_case_twin(workspace_, relative_path, kept_path);
        if (entry && entry->relative_path == kept_path) {
            if (relative_path == kept_path) return {false, false};
            return {true, true};
        }
        // The entry belonged to a name that is no longer the one kept: what it cached is not this file's.
        if (entry) remove_entry(workspace_, entry, false, /*discard_cached_data=*/true);
        return {true, add(kept_path)};
    }

    Kez_Workspace &workspace_;
    Kez_Client_Reconcile &run_;
    Kez_Project *project_;
    Kez_Branch *branch_;
    const bool discard_;
};

} // namespace

// ---- walking folders and files --------------------------------------------------------------------------------------

Kez_Ws_File_Process_Result kez_ws_file_db_process_directory(Kez_Workspace &workspace, std::string_view relative_path,
                                                            std::string_view relative_path_norm,
                                                            Kez_Client_Reconcile *reconcile_in_progress,
                                                            Kez_Project *project, Kez_Branch *branch) {
    Walk walk(workspace, reconcile_in_progress, project, branch);
    const Walk::Outcome outcome = walk.walk_from_root(relative_path, relative_path_norm);
    return {get(workspace, outcome.id), outcome.failed};
}

Kez_Ws_File_Process_Result kez_ws_file_db_process_file(Kez_Workspace &workspace, std::string_view relative_path,
                                                       std::string_view relative_path_norm,
                                                       const Kez_OS_File_Stats *os_file_stats,
                                                       Kez_Client_Reconcile *reconcile_in_progress,
                                                       Kez_Project *project, Kez_Branch *branch) {
    return process_file(workspace, relative_path, relative_path_norm, os_file_stats,
                        kez_workspace_get_ignore_relative_path_norm(workspace, relative_path_norm),
                        reconcile_in_progress, project, branch);
}

void kez_ws_file_db_process_existing_file(Kez_Workspace_File &ws_file, const Kez_OS_File_Stats &os_file_stats,
                                          Kez_Client_Reconcile *reconcile_in_progress) {
    ws_file.fs_data.size = kez_get_os_file_size(os_file_stats);
    ws_file.fs_data.time = kez_get_os_file_time(os_file_stats);
    ws_file.fs_data.checksum = 0;
    ws_file.state = Kez_Workspace_File_State::COMPUTING_CHECKSUM;
    ws_file.state_progress = 0;
    if (!reconcile_in_progress) return;
    reconcile_in_progress->checksum_bytes_size += ws_file.fs_data.size;
    reconcile_in_progress->ws_files_need_checksums.push_back(ws_file.id);
}

// ---- the reconcile --------------------------------------------------------------------------------------------------

bool kez_workspace_reconcile(Kez_Workspace &workspace, const Kez_Reconcile_Path &reconcile_path) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return false;
    Kez_Client &client = *workspace.owner;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    run.time_loading_fs_data = 0;
    Kez_Project *project = kez_project_db_get(client.project_db, workspace.project_id);
    Kez_Branch *branch = project ? kez_project_get_branch(*project, workspace.branch_id) : nullptr;

    if (run.type == Kez_Reconcile_Type::PATHS && run.reconcile_paths.empty()) run.type = Kez_Reconcile_Type::FULL;
    if (run.type > Kez_Reconcile_Type::PATHS || reconcile_path.full_path.empty() ||
        !get(workspace, workspace.ws_file_db.root_id))
        return full_walk(workspace, client, run, project, branch);
    return Path_Update(workspace, run, project, branch).run(reconcile_path);
}
