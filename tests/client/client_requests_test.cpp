// Sending requests on a client whose connection is pumped by hand: numbering, the pending list and when it is
// flushed, the heartbeat, and aborting a shelve.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client_test_support.h"

using Type = Kez_Command_Type;
using State = Kez_Connection_State;

// The id returned by a push comes from the client's own counter, which outlives a connection,
// while client_request_id is copied from the queue's current request. The first push therefore
// gets id 1 and carries 7.
TEST(Client_Requests, IdsStartAtOneAndKeepGrowingAcrossAReconnection) {
    Hand_Client client;
    Kez_Command_Request first = test_request(Type::SERVER_STATS);
    client->request_queue.current_request_id = 7;
    // The clock is pinned so that the creation time can be compared exactly: the 12.5 given here
    // is the value found in time_created. It is released right after the push, as the later steps
    // do not look at time.
    clock_set(timestamp_from_unix(1'700'000'000), 12.5);
    EXPECT_EQ(kez_client_push_request(*client, first), 1u);
    clock_release();
    ASSERT_EQ(client.written().size(), 1u);
    EXPECT_EQ(client.written()[0]->client_request_id, 7u);
    EXPECT_EQ(client.written()[0]->time_created, 12.5);
    EXPECT_TRUE(client->is_working);

    // Dropping the connection must not restart the numbering: the next two pushes get 2 and 3, so
    // an id is not used twice by this client.
    client.disconnect();
    client.set_state(State::AUTHENTICATED);
    Kez_Command_Request second = test_request(Type::SERVER_STATS);
    Kez_Command_Request third = test_request(Type::SERVER_STATS);
    EXPECT_EQ(kez_client_push_request(*client, second), 2u);
    EXPECT_EQ(kez_client_push_request(*client, third), 3u);
    // A size of 2 shows that the request written before the disconnect is no longer listed, which
    // makes index 1 the third push.
    ASSERT_EQ(client.written().size(), 2u);
    EXPECT_EQ(client.written()[1]->id, 3u);
}

// Mended: a request pushed before the login waits for AUTHENTICATED instead of being refused (and lost) while the
// connection authenticates.
TEST(Client_Requests, ARequestPushedWhileConnectingWaitsForTheLogin) {
    Hand_Client client(State::CONNECTING);
    Kez_Command_Request stats = test_request(Type::SERVER_STATS);
    kez_client_push_request(*client, stats);
    // Nothing goes out yet, but the push has left its entry on the pending list, where a later
    // flush can find it.
    EXPECT_TRUE(client.written().empty());
    EXPECT_EQ(client->requests.entries.size(), 1u);

    client.set_state(State::AUTHENTICATING);
    // The login request is pushed after the stats request, yet it is the only one the flush may
    // write in AUTHENTICATING. The stats entry has to survive that flush.
    kez_client_login_start(*client);
    kez_client_handle_requests(*client);
    EXPECT_EQ(client.written_types(), std::vector<Type>{Type::LOGIN_START});
    EXPECT_EQ(client->requests.entries.size(), 1u);

    client.set_state(State::AUTHENTICATED);
    kez_client_handle_requests(*client);
    EXPECT_EQ(client.written_types(), (std::vector<Type>{Type::LOGIN_START, Type::SERVER_STATS}));
    // Once everything pending is written, the list is emptied and its index goes back to 0
    // together. An index left behind would make the next flush start past new entries.
    EXPECT_TRUE(client->requests.entries.empty());
    EXPECT_EQ(client->requests.current_index, 0);
    EXPECT_EQ(client.log.text().find("Cannot push request"), std::string::npos) << client.log.text();
}

TEST(Client_Requests, LoginRequestsGoAheadOfRequestsWaitingForTheLogin) {
    Hand_Client client(State::CONNECTING);
    Kez_Command_Request stats = test_request(Type::SERVER_STATS);
    kez_client_push_request(*client, stats);
    // Pushed second and while still CONNECTING, so both requests wait and the login sits behind
    // the stats request in the list.
    kez_client_login_start(*client);
    EXPECT_EQ(client->requests.entries.size(), 2u);

    client.set_state(State::AUTHENTICATING);
    kez_client_handle_requests(*client);
    EXPECT_EQ(client.written_types(), std::vector<Type>{Type::LOGIN_START});
    // The login is taken out from behind the stats request, which stays as entry 0 and is still to
    // be sent. A flush that stopped at the first entry it may not write would never log in.
    ASSERT_EQ(client->requests.entries.size(), 1u);
    EXPECT_EQ(client->requests.entries[0].type, Type::SERVER_STATS);
}

TEST(Client_Requests, PendingRequestsLeaveInOrderAsRoomAppears) {
    Hand_Client client(State::CONNECTING);
    for (int i = 0; i < 3; i++) {
        Kez_Command_Request request = test_request(Type::SERVER_STATS);
        kez_client_push_request(*client, request);
    }
    client.set_state(State::AUTHENTICATED);
    // Leaves room for a single request among those awaiting an answer, so each flush below can
    // write just one of the three.
    client.fill_awaiting(1);
    // Taken as the baseline: three requests are written and three answers arrive below, so the
    // count has to end where it began.
    const int64_t fillers = client.connection().requests.count;

    // The pass number doubles as the expected id, since the three pushes were numbered 1, 2 and 3
    // and must leave in that order.
    for (uint64_t pass = 1; pass <= 3; pass++) {
        kez_client_handle_requests(*client);
        std::vector<Kez_Command_Request *> written = client.written();
        ASSERT_EQ(written.back()->id, pass);
        const bool last = pass == 3;
        EXPECT_EQ(client->requests.entries.empty(), last) << pass;
        // The index moves past written entries while the list stays non-empty: it reads 1, then 2,
        // and falls back to 0 when the third request empties the list.
        EXPECT_EQ(client->requests.current_index, last ? 0 : static_cast<int64_t>(pass)) << pass;
        // One answer makes room for the next.
        client.answer_oldest();
    }
    EXPECT_EQ(client.connection().requests.count, fillers);
}

TEST(Client_Requests, ALoginLeftPendingByAClosedConnectionIsNeverWritten) {
    Hand_Client client(State::AUTHENTICATING);
    client.connection().user_id = 4;
    // With no room left among the awaiting requests, the login cannot be written and stays on the
    // pending list, which is the situation this test needs.
    client.fill_awaiting(0);
    kez_client_login(*client, {});
    ASSERT_EQ(client->requests.entries.size(), 1u);

    // The connection closes; the next connection attempt (nobody listens there) drops it.
    client.disconnect();
    // A free loopback port makes the attempt fail without a server. The failure is counted, and
    // the old login is dropped even though no connection comes about.
    client->port = std::to_string(free_loopback_port());
    kez_client_connect(*client);
    EXPECT_TRUE(client->requests.entries.empty());
    EXPECT_EQ(client->times_failed_reconnection, 1);

    // AUTHENTICATING is the state in which a login may be written, so an empty result here proves
    // that the entry is gone and not just held back by the state.
    client.set_state(State::AUTHENTICATING);
    kez_client_handle_requests(*client);
    EXPECT_TRUE(client.written().empty());
}

TEST(Client_Requests, HeartbeatOnlyAfterTwoMinutesOfSilence) {
    Hand_Client client;
    clock_set(timestamp_from_unix(1'700'000'000), 100);
    Kez_Command_Request first = test_request(Type::SERVER_STATS);
    // This push starts the silence being measured, at 100 on the pinned clock.
    kez_client_push_request(*client, first);
    // A request every 100 s keeps the connection busy enough.
    for (int i = 0; i < 5; i++) {
        // Each step ends 100 s after the previous push, under the 120 s limit, and then pushes
        // again, which restarts the count. Answering one request per step keeps the awaiting list
        // from growing.
        clock_advance(100);
        EXPECT_FALSE(kez_client_is_heartbeat_due(*client)) << i;
        Kez_Command_Request request = test_request(Type::SERVER_STATS);
        kez_client_push_request(*client, request);
        client.answer_oldest();
    }
    // The last push was at 100 + 5 × 100 = 600. At 719 the silence is 119 s and no heartbeat is
    // due; at 720 it is exactly 120 s and one is, so the limit itself counts as due.
    clock_advance(119);
    EXPECT_FALSE(kez_client_is_heartbeat_due(*client));
    clock_advance(1);
    ASSERT_TRUE(kez_client_is_heartbeat_due(*client));
    // The heartbeat is a notification, not a request, so it is looked for in the outgoing bytes
    // and not among the written requests.
    const int64_t before = client.outgoing_bytes();
    kez_client_push_heartbeat_notification(*client);
    EXPECT_GT(client.outgoing_bytes(), before);
    // Writing the heartbeat counts as traffic and restarts the silence, so it is not due again at
    // once, nor 60 s later.
    EXPECT_FALSE(kez_client_is_heartbeat_due(*client));
    clock_advance(60);
    EXPECT_FALSE(kez_client_is_heartbeat_due(*client));
    clock_release();
}

TEST(Client_Requests, NoHeartbeatBeforeTheLogin) {
    Hand_Client client(State::CONNECTING);
    const int64_t before = client.outgoing_bytes();
    // Unlike a request, a heartbeat pushed before the login is not kept for later: no bytes are
    // added and no notification is left pending.
    kez_client_push_heartbeat_notification(*client);
    EXPECT_EQ(client.outgoing_bytes(), before);
    EXPECT_TRUE(client.connection().notifications.entries.empty());
}

// ---- shelve abort ---------------------------------------------------------------------------------------------------

namespace {

// Three shelves (ids 1, 2, 3) of workspace changelists 1, 2, 3, each SHELVING with two files waiting for upload.
struct Shelving_Client {
    Hand_Client client;
    // Sized once, up front, because the shelves keep plain pointers into this vector. Growing it
    // later could move the files and leave those pointers dangling.
    std::vector<Kez_Workspace_File> files = std::vector<Kez_Workspace_File>(6);

    explicit Shelving_Client(State state) : client(state) {
        client->state = Kez_Client_State::SHELVING;
        for (int32_t i = 1; i <= 3; i++) {
            Kez_Workspace_Changelist ws_cl;
            ws_cl.id = i;
            ws_cl.state = Kez_Workspace_Changelist_State::SHELVING;
            client->workspace.ws_changelists.push_back(std::move(ws_cl));
            Kez_Changelist_Shelve shelve;
            shelve.id = static_cast<uint64_t>(i);
            shelve.ws_cl_id = i;
            shelve.assets_to_revert = {7, 8};
            for (size_t f = 0; f < 2; f++) {
                // Shelve i takes the slots (i - 1) * 2 and the one after: shelve 1 has files 0 and
                // 1, shelve 2 has 2 and 3, shelve 3 has 4 and 5.
                Kez_Workspace_File &file = files[static_cast<size_t>(i - 1) * 2 + f];
                file.state = Kez_Workspace_File_State::WAITING_UPLOAD;
                // Half done, so that an untouched file (0.5) can be told from one the abort has
                // reset (1.0).
                file.state_progress = 0.5f;
                shelve.ws_files.push_back(&file);
            }
            client.connection().shelves_in_progress.push_back(std::move(shelve));
        }
    }
    // Returns the ids in the order the connection holds them, so a comparison checks order as well
    // as presence.
    std::vector<uint64_t> shelve_ids() {
        std::vector<uint64_t> ids;
        for (const Kez_Changelist_Shelve &shelve : client.connection().shelves_in_progress) ids.push_back(shelve.id);
        return ids;
    }
};

} // namespace

TEST(Client_Shelve_Abort, AnUnknownIdOnlyWarns) {
    Shelving_Client shelving(State::AUTHENTICATED);
    kez_client_shelve_abort(*shelving.client, 9);
    // The whole log is compared, so the warning must be the only line. No state may change and no
    // request may be sent for an id that is not in progress.
    EXPECT_EQ(shelving.client.log.lines,
              std::vector<std::string>{"Cannot abort shelve in progress with id 9, ignoring shelve abort"});
    EXPECT_EQ(shelving.shelve_ids(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(shelving.client->state, Kez_Client_State::SHELVING);
    EXPECT_TRUE(shelving.client.written().empty());
}

TEST(Client_Shelve_Abort, AbortingTheMiddleShelveKeepsTheOthersInOrder) {
    // The local clean-up has to be the same in both states. Only telling the server depends on
    // being logged in.
    for (State state : {State::AUTHENTICATED, State::AUTHENTICATING}) {
        Shelving_Client shelving(state);
        Kez_Client &client = *shelving.client;
        kez_client_shelve_abort(client, 2);
        EXPECT_EQ(shelving.shelve_ids(), (std::vector<uint64_t>{1, 3}));
        EXPECT_EQ(client.workspace.ws_changelists[1].state, Kez_Workspace_Changelist_State::NONE);
        EXPECT_EQ(client.workspace.ws_changelists[0].state, Kez_Workspace_Changelist_State::SHELVING);
        for (size_t f = 0; f < shelving.files.size(); f++) {
            // Files 2 and 3 belong to shelve 2. The four others must keep both their state and
            // their progress.
            const bool aborted = f == 2 || f == 3;
            EXPECT_EQ(shelving.files[f].state,
                      aborted ? Kez_Workspace_File_State::IDLE : Kez_Workspace_File_State::WAITING_UPLOAD);
            EXPECT_EQ(shelving.files[f].state_progress, aborted ? 1.0f : 0.5f);
        }
        EXPECT_EQ(client.state, Kez_Client_State::IDLE);
        EXPECT_TRUE(shelving.client.log.has(Kez_Log_Level::ERROR, "Shelve with id 2 aborted"));
        std::vector<Kez_Command_Request *> written = shelving.client.written();
        if (state == State::AUTHENTICATED) {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0]->type, Type::SHELVE_ABORT);
            EXPECT_EQ(written[0]->data.shelve_abort.shelve_id, 2u);
        } else {
            // Before the login the abort is neither written nor left pending, so it will not go
            // out after the login either, unlike an ordinary pushed request.
            EXPECT_TRUE(written.empty());
            EXPECT_TRUE(client.requests.entries.empty());
        }
    }
}

TEST(Client_Shelve_Abort, TheLastShelveWithTheIdIsTheOneAborted) {
    Shelving_Client shelving(State::AUTHENTICATED);
    // Shelves 1 and 3 now share the id 3. The abort must take the one at the end, and since the
    // ids no longer tell them apart, the remaining ones are recognised by their workspace
    // changelists, 1 and 2.
    shelving.client.connection().shelves_in_progress[0].id = 3;
    kez_client_shelve_abort(*shelving.client, 3);
    std::vector<Kez_Changelist_Shelve> &left = shelving.client.connection().shelves_in_progress;
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].ws_cl_id, 1);
    EXPECT_EQ(left[1].ws_cl_id, 2);
}
