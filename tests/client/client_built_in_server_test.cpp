// A workspace's built-in server: refused on the command line; outside it, the real kez-cli started in
// ".kez_server/" from an argument vector, given time before the connection, started once, stopped by SIGINT when
// the client goes while the process goes on and left running when the process exits. Servers bind the loopback
// only (the bind-address seam) and are stopped by their pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "client_test_support.h"

namespace {

constexpr std::string_view REFUSAL =
    "Trying to run a client in cli mode with a built-in server, which is not supported. To proceed, move the "
    ".kez_server folder somewhere else and run the server on it, and only then execute your cli commands.";

// The arguments a process was started with.
std::vector<std::string> command_line(pid_t pid) {
    const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\0') continue;
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
    }
    return args;
}

// Ends a child of this process by its pid (SIGINT, SIGKILL after 10 s); whether SIGINT ended it (a server stopped
// by SIGINT exits with status 0).
bool stop_by_pid(pid_t pid) {
    kill(pid, SIGINT);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

// A client of a workspace whose `.kez_server/` exists, on a free port, outside the command line, with the built
// kez-cli as the program to start.
struct Built_In_Fixture {
    Hand_Client client{Kez_Connection_State::DISCONNECTED};
    std::string root = client.make_workspace();
    std::string folder = root + ".kez_server/";
    std::string port = std::to_string(free_loopback_port());

    Built_In_Fixture() {
        setenv("KEZ_TEST_BIND_ADDRESS", "127.0.0.1", 1);
        std::filesystem::create_directories(folder);
        client->port = port;
        app->mode = Kez_Mode::GUI;
        app->executable_path = KEZ_CLI_PATH;
    }
    std::string server_log() const { return read_file(folder + "logs/log.txt"); }
    bool server_has_a_log() const { return file_exists(folder + "logs/log.txt") && !server_log().empty(); }
};

} // namespace

TEST(Client_Built_In_Server, RefusedOnTheCommandLine) {
    Built_In_Fixture fixture;
    app->mode = Kez_Mode::CLI;
    Kez_Client &client = *fixture.client;
    kez_client_connect(client);
    EXPECT_TRUE(fixture.client.log.has(Kez_Log_Level::ERROR, REFUSAL)) << fixture.client.log.text();
    EXPECT_EQ(fixture.client.log.text().find("Connecting"), std::string::npos);
    EXPECT_EQ(client.connection.state, Kez_Connection_State::DISCONNECTED);
    EXPECT_EQ(client.workspace.server_process.pid, 0);
    EXPECT_FALSE(kez_client_is_built_in_server_running(client));
    EXPECT_TRUE(std::filesystem::is_empty(fixture.folder));
}

TEST(Client_Built_In_Server, NothingWithoutTheFolderOrAPort) {
    Built_In_Fixture fixture;
    Kez_Client &client = *fixture.client;
    client.port.clear();
    EXPECT_FALSE(kez_client_start_built_in_server(client));
    std::filesystem::remove(fixture.folder);
    client.port = fixture.port;
    EXPECT_FALSE(kez_client_has_built_in_server(client));
    EXPECT_FALSE(kez_client_start_built_in_server(client));
    EXPECT_TRUE(fixture.client.log.lines.empty()) << fixture.client.log.text();

    // A link in the folder's place is not a folder of the workspace.
    Temp_Dir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), fixture.root + ".kez_server");
    EXPECT_TRUE(kez_client_has_built_in_server(client));
    EXPECT_FALSE(kez_client_start_built_in_server(client));
    EXPECT_TRUE(fixture.client.log.has(Kez_Log_Level::ERROR, "Failed to launch built-in server"));
    EXPECT_EQ(client.workspace.server_process.pid, 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(Client_Built_In_Server, AFreshFolderGetsFiveSecondsAndSIGINTStopsIt) {
    Built_In_Fixture fixture;
    Kez_Client &client = *fixture.client;
    clock_set(timestamp_from_unix(1'700'000'000), 100);
    ASSERT_TRUE(kez_client_start_built_in_server(client));
    clock_release();
    const pid_t pid = client.workspace.server_process.pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fixture.client.log.has(Kez_Log_Level::INFO, "Starting built-in server at " + fixture.folder));
    EXPECT_TRUE(fixture.client.log.has(
        Kez_Log_Level::INFO, "Server doesn't have an ssl certificate yet, giving it 5s before connecting to it"))
        << fixture.client.log.text();
    EXPECT_EQ(client.time_can_reconnect, 105);
    EXPECT_EQ(command_line(pid),
              (std::vector<std::string>{KEZ_CLI_PATH, "server", "-path", "./", "-port", fixture.port, "-built_in",
                                        "1", "-allow_dv_upgrade", "1"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string() + "/", fixture.folder);

    // A second start finds it running.
    EXPECT_TRUE(kez_client_start_built_in_server(client));
    EXPECT_EQ(client.workspace.server_process.pid, pid);

    // Once its log exists its own signal handling is in place; then the client goes while the process goes on.
    ASSERT_TRUE(wait_until([&] { return fixture.server_has_a_log(); }, 60));
    fixture.client.log.clear();
    kez_client_destroy(fixture.client.client, false);
    EXPECT_TRUE(fixture.client.log.has(Kez_Log_Level::INFO, "Stopping built-in server at " + fixture.folder))
        << fixture.client.log.text();
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30));
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT))
        << status;
}

TEST(Client_Built_In_Server, AServerFolderGetsAQuarterSecondAndOutlivesAnExitingClient) {
    Built_In_Fixture fixture;
    Kez_Client &client = *fixture.client;
    // The folder becomes a server folder with its certificate: one run of the server there.
    const Tls_Test_Identity identity = tls_test_identity();
    std::filesystem::copy_file(identity.key_path, fixture.folder + "ssl_private_key.pem");
    std::filesystem::copy_file(identity.certificate_path, fixture.folder + "ssl_certificate.pem");
    {
        Process first_run;
        const std::vector<std::string> args = {KEZ_CLI_PATH, "server", "-path", fixture.folder, "-port",
                                               fixture.port, "-allow_non_empty_path", "true"};
        ASSERT_TRUE(process_start(&first_run, args));
        ASSERT_TRUE(wait_until([&] { return fixture.server_log().find("Listening on port") != std::string::npos; },
                               60));
        EXPECT_TRUE(stop_by_pid(first_run.pid));
        first_run.pid = 0;
        // That run's log says it listened until the next run moves it aside.
        std::filesystem::remove(fixture.folder + "logs/log.txt");
    }

    // Connecting starts the server and goes no further; once it runs, connecting opens the connection.
    clock_set(timestamp_from_unix(1'700'000'000), 100);
    kez_client_connect(client);
    clock_release();
    const pid_t pid = client.workspace.server_process.pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(client.time_can_reconnect, 100.25);
    EXPECT_EQ(fixture.client.log.text().find("ssl certificate"), std::string::npos);
    EXPECT_EQ(client.connection.state, Kez_Connection_State::DISCONNECTED);
    const std::string listening = "Listening on port '" + fixture.port + "'";
    ASSERT_TRUE(wait_until([&] { return fixture.server_log().find(listening) != std::string::npos; }, 60))
        << fixture.server_log();
    kez_client_connect(client);
    EXPECT_EQ(client.connection.state, Kez_Connection_State::CONNECTING);
    EXPECT_EQ(client.workspace.server_process.pid, pid);

    // The process exits: the server is left running.
    kez_client_destroy(fixture.client.client, true);
    EXPECT_EQ(kill(pid, 0), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    EXPECT_TRUE(stop_by_pid(pid));
    fixture.client.client.reset();
}
