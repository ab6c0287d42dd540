// The queued operations of the administration and query commands, run by the queue on a client whose copies hold a
// synced workspace (client_metadata_fixture.h: alpha:dev with commits 1 to 3, seven users) and whose connection is
// pumped by hand: what each step prints, refuses and sends.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "Kez_Tag.h"
#include "Kez_Utils.h"
#include "client_metadata_fixture.h"

using Type = Kez_Command_Type;

namespace {

// Each test queues an operation, lets run_queue carry it through, then reads two things kept in
// hand_: the log, for what was printed or refused, and written(), for what went out. A written
// request stays there until answer_oldest takes it off, and the log grows until it is cleared, so
// a test that runs several cases has to reset both between them or an earlier case can satisfy a
// later check.
class Admin_Steps : public Metadata_Client {
protected:
    // Runs the queue until it is empty (each step once, then its removal); answers nothing.
    void run_queue() {
        // The bound keeps a step that never leaves the queue, such as one waiting for an answer
        // nobody gives, from hanging the test. After 100 passes the loop gives up and the
        // expectation below reports what is still queued.
        for (int i = 0; i < 100 && !client().request_queue.requests.empty(); i++) {
            kez_client_process_queued_requests(client());
        }
        EXPECT_TRUE(client().request_queue.requests.empty());
    }
    // A line logged at that level, or a block of lines logged together (the log splits a message at its line
    // breaks, its last one dropped).
    bool logged(Kez_Log_Level level, std::string_view text) {
        // The final break has to go before the search for the first one. Otherwise a one-line text
        // such as "x\n" would count as a block, and its trailing break, which the log drops, might
        // not be found.
        if (text.ends_with('\n')) text.remove_suffix(1);
        const size_t first_break = text.find('\n');
        // Only the first line of a block is tied to the level. The whole block is then searched
        // for in the joined log text, which proves that its lines stand together and in order but
        // not at which level the later ones were logged.
        if (!hand_.log.has(level, text.substr(0, first_break))) return false;
        return first_break == std::string_view::npos || hand_.log.text().find(text) != std::string::npos;
    }
    // Compares the start of a line at whatever level it was logged, for output whose remainder
    // varies or is not worth spelling out. A test that cares about the level needs logged()
    // instead.
    bool logged_starting(std::string_view start) {
        for (const std::string &line : hand_.log.lines)
            if (line.starts_with(start)) return true;
        return false;
    }
    std::string list_path() { return root_ + "list.txt"; }
    // Changes the client's own copy directly, with no request involved. The changelist must exist,
    // because the looked-up pointer is used unchecked.
    void set_comment(uint32_t cl_id, std::string comment) {
        kez_project_get_cl(alpha(), cl_id)->committed_revision.comment = std::move(comment);
    }
};

// ---- changelist list ------------------------------------------------------------------------------------------------

TEST_F(Admin_Steps, ClListWritesCommittedChangelistsInIdOrder) {
    // The shelf takes id 4, right after the synced commits 1 to 3, so the commit on the next line
    // becomes 5. The list then has a gap to step over: 1, 2, 3, 5.
    const uint32_t shelf = add_shelf(1);  // never committed: not listed
    test_commit(alpha(), dev(), META_ADA, {{"Docs/Notes.txt", 4}});
    set_comment(1, "first");
    set_comment(2, "two\nlines");
    struct Case {
        std::string project;
        uint32_t from_cl_id;
        int64_t limit;
        bool git_format;
        std::string file;
        std::string closing;
    };
    const std::string path = list_path();
    // A limit of 0 means no limit, so the first case writes all four commits. The limit counts
    // changelists and not lines: from 1 with limit 2 gives three lines, because the comment of
    // changelist 2 spans two. Starting at 9, past the last id, still leaves an emptied file
    // behind. The project is found by id or by name in any case.
    const Case cases[] = {
        {"alpha", 0, 0, true, "first\ntwo\nlines\ntest\ntest\n", "Wrote 4 changelists to '" + path + "'"},
        {"1", 1, 2, true, "first\ntwo\nlines\n", "Wrote 2 changelists to '" + path + "'"},
        {"ALPHA", 5, 1, true, "test\n", "Wrote 1 changelist to '" + path + "'"},
        {"alpha", 9, 0, true, "", "Didn't write any changelists"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.project + " from " + std::to_string(c.from_cl_id));
        hand_.log.clear();
        // The file starts out filled, so a list that appended to it, or left it alone when there
        // was nothing to write, would fail the comparison below.
        write_file(path, "old content");
        kez_client_queue_cl_list(client(), c.project, c.from_cl_id, c.limit, c.git_format, path);
        run_queue();
        EXPECT_EQ(read_file(path), c.file);
        EXPECT_TRUE(logged(Kez_Log_Level::INFO, c.closing)) << hand_.log.text();
        // The list is made entirely from the client's copies; nothing goes to the server.
        EXPECT_TRUE(hand_.written().empty());
    }
    // This reads the log left by the last case, the one starting at 9, so that case has to stay at
    // the end of the table.
    EXPECT_TRUE(logged(Kez_Log_Level::ERROR, "Project alpha does not have cl_id 9, aborting")) << hand_.log.text();

    // The plain form: id, owner, commit date, comment.
    kez_client_queue_cl_list(client(), "alpha", 3, 0, false, path);
    run_queue();
    const Kez_Changelist *third = kez_project_get_cl(alpha(), 3);
    // Starting at 3 passes over the shelf 4 and goes on to 5. The commit times are taken from the
    // changelists themselves because they differ from run to run.
    EXPECT_EQ(read_file(path), tprint("3 [user:%] % test\n5 [user:%] % test\n", META_ANN,
                                      kez_date_tprint(third->commit_time), META_ADA,
                                      kez_date_tprint(kez_project_get_cl(alpha(), 5)->commit_time)));
    // Makes sure that a shelf really was created; without one, its absence from the lists above
    // would prove nothing.
    EXPECT_NE(shelf, 0u);
}

// A project that has no changelist yet lists none, whatever changelist the list starts from: an empty file and no
// error (a changelist past the last of a project that has some is still an error, above).
TEST_F(Admin_Steps, ClListOfAProjectWithoutChangelistsIsEmpty) {
    // The new project joins alpha in the same client database under id 2, so the list has to pick
    // it by name and must not fall back on the workspace's own project.
    Kez_Project *empty = test_create_project(client().project_db, root_ + ".kez/", 2, "empty");
    ASSERT_NE(empty, nullptr);
    test_create_branch(*empty, "main", 0);
    const std::string path = list_path();
    // Starting points 1 and 5 both lie past the end of a project with no changelists, and 0 lies
    // before its start; the three must behave alike.
    for (const uint32_t from_cl_id : {0u, 1u, 5u}) {
        SCOPED_TRACE(from_cl_id);
        hand_.log.clear();
        write_file(path, "old content");
        kez_client_queue_cl_list(client(), "empty", from_cl_id, 0, false, path);
        run_queue();
        EXPECT_EQ(read_file(path), "");
        EXPECT_TRUE(logged(Kez_Log_Level::INFO, "Didn't write any changelists")) << hand_.log.text();
        // Counts every error in the log instead of looking for one message, so a refusal with
        // different wording fails here too.
        EXPECT_EQ(std::count(hand_.log.levels.begin(), hand_.log.levels.end(), Kez_Log_Level::ERROR), 0)
            << hand_.log.text();
    }
}

TEST_F(Admin_Steps, ClListRefusalsAndFailedWrites) {
    struct Case {
        std::string project;
        std::string output;
        std::string error;
        bool closes;  // the closing line "Didn't write any changelists" follows
    };
    // The closing line depends on how far the list gets. An unknown project or a file that cannot
    // be opened stops it before it begins, with the error alone. The device /dev/full opens
    // normally and fails on writing, so the list has begun and its closing line follows the error.
    const Case cases[] = {
        {"0", list_path(), "Couldn't find project with id or name '0', aborting", false},  // no second try by name
        {"2", list_path(), "Couldn't find project with id or name '2', aborting", false},
        {"beta", list_path(), "Couldn't find project with id or name 'beta', aborting", false},
        {"alpha", root_ + "missing/list.txt", "Couldn't open output file '" + root_ + "missing/list.txt', aborting",
         false},
        // A full disk: the first failed line ends the list, and nothing is reported as written.
        {"alpha", "/dev/full", "Failed to write to output file '/dev/full', aborting", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.project + " " + c.output);
        hand_.log.clear();
        kez_client_queue_cl_list(client(), c.project, 1, 0, false, c.output);
        run_queue();
        EXPECT_TRUE(logged(Kez_Log_Level::ERROR, c.error)) << hand_.log.text();
        // Compares the two truth values, so a closing line that appears where none is expected
        // fails just as a missing one does.
        EXPECT_EQ(logged(Kez_Log_Level::INFO, "Didn't write any changelists"), c.closes) << hand_.log.text();
        EXPECT_EQ(hand_.log.text().find("Wrote "), std::string::npos) << hand_.log.text();
    }
}

// ---- prints ---------------------------------------------------------------------------------------------------------

TEST_F(Admin_Steps, PrintUserByIdNameOrAddressAndTheRangeOtherwise) {
    struct Case {
        std::string text;
        std::string line;
        Kez_Log_Level level;
    };
    // A number is taken as a user id, and one too large for 64 bits, like the twenty nines, is
    // echoed as typed instead of wrapping round to some other user. 0 is the exception and is
    // looked up as a name or address. The range in the errors ends at 8, the highest ordinary id,
    // although the bot at 4294967295 can be printed as well. Addresses match in any case.
    const Case cases[] = {
        {"7", "User 7:\nUsername: ada\nEmail: ada@kez.test\nRole: Admin\n----\n", Kez_Log_Level::INFO},
        {"mia", "User 3:\nUsername: mia\nEmail: mia@kez.test\nRole: Manager\n----\n", Kez_Log_Level::INFO},
        {"BOB@kez.test", "User 2:\nUsername: bob\nEmail: bob@kez.test\nRole: Normal\n----\n", Kez_Log_Level::INFO},
        {"4294967295", "User 4294967295:\nUsername: bot\nEmail: \nRole: Bot\n----\n", Kez_Log_Level::INFO},
        {"8", "User 8:\nUsername: x\\nRole: Admin\nEmail: x@kez.test\nRole: Normal\n----\n", Kez_Log_Level::INFO},
        {"99", "There is no user with id 99. The valid user ids are in the range [1,8]", Kez_Log_Level::ERROR},
        {"99999999999999999999", "There is no user with id 99999999999999999999. The valid user ids are in the range "
                                 "[1,8]", Kez_Log_Level::ERROR},
        {"0", "There is no user with username or email '0'. The valid user ids are in the range [1,8]",
         Kez_Log_Level::ERROR},
    };
    // A name with a line break from an older server's copy cannot forge a line of the listing.
    kez_user_db_add(client().user_db, {8, Kez_User_Role::NORMAL, "x@kez.test", "x\nRole: Admin", 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        hand_.log.clear();
        kez_client_queue_print_user(client(), c.text, false);
        run_queue();
        EXPECT_TRUE(logged(c.level, c.line)) << hand_.log.text();
    }
    EXPECT_TRUE(hand_.written().empty());
}

TEST_F(Admin_Steps, PrintClByReferenceOrTagInAnyCase) {
    kez_project_add_tag(alpha(), 2, "Release");
    struct Case {
        std::string text;
        std::string start;  // the printed block's first line, or the error
    };
    // "latest" gives 3, the last commit, and the tag set on changelist 2 matches whatever its
    // case. A number with no changelist behind it, such as 9, gets the same error as an unknown
    // word.
    const Case cases[] = {
        {"1", "Changelist: 1"},
        {"latest", "Changelist: 3"},
        {"rElEaSe", "Changelist: 2"},
        {"nope", "Cannot print nope, it is not a valid changelist id nor tag name."},
        {"9", "Cannot print 9, it is not a valid changelist id nor tag name."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        hand_.log.clear();
        kez_client_queue_print_cl(client(), c.text, true, true);
        run_queue();
        EXPECT_TRUE(logged_starting(c.start)) << hand_.log.text();
    }
    // Without a branch nothing is printed.
    client().workspace.branch_id = 0;
    hand_.log.clear();
    // Changelist 1 printed without trouble in the loop above, so the missing branch is the only
    // reason for this refusal.
    kez_client_queue_print_cl(client(), "1", false, true);
    run_queue();
    EXPECT_TRUE(logged(Kez_Log_Level::ERROR, "Cannot print changelist, there is no branch set in this workspace."));
}

TEST_F(Admin_Steps, PrintAssetByIdRelativeOrAbsolutePath) {
    // Readme.txt changes at 4 and 6; the workspace stands at 3 and individually holds 6 on top.
    test_commit(alpha(), dev(), META_ANN, {{"Docs/Readme.txt", 40}});
    // Takes id 5 for another asset, so the next commit of Readme.txt is 6 and its latest revision
    // is not simply the one after 4.
    test_commit(alpha(), dev(), META_ANN, {{"Art/Other.png", 1}});
    test_commit(alpha(), dev(), META_ANN, {{"Docs/Readme.txt", 60}});
    const uint32_t readme = asset_id("Docs/Readme.txt");
    // The expected checksums are size times 31 plus the asset id: 930 plus the id for the 30 bytes
    // at changelist 3, and 1860 plus the id for the 60 bytes at 6. The revision at 4, with size
    // 40, belongs in neither line, being newer than the workspace and older than the latest.
    const std::string block = tprint(
        "Asset %:\nName: Readme.txt\nRelative Path: Docs/Readme.txt\nWorkspace Revision: cl = 3, size = %, checksum "
        "= %, change = ADD\nLatest    Revision: cl = 6, size = %, checksum = %, change = MOD\n----\n",
        readme, kez_size_tprint(30), 30 * 31 + readme, kez_size_tprint(60), 60 * 31 + readme);
    // The same asset is asked for by id, by relative path and by absolute path, the paths in
    // changed case, and each must print the same block with the path as it is stored.
    for (const std::string &text : {std::to_string(readme), std::string("docs/README.TXT"),
                                    utf8_to_lower_unique(root_) + "DOCS/readme.txt"}) {
        SCOPED_TRACE(text);
        hand_.log.clear();
        kez_client_queue_print_asset(client(), text, true);
        run_queue();
        EXPECT_TRUE(logged(Kez_Log_Level::INFO, block)) << hand_.log.text();
    }

    // The workspace still stands at 3, but a changelist it holds individually wins for the assets
    // it touches, so the workspace revision of Readme.txt moves from 3 to 6.
    client().workspace.committed_cl_ids = {6};
    hand_.log.clear();
    kez_client_queue_print_asset(client(), "Docs/Readme.txt", true);
    run_queue();
    EXPECT_NE(hand_.log.text().find("Workspace Revision: cl = 6,"), std::string::npos) << hand_.log.text();

    // Counted after the commits above, so that the upper end of the range in the error includes
    // the asset they added.
    const size_t assets = dev().asset_db.assets.size();
    struct Case {
        std::string text;
        std::string error;
    };
    // Digits are always read as an id, never as a file name, which is why that error adds the hint
    // about quotes.
    const Case errors[] = {
        {"17", tprint("There is no asset with id 17 in branch dev. The valid asset ids are in the range [1,%]. If "
                      "you're trying to get by path wrap it with quotes (\").",
                      assets)},
        {"nothing.txt", "There is no asset with path 'nothing.txt' in branch dev"},
        {root_, tprint("There is no asset with path '%' in branch dev", root_)},  // nothing left after the folder
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.text);
        hand_.log.clear();
        kez_client_queue_print_asset(client(), c.text, true);
        run_queue();
        EXPECT_TRUE(logged(Kez_Log_Level::ERROR, c.error)) << hand_.log.text();
    }
}

// ---- branches, tags, build flags, hooks ---------------------------------------------------------------------------

TEST_F(Admin_Steps, LocalRefusalsSendNothing) {
    // The connection speaks as ada, whose role is Admin, so the refusals below concern the
    // changelist, flag, hook or project named and not her rights.
    client().connection.user_id = META_ADA;
    const uint32_t shelf = add_shelf(1);
    Kez_Project_Data data = alpha().data;
    data.build_flags = {{"CI", "gear", 1, false, false}};
    alpha().data = data;
    struct Case {
        std::function<void()> queue;
        std::vector<std::string> errors;
    };
    const std::string shelf_id = kez_cl_id_tprint(shelf);
    // A shelf and a missing changelist are refused with different words: one is not committed, the
    // other does not exist. The flag "ci" gets past the flag check because it matches "CI" in any
    // case, so the error is about v9, which is neither a changelist nor a tag. Removing a tag from
    // an unknown project logs two errors, the failed lookup first.
    const Case cases[] = {
        {[&] { kez_client_queue_tag_add(client(), "", shelf, "v2", false); },
         {"Cannot add tag 'v2', the [cl:" + shelf_id + "] is not committed"}},
        {[&] { kez_client_queue_tag_add(client(), "alpha", 0, "v2", false); },
         {"Cannot add tag 'v2', the [cl:0] does not exist"}},
        {[&] { kez_client_queue_tag_remove(client(), "nope", "v1"); },
         {"No project with name nope", "Cannot add tag 'v1', the project 'nope' does not exist"}},
        {[&] { kez_client_queue_branch_add(client(), "alpha", "f", Kez_Branch_State::ACTIVE, 0, false); },
         {"No changelist with id 0"}},
        {[&] { kez_client_queue_set_build_flag(client(), "", "1", "nope", Kez_Build_Flag_State::OK, "", true); },
         {"Cannot change build flag nope, it does not exist in project alpha"}},
        {[&] { kez_client_queue_set_build_flag(client(), "", "v9", "ci", Kez_Build_Flag_State::OK, "", true); },
         {"Cannot change build flag ci for changelist v9 in project alpha, the changelist does not exist"}},
        {[&] { kez_client_queue_get_build_flag(client(), "v9", "CI"); },
         {"Cannot get build flag CI for changelist v9 in project alpha, the changelist does not exist"}},
        {[&] { kez_client_queue_force_trigger_hook(client(), 1, shelf, 0); },
         {"Failed to force trigger hook on project alpha, changelist " + shelf_id + " has not been committed"}},
        {[&] { kez_client_queue_force_trigger_hook(client(), 2, 1, 0); },
         {"Failed to force trigger hook, there is no project with id 2"}},
        {[&] { kez_client_queue_check_integrity(client(), "1", 0, 10); },
         {"Project alpha does not have a changelist with id 0 (last id is " + std::to_string(shelf) + ")"}},
        {[&] { kez_client_queue_check_integrity(client(), "nope", 1, 10); }, {"No project with name nope"}},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        hand_.log.clear();
        // Runs after the log is cleared, so an error counts whether it is logged while queuing or
        // later by the step itself.
        cases[i].queue();
        run_queue();
        // Starts below the first index so that an error on the very first line of the log passes.
        // After that each expected error must come later than the one before it, which checks
        // their order as well as their presence.
        int64_t last = -1;
        for (const std::string &error : cases[i].errors) {
            const int64_t at = hand_.log.index_of(Kez_Log_Level::ERROR, error);
            EXPECT_GT(at, last) << error << "\n" << hand_.log.text();
            last = at;
        }
        // Only the project sync that a branch add queues ahead of itself goes out.
        for (Type type : hand_.written_types()) EXPECT_EQ(type, Type::PROJECT_SYNC);
        while (!hand_.written().empty()) hand_.answer_oldest();
    }
}

// Every request is answered before the next step is queued. That leaves one request at a time in
// written(), which is what makes index 0 the right one to look at.
TEST_F(Admin_Steps, StepsThatPassTheirChecksSendOneRequest) {
    client().connection.user_id = META_ADA;
    Kez_Project_Data data = alpha().data;
    data.build_flags = {{"CI", "gear", 1, false, false}};
    alpha().data = data;
    // Gives the first step below a tag to resolve: "v1" must arrive in its request as changelist
    // 2.
    kez_project_add_tag(alpha(), 2, "v1");

    kez_client_queue_set_build_flag(client(), "", "v1", "ci", Kez_Build_Flag_State::FAIL, "kept?", true);
    run_queue();
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::BUILD_FLAG_CHANGE});
    // A reference into the waiting request, so it is read before answer_oldest takes that request
    // away.
    const Kez_Build_Flag_Change_Request &change = hand_.written()[0]->data.build_flag_change;
    EXPECT_EQ(change.shelf_id, (Kez_Shelf_Id{2, 0}));
    EXPECT_EQ(change.build_flag, (Kez_Build_Flag_Entry{"", 1, Kez_Build_Flag_State::FAIL}));  // ignore_data: none
    hand_.answer_oldest();

    kez_client_queue_check_integrity(client(), "alpha", 1, 10);
    run_queue();
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::CHECK_INTEGRITY});
    // Changelist 1 is the lowest start that is accepted; the same check from 0 is refused in
    // LocalRefusalsSendNothing.
    EXPECT_EQ(hand_.written()[0]->data.check_integrity.from_cl_id, 1u);
    hand_.answer_oldest();

    // Changelist 3 is committed, so the check that turns away a shelf lets this one through, and
    // the hook index 2 reaches the request unchanged.
    kez_client_queue_force_trigger_hook(client(), 1, 3, 2);
    run_queue();
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::HOOK_FORCE_TRIGGER});
    EXPECT_EQ(hand_.written()[0]->data.hook_force_trigger.hook_index, 2);
    hand_.answer_oldest();

    // The configuration's port and the firewall address go over to the request; the queue's reset finds them gone.
    Kez_Server_Config config;
    config.port = "9123";
    const Kez_Request_Tracker tracker = kez_client_queue_set_server_config(client(), config);
    kez_client_queue_firewall_edit(client(), "10.0.0.1", true, true);
    EXPECT_EQ(tracker.state, Kez_Request_State::CREATED);
    run_queue();
    // Both steps go out in one run, in the order they were queued; the second does not wait for an
    // answer to the first.
    ASSERT_EQ(hand_.written_types(), (std::vector<Type>{Type::SERVER_CONFIG, Type::FIREWALL_EDIT}));
    EXPECT_EQ(hand_.written()[0]->data.server_config.config.port, "9123");
    EXPECT_EQ(hand_.written()[1]->data.firewall_edit.ip, "10.0.0.1");
    // The tracker is const and marking it done needs one that can change, hence the copy. Neither
    // request has been answered at this point.
    Kez_Request_Tracker done = tracker;
    EXPECT_TRUE(kez_client_mark_request_tracker_done(client(), done));
}

// The queue is never run in this test, so everything checked here is the effect of the queuing
// calls themselves.
TEST_F(Admin_Steps, FirewallGetIsQueuedOnceAndMaintenanceNeedsPurgeKinds) {
    client().firewall = std::make_unique<Kez_Firewall>();
    client().firewall->whitelist.resize(3);
    kez_client_queue_firewall_get(client());
    kez_client_queue_firewall_get(client());
    EXPECT_EQ(client().request_queue.requests.size(), 1u);
    // Queuing the read already empties the client's old list of three entries, before anything is
    // sent, so stale entries are not shown while the answer is on its way.
    EXPECT_TRUE(client().firewall->whitelist.empty());
    EXPECT_TRUE(logged(Kez_Log_Level::INFO, "Request to get firewall already queued, ignoring"));

    const Kez_Request_Tracker none = kez_client_queue_maintenance(client(), 60, {});
    EXPECT_EQ(none.state, Kez_Request_State::INVALID);
    // A refused operation hands back id 0 and adds nothing, so the queue still holds just the
    // firewall read.
    EXPECT_EQ(none.id, 0u);
    EXPECT_EQ(client().request_queue.requests.size(), 1u);
    EXPECT_EQ(kez_client_queue_check_integrity(client(), "", 1, 1), 0u);
    EXPECT_TRUE(logged(Kez_Log_Level::ERROR, "No project id or name passed."));
    EXPECT_EQ(client().request_queue.requests.size(), 1u);
}

// ---- users ----------------------------------------------------------------------------------------------------------

TEST_F(Admin_Steps, UserEditSendsOnlyAChange) {
    client().connection.user_id = META_ADA;
    struct Case {
        std::string user;
        Kez_User_Data data;
        bool change_role;
        std::string line;  // logged instead of sending; empty: sent
    };
    const std::string bob = "[user:2] = {bob@kez.test, bob, Normal}";
    // The second case also passes 99 as the last value, and that does not count as a change
    // either. An unknown user is reported even when a role change is asked for. Only the last case
    // differs from the synced bob and leads to a request.
    const Case cases[] = {
        {"bob", {0, Kez_User_Role::NORMAL, "", "", 0}, false,
         "No changes detected for user bob, remaining as it was: " + bob},
        {"bob@kez.test", {0, Kez_User_Role::ADMIN, "", "bob", 99}, false,  // a role without change_role is ignored
         "No changes detected for user bob@kez.test, remaining as it was: " + bob},
        {"nobody", {0, Kez_User_Role::NORMAL, "", "", 0}, true, "There's no user with email or username nobody"},
        {"bob", {0, Kez_User_Role::MANAGER, "", "", 0}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        hand_.log.clear();
        kez_client_queue_user_edit(client(), c.user, c.data, c.change_role);
        // The admin-log sync runs first and waits for its answer; then the edit.
        kez_client_process_queued_requests(client());
        // Reached after a single pass of the queue. The edit stays behind this sync until it is
        // answered, so run_queue here would use up its passes and fail.
        ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::ADMIN_LOG_SYNC});
        EXPECT_TRUE(hand_.written()[0]->data.admin_log_sync.sync_project);
        hand_.answer_oldest();
        run_queue();
        if (c.line.empty()) {
            ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::USER_EDIT});
            // The request carries the whole user and not just the difference: id, address and name
            // come from the synced copy of bob, and the role comes from the edit.
            EXPECT_EQ(hand_.written()[0]->data.user_edit.user_data,
                      (Kez_User_Data{META_BOB, Kez_User_Role::MANAGER, "bob@kez.test", "bob", 0}));
            hand_.answer_oldest();
        } else {
            EXPECT_TRUE(hand_.written().empty());
            EXPECT_TRUE(hand_.log.has(c.line)) << hand_.log.text();
        }
    }
}

TEST_F(Admin_Steps, PasswordResetsSkipUnknownUsersAndGoInBatches) {
    client().connection.user_id = META_ADA;
    // Ids, names and addresses may be mixed. Here 0 is taken as an id, unlike in the user print,
    // where it is tried as a name, and so its warning is worded differently from the one for
    // "nobody".
    const std::vector<std::string_view> users = {"7", "bob", "nobody", "0", "4294967295", "mia@kez.test"};
    kez_client_queue_user_reset_password(client(), users);
    kez_client_process_queued_requests(client());
    hand_.answer_oldest();  // the admin-log sync
    run_queue();
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::USER_RESET_PASSWORD});
    // The two unknown users drop out without stopping the rest, and the others keep the order in
    // which they were given.
    EXPECT_EQ(hand_.written()[0]->data.user_reset_password.user_ids,
              (std::vector<uint32_t>{META_ADA, META_BOB, KEZ_BOT_USER_ID, META_MIA}));
    EXPECT_TRUE(logged(Kez_Log_Level::WARN, "There is no user with username or email nobody, ignoring"));
    EXPECT_TRUE(logged(Kez_Log_Level::WARN, "There is no user with id 0, ignoring"));
    hand_.answer_oldest();

    std::vector<uint32_t> many(40'000);
    // Consecutive, distinct ids let the comparison of the joined batches below notice a lost,
    // repeated or misplaced one. They need not belong to real users, since this call takes ids as
    // they are and skips the lookup.
    for (size_t i = 0; i < many.size(); i++) many[i] = static_cast<uint32_t>(i + 1);
    const uint64_t last = kez_client_reset_user_passwords(client(), many);
    // The batches may be split between requests already written and requests still pending, so
    // both are gathered, the written ones first because they were sent earlier. The pointers lead
    // into the client's own lists, so nothing may be sent or answered while they are in use.
    std::vector<Kez_Command_Request *> sent = hand_.written();
    for (Kez_Command_Request &pending : client().requests.entries) sent.push_back(&pending);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<uint32_t> joined;
    for (Kez_Command_Request *request : sent) {
        const std::vector<uint32_t> &ids = request->data.user_reset_password.user_ids;
        joined.insert(joined.end(), ids.begin(), ids.end());
    }
    // Two full batches of 16,313 make 32,626, which leaves 7,374 of the 40,000 for the third.
    EXPECT_EQ(sent[0]->data.user_reset_password.user_ids.size(), 16'313u);
    EXPECT_EQ(sent[1]->data.user_reset_password.user_ids.size(), 16'313u);
    EXPECT_EQ(sent[2]->data.user_reset_password.user_ids.size(), 7'374u);
    EXPECT_EQ(joined, many);
    // The caller gets the id of the last batch only.
    EXPECT_EQ(last, sent[2]->id);
    // With no users there is no batch to send, and 0 comes back in place of a request id.
    EXPECT_EQ(kez_client_reset_user_passwords(client(), {}), 0u);
}

} // namespace
