// The user database: lookups, printing and the file `user.db` (see Kez_User.h).
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_User.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// Finds, stores and prints user accounts held in one vector where id n sits at index n - 1, with
// the bot kept apart in its own record. Loading decodes the file into local values and moves them
// into the database; an older file is converted, given a bot when a server loads it with users in
// it, and saved again straight away. The lookups return pointers into the database, so these go
// stale when the vector reallocates or is emptied. Names and addresses are compared as stored,
// with ASCII case folded, and escaped when printed.
constexpr size_t KEZ_USER_DB_RESERVED_USERS = 32;
constexpr std::string_view KEZ_BOT_USERNAME = "bot";

std::string user_db_path(std::string_view folder_path) {
    return std::string(folder_path) + std::string(KEZ_USER_DB_FILE_NAME);
}

// Searches `users` alone, so the name in the bot's own record does not count as taken.
bool username_taken(const Kez_User_Db &db, std::string_view username) {
    for (const Kez_User &user : db.users)
        if (ascii_equal_nocase(user.data.username, username)) return true;
    return false;
}

// "bot", or "bot_1", "bot_2", ... when a user already has the name.
std::string free_bot_username(const Kez_User_Db &db) {
    if (!username_taken(db, KEZ_BOT_USERNAME)) return std::string(KEZ_BOT_USERNAME);
    // The loop ends because the users are finite and each number gives a new name. With users
    // "Bot" and "bot_1", "bot" is refused for its case-folded match, then "bot_1", and the result
    // is "bot_2".
    for (uint64_t number = 1;; number++) {
        std::string name = tprint("%_%", KEZ_BOT_USERNAME, number);
        if (!username_taken(db, name)) return name;
    }
}

// The bot user of a database upgraded on a server, and its USER_ADD in the server's admin log, made by the first
// administrator (user 1 when there is none).
bool create_bot_user(Kez_User_Db &db, Kez_Admin_Log &admin_log) {
    db.bot = {};
    db.bot.data.id = KEZ_BOT_USER_ID;
    db.bot.data.role = Kez_User_Role::BOT;
    db.bot.data.username = free_bot_username(db);

    // With roles NORMAL, ADMIN, ADMIN for users 1 to 3, the loop stops at user 2; without an
    // administrator the 1 stays.
    uint32_t acting_user_id = 1;
    for (const Kez_User &user : db.users) {
        if (user.data.role == Kez_User_Role::ADMIN) {
            acting_user_id = user.data.id;
            break;
        }
    }
    std::vector<Kez_Admin_Action> actions(1, kez_admin_action(acting_user_id, Kez_Admin_Action_Type::USER_ADD));
    actions[0].data.user_add = db.bot.data;
    return kez_admin_log_write(admin_log, std::move(actions));
}

// Signs are not digits, so "-1" fails here, which is why the lookup by text tests for "-1" before
// calling this. The empty text needs its own check, since the loop would let it pass.
bool is_decimal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

void append_user_data(String_Builder &sb, const Kez_User_Data &data) {
    if (data.id == 0) sb.append("[user:unknown]");
    else sb.print("[user:%]", data.id);
    sb.print(" = {%, %, %}", Escaped{data.email}, Escaped{data.username}, kez_user_role_tprint(data.role));
}

} // namespace

void kez_user_db_init(Kez_User_Db &db) { db.users.reserve(KEZ_USER_DB_RESERVED_USERS); }

void kez_user_db_deinit(Kez_User_Db &db) {
    // Swapping with an empty temporary releases the storage, which clear() would keep. The room
    // reserved at init goes with it, and pointers to users become invalid.
    std::vector<Kez_User>().swap(db.users);
    db.bot = {};
}

// The users read are appended and nothing clears the list first, so the database must be empty on
// entry; otherwise id n would no longer sit at index n - 1.
bool kez_user_db_load(Kez_User_Db &db, std::string_view folder_path, Kez_Admin_Log *server_admin_log) {
    std::string path = user_db_path(folder_path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    // A missing file, or one holding only its header, is an empty database. An emptied file is not: with no users,
    // the next login would take the first account.
    if (!kez_dv_header_is_valid(file, path)) return false;
    if (file.buffer.empty() || (file.dv >= KEZ_DATA_VERSION && file.offset >= static_cast<int64_t>(file.buffer.size())))
        return true;

    int64_t offset = file.offset;
    if (file.dv >= KEZ_DATA_VERSION) {
        std::vector<Kez_User_Data> users;
        Kez_User_Data bot;
        // Both reads advance the same `offset`, so the roots must be read in the order
        // kez_user_db_save writes them: `users`, then `bot`. They land in locals, so a file that
        // fails half way puts none of its users into the database.
        bool decoded = read_text(file.buffer, offset, users);
        decoded = decoded && read_text(file.buffer, offset, bot);
        if (!kez_dv_text_is_whole(file, path, decoded, [&](String_Builder &sb) {
                write_text(sb, users, "users", 0);
                write_text(sb, bot, "bot", 0);
            })) {
            kez_user_db_deinit(db);
            return false;
        }
        // Connection counts are not in the file and start at 0.
        for (Kez_User_Data &data : users) db.users.push_back({std::move(data), 0});
        db.bot = {std::move(bot), 0};
        return true;
    }

    assert_and_break(file.dv == 8, "user.db of data version % is read as data version 8", file.dv);
    std::vector<Kez_User_Data__dv8> old_users;
    if (!read_text(file.buffer, offset, old_users)) {
        kez_user_db_deinit(db);
        return false;
    }
    for (Kez_User_Data__dv8 &old : old_users) db.users.push_back({convert(std::move(old)), 0});
    // The upgrade must land whole: a bot user missing from the log, or a file that would be upgraded (and its bot
    // announced) again at the next start, is refused and the start-up stops with the old files in place.
    if (server_admin_log && !db.users.empty() && !create_bot_user(db, *server_admin_log)) {
        kez_user_db_deinit(db);
        return false;
    }
    kez_log_file_upgrade(path, file.dv);
    if (!kez_user_db_save(db, folder_path)) {
        kez_user_db_deinit(db);
        return false;
    }
    return true;
}

bool kez_user_db_save(const Kez_User_Db &db, std::string_view folder_path) {
    // The records are copied out of Kez_User because the file holds Kez_User_Data alone, without
    // the connection counts.
    std::vector<Kez_User_Data> users;
    users.reserve(db.users.size());
    for (const Kez_User &user : db.users) users.push_back(user.data);
    return kez_write_dv_text(user_db_path(folder_path), [&](String_Builder &sb) {
        write_text(sb, users, "users", 0);
        write_text(sb, db.bot.data, "bot", 0);
    });
}

// With 3 users, id 4 is appended, id 2 overwrites index 1 and id 5 is refused, so an added user
// cannot leave a gap in the ids.
Kez_User *kez_user_db_add(Kez_User_Db &db, Kez_User_Data data) {
    const uint64_t count = db.users.size();
    // Id 0 would be stored before the first user.
    if (data.id == 0 || data.id > count + 1) {
        assert_and_break(false, "User id % cannot be added to a database of % users", data.id, count);
        return nullptr;
    }
    if (data.id == count + 1) {
        db.users.push_back({std::move(data), 0});
        return &db.users.back();
    }
    Kez_User &user = db.users[data.id - 1];
    // Only the record is replaced: the user's connection count and address in memory stay, so
    // pointers to it remain valid.
    user.data = std::move(data);
    return &user;
}

// The bot's id has to be tested first, or the range check below would treat it as unknown.
Kez_User *kez_user_db_get(Kez_User_Db &db, uint32_t user_id) {
    if (user_id == KEZ_BOT_USER_ID) return &db.bot;
    if (user_id == 0 || user_id > db.users.size()) return nullptr;
    return &db.users[user_id - 1];
}

Kez_User *kez_user_db_get(Kez_User_Db &db, std::string_view text) {
    if (text == "-1") return &db.bot;
    if (!is_decimal(text)) return kez_user_db_get_by_email_or_username(db, text);
    uint64_t id = 0;
    for (char c : text) {
        // "12" gives 1, then 1 * 10 + 2 = 12. The check below runs after every digit, so the value
        // going into a step is at most 4294967295 and the product fits easily in 64 bits.
        id = id * 10 + static_cast<uint64_t>(c - '0');
        // A number beyond every id finds nothing; read on, it would wrap to a real one.
        if (id > KEZ_BOT_USER_ID) return nullptr;
    }
    // "0" and "000" both arrive here as 0 and are tried as names. Other leading zeros are dropped,
    // so "007" means id 7.
    if (id == 0) return kez_user_db_get_by_email_or_username(db, text);
    return kez_user_db_get(db, static_cast<uint32_t>(id));
}

Kez_User *kez_user_db_get_by_email(Kez_User_Db &db, std::string_view email) {
    for (Kez_User &user : db.users)
        if (ascii_equal_nocase(user.data.email, email)) return &user;
    return nullptr;
}

Kez_User *kez_user_db_get_by_username(Kez_User_Db &db, std::string_view username) {
    for (Kez_User &user : db.users)
        if (ascii_equal_nocase(user.data.username, username)) return &user;
    if (ascii_equal_nocase(db.bot.data.username, username)) return &db.bot;
    return nullptr;
}

Kez_User *kez_user_db_get_by_email_or_username(Kez_User_Db &db, std::string_view text) {
    const bool is_email = kez_is_valid_email(text).valid;
    for (Kez_User &user : db.users) {
        if (is_email && ascii_equal_nocase(user.data.email, text)) return &user;
        if (ascii_equal_nocase(user.data.username, text)) return &user;
    }
    if (ascii_equal_nocase(db.bot.data.username, text)) return &db.bot;
    return nullptr;
}

std::string kez_user_db_get_username(Kez_User_Db &db, uint32_t user_id) {
    const Kez_User *user = kez_user_db_get(db, user_id);
    // A bot that has not been created has an empty name and prints as "[unknown user
    // (4294967295)]".
    if (!user || user->data.username.empty()) return tprint("[unknown user (%)]", user_id);
    return escape_tprint(user->data.username);
}

std::string kez_user_db_get_username_or_email_to_print(Kez_User_Db &db, uint32_t user_id) {
    const Kez_User *user = kez_user_db_get(db, user_id);
    if (!user) return tprint("User id % (unknown)", user_id);
    return escape_tprint(kez_user_get_username_or_email(user->data));
}

// The view points into `data`, so the record must outlive it and keep its strings unchanged.
std::string_view kez_user_get_username_or_email(const Kez_User_Data &data) {
    return data.username.empty() ? std::string_view(data.email) : std::string_view(data.username);
}

std::string kez_username_tprint(const Kez_User *user) {
    if (!user) return "[user:unknown]";
    return escape_tprint(user->data.username);
}

std::string kez_user_role_tprint(Kez_User_Role role) { return tprint("%", role); }

std::string kez_user_id_tprint(uint32_t user_id) {
    if (user_id == KEZ_BOT_USER_ID) return "[user:bot]";
    if (user_id == 0) return "[user:unkown]";
    return tprint("[user:%]", user_id);
}

void format_append(String_Builder &sb, const Kez_User_Data &data) { append_user_data(sb, data); }

std::string kez_user_data_tprint(const Kez_User_Data &data) { return tprint("%", data); }

int64_t kez_user_db_get_num_active_admins(const Kez_User_Db &db) {
    return std::count_if(db.users.begin(), db.users.end(),
                         [](const Kez_User &user) { return user.data.role == Kez_User_Role::ADMIN; });
}

std::vector<Kez_User *> kez_user_db_get_ordered_users_talloc(Kez_User_Db &db, bool only_active,
                                                             uint32_t skip_user_id) {
    // The pointers refer to the database's own records, so use the list before adding users, which
    // may move them.
    std::vector<Kez_User *> users;
    for (Kez_User &user : db.users) {
        // A `skip_user_id` of 0 leaves nobody out, because ids start at 1.
        if (user.data.id == skip_user_id) continue;
        if (only_active && user.data.role == Kez_User_Role::INACTIVE) continue;
        users.push_back(&user);
    }
    // std::string compares its bytes as unsigned numbers, a prefix first.
    std::sort(users.begin(), users.end(),
              [](const Kez_User *a, const Kez_User *b) { return a->data.username < b->data.username; });
    return users;
}

Kez_Email_Check kez_is_valid_email(std::string_view text) {
    Kez_Email_Check check;
    const size_t at = text.find('@');
    if (text.empty() || at == 0 || at == std::string_view::npos || at + 1 == text.size()) return check;
    if (text.find('@', at + 1) != std::string_view::npos) return check;
    check.valid = true;
    check.local_part = text.substr(0, at);
    return check;
}

uint64_t kez_group_mask(uint32_t index) {
    if (index >= 40) {
        assert_and_break(false, "Group index % is out of range (0 to 39)", index);
        return 0;
    }
    // Index 39 gives bit 47; an index of 40 would reach bit 48, which belongs to team 0. The 1
    // must be 64 bits wide, since shifting a 32-bit one this far is undefined.
    return uint64_t{1} << (index + 8);
}

uint64_t kez_team_mask(uint32_t index) {
    if (index >= 16) {
        assert_and_break(false, "Team index % is out of range (0 to 15)", index);
        return 0;
    }
    // Index 15 gives bit 63, the highest there is; 16 would shift by the full width, which is
    // undefined.
    return uint64_t{1} << (index + 48);
}
