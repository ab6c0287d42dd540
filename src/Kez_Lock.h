// Locks of a branch's assets (file `lock.db`: an array of Kez_Lock in binary).
//
// Kez_Lock_Request is an 8-byte block (user id at 0, type at 4, padding 5-7); a lock's requests are kept in
// arrival order and written as CSV lines in text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

enum class Kez_Lock_Request_Type : uint8_t { AUTOMATIC = 0, MANUAL = 1, GIVE = 2, FORCE_GIVE = 3 };
DV_ENUM(Kez_Lock_Request_Type, AUTOMATIC, MANUAL, GIVE, FORCE_GIVE);

struct Kez_Lock_Request {
    uint32_t user_id = 0;
    Kez_Lock_Request_Type type = Kez_Lock_Request_Type::AUTOMATIC;

    friend bool operator==(const Kez_Lock_Request &, const Kez_Lock_Request &) = default;
};
DV_RECORD(Kez_Lock_Request, DV_MEMBER(user_id, "dv"), DV_MEMBER(type, "dv"));
static_assert(sizeof(Kez_Lock_Request) == 8 && offsetof(Kez_Lock_Request, type) == 4);

struct Kez_Lock {
    uint32_t asset_id = 0;
    uint32_t owner = 0;
    std::vector<Kez_Lock_Request> requests;

    friend bool operator==(const Kez_Lock &, const Kez_Lock &) = default;
};
DV_RECORD(Kez_Lock, DV_MEMBER(asset_id, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(requests, "dv,csv"));
