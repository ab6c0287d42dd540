// Connections over loopback TLS in one process, a client and the server's end pumped by hand: the handshake inside
// the update, the request state table, pushes that do not fit one frame, the notification backlog, the request ring's
// limit, a send error, the certificate pin seen from a connection, and the transport demo program end to end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Utils.h"
#include "log_capture.h"
#include "loopback.h"
#include "test_support.h"
#include "tls_test_identity.h"

namespace {

using State = Kez_Connection_State;
using Result = Kez_Network_Message_Result;

// Gives the request a token of its own, machine 0x11 with a hash of ones, so a test can tell it on
// the wire from the connection's token, machine 0x22. Only LOGIN_START gets a payload here; the
// other types go out with default data.
Kez_Command_Request request_of(uint64_t id, Kez_Command_Type type) {
    Kez_Command_Request request;
    request.id = id;
    request.type = type;
    request.auth_token = {0x11, {1, 1, 1, 1}, {}};
    if (type == Kez_Command_Type::LOGIN_START) request.data.login_start.email = "ann@example.com";
    return request;
}

// The marker is written to the changelist and lock fields whatever the type is. The backlog test
// reads it back as the cl_id, which is how it tells the first notification from the second.
Kez_Notification notification_of(Kez_Notification_Type type, uint32_t marker = 0) {
    Kez_Notification notification;
    notification.type = type;
    notification.data.current_changelist.full_cl_id = {marker, marker, marker};
    notification.data.lock_request.asset_id = marker;
    return notification;
}

// An upload whose frame has `content` bytes of content.
Kez_Command_Request upload_of(uint64_t id, int64_t content) {
    // The transfer's second value and the length of the byte vector both come from `content`, so
    // the request agrees with itself. With this single transfer the frame is `content` plus 118
    // bytes.
    Kez_Command_Request request = request_of(id, Kez_Command_Type::UPLOAD_ASSET);
    request.data.upload_asset.shelve_id = 3;
    request.data.upload_asset.upload_transfers = {{1, content}};
    request.data.upload_asset.bytes.assign(static_cast<size_t>(content), 0xa5);
    return request;
}

// Resets all three payloads without looking at the message type, so a caller need not know what
// was decoded. Loops that decode again also assign a fresh message after this, so nothing from the
// last frame carries over.
void release(Kez_Network_Message *message) {
    kez_command_reset(message->request);
    kez_command_reset(message->response);
    kez_notification_reset(message->notification);
}

// Each test gets its own app, network and data folder, and the global `app` points at that app
// while the test runs. The tests drive both ends from one thread, so nothing moves unless a test
// or a loopback helper calls an update.
class Connection_Test : public ::testing::Test {
protected:
    // The old `app` is saved before anything here can fail, because a fatal failure in SetUp skips
    // the test body but still runs TearDown, which puts it back. The identity comes first, since
    // the network is initialised from its key and certificate paths.
    void SetUp() override {
        identity_ = tls_test_identity();
        saved_ = app;
        app = &app_;
        app_.app_data_path = folder_.path();
        ASSERT_TRUE(kez_network_init(&app_.network, KEZ_NETWORK_SERVER_LABEL, identity_.key_path,
                                     identity_.certificate_path));
    }
    void TearDown() override { app = saved_; }

    // A client and the server's end of it, both past the handshake; with `authenticated`, both logged in and the
    // client holding a token.
    void open_pair(bool authenticated) {
        // The handshake leaves both ends in AUTHENTICATING. The logged-in state is written
        // straight into them, with no login exchange, so the request queue is still empty. A
        // failed ASSERT only returns from this helper, hence callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(loopback_connect(&pair_, &app_.network));
        ASSERT_TRUE(loopback_handshake(&pair_));
        if (!authenticated) return;
        client()->state = State::AUTHENTICATED;
        client()->auth_token = {0x22, {7, 8, 9, 10}, {1, 2}};
        server()->state = State::AUTHENTICATED;
    }

    Kez_Connection *client() { return pair_.client.get(); }
    Kez_Connection *server() { return pair_.server_side.get(); }

    // Pumps until `to` decodes a frame, which must be whole.
    void receive(Kez_Connection *to, Kez_Network_Message *message) {
        *message = Kez_Network_Message();
        // Anything short of a whole decoded frame is fatal, but only inside this helper, so
        // callers need ASSERT_NO_FATAL_FAILURE before they read the message. They must also
        // release it afterwards.
        ASSERT_EQ(loopback_receive(&pair_, to, message), Result::DESERIALIZED);
    }

    // Pumps both ends for about half a second and tells whether `to` received anything at all.
    bool receives_anything(Kez_Connection *to) {
        // At most 50 passes with a 10 ms wait each, so a quiet connection costs about 500 ms,
        // while arriving bytes end the wait early. Nothing is decoded here, so received bytes stay
        // in the buffer where the check can see them.
        for (int pass = 0; pass < 50; pass++) {
            kez_connection_update(client());
            kez_connection_update(server());
            if (kez_network_has_incoming_bytes(to->socket)) return true;
            pollfd polled = {to->socket.handle, POLLIN, 0};
            poll(&polled, 1, 10);
        }
        return false;
    }

    Tls_Test_Identity identity_;
    Temp_Dir folder_;
    // Members are destroyed in reverse order, so `pair_` goes before the app whose network it was
    // opened with, and the folder goes after both. TearDown has already restored the global by
    // then.
    Kez_App app_;
    Kez_App *saved_ = nullptr;
    Loopback_Pair pair_;
};

// Follows one connection from unused to busy. The order matters: each cause of being busy is set
// alone and cleared before the next, so a failed check points at a single cause.
TEST_F(Connection_Test, UpdateRunsTheHandshakeThenSendsAndReceives) {
    Kez_Connection idle;
    Kez_Connection_Update_Result result = kez_connection_update(&idle);
    EXPECT_TRUE(result.is_idle);
    EXPECT_EQ(result.bytes_sent + result.bytes_received, 0);
    EXPECT_EQ(idle.state, State::DISCONNECTED);

    ASSERT_TRUE(loopback_connect(&pair_, &app_.network));
    // The server's end has nothing to answer yet: its handshake step would block.
    result = kez_connection_update(server());
    // A connection in the middle of its handshake counts as busy even when an update moves no
    // bytes, so is_idle cannot be worked out from the byte counts alone.
    EXPECT_FALSE(result.is_idle);
    EXPECT_FALSE(result.tls_error);
    EXPECT_EQ(result.bytes_sent + result.bytes_received, 0);
    EXPECT_EQ(server()->state, State::CONNECTING);

    ASSERT_TRUE(loopback_handshake(&pair_));
    result = kez_connection_update(client());
    EXPECT_TRUE(result.is_idle);
    // Work in progress or a queued request keeps it busy; a shelf removal does not.
    client()->shelf_removes_in_progress.emplace_back();
    EXPECT_TRUE(kez_connection_update(client()).is_idle);
    // The shelf removal added above stays in its list for the rest of the test. What turns the
    // result to busy is therefore this entry, and after it is cleared, the download state.
    client()->sync_cls_in_progress.emplace_back();
    EXPECT_FALSE(kez_connection_update(client()).is_idle);
    client()->sync_cls_in_progress.clear();
    client()->get_in_progress.state = Kez_Changelist_Get_State::DOWNLOADING;
    EXPECT_FALSE(kez_connection_update(client()).is_idle);
    client()->get_in_progress.state = Kez_Changelist_Get_State::NONE;

    // Bytes pushed go out with the next update and count into both ends' figures.
    Kez_Command_Request request = request_of(1, Kez_Command_Type::LOGIN_START);
    ASSERT_TRUE(kez_connection_push_request(client(), &request));
    // Taken before the update, which empties the outgoing buffer. The totals checked below must
    // equal this length exactly, which also shows that handshake traffic and TLS overhead are not
    // counted in them.
    const int64_t frame_size = client()->socket.outgoing_buffer.length;
    result = kez_connection_update(client());
    EXPECT_FALSE(result.is_idle);
    EXPECT_GT(result.bytes_sent, 0);
    Kez_Network_Message message;
    ASSERT_NO_FATAL_FAILURE(receive(server(), &message));
    release(&message);
    EXPECT_EQ(client()->bandwidth_stats.upload_total, frame_size);
    EXPECT_EQ(server()->bandwidth_stats.download_total, frame_size);
    // The first sample slot must hold the whole frame. Comparing floats for equality works because
    // a frame is at most 65536 bytes, and a float holds whole numbers of that size exactly.
    EXPECT_EQ(server()->bandwidth_stats.download_samples[0], static_cast<float>(frame_size));
}

TEST_F(Connection_Test, WithinATickSendingGoesOnUntilTheSocketWouldBlock) {
    ASSERT_NO_FATAL_FAILURE(open_pair(true));
    constexpr int UPLOADS = 40;
    for (int i = 1; i <= UPLOADS; i++) {
        Kez_Command_Request upload = upload_of(static_cast<uint64_t>(i), KEZ_NETWORK_MESSAGE_CONTENT_BUDGET);
        // The content is refilled with the upload's own number, which fits a byte as it ends at
        // 40. Together with the id, this shows on arrival that header and content belong to the
        // same frame.
        upload.data.upload_asset.bytes.assign(upload.data.upload_asset.bytes.size(), static_cast<uint8_t>(i));
        ASSERT_TRUE(kez_connection_push_request(client(), &upload));
    }
    const int64_t queued = client()->socket.outgoing_buffer.length;
    // Guards the premise of the test: 40 frames must come to more than 2,500,000 bytes, over
    // 62,500 each, so that there is far more to send than one flush takes.
    ASSERT_GT(queued, 2'500'000);
    // Moves the end of the tick a minute away, so that running out of time cannot be what stops
    // the sending. What remains is an empty buffer or a socket that would block.
    app_.frame_end_time = monotonic_seconds() + 60;

    // One update sends far more than one flush's share, until everything is out or the socket takes no more.
    const Kez_Connection_Update_Result sent = kez_connection_update(client());
    EXPECT_GT(sent.bytes_sent, 4 * 65'536);
    if (kez_network_has_outgoing_bytes(client()->socket)) {
        // The far end has not been read yet, so if bytes are left over, another flush must send
        // nothing. That tells a full socket apart from an update that gave up early.
        EXPECT_EQ(0, kez_network_flush(&client()->socket).bytes_sent);
    }
    // The far end reads until a whole frame waits; with one waiting it reads no more until it has been taken.
    kez_connection_update(server());
    // Reading stops once a whole frame waits, so an end that does not decode also stops draining
    // its socket. Decoding is what lets the next update read on, and `receive` below does both in
    // turn.
    ASSERT_TRUE(kez_network_message_is_ready(server()));
    const int64_t held = server()->socket.incoming_buffer.length;
    EXPECT_EQ(0, kez_connection_update(server()).bytes_received);
    EXPECT_EQ(held, server()->socket.incoming_buffer.length);

    // Everything arrives, in order.
    for (int i = 1; i <= UPLOADS; i++) {
        SCOPED_TRACE(i);
        Kez_Network_Message message;
        ASSERT_NO_FATAL_FAILURE(receive(server(), &message));
        EXPECT_EQ(static_cast<uint64_t>(i), message.request.id);
        // The last content byte is checked because a frame put together wrongly across several
        // reads would show at its tail.
        EXPECT_EQ(static_cast<uint8_t>(i), message.request.data.upload_asset.bytes.back());
        release(&message);
    }
    // The backlog left over many updates, yet the total equals what was queued: each byte is
    // counted once, however the sends were split.
    EXPECT_EQ(queued, client()->bandwidth_stats.upload_total);
}

// Without TLS there is nothing to negotiate, so a single update takes the connection from
// CONNECTING to AUTHENTICATING and sends what was already buffered. The three bytes are no valid
// frame, which does not matter because nothing decodes them.
TEST_F(Connection_Test, RawSocketPassesTheHandshakeAtOnce) {
    ASSERT_TRUE(loopback_connect(&pair_, &app_.network));
    Kez_Connection raw;
    raw.state = State::CONNECTING;
    ASSERT_TRUE(kez_network_connect(&raw.socket, "127.0.0.1", pair_.port, /*with_ssl=*/false));
    Kez_Socket accepted;
    // The pair's own connection was accepted earlier, so this takes the second one from the same
    // listener. It is retried because the new connection may not be ready to accept at once.
    ASSERT_TRUE(loopback_wait_for([&] { return kez_network_accept(&pair_.server, &accepted); }, {}));
    ASSERT_TRUE(kez_network_buffer_write(&raw.socket.outgoing_buffer, std::vector<uint8_t>{1, 2, 3}));
    Kez_Connection_Update_Result result = kez_connection_update(&raw);
    EXPECT_EQ(raw.state, State::AUTHENTICATING);
    EXPECT_EQ(result.bytes_sent, 3);
    kez_connection_disconnect(&raw);
}

// Each row forces the client's state, pushes one request and checks either the refusal or the
// frame that arrives. No responses are sent, so accepted requests pile up in the queue from row to
// row and counts are compared with their value before the push.
TEST_F(Connection_Test, RequestsPassByTheStateTable) {
    ASSERT_NO_FATAL_FAILURE(open_pair(false));
    using Type = Kez_Command_Type;
    // `carries_connection_token` says whose token the server must read: the connection's if true,
    // the request's own if false. It has no effect in rows where `sent` is false.
    struct Case {
        State state;
        Type type;
        bool sent;
        bool carries_connection_token;
    };
    // LOGIN_START passes in both AUTHENTICATING and AUTHENTICATED and keeps its own token in both,
    // while LOGIN passes only before the login is complete. LOGOUT and PROJECT_SYNC go out under
    // the connection's token.
    const Case cases[] = {
        {State::AUTHENTICATING, Type::LOGIN_START, true, false},
        {State::AUTHENTICATING, Type::LOGIN, true, false},
        {State::AUTHENTICATING, Type::LOGOUT, false, false},
        {State::AUTHENTICATED, Type::LOGIN_START, true, false},
        {State::AUTHENTICATED, Type::LOGIN, false, false},
        {State::AUTHENTICATED, Type::LOGOUT, true, true},
        {State::AUTHENTICATED, Type::PROJECT_SYNC, true, true},
        {State::DISCONNECTED, Type::LOGIN_START, false, false},
        {State::CONNECTING, Type::LOGIN, false, false},
        {State::UNTRUSTED, Type::LOGIN_START, false, false},
    };
    const Kez_Auth_Token connection_token = {0x22, {7, 8, 9, 10}, {1, 2}};
    // Set before the AUTHENTICATING rows too, so that those rows prove a login request keeps its
    // own token even when the connection already holds one.
    client()->auth_token = connection_token;
    uint64_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(format_enum_name(c.state)) + " " + std::string(format_enum_name(c.type)));
        client()->state = c.state;
        Kez_Command_Request request = request_of(++id, c.type);
        // Copied before the push, so the later comparison does not depend on what the push does to
        // the request.
        const Kez_Auth_Token own_token = request.auth_token;
        const int64_t ring_before = client()->socket.outgoing_buffer.length;
        const int64_t queued_before = client()->requests.count;
        Log_Capture capture;
        EXPECT_EQ(kez_connection_push_request(client(), &request), c.sent);
        EXPECT_EQ(capture.assertions(), 0);
        // A refusal for the wrong state is one error line and no assertion, unlike an oversized
        // message or a full request queue, which both assert. Nothing may reach the outgoing
        // buffer or the queue.
        if (!c.sent) {
            EXPECT_EQ(capture.lines, std::vector<std::string>{tprint(
                                         "Cannot push request '%' when the connection state is '%', ignoring", c.type,
                                         c.state)});
            EXPECT_EQ(capture.levels[0], Kez_Log_Level::ERROR);
            EXPECT_EQ(client()->socket.outgoing_buffer.length, ring_before);
            EXPECT_EQ(client()->requests.count, queued_before);
            EXPECT_EQ(request.id, id);  // still the caller's, untouched
            EXPECT_EQ(request.auth_token.hash, own_token.hash);
            continue;
        }
        EXPECT_EQ(client()->requests.count, queued_before + 1);
        // The waiting time in the log line cannot be known beforehand, so it is formatted again
        // from the queued entry. The old count serves as the new entry's index because only five
        // rows are accepted, far too few for the ring to wrap.
        EXPECT_TRUE(capture.has(Kez_Log_Level::DEBUG,
                                tprint("Started processing % (%) - time waiting: ", id, c.type) +
                                    kez_time_tprint(client()->requests.entries[static_cast<size_t>(queued_before)]
                                                        .time_started_processing)))
            << capture.text();
        // The server reads it, with the connection's token or the request's own.
        client()->state = State::AUTHENTICATED;  // so that the pump's updates flush
        Kez_Network_Message message;
        ASSERT_NO_FATAL_FAILURE(receive(server(), &message));
        EXPECT_EQ(message.request.id, id);
        EXPECT_EQ(message.request.type, c.type);
        // For example, LOGIN while AUTHENTICATING must arrive with machine 0x11, and LOGOUT while
        // AUTHENTICATED with machine 0x22.
        const Kez_Auth_Token &expected = c.carries_connection_token ? connection_token : own_token;
        EXPECT_EQ(message.request.auth_token.machine_id, expected.machine_id);
        EXPECT_EQ(message.request.auth_token.hash, expected.hash);
        release(&message);
    }
}

TEST_F(Connection_Test, UploadCopyKeepsNoContentAndOversizedMessagesAreNotSent) {
    ASSERT_NO_FATAL_FAILURE(open_pair(true));
    Kez_Command_Request upload = upload_of(1, KEZ_NETWORK_MESSAGE_CONTENT_BUDGET);
    ASSERT_TRUE(kez_connection_push_request(client(), &upload));
    // The frame already holds the content, so the copy kept for matching the answer drops the
    // bytes but keeps the transfer list.
    EXPECT_TRUE(client()->requests.get_first()->data.upload_asset.bytes.empty());
    EXPECT_EQ(client()->requests.get_first()->data.upload_asset.upload_transfers.size(), 1u);
    Kez_Network_Message message;
    ASSERT_NO_FATAL_FAILURE(receive(server(), &message));
    EXPECT_EQ(message.request.data.upload_asset.bytes,
              std::vector<uint8_t>(static_cast<size_t>(KEZ_NETWORK_MESSAGE_CONTENT_BUDGET), 0xa5));
    release(&message);

    // One byte past what one frame holds: nothing written, nothing queued, the request still the caller's.
    Kez_Command_Request too_large = upload_of(2, 65'536 - 118 + 1);
    // With 118 bytes around the content, 65418 content bytes would fill a frame exactly. This
    // request has 65419 and so needs 65537, one more than the limit of 65536.
    const int64_t ring_before = client()->socket.outgoing_buffer.length;
    {
        Log_Capture capture;
        EXPECT_FALSE(kez_connection_push_request(client(), &too_large));
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Cannot push request 'UPLOAD_ASSET': it needs 65537 bytes, more "
                                                      "than one message holds (65536 bytes), ignoring"))
            << capture.text();
        EXPECT_EQ(capture.assertions(), 1);
        EXPECT_EQ(client()->socket.outgoing_buffer.length, ring_before);
        // The one request counted is the first upload, which never got an answer.
        EXPECT_EQ(client()->requests.count, 1);
        EXPECT_EQ(too_large.data.upload_asset.bytes.size(), 65'536u - 118u + 1u);
    }
    // The same for a response and a notification, which are released all the same.
    Kez_Command_Response response;
    // The 70,000 content bytes plus 48 around them give the 70048 in the log line below. A
    // response that is refused is emptied, whereas a refused request stays with its caller.
    response.request_id = 1;
    response.type = Kez_Command_Type::DOWNLOAD_ASSETS;
    response.data.download_assets.bytes.assign(70'000, 1);
    Kez_Notification locks = notification_of(Kez_Notification_Type::LOCK_CHANGES);
    locks.data.lock_changes.locks.resize(5'000);
    {
        Log_Capture capture;
        EXPECT_FALSE(kez_connection_push_response(server(), &response));
        // This push returns nothing, so the log line, the assertion count and the emptied lock
        // list are the only signs that it was refused.
        kez_connection_push_notification(server(), &locks);
        EXPECT_EQ(capture.assertions(), 2);
        ASSERT_EQ(capture.lines.size(), 2u) << capture.text();
        EXPECT_EQ(capture.lines[0], "[conn:1] Cannot push response 'DOWNLOAD_ASSETS': it needs 70048 bytes, more than "
                                    "one message holds (65536 bytes), ignoring");
        EXPECT_EQ(capture.lines[1], "[conn:1] Cannot push notification 'LOCK_CHANGES': it needs 80032 bytes, more "
                                    "than one message holds (65536 bytes), ignoring");
        // A partly written frame would shift where the receiver looks for the next one. The length
        // must therefore still be zero, and the heartbeat pushed afterwards proves the stream can
        // still be decoded.
        EXPECT_EQ(server()->socket.outgoing_buffer.length, 0);
        EXPECT_TRUE(response.data.download_assets.bytes.empty());
        EXPECT_TRUE(locks.data.lock_changes.locks.empty());
    }
    // The stream is still sound: the next message arrives whole.
    Kez_Notification heartbeat = notification_of(Kez_Notification_Type::HEARTBEAT);
    kez_connection_push_notification(server(), &heartbeat);
    ASSERT_NO_FATAL_FAILURE(receive(client(), &message));
    EXPECT_EQ(message.notification.type, Kez_Notification_Type::HEARTBEAT);
}

// While connecting, a notification is put in the backlog instead of being refused. The state is
// judged when the backlog is drained, and since the handshake ends in AUTHENTICATING, where
// notifications may not be sent, it is dropped with an error.
TEST_F(Connection_Test, NotificationPushedBeforeTheHandshakeIsDroppedAfterIt) {
    ASSERT_TRUE(loopback_connect(&pair_, &app_.network));
    Kez_Notification heartbeat = notification_of(Kez_Notification_Type::HEARTBEAT);
    kez_connection_push_notification(client(), &heartbeat);
    ASSERT_EQ(client()->notifications.entries.size(), 1u);
    Log_Capture capture;
    ASSERT_TRUE(loopback_handshake(&pair_));
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR,
                            "Cannot push notification 'HEARTBEAT' when the connection state is 'AUTHENTICATING', "
                            "ignoring"))
        << capture.text();
    EXPECT_TRUE(client()->notifications.entries.empty());
    // Emptying the backlog must also reset its read position, or a later notification would be
    // looked for past its place.
    EXPECT_EQ(client()->notifications.current_index, 0);
    EXPECT_FALSE(receives_anything(server()));
}

TEST_F(Connection_Test, NotificationsWithoutRoomGoOutLaterInOrder) {
    ASSERT_NO_FATAL_FAILURE(open_pair(true));
    // Fill the outgoing ring until no frame fits at its write position.
    uint64_t id = 0;
    // The loop ends because no update runs in it, so nothing leaves the ring.
    while (kez_connection_can_push_request(client())) {
        Kez_Command_Request upload = upload_of(++id, KEZ_NETWORK_MESSAGE_CONTENT_BUDGET);
        ASSERT_TRUE(kez_connection_push_request(client(), &upload));
    }
    ASSERT_GT(id, 100u);
    Kez_Notification first = notification_of(Kez_Notification_Type::CURRENT_CHANGELIST, 1);
    kez_connection_push_notification(client(), &first);
    // The request queue also has a limit, which could have ended the loop above. A notification
    // landing in the backlog shows that it was the byte ring that ran out of room.
    ASSERT_EQ(client()->notifications.entries.size(), 1u);

    // Stop when the ring has room again but the backlog has not been drained yet: a notification pushed then waits
    // behind the one before it.
    ASSERT_TRUE(loopback_pump(&pair_, [&] {
        Kez_Network_Message message;
        // The server takes every whole frame it has, since it reads no more while one is waiting,
        // and the client's ring only empties as the server reads.
        while (kez_network_message_deserialize(server(), &message) == Result::DESERIALIZED) {
            release(&message);
            message = Kez_Network_Message();
        }
        return kez_connection_can_push_network_message(client()) && !client()->notifications.entries.empty();
    }));
    // There is room for this one now, but writing it directly would let it overtake the first. A
    // backlog that is not empty must therefore take new notifications as well.
    Kez_Notification second = notification_of(Kez_Notification_Type::CURRENT_CHANGELIST, 2);
    kez_connection_push_notification(client(), &second);
    EXPECT_EQ(client()->notifications.entries.size(), 2u);

    std::vector<uint32_t> arrived;
    ASSERT_TRUE(loopback_pump(&pair_, [&] {
        Kez_Network_Message message;
        while (kez_network_message_deserialize(server(), &message) == Result::DESERIALIZED) {
            // The uploads still in the stream arrive ahead of the notifications and are released
            // without being recorded. Only the markers of the two notifications are kept, and they
            // must read 1, then 2.
            if (message.type == Kez_Network_Message_Type::NOTIFICATION)
                arrived.push_back(message.notification.data.current_changelist.full_cl_id.cl_id);
            release(&message);
            message = Kez_Network_Message();
        }
        return arrived.size() == 2;
    }));
    EXPECT_EQ(arrived, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(client()->notifications.entries.empty());
}

// LOGOUT requests are small, so all 256 fit the byte ring and the request queue is the limit that
// is reached. The two questions asked after the loop tell these limits apart: a request no longer
// fits, another kind of message still does.
TEST_F(Connection_Test, RequestRingHoldsAtMost256) {
    ASSERT_NO_FATAL_FAILURE(open_pair(true));
    for (uint64_t id = 1; id <= 256; id++) {
        Kez_Command_Request request = request_of(id, Kez_Command_Type::LOGOUT);
        ASSERT_TRUE(kez_connection_push_request(client(), &request));
    }
    EXPECT_FALSE(kez_connection_can_push_request(client()));
    EXPECT_TRUE(kez_connection_can_push_network_message(client()));
    Log_Capture capture;
    Kez_Command_Request one_more = request_of(257, Kez_Command_Type::LOGOUT);
    const int64_t ring_before = client()->socket.outgoing_buffer.length;
    EXPECT_FALSE(kez_connection_push_request(client(), &one_more));
    EXPECT_EQ(capture.assertions(), 1);
    // The queue limit must be checked before the frame is written. Otherwise request 257 would
    // reach the server with no entry left to match its answer.
    EXPECT_EQ(client()->socket.outgoing_buffer.length, ring_before);
    EXPECT_EQ(client()->requests.count, 256);
}

TEST_F(Connection_Test, SendErrorDropsTheWaitingRequests) {
    ASSERT_NO_FATAL_FAILURE(open_pair(true));
    for (uint64_t id = 1; id <= 3; id++) {
        Kez_Command_Request request = request_of(id, Kez_Command_Type::LOGOUT);
        ASSERT_TRUE(kez_connection_push_request(client(), &request));
    }
    // Closes only the sending direction and leaves the handle open, so the next send fails at once
    // without any help from the far end.
    ASSERT_EQ(shutdown(client()->socket.handle, SHUT_WR), 0);
    Log_Capture capture;
    Kez_Connection_Update_Result result = kez_connection_update(client());
    // A failed send is reported through the state and the log; the tls_error flag stays clear.
    EXPECT_FALSE(result.tls_error);
    // Writing after the local end was shut down fails as a reset connection.
    const std::string send_error = mbedtls_error_tprint(MBEDTLS_ERR_NET_CONN_RESET);
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 tprint("Error sending data (error: %), disconnecting.", send_error),
                                 "Clearing 3 requests we were waiting for response..."}));
    EXPECT_EQ(client()->state, State::DISCONNECTED);
    EXPECT_EQ(client()->requests.count, 0);
    EXPECT_TRUE(kez_socket_is_valid(client()->socket));  // until the owner disconnects it
    // Cleared so that the last check sees only what the disconnect logs. The requests were dropped
    // with the send error, so it has none left to announce.
    capture.clear();
    kez_connection_disconnect(client());
    EXPECT_TRUE(capture.lines.empty()) << capture.text();
    EXPECT_FALSE(kez_socket_is_valid(client()->socket));
}

// The first pair makes the client trust the usual certificate for this address. A second server
// then takes over the same port with another certificate, and the client must give up before its
// waiting notification leaves.
TEST_F(Connection_Test, ServerWithAnotherCertificateIsRefusedBeforeAnyFrame) {
    ASSERT_NO_FATAL_FAILURE(open_pair(false));
    const std::string port = pair_.port;
    // The listener has to go before the other server can bind the same port. The port is kept the
    // same because the trusted certificate is looked up by address.
    kez_network_close(&pair_.server.listen_socket);

    Kez_Network other_network;
    ASSERT_TRUE(kez_network_init(&other_network, KEZ_NETWORK_SERVER_LABEL, identity_.key_path,
                                 identity_.other_certificate_path));
    Loopback_Pair other;
    Log_Capture capture;
    ASSERT_TRUE(loopback_connect(&other, &other_network, port));
    // Something waits to be sent as soon as the connection is trusted.
    Kez_Notification heartbeat = notification_of(Kez_Notification_Type::HEARTBEAT);
    kez_connection_push_notification(other.client.get(), &heartbeat);
    // Declared outside the lambda so that the result of the last update, the one that ended the
    // handshake, can be checked after the wait.
    Kez_Connection_Update_Result result;
    ASSERT_TRUE(loopback_wait_for(
        [&] {
            result = kez_connection_update(other.client.get());
            kez_connection_update(other.server_side.get());
            return other.client->state != State::CONNECTING;
        },
        {other.client->socket.handle}));
    EXPECT_TRUE(result.tls_error);
    EXPECT_FALSE(result.is_idle);
    EXPECT_EQ(other.client->state, State::DISCONNECTED);
    bool refused = false;
    for (const std::string &line : capture.lines)
        refused |= line.find("The server at 127.0.0.1:" + port + " presented a certificate") == 0;
    EXPECT_TRUE(refused) << capture.text();
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR,
                            "Ssl handshake failed: " + mbedtls_error_tprint(MBEDTLS_ERR_X509_FATAL_ERROR)))
        << capture.text();
    // The server's end is read once more directly, in case something came after its last update.
    // Neither the socket nor its buffer may hold any application bytes.
    EXPECT_EQ(kez_network_recv(&other.server_side->socket).bytes_received, 0);
    EXPECT_FALSE(kez_network_has_incoming_bytes(other.server_side->socket));
    kez_network_close(&other.server.listen_socket);

    // The trusted server is accepted again at the same address.
    Loopback_Pair again;
    // The refusal must not replace the certificate trusted for this address. If it did, the
    // original server would be turned away here.
    ASSERT_TRUE(loopback_connect(&again, &app_.network, port));
    EXPECT_TRUE(loopback_handshake(&again));
}

TEST_F(Connection_Test, DemoProgramTalksThenRefusesANewCertificate) {
    const std::string demo_folder = folder_.path() + "demo/";
    ASSERT_TRUE(std::filesystem::create_directory(demo_folder));
    // Only the private key is put in the folder; no certificate is supplied.
    std::filesystem::copy_file(identity_.key_path, demo_folder + "ssl_private_key.pem");
    // A free port, taken again by the demo.
    Kez_Listen_Result free_port = kez_network_listen("0", false);
    ASSERT_EQ(free_port.error, 0);
    // Listening on port 0 lets the system choose, so the real number is read back from the socket.
    // It is then closed to free the port, and both runs use the same number so that the second
    // meets the address trusted by the first.
    const std::string port = loopback_bound_port(free_port.socket.handle);
    kez_network_close(&free_port.socket);

    const std::string demo = std::string(KEZ_TOOLS_DIR) + "/transport_demo";
    Run_Result first = run_program(demo, {demo_folder, port});
    EXPECT_EQ(first.exit_status, 0) << first.output << first.errors;
    // Only fragments are searched for, as the rest of the output may vary. The sizes agree with
    // each other: 65292 content bytes plus 118 make the frame of 65410.
    for (const std::string &expected : {
             std::string("Handshake complete (TLS 1.2)"),
             std::string("client -> server: received {type: REQUEST; request: id: 1; type: LOGIN_START; "),
             std::string("server -> client: received {type: RESPONSE; response: request_id: 1; type: LOGIN_START; "),
             std::string("client -> server: received {type: NOTIFICATION; notification: type: HEARTBEAT; "),
             std::string("server -> client: received {type: NOTIFICATION; notification: type: HEARTBEAT; "),
             std::string("client -> server: sent a frame of 65410 bytes"),
             std::string("content: 65292 bytes, the bytes sent"),
             std::string("the client's copy kept for the answer holds 0 content bytes"),
             std::string("server -> client: received {type: RESPONSE; response: request_id: 2; type: UPLOAD_ASSET; "),
             std::string("Exchange complete."),
         })
        EXPECT_NE(first.output.find(expected), std::string::npos) << expected << "\n" << first.output;

    // Runs in the same folder and on the same port as before, so what the first run trusted still
    // applies. A refused connection ends with status 2, and no "client -> server" line may appear,
    // as no frame got through.
    Run_Result second = run_program(demo, {demo_folder, port, "--new-certificate"});
    EXPECT_EQ(second.exit_status, 2) << second.output << second.errors;
    EXPECT_NE(second.output.find("that differs from the one trusted before"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("The client did not connect: its connection is DISCONNECTED."), std::string::npos);
    EXPECT_EQ(second.output.find("client -> server"), std::string::npos) << second.output;
}

} // namespace
