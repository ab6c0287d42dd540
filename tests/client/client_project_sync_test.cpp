// The project sync answer on a hand-pumped client: parts, the held changelist, what is written when, stable heads,
// storage warnings and the first-use files; and the other metadata answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "File_Journal/File_Journal.h"
#include "Kez_Workspace.h"
#include "client_metadata_test_support.h"

using Level = Kez_Log_Level;
namespace fs = std::filesystem;

namespace {

// Adds to the mirror client the paths under `.kez/1/`, the directory of project 1. In the tests, a
// `sub` that starts with \"1/\" is a file of branch 1 inside it.
struct Sync_Client : Mirror_Client {
    std::string project_file(std::string_view sub) { return root + ".kez/1/" + std::string(sub); }
    std::string cl_file(uint32_t cl_id) { return kez_project_get_cl_path_talloc(project(), cl_id, "cl"); }

    // Sends the project sync as the client does and answers it with `parts`.
    void sync(std::vector<Kez_Project_Sync_Response> parts) {
        // One request is sent and every part answers it. The request stays open until a part
        // marked as the last arrives, so a list without one leaves the client waiting for more.
        kez_client_sync_project(*client, 1);
        for (Kez_Project_Sync_Response &part : parts) test_answer_sync(client, std::move(part));
    }
};

// Reads through a new project that knows only the path, so the result comes from the files and not
// from what the client holds in memory. It is empty if the changelist cannot be loaded.
std::optional<Kez_Changelist> read_cl(Sync_Client &c, uint32_t cl_id) {
    Kez_Project reader;
    reader.path = c.project().path;
    return kez_project_load_cl(reader, cl_id);
}

} // namespace

// Mended: nothing a later part may still change is written before the last part; the changelist database, the asset
// paths and the branch files are written together at the end.
TEST(Client_Project_Sync, PartsWriteOnlyTheChangelistsTheyCompleteAndTheEndWritesTheRest) {
    Sync_Client c;
    kez_client_sync_project(*c.client, 1);
    // Kept to show that a part which is not the last leaves the same request open, where a new one
    // would have another id.
    const uint64_t id = test_oldest_request_id(c.client);

    // The arguments are the first and last changelist of the part and whether it ends the answer.
    // A last one below the first, as in (3, 2), gives a part without changelists.
    Kez_Project_Sync_Response first = test_sync_part(1, 3, false);
    Kez_Changelist &split = first.cls[2];
    // Adds five copies of the first change, so this half of changelist 3 carries six. With the
    // four in the next part, the whole must come to ten.
    for (int64_t i = 1; i < 6; i++) split.committed_revision.changes.push_back(split.committed_revision.changes[0]);
    test_answer_sync(c.client, std::move(first));
    EXPECT_EQ(test_oldest_request_id(c.client), id);
    EXPECT_TRUE(fs::exists(c.cl_file(1)));
    EXPECT_TRUE(fs::exists(c.cl_file(2)));
    EXPECT_FALSE(fs::exists(c.cl_file(3)));  // held: the next part may continue it
    EXPECT_FALSE(fs::exists(c.project_file("cl.db")));
    EXPECT_FALSE(fs::exists(c.project_file("asset_path.db")));
    EXPECT_FALSE(fs::exists(c.project_file("1/branch_info")));
    EXPECT_FALSE(fs::exists(c.project_file("1/asset.db")));

    // The rest of changelist 3, then changelist 4 whole.
    Kez_Project_Sync_Response second = test_sync_part(4, 4, true);
    Kez_Changelist rest = test_committed_cl(3, 4);
    // The first half already carried the rename. Leaving it in both would give two where one is
    // expected below.
    rest.committed_revision.renames.clear();
    // The continuation goes before changelist 4, because a part that starts with another
    // changelist closes the held one.
    second.cls.insert(second.cls.begin(), std::move(rest));
    test_answer_sync(c.client, std::move(second));
    EXPECT_EQ(c.client->connection.requests.count, 0);

    // Read back from disk: the ten changes show that the two halves were joined before the file
    // was written, and that neither replaced the other.
    std::optional<Kez_Changelist> three = read_cl(c, 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->committed_revision.changes.size(), 10u);
    EXPECT_EQ(three->committed_revision.renames.size(), 1u);
    EXPECT_EQ(three->state, Kez_Changelist_State::COMMITTED);
    EXPECT_TRUE(read_cl(c, 4));
    for (std::string_view file : {"cl.db", "asset_path.db", "1/branch_info", "1/asset.db"}) {
        EXPECT_TRUE(fs::exists(c.project_file(file))) << file;
    }
    EXPECT_EQ(c.branch().info.head_cl_id, 4u);
    EXPECT_EQ(c.project().cl_db.last_synced_cl_id, 4u);
    // A second project loaded from the same path shows that what was saved equals what the client
    // holds.
    Kez_Project reloaded;
    kez_project_load(reloaded, c.project().path);
    EXPECT_EQ(reloaded.cl_db.cl_entries, c.project().cl_db.cl_entries);
    EXPECT_EQ(reloaded.cl_db.head_cl_id, 4u);
    ASSERT_EQ(reloaded.branch_db.branches.size(), 0u);  // branch.db belongs to the admin log's replay
    // The reloaded project lists no branches, so the branch is built by hand. Its id is enough to
    // find its files.
    Kez_Branch branch;
    branch.data.id = 1;
    kez_branch_load(branch, reloaded);
    EXPECT_EQ(branch.info.head_cl_id, 4u);
    // Ten revisions, one for each change of the split changelist, show that both halves also
    // reached the asset database.
    const Kez_Asset *asset = kez_asset_db_get(c.branch().asset_db, 3);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->revisions.size(), 10u);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Finished syncing project Game")) << c.client.log.text();
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Latest changelist for branch main is 4"));
    EXPECT_EQ(c.client.log.assertions(), 0) << c.client.log.text();
}

// The changelists a part completes take effect together: a stop while their files are being put in place leaves, after
// the journal's replay at the next start, every one of them written.
TEST(Client_Project_Sync, APartsChangelistsTakeEffectTogetherAfterAStop) {
    // Static because the hook below captures nothing and could not reach an ordinary local. The
    // child counts down its own copy after the fork, so the parent sets it anew for each stop.
    static int moves_until_stop = 0;
    // The part completes changelists 1 to 7 and holds 8. The stops come at the first, third and
    // sixth write step under `/cls/`, so they fall at different depths of the same group of files.
    for (const int stop_at : {1, 3, 6}) {
        SCOPED_TRACE(stop_at);
        Sync_Client c;
        Journal journal;
        ASSERT_TRUE(journal_load(journal, c.root + ".kez/", KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success);
        moves_until_stop = stop_at;
        // The stop happens in a child process so that the parent can play the next start on the
        // same directory.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            context.journal = &journal;
            // `_exit` ends the process inside the write step, without running destructors or exit
            // handlers, so nothing gets the chance to finish or tidy the group.
            journal.on_write_step = [](std::string_view path, int64_t, void *) {
                if (path.find("/cls/") != std::string_view::npos && --moves_until_stop == 0) _exit(0);
            };
            c.sync({test_sync_part(1, 8, false)});
            // Reached only if the countdown never hit zero. The status 1 makes the parent's check
            // fail, so a run that was not interrupted cannot pass for one that was.
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child never stopped";
        // Loading a journal from the same directory replays what the child left behind. It must
        // come before the reads below, which look at the files in place.
        Journal next_start;
        ASSERT_TRUE(journal_load(next_start, c.root + ".kez/", KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success);
        for (uint32_t cl_id = 1; cl_id <= 7; cl_id++) EXPECT_TRUE(read_cl(c, cl_id)) << cl_id;  // 8 is held
        // Changelist 8 was held only in the child's memory, so the replay has nothing to write for
        // it.
        EXPECT_FALSE(fs::exists(c.cl_file(8)));
    }
}

// Changelist 2 ends the first part and is held, as more of it could follow. The second part is not
// the last and brings no changelist, yet it starts at 3, which is enough to release 2 without
// waiting for the end.
TEST(Client_Project_Sync, APartStartingWithAnotherChangelistWritesTheHeldOneFirst) {
    Sync_Client c;
    kez_client_sync_project(*c.client, 1);
    test_answer_sync(c.client, test_sync_part(1, 2, false));
    EXPECT_FALSE(fs::exists(c.cl_file(2)));
    test_answer_sync(c.client, test_sync_part(3, 2, false));  // no changelist: the held one is complete
    EXPECT_TRUE(fs::exists(c.cl_file(2)));
    test_answer_sync(c.client, test_sync_part(3, 3, true));
    EXPECT_TRUE(read_cl(c, 3));
    EXPECT_EQ(c.client.log.assertions(), 0) << c.client.log.text();
}

// The entry of a shelf that the mirror took before the shelf was committed under its own id is not sent again: the
// commit's bookkeeping is the client's own, linked to the branch's head, or to the root of a branch without commits
// of its own, as the server numbers it; the branch files are written with the new head.
TEST(Client_Project_Sync, AShelfCommittedUnderItsOwnIdGetsItsCommitNumbers) {
    for (const uint32_t branch_id : {1u, 2u}) {
        SCOPED_TRACE(branch_id == 1 ? "on the branch of the history" : "first commit of a branch rooted at 2");
        Sync_Client c;
        // Gives branch 1 a history ending at changelist 2, which is its head in the first round
        // and the root of the new branch in the second.
        c.sync({test_sync_part(1, 2, true)});
        if (branch_id == 2) {
            // This branch has a root but no commits, so the client must link the commit to root 2
            // and not to an earlier commit of the branch.
            Kez_Branch feature;
            feature.data.id = 2;
            feature.data.name = "feature";
            feature.data.root_cl_id = 2;
            kez_project_add_branch(c.project(), feature);
        }
        // Only the fields a shelf has here are set. The edit time stays empty, which the expected
        // entry below relies on.
        Kez_Changelist_Entry shelf_entry;
        shelf_entry.cl_id = 3;
        shelf_entry.branch_id = branch_id;
        shelf_entry.owner_id = TEST_ANN;
        // The range (3, 2) brings no changelist, so the client learns of 3 through its entry
        // alone. The last ids are then set by hand to match: changelist 3 exists, but no asset
        // beyond 2.
        Kez_Project_Sync_Response shelf = test_sync_part(3, 2, true);
        shelf.cl_entries = {shelf_entry};
        shelf.last_cl_id = 3;
        shelf.last_asset_id = 2;
        c.sync({std::move(shelf)});

        Kez_Project_Sync_Response committed = test_sync_part(3, 3, true);
        // With the entries removed, the part brings the committed changelist without its entry.
        // The client must turn the shelf entry it already holds into that of a commit.
        committed.cl_entries.clear();
        committed.cls[0].branch_id = branch_id;
        c.sync({std::move(committed)});

        // Starts from the entry of an ordinary commit on this branch and puts back the two fields
        // that stay from the shelf: its owner and its empty edit time.
        Kez_Changelist_Entry expected = test_committed_entry(3, branch_id);
        expected.owner_id = TEST_ANN;
        expected.edit_time = {};
        EXPECT_EQ(*kez_project_get_cl_entry(c.project(), 3), expected);
        // The entry in memory is checked above; the reload shows that the changelist database and
        // the branch's new head were saved too.
        Kez_Project reloaded;
        kez_project_load(reloaded, c.project().path);
        EXPECT_EQ(reloaded.cl_db.cl_entries, c.project().cl_db.cl_entries);
        Kez_Branch branch;
        branch.data.id = branch_id;
        kez_branch_load(branch, reloaded);
        EXPECT_EQ(branch.info.head_cl_id, 3u);
        EXPECT_EQ(c.client.log.assertions(), 0) << c.client.log.text();
    }
}

// Nor does it save the journal's masters (through the workspace's journal, as kez-cli runs it).
TEST(Client_Project_Sync, ASyncWithNothingNewWritesNothing) {
    // Static for the same reason as the stop counter above: the hook captures nothing.
    static int write_steps = 0;
    Sync_Client c;
    Journal journal;
    ASSERT_TRUE(journal_load(journal, c.root + ".kez/", KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success);
    journal.on_write_step = [](std::string_view, int64_t, void *) { ++write_steps; };
    context.journal = &journal;
    c.sync({test_sync_part(1, 3, true)});
    // Shows that the hook does see this client's writes. Without it, the zero at the end could
    // simply mean that the journal was not in use.
    EXPECT_GT(write_steps, 0);
    // Removing the files makes a rewrite visible even if it had the same content: a file that
    // exists after the second sync was written by it.
    for (std::string_view file : {"cl.db", "asset_path.db", "1/branch_info", "1/asset.db"}) {
        EXPECT_TRUE(fs::remove(c.project_file(file))) << file;
    }
    write_steps = 0;
    // An empty last part. Its last asset id is set to 3, the value the client already has from the
    // first sync, so that nothing in the answer is new.
    Kez_Project_Sync_Response nothing = test_sync_part(4, 3, true);
    nothing.last_asset_id = 3;
    c.sync({std::move(nothing)});
    // The context outlives this test and the journal does not, so the pointer must not stay
    // behind.
    context.journal = nullptr;
    for (std::string_view file : {"cl.db", "asset_path.db", "1/branch_info", "1/asset.db"}) {
        EXPECT_FALSE(fs::exists(c.project_file(file))) << file;
    }
    // Covers what the list of files cannot: a write to another path, or the journal saving its own
    // files, would also count as a step.
    EXPECT_EQ(write_steps, 0);
    EXPECT_TRUE(journal.transactions.empty());
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Finished syncing project Game"));
}

// Moves the stable head from 12 back to 9 with an answer that brings no changelists, so the change
// of head is the only news in it.
TEST(Client_Project_Sync, AStableHeadMovingBackQueuesTheOldOneForAQuery) {
    Sync_Client c;
    Kez_Project_Sync_Response first = test_sync_part(1, 12, true);
    first.client_branch_stable_cl_id = 12;
    c.sync({std::move(first)});
    EXPECT_EQ(c.branch().info.stable_head_cl_id, 12u);
    // Entries are stored by id from 1, so changelist 12 is at index 11, and 9 is at index 8
    // further down.
    EXPECT_EQ(c.project().cl_db.cl_entries[11].stable_state, Kez_Stable_State::STABLE);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Latest stable changelist for branch main is 12"));
    // The first sync may have queued ids of its own. Draining them means that the single id found
    // later comes from the move.
    while (c.project().cl_db.cl_ids_need_query.pop()) {
    }
    // Removed so that the load at the end succeeds only if the second sync writes the file again,
    // though no changelist arrived.
    fs::remove(c.project_file("1/branch_info"));

    Kez_Project_Sync_Response back = test_sync_part(13, 12, true);
    back.last_asset_id = 12;
    back.client_branch_stable_cl_id = 9;
    c.sync({std::move(back)});
    EXPECT_EQ(c.branch().info.stable_head_cl_id, 9u);
    EXPECT_EQ(c.project().cl_db.cl_entries[8].stable_state, Kez_Stable_State::STABLE);
    // Changelist 12 is no longer the stable head, but the answer does not say what state it has
    // now, so it is queued for a query.
    ASSERT_EQ(c.project().cl_db.cl_ids_need_query.count(), 1);
    EXPECT_EQ(*c.project().cl_db.cl_ids_need_query.pop(), 12u);
    Kez_Branch saved;
    saved.data.id = 1;
    ASSERT_TRUE(kez_branch_load(saved, c.project()));
    EXPECT_EQ(saved.info.stable_head_cl_id, 9u);
}

TEST(Client_Project_Sync, StorageWarnings) {
    constexpr int64_t LIMIT = 1'000'000;
    // `part` is the start of the expected line, so a case can leave out the end of a longer
    // message.
    struct Case {
        int64_t used;
        int64_t free_bytes;
        int64_t warning;
        Level level;
        std::string part;  // empty: no storage line
    };
    // Against a limit of 1,000,000 bytes, 90% used logs nothing, 95% warns and 100% is an error.
    // Sizes are shown in units of 1024, so 950,000 bytes read 927.73 KB. The last case has used
    // almost nothing, but its 1,024 free bytes are below the warning set at 2,048.
    const Case cases[] = {
        {900'000, 0, 0, Level::INFO, ""},
        {950'000, 0, 0, Level::WARN, "Server has used 95.00% of its storage (927.73 KB / 976.56 KB), please increase"},
        {1'000'000, 0, 0, Level::ERROR, "Server has used all of its storage (976.56 KB / 976.56 KB), no more content"},
        {10, 1024, 2048, Level::WARN,
         "Server has crossed the free storage space warning, it has 1.00 KB available (warning set to 2.00 KB)"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.used);
        Sync_Client c;
        Kez_Project_Sync_Response part = test_sync_part(1, 1, true);
        part.server_storage_bytes = test.used;
        part.server_storage_limit_bytes = LIMIT;
        part.server_storage_free_bytes = test.free_bytes;
        part.server_storage_warning_free_bytes = test.warning;
        c.sync({std::move(part)});
        // The figures are stored in every case, including the one that logs no warning.
        EXPECT_EQ(c.client->server_storage_bytes_cached, test.used);
        EXPECT_EQ(c.client->server_stats.storage_limit_bytes, LIMIT);
        bool found = false;
        for (size_t i = 0; i < c.client.log.lines.size(); i++) {
            // Skips the ordinary sync lines. If several storage lines were logged, the last would
            // decide `found`, as each one overwrites it.
            if (c.client.log.lines[i].find("Server has") == std::string::npos) continue;
            EXPECT_FALSE(test.part.empty()) << c.client.log.lines[i];
            found = c.client.log.lines[i].starts_with(test.part) && c.client.log.levels[i] == test.level;
        }
        // Works both ways: a case with a text must find it at the right level, and one without
        // must find no storage line.
        EXPECT_EQ(found, !test.part.empty()) << c.client.log.text();
    }
}

TEST(Client_Project_Sync, AProjectWithoutCommitsGetsTheFirstUseFiles) {
    {
        // The range (1, 0) is a complete answer without commits. Each block has its own client,
        // because the files left by one would change the result of the next.
        Sync_Client c;
        c.sync({test_sync_part(1, 0, true)});
        EXPECT_TRUE(c.client.log.has(Level::INFO, "Game doesn't have any changelist committed, adding default "
                                                  ".kez_ignore and .kez_config for convenience"))
            << c.client.log.text();
        EXPECT_TRUE(c.client.log.has(Level::INFO, "Branch main has no changelists committed"));
        // The size pins the built-in text. A change to the default ignore file must change this
        // number, and the same one in the symlink case below.
        EXPECT_EQ(fs::file_size(c.root + ".kez_ignore"), 2643u);
        EXPECT_TRUE(fs::exists(c.root + ".kez_config"));
    }
    {
        Sync_Client c;
        // A file that is already there keeps its content, and the message names only the one that
        // was added.
        write_file(c.root + ".kez_config", "# the team's\n");
        c.sync({test_sync_part(1, 0, true)});
        EXPECT_TRUE(c.client.log.has(Level::INFO, "Game doesn't have any changelist committed, adding default "
                                                  ".kez_ignore for convenience"))
            << c.client.log.text();
        EXPECT_EQ(read_file(c.root + ".kez_config"), "# the team's\n");
    }
    {
        // Safe form: links standing at the names are replaced, never followed.
        Sync_Client c;
        const std::string outside = c.root + "../outside-ignore";
        // Both links point to files that do not exist. Opening the names for writing in the usual
        // way would follow the links and create files outside the workspace.
        fs::create_symlink(outside, c.root + ".kez_ignore");
        fs::create_symlink(c.root + "../outside-config", c.root + ".kez_config");
        c.sync({test_sync_part(1, 0, true)});
        EXPECT_TRUE(c.client.log.has(Level::INFO, "Game doesn't have any changelist committed, adding default "
                                                  ".kez_ignore and .kez_config for convenience"))
            << c.client.log.text();
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(c.root + "../outside-config"));
        // `symlink_status` looks at the name itself and does not follow it, so a link left in
        // place would fail here even if its target were a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.root + ".kez_ignore")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.root + ".kez_config")));
        EXPECT_EQ(fs::file_size(c.root + ".kez_ignore"), 2643u);
    }
    {
        Sync_Client c;  // a project with commits gets nothing
        c.sync({test_sync_part(1, 1, true)});
        EXPECT_FALSE(fs::exists(c.root + ".kez_ignore"));
        EXPECT_FALSE(test_log_contains(c.client.log, "for convenience"));
    }
}

TEST(Client_Project_Sync, UnknownProjectEndsAtOnceAndBadIdsAreRefused) {
    Sync_Client c;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::PROJECT_SYNC;
    // The client does not hold project 7, and the request is pushed by hand to get an answer for
    // it. The part is not marked as the last, yet the request must end, as there is nothing to
    // apply later parts to.
    request.data.project_sync.project_id = 7;
    kez_client_push_request(*c.client, request);
    test_answer_sync(c.client, test_sync_part(1, 2, false));
    EXPECT_EQ(c.client->connection.requests.count, 0);
    EXPECT_TRUE(c.project().cl_db.cl_entries.empty());

    // A changelist without its entry is not applied.
    Kez_Project_Sync_Response part = test_sync_part(1, 1, true);
    // The part announces changelist 1 with its entry and also carries 40 without one. Changelist 1
    // is applied as usual, and the head stays at 1 and does not jump to 40.
    part.cls.push_back(test_committed_cl(40));
    c.sync({std::move(part)});
    EXPECT_TRUE(test_log_contains(c.client.log, "Received changelist 40 of project Game without its entry, ignoring"));
    EXPECT_EQ(c.project().cl_db.cls_loaded.count(40), 0u);
    EXPECT_EQ(c.branch().info.head_cl_id, 1u);
}

// ---- the other metadata answers -------------------------------------------------------------------------------------

TEST(Client_Metadata_Answers, QueryClsStoresStableStatesAndQueuesEditedOnes) {
    Sync_Client c;
    c.sync({test_sync_part(1, 5, true)});
    // Removed so that its presence at the end shows that the answer for project 1 saved the
    // database.
    fs::remove(c.project_file("cl.db"));
    c.client.log.clear();

    const auto query = [](uint32_t project_id) {
        return test_request_with(Kez_Command_Type::QUERY_CLS,
                                 [&](Kez_Command_Request_Data &data) { data.query_cls.project_id = project_id; });
    };
    // The answer is for a project the client does not hold. Changelist 1 of project 1 has the same
    // id and must not take the state.
    test_round_trip(c.client, query(2), [](Kez_Command_Response_Data &data) {
        data.query_cls.entries = {{1, Kez_Stable_State::STABLE, true}};
    });
    EXPECT_EQ(c.project().cl_db.cl_entries[0].stable_state, Kez_Stable_State::UNKNOWN);
    EXPECT_EQ(c.project().cl_db.cl_ids_need_sync.count(), 0);

    // Each entry is an id, a stable state and whether the changelist was edited. Changelist 2 has
    // no news, 3 gets a state, and 4 was edited and is queued for a sync. Changelist 99 is not
    // held, so it is not queued though marked as edited.
    test_round_trip(c.client, query(1), [](Kez_Command_Response_Data &data) {
        data.query_cls.entries = {{2, Kez_Stable_State::UNKNOWN, false},
                                  {3, Kez_Stable_State::STABLE, false},
                                  {4, Kez_Stable_State::UNKNOWN, true},
                                  {99, Kez_Stable_State::STABLE, true}};
    });
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Stable state of Game:3 synced from unknown to stable"))
        << c.client.log.text();
    EXPECT_EQ(c.project().cl_db.cl_entries[2].stable_state, Kez_Stable_State::STABLE);
    ASSERT_EQ(c.project().cl_db.cl_ids_need_sync.count(), 1);
    EXPECT_EQ(*c.project().cl_db.cl_ids_need_sync.pop(), 4u);
    EXPECT_TRUE(fs::exists(c.project_file("cl.db")));
}

TEST(Client_Metadata_Answers, TagBranchAndProjectAnswersAskForTheAdminLog) {
    Sync_Client c;
    c.sync({test_sync_part(1, 12, true)});
    c.client.log.clear();
    using Type = Kez_Command_Type;
    // These builders make the requests whose fields the handlers read back: the log lines below
    // name the tag, branch or changelist from the request, while the answers carry only what the
    // server adds.
    const auto tag_add = [](uint32_t cl_id) {
        return test_request_with(Type::TAG_ADD, [&](Kez_Command_Request_Data &data) {
            data.tag_add = {1, cl_id, "release", true};
        });
    };
    const auto branch_add = [](std::string name, uint32_t root_cl_id) {
        return test_request_with(Type::BRANCH_ADD, [&](Kez_Command_Request_Data &data) {
            data.branch_add = {1, name, root_cl_id, Kez_Branch_State::ACTIVE, false};
        });
    };
    const auto branch_edit = [](uint32_t branch_id) {
        return test_request_with(Type::BRANCH_EDIT, [&](Kez_Command_Request_Data &data) {
            data.branch_edit.project_id = 1;
            data.branch_edit.branch.id = branch_id;
        });
    };
    const auto nothing = [](Kez_Command_Response_Data &) {};

    // The changelist need not be held for the line to be logged. The target is printed plainly,
    // while the one that lost the tag is grouped, 1000 as 1.000.
    test_round_trip(c.client, tag_add(1234567), nothing);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Tag release added to 1234567")) << c.client.log.text();
    test_round_trip(c.client, tag_add(12), [](Kez_Command_Response_Data &data) { data.tag_add = {1234, 1000}; });
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Tag release added to 12 (moved from 1.000)")) << c.client.log.text();
    test_round_trip(c.client,
                    test_request_with(Type::TAG_REMOVE,
                                      [](Kez_Command_Request_Data &data) { data.tag_remove = {1, "release"}; }),
                    [](Kez_Command_Response_Data &data) { data.tag_remove.cl_id_lost_tag = 1200; });
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Tag release removed from 1.200"));

    // The root is changelist 12, which the client holds, so the line can name its branch. Root 40
    // in the next request is not held, and the line says that local data is missing.
    test_round_trip(c.client, branch_add("feature", 12),
                    [](Kez_Command_Response_Data &data) { data.branch_add.branch_id = 2; });
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Branch feature created from {main:12}")) << c.client.log.text();
    test_round_trip(c.client, branch_add("lost", 40),
                    [](Kez_Command_Response_Data &data) { data.branch_add.branch_id = 3; });
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Branch lost created (missing data locally)"));

    // Branch 1 is held and is named with its project; branch 8 is not, so the line falls back to
    // its id.
    test_round_trip(c.client, branch_edit(1), nothing);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Branch main from project Game from edited successfully"));
    test_round_trip(c.client, branch_edit(8), nothing);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Branch id 8 edited successfully"));

    // Every one of them queued an admin-log sync with the project sync; PROJECT_ADD sends one at once.
    int admin_log_syncs = 0;
    for (const Kez_Queued_Request &queued : c.client->request_queue.requests) {
        if (queued.type == Kez_Queued_Request_Type::ADMIN_LOG_SYNC && queued.data.admin_log_sync.sync_project)
            admin_log_syncs++;
    }
    // Two tags added, one removed, two branches added and two edited make seven. As with the
    // notifications, these syncs are not merged in the queue.
    EXPECT_EQ(admin_log_syncs, 7);
    test_round_trip(c.client, test_request(Type::PROJECT_ADD), nothing);
    ASSERT_EQ(c.client.written_types(), std::vector<Type>{Type::ADMIN_LOG_SYNC});
    EXPECT_TRUE(c.client.written()[0]->data.admin_log_sync.sync_project);
}

// The answer's edit time decides what follows: the same as the held one needs nothing more, a
// different one fetches that changelist, and a changelist that is not held needs a project sync.
TEST(Client_Metadata_Answers, StableStateChangeAppliesLocallyAndAsksForWhatItLacks) {
    Sync_Client c;
    c.sync({test_sync_part(1, 3, true)});
    const Timestamp128 edit_time = c.project().cl_db.cl_entries[1].edit_time;

    const auto change = [](uint32_t cl_id, Kez_Stable_State state) {
        return test_request_with(Kez_Command_Type::STABLE_STATE_CHANGE, [&](Kez_Command_Request_Data &data) {
            data.stable_state_change = {1, cl_id, state};
        });
    };
    test_round_trip(c.client, change(2, Kez_Stable_State::STABLE), [&](Kez_Command_Response_Data &data) {
        data.stable_state_change = {edit_time, Kez_Stable_State::STABLE};
    });
    EXPECT_EQ(c.project().cl_db.cl_entries[1].stable_state, Kez_Stable_State::STABLE);
    EXPECT_TRUE(c.client->request_queue.requests.empty());  // same edit time: nothing more to fetch

    test_round_trip(c.client, change(3, Kez_Stable_State::UNSTABLE), [&](Kez_Command_Response_Data &data) {
        // This time differs from that of the held entry, so other fields may have changed as well
        // as the state.
        data.stable_state_change = {timestamp_from_unix(1), Kez_Stable_State::UNSTABLE};
    });
    ASSERT_EQ(c.client->request_queue.requests.size(), 1u);
    EXPECT_EQ(c.client->request_queue.requests[0].type, Kez_Queued_Request_Type::SYNC_COMMITTED_CL);

    // Unknown here: a project sync.
    test_round_trip(c.client, change(30, Kez_Stable_State::STABLE), [&](Kez_Command_Response_Data &) {});
    // The queue is not cleared between the requests, so the sync of changelist 3 is still at index
    // 0 and the project sync comes after it.
    ASSERT_EQ(c.client->request_queue.requests.size(), 2u);
    EXPECT_EQ(c.client->request_queue.requests[1].type, Kez_Queued_Request_Type::PROJECT_SYNC);
}

