// The user database: the exact user.db, its data-version-8 upgrade on a server and on a client, lookups by id, text,
// e-mail and user name, and the printed forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_User.h"
#include "admin_log_fixtures.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Checks the user database as exact file text, through its upgrade, and in look-ups and printed
// forms. Most tests build a database with db_of, which initialises it and adds users in id order,
// since an add accepts only an existing id or the next one. The bot is no part of the user list:
// it has its own member and its own section in user.db, and tests that need it set it by hand. An
// admin log passed to the load makes the upgrade create a bot, while null stands for a client.
Kez_User_Db db_of(const std::vector<Kez_User_Data> &users) {
    Kez_User_Db db;
    kez_user_db_init(db);
    for (const Kez_User_Data &user : users) EXPECT_TRUE(kez_user_db_add(db, user));
    return db;
}

// Gives 0 for a null pointer, an id no added user can have. A bot that was never set also has id
// 0, so a test that must tell the two apart compares pointers.
uint32_t id_of(const Kez_User *user) { return user ? user->data.id : 0; }

TEST(User_Db, SavesTheExactFileAndLoadsItBackToTheSameBytes) {
    Temp_Dir dir;
    Kez_User_Db db = db_of({{1, Kez_User_Role::ADMIN, "a@b.c", "a", 0}});
    db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};
    ASSERT_TRUE(kez_user_db_save(db, dir.path()));
    const std::string expected = "dv = 9\n"
                                 "users = 1\n"
                                 " id = 1\n"
                                 " role = 5\n"
                                 " email = 5:a@b.c\n"
                                 " username = 1:a\n"
                                 " permissions = 0\n"
                                 "-\n"
                                 "bot\n"
                                 " id = 4294967295\n"
                                 " role = 3\n"
                                 " email = 0:\n"
                                 " username = 3:bot\n"
                                 " permissions = 0\n";
    EXPECT_EQ(expected, read_file(dir.path() + "user.db"));

    Kez_User_Db loaded;
    ASSERT_TRUE(kez_user_db_load(loaded, dir.path(), nullptr));
    ASSERT_EQ(1u, loaded.users.size());
    EXPECT_EQ(db.users[0].data, loaded.users[0].data);
    EXPECT_EQ(db.bot.data, loaded.bot.data);
    // Saving the loaded copy into a fresh folder must give the same bytes, which shows that the
    // load neither drops nor alters a field.
    Temp_Dir again;
    ASSERT_TRUE(kez_user_db_save(loaded, again.path()));
    EXPECT_EQ(expected, read_file(again.path() + "user.db"));
}

TEST(User_Db, MissingAndHeaderOnlyFilesAreEmptyDatabasesLeftAsTheyAreAnEmptiedOneIsRefused) {
    Temp_Dir dir;
    Kez_User_Db db;
    EXPECT_TRUE(kez_user_db_load(db, dir.path(), nullptr));
    EXPECT_FALSE(file_exists(dir.path() + "user.db"));

    // Emptied (by a full disk, say): with no users the next login would take the first account.
    write_file(dir.path() + "user.db", "");
    {
        Log_Capture capture;
        Kez_User_Db emptied;
        EXPECT_FALSE(kez_user_db_load(emptied, dir.path(), nullptr));
        EXPECT_EQ(capture.lines, std::vector<std::string>{dir.path() + "user.db is damaged at byte 0: it is empty. "
                                                                       "Restore it from a backup"});
    }

    // A version line alone is a complete file with no users. It loads without a log line and is
    // not rewritten, whereas a file of zero bytes fails.
    for (const char *content : {"dv = 9\n"}) {
        write_file(dir.path() + "user.db", content);
        Log_Capture capture;
        Kez_User_Db header_only;
        EXPECT_TRUE(kez_user_db_load(header_only, dir.path(), nullptr));
        EXPECT_TRUE(header_only.users.empty());
        EXPECT_EQ(0u, header_only.bot.data.id);
        EXPECT_EQ(content, read_file(dir.path() + "user.db"));
        EXPECT_TRUE(capture.lines.empty()) << capture.text();
    }
}

TEST(User_Db, MalformedFileFailsAndLeavesTheDatabaseEmpty) {
    Temp_Dir dir;
    // The first user is well formed and only the second id is bad. The load still has to discard
    // both, or a caller would go on with part of the users.
    write_file(dir.path() + "user.db", "dv = 9\nusers = 2\n id = 1\n role = 5\n-\n id = x\n");
    Log_Capture capture;
    Kez_User_Db db;
    EXPECT_FALSE(kez_user_db_load(db, dir.path(), nullptr));
    EXPECT_TRUE(db.users.empty());
}

// Two users of data version 8: user 1 an administrator in the older numbering, user 2 a normal user named "bot".
const char DV8_USER_DB[] = "dv = 8\n"
                           "users = 2\n"
                           " id = 1\n"
                           " role = 2\n"
                           " email = 9:ann@x.org\n"
                           " username = 3:ann\n"
                           " permissions = 0\n"
                           "-\n"
                           " id = 2\n"
                           " role = 0\n"
                           " email = 9:bob@x.org\n"
                           " username = 3:BoT\n"
                           " permissions = 7\n"
                           "-\n";

TEST(User_Db, DataVersion8OnAServerGetsNewRolesAndABotUserAnnouncedInTheAdminLog) {
    Temp_Dir dir;
    write_file(dir.path() + "user.db", DV8_USER_DB);
    Log_Capture capture;
    // Writes made during the start-up are held back until it ends, so the old user.db can still be
    // read after the load.
    fixtures::Start_Up_Transaction start_up(dir.path());
    ASSERT_TRUE(start_up.loaded());

    Kez_Admin_Log admin_log;
    // Loaded before the users, because their upgrade adds an action to this log.
    ASSERT_TRUE(kez_admin_log_load(admin_log, dir.path()));
    Kez_User_Db db;
    ASSERT_TRUE(kez_user_db_load(db, dir.path(), &admin_log));
    // Nothing reaches the folder before the start-up commits.
    EXPECT_EQ(DV8_USER_DB, read_file(dir.path() + "user.db"));
    ASSERT_TRUE(start_up.end(false));

    ASSERT_EQ(2u, db.users.size());
    // Role 2 of the old numbering becomes ADMIN and role 0 becomes NORMAL. Copying the numbers
    // over unchanged would give wrong roles.
    EXPECT_EQ(Kez_User_Role::ADMIN, db.users[0].data.role);
    EXPECT_EQ(Kez_User_Role::NORMAL, db.users[1].data.role);
    EXPECT_EQ(7u, db.users[1].data.permissions);
    // User 2 is already called "BoT", which equals "bot" when case is ignored, so the new bot
    // takes "bot_1" to keep names distinct.
    const Kez_User_Data bot{KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot_1", 0};
    EXPECT_EQ(bot, db.bot.data);
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Loaded file " + dir.path() +
                                                     "user.db and upgraded it from data version 8 to 9"))
        << capture.text();
    EXPECT_TRUE(read_file(dir.path() + "user.db").starts_with("dv = 9\nusers = 2\n"));

    // Read into a fresh log, so the action is known to be on disk and not only in memory.
    Kez_Admin_Log stored;
    ASSERT_TRUE(kez_admin_log_load(stored, dir.path()));
    ASSERT_EQ(1u, stored.actions.size());
    EXPECT_EQ(Kez_Admin_Action_Type::USER_ADD, stored.actions[0].type);
    EXPECT_EQ(1u, stored.actions[0].user_id);
    EXPECT_EQ(bot, stored.actions[0].data.user_add);

    // The file is now version 9, so this load finds the stored bot and announces no second one.
    Kez_User_Db reloaded;
    ASSERT_TRUE(kez_user_db_load(reloaded, dir.path(), &admin_log));
    EXPECT_EQ(bot, reloaded.bot.data);
    EXPECT_EQ(1u, admin_log.actions.size());  // upgraded once
}

TEST(User_Db, DataVersion8OnAClientGetsNewRolesAndNoBot) {
    Temp_Dir dir;
    write_file(dir.path() + "user.db", DV8_USER_DB);
    Log_Capture capture;
    Kez_User_Db db;
    // Without an admin log the roles are still converted, but no bot is made and no log file
    // appears.
    ASSERT_TRUE(kez_user_db_load(db, dir.path(), nullptr));
    ASSERT_EQ(2u, db.users.size());
    EXPECT_EQ(Kez_User_Role::ADMIN, db.users[0].data.role);
    EXPECT_EQ(Kez_User_Role::NORMAL, db.users[1].data.role);
    EXPECT_EQ(0u, db.bot.data.id);
    EXPECT_FALSE(file_exists(dir.path() + "admin_log.db"));
    // The upgraded file still has a bot section. Its id of 0 means that there is no bot.
    EXPECT_TRUE(read_file(dir.path() + "user.db").find("bot\n id = 0\n") != std::string::npos);
}

TEST(User_Db, UpgradeThatCannotAnnounceTheBotFailsAndKeepsTheFile) {
    Temp_Dir dir;
    write_file(dir.path() + "user.db", DV8_USER_DB);
    Log_Capture capture;
    Kez_Admin_Log admin_log;
    // The folder in this path does not exist, so the log cannot be written and the bot cannot be
    // announced.
    admin_log.file_path = dir.path() + "no_such_folder/admin_log.db";
    Kez_User_Db db;
    EXPECT_FALSE(kez_user_db_load(db, dir.path(), &admin_log));
    // The failure undoes everything: no users, no action left in the log, and the version 8 file
    // untouched, so that a later load can try the upgrade again.
    EXPECT_TRUE(db.users.empty());
    EXPECT_TRUE(admin_log.actions.empty());
    EXPECT_EQ(DV8_USER_DB, read_file(dir.path() + "user.db"));
}

TEST(User_Db, LookupsFoldOnlyAsciiLetters) {
    // User 3 has an empty user name and user 4 has one shaped like an address. Both are there for
    // the table below.
    Kez_User_Db db = db_of({
        {1, Kez_User_Role::ADMIN, "Ann@Example.com", "Ann", 0},
        {2, Kez_User_Role::NORMAL, "\xC3\x89lodie@x.org", "\xC3\x89lo", 0},  // É
        {3, Kez_User_Role::NORMAL, "x@y.z", "", 0},
        {4, Kez_User_Role::NORMAL, "carl@x.org", "a@b", 0},
    });
    db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};
    struct Case {
        const char *text;
        // The ids expected from the three look-ups, with 0 for nobody.
        uint32_t by_email, by_username, by_either;
    };
    // The bot is found by its name "Bot", but its empty e-mail address does not answer an empty
    // text: that look-up gives nobody, while the user name look-up gives user 3.
    const Case cases[] = {
        {"ann@example.COM", 1, 0, 1},
        {"ANN", 0, 1, 1},
        {"\xC3\x89lodie@X.ORG", 2, 0, 2},
        {"\xC3\xA9lodie@x.org", 0, 0, 0},  // é: a non-ASCII letter never folds
        {"\xC3\xA9lo", 0, 0, 0},
        {"Bot", 0, KEZ_BOT_USER_ID, KEZ_BOT_USER_ID},
        {"", 0, 3, 3},                      // the first empty user name
        {"a@b", 0, 4, 4},                   // an address by form, found by user name
        {"a@@b", 0, 0, 0},
        {"@ann", 0, 0, 0},
        {"ann@", 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.by_email, id_of(kez_user_db_get_by_email(db, c.text))) << c.text;
        EXPECT_EQ(c.by_username, id_of(kez_user_db_get_by_username(db, c.text))) << c.text;
        EXPECT_EQ(c.by_either, id_of(kez_user_db_get_by_email_or_username(db, c.text))) << c.text;
    }
    // An e-mail address that is also someone's user name finds whoever comes first.
    Kez_User_Db crossed = db_of({{1, Kez_User_Role::NORMAL, "p@q.r", "x@y.z", 0}, {2, Kez_User_Role::NORMAL, "x@y.z", "", 0}});
    // User 1 has the text as user name and user 2 as e-mail address. The place in the list
    // decides, not which field matched.
    EXPECT_EQ(1u, id_of(kez_user_db_get_by_email_or_username(crossed, "x@y.z")));
    // With every user name set, an empty text finds nobody; with the bot's empty, the bot.
    Kez_User_Db named = db_of({{1, Kez_User_Role::NORMAL, "p@q.r", "p", 0}});
    // Compared as pointers, because this bot still has id 0, which id_of also gives for nobody.
    EXPECT_EQ(&named.bot, kez_user_db_get_by_email_or_username(named, ""));
    named.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};
    EXPECT_EQ(nullptr, kez_user_db_get_by_email_or_username(named, ""));
}

TEST(User_Db, CommandLineTextNamesIdsTheBotOrNames) {
    // The user names "0" and "12a" look like numbers, to show when a text is taken as a name.
    Kez_User_Db db = db_of({
        {1, Kez_User_Role::ADMIN, "a@x.org", "0", 0},
        {2, Kez_User_Role::NORMAL, "b@x.org", "12a", 0},
        {3, Kez_User_Role::NORMAL, "c@x.org", "c", 0},
    });
    db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};
    struct Case {
        const char *text;
        uint32_t id;
    };
    // A text that reads as a valid id is looked up as one, so "03" finds user 3 and "4" finds
    // nobody. "0" is no valid id and falls through to the user name of user 1, as "12a" does for
    // user 2. Both "-1" and 4294967295 name the bot. 4294967297 is 2^32 + 1 and must not wrap
    // round to user 1.
    const Case cases[] = {
        {"-1", KEZ_BOT_USER_ID}, {"3", 3},          {"03", 3},   {"4", 0},         {"0", 1},
        {"12a", 2},              {"4294967295", KEZ_BOT_USER_ID}, {"4294967297", 0}, {"C@X.ORG", 3}, {"", 0},
    };
    // The cast picks the overload that takes text.
    for (const Case &c : cases) EXPECT_EQ(c.id, id_of(kez_user_db_get(db, std::string_view(c.text)))) << c.text;

    // The overload for numbers never looks at names, so 0 finds nobody although a user is called
    // "0".
    EXPECT_EQ(nullptr, kez_user_db_get(db, 0u));
    EXPECT_EQ(&db.bot, kez_user_db_get(db, KEZ_BOT_USER_ID));
    EXPECT_EQ(nullptr, kez_user_db_get(db, 4u));
}

TEST(User_Db, AddAppendsOrReplacesAndRefusesGaps) {
    Log_Capture capture;
    Kez_User_Db db = db_of({{1, Kez_User_Role::ADMIN, "a@x.org", "a", 0}});
    // Id 1 exists, so its data is replaced in place and the returned pointer is to the same
    // element.
    Kez_User *replaced = kez_user_db_add(db, {1, Kez_User_Role::GUEST, "z@x.org", "z", 0});
    ASSERT_EQ(&db.users[0], replaced);
    EXPECT_EQ("z", db.users[0].data.username);
    // Id 3 would leave a gap at 2. Users are refused in that case, unlike projects, where the gap
    // is filled.
    EXPECT_EQ(nullptr, kez_user_db_add(db, {3, Kez_User_Role::NORMAL, "c@x.org", "c", 0}));
    EXPECT_EQ(nullptr, kez_user_db_add(db, {0, Kez_User_Role::NORMAL, "o@x.org", "o", 0}));
    EXPECT_EQ(1u, db.users.size());
    // The two refusals raise one assertion each, and the replacement raises none.
    EXPECT_EQ(2, capture.assertions());
}

TEST(User_Db, NamesForPrintingAndCounts) {
    Kez_User_Db db = db_of({
        {1, Kez_User_Role::ADMIN, "a@x.org", "zed", 0},
        {2, Kez_User_Role::INACTIVE, "b@x.org", "amy", 0},
        {3, Kez_User_Role::ADMIN, "c@x.org", "Zed", 0},
        {4, Kez_User_Role::NORMAL, "dan@x.org", "", 0},
        {5, Kez_User_Role::NORMAL, "e@x.org", "ze", 0},
        {6, Kez_User_Role::NORMAL, "f@x.org", "\xC3\x89mile", 0},  // bytes above 0x7F sort after ASCII
    });
    db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};
    // User 4 has no user name. This function then gives a placeholder with the id, while the one
    // below falls back to the e-mail address.
    EXPECT_EQ("[unknown user (4)]", kez_user_db_get_username(db, 4));
    EXPECT_EQ("dan@x.org", kez_user_db_get_username_or_email_to_print(db, 4));
    EXPECT_EQ("[unknown user (0)]", kez_user_db_get_username(db, 0));
    EXPECT_EQ("[unknown user (9)]", kez_user_db_get_username(db, 9));
    EXPECT_EQ("zed", kez_user_db_get_username(db, 1));
    EXPECT_EQ("bot", kez_user_db_get_username(db, KEZ_BOT_USER_ID));
    EXPECT_EQ("User id 0 (unknown)", kez_user_db_get_username_or_email_to_print(db, 0));
    EXPECT_EQ("User id 7 (unknown)", kez_user_db_get_username_or_email_to_print(db, 7));
    EXPECT_EQ("[user:unknown]", kez_username_tprint(nullptr));
    // A user with an empty name prints as empty text; only a null pointer prints as unknown.
    EXPECT_EQ("", kez_username_tprint(&db.users[3]));
    // Users 1 and 3 are the administrators.
    EXPECT_EQ(2, kez_user_db_get_num_active_admins(db));

    std::vector<std::string> order;
    // With true the inactive "amy" is left out, and 5 leaves out the user with that id, "ze". Four
    // of six remain. "Zed" comes before "zed" although its id is higher, so the order does not
    // follow the ids.
    for (const Kez_User *user : kez_user_db_get_ordered_users_talloc(db, true, 5)) order.push_back(user->data.username);
    EXPECT_EQ((std::vector<std::string>{"", "Zed", "zed", "\xC3\x89mile"}), order);
    // With false and 0 nobody is left out. The bot is not among the six.
    EXPECT_EQ(6u, kez_user_db_get_ordered_users_talloc(db, false, 0).size());

    // Group n has bit 8 + n, so groups 0 to 39 fill bits 8 to 47. Team 15 has bit 63, the highest
    // there is.
    EXPECT_EQ(uint64_t{1} << 8, kez_group_mask(0));
    EXPECT_EQ(uint64_t{1} << 47, kez_group_mask(39));
    EXPECT_EQ(uint64_t{1} << 63, kez_team_mask(15));
    Log_Capture capture;
    // Group 40 would need bit 48, beyond the group range, and team 16 has no bit left in 64. Each
    // gives an empty mask and one assertion.
    EXPECT_EQ(0u, kez_group_mask(40));
    EXPECT_EQ(0u, kez_team_mask(16));
    EXPECT_EQ(2, capture.assertions());
}

TEST(User_Db, PrintFormsEscapeControlBytes) {
    // The name holds a line break followed by text shaped like a log line. Printed as a backslash
    // and an n it stays on one line and cannot pass for a separate entry.
    const Kez_User_Data forged{7, Kez_User_Role::MANAGER, "m@x.org", "eve\n2030-01-01T00:00:00.000Z [INFO ] x\t", 0};
    EXPECT_EQ("[user:7] = {m@x.org, eve\\n2030-01-01T00:00:00.000Z [INFO ] x\\t, MANAGER}", kez_user_data_tprint(forged));
    // The general print function must escape in the same way. Id 0 prints as unknown.
    EXPECT_EQ("[user:unknown] = {a\\x1b[31m, , INACTIVE}",
              tprint("%", Kez_User_Data{0, Kez_User_Role::INACTIVE, "a\x1b[31m", "", 0}));
    // A role outside the enum prints as its number instead of failing.
    EXPECT_EQ("[user:9] = {, , -1}", kez_user_data_tprint({9, static_cast<Kez_User_Role>(-1), "", "", 0}));
    EXPECT_EQ("[user:3]", kez_user_id_tprint(3));
    EXPECT_EQ("[user:bot]", kez_user_id_tprint(KEZ_BOT_USER_ID));
    EXPECT_EQ("[user:unkown]", kez_user_id_tprint(0));
    EXPECT_EQ("ADMIN", kez_user_role_tprint(Kez_User_Role::ADMIN));

    // The add stores the line break unchanged. Escaping happens only when a name is printed.
    Kez_User_Db db = db_of({{1, Kez_User_Role::ADMIN, "a@x.org", "a\nb", 0}});
    EXPECT_EQ("a\\nb", kez_user_db_get_username(db, 1));
    EXPECT_EQ("a\\nb", kez_username_tprint(&db.users[0]));
    EXPECT_EQ("a\nb", kez_user_get_username_or_email(db.users[0].data));  // the exact bytes, for lookups
}

TEST(User_Db, EmailForm) {
    struct Case {
        const char *text;
        bool valid;
        const char *local;
    };
    const Case cases[] = {
        {"a@b", true, "a"}, {"first.last@x.org", true, "first.last"}, {"", false, ""},  {"@b", false, ""},
        {"a@", false, ""},  {"a@b@c", false, ""},                     {"ab", false, ""}, {"a b@c", true, "a b"},
    };
    for (const Case &c : cases) {
        Kez_Email_Check check = kez_is_valid_email(c.text);
        EXPECT_EQ(c.valid, check.valid) << c.text;
        // For an invalid address the test makes no demand on the local part.
        if (c.valid) {
            EXPECT_EQ(c.local, check.local_part) << c.text;
        }
    }
}

} // namespace
