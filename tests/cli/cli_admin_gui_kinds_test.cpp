// The administration operations that only the graphical client queues, tried in this process on a real client of
// ada's workspace (cli_admin_support.h), logged in with her saved login and ticked here against the real server.
#include <memory>

#include "Kez_App_Data.h"
#include "Kez_Firewall.h"
#include "cli_admin_support.h"
#include "client_ticks.h"
#include "log_capture.h"

namespace {

class Admin_Gui_Kinds : public Admin_Server {
protected:
    // ada's client in this process: the application folder of her HOME (its saved login and trusted certificate)
    // and the machine id a command of hers would have, then her workspace, connected and synced.
    void start_client() {
        app->app_data_path = kez_app_folder_path(ada_.home(), "");
        app->machine_id = kez_generate_fingerprint_hash(app->app_data_path);
        kez_app_load_login_db(app);
        client_ = kez_client_create_from_workspace(ada_.root(), false, Kez_Logger_Output::NONE, nullptr, true, true);
        ASSERT_TRUE(client_);
        ASSERT_TRUE(settle()) << log_.text();
        ASSERT_EQ(client_->connection.state, Kez_Connection_State::AUTHENTICATED) << log_.text();
        log_.clear();
    }
    void TearDown() override {
        if (client_) kez_client_destroy(client_, false);
    }

    void tick() { tick_client(*client_); }
    template <class Condition>
    bool tick_until(Condition condition, double seconds = 60) {
        return tick_client_until(*client_, condition, seconds);
    }
    // Ticks until nothing is queued, pending or awaiting its answer, after the connection is up.
    bool settle() {
        return tick_until([&] {
            return client_->connection.state == Kez_Connection_State::AUTHENTICATED &&
                   client_->request_queue.requests.empty() && client_->requests.entries.empty() &&
                   client_->connection.requests.count == 0;
        });
    }
    bool logged_starting(std::string_view start) {
        for (const std::string &line : log_.lines)
            if (line.starts_with(start)) return true;
        return false;
    }
    std::string server_firewall() { return read_file(server_.folder() + "firewall.db"); }
    bool client_whitelists(std::string_view ip) {
        for (const Kez_Whitelist_Entry &entry : client_->firewall->whitelist)
            if (entry.ip == ip) return true;
        return false;
    }

    Log_Capture log_;
    std::unique_ptr<Kez_Client> client_;
};

} // namespace

TEST_F(Admin_Gui_Kinds, ServerAdministrationThroughTheQueue) {
    make_history();
    ASSERT_NO_FATAL_FAILURE(start_client());
    Kez_Client &c = *client_;

    // One firewall read however often it is asked for before the queue runs.
    kez_client_queue_firewall_get(c);
    kez_client_queue_firewall_get(c);
    EXPECT_EQ(c.request_queue.requests.size(), 1u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Request to get firewall already queued, ignoring"));
    ASSERT_TRUE(settle()) << log_.text();
    ASSERT_TRUE(c.firewall);

    // An address added to the allowed list and removed again: the server's file and the client's copy follow.
    kez_client_queue_firewall_edit(c, "10.1.2.3", true, true);
    ASSERT_TRUE(settle()) << log_.text();
    EXPECT_NE(server_firewall().find("10.1.2.3"), std::string::npos) << server_firewall();
    EXPECT_TRUE(client_whitelists("10.1.2.3"));
    kez_client_queue_firewall_edit(c, "10.1.2.3", false, true);
    ASSERT_TRUE(settle()) << log_.text();
    EXPECT_EQ(server_firewall().find("10.1.2.3"), std::string::npos) << server_firewall();
    EXPECT_FALSE(client_whitelists("10.1.2.3"));

    const Kez_Request_Tracker config = kez_client_queue_get_server_config(c);
    EXPECT_EQ(config.state, Kez_Request_State::CREATED);
    ASSERT_TRUE(settle()) << log_.text();
    EXPECT_TRUE(logged_starting("Server config:")) << log_.text();
    EXPECT_NE(log_.text().find(server_.port_text()), std::string::npos) << log_.text();

    EXPECT_EQ(kez_client_queue_maintenance(c, 3600, {}).state, Kez_Request_State::INVALID);
    EXPECT_TRUE(c.request_queue.requests.empty());

    // Integrity checks: from changelist 0 refused here, from 1 run by the server.
    log_.clear();
    kez_client_queue_check_integrity(c, "alpha", 0, 10);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Project alpha does not have a changelist with id 0 (last id is 3)"))
        << log_.text();
    kez_client_queue_check_integrity(c, "1", 1, 10);
    EXPECT_TRUE(tick_until([&] { return logged_starting("Integrity check finished: "); })) << log_.text();

    // Refused here, nothing sent: a hook for a changelist that is only shelved, a branch from changelist 0 (after
    // the project sync queued ahead of it).
    ASSERT_TRUE(settle());
    log_.clear();
    const uint64_t last_sent = c.last_request_id;
    kez_client_queue_force_trigger_hook(c, 1, 3, 0);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Failed to force trigger hook on project alpha, changelist 3 has not been committed"))
        << log_.text();
    EXPECT_EQ(c.last_request_id, last_sent);
    kez_client_queue_branch_add(c, "alpha", "nowhere", Kez_Branch_State::ACTIVE, 0, false);
    ASSERT_TRUE(settle());
    const int64_t refused = log_.index_of(Kez_Log_Level::ERROR, "No changelist with id 0");
    EXPECT_GT(refused, log_.index_of(Kez_Log_Level::INFO, "Finished syncing project alpha")) << log_.text();
    EXPECT_EQ(c.last_request_id, last_sent + 1) << "only the project sync";
}
