// Pending merges of a workspace (file `merge.db`: an array of Kez_Merge_Entry, 12-byte blocks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

struct Kez_Merge_Entry {
    uint32_t asset_id = 0;
    Kez_Merge merge;

    friend bool operator==(const Kez_Merge_Entry &, const Kez_Merge_Entry &) = default;
};
DV_RECORD(Kez_Merge_Entry, DV_MEMBER(asset_id, "dv"), DV_MEMBER(merge, "dv"));
static_assert(sizeof(Kez_Merge_Entry) == 12 && offsetof(Kez_Merge_Entry, merge) == 4);
