#include "Kez_Client.h"

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Format.h"

std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path) {
    return tprint("%.kez/%", client.workspace.path, sub_path);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id) {
    return tprint("%.kez/%/", client.workspace.path, project_id);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path) {
    return tprint("%.kez/%/%/%", client.workspace.path, project_id, branch_id, sub_path);
}

std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    if (!project) return {nullptr, nullptr};
    Kez_Branch *branch = kez_project_get_branch(*project, client.workspace.branch_id);
    if (!branch) return {nullptr, nullptr};
    return {branch, project};
}

std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name) {
    assert_and_break(!client.workspace.branch_path.empty(), "The workspace has no branch path");
    return tprint("%0%", client.workspace.branch_path, file_name);
}

void kez_client_push_actionable_notification(Kez_Client &, const Kez_Notification &) {}
