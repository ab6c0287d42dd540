// The workspace client: one per command-line run, made from a workspace folder. It owns its connection to the
// server, its workspace, and its copies of the server's metadata (users, projects with their branches, changelists
// and asset paths), kept under the workspace's ".kez/" folder.
//
// Started with the members the repository, content and lock code read; the client's own components complete it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "Kez_User.h"
#include "Kez_Workspace.h"

struct Kez_Notification;

struct Kez_Client {
    Kez_Connection connection;       // its user_id is the logged-in user
    std::string email;               // the e-mail the workspace logs in with
    Kez_User_Db user_db;             // copy of the server's users, for names in logs
    Kez_Project_Db project_db;       // copies of the server's projects, rooted at the workspace's ".kez/"
    Kez_Workspace workspace;
    Kez_Storage_Stats storage_stats;  // of the ".kez/" folder
};

// The workspace root, ".kez/" and `sub_path`.
std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path);
// The workspace root, ".kez/", the project id and "/".
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id);
// The workspace root, ".kez/", the project id, "/", the branch id, "/" and `sub_path`.
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path);

// The workspace's branch and its project, or nulls when the workspace's project or branch id is 0 or beyond its
// database.
std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client);

// Hands a LOCK_REQUEST or LOCK_RESPONSE notification to the editor plug-in attached to the client. No plug-in is ever
// attached to a client of this program, so nothing is forwarded.
void kez_client_push_actionable_notification(Kez_Client &client, const Kez_Notification &notification);

// The workspace's branch metadata folder followed by `file_name`. A workspace without a branch path is a failed
// assertion (the result is then `file_name` alone behind an empty folder).
std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name);
