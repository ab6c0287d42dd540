// A clean get of about 500 MB of generated mixed content in 5,000 files, committed by the protocol test client to the
// real server (server_child.h) in five changelists, into a fresh workspace by the real workspace client ticked as a
// command ticks it (60 a second), timed from the client's creation to the get's end: sync, planning, download into the
// local store and the copy with decoding, checksums and writes. The reference, measured in the same run: `cp -r` of
// the same tree to a new folder on the same file system, plus one thread decoding the stored content with the network
// layer's decompressor; its rate is the bytes over the sum of the two times. Goal: at least 50 % of the reference's
// rate. Then a get that changes 10 files must finish within 1 s, and a get back to the changelist of the whole content
// must download nothing. Run it pinned to one core (taskset -c 3); after the table a summary prints the figures and
// FAIL for a missed goal.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
constexpr int BATCH = 1'000;
constexpr double GOAL_RATIO = 0.5;
constexpr double SMALL_GET_GOAL_SECONDS = 1.0;
const std::string EMAIL = "getter@kez.test";

struct Figures {
    int64_t bytes = 0;
    double get_seconds = -1;
    double sync_seconds = -1;      // from the client's creation to the get's start
    double download_seconds = -1;  // from the get's start to the end of its download
    double copy_seconds = -1;      // from there to the get's end
    double cp_seconds = -1;
    double decode_seconds = -1;
    double small_get_seconds = -1;
    int64_t back_transfers = -1;
} figures;


size_t file_size(int index) { return index % 50 == 0 ? size_t{2} << 20 : 60'000 + static_cast<size_t>(index) * 11; }

std::vector<uint8_t> file_content(int index, uint64_t seed) {
    return content_mixed(file_size(index), seed * 10'007 + static_cast<uint64_t>(index), 64 * 1024);
}

std::string asset_path(int index) {
    return "assets/" + std::to_string(index / 100) + "/" + std::to_string(index) + ".bin";
}

template <class Done>
void tick_until(Kez_Client &client, Done done) {
    tick_client_until(client, done);
}

bool settled(Kez_Client &client) {
    return client.state == Kez_Client_State::IDLE && client.reconcile_request.type == Kez_Reconcile_Type::NONE &&
           client.request_queue.requests.empty() && !kez_client_has_pending_requests(client);
}

// Runs a program with its arguments, without a shell; its exit status.
int run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decodes every stored asset of the revision in the client's local store; the decoded bytes.
int64_t decode_revision(Kez_Project &project, Kez_Shelf_Id shelf_id) {
    Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, shelf_id.cl_id, shelf_id.cl_revision);
    if (!manifest) return 0;
    int64_t decoded = 0;
    std::string chunk;
    int32_t loaded = -1;
    for (const Kez_Changelist_Manifest_Entry &entry : manifest->entries) {
        if (entry.chunk != loaded) {
            chunk = read_file(kez_project_get_manifest_chunk_path_talloc(project, shelf_id.cl_id,
                                                                         shelf_id.cl_revision, entry.chunk));
            loaded = entry.chunk;
        }
        Kez_Decompressor decompressor = kez_decompressor_alloc(128, 3);
        const auto *bytes = reinterpret_cast<const uint8_t *>(chunk.data());
        for (int64_t at = entry.offset; at + 4 <= entry.offset + entry.size;) {
            uint32_t block = 0;
            std::memcpy(&block, bytes + at, 4);
            at += 4;
            const Kez_Decompress_Result result = kez_decompress(decompressor, bytes + at, block);
            if (!result.success) break;
            decoded += static_cast<int64_t>(result.decompressed.size());
            at += block;
        }
        kez_decompressor_free(decompressor);
    }
    return decoded;
}

void BM_Get(benchmark::State &state) {
    Server_Child server;
    server.admin().current_changelist({1, 1, 0});
    std::unique_ptr<Kez_Client> first = bench_first_login(server, EMAIL, "getter", "get-bench-password", false);
    kez_client_destroy(first, false);

    // The content, committed by the protocol test client in changelists of BATCH files (one request of new paths
    // must fit in a frame) and written as a plain tree for the reference copy.
    Temp_Dir folder;
    const std::string source = folder.path() + "source/";
    Protocol_Client &committer = *server.logged_in_clients(1)[0];
    Client_Content_Transport<Protocol_Client> transport(committer);
    Content_Client content(transport);
    std::vector<Kez_Shelf_Id> batches;
    figures.bytes = 0;
    for (int first = 0; first < FILES; first += BATCH) {
        std::vector<Content_File> files;
        Content_Shelve_Options options;
        if (first == 0) options.new_paths = {"assets/"};
        for (int d = first / 100; d < (first + BATCH) / 100; d++)
            options.new_paths.push_back("assets/" + std::to_string(d) + "/");
        for (int i = first; i < first + BATCH; i++) {
            Content_File file;
            file.path = asset_path(i);
            file.bytes = file_content(i, 1);
            std::filesystem::create_directories(source + "assets/" + std::to_string(i / 100));
            write_file(source + file.path, std::string(file.bytes.begin(), file.bytes.end()));
            figures.bytes += static_cast<int64_t>(file.bytes.size());
            files.push_back(std::move(file));
        }
        committer.current_changelist({1, 1, batches.empty() ? 0 : batches.back().cl_id});
        Content_Client::Shelved shelved = content.shelve(1, 1, 0, files, options);
        if (shelved.error != Kez_Command_Error::NONE) std::abort();
        const Kez_Command_Response committed = content.commit(1, 1, shelved.cl_id, shelved.cl_revision);
        if (committed.error != Kez_Command_Error::NONE) std::abort();
        batches.push_back({committed.data.commit.cl_id, shelved.cl_revision});
    }
    const uint32_t whole_cl = batches.back().cl_id;  // the changelist at which the branch holds all of it

    const std::string workspace = folder.path() + "ws/";
    std::filesystem::create_directories(workspace);
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(workspace.c_str()) != 0) std::abort();
    bench_make_workspace(server, EMAIL);

    for (auto _ : state) {
        double start = monotonic_seconds();
        if (run({"cp", "-r", source, folder.path() + "copy/"}) != 0) state.SkipWithError("cp failed");
        figures.cp_seconds = monotonic_seconds() - start;

        start = monotonic_seconds();
        Kez_Client &client = *kez_cli_create_client_from_workspace(true, true, true, true).client;
        context.logger = bench_quiet_sink;
        tick_until(client, [&] {
            auto [branch, project] = kez_client_get_branch(client);
            return kez_client_is_connected(client) && settled(client) && branch && branch->info.head_cl_id == whole_cl;
        });
        const double got_start = monotonic_seconds();
        figures.sync_seconds = got_start - start;
        kez_client_get(client, 0, true);
        double downloaded = 0;
        tick_until(client, [&] {
            const Kez_Changelist_Get_State phase = client.connection.get_in_progress.state;
            if (downloaded == 0 && phase >= Kez_Changelist_Get_State::RESOLVING_CONFLICTS)
                downloaded = monotonic_seconds();
            return settled(client);
        });
        const double end = monotonic_seconds();
        figures.get_seconds = end - start;
        figures.download_seconds = (downloaded > 0 ? downloaded : end) - got_start;
        figures.copy_seconds = end - (downloaded > 0 ? downloaded : end);
        if (client.workspace.current_cl_id != whole_cl) state.SkipWithError("the get failed");

        // One thread decoding the same stored content.
        start = monotonic_seconds();
        int64_t decoded = 0;
        for (const Kez_Shelf_Id batch : batches) decoded += decode_revision(*kez_client_get_project(client), batch);
        figures.decode_seconds = monotonic_seconds() - start;
        if (decoded != figures.bytes) state.SkipWithError("the reference decoding did not give every byte");

        // Ten files changed elsewhere.
        std::vector<Content_File> changed;
        for (int i = 0; i < 10; i++) {
            Content_File file;
            file.path = asset_path(i * 97);
            file.bytes = file_content(i * 97, 2);
            file.type = Kez_Asset_Change_Type::MOD;
            changed.push_back(std::move(file));
        }
        committer.current_changelist({1, 1, whole_cl});
        Content_Client::Shelved small = content.shelve(1, 1, 0, changed, {});
        const uint32_t second_cl = content.commit(1, 1, small.cl_id, small.cl_revision).data.commit.cl_id;
        tick_until(client, [&] {
            auto [branch, project] = kez_client_get_branch(client);
            return settled(client) && branch && branch->info.head_cl_id == second_cl;
        });
        start = monotonic_seconds();
        kez_client_get(client, 0, true);
        tick_until(client, [&] { return settled(client); });
        figures.small_get_seconds = monotonic_seconds() - start;

        // Back to the changelist of the whole content: all of it lies in the local store.
        kez_client_get(client, whole_cl, true);
        figures.back_transfers = static_cast<int64_t>(client.connection.get_in_progress.transfers.size());
        tick_until(client, [&] { return settled(client); });
        end_cli_command();
    }
    if (chdir(previous) != 0) std::abort();
}

BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv)) return 1;

    if (figures.get_seconds > 0 && figures.cp_seconds > 0 && figures.decode_seconds > 0) {
        const double mb = static_cast<double>(figures.bytes) / 1e6;
        const double get_rate = mb / figures.get_seconds;
        const double reference_rate = mb / (figures.cp_seconds + figures.decode_seconds);
        const double ratio = get_rate / reference_rate;
        std::printf("clean get of %.1f MB in %d files: %.1f MB/s (%.0f ms: sync %.0f, download %.0f, copy %.0f); "
                    "reference cp -r %.0f ms + decoding %.0f ms = %.1f MB/s; ratio %.2f (goal >= %.2f) %s\n",
                    mb, FILES, get_rate, figures.get_seconds * 1e3, figures.sync_seconds * 1e3,
                    figures.download_seconds * 1e3, figures.copy_seconds * 1e3, figures.cp_seconds * 1e3,
                    figures.decode_seconds * 1e3, reference_rate, ratio, GOAL_RATIO, verdict(ratio >= GOAL_RATIO));
        std::printf("get of 10 changed files: %.0f ms (goal <= %.0f ms) %s\n", figures.small_get_seconds * 1e3,
                    SMALL_GET_GOAL_SECONDS * 1e3, verdict(figures.small_get_seconds <= SMALL_GET_GOAL_SECONDS));
        std::printf("get back to the changelist of the whole content: %lld transfers (goal 0) %s\n",
                    static_cast<long long>(figures.back_transfers), verdict(figures.back_transfers == 0));
    }
    return 0;
}
