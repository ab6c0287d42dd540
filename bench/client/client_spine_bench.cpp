// The workspace client's tick against the real server (server_child.h: the server loop in a child process, the
// client here in this process's one thread), logged in as a user of its own:
// - an idle tick: 10,000 ticks of kez_client_update with nothing to do (one pass each), beside the transport's own
//   update of the same connection (kez_connection_update) as the reference. Goal: at most 20 us a tick on average.
// - 20,000 LOGOUT requests pushed as fast as the client can write them and all answered, ticking as a command does,
//   beside the protocol test client sending the same requests to the same server. Goal: at least 70 % of its rate.
// - a command's end: `connect` of a workspace (kez_cli_create_client_from_workspace, then the command line's update
//   at 60 ticks a second, as the tick loop runs it) on the saved token. Goal: the run ends at most 30 ms after the tick
//   that handled the LOGIN answer (the admin-log sync that LOGIN starts is answered in between).
// Run it pinned to one core (taskset -c 3); after the table a summary prints the figures and FAIL for a missed goal.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "bench_client.h"
#include "cli_command.h"
#include "server_child.h"
// The tests' support code, compiled once into this program (server_child.h uses it).
#include "test_support.cpp"

namespace {

constexpr int64_t IDLE_TICKS = 10'000;
constexpr double IDLE_TICK_GOAL_SECONDS = 20e-6;
constexpr int64_t LOGOUTS = 20'000;
constexpr double LOGOUT_GOAL_RATIO = 0.7;
constexpr double TICK_SECONDS = 1.0 / 60;
constexpr double CONNECT_END_GOAL_SECONDS = 0.030;

struct Figures {
    double idle_tick_seconds = 0;
    double transport_update_seconds = 0;
    double client_logouts_per_second = 0;
    double protocol_logouts_per_second = 0;
    double connect_end_seconds = -1;
} figures;

const char *verdict(bool ok) { return ok ? "ok" : "FAIL"; }

// A client of the server logged in as a user of its own (its first login sets the password).
std::unique_ptr<Kez_Client> logged_in_client(Server_Child &server) {
    const std::string email = "spine@kez.test";
    return bench_first_login(server, email, "spine", "spine-bench-password", true);
}

void BM_Idle_Client_Tick(benchmark::State &state) {
    Server_Child server;
    std::unique_ptr<Kez_Client> client = logged_in_client(server);
    // What arrives after the login (the locks notification) is read first.
    for (int i = 0; i < 100; i++) kez_client_update(*client, 0);
    app->frame_end_time = 0;
    for (auto _ : state) {
        const double start = monotonic_seconds();
        for (int64_t i = 0; i < IDLE_TICKS; i++) kez_client_update(*client, static_cast<float>(TICK_SECONDS));
        figures.idle_tick_seconds = (monotonic_seconds() - start) / IDLE_TICKS;
        const double reference_start = monotonic_seconds();
        for (int64_t i = 0; i < IDLE_TICKS; i++) kez_connection_update(&client->connection);
        figures.transport_update_seconds = (monotonic_seconds() - reference_start) / IDLE_TICKS;
    }
    if (client->connection.state != Kez_Connection_State::AUTHENTICATED) state.SkipWithError("connection lost");
    kez_client_destroy(client, false);
}

void BM_Logouts(benchmark::State &state) {
    Server_Child server;
    std::unique_ptr<Kez_Client> client = logged_in_client(server);
    std::vector<Protocol_Client *> reference = server.logged_in_clients(2);
    Protocol_Client &protocol = *reference[1];
    for (auto _ : state) {
        // The client: every request pushed at once (those the connection cannot take wait), then ticked as a command
        // is until every answer is in.
        double start = monotonic_seconds();
        for (int64_t i = 0; i < LOGOUTS; i++) {
            Kez_Command_Request logout;
            logout.type = Kez_Command_Type::LOGOUT;
            kez_client_push_request(*client, logout);
        }
        while (!client->requests.entries.empty() || client->connection.requests.count > 0) {
            app->frame_end_time = monotonic_seconds() + TICK_SECONDS;
            kez_client_update(*client, static_cast<float>(TICK_SECONDS));
            if (client->connection.state != Kez_Connection_State::AUTHENTICATED) {
                state.SkipWithError("connection lost");
                return;
            }
        }
        figures.client_logouts_per_second = LOGOUTS / (monotonic_seconds() - start);

        start = monotonic_seconds();
        uint64_t last = 0;
        for (int64_t i = 0; i < LOGOUTS; i++) last = protocol.send(protocol_request(Kez_Command_Type::LOGOUT));
        protocol.wait_for(last, 60);
        figures.protocol_logouts_per_second = LOGOUTS / (monotonic_seconds() - start);
    }
    kez_client_destroy(client, false);
}


void BM_Connect_Ends(benchmark::State &state) {
    Server_Child server;
    // The password login saves the user's token, which the command's connect then uses.
    std::unique_ptr<Kez_Client> first = logged_in_client(server);
    kez_client_destroy(first, false);
    Temp_Dir folder;
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(folder.path().c_str()) != 0) std::abort();
    {
        Kez_Client &setup = *kez_cli_create_client_from_workspace(false, false, true, true).client;
        setup.host = "127.0.0.1";
        setup.port = std::to_string(server.port());
        setup.email = "spine@kez.test";
        kez_workspace_save(setup.workspace);
        kez_client_destroy(app->cli->client, false);
    }
    for (auto _ : state) {
        Kez_Client &client = *kez_cli_create_client_from_workspace(false, true, true, true).client;
        context.logger = bench_quiet_sink;
        const double seconds = run_cli_command_from_login(client);
        if (seconds >= 0) figures.connect_end_seconds = seconds;
        end_cli_command();
    }
    if (chdir(previous) != 0) std::abort();
}

BENCHMARK(BM_Idle_Client_Tick)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Logouts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Connect_Ends)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv)) return 1;

    if (figures.idle_tick_seconds > 0) {
        std::printf("idle authenticated client: %.2f us a tick over %lld ticks (the transport's update alone %.2f us) "
                    "(goal <= %.0f us) %s\n",
                    figures.idle_tick_seconds * 1e6, static_cast<long long>(IDLE_TICKS),
                    figures.transport_update_seconds * 1e6, IDLE_TICK_GOAL_SECONDS * 1e6,
                    verdict(figures.idle_tick_seconds <= IDLE_TICK_GOAL_SECONDS));
    }
    if (figures.client_logouts_per_second > 0 && figures.protocol_logouts_per_second > 0) {
        const double ratio = figures.client_logouts_per_second / figures.protocol_logouts_per_second;
        std::printf("%lld LOGOUT answered: client %.0f a second, protocol test client %.0f a second, ratio %.1f %% "
                    "(goal >= %.0f %%) %s\n",
                    static_cast<long long>(LOGOUTS), figures.client_logouts_per_second,
                    figures.protocol_logouts_per_second, ratio * 100, LOGOUT_GOAL_RATIO * 100,
                    verdict(ratio >= LOGOUT_GOAL_RATIO));
    }
    if (figures.connect_end_seconds >= 0) {
        std::printf("connect on the saved token: the run ended %.1f ms after the tick that handled the LOGIN answer "
                    "(goal <= %.0f ms) %s\n",
                    figures.connect_end_seconds * 1e3, CONNECT_END_GOAL_SECONDS * 1e3,
                    verdict(figures.connect_end_seconds <= CONNECT_END_GOAL_SECONDS));
    }
    return 0;
}
