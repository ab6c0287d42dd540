// What a get leaves behind: the records of each step that succeeded (merges, the workspace changelist the file joins),
// the end of the get (the outcome by get type, the workspace moved only when no step failed, everything released) and
// the abandoning of a get.
//
// Only a get without errors moves the workspace: a GET_CL's current changelist, an unshelve target's revision.
//
// The modification times of the files the copy wrote reach their records here, when the get ends, and only those older
// than the last tick of the file system's clock (the second the get ends in on a file system of whole seconds, the
// kernel clock's last 50 ms on one of finer times): an edit made after the write within the same tick keeps both size
// and time, so a file written that late keeps its time unknown and the next reconcile reads it again. Every other file
// the get wrote is taken as written, not read back.
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Manifest.h"
#include "Kez_Merge.h"
#include "Kez_Utils.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Int128.h"

namespace {

using Type = Kez_Changelist_Get_Type;

bool is_merge(Type type) { return type == Type::MERGE_CL_FULL || type == Type::MERGE_CL_CHERRY_PICK; }

// The revision a get is about, when its changelist and that revision can be had.
const Kez_Changelist_Revision *revision_of(Kez_Project *project, Kez_Shelf_Id shelf_id) {
    Kez_Changelist *cl = project ? kez_project_get_cl(*project, shelf_id.cl_id) : nullptr;
    return cl ? kez_project_get_cl_revision(*project, *cl, shelf_id.cl_revision) : nullptr;
}

// Workspace changelists linked to a shelf that has since been committed lose the link and its comment.
void unlink_committed_shelves(Kez_Client &client, Kez_Project *project) {
    bool changed = false;
    for (Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
        if (ws_cl.shelf_id.cl_id == 0) continue;
        const Kez_Changelist *cl = project ? kez_project_get_cl(*project, ws_cl.shelf_id.cl_id) : nullptr;
        if (!cl || cl->state == Kez_Changelist_State::SHELVED) continue;
        ws_cl.comment.clear();
        ws_cl.shelf_id = {0, 0};
        changed = true;
    }
    if (changed) kez_workspace_save_changelists(client);
}

// The success case by type; whether the workspace asks for a full reconcile afterwards.
bool end_with_success(Kez_Client &client, Kez_Changelist_Get &get, std::string_view elapsed, uint32_t cl_before) {
    Kez_Project *project = kez_client_get_project(client);
    const int64_t steps = static_cast<int64_t>(get.assets.size());
    switch (get.type) {
    case Type::GET_CL:
        assert_and_break(get.shelf_id.cl_id != 0, "A get of changelist 0 ended");
        if (get.shelf_id.cl_id == 0) return false;
        unlink_committed_shelves(client, project);
        kez_client_set_current_cl_id(client, get.shelf_id.cl_id);
        kez_workspace_update_assets(client.workspace, false);
        if (steps > 0) kez_log(Kez_Log_Level::INFO, "Processed %/% assets (%)", get.index_ack, steps,
                               kez_percentage_tprint(1.0f));
        kez_log(Kez_Log_Level::INFO, "Get %1 succeeded, Current changelist %1. Time elapsed: %2",
                kez_cl_id_tprint(client.workspace.current_cl_id), elapsed);
        kez_client_plugin_notification_workspace_info(client);
        // Without steps nothing on disk changed, yet the files now compare with another changelist.
        return steps == 0 && get.shelf_id.cl_id != cl_before;
    case Type::UNSHELVE_CL: {
        Kez_Workspace_Changelist *target = kez_client_get_prepare_unshelve_target(client);
        target->shelf_id.cl_revision = get.shelf_id.cl_revision;
        kez_workspace_rebuild_shelf_cache(client.workspace, *target);
        kez_workspace_save_changelists(client);
        kez_log(Kez_Log_Level::INFO, "Unshelve % succeeded. Time elapsed: %", kez_shelf_id_tprint(get.shelf_id),
                elapsed);
        return false;
    }
    case Type::GET_ASSETS:
    case Type::GET_ASSETS_ONLY:
        kez_log(Kez_Log_Level::INFO, "Get assets succeeded. Time elapsed: %", elapsed);
        return get.type == Type::GET_ASSETS;
    case Type::MERGE_CL_FULL: kez_log(Kez_Log_Level::INFO, "Merge succeeded. Time elapsed: %", elapsed); return false;
    case Type::MERGE_CL_CHERRY_PICK:
        kez_log(Kez_Log_Level::INFO, "Merge (Cherry Picked) succeeded. Time elapsed: %", elapsed);
        return false;
    }
    assert_and_break(false, "A get of unknown type % ended", static_cast<int>(get.type));
    return false;
}

// Mended: the files a GET_CL wrote or deleted before it failed on another one stayed at the revision the workspace
// held, so they counted as the user's changes and the next get made conflicts of them. They are recorded as the get's
// changelist's.
void record_written_by_failed_get(Kez_Client &client, const Kez_Changelist_Get &get) {
    if ((get.written_times.empty() && get.deleted_asset_ids.empty()) || get.shelf_id.cl_id == 0) return;
    std::vector<uint32_t> asset_ids = get.deleted_asset_ids;
    asset_ids.reserve(asset_ids.size() + get.written_times.size());
    for (const auto &[asset_id, time] : get.written_times) asset_ids.push_back(asset_id);
    kez_workspace_add_got_assets(client.workspace, asset_ids, get.shelf_id.cl_id);
    if (!kez_workspace_save_got_assets(client.workspace))
        kez_log(Kez_Log_Level::ERROR, "Failed to record the files get % wrote, they may show as changes",
                kez_cl_id_tprint(get.shelf_id.cl_id));
}

void end_with_errors(Kez_Client &client, const Kez_Changelist_Get &get, std::string_view elapsed) {
    const int64_t errors = get.num_file_errors;
    switch (get.type) {
    case Type::GET_CL:
        record_written_by_failed_get(client, get);
        kez_log(Kez_Log_Level::ERROR, "Get % failed with % error(s), staying on changelist %. Time elapsed: %",
                kez_cl_id_tprint(get.shelf_id.cl_id), errors, kez_cl_id_tprint(client.workspace.current_cl_id),
                elapsed);
        return;
    case Type::UNSHELVE_CL:
        kez_log(Kez_Log_Level::ERROR, "Unshelve % failed with % error(s). Time elapsed: %",
                kez_shelf_id_tprint(get.shelf_id), errors, elapsed);
        return;
    case Type::GET_ASSETS:
    case Type::GET_ASSETS_ONLY:
        kez_log(Kez_Log_Level::ERROR, "Get assets failed with % error(s). Time elapsed: %", errors, elapsed);
        return;
    case Type::MERGE_CL_FULL:
        kez_log(Kez_Log_Level::ERROR, "Merge failed with % error(s). Time elapsed: %", errors, elapsed);
        return;
    case Type::MERGE_CL_CHERRY_PICK:
        kez_log(Kez_Log_Level::ERROR, "Merge (Cherry Picked) failed with % error(s). Time elapsed: %", errors,
                elapsed);
        return;
    }
    assert_and_break(false, "A get of unknown type % ended", static_cast<int>(get.type));
}

// How far the clock that stamps file times may lag the real-time clock (it advances a tick at a time).
constexpr int64_t FILE_CLOCK_LAG_NANOSECONDS = 50'000'000;

void record_written_times(Kez_Client &client, const Kez_Changelist_Get &get) {
    if (get.written_times.empty()) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t second = now.tv_sec - (now.tv_nsec < FILE_CLOCK_LAG_NANOSECONDS ? 1 : 0);
    Timestamp128 cutoff = timestamp_from_unix(second);
    // A file system that keeps times finer than a second ticks with the kernel's clock: a later edit gets a later time
    // once that clock has moved on, so only the files of its last tick stay unknown (the whole last second's files
    // were read and hashed again by the next reconcile).
    const bool fine_times = std::any_of(get.written_times.begin(), get.written_times.end(), [](const auto &written) {
        int64_t seconds = 0, nanoseconds = 0;
        timestamp_to_unix(written.second, &seconds, &nanoseconds);
        return nanoseconds != 0;
    });
    if (fine_times) {
        const int64_t nanoseconds = now.tv_nsec - FILE_CLOCK_LAG_NANOSECONDS;
        cutoff = nanoseconds >= 0 ? timestamp_from_unix(now.tv_sec, nanoseconds)
                                  : timestamp_from_unix(now.tv_sec - 1, nanoseconds + 1'000'000'000);
    }
    Kez_Workspace &workspace = client.workspace;
    Kez_Project *project = kez_client_get_project(client);
    for (const auto &[asset_id, time] : get.written_times) {
        if (!(time < cutoff)) continue;
        Kez_Workspace_File_Fs_Data *fs_data = nullptr;
        if (Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, project, asset_id)) {
            if (!ws_file->is_directory) fs_data = &ws_file->fs_data;
        } else if (auto cached = workspace.ws_file_db.cl_assets_data.find(asset_id);
                   cached != workspace.ws_file_db.cl_assets_data.end()) {
            fs_data = &cached->second.fs_data;
        }
        // Only a record the copy left unknown: whatever looked at the file since knows better.
        if (fs_data && fs_data->time == Timestamp128{} && fs_data->size >= 0) fs_data->time = time;
    }
}

// Every change the get's writes made is in the watcher's queue by now. Taken while the client still gets, they reach
// the reconcile request before any run starts: a .kez_ignore the get wrote asks for its reload now, instead of
// cancelling a run halfway through and walking the tree a second time.
void take_own_changes(Kez_Client &client) {
    if (!client.root_file_watcher) return;
    while (process_changes(*client.root_file_watcher).changed) {
    }
    // These are the get's own writes, finished: no editor is still saving them.
    kez_client_reconcile_due_now(client);
}

} // namespace

Kez_Workspace_Changelist *kez_client_get_prepare_unshelve_target(Kez_Client &client) {
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_Changelist *target = kez_workspace_get_changelist_with_cl_id(workspace, get.shelf_id.cl_id);
    if (!target) {
        target = kez_workspace_create_changelist(workspace, false);
        target->shelf_id = get.shelf_id;
    }
    const Kez_Changelist_Revision *revision = revision_of(kez_client_get_project(client), get.shelf_id);
    if (revision && revision->comment != target->comment) target->comment = revision->comment;
    return target;
}

void kez_client_get_complete_step(Kez_Client &client, const Kez_Get_Asset &step) {
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    const uint32_t asset_id = step.shelve_asset.asset_id;
    if (get.type == Type::MERGE_CL_CHERRY_PICK)
        kez_client_add_merge(client, asset_id, Kez_Merge{step.shelve_asset.cl_id, Kez_Merge_Type::CHERRY_PICK});
    if (get.type == Type::MERGE_CL_FULL)
        kez_client_add_merge(client, asset_id, Kez_Merge{step.shelve_asset.cl_id, Kez_Merge_Type::FULL});

    const bool unshelve = get.type == Type::UNSHELVE_CL;
    if (!unshelve && !is_merge(get.type) && !kez_client_get_conflict(client, asset_id)) return;

    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_Changelist *target = unshelve ? kez_client_get_prepare_unshelve_target(client) : nullptr;
    Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, kez_client_get_project(client), asset_id);
    if (ws_file) {
        if (target) {
            kez_workspace_move_to_changelist(workspace, *target, *ws_file, /*ignore_should_be_in_ws_cl=*/true);
        } else if (ws_file->transient_data.ws_cl_id == 0) {
            kez_workspace_add_file_to_changelist(workspace, *ws_file, 0);
        }
        return;
    }
    // The file tree does not hold it yet: the next reconcile that finds the file puts it in this changelist. Data
    // already cached for the asset keeps its paths and file data.
    Kez_Workspace_File_Cached_Data &cached = workspace.ws_file_db.cl_assets_data[asset_id];
    cached.transient_data.ws_cl_id = target ? target->id : 0;
}

void kez_client_get_end(Kez_Client &client) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    kez_client_save_merge_db(client);
    if (Kez_Project *project = kez_client_get_project(client)) kez_project_save_manifest_db(*project);
    const std::string elapsed = kez_time_tprint(monotonic_seconds() - get.start_time);
    const uint32_t cl_before = client.workspace.current_cl_id;

    bool request_full_reconcile = false;
    if (get.num_file_errors == 0) {
        request_full_reconcile = end_with_success(client, get, elapsed, cl_before);
    } else {
        end_with_errors(client, get, elapsed);
    }

    record_written_times(client, get);
    // Released with the record: the lists, the buffer, the decoder, the files and the folders.
    get.workspace_file.close();
    if (!get.workspace_temp_path.empty()) ::unlink(get.workspace_temp_path.c_str());
    if (request_full_reconcile) kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
    take_own_changes(client);
    get = Kez_Changelist_Get();
    for (Kez_Get_Writer_Buffers &buffers : client.get_writers) buffers = Kez_Get_Writer_Buffers();
    client.state = Kez_Client_State::IDLE;
}

void kez_client_get_cancel(Kez_Client &client) {
    if (client.state != Kez_Client_State::GETTING) return;
    client.is_working = true;
    client.state = Kez_Client_State::IDLE;
    kez_connection_get_cancel(&client.connection);
}
