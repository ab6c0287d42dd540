// Reconcile requests and the reconcile run: the watcher's callback, the path request with its control files, the
// RECONCILE queued request, and the run in its three states (walking, hashing, deciding). See Kez_Client.h.
//
// Hashing reads each listed file in KEZ_RECONCILE_READ_SIZE pieces into the run's one buffer and streams them into
// XXH64 (seed KEZ_CONTENT_CHECKSUM_SEED); the open file is carried across ticks. Each piece is scanned for a zero
// byte while the content is unknown (BINARY) and for the no-commit text of the preferences while it may still be
// text, a partial match at a piece's end waiting in `no_commit_left` for the next piece.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Debug_Helper/Source_Location.h"
#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_Manifest.h"
#include "Kez_Merge.h"
#include "Kez_Preferences.h"
#include "Kez_Utils.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Event = File_Change_Event;
using Status = Kez_Workspace_File_Status;
using Lock_Flags = Kez_Workspace_File_Lock_Flags;

constexpr std::string_view IGNORE_FILE = ".kez_ignore";
constexpr std::string_view LOCKS_FILE = ".kez_locks";
constexpr std::string_view CONFIG_FILE = ".kez_config";
constexpr std::string_view METADATA_FOLDER = ".kez/";

// "ADDED|MODIFIED": the events' names in bit order.
std::string events_tprint(File_Change_Event events) {
    static constexpr std::pair<Event, std::string_view> NAMES[] = {
        {Event::ADDED, "ADDED"},           {Event::MODIFIED, "MODIFIED"},
        {Event::MOVED, "MOVED"},           {Event::MOVED_FROM, "MOVED_FROM"},
        {Event::MOVED_TO, "MOVED_TO"},     {Event::ATTRIBUTES_CHANGED, "ATTRIBUTES_CHANGED"},
        {Event::REMOVED, "REMOVED"},       {Event::SCAN_CHILDREN, "SCAN_CHILDREN"},
    };
    std::string text;
    for (const auto &[flag, name] : NAMES) {
        if (!has_any(events, flag)) continue;
        if (!text.empty()) text += '|';
        text += name;
    }
    return text;
}

// "Kez_Client_Reconcile.cpp:123:9": where a restart was decided.
std::string location_tprint(const Source_Location &where) {
    std::string_view file = where.file_name();
    if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return tprint("%:%:%", file, where.line(), where.column());
}

bool deadline_reached() { return app && monotonic_seconds() >= app->frame_end_time; }

// The path the lock patterns are asked about for an asset: the project's cached path, empty past its last id.
bool asset_needs_lock(const Kez_Workspace &workspace, const Kez_Project *project, uint32_t asset_id) {
    if (!project || asset_id == 0) return false;
    const std::string_view lock_path = kez_project_get_relative_path(*project, asset_id);
    return !lock_path.empty() && kez_ws_file_db_requires_lock(workspace, lock_path);
}

bool needs_automatic_lock(const Kez_Workspace &workspace, const Kez_Project *project,
                          const Kez_Workspace_File &ws_file) {
    return ws_file.asset_id != 0 && !has_any(ws_file.transient_data.lock_flags, Lock_Flags::LOCK_LOCAL) &&
           asset_needs_lock(workspace, project, ws_file.asset_id);
}

void push_due_time(Kez_Client &client, bool was_pending) {
    const double now = monotonic_seconds();
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    if (!was_pending) request.time_pending_since = now;
    // A file that never stops changing must not keep the run, and with it every command, waiting.
    client.time_can_reconcile = std::min(now + KEZ_RECONCILE_DELAY_SECONDS,
                                         request.time_pending_since + KEZ_RECONCILE_LONGEST_DELAY_SECONDS);
}

void reload_config(Kez_Client &client) {
    Kez_Workspace &workspace = client.workspace;
    if (kez_workspace_load_config(workspace))
        kez_log_progress(Kez_Log_Level::INFO, "% reloaded, processing all opened changelists' content flags",
                         CONFIG_FILE);
    else
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", CONFIG_FILE);
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return;
    const Kez_Build_Flag_Duplicates duplicates =
        kez_get_duplicated_build_flags_talloc(project->data.build_flags, workspace.ws_file_db.content_flags);
    auto joined = [](const std::vector<std::string> &texts) {
        std::string text;
        for (const std::string &item : texts) text += text.empty() ? item : ", " + item;
        return text;
    };
    const auto mask = static_cast<uint8_t>(duplicates.mask);
    if (mask & static_cast<uint8_t>(Kez_Build_Flag_Duplicate::CONTENT_FLAG_NAME))
        kez_log(Kez_Log_Level::WARN,
                "Some content flags use the same name used by build flags, which can cause some confusion (%). Are "
                "you sure this is what you want?",
                joined(duplicates.names));
    if (mask & static_cast<uint8_t>(Kez_Build_Flag_Duplicate::CONTENT_FLAG_ICON))
        kez_log(Kez_Log_Level::WARN,
                "Some content flags use the same icon used by build flags, which can cause some confusion (%). Are "
                "you sure this is what you want?",
                joined(duplicates.icons));
    Kez_Changelist_Db &cl_db = project->cl_db;
    cl_db.cl_ids_need_rebuild_content_flags.reset();
    for (auto &[cl_id, cl] : cl_db.cls_loaded) {
        if (cl.state != Kez_Changelist_State::COMMITTED) continue;
        cl.content_flag_mask = 0;
        cl_db.cl_ids_need_rebuild_content_flags.push(cl_id);
    }
}

// A watched change to a file being uploaded makes its shelve pointless: the shelve is aborted.
void abort_shelve_of_changed_file(Kez_Client &client, std::string_view relative_path) {
    if (client.state != Kez_Client_State::SHELVING) return;
    const Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path(client.workspace, relative_path);
    if (!ws_file || (ws_file->state != Kez_Workspace_File_State::WAITING_UPLOAD &&
                     ws_file->state != Kez_Workspace_File_State::UPLOADING))
        return;
    for (const Kez_Changelist_Shelve &shelve : client.connection.shelves_in_progress) {
        if (shelve.ws_cl_id != ws_file->transient_data.ws_cl_id) continue;
        const uint64_t shelve_id = shelve.id;
        kez_log(Kez_Log_Level::WARN, "% was being shelved and was changed, will abort shelve %", relative_path,
                shelve_id);
        kez_client_shelve_abort(client, shelve_id);
        return;
    }
}

// ---- the run --------------------------------------------------------------------------------------------------------

// Cancels the run and asks for a full one, unless runs have restarted too often in a row: then the pending request
// is dropped until the next change, so that the queue runs.
void restart(Kez_Client &client, std::string_view detail = {},
             const Source_Location where = Source_Location::current()) {
    const std::string location = location_tprint(where);
    kez_log(Kez_Log_Level::DEBUG, "Needs restart reconcile: %0%", location, detail);
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    request.paths.clear();
    kez_client_reconcile_cancel(client);
    if (++run.restarts_in_a_row > KEZ_RECONCILE_MAX_RESTARTS) {
        kez_log(Kez_Log_Level::ERROR, "Reconcile keeps restarting (%), waiting for the next change", location);
        run.restarts_in_a_row = 0;
        request.type = Kez_Reconcile_Type::NONE;
        request.revert_local_changes = false;
        request.ignore_cache = nullptr;
        return;
    }
    kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
}

// Inserts a path into the run's list, kept sorted by length (shortest first); the same path merges its events.
void insert_run_path(std::vector<Kez_Reconcile_Path> &paths, Kez_Reconcile_Path &&path) {
    const size_t length = path.full_path.size();
    auto at = paths.begin();
    for (; at != paths.end(); ++at) {
        if (at->full_path.size() > length) break;
        if (at->full_path == path.full_path) {
            at->events |= path.events;
            return;
        }
    }
    paths.insert(at, std::move(path));
}

// Folders take in everything below them (letter case aside).
void merge_run_folders(std::vector<Kez_Reconcile_Path> &paths) {
    for (size_t i = 0; i + 1 < paths.size(); i++) {
        if (!paths[i].full_path.ends_with('/')) continue;
        for (size_t j = i + 1; j < paths.size();) {
            if (!utf8_begins_with_nocase_unique(paths[j].full_path, paths[i].full_path)) {
                j++;
                continue;
            }
            if (paths[j].full_path.size() == paths[i].full_path.size()) paths[i].events |= paths[j].events;
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(j));
        }
    }
}

// The status of a hashed file against the revision the workspace holds, its changelist, and whether it needs an
// automatic lock.
void decide_status(Kez_Client &client, Kez_Workspace_File &ws_file, Kez_Project *project, Kez_Branch *branch) {
    if (!branch) return;
    Kez_Workspace &workspace = client.workspace;
    const bool is_empty = ws_file.fs_data.size == 0;
    Status status = Status::ADD;
    if (const Kez_Asset *asset = ws_file.asset_id ? kez_asset_db_get(branch->asset_db, ws_file.asset_id) : nullptr) {
        const Kez_Asset_Revision *base = kez_asset_get_revision_for_workspace(*asset, workspace).revision;
        if (!base || base->change_type == Kez_Asset_Change_Type::DEL) status = Status::ADD;
        else if (base->size != ws_file.fs_data.size || (!is_empty && base->checksum != ws_file.fs_data.checksum))
            status = Status::MOD;
        else status = Status::NONE;
    }
    ws_file.transient_data.status = status;
    if (status == Status::NONE) {
        if (!is_empty) {
            if (ws_file.transient_data.ws_cl_id == 0) kez_client_clear_merges(client, &ws_file);
        } else if (!kez_ws_file_should_be_in_ws_cl(client, ws_file)) {
            kez_client_clear_merges(client, &ws_file);
            if (ws_file.transient_data.ws_cl_id != 0) kez_workspace_remove_file_from_changelist(workspace, ws_file);
        }
    } else if (ws_file.transient_data.ws_cl_id == 0) {
        kez_workspace_add_file_to_changelist(workspace, ws_file, 0);
    }
    if (status != Status::NONE && needs_automatic_lock(workspace, project, ws_file))
        client.reconcile_in_progress.ws_files_need_lock.push_back(ws_file.id);
}

// A file that cannot be hashed is left out of this run as it was; its cleared time makes the next run look again.
void leave_out(Kez_Client_Reconcile &run, Kez_Workspace_File &ws_file, std::string_view full_path,
               std::string_view reason) {
    kez_log(Kez_Log_Level::WARN, "Couldn't checksum %, leaving it out of this reconcile (%)", full_path, reason);
    run.file.reset();
    ws_file.state = Kez_Workspace_File_State::IDLE;
    ws_file.state_progress = 0;
    ws_file.fs_data.time = {};
    run.progress_index++;
}

// Looks for the no-commit text in one piece of the file (see the file comment).
void scan_piece(Kez_Client_Reconcile &run, Kez_Workspace_File &ws_file, std::string_view piece,
                std::string_view no_commit) {
    Kez_Workspace_File_Fs_Data &fs_data = ws_file.fs_data;
    if (fs_data.content == Kez_Content_Type::UNKNOWN && std::memchr(piece.data(), 0, piece.size())) {
        fs_data.content = Kez_Content_Type::BINARY;
        fs_data.no_commit = without(fs_data.no_commit, Kez_No_Commit::IN_FILE);
    }
    if (no_commit.empty() || fs_data.content == Kez_Content_Type::BINARY ||
        has_any(fs_data.no_commit, Kez_No_Commit::IN_FILE))
        return;
    auto found = [&] {
        fs_data.no_commit = fs_data.no_commit | Kez_No_Commit::IN_FILE;
        run.no_commit_left = {};
    };
    if (!run.no_commit_left.empty()) {
        if (piece.starts_with(run.no_commit_left)) return found();
        run.no_commit_left = {};
    }
    for (size_t at = piece.find(no_commit[0]); at != std::string_view::npos; at = piece.find(no_commit[0], at + 1)) {
        const std::string_view rest = piece.substr(at);
        if (rest.size() < no_commit.size()) {
            if (no_commit.starts_with(rest)) {
                run.no_commit_left = no_commit.substr(rest.size());
                return;
            }
        } else if (rest.starts_with(no_commit)) {
            return found();
        }
    }
}

// Opens the file to hash; -1 with errno set on failure, and a file that is not a regular file once opened (a FIFO or
// device put in its place) counts as unreadable.
struct Opened {
    int fd = -1;
    int error_number = 0;
    std::string error;
};
Opened open_for_hashing(Kez_Client_Reconcile &run, const std::string &full_path) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const int fd = run.open_file ? run.open_file(full_path.c_str(), flags) : ::open(full_path.c_str(), flags);
    if (fd < 0) {
        const int error_number = errno;
        return {-1, error_number, std::strerror(error_number)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {-1, EINVAL, "not a regular file"};
    }
    return {fd, 0, {}};
}

// A file written while it was read: its checksum may not be of the bytes it now holds, so it is looked at again.
void check_unchanged_while_read(Kez_Client &client, Kez_Workspace_File &ws_file, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const Kez_OS_File_Stats stats{st};
    if (kez_get_os_file_size(stats) == ws_file.fs_data.size && kez_get_os_file_time(stats) == ws_file.fs_data.time)
        return;
    ws_file.fs_data.time = {};
    kez_client_request_reconcile(
        client, Kez_Reconcile_Path{client.workspace.path + std::string(ws_file.relative_path), Event::MODIFIED});
}

// Hashes listed files until the deadline. True once every file is done (the run then goes on in this tick).
bool compute_checksums(Kez_Client &client) {
    Kez_Workspace &workspace = client.workspace;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    auto [branch, project] = kez_client_get_branch(client);
    const std::string_view no_commit = app ? std::string_view(app->preferences.no_commit) : "#nocommit";
    const int64_t count = static_cast<int64_t>(run.ws_files_need_checksums.size());
    const int64_t first_this_tick = run.progress_index;
    bool completed_any = false;

    while (run.progress_index < count) {
        if (deadline_reached()) break;
        Kez_Workspace_File *ws_file = get(workspace, run.ws_files_need_checksums[static_cast<size_t>(run.progress_index)]);
        if (!ws_file) {
            run.file.reset();
            run.progress_index++;
            continue;
        }
        if (ws_file->fs_data.size == 0 && !run.file.is_open()) {
            kez_log(Kez_Log_Level::DEBUG, "Reconciling % (%)", ws_file->relative_path, kez_size_tprint(0));
            ws_file->fs_data.checksum = 0;
            ws_file->fs_data.content = Kez_Content_Type::TEXT;
            ws_file->state = Kez_Workspace_File_State::IDLE;
            ws_file->state_progress = 1;
            run.progress_index++;
            decide_status(client, *ws_file, project, branch);
            completed_any = true;
            continue;
        }
        const std::string full_path = workspace.path + std::string(ws_file->relative_path);
        if (!run.file.is_open()) {
            run.ws_file_checksum_bytes_read = 0;
            kez_log(Kez_Log_Level::DEBUG, "Reconciling % (%)", ws_file->relative_path,
                    kez_size_tprint(ws_file->fs_data.size));
            const Opened opened = open_for_hashing(run, full_path);
            if (opened.fd < 0) {
                // A file that vanished is seen by the restarted run as removed; any other failure must not hold
                // every command back, so the file is left out.
                if (opened.error_number == ENOENT || opened.error_number == ENOTDIR) {
                    restart(client, tprint(" (failed to open %)", full_path));
                    return false;
                }
                leave_out(run, *ws_file, full_path, opened.error);
                continue;
            }
            run.file.reset(opened.fd);
            XXH64_reset(&run.hash_data, KEZ_CONTENT_CHECKSUM_SEED);
            ws_file->fs_data.content = Kez_Content_Type::UNKNOWN;
            ws_file->fs_data.no_commit = without(ws_file->fs_data.no_commit, Kez_No_Commit::IN_FILE);
            run.no_commit_left = {};
        }
        bool tick_over = false;
        for (;;) {
            if (deadline_reached()) {
                tick_over = true;
                break;
            }
            const ssize_t n = ::read(run.file.get(), run.file_buffer.get(), KEZ_RECONCILE_READ_SIZE);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                leave_out(run, *ws_file, full_path, std::strerror(errno));
                break;
            }
            if (n > 0) {
                run.ws_file_checksum_bytes_read += n;
                run.checksum_bytes_read += n;
                ws_file->state_progress = static_cast<float>(run.ws_file_checksum_bytes_read) /
                                          static_cast<float>(std::max<int64_t>(ws_file->fs_data.size, 1));
                XXH64_update(&run.hash_data, run.file_buffer.get(), static_cast<size_t>(n));
                scan_piece(run, *ws_file,
                           std::string_view(reinterpret_cast<const char *>(run.file_buffer.get()), static_cast<size_t>(n)),
                           no_commit);
                continue;
            }
            ws_file->fs_data.checksum = XXH64_digest(&run.hash_data);
            if (ws_file->fs_data.content == Kez_Content_Type::UNKNOWN) ws_file->fs_data.content = Kez_Content_Type::TEXT;
            check_unchanged_while_read(client, *ws_file, run.file.get());
            decide_status(client, *ws_file, project, branch);
            ws_file->state = Kez_Workspace_File_State::IDLE;
            ws_file->state_progress = 1;
            run.file.reset();
            run.progress_index++;
            completed_any = true;
            break;
        }
        if (tick_over) break;
    }
    if (run.progress_index > first_this_tick)
        kez_client_plugin_notification_files_changed(
            client, std::span<const Flat_Array_Locator>(run.ws_files_need_checksums)
                        .subspan(static_cast<size_t>(first_this_tick),
                                 static_cast<size_t>(run.progress_index - first_this_tick)));
    if (completed_any) workspace.ws_file_db.has_new_checksums = true;
    if (run.progress_index < count) return false;

    std::vector<Flat_Array_Locator>().swap(run.ws_files_need_checksums);
    run.checksum_bytes_read = 0;
    run.checksum_bytes_size = 0;
    run.file_buffer.reset();
    run.state = Kez_Client_Reconcile_State::RECONCILING;
    run.progress_index = 0;
    kez_client_save_merge_db(client);
    run.time_started_reconciling = monotonic_seconds();
    return true;
}

// The last state, in one go: deleted assets, caches and changelists tidied, locks asked, everything saved.
void finish_run(Kez_Client &client) {
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    auto [branch, project] = kez_client_get_branch(client);
    if (branch && project) {
        // Assets of ws_files.db the walk did not meet on disk: deleted files, unless the workspace holds no revision.
        std::vector<uint32_t> missing;
        missing.reserve(db.cl_assets_data.size());
        for (const auto &[asset_id, cached] : db.cl_assets_data) missing.push_back(asset_id);
        std::sort(missing.begin(), missing.end());
        for (uint32_t asset_id : missing) {
            const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, asset_id);
            if (!asset) continue;
            const Kez_Asset_Revision *base = kez_asset_get_revision_for_workspace(*asset, workspace).revision;
            if (!base || base->change_type == Kez_Asset_Change_Type::DEL) continue;
            Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, project, asset_id);
            if (!ws_file) ws_file = kez_ws_file_db_create_deleted(workspace, *asset, &run, *project, *branch);
            if (ws_file && needs_automatic_lock(workspace, project, *ws_file)) run.ws_files_need_lock.push_back(ws_file->id);
        }
        kez_ws_file_db_clear_cached_data(workspace);
        for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) kez_workspace_sanitize_ws_cl(client, ws_cl);
        if (!run.revert_local_changes && !run.ws_files_need_lock.empty()) {
            if (kez_client_is_connected(client))
                kez_client_request_lock(client, run.ws_files_need_lock, 0, Kez_Lock_Request_Type::AUTOMATIC);
            else
                kez_client_queue_request_lock(client, run.ws_files_need_lock);
        }
        std::vector<Flat_Array_Locator>().swap(run.ws_files_need_lock);
    }
    std::vector<Kez_Reconcile_Path>().swap(run.reconcile_paths);
    const double time_saving = monotonic_seconds();
    kez_workspace_save_fs_data(workspace);

    std::vector<Kez_Workspace_Changelist> &ws_cls = workspace.ws_changelists;
    for (size_t i = ws_cls.size(); i-- > 0;) {
        Kez_Workspace_Changelist &ws_cl = ws_cls[i];
        if (ws_cl.shelf_id.cl_id != 0) kez_workspace_rebuild_shelf_cache(workspace, ws_cl);
        else if (ws_cl.id != workspace.default_ws_cl_id && ws_cl.files.empty() && ws_cl.comment.empty())
            kez_workspace_destroy_changelist(workspace, ws_cl);
    }
    if (ws_cls.size() == 1 && ws_cls[0].shelf_id.cl_id == 0 && ws_cls[0].files.empty() && ws_cls[0].comment.empty())
        kez_workspace_destroy_changelist(workspace, ws_cls[0]);
    kez_workspace_save_changelists(client);

    if (run.type >= Kez_Reconcile_Type::FULL) {
        kez_workspace_load_config(workspace);
        kez_ws_file_db_load_locks(workspace);
    }
    if (kez_client_holds_unsynced_cl(client)) client.reconciled_before_held_cls_synced = true;
    run.state = Kez_Client_Reconcile_State::NONE;
    run.restarts_in_a_row = 0;
    const double now = monotonic_seconds();
    kez_log_progress(Kez_Log_Level::INFO, "Reconciled Changes (%)",
                     kez_time_high_precision_tprint(now - run.time_started));
    kez_log(Kez_Log_Level::DEBUG,
            "  Rebuild Files: % (% loading cached data)\n  Computing Checksums: %\n  Diffing: % (% saving cached data)",
            kez_time_high_precision_tprint(run.time_started_checksums - run.time_started),
            kez_time_high_precision_tprint(run.time_loading_fs_data),
            kez_time_high_precision_tprint(run.time_started_reconciling - run.time_started_checksums),
            kez_time_high_precision_tprint(now - run.time_started_reconciling),
            kez_time_high_precision_tprint(now - time_saving));
    client.state = Kez_Client_State::IDLE;
    // A run asked to revert local changes reverts them all now that the statuses are known. Edited and deleted files
    // come back from the server: offline, nothing is reverted rather than only the added files deleted.
    if (std::exchange(run.revert_local_changes, false) && kez_client_is_connected(client))
        kez_client_revert_local_changes(client, -1, false);
}

} // namespace

// ---- requests -------------------------------------------------------------------------------------------------------

void kez_process_file_change(File_Watcher &, const File_Change &change, void *user_data) {
    Kez_Client &client = *static_cast<Kez_Client *>(user_data);
    Kez_Workspace &workspace = client.workspace;
    // The client's own folder holds no edits: its changes cost no look at the disk.
    if (change.full_path.starts_with(workspace.path) &&
        change.full_path.substr(workspace.path.size()).starts_with(METADATA_FOLDER))
        return;
    bool is_directory = false;
    if (has_any(change.events, Event::REMOVED | Event::MOVED_FROM)) {
        const Kez_Workspace_File *ws_file = kez_workspace_get_with_full_path(workspace, change.full_path);
        if (!ws_file) ws_file = kez_workspace_get_with_full_path(workspace, tprint("%/", change.full_path));
        if (!ws_file) return;
        is_directory = ws_file->is_directory;
    } else {
        struct stat st {};
        is_directory = ::stat(std::string(change.full_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_directory) {
        kez_client_request_reconcile(client, Kez_Reconcile_Path{std::string(change.full_path), change.events});
        return;
    }
    if (has_any(change.events, Event::SCAN_CHILDREN)) {
        kez_log(Kez_Log_Level::DEBUG, "Directory '%' was SCAN_CHILDREN", change.full_path);
        kez_log_progress(Kez_Log_Level::INFO,
                         "OS notified that there were too many changes in file system which caused it to discard "
                         "events. Requesting a full reconcile...");
        kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
        return;
    }
    // A folder's own modification is the change of an entry in it, which is reported for that entry.
    if ((change.events & (Event::ADDED | Event::MODIFIED | Event::MOVED_TO)) == Event::MODIFIED) return;
    std::string folder_path(change.full_path);
    if (!folder_path.ends_with('/')) folder_path += '/';
    kez_client_request_reconcile(client, Kez_Reconcile_Path{std::move(folder_path), change.events});
}

void kez_client_request_reconcile(Kez_Client &client, const Kez_Reconcile_Path &reconcile_path) {
    if (!kez_client_has_workspace(client) || !client.root_file_watcher) return;
    Kez_Workspace &workspace = client.workspace;
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    const std::string_view full_path = reconcile_path.full_path;
    // The root is compared, not only cut off by its length: a path from elsewhere must not pass for one inside.
    if (!full_path.starts_with(workspace.path)) {
        kez_log(Kez_Log_Level::DEBUG, "Path % is outside the workspace, ignoring", full_path);
        return;
    }
    const std::string_view relative_path = full_path.substr(workspace.path.size());
    // The client's own writes (its log, journal and metadata copies) are no edits to wait for: they never push the
    // due time, also not while a full reconcile is pending, so the pause overlaps the log-in and the syncs.
    if (relative_path.starts_with(METADATA_FOLDER) || relative_path.starts_with(KEZ_BUILT_IN_SERVER_FOLDER)) return;
    if (request.type >= Kez_Reconcile_Type::FULL && relative_path != IGNORE_FILE) {
        push_due_time(client, true);
        return;
    }
    if (relative_path == LOCKS_FILE) {
        request.reload_locks = true;
    } else if (relative_path == IGNORE_FILE) {
        kez_log_progress(Kez_Log_Level::INFO, "Kez ignore file changed, requesting reload and full reconcile");
        kez_client_reconcile_cancel(client);
        kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL_RELOAD_IGNORE, false, nullptr);
        return;
    } else if (relative_path == CONFIG_FILE) {
        reload_config(client);
    }
    if (kez_workspace_get_ignore_relative_path_norm(workspace, utf8_to_lower_unique(relative_path)) == Kez_Ignore::IGNORED)
        return;
    kez_log(Kez_Log_Level::DEBUG, "Path '%' changed: %", full_path, events_tprint(reconcile_path.events));
    const bool was_pending = request.type != Kez_Reconcile_Type::NONE;
    if (relative_path.empty()) {
        request.paths.clear();
        kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
    }
    request.paths.push_back({std::string(full_path), reconcile_path.events});
    if (request.type < Kez_Reconcile_Type::PATHS) request.type = Kez_Reconcile_Type::PATHS;
    request.revert_local_changes = false;
    request.ignore_cache = nullptr;
    push_due_time(client, was_pending);
    abort_shelve_of_changed_file(client, relative_path);
}

void kez_client_add_reconcile_wait_descriptor(Kez_Client &client, std::vector<Kez_Wait_Descriptor> *descriptors) {
    if (client.state != Kez_Client_State::IDLE || client.reconcile_request.type == Kez_Reconcile_Type::NONE) return;
    if (!client.reconcile_timer.is_open())
        client.reconcile_timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!client.reconcile_timer.is_open()) return;
    // Arming the timer again also clears an expiry that was not read. The run starts once the due time has passed,
    // so the timer goes off just after it.
    const double left = std::max(client.time_can_reconcile - monotonic_seconds(), 0.0) + 0.0001;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(left);
    when.it_value.tv_nsec = static_cast<long>((left - static_cast<double>(when.it_value.tv_sec)) * 1e9);
    if (::timerfd_settime(client.reconcile_timer.get(), 0, &when, nullptr) == 0)
        descriptors->push_back({client.reconcile_timer.get(), true, false});
}

void kez_client_queue_reconcile(Kez_Client &client, std::span<const Kez_Reconcile_Path> paths) {
    if (paths.empty()) return;
    Kez_Queued_Request &request =
        kez_queued_request_create(client, Kez_Queued_Request_Type::RECONCILE, client.workspace.project_id, 0);
    request.data.reconcile.type = Kez_Reconcile_Type::PATHS;
    request.data.reconcile.paths.assign(paths.begin(), paths.end());
    request.proc = kez_queued_request_step_reconcile;
}

void kez_queued_request_step_reconcile(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    for (const Kez_Reconcile_Path &path : request.data.reconcile.paths) kez_client_request_reconcile(client, path);
    done = true;
}

bool kez_delete_ws_file_recursive(Kez_Workspace_File &ws_file, std::string_view, Kez_Client &client) {
    return kez_delete_ws_file_core(client.workspace, ws_file, /*skip_deleted_children=*/true,
                                   [&](std::string_view full_path) {
                                       kez_client_request_reconcile(
                                           client, Kez_Reconcile_Path{std::string(full_path), Event::REMOVED});
                                   });
}

// ---- the run --------------------------------------------------------------------------------------------------------

void kez_client_reconcile(Kez_Client &client) {
    client.is_working = true;
    if (client.state != Kez_Client_State::IDLE) {
        kez_log(Kez_Log_Level::DEBUG, "Cannot reconcile, state: %. Ignoring", client.state);
        return;
    }
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    Kez_Workspace &workspace = client.workspace;
    if (request.type == Kez_Reconcile_Type::NONE) return;
    client.time_can_reconcile = monotonic_seconds() + KEZ_RECONCILE_DELAY_SECONDS;

    if (request.type >= Kez_Reconcile_Type::FULL_RELOAD_IGNORE && !kez_workspace_load_ignore(workspace)) {
        // An editor may hold the file for a moment; a file that stays unreadable must not stop every command.
        if (++run.ignore_reload_failures <= KEZ_RECONCILE_MAX_IGNORE_RELOADS) {
            kez_log(Kez_Log_Level::WARN,
                    "Failed to reload % file, most likely some editor is preventing us from accessing it. Will retry "
                    "in %s...",
                    IGNORE_FILE, KEZ_RECONCILE_DELAY_SECONDS);
            return;
        }
        kez_log(Kez_Log_Level::WARN, "Couldn't reload %, keeping the patterns loaded before", IGNORE_FILE);
    }
    run.ignore_reload_failures = 0;

    if (request.reload_locks) {
        request.reload_locks = false;
        kez_ws_file_db_load_locks(workspace);
        if (auto [branch, project] = kez_client_get_branch(client); branch && project) {
            std::vector<Flat_Array_Locator> need_lock;
            for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
                for (Flat_Array_Locator id : ws_cl.files) {
                    const Kez_Workspace_File *ws_file = get(workspace, id);
                    if (ws_file && needs_automatic_lock(workspace, project, *ws_file)) need_lock.push_back(id);
                }
            }
            if (!need_lock.empty()) kez_client_request_lock(client, need_lock, 0, Kez_Lock_Request_Type::AUTOMATIC);
        }
    }

    const Kez_Reconcile_Type type = std::exchange(request.type, Kez_Reconcile_Type::NONE);
    const bool revert_local_changes = std::exchange(request.revert_local_changes, false);
    run.ignore_cache = std::exchange(request.ignore_cache, nullptr);
    std::vector<Kez_Reconcile_Path>().swap(run.reconcile_paths);
    if (type == Kez_Reconcile_Type::PATHS) {
        for (Kez_Reconcile_Path &path : request.paths) {
            if (kez_workspace_get_ignore_full_path(workspace, path.full_path) == Kez_Ignore::IGNORED) {
                kez_log(Kez_Log_Level::DEBUG, "Path % ignored, skipping", path.full_path);
                continue;
            }
            insert_run_path(run.reconcile_paths, std::move(path));
        }
        merge_run_folders(run.reconcile_paths);
    }
    std::vector<Kez_Reconcile_Path>().swap(request.paths);
    // Mended: a run that began before the project sync and ended after it had judged some files of a commit the
    // workspace recorded against a copy that did not know the commit yet (new files), and nothing looked at them again,
    // so the next commit sent them a second time. The sync that ends during the run asks for another one.
    if (kez_client_holds_unsynced_cl(client)) client.reconciled_before_held_cls_synced = true;

    switch (type) {
    case Kez_Reconcile_Type::FULL_DISCARD_CACHED:
        kez_log(Kez_Log_Level::DEBUG, "Reconciling % (discarding all cached data)", workspace.path);
        break;
    case Kez_Reconcile_Type::FULL:
    case Kez_Reconcile_Type::FULL_RELOAD_IGNORE: kez_log(Kez_Log_Level::DEBUG, "Reconciling %", workspace.path); break;
    default:
        if (run.reconcile_paths.size() >= 2) {
            kez_log(Kez_Log_Level::DEBUG, "Reconciling % paths", run.reconcile_paths.size());
        } else if (run.reconcile_paths.size() == 1) {
            kez_log(Kez_Log_Level::DEBUG, "Reconciling %", run.reconcile_paths[0].full_path);
        } else {
            kez_log(Kez_Log_Level::DEBUG, "Reconciling paths, but there wasn't any path to reconcile");
            return;
        }
        break;
    }

    client.state = Kez_Client_State::RECONCILING;
    run.state = Kez_Client_Reconcile_State::REBUILDING_WS_FILES;
    run.type = type;
    run.revert_local_changes = revert_local_changes;
    run.is_first_reconcile = !get(workspace, workspace.ws_file_db.root_id);
    run.time_started = monotonic_seconds();
    run.time_started_checksums = run.time_started;
    run.time_started_reconciling = run.time_started;
    run.time_loading_fs_data = 0;
    run.progress_index = 0;
    run.ws_files_need_checksums.clear();
    run.ws_files_need_lock.clear();
    run.ws_file_checksum_bytes_read = 0;
    run.checksum_bytes_read = 0;
    run.checksum_bytes_size = 0;
    run.file.reset();
    run.no_commit_left = {};
}

void kez_client_handle_reconcile(Kez_Client &client) {
    client.is_working = true;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    Kez_Workspace &workspace = client.workspace;

    // A removal seen since the run began may lie under what the run walks or already walked.
    for (const Kez_Reconcile_Path &pending : client.reconcile_request.paths) {
        if (!has_any(pending.events, Event::REMOVED)) continue;
        if (run.reconcile_paths.empty()) return restart(client);
        for (const Kez_Reconcile_Path &path : run.reconcile_paths) {
            if (path.full_path.ends_with('/') && utf8_begins_with_nocase_unique(pending.full_path, path.full_path) &&
                !has_any(path.events, Event::REMOVED))
                return restart(client);
        }
    }

    if (run.state == Kez_Client_Reconcile_State::REBUILDING_WS_FILES) {
        if (run.reconcile_paths.empty()) {
            kez_log(Kez_Log_Level::DEBUG, "Reconciling everything...");
            if (!kez_workspace_reconcile(workspace, Kez_Reconcile_Path{})) return restart(client);
        } else {
            while (run.progress_index < static_cast<int64_t>(run.reconcile_paths.size())) {
                if (deadline_reached()) return;
                const Kez_Reconcile_Path &path = run.reconcile_paths[static_cast<size_t>(run.progress_index)];
                kez_log(Kez_Log_Level::DEBUG, "Reconciling path %", path.full_path);
                if (!kez_workspace_reconcile(workspace, path)) return restart(client);
                run.progress_index++;
            }
        }
        run.state = Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS;
        run.progress_index = 0;
        run.time_started_checksums = monotonic_seconds();
        if (run.ws_files_need_checksums.empty()) {
            run.state = Kez_Client_Reconcile_State::RECONCILING;
            run.time_started_reconciling = run.time_started_checksums;
        } else if (!run.file_buffer) {
            run.file_buffer = std::make_unique_for_overwrite<uint8_t[]>(KEZ_RECONCILE_READ_SIZE);
        }
    }
    if (run.state == Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS && !compute_checksums(client)) return;
    if (run.state == Kez_Client_Reconcile_State::RECONCILING) finish_run(client);
}
