// An editor plug-in on a real workspace, as an editor would use it: the real `kez-cli server` with two commits of
// bob, ann's workspace client (ticked here, in the graphical client's place, logged in with a saved token) with its
// plug-in end, and the editor's end in another process, the C host on libkez_plugin.so, running scripts of
// requests. Ann's copies of the users and of project alpha are what the server wrote (fetching them is another
// feature's work); her files on disk hold what was committed, one of them edited.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Kez_Branch.h"
#include "Kez_Lock.h"
#include "Kez_Manifest.h"
#include "Kez_Plugin.h"
#include "client_test_support.h"
#include "client_ticks.h"
#include "content_e2e_support.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"


namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using State = Kez_Connection_State;

// Given both to the app and to the protocol client that obtains ann's token, so the saved login is
// used under the same machine id it was issued to.
constexpr uint64_t CLIENT_MACHINE_ID = 0x706c75672d653265;

// Ann's client lives in the test process and advances only when ticked, while the server and the
// host are processes of their own. Every wait for something ann's client has to do must therefore
// go through tick_until; a plain blocking wait would stall it.
class Plugin_Road_E2e : public testing::Test {
protected:
    void SetUp() override {
        app->machine_id = CLIENT_MACHINE_ID;
        ASSERT_TRUE(server_.start()) << server_.process().console() << server_.process().log();
        server_.admin().current_changelist({1, 1, 0});
        bob_ = std::make_unique<Content_User>(server_.connect_user("bob@kez.test", Kez_User_Role::NORMAL, {1, 1, 0}));
        ASSERT_TRUE(bob_->client);
        Content_Client::Shelve_Options options;
        options.new_paths = {"Art/"};
        // One commit for each file, so the history is fixed: changelist 1 holds Art/Hero.png and
        // changelist 2 holds Art/Map.png. Each file's content is its own path. The numbers
        // expected by the tests (head=1, head=2, current=2) rest on this order.
        for (const char *path : {"Art/Hero.png", "Art/Map.png"}) {
            Content_Client::Shelved shelved = (*bob_)->shelve(1, 1, 0, {file_of(path, bytes_of_text(path))}, options);
            ASSERT_EQ(shelved.error, Error::NONE);
            ASSERT_EQ((*bob_)->commit(1, 1, shelved.cl_id, shelved.cl_revision).error, Error::NONE);
            // Art/ is new only for the first shelve; once that is committed the second file goes
            // into an existing folder.
            options.new_paths.clear();
        }
        ASSERT_NO_FATAL_FAILURE(start_ann());
    }
    void TearDown() override {
        // client_ is null when SetUp stopped before creating it. Otherwise its pointer to end_ is
        // cleared first, so that destroying the client cannot reach the plug-in end, which is
        // closed afterwards.
        if (client_) {
            client_->plugin = nullptr;
            kez_client_destroy(client_, false);
        }
        kez_plugin_deinit(end_);
        // Shared memory names outlive the processes that made them, so both channels of this
        // workspace, one for each value of the flag, are removed by hand.
        shm_unlink(kez_plugin_channel_name(root_, true).c_str());
        shm_unlink(kez_plugin_channel_name(root_, false).c_str());
    }

    // The ids come from bob's client, so no test has to assume which number an asset got; `at`
    // throws for a path that is not there.
    uint32_t hero() { return (*bob_)->ids.at("Art/Hero.png"); }
    uint32_t map() { return (*bob_)->ids.at("Art/Map.png"); }

    // Ann's workspace on alpha:dev at changelist 2, her files on disk (Art/Map.png edited), her client logged in and
    // reconciled, with its plug-in end.
    void start_ann() {
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "ann@kez.test", "ann", 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        // A short-lived connection that only logs ann in to get a token. With that token saved in
        // the app, the real client can authenticate without a password prompt.
        Protocol_Client first;
        first.set_machine_id(CLIENT_MACHINE_ID);
        ASSERT_TRUE(first.connect(server_.process().port(), server_.process().folder() + "ssl_certificate.pem"));
        ASSERT_EQ(first.login("ann@kez.test"), Error::NONE);
        kez_app_add_login(app, {"127.0.0.1", server_.process().port_text(), "ann@kez.test", first.raw_token()});

        // The resolved path with a closing slash. Relative paths are appended straight to it, the
        // channel names are derived from it, and the expected temp_path line contains it, so one
        // exact string has to serve everywhere.
        root_ = std::filesystem::canonical(dir_.path()).string() + "/ws/";
        const std::string metadata = root_ + ".kez/";
        std::filesystem::create_directories(metadata);
        std::filesystem::permissions(metadata, std::filesystem::perms::owner_all);
        // Copied after ann was added and bob had connected, so the workspace's copy knows both
        // users.
        std::filesystem::copy_file(server_.process().folder() + "user.db", metadata + "user.db");
        Kez_Project_Db db;
        Kez_Project *alpha = test_create_project(db, metadata, 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        // Replays bob's two commits locally in the same order, so that assets and changelists get
        // the same ids here as on the server. The check on hero() after the loop catches any drift
        // between the two.
        for (const char *path : {"Art/Hero.png", "Art/Map.png"}) {
            // The revision as committed: the file's real size and checksum.
            const std::string content = path;
            Kez_Changelist_Revision revision = test_make_revision(*alpha, 1, bob_->client->user_id(), {{path, 1}});
            // The size 1 passed to test_make_revision marks the file's own change; a change of
            // another size is left alone. The file's size becomes the length of its path, 12 for
            // Art/Hero.png, and the checksum is taken from the same bytes.
            for (Kez_Asset_Change &change : revision.changes)
                if (change.size == 1) {
                    change.size = int64_t(content.size());
                    change.checksum = XXH64(content.data(), content.size(), KEZ_CONTENT_CHECKSUM_SEED);
                }
            test_commit_revision(*alpha, *dev, bob_->client->user_id(), revision);
            std::filesystem::create_directories(root_ + "Art");
            write_file(root_ + path, content);
        }
        ASSERT_EQ(kez_project_get_asset_id(*alpha, "art/hero.png", true), hero());
        kez_project_save_cl_db(*alpha);
        kez_project_save_asset_path_db(*alpha);
        // Written after the revisions were recorded, so the content no longer matches the
        // committed checksum and the file counts as edited (status=2), while the hero stays
        // unchanged (status=0).
        write_file(root_ + "Art/Map.png", "edited by ann");
        write_file(root_ + ".kez_ignore", "*.tmp\n");
        {
            // This client exists only to fill in and save the workspace settings, and is gone
            // before the real one is created from the folder. current_cl_id is 2 to match the two
            // commits replayed above.
            Kez_Client setup;
            setup.host = "127.0.0.1";
            setup.port = server_.process().port_text();
            setup.email = "ann@kez.test";
            setup.workspace.path = root_;
            setup.workspace.version = KEZ_VERSION;
            setup.workspace.project_id = 1;
            setup.workspace.branch_id = 1;
            setup.workspace.current_cl_id = 2;
            ASSERT_TRUE(kez_workspace_save(setup.workspace));
        }
        client_ = kez_client_create_from_workspace(root_, true, Kez_Logger_Output::NONE, nullptr, true, false);
        ASSERT_TRUE(client_);
        // Requests are counted and then queued on the client. The count is what lets run_host know
        // that the host has begun to talk.
        end_.request_callback = {[](std::shared_ptr<Kez_Plugin_Request> request, void *data) {
                                     auto *test = static_cast<Plugin_Road_E2e *>(data);
                                     ++test->requests_received_;
                                     kez_client_queue_plugin_request(*test->client_, std::move(request));
                                 },
                                 this};
        // Holds a raw pointer to the client, so it can be set only once client_ exists, and
        // client_ must not be replaced while end_ is in use.
        end_.notification_callback = {[](Kez_Plugin_Notification &n, void *data) {
                                          kez_client_handle_plugin_notification(*static_cast<Kez_Client *>(data), n);
                                      },
                                      client_.get()};
        kez_plugin_init(end_, root_);
        client_->plugin = &end_;
        // Being logged in is not enough: requests must have drained and the reconcile must be
        // over, because the tests expect the edited map to sit in a workspace changelist before
        // the first script runs.
        ASSERT_TRUE(tick_until([&] {
            return client_->connection.state == State::AUTHENTICATED && client_->connection.requests.count == 0 &&
                   client_->state == Kez_Client_State::IDLE && client_->reconcile_request.type == Kez_Reconcile_Type::NONE;
        })) << log_.text();
    }

    void tick() { tick_client(*client_, 1.0 / 60); }
    template <class Condition>
    bool tick_until(Condition condition, double seconds = 60) {
        return tick_client_until(*client_, condition, seconds, 1.0 / 60);
    }

    // Runs the C host with a script while the client ticks; its standard output. `meanwhile` runs once the host has
    // sent its first request (its channel is made anew by then, so nothing sent to it is lost).
    std::string run_host(const std::string &script, const char *temp_override = nullptr,
                         const std::function<void()> &meanwhile = {}) {
        const std::string script_path = dir_.path() + "script";  // written before the host starts
        const std::string out = dir_.path() + "host_out";
        write_file(script_path, script);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string host = std::string(KEZ_TOOLS_DIR) + "/plugin_host";
        std::string script_arg = script_path;
        // A null temp_override ends the argument list early, so the host gets two arguments, the
        // root and the script; otherwise the override is the third.
        std::vector<char *> argv = {const_cast<char *>(host.c_str()), root_.data(), script_arg.data(),
                                    const_cast<char *>(temp_override), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(0, posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
        // -1 does not read as a normal exit, so a host that is not reaped within the 300 seconds
        // fails the check below.
        int status = -1;
        bool done_meanwhile = false;
        // The counter runs on across hosts of one test, so a second run has to compare with its
        // own starting value.
        const int64_t requests_before = requests_received_;
        tick_until([&] {
            if (!done_meanwhile && meanwhile && requests_received_ > requests_before) {
                meanwhile();
                done_meanwhile = true;
            }
            // Polls without blocking: the host waits for answers that only the ticking client can
            // give, so a blocking wait here would leave both sides stuck.
            return waitpid(pid, &status, WNOHANG) == pid;
        }, 300);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out) << log_.text();
        return read_file(out);
    }

    // Matches a whole line, not a part of one: "allocations 0" is not found in "allocations 05".
    // The added newline lets the first line match too; the last line must end with a newline of
    // its own.
    static bool has_line(const std::string &output, const std::string &line) {
        return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
    }

    Client_App client_app_;
    Log_Capture log_;
    Running_Server server_;
    std::unique_ptr<Content_User> bob_;
    Temp_Dir dir_;
    std::string root_;
    std::unique_ptr<Kez_Client> client_;
    Kez_Plugin end_;
    int64_t requests_received_ = 0;
};

} // namespace

TEST_F(Plugin_Road_E2e, AnEditorDrivesTheWorkspace) {
    // In the expected output the response numbers rise by two for each request with its wait, from
    // 1 for the ping to 19 for the second get_cl. The dismiss and update lines come before the
    // file_get, whose response is 22.
    const std::string out = run_host(
        "ping\nwait_response\nwait_notification|1\n"
        "file_state|Art/Map.png|Art/Hero.png|notes.tmp\nwait_response\n"
        "ws_cl_create|editing|Art/Map.png\nwait_response\n"
        "ws_cl_list\nwait_response\n"
        "ws_cl_delete|1\nwait_response\n"
        "file_lock|Art/Hero.png\nwait_response\n"
        "ws_cl_commit|nothing|99|0\nwait_response\n"
        "file_history|Art/Hero.png\nwait_response\n"
        "get_cl|0\nwait_response\n"
        "get_cl|1\nwait_response\n"
        "dismiss|0\nupdate|3\n" +
        tprint("file_get|1:1:%|2:1:0|2:1:%\nwait_response\n", hero(), map()) +
        tprint("temp_path|Art/Hero.png|1|1|%\n", hero()));

    // The pid reported is the test's own, since ann's client runs in this process.
    EXPECT_TRUE(has_line(out, tprint("response 1 type=1 error=0 pid=%", getpid()))) << out;
    EXPECT_TRUE(has_line(out, "notification type=1 id=0 project=1 branch=1 head=2 current=2 committed=0 "
                              "branch_str=\"alpha:dev\""))
        << out;
    // Records come in the order asked. The map was last changed by changelist 2 and is edited
    // (status=2), the hero by changelist 1 and is unchanged. notes.tmp matches the ignore pattern,
    // so it has no asset and status=4.
    EXPECT_TRUE(has_line(out, tprint("response 3 type=20 error=0 "
                                     "{asset=% head=2 status=2 lock=0 conflict=0 base=0:0 remote=0:0 owner=\"\"} "
                                     "{asset=% head=1 status=0 lock=0 conflict=0 base=0:0 remote=0:0 owner=\"\"} "
                                     "{asset=0 head=0 status=4 lock=0 conflict=0 base=0:0 remote=0:0 owner=\"\"}",
                                     map(), hero())))
        << out;
    // The reconcile had put the edited file in a default changelist (1); the new one (2) becomes the default.
    EXPECT_TRUE(has_line(out, "response 5 type=11 error=0 {ws_cl=2 cl=0 default=1 comment=\"editing\" "
                              "path=\"Art/Map.png\"}"))
        << out;
    // The list is searched piece by piece, so the order of its changelists does not matter.
    EXPECT_NE(std::string::npos, out.find("response 7 type=10 error=0")) << out;
    EXPECT_NE(std::string::npos, out.find("{ws_cl=2 cl=0 default=1 comment=\"editing\" path=\"Art/Map.png\"}")) << out;
    // Changelist 1 still holds the untracked .kez_ignore: it stays.
    EXPECT_NE(std::string::npos, out.find("{ws_cl=1 cl=0 default=0 comment=\"\" path=\".kez_ignore\"}")) << out;
    EXPECT_TRUE(has_line(out, "response 9 type=12 error=1")) << out;
    EXPECT_TRUE(has_line(out, tprint("response 11 type=21 error=0 {asset=% head=1 status=0 lock=5 conflict=0 "
                                     "base=0:0 remote=0:0 owner=\"ann\"}",
                                     hero())))
        << out;
    // No workspace changelist 99 exists, so the commit must answer with an error rather than leave
    // the script waiting.
    EXPECT_TRUE(has_line(out, "response 13 type=15 error=1")) << out;
    // Only one entry, as the second commit did not touch the hero. Its size of 12 is the length of
    // "Art/Hero.png", the content bob shelved.
    EXPECT_TRUE(has_line(out, "response 15 type=26 error=0 [ {cl=1 rev=1 size=12 status=1 user=\"bob\" "
                              "comment=\"test\" branch=\"alpha:dev\"} ]"))
        << out;
    EXPECT_TRUE(has_line(out, "response 17 type=60 error=0")) << out;
    EXPECT_TRUE(has_line(out, "response 19 type=60 error=0")) << out;  // the get moved the workspace to 1
    // The answer carries no error but success=0: it comes without the files, which are fetched by
    // the DIFF requests awaited further down.
    EXPECT_TRUE(has_line(out, "response 22 type=27 error=0 success=0")) << out;
    // The name is built from the asset's base name, the changelist and revision (1_1), the asset
    // id and the original extension, in the temp folder of project 1, branch 1.
    EXPECT_TRUE(has_line(out, tprint("temp_path %.kez/1/1/temp/Hero_[remote][1_1][%].png", root_, hero()))) << out;
    EXPECT_TRUE(has_line(out, "allocations 0")) << out;

    // The server holds ann's lock, and two DIFF requests were queued for the file get.
    Kez_Branch server_branch;
    // Read from the server's own folder, so this checks what the server stored and not what ann's
    // client believes.
    kez_branch_load_locks(server_branch, server_.process().folder() + "1/1/");
    // Must stop the test when the lock is missing, because the operator[] below would quietly
    // insert an empty entry.
    ASSERT_EQ(1u, server_branch.lock_db.locks.count(hero()));
    EXPECT_EQ(kez_client_get_user(*client_, 0)->data.id, server_branch.lock_db.locks[hero()].owner);
    // Each fetches its revision in a get of its own, one after the other.
    const auto diffs_finished = [&] {
        return std::count_if(log_.lines.begin(), log_.lines.end(), [](const std::string &line) {
            return line.starts_with("Finished processing queued request DIFF");
        });
    };
    // Of the three files asked for, 2:1:0 names asset 0 and queues nothing, which leaves one
    // request for the hero and one for the map.
    EXPECT_TRUE(tick_until([&] { return diffs_finished() == 2; })) << log_.text();

    // Unlocking releases it on the server.
    const std::string unlocked = run_host("file_unlock|Art/Hero.png\nwait_response\n");
    EXPECT_NE(std::string::npos, unlocked.find("type=22 error=0 {asset=")) << unlocked;
    // A fresh branch object, so that the lock loaded before cannot linger in the result.
    Kez_Branch after;
    kez_branch_load_locks(after, server_.process().folder() + "1/1/");
    EXPECT_EQ(0u, after.lock_db.locks.count(hero()));
}

TEST_F(Plugin_Road_E2e, EditingAFileOnDiskIsNotified) {
    // The edit is made only after the ping has arrived, when the host is already connected. Made
    // earlier, its notification could be gone before the host listened.
    const std::string out = run_host("wait_connected\nping\nwait_response\nwait_notification|10\n", nullptr,
                                     [&] { write_file(root_ + "Art/Hero.png", "ann edits the hero too"); });
    // head stays 1, since the edit is only on disk; the rest of the record is left unchecked.
    EXPECT_NE(std::string::npos,
              out.find(tprint("notification type=10 id=0 path=\"Art/Hero.png\" {asset=% head=1 status=2", hero())))
        << out;
}

TEST_F(Plugin_Road_E2e, ALockAskedForByAnotherUserIsHandedOver) {
    // Ann locks the hero; bob asks her for it.
    EXPECT_NE(std::string::npos, run_host("file_lock|Art/Hero.png\nwait_response\n").find("lock=5")) << log_.text();
    // The script holds at notification 20 until bob's request reaches ann, gives him the lock, and
    // then waits for the hero's changed state (notification 10).
    const std::string out = run_host("wait_connected\nping\nwait_response\nwait_notification|20\n"
                                     "lock_give|Art/Hero.png|bob|1\nwait_response\nwait_notification|10\n",
                                     nullptr, [&] {
                                         // Bob's call blocks the ticking for a moment, which is
                                         // harmless: the server that answers it is a separate
                                         // process and does not need ann's client for the reply.
                                         Kez_Command_Request ask = protocol_request(Type::ASK_LOCK);
                                         ask.data.ask_lock = {1, 1, hero()};
                                         EXPECT_EQ(Protocol_Client::last(bob_->client->call(std::move(ask))).error,
                                                   Error::NONE);
                                     });
    EXPECT_TRUE(has_line(out, "notification type=20 id=0 path=\"Art/Hero.png\" requester=\"bob\"")) << out;
    EXPECT_NE(std::string::npos, out.find("type=40 error=0")) << out;
    // The lock is bob's on the server, and bob hears that it was given.
    Kez_Branch server_branch;
    kez_branch_load_locks(server_branch, server_.process().folder() + "1/1/");
    ASSERT_EQ(1u, server_branch.lock_db.locks.count(hero()));
    EXPECT_EQ(bob_->client->user_id(), server_branch.lock_db.locks[hero()].owner);
    // Bob hears of it over his own connection to the server, so this covers the last leg of the
    // hand-over, which ann's output cannot show.
    EXPECT_FALSE(bob_->wait_for(Kez_Notification_Type::LOCK_RESPONSE).empty());
}
