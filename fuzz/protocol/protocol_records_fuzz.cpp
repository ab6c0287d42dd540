// Arbitrary bytes as the body of a request, response, notification, hub request or hub response (the first byte
// picks which): decoded, checked, printed, encoded again and reset. Nothing may crash, read out of bounds or leak, and
// the encoded size must be what the codec measures. A record that would measure more than a frame holds is refused
// by the frame reader, so it is not encoded again here. Seeds: fuzz/corpus/protocol_records (one per record type).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Kez_Network_Message.h"
#include "protocol_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> body(data + 1, size - 1);
    int64_t offset = 0;
    Protocol_Record record = protocol_decode(protocol_record_of_kind(data[0]), body, offset);
    if (offset < 0 || static_cast<size_t>(offset) > body.size()) std::abort();

    protocol_is_valid(record);
    const std::string line = protocol_tprint(record);
    if (line.find('\n') != std::string::npos) std::abort();  // a peer's text must not start a log line
    const int64_t needed = protocol_bytes_needed(record);
    if (needed <= KEZ_NETWORK_MESSAGE_MAX_SIZE - KEZ_NETWORK_MESSAGE_HEADER_SIZE &&
        needed != static_cast<int64_t>(protocol_encode(record).size())) {
        std::abort();
    }

    protocol_reset(record);
    protocol_tprint(record);
    return 0;
}
