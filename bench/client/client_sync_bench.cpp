// The workspace client's mirror of a real server (server_child.h: the server loop in a child process), as a command
// runs it (kez_cli_create_client_from_workspace, then the command line's update at 60 ticks a second):
// - the first sync of a project's history (COMMITS committed changelists of CHANGES_PER_COMMIT changes each), from the
//   tick that handled the LOGIN answer to the end of the run, mirror written, beside the protocol test client merely
//   receiving every page of the same PROJECT_SYNC. Goal: at most 1.5 times its time.
// - a later sync after one new commit: the run ends at most 100 ms after the tick that handled the LOGIN answer.
// The history is made through the content path before the clock starts. Run it pinned to one core (taskset -c 3);
// after the table a summary prints the figures and FAIL for a missed goal.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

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

constexpr int COMMITS = 2'000;
constexpr int CHANGES_PER_COMMIT = 10;
constexpr int PATHS = 5'000;
constexpr double FIRST_SYNC_GOAL_RATIO = 1.5;
constexpr double LATER_SYNC_GOAL_SECONDS = 0.100;
const std::string EMAIL = "mirror@kez.test";

struct Figures {
    double client_first_sync_seconds = -1;
    double protocol_pages_seconds = -1;
    double later_sync_seconds = -1;
    uint32_t synced_head = 0;
} figures;


// Commits through the administrator's content path, keeping its current changelist at the head.
class History {
public:
    explicit History(Protocol_Client &admin) : admin_(admin), transport_(admin), content_(transport_) {}
    void commit(int index) {
        std::vector<Content_File> files;
        for (int f = 0; f < CHANGES_PER_COMMIT; f++) {
            const int path = (index * CHANGES_PER_COMMIT + f) % PATHS;
            Content_File file;
            file.path = "assets/" + std::to_string(path / 100) + "/" + std::to_string(path) + ".bin";
            file.bytes = content_text(64, static_cast<uint64_t>(index * 131 + f));
            file.type = content_.ids.count(file.path) ? Kez_Asset_Change_Type::MOD : Kez_Asset_Change_Type::ADD;
            files.push_back(std::move(file));
        }
        admin_.current_changelist({1, 1, head_});
        Content_Shelve_Options options;
        options.comment = "change " + std::to_string(index);
        const Content_Client::Shelved shelved = content_.shelve(1, 1, 0, files, options);
        if (shelved.error != Kez_Command_Error::NONE) std::abort();
        const Kez_Command_Response committed = content_.commit(1, 1, shelved.cl_id, shelved.cl_revision);
        if (committed.error != Kez_Command_Error::NONE) std::abort();
        head_ = committed.data.commit.cl_id;
    }

private:
    Protocol_Client &admin_;
    Client_Content_Transport<Protocol_Client> transport_;
    Content_Client content_;
    uint32_t head_ = 0;
};

// Runs one command of the workspace in the current folder to its end; seconds from the tick that handled the LOGIN
// answer to the end.
double run_command() {
    Kez_Client &client = *kez_cli_create_client_from_workspace(false, true, true, true).client;
    context.logger = bench_quiet_sink;
    const double seconds = run_cli_command_from_login(client);
    if (Kez_Project *project = kez_client_get_project(client, 1)) figures.synced_head = project->cl_db.head_cl_id;
    end_cli_command();
    return seconds;
}

void BM_Project_Sync(benchmark::State &state) {
    Server_Child server;
    History history(server.admin());
    for (int i = 0; i < COMMITS; i++) history.commit(i);
    // The user's first login sets its password and saves its token for the commands below.
    std::unique_ptr<Kez_Client> first = bench_first_login(server, EMAIL, "mirror", "mirror-bench-password", false);
    kez_client_destroy(first, false);
    Temp_Dir folder;
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(folder.path().c_str()) != 0) std::abort();
    bench_make_workspace(server, EMAIL);
    std::vector<Protocol_Client *> reference = server.logged_in_clients(1);
    for (auto _ : state) {
        // The reference: the protocol test client receiving every page of the same sync.
        double start = monotonic_seconds();
        Kez_Command_Request sync = protocol_request(Kez_Command_Type::PROJECT_SYNC);
        sync.data.project_sync.project_id = 1;
        reference[0]->call(std::move(sync), 600);
        figures.protocol_pages_seconds = monotonic_seconds() - start;

        figures.client_first_sync_seconds = run_command();
        if (figures.synced_head == 0) state.SkipWithError("nothing synced");
        history.commit(COMMITS);
        figures.later_sync_seconds = run_command();
    }
    if (chdir(previous) != 0) std::abort();
}

BENCHMARK(BM_Project_Sync)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv)) return 1;

    if (figures.client_first_sync_seconds > 0 && figures.protocol_pages_seconds > 0) {
        const double ratio = figures.client_first_sync_seconds / figures.protocol_pages_seconds;
        std::printf("first sync of %d changelists (%d changes, %d paths), mirror written: %.1f ms from the LOGIN "
                    "answer; the protocol test client receiving the same pages: %.1f ms; ratio %.2f (goal <= %.1f) "
                    "%s\n",
                    COMMITS, COMMITS * CHANGES_PER_COMMIT, PATHS, figures.client_first_sync_seconds * 1e3,
                    figures.protocol_pages_seconds * 1e3, ratio, FIRST_SYNC_GOAL_RATIO,
                    verdict(ratio <= FIRST_SYNC_GOAL_RATIO));
    }
    if (figures.later_sync_seconds >= 0) {
        std::printf("later sync after one new commit: the run ended %.1f ms after the LOGIN answer (goal <= %.0f ms) "
                    "%s\n",
                    figures.later_sync_seconds * 1e3, LATER_SYNC_GOAL_SECONDS * 1e3,
                    verdict(figures.later_sync_seconds <= LATER_SYNC_GOAL_SECONDS));
    }
    return 0;
}
