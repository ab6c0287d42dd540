// Maintenance purges: their types, numbered as they travel in MAINTENANCE requests and responses, and the progress
// of one purge (a 56-byte block, padding 49-55).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

struct Kez_Purge {
    enum class Type : uint8_t { INVALID = 0, MEMORY_CACHE = 1, STORAGE_CACHE = 2, LOG = 3, CRASHDUMP = 4, TEMP = 5 };
};
DV_ENUM(Kez_Purge::Type, INVALID, MEMORY_CACHE, STORAGE_CACHE, LOG, CRASHDUMP, TEMP);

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

struct Kez_Server;
struct Kez_Storage_Stats;

// A maintenance task: one purge per requested type, run a slice per tick. It is running while `current_purge_index`
// is below the number of purges; a new task has none.
struct Kez_Maintenance {
    std::vector<Kez_Purge_Data> purge_datas;  // one per purge, in the order of the requested types
    std::vector<Kez_Purge> purges;
    int64_t current_purge_index = 0;
};

bool kez_maintenance_is_running(const Kez_Maintenance &maintenance);
// A new task over the server folder, one purge per type, all with the age limit.
Kez_Maintenance kez_maintenance_create(Kez_Server *server, int64_t age_in_seconds,
                                       std::span<const Kez_Purge::Type> purge_types);
// Runs the task's pending purges until the tick's deadline, counting what they free in `storage_stats`.
void kez_maintenance_process(Kez_Maintenance *maintenance, Kez_Storage_Stats *storage_stats);
