// The line diff against the system's `diff` utility on the same two files, measured in the same run.
//
// Two 10,000-line texts that differ in 100 scattered lines. Kez's figure covers reading both files, splitting,
// the search, the chunks and the print; `diff`'s covers starting the process, its work and its exit. The goal is
// at most 2x `diff`; a miss prints FAIL.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Diff_Myers/Diff_Myers.h"

// Times an in-process line diff and the system's `diff` on the same pair of generated files and
// compares the totals. The benchmark writes both texts to a temporary folder, runs each side once
// untimed, then alternates the two within every iteration so that both meet similar machine load.
// Both sides start from file paths, so reading the files is part of each figure. A side that fails
// aborts the process, so only completed diffs are counted.
extern char **environ;

namespace {

constexpr int LINE_COUNT = 10'000;
constexpr int CHANGED_LINES = 100;
constexpr double GOAL_RATIO = 2.0;

// A file that cannot be opened gives an empty string, not an error.
std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_whole(const std::string &path, const std::string &text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anyone reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Source-like lines; the new text changes every 100th line.
void make_texts(std::string &old_text, std::string &new_text) {
    for (int i = 0; i < LINE_COUNT; i++) {
        std::string line = "    value_" + std::to_string(i) + " = compute(input[" + std::to_string(i * 7 % 1000) +
                           "], " + std::to_string(i % 13) + ");\n";
        old_text += line;
        new_text += i % (LINE_COUNT / CHANGED_LINES) == 50 ? "    // changed " + std::to_string(i) + "\n" : line;
    }
}

size_t kez_diff(const std::string &old_path, const std::string &new_path) {
    std::string old_text = read_whole(old_path), new_text = read_whole(new_path);
    // The lines are views, not copies, so both texts must outlive the script and the chunks made
    // from them.
    std::vector<std::string_view> a = diff_myers_split(old_text, false);
    std::vector<std::string_view> b = diff_myers_split(new_text, false);
    std::vector<Edit_Line> script;
    if (!diff_myers(a, b, script)) std::abort();
    Edit_Chunks chunks = diff_myers_build_edit_chunks(script, 0);
    String_Builder sb;
    diff_myers_print_to_builder(sb, chunks.edit_chunks);
    // The size depends on the printed result, which gives the caller a value to keep alive so the
    // work is not optimised away.
    return sb.size();
}

void system_diff(const std::string &old_path, const std::string &new_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawnp wants pointers to non-const char and a null pointer at the end of the list.
    std::vector<char *> argv = {const_cast<char *>("diff"), const_cast<char *>(old_path.c_str()),
                                const_cast<char *>(new_path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "diff", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting here puts the whole life of the process inside the caller's timing and leaves no
    // zombie behind.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) std::abort();  // 1: the files differ
}

void BM_Diff_Myers_Against_System_Diff(benchmark::State &state) {
    char folder_pattern[] = "/tmp/kez_diff_bench_XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    if (!mkdtemp(folder_pattern)) std::abort();
    const std::string folder = folder_pattern, old_path = folder + "/old.txt", new_path = folder + "/new.txt";
    std::string old_text, new_text;
    make_texts(old_text, new_text);
    write_whole(old_path, old_text);
    write_whole(new_path, new_text);
    kez_diff(old_path, new_path);  // warm the page cache for both
    system_diff(old_path, new_path);

    using Clock = std::chrono::steady_clock;
    double kez_seconds = 0, diff_seconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(kez_diff(old_path, new_path));
        Clock::time_point middle = Clock::now();
        system_diff(old_path, new_path);
        Clock::time_point end = Clock::now();
        kez_seconds += std::chrono::duration<double>(middle - start).count();
        diff_seconds += std::chrono::duration<double>(end - middle).count();
    }
    // The files go first, because rmdir removes only an empty folder.
    unlink(old_path.c_str());
    unlink(new_path.c_str());
    rmdir(folder.c_str());

    const double runs = static_cast<double>(state.iterations());
    // A ratio of totals over the same number of runs equals the ratio of the means.
    const double ratio = kez_seconds / diff_seconds;
    state.counters["kez_ms"] = kez_seconds / runs * 1e3;
    state.counters["diff_ms"] = diff_seconds / runs * 1e3;
    state.counters["ratio"] = ratio;
    std::printf("line diff %.3f ms, system diff %.3f ms: %.2fx (goal <= %.1fx) %s\n", kez_seconds / runs * 1e3,
                diff_seconds / runs * 1e3, ratio, GOAL_RATIO, ratio <= GOAL_RATIO ? "PASS" : "FAIL");
}
BENCHMARK(BM_Diff_Myers_Against_System_Diff)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace
