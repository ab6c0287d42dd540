// Test tool: a second process that tries to open the log of a root folder.
//
//   log_lock_holder <root/> [file size limit in bytes]
//
// Sets up a console logger, opens <root>logs/log.txt and closes it again. Exit status 0 when the log could be
// opened, 1 when it could not (the root's log is held by another process). With a file size limit, writes past
// that size fail (SIGXFSZ ignored), which makes copying a larger previous log fail.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "Kez_Log.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    if (argc >= 3) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlim_t limit = static_cast<rlim_t>(std::strtoull(argv[2], nullptr, 10));
        rlimit r{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 2;
    }
    Kez_Server_Logger_Data data;
    context.log_level = 1;
    kez_log_init(&data, Kez_Logger_Output::CONSOLE, Kez_Log_Level::DEBUG, nullptr);
    context.logger = logger<0>;
    context.logger_data = &data;
    bool opened = kez_log_open_file(&data, argv[1]);
    if (opened) kez_log(Kez_Log_Level::INFO, "Log opened");
    kez_log_deinit(&data, true);
    context.logger = cli_logger;
    context.logger_data = nullptr;
    return opened ? 0 : 1;
}
