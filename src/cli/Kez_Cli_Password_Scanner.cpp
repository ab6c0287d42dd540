// The byte rules of a password typed at the prompt (see Kez_Cli.h), apart from any terminal so that they can be
// tested and fuzzed on their own.
#include <cstdint>
#include <span>

#include "Kez_Cli.h"

namespace {

constexpr uint8_t BYTE_CTRL_C = 3;
constexpr uint8_t BYTE_BACKSPACE = 8;
constexpr uint8_t BYTE_LINE_FEED = 10;
constexpr uint8_t BYTE_CARRIAGE_RETURN = 13;

} // namespace

// Stops right after the byte that ends the password and returns how many bytes were taken: "abc",
// a line feed and "de" give 4, and the last two are left to the caller.
int64_t kez_password_scan(Kez_Password_Scanner &scanner, std::span<const uint8_t> bytes) {
    int64_t consumed = 0;
    for (uint8_t byte : bytes) {
        if (scanner.finished) break;
        consumed++;
        switch (byte) {
        case BYTE_CTRL_C:
            scanner.finished = true;
            scanner.error = Kez_Cli_Error::PASSWORD_ABORT;
            break;
        case BYTE_LINE_FEED:
        case BYTE_CARRIAGE_RETURN: kez_password_scan_end(scanner, false); break;
        case BYTE_BACKSPACE:
            // The erased byte is zeroed too, so it does not linger in the buffer past the length.
            if (scanner.length > 0) scanner.buffer[static_cast<size_t>(--scanner.length)] = 0;
            break;
        default:
            // Checked before the write, so a password of exactly KEZ_MAX_PASSWORD_LENGTH bytes
            // still passes and a line feed can end it; one more ordinary byte fails it.
            if (scanner.length >= KEZ_MAX_PASSWORD_LENGTH ||
                scanner.length >= static_cast<int64_t>(scanner.buffer.size())) {
                scanner.finished = true;
                scanner.error = Kez_Cli_Error::PASSWORD_TOO_LONG;
                break;
            }
            scanner.buffer[static_cast<size_t>(scanner.length++)] = static_cast<char>(byte);
            break;
        }
    }
    return consumed;
}

// The first ending wins: a scanner already finished keeps its error. End of input without a read
// failure counts like Enter.
void kez_password_scan_end(Kez_Password_Scanner &scanner, bool read_failed) {
    if (scanner.finished) return;
    scanner.finished = true;
    if (read_failed)
        scanner.error = Kez_Cli_Error::PASSWORD_ABORT;
    else if (scanner.length < KEZ_MIN_PASSWORD_LENGTH)
        scanner.error = Kez_Cli_Error::PASSWORD_INVALID;
}
