// The workspace procedures that work through its owning client (see Kez_Client.h): the control file
// `.kez/workspace.cfg`, which holds the client's server and credential, following a branch and the asset table,
// workspace changelists (numbering, the default one, membership of files, their upkeep, `ws_changelists.db` and
// the shelf cache), the appending of an ignore line, the revision shown for the hovered file, and the command line's
// listings of workspace changelists and files.
//
// The asset table is indexed by asset id - 1 and never shrinks below the project's asset count; it is valid for the
// pair (`built_with_current_cl_id`, `built_with_committed_cl_ids`) and is moved along the branch's chain of committed
// changelists, touching only the changes of the changelists in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_File_Serialization.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Merge.h"
#include "Kez_Notification.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

constexpr std::string_view OBSOLETE_FIREWALL_FILE_NAME = "firewall.db";
// The file holds a few short lines and one list of changelist ids; anything near this size is damage.
constexpr int64_t CONTROL_FILE_READ_LIMIT = int64_t{64} << 20;
// Room made in the file table at load, inside its reserved address range.
constexpr int64_t WORKSPACE_FILE_SLOTS = 0x40000;
// The oldest data version of the control file that this program upgrades.
constexpr uint32_t OLDEST_UPGRADABLE_DV = 8;

// Reads the roots of the control file in their order; the first that fails stops the reads.
bool read_control_file_roots(const Dv_File &file, Kez_Workspace &workspace, Kez_Client &owner) {
    int64_t offset = file.offset;
    const std::string_view text = file.buffer;
    if (!read_text(text, offset, owner.host) || !read_text(text, offset, owner.port) ||
        !read_text(text, offset, owner.email))
        return false;
    if (file.dv >= KEZ_DATA_VERSION && !read_text(text, offset, owner.token)) return false;
    return read_text(text, offset, workspace);
}

// The roots of the control file in their order, from the workspace and its owning client.
void write_control_file_roots(String_Builder &sb, const Kez_Workspace &workspace) {
    const Kez_Client &owner = *workspace.owner;
    write_text(sb, owner.host, "host");
    write_text(sb, owner.port, "port");
    write_text(sb, owner.email, "email");
    write_text(sb, owner.token, "token");
    write_text(sb, workspace, "workspace");
}

// A data-version-8 workspace carried a copy of the server's firewall, which clients no longer keep.
void delete_obsolete_firewall(const Kez_Workspace &workspace) {
    const std::string path = kez_workspace_metadata_path(workspace, OBSOLETE_FIREWALL_FILE_NAME);
    if (!durable_file::exists(path)) return;
    if (::unlink(path.c_str()) == 0)
        kez_log(Kez_Log_Level::INFO,
                "Deleted %, from data version 9 the firewall is no longer synced automatically to clients", path);
    else
        kez_log(Kez_Log_Level::WARN,
                "Failed to delete %, from data version 9 the firewall is no longer synced automatically to clients "
                "(it's no harm if it stays, hence why only a warning)",
                path);
}

// Loads the conflicts and merges of the branch folder and checks that the file states and the workspace changelists,
// read later by the first reconcile, load whole. Any of them damaged stops the opening of the workspace: a conflict,
// a merge, a no-commit mark or a changelist member left out would let a get or a commit go on with wrong files. A
// missing file keeps its meaning (nothing recorded).
bool stored_files_load_whole(Kez_Workspace &workspace, Kez_Client &owner) {
    bool whole = kez_workspace_fs_data_is_whole(workspace);
    // A branch id without a project has no branch folder to read from.
    if (workspace.branch_id == 0 || workspace.branch_path.empty()) return whole;
    const std::string folder = kez_client_get_branch_path_talloc(owner, "");
    const bool has_conflicts = durable_file::exists(tprint("%0%", folder, KEZ_CONFLICT_DB_FILE_NAME));
    if (!kez_conflict_db_load(workspace.conflict_db, folder) && has_conflicts) whole = false;
    if (!kez_merge_db_load(workspace.merge_db, folder)) whole = false;
    std::vector<Kez_Workspace_Changelist_Save> ws_cls;
    if (!kez_ws_cl_db_load(ws_cls, folder)) whole = false;
    return whole;
}

// The program-version gate: returns whether the stored version changed.
bool bring_to_running_version(Kez_Workspace &workspace, App_Version running) {
    const App_Version stored = workspace.version;
    if (stored < running) {
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = stored.major == 0;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = stored.major == 1 && stored.minor == 0;
        kez_log(Kez_Log_Level::INFO,
                "Workspace % was using Kez version % being opened by Kez version %. Upgrading the workspace version "
                "to %3",
                workspace.path, app_version_tprint(stored), app_version_tprint(running));
    } else if (stored > running) {
        kez_log(Kez_Log_Level::WARN,
                "Workspace % was using Kez version % but is being opened with an earlier version (%). Keep in mind "
                "that this may be problematic and should be avoided. Downgrading the workspace version to %3",
                workspace.path, app_version_tprint(stored), app_version_tprint(running));
    } else {
        return false;
    }
    workspace.version = running;
    return true;
}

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

// The revision of a shelved workspace changelist that shows the asset: its shelf when that revision changes the
// asset, the committed revision once the changelist is no longer shelved; {0, 0} otherwise.
Kez_Shelf_Id shelved_revision_of(Kez_Workspace &workspace, Kez_Project &project, const Kez_Workspace_File &ws_file) {
    const int32_t ws_cl_id = ws_file.transient_data.ws_cl_id;
    if (ws_cl_id == 0) return {};
    const Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, ws_cl_id);
    if (!ws_cl || ws_cl->shelf_id.cl_id == 0) return {};
    Kez_Changelist *cl = kez_project_get_cl(project, ws_cl->shelf_id.cl_id);
    if (!cl) return {};
    if (cl->state != Kez_Changelist_State::SHELVED) return {cl->id, cl->committed_revision.revision};
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project, *cl, ws_cl->shelf_id.cl_revision);
    if (!revision) return {};
    const bool changes_asset =
        std::any_of(revision->changes.begin(), revision->changes.end(),
                    [&](const Kez_Asset_Change &change) { return change.asset_id == ws_file.asset_id; });
    return changes_asset ? ws_cl->shelf_id : Kez_Shelf_Id{};
}

// The revision of the asset the workspace holds: of its individually gotten changelists the last that made one,
// else the last at or before its current changelist.
Kez_Shelf_Id workspace_revision_of(const Kez_Workspace &workspace, Kez_Branch &branch, uint32_t asset_id) {
    const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, asset_id);
    if (!asset) return {};
    for (auto cl_id = workspace.committed_cl_ids.rbegin(); cl_id != workspace.committed_cl_ids.rend(); ++cl_id) {
        for (auto revision = asset->revisions.rbegin(); revision != asset->revisions.rend(); ++revision)
            if (revision->cl_id == *cl_id) return {revision->cl_id, revision->cl_revision};
    }
    if (workspace.current_cl_id == 0) return {};
    const Kez_Asset_Revision *revision = kez_asset_get_revision_for_cl(*asset, workspace.current_cl_id).revision;
    return revision ? Kez_Shelf_Id{revision->cl_id, revision->cl_revision} : Kez_Shelf_Id{};
}

void append_to_changelist(Kez_Workspace_Changelist &ws_cl, Kez_Workspace_File &ws_file) {
    ws_file.transient_data.ws_cl_id = ws_cl.id;
    ws_cl.files.push_back(ws_file.id);
}

} // namespace

// ---- the control file -----------------------------------------------------------------------------------------------

Kez_Workspace_Load_Result kez_workspace_load(Kez_Workspace &workspace) {
    Kez_Workspace_Load_Result result;
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return result;
    Kez_Client &owner = *workspace.owner;
    // The graphical client keeps quiet about workspaces it cannot open: it lists them instead.
    const bool report = !(app && app->mode == Kez_Mode::GUI);
    const App_Version running = app ? app->version : KEZ_VERSION;

    // The control file holds a credential: a folder or file left readable by others is narrowed before use.
    kez_narrow_to_owner(kez_workspace_metadata_path(workspace, ""));
    const std::string path = kez_workspace_metadata_path(workspace, KEZ_WORKSPACE_CONTROL_FILE_NAME);
    kez_narrow_to_owner(path);

    const Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true, CONTROL_FILE_READ_LIMIT);
    if (!file.success) {
        kez_log(Kez_Log_Level::ERROR, "Failed to read %, aborting opening workspace", path);
        return result;
    }
    bool save = false;
    // Only a missing file is a new workspace: an emptied one has lost its server, login and branch.
    if (file.dv == 0) {
        if (report) {
            kez_dv_header_is_valid(file, path);
            kez_log(Kez_Log_Level::ERROR, "Workspace % failed to deserialize, discarding it", workspace.path);
        }
        return result;
    }
    if (file.buffer.empty()) {
        workspace.version = running;
        workspace.project_id = 0;
        workspace.branch_id = 0;
        save = true;
    } else {
        if (file.dv > KEZ_DATA_VERSION) {
            if (report)
                kez_log(Kez_Log_Level::ERROR,
                        "Aborting loading of workspace % since it has data version % which is newer than current Kez "
                        "trying to open it (data version %), which could cause corruption. If you want to go back to "
                        "an older version of Kez, you need to delete the workspace (i.e. delete .kez/ folder) and "
                        "recreate it.",
                        workspace.path, file.dv, KEZ_DATA_VERSION);
            return result;
        }
        if (file.dv < OLDEST_UPGRADABLE_DV) {
            if (report) {
                kez_log(Kez_Log_Level::ERROR,
                        "Aborting loading workspace % with data version % with Kez version %. To upgrade from this "
                        "data version you need to first open the project with an earlier version to upgrade:",
                        workspace.path, file.dv, app_version_tprint(running));
                kez_log_data_version_upgrade_table();
            }
            return result;
        }
        bool read = read_control_file_roots(file, workspace, owner);
        // A current file must be exactly what the save writes: members left out by a cut or overwritten would
        // otherwise take their defaults, and the client would go on with another branch or changelist.
        if (file.dv == KEZ_DATA_VERSION) {
            auto write_roots = [&](String_Builder &sb) { write_control_file_roots(sb, workspace); };
            if (report) {
                read = kez_dv_text_is_whole(file, path, read, write_roots);
            } else if (read) {
                String_Builder sb;
                write_roots(sb);
                read = sb.view() == std::string_view(file.buffer).substr(static_cast<size_t>(file.offset));
            }
        }
        if (file.dv < KEZ_DATA_VERSION) {
            delete_obsolete_firewall(workspace);
            save = true;
            result.upgraded_data_version = true;
        }
        if (!read) {
            if (report)
                kez_log(Kez_Log_Level::ERROR, "Workspace % failed to deserialize, discarding it", workspace.path);
            return {};
        }
    }

    if (!report && owner.email == "bot") return {};

    if (bring_to_running_version(workspace, running)) save = true;
    kez_workspace_build_derived_paths(workspace);
    workspace.ws_file_db.ws_files.init(WORKSPACE_FILE_SLOTS, KEZ_WS_FILES_ADDRESS_RANGE);

    // Each reports its own failures; none stops the load.
    kez_workspace_load_ignore(workspace);
    kez_ws_file_db_load_locks(workspace);
    kez_workspace_load_config(workspace);
    if (!stored_files_load_whole(workspace, owner)) {
        if (report)
            kez_log(Kez_Log_Level::ERROR,
                    "Aborting opening workspace %: a file of its metadata folder does not load (named above)",
                    workspace.path);
        return {};
    }

    if (save) kez_workspace_save(workspace);
    result.loaded = true;
    return result;
}

bool kez_workspace_save(const Kez_Workspace &workspace) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return false;
    const std::string folder = kez_workspace_metadata_path(workspace, "");
    if (!kez_create_private_directory(folder)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", folder);
        return false;
    }
    return kez_write_dv_text(
        kez_workspace_metadata_path(workspace, KEZ_WORKSPACE_CONTROL_FILE_NAME),
        [&](String_Builder &sb) { write_control_file_roots(sb, workspace); }, KEZ_FILE_MODE_SECRET);
}

// ---- following a branch ---------------------------------------------------------------------------------------------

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
    if (!workspace.got_assets.empty()) {
        workspace.got_assets.clear();
        kez_workspace_save_got_assets(workspace);
    }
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

// ---- workspace changelists ------------------------------------------------------------------------------------------

Kez_Workspace_Changelist *kez_workspace_create_changelist(Kez_Workspace &workspace, bool set_as_default) {
    int32_t id = 1;
    for (bool taken = true; taken;) {
        taken = false;
        for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
            if (ws_cl.id == id) {
                id++;
                taken = true;
                break;
            }
        }
    }
    Kez_Workspace_Changelist &ws_cl = workspace.ws_changelists.emplace_back();
    ws_cl.id = id;
    if (set_as_default || workspace.ws_changelists.size() == 1) {
        workspace.default_ws_cl_id = id;
        kez_workspace_save(workspace);
    }
    return &workspace.ws_changelists.back();
}

void kez_workspace_destroy_changelist(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl) {
    kez_ws_cl_reset(ws_cl);
    const bool is_default = ws_cl.id == workspace.default_ws_cl_id;
    if (is_default && workspace.ws_changelists.size() > 1) return;
    auto &list = workspace.ws_changelists;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto &other) { return &other == &ws_cl; });
    if (found == list.end()) return;
    list.erase(found);
    if (is_default) {
        workspace.default_ws_cl_id = 0;
        kez_workspace_save(workspace);
    }
}

Kez_Workspace_Changelist *kez_workspace_get_default_changelist(Kez_Workspace &workspace, bool create_if_none) {
    if (Kez_Workspace_Changelist *found = kez_workspace_get_changelist(workspace, workspace.default_ws_cl_id))
        return found;
    if (!workspace.ws_changelists.empty()) {
        workspace.default_ws_cl_id = workspace.ws_changelists.back().id;
        kez_workspace_save(workspace);
        return &workspace.ws_changelists.back();
    }
    return create_if_none ? kez_workspace_create_changelist(workspace, false) : nullptr;
}

void kez_workspace_add_file_to_changelist(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, int64_t id) {
    Kez_Workspace_Changelist *target = kez_workspace_get_changelist(workspace, id);
    if (!target) target = kez_workspace_get_default_changelist(workspace, true);
    if (target) append_to_changelist(*target, ws_file);
}

void kez_workspace_move_to_changelist(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                                      Kez_Workspace_File &ws_file, bool ignore_should_be_in_ws_cl) {
    if (ws_file.transient_data.ws_cl_id == ws_cl.id) return;
    kez_workspace_take_out_of_changelist(workspace, ws_file);
    if (!ignore_should_be_in_ws_cl &&
        !(workspace.owner && kez_ws_file_should_be_in_ws_cl(*workspace.owner, ws_file))) {
        ws_file.transient_data.ws_cl_id = 0;
        return;
    }
    append_to_changelist(ws_cl, ws_file);
}

void kez_workspace_sanitize_ws_cl(Kez_Client &client, Kez_Workspace_Changelist &ws_cl) {
    Kez_Workspace &workspace = client.workspace;
    std::vector<Kez_Workspace_File *> kept;
    kept.reserve(ws_cl.files.size());
    for (Flat_Array_Locator id : ws_cl.files) {
        Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        if (!kez_ws_file_should_be_in_ws_cl(client, *ws_file)) {
            ws_file->transient_data.ws_cl_id = 0;
            kez_client_clear_merges(client, ws_file);
            continue;
        }
        kept.push_back(ws_file);
    }
    kez_order_ws_files(kept);
    ws_cl.files.clear();
    for (const Kez_Workspace_File *ws_file : kept) ws_cl.files.push_back(ws_file->id);
}

void kez_workspace_sanitize_ws_cls(Kez_Workspace &workspace) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return;
    for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) kez_workspace_sanitize_ws_cl(*workspace.owner, ws_cl);
}

void kez_workspace_rebuild_shelf_cache(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl) {
    std::unique_ptr<Kez_Workspace_Changelist_Ui_Shelf_Cache> &cache = ws_cl.ui.shelf_cache;
    if (ws_cl.shelf_id.cl_id == 0) {
        cache.reset();
        return;
    }
    kez_log(Kez_Log_Level::DEBUG, "Rebuilding % shelf cache", kez_shelf_id_tprint(ws_cl.shelf_id));
    if (!cache) cache = std::make_unique<Kez_Workspace_Changelist_Ui_Shelf_Cache>();
    cache->missing_asset_ids.clear();
    Kez_Project *project = workspace.owner ? kez_client_get_branch(*workspace.owner).second : nullptr;
    if (!project) return;
    Kez_Changelist *cl = kez_project_get_cl(*project, ws_cl.shelf_id.cl_id);
    const Kez_Changelist_Revision *revision =
        cl ? kez_project_get_cl_revision(*project, *cl, ws_cl.shelf_id.cl_revision) : nullptr;
    if (!revision) return;
    std::unordered_set<uint32_t> missing;
    for (const Kez_Asset_Change &change : revision->changes) missing.insert(change.asset_id);
    for (Flat_Array_Locator id : ws_cl.files)
        if (const Kez_Workspace_File *ws_file = get(workspace, id); ws_file && ws_file->asset_id != 0)
            missing.erase(ws_file->asset_id);
    cache->missing_asset_ids.assign(missing.begin(), missing.end());
    std::sort(cache->missing_asset_ids.begin(), cache->missing_asset_ids.end());
}

bool kez_workspace_save_changelists(Kez_Client &client) {
    if (!kez_client_get_branch(client).first) return false;
    Kez_Workspace &workspace = client.workspace;
    std::vector<Kez_Workspace_Changelist_Save> saves;
    saves.reserve(workspace.ws_changelists.size());
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
        Kez_Workspace_Changelist_Save &save = saves.emplace_back();
        save.id = ws_cl.id;
        save.shelf_id = ws_cl.shelf_id;
        save.comment = ws_cl.comment;
        save.is_open = ws_cl.ui.is_open;
        for (Flat_Array_Locator id : ws_cl.files) {
            const Kez_Workspace_File *ws_file = get(workspace, id);
            if (!ws_file) continue;
            const bool manual_untracked =
                ws_file->asset_id == 0 && has_any(ws_file->fs_data.no_commit, Kez_No_Commit::MANUAL);
            save.file_paths.push_back(tprint("%0%", manual_untracked ? "!" : "", ws_file->relative_path_norm));
        }
    }
    const std::string folder = kez_client_get_branch_path_talloc(client, "");
    // A transaction may still be rolled back: what it writes is not known to stay.
    const bool in_transaction = context.journal && !context.journal->transactions.empty();
    if (!in_transaction && folder == workspace.ws_cls_on_disk_folder && saves == workspace.ws_cls_on_disk) return true;
    const bool saved = kez_ws_cl_db_save(saves, folder);
    workspace.ws_cls_on_disk_folder = saved && !in_transaction ? folder : std::string();
    workspace.ws_cls_on_disk = saved && !in_transaction ? std::move(saves) : std::vector<Kez_Workspace_Changelist_Save>();
    return saved;
}

bool kez_workspace_load_changelists(Kez_Client &client) {
    const auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return false;
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    std::vector<Kez_Workspace_Changelist_Save> saves;
    const std::string folder = kez_client_get_branch_path_talloc(client, "");
    const bool exists = durable_file::exists(tprint("%0%", folder, KEZ_WS_CLS_FILE_NAME));
    const bool loaded = kez_ws_cl_db_load(saves, folder);
    workspace.ws_cls_on_disk_folder = loaded && exists ? folder : std::string();
    workspace.ws_cls_on_disk = loaded && exists ? saves : std::vector<Kez_Workspace_Changelist_Save>();
    for (Kez_Workspace_Changelist_Save &save : saves) {
        Kez_Workspace_Changelist &ws_cl = workspace.ws_changelists.emplace_back();
        ws_cl.id = save.id;
        ws_cl.shelf_id = save.shelf_id;
        ws_cl.comment = std::move(save.comment);
        ws_cl.ui.is_open = save.is_open;
        for (std::string_view path : save.file_paths) {
            const bool manual = path.starts_with('!');
            if (manual) path.remove_prefix(1);
            Kez_Workspace_File_Cached_Data recorded;
            recorded.transient_data.ws_cl_id = save.id;
            recorded.fs_data.no_commit = manual ? Kez_No_Commit::MANUAL : Kez_No_Commit::NONE;
            const uint32_t asset_id = kez_project_get_asset_id(*project, path, /*is_relative_path_norm=*/true);
            if (asset_id != 0) {
                auto cached = db.cl_assets_data.find(asset_id);
                if (cached != db.cl_assets_data.end()) cached->second.transient_data.ws_cl_id = save.id;
                else db.cl_assets_data.emplace(asset_id, recorded);
            } else if (!path.empty()) {
                const std::string_view key = string_cache_get(&client.string_cache, path);
                auto [at, added] = db.untracked_assets_data.emplace(key, recorded);
                if (!added) {
                    recorded.relative_path = at->second.relative_path;  // its reference stays with it
                    at->second = recorded;
                    string_cache_release(&client.string_cache, key);  // the key already holds one
                }
            }
        }
    }
    if (!workspace.ws_changelists.empty() && !kez_workspace_get_changelist(workspace, workspace.default_ws_cl_id))
        kez_workspace_create_changelist(workspace, true);
    // The server keeps a shelf that a workspace touches within its storage maintenance's age. Mended: changelists that
    // loaded after the project sync had synced the linked shelves were never synced, so a linked shelf looked unused.
    if (kez_client_is_connected(client)) {
        for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists)
            if (ws_cl.shelf_id.cl_id != 0) kez_client_shelve_sync(client, ws_cl.shelf_id.cl_id, Kez_Post_Shelve_Options{});
    }
    return true;
}

// ---- ignore patterns ------------------------------------------------------------------------------------------------

void kez_ws_file_db_add_ignore(Kez_Workspace &workspace, std::string_view ignore_entry_str) {
    if (!kez_workspace_append_ignore(workspace, ignore_entry_str)) return;
    if (Kez_Client *client = workspace.owner) {
        kez_client_reconcile_cancel(*client);
        kez_client_request_reconcile(*client, Kez_Reconcile_Type::FULL, false, nullptr);
    }
}

// ---- view state -----------------------------------------------------------------------------------------------------

void kez_workspace_set_hovered_ws_file(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                       Kez_Shelf_Id shelf_id, Kez_Workspace_Changelist *ws_cl) {
    Kez_Workspace_Ui *ui = workspace.ui.get();
    if (!ui) return;
    ui->hovered_ws_file = ws_file.id;
    ui->hovered_ws_file_shelf_id = shelf_id;
    ui->hovered_ws_file_is_history = !ws_cl && shelf_id.cl_id != 0;
    if (shelf_id.cl_id != 0 || ws_file.asset_id == 0 || !workspace.owner) return;
    auto [branch, project] = kez_client_get_branch(*workspace.owner);
    if (!branch || !project) return;
    Kez_Shelf_Id shown = shelved_revision_of(workspace, *project, ws_file);
    if (shown.cl_id == 0) shown = workspace_revision_of(workspace, *branch, ws_file.asset_id);
    ui->hovered_ws_file_shelf_id = shown;
}

// ---- printing -------------------------------------------------------------------------------------------------------

std::string_view kez_ws_file_conflict_str_no_alloc(Kez_Client &client, const Kez_Workspace_File &ws_file) {
    switch (kez_client_get_conflict(client, &ws_file).state) {
    case Kez_Conflict_State::NEEDS_RESOLVING: return "[!?]";
    case Kez_Conflict_State::RESOLVED_OURS: return "[!o]";
    case Kez_Conflict_State::RESOLVED_THEIRS: return "[!t]";
    case Kez_Conflict_State::RESOLVED_MANUAL: return "[!m]";
    case Kez_Conflict_State::NONE: break;
    }
    return {};
}

void kez_print_ws_file_to_builder(String_Builder &sb, Kez_Workspace &workspace, const Kez_Workspace_File &ws_file) {
    const std::string_view conflict =
        workspace.owner ? kez_ws_file_conflict_str_no_alloc(*workspace.owner, ws_file) : std::string_view();
    sb.append("   ");
    sb.append(kez_ws_file_status_str_no_alloc(ws_file));
    sb.append(kez_ws_file_lock_str_no_alloc(ws_file));
    sb.append(conflict);
    sb.append(" ");
    sb.append(ws_file.relative_path);
    sb.append("\n");
}

void kez_ws_cl_print(Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl, String_Builder &sb,
                     int64_t max_entries) {
    sb.append(tprint("%: ", ws_cl.id));
    if (ws_cl.shelf_id.cl_id != 0) {
        sb.append(kez_shelf_id_tprint(ws_cl.shelf_id));
        Kez_Project *project = workspace.owner ? kez_client_get_branch(*workspace.owner).second : nullptr;
        const Kez_Changelist *cl = project ? kez_project_get_cl(*project, ws_cl.shelf_id.cl_id) : nullptr;
        if (cl && cl->num_revisions > ws_cl.shelf_id.cl_revision) sb.append(" (outdated)");
        sb.append(" ");
    }
    const Kez_Ws_Cl_Comment_Line line = kez_ws_cl_get_comment_one_line_talloc(ws_cl, false);
    sb.append(line.text);
    if (line.cut) sb.append("(+)");
    sb.append("\n");
    if (ws_cl.files.empty()) {
        sb.append("   (empty)\n");
        return;
    }
    const int64_t count = static_cast<int64_t>(ws_cl.files.size());
    const int64_t shown = max_entries < 0 ? count : std::min(count, max_entries);
    for (int64_t i = 0; i < shown; i++)
        if (const Kez_Workspace_File *ws_file = get(workspace, ws_cl.files[static_cast<size_t>(i)]))
            kez_print_ws_file_to_builder(sb, workspace, *ws_file);
    if (max_entries > 0 && shown < count) sb.append(tprint("   +%\n", count - shown));
}
