// Frames: encoded in place into a connection's outgoing ring and decoded out of its incoming ring (see
// Kez_Network_Message.h).
#include "Kez_Network_Message.h"

#include <xxhash.h>

#include <cstdio>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Connection.h"
#include "Kez_Utils.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"

namespace {

constexpr uint64_t FRAME_CHECKSUM_SEED = 0;
constexpr int64_t SIZE_FIELD_BYTES = 4;
constexpr int64_t TYPE_OFFSET = 4;
constexpr int64_t CHECKSUM_OFFSET = 5;

std::string hex_tprint(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The one frame encoder: the envelope straight after the header with the bounded encoder, then the header.
template <class Envelope>
int64_t serialize_frame(Kez_Network_Message_Type type, const Envelope &envelope, std::span<uint8_t> buffer) {
    if (static_cast<int64_t>(buffer.size()) < KEZ_NETWORK_MESSAGE_MAX_SIZE) {
        assert_and_break(false, "A frame needs % bytes of room, % given", KEZ_NETWORK_MESSAGE_MAX_SIZE, buffer.size());
        return 0;
    }
    std::span<uint8_t> frame = buffer.first(KEZ_NETWORK_MESSAGE_MAX_SIZE);
    int64_t size = KEZ_NETWORK_MESSAGE_HEADER_SIZE;
    // A body cut at the first member that does not fit would be read as a shorter message: no frame instead.
    if (!write_binary(frame, size, envelope)) {
        assert_and_break(false, "A % of % bytes does not fit in one frame of % bytes", type,
                         KEZ_NETWORK_MESSAGE_HEADER_SIZE + dv_bytes_needed(envelope), KEZ_NETWORK_MESSAGE_MAX_SIZE);
        return 0;
    }
    uint32_t size_field = static_cast<uint32_t>(size);
    uint64_t checksum = XXH64(frame.data() + KEZ_NETWORK_MESSAGE_HEADER_SIZE,
                              static_cast<size_t>(size - KEZ_NETWORK_MESSAGE_HEADER_SIZE), FRAME_CHECKSUM_SEED);
    std::memcpy(frame.data(), &size_field, sizeof size_field);
    frame[TYPE_OFFSET] = static_cast<uint8_t>(type);
    std::memcpy(frame.data() + CHECKSUM_OFFSET, &checksum, sizeof checksum);
    return size;
}

} // namespace

std::string kez_network_message_tprint(const Kez_Network_Message &message) {
    switch (message.type) {
    case Kez_Network_Message_Type::INVALID: return tprint("{type: %}", message.type);
    case Kez_Network_Message_Type::REQUEST:
        return tprint("{type: %; request: %}", message.type, kez_command_request_tprint(message.request));
    case Kez_Network_Message_Type::RESPONSE:
        return tprint("{type: %; response: %}", message.type, kez_command_response_tprint(message.response));
    case Kez_Network_Message_Type::NOTIFICATION:
        return tprint("{type: %; notification: %}", message.type, kez_notification_tprint(message.notification));
    }
    return {};
}

int64_t kez_network_message_serialize(const Kez_Network_Message &message, std::span<uint8_t> buffer) {
    switch (message.type) {
    case Kez_Network_Message_Type::REQUEST: return kez_network_message_serialize(message.request, buffer);
    case Kez_Network_Message_Type::RESPONSE: return kez_network_message_serialize(message.response, buffer);
    case Kez_Network_Message_Type::NOTIFICATION: return kez_network_message_serialize(message.notification, buffer);
    case Kez_Network_Message_Type::INVALID: break;
    }
    // A header without a body would reach the peer as a corrupt frame and cost the connection.
    assert_and_break(false, "Serializing a message of type %", message.type);
    return 0;
}

int64_t kez_network_message_serialize(const Kez_Command_Request &request, std::span<uint8_t> buffer) {
    return serialize_frame(Kez_Network_Message_Type::REQUEST, request, buffer);
}

int64_t kez_network_message_serialize(const Kez_Command_Response &response, std::span<uint8_t> buffer) {
    return serialize_frame(Kez_Network_Message_Type::RESPONSE, response, buffer);
}

int64_t kez_network_message_serialize(const Kez_Notification &notification, std::span<uint8_t> buffer) {
    return serialize_frame(Kez_Network_Message_Type::NOTIFICATION, notification, buffer);
}

namespace {

// The size field of the frame at the head of the incoming ring; -1 while fewer than its 4 bytes are there. Only frames
// read the ring: the peek is forgotten at once, so nothing is consumed.
int64_t head_frame_size(Kez_Socket &socket) {
    Kez_Network_Buffer *ring = &socket.incoming_buffer;
    if (ring->length < SIZE_FIELD_BYTES) return -1;
    kez_network_buffer_clear_pending_consume(ring);
    std::span<const uint8_t> size_bytes = kez_network_buffer_peek(ring, SIZE_FIELD_BYTES, socket.continuous_buffer);
    kez_network_buffer_clear_pending_consume(ring);
    uint32_t size_field = 0;
    std::memcpy(&size_field, size_bytes.data(), sizeof size_field);
    return size_field;
}

bool is_valid_frame_size(int64_t size) {
    return size >= KEZ_NETWORK_MESSAGE_MIN_SIZE && size <= KEZ_NETWORK_MESSAGE_MAX_SIZE;
}

int64_t body_bytes_needed(const Kez_Network_Message &message) {
    switch (message.type) {
    case Kez_Network_Message_Type::REQUEST: return dv_bytes_needed(message.request);
    case Kez_Network_Message_Type::RESPONSE: return dv_bytes_needed(message.response);
    case Kez_Network_Message_Type::NOTIFICATION: return dv_bytes_needed(message.notification);
    case Kez_Network_Message_Type::INVALID: break;
    }
    return 0;
}

} // namespace

bool kez_network_message_is_ready(Kez_Connection *connection) {
    const int64_t size = head_frame_size(connection->socket);
    if (size < 0) return false;
    return !is_valid_frame_size(size) || connection->socket.incoming_buffer.length >= size;
}

void kez_network_message_reset(Kez_Network_Message &message) {
    switch (message.type) {
    case Kez_Network_Message_Type::REQUEST: kez_command_reset(message.request); break;
    case Kez_Network_Message_Type::RESPONSE: kez_command_reset(message.response); break;
    case Kez_Network_Message_Type::NOTIFICATION: kez_notification_reset(message.notification); break;
    default: break;  // no body was decoded
    }
}

Kez_Network_Message_Result kez_network_message_deserialize(Kez_Connection *connection, Kez_Network_Message *message) {
    using Result = Kez_Network_Message_Result;
    Kez_Socket &socket = connection->socket;
    Kez_Network_Buffer *ring = &socket.incoming_buffer;
    const int64_t size = head_frame_size(socket);
    if (size < 0) return Result::NOTHING_DESERIALIZED;
    if (!is_valid_frame_size(size)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR, "Received message with size %", kez_size_tprint(size));
        return Result::CORRUPT_MESSAGE;
    }
    if (ring->length < size) return Result::NOTHING_DESERIALIZED;

    // The frame is consumed once it has been decoded: a pump writing into the ring meanwhile must not reuse its room.
    std::span<const uint8_t> frame = kez_network_buffer_peek(ring, size, socket.continuous_buffer);
    struct Frame_Taken {
        Kez_Socket *socket;
        int64_t size;
        ~Frame_Taken() {
            kez_network_buffer_consume(&socket->incoming_buffer, size);
            kez_network_wake_pump(socket);
        }
    } taken{&socket, size};
    uint8_t type = frame[TYPE_OFFSET];
    message->type = static_cast<Kez_Network_Message_Type>(type);
    std::memcpy(&message->hash, frame.data() + CHECKSUM_OFFSET, sizeof message->hash);
    uint64_t checksum = XXH64(frame.data() + KEZ_NETWORK_MESSAGE_HEADER_SIZE,
                              static_cast<size_t>(size - KEZ_NETWORK_MESSAGE_HEADER_SIZE), FRAME_CHECKSUM_SEED);
    if (type < 1 || type > 3) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR, "Received message with invalid type (%)", type);
        return Result::CORRUPT_MESSAGE;
    }
    if (checksum != message->hash) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Received message whose checksum (0x%) does not match its content (0x%)",
                           hex_tprint(message->hash), hex_tprint(checksum));
        return Result::CORRUPT_MESSAGE;
    }

    int64_t offset = KEZ_NETWORK_MESSAGE_HEADER_SIZE;
    std::string printed;
    // Where the decoder stopped decides, not its own verdict: it stops before a member whose bytes are missing, so
    // a body cut inside a member leaves bytes unread while one that ends at a member boundary is whole.
    switch (message->type) {
    case Kez_Network_Message_Type::REQUEST:
        read_binary(frame, offset, message->request);
        message->request.time_created = monotonic_seconds();
        if (offset != size) printed = "Request: " + kez_command_request_tprint(message->request);
        break;
    case Kez_Network_Message_Type::RESPONSE:
        read_binary(frame, offset, message->response);
        if (offset != size) printed = "Response: " + kez_command_response_tprint(message->response);
        break;
    case Kez_Network_Message_Type::NOTIFICATION:
        read_binary(frame, offset, message->notification);
        if (offset != size) printed = "Notification: " + kez_notification_tprint(message->notification);
        break;
    case Kez_Network_Message_Type::INVALID: break;
    }
    if (offset != size) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Deserialized message still had content to be parsed (% bytes). %", size - offset, printed);
        return Result::CORRUPT_MESSAGE;
    }
    // A body that ends at a member boundary decodes the missing members as defaults, and a list of such short
    // records can measure far more once encoded again than the frame that brought it: the client hands responses on
    // to the editor plug-in, whose frames would then be cut short. A record no frame could carry is refused here.
    const int64_t encoded = KEZ_NETWORK_MESSAGE_HEADER_SIZE + body_bytes_needed(*message);
    if (encoded > KEZ_NETWORK_MESSAGE_MAX_SIZE) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Received message of % bytes that would measure % bytes encoded again, more than a frame "
                           "holds (%)",
                           size, encoded, KEZ_NETWORK_MESSAGE_MAX_SIZE);
        return Result::CORRUPT_MESSAGE;
    }
    return Result::DESERIALIZED;
}
