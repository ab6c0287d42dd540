// Watching a tree with the file watcher against a plain loop of inotify_add_watch calls, measured in the same run.
//
// A tree of 1,000 folders holding 20,000 files. The watcher's figure is init and add_directories on the root
// (recursive); the reference lists the same folders with readdir and adds a watch to each. Each side gets a fresh
// inotify instance per run, closed outside the timing. The goal is at most 1.5x the plain loop; a miss prints FAIL.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "File_Watcher_Hotfix/File_Watcher.h"

namespace {

constexpr int TOP_FOLDERS = 10;
constexpr int SUB_FOLDERS = 99;   // 10 + 10 x 99 = 1,000 folders
constexpr int FILES_PER_FOLDER = 20;  // 20,000 files
constexpr double GOAL_RATIO = 1.5;

void make_tree(const std::string &root) {
    auto add_files = [](const std::string &folder) {
        for (int f = 0; f < FILES_PER_FOLDER; f++) {
            int fd = open((folder + "/file_" + std::to_string(f) + ".txt").c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd < 0) std::abort();
            close(fd);
        }
    };
    for (int t = 0; t < TOP_FOLDERS; t++) {
        std::string top = root + "/top_" + std::to_string(t);
        if (mkdir(top.c_str(), 0700) != 0) std::abort();
        add_files(top);
        for (int s = 0; s < SUB_FOLDERS; s++) {
            std::string sub = top + "/sub_" + std::to_string(s);
            if (mkdir(sub.c_str(), 0700) != 0) std::abort();
            add_files(sub);
        }
    }
}

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB |
                                IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF;

// The reference: readdir's types, a path per folder, one inotify_add_watch each.
int plain_watch_loop(int instance, const std::string &folder) {
    int watches = inotify_add_watch(instance, folder.c_str(), WATCH_MASK) >= 0 ? 1 : 0;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return watches;
    while (dirent *item = readdir(dir)) {
        if (item->d_type != DT_DIR || item->d_name[0] == '.') continue;
        watches += plain_watch_loop(instance, folder + "/" + item->d_name);
    }
    closedir(dir);
    return watches;
}

void ignore_change(File_Watcher &, const File_Change &, void *) {}

void BM_Watch_Tree_Against_Plain_Loop(benchmark::State &state) {
    char folder_pattern[] = "/tmp/kez_watch_bench_XXXXXX";
    if (!mkdtemp(folder_pattern)) std::abort();
    const std::string root = folder_pattern;
    make_tree(root);

    using Clock = std::chrono::steady_clock;
    double kez_seconds = 0, loop_seconds = 0;
    size_t kez_watches = 0;
    int loop_watches = 0;
    for (auto _ : state) {
        auto watcher = std::make_unique<File_Watcher>();
        Clock::time_point start = Clock::now();
        if (!init(*watcher, ignore_change, nullptr, File_Change_Event::ALL_EVENTS, 0, true, false, 16384)) std::abort();
        std::string_view path = root;
        if (!add_directories(*watcher, {&path, 1})) std::abort();
        Clock::time_point middle = Clock::now();
        kez_watches = watcher->watch_paths.size();
        watcher.reset();

        Clock::time_point loop_start = Clock::now();
        int instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        loop_watches = plain_watch_loop(instance, root);
        Clock::time_point end = Clock::now();
        close(instance);
        kez_seconds += std::chrono::duration<double>(middle - start).count();
        loop_seconds += std::chrono::duration<double>(end - loop_start).count();
    }
    std::filesystem::remove_all(root);
    if (kez_watches != 1 + TOP_FOLDERS * (1 + SUB_FOLDERS) || loop_watches != static_cast<int>(kez_watches))
        std::abort();

    const double runs = static_cast<double>(state.iterations());
    const double ratio = kez_seconds / loop_seconds;
    state.counters["kez_ms"] = kez_seconds / runs * 1e3;
    state.counters["loop_ms"] = loop_seconds / runs * 1e3;
    state.counters["ratio"] = ratio;
    std::printf("add_directories %.3f ms, plain inotify_add_watch loop %.3f ms (%zu folders): %.2fx (goal <= %.1fx) "
                "%s\n",
                kez_seconds / runs * 1e3, loop_seconds / runs * 1e3, kez_watches, ratio, GOAL_RATIO,
                ratio <= GOAL_RATIO ? "PASS" : "FAIL");
}
BENCHMARK(BM_Watch_Tree_Against_Plain_Loop)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace
