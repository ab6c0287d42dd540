// Server hooks: commands the server starts when changelists are shelved, committed, flagged or marked stable.
// Stored in the server configuration, member by member.
#pragma once

#include <cstdint>
#include <string>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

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

// One event for the hooks, in memory: what happened to which changelist, attributed to whom.
struct Kez_Hook_Payload_Build_Flag {
    uint8_t build_flag_id = 0;
    Kez_Build_Flag_State build_flag_state = Kez_Build_Flag_State::NONE;

    friend bool operator==(const Kez_Hook_Payload_Build_Flag &, const Kez_Hook_Payload_Build_Flag &) = default;
};

struct Kez_Hook_Payload_Stable {
    bool set_manually = false;  // true when a user set the state; false when a build-flag change did

    friend bool operator==(const Kez_Hook_Payload_Stable &, const Kez_Hook_Payload_Stable &) = default;
};

struct Kez_Hook_Payload {
    Kez_Hook_Type type = Kez_Hook_Type::ANY;  // never ANY for a real event
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    Kez_Shelf_Id shelf_id;  // revision 0: the committed revision
    uint32_t user_id = 0;   // 0: none; 0xFFFFFFFF: the bot user
    // The event's own data: `build_flag` for BUILD_FLAG, `stable` for STABLE; the other stays at its defaults.
    Kez_Hook_Payload_Build_Flag build_flag;
    Kez_Hook_Payload_Stable stable;

    friend bool operator==(const Kez_Hook_Payload &, const Kez_Hook_Payload &) = default;
};

struct Kez_Server;

// Runs the server's hooks that apply to one event, without waiting for them. A server that defines no hook logs
// DEBUG "Server has no hooks defined, ignoring" and runs nothing.
void kez_server_trigger_hooks(Kez_Server &server, const Kez_Hook_Payload &payload);
