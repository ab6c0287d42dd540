// A repeat command's fixed cost at the connection, with a full TLS handshake (the server signs with its 4,096-bit RSA
// key) beside one that resumes the session saved by the last connection (the server opens its own ticket; no
// certificate, no signature). The two kinds alternate, round after round, so that both see the same machine:
// - through the real server in a child process (its own tick loop): the time from the TCP connect to the completed
//   handshake, and to the completed login (LOGIN_START, then a TOKEN login with the machine and token of an earlier
//   login, as a repeat command's is). The client is the tests' protocol client through the program's network layer,
//   which offers the saved session;
// - the handshake alone: both ends in this process, stepped in turn without any tick, so that nothing but the
//   handshake's own work and the loopback is measured.
//
// Goal, checked after the run (a missed one prints FAIL): the resumed median of connect-to-login within 25 % of the
// full one. The other two ratios are printed beside it: the handshake's share of the fixed cost, and what the rest
// (the server's ticks, the login) leaves of it.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loopback.h"
#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_App.h"
#include "Kez_Network.h"
#include "Kez_Server.h"
#include "bench_reporter.h"

namespace {

constexpr int ROUNDS = 20;
constexpr double GOAL_RATIO = 0.25;

// Medians in seconds, full and resumed.
struct Pair_Figures {
    double full = 0;
    double resumed = 0;
    int resumed_rounds = 0;  // rounds whose second handshake did resume
};
Pair_Figures to_handshake, to_login, handshake_alone;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string sessions_path() { return app->app_data_path + std::string(KEZ_TLS_SESSIONS_FILE_NAME); }

bool resumed(const Kez_Socket &socket) {
    return socket.ssl && socket.ssl->certificate_fingerprint.empty() && !socket.ssl->offered_fingerprint.empty();
}

struct Login_Times {
    double handshake = 0;
    double login = 0;
    bool resumed = false;
};

// Connects and logs the administrator in again; both times from the start.
Login_Times connect_and_login(Server_Child &server, uint64_t machine_id, const Kez_Auth_Hash &token) {
    Login_Times times;
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Protocol_Client> client = server.connect();
    if (!client) std::abort();
    times.handshake = seconds_since(start);
    client->set_machine_id(machine_id);
    client->set_raw_token(token);
    if (client->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
    times.login = seconds_since(start);
    times.resumed = resumed(client->connection().socket);
    return times;
}

void BM_Connect_To_Login(benchmark::State &state) {
    for (auto _ : state) {
        Server_Child server;
        const Kez_Auth_Hash token = server.admin().raw_token();
        const uint64_t machine_id = server.admin().machine_id();
        std::vector<double> handshake_full, handshake_resumed, login_full, login_resumed;
        double total = 0;
        for (int round = 0; round < ROUNDS; round++) {
            std::filesystem::remove(sessions_path());
            const Login_Times full = connect_and_login(server, machine_id, token);
            if (full.resumed) std::abort();
            const Login_Times again = connect_and_login(server, machine_id, token);
            handshake_full.push_back(full.handshake);
            handshake_resumed.push_back(again.handshake);
            login_full.push_back(full.login);
            login_resumed.push_back(again.login);
            to_login.resumed_rounds += again.resumed ? 1 : 0;
            total += full.login + again.login;
        }
        state.SetIterationTime(total);
        to_handshake = {median(handshake_full), median(handshake_resumed), to_login.resumed_rounds};
        to_login.full = median(login_full);
        to_login.resumed = median(login_resumed);
    }
}

// One handshake with both ends here: the seconds from the connect to its end, and whether it resumed.
std::pair<double, bool> handshake_here(Kez_Network *server_network, Kez_Server *server) {
    const Clock::time_point start = Clock::now();
    Kez_Socket client, accepted;
    const std::string port = loopback_bound_port(server->listen_socket.handle);
    if (!kez_network_connect(&client, "127.0.0.1", port, /*with_ssl=*/true)) std::abort();
    if (!loopback_wait_for([&] { return kez_network_accept(server, &accepted); }, {server->listen_socket.handle}))
        std::abort();
    if (kez_network_setup_ssl(server_network, &accepted, Kez_Network_Role::SERVER).error != 0) std::abort();
    int32_t client_result = MBEDTLS_ERR_SSL_WANT_READ, server_result = MBEDTLS_ERR_SSL_WANT_READ;
    loopback_wait_for(
        [&] {
            if (mbedtls_is_would_block(client_result)) client_result = kez_network_handshake(&client);
            if (mbedtls_is_would_block(server_result)) server_result = kez_network_handshake(&accepted);
            return !mbedtls_is_would_block(client_result) && !mbedtls_is_would_block(server_result);
        },
        {client.handle, accepted.handle});
    if (client_result != 0 || server_result != 0) std::abort();
    return {seconds_since(start), resumed(client)};
}

void BM_Handshake_Alone(benchmark::State &state) {
    for (auto _ : state) {
        Kez_Network server_network;
        if (!kez_network_init(&server_network, KEZ_NETWORK_SERVER_LABEL,
                              bench_identity_folder() + "ssl_private_key.pem",
                              bench_identity_folder() + "ssl_certificate.pem"))
            std::abort();
        Kez_Server server;
        Kez_Listen_Result listening = kez_network_listen("0", /*use_ipv6=*/false, "127.0.0.1");
        if (listening.error != 0) std::abort();
        server.listen_socket = std::move(listening.socket);
        std::vector<double> full, again;
        double total = 0;
        for (int round = 0; round < ROUNDS; round++) {
            std::filesystem::remove(sessions_path());
            const auto [full_seconds, full_resumed] = handshake_here(&server_network, &server);
            if (full_resumed) std::abort();
            const auto [again_seconds, did_resume] = handshake_here(&server_network, &server);
            full.push_back(full_seconds);
            again.push_back(again_seconds);
            handshake_alone.resumed_rounds += did_resume ? 1 : 0;
            total += full_seconds + again_seconds;
        }
        state.SetIterationTime(total);
        handshake_alone.full = median(full);
        handshake_alone.resumed = median(again);
    }
}

BENCHMARK(BM_Connect_To_Login)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Handshake_Alone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void print_pair(const char *what, const Pair_Figures &figures, bool with_goal) {
    if (figures.full <= 0) return;
    const double ratio = figures.resumed / figures.full;
    std::printf("%s over %d rounds: full handshake median %.2f ms; resumed session median %.2f ms (%d of %d rounds "
                "resumed) = %.1f %% of the full one",
                what, ROUNDS, figures.full * 1e3, figures.resumed * 1e3, figures.resumed_rounds, ROUNDS, ratio * 100);
    if (with_goal)
        std::printf(" (goal <= %.0f %%) %s", GOAL_RATIO * 100,
                    verdict(ratio <= GOAL_RATIO && figures.resumed_rounds == ROUNDS));
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    print_pair("connect to login through the server", to_login, true);
    print_pair("connect to handshake through the server", to_handshake, false);
    print_pair("the handshake alone, both ends in one process", handshake_alone, false);
    return 0;
}
