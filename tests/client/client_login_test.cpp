// Logging in, in one process with the connection pumped by hand: the password hash, LOGIN_START and LOGIN with their
// answers, the command line's login step without a prompt, and the byte rules of the password prompt.
#include <gtest/gtest.h>

#include <cstring>

#include "Kez_Cli.h"
#include "Kez_Vault.h"
#include "client_test_support.h"

using Type = Kez_Command_Type;
using State = Kez_Connection_State;

// The seeds are fixed for good: these digests must never change.
TEST(Client_Login, PasswordHashKnownDigests) {
    struct Case {
        std::string_view password;
        Kez_Auth_Hash hash;
    } cases[] = {
        {"", {0x860475c1e5112d4a, 0x8ea048f813851c0a, 0x47849fe9a74542d2, 0x2014b89a2ab62499}},
        {"password", {0x4f3f5a063720f5cb, 0x0489eea7f929cc22, 0xf5942244cab9e01b, 0xfb0c8a11edd57e81}},
        {"correct horse battery staple",
         {0xa1b145b15e5047f3, 0xbef110638550b332, 0x533530c5c2127fd3, 0x593ec1b0988c583a}},
    };
    // An EXPECT rather than an ASSERT, so one run reports each digest that differs, and the
    // streamed password tells which row it was.
    for (const Case &c : cases) EXPECT_EQ(kez_client_hash_password(c.password), c.hash) << c.password;
    EXPECT_NE(kez_client_hash_password("password"), kez_server_rehash({}));
}

namespace {

// The defaults matter to the callers: LoginStartAnswerSaysWhatToAsk expects user id 3 on the
// connection afterwards, and the identity test passes its server ids itself.
Kez_Command_Response login_start_answer(Kez_Login_Type login_type, uint64_t server_uid = 77, uint32_t user_id = 3) {
    Kez_Command_Response response;
    response.type = Type::LOGIN_START;
    response.data.login_start.user_id = user_id;
    response.data.login_start.server_uid = server_uid;
    response.data.login_start.login_type = login_type;
    return response;
}

// The login answered: the LOGIN request of `hash_type` and the server's answer.
void answer_login(Hand_Client &client, Kez_Login_Hash_Type hash_type, Kez_Auth_Hash new_token_hash) {
    // The handler is called directly with a request built here, so no LOGIN has to be sent first.
    // The hash type is what a row varies: it tells the handler which credential the answer belongs
    // to.
    Kez_Command_Request request = test_request(Type::LOGIN);
    request.data.login.hash_type = hash_type;
    Kez_Command_Response response;
    response.type = Type::LOGIN;
    response.data.login.new_token_hash = new_token_hash;
    response.data.login.time_expires = timestamp_from_unix(2'000'000'000);
    kez_client_handle_login_response(*client, request, response);
}

// The two tokens share no word, so keeping the wrong one shows. LoginAnswerKeepsTheCredential also
// searches the log for the first word of each in decimal, so no line the client logs there may
// contain 11 or 21.
const Kez_Auth_Hash SAVED_TOKEN = {11, 12, 13, 14};
const Kez_Auth_Hash NEW_TOKEN = {21, 22, 23, 24};

// Host, port and email together are the key of a saved login and must equal those of the
// Hand_Client, or the client won't find the token. The test that compares the login file calls
// kez_app_save_login_db after this.
void save_login(const Kez_Auth_Hash &hash) {
    kez_app_add_login(app, {"127.0.0.1", "9000", "ann@kez.test", hash});
}

} // namespace

TEST(Client_Login, LoginStartAnswerSaysWhatToAsk) {
    // A saved token is used only when the server asks for a token and the saved hash isn't zero;
    // then LOGIN goes out at once and nothing is asked. A zero hash counts as none saved, and a
    // server that wants a password gets one typed even if a token is saved.
    struct Case {
        const char *name;
        Kez_Login_Type login_type;
        bool has_saved, saved_is_zero;
        Kez_Login_State state;
        bool sends_login;
    } cases[] = {
        {"token, none saved", Kez_Login_Type::TOKEN, false, false, Kez_Login_State::INPUT_PASSWORD, false},
        {"token, saved zero", Kez_Login_Type::TOKEN, true, true, Kez_Login_State::INPUT_PASSWORD, false},
        {"token, saved", Kez_Login_Type::TOKEN, true, false, Kez_Login_State::NONE, true},
        {"password", Kez_Login_Type::PASSWORD, true, false, Kez_Login_State::INPUT_PASSWORD, false},
        {"first password", Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, false, false,
         Kez_Login_State::INPUT_AND_CONFIRM_PASSWORD, false},
        {"bot", Kez_Login_Type::BOT_TOKEN, false, false, Kez_Login_State::NONE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Hand_Client client(State::AUTHENTICATING);
        // Starting from INPUT_PASSWORD makes the rows that expect NONE meaningful: the handler has
        // to clear the state, not just leave it alone.
        client->login_state = Kez_Login_State::INPUT_PASSWORD;
        if (c.has_saved) save_login(c.saved_is_zero ? Kez_Auth_Hash{} : SAVED_TOKEN);
        Kez_Command_Request request = test_request(Type::LOGIN_START);
        kez_client_handle_login_start_response(*client, request, login_start_answer(c.login_type));
        EXPECT_EQ(client.connection().user_id, 3u);
        EXPECT_EQ(client->login_state, c.state);
        std::vector<Kez_Command_Request *> written = client.written();
        // An ASSERT, because written[0] below must exist before it is read.
        ASSERT_EQ(written.size(), c.sends_login ? 1u : 0u);
        if (c.sends_login) {
            EXPECT_EQ(written[0]->type, Type::LOGIN);
            EXPECT_EQ(written[0]->data.login.hash_type, Kez_Login_Hash_Type::TOKEN);
            EXPECT_EQ(written[0]->data.login.hash, SAVED_TOKEN);
        }
    }
}

TEST(Client_Login, LoginStartAnswerChecksTheServersIdentity) {
    // One client goes through three answers in order, each building on the last: id 77 is adopted,
    // 77 again is accepted, then 78 is refused.
    Hand_Client client(State::AUTHENTICATING);
    const std::string root = client.make_workspace();
    Kez_Command_Request request = test_request(Type::LOGIN_START);

    // A workspace that never met a server takes this one's id and keeps it.
    kez_client_handle_login_start_response(*client, request, login_start_answer(Kez_Login_Type::PASSWORD, 77));
    EXPECT_EQ(client->workspace.server_uid, 77u);
    ASSERT_TRUE(file_exists(root + ".kez/workspace.cfg"));
    // The file is readable and writable by its owner only.
    EXPECT_EQ(test_file_mode(root + ".kez/workspace.cfg"), 0600u);
    EXPECT_NE(read_file(root + ".kez/workspace.cfg").find("server_uid = 77"), std::string::npos);

    kez_client_handle_login_start_response(*client, request, login_start_answer(Kez_Login_Type::PASSWORD, 77));
    EXPECT_EQ(client.connection().state, State::AUTHENTICATING);

    // The first two answers have set the user id to 3 and the login state to INPUT_PASSWORD. Both
    // are put back, so the checks below show that a refused answer sets neither.
    client.connection().user_id = 0;
    client->login_state = Kez_Login_State::NONE;
    client.log.clear();
    kez_client_handle_login_start_response(*client, request, login_start_answer(Kez_Login_Type::PASSWORD, 78));
    EXPECT_TRUE(client.log.has(Kez_Log_Level::ERROR,
                               "Your workspace was setup with a server with a unique id (77) that doesn't match the "
                               "unique id of the server you connected to (78)."))
        << client.log.text();
    EXPECT_TRUE(client.log.has(Kez_Log_Level::ERROR, "This is almost guaranteed to be an error, so we're disconnecting "
                                                     "to avoid corruption of your workspace."));
    EXPECT_EQ(client.connection().state, State::DISCONNECTED);
    EXPECT_EQ(client.connection().user_id, 0u);
    EXPECT_EQ(client->login_state, Kez_Login_State::NONE);
    // The refused id 78 must reach neither the workspace in memory nor its file; otherwise the
    // next connection to the wrong server would pass the check.
    EXPECT_EQ(client->workspace.server_uid, 77u);
    EXPECT_NE(read_file(root + ".kez/workspace.cfg").find("server_uid = 77"), std::string::npos);
}

TEST(Client_Login, TheCredentialSent) {
    // The email "bot" selects the bot token, compared with case, so "Bot" and "BOT" log in as
    // ordinary users. For the bot a given password is ignored; for others a password wins over a
    // saved token. With neither, a LOGIN of type TOKEN still goes out, with a zero hash.
    struct Case {
        const char *name;
        std::string email;
        std::string_view password;
        bool has_saved;
        Kez_Login_Hash_Type hash_type;
        Kez_Auth_Hash hash;
    } cases[] = {
        {"bot", "bot", "ignored1", true, Kez_Login_Hash_Type::BOT_TOKEN, {0xb07, 0, 0, 0}},
        {"Bot is no bot", "Bot", {}, false, Kez_Login_Hash_Type::TOKEN, {}},
        {"BOT is no bot", "BOT", {}, false, Kez_Login_Hash_Type::TOKEN, {}},
        {"password", "ann@kez.test", "password", true, Kez_Login_Hash_Type::PASSWORD,
         kez_client_hash_password("password")},
        {"saved token", "ann@kez.test", {}, true, Kez_Login_Hash_Type::TOKEN, SAVED_TOKEN},
        {"nothing saved", "ann@kez.test", {}, false, Kez_Login_Hash_Type::TOKEN, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Hand_Client client(State::AUTHENTICATING);
        client->email = c.email;
        // Set in every row, though only the bot row may send it, as the first word of the hash
        // with the other three zero.
        client->token = 0xb07;
        // Three different ids, so that swapping two of them in full_cl_id would show.
        client->workspace.project_id = 2;
        client->workspace.branch_id = 3;
        client->workspace.current_cl_id = 4;
        // Saved logins must not carry over between rows: "nothing saved" comes right after "saved
        // token" with the same email and expects a zero hash.
        if (c.has_saved) kez_app_add_login(app, {"127.0.0.1", "9000", c.email, SAVED_TOKEN});

        // Nothing before LOGIN_START has named the user.
        kez_client_login(*client, c.password);
        EXPECT_TRUE(client.written().empty());
        EXPECT_TRUE(client->requests.entries.empty());

        // Set by hand in place of the LOGIN_START answer. The same call that did nothing with user
        // id 0 now writes exactly one request.
        client.connection().user_id = 3;
        kez_client_login(*client, c.password);
        ASSERT_EQ(client.written().size(), 1u);
        const Kez_Login_Request &login = client.written()[0]->data.login;
        EXPECT_EQ(login.hash_type, c.hash_type);
        EXPECT_EQ(login.hash, c.hash);
        EXPECT_EQ(login.machine_id, TEST_MACHINE_ID);
        EXPECT_EQ(login.full_cl_id, (Kez_Full_Changelist_Id{2, 3, 4}));
    }
}

TEST(Client_Login, LoginAnswerKeepsTheCredential) {
    // What the connection keeps depends on the answer. The bot keeps its own token as it is and
    // ignores the new one. Otherwise a zero new token means the one already held stays valid, so
    // the connection gets the rehash of the saved hash, or of zero if none was saved. A new token
    // that isn't zero is rehashed for the connection but saved unhashed.
    struct Case {
        const char *name;
        Kez_Login_Hash_Type hash_type;
        bool has_saved;
        Kez_Auth_Hash new_token;
        Kez_Auth_Hash connection_hash;
        bool saves;
    } cases[] = {
        {"bot", Kez_Login_Hash_Type::BOT_TOKEN, false, NEW_TOKEN, {0xb07, 0, 0, 0}, false},
        {"saved token confirmed", Kez_Login_Hash_Type::TOKEN, true, {}, kez_server_rehash(SAVED_TOKEN), false},
        {"no token at all", Kez_Login_Hash_Type::TOKEN, false, {}, kez_server_rehash({}), false},
        {"new token", Kez_Login_Hash_Type::PASSWORD, true, NEW_TOKEN, kez_server_rehash(NEW_TOKEN), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Hand_Client client(State::AUTHENTICATING);
        client->token = 0xb07;
        if (c.has_saved) {
            save_login(SAVED_TOKEN);
            // Written to disk before the answer, so that `before` holds the old token and the "new
            // token" row can see the file change.
            ASSERT_TRUE(kez_app_save_login_db(app));
        }
        const std::string login_db = kez_app_data_path_talloc(KEZ_LOGIN_DB_FILE_NAME);
        // The file need not exist in rows without a saved login. The same expression is used after
        // the answer, so a file that appears with content counts as a change.
        const std::string before = file_exists(login_db) ? read_file(login_db) : std::string();

        answer_login(client, c.hash_type, c.new_token);

        const Kez_Auth_Token &token = client.connection().auth_token;
        EXPECT_EQ(token.hash, c.connection_hash);
        EXPECT_EQ(token.machine_id, TEST_MACHINE_ID);
        EXPECT_EQ(token.time_expires, timestamp_from_unix(2'000'000'000));
        EXPECT_EQ(client.connection().state, State::AUTHENTICATED);
        EXPECT_TRUE(client.log.has(Kez_Log_Level::INFO, "Connected")) << client.log.text();
        const Kez_Login *saved = kez_app_get_login(app, "127.0.0.1", "9000", "ann@kez.test");
        if (c.saves) {
            ASSERT_NE(saved, nullptr);
            EXPECT_EQ(saved->token_hash, NEW_TOKEN);
            EXPECT_NE(read_file(login_db), before);
            EXPECT_EQ(test_file_mode(login_db), 0600u);
            // Dropping the logins in memory and loading the file again makes the next lookups
            // prove what is on disk. The login is looked up anew instead of going through `saved`,
            // which was fetched before the list was dropped.
            kez_app_forget_logins(app);
            kez_app_load_login_db(app);
            ASSERT_NE(kez_app_get_login(app, "127.0.0.1", "9000", "ann@kez.test"), nullptr);
            EXPECT_EQ(kez_app_get_login(app, "127.0.0.1", "9000", "ann@kez.test")->token_hash, NEW_TOKEN);
        } else {
            EXPECT_EQ(file_exists(login_db) ? read_file(login_db) : std::string(), before);
        }
        // No line of the client carries a credential.
        for (const std::string &line : client.log.lines)
            for (uint64_t word : {NEW_TOKEN.a, SAVED_TOKEN.a, c.connection_hash.a})
                EXPECT_EQ(line.find(std::to_string(word)), std::string::npos) << line;
    }
}

TEST(Client_Login, LoginAnswerSyncsTheAdminLogWhenTheWorkspaceDoes) {
    for (bool auto_sync : {true, false}) {
        Hand_Client client(State::AUTHENTICATING);
        client.make_workspace();
        client->workspace.auto_sync = auto_sync;
        // The sync request reports how many actions the client already holds, so 5 here must come
        // back as client_actions_count.
        client->admin_log.actions.resize(5);
        answer_login(client, Kez_Login_Hash_Type::PASSWORD, NEW_TOKEN);
        std::vector<Kez_Command_Request *> written = client.written();
        ASSERT_EQ(written.size(), auto_sync ? 1u : 0u);
        // Without auto sync nothing was written, so there is no request to inspect.
        if (!auto_sync) continue;
        const Kez_Admin_Log_Sync_Request &sync = written[0]->data.admin_log_sync;
        EXPECT_EQ(written[0]->type, Type::ADMIN_LOG_SYNC);
        // The sync goes out while the login answer is being handled, so the connection's token has
        // to be set before the request is built. This would fail if the two steps were swapped.
        EXPECT_EQ(written[0]->auth_token.hash, kez_server_rehash(NEW_TOKEN));
        EXPECT_EQ(sync.client_actions_count, 5);
        EXPECT_TRUE(sync.sync_project);
        EXPECT_EQ(sync.print_mask, Kez_Client_Print_Mask{});
        EXPECT_TRUE(sync.project_id_or_name.empty());
        EXPECT_EQ(sync.cl_id, 0u);
    }
}

TEST(Client_Login, ConnectingNeedsHostPortAndEmail) {
    // Each row leaves out one of the three values. The message shows the target with the gap in
    // it, except that an empty email is shown as "bot".
    struct Case {
        std::string host, port, email, shown;
    } cases[] = {
        {"", "9000", "ann@kez.test", "ann@kez.test|:9000"},
        {"127.0.0.1", "", "ann@kez.test", "ann@kez.test|127.0.0.1:"},
        {"127.0.0.1", "9000", "", "bot|127.0.0.1:9000"},
    };
    for (const Case &c : cases) {
        Hand_Client client(State::DISCONNECTED);
        client->host = c.host;
        client->port = c.port;
        client->email = c.email;
        kez_client_connect(*client);
        // The whole log is compared, so this must be the only line.
        EXPECT_EQ(client.log.lines,
                  std::vector<std::string>{"Missing some data to connect to a server, trying to connect with " +
                                           c.shown});
        EXPECT_EQ(client.connection().state, State::DISCONNECTED);
        // Giving up for missing data isn't a failed attempt, so it causes no waiting time.
        EXPECT_EQ(client->times_failed_reconnection, 0);
    }
}

TEST(Client_Login, FailedAttemptsBackOffUpToFiveMinutes) {
    Hand_Client client(State::DISCONNECTED);
    // Nothing listens on a free port, so each attempt fails.
    client->port = std::to_string(free_loopback_port());
    // The clock stands still at 1000, so each wait is counted from there: the first failure gives
    // 1030, the second 1060. The attempts run although that time hasn't come, as
    // kez_client_connect itself doesn't hold back for it.
    clock_set(timestamp_from_unix(1'700'000'000), 1000);
    // The wait is 30 seconds times the number of failures, at most 300. The tenth failure reaches
    // 300, and the eleventh would give 330 but stays at 300.
    const double expected[] = {30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 300};
    for (double wait : expected) {
        kez_client_connect(*client);
        EXPECT_EQ(client->time_can_reconnect, 1000 + wait);
    }
    // The count goes on rising after the wait has reached its limit.
    EXPECT_EQ(client->times_failed_reconnection, 11);
    // The checks above don't return early, so the clock is released even when one fails.
    clock_release();
}

// ---- the command line's login step without a prompt ---------------------------------------------------------------

TEST(Cli_Login, BotAndSavedTokenNeedNoPrompt) {
    struct Case {
        std::string email;
        Kez_Login_Hash_Type hash_type;
    } cases[] = {{"bot", Kez_Login_Hash_Type::BOT_TOKEN}, {"ann@kez.test", Kez_Login_Hash_Type::TOKEN}};
    for (const Case &c : cases) {
        Hand_Client client(State::AUTHENTICATING);
        client->email = c.email;
        // Without a user id no LOGIN would be sent, and this test has no LOGIN_START answer to
        // supply one.
        client.connection().user_id = 3;
        save_login(SAVED_TOKEN);
        app->cli = std::make_unique<Kez_Cli>();
        // The command line works on the client it holds, so the client is moved in for the call.
        // Until it is moved back, `client` must not be used.
        app->cli->client = std::move(client.client);
        EXPECT_EQ(kez_cli_login(app->cli.get()), Kez_Cli_Error::NONE);
        // This has to come before the reset, which would destroy the client along with the command
        // line; written() below still needs it.
        client.client = std::move(app->cli->client);
        app->cli.reset();
        ASSERT_EQ(client.written().size(), 1u);
        EXPECT_EQ(client.written()[0]->data.login.hash_type, c.hash_type);
        EXPECT_EQ(client->login_state, Kez_Login_State::NONE);
    }
}

// ---- the byte rules of the password prompt --------------------------------------------------------------------------

namespace {

struct Scan {
    std::string password;
    Kez_Cli_Error error;
    // Bytes the scanner took, including the one that ended the password.
    int64_t consumed;
};

// Scans `input` as the terminal reader does (one byte at a time); `ends` says whether input ends after the bytes.
Scan scan(std::string_view input, bool ends) {
    // Exactly the longest password, with no room for a terminator. The length comes from the
    // scanner, never from a zero byte.
    char buffer[KEZ_MAX_PASSWORD_LENGTH];
    Kez_Password_Scanner scanner;
    scanner.buffer = buffer;
    int64_t consumed = 0;
    for (char c : input) {
        // What follows the ending byte is left unread: "abcdefgh\rrest" consumes 8 + 1 = 9 bytes.
        if (scanner.finished) break;
        const uint8_t byte = static_cast<uint8_t>(c);
        consumed += kez_password_scan(scanner, {&byte, 1});
    }
    // Only an unfinished scan is told of the end, so an error already found stays. The flag is
    // false for a plain end of input, where the length decides between NONE and PASSWORD_INVALID.
    if (!scanner.finished && ends) kez_password_scan_end(scanner, false);
    return {std::string(buffer, static_cast<size_t>(scanner.length)), scanner.error, consumed};
}

} // namespace

TEST(Password_Scanner, EdgeTable) {
    const std::string p128(128, 'x');
    // A password has 8 to 128 bytes. The 129th byte ends the scan at once, so "z" and the newline
    // aren't consumed and the first 128 bytes stay in the buffer. A backspace on an empty password
    // is consumed without effect: 2 + 8 + 1 = 11. In the middle it removes one byte: "abc" becomes
    // "ab", then seven more make nine, with 3 + 1 + 7 + 1 = 12 consumed. Byte 3 aborts, while byte
    // 127 counts as an ordinary character, here the eighth.
    struct Case {
        const char *name;
        // A \x escape takes in all hex digits that follow it, so in a new row the next character
        // must not be one, or the literal must be split.
        std::string input;
        bool ends;
        std::string password;
        Kez_Cli_Error error;
        int64_t consumed;
    } cases[] = {
        {"8 bytes", "abcdefgh\n", false, "abcdefgh", Kez_Cli_Error::NONE, 9},
        {"carriage return", "abcdefgh\rrest", false, "abcdefgh", Kez_Cli_Error::NONE, 9},
        {"7 bytes", "abcdefg\n", false, "abcdefg", Kez_Cli_Error::PASSWORD_INVALID, 8},
        {"128 bytes", p128 + "\n", false, p128, Kez_Cli_Error::NONE, 129},
        {"129 bytes", p128 + "yz\n", false, p128, Kez_Cli_Error::PASSWORD_TOO_LONG, 129},
        {"backspace on empty", "\b\babcdefgh\n", false, "abcdefgh", Kez_Cli_Error::NONE, 11},
        {"backspace in the middle", "abc\bdefghij\n", false, "abdefghij", Kez_Cli_Error::NONE, 12},
        {"end of input after 8", "abcdefgh", true, "abcdefgh", Kez_Cli_Error::NONE, 8},
        {"end of input after 3", "abc", true, "abc", Kez_Cli_Error::PASSWORD_INVALID, 3},
        {"byte 3", "abcdefgh\x03xyz\n", false, "abcdefgh", Kez_Cli_Error::PASSWORD_ABORT, 9},
        {"byte 127 is kept", "abcdefg\x7f\n", false, "abcdefg\x7f", Kez_Cli_Error::NONE, 9},
        {"nothing", "\n", false, "", Kez_Cli_Error::PASSWORD_INVALID, 1},
    };
    for (const Case &c : cases) {
        Scan result = scan(c.input, c.ends);
        EXPECT_EQ(result.password, c.password) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.consumed, c.consumed) << c.name;
    }
}

TEST(Password_Scanner, ARunOfBytesStopsWhereThePasswordEnds) {
    char buffer[KEZ_MAX_PASSWORD_LENGTH];
    Kez_Password_Scanner scanner;
    scanner.buffer = buffer;
    // Here the scanner gets everything in one call, unlike in scan(), and has to find the end
    // itself. It takes "secret12" and its newline, 8 + 1 = 9 bytes, and the second line is left
    // for whoever reads next.
    const std::string_view input = "secret12\nnext line\n";
    const int64_t consumed = kez_password_scan(
        scanner, {reinterpret_cast<const uint8_t *>(input.data()), input.size()});
    EXPECT_EQ(consumed, 9);
    EXPECT_TRUE(scanner.finished);
    // A finished scanner takes nothing more, so a further call can't change the password.
    EXPECT_EQ(kez_password_scan(scanner, {reinterpret_cast<const uint8_t *>(input.data()), input.size()}), 0);

    Kez_Password_Scanner failed;
    failed.buffer = buffer;
    // With the flag true the end counts as an abort, where a plain end with nothing typed would be
    // PASSWORD_INVALID.
    kez_password_scan_end(failed, true);
    EXPECT_EQ(failed.error, Kez_Cli_Error::PASSWORD_ABORT);
}
