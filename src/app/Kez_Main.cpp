// Process entry of kez-cli: start-up in a fixed order, the command, then the tick loop when the command left work.
//
// Start-up order: crash handling (signals and the crash callback; for the server, stops that end it cleanly), the
// assertion handler with the default sink, the arguments, the runtime's verbosity, the application record, the
// command. The process ends with the status the run noted (0 when all went well, 1 when the command's job failed, 2
// when its command line was wrong) when main returns; the fatal cases end it earlier from where they are found (see
// Kez_App.h).
#include <signal.h>
#include <strings.h>

#include <memory>
#include <string_view>
#include <vector>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Debug.h"
#include "Runtime/Log.h"

int main(int argc, char **argv) {
    // First, so that anything that fails from here on ends with its report in the logs. A stop (Ctrl+C, or a service
    // manager's SIGTERM) may come at any instant: it waits until the handlers know whether this process is a server,
    // whose stop is no failure, and is taken then.
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &previous);
    kez_install_crash_handling();
    if (argc > 1 && strcasecmp(argv[1], "server") == 0) kez_crash_stop_signals_end_cleanly();
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    context.assertion_failed = kez_assertion_failed;
    context.logger = runtime_default_logger;
    context.logger_data = nullptr;

    std::vector<std::string_view> args(argv, argv + argc);

    // Verbose: kez_log hands DEBUG messages on too, and each sink filters for itself.
    context.log_level = 1;

    // Never released: destructors of other globals run after main returns and may still log, which reads `app`.
    app = std::make_unique<Kez_App>().release();
    kez_app_init(app, KEZ_VERSION);
    app->arguments.assign(args.begin(), args.end());

    bool exit = kez_cli_handle_command(args);
    args.clear();
    if (!exit) kez_update();
    return app->exit_status;
}
