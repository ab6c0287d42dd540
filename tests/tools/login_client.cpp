// A workspace command's login, for the end-to-end tests: it prepares the application record as the command line does
// (crash handling, the per-user folder of HOME, the command-line record, the saved logins), makes a client with
// kez_client_create, gives it the workspace of the folder named (its log opened and workspace.cfg loaded), connects,
// and pumps the connection at 60 ticks a second: the connection update, LOGIN_START when AUTHENTICATING is reached,
// one message per pass (each response matched to the oldest request awaiting one and handed to the error reaction or
// to the two login answers), the command line's login step while AUTHENTICATING with nothing awaiting (its errors
// printed as the command line prints them), the pending requests, the heartbeat when due.
//
// It ends with one line: "login_client: AUTHENTICATED (token: <whose>)" where <whose> says what the connection
// carries ("the rehashed saved login", "the bot token", "something else"), "login_client: DISCONNECTED after %
// failed attempts", or "login_client: GAVE UP" after --seconds (default 60). Exit status 0, or 1 when the workspace
// cannot be loaded (and wherever the command line itself ends the process).
//
//   login_client <workspace folder> [--seconds <n>] [--dump-ring <file>]
//       --dump-ring: the client logs to its memory ring (not the console) and writes the ring's lines to the file at
//       the end.
//   login_client --read-passwords <count>
//       Reads that many passwords at the prompt "Password:" and prints "read: <error> <hex of the bytes>" for each
//       (test only: the product never shows a password).
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Kez_Debug.h"
#include "Kez_Log.h"
#include "Kez_Network_Message.h"
#include "Kez_Vault.h"
#include "Runtime/Context.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"
#include "command_line_app.h"

namespace {

constexpr double TICK_SECONDS = 1.0 / 60;

void print_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void sleep_seconds(double seconds) {
    if (seconds <= 0) return;
    timespec pause{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(
                                                                       static_cast<time_t>(seconds))) * 1e9)};
    nanosleep(&pause, nullptr);
}


// Answers the oldest request awaiting one with `response`.
void handle_response(Kez_Client &client, Kez_Command_Response &response) {
    Kez_Connection &connection = client.connection;
    Kez_Command_Request *head = connection.requests.get_first();
    if (!head) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't process response % because it couldn't find request with id %",
                response.type, response.request_id);
        kez_connection_disconnect(&connection);
        return;
    }
    Kez_Command_Request request = std::move(*head);
    connection.requests.pop();
    if (response.error != Kez_Command_Error::NONE) {
        kez_client_handle_request_error(client, request, response);
    } else if (response.type == Kez_Command_Type::LOGIN_START) {
        kez_client_handle_login_start_response(client, request, response);
    } else if (response.type == Kez_Command_Type::LOGIN) {
        kez_client_handle_login_response(client, request, response);
    }
    kez_command_reset(request);
}

std::string whose_token(Kez_Client &client) {
    const Kez_Auth_Hash &hash = client.connection.auth_token.hash;
    if (client.email == "bot" && hash == Kez_Auth_Hash{client.token, 0, 0, 0}) return "the bot token";
    const Kez_Login *saved = kez_app_get_login(app, client.host, client.port, client.email);
    if (saved && hash == kez_server_rehash(saved->token_hash)) return "the rehashed saved login";
    return "something else";
}

int run_login(const std::string &folder, double seconds, const std::string &ring_file) {
    tool_prepare_command_line_app();
    const Kez_Logger_Output output = ring_file.empty() ? Kez_Logger_Output::CONSOLE : Kez_Logger_Output::MEMORY;
    app->cli->client = kez_client_create({}, {}, {}, output);
    Kez_Client &client = *app->cli->client;
    client.workspace.path = kez_get_normalized_directory_path_talloc(folder);
    if (!kez_log_open_file(&client.logger_data, client.workspace.path + ".kez/")) return 1;
    context.logger = logger<KEZ_CLIENT_LOG_MEMORY_ENTRIES>;
    context.logger_data = &client.logger_data;
    if (!kez_workspace_load(client.workspace).loaded) return 1;
    client.logger_data.filter_level = client.workspace.log_level;
    kez_client_connect(client);

    Kez_Connection &connection = client.connection;
    const double give_up = monotonic_seconds() + seconds;
    std::string outcome;
    while (outcome.empty()) {
        const double tick_end = monotonic_seconds() + TICK_SECONDS;
        const Temp_Storage::Mark mark = context.temporary_storage->mark();

        if (connection.state == Kez_Connection_State::AUTHENTICATING && connection.requests.count == 0) {
            const Kez_Cli_Error error = kez_cli_login(app->cli.get());
            if (error != Kez_Cli_Error::NONE) kez_cli_print_error(error);
        }
        const Kez_Connection_State before = connection.state;
        kez_connection_update(&connection);
        if (before == Kez_Connection_State::CONNECTING && connection.state == Kez_Connection_State::AUTHENTICATING)
            kez_client_login_start(client);
        if (before != Kez_Connection_State::DISCONNECTED && connection.state == Kez_Connection_State::DISCONNECTED) {
            kez_connection_log(connection, Kez_Log_Level::ERROR, "Disconnected from server");
            kez_client_request_reconnect(client);
        }
        Kez_Network_Message message;
        const Kez_Network_Message_Result read = kez_network_message_deserialize(&connection, &message);
        if (read == Kez_Network_Message_Result::CORRUPT_MESSAGE) {
            kez_connection_disconnect(&connection);
        } else if (read == Kez_Network_Message_Result::DESERIALIZED &&
                   message.type == Kez_Network_Message_Type::RESPONSE) {
            handle_response(client, message.response);
        }
        kez_command_reset(message.request);
        kez_command_reset(message.response);
        kez_notification_reset(message.notification);
        kez_client_handle_requests(client);
        if (kez_client_is_heartbeat_due(client)) kez_client_push_heartbeat_notification(client);

        if (connection.state == Kez_Connection_State::AUTHENTICATED)
            outcome = tprint("login_client: AUTHENTICATED (token: %)", whose_token(client));
        else if (connection.state == Kez_Connection_State::DISCONNECTED)
            outcome = tprint("login_client: DISCONNECTED after % failed attempts", client.times_failed_reconnection);
        else if (monotonic_seconds() > give_up)
            outcome = "login_client: GAVE UP";
        context.temporary_storage->release(mark);
        sleep_seconds(tick_end - monotonic_seconds());
    }
    print_line(outcome);

    if (!ring_file.empty() && client.logger_data.memory_buffer) {
        std::string lines;
        const auto &ring = *client.logger_data.memory_buffer;
        for (int64_t i = 0; i < ring.count; i++) {
            lines += ring.buffer[static_cast<size_t>((ring.first + i) % KEZ_CLIENT_LOG_MEMORY_ENTRIES)].msg;
            lines += '\n';
        }
        if (std::FILE *file = std::fopen(ring_file.c_str(), "wb")) {
            std::fwrite(lines.data(), 1, lines.size(), file);
            std::fclose(file);
        }
    }
    kez_client_destroy(app->cli->client, true);
    return 0;
}

int run_read_passwords(int64_t count) {
    tool_prepare_command_line_app();
    for (int64_t i = 0; i < count; i++) {
        const Temp_Storage::Mark mark = context.temporary_storage->mark();
        Kez_Cli_Password read = kez_cli_read_password_talloc(app->cli.get(), "Password:");
        std::string hex;
        for (char c : read.password) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
            hex += pair;
        }
        print_line(tprint("read: % %", static_cast<int>(read.error), hex));
        context.temporary_storage->release(mark);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--read-passwords") return run_read_passwords(std::stoll(args[1]));
    if (args.empty()) {
        std::fprintf(stderr, "usage: login_client <workspace folder> [--seconds <n>] [--dump-ring <file>]\n");
        return 2;
    }
    double seconds = 60;
    std::string ring_file;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--seconds") seconds = std::stod(args[i + 1]);
        if (args[i] == "--dump-ring") ring_file = args[i + 1];
    }
    return run_login(args[0], seconds, ring_file);
}
