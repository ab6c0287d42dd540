// Shelving 200 MB of generated mixed content in 1,000 files (100 of 1 MiB, the rest about 100 KiB) through the real
// workspace client and the real server (server_child.h), beside the protocol test client shelving files of the same
// sizes and kind in the same run. The client's time runs from the start of the shelve to the handled SHELVE_END
// answer, ticked as a command ticks it (60 a second); its files were reconciled before the clock starts. Goal: at least
// 85 % of the protocol test client's rate. Run it pinned to one core (taskset -c 3); after the table a summary prints
// the figures and FAIL for a missed goal.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "bench_client.h"
#include "bench_reporter.h"
#include "cli_command.h"
#include "server_child.h"
#include "client_shelve_fixture.h"
#include "content_client.h"
// The tests' support code, compiled once into this program (server_child.h uses it).
#include "test_support.cpp"

namespace {

constexpr int FILES = 1'000;
constexpr double GOAL_RATIO = 0.85;
const std::string EMAIL = "shelver@kez.test";

struct Figures {
    int64_t bytes = 0;
    double client_seconds = -1;
    double protocol_seconds = -1;
} figures;


size_t file_size(int index) { return index % 10 == 0 ? size_t{1} << 20 : 100'000 + static_cast<size_t>(index) * 37; }

std::vector<uint8_t> file_content(int index, uint64_t seed) {
    return content_mixed(file_size(index), seed * 10'007 + static_cast<uint64_t>(index), 64 * 1024);
}

// Ticks the client as a command does until `done()` holds.
template <class Done>
void tick_until(Kez_Client &client, Done done) {
    tick_client_until(client, done);
}

bool settled(Kez_Client &client) {
    return client.state == Kez_Client_State::IDLE && client.reconcile_request.type == Kez_Reconcile_Type::NONE &&
           client.request_queue.requests.empty() && !kez_client_has_pending_requests(client) &&
           client.connection.shelves_in_progress.empty();
}

void BM_Shelve(benchmark::State &state) {
    Server_Child server;
    server.admin().current_changelist({1, 1, 0});
    // The user's first login sets its password and saves its token for the client below.
    std::unique_ptr<Kez_Client> first = bench_first_login(server, EMAIL, "shelver", "shelve-bench-password", false);
    kez_client_destroy(first, false);
    Temp_Dir folder;
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(folder.path().c_str()) != 0) std::abort();
    bench_make_workspace(server, EMAIL);
    std::vector<Content_File> reference_files;
    figures.bytes = 0;
    for (int i = 0; i < FILES; i++) {
        const std::string path = "assets/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin";
        const std::vector<uint8_t> bytes = file_content(i, 1);
        std::filesystem::create_directories(folder.path() + "assets/" + std::to_string(i / 100));
        write_file(folder.path() + path, std::string(bytes.begin(), bytes.end()));
        Content_File reference_file;
        reference_file.path = "reference/" + path;
        reference_file.bytes = file_content(i, 2);
        reference_files.push_back(std::move(reference_file));
        figures.bytes += static_cast<int64_t>(bytes.size());
    }
    Protocol_Client &reference = *server.logged_in_clients(1)[0];
    reference.current_changelist({1, 1, 0});
    Client_Content_Transport<Protocol_Client> transport(reference);
    Content_Client content(transport);

    for (auto _ : state) {
        // The reference: the protocol test client shelving files of the same sizes.
        double start = monotonic_seconds();
        Content_Shelve_Options options;
        options.new_paths = {"reference/"};
        for (int d = 0; d < FILES / 100; d++) options.new_paths.push_back("reference/assets/" + std::to_string(d) + "/");
        const Content_Client::Shelved shelved = content.shelve(1, 1, 0, reference_files, options);
        if (shelved.error != Kez_Command_Error::NONE) state.SkipWithError("the reference shelve failed");
        figures.protocol_seconds = monotonic_seconds() - start;

        // The client: made from the workspace, synced and reconciled first.
        Kez_Client &client = *kez_cli_create_client_from_workspace(true, true, true, true).client;
        context.logger = bench_quiet_sink;
        tick_until(client, [&] { return kez_client_is_connected(client) && settled(client); });
        Kez_Workspace_Changelist *ws_cl = kez_workspace_get_default_changelist(client.workspace, false);
        if (!ws_cl || ws_cl->files.size() < FILES) state.SkipWithError("the files were not reconciled");
        start = monotonic_seconds();
        if (ws_cl && shelve_fixture_start(client, ws_cl->id) == 0) state.SkipWithError("the shelve did not start");
        tick_until(client, [&] { return client.connection.shelves_in_progress.empty(); });
        figures.client_seconds = monotonic_seconds() - start;
        if (!ws_cl || ws_cl->shelf_id.cl_revision == 0) state.SkipWithError("the shelve failed");
        tick_until(client, [&] { return settled(client); });
        end_cli_command();
    }
    if (chdir(previous) != 0) std::abort();
}

BENCHMARK(BM_Shelve)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv)) return 1;

    if (figures.client_seconds > 0 && figures.protocol_seconds > 0) {
        const double mb = static_cast<double>(figures.bytes) / 1e6;
        const double client_rate = mb / figures.client_seconds;
        const double protocol_rate = mb / figures.protocol_seconds;
        const double ratio = client_rate / protocol_rate;
        std::printf("shelving %.1f MB in %d files: the client %.1f MB/s (%.0f ms), the protocol test client %.1f MB/s "
                    "(%.0f ms); ratio %.2f (goal >= %.2f) %s\n",
                    mb, FILES, client_rate, figures.client_seconds * 1e3, protocol_rate, figures.protocol_seconds * 1e3,
                    ratio, GOAL_RATIO, verdict(ratio >= GOAL_RATIO));
    }
    return 0;
}
