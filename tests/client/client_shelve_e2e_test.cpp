// Shelving from the workspace client against the real `kez-cli server`: the whole road of a changelist with new,
// modified and deleted files of every size class, what arrived checked byte for byte through the protocol test
// client; the abort the server causes with its storage limit and the one a watched change causes; and the client's
// process killed at random instants of a shelve (tests/tools/client_driver), after which the shelf link is never left
// without its changelist and the next shelve completes.
//
// The client is made from a workspace folder and logs in with a saved token; its copies of the users and of project
// alpha are what the server holds (user.db copied, alpha rebuilt by the repository store's own procedures with the
// same ids). Its files come from disk through its own reconcile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "Kez_Branch.h"
#include "client_shelve_fixture.h"
#include "client_test_support.h"
#include "client_ticks.h"
#include "content_e2e_support.h"
#include "pty_session.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

namespace fs = std::filesystem;
using Error = Kez_Command_Error;
using State = Kez_Connection_State;

// Set on the app in start_server and on the protocol client that makes the first login in
// start_client, so the saved token is later presented under the machine id it was issued to.
constexpr uint64_t CLIENT_MACHINE_ID = 0x7368656c76652d65;
const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";

// Copies by length rather than up to a terminator, so binary content with zero bytes inside
// compares correctly as a string.
std::string text_of(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

// One workspace client of the running server, ticked here with its journal as the context's.
struct Real_Client {
    // The destructor body runs before any member is destroyed, so the client is closed down while
    // its folder still exists on disk.
    Temp_Dir dir;
    std::string root;
    std::unique_ptr<Kez_Client> client;

    ~Real_Client() {
        // There is no client yet when a test fails during start_client, before open_client has
        // made one.
        if (client) kez_client_destroy(client, false);
    }
    Kez_Client &operator*() { return *client; }
    Kez_Client *operator->() { return client.get(); }
    void tick() { tick_client(*client, 0.01); }
    // Ticks the client until the condition holds or the time is up. False means a timeout, which
    // callers turn into a failed assertion with the log attached.
    template <class Condition>
    bool tick_until(Condition condition, double seconds = 120) {
        return tick_client_until(*client, condition, seconds, 0.01);
    }
    // An IDLE state alone is not enough: a pending reconcile, a queued request, a reply still
    // awaited or an unfinished shelve could put the client back to work on a later tick. It can
    // also hold before any work has begun, so start the shelve first and wait afterwards.
    bool settled() {
        Kez_Client &c = *client;
        return c.state == Kez_Client_State::IDLE && c.reconcile_request.type == Kez_Reconcile_Type::NONE &&
               c.request_queue.requests.empty() && c.requests.entries.empty() && c.connection.requests.count == 0 &&
               c.connection.shelves_in_progress.empty();
    }
    // The pointer is dereferenced unchecked, so call this only once the workspace is open. The
    // result refers into the client and must not be used after the client is destroyed.
    Kez_Workspace_Changelist &default_cl() { return *kez_workspace_get_default_changelist(client->workspace, true); }
    Kez_Project &alpha() { return client->project_db.projects.at(0); }
};

// A test calls start_server first and start_client second, because the client's copy of the
// project is built from bob's user id and from the id of his commit.
class Shelve_E2e : public testing::Test {
protected:
    // The server (with `extra` arguments) and bob's first commit on alpha:dev: "Mod.txt" and "Del.txt".
    void start_server(const std::vector<std::string> &extra = {}) {
        app->machine_id = CLIENT_MACHINE_ID;
        ASSERT_TRUE(server_.start(server_.process().arguments(extra)))
            << server_.process().console() << server_.process().log();
        server_.admin().current_changelist({1, 1, 0});
        bob_ = std::make_unique<Content_User>(server_.connect_user("bob@kez.test", Kez_User_Role::NORMAL, {1, 1, 0}));
        ASSERT_TRUE(bob_->client);
        // Mod.txt comes before Del.txt here and again in the local rebuild in start_client; keep
        // both lists in the same order so that the ids agree.
        Content_Client::Shelved shelved = (*bob_)->shelve(
            1, 1, 0, {file_of("Mod.txt", bytes_of_text("first text")), file_of("Del.txt", bytes_of_text("gone"))}, {});
        ASSERT_EQ(shelved.error, Error::NONE);
        ASSERT_EQ((*bob_)->commit(1, 1, shelved.cl_id, shelved.cl_revision).error, Error::NONE);
        // The changelist keeps its id when committed, so this is also the commit the new workspace
        // is based on.
        commit_ = shelved.cl_id;
    }

    // A workspace of a new user on alpha:dev at bob's commit, with `files` written (and "Mod.txt" changed, "Del.txt"
    // absent), its client logged in with a saved token and its first reconcile done.
    void start_client(Real_Client &real, const std::string &email, const std::map<std::string, std::string> &files,
                      const std::function<void()> &before_open = {}) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, email.substr(0, email.find('@')), 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        // This connection serves just to obtain a token. The workspace client opens its own and
        // never sees a password prompt.
        Protocol_Client first;
        first.set_machine_id(CLIENT_MACHINE_ID);
        ASSERT_TRUE(first.connect(server_.process().port(), server_.process().folder() + "ssl_certificate.pem"));
        ASSERT_EQ(first.login(email), Error::NONE);
        // Host, port and email are the same three values written into the workspace below, so the
        // login saved here belongs to the server and user which that workspace names.
        kez_app_add_login(app, {"127.0.0.1", server_.process().port_text(), email, first.raw_token()});

        // Paths are joined by plain concatenation throughout, so the root has to end with a slash.
        real.root = real.dir.path() + "ws/";
        const std::string metadata = real.root + ".kez/";
        fs::create_directories(metadata);
        // Replaces the whole mode, leaving access to the owner alone whatever the umask gave.
        fs::permissions(metadata, fs::perms::owner_all);
        // Copied after the user was added above; a copy made earlier could not hold the new user.
        fs::copy_file(server_.process().folder() + "user.db", metadata + "user.db");
        {
            Kez_Project_Db db;
            Kez_Project *alpha = test_create_project(db, metadata, 1, "alpha");
            Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
            // The sizes are those of bob's texts: "first text" is 10 bytes and "gone" is 4. The
            // comparison with the server's commit id stops the test at once if the local history
            // has come out differently.
            ASSERT_EQ(test_commit(*alpha, *dev, bob_->client->user_id(), {{"Mod.txt", 10}, {"Del.txt", 4}}), commit_);
            // The project built in this block lives in memory and is gone at its end. The client
            // sees what these two calls write to the metadata folder.
            kez_project_save_cl_db(*alpha);
            kez_project_save_asset_path_db(*alpha);
        }
        {
            // Used as a carrier of settings for the save and never connected; the real client is
            // made from the saved workspace in open_client.
            Kez_Client setup;
            setup.host = "127.0.0.1";
            setup.port = server_.process().port_text();
            setup.email = email;
            setup.workspace.path = real.root;
            setup.workspace.version = KEZ_VERSION;
            setup.workspace.log_level = Kez_Log_Level::DEBUG;
            setup.workspace.project_id = 1;
            setup.workspace.branch_id = 1;
            // With bob's commit as the current one, the first reconcile finds Mod.txt modified (19
            // bytes instead of 10) and the absent Del.txt deleted.
            setup.workspace.current_cl_id = commit_;
            ASSERT_TRUE(kez_workspace_save(setup.workspace));
        }
        write_file(real.root + "Mod.txt", "second text, longer");
        for (const auto &[path, content] : files) {
            // A path such as "New/inside.txt" needs its folder first, and that folder then counts
            // as a new entry of the changelist in its own right.
            fs::create_directories(fs::path(real.root + path).parent_path());
            write_file(real.root + path, content);
        }
        // The last moment to adjust the files on disk before the first reconcile records them.
        if (before_open) before_open();
        ASSERT_NO_FATAL_FAILURE(open_client(real));
    }
    // Makes the workspace's client and waits until it is logged in and its first reconcile is done.
    void open_client(Real_Client &real) {
        real.client = kez_client_create_from_workspace(real.root, true, Kez_Logger_Output::NONE, nullptr, true, false);
        ASSERT_TRUE(real.client);
        // Being settled could also be true before the login or before the first reconcile has
        // built the file tree, so the authenticated state and the presence of the root entry are
        // required as well.
        ASSERT_TRUE(real.tick_until([&] {
            return real->connection.state == State::AUTHENTICATED && real->workspace.ws_file_db.ws_files.get(
                                                                          real->workspace.ws_file_db.root_id) &&
                   real.settled();
        })) << log_.text();
        // Cleared after the wait, so a failed opening still prints its log while the tests match
        // only lines logged from here on.
        log_.clear();
    }

    // The content of a shelf's assets as the server stored it, decompressed.
    std::map<uint32_t, std::string> stored(Kez_Shelf_Id shelf, const std::vector<uint32_t> &asset_ids) {
        // Each asset is fetched with a request of its own, through bob's connection and not the
        // shelving client's, so what comes back is what the server holds. The checks do not stop
        // the loop, so one bad asset does not hide the others.
        std::map<uint32_t, std::string> out;
        for (uint32_t id : asset_ids) {
            Content_Client::Got got = (*bob_)->get(1, 1, shelf, {{shelf.cl_id, shelf.cl_revision, id}});
            EXPECT_EQ(got.error, Error::NONE) << id;
            std::vector<uint8_t> bytes;
            EXPECT_TRUE(content_decompress(got.stored[1], bytes)) << id;
            out[id] = text_of(bytes);
        }
        return out;
    }
    // The number of revisions the server holds of a changelist (0 for none).
    uint32_t server_revisions(uint32_t cl_id) {
        // Reads the server's files on disk into a fresh project at each call, so nothing cached
        // can hide a change. A changelist that cannot be loaded counts as 0.
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.process().folder() + "1/");
        std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
        return cl ? cl->num_revisions : 0;
    }
    size_t server_log_count(const std::string &part) {
        const std::string log = server_.process().log();
        size_t count = 0;
        // The search resumes one character after each hit, so overlapping matches count too.
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) count++;
        return count;
    }

    // Members are destroyed in reverse order: bob's connection goes first, then the server, then
    // the log capture, and the client app last. Keep that order, as the later members are used on
    // top of the earlier ones.
    Client_App client_app_;
    Log_Capture log_;
    Running_Server server_;
    std::unique_ptr<Content_User> bob_;
    uint32_t commit_ = 0;
};

TEST_F(Shelve_E2e, AChangelistOfEverySizeReachesTheServerIntact) {
    // An ASSERT inside a helper returns from the helper alone; this wrapper is what makes the test
    // itself stop.
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::map<std::string, std::string> files = {{"New/inside.txt", "inside a new folder"},
                                                {"empty.bin", ""},
                                                {"ten.bin", text_of(content_random(10, 1))},
                                                {"twenty.bin", text_of(content_random(20, 2))},
                                                {"f65276.bin", text_of(content_random(65'276, 3))},
                                                {"f65277.bin", text_of(content_random(65'277, 4))},
                                                {"f200000.bin", text_of(content_mixed(200'000, 5))},
                                                {"large.bin", text_of(content_mixed(20'000'000, 6))}};
    Real_Client ann;
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", files));
    Kez_Workspace_Changelist &ws_cl = ann.default_cl();
    // Eight files are written and three entries come on top, so 11 are expected. The exact count
    // also shows that the reconcile picked up nothing else.
    ASSERT_EQ(ws_cl.files.size(), files.size() + 3) << "the folder, Mod.txt and Del.txt too";

    const uint64_t shelve_id = shelve_fixture_start(*ann, ws_cl.id);
    ASSERT_NE(shelve_id, 0u);
    int64_t most_uploads_awaiting = 0;
    bool within_budget = true;
    // The reconcile the changelist's sync asks for is the client's own: it is due at once, not after a pause.
    bool synced = false, own_reconcile_waited = false;
    ASSERT_TRUE(ann.tick_until([&] {
        // Stays true once the line has been logged, so reconciles requested before the sync are
        // not judged by the check that follows.
        synced = synced || log_.text().find("(SHELVE_SYNC)") != std::string::npos;
        if (synced && ann->reconcile_request.type != Kez_Reconcile_Type::NONE &&
            ann->time_can_reconcile > monotonic_seconds() + 0.1)
            own_reconcile_waited = true;
        // Sampled whenever the condition is evaluated: requests in this ring have not been
        // answered yet, so several uploads in it at once mean that the client does not wait for
        // one reply before sending the next.
        Queue<Kez_Command_Request> &ring = ann->connection.requests;
        int64_t uploads = 0;
        for (int64_t i = 0; i < ring.count; i++) {
            const Kez_Command_Request &request = ring.at(i);
            if (request.type != Kez_Command_Type::UPLOAD_ASSET) continue;
            uploads++;
            const Kez_Upload_Asset_Request &upload = request.data.upload_asset;
            // An upload is charged its bytes plus 16 for each transfer it carries: 1,000 bytes in
            // 2 transfers count as 1,032. One request over the budget makes the flag false for
            // good.
            within_budget = within_budget && static_cast<int64_t>(upload.bytes.size() + 16 * upload.upload_transfers.size()) <=
                                                 KEZ_SHELVE_REQUEST_BUDGET;
        }
        most_uploads_awaiting = std::max(most_uploads_awaiting, uploads);
        return ann.settled();
    })) << log_.text();

    // One SHELVE_RENAMES, the folder before the file in it.
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Requesting 9 asset ids")) << log_.text();
    // Positions in the log are compared because the order matters: the folder's id has to be asked
    // for before that of the file inside it. The count of 9 above is the 11 entries less Mod.txt
    // and Del.txt, which have had ids since bob's commit.
    const int64_t folder_at = log_.index_of(Kez_Log_Level::DEBUG, "Requesting asset id for path New/");
    const int64_t file_at = log_.index_of(Kez_Log_Level::DEBUG, "Requesting asset id for path New/inside.txt");
    EXPECT_GE(folder_at, 0);
    EXPECT_GT(file_at, folder_at);
    EXPECT_TRUE(within_budget);
    // At least two uploads must have been under way together, or the shelve went one request at a
    // time.
    EXPECT_GE(most_uploads_awaiting, 2);
    EXPECT_NE(log_.text().find("Finished shelving "), std::string::npos) << log_.text();
    EXPECT_NE(log_.text().find("(SHELVE_SYNC)"), std::string::npos) << log_.text();
    EXPECT_FALSE(own_reconcile_waited);

    EXPECT_EQ(ann->state, Kez_Client_State::IDLE);
    EXPECT_EQ(ws_cl.state, Kez_Workspace_Changelist_State::NONE);
    const Kez_Shelf_Id shelf = ws_cl.shelf_id;
    EXPECT_EQ(shelf.cl_revision, 1u);
    for (Flat_Array_Locator id : ws_cl.files) EXPECT_EQ(get(ann->workspace, id)->state, Kez_Workspace_File_State::IDLE);
    // Loaded again from disk, which shows that the link to the shelf was saved and is not just
    // held in memory.
    std::vector<Kez_Workspace_Changelist_Save> saved;
    kez_ws_cl_db_load(saved, ann->workspace.branch_path);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved[0].shelf_id, shelf);
    EXPECT_EQ(server_revisions(shelf.cl_id), 1u);

    // Mod.txt was written by start_client and is not in the map, yet its new text was shelved.
    // Del.txt stays out because a deletion has no content to compare.
    files["Mod.txt"] = "second text, longer";
    files.erase("empty.bin");  // the server asks for no content of an empty file and stores none
    std::vector<uint32_t> asset_ids;
    // Ids are collected in the map's sorted order and the loop below counts through them in that
    // same order, so the map must not change in between.
    for (const auto &[path, content] : files)
        asset_ids.push_back(kez_workspace_get_with_relative_path(ann->workspace, path)->asset_id);
    const std::map<uint32_t, std::string> arrived = stored(shelf, asset_ids);
    size_t i = 0;
    for (const auto &[path, content] : files) {
        const auto found = arrived.find(asset_ids[i++]);
        ASSERT_NE(found, arrived.end()) << path;
        // Compared as a plain condition, so that a mismatch prints two sizes and not megabytes of
        // binary data.
        EXPECT_TRUE(found->second == content) << path << ": " << found->second.size() << " bytes of " << content.size();
    }
}

TEST_F(Shelve_E2e, TheStorageLimitAbortsTheShelve) {
    // Room for the first commit only.
    ASSERT_NO_FATAL_FAILURE(start_server({"-storage_limit", "300000"}));
    Real_Client ann;
    // The 400,000 bytes of big.bin go past the limit of 300,000, while bob's few bytes fit under
    // it. The small second file gives the shelve something still to send when the refusal comes.
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test",
                                         {{"big.bin", text_of(content_random(400'000, 7))},
                                          {"zz_last.bin", text_of(content_random(1'000, 8))}}));
    const uint64_t refused = shelve_fixture_start(*ann, ann.default_cl().id);
    // Counted before the client is ticked, so the check at the end measures what this shelve adds
    // to the log.
    const size_t aborts_before = server_log_count(tprint("Shelve with id % aborted", refused));
    ASSERT_TRUE(ann.tick_until([&] { return ann.settled(); })) << log_.text();
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Cannot proceed with shelving process, storage allocated limit has been reached. Please "
                         "contact your Admin to fix this situation."))
        << log_.text();
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Shelve with id % aborted", refused)));
    EXPECT_EQ(ann->state, Kez_Client_State::IDLE);
    EXPECT_EQ(ann.default_cl().state, Kez_Workspace_Changelist_State::NONE);
    // Copied out now because the changelist belongs to the client, which is destroyed next.
    const uint32_t shelf_cl_id = ann.default_cl().shelf_id.cl_id;
    // The server's log is complete once it has stopped.
    kez_client_destroy(ann.client, false);
    server_.stop();
    // Exactly one more line is expected: the server has to abort this shelve once, not once for
    // each request that was on its way.
    EXPECT_EQ(server_log_count(tprint("Shelve with id % aborted", refused)), aborts_before + 1)
        << server_.process().log();
    EXPECT_EQ(server_revisions(shelf_cl_id), 0u);
}

TEST_F(Shelve_E2e, AWatchedChangeOfAFileWaitingForUploadAbortsTheShelve) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    Real_Client ann;
    // The 20 MB file is there to keep the upload busy long enough for the small one to be caught
    // while it still waits.
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test",
                                         {{"big.bin", text_of(content_random(20'000'000, 9))},
                                          {"zz_last.bin", text_of(content_random(1'000, 10))}}));
    const uint64_t shelve_id = shelve_fixture_start(*ann, ann.default_cl().id);
    Kez_Workspace_File *last = kez_workspace_get_with_relative_path(ann->workspace, "zz_last.bin");
    ASSERT_TRUE(ann.tick_until([&] { return last->state == Kez_Workspace_File_State::WAITING_UPLOAD; }));
    // The new text is 34 bytes where the recorded file had 1,000, so the change shows in the size
    // even if the times were equal.
    write_file(ann.root + "zz_last.bin", "changed while the big file uploads");
    ASSERT_TRUE(ann.tick_until([&] { return ann.settled(); })) << log_.text();
    // Two paths can notice the change: the watcher, or the check made when the file is read for
    // upload. Which comes first depends on timing, so either message is accepted, but the abort
    // itself is required.
    const bool watched = log_.has(Kez_Log_Level::WARN, tprint("zz_last.bin was being shelved and was changed, will "
                                                              "abort shelve %",
                                                              shelve_id));
    const bool read = log_.text().find("was changed since shelving started") != std::string::npos;
    EXPECT_TRUE(watched || read) << log_.text();
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Shelve with id % aborted", shelve_id)));
    EXPECT_EQ(server_revisions(ann.default_cl().shelf_id.cl_id), 0u);
}

// Content that differs from what the client recorded, with the same size and time (so no reconcile saw it), is
// refused by the server's checksum: the shelve ends and every checksum is computed again.
TEST_F(Shelve_E2e, ContentThatDoesNotMatchItsChecksumAbortsAndForcesAFullReconcile) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    Real_Client ann;
    // Passed as the hook that runs before the client opens, so the first reconcile records Mod.txt
    // with a time one hour back and the checksum of its lower-case text.
    const auto set_old_time = [&] {
        const timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (ann.root + "Mod.txt").c_str(), times, 0), 0);
    };
    ASSERT_NO_FATAL_FAILURE(start_client(ann, "ann@kez.test", {}, set_old_time));
    // The client must be gone while the file is swapped, or its watcher could report the write.
    kez_client_destroy(ann.client, false);
    struct stat before {};
    ASSERT_EQ(stat((ann.root + "Mod.txt").c_str(), &before), 0);
    write_file(ann.root + "Mod.txt", "SECOND TEXT, LONGER");  // the same size
    // Access time first, then modification time, as utimensat expects. They are put back after the
    // write, since writing renews the modification time, and in nanoseconds, so that no difference
    // is left to find.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (ann.root + "Mod.txt").c_str(), times, 0), 0);
    // On reopening, size and time match the record, so the old checksum is kept although the
    // content is now upper case.
    ASSERT_NO_FATAL_FAILURE(open_client(ann));

    const uint64_t shelve_id = shelve_fixture_start(*ann, ann.default_cl().id);
    ASSERT_NE(shelve_id, 0u);
    const std::string disparity = "Server found disparity between what we said we were sending and what we actually "
                                  "sent. Forcing a full reconcile to make sure all file checksums are correct";
    // Stops at the warning and does not wait for the client to settle, because by then the forced
    // reconcile would be over and the next check could not see it.
    ASSERT_TRUE(ann.tick_until([&] { return log_.has(Kez_Log_Level::WARN, disparity); })) << log_.text();
    // The reconcile may still be waiting as a request or may have begun within the same tick; both
    // are right.
    EXPECT_TRUE(ann->reconcile_request.type == Kez_Reconcile_Type::FULL_DISCARD_CACHED ||
                ann->state == Kez_Client_State::RECONCILING);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Shelve with id % aborted", shelve_id)));
    EXPECT_TRUE(ann->connection.shelves_in_progress.empty());
    EXPECT_EQ(server_revisions(ann.default_cl().shelf_id.cl_id), 0u);
}

// ---- the client's process killed during a shelve ------------------------------------------------------------------

const std::string PASSWORD = "kez-shelve-e2e-password";

// Keeps one workspace and one private home folder for a series of driver processes, so what a
// killed process left on disk is what the next one finds, and the saved login stays out of the
// real home.
class Driver_Workspace {
public:
    Driver_Workspace() {
        fs::create_directories(home_);
        fs::create_directories(root_);
    }
    const std::string &root() const { return root_; }
    std::string kez(std::string_view sub) const { return root_ + ".kez/" + std::string(sub); }
    std::vector<std::string> env() const { return {"HOME=" + home_}; }
    std::string set_up(int port, const std::string &email) {
        // The setup asks for a password twice, so it runs on a pseudo-terminal. Each prompt is
        // awaited before typing, and the carriage return stands for the Enter key.
        Pty_Session pty;
        EXPECT_TRUE(pty.start(DRIVER, {root_, "setup", "-email", email, "-host", "127.0.0.1:" + std::to_string(port)},
                              root_, env()));
        for (const char *prompt : {"Password (min 8 characters):", "Confirm Password:"}) {
            EXPECT_NE(pty.wait_for(prompt), std::string::npos) << pty.output();
            pty.type(PASSWORD + "\r");
        }
        EXPECT_EQ(pty.wait_exit(120), 0) << pty.output();
        return pty.output();
    }
    Run_Result run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {root_};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(DRIVER, all, root_, env());
    }
    // The driver in a child process of its own, its output to `output_path`; its pid.
    pid_t spawn(const std::vector<std::string> &args, const std::string &output_path) {
        // The arguments and the HOME string are built before the fork and stay alive in the child
        // until execv; argv and putenv merely point into them.
        std::vector<std::string> all = {DRIVER, root_};
        all.insert(all.end(), args.begin(), args.end());
        const std::string home = "HOME=" + home_;
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &arg : all) argv.push_back(arg.data());
            argv.push_back(nullptr);
            // Output goes to a file and not a pipe, so the parent can poll it while the driver
            // runs and still read it after the kill.
            FILE *out = std::freopen(output_path.c_str(), "w", stdout);
            FILE *err = std::freopen("/dev/null", "w", stderr);
            (void)out;
            (void)err;
            // The child leaves through _exit on failure, so it neither runs the parent's exit
            // handlers nor flushes buffers copied from it. Status 126 means that the folder could
            // not be entered, 127 that the driver could not be executed.
            if (chdir(root_.c_str()) != 0) _exit(126);
            putenv(const_cast<char *>(home.c_str()));
            execv(DRIVER.c_str(), argv.data());
            _exit(127);
        }
        // The caller has to wait for this pid, or the ended child remains as a zombie.
        return pid;
    }

private:
    Temp_Dir dir_;
    // Built from dir_, as is root_, so dir_ has to be declared before both.
    std::string home_ = dir_.path() + "home";
    std::string root_ = dir_.path() + "ws/";
};

TEST(Shelve_Kill_E2e, AClientKilledMidShelveNeverLeavesAHalfRecordedChangelist) {
    Client_App client_app;
    Running_Server server;
    ASSERT_TRUE(server.start()) << server.process().console();
    Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::ADMIN, "kim@kez.test", "kim", 0};
    ASSERT_EQ(Protocol_Client::last(server.admin().call(std::move(add))).error, Error::NONE);
    Driver_Workspace ws;
    const std::string setup = ws.set_up(server.process().port(), "kim@kez.test");
    ASSERT_NE(setup.find("Switched branch. Current branch alpha:dev"), std::string::npos) << setup;
    // Large enough for the shelve to last a while, so that a kill within 400 milliseconds has a
    // fair chance of landing in the middle.
    const std::string large = text_of(content_mixed(20'000'000, 11));
    write_file(ws.root() + "large.bin", large);
    write_file(ws.root() + "small.txt", "a small file beside it");

    // The shelf link of the default changelist, and whether cl.db and the changelist's file hold it.
    struct Recorded {
        uint32_t linked = 0;
        bool entry = false;
        bool cl_file = false;
    };
    // Reads the workspace's files directly into fresh objects. Call it while no driver is running,
    // or the files may change between the reads.
    const auto recorded = [&] {
        Recorded r;
        std::vector<Kez_Workspace_Changelist_Save> saved;
        kez_ws_cl_db_load(saved, ws.kez("1/1/"));
        // Takes the highest linked id among the saved changelists; 0 means that none is linked,
        // and there is then nothing further to look up.
        for (const Kez_Workspace_Changelist_Save &ws_cl : saved) r.linked = std::max(r.linked, ws_cl.shelf_id.cl_id);
        if (r.linked == 0) return r;
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, ws.kez("1/"));
        r.entry = kez_project_get_cl_entry(project, r.linked) != nullptr;
        r.cl_file = file_exists(kez_project_get_cl_path_talloc(project, r.linked, "cl"));
        return r;
    };

    // The fixed seed gives the same series of delays each time, although the point a shelve has
    // reached after a given delay still varies.
    std::mt19937 random(20261216);
    // One level above the workspace root, so the driver's own output is not picked up as a new
    // file to shelve.
    const std::string output = ws.root() + "../driver.out";
    int stopped_mid_shelve = 0;
    const int runs = test_size(12, 30);
    for (int run = 0; run < runs; run++) {
        const pid_t pid = ws.spawn({"shelve"}, output);
        // A random instant once the shelve has started (or the run has ended).
        ASSERT_TRUE(wait_until([&] { return read_file(output).find("shelve: started") != std::string::npos; }, 120));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400'000)(random)));
        // SIGKILL cannot be caught, so the driver gets no chance to tidy up or flush anything.
        kill(pid, SIGKILL);
        int status = 0;
        // Once this returns the process is gone and its output is final, and the next driver can
        // open the workspace without the old one still in it.
        waitpid(pid, &status, 0);
        // Adds one when the closing line is absent, that is when the kill came before the shelve
        // had finished.
        stopped_mid_shelve += read_file(output).find("shelve: ended") == std::string::npos;
        // The next opening of the workspace replays what the journal holds; then the three agree.
        ASSERT_EQ(ws.run({"queue-test", "0", "-connect", "0"}).exit_status, 0);
        const Recorded r = recorded();
        // No link at all is a valid outcome, since the kill may have come before the changelist
        // was recorded. What must not happen is a link to a changelist missing from either place.
        if (r.linked != 0) {
            EXPECT_TRUE(r.entry) << "run " << run << ": linked to " << r.linked << " without its cl.db entry";
            EXPECT_TRUE(r.cl_file) << "run " << run << ": linked to " << r.linked << " without its cl file";
        }
    }
    // If every shelve had finished before its kill, the loop would have shown nothing about
    // interruption.
    EXPECT_GT(stopped_mid_shelve, 0);

    // A full shelve afterwards reaches a new revision with the very content.
    const Run_Result last = ws.run({"shelve"});
    ASSERT_EQ(last.exit_status, 0) << last.output << last.errors;
    const size_t ended = last.output.find("shelve: ended ");
    ASSERT_NE(ended, std::string::npos) << last.output;
    uint32_t cl_id = 0, revision = 0;
    // Scans from the position found, so "shelve: ended 7:2" gives changelist 7 and revision 2; a
    // result of 2 means that both numbers were read.
    ASSERT_EQ(std::sscanf(last.output.c_str() + ended, "shelve: ended %u:%u", &cl_id, &revision), 2) << last.output;
    ASSERT_GT(revision, 0u);
    Kez_Project project;
    project.data.id = 1;
    kez_project_load(project, ws.kez("1/"));
    // The id is looked up in the client's files on disk and then used to ask the server, so both
    // sides have to agree on it.
    const uint32_t large_id = kez_project_get_asset_id(project, "large.bin", true);
    ASSERT_NE(large_id, 0u);
    Content_User reader(server.admin());
    Content_Client::Got got = reader->get(1, 1, {cl_id, revision}, {{cl_id, revision, large_id}});
    ASSERT_EQ(got.error, Error::NONE);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(content_decompress(got.stored[1], bytes));
    // As the whole content is compared, leftovers of interrupted uploads mixed into the stored
    // file would show here.
    EXPECT_TRUE(text_of(bytes) == large) << bytes.size();
}

} // namespace
