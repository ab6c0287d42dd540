// COMMIT on the server (see Kez_Server.h).
//
// A shelved revision becomes the branch's next committed changelist: in place, keeping its id, when the changelist is
// not older than the project's head; otherwise as a new changelist with the next id, which gets copies of the shelved
// revision's chunk files and a manifest of its own, the shelved one becoming COMMITTED_LATER (the two linked).
//
// Every check comes before any change. A commit's files reach the disk in two steps: the chunk copies of a new
// changelist first (into the new revision's folder, forced to the device), then every record file, written together in
// the journal transaction "commit": "cl_revision" and "manifest" of a new changelist, both "cl" files, "cl.db", the
// "branch_info" of its branch and of every branch it merged from, and "asset.db". A stop at any instant therefore
// leaves the changelist committed everywhere or nowhere. The records in memory follow the transaction: when it cannot
// be written they are put back as they were and the copied chunk files removed (DISK_WRITE_FAIL).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/Durable_File.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Server.h"
#include "Kez_Server_Checks.h"
#include "Kez_Shelf_Release.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;

// The test seam of KEZ_TEST_COMMIT_CRASH_VARIABLE: counts the commit's file writes and ends the process at the
// chosen one.
struct Crash_Seam {
    int64_t after = 0;  // 0: off
    int64_t writes = 0;

    Crash_Seam() {
        const char *text = std::getenv(KEZ_TEST_COMMIT_CRASH_VARIABLE);
        if (text) after = std::strtoll(text, nullptr, 10);
    }
    void wrote() {
        if (after > 0 && ++writes >= after) ::kill(::getpid(), SIGKILL);
    }
    static void on_journal_step(std::string_view, int64_t, void *seam) { static_cast<Crash_Seam *>(seam)->wrote(); }
};

std::string user_tprint(uint32_t user_id) {
    if (user_id == KEZ_BOT_USER_ID) return "[user:bot]";
    if (user_id == 0) return "[user:unkown]";
    return tprint("[user:%]", user_id);
}

// The first check of a commit: the changelist is SHELVED and nothing else works on it.
Error check_committable(const Kez_Connection &connection, const Kez_Changelist &cl) {
    if (kez_changelist_can_commit(cl)) return Error::NONE;
    const std::string id = kez_cl_id_tprint(cl.id);
    if (cl.transient_state == Kez_Changelist_Transient_State::BEING_COMMITTED) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Can't commit %, it is currently being committed", id);
        return Error::CHANGELIST_BEING_COMMITTED;
    }
    if (cl.transient_state == Kez_Changelist_Transient_State::BEING_SHELVED) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Can't commit %, it is currently being shelved", id);
        return Error::CHANGELIST_BEING_SHELVED;
    }
    switch (cl.state) {
    case Kez_Changelist_State::COMMITTED:
    case Kez_Changelist_State::COMMITTED_LATER:
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Cannot commit %, it is already committed", id);
        return Error::CHANGELIST_ALREADY_COMMITTED;
    case Kez_Changelist_State::DELETED:
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Cannot commit %, it is already deleted", id);
        return Error::CHANGELIST_ALREADY_DELETED;
    case Kez_Changelist_State::CREATED:
    case Kez_Changelist_State::SHELVED: break;
    }
    kez_connection_log(connection, Kez_Log_Level::ERROR,
                       "Cannot commit %, it is still not shelved (this should never happen)", id);
    return Error::CHANGELIST_NOT_SHELVED;
}

// How to give the branch's asset database back its state from before a commit: for each asset the commit touched,
// whether the commit made it and how many names and revisions it had.
struct Asset_Db_Undo {
    struct Touched {
        uint32_t asset_id = 0;
        bool inserted = false;
        size_t names = 0;
        size_t revisions = 0;
    };
    uint32_t built_from_head_cl_id = 0;
    std::vector<Touched> touched;
    std::unordered_set<uint32_t> seen;

    void before_touching(Kez_Asset_Db &db, uint32_t asset_id) {
        if (!seen.insert(asset_id).second) return;
        const Kez_Asset *asset = kez_asset_db_get(db, asset_id);
        touched.push_back({asset_id, asset == nullptr, asset ? asset->names.size() : 0,
                           asset ? asset->revisions.size() : 0});
    }
    void restore(Kez_Asset_Db &db) const {
        for (const Touched &t : touched) {
            if (t.inserted) {
                db.assets.erase(t.asset_id);
            } else if (Kez_Asset *asset = kez_asset_db_get(db, t.asset_id)) {
                asset->names.resize(t.names);
                asset->revisions.resize(t.revisions);
            }
        }
        db.built_from_head_cl_id = built_from_head_cl_id;
    }
};

// Applies the committed revision to the branch's assets: a rename adds a name unless it is the asset's last one (an
// unknown asset is made), a change adds a revision.
void apply_to_asset_db(Kez_Asset_Db &db, Asset_Db_Undo &undo, const Kez_Changelist_Revision &revision,
                       uint32_t committed_id, uint32_t committed_revision) {
    undo.built_from_head_cl_id = db.built_from_head_cl_id;
    for (const Kez_Asset_Rename &rename : revision.renames) {
        undo.before_touching(db, rename.asset_id);
        Kez_Asset *asset = kez_asset_db_get(db, rename.asset_id);
        if (!asset) {
            Kez_Asset fresh;
            fresh.id = rename.asset_id;
            asset = kez_asset_db_add(db, std::move(fresh));
            if (!asset) continue;
        }
        if (asset->names.empty() || asset->names.back().true_name != rename.true_name)
            asset->names.push_back({committed_id, rename.true_name});
    }
    for (const Kez_Asset_Change &change : revision.changes) {
        Kez_Asset *asset = kez_asset_db_get(db, change.asset_id);
        if (!asset) {
            // A client may shelve a change of an asset id the server never gave out: logged, never a failed
            // assertion, which would let it stall the server.
            kez_log(Kez_Log_Level::ERROR, "Committed changelist % changes % which has no record", committed_id,
                    kez_asset_id_tprint(change.asset_id));
            continue;
        }
        undo.before_touching(db, change.asset_id);
        asset->revisions.push_back(
            {committed_id, committed_revision, change.size, change.checksum, change.type, change.content});
    }
    db.built_from_head_cl_id = committed_id;
}

// What the commit changes in the project's records besides the asset database, kept to be put back.
struct Records_Undo {
    size_t entry_count = 0;
    uint32_t last_synced_cl_id = 0;
    uint32_t head_cl_id = 0;
    std::optional<Kez_Changelist_Entry> entry;  // the committed changelist's entry, when it existed before
    std::vector<Kez_Branch_Info> branch_infos;
    Kez_Changelist shelved;  // the shelved changelist's record, without its loaded revisions

    void take(Kez_Project &project, const Kez_Changelist &cl, uint32_t committed_id) {
        const Kez_Changelist_Db &db = project.cl_db;
        entry_count = db.cl_entries.size();
        last_synced_cl_id = db.last_synced_cl_id;
        head_cl_id = db.head_cl_id;
        if (const Kez_Changelist_Entry *existing = kez_project_get_cl_entry(project, committed_id)) entry = *existing;
        for (const Kez_Branch &branch : project.branch_db.branches) branch_infos.push_back(branch.info);
        shelved.id = cl.id;
        shelved.state = cl.state;
        shelved.linked_id = cl.linked_id;
        shelved.owner = cl.owner;
        shelved.commit_time = cl.commit_time;
        shelved.committed_revision = cl.committed_revision;
    }
    void restore(Kez_Project &project, Kez_Changelist &cl, uint32_t committed_id) const {
        Kez_Changelist_Db &db = project.cl_db;
        if (committed_id != cl.id) db.cls_loaded.erase(committed_id);
        db.cl_entries.resize(entry_count);
        db.last_synced_cl_id = last_synced_cl_id;
        db.head_cl_id = head_cl_id;
        if (entry) *kez_project_get_cl_entry(project, committed_id) = *entry;
        for (size_t i = 0; i < branch_infos.size() && i < project.branch_db.branches.size(); i++)
            project.branch_db.branches[i].info = branch_infos[i];
        cl.state = shelved.state;
        cl.linked_id = shelved.linked_id;
        cl.owner = shelved.owner;
        cl.commit_time = shelved.commit_time;
        cl.committed_revision = shelved.committed_revision;
    }
};

// Copies the chunk files 0 to the last one `manifest` uses, from the shelved revision's folder into the new
// revision's, each forced to the device. The paths copied so far (also on failure, for their removal); false when a
// copy failed.
bool copy_chunk_files(Kez_Server *server, Kez_Connection *connection, Kez_Project &project,
                      const Kez_Changelist_Manifest &manifest, Kez_Shelf_Id from, Kez_Shelf_Id to,
                      std::vector<std::string> &copied, Crash_Seam &seam) {
    if (manifest.entries.empty()) return true;
    const std::string folder = kez_project_get_cl_revision_path_talloc(project, to.cl_id, to.cl_revision, "");
    if (!kez_create_directory_recursive(folder)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR, "Failed to create directory %", folder);
        return false;
    }
    const int32_t last_chunk = manifest.entries.back().chunk;
    for (int32_t chunk = 0; chunk <= last_chunk; chunk++) {
        const std::string source_path =
            kez_project_get_manifest_chunk_path_talloc(project, from.cl_id, from.cl_revision, chunk);
        const std::string target_path =
            kez_project_get_manifest_chunk_path_talloc(project, to.cl_id, to.cl_revision, chunk);
        File_Descriptor source = open_file_logged(source_path, O_RDONLY);
        // A file a stopped attempt left at this place is replaced.
        const int64_t stale = durable_file::size_or_zero(target_path);
        File_Descriptor target = open_file_logged(target_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (target.is_open()) {
            copied.push_back(target_path);
            kez_server_add_storage_delta(server, target_path, -stale);
        }
        if (!source.is_open() || !target.is_open()) return false;
        struct stat st {};
        const int64_t size = fstat(source.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
        const int64_t done = size < 0 ? 0 : kez_server_copy_file_range(source.get(), 0, target.get(), 0, size);
        kez_server_add_storage_delta(server, target_path, done);
        if (size < 0 || done != size || ::fdatasync(target.get()) != 0) {
            kez_connection_log(*connection, Kez_Log_Level::ERROR, "Failed to copy % to % (% of % bytes)", source_path,
                               target_path, done, size);
            return false;
        }
        seam.wrote();
    }
    return true;
}

void remove_files(Kez_Server *server, const std::vector<std::string> &paths) {
    for (const std::string &path : paths) kez_server_delete_file(server, path);
}

} // namespace

Kez_Command_Error kez_server_commit(Kez_Server *server, Kez_Branch &branch, Kez_Changelist &cl, uint32_t revision,
                                    Kez_Connection *connection, Kez_Commit_Response &response,
                                    uint32_t override_user_id, Timestamp128 override_time) {
    Kez_Project *found_project = kez_server_get_project(*server, branch.project_id);
    assert_and_break(found_project, "Branch % names project %, which does not exist", branch.data.id,
                     branch.project_id);
    if (!found_project) return Error::PROJECT_UNKNOWN_ID;
    Kez_Project &project = *found_project;

    if (Error error = check_committable(*connection, cl); error != Error::NONE) return error;
    // Mended: anyone could commit anyone's shelved changelist, in its owner's name when the head had moved on.
    if (Error error = kez_server_check_cl_owner(*server, *connection, cl, "Commit"); error != Error::NONE)
        return error;
    if (connection->full_cl_id.project_id != branch.project_id) return Error::COMMIT_NEEDS_TO_BE_IN_PROJECT;
    if (connection->full_cl_id.branch_id != branch.data.id) return Error::COMMIT_NEEDS_TO_BE_IN_BRANCH;
    // A changelist of another branch would change this branch's assets while its own branch records the commit.
    if (cl.branch_id != branch.data.id) return Error::COMMIT_NEEDS_TO_BE_IN_BRANCH;
    const Kez_Changelist_Revision *shelved = kez_project_get_cl_revision(project, cl, revision);
    if (!shelved) return Error::CHANGELIST_UNKNOWN_REVISION;
    // The earlier revisions of an ended shelf no longer hold their content.
    if (revision != cl.num_revisions && kez_shelf_is_ended(project, cl)) return Error::CHANGELIST_UNKNOWN_REVISION;
    for (const Kez_Asset_Change &change : shelved->changes) {
        const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, change.asset_id);
        if (asset && !asset->revisions.empty() && asset->revisions.back().cl_id > connection->full_cl_id.cl_id)
            return Error::COMMIT_NEEDS_TO_GET_LATEST;
        const Kez_Lock *lock = kez_branch_get_lock(branch, change.asset_id);
        if (lock && lock->owner != connection->user_id) return Error::COMMIT_LOCKED_BY_ANOTHER;
    }
    // The head may have moved since the shelve (a folder deleted under a new file): committed, such a revision would
    // leave the branch in a state no client can get.
    if (!kez_server_revision_keeps_asset_tree(*connection, project, branch, *shelved,
                                              tprint("commit of %", kez_shelf_id_tprint(cl.id, revision))))
        return Error::COMMIT_NEEDS_TO_GET_LATEST;

    cl.transient_state = Kez_Changelist_Transient_State::BEING_COMMITTED;
    Kez_Changelist_Db &db = project.cl_db;
    const bool as_new = db.head_cl_id > cl.id;
    const uint32_t committed_id = as_new ? static_cast<uint32_t>(db.cl_entries.size() + 1) : cl.id;
    const uint32_t committed_revision = as_new ? 1 : shelved->revision;
    const Timestamp128 commit_time = override_time == TIMESTAMP128_INVALID ? timestamp_now() : override_time;
    Crash_Seam seam;

    // The content of a new changelist is in place before any record names it.
    std::vector<std::string> copied;
    std::optional<Kez_Changelist_Manifest> new_manifest;
    if (as_new) {
        if (const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, cl.id, revision)) {
            new_manifest.emplace();
            new_manifest->shelf_id = {committed_id, 1};
            new_manifest->entries = manifest->entries;
            if (!copy_chunk_files(server, connection, project, *new_manifest, {cl.id, revision},
                                  new_manifest->shelf_id, copied, seam)) {
                remove_files(server, copied);
                cl.transient_state = Kez_Changelist_Transient_State::IDLE;
                return Error::DISK_WRITE_FAIL;
            }
        }
    }

    Records_Undo records_undo;
    records_undo.take(project, cl, committed_id);
    Asset_Db_Undo asset_undo;
    Journal &journal = server->journal;
    const auto failed_transactions = [&] {
        return std::count_if(journal.transactions.begin(), journal.transactions.end(),
                             [](const Journal_Transaction &t) { return t.failed; });
    };
    const auto failed_before = failed_transactions();
    journal_push(journal, JOURNAL_TRANSACTION_COMMIT);
    bool written = true;
    const auto wrote = [&](bool saved) {
        written = written && saved;
        seam.wrote();
    };

    Kez_Changelist *committed = &cl;
    if (as_new) {
        committed = kez_project_create_cl(project, branch, connection->user_id);
        wrote(committed != nullptr);
        if (committed) {
            assert_and_break(committed->id == committed_id, "The new changelist got id %, not %", committed->id,
                             committed_id);
            Kez_Changelist_Revision &made = committed->committed_revision;
            made.revision = 1;
            made.comment = shelved->comment;
            made.renames = shelved->renames;
            made.changes = shelved->changes;
            committed->owner = override_user_id != 0 ? override_user_id : cl.owner;
            committed->num_revisions = 1;
            committed->revisions.push_back(made);
            committed->state = Kez_Changelist_State::COMMITTED;
            committed->linked_id = cl.id;
            committed->commit_time = commit_time;
            wrote(kez_project_save_cl_revision(project, *committed, made));
            if (new_manifest) {
                kez_project_free_manifest_if_loaded(project, committed_id, 1);
                wrote(kez_project_save_manifest(project, &*new_manifest));
            }
            cl.state = Kez_Changelist_State::COMMITTED_LATER;
            cl.linked_id = committed_id;
            cl.commit_time = commit_time;
        } else {
            committed = &cl;
        }
    } else {
        cl.committed_revision = *shelved;
        cl.state = Kez_Changelist_State::COMMITTED;
        cl.owner = override_user_id != 0 ? override_user_id : connection->user_id;
        cl.commit_time = commit_time;
    }

    const std::string branch_path = kez_server_get_path_talloc(*server, branch, "");
    if (written) {
        wrote(kez_project_save_cl(project, cl));
        if (committed != &cl) wrote(kez_project_save_cl(project, *committed));
        kez_project_set_cl_committed(project, *committed);
        wrote(kez_branch_save(branch, branch_path));
        apply_to_asset_db(branch.asset_db, asset_undo, committed->committed_revision, committed_id,
                          committed_revision);
        wrote(kez_asset_db_save(branch.asset_db, branch_path));
        wrote(kez_project_save_cl_db(project));
    }

    // The journal's own steps count as the commit's writes too.
    journal.on_write_step = Crash_Seam::on_journal_step;
    journal.on_write_step_user_data = &seam;
    bool durable = false;
    if (written) {
        durable = journal_pop(journal, /*abort=*/false) || failed_transactions() > failed_before;
    } else {
        journal_pop(journal, /*abort=*/true);
    }
    journal.on_write_step = nullptr;
    journal.on_write_step_user_data = nullptr;

    if (!durable) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Failed to write the commit of %, it stays shelved as it was", kez_shelf_id_tprint(cl.id, revision));
        asset_undo.restore(branch.asset_db);
        records_undo.restore(project, cl, committed_id);
        if (new_manifest) kez_project_free_manifest_if_loaded(project, committed_id, 1);
        remove_files(server, copied);
        cl.transient_state = Kez_Changelist_Transient_State::IDLE;
        return Error::DISK_WRITE_FAIL;
    }
    if (written && !journal.transactions.empty() && failed_transactions() > failed_before)
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "The commit of % is recorded in the journal but not all of its files are in place yet; "
                           "the next start completes it",
                           kez_shelf_id_tprint(committed_id, 0));

    cl.transient_state = Kez_Changelist_Transient_State::IDLE;
    response.cl_id = committed_id;
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Changelist % committed by %", committed_id,
                       user_tprint(connection->user_id));
    kez_server_send_cl_committed_notification(server, branch, committed_id, connection);
    Kez_Hook_Payload payload;
    payload.type = Kez_Hook_Type::COMMIT;
    payload.project_id = project.data.id;
    payload.branch_id = branch.data.id;
    payload.shelf_id = {committed_id, 0};
    payload.user_id = committed->owner;
    kez_server_trigger_hooks(*server, payload);
    return Error::NONE;
}

Outcome kez_server_handle_commit(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                 Kez_Command_Response &response) {
    const Kez_Commit_Request &body = request.data.commit;
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, body.project_id, body.branch_id);
    if (!found.project) return {Error::PROJECT_UNKNOWN_ID};
    if (found.project->data.state == Kez_Project_State::INACTIVE) return {Error::PROJECT_INACTIVE};
    if (found.project->data.state == Kez_Project_State::DELETED) return {Error::PROJECT_DELETED};
    if (!found.branch) return {Error::BRANCH_UNKNOWN_ID};
    if (found.branch->data.state == Kez_Branch_State::INACTIVE) return {Error::BRANCH_INACTIVE};
    if (found.branch->data.state == Kez_Branch_State::DELETED) return {Error::BRANCH_DELETED};
    Kez_Changelist *cl = kez_project_get_cl(*found.project, body.cl_id);
    if (!cl) return {Error::CHANGELIST_UNKNOWN_ID};

    // Committing in another's name or at another time is for those above NORMAL (the threshold for forcing locks);
    // a named user must exist.
    if (body.override_user_id != 0 || body.override_time != TIMESTAMP128_INVALID) {
        const Kez_User *requester = kez_user_db_get(server->user_db, connection->user_id);
        if (!requester || requester->data.role <= Kez_User_Role::NORMAL)
            return {Error::INSUFICIENT_PERMISSIONS_MANAGER};
        if (body.override_user_id != 0 && !kez_user_db_get(server->user_db, body.override_user_id))
            return {Error::USER_UNKNOWN};
    }
    // An in-place commit makes its committer the owner: the shelf's owner is taken first.
    const uint32_t shelf_owner = cl->owner;
    const Error error = kez_server_commit(server, *found.branch, *cl, body.cl_revision, connection,
                                          response.data.commit, body.override_user_id, body.override_time);
    if (error == Error::NONE)
        kez_server_record_cl_edited(server, connection, found.project->data.id, body.cl_id, shelf_owner);
    return {error};
}

Kez_Command_Error kez_server_check_cl_owner(Kez_Server &server, const Kez_Connection &connection,
                                            const Kez_Changelist &cl, std::string_view what) {
    if (cl.owner == connection.user_id) return Error::NONE;
    const Kez_User *user = kez_user_db_get(server.user_db, connection.user_id);
    if (user && user->data.role >= Kez_User_Role::MANAGER) return Error::NONE;
    kez_connection_log(connection, Kez_Log_Level::WARN, "% of % refused, it belongs to %, not to %", what,
                       kez_cl_id_tprint(cl.id), user_tprint(cl.owner), user_tprint(connection.user_id));
    return Error::INSUFICIENT_PERMISSIONS_MANAGER;
}

void kez_server_record_cl_edited(Kez_Server *server, Kez_Connection *connection, uint32_t project_id, uint32_t cl_id,
                                 uint32_t owner_id) {
    if (owner_id == connection->user_id) return;
    Kez_Admin_Action action = kez_admin_action(connection->user_id, Kez_Admin_Action_Type::CL_EDITED);
    action.data.cl_edited = {project_id, cl_id};
    std::vector<Kez_Admin_Action> actions;
    actions.push_back(std::move(action));
    kez_admin_log_write(server->admin_log, std::move(actions));
    kez_server_send_admin_log_changed_notification(server, connection);
}
