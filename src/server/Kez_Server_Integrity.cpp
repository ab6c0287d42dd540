// Integrity checks on the server: the whole check at start-up and CHECK_INTEGRITY, one slice per pass (see
// Kez_Server.h).
//
// Each committed changelist is read back from its chunk files by kez_project_check_integrity
// (Kez_Manifest_Integrity.cpp), which decompresses every stored block and compares sizes and content checksums. A
// damaged changelist is a result, never an error: the check goes on. At most one check an administrator asked for
// runs per project, advanced only by the connection that started it; the server keeps no results beyond the answers.
//
// While the worker pool runs, a check an administrator asked for reads the content of a large changelist there, a
// piece of a few MiB at a time, one piece per check out at once: the tick loads the records, hands the piece over and,
// when its result is back, logs its lines and goes on where it stopped, so results, lines and answers come in the
// same order as when the tick reads everything itself (without the pool, and at start-up). Only the committed revision
// of a committed changelist is read on a worker: no shelve, shelf removal or commit writes its chunk files any more.
//
// Before its changelists, a project's files are checked against each other, since a lost or emptied database reads
// as an empty one: every project folder has its project.db entry, every changelist folder its cl.db entry and every
// committed entry its folder, every branch folder its branch.db entry and every branch its branch_info, every asset
// path's parent is a folder before it, every branch's files load (asset.db is rebuilt from the changelists when it
// does not, lock.db cannot be), and every asset of a checked manifest has a path. Each mismatch is a "[FAILED]" line
// naming what is missing. A committed changelist also fails when what it made alive does not sit in folders alive and
// named as of it, or shares its path with another alive asset (Kez_Asset_Tree.h): no client could get it.
#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Asset_Tree.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Lock.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Server_Workers.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;

// The most results one answer carries: 12 bytes each within the page budget.
constexpr int64_t MAX_RESULTS_PER_ANSWER = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET / 12;
// Stored bytes one piece of a content read goes through on a worker: a few milliseconds, so that the pool is soon
// free again for other connections' handshakes and logins.
constexpr int64_t WORKER_PIECE_BYTES = int64_t{8} << 20;
// Stored bytes a slice reads on the tick itself, over changelists small enough that handing them over costs more.
constexpr int64_t SLICE_INLINE_BYTES = int64_t{1} << 20;

// A check record with its reading state: a 2 MiB buffer and a decompressor of 4 blocks of 64 KiB.
Kez_Server_Integrity_Check make_check(uint64_t connection_id, uint32_t user_id, uint32_t project_id,
                                      uint32_t first_cl_id, int64_t limit) {
    Kez_Server_Integrity_Check check;
    check.connection_id = connection_id;
    check.user_id = user_id;
    check.project_id = project_id;
    check.current_shelf_id = {first_cl_id, 0};
    check.num_cls_can_check = limit > 0 ? limit : INT64_MAX;
    check.buffer.assign(static_cast<size_t>(KEZ_INTEGRITY_CHECK_BUFFER_SIZE), 0);
    check.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    return check;
}

// The numbers that name the sub-folders of `folder` (names of digits only, without leading zeros), ascending.
std::vector<uint32_t> numbered_folders(const std::string &folder) {
    std::vector<uint32_t> numbers;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return numbers;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '0' || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        uint32_t number = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (error == std::errc() && end == name.data() + name.size()) numbers.push_back(number);
    }
    ::closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The changelist folders of a project: "cls/<hhh>/<id>/".
std::vector<uint32_t> changelist_folders(const Kez_Project &project) {
    std::vector<uint32_t> ids;
    const std::string cls = project.path + "cls/";
    DIR *dir = ::opendir(cls.c_str());
    if (!dir) return ids;
    std::vector<std::string> groups;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.empty() && name.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
            groups.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string &group : groups)
        for (uint32_t id : numbered_folders(cls + group + "/")) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The asset's path record, or nullptr when the asset has none.
const Kez_Asset_Path *path_of(Kez_Project &project, uint32_t asset_id) {
    const Kez_Asset_Path *path = kez_project_get_asset_path(project, asset_id);
    if (!path || path->asset_id != asset_id || asset_id > project.asset_path_db.last_asset_id) return nullptr;
    return path;
}

// Project folders without their project.db entry; the number of failures.
int64_t check_project_folders(Kez_Server *server) {
    int64_t failures = 0;
    for (uint32_t id : numbered_folders(server->path)) {
        if (id <= server->project_db.projects.size()) continue;
        kez_log(Kez_Log_Level::ERROR, "[FAILED] Project folder %0% has no entry in %0project.db", server->path, id,
                server->path);
        failures++;
    }
    return failures;
}

// What is wrong with the records of a changelist that is shelved, not committed, or empty. One whose first shelve
// has not ended has no `cl` file yet; a revision folder that is gone was removed as expired.
std::string shelved_changelist_failure(Kez_Project &project, uint32_t cl_id) {
    const std::string cl_path = kez_project_get_cl_path_talloc(project, cl_id, "cl");
    if (!durable_file::exists(cl_path)) {
        if (!durable_file::exists(kez_project_get_cl_revision_path_talloc(project, cl_id, 1, "cl_revision"))) return {};
        return tprint("% is missing, but changelist % has a shelved revision", cl_path, kez_cl_id_tprint(cl_id));
    }
    const Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    if (!cl) return tprint("% does not load", cl_path);
    if (cl->state == Kez_Changelist_State::DELETED) return {};
    for (uint32_t revision = 1; revision <= cl->num_revisions; revision++) {
        if (!durable_file::exists(kez_project_get_cl_revision_path_talloc(project, cl_id, revision, ""))) continue;
        if (kez_project_load_cl_revision(project, *cl, revision)) continue;
        return tprint("% does not load",
                      kez_project_get_cl_revision_path_talloc(project, cl_id, revision, "cl_revision"));
    }
    return {};
}

// What is wrong with one lock of a branch's lock.db (`path`): no owner, an asset the branch does not have, or an owner
// who does not exist. Without the branch's assets loaded, the project's asset paths stand in for them.
std::string lock_failure(Kez_Server *server, Kez_Project &project, Kez_Branch &branch, const Kez_Lock &lock,
                         const std::string &path) {
    // The store never writes a lock without an owner (a lock let go of is gone from the file): a zero is damage.
    if (lock.owner == 0) return tprint("% holds a lock of % without an owner", path, kez_asset_id_tprint(lock.asset_id));
    const bool known = branch.load_state == Kez_Branch_Load_State::LOADED
                           ? kez_asset_db_get(branch.asset_db, lock.asset_id) != nullptr
                           : path_of(project, lock.asset_id) != nullptr;
    if (!known)
        return tprint("% holds a lock of %, which is not an asset of branch %", path,
                      kez_asset_id_tprint(lock.asset_id), Escaped{branch.data.name});
    if (!kez_user_db_get(server->user_db, lock.owner))
        return tprint("% holds a lock of % by user %, who does not exist", path, kez_asset_id_tprint(lock.asset_id),
                      lock.owner);
    return {};
}

// The cross-checks of one project's files, each mismatch logged; the number of failures. `failed_cl_ids` gets the
// changelists found missing from either side.
int64_t check_project_files(Kez_Server *server, Kez_Project &project, const Kez_Connection &connection,
                            std::vector<uint32_t> &failed_cl_ids) {
    int64_t failures = 0;
    const auto fail = [&](const std::string &line) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "[FAILED] Project %: %", Escaped{project.data.name},
                           line);
        failures++;
    };
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    const std::vector<uint32_t> folders = changelist_folders(project);
    for (uint32_t id : folders) {
        if (id <= entries.size()) continue;
        fail(tprint("changelist folder % has no entry in %cl.db", kez_cl_id_tprint(id), project.path));
        failed_cl_ids.push_back(id);
    }
    for (const Kez_Changelist_Entry &entry : entries) {
        if (entry.commit_id == 0 || std::binary_search(folders.begin(), folders.end(), entry.cl_id)) continue;
        fail(tprint("committed changelist % of %cl.db has no folder", kez_cl_id_tprint(entry.cl_id), project.path));
        failed_cl_ids.push_back(entry.cl_id);
    }
    // Shelved changelists are not read back below, but their records are a user's work all the same.
    for (size_t i = 0; i < entries.size(); i++) {
        const Kez_Changelist_Entry entry = entries[i];
        if (entry.commit_id != 0 || !std::binary_search(folders.begin(), folders.end(), entry.cl_id)) continue;
        if (const std::string failure = shelved_changelist_failure(project, entry.cl_id); !failure.empty())
            fail(failure);
    }

    const Kez_Asset_Path_Db &paths = project.asset_path_db;
    for (uint32_t id = 1; id <= paths.last_asset_id && id <= paths.asset_paths.size(); id++) {
        const Kez_Asset_Path &record = paths.asset_paths[id - 1];
        const uint32_t parent = record.parent_asset_id;
        if (parent == 0) continue;
        const Kez_Asset_Path *folder = parent < id ? path_of(project, parent) : nullptr;
        if (!folder || !folder->name.ends_with('/'))
            fail(tprint("the parent folder % of % is missing from %asset_path.db", kez_asset_id_tprint(parent),
                        kez_asset_id_tprint(id), project.path));
    }

    for (uint32_t id : numbered_folders(project.path)) {
        if (id <= project.branch_db.branches.size()) continue;
        fail(tprint("branch folder % has no entry in %branch.db", id, project.path));
    }
    for (Kez_Branch &branch : project.branch_db.branches) {
        if (branch.data.id == 0) continue;
        const std::string info_path = kez_project_get_branch_path_talloc(project, branch.data.id) + "branch_info";
        if (!durable_file::exists(info_path)) fail(tprint("% is missing", info_path));
        // Loading it rebuilds a damaged asset.db; its locks are only in lock.db.
        kez_server_get_branch(*server, project.data.id, branch.data.id);
        const std::string path = kez_project_get_branch_path_talloc(project, branch.data.id) + "lock.db";
        std::vector<Kez_Lock> locks;
        if (!kez_read_dv_binary_array(kez_read_dv(path, /*success_when_doesnt_exist=*/true), path, locks))
            fail(tprint("% does not load: its locks are lost", path));
        // A damaged asset id or owner decodes as well as a real one, and the lock it held was silently gone.
        for (const Kez_Lock &lock : locks) {
            if (const std::string failure = lock_failure(server, project, branch, lock, path); !failure.empty())
                fail(failure);
        }
    }
    return failures;
}

// After a changelist passed: the first asset of its checked manifest that has no path, or 0.
uint32_t manifest_asset_without_path(Kez_Project &project, uint32_t cl_id) {
    const Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    if (!cl) return 0;
    const uint32_t revision =
        cl->state == Kez_Changelist_State::COMMITTED ? cl->committed_revision.revision : cl->num_revisions;
    const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, cl_id, revision);
    if (!manifest) return 0;
    for (const Kez_Changelist_Manifest_Entry &entry : manifest->entries)
        if (!path_of(project, entry.asset_id)) return entry.asset_id;
    return 0;
}

// The first fault of the state a committed changelist left its branch's assets in, as a client's get
// of it reads them (Kez_Asset_Tree.h); none when it has none, or its branch cannot be loaded (reported elsewhere).
Kez_Asset_Tree_Fault committed_tree_fault(Kez_Project &project, uint32_t cl_id) {
    const Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    if (!cl || cl->state != Kez_Changelist_State::COMMITTED) return {};
    Kez_Branch *branch = kez_project_get_branch(project, cl->branch_id);
    if (!branch) return {};
    if (branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*branch, project, kez_project_get_branch_path_talloc(project, branch->data.id));
    if (branch->load_state != Kez_Branch_Load_State::LOADED) return {};
    Kez_Asset_Tree_Edit edit;
    kez_asset_tree_edit_add_revision(edit, cl->committed_revision);
    return kez_asset_tree_check_committed(project, branch->asset_db, cl_id, edit);
}

// Before the content of a changelist is read: every revision file of it (the committed revision is also kept in its
// `cl` file, so the content read itself reads no other), then the manifest's assets against the asset paths, then the
// tree its commit left. Checked after the content, a changelist was said to pass and then to fail.
Kez_Integrity_Result check_changelist_records(Kez_Project &project, const Kez_Server_Integrity_Check &check,
                                              Kez_Integrity_Result result, const Kez_Connection &connection) {
    if (result.integrity != Kez_Changelist_Integrity::PASSED) return result;
    if (const Kez_Changelist *cl = kez_project_get_cl(project, check.current_shelf_id.cl_id)) {
        for (uint32_t revision = 1; revision <= cl->num_revisions; revision++) {
            if (kez_project_load_cl_revision(project, *cl, revision)) continue;
            kez_connection_log(connection, Kez_Log_Level::ERROR, "[FAILED] % failed integrity check: % does not load",
                               kez_shelf_id_tprint(check.current_shelf_id),
                               kez_project_get_cl_revision_path_talloc(project, cl->id, revision, "cl_revision"));
            return {Kez_Changelist_Integrity::FAILED, 0};
        }
    }
    uint32_t asset_id = manifest_asset_without_path(project, check.current_shelf_id.cl_id);
    // Mended: a changelist whose paths do not form a tree (a file in a folder the branch never had) passed, though
    // every get of it fails.
    const Kez_Asset_Tree_Fault fault =
        asset_id == 0 ? committed_tree_fault(project, check.current_shelf_id.cl_id) : Kez_Asset_Tree_Fault{};
    if (fault.type == Kez_Asset_Tree_Fault_Type::NO_PATH) asset_id = fault.asset_id;
    if (asset_id != 0) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "[FAILED] % failed integrity check: % has no path in %",
                           kez_shelf_id_tprint(check.current_shelf_id), kez_asset_id_tprint(asset_id),
                           project.path + "asset_path.db");
        return {Kez_Changelist_Integrity::FAILED, asset_id};
    }
    if (!fault) return result;
    kez_connection_log(connection, Kez_Log_Level::ERROR, "[FAILED] % failed integrity check: %",
                       kez_shelf_id_tprint(check.current_shelf_id), kez_asset_tree_fault_tprint(project, fault));
    return {Kez_Changelist_Integrity::FAILED, fault.asset_id};
}

// The changelist's records, then kez_project_check_integrity: one verdict line for the changelist.
Kez_Integrity_Result check_changelist(Kez_Project &project, Kez_Server_Integrity_Check &check,
                                      const Kez_Connection &connection) {
    const Kez_Integrity_Result records =
        check_changelist_records(project, check, {Kez_Changelist_Integrity::PASSED, 0}, connection);
    if (records.integrity != Kez_Changelist_Integrity::PASSED) return records;
    return kez_project_check_integrity(project, check, connection);
}

Kez_Server_Integrity_Check *find_check(Kez_Server *server, uint32_t project_id) {
    for (Kez_Server_Integrity_Check &check : server->integrity_checks)
        if (check.project_id == project_id) return &check;
    return nullptr;
}

// Moves the reading members (from `buffer_offset` on) from one check record to another.
void move_reading_state(Kez_Server_Integrity_Check &from, Kez_Server_Integrity_Check &to) {
    to.buffer = std::move(from.buffer);
    from.buffer = {};
    to.buffer_offset = std::exchange(from.buffer_offset, 0);
    to.buffer_size = std::exchange(from.buffer_size, 0);
    to.decompressor = std::move(from.decompressor);
    from.decompressor = Kez_Decompressor();
    to.hash_state = from.hash_state;
    to.chunk = std::exchange(from.chunk, -1);
    to.chunk_file = std::move(from.chunk_file);
    to.chunk_offset = std::exchange(from.chunk_offset, 0);
}

// One piece of a running check's content read, on a worker: the read and the check's reading members go with it and
// come back with its result. The check lives as long as its connection, whose end drops the piece unapplied.
struct Integrity_Read_Task : Kez_Worker_Task {
    uint32_t project_id = 0;
    Kez_Server_Integrity_Check reader;
    std::unique_ptr<Kez_Integrity_Content_Read> read;

    void run() override { kez_integrity_content_advance(reader, *read, WORKER_PIECE_BYTES); }
    void apply(Kez_Server *server, Kez_Connection *connection) override {
        Kez_Server_Integrity_Check *check = find_check(server, project_id);
        if (!check || check->connection_id != connection->id) return;
        move_reading_state(reader, *check);
        check->content = std::move(read);
    }
};

// The changelist at the check's current id, as far as it goes now: its result, or none while its content read goes
// on, a piece of it then running on the pool. Content that fits in what the slice may still read here
// (`inline_bytes`, lowered by it) is read at once, as is every read without the pool or of files that may still be
// written.
std::optional<Kez_Integrity_Result> advance_changelist(Kez_Server *server, Kez_Project &project,
                                                       Kez_Server_Integrity_Check &check, Kez_Connection *connection,
                                                       int64_t &inline_bytes) {
    if (!check.content) {
        const Kez_Integrity_Result records =
            check_changelist_records(project, check, {Kez_Changelist_Integrity::PASSED, 0}, *connection);
        if (records.integrity != Kez_Changelist_Integrity::PASSED) return records;
        auto read = std::make_unique<Kez_Integrity_Content_Read>();
        Kez_Integrity_Result decided;
        if (!kez_integrity_content_prepare(project, check, *connection, *read, decided)) return decided;
        const int64_t bytes = kez_integrity_content_bytes(*read);
        if (server->workers && read->immutable && bytes > inline_bytes) {
            check.content = std::move(read);
        } else {
            inline_bytes -= std::min(bytes, inline_bytes);
            kez_integrity_content_advance(check, *read, INT64_MAX);
            return kez_integrity_content_finish(*read);
        }
    }
    if (!check.content->done && !server->workers) kez_integrity_content_advance(check, *check.content, INT64_MAX);
    if (check.content->done) {
        std::unique_ptr<Kez_Integrity_Content_Read> read = std::move(check.content);
        return kez_integrity_content_finish(*read);
    }
    auto task = std::make_unique<Integrity_Read_Task>();
    task->project_id = check.project_id;
    move_reading_state(check, task->reader);
    task->read = std::move(check.content);
    kez_server_submit_worker_task(server, connection, std::move(task));
    return std::nullopt;
}

} // namespace

void kez_server_check_integrity(Kez_Server *server, uint32_t project_id) {
    if (project_id == 0) kez_log(Kez_Log_Level::INFO, "Starting server integrity check");
    Kez_Server_Integrity_Check check = make_check(0, 0, 0, 0, 0);
    const Kez_Connection nobody;  // id 0: the lines carry no connection prefix
    int64_t projects_checked = 0;
    int64_t projects_passed = 0;
    const int64_t folder_failures = project_id == 0 ? check_project_folders(server) : 0;
    for (Kez_Project &project : server->project_db.projects) {
        if (project_id != 0 && project.data.id != project_id) continue;
        kez_log(Kez_Log_Level::INFO, "Starting project % integrity check", Escaped{project.data.name});
        std::vector<uint32_t> failed_cl_ids;
        int64_t passed = 0;
        int64_t failed = 0;
        const int64_t file_failures = check_project_files(server, project, nobody, failed_cl_ids);
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries) {
            if (entry.commit_id == 0) continue;
            check.current_shelf_id = {entry.cl_id, 0};
            if (check_changelist(project, check, nobody).integrity == Kez_Changelist_Integrity::PASSED)
                passed++;
            else
                failed++;
        }
        projects_checked++;
        if (file_failures > 0) {
            kez_log(Kez_Log_Level::ERROR,
                    "[FAILED] Finished project % integrity check. Its files do not match (% mismatches); %/% "
                    "changelist(s) passed",
                    Escaped{project.data.name}, file_failures, passed, passed + failed);
        } else if (failed > 0) {
            kez_log(Kez_Log_Level::ERROR, "[FAILED] Finished project % integrity check. Only %/% changelist(s) passed",
                    Escaped{project.data.name}, passed, passed + failed);
        } else {
            kez_log(Kez_Log_Level::INFO, "[  OK  ] Finished project % integrity check. All changelists (%) passed",
                    Escaped{project.data.name}, passed);
            projects_passed++;
        }
    }
    if (project_id != 0) return;
    if (folder_failures > 0) {
        kez_log(Kez_Log_Level::ERROR,
                "[FAILED] % project folder(s) have no entry in project.db and %/% project(s) passed their integrity "
                "check. You should restore a server backup before continuing to use this server.",
                folder_failures, projects_passed, projects_checked);
    } else if (projects_passed < projects_checked) {
        kez_log(Kez_Log_Level::ERROR,
                "[FAILED] Only %/% project(s) passed their integrity check. A project that doesn't pass all integrity "
                "checks means that it is most likely corrupted. You should restore a server backup before continuing "
                "to use that project.",
                projects_passed, projects_checked);
    } else {
        kez_log(Kez_Log_Level::INFO, "[  OK  ] All projects (%) passed integrity check.", projects_passed);
    }
}

void kez_server_check_locks(Kez_Server *server) {
    for (Kez_Project &project : server->project_db.projects) {
        for (Kez_Branch &branch : project.branch_db.branches) {
            if (branch.data.id == 0) continue;
            const std::string path = kez_project_get_branch_path_talloc(project, branch.data.id) + "lock.db";
            if (!durable_file::exists(path)) continue;
            std::vector<Kez_Lock> locks;
            kez_read_dv_binary_array(kez_read_dv(path, /*success_when_doesnt_exist=*/true), path, locks);
            for (const Kez_Lock &lock : locks) {
                if (const std::string failure = lock_failure(server, project, branch, lock, path); !failure.empty())
                    kez_log(Kez_Log_Level::ERROR, "%: that lock is lost. Restore it from a backup", failure);
            }
        }
    }
}

Kez_Command_Error kez_server_check_integrity(Kez_Server *server, Kez_Server_Integrity_Check &check,
                                             Kez_Connection *connection, Kez_Check_Integrity_Response &response) {
    Kez_Project *project = kez_server_get_project(*server, check.project_id);
    if (!project) {
        response.finished = true;
        return Error::PROJECT_UNKNOWN_ID;
    }
    // Read afresh on every slice: commits go on while a check runs.
    const uint32_t last = static_cast<uint32_t>(project->cl_db.cl_entries.size());
    const uint32_t current = check.current_shelf_id.cl_id;
    const int64_t ids_left = current == 0 || current > last ? 0 : static_cast<int64_t>(last - current) + 1;
    int64_t left = std::min({check.num_cls_can_check - check.num_checked, ids_left, MAX_RESULTS_PER_ANSWER});
    response.cls_checked.reserve(static_cast<size_t>(std::max<int64_t>(left, 0)));
    check.waits_for_workers = false;
    int64_t inline_bytes = SLICE_INLINE_BYTES;
    while (left > 0) {
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, check.current_shelf_id.cl_id);
        if (!entry) {
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "While performing integrity check found missing changelist entry, which should never "
                               "happen, which means that project % is most likely corrupted! Changelist in question "
                               "was %, aborting",
                               Escaped{project->data.name}, kez_shelf_id_tprint(check.current_shelf_id));
            response.finished = true;
            return Error::CHANGELIST_MISSING;
        }
        if (entry->commit_id != 0) {
            const uint32_t cl_id = entry->cl_id;
            check.current_shelf_id = {cl_id, 0};
            const std::optional<Kez_Integrity_Result> advanced =
                advance_changelist(server, *project, check, connection, inline_bytes);
            if (!advanced) {
                // The results so far are answered while the piece runs; with none, the answer waits for it.
                check.waits_for_workers = response.cls_checked.empty();
                return Error::NONE;
            }
            const Kez_Integrity_Result result = *advanced;
            if (result.integrity == Kez_Changelist_Integrity::PASSED) check.num_passed++;
            check.num_checked++;
            left--;
            response.cls_checked.push_back({cl_id, result.asset_id_with_error, result.integrity});
        }
        check.current_shelf_id.cl_id++;
        if (check.current_shelf_id.cl_id > last) break;
        if (!kez_has_time_left_in_tick()) break;
    }
    response.finished = check.current_shelf_id.cl_id > last || check.current_shelf_id.cl_id == 0 ||
                        check.num_checked >= check.num_cls_can_check;
    return Error::NONE;
}

void kez_server_remove_check_integrity(Kez_Server *server, uint32_t project_id, Kez_Connection *connection,
                                       bool was_aborted) {
    std::vector<Kez_Server_Integrity_Check> &checks = server->integrity_checks;
    auto at = std::find_if(checks.begin(), checks.end(),
                           [&](const Kez_Server_Integrity_Check &check) { return check.project_id == project_id; });
    if (at == checks.end()) return;
    if (was_aborted)
        kez_connection_log(*connection, Kez_Log_Level::INFO, "Aborting integrity check for project id %", project_id);
    if (at + 1 != checks.end()) *at = std::move(checks.back());
    checks.pop_back();
}

void kez_server_abort_connection_integrity_checks(Kez_Server *server, Kez_Connection *client_connection) {
    if (client_connection->id == 0) return;
    std::vector<Kez_Server_Integrity_Check> &checks = server->integrity_checks;
    for (size_t i = checks.size(); i-- > 0;) {
        if (i < checks.size() && checks[i].connection_id == client_connection->id)
            kez_server_remove_check_integrity(server, checks[i].project_id, client_connection, true);
    }
}

Outcome kez_server_handle_check_integrity(Kez_Server *server, Kez_Connection *connection,
                                          Kez_Command_Request &request, Kez_Command_Response &response) {
    const Kez_Check_Integrity_Request &body = request.data.check_integrity;
    Kez_Check_Integrity_Response &answer = response.data.check_integrity;
    Kez_Server_Integrity_Check *check = find_check(server, body.project_id);
    // Changelist folders without a cl.db entry: the walk over the entries never reaches them.
    std::vector<uint32_t> unlisted_cl_ids;
    if (!check) {
        Kez_Project *project = kez_server_get_project(*server, body.project_id);
        if (!project) return {Error::PROJECT_UNKNOWN_ID};
        std::vector<uint32_t> mismatched;
        check_project_files(server, *project, *connection, mismatched);
        for (uint32_t id : mismatched)
            if (id > project->cl_db.cl_entries.size()) unlisted_cl_ids.push_back(id);
        server->integrity_checks.push_back(make_check(connection->id, connection->user_id, body.project_id,
                                                      body.from_cl_id == 0 ? 1 : body.from_cl_id,
                                                      body.num_cls_can_check));
        check = &server->integrity_checks.back();
    }
    answer.user_id_performing_check = check->user_id;
    if (check->connection_id != connection->id) return {Error::INTEGRITY_CHECK_ONGOING};
    Error error = kez_server_check_integrity(server, *check, connection, answer);
    if (error == Error::NONE && check->waits_for_workers && unlisted_cl_ids.empty())
        return {.waits_for_workers = true};
    for (uint32_t id : unlisted_cl_ids)
        answer.cls_checked.push_back({id, 0, Kez_Changelist_Integrity::FAILED});
    if (error != Error::NONE) {
        kez_server_remove_check_integrity(server, body.project_id, connection, true);
        return {error};
    }
    if (!answer.finished) return {Error::NONE, false};
    kez_server_remove_check_integrity(server, body.project_id, connection, false);
    return {};
}
