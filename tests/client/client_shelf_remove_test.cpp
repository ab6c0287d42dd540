// Removing assets from a shelved changelist, on a client whose connection is pumped by hand: the refusals before
// anything is sent, the batches of one removal, the path form, the answer's effect on the workspace changelist, and
// the emptying of a shelf the workspace let go of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_queue_fixture.h"

namespace {

using Level = Kez_Log_Level;

// Changelist 1 is committed, changelist 2 shelved (revision 1) and linked to workspace changelist 1.
class Client_Shelf_Remove : public Client_Queue_Fixture {
protected:
    Client_Shelf_Remove() {
        // The function decides which ids are committed: true for 1 and false for 2. There is no
        // changelist 3, which the refusals rely on.
        add_cl_entries(2, [](uint32_t cl_id) { return cl_id == 1; });
        hero_ = add_asset("Art/Hero.png");
        sword_ = add_asset("Art/Sword.png");
        Kez_Workspace_Changelist &ws_cl = client_->workspace.ws_changelists.emplace_back();
        ws_cl.id = 1;
        // Changelist 2 at revision 1. The tests on answers and on releasing a shelf reset or
        // replace this link for each case.
        ws_cl.shelf_id = {2, 1};
    }

    // The ids given to the two assets, kept so that the tests need not assume their values.
    uint32_t hero_ = 0, sword_ = 0;
};

TEST_F(Client_Shelf_Remove, RefusedBeforeAnythingIsSent) {
    struct Case {
        std::string project;
        uint32_t cl_id;
        std::string error;
    } cases[] = {
        {"", 1, "Failed to remove changes from shelf 1 since it is already committed"},
        {"", 3, "Failed to remove changes from shelf 3, there is no such changelist in project Game"},
        {"", 0, "Failed to remove changes from shelf 0, there is no such changelist in project Game"},
        {"Elsewhere", 2, "Failed to remove changes from shelf 2, couldn't find project with id or name 'Elsewhere'"},
    };
    const uint32_t ids[] = {hero_};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Cleared for each row so that the error found below belongs to this row.
        log().clear();
        // Queueing succeeds even for a removal that will be refused: the changelist and the
        // project are checked only when the queue runs, and the refusal then shows in the log.
        ASSERT_NE(kez_client_queue_shelf_remove(*client_, c.project, c.cl_id, ids), 0u);
        run_queue();
        EXPECT_TRUE(log().has(Level::ERROR, c.error)) << log().text();
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(client_->connection.shelf_removes_in_progress.empty());
    }
    // A list without ids is turned away at once instead: the call returns 0 and nothing reaches
    // the queue.
    EXPECT_EQ(kez_client_queue_shelf_remove(*client_, "", 2, std::span<const uint32_t>{}), 0u);
    EXPECT_TRUE(client_->request_queue.requests.empty());
}

TEST_F(Client_Shelf_Remove, ALargeRemovalGoesOutInBatchesUnderOneUid) {
    std::vector<uint32_t> ids;
    // Far more ids than the fixture's two assets. They are given as ids, so no path has to be
    // found for them.
    for (uint32_t i = 1; i <= 20'000; i++) ids.push_back(i);
    // The removal takes its uid from the same counter as shelves, so 41 here makes the uid 42.
    client_->connection.last_shelve_id = 41;
    kez_client_queue_shelf_remove(*client_, "1", 2, ids);
    run_queue();
    const std::vector<Kez_Command_Request *> requests = sent();
    ASSERT_EQ(requests.size(), 2u) << log().text();
    std::vector<uint32_t> all;
    for (size_t i = 0; i < requests.size(); i++) {
        ASSERT_EQ(requests[i]->type, Kez_Command_Type::SHELF_REMOVE);
        const Kez_Shelf_Remove_Request &remove = requests[i]->data.shelf_remove;
        EXPECT_EQ(remove.uid, 42u);
        EXPECT_EQ(remove.project_id, 1u);
        EXPECT_EQ(remove.cl_id, 2u);
        // Every batch states the size of the whole removal and not its own, so the total is known
        // from either request.
        EXPECT_EQ(remove.total_num_asset_ids, 20'000);
        // The first batch is filled to 16,267 ids and the second takes the rest: 20,000 - 16,267 =
        // 3,733.
        EXPECT_EQ(remove.asset_ids.size(), i == 0 ? 16'267u : 3'733u);
        all.insert(all.end(), remove.asset_ids.begin(), remove.asset_ids.end());
    }
    // Joined in the order they were sent, the batches give back the list with nothing lost,
    // repeated or reordered.
    EXPECT_EQ(all, ids);
    // However many requests carry it, a removal is tracked as one entry holding the full list.
    ASSERT_EQ(client_->connection.shelf_removes_in_progress.size(), 1u);
    const Kez_Shelf_Remove &removal = client_->connection.shelf_removes_in_progress[0];
    EXPECT_EQ(removal.uid, 42u);
    EXPECT_EQ(removal.asset_ids, ids);
    // The counter has moved by one, not by two: it numbers removals, not batches.
    EXPECT_EQ(client_->connection.last_shelve_id, 42u);
}

TEST_F(Client_Shelf_Remove, PathsAreLookedUpInAnyCase) {
    const std::vector<std::string_view> paths = {"ART/hero.PNG", "art/nothing.png", "Art/Sword.png"};
    ASSERT_NE(kez_client_queue_shelf_remove(*client_, "Game", 2, paths), 0u);
    // The warning is there before the queue has run, because paths are turned into ids while
    // queueing. An unknown path is skipped and the others still go out, in the order given.
    EXPECT_TRUE(log().has(Level::WARN, "Tried to remove change from shelf 2 for 'art/nothing.png' but couldn't find "
                                       "its asset id, are you sure you have the right path?"));
    run_queue();
    ASSERT_EQ(sent().size(), 1u) << log().text();
    EXPECT_EQ(sent()[0]->data.shelf_remove.asset_ids, (std::vector<uint32_t>{hero_, sword_}));

    log().clear();
    // When no path at all can be found there is nothing to send: the call returns 0 and logs an
    // error. Passing no paths also returns 0, but only warns.
    EXPECT_EQ(kez_client_queue_shelf_remove(*client_, "", 2, std::vector<std::string_view>{"nothing"}), 0u);
    EXPECT_TRUE(log().has(Level::ERROR, "Failed to remove changes from shelf 2, couldn't figure out any of the "
                                        "relative paths passed"));
    EXPECT_EQ(kez_client_queue_shelf_remove(*client_, "", 2, std::vector<std::string_view>{}), 0u);
    EXPECT_TRUE(log().has(Level::WARN, "Couldn't remove changes from shelf 2, no relative paths were passed"));
}

TEST_F(Client_Shelf_Remove, TheAnswerMovesTheChangelistOnlyToTheNextRevisionAndSyncsTheShelf) {
    struct Case {
        uint32_t answered;
        uint32_t kept;
    } cases[] = {{2, 2}, {5, 1}, {1, 1}};
    // The changelist is at revision 1. An answer of 2 is the next revision and is taken; 5 would
    // skip revisions and 1 is not new, so both leave it at 1. The shelf is synced in all three
    // cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answered);
        // The first case moves the link to revision 2, so it is put back before each one. The
        // awaiting and pending requests are emptied too, so that only this case's requests are
        // counted.
        client_->workspace.ws_changelists[0].shelf_id = {2, 1};
        while (client_->connection.requests.count > 0) client_.answer_oldest();
        client_->requests = {};
        Kez_Command_Request request = test_request(Kez_Command_Type::SHELF_REMOVE);
        request.data.shelf_remove = {7, 1, 2, 1, {hero_}};
        Kez_Command_Response response;
        response.type = Kez_Command_Type::SHELF_REMOVE;
        response.data.shelf_remove.cl_revision = c.answered;
        // The handler is called directly and the removal itself is never sent, so the single
        // request found afterwards is the one the handler pushed.
        kez_client_handle_shelf_remove_response(*client_, request, response);
        EXPECT_EQ(client_->workspace.ws_changelists[0].shelf_id.cl_revision, c.kept);
        const std::vector<Kez_Command_Request *> requests = sent();
        ASSERT_EQ(requests.size(), 1u) << log().text();
        EXPECT_EQ(requests[0]->type, Kez_Command_Type::SHELVE_SYNC);
    }
}

} // namespace

namespace {

// The release of a shelf the workspace let go of: only the user's own shelf, known locally as shelved and linked by no
// workspace changelist, is emptied (every asset its last revision changes or renames); a shelf not held locally is
// asked for first and released once its sync has ended.
TEST_F(Client_Shelf_Remove, ALetGoShelfIsEmptiedOnlyWhenItIsTheUsersOwnAndUnlinked) {
    constexpr uint32_t USER = 7;
    // The first row meets every condition, and each of the others breaks just one of them, so a
    // wrong removal points to the check that failed.
    struct Case {
        const char *name;
        uint32_t owner;
        bool linked;
        Kez_Changelist_State state;
        bool removes;
    } cases[] = {
        {"the user's own, unlinked", USER, false, Kez_Changelist_State::SHELVED, true},
        {"still linked", USER, true, Kez_Changelist_State::SHELVED, false},
        {"another user's", USER + 1, false, Kez_Changelist_State::SHELVED, false},
        {"committed meanwhile", USER, false, Kez_Changelist_State::COMMITTED_LATER, false},
    };
    client_->connection.user_id = USER;
    Kez_Changelist shelf;
    shelf.id = 2;
    shelf.num_revisions = 1;
    Kez_Changelist_Revision &last = shelf.revisions.emplace_back();
    last.revision = 1;
    last.changes.push_back({});
    last.changes.back().asset_id = hero_;
    last.changes.back().type = Kez_Asset_Change_Type::MOD;
    last.renames.push_back({sword_, "Sword.png"});
    // The hero asset is both changed and renamed, so the revision names it twice. The removal must
    // still list it once.
    last.renames.push_back({hero_, "Hero.png"});
    Kez_Changelist *cl = kez_project_add_cl(project(), shelf);
    ASSERT_TRUE(cl);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The stored changelist is edited through the pointer, so each row reuses the same shelf
        // with another owner and state.
        cl->owner = c.owner;
        cl->state = c.state;
        client_->workspace.ws_changelists.back().shelf_id = c.linked ? Kez_Shelf_Id{2, 1} : Kez_Shelf_Id{};
        forget_sent();
        // A removal started by an earlier row must not be counted as in progress for this one.
        client_->connection.shelf_removes_in_progress.clear();

        kez_client_release_shelf(*client_, 2);
        // A removal goes through the request queue, so nothing can be seen among the sent requests
        // until the queue has run.
        run_queue();
        const std::vector<Kez_Command_Request *> requests = sent();
        if (!c.removes) {
            EXPECT_TRUE(requests.empty()) << log().text();
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << log().text();
        ASSERT_EQ(requests[0]->type, Kez_Command_Type::SHELF_REMOVE);
        const Kez_Shelf_Remove_Request &remove = requests[0]->data.shelf_remove;
        EXPECT_EQ(remove.cl_id, 2u);
        std::vector<uint32_t> expected = {hero_, sword_};
        // The three records give two distinct ids, expected in ascending order. They are sorted
        // here so the test does not depend on which asset was added first.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(remove.asset_ids, expected);
        EXPECT_EQ(remove.total_num_asset_ids, 2);
    }
}

TEST_F(Client_Shelf_Remove, AShelfNotHeldLocallyIsSyncedBeforeItIsEmptied) {
    client_->connection.user_id = 7;
    client_->workspace.ws_changelists.back().shelf_id = {};
    kez_client_release_shelf(*client_, 2);
    // The sync is sent by the release call itself, without running the queue, unlike the removal
    // that follows later.
    std::vector<Kez_Command_Request *> requests = sent();
    ASSERT_EQ(requests.size(), 1u) << log().text();
    EXPECT_EQ(requests[0]->type, Kez_Command_Type::SHELVE_SYNC);
    EXPECT_EQ(requests[0]->data.shelve_sync.cl_id, 2u);
    // Forgotten so that the next check sees only what the second release sends.
    forget_sent();
    // A second let-go while the sync runs asks for nothing more.
    kez_client_release_shelf(*client_, 2);
    EXPECT_TRUE(sent().empty());

    // What the sync brought: the user's shelf with one change.
    Kez_Changelist cl;
    cl.id = 2;
    cl.owner = 7;
    cl.state = Kez_Changelist_State::SHELVED;
    cl.num_revisions = 1;
    Kez_Changelist_Revision &last = cl.revisions.emplace_back();
    last.revision = 1;
    last.changes.push_back({});
    last.changes.back().asset_id = hero_;
    kez_project_add_cl(project(), cl);
    // Called once the shelf is stored, because the removal is built from the changes of its last
    // revision. It also takes the shelf off the list of those waiting to be released, which must
    // end up empty.
    kez_client_release_synced_shelf(*client_, 2);
    run_queue();
    requests = sent();
    ASSERT_EQ(requests.size(), 1u) << log().text();
    EXPECT_EQ(requests[0]->type, Kez_Command_Type::SHELF_REMOVE);
    EXPECT_EQ(requests[0]->data.shelf_remove.asset_ids, std::vector<uint32_t>{hero_});
    EXPECT_TRUE(client_->shelves_to_release.empty());
}

} // namespace
