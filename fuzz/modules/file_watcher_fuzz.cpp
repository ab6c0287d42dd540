// Arbitrary bytes as one inotify read into the watcher's record decoder, then delivery of what it merged.
//
// One watcher on a private temporary folder serves every input. It does not watch recursively: a crafted name may
// climb out of the folder ("../..") and would otherwise have the watcher walk whatever folder that names.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "File_Watcher_Hotfix/File_Watcher.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

void ignore_change(File_Watcher &, const File_Change &change, void *) {
    // Read every byte of the path, so a view past its storage is caught.
    size_t sum = 0;
    for (char c : change.full_path) sum += static_cast<unsigned char>(c);
    asm volatile("" : : "r"(sum));
}

File_Watcher &fuzz_watcher() {
    static File_Watcher watcher;
    static bool ready = [] {
        // Errors for unknown descriptors are expected by the thousand: formatted, then dropped.
        context.logger = [](std::string_view, void *, Log_Info) {};
        char pattern[] = "/tmp/kez_watcher_fuzz_XXXXXX";
        const char *folder = mkdtemp(pattern);
        if (!folder) abort();
        if (!init(watcher, ignore_change, nullptr, File_Change_Event::ALL_EVENTS, 0, false, false, 4096)) abort();
        std::string_view path = folder;
        if (!add_directories(watcher, {&path, 1})) abort();
        return true;
    }();
    (void)ready;
    return watcher;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    File_Watcher &watcher = fuzz_watcher();
    decode_inotify_events(watcher, std::span<const uint8_t>(data, size));
    File_Watcher_Result result = process_changes(watcher);
    if (result.needs_wait || !watcher.changes.empty()) abort();  // a window of 0 delivers everything
    return 0;
}
