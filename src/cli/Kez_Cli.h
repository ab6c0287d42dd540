// The command line of kez-cli: the dispatcher and its command table, the option getters, the error and help texts,
// the usage texts of every command and the command line's update in the tick loop.
//
// A command is a word (matched after ASCII lower-casing) followed by option pairs (a name beginning with '-' and its
// value as the next argument, matched byte for byte) and, for some commands, file paths. Every handler takes the
// arguments after the command word and returns a Kez_Cli_Error with its usage text ("%1" stands for the executable's
// name). Help texts go straight to standard output, error texts and the usage text after an error straight to
// standard error; every other message goes through kez_log. The exit status follows the errors met: 2 for a wrong
// command line, 1 for a job that failed (an error of that kind or an ERROR line), 0 otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_App.h"
#include "Runtime/Log.h"

struct Kez_Client;

// The command-line record: the workspace client that the command runs, or none. It stays reachable from the
// application record to the end of the process: a client destroyed as the process exits is left in place.
struct Kez_Cli {
    Kez_Cli();
    ~Kez_Cli();
    Kez_Cli(const Kez_Cli &) = delete;
    Kez_Cli &operator=(const Kez_Cli &) = delete;

    std::unique_ptr<Kez_Client> client;
};

// Every command-line failure a handler reports. Grouped by topic with gaps between the groups.
enum class Kez_Cli_Error : int16_t {
    NONE = 0,
    NO_ARGUMENTS = 1,
    INVALID_COMMAND = 2,
    UNKNOWN_OPTION = 4,
    INVALID_PORT = 3,
    INVALID_BOOL = 5,
    NO_OUTPUT = 6,
    INVALID_INT = 7,
    LOG_LEVEL_INVALID = 8,

    SERVER_INIT_REQUIRES_PATH = 10,
    SERVER_PATH_NOT_DIRECTORY = 11,
    SERVER_INIT_FAILED = 12,
    SERVER_INIT_DIRECTORY_NOT_EMPTY = 13,

    COULDNT_CONNECT_TO_SERVER = 20,

    NO_EMAIL = 30,
    NO_HOST = 31,
    PASSWORD_ABORT = 32,
    PASSWORD_TOO_LONG = 33,
    PASSWORD_INVALID = 34,
    PASSWORD_DOESNT_MATCH = 35,
    INVALID_EMAIL = 36,
    NO_EMAIL_OR_USERNAME = 37,
    NO_BOT_TOKEN = 38,
    INVALID_BOT_TOKEN = 39,
    NO_CLIENT = 40,
    NO_AUTH_TOKEN = 41,
    NO_WORKSPACE = 42,
    INVALID_WS_CL_ID = 43,
    MISSING_WS_CL_ID = 44,
    NO_BRANCH_IN_WORKSPACE = 45,

    INVALID_ROLE = 60,

    NO_PROJECT_ID = 80,
    NO_PROJECT_NAME = 81,
    NO_PROJECT_WITH_ID = 82,
    NO_PROJECT_WITH_NAME = 83,
    NO_PROJECT_ID_OR_NAME = 84,
    INVALID_PROJECT_ID_OR_NAME = 85,

    NO_BRANCH_ID = 90,
    NO_BRANCH_NAME = 91,
    NO_BRANCH_WITH_ID = 92,
    NO_BRANCH_WITH_NAME = 93,

    NO_CHANGELIST_ID = 100,
    NO_WS_CL_WITH_ID = 101,
    INVALID_CHANGELIST_ID = 102,
    NO_BUILD_FLAG = 103,
    NO_BUILD_FLAG_STATE = 104,
    INVALID_BUILD_FLAG_STATE = 105,

    TAG_INVALID_NAME = 110,
    TAG_MISSING = 111,

    NO_FILE_PATHS = 120,
    EXPECTED_REV_OR_CL = 121,
    NO_KEEP_ARGUMENT = 122,
    KEEP_ARGUMENT_INVALID = 123,
};

// Shortest password a user may choose, and the longest one the prompt takes.
constexpr int KEZ_MIN_PASSWORD_LENGTH = 8;
constexpr int64_t KEZ_MAX_PASSWORD_LENGTH = 128;

// The message of an error as a format: "%" in NO_ARGUMENTS and INVALID_COMMAND is the executable's name, in
// PASSWORD_INVALID the minimum password length. Empty for NONE and NO_AUTH_TOKEN.
std::string_view kez_cli_error_message(Kez_Cli_Error error);
// The exit status an error gives: 2 when the command line itself is wrong (an unknown word, a missing or malformed
// option or value), 1 when the command could not do its job (no server, no workspace, nothing of that name, a
// refused password); 0 for NONE.
int kez_cli_error_exit_status(Kez_Cli_Error error);
// Prints "Error: %\n" with the filled message to standard error and raises the exit status by the error; nothing for
// NONE.
void kez_cli_print_error(Kez_Cli_Error error);
// Prints the error as kez_cli_print_error does but leaves the exit status: for a password prompt that failed and is
// asked again, so the command goes on.
void kez_cli_print_prompt_error(Kez_Cli_Error error);
// Writes `text` to standard error at once (flushed).
void kez_cli_write_stderr(std::string_view text);
// Writes `text` to standard output at once (flushed).
void kez_cli_write_stdout(std::string_view text);
// Prints the general help text (version, build date, the main commands) to standard output.
void kez_cli_print_help();
// The help text as kez_cli_print_help prints it.
std::string kez_cli_help_text();

// The usage text of a command word ("%1" stands for the executable's name); empty for the commands without one.
std::string_view kez_cli_usage(std::string_view command_word);

// What a handler returns: its error (NONE when it accepted the command) and its usage text.
struct Kez_Cli_Result {
    Kez_Cli_Error error = Kez_Cli_Error::NONE;
    std::string_view usage;
};
// A handler gets the arguments after the command word; the _trim getters shorten them in place.
using Kez_Cli_Handler = Kez_Cli_Result (*)(std::vector<std::string_view> &params);

// What the dispatcher prepares before a command's handler runs.
enum Kez_Cli_Needs : uint8_t {
    KEZ_CLI_NEEDS_APP_FOLDER = 1 << 0,  // the per-user application folder
    KEZ_CLI_NEEDS_CLI_RECORD = 1 << 1,  // the Kez_Cli record and the saved logins
};

// A row of the command table. `options` are the options its handler reads, each followed by its value; "-app_folder"
// is every command's. An argument that begins with '-' where an option's name is due and is not among them is a wrong
// command line: status 2, the option named and the command's usage printed, and the handler never runs. Other
// arguments (file paths, user names) are the handler's to judge.
struct Kez_Cli_Command {
    std::string_view word;
    Kez_Cli_Handler handler;
    Kez_Mode mode;
    uint8_t needs;  // Kez_Cli_Needs
    std::span<const std::string_view> options;
};

// The first argument of `params` that is named like an option but is not one of `command`'s, or empty.
std::string_view kez_cli_unknown_option(const Kez_Cli_Command &command, std::span<const std::string_view> params);

// The row of a command word (already lower-cased), or none.
const Kez_Cli_Command *kez_cli_find_command(std::string_view word);
// Every row of the command table.
std::span<const Kez_Cli_Command> kez_cli_commands();

// Runs the command of the process arguments (the executable's name first). True when the process can end without
// the tick loop: help, errors, or nothing left to run.
bool kez_cli_handle_command(std::span<const std::string_view> args);

// Whether a folder has no direct entries: files and sub-folders count, symbolic links and other kinds do not. A
// folder that cannot be listed is not known to be empty, so it answers false: a server is only created in a folder
// known to hold nothing.
bool kez_cli_is_folder_empty(std::string_view folder_path);

// The command line's update in the tick loop. With a client: the login step first while its connection is
// AUTHENTICATING with nothing awaiting an answer (a prompt's error printed), then the client's tick; the run ends
// when the tick reports `done`, or when the client is IDLE with no reconcile pending, its connection neither
// CONNECTING nor AUTHENTICATING, no answer awaited and the queue empty. The client is then destroyed as the process
// exits.
Kez_Update_Result kez_cli_update(float delta_time);

// Runs ticks of the mode's update (the command line's or the server's, by the application's mode; see
// kez_run_tick_loop) until it reports exit (at least one tick), then, in every mode but CLI, prints the averages and
// the temporary storage's high-water mark.
void kez_update();

struct Kez_Cli_Client_Result {
    Kez_Client *client = nullptr;
    Kez_Cli_Error error = Kez_Cli_Error::NONE;
};
// Makes the client of the workspace in the current working folder (a folder that is not a workspace yet becomes
// one only when `may_make_workspace`; otherwise the error is NO_WORKSPACE and nothing is made), with console logging, and makes it the process's: the context's logger, log data and journal are the
// client's from now on. No client: the process ends with exit status 1. The error is COULDNT_CONNECT_TO_SERVER only
// when `auto_connect` is asked and the connection is still DISCONNECTED.
Kez_Cli_Client_Result kez_cli_create_client_from_workspace(bool listen_to_filesystem, bool auto_connect,
                                                           bool auto_sync, bool may_make_workspace = false);

// Handlers.
Kez_Cli_Result kez_cli_handle_gui(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_git_import(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_git_import_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_convert(std::vector<std::string_view> &params);  // Kez_Cli_Convert.cpp
Kez_Cli_Result kez_cli_handle_server(std::vector<std::string_view> &params);   // Kez_Cli_Server.cpp

// Administration and query commands (Kez_Cli_Admin.cpp): each checks its options in order, makes the workspace client
// and queues its operations; the first failed check is returned with the usage text and nothing is made or queued.
Kez_Cli_Result kez_cli_handle_user_add(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_user_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_user_edit(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_user_reset_password(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_project_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_branch_add(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_branch_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_tag_add(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_tag_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_tag_remove(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_set_build_flag(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_get_build_flag(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_get_server_stats(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_cl_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_print(std::vector<std::string_view> &params);

// Workspace set-up and the everyday workspace commands (Kez_Cli_Workspace.cpp): each checks its options in order, makes
// the workspace client and queues its operation (init and init-bot save the connection settings and connect instead);
// the first failed check is returned with the usage text and nothing is made or queued.
Kez_Cli_Result kez_cli_handle_init(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_init_bot(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_switch_branch(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_get(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_get_latest(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_get_stable(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_changes(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_revert(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_commit(std::vector<std::string_view> &params);

// Conflict commands (Kez_Cli_Conflicts.cpp): conflict-list lists offline; conflict-resolve and conflict-reset check
// their options and paths, warn about what they would pass over, and change nothing (resolution is the graphical
// client's).
Kez_Cli_Result kez_cli_handle_conflict_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_conflict_resolve(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_conflict_reset(std::vector<std::string_view> &params);

// Lock and diff commands (Kez_Cli_Locks.cpp): lock, unlock and lock-list queue their lock operation; diff reads
// "-file" and at most two "-rev"/"-cl" pairs and queues the command line's diff.
Kez_Cli_Result kez_cli_handle_lock(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_unlock(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_lock_list(std::vector<std::string_view> &params);
Kez_Cli_Result kez_cli_handle_diff(std::vector<std::string_view> &params);

// Option getters. Each searches the params for the first argument equal to `wanted` (byte for byte) and takes the
// argument after it as the value; an option that is the last argument has no value. Returned views point into the
// params' strings or the given default. Nothing is printed: handlers turn the results into their own errors.
struct Kez_Cli_Param {
    std::string_view value;
    bool found = false;
};
struct Kez_Cli_Int_Param {
    int64_t value = 0;
    bool valid = true;
    bool present = false;
};
struct Kez_Cli_Bool_Param {
    bool value = false;
    bool valid = true;
    bool present = false;
};
struct Kez_Cli_Bool {
    bool success = false;
    bool value = false;
};
struct Kez_Cli_Host_Param {
    std::string_view host;
    std::string_view port;
};

Kez_Cli_Param kez_cli_get_param(std::span<const std::string_view> params, std::string_view wanted,
                                std::string_view default_value);
// As kez_cli_get_param; a found pair is removed from params, keeping the order of the rest.
Kez_Cli_Param kez_cli_get_param_trim(std::vector<std::string_view> &params, std::string_view wanted,
                                     std::string_view default_value);
// A decimal s64 (leading spaces, optional sign, digits, nothing after). An empty value is absent: the default,
// valid. A value that does not parse: the default, not valid, present.
Kez_Cli_Int_Param kez_cli_get_int_param(std::span<const std::string_view> params, std::string_view wanted,
                                        int64_t default_value);
// true/yes/1 and false/no/0 in any letter case; an empty value is absent (the default); any other word reads as
// false, not valid.
Kez_Cli_Bool_Param kez_cli_get_bool_param(std::span<const std::string_view> params, std::string_view wanted,
                                          bool default_value);
Kez_Cli_Bool_Param kez_cli_get_bool_param_trim(std::vector<std::string_view> &params, std::string_view wanted,
                                               bool default_value);
Kez_Cli_Bool string_to_bool(std::string_view s);
// "host:port": the host is everything before the first ':', the port the digits after it; a port part holding
// anything else reads as empty. No ':' gives the default port; an absent or empty value gives both defaults.
Kez_Cli_Host_Param kez_cli_get_host_param(std::span<const std::string_view> params, std::string_view wanted,
                                          std::string_view default_host, std::string_view default_port);

// ---- logging in on the command line -------------------------------------------------------------------------------
//
// A password is typed at the terminal with echo off and handed to the client in the same tick; its buffers are wiped
// once the client has hashed it. It is never logged, printed or stored.

// One login step for the command line's client, run while its connection is AUTHENTICATING with nothing awaiting an
// answer. With nothing to ask (login state NONE) it sends the bot token for the e-mail "bot" or a usable saved token;
// otherwise it asks for the password ("Password (min 8 characters):") and, when the server wants a new one confirmed,
// for it again ("Confirm Password:"), and sends it. A prompt that fails returns its error (PASSWORD_ABORT,
// PASSWORD_TOO_LONG, PASSWORD_INVALID, PASSWORD_DOESNT_MATCH) and keeps the login state, so the next step asks the
// same again; once LOGIN is sent the state is NONE. Prints no error itself.
Kez_Cli_Error kez_cli_login(Kez_Cli *cli);

// The byte rules of a typed password, without a terminal: bytes 3 (Ctrl+C passed on) abort; 10 and 13 end it (too
// short below 8 bytes); 8 erases the last byte; any other byte is kept, up to 128, and a 129th ends it as too long
// (that byte consumed, the rest of the line left for the next read).
struct Kez_Password_Scanner {
    std::span<char> buffer;  // at least KEZ_MAX_PASSWORD_LENGTH bytes, the caller's
    int64_t length = 0;      // bytes kept in `buffer`
    bool finished = false;
    Kez_Cli_Error error = Kez_Cli_Error::NONE;
};
// Feeds bytes until the password ends; the number consumed (none once it has ended).
int64_t kez_password_scan(Kez_Password_Scanner &scanner, std::span<const uint8_t> bytes);
// The input ended (a read of 0 bytes: the password ends as with a line break) or could not be read (an abort).
void kez_password_scan_end(Kez_Password_Scanner &scanner, bool read_failed);

struct Kez_Cli_Password {
    std::span<char> password;  // in per-tick storage; what was read, also when `error` is set
    Kez_Cli_Error error = Kez_Cli_Error::NONE;
};
// Reads one password from standard input: echo is switched off, then `prompt` is printed and flushed, then the bytes
// are read one at a time by the rules above, then the terminal's settings are put back exactly as they were and a
// line break printed. While echo is off, Ctrl+C (through the crash handling), SIGTERM, SIGHUP and SIGQUIT put the
// settings back before they end the process. Standard input that is not a terminal, or settings that cannot be read
// or changed, end the process with exit status 1 after an ERROR line, before anything is read.
Kez_Cli_Password kez_cli_read_password_talloc(Kez_Cli *cli, std::string_view prompt);
