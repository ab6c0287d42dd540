// A user's first commit of a project: about 500 MB of generated mixed content in 5,000 files (most between 1 KiB and
// 256 KiB, ten between 10 MB and 40 MB, a quarter of the bytes incompressible) committed through the real workspace
// client and the real server (server_child.h), as the driver's `commit` does it: the client made from the workspace,
// its first reconcile hashing every file, the shelve with its uploads, the server's compression and storage, the shelf
// sync and COMMIT, to the settled client. Beside it, in the same run, one thread compresses the same bytes with the
// server's compressor (kez_compress, the server's blocks). Goal: the commit's rate at least 85 % of that. Then a
// re-commit after a one-line change to one file: goal within 1 s. Also the client's CPU time for the first commit
// (this process's; the server is a child) beside the CPU time of reading and XXH64-hashing the same files in 1 MiB
// reads: goal at most 1.5 times that. Run it pinned to one core (taskset -c 3); after the table a summary prints the
// figures, the phase times and FAIL for a missed goal.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Kez_Compression.h"
#include "Kez_Manifest.h"
#include "bench_client.h"
#include "bench_reporter.h"
#include "cli_command.h"
#include "server_child.h"
#include "content_client.h"
// The tests' support code, compiled once into this program (server_child.h uses it).
#include "test_support.cpp"

namespace {

constexpr int FILES = 5'000;
constexpr int LARGE_FILES = 10;
constexpr double GOAL_RATIO = 0.85;
constexpr double RECOMMIT_GOAL_SECONDS = 1.0;
const std::string EMAIL = "committer@kez.test";

struct Figures {
    int64_t bytes = 0;
    double commit_seconds = -1;
    double reconcile_seconds = -1;
    double shelve_requests_seconds = -1;
    double uploads_seconds = -1;
    double end_seconds = -1;
    double compress_seconds = -1;
    double recommit_seconds = -1;
    double commit_cpu_seconds = -1;
    double read_hash_cpu_seconds = -1;
} figures;

constexpr double CPU_GOAL_RATIO = 1.5;

// CPU time of this process so far (user and system).
double process_cpu_seconds() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}



[[noreturn]] void fail(const char *why) {
    std::fprintf(stderr, "client_commit_bench: %s\n", why);
    std::abort();
}

// Ten large files of 10 to 37 MB (235 MB), the rest from 1 KiB to 256 KiB, smaller ones more often (about 265 MB);
// every fourth file random (about a quarter of the bytes).
size_t file_size(int index) {
    if (index < LARGE_FILES) return 10'000'000 + static_cast<size_t>(index) * 3'000'000;
    const double u = static_cast<double>((static_cast<uint64_t>(index) * 2'654'435'761u) % 1'000'003) / 1'000'003.0;
    return 1'024 + static_cast<size_t>(255.0 * 1'024 * u * u * u * u);
}

std::vector<uint8_t> file_content(int index) {
    if (index % 4 == 1) return content_random(file_size(index), static_cast<uint64_t>(index));
    return content_mixed(file_size(index), static_cast<uint64_t>(index), 64 * 1024);
}

std::string file_path(int index) {
    return "assets/" + std::to_string(index / 250) + "/" + std::to_string(index) + ".bin";
}

// Reads and hashes every file of the tree as the content checksum does, in 1 MiB reads; the checksums' sum.
uint64_t read_and_hash(const std::string &root) {
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t sum = 0;
    for (int i = 0; i < FILES; i++) {
        const int fd = open((root + file_path(i)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("a file of the tree cannot be opened");
        XXH64_state_t state;
        XXH64_reset(&state, KEZ_CONTENT_CHECKSUM_SEED);
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
            XXH64_update(&state, buffer.data(), static_cast<size_t>(n));
        close(fd);
        sum += XXH64_digest(&state);
    }
    return sum;
}

template <class Done>
void tick_until(Kez_Client &client, Done done) {
    while (!done()) {
        app->current_time = monotonic_seconds();
        app->frame_end_time = app->current_time + CLI_TICK_SECONDS;
        kez_client_update(client, static_cast<float>(CLI_TICK_SECONDS));
        if (!client.is_working) sleep_until(app->frame_end_time);
    }
}

bool settled(Kez_Client &client) {
    return client.state == Kez_Client_State::IDLE && client.reconcile_request.type == Kez_Reconcile_Type::NONE &&
           client.request_queue.requests.empty() && client.request_queue.requests_waiting_add.empty() &&
           !kez_client_has_pending_requests(client) && client.connection.shelves_in_progress.empty();
}

// One commit of the default changelist as the driver's `commit` runs it; the seconds from the client's creation to
// the settled client, phase times into `figures` when `phases`.
double commit_once(bool phases) {
    const double start = monotonic_seconds();
    Kez_Client &client = *kez_cli_create_client_from_workspace(true, true, true, true).client;
    context.logger = bench_quiet_sink;
    tick_until(client, [&] { return kez_client_is_connected(client) && settled(client); });
    const double reconciled = monotonic_seconds();
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_default_changelist(client.workspace, false);
    if (!ws_cl) fail("nothing to commit after the first reconcile");
    const size_t committed_before = client.workspace.committed_cl_ids.size();
    const uint32_t current_before = client.workspace.current_cl_id;
    kez_client_commit(client, *ws_cl, true, 0, TIMESTAMP128_INVALID);
    const auto shelve_state = [&] {
        const auto &shelves = client.connection.shelves_in_progress;
        return shelves.empty() ? Kez_Changelist_Shelve_State::END_SHELVING : shelves[0].state;
    };
    tick_until(client, [&] { return shelve_state() >= Kez_Changelist_Shelve_State::UPLOADING; });
    const double requested = monotonic_seconds();
    tick_until(client, [&] { return shelve_state() == Kez_Changelist_Shelve_State::END_SHELVING; });
    const double uploaded = monotonic_seconds();
    tick_until(client, [&] { return settled(client); });
    const double end = monotonic_seconds();
    // The project sync after a commit moves a workspace whose only committed changelist follows its current one onto
    // it, emptying the list again.
    const Kez_Workspace &workspace = client.workspace;
    if (workspace.committed_cl_ids.size() == committed_before && workspace.current_cl_id == current_before)
        fail("the commit did not reach the workspace");
    end_cli_command();
    if (phases) {
        figures.reconcile_seconds = reconciled - start;
        figures.shelve_requests_seconds = requested - reconciled;
        figures.uploads_seconds = uploaded - requested;
        figures.end_seconds = end - uploaded;
    }
    return end - start;
}

void BM_Commit(benchmark::State &state) {
    Server_Child server;
    server.admin().current_changelist({1, 1, 0});
    std::unique_ptr<Kez_Client> first = bench_first_login(server, EMAIL, "committer", "commit-bench-password", false);
    kez_client_destroy(first, false);
    Temp_Dir folder;
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(folder.path().c_str()) != 0) std::abort();
    bench_make_workspace(server, EMAIL);
    std::vector<std::vector<uint8_t>> contents;
    figures.bytes = 0;
    for (int i = 0; i < FILES; i++) {
        std::vector<uint8_t> bytes = file_content(i);
        std::filesystem::create_directories(folder.path() + "assets/" + std::to_string(i / 250));
        write_file(folder.path() + file_path(i), std::string(bytes.begin(), bytes.end()));
        figures.bytes += static_cast<int64_t>(bytes.size());
        contents.push_back(std::move(bytes));
    }

    for (auto _ : state) {
        // The reference: one thread compressing the same bytes in the server's blocks.
        Kez_Compressor compressor = kez_compressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
        const int sink = open("/dev/null", O_WRONLY);
        double start = monotonic_seconds();
        for (const std::vector<uint8_t> &bytes : contents) {
            kez_compressor_reset(compressor);
            for (size_t at = 0; at < bytes.size() || at == 0; at += 65'276) {
                const size_t n = std::min<size_t>(65'276, bytes.size() - at);
                kez_compress(compressor, bytes.data() + at, static_cast<int64_t>(n), sink, at + n >= bytes.size(),
                             nullptr);
                if (at + n >= bytes.size()) break;
            }
        }
        figures.compress_seconds = monotonic_seconds() - start;
        close(sink);
        kez_compressor_free(compressor);

        double cpu = process_cpu_seconds();
        if (read_and_hash(folder.path()) == 0) fail("no checksums");
        figures.read_hash_cpu_seconds = process_cpu_seconds() - cpu;
        cpu = process_cpu_seconds();
        figures.commit_seconds = commit_once(true);
        figures.commit_cpu_seconds = process_cpu_seconds() - cpu;
        // One line changed in one file, committed again.
        write_file(folder.path() + file_path(FILES - 1), std::string(contents.back().begin(), contents.back().end()) +
                                                             "\none more line\n");
        figures.recommit_seconds = commit_once(false);
    }
    if (chdir(previous) != 0) std::abort();
}

BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv)) return 1;

    if (figures.commit_seconds > 0 && figures.compress_seconds > 0) {
        const double mb = static_cast<double>(figures.bytes) / 1e6;
        const double commit_rate = mb / figures.commit_seconds;
        const double compress_rate = mb / figures.compress_seconds;
        const double ratio = commit_rate / compress_rate;
        std::printf("committing %.1f MB in %d files: %.1f MB/s (%.0f ms; reconcile %.0f ms, shelve requests %.0f ms, "
                    "uploads %.0f ms, end %.0f ms); one thread of kez_compress %.1f MB/s (%.0f ms); ratio %.2f (goal "
                    ">= %.2f) %s\n",
                    mb, FILES, commit_rate, figures.commit_seconds * 1e3, figures.reconcile_seconds * 1e3,
                    figures.shelve_requests_seconds * 1e3, figures.uploads_seconds * 1e3, figures.end_seconds * 1e3,
                    compress_rate, figures.compress_seconds * 1e3, ratio, GOAL_RATIO, verdict(ratio >= GOAL_RATIO));
        const double cpu_ratio = figures.commit_cpu_seconds / figures.read_hash_cpu_seconds;
        std::printf("client CPU time of the commit: %.0f ms; reading and XXH64 of the same files: %.0f ms; ratio %.2f "
                    "(goal <= %.1f) %s\n",
                    figures.commit_cpu_seconds * 1e3, figures.read_hash_cpu_seconds * 1e3, cpu_ratio, CPU_GOAL_RATIO,
                    verdict(cpu_ratio <= CPU_GOAL_RATIO));
        std::printf("re-commit after a one-line change: %.0f ms (goal <= %.0f ms) %s\n", figures.recommit_seconds * 1e3,
                    RECOMMIT_GOAL_SECONDS * 1e3, verdict(figures.recommit_seconds <= RECOMMIT_GOAL_SECONDS));
    }
    return 0;
}
