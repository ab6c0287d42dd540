// Frames: the serializer's frame layout and its refusals, and the deserializer on frames placed in a connection's
// incoming ring by hand (sizes at the limits, bad types and checksums, bodies ending at and inside member boundaries,
// frames wrapping around the ring's end, every protocol record through a frame).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Utils.h"
#include "log_capture.h"
#include "protocol_fixtures.h"

namespace {

using Result = Kez_Network_Message_Result;

// A connection with its rings and no socket.
std::unique_ptr<Kez_Connection> ringed_connection(uint64_t id = 0) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    connection->id = id;
    kez_network_allocate_buffers(&connection->socket);
    return connection;
}

// A frame with the given header fields over `body`; `hash` defaults to the body's checksum.
std::vector<uint8_t> frame_of(uint32_t size, uint8_t type, const std::vector<uint8_t> &body,
                              std::optional<uint64_t> hash = std::nullopt) {
    std::vector<uint8_t> frame(13);
    uint64_t checksum = hash.value_or(XXH64(body.data(), body.size(), 0));
    std::memcpy(frame.data(), &size, 4);
    frame[4] = type;
    std::memcpy(frame.data() + 5, &checksum, 8);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::vector<uint8_t> frame_of(uint8_t type, const std::vector<uint8_t> &body) {
    return frame_of(static_cast<uint32_t>(13 + body.size()), type, body);
}

template <class Envelope>
std::vector<uint8_t> serialized(const Envelope &envelope) {
    std::vector<uint8_t> buffer(KEZ_NETWORK_MESSAGE_MAX_SIZE);
    int64_t size = kez_network_message_serialize(envelope, buffer);
    buffer.resize(static_cast<size_t>(size));
    return buffer;
}

// Puts bytes into the incoming ring, the first `before_end` of them at the end of the ring's storage and the rest
// wrapped to its start (0: contiguous from the start).
void place(Kez_Connection *connection, const std::vector<uint8_t> &bytes, int64_t before_end = 0) {
    Kez_Network_Buffer &ring = connection->socket.incoming_buffer;
    ASSERT_EQ(ring.length, 0);
    ring.cursor = before_end == 0 ? 0 : ring.capacity - before_end;
    ASSERT_TRUE(kez_network_buffer_write(&ring, bytes));
}

// The body of an UPLOAD_ASSET request whose frame has exactly `frame_size` bytes.
Kez_Command_Request upload_of_frame_size(int64_t frame_size) {
    Kez_Command_Request request;
    request.id = 5;
    request.type = Kez_Command_Type::UPLOAD_ASSET;
    // Header 13, envelope 65, shelve id 8, two list counts 16.
    request.data.upload_asset.bytes.assign(static_cast<size_t>(frame_size - 13 - 65 - 8 - 16), 0x5a);
    return request;
}

TEST(Network_Message, FrameLayout) {
    // A response whose body record stores nothing: request id, type and error only.
    Kez_Command_Response response;
    response.request_id = 0x0102030405060708;
    response.type = Kez_Command_Type::PROJECT_EDIT;
    response.error = Kez_Command_Error::PROJECT_UNKNOWN_ID;
    std::vector<uint8_t> frame = serialized(response);
    ASSERT_EQ(frame.size(), 24u);
    const std::vector<uint8_t> body(frame.begin() + 13, frame.end());
    EXPECT_EQ(frame, frame_of(24, 2, body));
    EXPECT_EQ(body, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 41, 500 & 0xff, 500 >> 8}));

    // The message record's form writes the member its type names.
    Kez_Network_Message message;
    message.type = Kez_Network_Message_Type::RESPONSE;
    message.response.request_id = response.request_id;
    message.response.type = response.type;
    message.response.error = response.error;
    message.hash = 1234;  // not read
    std::vector<uint8_t> again(KEZ_NETWORK_MESSAGE_MAX_SIZE);
    ASSERT_EQ(kez_network_message_serialize(message, again), 24);
    again.resize(24);
    EXPECT_EQ(again, frame);

    // Read back, it is the same response, and the hash is the body's checksum.
    auto connection = ringed_connection();
    ASSERT_NO_FATAL_FAILURE(place(connection.get(), frame));
    Kez_Network_Message read;
    ASSERT_EQ(kez_network_message_deserialize(connection.get(), &read), Result::DESERIALIZED);
    EXPECT_EQ(read.type, Kez_Network_Message_Type::RESPONSE);
    EXPECT_EQ(read.hash, XXH64(body.data(), body.size(), 0));
    EXPECT_EQ(kez_command_response_tprint(read.response), kez_command_response_tprint(response));
    EXPECT_EQ(connection->socket.incoming_buffer.length, 0);
}

TEST(Network_Message, SerializerWritesNoFrameItCannotWriteWhole) {
    Log_Capture capture;
    std::vector<uint8_t> buffer(KEZ_NETWORK_MESSAGE_MAX_SIZE + 10, 0xee);

    // The largest frame fits exactly; one byte more is refused rather than cut at a member boundary.
    EXPECT_EQ(kez_network_message_serialize(upload_of_frame_size(65'536), buffer), 65'536);
    EXPECT_EQ(capture.assertions(), 0);
    EXPECT_EQ(kez_network_message_serialize(upload_of_frame_size(65'537), buffer), 0);
    EXPECT_EQ(capture.assertions(), 1);

    // A buffer short of a whole frame's room, and a message without a type, are caller errors.
    Kez_Command_Request small;
    small.id = 1;
    small.type = Kez_Command_Type::LOGOUT;
    EXPECT_EQ(kez_network_message_serialize(small, std::span(buffer).first(KEZ_NETWORK_MESSAGE_MAX_SIZE - 1)), 0);
    EXPECT_EQ(capture.assertions(), 2);
    Kez_Network_Message invalid;
    EXPECT_EQ(kez_network_message_serialize(invalid, buffer), 0);
    EXPECT_EQ(capture.assertions(), 3);
}

TEST(Network_Message, IncompleteFramesWaitInTheRing) {
    auto connection = ringed_connection();
    Kez_Network_Buffer &ring = connection->socket.incoming_buffer;
    std::vector<uint8_t> frame = serialized(upload_of_frame_size(1000));
    Log_Capture capture;
    Kez_Network_Message message;
    // Three bytes, then a whole header but not the whole frame.
    ASSERT_NO_FATAL_FAILURE(place(connection.get(), {frame.begin(), frame.begin() + 3}));
    EXPECT_FALSE(kez_network_message_is_ready(connection.get()));
    EXPECT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::NOTHING_DESERIALIZED);
    ASSERT_TRUE(kez_network_buffer_write(&ring, std::span(frame).subspan(3, 500)));
    EXPECT_FALSE(kez_network_message_is_ready(connection.get()));
    EXPECT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::NOTHING_DESERIALIZED);
    EXPECT_EQ(ring.length, 503);
    EXPECT_EQ(ring.cursor, 0);
    EXPECT_EQ(ring.pending_consume, 0);
    ASSERT_TRUE(kez_network_buffer_write(&ring, std::span(frame).subspan(503)));
    // Asking consumes nothing.
    EXPECT_TRUE(kez_network_message_is_ready(connection.get()));
    EXPECT_EQ(ring.length, static_cast<int64_t>(frame.size()));
    EXPECT_EQ(ring.pending_consume, 0);
    EXPECT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::DESERIALIZED);
    EXPECT_FALSE(kez_network_message_is_ready(connection.get()));
    EXPECT_EQ(message.request.data.upload_asset.bytes.size(), 1000u - 102u);
    EXPECT_TRUE(capture.lines.empty()) << capture.text();
}

TEST(Network_Message, SizeFieldOutOfRangeIsCorruptAndLeftInTheRing) {
    // The smallest frame: a notification's type byte, its body record left empty.
    const std::vector<uint8_t> type_byte = {static_cast<uint8_t>(Kez_Notification_Type::LOCK_REQUEST)};
    struct Case {
        uint32_t size;
        std::vector<uint8_t> frame;
    };
    const Case cases[] = {
        {0, frame_of(0, 3, type_byte)},
        {13, frame_of(13, 3, type_byte)},
        {14, frame_of(14, 3, type_byte)},
        {65'536, serialized(upload_of_frame_size(65'536))},
        {65'537, frame_of(65'537, 3, type_byte)},
        {0xffffffff, frame_of(0xffffffff, 3, type_byte)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        auto connection = ringed_connection(7);
        ASSERT_NO_FATAL_FAILURE(place(connection.get(), c.frame));
        Log_Capture capture;
        // A whole frame, or a size field the decoder refuses: either way there is something to act on.
        EXPECT_TRUE(kez_network_message_is_ready(connection.get()));
        Kez_Network_Message message;
        Result result = kez_network_message_deserialize(connection.get(), &message);
        if (c.size >= 14 && c.size <= 65'536) {
            EXPECT_EQ(result, Result::DESERIALIZED);
            EXPECT_TRUE(capture.lines.empty()) << capture.text();
            EXPECT_EQ(connection->socket.incoming_buffer.length, 0);
        } else {
            EXPECT_EQ(result, Result::CORRUPT_MESSAGE);
            EXPECT_EQ(capture.lines,
                      std::vector<std::string>{"[conn:7] Received message with size " + kez_size_tprint(c.size)});
            EXPECT_EQ(capture.levels[0], Kez_Log_Level::ERROR);
            EXPECT_EQ(connection->socket.incoming_buffer.length, static_cast<int64_t>(c.frame.size()));
        }
        if (c.size == 14) {
            EXPECT_EQ(message.notification.type, Kez_Notification_Type::LOCK_REQUEST);
        } else if (c.size == 65'536) {
            EXPECT_EQ(message.request.data.upload_asset.bytes.size(), 65'536u - 102u);
        }
    }
}

TEST(Network_Message, BadTypeAndBadChecksumAreCorruptAndConsumed) {
    const std::vector<uint8_t> heartbeat = {static_cast<uint8_t>(Kez_Notification_Type::HEARTBEAT), 1};
    struct Case {
        std::vector<uint8_t> frame;
        std::string line;
    };
    const Case cases[] = {
        {frame_of(0, heartbeat), "Received message with invalid type (0)"},
        {frame_of(4, heartbeat), "Received message with invalid type (4)"},
        {frame_of(15, 3, heartbeat, 0x1122334455667788),
         "Received message whose checksum (0x1122334455667788) does not match its content (0x" +
             [&] {
                 char text[17];
                 std::snprintf(text, sizeof text, "%016llx",
                               static_cast<unsigned long long>(XXH64(heartbeat.data(), heartbeat.size(), 0)));
                 return std::string(text);
             }() +
             ")"},
    };
    for (const Case &c : cases) {
        auto connection = ringed_connection();
        ASSERT_NO_FATAL_FAILURE(place(connection.get(), c.frame));
        Log_Capture capture;
        Kez_Network_Message message;
        EXPECT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::CORRUPT_MESSAGE);
        EXPECT_EQ(capture.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(connection->socket.incoming_buffer.length, 0);
        // The body was never decoded.
        EXPECT_FALSE(message.notification.data.heartbeat.is_debugging);
    }
}

TEST(Network_Message, RequestBodyEndingAtAMemberBoundaryIsWhole) {
    Kez_Command_Request request;
    request.id = 9;
    request.type = Kez_Command_Type::LOGIN_START;
    request.auth_token = {0x77, {1, 2, 3, 4}, {5, 6}};
    // The envelope's fixed part alone: id, type and token.
    std::vector<uint8_t> envelope(65);
    std::memcpy(envelope.data(), &request.id, 8);
    envelope[8] = static_cast<uint8_t>(request.type);
    std::memcpy(envelope.data() + 9, &request.auth_token, 56);

    clock_set(timestamp_from_unix(1'700'000'000), 42.5);
    auto connection = ringed_connection(3);
    ASSERT_NO_FATAL_FAILURE(place(connection.get(), frame_of(1, envelope)));
    Kez_Network_Message message;
    ASSERT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::DESERIALIZED);
    EXPECT_EQ(message.request.id, 9u);
    EXPECT_EQ(message.request.auth_token.hash, request.auth_token.hash);
    EXPECT_TRUE(message.request.data.login_start.email.empty());
    EXPECT_EQ(message.request.data.login_start.machine_id, 0u);
    EXPECT_EQ(message.request.time_created, 42.5);

    // Three bytes more begin a member they cannot hold: left over, the frame is corrupt and the log shows it all.
    std::vector<uint8_t> longer = envelope;
    longer.insert(longer.end(), {1, 2, 3});
    ASSERT_NO_FATAL_FAILURE(place(connection.get(), frame_of(1, longer)));
    Log_Capture capture;
    Kez_Network_Message corrupt;
    ASSERT_EQ(kez_network_message_deserialize(connection.get(), &corrupt), Result::CORRUPT_MESSAGE);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0], "[conn:3] Deserialized message still had content to be parsed (3 bytes). Request: " +
                                    kez_command_request_tprint(message.request));
    EXPECT_NE(capture.lines[0].find("Request: id: 9; type: LOGIN_START; "), std::string::npos);
    EXPECT_EQ(connection->socket.incoming_buffer.length, 0);
    clock_release();
}

TEST(Network_Message, BodyThatWouldOutgrowAFrameWhenEncodedAgainIsCorrupt) {
    // A PROJECT_SYNC response holding 8 default changelists, its body cut after them and its changelist count raised
    // to the most the bytes left allow: the body ends at a member boundary, so the decoder sizes the list to that
    // count and the entries it never reads stay default. Such a record would measure far more encoded again than
    // the frame that brought it (the client hands responses on to the editor plug-in, whose frame would cut it short).
    const auto body_with_cls = [](size_t count) {
        Kez_Command_Response response;
        response.type = Kez_Command_Type::PROJECT_SYNC;
        response.data.project_sync.cls.resize(count);
        std::vector<uint8_t> frame = serialized(response);
        return std::vector<uint8_t>(frame.begin() + 13, frame.end());
    };
    const std::vector<uint8_t> without = body_with_cls(0);
    std::vector<uint8_t> body = body_with_cls(8);
    const size_t cl_bytes = (body.size() - without.size()) / 8;
    const size_t tail_bytes = 4 + 1 + 4 * 8;  // the members after the changelists
    body.resize(body.size() - tail_bytes);
    const size_t count_at = body.size() - 8 * cl_bytes - 8;
    const int64_t count = static_cast<int64_t>(8 * cl_bytes);
    std::memcpy(body.data() + count_at, &count, 8);
    ASSERT_GT(13 + (count - 8) * static_cast<int64_t>(cl_bytes), KEZ_NETWORK_MESSAGE_MAX_SIZE);

    auto connection = ringed_connection(4);
    ASSERT_NO_FATAL_FAILURE(place(connection.get(), frame_of(2, body)));
    Log_Capture capture;
    Kez_Network_Message message;
    EXPECT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::CORRUPT_MESSAGE);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find(tprint("[conn:4] Received message of % bytes that would measure ", 13 + body.size())),
              std::string::npos);
    EXPECT_NE(capture.lines[0].find("bytes encoded again, more than a frame holds (65536)"), std::string::npos);
    EXPECT_EQ(connection->socket.incoming_buffer.length, 0);
    kez_network_message_reset(message);
}

TEST(Network_Message, EveryRecordThroughAFrameContiguousOrWrapped) {
    auto connection = ringed_connection();
    for (Protocol_Fixture &fixture : protocol_fixtures()) {
        std::vector<uint8_t> frame;
        Kez_Network_Message_Type type;
        if (auto *request = std::get_if<Kez_Command_Request>(&fixture.record)) {
            frame = serialized(*request);
            type = Kez_Network_Message_Type::REQUEST;
        } else if (auto *response = std::get_if<Kez_Command_Response>(&fixture.record)) {
            frame = serialized(*response);
            type = Kez_Network_Message_Type::RESPONSE;
        } else if (auto *notification = std::get_if<Kez_Notification>(&fixture.record)) {
            frame = serialized(*notification);
            type = Kez_Network_Message_Type::NOTIFICATION;
        } else {
            continue;  // hub records travel elsewhere
        }
        SCOPED_TRACE(fixture.name);
        ASSERT_GE(frame.size(), 14u);
        const int64_t size = static_cast<int64_t>(frame.size());
        // Contiguous, then split inside the size field, right after the header and in the middle of the body.
        for (int64_t before_end : {int64_t{0}, int64_t{2}, int64_t{13}, size / 2, size - 1}) {
            ASSERT_NO_FATAL_FAILURE(place(connection.get(), frame, before_end));
            Kez_Network_Message message;
            ASSERT_EQ(kez_network_message_deserialize(connection.get(), &message), Result::DESERIALIZED);
            EXPECT_EQ(message.type, type);
            EXPECT_EQ(message.hash, XXH64(frame.data() + 13, frame.size() - 13, 0));
            std::string printed = kez_network_message_tprint(message);
            message.type = Kez_Network_Message_Type::INVALID;
            Protocol_Record decoded = std::visit(
                [&](const auto &r) -> Protocol_Record {
                    using T = std::remove_cvref_t<decltype(r)>;
                    if constexpr (std::is_same_v<T, Kez_Command_Request>) return std::move(message.request);
                    else if constexpr (std::is_same_v<T, Kez_Command_Response>) return std::move(message.response);
                    else return std::move(message.notification);
                },
                fixture.record);
            if (auto *request = std::get_if<Kez_Command_Request>(&decoded)) request->time_created = 0;
            EXPECT_EQ(protocol_tprint(decoded), protocol_tprint(fixture.record));
            EXPECT_NE(printed.find(protocol_tprint(fixture.record)), std::string::npos);
            EXPECT_EQ(connection->socket.incoming_buffer.length, 0);
        }
    }
}

} // namespace
