// Crash handling end to end: the crash_victim tool is signalled (or faults) and the test checks its exit status,
// what it printed, the report in its logs and the dump and log copies, with a stand-in `gcore` on PATH or none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Kez_Debug.h"
#include "test_support.h"


namespace {

namespace fs = std::filesystem;

const std::string VICTIM = std::string(KEZ_TOOLS_DIR) + "/crash_victim";

// A running crash_victim whose standard output and error come through one pipe.
class Victim {
public:
    Victim(const std::vector<std::string> &args, const std::string &working_dir, const std::string &path_variable) {
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            if (std::string_view(*e).substr(0, 5) != "PATH=") env.emplace_back(*e);
        }
        env.push_back("PATH=" + path_variable);
        std::vector<char *> envp;
        for (std::string &v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<char *> argv{const_cast<char *>(VICTIM.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int null_input = open("/dev/null", O_RDONLY);
            dup2(null_input, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            if (chdir(working_dir.c_str()) != 0) _exit(126);
            execve(VICTIM.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        output_fd_ = out[0];
    }
    ~Victim() {
        if (output_fd_ >= 0) close(output_fd_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Reads output until the victim reports that it is ready; false when its output ends first.
    bool wait_ready() {
        while (output.find("ready\n") == std::string::npos) {
            if (!read_some()) return false;
        }
        return true;
    }
    void send(int sig) { kill(pid_, sig); }
    // Reads the rest of the output and returns the exit status (-1 when the victim did not exit normally).
    int finish() {
        while (read_some()) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Like finish(), but gives up after `seconds`: -2 when the victim is still running then.
    int finish_within(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const auto left_ms = [&] {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            return static_cast<int>(std::max<int64_t>(0, left.count()));
        };
        for (;;) {
            pollfd readable = {output_fd_, POLLIN, 0};
            if (poll(&readable, 1, left_ms()) <= 0) return -2;
            if (!read_some()) break;
        }
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (left_ms() == 0) return -2;
            usleep(1000);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

    std::string output;

private:
    bool read_some() {
        char buffer[4096];
        ssize_t n;
        do {
            n = read(output_fd_, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        output.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int output_fd_ = -1;
    bool reaped_ = false;
};

enum class Gcore : uint8_t { NONE, WRITES, FAILS };

void install_fake_gcore(const std::string &bin, Gcore kind) {
    fs::create_directories(bin);
    if (kind == Gcore::NONE) return;
    // Called as: gcore -o <prefix> <pid>; the real tool writes <prefix>.<pid>.
    std::string script = kind == Gcore::WRITES ? "#!/bin/sh\nprintf 'core of %s\\n' \"$3\" > \"$2.$3\"\n"
                                               : "#!/bin/sh\nexit 1\n";
    write_file(bin + "gcore", script);
    chmod((bin + "gcore").c_str(), 0755);
}

unsigned file_mode(const std::string &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> folder_entries(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct Crash_Case {
    const char *name;
    const char *mode;  // crash_victim's mode
    int signal;        // sent once the victim is ready; 0 when it faults by itself
    Gcore gcore;
    int log_count;
    long bytes_per_log;
    bool set_dump_folder;  // else dumps go to the victim's current folder
    bool expect_dump;
};

void check_crash(const Crash_Case &c) {
    SCOPED_TRACE(c.name);
    Temp_Dir tmp;
    const std::string bin = tmp.path() + "bin/", logs = tmp.path() + "logs/", work = tmp.path() + "work/";
    const std::string dumps = c.set_dump_folder ? tmp.path() + "crashdumps/" : work;
    install_fake_gcore(bin, c.gcore);
    fs::create_directories(logs);
    fs::create_directories(work);

    const time_t started = time(nullptr);
    Victim victim({logs, c.set_dump_folder ? dumps : "-", std::to_string(c.log_count),
                   std::to_string(c.bytes_per_log), c.mode},
                  work, bin);
    if (c.signal != 0) {
        ASSERT_TRUE(victim.wait_ready()) << victim.output;
        victim.send(c.signal);
    }
    const int sig = c.signal != 0 ? c.signal : SIGSEGV;
    EXPECT_EQ(KEZ_CRASH_EXIT_STATUS, victim.finish()) << victim.output;

    // The line on standard output, and the notice when there is no gcore.
    std::string expected_line = sig == SIGINT    ? "Got Ctrl+C signal\n"
                                : sig == SIGTRAP ? "Breakpoint hit.\n"
                                : sig == SIGSEGV ? "Got signal 11, faulty address is 0x"
                                                 : "Got signal " + std::to_string(sig) + "\n";
    if (c.signal == 0) expected_line = "Got signal 11, faulty address is 0x0, from 0x";
    EXPECT_NE(std::string::npos, victim.output.find(expected_line)) << victim.output;
    EXPECT_EQ(c.gcore == Gcore::NONE && sig != SIGINT, victim.output.find("needs gcore") != std::string::npos)
        << victim.output;

    // Each log: its whole content, the buffered last line included, then the report.
    std::vector<std::string> log_contents;
    const std::string report_head = sig == SIGINT ? "Got Ctrl+C signal\n" : "Got signal " + std::to_string(sig) + "\n";
    for (int i = 1; i <= c.log_count; i++) {
        std::string content = read_file(logs + "log_" + std::to_string(i) + ".txt");
        log_contents.push_back(content);
        size_t report_at = content.find(report_head, c.bytes_per_log > 0 ? c.bytes_per_log - 1 : 0);
        ASSERT_EQ(static_cast<size_t>(c.bytes_per_log), report_at) << content.substr(0, 200);
        if (c.bytes_per_log > 0) {
            EXPECT_TRUE(content.substr(0, report_at).ends_with("last line of log " + std::to_string(i) + "\n"));
        }
        std::string_view report = std::string_view(content).substr(report_at);
        if (sig == SIGINT) {
            EXPECT_EQ(report_head, report);
            continue;
        }
        ASSERT_TRUE(report.ends_with("\n"));
        std::vector<std::string> frames = split_lines(report.substr(report_head.size()));
        EXPECT_GE(frames.size(), 1u);
        EXPECT_LE(frames.size(), static_cast<size_t>(KEZ_CRASH_MAX_FRAMES));
        for (const std::string &frame : frames) EXPECT_NE(std::string::npos, frame.find("[0x")) << frame;
        // Frames name their procedures: main is on every stack, and a real fault starts in the faulting one.
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                [](const std::string &frame) { return frame.find("(main+0x") != std::string::npos; }))
            << report;
        if (c.signal == 0 && !frames.empty()) {
            EXPECT_NE(std::string::npos, frames[0].find("write_through_null_pointer")) << frames[0];
        }
        // The trace starts at the interrupted instruction (printed after "from"), not in the handler.
        size_t from = victim.output.find(", from 0x");
        if (sig == SIGSEGV && from != std::string::npos && !frames.empty()) {
            std::string pc = victim.output.substr(from + 7, victim.output.find('\n', from) - from - 7);
            EXPECT_TRUE(frames[0].ends_with("[" + pc + "]")) << frames[0] << " / " << pc;
        }
    }

    // The dump and the copies beside it, readable by their owner only.
    std::vector<std::string> entries = folder_entries(dumps);
    if (c.set_dump_folder) {
        EXPECT_EQ(0700u, file_mode(dumps));
    }
    if (!c.expect_dump) {
        EXPECT_TRUE(entries.empty()) << entries.front();
        return;
    }
    ASSERT_EQ(static_cast<size_t>(1 + c.log_count), entries.size());
    const std::string dump = entries.front();
    static const std::regex dump_name(R"(fulldump-crash_victim_(\d{4})_(\d\d)_(\d\d)-(\d\d)h_(\d\d)m_(\d\d)s\.dmp)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(dump, parts, dump_name)) << dump;
    tm named = {};
    named.tm_year = std::stoi(parts[1]) - 1900;
    named.tm_mon = std::stoi(parts[2]) - 1;
    named.tm_mday = std::stoi(parts[3]);
    named.tm_hour = std::stoi(parts[4]);
    named.tm_min = std::stoi(parts[5]);
    named.tm_sec = std::stoi(parts[6]);
    const time_t named_time = timegm(&named);
    EXPECT_TRUE(named_time >= started && named_time <= time(nullptr)) << dump;  // the crash's time, in UTC
    EXPECT_EQ("core of " + std::to_string(victim.pid()) + "\n", read_file(dumps + dump));
    EXPECT_EQ(0600u, file_mode(dumps + dump));
    for (int i = 1; i <= c.log_count; i++) {
        std::string copy = dumps + dump + (c.log_count == 1 ? "_log.txt" : "_log_" + std::to_string(i) + ".txt");
        EXPECT_EQ(log_contents[static_cast<size_t>(i - 1)], read_file(copy)) << copy;
        EXPECT_EQ(0600u, file_mode(copy));
    }
}

TEST(Crash_Handling, SignalsEndWithReportAndStatus4) {
    const Crash_Case cases[] = {
        {"Ctrl+C: report, no dump although gcore is there", "wait", SIGINT, Gcore::WRITES, 1, 200, true, false},
        {"SIGSEGV with gcore: dump and copy", "wait", SIGSEGV, Gcore::WRITES, 1, 200, true, true},
        {"real fault, two logs numbered", "segv", 0, Gcore::WRITES, 2, 300, true, true},
        {"20000-byte log copied whole, dump in current folder", "wait", SIGBUS, Gcore::WRITES, 1, 20000, false,
         true},
        {"empty log still gets its report and copy", "wait", SIGTRAP, Gcore::WRITES, 1, 0, true, true},
        {"no gcore: report only", "wait", SIGSEGV, Gcore::NONE, 1, 200, true, false},
        {"gcore fails: no copy", "wait", SIGFPE, Gcore::FAILS, 1, 200, true, false},
        {"no open log", "wait", SIGILL, Gcore::WRITES, 0, 0, true, true},
        {"stdio locks held by another thread", "locked", SIGSEGV, Gcore::WRITES, 2, 500, true, true},
        {"the one log, listed twice for a moment, is still the one log", "listed-twice", SIGSEGV, Gcore::WRITES, 1,
         300, true, true},
    };
    for (const Crash_Case &c : cases) check_crash(c);
}

// A stop or a crash may strike while the program is inside malloc, holding the allocator's locks: the handling still
// ends the process at once (under the address sanitizer its no-return hook used to wait on those locks for ever).
// The victim allocates without end and is signalled a random few milliseconds after it starts to.
TEST(Crash_Handling, ASignalThatStrikesInsideTheAllocatorStillEndsTheProcess) {
    constexpr double BOUND_SECONDS = 2;
    Temp_Dir tmp;
    const std::string bin = tmp.path() + "bin/", logs = tmp.path() + "logs/", dumps = tmp.path() + "crashdumps/";
    install_fake_gcore(bin, Gcore::WRITES);
    fs::create_directories(logs);
    std::srand(static_cast<unsigned>(time(nullptr)));
    const int rounds = test_size(40, 400);
    for (int round = 0; round < rounds; round++) {
        const int sig = round % 3 == 2 ? SIGSEGV : SIGINT;
        Victim victim({logs, dumps, "1", "200", "allocating"}, tmp.path(), bin);
        ASSERT_TRUE(victim.wait_ready()) << victim.output;
        usleep(static_cast<useconds_t>(std::rand() % 30'000));
        victim.send(sig);
        ASSERT_EQ(KEZ_CRASH_EXIT_STATUS, victim.finish_within(BOUND_SECONDS))
            << "round " << round << ", signal " << sig << ": still running " << BOUND_SECONDS << " s after it\n"
            << victim.output;
    }
}

// fulldump-crash_victim_<yyyy>_<mm>_<dd>-<hh>h_<mm>m_<ss>s.dmp for a UTC time.
std::string dump_name_at(time_t when) {
    tm utc = {};
    gmtime_r(&when, &utc);
    char name[128];
    std::snprintf(name, sizeof name, "fulldump-crash_victim_%04d_%02d_%02d-%02dh_%02dm_%02ds.dmp", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return name;
}

// The dump's name is predictable; links planted under it (and under its log copy's name) for every second the crash
// may fall in are left alone, nothing is written through them, and the dump stays in its private folder.
TEST(Crash_Handling, LinksPlantedAtTheDumpsNameAreLeftAlone) {
    Temp_Dir tmp;
    const std::string bin = tmp.path() + "bin/", logs = tmp.path() + "logs/", work = tmp.path() + "work/";
    const std::string target = tmp.path() + "precious";
    install_fake_gcore(bin, Gcore::WRITES);
    fs::create_directories(logs);
    fs::create_directories(work);
    write_file(target, "precious\n");
    ASSERT_EQ(0, chmod(target.c_str(), 0644));
    const time_t now = time(nullptr);
    std::vector<std::string> planted;
    for (time_t t = now - 1; t <= now + 30; t++) {
        for (const std::string &name : {dump_name_at(t), dump_name_at(t) + "_log.txt"}) {
            fs::create_symlink(target, work + name);
            planted.push_back(name);
        }
    }

    // No dump folder set: the dump goes to the current folder, where the links are.
    Victim victim({logs, "-", "1", "200", "wait"}, work, bin);
    ASSERT_TRUE(victim.wait_ready()) << victim.output;
    victim.send(SIGSEGV);
    EXPECT_EQ(KEZ_CRASH_EXIT_STATUS, victim.finish()) << victim.output;

    EXPECT_EQ("precious\n", read_file(target));
    EXPECT_EQ(0644u, file_mode(target));
    for (const std::string &name : planted) EXPECT_TRUE(fs::is_symlink(work + name)) << name;

    const std::string private_folder = work + "kez-crash-" + std::to_string(victim.pid()) + "-0/";
    EXPECT_EQ(0700u, file_mode(private_folder));
    std::vector<std::string> kept = folder_entries(private_folder);
    ASSERT_EQ(2u, kept.size());
    EXPECT_EQ("core of " + std::to_string(victim.pid()) + "\n", read_file(private_folder + kept[0]));
    EXPECT_EQ(0600u, file_mode(private_folder + kept[0]));
    EXPECT_EQ(kept[0] + "_log.txt", kept[1]);
    EXPECT_EQ(read_file(logs + "log_1.txt"), read_file(private_folder + kept[1]));
    EXPECT_EQ(planted.size() + 1, folder_entries(work).size());
}

TEST(Crash_Handling, CrashAfterRotationReachesTheNewLog) {
    Temp_Dir tmp;
    const std::string bin = tmp.path() + "bin/", dumps = tmp.path() + "crashdumps/", logs = tmp.path() + "logs/";
    install_fake_gcore(bin, Gcore::WRITES);
    Victim victim({tmp.path(), dumps, "0", "0", "rotated"}, tmp.path(), bin);
    ASSERT_TRUE(victim.wait_ready()) << victim.output;
    victim.send(SIGSEGV);
    EXPECT_EQ(KEZ_CRASH_EXIT_STATUS, victim.finish()) << victim.output;

    // The new log.txt holds the buffered line, then the report; the rotated file holds only what came before.
    const std::string current = read_file(logs + "log.txt");
    const size_t report_at = current.find("Got signal 11\n");
    ASSERT_NE(std::string::npos, report_at) << current;
    EXPECT_TRUE(current.substr(0, report_at).ends_with("[INFO ] after rotation\n")) << current;
    EXPECT_EQ(std::string::npos, current.find("before rotation"));
    std::vector<std::string> log_files = folder_entries(logs);
    ASSERT_EQ(2u, log_files.size());
    const std::string rotated = read_file(logs + (log_files[0] == "log.txt" ? log_files[1] : log_files[0]));
    EXPECT_TRUE(rotated.ends_with("[INFO ] before rotation\n")) << rotated;
    EXPECT_EQ(std::string::npos, rotated.find("Got signal"));

    // The copy beside the dump is the new log, report included.
    std::vector<std::string> entries = folder_entries(dumps);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(current, read_file(dumps + entries[0] + "_log.txt"));
}

TEST(Crash_Handling, CtrlCRestoresTerminalEcho) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const std::string terminal = ptsname(master);
    int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios settings = {};
    ASSERT_EQ(0, tcgetattr(slave, &settings));
    ASSERT_TRUE(settings.c_lflag & ECHO);

    Temp_Dir tmp;
    {
        Victim victim({tmp.path(), "-", "1", "100", "terminal", terminal}, tmp.path(), tmp.path());
        ASSERT_TRUE(victim.wait_ready()) << victim.output;
        ASSERT_EQ(0, tcgetattr(slave, &settings));
        EXPECT_FALSE(settings.c_lflag & ECHO);
        victim.send(SIGINT);
        EXPECT_EQ(KEZ_CRASH_EXIT_STATUS, victim.finish()) << victim.output;
    }
    ASSERT_EQ(0, tcgetattr(slave, &settings));
    EXPECT_TRUE(settings.c_lflag & ECHO);
    close(slave);
    close(master);
}

TEST(Crash_Handling, DumpFolderIsPrivate) {
    Temp_Dir tmp;
    const std::string fresh = tmp.path() + "fresh";
    EXPECT_TRUE(kez_crash_set_dump_folder(fresh));
    EXPECT_EQ(0700u, file_mode(fresh));

    const std::string existing = tmp.path() + "existing/";
    ASSERT_EQ(0, mkdir(existing.c_str(), 0755));
    ASSERT_EQ(0, chmod(existing.c_str(), 0755));
    EXPECT_TRUE(kez_crash_set_dump_folder(existing));
    EXPECT_EQ(0700u, file_mode(existing));

    EXPECT_FALSE(kez_crash_set_dump_folder(tmp.path() + "missing/parent/"));
    EXPECT_FALSE(kez_crash_set_dump_folder(""));
    EXPECT_FALSE(kez_crash_set_dump_folder(std::string(PATH_MAX + 10, 'x')));
}

} // namespace
