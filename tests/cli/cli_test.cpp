// The command line: option getters, error, help and usage texts, and the real kez-cli's answers to the words that
// need no workspace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Cli.h"
#include "test_support.h"

namespace {

using Params = std::vector<std::string_view>;

// The getter reports found apart from the value because the two can disagree: an explicit "" gives
// an empty value with found true, while a missing option or a missing value gives the default with
// found false. The integer and boolean getters below treat the same "" as absent.
TEST(Cli_Options, GetParamTakesTheArgumentAfterTheFirstMatch) {
    struct Case {
        Params params;
        std::string_view wanted;
        std::string_view value;
        bool found;
    };
    const Case cases[] = {
        {{"-a", "1", "-b", "2"}, "-b", "2", true},
        {{"-a", "1", "-a", "2"}, "-a", "1", true},          // a second occurrence is ignored
        {{"-a", "-b", "-b", "x"}, "-a", "-b", true},        // the value may look like an option
        {{"-a", "1", "-b"}, "-b", "default", false},        // the last argument has no value
        {{"-WS_CL", "12"}, "-ws_cl", "default", false},     // names keep their case
        {{"-a", ""}, "-a", "", true},
        {{}, "-a", "default", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        Kez_Cli_Param got = kez_cli_get_param(c.params, c.wanted, "default");
        EXPECT_EQ(c.value, got.value);
        EXPECT_EQ(c.found, got.found);
    }
}

// The trimming getters edit the caller's vector in place, so what is left over after the options
// are taken is the list of plain arguments, in their old order.
TEST(Cli_Options, TrimGettersRemoveTheirPair) {
    Params params = {"a", "-force", "true", "b"};
    Kez_Cli_Bool_Param force = kez_cli_get_bool_param_trim(params, "-force", false);
    EXPECT_TRUE(force.value && force.valid && force.present);
    EXPECT_EQ((Params{"a", "b"}), params);

    // The first call takes "-x 1" and leaves p, -x, 2, -x; the second takes "-x 2" and leaves p,
    // -x. Repeated calls thus walk through repeated options from left to right.
    params = {"-x", "1", "p", "-x", "2", "-x"};
    EXPECT_EQ("1", kez_cli_get_param_trim(params, "-x", {}).value);
    EXPECT_EQ("2", kez_cli_get_param_trim(params, "-x", {}).value);
    EXPECT_EQ((Params{"p", "-x"}), params);
    EXPECT_FALSE(kez_cli_get_param_trim(params, "-x", {}).found);  // as last argument it stays
    EXPECT_EQ((Params{"p", "-x"}), params);
}

// Three outcomes are kept apart: a good number is valid and present, a malformed one is present
// but not valid, and a missing or empty value is valid but not present. The last two both return
// the default, so a caller has to look at valid to notice a typing error.
TEST(Cli_Options, IntegerValues) {
    struct Case {
        Params params;
        int64_t value;
        bool valid;
        bool present;
    };
    // Leading spaces and a plus sign are accepted but a trailing space is not: the number has to
    // reach the end of the text. The two INT64 limits pass, and one above the maximum falls back
    // to the default 99 with valid false instead of being clamped.
    const Case cases[] = {
        {{"-n", "42"}, 42, true, true},
        {{"-n", "-5"}, -5, true, true},
        {{"-n", "  +7"}, 7, true, true},
        {{"-n", "9223372036854775807"}, INT64_MAX, true, true},
        {{"-n", "-9223372036854775808"}, INT64_MIN, true, true},
        {{"-n", "9223372036854775808"}, 99, false, true},  // out of range
        {{"-n", "12x"}, 99, false, true},
        {{"-n", "7 "}, 99, false, true},
        {{"-n", "-"}, 99, false, true},
        {{"-n", ""}, 99, true, false},
        {{"-n"}, 99, true, false},
        {{}, 99, true, false},
    };
    for (const Case &c : cases) {
        // The value is the second argument, which exists only in rows with more than one; the
        // shorter rows get a fixed label so that nothing is read past the end of the vector.
        SCOPED_TRACE(c.params.size() > 1 ? std::string(c.params[1]) : "(none)");
        Kez_Cli_Int_Param got = kez_cli_get_int_param(c.params, "-n", 99);
        EXPECT_EQ(c.value, got.value);
        EXPECT_EQ(c.valid, got.valid);
        EXPECT_EQ(c.present, got.present);
    }
}

// The default passed is true, so a false in the result must come from the argument itself. Unlike
// the integer getter, an unreadable word does not return the default: "maybe" gives false with
// valid false.
TEST(Cli_Options, BooleanValues) {
    struct Case {
        Params params;
        bool value;
        bool valid;
        bool present;
    };
    const Case cases[] = {
        {{"-b", "YES"}, true, true, true},
        {{"-b", "True"}, true, true, true},
        {{"-b", "1"}, true, true, true},
        {{"-b", "no"}, false, true, true},
        {{"-b", "FALSE"}, false, true, true},
        {{"-b", "0"}, false, true, true},
        {{"-b", "maybe"}, false, false, true},  // not the default, even when that is true
        {{"-b", ""}, true, true, false},
        {{"-b"}, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params.size() > 1 ? std::string(c.params[1]) : "(none)");
        Kez_Cli_Bool_Param got = kez_cli_get_bool_param(c.params, "-b", true);
        EXPECT_EQ(c.value, got.value);
        EXPECT_EQ(c.valid, got.valid);
        EXPECT_EQ(c.present, got.present);
    }
}

TEST(Cli_Options, HostValues) {
    struct Case {
        std::string_view value;
        std::string_view host;
        std::string_view port;
    };
    // The text is split at its first colon: "a:b:1" gives host "a" and leaves "b:1", which is no
    // number, so the port comes back empty. The default port is used only when there is no colon;
    // after a colon, a missing or non-numeric port stays empty, so the caller can tell a bad port
    // from one left out.
    const Case cases[] = {
        {"example:9001", "example", "9001"},
        {"example", "example", "9000"},
        {":9001", "", "9001"},
        {"example:", "example", ""},
        {"example:90a1", "example", ""},
        {"a:b:1", "a", ""},
        {"", "", "9000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Params params = {"-host", c.value};
        Kez_Cli_Host_Param got = kez_cli_get_host_param(params, "-host", "", "9000");
        EXPECT_EQ(c.host, got.host);
        EXPECT_EQ(c.port, got.port);
    }
    // With the option absent the host default applies. The table above passes an empty host
    // default, so this is where a default host is seen to come through.
    Params absent = {"-other", "x"};
    EXPECT_EQ("localhost", kez_cli_get_host_param(absent, "-host", "localhost", "9000").host);
}

// What kez_cli_print_error printed on standard error; standard output must stay empty.
std::string printed_error(Kez_Cli_Error error) {
    // GoogleTest allows one capture per stream at a time, so both captures started here must be
    // ended before the function returns; the two GetCaptured calls do that. Leaving one open would
    // abort the next call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kez_cli_print_error(error);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    return printed;
}

TEST(Cli_Errors, PrintedTexts) {
    struct Case {
        Kez_Cli_Error error;
        std::string text;
        int exit_status;  // 2: the command line is wrong; 1: the command could not do its job
    };
    // Texts are compared whole, including the number of line ends, which differs between messages.
    // Each status is checked twice below: as the answer of kez_cli_error_exit_status and as what
    // printing stores in the app record.
    const Case cases[] = {
        {Kez_Cli_Error::NONE, "", 0},
        {Kez_Cli_Error::NO_ARGUMENTS,
         "Error: No arguments passed. If you need more information, try running:\n  kez-cli help\n\n", 2},
        {Kez_Cli_Error::INVALID_COMMAND, "Error: Invalid command. For valid options run:\n  kez-cli help\n\n", 2},
        {Kez_Cli_Error::PASSWORD_INVALID, "Error: Password doesn't match requirements (min 8 characters).\n", 1},
        {Kez_Cli_Error::INVALID_PORT, "Error: Invalid port.\n", 2},
        {Kez_Cli_Error::COULDNT_CONNECT_TO_SERVER, "Error: Couldn't connect to server\n", 1},
        {Kez_Cli_Error::NO_WORKSPACE, "Error: No workspace in current working folder.\n", 1},
        {Kez_Cli_Error::NO_BRANCH_WITH_NAME, "Error: No branch with such name.\n", 1},
        {Kez_Cli_Error::NO_WS_CL_WITH_ID, "Error: No workspace changelist with this id.\n", 2},  // "-ws_cl" missing
        {Kez_Cli_Error::TAG_INVALID_NAME,
         "Error: Invalid tag name. Tags cannot have the following names, since they are reserved for identifying "
         "changelists and some commands receive either a changelist id or tag name:\n"
         "\t- \"head\", \"latest\", \"stable\" nor \"current\" (i.e. reserved changelist identifiers)\n"
         "  - Changelist id (e.g. 12, 1000, 1.123, 3_444)\n"
         "  - Cannot start with '*' (e.g. *123, since it's a wildcard for changelist ids)\n\n",
         2},
        {Kez_Cli_Error::KEEP_ARGUMENT_INVALID,
         "Error: Invalid -keep argument was passed, valid options are 'ours' and 'theirs'.\n", 2},
    };
    // Printing an error writes the exit status through the global app pointer. Each case therefore
    // gets a record of its own, so that a 2 from one row cannot hide a missing status in the next,
    // and the row for NONE can expect 0.
    Kez_App *saved = app;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        Kez_App record;
        app = &record;
        EXPECT_EQ(c.text, printed_error(c.error));
        // The pointer goes back before the record leaves scope at the end of the iteration;
        // otherwise app would dangle. The checks that follow read the local record directly and do
        // not need the pointer.
        app = saved;
        EXPECT_EQ(c.exit_status, kez_cli_error_exit_status(c.error));
        EXPECT_EQ(c.exit_status, record.exit_status) << "printing the error raises the status";
    }
}

TEST(Cli_Errors, EveryValueButNoneAndTheUnusedOneHasAMessage) {
    int with_message = 0;
    // The range runs well past the 53 values on purpose. A scoped enum may hold numbers that name
    // no enumerator, and a message for one of those would raise the count and fail the check at
    // the end.
    for (int value = 0; value <= 123; value++) {
        auto error = static_cast<Kez_Cli_Error>(value);
        std::string_view message = kez_cli_error_message(error);
        if (!message.empty()) with_message++;
        if (error == Kez_Cli_Error::NONE || error == Kez_Cli_Error::NO_AUTH_TOKEN) {
            EXPECT_TRUE(message.empty());
        }
    }
    // 53 values less the two silent ones, NONE and NO_AUTH_TOKEN, make 51. Adding an error with a
    // message means raising this number.
    EXPECT_EQ(51, with_message);  // 53 values
}

TEST(Cli_Usage, EveryCommandHasItsText) {
    struct Case {
        std::string_view word;
        std::string_view first_line;
    };
    // First lines as the command reference gives them; "%1" is the executable's name.
    const Case cases[] = {
        {"init", "  %1 init -email <email> -host <host:port (port default 9000)>"},
        {"server", "  %1 server -path <path> -port <port (default 9000)> -use_ipv6 <bool (default false)> "
                   "-firewall_enabled <bool (default true)> -log_level <level (default info)> -allow_dv_upgrade "
                   "<bool (default false)> -allow_non_empty_path <bool (default false)>"},
        {"get-latest", "  %1 get -cl <changelist id / tag name>"},
        {"commit", "  %1 commit -ws_cl <workspace changelist id> -message <commit message (optional) -keep_locks "
                   "<bool (default false)>"},
        {"conflict-list", "\t%1 conflict-list <file paths (optional)>"},
        {"user-reset-password", "  %1 user-reset-password"},
        {"print", "  %1 print -cl <changelist id / tag name> -utc <bool (default false)> -offline <bool (default false)>"},
    };
    // Only the beginning is compared, since a usage text may go on with explanations after its
    // first line. The get-latest row expects the usage line of get, because the two share one
    // text.
    for (const Case &c : cases) EXPECT_TRUE(kez_cli_usage(c.word).starts_with(c.first_line)) << c.word;

    EXPECT_EQ(kez_cli_usage("get"), kez_cli_usage("get-stable"));
    EXPECT_EQ("  %1 switch-branch -project <project name/id> -branch <branch name/id>", kez_cli_usage("switch-branch"));
    EXPECT_EQ("  %1 get-server-stats\n", kez_cli_usage("get-server-stats"));
    // These words are commands with no usage text of their own, so an empty answer here does not
    // mean that the word is unknown.
    for (std::string_view word : {"git-import", "git-import-list", "convert", "gui"}) EXPECT_EQ("", kez_cli_usage(word));

    const std::string_view words_with_text[] = {
        "init", "init-bot", "server", "switch-branch", "get", "get-latest", "get-stable", "changes", "revert",
        "commit", "diff", "conflict-list", "conflict-resolve", "conflict-reset", "lock", "unlock", "lock-list",
        "user-add", "user-list", "user-edit", "user-reset-password", "project-list", "branch-add", "branch-list",
        "tag-add", "tag-list", "tag-remove", "set-build-flag", "get-build-flag", "get-server-stats", "cl-list", "print"};
    for (std::string_view word : words_with_text) EXPECT_FALSE(kez_cli_usage(word).empty()) << word;
}

TEST(Cli_Table, RowsAreLowerCaseWordsWithHandlers) {
    for (const Kez_Cli_Command &command : kez_cli_commands()) {
        EXPECT_NE(nullptr, command.handler) << command.word;
        for (char c : command.word) EXPECT_FALSE(c >= 'A' && c <= 'Z') << command.word;
        // Comparing addresses, not contents, proves two things: the lookup returns the row inside
        // the table itself, and no two rows share a word, since the later one would find the
        // earlier.
        EXPECT_EQ(&command, kez_cli_find_command(command.word));
    }
    EXPECT_EQ(nullptr, kez_cli_find_command("help"));  // answered before the table
    EXPECT_EQ(Kez_Mode::GUI, kez_cli_find_command("gui")->mode);
}

// The options a command's usage text names are the options its row accepts, and an argument named like an option
// that the row does not name is found wherever it stands; values that look like options ("-rev -1") are values.
TEST(Cli_Table, RowsAcceptTheOptionsTheirUsageNamesAndNoOthers) {
    for (const Kez_Cli_Command &command : kez_cli_commands()) {
        const std::string_view usage = kez_cli_usage(command.word);
        // get-latest and get-stable show get's usage, whose -cl they set themselves.
        if (command.word != "get" && usage == kez_cli_usage("get")) continue;
        // Each hit is the space before a dash, so the option name starts at + 1 and its first
        // letter is at + 2. For " -cl <" the scan stops at the space after "cl", end is at + 4,
        // and the substring of length 3 is "-cl". The search then resumes one character further
        // on.
        for (size_t at = usage.find(" -"); at != std::string_view::npos; at = usage.find(" -", at + 1)) {
            if (at + 2 >= usage.size() || usage[at + 2] < 'a' || usage[at + 2] > 'z') continue;  // "-1", "- normal"
            size_t end = at + 2;
            while (end < usage.size() && ((usage[end] >= 'a' && usage[end] <= 'z') || (usage[end] >= '0' && usage[end] <= '9') ||
                                          usage[end] == '_'))
                end++;
            const std::string_view option = usage.substr(at + 1, end - at - 1);
            if (option.size() < 2) continue;  // a dash in the prose ("- normal:")
            // The option is followed by a dummy value, as on a real command line. An empty answer
            // from kez_cli_unknown_option means that nothing was refused; otherwise it returns the
            // offending argument.
            const std::string_view args[] = {option, "x"};
            EXPECT_EQ(kez_cli_unknown_option(command, args), "") << command.word << " " << option;
        }
        for (std::string_view option : command.options) EXPECT_TRUE(option.starts_with('-')) << command.word;
        // The option -app_folder has to be accepted by the rows checked here whether or not their
        // usage texts mention it.
        const std::string_view app_folder[] = {"-app_folder", "x"};
        EXPECT_EQ(kez_cli_unknown_option(command, app_folder), "") << command.word;
    }
    struct Case {
        const char *word;
        std::vector<std::string_view> args;
        std::string_view unknown;
    };
    // The argument after a known option is skipped as its value, so "-message -x" passes, while
    // plain arguments do not end the scan, so "-forse" is still found after "a.txt". Acceptance is
    // decided per row: -log_level belongs to server and is refused for init, and get-latest
    // refuses the -cl that its shared usage text shows.
    const Case cases[] = {
        {"commit", {"-ws_cl", "0", "-mesage", "x"}, "-mesage"},
        {"commit", {"-ws_cl", "0", "-message", "-x"}, ""},
        {"changes", {"-bogus", "1"}, "-bogus"},
        {"get-latest", {"-cl", "3"}, "-cl"},
        {"diff", {"-file", "a.txt", "-rev", "-1", "-cl", "+2"}, ""},
        {"lock", {"-give", "bob", "a.txt", "-forse", "true"}, "-forse"},
        {"lock", {"a.txt", "b.txt", "-force", "true"}, ""},
        {"user-reset-password", {"bob", "ada"}, ""},
        {"server", {"-path", "p", "-built_in", "1", "-wait", "2"}, ""},
        {"init", {"-email", "a@b.c", "-log_level", "debug"}, "-log_level"},
        {"changes", {"-"}, ""},  // a lone dash is no option
    };
    for (const Case &c : cases) {
        const Kez_Cli_Command *command = kez_cli_find_command(c.word);
        // An assertion that ends the test is needed here, because the next line dereferences the
        // pointer.
        ASSERT_NE(command, nullptr) << c.word;
        EXPECT_EQ(kez_cli_unknown_option(*command, c.args), c.unknown) << c.word;
    }
}

TEST(Cli_App_Folder, PathIsAlwaysInsideHome) {
    // An empty name selects the default folder. Any other name is appended after the home path and
    // a slash, so even "/abs" lands below home, with a doubled slash that the file system treats
    // as one.
    EXPECT_EQ("/home/u/Kez-Vcs/", kez_app_folder_path("/home/u", ""));
    EXPECT_EQ("/home/u/work/", kez_app_folder_path("/home/u", "work"));
    EXPECT_EQ("/home/u//abs/", kez_app_folder_path("/home/u", "/abs"));
}

TEST(Cli_Folder, EmptinessCountsFilesAndFoldersOnly) {
    Temp_Dir dir;
    const std::string root = dir.path();
    for (const char *name : {"empty", "file", "folder", "link"}) ASSERT_EQ(0, mkdir((root + name).c_str(), 0700));
    write_file(root + "file/a", "x");
    ASSERT_EQ(0, mkdir((root + "folder/sub").c_str(), 0700));
    // The link points to an existing regular file, so a check that followed links would count it
    // and call the folder non-empty.
    ASSERT_EQ(0, symlink((root + "file/a").c_str(), (root + "link/to_a").c_str()));
    struct Case {
        std::string folder;
        bool empty;
    };
    const Case cases[] = {
        {root + "empty", true},
        {root + "empty/", true},
        {root + "file", false},
        {root + "folder", false},   // a sub-folder counts, even an empty one
        {root + "link", true},      // symbolic links are not entries here
        {root + "missing", false},  // what cannot be listed is not known to be empty
    };
    for (const Case &c : cases) EXPECT_EQ(c.empty, kez_cli_is_folder_empty(c.folder)) << c.folder;
}

// End to end: the real kez-cli in a temporary folder with a temporary HOME.

class Cli_Run : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so both folders start empty each time.
    // Pointing HOME at a temporary folder keeps the runs away from the real user's settings.
    Run_Result kez(const std::vector<std::string> &args) { return run_kez(args, work_.path(), {"HOME=" + home_.path()}); }
    Temp_Dir home_;
    Temp_Dir work_;
};

// The date that the built executable prints, from the build time its build captured.
std::string expected_build_date() {
    // The expected date is read from the generated source, not from the clock, because the build
    // may have happened on an earlier day than the test run. The number is what follows the first
    // "= ", and strtoll stops by itself at the first character that is no digit.
    std::string generated = read_file(std::string(KEZ_TOOLS_DIR) + "/generated/Kez_Build_Time.cpp");
    size_t at = generated.find("= ");
    EXPECT_NE(std::string::npos, at);
    int64_t seconds = std::strtoll(generated.c_str() + at + 2, nullptr, 10);
    int64_t unix_seconds = 0, nanoseconds = 0;
    // The seconds go into the program's own timestamp format and back, so any change the
    // conversion makes to the value also shows up in the expected date.
    timestamp_to_unix(kez_build_time_from_unix_seconds(seconds), &unix_seconds, &nanoseconds);
    time_t t = static_cast<time_t>(unix_seconds);
    std::tm calendar{};
    // The calendar date is taken in UTC; local time could move a build close to midnight to a
    // neighbouring day.
    gmtime_r(&t, &calendar);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &calendar);
    return text;
}

// Compared byte for byte with the program's output, so a change to the help wording has to be made
// here as well. The version line stands apart because its date is worked out at run time.
const char *const HELP_BODY =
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
    "  kez-cli gui\n"
    "  kez-cli server\n"
    "  kez-cli init\n"
    "\n"
    "Keep in mind that all commands should be executed in the directory where you have / want to have an kez "
    "workspace!\n"
    "\n"
    "Also please note that currently the focus hasn't been on Command-Line Interface, so expect it to be expanded "
    "on.\n"
    "\n";

TEST_F(Cli_Run, HelpWordsPrintTheHelpText) {
    // The version number is written out here and has to follow the program's own.
    const std::string expected = "Kez Version: 1.1.3 (" + expected_build_date() + ")\n" + HELP_BODY;
    for (const char *word : {"help", "HELP", "-h", "--h", "-help", "--Help", "-H"}) {
        Run_Result run = kez({word, "-app_folder", "ignored"});
        EXPECT_EQ(0, run.exit_status) << word;
        EXPECT_EQ(expected, run.output) << word;
        EXPECT_EQ("", run.errors) << word;
    }
}

TEST_F(Cli_Run, GuiIsNotInThisBinary) {
    const std::string expected = "GUI is not included in this binary.\n";
    // The first element spells out its type because the compiler cannot deduce one from nested
    // braces alone; the last, {}, is the run without arguments. Their sizes 1, 3 and 0 tell the
    // cases apart in a failure message.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"gui"}, {"GUI", "-x", "y"}, {}}) {
        // No arguments with standard input not a terminal is the graphical client's way in.
        Run_Result run = kez(args);
        EXPECT_EQ(1, run.exit_status) << args.size();
        EXPECT_EQ(expected, run.errors) << args.size();
        EXPECT_EQ("", run.output) << args.size();
    }
}

TEST_F(Cli_Run, UnknownWordIsAnInvalidCommandWithAnEmptyUsage) {
    // The message itself ends in two line ends; the third closes the usage text printed after it,
    // which is empty for an unknown word. "Help-me" shows that a help word must match whole, not
    // just as a prefix.
    const std::string expected = "Error: Invalid command. For valid options run:\n  kez-cli help\n\n\n";
    for (const char *word : {"no-such-command", "", "Help-me"}) {
        Run_Result run = kez({word, "-ws_cl", "1"});
        EXPECT_EQ(2, run.exit_status) << word;
        EXPECT_EQ(expected, run.errors) << word;
        EXPECT_EQ("", run.output) << word;
    }
}

TEST_F(Cli_Run, GitImportOnlyPrintsItsNotice) {
    struct Case {
        const char *word;
        const char *notice;
    };
    const Case cases[] = {
        {"git-import", "Currently the git-import cli command has been disabled for now. Please try using the "
                       "importer via GUI, it's much better and easier to use.\n"},
        {"GIT-IMPORT-LIST", "Currently the git-import-list cli command has been disabled for now. Please try using "
                            "the importer via GUI, it's much better and easier to use.\n"},
    };
    // The first run succeeds and prints to standard output. In the second, the option check comes
    // before the handler's notice, which is why standard output stays empty.
    for (const Case &c : cases) {
        Run_Result run = kez({c.word});
        EXPECT_EQ(0, run.exit_status) << c.word;
        EXPECT_EQ(c.notice, run.output) << c.word;
        // They take no options: one given is a wrong command line, and the notice is not printed.
        run = kez({c.word, "-repo", "x"});
        EXPECT_EQ(2, run.exit_status) << c.word;
        EXPECT_EQ("", run.output) << c.word;
        EXPECT_NE(std::string::npos, run.errors.find("Found invalid argument -repo")) << run.errors;
    }
}

TEST_F(Cli_Run, MissingHomeEndsWithAnError) {
    // git-import needs no workspace and otherwise ends with status 0, so a 1 here can only come
    // from the check of HOME.
    Run_Result empty = run_kez({"git-import"}, work_.path(), {"HOME="});
    EXPECT_EQ(1, empty.exit_status);
    EXPECT_NE(std::string::npos, empty.errors.find("the environment variable HOME is empty")) << empty.errors;
    // A NAME=value entry can set a variable but not remove it, so env -u starts the program with
    // HOME truly missing, a case with its own message.
    Run_Result unset = run_program("/usr/bin/env", {"-u", "HOME", KEZ_CLI_PATH, "git-import"}, work_.path());
    EXPECT_EQ(1, unset.exit_status);
    EXPECT_NE(std::string::npos, unset.errors.find("the environment variable HOME is not set")) << unset.errors;
}

// Runs kez-cli without arguments on a pseudo-terminal and returns what it printed there (line ends as '\n').
Run_Result run_kez_on_terminal(const std::string &home) {
    Run_Result result;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
    // itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    // ptsname returns a buffer that a later call may overwrite, hence the copy. The strings and
    // arrays are prepared before the fork, so the child needs nothing but system calls before
    // execve.
    std::string terminal = ptsname(master);
    std::string home_variable = "HOME=" + home;
    char *argv[] = {const_cast<char *>(KEZ_CLI_PATH), nullptr};
    char *envp[] = {home_variable.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so on Linux the terminal opened next becomes
        // the child's.
        setsid();
        int slave = open(terminal.c_str(), O_RDWR);
        if (slave < 0) _exit(126);
        // Standard input has to be a terminal too, since that is what separates this run from the
        // one that ends in the GUI notice. Output and errors share the terminal and arrive mixed
        // in one text.
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        execve(KEZ_CLI_PATH, argv, envp);
        // Reached only when execve fails. _exit leaves without flushing the output buffers copied
        // from the parent or running the rest of the tests a second time.
        _exit(127);
    }
    char buffer[4096];
    // The loop ends when read fails, which on Linux happens once the child has closed its last
    // descriptor of the terminal; the parent never opens that side, or it would wait forever.
    // Reading comes before waitpid so that the child cannot block on a full terminal buffer while
    // the parent waits for it.
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<size_t>(got));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported the way shells do it: signal 11 gives 139.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The terminal turns each "\n" written into "\r\n"; dropping the carriage returns allows
    // comparison with the plain texts.
    std::erase(result.output, '\r');
    return result;
}

TEST_F(Cli_Run, NoArgumentsOnATerminalPrintsOnlyTheError) {
    Run_Result run = run_kez_on_terminal(home_.path());
    EXPECT_EQ(2, run.exit_status);
    // Because both streams end up in this one text, an exact match also shows that nothing was
    // printed to standard output besides the error.
    EXPECT_EQ("Error: No arguments passed. If you need more information, try running:\n  kez-cli help\n\n", run.output);
}

} // namespace
