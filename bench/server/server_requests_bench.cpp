// Speed of requests on a running server: the real tick loop (100 ticks a second) runs in a child process of this
// program on a server folder under the memory file system, and the clients are protocol clients (TLS over loopback)
// in this process's one thread. The child counts its ticks in memory shared with this process.
//
// Goals, checked after the run (a missed one prints FAIL):
//   50 logged-in clients each sending SERVER_STATS one at a time for 10 s are all answered, at least 4,000 answers a
//   second in total, while the loop keeps its 100 ticks a second (at least 98 % of the rate it counts when idle);
//   one client with 256 pipelined LOGOUT requests has all its answers within 100 ms;
//   a project created by one of 50 clients reaches the 49 others within two ticks of the server (worst of 20);
//   ADMIN_LOG_SYNC of 100,000 actions finishes within 2 s;
//   PROJECT_SYNC of a project with 100,000 asset paths and 20,000 committed changelists holding 500,000 changes
//   finishes within 10 s.
// Each figure is printed beside a reference measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_Admin_Log.h"
#include "Kez_Branch.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Runtime/Log.h"
#include "bench_reporter.h"

namespace {

constexpr int CLIENT_COUNT = 50;
constexpr double STATS_SECONDS = 10;
constexpr double STATS_GOAL_PER_SECOND = 4000;
// The loop under load keeps the rate it has when idle (measured in the same run; on a busy machine even an idle loop
// loses a little to late wake-ups): at least 98 % of it.
constexpr double TICKS_GOAL_SHARE_OF_IDLE = 0.98;
constexpr double IDLE_SECONDS = 2;
constexpr int PIPELINED_COUNT = 256;
constexpr double PIPELINED_GOAL_SECONDS = 0.1;
constexpr int ANNOUNCE_ROUNDS = 20;
constexpr int64_t ANNOUNCE_GOAL_TICKS = 2;
constexpr int64_t ADMIN_ACTION_COUNT = 100'000;
constexpr double ADMIN_LOG_SYNC_GOAL_SECONDS = 2;
constexpr uint32_t ASSET_COUNT = 100'000;
constexpr uint32_t COMMITTED_CL_COUNT = 20'000;
constexpr int CHANGES_PER_CL = 25;
constexpr double PROJECT_SYNC_GOAL_SECONDS = 10;

struct Figures {
    double stats_per_second = 0;
    int64_t stats_unanswered = 0;
    double ticks_per_second = 0;
    double idle_ticks_per_second = 0;
    double longest_update_ms = 0;
    double average_update_ms = 0;
    double round_trip_ms = 0;  // one LOGOUT alone
    double pipelined_seconds = 0;
    int64_t announce_worst_ticks = 0;
    double announce_worst_ms = 0;
    double admin_log_sync_seconds = 0;
    double admin_log_encode_seconds = 0;  // reference: encoding and decoding the same actions here
    double project_sync_seconds = 0;
    double cl_load_seconds = 0;  // reference: reading the same changelist files here
    int64_t project_sync_pages = 0;
    int64_t largest_frame = 0;
} figures;

// Admin actions of 40 bytes each.
std::vector<Kez_Admin_Action> many_admin_actions() {
    std::vector<Kez_Admin_Action> actions;
    actions.reserve(ADMIN_ACTION_COUNT);
    for (int64_t i = 0; i < ADMIN_ACTION_COUNT; i++) {
        Kez_Admin_Action action = kez_admin_action(1, Kez_Admin_Action_Type::WHITELIST_ADD);
        action.data.whitelist_add.ip = tprint("10.%.%.%", 100 + i % 900, i / 900 % 10, 10 + i / 9000 % 90);
        actions.push_back(std::move(action));
    }
    return actions;
}

// A committed changelist of CHANGES_PER_CL changes.
Kez_Changelist committed_cl(uint32_t id) {
    Kez_Changelist cl;
    cl.id = id;
    cl.branch_id = 1;
    cl.owner = 1;
    cl.state = Kez_Changelist_State::COMMITTED;
    cl.num_revisions = 1;
    cl.commit_time = timestamp_now();
    Kez_Changelist_Revision &revision = cl.committed_revision;
    revision.revision = 1;
    revision.owner = 1;
    revision.comment = "change " + std::to_string(id);
    revision.shelve_time = cl.commit_time;
    for (int i = 0; i < CHANGES_PER_CL; i++) {
        Kez_Asset_Change change;
        change.asset_id = 1 + (id * CHANGES_PER_CL + static_cast<uint32_t>(i)) % ASSET_COUNT;
        change.type = Kez_Asset_Change_Type::MOD;
        change.content = Kez_Content_Type::BINARY;
        change.size = 1000 + i;
        change.checksum = 0x9e3779b97f4a7c15ull * id + static_cast<uint64_t>(i);
        revision.changes.push_back(std::move(change));
    }
    return cl;
}

// The large server folder: 100,000 admin actions and a project of 100,000 asset paths and 20,000 committed
// changelists.
void make_repository(const std::string &folder) {
    Kez_Admin_Log log;
    log.file_path = folder + std::string(KEZ_ADMIN_LOG_FILE_NAME);
    log.actions = many_admin_actions();
    if (!kez_admin_log_save(log)) std::abort();

    Kez_Project_Db db;
    Kez_Project project;
    project.data.id = 1;
    project.data.name = "big";
    project.path = kez_project_get_path_talloc(folder, 1);
    Kez_Project *stored = kez_project_db_add(db, project);
    Kez_Branch branch;
    branch.data = {1, 1, "dev", 0, 0, Kez_Branch_State::ACTIVE, kez_branch_get_default_color(1)};
    branch.info.head_cl_id = COMMITTED_CL_COUNT;
    Kez_Branch *added = kez_project_add_branch(*stored, branch);
    if (!kez_branch_save(*added, kez_project_get_branch_path_talloc(*stored, 1))) std::abort();

    Kez_Asset_Path_Db &paths = stored->asset_path_db;
    for (uint32_t id = 1; id <= ASSET_COUNT; id++) paths.asset_paths.push_back({id, 0, tprint("asset_%.bin", id)});
    paths.last_asset_id = ASSET_COUNT;
    paths.is_dirty = true;

    Kez_Changelist_Db &cls = stored->cl_db;
    for (uint32_t id = 1; id <= COMMITTED_CL_COUNT; id++) {
        Kez_Changelist_Entry entry;
        entry.cl_id = id;
        entry.branch_id = 1;
        entry.owner_id = 1;
        entry.edit_time = timestamp_now();
        entry.prev_committed_cl_id = id - 1;
        entry.commit_id = id;
        entry.project_prev_committed_cl_id = id - 1;
        entry.project_commit_id = id;
        cls.cl_entries.push_back(entry);
        if (!kez_project_save_cl(*stored, committed_cl(id))) std::abort();
    }
    cls.head_cl_id = COMMITTED_CL_COUNT;
    cls.last_synced_cl_id = COMMITTED_CL_COUNT;
    if (!kez_project_save(*stored) || !kez_project_db_save(db, folder)) std::abort();

    // Reference: reading every changelist file once, as the sync must.
    Clock::time_point start = Clock::now();
    for (uint32_t id = 1; id <= COMMITTED_CL_COUNT; id++)
        if (!kez_project_load_cl(*stored, id)) std::abort();
    figures.cl_load_seconds = seconds_since(start);
}

// One round over the clients (their updates and what they received), then up to 1 ms for traffic on any of them.
void step_all(const std::vector<Protocol_Client *> &clients) {
    std::vector<pollfd> fds;
    for (Protocol_Client *client : clients) {
        client->step();
        fds.push_back({client->connection().socket.handle, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 1);
}

// The two servers of the run, started on first use and stopped by main while the clients' application record is
// still installed.
std::unique_ptr<Server_Child> small_server_child, large_server_child;
Server_Child &small_server() {
    if (!small_server_child) small_server_child = std::make_unique<Server_Child>();
    return *small_server_child;
}
std::vector<Protocol_Client *> &fifty_clients() {
    static std::vector<Protocol_Client *> clients = small_server().logged_in_clients(CLIENT_COUNT);
    return clients;
}

void BM_Server_Stats_From_Fifty_Clients(benchmark::State &state) {
    std::vector<Protocol_Client *> &clients = fifty_clients();
    for (auto _ : state) {
        // Reference: the loop's rate with every client idle.
        const int64_t idle_before = small_server().ticks();
        Clock::time_point idle_start = Clock::now();
        while (seconds_since(idle_start) < IDLE_SECONDS) step_all(clients);
        figures.idle_ticks_per_second = (small_server().ticks() - idle_before) / seconds_since(idle_start);

        std::vector<uint64_t> waiting(clients.size(), 0);
        int64_t answers = 0;
        int64_t unanswered = 0;
        const int64_t ticks_before = small_server().ticks();
        const double update_before = small_server().update_seconds();
        small_server().reset_longest_update();
        Clock::time_point start = Clock::now();
        while (seconds_since(start) < STATS_SECONDS) {
            for (size_t i = 0; i < clients.size(); i++) {
                Protocol_Client *client = clients[i];
                if (waiting[i] != 0 && !client->is_finished(waiting[i])) continue;
                if (waiting[i] != 0) {
                    if (Protocol_Client::last(client->wait_for(waiting[i], 0)).error == Kez_Command_Error::NONE)
                        answers++;
                    else
                        unanswered++;
                }
                waiting[i] = client->send(protocol_request(Kez_Command_Type::SERVER_STATS));
            }
            step_all(clients);
        }
        const double seconds = seconds_since(start);
        const int64_t ticks = small_server().ticks() - ticks_before;
        figures.longest_update_ms = small_server().longest_update_ms();
        figures.average_update_ms = ticks > 0 ? (small_server().update_seconds() - update_before) * 1e3 / ticks : 0;
        // The last requests still get their answers.
        for (size_t i = 0; i < clients.size(); i++) {
            if (waiting[i] == 0) {
                unanswered++;
            } else if (Protocol_Client::last(clients[i]->wait_for(waiting[i], 10)).error != Kez_Command_Error::NONE) {
                unanswered++;
            }
        }
        state.SetIterationTime(seconds);
        figures.stats_per_second = answers / seconds;
        figures.stats_unanswered = unanswered;
        figures.ticks_per_second = ticks / seconds;
    }
}

void BM_Pipelined_Logouts(benchmark::State &state) {
    Protocol_Client &client = small_server().admin();
    for (auto _ : state) {
        Clock::time_point single = Clock::now();
        client.call(protocol_request(Kez_Command_Type::LOGOUT));
        figures.round_trip_ms = seconds_since(single) * 1e3;

        Clock::time_point start = Clock::now();
        std::vector<uint64_t> ids;
        for (int i = 0; i < PIPELINED_COUNT; i++) ids.push_back(client.send(protocol_request(Kez_Command_Type::LOGOUT)));
        client.pump_until([&] { return client.is_finished(ids.back()) || client.is_closed(); }, 10);
        const double seconds = seconds_since(start);
        for (uint64_t id : ids)
            if (!client.is_finished(id)) std::abort();
        state.SetIterationTime(seconds);
        figures.pipelined_seconds = seconds;
    }
}

struct Announcement {
    int64_t ticks = 0;  // begun since the request left: one reads it, the next answers it and tells the others
    double seconds = 0;
};
// The first client creates a project; how long until every other client has heard of it.
Announcement announce_project(const std::vector<Protocol_Client *> &clients) {
    static int serial = 0;
    Protocol_Client &creator = *clients[0];
    for (Protocol_Client *client : clients) client->notifications.clear();
    Kez_Command_Request add = protocol_request(Kez_Command_Type::PROJECT_ADD);
    add.data.project_add.project.name = tprint("project%", ++serial);
    const int64_t ticks_before = small_server().ticks_started();
    Clock::time_point start = Clock::now();
    const uint64_t id = creator.send(std::move(add));
    auto all_told = [&] {
        for (size_t i = 1; i < clients.size(); i++)
            if (clients[i]->received(Kez_Notification_Type::ADMIN_LOG_CHANGED).empty()) return false;
        return true;
    };
    while (!all_told() && seconds_since(start) < 10) step_all(clients);
    Announcement made{small_server().ticks_started() - ticks_before, seconds_since(start)};
    if (Protocol_Client::last(creator.wait_for(id, 10)).error != Kez_Command_Error::NONE) std::abort();
    return made;
}

void BM_Project_Announced_To_Others(benchmark::State &state) {
    std::vector<Protocol_Client *> &clients = fifty_clients();
    // A first round to warm up (the first writes of the run on both sides): not counted.
    static const bool warmed_up = (announce_project(clients), true);
    (void)warmed_up;
    for (auto _ : state) {
        Announcement made = announce_project(clients);
        state.SetIterationTime(made.seconds);
        figures.announce_worst_ms = std::max(figures.announce_worst_ms, made.seconds * 1e3);
        figures.announce_worst_ticks = std::max(figures.announce_worst_ticks, made.ticks);
    }
}

Server_Child &large_server() {
    if (!large_server_child) large_server_child = std::make_unique<Server_Child>(make_repository);
    return *large_server_child;
}

void BM_Admin_Log_Sync(benchmark::State &state) {
    Protocol_Client &client = large_server().admin();
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::vector<Kez_Command_Response> pages = client.call(protocol_request(Kez_Command_Type::ADMIN_LOG_SYNC));
        const double seconds = seconds_since(start);
        int64_t received = 0;
        for (const Kez_Command_Response &page : pages) received += static_cast<int64_t>(page.data.admin_log_sync.actions.size());
        if (received < ADMIN_ACTION_COUNT) std::abort();
        state.SetIterationTime(seconds);
        figures.admin_log_sync_seconds = seconds;

        // Reference: the same actions encoded and decoded once here.
        std::vector<Kez_Admin_Action> actions = many_admin_actions();
        Clock::time_point encode = Clock::now();
        std::vector<uint8_t> bytes;
        write_binary(bytes, actions);
        std::vector<Kez_Admin_Action> decoded;
        int64_t offset = 0;
        if (!read_binary(bytes, offset, decoded)) std::abort();
        figures.admin_log_encode_seconds = seconds_since(encode);
    }
}

void BM_Project_Sync(benchmark::State &state) {
    Protocol_Client &client = large_server().admin();
    for (auto _ : state) {
        Kez_Command_Request sync = protocol_request(Kez_Command_Type::PROJECT_SYNC);
        sync.data.project_sync.project_id = 1;
        Clock::time_point start = Clock::now();
        std::vector<Kez_Command_Response> pages = client.call(std::move(sync), 60);
        const double seconds = seconds_since(start);
        int64_t changes = 0, cls = 0, paths = 0;
        for (const Kez_Command_Response &page : pages) {
            paths += static_cast<int64_t>(page.data.project_sync.asset_paths.size());
            for (const Kez_Changelist &cl : page.data.project_sync.cls) {
                changes += static_cast<int64_t>(cl.committed_revision.changes.size());
                cls += cl.committed_revision.comment.empty() ? 0 : 1;
            }
        }
        if (pages.empty() || !pages.back().data.project_sync.finished || paths != ASSET_COUNT ||
            cls != COMMITTED_CL_COUNT || changes != int64_t{COMMITTED_CL_COUNT} * CHANGES_PER_CL)
            std::abort();
        state.SetIterationTime(seconds);
        figures.project_sync_seconds = seconds;
        figures.project_sync_pages = static_cast<int64_t>(pages.size());
        figures.largest_frame = client.largest_frame;
    }
}

// The pipelined requests come first, while their client is the server's only one.
BENCHMARK(BM_Pipelined_Logouts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Server_Stats_From_Fifty_Clients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Project_Announced_To_Others)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(ANNOUNCE_ROUNDS);
BENCHMARK(BM_Admin_Log_Sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Project_Sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    large_server_child.reset();
    small_server_child.reset();

    if (figures.stats_per_second > 0)
        std::printf("%d clients sending SERVER_STATS one at a time for %.0f s: %.0f answers a second (goal >= %.0f), "
                    "the loop at %.1f ticks a second (idle %.1f; goal >= %.0f %% of idle; ticks of %.2f ms on average, the "
                    "longest %.2f ms), %s answered %s\n",
                    CLIENT_COUNT, STATS_SECONDS, figures.stats_per_second, STATS_GOAL_PER_SECOND,
                    figures.ticks_per_second, figures.idle_ticks_per_second, TICKS_GOAL_SHARE_OF_IDLE * 100,
                    figures.average_update_ms,
                    figures.longest_update_ms,
                    figures.stats_unanswered == 0 ? "all" : "not all",
                    verdict(figures.stats_per_second >= STATS_GOAL_PER_SECOND &&
                            figures.ticks_per_second >= TICKS_GOAL_SHARE_OF_IDLE * figures.idle_ticks_per_second &&
                            figures.stats_unanswered == 0));
    if (figures.pipelined_seconds > 0)
        std::printf("%d pipelined LOGOUT requests of one client: all answered in %.1f ms (one LOGOUT alone %.2f ms) "
                    "(goal < %.0f ms) %s\n",
                    PIPELINED_COUNT, figures.pipelined_seconds * 1e3, figures.round_trip_ms,
                    PIPELINED_GOAL_SECONDS * 1e3, verdict(figures.pipelined_seconds < PIPELINED_GOAL_SECONDS));
    if (figures.announce_worst_ms > 0)
        std::printf("a project created by one of %d clients reaches the %d others: worst of %d within %lld ticks, "
                    "%.1f ms (one LOGOUT alone %.2f ms) (goal <= %lld ticks) %s\n",
                    CLIENT_COUNT, CLIENT_COUNT - 1, ANNOUNCE_ROUNDS,
                    static_cast<long long>(figures.announce_worst_ticks), figures.announce_worst_ms,
                    figures.round_trip_ms, static_cast<long long>(ANNOUNCE_GOAL_TICKS),
                    verdict(figures.announce_worst_ticks <= ANNOUNCE_GOAL_TICKS));
    if (figures.admin_log_sync_seconds > 0)
        std::printf("ADMIN_LOG_SYNC of %lld actions: %.0f ms (encoding and decoding them here %.0f ms) (goal < %.0f "
                    "ms) %s\n",
                    static_cast<long long>(ADMIN_ACTION_COUNT), figures.admin_log_sync_seconds * 1e3,
                    figures.admin_log_encode_seconds * 1e3, ADMIN_LOG_SYNC_GOAL_SECONDS * 1e3,
                    verdict(figures.admin_log_sync_seconds < ADMIN_LOG_SYNC_GOAL_SECONDS));
    if (figures.project_sync_seconds > 0)
        std::printf("PROJECT_SYNC of %u asset paths and %u committed changelists holding %lld changes: %.2f s in "
                    "%lld pages, largest frame %lld bytes (reading those changelist files here %.2f s) (goal < %.0f "
                    "s) %s\n",
                    ASSET_COUNT, COMMITTED_CL_COUNT, static_cast<long long>(COMMITTED_CL_COUNT) * CHANGES_PER_CL,
                    figures.project_sync_seconds, static_cast<long long>(figures.project_sync_pages),
                    static_cast<long long>(figures.largest_frame), figures.cl_load_seconds,
                    PROJECT_SYNC_GOAL_SECONDS,
                    verdict(figures.project_sync_seconds < PROJECT_SYNC_GOAL_SECONDS &&
                            figures.largest_frame <= KEZ_NETWORK_MESSAGE_MAX_SIZE));
    return 0;
}
