// Protocol clients (the network layer's client side, over TLS) against a server in the test's own process, whose
// ticks run only when a client waits: what is in flight when a tick starts is exactly what the test sent. Covers a
// shutdown while another client still has requests queued (with and without abandoning them) and a paged answer
// over the wire with a request queued behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "log_capture.h"
#include "protocol_client.h"
#include "server_test_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

class Server_Clients : public Server_Test {
protected:
    void SetUp() override {
        Server_Test::SetUp();
        ASSERT_TRUE(start());
        capture_ = std::make_unique<Log_Capture>();
        client_app_ = std::make_unique<Client_App>();  // `app` is the clients' from here on
    }
    void TearDown() override {
        clients_.clear();
        client_app_.reset();
        capture_.reset();
        Server_Test::TearDown();
    }

    // One tick of the server, with `app` pointing at the server's record while it runs.
    void tick() {
        Kez_App *client = app;
        app = &app_;
        if (!exited_) {
            app_.frame_end_time = monotonic_seconds() + 0.01;
            Kez_Server_Update_Result result = kez_server_update(0.01f);
            exited_ = result.exit;
        }
        app = client;
    }
    // A client connected to the server whose waits tick it.
    Protocol_Client *connect() {
        clients_.push_back(std::make_unique<Protocol_Client>([this] { tick(); }));
        Protocol_Client *client = clients_.back().get();
        EXPECT_TRUE(client->connect(std::stoi(port_text_), folder_ + "ssl_certificate.pem"));
        return client;
    }
    // The first administrator and a NORMAL user, each logged in on a client of its own.
    void log_in_two_users() {
        admin_ = connect();
        ASSERT_EQ(Error::NONE, admin_->login("admin@kez.test"));
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "other@kez.test", "other", 0};
        ASSERT_EQ(Error::NONE, Protocol_Client::last(admin_->call(std::move(add))).error);
        other_ = connect();
        ASSERT_EQ(Error::NONE, other_->login("other@kez.test"));
    }
    // Sends what the client has queued without ticking the server.
    static void flush(Protocol_Client *client) { kez_connection_update(&client->connection()); }
    Kez_Server &server() { return *app_.server; }

    std::unique_ptr<Log_Capture> capture_;
    std::unique_ptr<Client_App> client_app_;
    std::vector<std::unique_ptr<Protocol_Client>> clients_;
    Protocol_Client *admin_ = nullptr;
    Protocol_Client *other_ = nullptr;
    bool exited_ = false;
};

} // namespace

TEST_F(Server_Clients, ShutdownWaitsForTheRequestsAnotherClientHasQueued) {
    log_in_two_users();
    // Three requests of the other client and the administrator's shutdown reach the server before its next tick.
    std::vector<uint64_t> queued;
    for (int i = 0; i < 3; i++) {
        Kez_Command_Request read = protocol_request(Type::SERVER_CONFIG);
        read.data.server_config.is_reading = true;
        queued.push_back(other_->send(std::move(read)));
    }
    const uint64_t shutdown = admin_->send(protocol_request(Type::SHUTDOWN));
    flush(other_);
    flush(admin_);

    EXPECT_EQ(Error::NONE, Protocol_Client::last(admin_->wait_for(shutdown)).error);
    for (uint64_t id : queued) {
        std::vector<Kez_Command_Response> answer = other_->wait_for(id, 10);
        ASSERT_EQ(1u, answer.size()) << id;
        EXPECT_EQ(Error::NONE, answer[0].error);
        EXPECT_EQ(server().config.port, answer[0].data.server_config.config.port);
    }
    ASSERT_EQ(1u, other_->received(Kez_Notification_Type::SHUTTING_DOWN).size());
    const Kez_Notification_Shutting_Down &notice =
        other_->received(Kez_Notification_Type::SHUTTING_DOWN)[0]->data.shutting_down;
    EXPECT_EQ(admin_->user_id(), notice.user_id);
    EXPECT_FALSE(notice.abort_pending_requests);
    EXPECT_FALSE(notice.restarting);
    EXPECT_TRUE(admin_->received(Kez_Notification_Type::SHUTTING_DOWN).empty());

    // Both connections end and the server with them.
    other_->pump_until([&] { return other_->is_closed() && exited_; }, 10);
    EXPECT_TRUE(exited_);
    EXPECT_TRUE(other_->is_closed());
    EXPECT_EQ(0, other_->out_of_order_responses);
    EXPECT_TRUE(capture_->has(Kez_Log_Level::INFO, "Server shutting down")) << capture_->text();
    const int64_t shutdown_line = capture_->index_of(Kez_Log_Level::DEBUG, "[conn:1] Server is being shutdown by admin");
    ASSERT_GE(shutdown_line, 0) << capture_->text();
    // Every queued request is finished after the shutdown was recorded.
    for (uint64_t id : queued) {
        bool after = false;
        for (size_t i = static_cast<size_t>(shutdown_line); i < capture_->lines.size(); i++)
            after = after || capture_->lines[i].starts_with(tprint("[conn:2] Finished processing % (SERVER_CONFIG)", id));
        EXPECT_TRUE(after) << id;
    }
}

TEST_F(Server_Clients, AnAbortingShutdownEndsInTheNextPass) {
    log_in_two_users();
    std::vector<uint64_t> queued;
    for (int i = 0; i < 3; i++) queued.push_back(other_->send(protocol_request(Type::LOGOUT)));
    Kez_Command_Request shutdown = protocol_request(Type::SHUTDOWN);
    shutdown.data.shutdown.abort_pending_requests = true;
    admin_->send(std::move(shutdown));
    flush(other_);
    flush(admin_);

    // The pass that answers the shutdown ends the server, queued requests or not.
    for (int i = 0; i < 100 && !exited_ && app_.server->shutdown_request.type == Kez_Server_Shutdown_Type::NONE; i++)
        tick();
    EXPECT_TRUE(exited_);
    EXPECT_TRUE(app_.server->client_connections.empty());
    // The other client got at most the one request its connection's last pass answered.
    other_->pump_until([&] { return other_->is_closed(); }, 10);
    EXPECT_TRUE(other_->is_closed());
    int answered = 0;
    for (uint64_t id : queued) answered += other_->is_finished(id) ? 1 : 0;
    EXPECT_LE(answered, 1);
}

TEST_F(Server_Clients, PagedAnswerOverTheWireHoldsUpTheNextRequest) {
    log_in_two_users();
    // About 300 KB of admin log: several pages.
    for (int i = 0; i < 3000; i++) {
        Kez_Admin_Action action = kez_admin_action(1, Kez_Admin_Action_Type::WHITELIST_ADD);
        action.data.whitelist_add.ip = std::string(70, static_cast<char>('a' + i % 26));
        server().admin_log.actions.push_back(std::move(action));
    }
    const int64_t total = static_cast<int64_t>(server().admin_log.actions.size());
    const uint64_t sync = other_->send(protocol_request(Type::ADMIN_LOG_SYNC));
    const uint64_t logout = other_->send(protocol_request(Type::LOGOUT));

    std::vector<Kez_Command_Response> pages = other_->wait_for(sync);
    ASSERT_GE(pages.size(), 5u);
    int64_t received = 0;
    for (const Kez_Command_Response &page : pages) {
        EXPECT_EQ(sync, page.request_id);
        EXPECT_EQ(Error::NONE, page.error);
        received += static_cast<int64_t>(page.data.admin_log_sync.actions.size());
    }
    EXPECT_EQ(total, received);
    EXPECT_EQ(Error::NONE, Protocol_Client::last(other_->wait_for(logout)).error);
    EXPECT_EQ(0, other_->out_of_order_responses);
    EXPECT_EQ(0, other_->corrupt_frames);
    EXPECT_GT(other_->largest_frame, 60000);
    EXPECT_LE(other_->largest_frame, KEZ_NETWORK_MESSAGE_MAX_SIZE);
}
