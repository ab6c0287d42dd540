// The conflict phase of a get: before anything is written, each planned step is compared with the workspace. A step
// that would overwrite or delete a file the user changed becomes IGNORE and the file is recorded as conflicting, so
// the local work survives; a merge walks the asset's history to tell a local file the incoming revision descends from
// (replaced) from one that diverged (conflict). Gets of type GET_ASSETS (revert) skip the checks. The same pass sums
// the bytes the copy will write.
//
// A COPY whose content size cannot be found is dropped and counts as an error of the get: were it only dropped, the
// get would succeed and move the workspace while that file kept its old content, which the next reconcile would show
// as a local change.
#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Merge.h"
#include "Kez_Workspace_File.h"

namespace {

using Action = Kez_Get_Asset_Action;
using Type = Kez_Changelist_Get_Type;
using Status = Kez_Workspace_File_Status;

// A state other than NONE means this file already has a conflict on record. Callers ask first so
// that a later step does not record the same file a second time.
bool is_conflict_recorded(Kez_Client &client, const Kez_Workspace_File &ws_file) {
    return kez_client_get_conflict(client, &ws_file).state != Kez_Conflict_State::NONE;
}

// Any status but NONE counts, a local deletion included. delete_step does not use this test,
// because it keeps a file only for ADD and MOD.
bool has_local_change(const Kez_Workspace_File &ws_file) {
    return ws_file.transient_data.status != Status::NONE;
}

// Compares the figures the workspace recorded, not the bytes on disk. The copy phase looks at the
// disk again just before it writes, so an edit made after the record was taken is caught there.
bool matches(const Kez_Workspace_File &ws_file, int64_t size, uint64_t checksum) {
    return ws_file.fs_data.size == size && ws_file.fs_data.checksum == checksum;
}

// Records the conflict and puts the file in the default workspace changelist when it is in none.
void record_conflict_in_changelist(Kez_Client &client, Kez_Workspace_File &ws_file, Kez_Shelf_Id remote) {
    // The last argument is false for incoming content; delete_step passes true for an incoming
    // deletion.
    kez_client_add_conflict(client, &ws_file, remote, false);
    if (ws_file.transient_data.ws_cl_id == 0) kez_workspace_add_file_to_changelist(client.workspace, ws_file, 0);
}

// One pass over a range of the plan. It keeps references to the client, the get and the caller's
// byte total, so it must not outlive them; both callers use it as a temporary.
class Conflict_Pass {
public:
    Conflict_Pass(Kez_Client &client, Kez_Project &project, Kez_Branch &branch, int64_t &bytes_size)
        : client_(client), get_(client.connection.get_in_progress), project_(project), branch_(branch),
          bytes_size_(bytes_size) {}

    // The steps from `first` on; the databases are saved when `save` or when a step became IGNORE.
    void run(size_t first, bool save);

private:
    void create_step(Kez_Get_Asset &step, Kez_Workspace_File *ws_file);
    void delete_step(Kez_Get_Asset &step, Kez_Workspace_File *ws_file);
    void copy_step(Kez_Get_Asset &step, Kez_Workspace_File *ws_file);
    // `position` is the index of the incoming revision plus one, so 0 means that none was found.
    bool merge_descends(const Kez_Asset &merged_asset, uint32_t position, uint32_t asset_id);
    void account_size(Kez_Get_Asset &step, int64_t size);

    Kez_Client &client_;
    Kez_Changelist_Get &get_;
    Kez_Project &project_;
    Kez_Branch &branch_;
    int64_t &bytes_size_;  // the bytes the copy will write
    std::vector<Kez_Asset_Change> own_shelf_;  // UNSHELVE_CL: what this workspace last shelved of the changelist
};

void Conflict_Pass::run(size_t first, bool save) {
    if (get_.type == Type::UNSHELVE_CL) {
        const Kez_Workspace_Changelist *ws_cl =
            kez_workspace_get_changelist_with_cl_id(client_.workspace, get_.shelf_id.cl_id);
        // Each lookup may come back null and the next one allows for it. With no revision found
        // own_shelf_ stays empty, and then every locally changed file in the way of an unshelved
        // COPY is a conflict.
        Kez_Changelist *cl = ws_cl ? kez_project_get_cl(project_, ws_cl->shelf_id.cl_id) : nullptr;
        const Kez_Changelist_Revision *revision =
            cl ? kez_project_get_cl_revision(project_, *cl, ws_cl->shelf_id.cl_revision) : nullptr;
        // A copy, because copy_step erases entries from it as it matches them, and the stored
        // revision must stay whole.
        if (revision) own_shelf_ = revision->changes;
    }
    bool ignored = false;
    for (size_t i = first; i < get_.assets.size(); i++) {
        // Held by reference so that a changed action lands in the plan the copy phase reads. The
        // vector must not grow while a step is being handled.
        Kez_Get_Asset &step = get_.assets[i];
        const Action planned = step.action;
        Kez_Workspace_File *ws_file =
            kez_workspace_get_with_asset_id(client_.workspace, &project_, step.shelve_asset.asset_id);
        // An entry marked deleted is handled as no entry at all, so in the step methods a null
        // ws_file means there is no local file to protect.
        if (ws_file && ws_file->was_deleted) ws_file = nullptr;
        switch (step.action) {
        case Action::COPY: copy_step(step, ws_file); break;
        case Action::CREATE: create_step(step, ws_file); break;
        case Action::DELETE: delete_step(step, ws_file); break;
        case Action::IGNORE: break;
        }
        // Compares the action before and after: COPY turned IGNORE sets the flag, while a step
        // planned as IGNORE does not. A COPY dropped for want of a size sets it too.
        ignored = ignored || (planned != Action::IGNORE && step.action == Action::IGNORE);
    }
    // The check beside the download passes false for `save`, so its frequent passes write the
    // databases only when they turned a step into IGNORE.
    if (!save && !ignored) return;
    kez_client_save_merge_db(client_);
    kez_client_save_conflict_db(client_);
}

// A step left as CREATE adds nothing to the byte total. When the file exists without a local
// change, the copy phase truncates it.
void Conflict_Pass::create_step(Kez_Get_Asset &step, Kez_Workspace_File *ws_file) {
    if (get_.type == Type::GET_ASSETS || !ws_file || !has_local_change(*ws_file)) return;
    step.action = Action::IGNORE;
    // CREATE produces an empty file, so a changed local file of size 0 loses nothing and gets no
    // conflict. With a current changelist, a changed file of 12 bytes is recorded; in both cases
    // the step is already IGNORE.
    if (!ws_file->is_directory && ws_file->fs_data.size > 0 && !is_conflict_recorded(client_, *ws_file) &&
        client_.workspace.current_cl_id != 0) {
        record_conflict_in_changelist(client_, *ws_file, {step.shelve_asset.cl_id, step.shelve_asset.cl_revision});
    }
    // Requested whether or not a conflict was recorded, since the skipped step leaves the local
    // file standing at that path.
    const std::string full_path = client_.workspace.path + std::string(ws_file->relative_path);
    kez_client_request_reconcile(client_, Kez_Reconcile_Path{full_path, File_Change_Event::MODIFIED});
}

void Conflict_Pass::delete_step(Kez_Get_Asset &step, Kez_Workspace_File *ws_file) {
    if (get_.type == Type::GET_ASSETS || !ws_file) return;
    const Status status = ws_file->transient_data.status;
    // With a status of DEL the step goes ahead, as no local content is at stake. A folder is
    // judged by its own status here; the files below it are checked by the copy phase when it
    // deletes.
    if (status != Status::ADD && status != Status::MOD) return;
    step.action = Action::IGNORE;
    if (!is_conflict_recorded(client_, *ws_file))
        kez_client_add_conflict(client_, ws_file, {step.shelve_asset.cl_id, step.shelve_asset.cl_revision}, true);
}

// Whether the merged branch's history of the asset, from `position` down, reaches the workspace's revision or a
// changelist that merged it.
bool Conflict_Pass::merge_descends(const Kez_Asset &merged_asset, uint32_t position, uint32_t asset_id) {
    const Kez_Asset *ours = kez_asset_db_get(branch_.asset_db, asset_id);
    // This is the revision the workspace holds on its own branch. Without one there is nothing to
    // descend from, and the caller goes on to its conflict check.
    const Kez_Asset_Revision *workspace_revision =
        ours ? kez_asset_get_revision_for_workspace(*ours, client_.workspace).revision : nullptr;
    if (!workspace_revision) return false;
    const uint32_t ancestor = workspace_revision->cl_id;
    // Starts at index position - 1, the incoming revision itself. With revisions from changelists
    // 3, 8, 12 and 20 and a position of 3, it visits 12, 8 and 3; a position of 0 visits none.
    for (size_t i = position; i-- > 0;) {
        const uint32_t cl_id = merged_asset.revisions[i].cl_id;
        if (cl_id == ancestor) {
            kez_log(Kez_Log_Level::DEBUG, "Merging % there's no conflict, found common ancestor in %",
                    kez_asset_id_tprint(asset_id), kez_cl_id_tprint(cl_id));
            return true;
        }
        if (const Kez_Changelist *cl = kez_project_get_cl(project_, cl_id)) {
            const std::vector<Kez_Merge> &merges = cl->committed_revision.merges;
            if (std::any_of(merges.begin(), merges.end(), [&](const Kez_Merge &m) { return m.cl_id == ancestor; })) {
                kez_log(Kez_Log_Level::DEBUG, "Merging % there's no conflict, it was already merged in %",
                        kez_asset_id_tprint(asset_id), kez_cl_id_tprint(cl_id));
                return true;
            }
        }
        // Relies on revisions being in ascending changelist order. The test comes last, so the
        // first changelist older than the ancestor still has its merges examined: with ancestor
        // 10, changelist 8 is looked at and then the walk ends.
        if (cl_id < ancestor) break;
    }
    return false;
}

// Finds the size first, then decides from the local file. Every path that leaves the step as COPY
// must end in account_size, or its bytes are missing from the total and an unknown size goes
// unnoticed.
void Conflict_Pass::copy_step(Kez_Get_Asset &step, Kez_Workspace_File *ws_file) {
    const uint32_t asset_id = step.shelve_asset.asset_id;
    const Kez_Shelf_Id remote = {step.shelve_asset.cl_id, step.shelve_asset.cl_revision};

    // The content size: from the history of the changelist's branch, else from the shelf.
    int64_t size = 0;
    const Kez_Asset_Revision *merged = nullptr;
    const Kez_Asset *merged_asset = nullptr;
    uint32_t position = 0;
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project_, remote.cl_id);
    Kez_Branch *remote_branch = entry ? kez_project_get_branch(project_, entry->branch_id) : nullptr;
    // The databases are loaded on demand and before the asset lookup, which reads the branch's
    // asset_db.
    if (remote_branch && remote_branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*remote_branch, project_, kez_project_get_branch_path_talloc(project_, remote_branch->data.id));
    if (remote_branch) merged_asset = kez_asset_db_get(remote_branch->asset_db, asset_id);
    if (merged_asset) {
        // Picks the newest revision at or below the incoming changelist. With revisions 3, 8 and
        // 12 and incoming changelist 10, it stops at index 1, so `merged` is revision 8 and
        // `position` is 2.
        for (size_t i = merged_asset->revisions.size(); i-- > 0;) {
            if (merged_asset->revisions[i].cl_id <= remote.cl_id) {
                merged = &merged_asset->revisions[i];
                position = static_cast<uint32_t>(i + 1);
                size = merged->size;
                break;
            }
        }
    }
    if (!merged) {
        Kez_Changelist *cl = kez_project_get_cl(project_, remote.cl_id);
        const Kez_Changelist_Revision *revision = nullptr;
        // Failures in this block are only logged. They leave the size at 0, and account_size turns
        // that into an error if the step is still a COPY by then.
        if (!cl) {
            kez_log(Kez_Log_Level::ERROR, "Failed to load % to get the size for %",
                    kez_shelf_id_tprint(remote.cl_id, 0), kez_asset_id_tprint(asset_id));
        } else {
            if (cl->state != Kez_Changelist_State::SHELVED)
                kez_log(Kez_Log_Level::WARN,
                        "While trying to get the size for % found that % is not shelved, which in theory shouldn't "
                        "happen. Will keep going to try to find its size...",
                        kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(remote));
            revision = kez_project_get_cl_revision(project_, *cl, remote.cl_revision);
            if (!revision)
                kez_log(Kez_Log_Level::ERROR, "Failed to load % to get the size for %", kez_shelf_id_tprint(remote),
                        kez_asset_id_tprint(asset_id));
        }
        if (revision) {
            for (const Kez_Asset_Change &change : revision->changes)
                if (change.asset_id == asset_id) size = change.size;
        }
    }

    // An asset the workspace's branch does not know has no revision here to conflict with, so it
    // is copied without looking at the local file.
    if (!kez_asset_db_get(branch_.asset_db, asset_id)) {
        kez_log(Kez_Log_Level::DEBUG, "Merging % there's no conflict (doesn't exist)", kez_asset_id_tprint(asset_id));
        return account_size(step, size);
    }
    if (get_.type == Type::GET_ASSETS || !ws_file) return account_size(step, size);

    const bool merge = get_.type == Type::MERGE_CL_FULL || get_.type == Type::MERGE_CL_CHERRY_PICK;
    if (has_local_change(*ws_file)) {
        const auto own = std::find_if(own_shelf_.begin(), own_shelf_.end(),
                                      [&](const Kez_Asset_Change &change) { return change.asset_id == asset_id; });
        if (own != own_shelf_.end()) {
            // Evaluated before the erase, which invalidates `own`. A local file that still equals
            // what was last shelved can be replaced, as the shelf holds its content; if it was
            // shelved at 120 bytes and has since grown to 130, it is a conflict.
            const bool unchanged_since_shelved = matches(*ws_file, own->size, own->checksum);
            own_shelf_.erase(own);
            if (unchanged_since_shelved) return account_size(step, size);
        }
        // Records the conflict alone and leaves the file's workspace changelist as it is, unlike
        // record_conflict_in_changelist.
        if (!is_conflict_recorded(client_, *ws_file)) kez_client_add_conflict(client_, ws_file, remote, false);
        step.action = Action::IGNORE;
        return;
    }
    // Outside a merge, a file without local changes is simply replaced. A merge goes on because
    // even an unchanged file may hold work of its own branch that the incoming revision lacks.
    if (!merge) return account_size(step, size);

    const std::string_view name = ws_file->relative_path;
    const int64_t file_size = ws_file->fs_data.size;
    const uint64_t file_checksum = ws_file->fs_data.checksum;
    if (position >= 2) {
        bool no_conflict = false;
        // `merged` is not null here, since a position of 2 or more is set only together with it.
        // Equal content makes the step IGNORE, and account_size then adds no bytes for it.
        if (ws_file->is_directory || matches(*ws_file, merged->size, merged->checksum)) {
            step.action = Action::IGNORE;
            kez_log(Kez_Log_Level::DEBUG, "Merging % there's no conflict. Size %, checksum % (matches local file)",
                    kez_asset_id_tprint(asset_id), file_size, file_checksum);
            no_conflict = true;
        } else {
            no_conflict = merge_descends(*merged_asset, position, asset_id);
        }
        // False is not yet a conflict: the step falls through to the checks below, which may still
        // replace the file.
        if (no_conflict) {
            kez_log(Kez_Log_Level::DEBUG, "Merging % there's no conflict. Size %, checksum %", name, file_size,
                    file_checksum);
            return account_size(step, size);
        }
        if (merged && matches(*ws_file, merged->size, merged->checksum)) {
            kez_log(Kez_Log_Level::DEBUG, "Merging % there's no conflict. Size %, checksum % (matches local file)",
                    name, file_size, file_checksum);
            step.action = Action::IGNORE;
            return;
        }
        kez_log(Kez_Log_Level::DEBUG, "Merging % has conflict! Size %, checksum %", name, file_size, file_checksum);
    }
    // The conflict check: a file already in conflict, or a workspace on no changelist, is simply replaced.
    if (is_conflict_recorded(client_, *ws_file) || client_.workspace.current_cl_id == 0)
        return account_size(step, size);
    // Covers the asset with a single revision up to the incoming changelist (position 1), which
    // skipped the history check above. A folder or an equal file needs no copy.
    if (merged && (ws_file->is_directory || matches(*ws_file, merged->size, merged->checksum))) {
        step.action = Action::IGNORE;
        return;
    }
    record_conflict_in_changelist(client_, *ws_file, remote);
    step.action = Action::IGNORE;
}

void Conflict_Pass::account_size(Kez_Get_Asset &step, int64_t size) {
    // Steps already turned to IGNORE arrive here too and must neither add bytes nor count as
    // errors.
    if (step.action != Action::COPY) return;
    // Size 0 is what a failed lookup leaves, so a COPY must have content; empty files are made by
    // CREATE steps. A size of 120 takes a total of 500 to 620, while 0 drops the step.
    if (size > 0) {
        bytes_size_ += size;
        return;
    }
    step.action = Action::IGNORE;
    get_.num_file_errors++;
    kez_log(Kez_Log_Level::ERROR,
            "Failed to determine the size of % in order to copy to our workspace. This should be impossible, since if "
            "we can't find the asset's data we can't really copy it, ignoring it since there's nothing else we can do",
            kez_asset_id_tprint(step.shelve_asset.asset_id));
}

} // namespace

void kez_client_get_resolve_conflicts(Kez_Client &client) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    get.state = Kez_Changelist_Get_State::RESOLVING_CONFLICTS;
    // The copy phase goes on from where the copy beside the download stopped (from the start when none ran).
    const Kez_Get_Early_Copy &early = get.early_copy;
    // The figures are carried over before the pass, which adds to get.bytes_size through a
    // reference. If 6 of 10 steps were already checked, their bytes are in the starting value and
    // the pass visits indices 6 to 9 only, so nothing is counted twice.
    get.bytes_ack = early.bytes_ack;
    get.bytes_size = early.bytes_size;
    auto [branch, project] = kez_client_get_branch(client);
    if (get.type != Type::GET_ASSETS_ONLY && project && branch)
        Conflict_Pass(client, *project, *branch, get.bytes_size).run(static_cast<size_t>(early.checked), true);
    // index_sent is one ahead of index_ack when a file was left half copied. Both must carry over,
    // so that the copy phase goes on with the open temporary file instead of setting the step up
    // again.
    get.index_ack = early.index_ack;
    get.index_sent = early.index_sent;
    get.state = Kez_Changelist_Get_State::COPYING;
    if (!get.assets.empty()) kez_log(Kez_Log_Level::DEBUG, "Copying % assets to workspace", get.assets.size());
}

void kez_client_get_check_arrived_conflicts(Kez_Client &client) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    Kez_Get_Early_Copy &early = get.early_copy;
    const int64_t steps = static_cast<int64_t>(get.assets.size());
    // Returns at once when no step was added since the last check, which keeps repeated calls
    // cheap.
    if (get.state != Kez_Changelist_Get_State::DOWNLOADING || get.type != Type::GET_CL || early.checked >= steps)
        return;
    auto [branch, project] = kez_client_get_branch(client);
    if (!project || !branch) return;
    // The bytes go to the early copy's own total, which kez_client_get_resolve_conflicts later
    // takes as its starting value.
    Conflict_Pass(client, *project, *branch, early.bytes_size).run(static_cast<size_t>(early.checked), false);
    // Moves on only after the pass, so each step is checked once. The copy beside the download
    // never goes past this mark, and an early return above leaves the steps for the next call.
    early.checked = steps;
}

// A changelist can be merged when the project knows it, it lies on another branch than the
// workspace's and its commit_id is not 0. An id of 0, or a missing project or branch, gives false.
bool kez_client_can_merge(Kez_Client &client, uint32_t cl_id) {
    if (cl_id == 0) return false;
    auto [branch, project] = kez_client_get_branch(client);
    if (!project || !branch) return false;
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, cl_id);
    return entry && entry->branch_id != client.workspace.branch_id && entry->commit_id != 0;
}
