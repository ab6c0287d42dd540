// Access control tried as a client would try it: the real `kez-cli server` over TLS on a loopback port, and test
// clients that log in, administer users, the bot token and the firewall, send hostile frames from other loopback
// source addresses (127.0.0.2, .3 and .4 reach the server as peers other than "127.0.0.1") and guess passwords.
// Every run ends with the check that the server's log and console hold no credential and no unescaped line feed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Firewall.h"
#include "Kez_Vault.h"
#include "credential_watch.h"
#include "log_capture.h"
#include "protocol_client.h"
#include "raw_client.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Role = Kez_User_Role;
using Action = Kez_Admin_Action_Type;
using Reason = Kez_Blacklist_Reason;

constexpr const char *CORRUPT_LINE = "Received corrupt message from client. Assuming it's compromised, diconnecting\n";
constexpr const char *INVALID_TYPE_LINE =
    "Received network message with invalid type (INVALID) from client. Assuming it's compromised, disconnecting\n";

constexpr uint64_t FIRST_MACHINE = 0x1111'0000'0000'0001;
constexpr uint64_t SECOND_MACHINE = 0x2222'0000'0000'0002;

Kez_Auth_Hash wrong_password() {
    return {0x77726f6e672d7061, 0x7373776f72642d68, 0x6173682d6f662d74, 0x6573747320212121};
}

// The server's console shows each line at once (the log file when its buffer fills).
bool console_has(const Server_Process &server, const std::string &text) {
    return server.console().find(text) != std::string::npos;
}
bool await_console(const Server_Process &server, const std::string &text) {
    return wait_until([&] { return console_has(server, text); }, 10);
}
// The same while the client's connection runs (its bytes still on their way).
bool await_console(const Server_Process &server, Protocol_Client &client, const std::string &text) {
    return client.pump_until([&] { return console_has(server, text); }, 10);
}

std::unique_ptr<Protocol_Client> connect_client(const Server_Process &server, uint64_t machine_id,
                                                const std::string &source_address = {}) {
    auto client = std::make_unique<Protocol_Client>();
    client->set_machine_id(machine_id);
    if (!client->connect(server.port(), server.folder() + "ssl_certificate.pem", source_address)) return nullptr;
    return client;
}

// A client of `email` logged in with the test password.
std::unique_ptr<Protocol_Client> logged_in(const Server_Process &server, const std::string &email, uint64_t machine_id,
                                           const std::string &source_address = {}) {
    std::unique_ptr<Protocol_Client> client = connect_client(server, machine_id, source_address);
    if (!client || client->login(email) != Error::NONE) return nullptr;
    return client;
}

Error error_of(Protocol_Client &client, Kez_Command_Request request) {
    return Protocol_Client::last(client.call(std::move(request))).error;
}

Kez_Command_Request user_add(const Kez_User_Data &user) {
    Kez_Command_Request request = protocol_request(Type::USER_ADD);
    request.data.user_add.user_data = user;
    return request;
}
Kez_Command_Request user_edit(const Kez_User_Data &user) {
    Kez_Command_Request request = protocol_request(Type::USER_EDIT);
    request.data.user_edit.user_data = user;
    return request;
}
Kez_Command_Request firewall_edit(const std::string &ip, bool is_adding, bool to_whitelist) {
    Kez_Command_Request request = protocol_request(Type::FIREWALL_EDIT);
    request.data.firewall_edit = {ip, is_adding, to_whitelist};
    return request;
}
Kez_Command_Request bot_token_get(bool generate) {
    Kez_Command_Request request = protocol_request(Type::BOT_TOKEN_GET);
    request.data.bot_token_get.generate = generate;
    return request;
}

std::vector<Kez_Admin_Action> sync_admin_log(Protocol_Client &client) {
    std::vector<Kez_Admin_Action> actions;
    for (Kez_Command_Response &page : client.call(protocol_request(Type::ADMIN_LOG_SYNC))) {
        EXPECT_EQ(Error::NONE, page.error);
        for (Kez_Admin_Action &action : page.data.admin_log_sync.actions) actions.push_back(std::move(action));
    }
    return actions;
}

Kez_Firewall get_firewall(Protocol_Client &client) {
    Kez_Firewall firewall;
    for (Kez_Command_Response &part : client.call(protocol_request(Type::FIREWALL_GET))) {
        EXPECT_EQ(Error::NONE, part.error);
        Kez_Firewall_Get_Response &body = part.data.firewall_get;
        kez_firewall_append_taking_memory_ownership(&firewall, std::move(body.whitelist));
        kez_firewall_append_taking_memory_ownership(&firewall, std::move(body.blacklist));
        kez_firewall_append_taking_memory_ownership(&firewall, std::move(body.failed_logins));
    }
    return firewall;
}

// firewall.db as a client of the folder reads it.
Kez_Firewall stored_firewall(const Server_Process &server) {
    Kez_Firewall firewall;
    std::string text = read_file(server.folder() + "firewall.db");
    int64_t offset = 0;
    EXPECT_EQ(9u, read_dv(text, offset).dv);
    EXPECT_TRUE(read_text(text, offset, firewall));
    return firewall;
}

const Kez_Blacklist_Entry *find_blocked(const Kez_Firewall &firewall, std::string_view ip) {
    for (const Kez_Blacklist_Entry &entry : firewall.blacklist)
        if (entry.ip == ip) return &entry;
    return nullptr;
}

std::string action_ip(const Kez_Admin_Action &action) {
    switch (action.type) {
    case Action::WHITELIST_ADD: return action.data.whitelist_add.ip;
    case Action::WHITELIST_REMOVE: return action.data.whitelist_remove.ip;
    case Action::BLACKLIST_ADD: return action.data.blacklist_add.ip;
    case Action::BLACKLIST_REMOVE: return action.data.blacklist_remove.ip;
    default: return {};
    }
}

// ADMIN_LOG_CHANGED notifications by `user_id` a client has received.
size_t changes_by(const Protocol_Client &client, uint32_t user_id) {
    size_t count = 0;
    for (const Kez_Notification *notification : client.received(Kez_Notification_Type::ADMIN_LOG_CHANGED))
        if (notification->data.admin_log_changed.user_id == user_id) count++;
    return count;
}

// A request frame with a valid checksum whose list of user ids claims 2^40 entries.
std::vector<uint8_t> forged_count_frame() {
    Kez_Command_Request request = protocol_request(Type::USER_RESET_PASSWORD);
    request.id = 1;
    request.data.user_reset_password.user_ids = {0xDEADBEEF};
    std::vector<uint8_t> frame = Raw_Client::frame(request);
    const uint8_t one_id[] = {1, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE};
    auto at = std::search(frame.begin(), frame.end(), std::begin(one_id), std::end(one_id));
    EXPECT_NE(at, frame.end());
    const uint64_t forged = uint64_t{1} << 40;
    std::memcpy(&*at, &forged, sizeof forged);
    std::vector<uint8_t> body(frame.begin() + KEZ_NETWORK_MESSAGE_HEADER_SIZE, frame.end());
    return Raw_Client::frame_of_type(static_cast<uint8_t>(Kez_Network_Message_Type::REQUEST), body);
}

// A frame of message type INVALID (0) around a well-formed request body.
std::vector<uint8_t> invalid_type_frame() {
    Kez_Command_Request request = protocol_request(Type::LOGOUT);
    request.id = 1;
    std::vector<uint8_t> frame = Raw_Client::frame(request);
    return Raw_Client::frame_of_type(0, std::vector<uint8_t>(frame.begin() + KEZ_NETWORK_MESSAGE_HEADER_SIZE,
                                                             frame.end()));
}

// A login token as the client keeps it, as it travels and as the vault stores it.
void watch_token(Credential_Watch &watch, const Kez_Auth_Hash &raw) {
    watch.watch(raw);
    watch.watch(kez_server_rehash(raw));
}
// A password hash as the client sends it and as the vault stores it.
void watch_password(Credential_Watch &watch, const Kez_Auth_Hash &sent, uint64_t server_uid, uint32_t user_id) {
    watch.watch(sent);
    std::optional<Kez_Auth_Hash> stored = kez_vault_password_hash(sent, server_uid, user_id);
    ASSERT_TRUE(stored.has_value());
    watch.watch(*stored);
}

// A real server, the application record of the test's clients, and the credentials the test has seen.
class Access_Control : public testing::Test {
protected:
    bool start(const std::vector<std::string> &extra = {}) { return server_.start(server_.arguments(extra)); }

    // The first user's credentials once it has logged in: its token, and both passwords the tests send.
    void watch_first_login(const Protocol_Client &admin) {
        watch_token(secrets_, admin.raw_token());
        watch_password(secrets_, protocol_test_password(), admin.login_start.server_uid, 1);
        watch_password(secrets_, wrong_password(), admin.login_start.server_uid, 1);
    }
    void watch_bot_token(uint64_t bot_token, uint64_t machine_id) {
        secrets_.watch_bot_token(bot_token);
        secrets_.watch_word(kez_bot_token_jumble(bot_token, machine_id));
    }

    // Stops the server and checks everything it printed: no credential, and the forged line never at a line's start.
    void stop_and_check_output() {
        EXPECT_EQ(0, server_.stop());
        const std::string printed = server_.log() + server_.console();
        secrets_.expect_none_in(printed);
        EXPECT_EQ(std::string::npos, printed.find("\n[conn:1] forged")) << "an unescaped line feed";
    }

    Client_App client_app_;
    Log_Capture clients_log_;  // the test clients' own lines
    Server_Process server_;
    Credential_Watch secrets_;
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST_F(Access_Control, AccountsLoginsUsersAndTheBot) {
    Server_Process &server = server_;
    ASSERT_TRUE(start({"-log_level", "debug"})) << server.console();

    // 1. The first login of a fresh folder, from 127.0.0.1, makes the administrator.
    std::unique_ptr<Protocol_Client> admin = connect_client(server, FIRST_MACHINE);
    ASSERT_TRUE(admin);
    ASSERT_EQ(Error::NONE, admin->login("a@b.c")) << server.console();
    EXPECT_EQ(Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, admin->login_start.login_type);
    EXPECT_EQ(1u, admin->login_start.user_id);
    EXPECT_FALSE(kez_auth_hash_is_zero(admin->raw_token()));
    watch_first_login(*admin);

    EXPECT_EQ(read_file(server.folder() + "user.db"), "dv = 9\n"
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
    const std::string admin_log = read_file(server.folder() + "admin_log.db");
    EXPECT_EQ(std::string("dvb\x09\x00\x00\x00", 7), admin_log.substr(0, 7));
    Kez_Admin_Log stored;
    ASSERT_TRUE(kez_admin_log_load(stored, server.folder()));
    const Action first_actions[] = {Action::USER_ADD, Action::USER_ADD, Action::PROJECT_ADD, Action::BRANCH_ADD};
    ASSERT_EQ(4u, stored.actions.size());
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(first_actions[i], stored.actions[i].type) << i;
        EXPECT_EQ(1u, stored.actions[i].user_id) << i;
    }
    EXPECT_EQ(123, static_cast<int64_t>(read_file(server.folder() + "vault.db").size()));
    EXPECT_EQ(0600u, mode_of(server.folder() + "vault.db"));

    // 2. A second machine logs in by password: a wrong one is refused and its connection closed about 2 s later.
    std::unique_ptr<Protocol_Client> guesser = connect_client(server, SECOND_MACHINE);
    ASSERT_TRUE(guesser);
    guesser->set_password(wrong_password());
    EXPECT_EQ(Error::LOGIN_INVALID_PASSWORD, guesser->login("a@b.c"));
    const auto refused = std::chrono::steady_clock::now();
    EXPECT_EQ(Kez_Login_Type::PASSWORD, guesser->login_start.login_type);
    EXPECT_TRUE(await_console(server, "[FAIL] LOGIN: LOGIN_INVALID_PASSWORD\n")) << server.console();
    EXPECT_TRUE(guesser->pump_until([&] { return guesser->is_closed(); }, 10));
    const double closed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - refused).count();
    EXPECT_GT(closed_after, 1.0);
    EXPECT_LT(closed_after, 5.0);

    std::unique_ptr<Protocol_Client> second = logged_in(server, "a@b.c", SECOND_MACHINE);
    ASSERT_TRUE(second);
    watch_token(secrets_, second->raw_token());
    EXPECT_NE(admin->raw_token(), second->raw_token());
    EXPECT_EQ(123 + 56, static_cast<int64_t>(read_file(server.folder() + "vault.db").size()));  // a second token
    // The first machine's token logs in, and no new token comes back.
    std::unique_ptr<Protocol_Client> by_token = connect_client(server, FIRST_MACHINE);
    ASSERT_TRUE(by_token);
    by_token->set_raw_token(admin->raw_token());
    ASSERT_EQ(Error::NONE, by_token->login("a@b.c"));
    EXPECT_EQ(Kez_Login_Type::TOKEN, by_token->login_start.login_type);
    EXPECT_EQ(admin->raw_token(), by_token->raw_token());

    std::vector<Kez_Admin_Action> actions = sync_admin_log(*by_token);
    EXPECT_EQ(stored.actions, actions);
    by_token->connection().auth_token.hash.c ^= 1;
    EXPECT_EQ(Error::INVALID_AUTH_TOKEN, error_of(*by_token, protocol_request(Type::ADMIN_LOG_SYNC)));
    EXPECT_TRUE(by_token->pump_until([&] { return by_token->is_closed(); }, 10));

    // 3. Users: a manager, what it may not do, and a normal user.
    Kez_Command_Response added = Protocol_Client::last(admin->call(user_add({0, Role::MANAGER, "m@b.c", "m", 0})));
    ASSERT_EQ(Error::NONE, added.error);
    EXPECT_EQ(2u, added.data.user_add.user_id);
    EXPECT_TRUE(second->pump_until([&] { return changes_by(*second, 1) >= 1; }, 10));
    EXPECT_EQ(0u, changes_by(*admin, 1));  // never the acting connection

    std::unique_ptr<Protocol_Client> manager = logged_in(server, "m@b.c", 0x3333);
    ASSERT_TRUE(manager);
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, error_of(*manager, user_add({0, Role::ADMIN, "x@b.c", "x", 0})));
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, error_of(*manager, user_edit({1, Role::NORMAL, "a@b.c", "a", 0})));
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, error_of(*manager, firewall_edit("10.0.0.1", true, true)));
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, error_of(*manager, bot_token_get(false)));
    Kez_Command_Request reset = protocol_request(Type::USER_RESET_PASSWORD);
    reset.data.user_reset_password.user_ids = {1};
    Kez_Command_Response reset_answer = Protocol_Client::last(manager->call(std::move(reset)));
    EXPECT_EQ(Error::NONE, reset_answer.error);
    EXPECT_EQ(std::vector<uint32_t>{1}, reset_answer.data.user_reset_password.failed_user_ids);

    // A user name holding a line feed is logged escaped.
    ASSERT_EQ(Error::NONE, error_of(*admin, user_add({0, Role::NORMAL, "n@b.c", "n\n[conn:1] forged", 0})));
    std::unique_ptr<Protocol_Client> normal = logged_in(server, "n@b.c", 0x4444);
    ASSERT_TRUE(normal);
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_MANAGER, error_of(*normal, user_add({0, Role::NORMAL, "y@b.c", "y", 0})));

    // Roles without a name are refused before anything changes.
    const std::string users = read_file(server.folder() + "user.db");
    for (int8_t role : {int8_t{9}, int8_t{-1}}) {
        std::unique_ptr<Protocol_Client> sender = connect_client(server, FIRST_MACHINE);
        ASSERT_TRUE(sender);
        sender->set_raw_token(admin->raw_token());
        ASSERT_EQ(Error::NONE, sender->login("a@b.c"));
        EXPECT_EQ(Error::INTERNAL_ERROR,
                  error_of(*sender, user_add({0, static_cast<Role>(role), "z@b.c", "z", 0})));
    }
    EXPECT_EQ(users, read_file(server.folder() + "user.db"));

    // 4. The manager made INACTIVE: its open connection is refused and closed, and it cannot log in again.
    ASSERT_EQ(Error::NONE, error_of(*admin, user_edit({2, Role::INACTIVE, "m@b.c", "m", 0})));
    EXPECT_EQ(Error::NOT_LOGGED_IN, error_of(*manager, protocol_request(Type::ADMIN_LOG_SYNC)));
    EXPECT_TRUE(manager->pump_until([&] { return manager->is_closed(); }, 10));
    std::unique_ptr<Protocol_Client> inactive = connect_client(server, 0x3333);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(Error::LOGIN_INVALID_USERNAME, inactive->login("m@b.c"));

    // 5. The bot logs in with the token jumbled by its machine id; a new token refuses its next request and the
    // connection stays.
    Kez_Command_Response token = Protocol_Client::last(admin->call(bot_token_get(true)));
    ASSERT_EQ(Error::NONE, token.error);
    const uint64_t bot_token = token.data.bot_token_get.bot_token;
    watch_bot_token(bot_token, 0x5555);
    std::unique_ptr<Protocol_Client> bot = connect_client(server, 0x5555);
    ASSERT_TRUE(bot);
    ASSERT_EQ(Error::NONE, bot->login("bot", {}, bot_token));
    EXPECT_EQ(Error::NONE, error_of(*bot, protocol_request(Type::ADMIN_LOG_SYNC)));
    Kez_Command_Response renewed = Protocol_Client::last(admin->call(bot_token_get(true)));
    ASSERT_EQ(Error::NONE, renewed.error);
    watch_bot_token(renewed.data.bot_token_get.bot_token, 0x5555);
    EXPECT_EQ(Error::INVALID_BOT_TOKEN, error_of(*bot, protocol_request(Type::ADMIN_LOG_SYNC)));
    EXPECT_EQ(Error::INVALID_BOT_TOKEN, error_of(*bot, protocol_request(Type::LOGOUT)));
    EXPECT_FALSE(bot->is_closed());

    // 11. Nothing secret in what the server printed; the user name's line feed escaped.
    EXPECT_TRUE(await_console(server, "n\\n[conn:1] forged")) << server.console();
    stop_and_check_output();
}

TEST_F(Access_Control, AutomaticBlacklistingAdministrationAndGuessing) {
    Server_Process &server = server_;
    ASSERT_TRUE(start({"-log_level", "debug"})) << server.console();
    std::unique_ptr<Protocol_Client> admin = logged_in(server, "a@b.c", FIRST_MACHINE);
    ASSERT_TRUE(admin) << server.console();
    watch_first_login(*admin);
    std::unique_ptr<Protocol_Client> watcher = logged_in(server, "a@b.c", SECOND_MACHINE);
    ASSERT_TRUE(watcher);
    watch_token(secrets_, watcher->raw_token());

    // 6. A frame with a forged list count from 127.0.0.2, and one of type INVALID from 127.0.0.4.
    std::unique_ptr<Protocol_Client> forger = connect_client(server, 0x6666, "127.0.0.2");
    ASSERT_TRUE(forger) << server.console();
    ASSERT_TRUE(forger->send_bytes(forged_count_frame()));
    EXPECT_TRUE(await_console(server, *forger, CORRUPT_LINE))
        << server.console();
    EXPECT_TRUE(forger->pump_until([&] { return forger->is_closed(); }, 10));
    ASSERT_TRUE(wait_until([&] { return file_exists(server.folder() + "firewall.db"); }, 10));
    const Kez_Firewall after_forgery = stored_firewall(server);
    const Kez_Blacklist_Entry *forged = find_blocked(after_forgery, "127.0.0.2");
    ASSERT_NE(nullptr, forged);
    EXPECT_EQ(Reason::MESSAGE_SIZE_INVALID, forged->reason);

    EXPECT_FALSE(connect_client(server, 0x6666, "127.0.0.2"));
    EXPECT_TRUE(await_console(server, "[net] Discarding connection from blacklisted IP '127.0.0.2'\n"))
        << server.console();

    std::unique_ptr<Protocol_Client> typeless = connect_client(server, 0x6667, "127.0.0.4");
    ASSERT_TRUE(typeless);
    ASSERT_TRUE(typeless->send_bytes(invalid_type_frame()));
    EXPECT_TRUE(await_console(server, *typeless, INVALID_TYPE_LINE))
        << server.console();
    EXPECT_TRUE(typeless->pump_until([&] { return typeless->is_closed(); }, 10));
    ASSERT_TRUE(wait_until([&] { return find_blocked(stored_firewall(server), "127.0.0.4") != nullptr; }, 10));
    const Kez_Firewall after_typeless = stored_firewall(server);
    EXPECT_EQ(Reason::MESSAGE_TYPE_INVALID, find_blocked(after_typeless, "127.0.0.4")->reason);

    // 7. Administration: both entries listed; a whitelist lets 127.0.0.2 in again although its entry stays.
    Kez_Firewall listed = get_firewall(*admin);
    ASSERT_EQ(2u, listed.blacklist.size());
    EXPECT_NE(nullptr, find_blocked(listed, "127.0.0.2"));
    EXPECT_NE(nullptr, find_blocked(listed, "127.0.0.4"));
    EXPECT_TRUE(listed.whitelist.empty());

    // The watcher hears of every successful edit; a round trip of its own shows that nothing came for a refused one.
    size_t heard = changes_by(*watcher, 1);
    auto expect_heard = [&](size_t more) {
        heard += more;
        EXPECT_EQ(Error::NONE, error_of(*watcher, protocol_request(Type::LOGOUT)));
        EXPECT_TRUE(watcher->pump_until([&] { return changes_by(*watcher, 1) >= heard; }, 10));
        EXPECT_EQ(heard, changes_by(*watcher, 1));
    };
    ASSERT_EQ(Error::NONE, error_of(*admin, firewall_edit("127.0.0.*", true, true)));
    expect_heard(1);
    std::unique_ptr<Protocol_Client> back = connect_client(server, 0x6666, "127.0.0.2");
    EXPECT_TRUE(back) << server.console();
    EXPECT_NE(nullptr, find_blocked(get_firewall(*admin), "127.0.0.2"));
    EXPECT_EQ(Error::IP_CANNOT_BLACKLIST, error_of(*admin, firewall_edit("127.0.0.1", true, false)));
    expect_heard(0);
    ASSERT_EQ(Error::NONE, error_of(*admin, firewall_edit("", false, false)));
    expect_heard(1);
    EXPECT_TRUE(get_firewall(*admin).blacklist.empty());
    ASSERT_EQ(Error::NONE, error_of(*admin, firewall_edit("127.0.0.*", false, true)));
    expect_heard(1);
    EXPECT_TRUE(get_firewall(*admin).whitelist.empty());

    std::vector<Kez_Admin_Action> actions = sync_admin_log(*watcher);
    ASSERT_EQ(7u, actions.size());
    const Action edits[] = {Action::WHITELIST_ADD, Action::BLACKLIST_REMOVE, Action::WHITELIST_REMOVE};
    const char *addresses[] = {"127.0.0.*", "", "127.0.0.*"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(edits[i], actions[4 + i].type) << i;
        EXPECT_EQ(addresses[i], action_ip(actions[4 + i])) << i;
        EXPECT_EQ(1u, actions[4 + i].user_id) << i;
    }

    // 8. Ten wrong passwords from 127.0.0.3, each on its own connection: the tenth blacklists it for 30 days.
    std::vector<std::unique_ptr<Protocol_Client>> guesses;
    for (int i = 0; i < 10; i++) {
        guesses.push_back(connect_client(server, 0x7700 + i, "127.0.0.3"));
        ASSERT_TRUE(guesses.back()) << i << "\n" << server.console();
        guesses.back()->set_password(wrong_password());
        EXPECT_EQ(Error::LOGIN_INVALID_PASSWORD, guesses.back()->login("a@b.c")) << i;
    }
    const Timestamp128 tenth = timestamp_now();
    const Kez_Firewall after_guessing = get_firewall(*admin);
    const Kez_Blacklist_Entry *guessed = find_blocked(after_guessing, "127.0.0.3");
    ASSERT_NE(nullptr, guessed);
    EXPECT_EQ(Reason::LOGIN_FAILED, guessed->reason);
    EXPECT_NEAR(30.0 * 24 * 3600, timestamp_seconds_between(tenth, guessed->time_expires), 60);
    EXPECT_FALSE(connect_client(server, 0x7799, "127.0.0.3"));
    EXPECT_TRUE(await_console(server, "[net] Discarding connection from blacklisted IP '127.0.0.3'\n"));

    // Loopback is never blacklisted.
    for (int i = 0; i < 10; i++) {
        std::unique_ptr<Protocol_Client> local = connect_client(server, 0x7800 + i);
        ASSERT_TRUE(local) << i;
        local->set_password(wrong_password());
        EXPECT_EQ(Error::LOGIN_INVALID_PASSWORD, local->login("a@b.c")) << i;
    }
    Kez_Firewall after = get_firewall(*admin);
    EXPECT_EQ(1u, after.blacklist.size());
    EXPECT_EQ(nullptr, find_blocked(after, "127.0.0.1"));
    EXPECT_TRUE(logged_in(server, "a@b.c", 0x7900));

    stop_and_check_output();
}

TEST_F(Access_Control, RestartKeepsTokensPurgesExpiredEntriesAndRefusesADamagedVault) {
    Server_Process &server = server_;
    ASSERT_TRUE(start()) << server.console();
    std::unique_ptr<Protocol_Client> admin = logged_in(server, "a@b.c", FIRST_MACHINE);
    ASSERT_TRUE(admin) << server.console();
    const Kez_Auth_Hash token = admin->raw_token();
    watch_first_login(*admin);
    admin.reset();
    EXPECT_EQ(0, server.stop());

    // An expired entry and a whitelist entry holding a line feed, written by hand.
    const Timestamp128 expired = timestamp_add_seconds(timestamp_now(), -3600);
    const Timestamp128 later = timestamp_add_seconds(timestamp_now(), 3600);
    const std::string forged = "10.9.9.9\n[conn:1] forged";
    write_file(server.folder() + "firewall.db",
               "dv = 9\nfirewall\n whitelist = 1\n  ip = " + std::to_string(forged.size()) + ":" + forged +
                   "\n -\n blacklist = 2\n"
                   "  ip = 7:1.1.1.1\n  time_expires = " + std::to_string(expired.low) + "_" +
                   std::to_string(expired.high) + "\n  reason = 0\n -\n"
                   "  ip = 7:2.2.2.2\n  time_expires = " + std::to_string(later.low) + "_" +
                   std::to_string(later.high) + "\n  reason = 0\n -\n");
    const std::string written = read_file(server.folder() + "firewall.db");

    ASSERT_TRUE(start()) << server.console();
    std::unique_ptr<Protocol_Client> again = connect_client(server, FIRST_MACHINE);
    ASSERT_TRUE(again);
    again->set_raw_token(token);
    EXPECT_EQ(Error::NONE, again->login("a@b.c")) << server.console();
    EXPECT_EQ(Kez_Login_Type::TOKEN, again->login_start.login_type);

    Kez_Firewall purged = stored_firewall(server);
    EXPECT_NE(written, read_file(server.folder() + "firewall.db"));
    EXPECT_EQ(nullptr, find_blocked(purged, "1.1.1.1"));
    EXPECT_NE(nullptr, find_blocked(purged, "2.2.2.2"));
    ASSERT_EQ(1u, purged.whitelist.size());
    EXPECT_EQ(forged, purged.whitelist[0].ip);  // the file keeps the exact bytes
    ASSERT_EQ(Error::NONE, error_of(*again, firewall_edit(forged, false, true)));
    EXPECT_TRUE(await_console(server, "Removed '10.9.9.9\\n[conn:1] forged' from IP whitelist\n")) << server.console();
    again.reset();
    stop_and_check_output();

    // A damaged vault stops the start and stays as it was.
    std::string vault = read_file(server.folder() + "vault.db");
    ASSERT_GT(vault.size(), 40u);
    vault.resize(40);
    write_file(server.folder() + "vault.db", vault);
    EXPECT_FALSE(start());
    EXPECT_NE(-1, server.wait_for_exit(10));
    EXPECT_EQ(vault, read_file(server.folder() + "vault.db"));
}

TEST_F(Access_Control, FirewallSwitchedOffBlacklistsNothing) {
    Server_Process &server = server_;
    ASSERT_TRUE(start({"-firewall_enabled", "false"})) << server.console();
    std::unique_ptr<Protocol_Client> forger = connect_client(server, 0x6666, "127.0.0.2");
    ASSERT_TRUE(forger) << server.console();
    ASSERT_TRUE(forger->send_bytes(forged_count_frame()));
    EXPECT_TRUE(await_console(server, *forger, CORRUPT_LINE))
        << server.console();
    EXPECT_TRUE(forger->pump_until([&] { return forger->is_closed(); }, 10));
    EXPECT_FALSE(file_exists(server.folder() + "firewall.db"));
    EXPECT_TRUE(connect_client(server, 0x6667, "127.0.0.2"));
    EXPECT_EQ(0, server.stop());
}

// Messages no well-behaved client sends in its state: a notification only the server sends, from peers that have not
// logged in, and requests of the shelve series out of their shelve's step from a logged-in user. Each sender is
// dropped and no assertion is failed (a failed one used to hold the server's only thread for a second); a peer that
// has not logged in is blacklisted as for a corrupt message; the administrator's own connection is answered
// throughout.
TEST_F(Access_Control, OutOfPlaceMessagesDropTheSenderWithoutAnAssertion) {
    Server_Process &server = server_;
    ASSERT_TRUE(start({"-log_level", "debug"})) << server.console();
    std::unique_ptr<Protocol_Client> admin = logged_in(server, "a@b.c", FIRST_MACHINE);
    ASSERT_TRUE(admin) << server.console();
    watch_first_login(*admin);
    auto admin_is_answered = [&] { return error_of(*admin, protocol_request(Type::SERVER_STATS)) == Error::NONE; };

    struct Server_Only {
        Kez_Notification_Type type;
        const char *kind;
    };
    const Server_Only notifications[] = {
        {Kez_Notification_Type::LOCK_CHANGES, "lock changes"},
        {Kez_Notification_Type::LOCK_REQUEST, "lock request"},
        {Kez_Notification_Type::SHUTTING_DOWN, "shutting down"},
        {Kez_Notification_Type::CL_COMMITTED, "changelist committed"},
    };
    int peer = 20;
    for (const Server_Only &c : notifications) {
        const std::string address = "127.0.0." + std::to_string(peer++);
        std::unique_ptr<Protocol_Client> sender = connect_client(server, 0x8800 + peer, address);
        ASSERT_TRUE(sender) << c.kind;
        Kez_Notification notification;
        notification.type = c.type;
        ASSERT_TRUE(sender->send_bytes(Raw_Client::frame(notification)));
        EXPECT_TRUE(await_console(server, *sender,
                                  tprint("Trying to handle a % notification in the server, this should never happen",
                                         c.kind)))
            << c.kind;
        EXPECT_TRUE(sender->pump_until([&] { return sender->is_closed(); }, 10)) << c.kind;
        EXPECT_TRUE(wait_until([&] { return find_blocked(stored_firewall(server), address) != nullptr; }, 10))
            << c.kind;
        EXPECT_TRUE(admin_is_answered()) << c.kind;
    }
    const Kez_Firewall blocked = get_firewall(*admin);
    EXPECT_EQ(std::size(notifications), blocked.blacklist.size());
    for (const Kez_Blacklist_Entry &entry : blocked.blacklist)
        EXPECT_EQ(Reason::MESSAGE_TYPE_INVALID, entry.reason) << entry.ip;

    // Each case begins a shelve of a new changelist that waits for one kind of request and sends it another.
    struct Out_Of_Step {
        int64_t num_renames, num_reverts;
        Type sent;
        const char *what;
    };
    const Out_Of_Step shelves[] = {
        {1, 0, Type::SHELVE, "changes"},
        {0, 1, Type::SHELVE_RENAMES, "renames"},
        {0, 0, Type::SHELVE_REVERTS, "reverts"},
        {1, 1, Type::SHELVE_REVERTS, "reverts"},
    };
    uint64_t machine = 0x9900;
    for (const Out_Of_Step &c : shelves) {
        std::unique_ptr<Protocol_Client> user = logged_in(server, "a@b.c", ++machine);
        ASSERT_TRUE(user);
        watch_token(secrets_, user->raw_token());
        const uint64_t shelve_id = machine;
        Kez_Command_Request begin = protocol_request(Type::SHELVE_BEGIN);
        begin.data.shelve_begin = {shelve_id, 1, 1, 0, 0, false, "", c.num_renames, 1, c.num_reverts};
        ASSERT_EQ(Error::NONE, error_of(*user, std::move(begin))) << server.console();
        Kez_Command_Request wrong = protocol_request(c.sent);
        wrong.data.shelve.shelve_id = shelve_id;
        wrong.data.shelve_renames.shelve_id = shelve_id;
        wrong.data.shelve_reverts.shelve_id = shelve_id;
        EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, error_of(*user, std::move(wrong))) << c.what;
        EXPECT_TRUE(console_has(server, tprint("Shelve % received % in state ", shelve_id, c.what))) << c.what;
        EXPECT_TRUE(user->pump_until([&] { return user->is_closed(); }, 10)) << c.what;
        EXPECT_TRUE(admin_is_answered()) << c.what;
    }
    // A logged-in user is not blacklisted.
    EXPECT_EQ(std::size(notifications), get_firewall(*admin).blacklist.size());

    stop_and_check_output();
    EXPECT_EQ(std::string::npos, (server.log() + server.console()).find("Assert Failed"));
}
