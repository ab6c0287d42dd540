// The start of a get and its download: the plan (what each asset needs: a folder or empty file made, a file deleted,
// content copied from the local store or downloaded), GET_BEGIN, the GET_UPDATE batches that learn the transfers'
// sizes, and the DOWNLOAD_ASSETS answers whose stored blocks are appended to the revision's local chunk files and
// entered into its local manifest. The conflict phase and the copy into the workspace follow
// (Kez_Client_Get_Conflicts.cpp, Kez_Client_Get_Copy.cpp). Last, the get's per-tick driver.
//
// Everything an answer carries is checked before any of it is written: counts against what was asked, sizes against
// the bytes that came and against each transfer's announced size. Chunk files are named from the get's own revisions
// only. A chunk file reopened to append is first cut to the length its manifest accounts for (a get stopped before its
// manifest was saved leaves bytes past it), and its bytes reach the disk before a manifest naming them is saved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Utils.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Int128.h"

namespace {

using Type = Kez_Changelist_Get_Type;
using Action = Kez_Get_Asset_Action;
using State = Kez_Changelist_Get_State;

// A chunk file never grows past this because of a new asset.
int64_t chunk_limit = KEZ_MANIFEST_MAX_CHUNK_SIZE;

// The gate in front of begin_record for kez_client_get and kez_client_get_assets: the client must
// be idle, the connection authenticated and no get under way. `not_connected_is_error` changes the
// wording and the log level, not the outcome, so a caller must return on false whichever way it
// asked.
bool is_ready(Kez_Client &client, std::string_view refusal_prefix, bool not_connected_is_error) {
    if (client.state != Kez_Client_State::IDLE) {
        kez_log(Kez_Log_Level::DEBUG, "%, state: %.%", refusal_prefix, format_enum_name(client.state),
                not_connected_is_error ? "" : " Ignoring.");
        return false;
    }
    if (client.connection.state != Kez_Connection_State::AUTHENTICATED) {
        if (not_connected_is_error) kez_log(Kez_Log_Level::ERROR, "%, not connected to the server.", refusal_prefix);
        else kez_log(Kez_Log_Level::WARN, "%, not connected to the server. Ignoring", refusal_prefix);
        return false;
    }
    // begin_record overwrites this record, so a get that still has a state has to be refused here
    // or its steps and transfers would be lost halfway.
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    if (get.state != State::NONE) {
        kez_log(Kez_Log_Level::ERROR, "Get %#% in progress", get.shelf_id.cl_id, get.shelf_id.cl_revision);
        return false;
    }
    return true;
}

// A fresh get record of the workspace's project and branch.
Kez_Changelist_Get &begin_record(Kez_Client &client, Type type, Kez_Shelf_Id shelf_id) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    // Replaces the whole record, so steps, transfers, indexes and chunk position of an earlier get
    // are gone. The object itself stays the one in `client.connection`, which is why a reference
    // taken before this call, as in kez_client_unshelve, sees the new get.
    get = Kez_Changelist_Get();
    get.id = ++client.connection.last_get_id;
    get.type = type;
    get.state = State::BEGIN_GETTING;
    get.project_id = client.workspace.project_id;
    get.branch_id = client.workspace.branch_id;
    get.shelf_id = shelf_id;
    // Kept so that kez_client_handle_get_in_progress can make the request that started the get the
    // current one again on later ticks.
    get.client_request_id = client.request_queue.current_request_id;
    get.start_time = monotonic_seconds();
    return get;
}

// Must come after the plan is complete: the server is told the number of transfers here, and
// transfers added later would not be counted. Steps that need no download are not announced. The
// client enters GETTING only when the push gave a nonzero id; that id, or 0, goes back to the
// caller.
uint64_t send_begin(Kez_Client &client) {
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::GET_BEGIN;
    Kez_Get_Begin_Request &begin = request.data.get_begin;
    begin.project_id = get.project_id;
    begin.branch_id = get.branch_id;
    begin.shelf_id = get.shelf_id;
    begin.num_transfers = static_cast<int64_t>(get.transfers.size());
    const uint64_t id = kez_client_push_request(client, request);
    if (id != 0) client.state = Kez_Client_State::GETTING;
    return id;
}

// Content of the asset lies in the local store of that revision already.
bool is_held_locally(Kez_Project &project, const Kez_Shelve_Asset &shelve_asset) {
    // The manifest serves as the index of the local store. download() adds an entry once the last
    // byte of an asset has come, so an asset that arrived in part does not count as held.
    Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, shelve_asset.cl_id,
                                                                  shelve_asset.cl_revision);
    return manifest && kez_manifest_get_entry(*manifest, shelve_asset.asset_id) != nullptr;
}

// A COPY when the local store holds the content, otherwise a new transfer of the get.
void add_content_step(Kez_Client &client, Kez_Project &project, const Kez_Shelve_Asset &shelve_asset) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    // Decides between the two ways content reaches the workspace. A COPY goes into `get.assets`
    // now; a transfer gets its COPY step later, from download(), when its content is complete. In
    // both cases the copy phase sees a COPY step.
    if (is_held_locally(project, shelve_asset)) {
        get.assets.push_back({Action::COPY, shelve_asset});
        return;
    }
    Kez_Asset_Transfer transfer;
    // Ids come from a counter of the connection and not of the get, so two gets on one connection
    // do not share them. The order of `get.transfers` matters as well: sizes and content are
    // matched to it by position. The size is not known yet; handle_update fills it in.
    transfer.transfer_id = ++client.connection.last_transfer_id;
    transfer.get_id = get.id;
    transfer.project_id = get.project_id;
    transfer.cl_id = shelve_asset.cl_id;
    transfer.cl_revision = shelve_asset.cl_revision;
    transfer.asset_id = shelve_asset.asset_id;
    get.transfers.push_back(transfer);
}

// Asks for a fresh look at one path, reported as MODIFIED. The relative path is appended without a
// separator, so `workspace.path` has to end with one, as download() also expects when it appends
// ".kez/".
void queue_reconcile(Kez_Client &client, const Kez_Workspace_File &ws_file) {
    kez_client_request_reconcile(client, Kez_Reconcile_Path{client.workspace.path + std::string(ws_file.relative_path),
                                                            File_Change_Event::MODIFIED});
}

// `assets_to_keep` is a table indexed by asset id. An id past its end is dropped here, and is_kept
// answers false for it instead of reading outside the table.
void keep(std::vector<bool> &assets_to_keep, uint32_t asset_id) {
    if (asset_id < assets_to_keep.size()) assets_to_keep[asset_id] = true;
}
bool is_kept(const std::vector<bool> &assets_to_keep, uint32_t asset_id) {
    return asset_id < assets_to_keep.size() && assets_to_keep[asset_id];
}

// What the file at the target's path needs: whether its content must be fetched.
bool needs_content(Kez_Client &client, Kez_Project &project, Kez_Branch *ws_branch,
                   const Kez_Changelist_Asset_Revision &target) {
    // Compares the file on record with the target in two ways, first by content and then by the
    // revision the workspace holds. The lookup goes by path, so it also finds a file that sits at
    // the target's path under another asset id.
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path_norm(
        workspace, kez_project_get_relative_path(project, target.asset_id));
    if (!ws_file || ws_file->was_deleted) return true;
    const Kez_Workspace_File_Status status = ws_file->transient_data.status;
    // Size and checksum match, so the bytes are there already. A file with status DEL is fetched
    // all the same. With another status than NONE the file is looked at again, since that status
    // disagrees with content equal to the target.
    if (ws_file->fs_data.size == target.revision.size && ws_file->fs_data.checksum == target.revision.checksum) {
        if (status == Kez_Workspace_File_Status::DEL) return true;
        if (status != Kez_Workspace_File_Status::NONE) queue_reconcile(client, *ws_file);
        return false;
    }
    // The content differs from the target. If the workspace already holds the target's revision,
    // the difference is a local edit and nothing is fetched over it. For example, with a target
    // from changelist 12 revision 1, a held 12 revision 1 gives false, while a held 10 revision 1
    // gives true. Without a branch, asset or held revision the content is fetched.
    Kez_Asset *asset = ws_branch ? kez_asset_db_get(ws_branch->asset_db, target.asset_id) : nullptr;
    const Kez_Asset_Revision *held = asset ? kez_asset_get_revision_for_workspace(*asset, workspace).revision : nullptr;
    if (!held || held->cl_id != target.revision.cl_id || held->cl_revision != target.revision.cl_revision) return true;
    if (status != Kez_Workspace_File_Status::NONE) queue_reconcile(client, *ws_file);
    return false;
}

} // namespace

// The limit is one variable for the whole process, so it applies to each get that runs after the
// call. With a value other than KEZ_MANIFEST_MAX_CHUNK_SIZE, save_manifest leaves out its
// validation.
void kez_get_set_chunk_limit(int64_t bytes) { chunk_limit = bytes; }

// Searches depth first and stops at the first descendant whose status is not NONE. The status of
// `ws_file` itself is not looked at, and a locator that no longer resolves is passed over.
bool check_children_have_changes(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file) {
    for (const Flat_Array_Locator child_id : ws_file.children) {
        const Kez_Workspace_File *child = get(workspace, child_id);
        if (!child) continue;
        if (child->transient_data.status != Kez_Workspace_File_Status::NONE) return true;
        if (child->is_directory && check_children_have_changes(workspace, *child)) return true;
    }
    return false;
}

// Walks the workspace tree and adds a DELETE for each tracked file or folder that is not in
// `assets_to_keep`. A kept folder is searched further. An unkept one gets a single step for itself
// and none for what lies below: an unkept folder "art" with an unchanged "a.png" gives one step,
// for "art".
void populate_assets_to_delete(Kez_Client &client, const Kez_Workspace_File &ws_file,
                               const std::vector<bool> &assets_to_keep, std::vector<Kez_Get_Asset> &assets_to_delete,
                               Kez_Shelf_Id shelf_id) {
    Kez_Workspace &workspace = client.workspace;
    assert_and_break(ws_file.is_directory, "Looking for deletions below % which is not a folder",
                     ws_file.relative_path);
    for (const Flat_Array_Locator child_id : ws_file.children) {
        const Kez_Workspace_File *child = get(workspace, child_id);
        // Asset id 0 marks an entry the project has no asset for, such as a file of the user's
        // own. It must not become a deletion, and there is no id to name it by.
        if (!child || child->asset_id == 0) continue;
        if (is_kept(assets_to_keep, child->asset_id)) {
            if (child->is_directory) {
                populate_assets_to_delete(client, *child, assets_to_keep, assets_to_delete, shelf_id);
            }
            continue;
        }
        // A folder with local changes anywhere below it stays, and so does its whole content,
        // because the walk does not go into it. The reconcile is queued before that decision so
        // that the folder is looked at again whether it stays or goes.
        if (child->is_directory) {
            const bool has_changes = check_children_have_changes(workspace, *child);
            queue_reconcile(client, *child);
            if (has_changes) continue;
        }
        // The step carries the shelf id of the get, not the changelist that removed the asset,
        // since the asset is merely absent from the wanted state.
        assets_to_delete.push_back({Action::DELETE, {shelf_id.cl_id, shelf_id.cl_revision, child->asset_id}});
    }
}

// Two kinds of get share this plan. With `update_current_cl` the workspace is brought to the state
// of the changelist, and tracked files outside that state are deleted. Without it, only what the
// changelist itself changed is fetched or deleted. A `cl_id` of 0 stands for the head of the
// workspace's branch.
void kez_client_get(Kez_Client &client, uint32_t cl_id, bool update_current_cl) {
    if (!is_ready(client, "Cannot Get", false)) return;
    auto [ws_branch, project] = kez_client_get_branch(client);
    assert_and_break(ws_branch && project, "Get without a project and a branch");
    if (!ws_branch || !project) return;
    // needs_content reads this branch's asset database to learn which revision the workspace
    // holds, so the branch has to be loaded before the targets are examined.
    if (ws_branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*ws_branch, *project, client.workspace.branch_path);
    if (cl_id == 0) cl_id = ws_branch->info.head_cl_id;
    // The latest of a branch without changelists is no failure: a script that gets until it succeeds must end.
    if (cl_id == 0) {
        kez_log(Kez_Log_Level::INFO, "Nothing to get: branch % has no changelist yet", ws_branch->data.name);
        return;
    }

    Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    if (!cl) {
        const size_t known = project->cl_db.cl_entries.size();
        if (known == 0) {
            kez_log(Kez_Log_Level::ERROR,
                    "Cannot get cl % since we don't have information about it (actually we don't know any cls, it "
                    "must be an empty project!)",
                    cl_id);
        } else {
            kez_log(Kez_Log_Level::ERROR,
                    "Cannot get cl % since we don't have information about it (latest known cl %)", cl_id, known);
        }
        return;
    }
    Kez_Branch *cl_branch = kez_project_get_branch(*project, cl->branch_id);
    // Moving the workspace to a changelist of another branch is refused, except for the branch's
    // own `root_cl_id`. Taking just the changes of a changelist, without `update_current_cl`, is
    // allowed from any branch.
    if (update_current_cl && cl->branch_id != ws_branch->data.id && cl_id != ws_branch->data.root_cl_id) {
        kez_log(Kez_Log_Level::ERROR, "Cannot get cl % because it belongs to branch % and we're currently on %", cl_id,
                cl_branch ? std::string_view(cl_branch->data.name) : std::string_view("?"), ws_branch->data.name);
        return;
    }

    const Type type = update_current_cl ? Type::GET_CL : Type::GET_ASSETS;
    const Kez_Shelf_Id shelf_id{cl_id, cl->committed_revision.revision};
    // Begun only after the last refusal. From here the record has a state, so a return before
    // send_begin would make is_ready turn down the following gets as already in progress.
    Kez_Changelist_Get &get = begin_record(client, type, shelf_id);

    // `targets` are the assets that must exist afterwards. Creations and deletions are collected
    // apart from them because the steps are put together in a fixed order at the end, not in the
    // order they are found.
    std::vector<Kez_Changelist_Asset_Revision> targets;
    std::vector<Kez_Get_Asset> assets_to_create;
    std::vector<Kez_Get_Asset> assets_to_delete;
    if (type == Type::GET_CL) {
        targets = kez_project_get_cl_assets_talloc(*project, cl_id);
    } else if (cl_branch) {
        kez_branch_init(*cl_branch, *project, kez_project_get_branch_path_talloc(*project, cl_branch->data.id));
        assert_and_break(cl_branch->load_state == Kez_Branch_Load_State::LOADED, "Branch % is not loaded",
                         cl_branch->data.id);
        // A deletion in the changelist becomes a step at once. For other changes the size and
        // checksum come from the asset's revision as of `cl_id`; a change whose asset or revision
        // is not found adds nothing to the plan.
        for (const Kez_Asset_Change &change : cl->committed_revision.changes) {
            if (change.type == Kez_Asset_Change_Type::DEL) {
                assets_to_delete.push_back({Action::DELETE, {shelf_id.cl_id, shelf_id.cl_revision, change.asset_id}});
                continue;
            }
            Kez_Asset *asset = kez_asset_db_get(cl_branch->asset_db, change.asset_id);
            const Kez_Asset_Revision *revision =
                asset ? kez_asset_get_revision_for_cl(*asset, cl_id).revision : nullptr;
            if (revision) targets.push_back({change.asset_id, *revision});
        }
    }

    // One slot more than the highest id, so that the id itself is a valid index: with a last asset
    // id of 40 the table has 41 slots, 0 to 40.
    std::vector<bool> assets_to_keep(static_cast<size_t>(project->asset_path_db.last_asset_id) + 1, false);
    std::vector<Kez_Shelve_Asset> to_fetch;
    for (const Kez_Changelist_Asset_Revision &target : targets) {
        const Kez_Shelve_Asset shelve_asset{target.revision.cl_id, target.revision.cl_revision, target.asset_id};
        // Marked before it is decided whether there is anything to do. A target that is already up
        // to date gets no step, and without the mark it would be taken for a leftover and deleted.
        keep(assets_to_keep, target.asset_id);
        // Folders and empty files have no bytes to fetch, so they become CREATE steps without
        // asking the local store or the server. They do not pass through needs_content, so the
        // step is planned even if the path exists already.
        if (kez_project_is_asset_directory(*project, target.asset_id) || target.revision.size <= 0) {
            assets_to_create.push_back({Action::CREATE, shelve_asset});
        } else if (needs_content(client, *project, ws_branch, target)) {
            to_fetch.push_back(shelve_asset);
        }
    }
    // Files the user has added can have an asset id and yet be missing from the targets. Marking
    // them here protects them from the deletion walk below.
    for (const Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
        for (const Flat_Array_Locator file_id : ws_cl.files) {
            const Kez_Workspace_File *ws_file = ::get(client.workspace, file_id);
            if (ws_file && ws_file->asset_id != 0 && ws_file->transient_data.status == Kez_Workspace_File_Status::ADD)
                keep(assets_to_keep, ws_file->asset_id);
        }
    }
    // Absence means deletion only when the workspace is brought to a whole changelist state. With
    // GET_ASSETS the targets are a handful of changes, and the same walk would delete nearly the
    // whole workspace.
    if (type == Type::GET_CL) {
        if (const Kez_Workspace_File *root = ::get(client.workspace, client.workspace.ws_file_db.root_id))
            populate_assets_to_delete(client, *root, assets_to_keep, assets_to_delete, shelf_id);
    }

    // Makes the order of the CREATE steps depend on the asset ids alone and not on the order in
    // which the targets were listed.
    std::sort(assets_to_create.begin(), assets_to_create.end(), [](const Kez_Get_Asset &a, const Kez_Get_Asset &b) {
        return a.shelve_asset.asset_id < b.shelve_asset.asset_id;
    });
    // `to_fetch` is counted in both reservations because each of its items ends up as a COPY step:
    // at once if the content is held locally, or after its transfer has finished.
    get.assets.reserve(assets_to_create.size() + assets_to_delete.size() + to_fetch.size());
    get.transfers.reserve(to_fetch.size());
    // Deletions first. Mended: a folder made where the workspace still held a file of the same name (a changelist that
    // swapped the two) failed, and a file made where a deleted folder still stood was kept out, so such a get failed.
    get.assets.insert(get.assets.end(), assets_to_delete.begin(), assets_to_delete.end());
    get.assets.insert(get.assets.end(), assets_to_create.begin(), assets_to_create.end());
    // Runs after both insertions, so the copies follow the deletions and creations in
    // `get.assets`. COPY steps of finished transfers are appended later still.
    for (const Kez_Shelve_Asset &shelve_asset : to_fetch) add_content_step(client, *project, shelve_asset);

    send_begin(client);
    if (type == Type::GET_CL) kez_log(Kez_Log_Level::INFO, "Get %", kez_shelf_id_tprint(shelf_id));
    else kez_log(Kez_Log_Level::INFO, "Downloading changes from %", kez_shelf_id_tprint(shelf_id));
}

void kez_client_get_stable(Kez_Client &client) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) return;
    // 0 has to be caught here: handed on, kez_client_get would read it as a request for the head
    // of the branch and fetch a changelist nobody marked as stable.
    if (branch->info.stable_head_cl_id == 0) {
        kez_log(Kez_Log_Level::ERROR, "%:% does not have any stable changelist", project->data.name, branch->data.name);
        return;
    }
    kez_client_get(client, branch->info.stable_head_cl_id, true);
}

// Builds a get from a list of single assets, each with its own changelist and revision, and
// returns the id of the GET_BEGIN request or 0. An item without local data is logged and left out
// while the rest goes on. Steps and transfers keep the order of the list, so a caller that cares
// about order sorts first, as kez_client_merge does.
uint64_t kez_client_get_assets(Kez_Client &client, std::span<const Kez_Shelve_Asset> shelve_assets, Type get_type) {
    if (!is_ready(client, "Cannot Get", true)) return 0;
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return 0;
    // The items may come from several changelists, so the get as a whole has no shelf of its own.
    // Each step and transfer names its revision itself.
    Kez_Changelist_Get &get = begin_record(client, get_type, {0, 0});
    get.transfers.reserve(shelve_assets.size());
    get.assets.reserve(shelve_assets.size());
    kez_log(Kez_Log_Level::DEBUG, "[Get Assets] Begin (up to % assets)", shelve_assets.size());

    // The branch of the previous item, kept so that a run of items from one branch looks it up and
    // loads it once.
    Kez_Branch *branch = nullptr;
    const auto skip = [&](const Kez_Shelve_Asset &item) {
        kez_log(Kez_Log_Level::ERROR, "[Get Assets] Skipping asset id % of % since there's no local data for it",
                item.asset_id, kez_shelf_id_tprint(item.cl_id, item.cl_revision));
    };
    for (const Kez_Shelve_Asset &item : shelve_assets) {
        // Logs and adds the steps that need no content. COPY steps do not come through here:
        // add_content_step makes them, since it also decides whether a transfer is needed instead.
        const auto add = [&](Action action) {
            switch (action) {
            case Action::DELETE:
                kez_log(Kez_Log_Level::DEBUG, "[Get Assets] Adding asset id % to delete", item.asset_id);
                break;
            case Action::CREATE:
                kez_log(Kez_Log_Level::DEBUG, "[Get Assets] Adding asset id % to create since it has size 0",
                        item.asset_id);
                break;
            default: break;
            }
            get.assets.push_back({action, item});
        };
        Kez_Changelist *cl = kez_project_get_cl(*project, item.cl_id);
        if (!cl) {
            skip(item);
            continue;
        }
        if (!branch || branch->data.id != cl->branch_id) {
            branch = kez_project_get_branch(*project, cl->branch_id);
            if (branch && branch->load_state != Kez_Branch_Load_State::LOADED)
                kez_branch_init(*branch, *project, kez_project_get_branch_path_talloc(*project, branch->data.id));
            if (!branch || branch->load_state != Kez_Branch_Load_State::LOADED) {
                // Forgotten on purpose. If the unloaded branch stayed in `branch`, the next item
                // of the same branch would skip this block and read an asset database that was not
                // loaded.
                branch = nullptr;
                skip(item);
                continue;
            }
        }
        // Folders are settled here and never reach the content checks below. A known folder is
        // created unless its revision as of that changelist is a deletion; one that the branch has
        // no asset for is skipped.
        if (kez_project_is_asset_directory(*project, item.asset_id)) {
            Kez_Asset *asset = kez_asset_db_get(branch->asset_db, item.asset_id);
            const Kez_Asset_Revision *revision =
                asset ? kez_asset_get_revision_for_cl(*asset, item.cl_id).revision : nullptr;
            if (!asset) {
                skip(item);
            } else if (revision && revision->change_type == Kez_Asset_Change_Type::DEL) {
                add(Action::DELETE);
            } else {
                kez_log(Kez_Log_Level::DEBUG, "[Get Assets] Adding asset id % to create", item.asset_id);
                get.assets.push_back({Action::CREATE, item});
            }
            continue;
        }
        // A shelved changelist, or a revision other than the committed one, is judged by the
        // change list of exactly that revision. The asset database is consulted in the other case,
        // where the item names the committed revision.
        if (cl->state == Kez_Changelist_State::SHELVED || item.cl_revision != cl->committed_revision.revision) {
            Kez_Changelist_Revision *revision = kez_project_get_cl_revision(*project, *cl, item.cl_revision);
            const Kez_Asset_Change *change = nullptr;
            if (revision) {
                for (const Kez_Asset_Change &c : revision->changes)
                    if (c.asset_id == item.asset_id) change = &c;
            }
            if (!change || change->size == 0) {
                add(Action::CREATE);
                continue;
            }
            if (change->type == Kez_Asset_Change_Type::DEL) {
                add(Action::DELETE);
                continue;
            }
        } else {
            Kez_Asset *asset = kez_asset_db_get(branch->asset_db, item.asset_id);
            if (!asset) {
                skip(item);
                continue;
            }
            const Kez_Asset_Revision *revision = kez_asset_get_revision_for_cl(*asset, item.cl_id).revision;
            if (!revision) {
                kez_log(Kez_Log_Level::DEBUG,
                        "Get Assets] Couldn't find asset revision for asset id % with changelist %", item.asset_id,
                        item.cl_id);
                add(Action::CREATE);
                continue;
            }
            if (revision->change_type == Kez_Asset_Change_Type::DEL) {
                add(Action::DELETE);
                continue;
            }
            if (revision->size == 0) {
                add(Action::CREATE);
                continue;
            }
        }
        // Asked here for the log text alone. add_content_step asks again and makes the decision.
        if (is_held_locally(*project, item)) {
            kez_log(Kez_Log_Level::DEBUG, "[Get Assets] Adding asset id % to copy from shelf {%,%}", item.asset_id,
                    item.cl_id, item.cl_revision);
        } else {
            // Foretells the id that add_content_step is about to draw: with a last id of 7 this
            // logs 8, and the increment there yields 8. Nothing may draw a transfer id between the
            // two.
            kez_log(Kez_Log_Level::DEBUG, "[Get Assets] Adding transfer id % for asset id % in shelf {%,%}",
                    client.connection.last_transfer_id + 1, item.asset_id, item.cl_id, item.cl_revision);
        }
        add_content_step(client, *project, item);
    }
    return send_begin(client);
}

// ---- the answers ----------------------------------------------------------------------------------------------------

namespace {

// Tells whether a revision is being filled. Both parts must be nonzero, so the {0, 0} that
// handle_download leaves behind at the end counts as none.
bool is_set(Kez_Shelf_Id shelf_id) { return shelf_id.cl_id != 0 && shelf_id.cl_revision != 0; }

// Flushes the open chunk file's bytes to the disk and closes it.
void close_chunk(Kez_Changelist_Get &get) {
    // Does nothing without an open file, so switch_revision can call it before the first chunk has
    // been opened. Where a manifest is to be saved, this has to run first, because the sync is
    // what puts the named bytes on the disk.
    if (!get.manifest_chunk_file.is_open()) return;
    ::fdatasync(get.manifest_chunk_file.fd);
    get.manifest_chunk_file.close();
}

// Saves the manifest of the revision being filled (its chunk bytes already on disk) and checks it.
void save_manifest(Kez_Project &project, Kez_Changelist_Get &get) {
    // True for the first transfer of a get, when switch_revision calls this although no revision
    // has been filled yet.
    if (!is_set(get.manifest_shelf_id)) return;
    // download() adds its entries to the manifest it got from this same call and does not pass it
    // on. The save depends on getting that object again, with the new entries in it.
    Kez_Changelist_Manifest *manifest =
        kez_project_load_manifest(project, get.manifest_shelf_id.cl_id, get.manifest_shelf_id.cl_revision);
    if (!manifest) return;
    kez_project_save_manifest(project, manifest);
    // The check knows the stored layout of the standard limit only.
    if (chunk_limit != KEZ_MANIFEST_MAX_CHUNK_SIZE) return;
    const bool valid =
        kez_project_validate_manifest(project, get.manifest_shelf_id.cl_id, get.manifest_shelf_id.cl_revision);
    assert_and_break(valid, "The manifest of % does not match its chunk files",
                     kez_shelf_id_tprint(get.manifest_shelf_id));
}

// Bytes of a chunk file written before the disk is asked to start on them.
constexpr int64_t WRITE_OUT_STEP = int64_t{8} << 20;

// Asks the disk to start writing out what was appended to the chunk file since the last time, every few MiB, so the
// sync that closes the file has little left to wait for.
void start_write_out(Kez_Changelist_Get &get) {
    // Counts from the last request, not from the start of the file. With the mark at 0, an offset
    // of 5 MiB does nothing; at 9 MiB all 9 are handed over and the mark moves to 9 MiB. This
    // starts the writing but gives no guarantee; the sync in close_chunk does that.
    const int64_t unflushed = get.manifest_offset - get.manifest_flushed_offset;
    if (unflushed < WRITE_OUT_STEP) return;
    ::sync_file_range(get.manifest_chunk_file.fd, get.manifest_flushed_offset, unflushed, SYNC_FILE_RANGE_WRITE);
    get.manifest_flushed_offset = get.manifest_offset;
}

// write() may take less than it was given, so the loop goes on from where it stopped: of 100 bytes
// with 60 taken, the next call offers 40. After false, `errno` holds the cause, but part of the
// data may already be in the file.
bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no error of its own. EIO gives the caller a cause to report in
        // place of a stale value, and ending here avoids an endless loop.
        if (written == 0) errno = EIO;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Opens chunk `manifest_chunk` of the revision being filled at `manifest_offset`, cut to that length.
bool open_chunk(Kez_Project &project, Kez_Changelist_Get &get, const Kez_Asset_Transfer &transfer) {
    // Called when no chunk file is open, with `manifest_chunk` and `manifest_offset` already
    // naming the place where the next byte belongs. The folder is made first, since a new revision
    // may have none; an existing folder is no error.
    const std::string path = kez_project_get_manifest_chunk_path_talloc(project, transfer.cl_id, transfer.cl_revision,
                                                                        get.manifest_chunk);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) {
        kez_log(Kez_Log_Level::ERROR, "Transfer id % failed to create chunk directory path %", transfer.transfer_id,
                folder.string());
        return false;
    }
    // Opened without O_TRUNC because the file may hold content that earlier manifest entries name.
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and a new
    // file is readable and writable by its owner alone.
    Kez_Open_File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.is_open()) {
        kez_log(Kez_Log_Level::ERROR, "ransfer id % failed to open manifest chunk %", transfer.transfer_id, path);
        return false;
    }
    struct stat stats {};
    // A failed fstat gives -1, which is below any offset, so it ends in the same refusal as a file
    // that is too short.
    const int64_t length = ::fstat(file.fd, &stats) == 0 ? stats.st_size : -1;
    // Bytes past what the manifest accounts for were left by a get that stopped before saving it.
    const bool positioned = length >= get.manifest_offset &&
                            (length == get.manifest_offset || ::ftruncate(file.fd, get.manifest_offset) == 0) &&
                            ::lseek(file.fd, get.manifest_offset, SEEK_SET) == get.manifest_offset;
    // For an offset of 1000, a file of 1200 bytes is cut to 1000, one of 1000 is used as it is,
    // and one of 800 is refused: it lacks bytes that the manifest names, and appending at 1000
    // would leave a hole.
    if (!positioned) {
        kez_log(Kez_Log_Level::DEBUG, "Transfer id % failed to set position % in file %. File length is %",
                transfer.transfer_id, get.manifest_offset, path, length);
        return false;
    }
    kez_log(Kez_Log_Level::DEBUG, "Transfer id % opened manifest file % with offset %", transfer.transfer_id, path,
            get.manifest_offset);
    // The record takes the file over only once it is cut and positioned, so after a failure the
    // get has no open chunk. The write-out mark starts at the append position, as the bytes before
    // it are not of this opening.
    get.manifest_chunk_file = std::move(file);
    get.manifest_flushed_offset = get.manifest_offset;
    return true;
}

// Makes the transfer's revision the one being filled, continuing after its manifest's last entry.
Kez_Changelist_Manifest *switch_revision(Kez_Project &project, Kez_Changelist_Get &get,
                                         const Kez_Asset_Transfer &transfer) {
    // The order matters. The sync in close_chunk comes before the manifest that names those bytes,
    // and save_manifest finds the old revision through `manifest_shelf_id`, so the new id may be
    // set only afterwards. With the file closed, the next transfer to start opens its own chunk.
    close_chunk(get);
    save_manifest(project, get);
    get.manifest_shelf_id = {transfer.cl_id, transfer.cl_revision};
    Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, transfer.cl_id, transfer.cl_revision);
    if (!manifest) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open manifest for %, aborting get",
                kez_shelf_id_tprint(get.manifest_shelf_id));
        return nullptr;
    }
    // Finds the end of the stored content: the highest chunk, and in it the furthest end of an
    // entry. Entries (chunk 0, offset 0, size 500), (1, 0, 300) and (1, 300, 200) give chunk 1,
    // offset 500, in whatever order they are listed. An empty manifest gives chunk 0, offset 0.
    get.manifest_chunk = 0;
    get.manifest_offset = 0;
    for (const Kez_Changelist_Manifest_Entry &entry : manifest->entries) {
        if (entry.chunk > get.manifest_chunk ||
            (entry.chunk == get.manifest_chunk && entry.offset + entry.size > get.manifest_offset)) {
            get.manifest_chunk = entry.chunk;
            get.manifest_offset = entry.offset + entry.size;
        }
    }
    return manifest;
}

// Checks the answer's lists against each other and against `bytes` before anything of it is written.
bool is_well_formed(const Kez_Download_Assets_Response &answer) {
    // download() walks both lists with one index, so they must be of equal length before the loop
    // starts.
    if (answer.transfer_ids.size() != answer.transfer_sizes.size()) {
        kez_log(Kez_Log_Level::ERROR, "Received % transfer ids but % transfer sizes, aborting get",
                answer.transfer_ids.size(), answer.transfer_sizes.size());
        return false;
    }
    const int64_t total = static_cast<int64_t>(answer.bytes.size());
    int64_t listed = 0;
    for (const int64_t size : answer.transfer_sizes) {
        // Written as a subtraction because `listed` never exceeds `total` here, while adding an
        // arbitrary size from the answer could overflow. With 100 bytes and sizes 60 and 50, the
        // second is refused since 50 is more than the 40 left.
        if (size < 0 || size > total - listed) {
            kez_log(Kez_Log_Level::ERROR, "Received a piece of % bytes with % of % bytes left, aborting get", size,
                    total - listed, total);
            return false;
        }
        listed += size;
    }
    // The loop above rules out too many bytes, this rules out too few: sizes 60 and 30 for 100
    // bytes leave 10 that belong to no transfer.
    if (listed != total) {
        kez_log(Kez_Log_Level::ERROR,
                "Expected to process % bytes but processed % bytes (expected if we had an error processing the "
                "downloads), aborting get",
                total, listed);
        return false;
    }
    return true;
}

// One DOWNLOAD_ASSETS answer; false when the get must be abandoned.
bool download(Kez_Client &client, const Kez_Download_Assets_Response &answer) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    Kez_Project *project = kez_client_get_project(client);
    if (!project || !is_well_formed(answer)) return false;
    // Revisions are filled across answers. If an earlier page left one open, its manifest is
    // picked up again here; otherwise the first piece goes through switch_revision.
    Kez_Changelist_Manifest *manifest = nullptr;
    if (is_set(get.manifest_shelf_id)) {
        manifest = kez_project_load_manifest(*project, get.manifest_shelf_id.cl_id, get.manifest_shelf_id.cl_revision);
        if (!manifest) {
            kez_log(Kez_Log_Level::ERROR, "Couldn't open manifest for %, aborting get",
                    kez_shelf_id_tprint(get.manifest_shelf_id));
            return false;
        }
    }
    const std::string metadata_root = client.workspace.path + ".kez/";
    const int64_t num_transfers = static_cast<int64_t>(get.transfers.size());
    // `offset` counts the bytes of the page assigned to transfers so far. The bytes from
    // `unwritten_from` up to it are still to be written, all to the chunk file now open, and
    // `manifest_offset` already includes them. The steps below that change the file must therefore
    // call write_pieces first.
    size_t offset = 0;
    // The pieces of a page follow each other in the open chunk file as in the page: they go out in one write, made
    // before the file changes and at the end of the page.
    size_t unwritten_from = 0;
    const auto write_pieces = [&] {
        const uint8_t *bytes = answer.bytes.data() + unwritten_from;
        const size_t size = offset - unwritten_from;
        // Moved on before the write is tried, so these bytes are offered to the file once, even
        // when the write fails.
        unwritten_from = offset;
        // Nothing pending counts as success and touches no file, which matters at the first piece,
        // when no chunk is open yet.
        if (size == 0) return true;
        if (write_all(get.manifest_chunk_file.fd, bytes, size)) {
            start_write_out(get);
            return true;
        }
        // Saved at once, because the calls that follow may overwrite `errno` before the log line
        // uses it.
        const int write_error = errno;
        // The entries of the content that did not reach the file go: the local store never names bytes it lacks.
        const int64_t file_start = get.manifest_offset - static_cast<int64_t>(size);
        // `file_start` is where the failed write began: an offset of 1000 with 300 bytes pending
        // gives 700. An entry that ends at 700 stays, one that ends past it goes. Entries are
        // added in file order, so those affected are the last ones, and the chunk comparison keeps
        // the walk out of earlier chunk files.
        while (manifest && !manifest->entries.empty() && manifest->entries.back().chunk == get.manifest_chunk &&
               manifest->entries.back().offset + manifest->entries.back().size > file_start) {
            manifest->asset_to_entry.erase(manifest->entries.back().asset_id);
            manifest->entries.pop_back();
        }
        kez_log(Kez_Log_Level::ERROR, "Failed to write % bytes of downloaded content to chunk % of %.%", size,
                get.manifest_chunk, kez_shelf_id_tprint(get.manifest_shelf_id),
                kez_file_error_cause(write_error, Kez_Disk_Owner::WORKSPACE));
        return false;
    };
    // A page abandoned halfway still writes the pieces before the fault: the manifest has entries for them.
    const auto stop = [&] {
        write_pieces();
        return false;
    };
    // Pieces must come in the order of `get.transfers`, and `index_ack` names the transfer being
    // filled. An asset may be spread over pages: one of 100 bytes can bring 60 in this answer and
    // 40 in the next, and the index moves on only after the second.
    for (size_t i = 0; i < answer.transfer_ids.size(); i++) {
        const int64_t piece = answer.transfer_sizes[i];
        // Has to come before the index is used: once the last transfer is complete, `index_ack`
        // equals the number of transfers and any further piece has no place.
        if (get.index_ack >= num_transfers) {
            kez_log(Kez_Log_Level::ERROR, "Get received more assets than we expected");
            return stop();
        }
        Kez_Asset_Transfer &transfer = get.transfers[static_cast<size_t>(get.index_ack)];
        if (transfer.transfer_id != answer.transfer_ids[i]) {
            kez_log(Kez_Log_Level::ERROR, "Expected transfer id % but received %", transfer.transfer_id,
                    answer.transfer_ids[i]);
            return stop();
        }
        if (!manifest || get.manifest_shelf_id.cl_id != transfer.cl_id ||
            get.manifest_shelf_id.cl_revision != transfer.cl_revision) {
            // The pending pieces belong to the old revision's chunk file, which switch_revision is
            // about to close.
            if (!write_pieces()) return false;
            manifest = switch_revision(*project, get, transfer);
            if (!manifest) return stop();
        }
        // Compared with what the transfer still lacks, so content beyond the announced size is
        // refused before it is counted or written. The choice of chunk below relies on that size
        // being right.
        if (piece > transfer.size - transfer.transferred) {
            kez_log(Kez_Log_Level::ERROR, "Transfer id % expected % bytes for % but received % bytes",
                    transfer.transfer_id, transfer.size, kez_asset_id_tprint(transfer.asset_id),
                    transfer.transferred + piece);
            return stop();
        }
        // Only the first piece of an asset chooses a chunk. Later pieces follow in the same file,
        // which keeps each asset in one unbroken stretch.
        if (transfer.state == Kez_Asset_Transfer_State::NONE) {
            // Judged by the whole announced size, not by the piece at hand. With a limit of 1000
            // and an offset of 700, an asset of 300 still fits, while one of 400 starts the next
            // chunk. An asset larger than the limit starts at offset 0 of a chunk; the test for an
            // offset above 0 keeps it from passing over an empty one.
            if (get.manifest_offset > 0 && get.manifest_offset > chunk_limit - transfer.size) {
                // Must precede the reset below: the pending bytes belong to the old file, and a
                // failed write finds the entries to remove from the old chunk number and offset.
                if (!write_pieces()) return false;
                close_chunk(get);
                get.manifest_chunk++;
                get.manifest_offset = 0;
            }
            // The file is opened only when content for it has come. None is open after a change of
            // revision or of chunk, or at the start of the get.
            if (!get.manifest_chunk_file.is_open() && !open_chunk(*project, get, transfer)) return stop();
            transfer.state = Kez_Asset_Transfer_State::IN_PROGRESS;
        }
        // The counters move ahead of the actual write, which write_pieces does later for several
        // pieces together. Its handling of a failed write counts on `manifest_offset` including
        // what is pending.
        transfer.transferred += piece;
        get.manifest_offset += piece;
        offset += static_cast<size_t>(piece);
        get.bytes_ack += piece;
        // A transfer announced with 0 bytes is complete with its first, empty piece.
        if (transfer.transferred == transfer.size) {
            transfer.state = Kez_Asset_Transfer_State::FINISHED;
            // The asset lies in one stretch that ends at `manifest_offset`, so its start follows
            // from its size: an end at 900 and a size of 400 give offset 500. The size is that of
            // the stored, compressed bytes.
            const Kez_Changelist_Manifest_Entry entry{transfer.asset_id, get.manifest_chunk,
                                                      get.manifest_offset - transfer.size, transfer.size,
                                                      Kez_Storage_Type::COMPRESSED};
            // The index is taken before the entry is pushed, when the size of the list is the
            // position the entry will get.
            manifest->asset_to_entry[transfer.asset_id] = static_cast<int64_t>(manifest->entries.size());
            manifest->entries.push_back(entry);
            kez_storage_stats_add_delta_size(
                &client.storage_stats, metadata_root,
                kez_project_get_manifest_chunk_path_talloc(*project, transfer.cl_id, transfer.cl_revision,
                                                           get.manifest_chunk),
                transfer.size);
            // The finished transfer becomes an ordinary COPY step, which lets
            // kez_client_get_copy_arrived work on it while other transfers are still coming.
            get.assets.push_back({Action::COPY, {transfer.cl_id, transfer.cl_revision, transfer.asset_id}});
            get.index_ack++;
        }
    }
    return write_pieces();
}

// The answer to GET_UPDATE: the sizes of the transfers the request named.
void handle_update(Kez_Client &client, const Kez_Get_Update_Request &asked, const Kez_Get_Update_Response &answer) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    // An answer can arrive after its get was cancelled. Its sizes must not be entered into a
    // record that no longer waits for them.
    if (get.state != State::SENDING_ASSET_IDS) {
        kez_log(Kez_Log_Level::ERROR, "No ongoing get, ignoring.");
        return;
    }
    const int64_t num_transfers = static_cast<int64_t>(get.transfers.size());
    const int64_t count = static_cast<int64_t>(answer.transfer_sizes.size());
    const bool negative = std::any_of(answer.transfer_sizes.begin(), answer.transfer_sizes.end(),
                                      [](int64_t size) { return size < 0; });
    // All checks are made before the first size is stored. The count must equal what this request
    // asked for and fit the transfers still without a size, since the loop below uses `index_ack`
    // as an index without a further check.
    if (answer.transfer_sizes.size() != asked.transfer_ids.size() || negative ||
        count > num_transfers - get.index_ack) {
        kez_log(Kez_Log_Level::ERROR, "Received % transfer sizes for % transfer ids, cancelling get", count,
                asked.transfer_ids.size());
        kez_client_get_cancel(client);
        return;
    }
    // In this state `index_ack` is the first transfer without a size. The sizes carry no ids, so
    // they are matched by position, in the order in which the batches were sent.
    for (const int64_t size : answer.transfer_sizes) {
        get.transfers[static_cast<size_t>(get.index_ack++)].size = size;
        get.bytes_size += size;
    }
    // More batches are still to be answered; the download starts when the last transfer has its
    // size.
    if (get.index_ack < num_transfers) return;
    // From here `index_ack` counts transfers whose content is complete, so it starts again at 0.
    // The single DOWNLOAD_ASSETS request names no assets and is answered by as many pages as the
    // content needs.
    get.state = State::DOWNLOADING;
    get.index_sent = 0;
    get.index_ack = 0;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::DOWNLOAD_ASSETS;
    kez_client_push_request(client, request);
    kez_log(Kez_Log_Level::INFO, "Downloading % assets (%)", num_transfers, kez_size_tprint(get.bytes_size));
}

// The answer to DOWNLOAD_ASSETS; whether the request is finished.
bool handle_download(Kez_Client &client, const Kez_Download_Assets_Response &answer) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    if (get.state != State::DOWNLOADING) {
        kez_log(Kez_Log_Level::ERROR, "No ongoing get, ignoring.");
        return true;
    }
    const int64_t bytes_before = get.bytes_ack;
    // Whatever the fault, the get is cancelled and the request counts as finished, so later pages
    // of it are not waited for.
    if (!download(client, answer)) {
        kez_client_get_cancel(client);
        return true;
    }
    const int64_t num_transfers = static_cast<int64_t>(get.transfers.size());
    if (get.index_ack < num_transfers) {
        // At least 1, so that transfers which are all of size 0 do not lead to a division by zero.
        const float total = static_cast<float>(std::max<int64_t>(get.bytes_size, 1));
        const float before = static_cast<float>(bytes_before) / total;
        const float after = static_cast<float>(get.bytes_ack) / total;
        // Logs only when a page crosses a tenth of the total: from 18% to 23% the step goes from 1
        // to 2 and is reported, from 21% to 28% it stays 2 and is not.
        if (static_cast<int64_t>(before / 0.1f) != static_cast<int64_t>(after / 0.1f)) {
            kez_log(Kez_Log_Level::INFO, "Downloaded %/% assets (%, % left)", get.index_ack, num_transfers,
                    kez_percentage_tprint(after), kez_size_tprint(get.bytes_size - get.bytes_ack));
        }
        // Not finished: the request stays open for the next page.
        return false;
    }
    kez_log(Kez_Log_Level::DEBUG, "Finished getting all transfers, closing chunk file and saving manifest");
    // Same order as in switch_revision: the bytes are synced first, then the manifest that names
    // them is saved, and only then is the shelf id cleared, since save_manifest needs it.
    close_chunk(get);
    if (Kez_Project *project = kez_client_get_project(client)) save_manifest(*project, get);
    get.manifest_shelf_id = {0, 0};
    get.manifest_chunk = -1;
    get.manifest_offset = 0;
    if (num_transfers > 0)
        kez_log(Kez_Log_Level::INFO, "Downloaded %/% assets (%)", get.index_ack, num_transfers,
                kez_percentage_tprint(1.0f));
    // The state is set before the call because the conflict phase belongs to it. It is started
    // right here, without waiting for the next tick; if it does not finish, the per-tick driver
    // calls it again.
    get.state = State::RESOLVING_CONFLICTS;
    kez_client_get_resolve_conflicts(client);
    return true;
}

} // namespace

// Sends at most one batch per call and is called once per tick. If the batch size were 100, 250
// transfers would go out as 100, 100 and 50. `index_sent` may run ahead of `index_ack`, as a batch
// does not wait for the answer to the one before.
void kez_client_get_sending_asset_ids(Kez_Client &client) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    assert_and_break(get.state == State::SENDING_ASSET_IDS, "Sending asset ids of a get in state %", get.state);
    if (get.state != State::SENDING_ASSET_IDS || !kez_connection_can_push_request(&client.connection)) return;
    const int64_t num_transfers = static_cast<int64_t>(get.transfers.size());
    // Everything has been sent. The state stays as it is until handle_update has the last size.
    if (get.index_sent >= num_transfers) return;
    const int64_t n = std::min<int64_t>(num_transfers - get.index_sent, KEZ_GET_UPDATE_BATCH);
    Kez_Command_Request request;
    request.type = Kez_Command_Type::GET_UPDATE;
    Kez_Get_Update_Request &update = request.data.get_update;
    update.transfer_ids.reserve(static_cast<size_t>(n));
    update.shelve_assets.reserve(static_cast<size_t>(n));
    for (int64_t i = get.index_sent; i < get.index_sent + n; i++) {
        const Kez_Asset_Transfer &transfer = get.transfers[static_cast<size_t>(i)];
        // The two lists run in parallel: each id stands at the same position as the asset it
        // names, and the sizes in the answer follow that order.
        update.transfer_ids.push_back(transfer.transfer_id);
        update.shelve_assets.push_back({transfer.cl_id, transfer.cl_revision, transfer.asset_id});
    }
    // Moved on without looking at the result of the push, since room for a request was checked at
    // the top.
    get.index_sent += n;
    kez_client_push_request(client, request);
}

// Returns whether the request is finished. That is false for one case alone, a DOWNLOAD_ASSETS
// answer with more pages to follow. `request` is needed for GET_UPDATE, whose answer is checked
// against what was asked.
bool kez_client_handle_get_response(Kez_Client &client, const Kez_Command_Request &request,
                                    const Kez_Command_Response &response) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    switch (response.type) {
    case Kez_Command_Type::GET_BEGIN:
        if (get.state != State::BEGIN_GETTING) {
            kez_log(Kez_Log_Level::ERROR, "No ongoing get, ignoring.");
            return true;
        }
        // With nothing to download, the size and download states are skipped and the driver goes
        // to the conflicts on its next tick. Otherwise that tick sends the first batch of ids.
        get.state = get.transfers.empty() ? State::RESOLVING_CONFLICTS : State::SENDING_ASSET_IDS;
        return true;
    case Kez_Command_Type::GET_UPDATE:
        handle_update(client, request.data.get_update, response.data.get_update);
        return true;
    case Kez_Command_Type::DOWNLOAD_ASSETS: return handle_download(client, response.data.download_assets);
    default: return true;
    }
}

// ---- unshelve and merge ---------------------------------------------------------------------------------------------

void kez_client_unshelve(Kez_Client &client, Kez_Shelf_Id shelf_id, std::span<const Flat_Array_Locator> ws_file_ids,
                         std::span<const uint32_t> asset_ids) {
    const std::string shelf = kez_shelf_id_tprint(shelf_id);
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "Unshelve %: No active branch, ignoring", shelf);
        return;
    }
    // Stays valid throughout: begin_record assigns a new value to this same object, so the plan
    // below is written through this reference.
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    if (get.state != State::NONE) {
        kez_log(Kez_Log_Level::ERROR, "Unshelve %: Get is already in progress, ignoring", shelf);
        return;
    }
    // A get started now would take over whatever the client is doing.
    if (client.state != Kez_Client_State::IDLE) {
        kez_log(Kez_Log_Level::ERROR, "Unshelve %: Client busy %, ignoring", shelf, format_enum_name(client.state));
        return;
    }
    if (client.connection.state != Kez_Connection_State::AUTHENTICATED) {
        kez_log(Kez_Log_Level::ERROR, "Unshelve %: Not connected to the server, ignoring", shelf);
        return;
    }
    Kez_Workspace &workspace = client.workspace;
    Kez_Changelist *cl = kez_project_get_cl(*project, shelf_id.cl_id);
    if (!cl) {
        kez_log(Kez_Log_Level::ERROR, "Unshelve %: No changelist with id %, ignoring", shelf,
                kez_cl_id_tprint(shelf_id.cl_id));
        return;
    }
    // Without a revision there is nothing to fetch. The result is just a local workspace
    // changelist linked to the id, and asking again makes no second one.
    if (cl->num_revisions == 0) {
        if (!kez_workspace_get_changelist_with_cl_id(workspace, shelf_id.cl_id)) {
            Kez_Workspace_Changelist *ws_cl = kez_workspace_create_changelist(workspace, false);
            ws_cl->shelf_id = {shelf_id.cl_id, 0};
            kez_workspace_save_changelists(client);
        }
        kez_log(Kez_Log_Level::INFO, "% does not have any revisions, creating local workspace changelist for it",
                shelf);
        return;
    }
    if (shelf_id.cl_revision == 0) {
        kez_log(Kez_Log_Level::ERROR,
                "Unshelve %: Trying to unshelve invalid revision, ignoring. Valid revisions [1,%]", shelf,
                cl->num_revisions);
        return;
    }
    // Taken from the arguments and not from the finished filter, so that "no filter given" (take
    // the whole shelf) is not confused with "files given, but none has an asset id", which is
    // refused below.
    const bool has_filter = !ws_file_ids.empty() || !asset_ids.empty();
    std::vector<uint32_t> filter(asset_ids.begin(), asset_ids.end());
    for (const Flat_Array_Locator id : ws_file_ids) {
        const Kez_Workspace_File *ws_file = ::get(workspace, id);
        if (ws_file && ws_file->asset_id != 0) filter.push_back(ws_file->asset_id);
    }
    if (has_filter && filter.empty()) {
        kez_log(Kez_Log_Level::WARN,
                "Unshelve %: Tried to unshelve specific files, but none of them had valid asset ids, ignoring", shelf);
        return;
    }
    // The revision is not known here, so no plan can be made. A sync is requested and the call
    // ends; the unshelve does not resume by itself.
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(*project, *cl, shelf_id.cl_revision);
    if (!revision) {
        kez_log(Kez_Log_Level::WARN,
                "Unshelve %: Trying to unshelve a revision that is not known locally, requesting a sync to the server "
                "instead. Please retry once the sync is finished.",
                shelf);
        kez_client_shelve_sync(client, shelf_id.cl_id, Kez_Post_Shelve_Options{});
        return;
    }
    // The binary search in the loop below needs sorted ids. An id given both as a file and as an
    // asset does no harm.
    std::sort(filter.begin(), filter.end());
    Kez_Workspace_Changelist *linked = kez_workspace_get_changelist_with_cl_id(workspace, shelf_id.cl_id);

    std::vector<Kez_Get_Asset> creates, deletes, copies;
    std::vector<Kez_Shelve_Asset> transfers;
    for (const Kez_Asset_Change &change : revision->changes) {
        if (has_filter && !std::binary_search(filter.begin(), filter.end(), change.asset_id)) continue;
        const Kez_Shelve_Asset shelve_asset{shelf_id.cl_id, shelf_id.cl_revision, change.asset_id};
        if (change.type == Kez_Asset_Change_Type::DEL) {
            deletes.push_back({Action::DELETE, shelve_asset});
            continue;
        }
        if (change.size == 0) {
            creates.push_back({Action::CREATE, shelve_asset});
            continue;
        }
        Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path_norm(
            workspace, kez_project_get_relative_path(*project, change.asset_id));
        // The workspace already has exactly this content, so no step is needed. The file is only
        // moved to the changelist linked to the shelf, if there is one.
        if (ws_file && ws_file->fs_data.size == change.size && ws_file->fs_data.checksum == change.checksum) {
            if (linked) kez_workspace_move_to_changelist(workspace, *linked, *ws_file, true);
            continue;
        }
        if (is_held_locally(*project, shelve_asset)) copies.push_back({Action::COPY, shelve_asset});
        else transfers.push_back(shelve_asset);
    }
    // Applies only when a filter was given. Without one, an empty plan goes on and becomes a get
    // without steps.
    if (has_filter && creates.empty() && deletes.empty() && copies.empty() && transfers.empty()) {
        kez_log(Kez_Log_Level::WARN,
                "Unshelved %: Trying to unshelve specific files, but not of them belong to this shelf. Ignoring",
                shelf);
        return;
    }
    std::sort(creates.begin(), creates.end(), [](const Kez_Get_Asset &a, const Kez_Get_Asset &b) {
        return a.shelve_asset.asset_id < b.shelve_asset.asset_id;
    });
    begin_record(client, Type::UNSHELVE_CL, shelf_id);
    get.assets = std::move(creates);
    get.assets.insert(get.assets.end(), deletes.begin(), deletes.end());
    get.assets.insert(get.assets.end(), copies.begin(), copies.end());
    for (const Kez_Shelve_Asset &shelve_asset : transfers) add_content_step(client, *project, shelve_asset);
    kez_log(Kez_Log_Level::DEBUG, "Unshelve %: To Create/Delete/Copy: %", shelf, get.assets.size());
    for (const Kez_Get_Asset &step : get.assets)
        kez_log(Kez_Log_Level::DEBUG, "\t% % %", step.action, kez_shelf_id_tprint(step.shelve_asset.cl_id,
                                                                                 step.shelve_asset.cl_revision),
                kez_asset_id_tprint(step.shelve_asset.asset_id));
    kez_log(Kez_Log_Level::DEBUG, "Unshelve %: To Transfer: %", shelf, get.transfers.size());
    for (const Kez_Asset_Transfer &transfer : get.transfers)
        kez_log(Kez_Log_Level::DEBUG, "\t% %", transfer.transfer_id, kez_asset_id_tprint(transfer.asset_id));
    // The server is told the shelf of each transfer, not of the get.
    const Kez_Shelf_Id unshelved = get.shelf_id;
    // Cleared just for send_begin, which copies the field into the request. The record gets its
    // shelf back right after, because the get itself is still one of that shelf.
    get.shelf_id = {0, 0};
    send_begin(client);
    get.shelf_id = unshelved;
}

namespace {

// Whether the workspace's branch, from its current changelist back, holds changelist `source` already: a FULL merge
// of it or of a later changelist of its branch. `cherry_picked` tells whether a cherry pick of it was found.
bool is_merged(Kez_Project &project, const Kez_Branch &ws_branch, uint32_t from_cl_id, const Kez_Changelist &source,
               bool &cherry_picked) {
    // Reset on each call, so the caller can pass the same variable again. When the function
    // returns true the flag may reflect only part of the walk, so the return value has to be
    // looked at first.
    cherry_picked = false;
    uint32_t cl_id = from_cl_id;
    // Walks from the newest changelist to older ones and ends at `source.id`, since a changelist
    // can hold no merge of a later one. The guard limits the number of steps to the number of
    // known changelists.
    for (size_t guard = 0; cl_id > source.id && guard < project.cl_db.cl_entries.size(); guard++) {
        Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
        if (!entry) break;
        // A changelist that cannot be loaded is passed over, but the walk goes on through its
        // entry.
        if (Kez_Changelist *visited = kez_project_get_cl(project, cl_id)) {
            for (const Kez_Asset_Change &change : visited->committed_revision.changes) {
                for (const Kez_Merge &merge : change.merges) {
                    // A FULL merge brings in the earlier changelists of its branch too. For source
                    // 20, a full merge of 25 counts if 25 is of the same branch and does not count
                    // if it is of another.
                    if (merge.type == Kez_Merge_Type::FULL && merge.cl_id >= source.id) {
                        const Kez_Changelist_Entry *merged = kez_project_get_cl_entry(project, merge.cl_id);
                        if (merge.cl_id == source.id || (merged && merged->branch_id == source.branch_id)) return true;
                    }
                    // Only noted and not returned, as an older changelist of the walk may still
                    // hold a FULL merge that covers the source.
                    if (merge.type == Kez_Merge_Type::CHERRY_PICK && merge.cl_id == source.id) cherry_picked = true;
                }
            }
        }
        // The root changelist is examined before the walk ends there. Ids must fall at each step,
        // so a link to the same or a higher id ends the walk.
        if (cl_id == ws_branch.data.root_cl_id || entry->prev_committed_cl_id == 0 ||
            entry->prev_committed_cl_id >= cl_id)
            break;
        cl_id = entry->prev_committed_cl_id;
    }
    return false;
}

} // namespace

void kez_client_merge(Kez_Client &client, uint32_t cl_id, bool cherry_pick) {
    if (!kez_client_can_merge(client, cl_id)) return;
    auto [ws_branch, project] = kez_client_get_branch(client);
    if (!ws_branch || !project) return;
    Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    if (!cl) {
        kez_log(Kez_Log_Level::ERROR, "Cannot load changelist % to start merge process, this shouldn't happen...",
                kez_cl_id_tprint(cl_id));
        return;
    }
    std::vector<Kez_Shelve_Asset> items;
    // A cherry pick takes the changes of this one changelist. It looks neither at earlier
    // changelists nor at merges made before.
    if (cherry_pick) {
        for (const Kez_Asset_Change &change : cl->committed_revision.changes)
            items.push_back({cl_id, cl->committed_revision.revision, change.asset_id});
    } else {
        // A full merge goes back through the source branch and takes each asset from the newest
        // changelist that changed it. If 30 changed asset 5 and 28 changed assets 5 and 6, the
        // items are 5 from 30 and 6 from 28.
        std::vector<uint32_t> taken;
        const uint32_t source_branch = cl->branch_id;
        Kez_Changelist *current = cl;
        for (size_t guard = 0; current && guard <= project->cl_db.cl_entries.size(); guard++) {
            // The walk has reached history that the workspace's branch shares, so there is nothing
            // further to bring over.
            if (current->id == ws_branch->data.root_cl_id || current->branch_id == ws_branch->data.id) break;
            bool cherry_picked = false;
            // A full merge covers all that came before it, so the walk can end. A cherry pick
            // covers a single changelist: that one adds nothing, and the walk goes on to earlier
            // ones.
            if (is_merged(*project, *ws_branch, client.workspace.current_cl_id, *current, cherry_picked)) break;
            if (!cherry_picked) {
                for (const Kez_Asset_Change &change : current->committed_revision.changes) {
                    if (std::find(taken.begin(), taken.end(), change.asset_id) != taken.end()) continue;
                    taken.push_back(change.asset_id);
                    items.push_back({current->id, current->committed_revision.revision, change.asset_id});
                }
            }
            const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, current->id);
            if (!entry || entry->prev_committed_cl_id == 0 || entry->prev_committed_cl_id >= current->id) break;
            const Kez_Changelist_Entry *previous = kez_project_get_cl_entry(*project, entry->prev_committed_cl_id);
            // The previous changelist belongs to another branch, so the source branch's own
            // history ends here.
            if (!previous || previous->branch_id != source_branch) break;
            current = kez_project_get_cl(*project, entry->prev_committed_cl_id);
        }
    }
    // kez_client_get_assets keeps the order it is given, so the items, collected newest changelist
    // first, are put into asset id order here.
    std::sort(items.begin(), items.end(),
              [](const Kez_Shelve_Asset &a, const Kez_Shelve_Asset &b) { return a.asset_id < b.asset_id; });
    kez_client_get_assets(client, items, cherry_pick ? Type::MERGE_CL_CHERRY_PICK : Type::MERGE_CL_FULL);
}

// Called once per tick while a get is under way. It does one round of work for the current state;
// in BEGIN_GETTING there is nothing to do but wait for the server's answer.
void kez_client_handle_get_in_progress(Kez_Client &client) {
    client.is_working = true;
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    // For the duration of this call the request that started the get is the current one, so work
    // done here is attributed to it.
    Kez_Current_Request_Scope current(client.request_queue, get.client_request_id);
    switch (get.state) {
    case Kez_Changelist_Get_State::NONE: assert_and_break(false, "Driving a get that has no state"); break;
    case Kez_Changelist_Get_State::BEGIN_GETTING:
        // Reports a server that stays silent, once per get: the flag keeps later ticks from
        // repeating it. The get is not cancelled and goes on waiting.
        if (!get.has_logged_internal_state && monotonic_seconds() - get.start_time > KEZ_GET_BUG_TRAP_SECONDS) {
            get.has_logged_internal_state = true;
            kez_log(Kez_Log_Level::WARN,
                    "### Bug trap sprung: the server has not begun get % after % seconds. Please send the workspace "
                    "log to your server's administrator ###",
                    get.id, KEZ_GET_BUG_TRAP_SECONDS);
            kez_client_log_internal_state(client);
        }
        break;
    case Kez_Changelist_Get_State::SENDING_ASSET_IDS: kez_client_get_sending_asset_ids(client); break;
    case Kez_Changelist_Get_State::DOWNLOADING:  // driven by the DOWNLOAD_ASSETS answers
        // Content comes with the answers and not with the ticks. Meanwhile the tick is used to
        // work on COPY steps whose content has already arrived.
        kez_client_get_copy_arrived(client);
        break;
    case Kez_Changelist_Get_State::RESOLVING_CONFLICTS: kez_client_get_resolve_conflicts(client); break;
    case Kez_Changelist_Get_State::COPYING: kez_client_get_copy(client); break;
    }
}
