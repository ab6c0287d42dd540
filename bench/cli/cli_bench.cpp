// Commands of the command line on the real server loop in a child process (server_child.h), each run as a command
// runs it (its handler, then the command line's update at 60 ticks a second until the client is idle), each beside a
// reference measured in the same run:
// - `user-list` on a server of USERS users, and `tag-list` of a project with TAGS tags, from a fresh workspace (so
//   that the whole admin log is synced), from the handler's call to the end of the run (connection and login
//   included). Goal: at most 2 s each. Reference: the protocol test client fetching the same whole admin log with one
//   ADMIN_LOG_SYNC. The users and tags are made through the protocol before the clock starts.
// - `lock` of LOCK_FILES committed files named by their paths, and `lock-list` of those locks, in a workspace holding
//   them. Both runs also pay the command's fixed start (connection, login, syncs, the reconcile's 0.3 s delay and the
//   walk of the workspace), which has nothing to do with locks and is printed beside. The lock's own work runs from
//   the start of the tick that runs its queued operation (the paths resolved, LOCK_ASSETS sent, its answers applied)
//   to the command's end; reference: the protocol test client's LOCK_ASSETS of the same asset ids. The lock list
//   reaches the client at login (the server's LOCK_CHANGES notifications, which the client mirrors) and is printed by
//   the queued operation, so its own work is the run with those locks minus the run on the branch without locks,
//   both from the end of their TLS handshake (which varies by tens of milliseconds); reference: the protocol test
//   client naming the branch (CURRENT_CHANGELIST) until every lock has arrived. Goal: at most 2x each; medians of
//   LOCK_PASSES passes.
// - `diff -rev 1 -rev 2` of a 10 MB text file whose second revision changes 1 % of its lines, from the handler's call
//   to the end of the run. Goal: at most 3 s. Reference: the workspace's line diff of the same two texts in process
//   (split, search, chunks, print); the command's printed diff must be the same text.
// Run it pinned to two cores (taskset -c 6,7) so that the server child and the client have one each; after the table
// a summary prints the figures and FAIL for a missed goal.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Diff_Myers/Diff_Myers.h"
#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "bench_client.h"
#include "bench_reporter.h"
#include "cli_command.h"
#include "server_child.h"
#include "content_client.h"
// The tests' support code, compiled once into this program (server_child.h uses it).
#include "test_support.cpp"

namespace {

constexpr int USERS = 2'000;
constexpr int TAGS = 5'000;
constexpr double GOAL_SECONDS = 2.0;
const std::string EMAIL = "lister@kez.test";
const std::string PASSWORD = "cli-bench-password";

constexpr int LOCK_FILES = 5'000;
constexpr size_t LOCK_FILE_SIZE = 64;
constexpr int LOCK_PASSES = 7;
constexpr double LOCK_GOAL_RATIO = 2.0;
const std::string LOCKER_EMAIL = "locker@kez.test";
const std::string LOCKER_NAME = "locker";

constexpr size_t DIFF_FILE_SIZE = 10'000'000;
constexpr int DIFF_CHANGE_EVERY = 100;  // lines: 1 % of them
constexpr double DIFF_GOAL_SECONDS = 3.0;
const std::string DIFFER_EMAIL = "differ@kez.test";
const std::string DIFF_FILE = "big.txt";

struct Figures {
    double user_list_seconds = -1;
    double tag_list_seconds = -1;
    double protocol_log_seconds = -1;
    int64_t admin_actions = 0;

    double lock_seconds = -1;  // the whole run
    double lock_operation_seconds = -1;
    double protocol_lock_seconds = -1;
    double list_seconds = -1;       // lock-list of every lock, the whole run
    double list_none_seconds = -1;  // lock-list without locks, the whole run
    double list_from_handshake_seconds = -1;
    double list_none_from_handshake_seconds = -1;
    double protocol_list_seconds = -1;
    bool locks_complete = true;  // every run locked, listed and refused nothing as it should

    double diff_seconds = -1;
    double myers_seconds = -1;
    int64_t diff_lines = 0;          // of the text, old side
    int64_t diff_changes = 0;        // INSERT and DELETE steps
    bool diff_printed_same = false;  // the command printed the in-process diff's text
} figures;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}


// Sends every request, a window of them awaiting answers at a time; aborts on any error.
void call_all(Protocol_Client &client, std::vector<Kez_Command_Request> requests) {
    constexpr size_t WINDOW = 64;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < requests.size(); i++) {
        ids.push_back(client.send(std::move(requests[i])));
        if (ids.size() < WINDOW && i + 1 < requests.size()) continue;
        for (uint64_t id : ids) {
            if (Protocol_Client::last(client.wait_for(id, 120)).error != Kez_Command_Error::NONE) std::abort();
        }
        ids.clear();
    }
}

// The users, one committed changelist and the tags on it.
void fill_server(Protocol_Client &admin) {
    std::vector<Kez_Command_Request> users;
    for (int i = 0; i < USERS - 2; i++) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        const std::string name = "user" + std::to_string(i);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, name + "@kez.test", name, 0};
        users.push_back(std::move(add));
    }
    call_all(admin, std::move(users));

    Client_Content_Transport<Protocol_Client> transport(admin);
    Content_Client content(transport);
    admin.current_changelist({1, 1, 0});
    Content_File file;
    file.path = "tagged.txt";
    file.bytes = content_text(64, 1);
    const Content_Client::Shelved shelved = content.shelve(1, 1, 0, {file});
    if (shelved.error != Kez_Command_Error::NONE) std::abort();
    if (content.commit(1, 1, shelved.cl_id, shelved.cl_revision).error != Kez_Command_Error::NONE) std::abort();

    std::vector<Kez_Command_Request> tags;
    for (int i = 0; i < TAGS; i++) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::TAG_ADD);
        add.data.tag_add = {1, shelved.cl_id, "tag" + std::to_string(i), false};
        tags.push_back(std::move(add));
    }
    call_all(admin, std::move(tags));
}

// Runs the command's handler in a fresh workspace folder of the server and ticks it to its end; its seconds.
double run_in_fresh_workspace(Server_Child &server, Kez_Cli_Handler handler) {
    Temp_Dir folder;
    In_Folder in(folder.path());
    bench_make_workspace(server, EMAIL);
    return bench_run_cli_handler(handler, {}, bench_quiet_sink);
}

void BM_Listings(benchmark::State &state) {
    Server_Child server;
    fill_server(server.admin());
    // The lister's first login sets its password and saves its login token for the commands.
    std::unique_ptr<Kez_Client> first = bench_first_login(server, EMAIL, "lister", PASSWORD, false);
    kez_client_destroy(first, false);
    for (auto _ : state) {
        // The reference: the protocol test client receiving the whole admin log.
        const double start = monotonic_seconds();
        Kez_Command_Request sync = protocol_request(Kez_Command_Type::ADMIN_LOG_SYNC);
        const std::vector<Kez_Command_Response> pages = server.admin().call(std::move(sync), 600);
        figures.protocol_log_seconds = monotonic_seconds() - start;
        figures.admin_actions = 0;
        for (const Kez_Command_Response &page : pages) {
            figures.admin_actions += static_cast<int64_t>(page.data.admin_log_sync.actions.size());
        }

        figures.user_list_seconds = run_in_fresh_workspace(server, kez_cli_handle_user_list);
        figures.tag_list_seconds = run_in_fresh_workspace(server, kez_cli_handle_tag_list);
    }
}

BENCHMARK(BM_Listings)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- lock and lock-list ----

// What the lock commands logged in the current run.
struct Lock_Lines {
    int complaints = 0;  // WARN and ERROR lines
    int listed = 0;      // "  <path> (locker)"
    int64_t total = -1;  // the count of "There are % locks:", 0 for "There are no locks"
} lock_lines;

void lock_sink(std::string_view message, void *, Log_Info info) {
    static const std::string owned_by_locker = " (" + LOCKER_NAME + ")";
    if (static_cast<Kez_Log_Level>(info.user_flags) >= Kez_Log_Level::WARN) lock_lines.complaints++;
    if (message.starts_with("  ") && message.ends_with(owned_by_locker)) lock_lines.listed++;
    if (message == "There are no locks") lock_lines.total = 0;
    if (message.starts_with("There are ") && message.ends_with(" locks:"))
        std::from_chars(message.data() + 10, message.data() + message.size(), lock_lines.total);
}

std::string lock_path(int index) {
    return "assets/" + std::to_string(index / 500) + "/" + std::to_string(index) + ".bin";
}

// Whether the command's queued operation has started: nothing waits to be queued, and the head has left its NONE
// state (or is gone).
bool operation_started(const Kez_Client &client) {
    const Kez_Client_Request_Queue &queue = client.request_queue;
    return queue.requests_waiting_add.empty() &&
           (queue.requests.empty() || queue.requests.front().state != Kez_Queued_Request_State::NONE);
}

// A lock command run to its end in the current folder: its seconds; from the end of the tick that ended its TLS
// handshake to the end (the handler and the handshake, which vary by tens of milliseconds, left out); and from the
// start of the tick that started its queued operation to the end.
struct Lock_Run {
    double whole = -1;
    double from_handshake = -1;
    double operation = -1;
};
Lock_Run run_lock_command(Kez_Cli_Handler handler, std::vector<std::string_view> params) {
    lock_lines = {};
    double shaken_hands = -1, operation_start = -1, last_tick_end = -1;
    Lock_Run run;
    run.whole = bench_run_cli_handler(handler, std::move(params), lock_sink, [&] {
        last_tick_end = monotonic_seconds();
        const Kez_Client *client = app->cli->client.get();
        if (shaken_hands < 0 && (!client || client->connection.state != Kez_Connection_State::CONNECTING))
            shaken_hands = last_tick_end;
        if (operation_start < 0 && (!client || operation_started(*client))) operation_start = app->current_time;
    });
    run.from_handshake = last_tick_end - shaken_hands;
    run.operation = last_tick_end - operation_start;
    if (lock_lines.complaints != 0) figures.locks_complete = false;
    return run;
}

// The administrator's forced release of every lock of the branch.
void unlock_branch(Protocol_Client &admin) {
    Kez_Command_Request unlock = protocol_request(Kez_Command_Type::UNLOCK_ASSETS);
    unlock.data.unlock_assets = {1, 1, {}, true, 0};
    if (Protocol_Client::last(admin.call(std::move(unlock))).error != Kez_Command_Error::NONE) std::abort();
}

// The branch's locks as a fresh connection of the administrator receives them once it names the branch; the seconds
// from naming it to the last lock's arrival (-1 when fewer than `expected` came within a minute).
double protocol_lock_list(Server_Child &server, size_t expected, std::vector<Kez_Lock> &locks) {
    std::unique_ptr<Protocol_Client> lister = server.connect();
    if (!lister || lister->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
    locks.clear();
    size_t seen = 0;
    const double start = monotonic_seconds();
    lister->current_changelist({1, 1, 0});
    const bool complete = lister->pump_until(
        [&] {
            for (; seen < lister->notifications.size(); seen++) {
                Kez_Notification &notification = lister->notifications[seen];
                if (notification.type != Kez_Notification_Type::LOCK_CHANGES) continue;
                for (Kez_Lock &lock : notification.data.lock_changes.locks) locks.push_back(std::move(lock));
            }
            return locks.size() >= expected;
        },
        60);
    return complete ? monotonic_seconds() - start : -1;
}

void BM_Locks(benchmark::State &state) {
    Server_Child server;
    std::unique_ptr<Kez_Client> first = bench_first_login(server, LOCKER_EMAIL, LOCKER_NAME, PASSWORD, false);
    kez_client_destroy(first, false);
    Protocol_Client &admin = server.admin();

    Temp_Dir workspace;
    std::vector<std::string> paths;
    for (int i = 0; i < LOCK_FILES; i++) {
        paths.push_back(lock_path(i));
        if (i % 500 == 0) std::filesystem::create_directories(workspace.path() + "assets/" + std::to_string(i / 500));
        const std::vector<uint8_t> bytes = content_text(LOCK_FILE_SIZE, static_cast<uint64_t>(i));
        write_file(workspace.path() + paths.back(), std::string(bytes.begin(), bytes.end()));
    }
    const std::vector<std::string_view> all_paths(paths.begin(), paths.end());
    In_Folder in(workspace.path());
    bench_make_workspace(server, LOCKER_EMAIL);
    bench_run_cli_handler(kez_cli_handle_commit, {"-ws_cl", "0", "-message", "files"}, bench_quiet_sink);

    std::vector<double> lock, lock_operation, protocol_lock, list, list_none, protocol_list;
    std::vector<double> list_from_handshake, list_none_from_handshake;
    std::vector<Kez_Lock> listed;
    for (auto _ : state) {
        for (int pass = 0; pass < LOCK_PASSES; pass++) {
            // kez-cli lock of every path.
            const Lock_Run run = run_lock_command(kez_cli_handle_lock, all_paths);
            lock.push_back(run.whole);
            lock_operation.push_back(run.operation);

            // The protocol test client's list of them, then kez-cli lock-list of them.
            protocol_list.push_back(protocol_lock_list(server, LOCK_FILES, listed));
            if (listed.size() != LOCK_FILES ||
                std::any_of(listed.begin(), listed.end(), [&](const Kez_Lock &held) {
                    return held.owner != listed.front().owner || held.owner == admin.user_id();
                }))
                figures.locks_complete = false;
            const Lock_Run listed_run = run_lock_command(kez_cli_handle_lock_list, {});
            list.push_back(listed_run.whole);
            list_from_handshake.push_back(listed_run.from_handshake);
            if (lock_lines.total != LOCK_FILES || lock_lines.listed != LOCK_FILES) figures.locks_complete = false;

            // kez-cli lock-list of a branch without locks.
            unlock_branch(admin);
            const Lock_Run empty_run = run_lock_command(kez_cli_handle_lock_list, {});
            list_none.push_back(empty_run.whole);
            list_none_from_handshake.push_back(empty_run.from_handshake);
            if (lock_lines.total != 0) figures.locks_complete = false;

            // The protocol test client's LOCK_ASSETS of the same asset ids.
            Kez_Command_Request request = protocol_request(Kez_Command_Type::LOCK_ASSETS);
            request.data.lock_assets = {1, 1, {}, 0, Kez_Lock_Request_Type::MANUAL, 0, 0, 0};
            for (const Kez_Lock &held : listed) request.data.lock_assets.asset_ids.push_back(held.asset_id);
            const double start = monotonic_seconds();
            const std::vector<Kez_Command_Response> pages = admin.call(std::move(request), 120);
            protocol_lock.push_back(monotonic_seconds() - start);
            size_t locked = 0;
            for (const Kez_Command_Response &page : pages) {
                if (page.error != Kez_Command_Error::NONE) figures.locks_complete = false;
                locked += page.data.lock_assets.locks.size();
            }
            if (locked != LOCK_FILES) figures.locks_complete = false;
            unlock_branch(admin);
        }
    }
    figures.lock_seconds = median(lock);
    figures.lock_operation_seconds = median(lock_operation);
    figures.protocol_lock_seconds = median(protocol_lock);
    figures.list_seconds = median(list);
    figures.list_none_seconds = median(list_none);
    figures.list_from_handshake_seconds = median(list_from_handshake);
    figures.list_none_from_handshake_seconds = median(list_none_from_handshake);
    figures.protocol_list_seconds = median(protocol_list);
}

BENCHMARK(BM_Locks)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- diff ----

// Source-like lines of about 70 bytes, each different, until the text holds DIFF_FILE_SIZE bytes; the second text
// changes every DIFF_CHANGE_EVERY-th line.
void make_diff_texts(std::string &old_text, std::string &new_text) {
    old_text.reserve(DIFF_FILE_SIZE + 128);
    new_text.reserve(DIFF_FILE_SIZE + 128);
    for (int64_t i = 0; old_text.size() < DIFF_FILE_SIZE; i++) {
        const std::string line = "    total_" + std::to_string(i) + " += weigh(samples[" +
                                 std::to_string(i * 7919 % 100'003) + "], bias_" + std::to_string(i % 97) +
                                 ", scale);  // step\n";
        old_text += line;
        new_text += i % DIFF_CHANGE_EVERY == DIFF_CHANGE_EVERY / 2
                        ? "    total_" + std::to_string(i) + " = reweigh(total_" + std::to_string(i) + ");\n"
                        : line;
    }
}

// The workspace's line diff of two texts, printed.
std::string line_diff(std::string old_text, std::string new_text, int64_t &old_lines, int64_t &changes) {
    const std::vector<std::string_view> a = diff_myers_split(old_text, false);
    const std::vector<std::string_view> b = diff_myers_split(new_text, false);
    std::vector<Edit_Line> script;
    if (!diff_myers(a, b, script)) return {};
    const Edit_Chunks chunks = diff_myers_build_edit_chunks(script, 0);
    String_Builder sb;
    diff_myers_print_to_builder(sb, chunks.edit_chunks);
    old_lines = static_cast<int64_t>(a.size());
    changes = chunks.num_inserted + chunks.num_deleted;
    return std::string(sb.view());
}

// Every INFO line of the current run, each ended by a line feed; WARN and ERROR lines counted.
struct Diff_Lines {
    std::string info;
    int complaints = 0;
} diff_lines;

void diff_sink(std::string_view message, void *, Log_Info info) {
    if (static_cast<Kez_Log_Level>(info.user_flags) >= Kez_Log_Level::WARN) {
        diff_lines.complaints++;
    } else if (static_cast<Kez_Log_Level>(info.user_flags) == Kez_Log_Level::INFO) {
        diff_lines.info.append(message).push_back('\n');
    }
}

void BM_Diff(benchmark::State &state) {
    Server_Child server;
    std::unique_ptr<Kez_Client> first = bench_first_login(server, DIFFER_EMAIL, "differ", PASSWORD, false);
    kez_client_destroy(first, false);
    std::string old_text, new_text;
    make_diff_texts(old_text, new_text);

    Temp_Dir workspace;
    In_Folder in(workspace.path());
    write_file(workspace.path() + DIFF_FILE, old_text);
    bench_make_workspace(server, DIFFER_EMAIL);
    bench_run_cli_handler(kez_cli_handle_commit, {"-ws_cl", "0", "-message", "first"}, bench_quiet_sink);
    write_file(workspace.path() + DIFF_FILE, new_text);
    bench_run_cli_handler(kez_cli_handle_commit, {"-ws_cl", "0", "-message", "second"}, bench_quiet_sink);

    for (auto _ : state) {
        const double start = monotonic_seconds();
        const std::string expected = line_diff(old_text, new_text, figures.diff_lines, figures.diff_changes);
        figures.myers_seconds = monotonic_seconds() - start;

        diff_lines = {};
        figures.diff_seconds =
            bench_run_cli_handler(kez_cli_handle_diff, {"-file", DIFF_FILE, "-rev", "1", "-rev", "2"}, diff_sink);
        figures.diff_printed_same = !expected.empty() && diff_lines.complaints == 0 &&
                                    diff_lines.info.find(expected) != std::string::npos;
        diff_lines = {};
    }
}

BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv, bench_quiet_sink, true)) return 1;

    if (figures.protocol_log_seconds > 0) {
        std::printf("whole admin log (%lld actions: %d users, %d tags) to the protocol test client: %.1f ms\n",
                    static_cast<long long>(figures.admin_actions), USERS, TAGS, figures.protocol_log_seconds * 1e3);
        std::printf("kez-cli user-list from a fresh workspace: %.1f ms, %.1f times the reference (goal <= %.0f ms) "
                    "%s\n",
                    figures.user_list_seconds * 1e3, figures.user_list_seconds / figures.protocol_log_seconds,
                    GOAL_SECONDS * 1e3, verdict(figures.user_list_seconds <= GOAL_SECONDS));
        std::printf("kez-cli tag-list from a fresh workspace: %.1f ms, %.1f times the reference (goal <= %.0f ms) "
                    "%s\n",
                    figures.tag_list_seconds * 1e3, figures.tag_list_seconds / figures.protocol_log_seconds,
                    GOAL_SECONDS * 1e3, verdict(figures.tag_list_seconds <= GOAL_SECONDS));
    }
    const char *const incomplete = figures.locks_complete ? "" : " (a run did not lock or list every file: FAIL)";
    if (figures.protocol_lock_seconds > 0) {
        const double ratio = figures.lock_operation_seconds / figures.protocol_lock_seconds;
        std::printf("kez-cli lock of %d paths: %.1f ms from its operation's tick to its end (whole run %.1f ms); "
                    "protocol test client LOCK_ASSETS of the same ids: %.1f ms; %.2fx (goal <= %.0fx) %s%s\n",
                    LOCK_FILES, figures.lock_operation_seconds * 1e3, figures.lock_seconds * 1e3,
                    figures.protocol_lock_seconds * 1e3, ratio, LOCK_GOAL_RATIO, verdict(ratio <= LOCK_GOAL_RATIO),
                    incomplete);
    }
    if (figures.protocol_list_seconds > 0) {
        const double own = figures.list_from_handshake_seconds - figures.list_none_from_handshake_seconds;
        const double ratio = own / figures.protocol_list_seconds;
        std::printf("kez-cli lock-list of %d locks from its TLS handshake: %.1f ms - %.1f ms (no locks) = %.1f ms "
                    "(whole runs %.1f ms and %.1f ms); protocol test client receiving them: %.1f ms; %.2fx (goal <= "
                    "%.0fx) %s%s\n",
                    LOCK_FILES, figures.list_from_handshake_seconds * 1e3,
                    figures.list_none_from_handshake_seconds * 1e3, own * 1e3, figures.list_seconds * 1e3,
                    figures.list_none_seconds * 1e3,
                    figures.protocol_list_seconds * 1e3, ratio, LOCK_GOAL_RATIO, verdict(ratio <= LOCK_GOAL_RATIO),
                    incomplete);
    }
    if (figures.diff_seconds > 0) {
        std::printf("kez-cli diff -rev 1 -rev 2 of a %.1f MB text (%lld lines, %lld lines inserted or deleted): %.0f "
                    "ms (goal <= %.0f ms) %s%s; in-process line diff of the same texts: %.0f ms\n",
                    static_cast<double>(DIFF_FILE_SIZE) / 1e6, static_cast<long long>(figures.diff_lines),
                    static_cast<long long>(figures.diff_changes), figures.diff_seconds * 1e3,
                    DIFF_GOAL_SECONDS * 1e3, verdict(figures.diff_seconds <= DIFF_GOAL_SECONDS),
                    figures.diff_printed_same ? "" : " (the printed diff is not the line diff's: FAIL)",
                    figures.myers_seconds * 1e3);
    }
    return 0;
}
