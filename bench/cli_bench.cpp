// The listing commands of the command line on a server with many users and tags (server_child.h: the server loop in
// a child process), each run as a command runs it (its handler, then the command line's update at 60 ticks a second)
// from a fresh workspace, so that the whole admin log is synced:
// - `user-list` on a server of USERS users, and `tag-list` of a project with TAGS tags, from the handler's call to the
//   end of the run (connection and login included). Goal: at most 2 s each.
// - beside each, the protocol test client fetching the same whole admin log with one ADMIN_LOG_SYNC.
// The users and tags are made through the protocol before the clock starts. Run it pinned to one core (taskset -c 3);
// after the table a summary prints the figures and FAIL for a missed goal.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "bench_client.h"
#include "bench_reporter.h"
#include "cli_command.h"
#include "server_child.h"
#include "../tests/content_client.h"
// The tests' support code, compiled once into this program (server_child.h uses it).
#include "../tests/test_support.cpp"

namespace {

constexpr int USERS = 2'000;
constexpr int TAGS = 5'000;
constexpr double GOAL_SECONDS = 2.0;
const std::string EMAIL = "lister@kez.test";
const std::string PASSWORD = "cli-bench-password";

struct Figures {
    double user_list_seconds = -1;
    double tag_list_seconds = -1;
    double protocol_log_seconds = -1;
    int64_t admin_actions = 0;
} figures;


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
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(folder.path().c_str()) != 0) std::abort();
    bench_make_workspace(server, EMAIL);
    const double start = monotonic_seconds();
    std::vector<std::string_view> params;
    if (handler(params).error != Kez_Cli_Error::NONE) std::abort();
    context.logger = bench_quiet_sink;
    run_cli_command([] {});
    const double seconds = monotonic_seconds() - start;
    end_cli_command();
    if (chdir(previous) != 0) std::abort();
    return seconds;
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
    return 0;
}
