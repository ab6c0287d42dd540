// Maintenance tasks and their purges (see Kez_Maintenance.h).
#include "Kez_Maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Changelist.h"
#include "Kez_Log.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Shelf_Release.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Utils.h"
#include "OS_Extras/Directory_Walk.h"
#include "Runtime/Escape.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

using Purge_Type = Kez_Purge::Type;

// With an age of 0 or less every file is taken, also one whose time lies this far in the future.
constexpr double TAKE_ALL_SECONDS_AHEAD = 365.0 * 24 * 60 * 60;

// Room the entry lists start with.
constexpr size_t LOG_ENTRIES = 1024;
constexpr size_t CRASHDUMP_ENTRIES = 128;
constexpr size_t TEMP_ENTRIES = 65536;

// The bytes of the memory estimate: a loaded revision record, and per rename, change, merge of a change and merge of
// a revision.
constexpr int64_t ESTIMATE_REVISION_BYTES = 200;
constexpr int64_t ESTIMATE_RENAME_BYTES = 24;
constexpr int64_t ESTIMATE_CHANGE_BYTES = 64;
constexpr int64_t ESTIMATE_MERGE_BYTES = 8;
// The bytes of a loaded manifest: per entry, and per slot of its asset index.
constexpr int64_t ESTIMATE_MANIFEST_ENTRY_BYTES = 32;
constexpr int64_t ESTIMATE_MANIFEST_SLOT_BYTES = 16;

// What collect_files_to_purge hands its visitor.
struct Collector {
    Timestamp128 delete_time;  // files modified before it are taken
    Kez_Purge *purge = nullptr;
    uint32_t project_id = 0;
};

// The processing loops ask this before taking each item and return false with their position kept
// in the purge, so the next call resumes at that same item.
bool deadline_passed() { return monotonic_seconds() >= app->frame_end_time; }

// Counts only what varies with the revision's content; the fixed ESTIMATE_REVISION_BYTES is added
// by the caller. A 10-byte comment, one rename to a 6-byte name and one change with 2 merges give
// 10 + (24 + 6) + (64 + 2 * 8) = 120.
int64_t estimate_revision(const Kez_Changelist_Revision &revision) {
    int64_t bytes = static_cast<int64_t>(revision.comment.size());
    for (const Kez_Asset_Rename &rename : revision.renames)
        bytes += ESTIMATE_RENAME_BYTES + static_cast<int64_t>(rename.true_name.size());
    for (const Kez_Asset_Change &change : revision.changes)
        bytes += ESTIMATE_CHANGE_BYTES + ESTIMATE_MERGE_BYTES * static_cast<int64_t>(change.merges.size());
    return bytes + ESTIMATE_MERGE_BYTES * static_cast<int64_t>(revision.merges.size());
}

// The memory a MEMORY_CACHE purge of the project expects to free.
int64_t estimate_loaded_memory(const Kez_Project &project) {
    int64_t bytes = 0;
    for (const auto &[id, cl] : project.cl_db.cls_loaded) {
        bytes += ESTIMATE_REVISION_BYTES * static_cast<int64_t>(cl.revisions.size());
        for (const Kez_Changelist_Revision &revision : cl.revisions) bytes += estimate_revision(revision);
        // The committed revision is held apart from `revisions`, so the loop above doesn't cover
        // it; it is added without the fixed record size.
        if (cl.state == Kez_Changelist_State::COMMITTED) bytes += estimate_revision(cl.committed_revision);
    }
    for (const auto &[shelf_id, manifest] : project.cl_db.manifests) {
        // A hash table may report buckets while it holds nothing, so an empty index counts as no
        // slots. A manifest with 100 entries and 128 buckets is estimated at 100 * 32 + 128 * 16 =
        // 5248 bytes.
        const int64_t slots =
            manifest.asset_to_entry.empty() ? 0 : static_cast<int64_t>(manifest.asset_to_entry.bucket_count());
        bytes += ESTIMATE_MANIFEST_ENTRY_BYTES * static_cast<int64_t>(manifest.entries.size()) +
                 ESTIMATE_MANIFEST_SLOT_BYTES * slots;
    }
    return bytes;
}

// A folder that is a folder itself, not a link to one: a purge never deletes outside the tree it was given. (With its
// trailing '/' the path would lead lstat through a link.)
bool is_real_folder(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    struct stat status;
    // lstat describes a link itself rather than its target, so a link to a folder fails S_ISDIR. A
    // path that doesn't exist also gives false.
    return lstat(std::string(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Does the gathering for one purge when the task is created: it fills the work list and the
// expected count and bytes, while the deleting waits for kez_purge_process. `purge.data` and the
// arena-backed lists must already be set.
void fill_purge(Kez_Purge &purge, const Kez_Maintenance_Owner &owner, Arena &arena) {
    Kez_Purge_Data &data = *purge.data;
    Kez_Project_Db &project_db = *owner.project_db;
    switch (data.type) {
    case Purge_Type::INVALID: assert_and_break(false, "Maintenance asked for a purge of type INVALID"); break;
    case Purge_Type::MEMORY_CACHE:
        // No work list is filled, as process_memory_cache walks the project database itself. The
        // age isn't applied here, so the count and the estimate cover everything loaded, not just
        // what is old enough to be freed.
        for (const Kez_Project &project : project_db.projects) {
            data.count += static_cast<int64_t>(project.cl_db.cls_loaded.size() + project.cl_db.manifests.size());
            data.estimated_bytes += estimate_loaded_memory(project);
        }
        break;
    case Purge_Type::STORAGE_CACHE:
        purge.root_folder_path = arena.copy(owner.root_folder_path);
        if (owner.storage_stats)
            for (const Kez_Project_Storage_Stats &stats : owner.storage_stats->project_stats)
                data.estimated_bytes += stats.metadata_bytes + stats.data_bytes;
        for (size_t i = 0; i < project_db.projects.size(); i++) {
            const uint32_t last_cl_id = project_db.projects[i].cl_db.last_synced_cl_id;
            // Project ids are the index plus one, and an entry covers the changelist ids from 1 up
            // to and including the last synced one. Two projects with last ids 40 and 25 give a
            // count of 65; a last id of 0 leaves nothing to walk.
            purge.cl_entries.push_back({static_cast<uint32_t>(i + 1), 1, last_cl_id});
            data.count += last_cl_id;
        }
        break;
    case Purge_Type::LOG: {
        const std::string logs_folder = std::string(owner.root_folder_path) + std::string(KEZ_LOGS_FOLDER);
        // Runs before the folder is walked, so the walk sees the folder as the rotation leaves it.
        if (owner.rotate_log) owner.rotate_log(logs_folder);
        // The root has to be set before collecting, because collect_files_to_purge checks the
        // folder against it and cuts it off each file's path.
        purge.root_folder_path = arena.copy(owner.root_folder_path);
        purge.entries.reserve(LOG_ENTRIES);
        collect_files_to_purge(logs_folder, purge, 0);
        break;
    }
    case Purge_Type::CRASHDUMP:
        // Crash dumps have a base path of their own, so this purge's entries are relative to that
        // and not to the owner's root folder.
        purge.root_folder_path = arena.copy(owner.crashdump_base_path);
        purge.entries.reserve(CRASHDUMP_ENTRIES);
        collect_files_to_purge(std::string(owner.crashdump_base_path) + std::string(KEZ_CRASH_DUMP_FOLDER), purge, 0);
        break;
    case Purge_Type::TEMP:
        purge.root_folder_path = arena.copy(owner.root_folder_path);
        purge.entries.reserve(TEMP_ENTRIES);
        for (size_t p = 0; p < project_db.projects.size(); p++) {
            const uint32_t project_id = static_cast<uint32_t>(p + 1);
            const size_t branches = project_db.projects[p].branch_db.branches.size();
            for (size_t b = 0; b < branches; b++) {
                // Project and branch folders are numbered from 1: the first project's third branch
                // (p = 0, b = 2) gives "1/3/temp/" below the root.
                const std::string folder =
                    tprint("%0%/%/temp/", owner.root_folder_path, project_id, static_cast<uint32_t>(b + 1));
                if (is_real_folder(folder)) collect_files_to_purge(folder, purge, project_id);
            }
        }
        break;
    }
}

// Lowers the figure a deleted file counted in.
void count_deletion(const Kez_Purge &purge, const Kez_Purge_Entry &entry, int64_t size,
                    Kez_Storage_Stats *storage_stats) {
    // Statistics are optional; without them files are still deleted, only no figure is lowered.
    if (!storage_stats) return;
    switch (purge.data->type) {
    case Purge_Type::LOG: storage_stats->log_bytes -= size; break;
    case Purge_Type::CRASHDUMP: storage_stats->crashdump_bytes -= size; break;
    case Purge_Type::TEMP: {
        assert_and_break(entry.project_id != 0, "Temporary file % belongs to no project", entry.relative_file_path);
        const std::string_view path = entry.relative_file_path;
        const size_t slash = path.find('/');
        // Both sides of the slash must be non-empty. For "12/3/temp/a.bin" the first slash is at
        // 2, so "12" is read as the project id and "3/temp/a.bin" is the path whose size is taken
        // off that project.
        const bool split = slash != std::string_view::npos && slash > 0 && slash + 1 < path.size();
        assert_and_break(split, "Temporary file % lies in no project folder", path);
        const uint32_t project_id = split ? kez_string_to_project_id(path.substr(0, slash)) : 0;
        // By now the file is already gone; an id outside the statistics only means that no figure
        // is lowered. The upper bound also protects the index below, which is the id minus one.
        if (project_id == 0 || project_id > storage_stats->project_stats.size()) return;
        kez_project_storage_stats_add_delta_size(&storage_stats->project_stats[project_id - 1],
                                                 path.substr(slash + 1), -size);
        break;
    }
    default: break;
    }
}

// Returns true once the list is used up and false when time ran out. `current_index` lives in the
// purge and moves on only after an entry is dealt with, so no entry is skipped or handled twice
// across calls.
bool process_files(Kez_Purge &purge, Kez_Storage_Stats *storage_stats) {
    Kez_Purge_Data &data = *purge.data;
    while (purge.current_index < static_cast<int64_t>(purge.entries.size())) {
        if (deadline_passed()) return false;
        const Kez_Purge_Entry &entry = purge.entries[static_cast<size_t>(purge.current_index)];
        const std::string path = tprint("%0%", purge.root_folder_path, entry.relative_file_path);
        struct stat status;
        // The size has to be read before the unlink, as it can't be asked for afterwards. Like
        // unlink, lstat acts on a link itself and not on its target. A file that can't be examined
        // counts as 0 bytes.
        const int64_t size = lstat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
        data.num_processed++;
        if (unlink(path.c_str()) != 0) {
            // A failed file still counts as processed and the index still advances, so one that
            // can't be deleted doesn't hold up the purge; it isn't tried again in this task.
            data.num_failed++;
            kez_log(Kez_Log_Level::ERROR, "Failed to delete %", Escaped{path});
        } else {
            data.bytes += size;
            count_deletion(purge, entry, size, storage_stats);
            kez_log(Kez_Log_Level::INFO, "Deleted %", Escaped{path});
        }
        purge.current_index++;
    }
    return true;
}

bool process_memory_cache(Kez_Purge &purge) {
    Kez_Purge_Data &data = *purge.data;
    std::vector<Kez_Project> &projects = purge.project_db->projects;
    // The unit of work is a whole project: the deadline is checked only between projects, so one
    // with much loaded data can run past it.
    while (purge.current_index < static_cast<int64_t>(projects.size())) {
        if (deadline_passed()) return false;
        Kez_Project &project = projects[static_cast<size_t>(purge.current_index)];
        const Kez_Freed_Manifests manifests = kez_project_free_old_manifests(project, data.age_in_seconds);
        const Kez_Freed_Cls cls = kez_project_free_old_cls(project, data.age_in_seconds);
        data.num_processed += manifests.count + cls.count;
        data.bytes += manifests.bytes + cls.bytes;
        purge.current_index++;
    }
    kez_log(Kez_Log_Level::INFO, "Purged % from memory", kez_size_tprint(data.bytes));
    return true;
}

// A server keeps every revision it stores: it frees a changelist's loaded manifests, and deletes the content of a
// shelf nobody links any more (ended by its owner's client, or untouched for longer than the age). Mended: no purge
// removed any shelf, so every refused commit left a full copy of its content on the server for good. False when the
// changelist cannot be found.
bool release_server_shelf(Kez_Purge &purge, Kez_Project &project, uint32_t cl_id, Kez_Storage_Stats *storage_stats) {
    // Committed changelists are looked at without being kept in memory.
    const std::optional<Kez_Changelist> seen = kez_project_get_or_load_cl_for_maintenance(project, cl_id);
    // An empty result makes process_storage_cache count the id as failed and go on to the next
    // one.
    if (!seen) return false;
    // The lookup above yields a separate object, while releasing or ending a shelf works on the
    // project's own changelist, so that one is fetched for shelves alone. `cl` stays null for
    // every other state.
    Kez_Changelist *cl = seen->state == Kez_Changelist_State::SHELVED ? kez_project_get_cl(project, cl_id) : nullptr;
    Kez_Purge_Data &data = *purge.data;
    if (cl && kez_shelf_is_ended(project, *cl))
        data.bytes += kez_project_release_ended_shelf(project, *cl, storage_stats, purge.root_folder_path);
    else if (cl)
        data.bytes += kez_project_end_untouched_shelf(project, *cl, data.age_in_seconds, storage_stats,
                                                      purge.root_folder_path);
    // Uses the project's own changelist when it was fetched and the looked-up one otherwise, so
    // committed changelists get their manifests freed too.
    const uint32_t num_revisions = cl ? cl->num_revisions : seen->num_revisions;
    for (uint32_t revision = 1; revision <= num_revisions; revision++)
        kez_project_free_manifest_if_loaded(project, cl_id, revision);
    return true;
}

// The position has two levels, both kept in the purge: `current_index` picks the project's entry
// and `current_cl_id` the changelist within it. A call that runs out of time therefore resumes in
// the middle of a project.
bool process_storage_cache(Kez_Purge &purge, Kez_Storage_Stats *storage_stats) {
    Kez_Purge_Data &data = *purge.data;
    while (purge.current_index < static_cast<int64_t>(purge.cl_entries.size())) {
        // Taken by reference, because advancing `current_cl_id` must be stored in the purge to
        // survive a return at the deadline.
        Kez_Purge_Cl_Entry &item = purge.cl_entries[static_cast<size_t>(purge.current_index)];
        // May be null; each id of such an entry is then counted as processed and failed, and the
        // walk still comes to its end.
        Kez_Project *project = kez_project_db_get(*purge.project_db, item.project_id);
        // current_cl_id wraps to 0 past the last id a u32 holds, which ends the walk.
        while (item.current_cl_id != 0 && item.current_cl_id <= item.last_cl_id) {
            if (deadline_passed()) return false;
            const uint32_t cl_id = item.current_cl_id;
            data.num_processed++;
            if (app->mode == Kez_Mode::SERVER) {
                if (!project || !release_server_shelf(purge, *project, cl_id, storage_stats)) data.num_failed++;
                // The id is advanced on this path as well, since `continue` skips the increment at
                // the end of the loop; without it the same changelist would be taken until the
                // deadline.
                item.current_cl_id++;
                continue;
            }
            std::optional<Kez_Changelist> cl;
            if (project) cl = kez_project_get_or_load_cl_for_maintenance(*project, cl_id);
            if (!cl) {
                data.num_failed++;
            } else {
                // Outside server mode every revision is deleted from storage whatever the purge's
                // age, from 1 up to and including `num_revisions`. A manifest still in memory is
                // freed first, so none stays loaded for a revision whose stored data is gone.
                for (uint32_t revision = 1; revision <= cl->num_revisions; revision++) {
                    kez_project_free_manifest_if_loaded(*project, cl_id, revision);
                    data.bytes += kez_project_delete_cl_revision(*project, cl_id, revision, storage_stats,
                                                                 purge.root_folder_path)
                                      .bytes;
                }
            }
            item.current_cl_id++;
        }
        // A server keeps no manifest expiry list.
        if (project && app->mode != Kez_Mode::SERVER) kez_project_save_manifest_db(*project);
        purge.current_index++;
    }
    return true;
}

} // namespace

Kez_Maintenance &Kez_Maintenance::operator=(Kez_Maintenance &&other) noexcept {
    if (this == &other) return *this;
    // The purges give their memory back to the arena they came from before that arena goes.
    purges = std::move(other.purges);
    pool = std::move(other.pool);
    purge_datas = std::move(other.purge_datas);
    current_purge_index = other.current_purge_index;
    // With its purges moved out and its index at 0, the source no longer counts as running.
    other.current_purge_index = 0;
    return *this;
}

// A task created without purge types has no purges, so 0 < 0 makes it finished from the start.
bool kez_maintenance_is_running(const Kez_Maintenance &maintenance) {
    return maintenance.current_purge_index < static_cast<int64_t>(maintenance.purges.size());
}

Kez_Maintenance kez_maintenance_create(const Kez_Maintenance_Owner &owner, int64_t age_in_seconds,
                                       std::span<const Kez_Purge::Type> purge_types) {
    Kez_Maintenance task;
    if (purge_types.empty()) return task;
    // Brought to its full size before the loop takes addresses of its elements; growing it later
    // could move them and leave each purge's `data` pointer dangling.
    task.purge_datas.resize(purge_types.size());
    task.pool = std::make_unique<Arena>(KEZ_MAINTENANCE_ARENA_BYTES, 8);
    Arena &arena = *task.pool;
    // The list has to get the arena's allocator before the reserve below, so that its memory comes
    // from the task's own arena.
    task.purges = Arena_Vector<Kez_Purge>(Arena_Allocator<Kez_Purge>(&arena));
    task.purges.reserve(purge_types.size());
    for (size_t i = 0; i < purge_types.size(); i++) {
        Kez_Purge_Data &data = task.purge_datas[i];
        data.type = purge_types[i];
        data.age_in_seconds = age_in_seconds;
        Kez_Purge &purge = task.purges.emplace_back();
        purge.data = &data;
        purge.project_db = owner.project_db;
        // Must come before fill_purge: collect_files_to_purge finds the arena for its path copies
        // through this list's allocator.
        purge.entries = Arena_Vector<Kez_Purge_Entry>(Arena_Allocator<Kez_Purge_Entry>(&arena));
        purge.cl_entries = Arena_Vector<Kez_Purge_Cl_Entry>(Arena_Allocator<Kez_Purge_Cl_Entry>(&arena));
        fill_purge(purge, owner, arena);
    }
    return task;
}

// Appends to the purge's list and raises its count and estimate, so it can be called once per
// folder, as the TEMP purge does for every branch.
void collect_files_to_purge(std::string_view folder_path, Kez_Purge &purge, uint32_t project_id) {
    assert_and_break(folder_path.starts_with(purge.root_folder_path), "Folder % lies outside the purge's root %",
                     folder_path, purge.root_folder_path);
    if (!folder_path.starts_with(purge.root_folder_path)) return;
    Kez_Purge_Data &data = *purge.data;
    Collector collector;
    // With an age of 3600 the cutoff lies an hour back, and only files last modified before that
    // are taken. An age of 0 or below puts it a year ahead, so files changed just now fall before
    // it too.
    collector.delete_time = data.age_in_seconds > 0
                                ? timestamp_add_seconds(timestamp_now(), -static_cast<double>(data.age_in_seconds))
                                : timestamp_add_seconds(timestamp_now(), TAKE_ALL_SECONDS_AHEAD);
    collector.purge = &purge;
    collector.project_id = project_id;
    // The entries' paths are kept in the task's arena, where the entry list lives.
    Arena *arena = purge.entries.get_allocator().arena();
    assert_and_break(arena, "Files to purge are collected into a list outside a task's arena");
    if (!arena) return;
    if (folder_path.ends_with('/')) folder_path.remove_suffix(1);
    walk_directory(folder_path, WALK_FILES, [&](const Directory_Entry &entry) {
        // A file of this name is kept in whichever folder is walked, whatever the purge's type and
        // age.
        if (entry.name == "log.txt") return true;
        const std::string path(entry.full_path);
        struct stat status;
        // Only regular files are taken: lstat doesn't follow links, so a link is passed over even
        // if it points to a regular file. A file that vanished since it was listed is passed over
        // too.
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
        const Timestamp128 modified = timestamp_from_unix(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        // The comparison is strict, so a file modified exactly at the cutoff stays.
        if (!(modified < collector.delete_time)) return true;
        // Cuts the root off by its length: with root "/data/", "/data/1/2/temp/a" becomes
        // "1/2/temp/a". process_files puts the root back in front, and count_deletion reads the
        // project id from the first part.
        std::string_view relative = entry.full_path.substr(collector.purge->root_folder_path.size());
        Kez_Purge &into = *collector.purge;
        // The relative path is a view into the walker's entry, so it is copied into the arena,
        // which lives as long as the list.
        into.entries.push_back({arena->copy(relative), collector.project_id});
        into.data->count++;
        into.data->estimated_bytes += static_cast<int64_t>(status.st_size);
        return true;
    });
}

// True means the purge is finished, false that the frame's time ran out and the same purge must be
// passed in again.
bool kez_purge_process(Kez_Purge &purge, Kez_Storage_Stats *storage_stats) {
    switch (purge.data->type) {
    // Reported as finished at once, so a task holding such a purge moves on to its next one.
    case Purge_Type::INVALID: return true;
    case Purge_Type::MEMORY_CACHE: return process_memory_cache(purge);
    case Purge_Type::STORAGE_CACHE: return process_storage_cache(purge, storage_stats);
    case Purge_Type::LOG:
    case Purge_Type::CRASHDUMP:
    case Purge_Type::TEMP: return process_files(purge, storage_stats);
    }
    return true;
}

// Meant to be called again and again: each call works until the frame's deadline, and the call
// that finishes the last purge also releases the task's memory.
void kez_maintenance_process(Kez_Maintenance *maintenance, Kez_Storage_Stats *storage_stats) {
    while (kez_maintenance_is_running(*maintenance)) {
        if (deadline_passed()) return;
        Kez_Purge &purge = maintenance->purges[static_cast<size_t>(maintenance->current_purge_index)];
        purge.maintenance_allocator = maintenance->pool.get();
        // The index moves only when the purge reports that it is done; otherwise the next round
        // meets the passed deadline and returns, keeping this purge current.
        if (kez_purge_process(purge, storage_stats)) maintenance->current_purge_index++;
    }
    // Holds for a task that was created empty or has already been wound up, so further calls
    // return here and the closing log line is written once per task.
    if (maintenance->purges.empty() && !maintenance->pool) return;
    maintenance->current_purge_index = 0;
    // The purges and their lists have their memory in the arena, so they must go before it is
    // destroyed. `purge_datas` isn't cleared, so the results can still be read after the task
    // ends.
    maintenance->purges = Arena_Vector<Kez_Purge>();
    maintenance->pool.reset();
    kez_log(Kez_Log_Level::INFO, "Finished maintenance task");
}
