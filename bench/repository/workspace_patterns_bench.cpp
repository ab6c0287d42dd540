// The ignore verdict and the lock test over a large workspace tree, against a plain scan of the same bytes, measured
// in the same run.
//
// A reconcile asks the ignore verdict of every folder and file it meets, and the lock test of every changed file, so
// both must cost little and allocate nothing. The tree holds 200,000 key-form paths shaped like a game project (engine
// sources and binaries, content, saved and intermediate folders); the lists are the default `.kez_ignore` and
// `.kez_locks`, loaded from files. The reference is a plain loop that looks for every part of every entry in every
// path (string_view::find) without the rules. Goals: each figure at most 1.5x its reference, and no allocation in
// either loop; a miss prints FAIL.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_Client.h"

namespace {

constexpr double GOAL_RATIO = 1.5;
constexpr int PATH_COUNT = 200'000;

// Allocations are counted while `counting` is set.
bool counting = false;
int64_t allocations = 0;

} // namespace

// The replaced operators below pair malloc with free; g++ cannot see that through inlining and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size) {
    if (counting) ++allocations;
    if (void *p = std::malloc(size ? size : 1)) return p;
    std::abort();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

std::vector<std::string> make_tree() {
    static const char *const top[] = {"engine/source/runtime/", "engine/binaries/win64/", "engine/plugins/media/",
                                      "game/content/maps/",     "game/saved/logs/",       "game/intermediate/build/",
                                      "game/source/game/",      "library/shadercache/",   "assets/art/characters/"};
    static const char *const names[] = {"main.cpp", "player.h", "hero.psd", "level.umap", "unrealeditor.dll",
                                        "build.tmp", "mesh.fbx", "notes.txt", "zen.exe",   "icon.png"};
    std::vector<std::string> paths;
    paths.reserve(PATH_COUNT);
    for (int i = 0; static_cast<int>(paths.size()) < PATH_COUNT; i++) {
        const std::string folder = std::string(top[i % 9]) + "module_" + std::to_string(i / 9 % 500) + "/";
        if (i % 10 == 0) paths.push_back(folder);
        paths.push_back(folder + "f" + std::to_string(i) + "_" + names[i % 10]);
    }
    paths.resize(PATH_COUNT);
    return paths;
}

// The parts of every entry looked for in every path: the bytes a verdict could compare, without its rules.
int64_t plain_scan(const std::vector<Kez_Path_Match_Entry> &entries, const std::vector<std::string> &paths) {
    int64_t found = 0;
    for (const std::string &path : paths)
        for (const Kez_Path_Match_Entry &entry : entries)
            for (const Kez_Path_Match &part : entry.matches)
                found += std::string_view(path).find(part.str) != std::string_view::npos;
    return found;
}

struct Timed {
    double seconds = 0;
    int64_t allocations = 0;
};

template <class F>
Timed timed(F &&f) {
    allocations = 0;
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    counting = false;
    return {std::chrono::duration<double>(end - start).count(), allocations};
}

void report(const char *name, const Timed &measured, const Timed &reference, int64_t runs) {
    const double ratio = measured.seconds / reference.seconds;
    const bool pass = ratio <= GOAL_RATIO && measured.allocations == 0;
    std::printf("%s %.1f ns/path, plain scan %.1f ns/path: %.2fx (goal <= %.1fx), %lld allocations %s\n", name,
                measured.seconds / runs / PATH_COUNT * 1e9, reference.seconds / runs / PATH_COUNT * 1e9, ratio,
                GOAL_RATIO, static_cast<long long>(measured.allocations), pass ? "PASS" : "FAIL");
}

void BM_Ignore_Verdicts_And_Lock_Tests(benchmark::State &state) {
    const std::string folder = std::filesystem::temp_directory_path().string() + "/kez_patterns_bench/";
    std::filesystem::create_directories(folder);
    Kez_Client client;
    Kez_Workspace &workspace = client.workspace;
    workspace.path = folder;
    kez_workspace_create_default_ignore(folder);
    kez_workspace_create_default_locks(folder);
    if (!kez_workspace_load_ignore(workspace)) std::abort();
    kez_ws_file_db_load_locks(workspace);
    std::filesystem::remove_all(folder);
    const std::vector<std::string> paths = make_tree();

    Timed verdicts, ignore_scan, locks, lock_scan;
    int64_t ignored = 0, needing_locks = 0;
    for (auto _ : state) {
        Timed t = timed([&] {
            for (const std::string &path : paths)
                ignored += kez_workspace_get_ignore_relative_path_norm(workspace, path) != Kez_Ignore::NOT_IGNORED;
        });
        verdicts.seconds += t.seconds;
        verdicts.allocations += t.allocations;
        ignore_scan.seconds +=
            timed([&] { benchmark::DoNotOptimize(plain_scan(workspace.ws_file_db.ignore_entries, paths)); }).seconds;
        t = timed([&] {
            for (const std::string &path : paths) needing_locks += kez_ws_file_db_requires_lock(workspace, path);
        });
        locks.seconds += t.seconds;
        locks.allocations += t.allocations;
        lock_scan.seconds +=
            timed([&] { benchmark::DoNotOptimize(plain_scan(workspace.ws_file_db.lock_entries, paths)); }).seconds;
    }
    const int64_t runs = state.iterations();
    state.counters["ignored"] = static_cast<double>(ignored / runs);
    state.counters["locked"] = static_cast<double>(needing_locks / runs);
    report("ignore verdict", verdicts, ignore_scan, runs);
    report("lock test", locks, lock_scan, runs);
}
BENCHMARK(BM_Ignore_Verdicts_And_Lock_Tests)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
