// The directory walk and child processes of OS_Extras.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "OS_Extras/Directory_Walk.h"
#include "OS_Extras/Process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// root/a.txt (3 bytes), root/sub/b.txt (5), root/sub/deep/c.txt (1), root/empty/, a link to sub, a link to a.txt,
// a dangling link and a named pipe.
void make_tree(const std::string &root) {
    // All paths here are built by plain concatenation, so root must end in a slash. One call makes
    // both sub and sub/deep, which the files written below need.
    fs::create_directories(root + "sub/deep");
    fs::create_directories(root + "empty");
    write_file(root + "a.txt", "abc");
    write_file(root + "sub/b.txt", "bbbbb");
    write_file(root + "sub/deep/c.txt", "c");
    // The link targets are spelled with root, so root has to be absolute: a relative target would
    // be resolved from the folder holding the link.
    fs::create_directory_symlink(root + "sub", root + "link_to_sub");
    fs::create_symlink(root + "a.txt", root + "link_file");
    fs::create_symlink(root + "missing", root + "dangling");
    // ASSERT_EQ returns from make_tree only, so a calling test carries on after a failure here.
    // The pipe is in no expected list below, as it is neither a file nor a folder.
    ASSERT_EQ(0, mkfifo((root + "fifo").c_str(), 0600));
}

// Entries as paths relative to the root, with "/" after folders, in the order visited.
std::vector<std::string> walk_relative(const std::string &root, uint8_t flags) {
    std::vector<std::string> seen;
    bool ok = walk_directory(root, flags, [&](const Directory_Entry &entry) {
        // Cutting off root.size() characters relies on full_path starting with root exactly as it
        // was passed in, slash included.
        std::string relative(entry.full_path.substr(root.size()));
        EXPECT_TRUE(relative.ends_with(entry.name));
        // The slash goes on after the ends_with check, because "sub/" would no longer end with the
        // name "sub".
        seen.push_back(relative + (entry.is_directory ? "/" : ""));
        return true;
    });
    EXPECT_TRUE(ok);
    return seen;
}

Process_Options options_with(uint8_t pipes, bool detached = false) {
    Process_Options options;
    options.pipes = pipes;
    options.detached = detached;
    return options;
}

// Takes its argument by value, so the caller's list keeps its order. Comparing sorted lists keeps
// the tests independent of the order in which the file system returns entries.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Directory_Walk, FlagsChooseWhatIsReported) {
    Temp_Dir dir;
    make_tree(dir.path());
    struct Case {
        uint8_t flags;
        std::vector<std::string> expected;
    };
    // Without WALK_FOLLOW_SYMLINKS, links are left out altogether, even link_file. With it,
    // entries keep the path through the link, so sub/b.txt also shows up as link_to_sub/b.txt; the
    // dangling link stays out in both modes.
    const Case cases[] = {
        {WALK_FILES, {"a.txt"}},
        {WALK_FILES | WALK_FOLDERS, {"a.txt", "empty/", "sub/"}},
        {WALK_FILES | WALK_RECURSIVE, {"a.txt", "sub/b.txt", "sub/deep/c.txt"}},
        {WALK_FOLDERS | WALK_RECURSIVE, {"empty/", "sub/", "sub/deep/"}},
        {WALK_FILES | WALK_RECURSIVE | WALK_FOLLOW_SYMLINKS,
         {"a.txt", "link_file", "link_to_sub/b.txt", "link_to_sub/deep/c.txt", "sub/b.txt", "sub/deep/c.txt"}},
    };
    for (const Case &c : cases) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.flags));
        EXPECT_EQ(c.expected, sorted(walk_relative(dir.path(), c.flags)));
    }
}

TEST(Directory_Walk, ReportsSizesAndFoldersBeforeTheirContents) {
    Temp_Dir dir;
    make_tree(dir.path());
    std::vector<std::string> order = walk_relative(dir.path(), WALK_FILES | WALK_FOLDERS | WALK_RECURSIVE);
    // Gives the position in the visiting order, or order.size() for a name that was not seen, so a
    // missing folder cannot pass the less-than checks.
    auto at = [&](const std::string &name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    EXPECT_LT(at("sub/"), at("sub/b.txt"));
    EXPECT_LT(at("sub/deep/"), at("sub/deep/c.txt"));

    // No file has size -1, so this value surviving means b.txt was never visited.
    int64_t size_of_b = -1;
    walk_directory(dir.path() + "sub/", WALK_FILES, [&](const Directory_Entry &entry) {
        if (entry.name == "b.txt") size_of_b = entry.size;
        return true;
    });
    EXPECT_EQ(5, size_of_b);
}

TEST(Directory_Walk, FollowedLinkLoopEnds) {
    Temp_Dir dir;
    fs::create_directories(dir.path() + "x/y");
    write_file(dir.path() + "x/y/file", "1");
    // The link makes a cycle: x/y/back_to_root leads to the root, which holds x again. The walk
    // should report the link as a folder but not enter it, so nothing like x/y/back_to_root/x/ is
    // expected.
    fs::create_directory_symlink(dir.path(), dir.path() + "x/y/back_to_root");
    std::vector<std::string> seen =
        sorted(walk_relative(dir.path(), WALK_FILES | WALK_FOLDERS | WALK_RECURSIVE | WALK_FOLLOW_SYMLINKS));
    EXPECT_EQ((std::vector<std::string>{"x/", "x/y/", "x/y/back_to_root/", "x/y/file"}), seen);
}

TEST(Directory_Walk, VisitorStopsTheWalkAndMissingFolderFails) {
    Temp_Dir dir;
    make_tree(dir.path());
    int visits = 0;
    // A visitor returning false ends the walk after the first entry, yet the walk still returns
    // true: stopping early is not a failure.
    EXPECT_TRUE(walk_directory(dir.path(), WALK_FILES | WALK_FOLDERS | WALK_RECURSIVE, [&](const Directory_Entry &) {
        visits++;
        return false;
    }));
    EXPECT_EQ(1, visits);

    visits = 0;
    EXPECT_FALSE(walk_directory(dir.path() + "nothing_here", WALK_FILES, [&](const Directory_Entry &) {
        visits++;
        return true;
    }));
    EXPECT_EQ(0, visits);
}

TEST(Process, RunCommandPassesArgumentsAsTheyAre) {
    // Shell syntax in an argument stays text: nothing interprets it.
    std::vector<std::string> argv = {"printf", "%s|%s|%s", "a b", "$(echo injected);x", "*"};
    Command_Output out = process_run_command(argv);
    EXPECT_EQ(Process_State::EXITED, out.result.state);
    EXPECT_EQ(0, out.result.exit_code);
    EXPECT_EQ("a b|$(echo injected);x|*", out.output);
}

TEST(Process, RunCommandResults) {
    Temp_Dir dir;
    struct Case {
        std::vector<std::string> argv;
        std::string working_folder;
        Process_State state;
        int code;
        std::string output;
    };
    // The canonical form has symlinks resolved and no trailing slash, which is how pwd prints the
    // folder.
    std::string folder = fs::canonical(dir.path()).string();
    // The code column holds a signal number for SIGNALLED and an exit code otherwise. Failed
    // launches also expect exit code 0, so only the state tells them from success. A missing
    // working folder counts as a failed launch.
    const Case cases[] = {
        {{"false"}, "", Process_State::EXITED, 1, ""},
        {{"pwd"}, dir.path(), Process_State::EXITED, 0, folder + "\n"},
        {{"sh", "-c", "kill -TERM $$"}, "", Process_State::SIGNALLED, SIGTERM, ""},
        {{"kez-no-such-program"}, "", Process_State::FAILED_TO_LAUNCH, 0, ""},
        {{"pwd"}, dir.path() + "missing/", Process_State::FAILED_TO_LAUNCH, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0] + " in '" + c.working_folder + "'");
        Command_Output out = process_run_command(c.argv, c.working_folder);
        EXPECT_EQ(c.state, out.result.state);
        EXPECT_EQ(c.code, c.state == Process_State::SIGNALLED ? out.result.signal : out.result.exit_code);
        EXPECT_EQ(c.output, out.output);
    }
}

TEST(Process, StartedProcessIsNotAwaited) {
    Process cat;
    std::vector<std::string> argv = {"cat"};
    ASSERT_TRUE(process_start(&cat, argv, options_with(PROCESS_PIPE_INPUT | PROCESS_PIPE_OUTPUT)));
    EXPECT_GT(cat.pid, 0);
    // A timeout of 0 polls without waiting. The answer does not depend on timing, since cat cannot
    // finish while its input is open.
    EXPECT_EQ(Process_State::STILL_RUNNING, process_get_result(&cat, 0).state);

    ASSERT_EQ(5, write(cat.input, "hello", 5));
    // Closing the write end gives cat its end of input. Otherwise cat would keep running and the
    // read loop below would never see the end of the output.
    close(cat.input);
    cat.input = -1;
    std::string echoed;
    char buffer[64];
    for (ssize_t got; (got = read(cat.output, buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ("hello", echoed);
    // A timeout of -1 waits until the child ends.
    Process_Result result = process_get_result(&cat, -1);
    EXPECT_EQ(Process_State::EXITED, result.state);
    EXPECT_EQ(0, result.exit_code);
    // Once reaped, the result stays.
    EXPECT_EQ(Process_State::EXITED, process_get_result(&cat, 0).state);
    // After reaping, the system may give the pid to another process, so sending must be refused.
    EXPECT_FALSE(process_send_signal(&cat, SIGTERM));
}

TEST(Process, SignalStopsAChild) {
    Process sleeper;
    std::vector<std::string> argv = {"sleep", "30"};
    ASSERT_TRUE(process_start(&sleeper, argv));
    EXPECT_TRUE(process_send_signal(&sleeper, SIGINT));
    // If the signal had no effect, this wait would last the full 30 seconds and give EXITED
    // instead.
    Process_Result result = process_get_result(&sleeper, -1);
    EXPECT_EQ(Process_State::SIGNALLED, result.state);
    EXPECT_EQ(SIGINT, result.signal);
}

TEST(Process, DetachedProcessLeavesNothingToReap) {
    Process detached;
    std::vector<std::string> argv = {"echo", "detached"};
    ASSERT_TRUE(process_start(&detached, argv, options_with(PROCESS_PIPE_OUTPUT, true)));
    // There is no child to wait for, so pid is 0, but the output pipe still works.
    EXPECT_EQ(0, detached.pid);
    std::string output;
    char buffer[64];
    for (ssize_t got; (got = read(detached.output, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ("detached\n", output);
    int status = 0;
    errno = 0;
    // Asks about any child: 0 would mean one still running, a positive value one left to reap.
    // ECHILD requires that this process has no children at all, including from earlier tests.
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);

    Process missing;
    std::vector<std::string> bad = {"kez-no-such-program"};
    // Detaching must not hide a failed launch: the call returns false and the state is kept for
    // later queries.
    EXPECT_FALSE(process_start(&missing, bad, options_with(0, true)));
    EXPECT_EQ(Process_State::FAILED_TO_LAUNCH, process_get_result(&missing, 0).state);
}

TEST(Process, ChildInheritsOnlyItsStandardStreams) {
    Temp_Dir dir;
    int file = open((dir.path() + "held_open").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(100, dup2(file, 100));  // not close-on-exec, as a socket or log file of the program would be
    std::vector<std::string> argv = {"ls", "/proc/self/fd"};
    Command_Output out = process_run_command(argv);
    // Descriptor 100 has to stay open until the command has run, or the child would have nothing
    // to inherit.
    close(100);
    close(file);
    EXPECT_EQ(Process_State::EXITED, out.result.state);
    EXPECT_EQ(std::string::npos, out.output.find("100"));
    // ls writes one name per line into a pipe, so the three standard streams appear as consecutive
    // lines. The descriptor ls opens to read the folder may follow them.
    EXPECT_NE(std::string::npos, out.output.find("0\n1\n2\n"));
}

} // namespace
