// Speed of the client's request path: 1,000,000 small requests (SHELVE_ABORT, an 8-byte body) pushed through
// kez_client_push_request into a connection that takes 256 at a time (its ring of requests awaiting answers): after the
// first 256, every request waits in the client's pending list, and each 256 that wait go out through
// kez_client_handle_requests once the benchmark has drained the connection (answers popped, outgoing ring emptied as a
// flush would). Reference, in the
// same run: the same requests pushed straight with kez_connection_push_request, drained the same way.
//
// Goal: the client's path keeps at least 80 % of the reference's rate. Run it pinned to one core (taskset -c 3).
// After the benchmark table a summary prints both rates, their ratio and FAIL when the goal is missed.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Connection.h"
#include "Runtime/Context.h"

namespace {

constexpr int64_t REQUESTS = 1'000'000;
constexpr double GOAL_RATIO = 0.8;

Kez_Command_Request small_request() {
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_ABORT;
    request.data.shelve_abort.shelve_id = 7;
    return request;
}

// What answers and a flush would do: every request awaiting an answer is answered, the outgoing bytes are gone.
void drain(Kez_Connection &connection) {
    Queue<Kez_Command_Request> &ring = connection.requests;
    while (ring.count > 0) {
        kez_command_reset(*ring.get_first());
        ring.pop();
    }
    connection.socket.outgoing_buffer.cursor = 0;
    connection.socket.outgoing_buffer.length = 0;
}

void BM_Client_Push_Request(benchmark::State &state) {
    std::unique_ptr<Kez_Client> client = kez_client_create("127.0.0.1", "9000", "bench@kez.test",
                                                           Kez_Logger_Output::NONE);
    Kez_Connection &connection = client->connection;
    kez_network_allocate_buffers(&connection.socket);
    connection.state = Kez_Connection_State::AUTHENTICATED;
    for (auto _ : state) {
        for (int64_t i = 0; i < REQUESTS; i++) {
            Kez_Command_Request request = small_request();
            kez_client_push_request(*client, request);
            // Once the connection is full every request waits; a burst of them goes out when it has room again.
            if (client->requests.entries.size() >= static_cast<size_t>(KEZ_CONNECTION_MAX_REQUESTS)) {
                drain(connection);
                kez_client_handle_requests(*client);
            }
        }
        drain(connection);
        kez_client_handle_requests(*client);
        drain(connection);
    }
    state.SetItemsProcessed(state.iterations() * REQUESTS);
    kez_client_destroy(client, false);
}

void BM_Connection_Push_Request(benchmark::State &state) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    kez_network_allocate_buffers(&connection->socket);
    connection->state = Kez_Connection_State::AUTHENTICATED;
    uint64_t last_id = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < REQUESTS; i++) {
            Kez_Command_Request request = small_request();
            request.id = ++last_id;
            if (!kez_connection_can_push_request(connection.get())) drain(*connection);
            kez_connection_push_request(connection.get(), &request);
        }
        drain(*connection);
    }
    state.SetItemsProcessed(state.iterations() * REQUESTS);
    kez_connection_destroy(connection);
}

BENCHMARK(BM_Client_Push_Request)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Connection_Push_Request)->Unit(benchmark::kMillisecond)->Iterations(3);

class Rate_Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> items_per_second;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) items_per_second[run.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Quiet: the benchmark measures the path, not the log sink.
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.log_level = 0;
    Kez_App record;
    app = &record;
    Rate_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double client_rate = reporter.items_per_second["BM_Client_Push_Request"];
    const double reference = reporter.items_per_second["BM_Connection_Push_Request"];
    if (client_rate <= 0 || reference <= 0) return 1;
    const double ratio = client_rate / reference;
    std::printf("\nclient path %10.0f requests/s   kez_connection_push_request %10.0f requests/s   ratio %5.1f %%  "
                "goal >= %.0f %%  %s\n",
                client_rate, reference, ratio * 100, GOAL_RATIO * 100, ratio >= GOAL_RATIO ? "ok" : "FAIL");
    app = nullptr;
    return 0;
}
