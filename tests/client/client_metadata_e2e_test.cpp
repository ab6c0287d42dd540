// The workspace client against the real `kez-cli server`: what its metadata requests make the server do, the
// notifications the server sends it because of what another user (the protocol test client) does, and lock asks and
// hand-overs between the two. The client under test is made from a workspace folder, logs in with a saved token and is
// ticked here; its copies of the users and of project alpha are what the server wrote (user.db copied, alpha built by
// the repository store's own procedures with the ids the server gave), since fetching them is another feature's work.
#include <gtest/gtest.h>

#include <filesystem>

#include "Kez_Branch.h"
#include "client_test_support.h"
#include "client_ticks.h"
#include "content_e2e_support.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using State = Kez_Connection_State;
using Notice = Kez_Notification_Type;
using Stable = Kez_Stable_State;

constexpr uint64_t CLIENT_MACHINE_ID = 0x6d6574612d653265;

size_t count_containing(const Log_Capture &log, std::string_view part) {
    size_t count = 0;
    for (const std::string &line : log.lines) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// One workspace client of the running server.
struct Real_Client {
    Temp_Dir dir;
    std::string root;
    std::unique_ptr<Kez_Client> client;

    Real_Client() = default;
    Real_Client(const Real_Client &) = delete;
    Real_Client &operator=(const Real_Client &) = delete;
    ~Real_Client() {
        if (client) kez_client_destroy(client, false);
    }
    Kez_Client &operator*() { return *client; }
    Kez_Client *operator->() { return client.get(); }

    // One tick with the client's journal as the context's, as the command line runs it.
    void tick() { tick_client(*client); }
    template <class Condition>
    bool tick_until(Condition condition, double seconds = 30) {
        return tick_client_until(*client, condition, seconds);
    }
    // Ticks until nothing is queued, pending or awaited any more.
    bool settle() {
        return tick_until([&] {
            return client->request_queue.requests.empty() && client->requests.entries.empty() &&
                   client->connection.requests.count == 0;
        });
    }
    // The request written last, still awaiting its answer.
    const Kez_Command_Request &last_written() {
        Queue<Kez_Command_Request> &ring = client->connection.requests;
        return ring.at(ring.count - 1);
    }
    Kez_Project &alpha() { return client->project_db.projects.at(0); }
    Kez_Branch &dev() { return alpha().branch_db.branches.at(0); }
};

class Metadata_E2e : public testing::Test {
protected:
    void SetUp() override {
        app->machine_id = CLIENT_MACHINE_ID;
        ASSERT_TRUE(server_.start(server_.process().arguments({"-log_level", "debug"})))
            << server_.process().console() << server_.process().log();
        server_.admin().current_changelist({1, 1, 0});
        bob_ = std::make_unique<Content_User>(server_.connect_user("bob@kez.test", Kez_User_Role::NORMAL, {1, 1, 0}));
        ASSERT_TRUE(bob_->client);
        // Two commits on alpha:dev (changelists 1 and 2).
        Content_Client::Shelve_Options options;
        options.new_paths = {"Art/"};
        for (const char *path : {"Art/Hero.png", "Art/Map.png"}) {
            Content_Client::Shelved shelved =
                (*bob_)->shelve(1, 1, 0, {file_of(path, bytes_of_text(path))}, options);
            ASSERT_EQ(shelved.error, Error::NONE);
            ASSERT_EQ((*bob_)->commit(1, 1, shelved.cl_id, shelved.cl_revision).error, Error::NONE);
            commits_.push_back(shelved.cl_id);
            options.new_paths.clear();
        }
        ASSERT_EQ(commits_, (std::vector<uint32_t>{1, 2}));
        bob_->client->current_changelist({1, 1, 2});
    }

    Protocol_Client &bob() { return *bob_->client; }
    uint32_t hero() { return (*bob_)->ids.at("Art/Hero.png"); }

    // A user added by the administrator, and its login token for this machine saved as a finished login would.
    void add_user_with_saved_login(const std::string &email, Kez_User_Role role) {
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, role, email, email.substr(0, email.find('@')), 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        Protocol_Client first;
        first.set_machine_id(CLIENT_MACHINE_ID);
        ASSERT_TRUE(first.connect(server_.process().port(), server_.process().folder() + "ssl_certificate.pem"));
        ASSERT_EQ(first.login(email), Error::NONE);
        kez_app_add_login(app, {"127.0.0.1", server_.process().port_text(), email, first.raw_token()});
    }

    // The client of a new workspace on alpha:dev at changelist 2, logged in as `email` (a new user of `role`).
    void start_client(Real_Client &real, const std::string &email, Kez_User_Role role) {
        add_user_with_saved_login(email, role);
        real.root = real.dir.path() + "ws/";
        const std::string metadata = real.root + ".kez/";
        std::filesystem::create_directories(metadata);
        std::filesystem::permissions(metadata, std::filesystem::perms::owner_all);
        // The copies a synced workspace would hold: the server's users, and alpha:dev with the same two commits.
        std::filesystem::copy_file(server_.process().folder() + "user.db", metadata + "user.db");
        Kez_Project_Db db;
        Kez_Project *alpha = test_create_project(db, metadata, 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        ASSERT_EQ(test_commit(*alpha, *dev, bob().user_id(), {{"Art/Hero.png", 10}}), 1u);
        ASSERT_EQ(test_commit(*alpha, *dev, bob().user_id(), {{"Art/Map.png", 10}}), 2u);
        ASSERT_EQ(kez_project_get_asset_id(*alpha, "art/hero.png", true), hero());
        kez_project_save_cl_db(*alpha);
        kez_project_save_asset_path_db(*alpha);
        {
            Kez_Client setup;
            setup.host = "127.0.0.1";
            setup.port = server_.process().port_text();
            setup.email = email;
            setup.workspace.path = real.root;
            setup.workspace.version = KEZ_VERSION;
            setup.workspace.log_level = Kez_Log_Level::DEBUG;
            setup.workspace.project_id = 1;
            setup.workspace.branch_id = 1;
            setup.workspace.current_cl_id = 2;
            ASSERT_TRUE(kez_workspace_save(setup.workspace));
        }
        real.client = kez_client_create_from_workspace(real.root, false, Kez_Logger_Output::NONE, nullptr, true, false);
        ASSERT_TRUE(real.client);
        ASSERT_TRUE(real.tick_until([&] {
            return real->connection.state == State::AUTHENTICATED && real->connection.requests.count == 0;
        })) << log_.text();
        ASSERT_TRUE(real.settle());
        log_.clear();
    }

    // Ticks the client until `line` has been logged.
    static bool tick_until_logged(Real_Client &real, Log_Capture &log, Kez_Log_Level level, const std::string &line) {
        return real.tick_until([&] { return log.has(level, line); });
    }
    // The request's answer error as the client logged it: "[FAIL] TYPE: text", or none.
    static std::string failure(Type type, Error error) {
        return "[FAIL] " + std::string(format_enum_name(type)) + ": " + kez_command_error_to_string(error);
    }
    Kez_Project server_alpha() {
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.process().folder() + "1/");
        return project;
    }

    Client_App client_app_;
    Log_Capture log_;
    Running_Server server_;
    std::unique_ptr<Content_User> bob_;
    std::vector<uint32_t> commits_;
};

} // namespace

TEST_F(Metadata_E2e, RequestsAreSentAndAnsweredAsTheirRolesAllow) {
    Real_Client ann;
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", Kez_User_Role::NORMAL));
    Kez_Client &c = *ann;
    const Kez_User &self = *kez_client_get_user(c, 0);
    ASSERT_EQ(self.data.email, "ann@kez.test");

    // USER_EDIT of itself is sent, and refused by the server's own role check; of another user it is not sent.
    Kez_User_Data edited = self.data;
    edited.username = "annie";
    ASSERT_NE(kez_client_edit_user(c, edited), 0u);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::ERROR,
                                  failure(Type::USER_EDIT, Error::INSUFICIENT_PERMISSIONS_MANAGER)))
        << log_.text();
    Kez_User_Data other = kez_client_get_user(c, bob().user_id())->data;
    EXPECT_EQ(kez_client_edit_user(c, other), 0u);
    // Adding is for managers: a guest, a bot or an inactive user of the copy sends nothing either.
    for (Kez_User_Role role : {Kez_User_Role::GUEST, Kez_User_Role::BOT, Kez_User_Role::INACTIVE}) {
        kez_client_get_user(c, 0)->data.role = role;
        EXPECT_EQ(kez_client_add_user(c, {0, Kez_User_Role::NORMAL, "x@kez.test", "x", 0}), 0u);
    }
    kez_client_get_user(c, 0)->data.role = Kez_User_Role::NORMAL;
    EXPECT_EQ(c.connection.requests.count, 0);

    // BRANCH_ADD: the other user hears of the admin-log change and the server holds the branch.
    const size_t changes_heard = bob().received(Notice::ADMIN_LOG_CHANGED).size();
    ASSERT_NE(kez_client_add_branch(c, 1, "feature", 2, Kez_Branch_State::ACTIVE, false), 0u);
    ASSERT_TRUE(ann.settle());
    ASSERT_TRUE(bob().pump_until([&] { return bob().received(Notice::ADMIN_LOG_CHANGED).size() > changes_heard; }));
    EXPECT_EQ(bob().received(Notice::ADMIN_LOG_CHANGED).back()->data.admin_log_changed.user_id,
              c.connection.user_id);
    Kez_Project stored = server_alpha();
    ASSERT_EQ(stored.branch_db.branches.size(), 2u);
    EXPECT_EQ(stored.branch_db.branches[1].data.name, "feature");
    EXPECT_EQ(stored.branch_db.branches[1].data.root_cl_id, 2u);

    // TAG_ADD is answered without error; TAG_REMOVE, which takes MANAGER or above, is refused and the connection stays.
    ASSERT_NE(kez_client_request_tag_add(c, ann.alpha(), 2, "v1", false), 0u);
    ASSERT_NE(kez_client_request_tag_remove(c, ann.alpha(), "v1"), 0u);
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(count_containing(log_, "[FAIL] TAG_REMOVE: INSUFICIENT_PERMISSIONS_MANAGER"), 1u) << log_.text();
    EXPECT_EQ(count_containing(log_, "[FAIL]"), 2u) << log_.text();  // and the USER_EDIT above

    // BUILD_FLAG_CHANGE without its data: the flag's id and state arrive, the data stays empty.
    Kez_Command_Request edit = protocol_request(Type::PROJECT_EDIT);
    edit.data.project_edit.project = ann.alpha().data;
    edit.data.project_edit.project.build_flags = {{"build", "hammer", 1, false, false}};
    ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(edit))).error, Error::NONE);
    ASSERT_NE(kez_client_request_set_build_flag(c, ann.alpha(), {1, 0}, {"ignored data", 1, Kez_Build_Flag_State::OK},
                                                true),
              0u);
    EXPECT_EQ(ann.last_written().data.build_flag_change.build_flag.data, "");
    ASSERT_TRUE(ann.settle());
    stored = server_alpha();
    const std::vector<Kez_Build_Flag_Entry> flags = kez_project_get_cl(stored, 1)->committed_revision.build_flags;
    EXPECT_EQ(flags, (std::vector<Kez_Build_Flag_Entry>{{"", 1, Kez_Build_Flag_State::OK}}));

    // STABLE_STATE_CHANGE: the server's entry changes.
    ASSERT_NE(kez_client_request_set_cl_stable_state(c, ann.alpha(), 2, Stable::STABLE), 0u);
    ASSERT_TRUE(ann.settle());
    stored = server_alpha();
    EXPECT_EQ(kez_project_get_cl_entry(stored, 2)->stable_state, Stable::STABLE);

    // SHUTDOWN and BOT_TOKEN_GET carry their flags; both are for administrators, and the server goes on.
    ASSERT_NE(kez_client_request_shutdown(c, false, true), 0u);
    EXPECT_FALSE(ann.last_written().data.shutdown.restart);
    EXPECT_TRUE(ann.last_written().data.shutdown.abort_pending_requests);
    ASSERT_NE(kez_client_get_bot_token(c, true), 0u);
    EXPECT_TRUE(ann.last_written().data.bot_token_get.generate);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::ERROR,
                                  failure(Type::BOT_TOKEN_GET, Error::INSUFICIENT_PERMISSIONS_ADMIN)));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, failure(Type::SHUTDOWN, Error::INSUFICIENT_PERMISSIONS_ADMIN)));
    EXPECT_EQ(c.connection.state, State::AUTHENTICATED);

    // The project sync carries what the client holds; the server answers it to its last part.
    ASSERT_NE(kez_client_sync_project(c, 0), 0u);
    const Kez_Project_Sync_Request &sync = ann.last_written().data.project_sync;
    EXPECT_EQ(sync.project_id, 1u);
    EXPECT_EQ(sync.last_asset_id, ann.alpha().asset_path_db.last_asset_id);
    EXPECT_EQ(sync.last_cl_id, 2u);
    EXPECT_EQ(sync.head_cl_id, 2u);
    EXPECT_EQ(sync.client_branch_id, 1u);
    EXPECT_EQ(sync.client_branch_head_cl_id, 2u);
    ASSERT_TRUE(ann.settle());

    // The shelf sync of a committed changelist whose revision file the copy holds.
    ASSERT_NE(kez_client_shelve_sync(c, 1, {}), 0u);
    EXPECT_EQ(ann.last_written().data.shelve_sync.synced_revision, 1u);
    const uint64_t uid = ann.last_written().data.shelve_sync.uid;
    ASSERT_TRUE(ann.settle());
    ASSERT_NE(kez_client_shelve_sync(c, 1, {}), 0u);
    EXPECT_EQ(ann.last_written().data.shelve_sync.uid, uid + 1);
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(c.connection.state, State::AUTHENTICATED);
    EXPECT_EQ(count_containing(log_, "[FAIL]"), 4u) << log_.text();
}

TEST_F(Metadata_E2e, ManagerEditsAnotherUser) {
    Real_Client mia;
    ASSERT_NO_FATAL_FAILURE(start_client(mia, "mia@kez.test", Kez_User_Role::MANAGER));
    Kez_User_Data data = kez_client_get_user(*mia, bob().user_id())->data;
    data.username = "robert";
    ASSERT_NE(kez_client_edit_user(*mia, data), 0u);
    ASSERT_TRUE(mia.settle());
    EXPECT_EQ(count_containing(log_, "[FAIL]"), 0u) << log_.text();
    Kez_User_Db users;
    ASSERT_TRUE(kez_user_db_load(users, server_.process().folder(), nullptr));
    EXPECT_EQ(kez_user_db_get(users, bob().user_id())->data.username, "robert");
}

TEST_F(Metadata_E2e, CommittedChangelistSyncAndTheCurrentChangelist) {
    Real_Client ann;
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", Kez_User_Role::NORMAL));
    Kez_Client &c = *ann;

    // Another user sets a build flag that decides stability on changelist 2: the notification applies the stable
    // state at once, and its newer edit time brings the sync of the changelist, whose answer carries the flag.
    Kez_Command_Request edit = protocol_request(Type::PROJECT_EDIT);
    edit.data.project_edit.project = ann.alpha().data;
    edit.data.project_edit.project.build_flags = {{"build", "hammer", 1, true, false}};
    ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(edit))).error, Error::NONE);
    Kez_Command_Request flag = protocol_request(Type::BUILD_FLAG_CHANGE);
    flag.data.build_flag_change = {1, {2, 0}, {"passed", 1, Kez_Build_Flag_State::OK}, false};
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(flag))).error, Error::NONE);
    ASSERT_TRUE(ann.tick_until([&] { return log_.has(Kez_Log_Level::DEBUG, "Finished syncing alpha:2"); }))
        << log_.text();
    ASSERT_TRUE(ann.settle());
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Changelist 2 is now the latest stable for alpha:dev") ||
                log_.has(Kez_Log_Level::INFO, "alpha:dev changelist 2 stability changed from unknown to stable by bob "
                                              "(current stable head changelist)"))
        << log_.text();
    EXPECT_EQ(kez_project_get_cl(ann.alpha(), 2)->committed_revision.build_flags,
              (std::vector<Kez_Build_Flag_Entry>{{"passed", 1, Kez_Build_Flag_State::OK}}));
    Kez_Project on_server = server_alpha();
    const Kez_Changelist_Entry &server_entry = *kez_project_get_cl_entry(on_server, 2);
    Kez_Changelist_Entry &entry = *kez_project_get_cl_entry(ann.alpha(), 2);
    EXPECT_EQ(entry.stable_state, Stable::STABLE);
    EXPECT_EQ(entry.edit_time, server_entry.edit_time);
    EXPECT_EQ(ann.dev().info.stable_head_cl_id, 2u);
    EXPECT_EQ(kez_project_get_cl(ann.alpha(), 2)->edit_user_id, bob().user_id());

    // The client's own stable-state change, then its own sync: the answer walks the head back to 0 (decided).
    ASSERT_NE(kez_client_request_set_cl_stable_state(c, ann.alpha(), 2, Stable::UNSTABLE), 0u);
    ASSERT_TRUE(ann.settle());
    ASSERT_NE(kez_client_request_sync_committed_cl(c, 1, 2), 0u);
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(entry.stable_state, Stable::UNSTABLE);
    EXPECT_EQ(ann.dev().info.stable_head_cl_id, 0u);
    Kez_Project stored;
    stored.data.id = 1;
    kez_project_load(stored, ann.alpha().path);
    EXPECT_EQ(stored.branch_db.branches[0].info.stable_head_cl_id, 0u);

    // The current changelist: committed ids emptied, workspace.cfg rewritten and still private, and the server's
    // connection follows it (the locks of the branch it now names are sent).
    c.workspace.committed_cl_ids = {2};
    kez_client_set_current_cl_id(c, 1);
    EXPECT_TRUE(c.workspace.committed_cl_ids.empty());
    EXPECT_EQ(test_file_mode(ann.root + ".kez/workspace.cfg"), 0600u);
    EXPECT_NE(read_file(ann.root + ".kez/workspace.cfg").find("current_cl_id = 1"), std::string::npos)
        << read_file(ann.root + ".kez/workspace.cfg");
    ASSERT_TRUE(ann.settle());
}

TEST_F(Metadata_E2e, NotificationsOfAnotherUsersWork) {
    Real_Client ann;
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", Kez_User_Role::NORMAL));
    Kez_Client &c = *ann;

    // ADMIN_LOG_CHANGED by a user and by the bot: one admin-log sync each, sent and answered.
    Kez_Command_Request add = protocol_request(Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "cy@kez.test", "cy", 0};
    ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::INFO, "Admin log changed by [user:1]")) << log_.text();
    ASSERT_TRUE(ann.settle());
    Kez_Command_Request token = protocol_request(Type::BOT_TOKEN_GET);
    token.data.bot_token_get.generate = true;
    const uint64_t bot_token =
        Protocol_Client::last(server_.admin().call(std::move(token))).data.bot_token_get.bot_token;
    std::unique_ptr<Protocol_Client> bot = server_.connect();
    ASSERT_TRUE(bot);
    ASSERT_EQ(bot->login("bot", {1, 1, 0}, bot_token), Error::NONE);
    Kez_Command_Request branch = protocol_request(Type::BRANCH_ADD);
    branch.data.branch_add.project_id = 1;
    branch.data.branch_add.name = "feature";
    branch.data.branch_add.root_cl_id = 2;
    ASSERT_EQ(Protocol_Client::last(bot->call(std::move(branch))).error, Error::NONE);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::INFO, "Admin log changed by [user:bot]")) << log_.text();
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(count_containing(log_, "(ADMIN_LOG_SYNC) - time processing"), 2u) << log_.text();

    // CL_SHELVED on the project's other branch: a project sync, nothing said.
    log_.clear();
    Content_Client::Shelved other = (*bob_)->shelve(1, 2, 0, {file_of("Art/Hero.png", bytes_of_text("v2"),
                                                                      Kez_Asset_Change_Type::MOD)});
    ASSERT_EQ(other.error, Error::NONE);
    ASSERT_TRUE(ann.tick_until([&] { return count_containing(log_, "(PROJECT_SYNC) - time processing") == 1; }))
        << log_.text();
    EXPECT_EQ(count_containing(log_, "was shelved by user"), 0u);

    // CL_SHELVED of a changelist the workspace shelved (its shelf id set here): the line and SHELVE_SYNC.
    const uint32_t next_cl = other.cl_id + 1;
    Kez_Workspace_Changelist ws_cl;
    ws_cl.id = 1;
    ws_cl.shelf_id = {next_cl, 1};
    c.workspace.ws_changelists.push_back(std::move(ws_cl));
    ASSERT_TRUE(ann.settle());
    log_.clear();
    Content_Client::Shelved own = (*bob_)->shelve(1, 1, 0, {file_of("Art/Map.png", bytes_of_text("v2"),
                                                                    Kez_Asset_Change_Type::MOD)});
    ASSERT_EQ(own.cl_id, next_cl);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::INFO,
                                  "Changelist " + std::to_string(next_cl) + " was shelved by user bob"))
        << log_.text();
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(count_containing(log_, "(SHELVE_SYNC) - time processing"), 1u) << log_.text();
    EXPECT_EQ(count_containing(log_, "(PROJECT_SYNC)"), 0u) << log_.text();

    // Two CL_COMMITTED in a row, heard while another operation holds the queue: one project sync.
    log_.clear();
    Kez_Queued_Request &hold = kez_queued_request_create(c, Kez_Queued_Request_Type::CONFLICT_LIST, 0, 0);
    const uint64_t hold_id = hold.id;
    hold.proc = [](Kez_Client &, Kez_Queued_Request &, bool &done) { done = false; };
    ASSERT_EQ((*bob_)->commit(1, 1, own.cl_id, own.cl_revision).error, Error::NONE);
    bob().current_changelist({1, 2, 2});
    ASSERT_EQ((*bob_)->commit(1, 2, other.cl_id, other.cl_revision).error, Error::NONE);
    EXPECT_TRUE(ann.tick_until([&] { return count_containing(log_, "was committed by user bob") == 2; }))
        << log_.text();
    std::vector<Kez_Queued_Request> &queue = c.request_queue.requests;
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1].type, Kez_Queued_Request_Type::PROJECT_SYNC);
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Discarding project sync for 1, there'a already one queued up"));
    kez_client_request_queue_get(c, hold_id, false)->state = Kez_Queued_Request_State::FINISHED;
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(count_containing(log_, "(PROJECT_SYNC) - time processing"), 1u) << log_.text();
}

TEST_F(Metadata_E2e, CommittedChangelistChangesFromAnotherUser) {
    Real_Client ann;
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", Kez_User_Role::NORMAL));
    Kez_Changelist_Entry &entry = *kez_project_get_cl_entry(ann.alpha(), 1);

    // Same edit time (the copy learnt it before the notification is read): the stable state only.
    Kez_Command_Request stable = protocol_request(Type::STABLE_STATE_CHANGE);
    stable.data.stable_state_change = {1, 1, Stable::STABLE};
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(stable))).error, Error::NONE);
    Kez_Project on_server = server_alpha();
    entry.edit_time = kez_project_get_cl_entry(on_server, 1)->edit_time;
    ASSERT_TRUE(ann.tick_until([&] { return entry.stable_state == Stable::STABLE; })) << log_.text();
    ASSERT_TRUE(ann.settle());
    EXPECT_EQ(ann.dev().info.stable_head_cl_id, 1u);
    EXPECT_EQ(count_containing(log_, "(SYNC_COMMITTED_CL)"), 0u) << log_.text();
    EXPECT_EQ(count_containing(log_, "(PROJECT_SYNC)"), 0u) << log_.text();

    // About a changelist the copy does not hold yet (its commit is heard of, not synced, before the change): one
    // project sync.
    log_.clear();
    Content_Client::Shelved shelved = (*bob_)->shelve(1, 1, 0, {file_of("Art/Map.png", bytes_of_text("v3"),
                                                                        Kez_Asset_Change_Type::MOD)});
    ASSERT_EQ((*bob_)->commit(1, 1, shelved.cl_id, shelved.cl_revision).error, Error::NONE);
    stable = protocol_request(Type::STABLE_STATE_CHANGE);
    stable.data.stable_state_change = {1, shelved.cl_id, Stable::STABLE};
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(stable))).error, Error::NONE);
    ASSERT_TRUE(ann.tick_until([&] { return count_containing(log_, "(PROJECT_SYNC) - time processing") == 1; }))
        << log_.text();
    EXPECT_EQ(count_containing(log_, "(SYNC_COMMITTED_CL)"), 0u) << log_.text();
}

TEST_F(Metadata_E2e, LocksAreAskedForGivenAndHeardOf) {
    Real_Client ann;
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", Kez_User_Role::NORMAL));
    Kez_Client &c = *ann;
    const uint32_t hero_id = hero();
    const uint32_t ann_id = c.connection.user_id;
    auto lock = [&](Protocol_Client &who, uint32_t branch_id) {
        Kez_Command_Request request = protocol_request(Type::LOCK_ASSETS);
        request.data.lock_assets.project_id = 1;
        request.data.lock_assets.branch_id = branch_id;
        request.data.lock_assets.asset_ids = {hero_id};
        request.data.lock_assets.lock_request_type = Kez_Lock_Request_Type::MANUAL;
        return Protocol_Client::last(who.call(std::move(request))).error;
    };
    auto flags = [&] {
        return kez_workspace_get_with_relative_path_norm(c.workspace, "art/hero.png")
            ? kez_workspace_get_with_relative_path_norm(c.workspace, "art/hero.png")->transient_data.lock_flags
            : Kez_Workspace_File_Lock_Flags::NONE;
    };
    test_add_ws_file(c.workspace, "Art/Hero.png", hero_id);

    // Nobody holds it: nothing is asked.
    EXPECT_EQ(kez_client_ask_lock(c, hero_id), 0u);

    // LOCK_CHANGES of the current branch: the mirror and the file's lock flags follow.
    ASSERT_EQ(lock(bob(), 1), Error::NONE);
    ASSERT_TRUE(ann.tick_until([&] { return flags() == Kez_Workspace_File_Lock_Flags::LOCK_REMOTE; })) << log_.text();

    // Asked of its owner, who is told; a refusal, then a hand-over, each heard with its line.
    ASSERT_NE(kez_client_ask_lock(c, hero_id), 0u);
    ASSERT_TRUE(ann.settle());
    ASSERT_TRUE(bob().pump_until([&] { return !bob().received(Notice::LOCK_REQUEST).empty(); }));
    EXPECT_EQ(bob().received(Notice::LOCK_REQUEST)[0]->data.lock_request.requester_id, ann_id);
    Kez_Command_Request refuse = protocol_request(Type::GIVE_LOCK);
    refuse.data.give_lock = {1, 1, hero_id, ann_id, false};
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(refuse))).error, Error::NONE);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::WARN,
                                  "bob cannot give you the lock ownership for Art/Hero.png"))
        << log_.text();
    Kez_Command_Request give = protocol_request(Type::GIVE_LOCK);
    give.data.give_lock = {1, 1, hero_id, ann_id, true};
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(give))).error, Error::NONE);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::INFO,
                                  "bob gave you the lock ownership for Art/Hero.png"))
        << log_.text();
    ASSERT_TRUE(ann.tick_until([&] { return has_any(flags(), Kez_Workspace_File_Lock_Flags::LOCK_OWNER); }));

    // Holding it now: nothing to ask. The other user asks, and the client hears it; the client refuses, then gives.
    EXPECT_EQ(kez_client_ask_lock(c, hero_id), 0u);
    Kez_Command_Request ask = protocol_request(Type::ASK_LOCK);
    ask.data.ask_lock = {1, 1, hero_id};
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(ask))).error, Error::NONE);
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::INFO, "bob asked for lock ownership for Art/Hero.png"))
        << log_.text();
    const size_t responses = bob().received(Notice::LOCK_RESPONSE).size();
    ASSERT_NE(kez_client_request_give_lock(c, hero_id, bob().user_id(), false), 0u);
    ASSERT_TRUE(ann.settle());
    ASSERT_TRUE(bob().pump_until([&] { return bob().received(Notice::LOCK_RESPONSE).size() > responses; }));
    EXPECT_FALSE(bob().received(Notice::LOCK_RESPONSE).back()->data.lock_response.accepted);
    ASSERT_NE(kez_client_request_give_lock(c, hero_id, bob().user_id(), true), 0u);
    ASSERT_TRUE(ann.settle());
    ASSERT_TRUE(bob().pump_until([&] { return bob().received(Notice::LOCK_RESPONSE).size() > responses + 1; }));
    EXPECT_TRUE(bob().received(Notice::LOCK_RESPONSE).back()->data.lock_response.accepted);
    Kez_Branch server_dev;
    kez_branch_load_locks(server_dev, server_.process().folder() + "1/1/");
    ASSERT_EQ(server_dev.lock_db.locks.count(hero_id), 1u);
    EXPECT_EQ(server_dev.lock_db.locks[hero_id].owner, bob().user_id());
    EXPECT_EQ(ann.dev().lock_db.locks.at(hero_id).owner, bob().user_id());  // the give's answer names the new owner

    // The server is told the workspace is on another branch: its locks arrive and are only warned about.
    Kez_Command_Request branch = protocol_request(Type::BRANCH_ADD);
    branch.data.branch_add.project_id = 1;
    branch.data.branch_add.name = "feature";
    branch.data.branch_add.root_cl_id = 2;
    ASSERT_EQ(Protocol_Client::last(bob().call(std::move(branch))).error, Error::NONE);
    bob().current_changelist({1, 2, 2});
    ASSERT_EQ(lock(bob(), 2), Error::NONE);
    c.workspace.branch_id = 2;
    kez_client_notify_current_cl(c);
    c.workspace.branch_id = 1;
    log_.clear();
    EXPECT_TRUE(tick_until_logged(ann, log_, Kez_Log_Level::WARN,
                                  "Received asset locks for branch 1:2 but we're not in that branch, ignoring"))
        << log_.text();
    EXPECT_EQ(ann.dev().lock_db.locks.at(hero_id).owner, bob().user_id());  // the mirror of branch 1 is left alone
}
