// The client's mirror of the server's metadata: the admin-log sync and the replay of its actions, the project sync
// with its changelists and branch heads, the other metadata answers, the changelist sync queries of the idle tick,
// the statistics polling, the branch switch kind, and the answers of the server's administration. See Kez_Client.h.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Command_Flags.h"
#include "Kez_File_System.h"
#include "Kez_Firewall.h"
#include "Kez_Flags.h"
#include "Kez_Network.h"
#include "Kez_Utils.h"
#include "Kez_Vault.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Context.h"
#include "Runtime/Escape.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

bool has_flag(Kez_Client_Print_Mask mask, Kez_Client_Print_Mask flag) {
    return (static_cast<int64_t>(mask) & static_cast<int64_t>(flag)) != 0;
}

// A journal transaction of the context's journal (none without one), committed by `commit` and aborted otherwise.
class Client_Transaction {
public:
    explicit Client_Transaction(std::string_view name) : journal_(context.journal) {
        if (journal_) journal_push(*journal_, name);
    }
    ~Client_Transaction() {
        if (journal_ && open_) journal_pop(*journal_, /*abort=*/true);
    }
    Client_Transaction(const Client_Transaction &) = delete;
    Client_Transaction &operator=(const Client_Transaction &) = delete;

    // A transaction that holds no write is closed without the journal's saves: committing it would make nothing
    // durable but the masters themselves (a sync that brought nothing new writes nothing).
    bool commit() {
        if (!journal_ || !open_) return true;
        open_ = false;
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
    struct_tprint(&data, dv::type_info<Kez_Project_Data>(), sb, {});
    return sb.take();
}

std::string pointer_tprint(const void *pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

} // namespace

std::string_view kez_user_role_display_name(Kez_User_Role role) {
    switch (role) {
    case Kez_User_Role::INACTIVE: return "Inactive";
    case Kez_User_Role::GUEST: return "Guest";
    case Kez_User_Role::NORMAL: return "Normal";
    case Kez_User_Role::BOT: return "Bot";
    case Kez_User_Role::MANAGER: return "Manager";
    case Kez_User_Role::ADMIN: return "Admin";
    }
    return "Unknown";
}

std::string kez_user_display_tprint(const Kez_User_Data &data) {
    const std::string who = data.id == 0 ? std::string("[user:unknown]") : kez_user_id_tprint(data.id);
    return tprint("% = {%, %, %}", who, Escaped{data.email}, Escaped{data.username},
                  kez_user_role_display_name(data.role));
}

namespace {

// The user record in the generic form: its data and its number of logged-in connections.
std::string user_record_tprint(const Kez_User &user) {
    return tprint("{ data: %; num_connections_logged_in: %; }", kez_user_display_tprint(user.data),
                  user.num_connections_logged_in);
}

// A user named by id: the bot, or 1 up to the number of users; none otherwise.
Kez_User *known_user(Kez_Client &client, uint32_t user_id) {
    if (user_id == KEZ_BOT_USER_ID) return &client.user_db.bot;
    if (user_id == 0 || user_id > client.user_db.users.size()) return nullptr;
    return &client.user_db.users[user_id - 1];
}


// ---- replay ---------------------------------------------------------------------------------------------------------

enum class Project_Save_Mask : uint64_t { NONE = 0, BRANCH_DB = 1, TAG_DB = 2 };

struct Project_Save {
    uint32_t project_id = 0;
    uint64_t save_mask = 0;
};

// Keeps the list sorted by project id with one entry per project.
void insert_project_id(std::vector<Project_Save> &list, uint32_t project_id, Project_Save_Mask save_mask) {
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Project_Save &entry) { return entry.project_id >= project_id; });
    if (at != list.end() && at->project_id == project_id) {
        at->save_mask |= static_cast<uint64_t>(save_mask);
        return;
    }
    list.insert(at, {project_id, static_cast<uint64_t>(save_mask)});
}

void log_unexpected_id(std::string_view kind, uint32_t id, size_t held) {
    kez_log(Kez_Log_Level::ERROR, "Received admin log action to add % with id %, but the next id is %, ignoring", kind,
            id, held + 1);
}

struct Replay {
    Kez_Client &client;
    bool users_changed = false;
    bool projects_changed = false;
    std::vector<Project_Save> saves;
};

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
        db.bot.data = data;
        replay.users_changed = true;
    } else if (data.id <= db.users.size()) {
        kez_connection_log(client.connection, Kez_Log_Level::WARN,
                           "Received admin log action to add user, however this user already exists in our db, "
                           "ignoring: %",
                           kez_user_display_tprint(db.users[data.id - 1].data));
    } else if (data.id != db.users.size() + 1) {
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
    if (user->data.email != data.email) user->data.email = data.email;
    if (user->data.username != data.username) user->data.username = data.username;
    user->data.role = data.role;
    replay.users_changed = true;
}

void replay_project_add(Replay &replay, const Kez_Admin_Action &action) {
    Kez_Client &client = replay.client;
    const Kez_Project_Data &data = action.data.project_add;
    const size_t held = client.project_db.projects.size();
    if (data.id != held + 1) {
        log_unexpected_id("project", data.id, held);
        return;
    }
    Kez_Project project;
    project.data = data;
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
    if (add.branch_data.id != held + 1) {
        log_unexpected_id("branch", add.branch_data.id, held);
        return;
    }
    Kez_Branch branch;
    branch.data = add.branch_data;
    Kez_Branch *stored = kez_project_add_branch(*project, branch);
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
    insert_project_id(replay.saves, tag.project_id, Project_Save_Mask::TAG_DB);
}

// ---- admin-log sync: what follows the last part ---------------------------------------------------------------------

// A workspace without a branch on a server of one project with one branch goes onto it.
void auto_switch_to_only_branch(Kez_Client &client) {
    Kez_Workspace &workspace = client.workspace;
    if (!kez_client_has_workspace(client) || workspace.branch_id != 0) return;
    const std::vector<Kez_Project> &projects = client.project_db.projects;
    if (projects.size() != 1 || projects[0].branch_db.branches.size() != 1) {
        // Mended: a workspace left on no branch said nothing, and the next get blamed the folder.
        const bool is_switching =
            kez_client_request_queue_get(client, Kez_Queued_Request_Type::SWITCH_BRANCH, true) != nullptr;
        if (!projects.empty() && !is_switching) {
            kez_log(Kez_Log_Level::WARN,
                    "This workspace is on no branch yet, and the server has more than one to choose from. Choose a "
                    "project and a branch with:\n  switch-branch -project <project> -branch <branch>");
        }
        return;
    }
    kez_log_progress(Kez_Log_Level::INFO,
                     "Connected to a server that only has 1 project and 1 branch, auto switching to it");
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
        std::span<const std::string> tags = kez_project_get_cl_tags(*project, cl_id);
        if (tags.empty()) {
            kez_log(Kez_Log_Level::INFO, "Changlist % does not exist or doesn't have any tags", cl_id);
            return;
        }
        String_Builder sb;
        sb.append(tprint("Changelist % has % tags: ", cl_id, tags.size()));
        for (size_t i = 0; i < tags.size(); i++) {
            if (i > 0) sb.append(", ");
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
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes the held changelist and the shelf it was committed from.
void save_held_cl(Kez_Project &project, uint32_t cl_id) {
    auto it = project.cl_db.cls_loaded.find(cl_id);
    if (it == project.cl_db.cls_loaded.end()) return;
    kez_project_save_cl(project, it->second);
    kez_project_update_linked_cl(project, it->second);
}

// Stores the asset paths; a workspace file of the synced workspace project gets the id of a path that was stored.
void store_asset_paths(Kez_Client &client, Kez_Project &project, std::vector<Kez_Asset_Path> &asset_paths) {
    const bool is_workspace_project = kez_client_get_project(client) == &project;
    for (Kez_Asset_Path &received : asset_paths) {
        const uint32_t asset_id = received.asset_id;
        const uint32_t parent_asset_id = received.parent_asset_id;
        const std::string name = received.name;
        kez_project_set_asset_path(project, std::move(received));
        if (asset_id == 0 || !is_workspace_project) continue;
        const Kez_Asset_Path *stored = kez_project_get_asset_path(project, asset_id);
        if (!stored || stored->parent_asset_id != parent_asset_id || stored->name != name) continue;
        const std::string path = kez_project_build_relative_path_norm_alloc(project, asset_id);
        if (Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path_norm(client.workspace, path)) {
            ws_file->asset_id = asset_id;
        }
    }
    asset_paths.clear();
}

// Applies one received committed changelist; `continues` when it is the rest of the one held before it.
void apply_received_cl(Kez_Project &project, Kez_Changelist &received, bool continues) {
    Kez_Changelist_Db &db = project.cl_db;
    std::vector<Kez_Asset_Rename> renames = std::move(received.committed_revision.renames);
    std::vector<Kez_Asset_Change> changes = std::move(received.committed_revision.changes);
    received.committed_revision.renames.clear();
    received.committed_revision.changes.clear();

    Kez_Changelist *local = continues ? kez_project_get_cl(project, received.id) : nullptr;
    if (!local) {
        // Taken over whole: a new changelist, a shelf now committed, or one an interrupted sync wrote already.
        const bool known_file = db.cls_loaded.contains(received.id) ||
                                file_exists(kez_project_get_cl_path_talloc(project, received.id, "cl"));
        Kez_Changelist *existing = known_file ? kez_project_get_cl(project, received.id) : nullptr;
        if (existing) {
            *existing = std::move(received);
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
        const std::optional<Kez_Changelist_Entry> received_entry =
            entry && entry->project_commit_id != 0 ? std::optional<Kez_Changelist_Entry>(*entry) : std::nullopt;
        Kez_Branch *branch = entry ? kez_project_get_branch(project, entry->branch_id) : nullptr;
        if (!received_entry && branch && branch->info.head_cl_id == 0 && branch->data.root_cl_id != 0 &&
            branch->data.root_cl_id < local->id)
            branch->info.head_cl_id = branch->data.root_cl_id;
        kez_project_set_cl_committed(project, *local);
        if (received_entry) *kez_project_get_cl_entry(project, local->id) = *received_entry;
    }
    std::vector<Kez_Asset_Rename> &local_renames = local->committed_revision.renames;
    std::vector<Kez_Asset_Change> &local_changes = local->committed_revision.changes;
    local_renames.insert(local_renames.end(), std::make_move_iterator(renames.begin()),
                         std::make_move_iterator(renames.end()));
    local_changes.insert(local_changes.end(), std::make_move_iterator(changes.begin()),
                         std::make_move_iterator(changes.end()));
}

void storage_warnings(Kez_Client &client, const Kez_Project_Sync_Response &answer) {
    const int64_t limit = client.server_stats.storage_limit_bytes;
    const int64_t total = client.server_storage_bytes_cached;
    if (limit > 0) {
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
    if (durable_file::write_new(temp, KEZ_DEFAULT_IGNORE_TEXT, KEZ_FILE_MODE_DEFAULT) != durable_file::Status::OK ||
        !durable_file::rename_over(temp, path)) {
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
    Kez_Changelist_Db &db = project.cl_db;
    client.server_storage_bytes_cached = answer.server_storage_bytes;
    client.server_stats.storage_limit_bytes = answer.server_storage_limit_bytes;
    client.server_stats.storage_free_bytes = answer.server_storage_free_bytes;

    const bool is_named_branch = client_branch && client_branch->project_id == sync.project_id &&
                                 client_branch->data.id == sync.client_branch_id;
    std::vector<uint32_t> branches_to_save;
    const auto list_branch = [&](uint32_t branch_id) {
        if (std::find(branches_to_save.begin(), branches_to_save.end(), branch_id) == branches_to_save.end())
            branches_to_save.push_back(branch_id);
    };

    // Compared with the stable head the branch holds: the request's copy of it is not filled by its sender.
    bool stable_moved = false;
    if (is_named_branch && answer.client_branch_stable_cl_id != client_branch->info.stable_head_cl_id) {
        const uint32_t old_head = client_branch->info.stable_head_cl_id;
        const uint32_t new_head = answer.client_branch_stable_cl_id;
        if (new_head < old_head && kez_project_get_cl_entry(project, old_head)) {
            if (Kez_Project *workspace_project = kez_client_get_project(client))
                workspace_project->cl_db.cl_ids_need_query.push(old_head);
        }
        client_branch->info.stable_head_cl_id = new_head;
        if (Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, new_head))
            entry->stable_state = Kez_Stable_State::STABLE;
        list_branch(client_branch->data.id);
        stable_moved = true;
    }
    const bool moved = answer.last_cl_id != sync.last_cl_id || stable_moved || answer.head_cl_id != sync.head_cl_id ||
                       db.last_synced_cl_id != sync.last_cl_id;
    if (moved) {
        uint32_t cl_id = answer.head_cl_id;
        while (cl_id > sync.head_cl_id && cl_id <= db.cl_entries.size()) {
            const Kez_Changelist_Entry &entry = db.cl_entries[cl_id - 1];
            if (entry.project_commit_id == 0) break;
            list_branch(entry.branch_id);
            if (entry.project_prev_committed_cl_id >= cl_id) break;  // a chain must go back
            cl_id = entry.project_prev_committed_cl_id;
        }
    }

    // Everything the parts applied becomes the mirror at once, or not at all.
    Client_Transaction transaction(JOURNAL_TRANSACTION_PROJECT_SYNC);
    if (sync.cl_id_still_not_saved != 0) {
        save_held_cl(project, sync.cl_id_still_not_saved);
        sync.cl_id_still_not_saved = 0;
    }
    kez_create_directory_recursive(project.path);
    kez_project_save_asset_path_db(project);
    if (moved) {
        kez_project_save_cl_db(project);
        for (uint32_t branch_id : branches_to_save) {
            Kez_Branch *branch = kez_project_get_branch(project, branch_id);
            if (!branch) continue;
            const std::string folder = kez_project_get_branch_path_talloc(project, branch_id);
            kez_branch_save(*branch, folder);
            if (branch->load_state == Kez_Branch_Load_State::LOADED) kez_asset_db_save(branch->asset_db, folder);
        }
    }
    if (!transaction.commit()) kez_log(Kez_Log_Level::ERROR, "Failed to flush journal transations");

    Kez_Workspace &workspace = client.workspace;
    const bool is_workspace_project = kez_client_has_workspace(client) && workspace.project_id == sync.project_id;
    if (is_workspace_project && workspace.committed_cl_ids.size() == 1) {
        const uint32_t committed = workspace.committed_cl_ids[0];
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, committed);
        if (entry && entry->prev_committed_cl_id == workspace.current_cl_id)
            kez_client_set_current_cl_id(client, committed);
    }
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
    auto_switch_to_only_branch(client);

    Kez_Project *synced = kez_client_get_project(client, sync.project_id);
    if (synced && kez_client_has_workspace(client) && workspace.project_id == sync.project_id &&
        synced->cl_db.head_cl_id == 0) {
        first_use_defaults(client, *synced);
    }
    kez_client_plugin_notification_workspace_info(client);
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
        if (ws_cl.shelf_id.cl_id != 0) kez_client_shelve_sync(client, ws_cl.shelf_id.cl_id, Kez_Post_Shelve_Options{});
    }
    // Mended: a reconcile that ran before this sync took the files of a commit the workspace had recorded (the run
    // that committed was stopped before its own sync) for new ones, and the next commit sent them again. They are
    // looked at again now that the copy knows the commit; queued requests wait for it.
    if (client.reconciled_before_held_cls_synced && is_workspace_project && !kez_client_holds_unsynced_cl(client)) {
        client.reconciled_before_held_cls_synced = false;
        kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
        kez_client_reconcile_due_now(client);
    }
}

// ---- metadata answers -----------------------------------------------------------------------------------------------

bool handle_branch_add(Kez_Client &client, const Kez_Branch_Add_Request &request,
                       const Kez_Branch_Add_Response &answer) {
    Kez_Project *project = kez_client_get_project(client, request.project_id);
    const Kez_Changelist_Entry *root = project ? kez_project_get_cl_entry(*project, request.root_cl_id) : nullptr;
    const Kez_Branch *root_branch = root ? kez_project_get_branch(*project, root->branch_id) : nullptr;
    if (root_branch) {
        kez_log(Kez_Log_Level::INFO, "Branch % created from {%:%}", Escaped{request.name},
                Escaped{root_branch->data.name}, request.root_cl_id);
    } else {
        kez_log(Kez_Log_Level::INFO, "Branch % created (missing data locally)", Escaped{request.name});
    }
    kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
    if (request.auto_switch) {
        kez_client_queue_switch_branch(client, std::to_string(request.project_id), std::to_string(answer.branch_id));
    }
    return true;
}

void handle_stable_state_change(Kez_Client &client, const Kez_Stable_State_Change_Request &request,
                                const Kez_Stable_State_Change_Response &answer) {
    Kez_Project *project = kez_client_get_project(client, request.project_id);
    if (!project) return;
    Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, request.cl_id);
    Kez_Branch *branch = entry ? kez_project_get_branch(*project, entry->branch_id) : nullptr;
    if (entry && branch) kez_client_set_cl_stable_state(client, *project, *branch, *entry, answer.stable_state, 0);
    const bool edited_elsewhere = entry && !(entry->edit_time == answer.edit_time);
    if (!branch) kez_client_queue_project_sync(client, request.project_id);
    if (edited_elsewhere) kez_client_queue_sync_committed_cl(client, request.project_id, request.cl_id);
}

void handle_query_cls(Kez_Client &client, const Kez_Query_Cls_Request &request, const Kez_Query_Cls_Response &answer) {
    Kez_Project *project = kez_client_get_project(client);
    if (!project || project->data.id != request.project_id) return;
    bool changed = false;
    for (const Kez_Query_Cl_Entry &received : answer.entries) {
        Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, received.cl_id);
        if (!entry) continue;
        if (entry->stable_state != received.stable_state) {
            kez_log_progress(Kez_Log_Level::INFO, "Stable state of %:% synced from % to %", Escaped{project->data.name},
                             kez_cl_id_tprint(received.cl_id), kez_stable_state_tprint(entry->stable_state),
                             kez_stable_state_tprint(received.stable_state));
            entry->stable_state = received.stable_state;
            changed = true;
        }
        if (received.was_edited) project->cl_db.cl_ids_need_sync.push(received.cl_id);
    }
    if (changed) kez_project_save_cl_db(*project);
}

// ---- administration answers -----------------------------------------------------------------------------------------

using kez_firewall_detail::find_exact;
using kez_firewall_detail::remove_unordered;

// The client-side removal: the first entry of the same bytes, or every entry for an empty address.
template <class Entry>
void remove_from_copy(std::vector<Entry> &list, std::string_view ip) {
    if (ip.empty()) {
        list.clear();
        return;
    }
    const int64_t index = find_exact(list, ip);
    if (index >= 0) remove_unordered(list, static_cast<size_t>(index));
}

void handle_server_config(Kez_Client &client, const Kez_Server_Config_Request &request,
                          Kez_Server_Config_Response &answer) {
    client.server_config = std::move(answer.config);
    const std::string printed = kez_server_config_tprint(client.server_config);
    if (request.is_reading) {
        kez_log(Kez_Log_Level::INFO, "Server config:\n%", printed);
    } else {
        kez_log(Kez_Log_Level::INFO, "Server config updated:\n%", printed);
    }
    const std::string &port = client.server_config.port;
    if (port == client.port) return;
    if (!kez_is_valid_port(port)) {
        kez_log(Kez_Log_Level::ERROR, "Server sent an invalid port '%', keeping %", Escaped{port}, client.port);
        return;
    }
    client.port = port;
    if (kez_client_has_workspace(client)) kez_workspace_save(client.workspace);
}

bool handle_maintenance(Kez_Client &client, Kez_Maintenance_Response &answer) {
    client.server_maintenance.purge_datas = answer.purge_datas;
    if (!answer.finished) return false;
    kez_log(Kez_Log_Level::INFO, "# Maintenance cleanup report");
    String_Builder sb;
    for (const Kez_Purge_Data &purge : answer.purge_datas) {
        std::string_view line;
        switch (purge.type) {
        case Kez_Purge::Type::MEMORY_CACHE: line = " - Memory Cache: purged %\n"; break;
        case Kez_Purge::Type::STORAGE_CACHE: line = " - Storage Cache: purged %\n"; break;
        case Kez_Purge::Type::LOG: line = " - Logs: purged %\n"; break;
        case Kez_Purge::Type::CRASHDUMP: line = " - Crashdumps: purged %\n"; break;
        default: continue;
        }
        sb.append(tprint(line, kez_size_tprint(purge.bytes)));
    }
    kez_log(Kez_Log_Level::INFO, "%", sb.take());
    return true;
}

bool handle_check_integrity(Kez_Client &client, const Kez_Check_Integrity_Request &request,
                            const Kez_Check_Integrity_Response &answer) {
    Kez_Project *project = kez_client_get_project(client, request.project_id);
    Kez_Project_Integrity *integrity = nullptr;
    if (project) {
        if (!project->integrity) project->integrity.emplace();
        integrity = &*project->integrity;
        integrity->cls_integrity.resize(project->cl_db.cl_entries.size());
        integrity->num_checked += static_cast<int64_t>(answer.cls_checked.size());
    }
    for (const Kez_Checked_Cl &checked : answer.cls_checked) {
        if (integrity && checked.cl_id >= 1 && checked.cl_id <= integrity->cls_integrity.size()) {
            integrity->cls_integrity[checked.cl_id - 1] = {checked.asset_id_with_error, checked.integrity};
        }
        const std::string cl = kez_shelf_id_tprint(checked.cl_id, 0);
        if (checked.integrity == Kez_Changelist_Integrity::PASSED) {
            if (integrity) integrity->num_passed++;
            kez_log(Kez_Log_Level::INFO, "[  OK  ] % passed integrity check", cl);
        } else if (checked.asset_id_with_error != 0) {
            kez_log(Kez_Log_Level::ERROR, "[FAILED] % failed integrity check %", cl,
                    tprint("on %", kez_asset_id_tprint(checked.asset_id_with_error)));
        } else {
            kez_log(Kez_Log_Level::ERROR, "[FAILED] % failed integrity check %", cl,
                    "before starting (i.e. couldn't find / open changelist / changelist revision / manifest)");
        }
    }
    if (!answer.finished) return false;
    if (integrity) {
        kez_log(Kez_Log_Level::INFO, "Integrity check finished: %/% passed", integrity->num_passed,
                integrity->num_checked);
        if (integrity->num_passed != integrity->num_checked) {
            kez_log(Kez_Log_Level::WARN,
                    "A project that didn't pass all integrity checks most likely means that it is corrupted! Please "
                    "check your server logs and restore your latest working backup");
        }
    }
    return true;
}

void handle_server_stats(Kez_Client &client, const Kez_Server_Stats_Request &request,
                         Kez_Server_Stats_Response &answer) {
    client.server_stats = std::move(answer.stats);
    const Kez_Server_Stats &stats = client.server_stats;
    const Kez_Storage_Stats &storage = stats.storage_stats;
    int64_t total = storage.metadata_bytes + storage.log_bytes + storage.crashdump_bytes + storage.other_bytes;
    for (const Kez_Project_Storage_Stats &project : storage.project_stats) {
        total += project.metadata_bytes + project.data_bytes + project.temp_bytes + project.other_bytes;
    }
    client.server_storage_bytes_cached = total;
    if (!request.print) return;
    const int64_t up_seconds =
        static_cast<int64_t>(timestamp_seconds_between(stats.startup_time, timestamp_now()));
    kez_log(Kez_Log_Level::INFO,
            "Server Stats:\n  Up time: %\n  Process Id: %\n  RAM: % / %\n  Users: % / % \n  Connections: % / %\n  "
            "Storage: %\n   Metadata: %\n   Logs: %\n   Crashes: %\n   Other: %\n",
            kez_time_in_days_tprint(up_seconds), stats.process_id, kez_size_tprint(stats.ram_current_bytes),
            kez_size_tprint(stats.ram_peak_bytes), stats.users_current, stats.users_peak, stats.connections_current,
            stats.connections_peak, kez_size_tprint(total), kez_size_tprint(storage.metadata_bytes),
            kez_size_tprint(storage.log_bytes), kez_size_tprint(storage.crashdump_bytes),
            kez_size_tprint(storage.other_bytes));
    for (size_t j = 0; j < storage.project_stats.size(); j++) {
        const Kez_Project *project = kez_client_get_project(client, static_cast<uint32_t>(j + 1));
        if (!project) continue;
        const Kez_Project_Storage_Stats &figures = storage.project_stats[j];
        kez_log(Kez_Log_Level::INFO,
                "\t\t   Project %: %\n\t\t    Metadata: %\n\t\t    Data: %\n\t\t    Other: %\n",
                Escaped{project->data.name},
                kez_size_tprint(figures.metadata_bytes + figures.data_bytes + figures.other_bytes),
                kez_size_tprint(figures.metadata_bytes), kez_size_tprint(figures.data_bytes),
                kez_size_tprint(figures.other_bytes));
    }
}

void handle_reset_password(Kez_Client &client, const Kez_User_Reset_Password_Request &request,
                           const Kez_User_Reset_Password_Response &answer) {
    const Kez_Connection &connection = client.connection;
    const size_t n = request.user_ids.size();
    const size_t f = answer.failed_user_ids.size();
    if (n == 1) {
        const uint32_t user_id = request.user_ids[0];
        const Kez_User *user = known_user(client, user_id);
        if (f == 0) {
            kez_connection_log(connection, Kez_Log_Level::INFO, "Reset password for %", kez_user_id_tprint(user_id));
        } else if (!user) {
            kez_connection_log(connection, Kez_Log_Level::ERROR,
                               "Failed to reset password for %, user doesn't seem to exist",
                               kez_user_id_tprint(user_id));
        } else {
            const Kez_User *own = known_user(client, connection.user_id);
            if (own && own->data.role < user->data.role) {
                kez_connection_log(connection, Kez_Log_Level::ERROR,
                                   "Failed to reset password for %, we have don't have enough permissions (our role "
                                   "is % and the other user is %)",
                                   kez_user_id_tprint(user_id), kez_user_role_display_name(own->data.role),
                                   kez_user_role_display_name(user->data.role));
            } else {
                kez_connection_log(connection, Kez_Log_Level::ERROR, "Failed to reset password for % for unknown reason...",
                                   kez_user_id_tprint(user_id));
            }
        }
    } else if (f == 0) {
        kez_connection_log(connection, Kez_Log_Level::INFO, "Reset password for % users", n);
    } else if (f == n) {
        kez_connection_log(connection, Kez_Log_Level::ERROR,
                           "Failed to reset password for all users. Maybe not enough permissions to do so? Only an "
                           "Admin can reset a password of another Admin.");
    } else {
        kez_connection_log(connection, Kez_Log_Level::INFO, "Reset password for % users", n - f);
        String_Builder failed;
        for (size_t i = 0; i < f; i++) {
            if (i > 0) failed.append(", ");
            failed.append(kez_user_id_tprint(answer.failed_user_ids[i]));
        }
        kez_connection_log(connection, Kez_Log_Level::ERROR,
                           "Failed to reset password for % users (%). Maybe not enough permissions to do so? Only an "
                           "Admin can reset a password of another Admin.",
                           f, failed.take());
    }
    if (f < n) kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
}

// ---- changelist sync queries ----------------------------------------------------------------------------------------

bool can_send_request(Kez_Client &client) {
    Kez_Connection &connection = client.connection;
    return connection.state > Kez_Connection_State::CONNECTING && kez_connection_can_push_request(&connection);
}

} // namespace

// ---- admin-log sync -------------------------------------------------------------------------------------------------

void kez_client_process_admin_actions(Kez_Client &client, const std::vector<Kez_Admin_Action> &actions) {
    if (actions.empty()) return;
    Replay replay{client, false, false, {}};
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
    for (const Project_Save &save : replay.saves) {
        Kez_Project *project = kez_client_get_project(client, save.project_id);
        if (!project) continue;
        if (save.save_mask & static_cast<uint64_t>(Project_Save_Mask::BRANCH_DB)) kez_project_save_branch_db(*project);
        if (save.save_mask & static_cast<uint64_t>(Project_Save_Mask::TAG_DB)) kez_project_save_tag_db(*project);
    }
}

bool kez_client_handle_admin_log_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                               Kez_Command_Response &response) {
    Kez_Admin_Log_Sync_Request &sync = request.data.admin_log_sync;
    Kez_Admin_Log_Sync_Response &answer = response.data.admin_log_sync;
    const size_t received = answer.actions.size();
    if (received > 0) {
        Client_Transaction transaction(JOURNAL_TRANSACTION_ADMIN_LOG_SYNC);
        kez_client_process_admin_actions(client, answer.actions);
        kez_admin_log_write(client.admin_log, std::move(answer.actions));
        answer.actions.clear();
        if (!transaction.commit()) kez_log(Kez_Log_Level::ERROR, "Failed to flush journal transations");
    }
    // Counted on the request, not on the log: a log whose write failed must not keep the request waiting for parts
    // the server will never send.
    sync.client_actions_count += static_cast<int64_t>(received);
    if (sync.client_actions_count < answer.server_actions_count) return false;

    // Mended: a server that announced a change before every answer, and had none to send, kept a command syncing
    // until it was killed.
    if (received > 0) {
        client.empty_announced_admin_log_syncs = 0;
    } else if (client.is_admin_log_change_announced) {
        client.empty_announced_admin_log_syncs++;
    }
    client.is_admin_log_change_announced = false;
    if (client.empty_announced_admin_log_syncs > KEZ_CLIENT_MAX_EMPTY_ANNOUNCED_ADMIN_LOG_SYNCS) {
        kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                           "The server announced ADMIN_LOG_CHANGED before % admin log syncs in a row and none brought "
                           "an action; disconnecting",
                           client.empty_announced_admin_log_syncs);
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
    auto_switch_to_only_branch(client);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::USERS)) print_users(client);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::PROJECTS)) print_projects(client);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::BRANCHES)) print_branches(client, sync.project_id_or_name);
    if (has_flag(sync.print_mask, Kez_Client_Print_Mask::TAGS)) {
        print_tags(client, sync.project_id_or_name, sync.cl_id);
    }
    kez_client_plugin_notification_workspace_info(client);
    if (sync.sync_project && kez_client_has_workspace(client) && client.workspace.project_id != 0 &&
        client.workspace.branch_id != 0) {
        kez_client_sync_project(client, client.workspace.project_id);
    }
    return true;
}

// ---- project sync ---------------------------------------------------------------------------------------------------

bool kez_client_holds_unsynced_cl(Kez_Client &client) {
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return false;
    const auto is_unsynced = [&](uint32_t cl_id) {
        const Kez_Changelist_Entry *entry = cl_id != 0 ? kez_project_get_cl_entry(*project, cl_id) : nullptr;
        return cl_id != 0 && (!entry || entry->project_commit_id == 0);
    };
    const Kez_Workspace &workspace = client.workspace;
    return is_unsynced(workspace.current_cl_id) ||
           std::any_of(workspace.committed_cl_ids.begin(), workspace.committed_cl_ids.end(), is_unsynced);
}

bool kez_client_handle_project_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                             Kez_Command_Response &response) {
    Kez_Project_Sync_Request &sync = request.data.project_sync;
    Kez_Project_Sync_Response &answer = response.data.project_sync;
    Kez_Project *project = kez_client_get_project(client, sync.project_id);
    if (!project) return true;

    store_asset_paths(client, *project, answer.asset_paths);
    Kez_Branch *client_branch = nullptr;
    if (kez_client_get_project(client) == project) client_branch = kez_client_get_branch(client).first;

    if (!answer.cl_entries.empty()) kez_project_add_cl_entries(*project, answer.cl_entries);

    // The changelists this part saves are written as one transaction: their files take effect together, under one
    // batch of syncs, before the end of the sync writes the database that names them.
    std::vector<Kez_Changelist> &cls = answer.cls;
    std::optional<Client_Transaction> transaction;
    if (!cls.empty() || sync.cl_id_still_not_saved != 0) transaction.emplace(JOURNAL_TRANSACTION_PROJECT_SYNC);
    if (sync.cl_id_still_not_saved != 0 && (cls.empty() || cls.front().id != sync.cl_id_still_not_saved)) {
        save_held_cl(*project, sync.cl_id_still_not_saved);
        sync.cl_id_still_not_saved = 0;
    }
    Kez_Branch *branch = client_branch;
    for (Kez_Changelist &received : cls) {
        if (received.id == 0 || received.id > project->cl_db.cl_entries.size()) {
            kez_log(Kez_Log_Level::ERROR, "Received changelist % of project % without its entry, ignoring",
                    received.id, Escaped{project->data.name});
            continue;
        }
        const bool continues = sync.cl_id_still_not_saved == received.id;
        if (!continues && received.id <= project->cl_db.head_cl_id) {
            kez_log(Kez_Log_Level::ERROR, "Received changelist % of project % that is not past its head %, ignoring",
                    received.id, Escaped{project->data.name}, project->cl_db.head_cl_id);
            continue;
        }
        if (!branch || branch->data.id != received.branch_id) {
            branch = kez_project_get_branch(*project, received.branch_id);
        }
        if (branch) {
            if (branch->load_state != Kez_Branch_Load_State::LOADED) {
                kez_branch_init(*branch, *project, kez_project_get_branch_path_talloc(*project, branch->data.id));
            }
            assert_and_break(branch->load_state == Kez_Branch_Load_State::LOADED, "Branch % could not be loaded",
                             branch->data.id);
            kez_asset_db_update_from_cl(branch->asset_db, received);
        }
        if (sync.cl_id_still_not_saved != 0 && !continues) save_held_cl(*project, sync.cl_id_still_not_saved);
        const uint32_t cl_id = received.id;
        apply_received_cl(*project, received, continues);
        sync.cl_id_still_not_saved = cl_id;
    }
    cls.clear();
    if (transaction && !transaction->commit()) kez_log(Kez_Log_Level::ERROR, "Failed to flush journal transations");

    if (!answer.finished) return false;
    finish_project_sync(client, *project, client_branch, sync, answer);
    return true;
}

// ---- the other metadata answers -------------------------------------------------------------------------------------

bool kez_client_handle_metadata_response(Kez_Client &client, Kez_Command_Request &request,
                                         Kez_Command_Response &response) {
    const Kez_Command_Request_Data &data = request.data;
    const Kez_Command_Response_Data &answer = response.data;
    switch (response.type) {
    case Kez_Command_Type::PROJECT_ADD:
    case Kez_Command_Type::PROJECT_EDIT:
        kez_client_sync_admin_log(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    case Kez_Command_Type::BRANCH_ADD: return handle_branch_add(client, data.branch_add, answer.branch_add);
    case Kez_Command_Type::BRANCH_EDIT: {
        const Kez_Branch_Edit_Request &edit = data.branch_edit;
        auto [branch, project] = kez_client_get_branch(client, edit.project_id, edit.branch.id);
        if (branch && project) {
            kez_log(Kez_Log_Level::INFO, "Branch % from project % from edited successfully", Escaped{branch->data.name},
                    Escaped{project->data.name});
        } else {
            kez_log(Kez_Log_Level::INFO, "Branch id % edited successfully", edit.branch.id);
        }
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::TAG_ADD: {
        const Kez_Tag_Add_Request &tag = data.tag_add;
        if (answer.tag_add.cl_id_lost_tag != 0) {
            kez_log(Kez_Log_Level::INFO, "Tag % added to % (moved from %)", Escaped{tag.tag_name},
                    kez_cl_id_tprint(tag.cl_id), kez_cl_id_tprint(answer.tag_add.cl_id_lost_tag));
        } else {
            kez_log(Kez_Log_Level::INFO, "Tag % added to %", Escaped{tag.tag_name}, tag.cl_id);
        }
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::TAG_REMOVE:
        kez_log(Kez_Log_Level::INFO, "Tag % removed from %", Escaped{data.tag_remove.tag_name},
                kez_cl_id_tprint(answer.tag_remove.cl_id_lost_tag));
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    case Kez_Command_Type::STABLE_STATE_CHANGE:
        handle_stable_state_change(client, data.stable_state_change, answer.stable_state_change);
        return true;
    case Kez_Command_Type::BUILD_FLAG_CHANGE:
        kez_client_request_sync_committed_cl(client, data.build_flag_change.project_id,
                                             data.build_flag_change.shelf_id.cl_id);
        return true;
    case Kez_Command_Type::QUERY_CLS: handle_query_cls(client, data.query_cls, answer.query_cls); return true;
    default: return true;
    }
}

// ---- administration answers -----------------------------------------------------------------------------------------

bool kez_client_handle_server_admin_response(Kez_Client &client, Kez_Command_Request &request,
                                             Kez_Command_Response &response) {
    const Kez_Command_Request_Data &data = request.data;
    Kez_Command_Response_Data &answer = response.data;
    const Kez_Connection &connection = client.connection;
    switch (response.type) {
    case Kez_Command_Type::SHUTDOWN:
        kez_log(Kez_Log_Level::WARN, data.shutdown.restart ? "Server will be restarting" : "Server will be shutting down");
        return true;
    case Kez_Command_Type::SERVER_CONFIG: handle_server_config(client, data.server_config, answer.server_config); return true;
    case Kez_Command_Type::MAINTENANCE: return handle_maintenance(client, answer.maintenance);
    case Kez_Command_Type::CHECK_INTEGRITY:
        return handle_check_integrity(client, data.check_integrity, answer.check_integrity);
    case Kez_Command_Type::FIREWALL_EDIT: {
        if (client.firewall) {
            Kez_Firewall_Edit_Request edit = data.firewall_edit;
            kez_firewall_update(client.firewall.get(), &edit);
        }
        kez_client_queue_admin_log_sync(client, false, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::FIREWALL_GET: {
        Kez_Firewall_Get_Response &lists = answer.firewall_get;
        if (client.firewall) {
            kez_firewall_append_taking_memory_ownership(client.firewall.get(), std::move(lists.whitelist));
            kez_firewall_append_taking_memory_ownership(client.firewall.get(), std::move(lists.blacklist));
            kez_firewall_append_taking_memory_ownership(client.firewall.get(), std::move(lists.failed_logins));
        }
        return lists.finished;
    }
    case Kez_Command_Type::BOT_TOKEN_GET:
        // The token goes to standard output alone: never into the log, its file or its ring.
        if (app->cli) {
            kez_log(Kez_Log_Level::INFO,
                    "Bot token received and printed to standard out (it will not be written to log)");
            const std::string line = "Bot token: " + kez_bot_token_tprint(answer.bot_token_get.bot_token) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        return true;
    case Kez_Command_Type::SERVER_STATS: handle_server_stats(client, data.server_stats, answer.server_stats); return true;
    case Kez_Command_Type::USER_ADD: {
        Kez_User_Data added = data.user_add.user_data;
        added.id = answer.user_add.user_id;
        kez_connection_log(connection, Kez_Log_Level::INFO, "Added %", kez_user_display_tprint(added));
        kez_client_queue_admin_log_sync(client, false, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::USER_EDIT:
        kez_connection_log(connection, Kez_Log_Level::INFO, "Edited user to %",
                           kez_user_display_tprint(data.user_edit.user_data));
        kez_client_queue_admin_log_sync(client, false, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    case Kez_Command_Type::USER_RESET_PASSWORD:
        handle_reset_password(client, data.user_reset_password, answer.user_reset_password);
        return true;
    case Kez_Command_Type::HOOK_FORCE_TRIGGER: {
        const Kez_Hook_Force_Trigger_Request &trigger = data.hook_force_trigger;
        const std::string_view outcome = answer.hook_force_trigger.success ? "OK" : "Fail";
        if (const Kez_Project *project = kez_client_get_project(client, trigger.project_id)) {
            kez_log(Kez_Log_Level::INFO, "Hook force trigger for changelist % on project %: %",
                    kez_cl_id_tprint(trigger.cl_id), Escaped{project->data.name}, outcome);
        } else {
            kez_log(Kez_Log_Level::INFO, "Hook force trigger for changelist % on project with id %: %",
                    kez_cl_id_tprint(trigger.cl_id), trigger.project_id, outcome);
        }
        return true;
    }
    default: return true;
    }
}

void kez_firewall_update(Kez_Firewall *firewall, Kez_Firewall_Edit_Request *request) {
    if (!firewall) return;
    firewall->is_dirty = true;
    if (request->is_adding) {
        if (request->to_whitelist) {
            firewall->whitelist.push_back({std::move(request->ip)});
        } else {
            firewall->blacklist.push_back({std::move(request->ip),
                                           kez_get_blacklist_expire_time(Kez_Blacklist_Reason::MANUALLY_ADDED),
                                           Kez_Blacklist_Reason::MANUALLY_ADDED});
        }
        request->ip.clear();
        return;
    }
    if (request->to_whitelist) remove_from_copy(firewall->whitelist, request->ip);
    else remove_from_copy(firewall->blacklist, request->ip);
}

// ---- changelist sync queries ----------------------------------------------------------------------------------------

bool kez_client_has_cl_ids_waiting(const Kez_Project &project) {
    const Kez_Changelist_Db &db = project.cl_db;
    return db.cl_ids_need_query.count() > 0 || db.cl_ids_need_sync.count() > 0 ||
           db.cl_ids_need_rebuild_content_flags.count() > 0;
}

void kez_client_handle_cls_ids_need_sync(Kez_Client &client, Kez_Project &project) {
    Kez_Changelist_Db &db = project.cl_db;
    for (;;) {
        if (monotonic_seconds() >= app->frame_end_time) return;
        const bool can_send = can_send_request(client);
        if (can_send && db.cl_ids_need_sync.count() > 0) {
            const uint32_t cl_id = *db.cl_ids_need_sync.pop();
            const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
            if (entry && entry->commit_id != 0) {
                Kez_Command_Request request;
                request.type = Kez_Command_Type::SYNC_COMMITTED_CL;
                request.data.sync_committed_cl.project_id = project.data.id;
                request.data.sync_committed_cl.cl_id = cl_id;
                request.data.sync_committed_cl.edit_time = entry->edit_time;
                kez_client_push_request(client, request);
            }
            continue;
        }
        if (can_send && db.cl_ids_need_query.count() > 0) {
            Kez_Command_Request request;
            request.type = Kez_Command_Type::QUERY_CLS;
            Kez_Query_Cls_Request &query = request.data.query_cls;
            query.project_id = project.data.id;
            for (const uint32_t cl_id : db.cl_ids_need_query.pop_noalloc(KEZ_CLIENT_QUERY_CLS_MAX)) {
                if (const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id))
                    query.cls.push_back({entry->edit_time, entry->cl_id});
            }
            if (!query.cls.empty()) kez_client_push_request(client, request);
            continue;
        }
        const std::optional<uint32_t> rebuild = db.cl_ids_need_rebuild_content_flags.pop();
        if (!rebuild) return;
        const uint32_t cl_id = *rebuild;
        if (Kez_Changelist *cl = kez_project_get_cl(project, cl_id)) {
            kez_client_rebuild_cl_content_flags(client, project, *cl);
            client.is_working = true;
        }
    }
}

// ---- build flags and stable state -----------------------------------------------------------------------------------

namespace {

using Error = Kez_Command_Error;
using kez_flags_detail::Build_Flag_Target;
using kez_flags_detail::find_build_flag_target;
using kez_flags_detail::moved_stable_head;

} // namespace

void kez_client_set_cl_stable_state(Kez_Client &client, Kez_Project &project, Kez_Branch &branch,
                                    Kez_Changelist_Entry &entry, Kez_Stable_State stable_state, uint32_t by_user_id) {
    const Kez_Stable_State old_state = entry.stable_state;
    if (stable_state == old_state) return;
    entry.stable_state = stable_state;
    const uint32_t old_head = branch.info.stable_head_cl_id;
    branch.info.stable_head_cl_id = moved_stable_head(project, entry, old_state, old_head, true);
    if (branch.info.stable_head_cl_id != old_head)
        kez_branch_save(branch, kez_project_get_branch_path_talloc(project, branch.data.id));

    const uint32_t head = branch.info.stable_head_cl_id;
    std::string head_text;
    if (head == 0) head_text = "no stable head changelist";
    else if (head == entry.cl_id) head_text = "current stable head changelist";
    else head_text = tprint("stable head changelist %", kez_cl_id_tprint(head));
    const Escaped project_name{project.data.name};
    const Escaped branch_name{branch.data.name};
    if (by_user_id != 0 && by_user_id != client.connection.user_id) {
        kez_log(Kez_Log_Level::INFO, "%:% changelist % stability changed from % to % by % (%)", project_name,
                branch_name, kez_cl_id_tprint(entry.cl_id), kez_stable_state_tprint(old_state),
                kez_stable_state_tprint(stable_state), kez_user_db_get_username(client.user_db, by_user_id),
                head_text);
    } else {
        kez_log(Kez_Log_Level::INFO, "%:% changelist % stability changed from % to % (%)", project_name, branch_name,
                kez_cl_id_tprint(entry.cl_id), kez_stable_state_tprint(old_state),
                kez_stable_state_tprint(stable_state), head_text);
    }
    kez_project_save_cl_db(project);
}

void kez_client_set_build_flag(Kez_Client &client, Kez_Build_Flag_Change_Request &request) {
    const Build_Flag_Target target = find_build_flag_target(client.project_db, request, nullptr);
    if (target.error != Error::NONE) return;
    const Escaped flag_name{kez_build_flag_name(*target.flag)};
    const Escaped project_name{target.project->data.name};
    const std::string shelf_text = kez_shelf_id_tprint(request.shelf_id);
    if (kez_cl_revision_set_build_flag(*target.revision, request.build_flag, request.ignore_flag_data)) {
        kez_log(Kez_Log_Level::INFO, "Changed build flag % for %:%", flag_name, project_name, shelf_text);
    } else {
        kez_log(Kez_Log_Level::INFO, "Ignoring change to build flag % for %:%, no logically difference", flag_name,
                project_name, shelf_text);
    }
}

// ---- content-flag masks ---------------------------------------------------------------------------------------------

void kez_client_rebuild_cl_content_flags(Kez_Client &client, Kez_Project &project, Kez_Changelist &cl) {
    if (cl.state != Kez_Changelist_State::COMMITTED) return;
    cl.content_flag_mask = 0;
    const std::vector<Kez_Content_Flag> &flags = client.workspace.ws_file_db.content_flags;
    // Positions of the flags no file has matched yet; a mask has room for 16.
    uint8_t remaining[KEZ_MAX_CONTENT_FLAGS];
    size_t count = std::min<size_t>(flags.size(), KEZ_MAX_CONTENT_FLAGS);
    for (size_t i = 0; i < KEZ_MAX_CONTENT_FLAGS; i++) remaining[i] = static_cast<uint8_t>(i);

    for (const Kez_Asset_Change &change : cl.committed_revision.changes) {
        if (count == 0) break;
        if (change.asset_id == 0 || change.asset_id > project.asset_path_db.last_asset_id) continue;
        const std::string_view path = kez_project_get_relative_path(project, change.asset_id);
        if (path.empty() || path.ends_with('/')) continue;
        for (size_t d = 0; d < count;) {
            if (kez_relative_path_norm_matches(path, flags[remaining[d]].patterns)) {
                cl.content_flag_mask = static_cast<uint16_t>(cl.content_flag_mask | (1u << remaining[d]));
                remaining[d] = remaining[--count];  // the moved flag is tested next
            } else {
                d++;
            }
        }
    }
}

void kez_client_rebuild_cl_content_flags(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    if (!project || client.workspace.ws_file_db.content_flags.empty()) return;
    // One rule for every rebuild, so a changelist's mask does not depend on which rebuild computed it last.
    for (auto &[cl_id, cl] : project->cl_db.cls_loaded) kez_client_rebuild_cl_content_flags(client, *project, cl);
}

// ---- statistics polling ---------------------------------------------------------------------------------------------

void kez_client_poll_server_stats(Kez_Client &client) {
    Kez_Client_Server_Stats_Tracker &tracker = client.server_stats_tracker;
    if (tracker.num_subscribers <= 0) return;
    if (tracker.request_tracker.state == Kez_Request_State::CREATED) {
        if (kez_client_mark_request_tracker_done(client, tracker.request_tracker)) {
            tracker.time_next_request =
                timestamp_add_seconds(timestamp_now(), KEZ_CLIENT_SERVER_STATS_INTERVAL_SECONDS);
        }
        return;
    }
    if (tracker.time_next_request < timestamp_now()) {
        tracker.request_tracker = kez_client_queue_get_server_stats(client, false);
    }
}

Kez_Request_Tracker kez_client_queue_get_server_stats(Kez_Client &client, bool print) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::SERVER_STATS, 0, 0);
    request.data.server_stats.print = print;
    request.proc = kez_queued_request_step_server_stats;
    return create_tracker(request.id);
}

void kez_queued_request_step_server_stats(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Command_Request command;
    command.type = Kez_Command_Type::SERVER_STATS;
    command.data.server_stats.print = request.data.server_stats.print;
    kez_client_push_request(client, command);
    done = true;
}

// ---- branch switch --------------------------------------------------------------------------------------------------

void kez_client_queue_switch_branch(Kez_Client &client, std::string_view project_id_or_name,
                                    std::string_view branch_id_or_name) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::SWITCH_BRANCH, 0, 0);
    request.data.switch_branch.project_id_or_name = project_id_or_name;
    request.data.switch_branch.branch_id_or_name = branch_id_or_name;
    request.proc = kez_queued_request_step_switch_branch;
}

void kez_queued_request_step_switch_branch(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Switch_Branch &names = request.data.switch_branch;
    Kez_Project *project = nullptr;
    if (const uint32_t project_id = kez_string_to_project_id(names.project_id_or_name); project_id != 0) {
        project = kez_project_db_get(client.project_db, project_id);
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "No project with id %", project_id);
            return;
        }
    } else {
        project = kez_project_db_get(client.project_db, std::string_view(names.project_id_or_name));
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "No project with name %", Escaped{names.project_id_or_name});
            return;
        }
    }
    Kez_Branch *branch = nullptr;
    if (const uint32_t branch_id = kez_string_to_project_id(names.branch_id_or_name); branch_id != 0) {
        branch = kez_project_get_branch(*project, branch_id);
        if (!branch) {
            kez_log(Kez_Log_Level::ERROR, "No branch with id % in project %", branch_id, Escaped{project->data.name});
            return;
        }
    } else {
        branch = kez_project_get_branch(*project, std::string_view(names.branch_id_or_name));
        if (!branch) {
            kez_log(Kez_Log_Level::ERROR, "No branch with name % in project %", Escaped{names.branch_id_or_name},
                    Escaped{project->data.name});
            return;
        }
    }
    kez_workspace_switch_branch(client.workspace, project->data.id, branch->data.id, false);
}
