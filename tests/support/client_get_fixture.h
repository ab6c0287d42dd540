// A real workspace client against the real `kez-cli server` (one per test suite), for the tests of the end of a get.
// The administrator commits content through the protocol test client; each test's client is made from its own
// workspace folder with its file watcher, logs in as a new user, and mirrors the project through its own admin-log and
// project syncs. Files the test writes are reconciled by the client itself. Gets are the client's own: planned,
// downloaded into the local store and then held before their copy, so that a test can look at or damage what the copy
// is about to read.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Manifest.h"
#include "content_e2e_support.h"
#include "log_capture.h"
#include "pty_session.h"
#include "reconcile_fixture.h"
#include "test_support.h"

namespace get_fixture {

namespace fs = std::filesystem;
inline const std::string PASSWORD = "client-get-e2e-password";

// The server shared by a suite's tests and the administrator's content client.
struct Shared_Server {
    Client_App app_record;  // of the suite's own connections
    Running_Server server;
    std::unique_ptr<Content_User> admin;
    bool ok = false;

    Shared_Server() {
        ok = server.start();
        if (!ok) return;
        server.admin().current_changelist({1, 1, 0});
        admin = std::make_unique<Content_User>(server.admin());
    }
    // Makes the current application record trust the server.
    bool trust() {
        return protocol_trust_certificate(server.process().port(), server.process().folder() + "ssl_certificate.pem");
    }
    std::string folder() { return server.process().folder(); }
};

// One file of a commit: content, or a deletion when `deleted`; a path ending in "/" is a folder.
struct Commit_File {
    std::string path;
    std::vector<uint8_t> bytes;
    bool deleted = false;
};

inline std::vector<uint8_t> bytes_of(size_t size, uint64_t seed) { return content_mixed(size, seed, 65'536); }
inline std::vector<uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }

// What the tests of the end of a get name often.
namespace names {
namespace fs = std::filesystem;
using Action = Kez_Get_Asset_Action;
using Type = Kez_Changelist_Get_Type;
using get_fixture::bytes_of;
using get_fixture::text;
}  // namespace names

} // namespace get_fixture

class Client_Get_Test : public testing::Test {
protected:
    using Commit_File = get_fixture::Commit_File;

    static void SetUpTestSuite() { shared_ = new get_fixture::Shared_Server(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(shared_ && shared_->ok) << shared_->server.process().console() << shared_->server.process().log();
        ASSERT_TRUE(shared_->trust());
        // Each test works in a folder of its own on the shared server's project.
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = std::string(info->name()) + "/";
        for (char &c : prefix_)
            if (c == '.') c = '_';
    }
    void TearDown() override {
        if (client_) kez_client_destroy(client_, false);
    }

    // Commits the files on `branch_id_` as the administrator (paths under the test's folder); the changelist id.
    // `with_folders` false sends only the files' own paths, as no real client does: the folders on the way get ids
    // from the server but no names.
    uint32_t commit(const std::vector<Commit_File> &files, bool with_folders = true) {
        std::vector<Content_File> contents;
        std::vector<uint32_t> reverts;
        for (const Commit_File &file : files) {
            const std::string path = prefix_ + file.path;
            if (file.deleted) {
                contents.push_back(get_fixture_delete(path));
                continue;
            }
            Content_File content = file_of(path, file.bytes);
            if ((*shared_->admin)->ids.count(path)) content.type = Kez_Asset_Change_Type::MOD;
            contents.push_back(content);
        }
        if (with_folders) add_folders(contents);
        Content_Client::Shelved shelved = (*shared_->admin)->shelve(1, branch_id_, 0, contents, {});
        EXPECT_EQ(Kez_Command_Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
        // A commit is accepted from a client on the branch's head.
        shared_->server.admin().current_changelist({1, branch_id_, heads_[branch_id_]});
        const Kez_Command_Response committed = (*shared_->admin)->commit(1, branch_id_, shelved.cl_id,
                                                                          shelved.cl_revision);
        EXPECT_EQ(Kez_Command_Error::NONE, committed.error);
        heads_[branch_id_] = committed.data.commit.cl_id;
        return committed.data.commit.cl_id;
    }
    // Every folder on the way to a new path is added too, before it, as a client adds it, so that the branch knows
    // each component of the path.
    void add_folders(std::vector<Content_File> &files) {
        std::vector<Content_File> all;
        const auto known = [&](const std::string &path) {
            if ((*shared_->admin)->ids.count(path)) return true;
            return std::any_of(all.begin(), all.end(), [&](const Content_File &f) { return f.path == path; });
        };
        for (const Content_File &file : files) {
            for (size_t slash = file.path.find('/'); slash != std::string::npos && slash + 1 < file.path.size();
                 slash = file.path.find('/', slash + 1)) {
                const std::string folder = file.path.substr(0, slash + 1);
                if (!known(folder)) all.push_back(file_of(folder, {}));
            }
            if (!known(file.path) || file.type != Kez_Asset_Change_Type::ADD) all.push_back(file);
        }
        files = std::move(all);
    }
    Content_File get_fixture_delete(const std::string &path) {
        Content_File file = file_of(path, {}, Kez_Asset_Change_Type::DEL);
        return file;
    }
    // A shelf of the files on `branch_id_` (not committed); its id.
    Kez_Shelf_Id shelve(const std::vector<Commit_File> &files, uint32_t cl_id = 0) {
        std::vector<Content_File> contents;
        for (const Commit_File &file : files) {
            Content_File content = file_of(prefix_ + file.path, file.bytes);
            if ((*shared_->admin)->ids.count(prefix_ + file.path)) content.type = Kez_Asset_Change_Type::MOD;
            contents.push_back(content);
        }
        add_folders(contents);
        Content_Client::Shelved shelved = (*shared_->admin)->shelve(1, branch_id_, cl_id, contents, {});
        EXPECT_EQ(Kez_Command_Error::NONE, shelved.error);
        return {shelved.cl_id, shelved.cl_revision};
    }

    // The client of a new user on a fresh workspace, logged in and synced, standing at `cl_id` with the files of that
    // changelist written as committed and reconciled.
    Kez_Client &make_client(uint32_t cl_id, const std::map<std::string, std::vector<uint8_t>> &files) {
        const std::string email = tprint("user%@kez.test", ++users_);
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, email.substr(0, email.find('@')), 0};
        EXPECT_EQ(Protocol_Client::last(shared_->server.admin().call(std::move(add))).error, Kez_Command_Error::NONE);

        root_ = dir_.path() + tprint("ws%/", users_);
        std::filesystem::create_directories(root_);
        for (const auto &[path, bytes] : files) write(path, bytes);
        client_ = kez_client_create_from_workspace(root_, true, Kez_Logger_Output::NONE, nullptr, false, false);
        EXPECT_TRUE(client_);
        Kez_Client &client = *client_;
        client.host = "127.0.0.1";
        client.port = std::to_string(shared_->server.process().port());
        client.email = email;
        client.workspace.project_id = 1;
        client.workspace.branch_id = 1;
        kez_workspace_build_derived_paths(client.workspace);
        kez_client_connect(client);
        bool password_sent = false;
        EXPECT_TRUE(tick_until([&] {
            if (!password_sent && client.login_state != Kez_Login_State::NONE) {
                kez_client_login(client, get_fixture::PASSWORD);
                password_sent = true;
            }
            return client.connection.state == Kez_Connection_State::AUTHENTICATED && settled();
        }));
        kez_client_queue_admin_log_sync(client, true, {}, "", 0);
        EXPECT_TRUE(tick_until([&] { return settled() && project() && branch(); }));
        kez_branch_init(*branch(), *project(), client.workspace.branch_path);
        kez_client_set_current_cl_id(client, cl_id);
        kez_workspace_update_assets(client.workspace, true);
        reconcile();
        return client;
    }

    // A workspace of a new user in `folder` of the test's folder, set up by the client driver (tests/tools/
    // client_driver) at its first login on a terminal, as a command sets one up: `root_` becomes its folder. The
    // environment the driver runs with.
    std::vector<std::string> driven_workspace(const std::string &email, const std::string &folder = "driven/") {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, email.substr(0, email.find('@')), 0};
        EXPECT_EQ(Protocol_Client::last(shared_->server.admin().call(std::move(add))).error, Kez_Command_Error::NONE);
        const std::string home = dir_.path() + "home/";
        root_ = dir_.path() + folder;
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(root_);
        const std::vector<std::string> env = {"HOME=" + home};
        Pty_Session pty;
        EXPECT_TRUE(pty.start(DRIVER,
                              {root_, "setup", "-email", email, "-host",
                               "127.0.0.1:" + std::to_string(shared_->server.process().port())},
                              root_, env));
        for (const char *prompt : {"Password (min 8 characters):", "Confirm Password:"}) {
            EXPECT_NE(pty.wait_for(prompt), std::string::npos) << pty.output();
            pty.type(get_fixture::PASSWORD + "\r");
        }
        EXPECT_EQ(pty.wait_exit(120), 0) << pty.output();
        return env;
    }

    // Nothing queued, nothing awaited, no reconcile pending or running.
    bool settled() {
        Kez_Client &client = *client_;
        return client.connection.requests.count == 0 && client.requests.entries.empty() &&
               client.request_queue.requests.empty() && client.request_queue.requests_waiting_add.empty() &&
               client.state == Kez_Client_State::IDLE && client.reconcile_request.type == Kez_Reconcile_Type::NONE;
    }
    // A full reconcile, waited for.
    void reconcile() {
        kez_client_request_reconcile(*client_, Kez_Reconcile_Type::FULL, false, nullptr);
        client_->time_can_reconcile = 0;
        EXPECT_TRUE(tick_until([&] { return settled(); }));
    }
    template <class Done>
    bool tick_until(Done done, double seconds = 60, double tick = 0.01) {
        return wait_until(
            [&] {
                app->frame_end_time = monotonic_seconds() + tick;
                kez_client_update(*client_, 0);
                return done();
            },
            seconds);
    }

    Kez_Project *project() { return kez_client_get_project(*client_); }
    Kez_Branch *branch() { return kez_client_get_branch(*client_).first; }
    uint32_t asset_id(const std::string &path) {
        auto found = (*shared_->admin)->ids.find(prefix_ + path);
        return found == (*shared_->admin)->ids.end() ? 0 : found->second;
    }
    std::string path(const std::string &relative) { return root_ + prefix_ + relative; }
    void write(const std::string &relative, const std::vector<uint8_t> &bytes) {
        if (relative.ends_with('/')) {
            std::filesystem::create_directories(path(relative));
            return;
        }
        test_write(path(relative), std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    }
    std::vector<uint8_t> read(const std::string &relative) {
        const std::string text = read_file(path(relative));
        return {text.begin(), text.end()};
    }
    Kez_Workspace_File *ws_file(const std::string &relative) {
        return kez_workspace_get_with_relative_path(client_->workspace, prefix_ + relative);
    }

    // The shelf's records as a shelf sync brings them, unless the client holds them already.
    void sync_shelf(Kez_Shelf_Id shelf_id) {
        const auto known = [&] {
            Kez_Changelist *cl = kez_project_get_cl(*project(), shelf_id.cl_id);
            return cl && cl->num_revisions >= shelf_id.cl_revision &&
                   kez_project_get_cl_revision(*project(), *cl, shelf_id.cl_revision);
        };
        if (known()) return;
        EXPECT_TRUE(tick_until([&] { return settled(); }));
        kez_client_shelve_sync(*client_, shelf_id.cl_id, {});
        EXPECT_TRUE(tick_until([&] { return settled() && known(); })) << kez_shelf_id_tprint(shelf_id);
    }
    // Ticks with the frame's deadline already passed, so that the copy does not begin, until the get's content is in
    // the local store and its conflicts are resolved (or the get has ended).
    void await_copy() {
        const Kez_Changelist_Get &get = client_->connection.get_in_progress;
        EXPECT_TRUE(tick_until(
            [&] {
                return get.state == Kez_Changelist_Get_State::COPYING ||
                       get.state == Kez_Changelist_Get_State::NONE;
            },
            120, -1))
            << log_.text();
        // The copy reads the manifests from their files, as after a restart.
        kez_project_free_old_manifests(*project(), 0);
    }
    // A get of these assets, ended as a get of `type` for `shelf_id` ends: begun, or run up to its copy.
    void begin_get(Kez_Changelist_Get_Type type, Kez_Shelf_Id shelf_id, const std::vector<Kez_Shelve_Asset> &assets) {
        sync_shelf(shelf_id);
        kez_client_get_assets(*client_, assets, type);
        EXPECT_EQ(client_->state, Kez_Client_State::GETTING) << log_.text();
        client_->connection.get_in_progress.shelf_id = shelf_id;
    }
    void start_get(Kez_Changelist_Get_Type type, Kez_Shelf_Id shelf_id, const std::vector<Kez_Shelve_Asset> &assets) {
        begin_get(type, shelf_id, assets);
        await_copy();
    }
    // Every asset the committed changelist changed.
    std::vector<Kez_Shelve_Asset> changed_in(uint32_t cl_id) {
        std::vector<Kez_Shelve_Asset> assets;
        const Kez_Changelist *cl = kez_project_get_cl(*project(), cl_id);
        EXPECT_TRUE(cl) << cl_id;
        if (!cl) return assets;
        for (const Kez_Asset_Change &change : cl->committed_revision.changes)
            assets.push_back({cl_id, cl->committed_revision.revision, change.asset_id});
        return assets;
    }
    Kez_Shelve_Asset asset(Kez_Shelf_Id shelf_id, const std::string &relative) {
        return {shelf_id.cl_id, shelf_id.cl_revision, asset_id(relative)};
    }
    // Ticks until the get has ended; the number of ticks it took.
    int64_t run_get(double tick = 0.01) {
        int64_t ticks = 0;
        EXPECT_TRUE(tick_until(
            [&] {
                ticks++;
                return client_->state == Kez_Client_State::IDLE;
            },
            120, tick));
        return ticks;
    }

    // Removes the stored content of every revision from the local store (the changelist records stay).
    void clear_local_content() {
        const std::filesystem::path store = root_ + ".kez/1/cls/";
        std::vector<std::filesystem::path> content;
        for (const std::filesystem::directory_entry &entry : std::filesystem::recursive_directory_iterator(store))
            if (entry.is_regular_file() && is_content_file(entry.path().filename().string()))
                content.push_back(entry.path());
        for (const std::filesystem::path &file : content) std::filesystem::remove(file);
        kez_project_free_old_manifests(*project(), 0);
    }

    // Temporary files of a get anywhere in the workspace.
    std::vector<std::string> temp_files() {
        std::vector<std::string> found;
        for (const std::filesystem::directory_entry &entry : std::filesystem::recursive_directory_iterator(root_))
            if (entry.path().string().ends_with(".kez_get")) found.push_back(entry.path().string());
        return found;
    }

    static inline const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
    static inline get_fixture::Shared_Server *shared_ = nullptr;
    static inline int users_ = 0;
    static inline std::map<uint32_t, uint32_t> heads_;  // the head changelist of each branch, as committed here
    Client_App app_record_;
    Log_Capture log_;
    Temp_Dir dir_;
    std::string prefix_;
    std::string root_;
    uint32_t branch_id_ = 1;  // the branch commits and shelves go to
    std::unique_ptr<Kez_Client> client_;

    // Revision folders hold these files: the manifest and the numbered chunks, beside the revision's record.
    static bool is_content_file(const std::string &name) {
        return name == "manifest" || name.find_first_not_of("0123456789") == std::string::npos;
    }
};
