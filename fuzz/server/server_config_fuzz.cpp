// kez_server.cfg as start-up reads it: arbitrary file content must pass the data-version gate and decode, or be
// refused, never crash; what is accepted must validate and print.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Kez_App.h"
#include "Kez_Server.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

// Each input goes through a real file: it replaces the config in a per-process folder, is loaded
// from there, and only an accepted result goes on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Kez_App fuzz_app;
    static Kez_Server server;
    // Runs once, on the first input; the process id in the path keeps parallel fuzz processes off
    // each other's file.
    static const std::string folder = [] {
        context.logger = [](std::string_view, void *, Log_Info) {};
        app = &fuzz_app;
        fuzz_app.mode = Kez_Mode::SERVER;
        fuzz_app.version = KEZ_VERSION;
        std::string path = (std::filesystem::temp_directory_path() /
                            ("kez_server_config_fuzz_" + std::to_string(getpid())))
                               .string() +
                           "/";
        std::filesystem::create_directories(path);
        return path;
    }();
    server.path = folder;
    // The static server outlives the call, so values from the previous input would otherwise carry
    // over.
    server.config = Kez_Server_Config();
    std::string config_path = folder + std::string(KEZ_SERVER_CFG);
    // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
    std::FILE *file = std::fopen(config_path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    // Closing flushes the buffered bytes before the loader reads the file.
    std::fclose(file);
    Kez_Server_Load_Config_Result result = kez_server_load_config(&server, {}, {}, {}, {}, true);
    // Both results are ignored: an accepted config may still be invalid, but must not crash either
    // call.
    if (result.ok) {
        kez_server_config_is_valid(server.config);
        kez_server_config_tprint(server.config);
    }
    return 0;
}
