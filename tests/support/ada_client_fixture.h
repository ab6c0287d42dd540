// ada's workspace client in the test's own process against the real server of cli_admin_support.h: the application
// folder of her HOME (its saved login and trusted certificate) and the machine id a command of hers would have, then
// her workspace, connected and synced, ticked here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Kez_App_Data.h"
#include "cli_admin_support.h"
#include "client_ticks.h"
#include "log_capture.h"

// client_driver with `args` in a workspace, on a terminal, stopped by its pid after a time limit.
inline Cli_Run run_driver(const Workspace &workspace, std::vector<std::string> args) {
    args.insert(args.begin(), workspace.root());
    Pty_Session pty;
    EXPECT_TRUE(pty.start(DRIVER, args, workspace.root(), workspace.env()));
    Cli_Run run;
    run.status = pty.wait_exit(180);
    run.output = pty.output();
    return run;
}

// Brings the branch head into a workspace through the client's own get.
inline void get_with_driver(const Workspace &workspace) {
    const Cli_Run run = run_driver(workspace, {"get"});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(run.has("get: done")) << run.output;
}

class Ada_Client : public Admin_Server {
protected:
    void start_client(bool listen_to_filesystem = false) {
        app->app_data_path = kez_app_folder_path(ada_.home(), "");
        app->machine_id = kez_generate_fingerprint_hash(app->app_data_path);
        kez_app_load_login_db(app);
        client_ = kez_client_create_from_workspace(ada_.root(), listen_to_filesystem, Kez_Logger_Output::NONE, nullptr,
                                                   true, true);
        ASSERT_TRUE(client_);
        ASSERT_TRUE(settle()) << log_.text();
        ASSERT_EQ(client_->connection.state, Kez_Connection_State::AUTHENTICATED) << log_.text();
    }
    void TearDown() override {
        if (client_) kez_client_destroy(client_, false);
    }

    template <class Condition>
    bool tick_until(Condition condition, double seconds = 60) {
        // Each tick gets a slice of its own, so that a reconcile or a copy moves on.
        return tick_client_until(*client_, condition, seconds, 0.05);
    }
    // Ticks until the client is idle with nothing queued, pending or awaiting its answer, after the connection is up.
    bool settle() {
        return tick_until([&] {
            return client_->connection.state == Kez_Connection_State::AUTHENTICATED &&
                   client_->state == Kez_Client_State::IDLE &&
                   client_->reconcile_request.type == Kez_Reconcile_Type::NONE &&
                   client_->request_queue.requests.empty() && client_->requests.entries.empty() &&
                   client_->connection.requests.count == 0;
        });
    }

    Log_Capture log_;
    std::unique_ptr<Kez_Client> client_;
};
