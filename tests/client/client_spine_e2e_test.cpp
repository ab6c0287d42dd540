// The workspace client as a command runs it (tests/tools/client_driver), against the real server: the first
// administrator's setup on a terminal, a later run on the saved token, two clients on one workspace, and commands that
// must end by themselves when their server goes away, is not there, or is not the one the workspace trusts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "client_test_support.h"
#include "pty_session.h"
#include "server_process.h"
#include "test_support.h"
#include "tls_test_identity.h"

namespace {

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
const std::string PROMPT = "Password (min 8 characters):";
const std::string CONFIRM = "Confirm Password:";
const std::string PASSWORD = "kez-spine-e2e-password";
const std::string ADMIN = "admin@kez.test";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// A workspace folder and the HOME its commands run with.
class Driver_Workspace {
public:
    Driver_Workspace() {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(root_);
    }
    const std::string &root() const { return root_; }
    std::string home_env() const { return "HOME=" + home_; }
    std::string cfg() const { return read_file(root_ + ".kez/workspace.cfg"); }

    // The driver on a pseudo-terminal (which the password prompt needs).
    void start(Pty_Session &pty, const std::vector<std::string> &args) {
        std::vector<std::string> all = {root_};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(pty.start(DRIVER, all, root_, {home_env()}));
    }
    // The driver with standard input on /dev/null: a password prompt would end it with status 1.
    Run_Result run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {root_};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(DRIVER, all, root_, {home_env()});
    }
    // Logs the first administrator in, which sets the workspace up for the server.
    void set_up(const Server_Process &server) {
        Pty_Session pty;
        start(pty, {"setup", "-email", ADMIN, "-host", "127.0.0.1:" + server.port_text()});
        for (const std::string &prompt : {PROMPT, CONFIRM}) {
            ASSERT_NE(pty.wait_for(prompt), std::string::npos) << pty.output();
            pty.type(PASSWORD + "\r");
        }
        ASSERT_EQ(pty.wait_exit(), 0) << pty.output();
        setup_output = pty.output();
    }

    std::string setup_output;

private:
    Temp_Dir dir_;
    std::string home_ = dir_.path() + "home";
    std::string root_ = dir_.path() + "ws/";
};

// A command whose server is gone or refused ends at once, without the reconnections a server that stops answering
// gets (after 1, 2 and 4 s): well within the 7 s those would take, whatever the load on the machine.
constexpr double NO_RETRIES_SECONDS = 5.0;

TEST(Client_Spine_E2e, SetupThenConnectOnTheSavedToken) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Driver_Workspace ws;
    ws.set_up(server);
    EXPECT_NE(ws.setup_output.find("Connected\r\n"), std::string::npos) << ws.setup_output;
    EXPECT_EQ(ws.setup_output.find("[ERROR]"), std::string::npos) << ws.setup_output;
    EXPECT_EQ(ws.setup_output.find("Couldn't process"), std::string::npos) << ws.setup_output;
    EXPECT_EQ(ws.setup_output.find(PASSWORD), std::string::npos);
    EXPECT_EQ(test_file_mode(ws.root() + ".kez/workspace.cfg"), 0600u);
    EXPECT_EQ(test_file_mode(ws.root() + ".kez"), 0700u);
    EXPECT_EQ(ws.cfg().find("server_uid = 0\n"), std::string::npos) << ws.cfg();

    const auto start = std::chrono::steady_clock::now();
    Run_Result again = ws.run({"connect"});
    EXPECT_EQ(again.exit_status, 0) << again.output << again.errors;
    EXPECT_NE(again.errors.find("Connected"), std::string::npos) << again.errors;  // progress: standard error
    EXPECT_EQ(again.output.find("Password"), std::string::npos) << again.output;
    EXPECT_LT(seconds_since(start), 10);
}

TEST(Client_Spine_E2e, ServerLostWhileRequestsWaitEndsTheCommand) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Driver_Workspace ws;
    ws.set_up(server);

    Pty_Session pty;
    ws.start(pty, {"queue-test", "2", "-offline", "1", "-hold", "1"});
    ASSERT_NE(pty.wait_for("queue-test: step online 1"), std::string::npos) << pty.output();
    kill(server.pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(pty.wait_exit(10), 0) << pty.output();
    EXPECT_LT(seconds_since(killed), NO_RETRIES_SECONDS);
    server.stop();
    const std::string &output = pty.output();
    EXPECT_NE(output.find("Disconnected from server"), std::string::npos) << output;
    EXPECT_EQ(count_of(output, "Not connected to the server, dropping queued request"), 2u) << output;
    EXPECT_NE(output.find("queue-test: step offline 3"), std::string::npos) << output;
}

TEST(Client_Spine_E2e, NoServerOrAnUntrustedOneEndsTheCommand) {
    Driver_Workspace ws;
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    ws.set_up(server);
    server.stop();

    // Nobody listens.
    auto start = std::chrono::steady_clock::now();
    Run_Result nobody = ws.run({"queue-test", "1"});
    EXPECT_EQ(nobody.exit_status, 0) << nobody.output;
    EXPECT_LT(seconds_since(start), NO_RETRIES_SECONDS) << nobody.output;
    EXPECT_NE(nobody.errors.find("Not connected to the server, dropping queued request SERVER_STATS (id: 1)"),
              std::string::npos)
        << nobody.errors;

    // Another server on the workspace's port, with another certificate: refused before any login.
    Server_Process impostor(false);
    const Tls_Test_Identity identity = tls_test_identity();
    std::filesystem::copy_file(identity.key_path, impostor.folder() + "ssl_private_key.pem");
    std::filesystem::copy_file(identity.other_certificate_path, impostor.folder() + "ssl_certificate.pem");
    ASSERT_TRUE(impostor.start({"server", "-path", impostor.folder(), "-port", server.port_text(),
                                "-allow_non_empty_path", "true"},
                               server.port()))
        << impostor.console();
    start = std::chrono::steady_clock::now();
    Run_Result refused = ws.run({"queue-test", "1"});
    EXPECT_LT(seconds_since(start), NO_RETRIES_SECONDS) << refused.output;
    EXPECT_EQ(refused.exit_status, 0) << refused.output;
    EXPECT_NE(refused.errors.find("presented a certificate"), std::string::npos) << refused.errors;
    EXPECT_EQ(refused.output.find("Password"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Connected"), std::string::npos) << refused.output;
}

TEST(Client_Spine_E2e, SecondClientOnTheWorkspaceWaitsForTheLogThenGivesUp) {
    Driver_Workspace ws;
    ASSERT_EQ(ws.run({"queue-test", "0", "-connect", "0"}).exit_status, 0);
    const std::string logs = ws.root() + ".kez/logs";
    auto hold = [&] {
        int fd = open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    };

    // Held throughout: status 1 after the retries, which take 1.6 s; the bound above leaves the process's own start
    // and end room on a loaded machine (3.4 s was seen) and still ends a command that retries on and on.
    int fd = hold();
    auto start = std::chrono::steady_clock::now();
    Run_Result held = ws.run({"queue-test", "0", "-connect", "0"});
    const double waited = seconds_since(start);
    EXPECT_EQ(held.exit_status, 1) << held.output;
    EXPECT_GE(waited, 1.5);
    EXPECT_LT(waited, 8.0);
    EXPECT_NE(held.errors.find("Will retry to open log for a bit..."), std::string::npos) << held.errors;
    EXPECT_NE(held.errors.find("Are you sure you don't have another Kez client running on " + ws.root() + "?"),
              std::string::npos)
        << held.errors;

    // Let go after 0.5 s: the retries get it.
    Pty_Session pty;
    ws.start(pty, {"queue-test", "0", "-connect", "0"});
    ASSERT_NE(pty.wait_for("Will retry to open log for a bit..."), std::string::npos) << pty.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(fd);
    EXPECT_EQ(pty.wait_exit(10), 0) << pty.output();
    EXPECT_EQ(pty.output().find("Are you sure"), std::string::npos) << pty.output();
}

} // namespace
