// The tag handlers: TAG_ADD and TAG_REMOVE (see Kez_Server.h).
//
// A tag names one committed changelist of a project; names are one tag when their utf8_to_lower_unique keys are equal,
// and a stored name keeps the bytes it was sent with. Every user adds tags; moving or removing one takes MANAGER or
// above (INSUFICIENT_PERMISSIONS_MANAGER). Every check comes before any change, so a refused request writes
// nothing, records nothing and notifies nobody. A change rewrites the project's "tag.db" and then the admin log, each
// whole and outside any journal transaction, and is announced to the other connections. Names print escaped in log
// lines: a tag named "a\nb" cannot forge a line.
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "Kez_Tag.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;

Kez_Admin_Action tag_add_action(const Kez_Connection &connection, uint32_t project_id, std::string_view tag_name,
                                uint32_t cl_id_has_tag, uint32_t cl_id_lost_tag) {
    Kez_Admin_Action action = kez_admin_action(connection.user_id, Kez_Admin_Action_Type::TAG_ADD);
    action.data.tag_add = {project_id, std::string(tag_name), cl_id_has_tag, cl_id_lost_tag};
    return action;
}

void record_action(Kez_Server *server, Kez_Connection *connection, Kez_Admin_Action action) {
    std::vector<Kez_Admin_Action> actions;
    actions.push_back(std::move(action));
    kez_admin_log_write(server->admin_log, std::move(actions));
    kez_server_send_admin_log_changed_notification(server, connection);
}

// A tag a build script relies on must not be pointed elsewhere or removed by just anyone: that takes MANAGER or above.
bool may_change_existing_tags(Kez_Server *server, const Kez_Connection &connection) {
    const Kez_User *user = kez_user_db_get(server->user_db, connection.user_id);
    return user && user->data.role >= Kez_User_Role::MANAGER;
}

const Kez_Tag *find_tag(const Kez_Project &project, std::string_view tag_name) {
    const std::string key = utf8_to_lower_unique(tag_name);
    for (const Kez_Tag &tag : project.tag_db.tags)
        if (tag.name_norm == key) return &tag;
    return nullptr;
}

} // namespace

Kez_Command_Error kez_server_add_tag(Kez_Server *server, Kez_Connection *client_connection, uint32_t project_id,
                                     std::string_view tag_name, uint32_t cl_id, bool can_move_from_other_cl,
                                     Kez_Tag_Add_Response &tag_add_response) {
    Kez_Project *project = kez_server_get_project(*server, project_id);
    if (!project) return Error::PROJECT_UNKNOWN_ID;
    const Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    if (!cl) return Error::CHANGELIST_UNKNOWN_ID;
    if (cl->state != Kez_Changelist_State::COMMITTED) return Error::CHANGELIST_NOT_COMMITTED;
    if (!kez_tag_name_is_valid(tag_name)) return Error::TAG_INVALID_NAME;
    // Both changelists at their widest: an action no admin-log page could carry would stop every client's sync.
    if (!kez_admin_action_fits_sync_page(tag_add_action(*client_connection, project_id, tag_name, cl_id, UINT32_MAX)))
        return Error::TAG_INVALID_NAME;

    uint32_t cl_id_lost_tag = 0;
    if (const Kez_Tag *existing = find_tag(*project, tag_name)) {
        if (existing->cl_id == cl_id) {
            tag_add_response.cl_id_has_tag = cl_id;
            return Error::NONE;
        }
        if (!can_move_from_other_cl) return Error::TAG_EXISTING_NAME;
        // Mended: any user could move any tag.
        if (!may_change_existing_tags(server, *client_connection)) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
        cl_id_lost_tag = kez_project_remove_tag(*project, tag_name);
    }
    kez_project_add_tag(*project, cl_id, tag_name);
    kez_project_save_tag_db(*project);
    tag_add_response.cl_id_has_tag = cl_id;
    tag_add_response.cl_id_lost_tag = cl_id_lost_tag;
    record_action(server, client_connection,
                  tag_add_action(*client_connection, project_id, tag_name, cl_id, cl_id_lost_tag));
    return Error::NONE;
}

Kez_Command_Error kez_server_remove_tag(Kez_Server *server, Kez_Connection *client_connection, uint32_t project_id,
                                        std::string_view tag_name, Kez_Tag_Remove_Response &tag_remove_response) {
    Kez_Project *project = kez_server_get_project(*server, project_id);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot remove tag % from cl in project id %, the project id is unknown",
                Escaped{tag_name}, project_id);
        return Error::PROJECT_UNKNOWN_ID;
    }
    // Mended: any user could remove any tag.
    if (!may_change_existing_tags(server, *client_connection)) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
    Kez_Admin_Action action = kez_admin_action(client_connection->user_id, Kez_Admin_Action_Type::TAG_REMOVE);
    action.data.tag_remove = {project_id, std::string(tag_name)};
    const uint32_t cl_id_lost_tag = kez_project_remove_tag(*project, tag_name);
    if (cl_id_lost_tag == 0) {
        kez_log(Kez_Log_Level::ERROR, "Cannot remove tag % from cl in project %, the tag is unknown", Escaped{tag_name},
                Escaped{project->data.name});
        return Error::TAG_UNKNOWN_NAME;
    }
    tag_remove_response.cl_id_lost_tag = cl_id_lost_tag;
    kez_project_save_tag_db(*project);
    record_action(server, client_connection, std::move(action));
    return Error::NONE;
}

// ---- the dispatcher's share ---------------------------------------------------------------------------------------

Outcome kez_server_handle_tag_add(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                  Kez_Command_Response &response) {
    const Kez_Tag_Add_Request &body = request.data.tag_add;
    return {kez_server_add_tag(server, connection, body.project_id, body.tag_name, body.cl_id, body.allow_move,
                               response.data.tag_add)};
}

Outcome kez_server_handle_tag_remove(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                     Kez_Command_Response &response) {
    const Kez_Tag_Remove_Request &body = request.data.tag_remove;
    return {kez_server_remove_tag(server, connection, body.project_id, body.tag_name, response.data.tag_remove)};
}
