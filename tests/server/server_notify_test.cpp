// Notifications both ways on a server in the test's own process: who each sender reaches (connections placed on
// projects and branches by hand), the full lock list split over notifications, what the server does with the
// notifications clients send, and the heartbeat that keeps a real TLS connection open across the silence limit (the
// clock seam moves the wall clock past it).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Connection.h"
#include "Kez_Lock.h"
#include "Kez_Network_Message.h"
#include "Kez_Notification.h"
#include "Kez_Server.h"
#include "raw_client.h"
#include "server_dispatch_fixture.h"

namespace {

using State = Kez_Connection_State;
using Kind = Kez_Notification_Type;

// Starts each test with one administrator and two projects, where project 1 has a second branch.
// Tests place connections with on(), trigger a sender or the handler, then read what arrived with
// heard().
class Server_Notify : public Server_Dispatch_Test {
protected:
    // The base SetUp runs first because add_user() and server() need the server it prepares.
    void SetUp() override {
        Server_Dispatch_Test::SetUp();
        admin_id_ = add_user(Kez_User_Role::ADMIN, "admin@kez.test");
        Kez_Connection nobody;
        // Ids follow creation order: "Game" becomes project 1 and "Tools" project 2. Tests refer
        // to them by number, so reordering the names would change which project gets the extra
        // branch.
        for (const char *name : {"Game", "Tools"}) {
            Kez_Project_Data data;
            data.name = name;
            ASSERT_EQ(Kez_Command_Error::NONE, kez_server_create_project(&server(), &nobody, data).error);
        }
        // "feature" becomes branch 2 of project 1, next to the branch 1 that the tests already
        // find there. Project 2 gets no such addition.
        ASSERT_EQ(Kez_Command_Error::NONE,
                  kez_server_create_branch(&server(), &nobody, project(1), "feature", 0, Kez_Branch_State::ACTIVE, true)
                      .error);
    }

    // Ids count from one and positions from zero, so project(1) reads position 0. Id 0 must not be
    // passed, because the unsigned subtraction wraps to 4294967295.
    Kez_Project &project(uint32_t id) { return server().project_db.projects.at(id - 1); }
    Kez_Branch &branch(uint32_t project_id, uint32_t branch_id) {
        return project(project_id).branch_db.branches.at(branch_id - 1);
    }
    // A connection of the administrator, placed on a project and branch as its client places it: by a
    // CURRENT_CHANGELIST (the full lock list it brings is read and dropped).
    Kez_Connection *on(uint32_t project_id, uint32_t branch_id, State state = State::AUTHENTICATED) {
        // Connections made here share the administrator's user id, so a test that sees one of them
        // receive another's notification shows that the sender is skipped by connection, not by
        // user.
        Kez_Connection *connection = open(state, admin_id_);
        Kez_Notification placed;
        placed.type = Kind::CURRENT_CHANGELIST;
        placed.data.current_changelist.full_cl_id = {project_id, branch_id, 0};
        kez_server_handle_notification(&server(), connection, &placed);
        // Reading here empties the connection's output. Otherwise the lock list sent on placement
        // would be counted with the first notification a test expects.
        sent(connection);
        return connection;
    }
    // Builds a lock with the given number of distinct requests: lock(4, 2) is for asset 4 and has
    // requests numbered 2 and 3.
    static Kez_Lock lock(uint32_t asset_id, int requests = 0) {
        Kez_Lock made{asset_id, 1, {}};
        for (int i = 0; i < requests; i++)
            made.requests.push_back({static_cast<uint32_t>(i + 2), Kez_Lock_Request_Type::MANUAL});
        return made;
    }
    // Writes straight into the branch's table, so no connection is notified. With count 3 and the
    // default start it fills assets 1, 2 and 3, and replaces locks already stored under those ids.
    void add_locks(Kez_Branch &to, uint32_t count, uint32_t first_asset_id = 1) {
        for (uint32_t id = first_asset_id; id < first_asset_id + count; id++) to.lock_db.locks[id] = lock(id);
    }
    // The notifications the connection was sent since the last look.
    std::vector<Kez_Notification> heard(Kez_Connection *connection) { return notifications_in(sent(connection)); }

    uint32_t admin_id_ = 0;
};

} // namespace

// Runs each sender once and then reads every placed connection, so a notification that reaches too
// many connections fails as surely as one that is missing. The five connections cover the sender
// itself, its branch, another branch of its project, another project and no project.
TEST_F(Server_Notify, EachSenderReachesItsRecipients) {
    Kez_Connection *actor = on(1, 1);
    Kez_Connection *same_branch = on(1, 1);
    Kez_Connection *other_branch = on(1, 2);
    Kez_Connection *other_project = on(2, 1);
    Kez_Connection *nowhere = on(0, 0);
    const std::vector<Kez_Connection *> everyone = {actor, same_branch, other_branch, other_project, nowhere};
    const std::vector<Kez_Lock> locks = {lock(3), lock(4, 2)};
    Kez_Changelist_Entry entry;
    entry.cl_id = 9;
    entry.stable_state = Kez_Stable_State::UNSTABLE;
    entry.edit_time = timestamp_now();
    struct Case {
        std::string name;
        std::function<void()> send;
        Kind kind;
        std::vector<Kez_Connection *> recipients;
        std::function<void(const Kez_Notification_Data &)> check;
    };
    // The user id that the bodies must carry, as the sender's connection belongs to the
    // administrator.
    const uint32_t user = admin_id_;
    const Case cases[] = {
        {"admin log changed", [&] { kez_server_send_admin_log_changed_notification(&server(), actor); },
         Kind::ADMIN_LOG_CHANGED, {same_branch, other_branch, other_project, nowhere},
         [&](const Kez_Notification_Data &d) { EXPECT_EQ(user, d.admin_log_changed.user_id); }},
        {"shutting down",
         [&] {
             // The sender takes no restart or abort argument, so both flags checked below have to
             // come from this stored request. It is cleared right after the send so that no
             // request stays pending on the server.
             server().shutdown_request = {Kez_Server_Shutdown_Type::RESTART, true};
             kez_server_send_shutting_down_notification(&server(), actor);
             server().shutdown_request = {};
         },
         Kind::SHUTTING_DOWN, {same_branch, other_branch, other_project, nowhere},
         [&](const Kez_Notification_Data &d) {
             EXPECT_EQ(user, d.shutting_down.user_id);
             EXPECT_TRUE(d.shutting_down.restarting);
             EXPECT_TRUE(d.shutting_down.abort_pending_requests);
         }},
        {"changelist shelved", [&] { kez_server_send_cl_shelved_notification(&server(), branch(1, 1), 9, actor); },
         Kind::CL_SHELVED, {same_branch, other_branch},
         [&](const Kez_Notification_Data &d) {
             // The ids are compared as one list, so a failure prints them together and shows two
             // swapped fields at once.
             const Kez_Notification_Cl_Shelved &body = d.cl_shelved;
             EXPECT_EQ((std::vector<uint32_t>{1, 1, 9, user}),
                       (std::vector<uint32_t>{body.project_id, body.branch_id, body.cl_id, body.user_id}));
         }},
        {"changelist committed",
         [&] { kez_server_send_cl_committed_notification(&server(), branch(1, 2), 9, actor); }, Kind::CL_COMMITTED,
         {same_branch, other_branch},
         [&](const Kez_Notification_Data &d) {
             // The branch id is 2 although the sender sits on branch 1, so it must come from the
             // branch passed in. The connection on branch 1 hears of the commit too, since the
             // recipients are chosen by project.
             const Kez_Notification_Cl_Committed &body = d.cl_committed;
             EXPECT_EQ((std::vector<uint32_t>{1, 2, 9, user}),
                       (std::vector<uint32_t>{body.project_id, body.branch_id, body.cl_id, body.user_id}));
         }},
        {"committed changelist changed",
         [&] { kez_server_send_committed_cl_changed_notification(server(), project(1), entry, *actor); },
         Kind::COMMITTED_CL_CHANGED, {same_branch, other_branch},
         [&](const Kez_Notification_Data &d) {
             EXPECT_EQ(9u, d.committed_cl_changed.cl_id);
             EXPECT_EQ(entry.edit_time, d.committed_cl_changed.edit_time);
             EXPECT_EQ(Kez_Stable_State::UNSTABLE, d.committed_cl_changed.stable_state);
             EXPECT_EQ(user, d.committed_cl_changed.user_id);
         }},
        {"locks", [&] { kez_server_send_locks_notifications(&server(), branch(1, 1), locks, actor); },
         Kind::LOCK_CHANGES, {same_branch},
         [&](const Kez_Notification_Data &d) {
             // The comparison includes the two requests of the second lock. With clear_locks
             // false, the client adds these changes to its list instead of starting over.
             EXPECT_EQ(locks, d.lock_changes.locks);
             EXPECT_FALSE(d.lock_changes.clear_locks);
             EXPECT_FALSE(d.lock_changes.from_give);
         }},
        {"no locks", [&] { kez_server_send_locks_notifications(&server(), branch(1, 1), {}, actor); },
         Kind::LOCK_CHANGES, {}, {}},
        {"one lock given", [&] { kez_server_send_lock_notifications(&server(), branch(1, 1), locks[1], actor, true); },
         Kind::LOCK_CHANGES, {same_branch},
         [&](const Kez_Notification_Data &d) {
             // The single-lock sender wraps its lock in a list of one, and from_give repeats its
             // last argument. The plural sender above leaves that flag false.
             EXPECT_EQ(std::vector<Kez_Lock>{locks[1]}, d.lock_changes.locks);
             EXPECT_EQ(1u, d.lock_changes.project_id);
             EXPECT_EQ(1u, d.lock_changes.branch_id);
             EXPECT_TRUE(d.lock_changes.from_give);
         }},
    };
    for (const Case &c : cases) {
        c.send();
        for (Kez_Connection *connection : everyone) {
            const bool recipient = std::count(c.recipients.begin(), c.recipients.end(), connection) > 0;
            // Reading also empties the connection, so the next case starts from nothing. This is
            // why non-recipients and the sender are read as well.
            std::vector<Kez_Notification> got = heard(connection);
            // A fatal check, because got[0] is read below and would be out of range if nothing had
            // arrived.
            ASSERT_EQ(recipient ? 1u : 0u, got.size()) << c.name << ", connection " << connection->id;
            // The "no locks" case has an empty check function, and calling that would throw. It
            // has no recipients, so this line skips the call for each connection.
            if (!recipient) continue;
            EXPECT_EQ(c.kind, got[0].type) << c.name;
            c.check(got[0].data);
        }
    }
}

// A push to a connection that has not finished logging in is discarded rather than kept for later.
TEST_F(Server_Notify, AConnectionStillLoggingInLosesWhatIsPushedToIt) {
    Kez_Connection *actor = on(1, 1);
    Kez_Connection *logging_in = on(1, 1, State::AUTHENTICATING);
    kez_server_send_admin_log_changed_notification(&server(), actor);
    EXPECT_TRUE(heard(logging_in).empty());
    // The expected text names ADMIN_LOG_CHANGED, so a line about the lock list from on() cannot
    // satisfy it.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Cannot push notification 'ADMIN_LOG_CHANGED' when the connection state "
                                     "is 'AUTHENTICATING', ignoring",
                                     logging_in->id)))
        << capture().text();
}

TEST_F(Server_Notify, TheFullLockListIsSplitByItsCost) {
    Kez_Connection *client = on(1, 1);
    auto full_list = [&] {
        // The singular name sends one client the complete list of the branch it is on, while
        // kez_server_send_locks_notifications sends given changes to the others on a branch.
        kez_server_send_locks_notification(&server(), client);
        std::vector<Kez_Notification> got = heard(client);
        for (const Kez_Notification &notification : got) {
            EXPECT_EQ(Kind::LOCK_CHANGES, notification.type);
            EXPECT_EQ(1u, notification.data.lock_changes.project_id);
            EXPECT_EQ(1u, notification.data.lock_changes.branch_id);
        }
        return got;
    };

    // Without locks: one empty list that clears the client's.
    std::vector<Kez_Notification> got = full_list();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].data.lock_changes.clear_locks);
    EXPECT_TRUE(got[0].data.lock_changes.locks.empty());

    // 1,361 locks without requests: 1,360 fill one notification.
    add_locks(branch(1, 1), 1361);
    got = full_list();
    // At 48 bytes a lock, 1,360 locks cost 65,280 bytes and fit, while 1,361 cost 65,328 and do
    // not. The first part alone clears the client's list; if the second did too, it would wipe the
    // 1,360 locks just received.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1360u, got[0].data.lock_changes.locks.size());
    EXPECT_TRUE(got[0].data.lock_changes.clear_locks);
    EXPECT_EQ(1u, got[1].data.lock_changes.locks.size());
    EXPECT_FALSE(got[1].data.lock_changes.clear_locks);
    std::vector<uint32_t> ids;
    for (const Kez_Notification &notification : got)
        for (const Kez_Lock &sent_lock : notification.data.lock_changes.locks) {
            // Each lock sent must equal the stored one. Together with the checks below for no
            // repeated id and for 1,361 ids in total, this proves that the split loses and repeats
            // nothing.
            EXPECT_EQ(branch(1, 1).lock_db.locks.at(sent_lock.asset_id), sent_lock);
            ids.push_back(sent_lock.asset_id);
        }
    std::sort(ids.begin(), ids.end());
    // adjacent_find sees only neighbours, so the ids have to be sorted first for it to find
    // repeats.
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
    EXPECT_EQ(1361u, ids.size());

    // A lock with 100 requests costs 848 bytes: with 1,343 plain locks (48 each) the list needs two notifications,
    // the first holding 1,343 of the 1,344 locks wherever the table puts the large one.
    branch(1, 1).lock_db.locks.clear();
    add_locks(branch(1, 1), 1343);
    // Asset 5000 lies outside 1 to 1,343, so this adds a lock instead of replacing one. The total
    // is 64,464 + 848 = 65,312 bytes, just too much for one notification. If the large lock comes
    // early, it and 1,342 plain ones cost 65,264 and fit; if it comes last, the 1,343 plain ones
    // go first.
    branch(1, 1).lock_db.locks[5000] = lock(5000, 100);
    got = full_list();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1343u, got[0].data.lock_changes.locks.size());
    EXPECT_EQ(1u, got[1].data.lock_changes.locks.size());

    // On no project, or on a branch that does not exist: nothing.
    for (Kez_Full_Changelist_Id place : {Kez_Full_Changelist_Id{0, 1, 0}, Kez_Full_Changelist_Id{1, 0, 0},
                                         Kez_Full_Changelist_Id{1, 9, 0}, Kez_Full_Changelist_Id{9, 1, 0}}) {
        // Set directly rather than through the handler, so the only list that could arrive is the
        // one full_list() asks for.
        client->full_cl_id = place;
        EXPECT_TRUE(full_list().empty()) << place.project_id << ":" << place.branch_id;
    }
}

// One client goes through the steps in order, and later steps build on its earlier placement. The
// forged notification comes last because it costs the client its trusted state.
TEST_F(Server_Notify, NotificationsFromClients) {
    // Three locks on branch 2 and none on branch 1 make the two lists distinguishable by size.
    add_locks(branch(1, 2), 3);
    Kez_Connection *client = on(0, 0);
    bool accepted = true;
    // Passes a copy to the handler, which may empty it, keeps the handler's verdict in `accepted`
    // and returns what the client was sent in answer.
    auto handle = [&](Kez_Notification notification) {
        accepted = kez_server_handle_notification(&server(), client, &notification);
        EXPECT_TRUE(notification.data.lock_changes.locks.empty()) << "what the record held is released";
        return heard(client);
    };
    auto current_changelist = [](Kez_Full_Changelist_Id id) {
        Kez_Notification notification;
        notification.type = Kind::CURRENT_CHANGELIST;
        notification.data.current_changelist.full_cl_id = id;
        return notification;
    };

    // Each current changelist replaces all three ids and brings the full lock list of its branch.
    std::vector<Kez_Notification> got = handle(current_changelist({1, 2, 40}));
    // The changelist id is stored as sent, although nothing in this test creates a changelist 40.
    EXPECT_EQ((Kez_Full_Changelist_Id{1, 2, 40}), client->full_cl_id);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(3u, got[0].data.lock_changes.locks.size());
    got = handle(current_changelist({1, 1, 7}));
    EXPECT_EQ((Kez_Full_Changelist_Id{1, 1, 7}), client->full_cl_id);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].data.lock_changes.locks.empty());
    // The list is empty but still has to be sent, since it removes the three locks of branch 2
    // that the client was given before.
    EXPECT_TRUE(got[0].data.lock_changes.clear_locks);
    // Project 0: off every list, no lock list.
    EXPECT_TRUE(handle(current_changelist({0, 2, 0})).empty());
    EXPECT_EQ((Kez_Full_Changelist_Id{0, 2, 0}), client->full_cl_id);
    // The client still has branch id 2, the same as the branch shelved on. Hearing nothing shows
    // that matching the branch number without the project is not enough.
    kez_server_send_cl_shelved_notification(&server(), branch(1, 2), 3, on(1, 1));
    EXPECT_TRUE(heard(client).empty());

    // A heartbeat stamps the connection and carries the debugger flag.
    clock_advance(50);
    Kez_Notification heartbeat;
    heartbeat.type = Kind::HEARTBEAT;
    heartbeat.data.heartbeat.is_debugging = true;
    EXPECT_TRUE(handle(heartbeat).empty());
    EXPECT_TRUE(client->is_debugging);
    EXPECT_LT(timestamp_seconds_between(client->time_last_heartbeat, timestamp_now()), 1.0);
    EXPECT_LT(monotonic_seconds() - client->monotonic_last_heartbeat, 1.0);
    EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, tprint("[conn:%] Received heartbeat (debugging)", client->id)));

    // A kind that does not exist: nothing at all.
    const int assertions = capture().assertions();
    // Both counts are taken before the unknown kind is sent. The assertion count is used again
    // after the forged notification.
    const size_t lines = capture().lines.size();
    const Kez_Full_Changelist_Id before = client->full_cl_id;
    Kez_Notification unknown;
    unknown.type = static_cast<Kind>(50);
    EXPECT_TRUE(handle(unknown).empty());
    // An unknown kind is ignored and still counts as accepted, in contrast to the known but
    // misdirected kind below, which is refused.
    EXPECT_TRUE(accepted);
    EXPECT_EQ(lines, capture().lines.size());
    EXPECT_EQ(before, client->full_cl_id);

    // A kind only the server sends: an ERROR line, refused, and the sender no longer trusted; no failed assertion.
    // The lock list it carries is dropped.
    Kez_Notification forged;
    forged.type = Kind::LOCK_CHANGES;
    forged.data.lock_changes.project_id = 1;
    forged.data.lock_changes.branch_id = 1;
    // Asset 77 is not locked in this test, so finding it on branch 1 afterwards could only mean
    // that the forged list was applied. It also gives the release check in handle() something to
    // release.
    forged.data.lock_changes.locks = {lock(77)};
    EXPECT_TRUE(handle(forged).empty());
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Trying to handle a lock changes notification in the server, this should "
                                     "never happen",
                                     client->id)))
        << capture().text();
    EXPECT_EQ(assertions, capture().assertions());
    EXPECT_EQ(0u, branch(1, 1).lock_db.locks.count(77));
    EXPECT_EQ(State::UNTRUSTED, client->state);
}

// The heartbeat over a real connection: the tick drops a connection silent for more than 300 s unless its last
// heartbeat said a debugger holds the client.
class Server_Heartbeat : public Server_Dispatch_Test {
protected:
    // Runs one server step. The frame end is set again on each call, 10 ms ahead of the current
    // time, to match the step length passed to the update.
    Kez_Server_Update_Result tick() {
        app->frame_end_time = monotonic_seconds() + 0.01;
        return kez_server_update(0.01f);
    }
    // Tests the condition before each tick, so one that already holds costs no tick. The condition
    // may do work of its own, as the handshake below does.
    template <class Condition>
    bool tick_until(Condition condition) {
        // Counted in real time, not ticks: the test clock stands still, and the TLS handshake on a busy
        // machine can take far longer than a few thousand empty ticks.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (condition()) return true;
            tick();
        }
        // One last look, so that a condition met by the final tick still counts when the time has
        // run out.
        return condition();
    }
    // Asks the socket for the port it is bound to. The port sits at the same offset in IPv4 and
    // IPv6 addresses, so the cast reads it for either family.
    int listening_port() {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(server().listen_socket.handle, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
    }
    bool heartbeat(Raw_Client &client, bool is_debugging) {
        Kez_Notification notification;
        notification.type = Kind::HEARTBEAT;
        notification.data.heartbeat.is_debugging = is_debugging;
        // The id is fixed at 1, so this helper and dropped() suit a test whose client is the
        // server's first connection.
        const std::string line = tprint("[conn:1] %", is_debugging ? "Received heartbeat (debugging)"
                                                                   : "Received heartbeat");
        // Clearing first means that only a line logged after this send can end the wait. It also
        // limits dropped() to what happened since the last heartbeat.
        capture().clear();
        return client.send(Raw_Client::frame(notification)) &&
               tick_until([&] { return capture().has(Kez_Log_Level::DEBUG, line); });
    }
    bool dropped() {
        return capture().has(Kez_Log_Level::INFO, "[conn:1] Failed to receive a heartbeat, disconnecting client");
    }
};

TEST_F(Server_Heartbeat, ADebuggedClientOutlastsTheSilenceLimit) {
    Raw_Client client;
    ASSERT_TRUE(client.connect(listening_port()));
    ASSERT_TRUE(client.set_up_tls(folder_ + "ssl_certificate.pem"));
    int ret = 1;
    // Client and server share one thread, so the handshake advances by turns: the condition steps
    // the client and the tick steps the server. Once handshake_step() returns 0 it is not called
    // again.
    ASSERT_TRUE(tick_until([&] {
        if (ret != 0) ret = client.handshake_step();
        return ret == 0 && server().client_connections.size() == 1 &&
               server().client_connections[0]->state == State::AUTHENTICATING;
    }));
    // Logged in, as far as the tick is concerned.
    Kez_Connection *connection = server().client_connections[0].get();
    // Sets the state by hand, with no LOGIN exchange. The pointer is borrowed from the server's
    // list and must not be used after the tick that drops the connection.
    connection->state = State::AUTHENTICATED;
    connection->user_id = add_user(Kez_User_Role::NORMAL, "someone@kez.test");

    ASSERT_TRUE(heartbeat(client, true));
    EXPECT_TRUE(connection->is_debugging);
    // More than three times the limit, so without the debugger flag this tick would drop the
    // connection.
    clock_advance(1000);
    tick();
    ASSERT_EQ(1u, server().client_connections.size());
    EXPECT_FALSE(dropped());

    // Without the flag the limit applies again, counted from this heartbeat.
    ASSERT_TRUE(heartbeat(client, false));
    // 299 seconds stay under the limit of 300, and the 2 added below make 301. Had the earlier
    // 1,000 seconds still counted, the first of these two ticks would already drop the client.
    clock_advance(299);
    tick();
    ASSERT_EQ(1u, server().client_connections.size()) << capture().text();
    clock_advance(2);
    tick();
    EXPECT_TRUE(dropped()) << capture().text();
    EXPECT_TRUE(server().client_connections.empty());
}
