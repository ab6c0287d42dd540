// Round trip of a hub request on a running server: the real tick loop (100 ticks a second) runs with -with_ipc in a
// child process of this program, and this process plays the hub over the two shared-memory channels of the server
// folder. The child counts its ticks in memory shared with this process.
//
// Goal, checked after the run (a missed one prints FAIL): a STATS request is answered within two ticks of the
// server (the worst of 500 round trips, counted as the ticks begun between placing the request and reading the
// answer). Reference: SERVER_STATS over TLS from a logged-in client of the same server, counted the same way.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_IPC.h"
#include "bench_reporter.h"

namespace {

constexpr int ROUNDS = 500;
constexpr int64_t GOAL_TICKS = 2;
constexpr double ANSWER_TIMEOUT_SECONDS = 5;

struct Round_Trips {
    int64_t worst_ticks = 0;
    double mean_ticks = 0;
    double mean_ms = 0;
    int64_t lost = 0;
};

struct Figures {
    Round_Trips hub;
    Round_Trips tcp;
} figures;

Kez_IPC hub;
Kez_IPC_Channel_Names hub_names;
std::unique_ptr<Server_Child> server_child;

// The server, with the hub's own channel made before it starts (its first answer attaches to it).
Server_Child &server() {
    if (!server_child) {
        server_child = std::make_unique<Server_Child>(
            [](const std::string &folder) {
                hub_names = kez_ipc_channel_names(folder, false);
                if (!kez_ipc_init(&hub, hub_names.reader, hub_names.writer, KEZ_IPC_SERVER_CHANNEL_BYTES))
                    std::abort();
            },
            std::vector<std::string>{"-with_ipc", "true"});
        // The server opens its channel just after it listens.
        const Clock::time_point start = Clock::now();
        while (!kez_ipc_connect(&hub)) {
            if (Clock::now() - start > std::chrono::seconds(10)) std::abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return *server_child;
}

// Runs `round_trip` ROUNDS times; each reports whether its answer came.
template <class Round_Trip>
Round_Trips measure(Round_Trip round_trip) {
    Round_Trips result;
    int64_t ticks_total = 0;
    double seconds_total = 0;
    int answered = 0;
    for (int i = 0; i < ROUNDS; i++) {
        const int64_t ticks_before = server().ticks_started();
        const Clock::time_point start = Clock::now();
        if (!round_trip()) {
            result.lost++;
            continue;
        }
        const int64_t ticks = server().ticks_started() - ticks_before;
        seconds_total += std::chrono::duration<double>(Clock::now() - start).count();
        ticks_total += ticks;
        result.worst_ticks = std::max(result.worst_ticks, ticks);
        answered++;
    }
    if (answered > 0) {
        result.mean_ticks = static_cast<double>(ticks_total) / answered;
        result.mean_ms = seconds_total * 1e3 / answered;
    }
    return result;
}

bool hub_stats_round_trip() {
    Kez_IPC_Request request;
    request.type = Kez_IPC_Request_Type::STATS;
    if (!kez_ipc_send(&hub, request)) return false;
    const Clock::time_point start = Clock::now();
    Kez_IPC_Message answer;
    while (!kez_ipc_update(&hub, &answer)) {
        if (Clock::now() - start > std::chrono::duration<double>(ANSWER_TIMEOUT_SECONDS)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return answer.response.request_id == request.id && answer.response.data.stats.process_id > 0;
}

void BM_Hub_Stats_Round_Trip(benchmark::State &state) {
    server();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        figures.hub = measure(hub_stats_round_trip);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_Server_Stats_Over_Tls(benchmark::State &state) {
    Protocol_Client &admin = server().admin();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        figures.tcp = measure([&] {
            return Protocol_Client::last(admin.call(protocol_request(Kez_Command_Type::SERVER_STATS))).error ==
                   Kez_Command_Error::NONE;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

BENCHMARK(BM_Hub_Stats_Round_Trip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Server_Stats_Over_Tls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    server_child.reset();
    kez_ipc_deinit(&hub);
    shm_unlink(hub_names.reader.c_str());
    shm_unlink(hub_names.writer.c_str());

    const Round_Trips &h = figures.hub;
    const Round_Trips &t = figures.tcp;
    std::printf("hub STATS round trip: worst of %d within %lld ticks, %.2f ticks and %.2f ms on average, %lld lost "
                "(SERVER_STATS over TLS: worst %lld ticks, %.2f ticks and %.2f ms on average) (goal <= %lld ticks) "
                "%s\n",
                ROUNDS, static_cast<long long>(h.worst_ticks), h.mean_ticks, h.mean_ms, static_cast<long long>(h.lost),
                static_cast<long long>(t.worst_ticks), t.mean_ticks, t.mean_ms, static_cast<long long>(GOAL_TICKS),
                h.worst_ticks <= GOAL_TICKS && h.lost == 0 && h.mean_ms > 0 ? "OK" : "FAIL");
    return 0;
}
