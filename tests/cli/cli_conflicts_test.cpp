// The conflict commands with the real kez-cli and a real server: a get over local edits records conflicts, which
// conflict-list prints (filtered, and with the server stopped), while conflict-resolve and conflict-reset check their
// arguments, warn, and end with the GUI-only line without changing anything.
#include <cctype>
#include <string>
#include <vector>

#include "cli_admin_support.h"

namespace {

class Conflicts_Cli : public Admin_Server {
protected:
    // The get of the tests' client driver in ada's workspace (her saved login is used); its output.
    std::string driver_get() {
        const Run_Result run = run_program(DRIVER, {ada_.root(), "get"}, ada_.root(), ada_.env());
        EXPECT_EQ(run.exit_status, 0) << run.output << run.errors;
        return run.output + run.errors;
    }
    std::string conflict_db() { return read_file(ada_.root() + ".kez/1/1/conflict.db"); }
};

constexpr const char *GUI_ONLY =
    "Sorry for the inconvenience, but conflict resolution is currently only available on the GUI version.";

TEST_F(Conflicts_Cli, ListedResolvedAndResetFromTheCommandLine) {
    using Change = Kez_Asset_Change_Type;
    // A folder is added before what it holds, as a workspace adds it.
    ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("one\n")), file_of("docs/", {}),
                      file_of("docs/a.txt", bytes_of_text("a\n")), file_of("b.txt", bytes_of_text("b\n"))},
                     "first"),
              1u);
    driver_get();
    expect_lines(ada_.kez({"conflict-list"}), {"Workspace has no conflicts"});
    expect_lines(ada_.kez({"conflict-list", "readme.txt"}), {"Workspace has no conflicts"});

    // Both sides change every file; the get keeps ada's bytes and records the conflicts.
    for (const char *file : {"readme.txt", "docs/a.txt", "b.txt"}) write_file(ada_.root() + file, "mine\n");
    ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("two\n"), Change::MOD),
                      file_of("docs/a.txt", bytes_of_text("a2\n"), Change::MOD),
                      file_of("b.txt", bytes_of_text("b2\n"), Change::MOD)},
                     "second"),
              2u);
    const std::string got = driver_get();
    EXPECT_NE(got.find("Adding conflict for"), std::string::npos) << got;
    EXPECT_NE(got.find("get: done, current changelist 2"), std::string::npos) << got;
    EXPECT_EQ(read_file(ada_.root() + "readme.txt"), "mine\n");

    const std::vector<std::string> every = {"Conflicts 3:", "   [*][!?] readme.txt", "   [*][!?] docs/a.txt",
                                            "   [*][!?] b.txt"};
    expect_lines(ada_.kez({"conflict-list"}), every);
    std::string upper_root = ada_.root();
    for (char &c : upper_root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Filter {
        std::vector<std::string> paths;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const Filter filters[] = {
        {{"readme.txt"}, {"Conflicts 1/3:", "   [*][!?] readme.txt"}, {"b.txt"}},
        {{"nothing.txt"}, {"Conflicts 0/3:"}, {"[!?]"}},
        {{"b.txt", "B.TXT"}, {"Conflicts 1/3:", "   [*][!?] b.txt"}, {"readme.txt"}},
        {{upper_root + "DOCS/A.TXT"}, {"Conflicts 1/3:", "   [*][!?] docs/a.txt"}, {"b.txt"}},
    };
    for (const Filter &filter : filters) {
        std::vector<std::string> args = {"conflict-list"};
        args.insert(args.end(), filter.paths.begin(), filter.paths.end());
        const Cli_Run run = ada_.kez(args);
        expect_lines(run, filter.lines);
        for (const std::string &text : filter.absent) EXPECT_FALSE(run.has(text)) << text << "\n---\n" << run.output;
    }

    struct Check {
        std::vector<std::string> args;
        int status;                      // 2: a wrong command line; 1: refused; 0: nothing to do
        std::vector<std::string> lines;  // on standard error
        std::vector<std::string> absent;
    };
    const std::string usage = "conflict-resolve -keep <ours, theirs> -allow_resolved <bool (default false)>";
    const Check checks[] = {
        {{"conflict-resolve"}, 2, {"Error: No arguments passed.", usage}, {}},
        {{"conflict-resolve", "readme.txt"}, 2, {"Error: No -keep argument was passed.", usage}, {}},
        {{"conflict-resolve", "-keep", "mine", "readme.txt"},
         2,
         {"Error: Invalid -keep argument was passed, valid options are 'ours' and 'theirs'.", usage},
         {GUI_ONLY}},
        {{"conflict-resolve", "-keep", "mine", "-allow_resolved", "maybe"},
         2,
         {"-allow_resolved has invalid value, valid options are 'true' and 'false'"},
         {"Invalid -keep argument", GUI_ONLY, "Connected"}},
        {{"conflict-resolve", "-keep", "THEIRS", "readme.txt"}, 1, {GUI_ONLY}, {"Error:"}},
        {{"conflict-resolve", "-keep", "ours", "readme.txt", "nothing.txt"},
         1,
         {"There is no file with relative path nothing.txt, ignoring it", GUI_ONLY},
         {}},
        {{"conflict-resolve", "-keep", "ours", "nothing.txt"},
         0,
         {"There is no file with relative path nothing.txt, ignoring it"},
         {GUI_ONLY}},
        {{"conflict-resolve", "-keep", "ours"}, 1, {GUI_ONLY}, {"ignoring it"}},
        {{"conflict-reset", "readme.txt"}, 0, {"readme.txt is already needs resolving, ignoring it"}, {GUI_ONLY}},
        {{"conflict-reset"}, 0, {}, {GUI_ONLY, "ignoring it"}},  // every conflict needs resolving already
    };
    const std::string stored = conflict_db();
    ASSERT_FALSE(stored.empty());
    for (const Check &check : checks) {
        const Cli_Run run = ada_.kez(check.args);
        expect_errors(run, check.status, check.lines);
        for (const std::string &text : check.absent) EXPECT_FALSE(run.has(text)) << text << "\n---\n" << run.output;
        // Nothing is ever resolved from the command line.
        EXPECT_EQ(conflict_db(), stored) << check.args.back();
    }

    // The list needs no server.
    server_.stop();
    const Cli_Run offline = ada_.kez({"conflict-list"}, 60);
    expect_lines(offline, every);
    EXPECT_FALSE(offline.has("Connecting")) << offline.output;
    expect_lines(ada_.kez({"conflict-list", "docs/a.txt"}, 60), {"Conflicts 1/3:", "   [*][!?] docs/a.txt"});

    // Reverting the local changes forgets their conflicts.
    ASSERT_TRUE(server_.start()) << server_.console();
    const Run_Result reverted = run_program(DRIVER, {ada_.root(), "revert", "-ws_cl", "all"}, ada_.root(), ada_.env());
    EXPECT_EQ(reverted.exit_status, 0) << reverted.output << reverted.errors;
    expect_lines(ada_.kez({"conflict-list"}), {"Workspace has no conflicts"});
    EXPECT_EQ(read_file(ada_.root() + "readme.txt"), "two\n");
}

} // namespace
