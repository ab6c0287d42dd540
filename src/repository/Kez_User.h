// Users and their credentials: the user record and the user database (file `user.db`), the credential records and
// the vault (file `vault.db`).
//
// The user database holds the people who may use a server, in `users` with ids dense from 1 (id n at index n - 1),
// and the bot user, id 0xFFFFFFFF, in `bot`. A server keeps the authoritative copy; a client keeps one in its
// workspace metadata folder and rebuilds it from the admin log. E-mail addresses and user names are compared with
// only the 26 ASCII letters folded; every other byte, UTF-8 included, must be equal.
//
// `user.db` (text storage file): "dv = 9", then the root `users` (the array of Kez_User_Data in id order), then the
// root `bot` (the bot's Kez_User_Data):
//     dv = 9
//     users = 1
//      id = 1
//      role = 5
//      email = 5:a@b.c
//      username = 1:a
//      permissions = 0
//     -
//     bot
//      id = 4294967295
//      ...
// Data version 8 held the `users` array alone, with roles in the older numbering (Kez_Dv_Upgrade.h).
//
// Users print in log lines as "[user:%] = {e-mail, user name, role}" (a record; "[user:unknown] = {...}" for id 0)
// or by id as "[user:%]", "[user:bot]" and "[user:unkown]". Names and addresses come from peers: every printed form
// escapes their control bytes (Runtime/Escape.h); the records keep the exact bytes.
//
// Kez_Auth_Hash (32 bytes) and Kez_Auth_Token (56 bytes) are blocks wherever they are stored. The vault stores its
// entries member by member and `bot_token`; `user_id_to_index` is rebuilt at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Auth_Hash.h"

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

constexpr uint32_t KEZ_BOT_USER_ID = 0xFFFFFFFF;
constexpr std::string_view KEZ_USER_DB_FILE_NAME = "user.db";

struct Kez_User {
    Kez_User_Data data;
    int32_t num_connections_logged_in = 0;  // authenticated connections of the user; counted by the server, not stored
};

struct Kez_User_Db {
    std::vector<Kez_User> users;  // id n at index n - 1
    Kez_User bot;                 // declared defaults until the bot user is created
};

struct Kez_Admin_Log;

void kez_user_db_init(Kez_User_Db &db);
// Empties the database (the bot record back to its defaults).
void kez_user_db_deinit(Kez_User_Db &db);

// Reads `user.db` in the folder (ending in '/'); a missing file is an empty database. A data-version-8 file is
// converted (roles renumbered), logged as upgraded and saved again at once. `server_admin_log` is the admin log of
// the server that loads the database, or null when a client loads its copy: only a server creates the bot user of an
// upgraded database (named "bot", or "bot_1", "bot_2", ... when a user has that name) and appends its USER_ADD to
// that log. False (logged) for an unreadable or malformed file, the database then empty, and when the upgrade cannot
// write the admin log or the upgraded file.
bool kez_user_db_load(Kez_User_Db &db, std::string_view folder_path, Kez_Admin_Log *server_admin_log);
// Writes `user.db` in the folder whole (through the context's journal when it has one).
bool kez_user_db_save(const Kez_User_Db &db, std::string_view folder_path);

// Stores the record at index id - 1: an id of count + 1 appends it, a smaller one replaces that user. An id of 0 or
// above count + 1 is a failed assertion and stores nothing (null).
Kez_User *kez_user_db_add(Kez_User_Db &db, Kez_User_Data data);

// 0 and ids above the count: null; KEZ_BOT_USER_ID: the bot record.
Kez_User *kez_user_db_get(Kez_User_Db &db, uint32_t user_id);
// A user named on the command line: "-1" is the bot; a decimal number other than 0 is an id (4294967295 the bot,
// above the count none); any other text (0, empty, "12a") is looked up as an e-mail address or user name.
Kez_User *kez_user_db_get(Kez_User_Db &db, std::string_view text);
// The first user in id order with that e-mail address; never the bot.
Kez_User *kez_user_db_get_by_email(Kez_User_Db &db, std::string_view email);
// The first user in id order with that user name, then the bot.
Kez_User *kez_user_db_get_by_username(Kez_User_Db &db, std::string_view username);
// When the text is an e-mail address (kez_is_valid_email), a user with that address or user name, whichever comes
// first in id order; otherwise by user name alone. The bot is tried last, by user name.
Kez_User *kez_user_db_get_by_email_or_username(Kez_User_Db &db, std::string_view text);

// Display texts, escaped: the user name; "[unknown user (%)]" for id 0, an unknown id or an empty user name.
std::string kez_user_db_get_username(Kez_User_Db &db, uint32_t user_id);
// The user name, or the e-mail address when it is empty; "User id % (unknown)" for id 0 or an unknown id.
std::string kez_user_db_get_username_or_email_to_print(Kez_User_Db &db, uint32_t user_id);
// The exact user name when not empty, else the exact e-mail address (not escaped).
std::string_view kez_user_get_username_or_email(const Kez_User_Data &data);
// The user name (also when empty), escaped; "[user:unknown]" for none.
std::string kez_username_tprint(const Kez_User *user);
// The enumerator's name ("ADMIN"); the number for a value outside the enumeration.
std::string kez_user_role_tprint(Kez_User_Role role);
// "[user:%]", "[user:bot]" for KEZ_BOT_USER_ID, "[user:unkown]" for 0.
std::string kez_user_id_tprint(uint32_t user_id);
// "[user:%] = {%, %, %}" (id, e-mail, user name, role), "[user:unknown] = {%, %, %}" for id 0.
std::string kez_user_data_tprint(const Kez_User_Data &data);
// The same record form for "%" in every format.
void format_append(String_Builder &sb, const Kez_User_Data &data);

// Users with the role ADMIN, the bot not counted.
int64_t kez_user_db_get_num_active_admins(const Kez_User_Db &db);
// The users in id order without `skip_user_id` and, with `only_active`, without the INACTIVE ones (never the bot),
// sorted by user name as unsigned bytes (a prefix first); equal names in no defined order.
std::vector<Kez_User *> kez_user_db_get_ordered_users_talloc(Kez_User_Db &db, bool only_active, uint32_t skip_user_id);

struct Kez_Email_Check {
    bool valid = false;
    std::string_view local_part;  // the part before the '@'; meaningless when not valid
};
// Valid: not empty, exactly one '@', neither the first nor the last byte. Nothing else is checked.
Kez_Email_Check kez_is_valid_email(std::string_view text);

// The permission bit of group 0..39 (bits 8..47) and team 0..15 (bits 48..63); an index out of range is a failed
// assertion and gives 0.
uint64_t kez_group_mask(uint32_t index);
uint64_t kez_team_mask(uint32_t index);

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
