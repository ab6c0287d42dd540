// Committing a workspace changelist: the start of a shelve with the choice of its files, what follows a shelve, the
// commit decision and its cancelling, and the answers to SHELVE_SYNC and COMMIT. See Kez_Client.h.
//
// COMMIT names a shelved revision, and the server commits exactly that revision. So the decision sends it only after
// comparing the revision with the workspace both ways: every changed file of the changelist has an equal change in the
// revision, and every change of the revision belongs to a file the changelist still holds. Anything else shelves the
// changelist again, and the shelf sync that brings the new revision runs the decision once more. The server carries
// every change a shelve does not replace over into the new revision, so that shelve reverts the changes of files the
// changelist no longer holds, or starts a new shelf when one of them is of an asset the branch never committed.
//
// A commit of the default changelist that does not land (refused by the client or the server, its shelve aborted, or
// given up) gives the changelist back the shelf link and comment it had when the commit began; the shelf the commit
// made, which nothing links then, is removed from the server (Kez_Client_Shelf_Release.cpp).
//
// Revisions arrive from the server in order: a shelf sync only accepts the revision it holds last (one more piece of
// it) or the next one, so that a local changelist always holds revisions 1 to `num_revisions` without a gap.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Event.h"
#include "Kez_Merge.h"
#include "Runtime/Context.h"
#include "Runtime/Int128.h"

namespace {

using File_State = Kez_Workspace_File_State;
using File_Status = Kez_Workspace_File_Status;
using Ws_Cl_State = Kez_Workspace_Changelist_State;

// The journal transactions of the two answers: each answer's files take effect together or not at all.
constexpr std::string_view SHELVE_SYNC_TRANSACTION = "shelve_sync";
constexpr std::string_view COMMIT_TRANSACTION = "commit";

// The revision's changes by asset id.
using Change_Table = std::unordered_map<uint32_t, const Kez_Asset_Change *>;

std::string_view ws_cl_state_name(Ws_Cl_State state) {
    switch (state) {
    case Ws_Cl_State::NONE: return "NONE";
    case Ws_Cl_State::SHELVING: return "SHELVING";
    case Ws_Cl_State::COMMITTING: return "COMMITTING";
    }
    return "UNKNOWN";
}

// An unchanged file goes into a shelve only for what it carries besides content: a resolved conflict or merges.
bool has_resolution_to_shelve(Kez_Client &client, const Kez_Workspace_File *ws_file) {
    return kez_client_get_conflict(client, ws_file).state != Kez_Conflict_State::NONE ||
           !kez_client_get_merges(client, ws_file).empty();
}

// Whether an added file has an added ancestor in another workspace changelist (which the shelve would pull in).
bool has_added_parent_elsewhere(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file, int32_t ws_cl_id) {
    for (const Kez_Workspace_File *parent = get(workspace, ws_file.parent);
         parent && parent->transient_data.status == File_Status::ADD; parent = get(workspace, parent->parent)) {
        if (parent->transient_data.ws_cl_id != ws_cl_id) return true;
    }
    return false;
}

// Whether a shelve of the changelist sends a change for the file: a change of its own, or an unchanged file with a
// resolved conflict or merges.
bool is_shelved_file(Kez_Client &client, const Kez_Workspace_File &ws_file) {
    return ws_file.transient_data.status != File_Status::NONE || has_resolution_to_shelve(client, &ws_file);
}

// Whether the changelist holds exactly what `changes` records: every changed file has an equal change (a folder by
// checksum, a file by checksum and size), no dependency lies in another changelist, and every change belongs to a file
// of the changelist.
bool matches_revision(Kez_Client &client, const Kez_Workspace_Changelist &ws_cl, const Change_Table &changes) {
    Kez_Workspace &workspace = client.workspace;
    std::unordered_set<uint32_t> covered;
    bool needs_dependencies = false;
    for (Flat_Array_Locator id : ws_cl.files) {
        const Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        const File_Status status = ws_file->transient_data.status;
        if (status == File_Status::NONE) {
            if (ws_file->asset_id != 0 && has_resolution_to_shelve(client, ws_file)) covered.insert(ws_file->asset_id);
            continue;
        }
        if (ws_file->asset_id == 0) return false;
        if (status == File_Status::DEL && ws_file->is_directory &&
            !check_all_children_are_in_ws_cl(workspace, *ws_file, ws_cl.id))
            needs_dependencies = true;
        if (status == File_Status::ADD && has_added_parent_elsewhere(workspace, *ws_file, ws_cl.id))
            needs_dependencies = true;
        const auto found = changes.find(ws_file->asset_id);
        if (found == changes.end() || found->second->checksum != ws_file->fs_data.checksum) return false;
        if (!ws_file->is_directory && found->second->size != ws_file->fs_data.size) return false;
        covered.insert(ws_file->asset_id);
    }
    if (needs_dependencies) return false;
    // Mended: a change whose file was moved to another changelist or reverted after the shelve was committed all the
    // same.
    return std::all_of(changes.begin(), changes.end(), [&](const auto &entry) { return covered.contains(entry.first); });
}

// What a new shelve must take out of the shelf: the changes of its last revision whose files the changelist no
// longer sends (reverted, moved to another changelist). The server carries every change a shelve does not replace
// over into the new revision, so a change left there would be committed, or, since the commit refuses a revision
// with a change the changelist does not hold, make every later shelve of the changelist fail the comparison.
struct Dropped_Changes {
    std::vector<uint32_t> reverts;  // assets the branch has committed: the shelve reverts them
    bool needs_new_shelf = false;   // an asset the branch never committed, which no revert can take out
};

Dropped_Changes dropped_changes(Kez_Client &client, const Kez_Branch &branch, const Kez_Workspace_Changelist &ws_cl,
                                const Kez_Changelist_Revision &last) {
    std::unordered_set<uint32_t> sent;
    for (Flat_Array_Locator id : ws_cl.files) {
        const Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (ws_file && ws_file->asset_id != 0 && is_shelved_file(client, *ws_file)) sent.insert(ws_file->asset_id);
    }
    Dropped_Changes dropped;
    for (const Kez_Asset_Change &change : last.changes) {
        if (sent.contains(change.asset_id)) continue;
        if (branch.asset_db.assets.contains(change.asset_id)) dropped.reverts.push_back(change.asset_id);
        else dropped.needs_new_shelf = true;
    }
    return dropped;
}

Kez_Post_Shelve_Options commit_options(bool unlock_assets, uint32_t override_user_id, Timestamp128 override_time) {
    Kez_Post_Shelve_Options options;
    options.commit = true;
    options.override_user_id = override_user_id;
    options.override_time = override_time;
    options.unlock = unlock_assets;
    options.revert = false;
    return options;
}

bool is_in_progress(const Kez_Client &client, uint64_t shelve_id) {
    const std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    return std::any_of(shelves.begin(), shelves.end(), [&](const auto &shelve) { return shelve.id == shelve_id; });
}

// Starts the shelve a commit needs (or asks for the shelf); whether anything is under way. `last` is the shelf's last
// revision as held locally, when there is one.
bool shelve_for_commit(Kez_Client &client, const Kez_Branch &branch, Kez_Workspace_Changelist &ws_cl,
                       const Kez_Post_Shelve_Options &options, const Kez_Changelist_Revision *last) {
    if (ws_cl.files.empty()) return false;
    // Mended: a local copy behind the server's last revision made every comparison fail and every shelve answer
    // "nothing changed", which ran the decision again at once, without end. A second shelve asks for the shelf.
    if (ws_cl.is_shelved_for_commit && ws_cl.shelf_id.cl_id != 0) {
        kez_client_shelve_sync(client, ws_cl.shelf_id.cl_id, options);
        return true;
    }
    // Mended: the shelve left the changes of files the changelist no longer holds in the shelf, so after a revert
    // every new revision still carried them and no commit of the changelist could land again.
    const Dropped_Changes dropped = last ? dropped_changes(client, branch, ws_cl, *last) : Dropped_Changes{};
    const Kez_Shelf_Id shelf_id = ws_cl.shelf_id;
    if (dropped.needs_new_shelf) ws_cl.shelf_id = {};
    const std::vector<Flat_Array_Locator> files = ws_cl.files;
    const uint64_t last_shelve_id = client.connection.last_shelve_id;
    kez_client_shelve(client, ws_cl, files, dropped.needs_new_shelf ? std::vector<uint32_t>{} : dropped.reverts,
                      options);
    if (client.connection.last_shelve_id == last_shelve_id ||
        !is_in_progress(client, client.connection.last_shelve_id)) {
        if (dropped.needs_new_shelf && ws_cl.shelf_id.cl_id == 0) ws_cl.shelf_id = shelf_id;
        return false;
    }
    ws_cl.is_shelved_for_commit = true;
    return true;
}

// The last changelist the workspace holds: its current one, or the last of its own commits it took on top of it once
// the project's copy knows them all (that copy then holds every changelist below them, and the decision has checked
// each file of the revision against it).
uint32_t latest_held_cl_id(Kez_Client &client) {
    const Kez_Workspace &workspace = client.workspace;
    uint32_t latest = workspace.current_cl_id;
    if (kez_client_holds_unsynced_cl(client)) return latest;
    for (uint32_t cl_id : workspace.committed_cl_ids) latest = std::max(latest, cl_id);
    return latest;
}

// Mended: the server judges a file of the commit newer than the workspace by the changelist the client reported, the
// current one, so the workspace's own commits on top of it refused every later commit of the same files as needing
// the latest. The server is told the last changelist held before the commit goes.
void report_latest_held_cl(Kez_Client &client) {
    const uint32_t latest = latest_held_cl_id(client);
    if (latest == client.workspace.current_cl_id || client.connection.state != Kez_Connection_State::AUTHENTICATED)
        return;
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::CURRENT_CHANGELIST;
    notification.data.current_changelist.full_cl_id = {client.workspace.project_id, client.workspace.branch_id,
                                                       latest};
    kez_connection_push_notification(&client.connection, &notification);
}

void send_commit(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, bool unlock_assets, uint32_t override_user_id,
                 Timestamp128 override_time) {
    report_latest_held_cl(client);
    ws_cl.state = Ws_Cl_State::COMMITTING;
    ws_cl.is_shelved_for_commit = false;
    for (Flat_Array_Locator id : ws_cl.files) {
        if (Kez_Workspace_File *ws_file = get(client.workspace, id)) ws_file->state = File_State::COMMITTING;
    }
    Kez_Command_Request request;
    request.type = Kez_Command_Type::COMMIT;
    Kez_Commit_Request &commit = request.data.commit;
    commit.project_id = client.workspace.project_id;
    commit.branch_id = client.workspace.branch_id;
    commit.cl_id = ws_cl.shelf_id.cl_id;
    commit.cl_revision = ws_cl.shelf_id.cl_revision;
    commit.override_user_id = override_user_id;
    commit.override_time = override_time;
    commit.unlock_assets = unlock_assets;
    kez_client_push_request(client, request);
}

void remove_sync_record(Kez_Client &client, uint64_t uid) {
    std::vector<Kez_Sync_Changelist> &syncs = client.connection.sync_cls_in_progress;
    for (size_t i = syncs.size(); i > 0; i--) {
        if (syncs[i - 1].uid != uid) continue;
        if (i != syncs.size()) syncs[i - 1] = std::move(syncs.back());
        syncs.pop_back();
        return;
    }
}

// Forgets what a dropped sync brought: the revisions above those held in files before it.
void drop_synced_revisions(Kez_Changelist &cl, uint32_t synced_revision) {
    std::erase_if(cl.revisions, [&](const Kez_Changelist_Revision &revision) {
        return revision.revision > synced_revision;
    });
    cl.num_revisions = synced_revision;
}

// Enters one received revision (or piece of one) into the changelist's loaded revisions, kept in ascending order.
void enter_revision(Kez_Changelist &cl, const Kez_Changelist_Revision &received, bool is_next_piece) {
    std::vector<Kez_Changelist_Revision> &revisions = cl.revisions;
    const auto at = std::lower_bound(revisions.begin(), revisions.end(), received.revision,
                                     [](const Kez_Changelist_Revision &held, uint32_t r) { return held.revision < r; });
    if (at != revisions.end() && at->revision == received.revision) {
        if (is_next_piece) {
            at->renames.insert(at->renames.end(), received.renames.begin(), received.renames.end());
            at->changes.insert(at->changes.end(), received.changes.begin(), received.changes.end());
        } else {
            *at = received;  // a stale copy of a revision whose file was missing
        }
    } else {
        revisions.insert(at, received);
    }
    cl.num_revisions = received.revision;
}

// What a COMMIT answer makes of the workspace (below), also when the answer was lost and the commit is found later.
std::vector<Kez_Reconcile_Path> record_commit(Kez_Client &client, uint32_t shelf_cl_id, uint32_t committed_cl_id,
                                              bool unlock_assets);

} // namespace

// ---- shelve -----------------------------------------------------------------------------------------------------------

void get_dependencies_parents(Kez_Workspace_File &ws_file, Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                              std::vector<Kez_Workspace_File *> &shelve_ws_files) {
    if (ws_file.transient_data.status != File_Status::ADD) return;
    if (Kez_Workspace_File *parent = get(workspace, ws_file.parent))
        get_dependencies_parents(*parent, workspace, ws_cl, shelve_ws_files);
    if (ws_file.transient_data.ws_cl_id == ws_cl.id) return;
    kez_workspace_move_to_changelist(workspace, ws_cl, ws_file, false);
    shelve_ws_files.push_back(&ws_file);
}

void get_dependencies_children(Kez_Workspace_File &ws_file, Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                               std::vector<Kez_Workspace_File *> &shelve_ws_files) {
    const std::vector<Flat_Array_Locator> children = ws_file.children;
    for (Flat_Array_Locator id : children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        if (child->transient_data.ws_cl_id != ws_cl.id) {
            kez_workspace_move_to_changelist(workspace, ws_cl, *child, false);
            shelve_ws_files.push_back(child);
        }
        if (child->is_directory) get_dependencies_children(*child, workspace, ws_cl, shelve_ws_files);
    }
}

void kez_client_shelve(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, std::span<const Flat_Array_Locator> ws_file_ids,
                       std::span<const uint32_t> reverts, const Kez_Post_Shelve_Options &post_shelve_options) {
    if (!kez_client_is_connected(client)) {
        kez_log(Kez_Log_Level::ERROR, "Not connected to Server, ignoring");
        return;
    }
    if (client.state != Kez_Client_State::IDLE) {
        kez_log(Kez_Log_Level::ERROR, "Client busy %, ignoring", format_enum_name(client.state));
        return;
    }
    Kez_Workspace &workspace = client.workspace;
    for (Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        if (ws_file->state != File_State::IDLE) {
            kez_log(Kez_Log_Level::ERROR, "Cannot Shelve, % is not in an idle state (%)", ws_file->relative_path,
                    ws_file->state);
            return;
        }
        if (kez_client_get_conflict(client, ws_file).state == Kez_Conflict_State::NEEDS_RESOLVING) {
            kez_log(Kez_Log_Level::ERROR, "Cannot Shelve, % has conflicts that need to be resolved",
                    ws_file->relative_path);
            return;
        }
    }

    client.state = Kez_Client_State::SHELVING;
    Kez_Changelist_Shelve shelve;
    shelve.id = ++client.connection.last_shelve_id;
    shelve.project_id = workspace.project_id;
    shelve.branch_id = workspace.branch_id;
    shelve.post_shelve_options = post_shelve_options;
    shelve.ws_cl_id = ws_cl.id;
    shelve.start_time = monotonic_seconds();
    shelve.assets_to_revert.assign(reverts.begin(), reverts.end());
    for (Flat_Array_Locator id : ws_file_ids) {
        Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        switch (ws_file->transient_data.status) {
        case File_Status::NONE:
            if (!has_resolution_to_shelve(client, ws_file)) continue;
            break;
        case File_Status::DEL:
            if (ws_file->is_directory) get_dependencies_children(*ws_file, workspace, ws_cl, shelve.ws_files);
            break;
        case File_Status::ADD:
            // The file itself is one of the changelist's; its added folders come first.
            if (Kez_Workspace_File *parent = get(workspace, ws_file->parent))
                get_dependencies_parents(*parent, workspace, ws_cl, shelve.ws_files);
            break;
        case File_Status::MOD: break;
        }
        shelve.ws_files.push_back(ws_file);
    }
    shelve.index_ack = 0;
    shelve.index_sent = 0;
    ws_cl.state = Ws_Cl_State::SHELVING;
    std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    shelves.push_back(std::move(shelve));
    kez_client_shelve_begin(client, shelves.back());
}

void kez_client_handle_post_shelve_options(Kez_Client &client, Kez_Workspace_Changelist *ws_cl,
                                           const Kez_Post_Shelve_Options &options) {
    if (!ws_cl) return;
    if (options.commit) {
        kez_client_commit(client, *ws_cl, options.unlock, options.override_user_id, options.override_time);
        return;
    }
    if (!options.revert && !options.unlock) return;
    Kez_Project *project = kez_client_get_project(client);
    Kez_Changelist *cl = project ? kez_project_get_cl(*project, ws_cl->shelf_id.cl_id) : nullptr;
    const Kez_Changelist_Revision *revision =
        cl ? kez_project_get_cl_revision(*project, *cl, ws_cl->shelf_id.cl_revision) : nullptr;
    if (!revision) return;
    std::unordered_map<uint32_t, const Kez_Asset_Change *> changes;
    for (const Kez_Asset_Change &change : revision->changes) changes.emplace(change.asset_id, &change);
    if (options.revert) {
        // Only files the revision holds exactly as they are: a folder by its asset, a file also by size and checksum.
        std::vector<Flat_Array_Locator> to_revert;
        for (Flat_Array_Locator id : ws_cl->files) {
            const Kez_Workspace_File *ws_file = get(client.workspace, id);
            if (!ws_file) continue;
            const auto found = changes.find(ws_file->asset_id);
            if (found == changes.end()) continue;
            if (!ws_file->is_directory && (found->second->size != ws_file->fs_data.size ||
                                           found->second->checksum != ws_file->fs_data.checksum))
                continue;
            to_revert.push_back(id);
        }
        if (!to_revert.empty()) kez_client_revert(client, to_revert, !options.unlock);
    }
    if (!options.unlock) return;
    std::vector<Flat_Array_Locator> to_unlock;
    for (Flat_Array_Locator id : ws_cl->files) {
        const Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (!ws_file || !changes.contains(ws_file->asset_id)) continue;
        if (has_any(ws_file->transient_data.lock_flags, Kez_Workspace_File_Lock_Flags::LOCK_LOCAL_MASK))
            to_unlock.push_back(id);
    }
    if (!to_unlock.empty()) kez_client_request_unlock(client, to_unlock, false);
}

// ---- commit -----------------------------------------------------------------------------------------------------------

bool check_all_children_are_in_ws_cl(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file, int64_t ws_cl_id) {
    for (Flat_Array_Locator id : ws_file.children) {
        const Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        if (child->transient_data.ws_cl_id != ws_cl_id) return false;
        if (child->is_directory && !check_all_children_are_in_ws_cl(workspace, *child, ws_cl_id)) return false;
    }
    return true;
}

namespace {

// The commit decision; whether anything is under way for it (COMMIT sent, a shelve started or the shelf asked for).
bool decide_commit(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, bool unlock_assets, uint32_t override_user_id,
                   Timestamp128 override_time) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Workspace doesn't have a branch, ignoring");
        return false;
    }
    const Kez_Post_Shelve_Options options = commit_options(unlock_assets, override_user_id, override_time);
    const uint32_t cl_id = ws_cl.shelf_id.cl_id;
    if (cl_id == 0) return shelve_for_commit(client, *branch, ws_cl, options, nullptr);
    Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    if (!cl) {
        kez_log(Kez_Log_Level::ERROR,
                "Workspace changelist has already changelist with id % assigned, but there's no local information about "
                "the changelist. Aborting commit and requesting sync of the shelve",
                cl_id);
        kez_client_shelve_sync(client, cl_id, {});
        return false;
    }
    // Mended: the shelf of a COMMIT whose answer was lost with the connection, committed on the server all the same,
    // was refused for good as older than the branch. The project sync has shown the commit: it is recorded as the
    // answer would have recorded it, and nothing is sent.
    const uint32_t committed_as = cl->state == Kez_Changelist_State::COMMITTED         ? cl->id
                                  : cl->state == Kez_Changelist_State::COMMITTED_LATER ? cl->linked_id
                                                                                       : 0;
    if (committed_as != 0) {
        // A workspace that has got the commit since holds it already.
        const std::vector<uint32_t> &held = client.workspace.committed_cl_ids;
        const bool is_held = committed_as <= client.workspace.current_cl_id ||
                             std::find(held.begin(), held.end(), committed_as) != held.end();
        const std::vector<Kez_Reconcile_Path> deleted_paths =
            record_commit(client, cl_id, is_held ? 0 : committed_as, unlock_assets);
        if (committed_as == cl_id)
            kez_log(Kez_Log_Level::INFO, "Changelist % was committed already", kez_cl_id_tprint(cl_id));
        else
            kez_log(Kez_Log_Level::INFO, "Changelist % was committed already as %", kez_cl_id_tprint(cl_id),
                    kez_cl_id_tprint(committed_as));
        kez_client_queue_project_sync(client, 0u);
        if (!deleted_paths.empty()) kez_client_queue_reconcile(client, deleted_paths);
        // Landed: nothing of the changelist is to be put back (the record may have removed it).
        return true;
    }
    // Another's shelf, unshelved here, is committed as a new changelist of this user's own.
    if (const Kez_Shelf_Id theirs = ws_cl.shelf_id; kez_client_unlink_others_shelf(client, ws_cl)) {
        if (shelve_for_commit(client, *branch, ws_cl, options, nullptr)) return true;
        if (ws_cl.shelf_id.cl_id == 0) ws_cl.shelf_id = theirs;
        return false;
    }
    if (cl->num_revisions == 0 && ws_cl.shelf_id.cl_revision == 0)
        return shelve_for_commit(client, *branch, ws_cl, options, nullptr);
    // Mended: a last revision that could not be loaded was committed without any comparison, and a local copy older
    // than the changelist's shelf was compared in its place. Either way the shelf is synced first; the sync runs the
    // decision again on a complete copy.
    const Kez_Changelist_Revision *revision = cl->num_revisions < ws_cl.shelf_id.cl_revision
                                                  ? nullptr
                                                  : kez_project_get_cl_revision(*project, *cl, cl->num_revisions);
    if (!revision) {
        kez_client_shelve_sync(client, cl_id, options);
        return true;
    }

    const bool same_comment = ws_cl.comment == revision->comment;
    Change_Table changes;
    for (const Kez_Asset_Change &change : revision->changes) {
        const auto found = branch->asset_db.assets.find(change.asset_id);
        if (found != branch->asset_db.assets.end()) {
            const Kez_Asset &asset = found->second;
            if (kez_asset_get_revision_for_workspace(asset, client.workspace).position < asset.revisions.size()) {
                kez_log(Kez_Log_Level::ERROR,
                        "Cannot commit changelist %. Some assets have a newer version, need to update to latest before "
                        "being able to commit",
                        cl_id);
                return false;
            }
        }
        changes.emplace(change.asset_id, &change);
    }
    if (!same_comment || !matches_revision(client, ws_cl, changes))
        return shelve_for_commit(client, *branch, ws_cl, options, revision);

    for (Flat_Array_Locator id : ws_cl.files) {
        const Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (ws_file && ws_file->fs_data.no_commit != Kez_No_Commit::NONE) {
            kez_log(Kez_Log_Level::ERROR, "Cannot commit changelist %. Some assets are flagged as no commit (e.g. %)",
                    cl_id, ws_file->relative_path);
            return false;
        }
    }
    // The revision compared is the one committed: a shelf link saved before its last revision (a client stopped in
    // between) catches up here.
    ws_cl.shelf_id.cl_revision = cl->num_revisions;
    send_commit(client, ws_cl, unlock_assets, override_user_id, override_time);
    return true;
}

} // namespace

void kez_client_commit_begin(Kez_Client &client, Kez_Workspace_Changelist &ws_cl) {
    if (ws_cl.id != client.workspace.default_ws_cl_id || ws_cl.before_commit.is_held) return;
    ws_cl.before_commit = {true, ws_cl.shelf_id, ws_cl.comment};
}

void kez_client_commit_not_landed(Kez_Client &client, Kez_Workspace_Changelist &ws_cl) {
    // A commit refused while an earlier one is still shelving or committing the changelist leaves that one its due.
    if (!ws_cl.before_commit.is_held || ws_cl.state != Ws_Cl_State::NONE) return;
    Kez_Workspace_Changelist_Before_Commit before = std::move(ws_cl.before_commit);
    ws_cl.before_commit = {};
    // The changelist's files stay as they are. Mended: the shelf the commit made stayed on the server, a full copy of
    // the content for every refused try; nothing links it any more, so it is removed.
    const uint32_t dropped_cl_id = ws_cl.shelf_id.cl_id != before.shelf_id.cl_id ? ws_cl.shelf_id.cl_id : 0;
    ws_cl.shelf_id = before.shelf_id;
    ws_cl.comment = std::move(before.comment);
    kez_workspace_save_changelists(client);
    kez_client_release_shelf(client, dropped_cl_id);
}

void kez_client_commit(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, bool unlock_assets,
                       uint32_t override_user_id, Timestamp128 override_time) {
    if (!decide_commit(client, ws_cl, unlock_assets, override_user_id, override_time))
        kez_client_commit_not_landed(client, ws_cl);
}

void kez_client_cancel_commit(Kez_Client &client, uint32_t cl_id) {
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist_with_cl_id(client.workspace, cl_id);
    if (!ws_cl) {
        kez_log(Kez_Log_Level::ERROR,
                "Couldn't cancel commit of changelist % because there wasn't any matching workspace changelist", cl_id);
        return;
    }
    if (ws_cl->state != Ws_Cl_State::COMMITTING) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't cancel commit of changelist % because it was not in committing state (%)",
                cl_id, ws_cl_state_name(ws_cl->state));
        return;
    }
    kez_event_exec(app->entity_manager, client.workspace.on_ws_changelist_commit_fail, ws_cl->id,
                   ws_cl->shelf_id.cl_id);
    ws_cl->state = Ws_Cl_State::NONE;
    // Mended: the files stayed COMMITTING, and a file that is not idle can never be shelved again by this client.
    for (Flat_Array_Locator id : ws_cl->files) {
        Kez_Workspace_File *ws_file = get(client.workspace, id);
        if (ws_file && ws_file->state == File_State::COMMITTING) ws_file->state = File_State::IDLE;
    }
    kez_log(Kez_Log_Level::INFO, "Cancelled commit of changelist %", cl_id);
    kez_client_commit_not_landed(client, *ws_cl);
}

void kez_client_end_lost_commits(Kez_Client &client) {
    for (Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
        if (ws_cl.state != Ws_Cl_State::COMMITTING) continue;
        kez_log(Kez_Log_Level::ERROR,
                "Lost the connection while committing changelist %; run the command again to see whether it was "
                "committed",
                kez_cl_id_tprint(ws_cl.shelf_id.cl_id));
        ws_cl.state = Ws_Cl_State::NONE;
        for (Flat_Array_Locator id : ws_cl.files) {
            Kez_Workspace_File *ws_file = get(client.workspace, id);
            if (ws_file && ws_file->state == File_State::COMMITTING) ws_file->state = File_State::IDLE;
        }
        client.lost_commit = true;
    }
}

// ---- answers ----------------------------------------------------------------------------------------------------------

bool kez_client_handle_shelve_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                            const Kez_Command_Response &response) {
    // Copies: what follows may push requests onto the connection that holds this one.
    const Kez_Shelve_Sync_Request asked = request.data.shelve_sync;
    const Kez_Shelve_Sync_Response &answer = response.data.shelve_sync;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "No branch, ignoring shelve sync");
        remove_sync_record(client, asked.uid);
        return true;
    }
    Kez_Changelist *cl = kez_project_get_cl(*project, asked.cl_id);
    if (answer.num_revisions == asked.synced_revision && answer.finished && cl) {
        kez_log(Kez_Log_Level::INFO, "Changelist % synced, no new revisions", kez_cl_id_tprint(asked.cl_id));
        remove_sync_record(client, asked.uid);
        // A commit asks for the shelf only when its own shelve has not made the workspace's revision the last one.
        if (asked.post_shelve_options.commit) {
            kez_log(Kez_Log_Level::ERROR,
                    "Cannot commit changelist %, the workspace changed while it was being committed; commit again",
                    kez_cl_id_tprint(asked.cl_id));
            if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist_with_cl_id(client.workspace, asked.cl_id)) {
                ws_cl->is_shelved_for_commit = false;
                kez_client_commit_not_landed(client, *ws_cl);
            }
        }
        return true;
    }
    if (asked.cl_id == 0) return true;

    std::vector<Kez_Sync_Changelist> &syncs = client.connection.sync_cls_in_progress;
    auto record = std::find_if(syncs.rbegin(), syncs.rend(), [&](const auto &sync) { return sync.uid == asked.uid; });
    if (record == syncs.rend()) {
        Kez_Sync_Changelist added;
        added.uid = asked.uid;
        added.cl_id = asked.cl_id;
        added.cl_revision = asked.synced_revision;
        syncs.push_back(added);
        record = syncs.rbegin();
    }
    if (!cl) {
        Kez_Changelist empty;
        empty.id = asked.cl_id;
        cl = kez_project_add_cl(*project, empty);
    }
    cl->branch_id = answer.branch_id;
    cl->linked_id = answer.linked_id;
    cl->owner = answer.owner;
    if (answer.state != Kez_Changelist_State::COMMITTED) cl->state = answer.state;

    const auto drop = [&] {
        drop_synced_revisions(*cl, asked.synced_revision);
        remove_sync_record(client, asked.uid);
        return true;
    };
    for (const Kez_Changelist_Revision &received : answer.cl_revisions) {
        const uint32_t held = record->cl_revision;
        const bool is_next_piece = received.revision == held && held > asked.synced_revision;
        // Revisions keep their numbering: anything but the next piece or the next revision would leave a gap or
        // overwrite a revision the workspace holds.
        if (!is_next_piece && (held == UINT32_MAX || received.revision != held + 1)) {
            kez_log(Kez_Log_Level::ERROR, "Received revision % of changelist % but expected % or %, dropping the sync",
                    received.revision, kez_cl_id_tprint(asked.cl_id), held, held + 1);
            return drop();
        }
        enter_revision(*cl, received, is_next_piece);
        record->cl_revision = received.revision;
    }
    if (!answer.finished) return false;

    const uint32_t last_received = record->cl_revision;
    remove_sync_record(client, asked.uid);
    if (last_received != answer.num_revisions) {
        kez_log(Kez_Log_Level::ERROR, "Received % revisions of changelist % but expected %, dropping the sync",
                last_received, kez_cl_id_tprint(asked.cl_id), answer.num_revisions);
        drop_synced_revisions(*cl, asked.synced_revision);
        return true;
    }
    kez_log(Kez_Log_Level::INFO, "Finished syncing changelist % (% revisions)", kez_cl_id_tprint(asked.cl_id),
            answer.num_revisions);
    cl->num_revisions = answer.num_revisions;
    cl->commit_time = answer.commit_time;
    Journal_Scope transaction(context.journal, SHELVE_SYNC_TRANSACTION);
    bool written = true;
    for (uint32_t r = asked.synced_revision + 1; r <= answer.num_revisions && r != 0; r++) {
        const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(*project, *cl, r);
        written = revision && kez_project_save_cl_revision(*project, *cl, *revision) && written;
    }
    written = kez_project_save_cl(*project, *cl) && written;
    if (!transaction.end(written)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to save the synced revisions of changelist %",
                kez_cl_id_tprint(asked.cl_id));
        drop_synced_revisions(*cl, asked.synced_revision);
        return true;
    }
    kez_client_request_reconcile(client, Kez_Reconcile_Type::PATHS, false, nullptr);
    kez_client_reconcile_due_now(client);
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist_with_cl_id(client.workspace, asked.cl_id);
    if (!ws_cl) return true;
    if (ws_cl->ui.shelf_cache) kez_workspace_rebuild_shelf_cache(client.workspace, *ws_cl);
    kez_client_handle_post_shelve_options(client, ws_cl, asked.post_shelve_options);
    return true;
}

namespace {

std::vector<Kez_Reconcile_Path> record_commit(Kez_Client &client, uint32_t shelf_cl_id, uint32_t committed_cl_id,
                                              bool unlock_assets) {
    Kez_Workspace &workspace = client.workspace;
    std::vector<Kez_Reconcile_Path> deleted_paths;

    // Mended: merge.db, conflict.db, the workspace changelists, ws_files.db and workspace.cfg were written one after
    // another, so a stop in between left a workspace that knew the commit in one file and not in another.
    Journal_Scope transaction(context.journal, COMMIT_TRANSACTION);
    bool written = true;
    if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist_with_cl_id(workspace, shelf_cl_id)) {
        const int32_t ws_cl_id = ws_cl->id;
        kez_event_exec(app->entity_manager, workspace.on_ws_changelist_commit_success, ws_cl_id, ws_cl->shelf_id.cl_id);
        std::vector<Flat_Array_Locator> locked = std::move(ws_cl->files);
        ws_cl->files.clear();
        std::erase_if(locked, [&](Flat_Array_Locator id) {
            Kez_Workspace_File *ws_file = get(workspace, id);
            if (!ws_file) return true;
            ws_file->state = File_State::IDLE;
            ws_file->transient_data.ws_cl_id = 0;
            kez_client_clear_merges(client, ws_file);
            const Kez_Workspace_File *cleared[] = {ws_file};
            kez_client_clear_conflict(client, cleared);
            // The file is gone from disk already: it is only looked at again.
            if (ws_file->transient_data.status == File_Status::DEL)
                deleted_paths.push_back({workspace.path + std::string(ws_file->relative_path), File_Change_Event::REMOVED});
            ws_file->transient_data.status = File_Status::NONE;
            return !has_any(ws_file->transient_data.lock_flags, Kez_Workspace_File_Lock_Flags::LOCK_LOCAL);
        });
        written = kez_client_save_merge_db(client) && written;
        written = kez_client_save_conflict_db(client) && written;
        if (unlock_assets) {
            if (!locked.empty()) kez_client_request_unlock(client, locked, false);
        } else if (!locked.empty()) {
            // The files still locked stay together.
            const int32_t kept_id = kez_workspace_create_changelist(workspace, false)->id;
            for (Flat_Array_Locator id : locked)
                kez_workspace_add_file_to_changelist(workspace, *get(workspace, id), kept_id);
        }
        if (Kez_Workspace_Changelist *committed = kez_workspace_get_changelist(workspace, ws_cl_id))
            kez_workspace_destroy_changelist(workspace, *committed);
        written = kez_workspace_save_changelists(client) && written;
        workspace.ws_file_db.has_new_checksums = true;
        written = kez_workspace_save_fs_data(workspace) && written;
    }
    if (committed_cl_id != 0) workspace.committed_cl_ids.push_back(committed_cl_id);
    written = kez_workspace_save(workspace) && written;
    if (!transaction.end(written)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to record the commit of changelist % in the workspace",
                kez_cl_id_tprint(committed_cl_id));
    }
    return deleted_paths;
}

} // namespace

void kez_client_handle_commit_response(Kez_Client &client, const Kez_Command_Request &request,
                                       const Kez_Command_Response &response) {
    const Kez_Commit_Request asked = request.data.commit;
    const uint32_t committed_cl_id = response.data.commit.cl_id;
    const std::vector<Kez_Reconcile_Path> deleted_paths =
        record_commit(client, asked.cl_id, committed_cl_id, asked.unlock_assets);

    if (committed_cl_id == asked.cl_id) {
        kez_log(Kez_Log_Level::INFO, "Committed changelist %", kez_cl_id_tprint(committed_cl_id));
    } else {
        kez_log(Kez_Log_Level::INFO, "Committed changelist % (previously %)", kez_cl_id_tprint(committed_cl_id),
                kez_cl_id_tprint(asked.cl_id));
    }
    kez_client_queue_project_sync(client, 0u);
    if (!deleted_paths.empty()) kez_client_queue_reconcile(client, deleted_paths);
    client.state = Kez_Client_State::IDLE;
}
