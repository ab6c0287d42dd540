// The everyday workspace commands as kez-cli runs them (their handler, then the command line's update at 60 ticks a
// second, login and reconcile included), on the real server loop in a child process (server_child.h), each beside a
// reference measured in the same run:
// - `commit -ws_cl 0` of about 200 MB of generated mixed content in 1,000 files from a fresh workspace, against the
//   protocol test client shelving and committing content of the same sizes. Goal: at most 2x.
// - `get-latest` of that changelist into an empty workspace (already switched to the branch), against the protocol
//   test client's download of its own changelist. Goal: at most 2x.
// - `changes` in a committed workspace of 20,000 files with nothing changed, minus `changes` in an empty workspace of
//   the same server (the reconcile's 0.3 s delay and the login cancel out), against `git status --porcelain` of the
//   same tree. Goal: at most 3x. The tree holds 100 MB (5,000 bytes a file): the number of files is what a no-op status
//   walks, and a 1 GB tree would not fit the shared machine's memory file system three times over.
// Run it pinned to one core (taskset -c 3); after the table a summary prints the figures and FAIL for a missed goal.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "content_client.h"
// The tests' support code, compiled once into this program (server_child.h uses it).
#include "test_support.cpp"

namespace {

constexpr int FILES = 1'000;
constexpr int LARGE_FILES = 10;
constexpr int STATUS_FILES = 20'000;
constexpr size_t STATUS_FILE_SIZE = 5'000;
constexpr int PASSES = 3;
constexpr double COMMIT_GOAL_RATIO = 2.0;
constexpr double GET_GOAL_RATIO = 2.0;
constexpr double CHANGES_GOAL_RATIO = 3.0;
const std::string EMAIL = "worker@kez.test";
const std::string PASSWORD = "cli-workspace-bench-password";

struct Figures {
    int64_t bytes = 0;
    double commit_seconds = -1;
    double protocol_commit_seconds = -1;
    double get_seconds = -1;
    double protocol_get_seconds = -1;
    double changes_seconds = -1;
    double empty_changes_seconds = -1;
    double git_status_seconds = -1;
    int commits_seen = 0;
    int gets_seen = 0;
} figures;

// The command line's lines are dropped, except the ones that tell a command did its work.
void counting_sink(std::string_view message, void *, Log_Info) {
    if (message.starts_with("Committed changelist")) figures.commits_seen++;
    if (message.starts_with("Get ") && message.find(" succeeded, Current changelist") != std::string_view::npos)
        figures.gets_seen++;
}

// Ten files of 10 MB, the rest from 1 KiB to 201 KiB (about 100 MB together).
size_t file_size(int index) {
    if (index < LARGE_FILES) return 10'000'000;
    const double u = static_cast<double>((static_cast<uint64_t>(index) * 2'654'435'761u) % 1'000'003) / 1'000'003.0;
    return 1'024 + static_cast<size_t>(200.0 * 1'024 * u);
}
std::vector<uint8_t> file_content(int index, uint64_t salt) {
    return content_mixed(file_size(index), static_cast<uint64_t>(index) + salt, 64 * 1024);
}
std::string folder_of(const std::string &top, int index) { return top + "/" + std::to_string(index / 50) + "/"; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Runs a program (no shell) with its output dropped; its exit status.
int run_quiet(std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command run to its end in the current folder, its lines counted; its seconds.
double run_command(Kez_Cli_Handler handler, std::vector<std::string_view> params) {
    return bench_run_cli_handler(handler, std::move(params), counting_sink);
}

// A workspace folder of the server for the bench's user, on the project's only branch.
void make_switched_workspace(Server_Child &server) {
    bench_make_workspace(server, EMAIL);
    run_command(kez_cli_handle_changes, {});
}

void BM_Workspace_Commands(benchmark::State &state) {
    Server_Child server;
    std::unique_ptr<Kez_Client> first = bench_first_login(server, EMAIL, "worker", PASSWORD, false);
    kez_client_destroy(first, false);
    Client_Content_Transport<Protocol_Client> transport(server.admin(), 600);
    Content_Client content(transport);

    Temp_Dir committed;
    std::vector<Content_File> reference;
    Content_Shelve_Options options;
    options.new_paths = {"ref/"};
    figures.bytes = 0;
    for (int i = 0; i < FILES; i++) {
        const std::vector<uint8_t> bytes = file_content(i, 0);
        std::filesystem::create_directories(committed.path() + folder_of("assets", i));
        write_file(committed.path() + folder_of("assets", i) + std::to_string(i) + ".bin",
                   std::string(bytes.begin(), bytes.end()));
        figures.bytes += static_cast<int64_t>(bytes.size());
        Content_File file;
        file.path = folder_of("ref", i) + std::to_string(i) + ".bin";
        file.bytes = file_content(i, 1'000'000);
        if (i % 50 == 0) options.new_paths.push_back(folder_of("ref", i));
        reference.push_back(std::move(file));
    }

    for (auto _ : state) {
        // kez-cli commit from a fresh workspace, then get-latest of it into an empty one.
        {
            In_Folder in(committed.path());
            bench_make_workspace(server, EMAIL);
            figures.commit_seconds = run_command(kez_cli_handle_commit, {"-ws_cl", "0", "-message", "bench"});
        }
        Temp_Dir empty;
        {
            In_Folder in(empty.path());
            make_switched_workspace(server);
            figures.get_seconds = run_command(kez_cli_handle_get_latest, {});
        }

        // The protocol test client: its own content of the same sizes shelved and committed, then downloaded.
        server.admin().current_changelist({1, 1, 1});
        double start = monotonic_seconds();
        const Content_Client::Shelved shelved = content.shelve(1, 1, 0, reference, options);
        if (shelved.error != Kez_Command_Error::NONE) return state.SkipWithError("reference shelve failed");
        const Kez_Command_Response made = content.commit(1, 1, shelved.cl_id, shelved.cl_revision);
        if (made.error != Kez_Command_Error::NONE) return state.SkipWithError("reference commit failed");
        figures.protocol_commit_seconds = monotonic_seconds() - start;
        const uint32_t cl_id = made.data.commit.cl_id;
        std::vector<Kez_Shelve_Asset> assets;
        for (size_t i = 0; i < reference.size(); i++)
            assets.push_back({cl_id, shelved.cl_revision, shelved.new_asset_ids[options.new_paths.size() + i]});
        start = monotonic_seconds();
        const Content_Client::Got got = content.get(1, 1, {cl_id, shelved.cl_revision}, assets);
        if (got.error != Kez_Command_Error::NONE || got.stored.size() != assets.size())
            return state.SkipWithError("reference download failed");
        figures.protocol_get_seconds = monotonic_seconds() - start;

        // changes with nothing changed in a committed tree of 20,000 files, and in an empty workspace.
        Temp_Dir tree;
        const std::string text(STATUS_FILE_SIZE, 'x');
        for (int i = 0; i < STATUS_FILES; i++) {
            if (i % 50 == 0) std::filesystem::create_directories(tree.path() + folder_of("status", i));
            write_file(tree.path() + folder_of("status", i) + std::to_string(i) + ".txt", text + std::to_string(i));
        }
        std::vector<double> changes, empty_changes, git;
        {
            In_Folder in(tree.path());
            bench_make_workspace(server, EMAIL);
            run_command(kez_cli_handle_commit, {"-ws_cl", "0", "-message", "tree"});
            for (int pass = 0; pass <= PASSES; pass++) {
                const double seconds = run_command(kez_cli_handle_changes, {});
                if (pass > 0) changes.push_back(seconds);
            }
        }
        {
            In_Folder in(empty.path());
            for (int pass = 0; pass <= PASSES; pass++) {
                const double seconds = run_command(kez_cli_handle_changes, {});
                if (pass > 0) empty_changes.push_back(seconds);
            }
        }
        const std::string git_dir = tree.path() + ".git-bench";
        const std::vector<std::string> git_base = {"git", "--git-dir=" + git_dir, "--work-tree=" + tree.path(),
                                                   "-c", "user.name=bench", "-c", "user.email=bench@example.org"};
        const auto git_run = [&](std::vector<std::string> args) {
            std::vector<std::string> all = git_base;
            all.insert(all.end(), args.begin(), args.end());
            return run_quiet(all);
        };
        if (git_run({"init", "-q"}) == 0) {
            write_file(git_dir + "/info/exclude", "/.kez/\n/.git-bench/\n");
            git_run({"add", "-A"});
            git_run({"commit", "-q", "-m", "tree"});
            for (int pass = 0; pass <= PASSES; pass++) {
                start = monotonic_seconds();
                git_run({"status", "--porcelain"});
                if (pass > 0) git.push_back(monotonic_seconds() - start);
            }
        }
        figures.changes_seconds = median(changes);
        figures.empty_changes_seconds = median(empty_changes);
        figures.git_status_seconds = median(git);
    }
}

BENCHMARK(BM_Workspace_Commands)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (!bench_run_as_client(argc, argv, counting_sink, true)) return 1;

    const double mb = static_cast<double>(figures.bytes) / 1e6;
    if (figures.protocol_commit_seconds > 0) {
        const double ratio = figures.commit_seconds / figures.protocol_commit_seconds;
        std::printf("kez-cli commit of %.1f MB in %d files: %.0f ms; protocol test client shelve and commit: %.0f ms; "
                    "%.2fx (goal <= %.0fx) %s%s\n",
                    mb, FILES, figures.commit_seconds * 1e3, figures.protocol_commit_seconds * 1e3, ratio,
                    COMMIT_GOAL_RATIO, verdict(ratio <= COMMIT_GOAL_RATIO),
                    figures.commits_seen >= 2 ? "" : " (no commit was reported: FAIL)");
    }
    if (figures.protocol_get_seconds > 0) {
        const double ratio = figures.get_seconds / figures.protocol_get_seconds;
        std::printf("kez-cli get-latest of it into an empty workspace: %.0f ms; protocol test client download: %.0f "
                    "ms; %.2fx (goal <= %.0fx) %s%s\n",
                    figures.get_seconds * 1e3, figures.protocol_get_seconds * 1e3, ratio, GET_GOAL_RATIO,
                    verdict(ratio <= GET_GOAL_RATIO), figures.gets_seen >= 1 ? "" : " (no get was reported: FAIL)");
    }
    if (figures.changes_seconds > 0) {
        const double own = figures.changes_seconds - figures.empty_changes_seconds;
        if (figures.git_status_seconds > 0) {
            const double ratio = own / figures.git_status_seconds;
            std::printf("kez-cli changes, %d committed files, nothing changed: %.0f ms - %.0f ms (empty workspace) = "
                        "%.0f ms; git status --porcelain: %.1f ms; %.2fx (goal <= %.0fx) %s\n",
                        STATUS_FILES, figures.changes_seconds * 1e3, figures.empty_changes_seconds * 1e3, own * 1e3,
                        figures.git_status_seconds * 1e3, ratio, CHANGES_GOAL_RATIO,
                        verdict(ratio <= CHANGES_GOAL_RATIO));
        } else {
            std::printf("kez-cli changes, %d committed files, nothing changed: %.0f ms - %.0f ms = %.0f ms; no git, no "
                        "reference\n",
                        STATUS_FILES, figures.changes_seconds * 1e3, figures.empty_changes_seconds * 1e3, own * 1e3);
        }
    }
    return 0;
}
