// The client's mirror of the server's metadata fed with what a server could send: admin-log answers of random actions
// (any type, ids, names) and project-sync parts of random asset paths, changelist entries and changelists (ids,
// branches, counts, held and continued changelists, finished or not), through the real response frame of a client
// that holds a workspace on project 1, branch 1.
//
// Input: records led by one byte; an even byte starts an admin-log answer of (next byte % 8) actions of 7 bytes each
// (type, id byte, project byte, changelist bytes, a name byte), an odd one a project-sync part of (next byte % 6)
// changelists of 5 bytes each (id, branch, rename and change counts, the finished flag in the last one). Nothing may
// crash, and afterwards every user, project and branch sits at index id - 1.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_Client.h"
#include "fuzz_client.h"

namespace {

Kez_Admin_Action random_action(fuzz::Byte_Reader &in) {
    Kez_Admin_Action action;
    action.type = static_cast<Kez_Admin_Action_Type>(in.next() % 15);
    const uint32_t id = in.next() == 0xFF ? KEZ_BOT_USER_ID : in.data[in.at - 1] % 6;
    const uint32_t project_id = in.next() % 4;
    const uint32_t cl_id = in.next() % 8;
    const uint32_t other_cl_id = in.next() % 8;
    const std::string name = std::string(1, static_cast<char>('a' + in.next() % 4));
    Kez_User_Data user{id, static_cast<Kez_User_Role>(in.next() % 7), name + "@x", name, 0};
    Kez_Project_Data project;
    project.id = id;
    project.name = name;
    Kez_Project_Branch_Data branch{project_id, {}};
    branch.branch_data.id = id;
    branch.branch_data.name = name;
    branch.branch_data.root_cl_id = cl_id;
    Kez_Admin_Action_Data &d = action.data;
    d.user_add = d.user_edit = user;
    d.user_reset_password = id;
    d.project_add = d.project_edit = project;
    d.branch_add = d.branch_edit = branch;
    d.tag_add = {project_id, name, cl_id, other_cl_id};
    d.tag_remove = {project_id, name};
    d.cl_edited = {project_id, cl_id};
    return action;
}

Kez_Project_Sync_Response random_sync_part(fuzz::Byte_Reader &in, uint32_t &next_cl_id) {
    Kez_Project_Sync_Response part;
    const int count = in.next() % 6;
    for (int i = 0; i < count; i++) {
        const uint8_t id_byte = in.next();
        const uint32_t branch_id = in.next() % 3;
        const int renames = in.next() % 4;
        const int changes = in.next() % 5;
        const uint8_t flags = in.next();
        // Mostly the next changelist (with its entry), sometimes the one before again (a continuation), sometimes
        // any id.
        uint32_t cl_id = next_cl_id;
        if ((id_byte & 3) == 1 && next_cl_id > 1) cl_id = next_cl_id - 1;
        if ((id_byte & 3) == 2) cl_id = id_byte >> 2;
        if (cl_id == next_cl_id) {
            Kez_Changelist_Entry entry;
            entry.cl_id = cl_id;
            entry.branch_id = branch_id;
            entry.commit_id = flags & 2 ? 0 : cl_id;
            entry.project_commit_id = cl_id;
            entry.project_prev_committed_cl_id = cl_id - 1;
            part.cl_entries.push_back(entry);
            next_cl_id++;
        }
        Kez_Changelist cl;
        cl.id = cl_id;
        cl.branch_id = branch_id;
        cl.state = Kez_Changelist_State::COMMITTED;
        cl.num_revisions = 1;
        for (int r = 0; r < renames; r++) {
            const uint32_t asset_id = (id_byte + r) % 12;
            part.asset_paths.push_back({asset_id, static_cast<uint32_t>(r % 2), r == 3 ? ".." : "f" + std::to_string(r)});
            cl.committed_revision.renames.push_back({asset_id, r == 2 ? "a/b" : "n" + std::to_string(r)});
        }
        for (int c = 0; c < changes; c++) {
            Kez_Asset_Change change;
            change.asset_id = (id_byte + c) % 12;
            change.type = static_cast<Kez_Asset_Change_Type>(c % 4);
            cl.committed_revision.changes.push_back(change);
        }
        part.cls.push_back(std::move(cl));
        part.finished = (flags & 1) != 0;
        part.client_branch_stable_cl_id = flags >> 4;
    }
    part.last_cl_id = next_cl_id - 1;
    part.head_cl_id = next_cl_id - 1;
    return part;
}

void answer(Kez_Client &client, Kez_Command_Response response) {
    Queue<Kez_Command_Request> &ring = client.connection.requests;
    if (ring.count == 0) return;
    response.request_id = ring.get_first()->id;
    response.type = ring.get_first()->type;
    kez_client_handle_response(client, response);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    fuzz::Client_Input input;
    std::unique_ptr<Kez_Client> &client = input.client;
    Kez_Connection &connection = client->connection;
    const std::string &root = input.root;
    std::filesystem::create_directories(root + ".kez/1/1");
    Kez_Workspace &workspace = client->workspace;
    workspace.path = root;
    workspace.project_id = 1;
    workspace.branch_id = 1;
    workspace.project_path = root + ".kez/1/";
    workspace.branch_path = root + ".kez/1/1/";
    kez_admin_log_load(client->admin_log, root + ".kez/");
    // Synced already: one user, project 1 with branch 1.
    kez_client_sync_admin_log(*client, false, {}, {}, 0);
    Kez_Command_Response base;
    Kez_Admin_Action user = kez_admin_action(1, Kez_Admin_Action_Type::USER_ADD);
    user.data.user_add = {1, Kez_User_Role::ADMIN, "a@x", "a", 0};
    Kez_Admin_Action project = kez_admin_action(1, Kez_Admin_Action_Type::PROJECT_ADD);
    project.data.project_add.id = 1;
    project.data.project_add.name = "p";
    Kez_Admin_Action branch = kez_admin_action(1, Kez_Admin_Action_Type::BRANCH_ADD);
    branch.data.branch_add = {1, {}};
    branch.data.branch_add.branch_data.id = 1;
    branch.data.branch_add.branch_data.name = "b";
    base.data.admin_log_sync.actions = {user, project, branch};
    base.data.admin_log_sync.server_actions_count = 3;
    answer(*client, std::move(base));

    fuzz::Byte_Reader in{data, size};
    uint32_t next_cl_id = 1;
    bool syncing = false;
    while (in.more()) {
        if (in.next() % 2 == 0) {
            if (syncing) continue;  // the sync's parts come first
            kez_client_sync_admin_log(*client, false, {}, {}, 0);
            Kez_Command_Response response;
            const int count = in.next() % 8;
            for (int i = 0; i < count; i++) response.data.admin_log_sync.actions.push_back(random_action(in));
            response.data.admin_log_sync.server_actions_count =
                static_cast<int64_t>(client->admin_log.actions.size()) + count;
            answer(*client, std::move(response));
        } else {
            if (!syncing) kez_client_sync_project(*client, 1);
            syncing = true;
            Kez_Command_Response response;
            response.data.project_sync = random_sync_part(in, next_cl_id);
            syncing = !response.data.project_sync.finished;
            answer(*client, std::move(response));
        }
        // Whatever else the answers sent stays unanswered.
        if (!syncing) kez_connection_pop_all_requests(&connection);
    }

    for (size_t i = 0; i < client->user_db.users.size(); i++) FUZZ_CHECK(client->user_db.users[i].data.id == i + 1);
    for (size_t p = 0; p < client->project_db.projects.size(); p++) {
        const Kez_Project &held = client->project_db.projects[p];
        FUZZ_CHECK(held.data.id == p + 1);
        for (size_t b = 0; b < held.branch_db.branches.size(); b++)
            FUZZ_CHECK(held.branch_db.branches[b].data.id == b + 1);
    }
    return 0;
}
