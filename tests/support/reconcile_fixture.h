// Reconciling real workspace folders in tests and benchmarks: a workspace on disk with project 1 "Game", branch 1
// "main" in its ".kez/" (built with the repository's own calls), clients opened on it as a command would open them,
// the walk driven the way the client's reconcile run drives it, the checksum step of that run in its simplest form,
// and a checker of the file tree's invariants.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Merge.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "repository_fixture.h"

// The application record of a command-line run, installed as `app` while the object lives.
class Test_Cli_App {
public:
    Test_Cli_App() : saved_(app) {
        app_.mode = Kez_Mode::CLI;
        app = &app_;
    }
    ~Test_Cli_App() { app = saved_; }
    Test_Cli_App(const Test_Cli_App &) = delete;
    Test_Cli_App &operator=(const Test_Cli_App &) = delete;

private:
    Kez_App app_;
    Kez_App *saved_;
};

// XXH64 of a file's bytes with the content seed; 0 when it is empty or cannot be read.
inline uint64_t test_content_checksum(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    XXH64_state_t state;
    XXH64_reset(&state, KEZ_CONTENT_CHECKSUM_SEED);
    constexpr size_t BUFFER_SIZE = 1 << 20;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    int64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.get(), BUFFER_SIZE)) > 0) {
        XXH64_update(&state, buffer.get(), static_cast<size_t>(n));
        total += n;
    }
    ::close(fd);
    return total == 0 ? 0 : XXH64_digest(&state);
}

// Sets a path's modification time (links followed).
inline void test_set_mtime(const std::string &path, int64_t unix_seconds) {
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline void test_write(const std::string &path, std::string_view content) {
    kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(path)) + "/");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n <= 0) break;
        content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

// ---- driving the walk as the client's reconcile run does -------------------------------------------------------------

// Prepares the client's run for one walk: its lists and figures emptied, the type set, the paths queued.
inline void test_prepare_run(Kez_Client &client, Kez_Reconcile_Type type, std::vector<Kez_Reconcile_Path> paths = {}) {
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    run.type = type;
    run.reconcile_paths = std::move(paths);
    run.ws_files_need_checksums.clear();
    run.ws_files_need_lock.clear();
    run.checksum_bytes_size = 0;
    run.time_loading_fs_data = 0;
}

inline bool test_walk_full(Kez_Client &client, Kez_Reconcile_Type type = Kez_Reconcile_Type::FULL) {
    test_prepare_run(client, type);
    return kez_workspace_reconcile(client.workspace, Kez_Reconcile_Path{});
}

// Updates one path (relative to the workspace root; a folder's ends in "/") with the given events.
inline bool test_walk_path(Kez_Client &client, std::string_view relative_path, File_Change_Event events) {
    Kez_Reconcile_Path path{client.workspace.path + std::string(relative_path), events};
    test_prepare_run(client, Kez_Reconcile_Type::PATHS, {path});
    return kez_workspace_reconcile(client.workspace, path);
}

// The checksum step in its simplest form: every listed file is hashed, its state set back to IDLE, and a tracked
// file whose content differs from the revision held becomes MOD (and joins the default changelist); then ws_files.db
// is written (unless `save` is false).
inline void test_hash_listed(Kez_Client &client, bool save = true) {
    Kez_Workspace &workspace = client.workspace;
    auto [branch, project] = kez_client_get_branch(client);
    for (Flat_Array_Locator id : client.reconcile_in_progress.ws_files_need_checksums) {
        Kez_Workspace_File *file = get(workspace, id);
        if (!file) continue;
        file->fs_data.checksum = test_content_checksum(workspace.path + std::string(file->relative_path));
        file->state = Kez_Workspace_File_State::IDLE;
        file->state_progress = 1;
        workspace.ws_file_db.has_new_checksums = true;
        if (!branch) continue;
        const Kez_Asset *asset = file->asset_id ? kez_asset_db_get(branch->asset_db, file->asset_id) : nullptr;
        const Kez_Asset_Revision *held = asset ? kez_asset_get_revision_for_workspace(*asset, workspace).revision : nullptr;
        using Status = Kez_Workspace_File_Status;
        if (!held || held->change_type == Kez_Asset_Change_Type::DEL) file->transient_data.status = Status::ADD;
        else if (held->size == file->fs_data.size && held->checksum == file->fs_data.checksum)
            file->transient_data.status = Status::NONE;
        else file->transient_data.status = Status::MOD;
        if (file->transient_data.status != Status::NONE && file->transient_data.ws_cl_id == 0)
            kez_workspace_add_file_to_changelist(workspace, *file, 0);
    }
    client.reconcile_in_progress.ws_files_need_checksums.clear();
    if (save) kez_workspace_save_fs_data(workspace);
}

// ---- what the tree holds --------------------------------------------------------------------------------------------

struct Test_Tree_Row {
    std::string path;
    bool is_directory = false;
    int64_t size = 0;
    Timestamp128 time;  // files only (a folder's time is what its last walk saw)
    bool deleted = false;

    friend bool operator==(const Test_Tree_Row &, const Test_Tree_Row &) = default;
};

inline void test_collect_rows(Kez_Workspace &workspace, const Kez_Workspace_File &folder, bool with_deleted,
                              std::vector<Test_Tree_Row> &rows) {
    for (Flat_Array_Locator id : folder.children) {
        const Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        const bool deleted = child->transient_data.status == Kez_Workspace_File_Status::DEL;
        if (deleted && !with_deleted) continue;
        rows.push_back({std::string(child->relative_path), child->is_directory, child->fs_data.size,
                        child->is_directory ? Timestamp128{} : child->fs_data.time, deleted});
        if (child->is_directory) test_collect_rows(workspace, *child, with_deleted, rows);
    }
}

// The tree's entries below the root in depth-first order; empty without a tree.
inline std::vector<Test_Tree_Row> test_tree_rows(Kez_Workspace &workspace, bool with_deleted = false) {
    std::vector<Test_Tree_Row> rows;
    if (const Kez_Workspace_File *root = get(workspace, workspace.ws_file_db.root_id))
        test_collect_rows(workspace, *root, with_deleted, rows);
    return rows;
}

inline std::vector<std::string> test_tree_paths(Kez_Workspace &workspace, bool with_deleted = false) {
    std::vector<std::string> paths;
    for (const Test_Tree_Row &row : test_tree_rows(workspace, with_deleted)) paths.push_back(row.path);
    return paths;
}

// One line per row, for failure messages.
inline std::string test_rows_text(const std::vector<Test_Tree_Row> &rows) {
    std::string text;
    for (const Test_Tree_Row &row : rows) {
        int64_t seconds = 0, nanoseconds = 0;
        if (!row.is_directory) timestamp_to_unix(row.time, &seconds, &nanoseconds);
        text += tprint("% % % %.% %\n", row.path, row.is_directory ? "dir" : "file", row.size, seconds, nanoseconds,
                       row.deleted ? "deleted" : "");
    }
    return text;
}

// ---- the checker ----------------------------------------------------------------------------------------------------

// Walks the tree below `folder`, checking each entry; returns the size of the non-deleted files below it.
// Which changelists hold each handle (by slot): filled once per check.
using Test_Memberships = std::unordered_map<int64_t, std::vector<int32_t>>;

inline int64_t test_check_folder(Kez_Client &client, const Kez_Workspace_File &folder, const Test_Memberships &held,
                                 int64_t &entries, std::string &problems) {
    Kez_Workspace &workspace = client.workspace;
    const auto &table = workspace.ws_file_db.relative_path_norm_to_ws_file;
    int64_t size = 0;
    std::unordered_set<int64_t> seen;
    for (Flat_Array_Locator id : folder.children) {
        const Kez_Workspace_File *child = get(workspace, id);
        if (!child) {
            problems += tprint("% holds a stale handle\n", folder.relative_path);
            continue;
        }
        entries++;
        if (!seen.insert(id.index).second) problems += tprint("% is twice in its folder\n", child->relative_path);
        if (child->parent != folder.id) problems += tprint("% does not name its folder\n", child->relative_path);
        if (child->relative_path_norm != utf8_to_lower_unique(child->relative_path))
            problems += tprint("% has the key %\n", child->relative_path, child->relative_path_norm);
        if (!child->relative_path.starts_with(folder.relative_path) ||
            child->is_directory != child->relative_path.ends_with('/'))
            problems += tprint("% is misplaced in %\n", child->relative_path, folder.relative_path);
        auto listed = table.find(child->relative_path_norm);
        if (listed == table.end() || listed->second != child->id)
            problems += tprint("% is not in the path table under its key\n", child->relative_path);
        const Kez_Workspace_File_Transient_Data &td = child->transient_data;
        const bool deleted = td.status == Kez_Workspace_File_Status::DEL;
        if (deleted && (child->fs_data.size != 0 || child->fs_data.checksum != 0))
            problems += tprint("deleted % has size % and checksum %\n", child->relative_path, child->fs_data.size,
                               child->fs_data.checksum);
        const bool belongs = kez_ws_file_should_be_in_ws_cl(client, *child);
        auto holders = held.find(id.index);
        const size_t held_by = holders == held.end() ? 0 : holders->second.size();
        if (held_by > 1) problems += tprint("% is held by % changelists\n", child->relative_path, held_by);
        if (belongs && (held_by != 1 || holders->second.front() != td.ws_cl_id))
            problems += tprint("% belongs in a workspace changelist but is not in the one it names\n",
                               child->relative_path);
        if (child->is_directory) {
            const int64_t below = test_check_folder(client, *child, held, entries, problems);
            if (below != child->fs_data.size)
                problems += tprint("folder % has size % for % below it\n", child->relative_path, child->fs_data.size,
                                   below);
            if (!deleted) size += below;
        } else if (!deleted) {
            size += child->fs_data.size;
        }
    }
    return size;
}

// Every invariant of the file table the walk must keep; the problems found, one per line (empty: none).
inline std::string test_check_tree(Kez_Client &client) {
    Kez_Workspace &workspace = client.workspace;
    const Kez_Workspace_File_Db &db = workspace.ws_file_db;
    std::string problems;
    const Kez_Workspace_File *root = get(workspace, db.root_id);
    Test_Memberships held;
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists)
        for (Flat_Array_Locator id : ws_cl.files)
            if (get(workspace, id)) held[id.index].push_back(ws_cl.id);
    int64_t entries = 0;
    if (root) {
        if (!root->relative_path.empty() || is_valid(root->parent)) problems += "the root is not the root\n";
        const int64_t size = test_check_folder(client, *root, held, entries, problems);
        if (size != root->fs_data.size) problems += tprint("the root has size % for % below it\n", root->fs_data.size, size);
        if (db.ws_files.count() != entries + 1)
            problems += tprint("% entries in the table, % in the tree\n", db.ws_files.count(), entries + 1);
    } else if (db.ws_files.count() != 0) {
        problems += tprint("no root but % entries\n", db.ws_files.count());
    }
    if (static_cast<int64_t>(db.relative_path_norm_to_ws_file.size()) != entries)
        problems += tprint("% keys in the path table for % entries\n", db.relative_path_norm_to_ws_file.size(), entries);
    // Every interned string holds exactly one reference per holder: the entries' two paths, the caches' paths and
    // keys, the run's ignore cache.
    std::unordered_map<std::string_view, int64_t> holders;
    auto hold = [&](std::string_view text) {
        if (!text.empty()) holders[text]++;
    };
    for (int64_t i = 0; i < db.ws_files.entries_count(); i++) {
        const auto &slot = workspace.ws_file_db.ws_files.entry_at(i);
        if (!slot.is_valid) continue;
        hold(slot.element.relative_path);
        hold(slot.element.relative_path_norm);
    }
    for (const auto &[asset_id, cached] : db.cl_assets_data) {
        hold(cached.relative_path);
        hold(cached.relative_path_norm);
    }
    for (const auto &[key, cached] : db.untracked_assets_data) {
        hold(key);
        hold(cached.relative_path);
    }
    if (const Kez_Ignore_Cache *ignore_cache = client.reconcile_in_progress.ignore_cache)
        for (const Kez_Ignore_Data &data : ignore_cache->data_list) hold(data.relative_path_norm);
    for (const auto &[text, entry] : client.string_cache.cache) {
        auto held = holders.find(text);
        const int64_t expected = held == holders.end() ? 0 : held->second;
        if (entry.ref_count != expected)
            problems += tprint("\"%\" has % references for % holders\n", text, entry.ref_count, expected);
        if (held != holders.end() && held->first.data() != entry.str.data())
            problems += tprint("\"%\" is held through a copy that is not the cache's\n", text);
    }
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
        for (Flat_Array_Locator id : ws_cl.files) {
            const Kez_Workspace_File *file = get(workspace, id);
            if (!file) problems += tprint("changelist % holds a stale handle\n", ws_cl.id);
            else if (file->transient_data.ws_cl_id != ws_cl.id)
                problems += tprint("changelist % holds %, which names changelist %\n", ws_cl.id, file->relative_path,
                                   file->transient_data.ws_cl_id);
        }
    }
    return problems;
}

// ---- a workspace on disk --------------------------------------------------------------------------------------------

// The workspace folder `root` (ending in "/") with project 1 "Game" and branch 1 "main" in its ".kez/" and a
// workspace.cfg on that branch; clients are opened on it as a command opens them.
class Test_Reconcile_Workspace {
public:
    explicit Test_Reconcile_Workspace(std::string root) : root_(std::move(root)) {}

    const std::string &root() const { return root_; }
    std::string path(std::string_view relative_path) const { return root_ + std::string(relative_path); }

    // Writes the repository files and workspace.cfg (project 1, branch 1, changelist 0).
    void create(uint32_t user_id = 1) {
        kez_create_directory_recursive(root_ + ".kez/");
        Kez_Project_Db project_db;
        Kez_Project *project = test_create_project(project_db, root_ + ".kez/", 1, "Game");
        test_create_branch(*project, "main", 0);
        std::unique_ptr<Kez_Client> client = std::make_unique<Kez_Client>();
        client->workspace.path = root_;
        client->workspace.project_id = 1;
        client->workspace.branch_id = 1;
        kez_workspace_save(client->workspace);
        user_id_ = user_id;
    }

    // A client of the workspace: workspace.cfg and the local repository copy loaded, the branch initialised, the
    // asset table built. Without a file watcher.
    std::unique_ptr<Kez_Client> open() const {
        std::unique_ptr<Kez_Client> client = std::make_unique<Kez_Client>();
        client->connection.user_id = user_id_;
        client->workspace.path = root_;
        kez_workspace_load(client->workspace);
        kez_project_db_load(client->project_db, root_ + ".kez/");
        if (auto [branch, project] = kez_client_get_branch(*client); branch)
            kez_branch_init(*branch, *project, client->workspace.branch_path);
        kez_workspace_update_assets(client->workspace, true);
        return client;
    }

    // Commits the files at the given relative paths as they are on disk (sizes and checksums) on the client's
    // branch, moves the workspace to that changelist and saves workspace.cfg. The changelist id.
    uint32_t commit(Kez_Client &client, const std::vector<std::string> &paths) const {
        auto [branch, project] = kez_client_get_branch(client);
        std::vector<Test_File> files;
        for (const std::string &relative_path : paths) {
            struct stat st {};
            ::stat(path(relative_path).c_str(), &st);
            files.push_back({relative_path, st.st_size});
        }
        Kez_Changelist_Revision revision = test_make_revision(*project, 1, user_id_, files);
        std::unordered_map<std::string, const std::string *> by_key;
        for (const std::string &relative_path : paths) by_key.emplace(utf8_to_lower_unique(relative_path), &relative_path);
        for (Kez_Asset_Change &change : revision.changes) {
            if (change.content == Kez_Content_Type::UNKNOWN) continue;  // a folder
            auto found = by_key.find(std::string(kez_project_get_relative_path(*project, change.asset_id)));
            if (found != by_key.end()) change.checksum = test_content_checksum(path(*found->second));
        }
        const uint32_t cl_id = test_commit_revision(*project, *branch, user_id_, std::move(revision));
        client.workspace.current_cl_id = cl_id;
        kez_workspace_save(client.workspace);
        kez_workspace_update_assets(client.workspace, false);
        return cl_id;
    }

private:
    std::string root_;
    uint32_t user_id_ = 1;
};
