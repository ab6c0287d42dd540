// One message between a client and a server: the frame it travels in over a connection's TLS byte stream, and the
// record it is held in once read (the frame's checksum, its type and the request, response or notification it
// carries; the type says which one is meant, the other two stay empty).
//
// Frame (little-endian, packed):
//   offset 0   u32  total size of the frame in bytes, header included: 14 to 65,536
//   offset 4   u8   message type: 1 request, 2 response, 3 notification
//   offset 5   u64  XXH64 of the body with seed 0
//   offset 13       body: the envelope's binary encoding (Kez_Command.h, Kez_Notification.h), no data-version header
// A body is at most 65,523 bytes; senders fill the variable content of one message (asset bytes, lists, long texts)
// up to KEZ_NETWORK_MESSAGE_CONTENT_BUDGET and carry the rest in further messages. These procedures are the only
// ones that write or read frames: a frame is encoded in place into the free space of a connection's outgoing ring
// and decoded straight out of its incoming ring (through the socket's continuous buffer when it wraps around the
// ring's end), never copied on the way.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Kez_Command.h"
#include "Kez_Notification.h"

struct Kez_Connection;

constexpr int64_t KEZ_NETWORK_MESSAGE_HEADER_SIZE = 13;
constexpr int64_t KEZ_NETWORK_MESSAGE_MIN_SIZE = 14;
constexpr int64_t KEZ_NETWORK_MESSAGE_MAX_SIZE = 65'536;
// The variable-length content a sender puts in one message, which leaves room for the rest of any envelope.
constexpr int64_t KEZ_NETWORK_MESSAGE_CONTENT_BUDGET = 65'292;

enum class Kez_Network_Message_Type : uint8_t { INVALID = 0, REQUEST = 1, RESPONSE = 2, NOTIFICATION = 3 };
DV_ENUM(Kez_Network_Message_Type, INVALID, REQUEST, RESPONSE, NOTIFICATION);

struct Kez_Network_Message {
    uint64_t hash = 0;  // on receipt, the checksum field of the frame
    Kez_Network_Message_Type type = Kez_Network_Message_Type::INVALID;
    Kez_Command_Request request;
    Kez_Command_Response response;
    Kez_Notification notification;
};

// "{type: INVALID}", "{type: REQUEST; request: %}", "{type: RESPONSE; response: %}" or
// "{type: NOTIFICATION; notification: %}" with the record's own line; "" for a type outside the table.
std::string kez_network_message_tprint(const Kez_Network_Message &message);

// Writes one frame at the start of `buffer`, which must hold at least KEZ_NETWORK_MESSAGE_MAX_SIZE bytes, and returns
// its size; the caller then counts that many bytes into its ring. The message's type selects the member encoded and
// its `hash` is not read. Returns 0, having counted nothing, for an INVALID type, a buffer too small or an envelope
// too large for one frame (each a failed assertion): a message is never sent cut short.
int64_t kez_network_message_serialize(const Kez_Network_Message &message, std::span<uint8_t> buffer);
// The same for an envelope held elsewhere, without copying it into a message record.
int64_t kez_network_message_serialize(const Kez_Command_Request &request, std::span<uint8_t> buffer);
int64_t kez_network_message_serialize(const Kez_Command_Response &response, std::span<uint8_t> buffer);
int64_t kez_network_message_serialize(const Kez_Notification &notification, std::span<uint8_t> buffer);

enum class Kez_Network_Message_Result : uint8_t { NOTHING_DESERIALIZED = 0, DESERIALIZED = 1, CORRUPT_MESSAGE = 2 };
DV_ENUM(Kez_Network_Message_Result, NOTHING_DESERIALIZED, DESERIALIZED, CORRUPT_MESSAGE);

// Takes at most one whole frame out of the connection's incoming ring and decodes it into `message`, which the caller
// passes fresh (members the body does not supply keep their values); a request's `time_created` becomes the
// monotonic time. NOTHING_DESERIALIZED: no whole frame yet (fewer than 4 bytes, or fewer than its size), nothing
// consumed. CORRUPT_MESSAGE, fatal for the connection: a size outside 14..65,536 (ERROR "Received message with size
// %", nothing consumed); or, the frame consumed, a type other than 1-3 (ERROR "Received message with invalid type
// (%)"), a checksum that does not match the body (ERROR, body not decoded), or bytes left after the envelope (ERROR
// "Deserialized message still had content to be parsed (% bytes). Request: %" with the whole message printed, and
// what was decoded stays in `message`). Whenever the frame was consumed, `message->type` holds its type byte. A body
// that ends exactly where a member ends is whole: the later members keep their values. On DESERIALIZED and
// CORRUPT_MESSAGE the caller releases the envelope with its reset.
Kez_Network_Message_Result kez_network_message_deserialize(Kez_Connection *connection, Kez_Network_Message *message);

// Whether the incoming ring holds what kez_network_message_deserialize acts on: a whole frame, or a size field it
// refuses. False while a frame is still arriving, so that a caller builds no message record for nothing.
bool kez_network_message_is_ready(Kez_Connection *connection);

// Releases what kez_network_message_deserialize put in `message`: the envelope its type names, the only one it fills.
void kez_network_message_reset(Kez_Network_Message &message);
