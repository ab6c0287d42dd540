// The application record as the command line prepares it for a workspace command, for the helper programs that run
// a workspace client: crash handling, the per-user folder of HOME, CLI mode, the command-line record and the saved
// logins.
#pragma once

#include <memory>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Cli.h"
#include "Kez_Debug.h"
#include "Kez_Log.h"
#include "Runtime/Context.h"

inline void tool_prepare_command_line_app() {
    kez_install_crash_handling();
    context.assertion_failed = kez_assertion_failed;
    context.logger = cli_logger;
    context.logger_data = nullptr;
    context.log_level = 1;
    app = std::make_unique<Kez_App>().release();
    kez_app_init(app, KEZ_VERSION);
    app->mode = Kez_Mode::CLI;
    kez_app_init_preferences(app, {});
    kez_crash_set_dump_folder(kez_app_data_path_talloc(KEZ_CRASH_DUMP_FOLDER_NAME));
    app->cli = std::make_unique<Kez_Cli>();
    kez_app_load_login_db(app);
}
