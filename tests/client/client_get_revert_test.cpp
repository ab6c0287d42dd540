// Reverting local changes on a real client against the real server: added files deleted, edited and deleted ones
// fetched back at the revision the workspace holds (its own commits since its last get included), the selection by
// workspace changelist, and the revert a reconcile run was asked for.
#include <filesystem>

#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Type;
using get_fixture::names::text;

class Client_Get_Revert_Test : public Client_Get_Test {
protected:
    bool has_line_starting(Kez_Log_Level level, std::string_view start) {
        for (size_t i = 0; i < log_.lines.size(); i++)
            if (log_.levels[i] == level && log_.lines[i].starts_with(start)) return true;
        return false;
    }
};

TEST_F(Client_Get_Revert_Test, LocalChangesAreThrownAwayFileByFile) {
    const uint32_t base = commit({{"edited.txt", text("edited base")},
                                  {"deleted.txt", text("deleted base")},
                                  {"clean.txt", text("clean")},
                                  {"dir/x.txt", text("x")}});
    commit({{"edited.txt", text("edited later")}});  // the head is not what a revert brings back
    Kez_Client &client = make_client(base, {{"edited.txt", text("edited here")},
                                            {"clean.txt", text("clean")},
                                            {"dir/x.txt", text("x")},
                                            {"added.txt", text("added here")},
                                            {"newdir/inner.txt", text("inner")}});
    ASSERT_TRUE(ws_file("edited.txt") && ws_file("deleted.txt") && ws_file("added.txt"));
    EXPECT_EQ(ws_file("edited.txt")->transient_data.status, Kez_Workspace_File_Status::MOD);
    EXPECT_EQ(ws_file("deleted.txt")->transient_data.status, Kez_Workspace_File_Status::DEL);
    EXPECT_EQ(ws_file("added.txt")->transient_data.status, Kez_Workspace_File_Status::ADD);

    log_.clear();
    kez_client_revert_local_changes(client, 999, false);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Reverting local changes: Nothing to revert.")) << log_.text();
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);

    kez_client_revert_local_changes(client, -1, true);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Reverting local changes..."));
    // Added files go at once, a folder child by child; the rest comes back through a get of the held revisions.
    EXPECT_FALSE(fs::exists(path("added.txt")));
    EXPECT_FALSE(fs::exists(path("newdir/")));
    EXPECT_EQ(client.connection.get_in_progress.type, Type::GET_ASSETS);
    run_get();
    EXPECT_TRUE(has_line_starting(Kez_Log_Level::INFO, "Get assets succeeded. Time elapsed:")) << log_.text();
    EXPECT_EQ(read("edited.txt"), text("edited base"));
    EXPECT_EQ(read("deleted.txt"), text("deleted base"));
    EXPECT_EQ(read("clean.txt"), text("clean"));
    EXPECT_TRUE(tick_until([&] { return settled(); }));
    for (const char *relative : {"edited.txt", "deleted.txt", "clean.txt"}) {
        ASSERT_TRUE(ws_file(relative)) << relative;
        EXPECT_EQ(ws_file(relative)->transient_data.status, Kez_Workspace_File_Status::NONE) << relative;
    }
    EXPECT_EQ(client.workspace.current_cl_id, base);

    // Files without changes only lose their records; no get starts.
    const Flat_Array_Locator clean[] = {ws_file("clean.txt")->id};
    kez_client_revert(client, clean, true);
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);
    EXPECT_EQ(client.connection.get_in_progress.state, Kez_Changelist_Get_State::NONE);
}

TEST_F(Client_Get_Revert_Test, TheWorkspacesOwnCommitsAreTheBaseOfARevert) {
    const uint32_t base = commit({{"edit.txt", text("edit 10")}});
    // Committed from this workspace after its last get: a new file and an edit.
    const uint32_t own = commit({{"new.txt", text("new, committed")}, {"edit.txt", text("edit 12")}});
    Kez_Client &client = make_client(base, {{"edit.txt", text("edit 12")}, {"new.txt", text("new, committed")}});
    client.workspace.committed_cl_ids = {own};
    kez_workspace_update_assets(client.workspace, true);
    write("edit.txt", text("edited after the commit"));
    write("new.txt", text("new, edited after the commit"));
    reconcile();
    ASSERT_TRUE(ws_file("new.txt") && ws_file("edit.txt"));
    EXPECT_EQ(ws_file("new.txt")->transient_data.status, Kez_Workspace_File_Status::MOD);

    kez_client_revert_local_changes(client, -1, true);
    run_get();
    EXPECT_EQ(read("new.txt"), text("new, committed")) << log_.text();
    EXPECT_EQ(read("edit.txt"), text("edit 12"));
}

TEST_F(Client_Get_Revert_Test, AReconcileAskedToRevertRevertsEverythingWhenItEnds) {
    const uint32_t base = commit({{"a.txt", text("a base")}, {"b.txt", text("b base")}});
    Kez_Client &client = make_client(base, {{"a.txt", text("a here")}, {"added.txt", text("added")}});
    kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, true, nullptr);
    client.time_can_reconcile = 0;
    EXPECT_TRUE(tick_until([&] { return settled() && client.connection.get_in_progress.state ==
                                                          Kez_Changelist_Get_State::NONE; }));
    EXPECT_TRUE(tick_until([&] { return settled(); }));
    EXPECT_EQ(read("a.txt"), text("a base")) << log_.text();
    EXPECT_EQ(read("b.txt"), text("b base"));
    EXPECT_FALSE(fs::exists(path("added.txt")));
}

} // namespace
