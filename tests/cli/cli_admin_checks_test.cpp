// The administration and query commands' own checks, each run as the real kez-cli in an empty folder: the error
// line and the usage text on standard error, exit status 2, and no workspace made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Cli.h"
#include "cli_harness.h"
#include "test_support.h"

namespace {

TEST(Cli_Admin_Checks, EachFailedCheckPrintsItsErrorAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // the message after "Error: "
    };
    const std::string no_arguments =
        "No arguments passed. If you need more information, try running:\n  kez-cli help\n";
    const std::string invalid_email = "Invalid Email.";
    const std::string invalid_role = "Role is invalid. Valid options are normal, manager and admin.";
    const std::string invalid_cl = "Invalid changelist id.";
    const std::string no_cl = "No changelist id.";
    const Case cases[] = {
        {{"user-add"}, "No email."},
        {{"user-add", "-email", "@a"}, invalid_email},
        {{"user-add", "-email", "a@"}, invalid_email},
        {{"user-add", "-email", "a@b@c"}, invalid_email},
        {{"user-add", "-email", "ab", "-role", "foo"}, invalid_email},  // the e-mail is checked first
        {{"user-add", "-email", "a@b", "-role", "Admin"}, invalid_role},  // case matters here
        {{"user-add", "-email", "a@b", "-role", "guest"}, invalid_role},
        {{"user-edit"}, "No email nor username passed."},
        {{"user-edit", "-user", "bob", "-new_email", "a@b@c"}, invalid_email},
        {{"user-edit", "-user", "bob", "-new_role", "guest"}, invalid_role},
        {{"user-edit", "-user", "bob", "-new_role", "bot"}, invalid_role},
        {{"branch-list"}, "No project id nor name passed."},
        {{"branch-add"}, no_arguments},
        {{"branch-add", "-project", "alpha", "-cl", "1"}, "No branch name."},
        {{"branch-add", "-name", "f", "-cl", "1"}, "No project id nor name passed."},
        {{"branch-add", "-project", "alpha", "-name", "f"}, no_cl},
        {{"branch-add", "-project", "alpha", "-name", "f", "-cl", "0"}, invalid_cl},
        {{"branch-add", "-project", "alpha", "-name", "f", "-cl", "3x"}, invalid_cl},
        {{"tag-add"}, no_arguments},
        {{"tag-add", "-cl", "1"}, "No tag name provided."},
        {{"tag-add", "-name", "v1", "-cl", "1x"}, invalid_cl},
        {{"tag-add", "-name", "v1", "-cl", "-1"}, invalid_cl},
        {{"tag-list", "-cl", "x"}, invalid_cl},
        {{"tag-remove"}, no_arguments},
        {{"tag-remove", "-project", "alpha"}, "No tag name provided."},
        {{"set-build-flag"}, no_arguments},
        {{"set-build-flag", "-flag", "ci", "-state", "ok"}, no_cl},
        {{"set-build-flag", "-cl", "1", "-state", "ok"}, "No build flag."},
        {{"set-build-flag", "-cl", "1", "-flag", "ci"}, "No build flag state."},
        {{"set-build-flag", "-cl", "1", "-flag", "ci", "-state", "done"},
         "Invalid build flag state, valid states are none, running, ok and fail."},
        {{"get-build-flag"}, no_arguments},
        {{"get-build-flag", "-flag", "ci"}, no_cl},
        {{"get-build-flag", "-cl", "1"}, "No build flag."},
        {{"cl-list"}, no_arguments},
        {{"cl-list", "-output", "x.txt"}, "No project id nor name passed."},
        {{"cl-list", "-project", "alpha", "-from_cl", "x", "-output", "x.txt"}, invalid_cl},
        {{"cl-list", "-project", "alpha", "-limit", "x", "-output", "x.txt"}, "Invalid number."},
        {{"cl-list", "-project", "alpha"}, "No output file was passed."},
        {{"print"}, no_arguments},
        {{"print", "-cl", ""}, no_cl},
        {{"print", "-offline", "true", "-cl"}, no_arguments},  // "-cl" last has no value: no form is left
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const std::string &arg : c.args) trace += "'" + arg + "' ";
        SCOPED_TRACE(trace);
        Temp_Dir home;
        Temp_Dir work;
        const Run_Result run = run_kez(c.args, work.path(), {"HOME=" + home.path()});
        EXPECT_EQ(2, run.exit_status) << "a wrong command line";
        EXPECT_EQ("Error: " + c.error + "\n" + cli_filled_usage(c.args[0]), run.errors);
        EXPECT_EQ("", run.output);
        EXPECT_FALSE(std::filesystem::exists(work.path() + ".kez")) << "a failed check makes no workspace";
    }
}

// What passes the checks goes on to make the client: in a folder that is no workspace, the client is not made, the
// error says why without the usage (the command line was right), and the folder is left as it was.
TEST(Cli_Admin_Checks, AcceptedFormsGoOnToTheClient) {
    const std::vector<std::vector<std::string>> accepted = {
        {"user-add", "-email", "a@b", "-role"},  // "-role" last: the default role
        {"user-edit", "-user", "bob", "-new_role", "Admin"},
        {"set-build-flag", "-cl", "1", "-flag", "ci", "-state", "OK"},
        {"tag-add", "-name", "v1"},  // no "-cl": changelist 0, refused later by the step
        {"user-list"},
    };
    for (const std::vector<std::string> &args : accepted) {
        SCOPED_TRACE(args[0]);
        Temp_Dir home;
        Temp_Dir work;
        const Run_Result run = run_kez(args, work.path(), {"HOME=" + home.path()});
        EXPECT_EQ(1, run.exit_status) << run.output << run.errors;
        EXPECT_EQ("Error: No workspace in current working folder.\n", run.errors);
        EXPECT_FALSE(std::filesystem::exists(work.path() + ".kez")) << "a failed command makes no workspace";
    }
}

} // namespace
