// The generated workspace of the reconcile benchmarks, kept in the build folder between runs
// (`workspace_reconcile_bench_data/` beside the program): 20,000 files in about 1,000 folders up to six deep, 1 GB of
// deterministic bytes in all (many small files and twenty of 25 MiB), mixed-case names with one in twenty not ASCII,
// the default `.kez_ignore` and two ignored folders of 1,000 more files. Every kept file is an asset committed at
// changelist 1 of a branch built with the repository's own calls, `ws_files.db` holds every checksum, and (with git)
// a git repository of the same tree sits beside it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "reconcile_fixture.h"

extern char **environ;

namespace reconcile_bench {

namespace fs = std::filesystem;

// Bumped whenever the generated trees change, so that an old copy is made again.
constexpr std::string_view FIXTURE_VERSION = "reconcile-bench-1";

inline std::string read_file_or_empty(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::string data_folder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::current_path() : self.parent_path()).string() + "/workspace_reconcile_bench_data/";
}

// ---- generating a tree ------------------------------------------------------------------------------------------------

struct Tree_Shape {
    int folders = 0;
    int files = 0;
    int large_files = 0;
    int64_t large_size = 0;
    int64_t small_average = 0;  // small files run from 0 to twice this
    int ignored_files = 0;      // in each of the two ignored folders
};

constexpr Tree_Shape MAIN_TREE = {999, 20'000, 20, int64_t{25} << 20, 26'000, 1'000};
constexpr Tree_Shape SMALL_TREE = {100, 2'000, 0, 0, 26'000, 0};

inline uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

inline void write_generated(const std::string &path, int64_t size, uint64_t seed) {
    kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(path)) + "/");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int64_t left = size; left > 0;) {
        for (uint64_t &word : block) word = next_random(state);
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8)));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
        left -= static_cast<int64_t>(n);
    }
    ::close(fd);
}

// A name in mixed case; one in twenty is not ASCII.
inline std::string name_of(const char *kind, int index) {
    static const char *const ascii[] = {"Assets", "models", "TEXTURES", "Audio", "levelData", "Shaders", "ui", "Maps"};
    static const char *const other[] = {"Dossier_é", "Ñandú", "データ", "Übersicht"};
    if (index % 20 == 7) return tprint("%0%0_%", other[index % 4], kind, index);
    return tprint("%0%0_%", ascii[index % 8], kind, index);
}

// Folder paths (each ending in "/") by level: 10 at the top, then 4, 4, 2, 1 and 1 below each, up to `count`.
inline std::vector<std::string> make_folders(int count) {
    const int fan_out[] = {10, 4, 4, 2, 1, 1};
    std::vector<std::string> folders, level = {""};
    for (int depth = 0; depth < 6 && static_cast<int>(folders.size()) < count; depth++) {
        std::vector<std::string> next;
        for (const std::string &parent : level)
            for (int i = 0; i < fan_out[depth] && static_cast<int>(folders.size()) < count; i++) {
                next.push_back(parent + name_of("Dir", static_cast<int>(folders.size())) + "/");
                folders.push_back(next.back());
            }
        level = std::move(next);
    }
    return folders;
}

inline void generate_tree(const std::string &root, const Tree_Shape &shape) {
    const std::vector<std::string> folders = make_folders(shape.folders);
    static const char *const extensions[] = {".png", ".FBX", ".txt", ".uasset", ".wav", ".json", ".Lua", ".cfg"};
    uint64_t sizes = 12345;
    for (int i = 0; i < shape.files; i++) {
        const std::string path =
            root + folders[static_cast<size_t>(i) % folders.size()] + name_of("File", i) + extensions[i % 8];
        const bool large = i < shape.large_files;
        const int64_t size =
            large ? shape.large_size : static_cast<int64_t>(next_random(sizes) % (2 * shape.small_average));
        write_generated(path, size, static_cast<uint64_t>(i) + 1);
    }
    for (int i = 0; i < shape.ignored_files; i++) {
        write_generated(root + "Library/" + tprint("cache_%.bin", i), 1'000, 1'000'000 + static_cast<uint64_t>(i));
        write_generated(root + folders[0] + "Intermediate/" + tprint("build_%.o", i), 1'000, 2'000'000 + static_cast<uint64_t>(i));
    }
    kez_workspace_create_default_ignore(root);
}

// Runs a program from an argument vector with its output thrown away; its exit status (-1 when it cannot start).
inline int run_quiet(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool has_git() { return run_quiet({"git", "--version"}) == 0; }

inline std::vector<std::string> git_command(const std::string &git_dir, const std::string &tree) {
    return {"git", "--git-dir=" + git_dir, "--work-tree=" + tree, "-c", "user.name=bench", "-c",
            "user.email=bench@example.org"};
}

// A prepared workspace: the tree, its repository with every kept file committed, ws_files.db written, and (with git)
// a git repository of the same tree.
struct Prepared {
    std::string root;      // ends in "/"
    std::string git_dir;   // empty without git
    int64_t kept_files = 0;
    int64_t kept_bytes = 0;
};

// `marker` says what the folder holds: a folder holding anything else is made again.
inline Prepared prepare(const std::string &folder, const std::string &marker,
                 const std::function<void(const std::string &root)> &make_tree) {
    Prepared prepared;
    prepared.root = folder + "tree/";
    const std::string ready = folder + "ready";
    const bool with_git = has_git();
    if (read_file_or_empty(ready) != marker) {
        std::printf("Generating %s (kept between runs)...\n", folder.c_str());
        std::fflush(stdout);
        fs::remove_all(folder);
        fs::create_directories(prepared.root);
        make_tree(prepared.root);
        // Every file an hour old, so that ws_files.db (written after) trusts every checksum it holds.
        const int64_t then = ::time(nullptr) - 3600;
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(prepared.root))
            if (entry.is_regular_file()) test_set_mtime(entry.path().string(), then);

        Test_Reconcile_Workspace ws(prepared.root);
        ws.create();
        std::unique_ptr<Kez_Client> client = ws.open();
        if (!test_walk_full(*client)) std::abort();
        std::vector<std::string> kept;
        for (const Test_Tree_Row &row : test_tree_rows(client->workspace))
            if (!row.is_directory) kept.push_back(row.path);
        client = ws.open();
        ws.commit(*client, kept);
        client = ws.open();
        if (!test_walk_full(*client)) std::abort();
        test_hash_listed(*client);
        if (with_git) {
            const std::string git_dir = folder + "git";
            std::vector<std::string> init = git_command(git_dir, prepared.root);
            init.push_back("init");
            init.push_back("-q");
            if (run_quiet(init) != 0) std::abort();
            test_write(git_dir + "/info/exclude", "/.kez/\n/Library/\nIntermediate/\n");
            std::vector<std::string> add = git_command(git_dir, prepared.root);
            add.insert(add.end(), {"add", "-A"});
            std::vector<std::string> commit = git_command(git_dir, prepared.root);
            commit.insert(commit.end(), {"commit", "-q", "-m", "fixture"});
            if (run_quiet(add) != 0 || run_quiet(commit) != 0) std::abort();
        }
        test_write(ready, marker);
    }
    if (with_git && fs::exists(folder + "git")) prepared.git_dir = folder + "git";
    Test_Reconcile_Workspace ws(prepared.root);
    std::unique_ptr<Kez_Client> client = ws.open();
    // The workspace follows changelist 1 of project 1's branch 1, whatever a stopped run left in workspace.cfg.
    if (client->workspace.project_id != 1 || client->workspace.branch_id != 1 || client->workspace.current_cl_id != 1) {
        std::printf("%s: workspace.cfg put back on changelist 1\n", folder.c_str());
        client->workspace.project_id = 1;
        client->workspace.branch_id = 1;
        client->workspace.current_cl_id = 1;
        client->workspace.committed_cl_ids.clear();
        kez_workspace_save(client->workspace);
        client = ws.open();
    }
    if (!test_walk_full(*client)) std::abort();
    // A run stopped half-way can leave files changed or ws_files.db short of checksums: hashed again, they are the
    // fixture's once more.
    if (const size_t listed = client->reconcile_in_progress.ws_files_need_checksums.size(); listed > 0) {
        std::printf("%s: %zu files hashed again for ws_files.db\n", folder.c_str(), listed);
        test_hash_listed(*client);
    }
    for (const Test_Tree_Row &row : test_tree_rows(client->workspace)) {
        if (row.is_directory) continue;
        prepared.kept_files++;
        prepared.kept_bytes += row.size;
    }
    return prepared;
}

} // namespace reconcile_bench
