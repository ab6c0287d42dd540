// Logging in against the real server: `login_client` (tests/tools) does what a workspace command does, on a
// pseudo-terminal where a password is typed, with a HOME of the test's own (so kez_login.db and known_servers.db are
// the test's). What the server must hold beforehand (users, the bot token) comes through the protocol test client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Kez_Debug.h"
#include "Kez_Vault.h"
#include "log_capture.h"
#include "protocol_client.h"
#include "pty_session.h"
#include "test_support.h"

namespace {

const std::string LOGIN_CLIENT = std::string(KEZ_TOOLS_DIR) + "/login_client";
const std::string PROMPT = "Password (min 8 characters):";
const std::string CONFIRM = "Confirm Password:";
const std::string AUTHENTICATED_WITH_SAVED = "login_client: AUTHENTICATED (token: the rehashed saved login)";
const std::string PASSWORD = "kez-login-e2e-password";

std::string hex_word(uint64_t word, bool padded) {
    char text[17];
    std::snprintf(text, sizeof text, padded ? "%016llx" : "%llx", static_cast<unsigned long long>(word));
    return text;
}

std::string repeat(std::string_view piece, int times) {
    std::string all;
    for (int i = 0; i < times; i++) all += piece;
    return all;
}

mode_t test_file_mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A workspace folder with its workspace.cfg, and the HOME its commands run with.
class Login_Workspace {
public:
    Login_Workspace(const std::string &port, const std::string &email, uint64_t token = 0) {
        home_ = dir_.path() + "home";
        root_ = dir_.path() + "ws/";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(root_);
        edit([&](Kez_Client &client) {
            client.host = "127.0.0.1";
            client.port = port;
            client.email = email;
            client.token = token;
            client.workspace.version = KEZ_VERSION;
            client.workspace.log_level = Kez_Log_Level::DEBUG;
        });
    }

    const std::string &root() const { return root_; }
    std::string app_folder() const { return kez_app_folder_path(home_, {}); }
    std::string home_env() const { return "HOME=" + home_; }
    std::string login_db_path() const { return app_folder() + std::string(KEZ_LOGIN_DB_FILE_NAME); }
    uint64_t machine_id() const { return kez_generate_fingerprint_hash(app_folder()); }

    // Loads workspace.cfg (when there is one) into a client record, lets `change` edit it, and saves it.
    template <class Change>
    void edit(Change change) {
        Log_Capture quiet;
        Kez_Client client;
        client.workspace.path = root_;
        if (file_exists(root_ + ".kez/workspace.cfg")) {
            EXPECT_TRUE(kez_workspace_load(client.workspace).loaded);
        }
        change(client);
        EXPECT_TRUE(kez_workspace_save(client.workspace));
    }
    uint64_t server_uid() {
        uint64_t uid = 0;
        edit([&](Kez_Client &client) { uid = client.workspace.server_uid; });
        return uid;
    }

    // The saved logins of this HOME, read through the test's own application record.
    Kez_Login_Db saved_logins() {
        const std::string saved_path = app->app_data_path;
        app->app_data_path = app_folder();
        kez_app_forget_logins(app);
        kez_app_load_login_db(app);
        Kez_Login_Db logins = app->login_db;
        app->app_data_path = saved_path;
        return logins;
    }
    void save_logins(const Kez_Login_Db &logins) {
        const std::string saved_path = app->app_data_path;
        app->app_data_path = app_folder();
        app->login_db = logins;
        EXPECT_TRUE(kez_app_save_login_db(app));
        app->app_data_path = saved_path;
    }

    // Runs login_client on a pseudo-terminal.
    void start(Pty_Session &pty, const std::vector<std::string> &extra = {},
               void (*adjust)(termios &) = nullptr) {
        std::vector<std::string> args = {root_, "--seconds", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(pty.start(LOGIN_CLIENT, args, root_, {home_env()}, adjust));
    }
    // Runs login_client without a terminal, `input` on a pipe (or /dev/null when empty).
    Run_Result run(const std::string &input = {}) {
        return run_program(LOGIN_CLIENT, {root_, "--seconds", "120"}, root_, {home_env()}, input);
    }

    // Everything the workspace's logs hold (the current one and the copies of earlier runs).
    std::string logs() const {
        std::string all;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + ".kez/logs"))
            all += read_file(entry.path().string());
        return all;
    }

private:
    Temp_Dir dir_;
    std::string home_;
    std::string root_;
};

// A user the administrator adds, without a password yet.
void add_user(Running_Server &server, const std::string &email) {
    Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, email.substr(0, email.find('@')), 0};
    ASSERT_EQ(Protocol_Client::last(server.admin().call(std::move(add))).error, Kez_Command_Error::NONE);
}

// Every text a secret could be written as: the bytes themselves, and each word in decimal and hexadecimal.
std::vector<std::string> secret_forms(const Kez_Auth_Hash &hash) {
    std::vector<std::string> forms;
    for (uint64_t word : {hash.a, hash.b, hash.c, hash.d}) {
        forms.push_back(std::to_string(word));
        forms.push_back(hex_word(word, false));
        forms.push_back(hex_word(word, true));
    }
    return forms;
}

// One turn of a conversation on the terminal: wait for `shown` (after what the previous turn saw), then type `typed`.
struct Turn {
    std::string shown;
    std::string typed;
};
// Plays the turns in order; on a turn whose text never shows, adds a failure naming it and stops.
void converse(Pty_Session &pty, const std::vector<Turn> &turns) {
    size_t at = 0;
    for (const Turn &turn : turns) {
        at = pty.wait_for(turn.shown, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "never shown: " << turn.shown << "\n" << pty.output();
            return;
        }
        if (!turn.typed.empty()) pty.type(turn.typed);
    }
}

// Each occurrence of `prompt` in `output` is followed by the line break the hidden answer did not show.
void expect_line_break_after_each(const std::string &output, const std::string &prompt) {
    for (size_t at = output.find(prompt); at != std::string::npos; at = output.find(prompt, at + 1)) {
        const size_t after = at + prompt.size();
        if (after == output.size()) continue;  // still waiting for an answer
        EXPECT_EQ(output.substr(after, 2), "\r\n") << output;
    }
}

} // namespace

// A first login: the password asked twice, mistakes asked again in full, the token saved and used on the next run, a
// useless saved login ignored, a wrong password answered by a new connection; no secret in any log.
TEST(Client_Login_E2e, PasswordLoginSavesAToken) {
    Client_App app_record;
    Running_Server server;
    ASSERT_TRUE(server.start(server.process().arguments({"-log_level", "debug"}))) << server.process().console();
    add_user(server, "ann@kez.test");
    Login_Workspace ws(server.process().port_text(), "ann@kez.test");
    std::vector<std::string> secrets = {PASSWORD, "short12", "longpassword1", "longpassword2", "wrong-password"};
    for (const char *typed : {PASSWORD.c_str(), "wrong-password"})
        for (const std::string &form : secret_forms(kez_client_hash_password(typed))) secrets.push_back(form);

    {
        Pty_Session pty;
        ws.start(pty);
        // Mended: after a mistake the confirmation the server asked for is asked again.
        converse(pty, {{PROMPT, "short12\r"},
                       {"Error: Password doesn't match requirements (min 8 characters).", ""},
                       {PROMPT, "longpassword1\r"},
                       {CONFIRM, "longpassword2\r"},
                       {"Error: Passwords don't match.", ""},
                       {PROMPT, PASSWORD + "\r"},
                       {CONFIRM, PASSWORD + "\r"},
                       {AUTHENTICATED_WITH_SAVED, ""}});
        EXPECT_EQ(pty.wait_exit(), 0);
        EXPECT_NE(pty.output().find("Connected\r\n"), std::string::npos) << pty.output();
        for (const char *typed : {"short12", "longpassword", PASSWORD.c_str()})
            EXPECT_EQ(pty.output().find(typed), std::string::npos) << typed;
        expect_line_break_after_each(pty.output(), PROMPT);
        expect_line_break_after_each(pty.output(), CONFIRM);
        EXPECT_TRUE(pty.echo_is_on());
    }

    // The raw token is saved, 0600; the server keeps its rehashed form for this machine; the workspace knows the
    // server now.
    Kez_Login_Db logins = ws.saved_logins();
    ASSERT_EQ(logins.logins.size(), 1u);
    const Kez_Login &login = logins.logins[0];
    EXPECT_EQ(login.host, "127.0.0.1");
    EXPECT_EQ(login.port, server.process().port_text());
    EXPECT_EQ(login.email, "ann@kez.test");
    ASSERT_FALSE(kez_auth_hash_is_zero(login.token_hash));
    EXPECT_EQ(test_file_mode_of(ws.login_db_path()), 0600u);
    Dv_File vault_file = kez_read_dv(server.process().folder() + std::string(KEZ_VAULT_FILE_NAME), false);
    Kez_Vault vault;
    ASSERT_TRUE(kez_vault_decode(std::string_view(vault_file.buffer).substr(static_cast<size_t>(vault_file.offset)),
                                 vault_file.dv, vault));
    const Kez_Auth_Token *stored = kez_vault_get_token(vault, 2, ws.machine_id());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->hash, kez_server_rehash(login.token_hash));
    EXPECT_EQ(ws.server_uid(), server.admin().login_start.server_uid);
    EXPECT_EQ(test_file_mode_of(ws.root() + ".kez/workspace.cfg"), 0600u);
    for (const Kez_Auth_Hash &hash : {login.token_hash, kez_server_rehash(login.token_hash)})
        for (const std::string &form : secret_forms(hash)) secrets.push_back(form);

    // The saved token logs in without a prompt; no terminal is needed.
    Run_Result second = ws.run();
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_NE(second.output.find(AUTHENTICATED_WITH_SAVED), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("Password"), std::string::npos) << second.output;

    // A saved login whose token is all zero counts as none; the ring of this run is looked at too.
    logins.logins[0].token_hash = {};
    ws.save_logins(logins);
    const std::string ring_path = ws.root() + "ring.txt";
    {
        Pty_Session pty;
        ws.start(pty, {"--dump-ring", ring_path});
        converse(pty, {{PROMPT, PASSWORD + "\r"}});
        EXPECT_EQ(pty.wait_exit(), 0);
        EXPECT_NE(pty.output().find(AUTHENTICATED_WITH_SAVED), std::string::npos) << pty.output();
    }
    const Kez_Login_Db renewed = ws.saved_logins();
    ASSERT_EQ(renewed.logins.size(), 1u);
    ASSERT_FALSE(kez_auth_hash_is_zero(renewed.logins[0].token_hash));
    for (const Kez_Auth_Hash &hash : {renewed.logins[0].token_hash, kez_server_rehash(renewed.logins[0].token_hash)})
        for (const std::string &form : secret_forms(hash)) secrets.push_back(form);
    const std::string ring = read_file(ring_path);
    EXPECT_NE(ring.find("Connected"), std::string::npos) << ring;

    // Without kez_login.db: a wrong password is refused, the client connects again and asks again.
    std::filesystem::remove(ws.login_db_path());
    {
        Pty_Session pty;
        ws.start(pty);
        converse(pty, {{PROMPT, "wrong-password\r"},
                       {"[FAIL] LOGIN: LOGIN_INVALID_PASSWORD", ""},
                       {"Connecting ann@kez.test|127.0.0.1:", ""},
                       {PROMPT, PASSWORD + "\r"},
                       {AUTHENTICATED_WITH_SAVED, ""}});
        EXPECT_EQ(pty.wait_exit(), 0);
    }
    const Kez_Login_Db last = ws.saved_logins();
    ASSERT_EQ(last.logins.size(), 1u);
    for (const Kez_Auth_Hash &hash : {last.logins[0].token_hash, kez_server_rehash(last.logins[0].token_hash)})
        for (const std::string &form : secret_forms(hash)) secrets.push_back(form);

    // At level DEBUG, no log holds a password, its hash, a token or its rehashed form. (The server's log is written
    // out whole once it has stopped.)
    EXPECT_EQ(server.stop(), 0);
    const std::string workspace_logs = ws.logs();
    std::string server_logs;
    for (const auto &entry : std::filesystem::directory_iterator(server.process().folder() + "logs"))
        server_logs += read_file(entry.path().string());
    ASSERT_NE(workspace_logs.find("[DEBUG]"), std::string::npos);
    ASSERT_NE(server_logs.find("(LOGIN)"), std::string::npos);
    for (const std::string &secret : secrets) {
        EXPECT_EQ(workspace_logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ring.find(secret), std::string::npos) << secret;
        EXPECT_EQ(server_logs.find(secret), std::string::npos) << secret;
    }
}

namespace {

void signal_keys_off(termios &settings) { settings.c_lflag &= ~static_cast<tcflag_t>(ISIG); }
void echo_off(termios &settings) { settings.c_lflag &= ~static_cast<tcflag_t>(ECHO); }

} // namespace

// Interrupting a prompt never leaves the terminal without echo, and a terminal without echo keeps it so.
TEST(Client_Login_E2e, SignalsAtThePromptLeaveTheTerminalAsItWas) {
    Client_App app_record;
    Running_Server server;
    ASSERT_TRUE(server.start()) << server.process().console();
    add_user(server, "bob@kez.test");
    Login_Workspace ws(server.process().port_text(), "bob@kez.test");

    struct Ending {
        const char *name;
        int signal;        // sent by the test; 0: Ctrl+C typed
        int exit_status;
    } endings[] = {{"Ctrl+C", 0, KEZ_CRASH_EXIT_STATUS}, {"SIGTERM", SIGTERM, 128 + SIGTERM},
                   {"SIGQUIT", SIGQUIT, 128 + SIGQUIT}};
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.name);
        Pty_Session pty;
        ws.start(pty);
        ASSERT_NE(pty.wait_for(PROMPT), std::string::npos) << pty.output();
        pty.type("half");
        if (ending.signal == 0)
            pty.type("\x03");
        else
            pty.send_signal(ending.signal);
        EXPECT_EQ(pty.wait_exit(), ending.exit_status) << pty.output();
        EXPECT_TRUE(pty.echo_is_on());
        if (ending.signal == 0) {
            EXPECT_NE(pty.output().find("Got Ctrl+C signal"), std::string::npos);
        }
    }

    // Byte 3 with the terminal's signal keys off aborts the prompt, which comes again.
    {
        Pty_Session pty;
        ws.start(pty, {}, signal_keys_off);
        // The terminal hands the line over at end of line (^D here), as it does with any other byte.
        converse(pty, {{PROMPT, "abc\x03\x04"}, {"Error: User aborted.", ""}, {PROMPT, ""}});
        pty.send_signal(SIGTERM);
        EXPECT_EQ(pty.wait_exit(), 128 + SIGTERM);
        EXPECT_EQ(pty.settings().c_lflag & ISIG, 0u);
        EXPECT_TRUE(pty.echo_is_on());
    }

    // A terminal set to -echo beforehand is still -echo afterwards.
    {
        Pty_Session pty;
        ws.start(pty, {}, echo_off);
        converse(pty, {{PROMPT, PASSWORD + "\r"}, {CONFIRM, PASSWORD + "\r"}, {AUTHENTICATED_WITH_SAVED, ""}});
        EXPECT_EQ(pty.wait_exit(), 0);
        EXPECT_FALSE(pty.echo_is_on());
    }
}

TEST(Client_Login_E2e, APasswordIsNeverReadFromAPipe) {
    Client_App app_record;
    Running_Server server;
    ASSERT_TRUE(server.start(server.process().arguments({"-log_level", "debug"}))) << server.process().console();
    add_user(server, "cy@kez.test");
    Login_Workspace ws(server.process().port_text(), "cy@kez.test");
    Run_Result piped = ws.run(PASSWORD + "\n" + PASSWORD + "\n");
    EXPECT_EQ(piped.exit_status, 1) << piped.output;
    EXPECT_NE(piped.errors.find("Failed to get terminal settings (error -1), in order to be able to turn off echo for "
                                "your password to not be visible. For security reasons, aborting the login command."),
              std::string::npos)
        << piped.output;
    EXPECT_EQ(piped.output.find(PROMPT), std::string::npos);
    // The server's log is written out whole once it has stopped: the administrator's LOGIN is the only one.
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.process().log();
    EXPECT_NE(log.find("(LOGIN_START)"), log.rfind("(LOGIN_START)")) << log;
    EXPECT_EQ(log.find("(LOGIN) - time waiting"), log.rfind("(LOGIN) - time waiting")) << log;
}

TEST(Client_Login_E2e, BotLogsInWithTheBotToken) {
    Client_App app_record;
    Running_Server server;
    ASSERT_TRUE(server.start()) << server.process().console();
    Kez_Command_Request get = protocol_request(Kez_Command_Type::BOT_TOKEN_GET);
    Kez_Command_Response got = Protocol_Client::last(server.admin().call(std::move(get)));
    ASSERT_EQ(got.error, Kez_Command_Error::NONE);
    const uint64_t bot_token = got.data.bot_token_get.bot_token;
    ASSERT_NE(bot_token, 0u);

    Login_Workspace ws(server.process().port_text(), "bot");
    ws.edit([&](Kez_Client &client) { client.token = kez_bot_token_jumble(bot_token, ws.machine_id()); });
    Run_Result bot = ws.run();
    EXPECT_EQ(bot.exit_status, 0);
    EXPECT_NE(bot.output.find("login_client: AUTHENTICATED (token: the bot token)"), std::string::npos) << bot.output;
    EXPECT_EQ(bot.output.find("Password"), std::string::npos);
    EXPECT_FALSE(file_exists(ws.login_db_path()));

    // Only the three lower-case letters are the bot: "Bot" is an e-mail address nobody has.
    ws.edit([&](Kez_Client &client) { client.email = "Bot"; });
    Run_Result capital = ws.run();
    EXPECT_EQ(capital.exit_status, 0);
    EXPECT_NE(capital.errors.find("[FAIL] LOGIN_START: USER_UNKNOWN"), std::string::npos) << capital.errors;
    EXPECT_NE(capital.output.find("login_client: DISCONNECTED after 0 failed attempts"), std::string::npos)
        << capital.output;
    EXPECT_FALSE(file_exists(ws.login_db_path()));
}

// Nothing reaches a server whose certificate is not the one trusted before; a server with the trusted certificate
// but another identity is refused by the workspace before any credential is sent.
TEST(Client_Login_E2e, ServerIdentityAndPinnedCertificate) {
    Client_App app_record;
    Running_Server first;
    ASSERT_TRUE(first.start()) << first.process().console();
    add_user(first, "dee@kez.test");
    const std::string port = first.process().port_text();
    Login_Workspace ws(port, "dee@kez.test");
    {
        Pty_Session pty;
        ws.start(pty);
        converse(pty, {{PROMPT, PASSWORD + "\r"}, {CONFIRM, PASSWORD + "\r"}, {AUTHENTICATED_WITH_SAVED, ""}});
        EXPECT_EQ(pty.wait_exit(), 0);
    }
    const uint64_t first_uid = ws.server_uid();
    ASSERT_NE(first_uid, 0u);

    // The same certificate, another server: the identity check refuses it before LOGIN.
    {
        Running_Server third;
        ASSERT_TRUE(third.start(third.process().arguments({"-log_level", "debug"}))) << third.process().console();
        add_user(third, "dee@kez.test");
        const uint64_t third_uid = third.admin().login_start.server_uid;
        ASSERT_NE(third_uid, first_uid);
        ws.edit([&](Kez_Client &client) { client.port = third.process().port_text(); });
        Run_Result refused = ws.run();
        EXPECT_NE(refused.errors.find(tprint("Your workspace was setup with a server with a unique id (%) that doesn't "
                                             "match the unique id of the server you connected to (%).",
                                             first_uid, third_uid)),
                  std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("login_client: DISCONNECTED"), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("Password"), std::string::npos);
        EXPECT_EQ(third.stop(), 0);
        const std::string log = third.process().log();
        EXPECT_EQ(log.find("(LOGIN) - time waiting"), log.rfind("(LOGIN) - time waiting")) << "only the administrator's LOGIN";
        EXPECT_EQ(ws.server_uid(), first_uid);
        ws.edit([&](Kez_Client &client) { client.port = port; });
    }

    // Another certificate on the same address: refused in the handshake, nothing of the login is sent.
    first.stop();
    Server_Process second;
    const Tls_Test_Identity identity = tls_test_identity();
    std::filesystem::remove(second.folder() + "ssl_certificate.pem");
    std::filesystem::copy_file(identity.other_certificate_path, second.folder() + "ssl_certificate.pem");
    ASSERT_TRUE(second.start({"server", "-path", second.folder(), "-port", port, "-allow_non_empty_path", "true",
                              "-log_level", "debug"},
                             first.process().port()))
        << second.console();
    Run_Result pinned = ws.run();
    EXPECT_NE(pinned.errors.find("The server at 127.0.0.1:" + port + " presented a certificate (SHA-256 "),
              std::string::npos)
        << pinned.output;
    EXPECT_NE(pinned.errors.find("that differs from the one trusted before (SHA-256 "), std::string::npos);
    EXPECT_NE(pinned.errors.find(ws.app_folder() + std::string(KEZ_KNOWN_SERVERS_FILE_NAME)), std::string::npos);
    EXPECT_NE(pinned.output.find("login_client: DISCONNECTED after 1 failed attempts"), std::string::npos)
        << pinned.output;
    EXPECT_EQ(pinned.output.find("Password"), std::string::npos);
    second.stop();
    EXPECT_NE(second.log().find("Listening on port"), std::string::npos);
    EXPECT_EQ(second.log().find("(LOGIN_START)"), std::string::npos) << second.log();

    // The trusted server is accepted again.
    ASSERT_TRUE(first.start()) << first.process().console();
    Run_Result again = ws.run();
    EXPECT_NE(again.output.find(AUTHENTICATED_WITH_SAVED), std::string::npos) << again.output;
}

// The password byte rules once on a real terminal, its signal keys and line editing off so that bytes 3 and 127
// reach the program.
TEST(Client_Login_E2e, PasswordEdgesOnATerminal) {
    Temp_Dir dir;
    const std::string p128(128, 'x');
    struct Case {
        const char *name;
        std::string typed;
        std::string shown;  // "read: <error> <hex>"
    } cases[] = {
        {"8 bytes", "abcdefgh\r", "read: 0 6162636465666768"},
        {"7 bytes", "abcdefg\r", "read: 34 61626364656667"},
        {"128 bytes", p128 + "\r", "read: 0 " + repeat("78", 128)},
        {"129 bytes", p128 + "abcdefghi\r", ""},  // checked below with its follower
        {"rest of the long line", "", "read: 0 6263646566676869"},
        {"backspace on empty", "\b\babcdefgh\r", "read: 0 6162636465666768"},
        {"backspace in the middle", "abc\bdefghij\r", "read: 0 61626465666768696a"},
        {"end of input after 8", "abcdefgh\x04\x04", "read: 0 6162636465666768"},
        {"end of input after 3", "abc\x04\x04", "read: 34 616263"},
        {"byte 3", "abc\x03\x04", "read: 32 616263"},
        {"byte 127", "abcdefg\x7f\r", "read: 0 616263646566677f"},
    };
    std::filesystem::create_directories(dir.path() + "home");
    Pty_Session pty;
    ASSERT_TRUE(pty.start(LOGIN_CLIENT, {"--read-passwords", std::to_string(std::size(cases))}, dir.path(),
                          {"HOME=" + dir.path() + "home"}, [](termios &settings) {
                              settings.c_lflag &= ~static_cast<tcflag_t>(ISIG);
                              settings.c_cc[VERASE] = _POSIX_VDISABLE;
                          }));
    size_t at = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        at = pty.wait_for("Password:", at);
        ASSERT_NE(at, std::string::npos) << pty.output();
        pty.type(c.typed);
        if (c.shown.empty()) {
            at = pty.wait_for("read: 33 " + repeat("78", 128) + "\r\n", at);
        } else {
            at = pty.wait_for(c.shown + "\r\n", at);
        }
        ASSERT_NE(at, std::string::npos) << pty.output();
    }
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(pty.output().find("abcdefgh\r\n"), std::string::npos) << "a typed byte came back";
}
