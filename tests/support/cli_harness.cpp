/*
 * Starts kez-cli as a child process and turns what it prints and how it ends into values a test
 * can check. For the piped, to-file and background runs, the argument and environment lists are
 * built before the fork, and the child only redirects its descriptors, changes folder and
 * executes. The parent then polls for the end until a deadline and kills the child after it.
 * Terminal runs hand that work to a Pty_Session and step through the prompts instead. A status of
 * -1 stands both for a run that never started and for one that was cut off.
 */
#include "cli_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "Kez_Cli.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Later overrides win, since each one first erases the entries of its name, including an earlier
// override. The name keeps its '=', so "HOME=/x" replaces "HOME=/root" but leaves "HOMEPATH=..."
// alone. Every override needs an '=': without one the name would be empty, and every variable
// starts with that.
std::vector<std::string> environment_with(const std::vector<std::string> &overrides) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; e++) environment.emplace_back(*e);
    for (const std::string &extra : overrides) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string &v) { return v.starts_with(name); });
        environment.push_back(extra);
    }
    return environment;
}

// The result points into `strings`, which must outlive it and stay unchanged until execve. The
// closing null is how execve finds the end of the list.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Appends what one pipe has; false once it is at its end (or broken).
bool drain(int fd, std::string &stream, std::string &both) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // An interrupted read says nothing about the pipe's end, so it stays open and the next poll
    // tries again.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    stream.append(buffer, static_cast<size_t>(n));
    both.append(buffer, static_cast<size_t>(n));
    return true;
}

} // namespace

std::string generated_bytes(size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    // The added 1 makes seed 0 start at 1; from a zero state the xorshift steps below would yield
    // zeros forever. Traced for seed 0: 1 becomes 8193, then 8257, then 1082269761, and bits 24 to
    // 31 of that give the first byte, 0x40.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char &byte : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<char>(x >> 24);
    }
    return bytes;
}

void expect_lines(const Cli_Run &run, const std::vector<std::string> &lines) {
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string &line : lines) EXPECT_TRUE(run.has(line)) << line << "\n---\n" << run.output;
}

void expect_errors(const Cli_Run &run, int status, const std::vector<std::string> &lines) {
    EXPECT_EQ(run.status, status) << run.output;
    for (const std::string &line : lines) {
        EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n--- standard error:\n" << run.err;
        EXPECT_EQ(run.out.find(line), std::string::npos) << line << "\n--- standard output:\n" << run.out;
    }
}

std::string cli_filled_usage(std::string_view command_word) {
    std::string usage(kez_cli_usage(command_word));
    // Searching on from `at` is enough because the replacement holds no "%1", so each pass leaves
    // one fewer and the loop ends.
    for (size_t at = usage.find("%1"); at != std::string::npos; at = usage.find("%1", at)) {
        usage.replace(at, 2, "kez-cli");
    }
    if (!usage.ends_with('\n')) usage += '\n';  // the log ends every message with a line break
    return usage;
}

namespace {

// Runs kez-cli as run_cli describes; standard output goes to `output_fd` when it is open (the caller closes it), to
// a pipe otherwise.
Cli_Run run_cli_process(const std::vector<std::string> &args, const std::string &working_dir, const std::string &home,
                        double seconds, const std::vector<std::string> &env, int output_fd) {
    std::vector<std::string> argv_strings = {KEZ_CLI_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> overrides = env;
    // HOME goes first, so a HOME in `env` would override `home`.
    overrides.insert(overrides.begin(), "HOME=" + home);
    std::vector<std::string> environment = environment_with(overrides);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(environment);

    int out_pipe[2];
    int err_pipe[2];
    Cli_Run run;
    // The close-on-exec flag keeps the pipes' own descriptors out of kez-cli. The copies dup2
    // makes on 0, 1 and 2 don't carry the flag and survive execve.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(output_fd >= 0 ? output_fd : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // _exit leaves without running the exit handlers or flushing the stream buffers copied
        // from the test process. 126 tells a failed folder change from 127, a failed execve.
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would never report their end. With
    // `output_fd` in use, the output pipe ends as soon as the child executes.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }

    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    bool out_open = true;
    bool err_open = true;
    bool ended = false;
    int status = 0;
    // Reads what either pipe has, waiting up to `wait_ms` for something.
    const auto read_pipes = [&](int wait_ms) {
        // poll skips negative descriptors, so a finished pipe no longer wakes it. With both
        // finished, the call is a plain sleep of `wait_ms`.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) <= 0) return;
        if (fds[0].revents) out_open = drain(out_pipe[0], run.out, run.output);
        if (fds[1].revents) err_open = drain(err_pipe[0], run.err, run.output);
    };
    for (;;) {
        // Checked before the deadline, so a process that has already ended keeps its real status
        // even when time is up. Reading between checks keeps a child with much output from
        // blocking on a full pipe.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            // The pipes are read to their end; anything the process left running that still holds one gets two
            // seconds only.
            const auto drain_end = Clock::now() + std::chrono::seconds(2);
            while ((out_open || err_open) && Clock::now() < drain_end) read_pipes(50);
            break;
        }
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        read_pipes(20);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    // An exit with 3 gives 3 and a death by SIGKILL (9) gives 137. After a timeout `ended` is
    // false and the status stays -1.
    if (ended) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

} // namespace

Cli_Run run_cli(const std::vector<std::string> &args, const std::string &working_dir, const std::string &home,
                double seconds, const std::vector<std::string> &env) {
    return run_cli_process(args, working_dir, home, seconds, env, -1);
}

Cli_Run run_cli_to_file(const std::vector<std::string> &args, const std::string &working_dir,
                        const std::string &home, const std::string &output_path, double seconds) {
    // O_EXCL makes an existing path fail, and the caller then gets an empty run with status -1.
    const int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    Cli_Run run = run_cli_process(args, working_dir, home, seconds, {}, fd);
    close(fd);
    return run;
}

Cli_Run run_cli_on_terminal(const std::vector<std::string> &args, const std::string &working_dir,
                            const std::string &home, const std::vector<Cli_Answer> &answers, double seconds,
                            const std::vector<std::string> &env) {
    std::vector<std::string> overrides = env;
    overrides.insert(overrides.begin(), "HOME=" + home);
    Cli_Run run;
    Pty_Session pty;
    if (!pty.start(KEZ_CLI_PATH, args, working_dir, overrides)) return run;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // One deadline covers all prompts and the exit, so a slow prompt leaves less time for the
    // rest. Callers clamp the result at 0 because it goes negative once time is up.
    const auto left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
    size_t from = 0;
    bool answered = true;
    for (const Cli_Answer &answer : answers) {
        const size_t shown = pty.wait_for(answer.prompt, from, std::max(left(), 0.0));
        if (shown == std::string::npos) {
            answered = false;
            break;
        }
        pty.type(answer.typed + "\r");
        // The next prompt is searched for from here, so output before this position can't match
        // it.
        from = shown;
    }
    // The session kills the program by its pid when it still runs at its end.
    run.status = answered ? pty.wait_exit(std::max(left(), 0.0)) : -1;
    run.out = pty.output();
    run.output = run.out;
    return run;
}

Cli_Background::Cli_Background(const std::vector<std::string> &args, const std::string &working_dir,
                               const std::string &home, const std::vector<std::string> &env) {
    std::vector<std::string> argv_strings = {KEZ_CLI_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> overrides = env;
    // HOME goes last here, so it wins over a HOME in `env`, unlike in run_cli.
    overrides.push_back("HOME=" + home);
    std::vector<std::string> environment = environment_with(overrides);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(environment);
    const std::string output_path = dir_.path() + "output.txt";
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // `pid_` stays -1, so started() is false and wait() returns -1 at once.
    if (out < 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        // Both streams share one open file and thus one write position, so they follow each other
        // instead of overwriting.
        dup2(out, 2);
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    pid_ = pid;
}

// The child is killed and reaped before `dir_`, which holds its output file, is destroyed.
Cli_Background::~Cli_Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// Once the end is known, `pid_` is reset: later calls return the stored status, started() turns
// false, and the destructor can't signal a process that has since been given the same number.
int Cli_Background::wait(double seconds) {
    if (pid_ <= 0) return status_;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 || Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status_ = -1;
            break;
        }
        // With no descriptors, this just sleeps 10 milliseconds between checks.
        poll(nullptr, 0, 10);
    }
    pid_ = -1;
    return status_;
}

std::string Cli_Background::output() const { return read_file(dir_.path() + "output.txt"); }

// `dir_` is declared before the two paths, so it exists when they are built from it. Commands run
// in `root_`, beside the home folder rather than above it.
Cli_Workspace::Cli_Workspace() : home_(dir_.path() + "home"), root_(dir_.path() + "ws/") {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(root_);
}

Cli_Run Cli_Workspace::init_new_user(int port, const std::string &email, const std::string &password) const {
    return kez_on_terminal({"init", "-email", email, "-host", "127.0.0.1:" + std::to_string(port)},
                           {{CLI_PASSWORD_PROMPT, password}, {CLI_CONFIRM_PROMPT, password}});
}

std::vector<std::string> help_command_words(const std::string &help) {
    std::istringstream lines(help);
    std::vector<std::string> words;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Command-Line Arguments:")) inside = true;
        if (line.starts_with("[*]")) inside = false;
        // Exactly two spaces mark a command; deeper indents are skipped. For "  init  text" the
        // next space is at 6, so 4 characters from 2 give "init". A word that ends its line finds
        // no space, and substr then stops at the line's end.
        if (inside && line.starts_with("  ") && line.size() > 2 && line[2] != ' ')
            words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return words;
}
