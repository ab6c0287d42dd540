// The conflicts of the client's workspace (the store of its branch, `conflict.db`, and the base of a new conflict) and
// the temporary local copies of its files (see Kez_Client.h and Kez_Conflict.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "Runtime/Log.h"

namespace {

// ---- the base of a conflict ---------------------------------------------------------------------------------------

bool lists_merge_of(const Kez_Changelist &cl, uint32_t merged_cl_id) {
    // Only the merges recorded on this changelist itself count. A merge that arrived through
    // another merged changelist is not followed.
    const std::vector<Kez_Merge> &merges = cl.committed_revision.merges;
    return std::any_of(merges.begin(), merges.end(),
                       [&](const Kez_Merge &merge) { return merge.cl_id == merged_cl_id; });
}

// The newest revision of the asset that the workspace's side and the incoming side both hold, or {0, 0}. Every record
// on the way must be there: a missing one ends the search without a base.
Kez_Shelf_Id find_conflict_base(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id remote_shelf_id) {
    // Each early return below hands back this value, so "no base" and "a needed record could not
    // be read" look the same to the caller.
    const Kez_Shelf_Id none;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return none;
    const Kez_Asset *local_asset = kez_asset_db_get(branch->asset_db, asset_id);
    if (!local_asset) return none;

    const Kez_Changelist_Entry *remote_entry = kez_project_get_cl_entry(*project, remote_shelf_id.cl_id);
    if (!remote_entry) return none;
    Kez_Branch *remote_branch = kez_project_get_branch(*project, remote_entry->branch_id);
    if (!remote_branch) return none;
    // The remote branch may be one that nothing has needed yet, so it is loaded on demand. Its
    // asset database is read only after the state check below has passed.
    if (remote_branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*remote_branch, *project, kez_project_get_branch_path_talloc(*project, remote_branch->data.id));
    assert_and_break(remote_branch->load_state == Kez_Branch_Load_State::LOADED, "Branch % could not be loaded",
                     remote_branch->data.id);
    if (remote_branch->load_state != Kez_Branch_Load_State::LOADED) return none;
    const Kez_Asset *remote_asset = kez_asset_db_get(remote_branch->asset_db, asset_id);
    if (!remote_asset) return none;

    // This is the revision the workspace holds, which need not be the newest one on its branch.
    // The search starts there because newer local revisions are not part of the workspace's side.
    const Kez_Asset_Revision_Found local = kez_asset_get_revision_for_workspace(*local_asset, client.workspace);
    if (!local.revision) return none;
    // The remote branch was made after this revision: both sides have it.
    if (local.revision->cl_id < remote_branch->data.root_cl_id)
        return {local.revision->cl_id, local.revision->cl_revision};

    // The remote side is cut off at the incoming changelist in the same way, so later revisions on
    // the remote branch cannot become the base.
    const Kez_Asset_Revision_Found remote = kez_asset_get_revision_for_cl(*remote_asset, remote_shelf_id.cl_id);
    assert_and_break(remote.revision, "% has no revision for % on branch %", kez_asset_id_tprint(asset_id),
                     kez_cl_id_tprint(remote_shelf_id.cl_id), remote_branch->data.id);
    if (!remote.revision) return none;

    // Newest first on both sides; the remote changelists are fetched once each, when first needed.
    std::vector<const Kez_Changelist *> remote_cls(remote.position, nullptr);
    // Positions count from 1, hence the index l - 1 and the unsigned loop that stops before 0. The
    // local side is the outer loop, so a match for a newer local revision wins over any match for
    // an older one. Example: local changelists 5, 9 and remote 5, 7, 11, where 11 lists a merge of
    // 9. The first pair is 9 and 11, and the base is 9, although 5 is common to both.
    for (uint32_t l = local.position; l >= 1; l--) {
        const Kez_Changelist *local_cl = kez_project_get_cl(*project, local_asset->revisions[l - 1].cl_id);
        if (!local_cl) return none;
        for (uint32_t r = remote.position; r >= 1; r--) {
            // A reference to the slot, not a copy of the pointer: the fetched changelist stays in
            // remote_cls for the next rounds of the outer loop.
            const Kez_Changelist *&remote_cl = remote_cls[r - 1];
            if (!remote_cl) remote_cl = kez_project_get_cl(*project, remote_asset->revisions[r - 1].cl_id);
            if (!remote_cl) return none;
            // Either both sides contain the same changelist, or the remote one took in the local
            // one. In both cases the remote side already has the local content, so the local
            // changelist is the base.
            if (local_cl->id == remote_cl->id || lists_merge_of(*remote_cl, local_cl->id))
                return {local_cl->id, local_cl->committed_revision.revision};
            // The opposite direction: the local changelist took in the remote one, so the remote
            // changelist is what both sides hold.
            if (lists_merge_of(*local_cl, remote_cl->id))
                return {remote_cl->id, remote_cl->committed_revision.revision};
        }
    }
    // Every pair was compared and none is linked directly.
    return none;
}

// ---- copies -------------------------------------------------------------------------------------------------------

// An open descriptor, closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is forbidden because two owners would close the same descriptor, and by the second
    // close its number could belong to another file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // The source is set to -1 so that its destructor closes nothing.
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        // After the swap the other object holds the old descriptor and closes it when it is
        // destroyed. For a temporary that is at the end of the statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now; false when the close reports an error (data may not have reached the file).
    bool close() {
        // The member is cleared before the close, so the destructor never closes the number a
        // second time, even when this close fails. Calling it on an empty object returns true.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

Fd open_path(std::string_view path, int flags, mode_t mode = 0) {
    // O_NOFOLLOW concerns only the last component, so links among the folders before it are still
    // followed. open_below is the stricter way. The string copy supplies the terminating zero that
    // a string_view does not promise.
    return Fd(::open(std::string(path).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
}

// Opens `relative_path` below the folder `root` one component at a time, never following a symbolic link: each folder
// on the way must be a real folder and the file must not be a link. The path is checked by the caller. `error` is the
// errno of the step that failed, 0 on success.
Fd open_below(std::string_view root, std::string_view relative_path, int flags, mode_t mode, int &error) {
    // The root itself may be reached through a link; the ban on links starts with the first
    // component below it.
    Fd folder(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (;;) {
        // Only the opening of the root can end here, since a failed step further down returns
        // before it is stored in folder.
        if (!folder.ok()) {
            error = errno;
            return folder;
        }
        const size_t slash = relative_path.find('/');
        const std::string component(relative_path.substr(0, slash));
        const bool is_last = slash == std::string_view::npos;
        // For "a/b/c.txt", "a" and "b" are opened as folders and "c.txt" with the caller's flags
        // and mode. Each open is relative to the descriptor of the folder before it, so renaming
        // or replacing a folder already passed cannot redirect the rest of the walk.
        const int next = is_last ? ::openat(folder.get(), component.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode)
                                 : ::openat(folder.get(), component.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        // errno is saved at once, because closing the parent folder on the way out may overwrite
        // it.
        error = next < 0 ? errno : 0;
        if (is_last || next < 0) return Fd(next);
        // The parent folder is closed here, so at most two descriptors are open at a time however
        // deep the path is.
        folder = Fd(next);
        relative_path.remove_prefix(slash + 1);
    }
}

bool write_all(int fd, const char *bytes, size_t count) {
    while (count > 0) {
        // write may accept fewer bytes than asked. With count 10 and written 4, the next round
        // starts 4 bytes further on with 6 left.
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Copies every byte from one open file to the other through a 4 MiB buffer, closing both; logs a failure in the words
// of kez_copy_file.
bool copy_open_files(Fd from, Fd to, std::string_view from_path, std::string_view to_path) {
    std::vector<char> buffer(KEZ_COPY_BUFFER_SIZE);
    for (;;) {
        const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            kez_log(Kez_Log_Level::ERROR, "Failed to copy file, couldn't read from %", from_path);
            return false;
        }
        // Zero bytes from read means the end of the file; an empty source therefore gives an empty
        // destination and success.
        if (got == 0) break;
        if (!write_all(to.get(), buffer.data(), static_cast<size_t>(got))) {
            kez_log(Kez_Log_Level::ERROR, "Failed to copy file, couldn't write to %", to_path);
            return false;
        }
    }
    // The destination is closed by hand because a delayed write error may show up only here, and
    // the destructor would drop it. The source was only read, so its destructor is enough.
    if (!to.close()) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy file, couldn't write to %", to_path);
        return false;
    }
    return true;
}

bool copy_if_opened(Fd from, Fd to, std::string_view from_path, std::string_view to_path) {
    // The source is tested first. Callers pass an empty destination when the source did not open,
    // and this order makes the log name the source as the cause.
    if (!from.ok()) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy file, couldn't open source file %", from_path);
        return false;
    }
    if (!to.ok()) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy file, couldn't open destination file %", to_path);
        return false;
    }
    return copy_open_files(std::move(from), std::move(to), from_path, to_path);
}

constexpr int OPEN_FOR_READING = O_RDONLY;
// Opening with these flags already empties an existing file. Callers therefore open the source
// first and skip this open if that failed, so a missing source does not cost the destination its
// content.
constexpr int OPEN_FOR_WRITING = O_WRONLY | O_CREAT | O_TRUNC;
// The process umask reduces these permissions, and they apply only when the file is created; an
// existing file keeps its own.
constexpr mode_t NEW_FILE_MODE = 0666;

} // namespace

// ---- conflicts ----------------------------------------------------------------------------------------------------

void kez_client_add_conflict(Kez_Client &client, const Kez_Workspace_File *ws_file, Kez_Shelf_Id remote_shelf_id,
                             bool remote_deleted) {
    // Asset id 0 stands for "no asset" throughout the conflict functions and never becomes a key
    // in the store.
    if (!ws_file || ws_file->asset_id == 0) return;
    Kez_Conflict_Db &db = client.workspace.conflict_db;
    // An asset has at most one conflict. A repeated one takes the new remote side and must be
    // resolved again, but keeps the base and the local deleted flag recorded the first time.
    if (Kez_Conflict *stored = kez_client_get_conflict(client, ws_file->asset_id)) {
        stored->remote_shelf_id = remote_shelf_id;
        stored->remote_deleted = remote_deleted;
        stored->state = Kez_Conflict_State::NEEDS_RESOLVING;
        db.has_changes = true;
        return;
    }
    // This may load the remote branch. A result of {0, 0} does not stop the conflict from being
    // stored; it is then recorded without a base.
    const Kez_Shelf_Id base = find_conflict_base(client, ws_file->asset_id, remote_shelf_id);
    kez_log(Kez_Log_Level::INFO, "Adding conflict for %. Remote: %, Base: %", kez_asset_id_tprint(ws_file->asset_id),
            kez_shelf_id_tprint(remote_shelf_id), kez_shelf_id_tprint(base));
    Kez_Conflict conflict;
    conflict.asset_id = ws_file->asset_id;
    conflict.base_shelf_id = base;
    conflict.remote_shelf_id = remote_shelf_id;
    conflict.state = Kez_Conflict_State::NEEDS_RESOLVING;
    conflict.deleted = ws_file->transient_data.status == Kez_Workspace_File_Status::DEL;
    conflict.remote_deleted = remote_deleted;
    db.conflicts[conflict.asset_id] = conflict;
    db.has_changes = true;
}

Kez_Conflict kez_client_get_conflict(Kez_Client &client, const Kez_Workspace_File *ws_file) {
    // The result is a copy, so changing it does not touch the store. A null file or an asset
    // without a conflict gives a default conflict.
    if (!ws_file) return {};
    const Kez_Conflict *stored = kez_client_get_conflict(client, ws_file->asset_id);
    return stored ? *stored : Kez_Conflict{};
}

Kez_Conflict *kez_client_get_conflict(Kez_Client &client, uint32_t asset_id) {
    if (asset_id == 0) return nullptr;
    auto &conflicts = client.workspace.conflict_db.conflicts;
    auto found = conflicts.find(asset_id);
    // The pointer leads into the store itself: it must not be kept across clearing that conflict
    // or loading another store, and whoever writes through it must set has_changes.
    return found == conflicts.end() ? nullptr : &found->second;
}

void kez_client_set_conflict(Kez_Client &client, uint32_t asset_id, Kez_Conflict_State state) {
    assert_and_break(state != Kez_Conflict_State::NONE, "A conflict of % is never set back to none",
                     kez_asset_id_tprint(asset_id));
    Kez_Conflict *stored = kez_client_get_conflict(client, asset_id);
    // An asset without a conflict is left alone, none is created here. An equal state returns too,
    // so the store is not marked as changed for nothing.
    if (!stored || stored->state == state) return;
    stored->state = state;
    client.workspace.conflict_db.has_changes = true;
}

void kez_client_set_conflict(Kez_Client &client, const Kez_Workspace_File &ws_file, Kez_Conflict_State state) {
    kez_client_set_conflict(client, ws_file.asset_id, state);
}

void kez_client_clear_conflict(Kez_Client &client, std::span<const Kez_Workspace_File *const> ws_files) {
    Kez_Conflict_Db &db = client.workspace.conflict_db;
    for (const Kez_Workspace_File *ws_file : ws_files) {
        // erase reports how many entries it removed, so null entries, repeated files and files
        // without a conflict leave has_changes as it was.
        if (ws_file && ws_file->asset_id != 0 && db.conflicts.erase(ws_file->asset_id) > 0) db.has_changes = true;
    }
}

bool kez_client_save_conflict_db(Kez_Client &client) {
    // Without a branch there is no store to write to, which counts as success. With a branch, an
    // empty folder path is a failure.
    if (!kez_client_get_branch(client).first) return true;
    const std::string folder = kez_client_get_branch_path_talloc(client, "");
    return !folder.empty() && kez_conflict_db_save(client.workspace.conflict_db, folder);
}

bool kez_client_load_conflict_db(Kez_Client &client) {
    const std::string folder = kez_client_get_branch_path_talloc(client, "");
    if (folder.empty()) {
        // The store in memory is emptied, so conflicts loaded earlier for another branch do not
        // stay behind as if they belonged to this one.
        client.workspace.conflict_db = {};
        return false;
    }
    return kez_conflict_db_load(client.workspace.conflict_db, folder);
}

// ---- temporary local copies ---------------------------------------------------------------------------------------

bool kez_copy_local_to_temp(Kez_Client &client, const Kez_Workspace_File &ws_file, bool for_merge,
                            bool actually_copy_temp_to_local) {
    // The last parameter picks the direction: false backs the workspace file up to the temp
    // folder, true restores it from there. All checks up to the paths apply to both directions.
    if (!kez_client_get_branch(client).first) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to save local copy of % in temp folder, we currently don't have a branch set.",
                ws_file.relative_path);
        return false;
    }
    const Kez_Workspace &workspace = client.workspace;
    // Both paths come from the file's record: only a plain file path below the root, and a backup name of one
    // component, keep the copy inside the workspace.
    if (ws_file.relative_path.ends_with('/') || !kez_is_valid_relative_path(ws_file.relative_path) ||
        ws_file.name.ends_with('/') || !kez_is_valid_path_component(ws_file.name)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy %, it is not a file path inside the workspace",
                ws_file.relative_path);
        return false;
    }
    // This full path only serves the log messages. The workspace file is opened through open_below
    // from the root and the relative path, while temp_path is opened directly.
    const std::string full_path = kez_workspace_get_path_talloc(workspace, ws_file.relative_path);
    const std::string temp_path = kez_workspace_get_temp_local_path_talloc(workspace, ws_file, for_merge);

    int error = 0;
    if (actually_copy_temp_to_local) {
        if (durable_file::entry_at(temp_path) == durable_file::Entry::NONE) return true;  // nothing to restore
        // The backup is opened before the local file, because opening the local file for writing
        // empties it. If the backup cannot be opened, the local file stays untouched and
        // copy_if_opened logs the failure.
        Fd backup = open_path(temp_path, OPEN_FOR_READING);
        Fd local = backup.ok() ? open_below(workspace.path, ws_file.relative_path, OPEN_FOR_WRITING, NEW_FILE_MODE,
                                            error)
                               : Fd();
        return copy_if_opened(std::move(backup), std::move(local), temp_path, full_path);
    }

    Fd local = open_below(workspace.path, ws_file.relative_path, OPEN_FOR_READING, 0, error);
    // ENOENT also covers a missing folder on the way to the file. Other errors, such as a link in
    // the path, go on to copy_if_opened and are reported as a failure.
    if (!local.ok() && error == ENOENT) return true;  // nothing to back up
    // The temp folder is created only once there is a file to back up.
    if (local.ok() && !kez_create_directory_recursive(workspace.temp_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", workspace.temp_path);
        return false;
    }
    Fd backup = local.ok() ? open_path(temp_path, OPEN_FOR_WRITING, NEW_FILE_MODE) : Fd();
    return copy_if_opened(std::move(local), std::move(backup), full_path, temp_path);
}

bool kez_copy_file(std::string_view from_full_path, std::string_view to_full_path) {
    // Unlike the other opens of a file here, this one follows a link at the end of the source path
    // and copies what it points to. A destination that is a link is refused by open_path.
    Fd from(::open(std::string(from_full_path).c_str(), OPEN_FOR_READING | O_CLOEXEC));
    Fd to = from.ok() ? open_path(to_full_path, OPEN_FOR_WRITING, NEW_FILE_MODE) : Fd();
    return copy_if_opened(std::move(from), std::move(to), from_full_path, to_full_path);
}
