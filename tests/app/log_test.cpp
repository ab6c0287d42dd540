// Logging: sinks, the log file's line format, keeping the previous log, rotation and the one-process-per-root lock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Log.h"
#include "test_support.h"

namespace {

// Checks logging by its visible results: the text captured from the console streams, the log file
// parsed back into tag and message pairs, the copies beside it, and the exit status in the
// application record. A test prepares logger data where its logger needs some, installs a logger
// in the runtime's `context`, logs through it, and flushes before it reads the file back.
// `context`, `app` and `all_files` are shared state that outlives a test, so what a test changes
// there has to be undone before its local objects go away. Locking is checked from a real second
// process, started by run_second_process.
const std::regex LINE_REGEX(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \[(DEBUG|INFO |WARN |ERROR)\] (.*)$)");
// The time has dashes where a log line has colons. Its fields have a fixed width and run from year
// to millisecond, so sorting the names as text also sorts them by time.
const std::regex COPY_NAME_REGEX(R"(^log-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}Z\.txt$)");

// getline drops the line end, so a last line reads the same with or without one. An empty text
// gives no lines, while an empty line in the middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Parsed_Line {
    // The tag keeps its padding: the pattern takes five characters between the brackets, so INFO
    // is stored as "INFO " and the expected values must carry the space.
    std::string tag;
    std::string message;
    // Lets EXPECT_EQ compare whole vectors of parsed lines, order included.
    bool operator==(const Parsed_Line &) const = default;
};

// Turns a log file into tag and message pairs and drops the time, which a test cannot predict. A
// line of another shape is reported with its text but does not stop the parse.
std::vector<Parsed_Line> parse_log(const std::string &path) {
    std::vector<Parsed_Line> parsed;
    for (const std::string &line : lines_of(read_file(path))) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, LINE_REGEX)) << line;
        // A failed match leaves `m` empty, so the bad line adds no entry. `m` points into `line`,
        // so its groups are copied out as strings before the next round.
        if (!m.empty()) parsed.push_back({m[1].str(), m[2].str()});
    }
    return parsed;
}

// Whatever is not log.txt counts as a copy, so a stray or half-written file in the folder shows up
// here too. The names are sorted because directory_iterator gives no fixed order; callers rely on
// the oldest copy coming first.
std::vector<std::string> copies_in(const std::string &logs_folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(logs_folder)) {
        std::string name = entry.path().filename().string();
        if (name != "log.txt") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Tests the three bits for others and leaves the group bits alone: 0640 passes, 0644 does not. A
// file that cannot be examined gives false, so a missing file fails the check as well.
bool not_world_accessible(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0007) == 0;
}

// Installs `logger` with `data` as the sink, at the runtime's normal verbosity.
template <int64_t N>
struct Logger_Installed {
    // A member is built before the constructor's body runs, so the scope exists before `context`
    // is changed, and it lasts as long as this object.
    Context_Scope scope;
    // Stores the pointer without owning it: `data` must be declared before this object so that it
    // is destroyed after it. The parameter type ties N to the logger data, so the installed logger
    // and its data agree.
    explicit Logger_Installed(Kez_Logger_Data<N> *data) {
        context.logger = logger<N>;
        context.logger_data = data;
        context.log_level = 1;
    }
};

// `root` becomes the first argument and `extra` follows it; {"1024"}, for example, arrives as the
// second argument, the file size limit. The result carries the exit status and both output
// streams.
Run_Result run_second_process(const std::string &root, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{root};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(std::string(KEZ_TOOLS_DIR) + "/log_lock_holder", args);
}

} // namespace

TEST(Log, FileLinesCarryTimeAndTagAndSplitMessages) {
    Temp_Dir dir;
    // Handed to kez_log_init as a counter and compared with the file's size at the end. The two
    // agree only if the time, the tag and the line end are counted along with the message.
    int64_t log_bytes = 0;
    Kez_Server_Logger_Data data;
    kez_log_init(&data, Kez_Logger_Output::NONE, Kez_Log_Level::DEBUG, &log_bytes);
    ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
    {
        Logger_Installed<0> installed(&data);
        // A message is cut at its line ends and the pieces become lines of their own under the
        // same tag. A line end at the very end adds nothing, an empty piece in the middle is kept,
        // and an empty message still gives one line.
        kez_log(Kez_Log_Level::INFO, "first\nsecond");
        kez_log(Kez_Log_Level::WARN, "x\n");
        kez_log(Kez_Log_Level::ERROR, "x\n\ny");
        kez_log(Kez_Log_Level::DEBUG, "");
        // A bare % takes the next argument and a numbered one picks by position: % gives "a", %2
        // gives "b" and %1 gives "a" again.
        kez_log(Kez_Log_Level::INFO, "% and %2 of %1", "a", "b");
    }
    // The file is read back through another stream, so lines still buffered in the logger's own
    // stream must be written out first.
    kez_log_flush(&data);
    std::string path = dir.path() + "logs/log.txt";
    // The five calls give 2 + 1 + 3 + 1 + 1 = 8 lines, in call order.
    std::vector<Parsed_Line> expected = {
        {"INFO ", "first"}, {"INFO ", "second"}, {"WARN ", "x"},          {"ERROR", "x"},
        {"ERROR", ""},      {"ERROR", "y"},      {"DEBUG", ""},           {"INFO ", "a and b of a"},
    };
    EXPECT_EQ(parse_log(path), expected);
    EXPECT_EQ(log_bytes, static_cast<int64_t>(read_file(path).size()));
    EXPECT_TRUE(not_world_accessible(path));
}

TEST(Log, ConsoleShowsFilteredLevelsAndFileTakesAll) {
    Temp_Dir dir;
    Kez_Client_Logger_Data data;
    // INFO limits what the console shows and does not limit the file. The null pointer means that
    // no byte count is kept for this logger.
    kez_log_init(&data, Kez_Logger_Output::CONSOLE, Kez_Log_Level::INFO, nullptr);
    ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
    std::string console;
    std::string console_errors;
    {
        Logger_Installed<KEZ_CLIENT_LOG_MEMORY_ENTRIES> installed(&data);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        kez_log(Kez_Log_Level::DEBUG, "debug only in file");
        kez_log(Kez_Log_Level::INFO, "info everywhere");
        // Messages from the runtime itself reach the same sinks: its error flag is logged as
        // ERROR, its warning flag as WARN and its verbose flag as DEBUG, which the console filter
        // then hides.
        runtime_log(LOG_FLAG_ERROR, "runtime error");
        runtime_log(LOG_FLAG_WARNING, "runtime warning");
        runtime_log(LOG_FLAG_VERBOSE_ONLY, "runtime verbose");
        // The runtime's verbosity works ahead of the sinks. At 0 the DEBUG line is missing from
        // the file too, while the filter level above hid DEBUG from the console alone.
        context.log_level = 0;
        kez_log(Kez_Log_Level::DEBUG, "dropped");
        console_errors = testing::internal::GetCapturedStderr();
        console = testing::internal::GetCapturedStdout();
    }
    kez_log_flush(&data);
    // Warnings and errors on standard error, the rest on standard output.
    EXPECT_EQ(console, "info everywhere\n");
    // The runtime's error is expected twice on this stream, though the file below holds it once.
    EXPECT_EQ(console_errors, "runtime error\nruntime error\nruntime warning\n");
    std::vector<Parsed_Line> expected = {{"DEBUG", "debug only in file"},
                                         {"INFO ", "info everywhere"},
                                         {"ERROR", "runtime error"},
                                         {"WARN ", "runtime warning"},
                                         {"DEBUG", "runtime verbose"}};
    EXPECT_EQ(parse_log(dir.path() + "logs/log.txt"), expected);
}

TEST(Log, CliLoggerPrintsEveryLevel) {
    Context_Scope scope;
    // This logger is used without logger data: it prints to the console and needs neither
    // kez_log_init nor a file.
    context.logger = cli_logger;
    context.log_level = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kez_log(Kez_Log_Level::DEBUG, "d");
    kez_log(Kez_Log_Level::INFO, "i");
    kez_log(Kez_Log_Level::WARN, "w");
    // The console splits a message as the file does, but prints the pieces without time or tag.
    kez_log(Kez_Log_Level::ERROR, "e\nf");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "w\ne\nf\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "d\ni\n");
}

// An ERROR line shown by a command raises the exit status to 1 and never lowers a higher one; other levels leave it,
// and a server's errors (about its peers) never touch it.
TEST(Log, ErrorLinesRaiseTheExitStatusOutsideServerMode) {
    struct Case {
        const char *name;
        Kez_Mode mode;
        int status_before;
        Kez_Log_Level level;
        int status_after;
    };
    // The outcome is the larger of the old status and 1 when a command logs an ERROR: 0 becomes 1,
    // and 2 stays 2.
    const Case cases[] = {
        {"command error", Kez_Mode::CLI, 0, Kez_Log_Level::ERROR, 1},
        {"command warning", Kez_Mode::CLI, 0, Kez_Log_Level::WARN, 0},
        {"command info", Kez_Mode::CLI, 0, Kez_Log_Level::INFO, 0},
        {"command line already wrong", Kez_Mode::CLI, 2, Kez_Log_Level::ERROR, 2},
        {"server error", Kez_Mode::SERVER, 0, Kez_Log_Level::ERROR, 0},
    };
    // `app` is global and will point at a record local to the loop body, so the old pointer is
    // kept to be put back before that record is destroyed.
    Kez_App *saved = app;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kez_App record;
        record.mode = c.mode;
        record.exit_status = c.status_before;
        app = &record;
        {
            Context_Scope scope;
            context.logger = cli_logger;
            context.log_level = 1;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            kez_log(c.level, "line");
            // The text is thrown away, but the capture has to be ended: googletest allows one
            // capture per stream at a time, and the next round starts its own.
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
        }
        app = saved;
        EXPECT_EQ(record.exit_status, c.status_after);
    }
}

// A progress line (the client's machinery: connecting, syncing, reconciling) is not a command's result: on the
// command line's console it goes to standard error, so that standard output holds only the result; a server's
// console keeps it on standard output. The log file takes it with its level's tag, as any other line.
TEST(Log, ProgressLinesGoToStandardErrorOnTheCommandLineOnly) {
    struct Case {
        const char *name;
        Kez_Mode mode;
        bool through_logger;  // the client's logger with a file; otherwise cli_logger
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"command line", Kez_Mode::CLI, false, "result\n", "connecting\nsynced\nwarned\n"},
        {"command line with a log file", Kez_Mode::CLI, true, "result\n", "connecting\nsynced\nwarned\n"},
        {"server", Kez_Mode::SERVER, false, "connecting\nsynced\nresult\n", "warned\n"},
        {"server with a log file", Kez_Mode::SERVER, true, "connecting\nsynced\nresult\n", "warned\n"},
    };
    Kez_App *saved = app;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kez_App record;
        record.mode = c.mode;
        app = &record;
        Temp_Dir dir;
        Kez_Client_Logger_Data data;
        // Done for the cli_logger rows too, where the data stays unused because `logger_data` is
        // null. Only the other rows open a file.
        kez_log_init(&data, Kez_Logger_Output::CONSOLE, Kez_Log_Level::INFO, nullptr);
        if (c.through_logger) {
            ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
        }
        std::string out;
        std::string err;
        {
            Context_Scope scope;
            context.logger = c.through_logger ? logger<KEZ_CLIENT_LOG_MEMORY_ENTRIES> : cli_logger;
            context.logger_data = c.through_logger ? &data : nullptr;
            context.log_level = 1;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // One call with two lines, so the split pieces must both go where progress goes. This
            // is the call whose stream depends on the mode.
            kez_log_progress(Kez_Log_Level::INFO, "connecting\nsynced");
            kez_log(Kez_Log_Level::INFO, "result");
            // A warning belongs on standard error in either mode, so this line does not move
            // between the rows.
            kez_log_progress(Kez_Log_Level::WARN, "warned");
            err = testing::internal::GetCapturedStderr();
            out = testing::internal::GetCapturedStdout();
        }
        app = saved;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // Nothing here is logged as ERROR, so neither progress lines nor a warning may change the
        // status.
        EXPECT_EQ(record.exit_status, 0);
        if (c.through_logger) {
            kez_log_flush(&data);
            // The file's content is the same for both modes: the mode chooses a console stream and
            // leaves the file's tags and order alone.
            const std::vector<Parsed_Line> expected = {
                {"INFO ", "connecting"}, {"INFO ", "synced"}, {"INFO ", "result"}, {"WARN ", "warned"}};
            EXPECT_EQ(parse_log(dir.path() + "logs/log.txt"), expected);
        }
    }
}

// Each console line reaches its stream in one write, its end of line included: a reader of both streams, a terminal
// they share, or another process writing there never finds a line cut in two. Standard error, unbuffered, is where a
// line written in pieces showed. A packet socket stands in for the stream: each write arrives as a packet of its own.
TEST(Log, EachConsoleLineIsOneWrite) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    // Text still waiting in the stream would otherwise go into the socket and be taken for a
    // packet of the test.
    std::fflush(stderr);
    // Keeps the real standard error reachable under a second descriptor, so that it can be put
    // back after descriptor 2 is pointed at the socket.
    const int saved_stderr = dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr, 0);
    dup2(sockets[0], STDERR_FILENO);
    {
        Context_Scope scope;
        context.logger = cli_logger;
        context.log_level = 1;
        kez_log(Kez_Log_Level::WARN, "first warning");
        kez_log(Kez_Log_Level::WARN, "second");
    }
    // Put back before the results are checked, so later messages go to the real stream again. It
    // also drops one of the two descriptors for the sending end; the close of sockets[0] below
    // drops the other.
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(sockets[0]);
    std::vector<std::string> writes;
    char packet[256];
    // Each recv takes one packet, so one string in `writes` stands for one write. With the sending
    // end closed the loop ends at 0 once the queue is empty, and MSG_DONTWAIT keeps it from
    // blocking. The length is passed on because a packet has no terminating zero.
    for (ssize_t got; (got = recv(sockets[1], packet, sizeof packet, MSG_DONTWAIT)) > 0;) writes.emplace_back(packet, got);
    close(sockets[1]);
    EXPECT_EQ(writes, (std::vector<std::string>{"first warning\n", "second\n"}));
}

TEST(Log, LogToAllIsSilentInGuiMode) {
    Context_Scope scope;
    context.logger = cli_logger;
    context.log_level = 1;
    Kez_App record;
    Kez_App *saved = app;
    testing::internal::CaptureStdout();
    // Without an application record there is no mode to ask for, and the line must still be
    // printed.
    app = nullptr;
    kez_log_to_all(Kez_Log_Level::INFO, "no app %", 1);
    app = &record;
    // The mode is read at the time of the call: the same record is silent as GUI and prints again
    // once it is set to SERVER.
    record.mode = Kez_Mode::GUI;
    kez_log_to_all(Kez_Log_Level::INFO, "gui");
    record.mode = Kez_Mode::SERVER;
    kez_log_to_all(Kez_Log_Level::INFO, "server");
    app = saved;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no app 1\nserver\n");
}

TEST(Log, MemoryOutputKeepsFilteredEntriesAndEchoesWithoutFile) {
    Kez_Client_Logger_Data data;
    // The MEMORY output makes kez_log_init create the buffer, which is checked before it is used
    // below.
    kez_log_init(&data, Kez_Logger_Output::MEMORY, Kez_Log_Level::INFO, nullptr);
    ASSERT_NE(data.memory_buffer, nullptr);
    std::string console;
    std::string console_errors;
    {
        Logger_Installed<KEZ_CLIENT_LOG_MEMORY_ENTRIES> installed(&data);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // With no log file open the console shows this line although it is under the INFO filter;
        // the filter decides what the memory buffer keeps.
        kez_log(Kez_Log_Level::DEBUG, "not kept");
        kez_log(Kez_Log_Level::WARN, "kept");
        console_errors = testing::internal::GetCapturedStderr();
        console = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(console, "not kept\n");
    EXPECT_EQ(console_errors, "kept\n");
    ASSERT_EQ(data.memory_buffer->count, 1);
    EXPECT_EQ(data.memory_buffer->at(0).level, Kez_Log_Level::WARN);
    EXPECT_EQ(data.memory_buffer->at(0).msg, "kept");

    // A second set-up changes nothing.
    kez_log_init(&data, Kez_Logger_Output::CONSOLE, Kez_Log_Level::ERROR, nullptr);
    EXPECT_EQ(data.output, Kez_Logger_Output::MEMORY);
    EXPECT_EQ(data.filter_level, Kez_Log_Level::INFO);

    kez_log_deinit(&data, false);
    EXPECT_EQ(data.memory_buffer, nullptr);
}

TEST(Log, PreviousContentIsKeptUnderTimeStampedName) {
    struct Case {
        const char *name;
        bool create_old;
        std::string old_content;
        bool expect_copy;
    };
    for (const Case &c : {Case{"non-empty", true, "old line 1\nold line 2\n", true}, Case{"empty", true, "", false},
                          Case{"missing", false, "", false}}) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        std::string logs = dir.path() + "logs/";
        // In the missing case not even the logs folder exists, so kez_log_open_file has to create
        // it along with the file.
        if (c.create_old) {
            std::filesystem::create_directories(logs);
            write_file(logs + "log.txt", c.old_content);
        }
        Kez_Server_Logger_Data data;
        // Opening works on logger data that has not been through kez_log_init.
        ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
        kez_log_flush(&data);
        // In all three cases the new log starts empty: the old text is gone from it, and opening
        // adds no line of its own.
        EXPECT_EQ(read_file(logs + "log.txt"), "");
        std::vector<std::string> copies = copies_in(logs);
        if (!c.expect_copy) {
            EXPECT_TRUE(copies.empty());
            continue;
        }
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(std::regex_match(copies[0], COPY_NAME_REGEX)) << copies[0];
        EXPECT_EQ(read_file(logs + copies[0]), c.old_content);
        // The copy holds what the log held, so it is held to the same mode as the log.
        EXPECT_TRUE(not_world_accessible(logs + copies[0]));
    }
}

TEST(Log, FailedCopyLeavesPreviousContentInPlace) {
    Temp_Dir dir;
    std::string logs = dir.path() + "logs/";
    std::filesystem::create_directories(logs);
    // Four times the 1024 bytes the second process may write, so the copy breaks off partway.
    std::string old_content(4096, 'o');
    write_file(logs + "log.txt", old_content);

    // The second process may write no more than 1 KiB per file, so the copy of the 4 KiB log fails.
    Run_Result run = run_second_process(dir.path(), {"1024"});
    // A failed copy is reported but does not keep the log from opening: the process still ends
    // with 0.
    EXPECT_EQ(run.exit_status, 0) << run.output << run.errors;
    EXPECT_NE(run.errors.find("Failed to backup old log to " + logs + "log-"), std::string::npos) << run.errors;
    // Compares the first 4096 bytes only, since the second process may add its own lines after the
    // old content.
    EXPECT_EQ(read_file(logs + "log.txt").substr(0, old_content.size()), old_content);
    // The unfinished copy must be gone as well, or it could pass for a complete earlier log.
    EXPECT_TRUE(copies_in(logs).empty());
}

TEST(Log, SecondOpenInSameLoggerKeepsFile) {
    Temp_Dir dir;
    Kez_Server_Logger_Data data;
    ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
    std::FILE *first = data.file;
    {
        Context_Scope scope;
        context.logger = cli_logger;
        context.log_level = 1;
        testing::internal::CaptureStderr();
        // A second open counts as success and leaves the open stream in use; the line on standard
        // error is the sole sign of it.
        EXPECT_TRUE(kez_log_open_file(&data, dir.path()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Log file already exists, ignoring\n");
    }
    EXPECT_EQ(data.file, first);
    // The stream must appear once in the shared list: a second entry would mean the ignored open
    // had registered it again.
    EXPECT_EQ(std::count(all_files.begin(), all_files.end(), first), 1);
}

TEST(Log, RotationKeepsLinesAndSwapsOpenStream) {
    Temp_Dir dir;
    std::string logs = dir.path() + "logs/";
    Kez_Server_Logger_Data data;
    ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
    Logger_Installed<0> installed(&data);
    kez_log(Kez_Log_Level::INFO, "before");
    // Kept for comparison by address only. The rotation may close this stream, so it must not be
    // used for input or output afterwards.
    std::FILE *before = data.file;

    // Takes the logs folder, whereas kez_log_open_file takes the root above it.
    kez_log_close_and_reopen(&data, logs);
    ASSERT_NE(data.file, nullptr);
    EXPECT_EQ(std::count(all_files.begin(), all_files.end(), data.file), 1);
    // A new stream may get the address of the closed one. In that case the old pointer is the
    // current entry and counts 1; otherwise it must have left the list.
    EXPECT_EQ(std::count(all_files.begin(), all_files.end(), before), data.file == before ? 1 : 0);
    kez_log(Kez_Log_Level::INFO, "after");
    kez_log_flush(&data);

    std::vector<std::string> copies = copies_in(logs);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0], COPY_NAME_REGEX)) << copies[0];
    EXPECT_EQ(parse_log(logs + copies[0]), (std::vector<Parsed_Line>{{"INFO ", "before"}}));
    EXPECT_EQ(parse_log(logs + "log.txt"), (std::vector<Parsed_Line>{{"INFO ", "after"}}));
    EXPECT_TRUE(not_world_accessible(logs + "log.txt"));

    kez_log_deinit(&data, true);
    EXPECT_EQ(data.file, nullptr);
    // Closing has to remove the entry, not just set it to null.
    EXPECT_EQ(std::count(all_files.begin(), all_files.end(), nullptr), 0);
    // The list is shared by the whole program, so a stream left registered by an earlier test in
    // the same run would fail here too.
    EXPECT_TRUE(all_files.empty());
}

// Rotations and reopenings within one millisecond would share a copy name: none may replace an earlier copy.
TEST(Log, QuickRotationsAndReopeningsKeepEveryCopy) {
    Temp_Dir dir;
    std::string logs = dir.path() + "logs/";
    Kez_Server_Logger_Data data;
    ASSERT_TRUE(kez_log_open_file(&data, dir.path()));
    {
        Logger_Installed<0> installed(&data);
        for (int i = 0; i < 5; i++) {
            kez_log(Kez_Log_Level::INFO, "rotation %", i);
            kez_log_close_and_reopen(&data, logs);
            ASSERT_NE(data.file, nullptr);
        }
    }
    std::vector<std::string> copies = copies_in(logs);
    // Stops the test on a wrong count, because the loop below indexes five names.
    ASSERT_EQ(copies.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(std::regex_match(copies[static_cast<size_t>(i)], COPY_NAME_REGEX)) << copies[i];
        // Copy i must hold rotation i, so the names have to keep rising in sort order even when
        // several rotations fall in one millisecond.
        EXPECT_EQ(parse_log(logs + copies[static_cast<size_t>(i)]),
                  (std::vector<Parsed_Line>{{"INFO ", "rotation " + std::to_string(i)}}));
    }
    kez_log_deinit(&data, true);

    // The last rotation left log.txt empty, so opening it for run 0 makes no copy. Run 1 sets
    // aside the log of run 0 and run 2 that of run 1, which gives 5 + 2 = 7.
    for (int i = 0; i < 3; i++) {
        Kez_Server_Logger_Data reopened;
        ASSERT_TRUE(kez_log_open_file(&reopened, dir.path()));
        Logger_Installed<0> installed(&reopened);
        kez_log(Kez_Log_Level::INFO, "run %", i);
    }
    copies = copies_in(logs);
    ASSERT_EQ(copies.size(), 7u);  // the five rotations, then the logs of runs 0 and 1
    EXPECT_EQ(parse_log(logs + copies[5]), (std::vector<Parsed_Line>{{"INFO ", "run 0"}}));
    EXPECT_EQ(parse_log(logs + copies[6]), (std::vector<Parsed_Line>{{"INFO ", "run 1"}}));
    EXPECT_EQ(parse_log(logs + "log.txt"), (std::vector<Parsed_Line>{{"INFO ", "run 2"}}));
}

// A link planted at log.txt is not followed: the log is not opened and the link's target is untouched.
TEST(Log, LinkAtLogFileIsNotFollowed) {
    Temp_Dir dir;
    std::string logs = dir.path() + "logs/";
    std::filesystem::create_directories(logs);
    // The target lies outside the logs folder and has content, so both a truncation and an added
    // line would show.
    write_file(dir.path() + "target", "not a log\n");
    std::filesystem::create_symlink(dir.path() + "target", logs + "log.txt");
    Kez_Server_Logger_Data data;
    {
        Context_Scope scope;
        context.logger = cli_logger;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(kez_log_open_file(&data, dir.path()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file for logger " + logs + "log.txt"),
                  std::string::npos);
    }
    EXPECT_EQ(data.file, nullptr);
    EXPECT_EQ(read_file(dir.path() + "target"), "not a log\n");
    // The link itself stays where it was, neither renamed to a copy nor replaced by a new file.
    EXPECT_TRUE(std::filesystem::is_symlink(logs + "log.txt"));
    EXPECT_EQ(copies_in(logs).size(), 0u);
}

TEST(Log, SecondProcessCannotTakeTheRootWhileLogIsOpen) {
    Temp_Dir dir;
    std::string logs = dir.path() + "logs/";
    Kez_Server_Logger_Data data;
    ASSERT_TRUE(kez_log_open_file(&data, dir.path()));

    // Starts a fresh process for each call and expects it to end with 1 and name log.txt in its
    // error. `when` labels a failure with the stage it belongs to.
    auto expect_refused = [&](const char *when) {
        SCOPED_TRACE(when);
        Run_Result run = run_second_process(dir.path());
        EXPECT_EQ(run.exit_status, 1) << run.output << run.errors;
        EXPECT_NE(run.errors.find("Failed to open file for logger " + logs + "log.txt"), std::string::npos)
            << run.errors;
    };
    expect_refused("while open");
    // The rotation replaces the log file, and the hold on the root must carry over to the new one.
    kez_log_close_and_reopen(&data, logs);
    expect_refused("after a rotation");
    // The moment inside a rotation when log.txt has been renamed away and no new one exists yet.
    std::filesystem::rename(logs + "log.txt", logs + "moved-away.txt");
    // Refusal here shows that the hold on the root does not depend on a file being present under
    // the name log.txt.
    expect_refused("while log.txt is absent");

    // Releases the root. The same command then succeeds, so the refusals above came from this
    // logger and not from the folder's state.
    kez_log_deinit(&data, true);
    Run_Result run = run_second_process(dir.path());
    EXPECT_EQ(run.exit_status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("Log opened"), std::string::npos);
}

TEST(Log, LogFilePathIsFolderNameAndExtension) {
    // The folder is joined as given, so it must end with a slash; the name comes without its
    // extension, and ".txt" is added.
    EXPECT_EQ(kez_get_log_file_path_talloc("/srv/kez/logs/", "log"), "/srv/kez/logs/log.txt");
    EXPECT_EQ(kez_get_log_file_path_talloc("logs/", "log-1"), "logs/log-1.txt");
}
