// The workspace commands' own checks, each run as the real kez-cli (cli_harness.h) in an empty folder: the error line,
// the usage text on standard error, exit status 2, and no workspace made; and what passes them in a folder that names
// no server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Cli.h"
#include "cli_harness.h"

namespace {

std::string trace_of(const std::vector<std::string> &args) {
    std::string trace;
    for (const std::string &arg : args) trace += "'" + arg + "' ";
    return trace;
}

TEST(Cli_Workspace_Checks, EachFailedCheckPrintsItsErrorAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // the message after "Error: "
    };
    const std::string no_arguments =
        "No arguments passed. If you need more information, try running:\n  kez-cli help\n";
    const std::string invalid_email = "Invalid Email.";
    const std::string invalid_port = "Invalid port.";
    const std::string invalid_token = "Invalid bot token.";
    const std::string invalid_ws_cl = "Invalid changes id, it needs to be a integer >= 1.";
    const Case cases[] = {
        {{"init"}, "No email."},  // even without "-host"
        {{"init", "-host", "h"}, "No email."},
        {{"init", "-email", "@a", "-host", "h"}, invalid_email},
        {{"init", "-email", "a@", "-host", "h"}, invalid_email},
        {{"init", "-email", "a@b@c", "-host", "h"}, invalid_email},
        {{"init", "-email", "ab", "-host", "h"}, invalid_email},
        {{"init", "-email", "a@b"}, "No host"},
        {{"init", "-email", "a@b", "-host", ":9000"}, "No host"},
        {{"init", "-email", "a@b", "-host", "h:80"}, invalid_port},
        {{"init", "-email", "a@b", "-host", "h:9x"}, invalid_port},
        {{"init", "-email", "a@b", "-host", "h:"}, invalid_port},
        {{"init", "-email", "a@b", "-host", "h:65536"}, invalid_port},
        {{"init-bot", "-token", "0123-4567-89ab-cde"}, invalid_token},  // 18 characters
        {{"init-bot", "-token", "0123-45678-9ab-cdef"}, invalid_token},  // a '-' moved
        {{"init-bot", "-token", "0123-4567-89ab-cdeg"}, invalid_token},
        {{"init-bot", "-token", "0000-0000-0000-0000"}, invalid_token},
        {{"switch-branch"}, no_arguments},
        {{"switch-branch", "-branch", "dev"}, "No project id."},
        {{"switch-branch", "-project", "alpha"}, "No branch id."},
        {{"switch-branch", "-project", "alpha", "-branch"}, "No branch id."},  // a last option has no value
        {{"get"}, "No changelist id."},
        {{"get", "-cl"}, "No changelist id."},
        {{"changes", "-ws_cl", "1x"}, invalid_ws_cl},
        {{"revert"}, "No workspace changelist id passed."},
        {{"revert", "-keep_locks", "true"}, "No workspace changelist id passed."},
        {{"revert", "-ws_cl", "x"}, invalid_ws_cl},
        {{"revert", "-ws_cl", "-1"}, invalid_ws_cl},  // "all" is the way to name every changelist
        {{"revert", "-ws_cl", "alle"}, invalid_ws_cl},
        {{"commit"}, no_arguments},
        {{"commit", "-ws_cl", "2a"}, invalid_ws_cl},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        Cli_Workspace folder;
        const Cli_Run run = folder.kez(c.args, 60);
        EXPECT_EQ(2, run.status) << "a wrong command line";
        EXPECT_EQ("Error: " + c.error + "\n" + cli_filled_usage(c.args[0]), run.err) << run.out;
        EXPECT_EQ("", run.out);
        EXPECT_FALSE(std::filesystem::exists(folder.root() + ".kez")) << "a failed check makes no workspace";
    }
}

// What passes the checks goes on to make the client: in a folder that is no workspace, a command that connects says so
// without its usage (the command line was right), makes nothing there and queues nothing; get-latest and get-stable
// answer as get.
TEST(Cli_Workspace_Checks, AcceptedFormsOfConnectingCommandsNeedAServer) {
    const std::string not_connected = "Error: No workspace in current working folder.\n";
    struct Case {
        std::vector<std::string> args;
        std::string usage_word;
    };
    const Case cases[] = {
        {{"switch-branch", "-project", "0", "-branch", "dev"}, "switch-branch"},
        {{"get", "-cl", "latest"}, "get"},
        {{"get-latest"}, "get"},
        {{"get-stable"}, "get"},
        {{"changes"}, "changes"},
        {{"changes", "-ws_cl", "-3", "-limit", "x"}, "changes"},  // an unreadable limit is the default
        {{"revert", "-ws_cl", "All"}, "revert"},
        {{"revert", "-ws_cl", "-2", "-keep_locks", "true"}, "revert"},
        {{"revert", "-ws_cl", "0"}, "revert"},
        {{"commit", "-ws_cl", "0", "-message", "m", "-keep_locks", "yes"}, "commit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        Cli_Workspace folder;
        const Cli_Run run = folder.kez(c.args, 60);
        EXPECT_EQ(1, run.status) << run.output;
        EXPECT_EQ(not_connected, run.err) << run.output;
        EXPECT_FALSE(std::filesystem::exists(folder.root() + ".kez")) << "a failed command makes no workspace";
    }

    // A commit without "-ws_cl" prints its error and usage, then goes on to list the changelists, which needs the
    // server too: nothing more is printed.
    Cli_Workspace folder;
    const Cli_Run listed = folder.kez({"commit", "-message", "m"}, 60);
    EXPECT_EQ(2, listed.status) << listed.output;
    EXPECT_EQ(listed.err, "Error: No workspace changelist with this id.\n" + cli_filled_usage("commit"))
        << listed.output;
    EXPECT_EQ(listed.out, "") << listed.output;
}

// init-bot without a token works only in a bot workspace: anywhere else nothing is saved.
TEST(Cli_Workspace_Checks, InitBotWithoutATokenNeedsAStoredOne) {
    Cli_Workspace folder;
    const Cli_Run run = folder.kez({"init-bot", "-host", "127.0.0.1:9000"}, 60);
    EXPECT_EQ(2, run.status);
    EXPECT_NE(run.err.find("Error: No bot token passed.\n" + cli_filled_usage("init-bot")), std::string::npos)
        << run.output;
    EXPECT_EQ(read_file(folder.root() + ".kez/workspace.cfg").find("127.0.0.1"), std::string::npos);
}

} // namespace
