/*
 * Turns a message into one line of text, letting `type` choose which body is handed to its own
 * printer; the other bodies are not read.
 */
#include "Kez_Network_Message.h"

#include "Runtime/Format.h"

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
    // Reached when `type` holds a number without an enumerator, which the cases above let through.
    return {};
}
