// Server hooks: commands the server starts when changelists are shelved, committed, flagged or marked stable.
// Stored in the server configuration, member by member.
#pragma once

#include <cstdint>
#include <string>

#include "Dv_Serialization/Dv_Serialization.h"

enum class Kez_Hook_Type : uint8_t { ANY = 0, SHELVE = 1, COMMIT = 2, BUILD_FLAG = 3, STABLE = 4 };
DV_ENUM(Kez_Hook_Type, ANY, SHELVE, COMMIT, BUILD_FLAG, STABLE);

// A new hook, also one appended while a configuration is read, is enabled: a stored hook without `enabled` runs.
struct Kez_Hook {
    Kez_Hook_Type type = Kez_Hook_Type::ANY;
    std::string conditions;
    std::string command;
    std::string working_directory;
    bool enabled = true;

    friend bool operator==(const Kez_Hook &, const Kez_Hook &) = default;
};
DV_RECORD(Kez_Hook, DV_MEMBER(type, "dv"), DV_MEMBER(conditions, "dv"), DV_MEMBER(command, "dv"),
          DV_MEMBER(working_directory, "dv"), DV_MEMBER(enabled, "dv"));
