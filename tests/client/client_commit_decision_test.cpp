// The commit decision and the choice of a shelve's files on a hand-pumped client: what a commit sends (COMMIT, a new
// shelve, a shelf sync or nothing) for a changelist against its last shelved revision, the refusals, cancelling, and
// which files a shelve takes. The answers are in client_commit_answers_test.cpp, the road against the real server in
// client_commit_e2e_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Merge.h"
#include "client_commit_fixture.h"

namespace {

// Runs commits on a client whose requests are captured and looks at which request comes out. The
// stand adds files to a changelist, shelve_locally() puts down the shelved revision to compare
// with, and commit() decides: equal leads to COMMIT, different to SHELVE_BEGIN, a shelf that can't
// be judged locally to SHELVE_SYNC, and a refusal to an error line. Changes made after
// shelve_locally() are what the comparison finds. One commit shelves once; if it would have to
// again, it asks for the shelf. The later tests follow the shelve itself: its files, reverts and
// locks.
class Commit_Decision : public ::testing::Test, public Commit_Stand {};

// ---- the decision ---------------------------------------------------------------------------------------------------

struct Decision_Case {
    const char *name;
    std::function<void(Commit_Stand &)> arrange;  // runs before the commit
    std::vector<Type> sent;
    const char *error;  // the one ERROR line, or null for none
};

TEST(Commit_Decision_Table, SendsCommitOnlyForARevisionEqualToTheWorkspace) {
    // A named string, because the table keeps just its c_str(); it must outlive the cases.
    const std::string newer = "Cannot commit changelist 2. Some assets have a newer version, need to update to latest "
                              "before being able to commit";
    // The cases also pin an order of checks. A newer committed version refuses the commit even
    // where a shelve is due; a no-commit flag refuses it only when the shelf is already equal, and
    // a changelist that still differs shelves first. An empty changelist sends nothing while
    // unshelved, yet an equal empty shelf commits.
    const std::vector<Decision_Case> cases = {
        {"never shelved, no files", [](Commit_Stand &) {}, {}, nullptr},
        {"files and comment equal to the last revision",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.add("new.txt", Status::ADD, t.ws_cl_);
             // Set before the shelve, so the shelved revision carries the same comment; set after
             // it, as in the next case, it is a difference of its own.
             t.ws_cl().comment = "first";
             t.shelve_locally();
         },
         {Type::COMMIT}, nullptr},
        {"a changed comment alone",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.shelve_locally();
             t.ws_cl().comment = "changed";
         },
         {Type::SHELVE_BEGIN}, nullptr},
        {"a changed checksum",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.shelve_locally();
             t.file("Known.bin")->fs_data.checksum++;
         },
         {Type::SHELVE_BEGIN}, nullptr},
        {"a changed size",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.shelve_locally();
             t.file("Known.bin")->fs_data.size++;
         },
         {Type::SHELVE_BEGIN}, nullptr},
        {"an empty file list and an equal comment",
         [](Commit_Stand &t) { t.shelve_locally(); },
         {Type::COMMIT}, nullptr},
        {"a no-commit file in a changelist equal to its shelf",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.add("b.txt", Status::ADD, t.ws_cl_).fs_data.no_commit = Kez_No_Commit::IN_FILE;
             t.add("c.txt", Status::ADD, t.ws_cl_).fs_data.no_commit = Kez_No_Commit::MANUAL;
             t.shelve_locally();
         },
         {}, "Cannot commit changelist 2. Some assets are flagged as no commit (e.g. b.txt)"},
        {"a no-commit file in a changelist that needs a shelve first",
         [](Commit_Stand &t) {
             t.add("b.txt", Status::ADD, t.ws_cl_).fs_data.no_commit = Kez_No_Commit::IN_FILE;
         },
         {Type::SHELVE_BEGIN}, nullptr},
        {"an asset with a committed revision the workspace does not have",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.ws_cl().comment = "changed";  // would shelve, but the refusal comes first
             t.shelve_locally();
             t.ws_cl().comment = "changed again";
             test_commit(t.alpha(), t.dev(), ANN, {{"Known.bin", 12}});
         },
         {}, newer.c_str()},
        {"the newer revision already applied to the workspace",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.shelve_locally();
             // The same commit as in the case before, but its id is in committed_cl_ids, so the
             // workspace counts as having that version and nothing is refused.
             t.workspace().committed_cl_ids.push_back(test_commit(t.alpha(), t.dev(), ANN, {{"Known.bin", 12}}));
         },
         {Type::COMMIT}, nullptr},
        {"a deleted folder with a child in another changelist",
         [](Commit_Stand &t) {
             t.add("old/", Status::DEL, t.ws_cl_);
             t.add("old/a.bin", Status::DEL, t.ws_cl_);
             t.add("old/b.bin", Status::DEL, t.other_cl_);
             t.shelve_locally();
             // Set after the shelve so that the deleted folder's child belongs elsewhere when the
             // commit compares. A shelve of the folder pulls such a child in, so the commit
             // shelves again instead of taking the shelf as it is.
             t.file("old/b.bin")->transient_data.ws_cl_id = t.other_cl_;
         },
         {Type::SHELVE_BEGIN}, nullptr},
        {"an added file under an added folder of another changelist",
         [](Commit_Stand &t) {
             // The added file depends on its folder, so the folder's ADD has to come along from
             // the other changelist by a new shelve.
             t.add("a/", Status::ADD, t.other_cl_);
             t.add("a/c.txt", Status::ADD, t.ws_cl_);
             t.shelve_locally();
         },
         {Type::SHELVE_BEGIN}, nullptr},
        {"a file without an asset id",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.shelve_locally();
             t.add("late.txt", Status::ADD, t.ws_cl_).asset_id = 0;
         },
         {Type::SHELVE_BEGIN}, nullptr},
        // Mended: the change of a file moved to another changelist after the shelve was committed all the same.
        {"a shelved file since moved to another changelist",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.add("moved.txt", Status::ADD, t.ws_cl_);
             t.shelve_locally();
             // The files still in the changelist match the shelf; what differs is the extra change
             // of moved.txt, so the comparison has to look from the shelf's side too.
             kez_workspace_move_to_changelist(t.workspace(), t.ws_cl(t.other_cl_), *t.file("moved.txt"), false);
         },
         {Type::SHELVE_BEGIN}, nullptr},
        // Mended: a last revision missing locally went out as COMMIT without any comparison.
        {"the last revision's file missing",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             // With false the shelf link is there but the revision is not held locally, so there
             // is nothing to compare and the client asks the server first.
             t.shelve_locally(false);
         },
         {Type::SHELVE_SYNC}, nullptr},
        {"a local copy older than the changelist's shelf",
         [](Commit_Stand &t) {
             t.add("Known.bin", Status::MOD, t.ws_cl_);
             t.shelve_locally();
             // The link names revision 2 while the local copy ends at 1; comparing with 1 would
             // judge an outdated shelf.
             t.ws_cl().shelf_id.cl_revision = 2;
         },
         {Type::SHELVE_SYNC}, nullptr},
    };
    for (const Decision_Case &c : cases) {
        SCOPED_TRACE(c.name);
        Commit_Stand t;
        c.arrange(t);
        t.hand_.log.clear();
        // Arranging a case may already have sent requests, so the count is taken here and that
        // many are dropped afterwards.
        const size_t before = t.sent().size();
        t.commit();
        std::vector<Type> after = t.sent();
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(after, c.sent);
        EXPECT_EQ(t.errors(), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{})
            << t.hand_.log.text();
        // A commit that sends nothing must not leave the changelist in a state that waits for an
        // answer.
        if (c.sent.empty()) {
            EXPECT_EQ(t.ws_cl().state, Cl_State::NONE);
        }
    }
}

TEST_F(Commit_Decision, CommitCarriesTheShelfAndMarksChangelistAndFiles) {
    Kez_Workspace_File &known = add("Known.bin", Status::MOD, ws_cl_);
    // In no changelist (0), so it shows that COMMITTING is set on the changelist's files and not
    // on the whole workspace.
    Kez_Workspace_File &unchanged = add("Other.bin", Status::NONE, 0);
    shelve_locally();
    // A link saved before the shelve's last answer (a client stopped in between): the revision compared is committed.
    ws_cl().shelf_id.cl_revision = 0;
    kez_client_commit(client(), ws_cl(), false, 9, Timestamp128{5, 6});
    ASSERT_EQ(sent(), std::vector<Type>{Type::COMMIT});
    const Kez_Commit_Request &request = hand_.written().back()->data.commit;
    EXPECT_EQ(request.project_id, 1u);
    EXPECT_EQ(request.branch_id, 1u);
    EXPECT_EQ(request.cl_id, SHELF_CL);
    // Taken from the local revision that was compared, 1, not from the link, which says 0. A link
    // ahead of the local copy is the opposite case and leads to SHELVE_SYNC.
    EXPECT_EQ(request.cl_revision, 1u);
    EXPECT_EQ(request.override_user_id, 9u);
    EXPECT_TRUE(request.override_time == (Timestamp128{5, 6}));
    EXPECT_FALSE(request.unlock_assets);
    EXPECT_EQ(ws_cl().state, Cl_State::COMMITTING);
    EXPECT_EQ(known.state, File_State::COMMITTING);
    EXPECT_EQ(unchanged.state, File_State::IDLE);
}

TEST_F(Commit_Decision, WithoutABranchNothingIsSent) {
    add("Known.bin", Status::MOD, ws_cl_);
    // The stand's branch is 1. With 9 the workspace has no branch, and the commit is refused
    // although the changelist has a file to send.
    workspace().branch_id = 9;
    commit();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "Workspace doesn't have a branch, ignoring")) << hand_.log.text();
}

// Mended: a local copy behind the server made every comparison fail and every shelve answer "nothing changed", which
// ran the decision again at once, without end.
TEST_F(Commit_Decision, ASecondShelveOfOneCommitAsksForTheShelfInstead) {
    add("Known.bin", Status::MOD, ws_cl_);
    shelve_locally();
    ws_cl().comment = "differs from the shelf";
    commit();
    ASSERT_EQ(sent(), std::vector<Type>{Type::SHELVE_BEGIN});
    // Ends the shelve without a new revision, so the next decision meets the same difference.
    // Shelving again would change nothing; the client asks for the server's shelf instead.
    kez_client_shelve_abort(client(), client().connection.last_shelve_id, false);
    commit();
    ASSERT_EQ(sent(), (std::vector<Type>{Type::SHELVE_BEGIN, Type::SHELVE_SYNC}));
    const Kez_Shelve_Sync_Request &sync = hand_.written().back()->data.shelve_sync;
    EXPECT_EQ(sync.cl_id, SHELF_CL);
    EXPECT_TRUE(sync.post_shelve_options.commit);
    EXPECT_TRUE(sync.post_shelve_options.unlock);
}

// Mended: a shelve left the changes of files the changelist no longer held in the shelf (the server carries over what a
// shelve does not replace), so after a revert every new revision failed the comparison and no commit could land.
TEST(Commit_Decision_Reshelve, AReshelveTakesOutOfTheShelfWhatTheChangelistNoLongerSends) {
    struct Case {
        const char *name;
        std::function<void(Commit_Stand &)> after_shelve;
        std::vector<std::string> reverted;  // paths whose assets the shelve reverts
        bool new_shelf;                     // the shelve asks for a new changelist
    };
    const std::vector<Case> cases = {
        {"nothing dropped, the comment changed", [](Commit_Stand &t) { t.ws_cl().comment = "again"; }, {}, false},
        {"a committed file reverted",
         [](Commit_Stand &t) {
             // A revert has two parts here: the file leaves the changelist and its status goes
             // back to NONE. The next case does the second alone and still expects the asset to be
             // reverted.
             kez_workspace_remove_file_from_changelist(t.workspace(), *t.file("Known.bin"));
             t.file("Known.bin")->transient_data.status = Status::NONE;
         },
         {"Known.bin"}, false},
        {"a committed file left unchanged in the changelist (its lock keeps it there)",
         [](Commit_Stand &t) { t.file("Known.bin")->transient_data.status = Status::NONE; },
         {"Known.bin"}, false},
        {"a committed file moved to another changelist",
         [](Commit_Stand &t) {
             kez_workspace_move_to_changelist(t.workspace(), t.ws_cl(t.other_cl_), *t.file("Other.bin"), false);
         },
         {"Other.bin"}, false},
        {"a new file reverted: no revert takes a change of an asset never committed out",
         [](Commit_Stand &t) {
             // new.txt was never committed, so there is no earlier version to revert to. The
             // shelve starts over in a new changelist instead, with cl_id 0 and no reverts.
             kez_workspace_remove_file_from_changelist(t.workspace(), *t.file("new.txt"));
             t.file("new.txt")->transient_data.status = Status::NONE;
         },
         {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Commit_Stand t;
        t.add("Known.bin", Status::MOD, t.ws_cl_);
        t.add("Other.bin", Status::MOD, t.ws_cl_);
        t.add("new.txt", Status::ADD, t.ws_cl_);
        t.shelve_locally();
        c.after_shelve(t);
        // A file the shelf lacks gives each case something to send, and shows that a new addition
        // is not counted as a revert.
        t.add("later.txt", Status::ADD, t.ws_cl_);
        t.commit();
        ASSERT_EQ(t.sent(), std::vector<Type>{Type::SHELVE_BEGIN}) << t.hand_.log.text();
        const Kez_Shelve_Begin_Request &begin = t.hand_.written().back()->data.shelve_begin;
        EXPECT_EQ(begin.cl_id, c.new_shelf ? 0u : SHELF_CL);
        std::vector<uint32_t> reverted;
        for (const std::string &path : c.reverted) reverted.push_back(t.file(path)->asset_id);
        ASSERT_EQ(t.client().connection.shelves_in_progress.size(), 1u);
        EXPECT_EQ(t.client().connection.shelves_in_progress[0].assets_to_revert, reverted);
        EXPECT_EQ(begin.num_reverts, static_cast<int64_t>(reverted.size()));
    }
}

// ---- cancelling -----------------------------------------------------------------------------------------------------

TEST_F(Commit_Decision, CancellingUndoesOnlyACommitInProgressAndTheFilesShelveAgain) {
    Kez_Workspace_File &known = add("Known.bin", Status::MOD, ws_cl_);
    shelve_locally();
    // Two refusals that send nothing: 77 belongs to no changelist here, and changelist 2 exists
    // but is not committing.
    kez_client_cancel_commit(client(), 77);
    kez_client_cancel_commit(client(), SHELF_CL);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Couldn't cancel commit of changelist 77 because there wasn't any matching workspace "
                            "changelist",
                            "Couldn't cancel commit of changelist 2 because it was not in committing state (NONE)"}));
    EXPECT_TRUE(sent().empty());

    commit();
    ASSERT_EQ(sent(), std::vector<Type>{Type::COMMIT});
    hand_.log.clear();
    // Cancelling is local: it sends no request, as the final check of sent() shows, and gives the
    // changelist and its files back.
    kez_client_cancel_commit(client(), SHELF_CL);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Cancelled commit of changelist 2")) << hand_.log.text();
    EXPECT_EQ(ws_cl().state, Cl_State::NONE);
    // Mended: the files stayed COMMITTING, so this client could never shelve them again.
    EXPECT_EQ(known.state, File_State::IDLE);
    // Makes the file differ from its shelf so that the next commit must shelve, which takes only
    // idle files; a file left COMMITTING would be refused.
    known.fs_data.checksum++;
    commit();
    EXPECT_EQ(sent(), (std::vector<Type>{Type::COMMIT, Type::SHELVE_BEGIN})) << hand_.log.text();
}

// ---- the shelve's files ---------------------------------------------------------------------------------------------

TEST_F(Commit_Decision, ABusyClientOrAFileNotReadyRefusesTheShelveAndChangesNothing) {
    struct Case {
        const char *name;
        std::function<void(Commit_Stand &)> arrange;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"a get runs", [](Commit_Stand &t) { t.client().state = Kez_Client_State::GETTING; },
         "Client busy GETTING, ignoring"},
        {"a reconcile runs", [](Commit_Stand &t) { t.client().state = Kez_Client_State::RECONCILING; },
         "Client busy RECONCILING, ignoring"},
        {"another shelve runs", [](Commit_Stand &t) { t.client().state = Kez_Client_State::SHELVING; },
         "Client busy SHELVING, ignoring"},
        {"not connected", [](Commit_Stand &t) { t.client().connection.state = Kez_Connection_State::CONNECTING; },
         "Not connected to Server, ignoring"},
        {"a file uploading", [](Commit_Stand &t) { t.file("b.txt")->state = File_State::UPLOADING; },
         "Cannot Shelve, b.txt is not in an idle state (UPLOADING)"},
        {"an unresolved conflict",
         [](Commit_Stand &t) {
             const uint32_t asset_id = t.file("Known.bin")->asset_id;
             // Known.bin is idle and changed, so the unresolved conflict alone stops the shelve; a
             // conflict marked RESOLVED_OURS is accepted in the next test.
             t.workspace().conflict_db.conflicts[asset_id] = {asset_id, {}, {1, 0}, Kez_Conflict_State::NEEDS_RESOLVING};
         },
         "Cannot Shelve, Known.bin has conflicts that need to be resolved"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Commit_Stand t;
        t.add("Known.bin", Status::MOD, t.ws_cl_);
        // In another changelist, but needed by new/x.txt: a shelve that went through would pull it
        // over. After a refusal it must still be where it was.
        t.add("new/", Status::ADD, t.other_cl_);
        t.add("new/x.txt", Status::ADD, t.ws_cl_);
        t.add("b.txt", Status::ADD, t.ws_cl_);
        c.arrange(t);
        // Saved after arrange, which may itself have set it: a refusal must keep GETTING or
        // RECONCILING and not reset to idle.
        const Kez_Client_State state = t.client().state;
        t.commit();
        EXPECT_EQ(t.errors(), std::vector<std::string>{c.error}) << t.hand_.log.text();
        EXPECT_TRUE(t.sent().empty());
        EXPECT_EQ(t.client().state, state);
        EXPECT_EQ(t.client().connection.last_shelve_id, 0u);
        EXPECT_EQ(t.ws_cl().state, Cl_State::NONE);
        // Left set, this would make the next try ask for the shelf instead of shelving.
        EXPECT_FALSE(t.ws_cl().is_shelved_for_commit);
        EXPECT_EQ(t.file("new/")->transient_data.ws_cl_id, t.other_cl_);
    }
}

TEST_F(Commit_Decision, AShelveTakesResolvedFilesAndPullsItsDependenciesInPathOrder) {
    // Status NONE on purpose: Known.bin is taken for its resolved conflict and Other.bin for its
    // merge, while plain.bin has neither and stays out.
    const uint32_t known = add("Known.bin", Status::NONE, ws_cl_).asset_id;
    workspace().conflict_db.conflicts[known] = {known, {}, {1, 0}, Kez_Conflict_State::RESOLVED_OURS};
    const uint32_t other = add("Other.bin", Status::NONE, ws_cl_).asset_id;
    workspace().merge_db.merges[other].push_back({1, Kez_Merge_Type::FULL});
    add("plain.bin", Status::NONE, ws_cl_);
    // Both folders come along because a/b/c.txt is added beneath them. For deletions it works
    // downwards: gone/ pulls in its files and its subfolder.
    add("a/", Status::ADD, other_cl_);
    add("a/b/", Status::ADD, other_cl_);
    add("a/b/c.txt", Status::ADD, ws_cl_);
    add("gone/", Status::DEL, ws_cl_);
    add("gone/x.bin", Status::DEL, other_cl_);
    add("gone/sub/", Status::DEL, other_cl_);
    add("gone/sub/y.bin", Status::DEL, 0);
    kez_workspace_add_file_to_changelist(workspace(), *file("gone/sub/y.bin"), other_cl_);
    ws_cl().comment = "with dependencies";
    commit();

    ASSERT_EQ(sent(), std::vector<Type>{Type::SHELVE_BEGIN}) << hand_.log.text();
    ASSERT_EQ(client().connection.shelves_in_progress.size(), 1u);
    std::vector<std::string> paths;
    for (const Kez_Workspace_File *ws_file : client().connection.shelves_in_progress[0].ws_files) {
        paths.emplace_back(ws_file->relative_path);
        EXPECT_EQ(ws_file->transient_data.ws_cl_id, ws_cl_) << ws_file->relative_path;
        EXPECT_EQ(ws_file->state, File_State::WAITING_SHELVING);
    }
    // Plain byte order, not the order of adding: capitals come before small letters, a folder
    // before what is in it, and gone/sub/y.bin before gone/x.bin.
    EXPECT_EQ(paths, (std::vector<std::string>{"Known.bin", "Other.bin", "a/", "a/b/", "a/b/c.txt", "gone/",
                                                "gone/sub/", "gone/sub/y.bin", "gone/x.bin"}));
    EXPECT_TRUE(ws_cl(other_cl_).files.empty());
    EXPECT_EQ(file("plain.bin")->state, File_State::IDLE);
    EXPECT_EQ(client().state, Kez_Client_State::SHELVING);
    EXPECT_EQ(ws_cl().state, Cl_State::SHELVING);
    const Kez_Changelist_Shelve &shelve = client().connection.shelves_in_progress[0];
    // The options travel with the shelve so that its completion can go on to the commit; the mark
    // checked last keeps that commit from shelving a second time.
    EXPECT_TRUE(shelve.post_shelve_options.commit);
    EXPECT_TRUE(shelve.post_shelve_options.unlock);
    EXPECT_FALSE(shelve.post_shelve_options.revert);
    EXPECT_TRUE(ws_cl().is_shelved_for_commit);
}

// Three locks with the same flags: Known.bin is changed, Other.bin is in the changelist without a
// change, third.bin is changed but in another changelist. Only the first is released, so unlocking
// follows the changes of this changelist, not its file list.
TEST_F(Commit_Decision, UnlockAfterAShelveReleasesOnlyTheLocksOfChangedAssets) {
    Kez_Workspace_File &changed = add("Known.bin", Status::MOD, ws_cl_);
    shelve_locally();
    Kez_Workspace_File &unchanged = add("Other.bin", Status::NONE, ws_cl_);
    add("third.bin", Status::MOD, other_cl_).transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_OWNER;
    changed.transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_OWNER;
    unchanged.transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_OWNER;
    Kez_Post_Shelve_Options options;
    options.unlock = true;
    kez_client_handle_post_shelve_options(client(), &ws_cl(), options);
    ASSERT_EQ(sent(), std::vector<Type>{Type::UNLOCK_ASSETS}) << hand_.log.text();
    EXPECT_EQ(hand_.written().back()->data.unlock_assets.asset_ids, std::vector<uint32_t>{changed.asset_id});
    EXPECT_FALSE(hand_.written().back()->data.unlock_assets.force_remove);
}

} // namespace
