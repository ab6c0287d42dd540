// tls_sessions.db as the client reads it: arbitrary file text must decode or be refused, never crash or claim memory
// out of proportion to the text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Kez_Network.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        context.logger = [](std::string_view, void *, Log_Info) {};
        return true;
    }();
    (void)quiet;
    std::vector<Kez_Saved_Session> sessions;
    kez_saved_sessions_parse(std::string_view(reinterpret_cast<const char *>(data), size), &sessions);
    return 0;
}
