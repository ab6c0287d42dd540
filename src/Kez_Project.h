// A project's stored record and its build-flag definitions.
//
// Stored member by member: `id` u32, `state` u8, `name` string, `permissions` u64, `build_flags` (count, then each
// flag's `name`, `icon`, `id` u8, `affects_stable` and `always_visible` bools).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

enum class Kez_Project_State : uint8_t { ACTIVE = 0, INACTIVE = 1, DELETED = 2 };
DV_ENUM(Kez_Project_State, ACTIVE, INACTIVE, DELETED);

// A build flag defined on a project; `id` runs from 1 to 16.
struct Kez_Build_Flag {
    std::string name;
    std::string icon;
    uint8_t id = 0;
    bool affects_stable = false;
    bool always_visible = false;

    friend bool operator==(const Kez_Build_Flag &, const Kez_Build_Flag &) = default;
};
DV_RECORD(Kez_Build_Flag, DV_MEMBER(name, "dv"), DV_MEMBER(icon, "dv"), DV_MEMBER(id, "dv"),
          DV_MEMBER(affects_stable, "dv"), DV_MEMBER(always_visible, "dv"));

struct Kez_Project_Data {
    uint32_t id = 0;
    Kez_Project_State state = Kez_Project_State::ACTIVE;
    std::string name;
    uint64_t permissions = 0;
    std::vector<Kez_Build_Flag> build_flags;

    friend bool operator==(const Kez_Project_Data &, const Kez_Project_Data &) = default;
};
DV_RECORD(Kez_Project_Data, DV_MEMBER(id, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(name, "dv"),
          DV_MEMBER(permissions, "dv"), DV_MEMBER(build_flags, "dv"));
