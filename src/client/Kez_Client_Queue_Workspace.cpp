// Queued operations of the everyday workspace commands: get (a changelist id, tag or keyword), revert, commit and the
// listing of the workspace's changes.
//
// Every step here runs once at the head of the queue and reports itself done in that tick. It resolves what the user
// typed against the client's copies and hands the work to the client operation that does it (kez_client_get,
// kez_client_revert_local_changes, kez_client_commit), which then runs on the client's own ticks and answers; the
// queue takes its next request only once the client is idle again. Names that came from the server reach the log
// escaped.
#include <string>

#include "Kez_Client.h"
#include "Kez_Tag.h"
#include "Kez_User.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Queued_Type = Kez_Queued_Request_Type;

// Every workspace changelist, each with at most `file_limit` files.
void print_all_ws_changelists(Kez_Workspace &workspace, String_Builder &sb, int64_t file_limit) {
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists)
        kez_ws_cl_print(workspace, ws_cl, sb, file_limit);
}

// The changelist a GET_CHANGELIST names; 0 with `found` false after logging why it names none.
struct Named_Cl {
    bool found = false;
    uint32_t cl_id = 0;
};
Named_Cl named_cl(Kez_Client &client, Kez_Project &project, Kez_Branch &branch, std::string_view text) {
    const std::string keyword = ascii_lower(text);
    if (keyword == "0" || keyword == "head" || keyword == "latest") return {true, 0};
    if (keyword == "stable") {
        if (branch.info.stable_head_cl_id == 0) {
            kez_log(Kez_Log_Level::ERROR, "No stable changelist in %:%", Escaped{project.data.name},
                    Escaped{branch.data.name});
            return {};
        }
        return {true, branch.info.stable_head_cl_id};
    }
    if (keyword == "current") {
        if (client.workspace.current_cl_id == 0) {
            kez_log(Kez_Log_Level::ERROR,
                    "Cannot get changelist since the workspace is not currently in valid changelist id");
            return {};
        }
        return {true, client.workspace.current_cl_id};
    }
    const uint32_t cl_id = kez_string_to_shelf_id(&project, &branch, client.workspace.current_cl_id, text, false).cl_id;
    if (cl_id != 0) return {true, cl_id};
    if (!kez_tag_name_is_valid(text)) {
        kez_log(Kez_Log_Level::ERROR, "Cannot get changelist since '%' is not a valid changelist id nor tag name",
                Escaped{text});
        return {};
    }
    const uint32_t tagged = kez_project_get_cl_with_tag(project, text);
    if (tagged == 0) {
        kez_log(Kez_Log_Level::ERROR, "Cannot get changelist since there is no changelist with tag '%'", Escaped{text});
        return {};
    }
    return {true, tagged};
}

} // namespace

// ---- get ------------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_get(Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                              std::string_view cl_id_or_tag) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Queued_Type::GET_CHANGELIST, project_id, branch_id);
    request.data.get.cl_id_or_tag = cl_id_or_tag;
    request.proc = kez_queued_request_step_get_changelist;
    return request.id;
}

uint64_t kez_client_queue_get(Kez_Client &client, uint32_t project_id, uint32_t branch_id, uint32_t cl_id) {
    return kez_client_queue_get(client, project_id, branch_id, std::string_view(std::to_string(cl_id)));
}

void kez_queued_request_step_get_changelist(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    auto [branch, project] = kez_client_get_branch(client);
    // The queue keeps the request to the project and branch it was made for; one made for none has nothing to get.
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot get changelist since the workspace has no branch set");
        return;
    }
    const Named_Cl named = named_cl(client, *project, *branch, request.data.get.cl_id_or_tag);
    if (named.found) kez_client_get(client, named.cl_id, true);
}

// ---- revert ---------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_revert(Kez_Client &client, int64_t ws_cl_id, bool keep_locks) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Queued_Type::REVERT, 0, 0);
    request.data.revert = {ws_cl_id, keep_locks};
    request.proc = kez_queued_request_step_revert;
    return request.id;
}

void kez_queued_request_step_revert(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Revert &revert = request.data.revert;
    if (revert.ws_cl_id >= 0 && !kez_workspace_get_changelist(client.workspace, revert.ws_cl_id)) {
        kez_log(Kez_Log_Level::WARN, "Workspace changelist with id % doesn't exist, ignoring revert", revert.ws_cl_id);
        return;
    }
    kez_client_revert_local_changes(client, revert.ws_cl_id, revert.keep_locks);
}

// ---- commit ---------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_commit(Kez_Client &client, int64_t ws_cl_id, std::string_view comment, bool unlock_assets,
                                 uint32_t override_user_id, Timestamp128 override_time) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Queued_Type::COMMIT, client.workspace.project_id,
                                                            client.workspace.branch_id);
    Kez_Queued_Request_Data::Commit &commit = request.data.commit;
    commit.ws_cl_id = ws_cl_id;
    commit.comment = comment;
    commit.unlock_assets = unlock_assets;
    commit.override_user_id = override_user_id;
    commit.override_time = override_time;
    request.proc = kez_queued_request_step_commit;
    return request.id;
}

void kez_queued_request_step_commit(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Commit &commit = request.data.commit;
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_Changelist *ws_cl = nullptr;
    if (commit.ws_cl_id != 0) {
        ws_cl = kez_workspace_get_changelist(workspace, commit.ws_cl_id);
    } else if (kez_workspace_get_changelist(workspace, workspace.default_ws_cl_id)) {
        ws_cl = kez_workspace_get_default_changelist(workspace, false);
    } else if (!workspace.ws_changelists.empty()) {
        // A stored default that names no changelist is repaired, but the commit does not guess which one was meant:
        // the user picks from the listing below.
        kez_workspace_get_default_changelist(workspace, false);
    }
    // A workspace without changes (the plain re-run of a commit that landed, say) has nothing to commit, which is no
    // failure: a script that commits until it succeeds must end.
    const bool has_no_changes = ws_cl ? ws_cl->files.empty() : commit.ws_cl_id == 0 && workspace.ws_changelists.empty();
    if (has_no_changes) {
        if (kez_client_import_git_record_empty_commit(client, request.id)) return;
        kez_log(Kez_Log_Level::INFO, "Nothing to commit: no changes in %",
                ws_cl ? tprint("workspace changelist %", ws_cl->id) : std::string("the workspace"));
        return;
    }
    if (!ws_cl) {
        if (kez_client_import_git_record_empty_commit(client, request.id)) return;
        kez_log(Kez_Log_Level::ERROR, "No workspace changelist with id %", commit.ws_cl_id);
        kez_log(Kez_Log_Level::INFO, "Here are your workspace changelists:");
        kez_client_queue_changes(client, -1, 10);
        return;
    }
    kez_client_commit_begin(client, *ws_cl);
    if (!commit.comment.empty() && ws_cl->comment != commit.comment) {
        ws_cl->comment = commit.comment;
        kez_workspace_save_changelists(client);
    }
    kez_client_commit(client, *ws_cl, commit.unlock_assets, commit.override_user_id, commit.override_time);
}

// ---- changes --------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_changes(Kez_Client &client, int64_t ws_cl_id, int64_t file_limit) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Queued_Type::CHANGES, 0, 0);
    request.data.changes = {ws_cl_id, file_limit};
    request.proc = kez_queued_request_step_changes;
    return request.id;
}

void kez_queued_request_step_changes(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Changes &changes = request.data.changes;
    Kez_Workspace &workspace = client.workspace;
    String_Builder sb;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) {
        sb.append("Workspace has no branch set.\n");
    } else {
        const Kez_User *user = kez_user_db_get_by_email(client.user_db, client.email);
        const std::string_view username = user ? std::string_view(user->data.username) : "<unknown>";
        sb.append(tprint("Workspace: %@%:%\n", Escaped{username}, Escaped{project->data.name},
                         Escaped{branch->data.name}));
        sb.append(tprint("Current Changelist: %", kez_cl_id_tprint(workspace.current_cl_id)));
        for (uint32_t cl_id : workspace.committed_cl_ids) sb.append(tprint(" + %", kez_cl_id_tprint(cl_id)));
        sb.append(tprint(" (Head: %)\n", kez_cl_id_tprint(branch->info.head_cl_id)));

        if (workspace.ws_changelists.empty()) {
            sb.append("No changes in workspace.\n");
        } else if (changes.ws_cl_id < 0) {
            sb.append("All Changes:\n");
            print_all_ws_changelists(workspace, sb, changes.file_limit);
        } else if (const Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, changes.ws_cl_id)) {
            kez_ws_cl_print(workspace, *ws_cl, sb, changes.file_limit);
        } else {
            sb.append(tprint("There's no changes with id %. Here's all the changes:\n", changes.ws_cl_id));
            print_all_ws_changelists(workspace, sb, changes.file_limit);
        }
    }
    kez_log(Kez_Log_Level::INFO, "%", sb.view());
}
