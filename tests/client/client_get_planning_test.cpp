// A get from its start: the road of a second workspace getting the head, later changes and an older changelist; the
// plan a get makes of a synced workspace with local changes; its refusals.
#include <algorithm>
#include <filesystem>

#include <xxhash.h>

#include "client_get_fixture.h"
#include "workspace_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Action;
using get_fixture::names::Type;
using get_fixture::names::bytes_of;
using get_fixture::names::text;

// The helpers read the plan that kez_client_get leaves in the connection, before run_get() works
// through it. An asset to be downloaded is in the transfers and has no step yet, while work that
// needs no download is in the assets as a step.
class Client_Get_Planning_Test : public Client_Get_Test {
protected:
    // Ticks until the client knows changelist `cl_id` as its branch's head.
    void await_head(uint32_t cl_id) {
        // A get of changelist 0 takes the head from the client's own mirror. Without this wait, a
        // commit made elsewhere could still be unknown and the get would aim at the previous head.
        EXPECT_TRUE(tick_until([&] {
            return settled() && branch() && branch()->info.head_cl_id == cl_id && kez_project_get_cl(*project(), cl_id);
        }));
    }
    // The plan's step for the asset at `relative`, or null.
    const Kez_Get_Asset *step_of(const std::string &relative) {
        const uint32_t id = asset_id(relative);
        for (const Kez_Get_Asset &step : client_->connection.get_in_progress.assets)
            if (step.shelve_asset.asset_id == id) return &step;
        // Null does not mean that the asset is left alone: it may be waiting in the transfers,
        // which is_transferred() tells.
        return nullptr;
    }
    bool is_transferred(const std::string &relative) {
        const uint32_t id = asset_id(relative);
        const std::vector<Kez_Asset_Transfer> &transfers = client_->connection.get_in_progress.transfers;
        return std::any_of(transfers.begin(), transfers.end(),
                           [&](const Kez_Asset_Transfer &t) { return t.asset_id == id; });
    }
    // Outcome lines end in an elapsed time that differs from run to run, so only their start can
    // be compared. Levels and lines are parallel lists, matched by index.
    bool has_line_starting(Kez_Log_Level level, std::string_view start) {
        for (size_t i = 0; i < log_.lines.size(); i++)
            if (log_.levels[i] == level && log_.lines[i].starts_with(start)) return true;
        return false;
    }
    bool has_reconcile_of(const std::string &relative) {
        // The request holds full paths, so the relative one is expanded first. The loop variable
        // hides the method of the same name, hence the explicit this.
        for (const Kez_Reconcile_Path &path : client_->reconcile_request.paths)
            if (path.full_path == this->path(relative)) return true;
        return false;
    }
};

TEST_F(Client_Get_Planning_Test, ASecondWorkspaceGetsTheHeadLaterChangesAndAnOlderChangelistFromItsStore) {
    const std::vector<uint8_t> big = bytes_of(3 * 1024 * 1024 + 17, 1);
    // What the workspace should hold after a get of the first changelist, used again when the test
    // returns to it. The folder has no bytes to compare and is checked separately.
    const std::map<std::string, std::vector<uint8_t>> first_files = {
        {"a.txt", text("alpha")}, {"dir/b.bin", big}, {"empty.txt", {}}};
    const uint32_t first =
        commit({{"a.txt", text("alpha")}, {"dir/b.bin", big}, {"empty.txt", {}}, {"folder/", {}}});
    Kez_Client &client = make_client(0, {});
    Kez_Changelist_Get &get = client.connection.get_in_progress;

    // Changelist 0 stands for the branch's head, which is the first changelist at this point.
    kez_client_get(client, 0, true);
    EXPECT_EQ(get.shelf_id.cl_id, first);
    EXPECT_TRUE(is_transferred("a.txt") && is_transferred("dir/b.bin"));
    ASSERT_TRUE(step_of("empty.txt"));
    // A file without content has no bytes to fetch, so it is planned as a create step and not as a
    // transfer.
    EXPECT_EQ(step_of("empty.txt")->action, Action::CREATE);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, tprint("Get %", kez_shelf_id_tprint({first, 1}))));
    // Another get while this one runs is refused.
    client.state = Kez_Client_State::IDLE;
    // The state was set to IDLE by hand to get past the check of the client's state and reach the
    // one that looks at the connection's running get. It is put back right after, because
    // run_get() continues the first get.
    kez_client_get(client, 0, true);
    client.state = Kez_Client_State::GETTING;
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Get %#% in progress", first, 1)));
    run_get();
    EXPECT_EQ(client.workspace.current_cl_id, first) << log_.text();
    EXPECT_TRUE(has_line_starting(Kez_Log_Level::INFO, tprint("Get %1 succeeded, Current changelist %1. Time elapsed:",
                                                              kez_cl_id_tprint(first))))
        << log_.text();
    for (const auto &[relative, bytes] : first_files) EXPECT_EQ(read(relative), bytes) << relative;
    EXPECT_TRUE(fs::is_directory(path("folder/")));

    // Edits, additions and deletions committed elsewhere arrive with the next get.
    const std::vector<uint8_t> c_bytes = bytes_of(200'000, 3);
    const uint32_t second =
        commit({{"a.txt", text("alpha, edited")}, {"c.bin", c_bytes}, {"dir/b.bin", {}, true}});
    // The commit did not go through this client, so it has to hear of the new head first.
    await_head(second);
    kez_client_get(client, 0, true);
    EXPECT_TRUE(is_transferred("a.txt") && is_transferred("c.bin"));
    // Deleting needs no content from the server, so the asset appears as a step alone.
    EXPECT_FALSE(is_transferred("dir/b.bin"));
    ASSERT_TRUE(step_of("dir/b.bin"));
    EXPECT_EQ(step_of("dir/b.bin")->action, Action::DELETE);
    run_get();
    EXPECT_EQ(client.workspace.current_cl_id, second) << log_.text();
    EXPECT_EQ(read("a.txt"), text("alpha, edited"));
    EXPECT_EQ(read("c.bin"), c_bytes);
    EXPECT_FALSE(fs::exists(path("dir/b.bin")));
    EXPECT_TRUE(tick_until([&] { return settled(); }));

    // As a reconcile records it: a.txt holds the second changelist's bytes.
    Kez_Workspace_File *a = kez_workspace_get_with_relative_path_norm(client.workspace, "a.txt");
    // The record may not exist yet and is then added by hand. The leading colons are needed
    // because the local variable get hides the function.
    if (!a) a = ::get(client.workspace, test_add_ws_file(client.workspace, "a.txt", asset_id("a.txt")));
    ASSERT_TRUE(a);
    const std::vector<uint8_t> edited = text("alpha, edited");
    // Size and checksum together describe the content to the planner. The checksum has to use the
    // project's seed, or the file would look different from the revision it really holds.
    a->fs_data.size = static_cast<int64_t>(edited.size());
    a->fs_data.checksum = XXH64(edited.data(), edited.size(), KEZ_CONTENT_CHECKSUM_SEED);

    // Back to the first changelist: everything is in the local store, nothing is downloaded.
    kez_client_get(client, first, true);
    // The first get left this revision's chunks in the local store. The get still begins with the
    // server as usual, only without anything to transfer.
    EXPECT_TRUE(get.transfers.empty());
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::BEGIN_GETTING);
    run_get();
    EXPECT_EQ(client.workspace.current_cl_id, first) << log_.text();
    for (const auto &[relative, bytes] : first_files) EXPECT_EQ(read(relative), bytes) << relative;
    // The first changelist does not know c.bin, so going back has to delete it.
    EXPECT_FALSE(fs::exists(path("c.bin")));

    // And to the head at once, before a reconcile looks at what that get rewrote and deleted: both come back.
    kez_client_get(client, 0, true);
    // The previous get put the old text on disk. A plan that relied on a record still describing
    // the edited text would find a.txt up to date and leave the old text in place.
    EXPECT_TRUE(step_of("a.txt")) << log_.text();
    run_get();
    EXPECT_EQ(client.workspace.current_cl_id, second) << log_.text();
    EXPECT_EQ(read("a.txt"), edited);
    EXPECT_EQ(read("c.bin"), c_bytes) << log_.text();
}

TEST_F(Client_Get_Planning_Test, DamagedStoredContentIsDownloadedAgainByTheNextGet) {
    const std::vector<uint8_t> first_bytes = bytes_of(300'000, 9);
    const uint32_t first = commit({{"d.bin", first_bytes}});
    const uint32_t second = commit({{"d.bin", text("second")}});
    Kez_Client &client = make_client(0, {});
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    // Getting both in turn fills the local store with both revisions and leaves the workspace on
    // the second, so a later get of the first can be planned without a download.
    for (const uint32_t cl_id : {first, second}) {
        kez_client_get(client, cl_id, true);
        run_get();
        EXPECT_EQ(client.workspace.current_cl_id, cl_id) << log_.text();
        EXPECT_TRUE(tick_until([&] { return settled(); }));
    }
    // The stored bytes of the first revision go bad.
    const Kez_Changelist_Manifest_Entry *entry =
        kez_project_get_manifest_entry(*project(), first, 1, asset_id("d.bin"));
    ASSERT_TRUE(entry);
    const std::string chunk = kez_project_get_manifest_chunk_path_talloc(*project(), first, 1, entry->chunk);
    std::string stored = read_file(chunk);
    // Makes sure that the entry's range lies inside the file before a byte of it is indexed.
    ASSERT_GE(static_cast<int64_t>(stored.size()), entry->offset + entry->size);
    // Exclusive or with a value other than zero is certain to change the byte. The middle of the
    // entry belongs to this asset alone, and since the file's length and the manifest stay as they
    // were, the damage shows only when the content is read.
    stored[static_cast<size_t>(entry->offset + entry->size / 2)] ^= 0x5A;
    test_write(chunk, stored);

    kez_client_get(client, first, true);
    EXPECT_TRUE(get.transfers.empty());  // planned as a copy from the local store, which fails
    run_get();
    // A failed copy must cost nothing: the workspace stays on the second changelist and the file
    // keeps its bytes.
    EXPECT_EQ(client.workspace.current_cl_id, second);
    EXPECT_EQ(read("d.bin"), text("second"));
    EXPECT_TRUE(tick_until([&] { return settled(); }));
    // The next get downloads it again.
    kez_client_get(client, first, true);
    // The failed attempt has to take the damaged content out of use. If its manifest entry still
    // counted, this get would plan the same local copy and fail in the same way each time.
    EXPECT_TRUE(is_transferred("d.bin"));
    run_get();
    EXPECT_EQ(client.workspace.current_cl_id, first) << log_.text();
    EXPECT_EQ(read("d.bin"), first_bytes);
    EXPECT_EQ(log_.text().find("[DATA CHECK FAIL]"), std::string::npos) << log_.text();
}

TEST_F(Client_Get_Planning_Test, PathsFromTheServerNeverLeadOutsideTheWorkspace) {
    const uint32_t cl = commit({{"linked/a.txt", text("through a link")},
                                {"dotted/b.txt", text("named to climb")},
                                {"ok.txt", text("ok")}});
    Kez_Client &client = make_client(0, {});
    // Outside the workspace: a sentinel folder with a file.
    const std::string outside = dir_.path() + "outside/";
    // The folder lies in the test's own directory but outside the workspace root, so anything that
    // escapes ends up where the test can see it.
    fs::create_directories(outside);
    test_write(outside + "sentinel.txt", "sentinel");
    // A folder of the workspace replaced by a link to it, and an asset whose name climbs out.
    fs::create_directories(path(""));
    // The link takes the place of the folder linked/, so writing linked/a.txt by its plain path
    // would create a file in the outside folder. Its parent has to exist first, which the line
    // above sees to.
    fs::create_directory_symlink(outside, root_ + prefix_ + "linked");
    Kez_Asset *dotted = kez_asset_db_get(branch()->asset_db, asset_id("dotted/b.txt"));
    ASSERT_TRUE(dotted && !dotted->names.empty());
    // Changes the client's mirror only, as if the server had sent this name. From dotted/ the
    // three steps up leave that folder, the prefix folder and the workspace root.
    dotted->names.back().true_name = "../../../outside/b.txt";

    kez_client_get(client, cl, true);
    run_get();
    // Refusing two assets does not stop the others: the harmless file of the same changelist still
    // arrives.
    EXPECT_EQ(read("ok.txt"), text("ok"));
    EXPECT_NE(client.workspace.current_cl_id, cl) << log_.text();  // a get with refused assets fails
    std::vector<std::string> outside_files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(outside))
        outside_files.push_back(entry.path().filename().string());
    // The listing is recursive and compared as a whole, so an additional file or folder at any
    // depth fails the test. The next check covers overwriting the sentinel itself.
    EXPECT_EQ(outside_files, std::vector<std::string>{"sentinel.txt"});
    EXPECT_EQ(read_file(outside + "sentinel.txt"), "sentinel");
}

TEST_F(Client_Get_Planning_Test, ThePlanFollowsTheWorkspacesLocalChanges) {
    const uint32_t old_cl = commit({{"revived.txt", text("revived")}});
    // Added and deleted again before the base, so the branch knows an asset for this path that
    // neither the base nor the target contains.
    commit({{"revived.txt", {}, true}});
    const uint32_t base = commit({{"same.txt", text("same")},
                                  {"equal.txt", text("equal base")},
                                  {"removed.txt", text("removed")},
                                  {"edited.txt", text("edited base")},
                                  {"changed.txt", text("changed base")},
                                  {"gone.txt", text("gone")},
                                  {"keep/c.txt", text("keep")},
                                  {"drop/x.txt", text("drop")}});
    // The folders keep/ and drop/ are deleted in the same way. What sets them apart is the local
    // edit below keep/, which must save that folder from deletion.
    const uint32_t next = commit({{"equal.txt", text("equal next")},
                                  {"changed.txt", text("changed next")},
                                  {"gone.txt", {}, true},
                                  {"keep/c.txt", {}, true},
                                  {"keep/", {}, true},
                                  {"drop/x.txt", {}, true},
                                  {"drop/", {}, true},
                                  {"new/", {}},
                                  {"new/empty.txt", {}}});
    (void)old_cl;
    // The workspace starts on the base, with each local difference prepared for one row of the
    // table below.
    Kez_Client &client = make_client(base, {{"same.txt", text("same")},
                                            {"equal.txt", text("equal next")},  // edited to the target's bytes
                                            {"edited.txt", text("edited here")},
                                            {"changed.txt", text("changed base")},
                                            {"gone.txt", text("gone")},
                                            {"keep/c.txt", text("keep, edited")},
                                            {"drop/x.txt", text("drop")},
                                            {"revived.txt", text("added again")},
                                            {"removed.txt", text("removed")}});
    // Deleted locally while its record still holds the content it had.
    fs::remove(path("removed.txt"));
    reconcile();
    ASSERT_TRUE(ws_file("removed.txt"));
    const Kez_Asset *removed = kez_asset_db_get(branch()->asset_db, asset_id("removed.txt"));
    ASSERT_TRUE(removed && !removed->revisions.empty());
    // The record gets the content of the latest revision back, so comparing size and checksum
    // alone would call the file unchanged. Only its deleted status tells the plan that it has to
    // be fetched again.
    ws_file("removed.txt")->fs_data.size = removed->revisions.back().size;
    ws_file("removed.txt")->fs_data.checksum = removed->revisions.back().checksum;
    ASSERT_TRUE(ws_file("equal.txt") && ws_file("edited.txt") && ws_file("removed.txt") && ws_file("revived.txt"));
    // The expected plan depends on these statuses, so they are checked first. A wrong one here
    // would otherwise look like a planning error.
    EXPECT_EQ(ws_file("equal.txt")->transient_data.status, Kez_Workspace_File_Status::MOD);
    EXPECT_EQ(ws_file("removed.txt")->transient_data.status, Kez_Workspace_File_Status::DEL);
    EXPECT_EQ(ws_file("revived.txt")->transient_data.status, Kez_Workspace_File_Status::ADD);

    log_.clear();
    kez_client_get(client, 0, true);  // changelist 0: the head
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    ASSERT_EQ(get.state, Kez_Changelist_Get_State::BEGIN_GETTING) << log_.text();
    EXPECT_EQ(get.shelf_id.cl_id, next);
    EXPECT_EQ(get.type, Type::GET_CL);

    // Each row states all three outcomes, including the ones that must not happen, so an asset
    // that wrongly gets a step as well as a transfer is caught too.
    const struct {
        const char *path;
        bool transferred;
        int action;  // -1: no step
        bool reconciled;
    } rows[] = {
        {"same.txt", false, -1, false},                              // equal, no change: left alone
        {"equal.txt", false, -1, true},                              // equal to the target, MOD: only reconciled
        {"removed.txt", true, -1, false},                            // deleted locally: downloaded again
        {"edited.txt", false, -1, true},                             // edited on the target's own revision
        {"changed.txt", true, -1, false},                            // the target changed it
        {"gone.txt", false, static_cast<int>(Action::DELETE), false},  // absent from the target
        {"drop/", false, static_cast<int>(Action::DELETE), true},    // absent, nothing changed below
        {"keep/", false, -1, true},                                  // absent, holds a change: kept
        {"keep/c.txt", false, -1, false},
        {"revived.txt", false, -1, false},                           // added locally at a known path
        {"new/", false, static_cast<int>(Action::CREATE), false},
        {"new/empty.txt", false, static_cast<int>(Action::CREATE), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_transferred(row.path), row.transferred);
        const Kez_Get_Asset *step = step_of(row.path);
        EXPECT_EQ(step ? static_cast<int>(step->action) : -1, row.action);
        EXPECT_EQ(has_reconcile_of(row.path), row.reconciled);
    }
    // The deletes, then the creates in ascending asset id (a file deleted before a folder of its name is made).
    size_t first_create = get.assets.size();
    for (size_t i = 0; i < get.assets.size(); i++) {
        // Set once, at the first create. A delete found later has an index above it and fails the
        // check below.
        if (get.assets[i].action == Action::CREATE && first_create == get.assets.size()) first_create = i;
        if (get.assets[i].action == Action::DELETE) {
            EXPECT_LT(i, first_create);
        }
        // Comparing with the step before is enough, because the deletes have to be over by then.
        // The comparison is strict, so an asset created twice fails as well.
        if (get.assets[i].action == Action::CREATE && i > first_create) {
            EXPECT_LT(get.assets[i - 1].shelve_asset.asset_id, get.assets[i].shelve_asset.asset_id);
        }
    }
    // Transfer ids are handed out one after another from the connection's counter. If the last id
    // were 7 and the get had 2 transfers, the first would be 7 - 2 + 1 = 6.
    EXPECT_EQ(get.transfers.front().transfer_id, client.connection.last_transfer_id -
                                                     static_cast<int64_t>(get.transfers.size()) + 1);
    kez_client_get_cancel(client);
}

TEST_F(Client_Get_Planning_Test, GetStableTakesTheBranchsLatestStableChangelist) {
    const uint32_t first = commit({{"s.txt", text("first")}});
    const uint32_t second = commit({{"s.txt", text("second")}});
    const uint32_t head = commit({{"s.txt", text("head")}});
    Kez_Client &client = make_client(0, {});
    // All three changelists have to be known before the first of them is marked. The head itself
    // is never marked, so a get that simply took the head would fail the rows below.
    await_head(head);
    const auto mark_stable = [&](uint32_t cl_id) {
        Kez_Command_Request stable = protocol_request(Kez_Command_Type::STABLE_STATE_CHANGE);
        stable.data.stable_state_change = {1, cl_id, Kez_Stable_State::STABLE};
        // The change is made over the admin's connection. This assertion leaves only the lambda
        // when it fails, and the wait below it is then skipped.
        ASSERT_EQ(Protocol_Client::last(shared_->server.admin().call(std::move(stable))).error,
                  Kez_Command_Error::NONE);
        EXPECT_TRUE(tick_until([&] { return settled() && branch()->info.stable_head_cl_id == cl_id; }));
    };
    // The order counts, since marks stay on the server: the refusal can be seen only before the
    // first mark, and the last row shows that a later mark replaces the earlier one.
    const struct {
        uint32_t stable;  // 0: none marked yet
        const char *bytes;
    } rows[] = {{0, nullptr}, {first, "first"}, {second, "second"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.stable);
        if (row.stable) mark_stable(row.stable);
        log_.clear();
        kez_client_get_stable(client);
        if (!row.stable) {
            EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("%:% does not have any stable changelist",
                                                              project()->data.name, branch()->data.name)))
                << log_.text();
            EXPECT_EQ(client.state, Kez_Client_State::IDLE);
            // There is no get to run after the refusal. This also keeps the row's null text away
            // from the comparison below.
            continue;
        }
        EXPECT_EQ(client.connection.get_in_progress.type, Type::GET_CL);
        EXPECT_EQ(client.connection.get_in_progress.shelf_id.cl_id, row.stable);
        run_get();
        EXPECT_EQ(client.workspace.current_cl_id, row.stable) << log_.text();
        EXPECT_EQ(read("s.txt"), text(row.bytes));
        EXPECT_TRUE(tick_until([&] { return settled(); }));
    }
}

TEST_F(Client_Get_Planning_Test, RefusalsChangeNothing) {
    const uint32_t base = commit({{"a.txt", text("a")}});
    Kez_Client &client = make_client(base, {{"a.txt", text("a")}});
    const uint32_t known = static_cast<uint32_t>(project()->cl_db.cl_entries.size());
    const uint32_t other_root = base;
    // Called on the spot, so the fixture's switch to the other branch and back stays in one place.
    const uint32_t on_other = [&] {
        // A changelist of another branch: the branch is made from `base` and committed to.
        Kez_Command_Request add = protocol_request(Kez_Command_Type::BRANCH_ADD);
        add.data.branch_add = {1, "side-" + prefix_.substr(0, prefix_.size() - 1), other_root,
                               Kez_Branch_State::ACTIVE, false};
        const Kez_Command_Response response = Protocol_Client::last(shared_->server.admin().call(std::move(add)));
        EXPECT_EQ(response.error, Kez_Command_Error::NONE);
        // commit() works on the fixture's current branch, so that is changed for one commit. The
        // new branch's head has to be entered first, as it starts out at the changelist it was
        // made from.
        branch_id_ = response.data.branch_add.branch_id;
        heads_[branch_id_] = base;
        const uint32_t id = commit({{"side.txt", text("side")}});
        // Back to the main branch before anything else uses the fixture.
        branch_id_ = 1;
        return id;
    }();
    // Until the client knows this changelist, asking for it would be refused as unknown and not
    // for belonging to another branch.
    EXPECT_TRUE(tick_until([&] { return settled() && kez_project_get_cl(*project(), on_other); }));

    // Clearing the log at the end ties each message to its own refusal, so a line from an earlier
    // call cannot satisfy a later check.
    const auto refused = [&](const std::string &line, Kez_Log_Level level) {
        EXPECT_TRUE(log_.has(level, line)) << log_.text();
        EXPECT_EQ(client.state, Kez_Client_State::IDLE);
        EXPECT_EQ(client.connection.get_in_progress.state, Kez_Changelist_Get_State::NONE);
        log_.clear();
    };
    client.state = Kez_Client_State::RECONCILING;
    kez_client_get(client, 0, true);
    // The state was only pretended for the call, and it has to be IDLE again before refused()
    // checks it.
    client.state = Kez_Client_State::IDLE;
    refused("Cannot Get, state: RECONCILING. Ignoring.", Kez_Log_Level::DEBUG);
    kez_client_get(client, 9'999, true);
    // The message names the latest known changelist. The count taken earlier may be out of date
    // after the commit to the other branch, so the larger of the two is expected.
    refused(tprint("Cannot get cl 9999 since we don't have information about it (latest known cl %)",
                   std::max<uint32_t>(known, static_cast<uint32_t>(project()->cl_db.cl_entries.size()))),
            Kez_Log_Level::ERROR);
    // The last argument asks to move the workspace's current changelist, which is impossible
    // across branches. With false, the same changelist is accepted below as a plain get of assets.
    kez_client_get(client, on_other, true);
    refused(tprint("Cannot get cl % because it belongs to branch side-% and we're currently on %", on_other,
                   prefix_.substr(0, prefix_.size() - 1), branch()->data.name),
            Kez_Log_Level::ERROR);
    // The other branch's changelist is fine without moving the current changelist.
    kez_client_get(client, on_other, false);
    EXPECT_EQ(client.connection.get_in_progress.type, Type::GET_ASSETS);
    EXPECT_TRUE(
        log_.has(Kez_Log_Level::INFO, tprint("Downloading changes from %", kez_shelf_id_tprint({on_other, 1}))));
    // Ends the accepted get, so that the last refusal meets an idle client and is caused by the
    // lost connection alone.
    kez_client_get_cancel(client);
    log_.clear();

    // Comes last because the client is not connected again in this test.
    kez_connection_disconnect(&client.connection);
    kez_client_get(client, 0, true);
    refused("Cannot Get, not connected to the server. Ignoring", Kez_Log_Level::WARN);
}

} // namespace
