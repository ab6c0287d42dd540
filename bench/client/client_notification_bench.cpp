// Cost of the client's notification handler on the locks path: 100,000 LOCK_CHANGES notifications of 100 locks each
// (another user's, so that no workspace changelist moves), handed to kez_client_handle_notification on a client whose
// workspace branch holds 100,000 assets with a workspace file each. Reference, in the same run: the same lock records
// applied with kez_client_set_locks directly. Every notification locks a window of 100 assets and the next one
// releases it, so the mirror (and the lock.db each call writes) stays small while the windows walk over every asset.
// The two paths run in alternating slices of 10,000 notifications so that drift falls on both alike; the records
// are built in both the same way.
//
// Goal: the handler adds at most 10 % to the direct path. Run it pinned to one core (taskset -c 3). After the
// benchmark table a summary prints both times, their ratio and FAIL when the goal is missed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Lock.h"
#include "Runtime/Context.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

constexpr int64_t NOTIFICATIONS = 100'000;
constexpr int64_t LOCKS_PER_NOTIFICATION = 100;
constexpr uint32_t ASSETS = 100'000;
constexpr int64_t SLICE = 10'000;
constexpr double GOAL_RATIO = 1.10;
constexpr uint32_t OTHER_USER = 2;

struct Figures {
    double handler_seconds = 0;
    double direct_seconds = 0;
} figures;

// A folder of its own, in memory when the machine has /dev/shm.
std::string make_folder() {
    std::string pattern = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                          std::string("/kez_notification_bench_XXXXXX");
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern + "/";
}

// The records of notification `index`: a window of 100 assets, locked by the other user on even indexes and
// released on odd ones.
std::vector<Kez_Lock> window_locks(int64_t index) {
    const uint32_t first = static_cast<uint32_t>(((index / 2) * LOCKS_PER_NOTIFICATION) % ASSETS);
    const uint32_t owner = index % 2 == 0 ? OTHER_USER : 0;
    std::vector<Kez_Lock> locks(LOCKS_PER_NOTIFICATION);
    for (int64_t i = 0; i < LOCKS_PER_NOTIFICATION; i++) {
        locks[static_cast<size_t>(i)].asset_id = first + static_cast<uint32_t>(i) + 1;
        locks[static_cast<size_t>(i)].owner = owner;
    }
    return locks;
}

void BM_Lock_Changes(benchmark::State &state) {
    const std::string root = make_folder();
    std::unique_ptr<Kez_Client> client = kez_client_create("127.0.0.1", "9000", "bench@kez.test",
                                                           Kez_Logger_Output::NONE);
    Kez_Client &c = *client;
    c.connection.user_id = 1;
    kez_user_db_add(c.user_db, {1, Kez_User_Role::NORMAL, "bench@kez.test", "bench", 0});
    kez_user_db_add(c.user_db, {OTHER_USER, Kez_User_Role::NORMAL, "other@kez.test", "other", 0});
    Kez_Project *project = test_create_project(c.project_db, root + ".kez/", 1, "alpha");
    Kez_Branch *branch = test_create_branch(*project, "dev", 0);
    std::vector<Test_File> files;
    files.reserve(ASSETS);
    for (uint32_t i = 0; i < ASSETS; i++) files.push_back({"file_" + std::to_string(i) + ".bin", 1});
    test_commit(*project, *branch, OTHER_USER, files);
    test_set_workspace_paths(c.workspace, root, 1, 1);
    for (const Test_File &file : files)
        test_add_ws_file(c.workspace, file.path,
                         kez_project_get_asset_id(*project, utf8_to_lower_unique(file.path), true));
    if (branch->asset_db.assets.size() < ASSETS) state.SkipWithError("the branch does not hold every asset");

    for (auto _ : state) {
        for (int64_t slice = 0; slice < NOTIFICATIONS; slice += SLICE) {
            double start = monotonic_seconds();
            for (int64_t i = slice; i < slice + SLICE; i++) {
                Kez_Notification notification;
                notification.type = Kez_Notification_Type::LOCK_CHANGES;
                notification.data.lock_changes = {1, 1, false, window_locks(i), false};
                kez_client_handle_notification(c, notification);
                kez_notification_reset(notification);
            }
            figures.handler_seconds += monotonic_seconds() - start;

            start = monotonic_seconds();
            for (int64_t i = slice; i < slice + SLICE; i++) {
                std::vector<Kez_Lock> locks = window_locks(i);
                kez_client_set_locks(c, locks, false, true, false, false);
            }
            figures.direct_seconds += monotonic_seconds() - start;
        }
    }
    if (!branch->lock_db.locks.empty()) state.SkipWithError("the windows did not all end released");
    kez_client_destroy(client, false);
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_Lock_Changes)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Quiet: the benchmark measures the path, not the log sink.
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.log_level = 0;
    Kez_App record;
    record.mode = Kez_Mode::CLI;
    record.app_data_path = make_folder();
    app = &record;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(record.app_data_path);
    app = nullptr;
    if (figures.handler_seconds <= 0 || figures.direct_seconds <= 0) return 1;
    const double ratio = figures.handler_seconds / figures.direct_seconds;
    std::printf("\n%lld LOCK_CHANGES of %lld locks on a branch of %u assets: handler %.2f s, kez_client_set_locks "
                "%.2f s, ratio %.3f  goal <= %.2f  %s\n",
                static_cast<long long>(NOTIFICATIONS), static_cast<long long>(LOCKS_PER_NOTIFICATION), ASSETS,
                figures.handler_seconds, figures.direct_seconds, ratio, GOAL_RATIO,
                ratio <= GOAL_RATIO ? "ok" : "FAIL");
    return 0;
}
