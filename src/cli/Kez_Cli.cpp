/*
 * Turns a command line into one running command and then drives the loop that carries it out.
 * kez_cli_handle_command lower-cases the word, answers help, finds the word's row in the command
 * table, checks the options against that row, prepares what the row needs and calls its handler.
 * The handlers read their arguments through the parameter getters and report back an error with a
 * usage text, which becomes messages on standard error and an exit status. State is shared through
 * the global app and context and through running_command, which ties the getters to the row being
 * run. kez_update relies on app->mode, so the command line has to be handled before the loop
 * starts.
 */
#include "Kez_Cli.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App_Data.h"
#include "Kez_Client.h"  // the record Kez_Cli owns
#include "Kez_Debug.h"
#include "Kez_Log.h"
#include "Kez_Server.h"
#include "Kez_Utils.h"
#include "Kez_Workspace.h"
#include "OS_Extras/Directory_Walk.h"
#include "Runtime/Ascii.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"

namespace {

// Kept out of the option lists of the rows: accepts_option lets it through for whichever command
// is run, and prepare_app_folder reads it straight from the arguments.
constexpr std::string_view APP_FOLDER_OPTION = "-app_folder";
// Compared with the word after it has been lower-cased, so "HELP" and "-H" match too, and an entry
// added here must itself be in lower case.
constexpr std::string_view HELP_WORDS[] = {"-h", "--h", "help", "-help", "--help"};

// Reads a whole decimal number: leading spaces, one optional sign, then digits to the end of the
// text. It returns false on anything else, trailing spaces included, and on a number that does not
// fit in 64 bits. *value is written on success alone, so a caller's earlier value survives a
// failure.
bool parse_s64(std::string_view text, int64_t *value) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    // Nothing is left after the spaces and sign, so "", "   " and "-" are refused here instead of
    // being read as 0.
    if (i == text.size()) return false;
    // Accumulated negatively so that INT64_MIN parses.
    int64_t result = 0;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined behaviour. Division
        // truncates toward zero: with result at -922337203685477580, a digit of 8 gives a bound of
        // -922337203685477580 and passes, landing exactly on INT64_MIN, while a digit of 9 gives
        // -922337203685477579 and is refused.
        if (result < (INT64_MIN + digit) / 10) return false;
        result = result * 10 - digit;
    }
    if (!negative) {
        // The negative range is one longer than the positive. "9223372036854775808" reaches this
        // point as INT64_MIN, which has no positive counterpart, so negating it would overflow.
        if (result == INT64_MIN) return false;
        result = -result;
    }
    *value = result;
    return true;
}

// Help text: %1 version, %2 build date, %3 executable name.
constexpr std::string_view HELP_TEXT =
    "Kez Version: %1 (%2)\n"
    "\n"
    "Command-Line Arguments:\n"
    "  help           Prints this (also -h, --h, -help, --help)\n"
    "  gui            Launches a Client with graphical user interface (not present in the cli executable) [*]\n"
    "  server         Launches a Server\n"
    "  init           Initializes a workspace in the current directory\n"
    "\n"
    "\n"
    "All the following commands are meant to be ran in a workspace:\n"
    "  user-list          Lists all the users in the current server [*]\n"
    "  user-add           Add a new user\n"
    "  user-edit          Edit an existing user\n"
    "  project-list       Lists all the projects in current server [*]\n"
    "  branch-list        Lists all the branches of a specific project\n"
    "  branch-add         Add a new branch to a project\n"
    "  switch-branch      Switch this workspace to another branch\n"
    "  get                Gets a changelist id (you can also pass it latest)\n"
    "  changes            Prints information about workspace changelists [*]\n"
    "  commit             Commits a specific workspace changelist\n"
    "  cl-list            Outputs to a file a list of committed changelists\n"
    "  print              Prints information of a user, changelist or asset\n"
    "\n"
    "[*] Commands that execute immediately as they don't require additional arguments.\n"
    "\n"
    "All commands that require arguments will give you more information if you call them.\n"
    "\n"
    "If you're not sure where to start, try running one of these:\n"
    "  %3 gui\n"
    "  %3 server\n"
    "  %3 init\n"
    "\n"
    "Keep in mind that all commands should be executed in the directory where you have / want to have an kez workspace!\n"
    "\n"
    "Also please note that currently the focus hasn't been on Command-Line Interface, so expect it to be expanded on.\n"
    "\n";

// A pair used by two tables with different meanings for text: in KEZ_CLI_USAGES it is the usage to
// print, while in KEZ_CLI_USAGE_ALIASES it is the word of the command whose usage is borrowed.
struct Kez_Cli_Usage {
    std::string_view word;
    std::string_view text;
};

// Every command's usage text; "%1" stands for the executable's name.
constexpr Kez_Cli_Usage KEZ_CLI_USAGES[] = {
    {"server",
     "  %1 server -path <path> -port <port (default 9000)> -use_ipv6 <bool (default false)> -firewall_enabled <bool (default true)> -log_level <level (default info)> -allow_dv_upgrade <bool (default false)> -allow_non_empty_path <bool (default false)>\n"
     "\n"
     "-log_level accepts debug, info, warning and error. It only changes what the console shows: the log file always receives every level.\n"
     "\n"
     "-path is required to create a server, so that a server is never created in a folder by accident. Without it, the current folder is started only when it already holds a server.\n"
     "\n"
     "-allow_dv_upgrade true is needed to run a newer version, with a newer data version, on an existing server folder. -allow_non_empty_path true is needed to create a server in a folder that already holds other files.\n"
     "\n"
     "Note: data version upgrades cannot be undone, so back up the server folder before upgrading.\n"
    },
    {"init",
     "  %1 init -email <email> -host <host:port (port default 9000)>\n"
     "\n"
     "If you're using it on an already initialized workspace, you can just pass the email or host parameter to update them.\n"
     "\n"
     "Note: If you're connecting to a server that doesn't have any users, you'll be automatically added as an admin user.\n"
    },
    {"init-bot",
     "  %1 init-bot -token <token> -host <host:port (port default 9000)>\n"
     "\n"
     "If you're using it on an already initialized workspace, you can just pass the token or host parameter to update them.\n"
     "\n"
     "A bot connection only works in a server that has already an Admin user, and if the bot is enabled.\n"
     "\n"
     "Note: The token is sensitive private data that allows anybody with it to connect to the server. Be mindful of whom you share it with.\n"
    },
    {"switch-branch",
     "  %1 switch-branch -project <project name/id> -branch <branch name/id>"
    },
    {"get",
     "  %1 get -cl <changelist id / tag name>\n"
     "\n"
     "To get the latest changelist:\n"
     "  %1 get -cl latest\n"
     "\n"
     "To get the latest stable changelist:\n"
     "  %1 get -cl stable\n"
    },
    {"changes",
     "  %1 changes -ws_cl <workspace changelist id (optional)> -limit <number (optional, default -1)>"
    },
    {"revert",
     "  %1 revert -ws_cl <workspace changelist id> -keep_locks <bool (default false)>\n"
     "\n"
     "If you want to revert all the workspace changelists, you can use:\n"
     "  %1 revert -ws_cl all\n"
    },
    {"commit",
     "  %1 commit -ws_cl <workspace changelist id> -message <commit message (optional) -keep_locks <bool (default false)>\n"
     "\n"
     "To check current workpsace changelists use:\n"
     "  %1 changes\n"
     "\n"
     "If commit message is provided, it will override whatever message may already be in the workspace changelist.\n"
    },
    {"diff",
     "  %1 diff -file <file relative path> -rev <revision / delta revision (default -1, optional)> -rev <revision / delta revision (optional)>\n"
     "  %1 diff -file <file relative path> -cl <cl id / tag name (optional)> -cl <cl id / tag name (optional)>\n"
     "\n"
     "If no rev and no cl parameters are passed, it will diff with local with previous revision. -rev and -cl can be intertwined.\n"
     "If a specific revision number is passed, it will compare with that revision. To use delta you need prefix with + or - (e.g. +3), other_rev will be relative to rev.\n"
     "Delta revisions will be based on the previous argument (e.g. -cl 13 -rev +1 will use the revision from changelist 13 and the one after that).\n"
    },
    {"conflict-list",
     "\t%1 conflict-list <file paths (optional)>\n"
     "\n"
     "If file paths are passed they will be used to filter what is display, otherwise it will list all conflicts.\n"
    },
    {"conflict-resolve",
     "\t%1 conflict-resolve -keep <ours, theirs> -allow_resolved <bool (default false)> <file paths (optional)>\n"
     "\n"
     "If no file paths are passed it will apply it to all conflicts that need resolving (to apply to all you need to pass -allow_resolved true).\n"
    },
    {"conflict-reset",
     "\t%1 conflict-reset <file paths (optional)>\n"
     "\n"
     "If no file paths are passed it will reset all conflicts.\n"
    },
    {"lock",
     "\t%1 lock -give <user id / email / username (optional)> -force <bool (default false, optional)> <file paths>\n"
     "\n"
     "If nobody owns the lock, you'll get lock ownership. If somebody else has ownership you'll get added to the lock queue.\n"
     "To forcefully take / give from its current owner you'll need to use the -force true (requires Manager or Admin permission).\n"
    },
    {"unlock",
     "\t%1 unlock -force <bool (default false)> <file paths>\n"
     "\n"
     "To remove locks from other users you'll need to pass -force true (requires Manager or Admin permission). If -force true is passed without any file paths, all locks will be removed.\n"
    },
    {"lock-list",
     "\t%1 lock-list -user <username / email (optional)>\n"
     "\n"
     "If no user is passed, locks of all users will be printed.\n"
    },
    {"user-add",
     "  %1 user-add -email <email> -username <username (optional)> -role <normal/manager/admin/inactive (default normal)>\n"
     "\n"
     "Role permissions:\n"
     "  - normal:   use version control;\n"
     "  - manager:  use version control, manage normal/manager users;\n"
     "  - admin:    use version control, manage all users, manage projects;\n"
     "  - inactive: cannot use version control anymore;\n"
    },
    {"user-list",
     "  %1 user-list"
    },
    {"user-edit",
     "  %1 user-edit -user <username/email> -new_email <email (optional)> -new_username <username (optional)> -new_role <normal/manager/admin/inactive (optional)>\n"
     "\n"
     "Role permissions:\n"
     "  - normal:   use version control;\n"
     "  - manager:  use version control, manage normal/manager users;\n"
     "  - admin:    use version control, manage all users, manage projects;\n"
     "  - inactive: cannot use version control;\n"
    },
    {"user-reset-password",
     "  %1 user-reset-password <user id / username / email> <more users (optional)>\n"
     "\n"
     "Each user can be given by id, username or email; users that don't exist are skipped.\n"
    },
    {"project-list",
     "  %1 project-list"
    },
    {"branch-add",
     "  %1 branch-add -project <project name/id> -name <branch name> -cl <root changelist id> -auto_switch <bool (default false)>"
    },
    {"branch-list",
     "  %1 branch-list -project <project name/id>"
    },
    {"tag-add",
     "  %1 tag-add -name <tag name> -cl <changelist id> -project <project name/id (optional)> -allow_move <bool (default false)>\n"
    },
    {"tag-list",
     "  %1 tag-list -project <project name/id (optional)> -cl <id (optional)>\n"
    },
    {"tag-remove",
     "  %1 tag-remove -name <tag name> -project <name/id (optional)>\n"
    },
    {"set-build-flag",
     "\t%1 set-build-flag -project <project name/id (optional)> -cl <changelist id / tag name> -flag <flag name> -state <flag state (none, running, ok, fail)> -data <string (optional)>\n"
    },
    {"get-build-flag",
     "\t%1 get-build-flag -cl <changelist id / tag name> -flag <flag name>\n"
    },
    {"get-server-stats",
     "  %1 get-server-stats\n"
    },
    {"cl-list",
     "  %1 cl-list -project <name/id> -from_cl <id (default 1)> -limit <number (default 0, no limit)> -git_format <bool (default false)> -output <file>"
    },
    {"print",
     "  %1 print -cl <changelist id / tag name> -utc <bool (default false)> -offline <bool (default false)>\n"
     "  %1 print -user <user id / username / email> -offline <bool (default false)>\n"
     "  %1 print -asset <asset id / path> -offline <bool (default false)>\n"
    },
};

// Words whose usage is another command's, and commands that have none.
constexpr Kez_Cli_Usage KEZ_CLI_USAGE_ALIASES[] = {
    {"get-latest", "get"},
    {"get-stable", "get"},
};
// Commands for which kez_cli_usage may return an empty text without tripping its assertion. A new
// command needs an entry here, a usage text or an alias.
constexpr std::string_view KEZ_CLI_NO_USAGE[] = {"git-import", "git-import-list", "convert", "gui"};

// What a client command prepares before its handler runs: the application folder and the command-line record.
constexpr uint8_t CLIENT_NEEDS = KEZ_CLI_NEEDS_APP_FOLDER | KEZ_CLI_NEEDS_CLI_RECORD;

// The options each command's handler reads (see Kez_Cli_Command). The server's "-built_in" comes from a workspace's
// built-in server start and "-wait" from a server's own restart; "-app_folder" is every command's (prepare_app_folder).
constexpr std::string_view SERVER_OPTIONS[] = {"-path", "-port", "-allow_dv_upgrade", "-allow_non_empty_path",
                                               "-use_ipv6", "-firewall_enabled", "-log_level", "-wait",
                                               "-storage_limit", "-with_ipc", "-built_in"};
// The names must match what the handler asks the getters for, letter for letter and with the dash.
// A name left out makes the command line be refused before the handler runs, and trips
// assert_option_in_table if the handler reads it.
constexpr std::string_view USER_ADD_OPTIONS[] = {"-email", "-username", "-role"};
constexpr std::string_view USER_EDIT_OPTIONS[] = {"-user", "-new_email", "-new_username", "-new_role"};
constexpr std::string_view BRANCH_ADD_OPTIONS[] = {"-project", "-name", "-cl", "-auto_switch"};
// Used by branch-list. The rows hold spans over these arrays, which stay valid because constexpr
// arrays at namespace scope live as long as the program.
constexpr std::string_view PROJECT_OPTIONS[] = {"-project"};
constexpr std::string_view TAG_ADD_OPTIONS[] = {"-name", "-cl", "-project", "-allow_move"};
constexpr std::string_view TAG_LIST_OPTIONS[] = {"-project", "-cl"};
constexpr std::string_view TAG_REMOVE_OPTIONS[] = {"-name", "-project"};
constexpr std::string_view SET_BUILD_FLAG_OPTIONS[] = {"-project", "-cl", "-flag", "-state", "-data"};
constexpr std::string_view GET_BUILD_FLAG_OPTIONS[] = {"-cl", "-flag"};
constexpr std::string_view CL_LIST_OPTIONS[] = {"-project", "-from_cl", "-limit", "-git_format", "-output"};
// The usage shows -cl, -user and -asset as three separate forms of print, but the list does not
// keep them apart: the option check accepts them together.
constexpr std::string_view PRINT_OPTIONS[] = {"-cl", "-user", "-asset", "-utc", "-offline"};
// "-built_in_server" is accepted although the usage text of init does not mention it.
constexpr std::string_view INIT_OPTIONS[] = {"-email", "-host", "-built_in_server"};
constexpr std::string_view INIT_BOT_OPTIONS[] = {"-token", "-host"};
constexpr std::string_view SWITCH_BRANCH_OPTIONS[] = {"-project", "-branch"};
// Belongs to get alone. get-latest and get-stable take NONE, so "get-latest -cl 5" is stopped as
// an invalid argument, and the usage then printed is the one of get.
constexpr std::string_view GET_OPTIONS[] = {"-cl"};
constexpr std::string_view CHANGES_OPTIONS[] = {"-ws_cl", "-limit"};
constexpr std::string_view REVERT_OPTIONS[] = {"-ws_cl", "-keep_locks"};
constexpr std::string_view COMMIT_OPTIONS[] = {"-ws_cl", "-message", "-keep_locks"};
// File paths are not named in these lists. They are loose arguments, which kez_cli_unknown_option
// steps over as long as they do not begin with a dash.
constexpr std::string_view CONFLICT_RESOLVE_OPTIONS[] = {"-keep", "-allow_resolved"};
constexpr std::string_view LOCK_OPTIONS[] = {"-give", "-force"};
constexpr std::string_view UNLOCK_OPTIONS[] = {"-force"};
constexpr std::string_view LOCK_LIST_OPTIONS[] = {"-user"};
// -rev and -cl may come more than once, as in "-cl 13 -rev +1". The option check looks at names
// and does not count repeats.
constexpr std::string_view DIFF_OPTIONS[] = {"-file", "-rev", "-cl"};
// For commands without options of their own. "-app_folder" still passes for them, since
// accepts_option tests it before looking at the list.
constexpr std::span<const std::string_view> NONE{};

// The command table: one row per command word. A word joins the table with its handler; a word that is not here
// is an invalid command. "server" prepares its own folder; "gui" only needs the application folder.
constexpr Kez_Cli_Command KEZ_CLI_COMMANDS[] = {
    {"server", kez_cli_handle_server, Kez_Mode::SERVER, 0, SERVER_OPTIONS},
    {"gui", kez_cli_handle_gui, Kez_Mode::GUI, KEZ_CLI_NEEDS_APP_FOLDER, NONE},
    {"git-import", kez_cli_handle_git_import, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"git-import-list", kez_cli_handle_git_import_list, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"convert", kez_cli_handle_convert, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    // Administration and query commands (Kez_Cli_Admin.cpp).
    {"user-add", kez_cli_handle_user_add, Kez_Mode::CLI, CLIENT_NEEDS, USER_ADD_OPTIONS},
    {"user-list", kez_cli_handle_user_list, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"user-edit", kez_cli_handle_user_edit, Kez_Mode::CLI, CLIENT_NEEDS, USER_EDIT_OPTIONS},
    {"user-reset-password", kez_cli_handle_user_reset_password, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"project-list", kez_cli_handle_project_list, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"branch-add", kez_cli_handle_branch_add, Kez_Mode::CLI, CLIENT_NEEDS, BRANCH_ADD_OPTIONS},
    {"branch-list", kez_cli_handle_branch_list, Kez_Mode::CLI, CLIENT_NEEDS, PROJECT_OPTIONS},
    {"tag-add", kez_cli_handle_tag_add, Kez_Mode::CLI, CLIENT_NEEDS, TAG_ADD_OPTIONS},
    {"tag-list", kez_cli_handle_tag_list, Kez_Mode::CLI, CLIENT_NEEDS, TAG_LIST_OPTIONS},
    {"tag-remove", kez_cli_handle_tag_remove, Kez_Mode::CLI, CLIENT_NEEDS, TAG_REMOVE_OPTIONS},
    {"set-build-flag", kez_cli_handle_set_build_flag, Kez_Mode::CLI, CLIENT_NEEDS, SET_BUILD_FLAG_OPTIONS},
    {"get-build-flag", kez_cli_handle_get_build_flag, Kez_Mode::CLI, CLIENT_NEEDS, GET_BUILD_FLAG_OPTIONS},
    {"get-server-stats", kez_cli_handle_get_server_stats, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"cl-list", kez_cli_handle_cl_list, Kez_Mode::CLI, CLIENT_NEEDS, CL_LIST_OPTIONS},
    {"print", kez_cli_handle_print, Kez_Mode::CLI, CLIENT_NEEDS, PRINT_OPTIONS},
    // Workspace set-up and the everyday workspace commands (Kez_Cli_Workspace.cpp).
    {"init", kez_cli_handle_init, Kez_Mode::CLI, CLIENT_NEEDS, INIT_OPTIONS},
    {"init-bot", kez_cli_handle_init_bot, Kez_Mode::CLI, CLIENT_NEEDS, INIT_BOT_OPTIONS},
    {"switch-branch", kez_cli_handle_switch_branch, Kez_Mode::CLI, CLIENT_NEEDS, SWITCH_BRANCH_OPTIONS},
    {"get", kez_cli_handle_get, Kez_Mode::CLI, CLIENT_NEEDS, GET_OPTIONS},
    {"get-latest", kez_cli_handle_get_latest, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"get-stable", kez_cli_handle_get_stable, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"changes", kez_cli_handle_changes, Kez_Mode::CLI, CLIENT_NEEDS, CHANGES_OPTIONS},
    {"revert", kez_cli_handle_revert, Kez_Mode::CLI, CLIENT_NEEDS, REVERT_OPTIONS},
    {"commit", kez_cli_handle_commit, Kez_Mode::CLI, CLIENT_NEEDS, COMMIT_OPTIONS},
    // Conflict commands (Kez_Cli_Conflicts.cpp).
    {"conflict-list", kez_cli_handle_conflict_list, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    {"conflict-resolve", kez_cli_handle_conflict_resolve, Kez_Mode::CLI, CLIENT_NEEDS, CONFLICT_RESOLVE_OPTIONS},
    {"conflict-reset", kez_cli_handle_conflict_reset, Kez_Mode::CLI, CLIENT_NEEDS, NONE},
    // Lock and diff commands (Kez_Cli_Locks.cpp).
    {"lock", kez_cli_handle_lock, Kez_Mode::CLI, CLIENT_NEEDS, LOCK_OPTIONS},
    {"unlock", kez_cli_handle_unlock, Kez_Mode::CLI, CLIENT_NEEDS, UNLOCK_OPTIONS},
    {"lock-list", kez_cli_handle_lock_list, Kez_Mode::CLI, CLIENT_NEEDS, LOCK_LIST_OPTIONS},
    {"diff", kez_cli_handle_diff, Kez_Mode::CLI, CLIENT_NEEDS, DIFF_OPTIONS},
};

// The row whose handler is running, while one runs: the option getters check that it names what they read.
const Kez_Cli_Command *running_command = nullptr;

// Shared by the check of the command line and by the assertion in the getters, so both sides
// follow the same row. The comparison is exact and case-sensitive: the command word is lower-cased
// before its lookup, but the options are not.
bool accepts_option(const Kez_Cli_Command &command, std::string_view name) {
    if (name == APP_FOLDER_OPTION) return true;
    for (std::string_view option : command.options) {
        if (option == name) return true;
    }
    return false;
}

// Runs a row's handler as the running command.
Kez_Cli_Result run_handler(const Kez_Cli_Command &command, std::vector<std::string_view> &params) {
    // The previous row is put back afterwards, so a handler run from inside another leaves the
    // outer one in force, and after the outermost one running_command is null again.
    const Kez_Cli_Command *outer = running_command;
    running_command = &command;
    Kez_Cli_Result result = command.handler(params);
    running_command = outer;
    return result;
}

// Catches a handler and its row drifting apart: an option read by the code but absent from the row
// would be refused on the command line and so could not reach the handler. With no handler running
// there is no row to check against, and the assertion holds.
void assert_option_in_table(std::string_view wanted) {
    // The word is fetched through a null test because the message arguments can be evaluated even
    // when the condition holds and running_command is null.
    assert_and_break(!running_command || accepts_option(*running_command, wanted),
                     "Command '%' reads option % that its row of the command table does not name",
                     running_command ? running_command->word : std::string_view(), wanted);
}

// What a word that is not in the table gets prepared before it is reported.
constexpr uint8_t KEZ_CLI_UNKNOWN_WORD_NEEDS = CLIENT_NEEDS;

// Sets up the per-user application folder named by "-app_folder" (the first such argument anywhere, its value the
// next argument; default folder when absent or last), then points the crash dumps into it.
void prepare_app_folder(std::span<const std::string_view> args) {
    // Stays empty when the option is absent or has no value after it; the empty view is what asks
    // for the default folder.
    std::string_view custom_app_folder;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] != APP_FOLDER_OPTION) continue;
        if (i + 1 < args.size()) custom_app_folder = args[i + 1];
        break;
    }
    kez_app_init_preferences(app, custom_app_folder);
    kez_crash_set_dump_folder(kez_app_data_path_talloc(KEZ_CRASH_DUMP_FOLDER_NAME));
}

} // namespace

// The constructor and destructor are defined here because Kez_Client is a complete type in this
// place. The owned client sits in a std::unique_ptr, which needs the full type in order to delete
// it.
Kez_Cli::Kez_Cli() = default;
Kez_Cli::~Kez_Cli() = default;

// Gives the raw text of an error, in which "%" marks a value the caller has to fill in, such as
// the executable's name or the minimum password length. The switch has no default, so a compiler
// warning for unhandled enumerators can point at an error added without a message.
std::string_view kez_cli_error_message(Kez_Cli_Error error) {
    switch (error) {
    case Kez_Cli_Error::NONE: return {};
    case Kez_Cli_Error::NO_ARGUMENTS: return "No arguments passed. If you need more information, try running:\n  % help\n";
    case Kez_Cli_Error::INVALID_COMMAND: return "Invalid command. For valid options run:\n  % help\n";
    // Has two markers, the argument and then the command word. kez_cli_handle_command fills them
    // itself, because the general printing functions receive nothing but the error code.
    case Kez_Cli_Error::UNKNOWN_OPTION: return "Found invalid argument %, which % does not take.";
    case Kez_Cli_Error::INVALID_PORT: return "Invalid port.";
    case Kez_Cli_Error::INVALID_BOOL: return "Invalid bool argument. Valid options are: true, yes, 1, false, no, and 0.";
    case Kez_Cli_Error::NO_OUTPUT: return "No output file was passed.";
    case Kez_Cli_Error::INVALID_INT: return "Invalid number.";
    case Kez_Cli_Error::LOG_LEVEL_INVALID: return "Invalid log level.";
    case Kez_Cli_Error::SERVER_INIT_REQUIRES_PATH: return "No repository root path.";
    case Kez_Cli_Error::SERVER_PATH_NOT_DIRECTORY: return "Root path passed is not a directory.";
    case Kez_Cli_Error::SERVER_INIT_FAILED: return "Server initialization failed.";
    case Kez_Cli_Error::SERVER_INIT_DIRECTORY_NOT_EMPTY: return "Root path is not empty.";
    case Kez_Cli_Error::COULDNT_CONNECT_TO_SERVER: return "Couldn't connect to server";
    case Kez_Cli_Error::NO_EMAIL: return "No email.";
    case Kez_Cli_Error::NO_HOST: return "No host";
    case Kez_Cli_Error::PASSWORD_ABORT: return "User aborted.";
    case Kez_Cli_Error::PASSWORD_TOO_LONG: return "Password too long";
    // The marker is filled with KEZ_MIN_PASSWORD_LENGTH in kez_cli_print_prompt_error, so the text
    // follows the constant.
    case Kez_Cli_Error::PASSWORD_INVALID: return "Password doesn't match requirements (min % characters).";
    case Kez_Cli_Error::PASSWORD_DOESNT_MATCH: return "Passwords don't match.";
    case Kez_Cli_Error::INVALID_EMAIL: return "Invalid Email.";
    case Kez_Cli_Error::NO_EMAIL_OR_USERNAME: return "No email nor username passed.";
    case Kez_Cli_Error::NO_BOT_TOKEN: return "No bot token passed.";
    case Kez_Cli_Error::INVALID_BOT_TOKEN: return "Invalid bot token.";
    case Kez_Cli_Error::NO_CLIENT:
        return "No client setup, are you sure you're not using a command that requires a Workspace?";
    case Kez_Cli_Error::NO_AUTH_TOKEN: return {};
    case Kez_Cli_Error::NO_WORKSPACE: return "No workspace in current working folder.";
    case Kez_Cli_Error::INVALID_WS_CL_ID: return "Invalid changes id, it needs to be a integer >= 1.";
    case Kez_Cli_Error::MISSING_WS_CL_ID: return "No workspace changelist id passed.";
    case Kez_Cli_Error::NO_BRANCH_IN_WORKSPACE:
        return "No branch set for this workspace. Choose a project and a branch with:\n"
               "  % switch-branch -project <project> -branch <branch>";
    case Kez_Cli_Error::INVALID_ROLE: return "Role is invalid. Valid options are normal, manager and admin.";
    case Kez_Cli_Error::NO_PROJECT_ID: return "No project id.";
    case Kez_Cli_Error::NO_PROJECT_NAME: return "No project name.";
    case Kez_Cli_Error::NO_PROJECT_WITH_ID: return "No project with such id.";
    case Kez_Cli_Error::NO_PROJECT_WITH_NAME: return "No project with such name.";
    case Kez_Cli_Error::NO_PROJECT_ID_OR_NAME: return "No project id nor name passed.";
    case Kez_Cli_Error::INVALID_PROJECT_ID_OR_NAME:
        return "Invalid project id / name. Project ids are numbers > 0 and names cannot start with a digit.";
    case Kez_Cli_Error::NO_BRANCH_ID: return "No branch id.";
    case Kez_Cli_Error::NO_BRANCH_NAME: return "No branch name.";
    case Kez_Cli_Error::NO_BRANCH_WITH_ID: return "No branch with such id.";
    case Kez_Cli_Error::NO_BRANCH_WITH_NAME: return "No branch with such name.";
    case Kez_Cli_Error::NO_CHANGELIST_ID: return "No changelist id.";
    case Kez_Cli_Error::NO_WS_CL_WITH_ID: return "No workspace changelist with this id.";
    case Kez_Cli_Error::INVALID_CHANGELIST_ID: return "Invalid changelist id.";
    case Kez_Cli_Error::NO_BUILD_FLAG: return "No build flag.";
    case Kez_Cli_Error::NO_BUILD_FLAG_STATE: return "No build flag state.";
    case Kez_Cli_Error::INVALID_BUILD_FLAG_STATE:
        return "Invalid build flag state, valid states are none, running, ok and fail.";
    case Kez_Cli_Error::TAG_INVALID_NAME:
        return "Invalid tag name. Tags cannot have the following names, since they are reserved for identifying "
               "changelists and some commands receive either a changelist id or tag name:\n"
               "\t- \"head\", \"latest\", \"stable\" nor \"current\" (i.e. reserved changelist identifiers)\n"
               "  - Changelist id (e.g. 12, 1000, 1.123, 3_444)\n"
               "  - Cannot start with '*' (e.g. *123, since it's a wildcard for changelist ids)\n";
    case Kez_Cli_Error::TAG_MISSING: return "No tag name provided.";
    case Kez_Cli_Error::NO_FILE_PATHS: return "No file paths provided.";
    case Kez_Cli_Error::EXPECTED_REV_OR_CL: return "Expected to find -rev or -cl.";
    case Kez_Cli_Error::NO_KEEP_ARGUMENT: return "No -keep argument was passed.";
    case Kez_Cli_Error::KEEP_ARGUMENT_INVALID:
        return "Invalid -keep argument was passed, valid options are 'ours' and 'theirs'.";
    }
    return {};
}

// Maps an error to the status of the process: 0 for none, 1 when the folder, server, password or
// looked-up project or branch failed the command, 2 when the command line itself is to blame.
// Scripts can tell the two kinds of failure apart by it.
int kez_cli_error_exit_status(Kez_Cli_Error error) {
    using Error = Kez_Cli_Error;
    // An error added to the enumeration gets 2 through the default until it is listed with the
    // group that returns 1.
    switch (error) {
    case Error::NONE: return 0;
    case Error::SERVER_PATH_NOT_DIRECTORY:
    case Error::SERVER_INIT_FAILED:
    case Error::SERVER_INIT_DIRECTORY_NOT_EMPTY:
    case Error::COULDNT_CONNECT_TO_SERVER:
    case Error::PASSWORD_ABORT:
    case Error::PASSWORD_TOO_LONG:
    case Error::PASSWORD_INVALID:
    case Error::PASSWORD_DOESNT_MATCH:
    case Error::NO_CLIENT:
    case Error::NO_AUTH_TOKEN:
    case Error::NO_WORKSPACE:
    case Error::NO_BRANCH_IN_WORKSPACE:
    case Error::NO_PROJECT_WITH_ID:
    case Error::NO_PROJECT_WITH_NAME:
    case Error::NO_BRANCH_WITH_ID:
    case Error::NO_BRANCH_WITH_NAME: return 1;
    // NO_WS_CL_WITH_ID among them: `commit` gives it when "-ws_cl" is missing.
    default: return 2;
    }
}

// For errors that end or fail the command: the exit status is noted as well as the message
// printed. Where the command goes on after the message, as with a mistyped login,
// kez_cli_print_prompt_error is used alone.
void kez_cli_print_error(Kez_Cli_Error error) {
    if (error == Kez_Cli_Error::NONE) return;
    kez_app_note_failure(kez_cli_error_exit_status(error));
    kez_cli_print_prompt_error(error);
}

// Prints the message and leaves the exit status alone, which is what sets it apart from
// kez_cli_print_error.
void kez_cli_print_prompt_error(Kez_Cli_Error error) {
    if (error == Kez_Cli_Error::NONE) return;
    std::string_view message = kez_cli_error_message(error);
    std::string filled;
    // Errors whose message holds a marker need their own case here. With the default, the "%"
    // would be printed as it stands.
    switch (error) {
    case Kez_Cli_Error::NO_ARGUMENTS:
    case Kez_Cli_Error::INVALID_COMMAND:
    case Kez_Cli_Error::NO_BRANCH_IN_WORKSPACE: filled = tprint(message, KEZ_EXECUTABLE_NAME); break;
    case Kez_Cli_Error::PASSWORD_INVALID: filled = tprint(message, KEZ_MIN_PASSWORD_LENGTH); break;
    default: filled = message; break;
    }
    kez_cli_write_stderr(tprint("Error: %\n", filled));
}

std::string kez_cli_help_text() {
    // The order of the arguments is fixed by the numbered markers of HELP_TEXT. The executable's
    // name comes third and is used several times in the text, which is why the markers are
    // numbered.
    return tprint(HELP_TEXT, app_version_tprint(app->version), kez_date_tprint(KEZ_BUILD_TIME), KEZ_EXECUTABLE_NAME);
}

// Written by length, because a string_view need not end in a zero byte. The flush after the write
// keeps the output in order with standard error when both go to the same place, and gets it out
// before a process that may end soon after.
void kez_cli_write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void kez_cli_write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void kez_cli_print_help() { kez_cli_write_stdout(kez_cli_help_text()); }

// Looks up a command's usage with "%1" still in it; the caller fills in the executable's name. The
// returned view points at constant text and can be kept in a Kez_Cli_Result without a copy.
std::string_view kez_cli_usage(std::string_view command_word) {
    for (const Kez_Cli_Usage &alias : KEZ_CLI_USAGE_ALIASES) {
        // Swaps the word for the one it borrows from, so "get-latest" is looked up as "get" in the
        // loop below.
        if (alias.word == command_word) command_word = alias.text;
    }
    for (const Kez_Cli_Usage &usage : KEZ_CLI_USAGES) {
        if (usage.word == command_word) return usage.text;
    }
    // Reached when no usage was found. That is expected for the words in KEZ_CLI_NO_USAGE; for
    // another word it means a command was added without its text, and the assertion names it.
    bool has_none = false;
    for (std::string_view word : KEZ_CLI_NO_USAGE) has_none = has_none || word == command_word;
    assert_and_break(has_none, "No usage text for command '%'", command_word);
    return {};
}

std::span<const Kez_Cli_Command> kez_cli_commands() { return KEZ_CLI_COMMANDS; }

// Exact match, so the caller passes the word already in lower case. The pointer leads into the
// constant table and stays valid for the whole run; null means there is no such command.
const Kez_Cli_Command *kez_cli_find_command(std::string_view word) {
    for (const Kez_Cli_Command &command : KEZ_CLI_COMMANDS) {
        if (command.word == word) return &command;
    }
    return nullptr;
}

// Returns true when the command line is finished with here, because help was printed or the
// command failed, and false when a handler ended without an error and the update loop may carry on
// its work. args[0] is the program's own name, args[1] the command word, and the rest are the
// parameters.
bool kez_cli_handle_command(std::span<const std::string_view> args) {
    // Set first so that messages logged before a client exists have somewhere to go.
    // kez_cli_create_client_from_workspace later puts the client's own logger in its place.
    context.logger = cli_logger;
    context.logger_data = nullptr;

    std::string command_word;
    std::vector<std::string_view> params;
    if (args.size() < 2) {
        // With a terminal on standard input somebody typed the bare name, so they are told about
        // help instead of being sent to gui.
        if (isatty(STDIN_FILENO)) {
            kez_cli_print_error(Kez_Cli_Error::NO_ARGUMENTS);
            return true;
        }
        // Started without a terminal (from a desktop launcher, say): that is the graphical client's way in.
        command_word = "gui";
    } else {
        command_word = ascii_lower(args[1]);
        // The parameters are views of the caller's text, not copies. Handlers may erase entries
        // from this vector, but the text behind args has to stay alive while they and their
        // results use it.
        params.assign(args.begin() + 2, args.end());
    }

    // Answered before the table lookup and the preparation, so help works without an application
    // folder or a login database being touched.
    for (std::string_view help : HELP_WORDS) {
        if (command_word == help) {
            kez_cli_print_help();
            return true;
        }
    }

    const Kez_Cli_Command *command = kez_cli_find_command(command_word);
    // A misspelt option would otherwise be ignored and the job run with the wrong data (a commit without its
    // message): it stops the command before anything is made.
    // The graphical client's options are its own, and this executable has none to run: gui only says so.
    const bool checks_options = command && command->mode != Kez_Mode::GUI;
    // An empty view stands for "nothing unknown". It cannot be mistaken for an argument, because
    // kez_cli_unknown_option reports arguments of at least two characters.
    if (const std::string_view unknown = checks_options ? kez_cli_unknown_option(*command, params) : std::string_view();
        !unknown.empty()) {
        // Status and message are handled separately here because this message needs the offending
        // argument and the command word, which kez_cli_print_error does not receive.
        kez_app_note_failure(kez_cli_error_exit_status(Kez_Cli_Error::UNKNOWN_OPTION));
        kez_cli_write_stderr(tprint("Error: %\n", tprint(kez_cli_error_message(Kez_Cli_Error::UNKNOWN_OPTION),
                                                           unknown, command->word)));
        std::string usage = tprint(kez_cli_usage(command->word), KEZ_EXECUTABLE_NAME);
        // Commands in KEZ_CLI_NO_USAGE, such as convert, have an empty text, so the user gets a
        // plain sentence in place of a blank line.
        if (usage.empty()) usage = "It takes no options.";
        if (!usage.ends_with('\n')) usage += '\n';
        kez_cli_write_stderr(usage);
        return true;
    }
    // kez_update chooses its update function by this mode, and the handler runs with it already
    // set. An unknown word is treated as a client command.
    app->mode = command ? command->mode : Kez_Mode::CLI;
    uint8_t needs = command ? command->needs : KEZ_CLI_UNKNOWN_WORD_NEEDS;
    // Passes the full arguments rather than params, since "-app_folder" is looked for anywhere on
    // the line. This comes before the login database is loaded and before the handler runs.
    if (needs & KEZ_CLI_NEEDS_APP_FOLDER) prepare_app_folder(args);
    if (needs & KEZ_CLI_NEEDS_CLI_RECORD) {
        app->cli = std::make_unique<Kez_Cli>();
        kez_app_load_login_db(app);
    }

    // The starting value is the answer for a word without a row: INVALID_COMMAND with an empty
    // usage. A handler's result replaces it when there is one.
    Kez_Cli_Result result{Kez_Cli_Error::INVALID_COMMAND, {}};
    if (command) result = run_handler(*command, params);
    if (result.error == Kez_Cli_Error::NONE) return false;

    // Notes the exit status too, so a failed command keeps its failing status even when the
    // listing of changes further down succeeds.
    kez_cli_print_error(result.error);
    // The options of the command go with its error, to standard error; an empty usage is an empty line. A command
    // whose folder or server failed it keeps to its error: the usage would blame a command line that was right.
    const bool blames_folder_or_server = result.error == Kez_Cli_Error::COULDNT_CONNECT_TO_SERVER ||
                                         result.error == Kez_Cli_Error::NO_WORKSPACE ||
                                         result.error == Kez_Cli_Error::NO_BRANCH_IN_WORKSPACE;
    // A bad -port, for example, is followed by the usage of server, while a server that cannot be
    // reached is followed by nothing more.
    if (!blames_folder_or_server) {
        std::string usage = tprint(result.usage, KEZ_EXECUTABLE_NAME);
        if (!usage.ends_with('\n')) usage += '\n';
        kez_cli_write_stderr(usage);
    }

    if (result.error == Kez_Cli_Error::NO_WS_CL_WITH_ID) {
        // A commit without a workspace changelist goes on to list them, so the user can pick one.
        const Kez_Cli_Command *changes = kez_cli_find_command("changes");
        // "changes" runs through run_handler under its own row, because its getters read "-limit"
        // and "-ws_cl", and the row of commit does not name "-limit". It gets an empty parameter
        // list, so it falls back to its defaults. If it succeeds, false is returned and the loop
        // can finish its work.
        if (changes) {
            std::vector<std::string_view> no_params;
            if (run_handler(*changes, no_params).error == Kez_Cli_Error::NONE) return false;
        }
    }
    return true;
}

// True when the folder could be listed and held neither files nor folders. A folder that cannot be
// listed gives false, so an unreadable path is not taken for an empty one.
bool kez_cli_is_folder_empty(std::string_view folder_path) {
    bool is_empty = true;
    bool listed = walk_directory(folder_path, WALK_FILES | WALK_FOLDERS, [&](const Directory_Entry &) {
        // A single entry settles the answer, so the callback returns false at once. Whatever the
        // walk then reports, is_empty is already false and so is the result.
        is_empty = false;
        return false;
    });
    return listed && is_empty;
}

// One tick of a client command: asks for the login when needed, updates the client and decides
// whether work is left. The result carries the time until the next update and whether the loop
// should end.
Kez_Update_Result kez_cli_update(float delta_time) {
    Kez_Cli *cli = app->cli.get();
    // The command left nothing to run: the loop ends after its first tick.
    if (!cli || !cli->client) return {0, true};
    Kez_Client &client = *cli->client;
    Kez_Connection &connection = client.connection;
    // Asks for the login while no request is in flight. Once the login has sent its request the
    // count is above zero, and the user is not prompted again while the answer is on its way.
    if (connection.state == Kez_Connection_State::AUTHENTICATING && connection.requests.count == 0) {
        // A prompt that failed is asked again on the next tick: the command goes on, so its status stays.
        const Kez_Cli_Error error = kez_cli_login(cli);
        if (error != Kez_Cli_Error::NONE) kez_cli_print_prompt_error(error);
    }
    const Kez_Client_Update_Result update = kez_client_update(client, delta_time);
    // The client ended by itself, so the loop stops here without going through the destroy call
    // below.
    if (update.done) return {update.update_time, true};
    // The command is over when nothing is running, waiting or about to start: no reconnect timer,
    // an idle client, no reconcile, no connection being set up, no request in flight and both
    // queues empty. Leaving out a condition would cut off work in that stage; a new kind of
    // pending work has to be added here.
    const bool finished = client.time_retry_connect == 0 && client.state == Kez_Client_State::IDLE &&
                          client.reconcile_request.type == Kez_Reconcile_Type::NONE &&
                          connection.state != Kez_Connection_State::CONNECTING &&
                          connection.state != Kez_Connection_State::AUTHENTICATING && connection.requests.count == 0 &&
                          client.request_queue.requests.empty() && client.request_queue.requests_waiting_add.empty();
    if (!finished) return {update.update_time, false};
    // The client and connection references above refer to the object being torn down, so nothing
    // may use them after this call. The return value comes from the copy held in update.
    kez_client_destroy(cli->client, true);
    return {update.update_time, true};
}

// Opens the workspace in the current folder, hands ownership of the client to app->cli and returns
// a plain pointer to it. A null client comes back with NO_WORKSPACE. COULDNT_CONNECT_TO_SERVER
// comes with a usable pointer, since the client was made and stays owned, so callers have to look
// at the error as well as the pointer.
Kez_Cli_Client_Result kez_cli_create_client_from_workspace(bool listen_to_filesystem, bool auto_connect,
                                                           bool auto_sync, bool may_make_workspace) {
    char folder[PATH_MAX];
    // Fails when the folder has been removed or its path does not fit the buffer. There is no
    // workspace to work on then, so the process ends with status 1.
    if (!getcwd(folder, sizeof folder)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to read the current folder (%)", std::string_view(strerror(errno)));
        kez_exit_process(1);
    }
    // getcwd gives "/home/me/work" and the path used from here on is "/home/me/work/", with the
    // slash that marks a folder.
    const std::string workspace_path = tprint("%/", std::string_view(folder));
    // Mended: a command typed in the wrong folder made an empty workspace there, which the next command then took for
    // one. Only init and init-bot make a workspace.
    if (!may_make_workspace && !kez_is_workspace(workspace_path)) return {nullptr, Kez_Cli_Error::NO_WORKSPACE};
    std::unique_ptr<Kez_Client> client = kez_client_create_from_workspace(
        workspace_path, listen_to_filesystem, Kez_Logger_Output::CONSOLE, nullptr, auto_connect, auto_sync);
    // Ends the process instead of returning, so handlers have no separate error to deal with for a
    // workspace that could not be opened.
    if (!client) kez_exit_process(1);
    // From here on, log lines and the journal go to the client. The context keeps plain pointers
    // into the client object; moving the unique_ptr below does not move that object, so they hold
    // as long as the client lives.
    context.logger = logger<KEZ_CLIENT_LOG_MEMORY_ENTRIES>;
    context.logger_data = &client->logger_data;
    context.journal = &client->journal;
    Kez_Cli_Client_Result result;
    // Taken before the move, which leaves the local client empty.
    result.client = client.get();
    // Covers callers that got here without the command-line record having been prepared. An
    // existing record is kept, and a client it already holds is destroyed by the assignment that
    // follows.
    if (!app->cli) app->cli = std::make_unique<Kez_Cli>();
    app->cli->client = std::move(client);
    if (auto_connect && result.client->connection.state == Kez_Connection_State::DISCONNECTED)
        result.error = Kez_Cli_Error::COULDNT_CONNECT_TO_SERVER;
    return result;
}

// Logs the reason and ends the process with status 1, so no result is returned. Its row asks for
// the application folder alone, which means no command-line record or login database was prepared.
Kez_Cli_Result kez_cli_handle_gui(std::vector<std::string_view> &) {
    kez_log(Kez_Log_Level::ERROR, "GUI is not included in this binary.");
    kez_exit_process(1);
}

// Reports success after the message, so the exit status is left alone. No client is made, and
// kez_cli_update therefore ends the loop on its first tick.
Kez_Cli_Result kez_cli_handle_git_import(std::vector<std::string_view> &) {
    kez_log(Kez_Log_Level::INFO,
            "Currently the git-import cli command has been disabled for now. Please try using the importer via GUI, "
            "it's much better and easier to use.");
    return {Kez_Cli_Error::NONE, kez_cli_usage("git-import")};
}

Kez_Cli_Result kez_cli_handle_git_import_list(std::vector<std::string_view> &) {
    kez_log(Kez_Log_Level::INFO,
            "Currently the git-import-list cli command has been disabled for now. Please try using the importer via "
            "GUI, it's much better and easier to use.");
    return {Kez_Cli_Error::NONE, kez_cli_usage("git-import-list")};
}

// Returns the first argument that looks like an option but is not in the command's row, or an
// empty view. It relies on each accepted option taking exactly one value: "-rev -1 -cl 13" is read
// as two pairs, so -1 is not reported, while a -1 without an option before it would be.
std::string_view kez_cli_unknown_option(const Kez_Cli_Command &command, std::span<const std::string_view> params) {
    for (size_t i = 0; i < params.size();) {
        const std::string_view argument = params[i];
        if (accepts_option(command, argument)) {
            // May step past the end when the option is last and has no value. The loop condition
            // copes with that, and the getters then treat the option as not given.
            i += 2;  // its value, whatever it looks like ("-rev -1")
            continue;
        }
        // A lone "-" and arguments without a dash are loose values, such as file paths or user
        // names, and are passed over.
        if (argument.size() > 1 && argument[0] == '-') return argument;
        i++;
    }
    return {};
}

// Returns the argument after the first occurrence of the name, and whether there was one. With the
// name missing or in last place it gives the default and false, so a forgotten value looks the
// same as an absent option.
Kez_Cli_Param kez_cli_get_param(std::span<const std::string_view> params, std::string_view wanted,
                                std::string_view default_value) {
    assert_option_in_table(wanted);
    for (size_t i = 0; i < params.size(); i++) {
        if (params[i] != wanted) continue;
        if (i + 1 < params.size()) return {params[i + 1], true};
        break;
    }
    return {default_value, false};
}

// Like kez_cli_get_param, but takes the name and its value out of the list. After a handler has
// read its options this way, what remains are the loose arguments: {"-force", "true", "a.txt"}
// becomes {"a.txt"}. Calling it again finds the next occurrence of a repeated option.
Kez_Cli_Param kez_cli_get_param_trim(std::vector<std::string_view> &params, std::string_view wanted,
                                     std::string_view default_value) {
    assert_option_in_table(wanted);
    for (size_t i = 0; i < params.size(); i++) {
        if (params[i] != wanted) continue;
        if (i + 1 >= params.size()) break;
        // Copied out before the erase, which shifts the entries. The view points at the argument's
        // text and not into the vector, so it stays valid afterwards.
        std::string_view value = params[i + 1];
        params.erase(params.begin() + static_cast<std::ptrdiff_t>(i), params.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        return {value, true};
    }
    return {default_value, false};
}

// Gives the number, whether it is usable, and whether a value was passed. An absent option is
// usable and yields the default; "-limit abc" yields the default too, but flagged as a failure, so
// callers check the second field before trusting the number.
Kez_Cli_Int_Param kez_cli_get_int_param(std::span<const std::string_view> params, std::string_view wanted,
                                        int64_t default_value) {
    std::string_view value = kez_cli_get_param(params, wanted, {}).value;
    // An empty argument, as in -limit "", lands here as well and counts as not passed.
    if (value.empty()) return {default_value, true, false};
    int64_t number = 0;
    if (!parse_s64(value, &number)) return {default_value, false, true};
    return {number, true, true};
}

// Accepts 1, yes, true and 0, no, false in either case, so "YES" is true. Other text gives a value
// of false with the success flag off, which differs from a proper "no" in the flag alone.
Kez_Cli_Bool string_to_bool(std::string_view s) {
    std::string lower = ascii_lower(s);
    if (lower == "1" || lower == "yes" || lower == "true") return {true, true};
    if (lower == "0" || lower == "no" || lower == "false") return {true, false};
    return {false, false};
}

namespace {
// Common end of the two bool getters, which differ in whether they remove the option from the
// list. An empty value gives the default as a success. Unreadable text gives false rather than the
// default, so the success flag has to be checked first, above all where the default is true.
Kez_Cli_Bool_Param bool_param_from_value(std::string_view value, bool default_value) {
    if (value.empty()) return {default_value, true, false};
    Kez_Cli_Bool parsed = string_to_bool(value);
    return {parsed.value, parsed.success, true};
}
} // namespace

Kez_Cli_Bool_Param kez_cli_get_bool_param(std::span<const std::string_view> params, std::string_view wanted,
                                          bool default_value) {
    return bool_param_from_value(kez_cli_get_param(params, wanted, {}).value, default_value);
}

Kez_Cli_Bool_Param kez_cli_get_bool_param_trim(std::vector<std::string_view> &params, std::string_view wanted,
                                               bool default_value) {
    return bool_param_from_value(kez_cli_get_param_trim(params, wanted, {}).value, default_value);
}

// Splits "host:port" at the first colon and fills in what was left out: "example" gives the host
// "example" with the default port, "example:8000" gives both parts, and no value gives both
// defaults. The parts are views of the argument or of the defaults passed in, not copies.
Kez_Cli_Host_Param kez_cli_get_host_param(std::span<const std::string_view> params, std::string_view wanted,
                                          std::string_view default_host, std::string_view default_port) {
    std::string_view value = kez_cli_get_param(params, wanted, {}).value;
    if (value.empty()) return {default_host, default_port};
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) return {value, default_port};
    std::string_view host = value.substr(0, colon);
    std::string_view port = value.substr(colon + 1);
    for (char c : port) {
        // An empty port is the sign of a bad one: "example:80a" returns the host with no port.
        // "example:" ends the same way through the last return, since it has no digits to test.
        if (c < '0' || c > '9') return {host, {}};
    }
    return {host, port};
}

// Picks the update function for the mode that kez_cli_handle_command stored, then runs the tick
// loop with it. A new mode needs a case here, or update stays unset.
void kez_update() {
    Kez_Mode_Update update;
    switch (app->mode) {
    case Kez_Mode::CLI:
        update = [](float delta_time) { return kez_cli_update(delta_time); };
        break;
    case Kez_Mode::SERVER:
        update = [](float delta_time) {
            Kez_Server_Update_Result result = kez_server_update(delta_time);
            // Carries over the server's third field, which says whether the loop may sleep between
            // ticks. The client's results are built from the time and the end flag alone and leave
            // it at its default.
            return Kez_Update_Result{result.update_time, result.exit, result.can_sleep};
        };
        break;
    case Kez_Mode::GUI:
        // The graphical client is not part of this executable: nothing can run, so the loop ends at once.
        update = [](float) {
            assert_and_break(false);
            return Kez_Update_Result{0, true};
        };
        break;
    }
    // Between ticks the loop waits on the mode's sockets and watcher.
    Kez_Mode_Wait_Set wait_set = [](std::vector<Kez_Wait_Descriptor> *descriptors) {
        // Tests the pointers and not the mode, because a server or client may not have been made,
        // and the client is given up once its command has finished.
        if (app->server) kez_server_add_wait_descriptors(app->server, descriptors);
        if (app->cli && app->cli->client) kez_client_add_wait_descriptors(*app->cli->client, descriptors);
    };
    kez_run_tick_loop(app, update, kez_system_tick_clock(), wait_set);
}
