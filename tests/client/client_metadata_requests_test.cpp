// The metadata and administration requests of a client whose connection is pumped by hand: who may send the user
// requests, the records each builder fills, the committed-changelist sync (its checks and its answer in parts), the
// project sync, the current changelist, the shelf sync, the lock asks, and the queued kinds that send them.
#include <sys/stat.h>

#include <filesystem>

#include "client_metadata_fixture.h"

using Type = Kez_Command_Type;
using State = Kez_Connection_State;
using Stable = Kez_Stable_State;

namespace {

// Gives the one request still awaiting its answer, and fails the test if there are none or
// several. A function that returns a value cannot use ASSERT, so the static `none` stands in for
// an empty list and the caller's own checks still run. The reference leads to the client's own
// record, so callers read, copy or move what they need before `answer_oldest()`.
Kez_Command_Request &only_written(Hand_Client &hand) {
    static Kez_Command_Request none;
    std::vector<Kez_Command_Request *> written = hand.written();
    EXPECT_EQ(written.size(), 1u);
    return written.empty() ? none : *written.back();
}

} // namespace

// ---- the user requests ----------------------------------------------------------------------------------------------

TEST_F(Metadata_Client, UserRequestsGoOnlyFromWhoMayMakeThem) {
    // One row of the table: who is logged in, what is tried and whether a request may leave.
    // Adding rows give 0 as the target, since the new user has no id yet.
    struct Case {
        uint32_t logged_in;
        bool add;  // USER_ADD, else USER_EDIT
        uint32_t target;
        bool sent;
    };
    const Case cases[] = {
        {META_ANN, false, META_ANN, true},          // a NORMAL user edits itself
        {META_ANN, false, META_BOB, false},         // ... but nobody else
        {META_MIA, false, META_BOB, true},          // a MANAGER edits anyone
        {META_ADA, true, 0, true},                  // an ADMIN adds
        {META_ANN, true, 0, false},                 // a NORMAL user does not add
        {META_GUS, true, 0, false},                 // nor a GUEST
        {META_DEE, true, 0, false},                 // nor a BOT
        {META_INA, true, 0, false},                 // nor an INACTIVE user
        {KEZ_BOT_USER_ID, true, 0, false},          // nor the bot user (role BOT)
        {0, false, 0, false},                       // no login: nothing, even for "itself"
        {99, false, 99, false},                     // a user the copy does not hold
    };
    // The same client runs through all rows, only its `user_id` changing. Each row must therefore
    // end with nothing awaited, or `only_written` would find two requests in the next accepted
    // row.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "user " << c.logged_in << (c.add ? " adds" : " edits ") << c.target);
        client().connection.user_id = c.logged_in;
        // The role is MANAGER in every row, so ann's edit of herself carries a role other than her
        // own and is still sent. What is decided here is who may ask, not which fields change;
        // judging the new role is left to the receiver.
        const Kez_User_Data data{c.target, Kez_User_Role::MANAGER, "new@kez.test", "newname", 7};
        const uint64_t id = c.add ? kez_client_add_user(client(), data) : kez_client_edit_user(client(), data);
        if (!c.sent) {
            EXPECT_EQ(id, 0u);
            EXPECT_TRUE(hand_.written().empty());
            continue;
        }
        Kez_Command_Request &request = only_written(hand_);
        EXPECT_EQ(request.id, id);
        EXPECT_EQ(request.type, c.add ? Type::USER_ADD : Type::USER_EDIT);
        // The whole record is compared, so a builder that dropped or reset a single field, the
        // last 7 for instance, would fail here.
        EXPECT_EQ(c.add ? request.data.user_add.user_data : request.data.user_edit.user_data, data);
        hand_.answer_oldest();
    }
    // Each refusal says why, as an ERROR: the request is never sent, so nothing else would (the connection's own DEBUG
    // lines about what it wrote aside).
    size_t refused = 0;
    // Of the eleven rows three are sent, so eight refusals are expected. The log is not cleared
    // between rows, which is why the errors are counted once, after the loop.
    for (const Case &c : cases) refused += c.sent ? 0 : 1;
    size_t errors = 0;
    for (Kez_Log_Level level : hand_.log.levels) {
        if (level == Kez_Log_Level::ERROR) errors++;
        else EXPECT_EQ(level, Kez_Log_Level::DEBUG) << hand_.log.text();
    }
    EXPECT_EQ(errors, refused) << hand_.log.text();
}

// ---- the other builders ---------------------------------------------------------------------------------------------

TEST_F(Metadata_Client, BuildersFillTheirRecordsWithCopies) {
    Kez_Client &c = client();
    uint64_t last = 0;
    // Takes the record of the request just built and checks its id. Ids must run 1, 2, 3 and so on
    // from the first builder, so each call may use up exactly one. The record is moved out before
    // `answer_oldest()` because the awaited request does not outlive its answer; the copy returned
    // stays valid.
    auto next = [&](uint64_t id) {
        EXPECT_EQ(id, last + 1);
        last = id;
        Kez_Command_Request copy = std::move(only_written(hand_));
        hand_.answer_oldest();
        return copy;
    };

    Kez_Command_Request r = next(kez_client_request_shutdown(c, true, false));
    EXPECT_EQ(r.type, Type::SHUTDOWN);
    EXPECT_TRUE(r.data.shutdown.restart);
    EXPECT_FALSE(r.data.shutdown.abort_pending_requests);

    r = next(kez_client_get_bot_token(c, true));
    EXPECT_EQ(r.type, Type::BOT_TOKEN_GET);
    EXPECT_TRUE(r.data.bot_token_get.generate);

    {
        std::string name = "feature";
        const uint64_t id = kez_client_add_branch(c, 1, name, 2, Kez_Branch_State::INACTIVE, true);
        // The string is changed after the builder has returned but before the record is read. A
        // record that only referred to the caller's text would now show the new words instead of
        // "feature".
        name = "changed afterwards";
        r = next(id);
    }
    EXPECT_EQ(r.type, Type::BRANCH_ADD);
    EXPECT_EQ(r.data.branch_add.project_id, 1u);
    EXPECT_EQ(r.data.branch_add.name, "feature");
    EXPECT_EQ(r.data.branch_add.root_cl_id, 2u);
    EXPECT_EQ(r.data.branch_add.state, Kez_Branch_State::INACTIVE);
    EXPECT_TRUE(r.data.branch_add.auto_switch);

    r = next(kez_client_edit_branch(c, 1, dev().data));
    EXPECT_EQ(r.data.branch_edit.project_id, 1u);
    EXPECT_EQ(r.data.branch_edit.branch, dev().data);

    Kez_Project_Data project_data = alpha().data;
    // An extra build flag makes this record differ from what the client holds for alpha. The
    // comparisons below thus prove that the caller's data is sent, and not the client's stored
    // copy.
    project_data.build_flags.push_back({});
    project_data.build_flags.back().id = 4;
    r = next(kez_client_edit_project(c, project_data));
    EXPECT_EQ(r.type, Type::PROJECT_EDIT);
    EXPECT_EQ(r.data.project_edit.project, project_data);
    r = next(kez_client_add_project(c, project_data));
    EXPECT_EQ(r.type, Type::PROJECT_ADD);
    EXPECT_EQ(r.data.project_add.project, project_data);

    const std::vector<Kez_Purge::Type> purges = {Kez_Purge::Type::MEMORY_CACHE, Kez_Purge::Type::TEMP};
    r = next(kez_client_request_maintenance(c, 3600, purges));
    EXPECT_EQ(r.data.maintenance.purge_types, purges);
    EXPECT_EQ(r.data.maintenance.age_in_seconds, 3600);
    // The caller has no say in these two: a request built this way never asks for a backup and
    // starts as not yet processed.
    EXPECT_FALSE(r.data.maintenance.backup);
    EXPECT_FALSE(r.data.maintenance.has_been_processed);

    r = next(kez_client_request_tag_add(c, alpha(), 2, "v1", true));
    EXPECT_EQ(r.type, Type::TAG_ADD);
    EXPECT_EQ(r.data.tag_add.project_id, 1u);
    EXPECT_EQ(r.data.tag_add.cl_id, 2u);
    EXPECT_EQ(r.data.tag_add.tag_name, "v1");
    EXPECT_TRUE(r.data.tag_add.allow_move);
    r = next(kez_client_request_tag_remove(c, alpha(), "v1"));
    EXPECT_EQ(r.data.tag_remove.project_id, 1u);
    EXPECT_EQ(r.data.tag_remove.tag_name, "v1");

    r = next(kez_client_request_set_cl_stable_state(c, alpha(), 3, Stable::STABLE));
    EXPECT_EQ(r.type, Type::STABLE_STATE_CHANGE);
    EXPECT_EQ(r.data.stable_state_change.project_id, 1u);
    EXPECT_EQ(r.data.stable_state_change.cl_id, 3u);
    EXPECT_EQ(r.data.stable_state_change.stable_state, Stable::STABLE);

    const Kez_Build_Flag_Entry flag{"build 17 passed", 2, Kez_Build_Flag_State::OK};
    // The same constant flag is used in both rounds, so the builder must blank the text in its own
    // record. With `ignore` true the id 2 and the state OK still go out, while "build 17 passed"
    // becomes empty and `ignore_flag_data` says that the emptiness is meant.
    for (bool ignore : {false, true}) {
        r = next(kez_client_request_set_build_flag(c, alpha(), {3, 1}, flag, ignore));
        const Kez_Build_Flag_Change_Request &change = r.data.build_flag_change;
        EXPECT_EQ(change.project_id, 1u);
        EXPECT_EQ(change.shelf_id, (Kez_Shelf_Id{3, 1}));
        EXPECT_EQ(change.build_flag.id, 2);
        EXPECT_EQ(change.build_flag.state, Kez_Build_Flag_State::OK);
        EXPECT_EQ(change.build_flag.data, ignore ? "" : "build 17 passed");
        EXPECT_EQ(change.ignore_flag_data, ignore);
    }
}

// The rows follow the look-ups in turn: an unknown project, an unknown changelist, then two that
// exist but are not committed. Each has its own error text and leaves id 0 and nothing written.
TEST_F(Metadata_Client, CommittedChangelistSyncIsSentOnlyForACommittedChangelist) {
    add_beta();
    const uint32_t shelf = add_shelf(1);
    const uint32_t committed_later = add_shelf(1);
    Kez_Changelist *later = kez_project_get_cl(alpha(), committed_later);
    // COMMITTED_LATER does not count as committed. Although this changelist is linked to 3, which
    // is committed, the request is refused and not redirected to the linked one.
    later->state = Kez_Changelist_State::COMMITTED_LATER;
    later->linked_id = 3;
    struct Case {
        uint32_t project_id, cl_id;
        std::string error;
    };
    const Case cases[] = {
        {9, 2, "Failed to sync 2 from project id 9, no project with this id"},
        {1, 99, "Failed to sync alpha:99, no changelist with this id"},
        {1, shelf, "Failed to sync alpha:" + std::to_string(shelf) + ", the changelist is not committed"},
        {1, committed_later,
         "Failed to sync alpha:" + std::to_string(committed_later) + ", the changelist is not committed"},
    };
    for (const Case &c : cases) {
        // Cleared for each row, so the error found belongs to this row and not to an earlier one.
        hand_.log.clear();
        EXPECT_EQ(kez_client_request_sync_committed_cl(client(), c.project_id, c.cl_id), 0u);
        EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, c.error)) << hand_.log.text();
        EXPECT_TRUE(hand_.written().empty());
    }
    // The edit time sent is the one in the client's own changelist entry. Giving it a value of its
    // own here shows that the builder reads it from there, and not from the clock or a default.
    // The comment and the flags have to leave empty.
    entry(2).edit_time = timestamp_from_unix(1'700'000'123);
    EXPECT_NE(kez_client_request_sync_committed_cl(client(), 1, 2), 0u);
    const Kez_Sync_Committed_Cl_Request &sync = only_written(hand_).data.sync_committed_cl;
    EXPECT_EQ(sync.project_id, 1u);
    EXPECT_EQ(sync.cl_id, 2u);
    EXPECT_EQ(sync.edit_time, timestamp_from_unix(1'700'000'123));
    EXPECT_TRUE(sync.comment.empty());
    EXPECT_TRUE(sync.build_flags.empty());
}

TEST_F(Metadata_Client, ProjectSyncCarriesWhatTheClientHoldsAndTheWorkspaceBranch) {
    Kez_Project &beta = add_beta();
    // Gives the workspace's branch a head the test knows. The 3 must come back as the branch head
    // in the sync of alpha and again in the sync of beta, whose own project head is a separate
    // figure.
    dev().info.head_cl_id = 3;

    EXPECT_NE(kez_client_sync_project(client(), 0), 0u);
    Kez_Project_Sync_Request sync = only_written(hand_).data.project_sync;
    hand_.answer_oldest();
    EXPECT_EQ(sync.project_id, 1u);
    EXPECT_EQ(sync.last_asset_id, alpha().asset_path_db.last_asset_id);
    EXPECT_NE(sync.last_asset_id, 0u);
    EXPECT_EQ(sync.last_cl_id, alpha().cl_db.last_synced_cl_id);
    EXPECT_EQ(sync.head_cl_id, 3u);
    EXPECT_EQ(sync.client_branch_id, 1u);
    EXPECT_EQ(sync.client_branch_head_cl_id, 3u);
    EXPECT_EQ(sync.client_branch_stable_cl_id, 0u);
    EXPECT_EQ(sync.sent_asset_id, 0u);

    // Another project: its own figures, the workspace's branch all the same.
    EXPECT_NE(kez_client_sync_project(client(), 2), 0u);
    sync = only_written(hand_).data.project_sync;
    hand_.answer_oldest();
    EXPECT_EQ(sync.project_id, 2u);
    EXPECT_EQ(sync.last_asset_id, beta.asset_path_db.last_asset_id);
    EXPECT_EQ(sync.head_cl_id, beta.cl_db.head_cl_id);
    EXPECT_EQ(sync.client_branch_id, 1u);
    EXPECT_EQ(sync.client_branch_head_cl_id, 3u);

    // Unknown projects, and a workspace without one: nothing.
    EXPECT_EQ(kez_client_sync_project(client(), 7), 0u);
    // Project id 0 means the workspace's project. With that set to 0 as well there is nothing to
    // fall back on, so no request is built. Naming project 2 outright still works below, but its
    // branch id goes out as 0 because no workspace branch can be found.
    client().workspace.project_id = 0;
    EXPECT_EQ(kez_client_sync_project(client(), 0), 0u);
    EXPECT_TRUE(hand_.written().empty());
    // The branch figures need the workspace's project and branch.
    EXPECT_NE(kez_client_sync_project(client(), 2), 0u);
    EXPECT_EQ(only_written(hand_).data.project_sync.client_branch_id, 0u);
}

// ---- the current changelist -----------------------------------------------------------------------------------------

TEST_F(Metadata_Client, CurrentChangelistIsSavedAndToldOnlyToAnAuthenticatedServer) {
    Kez_Workspace &workspace = client().workspace;
    workspace.committed_cl_ids = {4, 5};
    ASSERT_TRUE(kez_workspace_save(workspace));
    const std::string cfg = root_ + ".kez/workspace.cfg";

    // What the server is told is seen only as growth in the bytes waiting to go out, so the count
    // is taken just before each change and compared after it.
    const int64_t before = hand_.outgoing_bytes();
    kez_client_set_current_cl_id(client(), 2);
    EXPECT_TRUE(workspace.committed_cl_ids.empty());
    EXPECT_EQ(workspace.current_cl_id, 2u);
    EXPECT_GT(hand_.outgoing_bytes(), before);
    EXPECT_EQ(test_file_mode(cfg), 0600u);

    // During the login the server is not told, yet the change to 3 must still be made and saved,
    // and without a word in the log. The log is never cleared here, so the silence is required of
    // both calls.
    hand_.set_state(State::AUTHENTICATING);
    const int64_t authenticating = hand_.outgoing_bytes();
    kez_client_set_current_cl_id(client(), 3);
    EXPECT_EQ(hand_.outgoing_bytes(), authenticating);
    EXPECT_TRUE(hand_.log.lines.empty()) << hand_.log.text();

    // A second workspace, given only the path, is filled from the file, so these checks cannot be
    // met by what the first one holds in memory. It must read 3, the value set while nothing could
    // be sent.
    Kez_Client reread;
    reread.workspace.path = root_;
    ASSERT_TRUE(kez_workspace_load(reread.workspace).loaded);
    EXPECT_EQ(reread.workspace.current_cl_id, 3u);
    EXPECT_TRUE(reread.workspace.committed_cl_ids.empty());
}

// Mended: a save that fails no longer goes unnoticed; the change stays in memory.
TEST_F(Metadata_Client, FailedSaveOfTheCurrentChangelistIsLogged) {
    // A directory with something in it now stands where the file belongs. It can be neither opened
    // for writing nor replaced by a file, so the save fails whatever rights the test runs with.
    // This needs a folder without a workspace.cfg file, since no directory can be made through an
    // existing file.
    std::filesystem::create_directories(root_ + ".kez/workspace.cfg/in-the-way");
    kez_client_set_current_cl_id(client(), 2);
    EXPECT_EQ(client().workspace.current_cl_id, 2u);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR,
                              "Failed to save the workspace, its current changelist 2 was not recorded"))
        << hand_.log.text();
}

// Id 0 asks for the logged-in user. The connection's `user_id` decides while it is set, the bot's
// included; when it is 0 the client's login email is looked up instead. An unknown id or email
// gives null, so callers must check the result.
TEST_F(Metadata_Client, UserLookUps) {
    Kez_Client &c = client();
    EXPECT_EQ(kez_client_get_user(c, KEZ_BOT_USER_ID), &c.user_db.bot);
    EXPECT_EQ(kez_client_get_user(c, META_BOB)->data.username, "bob");
    EXPECT_EQ(kez_client_get_user(c, 99), nullptr);
    EXPECT_EQ(kez_client_get_user(c, 0)->data.id, META_ANN);
    c.connection.user_id = KEZ_BOT_USER_ID;
    EXPECT_EQ(kez_client_get_user(c, 0), &c.user_db.bot);
    c.connection.user_id = 0;
    c.email = "MIA@kez.test";
    EXPECT_EQ(kez_client_get_user(c, 0)->data.id, META_MIA);
    c.email = "nobody@kez.test";
    EXPECT_EQ(kez_client_get_user(c, 0), nullptr);
}

// ---- shelf sync -----------------------------------------------------------------------------------------------------

TEST_F(Metadata_Client, ShelfSyncCountsTheRevisionFilesHeldWithoutAGap) {
    const uint32_t shelf = add_shelf(4);
    // Revision 3 is left out on purpose. The count runs 1, 2 and stops at the gap, so 2 is
    // reported although the file of revision 4 exists; reporting 4 would tell the server that 3 is
    // held too. The files hold just "x", so only their presence counts, not their content.
    for (uint32_t revision : {1u, 2u, 4u}) {
        const std::string path = kez_project_get_cl_revision_path_talloc(alpha(), shelf, revision, "cl_revision");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, "x");
    }
    Kez_Post_Shelve_Options options;
    options.commit = true;
    const uint64_t first = kez_client_shelve_sync(client(), shelf, options);
    EXPECT_NE(first, 0u);
    Kez_Shelve_Sync_Request sync = only_written(hand_).data.shelve_sync;
    hand_.answer_oldest();
    EXPECT_EQ(sync.project_id, 1u);
    EXPECT_EQ(sync.cl_id, shelf);
    EXPECT_EQ(sync.synced_revision, 2u);
    EXPECT_EQ(sync.uid, 1u);
    EXPECT_TRUE(sync.post_shelve_options.commit);
    EXPECT_FALSE(sync.from_import);

    // A changelist the client does not hold is still asked for, with 0 as the revision held. The
    // `uid` goes from 1 to 2 even though the changelist is another one: it counts the client's
    // shelf syncs, not those of one changelist.
    EXPECT_GT(kez_client_shelve_sync(client(), 99, {}), first);
    sync = only_written(hand_).data.shelve_sync;
    hand_.answer_oldest();
    EXPECT_EQ(sync.synced_revision, 0u);
    EXPECT_EQ(sync.uid, 2u);

    client().workspace.project_id = 0;
    EXPECT_EQ(kez_client_shelve_sync(client(), shelf, {}), 0u);
    EXPECT_TRUE(hand_.written().empty());
}

// ---- asking for and giving away a lock ------------------------------------------------------------------------------

TEST_F(Metadata_Client, LockIsAskedOnlyOfAnotherOwner) {
    const uint32_t hero = asset_id("Art/Hero.png"), map = asset_id("Art/Map.png"), readme = asset_id("Docs/Readme.txt");
    // The locks are put straight into the client's mirror of the branch, since it is this copy
    // that decides whether an ask is sent. Bob holds hero, the logged-in ann holds map, and readme
    // has no entry at all.
    dev().lock_db.locks[hero] = {hero, META_BOB, {}};
    dev().lock_db.locks[map] = {map, META_ANN, {}};

    EXPECT_EQ(kez_client_ask_lock(client(), map), 0u);     // held by this user
    EXPECT_EQ(kez_client_ask_lock(client(), readme), 0u);  // held by nobody
    EXPECT_TRUE(hand_.written().empty());
    EXPECT_NE(kez_client_ask_lock(client(), hero), 0u);
    const Kez_Ask_Lock_Request ask = only_written(hand_).data.ask_lock;
    hand_.answer_oldest();
    EXPECT_EQ(ask.project_id, 1u);
    EXPECT_EQ(ask.branch_id, 1u);
    EXPECT_EQ(ask.asset_id, hero);

    // Handing over and refusing are the same request and differ only in `give`, so a refusal has
    // to be sent as well and not merely dropped.
    for (bool give : {true, false}) {
        EXPECT_NE(kez_client_request_give_lock(client(), map, META_BOB, give), 0u);
        const Kez_Give_Lock_Request request = only_written(hand_).data.give_lock;
        hand_.answer_oldest();
        EXPECT_EQ(request.project_id, 1u);
        EXPECT_EQ(request.branch_id, 1u);
        EXPECT_EQ(request.asset_id, map);
        EXPECT_EQ(request.user_id, META_BOB);
        EXPECT_EQ(request.give, give);
    }

    // The locks still lie in the mirror of branch 1, but both calls look for the workspace's
    // branch first. Without it they return 0, even for the hero lock that could be asked for a
    // moment ago.
    client().workspace.branch_id = 5;  // a branch the client does not hold
    EXPECT_EQ(kez_client_ask_lock(client(), hero), 0u);
    EXPECT_EQ(kez_client_request_give_lock(client(), map, META_BOB, true), 0u);
    EXPECT_TRUE(hand_.written().empty());
}

// ---- the committed-changelist sync's answer -------------------------------------------------------------------------

class Sync_Answer : public Metadata_Client {
protected:
    // A SYNC_COMMITTED_CL request of changelist `cl_id` at the head of the connection's ring, as sent.
    void send_sync(uint32_t cl_id) {
        ASSERT_NE(kez_client_request_sync_committed_cl(client(), 1, cl_id), 0u);
        // Dropping the lines about the sending lets a test look for what the answer alone logged.
        // The table of stable heads relies on it, as its steps could otherwise find the line of an
        // earlier one.
        hand_.log.clear();
    }
    // One part of the answer to the request at the head of the ring, through the response frame.
    void answer(std::string comment, std::vector<Kez_Build_Flag_Entry> flags, bool finished,
                Stable stable_state = Stable::UNKNOWN, uint32_t edit_user_id = META_BOB) {
        // Needs a request sent by `send_sync` and not yet finished. Its id ties the part to that
        // request, and the part goes directly to the response handler without passing the network.
        // Each part bears the same edit time, which the tests later look for in the entry.
        Kez_Command_Request &request = *hand_.written().front();
        Kez_Command_Response response;
        response.request_id = request.id;
        response.type = Type::SYNC_COMMITTED_CL;
        Kez_Sync_Committed_Cl_Response &part = response.data.sync_committed_cl;
        part.edit_time = timestamp_from_unix(1'700'000'500);
        part.comment = std::move(comment);
        part.build_flags = std::move(flags);
        part.edit_user_id = edit_user_id;
        part.stable_state = stable_state;
        part.finished = finished;
        kez_client_handle_response(client(), response);
    }
    static Kez_Build_Flag_Entry flag(uint8_t id, std::string data = {}) {
        return {std::move(data), id, Kez_Build_Flag_State::OK};
    }
    // alpha as the next run would read it from the disk.
    Kez_Project reloaded() {
        Kez_Project project;
        // The project's own record is taken from memory before the load, so this helper is of use
        // for what lies in the files under alpha's path: the entries, the changelists and the
        // branch info.
        project.data = alpha().data;
        kez_project_load(project, alpha().path);
        return project;
    }
};

TEST_F(Sync_Answer, PartsJoinInOrderAndApplyOnceOnTheLast) {
    send_sync(2);
    answer("first, ", {flag(1, "a")}, false);
    answer("second, ", {flag(2, "b"), flag(3)}, false);
    // Fetched once and read again after the last part, so the test counts on the sync changing
    // this changelist in place.
    Kez_Changelist *cl = kez_project_get_cl(alpha(), 2);
    EXPECT_EQ(cl->committed_revision.comment, "test");  // nothing applied before the last part
    EXPECT_EQ(hand_.written().size(), 1u);              // the request waits for its last part
    answer("third", {flag(4, "d")}, true, Stable::STABLE);

    EXPECT_TRUE(hand_.written().empty());
    // The parts are joined exactly as they came, with no separator added: the commas and spaces
    // are in the pieces themselves. The flags come as one, two and one, and must end up in the
    // order 1, 2, 3, 4.
    EXPECT_EQ(cl->committed_revision.comment, "first, second, third");
    EXPECT_EQ(cl->committed_revision.build_flags,
              (std::vector<Kez_Build_Flag_Entry>{flag(1, "a"), flag(2, "b"), flag(3), flag(4, "d")}));
    EXPECT_EQ(cl->edit_user_id, META_BOB);
    EXPECT_EQ(entry(2).edit_time, timestamp_from_unix(1'700'000'500));
    EXPECT_EQ(entry(2).stable_state, Stable::STABLE);
    EXPECT_EQ(dev().info.stable_head_cl_id, 2u);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::DEBUG, "Finished syncing alpha:2")) << hand_.log.text();
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Changelist 2 is now the latest stable for alpha:dev"));

    // Three files are involved: the entry, the changelist's own revision and the branch info each
    // have to show the new state after a fresh load.
    Kez_Project stored = reloaded();
    EXPECT_EQ(kez_project_get_cl_entry(stored, 2)->stable_state, Stable::STABLE);
    EXPECT_EQ(kez_project_get_cl(stored, 2)->committed_revision.comment, "first, second, third");
    EXPECT_EQ(stored.branch_db.branches[0].info.stable_head_cl_id, 2u);
}

// The steps build on each other, so their order matters. After the third, 1, 2 and 3 are all
// stable and the head is 3. Making 3 unstable walks back to 2. Changelist 1 is then made unstable
// before 2, so the last walk passes it as well and ends at 0; without that step it would stop at
// 1.
TEST_F(Sync_Answer, StableHeadMovesOnlyForwardAndFallsBackAlongTheChain) {
    struct Step {
        uint32_t cl_id;
        Stable state;
        uint32_t head_after;
        bool moved_line;
    };
    const Step steps[] = {
        {2, Stable::STABLE, 2, true},     // above the head (0): it moves
        {1, Stable::STABLE, 2, false},    // below the head: it stays
        {3, Stable::STABLE, 3, true},     //
        {3, Stable::UNSTABLE, 2, true},   // the head stops being stable: back to the previous stable one
        {1, Stable::UNSTABLE, 2, false},  // not the head: nothing moves
        {2, Stable::UNSTABLE, 0, false},  // nothing stable before it: 0 (decided), saved, nothing to announce
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "changelist " << step.cl_id);
        send_sync(step.cl_id);
        answer({}, {}, true, step.state);
        EXPECT_EQ(dev().info.stable_head_cl_id, step.head_after);
        // The head is compared in memory and on disk after every step, so a fallback to 0 that was
        // only made in memory would be noticed.
        EXPECT_EQ(reloaded().branch_db.branches[0].info.stable_head_cl_id, step.head_after);
        const std::string line = "Changelist " + std::to_string(step.head_after) + " is now the latest stable for "
                                 "alpha:dev";
        // A step that leaves the head alone must not announce it again, and the fall to 0 must not
        // claim that changelist 0 is the latest stable one.
        EXPECT_EQ(hand_.log.has(Kez_Log_Level::INFO, line), step.moved_line) << hand_.log.text();
    }
}

// Safe form: a server's pieces cannot grow the comment or the flags without bound.
TEST_F(Sync_Answer, OverLongDataStopsAtTheBoundsWithOneError) {
    send_sync(3);
    // Just over half the bound, so the first piece fits and the second must be cut. With the
    // 1048576 bytes the error names, a piece is 524298 bytes and two are 1048596, which is 20 too
    // many. The third piece finds no room at all.
    const std::string piece(KEZ_SYNC_COMMITTED_CL_MAX_COMMENT_BYTES / 2 + 10, 'c');
    std::vector<Kez_Build_Flag_Entry> flags;
    for (int i = 0; i < 200; i++) flags.push_back(flag(static_cast<uint8_t>(i)));
    answer(piece, flags, false);
    answer(piece, flags, false);
    answer(piece, flags, true);
    const Kez_Changelist_Revision &revision = kez_project_get_cl(alpha(), 3)->committed_revision;
    // What fits is kept and applied: the comment is filled to its last allowed byte and the flags
    // to their last allowed entry. Running over neither ends the sync nor discards it, and the
    // second and third parts share one error line.
    EXPECT_EQ(static_cast<int64_t>(revision.comment.size()), KEZ_SYNC_COMMITTED_CL_MAX_COMMENT_BYTES);
    EXPECT_EQ(static_cast<int64_t>(revision.build_flags.size()), KEZ_SYNC_COMMITTED_CL_MAX_BUILD_FLAGS);
    const std::string error = "Ignoring the rest of the changelist 3 data from the server, it exceeds 1048576 bytes";
    EXPECT_EQ(std::count(hand_.log.lines.begin(), hand_.log.lines.end(), error), 1) << hand_.log.text().size();
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::DEBUG, "Finished syncing alpha:3"));
}

TEST_F(Sync_Answer, AnswerForWhatTheClientNoLongerHoldsChangesNothing) {
    send_sync(2);
    // The changelist stops being committed between the request and its answer, so the check made
    // when sending is not enough. The handler has to look again before it applies anything, or the
    // STABLE of the answer would land on a shelved changelist.
    entry(2).commit_id = 0;
    kez_project_get_cl(alpha(), 2)->state = Kez_Changelist_State::SHELVED;
    answer("gone", {}, true, Stable::STABLE);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "Failed to sync 2 from project alpha, the changelist is not "
                                                    "committed"))
        << hand_.log.text();
    EXPECT_EQ(entry(2).stable_state, Stable::UNKNOWN);

    // Only the state is put back and `commit_id` stays 0, yet the next request is sent: the
    // sending check goes by the state of the changelist.
    kez_project_get_cl(alpha(), 2)->state = Kez_Changelist_State::COMMITTED;
    send_sync(2);
    // With the project gone there is no name left for the message, so this error gives the id
    // where the one above says alpha.
    client().project_db.projects.clear();
    answer("gone", {}, true, Stable::STABLE);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR,
                              "Failed to sync 2 from project with id 1, the project doesn't exist"))
        << hand_.log.text();
}

// Mended: cl.db, the changelist and the branch's info file take effect together; one that cannot be written leaves
// all three as they were.
TEST_F(Sync_Answer, FilesOfAFinishedSyncAreWrittenTogetherOrNotAtAll) {
    Journal journal;
    ASSERT_TRUE(journal_load(journal, root_ + ".kez/", KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success);
    // The writes of the sync go through the journal of the current context, which is what lets
    // them take effect together. The journal is a local object, so the pointer must be reset
    // before the test ends.
    context.journal = &journal;
    std::string branch_folder = kez_project_get_branch_path_talloc(alpha(), 1);
    // The path ends in a slash. Without it the same name can be used for a plain file, which is
    // what stands in the way below.
    branch_folder.pop_back();
    const std::string cl_db = read_file(alpha().path + "cl.db");
    std::filesystem::rename(branch_folder, branch_folder + ".away");
    write_file(branch_folder, "in the way");  // the branch's folder cannot be made: its info file cannot be written

    send_sync(3);
    answer("new comment", {}, true, Stable::STABLE);
    context.journal = nullptr;
    // The blocking file has to go first, since a folder cannot be renamed onto a plain file. The
    // real folder must be back before `reloaded()` reads the branch from it.
    std::filesystem::remove(branch_folder);
    std::filesystem::rename(branch_folder + ".away", branch_folder);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "Failed to sync 3 from project alpha, the changelist could not "
                                                    "be saved"))
        << hand_.log.text();
    // Compared byte for byte with the copy taken before the sync. cl.db itself could have been
    // written, so its being unchanged shows that the failure of the branch file held it back.
    EXPECT_EQ(read_file(alpha().path + "cl.db"), cl_db);
    Kez_Project stored = reloaded();
    EXPECT_EQ(kez_project_get_cl_entry(stored, 3)->stable_state, Stable::UNKNOWN);
    EXPECT_EQ(kez_project_get_cl(stored, 3)->committed_revision.comment, "test");
    // Memory follows the disk.
    EXPECT_EQ(entry(3).stable_state, Stable::UNKNOWN);
    EXPECT_EQ(dev().info.stable_head_cl_id, 0u);
    EXPECT_EQ(kez_project_get_cl(alpha(), 3)->committed_revision.comment, "test");
}

// ---- the queued kinds -----------------------------------------------------------------------------------------------

class Queued_Metadata : public Metadata_Client {
protected:
    std::vector<std::string> queued_project_syncs() {
        // Gathers the texts in queue order and passes over requests of other kinds, so a test can
        // compare both what was kept and its order.
        std::vector<std::string> texts;
        for (const Kez_Queued_Request &request : client().request_queue.requests)
            if (request.type == Kez_Queued_Request_Type::PROJECT_SYNC)
                texts.push_back(request.data.project_sync.project_id_or_name);
        return texts;
    }
    // Runs the queue until it is empty, answering nothing: each step's request stays written.
    void run_queue() {
        // Twenty rounds at most: a request that never finishes then ends in a failed check instead
        // of a test that hangs.
        for (int i = 0; i < 20 && !client().request_queue.requests.empty(); i++)
            kez_client_process_queued_requests(client());
    }
};

// Only the text is compared, not the project it stands for. The id 1, the text "1" and the id 0,
// which becomes the workspace's 1, are all "1" and collapse into one. "alpha" is the same project
// under another text, so it stays and a second sync is sent.
TEST_F(Queued_Metadata, ProjectSyncsCollapseOnlyWhenTheirTextIsTheSame) {
    Kez_Client &c = client();
    EXPECT_NE(kez_client_queue_project_sync(c, uint32_t{1}), 0u);
    EXPECT_EQ(kez_client_queue_project_sync(c, std::string_view("1")), 0u);  // by id, then the same id as text
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::DEBUG, "Discarding project sync for 1, there'a already one queued up"));
    EXPECT_EQ(kez_client_queue_project_sync(c, uint32_t{0}), 0u);            // 0: the workspace's, 1 again
    EXPECT_NE(kez_client_queue_project_sync(c, std::string_view("alpha")), 0u);  // by name: kept
    EXPECT_EQ(queued_project_syncs(), (std::vector<std::string>{"1", "alpha"}));

    // Both are sent; the second sync is one for the same project.
    run_queue();
    EXPECT_EQ(hand_.written_types(), (std::vector<Type>{Type::PROJECT_SYNC, Type::PROJECT_SYNC}));
    for (Kez_Command_Request *request : hand_.written()) EXPECT_EQ(request->data.project_sync.project_id, 1u);

    // Once the earlier one has run, the same text is queued again.
    EXPECT_NE(kez_client_queue_project_sync(c, uint32_t{1}), 0u);
    c.workspace.project_id = 0;
    c.request_queue.requests.clear();
    EXPECT_EQ(kez_client_queue_project_sync(c, uint32_t{0}), 0u);
    EXPECT_TRUE(c.request_queue.requests.empty());
}

// A text made up of digits is treated as an id even when it is far too large for 32 bits, so the
// long row of nines is reported as a missing id. "12abc" must not be cut down to 12, and "0" is
// looked up as a name because no project has the id 0. Names match whatever their case.
TEST_F(Queued_Metadata, ProjectTextIsAnIdOnlyWhenWhollyANonZeroNumber) {
    const Kez_Project &beta = add_beta();
    (void)beta;
    struct Case {
        std::string text;
        uint32_t synced;  // 0: nothing sent
        std::string error;
    };
    const Case cases[] = {
        {"2", 2, ""},
        {"beta", 2, ""},
        {"BETA", 2, ""},
        {"9", 0, "No project with id 9 exists."},
        {"99999999999999999999999", 0, "No project with id 99999999999999999999999 exists."},
        {"12abc", 0, "No project with name 12abc exists."},
        {"0", 0, "No project with name 0 exists."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        hand_.log.clear();
        kez_client_queue_project_sync(client(), std::string_view(c.text));
        run_queue();
        if (c.synced == 0) {
            EXPECT_TRUE(hand_.written().empty());
            EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, c.error)) << hand_.log.text();
        } else {
            EXPECT_EQ(only_written(hand_).data.project_sync.project_id, c.synced);
            // Frees the place for the next row, as `only_written` allows a single waiting request.
            hand_.answer_oldest();
        }
    }
}

// A queued changelist sync names its project, and when it runs the workspace must be on that
// project. Beta is known to the client and still gets an error instead of a request; the same kind
// of sync for project 1 goes out.
TEST_F(Queued_Metadata, ChangelistSyncRunsOnlyOnItsProjectAndAdminLogSyncSends) {
    add_beta();
    kez_client_queue_sync_committed_cl(client(), 2, 1);  // another project than the workspace's
    run_queue();
    EXPECT_TRUE(hand_.written().empty());
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "Queued request SYNC_COMMITTED_CL requires being on project beta, "
                                                    "aborting."))
        << hand_.log.text();

    kez_client_queue_sync_committed_cl(client(), 1, 2);
    run_queue();
    EXPECT_EQ(only_written(hand_).data.sync_committed_cl.cl_id, 2u);
    hand_.answer_oldest();

    // The four arguments are kept in the queue until the request is built, so each is given a
    // value other than its empty one and looked for in the record that is sent.
    kez_client_queue_admin_log_sync(client(), true, Kez_Client_Print_Mask::USERS, "alpha", 3);
    run_queue();
    const Kez_Admin_Log_Sync_Request sync = only_written(hand_).data.admin_log_sync;
    EXPECT_TRUE(sync.sync_project);
    EXPECT_EQ(sync.print_mask, Kez_Client_Print_Mask::USERS);
    EXPECT_EQ(sync.project_id_or_name, "alpha");
    EXPECT_EQ(sync.cl_id, 3u);
}
