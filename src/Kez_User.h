// Users and their credentials: the user record, the credential records and the vault (file `vault.db`).
//
// Kez_Auth_Hash (32 bytes) and Kez_Auth_Token (56 bytes) are blocks wherever they are stored. The vault stores its
// entries member by member and `bot_token`; `user_id_to_index` is rebuilt at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

// Permission checks compare the numbers. The base is signed, as the text form reads and writes it: a stray byte
// of 0xFF is role -1, below every real role, never above ADMIN.
enum class Kez_User_Role : int8_t { INACTIVE = 0, GUEST = 1, NORMAL = 2, BOT = 3, MANAGER = 4, ADMIN = 5 };
DV_ENUM(Kez_User_Role, INACTIVE, GUEST, NORMAL, BOT, MANAGER, ADMIN);

struct Kez_User_Data {
    uint32_t id = 0;  // dense from 1; 0xFFFFFFFF is the bot user
    Kez_User_Role role = Kez_User_Role::NORMAL;
    std::string email;
    std::string username;
    uint64_t permissions = 0;

    friend bool operator==(const Kez_User_Data &, const Kez_User_Data &) = default;
};
DV_RECORD(Kez_User_Data, DV_MEMBER(id, "dv"), DV_MEMBER(role, "dv"), DV_MEMBER(email, "dv"),
          DV_MEMBER(username, "dv"), DV_MEMBER(permissions, "dv"));

struct Kez_Auth_Hash {
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    uint64_t d = 0;

    friend bool operator==(const Kez_Auth_Hash &, const Kez_Auth_Hash &) = default;
};
DV_RECORD(Kez_Auth_Hash, DV_MEMBER(a, "dv"), DV_MEMBER(b, "dv"), DV_MEMBER(c, "dv"), DV_MEMBER(d, "dv"));
static_assert(sizeof(Kez_Auth_Hash) == 32);

// Two tokens are the same token when their hashes are equal; machine id and expiry are not compared.
struct Kez_Auth_Token {
    uint64_t machine_id = 0;
    Kez_Auth_Hash hash;
    Timestamp128 time_expires;

    friend bool operator==(const Kez_Auth_Token &a, const Kez_Auth_Token &b) { return a.hash == b.hash; }
};
DV_RECORD(Kez_Auth_Token, DV_MEMBER(machine_id, "dv"), DV_MEMBER(hash, "dv"), DV_MEMBER(time_expires, "dv"));
static_assert(sizeof(Kez_Auth_Token) == 56 && offsetof(Kez_Auth_Token, hash) == 8 &&
              offsetof(Kez_Auth_Token, time_expires) == 40);

// One vault entry: the stored password hash (all zero while none is set) and one token per machine id.
struct Kez_User_Auth {
    uint32_t user_id = 0;
    Kez_Auth_Hash password_hash;
    std::vector<Kez_Auth_Token> tokens;
};
DV_RECORD(Kez_User_Auth, DV_MEMBER(user_id, "dv"), DV_MEMBER(password_hash, "dv"), DV_MEMBER(tokens, "dv"));

struct Kez_Vault {
    std::vector<Kez_User_Auth> user_auths;
    uint64_t bot_token = 0;  // 0: the server has no bot token
    std::unordered_map<uint32_t, int64_t> user_id_to_index;
};
DV_RECORD(Kez_Vault, DV_MEMBER(user_auths, "dv"), DV_MEMBER(bot_token, "dv"), DV_MEMBER(user_id_to_index));
