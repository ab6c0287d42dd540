// A server started in the test's own process by its own start-up (kez_server_init) on a temporary folder, with its
// TLS identity copied in and an ephemeral loopback port; connections in the states the dispatcher hands to the login
// and user handlers; and the watch that no credential reaches a log.
//
// Every credential a test makes or receives, and every one the vault holds at the end, is watched: when the test
// ends, no line it logged and no line of the server's log file may hold one of their words in decimal or
// hexadecimal, nor the bot token's text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "Kez_Vault.h"
#include "credential_watch.h"
#include "log_capture.h"
#include "test_support.h"
#include "tls_test_identity.h"

// Distinct, large, random-looking words (splitmix64), so that none can pass for a small number in a log line.
inline uint64_t test_word(uint64_t n) {
    uint64_t z = n * 0x9e3779b97f4a7c15 + 0x2545f4914f6cdd1d;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// What a client would send as the hash of password number n.
inline Kez_Auth_Hash test_password(uint64_t n) {
    return {test_word(4 * n), test_word(4 * n + 1), test_word(4 * n + 2), test_word(4 * n + 3)};
}

inline mode_t file_mode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The identity of the file at `path`: a rewrite (new file renamed into place) changes it.
inline ino_t file_inode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Server_Admin_Test : public testing::Test {
protected:
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        app_.mode = Kez_Mode::SERVER;
        app_.version = KEZ_VERSION;
        folder_ = dir_.path() + "srv/";
        std::filesystem::create_directories(folder_);
        Tls_Test_Identity identity = tls_test_identity();
        std::filesystem::copy_file(identity.key_path, folder_ + "ssl_private_key.pem");
        std::filesystem::copy_file(identity.certificate_path, folder_ + "ssl_certificate.pem");
        setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    }

    void TearDown() override {
        if (app->server) {
            for (const Kez_User_Auth &auth : server().vault.user_auths) {
                watch(auth.password_hash);
                for (const Kez_Auth_Token &token : auth.tokens) watch(token.hash);
            }
            watch_bot_token(server().vault.bot_token);
        }
        std::string logged = capture_ ? capture_->text() : std::string();
        capture_.reset();
        if (app->server) {
            kez_log_flush(&server().logger_data);
            logged += read_file(folder_ + "logs/log.txt");
        }
        expect_no_credential_in(logged);
        connections_.clear();
        kez_server_deinit();
        kez_server_release();
        clock_release();
        unsetenv(KEZ_TEST_BIND_ADDRESS_VARIABLE);
        app = saved_app_;
    }

    // Starts the server on the folder; from then on the test's log lines are captured. False when start-up failed
    // (its log file then tells why: start_log()).
    bool start() {
        Kez_Server_Init_Args args;
        args.port = "0";
        args.path = folder_;
        args.logger_output = Kez_Logger_Output::NONE;
        if (!kez_server_init(args)) return false;
        capture_.emplace();
        return true;
    }
    std::string start_log() {
        if (app->server) kez_log_flush(&server().logger_data);
        return read_file(folder_ + "logs/log.txt");
    }
    Kez_Server &server() { return *app->server; }
    Log_Capture &capture() { return *capture_; }
    std::string vault_path() const { return folder_ + "vault.db"; }

    // A connection that has finished its handshake, or one already logged in as `user_id`.
    Kez_Connection *connect() {
        connections_.push_back(kez_connection_create());
        Kez_Connection *connection = connections_.back().get();
        connection->id = ++last_connection_id_;
        connection->state = Kez_Connection_State::AUTHENTICATING;
        return connection;
    }
    Kez_Connection *connect_as(uint32_t user_id) {
        Kez_Connection *connection = connect();
        connection->user_id = user_id;
        connection->state = Kez_Connection_State::AUTHENTICATED;
        return connection;
    }

    // Users 1..n as an administrator (user 1, the first one, who brings the bot user) would add them.
    void add_users(const std::vector<Kez_User_Data> &users) {
        Kez_Connection *admin = connect_as(1);
        for (const Kez_User_Data &user : users)
            ASSERT_EQ(Kez_Command_Error::NONE, kez_server_add_user(&server(), admin, user).error) << user.email;
    }

    Kez_Command_Error login_start(Kez_Connection *connection, const std::string &email, uint64_t machine_id,
                                  Kez_Login_Start_Response *out = nullptr, App_Version version = KEZ_VERSION) {
        Kez_Login_Start_Request request{email, machine_id, version};
        Kez_Login_Start_Response response;
        Kez_Command_Error error = kez_server_login_start(&server(), connection, &request, &response);
        if (out) *out = response;
        return error;
    }
    Kez_Command_Error login(Kez_Connection *connection, Kez_Login_Hash_Type type, const Kez_Auth_Hash &hash,
                            uint64_t machine_id, Kez_Login_Response *out = nullptr) {
        watch(hash);
        Kez_Login_Request request;
        request.machine_id = machine_id;
        request.hash = hash;
        request.hash_type = type;
        Kez_Login_Response response;
        Kez_Command_Error error = kez_server_login(&server(), connection, &request, &response);
        watch(response.new_token_hash);
        if (out) *out = response;
        return error;
    }
    // LOGIN_START and a PASSWORD login; the raw token the server issued.
    Kez_Auth_Hash password_login(Kez_Connection *connection, const std::string &email, const Kez_Auth_Hash &password,
                                 uint64_t machine_id) {
        EXPECT_EQ(Kez_Command_Error::NONE, login_start(connection, email, machine_id));
        Kez_Login_Response response;
        EXPECT_EQ(Kez_Command_Error::NONE,
                  login(connection, Kez_Login_Hash_Type::PASSWORD, password, machine_id, &response));
        return response.new_token_hash;
    }
    uint64_t get_bot_token(Kez_Connection *connection, bool generate, Kez_Command_Error expected = {}) {
        Kez_Bot_Token_Get_Request request{generate};
        Kez_Bot_Token_Get_Response response;
        EXPECT_EQ(expected, kez_server_get_bot_token(&server(), connection, &request, &response));
        watch_bot_token(response.bot_token);
        return response.bot_token;
    }

    void watch(const Kez_Auth_Hash &hash) { credentials_.watch(hash); }
    void watch_bot_token(uint64_t bot_token) { credentials_.watch_bot_token(bot_token); }
    void expect_no_credential_in(const std::string &logged) { credentials_.expect_none_in(logged); }

    Context_Scope scope_;
    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Temp_Dir dir_;
    std::string folder_;
    std::optional<Log_Capture> capture_;
    std::vector<std::unique_ptr<Kez_Connection>> connections_;
    uint64_t last_connection_id_ = 0;
    Credential_Watch credentials_;
};
