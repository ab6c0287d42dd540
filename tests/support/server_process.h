// A real `kez-cli server` for end-to-end tests: a fresh server folder holding the test TLS identity (made once per
// build tree by the server's own key maker, so that no test waits for a 4,096-bit key but the one that tests its
// creation), a free loopback port, the server bound to 127.0.0.1 through its bind-address seam, and a stop by the
// process id it started: SIGINT (the crash handler's path; a stop that was asked for, exit status 0), SIGKILL only
// after a 10 s grace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "test_support.h"
#include "tls_test_identity.h"

extern char **environ;

// Whether a TCP connection to 127.0.0.1:port is accepted.
inline bool loopback_port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

// Waits for `condition` to hold, checking every 10 ms, for at most `seconds`.
template <class Condition>
bool wait_until(Condition condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Server_Process {
public:
    // A fresh server folder with the test identity copied in (`with_identity`), and a free port.
    explicit Server_Process(bool with_identity = true) : Server_Process(std::string(), with_identity) {}
    // The same in a folder the test made itself (empty: a new one of its own).
    Server_Process(const std::string &folder, bool with_identity) : port_(free_loopback_port()) {
        folder_ = folder.empty() ? dir_.path() + "srv/" : folder;
        if (!folder_.ends_with('/')) folder_ += '/';
        std::filesystem::create_directories(folder_);
        // The server refuses a folder other users may write, whatever umask the tests run under.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        if (with_identity) {
            Tls_Test_Identity identity = tls_test_identity();
            std::filesystem::copy_file(identity.key_path, folder_ + "ssl_private_key.pem");
            std::filesystem::copy_file(identity.certificate_path, folder_ + "ssl_certificate.pem");
        }
    }
    ~Server_Process() { stop(); }
    Server_Process(const Server_Process &) = delete;
    Server_Process &operator=(const Server_Process &) = delete;

    // The server folder, ending in '/'.
    const std::string &folder() const { return folder_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(folder_ + "logs/log.txt"); }
    // Everything the server printed on its standard output and error so far.
    std::string console() const { return read_file(console_path()); }

    // The command line's arguments: "server -path <folder> -port <port>" followed by `extra`. A new folder holds the
    // identity, so it is not empty: "-allow_non_empty_path true" comes too.
    std::vector<std::string> arguments(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> args = {"server", "-path", folder_, "-port", port_text(), "-allow_non_empty_path",
                                         "true"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Starts the server with `args` (see arguments()) and waits until the log says it listens (on `listening_port`,
    // by default its own), or the process ends. True when it listens.
    bool start(const std::vector<std::string> &args, int listening_port = 0) {
        stop();
        std::filesystem::remove(console_path());
        // The last run's log still says it listened until the new server has moved it aside.
        std::filesystem::remove(folder_ + "logs/log.txt");
        pid_ = spawn(args);
        std::string listening =
            "Listening on port '" + std::to_string(listening_port ? listening_port : port_) + "' (IPv4)";
        bool listens = false;
        wait_until(
            [&] {
                listens = log().find(listening) != std::string::npos;
                return listens || reap(false);
            },
            60);
        return listens;
    }
    bool start() { return start(arguments()); }

    // Starts the server with `args` and returns at once, where start() waits until it listens.
    void launch(const std::vector<std::string> &args) {
        stop();
        std::filesystem::remove(console_path());
        pid_ = spawn(args);
    }

    // Stops the process it started: SIGINT, then SIGKILL after 10 s. The exit status (128 + signal when killed), or
    // -1 when nothing runs.
    int stop() {
        if (pid_ <= 0) return exit_status_;
        kill(pid_, SIGINT);
        if (!wait_until([&] { return reap(false); }, 10)) {
            kill(pid_, SIGKILL);
            reap(true);
        }
        return exit_status_;
    }

    // Waits for the process to end by itself; its exit status, or -1 when it was still running after `seconds`.
    int wait_for_exit(double seconds) {
        if (pid_ <= 0) return exit_status_;
        if (!wait_until([&] { return reap(false); }, seconds)) return -1;
        return exit_status_;
    }

private:
    std::string console_path() const { return dir_.path() + "console.txt"; }

    pid_t spawn(const std::vector<std::string> &args) {
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) env.emplace_back(*e);
        std::erase_if(env, [](const std::string &v) { return v.starts_with("KEZ_TEST_BIND_ADDRESS="); });
        env.push_back("KEZ_TEST_BIND_ADDRESS=127.0.0.1");
        std::vector<char *> envp;
        for (std::string &v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = KEZ_CLI_PATH;
        std::vector<char *> argv{program.data()};
        std::vector<std::string> copies = args;
        for (std::string &a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string console = console_path();
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        exit_status_ = -1;
        return pid;
    }

    // Reaps the child when it has ended (waiting for it when `block`); true once it is gone.
    bool reap(bool block) {
        if (pid_ <= 0) return true;
        int status = 0;
        pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (done != pid_) return false;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }

    Temp_Dir dir_;
    std::string folder_;
    int port_ = 0;
    pid_t pid_ = 0;
    int exit_status_ = -1;
};
