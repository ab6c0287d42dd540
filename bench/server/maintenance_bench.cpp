// Speed of a TEMP purge of 100,000 branch temporary files while the server ticks (100 ticks a second, the purge run by
// the tick's maintenance slice), beside a plain loop doing the same work per file (status, unlink, one line in the
// server's log) on as many files in the same run.
//
// Goals, checked after the run (a missed one prints FAIL):
//   the purge deletes at least half as many files per second as the plain loop (the slices and the figures cost
//   little);
//   no tick overruns its deadline by more than the slowest single file step of the plain loop: a slice never starts
//   a file after the deadline.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loopback.h"
#include "Kez_App.h"
#include "Kez_Maintenance.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Runtime/Context.h"
#include "Runtime/Escape.h"
#include "Ssl_Certificate/Ssl_Certificate.h"
#include "bench_reporter.h"

namespace {

constexpr int FILE_COUNT = 100'000;
constexpr double RATE_GOAL_RATIO = 0.5;

struct Figures {
    double create_seconds = 0;  // collecting the files
    double purge_seconds = 0;   // the ticks that ran the purge
    int64_t purged = 0;
    std::vector<double> overruns;  // per tick: seconds past its deadline when the update returned
    double plain_seconds = 0;
    double slowest_plain_step_seconds = 0;
} figures;

void make_files(const std::string &folder) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < FILE_COUNT; i++) {
        const std::string path = folder + "f" + std::to_string(i) + ".tmp";
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (!file || std::fwrite("0123456789", 1, 10, file) != 10) std::abort();
        std::fclose(file);
    }
}

// A server folder with the test TLS identity made here, project 1 with branch 1, and the temporary files.
std::string make_server_folder(const std::string &root) {
    const std::string folder = root + "srv/";
    std::filesystem::create_directories(folder);
    if (generate_rsa_private_key_pem(folder + "ssl_private_key.pem", KEZ_SERVER_KEY_MAKER_SEED) != 0 ||
        generate_certificate_pem(folder + "ssl_certificate.pem", folder + "ssl_private_key.pem",
                                 KEZ_SERVER_CERTIFICATE_COMMON_NAME, KEZ_SERVER_CERTIFICATE_ORGANIZATION,
                                 KEZ_SERVER_CERTIFICATE_COUNTRY, KEZ_SERVER_CERTIFICATE_MAKER_SEED) != 0)
        std::abort();
    Kez_Project_Db db;
    Kez_Project project;
    project.data.id = 1;
    project.data.name = "game";
    project.path = kez_project_get_path_talloc(folder, 1);
    Kez_Project *stored = kez_project_db_add(db, project);
    Kez_Branch branch;
    branch.data.id = 1;
    branch.data.name = "dev";
    Kez_Branch *added = kez_project_add_branch(*stored, branch);
    if (!kez_project_save(*stored) || !kez_branch_save(*added, kez_project_get_branch_path_talloc(*stored, 1)) ||
        !kez_project_db_save(db, folder))
        std::abort();
    make_files(folder + "1/1/temp/");
    return folder;
}

// The reference: the same steps per file in a plain loop, logging to the same server's log.
void plain_loop(const std::string &folder) {
    make_files(folder);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < FILE_COUNT; i++) {
        Clock::time_point step = Clock::now();
        const std::string path = folder + "f" + std::to_string(i) + ".tmp";
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || unlink(path.c_str()) != 0) std::abort();
        kez_log(Kez_Log_Level::INFO, "Deleted %", Escaped{path});
        figures.slowest_plain_step_seconds = std::max(figures.slowest_plain_step_seconds, seconds_since(step));
    }
    figures.plain_seconds = seconds_since(start);
}

// Starts a server on the folder, purges its temporary files a slice per tick, runs the plain loop on as many other
// files and stops the server. The server's logger is the context's only while the server lives.
void purge_while_ticking(benchmark::State &state, const std::string &folder, const std::string &plain_folder) {
    Context_Scope scope;
    Kez_Server_Init_Args args;
    const std::string port = std::to_string(free_loopback_port());
    args.port = port;
    args.path = folder;
    args.logger_output = Kez_Logger_Output::NONE;
    if (!kez_server_init(args)) {
        state.SkipWithError("the server did not start");
        return;
    }
    Kez_Server &server = *app->server;
    const Kez_Purge::Type types[] = {Kez_Purge::Type::TEMP};
    Clock::time_point start = Clock::now();
    server.maintenance = kez_maintenance_create(&server, 0, types);
    figures.create_seconds = seconds_since(start);
    start = Clock::now();
    while (kez_maintenance_is_running(server.maintenance)) {
        app->frame_end_time = monotonic_seconds() + 1.0 / KEZ_SERVER_TICK_RATE;
        kez_server_update(static_cast<float>(1.0 / KEZ_SERVER_TICK_RATE));
        figures.overruns.push_back(monotonic_seconds() - app->frame_end_time);
    }
    figures.purge_seconds = seconds_since(start);
    figures.purged = server.maintenance.purge_datas.at(0).num_processed;
    plain_loop(plain_folder);
    kez_server_deinit();
    kez_server_release();
}

void BM_Temp_Purge_While_Ticking(benchmark::State &state) {
    const std::string root =
        (std::filesystem::temp_directory_path() / ("kez_maintenance_bench_" + std::to_string(getpid()))).string() + "/";
    for (auto _ : state) {
        purge_while_ticking(state, make_server_folder(root), root + "plain/");
        state.SetIterationTime(figures.purge_seconds);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_Temp_Purge_While_Ticking)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void quiet_logger(std::string_view, void *, Log_Info) {}

} // namespace

int main(int argc, char **argv) {
    static Kez_App bench_app;
    app = &bench_app;
    app->mode = Kez_Mode::SERVER;
    app->version = KEZ_VERSION;
    // The plain loop's log lines go nowhere; the server's go to its log file.
    context.logger = quiet_logger;
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

    if (figures.purge_seconds > 0 && figures.plain_seconds > 0) {
        const double purge_rate = static_cast<double>(figures.purged) / figures.purge_seconds;
        const double plain_rate = FILE_COUNT / figures.plain_seconds;
        std::printf("TEMP purge of %lld files while ticking: %.0f files/s over %zu ticks, after %.0f ms collecting "
                    "them (plain loop of status, unlink and log line: %.0f files/s) (goal >= %.0f%% of it) %s\n",
                    static_cast<long long>(figures.purged), purge_rate, figures.overruns.size(),
                    figures.create_seconds * 1e3, plain_rate, RATE_GOAL_RATIO * 100,
                    verdict(figures.purged == FILE_COUNT && purge_rate >= RATE_GOAL_RATIO * plain_rate));
        std::vector<double> overruns = figures.overruns;
        std::sort(overruns.begin(), overruns.end());
        const double largest = overruns.back();
        const double p99 = overruns[overruns.size() * 99 / 100];
        std::printf("overrun of a tick's deadline: largest %.3f ms, 99th percentile %.3f ms, median %.3f ms (slowest "
                    "single step of the plain loop %.3f ms) (goal: largest <= one step) %s\n",
                    largest * 1e3, p99 * 1e3, overruns[overruns.size() / 2] * 1e3,
                    figures.slowest_plain_step_seconds * 1e3,
                    verdict(largest <= figures.slowest_plain_step_seconds));
    }
    return 0;
}
