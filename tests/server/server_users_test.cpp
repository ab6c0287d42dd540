// The user administration handlers (USER_ADD, USER_EDIT, USER_RESET_PASSWORD) on a server started in-process, called
// as the dispatcher calls them: what they refuse, what they store in user.db, vault.db and the admin log, and what
// they log. The fixture checks at the end of every test that no credential reached a log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_admin_fixture.h"

namespace {

// Starts a server in-process for each test and calls the user handlers directly, with a
// connection's user standing for whoever makes the request. Each test builds its users in order,
// since ids are handed out from 1 upwards and later checks rely on them. A call is then judged
// from several sides: the returned error, the live user_db and vault, the list of admin actions,
// the files in the server's folder and the captured log. Refused calls are checked just as
// closely, by comparing state taken before them with the state after.
class Server_Users_Test : public Server_Admin_Test {
protected:
    // The base set-up runs first because start() relies on the fixture. A failed ASSERT here makes
    // gtest skip the test body, so no test runs against a server that did not start.
    void SetUp() override {
        Server_Admin_Test::SetUp();
        ASSERT_TRUE(start()) << start_log();
    }
    // The record is taken by value so that tests can pass a braced list, in the order id, role,
    // e-mail, user name, permissions.
    Kez_Server_Add_User_Result add(Kez_Connection *connection, Kez_User_Data data) {
        return kez_server_add_user(&server(), connection, data);
    }
    Kez_Command_Error edit(Kez_Connection *connection, Kez_User_Data data) {
        return kez_server_edit_user(&server(), connection, data);
    }
    // The expected error is checked in here, and with EXPECT, so the ids come back even on a
    // mismatch. They are the users whose password was not reset, which a call that returns NONE
    // can still report.
    std::vector<uint32_t> reset(Kez_Connection *connection, std::vector<uint32_t> ids,
                                Kez_Command_Error expected = Kez_Command_Error::NONE) {
        Kez_User_Reset_Password_Request request{std::move(ids)};
        Kez_User_Reset_Password_Response response;
        EXPECT_EQ(expected, kez_server_reset_user_passwords(&server(), connection, &request, &response));
        return response.failed_user_ids;
    }
    // Refers to the server's live list, so each use sees the actions written up to then. Take a
    // count before a call to compare with afterwards.
    const std::vector<Kez_Admin_Action> &actions() { return server().admin_log.actions; }
    // The prefix of a log line that belongs to a connection: id 3 gives "[conn:3] ", with the
    // trailing space.
    std::string conn(const Kez_Connection *connection) { return "[conn:" + std::to_string(connection->id) + "] "; }
};

} // namespace

TEST_F(Server_Users_Test, FirstUserComesWithTheBotUser) {
    // A fixed clock lets the time of the admin actions be compared with an exact value below.
    clock_set(timestamp_from_unix(1'750'000'000));
    Kez_Connection *first = connect();
    first->user_id = 1;  // as the dispatcher's first-user path binds it
    Kez_Server_Add_User_Result added = add(first, {0, Kez_User_Role::ADMIN, "a@b.c", "a", 0});
    ASSERT_EQ(Kez_Command_Error::NONE, added.error);
    EXPECT_EQ(1u, added.user_id);
    EXPECT_EQ(read_file(folder_ + "user.db"), "dv = 9\n"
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
                                              " permissions = 0\n");
    // One call writes two actions, the person's first and then the bot's, both under the id of the
    // user who was just added.
    ASSERT_EQ(2u, actions().size());
    for (const Kez_Admin_Action &action : actions()) {
        EXPECT_EQ(Kez_Admin_Action_Type::USER_ADD, action.type);
        EXPECT_EQ(1u, action.user_id);
        EXPECT_EQ(timestamp_from_unix(1'750'000'000), action.time);
    }
    EXPECT_EQ(server().user_db.users[0].data, actions()[0].data.user_add);
    EXPECT_EQ(server().user_db.bot.data, actions()[1].data.user_add);
    // Loading the log back from the folder shows that the actions reached the disk and survive a
    // round trip, not just that they are in memory.
    Kez_Admin_Log stored;
    ASSERT_TRUE(kez_admin_log_load(stored, folder_));
    EXPECT_EQ(actions(), stored.actions);
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, conn(first) + "Added [user:1] = {a@b.c, a, ADMIN}"))
        << capture().text();

    // A later user gets the next id whatever its record says, and no second bot.
    Kez_Connection *admin = connect_as(1);
    add(admin, {0, Kez_User_Role::NORMAL, "b@b.c", "b", 0});
    // An empty user name is accepted; this user takes id 3.
    add(admin, {0, Kez_User_Role::NORMAL, "c@b.c", "", 0});
    // The record asks for id 7, but ids 1 to 3 are in use, so the user gets 4.
    added = add(admin, {7, Kez_User_Role::NORMAL, "d@b.c", "d", 0});
    ASSERT_EQ(Kez_Command_Error::NONE, added.error);
    EXPECT_EQ(4u, added.user_id);
    EXPECT_EQ(4u, server().user_db.users.size());
    EXPECT_EQ(4u, server().user_db.users[3].data.id);
    // Two actions from the first call and one for each of the three later users; a second bot
    // would make it more.
    EXPECT_EQ(5u, actions().size());
    EXPECT_EQ(4u, actions().back().data.user_add.id);
}

TEST_F(Server_Users_Test, FirstUserNamedBotLeavesTheNameToItself) {
    Kez_Connection *first = connect_as(1);
    ASSERT_EQ(Kez_Command_Error::NONE, add(first, {0, Kez_User_Role::ADMIN, "bot@b.c", "BOT", 0}).error);
    // The person's "BOT" collides with the default name "bot", so the bot moves on to the first
    // numbered name.
    EXPECT_EQ("bot_1", server().user_db.bot.data.username);
    EXPECT_EQ("bot_1", actions()[1].data.user_add.username);
    // Names are unique without regard to ASCII case, the bot's included.
    EXPECT_EQ(Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS,
              add(first, {0, Kez_User_Role::NORMAL, "x@b.c", "Bot", 0}).error);
    // The name the bot moved to is now taken as well, while bot_2 below is still free.
    EXPECT_EQ(Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS,
              add(first, {0, Kez_User_Role::NORMAL, "x@b.c", "Bot_1", 0}).error);
    EXPECT_EQ(Kez_Command_Error::NONE, add(first, {0, Kez_User_Role::NORMAL, "x@b.c", "bot_2", 0}).error);
}

TEST_F(Server_Users_Test, AddRefusals) {
    Kez_Connection *admin = connect_as(1);
    ASSERT_EQ(Kez_Command_Error::NONE, add(admin, {0, Kez_User_Role::ADMIN, "Anna@Studio.test", "anna", 0}).error);
    // 247 letters and the 7 bytes of "@b.test" make 254, the longest e-mail accepted. The table
    // puts one more "e" in front to get the 255 that is refused.
    const std::string longest_email = std::string(254 - 7, 'e') + "@b.test";  // 254 bytes
    const std::string longest_name(128, 'n');
    struct Case {
        const char *what;
        Kez_User_Data data;
        Kez_Command_Error error;
    };
    const Case cases[] = {
        {"no '@'", {0, Kez_User_Role::NORMAL, "anna.studio.test", "x", 0}, Kez_Command_Error::USER_INVALID_EMAIL},
        {"two '@'", {0, Kez_User_Role::NORMAL, "a@b@c", "x", 0}, Kez_Command_Error::USER_INVALID_EMAIL},
        {"empty e-mail", {0, Kez_User_Role::NORMAL, "", "x", 0}, Kez_Command_Error::USER_INVALID_EMAIL},
        {"255-byte e-mail", {0, Kez_User_Role::NORMAL, "e" + longest_email, "x", 0},
         Kez_Command_Error::USER_INVALID_EMAIL},
        {"129-byte user name", {0, Kez_User_Role::NORMAL, "x@b.c", longest_name + "n", 0},
         Kez_Command_Error::USER_INVALID_USERNAME},
        {"e-mail taken in another case", {0, Kez_User_Role::NORMAL, "anna@studio.TEST", "x", 0},
         Kez_Command_Error::USER_EMAIL_ALREADY_EXISTS},
        {"user name taken in another case", {0, Kez_User_Role::NORMAL, "x@b.c", "ANNA", 0},
         Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS},
    };
    // Taken after Anna was added, so that the checks after the loop see only what the refused
    // calls might have changed.
    const size_t actions_before = actions().size();
    const std::string users_before = read_file(folder_ + "user.db");
    for (const Case &c : cases) {
        // Names the case in the failure message, as every case fails on the same line.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error, add(admin, c.data).error);
    }
    EXPECT_EQ(1u, server().user_db.users.size());
    EXPECT_EQ(actions_before, actions().size());
    EXPECT_EQ(users_before, read_file(folder_ + "user.db"));

    // The bounds themselves pass, and an empty user name is never taken.
    EXPECT_EQ(Kez_Command_Error::NONE, add(admin, {0, Kez_User_Role::NORMAL, longest_email, longest_name, 0}).error);
    EXPECT_EQ(Kez_Command_Error::NONE, add(admin, {0, Kez_User_Role::NORMAL, "y@b.c", "", 0}).error);
    // A second user without a name: uniqueness does not apply to empty names.
    EXPECT_EQ(Kez_Command_Error::NONE, add(admin, {0, Kez_User_Role::NORMAL, "z@b.c", "", 0}).error);
}

TEST_F(Server_Users_Test, Edits) {
    add_users({{0, Kez_User_Role::ADMIN, "a@b.c", "a", 0}, {0, Kez_User_Role::NORMAL, "n@b.c", "n", 0}});
    Kez_Connection *admin = connect_as(1);
    struct Case {
        const char *what;
        Kez_User_Data data;
        Kez_Command_Error error;
    };
    // An edit carries the whole record, so each case repeats the valid fields and changes one. A
    // value left exactly as it was passes, as the last case shows by getting as far as the ADMIN
    // rule. The user's own e-mail or name in another case counts as taken. The long e-mail is 248
    // + 7 = 255 bytes.
    const Case cases[] = {
        {"id 0", {0, Kez_User_Role::NORMAL, "n@b.c", "n", 0}, Kez_Command_Error::USER_UNKNOWN},
        {"an unknown id", {3, Kez_User_Role::NORMAL, "n@b.c", "n", 0}, Kez_Command_Error::USER_UNKNOWN},
        {"a person without e-mail", {2, Kez_User_Role::NORMAL, "", "n", 0}, Kez_Command_Error::USER_INVALID_EMAIL},
        {"an invalid e-mail", {2, Kez_User_Role::NORMAL, "n@", "n", 0}, Kez_Command_Error::USER_INVALID_EMAIL},
        {"a 255-byte e-mail", {2, Kez_User_Role::NORMAL, std::string(248, 'e') + "@b.test", "n", 0},
         Kez_Command_Error::USER_INVALID_EMAIL},
        {"a 129-byte user name", {2, Kez_User_Role::NORMAL, "n@b.c", std::string(129, 'n'), 0},
         Kez_Command_Error::USER_INVALID_USERNAME},
        {"only the e-mail's case", {2, Kez_User_Role::NORMAL, "N@b.c", "n", 0},
         Kez_Command_Error::USER_EMAIL_ALREADY_EXISTS},
        {"another user's e-mail", {2, Kez_User_Role::NORMAL, "A@B.C", "n", 0},
         Kez_Command_Error::USER_EMAIL_ALREADY_EXISTS},
        {"only the user name's case", {2, Kez_User_Role::NORMAL, "n@b.c", "N", 0},
         Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS},
        {"the bot's user name", {2, Kez_User_Role::NORMAL, "n@b.c", "BOT", 0},
         Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS},
        {"the only ADMIN made MANAGER", {1, Kez_User_Role::MANAGER, "a@b.c", "a", 0},
         Kez_Command_Error::USER_REQUIRE_ONE_ADMIN},
    };
    const size_t actions_before = actions().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error, edit(admin, c.data));
    }
    EXPECT_EQ(actions_before, actions().size());

    // The bot goes without an e-mail; the record is replaced whole, the id kept, the action written.
    const Kez_User_Data bot{KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "robot", 0x100};
    ASSERT_EQ(Kez_Command_Error::NONE, edit(admin, bot));
    // Compares every field of the record, so a field that the edit left behind would show.
    EXPECT_EQ(bot, server().user_db.bot.data);
    EXPECT_EQ(Kez_Admin_Action_Type::USER_EDIT, actions().back().type);
    EXPECT_EQ(bot, actions().back().data.user_edit);

    // A user name holding a line feed is stored as it is and logged escaped.
    server().user_db.users[1].num_connections_logged_in = 1;
    const Kez_User_Data renamed{2, Kez_User_Role::MANAGER, "new@b.c", "line\nfeed", 7};
    ASSERT_EQ(Kez_Command_Error::NONE, edit(admin, renamed));
    EXPECT_EQ(renamed, server().user_db.users[1].data);
    // Set to 1 before the edit: the edit replaces the stored record only, and the count of
    // logged-in connections beside it must stay.
    EXPECT_EQ(1, server().user_db.users[1].num_connections_logged_in);
    // The length 9 counts the raw line feed as one byte (4 + 1 + 4), so the name runs over two
    // lines of the file and a reader must go by the length, not by the line end.
    EXPECT_NE(std::string::npos, read_file(folder_ + "user.db").find(" username = 9:line\nfeed\n"));
    // The log shows the old record and then the new one. The doubled backslash stands for a
    // backslash and an "n" in the text, so the entry stays on one line.
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, conn(admin) + "Edited [user:2] = {n@b.c, n, NORMAL} to [user:2] = "
                                                                  "{new@b.c, line\\nfeed, MANAGER}"))
        << capture().text();

    // With two ADMINs one may step down; then the other is the only one again.
    ASSERT_EQ(Kez_Command_Error::NONE, edit(admin, {2, Kez_User_Role::ADMIN, "new@b.c", "n2", 0}));
    // Allowed because user 2 has just become ADMIN. The next edit would leave none, and is
    // refused.
    EXPECT_EQ(Kez_Command_Error::NONE, edit(admin, {1, Kez_User_Role::MANAGER, "a@b.c", "a", 0}));
    EXPECT_EQ(Kez_Command_Error::USER_REQUIRE_ONE_ADMIN, edit(admin, {2, Kez_User_Role::NORMAL, "new@b.c", "n2", 0}));
    // An empty user name clears the name.
    EXPECT_EQ(Kez_Command_Error::NONE, edit(admin, {1, Kez_User_Role::MANAGER, "a@b.c", "", 0}));
    EXPECT_EQ("", server().user_db.users[0].data.username);
}

TEST_F(Server_Users_Test, PasswordResets) {
    // Eight users: 2 a NORMAL user with credentials, 3 an ADMIN, 4 the MANAGER who asks, 5 started a login only.
    add_users({{0, Kez_User_Role::ADMIN, "u1@b.c", "u1", 0},   {0, Kez_User_Role::NORMAL, "u2@b.c", "u2", 0},
               {0, Kez_User_Role::ADMIN, "u3@b.c", "u3", 0},   {0, Kez_User_Role::MANAGER, "u4@b.c", "u4", 0},
               {0, Kez_User_Role::NORMAL, "u5@b.c", "u5", 0},  {0, Kez_User_Role::NORMAL, "u6@b.c", "u6", 0},
               {0, Kez_User_Role::GUEST, "u7@b.c", "u7", 0},   {0, Kez_User_Role::NORMAL, "u8@b.c", "u8", 0}});
    // Users 2, 3 and 4 log in with a password and so get a hash and a token in the vault; user 5
    // below gets an entry without either.
    password_login(connect(), "u2@b.c", test_password(2), 1);
    password_login(connect(), "u3@b.c", test_password(3), 1);
    Kez_Connection *manager = connect();
    password_login(manager, "u4@b.c", test_password(4), 1);
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(connect(), "u5@b.c", 1));

    // A changed inode is the sign that a file was written, as a write puts a new file in place of
    // the old one. An equal inode therefore shows that nothing was written, even where the content
    // would have been the same.
    const ino_t vault_before = file_inode(vault_path());
    const ino_t log_before = file_inode(folder_ + "admin_log.db");
    const size_t actions_before = actions().size();
    // Users 6 and 7 never sent LOGIN_START: nothing to clear, nothing written, nothing failed.
    EXPECT_EQ(std::vector<uint32_t>{}, reset(manager, {6, 7}));
    EXPECT_EQ(vault_before, file_inode(vault_path()));
    EXPECT_EQ(log_before, file_inode(folder_ + "admin_log.db"));
    EXPECT_EQ(actions_before, actions().size());
    // Nor by someone who may not ask at all.
    EXPECT_EQ(std::vector<uint32_t>{}, reset(connect_as(2), {5}, Kez_Command_Error::INSUFICIENT_PERMISSIONS_MANAGER));
    // When the whole request is refused the list of failed ids stays empty, so an empty list means
    // success only together with the error NONE.
    EXPECT_EQ(std::vector<uint32_t>{},
              reset(connect_as(KEZ_BOT_USER_ID), {5}, Kez_Command_Error::INSUFICIENT_PERMISSIONS_MANAGER));
    EXPECT_EQ(actions_before, actions().size());

    // Ids are handled one by one: 2 is reset although the others fail, and the call still returns
    // NONE. 0 and 9 do not exist and 3 is an ADMIN, above the asking MANAGER; the failed ids keep
    // the order of the request.
    EXPECT_EQ((std::vector<uint32_t>{0, 3, 9}), reset(manager, {0, 2, 3, 9}));
    const Kez_User_Auth *u2 = kez_vault_get(server().vault, 2);
    // The entry itself stays in the vault; a reset zeroes its hash and drops its tokens.
    EXPECT_TRUE(kez_auth_hash_is_zero(u2->password_hash));
    EXPECT_TRUE(u2->tokens.empty());
    EXPECT_FALSE(kez_auth_hash_is_zero(kez_vault_get(server().vault, 3)->password_hash));
    // One action for the one reset that succeeded; failed ids leave none.
    ASSERT_EQ(actions_before + 1, actions().size());
    EXPECT_EQ(Kez_Admin_Action_Type::USER_RESET_PASSWORD, actions().back().type);
    EXPECT_EQ(2u, actions().back().data.user_reset_password);
    // The action's user_id is the one who asked, while its data holds the user who was reset.
    EXPECT_EQ(4u, actions().back().user_id);
    // Four entries of 44 bytes (users 2 to 5, as the cleared one stays) and two tokens of 56
    // bytes: 15 + 8 + 176 + 112 = 311.
    EXPECT_EQ(read_file(vault_path()).size(), 15 + 8 + 44 * 4 + 56 * 2);  // users 3 and 4 keep their tokens
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, conn(manager) + "Reset password for [user:2]"));
    // Id 0 is logged as a word and 9 below as a number. The text must match the server's spelling
    // exactly.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              conn(manager) + "Asked to reset password for [user:unkown], but this user doesn't exist"));
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              conn(manager) + "Asked to reset password for [user:9], but this user doesn't exist"));
    // Asking for a user of a higher role is logged at DEBUG, unlike an unknown id, which is an
    // ERROR.
    EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, conn(manager) + "Asked to reset password for [user:3], but this "
                                                                    "user has role ADMIN and the requester has MANAGER"))
        << capture().text();
    // User 2 chooses a new password at the next login.
    Kez_Login_Start_Response response;
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(connect(), "u2@b.c", 1, &response));
    // Follows from the zeroed hash: with no password to check against, the login asks for a new
    // one and its confirmation.
    EXPECT_EQ(Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, response.login_type);

    // A user who started a login only: the (empty) credentials are cleared all the same, and both files written.
    const ino_t vault_file = file_inode(vault_path());
    const ino_t log_file = file_inode(folder_ + "admin_log.db");
    // Having an entry is what counts, not having a password: user 5 is written and logged, where 6
    // and 7 without an entry changed nothing.
    EXPECT_EQ(std::vector<uint32_t>{}, reset(manager, {5}));
    EXPECT_EQ(5u, actions().back().data.user_reset_password);
    EXPECT_NE(vault_file, file_inode(vault_path()));
    EXPECT_NE(log_file, file_inode(folder_ + "admin_log.db"));

    // A manager may reset its own password.
    EXPECT_EQ(std::vector<uint32_t>{}, reset(manager, {4}));
    // The reset also drops the token from the manager's own login.
    EXPECT_TRUE(kez_vault_get(server().vault, 4)->tokens.empty());
}
