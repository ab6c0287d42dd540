// The bytes a server folder or a workspace metadata folder occupies, by kind and by project (the entry of project
// id N at index N - 1). Stored member by member inside Kez_Server_Stats; a project's figures are a 32-byte block.
#pragma once

#include <cstdint>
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
