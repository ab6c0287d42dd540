// The byte rules of the password prompt (kez_password_scan) over arbitrary byte streams, fed as the terminal reader
// feeds them (one byte at a time) and as one run, prompt after prompt until the bytes are used up.
//
// Input: the first byte says whether the input ends after the bytes (its low bit); the rest are the typed bytes.
// Invariants: never more than 128 bytes kept (the buffer is 128 bytes and guarded on both sides), never more bytes
// consumed than given, a finished scan consumes nothing more, a password that ends without an error is 8 to 128
// bytes, and both ways of feeding agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Kez_Cli.h"
#include "fuzz_support.h"

namespace {

constexpr size_t GUARD = 16;

struct Guarded_Buffer {
    uint8_t bytes[GUARD + KEZ_MAX_PASSWORD_LENGTH + GUARD];
    Guarded_Buffer() { std::memset(bytes, 0xA5, sizeof bytes); }
    std::span<char> inside() { return {reinterpret_cast<char *>(bytes + GUARD), KEZ_MAX_PASSWORD_LENGTH}; }
    bool guards_intact() const {
        for (size_t i = 0; i < GUARD; i++)
            if (bytes[i] != 0xA5 || bytes[GUARD + KEZ_MAX_PASSWORD_LENGTH + i] != 0xA5) return false;
        return true;
    }
};

void check_finished(const Kez_Password_Scanner &scanner) {
    FUZZ_CHECK(scanner.length >= 0 && scanner.length <= KEZ_MAX_PASSWORD_LENGTH);
    if (scanner.finished && scanner.error == Kez_Cli_Error::NONE)
        FUZZ_CHECK(scanner.length >= KEZ_MIN_PASSWORD_LENGTH);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    if (size == 0) return 0;
    const bool input_ends = (data[0] & 1) != 0;
    std::span<const uint8_t> typed(data + 1, size - 1);

    // Prompt after prompt, one run of bytes each, as far as the bytes go.
    size_t offset = 0;
    do {
        Guarded_Buffer run_buffer;
        Kez_Password_Scanner run;
        run.buffer = run_buffer.inside();
        const int64_t consumed = kez_password_scan(run, typed.subspan(offset));
        FUZZ_CHECK(consumed >= 0 && static_cast<size_t>(consumed) <= typed.size() - offset);
        if (!run.finished && input_ends) kez_password_scan_end(run, false);
        FUZZ_CHECK(run_buffer.guards_intact());
        check_finished(run);
        if (run.finished) FUZZ_CHECK(kez_password_scan(run, typed.subspan(offset)) == 0);

        // The same prompt fed one byte at a time.
        Guarded_Buffer byte_buffer;
        Kez_Password_Scanner by_byte;
        by_byte.buffer = byte_buffer.inside();
        int64_t consumed_by_byte = 0;
        for (size_t i = offset; i < typed.size() && !by_byte.finished; i++)
            consumed_by_byte += kez_password_scan(by_byte, typed.subspan(i, 1));
        if (!by_byte.finished && input_ends) kez_password_scan_end(by_byte, false);
        FUZZ_CHECK(byte_buffer.guards_intact());
        FUZZ_CHECK(consumed_by_byte == consumed);
        FUZZ_CHECK(by_byte.length == run.length && by_byte.error == run.error && by_byte.finished == run.finished);
        FUZZ_CHECK(std::memcmp(by_byte.buffer.data(), run.buffer.data(), static_cast<size_t>(run.length)) == 0);

        if (consumed == 0) break;
        offset += static_cast<size_t>(consumed);
    } while (offset < typed.size());
    return 0;
}
