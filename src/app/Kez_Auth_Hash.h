// The 256-bit hash that stands for a password or a token wherever a credential is kept: in the server's vault
// (Kez_User.h) and in the client's saved logins (Kez_Login.h). Stored as one 32-byte block; all zero means none.
#pragma once

#include <cstdint>

#include "Dv_Serialization/Dv_Serialization.h"

struct Kez_Auth_Hash {
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    uint64_t d = 0;

    friend bool operator==(const Kez_Auth_Hash &, const Kez_Auth_Hash &) = default;
};
DV_RECORD(Kez_Auth_Hash, DV_MEMBER(a, "dv"), DV_MEMBER(b, "dv"), DV_MEMBER(c, "dv"), DV_MEMBER(d, "dv"));
static_assert(sizeof(Kez_Auth_Hash) == 32);
