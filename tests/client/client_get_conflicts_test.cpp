// The conflict phase of a get over real local edits, on a real client against the real server: local work is never
// overwritten, conflicts are recorded as the get's type and the file's history say, merges of another branch replace
// only files they descend from, and a COPY whose size cannot be found fails the get. Also kez_client_can_merge.
#include <filesystem>

#include "Kez_Conflict.h"
#include "Kez_Merge.h"
#include "client_get_fixture.h"

namespace {

using get_fixture::names::Action;
using get_fixture::names::Type;
using get_fixture::names::text;

// Each file stands for one pairing of a local state with a remote change. The workspace is made at
// `base`, the user's edits are reconciled, then the get to `next` runs and the table checks bytes
// and conflict for each file.
TEST_F(Client_Get_Test, LocalChangesBecomeConflictsAndAreNeverOverwritten) {
    const uint32_t base = commit({{"mod.bin", text("base mod")},
                                  {"rec.bin", text("base rec")},
                                  {"del_mod.bin", text("base del")},
                                  {"same.bin", text("base same")}});
    // Added after the changelist the workspace stands on, so the user's file of that name is a
    // local ADD and not a MOD, and `next` still has something to delete.
    const uint32_t mid = commit({{"del_add.bin", text("mid")}});
    const uint32_t next = commit({{"mod.bin", text("remote mod")},
                                  {"rec.bin", text("remote rec")},
                                  {"del_mod.bin", {}, true},
                                  {"del_add.bin", {}, true},
                                  {"create_content.bin", {}},
                                  {"create_empty.bin", {}},
                                  {"same.bin", text("remote same")}});
    (void)mid;
    Kez_Client &client = make_client(base, {{"mod.bin", text("base mod")},
                                            {"rec.bin", text("base rec")},
                                            {"del_mod.bin", text("base del")},
                                            {"same.bin", text("base same")}});
    // The user's own work, as the client's reconcile sees it.
    write("mod.bin", text("local mod"));
    write("rec.bin", text("local rec"));
    write("del_mod.bin", text("local del"));
    write("del_add.bin", text("local add"));
    write("create_content.bin", text("local content"));
    // Same bytes as the incoming empty file, so this creation ends without a conflict, whereas
    // create_content.bin differs and gets one.
    write("create_empty.bin", {});
    // Must come before start_get: the conflict phase decides from the statuses that the reconcile
    // records.
    reconcile();
    ASSERT_EQ(ws_file("mod.bin")->transient_data.status, Kez_Workspace_File_Status::MOD);
    ASSERT_EQ(ws_file("del_add.bin")->transient_data.status, Kez_Workspace_File_Status::ADD);
    const Kez_Shelf_Id earlier = {base, 1};
    // A conflict that was already open, against an older revision than the incoming one. The get
    // has to leave it alone and not move its remote to `next`.
    kez_client_add_conflict(client, ws_file("rec.bin"), earlier, false);
    const Kez_Conflict recorded = kez_client_get_conflict(client, ws_file("rec.bin"));

    start_get(Type::GET_CL, {next, 1}, changed_in(next));
    // A remote creation over a local change asks for a reconcile of the path, content or not.
    std::vector<std::string> requested;
    // Read before run_get, so that the paths seen were requested by the conflict phase and not by
    // anything the copy does later.
    for (const Kez_Reconcile_Path &p : client.reconcile_request.paths) requested.push_back(p.full_path);
    for (const char *file : {"create_content.bin", "create_empty.bin"})
        EXPECT_NE(std::find(requested.begin(), requested.end(), path(file)), requested.end()) << file;
    run_get();

    // What is expected of one file after the get; `remote` and `remote_deleted` are compared only
    // where a conflict is expected.
    struct Row {
        const char *file;
        std::string content;  // on disk after the get
        Kez_Conflict_State state;
        Kez_Shelf_Id remote;
        bool remote_deleted;
    };
    const Kez_Shelf_Id incoming = {next, 1};
    const Row rows[] = {
        {"mod.bin", "local mod", Kez_Conflict_State::NEEDS_RESOLVING, incoming, false},
        {"rec.bin", "local rec", recorded.state, recorded.remote_shelf_id, false},
        {"del_mod.bin", "local del", Kez_Conflict_State::NEEDS_RESOLVING, incoming, true},
        {"del_add.bin", "local add", Kez_Conflict_State::NEEDS_RESOLVING, incoming, true},
        {"create_content.bin", "local content", Kez_Conflict_State::NEEDS_RESOLVING, incoming, false},
        {"create_empty.bin", "", Kez_Conflict_State::NONE, {}, false},
        {"same.bin", "remote same", Kez_Conflict_State::NONE, {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        // Only same.bin, which the user didn't touch, takes the remote bytes. The others keep the
        // local ones, even where the remote side deleted the file.
        EXPECT_EQ(read(row.file), text(row.content));
        const Kez_Conflict conflict = kez_client_get_conflict(client, ws_file(row.file));
        EXPECT_EQ(conflict.state, row.state);
        if (row.state == Kez_Conflict_State::NONE) continue;
        EXPECT_EQ(conflict.remote_shelf_id, row.remote);
        EXPECT_EQ(conflict.remote_deleted, row.remote_deleted);
    }
    // Compares the whole record, so a change to a field the table doesn't look at is caught as
    // well.
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("rec.bin")), recorded);
    // Saved with the branch's metadata.
    Kez_Conflict_Db stored;
    kez_conflict_db_load(stored, client.workspace.branch_path);
    // mod, rec, del_mod, del_add and create_content; the two rows with state NONE must leave no
    // entry behind.
    EXPECT_EQ(stored.conflicts.size(), 5u);
    // Conflicts are not errors: the workspace still moves to the new changelist.
    EXPECT_EQ(client.workspace.current_cl_id, next);
}

// Two gets that meet a locally changed file and yet record nothing: the unshelve because the shelf
// is this workspace's own, the revert because replacing the edit is its purpose.
TEST_F(Client_Get_Test, RevertAndUnshelveOfTheWorkspacesOwnShelfRecordNoConflicts) {
    const uint32_t base = commit({{"a.bin", text("base a")}, {"b.bin", text("base b")}});
    const Kez_Shelf_Id shelf = shelve({{"a.bin", text("shelved a")}});
    Kez_Client &client = make_client(base, {{"a.bin", text("base a")}, {"b.bin", text("base b")}});
    // This workspace shelved it: its changelist is linked to the shelf and holds the same content.
    write("a.bin", text("shelved a"));
    write("b.bin", text("local b"));
    reconcile();
    Kez_Workspace_Changelist *ws_cl = kez_workspace_create_changelist(client.workspace, false);
    // The link has to be in place before start_get, where the conflict phase runs.
    ws_cl->shelf_id = shelf;
    start_get(Type::UNSHELVE_CL, shelf, {asset(shelf, "a.bin")});
    run_get();
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("a.bin")).state, Kez_Conflict_State::NONE) << log_.text();
    EXPECT_EQ(read("a.bin"), text("shelved a"));

    // A revert (GET_ASSETS) puts the workspace's revision back over a local edit without a conflict.
    start_get(Type::GET_ASSETS, {base, 1}, {asset({base, 1}, "b.bin")});
    run_get();
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("b.bin")).state, Kez_Conflict_State::NONE);
    // Here the local bytes are meant to go, the opposite of what a GET_CL does with a modified
    // file.
    EXPECT_EQ(read("b.bin"), text("base b"));
    // Checks the whole database, so an entry stored for any other asset would show up too.
    EXPECT_TRUE(client.workspace.conflict_db.conflicts.empty());
}

// One step that cannot be carried out is enough to keep the workspace on its old changelist, even
// though the plan's other step, a.bin, is an ordinary update.
TEST_F(Client_Get_Test, CopyWhoseSizeCannotBeFoundFailsTheGet) {
    const uint32_t base = commit({{"a.bin", text("base a")}});
    const uint32_t next = commit({{"a.bin", text("remote a")}});
    Kez_Client &client = make_client(base, {{"a.bin", text("base a")}});
    // begin_get leaves the plan open to change, so the extra step can be appended before run_get
    // carries it out.
    begin_get(Type::GET_CL, {next, 1}, changed_in(next));
    // A step no plan makes: the copy of an asset nothing knows.
    client.connection.get_in_progress.assets.push_back({Action::COPY, {next, 1, 0x7FFFFFF0}});
    run_get();
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         tprint("Failed to determine the size of % in order to copy to our workspace. This should be "
                                "impossible, since if we can't find the asset's data we can't really copy it, ignoring "
                                "it since there's nothing else we can do",
                                kez_asset_id_tprint(0x7FFFFFF0))))
        << log_.text();
    // Exactly one error is counted, the appended step, so a.bin must not have failed along with
    // it.
    EXPECT_NE(log_.text().find(tprint("Get % failed with 1 error(s), staying on changelist %", kez_cl_id_tprint(next),
                                      kez_cl_id_tprint(base))),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(client.workspace.current_cl_id, base);
}

// Branch 2 of the shared project, made from `root_cl_id` by the administrator; its id.
uint32_t add_branch(Protocol_Client &admin, const std::string &name, uint32_t root_cl_id) {
    Kez_Command_Request add = protocol_request(Kez_Command_Type::BRANCH_ADD);
    add.data.branch_add = {1, name, root_cl_id, Kez_Branch_State::ACTIVE, false};
    // A failed call is only reported by the EXPECT and the function still returns the id from that
    // response, so the caller must check it for 0 before using it.
    const Kez_Command_Response response = Protocol_Client::last(admin.call(std::move(add)));
    EXPECT_EQ(response.error, Kez_Command_Error::NONE);
    return response.data.branch_add.branch_id;
}

// The outcome depends on the histories, as no file is edited locally. desc.bin changed only on the
// feature branch and is replaced; div.bin changed on both sides with different bytes and
// conflicts; equal.bin changed on both sides to the same bytes and doesn't.
TEST_F(Client_Get_Test, MergesReplaceWhatTheyDescendFromAndRecordConflictsWhereHistoriesDiverged) {
    const uint32_t root = commit({{"desc.bin", text("root desc")},
                                  {"div.bin", text("root div")},
                                  {"equal.bin", text("root equal")}});
    const uint32_t feature = add_branch(shared_->server.admin(), prefix_.substr(0, prefix_.size() - 1), root);
    ASSERT_NE(feature, 0u);
    // The fixture keeps the head of each branch itself; the new one has no commit of its own yet,
    // so it starts at its root.
    heads_[feature] = root;
    // Branch 1 moves on for two files; the feature branch changes all three.
    const uint32_t ours = commit({{"div.bin", text("ours div")}, {"equal.bin", text("theirs equal")}});
    // commit() works on the branch in branch_id_, so it is switched for this one commit and set
    // back before the workspace is made on branch 1.
    branch_id_ = feature;
    const uint32_t theirs = commit({{"desc.bin", text("theirs desc")},
                                    {"div.bin", text("theirs div")},
                                    {"equal.bin", text("theirs equal")}});
    branch_id_ = 1;
    Kez_Client &client = make_client(ours, {{"desc.bin", text("root desc")},
                                            {"div.bin", text("ours div")},
                                            {"equal.bin", text("theirs equal")}});

    // kez_client_can_merge as a table.
    const struct {
        uint32_t cl_id;
        bool can;
    } merge_rows[] = {{0, false}, {1'000'000, false}, {ours, false}, {theirs, true}};
    // No changelist, one that doesn't exist, and one of the workspace's own branch can't be
    // merged; only the other branch's can.
    for (const auto &row : merge_rows) EXPECT_EQ(kez_client_can_merge(client, row.cl_id), row.can) << row.cl_id;

    start_get(Type::MERGE_CL_FULL, {theirs, 1}, changed_in(theirs));
    run_get();
    EXPECT_EQ(read("desc.bin"), text("theirs desc")) << log_.text();
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("desc.bin")).state, Kez_Conflict_State::NONE);
    // The file matches `ours` on disk, so this conflict comes from the diverged histories and not
    // from a local edit. Our bytes stay until it is resolved.
    EXPECT_EQ(read("div.bin"), text("ours div"));
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("div.bin")).state, Kez_Conflict_State::NEEDS_RESOLVING);
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("equal.bin")).state, Kez_Conflict_State::NONE);
    // Shows why desc.bin could be replaced: branch 1 still has the revision from `root`, which the
    // incoming one descends from.
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, tprint("Merging % there's no conflict, found common ancestor in %",
                                                      kez_asset_id_tprint(asset_id("desc.bin")),
                                                      kez_cl_id_tprint(root))))
        << log_.text();
    EXPECT_NE(log_.text().find("Merge succeeded. Time elapsed:"), std::string::npos);
    // The merged file records the full merge for its next shelve.
    const std::span<const Kez_Merge> merges = kez_client_get_merges(client, ws_file("desc.bin"));
    // Stops the test on an empty span, which the index below must not touch.
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].cl_id, theirs);
    EXPECT_EQ(merges[0].type, Kez_Merge_Type::FULL);
    // Unlike a GET_CL, a merge leaves the workspace on its own branch's changelist; what it
    // brought in waits there as changes to be shelved.
    EXPECT_EQ(client.workspace.current_cl_id, ours);
}

} // namespace
