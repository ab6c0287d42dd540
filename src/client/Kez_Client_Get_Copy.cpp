// The copy phase: the planned content written out of the local store into the workspace, one slice per tick.
//
// A get of a changelist does not wait for its whole download: while the answers come in (the pump thread decrypting
// them beside the tick), each pass copies the steps whose content has fully arrived, in order and as long as they
// write what the workspace holds no file of yet (a clean get: all of it), each through the conflict check first, with
// indices and figures of its own and a chunk file apart from the one the download appends to. The copy phase goes on
// from where that copy stopped; a get stopped meanwhile leaves the files it finished and no temporary file, as a get
// stopped in its copy phase does. Runs of such files go out in batches written on two threads, each ended within its
// pass (Kez_Client_Get_Writer.h); a file a batch stops at is copied as below.
//
// A COPY step reads its manifest entry's block stream ([s32 size][LZ4 block]..., `size` bytes in all, the size words
// included) from the revision's chunk file, a block per pass, decodes it through the get's one decoder into a temporary
// file and hashes what it writes. The step's whole state lives in the get record between slices (chunk position, bytes
// left, the open temporary file, the decoder's history, the hash), so a slice that meets the deadline stops between two
// blocks and the next one goes on from there. Once the entry is read out, the checksum is compared with the
// revision's and only a verified file is renamed over the workspace file; every failure removes the temporary file.
//
// Paths below the workspace root are walked a component at a time from the root's descriptor (openat, mkdirat,
// O_NOFOLLOW): a symbolic link anywhere on the way, or at the target, fails the step. The get keeps the folders it
// walked open (Kez_Get_Folders, the most recently used ones), so a file is written, checked and renamed relative to
// its open folder, a walk starts from the deepest folder of the path already open, and a folder is made only when
// opening it finds it missing. A step that deletes drops them all (a folder held open may be the one deleted), and a
// rename that finds its open folder gone walks again once.
//
// A written file's size and checksum go to its record at once; its modification time only when the get ends, and
// only when it is older than the second the get ends in: a later edit within the same tick of the file system's clock
// keeps both size and time, so a file written in the last second is read again by the next reconcile, as any file
// whose time is unknown.
//
// No reconcile runs while the client gets, so the conflict phase decided from file records that may be minutes old by
// the time a step writes. Immediately before a step replaces, truncates or deletes a workspace file, what stands on
// disk is compared with what the workspace recorded for it (size and modification time; the checksum when those do not
// settle it). A file changed since is handled as the conflict phase handles a local change: its bytes stay, the step
// becomes IGNORE and the conflict is recorded (no conflicts for GET_ASSETS, which only keeps the file).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Client_Get_Writer.h"
#include "Kez_Compression.h"
#include "Kez_Conflict.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Utils.h"
#include "Kez_Workspace_File.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Ascii.h"
#include "Runtime/Int128.h"

namespace {

using Action = Kez_Get_Asset_Action;

// Folders a get holds open besides the root and its temporary folder: a walk of a path deeper than this still works,
// only its upper folders are opened again next time.
constexpr size_t KEZ_GET_OPEN_FOLDERS = 32;
// Bytes of a chunk file the copy reads at once: many small entries, or a part of a large one (at least a whole block).
constexpr int64_t COPY_WINDOW_SIZE = int64_t{1} << 20;
static_assert(COPY_WINDOW_SIZE >= KEZ_COMPRESSED_BLOCK_HEADER_SIZE + KEZ_GET_READ_BUFFER_SIZE);
// A batch of new files written on two threads: at most this many, and this many stored bytes (beyond the last file).
constexpr size_t WRITE_BATCH_FILES = 64;
constexpr int64_t WRITE_BATCH_BYTES = int64_t{4} << 20;

bool deadline_passed() { return monotonic_seconds() >= app->frame_end_time; }

// A relative path the get may write or delete: plain components (no empty, "." or ".." one, no "\" nor control
// character), no leading "/", and not inside the workspace's own folders.
bool is_writable_relative_path(std::string_view relative_path) {
    if (!kez_is_valid_relative_path(relative_path)) return false;
    const std::string_view first = relative_path.substr(0, relative_path.find('/') + 1);
    for (std::string_view reserved : {std::string_view(".kez/"), KEZ_BUILT_IN_SERVER_FOLDER})
        if (ascii_equal_nocase(first, reserved)) return false;
    return true;
}

// Opens the folder `name` in `folder_fd`, made first (mode 0777 less the umask) when `make` and it is missing; -1 with
// errno set on failure, ELOOP when it is a symbolic link.
int open_component(int folder_fd, const std::string &name, bool make) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(folder_fd, name.c_str(), flags);
    if (next < 0 && errno == ENOENT && make) {
        if (::mkdirat(folder_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        next = ::openat(folder_fd, name.c_str(), flags);
    }
    if (next < 0 && errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return next;
}

// Opens the folder `relative_folder` below `root`, making each missing component (mode 0777 less the umask) when
// `make`; no component is followed when it is a symbolic link (errno ELOOP).
File_Descriptor open_folder_in_workspace(std::string_view root, std::string_view relative_folder, bool make) {
    File_Descriptor folder(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (folder.is_open() && !relative_folder.empty()) {
        const size_t slash = relative_folder.find('/');
        const std::string component(relative_folder.substr(0, slash));
        relative_folder = slash == std::string_view::npos ? std::string_view() : relative_folder.substr(slash + 1);
        if (component.empty() || component == "." || component == "..") {
            errno = EINVAL;
            return {};
        }
        const int next = open_component(folder.get(), component, make);
        const int error = errno;
        folder.reset(next);
        errno = error;
    }
    return folder;
}

// The folder part of a relative path ("" for a name at the root) and its last component.
std::pair<std::string_view, std::string_view> split_relative_path(std::string_view relative_path) {
    if (relative_path.ends_with('/')) relative_path.remove_suffix(1);
    const size_t slash = relative_path.rfind('/');
    if (slash == std::string_view::npos) return {{}, relative_path};
    return {relative_path.substr(0, slash + 1), relative_path.substr(slash + 1)};
}

bool is_empty_folder_at(int folder_fd, const std::string &name) {
    const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// Whether a verified copy may be renamed over what stands at the target: nothing, a file (read-only included) or an
// empty folder, never a symbolic link or a folder with content.
// What stands at `name` in a folder, as read by one fstatat (no link followed).
struct On_Disk {
    bool present = false;
    int error = 0;  // errno of the look when not present
    struct stat st {};
};
On_Disk look_at(int folder_fd, const std::string &name) {
    On_Disk found;
    if (folder_fd < 0) return found;
    found.present = ::fstatat(folder_fd, name.c_str(), &found.st, AT_SYMLINK_NOFOLLOW) == 0;
    found.error = found.present ? 0 : errno;
    return found;
}

bool can_replace(int folder_fd, const std::string &name, const On_Disk &found) {
    if (!found.present) return found.error == ENOENT;
    if (S_ISREG(found.st.st_mode)) return true;
    return S_ISDIR(found.st.st_mode) && is_empty_folder_at(folder_fd, name);
}
bool can_replace(int folder_fd, const std::string &name) {
    return can_replace(folder_fd, name, look_at(folder_fd, name));
}

// The content checksum of the regular file `name` in `folder_fd` (0 for empty content); false when it cannot be read.
bool checksum_of_file(int folder_fd, const std::string &name, uint64_t &checksum) {
    File_Descriptor file(
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file.is_open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    XXH64_state_t state;
    XXH64_reset(&state, KEZ_CONTENT_CHECKSUM_SEED);
    std::vector<uint8_t> buffer(static_cast<size_t>(KEZ_GET_READ_BUFFER_SIZE));
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        XXH64_update(&state, buffer.data(), static_cast<size_t>(n));
        total += n;
    }
    checksum = total == 0 ? 0 : XXH64_digest(&state);
    return true;
}

// The branch a changelist was made on, its databases loaded; null when the project does not know it.
Kez_Branch *loaded_branch_of_cl(Kez_Project &project, uint32_t cl_id) {
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
    Kez_Branch *branch = entry ? kez_project_get_branch(project, entry->branch_id) : nullptr;
    if (branch && branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*branch, project, kez_project_get_branch_path_talloc(project, branch->data.id));
    return branch;
}

// The case-kept relative path of the step's asset as of the step's shelf; empty when it cannot be built.
std::string relative_path_of(Kez_Project *project, const Kez_Shelve_Asset &asset) {
    if (!project) return {};
    Kez_Branch *branch = loaded_branch_of_cl(*project, asset.cl_id);
    if (!branch) return {};
    return kez_build_true_relative_path_talloc(asset.asset_id, *project, *branch, asset.cl_id, asset.cl_revision);
}

// Whether `name` in `folder_fd` (no folder: -1) differs from what the workspace recorded for `ws_file` when it last
// looked at the path. A missing record, a deleted entry and a locally deleted file all record "nothing here"; before
// the workspace's first walk nothing is recorded at all and nothing counts as changed, nor does an empty folder where
// a file was recorded. A record whose time is unknown or differs is settled by the checksum: the recorded one, else,
// for a file recorded unchanged, the revision the workspace holds; a file whose content cannot be compared is taken as
// unchanged, as the conflict phase took it. A write within the same tick of the file system's clock as the recorded
// one, keeping the size, is not seen (as by the reconcile).
bool changed_on_disk(Kez_Client &client, const Kez_Workspace_File *ws_file, int folder_fd, const std::string &name,
                     const On_Disk &found) {
    Kez_Workspace &workspace = client.workspace;
    const struct stat &st = found.st;
    const bool present = found.present;
    if (!present && folder_fd >= 0 && found.error != ENOENT && found.error != ENOTDIR) return true;  // cannot look
    const bool recorded_absent = !ws_file || ws_file->was_deleted ||
                                 ws_file->transient_data.status == Kez_Workspace_File_Status::DEL;
    if (present && !(ws_file && ws_file->is_directory) && S_ISDIR(st.st_mode) && is_empty_folder_at(folder_fd, name))
        return false;  // holds nothing of the user's: replaced as it always was
    if (recorded_absent) return present && get(workspace, workspace.ws_file_db.root_id) != nullptr;
    if (!present) return true;
    if (ws_file->is_directory) return !S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode)) return true;
    const Kez_OS_File_Stats stats{st};
    const Kez_Workspace_File_Fs_Data &recorded = ws_file->fs_data;
    if (kez_get_os_file_size(stats) != recorded.size) return true;
    if (recorded.size == 0) return false;
    if (recorded.time != Timestamp128{} && kez_get_os_file_time(stats) == recorded.time) return false;

    uint64_t expected = recorded.checksum;
    if (expected == 0) {
        if (ws_file->transient_data.status != Kez_Workspace_File_Status::NONE) return false;
        auto [branch, project] = kez_client_get_branch(client);
        const Kez_Asset *asset = branch && ws_file->asset_id ? kez_asset_db_get(branch->asset_db, ws_file->asset_id)
                                                             : nullptr;
        const Kez_Asset_Revision *held = asset ? kez_asset_get_revision_for_workspace(*asset, workspace).revision
                                               : nullptr;
        if (!held || held->size != recorded.size) return false;
        expected = held->checksum;
    }
    uint64_t checksum = 0;
    if (!checksum_of_file(folder_fd, name, checksum)) return true;
    return checksum != expected;
}
bool changed_on_disk(Kez_Client &client, const Kez_Workspace_File *ws_file, int folder_fd, const std::string &name) {
    return changed_on_disk(client, ws_file, folder_fd, name, look_at(folder_fd, name));
}

enum class Step_Result : uint8_t { IN_PROGRESS, DONE, FAILED };

// One get's copy slice.
class Copy_Slice {
public:
    // `arrived`: the copy beside the download, which keeps its own indices and figures (Kez_Get_Early_Copy).
    Copy_Slice(Kez_Client &client, bool arrived)
        : client_(client), workspace_(client.workspace), get_(client.connection.get_in_progress),
          project_(kez_client_get_project(client)), arrived_(arrived),
          ack_(arrived ? get_.early_copy.index_ack : get_.index_ack),
          sent_(arrived ? get_.early_copy.index_sent : get_.index_sent),
          bytes_ack_(arrived ? get_.early_copy.bytes_ack : get_.bytes_ack) {}

    void run();

private:
    const Kez_Shelve_Asset &asset() const { return get_.assets[static_cast<size_t>(ack_)].shelve_asset; }
    Kez_Shelf_Id shelf() const { return {asset().cl_id, asset().cl_revision}; }
    std::string full_path() const { return workspace_.path + get_.workspace_relative_path; }

    bool copy_fail(std::string_view reason) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy % from %, %", kez_asset_id_tprint(asset().asset_id),
                kez_shelf_id_tprint(shelf()), reason);
        get_.num_file_errors++;
        return false;
    }
    // A failure once the temporary file exists: it goes, and the workspace file stays as it was.
    Step_Result copy_fail_and_discard(std::string_view reason) {
        copy_fail(reason);
        kez_log(Kez_Log_Level::DEBUG, "Failed to copy % from %, % was left as it was",
                kez_asset_id_tprint(asset().asset_id), kez_shelf_id_tprint(shelf()), full_path());
        discard_temp_file();
        return Step_Result::FAILED;
    }
    // Stored bytes that fail would fail every later get that copies them: the asset leaves the local manifest (its
    // entry stays, under asset id 0, so that the chunk's layout is still accounted for) and the next get downloads it.
    void forget_stored_content() {
        if (!project_) return;
        Kez_Changelist_Manifest *manifest = kez_project_load_manifest(*project_, shelf().cl_id, shelf().cl_revision);
        if (!manifest) return;
        const auto found = manifest->asset_to_entry.find(asset().asset_id);
        if (found == manifest->asset_to_entry.end()) return;
        manifest->entries[static_cast<size_t>(found->second)].asset_id = 0;
        manifest->asset_to_entry.erase(found);
        // The manifest the download fills is saved once its bytes are on disk, this change with it.
        if (!(arrived_ && shelf() == get_.manifest_shelf_id)) kez_project_save_manifest(*project_, manifest);
    }
    void discard_temp_file() {
        get_.workspace_file.close();
        if (!get_.workspace_temp_path.empty()) ::unlink(get_.workspace_temp_path.c_str());
        get_.workspace_temp_path.clear();
    }
    void forget_chunk_file() {
        get_.copy_chunk_file.close();
        get_.copy_shelf_id = {0, 0};
        get_.copy_chunk = -1;
        get_.manifest_bytes_left = 0;
    }

    bool is_new_in_workspace(const Kez_Get_Asset &step) {
        if (step.action == Action::DELETE) return false;
        const Kez_Workspace_File *ws_file =
            kez_workspace_get_with_asset_id(workspace_, project_, step.shelve_asset.asset_id);
        return !ws_file || ws_file->was_deleted;
    }
    void start_reading_entry() { get_.copy_read = {get_.copy_offset, get_.copy_offset + get_.manifest_size}; }
    const uint8_t *read_stored(int64_t count) {
        return kez_stored_read_next(get_.copy_read, get_.copy_chunk_file.fd, get_.file_buffer, count);
    }
    bool set_up_copy();
    bool open_temp_file(bool beside_target);
    Step_Result read_copy();
    Step_Result finish_copy();
    std::string expected_checksum(uint64_t &expected) { return expected_checksum(shelf(), asset().asset_id, expected); }
    std::string expected_checksum(Kez_Shelf_Id shelf_id, uint32_t asset_id, uint64_t &expected);
    bool write_batch(int64_t last);
    bool open_temp_folder();
    Step_Result restart_beside_target();
    Step_Result create_step();
    Step_Result delete_step();
    void record_written(const struct stat *written, uint64_t checksum);
    int open_folder(std::string_view relative_folder, bool make);
    int remember_folder(std::string key, int fd);
    void forget_folders() { get_.folders.recent.clear(); }
    mode_t new_file_mode();
    Step_Result place_copy(uint64_t computed, const struct stat *renamed_before);
    bool changed_at(const Kez_Workspace_File *ws_file, std::string_view relative_path);
    void keep_changed_file(Kez_Workspace_File *ws_file, std::string_view relative_path, Action action,
                           int64_t size_on_disk);
    bool keep_changed_files_below(Kez_Workspace_File &folder);

    Kez_Client &client_;
    Kez_Workspace &workspace_;
    Kez_Changelist_Get &get_;
    Kez_Project *project_;
    const bool arrived_;
    int64_t &ack_;        // the step being copied (all before it are done)
    int64_t &sent_;       // steps begun
    int64_t &bytes_ack_;  // bytes written
};

bool Copy_Slice::set_up_copy() {
    const Kez_Shelf_Id shelf_id = shelf();
    discard_temp_file();
    get_.workspace_relative_path.clear();

    Kez_Changelist_Manifest_Entry entry;
    {
        const Kez_Changelist_Manifest *manifest =
            project_ && shelf_id.cl_revision != 0
                ? kez_project_load_manifest(*project_, shelf_id.cl_id, shelf_id.cl_revision)
                : nullptr;
        const Kez_Changelist_Manifest_Entry *found = manifest ? kez_manifest_get_entry(*manifest, asset().asset_id)
                                                              : nullptr;
        if (!found) return copy_fail("couldn't find it in the manifest");
        entry = *found;  // the table of loaded manifests may move
    }

    const std::string chunk_path = kez_project_get_manifest_chunk_path_talloc(*project_, shelf_id.cl_id,
                                                                              shelf_id.cl_revision, entry.chunk);
    if (!get_.copy_chunk_file.is_open() || !(get_.copy_shelf_id == shelf_id) ||
        get_.copy_chunk != entry.chunk) {
        forget_chunk_file();
        Kez_Open_File chunk(::open(chunk_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!chunk.is_open()) return copy_fail(tprint("couldn't open chunk %", chunk_path));
        get_.copy_chunk_file = std::move(chunk);
        get_.copy_shelf_id = shelf_id;
        get_.copy_chunk = entry.chunk;
    }
    get_.manifest_size = entry.size;
    get_.manifest_bytes_left = entry.size;
    get_.copy_offset = entry.offset;
    if (entry.offset < 0 || entry.size < 0 || entry.offset > INT64_MAX - entry.size)
        return copy_fail(tprint("couldn't offset to position in chunk % (% bytes)", chunk_path, entry.offset));
    start_reading_entry();

    const std::string relative_path = relative_path_of(project_, asset());
    if (relative_path.empty()) return copy_fail("couldn't determine its true relative path");
    get_.workspace_relative_path = relative_path;
    kez_log(Kez_Log_Level::DEBUG, "Copying % (%)", relative_path, kez_size_tprint(get_.manifest_size));
    if (!open_temp_file(false)) return copy_fail(tprint("couldn't open workspace file %", full_path()));
    XXH64_reset(&get_.hash_state, KEZ_CONTENT_CHECKSUM_SEED);
    return true;
}

// Checks that the target can be written (its folders made, nothing on the way a link, nothing in its place that
// cannot be replaced) and opens the temporary file that receives the content: in the branch's temp folder, or beside
// the target when the two lie on different file systems.
bool Copy_Slice::open_temp_file(bool beside_target) {
    const std::string &relative_path = get_.workspace_relative_path;
    if (!is_writable_relative_path(relative_path) || relative_path.ends_with('/')) return false;
    const auto [folder_path, name] = split_relative_path(relative_path);
    const int folder = open_folder(folder_path, true);
    if (folder < 0 || !can_replace(folder, std::string(name))) return false;

    std::string temp_name = "." + std::string(name) + ".kez_get";
    std::string temp_path = workspace_.path + std::string(folder_path) + temp_name;
    if (!beside_target) {
        temp_name = tprint("get_%.kez_get", asset().asset_id);
        temp_path = workspace_.temp_path + temp_name;
    }
    const auto open_temp = [&](int in_folder) {
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(in_folder, temp_name.c_str(), flags, 0600);
        // One left by a get that was stopped goes first.
        if (fd < 0 && errno == EEXIST && ::unlinkat(in_folder, temp_name.c_str(), 0) == 0)
            fd = ::openat(in_folder, temp_name.c_str(), flags, 0600);
        return fd;
    };
    int fd = -1;
    if (beside_target) {
        fd = open_temp(folder);
    } else {
        // The temporary folder is made when the get first needs it, and again should it go while the get runs.
        File_Descriptor &temp_folder = get_.folders.temp;
        for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
            if (attempt > 0 && errno != ENOENT) break;
            if (attempt > 0) temp_folder.reset();
            if (!open_temp_folder()) return false;
            fd = open_temp(temp_folder.get());
        }
    }
    Kez_Open_File temp(fd);
    if (!temp.is_open()) return false;
    get_.workspace_file = std::move(temp);
    get_.workspace_temp_path = temp_path;
    return true;
}

bool Copy_Slice::open_temp_folder() {
    File_Descriptor &temp_folder = get_.folders.temp;
    if (temp_folder.is_open()) return true;
    if (workspace_.temp_path.empty() || !kez_create_directory_recursive(workspace_.temp_path)) return false;
    temp_folder.reset(::open(workspace_.temp_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return temp_folder.is_open();
}

// Writes the next steps, while they are files new to the workspace whose content has arrived, as one batch on two
// threads (Kez_Client_Get_Writer.h); true when it placed any. Preparing stops at the first step that needs more than a
// plain new file, and that step, like one the batch stopped at, is left to the slice's own copy.
bool Copy_Slice::write_batch(int64_t last) {
    Kez_Get_Early_Copy &early = get_.early_copy;
    if (get_.on_block_copied || early.batch_stopped_at == ack_ || !project_) return false;
    std::vector<Kez_Get_Write> batch;
    std::vector<std::string> relative_paths;
    // The folders and chunk files the batch writes with, held until it ends.
    std::vector<std::pair<std::string, File_Descriptor>> folders, chunks;
    const auto held = [](std::vector<std::pair<std::string, File_Descriptor>> &list, const std::string &key) {
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto &entry) { return entry.first == key; });
        return found == list.end() ? -1 : found->second.get();
    };
    int64_t stored_bytes = 0;
    for (int64_t i = ack_; i < last && batch.size() < WRITE_BATCH_FILES && stored_bytes < WRITE_BATCH_BYTES; i++) {
        const Kez_Get_Asset &step = get_.assets[static_cast<size_t>(i)];
        if (step.action != Action::COPY || !is_new_in_workspace(step)) break;
        const Kez_Shelf_Id shelf_id{step.shelve_asset.cl_id, step.shelve_asset.cl_revision};
        const Kez_Changelist_Manifest *manifest =
            shelf_id.cl_revision != 0 ? kez_project_load_manifest(*project_, shelf_id.cl_id, shelf_id.cl_revision)
                                      : nullptr;
        const Kez_Changelist_Manifest_Entry *entry =
            manifest ? kez_manifest_get_entry(*manifest, step.shelve_asset.asset_id) : nullptr;
        if (!entry || entry->offset < 0 || entry->size < 0 || entry->offset > INT64_MAX - entry->size) break;
        Kez_Get_Write write;
        write.offset = entry->offset;
        write.size = entry->size;
        const std::string chunk_path = kez_project_get_manifest_chunk_path_talloc(*project_, shelf_id.cl_id,
                                                                                  shelf_id.cl_revision, entry->chunk);
        std::string relative_path = relative_path_of(project_, step.shelve_asset);
        if (relative_path.empty() || !is_writable_relative_path(relative_path) || relative_path.ends_with('/') ||
            !expected_checksum(shelf_id, step.shelve_asset.asset_id, write.expected).empty())
            break;
        write.chunk_fd = held(chunks, chunk_path);
        if (write.chunk_fd < 0) {
            File_Descriptor chunk(::open(chunk_path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!chunk.is_open()) break;
            write.chunk_fd = chunk.get();
            chunks.emplace_back(chunk_path, std::move(chunk));
        }
        const auto [folder_path, name] = split_relative_path(relative_path);
        write.folder_fd = held(folders, std::string(folder_path));
        if (write.folder_fd < 0) {
            const int folder = open_folder(folder_path, true);
            File_Descriptor own(folder < 0 ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0));
            if (!own.is_open()) break;
            write.folder_fd = own.get();
            folders.emplace_back(std::string(folder_path), std::move(own));
        }
        write.name = std::string(name);
        write.temp_name = tprint("get_%.kez_get", step.shelve_asset.asset_id);
        write.mode = new_file_mode();
        stored_bytes += write.size;
        batch.push_back(std::move(write));
        relative_paths.push_back(std::move(relative_path));
    }
    if (batch.size() < 2 || !open_temp_folder()) return false;

    kez_get_write_batch(batch, get_.folders.temp.get(), client_.get_writers[0], client_.get_writers[1]);
    size_t placed = 0;
    for (; placed < batch.size() && batch[placed].placed; placed++) {
        const Kez_Get_Write &write = batch[placed];
        const Kez_Get_Asset step = get_.assets[static_cast<size_t>(ack_)];
        kez_log(Kez_Log_Level::DEBUG, "Copying % (%)", relative_paths[placed], kez_size_tprint(write.size));
        bytes_ack_ += write.bytes;
        record_written(write.sized ? &write.written : nullptr, write.sized ? write.checksum : 0);
        sent_++;
        ack_++;
        kez_client_get_complete_step(client_, step);
    }
    if (placed < batch.size()) early.batch_stopped_at = ack_;
    return placed > 0;
}

Step_Result Copy_Slice::read_copy() {
    const auto fail = [&](std::string_view reason) {
        forget_stored_content();
        return copy_fail_and_discard(reason);
    };
    while (get_.manifest_bytes_left > 0) {
        if (deadline_passed()) return Step_Result::IN_PROGRESS;
        const uint8_t *size_word = read_stored(KEZ_COMPRESSED_BLOCK_HEADER_SIZE);
        if (!size_word) return fail("couldn't read the compressed block size");
        if (get_.manifest_bytes_left < KEZ_COMPRESSED_BLOCK_HEADER_SIZE)
            return fail(tprint("read more bytes than was expecting when reading compressed block size (bytes left %, "
                               "read %)",
                               get_.manifest_bytes_left, KEZ_COMPRESSED_BLOCK_HEADER_SIZE));
        get_.manifest_bytes_left -= KEZ_COMPRESSED_BLOCK_HEADER_SIZE;
        int32_t block_size = 0;
        std::memcpy(&block_size, size_word, sizeof block_size);
        // A stored size is never trusted: nothing beyond the read buffer is ever read into it.
        if (block_size <= 0 || block_size > KEZ_GET_READ_BUFFER_SIZE)
            return fail(tprint("read an invalid compressed block size (% bytes)", block_size));
        if (get_.manifest_bytes_left < block_size)
            return fail(tprint("couldn't read the compressed block (expected to read % but block size was %)",
                               get_.manifest_bytes_left, block_size));
        const uint8_t *block = read_stored(block_size);
        if (!block) return fail(tprint("couldn't read the compressed block (expected % bytes)", block_size));
        const Kez_Decompress_Result decoded =
            kez_decompress(get_.decompressor, block, block_size, get_.workspace_file.fd);
        if (!decoded.success) {
            // Decoded bytes with a failure are a write that failed: its errno names the cause.
            const int write_error = decoded.decompressed.empty() ? 0 : errno;
            return fail(tprint("couldn't decompress and write to file % (bytes left %/%)%", full_path(),
                               get_.manifest_bytes_left, get_.manifest_size,
                               kez_file_error_cause(write_error, Kez_Disk_Owner::WORKSPACE)));
        }
        XXH64_update(&get_.hash_state, decoded.decompressed.data(), decoded.decompressed.size());
        get_.manifest_bytes_left -= block_size;
        bytes_ack_ += static_cast<int64_t>(decoded.decompressed.size());
        if (get_.on_block_copied) get_.on_block_copied();
    }
    return finish_copy();
}

// The checksum the revision records for the step's asset, or the reason it cannot be had.
std::string Copy_Slice::expected_checksum(Kez_Shelf_Id shelf_id, uint32_t asset_id, uint64_t &expected) {
    const auto reason = [](std::string_view what) {
        return tprint("couldn't verify if it is correct since %", what);
    };
    Kez_Changelist *cl = kez_project_get_cl(*project_, shelf_id.cl_id);
    if (!cl) return reason("we couldn't load shelf data (which should never happen!)");
    if (cl->state == Kez_Changelist_State::COMMITTED && cl->committed_revision.revision == shelf_id.cl_revision) {
        Kez_Branch *branch = loaded_branch_of_cl(*project_, shelf_id.cl_id);
        const Kez_Asset *found = branch ? kez_asset_db_get(branch->asset_db, asset_id) : nullptr;
        if (!found) return reason("the asset wasn't present in the asset db (which should never happen!)");
        for (auto revision = found->revisions.rbegin(); revision != found->revisions.rend(); ++revision) {
            if (revision->cl_id <= shelf_id.cl_id) {
                expected = revision->checksum;
                return {};
            }
        }
        return reason("there was no asset revision for this shelf (which should never happen!)");
    }
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(*project_, *cl, shelf_id.cl_revision);
    if (!revision) return reason("we couldn't load the shelf (which should never happen!)");
    for (const Kez_Asset_Change &change : revision->changes) {
        if (change.asset_id == asset_id) {
            expected = change.checksum;
            return {};
        }
    }
    return reason("we couldn't find the asset change in the shelf (which should never happen!)");
}

// The entry is read out: the content is verified, then put in place of the workspace file.
Step_Result Copy_Slice::finish_copy() {
    uint64_t expected = 0;
    if (std::string reason = expected_checksum(expected); !reason.empty()) return copy_fail_and_discard(reason);
    const uint64_t computed = get_.manifest_size == 0 ? 0 : XXH64_digest(&get_.hash_state);
    if (expected != computed) {
        forget_stored_content();
        return copy_fail_and_discard(tprint("incorrect checksum detected (expected % and computed %)", expected,
                                            computed));
    }

    return place_copy(computed, nullptr);
}

// Puts the verified temporary file in place of the workspace file, unless that changed since it was recorded. A folder
// found gone since it was opened is walked again once (`renamed_before`: the temporary file's status, taken before
// that first rename).
Step_Result Copy_Slice::place_copy(uint64_t computed, const struct stat *renamed_before) {
    const auto [folder_path, name_view] = split_relative_path(get_.workspace_relative_path);
    const std::string name(name_view);
    const int folder = open_folder(folder_path, true);
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace_, project_, asset().asset_id);
    const On_Disk before = look_at(folder, name);
    if (changed_on_disk(client_, ws_file, folder, name, before)) {
        discard_temp_file();
        keep_changed_file(ws_file, get_.workspace_relative_path, Action::COPY, 0);
        return Step_Result::DONE;
    }
    if (folder < 0 || !can_replace(folder, name, before))
        return copy_fail_and_discard(tprint("couldn't open workspace file %", full_path()));
    const bool existed = before.present;
    // A replaced file keeps its permissions, writable by its owner again; a new one gets the usual ones.
    const mode_t mode = existed && S_ISREG(before.st.st_mode) ? ((before.st.st_mode & 07777) | S_IRUSR | S_IWUSR)
                                                              : new_file_mode();
    struct stat written {};
    bool sized = renamed_before != nullptr;
    if (renamed_before) {
        written = *renamed_before;
    } else {
        ::fchmod(get_.workspace_file.fd, mode);
        sized = ::fstat(get_.workspace_file.fd, &written) == 0;
        get_.workspace_file.close();
    }
    if (existed && S_ISDIR(before.st.st_mode)) ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    if (::renameat(AT_FDCWD, get_.workspace_temp_path.c_str(), folder, name.c_str()) != 0) {
        if (errno == EXDEV && get_.workspace_temp_path.starts_with(workspace_.temp_path))
            return restart_beside_target();
        if (errno == ENOENT && !renamed_before && sized) {
            forget_folders();
            return place_copy(computed, &written);
        }
        return copy_fail_and_discard(tprint("couldn't open workspace file %", full_path()));
    }
    get_.workspace_temp_path.clear();
    record_written(sized ? &written : nullptr, sized ? computed : 0);
    return Step_Result::DONE;
}

// The temporary file cannot be renamed across file systems: the entry is read again into one beside the target.
Step_Result Copy_Slice::restart_beside_target() {
    discard_temp_file();
    bytes_ack_ -= get_.manifest_size;  // approximate: the progress figure only
    if (bytes_ack_ < 0) bytes_ack_ = 0;
    get_.manifest_bytes_left = get_.manifest_size;
    start_reading_entry();
    if (!open_temp_file(true))
        return copy_fail_and_discard(tprint("couldn't open workspace file %", full_path()));
    XXH64_reset(&get_.hash_state, KEZ_CONTENT_CHECKSUM_SEED);
    return Step_Result::IN_PROGRESS;
}

Step_Result Copy_Slice::create_step() {
    const auto fail = [&](std::string_view reason) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create % from %, %", kez_asset_id_tprint(asset().asset_id),
                kez_shelf_id_tprint(shelf()), reason);
        get_.num_file_errors++;
        return Step_Result::FAILED;
    };
    if (asset().asset_id == 0) return fail("which should never happen, assets should always have an id > 0!");
    const std::string relative_path = relative_path_of(project_, asset());
    if (relative_path.empty()) return fail("couldn't determine its true relative path");
    const std::string full_path = workspace_.path + relative_path;
    const bool safe = is_writable_relative_path(relative_path);
    if (relative_path.ends_with('/')) {
        if (!safe || open_folder(relative_path, true) < 0)
            return fail(tprint("couldn't create the directory %", full_path));
        return Step_Result::DONE;
    }
    kez_log(Kez_Log_Level::DEBUG, "Creating %", relative_path);
    const auto [folder_path, name] = split_relative_path(relative_path);
    const int folder = safe ? open_folder(folder_path, true) : -1;
    if (folder < 0) return fail(tprint("couldn't create path to open and write %", full_path));
    const std::string file_name(name);
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace_, project_, asset().asset_id);
    const On_Disk found = look_at(folder, file_name);
    if (changed_on_disk(client_, ws_file, folder, file_name, found)) {
        keep_changed_file(ws_file, relative_path, Action::CREATE, found.present ? found.st.st_size : 0);
        return Step_Result::DONE;
    }
    File_Descriptor file(
        ::openat(folder, file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.is_open()) return fail(tprint("couldn't open and write %", full_path));
    struct stat written {};
    record_written(::fstat(file.get(), &written) == 0 ? &written : nullptr, 0);
    return Step_Result::DONE;
}

// The record of the file the step wrote names what is on disk now (`written`: its status once written, null when it
// could not be read), so that a get started before the next reconcile neither takes the file for what it held before
// nor for deleted. A file the table has no entry for yet has its record waiting for the entry the next reconcile
// makes. The time stays unknown until the get ends (kez_client_get_record_written_times).
void Copy_Slice::record_written(const struct stat *written, uint64_t checksum) {
    const uint32_t asset_id = asset().asset_id;
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace_, project_, asset_id);
    if (ws_file && ws_file->is_directory) return;
    Kez_Workspace_File_Fs_Data &fs_data =
        ws_file ? ws_file->fs_data : workspace_.ws_file_db.cl_assets_data[asset_id].fs_data;
    if (ws_file) ws_file->was_deleted = false;
    fs_data.time = {};
    fs_data.size = written ? static_cast<int64_t>(written->st_size) : -1;
    fs_data.checksum = written ? checksum : 0;
    if (written) get_.written_times.emplace_back(asset_id, kez_get_os_file_time(Kez_OS_File_Stats{*written}));
}

// The open folder `relative_folder` ("" for the root; "a/b/" or "a/b") of the workspace, made with its missing
// parents when `make`; -1 with errno set when it cannot be had (ELOOP: a component is a symbolic link). The descriptor
// stays the get's: valid until the next call.
int Copy_Slice::open_folder(std::string_view relative_folder, bool make) {
    Kez_Get_Folders &folders = get_.folders;
    if (!folders.root.is_open()) {
        folders.root.reset(::open(workspace_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folders.root.is_open()) return -1;
    }
    std::string key(relative_folder);
    if (!key.empty() && !key.ends_with('/')) key.push_back('/');
    // From the deepest folder of the path already open.
    size_t done = 0;
    int at = folders.root.get();
    for (size_t end = key.size(); end > 0;) {
        auto &recent = folders.recent;
        const std::string_view prefix = std::string_view(key).substr(0, end);
        const auto held = std::find_if(recent.begin(), recent.end(), [&](const auto &entry) {
            return entry.first == prefix;
        });
        if (held != recent.end()) {
            std::rotate(held, held + 1, recent.end());  // the most recently used goes last
            done = end;
            at = recent.back().second.get();
            break;
        }
        const size_t slash = end >= 2 ? key.rfind('/', end - 2) : std::string::npos;
        end = slash == std::string::npos ? 0 : slash + 1;
    }
    while (done < key.size()) {
        const size_t slash = key.find('/', done);
        const std::string component = key.substr(done, slash - done);
        if (component.empty() || component == "." || component == "..") {
            errno = EINVAL;
            return -1;
        }
        const int next = open_component(at, component, make);
        if (next < 0) return -1;
        done = slash + 1;
        at = remember_folder(key.substr(0, done), next);
    }
    return at;
}

// Holds `fd` as the open folder `key`; the least recently used folders are closed beyond the limit, never the one
// just added.
int Copy_Slice::remember_folder(std::string key, int fd) {
    auto &recent = get_.folders.recent;
    if (recent.size() >= KEZ_GET_OPEN_FOLDERS) recent.erase(recent.begin());
    recent.emplace_back(std::move(key), File_Descriptor(fd));
    return fd;
}

mode_t Copy_Slice::new_file_mode() {
    int64_t &mode = get_.folders.new_file_mode;
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    return static_cast<mode_t>(mode);
}

// Whether the file at `relative_path` differs from the workspace's record of it (changed_on_disk).
bool Copy_Slice::changed_at(const Kez_Workspace_File *ws_file, std::string_view relative_path) {
    const auto [folder_path, name] = split_relative_path(relative_path);
    File_Descriptor folder = open_folder_in_workspace(workspace_.path, folder_path, false);
    return changed_on_disk(client_, ws_file, folder.is_open() ? folder.get() : -1, std::string(name));
}

// The step meets a file changed since the conflict phase: the file stays as it is, the step becomes IGNORE, and the
// file is recorded as the conflict phase records a local change under the same step.
void Copy_Slice::keep_changed_file(Kez_Workspace_File *ws_file, std::string_view relative_path, Action action,
                                   int64_t size_on_disk) {
    get_.assets[static_cast<size_t>(ack_)].action = Action::IGNORE;
    const std::string full_path = workspace_.path + std::string(relative_path);
    kez_log(Kez_Log_Level::WARN, "Keeping %, it changed on disk while the get ran", full_path);
    const bool recorded = ws_file && kez_client_get_conflict(client_, ws_file).state != Kez_Conflict_State::NONE;
    if (get_.type != Kez_Changelist_Get_Type::GET_ASSETS && ws_file && !recorded) {
        switch (action) {
        case Action::COPY: kez_client_add_conflict(client_, ws_file, shelf(), false); break;
        case Action::DELETE: kez_client_add_conflict(client_, ws_file, shelf(), true); break;
        case Action::CREATE:
            if (!ws_file->is_directory && size_on_disk > 0 && workspace_.current_cl_id != 0) {
                kez_client_add_conflict(client_, ws_file, shelf(), false);
                if (ws_file->transient_data.ws_cl_id == 0)
                    kez_workspace_add_file_to_changelist(workspace_, *ws_file, 0);
            }
            break;
        case Action::IGNORE: break;
        }
        kez_client_save_conflict_db(client_);
    }
    kez_client_request_reconcile(client_, Kez_Reconcile_Path{full_path, File_Change_Event::MODIFIED});
}

// A folder the step deletes with everything below it: each file below that changed since it was recorded is kept (and
// recorded as the deletion of a changed file is); true when any was, and then the folder stays too (the step IGNORE).
bool Copy_Slice::keep_changed_files_below(Kez_Workspace_File &folder) {
    bool kept = false;
    for (const Flat_Array_Locator id : folder.children) {
        Kez_Workspace_File *child = get(workspace_, id);
        if (!child || child->was_deleted) continue;
        if (child->is_directory) {
            kept = keep_changed_files_below(*child) || kept;
        } else if (changed_at(child, child->relative_path)) {
            keep_changed_file(child, child->relative_path, Action::DELETE, 0);
            kept = true;
        }
    }
    return kept;
}

Step_Result Copy_Slice::delete_step() {
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace_, project_, asset().asset_id);
    if (!ws_file || ws_file->was_deleted) {
        get_.deleted_asset_ids.push_back(asset().asset_id);
        return Step_Result::DONE;
    }
    const bool kept = ws_file->is_directory ? keep_changed_files_below(*ws_file)
                                            : changed_at(ws_file, ws_file->relative_path);
    if (kept) {
        if (!ws_file->is_directory) keep_changed_file(ws_file, ws_file->relative_path, Action::DELETE, 0);
        return Step_Result::DONE;
    }
    kez_log(Kez_Log_Level::DEBUG, "Deleting %", ws_file->relative_path);
    forget_folders();
    const bool safe = is_writable_relative_path(ws_file->relative_path);
    if (!safe || !kez_delete_ws_file_recursive(*ws_file, workspace_.path + std::string(ws_file->relative_path),
                                               client_)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to delete % from %, %", kez_asset_id_tprint(asset().asset_id),
                kez_shelf_id_tprint(shelf()), "maybe some other process is holding it?");
        get_.num_file_errors++;
        return Step_Result::FAILED;
    }
    get_.deleted_asset_ids.push_back(asset().asset_id);
    return Step_Result::DONE;
}

void Copy_Slice::run() {
    // The buffer and the decoder serve every entry of the get; the decoder's history runs on from one to the next.
    if (get_.file_buffer.empty()) {
        get_.file_buffer.assign(static_cast<size_t>(COPY_WINDOW_SIZE), 0);
        get_.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    }
    const int64_t steps = static_cast<int64_t>(get_.assets.size());
    const int64_t ack_at_entry = ack_;
    if (arrived_) {
        // Only steps through the conflict check, and no end: more steps come with the content still downloading.
    } else if (get_.type == Kez_Changelist_Get_Type::GET_ASSETS_ONLY) {
        sent_ = steps;
        ack_ = steps;
    } else if (get_.type == Kez_Changelist_Get_Type::UNSHELVE_CL) {
        kez_client_get_prepare_unshelve_target(client_);
    }

    const int64_t last = arrived_ ? std::min(steps, get_.early_copy.checked) : steps;
    while (!deadline_passed() && ack_ < last) {
        const Kez_Get_Asset step = get_.assets[static_cast<size_t>(ack_)];
        // Beside the download only what the workspace does not hold yet is written: a file it holds is replaced, or
        // deleted, by the copy phase, once everything has arrived, as before.
        if (arrived_ && sent_ == ack_ && !is_new_in_workspace(step)) break;
        if (arrived_ && sent_ == ack_ && write_batch(last)) continue;
        if (sent_ == ack_) {
            sent_++;
            if (step.action == Action::COPY && !set_up_copy()) {
                discard_temp_file();
                ack_++;
                continue;
            }
        }
        Step_Result result = Step_Result::DONE;
        switch (step.action) {
        case Action::CREATE: result = create_step(); break;
        case Action::DELETE: result = delete_step(); break;
        case Action::COPY: result = read_copy(); break;
        case Action::IGNORE: break;
        }
        if (result == Step_Result::IN_PROGRESS) continue;
        ack_++;
        if (result == Step_Result::DONE) kez_client_get_complete_step(client_, step);
    }

    assert_and_break(ack_ <= steps, "The copy of a get went past its last step");
    if (arrived_) return;
    if (ack_ >= steps) {
        kez_client_get_end(client_);
        return;
    }
    const auto tenth = [&](int64_t done) {
        return static_cast<int64_t>(static_cast<float>(done) / static_cast<float>(steps) / 0.1f);
    };
    if (tenth(ack_) != tenth(ack_at_entry)) {
        kez_log(Kez_Log_Level::INFO, "Processed %/% assets (%)", ack_, steps,
                kez_percentage_tprint(static_cast<float>(ack_) / static_cast<float>(steps)));
    }
}

} // namespace

bool kez_client_file_changed_since_recorded(Kez_Client &client, const Kez_Workspace_File &ws_file) {
    const auto [folder_path, name] = split_relative_path(ws_file.relative_path);
    File_Descriptor folder = open_folder_in_workspace(client.workspace.path, folder_path, false);
    return changed_on_disk(client, &ws_file, folder.is_open() ? folder.get() : -1, std::string(name));
}

void kez_client_get_copy(Kez_Client &client) {
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    assert_and_break(get.state == Kez_Changelist_Get_State::COPYING, "Copying a get in state %", get.state);
    if (get.state != Kez_Changelist_Get_State::COPYING) return;
    Copy_Slice(client, false).run();
}

void kez_client_get_copy_arrived(Kez_Client &client) {
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    // Other gets keep their phases apart: a merge or an unshelve decides from the whole plan, a get of assets only
    // writes nothing.
    if (get.state != Kez_Changelist_Get_State::DOWNLOADING || get.type != Kez_Changelist_Get_Type::GET_CL ||
        get.early_copy.index_ack >= static_cast<int64_t>(get.assets.size()) || deadline_passed())
        return;
    kez_client_get_check_arrived_conflicts(client);
    Copy_Slice(client, true).run();
}
