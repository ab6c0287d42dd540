// A branch's stored record and its moving pointers.
//
// Kez_Branch_Data is stored member by member; Kez_Branch_Info is a 12-byte block (three u32) in binary and three
// property lines in text (file `branch_info`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Dv_Serialization/Dv_Serialization.h"

enum class Kez_Branch_State : uint8_t { ACTIVE = 0, INACTIVE = 1, DELETED = 2 };
DV_ENUM(Kez_Branch_State, ACTIVE, INACTIVE, DELETED);

enum class Kez_Branch_Load_State : uint8_t { NOT_LOADED = 0, NEEDS_ASSET_DB_BUILT = 1, LOADED = 2 };
DV_ENUM(Kez_Branch_Load_State, NOT_LOADED, NEEDS_ASSET_DB_BUILT, LOADED);

struct Kez_Branch_Data {
    uint32_t id = 0;
    uint32_t owner_id = 0;
    std::string name;
    uint64_t permissions = 0;
    uint32_t root_cl_id = 0;  // the changelist the branch starts from; 0 for none
    Kez_Branch_State state = Kez_Branch_State::ACTIVE;
    uint32_t color = 0;

    friend bool operator==(const Kez_Branch_Data &, const Kez_Branch_Data &) = default;
};
DV_RECORD(Kez_Branch_Data, DV_MEMBER(id, "dv"), DV_MEMBER(owner_id, "dv"), DV_MEMBER(name, "dv"),
          DV_MEMBER(permissions, "dv"), DV_MEMBER(root_cl_id, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(color, "dv"));

struct Kez_Branch_Info {
    uint32_t head_cl_id = 0;
    uint32_t stable_head_cl_id = 0;
    uint32_t merged_to_cl_id = 0;

    friend bool operator==(const Kez_Branch_Info &, const Kez_Branch_Info &) = default;
};
DV_RECORD(Kez_Branch_Info, DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(stable_head_cl_id, "dv"),
          DV_MEMBER(merged_to_cl_id, "dv"));
static_assert(sizeof(Kez_Branch_Info) == 12 && offsetof(Kez_Branch_Info, merged_to_cl_id) == 8);
