// The project and branch handlers: PROJECT_ADD, PROJECT_EDIT, BRANCH_ADD and BRANCH_EDIT (see Kez_Server.h).
//
// The dispatcher has applied the role gates; these handlers add no rule on roles. Each makes every check before it
// changes anything, so a refused request leaves no folder, file, admin action or notification behind, and the id it
// would have used stays free. Creations and project edits write inside a journal transaction (a creation of a
// project holds its default branch's transaction inside its own) and are judged by its commit alone; what they put
// in memory stays for the run when the commit fails. Branch edits write outside any transaction.
//
// Every change is recorded as an admin action by the requesting connection's user and announced to the other
// connections. An action must fit one page of an admin-log sync, else no client could ever receive it: a request
// whose action would not is refused with the name error of its kind.
//
// Names clash when they have the same length and are equal but for the case of the ASCII letters; names print
// escaped in log lines.
#include <string>
#include <vector>

#include "File_Journal/File_Journal.h"
#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Server.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

constexpr std::string_view DEFAULT_BRANCH_NAME = "dev";

Kez_Admin_Action project_action(Kez_Connection *connection, Kez_Admin_Action_Type type,
                                const Kez_Project_Data &data) {
    Kez_Admin_Action action = kez_admin_action(connection->user_id, type);
    (type == Kez_Admin_Action_Type::PROJECT_ADD ? action.data.project_add : action.data.project_edit) = data;
    return action;
}

Kez_Admin_Action branch_action(Kez_Connection *connection, Kez_Admin_Action_Type type, uint32_t project_id,
                               const Kez_Branch_Data &data) {
    Kez_Admin_Action action = kez_admin_action(connection->user_id, type);
    (type == Kez_Admin_Action_Type::BRANCH_ADD ? action.data.branch_add : action.data.branch_edit) = {project_id, data};
    return action;
}

void record_action(Kez_Server *server, Kez_Admin_Action action) {
    std::vector<Kez_Admin_Action> actions;
    actions.push_back(std::move(action));
    kez_admin_log_write(server->admin_log, std::move(actions));
}

} // namespace

Kez_Server_Created kez_server_create_project(Kez_Server *server, Kez_Connection *client_connection,
                                             const Kez_Project_Data &project_data) {
    if (kez_server_get_project(*server, std::string_view(project_data.name)))
        return {Kez_Command_Error::PROJECT_EXISTING_NAME};
    const uint32_t id = static_cast<uint32_t>(server->project_db.projects.size() + 1);
    Kez_Admin_Action action = project_action(client_connection, Kez_Admin_Action_Type::PROJECT_ADD, project_data);
    action.data.project_add.id = id;
    if (!kez_admin_action_fits_sync_page(action)) return {Kez_Command_Error::PROJECT_INVALID_NAME};

    const std::string folder = kez_server_get_path_talloc(*server, id, "");
    if (!kez_create_directory_recursive(folder)) {
        kez_connection_log(*client_connection, Kez_Log_Level::ERROR, "Failed to create project folder %", folder);
        return {Kez_Command_Error::PROJECT_CANNOT_CREATE_FOLDER};
    }
    Kez_Project new_project;
    kez_project_data_copy(new_project.data, project_data);
    new_project.data.id = id;
    new_project.path = folder;
    Kez_Project *project = kez_project_db_add(server->project_db, new_project);

    journal_push(server->journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    kez_project_db_save(server->project_db, server->path);
    record_action(server, std::move(action));
    kez_connection_log(*client_connection, Kez_Log_Level::INFO, "Created project %", Escaped{project->data.name});

    Kez_Server_Created branch = kez_server_create_branch(server, client_connection, *project, DEFAULT_BRANCH_NAME, 0,
                                                         Kez_Branch_State::ACTIVE, /*skip_notification=*/true);
    if (branch.error != Kez_Command_Error::NONE)
        kez_connection_log(*client_connection, Kez_Log_Level::ERROR,
                           "Failed to create the default branch for project %, this may be a critical failure",
                           Escaped{project->data.name});
    if (!journal_pop(server->journal, false)) return {Kez_Command_Error::INTERNAL_ERROR, id};
    kez_server_send_admin_log_changed_notification(server, client_connection);
    return {branch.error, id};
}

Kez_Command_Error kez_server_edit_project(Kez_Server *server, Kez_Connection *client_connection,
                                          const Kez_Project_Data &new_project_data) {
    Kez_Project *project = kez_server_get_project(*server, new_project_data.id);
    if (!project) return Kez_Command_Error::PROJECT_UNKNOWN_ID;
    if (new_project_data.name.empty()) return Kez_Command_Error::PROJECT_INVALID_NAME;
    if (new_project_data == project->data) {
        kez_connection_log(*client_connection, Kez_Log_Level::WARN, "% edit generated no changes, ignoring",
                           Escaped{project->data.name});
        return Kez_Command_Error::NONE;
    }
    // The look-up ignores ASCII case and finds the project itself too: a change of case alone is refused.
    if (new_project_data.name != project->data.name &&
        kez_project_db_get(server->project_db, std::string_view(new_project_data.name)))
        return Kez_Command_Error::PROJECT_EXISTING_NAME;
    Kez_Admin_Action action = project_action(client_connection, Kez_Admin_Action_Type::PROJECT_EDIT, new_project_data);
    if (!kez_admin_action_fits_sync_page(action)) return Kez_Command_Error::PROJECT_INVALID_NAME;

    kez_project_data_copy(project->data, new_project_data);
    journal_push(server->journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
    kez_project_db_save(server->project_db, server->path);
    record_action(server, std::move(action));
    if (!journal_pop(server->journal, false)) return Kez_Command_Error::INTERNAL_ERROR;

    kez_server_send_admin_log_changed_notification(server, client_connection);
    kez_connection_log(*client_connection, Kez_Log_Level::INFO, "% edited: %", kez_project_id_tprint(project->data.id),
                       kez_struct_tprint(project->data));
    return Kez_Command_Error::NONE;
}

Kez_Server_Created kez_server_create_branch(Kez_Server *server, Kez_Connection *client_connection,
                                            Kez_Project &project, std::string_view branch_name, uint32_t root_cl_id,
                                            Kez_Branch_State branch_state, bool skip_notification) {
    const size_t branch_count = project.branch_db.branches.size();
    if (root_cl_id != 0) {
        // The root may be in any state; it only has to lie on a branch of this project.
        const Kez_Changelist *root = kez_project_get_cl(project, root_cl_id);
        if (!root || root->branch_id == 0 || root->branch_id > branch_count)
            return {Kez_Command_Error::BRANCH_UNKNOWN_ROOT_CL_ID};
    }
    const uint32_t id = static_cast<uint32_t>(branch_count + 1);
    Kez_Branch new_branch;
    new_branch.data = {id,           client_connection->user_id, std::string(branch_name), 0, root_cl_id,
                       branch_state, kez_branch_get_default_color(id)};
    new_branch.info.head_cl_id = root_cl_id;
    Kez_Admin_Action action =
        branch_action(client_connection, Kez_Admin_Action_Type::BRANCH_ADD, project.data.id, new_branch.data);
    if (!kez_admin_action_fits_sync_page(action)) return {Kez_Command_Error::BRANCH_INVALID_NAME};

    const std::string folder = kez_server_get_path_talloc(*server, project.data.id, id, "");
    if (!kez_create_directory_recursive(folder)) {
        kez_connection_log(*client_connection, Kez_Log_Level::ERROR, "Failed to create branch folder %", folder);
        return {Kez_Command_Error::BRANCH_CANNOT_CREATE_FOLDER};
    }
    Kez_Branch *branch = kez_project_add_branch(project, new_branch);
    kez_branch_init(*branch, project, folder);

    journal_push(server->journal, JOURNAL_TRANSACTION_CREATE_BRANCH);
    kez_project_save(project);
    kez_branch_save(*branch, folder);
    record_action(server, std::move(action));
    if (!journal_pop(server->journal, false)) return {Kez_Command_Error::INTERNAL_ERROR, id};

    kez_connection_log(*client_connection, Kez_Log_Level::INFO, "Created branch %:%", Escaped{project.data.name},
                       Escaped{branch->data.name});
    if (!skip_notification) kez_server_send_admin_log_changed_notification(server, client_connection);
    return {Kez_Command_Error::NONE, id};
}

Kez_Command_Error kez_server_edit_branch(Kez_Server *server, Kez_Connection *client_connection,
                                         const Kez_Branch_Edit_Request &branch_edit_request) {
    Kez_Project *project = kez_server_get_project(*server, branch_edit_request.project_id);
    if (!project) return Kez_Command_Error::PROJECT_UNKNOWN_ID;
    const Kez_Branch_Data &new_data = branch_edit_request.branch;
    Kez_Branch *branch = kez_project_get_branch(*project, new_data.id);
    if (!branch) return Kez_Command_Error::BRANCH_UNKNOWN_ID;
    if (branch->data.state == Kez_Branch_State::DELETED && new_data.state != Kez_Branch_State::DELETED)
        return Kez_Command_Error::BRANCH_CANNOT_BE_UNDELETED;
    if (new_data.name.empty()) return Kez_Command_Error::BRANCH_INVALID_NAME;
    if (new_data == branch->data) return Kez_Command_Error::NONE;
    Kez_Admin_Action action =
        branch_action(client_connection, Kez_Admin_Action_Type::BRANCH_EDIT, project->data.id, new_data);
    if (!kez_admin_action_fits_sync_page(action)) return Kez_Command_Error::BRANCH_INVALID_NAME;

    kez_branch_data_copy(branch->data, new_data);
    kez_project_save_branch_db(*project);
    record_action(server, std::move(action));
    kez_server_send_admin_log_changed_notification(server, client_connection);
    return Kez_Command_Error::NONE;
}
