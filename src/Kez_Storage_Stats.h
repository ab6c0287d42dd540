// The bytes a server folder or a workspace metadata folder occupies, by kind and by project (the entry of project
// id N at index N - 1). Stored member by member inside Kez_Server_Stats; a project's figures are a 32-byte block.
#pragma once

#include <cstdint>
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
