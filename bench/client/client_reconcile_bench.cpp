// The workspace client's reconcile as a command runs it, on the generated workspace of the reconcile benchmarks
// (reconcile_bench_tree.h: 20,000 files in about 1,000 folders, 1 GB, committed, ws_files.db holding every checksum),
// warm cache, one untimed pass first, each figure the median of the timed passes:
// - C1 the no-op reconcile: the client made from the workspace folder with its watcher as a command makes it
//   (kez_cli_create_client_from_workspace), ticked by the command line's update at 60 ticks a second until the command
//   ends, against `git status --porcelain` on a git repository of the same tree. Goal: at most 2x. The command's
//   first run is due 0.3 s after the client is made, so the run's own time (from "Reconciled Changes (%)") is printed
//   beside it and compared too.
// - C2 one edited file: a client with its watcher, ticking; from the write of one file to the end of the run that
//   takes it in. Goal: at most 0.3 s + 30 ms.
// - C3 1 GB of changed files (twenty of 50 MB, a workspace of their own): the run's hashing rate against a plain loop
//   that reads the same files in 4 MiB pieces and feeds XXH64. Goal: at least 80 %.
// Run it pinned to one core (taskset -c 3); the summary prints each figure beside its reference and FAIL for a missed
// goal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "bench_reporter.h"
#include "cli_command.h"
#include "reconcile_bench_tree.h"

namespace {

using namespace reconcile_bench;

constexpr int PASSES = 5;
constexpr double TICK_SECONDS = 1.0 / 60;
constexpr double NOOP_GOAL_RATIO = 2.0;
constexpr double EDIT_GOAL_SECONDS = 0.3 + 0.030;
constexpr double HASH_GOAL_RATIO = 0.8;
constexpr int CHANGED_FILES = 20;
constexpr int64_t CHANGED_FILE_SIZE = int64_t{50} << 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The run's own duration, read from its INFO line.
double last_run_seconds = 0;
std::string last_run_breakdown;  // the run's DEBUG timing block
void run_time_sink(std::string_view message, void *, Log_Info) {
    constexpr std::string_view PREFIX = "Reconciled Changes (";
    if (message.starts_with("  Rebuild Files:")) last_run_breakdown = message;
    if (!message.starts_with(PREFIX)) return;
    std::string figure(message.substr(PREFIX.size()));
    const double value = std::atof(figure.c_str());
    last_run_seconds = figure.find("ms") != std::string::npos ? value / 1e3
                       : figure.find("us") != std::string::npos ? value / 1e6
                                                                 : value;
}

// C1: a command that reconciles and ends; seconds from the client's making to the command's end.
double noop_command(const std::string &root) {
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(root.c_str()) != 0) std::abort();
    const Clock::time_point start = Clock::now();
    Kez_Client &client = *kez_cli_create_client_from_workspace(true, false, false, true).client;
    client.logger_data.filter_level = Kez_Log_Level::DEBUG;
    context.logger = run_time_sink;
    context.log_level = 1;  // the run's timing block is a DEBUG line
    run_cli_command([] {});
    const double seconds = seconds_since(start);
    context.log_level = 0;
    end_cli_command();
    if (chdir(previous) != 0) std::abort();
    return seconds;
}

// Ticks the client at 60 a second until `done` or `limit` seconds.
template <class Done>
void tick_until(Kez_Client &client, Done done, double limit) {
    const double end = monotonic_seconds() + limit;
    tick_client_until(client, [&] { return done() || monotonic_seconds() >= end; });
}

bool settled(Kez_Client &client) {
    return client.state == Kez_Client_State::IDLE && client.reconcile_request.type == Kez_Reconcile_Type::NONE;
}

// C2: from the write of one file to the end of the run that takes it in.
std::vector<double> edit_latencies(const std::string &root, const std::string &relative_path) {
    std::vector<double> seconds;
    std::unique_ptr<Kez_Client> client = kez_client_create_from_workspace(root, true, Kez_Logger_Output::NONE,
                                                                          nullptr, false, false);
    if (!client) std::abort();
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.log_level = 0;
    tick_until(*client, [&] { return settled(*client) && client->reconcile_in_progress.time_started > 0; }, 60);
    const std::string path = root + relative_path;
    const std::string original = read_file_or_empty(path);
    for (int pass = 0; pass <= PASSES; pass++) {
        const double previous_run = client->reconcile_in_progress.time_started;
        const Clock::time_point start = Clock::now();
        test_write(path, original + tprint(" edit %", pass));
        // A run of one path may start and end within one tick: its start time tells that it ran.
        tick_until(*client, [&] {
            return client->reconcile_in_progress.time_started != previous_run && settled(*client);
        }, 10);
        if (pass > 0) seconds.push_back(seconds_since(start));
    }
    test_write(path, original);
    tick_until(*client, [&] { return false; }, 0.5);
    tick_until(*client, [&] { return settled(*client); }, 10);
    kez_client_destroy(client, false);
    return seconds;
}

// C3: the run's hashing rate (bytes a second) over the changed files, every cached checksum discarded each pass.
double run_hash_rate(const std::string &root) {
    Test_Reconcile_Workspace ws(root);
    std::unique_ptr<Kez_Client> client = ws.open();
    client->root_file_watcher = std::make_unique<File_Watcher>();
    std::vector<double> rates;
    for (int pass = 0; pass <= PASSES; pass++) {
        kez_client_request_reconcile(*client, Kez_Reconcile_Type::FULL_DISCARD_CACHED, false, nullptr);
        kez_client_reconcile(*client);
        int64_t bytes = 0;
        while (client->state == Kez_Client_State::RECONCILING) {
            app->frame_end_time = monotonic_seconds() + TICK_SECONDS;
            if (client->reconcile_in_progress.state == Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS)
                bytes = client->reconcile_in_progress.checksum_bytes_size;
            kez_client_handle_reconcile(*client);
            if (bytes == 0) bytes = client->reconcile_in_progress.checksum_bytes_size;
        }
        const Kez_Client_Reconcile &run = client->reconcile_in_progress;
        const double seconds = run.time_started_reconciling - run.time_started_checksums;
        if (pass > 0 && seconds > 0) rates.push_back(static_cast<double>(bytes) / seconds);
    }
    return median(rates);
}

// The reference: the same files read in 4 MiB pieces into XXH64.
double plain_hash_rate(const std::vector<std::string> &paths) {
    std::vector<double> rates;
    std::vector<uint8_t> buffer(KEZ_RECONCILE_READ_SIZE);
    uint64_t sink = 0;
    for (int pass = 0; pass <= PASSES; pass++) {
        const Clock::time_point start = Clock::now();
        int64_t bytes = 0;
        for (const std::string &path : paths) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            XXH64_state_t state;
            XXH64_reset(&state, KEZ_CONTENT_CHECKSUM_SEED);
            for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                XXH64_update(&state, buffer.data(), static_cast<size_t>(n));
                bytes += n;
            }
            sink ^= XXH64_digest(&state);
            ::close(fd);
        }
        if (pass > 0) rates.push_back(static_cast<double>(bytes) / seconds_since(start));
    }
    if (sink == 1) std::printf(" ");
    return median(rates);
}

} // namespace

int main() {
    Test_Cli_App cli_app;
    app->version = KEZ_VERSION;
    char home[] = "/tmp/kez-reconcile-bench-XXXXXX";
    app->app_data_path = std::string(mkdtemp(home)) + "/";
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.log_level = 0;

    const std::string folder = data_folder();
    const Prepared main_tree =
        prepare(folder + "main/", std::string(FIXTURE_VERSION), [](const std::string &root) { generate_tree(root, MAIN_TREE); });
    std::printf("tree: %lld files, %.2f GB\n", static_cast<long long>(main_tree.kept_files),
                static_cast<double>(main_tree.kept_bytes) / 1e9);

    // C1
    std::vector<double> command_seconds, run_seconds, git_seconds;
    for (int pass = 0; pass <= PASSES; pass++) {
        const double command = noop_command(main_tree.root);
        const double run = last_run_seconds;
        double git = 0;
        if (!main_tree.git_dir.empty()) {
            std::vector<std::string> status = git_command(main_tree.git_dir, main_tree.root);
            status.insert(status.end(), {"status", "--porcelain"});
            const Clock::time_point start = Clock::now();
            run_quiet(status);
            git = seconds_since(start);
        }
        if (pass == 0) continue;
        command_seconds.push_back(command);
        run_seconds.push_back(run);
        git_seconds.push_back(git);
    }

    // C2: a file of the tree (the first small one).
    std::string edited;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(main_tree.root)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && entry.file_size() < 100'000 && path.find("/.kez") == std::string::npos &&
            path.ends_with(".txt")) {
            edited = path.substr(main_tree.root.size());
            break;
        }
    }
    const std::vector<double> edits = edit_latencies(main_tree.root, edited);

    // C3
    const std::string changed_root = folder + "changed/";
    fs::remove_all(changed_root);
    fs::create_directories(changed_root);
    {
        Test_Reconcile_Workspace ws(changed_root);
        ws.create();
    }
    std::vector<std::string> changed;
    for (int i = 0; i < CHANGED_FILES; i++) {
        changed.push_back(changed_root + tprint("changed_%.bin", i));
        write_generated(changed.back(), CHANGED_FILE_SIZE, 5'000'000 + static_cast<uint64_t>(i));
    }
    const double plain_rate = plain_hash_rate(changed);
    const double run_rate = run_hash_rate(changed_root);
    fs::remove_all(changed_root);

    const double command = median(command_seconds), run = median(run_seconds), git = median(git_seconds);
    if (git > 0) {
        std::printf("C1 no-op reconcile: command %.1f ms (the run itself %.1f ms), git status --porcelain %.1f ms, "
                    "ratio %.2f (run alone %.2f) (goal <= %.0fx) %s\n",
                    command * 1e3, run * 1e3, git * 1e3, command / git, run / git, NOOP_GOAL_RATIO,
                    verdict(command / git <= NOOP_GOAL_RATIO));
        std::printf("   the last run's own breakdown:\n%s\n", last_run_breakdown.c_str());
    } else {
        std::printf("C1 no-op reconcile: command %.1f ms (the run itself %.1f ms); no git, no reference\n",
                    command * 1e3, run * 1e3);
    }
    const double edit = median(edits);
    std::printf("C2 one edited file (%s): write to the end of its run %.1f ms (goal <= %.0f ms) %s\n", edited.c_str(),
                edit * 1e3, EDIT_GOAL_SECONDS * 1e3, verdict(edit <= EDIT_GOAL_SECONDS));
    std::printf("C3 %d x %lld MB changed: the run hashes %.0f MB/s, plain 4 MiB reads into XXH64 %.0f MB/s, ratio "
                "%.1f %% (goal >= %.0f %%) %s\n",
                CHANGED_FILES, static_cast<long long>(CHANGED_FILE_SIZE >> 20), run_rate / 1e6, plain_rate / 1e6,
                run_rate / plain_rate * 100, HASH_GOAL_RATIO * 100, verdict(run_rate >= HASH_GOAL_RATIO * plain_rate));
    fs::remove_all(app->app_data_path);
    return 0;
}
