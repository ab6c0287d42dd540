// The real kez-cli against a server address that does not answer: a listener that never answers, one that closes
// every connection before its first answer, and one that closes the first and then gives way to the real server. The
// command tries again with backoff (short limits through the test seam), then fails with the reason and status 1, or
// succeeds once the server is there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Kez_Client.h"
#include "cli_harness.h"
#include "server_process.h"

namespace {

// A plain TCP listener on 127.0.0.1:port, standing in for a server that takes connections and answers nothing.
class Retry_Listener {
public:
    explicit Retry_Listener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int enable = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        listening_ = bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd_, 16) == 0;
    }
    ~Retry_Listener() { close_now(); }
    Retry_Listener(const Retry_Listener &) = delete;
    Retry_Listener &operator=(const Retry_Listener &) = delete;

    bool listening() const { return listening_; }
    // Accepts one connection within `milliseconds` and closes it at once; whether one came.
    bool accept_and_close(int milliseconds) {
        pollfd polled = {fd_, POLLIN, 0};
        if (poll(&polled, 1, milliseconds) != 1) return false;
        int accepted = accept(fd_, nullptr, nullptr);
        if (accepted < 0) return false;
        close(accepted);
        return true;
    }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
};

// One user's workspace, made against the real server, which is then stopped: its port is free for the listeners.
class Cli_Connect_Retry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        const Cli_Run made = workspace_.init_new_user(server_.port(), "ada@example.com", "correct horse");
        ASSERT_EQ(made.status, 0) << made.output;
        server_.stop();
    }

    Server_Process server_;
    Cli_Workspace workspace_;
};

} // namespace

TEST_F(Cli_Connect_Retry, AServerThatNeverAnswersFailsTheCommandWithTheReasonAfterTheRetries) {
    struct Case {
        const char *what;
        bool closes;  // closes every connection at once; else takes them and never answers
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"never answers", false, "The server did not answer in 1 s"},
        {"closes before the first answer", true, "The server closed the connection before answering"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Retry_Listener listener(server_.port());
        ASSERT_TRUE(listener.listening());
        std::atomic<bool> stop{false};
        std::atomic<int> closed{0};
        std::thread closer;
        if (c.closes)
            closer = std::thread([&] {
                while (!stop)
                    if (listener.accept_and_close(20)) closed++;
            });
        const Cli_Run run = run_cli({"project-list"}, workspace_.root(), workspace_.home(), 60,
                                    {std::string(KEZ_TEST_CONNECT_LIMITS_VARIABLE) + "=1,0.1,3"});
        stop = true;
        if (closer.joinable()) closer.join();
        EXPECT_EQ(run.status, 1) << run.output;
        for (const std::string &line : {c.reason + " (attempt 1 of 3); connecting again in 0.1 s",
                                        c.reason + " (attempt 2 of 3); connecting again in 0.2 s",
                                        c.reason + "; gave up after 3 attempts"})
            EXPECT_TRUE(run.err.find(line) != std::string::npos) << line << "\n" << run.output;
        if (c.closes) {
            EXPECT_EQ(closed, 3);
        }
    }
}

TEST_F(Cli_Connect_Retry, AServerThatComesUpDuringTheBackoffServesTheCommand) {
    Retry_Listener listener(server_.port());
    ASSERT_TRUE(listener.listening());
    ASSERT_EQ(setenv(KEZ_TEST_CONNECT_LIMITS_VARIABLE, "10,0.25,8", 1), 0);
    Cli_Background run({"project-list"}, workspace_.root(), workspace_.home());
    unsetenv(KEZ_TEST_CONNECT_LIMITS_VARIABLE);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(listener.accept_and_close(30'000));
    listener.close_now();
    ASSERT_TRUE(server_.start());
    const int status = run.wait(60);
    const std::string output = run.output();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("The server closed the connection before answering (attempt 1 of 8); connecting again in "
                          "0.25 s"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("gave up"), std::string::npos) << output;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
}
