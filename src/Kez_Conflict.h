// Conflicts left in a workspace by gets (file `conflict.db`: an array of Kez_Conflict, 24-byte blocks with padding
// byte 23).
#pragma once

#include <cstddef>
#include <cstdint>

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
