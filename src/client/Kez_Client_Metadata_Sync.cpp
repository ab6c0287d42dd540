// The client's mirror of the server's metadata kept in step with the server: the admin-log sync and the replay of its
// actions on the copies of users, projects, branches and tags, and the project sync with its changelists, asset paths
// and branch heads. The other answers that change the mirror are in Kez_Client_Metadata.cpp. See Kez_Client.h.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Admin_Log.h"
#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Utils.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Context.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// A scoped enum has no `&` of its own, hence the casts. A flag with the value 0 would never count
// as set.
bool has_flag(Kez_Client_Print_Mask mask, Kez_Client_Print_Mask flag) {
    return (static_cast<int64_t>(mask) & static_cast<int64_t>(flag)) != 0;
}

// A journal transaction of the context's journal (none without one), committed by `commit` and aborted otherwise.
class Client_Transaction {
public:
    // The journal is remembered at the start, so the destructor and `commit` close the transaction
    // on the journal that opened it, even if the context holds another one by then.
    explicit Client_Transaction(std::string_view name) : journal_(context.journal) {
        if (journal_) journal_push(*journal_, name);
    }
    // Leaving the scope without `commit` aborts. After `commit` the transaction is no longer open,
    // so it is not popped a second time.
    ~Client_Transaction() {
        if (journal_ && open_) journal_pop(*journal_, /*abort=*/true);
    }
    // A copy would share the open transaction and pop it once more.
    Client_Transaction(const Client_Transaction &) = delete;
    Client_Transaction &operator=(const Client_Transaction &) = delete;

    // A transaction that holds no write is closed without the journal's saves: committing it would make nothing
    // durable but the masters themselves (a sync that brought nothing new writes nothing).
    bool commit() {
        // Without a journal there is nothing to commit, and that counts as success; so does a
        // second call.
        if (!journal_ || !open_) return true;
        // Marked closed before the pop, so that the destructor leaves it alone whether or not the
        // pop succeeds.
        open_ = false;
        // The innermost transaction is taken to be this one, so transactions have to be closed in
        // the reverse order of their opening. A recorded sync failure makes it count as not empty:
        // it then goes through the committing pop and is not passed off as a sync that had nothing
        // to write.
        const bool empty = !journal_->transactions.empty() && journal_->transactions.back().file_moves.empty() &&
                           journal_->transactions.back().unsynced_fds.empty() &&
                           !journal_->transactions.back().unsynced_failed;
        return journal_pop(*journal_, /*abort=*/empty);
    }

private:
    Journal *journal_;
    bool open_ = true;
};


std::string project_data_tprint(const Kez_Project_Data &data) {
    String_Builder sb;
    // Printed from the type's description, so the log line follows the fields listed there.
    struct_tprint(&data, dv::type_info<Kez_Project_Data>(), sb, {});
    return sb.take();
}

std::string pointer_tprint(const void *pointer) {
    // Room enough for a 64-bit address with its prefix: 2 + 16 characters and the terminator.
    // `snprintf` would cut a longer form and not overrun.
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// The user record in the generic form: its data and its number of logged-in connections.
std::string user_record_tprint(const Kez_User &user) {
    return tprint("{ data: %; num_connections_logged_in: %; }", kez_user_display_tprint(user.data),
                  user.num_connections_logged_in);
}

using kez_client_metadata_detail::known_user;

// ---- replay ---------------------------------------------------------------------------------------------------------

enum class Project_Save_Mask : uint64_t { NONE = 0, BRANCH_DB = 1, TAG_DB = 2 };

// One project's pending saves. `save_mask` is a union of Project_Save_Mask bits: 1 for the branch
// database, 2 for the tag database, 3 for both.
struct Project_Save {
    uint32_t project_id = 0;
    uint64_t save_mask = 0;
};

// Keeps the list sorted by project id with one entry per project.
void insert_project_id(std::vector<Project_Save> &list, uint32_t project_id, Project_Save_Mask save_mask) {
    // Finds the first entry that is not below the id, which is either the project's own entry or
    // the place to insert it. With projects 2 and 5 listed, project 4 goes in before 5, while a
    // tag change for project 5 turns its mask from 1 into 3.
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Project_Save &entry) { return entry.project_id >= project_id; });
    if (at != list.end() && at->project_id == project_id) {
        at->save_mask |= static_cast<uint64_t>(save_mask);
        return;
    }
    list.insert(at, {project_id, static_cast<uint64_t>(save_mask)});
}

// Ids run from 1 without gaps and match positions in the list, so a list of 3 expects id 4 next.
void log_unexpected_id(std::string_view kind, uint32_t id, size_t held) {
    kez_log(Kez_Log_Level::ERROR, "Received admin log action to add % with id %, but the next id is %, ignoring", kind,
            id, held + 1);
}

// What the replay of one batch has touched. The replay functions mostly change memory and mark it
// here; kez_client_process_admin_actions then saves each touched database once, however many
// actions hit it.
struct Replay {
    Kez_Client &client;
    bool users_changed = false;
    bool projects_changed = false;
    std::vector<Project_Save> saves;
};

// The order of the tests matters. Id 0 is refused first, the bot is handled before any comparison
// with the list because its record lives outside it, then come known ids, then gaps, and what is
// left is exactly the next id.
void replay_user_add(Replay &replay, const Kez_Admin_Action &action) {
    Kez_Client &client = replay.client;
    const Kez_User_Data &data = action.data.user_add;
    Kez_User_Db &db = client.user_db;
    if (data.id == 0) {
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "Received admin log action to add user, however the user didn't have a valid id, which "
                           "should never happen: % (%)",
                           pointer_tprint(&action), kez_user_display_tprint(data));
    } else if (data.id == KEZ_BOT_USER_ID) {
        // Just the data is replaced; the rest of the bot's record stays as it is.
        db.bot.data = data;
        replay.users_changed = true;
    } else if (data.id <= db.users.size()) {
        // User n sits at index n - 1. The held record is kept and printed, so an action seen twice
        // does not overwrite later edits.
        kez_connection_log(client.connection, Kez_Log_Level::WARN,
                           "Received admin log action to add user, however this user already exists in our db, "
                           "ignoring: %",
                           kez_user_display_tprint(db.users[data.id - 1].data));
    } else if (data.id != db.users.size() + 1) {
        // Adding a user past a gap would put it at a position that does not match its id, and
        // lookups by `id - 1` would then hit the wrong record.
        log_unexpected_id("user", data.id, db.users.size());
    } else {
        kez_user_db_add(db, data);
        replay.users_changed = true;
    }
}

void replay_user_edit(Replay &replay, const Kez_Admin_Action &action) {
    Kez_Client &client = replay.client;
    const Kez_User_Data &data = action.data.user_edit;
    Kez_User *user = known_user(client, data.id);
    if (!user) {
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "Received admin log action to edit user, however this user doesn't exists in our db, "
                           "ignoring: %",
                           kez_user_display_tprint(data));
        return;
    }
    // Email, username and role are copied one by one, so other fields of the received record do
    // not reach the copy. A user field that becomes editable has to be added here.
    if (user->data.email != data.email) user->data.email = data.email;
    if (user->data.username != data.username) user->data.username = data.username;
    user->data.role = data.role;
    replay.users_changed = true;
}

void replay_project_add(Replay &replay, const Kez_Admin_Action &action) {
    Kez_Client &client = replay.client;
    const Kez_Project_Data &data = action.data.project_add;
    const size_t held = client.project_db.projects.size();
    // This one test catches both a repeated project and a gap, since anything but the next id is
    // refused. With 2 projects held, ids 2 and 4 are both ignored and 3 is taken.
    if (data.id != held + 1) {
        log_unexpected_id("project", data.id, held);
        return;
    }
    Kez_Project project;
    project.data = data;
    // The path is derived from the id and its folder created before the project joins the list, so
    // later saves for this project have a place to write to.
    project.path = kez_client_get_path_talloc(client, data.id);
    kez_create_directory_recursive(project.path);
    kez_project_db_add(client.project_db, project);
    replay.projects_changed = true;
}

void replay_project_edit(Replay &replay, const Kez_Admin_Action &action) {
    Kez_Client &client = replay.client;
    const Kez_Project_Data &data = action.data.project_edit;
    Kez_Project *project = kez_client_get_project(client, data.id);
    if (!project) {
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "Received admin log action to edit project, however this project doesn't exist in our "
                           "db, ignoring: %",
                           project_data_tprint(data));
        return;
    }
    // Replaces the data alone; the project's path and its branch, tag and changelist databases are
    // kept.
    project->data = data;
    replay.projects_changed = true;
}

void replay_branch_add(Replay &replay, const Kez_Admin_Action &action) {
    Kez_Client &client = replay.client;
    const Kez_Project_Branch_Data &add = action.data.branch_add;
    Kez_Project *project = kez_client_get_project(client, add.project_id);
    if (!project) {
        // What the server sends is checked, never asserted: a failed assertion would stall the client.
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "Received a branch for project %, which does not exist, ignoring", add.project_id);
        return;
    }
    const size_t held = project->branch_db.branches.size();
    // Branch ids are counted per project, again from 1 without gaps, so the check uses this
    // project's own branch list.
    if (add.branch_data.id != held + 1) {
        log_unexpected_id("branch", add.branch_data.id, held);
        return;
    }
    Kez_Branch branch;
    branch.data = add.branch_data;
    // From here on the stored branch is used, not the local one it was made from.
    Kez_Branch *stored = kez_project_add_branch(*project, branch);
    // The branch list is saved later with the batch, whereas the new branch's own files are
    // written right below. Called from the admin-log sync, both happen inside the same
    // transaction.
    insert_project_id(replay.saves, add.project_id, Project_Save_Mask::BRANCH_DB);
    const std::string folder = kez_client_get_path_talloc(client, add.project_id, stored->data.id, "");
    kez_create_directory_recursive(folder);
    kez_branch_save(*stored, folder);
}

void replay_branch_edit(Replay &replay, const Kez_Admin_Action &action) {
    const Kez_Project_Branch_Data &edit = action.data.branch_edit;
    auto [branch, project] = kez_client_get_branch(replay.client, edit.project_id, edit.branch_data.id);
    if (!project || !branch) {
        kez_connection_log(replay.client.connection, Kez_Log_Level::ERROR,
                           "Received an edit of branch % of project %, which does not exist, ignoring",
                           edit.branch_data.id, edit.project_id);
        return;
    }
    // The heads and the load state live outside `data`, so an edit does not disturb them.
    branch->data = edit.branch_data;
    insert_project_id(replay.saves, edit.project_id, Project_Save_Mask::BRANCH_DB);
}

void replay_tag_add(Replay &replay, const Kez_Admin_Action &action) {
    const Kez_Project_Add_Tag &tag = action.data.tag_add;
    Kez_Project *project = kez_client_get_project(replay.client, tag.project_id);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR,
                "Received an admin action to add tag % to a changelist on project id %, but this project doesn't "
                "exist. This should never happen!",
                Escaped{tag.tag_name}, tag.project_id);
        return;
    }
    // A nonzero `cl_id_lost_tag` means the tag moved. It is taken off its old changelist first, so
    // the name does not stand on two. If tag "v1" moves from 12 to 15, the name is removed and
    // then added at 15.
    if (tag.cl_id_lost_tag != 0) kez_project_remove_tag(*project, tag.tag_name);
    kez_project_add_tag(*project, tag.cl_id_has_tag, tag.tag_name);
    insert_project_id(replay.saves, tag.project_id, Project_Save_Mask::TAG_DB);
}

void replay_tag_remove(Replay &replay, const Kez_Admin_Action &action) {
    const Kez_Project_Remove_Tag &tag = action.data.tag_remove;
    Kez_Project *project = kez_client_get_project(replay.client, tag.project_id);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR,
                "Received an admin action to remove tag % from a changelist on project id %, but this project "
                "doesn't exist. This should never happen!",
                Escaped{tag.tag_name}, tag.project_id);
        return;
    }
    kez_project_remove_tag(*project, tag.tag_name);
    // Noted even if the tag was not held; the cost is one more save of the tag database.
    insert_project_id(replay.saves, tag.project_id, Project_Save_Mask::TAG_DB);
}

// ---- admin-log sync: what follows the last part ---------------------------------------------------------------------

// A workspace without a branch on a server of one project with one branch goes onto it.
void auto_switch_to_only_branch(Kez_Client &client) {
    Kez_Workspace &workspace = client.workspace;
    // A workspace that already has a branch is left alone, which makes the function cheap to call
    // at the end of both kinds of sync.
    if (!kez_client_has_workspace(client) || workspace.branch_id != 0) return;
    const std::vector<Kez_Project> &projects = client.project_db.projects;
    if (projects.size() != 1 || projects[0].branch_db.branches.size() != 1) {
        // Mended: a workspace left on no branch said nothing, and the next get blamed the folder.
        const bool is_switching =
            kez_client_request_queue_get(client, Kez_Queued_Request_Type::SWITCH_BRANCH, true) != nullptr;
        // No warning while the server has no project at all, as there is nothing to choose, nor
        // while a branch switch is already queued.
        if (!projects.empty() && !is_switching) {
            kez_log(Kez_Log_Level::WARN,
                    "This workspace is on no branch yet, and the server has more than one to choose from. Choose a "
                    "project and a branch with:\n  switch-branch -project <project> -branch <branch>");
        }
        return;
    }
    kez_log_progress(Kez_Log_Level::INFO,
                     "Connected to a server that only has 1 project and 1 branch, auto switching to it");
    // Both ids are 1 because ids run from 1 without gaps and there is just one project with one
    // branch.
    kez_workspace_switch_branch(workspace, 1, 1, false);
    kez_workspace_save(workspace);
}

void print_users(Kez_Client &client) {
    const Kez_Connection &connection = client.connection;
    kez_connection_log(connection, Kez_Log_Level::INFO, "Users: %", client.user_db.users.size());
    for (const Kez_User &user : client.user_db.users) {
        kez_connection_log(connection, Kez_Log_Level::INFO, "\t%", user_record_tprint(user));
    }
}

void print_projects(Kez_Client &client) {
    const Kez_Connection &connection = client.connection;
    kez_connection_log(connection, Kez_Log_Level::INFO, "Projects: %", client.project_db.projects.size());
    for (const Kez_Project &project : client.project_db.projects) {
        kez_connection_log(connection, Kez_Log_Level::INFO, "  Id: % | Name: % | State: %", project.data.id,
                           Escaped{project.data.name}, project.data.state);
    }
}

void print_branches(Kez_Client &client, std::string_view project_id_or_name) {
    Kez_Project *project = kez_client_get_project_by_id_or_name(client, project_id_or_name);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't find project with id or name '%'", Escaped{project_id_or_name});
        return;
    }
    kez_log(Kez_Log_Level::INFO, "Branches: %", project->branch_db.branches.size());
    for (const Kez_Branch &branch : project->branch_db.branches) {
        kez_log(Kez_Log_Level::INFO, "  Id: % | Name: % | State: %", branch.data.id, Escaped{branch.data.name},
                branch.data.state);
    }
}

void print_tags(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id) {
    Kez_Project *project = nullptr;
    // A project that was named but not found ends here with an error. It does not fall back to the
    // workspace's project, whose tags would be mistaken for the requested ones.
    if (!project_id_or_name.empty()) {
        project = kez_client_get_project_by_id_or_name(client, project_id_or_name);
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "Couldn't find project with id or name '%'", Escaped{project_id_or_name});
            return;
        }
    } else {
        project = kez_client_get_project(client);
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "Workspace does not have any project set");
            return;
        }
    }
    if (cl_id != 0) {
        // With a changelist id, the tags of that changelist go on one line; without one, the whole
        // tag list of the project is printed with the changelist each tag stands on.
        std::span<const std::string> tags = kez_project_get_cl_tags(*project, cl_id);
        if (tags.empty()) {
            kez_log(Kez_Log_Level::INFO, "Changlist % does not exist or doesn't have any tags", cl_id);
            return;
        }
        String_Builder sb;
        sb.append(tprint("Changelist % has % tags: ", cl_id, tags.size()));
        for (size_t i = 0; i < tags.size(); i++) {
            if (i > 0) sb.append(", ");
            // Tag names are free text from the server, so they are escaped before they reach the
            // log.
            append_escaped(sb, tags[i]);
        }
        kez_log(Kez_Log_Level::INFO, "%", sb.take());
        return;
    }
    kez_log(Kez_Log_Level::INFO, "Tags: %", project->tag_db.tags.size());
    for (const Kez_Tag &tag : project->tag_db.tags) {
        kez_log(Kez_Log_Level::INFO, "  % [cl:%]", Escaped{tag.name}, tag.cl_id);
    }
}

// ---- project sync ---------------------------------------------------------------------------------------------------

bool file_exists(const std::string &path) {
    // `stat` follows links and accepts any kind of entry. Whatever makes it fail, a missing
    // permission included, counts as not there.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes the held changelist and the shelf it was committed from.
void save_held_cl(Kez_Project &project, uint32_t cl_id) {
    // The changelist is looked for among the loaded ones only, and nothing is written if it is no
    // longer there. The shelf is updated after the changelist itself.
    auto it = project.cl_db.cls_loaded.find(cl_id);
    if (it == project.cl_db.cls_loaded.end()) return;
    kez_project_save_cl(project, it->second);
    kez_project_update_linked_cl(project, it->second);
}

// Stores the asset paths; a workspace file of the synced workspace project gets the id of a path that was stored.
void store_asset_paths(Kez_Client &client, Kez_Project &project, std::vector<Kez_Asset_Path> &asset_paths) {
    // Compared by address: both lookups have to lead to the same project record in the client's
    // list.
    const bool is_workspace_project = kez_client_get_project(client) == &project;
    for (Kez_Asset_Path &received : asset_paths) {
        // The three values are copied because the record is moved away on the next step but one
        // and is compared against below.
        const uint32_t asset_id = received.asset_id;
        const uint32_t parent_asset_id = received.parent_asset_id;
        const std::string name = received.name;
        kez_project_set_asset_path(project, std::move(received));
        if (asset_id == 0 || !is_workspace_project) continue;
        const Kez_Asset_Path *stored = kez_project_get_asset_path(project, asset_id);
        // The path is read back to see whether it was really stored. If the project holds
        // something else under this id, the workspace file must not be tied to it.
        if (!stored || stored->parent_asset_id != parent_asset_id || stored->name != name) continue;
        const std::string path = kez_project_build_relative_path_norm_alloc(project, asset_id);
        // The workspace may already have a file at that path without knowing its asset id;
        // matching by path gives it the id the server uses.
        if (Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path_norm(client.workspace, path)) {
            ws_file->asset_id = asset_id;
        }
    }
    asset_paths.clear();
}

// Applies one received committed changelist; `continues` when it is the rest of the one held before it.
void apply_received_cl(Kez_Project &project, Kez_Changelist &received, bool continues) {
    Kez_Changelist_Db &db = project.cl_db;
    // Renames and changes are taken out first, so both routes below end in the same append. It
    // also prevents doubling: if an interrupted sync already wrote this changelist, the held
    // record is replaced by one with empty lists and then filled from the parts that arrive now.
    std::vector<Kez_Asset_Rename> renames = std::move(received.committed_revision.renames);
    std::vector<Kez_Asset_Change> changes = std::move(received.committed_revision.changes);
    received.committed_revision.renames.clear();
    received.committed_revision.changes.clear();

    // For a later part of the same changelist the held record is simply extended. If that record
    // cannot be found, the part is treated as a new changelist.
    Kez_Changelist *local = continues ? kez_project_get_cl(project, received.id) : nullptr;
    if (!local) {
        // Taken over whole: a new changelist, a shelf now committed, or one an interrupted sync wrote already.
        const bool known_file = db.cls_loaded.contains(received.id) ||
                                file_exists(kez_project_get_cl_path_talloc(project, received.id, "cl"));
        // The lookup is made only when the changelist is in memory or has a file on disk.
        Kez_Changelist *existing = known_file ? kez_project_get_cl(project, received.id) : nullptr;
        if (existing) {
            *existing = std::move(received);
            // `received` is moved from at this point, which is why the caller notes its id before
            // the call.
            local = existing;
        } else {
            local = kez_project_add_cl(project, received);
        }
        local->sync_state = Kez_Changelist_Sync_State::SYNCED;
        // The bookkeeping moves the heads; an entry the server sent after the commit stays as the server numbered
        // it (a branch's first commit links to its root there, which the copy's new branch does not hold as its
        // head). An entry mirrored while the changelist was still a shelf is never sent again once the shelf is
        // committed under its own id: it takes the bookkeeping, with the root standing as the head of a branch
        // without commits of its own, as on the server.
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, local->id);
        // A nonzero `project_commit_id` marks an entry the server has already numbered as a
        // commit. It is copied by value because the bookkeeping below writes to the entry itself.
        const std::optional<Kez_Changelist_Entry> received_entry =
            entry && entry->project_commit_id != 0 ? std::optional<Kez_Changelist_Entry>(*entry) : std::nullopt;
        Kez_Branch *branch = entry ? kez_project_get_branch(project, entry->branch_id) : nullptr;
        // For a branch with root 40 whose first commit is 57, the head is 0 and becomes 40 before
        // the bookkeeping runs. The root must be lower than the changelist, so that the chain goes
        // back.
        if (!received_entry && branch && branch->info.head_cl_id == 0 && branch->data.root_cl_id != 0 &&
            branch->data.root_cl_id < local->id)
            branch->info.head_cl_id = branch->data.root_cl_id;
        kez_project_set_cl_committed(project, *local);
        // The entry is looked up again and overwritten with the server's version; the moved heads
        // stay.
        if (received_entry) *kez_project_get_cl_entry(project, local->id) = *received_entry;
    }
    std::vector<Kez_Asset_Rename> &local_renames = local->committed_revision.renames;
    std::vector<Kez_Asset_Change> &local_changes = local->committed_revision.changes;
    // Appended in order of arrival, so a changelist split over several parts ends up in the order
    // in which it was sent.
    local_renames.insert(local_renames.end(), std::make_move_iterator(renames.begin()),
                         std::make_move_iterator(renames.end()));
    local_changes.insert(local_changes.end(), std::make_move_iterator(changes.begin()),
                         std::make_move_iterator(changes.end()));
}

// Gives two independent warnings: one on the share of the storage limit that is used, one on the
// free space left. A limit or a threshold of 0 or less switches its check off.
void storage_warnings(Kez_Client &client, const Kez_Project_Sync_Response &answer) {
    const int64_t limit = client.server_stats.storage_limit_bytes;
    const int64_t total = client.server_storage_bytes_cached;
    if (limit > 0) {
        // Converted to float before dividing, as an integer division would give 0 below the limit.
        // With a limit of 100, a total of 95 gives 0.95 and the warning, 100 gives the error, and
        // 90 is not above 0.9 and stays quiet.
        const float used = static_cast<float>(total) / static_cast<float>(limit);
        if (used >= 1.0f) {
            kez_log(Kez_Log_Level::ERROR,
                    "Server has used all of its storage (% / %), no more content can be pushed to the server until "
                    "the storage is increased or space is freed",
                    kez_size_tprint(total), kez_size_tprint(limit));
        } else if (used > 0.9f) {
            kez_log(Kez_Log_Level::WARN,
                    "Server has used % of its storage (% / %), please increase the storage or perform server "
                    "maintenance before using all the space to prevent disruption",
                    kez_percentage_tprint(used, 2), kez_size_tprint(total), kez_size_tprint(limit));
        }
    }
    if (answer.server_storage_warning_free_bytes > 0 &&
        answer.server_storage_free_bytes < answer.server_storage_warning_free_bytes) {
        kez_log(Kez_Log_Level::WARN,
                "Server has crossed the free storage space warning, it has % available (warning set to %)",
                kez_size_tprint(answer.server_storage_free_bytes),
                kez_size_tprint(answer.server_storage_warning_free_bytes));
    }
}

// The first-use files are written at the workspace root through a temporary file renamed over the name, so that a
// link standing there is replaced, never followed.
void write_default_ignore(Kez_Client &client) {
    const std::string path = kez_workspace_get_path_talloc(client.workspace, ".kez_ignore");
    const std::string temp = kez_client_get_path_talloc(client, "kez_ignore.tmp");
    // The rename is tried only after the temporary file was written, so a half-written file does
    // not take the name.
    if (durable_file::write_new(temp, KEZ_DEFAULT_IGNORE_TEXT, KEZ_FILE_MODE_DEFAULT) != durable_file::Status::OK ||
        !durable_file::rename_over(temp, path)) {
        // Reached when either step failed, so no temporary file is left behind.
        durable_file::remove(temp);
        kez_log(Kez_Log_Level::ERROR,
                "Failed to create %, please make sure you have space and permissions to write this file.", path);
    }
}

void write_default_config(Kez_Client &client) {
    const std::string path = kez_workspace_get_path_talloc(client.workspace, ".kez_config");
    if (durable_file::entry_at(path) == durable_file::Entry::OTHER) durable_file::remove(path);  // a link goes
    kez_workspace_create_default_config(client.workspace);
}

void first_use_defaults(Kez_Client &client, const Kez_Project &project) {
    Kez_Workspace &workspace = client.workspace;
    // Patterns are judged by the entries the workspace has loaded, the config by what stands on
    // disk. An ignore file without a pattern therefore counts as none, and a config that is not a
    // plain file counts as missing.
    const bool has_patterns = !workspace.ws_file_db.ignore_entries.empty();
    const bool has_config =
        durable_file::entry_at(kez_workspace_get_path_talloc(workspace, ".kez_config")) == durable_file::Entry::FILE;
    constexpr std::string_view LINE_ONE = "% doesn't have any changelist committed, adding default % for convenience";
    if (!has_patterns && !has_config) {
        kez_log_progress(Kez_Log_Level::INFO,
                         "% doesn't have any changelist committed, adding default % and % for convenience",
                         Escaped{project.data.name}, ".kez_ignore", ".kez_config");
        write_default_ignore(client);
        write_default_config(client);
    } else if (!has_config) {
        kez_log_progress(Kez_Log_Level::INFO, LINE_ONE, Escaped{project.data.name}, ".kez_config");
        write_default_config(client);
    } else if (!has_patterns) {
        kez_log_progress(Kez_Log_Level::INFO, LINE_ONE, Escaped{project.data.name}, ".kez_ignore");
        write_default_ignore(client);
    }
}

// The last part of a project sync.
void finish_project_sync(Kez_Client &client, Kez_Project &project, Kez_Branch *client_branch,
                         Kez_Project_Sync_Request &sync, Kez_Project_Sync_Response &answer) {
    // Runs once per sync, after the last part was applied. The order is: work out what changed,
    // store it in one transaction, bring the workspace in line, report, then start the follow-up
    // requests, which rely on the finished mirror.
    Kez_Changelist_Db &db = project.cl_db;
    client.server_storage_bytes_cached = answer.server_storage_bytes;
    client.server_stats.storage_limit_bytes = answer.server_storage_limit_bytes;
    client.server_stats.storage_free_bytes = answer.server_storage_free_bytes;

    // The workspace may have changed branch while the request was out. The stable head in the
    // answer belongs to the branch named in the request, so it is applied only if that is still
    // the current one.
    const bool is_named_branch = client_branch && client_branch->project_id == sync.project_id &&
                                 client_branch->data.id == sync.client_branch_id;
    std::vector<uint32_t> branches_to_save;
    const auto list_branch = [&](uint32_t branch_id) {
        // Several commits on one branch should cause one save, so a branch is listed once.
        if (std::find(branches_to_save.begin(), branches_to_save.end(), branch_id) == branches_to_save.end())
            branches_to_save.push_back(branch_id);
    };

    // Compared with the stable head the branch holds: the request's copy of it is not filled by its sender.
    bool stable_moved = false;
    if (is_named_branch && answer.client_branch_stable_cl_id != client_branch->info.stable_head_cl_id) {
        const uint32_t old_head = client_branch->info.stable_head_cl_id;
        const uint32_t new_head = answer.client_branch_stable_cl_id;
        // The stable head went back, say from 30 to 20, so changelist 30 may have lost its stable
        // state. It is queued to be asked for again.
        if (new_head < old_head && kez_project_get_cl_entry(project, old_head)) {
            if (Kez_Project *workspace_project = kez_client_get_project(client))
                workspace_project->cl_db.cl_ids_need_query.push(old_head);
        }
        client_branch->info.stable_head_cl_id = new_head;
        // Keeps the entry in step with the head, which should name a stable changelist.
        if (Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, new_head))
            entry->stable_state = Kez_Stable_State::STABLE;
        list_branch(client_branch->data.id);
        stable_moved = true;
    }
    // The figures noted in the request are compared with both the answer and the copy. The last
    // comparison catches changelists that the parts added even when the answer's own figures match
    // the request.
    const bool moved = answer.last_cl_id != sync.last_cl_id || stable_moved || answer.head_cl_id != sync.head_cl_id ||
                       db.last_synced_cl_id != sync.last_cl_id;
    if (moved) {
        uint32_t cl_id = answer.head_cl_id;
        // Walks the project's commits from the new head back to the old one to collect the
        // branches they touched. If the head went from 10 to 14 and the chain is 14, 12, 10, then
        // 14 and 12 are visited and the loop ends at 10. The upper bound guards the access at
        // `cl_id - 1`.
        while (cl_id > sync.head_cl_id && cl_id <= db.cl_entries.size()) {
            const Kez_Changelist_Entry &entry = db.cl_entries[cl_id - 1];
            // An entry without a commit number has no previous commit to follow, so the walk ends
            // there.
            if (entry.project_commit_id == 0) break;
            list_branch(entry.branch_id);
            if (entry.project_prev_committed_cl_id >= cl_id) break;  // a chain must go back
            cl_id = entry.project_prev_committed_cl_id;
        }
    }

    // Everything the parts applied becomes the mirror at once, or not at all.
    Client_Transaction transaction(JOURNAL_TRANSACTION_PROJECT_SYNC);
    // The parts leave the last changelist unsaved in case more of it follows. After the final part
    // nothing can follow, so it is written now.
    if (sync.cl_id_still_not_saved != 0) {
        save_held_cl(project, sync.cl_id_still_not_saved);
        sync.cl_id_still_not_saved = 0;
    }
    kez_create_directory_recursive(project.path);
    // Saved even when no changelist moved, because asset paths can arrive without one.
    kez_project_save_asset_path_db(project);
    if (moved) {
        kez_project_save_cl_db(project);
        for (uint32_t branch_id : branches_to_save) {
            Kez_Branch *branch = kez_project_get_branch(project, branch_id);
            if (!branch) continue;
            const std::string folder = kez_project_get_branch_path_talloc(project, branch_id);
            kez_branch_save(*branch, folder);
            // The response handler loads a branch before it updates its asset database, so one
            // that is not loaded received nothing from this sync and has nothing to write.
            if (branch->load_state == Kez_Branch_Load_State::LOADED) kez_asset_db_save(branch->asset_db, folder);
        }
    }
    if (!transaction.commit()) kez_log(Kez_Log_Level::ERROR, "Failed to flush journal transations");

    Kez_Workspace &workspace = client.workspace;
    const bool is_workspace_project = kez_client_has_workspace(client) && workspace.project_id == sync.project_id;
    // A workspace that committed moves up to its commit once the copy knows it directly follows
    // the current changelist. At 20 with commit 23 recorded, it moves to 23 if the previous commit
    // of 23 is 20. If 22 came in between, it stays at 20, as it lacks the files of 22. With
    // several commits recorded it is not moved here.
    if (is_workspace_project && workspace.committed_cl_ids.size() == 1) {
        const uint32_t committed = workspace.committed_cl_ids[0];
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, committed);
        if (entry && entry->prev_committed_cl_id == workspace.current_cl_id)
            kez_client_set_current_cl_id(client, committed);
    }
    // Comes after the move to the new changelist, so the files are compared with the right one.
    if (kez_client_has_workspace(client)) kez_workspace_update_assets(workspace, false);

    kez_log_progress(Kez_Log_Level::INFO, "Finished syncing project %", Escaped{project.data.name});
    storage_warnings(client, answer);

    if (is_named_branch) {
        const Kez_Branch_Info &info = client_branch->info;
        if (info.head_cl_id != 0) {
            kez_log_progress(Kez_Log_Level::INFO, "Latest changelist for branch % is %",
                             Escaped{client_branch->data.name}, kez_cl_id_tprint(info.head_cl_id));
            if (info.stable_head_cl_id != 0) {
                kez_log_progress(Kez_Log_Level::INFO, "Latest stable changelist for branch % is %",
                                 Escaped{client_branch->data.name}, kez_cl_id_tprint(info.stable_head_cl_id));
            }
        } else {
            kez_log_progress(Kez_Log_Level::INFO, "Branch % has no changelists committed",
                             Escaped{client_branch->data.name});
        }
    }
    // May put the workspace on a project and branch, so it has to run before the next check, which
    // reads the workspace's project id afresh.
    auto_switch_to_only_branch(client);

    // Looked up again after the steps above. Head 0 means the project has no commit yet, the one
    // case in which the default files are offered.
    Kez_Project *synced = kez_client_get_project(client, sync.project_id);
    if (synced && kez_client_has_workspace(client) && workspace.project_id == sync.project_id &&
        synced->cl_db.head_cl_id == 0) {
        first_use_defaults(client, *synced);
    }
    kez_client_plugin_notification_workspace_info(client);
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
        // Workspace changelists with shelf id 0 have no shelf to fetch.
        if (ws_cl.shelf_id.cl_id != 0) kez_client_shelve_sync(client, ws_cl.shelf_id.cl_id, Kez_Post_Shelve_Options{});
    }
    // Mended: a reconcile that ran before this sync took the files of a commit the workspace had recorded (the run
    // that committed was stopped before its own sync) for new ones, and the next commit sent them again. They are
    // looked at again now that the copy knows the commit; queued requests wait for it.
    if (client.reconciled_before_held_cls_synced && is_workspace_project && !kez_client_holds_unsynced_cl(client)) {
        // Cleared before the request is made, so the next project sync does not start the same
        // full reconcile again.
        client.reconciled_before_held_cls_synced = false;
        kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
        kez_client_reconcile_due_now(client);
    }
}

} // namespace

// ---- admin-log sync -------------------------------------------------------------------------------------------------

void kez_client_process_admin_actions(Kez_Client &client, const std::vector<Kez_Admin_Action> &actions) {
    // Replays the actions on the mirror and then saves what they touched. It opens no transaction
    // of its own; the admin-log handler wraps it in one, and another caller has to do the same if
    // the saves are to take effect together.
    if (actions.empty()) return;
    Replay replay{client, false, false, {}};
    // The actions must be replayed in log order: a branch needs its project and a tag move builds
    // on the tag's earlier place, and the id checks accept just the next id.
    for (const Kez_Admin_Action &action : actions) {
        switch (action.type) {
        case Kez_Admin_Action_Type::USER_ADD: replay_user_add(replay, action); break;
        case Kez_Admin_Action_Type::USER_EDIT: replay_user_edit(replay, action); break;
        case Kez_Admin_Action_Type::PROJECT_ADD: replay_project_add(replay, action); break;
        case Kez_Admin_Action_Type::PROJECT_EDIT: replay_project_edit(replay, action); break;
        case Kez_Admin_Action_Type::BRANCH_ADD: replay_branch_add(replay, action); break;
        case Kez_Admin_Action_Type::BRANCH_EDIT: replay_branch_edit(replay, action); break;
        case Kez_Admin_Action_Type::TAG_ADD: replay_tag_add(replay, action); break;
        case Kez_Admin_Action_Type::TAG_REMOVE: replay_tag_remove(replay, action); break;
        // These actions change nothing in the client's mirror. They are listed without a default
        // case, so the compiler can point out a type added later.
        case Kez_Admin_Action_Type::USER_RESET_PASSWORD:
        case Kez_Admin_Action_Type::CL_EDITED:
        case Kez_Admin_Action_Type::WHITELIST_ADD:
        case Kez_Admin_Action_Type::WHITELIST_REMOVE:
        case Kez_Admin_Action_Type::BLACKLIST_ADD:
        case Kez_Admin_Action_Type::BLACKLIST_REMOVE: break;
        }
    }
    const std::string folder = kez_client_get_path_talloc(client, "");
    if (replay.users_changed) kez_user_db_save(client.user_db, folder);
    if (replay.projects_changed) kez_project_db_save(client.project_db, folder);
    // `saves` has one entry per project, so each project is looked up once and its databases are
    // written at most once for the batch.
    for (const Project_Save &save : replay.saves) {
        Kez_Project *project = kez_client_get_project(client, save.project_id);
        if (!project) continue;
        if (save.save_mask & static_cast<uint64_t>(Project_Save_Mask::BRANCH_DB)) kez_project_save_branch_db(*project);
        if (save.save_mask & static_cast<uint64_t>(Project_Save_Mask::TAG_DB)) kez_project_save_tag_db(*project);
    }
}

// Returns false while more parts are expected and true when the request is done, which includes
// the case where the connection was closed.
bool kez_client_handle_admin_log_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                               Kez_Command_Response &response) {
    Kez_Admin_Log_Sync_Request &sync = request.data.admin_log_sync;
    Kez_Admin_Log_Sync_Response &answer = response.data.admin_log_sync;
    // Taken before the actions are moved into the log, as the list is empty afterwards and the
    // count is needed several times below.
    const size_t received = answer.actions.size();
    if (received > 0) {
        // The copies and the log are stored in one transaction. If the log alone were stored, the
        // next sync could count actions as received whose effect the copies lack. The block ends
        // it before anything below can start other work.
        Client_Transaction transaction(JOURNAL_TRANSACTION_ADMIN_LOG_SYNC);
        kez_client_process_admin_actions(client, answer.actions);
        kez_admin_log_write(client.admin_log, std::move(answer.actions));
        answer.actions.clear();
        if (!transaction.commit()) kez_log(Kez_Log_Level::ERROR, "Failed to flush journal transations");
    }
    // Counted on the request, not on the log: a log whose write failed must not keep the request waiting for parts
    // the server will never send.
    sync.client_actions_count += static_cast<int64_t>(received);
    // If the client began with 10 actions, the server has 25 and a part brings 10, then 20 is
    // still short and the request waits; a further 5 completes it.
    if (sync.client_actions_count < answer.server_actions_count) return false;

    // Mended: a server that announced a change before every answer, and had none to send, kept a command syncing
    // until it was killed.
    if (received > 0) {
        client.empty_announced_admin_log_syncs = 0;
    } else if (client.is_admin_log_change_announced) {
        client.empty_announced_admin_log_syncs++;
    }
    // The finished sync has answered the announcement. Left set, it would make a later sync that
    // brings nothing count as announced.
    client.is_admin_log_change_announced = false;
    // Disconnects when the count goes past the bound, not when it reaches it: with a bound of 3,
    // the fourth empty sync in a row ends the connection.
    if (client.empty_announced_admin_log_syncs > KEZ_CLIENT_MAX_EMPTY_ANNOUNCED_ADMIN_LOG_SYNCS) {
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "The server announced ADMIN_LOG_CHANGED before % admin log syncs in a row and none brought "
                           "an action; disconnecting",
                           client.empty_announced_admin_log_syncs);
        // The next connection starts counting from zero.
        client.empty_announced_admin_log_syncs = 0;
        kez_connection_disconnect(&client.connection);
        return true;
    }

    if (received > 0) {
        kez_connection_log_progress(client.connection, Kez_Log_Level::INFO,
                                    "Finished syncing admin log (received % actions)", received);
    } else {
        kez_connection_log_progress(client.connection, Kez_Log_Level::INFO,
                                    "Finished syncing admin log, nothing received");
    }
    // Runs before the project sync is considered below, since it may give the workspace the
    // project and branch that check asks for.
    auto_switch_to_only_branch(client);
    // The lists are printed after the replay, so they show the state the sync has just brought.
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::USERS)) print_users(client);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::PROJECTS)) print_projects(client);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::BRANCHES)) print_branches(client, sync.project_id_or_name);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::TAGS)) {
        print_tags(client, sync.project_id_or_name, sync.cl_id);
    }
    kez_client_plugin_notification_workspace_info(client);
    // Chains the two syncs: the project list is now current, so the project's changelists can be
    // fetched. A workspace without a project or branch has nothing to fetch.
    if (sync.sync_project && kez_client_has_workspace(client) && client.workspace.project_id != 0 &&
        client.workspace.branch_id != 0) {
        kez_client_sync_project(client, client.workspace.project_id);
    }
    return true;
}

// ---- project sync ---------------------------------------------------------------------------------------------------

bool kez_client_holds_unsynced_cl(Kez_Client &client) {
    // Tells whether the workspace stands on, or has recorded, a commit that the mirror does not
    // know yet. finish_project_sync holds its late reconcile back while this is true.
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return false;
    const auto is_unsynced = [&](uint32_t cl_id) {
        const Kez_Changelist_Entry *entry = cl_id != 0 ? kez_project_get_cl_entry(*project, cl_id) : nullptr;
        // Id 0 means no changelist and counts as synced. Any other id is unsynced if its entry is
        // missing or has no commit number yet, as with a shelf whose commit was not mirrored.
        return cl_id != 0 && (!entry || entry->project_commit_id == 0);
    };
    const Kez_Workspace &workspace = client.workspace;
    return is_unsynced(workspace.current_cl_id) ||
           std::any_of(workspace.committed_cl_ids.begin(), workspace.committed_cl_ids.end(), is_unsynced);
}

// Applies one part of a project sync and returns true when the request is done. State carried
// between parts is in the request: `cl_id_still_not_saved` names the last changelist received,
// which is kept in memory because the next part may bring more of its changes.
bool kez_client_handle_project_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                             Kez_Command_Response &response) {
    Kez_Project_Sync_Request &sync = request.data.project_sync;
    Kez_Project_Sync_Response &answer = response.data.project_sync;
    Kez_Project *project = kez_client_get_project(client, sync.project_id);
    // Without the project there is nothing to apply this or a later part to, so the request ends.
    if (!project) return true;

    store_asset_paths(client, *project, answer.asset_paths);
    Kez_Branch *client_branch = nullptr;
    // Set only if the synced project is the workspace's; for another project, finish_project_sync
    // gets null and leaves the branch-specific work out.
    if (kez_client_get_project(client) == project) client_branch = kez_client_get_branch(client).first;

    // Entries go in before the changelists, because the loop below refuses a changelist whose id
    // lies beyond the entries held.
    if (!answer.cl_entries.empty()) kez_project_add_cl_entries(*project, answer.cl_entries);

    // The changelists this part saves are written as one transaction: their files take effect together, under one
    // batch of syncs, before the end of the sync writes the database that names them.
    std::vector<Kez_Changelist> &cls = answer.cls;
    std::optional<Client_Transaction> transaction;
    // Opened only when this part can lead to a write. It is committed before finish_project_sync
    // opens its own, so the two do not nest.
    if (!cls.empty() || sync.cl_id_still_not_saved != 0) transaction.emplace(JOURNAL_TRANSACTION_PROJECT_SYNC);
    // The held changelist is complete if this part brings none or begins with a different one. For
    // example, with 12 held and a part starting at 13, 12 is written here; if the part starts at
    // 12, it stays in memory to be extended.
    if (sync.cl_id_still_not_saved != 0 && (cls.empty() || cls.front().id != sync.cl_id_still_not_saved)) {
        save_held_cl(*project, sync.cl_id_still_not_saved);
        sync.cl_id_still_not_saved = 0;
    }
    Kez_Branch *branch = client_branch;
    for (Kez_Changelist &received : cls) {
        // Entries are found by `id - 1`, so an id of 0 or one past the end would reach outside the
        // list.
        if (received.id == 0 || received.id > project->cl_db.cl_entries.size()) {
            kez_log(Kez_Log_Level::ERROR, "Received changelist % of project % without its entry, ignoring",
                    received.id, Escaped{project->data.name});
            continue;
        }
        const bool continues = sync.cl_id_still_not_saved == received.id;
        // Applying a changelist moves the head, so one at or below it has been handled before and
        // is skipped. The rest of the held changelist is exempt, as its own first part has already
        // moved the head to it.
        if (!continues && received.id <= project->cl_db.head_cl_id) {
            kez_log(Kez_Log_Level::ERROR, "Received changelist % of project % that is not past its head %, ignoring",
                    received.id, Escaped{project->data.name}, project->cl_db.head_cl_id);
            continue;
        }
        // Neighbouring changelists often share a branch, so the lookup is repeated only when the
        // branch differs.
        if (!branch || branch->data.id != received.branch_id) {
            branch = kez_project_get_branch(*project, received.branch_id);
        }
        if (branch) {
            // The branch's asset database has to be in memory before it can be updated, so it is
            // loaded the first time a changelist touches it.
            if (branch->load_state != Kez_Branch_Load_State::LOADED) {
                kez_branch_init(*branch, *project, kez_project_get_branch_path_talloc(*project, branch->data.id));
            }
            assert_and_break(branch->load_state == Kez_Branch_Load_State::LOADED, "Branch % could not be loaded",
                             branch->data.id);
            // Must come before apply_received_cl, which moves the renames and changes out of
            // `received`. Each part holds just its own share of them, so no change is applied
            // twice.
            kez_asset_db_update_from_cl(branch->asset_db, received);
        }
        // Another changelist has begun, so the one held until now is complete and can be written.
        if (sync.cl_id_still_not_saved != 0 && !continues) save_held_cl(*project, sync.cl_id_still_not_saved);
        // Copied because apply_received_cl may move the record away, leaving its fields
        // unreliable.
        const uint32_t cl_id = received.id;
        apply_received_cl(*project, received, continues);
        sync.cl_id_still_not_saved = cl_id;
    }
    cls.clear();
    if (transaction && !transaction->commit()) kez_log(Kez_Log_Level::ERROR, "Failed to flush journal transations");

    // Until the last part arrives, the changelist database and the branches stay unsaved on disk.
    // A sync that is stopped midway is picked up again by apply_received_cl, which recognises
    // changelists that were already written.
    if (!answer.finished) return false;
    finish_project_sync(client, *project, client_branch, sync, answer);
    return true;
}
