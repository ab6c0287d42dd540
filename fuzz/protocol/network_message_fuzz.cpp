// Arbitrary bytes as the contents of a connection's incoming ring, stored contiguously or wrapped around the ring's
// end: every frame they hold is taken out with kez_network_message_deserialize until it finds none or a corrupt one,
// and each decoded message is checked, printed and reset. Nothing may crash, read out of bounds, leak, fail an
// assertion or leave the ring inconsistent, and a frame must never be consumed in part.
//
// Input: byte 0 holds the mode (bit 0: wrap the contents around the ring's end; bit 1: write the right checksum into
// every frame header found by walking the size fields, so that bodies get decoded rather than refused), bytes 1-2
// the little-endian position in the contents where the ring's end falls when wrapping, then the contents. Seeds:
// fuzz/corpus/network_message (frames of every message kind, made from the protocol record seeds).
#include <xxhash.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Runtime/Context.h"

namespace {

Kez_Connection *fuzz_connection() {
    static std::unique_ptr<Kez_Connection> connection = [] {
        context.logger = [](std::string_view, void *, Log_Info) {};
        context.assertion_failed = [](std::string_view, int, int, std::string_view) -> bool { std::abort(); };
        std::unique_ptr<Kez_Connection> made = kez_connection_create();
        made->id = 1;
        kez_network_allocate_buffers(&made->socket);
        return made;
    }();
    return connection.get();
}

// Walks the frames laid end to end in `contents` and sets each one's checksum field to its body's.
void fix_checksums(std::vector<uint8_t> &contents) {
    size_t at = 0;
    while (at + KEZ_NETWORK_MESSAGE_HEADER_SIZE <= contents.size()) {
        uint32_t size = 0;
        std::memcpy(&size, contents.data() + at, sizeof size);
        if (size < KEZ_NETWORK_MESSAGE_HEADER_SIZE || size > contents.size() - at) return;
        uint64_t checksum = XXH64(contents.data() + at + KEZ_NETWORK_MESSAGE_HEADER_SIZE,
                                  size - KEZ_NETWORK_MESSAGE_HEADER_SIZE, 0);
        std::memcpy(contents.data() + at + 5, &checksum, sizeof checksum);
        at += size;
    }
}

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    Kez_Connection *connection = fuzz_connection();
    Kez_Network_Buffer &ring = connection->socket.incoming_buffer;
    std::vector<uint8_t> contents(data + 3, data + size);
    if (static_cast<int64_t>(contents.size()) > ring.capacity) return 0;
    if (data[0] & 2) fix_checksums(contents);
    size_t split = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8);
    ring.cursor = (data[0] & 1) && !contents.empty() ? ring.capacity - static_cast<int64_t>(split % contents.size() + 1)
                                                     : 0;
    ring.length = 0;
    ring.pending_consume = 0;
    check(kez_network_buffer_write(&ring, contents));

    for (;;) {
        const int64_t held = ring.length;
        Kez_Network_Message message;
        Kez_Network_Message_Result result = kez_network_message_deserialize(connection, &message);
        check(ring.pending_consume == 0 && ring.length >= 0 && ring.length <= held);
        if (result == Kez_Network_Message_Result::NOTHING_DESERIALIZED) {
            check(ring.length == held);
            break;
        }
        if (result == Kez_Network_Message_Result::DESERIALIZED) {
            check(held - ring.length >= KEZ_NETWORK_MESSAGE_MIN_SIZE);
            switch (message.type) {
            case Kez_Network_Message_Type::REQUEST: kez_command_request_is_valid(message.request); break;
            case Kez_Network_Message_Type::RESPONSE: kez_command_response_is_valid(message.response); break;
            case Kez_Network_Message_Type::NOTIFICATION: kez_notification_is_valid(message.notification); break;
            case Kez_Network_Message_Type::INVALID: check(false);
            }
        }
        const std::string line = kez_network_message_tprint(message);
        check(line.find('\n') == std::string::npos);  // a peer's text must not start a log line
        kez_command_reset(message.request);
        kez_command_reset(message.response);
        kez_notification_reset(message.notification);
        if (result == Kez_Network_Message_Result::CORRUPT_MESSAGE) break;
    }
    ring.cursor = 0;
    ring.length = 0;
    ring.pending_consume = 0;
    return 0;
}
