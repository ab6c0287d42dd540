// What an idle client does on its own, on a hand-pumped client run by the real tick: the changelist sync queries, the
// statistics polling, and the branch switch that a created branch may ask for.
#include <gtest/gtest.h>

#include "Kez_App.h"
#include "client_metadata_test_support.h"

using Level = Kez_Log_Level;
using Type = Kez_Command_Type;

namespace {

// Calls the idle work functions directly and reads what they wrote to a connection that is
// answered by hand. For changelists, a test pushes ids into the database's queues, runs work()
// once and looks at written(), where a request stays until it is answered. Polling and branch
// switches go through the client's request queue instead: a queued request turns into commands
// when the queue is processed, and it leaves the queue in a later step.
struct Idle_Client : Mirror_Client {
    Idle_Client() {
        app->frame_end_time = 1e18;  // no deadline unless a test sets one
        // The entry of changelist n sits at index n - 1, so changelist 10 is cl_entries[9]. Ids
        // above 3000 have no entry.
        for (uint32_t id = 1; id <= 3000; id++) project().cl_db.cl_entries.push_back(test_committed_entry(id));
    }
    Kez_Changelist_Db &db() { return project().cl_db; }
    // One pass of the changelist work alone, without the rest of the tick.
    void work() { kez_client_handle_cls_ids_need_sync(*client, project()); }
};

} // namespace

TEST(Client_Cl_Queries, QueriesGoOutInBatchesInQueueOrder) {
    Idle_Client c;
    // The first two ids go in swapped (2, 1, 3, 4, ...), so sending them sorted would be noticed.
    // 2721 ids are one more than a batch of 2720 holds, which leaves exactly one for the second
    // request.
    for (uint32_t id = 1; id <= 2721; id++) c.db().cl_ids_need_query.push(id <= 2 ? 3 - id : id);
    c.db().cl_ids_need_query.push(9999);  // no entry: dropped
    c.work();
    std::vector<Kez_Command_Request *> written = c.client.written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]->type, Type::QUERY_CLS);
    ASSERT_EQ(written[0]->data.query_cls.cls.size(), 2720u);
    EXPECT_EQ(written[0]->data.query_cls.cls[0].cl_id, 2u);
    EXPECT_EQ(written[0]->data.query_cls.cls[1].cl_id, 1u);
    // Index 1 is changelist 2, the first in the queue: the query carries the edit time of the
    // local entry.
    EXPECT_TRUE(written[0]->data.query_cls.cls[0].edit_time == c.db().cl_entries[1].edit_time);
    EXPECT_EQ(written[0]->data.query_cls.project_id, 1u);
    ASSERT_EQ(written[1]->data.query_cls.cls.size(), 1u);
    EXPECT_EQ(written[1]->data.query_cls.cls[0].cl_id, 2721u);
    EXPECT_EQ(c.db().cl_ids_need_query.count(), 0);

    // Only ids without an entry: nothing is sent.
    c.client.answer_oldest();
    // Both batches are now answered and written() is empty, so the check below speaks for id 5000
    // alone.
    c.client.answer_oldest();
    c.db().cl_ids_need_query.push(5000);
    c.work();
    EXPECT_TRUE(c.client.written().empty());
}

TEST(Client_Cl_Queries, SyncsOnlyCommittedChangelists) {
    Idle_Client c;
    c.db().cl_entries[9].commit_id = 0;  // changelist 10 is not committed
    // Of these four, 10 is uncommitted and 0 and 4000 have no entry, which leaves 11.
    for (uint32_t id : {10u, 11u, 0u, 4000u}) c.db().cl_ids_need_sync.push(id);
    c.work();
    std::vector<Kez_Command_Request *> written = c.client.written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]->type, Type::SYNC_COMMITTED_CL);
    EXPECT_EQ(written[0]->data.sync_committed_cl.cl_id, 11u);
    EXPECT_EQ(written[0]->data.sync_committed_cl.project_id, 1u);
    EXPECT_TRUE(written[0]->data.sync_committed_cl.edit_time == c.db().cl_entries[10].edit_time);
}

TEST(Client_Cl_Queries, WithoutRoomOrConnectionOnlyContentFlagsAreRebuilt) {
    // Two reasons for sending nothing: no connection, or a connection whose places for awaited
    // requests are all taken.
    for (bool disconnected : {true, false}) {
        SCOPED_TRACE(disconnected);
        Idle_Client c;
        if (disconnected) {
            c.client.disconnect();
        } else {
            c.client.fill_awaiting(0);
        }
        // Taken after the setup, because the full connection already awaits requests while the
        // disconnected one may not.
        const int64_t awaited = c.client->connection.requests.count;
        c.db().cl_ids_need_query.push(1);
        c.db().cl_ids_need_sync.push(2);
        Kez_Changelist cl = test_committed_cl(3);
        kez_project_add_cl(c.project(), cl);
        c.db().cl_ids_need_rebuild_content_flags.push(3);
        c.db().cl_ids_need_rebuild_content_flags.push(2999);  // no file: skipped
        // Cleared so that the last check proves this pass set it.
        c.client->is_working = false;
        c.work();
        EXPECT_EQ(c.client->connection.requests.count, awaited);
        // Ids that could not be sent stay queued for a later pass. The rebuild queue needs no
        // server, so it empties, including the id that was skipped.
        EXPECT_EQ(c.db().cl_ids_need_query.count(), 1);
        EXPECT_EQ(c.db().cl_ids_need_sync.count(), 1);
        EXPECT_EQ(c.db().cl_ids_need_rebuild_content_flags.count(), 0);
        EXPECT_TRUE(c.client->is_working);
    }
}

TEST(Client_Cl_Queries, TheDeadlineStopsTheWork) {
    Idle_Client c;
    for (uint32_t id = 1; id <= 10; id++) c.db().cl_ids_need_sync.push(id);
    // A deadline already in the past, set after the constructor has put its far one in place. Not
    // even the first id is taken, and all ten stay queued.
    app->frame_end_time = 0;
    c.work();
    EXPECT_TRUE(c.client.written().empty());
    EXPECT_EQ(c.db().cl_ids_need_sync.count(), 10);
}

TEST(Client_Cl_Queries, AnEditedAnswerLeadsToOneSync) {
    Idle_Client c;
    c.db().cl_ids_need_query.push(7);
    c.work();
    ASSERT_EQ(c.client.written_types(), std::vector<Type>{Type::QUERY_CLS});
    Kez_Command_Response answer;
    // The entry reports changelist 7 as edited, which puts it in the queue of changelists to sync.
    answer.data.query_cls.entries = {{7, Kez_Stable_State::UNKNOWN, true}};
    test_answer(c.client, std::move(answer));
    // The answer itself sends no sync; this next pass does. Comparing the whole list of types also
    // shows that the query is not repeated.
    c.work();
    ASSERT_EQ(c.client.written_types(), std::vector<Type>{Type::SYNC_COMMITTED_CL});
    EXPECT_EQ(c.client.written()[0]->data.sync_committed_cl.cl_id, 7u);
}

TEST(Client_Server_Stats_Polling, AsksAgainThreeSecondsAfterTheLastLeft) {
    Mirror_Client c;
    // The clock stands still from here and moves by clock_advance alone, so the three seconds can
    // be measured exactly.
    clock_set(timestamp_from_unix(1'800'000'000), 100);
    // The tick's order for an authenticated client (a connection pumped by hand cannot run the whole tick): the
    // polling, then one queue step when no answer is awaited.
    const auto tick = [&] {
        kez_client_poll_server_stats(*c.client);
        if (c.client->connection.requests.count == 0 && !c.client->request_queue.requests.empty())
            kez_client_process_queued_requests(*c.client);
    };
    tick();
    EXPECT_TRUE(c.client->request_queue.requests.empty());  // nobody subscribed

    c.client->server_stats_tracker.num_subscribers = 1;
    // One tick is enough to send: the poll queues the request and the queue step after it writes
    // it.
    tick();
    ASSERT_EQ(c.client.written_types(), std::vector<Type>{Type::SERVER_STATS});
    EXPECT_FALSE(c.client.written()[0]->data.server_stats.print);
    test_answer(c.client, {});
    tick();  // the finished request leaves the queue
    tick();  // and the tracker learns it
    EXPECT_EQ(c.client->server_stats_tracker.request_tracker.state, Kez_Request_State::DONE);
    // 2.9 seconds fall short of the pause, and 0.2 more make 3.1, which passes it. The ticks in
    // between take no time on the held clock.
    clock_advance(2.9);
    tick();
    EXPECT_TRUE(c.client->request_queue.requests.empty());
    EXPECT_TRUE(c.client.written().empty());
    clock_advance(0.2);
    tick();
    EXPECT_EQ(c.client.written_types(), std::vector<Type>{Type::SERVER_STATS});
    // Hands the clock back, so that the tests after this one do not run on a stopped one.
    clock_release();
}

TEST(Client_Server_Stats_Polling, WaitsWhileItsRequestIsQueued) {
    Mirror_Client c;
    c.client->server_stats_tracker.num_subscribers = 1;
    kez_client_poll_server_stats(*c.client);
    ASSERT_EQ(c.client->request_queue.requests.size(), 1u);
    // The tracker carries the id of the queued request, which is how the poller recognises its own
    // request later.
    const Kez_Request_Tracker tracker = c.client->server_stats_tracker.request_tracker;
    EXPECT_EQ(tracker.state, Kez_Request_State::CREATED);
    EXPECT_EQ(tracker.id, c.client->request_queue.requests[0].id);
    // The queue is never processed here, so the request stays unfinished and further polls must
    // not add a second one.
    kez_client_poll_server_stats(*c.client);
    kez_client_poll_server_stats(*c.client);
    EXPECT_EQ(c.client->request_queue.requests.size(), 1u);
}

TEST(Client_Switch_Branch, RefusalsAndTheSwitchABranchAddAsksFor) {
    struct Case {
        std::string project;
        std::string branch;
        std::string line;
    };
    // A number is looked up as an id, other text as a name. The last case finds project Game from
    // "game", so the project name matches without regard to case.
    const Case cases[] = {
        {"7", "1", "No project with id 7"},
        {"Nope", "1", "No project with name Nope"},
        {"1", "9", "No branch with id 9 in project Game"},
        {"game", "nope", "No branch with name nope in project Game"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.line);
        // A new client per case, so that index 0 is the request of this case.
        Mirror_Client c;
        kez_client_queue_switch_branch(*c.client, test.project, test.branch);
        kez_client_process_queued_requests(*c.client);
        EXPECT_TRUE(c.client.log.has(Level::ERROR, test.line)) << c.client.log.text();
        // A refused switch counts as finished, so it does not hold up the queue.
        EXPECT_EQ(c.client->request_queue.requests[0].state, Kez_Queued_Request_State::FINISHED);
    }

    Mirror_Client c;
    Kez_Branch feature;
    feature.data.id = 2;
    feature.data.name = "feature";
    // The branch has to be in the client's copy of the project first, because the switch looks up
    // id 2 there and would otherwise be refused like branch 9 above.
    kez_project_add_branch(c.project(), feature);
    // The last field of the request, true, asks for the switch once the branch exists. The second
    // function puts the new branch id 2 into the answer.
    test_round_trip(c.client, test_request_with(Type::BRANCH_ADD, [](auto &data) {
                        data.branch_add = {1, "feature", 0, Kez_Branch_State::ACTIVE, true};
                    }),
                    [](auto &data) { data.branch_add.branch_id = 2; });
    // The switch is queued with both ids as text, the same form a typed command uses.
    const Kez_Queued_Request *sw =
        kez_client_request_queue_get(*c.client, Kez_Queued_Request_Type::SWITCH_BRANCH, false);
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->data.switch_branch.project_id_or_name, "1");
    EXPECT_EQ(sw->data.switch_branch.branch_id_or_name, "2");
    // Run the queue the way the idle tick does, answering the admin-log sync it sends first and its project sync.
    for (int i = 0; i < 10 && !c.client->request_queue.requests.empty(); i++) {
        kez_client_process_queued_requests(*c.client);
        // Answers what the step sent before the queue goes on: a project sync gets one part, any
        // other request an empty admin log.
        while (c.client->connection.requests.count > 0) {
            if (c.client.written()[0]->type == Type::PROJECT_SYNC) {
                test_answer_sync(c.client, test_sync_part(1, 0, true));
            } else {
                test_answer_admin_log(c.client, {}, 0);
            }
        }
    }
    EXPECT_EQ(c.client->workspace.branch_id, 2u);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Switched branch. Current branch Game:feature")) << c.client.log.text();
}
