// Maintenance: tasks that free memory and disk space without stalling the tick.
//
// A task is a list of purges, one per purge type asked for, all with the same age limit. Creating it does the cheap
// work at once (what each purge will touch, the bytes it expects to free); the purges then run one after another, a
// unit of work at a time (one file, one changelist, one project), each unit started only while the tick's deadline
// has not passed, and the next tick resumes where the last one stopped.
//
// Purge types, numbered as they travel in MAINTENANCE requests and responses:
//   MEMORY_CACHE   the loaded changelists and manifests of every project (memory only)
//   STORAGE_CACHE  the stored files of changelist revisions, changelist by changelist: a client deletes its cached
//                  revisions; a server keeps every revision but deletes the content of shelves nobody links any more
//                  (ended by their owner, or untouched for longer than a positive age; see Kez_Shelf_Release.h)
//   LOG            files in <root>logs/ but the current log.txt (the log is rotated first)
//   CRASHDUMP      files in <crash-dump base>crashdumps/
//   TEMP           files in <root><project>/<branch>/temp/ of every branch; never their subfolders, never the root's
//                  own temp/
// Files are taken when last modified longer ago than the age; an age of 0 or less takes every file (up to a year in
// the future). Folders are listed without recursion and symbolic links are never taken.
//
// Memory: `purge_datas` (the progress figures) lives on the heap and outlives the task, so the last task's figures
// can be reported after it ended. Everything else a task holds (its purges, their file lists and paths) lives in the
// task's arena, 512 MiB of address space committed as it fills and returned in one piece when the task finishes.
// Kez_Purge_Data is a 56-byte block (padding 49-55).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Runtime/Arena.h"

struct Kez_Project_Db;
struct Kez_Storage_Stats;
struct Kez_Purge_Data;

// A file a purge will delete: its path relative to the purge's root folder (held in the task's arena), and the
// project whose figures it counts in (0 for none).
struct Kez_Purge_Entry {
    std::string_view relative_file_path;
    uint32_t project_id = 0;
};

// The changelists of one project a STORAGE_CACHE purge still has to visit: `current_cl_id` to `last_cl_id`.
struct Kez_Purge_Cl_Entry {
    uint32_t project_id = 0;
    uint32_t current_cl_id = 1;
    uint32_t last_cl_id = 0;
};

// One purge of a task.
struct Kez_Purge {
    enum class Type : uint8_t { INVALID = 0, MEMORY_CACHE = 1, STORAGE_CACHE = 2, LOG = 3, CRASHDUMP = 4, TEMP = 5 };

    Kez_Purge_Data *data = nullptr;        // its figures, in the task's `purge_datas`
    std::string_view root_folder_path;     // what entry paths are relative to (ends in '/'); in the arena
    Kez_Project_Db *project_db = nullptr;  // the owner's projects
    Arena *maintenance_allocator = nullptr;  // the task's arena, set before every step
    int64_t current_index = 0;             // the next entry, cl entry or project
    Arena_Vector<Kez_Purge_Entry> entries;
    Arena_Vector<Kez_Purge_Cl_Entry> cl_entries;
};
DV_ENUM(Kez_Purge::Type, INVALID, MEMORY_CACHE, STORAGE_CACHE, LOG, CRASHDUMP, TEMP);

// The progress of one purge. `num_processed` counts files tried, changelists visited, or changelists and manifests
// freed; `count` the units found at creation; `num_failed` files not deleted and changelists not found.
struct Kez_Purge_Data {
    int64_t num_processed = 0;
    int64_t count = 0;
    int64_t num_failed = 0;
    int64_t estimated_bytes = 0;
    int64_t bytes = 0;
    int64_t age_in_seconds = 0;
    Kez_Purge::Type type = Kez_Purge::Type::INVALID;

    friend bool operator==(const Kez_Purge_Data &, const Kez_Purge_Data &) = default;
};
DV_RECORD(Kez_Purge_Data, DV_MEMBER(num_processed, "dv"), DV_MEMBER(count, "dv"), DV_MEMBER(num_failed, "dv"),
          DV_MEMBER(estimated_bytes, "dv"), DV_MEMBER(bytes, "dv"), DV_MEMBER(age_in_seconds, "dv"),
          DV_MEMBER(type, "dv"));
static_assert(sizeof(Kez_Purge_Data) == 56 && offsetof(Kez_Purge_Data, type) == 48);

// Address space a task's arena reserves.
constexpr size_t KEZ_MAINTENANCE_ARENA_BYTES = size_t{512} << 20;
// The crash-dump folder below a crash-dump base (a server keeps it in its folder).
constexpr std::string_view KEZ_CRASH_DUMP_FOLDER = "crashdumps/";

// A maintenance task. It is running while `current_purge_index` is below the number of purges; a new task has none.
// Moving a task keeps its purges pointing at its figures and its arena.
struct Kez_Maintenance {
    std::vector<Kez_Purge_Data> purge_datas;  // one per purge, in the order of the requested types
    std::unique_ptr<Arena> pool;              // null while no task runs
    Arena_Vector<Kez_Purge> purges;           // parallel to purge_datas, in the arena
    int64_t current_purge_index = 0;

    Kez_Maintenance() = default;
    Kez_Maintenance(Kez_Maintenance &&) noexcept = default;
    Kez_Maintenance &operator=(Kez_Maintenance &&other) noexcept;
    Kez_Maintenance(const Kez_Maintenance &) = delete;
    Kez_Maintenance &operator=(const Kez_Maintenance &) = delete;
};

// What a task works on, given by its owner (a server, or a client at its workspace metadata folder).
struct Kez_Maintenance_Owner {
    Kez_Project_Db *project_db = nullptr;
    std::string_view root_folder_path;     // ends in '/': logs/ and the projects' folders lie below it
    std::string_view crashdump_base_path;  // ends in '/': its crashdumps/ folder is purged
    const Kez_Storage_Stats *storage_stats = nullptr;  // for the estimate of STORAGE_CACHE
    // Rotates the owner's log before a LOG purge collects its files (given root + "logs/").
    std::function<void(std::string_view logs_folder_path)> rotate_log;
};

bool kez_maintenance_is_running(const Kez_Maintenance &maintenance);
// A new task, one purge per type in the order given, all with the age limit. No types: an empty task that is not
// running. An INVALID type is a failed assertion; its purge stays empty and is done at once.
Kez_Maintenance kez_maintenance_create(const Kez_Maintenance_Owner &owner, int64_t age_in_seconds,
                                       std::span<const Kez_Purge::Type> purge_types);
// Runs the task's purges until the tick's deadline, counting what they free in `storage_stats` (may be null). When
// the last purge is done the arena is released, the purges emptied and "Finished maintenance task" logged;
// `purge_datas` keeps the figures.
void kez_maintenance_process(Kez_Maintenance *maintenance, Kez_Storage_Stats *storage_stats);
// Runs one purge until it is done (true) or the tick's deadline has passed (false; the next call resumes).
bool kez_purge_process(Kez_Purge &purge, Kez_Storage_Stats *storage_stats);
// Adds the files of one folder (not its subfolders, not links) last modified before the purge's cutoff to its
// entries, counting them and their bytes. "log.txt" is never taken. The folder must lie below the purge's root.
void collect_files_to_purge(std::string_view folder_path, Kez_Purge &purge, uint32_t project_id);
