// The real kez-cli against a hostile server played by the test on loopback: it logs the bot in, then answers the
// admin-log and project syncs with ids and counts past anything it sent. The command ends by itself, promptly, with
// an ERROR naming the field and status 1: no crash, no unbounded allocation, no wait for parts that never come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_Vault.h"
#include "cli_harness.h"
#include "loopback.h"
#include "test_support.h"
#include "tls_test_identity.h"

namespace {

using Hostile_Answer = std::function<void(Kez_Command_Response &)>;

// One connection's server: the TLS handshake, the bot's login, then `answer` fills each other response.
class Hostile_Server {
public:
    Hostile_Server() {
        const Tls_Test_Identity identity = tls_test_identity();
        saved_ = app;
        app = &app_;
        app_.app_data_path = folder_.path();
        ready_ = kez_network_init(&app_.network, KEZ_NETWORK_SERVER_LABEL, identity.key_path,
                                  identity.certificate_path);
        Kez_Listen_Result listening = kez_network_listen("0", /*use_ipv6=*/false);
        ready_ = ready_ && listening.error == 0;
        server_.listen_socket = std::move(listening.socket);
        port_ = loopback_bound_port(server_.listen_socket.handle);
    }
    ~Hostile_Server() {
        kez_connection_destroy(connection_);
        kez_network_close(&server_.listen_socket);
        app = saved_;
    }
    Hostile_Server(const Hostile_Server &) = delete;
    Hostile_Server &operator=(const Hostile_Server &) = delete;

    bool ready() const { return ready_; }
    const std::string &port() const { return port_; }

    // Serves one client until it goes away (30 s at most); the requests' types in the order they came.
    std::vector<Kez_Command_Type> serve(const Hostile_Answer &answer) {
        std::vector<Kez_Command_Type> seen;
        Kez_Socket accepted;
        if (!loopback_wait_for([&] { return kez_network_accept(&server_, &accepted); }, {server_.listen_socket.handle}))
            return seen;
        connection_ = kez_connection_create();
        connection_->id = 1;
        connection_->socket = std::move(accepted);
        connection_->time_connected = timestamp_now();
        connection_->state = Kez_Connection_State::CONNECTING;
        if (kez_network_setup_ssl(&app_.network, &connection_->socket, Kez_Network_Role::SERVER).error != 0)
            return seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline &&
               connection_->state != Kez_Connection_State::DISCONNECTED) {
            kez_connection_update(connection_.get());
            Kez_Network_Message message;
            if (kez_network_message_deserialize(connection_.get(), &message) !=
                Kez_Network_Message_Result::DESERIALIZED) {
                kez_network_message_reset(message);
                pollfd polled = {connection_->socket.handle, POLLIN, 0};
                poll(&polled, 1, 10);
                continue;
            }
            if (message.type == Kez_Network_Message_Type::REQUEST) {
                seen.push_back(message.request.type);
                respond(message.request, answer);
            }
            kez_network_message_reset(message);
        }
        return seen;
    }

private:
    void respond(const Kez_Command_Request &request, const Hostile_Answer &answer) {
        Kez_Command_Response response;
        response.request_id = request.id;
        response.type = request.type;
        if (request.type == Kez_Command_Type::LOGIN_START) {
            response.data.login_start.user_id = KEZ_BOT_USER_ID;
            response.data.login_start.server_uid = 0x5eed;
            response.data.login_start.login_type = Kez_Login_Type::BOT_TOKEN;
        } else if (request.type == Kez_Command_Type::LOGIN) {
            response.data.login.time_expires = timestamp_add_seconds(timestamp_now(), 3600);
            connection_->state = Kez_Connection_State::AUTHENTICATED;
        } else {
            answer(response);
        }
        kez_connection_push_response(connection_.get(), &response);
        kez_connection_update(connection_.get());
    }

    Temp_Dir folder_;
    Kez_App app_;
    Kez_App *saved_ = nullptr;
    bool ready_ = false;
    Kez_Server server_;
    std::string port_;
    std::unique_ptr<Kez_Connection> connection_;
};

// An admin log of one project with one branch: the client then syncs that project.
void hostile_one_project_log(Kez_Admin_Log_Sync_Response &log) {
    Kez_Admin_Action project;
    project.type = Kez_Admin_Action_Type::PROJECT_ADD;
    project.data.project_add.id = 1;
    project.data.project_add.name = "alpha";
    Kez_Admin_Action branch;
    branch.type = Kez_Admin_Action_Type::BRANCH_ADD;
    branch.data.branch_add.project_id = 1;
    branch.data.branch_add.branch_data.id = 1;
    branch.data.branch_add.branch_data.name = "dev";
    log.actions = {project, branch};
    log.server_actions_count = 2;
}

struct Hostile_Case {
    const char *what;
    Hostile_Answer answer;
    const char *error;
};

} // namespace

TEST(Cli_Hostile_Server, FarIdsAndCountsEndTheCommandWithAnErrorNamingTheField) {
    const std::vector<Hostile_Case> cases = {
        {"a huge admin log count",
         [](Kez_Command_Response &response) {
             if (response.type == Kez_Command_Type::ADMIN_LOG_SYNC)
                 response.data.admin_log_sync.server_actions_count = int64_t{1} << 40;
         },
         "The server sent admin log count 1099511627776, beyond the 0 actions held, with no action in its answer"},
        {"a far asset path id",
         [](Kez_Command_Response &response) {
             if (response.type == Kez_Command_Type::ADMIN_LOG_SYNC) hostile_one_project_log(response.data.admin_log_sync);
             if (response.type == Kez_Command_Type::PROJECT_SYNC)
                 response.data.project_sync.asset_paths.push_back({0xFFFFFFF0u, 0, "evil.txt"});
         },
         "The server sent asset path id 4294967280, beyond the 0 asset paths held and the 1 in its answer"},
    };
    for (const Hostile_Case &hostile : cases) {
        SCOPED_TRACE(hostile.what);
        Hostile_Server server;
        ASSERT_TRUE(server.ready());
        Cli_Workspace workspace;
        Cli_Background run({"init-bot", "-token", kez_bot_token_tprint(0x1234'5678'9abc'def0), "-host",
                            "127.0.0.1:" + server.port()},
                           workspace.root(), workspace.home());
        ASSERT_TRUE(run.started());
        const std::vector<Kez_Command_Type> seen = server.serve(hostile.answer);
        const int status = run.wait(10);
        const std::string output = run.output();
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(hostile.error), std::string::npos) << output;
        EXPECT_NE(std::find(seen.begin(), seen.end(), Kez_Command_Type::ADMIN_LOG_SYNC), seen.end()) << output;
    }
}
