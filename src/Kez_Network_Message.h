// One message between a client and a server, as it is held once its frame has been read: the frame's checksum, its
// type and the request, response or notification it carries (the type says which one is meant; the other two stay
// empty). The frame itself (size u32, type u8, XXH64 of the body u64, then the body) is written and read by the
// transport.
#pragma once

#include <cstdint>
#include <string>

#include "Kez_Command.h"
#include "Kez_Notification.h"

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
