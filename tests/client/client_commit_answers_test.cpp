// The answers on the road of a commit, on a hand-pumped client: the shelf sync (pieces, no new revision, a revision
// out of sequence) and COMMIT (new ids, locks kept or released, deleted files, a refused commit).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "client_commit_fixture.h"

namespace {

// Plays the server to a client whose requests are captured, and checks what an answer does to the
// log, the next request, the workspace and the saved files. A test first makes the client ask, by
// a shelf sync or a commit, then answers the oldest open request, then looks at sent(), errors(),
// the queue or the disk. A shelf sync may take several answers and is written out with the last;
// its options can run a commit afterwards. Tests that loop over cases build a new stand for each,
// so no log or shelf leaks into the next.
class Commit_Answers : public ::testing::Test, public Commit_Stand {
protected:
    // Gives all assets the same size 5 and checksum 77, so the revisions built here differ just by
    // number, comment and asset ids. ASyncThatBringsTheShelveRunsTheCommit compares these values
    // with the workspace's files: a different size or checksum there would lead to a new shelve
    // instead of COMMIT.
    Kez_Changelist_Revision revision(uint32_t number, std::vector<uint32_t> asset_ids, std::string comment = {}) {
        Kez_Changelist_Revision made;
        made.revision = number;
        made.owner = ANN;
        made.comment = std::move(comment);
        for (uint32_t asset_id : asset_ids) {
            Kez_Asset_Change change;
            change.asset_id = asset_id;
            change.size = 5;
            change.checksum = 77;
            made.changes.push_back(change);
        }
        return made;
    }
    // One piece of a SHELVE_SYNC answer for the shelf.
    bool answer_sync(std::vector<Kez_Changelist_Revision> revisions, bool finished, uint32_t num_revisions) {
        // The result tells whether the request stays open: true while pieces are still to come,
        // false once the finished one is taken. The list is moved out, so one call fills one
        // answer.
        return answer_oldest([&](Kez_Command_Response &response) {
            Kez_Shelve_Sync_Response &sync = response.data.shelve_sync;
            sync.branch_id = 1;
            sync.owner = ANN;
            sync.state = Kez_Changelist_State::SHELVED;
            sync.num_revisions = num_revisions;
            sync.cl_revisions = std::move(revisions);
            sync.finished = finished;
        });
    }
    bool revision_file_exists(uint32_t number) {
        return std::filesystem::exists(kez_project_get_cl_revision_path_talloc(alpha(), SHELF_CL, number, "cl_revision"));
    }
    void answer_commit(uint32_t committed_cl_id) {
        answer_oldest([&](Kez_Command_Response &response) { response.data.commit.cl_id = committed_cl_id; });
    }
};

// The pieces give revision 1 the assets 100, 101 and 102 over three answers and revision 2 the
// assets 103 and 104 over two. A number equal to the last one received continues that revision,
// the next number opens a new one.
TEST_F(Commit_Answers, ASyncInPiecesKeepsItsRequestAndMergesThePiecesOfOneRevision) {
    kez_client_shelve_sync(client(), SHELF_CL, {});
    EXPECT_TRUE(answer_sync({revision(1, {100}, "first")}, false, 2));
    EXPECT_TRUE(answer_sync({revision(1, {101})}, false, 2));
    EXPECT_TRUE(answer_sync({revision(1, {102}), revision(2, {103})}, false, 2));
    // Revision 1 is complete by now, since revision 2 has begun, yet no file of it is written
    // before the finished piece arrives.
    EXPECT_FALSE(revision_file_exists(1));
    EXPECT_FALSE(answer_sync({revision(2, {104})}, true, 2));
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Finished syncing changelist 2 (2 revisions)")) << hand_.log.text();
    EXPECT_TRUE(client().connection.sync_cls_in_progress.empty());

    Kez_Changelist *cl = kez_project_get_cl(alpha(), SHELF_CL);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->num_revisions, 2u);
    // What was saved, read back from the files.
    const std::optional<Kez_Changelist> saved = kez_project_load_cl(alpha(), SHELF_CL);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->num_revisions, 2u);
    const std::optional<Kez_Changelist_Revision> first = kez_project_load_cl_revision(alpha(), *saved, 1);
    const std::optional<Kez_Changelist_Revision> second = kez_project_load_cl_revision(alpha(), *saved, 2);
    ASSERT_TRUE(first && second);
    // The later pieces of revision 1 carry an empty comment, which must not replace the one from
    // its first piece.
    EXPECT_EQ(first->comment, "first");
    std::vector<uint32_t> ids;
    for (const Kez_Asset_Change &change : first->changes) ids.push_back(change.asset_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{100, 101, 102}));
    ids.clear();
    for (const Kez_Asset_Change &change : second->changes) ids.push_back(change.asset_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{103, 104}));
}

// The options belong to a shelve that brought something: an answer with no revisions and the count
// already held locally ends the sync, and the lock set below stays although unlock is asked for.
TEST_F(Commit_Answers, ASyncWithoutANewRevisionAppliesNoOptions) {
    add("Known.bin", Status::MOD, ws_cl_);
    shelve_locally();
    Kez_Post_Shelve_Options options;
    options.unlock = true;
    file("Known.bin")->transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_OWNER;
    kez_client_shelve_sync(client(), SHELF_CL, options);
    EXPECT_FALSE(answer_sync({}, true, 1));
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Changelist 2 synced, no new revisions")) << hand_.log.text();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(errors().empty());

    // With the options of a commit that shelved already: the commit stops instead of shelving again.
    ws_cl().is_shelved_for_commit = true;
    // The changelist is marked as already shelved for this commit, and the sync brings no revision
    // that could change the outcome, so going on would repeat the same decision.
    options.commit = true;
    kez_client_shelve_sync(client(), SHELF_CL, options);
    answer_sync({}, true, 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Cannot commit changelist 2, the workspace changed while it was being "
                                                 "committed; commit again"});
    EXPECT_TRUE(sent().empty());
    // A mark left behind would make the next commit ask for the shelf again where it should be
    // free to shelve.
    EXPECT_FALSE(ws_cl().is_shelved_for_commit);
}

// An accepted number is the last one received or the one after it: after revision 1 that is 1 or
// 2, so 3 is refused; after 2 it is 2 or 3, so 1 is refused. Revision 0 is refused at the start
// too, so the equal number counts only once a revision has arrived.
TEST_F(Commit_Answers, ARevisionOutOfSequenceDropsTheSyncAndSavesNothing) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint32_t>> pieces;  // the revision numbers of each piece
        const char *error;
    };
    const std::vector<Case> cases = {
        {"a gap", {{2}}, "Received revision 2 of changelist 2 but expected 0 or 1, dropping the sync"},
        {"a gap after the first", {{1}, {3}}, "Received revision 3 of changelist 2 but expected 1 or 2, dropping the sync"},
        {"back to an earlier one", {{1, 2}, {1}},
         "Received revision 1 of changelist 2 but expected 2 or 3, dropping the sync"},
        {"revision 0", {{0}}, "Received revision 0 of changelist 2 but expected 0 or 1, dropping the sync"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Commit_Stand t;
        kez_client_shelve_sync(t.client(), SHELF_CL, {});
        for (const std::vector<uint32_t> &piece : c.pieces) {
            std::vector<Kez_Changelist_Revision> revisions;
            for (uint32_t number : piece) {
                Kez_Changelist_Revision made;
                made.revision = number;
                revisions.push_back(made);
            }
            t.answer_oldest([&](Kez_Command_Response &response) {
                response.data.shelve_sync.num_revisions = 3;
                response.data.shelve_sync.cl_revisions = revisions;
            });
        }
        EXPECT_EQ(t.errors(), std::vector<std::string>{c.error}) << t.hand_.log.text();
        EXPECT_TRUE(t.hand_.written().empty());  // the request is finished
        EXPECT_TRUE(t.client().connection.sync_cls_in_progress.empty());
        const Kez_Changelist *cl = kez_project_get_cl(t.alpha(), SHELF_CL);
        ASSERT_NE(cl, nullptr);
        // Holds also where revision 1, or 1 and 2, came in order before the break: the accepted
        // revisions are dropped with the rest, and so is the announced count of 3, while the
        // changelist itself is still found.
        EXPECT_EQ(cl->num_revisions, 0u);
        EXPECT_TRUE(cl->revisions.empty());
        EXPECT_FALSE(std::filesystem::exists(
            kez_project_get_cl_revision_path_talloc(t.alpha(), SHELF_CL, 1, "cl_revision")));
    }
}

TEST_F(Commit_Answers, ASyncThatBringsTheShelveRunsTheCommit) {
    add("Known.bin", Status::MOD, ws_cl_);
    add("new.txt", Status::ADD, ws_cl_);
    ws_cl().shelf_id = {SHELF_CL, 1};
    ws_cl().comment = "first";
    // The shelf link names revision 1, which is not yet held locally. The sync fetches it and, as
    // its options ask for a commit, the decision then runs on the fetched revision. Asset ids,
    // comment, size and checksum agree with the workspace, so it ends in COMMIT.
    kez_client_shelve_sync(client(), SHELF_CL, {true, 0, TIMESTAMP128_INVALID, false, false});
    answer_sync({revision(1, {file("Known.bin")->asset_id, file("new.txt")->asset_id}, "first")}, true, 1);
    ASSERT_EQ(sent(), std::vector<Type>{Type::COMMIT}) << hand_.log.text();
    EXPECT_EQ(hand_.written().back()->data.commit.cl_revision, 1u);
}

// The id may change on commit: the server answers 5 for shelf 2, the log names both, and the
// workspace records the new id alone.
TEST_F(Commit_Answers, ACommitUnderANewIdLogsBothAndTheWorkspaceRecordsIt) {
    Kez_Workspace_File &known = add("Known.bin", Status::MOD, ws_cl_);
    Kez_Workspace_File &gone = add("gone.txt", Status::DEL, ws_cl_);
    shelve_locally();
    commit();
    ASSERT_EQ(sent(), std::vector<Type>{Type::COMMIT});
    answer_commit(5);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Committed changelist 5 (previously 2)")) << hand_.log.text();
    EXPECT_EQ(workspace().committed_cl_ids, std::vector<uint32_t>{5});
    EXPECT_EQ(kez_workspace_get_changelist_with_cl_id(workspace(), SHELF_CL), nullptr);
    for (const Kez_Workspace_File *ws_file : {&known, &gone}) {
        EXPECT_EQ(ws_file->state, File_State::IDLE);
        EXPECT_EQ(ws_file->transient_data.status, Status::NONE);
        EXPECT_EQ(ws_file->transient_data.ws_cl_id, 0);
    }
    // A landed commit queues a reconcile after the project sync; a commit refused because another
    // holds the lock queues the project sync alone.
    EXPECT_EQ(queued(), (std::vector<Kez_Queued_Request_Type>{Kez_Queued_Request_Type::PROJECT_SYNC,
                                                              Kez_Queued_Request_Type::RECONCILE}));
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    // Everything the answer wrote, read back.
    Kez_Client owner;
    // A second client lends an empty workspace, so the ids checked below come from the files under
    // root_. The path must be set before the load.
    Kez_Workspace &reread = owner.workspace;
    reread.path = root_;
    ASSERT_TRUE(kez_workspace_load(reread).loaded);
    EXPECT_EQ(reread.committed_cl_ids, std::vector<uint32_t>{5});
}

// Two files of the committed changelist have different lock flags, one has no lock, and a locked
// one sits in another changelist. Kept locks hold their files together in one changelist; released
// ones go in one request.
TEST_F(Commit_Answers, LocksAreKeptTogetherOrReleasedAndNoOtherLockIsTouched) {
    for (const bool unlock : {false, true}) {
        SCOPED_TRACE(unlock ? "unlocking" : "keeping locks");
        Commit_Stand t;
        Kez_Workspace_File &owned = t.add("Known.bin", Status::MOD, t.ws_cl_);
        Kez_Workspace_File &waited = t.add("Other.bin", Status::MOD, t.ws_cl_);
        Kez_Workspace_File &free = t.add("free.txt", Status::ADD, t.ws_cl_);
        Kez_Workspace_File &elsewhere = t.add("else.txt", Status::ADD, t.other_cl_);
        owned.transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_OWNER;
        waited.transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_REMOTE;
        elsewhere.transient_data.lock_flags = Lock::LOCK_LOCAL | Lock::LOCK_OWNER;
        t.shelve_locally();
        // Called directly, since the stand's commit() asks for unlocking.
        kez_client_commit(t.client(), t.ws_cl(), unlock, 0, TIMESTAMP128_INVALID);
        ASSERT_EQ(t.sent(), std::vector<Type>{Type::COMMIT});
        t.answer_oldest([](Kez_Command_Response &response) { response.data.commit.cl_id = SHELF_CL; });
        EXPECT_TRUE(t.hand_.log.has(Kez_Log_Level::INFO, "Committed changelist 2")) << t.hand_.log.text();
        EXPECT_EQ(free.transient_data.ws_cl_id, 0);
        EXPECT_EQ(elsewhere.transient_data.ws_cl_id, t.other_cl_);
        if (unlock) {
            ASSERT_EQ(t.sent(), std::vector<Type>{Type::UNLOCK_ASSETS});
            std::vector<uint32_t> ids = t.hand_.written().back()->data.unlock_assets.asset_ids;
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (std::vector<uint32_t>{owned.asset_id, waited.asset_id}));
            EXPECT_EQ(owned.transient_data.ws_cl_id, 0);
        } else {
            EXPECT_TRUE(t.sent().empty());
            const int32_t kept = owned.transient_data.ws_cl_id;
            EXPECT_NE(kept, 0);
            EXPECT_NE(kept, t.other_cl_);
            EXPECT_EQ(waited.transient_data.ws_cl_id, kept);
            EXPECT_EQ(t.ws_cl(kept).files.size(), 2u);
        }
    }
}

TEST_F(Commit_Answers, ACommitLockedByAnotherIsCancelledAndTheShelfSynced) {
    Kez_Workspace_File &known = add("Known.bin", Status::MOD, ws_cl_);
    shelve_locally();
    commit();
    answer_oldest({}, Kez_Command_Error::COMMIT_LOCKED_BY_ANOTHER);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Cancelled commit of changelist 2")) << hand_.log.text();
    EXPECT_EQ(ws_cl().state, Cl_State::NONE);
    EXPECT_EQ(known.state, File_State::IDLE);
    ASSERT_EQ(sent(), std::vector<Type>{Type::SHELVE_SYNC});
    // This sync is there to refresh the local shelf. With commit set, its answer could run the
    // refused commit again.
    EXPECT_FALSE(hand_.written().back()->data.shelve_sync.post_shelve_options.commit);
    EXPECT_EQ(queued(), std::vector<Kez_Queued_Request_Type>{Kez_Queued_Request_Type::PROJECT_SYNC});
    EXPECT_TRUE(workspace().committed_cl_ids.empty());
}

// A commit of the default changelist that does not land, whichever way, gives the changelist back the shelf link and
// comment it had when the commit began, in memory and in ws_changelists.db; another changelist keeps them as they are.
TEST(Commit_Not_Landed, TheDefaultChangelistGetsBackItsShelfLinkAndComment) {
    struct Case {
        const char *name;
        std::function<void(Commit_Stand &)> arrange_and_commit;  // starts with the changelist as the commit finds it
        Kez_Shelf_Id shelf_id;                                    // expected afterwards
        const char *comment;
        bool is_default = true;
    };
    // kez_client_commit_begin has to come first: it fixes the shelf link and comment to go back
    // to. The comment set after it must be gone again when a commit of the default changelist
    // fails.
    const auto begin = [](Commit_Stand &t, int64_t id = 0) {
        kez_client_commit_begin(t.client(), t.ws_cl(id));
        t.ws_cl(id).comment = "refused message";
    };
    const std::vector<Case> cases = {
        {"the server refuses the commit of the commit's own shelf",
         [&](Commit_Stand &t) {
             // begin runs before the shelve, so the shelf counts as the commit's own work and the
             // link goes back to {0, 0}.
             begin(t);
             t.shelve_locally();
             t.commit();
             t.answer_oldest({}, Kez_Command_Error::COMMIT_LOCKED_BY_ANOTHER);
         },
         {0, 0}, ""},
        {"the client refuses: an asset has a newer version",
         [&](Commit_Stand &t) {
             // Here the shelve precedes begin, so the link {2, 1} and this comment are the state
             // to return to.
             t.ws_cl().comment = "an earlier shelve";
             t.shelve_locally();
             begin(t);
             test_commit(t.alpha(), t.dev(), ANN, {{"Known.bin", 12}});
             t.commit();
         },
         {SHELF_CL, 1}, "an earlier shelve"},
        {"the commit's shelve is aborted",
         [&](Commit_Stand &t) {
             begin(t);
             // With no shelf yet, this commit sends SHELVE_BEGIN; the error answers that request,
             // so the commit fails before any COMMIT goes out.
             t.commit();
             t.answer_oldest({}, Kez_Command_Error::STORAGE_LIMIT_REACHED);
         },
         {0, 0}, ""},
        {"the commit gives up after a shelf sync without a new revision",
         [&](Commit_Stand &t) {
             begin(t);
             t.shelve_locally();
             // The mark says the commit has used its one shelve. The changed checksum makes the
             // comparison fail, so commit() sends SHELVE_SYNC, and an answer with the known count
             // of 1 and no revisions makes the commit give up.
             t.ws_cl().is_shelved_for_commit = true;
             t.file("Known.bin")->fs_data.checksum++;
             t.commit();
             t.answer_oldest([](Kez_Command_Response &response) {
                 response.data.shelve_sync.num_revisions = 1;
                 response.data.shelve_sync.finished = true;
             });
         },
         {0, 0}, ""},
        {"another changelist keeps what the commit made of it",
         [&](Commit_Stand &t) {
             begin(t, t.other_cl_);
             // Branch 9 gets the commit refused with nothing sent; 1 is put back for the checks
             // that follow.
             t.workspace().branch_id = 9;
             kez_client_commit(t.client(), t.ws_cl(t.other_cl_), true, 0, TIMESTAMP128_INVALID);
             t.workspace().branch_id = 1;
         },
         {0, 0}, "refused message", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Commit_Stand t;
        t.add("Known.bin", Status::MOD, t.ws_cl_);
        t.add("Other.bin", Status::MOD, t.other_cl_);
        c.arrange_and_commit(t);
        EXPECT_FALSE(t.errors().empty()) << t.hand_.log.text();
        EXPECT_FALSE(t.hand_.log.has(Kez_Log_Level::INFO, "Committed changelist")) << t.hand_.log.text();
        const int32_t id = c.is_default ? t.ws_cl_ : t.other_cl_;
        const Kez_Workspace_Changelist &ws_cl = t.ws_cl(id);
        EXPECT_EQ(ws_cl.shelf_id.cl_id, c.shelf_id.cl_id);
        EXPECT_EQ(ws_cl.shelf_id.cl_revision, c.shelf_id.cl_revision);
        EXPECT_EQ(ws_cl.comment, c.comment);
        EXPECT_EQ(ws_cl.state, Cl_State::NONE);
        if (!c.is_default) continue;
        std::vector<Kez_Workspace_Changelist_Save> saved;
        kez_ws_cl_db_load(saved, t.workspace().branch_path);
        const auto stored = std::find_if(saved.begin(), saved.end(), [&](const auto &s) { return s.id == id; });
        // Not an ASSERT, which would return from the test and skip the remaining cases; continue
        // keeps the end iterator from being dereferenced.
        if (stored == saved.end()) {
            ADD_FAILURE() << "the changelists were not saved";
            continue;
        }
        EXPECT_EQ(stored->shelf_id.cl_id, c.shelf_id.cl_id);
        EXPECT_EQ(stored->comment, c.comment);
    }
}

} // namespace
