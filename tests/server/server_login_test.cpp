// The server's login steps, called in-process as the dispatcher calls them on connections that have finished their
// handshake: LOGIN_START (version block, refusals, the login type), LOGIN (token, password, bot token), the counts of
// logged-in connections and users, and BOT_TOKEN_GET. The fixture checks at the end of every test that no credential
// reached a log.
#include <gtest/gtest.h>

#include <string>

#include "server_admin_fixture.h"

namespace {

constexpr uint64_t MACHINE = 0x1111;
constexpr uint64_t OTHER_MACHINE = 0x2222;
const Timestamp128 START_TIME = timestamp_from_unix(1'750'000'000);

class Server_Login_Test : public Server_Admin_Test {
protected:
    // A server with user 1 (administrator) and user 2 (normal), user 1 having logged in once from MACHINE.
    void start_with_users() {
        clock_set(START_TIME);
        ASSERT_TRUE(start()) << start_log();
        add_users({{0, Kez_User_Role::ADMIN, "admin@studio.test", "admin", 0},
                   {0, Kez_User_Role::NORMAL, "Normal@Studio.test", "normal", 0}});
        admin_token_ = password_login(connect(), "admin@studio.test", test_password(1), MACHINE);
    }
    Kez_Login_Type login_type(const std::string &email, uint64_t machine_id) {
        Kez_Login_Start_Response response;
        EXPECT_EQ(Kez_Command_Error::NONE, login_start(connect(), email, machine_id, &response));
        return response.login_type;
    }

    Kez_Auth_Hash admin_token_;
};

} // namespace

TEST_F(Server_Login_Test, LoginStartRefusalsStillCarryTheVersionBlock) {
    start_with_users();
    add_users({{0, Kez_User_Role::INACTIVE, "idle@studio.test", "idle", 0},
               {0, Kez_User_Role::NORMAL, "gone@studio.test", "gone", 0}});
    server().user_db.users[3].data.role = static_cast<Kez_User_Role>(0xFF);  // a stored role byte of 0xFF: -1
    struct Case {
        const char *what;
        std::string email;
        App_Version version;
        Kez_Command_Error error;
    };
    const Case cases[] = {
        {"bot with a capital B is an e-mail address", "Bot", KEZ_VERSION, Kez_Command_Error::USER_UNKNOWN},
        {"unknown address", "nobody@studio.test", KEZ_VERSION, Kez_Command_Error::USER_UNKNOWN},
        {"a 1.0.x client", "admin@studio.test", {1, 0, 5, 0}, Kez_Command_Error::INCOMPATIBLE_NETWORK_VERSION},
        {"an inactive person", "idle@studio.test", KEZ_VERSION, Kez_Command_Error::LOGIN_INVALID_USERNAME},
        {"role byte 0xFF", "gone@studio.test", KEZ_VERSION, Kez_Command_Error::LOGIN_INVALID_USERNAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Kez_Connection *connection = connect();
        Kez_Login_Start_Response response;
        EXPECT_EQ(c.error, login_start(connection, c.email, MACHINE, &response, c.version));
        EXPECT_EQ(0u, connection->user_id);
        EXPECT_EQ(server().config.uid, response.server_uid);
        EXPECT_EQ(KEZ_VERSION, response.app_version);
        EXPECT_EQ((App_Version{1, 1, 0, 1}), response.min_app_version);
        EXPECT_EQ(App_Version{}, response.max_app_version);
        EXPECT_EQ(6u, response.net_version);
    }
    // Refused people got no vault entry.
    EXPECT_EQ(nullptr, kez_vault_get(server().vault, 3));
    EXPECT_EQ(nullptr, kez_vault_get(server().vault, 4));

    // The bot: a bot token login while active, BOT_USER_DISABLED once inactive.
    EXPECT_EQ(Kez_Login_Type::BOT_TOKEN, login_type("bot", MACHINE));
    Kez_User_Data bot = server().user_db.bot.data;
    bot.role = Kez_User_Role::INACTIVE;
    ASSERT_EQ(Kez_Command_Error::NONE, kez_server_edit_user(&server(), connect_as(1), bot));
    EXPECT_EQ(Kez_Command_Error::BOT_USER_DISABLED, login_start(connect(), "bot", MACHINE));
    // An inactive person who had logged in cannot log in again.
    Kez_User_Data admin_2{0, Kez_User_Role::ADMIN, "second@studio.test", "second", 0};
    add_users({admin_2});
    Kez_User_Data demoted = server().user_db.users[0].data;
    demoted.role = Kez_User_Role::INACTIVE;
    ASSERT_EQ(Kez_Command_Error::NONE, kez_server_edit_user(&server(), connect_as(5), demoted));
    EXPECT_EQ(Kez_Command_Error::LOGIN_INVALID_USERNAME, login_start(connect(), "admin@studio.test", MACHINE));
}

TEST_F(Server_Login_Test, LoginTypeFollowsTheVault) {
    start_with_users();
    // No entry: a new password, and the entry is there (and in the file) at once.
    Kez_Connection *connection = connect();
    Kez_Login_Start_Response response;
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(connection, "normal@studio.test", MACHINE, &response));
    EXPECT_EQ(Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, response.login_type);
    EXPECT_EQ(2u, response.user_id);
    EXPECT_EQ(2u, connection->user_id);
    ASSERT_NE(nullptr, kez_vault_get(server().vault, 2));
    EXPECT_EQ(15u + 2 * 44 + 56 + 8, read_file(vault_path()).size());
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "[conn:" + std::to_string(connection->id) +
                                                       "] normal assigned to connection"))
        << capture().text();
    // Entry with a zero password hash: still a new password.
    EXPECT_EQ(Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, login_type("normal@studio.test", MACHINE));

    // User 1: a token for MACHINE only.
    EXPECT_EQ(Kez_Login_Type::TOKEN, login_type("admin@studio.test", MACHINE));
    EXPECT_EQ(Kez_Login_Type::PASSWORD, login_type("admin@studio.test", OTHER_MACHINE));
    const Timestamp128 expires = kez_vault_get_token(server().vault, 1, MACHINE)->time_expires;
    EXPECT_EQ(timestamp_from_unix(1'750'000'000 + KEZ_LOGIN_TOKEN_LIFETIME_SECONDS), expires);
    clock_set(expires);
    EXPECT_EQ(Kez_Login_Type::TOKEN, login_type("admin@studio.test", MACHINE));  // expires exactly now
    clock_set(timestamp_add_seconds(expires, 1));
    EXPECT_EQ(Kez_Login_Type::PASSWORD, login_type("admin@studio.test", MACHINE));
}

TEST_F(Server_Login_Test, PasswordLogins) {
    start_with_users();
    // The first password of user 2 becomes its password; a different one is refused after that.
    Kez_Connection *first = connect();
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(first, "normal@studio.test", MACHINE));
    Kez_Login_Response response;
    ASSERT_EQ(Kez_Command_Error::NONE,
              login(first, Kez_Login_Hash_Type::PASSWORD, test_password(2), MACHINE, &response));
    EXPECT_EQ(Kez_Connection_State::AUTHENTICATED, first->state);
    EXPECT_FALSE(kez_auth_hash_is_zero(kez_vault_get(server().vault, 2)->password_hash));
    EXPECT_EQ(timestamp_from_unix(1'750'000'000 + KEZ_LOGIN_TOKEN_LIFETIME_SECONDS), response.time_expires);
    // The client gets the raw token; the vault keeps its rehash.
    const Kez_Auth_Token *stored = kez_vault_get_token(server().vault, 2, MACHINE);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(kez_server_rehash(response.new_token_hash), stored->hash);

    Kez_Connection *wrong = connect();
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(wrong, "normal@studio.test", MACHINE));
    EXPECT_EQ(Kez_Command_Error::LOGIN_INVALID_PASSWORD,
              login(wrong, Kez_Login_Hash_Type::PASSWORD, test_password(3), MACHINE));
    EXPECT_EQ(Kez_Connection_State::AUTHENTICATING, wrong->state);

    // A password login from a machine that has a token replaces it; from another machine it adds one.
    Kez_Auth_Hash again = password_login(connect(), "normal@studio.test", test_password(2), MACHINE);
    const Kez_User_Auth *auth = kez_vault_get(server().vault, 2);
    ASSERT_EQ(1u, auth->tokens.size());
    EXPECT_EQ(kez_server_rehash(again), auth->tokens[0].hash);
    EXPECT_NE(kez_server_rehash(response.new_token_hash), auth->tokens[0].hash);
    password_login(connect(), "normal@studio.test", test_password(2), OTHER_MACHINE);
    ASSERT_EQ(2u, auth->tokens.size());
    EXPECT_EQ(OTHER_MACHINE, auth->tokens[1].machine_id);
    EXPECT_EQ(kez_server_rehash(again), auth->tokens[0].hash);
}

TEST_F(Server_Login_Test, TokenAndBotTokenLogins) {
    start_with_users();
    // The raw token logs in from its machine, with no new token; after its expiry too (the dispatcher refuses the
    // requests that follow).
    Kez_Connection *connection = connect();
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(connection, "admin@studio.test", MACHINE));
    clock_set(timestamp_from_unix(1'750'000'000 + KEZ_LOGIN_TOKEN_LIFETIME_SECONDS + 60));
    Kez_Login_Response response;
    ASSERT_EQ(Kez_Command_Error::NONE, login(connection, Kez_Login_Hash_Type::TOKEN, admin_token_, MACHINE, &response));
    EXPECT_TRUE(kez_auth_hash_is_zero(response.new_token_hash));
    EXPECT_EQ(kez_vault_get_token(server().vault, 1, MACHINE)->time_expires, response.time_expires);
    EXPECT_EQ(1u, kez_vault_get(server().vault, 1)->tokens.size());

    struct Case {
        const char *what;
        const char *email;  // nullptr: no LOGIN_START
        uint64_t machine_id;
        Kez_Login_Hash_Type type;
        Kez_Auth_Hash hash;
        Kez_Command_Error error;
    };
    const uint64_t bot_token = get_bot_token(connect_as(1), false);
    const Kez_Auth_Hash jumbled{kez_bot_token_jumble(bot_token, MACHINE), 0, 0, 0};
    Kez_Auth_Hash one_word_off = admin_token_;
    one_word_off.c ^= 1;
    const Case cases[] = {
        {"the token of another machine", "admin@studio.test", OTHER_MACHINE, Kez_Login_Hash_Type::TOKEN, admin_token_,
         Kez_Command_Error::INVALID_AUTH_TOKEN},
        {"a token one bit off", "admin@studio.test", MACHINE, Kez_Login_Hash_Type::TOKEN, one_word_off,
         Kez_Command_Error::INVALID_AUTH_TOKEN},
        {"the stored form sent as the token", "admin@studio.test", MACHINE, Kez_Login_Hash_Type::TOKEN,
         kez_server_rehash(admin_token_), Kez_Command_Error::INVALID_AUTH_TOKEN},
        {"the bot token on a person's connection", "admin@studio.test", MACHINE, Kez_Login_Hash_Type::BOT_TOKEN,
         jumbled, Kez_Command_Error::INVALID_BOT_TOKEN},
        {"hash type 7", "admin@studio.test", MACHINE, static_cast<Kez_Login_Hash_Type>(7), test_password(1),
         Kez_Command_Error::INVALID_AUTH_TOKEN},
        {"no LOGIN_START", nullptr, MACHINE, Kez_Login_Hash_Type::PASSWORD, test_password(1),
         Kez_Command_Error::USER_UNKNOWN},
        {"the bot token not jumbled", "bot", MACHINE, Kez_Login_Hash_Type::BOT_TOKEN, {bot_token, 0, 0, 0},
         Kez_Command_Error::INVALID_BOT_TOKEN},
        {"the bot token jumbled with another machine", "bot", OTHER_MACHINE, Kez_Login_Hash_Type::BOT_TOKEN, jumbled,
         Kez_Command_Error::INVALID_BOT_TOKEN},
        {"the bot without a vault entry sending a password", "bot", MACHINE, Kez_Login_Hash_Type::PASSWORD,
         test_password(1), Kez_Command_Error::USER_UNKNOWN},
        {"the bot", "bot", MACHINE, Kez_Login_Hash_Type::BOT_TOKEN, jumbled, Kez_Command_Error::NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Kez_Connection *attempt = connect();
        if (c.email) {
            ASSERT_EQ(Kez_Command_Error::NONE, login_start(attempt, c.email, c.machine_id));
        }
        ASSERT_EQ(c.error, login(attempt, c.type, c.hash, c.machine_id, &response));
        EXPECT_EQ(c.error == Kez_Command_Error::NONE ? Kez_Connection_State::AUTHENTICATED
                                                     : Kez_Connection_State::AUTHENTICATING,
                  attempt->state);
        if (c.error == Kez_Command_Error::NONE) {
            EXPECT_EQ(KEZ_BOT_USER_ID, attempt->user_id);
            EXPECT_TRUE(kez_auth_hash_is_zero(response.new_token_hash));
            EXPECT_EQ(Timestamp128{}, response.time_expires);
        }
    }
    EXPECT_EQ(1u, kez_vault_get(server().vault, 1)->tokens.size());
    EXPECT_EQ(nullptr, kez_vault_get(server().vault, KEZ_BOT_USER_ID));

    // A person made inactive between LOGIN_START and LOGIN is refused with the right password.
    Kez_Connection *late = connect();
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(late, "normal@studio.test", MACHINE));
    Kez_User_Data normal = server().user_db.users[1].data;
    normal.role = Kez_User_Role::INACTIVE;
    ASSERT_EQ(Kez_Command_Error::NONE, kez_server_edit_user(&server(), connect_as(1), normal));
    EXPECT_EQ(Kez_Command_Error::LOGIN_INVALID_USERNAME,
              login(late, Kez_Login_Hash_Type::PASSWORD, test_password(2), MACHINE));
    EXPECT_TRUE(kez_auth_hash_is_zero(kez_vault_get(server().vault, 2)->password_hash));  // nothing stored
}

TEST_F(Server_Login_Test, EachLoginIsCountedOnceAndUndoneOnce) {
    start_with_users();  // user 1's login counted one connection
    Kez_Server_Stats &stats = server().stats;
    EXPECT_EQ(1, stats.connections_current);
    EXPECT_EQ(1, stats.users_current);

    // A second connection of user 1 counts a connection, not a user; user 2 counts both.
    Kez_Connection *second = connect();
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(second, "admin@studio.test", MACHINE));
    ASSERT_EQ(Kez_Command_Error::NONE, login(second, Kez_Login_Hash_Type::TOKEN, admin_token_, MACHINE));
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "[conn:" + std::to_string(second->id) +
                                                       "] admin authenticated (already authenticated on 1 other "
                                                       "connection)"))
        << capture().text();
    EXPECT_EQ(2, stats.connections_current);
    EXPECT_EQ(1, stats.users_current);
    Kez_Connection *normal = connect();
    password_login(normal, "normal@studio.test", test_password(2), MACHINE);
    EXPECT_EQ(3, stats.connections_current);
    EXPECT_EQ(2, stats.users_current);
    EXPECT_EQ(3, stats.connections_peak);
    EXPECT_EQ(2, stats.users_peak);
    EXPECT_EQ(2, server().user_db.users[0].num_connections_logged_in);

    // Each end undoes its count once, whatever state the connection has reached.
    second->state = Kez_Connection_State::UNTRUSTED;
    kez_server_undo_login_count(&server(), second);
    kez_server_undo_login_count(&server(), second);
    EXPECT_EQ(2, stats.connections_current);
    EXPECT_EQ(2, stats.users_current);
    normal->state = Kez_Connection_State::DISCONNECTED;
    kez_server_undo_login_count(&server(), normal);
    EXPECT_EQ(1, stats.connections_current);
    EXPECT_EQ(1, stats.users_current);
    EXPECT_EQ(0, server().user_db.users[1].num_connections_logged_in);
    kez_server_undo_login_count(&server(), connect());  // never counted
    EXPECT_EQ(1, stats.connections_current);
    EXPECT_EQ(3, stats.connections_peak);
    EXPECT_EQ(0, capture().assertions());
}

TEST_F(Server_Login_Test, BotTokenRequest) {
    start_with_users();
    EXPECT_EQ(0u, get_bot_token(connect_as(2), false, Kez_Command_Error::INSUFICIENT_PERMISSIONS_ADMIN));
    EXPECT_EQ(0u, get_bot_token(connect(), false, Kez_Command_Error::INSUFICIENT_PERMISSIONS_ADMIN));  // no user
    EXPECT_EQ(0u, server().vault.bot_token);

    // The first request makes one; the next answers it again and writes nothing.
    Kez_Connection *admin = connect_as(1);
    const uint64_t first = get_bot_token(admin, false);
    EXPECT_NE(0u, first);
    EXPECT_EQ(first, server().vault.bot_token);
    const std::string file = read_file(vault_path());
    EXPECT_EQ(0, std::memcmp(&first, file.data() + file.size() - 8, 8));
    const ino_t written = file_inode(vault_path());
    EXPECT_EQ(first, get_bot_token(admin, false));
    EXPECT_EQ(written, file_inode(vault_path()));

    // The bot logs in with it; with `generate` a new one replaces it, and the old one stops matching.
    auto bot_login = [&](uint64_t token) {
        Kez_Connection *bot = connect();
        EXPECT_EQ(Kez_Command_Error::NONE, login_start(bot, "bot", MACHINE));
        return login(bot, Kez_Login_Hash_Type::BOT_TOKEN, {kez_bot_token_jumble(token, MACHINE), 0, 0, 0}, MACHINE);
    };
    EXPECT_EQ(Kez_Command_Error::NONE, bot_login(first));
    const uint64_t second = get_bot_token(admin, true);
    EXPECT_NE(first, second);
    EXPECT_NE(written, file_inode(vault_path()));
    EXPECT_EQ(Kez_Command_Error::INVALID_BOT_TOKEN, bot_login(first));
    EXPECT_EQ(Kez_Command_Error::NONE, bot_login(second));
    // The bot user logged in twice: one user, and not an ADMIN.
    EXPECT_EQ(2, server().user_db.bot.num_connections_logged_in);
    EXPECT_EQ(0u, get_bot_token(connect_as(KEZ_BOT_USER_ID), false, Kez_Command_Error::INSUFICIENT_PERMISSIONS_ADMIN));
}
