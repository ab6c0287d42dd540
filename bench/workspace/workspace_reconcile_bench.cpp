// The reconcile walk of a large workspace against plain ways of looking at the same tree, measured in the same run.
//
// The tree: 20,000 files in about 1,000 folders up to six deep, 1 GB of deterministic bytes in all (many small files
// and twenty of 25 MiB), mixed-case names with one in twenty not ASCII, the default `.kez_ignore` at the root and two
// ignored folders of 1,000 more files. Every kept file is an asset committed at changelist 1 of a branch built with
// the repository's own calls, and `ws_files.db` was written after every file's time was set an hour back and the
// listed files hashed. The tree, its repository and a git repository of it stay in the build folder between runs
// (`workspace_reconcile_bench_data/` beside this program); a second tree of 2,000 files serves the path update's
// reference.
//
// References: R1 a plain in-process walk (opendir, readdir, fstatat of every name, folders descended); R2
// `find <tree> -newer <tree>/.kez/ws_files.db`; R3 `git status --porcelain` (skipped, with a note, without git).
// Figures (warm cache; taken in rounds that run every figure once in turn, the first round untimed, each figure the
// median of the other rounds): W1 the no-change full walk with a tree present (goal
// at most 2x R1 and 2x R2, 3x R3, no file listed for a checksum); W2 the first walk of a new workspace record (at most
// 1.5x W1); W3 the update of one modified file (at most W1 / 100, and 1.5x the same update in the 2,000-file tree);
// W4 the tree on a branch without any committed file (every file untracked; at most 2x R1, nothing listed). A check
// run once: 100 files rewritten with new sizes are exactly the files listed, with their total as the bytes to hash.
// A missed goal prints FAIL. With KEZ_RECONCILE_BENCH_TREE naming a folder (say the files of the Debian package
// wesnoth-1.16-data unpacked with dpkg -x), the same measurements also run on a copy of it.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_App.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "reconcile_bench_tree.h"
#include "reconcile_fixture.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace reconcile_bench;

constexpr int REPEATS = 7;
constexpr int PATH_UPDATE_REPEATS = 500;  // updates per timed batch
constexpr int CHECK_FILES = 100;

// ---- measuring --------------------------------------------------------------------------------------------------------

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Figures taken in rounds: each round runs every figure once, in turn, so that a change in the machine's load
// between figures weighs on all of them alike. The first round is not timed; each figure is the median of the others.
struct Figure {
    std::function<void()> prepare;  // untimed, before each run
    std::function<void()> run;
    std::vector<double> seconds;
};

void measure_in_rounds(std::vector<Figure *> figures, int rounds = REPEATS) {
    for (int round = 0; round <= rounds; round++) {
        for (Figure *figure : figures) {
            figure->prepare();
            const Clock::time_point start = Clock::now();
            figure->run();
            if (round > 0) figure->seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
}

int64_t plain_walk(int at, const char *name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    int64_t names = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;
        names++;
        if (S_ISDIR(st.st_mode)) names += plain_walk(fd, entry->d_name);
    }
    ::closedir(dir);
    return names;
}

void report(const char *what, double value, const char *reference, double reference_value, double goal,
            bool &all_passed) {
    const double ratio = value / reference_value;
    const bool passed = ratio <= goal;
    all_passed = all_passed && passed;
    std::printf("  %-40s %9.3f ms vs %-28s %9.3f ms: %6.3fx (goal <= %.2fx) %s\n", what, value * 1e3, reference,
                reference_value * 1e3, ratio, goal, passed ? "PASS" : "FAIL");
}

// A small file three folders deep, so that both trees are compared on the same kind of path.
std::string modified_file(Kez_Client &client) {
    for (const Test_Tree_Row &row : test_tree_rows(client.workspace))
        if (!row.is_directory && row.size > 0 && row.size < 100'000 && std::count(row.path.begin(), row.path.end(), '/') == 3)
            return row.path;
    std::abort();
}

// A client of the workspace with its tree walked, set to update one small file three folders deep, which has been
// rewritten with a new size; the file is put back (content and time) when the object ends.
class Path_Update_Run {
public:
    explicit Path_Update_Run(const Prepared &prepared) : ws_(prepared.root) {
        client_ = ws_.open();
        if (!test_walk_full(*client_)) std::abort();
        full_path_ = prepared.root + modified_file(*client_);
        ::stat(full_path_.c_str(), &before_);
        content_ = read_file_or_empty(full_path_);
        test_write(full_path_, content_ + "modified");
        path_ = {full_path_, File_Change_Event::MODIFIED};
    }
    ~Path_Update_Run() {
        test_write(full_path_, content_);
        const timespec times[2] = {before_.st_mtim, before_.st_mtim};
        ::utimensat(AT_FDCWD, full_path_.c_str(), times, 0);
    }
    Path_Update_Run(const Path_Update_Run &) = delete;
    Path_Update_Run &operator=(const Path_Update_Run &) = delete;

    // A batch of updates of the file.
    Figure figure() {
        return {[this] { test_prepare_run(*client_, Kez_Reconcile_Type::PATHS, {path_}); },
                [this] {
                    for (int i = 0; i < PATH_UPDATE_REPEATS; i++)
                        if (!kez_workspace_reconcile(client_->workspace, path_)) std::abort();
                },
                {}};
    }

private:
    Test_Reconcile_Workspace ws_;
    std::unique_ptr<Kez_Client> client_;
    std::string full_path_;
    struct stat before_ {};
    std::string content_;
    Kez_Reconcile_Path path_;
};

bool run_measurements(const char *title, const Prepared &prepared, const Prepared *small_tree) {
    bool passed = true;
    std::printf("\n%s: %lld kept files, %.1f MB\n", title, static_cast<long long>(prepared.kept_files),
                static_cast<double>(prepared.kept_bytes) / 1e6);
    Test_Reconcile_Workspace ws(prepared.root);
    auto nothing = [] {};

    // The references.
    int64_t names = 0;
    Figure r1{nothing, [&] { names = plain_walk(AT_FDCWD, prepared.root.c_str()); }, {}};
    const std::vector<std::string> find = {"find", prepared.root, "-newer", prepared.root + ".kez/ws_files.db"};
    Figure r2{nothing, [&] { run_quiet(find); }, {}};
    std::vector<std::string> status = git_command(prepared.git_dir, prepared.root);
    status.insert(status.end(), {"status", "--porcelain"});
    Figure r3{nothing, [&] { run_quiet(status); }, {}};

    // W1: the no-change walk with a tree present.
    std::unique_ptr<Kez_Client> client = ws.open();
    if (!test_walk_full(*client)) std::abort();
    size_t listed = 0;
    Figure w1{[&] { test_prepare_run(*client, Kez_Reconcile_Type::FULL); },
              [&] {
                  if (!kez_workspace_reconcile(client->workspace, Kez_Reconcile_Path{})) std::abort();
                  listed += client->reconcile_in_progress.ws_files_need_checksums.size();
              },
              {}};

    // W2: the first walk of a new workspace record.
    std::unique_ptr<Kez_Client> fresh;
    double loading = 0;
    size_t fresh_listed = 0;
    Figure w2{[&] {
                  fresh = ws.open();
                  test_prepare_run(*fresh, Kez_Reconcile_Type::FULL);
              },
              [&] {
                  if (!kez_workspace_reconcile(fresh->workspace, Kez_Reconcile_Path{})) std::abort();
                  loading = fresh->reconcile_in_progress.time_loading_fs_data;
                  fresh_listed += fresh->reconcile_in_progress.ws_files_need_checksums.size();
              },
              {}};

    // W4: the same tree on a branch without any committed file. Its first walk makes a default changelist for the
    // untracked files and so saves workspace.cfg: the fixture's is put back at once.
    const std::string control_file = prepared.root + ".kez/workspace.cfg";
    const std::string control_bytes = read_file_or_empty(control_file);
    std::unique_ptr<Kez_Client> untracked = ws.open();
    {
        Kez_Project empty;
        empty.data.id = 2;
        empty.data.name = "Empty";
        empty.path = prepared.root + ".kez/2/";
        Kez_Project *stored = kez_project_db_add(untracked->project_db, empty);
        Kez_Branch branch;
        branch.data.id = 1;
        branch.data.name = "main";
        kez_project_add_branch(*stored, branch);
        Kez_Workspace &workspace = untracked->workspace;
        workspace.project_id = 2;
        workspace.branch_id = 1;
        workspace.current_cl_id = 0;
        workspace.committed_cl_ids.clear();
        kez_workspace_build_derived_paths(workspace);
        kez_workspace_update_assets(workspace, true);
        if (!test_walk_full(*untracked)) std::abort();
        test_hash_listed(*untracked, /*save=*/false);  // ws_files.db belongs to the tracked tree
        test_write(control_file, control_bytes);
    }
    size_t untracked_listed = 0;
    Figure w4{[&] { test_prepare_run(*untracked, Kez_Reconcile_Type::FULL); },
              [&] {
                  if (!kez_workspace_reconcile(untracked->workspace, Kez_Reconcile_Path{})) std::abort();
                  untracked_listed += untracked->reconcile_in_progress.ws_files_need_checksums.size();
              },
              {}};

    std::vector<Figure *> figures = {&r1, &r2, &w1, &w2, &w4};
    if (!prepared.git_dir.empty()) figures.push_back(&r3);
    measure_in_rounds(figures);
    test_write(control_file, control_bytes);
    fresh.reset();
    untracked.reset();

    const double r1_s = median(r1.seconds), r2_s = median(r2.seconds), w1_s = median(w1.seconds);
    std::printf("  R1 plain walk %.3f ms (%lld names), R2 find -newer %.3f ms, R3 git status %s\n", r1_s * 1e3,
                static_cast<long long>(names), r2_s * 1e3,
                prepared.git_dir.empty() ? "skipped: git is not installed"
                                         : tprint("% ms", median(r3.seconds) * 1e3).c_str());
    report("W1 no-change walk", w1_s, "R1 plain walk", r1_s, 2.0, passed);
    report("W1 no-change walk", w1_s, "R2 find -newer", r2_s, 2.0, passed);
    if (!prepared.git_dir.empty()) report("W1 no-change walk", w1_s, "R3 git status", median(r3.seconds), 3.0, passed);
    std::printf("  W1 files listed for a checksum: %zu %s\n", listed, listed == 0 ? "PASS" : "FAIL");
    passed = passed && listed == 0;
    report("W2 first walk of a new record", median(w2.seconds), "W1 no-change walk", w1_s, 1.5, passed);
    std::printf("  W2 time_loading_fs_data %.3f ms, files listed %zu\n", loading * 1e3, fresh_listed);
    report("W4 no-change walk, all untracked", median(w4.seconds), "R1 plain walk", r1_s, 2.0, passed);
    std::printf("  W4 files listed for a checksum: %zu %s\n", untracked_listed, untracked_listed == 0 ? "PASS" : "FAIL");
    passed = passed && untracked_listed == 0;

    // W3: the update of one modified file, in batches, beside the same update in the 2,000-file tree.
    {
        Path_Update_Run update(prepared);
        Figure w3 = update.figure();
        std::unique_ptr<Path_Update_Run> small_update;
        Figure small_w3;
        std::vector<Figure *> batches = {&w3};
        if (small_tree) {
            small_update = std::make_unique<Path_Update_Run>(*small_tree);
            small_w3 = small_update->figure();
            batches.push_back(&small_w3);
        }
        measure_in_rounds(batches);
        const double w3_s = median(w3.seconds) / PATH_UPDATE_REPEATS;
        report("W3 update of one modified file", w3_s, "W1 / 100", w1_s / 100, 1.0, passed);
        if (small_tree)
            report("W3 update of one modified file", w3_s, "same in the 2,000-file tree",
                   median(small_w3.seconds) / PATH_UPDATE_REPEATS, 1.5, passed);
    }

    // The check: files rewritten with new sizes are exactly the ones listed, with their total size.
    std::vector<std::string> rewritten;
    std::vector<std::pair<std::string, struct stat>> originals;
    int64_t rewritten_bytes = 0;
    for (const Test_Tree_Row &row : test_tree_rows(client->workspace)) {
        if (row.is_directory || row.size > 100'000) continue;
        const std::string full_path = prepared.root + row.path;
        struct stat st {};
        ::stat(full_path.c_str(), &st);
        originals.emplace_back(full_path, st);
        const std::string content = read_file_or_empty(full_path);
        test_write(full_path, content + "grown");
        rewritten.push_back(row.path);
        rewritten_bytes += static_cast<int64_t>(content.size()) + 5;
        if (static_cast<int>(rewritten.size()) == CHECK_FILES) break;
    }
    test_prepare_run(*client, Kez_Reconcile_Type::FULL);
    if (!kez_workspace_reconcile(client->workspace, Kez_Reconcile_Path{})) std::abort();
    std::vector<std::string> listed_paths;
    for (Flat_Array_Locator id : client->reconcile_in_progress.ws_files_need_checksums)
        listed_paths.emplace_back(get(client->workspace, id)->relative_path);
    std::sort(listed_paths.begin(), listed_paths.end());
    std::sort(rewritten.begin(), rewritten.end());
    const bool check = listed_paths == rewritten && client->reconcile_in_progress.checksum_bytes_size == rewritten_bytes;
    std::printf("  check: %zu files rewritten, %zu listed, %lld of %lld bytes to hash %s\n", rewritten.size(),
                listed_paths.size(), static_cast<long long>(client->reconcile_in_progress.checksum_bytes_size),
                static_cast<long long>(rewritten_bytes), check ? "PASS" : "FAIL");
    passed = passed && check;
    // Put back as they were, and the tree's cache with them.
    for (auto &[full_path, st] : originals) {
        const std::string content = read_file_or_empty(full_path);
        test_write(full_path, content.substr(0, content.size() - 5));
        const timespec times[2] = {st.st_mtim, st.st_mtim};
        ::utimensat(AT_FDCWD, full_path.c_str(), times, 0);
    }
    return passed;
}

void BM_Reconcile_Against_Plain_Scans(benchmark::State &state) {
    Test_Cli_App app;
    Context_Scope scope;
    context.log_level = 0;
    context.logger = [](std::string_view, void *, Log_Info) {};
    const std::string folder = data_folder();
    const std::string version(FIXTURE_VERSION);
    const Prepared small =
        prepare(folder + "small/", version, [](const std::string &root) { generate_tree(root, SMALL_TREE); });
    const Prepared main =
        prepare(folder + "main/", version, [](const std::string &root) { generate_tree(root, MAIN_TREE); });
    const char *real = std::getenv("KEZ_RECONCILE_BENCH_TREE");
    // KEZ_RECONCILE_BENCH_PROFILE=N: only N no-change walks of the generated tree, for a profiler.
    if (const char *profile = std::getenv("KEZ_RECONCILE_BENCH_PROFILE")) {
        Test_Reconcile_Workspace ws(main.root);
        std::unique_ptr<Kez_Client> client = ws.open();
        for (int i = 0, walks = std::atoi(profile); i <= walks; i++)
            if (!test_walk_full(*client)) std::abort();
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        bool passed = run_measurements("Generated tree", main, &small);
        if (real && *real) {
            const std::string source = real;
            const Prepared copy = prepare(folder + "real/", version + " " + source, [&](const std::string &root) {
                fs::copy(source, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                if (!fs::exists(root + ".kez_ignore")) kez_workspace_create_default_ignore(root);
            });
            passed = run_measurements(tprint("Real tree %", source).c_str(), copy, &small) && passed;
        }
        std::printf("\n%s\n", passed ? "All goals met" : "FAIL: a goal was missed");
    }
}
BENCHMARK(BM_Reconcile_Against_Plain_Scans)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
