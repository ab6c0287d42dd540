// A shelf of another user, unshelved into a workspace on a real client against the real server and then shelved or
// committed there: below MANAGER the server takes new revisions and commits of a changelist from its owner only, so
// the client makes the workspace changelist a changelist of its own user and leaves the other's shelf as it was.
#include "client_get_fixture.h"

namespace {

using get_fixture::names::text;

class Client_Unshelve_Commit_Test : public Client_Get_Test {
protected:
    // The changelist entries of project 1 as the server holds them.
    std::vector<Kez_Changelist_Entry> server_entries() {
        Kez_Command_Request request = protocol_request(Kez_Command_Type::PROJECT_SYNC);
        request.data.project_sync.project_id = 1;
        std::vector<Kez_Changelist_Entry> entries;
        for (const Kez_Command_Response &page : shared_->server.admin().call(std::move(request)))
            entries.insert(entries.end(), page.data.project_sync.cl_entries.begin(),
                           page.data.project_sync.cl_entries.end());
        return entries;
    }
    Kez_Shelve_Sync_Response server_shelf(uint32_t cl_id) {
        Kez_Command_Request request = protocol_request(Kez_Command_Type::SHELVE_SYNC);
        request.data.shelve_sync = {1, cl_id, 0, ++sync_uid_, {}, false};
        return Protocol_Client::last(shared_->server.admin().call(std::move(request))).data.shelve_sync;
    }
    // The administrator's shelf, unshelved by a new NORMAL user's client; the workspace changelist linked to it.
    Kez_Workspace_Changelist &unshelved_from_another() {
        const uint32_t base = commit({{"a.txt", text("a base")}});
        shelf_ = shelve({{"a.txt", text("a shelved")}, {"new.txt", text("new")}});
        Kez_Client &client = make_client(base, {{"a.txt", text("a base")}});
        self_ = client.connection.user_id;
        EXPECT_NE(server_shelf(shelf_.cl_id).owner, self_);
        sync_shelf(shelf_);
        kez_client_unshelve(client, shelf_, {}, {});
        EXPECT_EQ(client.state, Kez_Client_State::GETTING) << log_.text();
        run_get();
        EXPECT_EQ(read("a.txt"), text("a shelved"));
        reconcile();
        Kez_Workspace_Changelist *linked = kez_workspace_get_changelist_with_cl_id(client.workspace, shelf_.cl_id);
        EXPECT_TRUE(linked);
        if (linked) {
            EXPECT_EQ(linked->files.size(), 2u) << log_.text();
        }
        log_.clear();
        entries_before_ = server_entries().size();
        return *linked;
    }
    // Ticks until the server holds one changelist more, committed or not; then what the log and the server show.
    void expect_own_changelist(int32_t ws_cl_id, bool committed) {
        const auto landed = [&] {
            if (!settled()) return false;
            const std::vector<Kez_Changelist_Entry> entries = server_entries();
            return entries.size() > entries_before_ && (!committed || entries.back().commit_id != 0);
        };
        ASSERT_TRUE(tick_until(landed, 30)) << log_.text();
        EXPECT_EQ(log_.text().find("[FAIL]"), std::string::npos) << log_.text();
        EXPECT_TRUE(log_.has(Kez_Log_Level::INFO,
                             tprint("Changelist % belongs to another user, so workspace changelist % shelves as a "
                                    "new changelist of its own",
                                    kez_cl_id_tprint(shelf_.cl_id), ws_cl_id)))
            << log_.text();
        const std::vector<Kez_Changelist_Entry> entries = server_entries();
        ASSERT_EQ(entries.size(), entries_before_ + 1);
        EXPECT_EQ(entries.back().owner_id, self_);
        const Kez_Shelve_Sync_Response theirs = server_shelf(shelf_.cl_id);
        EXPECT_EQ(theirs.state, Kez_Changelist_State::SHELVED);
        EXPECT_EQ(theirs.num_revisions, shelf_.cl_revision);
    }

    Kez_Shelf_Id shelf_;
    uint32_t self_ = 0;
    size_t entries_before_ = 0;
    uint64_t sync_uid_ = 0x5eed'0000;
};

TEST_F(Client_Unshelve_Commit_Test, AnotherUsersShelfUnshelvedHereIsCommittedAsAChangelistOfOnesOwn) {
    // Unchanged since the unshelve, the changelist would be committed as the other's shelf holds it.
    Kez_Workspace_Changelist &linked = unshelved_from_another();
    const int32_t ws_cl_id = linked.id;
    kez_client_commit(*client_, linked, false, 0, TIMESTAMP128_INVALID);
    expect_own_changelist(ws_cl_id, true);
}

TEST_F(Client_Unshelve_Commit_Test, AnotherUsersShelfUnshelvedHereIsShelvedAsAChangelistOfOnesOwn) {
    Kez_Workspace_Changelist &linked = unshelved_from_another();
    const int32_t ws_cl_id = linked.id;
    const std::vector<Flat_Array_Locator> files = linked.files;
    kez_client_shelve(*client_, linked, files, {}, {});
    expect_own_changelist(ws_cl_id, false);
    Kez_Workspace_Changelist *now = kez_workspace_get_changelist(client_->workspace, ws_cl_id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->shelf_id.cl_id, server_entries().back().cl_id);
    EXPECT_EQ(now->shelf_id.cl_revision, 1u);
}

} // namespace
