// Reading a branch's commits for a git import against git itself, measured in the same run.
//
// A repository of 100,000 commits (one in ten with a body, authors from a pool of 50 e-mails, some in capitals) is
// made once with `git fast-import`. Kez's figure is the commits task whole: running `git log` with the import's
// arguments, capturing its output and parsing every record into the commit list. The reference is the same
// `git log` writing to /dev/null. The goal is that the parsing adds at most 50 % to git's own time; a miss prints
// FAIL.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_Import_Git.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

extern char **environ;

namespace {

constexpr int COMMIT_COUNT = 100'000;
constexpr double GOAL_RATIO = 1.5;

// Runs `argv` in `folder` with standard output to `output_path` (or /dev/null) and standard input from
// `input_path` (or /dev/null); aborts unless it exits with 0.
void run(const std::vector<std::string> &args, const std::string &folder, const std::string &input_path = {},
         const std::string &output_path = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.empty() ? "/dev/null" : output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// The fast-import stream of the whole history on refs/heads/main.
std::string history_stream() {
    std::string stream;
    stream.reserve(size_t{COMMIT_COUNT} * 200);
    for (int i = 0; i < COMMIT_COUNT; i++) {
        const int author = i % 50;
        const std::string email = (author % 7 == 0 ? "Dev" : "dev") + std::to_string(author) + "@Example.org";
        std::string message = "Change number " + std::to_string(i) + " of the asset pipeline";
        if (i % 10 == 0) message += "\n\nA body that explains the change in more words.\nSecond line.\n";
        const std::string ident = "Dev " + std::to_string(author) + " <" + email + "> " +
                                  std::to_string(1'500'000'000 + i * 60) + " +0000\n";
        stream += "commit refs/heads/main\nauthor " + ident + "committer " + ident;
        stream += "data " + std::to_string(message.size()) + "\n" + message + "\n";
        stream += "M 644 inline file.txt\ndata " + std::to_string(std::to_string(i).size()) + "\n" +
                  std::to_string(i) + "\n\n";
    }
    return stream;
}

void BM_Import_Git_Commits_Against_Git_Log(benchmark::State &state) {
    char folder_pattern[] = "/tmp/kez_import_git_bench_XXXXXX";
    if (!mkdtemp(folder_pattern)) std::abort();
    const std::string folder = std::string(folder_pattern) + "/";
    setenv("HOME", folder.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    run({"git", "init", "-q", "-b", "main"}, folder);
    {
        const std::string stream_path = folder + "history.stream";
        std::FILE *out = std::fopen(stream_path.c_str(), "wb");
        const std::string stream = history_stream();
        std::fwrite(stream.data(), 1, stream.size(), out);
        std::fclose(out);
        run({"git", "fast-import", "--quiet"}, folder, stream_path);
        std::filesystem::remove(stream_path);
    }
    const std::vector<std::string> log_args = {"git", "log", "main", "--date=short", "--reverse",
                                               "--pretty=format:%ae|%ct|%h %s%+b#kez_end#"};
    run(log_args, folder);  // warms the page cache

    context.logger = [](std::string_view, void *, Log_Info) {};
    Kez_Import_Git *git = nullptr;
    kez_client_import_git_init(git);
    git->branches.push_back(git->pool->copy("main"));
    git->selected_branch_index = 0;

    using Clock = std::chrono::steady_clock;
    double kez_seconds = 0, git_seconds = 0;
    size_t parsed = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        Kez_Import_Git_Task task;
        if (!kez_import_git_commits(*git, task, folder, 1e300)) std::abort();
        parsed = git->commits.size();
        Clock::time_point middle = Clock::now();
        run(log_args, folder);
        Clock::time_point end = Clock::now();
        kez_seconds += std::chrono::duration<double>(middle - start).count();
        git_seconds += std::chrono::duration<double>(end - middle).count();
        kez_import_git_reset(*git, true);
    }
    kez_client_import_git_deinit(git);
    std::filesystem::remove_all(folder);
    if (parsed != COMMIT_COUNT) std::abort();

    const double runs = static_cast<double>(state.iterations());
    const double ratio = kez_seconds / git_seconds;
    state.counters["kez_ms"] = kez_seconds / runs * 1e3;
    state.counters["git_log_ms"] = git_seconds / runs * 1e3;
    state.counters["ratio"] = ratio;
    std::printf("read %d commits %.1f ms, git log to /dev/null %.1f ms: %.2fx (goal <= %.1fx) %s\n", COMMIT_COUNT,
                kez_seconds / runs * 1e3, git_seconds / runs * 1e3, ratio, GOAL_RATIO,
                ratio <= GOAL_RATIO ? "PASS" : "FAIL");
}
BENCHMARK(BM_Import_Git_Commits_Against_Git_Log)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
