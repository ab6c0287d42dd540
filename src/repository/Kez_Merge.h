// Pending merges of a workspace: for each file, the changelists a merge get has brought into it (fully or as a cherry
// pick), which the next shelve of the file's change names (file `merge.db`).
//
// The store holds, per asset, a list in ascending changelist id with at most one entry per changelist. `has_changes`
// says that the store differs from its file; it is not stored.
//
// `merge.db` (the workspace's branch metadata folder) is a binary storage file whose body is an array of
// Kez_Merge_Entry, 12-byte blocks (asset id at 0, the 8-byte Kez_Merge at 4: changelist id, type, 3 padding bytes):
// asset by asset, each asset's merges in list order. Older data versions have the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

struct Kez_Merge_Entry {
    uint32_t asset_id = 0;
    Kez_Merge merge;

    friend bool operator==(const Kez_Merge_Entry &, const Kez_Merge_Entry &) = default;
};
DV_RECORD(Kez_Merge_Entry, DV_MEMBER(asset_id, "dv"), DV_MEMBER(merge, "dv"));
static_assert(sizeof(Kez_Merge_Entry) == 12 && offsetof(Kez_Merge_Entry, merge) == 4);

struct Kez_Merge_Db {
    std::unordered_map<uint32_t, std::vector<Kez_Merge>> merges;  // by asset id; no empty list is kept
    bool has_changes = false;
};

// Writes `merge.db` of `branch_path` when the store has changes (true without writing otherwise), through the context's
// journal when one is open. `has_changes` is cleared only by a write that succeeded, so a failed one is tried again by
// the next save.
bool kez_merge_db_save(Kez_Merge_Db &merge_db, std::string_view branch_path);
// Replaces the store's content with `merge.db` of `branch_path`. A missing file is an empty store (true); an unreadable
// one leaves it empty (the reader's ERROR, false); a damaged one keeps the entries decoded whole before the damage
// (WARN, false). An older data version is logged as upgraded and written back (the result is that write's).
// `has_changes` is false afterwards.
bool kez_merge_db_load(Kez_Merge_Db &merge_db, std::string_view branch_path);
