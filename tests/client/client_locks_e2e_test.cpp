// The workspace client's locks against the real `kez-cli server`: forced operations by role, the forced unlock of a
// whole branch, the three answers to ASK_LOCK, and the automatic lock that a reconcile asks for a file the lock
// patterns name, sent at once or, with the connection down, once logged in. The administrator commits the files
// through the protocol test client. The client cannot fetch its copies of the users and of the project yet: they are
// loaded from the server's own files (the project folder copied into the workspace's metadata folder), with the ids
// the server gave.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "content_e2e_support.h"
#include "log_capture.h"
#include "reconcile_fixture.h"
#include "workspace_fixture.h"

namespace {

using Error = Kez_Command_Error;
// Plays a workspace client against a running server and judges the result by the lock database the
// server writes to disk. SetUp commits two files as the administrator and keeps their asset ids.
// make_client then builds an offline client from a copy of the server's files, so it has to come
// after that commit, and log_in connects it. From there a test sends an operation, ticks the
// client until nothing is awaited, and compares stored_locks() with the client's own user id. The
// administrator's connection works beside the client, to take or release locks it can run into.
const std::string PASSWORD = "client-locks-e2e-password";

class Client_Locks_E2e : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.process().console() << server_.process().log();
        // Project 1, branch 1, changelist 0: nothing is committed yet.
        server_.admin().current_changelist({1, 1, 0});
        Content_User admin(server_.admin());
        Content_Client::Shelved shelved =
            admin->shelve(1, 1, 0,
                          {file_of("art.psd", content_text(3'000, 1)), file_of("other.psd", content_text(2'000, 2))},
                          {});
        ASSERT_EQ(Error::NONE, shelved.error);
        // Commits revision 1, the first and only one of the shelf just made.
        ASSERT_EQ(Error::NONE, admin->commit(1, 1, shelved.cl_id, 1).error);
        cl_id_ = shelved.cl_id;
        art_ = admin->ids["art.psd"];
        other_ = admin->ids["other.psd"];
        // The client checks the server's certificate when it connects, so the certificate has to
        // be trusted for this port before any log_in.
        ASSERT_TRUE(protocol_trust_certificate(server_.process().port(),
                                               server_.process().folder() + "ssl_certificate.pem"));
    }
    std::string folder() { return server_.process().folder(); }

    // The locks of branch 1 as the server's lock.db holds them.
    std::map<uint32_t, Kez_Lock> stored_locks() {
        // Reads the file anew on each call, so the result is a snapshot and a test calls it again
        // after each change. Indexing the returned map with an asset that is not locked adds an
        // empty Kez_Lock to the copy instead of failing, and leaves the server's file alone.
        Kez_Branch branch;
        kez_branch_load_locks(branch, folder() + "1/1/");
        return {branch.lock_db.locks.begin(), branch.lock_db.locks.end()};
    }

    // A workspace client of a new user with that role, on changelist `cl_id_` of branch 1, its copies of the users and
    // the project loaded from the server's files. Not connected.
    std::unique_ptr<Kez_Client> make_client(const std::string &email, Kez_User_Role role) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, role, email, email.substr(0, email.find('@')), 0};
        EXPECT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        // One folder per email, so that several clients in one test do not share a workspace.
        const std::string root = workspaces_.path() + email + "/";
        std::filesystem::create_directories(root + ".kez/");
        // Copies the project as it is at this moment. Commits, locks and users that come later do
        // not show up in the client's files by themselves.
        std::filesystem::copy(folder() + "1", root + ".kez/1", std::filesystem::copy_options::recursive);
        std::unique_ptr<Kez_Client> client = kez_client_create("127.0.0.1", std::to_string(server_.process().port()),
                                                               email, Kez_Logger_Output::NONE);
        test_set_workspace_paths(client->workspace, root, 1, 1);
        // The workspace keeps a plain pointer to its client. It stays valid when the unique_ptr is
        // returned, since moving that does not move the object.
        client->workspace.owner = client.get();
        client->workspace.current_cl_id = cl_id_;
        // Has to be in place before kez_project_db_load reads the same folder below. The users are
        // read straight from the server's folder.
        std::filesystem::copy_file(folder() + "project.db", root + ".kez/project.db");
        kez_user_db_load(client->user_db, folder(), nullptr);
        kez_project_db_load(client->project_db, root + ".kez/");
        Kez_Project &project = client->project_db.projects.at(0);
        Kez_Branch *branch = kez_project_get_branch(project, 1);
        // Needs the project and branch objects, so it follows the loads; the assets of the
        // workspace are updated after it.
        kez_branch_init(*branch, project, client->workspace.branch_path);
        kez_workspace_update_assets(client->workspace, true);
        client->root_file_watcher = std::make_unique<File_Watcher>();
        // The client's address goes along as the callback's data, so the client must outlive its
        // watcher.
        init(*client->root_file_watcher, kez_process_file_change, client.get(), File_Change_Event::ALL_EVENTS, 0.0f,
             true, false, 16384);
        // `root` ends in a slash, which is cut off for the watcher.
        const std::string watched = root.substr(0, root.size() - 1);
        const std::string_view roots[] = {watched};
        add_directories(*client->root_file_watcher, roots);
        return client;
    }
    // Connects and logs in (the first login sets the password).
    bool log_in(Kez_Client &client) {
        kez_client_connect(client);
        bool password_sent = false;
        return tick_until(client, [&] {
            // The password goes out once, when the login state first leaves NONE. Without the flag
            // it would be sent again on each tick until the login is through.
            if (!password_sent && client.login_state != Kez_Login_State::NONE) {
                kez_client_login(client, PASSWORD);
                password_sent = true;
            }
            // Being authenticated is not enough: requests that follow the login must be answered
            // too, so that a test starts with nothing awaited.
            return client.connection.state == Kez_Connection_State::AUTHENTICATED &&
                   client.connection.requests.count == 0;
        });
    }
    template <class Done>
    bool tick_until(Kez_Client &client, Done done, double seconds = 30) {
        return wait_until(
            [&] {
                // The client stops its work at the frame's end time, so each round gives it a new
                // budget of 10 ms. With a time left in the past, queued work would stand still
                // until the wait runs out.
                app->frame_end_time = monotonic_seconds() + 0.01;
                kez_client_update(client, 0);
                return done();
            },
            seconds);
    }
    bool answered(Kez_Client &client) {
        // Looks at both the requests awaiting an answer and the client's own list of entries;
        // false when they are not both empty within 30 seconds.
        return tick_until(client, [&] { return client.connection.requests.count == 0 && client.requests.entries.empty(); });
    }
    Kez_Workspace_File *add_file(Kez_Client &client, std::string_view path, uint32_t asset_id) {
        return get(client.workspace, test_add_ws_file(client.workspace, path, asset_id));
    }
    void admin_lock(uint32_t asset_id) {
        Kez_Command_Request lock = protocol_request(Kez_Command_Type::LOCK_ASSETS);
        lock.data.lock_assets = {1, 1, {asset_id}, 0, Kez_Lock_Request_Type::MANUAL, 0, 0, 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(lock))).error, Error::NONE);
    }

    // Members are destroyed in reverse order: the workspaces go first, then the server, and the
    // application object the clients rely on goes last.
    Client_App client_app_;
    Running_Server server_;
    Temp_Dir workspaces_;
    uint32_t cl_id_ = 0, art_ = 0, other_ = 0;
};

TEST_F(Client_Locks_E2e, ForcedOperationsByRoleAndTheForcedUnlockOfTheBranch) {
    admin_lock(art_);
    // The normal user comes first: the refusal leaves the administrator's lock in place, so the
    // manager still has a lock to take by force.
    for (Kez_User_Role role : {Kez_User_Role::NORMAL, Kez_User_Role::MANAGER}) {
        const std::string email = role == Kez_User_Role::NORMAL ? "normal@kez.test" : "manager@kez.test";
        std::unique_ptr<Kez_Client> client = make_client(email, role);
        ASSERT_TRUE(log_in(*client));
        // Starts after the login, so it holds the lines of the lock operations alone.
        Log_Capture log;
        std::vector<uint32_t> asset_ids = {art_};
        // User 0 names no receiver, and the lock then goes to the one who asks, as the owner check
        // for the manager shows.
        kez_client_request_lock(*client, asset_ids, 0, Kez_Lock_Request_Type::FORCE_GIVE);
        ASSERT_TRUE(answered(*client));
        const uint32_t owner = stored_locks()[art_].owner;
        if (role == Kez_User_Role::NORMAL) {
            EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "You need to be at least Manager to be able to take a lock "
                                                      "forcefully"));
            EXPECT_NE(owner, client->connection.user_id);
            continue;
        }
        EXPECT_EQ(owner, client->connection.user_id) << log.text();
        // The forced unlock without ids empties the branch's locks on the server.
        admin_lock(other_);
        // Two locks with different owners, art.psd held by the manager and other.psd by the
        // administrator, so the unlock below must also remove one that is not the manager's own.
        ASSERT_EQ(stored_locks().size(), 2u);
        std::vector<uint32_t> none;
        kez_client_request_unlock(*client, none, true);
        ASSERT_TRUE(answered(*client));
        EXPECT_TRUE(stored_locks().empty());
        kez_client_destroy(client, false);
    }
}

TEST_F(Client_Locks_E2e, AskLockAnswers) {
    std::unique_ptr<Kez_Client> client = make_client("asker@kez.test", Kez_User_Role::NORMAL);
    ASSERT_TRUE(log_in(*client));
    // The workspace needs these entries: the last check looks up art.psd there to read its lock
    // flags.
    add_file(*client, "art.psd", art_);
    add_file(*client, "other.psd", other_);
    admin_lock(art_);
    // Bob has to be connected to take his lock. The lock stays when he leaves, which gives the "is
    // offline" answer.
    std::unique_ptr<Protocol_Client> bob = server_.connect_user("bob@kez.test", Kez_User_Role::NORMAL, {1, 1, cl_id_});
    ASSERT_TRUE(bob);
    Kez_Command_Request lock = protocol_request(Kez_Command_Type::LOCK_ASSETS);
    lock.data.lock_assets = {1, 1, {other_}, 0, Kez_Lock_Request_Type::MANUAL, 0, 0, 0};
    ASSERT_EQ(Protocol_Client::last(bob->call(std::move(lock))).error, Error::NONE);
    // The client's copy of the users, with the ids the server gave.
    const std::map<uint32_t, std::string> names = {
        {server_.admin().user_id(), "admin"}, {client->connection.user_id, "asker"}, {bob->user_id(), "bob"}};
    // make_client loaded the users before bob joined, so the list is rebuilt; otherwise the client
    // could not put a name to his id.
    kez_user_db_deinit(client->user_db);
    for (const auto &[id, name] : names) kez_user_db_add(client->user_db, {id, Kez_User_Role::NORMAL, name + "@kez.test", name, 0});
    bob.reset();  // offline

    auto ask = [&](uint32_t asset_id) {
        Kez_Command_Request request;
        request.type = Kez_Command_Type::ASK_LOCK;
        request.data.ask_lock = {1, 1, asset_id};
        // Waits for each answer before returning, so the three questions do not overlap.
        kez_client_push_request(*client, request);
        EXPECT_TRUE(answered(*client));
    };
    Log_Capture log;
    ask(art_);
    ask(other_);
    // Nobody holds it once the administrator lets it go: asking takes it.
    Kez_Command_Request unlock = protocol_request(Kez_Command_Type::UNLOCK_ASSETS);
    // An ordinary unlock, not a forced one: the administrator gives up his own lock.
    unlock.data.unlock_assets = {1, 1, {art_}, false, 0};
    ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(unlock))).error, Error::NONE);
    ask(art_);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Lock ownership for art.psd requested, admin is online and has been notified"))
        << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Lock ownership for other.psd requested, bob is offline")) << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Lock ownership for art.psd granted, it wasn't currently held by anybody"))
        << log.text();
    EXPECT_EQ(stored_locks()[art_].owner, client->connection.user_id);
    // The grant must reach the client's copy as well as the server's file, so both are checked.
    EXPECT_TRUE(has_any(kez_workspace_get_with_relative_path(client->workspace, "art.psd")->transient_data.lock_flags,
                        Kez_Workspace_File_Lock_Flags::LOCK_OWNER));
    kez_client_destroy(client, false);
}

TEST_F(Client_Locks_E2e, EditedFileTheLockPatternsNameIsLockedAutomatically) {
    for (bool connected_first : {true, false}) {
        std::unique_ptr<Kez_Client> client =
            make_client(connected_first ? "auto@kez.test" : "later@kez.test", Kez_User_Role::NORMAL);
        const std::string root = client->workspace.path;
        // The pattern covers both files. What sets them apart is their content: art.psd differs
        // from the commit, while other.psd gets the same 2,000 bytes that SetUp committed.
        test_write(root + ".kez_locks", "*.psd\n");
        test_write(root + "art.psd", "edited here");
        test_write(root + "other.psd", std::string(reinterpret_cast<const char *>(content_text(2'000, 2).data()), 2'000));
        // The patterns have to be loaded before the reconcile, which decides by them what to lock.
        kez_ws_file_db_load_locks(client->workspace);
        if (connected_first) {
            ASSERT_TRUE(log_in(*client));
        }
        kez_client_request_reconcile(*client, Kez_Reconcile_Type::FULL, false, nullptr);
        kez_client_reconcile(*client);
        // Stepped by hand with a new one-second budget each time, without ticking the connection.
        // In the second round the reconcile therefore finishes before the client has ever
        // connected.
        while (client->state == Kez_Client_State::RECONCILING) {
            app->frame_end_time = monotonic_seconds() + 1;
            kez_client_handle_reconcile(*client);
        }
        const Kez_Workspace_File *art = kez_workspace_get_with_relative_path(client->workspace, "art.psd");
        ASSERT_NE(art, nullptr);
        EXPECT_EQ(art->transient_data.status, Kez_Workspace_File_Status::MOD);
        if (!connected_first) {
            // Offline, the lock request waits in the queue instead of being dropped, and the login
            // that follows lets it go out.
            ASSERT_EQ(client->request_queue.requests.size(), 1u);
            ASSERT_TRUE(log_in(*client));
        }
        // The lock travels through the request queue, so both the queue and the awaited answers
        // must be empty before the server's file is read.
        ASSERT_TRUE(tick_until(*client, [&] {
            return client->request_queue.requests.empty() && client->connection.requests.count == 0;
        }));
        EXPECT_EQ(stored_locks()[art_].owner, client->connection.user_id) << connected_first;
        EXPECT_EQ(stored_locks().count(other_), 0u) << "an unchanged file is not locked";
        Kez_Command_Request unlock = protocol_request(Kez_Command_Type::UNLOCK_ASSETS);
        // No ids together with the forced flag clears the whole branch, so the second user does
        // not meet the lock of the first.
        unlock.data.unlock_assets = {1, 1, {}, true, 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(unlock))).error, Error::NONE);
        kez_client_destroy(client, false);
    }
}

} // namespace
