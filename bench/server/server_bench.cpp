// Speed of the server: start-up on a large server folder, the tick with many idle TLS connections, and many clients
// completing their TLS handshakes at once. The server runs in this process on the loopback address; the clients are
// raw TLS clients in the same thread, so a handshake's figure holds both of its ends.
//
// Goals, checked after the run (a missed one prints FAIL):
//   start-up (walk included) of 10 projects x 10 branches, 100,000 changelist entries and 1 GB of chunk files
//   reaches "Listening" within 2 s;
//   kez_server_update with 50 idle TLS connections takes under 0.5 ms on average;
//   50 clients connecting at once all finish their handshakes within 10 s, and ticks without a handshake step stay
//   under 5 ms.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loopback.h"
#include "raw_client.h"
#include "Kez_App.h"
#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Runtime/Context.h"
#include "Ssl_Certificate/Ssl_Certificate.h"
#include "bench_reporter.h"

namespace {

constexpr int PROJECT_COUNT = 10;
constexpr int BRANCHES_PER_PROJECT = 10;
constexpr uint32_t CL_ENTRIES_PER_PROJECT = 10'000;
constexpr int CHUNK_FILES_PER_PROJECT = 10;
constexpr int64_t CHUNK_FILE_BYTES = (int64_t{1} << 30) / (PROJECT_COUNT * CHUNK_FILES_PER_PROJECT);
constexpr int CONNECTION_COUNT = 50;
constexpr double START_UP_GOAL_SECONDS = 2;
constexpr double IDLE_TICK_GOAL_SECONDS = 0.5e-3;
constexpr double HANDSHAKES_GOAL_SECONDS = 10;
constexpr double QUIET_TICK_GOAL_SECONDS = 5e-3;

struct Figures {
    double start_up_seconds = 0;
    double walk_seconds = 0;
    double idle_tick_seconds = 0;
    double idle_poll_seconds = 0;
    double handshakes_seconds = 0;
    double quiet_tick_max_seconds = 0;
} figures;

// A server folder with its TLS identity, and a large repository when asked.
struct Server_Folder {
    std::string root;
    std::string folder;

    explicit Server_Folder(bool large) {
        root = (std::filesystem::temp_directory_path() / ("kez_server_bench_" + std::to_string(getpid()) +
                                                          (large ? "_large" : "_small")))
                   .string() +
               "/";
        folder = root + "srv/";
        std::filesystem::create_directories(folder);
        static const std::string identity = make_identity();
        std::filesystem::copy_file(identity + "ssl_private_key.pem", folder + "ssl_private_key.pem");
        std::filesystem::copy_file(identity + "ssl_certificate.pem", folder + "ssl_certificate.pem");
        if (large) make_repository();
    }
    ~Server_Folder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    static std::string make_identity() {
        std::string folder = (std::filesystem::temp_directory_path() / ("kez_server_bench_identity_" +
                                                                        std::to_string(getpid())))
                                 .string() +
                             "/";
        std::filesystem::create_directories(folder);
        if (generate_rsa_private_key_pem(folder + "ssl_private_key.pem", KEZ_SERVER_KEY_MAKER_SEED) != 0 ||
            generate_certificate_pem(folder + "ssl_certificate.pem", folder + "ssl_private_key.pem",
                                     KEZ_SERVER_CERTIFICATE_COMMON_NAME, KEZ_SERVER_CERTIFICATE_ORGANIZATION,
                                     KEZ_SERVER_CERTIFICATE_COUNTRY, KEZ_SERVER_CERTIFICATE_MAKER_SEED) != 0)
            std::abort();
        return folder;
    }

    // Projects with their branches and changelist databases, and chunk files of the full size (sparse: their size
    // is what the walk reads).
    void make_repository() {
        Kez_Project_Db db;
        for (uint32_t id = 1; id <= PROJECT_COUNT; id++) {
            Kez_Project project;
            project.data.id = id;
            project.data.name = "project" + std::to_string(id);
            project.path = kez_project_get_path_talloc(folder, id);
            Kez_Project *stored = kez_project_db_add(db, project);
            for (uint32_t b = 1; b <= BRANCHES_PER_PROJECT; b++) {
                Kez_Branch branch;
                branch.data.id = b;
                branch.data.name = "branch" + std::to_string(b);
                Kez_Branch *added = kez_project_add_branch(*stored, branch);
                kez_branch_save(*added, kez_project_get_branch_path_talloc(*stored, b));
            }
            stored->cl_db.cl_entries.resize(CL_ENTRIES_PER_PROJECT);
            for (uint32_t i = 0; i < CL_ENTRIES_PER_PROJECT; i++) {
                Kez_Changelist_Entry &e = stored->cl_db.cl_entries[i];
                e.cl_id = i + 1;
                e.branch_id = 1 + i % BRANCHES_PER_PROJECT;
                e.owner_id = 1;
                e.prev_committed_cl_id = i;
                e.commit_id = i + 1;
                e.project_prev_committed_cl_id = i;
                e.project_commit_id = i + 1;
            }
            if (!kez_project_save(*stored)) std::abort();
            for (int c = 0; c < CHUNK_FILES_PER_PROJECT; c++) {
                std::string revision_folder = stored->path + "cls/000/" + std::to_string(c + 1) + "/1/";
                std::filesystem::create_directories(revision_folder);
                int fd = open((revision_folder + "0").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || ftruncate(fd, CHUNK_FILE_BYTES) != 0) std::abort();
                close(fd);
            }
        }
        if (!kez_project_db_save(db, folder)) std::abort();
    }
};

// The server of one benchmark, started in this process and stopped and released at the end.
struct Running_Server {
    Context_Scope scope;
    int port = 0;

    bool start(const std::string &folder) {
        port = free_loopback_port();
        std::string port_text = std::to_string(port);
        Kez_Server_Init_Args args;
        args.port = port_text;
        args.path = folder;
        args.logger_output = Kez_Logger_Output::NONE;
        return kez_server_init(args);
    }
    ~Running_Server() {
        kez_server_deinit();
        kez_server_release();
    }

    Kez_Server_Update_Result tick() {
        app->frame_end_time = monotonic_seconds() + 1.0 / KEZ_SERVER_TICK_RATE;
        return kez_server_update(static_cast<float>(1.0 / KEZ_SERVER_TICK_RATE));
    }
};

void BM_Start_Up(benchmark::State &state) {
    Server_Folder folder(true);
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        Running_Server server;
        bool started = server.start(folder.folder);
        double seconds = seconds_since(start);
        if (!started) state.SkipWithError("the server did not start");
        state.SetIterationTime(seconds);
        figures.start_up_seconds = std::max(figures.start_up_seconds, seconds);

        Clock::time_point walk_start = Clock::now();
        Kez_Storage_Stats walked;
        kez_determine_storage_usage(&walked, app->server->path, &app->server->project_db);
        figures.walk_seconds = seconds_since(walk_start);
        if (kez_storage_stats_get_total_bytes(walked) < (int64_t{1} << 30)) state.SkipWithError("1 GB not counted");
    }
}

// TLS clients connected to the running server with their handshakes done (the server's side AUTHENTICATING); the
// time all of them took, from the first TCP connection to the last handshake. The clients connect one per tick, as
// the server accepts them (the listening socket's backlog is the library's 10).
double connect_clients(Running_Server &server, std::vector<std::unique_ptr<Raw_Client>> &clients,
                       const std::string &certificate_path) {
    Clock::time_point start = Clock::now();
    std::vector<bool> done;
    size_t done_count = 0;
    while ((clients.size() < CONNECTION_COUNT || done_count < clients.size()) && seconds_since(start) < 60) {
        if (clients.size() < CONNECTION_COUNT) {
            clients.push_back(std::make_unique<Raw_Client>());
            done.push_back(false);
            if (!clients.back()->connect(server.port) || !clients.back()->set_up_tls(certificate_path)) std::abort();
        }
        server.tick();
        for (size_t i = 0; i < clients.size(); i++) {
            if (done[i]) continue;
            int ret = clients[i]->handshake_step();
            if (ret == 0) {
                done[i] = true;
                done_count++;
            } else if (!mbedtls_is_would_block(ret)) {
                std::fprintf(stderr, "client %zu: handshake failed: %s\n", i, mbedtls_error_tprint(ret).c_str());
                std::abort();
            }
        }
    }
    // The server side finishes its last handshake step on the next ticks.
    for (int i = 0; i < 100; i++) server.tick();
    return done_count == CONNECTION_COUNT ? seconds_since(start) : 1e9;
}

void BM_Handshakes_And_Idle_Ticks(benchmark::State &state) {
    Server_Folder folder(false);
    for (auto _ : state) {
        Running_Server server;
        if (!server.start(folder.folder)) state.SkipWithError("the server did not start");
        std::vector<std::unique_ptr<Raw_Client>> clients;
        figures.handshakes_seconds = connect_clients(server, clients, folder.folder + "ssl_certificate.pem");
        state.SetIterationTime(figures.handshakes_seconds);

        // Idle connections: every tick makes one pass and returns.
        constexpr int TICKS = 2000;
        double total = 0;
        double longest = 0;
        for (int i = 0; i < TICKS; i++) {
            Kez_Server_Update_Result result = server.tick();
            total += result.update_time;
            longest = std::max(longest, result.update_time);
        }
        figures.idle_tick_seconds = total / TICKS;
        figures.quiet_tick_max_seconds = longest;

        // Reference: one poll over the 50 client sockets, the least a pass over them could cost.
        std::vector<pollfd> fds;
        for (const std::unique_ptr<Raw_Client> &client : clients) fds.push_back({client->fd(), POLLIN, 0});
        Clock::time_point poll_start = Clock::now();
        for (int i = 0; i < TICKS; i++) poll(fds.data(), fds.size(), 0);
        figures.idle_poll_seconds = seconds_since(poll_start) / TICKS;
        if (app->server->client_connections.size() != CONNECTION_COUNT) state.SkipWithError("a connection was lost");
    }
}

BENCHMARK(BM_Start_Up)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Handshakes_And_Idle_Ticks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    static Kez_App bench_app;
    app = &bench_app;
    app->mode = Kez_Mode::SERVER;
    app->version = KEZ_VERSION;
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

    if (figures.start_up_seconds > 0)
        std::printf("start-up of %d projects x %d branches, %u changelist entries, 1 GB of chunk files: %.1f ms "
                    "(slowest of 3; a walk of the folder alone %.1f ms) (goal < %.0f ms) %s\n",
                    PROJECT_COUNT, BRANCHES_PER_PROJECT, PROJECT_COUNT * CL_ENTRIES_PER_PROJECT,
                    figures.start_up_seconds * 1e3, figures.walk_seconds * 1e3, START_UP_GOAL_SECONDS * 1e3,
                    verdict(figures.start_up_seconds < START_UP_GOAL_SECONDS));
    if (figures.handshakes_seconds > 0) {
        std::printf("%d clients connecting at once: all handshakes done in %.2f s, %.1f ms per handshake (client and "
                    "server in one thread) (goal < %.0f s) %s\n",
                    CONNECTION_COUNT, figures.handshakes_seconds,
                    figures.handshakes_seconds * 1e3 / CONNECTION_COUNT, HANDSHAKES_GOAL_SECONDS,
                    verdict(figures.handshakes_seconds < HANDSHAKES_GOAL_SECONDS));
        std::printf("kez_server_update with %d idle TLS connections: %.3f ms on average (one poll over their sockets "
                    "%.3f ms) (goal < %.1f ms) %s\n",
                    CONNECTION_COUNT, figures.idle_tick_seconds * 1e3, figures.idle_poll_seconds * 1e3,
                    IDLE_TICK_GOAL_SECONDS * 1e3, verdict(figures.idle_tick_seconds < IDLE_TICK_GOAL_SECONDS));
        std::printf("longest tick without a handshake step: %.3f ms (goal < %.0f ms) %s\n",
                    figures.quiet_tick_max_seconds * 1e3, QUIET_TICK_GOAL_SECONDS * 1e3,
                    verdict(figures.quiet_tick_max_seconds < QUIET_TICK_GOAL_SECONDS));
    }
    return 0;
}
