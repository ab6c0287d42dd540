// Following a branch: moving the workspace to another branch, and the asset table that says which changelist's
// revision of each asset the workspace holds (see Kez_Workspace.h).
//
// The table is indexed by asset id - 1 and never shrinks below the project's asset count; it is valid for the pair
// (`built_with_current_cl_id`, `built_with_committed_cl_ids`) and is moved along the branch's chain of committed
// changelists, touching only the changes of the changelists in between.
#include <unistd.h>

#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Manifest.h"
#include "Kez_Merge.h"
#include "Kez_Notification.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

using Change_Type = Kez_Asset_Change_Type;

// Room kept in each of the project's changelist queues when a switch empties them.
constexpr int64_t SWITCH_QUEUE_ROOM = 512;
// The asset table never grows by less than this many entries.
constexpr size_t ASSET_TABLE_MIN_ROOM = 65'536;

Kez_Project *project_of(Kez_Client &client, uint32_t project_id) {
    return kez_project_db_get(client.project_db, project_id);
}

Kez_Branch *branch_of(Kez_Project *project, uint32_t branch_id) {
    return project ? kez_project_get_branch(*project, branch_id) : nullptr;
}

// The committed changelist `cl_id` of the project, or null with a failed assertion.
const Kez_Changelist *committed_cl(Kez_Project &project, uint32_t cl_id) {
    const Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    const bool committed = cl && cl->state == Kez_Changelist_State::COMMITTED;
    assert_and_break(committed, "The asset table needs committed changelist %, which the project %", cl_id,
                     cl ? "has, but not committed" : "does not have");
    return committed ? cl : nullptr;
}

void set_entry(std::vector<uint32_t> &asset_cl_ids, uint32_t asset_id, uint32_t cl_id) {
    // The table covers the project's asset count; a change of an asset beyond it is a failed assertion.
    assert_and_break(asset_id != 0 && asset_id <= asset_cl_ids.size(), "% is beyond the project's assets",
                     kez_asset_id_tprint(asset_id));
    if (asset_id != 0 && asset_id <= asset_cl_ids.size()) asset_cl_ids[asset_id - 1] = cl_id;
}

// The workspace takes the changelist: deleted assets are held no more, the others at this changelist.
void apply_cl(std::vector<uint32_t> &asset_cl_ids, const Kez_Changelist &cl) {
    for (const Kez_Asset_Change &change : cl.committed_revision.changes)
        set_entry(asset_cl_ids, change.asset_id, change.type == Change_Type::DEL ? 0 : cl.id);
}

// The workspace gives a newer changelist back: what it added or deleted is held no more, what it modified is marked
// with it until an older changelist of the walk names the asset again.
void unapply_cl(std::vector<uint32_t> &asset_cl_ids, const Kez_Changelist &cl) {
    for (const Kez_Asset_Change &change : cl.committed_revision.changes)
        set_entry(asset_cl_ids, change.asset_id,
                  change.type == Change_Type::ADD || change.type == Change_Type::DEL ? 0 : cl.id);
}

// The changelists from `from_cl_id` back along the branch chain while their id is at least `stop_cl_id` (above it when
// `include_stop` is false), newest first; empty, with a failed assertion, when an entry on the way is missing or the
// chain does not pass through `stop_cl_id` (the table must then be built in full).
struct Chain {
    std::vector<const Kez_Changelist *> cls;
    bool complete = false;
};
Chain chain_between(Kez_Project &project, uint32_t from_cl_id, uint32_t stop_cl_id, bool include_stop) {
    Chain chain;
    uint32_t cl_id = from_cl_id;
    while (cl_id > stop_cl_id) {
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
        const Kez_Changelist *cl = entry ? committed_cl(project, cl_id) : nullptr;
        assert_and_break(entry != nullptr, "The asset table needs changelist %, which the project does not have",
                         cl_id);
        if (!cl) return {};
        chain.cls.push_back(cl);
        // A chain that goes back up is damaged; stopping keeps the walk finite.
        if (entry->prev_committed_cl_id >= cl_id) break;
        cl_id = entry->prev_committed_cl_id;
    }
    assert_and_break(cl_id == stop_cl_id, "Changelist % is not on the chain of changelist %", stop_cl_id, from_cl_id);
    if (cl_id != stop_cl_id) return {};
    if (include_stop && stop_cl_id != 0) {
        const Kez_Changelist *cl = committed_cl(project, stop_cl_id);
        if (!cl) return {};
        chain.cls.push_back(cl);
    }
    chain.complete = true;
    return chain;
}

// Moves the table from the changelist it was built with to the current one; false when it must be built in full.
bool update_incrementally(Kez_Workspace &workspace, Kez_Project &project) {
    Kez_Workspace_Assets &assets = workspace.assets;
    const uint32_t built = assets.built_with_current_cl_id;
    const uint32_t current = workspace.current_cl_id;
    if (built < current) {
        const Chain chain = chain_between(project, current, built, false);
        if (!chain.complete) return false;
        for (auto it = chain.cls.rbegin(); it != chain.cls.rend(); ++it) apply_cl(assets.asset_cl_ids, **it);
    } else if (built > current) {
        const Chain chain = chain_between(project, built, current, true);
        if (!chain.complete) return false;
        for (const Kez_Changelist *cl : chain.cls) {
            if (cl->id > current) unapply_cl(assets.asset_cl_ids, *cl);
            else apply_cl(assets.asset_cl_ids, *cl);
        }
    }
    return true;
}

void build_in_full(Kez_Workspace &workspace, Kez_Project &project) {
    std::vector<uint32_t> &asset_cl_ids = workspace.assets.asset_cl_ids;
    std::fill(asset_cl_ids.begin(), asset_cl_ids.end(), 0);
    if (workspace.current_cl_id == 0) return;
    for (const Kez_Changelist_Asset_Revision &held : kez_project_get_cl_assets_talloc(project, workspace.current_cl_id))
        set_entry(asset_cl_ids, held.asset_id, held.revision.cl_id);
}

} // namespace

// ---- the asset table ------------------------------------------------------------------------------------------------

bool kez_workspace_assets_needs_update(const Kez_Workspace &workspace) {
    const Kez_Workspace_Assets &assets = workspace.assets;
    return assets.built_with_current_cl_id != workspace.current_cl_id ||
           assets.built_with_committed_cl_ids != workspace.committed_cl_ids;
}

void kez_workspace_update_assets(Kez_Workspace &workspace, bool reset) {
    Kez_Workspace_Assets &assets = workspace.assets;
    if (reset) {
        assets.built_with_current_cl_id = 0;
        assets.built_with_committed_cl_ids.clear();
        assets.asset_cl_ids.clear();
    }
    if (!workspace.owner) return;
    Kez_Project *project = project_of(*workspace.owner, workspace.project_id);
    if (!branch_of(project, workspace.branch_id)) return;
    if (!kez_workspace_assets_needs_update(workspace)) return;

    const size_t count = project->asset_path_db.last_asset_id;
    if (count > assets.asset_cl_ids.capacity()) {
        const size_t headroom = static_cast<size_t>(1.5f * static_cast<float>(count));
        assets.asset_cl_ids.reserve(std::max(ASSET_TABLE_MIN_ROOM, headroom));
    }
    assets.asset_cl_ids.resize(count, 0);

    if (assets.built_with_current_cl_id == 0 || !update_incrementally(workspace, *project))
        build_in_full(workspace, *project);
    for (uint32_t cl_id : workspace.committed_cl_ids)
        if (const Kez_Changelist *cl = committed_cl(*project, cl_id)) apply_cl(assets.asset_cl_ids, *cl);

    assets.built_with_current_cl_id = workspace.current_cl_id;
    assets.built_with_committed_cl_ids = workspace.committed_cl_ids;
}

// ---- switching branch -----------------------------------------------------------------------------------------------

void clear_ws_file_data(Kez_Workspace_File &ws_file, Kez_Asset_Db &asset_db, Kez_Workspace &workspace) {
    // A copy: the children are read while their entries change.
    const std::vector<Flat_Array_Locator> children = ws_file.children;
    for (Flat_Array_Locator id : children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        if (child->asset_id != 0 && !kez_asset_db_get(asset_db, child->asset_id)) child->asset_id = 0;
        child->transient_data.status = Kez_Workspace_File_Status::NONE;
        child->transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::NONE;
        if (child->is_directory) clear_ws_file_data(*child, asset_db, workspace);
    }
}

void kez_workspace_switch_branch(Kez_Workspace &workspace, uint32_t project_id, uint32_t branch_id,
                                 bool revert_local_changes) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return;
    Kez_Client &client = *workspace.owner;
    Kez_Project *old_project = project_of(client, workspace.project_id);
    Kez_Branch *old_branch = branch_of(old_project, workspace.branch_id);
    Kez_Project *project = project_of(client, project_id);
    Kez_Branch *branch = branch_of(project, branch_id);
    // An unknown target would leave the workspace half-way: its cached data and ws_files.db gone, nothing saved.
    if (project_id == 0 || branch_id == 0 || !branch) {
        kez_log(Kez_Log_Level::ERROR, "Trying to switch to project % and branch %", project_id, branch_id);
        return;
    }
    if (project_id == workspace.project_id && branch_id == workspace.branch_id) {
        kez_log(Kez_Log_Level::INFO, "Trying to switch to branch % from project %, but we're already on it.",
                branch->data.name, project->data.name);
        return;
    }
    const uint32_t old_current_cl_id = workspace.current_cl_id;

    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    kez_ws_file_db_clear_cached_data(workspace);
    ::unlink(kez_workspace_get_path_talloc(workspace, ".kez/ws_files.db").c_str());

    workspace.current_cl_id = 0;
    std::vector<uint32_t>().swap(workspace.committed_cl_ids);
    workspace.project_id = project_id;
    workspace.branch_id = branch_id;
    kez_workspace_build_derived_paths(workspace);

    if (project == old_project && old_branch)
        workspace.current_cl_id = kez_project_find_closest_cl_id(*project, old_current_cl_id, branch_id);
    project->cl_db.cl_ids_need_sync.init(SWITCH_QUEUE_ROOM);
    project->cl_db.cl_ids_need_query.init(SWITCH_QUEUE_ROOM);
    project->cl_db.cl_ids_need_rebuild_content_flags.init(SWITCH_QUEUE_ROOM);
    kez_branch_init(*branch, *project, workspace.branch_path);
    kez_workspace_save(workspace);
    kez_log(Kez_Log_Level::INFO, "Switched branch. Current branch %:%", project->data.name, branch->data.name);

    kez_client_reconcile_cancel(client);
    kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, revert_local_changes, nullptr);
    if (client.connection.state == Kez_Connection_State::AUTHENTICATED) {
        Kez_Notification notification;
        notification.type = Kez_Notification_Type::CURRENT_CHANGELIST;
        notification.data.current_changelist.full_cl_id = {project_id, branch_id, workspace.current_cl_id};
        kez_connection_push_notification(&client.connection, &notification);
    }
    kez_workspace_update_assets(workspace, true);
    if (Kez_Workspace_File *root = get(workspace, db.root_id)) clear_ws_file_data(*root, branch->asset_db, workspace);
    kez_merge_db_load(workspace.merge_db, workspace.branch_path);
    kez_conflict_db_load(workspace.conflict_db, workspace.branch_path);
}
