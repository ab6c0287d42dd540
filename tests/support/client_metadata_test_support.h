// A hand-pumped client (Hand_Client) with a workspace folder, answered by the test through the real response frame:
// the test pushes a request as the client's own code would, then hands the client the answer the server would send.
// Also builders of admin actions and of a linear history of committed changelists as a server sends them.
#pragma once

#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Client.h"
#include "client_fixture.h"
#include "client_test_support.h"

// The id of the oldest request awaiting its answer; 0 when none.
inline uint64_t test_oldest_request_id(Hand_Client &client) {
    Queue<Kez_Command_Request> &ring = client->connection.requests;
    return ring.count == 0 ? 0 : ring.get_first()->id;
}

// Answers the oldest request awaiting one with `response` (its id and type taken from that request).
inline void test_answer(Hand_Client &client, Kez_Command_Response response) {
    Queue<Kez_Command_Request> &ring = client->connection.requests;
    if (ring.count > 0) {
        response.request_id = ring.get_first()->id;
        response.type = ring.get_first()->type;
    }
    kez_client_handle_response(*client, response);
}

// Pushes `request` and answers it with a response of its type whose data the caller fills.
template <class Fill>
void test_round_trip(Hand_Client &client, Kez_Command_Request request, Fill fill) {
    kez_client_push_request(*client, request);
    Kez_Command_Response response;
    response.type = request.type;
    fill(response.data);
    test_answer(client, std::move(response));
}

// A request of `type` whose data `fill` sets.
template <class Fill>
Kez_Command_Request test_request_with(Kez_Command_Type type, Fill fill) {
    Kez_Command_Request request;
    request.type = type;
    fill(request.data);
    return request;
}

// Pushes a request the way the client's own code does.
inline uint64_t test_push(Hand_Client &client, Kez_Command_Request request) {
    return kez_client_push_request(*client, request);
}

inline bool test_log_contains(const Log_Capture &log, std::string_view part) {
    return log.text().find(part) != std::string::npos;
}

// ---- admin actions --------------------------------------------------------------------------------------------------

inline Kez_Admin_Action test_user_action(Kez_Admin_Action_Type type, uint32_t id, std::string name,
                                         Kez_User_Role role = Kez_User_Role::NORMAL, uint64_t permissions = 0) {
    Kez_Admin_Action action;
    action.type = type;
    Kez_User_Data data{id, role, name + "@kez.test", name, permissions};
    if (type == Kez_Admin_Action_Type::USER_ADD) action.data.user_add = data;
    else action.data.user_edit = data;
    return action;
}

inline Kez_Admin_Action test_project_action(Kez_Admin_Action_Type type, uint32_t id, std::string name) {
    Kez_Admin_Action action;
    action.type = type;
    Kez_Project_Data data;
    data.id = id;
    data.name = std::move(name);
    if (type == Kez_Admin_Action_Type::PROJECT_ADD) action.data.project_add = data;
    else action.data.project_edit = data;
    return action;
}

inline Kez_Admin_Action test_branch_action(Kez_Admin_Action_Type type, uint32_t project_id, uint32_t id,
                                           std::string name) {
    Kez_Admin_Action action;
    action.type = type;
    Kez_Project_Branch_Data data;
    data.project_id = project_id;
    data.branch_data.id = id;
    data.branch_data.name = std::move(name);
    if (type == Kez_Admin_Action_Type::BRANCH_ADD) action.data.branch_add = data;
    else action.data.branch_edit = data;
    return action;
}

inline Kez_Admin_Action test_tag_add(uint32_t project_id, std::string name, uint32_t cl_id, uint32_t lost = 0) {
    Kez_Admin_Action action;
    action.type = Kez_Admin_Action_Type::TAG_ADD;
    action.data.tag_add = {project_id, std::move(name), cl_id, lost};
    return action;
}

inline Kez_Admin_Action test_tag_remove(uint32_t project_id, std::string name) {
    Kez_Admin_Action action;
    action.type = Kez_Admin_Action_Type::TAG_REMOVE;
    action.data.tag_remove = {project_id, std::move(name)};
    return action;
}

// Answers an ADMIN_LOG_SYNC the client sent with `actions`, the server holding `server_count` in all.
inline void test_answer_admin_log(Hand_Client &client, std::vector<Kez_Admin_Action> actions, int64_t server_count) {
    Kez_Command_Response response;
    response.data.admin_log_sync.server_actions_count = server_count;
    response.data.admin_log_sync.actions = std::move(actions);
    test_answer(client, std::move(response));
}

// ---- a server's linear history on branch 1 of project 1 -------------------------------------------------------------

// The entry of committed changelist `id`, the id-th commit of branch 1 and of the project.
inline Kez_Changelist_Entry test_committed_entry(uint32_t id, uint32_t branch_id = 1) {
    Kez_Changelist_Entry entry;
    entry.cl_id = id;
    entry.branch_id = branch_id;
    entry.owner_id = 1;
    entry.edit_time = timestamp_from_unix(1'700'000'000 + id);
    entry.prev_committed_cl_id = id - 1;
    entry.commit_id = id;
    entry.project_prev_committed_cl_id = id - 1;
    entry.project_commit_id = id;
    return entry;
}

// Committed changelist `id`: it adds asset `id` named "f<id>.txt" with `num_changes` changes of it.
inline Kez_Changelist test_committed_cl(uint32_t id, int64_t num_changes = 1, uint32_t branch_id = 1) {
    Kez_Changelist cl;
    cl.id = id;
    cl.branch_id = branch_id;
    cl.owner = 1;
    cl.state = Kez_Changelist_State::COMMITTED;
    cl.num_revisions = 1;
    cl.committed_revision.revision = 1;
    cl.committed_revision.owner = 1;
    cl.committed_revision.comment = "change " + std::to_string(id);
    cl.committed_revision.renames.push_back({id, "f" + std::to_string(id) + ".txt"});
    for (int64_t i = 0; i < num_changes; i++) {
        Kez_Asset_Change change;
        change.asset_id = id;
        change.type = i == 0 ? Kez_Asset_Change_Type::ADD : Kez_Asset_Change_Type::MOD;
        change.size = 10 + i;
        change.checksum = static_cast<uint64_t>(i + 1);
        cl.committed_revision.changes.push_back(change);
    }
    cl.commit_time = timestamp_from_unix(1'700'000'000 + id);
    return cl;
}

inline Kez_Asset_Path test_asset_path(uint32_t id) { return {id, 0, "f" + std::to_string(id) + ".txt"}; }

// One part of a PROJECT_SYNC answer bringing changelists first..last whole (none when first > last).
inline Kez_Project_Sync_Response test_sync_part(uint32_t first, uint32_t last, bool finished) {
    Kez_Project_Sync_Response part;
    for (uint32_t id = first; id <= last; id++) {
        part.asset_paths.push_back(test_asset_path(id));
        part.cl_entries.push_back(test_committed_entry(id));
        part.cls.push_back(test_committed_cl(id));
    }
    part.last_asset_id = last;
    part.last_cl_id = last;
    part.head_cl_id = last;
    part.finished = finished;
    return part;
}

inline void test_answer_sync(Hand_Client &client, Kez_Project_Sync_Response part) {
    Kez_Command_Response response;
    response.data.project_sync = std::move(part);
    test_answer(client, std::move(response));
}

// A workspace client on project 1 ("Game") branch 1 ("main"), logged in as ann (Normal), with its folders made.
struct Mirror_Client {
    Hand_Client client;
    std::string root;
    Mirror_Client() {
        root = client.make_workspace();
        test_setup_client(*client, root, TEST_ANN);
        test_project(*client).path = client->workspace.project_path;
    }
    Kez_Project &project() { return test_project(*client); }
    Kez_Branch &branch() { return test_branch(*client); }
};
