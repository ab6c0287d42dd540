// The client's tick, the frame responses run in, the request queue and the state dump. The frame and the tick's
// message handling are tried against a scripted peer: the transport's server end on the loopback, which accepts the
// client and then sends exactly the frames a test asks for. The queue and the dump use a client pumped by hand.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Kez_Network_Message.h"
#include "client_test_support.h"
#include "loopback.h"
#include "tls_test_identity.h"

namespace {

using State = Kez_Connection_State;
using Type = Kez_Command_Type;
using Kind = Kez_Queued_Request_Type;

// Matches a part of a captured line at whatever level it was logged, for lines that end in a
// measured time or go on with text the test does not fix.
bool contains(const Log_Capture &log, std::string_view text) {
    for (const std::string &line : log.lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A queued request's step that records its calls.
std::vector<std::string> steps_run;
// Writes the kind and the id, such as "CHANGES:1", so one comparison checks both which requests
// ran and in what order. Setting `done` ends the request after a single step. The list is shared
// by the tests of this file, so a test or its fixture clears it before it counts on the contents.
void record_step(Kez_Client &, Kez_Queued_Request &request, bool &done) {
    steps_run.push_back(std::string(format_enum_name(request.type)) + ":" + std::to_string(request.id));
    done = true;
}

// ---- the scripted peer ----------------------------------------------------------------------------------------------

class Scripted_Peer : public ::testing::Test {
protected:
    // Builds both ends in one thread but does not connect them: open() does that, so a test can
    // first change the workspace or the saved logins that the login will read.
    void SetUp() override {
        const Tls_Test_Identity identity = tls_test_identity();
        ASSERT_TRUE(kez_network_init(&app->network, KEZ_NETWORK_SERVER_LABEL, identity.key_path,
                                     identity.certificate_path));
        // Port "0" lets the system choose a free port, which is read back from the bound socket
        // and given to the client. A fixed port could clash with another test running at the same
        // time.
        Kez_Listen_Result listening = kez_network_listen("0", false, "127.0.0.1");
        ASSERT_EQ(listening.error, 0);
        server_.listen_socket = std::move(listening.socket);
        port_ = loopback_bound_port(server_.listen_socket.handle);
        client_ = kez_client_create("127.0.0.1", port_, "ann@kez.test", Kez_Logger_Output::NONE);
        app->frame_end_time = 0;  // one pass per tick
    }
    void TearDown() override {
        kez_client_destroy(client_, false);
        kez_connection_destroy(peer_);
    }

    Kez_Client &client() { return *client_; }
    Kez_Connection &connection() { return client_->connection; }

    // Connects the client and accepts it: the client's first pass at AUTHENTICATING sends LOGIN_START, which the
    // peer takes. With `authenticated` both ends are then logged in and nothing awaits an answer.
    void open(bool authenticated = true) {
        // A test may open several times after the client was disconnected, so the peer of the
        // round before goes first and the new one starts with empty buffers and no half-read
        // frame.
        kez_connection_destroy(peer_);
        kez_client_connect(client());
        ASSERT_EQ(connection().state, State::CONNECTING);
        Kez_Socket accepted;
        ASSERT_TRUE(loopback_wait_for([&] { return kez_network_accept(&server_, &accepted); },
                                      {server_.listen_socket.handle}));
        // The peer is a bare connection filled in by hand. No server loop stands behind it, so the
        // client gets no answer but the ones a test sends.
        peer_ = kez_connection_create();
        peer_->id = 1;
        peer_->socket = std::move(accepted);
        peer_->time_connected = timestamp_now();
        peer_->monotonic_connected = monotonic_seconds();
        peer_->state = State::CONNECTING;
        // This sets up the peer's end of the TLS session. The handshake itself needs both ends to
        // move, which happens in the pumping that receive() does on the next line.
        ASSERT_EQ(kez_network_setup_ssl(&app->network, &peer_->socket, Kez_Network_Role::SERVER).error, 0);
        Kez_Network_Message start = receive();
        ASSERT_EQ(start.type, Kez_Network_Message_Type::REQUEST);
        ASSERT_EQ(start.request.type, Type::LOGIN_START);
        kez_command_reset(start.request);
        if (!authenticated) return;
        // No login answer is sent: the awaited LOGIN_START is dropped and both states are set by
        // hand. Left in place, LOGIN_START would be the oldest awaited request, and the first
        // answer a test sends would be compared with it and refused.
        kez_connection_pop_all_requests(&connection());
        connection().state = State::AUTHENTICATED;
        peer_->state = State::AUTHENTICATED;
    }

    // Ticks the client and pumps the peer until `done` holds; false after 10 s.
    bool pump(const std::function<bool()> &done) {
        // `done` is tested before the first tick, so a condition that already holds moves nothing,
        // and again after each round. A `done` that has an effect, as the one in receive() does,
        // is not called again once it has returned true, so no second message is taken. The
        // handles are read before the first round, so an accepted peer must exist.
        return loopback_wait_for(
            [&] {
                if (done()) return true;
                kez_client_update(client(), 0);
                if (peer_) kez_connection_update(peer_.get());
                return done();
            },
            {connection().socket.handle, peer_->socket.handle});
    }
    // The next message the peer receives.
    Kez_Network_Message receive() {
        // Anything but NOTHING_DESERIALIZED ends the wait, a failed read included, and when 10 s
        // pass without a message the default one is returned. Callers therefore check the type of
        // what they get.
        Kez_Network_Message message;
        pump([&] {
            return kez_network_message_deserialize(peer_.get(), &message) !=
                   Kez_Network_Message_Result::NOTHING_DESERIALIZED;
        });
        return message;
    }
    // The peer sends a response, then the client is ticked until it has read it (its awaited ring or its connection
    // changed) or a few passes went by.
    void answer(Kez_Command_Response response) {
        // A failed ASSERT leaves this helper but not the test that called it, so the checks after
        // the call still run and report what state the client was in.
        ASSERT_TRUE(kez_connection_push_response(peer_.get(), &response));
        send_and_settle();
    }
    void send_raw(std::vector<uint8_t> frame) {
        // The bytes go straight into the outgoing buffer, past the serialization that
        // kez_connection_push_response does, so a test can send a frame it has damaged.
        ASSERT_TRUE(kez_network_buffer_write(&peer_->socket.outgoing_buffer, frame));
        send_and_settle();
    }
    // Pumps until the client has received what the peer sent, then gives it a few more ticks to read it.
    void send_and_settle() {
        // The total is read before pumping, so growth can come only from what arrives afterwards.
        // The disconnected state ends the wait as well, because the client may read a frame and
        // drop the connection within the same tick.
        const int64_t received = connection().bandwidth_stats.download_total;
        pump([&] {
            return connection().bandwidth_stats.download_total != received ||
                   connection().state == State::DISCONNECTED;
        });
        // Receiving bytes and acting on them may fall in different passes. With `frame_end_time`
        // at 0 a tick is one pass, so this gives the client three more chances to take the
        // message.
        for (int i = 0; i < 3; i++) kez_client_update(client(), 0);
    }
    // Leaves `data` at its defaults; a test whose handler reads it fills in the fields it needs
    // before sending.
    static Kez_Command_Response response_of(uint64_t request_id, Type type,
                                            Kez_Command_Error error = Kez_Command_Error::NONE) {
        Kez_Command_Response response;
        response.request_id = request_id;
        response.type = type;
        response.error = error;
        return response;
    }
    // Requests pushed by the client and taken by the peer; their ids.
    std::vector<uint64_t> send_requests(std::vector<Type> types) {
        // Pushes the whole batch first and then lets the peer take it in the same order. Taking a
        // request at the peer does not answer it, so on return the client still awaits them all,
        // with ids[0] the oldest.
        std::vector<uint64_t> ids;
        for (Type type : types) {
            Kez_Command_Request request = test_request(type);
            ids.push_back(kez_client_push_request(client(), request));
        }
        for (size_t i = 0; i < types.size(); i++) {
            Kez_Network_Message message = receive();
            EXPECT_EQ(message.request.type, types[i]);
            kez_command_reset(message.request);
        }
        return ids;
    }

    // Members are destroyed in reverse order, so the app record and the log capture outlive the
    // server, the client and the peer declared after them.
    Client_App app_record_;
    Log_Capture log_;
    Kez_Server server_;
    std::string port_;
    std::unique_ptr<Kez_Client> client_;
    std::unique_ptr<Kez_Connection> peer_;
};

// open() leaves the awaited ring empty, so id 5 can match nothing. A response nobody asked for
// means the two ends disagree about the stream, and the client drops the connection.
TEST_F(Scripted_Peer, ResponseWithNothingAwaitedDisconnects) {
    open();
    answer(response_of(5, Type::LOGOUT));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Couldn't process response LOGOUT because it couldn't find request "
                                               "with id 5"))
        << log_.text();
    EXPECT_EQ(connection().state, State::DISCONNECTED);
}

TEST_F(Scripted_Peer, MultiPartAnswerKeepsItsRequestAtTheHead) {
    open();
    const std::vector<uint64_t> ids = send_requests({Type::FIREWALL_GET, Type::LOGOUT});
    // Two rounds, both with an unfinished part: the request must stay awaited after each, because
    // the next part has to find it at the head. LOGOUT behind it shows that a part does not
    // release the wrong request either, as the count stays at 2.
    for (bool finished : {false, false}) {
        Kez_Command_Response part = response_of(ids[0], Type::FIREWALL_GET);
        part.data.firewall_get.finished = finished;
        answer(std::move(part));
        ASSERT_EQ(connection().requests.count, 2);
        EXPECT_EQ(connection().requests.get_first()->id, ids[0]);
    }
    Kez_Command_Response last = response_of(ids[0], Type::FIREWALL_GET);
    // The finished flag is what releases the request: the count goes from 2 to 1 and LOGOUT moves
    // up to the head.
    last.data.firewall_get.finished = true;
    answer(std::move(last));
    ASSERT_EQ(connection().requests.count, 1);
    EXPECT_EQ(connection().requests.get_first()->id, ids[1]);
    EXPECT_TRUE(contains(log_, "Finished processing " + std::to_string(ids[0]) + " (FIREWALL_GET) - time processing: "))
        << log_.text();
    // LOGOUT and SHELVE_ABORT answers only finish their request.
    answer(response_of(ids[1], Type::LOGOUT));
    EXPECT_EQ(connection().requests.count, 0);
    EXPECT_EQ(connection().state, State::AUTHENTICATED);
    const std::vector<uint64_t> abort = send_requests({Type::SHELVE_ABORT});
    answer(response_of(abort[0], Type::SHELVE_ABORT));
    EXPECT_EQ(connection().requests.count, 0);
    EXPECT_EQ(connection().state, State::AUTHENTICATED);
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Scripted_Peer, HandlerThatDisconnectsReleasesEveryAwaitedRequest) {
    client().workspace.path = "/nonexistent-kez-test/";
    // The workspace remembers server 5 and the answer below claims to come from 6. That mismatch
    // makes the LOGIN_START handler itself disconnect, while the response it works on is still
    // being processed.
    client().workspace.server_uid = 5;
    open(false);
    // The LOGIN_START the tick sent and two more, all awaiting answers.
    for (int i = 0; i < 2; i++) {
        Kez_Command_Request start = test_request(Type::LOGIN_START);
        kez_client_push_request(client(), start);
    }
    // One LOGIN_START from open() and two pushed here. They matter because the disconnect has to
    // release the requests that were not answered along with the one that was.
    ASSERT_EQ(connection().requests.count, 3);
    Kez_Command_Response other_server = response_of(connection().requests.get_first()->id, Type::LOGIN_START);
    other_server.data.login_start.server_uid = 6;
    answer(std::move(other_server));
    EXPECT_EQ(connection().state, State::DISCONNECTED);
    EXPECT_EQ(connection().requests.count, 0);
    EXPECT_TRUE(contains(log_, "Your workspace was setup with a server with a unique id (5)")) << log_.text();
    // The handler's disconnect has already emptied the ring when the processing around it
    // finishes. Zero assertions show that this end did not go wrong on a ring with nothing left in
    // it.
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Scripted_Peer, RefusedLoginReleasesItsRequestOnce) {
    open(false);
    // The LOGIN_START answer named the user; the password goes out.
    kez_connection_pop_all_requests(&connection());
    // Stands in for the LOGIN_START answer, which would have brought the user id. The request it
    // belonged to was dropped above, so LOGIN is the one request awaiting an answer.
    connection().user_id = 1;
    kez_client_login(client(), "a-wrong-password");
    Kez_Network_Message login = receive();
    ASSERT_EQ(login.request.type, Type::LOGIN);
    // The id is copied before the message is reset, since the answer has to carry it.
    const uint64_t id = login.request.id;
    kez_command_reset(login.request);
    answer(response_of(id, Type::LOGIN, Kez_Command_Error::LOGIN_INVALID_PASSWORD));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "[FAIL] LOGIN: LOGIN_INVALID_PASSWORD")) << log_.text();
    // The error handling and the end of the response both deal with this one request. A count of 0
    // with the head index at 0 and no assertion shows that it was released a single time.
    EXPECT_EQ(connection().requests.count, 0);
    EXPECT_EQ(connection().requests.first, 0);
    // Connecting again is the error handler's doing; the tick waits for it.
    EXPECT_NE(connection().state, State::AUTHENTICATING);
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Scripted_Peer, ResponseThatDoesNotAnswerTheHeadIsRefused) {
    struct Case {
        uint64_t id_offset;
        Type type;
        std::string line;
    };
    // An answer has to match the oldest request in both id and type. The first case has the right
    // type with an id one too high, the second the right id with another type; either one is
    // enough to refuse it.
    const Case cases[] = {
        {1, Type::LOGOUT, "Received response LOGOUT (id %1) but the oldest request awaiting an answer is LOGOUT (id "
                          "%0), disconnecting"},
        {0, Type::SHELVE_ABORT, "Received response SHELVE_ABORT (id %0) but the oldest request awaiting an answer is "
                                "LOGOUT (id %0), disconnecting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        open();
        // Two requests are sent so that one is still waiting behind the head. The count of 0 below
        // then shows that refusing the response released both.
        const uint64_t id = send_requests({Type::LOGOUT, Type::LOGOUT})[0];
        log_.clear();
        answer(response_of(id + c.id_offset, c.type));
        std::string line = c.line;
        // Fills the placeholders in two steps. With a head id of 4, the first case replaces %1 by
        // 5 and then %0 by 4. In the second case this step replaces the first %0 by 4 and the next
        // one finds the remaining %0 and does the same.
        line.replace(line.find("%" + std::to_string(c.id_offset)), 2, std::to_string(id + c.id_offset));
        if (line.find("%0") != std::string::npos) line.replace(line.find("%0"), 2, std::to_string(id));
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, line)) << log_.text();
        EXPECT_EQ(connection().state, State::DISCONNECTED);
        EXPECT_EQ(connection().requests.count, 0);
        // A refused response must not be reported as having finished the request at the head,
        // which it did not answer.
        EXPECT_FALSE(contains(log_, "Finished processing")) << log_.text();
    }
}

TEST_F(Scripted_Peer, ErrorAnswerGoesToTheErrorHandlerOnly) {
    open();
    const uint64_t id = send_requests({Type::LOGOUT})[0];
    // An error finishes its request like any other answer, so the ring empties, but an
    // INTERNAL_ERROR for LOGOUT is no reason to disconnect.
    answer(response_of(id, Type::LOGOUT, Kez_Command_Error::INTERNAL_ERROR));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "[FAIL] LOGOUT: INTERNAL_ERROR")) << log_.text();
    EXPECT_EQ(connection().requests.count, 0);
    EXPECT_EQ(connection().state, State::AUTHENTICATED);
}

TEST_F(Scripted_Peer, HandlerWorksForTheAnsweredQueuedRequest) {
    // A saved login: the TOKEN answer to LOGIN_START sends LOGIN at once, from inside the handler.
    kez_app_add_login(app, {"127.0.0.1", port_, "ann@kez.test", {1, 2, 3, 4}});
    open(false);
    // Drops the LOGIN_START that open() caused. It was sent before the id below was set, and it
    // would otherwise be at the head in place of the stamped one.
    kez_connection_pop_all_requests(&connection());
    // A request is stamped with the queue's current id when it is pushed. LOGIN_START is pushed
    // under 7, then the current id becomes 3, so the two can be told apart when the answer
    // arrives.
    client().request_queue.current_request_id = 7;
    Kez_Command_Request start = test_request(Type::LOGIN_START);
    kez_client_push_request(client(), start);
    client().request_queue.current_request_id = 3;
    Kez_Network_Message sent = receive();
    // The stamp stays on the client: it names the queued request the answer belongs to.
    ASSERT_EQ(connection().requests.get_first()->client_request_id, 7u);
    Kez_Command_Response token = response_of(sent.request.id, Type::LOGIN_START);
    token.data.login_start.login_type = Kez_Login_Type::TOKEN;
    token.data.login_start.user_id = 1;
    kez_command_reset(sent.request);
    answer(std::move(token));
    ASSERT_EQ(connection().requests.count, 1);
    EXPECT_EQ(connection().requests.get_first()->type, Type::LOGIN);
    // LOGIN was pushed from inside the handler while the queue's own id was 3, yet it carries 7:
    // the id of the answered request is in force during the handler. The next line shows that 3 is
    // put back afterwards, so later work is not filed under the wrong request.
    EXPECT_EQ(connection().requests.get_first()->client_request_id, 7u);
    EXPECT_EQ(client().request_queue.current_request_id, 3u);
}

TEST_F(Scripted_Peer, FramesTheClientDoesNotTake) {
    open();
    // A request from the server is logged and ignored.
    Kez_Command_Request request = test_request(Type::LOGOUT);
    request.id = 9;
    ASSERT_TRUE(kez_connection_push_request(peer_.get(), &request));
    send_and_settle();
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Received LOGOUT request, which is not supported.")) << log_.text();
    EXPECT_EQ(connection().state, State::AUTHENTICATED);

    // A frame of type INVALID and a frame whose checksum fails disconnect.
    for (bool invalid_type : {true, false}) {
        SCOPED_TRACE(invalid_type);
        // The ignored request above left the connection open, so the first round uses it. That
        // round disconnects, and the second has to connect anew.
        if (connection().state == State::DISCONNECTED) open();
        log_.clear();
        std::vector<uint8_t> frame(KEZ_NETWORK_MESSAGE_MAX_SIZE);
        Kez_Command_Response response = response_of(1, Type::LOGOUT);
        // The buffer starts at the largest message size and is cut to the length that was written.
        // Without the cut, back() would be an unused byte past the message and changing it would
        // damage nothing.
        frame.resize(static_cast<size_t>(kez_network_message_serialize(response, frame)));
        // The byte at index 4 holds the message type, and 0 makes it INVALID. The other case flips
        // bits in the last byte, so the contents no longer agree with the checksum. Each has its
        // own error line, which shows which check refused the frame.
        if (invalid_type) frame[4] = 0;
        else frame.back() ^= 0x5a;
        send_raw(frame);
        EXPECT_EQ(connection().state, State::DISCONNECTED);
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                             invalid_type ? "Received network message with invalid type (INVALID) from the server. "
                                            "This should never happen, disconnecting"
                                          : "Received corrupt message from the server. This should never happen, "
                                            "diconnecting"))
            << log_.text();
    }
}

// A notification reaches its handler only when every enumeration in it names a value; another one is corrupt.
TEST_F(Scripted_Peer, NotificationsReachTheirHandlerOnlyWhenValid) {
    open();
    // The valid notification goes first and must leave the connection up, so the disconnect
    // further down can be put down to the bad enumeration value alone.
    Kez_Notification restarting;
    restarting.type = Kez_Notification_Type::SHUTTING_DOWN;
    restarting.data.shutting_down = {1, false, true};
    kez_connection_push_notification(peer_.get(), &restarting);
    send_and_settle();
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Server is being restarted by User id 1 (unknown)")) << log_.text();
    EXPECT_EQ(connection().state, State::AUTHENTICATED);

    Kez_Notification changed;
    changed.type = Kez_Notification_Type::COMMITTED_CL_CHANGED;
    // The cast puts a number on the wire that no enumerator has. The sender lets it through, so it
    // is the client's reading that has to refuse it before a handler sees it.
    changed.data.committed_cl_changed.stable_state = static_cast<Kez_Stable_State>(7);
    kez_connection_push_notification(peer_.get(), &changed);
    send_and_settle();
    EXPECT_EQ(connection().state, State::DISCONNECTED);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Received corrupt message from the server. This should never happen, "
                                               "diconnecting"))
        << log_.text();
}

TEST_F(Scripted_Peer, WhileAnAnswerIsAwaitedTheSocketIsWaitedOnAndHeartbeatsGoWhenSilent) {
    open();
    send_requests({Type::LOGOUT});
    // Nothing moves while the answer is awaited: the passes end long before the tick's deadline, and the tick loop
    // waits instead on what the connection's pump tells it (the pump owns the socket once the handshake is done).
    app->frame_end_time = monotonic_seconds() + 5;
    // The deadline is 5 s away, so an `update_time` under 4 shows that the passes stopped because
    // there was nothing to do and not because time ran out.
    const Kez_Client_Update_Result waiting = kez_client_update(client(), 0);
    EXPECT_LT(waiting.update_time, 4);
    std::vector<Kez_Wait_Descriptor> waited;
    kez_client_add_wait_descriptors(client(), &waited);
    ASSERT_EQ(waited.size(), 1u);
    ASSERT_TRUE(kez_network_is_pumped(connection().socket));
    EXPECT_EQ(waited[0].fd, kez_network_pump_wake_handle(connection().socket));
    EXPECT_TRUE(waited[0].read);
    EXPECT_FALSE(waited[0].write);
    app->frame_end_time = 0;

    const Timestamp128 now = timestamp_now();
    // From here the test moves the clock itself, so minutes of silence take no real time. The last
    // heartbeat is set to the same moment to give the silence a known start.
    clock_set(now, monotonic_seconds());
    connection().time_last_heartbeat = now;
    connection().monotonic_last_heartbeat = monotonic_seconds();
    kez_connection_pop_all_requests(&connection());
    clock_advance(100);
    send_requests({Type::LOGOUT});  // written now: the silence starts again
    kez_connection_pop_all_requests(&connection());
    clock_advance(100);
    const int64_t written_before = connection().socket.outgoing_buffer.bytes_added;
    // At this point 200 s have passed since the last heartbeat but 100 s since LOGOUT was written.
    // Nothing may be sent, which shows that any write restarts the silence and not just a
    // heartbeat.
    kez_client_update(client(), 0);
    EXPECT_EQ(connection().socket.outgoing_buffer.bytes_added, written_before);
    // Brings the silence since LOGOUT to 121 s, which is enough for a heartbeat. With the quiet
    // tick at 100 s above, the limit is pinned between the two.
    clock_advance(21);
    kez_client_update(client(), 0);
    Kez_Network_Message heartbeat = receive();
    clock_release();
    EXPECT_EQ(heartbeat.type, Kez_Network_Message_Type::NOTIFICATION);
    EXPECT_EQ(heartbeat.notification.type, Kez_Notification_Type::HEARTBEAT);
    kez_notification_reset(heartbeat.notification);
}

TEST_F(Scripted_Peer, OneMessageAPassAndNoQueuedStepWhileAnAnswerIsAwaited) {
    open();
    // This fixture does not clear the list itself, and a test that ran earlier in the same process
    // may have left entries in it.
    steps_run.clear();
    Kez_Queued_Request &queued = kez_queued_request_create(client(), Kez_Queued_Request_Type::CHANGES, 0, 0);
    queued.proc = record_step;
    const std::vector<uint64_t> ids = send_requests({Type::LOGOUT, Type::LOGOUT});
    // The queued request is ready to run, and five passes give it the chance. The two unanswered
    // LOGOUTs are what hold it back.
    for (int i = 0; i < 5; i++) kez_client_update(client(), 0);
    EXPECT_TRUE(steps_run.empty());
    // Both answers on their way at once: each pass takes one.
    for (uint64_t id : ids) {
        Kez_Command_Response response = response_of(id, Type::LOGOUT);
        ASSERT_TRUE(kez_connection_push_response(peer_.get(), &response));
    }
    int64_t previous = connection().requests.count;
    pump([&] {
        // The condition is tested around each tick, so two samples in a row have at most one pass
        // between them. A drop of more than one would mean that a pass took both answers.
        EXPECT_GE(connection().requests.count, previous - 1);
        previous = connection().requests.count;
        return previous == 0;
    });
    EXPECT_EQ(connection().requests.count, 0);
    // With the ring empty the held request gets its turn. Its id is 1 because it is the first one
    // queued on this client.
    pump([&] { return !steps_run.empty(); });
    EXPECT_EQ(steps_run, std::vector<std::string>{"CHANGES:1"});
}

// ---- the tick without a connection ----------------------------------------------------------------------------------

class Client_Tick : public ::testing::Test {
protected:
    // Starts without a connection, so a queued request can run only if it is marked as able to run
    // offline. The deadline at 0 makes each tick() a single pass, which lets the tests count
    // passes.
    Client_Tick() : client_(State::DISCONNECTED) {
        steps_run.clear();
        app->frame_end_time = 0;
    }
    Kez_Queued_Request &queue(Kind kind, bool offline) {
        Kez_Queued_Request &request = kez_queued_request_create(*client_, kind, 0, 0);
        request.proc = record_step;
        request.can_run_offline = offline;
        return request;
    }
    Kez_Client_Update_Result tick() { return kez_client_update(*client_, 0); }

    Hand_Client client_;
};

TEST_F(Client_Tick, PendingReconcileHoldsBackTheQueueUntilDue) {
    // The reconcile is due 0.3 s after a clock that stands still. At 0 s the tick leaves both it
    // and the queue alone. At 0.31 s the tick takes up the reconcile but runs no step, and the
    // tick after that runs the queued request.
    const double now = monotonic_seconds();
    clock_set(timestamp_now(), now);
    queue(Kind::CONFLICT_LIST, true);
    client_->reconcile_request.type = Kez_Reconcile_Type::FULL;
    client_->time_can_reconcile = now + 0.3;
    EXPECT_FALSE(tick().done);
    EXPECT_TRUE(steps_run.empty());
    EXPECT_EQ(client_->reconcile_request.type, Kez_Reconcile_Type::FULL);
    clock_advance(0.31);
    tick();
    EXPECT_EQ(client_->reconcile_request.type, Kez_Reconcile_Type::NONE);
    EXPECT_TRUE(steps_run.empty());
    tick();
    clock_release();
    EXPECT_EQ(steps_run, std::vector<std::string>{"CONFLICT_LIST:1"});
}

TEST_F(Client_Tick, ReconcileNotYetDueEndsThePassesInsteadOfSpinningToTheDeadline) {
    queue(Kind::CONFLICT_LIST, true);  // a head that could run but for the reconcile
    client_->reconcile_request.type = Kez_Reconcile_Type::FULL;
    // Due in 20 s with a tick deadline in 10 s, so the reconcile cannot start within this tick.
    // Returning before the deadline is the proof that the loop gave up waiting and did not keep
    // passing until time ran out.
    client_->time_can_reconcile = monotonic_seconds() + 20;
    app->frame_end_time = monotonic_seconds() + 10;
    tick();
    EXPECT_LT(monotonic_seconds(), app->frame_end_time);
    EXPECT_TRUE(steps_run.empty());
    app->frame_end_time = 0;
}

TEST_F(Client_Tick, PendingReconcileWakesTheWaitWhenItFallsDue) {
    std::vector<Kez_Wait_Descriptor> waited;
    kez_client_add_reconcile_wait_descriptor(*client_, &waited);
    EXPECT_TRUE(waited.empty()) << "nothing pending";

    client_->reconcile_request.type = Kez_Reconcile_Type::FULL;
    client_->time_can_reconcile = monotonic_seconds() + 0.05;
    kez_client_add_reconcile_wait_descriptor(*client_, &waited);
    ASSERT_EQ(waited.size(), 1u);
    pollfd polled{waited[0].fd, POLLIN, 0};
    // The descriptor turns readable after about 50 ms; the 10 s merely bound a failure. The next
    // check rules out an early wake, after which a tick would find the reconcile not yet due and
    // have to wait again.
    ASSERT_EQ(poll(&polled, 1, 10'000), 1);
    EXPECT_GT(monotonic_seconds(), client_->time_can_reconcile);

    // Armed again for a later due time, the expiry that went by is forgotten.
    client_->time_can_reconcile = monotonic_seconds() + 60;
    waited.clear();
    kez_client_add_reconcile_wait_descriptor(*client_, &waited);
    ASSERT_EQ(waited.size(), 1u);
    polled.revents = 0;
    // An expiry left over from the first due time would keep the descriptor readable, and the tick
    // loop's wait would return at once, over and over, for the whole 60 s.
    EXPECT_EQ(poll(&polled, 1, 0), 0);

    // A client busy with other work does not wait for it.
    client_->state = Kez_Client_State::GETTING;
    waited.clear();
    kez_client_add_reconcile_wait_descriptor(*client_, &waited);
    EXPECT_TRUE(waited.empty());
    client_->state = Kez_Client_State::IDLE;
}

TEST_F(Client_Tick, LostConnectionDropsWhatNeedsTheServerAndEnds) {
    queue(Kind::SERVER_STATS, false);
    queue(Kind::CONFLICT_LIST, true);
    queue(Kind::LOCK_LIST, false);
    Kez_Client_Update_Result result;
    // Five ticks are a cap, so a client that fails to end shows up as a failed check and not as a
    // hang. The ids are 1, 2 and 3 in queue order: 1 and 3 need the server and are dropped, 2
    // runs.
    for (int i = 0; i < 5 && !result.done; i++) result = tick();
    EXPECT_TRUE(result.done);
    EXPECT_EQ(steps_run, std::vector<std::string>{"CONFLICT_LIST:2"});
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::ERROR,
                                "Not connected to the server, dropping queued request SERVER_STATS (id: 1)"));
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::ERROR,
                                "Not connected to the server, dropping queued request LOCK_LIST (id: 3)"));
    // An idle client with an empty queue is done at once.
    EXPECT_TRUE(tick().done);
}

TEST_F(Client_Tick, IdleClientFreesChangelistsUnusedForAnHour) {
    client_.make_workspace();
    Kez_Project project;
    project.data.id = 1;
    Kez_Project &stored = *kez_project_db_add(client_->project_db, project);
    client_->workspace.project_id = 1;
    app->current_time = monotonic_seconds();
    for (uint32_t cl_id : {1u, 2u}) {
        Kez_Changelist cl;
        cl.id = cl_id;
        // The two ages lie one second either side of the hour: 3601 s for changelist 1 and 3599 s
        // for changelist 2. A limit even slightly off would free both or neither.
        cl.last_access_time = app->current_time - (cl_id == 1 ? 3601 : 3599);
        stored.cl_db.cls_loaded.emplace(cl_id, std::move(cl));
    }
    // While the next sweep is 100 s away nothing is freed, whatever its age. Setting the time to 0
    // makes the sweep due; it drops changelist 1 and puts the next sweep about an hour ahead,
    // checked with 100 s of slack.
    client_->time_can_free_cls = monotonic_seconds() + 100;
    tick();
    EXPECT_EQ(stored.cl_db.cls_loaded.size(), 2u);
    client_->time_can_free_cls = 0;
    tick();
    EXPECT_EQ(stored.cl_db.cls_loaded.count(1), 0u);
    EXPECT_EQ(stored.cl_db.cls_loaded.count(2), 1u);
    EXPECT_GT(client_->time_can_free_cls, monotonic_seconds() + 3500);
}

TEST_F(Client_Tick, ResponseOfAnUnknownTypePrintsItsNumber) {
    // The fixture starts disconnected, so without this line the last check would hold even if the
    // response changed nothing.
    client_->connection.state = State::AUTHENTICATED;
    Kez_Command_Response response;
    response.request_id = 3;
    response.type = static_cast<Type>(99);
    kez_client_handle_response(*client_, response);
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::ERROR,
                                "Couldn't process response 99 because it couldn't find request with id 3"))
        << client_.log.text();
    EXPECT_EQ(client_->connection.state, State::DISCONNECTED);
}

// ---- the queue ------------------------------------------------------------------------------------------------------

void create_two_step(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    steps_run.push_back("X:" + std::to_string(request.id));
    kez_queued_request_create(client, Kind::PRINT_CL, 0, 0).proc = record_step;
    kez_queued_request_create(client, Kind::PRINT_USER, 0, 0).proc = record_step;
    done = request.data.changes.ws_cl_id == 1;
}

class Request_Queue : public ::testing::Test {
protected:
    Request_Queue() { steps_run.clear(); }
    std::vector<uint64_t> ids() {
        std::vector<uint64_t> list;
        for (const Kez_Queued_Request &request : client_->request_queue.requests) list.push_back(request.id);
        return list;
    }
    // Handles the queue without a tick, so no reconcile or network work comes between. One call
    // runs at most one step, and the tests check the queue after single calls.
    void run() { kez_client_process_queued_requests(*client_); }
    Hand_Client client_;
};

TEST_F(Request_Queue, RequestsMadeByAStepRunBeforeIt) {
    for (int finishes : {0, 1}) {
        SCOPED_TRACE(finishes);
        // The ids go on growing after the queue is cleared, which is why `x_id` is read and not
        // assumed. The first round has 1 and ends with 2, 3, 1; the second has 4 and ends with 5,
        // 6, 4.
        client_->request_queue.requests.clear();
        Kez_Queued_Request &x = kez_queued_request_create(*client_, Kind::CHANGES, 0, 0);
        x.proc = create_two_step;
        x.data.changes.ws_cl_id = finishes;
        const uint64_t x_id = x.id;
        run();
        // The new requests go ahead of the one that made them, in the order they were made, so its
        // next step can count on their work being done. Even a finished one stays behind them
        // until its turn comes again.
        ASSERT_EQ(ids(), (std::vector<uint64_t>{x_id + 1, x_id + 2, x_id}));
        EXPECT_EQ(client_->request_queue.requests[2].state,
                  finishes ? Kez_Queued_Request_State::FINISHED : Kez_Queued_Request_State::RUNNING);
        EXPECT_TRUE(client_->request_queue.requests_waiting_add.empty());
        EXPECT_EQ(client_->request_queue.current_request_id, 0u);
    }
}

TEST_F(Request_Queue, AnswerWorkGoesBeforeItsRequestAndIdsKeepGrowing) {
    const uint64_t first = kez_queued_request_create(*client_, Kind::CHANGES, 0, 0).id;
    const uint64_t second = kez_queued_request_create(*client_, Kind::LOCK_LIST, 0, 0).id;
    EXPECT_EQ(first, 1u);
    // Acts as if an answer to request 2 were being handled. The follow-up gets id 3 but is placed
    // before 2, giving 1, 3, 2: position in the queue follows the work, not the id.
    client_->request_queue.current_request_id = second;
    const uint64_t follow_up = kez_queued_request_create(*client_, Kind::PROJECT_SYNC, 0, 0).id;
    EXPECT_EQ(ids(), (std::vector<uint64_t>{first, follow_up, second}));
    client_->request_queue.current_request_id = 999;  // not queued: appended
    const uint64_t last = kez_queued_request_create(*client_, Kind::PROJECT_SYNC, 0, 0).id;
    EXPECT_EQ(ids(), (std::vector<uint64_t>{first, follow_up, second, last}));
    client_->request_queue.requests.clear();
    client_->request_queue.current_request_id = 0;
    // Four ids were given out before the queue was emptied, and the next is still 5. An id must
    // not come back, or a late answer stamped with it would be taken for the new request's.
    EXPECT_EQ(kez_queued_request_create(*client_, Kind::CHANGES, 0, 0).id, 5u);
}

TEST_F(Request_Queue, GateHoldsEvenAFinishedHead) {
    Kez_Queued_Request &head = kez_queued_request_create(*client_, Kind::CHANGES, 0, 0);
    // A finished head has no step left to run, so the gate could seem needless for it. The test
    // shows that it is held all the same as long as a message could not be sent.
    head.state = Kez_Queued_Request_State::FINISHED;
    client_.fill_awaiting(0);
    run();
    EXPECT_EQ(ids().size(), 1u);
    client_.answer_oldest();
    Kez_Network_Buffer &outgoing = client_->connection.socket.outgoing_buffer;
    // Leaves KEZ_NETWORK_MESSAGE_MAX_SIZE - 1 bytes free in an empty buffer, one byte less than
    // the largest message may need. The gate goes by that largest size, not by what the head would
    // send.
    kez_network_buffer_use(&outgoing, outgoing.capacity - KEZ_NETWORK_MESSAGE_MAX_SIZE + 1);
    run();
    EXPECT_EQ(ids().size(), 1u);
    // Offline, the same head goes at once, the connection lost or full.
    client_->request_queue.requests[0].can_run_offline = true;
    client_->connection.state = State::DISCONNECTED;
    run();
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::DEBUG, "Finished processing queued request CHANGES (id: 1)"));
}

TEST_F(Request_Queue, RequestForAnotherBranchLeavesWithoutItsStep) {
    client_.make_workspace();
    Kez_Project project;
    project.data.id = 1;
    project.data.name = "Game";
    kez_project_db_add(client_->project_db, project);
    client_->workspace.project_id = 1;
    client_->workspace.branch_id = 3;
    // The last two arguments are the project and the branch a request needs; the 0 in the next
    // line asks for no particular branch. The workspace is on project 1 and branch 3, so the first
    // fails on its branch and the second on its project.
    kez_queued_request_create(*client_, Kind::GET_CHANGELIST, 1, 2).proc = record_step;
    kez_queued_request_create(*client_, Kind::LOCK_LIST, 4, 0).proc = record_step;
    run();
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::ERROR, "Queued request GET_CHANGELIST requires being on branch 2, "
                                                      "aborting."))
        << client_.log.text();
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::DEBUG, "Cannot process queued request GET_CHANGELIST"));
    EXPECT_TRUE(steps_run.empty());
    // After this second run the refused request has left and the other is still queued. The third
    // run gets to that one and refuses it for its project.
    run();
    EXPECT_EQ(ids(), std::vector<uint64_t>{2});
    run();
    EXPECT_TRUE(client_.log.has(Kez_Log_Level::ERROR, "Queued request LOCK_LIST requires being on project 4, "
                                                      "aborting."));
    EXPECT_TRUE(steps_run.empty());
}

TEST_F(Request_Queue, ResetFreesOnlyItsKindsColumn) {
    // Fills the fields of many kinds at once, which one real request would not do. A reset that
    // touches a column belonging to another kind then shows as a field that is unexpectedly empty.
    auto fill = [](Kez_Queued_Request_Data &data) {
        data.admin_log_sync.project_id_or_name = "p";
        data.user_edit.email_or_username = "u";
        data.user_edit.user_data.email = "e";
        data.build_flag_change.flag_name = "f";
        data.reconcile.paths = {{"/a", {}}};
        data.git_import.commits = {"c"};
        data.git_import.from_hash = "h";
        data.cl_list.output = "o";
    };
    struct Case {
        Kind kind;
        std::vector<std::string> emptied;
    };
    // Names what a reset may empty for each kind. GIT_IMPORT loses its `from_hash` but keeps
    // `commits`, and LOCK_FILE_PATHS, which has none of these columns, must leave them all filled.
    const Case cases[] = {
        {Kind::ADMIN_LOG_SYNC, {"admin_log_sync"}},
        {Kind::USER_EDIT, {"user_edit"}},
        {Kind::BUILD_FLAG_CHANGE, {"build_flag_change"}},
        {Kind::RECONCILE, {"reconcile"}},
        {Kind::GIT_IMPORT, {"git_import.from_hash"}},
        {Kind::CL_LIST, {"cl_list"}},
        {Kind::LOCK_FILE_PATHS, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(format_enum_name(c.kind));
        Kez_Queued_Request request;
        request.type = c.kind;
        fill(request.data);
        kez_queued_request_reset(*client_, request);
        const Kez_Queued_Request_Data &data = request.data;
        auto emptied = [&](const std::string &column) {
            return std::find(c.emptied.begin(), c.emptied.end(), column) != c.emptied.end();
        };
        // Comparing `empty()` with the expected answer checks both directions: a column that
        // should have been freed and was not, and one that should have been left alone.
        EXPECT_EQ(data.admin_log_sync.project_id_or_name.empty(), emptied("admin_log_sync"));
        EXPECT_EQ(data.user_edit.email_or_username.empty(), emptied("user_edit"));
        EXPECT_EQ(data.user_edit.user_data.email.empty(), emptied("user_edit"));
        EXPECT_EQ(data.build_flag_change.flag_name.empty(), emptied("build_flag_change"));
        EXPECT_EQ(data.reconcile.paths.empty(), emptied("reconcile"));
        EXPECT_EQ(data.git_import.from_hash.empty(), emptied("git_import.from_hash"));
        EXPECT_FALSE(data.git_import.commits.empty());  // the import's to keep
        EXPECT_EQ(data.cl_list.output.empty(), emptied("cl_list"));
    }
}

// ---- the state dump -------------------------------------------------------------------------------------------------

class State_Dump : public ::testing::Test {
protected:
    // Clears the log first, so both the returned lines and later searches in `client_.log` see
    // this dump and none before it.
    std::vector<std::string> dump() {
        client_.log.clear();
        kez_client_log_internal_state(*client_);
        return client_.log.lines;
    }
    bool has_line(const std::vector<std::string> &lines, std::string_view text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    Hand_Client client_;
};

TEST_F(State_Dump, IdleClientShowsNoJobSection) {
    const std::vector<std::string> lines = dump();
    const std::vector<std::string> expected = {
        "---- Internal State Start ----", "state: IDLE", "Queued Requests", " current req id: 0",
        " num requests: 0", " num requests waiting add: 0", "wants to reconcile? NONE", "Network",
        " connection id: 0", " user id: 0", " state: AUTHENTICATED", " can push net message: true", " requests: 0",
        "  is full: false", " notifications: 0", "---- Internal State End ----"};
    // The whole list is compared, so a job section printed for an idle client fails the test
    // through its extra lines, as does a change in order.
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(client_.log.levels.front(), Kez_Log_Level::WARN);
    EXPECT_EQ(client_.log.levels.back(), Kez_Log_Level::WARN);
    EXPECT_EQ(client_.log.levels[1], Kez_Log_Level::INFO);
}

TEST_F(State_Dump, JobSectionsAndRequestTimes) {
    client_->state = Kez_Client_State::SHELVING;
    // The shelf has no start time. The dump must say so in words and not print a time counted from
    // zero.
    client_->connection.shelves_in_progress.emplace_back();
    EXPECT_TRUE(has_line(dump(), " time: not started"));
    client_->connection.shelves_in_progress.clear();

    client_->state = Kez_Client_State::RECONCILING;
    Kez_Client_Reconcile &run = client_->reconcile_in_progress;
    // All three times are set from the start, so it is the state that decides which lines appear.
    // While checksums are computed the reconciling time is left out although it has a value; in
    // the RECONCILING state both are shown.
    run.time_started = run.time_started_checksums = run.time_started_reconciling = monotonic_seconds() - 1;
    run.state = Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS;
    std::vector<std::string> lines = dump();
    EXPECT_TRUE(contains(client_.log, " time computing checksums: "));
    EXPECT_FALSE(contains(client_.log, " time reconciling: "));
    run.state = Kez_Client_Reconcile_State::RECONCILING;
    lines = dump();
    EXPECT_TRUE(contains(client_.log, " time computing checksums: "));
    EXPECT_TRUE(contains(client_.log, " time reconciling: "));

    // A request that was never written; its token stays out of the log.
    client_->state = Kez_Client_State::IDLE;
    Kez_Command_Request waiting = test_request(Kez_Command_Type::LOGOUT);
    waiting.id = 4;
    waiting.client_request_id = 2;
    waiting.auth_token.hash = {0x1234567890abcdef, 0, 0, 0};
    // Pushed straight into the ring, past kez_client_push_request, so neither its creation nor its
    // writing has been given a time and both print as not started.
    client_->connection.requests.push(std::move(waiting));
    dump();
    EXPECT_TRUE(client_.log.has("  [4] LOGOUT: c_req=2, t_creation=not started, t_processing=not started"))
        << client_.log.text();
    // Looks for the token's number in hexadecimal and then in decimal, since either form in the
    // log would give it away.
    EXPECT_FALSE(contains(client_.log, "1234567890abcdef"));
    EXPECT_FALSE(contains(client_.log, std::to_string(0x1234567890abcdefull)));
}

} // namespace
