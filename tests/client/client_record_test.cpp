// The client record: its path builders and branch look-up, its defaults, creation and destruction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "Kez_Client.h"
#include "log_capture.h"
#include "protocol_client.h"
#include "test_support.h"

// The branch path must come from branch_path, since the workspace's project and branch ids are not
// set here. The other builders start from workspace.path, which already ends in a slash, and add
// .kez/ themselves.
TEST(Client_Record, PathsUnderTheMetadataFolder) {
    Kez_Client client;
    client.workspace.path = "/ws/";
    client.workspace.branch_path = "/ws/.kez/3/2/";
    EXPECT_EQ(kez_client_get_path_talloc(client, "workspace.cfg"), "/ws/.kez/workspace.cfg");
    // With ids alone the result ends in a slash, so a file name can be appended to it directly.
    EXPECT_EQ(kez_client_get_path_talloc(client, 3u), "/ws/.kez/3/");
    EXPECT_EQ(kez_client_get_path_talloc(client, 3u, 2u, "lock.db"), "/ws/.kez/3/2/lock.db");
    EXPECT_EQ(kez_client_get_branch_path_talloc(client, "merge.db"), "/ws/.kez/3/2/merge.db");
}

// Project 1 holds the one branch, 2. The look-up returns the branch first and the project second,
// and either may be null.
TEST(Client_Record, BranchOfTheWorkspace) {
    Kez_Client client;
    Kez_Project project;
    project.data.id = 1;
    kez_project_db_add(client.project_db, project);
    Kez_Branch branch;
    branch.data.id = 2;
    // The branch goes onto the database's own entry, not the local project, because the look-up
    // reads client.project_db.
    kez_project_add_branch(client.project_db.projects[0], branch);

    struct Case {
        uint32_t project_id, branch_id;
        // Row {2, 1} swaps the two ids, so a look-up that mixed them up would fail. Rows {1, 0}
        // and {1, 3} have a known project with an unset and an unknown branch, and must still give
        // the project.
        bool found;
    } cases[] = {{1, 2, true}, {0, 2, false}, {2, 1, false}, {1, 0, false}, {1, 3, false}};
    for (const Case &c : cases) {
        client.workspace.project_id = c.project_id;
        client.workspace.branch_id = c.branch_id;
        auto [b, p] = kez_client_get_branch(client);
        EXPECT_EQ(b != nullptr, c.found) << c.project_id << "/" << c.branch_id;
        // The project is found whenever it exists, its branch or not.
        EXPECT_EQ(p != nullptr, c.project_id == 1) << c.project_id << "/" << c.branch_id;
        if (c.found) {
            EXPECT_EQ(b->data.id, 2u);
        }
    }
}

// ---- creation and destruction -----------------------------------------------------------------------------------

// The process-wide counter is only observable from a fresh process.
TEST(Client_Record, SessionIdsCountFromOneWithinAProcess) {
    pid_t child = fork();
    if (child == 0) {
        Client_App app_record;
        // A record built without kez_client_create keeps session_id -1 and uses up no number, so
        // the first created client still gets 1.
        Kez_Client never_created;
        std::unique_ptr<Kez_Client> first = kez_client_create({}, {}, {}, Kez_Logger_Output::NONE);
        std::unique_ptr<Kez_Client> second = kez_client_create({}, {}, {}, Kez_Logger_Output::NONE);
        const bool ok = never_created.session_id == -1 && first->session_id == 1 && second->session_id == 2;
        kez_client_destroy(first, false);
        kez_client_destroy(second, false);
        // The child reports through its exit code, as a failed expectation inside it would not
        // reach the parent's test result. _exit also keeps it from returning into the test runner
        // and running the remaining tests a second time.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. A child
    // that crashes therefore fails the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Client_Record, DefaultsOfANewClient) {
    Client_App app_record;
    // Pins the clock so that time_can_free_cls can be compared exactly: counted from 50, one hour
    // later is 3650.
    clock_set(timestamp_from_unix(1'700'000'000), 50);
    std::unique_ptr<Kez_Client> client = kez_client_create("h", "9000", "", Kez_Logger_Output::MEMORY);
    clock_release();
    EXPECT_EQ(client->host, "h");
    EXPECT_EQ(client->port, "9000");
    EXPECT_TRUE(client->email.empty());
    // The largest finite double, which no clock value reaches, so a new client has no reconnection
    // due.
    EXPECT_EQ(client->time_can_reconnect, 1.7976931348623157e308);
    EXPECT_EQ(client->times_failed_reconnection, 0);
    EXPECT_EQ(client->time_can_free_cls, 50 + 3600);
    EXPECT_EQ(client->logger_data.filter_level, Kez_Log_Level::INFO);
    EXPECT_EQ(client->logger_data.output, Kez_Logger_Output::MEMORY);
    // The logger points into the client record itself, so the pointer holds only while the record
    // stays at the same address.
    EXPECT_EQ(client->logger_data.storage_log_bytes, &client->storage_stats.log_bytes);
    EXPECT_EQ(client->connection.state, Kez_Connection_State::DISCONNECTED);
    // Capacity is checked rather than size: the room is reserved at creation, before there is any
    // request.
    EXPECT_EQ(client->connection.requests.capacity(), KEZ_CONNECTION_MAX_REQUESTS);
    EXPECT_EQ(client->login_state, Kez_Login_State::NONE);
    EXPECT_EQ(client->state, Kez_Client_State::IDLE);
    EXPECT_EQ(client->last_request_id, 0u);
    EXPECT_EQ(client->server_config.check_integrity, Kez_Check_Integrity_Condition::ON_VERSION_UPGRADE);
    EXPECT_EQ(client->server_config.log_level, Kez_Log_Level::INFO);
    EXPECT_TRUE(client->server_config.firewall_enabled);
    EXPECT_TRUE(client->server_config.hooks_enabled);
    EXPECT_EQ(client->user_db.bot.data.role, Kez_User_Role::NORMAL);
    // -1 marks a pipe end that is not open, since 0 would be a valid descriptor. The pid uses 0
    // for no process.
    EXPECT_EQ(client->merge_in_progress.process.input, -1);
    EXPECT_EQ(client->merge_in_progress.process.output, -1);
    EXPECT_EQ(client->merge_in_progress.process.error, -1);
    EXPECT_EQ(client->merge_in_progress.process.pid, 0);
    EXPECT_EQ(client->resolve_permission.state, Kez_Resolve_Permission_State::NONE);
    EXPECT_EQ(client->server_stats_tracker.request_tracker.state, Kez_Request_State::INVALID);
    EXPECT_EQ(client->request_queue.current_request_id, 0u);
    EXPECT_EQ(client->firewall, nullptr);
    EXPECT_EQ(client->import.git, nullptr);
    EXPECT_EQ(client->plugin, nullptr);
    EXPECT_EQ(client->workspace.owner, client.get());
    EXPECT_FALSE(kez_client_has_workspace(*client));
    kez_client_destroy(client, false);
    // With false as second argument, destroying also empties the caller's unique_ptr.
    EXPECT_EQ(client, nullptr);
}

namespace {

// A client whose workspace has a built-in server folder and a child standing in for its server.
struct Client_With_Server {
    Client_App app_record;
    Temp_Dir dir;
    // Members are built top to bottom and destroyed in reverse, so app_record and dir exist before
    // the client and outlive it.
    std::unique_ptr<Kez_Client> client = kez_client_create({}, {}, {}, Kez_Logger_Output::NONE);
    // Kept outside the client as well, because a test must still wait for the child after the
    // client record is freed.
    pid_t pid = 0;

    Client_With_Server() {
        client->workspace.path = dir.path();
        std::filesystem::create_directories(dir.path() + ".kez_server");
        // A child that SIGINT ends (a started program may inherit SIGINT ignored from the shell that ran the test).
        pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            // pause returns after a handled signal, so the loop keeps the child alive until a
            // signal ends it.
            for (;;) pause();
        }
        client->workspace.server_process.pid = pid;
        // One cached string, one user and the socket buffers give the tests something to find kept
        // or freed afterwards.
        string_cache_get(&client->string_cache, "kept");
        kez_user_db_add(client->user_db, {1, Kez_User_Role::NORMAL, "ann@kez.test", "ann", 0});
        kez_network_allocate_buffers(&client->connection.socket);
    }
};

} // namespace

TEST(Client_Record, DestroyingAsTheProcessExitsClosesOnlyTheSocketAndTheLog) {
    Client_With_Server fixture;
    Kez_Client *record = fixture.client.get();
    // Opens a real log file first, so that its closing can be seen below.
    EXPECT_TRUE(kez_log_open_file(&record->logger_data, fixture.dir.path() + ".kez/"));
    kez_client_destroy(fixture.client, true);
    // With true the unique_ptr keeps its record, which is why the fields below can still be read
    // through the raw pointer.
    ASSERT_EQ(fixture.client.get(), record);
    EXPECT_FALSE(record->logger_data.file);
    EXPECT_FALSE(record->connection.socket.outgoing_buffer.buffer);
    EXPECT_EQ(record->string_cache.cache.size(), 1u);
    EXPECT_EQ(record->user_db.users.size(), 1u);
    EXPECT_TRUE(kez_client_is_built_in_server_running(*record));

    // The built-in server was left running, so the test has to end the child and reap it itself.
    kill(fixture.pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(fixture.pid, &status, 0), fixture.pid);
}

TEST(Client_Record, DestroyingWhileTheProcessGoesOnStopsTheBuiltInServerAndFreesTheRecord) {
    Client_With_Server fixture;
    Log_Capture log;
    kez_client_destroy(fixture.client, false);
    EXPECT_EQ(fixture.client, nullptr);
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Destroying Client...")) << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Stopping built-in server at " + fixture.dir.path() + ".kez_server/"))
        << log.text();
    int status = 0;
    // This succeeds only if the destruction signalled the child without reaping it; otherwise
    // waitpid would return -1.
    ASSERT_EQ(waitpid(fixture.pid, &status, 0), fixture.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

TEST(Client_Record, LogLevelIsKeptInTheWorkspace) {
    Client_App app_record;
    Temp_Dir dir;
    std::unique_ptr<Kez_Client> client = kez_client_create({}, {}, {}, Kez_Logger_Output::NONE);
    kez_client_set_log_level(*client, Kez_Log_Level::WARN);
    EXPECT_EQ(client->logger_data.filter_level, Kez_Log_Level::WARN);
    // With no workspace path the level changes in the logger only and no file is written.
    EXPECT_FALSE(file_exists(dir.path() + ".kez/workspace.cfg"));

    client->workspace.path = dir.path();
    kez_client_set_log_level(*client, Kez_Log_Level::DEBUG);
    EXPECT_EQ(client->logger_data.filter_level, Kez_Log_Level::DEBUG);
    EXPECT_EQ(client->workspace.log_level, Kez_Log_Level::DEBUG);
    // The level is stored as a number, and DEBUG is 0.
    EXPECT_NE(read_file(dir.path() + ".kez/workspace.cfg").find("log_level = 0"), std::string::npos)
        << read_file(dir.path() + ".kez/workspace.cfg");
    kez_client_destroy(client, false);
}
