// The credential vault (file `vault.db`) and the credentials the system passes around: login tokens, the stored form
// of a hash, the bot token and its text form. The records (Kez_Auth_Hash, Kez_Auth_Token, Kez_User_Auth, Kez_Vault)
// are declared in Kez_User.h beside the users they belong to.
//
// What is stored where:
//   password    the client sends a hash of the typed password; the vault keeps PBKDF2-HMAC-SHA256 (20,000
//               iterations, salt "kez-vault" + the server's uid u64 + the user id u32, little-endian) of
//               kez_server_rehash of it, so that a copy of the server folder does not give the hash a client must
//               send. All zero means that no password is set yet.
//   login token 256 random bits issued at a password login; the client keeps them raw and sends kez_server_rehash of
//               them with every request; the vault keeps that rehashed form, one token per machine id.
//   bot token   one random u64 (never 0; 0 means none); a bot client sends it exclusive-or its machine id.
// Every comparison of a credential is made in constant time. No credential, in any form, is ever logged.
//
// `vault.db` (binary storage file, mode 0600 like its temporary file, little-endian, packed):
//     0    "dvb", u32 data version 9
//     7    s64 N, then N entries of 44 + 56 x T bytes each:
//              0  u32 user id
//              4  password hash: u64 a, b, c, d
//              36 s64 T, then T tokens of 56 bytes: u64 machine id, hash u64 a..d, expiry (u64 low, s64 high)
//     end  u64 bot token
// Data version 8 held the N entries alone, without the bot token. A vault of no entries is 23 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Kez_User.h"

constexpr std::string_view KEZ_VAULT_FILE_NAME = "vault.db";

// A login token is valid for 3,650 days from its issue.
constexpr int64_t KEZ_LOGIN_TOKEN_LIFETIME_SECONDS = int64_t{3650} * 24 * 60 * 60;
// The cost of one password check: about 25 ms of the server's only thread on a current machine.
constexpr unsigned int KEZ_VAULT_PASSWORD_ITERATIONS = 20'000;
// What every stored password is salted with, before the server's uid and the user id.
constexpr std::string_view KEZ_VAULT_PASSWORD_SALT_PREFIX = "kez-vault";
// A bot token's text: four groups of four lower-case hexadecimal digits joined by '-'.
constexpr size_t KEZ_BOT_TOKEN_TEXT_LENGTH = 19;

// ---- the vault ----------------------------------------------------------------------------------------------------

// The server's vault is read from and written to `vault.db` by kez_vault_load and kez_vault_save (Kez_Server.h).

// The last data version of `vault.db` without the bot token.
constexpr uint32_t VAULT_DV_WITHOUT_BOT_TOKEN = 8;

// Decodes the body of a `vault.db` of data version `dv` (the bytes after its header) into `vault`, its index built.
// False, `vault` then empty, when the bytes are not exactly one vault in that version's layout.
bool kez_vault_decode(std::string_view body, uint32_t dv, Kez_Vault &vault);

// The user's entry, or null.
Kez_User_Auth *kez_vault_get(Kez_Vault &vault, uint32_t user_id);
// Appends an empty entry (no password, no token) for a user who has none; the user's entry either way.
Kez_User_Auth *kez_vault_add(Kez_Vault &vault, uint32_t user_id);
// The user's token for that machine, or null.
Kez_Auth_Token *kez_vault_get_token(Kez_Vault &vault, uint32_t user_id, uint64_t machine_id);
// The entry's token for that machine, or null.
Kez_Auth_Token *kez_user_auth_get_token(Kez_User_Auth &auth, uint64_t machine_id);
// Overwrites the whole token (hash and expiry) of the same machine, or appends it; the stored token.
Kez_Auth_Token &kez_user_auth_add_or_replace_token(Kez_User_Auth &auth, const Kez_Auth_Token &token);

// A new raw login token for the machine: 256 bits from the system's secure random source, expiring 3,650 days from
// now. None when the random source fails (logged).
std::optional<Kez_Auth_Token> kez_vault_generate_token(uint64_t machine_id);
// A new bot token from the secure random source, never 0; 0 only when the random source fails (logged).
uint64_t kez_vault_generate_bot_token();

// ---- the forms of a credential ------------------------------------------------------------------------------------

// The stored form of a token hash (and the first step of a password's): word i is XXH64 of the 32 bytes of `hash`
// (a, b, c, d little-endian) with the i-th of four fixed seeds. Client and server share it; changing a seed makes
// every stored password and token unusable.
Kez_Auth_Hash kez_server_rehash(const Kez_Auth_Hash &hash);

// The vault's form of a password hash sent by a client: PBKDF2-HMAC-SHA256 of kez_server_rehash(sent), salted with
// the server's uid and the user id. None when the library fails (logged).
std::optional<Kez_Auth_Hash> kez_vault_password_hash(const Kez_Auth_Hash &sent, uint64_t server_uid,
                                                     uint32_t user_id);
// The same derivation without a log line, for a worker thread: the library's error code (0 on success, `stored`
// then set); kez_vault_log_stretch_failure says it on the tick.
int kez_vault_stretch_password(const Kez_Auth_Hash &sent, uint64_t server_uid, uint32_t user_id,
                               Kez_Auth_Hash &stored);
void kez_vault_log_stretch_failure(int error);

// Whether all four words are equal, in time that does not depend on where they differ.
bool kez_auth_hash_equal_constant_time(const Kez_Auth_Hash &x, const Kez_Auth_Hash &y);
bool kez_auth_hash_is_zero(const Kez_Auth_Hash &hash);

// ---- the bot token ------------------------------------------------------------------------------------------------

// The bot token bound to a machine (token exclusive-or machine id), and back.
constexpr uint64_t kez_bot_token_jumble(uint64_t value, uint64_t key) { return value ^ key; }
constexpr uint64_t kez_bot_token_unjumble(uint64_t value, uint64_t key) { return value ^ key; }

// "0123-4567-89ab-cdef": 16 hexadecimal digits with leading zeros, small letters, in four groups joined by '-'.
std::string kez_bot_token_tprint(uint64_t bot_token);

struct Kez_Bot_Token_Parse {
    bool success = false;
    uint64_t bot_token = 0;  // 0 unless success
};
// Parses the text form: exactly 19 characters, '-' at the 5th, 10th and 15th, a hexadecimal digit of either case
// everywhere else, and a value that is not 0.
Kez_Bot_Token_Parse kez_to_bot_token(std::string_view text);
