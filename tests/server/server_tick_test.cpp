// The server's tick in the test's own process, with a settable running clock: accepting, the time limits of a
// connection's turn, hostile messages, closing in the middle of a pass, the connection lists and the counts a login
// leaves behind.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Server_Workers.h"
#include "log_capture.h"
#include "raw_client.h"
#include "server_test_fixture.h"

namespace {

class Server_Tick_Test : public Server_Test {
protected:
    void SetUp() override {
        Server_Test::SetUp();
        ASSERT_TRUE(start());
        // The clock runs, so that passes over busy connections still reach the tick's deadline.
        clock_set_running(timestamp_now(), 1000);
    }

    Kez_Server_Update_Result tick(float delta_time = 0.01f) {
        app_.frame_end_time = monotonic_seconds() + 0.01;
        return kez_server_update(delta_time);
    }
    // Ticks until `condition` holds (at most 2,000 ticks).
    template <class Condition>
    // Waits on real time, not on a number of ticks: on a loaded machine the peer's bytes can take many ticks.
    bool tick_until(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            tick();
        }
        return condition();
    }
    std::vector<std::unique_ptr<Kez_Connection>> &connections() { return server().client_connections; }
    int port() const { return std::stoi(port_text_); }

    // A connection added by hand, without a socket.
    Kez_Connection *add_connection(uint64_t id, Kez_Connection_State state, uint32_t user_id = 0) {
        std::unique_ptr<Kez_Connection> connection = kez_connection_create();
        connection->id = id;
        connection->state = state;
        connection->user_id = user_id;
        connection->time_connected = timestamp_now();
        connection->monotonic_connected = monotonic_seconds();
        connection->time_last_heartbeat = timestamp_now();
        connection->monotonic_last_heartbeat = monotonic_seconds();
        connections().push_back(std::move(connection));
        return connections().back().get();
    }

    // A TLS client whose handshake with the server has completed (the server's side AUTHENTICATING).
    bool connect_tls(Raw_Client &client) {
        if (!client.connect(port()) || !client.set_up_tls(folder_ + "ssl_certificate.pem")) return false;
        int ret = 1;
        return tick_until([&] {
            if (ret != 0) ret = client.handshake_step();
            return ret == 0 && !connections().empty() &&
                   connections().back()->state == Kez_Connection_State::AUTHENTICATING;
        });
    }
};

std::string lines_of(const Log_Capture &capture, Kez_Log_Level level) {
    std::string text;
    for (size_t i = 0; i < capture.lines.size(); i++)
        if (capture.levels[i] == level) text += capture.lines[i] + "\n";
    return text;
}

} // namespace

TEST_F(Server_Tick_Test, WithoutConnectionsOnePassAndIdle) {
    Kez_Server_Update_Result result = tick();
    EXPECT_TRUE(result.is_idle);
    EXPECT_FALSE(result.exit);
    EXPECT_GE(result.update_time, 0);
}

TEST_F(Server_Tick_Test, OneTickAcceptsEveryPendingConnection) {
    constexpr int PENDING = 6;
    Raw_Client clients[PENDING];
    // A finished connect is waiting in the listening socket's queue.
    for (Raw_Client &client : clients) ASSERT_TRUE(client.connect(port()));
    Log_Capture capture;
    tick();
    ASSERT_EQ(static_cast<size_t>(PENDING), connections().size()) << capture.text();
    for (int i = 0; i < PENDING; i++) {
        EXPECT_EQ(static_cast<uint64_t>(i + 1), connections()[static_cast<size_t>(i)]->id);
        EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, tprint("[conn:%] Accepted new connection from 127.0.0.1", i + 1)));
    }
}

TEST_F(Server_Tick_Test, ConnectingTooLongIsUntrustedThenClosed) {
    Raw_Client client;
    ASSERT_TRUE(client.connect(port()));
    Log_Capture capture;
    ASSERT_TRUE(tick_until([&] { return !connections().empty(); }));
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "[conn:1] Accepted new connection from 127.0.0.1")) << capture.text();
    Kez_Connection *connection = connections()[0].get();
    EXPECT_EQ(Kez_Connection_State::CONNECTING, connection->state);
    EXPECT_EQ(Kez_Socket_Type::SSL, connection->socket.type);

    // The limit is measured on the monotonic clock: the wall clock stepped on by an hour drops nobody.
    clock_set_running(timestamp_add_seconds(timestamp_now(), 3600), monotonic_seconds());
    tick();
    EXPECT_EQ(Kez_Connection_State::CONNECTING, connection->state);
    clock_advance(19.9);
    tick();
    EXPECT_EQ(Kez_Connection_State::CONNECTING, connection->state);
    clock_advance(0.2);
    tick();
    EXPECT_EQ(Kez_Connection_State::UNTRUSTED, connection->state);
    clock_advance(1.9);
    tick();
    ASSERT_EQ(1u, connections().size());
    clock_advance(0.1);
    tick();
    EXPECT_TRUE(connections().empty());
    std::string expected = "[conn:1] Client not authenticated from 127.0.0.1:" + std::to_string(client.local_port()) +
                           " disconnected";
    EXPECT_TRUE(capture.has(Kez_Log_Level::WARN, expected)) << capture.text();
    EXPECT_TRUE(wait_until([&] { return !client.is_open(); }, 5));
}

TEST_F(Server_Tick_Test, AuthenticatingTooLongIsUntrustedThenClosed) {
    Raw_Client client;
    ASSERT_TRUE(connect_tls(client));
    Kez_Connection *connection = connections()[0].get();
    clock_advance(59.5);
    tick();
    EXPECT_EQ(Kez_Connection_State::AUTHENTICATING, connection->state);
    clock_advance(1);
    tick();
    EXPECT_EQ(Kez_Connection_State::UNTRUSTED, connection->state);
    clock_advance(2);
    tick();
    EXPECT_TRUE(connections().empty());
}

TEST_F(Server_Tick_Test, HostileMessagesCloseTheConnection) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    Kez_Command_Response response;
    response.type = Kez_Command_Type::LOGIN_START;
    Kez_Command_Request request;
    request.id = 1;
    request.type = Kez_Command_Type::LOGIN_START;
    std::vector<uint8_t> request_body = Raw_Client::frame(request);
    request_body.erase(request_body.begin(), request_body.begin() + KEZ_NETWORK_MESSAGE_HEADER_SIZE);
    const std::string corrupt = "Received corrupt message from client. Assuming it's compromised, diconnecting";
    const Case cases[] = {
        {"not a frame", {'h', 'e', 'l', 'l', 'o', ',', ' ', 'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e'}, corrupt},
        {"response", Raw_Client::frame(response),
         "Received a response command from client. Assuming it's compromised, diconnecting"},
        {"type INVALID", Raw_Client::frame_of_type(0, request_body),
         "Received network message with invalid type (INVALID) from client. Assuming it's compromised, disconnecting"},
    };
    uint64_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Raw_Client client;
        ASSERT_TRUE(connect_tls(client));
        id++;
        Log_Capture capture;
        ASSERT_TRUE(client.send(c.bytes));
        ASSERT_TRUE(tick_until([&] { return connections().empty(); }));
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "[conn:" + std::to_string(id) + "] " + c.error))
            << capture.text();
        // The loopback address is never blacklisted.
        EXPECT_TRUE(server().firewall.blacklist.empty());
        EXPECT_TRUE(wait_until([&] { return !client.is_open(); }, 5));
    }

    // A valid request is queued for the dispatcher, which answers it in the same tick: a tick that finds the frame
    // waiting in its socket sends the answer before it ends, rather than leaving it for the next tick.
    Raw_Client client;
    ASSERT_TRUE(connect_tls(client));
    Kez_Connection *connection = connections()[0].get();
    const int64_t answered_before = server().stats.network_sent_bytes;
    ASSERT_TRUE(client.send(Raw_Client::frame(request)));
    pollfd arrived{connection->socket.handle, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&arrived, 1, 30'000));
    tick();
    ASSERT_EQ(1u, connections().size());
    EXPECT_EQ(0, connection->requests.count);
    EXPECT_GT(server().stats.network_sent_bytes, answered_before);
    EXPECT_FALSE(kez_network_has_outgoing_bytes(connection->socket));
    // The request's bytes (the handshake's own do not pass through the rings).
    EXPECT_GE(server().stats.network_received_bytes, static_cast<int64_t>(Raw_Client::frame(request).size()));
}

TEST_F(Server_Tick_Test, LatePassIsSkippedButTrafficHistoryAdvances) {
    Raw_Client client;
    ASSERT_TRUE(client.connect(port()));
    ASSERT_TRUE(tick_until([&] { return !connections().empty(); }));
    Kez_Connection *connection = connections()[0].get();
    double accumulated = connection->bandwidth_stats.current_sample_time_accum;
    clock_advance(21);
    app_.frame_end_time = monotonic_seconds() - 1;
    Kez_Server_Update_Result result = kez_server_update(0.25f);
    EXPECT_FALSE(result.is_idle);
    EXPECT_EQ(Kez_Connection_State::CONNECTING, connection->state);  // no turn: its time limit was not looked at
    EXPECT_NEAR(accumulated + 0.25, connection->bandwidth_stats.current_sample_time_accum, 1e-6);
}

TEST_F(Server_Tick_Test, ClosingAtAnIndexGivesTheLastOneItsTurnThere) {
    add_connection(1, Kez_Connection_State::DISCONNECTED);
    add_connection(2, Kez_Connection_State::DISCONNECTED, KEZ_BOT_USER_ID);
    add_connection(3, Kez_Connection_State::DISCONNECTED, 7);
    Log_Capture capture;
    Kez_Server_Update_Result result = tick();
    EXPECT_TRUE(result.is_idle);
    EXPECT_TRUE(connections().empty());
    // One pass: connection 1 closes at index 0, connection 3 takes its turn there, then connection 2.
    EXPECT_EQ("[conn:1] Client not authenticated from  disconnected\n", lines_of(capture, Kez_Log_Level::WARN));
    std::vector<std::string> closed;
    for (const std::string &line : capture.lines)
        if (line.find("disconnected from") != std::string::npos || line.find("not authenticated") != std::string::npos)
            closed.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"[conn:1] Client not authenticated from  disconnected",
                                        "[conn:3] [user:7] disconnected from ",
                                        "[conn:2] [user:bot] disconnected from "}),
              closed);
}

TEST_F(Server_Tick_Test, SilenceAndTheShutdownRule) {
    Kez_Connection *silent = add_connection(1, Kez_Connection_State::AUTHENTICATED, 5);
    Kez_Connection *debugged = add_connection(2, Kez_Connection_State::AUTHENTICATED, 6);
    debugged->is_debugging = true;
    // The silence is measured on the monotonic clock: a wall clock set back by an hour changes nothing.
    silent->time_last_heartbeat = timestamp_add_seconds(timestamp_now(), 3600);
    silent->monotonic_last_heartbeat = monotonic_seconds() - 300.5;
    debugged->time_last_heartbeat = silent->time_last_heartbeat;
    debugged->monotonic_last_heartbeat = silent->monotonic_last_heartbeat;
    Log_Capture capture;
    tick();
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "[conn:1] Failed to receive a heartbeat, disconnecting client"))
        << capture.text();
    EXPECT_FALSE(capture.has(Kez_Log_Level::INFO, "[conn:2] Failed to receive a heartbeat, disconnecting client"));

    // A shutdown waits for a connection's queued requests, unless they are to be abandoned.
    Kez_Connection *busy = add_connection(3, Kez_Connection_State::UNTRUSTED);
    busy->close_connection_time = monotonic_seconds() + 100;
    busy->requests.push(Kez_Command_Request{});
    server().shutdown_request.type = Kez_Server_Shutdown_Type::SHUTDOWN;
    EXPECT_FALSE(tick().exit);
    ASSERT_EQ(1u, connections().size());
    server().shutdown_request.abort_pending_requests = true;
    capture.clear();
    EXPECT_TRUE(tick().exit);
    EXPECT_TRUE(connections().empty());
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Server shutting down")) << capture.text();
}

TEST_F(Server_Tick_Test, ConnectionIdsKeepRisingAcrossFailedTlsSetUps) {
    Log_Capture capture;
    app_.network.is_server_set_up = false;  // the session cannot be set up
    Raw_Client first;
    ASSERT_TRUE(first.connect(port()));
    ASSERT_TRUE(tick_until([&] { return capture.text().find("Failed to setup ssl socket: ") != std::string::npos; }));
    EXPECT_TRUE(connections().empty());
    EXPECT_TRUE(wait_until([&] { return !first.is_open(); }, 5));
    app_.network.is_server_set_up = true;
    Raw_Client second;
    ASSERT_TRUE(second.connect(port()));
    ASSERT_TRUE(tick_until([&] { return !connections().empty(); }));
    EXPECT_EQ(2u, connections()[0]->id);
    EXPECT_NE(std::string::npos, capture.text().find("[conn:1] Accepted new connection from 127.0.0.1\n[conn:1] Failed to setup ssl socket: "))
        << capture.text();
}

TEST_F(Server_Tick_Test, ConnectionLists) {
    Kez_Connection *a = add_connection(1, Kez_Connection_State::AUTHENTICATED);
    Kez_Connection *b = add_connection(2, Kez_Connection_State::DISCONNECTED);
    Kez_Connection *c = add_connection(3, Kez_Connection_State::UNTRUSTED);
    a->full_cl_id = {1, 1, 0};
    b->full_cl_id = {1, 2, 0};
    c->full_cl_id = {2, 1, 0};
    Kez_Server *s = &server();
    using List = std::vector<Kez_Connection *>;
    EXPECT_EQ(List{}, kez_server_get_connections_talloc(s, 1, 0));
    EXPECT_EQ(List{}, kez_server_get_connections_talloc(s, 0, 1));
    EXPECT_EQ(List{a}, kez_server_get_connections_talloc(s, 1, 1));
    EXPECT_EQ(List{c}, kez_server_get_connections_talloc(s, 2, 1));
    EXPECT_EQ((List{b, c}), kez_server_get_other_connections_talloc(s, a, 0, 2));
    EXPECT_EQ((List{a, b}), kez_server_get_other_connections_talloc(s, c, 1, 0));
    EXPECT_EQ(List{b}, kez_server_get_other_connections_talloc(s, a, 1, 2));
    EXPECT_EQ((List{a, b, c}), kez_server_get_other_connections_talloc(s, nullptr, 0, 0));

    const Kez_Command_Error disconnecting[] = {Kez_Command_Error::EXPIRED_AUTH_TOKEN,
                                               Kez_Command_Error::INVALID_AUTH_TOKEN, Kez_Command_Error::NOT_LOGGED_IN};
    for (Kez_Command_Error error : disconnecting) EXPECT_TRUE(kez_server_should_error_disconnect_client(error));
    EXPECT_FALSE(kez_server_should_error_disconnect_client(Kez_Command_Error::NONE));
    EXPECT_FALSE(kez_server_should_error_disconnect_client(Kez_Command_Error::INTERNAL_ERROR));
}

TEST_F(Server_Tick_Test, LoginCountsAreUndoneOnce) {
    Kez_Server &s = server();
    Kez_User_Data data;
    data.id = 1;
    data.email = "a@b.c";
    data.username = "alice";
    Kez_User *user = kez_user_db_add(s.user_db, data);
    ASSERT_NE(nullptr, user);
    uint32_t user_id = user->data.id;

    // A connection that never logged in changes no counter.
    s.stats.connections_current = 2;
    s.stats.users_current = 1;
    user->num_connections_logged_in = 2;
    std::unique_ptr<Kez_Connection> anonymous = kez_connection_create();
    anonymous->user_id = user_id;
    kez_server_destroy_client_connection(&s, anonymous);
    EXPECT_EQ(2, s.stats.connections_current);
    EXPECT_EQ(1, s.stats.users_current);

    // Two counted connections of one user: the user leaves the count with the last one.
    for (uint64_t id : {10, 11}) add_connection(id, Kez_Connection_State::AUTHENTICATED, user_id)->is_login_counted = true;
    add_connection(12, Kez_Connection_State::AUTHENTICATED, 0);
    kez_server_destroy_client_connection(&s, connections()[0]);
    connections().erase(connections().begin());
    EXPECT_EQ(1, s.stats.connections_current);
    EXPECT_EQ(1, s.stats.users_current);
    EXPECT_EQ(1, user->num_connections_logged_in);

    Log_Capture capture;
    kez_server_disconnect_user(&s, user_id);
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Disconnecting all connections for user alice")) << capture.text();
    ASSERT_EQ(1u, connections().size());
    EXPECT_EQ(12u, connections()[0]->id);
    EXPECT_EQ(0, s.stats.connections_current);
    EXPECT_EQ(0, s.stats.users_current);
    EXPECT_EQ(0, user->num_connections_logged_in);
    EXPECT_EQ(0, capture.assertions());

    capture.clear();
    kez_server_disconnect_user(&s, 0);
    kez_server_disconnect_user(&s, 99);
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(1u, connections().size());
}

namespace {

// Holds its worker until released: while it runs, a pool of one worker takes nothing else. The flags are shared, so
// that a test that ends early still releases it (Tick_Test_Worker_Release) and the pool's stop can join.
struct Tick_Test_Held_Worker_Task : Kez_Worker_Task {
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    void run() override {
        started->store(true);
        while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void apply(Kez_Server *, Kez_Connection *) override {}
};

struct Tick_Test_Worker_Release {
    std::shared_ptr<std::atomic<bool>> released;
    ~Tick_Test_Worker_Release() { released->store(true); }
};

} // namespace

TEST_F(Server_Tick_Test, OnlyAFullHandshakesCostlyStepsWaitForAWorker) {
    server().workers = kez_server_workers_start(1);
    ASSERT_TRUE(server().workers);
    const auto connection_with_id = [&](uint64_t id) -> Kez_Connection * {
        for (std::unique_ptr<Kez_Connection> &connection : connections())
            if (connection->id == id) return connection.get();
        return nullptr;
    };
    // A first connection's full handshake, with the pool free, gives the session the second one offers.
    Raw_Client first;
    ASSERT_TRUE(connect_tls(first));
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    ASSERT_TRUE(first.save_session(&session));

    auto held = std::make_unique<Tick_Test_Held_Worker_Task>();
    const std::shared_ptr<std::atomic<bool>> started = held->started;
    Tick_Test_Worker_Release release{held->released};
    kez_server_workers_submit(*server().workers, std::move(held));
    ASSERT_TRUE(wait_until([&] { return started->load(); }, 30));

    // With the one worker busy, the resumed handshake completes on the tick, and so does its first request.
    Raw_Client resumed;
    ASSERT_TRUE(resumed.connect(port()) && resumed.set_up_tls(folder_ + "ssl_certificate.pem"));
    ASSERT_TRUE(resumed.offer_session(session));
    mbedtls_ssl_session_free(&session);
    int resumed_step = 1;
    ASSERT_TRUE(tick_until([&] {
        if (resumed_step != 0) resumed_step = resumed.handshake_step();
        Kez_Connection *connection = connection_with_id(2);
        return resumed_step == 0 && connection && connection->state == Kez_Connection_State::AUTHENTICATING;
    }));

    // A full handshake meanwhile gets as far as its signature, which waits for the worker.
    Raw_Client full;
    ASSERT_TRUE(full.connect(port()) && full.set_up_tls(folder_ + "ssl_certificate.pem"));
    int full_step = 1;
    ASSERT_TRUE(tick_until([&] {
        full_step = full.handshake_step();
        Kez_Connection *connection = connection_with_id(3);
        return connection && connection->is_socket_with_worker;
    }));
    EXPECT_TRUE(mbedtls_is_would_block(full_step));

    Kez_Command_Request request;
    request.id = 1;
    request.type = Kez_Command_Type::LOGIN_START;
    const int64_t sent_before = server().stats.network_sent_bytes;
    ASSERT_TRUE(resumed.send(Raw_Client::frame(request)));
    ASSERT_TRUE(tick_until([&] { return server().stats.network_sent_bytes > sent_before; }));
    ASSERT_TRUE(connection_with_id(2) && connection_with_id(3));
    EXPECT_EQ(0, connection_with_id(2)->requests.count);
    EXPECT_EQ(Kez_Connection_State::CONNECTING, connection_with_id(3)->state);

    release.released->store(true);
    ASSERT_TRUE(tick_until([&] {
        if (full_step != 0) full_step = full.handshake_step();
        Kez_Connection *connection = connection_with_id(3);
        return full_step == 0 && connection && connection->state == Kez_Connection_State::AUTHENTICATING;
    }));
}
