// A user of the bench's server as the command line's client meets it: its first login, which sets its password and
// saves its login token, a workspace folder of that server and a command's handler run in it to its end; and the main
// of a benchmark program run as a client.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Kez_Server.h"
#include "Kez_Workspace.h"
#include "cli_command.h"
#include "server_child.h"
#include "test_support.h"

// Adds a Normal user `email` named `username`, trusts the server's certificate and logs the user in once on a client
// of its own with `password` (saving the token the commands after it use); that client, logged in with nothing
// awaited. Aborts when any of it fails.
inline std::unique_ptr<Kez_Client> bench_first_login(Server_Child &server, const std::string &email,
                                                     const std::string &username, const std::string &password,
                                                     bool auto_sync) {
    Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, username, 0};
    if (Protocol_Client::last(server.admin().call(std::move(add))).error != Kez_Command_Error::NONE) std::abort();
    if (!protocol_trust_certificate(server.port(), server.folder() + "ssl_certificate.pem")) std::abort();
    std::unique_ptr<Kez_Client> client =
        kez_client_create("127.0.0.1", std::to_string(server.port()), email, Kez_Logger_Output::NONE);
    if (!auto_sync) client->workspace.auto_sync = false;
    kez_client_connect(*client);
    bool password_sent = false;
    app->frame_end_time = 0;
    const bool logged_in = wait_until(
        [&] {
            kez_client_update(*client, 0);
            if (!password_sent && client->login_state != Kez_Login_State::NONE) {
                kez_client_login(*client, password);
                password_sent = true;
            }
            return client->connection.state == Kez_Connection_State::AUTHENTICATED &&
                   client->connection.requests.count == 0;
        },
        60);
    if (!logged_in) std::abort();
    return client;
}

// Makes the current folder a workspace of the server for `email` (its settings saved, the setup's client ended).
inline void bench_make_workspace(Server_Child &server, const std::string &email) {
    Kez_Client &setup = *kez_cli_create_client_from_workspace(false, false, true, true).client;
    setup.host = "127.0.0.1";
    setup.port = std::to_string(server.port());
    setup.email = email;
    kez_workspace_save(setup.workspace);
    end_cli_command();
}

inline void bench_quiet_sink(std::string_view, void *, Log_Info) {}

// The current folder for a while.
class In_Folder {
public:
    explicit In_Folder(const std::string &folder) {
        if (!getcwd(previous_, sizeof previous_) || chdir(folder.c_str()) != 0) std::abort();
    }
    ~In_Folder() {
        if (chdir(previous_) != 0) std::abort();
    }
    In_Folder(const In_Folder &) = delete;
    In_Folder &operator=(const In_Folder &) = delete;

private:
    char previous_[4096];
};

// Runs a command's handler in the current folder and ticks it to its end (`after_tick()` after every tick), every
// line it logs after its handler going to `sink` (also the sink left installed); its seconds, handler included.
// Aborts when the handler refuses `params`.
template <class After_Tick>
double bench_run_cli_handler(Kez_Cli_Handler handler, std::vector<std::string_view> params, Logger_Proc sink,
                             After_Tick after_tick) {
    const double start = monotonic_seconds();
    if (handler(params).error != Kez_Cli_Error::NONE) std::abort();
    context.logger = sink;
    run_cli_command(after_tick);
    const double seconds = monotonic_seconds() - start;
    end_cli_command();
    context.logger = sink;
    return seconds;
}
inline double bench_run_cli_handler(Kez_Cli_Handler handler, std::vector<std::string_view> params, Logger_Proc sink) {
    return bench_run_cli_handler(handler, std::move(params), sink, [] {});
}

// Runs the benchmarks the command line names as a client program: stored files in memory where the machine allows,
// servers bound to loopback, an application record (with the command line's record for `with_cli`) and every log
// line to `logger`. False when the command line holds an option the benchmark library does not know.
inline bool bench_run_as_client(int &argc, char **argv, Logger_Proc logger = bench_quiet_sink, bool with_cli = false) {
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    if (with_cli) app->cli = std::make_unique<Kez_Cli>();
    context.logger = logger;
    context.log_level = 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}
