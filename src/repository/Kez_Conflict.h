// Conflicts left in a workspace by gets (file `conflict.db`); the client keeps those of its workspace (Kez_Client.h).
//
// A conflict is recorded when a get brings a revision onto a locally changed file: the incoming revision, the
// revision both sides last had in common (the base; {0, 0} when none is known), whether the local file was deleted
// and whether the incoming change deletes the asset. Resolving moves it from NEEDS_RESOLVING to one of the RESOLVED
// states; it ends when the file's change is committed or reverted. `has_changes` says that the store differs from its
// file; it is not stored.
//
// `conflict.db` (the workspace's branch metadata folder) is a binary storage file whose body is the array of every
// Kez_Conflict as a 24-byte block (asset id at 0, base at 4, remote at 12, state at 20, deleted at 21, remote_deleted
// at 22, padding 23). The order means nothing. Older data versions have the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

enum class Kez_Conflict_State : uint8_t {
    NONE = 0,
    NEEDS_RESOLVING = 1,
    RESOLVED_OURS = 2,
    RESOLVED_THEIRS = 3,
    RESOLVED_MANUAL = 4,
};
DV_ENUM(Kez_Conflict_State, NONE, NEEDS_RESOLVING, RESOLVED_OURS, RESOLVED_THEIRS, RESOLVED_MANUAL);

struct Kez_Conflict {
    uint32_t asset_id = 0;
    Kez_Shelf_Id base_shelf_id;    // {0, 0} when there is no common base
    Kez_Shelf_Id remote_shelf_id;  // the incoming revision
    Kez_Conflict_State state = Kez_Conflict_State::NONE;
    bool deleted = false;
    bool remote_deleted = false;

    friend bool operator==(const Kez_Conflict &, const Kez_Conflict &) = default;
};
DV_RECORD(Kez_Conflict, DV_MEMBER(asset_id, "dv"), DV_MEMBER(base_shelf_id, "dv"), DV_MEMBER(remote_shelf_id, "dv"),
          DV_MEMBER(state, "dv"), DV_MEMBER(deleted, "dv"), DV_MEMBER(remote_deleted, "dv"));
static_assert(sizeof(Kez_Conflict) == 24 && offsetof(Kez_Conflict, base_shelf_id) == 4 &&
              offsetof(Kez_Conflict, remote_shelf_id) == 12 && offsetof(Kez_Conflict, state) == 20 &&
              offsetof(Kez_Conflict, deleted) == 21 && offsetof(Kez_Conflict, remote_deleted) == 22);

struct Kez_Conflict_Db {
    std::unordered_map<uint32_t, Kez_Conflict> conflicts;  // by asset id
    bool has_changes = false;
};

// "none", "needs resolving", "resolved (ours)", "resolved (theirs)", "resolved (manual)"; empty for another value.
std::string_view kez_conflict_state_tprint(Kez_Conflict_State state);

// The store's file in a branch folder.
inline constexpr std::string_view KEZ_CONFLICT_DB_FILE_NAME = "conflict.db";

// Writes `conflict.db` of `branch_path` when the store has changes (true without writing otherwise). `has_changes`
// stays set, so every later save writes the file again until the store is loaded anew.
bool kez_conflict_db_save(const Kez_Conflict_Db &conflict_db, std::string_view branch_path);
// Replaces the store's content with `conflict.db` of `branch_path`. A missing file leaves it empty without a message
// (false); an unreadable one too (the reader's ERROR, false); a damaged one keeps the conflicts decoded whole before
// the damage (WARN, false). An older data version is logged as upgraded and written back (the result is that write's).
// `has_changes` is false afterwards.
bool kez_conflict_db_load(Kez_Conflict_Db &conflict_db, std::string_view branch_path);
