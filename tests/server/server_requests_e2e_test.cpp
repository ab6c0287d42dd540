// The real `kez-cli server` in a folder of its own, driven by protocol clients over TLS on the loopback address: the
// first administrator's login and what it leaves in the folder, notifications among three clients, a paged sync, the
// shutdown that stops the server with exit status 0, and a restart that leaves a new process on the same port. Every
// process is stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Notification.h"
#include "protocol_client.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

// The arguments a process was started with, from /proc.
std::vector<std::string> command_line_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::vector<std::string> args;
    std::string arg;
    for (char c : bytes.str()) {
        if (c != '\0') {
            arg.push_back(c);
            continue;
        }
        args.push_back(arg);
        arg.clear();
    }
    return args;
}

bool is_running(pid_t pid) { return kill(pid, 0) == 0; }

class Server_Requests_E2E : public testing::Test {
protected:
    Client_App client_app_;
    Running_Server server_;
};

} // namespace

TEST_F(Server_Requests_E2E, FirstAdministratorThreeClientsAndShutdown) {
    ASSERT_TRUE(server_.start()) << server_.process().log();
    const std::string folder = server_.process().folder();
    Protocol_Client &a = server_.admin();
    EXPECT_EQ(1u, a.user_id());
    EXPECT_EQ(Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, a.login_start.login_type);
    for (const char *file : {"project.db", "1/cl.db", "1/branch.db", "1/1/branch_info", "admin_log.db"})
        EXPECT_TRUE(file_exists(folder + file)) << file;

    std::unique_ptr<Protocol_Client> b = server_.connect_user("b@kez.test");
    std::unique_ptr<Protocol_Client> c = server_.connect_user("c@kez.test");
    ASSERT_TRUE(b && c);
    // B heard of C's addition; only what follows counts below.
    ASSERT_TRUE(b->pump_until([&] { return !b->received(Kez_Notification_Type::ADMIN_LOG_CHANGED).empty(); }, 10));
    b->notifications.clear();

    // A project made by A reaches B and C with A's id, never A.
    Kez_Command_Request add = protocol_request(Type::PROJECT_ADD);
    add.data.project_add.project.name = "beta";
    Kez_Command_Response added = Protocol_Client::last(a.call(std::move(add)));
    ASSERT_EQ(Error::NONE, added.error);
    EXPECT_EQ(2u, added.data.project_add.project_id);
    for (Protocol_Client *other : {b.get(), c.get()}) {
        ASSERT_TRUE(other->pump_until(
            [&] { return !other->received(Kez_Notification_Type::ADMIN_LOG_CHANGED).empty(); }, 10));
        std::vector<const Kez_Notification *> heard = other->received(Kez_Notification_Type::ADMIN_LOG_CHANGED);
        ASSERT_EQ(1u, heard.size());
        EXPECT_EQ(a.user_id(), heard[0]->data.admin_log_changed.user_id);
    }
    // What B and C got has surely reached A too, had it been sent there.
    a.pump_until([] { return false; }, 0.2);
    EXPECT_TRUE(a.received(Kez_Notification_Type::ADMIN_LOG_CHANGED).empty());

    // B catches up with the admin log: two USER_ADD of the administrator and the bot, alpha and dev, B, C, beta
    // and its dev.
    std::vector<Kez_Command_Response> pages = b->call(protocol_request(Type::ADMIN_LOG_SYNC));
    ASSERT_EQ(1u, pages.size());
    const Kez_Admin_Log_Sync_Response &sync = pages[0].data.admin_log_sync;
    EXPECT_EQ(8, sync.server_actions_count);
    ASSERT_EQ(8u, sync.actions.size());
    EXPECT_EQ(Kez_Admin_Action_Type::PROJECT_ADD, sync.actions[6].type);
    EXPECT_EQ("beta", sync.actions[6].data.project_add.name);
    EXPECT_LE(b->largest_frame, KEZ_NETWORK_MESSAGE_MAX_SIZE);

    // The administrator's shutdown: B and C are told, the server ends with status 0 and its statistics.
    EXPECT_EQ(0, server_.stop());
    for (Protocol_Client *other : {b.get(), c.get()}) {
        other->pump_until([&] { return other->is_closed(); }, 10);
        EXPECT_EQ(1u, other->received(Kez_Notification_Type::SHUTTING_DOWN).size());
    }
    // The log, complete now.
    const std::string log = server_.process().log();
    for (const char *line : {"[conn:1] No users yet, adding [email:admin@kez.test] and promoting to Admin",
                             "[conn:1] Creating default project 'alpha' for convenience", "[conn:1] Created project alpha",
                             "[conn:1] Created branch alpha:dev", "Server shutting down"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    const std::string console = server_.process().console();
    for (const char *line : {"Average FPS: ", "Average Frame Time: ", "Average Update Time: ", "Average Render Time: ",
                             "Highest Water Mark: "})
        EXPECT_NE(std::string::npos, console.find(line)) << line << "\n" << console;
}

TEST_F(Server_Requests_E2E, RestartLeavesANewServerOnTheSamePort) {
    ASSERT_TRUE(server_.start()) << server_.process().log();
    const std::vector<std::string> arguments = server_.process().arguments();
    const int port = server_.process().port();

    Kez_Command_Request restart = protocol_request(Type::SHUTDOWN);
    restart.data.shutdown = {true, true};
    server_.admin().send(std::move(restart));
    const auto asked = std::chrono::steady_clock::now();
    server_.admin().pump_until([&] { return server_.admin().is_closed(); }, 10);
    EXPECT_EQ(0, server_.process().wait_for_exit(10));

    // The new process waits 5 s, then listens on the same port with a log of its own.
    const std::string listening = "Listening on port '" + std::to_string(port) + "' (IPv4)";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = server_.process().log();
            return log.find(listening) != std::string::npos && log.find("Server restarting") == std::string::npos;
        },
        30))
        << server_.process().log();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_GE(seconds, 4.5);

    std::unique_ptr<Protocol_Client> admin = server_.connect();
    ASSERT_TRUE(admin);
    ASSERT_EQ(Error::NONE, admin->login(RUNNING_SERVER_ADMIN_EMAIL));
    Kez_Command_Response stats = Protocol_Client::last(admin->call(protocol_request(Type::SERVER_STATS)));
    ASSERT_EQ(Error::NONE, stats.error);
    const pid_t pid = static_cast<pid_t>(stats.data.server_stats.stats.process_id);
    ASSERT_GT(pid, 0);
    std::vector<std::string> expected = {KEZ_CLI_PATH};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    expected.push_back("-wait");
    expected.push_back("5");
    EXPECT_EQ(expected, command_line_of(pid));

    Kez_Command_Request shutdown = protocol_request(Type::SHUTDOWN);
    shutdown.data.shutdown.abort_pending_requests = true;
    admin->send(std::move(shutdown));
    admin->pump_until([&] { return admin->is_closed(); }, 10);
    if (!wait_until([&] { return !is_running(pid); }, 10)) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the restarted server did not stop";
    }
}
