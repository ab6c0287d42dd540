// Speed of the requests people work together with: locks, changelist queries and shelf removal.
//
// Goals, checked after the run (a missed one prints FAIL):
//   LOCK_ASSETS of 10,000 free assets, sent to a running server (its real tick loop in a child process, TLS over
//   loopback), is answered in full within 1 s;
//   QUERY_CLS of 2,720 changelists is handled in under 2 ms (the handler in this process, on a project of 20,000);
//   removing one asset of a shelf of 1 GiB (64 assets of 16 MiB) copies the kept content at 200 MB/s or more.
// Each figure is printed beside a reference measured in the same run: one LOGOUT round trip, encoding the QUERY_CLS
// answer, and the kernel's copy of the same chunk file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Connection.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "bench_reporter.h"

namespace {

// Measures three collaboration requests and checks each against a goal. The lock benchmark sends
// its request to a server in a child process, while the query and shelf benchmarks call the
// handlers directly on a Bare_Server built in memory. Each benchmark aborts on a wrong answer,
// reports its own time to the library and leaves its results in the shared `figures`. main
// prepares the environment, runs the benchmarks and only then reads `figures` to print the
// verdicts, so the order of run and report matters.
constexpr uint32_t LOCK_ASSET_COUNT = 10'000;
constexpr double LOCK_GOAL_SECONDS = 1;
constexpr uint32_t QUERY_PROJECT_CLS = 20'000;
constexpr uint32_t QUERY_CLS = 2'720;
constexpr double QUERY_GOAL_MS = 2;
constexpr uint32_t SHELF_ASSETS = 64;
// The 64-bit type carries into every product with it: 64 * 16,777,216 = 1,073,741,824 bytes is
// computed as int64_t, and larger shelves would not wrap at 32 bits.
constexpr int64_t SHELF_ASSET_BYTES = int64_t{16} << 20;
constexpr double SHELF_REMOVE_GOAL_MB_PER_SECOND = 200;

// Zero means "not measured": main prints a line only when the main figure of a benchmark is above
// zero, so one that was filtered out on the command line stays silent instead of passing or
// failing.
struct Figures {
    double lock_seconds = 0;
    int64_t lock_slices = 0;
    double logout_ms = 0;
    double query_ms = 0;
    double query_encode_ms = 0;
    double remove_mb_per_second = 0;
    double kernel_copy_mb_per_second = 0;
} figures;

// A project "big" whose branch 1 has LOCK_ASSET_COUNT committed files (the lock handlers read only the branch's
// asset database).
void make_lockable_branch(const std::string &folder) {
    Kez_Project_Db db;
    Kez_Project project;
    project.data.id = 1;
    project.data.name = "big";
    project.path = kez_project_get_path_talloc(folder, 1);
    // From here on the stored record is the one to use: the branch is added to it and it is what
    // gets saved, while the local `project` is not touched again.
    Kez_Project *stored = kez_project_db_add(db, project);
    Kez_Branch branch;
    branch.data = {1, 1, "dev", 0, 0, Kez_Branch_State::ACTIVE, kez_branch_get_default_color(1)};
    Kez_Branch *added = kez_project_add_branch(*stored, branch);
    const std::string branch_path = kez_project_get_branch_path_talloc(*stored, 1);
    if (!kez_branch_save(*added, branch_path)) std::abort();
    Kez_Asset_Db assets;
    // The ids run from 1 to LOCK_ASSET_COUNT without gaps, and BM_Lock_Assets asks for exactly
    // this range. Changing one loop without the other makes its count of locks fail.
    for (uint32_t id = 1; id <= LOCK_ASSET_COUNT; id++) {
        Kez_Asset asset;
        asset.id = id;
        asset.names.push_back({1, tprint("asset_%.bin", id)});
        kez_asset_db_add(assets, std::move(asset));
    }
    // The asset database goes to the same branch folder as the branch record above. The first save
    // that fails ends the process, so no measurement runs on a half-written project.
    if (!kez_asset_db_save(assets, branch_path) || !kez_project_save(*stored) || !kez_project_db_save(db, folder))
        std::abort();
}

void BM_Lock_Assets(benchmark::State &state) {
    Server_Child server(make_lockable_branch);
    Protocol_Client &client = server.admin();
    for (auto _ : state) {
        // The reference is taken first and over the same client, so it shows what one small
        // request and its answer cost without the work of locking.
        Clock::time_point logout = Clock::now();
        client.call(protocol_request(Kez_Command_Type::LOGOUT));
        figures.logout_ms = seconds_since(logout) * 1e3;

        Kez_Command_Request lock = protocol_request(Kez_Command_Type::LOCK_ASSETS);
        lock.data.lock_assets.project_id = 1;
        lock.data.lock_assets.branch_id = 1;
        for (uint32_t id = 1; id <= LOCK_ASSET_COUNT; id++) lock.data.lock_assets.asset_ids.push_back(id);
        lock.data.lock_assets.lock_request_type = Kez_Lock_Request_Type::MANUAL;
        // The clock starts after the 10,000 ids are filled in, so building the list is not
        // counted. It stops when call has returned all slices, before they are checked.
        Clock::time_point start = Clock::now();
        std::vector<Kez_Command_Response> slices = client.call(std::move(lock));
        const double seconds = seconds_since(start);
        // The answer arrives in several responses, each with a part of the locks. Only their sum
        // can show that every asset was locked; a partial answer aborts rather than counting as a
        // fast one.
        size_t locked = 0;
        for (const Kez_Command_Response &slice : slices) {
            if (slice.error != Kez_Command_Error::NONE) std::abort();
            locked += slice.data.lock_assets.locks.size();
        }
        if (locked != LOCK_ASSET_COUNT) std::abort();
        state.SetIterationTime(seconds);
        figures.lock_seconds = seconds;
        figures.lock_slices = static_cast<int64_t>(slices.size());
    }
}

// A server record with one project in memory, the way the handlers find it; nothing is started.
struct Bare_Server {
    // Members are initialised in the order they are declared, and `project` refers to a record
    // inside server.project_db. The server must therefore stay declared above it.
    Kez_Server server;
    Kez_Connection connection;
    Kez_Project &project;

    explicit Bare_Server(const std::string &folder) : project(add_project(server, folder)) {
        server.path = folder;
        // No login takes place, so the identity is set by hand. User 1 is also the owner that
        // make_large_shelf gives to the changelist and its revision.
        connection.id = 1;
        connection.user_id = 1;
    }
    // Static because it runs in the initialiser list, before `project` is bound; it gets the
    // server and the folder as arguments instead of using members.
    static Kez_Project &add_project(Kez_Server &server, const std::string &folder) {
        Kez_Project project;
        project.data.id = 1;
        project.data.name = "bench";
        project.path = kez_project_get_path_talloc(folder, 1);
        return *kez_project_db_add(server.project_db, project);
    }
};

void BM_Query_Cls(benchmark::State &state) {
    Temp_Dir dir;
    Bare_Server bare(dir.path());
    for (uint32_t id = 1; id <= QUERY_PROJECT_CLS; id++) {
        Kez_Changelist_Entry entry;
        entry.cl_id = id;
        entry.branch_id = 1;
        // The time repeats the id, which lets the request below choose a matching or a differing
        // time by arithmetic alone.
        entry.edit_time = {id, 0};
        entry.commit_id = id;
        bare.project.cl_db.cl_entries.push_back(entry);
    }
    Kez_Query_Cls_Request request;
    request.project_id = 1;
    for (uint32_t i = 0; i < QUERY_CLS; i++) {
        // Picks scattered ids without repeats: 7919 shares no factor with 20,000, so different i
        // below 20,000 give different ids. i = 0, 1, 2, 3 give 1, 7920, 15839, 3758. The largest
        // product, 2719 * 7919 = 21,531,761, fits 32 bits.
        const uint32_t id = 1 + (i * 7919) % QUERY_PROJECT_CLS;
        // Even i sends the time the entry holds, odd i a time one higher: i = 0 asks for id 1 with
        // time 1, i = 1 for id 7920 with time 7921. The request is thus half matching and half
        // differing, 1,360 of each.
        request.cls.push_back({{i % 2 == 0 ? id : id + 1, 0}, id});
    }
    double total = 0, encode_total = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        Kez_Query_Cls_Response response;
        Clock::time_point start = Clock::now();
        if (kez_server_query_cls(&bare.server, &bare.connection, request, response) != Kez_Command_Error::NONE)
            std::abort();
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        total += seconds;
        // Encoding is timed apart, after the iteration time was reported, so it serves as a
        // reference and does not enter the handler's figure.
        Clock::time_point encode = Clock::now();
        std::vector<uint8_t> bytes;
        write_binary(bytes, response.entries);
        benchmark::DoNotOptimize(bytes.data());
        encode_total += seconds_since(encode);
        rounds++;
    }
    figures.query_ms = total / static_cast<double>(rounds) * 1e3;
    figures.query_encode_ms = encode_total / static_cast<double>(rounds) * 1e3;
}

// Changelist 1 of the project, shelved once: SHELF_ASSETS changes whose stored content lies in chunk file 0.
void make_large_shelf(Kez_Project &project) {
    Kez_Changelist_Entry entry;
    entry.cl_id = 1;
    entry.branch_id = 1;
    project.cl_db.cl_entries.push_back(entry);
    Kez_Changelist cl;
    cl.id = 1;
    cl.branch_id = 1;
    cl.owner = 1;
    cl.state = Kez_Changelist_State::SHELVED;
    cl.num_revisions = 1;
    Kez_Changelist_Revision revision;
    revision.revision = 1;
    revision.owner = 1;
    revision.comment = "a large shelf";
    Kez_Changelist_Manifest manifest;
    manifest.shelf_id = {1, 1};
    for (uint32_t id = 1; id <= SHELF_ASSETS; id++) {
        revision.renames.push_back({id, tprint("asset_%.bin", id)});
        revision.changes.push_back({id, Kez_Asset_Change_Type::ADD, Kez_Content_Type::BINARY, SHELF_ASSET_BYTES, id, {}});
        // Assets lie back to back in the chunk: id 1 at offset 0, id 2 at 16,777,216, id 64 at
        // 1,056,964,608. The write loop below must put down one full block per asset to keep these
        // offsets true.
        manifest.entries.push_back({id, 0, (id - 1) * SHELF_ASSET_BYTES, SHELF_ASSET_BYTES,
                                    Kez_Storage_Type::COMPRESSED});
    }
    const std::string folder = kez_project_get_cl_revision_path_talloc(project, 1, 1, "");
    // Must come before the open, since O_CREAT makes the file but not the folders above it.
    std::filesystem::create_directories(folder);
    const std::string chunk = kez_project_get_manifest_chunk_path_talloc(project, 1, 1, 0);
    const int fd = ::open(chunk.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> block(static_cast<size_t>(SHELF_ASSET_BYTES));
    // Keeps bits 13 to 20 of the product, so neighbouring bytes differ: i = 0, 1, 2 give 0, 187,
    // 119. The same block is written for every asset, which needs 16 MiB of memory instead of 1
    // GiB.
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (uint32_t id = 1; id <= SHELF_ASSETS; id++)
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
    cl.revisions.push_back(revision);
    // The records are saved to disk first and then added to the project in memory, where
    // BM_Shelf_Remove looks up changelist 1.
    if (!kez_project_save_cl(project, cl) || !kez_project_save_cl_revision(project, cl, revision)) std::abort();
    kez_project_add_manifest(project, std::move(manifest));
    kez_project_add_cl(project, cl);
}

void BM_Shelf_Remove(benchmark::State &state) {
    Temp_Dir dir;
    Bare_Server bare(dir.path());
    make_large_shelf(bare.project);
    // Only the 63 assets that stay count as copied: 63 * 16,777,216 bytes is about 1,057 MB in
    // decimal megabytes, so the goal of 200 MB/s allows about 5.3 s.
    const double kept_mb = static_cast<double>((SHELF_ASSETS - 1) * SHELF_ASSET_BYTES) / 1e6;
    for (auto _ : state) {
        Kez_Changelist *cl = kez_project_get_cl(bare.project, 1);
        // No earlier request runs here to put the changelist in this state, so it is set by hand
        // before the handler is called.
        cl->transient_state = Kez_Changelist_Transient_State::BEING_SHELVED;
        Kez_Shelf_Remove removal;
        removal.uid = 1;
        removal.project_id = 1;
        removal.cl_id = 1;
        // Asset 32 lies in the middle, so kept content remains on both sides of the gap: 31 assets
        // before it and 32 after it.
        removal.asset_ids = {SHELF_ASSETS / 2};
        Kez_Shelf_Remove_Response response;
        Clock::time_point start = Clock::now();
        if (kez_server_shelf_remove(&bare.server, &bare.connection, removal, response) != Kez_Command_Error::NONE ||
            response.cl_revision != 2)
            std::abort();
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        figures.remove_mb_per_second = kept_mb / seconds;

        // Reference: the kernel's copy of the whole chunk file.
        const std::string source = kez_project_get_manifest_chunk_path_talloc(bare.project, 1, 1, 0);
        const std::string target = dir.path() + "copy";
        const int from = ::open(source.c_str(), O_RDONLY);
        const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Clock::time_point copy = Clock::now();
        const int64_t copied = kez_server_copy_file_range(from, 0, to, 0, SHELF_ASSETS * SHELF_ASSET_BYTES);
        ::fdatasync(to);
        // The clock is read after fdatasync, so the rate includes flushing the data and not just
        // handing it to the page cache. The copy covers all 64 assets, the removed one too.
        figures.kernel_copy_mb_per_second = static_cast<double>(copied) / 1e6 / seconds_since(copy);
        ::close(from);
        ::close(to);
        std::filesystem::remove(target);
    }
}

BENCHMARK(BM_Lock_Assets)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Query_Cls)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
// One iteration only: the benchmark expects revision 2 as the result, which fits a shelf that is
// still at revision 1. More iterations would need a fresh shelf each time.
BENCHMARK(BM_Shelf_Remove)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    prefer_memory_file_system();
    // Set before run_benchmarks, because the server child is started from within a benchmark; the
    // last argument replaces a value already present.
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    context.log_level = 2;  // no DEBUG or INFO lines of the handlers in this process
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

    if (figures.lock_seconds > 0)
        std::printf("LOCK_ASSETS of %u free assets on a running server: answered in %.0f ms over %lld slices (one "
                    "LOGOUT round trip %.2f ms) (goal <= %.0f ms) %s\n",
                    LOCK_ASSET_COUNT, figures.lock_seconds * 1e3, static_cast<long long>(figures.lock_slices),
                    figures.logout_ms, LOCK_GOAL_SECONDS * 1e3, verdict(figures.lock_seconds <= LOCK_GOAL_SECONDS));
    if (figures.query_ms > 0)
        std::printf("QUERY_CLS of %u changelists in a project of %u: handled in %.3f ms (encoding the answer %.3f ms) "
                    "(goal < %.0f ms) %s\n",
                    QUERY_CLS, QUERY_PROJECT_CLS, figures.query_ms, figures.query_encode_ms, QUERY_GOAL_MS,
                    verdict(figures.query_ms < QUERY_GOAL_MS));
    if (figures.remove_mb_per_second > 0)
        std::printf("removing one asset from a shelf of %lld MiB: the kept content copied at %.0f MB/s (the kernel's "
                    "copy of the chunk file %.0f MB/s) (goal >= %.0f MB/s) %s\n",
                    static_cast<long long>(SHELF_ASSETS * SHELF_ASSET_BYTES >> 20), figures.remove_mb_per_second,
                    figures.kernel_copy_mb_per_second, SHELF_REMOVE_GOAL_MB_PER_SECOND,
                    verdict(figures.remove_mb_per_second >= SHELF_REMOVE_GOAL_MB_PER_SECOND));
    // A missed goal shows in the printed text alone; the exit status is 1 only when run_benchmarks
    // returns false.
    return 0;
}
