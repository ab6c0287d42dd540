// A program run on a pseudo-terminal for tests: the test reads everything the terminal shows, types bytes into it,
// reads and sets the terminal's settings (through the terminal side, which the test keeps open) and sends signals. The
// program gets the terminal as its controlling terminal and standard streams, no core dumps, and ends by its pid when
// the session ends. Waiting is on conditions (text shown, the process gone), never on time alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

class Pty_Session {
public:
    Pty_Session() = default;
    ~Pty_Session() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (terminal_ >= 0) close(terminal_);
    }
    Pty_Session(const Pty_Session &) = delete;
    Pty_Session &operator=(const Pty_Session &) = delete;

    // Opens the terminal (echo and the rest as a new terminal has them; `adjust` may change them first) and starts
    // `program` with `args` in `working_dir`, `env` ("NAME=value") added to the environment.
    bool start(const std::string &program, const std::vector<std::string> &args, const std::string &working_dir,
               const std::vector<std::string> &env, void (*adjust)(termios &) = nullptr) {
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) return false;
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(terminal_, F_SETFD, FD_CLOEXEC);
        if (adjust) {
            termios settings{};
            tcgetattr(terminal_, &settings);
            adjust(settings);
            tcsetattr(terminal_, TCSANOW, &settings);
        }
        std::vector<std::string> environment;
        for (char **e = environ; *e; e++) environment.emplace_back(*e);
        for (const std::string &extra : env) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(environment, [&](const std::string &v) { return v.starts_with(name); });
            environment.push_back(extra);
        }
        std::vector<char *> envp;
        for (std::string &v : environment) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings = {program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setsid();
            ioctl(terminal_, TIOCSCTTY, 0);
            dup2(terminal_, 0);
            dup2(terminal_, 1);
            dup2(terminal_, 2);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // Started from a shell's background job, SIGINT and SIGQUIT may arrive ignored; a terminal program has them.
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    // Everything the terminal has shown so far.
    const std::string &output() const { return output_; }

    // Waits until the terminal has shown `text` at or after `from` (default: anywhere); the position just after it,
    // or npos after `seconds` or once the program has ended without showing it.
    size_t wait_for(const std::string &text, size_t from = 0, double seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            size_t found = output_.find(text, from);
            if (found != std::string::npos) return found + text.size();
            if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
            if (!read_some(10) && has_ended()) {
                while (read_some(0)) {
                }
                found = output_.find(text, from);
                return found == std::string::npos ? found : found + text.size();
            }
        }
    }

    // Types bytes into the terminal.
    void type(const std::string &bytes) {
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + written, bytes.size() - written);
            if (n <= 0) return;
            written += static_cast<size_t>(n);
        }
    }

    // The terminal's settings now.
    termios settings() const {
        termios current{};
        tcgetattr(terminal_, &current);
        return current;
    }
    bool echo_is_on() const { return (settings().c_lflag & ECHO) != 0; }

    void send_signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }

    // Waits for the program to end, reading what it shows meanwhile; its exit status (128 + signal when a signal
    // ended it), or -1 when it still runs after `seconds`.
    int wait_exit(double seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!has_ended()) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            read_some(10);
        }
        while (read_some(0)) {
        }
        return exit_status_;
    }

private:
    // Reads what is there (waiting up to `wait_ms` for something); false when nothing came.
    bool read_some(int wait_ms) {
        pollfd polled{master_, POLLIN, 0};
        if (poll(&polled, 1, wait_ms) <= 0 || !(polled.revents & POLLIN)) return false;
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    bool has_ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }

    int master_ = -1;
    int terminal_ = -1;  // kept open by the test, so that the settings stay readable after the program ends
    pid_t pid_ = 0;
    int exit_status_ = -1;
    std::string output_;
};
