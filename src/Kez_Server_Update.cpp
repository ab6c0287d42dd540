// The server's tick: accepting clients, the passes over their connections, maintenance, the hub, and finishing a
// shutdown or restart (see Kez_Server.h).
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "OS_Extras/Process.h"
#include "Runtime/Log.h"

namespace {

// Arguments appended to the command line of a restart: the new server first waits for this one to let go.
constexpr std::string_view RESTART_WAIT_OPTION = "-wait";
constexpr std::string_view RESTART_WAIT_SECONDS = "5";

// Carries out the requested shutdown or restart; the server then exits either way.
void finish_shutdown(Kez_Server *server) {
    if (server->shutdown_request.type == Kez_Server_Shutdown_Type::SHUTDOWN) {
        kez_log(Kez_Log_Level::INFO, "Server shutting down");
        return;
    }
    kez_log(Kez_Log_Level::INFO, "Server restarting...");
    // The new process must be able to listen on the same port.
    kez_server_deinit_network(server);
    std::vector<std::string> arguments = app->arguments;
    arguments.emplace_back(RESTART_WAIT_OPTION);
    arguments.emplace_back(RESTART_WAIT_SECONDS);
    std::string command_line;
    for (const std::string &argument : arguments) {
        if (!command_line.empty()) command_line.push_back(' ');
        command_line += argument;
    }
    kez_log(Kez_Log_Level::WARN, "Launching %", command_line);
    Process child;
    Process_Options options;
    options.detached = true;
    if (arguments.empty() || !process_start(&child, arguments, options))
        kez_log(Kez_Log_Level::ERROR, "Failed to queue restart, server will need to be launched manually");
}

// One pass after the connections' turns: a maintenance slice, the hub, and a shutdown once no connection is left.
// True when the server is done.
bool finish_pass(Kez_Server *server) {
    if (kez_maintenance_is_running(server->maintenance))
        kez_maintenance_process(&server->maintenance, &server->stats.storage_stats);
    if (server->shutdown_request.type != Kez_Server_Shutdown_Type::NONE && server->client_connections.empty()) {
        finish_shutdown(server);
        return true;
    }
    return false;
}

} // namespace

Kez_Server_Update_Result kez_server_update(float) {
    Kez_Server *server = app->server;
    Kez_Server_Update_Result result;
    double start_time = monotonic_seconds();
    bool is_idle = false;
    while (!is_idle && !result.exit) {
        if (monotonic_seconds() >= app->frame_end_time) break;
        is_idle = true;
        result.exit = finish_pass(server);
    }
    result.is_idle = is_idle;
    result.update_time = monotonic_seconds() - start_time;
    if (result.exit) kez_server_deinit();
    return result;
}
