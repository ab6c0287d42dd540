// The client's answers to an editor plug-in, on a hand-pumped client whose copies hold project alpha (see
// client_metadata_fixture.h): requests go through the client's end and the request queue, answers and notifications
// come back to an editor's end in the same process.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <deque>
#include <filesystem>

#include "Kez_Asset.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Plugin.h"
#include "client_metadata_fixture.h"
#include "log_capture.h"

namespace {

using Type = Kez_Plugin_Request_Type;

// These are globals because the C interface's callbacks take the record and no user pointer, so
// their lambdas have nowhere else to put results. SetUp() clears all three, or one test's messages
// would count in the next.
std::vector<std::string> responses;
std::vector<Kez_Plugin_Response> response_heads;  // pointers inside are dead after the callback
std::vector<std::string> notifications;

// Holds both ends of one channel in a single process. editor_ sends requests and collects what
// comes back through the C callbacks; client_end_ passes requests and dismissals to the client.
// Nothing moves by itself: exchange() carries messages across and run_queue() makes the client act
// on queued requests, so a test decides exactly how far a request has got.
class Plugin_Client : public Metadata_Client {
protected:
    // The base SetUp() has to run first, since client() and root_ are used right after it. Both
    // ends get their callbacks before kez_plugin_init(), so a message can't arrive at an end that
    // has nowhere to deliver it.
    void SetUp() override {
        Metadata_Client::SetUp();
        responses.clear();
        response_heads.clear();
        notifications.clear();
        Kez_Client &c = client();
        // The request is only queued here, with its ownership handed on. It is handled later by
        // kez_client_process_queued_requests(), which is why exchange() alone does not yield an
        // answer to a request.
        client_end_.request_callback = {[](std::shared_ptr<Kez_Plugin_Request> request, void *data) {
                                            kez_client_queue_plugin_request(*static_cast<Kez_Client *>(data),
                                                                            std::move(request));
                                        },
                                        &c};
        client_end_.notification_callback = {[](Kez_Plugin_Notification &n, void *data) {
                                                 kez_client_handle_plugin_notification(*static_cast<Kez_Client *>(data), n);
                                             },
                                             &c};
        editor_.is_c_interface = true;
        // The response is printed inside the callback, while the strings and arrays it points to
        // are still alive. The copied head in response_heads is good for plain fields such as
        // error, which a test may read later.
        editor_.c_response_callback = [](Kez_Plugin_Response *r) {
            responses.push_back(kez_plugin_response_tprint(*r));
            response_heads.push_back(*r);
        };
        editor_.c_notification_callback = [](Kez_Plugin_Notification *n) {
            notifications.push_back(kez_plugin_notification_tprint(*n));
        };
        // Both ends are given the same root_, from which the channel names are made, and that is
        // how they find each other.
        kez_plugin_init(editor_, root_);
        kez_plugin_init(client_end_, root_);
        c.plugin = &client_end_;
        ASSERT_TRUE(kez_client_plugin_is_attached(c));
    }
    // The client's pointer is cleared before the ends are shut down, so the client is not left
    // pointing at an end that is closed and then destroyed with the fixture.
    void TearDown() override {
        client().plugin = nullptr;
        kez_plugin_deinit(client_end_);
        kez_plugin_deinit(editor_);
        // POSIX shared memory outlives the process that made it until its name is unlinked. Both
        // of the channel's names are removed, or objects would stay behind on the system after
        // each test.
        shm_unlink(kez_plugin_channel_name(root_, true).c_str());
        shm_unlink(kez_plugin_channel_name(root_, false).c_str());
    }

    // Moves every message across, both ways.
    void exchange() {
        // One quiet end is not enough to stop, because a message taken by one end may give the
        // other something to do in the next round. Both updates run before the check, so neither
        // is skipped by short-circuiting. The limit of 64 rounds keeps a fault from hanging the
        // test.
        for (int i = 0; i < 64; ++i) {
            const bool a = kez_plugin_update(editor_);
            const bool b = kez_plugin_update(client_end_);
            if (!a && !b) return;
        }
    }
    // Runs the queue until it is empty (or its head waits).
    void run_queue() {
        Kez_Client &c = client();
        // A head that waits for the server stays in the queue however often it is processed, so
        // the loop needs the limit of 64 passes. After a wait the queue is simply left non-empty,
        // which the lock tests rely on.
        for (int i = 0; i < 64 && !c.request_queue.requests.empty(); ++i) kez_client_process_queued_requests(c);
    }
    // Sends a request from the editor's end and returns the answer to it, printed without its request id ("" when
    // none came).
    std::string ask(Kez_Plugin_Request request) {
        // The id is raised before use, so the first request of a test has id 1, as the log line in
        // the ping test shows.
        request.id = ++editor_.last_id;
        kez_plugin_queue(editor_, kez_plugin_serialize(request, editor_.allocator));
        const size_t before = responses.size();
        // The first exchange() brings the request into the client's queue, run_queue() produces
        // the answer, and the second exchange() carries it back. Leaving out any of the three
        // would make the result "".
        exchange();
        run_queue();
        exchange();
        if (responses.size() == before) return {};
        const std::string prefix = tprint("{request_id: % ", request.id);
        EXPECT_TRUE(responses.back().starts_with(prefix)) << responses.back();
        // The prefix is cut and the brace put back, so "{request_id: 1 type: PING error: false}"
        // becomes "{type: PING error: false}". Expected texts then don't depend on how many
        // requests a test sent before.
        return "{" + responses.back().substr(prefix.size());
    }
    // Starting from a zeroed record means that fields a test does not set are sent as zero, null
    // or empty.
    static Kez_Plugin_Request request_of(Type type) {
        Kez_Plugin_Request r = kez_plugin_zeroed<Kez_Plugin_Request>();
        r.type = type;
        return r;
    }
    // Fills files.relative_paths, the member used by the kinds that carry nothing but paths. Kinds
    // with a record of their own, such as WS_CL_CREATE, need the array copied into that record by
    // the caller.
    Kez_Plugin_Request paths_request(Type type, std::vector<std::string_view> paths) {
        // The request keeps a bare pointer to this array. A deque does not move its elements when
        // it grows at the end, so requests built earlier in a test stay valid while later ones are
        // built.
        auto &array = string_arrays_.emplace_back();
        for (std::string_view p : paths) array.push_back(kez_plugin_string(p));
        Kez_Plugin_Request r = request_of(type);
        r.files.relative_paths = {int64_t(array.size()), array.data()};
        return r;
    }
    void remove_ws_file(std::string_view path) {
        // The fixture's entries hang under no folder: destroying one is all it takes.
        kez_ws_file_db_destroy(client().workspace, &ws_file(path), true, true, false);
        ASSERT_EQ(nullptr, kez_workspace_get_with_relative_path(client().workspace, path));
    }
    // The path must be in the workspace: the lookup gives null for one that is not, as
    // remove_ws_file() checks, and the result is dereferenced at once.
    Kez_Workspace_File &ws_file(std::string_view path) {
        return *kez_workspace_get_with_relative_path(client().workspace, path);
    }

    Kez_Plugin client_end_;
    Kez_Plugin editor_;
    std::deque<std::vector<Kez_Plugin_String>> string_arrays_;
};

// One PING brings back two messages: the answer itself, and a WORKSPACE_INFO notification that
// also fills the editor end's own workspace_info.
TEST_F(Plugin_Client, PingIsAnsweredAndFollowedByTheWorkspaceInfo) {
    Log_Capture log;
    const std::string answer = ask(request_of(Type::PING));
    EXPECT_EQ(tprint("{type: PING error: false process_id: %}", getpid()), answer);
    ASSERT_EQ(1u, notifications.size());
    EXPECT_EQ("{type: WORKSPACE_INFO id: 0 project_id: 1 branch_id: 1 head_cl_id: 3 current_cl_id: 3 "
              "committed_cl_ids: [] branch_str: \"alpha:dev\"}",
              notifications[0]);
    EXPECT_EQ(3u, editor_.workspace_info.head_cl_id);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Queueing Plugin Request: {id: 1 type: PING}")) << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Queuing outgoing response: " + responses.back())) << log.text();

    // A workspace without a project still gets one, all zero.
    client().workspace.project_id = 0;
    // Only project_id was cleared, yet the branch, the changelists and the branch name are
    // expected to be empty too: without a project the client reports none of them.
    ask(request_of(Type::PING));
    EXPECT_EQ("{type: WORKSPACE_INFO id: 0 project_id: 0 branch_id: 0 head_cl_id: 0 current_cl_id: 0 "
              "committed_cl_ids: [] branch_str: \"\"}",
              notifications.back());
}

TEST_F(Plugin_Client, FileStatesLocksAndConflicts) {
    Kez_Client &c = client();
    // The ignore rule is what makes Build/x.tmp come back as IGNORED below, although no such file
    // exists in the workspace.
    write_file(root_ + ".kez_ignore", "*.tmp\n");
    kez_workspace_load_ignore(c.workspace);
    ws_file("Art/Map.png").transient_data.status = Kez_Workspace_File_Status::MOD;
    // These two flags together are the lock: 5 of the expected answer. The owner's name does not
    // come from them but from the branch's lock database, filled on the next line.
    ws_file("Art/Hero.png").transient_data.lock_flags =
        Kez_Workspace_File_Lock_Flags::LOCK_LOCAL | Kez_Workspace_File_Lock_Flags::LOCK_OWNER;
    dev().lock_db.locks[asset_id("Art/Hero.png")] = {asset_id("Art/Hero.png"), META_ANN, {}};
    // The answer prints a conflict as its state followed by the base and remote shelves, so this
    // one reads "1 1#1 2#1": NEEDS_RESOLVING, base 1#1 and remote 2#1.
    Kez_Conflict conflict;
    conflict.asset_id = asset_id("Art/Map.png");
    conflict.base_shelf_id = {1, 1};
    conflict.remote_shelf_id = {2, 1};
    conflict.state = Kez_Conflict_State::NEEDS_RESOLVING;
    c.workspace.conflict_db.conflicts[conflict.asset_id] = conflict;
    // Docs/Readme.txt is known to the project but gone from the workspace.
    remove_ws_file("Docs/Readme.txt");

    // Each path takes a different route: a modified file with a conflict, a locked file, an
    // ignored name, a file the project knows but the workspace lost (DEL), and a name nobody knows
    // (NONE). The answers keep the order of the request, and art/map.png finds Art/Map.png because
    // case does not matter in the lookup.
    const std::string states =
        ask(paths_request(Type::FILE_STATE, {"art/map.png", "Art/Hero.png", "Build/x.tmp", "Docs/Readme.txt", "new.txt"}));
    EXPECT_EQ(tprint("{type: FILE_STATE error: false files: ["
                     "{asset_id: % head_cl_id: 2 status: MOD lock: 0 conflict: 1 1#1 2#1 lock_owner: \"\"}, "
                     "{asset_id: % head_cl_id: 1 status: NONE lock: 5 conflict: 0 0#0 0#0 lock_owner: \"ann\"}, "
                     "{asset_id: 0 head_cl_id: 0 status: IGNORED lock: 0 conflict: 0 0#0 0#0 lock_owner: \"\"}, "
                     "{asset_id: 0 head_cl_id: 0 status: DEL lock: 0 conflict: 0 0#0 0#0 lock_owner: \"\"}, "
                     "{asset_id: 0 head_cl_id: 0 status: NONE lock: 0 conflict: 0 0#0 0#0 lock_owner: \"\"}]}",
                     asset_id("Art/Map.png"), asset_id("Art/Hero.png")),
              states);

    // FILE_RESOLVE marks the conflict resolved by hand and saves conflict.db; FILE_STATE then shows it.
    EXPECT_EQ("{type: FILE_RESOLVE error: false}", ask(paths_request(Type::FILE_RESOLVE, {"Art/Map.png"})));
    // Loading into a fresh database from the branch folder proves that the new state reached the
    // disk. Looking at the client's own conflict_db would only prove the change in memory.
    Kez_Conflict_Db saved;
    kez_conflict_db_load(saved, c.workspace.branch_path);
    // The entry has to be checked first, because the [] in the next check would quietly create a
    // default one if it were absent.
    ASSERT_EQ(1u, saved.conflicts.count(asset_id("Art/Map.png")));
    EXPECT_EQ(Kez_Conflict_State::RESOLVED_MANUAL, saved.conflicts[asset_id("Art/Map.png")].state);
    // The state is now 4 instead of 1, while the base and remote shelves are still reported:
    // resolving by hand changes the state and keeps the entry.
    EXPECT_NE(std::string::npos, ask(paths_request(Type::FILE_STATE, {"Art/Map.png"})).find("conflict: 4 1#1 2#1"));
}

TEST_F(Plugin_Client, WorkspaceChangelistsAreCreatedListedEditedMovedAndDeleted) {
    ws_file("Art/Map.png").transient_data.status = Kez_Workspace_File_Status::MOD;
    ws_file("Docs/Readme.txt").transient_data.status = Kez_Workspace_File_Status::MOD;
    // missing.txt has no entry in the workspace. It is left out of the new changelist without
    // turning the answer into an error.
    Kez_Plugin_Request create = paths_request(Type::WS_CL_CREATE, {"Art/Map.png", "missing.txt"});
    // The kinds of a request share the same bytes after its type, so files.relative_paths has to
    // be read before the comment is written. With the two lines swapped, the comment would
    // overwrite the array being copied.
    create.ws_cl_create.relative_paths = create.files.relative_paths;
    create.ws_cl_create.comment = kez_plugin_string("first");
    EXPECT_EQ("{type: WS_CL_CREATE error: false ws_cl_create: {ws_cl_id: 1 cl_id: 0 is_default: true "
              "comment: \"first\" relative_paths: [\"Art/Map.png\"]}}",
              ask(create));
    // The first changelist created becomes the workspace's default, in line with is_default in the
    // answer.
    EXPECT_EQ(1, client().workspace.default_ws_cl_id);

    Kez_Plugin_Request edit = request_of(Type::WS_CL_EDIT);
    edit.ws_cl_edit.ws_cl_id = 1;
    edit.ws_cl_edit.comment = kez_plugin_string("renamed");
    EXPECT_EQ("{type: WS_CL_EDIT error: false}", ask(edit));
    Kez_Plugin_Request move = paths_request(Type::WS_CL_MOVE_FILES, {"Docs/Readme.txt"});
    // As with the create request, the array is copied out of files before ws_cl_id is set, because
    // both live in the same storage.
    move.ws_cl_move_files.relative_paths = move.files.relative_paths;
    move.ws_cl_move_files.ws_cl_id = 1;
    EXPECT_EQ("{type: WS_CL_MOVE_FILES error: false}", ask(move));
    // The list shows the effect of both requests before it: the comment was replaced, and
    // Docs/Readme.txt joined the file already there.
    EXPECT_EQ("{type: WS_CL_LIST error: false ws_cls: [{ws_cl_id: 1 cl_id: 0 is_default: true "
              "comment: \"renamed\" relative_paths: [\"Art/Map.png\", \"Docs/Readme.txt\"]}]}",
              ask(request_of(Type::WS_CL_LIST)));

    // Errors: a changelist with files is kept; unknown ids.
    Kez_Plugin_Request remove = request_of(Type::WS_CL_DELETE);
    // Changelist 1 holds two files at this point, so the delete must be refused and the changelist
    // must still be found afterwards.
    remove.ws_cl_delete.ws_cl_id = 1;
    EXPECT_EQ("{type: WS_CL_DELETE error: true}", ask(remove));
    EXPECT_NE(nullptr, kez_workspace_get_changelist(client().workspace, 1));
    remove.ws_cl_delete.ws_cl_id = 9;
    edit.ws_cl_edit.ws_cl_id = 9;
    move.ws_cl_move_files.ws_cl_id = 9;
    EXPECT_EQ("{type: WS_CL_DELETE error: true}", ask(remove));
    EXPECT_EQ("{type: WS_CL_EDIT error: true}", ask(edit));
    EXPECT_EQ("{type: WS_CL_MOVE_FILES error: true}", ask(move));

    // Saved: the changelists read back from the branch folder.
    std::vector<Kez_Workspace_Changelist_Save> saved;
    // Reading the saved changelists back checks two things at once: the edit was written to disk,
    // and the refused requests neither removed changelist 1 nor added one for id 9.
    kez_ws_cl_db_load(saved, client().workspace.branch_path);
    ASSERT_EQ(1u, saved.size());
    EXPECT_EQ("renamed", saved[0].comment);
}

TEST_F(Plugin_Client, ACommitThatNeverStartedIsAnsweredAsAFailure) {
    // This is the first changelist in the workspace and so gets id 1, which the commit below
    // names. No file is put into it.
    kez_workspace_create_changelist(client().workspace, true);
    Kez_Plugin_Request commit = request_of(Type::WS_CL_COMMIT);
    commit.ws_cl_commit.ws_cl_id = 1;
    commit.ws_cl_commit.comment = kez_plugin_string("ship it");
    EXPECT_EQ("{type: WS_CL_COMMIT error: true}", ask(commit));
    // The comment sent with the commit is stored on the changelist even though the commit fails,
    // so the text is not lost to the user.
    EXPECT_EQ("ship it", kez_workspace_get_changelist(client().workspace, 1)->comment);
    commit.ws_cl_commit.ws_cl_id = 42;  // no such changelist: nothing started, not a success
    EXPECT_EQ("{type: WS_CL_COMMIT error: true}", ask(commit));
    Kez_Plugin_Request file_commit = paths_request(Type::FILE_COMMIT, {"Art/Map.png"});
    file_commit.file_commit.relative_paths = file_commit.files.relative_paths;
    EXPECT_EQ("{type: FILE_COMMIT error: true}", ask(file_commit));

    // A started commit is answered by whether its changelist is still in the workspace.
    Kez_Plugin_Request started = request_of(Type::WS_CL_COMMIT);
    started.ws_cl_commit.ws_cl_id = 42;
    // The handler is called directly, with its last argument saying that the commit has already
    // started. From there a changelist that is gone counts as committed, and one still present
    // counts as failed: 42 gives error false, 1 gives error true. Both calls return true, since
    // both requests are finished.
    EXPECT_TRUE(kez_client_handle_plugin_request(client(), started, true));
    started.ws_cl_commit.ws_cl_id = 1;
    EXPECT_TRUE(kez_client_handle_plugin_request(client(), started, true));
    exchange();
    // The direct calls bypass ask(), so the two answers are picked from the end of the list. The
    // size is asserted first because the next line indexes back by two.
    ASSERT_GE(response_heads.size(), 2u);
    EXPECT_FALSE(response_heads[response_heads.size() - 2].error);
    EXPECT_TRUE(response_heads.back().error);
}

TEST_F(Plugin_Client, FileHistoryFollowsAddModDelAdd) {
    // The fixture already added this file in changelist 3 with size 30. The three commits below
    // become 4, 5 and 6, so the history has to follow one asset id through a deletion and back.
    const uint32_t readme = asset_id("Docs/Readme.txt");
    test_commit(alpha(), dev(), META_BOB, {{"Docs/Readme.txt", 31}});  // 4: MOD
    Kez_Changelist_Revision del;
    del.revision = 1;
    del.owner = META_MIA;
    del.comment = "drop it";
    del.changes.push_back({readme, Kez_Asset_Change_Type::DEL, Kez_Content_Type::UNKNOWN, 0, 0, {}});
    test_commit_revision(alpha(), dev(), META_MIA, del);  // 5: DEL
    // Copying the deletion keeps the asset id, so the file returns as the same asset rather than a
    // new one. That is why its earlier revisions and the new ADD end up in one history.
    Kez_Changelist_Revision add = del;
    add.owner = META_ANN;
    add.comment = "back";
    add.changes[0].type = Kez_Asset_Change_Type::ADD;
    add.changes[0].size = 7;
    test_commit_revision(alpha(), dev(), META_ANN, add);  // 6: ADD

    // Histories come back in the order of the paths, and a path without one still takes its place
    // as an empty list, so the editor can match them by index.
    const std::string answer = ask(paths_request(Type::FILE_HISTORY, {"docs/readme.txt", "nothing.txt"}));
    EXPECT_EQ("{type: FILE_HISTORY error: false histories: [["
              "{cl_id: 3 cl_revision: 1 size: 30 status: ADD user: \"ann\" cl_comment: \"test\" branch: \"alpha:dev\"}, "
              "{cl_id: 4 cl_revision: 1 size: 31 status: MOD user: \"bob\" cl_comment: \"test\" branch: \"alpha:dev\"}, "
              "{cl_id: 5 cl_revision: 1 size: 0 status: DEL user: \"mia\" cl_comment: \"drop it\" branch: \"alpha:dev\"}, "
              "{cl_id: 6 cl_revision: 1 size: 7 status: ADD user: \"ann\" cl_comment: \"back\" branch: \"alpha:dev\"}], "
              "[]]}",
              answer);
}

TEST_F(Plugin_Client, FileGetQueuesOneDiffPerAssetAndChecksTheOverride) {
    Temp_Dir dir;
    const std::string folder = dir.path();
    // The folder's path ends in a slash, so the link is made inside the folder and points back to
    // it. It names a folder that exists, which leaves the link itself as the reason to refuse it.
    std::filesystem::create_symlink(folder, folder + "link");
    // The second entry has asset id 0, which names no asset. It is skipped, so three entries give
    // two diffs, and the second diff is the one for changelist 2.
    Kez_PLugin_File_Get files[3] = {{1, 1, asset_id("Art/Hero.png")}, {2, 1, 0}, {2, 1, asset_id("Art/Map.png")}};
    Kez_Plugin_Request get = request_of(Type::FILE_GET);
    get.file_get.files = {3, files};

    // Pairs the override sent by the editor with what the client end holds afterwards and whether
    // a warning is due. An accepted override is an absolute path to an existing folder, is not a
    // link, and ends in a slash.
    struct Case {
        std::string override;
        std::string kept;
        bool warned;
    };
    // The order matters. The link case follows an accepted folder, so its empty result shows that
    // a refused override clears the earlier one instead of leaving it in force. The final empty
    // override asks for nothing and so gives no warning.
    const Case cases[] = {{folder, folder, false},
                          {folder, folder, false},  // the same again leaves it as it is
                          {folder + "link/", "", true},
                          {folder.substr(0, folder.size() - 1), "", true},  // names would land beside it
                          {"relative/", "", true},
                          {folder + "missing/", "", true},
                          {"", "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.override);
        Log_Capture log;
        get.file_get.temp_path_override = kez_plugin_string(c.override);
        get.id = ++editor_.last_id;
        // Serialising and reading back gives the queue a request that owns its data, without going
        // through the channel. Nothing has been processed yet, so the diffs found below were added
        // by queueing the request alone.
        kez_client_queue_plugin_request(client(), kez_plugin_deserialize_request(
                                                      kez_plugin_serialize(get, kez_plugin_heap_allocator())));
        std::vector<Kez_Queued_Request_Data::Diff> diffs;
        for (const Kez_Queued_Request &q : client().request_queue.requests)
            if (q.type == Kez_Queued_Request_Type::DIFF) diffs.push_back(q.data.diff);
        ASSERT_EQ(2u, diffs.size());
        EXPECT_EQ(asset_id("Art/Hero.png"), diffs[0].asset_id);
        EXPECT_EQ(2u, diffs[1].left_shelf_id.cl_id);
        EXPECT_EQ(Kez_Diff_Type::FROM_PLUGIN, diffs[1].diff_type);
        EXPECT_EQ(c.kept, client_end_.temp_path_override);
        // Comparing with the expected flag works in both directions: a missing warning fails the
        // test, and so does one given for an accepted or empty override.
        EXPECT_EQ(c.warned, log.has(Kez_Log_Level::WARN, "Ignoring plug-in temp path override " + c.override +
                                                             ", using the workspace's temp folder"))
            << log.text();
        // The answer comes first; the diffs, which would wait for a server here, are dropped.
        auto &queue = client().request_queue.requests;
        for (int i = 0; i < 64 && !queue.empty() && queue.front().type == Kez_Queued_Request_Type::PLUGIN_REQUEST; ++i)
            kez_client_process_queued_requests(client());
        // Diffs left in the queue would be counted again in the next case, which expects exactly
        // two.
        std::erase_if(queue, [](const Kez_Queued_Request &q) { return q.type == Kez_Queued_Request_Type::DIFF; });
        exchange();
        EXPECT_EQ(tprint("{request_id: % type: FILE_GET error: false success: []}", get.id), responses.back());
    }

    // The remote version's file name is the asset's one last component, never a path.
    EXPECT_EQ(client().workspace.temp_path + "Hero_[remote][1_1][7].png",
              kez_client_plugin_diff_temp_path(client(), "Art/Hero.png", 1, 1, 7));
    // None of these ends in a usable file name: a parent reference, nothing after the slash, a
    // name with backslashes, and an empty path. The result is then an empty string and not some
    // path in the temp folder.
    for (const char *bad : {"Art/..", "Art/", "a\\..\\b", ""})
        EXPECT_EQ("", kez_client_plugin_diff_temp_path(client(), bad, 1, 1, 7)) << bad;
}

TEST_F(Plugin_Client, AFileGetsDiffThatCannotFetchEndsWithItsReason) {
    // Without a project no get can start, now or later: the diff ends at once rather than holding the queue.
    client().workspace.project_id = 0;
    Kez_PLugin_File_Get files[1] = {{1, 1, asset_id("Art/Hero.png")}};
    Kez_Plugin_Request get = request_of(Type::FILE_GET);
    get.file_get.files = {1, files};
    Log_Capture log;
    // The answer carries no error because it only says that the request was taken. The diff runs
    // as a separate entry in the queue, so its failure shows in the log and not here.
    EXPECT_EQ("{type: FILE_GET error: false success: []}", ask(get));
    EXPECT_TRUE(client().request_queue.requests.empty());
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, tprint("Failed to launch diff for % between % and workspace file, "
                                                     "couldn't get branch from client",
                                                     kez_asset_id_tprint(asset_id("Art/Hero.png")),
                                                     kez_shelf_id_tprint(1, 1))))
        << log.text();
}

TEST_F(Plugin_Client, AnswersWaitForTheServersAnswers) {
    Kez_Client &c = client();
    // Starts the file without lock flags, so the request has a lock to ask for.
    ws_file("Art/Hero.png").transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::NONE;
    ask(paths_request(Type::FILE_LOCK, {"Art/Hero.png", "unknown.png"}));
    // LOCK_ASSETS went out for the known file; the answer waits for the server's.
    ASSERT_EQ(1u, hand_.written().size());
    EXPECT_EQ(Kez_Command_Type::LOCK_ASSETS, hand_.written()[0]->type);
    EXPECT_TRUE(responses.empty());
    // run_queue() gave up after its 64 passes with the request still at the head. A finished
    // request would have left the queue.
    EXPECT_FALSE(c.request_queue.requests.empty());
}

// An editor attaches while the client still logs in and syncs: the projects its mirror will hold are not there yet.
TEST_F(Plugin_Client, ActionsAskedBeforeTheClientCanActStartOnceItCan) {
    Kez_Client &c = client();
    ws_file("Art/Hero.png").transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::NONE;
    std::vector<Kez_Project> synced;
    // Swapping takes the projects away without destroying them, so the very same data can be put
    // back below, as if the sync had finished.
    synced.swap(c.project_db.projects);
    hand_.set_state(Kez_Connection_State::AUTHENTICATING);
    Kez_Plugin_Request lock = paths_request(Type::FILE_LOCK, {"Art/Hero.png"});
    lock.id = ++editor_.last_id;
    // The request is sent by hand because ask() would also run the queue. exchange() alone leaves
    // it queued, so it can be seen waiting before the client is ready.
    kez_plugin_queue(editor_, kez_plugin_serialize(lock, editor_.allocator));
    exchange();
    ASSERT_EQ(1u, c.request_queue.requests.size());
    EXPECT_TRUE(hand_.written().empty());

    // Logged in and synced: the step asks for the lock, then answers once the server has.
    hand_.set_state(Kez_Connection_State::AUTHENTICATED);
    synced.swap(c.project_db.projects);
    // This run gets as far as sending LOCK_ASSETS and then waits. The second run, after
    // answer_oldest(), finds the server's reply and finishes the request, so the command is
    // written once and not once per pass.
    run_queue();
    exchange();
    EXPECT_EQ((std::vector<Kez_Command_Type>{Kez_Command_Type::LOCK_ASSETS}), hand_.written_types());
    EXPECT_TRUE(responses.empty());
    hand_.answer_oldest();
    run_queue();
    exchange();
    ASSERT_EQ(1u, responses.size());
    EXPECT_NE(std::string::npos, responses[0].find("type: FILE_LOCK error: false files: [{asset_id: " +
                                                   std::to_string(asset_id("Art/Hero.png"))))
        << responses[0];
    EXPECT_TRUE(c.request_queue.requests.empty());
}

// Unlike the requests that wait in the test above, these are made while the client is logged in,
// so a missing branch is final: each must be answered with an error at once and leave the queue.
TEST_F(Plugin_Client, ActionsThatFindNoBranchAreAnsweredAsFailures) {
    Kez_Client &c = client();
    std::vector<Kez_Project> none;
    none.swap(c.project_db.projects);  // the workspace names a project the server no longer lists
    Kez_Plugin_Request give = request_of(Type::LOCK_GIVE);
    give.lock_give = {kez_plugin_string("Art/Hero.png"), kez_plugin_string("bob"), true};
    Kez_Plugin_Request ask_lock = request_of(Type::LOCK_ASK);
    ask_lock.lock_ask.relative_path = kez_plugin_string("Art/Hero.png");
    Kez_Plugin_Request get = request_of(Type::CL_GET);
    // Only the start of each answer is compared. The lock, unlock and revert answers still
    // describe the file after the error flag, and those details are not the point here.
    const std::pair<Kez_Plugin_Request, std::string> cases[] = {
        {paths_request(Type::FILE_LOCK, {"Art/Hero.png"}), "{type: FILE_LOCK error: true files: [{asset_id: "},
        {paths_request(Type::FILE_UNLOCK, {"Art/Hero.png"}), "{type: FILE_UNLOCK error: true files: [{asset_id: "},
        {paths_request(Type::FILE_REVERT, {"Art/Hero.png"}), "{type: FILE_REVERT error: true files: [{asset_id: "},
        {paths_request(Type::FILE_RESOLVE, {"Art/Hero.png"}), "{type: FILE_RESOLVE error: true}"},
        {give, "{type: LOCK_GIVE error: true}"},
        {ask_lock, "{type: LOCK_ASK error: true}"},
        {get, "{type: CL_GET error: true}"},
    };
    for (const auto &[request, answer] : cases) {
        SCOPED_TRACE(answer);
        Log_Capture log;
        EXPECT_TRUE(ask(request).starts_with(answer)) << responses.back();
        EXPECT_NE(std::string::npos, log.text().find("}, the workspace has no branch")) << log.text();
        // No command may reach the server for a branch the client cannot find, and no request may
        // stay behind, where it would hold up those after it.
        EXPECT_TRUE(hand_.written().empty());
        EXPECT_TRUE(c.request_queue.requests.empty());
    }
    // The checks in the loop are non-fatal, so the projects are put back before teardown even when
    // a case fails.
    none.swap(c.project_db.projects);
}

TEST_F(Plugin_Client, LockNotificationsAndDismissals) {
    Kez_Client &c = client();
    Kez_Notification request;
    request.type = Kez_Notification_Type::LOCK_REQUEST;
    // The values are the project, the branch, the asset and the user who asks. The editor gets the
    // path and the name, not the ids, as in the expected text below.
    request.data.lock_request = {1, 1, asset_id("Art/Hero.png"), META_BOB};
    kez_client_push_actionable_notification(c, request);
    Kez_Notification answer;
    answer.type = Kez_Notification_Type::LOCK_RESPONSE;
    // User 0 stands for nobody known here, so the responder is printed as an empty string while
    // the rest of the answer is still delivered.
    answer.data.lock_response = {1, 1, asset_id("Art/Map.png"), 0, true};
    kez_client_push_actionable_notification(c, answer);
    request.data.lock_request.branch_id = 2;  // another branch: nothing
    kez_client_push_actionable_notification(c, request);
    exchange();
    EXPECT_EQ((std::vector<std::string>{
                  "{type: LOCK_REQUEST id: 0 relative_path: \"Art/Hero.png\" requester: \"bob\"}",
                  "{type: LOCK_RESPONSE id: 0 relative_path: \"Art/Map.png\" responder: \"\" accepted: true}"}),
              notifications);

    // DISMISS of an id the client holds removes it from both lists; id 0 changes nothing.
    c.actionable_notifications.push_back({7, {}, 0});
    c.new_actionable_notifications.push_back({7, {}, 0});
    c.actionable_notifications.push_back({8, {}, 0});
    // Id 0 must leave the lists alone, 7 is removed from both, and 12 is not held by the client at
    // all. What remains is 8, which was never dismissed.
    for (uint64_t id : {0, 7, 12}) {
        Kez_Plugin_Notification dismiss = kez_plugin_zeroed<Kez_Plugin_Notification>();
        dismiss.type = Kez_Plugin_Notification_Type::DISMISS;
        dismiss.dismiss.notification_id = id;
        kez_plugin_send(editor_, dismiss);
        exchange();
    }
    ASSERT_EQ(1u, c.actionable_notifications.size());
    EXPECT_EQ(8u, c.actionable_notifications[0].id);
    EXPECT_TRUE(c.new_actionable_notifications.empty());
}

TEST_F(Plugin_Client, FilesChangedNamesTheFilesStillThere) {
    Kez_Client &c = client();
    // The locators are taken while all three files exist. After the removal the one for Readme
    // refers to an entry that is gone.
    const Flat_Array_Locator hero = ws_file("Art/Hero.png").id;
    const Flat_Array_Locator readme = ws_file("Docs/Readme.txt").id;
    const Flat_Array_Locator map = ws_file("Art/Map.png").id;
    remove_ws_file("Docs/Readme.txt");
    // The stale locator sits in the middle, so the check on Map.png also proves that a missing
    // file is skipped and does not end the list.
    const Flat_Array_Locator ids[] = {hero, readme, map};
    kez_client_plugin_notification_files_changed(c, ids);
    exchange();
    ASSERT_EQ(1u, notifications.size());
    EXPECT_NE(std::string::npos, notifications[0].find("relative_path: \"Art/Hero.png\"")) << notifications[0];
    EXPECT_NE(std::string::npos, notifications[0].find("relative_path: \"Art/Map.png\"")) << notifications[0];
    EXPECT_EQ(std::string::npos, notifications[0].find("Readme")) << notifications[0];

    // Lock changes name the files whose locks were updated.
    std::vector<Kez_Lock> locks = {{asset_id("Art/Map.png"), META_BOB, {}}};
    // The lock on Map.png belongs to Bob, and the file is then reported with lock: 2, unlike the
    // lock: 5 of a file locked by its owner in this workspace.
    kez_client_set_locks(c, locks, false, false, false, false);
    exchange();
    ASSERT_EQ(2u, notifications.size());
    EXPECT_NE(std::string::npos,
              notifications[1].find(tprint("Art/Map.png\" file: {asset_id: % head_cl_id: 2 status: NONE lock: 2",
                                           asset_id("Art/Map.png"))))
        << notifications[1];

    // Without an attached end nothing is sent.
    client_end_.is_writer_connected = false;
    // With the flag cleared, the call must not even queue a message. An entry left in outgoing
    // would otherwise be sent once an editor attaches. The flag is set again so that teardown
    // finds the end as the other tests leave it.
    kez_client_plugin_notification_files_changed(c, ids);
    EXPECT_TRUE(client_end_.outgoing.empty());
    client_end_.is_writer_connected = true;
}

} // namespace
