// Unshelve and merge on a real client against the real server: what each brings into the workspace, their refusals,
// and which changelists of another branch a full merge takes.
#include <filesystem>
#include <set>

#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Type;
using get_fixture::names::text;

// Runs unshelves and merges as a get that the client first plans and then carries out. A test
// commits its content through the administrator, builds a client on a chosen changelist and starts
// the operation. It then reads the plan from get_in_progress through fetched(), and run_get()
// completes it before the files on disk are compared. branch_id_ selects the branch that commits
// go to and heads_ holds the newest changelist per branch, so a test that switches branch_id_ has
// to switch it back before it commits to the main branch again.
class Client_Get_Unshelve_Test : public Client_Get_Test {
protected:
    // Commits content files carrying merge records on `branch_id_`; the changelist id.
    uint32_t commit_merged(const std::vector<Commit_File> &files, std::vector<Kez_Merge> merges) {
        std::vector<Content_File> contents;
        for (const Commit_File &file : files) {
            Content_File content = file_of(prefix_ + file.path, file.bytes);
            // A path that already has an asset id goes in as a modification; a new one keeps the
            // change type that file_of gave it.
            if ((*shared_->admin)->ids.count(prefix_ + file.path)) content.type = Kez_Asset_Change_Type::MOD;
            // Merge records hang on files here, so the whole list is copied onto each one.
            content.merges = merges;
            contents.push_back(content);
        }
        // Works on the list in place, so it has to run before the shelve that sends the list.
        add_folders(contents);
        Content_Client::Shelved shelved = (*shared_->admin)->shelve(1, branch_id_, 0, contents, {});
        EXPECT_EQ(Kez_Command_Error::NONE, shelved.error);
        // The administrator's connection states the branch's present head before it commits.
        // heads_ moves on afterwards, so the next commit_merged on this branch starts from the
        // changelist made here.
        shared_->server.admin().current_changelist({1, branch_id_, heads_[branch_id_]});
        const Kez_Command_Response committed =
            (*shared_->admin)->commit(1, branch_id_, shelved.cl_id, shelved.cl_revision);
        EXPECT_EQ(Kez_Command_Error::NONE, committed.error);
        heads_[branch_id_] = committed.data.commit.cl_id;
        return committed.data.commit.cl_id;
    }
    // Adds a branch that starts at `root_cl_id` and returns its id. The name takes the test's
    // prefix without its last character, so "dev" with a prefix "x1/" becomes "dev-x1". The root
    // is also stored as the branch's head, which is what the first commit on it states as current.
    uint32_t add_branch(const std::string &name, uint32_t root_cl_id) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::BRANCH_ADD);
        add.data.branch_add = {1, name + "-" + prefix_.substr(0, prefix_.size() - 1), root_cl_id,
                               Kez_Branch_State::ACTIVE, false};
        const Kez_Command_Response response = Protocol_Client::last(shared_->server.admin().call(std::move(add)));
        EXPECT_EQ(response.error, Kez_Command_Error::NONE);
        heads_[response.data.branch_add.branch_id] = root_cl_id;
        return response.data.branch_add.branch_id;
    }
    // The assets and changelists of the get in progress, as {asset path, changelist} pairs.
    std::set<std::pair<uint32_t, uint32_t>> fetched() {
        // An asset listed both as a step and as a transfer of the same changelist gives one pair,
        // because the set drops the duplicate.
        std::set<std::pair<uint32_t, uint32_t>> all;
        const Kez_Changelist_Get &get = client_->connection.get_in_progress;
        for (const Kez_Get_Asset &step : get.assets) all.insert({step.shelve_asset.asset_id, step.shelve_asset.cl_id});
        for (const Kez_Asset_Transfer &transfer : get.transfers) all.insert({transfer.asset_id, transfer.cl_id});
        return all;
    }
};

TEST_F(Client_Get_Unshelve_Test, UnshelvingWritesTheShelfAndMovesHeldFilesIntoTheLinkedChangelist) {
    const uint32_t base = commit({{"a.txt", text("a base")}, {"b.txt", text("b held")}});
    // Three outcomes in one shelf: a.txt differs from the workspace, b.txt has the very bytes the
    // workspace holds, and empty.txt is new and has no bytes.
    const Kez_Shelf_Id shelf = shelve({{"a.txt", text("a shelved")}, {"b.txt", text("b held")}, {"empty.txt", {}}});
    Kez_Client &client = make_client(base, {{"a.txt", text("a base")}, {"b.txt", text("b held")},
                                            {"untracked.txt", text("u")}});
    const auto knows = [&](Kez_Shelf_Id shelf_id) {
        Kez_Changelist *cl = kez_project_get_cl(*project(), shelf_id.cl_id);
        return cl && kez_project_get_cl_revision(*project(), *cl, shelf_id.cl_revision);
    };
    // Without this sync, revision 1 would take the "not known locally" path that revision 2 takes
    // further down.
    sync_shelf(shelf);
    ASSERT_TRUE(knows(shelf));
    const std::string name = kez_shelf_id_tprint(shelf);

    // Refusals that change nothing.
    const auto refused = [&](Kez_Log_Level level, const std::string &line) {
        // The log is emptied after the check, so a later refusal cannot pass on a line left by an
        // earlier one.
        EXPECT_TRUE(log_.has(level, line)) << log_.text();
        EXPECT_EQ(client.connection.get_in_progress.state, Kez_Changelist_Get_State::NONE);
        log_.clear();
    };
    // Revision 0 lies below the valid range [1,1] of a shelf with one revision.
    kez_client_unshelve(client, {shelf.cl_id, 0}, {}, {});
    refused(Kez_Log_Level::ERROR, tprint("Unshelve %: Trying to unshelve invalid revision, ignoring. Valid revisions "
                                         "[1,1]",
                                         kez_shelf_id_tprint(shelf.cl_id, 0)));
    ASSERT_TRUE(ws_file("untracked.txt"));
    // untracked.txt is known to the workspace but was never shelved, so it has no asset id and the
    // selection ends up empty.
    const Flat_Array_Locator untracked[] = {ws_file("untracked.txt")->id};
    kez_client_unshelve(client, shelf, untracked, {});
    refused(Kez_Log_Level::WARN, tprint("Unshelve %: Tried to unshelve specific files, but none of them had valid "
                                        "asset ids, ignoring",
                                        name));
    // Only the state field is changed, no reconcile runs. It goes back to IDLE at once, since the
    // later calls need an idle client.
    client.state = Kez_Client_State::RECONCILING;
    kez_client_unshelve(client, shelf, {}, {});
    client.state = Kez_Client_State::IDLE;
    refused(Kez_Log_Level::ERROR, tprint("Unshelve %: Client busy RECONCILING, ignoring", name));

    // A revision the client has not synced: a sync is asked for instead.
    const Kez_Shelf_Id later{shelf.cl_id, 2};
    kez_client_unshelve(client, later, {}, {});
    EXPECT_TRUE(log_.has(Kez_Log_Level::WARN,
                         tprint("Unshelve %: Trying to unshelve a revision that is not known locally, requesting a "
                                "sync to the server instead. Please retry once the sync is finished.",
                                kez_shelf_id_tprint(later))))
        << log_.text();
    EXPECT_EQ(client.connection.get_in_progress.state, Kez_Changelist_Get_State::NONE);
    // Lets the requested sync finish, so that it does not overlap the unshelve below.
    EXPECT_TRUE(tick_until([&] { return settled(); }));

    Kez_Workspace_Changelist *linked = kez_workspace_create_changelist(client.workspace, false);
    // Revision 0 links the workspace changelist to the shelf without saying which revision it
    // holds; the unshelve fills that in, as the last check on it shows.
    linked->shelf_id = {shelf.cl_id, 0};
    const int32_t linked_id = linked->id;
    log_.clear();
    kez_client_unshelve(client, shelf, {}, {});
    ASSERT_EQ(client.state, Kez_Client_State::GETTING) << log_.text();
    // b.txt needs no transfer, so it moves into the linked changelist while the get is being
    // planned, before run_get(), and stays out of the fetched pairs.
    EXPECT_EQ(ws_file("b.txt")->transient_data.ws_cl_id, linked_id);
    EXPECT_EQ(fetched().count({asset_id("b.txt"), shelf.cl_id}), 0u);
    run_get();
    EXPECT_EQ(read("a.txt"), text("a shelved")) << log_.text();
    // Existence is checked apart from the bytes: with nothing to download, the file still has to
    // be created.
    EXPECT_TRUE(fs::exists(path("empty.txt")));
    EXPECT_EQ(read("empty.txt"), text(""));
    EXPECT_EQ(kez_workspace_get_changelist(client.workspace, linked_id)->shelf_id, shelf);

    // Disconnected: refused.
    kez_connection_disconnect(&client.connection);
    log_.clear();
    kez_client_unshelve(client, shelf, {}, {});
    refused(Kez_Log_Level::ERROR, tprint("Unshelve %: Not connected to the server, ignoring", name));
}

TEST_F(Client_Get_Unshelve_Test, AFullMergeTakesWhatTheBranchHasNotMergedYet) {
    const uint32_t root = commit({{"m.txt", text("root")}});
    const uint32_t dev = add_branch("dev", root);
    // From here commits land on the dev branch, until branch_id_ returns to 1.
    branch_id_ = dev;
    const uint32_t c1 = commit({{"m.txt", text("d1")}, {"early.txt", text("early")}});
    const uint32_t c2 = commit({{"n.txt", text("n2")}});
    const uint32_t c3 = commit({{"o.txt", text("o3")}});  // cherry-picked into the main branch below
    const uint32_t c4 = commit({{"m.txt", text("d4")}, {"p.txt", text("p4")}});
    const uint32_t c5 = commit({{"m.txt", text("d5")}});
    branch_id_ = 1;
    // The main branch merged c2 fully (so c1 and c2 are in) and cherry-picked c3.
    commit_merged({{"n.txt", text("n2")}, {"early.txt", text("early")}}, {{c2, Kez_Merge_Type::FULL}});
    // The client starts on this second merge commit, so both the full merge and the cherry pick
    // lie in its history.
    const uint32_t head = commit_merged({{"o.txt", text("o3")}}, {{c3, Kez_Merge_Type::CHERRY_PICK}});
    Kez_Client &client = make_client(head, {{"m.txt", text("root")}, {"n.txt", text("n2")},
                                            {"early.txt", text("early")}, {"o.txt", text("o3")}});
    // c5 has to be known locally before the merge, or it would be ignored like the unknown
    // changelist below.
    EXPECT_TRUE(tick_until([&] { return settled() && kez_project_get_cl(*project(), c5); }));
    (void)c1;

    // Changelists of the workspace's own branch, or unknown ones, do nothing.
    kez_client_merge(client, head, false);
    kez_client_merge(client, 99'999, false);
    // One check covers both calls, since a get started by either would have left the IDLE state.
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);

    kez_client_merge(client, c5, false);
    ASSERT_EQ(client.connection.get_in_progress.type, Type::MERGE_CL_FULL) << log_.text();
    // m.txt at its newest revision, p.txt from c4; c3 was cherry-picked, c2 and before merged already.
    EXPECT_EQ(fetched(), (std::set<std::pair<uint32_t, uint32_t>>{{asset_id("m.txt"), c5}, {asset_id("p.txt"), c4}}))
        << log_.text();
    run_get();
    EXPECT_EQ(read("m.txt"), text("d5")) << log_.text();
    EXPECT_EQ(read("p.txt"), text("p4"));
    EXPECT_TRUE(tick_until([&] { return settled(); }));

    // A cherry pick takes that changelist alone.
    kez_client_merge(client, c4, true);
    // c4 was covered by the full merge just done and m.txt is now at the newer c5, yet the cherry
    // pick still plans both files of c4, with m.txt from c4 itself.
    ASSERT_EQ(client.connection.get_in_progress.type, Type::MERGE_CL_CHERRY_PICK);
    EXPECT_EQ(fetched(), (std::set<std::pair<uint32_t, uint32_t>>{{asset_id("m.txt"), c4}, {asset_id("p.txt"), c4}}));
    // The plan was all that mattered here, so the get is dropped without being run.
    kez_client_get_cancel(client);
}

} // namespace
