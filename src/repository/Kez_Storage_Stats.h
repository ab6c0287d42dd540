// The bytes a server folder or a workspace metadata folder occupies, by kind and by project (the entry of project
// id N at index N - 1). Stored member by member inside Kez_Server_Stats; a project's figures are a 32-byte block.
//
// The figures are computed once by a walk of the root (kez_determine_storage_usage) and then kept current by the size
// changes the program reports as it writes, appends to and deletes files under the root. Nothing is clamped: a
// deletion reported for a file that was never counted can make a figure negative.
//
// Metadata endings: "db", "cfg", "branch_info", "cl", "cl_revision", "manifest", "alpha", "beta", "current", "pem"
// (the databases, the configurations, the dot-less changelist files, the journal's files, the TLS key and
// certificate). The walk tests whether a name ends with one of them (so "x.bcl" is metadata there); a size change
// tests the part of the name after its last '.' (so "x.bcl" is other bytes there).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

struct Kez_Project_Storage_Stats {
    int64_t metadata_bytes = 0;
    int64_t data_bytes = 0;
    int64_t temp_bytes = 0;
    int64_t other_bytes = 0;

    friend bool operator==(const Kez_Project_Storage_Stats &, const Kez_Project_Storage_Stats &) = default;
};
DV_RECORD(Kez_Project_Storage_Stats, DV_MEMBER(metadata_bytes, "dv"), DV_MEMBER(data_bytes, "dv"),
          DV_MEMBER(temp_bytes, "dv"), DV_MEMBER(other_bytes, "dv"));
static_assert(sizeof(Kez_Project_Storage_Stats) == 32);

struct Kez_Storage_Stats {
    int64_t metadata_bytes = 0;
    int64_t log_bytes = 0;
    int64_t crashdump_bytes = 0;
    int64_t other_bytes = 0;
    std::vector<Kez_Project_Storage_Stats> project_stats;

    friend bool operator==(const Kez_Storage_Stats &, const Kez_Storage_Stats &) = default;
};
DV_RECORD(Kez_Storage_Stats, DV_MEMBER(metadata_bytes, "dv"), DV_MEMBER(log_bytes, "dv"),
          DV_MEMBER(crashdump_bytes, "dv"), DV_MEMBER(other_bytes, "dv"), DV_MEMBER(project_stats, "dv"));

// Adds a file's size change to the figure its path falls under. `root_path` is the root ending in '/' (the server
// folder, or a workspace's ".kez/" folder); `full_file_path` is the file's full path. Nothing happens for a change of
// 0 or a path outside the root. Below the root, "crashdumps/" and "logs/" count as crash dumps and logs, a folder
// named by a number N >= 1 as project N (the project list grows to N entries first), any other folder as other
// bytes, and a file directly in the root as metadata when its suffix is a storage-file ending (else other bytes).
void kez_storage_stats_add_delta_size(Kez_Storage_Stats *storage_stats, std::string_view root_path,
                                      std::string_view full_file_path, int64_t delta_size_bytes);

// The same for one project, with the path relative to the project folder: a file below a branch folder counts as
// temporary when the path inside the branch begins with "temp"; a file below "cls/" named by a number is content (a
// chunk file); every other file counts as metadata when its suffix is a storage-file ending, else as other bytes.
void kez_project_storage_stats_add_delta_size(Kez_Project_Storage_Stats *project_stats,
                                              std::string_view project_relative_file_path, int64_t delta_size_bytes);

struct Kez_Project_Db;

// Recomputes every figure from the folder `path` (one trailing '/' allowed), listing entries without following
// symbolic links:
//   crashdumps/, logs/        every file below them: crash-dump and log bytes
//   <N>/ with 1 <= N <= the number of projects in `project_db`: project N (below); without a list no folder is one
//   any other folder          every file below it: other bytes
//   a file                    metadata bytes when its name ends with a metadata ending, else other bytes
// In project N's folder: every file below "cls/" is metadata by its ending, else data when its name reads as a number
// (a chunk file), else other; a branch folder <B>/ (1 <= B <= the project's branches) counts its "temp/" folder as
// temporary bytes, its files by their ending and its other folders as other bytes; any other folder is other bytes,
// any other file metadata or other by its ending. The project list is resized to the number of projects.
// Files named in `files_to_skip` (full paths as the walk builds them from `path`) are not counted: the temporary
// files of an open journal transaction, whose moves report their destinations' size changes when they commit.
void kez_determine_storage_usage(Kez_Storage_Stats *storage_stats, std::string_view path,
                                 Kez_Project_Db *project_db, std::span<const std::string> files_to_skip = {});

// The four root figures plus the four figures of every project.
int64_t kez_storage_stats_get_total_bytes(const Kez_Storage_Stats &storage_stats);
// The four figures of one project.
int64_t kez_project_stats_get_total_bytes(const Kez_Project_Storage_Stats &project_stats);

struct Kez_Disk_Space {
    bool success = false;
    int64_t free_bytes = 0;   // the blocks available to an unprivileged user, in bytes
    int64_t total_bytes = 0;
};
// The free and total bytes of the file system holding `path` (statvfs); both 0 when the query fails.
Kez_Disk_Space os_get_disk_space(std::string_view path);
