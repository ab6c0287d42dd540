// A hostile or broken server played by a test on loopback, for the real kez-cli: one connection's TLS handshake with
// the test identity, the bot's login, then a test function fills every other answer (and may send a notification
// just before it). See tests/cli/cli_hostile_server_e2e_test.cpp.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "loopback.h"
#include "test_support.h"
#include "tls_test_identity.h"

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
    // Sent just before every answer that `answer` fills (the login's are left alone), when set.
    void notify_before_each_answer(Kez_Notification notification) { notification_ = std::move(notification); }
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
        connection_->monotonic_connected = monotonic_seconds();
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
            if (notification_) {
                Kez_Notification notification = *notification_;
                kez_connection_push_notification(connection_.get(), &notification);
            }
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
    std::optional<Kez_Notification> notification_;
};

// An admin log of one project with one branch: the client then syncs that project.
inline void hostile_one_project_log(Kez_Admin_Log_Sync_Response &log) {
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

