// Speed of stored content on a server: uploads, commits, downloads and the integrity check. The server runs in this
// process (ticked as the program's tick loop does, 100 times a second); its clients are processes forked from this
// one, each speaking TLS through the tests' protocol client. The server folder lies on the memory file system when
// the machine has one, so that the figures are the server's and not the disk's.
//
// Goals, checked after the run (a missed one prints FAIL):
//   upload    one client shelving 200 MB of generated mixed content reaches 85 % of the content store's limit: one
//             thread running kez_compress with its verifying decompressor and XXH64 over the same data (measured here)
//   commit    a commit in place of 10,000 changes on a branch of 100,000 assets is answered within 1 s
//   copy      a commit as a new changelist copies 1 GB of chunk files at 200 MB/s or more
//   download  one client downloads 200 MB at 250 MB/s or more
//   fifty     50 clients downloading 20 MB each at once reach 100 MB/s in total, with no tick over 50 ms
//   check     the start-up integrity check reads 150 MB of stored content a second or more
//   beside    while an administrator's integrity check reads 300 MB (three changelists of 100 MB), another
//             connection's SERVER_STATS is answered within 50 ms and no tick takes over 50 ms; printed beside the
//             same figures without a check running, measured just before (ten checks in a row, for enough requests)
// Pinned to processors (taskset), the program keeps them for the server; its client processes run on the others.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "content_client.h"
#include "loopback.h"
#include "protocol_client.h"
#include "Kez_App.h"
#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_Utils.h"
#include "Runtime/Context.h"
#include "Runtime/Temp_Storage.h"
#include "bench_reporter.h"

namespace {

// Decimal megabytes, so sizes, goals and the printed rates share one unit; 200 * MB is 200,000,000
// bytes, not 200 MiB.
constexpr int64_t MB = 1'000'000;
constexpr int64_t UPLOAD_BYTES = 200 * MB;
// Has to divide UPLOAD_BYTES evenly: the loops take the number of files from the integer quotient
// (10 here), while the rates are computed from UPLOAD_BYTES itself.
constexpr int64_t UPLOAD_FILE_BYTES = 20 * MB;
constexpr int64_t DOWNLOAD_BYTES = 200 * MB;
constexpr int64_t FIFTY_BYTES = 20 * MB;
constexpr int FIFTY_CLIENTS = 50;
constexpr int64_t COPY_BYTES = 1'000 * MB;
// 1,000 MB over 4 chunk files is 250 MB each, and one such chunk is held in memory while the files
// are written.
constexpr int COPY_CHUNKS = 4;
constexpr int BRANCH_ASSETS = 100'000;
constexpr int COMMIT_CHANGES = 10'000;

constexpr double UPLOAD_GOAL_RATIO = 0.85;
constexpr double COMMIT_GOAL_SECONDS = 1;
constexpr double COPY_GOAL_BYTES_PER_SECOND = 200 * MB;
constexpr double DOWNLOAD_GOAL_BYTES_PER_SECOND = 250 * MB;
constexpr double FIFTY_GOAL_BYTES_PER_SECOND = 100 * MB;
constexpr double FIFTY_TICK_GOAL_SECONDS = 0.050;
constexpr double CHECK_GOAL_BYTES_PER_SECOND = 150 * MB;
constexpr int BESIDE_CHANGELISTS = 3;
constexpr int BESIDE_FILES_PER_CHANGELIST = 5;  // of UPLOAD_FILE_BYTES each
// With a pause of at least 5 ms after every answer, 3 seconds give fewer than about 600 requests.
constexpr double BESIDE_ALONE_SECONDS = 3;
constexpr double BESIDE_ASK_INTERVAL_SECONDS = 0.005;
constexpr int BESIDE_CHECKS = 10;  // one after the other, so that enough requests are asked meanwhile
constexpr double BESIDE_GOAL_SECONDS = 0.050;

const char *ADMIN_EMAIL = "bench@kez.test";

// Starts and ends taken in different client processes are compared with each other, so this has to
// read a clock whose epoch is the same in all of them.
double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

struct Figures {
    // Every figure stays 0 until its benchmark has run, and main prints a line only for figures
    // above 0. The record is ordinary memory: a forked client writes to its own copy, so its
    // results have to come back through its report or the shared mapping.
    double store_limit = 0;  // bytes a second of compress + verify + XXH64 in one thread
    double upload = 0;
    double commit_seconds = 0;
    double commit_big_seconds = 0;
    double copy = 0;
    double download = 0;
    double fifty = 0;
    double fifty_longest_tick = 0;
    double fifty_p99_tick = 0;
    int64_t fifty_ticks = 0;
    double check = 0;
    double check_stored_bytes = 0;
    // Requests beside an integrity check, and alone: the worst and 99th percentile wait of SERVER_STATS, the
    // longest tick.
    struct Waits {
        double worst = 0;
        double p99 = 0;
        double median = 0;
        int64_t asked = 0;
        double longest_tick = 0;
    } beside_alone, beside_check;
    // The average time of one check, not of the whole row of BESIDE_CHECKS.
    double beside_check_seconds = 0;
    // The changelists reported by all the checks of the row added up; main divides by
    // BESIDE_CHECKS to print the number for one check.
    int64_t beside_results = 0;
} figures;

// The generated mixed content of the upload, file by file.
std::vector<uint8_t> upload_file(int index) {
    // The index alone decides the seed, so the store limit and the upload, both using 0 to 9, work
    // on the same bytes and their speeds can be compared.
    return content_mixed(static_cast<size_t>(UPLOAD_FILE_BYTES), 1'000 + static_cast<uint64_t>(index));
}

// What a client process reports when it ends.
struct Child_Report {
    // Zero means failure, so a default report is that of a client that never got to its work. The
    // struct is sent as raw bytes through a pipe: it must stay trivially copyable, and small
    // enough to fit in the pipe, as the parent reads it only after the child has ended.
    int ok = 0;
    int64_t bytes = 0;
    double start = 0;  // seconds of the system's monotonic clock, comparable across processes
    double end = 0;
};

// A client process leaves the processors the server is pinned to (taskset) to the server: the figures are the
// server's, whose clients run elsewhere.
void run_beside_the_server() {
    // The child has inherited the parent's processor mask through fork, so its own mask, read
    // before it is changed, is the server's.
    cpu_set_t server_cpus;
    if (sched_getaffinity(0, sizeof server_cpus, &server_cpus) != 0) return;
    cpu_set_t others;
    CPU_ZERO(&others);
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < count && cpu < CPU_SETSIZE; cpu++)
        if (!CPU_ISSET(cpu, &server_cpus)) CPU_SET(cpu, &others);
    // With the server on processors 0 and 1 of 8, the clients get 2 to 7. Without pinning no
    // processor is left over, and the mask stays as it is, since an empty one would be refused.
    // Only the calling child changes.
    if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
}

// The server of the run, with its folder, ticked by this process.
struct World {
    std::string root;
    std::string folder;
    int port = 0;
    double longest_tick = 0;         // since the last reset
    std::vector<double> tick_times;  // every tick's update since the last reset

    // The order matters: the folder exists before the server starts in it, and the server is
    // initialized before run_clients, whose ticks drive it. The global app must already be set,
    // which main does before any benchmark runs.
    World() {
        const char *shm = "/dev/shm";
        std::filesystem::path base = std::filesystem::exists(shm) ? std::filesystem::path(shm)
                                                                  : std::filesystem::temp_directory_path();
        // The process id keeps the folders of two runs at the same time apart. The trailing slash
        // lets paths be made by plain appending.
        root = (base / ("kez_content_bench_" + std::to_string(getpid()))).string() + "/";
        folder = root + "srv/";
        std::filesystem::create_directories(folder);
        port = free_loopback_port();
        const std::string port_text = std::to_string(port);
        Kez_Server_Init_Args args;
        args.port = port_text;
        args.path = folder;
        args.logger_output = Kez_Logger_Output::NONE;
        if (!kez_server_init(args)) std::abort();
        // The first login from this machine makes the administrator and the project "alpha".
        run_clients(1, [](int, Protocol_Client &) { return Child_Report{1}; });
    }
    ~World() {
        // The server is shut down before its folder is removed. The removal takes an error_code
        // because an exception leaving a destructor would end the program.
        kez_server_deinit();
        kez_server_release();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void tick() {
        Temp_Storage &temporary = *context.temporary_storage;
        // Temporary strings made during the update are given back at the end of each tick; without
        // the mark they would pile up over the thousands of ticks of a run.
        Temp_Storage::Mark mark = temporary.mark();
        const double start = monotonic_seconds();
        app->current_time = start;
        app->frame_end_time = start + 1.0 / KEZ_SERVER_TICK_RATE;
        // The server is told a fixed time step, whatever the last tick really took.
        Kez_Server_Update_Result result = kez_server_update(static_cast<float>(1.0 / KEZ_SERVER_TICK_RATE));
        longest_tick = std::max(longest_tick, result.update_time);
        tick_times.push_back(result.update_time);
        // Sleeps only for what is left of the tick: at 100 ticks a second, 3 ms of work leave
        // about 7 ms. A tick that overran its 10 ms is followed by the next at once. The sleep is
        // not part of the recorded update_time.
        const double left = app->frame_end_time - monotonic_seconds();
        if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
        temporary.release(mark);
    }

    // Forks `count` client processes, each logged in as the administrator, running `work`; ticks the server until
    // all have ended. `go`: the children wait after `prepare` until every one is ready, then run `work` together.
    std::vector<Child_Report> run_clients(int count, const std::function<Child_Report(int, Protocol_Client &)> &work,
                                          const std::function<bool(int, Protocol_Client &)> &prepare = {}) {
        // Runs in four phases: fork the clients, tick until each is ready or has failed, release
        // them together, then tick until all have ended. The server lives in this thread, so any
        // blocking wait here would stop the very answers the clients are waiting for.
        std::vector<pid_t> pids;
        std::vector<int> reports, readies;
        // One pipe serves all children as the starting gate: each takes a single byte from it.
        int go[2];
        if (pipe(go) != 0) std::abort();
        for (int i = 0; i < count; i++) {
            int report[2], ready[2];
            if (pipe(report) != 0 || pipe(ready) != 0) std::abort();
            // The child gets a copy of the whole process, server included, but only the parent's
            // copy is ticked. The child reaches the server through its connection alone, and what
            // `work` writes through captured references stays in the child unless that memory is
            // mapped shared.
            const pid_t pid = fork();
            if (pid == 0) {
                run_beside_the_server();
                close(report[0]);
                close(ready[0]);
                // Once each child has closed its copy, the parent holds the only write end; should
                // the parent die, the children blocked at the gate read end of file and exit
                // instead of waiting forever.
                close(go[1]);
                // Declared outside the inner block so that the client and its app are destroyed
                // before the report is written; _exit below runs no destructors.
                Child_Report result;
                {
                    Client_App client_app;
                    context.log_level = 0;
                    Protocol_Client client;
                    if (client.connect(port, folder + "ssl_certificate.pem") &&
                        client.login(ADMIN_EMAIL, {1, 1, 0}) == Kez_Command_Error::NONE &&
                        (!prepare || prepare(i, client))) {
                        char byte = 1;
                        // Tells the parent that login and preparation are done, then blocks until
                        // the gate opens. A child that fails here leaves no report, which the
                        // parent takes as a failed one.
                        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
                        result = work(i, client);
                    }
                }
                if (write(report[1], &result, sizeof result) != sizeof result) _exit(3);
                // _exit and not exit: exit would run the destructors of static objects, and the
                // child's copy of World would remove the server's folder while the parent is still
                // using it.
                _exit(0);
            }
            // Closed before the next fork, so that no later child inherits these write ends.
            // Otherwise a child that died early would not show as end of file on its ready pipe,
            // and the loop below would wait for it without end.
            close(report[1]);
            close(ready[1]);
            pids.push_back(pid);
            reports.push_back(report[0]);
            readies.push_back(ready[0]);
        }
        close(go[0]);
        // Ready as each one gets there; all go together.
        int ready_count = 0;
        // Remembers who has been counted: a finished child's pipe stays readable at end of file
        // and would otherwise be counted again on each round.
        std::vector<bool> is_ready(static_cast<size_t>(count));
        while (ready_count < count) {
            tick();
            for (int i = 0; i < count; i++) {
                if (is_ready[static_cast<size_t>(i)]) continue;
                pollfd polled{readies[static_cast<size_t>(i)], POLLIN, 0};
                // A timeout of 0 keeps the ticks going. A child that ended without its ready byte
                // also makes poll return 1, because its pipe has hung up; the read then gives 0
                // bytes, and the child counts as ready so that the others are not held back.
                if (poll(&polled, 1, 0) == 1) {
                    char byte;
                    if (read(readies[static_cast<size_t>(i)], &byte, 1) != 1) byte = 0;  // a child that failed
                    is_ready[static_cast<size_t>(i)] = true;
                    ready_count++;
                }
            }
        }
        // Reset while the clients still wait at the gate: the ticks spent on handshakes, logins
        // and preparation stay out of the figures, which cover only the work.
        longest_tick = 0;
        tick_times.clear();
        // One byte for each child, 50 for 50 clients, written in one go so that they start
        // together.
        std::vector<char> bytes(static_cast<size_t>(count), 1);
        if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        close(go[1]);
        std::vector<Child_Report> results(static_cast<size_t>(count));
        size_t ended = 0;
        std::vector<bool> done(static_cast<size_t>(count));
        while (ended < pids.size()) {
            tick();
            for (size_t i = 0; i < pids.size(); i++) {
                // WNOHANG returns at once for a child still running, so the server is ticked
                // between the looks.
                if (done[i] || waitpid(pids[i], nullptr, WNOHANG) != pids[i]) continue;
                done[i] = true;
                ended++;
                // The child wrote its report before exiting, so this read never blocks: it gives
                // the whole record, or end of file for a child that failed, which becomes a report
                // with ok 0.
                if (read(reports[i], &results[i], sizeof results[i]) != sizeof results[i]) results[i] = {};
                close(reports[i]);
                close(readies[i]);
            }
        }
        return results;
    }
};

World &world() {
    // Built on first use, so the server starts only after main has set up app, and then serves
    // every benchmark: what one of them stores is still there for the next.
    static World the_world;
    return the_world;
}

// A revision {cl, 1} of `count` assets whose stored bytes are `size` random bytes each, in one chunk file (a get
// sends stored bytes as they are); the changelist's id.
uint32_t make_stored_revision(int count, int64_t size) {
    // Project 1 and its branch 1 are used by number throughout. The revision is written straight
    // into the server's folder and records, so that a download benchmark needs no upload first.
    Kez_Project &project = *kez_server_get_project(*app->server, 1);
    Kez_Branch &branch = *kez_server_get_branch(*app->server, 1, 1).branch;
    Kez_Changelist *cl = kez_project_create_cl(project, branch, 1);
    std::filesystem::create_directories(kez_project_get_cl_revision_path_talloc(project, cl->id, 1, ""));
    // One block of random bytes, seeded with the changelist's id, is written once for each asset:
    // the assets of a revision are equal, and only one of them is held in memory.
    const std::vector<uint8_t> bytes = content_random(static_cast<size_t>(size), cl->id);
    Kez_Changelist_Manifest manifest;
    manifest.shelf_id = {cl->id, 1};
    FILE *chunk = std::fopen(kez_project_get_manifest_chunk_path_talloc(project, cl->id, 1, 0).c_str(), "wb");
    for (int i = 0; i < count; i++) {
        std::fwrite(bytes.data(), 1, bytes.size(), chunk);
        // Asset 1'000'000 + i starts at size * i of chunk 0: with 20 MB assets, the fourth
        // (1'000'003) starts at 60 MB. download() asks for the same ids, so the two must be
        // changed together.
        manifest.entries.push_back({static_cast<uint32_t>(1'000'000 + i), 0, size * i, size, Kez_Storage_Type::COMPRESSED});
    }
    // Closed before the manifest is added, so that the buffered bytes are in the file by the time
    // anyone can ask for them.
    std::fclose(chunk);
    kez_project_add_manifest(project, std::move(manifest));
    return cl->id;
}

// ---- the content store's limit ----------------------------------------------------------------------------------

void BM_Store_Limit(benchmark::State &state) {
    // All 200 MB are generated before the timing starts; only compressing, verifying and hashing
    // are measured.
    std::vector<std::vector<uint8_t>> files;
    for (int i = 0; i < UPLOAD_BYTES / UPLOAD_FILE_BYTES; i++) files.push_back(upload_file(i));
    Kez_Compressor compressor = kez_compressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    Kez_Decompressor verifier = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    // The compressed bytes go to /dev/null, so that no storage device limits the figure.
    const int sink = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        const double start = now_seconds();
        for (const std::vector<uint8_t> &file : files) {
            // Each file is a compression stream and a checksum of its own, so both start afresh
            // here.
            kez_compressor_reset(compressor);
            XXH64_state_t hash;
            XXH64_reset(&hash, KEZ_CONTENT_CHECKSUM_SEED);
            for (size_t at = 0; at < file.size(); at += 65'276) {
                const size_t n = std::min<size_t>(65'276, file.size() - at);
                // The flag is true only for a file's last piece: 20,000,000 bytes make 306 full
                // pieces and a last one of 25,544.
                kez_compress(compressor, file.data() + at, static_cast<int64_t>(n), sink, at + n == file.size(),
                             &verifier);
                XXH64_update(&hash, file.data() + at, n);
            }
            benchmark::DoNotOptimize(XXH64_digest(&hash));
        }
        state.SetIterationTime(now_seconds() - start);
    }
    close(sink);
    // main reads this rate back from the reporter as the store limit, averaged over all
    // iterations, and holds the upload against it.
    state.SetBytesProcessed(state.iterations() * UPLOAD_BYTES);
}

// ---- through the server ---------------------------------------------------------------------------------------

void BM_Upload(benchmark::State &state) {
    World &w = world();
    for (auto _ : state) {
        std::vector<Child_Report> reports = w.run_clients(1, [](int, Protocol_Client &client) {
            std::vector<Content_File> files;
            for (int i = 0; i < UPLOAD_BYTES / UPLOAD_FILE_BYTES; i++) {
                Content_File file;
                file.path = tprint("upload/%.bin", i);
                // Generated before the start time is taken, so the cost of making the content is
                // not charged to the server.
                file.bytes = upload_file(i);
                files.push_back(std::move(file));
            }
            Client_Content_Transport<Protocol_Client> transport(client, 600);
            Content_Client content(transport);
            Child_Report report;
            report.start = now_seconds();
            Content_Client::Shelved shelved = content.shelve(1, 1, 0, files);
            // The end is taken before the commit below: the upload figure covers the shelving
            // alone.
            report.end = now_seconds();
            // The size before compression, as in the store limit; counting the bytes sent would
            // make the two rates incomparable.
            report.bytes = UPLOAD_BYTES;
            // Committed, for the integrity check to read.
            report.ok = shelved.error == Kez_Command_Error::NONE &&
                        content.commit(1, 1, shelved.cl_id, shelved.cl_revision).error == Kez_Command_Error::NONE;
            return report;
        });
        if (!reports[0].ok) state.SkipWithError("the upload failed");
        state.SetIterationTime(reports[0].end - reports[0].start);
        figures.upload = static_cast<double>(reports[0].bytes) / (reports[0].end - reports[0].start);
    }
    state.SetBytesProcessed(state.iterations() * UPLOAD_BYTES);
}

void BM_Integrity_Check_At_Start_Up(benchmark::State &state) {
    world();
    Kez_Project &project = *kez_server_get_project(*app->server, 1);
    int64_t stored = 0;
    for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries) {
        // Changelists that were never committed are left out of the sum.
        if (entry.commit_id == 0) continue;
        const Kez_Changelist *cl = kez_project_get_cl(project, entry.cl_id);
        if (const Kez_Changelist_Manifest *m =
                kez_project_load_manifest(project, entry.cl_id, cl->committed_revision.revision))
            for (const Kez_Changelist_Manifest_Entry &e : m->entries) stored += e.size;
    }
    for (auto _ : state) {
        const double start = now_seconds();
        // Called directly, with no client and no ticks in between, so the time is that of the
        // check alone.
        kez_server_check_integrity(app->server, 0);
        const double seconds = now_seconds() - start;
        state.SetIterationTime(seconds);
        // Each iteration overwrites the figure, so main judges the last one, while the benchmark's
        // own rate averages them all.
        figures.check = static_cast<double>(stored) / seconds;
    }
    figures.check_stored_bytes = static_cast<double>(stored);
    // Happens when a filter leaves out the benchmarks that commit content.
    if (stored == 0) state.SkipWithError("nothing committed to check");
    state.SetBytesProcessed(state.iterations() * stored);
}

// ---- requests beside an integrity check ------------------------------------------------------------------------

// What the client processes of this benchmark share: the checking one says when its check has ended, the asking one
// leaves its waits.
struct Beside_Shared {
    // Read by one process while another writes it, which works between processes only because the
    // atomic is lock-free. The plain fields need no such care: the parent reads them after their
    // writer has ended.
    std::atomic<int> check_done{0};
    int64_t results = 0;
    double check_seconds = 0;
    int64_t asked = 0;
    double worst = 0;
    double p99 = 0;
    double median = 0;
};

Beside_Shared &beside_shared() {
    // The first call has to come from the parent before it forks: an anonymous shared mapping is
    // passed on through fork, whereas one made inside a child would be seen by that child alone.
    static Beside_Shared *shared = [] {
        void *memory = mmap(nullptr, sizeof(Beside_Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) std::abort();
        return new (memory) Beside_Shared();
    }();
    return *shared;
}

// Asks SERVER_STATS every few milliseconds until `keep_asking` says no; the waits, worst and 99th percentile, in the
// shared record.
Child_Report ask_server_stats(Protocol_Client &client, const std::function<bool()> &keep_asking) {
    std::vector<double> waits;
    // The first answer also pays for the connection's start: it is not counted.
    client.call(Content_Client::make(Kez_Command_Type::SERVER_STATS), 60);
    while (keep_asking()) {
        Kez_Command_Request request = Content_Client::make(Kez_Command_Type::SERVER_STATS);
        const double start = now_seconds();
        const std::vector<Kez_Command_Response> pages = client.call(std::move(request), 60);
        // A failed request gives up the whole series: the empty report has ok 0, and the shared
        // figures are left unwritten.
        if (pages.empty() || pages.back().error != Kez_Command_Error::NONE) return {};
        waits.push_back(now_seconds() - start);
        // The pause comes after the wait has been recorded, so it sets how often is asked but adds
        // nothing to the waits.
        usleep(static_cast<useconds_t>(BESIDE_ASK_INTERVAL_SECONDS * 1e6));
    }
    std::sort(waits.begin(), waits.end());
    Beside_Shared &shared = beside_shared();
    shared.asked = static_cast<int64_t>(waits.size());
    shared.worst = waits.empty() ? 0 : waits.back();
    // For 400 waits this is index 396, the fourth longest. Up to 100 waits it is the last index,
    // so the percentile equals the worst; the index never reaches the size.
    shared.p99 = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    shared.median = waits.empty() ? 0 : waits[waits.size() / 2];
    return {1};
}

void BM_Requests_Beside_Integrity_Check(benchmark::State &state) {
    World &w = world();
    Beside_Shared &shared = beside_shared();
    // The content to check, committed through the server like any client's.
    for (int cl = 0; cl < BESIDE_CHANGELISTS; cl++) {
        std::vector<Child_Report> made = w.run_clients(1, [cl](int, Protocol_Client &client) {
            std::vector<Content_File> files;
            for (int i = 0; i < BESIDE_FILES_PER_CHANGELIST; i++) {
                Content_File file;
                file.path = tprint("beside/%/%.bin", cl, i);
                // Indexes 100 to 114, clear of the upload's 0 to 9, so each file has a seed of its
                // own.
                file.bytes = upload_file(100 + cl * BESIDE_FILES_PER_CHANGELIST + i);
                files.push_back(std::move(file));
            }
            Client_Content_Transport<Protocol_Client> transport(client, 600);
            Content_Client content(transport);
            Content_Client::Shelved shelved = content.shelve(1, 1, 0, files);
            return Child_Report{shelved.error == Kez_Command_Error::NONE &&
                                content.commit(1, 1, shelved.cl_id, shelved.cl_revision).error ==
                                    Kez_Command_Error::NONE};
        });
        if (!made[0].ok) return state.SkipWithError("the upload failed");
    }
    // To be called right after run_clients: the next run overwrites the shared waits and resets
    // longest_tick.
    const auto keep = [&](Figures::Waits &waits) {
        waits = {shared.worst, shared.p99, shared.median, shared.asked, w.longest_tick};
    };
    for (auto _ : state) {
        // Alone first.
        std::vector<Child_Report> alone = w.run_clients(1, [](int, Protocol_Client &client) {
            // Computed in the client after the gate has opened, so the login takes nothing from
            // the 3 seconds.
            const double end = now_seconds() + BESIDE_ALONE_SECONDS;
            return ask_server_stats(client, [end] { return now_seconds() < end; });
        });
        if (!alone[0].ok) return state.SkipWithError("SERVER_STATS failed");
        keep(figures.beside_alone);

        // Then beside a check of every committed changelist.
        shared.check_done = 0;
        // Client 0 runs the checks while client 1 keeps asking until check_done is set. The
        // captured `shared` refers to the shared mapping, so both clients and the parent see the
        // same record.
        std::vector<Child_Report> beside = w.run_clients(2, [&](int index, Protocol_Client &client) {
            if (index == 1) return ask_server_stats(client, [&] { return shared.check_done.load() == 0; });
            Client_Content_Transport<Protocol_Client> transport(client, 600);
            Content_Client content(transport);
            bool ok = true;
            shared.results = 0;
            const double start = now_seconds();
            for (int run = 0; run < BESIDE_CHECKS && ok; run++) {
                const std::vector<Kez_Command_Response> pages = content.check_integrity(1);
                // A check may answer in several pages, each with its own share of the changelists,
                // so the pages are added up.
                for (const Kez_Command_Response &page : pages)
                    shared.results += static_cast<int64_t>(page.data.check_integrity.cls_checked.size());
                // Only a last page without error that also says finished counts as a complete
                // check; otherwise the row stops here.
                ok = !pages.empty() && pages.back().error == Kez_Command_Error::NONE &&
                     pages.back().data.check_integrity.finished;
            }
            shared.check_seconds = (now_seconds() - start) / BESIDE_CHECKS;
            // Set last, once the results are in place, and after a failed check too, so that the
            // asking client ends either way.
            shared.check_done = 1;
            return Child_Report{ok};
        });
        if (!beside[0].ok || !beside[1].ok) return state.SkipWithError("the check or SERVER_STATS failed");
        keep(figures.beside_check);
        figures.beside_check_seconds = shared.check_seconds;
        figures.beside_results = shared.results;
        state.SetIterationTime(shared.check_seconds);
    }
}

Child_Report download(Protocol_Client &client, uint32_t cl_id, int count, int64_t size) {
    Client_Content_Transport<Protocol_Client> transport(client, 600);
    Content_Client content(transport);
    std::vector<Kez_Shelve_Asset> assets;
    for (int i = 0; i < count; i++) assets.push_back({cl_id, 1, static_cast<uint32_t>(1'000'000 + i)});
    Child_Report report;
    report.start = now_seconds();
    Content_Client::Got got = content.get(1, 1, {0, 0}, assets);
    report.end = now_seconds();
    // Counts the stored bytes as received, without decompressing them; the sum must match count *
    // size exactly, so a short download fails and does not pass as a fast one.
    for (auto &[id, bytes] : got.stored) report.bytes += static_cast<int64_t>(bytes.size());
    report.ok = got.error == Kez_Command_Error::NONE && report.bytes == count * size;
    return report;
}

void BM_Download(benchmark::State &state) {
    World &w = world();
    constexpr int COUNT = 10;
    const uint32_t cl_id = make_stored_revision(COUNT, DOWNLOAD_BYTES / COUNT);
    for (auto _ : state) {
        std::vector<Child_Report> reports =
            w.run_clients(1, [&](int, Protocol_Client &client) { return download(client, cl_id, COUNT, DOWNLOAD_BYTES / COUNT); });
        if (!reports[0].ok) state.SkipWithError("the download failed");
        state.SetIterationTime(reports[0].end - reports[0].start);
        figures.download = static_cast<double>(reports[0].bytes) / (reports[0].end - reports[0].start);
    }
    state.SetBytesProcessed(state.iterations() * DOWNLOAD_BYTES);
}

void BM_Fifty_Downloads(benchmark::State &state) {
    World &w = world();
    const uint32_t cl_id = make_stored_revision(1, FIFTY_BYTES);
    for (auto _ : state) {
        std::vector<Child_Report> reports = w.run_clients(
            FIFTY_CLIENTS, [&](int, Protocol_Client &client) { return download(client, cl_id, 1, FIFTY_BYTES); });
        // Larger than any real start time, so the first report always replaces it.
        double first = 1e300, last = 0;
        int64_t bytes = 0;
        for (const Child_Report &r : reports) {
            if (!r.ok) state.SkipWithError("a download failed");
            first = std::min(first, r.start);
            last = std::max(last, r.end);
            bytes += r.bytes;
        }
        // From the first start to the last end, not an average over the clients: 50 times 20 MB
        // are 1,000 MB, which must be through in 10 seconds to meet the goal of 100 MB/s.
        state.SetIterationTime(last - first);
        figures.fifty = static_cast<double>(bytes) / (last - first);
        figures.fifty_longest_tick = w.longest_tick;
        // A copy, as sorting would destroy the order of the world's own record.
        std::vector<double> ticks = w.tick_times;
        std::sort(ticks.begin(), ticks.end());
        figures.fifty_ticks = static_cast<int64_t>(ticks.size());
        if (!ticks.empty()) figures.fifty_p99_tick = ticks[ticks.size() * 99 / 100];
    }
    state.SetBytesProcessed(state.iterations() * FIFTY_CLIENTS * FIFTY_BYTES);
}

// ---- commits, in this process -------------------------------------------------------------------------------------

// A changelist of `branch` shelved as revision 1 with `changes` changes (and renames for new assets).
Kez_Changelist *shelve_records(Kez_Project &project, Kez_Branch &branch, uint32_t first_asset, int changes,
                               Kez_Asset_Change_Type type) {
    // Makes records only: no chunk file and no manifest is written, so commits of these
    // changelists measure the bookkeeping unless the caller adds content.
    Kez_Changelist *cl = kez_project_create_cl(project, branch, 1);
    Kez_Changelist_Revision revision;
    revision.revision = 1;
    revision.owner = 1;
    for (int i = 0; i < changes; i++) {
        const uint32_t asset = first_asset + static_cast<uint32_t>(i);
        // A new asset gets its path through a rename entry; a modified one already has a path on
        // the branch.
        if (type == Kez_Asset_Change_Type::ADD) revision.renames.push_back({asset, tprint("asset%.bin", asset)});
        revision.changes.push_back({asset, type, Kez_Content_Type::BINARY, 0, 0, {}});
    }
    cl->revisions.push_back(revision);
    // Kept equal to the size of the list filled just above.
    cl->num_revisions = 1;
    cl->state = Kez_Changelist_State::SHELVED;
    return cl;
}

Kez_Command_Error commit(Kez_Branch &branch, Kez_Changelist &cl, uint32_t *committed_id = nullptr) {
    // A connection that exists only as a record, without socket or login, so that the commit can
    // be called as a plain function, free of network and tick time.
    Kez_Connection connection;
    connection.user_id = 1;
    connection.full_cl_id = {branch.project_id, branch.data.id, kez_server_get_project(*app->server, 1)->cl_db.head_cl_id};
    Kez_Commit_Response response;
    Kez_Command_Error error = kez_server_commit(app->server, branch, cl, 1, &connection, response, 0, TIMESTAMP128_INVALID);
    // Filled in whatever the outcome, so callers look at the error first.
    if (committed_id) *committed_id = response.cl_id;
    return error;
}

void BM_Commit_In_Place(benchmark::State &state) {
    world();
    Kez_Project &project = *kez_server_get_project(*app->server, 1);
    Kez_Connection nobody;
    nobody.user_id = 1;
    // A branch of its own, so that the 100,000 assets do not land on branch 1, which the other
    // benchmarks use.
    const uint32_t branch_id = kez_server_create_branch(app->server, &nobody, project, "assets", 0,
                                                        Kez_Branch_State::ACTIVE, true).id;
    Kez_Branch &branch = *kez_server_get_branch(*app->server, 1, branch_id).branch;
    // Unlike the measured commits below, this time includes making the 100,000 records.
    const double big_start = now_seconds();
    if (commit(branch, *shelve_records(project, branch, 1, BRANCH_ASSETS, Kez_Asset_Change_Type::ADD)) !=
        Kez_Command_Error::NONE)
        state.SkipWithError("the branch's assets were not committed");
    figures.commit_big_seconds = now_seconds() - big_start;
    for (auto _ : state) {
        // Changes assets 1 to 10,000, which are among the 1 to 100,000 added above, and is
        // prepared before the clock starts.
        Kez_Changelist *cl = shelve_records(project, branch, 1, COMMIT_CHANGES, Kez_Asset_Change_Type::MOD);
        const double start = now_seconds();
        if (commit(branch, *cl) != Kez_Command_Error::NONE) state.SkipWithError("the commit failed");
        const double seconds = now_seconds() - start;
        state.SetIterationTime(seconds);
        // Keeps the slowest of the iterations, so the goal has to hold for each of them.
        figures.commit_seconds = std::max(figures.commit_seconds, seconds);
    }
}

void BM_Commit_As_New_Copies_Chunks(benchmark::State &state) {
    world();
    Kez_Project &project = *kez_server_get_project(*app->server, 1);
    Kez_Branch &branch = *kez_server_get_branch(*app->server, 1, 1).branch;
    for (auto _ : state) {
        state.PauseTiming();
        // Created first and committed last: once the later changelist is in, this one can no
        // longer be committed under its own id and becomes a new changelist, whose chunk files
        // have to be copied.
        Kez_Changelist *older = shelve_records(project, branch, 5'000'000, COPY_CHUNKS, Kez_Asset_Change_Type::ADD);
        const uint32_t older_id = older->id;
        std::filesystem::create_directories(kez_project_get_cl_revision_path_talloc(project, older_id, 1, ""));
        const std::vector<uint8_t> bytes = content_random(static_cast<size_t>(COPY_BYTES / COPY_CHUNKS), older_id);
        Kez_Changelist_Manifest manifest;
        manifest.shelf_id = {older_id, 1};
        for (int c = 0; c < COPY_CHUNKS; c++) {
            write_file(kez_project_get_manifest_chunk_path_talloc(project, older_id, 1, c),
                       std::string(bytes.begin(), bytes.end()));
            // One asset in each chunk file, filling it from offset 0: asset 5'000'002 is the whole
            // of chunk 2, 250 MB.
            manifest.entries.push_back({5'000'000u + static_cast<uint32_t>(c), c, 0, COPY_BYTES / COPY_CHUNKS,
                                        Kez_Storage_Type::COMPRESSED});
        }
        kez_project_add_manifest(project, std::move(manifest));
        Kez_Changelist *later = shelve_records(project, branch, 6'000'000, 1, Kez_Asset_Change_Type::ADD);
        if (commit(branch, *later) != Kez_Command_Error::NONE) state.SkipWithError("the later commit failed");
        state.ResumeTiming();
        const double start = now_seconds();
        uint32_t committed = 0;
        // Getting the old id back would mean a commit in place, which copies nothing; the rate
        // would then be meaningless, so it counts as a failure.
        if (commit(branch, *kez_project_get_cl(project, older_id), &committed) != Kez_Command_Error::NONE ||
            committed == older_id)
            state.SkipWithError("the commit as a new changelist failed");
        const double seconds = now_seconds() - start;
        state.SetIterationTime(seconds);
        // 1,000 MB copied in 4 seconds give 250 MB/s; the goal allows 5 seconds.
        figures.copy = static_cast<double>(COPY_BYTES) / seconds;
    }
    state.SetBytesProcessed(state.iterations() * COPY_BYTES);
}

// Benchmarks run in the order they are registered here, and it matters: the start-up check reads
// what the upload and the beside benchmark have committed, so it has to stay after both.
BENCHMARK(BM_Store_Limit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Requests_Beside_Integrity_Check)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Integrity_Check_At_Start_Up)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Fifty_Downloads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Commit_In_Place)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Commit_As_New_Copies_Chunks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

double mb(double bytes) { return bytes / MB; }

} // namespace

int main(int argc, char **argv) {
    // Static and constructed before the World, hence destroyed after it: the server's shutdown in
    // World's destructor still finds app alive.
    static Kez_App bench_app;
    app = &bench_app;
    app->mode = Kez_Mode::SERVER;
    app->version = KEZ_VERSION;
    // Set before the first call of world(), as the server starts inside it.
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

    // Gives 0 for a benchmark that did not run, for example because of a filter.
    const auto rate = [&](const char *name) {
        auto it = reporter.bytes_per_second.find(name);
        return it == reporter.bytes_per_second.end() ? 0.0 : it->second;
    };
    figures.store_limit = rate("BM_Store_Limit");
    bool ok = true;
    // A benchmark that did not run prints nothing and does not count against the exit code; one
    // missed goal among those that ran is enough to make it 1.
    const auto line = [&](bool ran, bool met, const std::string &text) {
        if (!ran) return;
        ok &= met;
        std::printf("%-4s %s\n", verdict(met), text.c_str());
    };
    std::printf("\nContent on the server (folder on %s):\n", world().root.starts_with("/dev/shm") ? "tmpfs" : "disk");
    // With a store limit of 400 MB/s the upload would have to reach 340 MB/s.
    line(figures.upload > 0, figures.upload >= UPLOAD_GOAL_RATIO * figures.store_limit,
         tprint("upload    % MB/s, % of the content store's limit (% MB/s); goal 85 %%", mb(figures.upload),
                kez_percentage_tprint(static_cast<float>(figures.upload / figures.store_limit), 1, 0), mb(figures.store_limit)));
    line(figures.commit_seconds > 0, figures.commit_seconds <= COMMIT_GOAL_SECONDS,
         tprint("commit    % ms for 10,000 changes on a branch of 100,000 assets (% ms for the 100,000); goal 1 s",
                figures.commit_seconds * 1000, figures.commit_big_seconds * 1000));
    line(figures.copy > 0, figures.copy >= COPY_GOAL_BYTES_PER_SECOND,
         tprint("copy      % MB/s copying 1 GB of chunk files in a commit as a new changelist; goal 200 MB/s",
                mb(figures.copy)));
    line(figures.download > 0, figures.download >= DOWNLOAD_GOAL_BYTES_PER_SECOND,
         tprint("download  % MB/s for one client getting 200 MB; goal 250 MB/s", mb(figures.download)));
    // Both conditions must hold: a high total does not make up for a single tick over 50 ms.
    line(figures.fifty > 0,
         figures.fifty >= FIFTY_GOAL_BYTES_PER_SECOND && figures.fifty_longest_tick <= FIFTY_TICK_GOAL_SECONDS,
         tprint("fifty     % MB/s in total for 50 clients getting 20 MB each, longest tick % ms (99th percentile % ms of "
                "% ticks); goals 100 MB/s, 50 ms",
                mb(figures.fifty), figures.fifty_longest_tick * 1000, figures.fifty_p99_tick * 1000,
                figures.fifty_ticks));
    line(figures.check > 0, figures.check >= CHECK_GOAL_BYTES_PER_SECOND,
         tprint("check     % MB/s of stored content read back at start-up (% MB stored); goal 150 MB/s",
                mb(figures.check), mb(figures.check_stored_bytes)));
    const Figures::Waits &alone = figures.beside_alone, &check = figures.beside_check;
    // Only the figures beside the check are judged; those taken alone are printed for comparison.
    line(check.asked > 0, check.worst <= BESIDE_GOAL_SECONDS && check.longest_tick <= BESIDE_GOAL_SECONDS,
         tprint("beside    SERVER_STATS waits beside an integrity check of % changelists (% s each, % in a row): worst "
                "% ms, 99th percentile % ms, median % ms of % asked, longest tick % ms; alone: worst % ms, 99th "
                "percentile % ms, median % ms of % asked, longest tick % ms; goal 50 ms",
                figures.beside_results / BESIDE_CHECKS, figures.beside_check_seconds, BESIDE_CHECKS,
                check.worst * 1000, check.p99 * 1000, check.median * 1000, check.asked, check.longest_tick * 1000,
                alone.worst * 1000, alone.p99 * 1000, alone.median * 1000, alone.asked, alone.longest_tick * 1000));
    return ok ? 0 : 1;
}
