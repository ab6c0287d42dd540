// The dispatcher of a server in the test's own process (kez_server_init on a temporary folder, its clock set and
// running), with connections made by hand and put in the server's list: a state, a user, a peer address and rings of
// their own, without a socket (a tick would find them broken). A test queues a request on such a connection, hands it to kez_server_handle_request and reads back, frame
// by frame, what the server wrote into the connection's send ring (responses and notifications).
//
// Every credential a test makes is watched as in Server_Admin_Test: none may reach a log line.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Server_Workers.h"
#include "Kez_Vault.h"
#include "server_admin_fixture.h"

class Server_Dispatch_Test : public Server_Admin_Test {
protected:
    void SetUp() override {
        Server_Admin_Test::SetUp();
        if (start_in_set_up_) {
            ASSERT_TRUE(start_server()) << start_log();
        }
    }

    // Starts the server and sets a running clock (the dispatcher stamps requests with the monotonic time, which must
    // not be 0). Tests that prepare the folder first clear `start_in_set_up_` in their constructor.
    bool start_server() {
        if (!start()) return false;
        clock_set_running(timestamp_now(), 1000);
        return true;
    }

    // A user added as an administrator's connection would add it; its id. The first one brings the bot user.
    // Ports of the configuration are set by the tests: the server listens on the port "0" the system picks.
    uint32_t add_user(Kez_User_Role role, const std::string &email) {
        Kez_Connection nobody;
        Kez_User_Data data{0, role, email, email.substr(0, email.find('@')), 0};
        Kez_Server_Add_User_Result added = kez_server_add_user(&server(), &nobody, data);
        EXPECT_EQ(Kez_Command_Error::NONE, added.error) << email;
        return added.user_id;
    }
    void set_role(uint32_t user_id, Kez_User_Role role) { kez_user_db_get(server().user_db, user_id)->data.role = role; }

    // A connection in `state`, bound to `user_id`, from `host`, with send and receive rings; logged in with a valid
    // login token when AUTHENTICATED as a person and `with_token` (the bot user has none: its requests carry the bot
    // token).
    Kez_Connection *open(Kez_Connection_State state, uint32_t user_id = 0, const std::string &host = "127.0.0.1",
                         bool with_token = true) {
        // In the server's list, where the senders of notifications find it.
        server().client_connections.push_back(kez_connection_create());
        Kez_Connection *connection = server().client_connections.back().get();
        connection->id = ++last_connection_id_;
        connection->state = state;
        connection->user_id = user_id;
        connection->socket.host = host;
        connection->time_connected = timestamp_now();
        connection->monotonic_connected = monotonic_seconds();
        connection->time_last_heartbeat = timestamp_now();
        connection->monotonic_last_heartbeat = monotonic_seconds();
        kez_network_allocate_buffers(&connection->socket);
        if (with_token && state == Kez_Connection_State::AUTHENTICATED && user_id != 0 && user_id != KEZ_BOT_USER_ID)
            tokens_[connection] = issue_token(user_id, 0x6d00 + connection->id);
        return connection;
    }
    // A login token of the user for a machine, stored in the vault as a LOGIN would store it; the form a client sends.
    Kez_Auth_Token issue_token(uint32_t user_id, uint64_t machine_id, double lifetime_seconds = 86400) {
        Kez_User_Auth *auth = kez_vault_add(server().vault, user_id);
        Kez_Auth_Token token{machine_id, test_password(1000 + machine_id), timestamp_add_seconds(timestamp_now(), lifetime_seconds)};
        watch(token.hash);
        kez_user_auth_add_or_replace_token(*auth, token);
        return token;
    }
    Kez_Auth_Token &token_of(Kez_Connection *connection) { return tokens_[connection]; }

    // A request of `type` under the next id, carrying the connection's login token.
    Kez_Command_Request request(Kez_Connection *connection, Kez_Command_Type type) {
        Kez_Command_Request request;
        request.id = ++last_request_id_;
        request.type = type;
        request.auth_token = tokens_[connection];
        request.time_created = monotonic_seconds();
        return request;
    }

    // Queues the request on the connection and runs the dispatcher once; what the connection was sent.
    std::vector<Kez_Network_Message> dispatch(Kez_Connection *connection, Kez_Command_Request request) {
        connection->requests.push(std::move(request));
        return pass(connection);
    }
    // One more call of the dispatcher for the request at the head; what the connection was sent. With the worker
    // pool running (a test starts it), the results the request waits for are applied first, as the tick would.
    std::vector<Kez_Network_Message> pass(Kez_Connection *connection) {
        await_workers(connection);
        kez_server_handle_request(&server(), connection);
        return sent(connection);
    }
    // Applies the worker pool's results until none is pending for the connection (at most 30 s).
    void await_workers(Kez_Connection *connection) {
        if (!server().workers) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connection->worker_tasks_pending > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd wake{kez_server_workers_wake_handle(*server().workers), POLLIN, 0};
            ::poll(&wake, 1, 1000);
            kez_server_apply_worker_results(&server());
        }
        EXPECT_EQ(0, connection->worker_tasks_pending);
    }
    // The one response of a dispatch; notifications sent with it are dropped.
    Kez_Command_Response answer(Kez_Connection *connection, Kez_Command_Request request) {
        std::vector<Kez_Network_Message> messages = dispatch(connection, std::move(request));
        Kez_Command_Response response;
        int responses = 0;
        for (Kez_Network_Message &message : messages)
            if (message.type == Kez_Network_Message_Type::RESPONSE) {
                response = std::move(message.response);
                responses++;
            }
        EXPECT_EQ(1, responses);
        return response;
    }

    // Every frame written into the connection's send ring since the last look, decoded; each one checked to be
    // whole and within one message.
    std::vector<Kez_Network_Message> sent(Kez_Connection *connection) {
        Kez_Network_Buffer &out = connection->socket.outgoing_buffer;
        Kez_Network_Buffer &in = connection->socket.incoming_buffer;
        while (out.length > 0) {
            std::span<const uint8_t> piece =
                kez_network_buffer_peek(&out, KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE, connection->socket.continuous_buffer);
            EXPECT_TRUE(kez_network_buffer_write(&in, piece));
            kez_network_buffer_consume(&out, static_cast<int64_t>(piece.size()));
        }
        std::vector<Kez_Network_Message> messages;
        for (;;) {
            Kez_Network_Message message;
            Kez_Network_Message_Result result = kez_network_message_deserialize(connection, &message);
            if (result == Kez_Network_Message_Result::NOTHING_DESERIALIZED) break;
            EXPECT_EQ(Kez_Network_Message_Result::DESERIALIZED, result);
            if (result != Kez_Network_Message_Result::DESERIALIZED) break;
            messages.push_back(std::move(message));
        }
        EXPECT_EQ(0, in.length) << "a frame was left incomplete";
        return messages;
    }
    // The notifications among messages.
    static std::vector<Kez_Notification> notifications_in(std::vector<Kez_Network_Message> messages) {
        std::vector<Kez_Notification> notifications;
        for (Kez_Network_Message &message : messages)
            if (message.type == Kez_Network_Message_Type::NOTIFICATION)
                notifications.push_back(std::move(message.notification));
        return notifications;
    }

    // The admin log's actions as their types, in order.
    std::vector<Kez_Admin_Action_Type> admin_action_types() {
        std::vector<Kez_Admin_Action_Type> types;
        for (const Kez_Admin_Action &action : server().admin_log.actions) types.push_back(action.type);
        return types;
    }

    bool start_in_set_up_ = true;
    std::map<Kez_Connection *, Kez_Auth_Token> tokens_;
    uint64_t last_request_id_ = 0;
};
