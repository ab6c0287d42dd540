// The queued conflict requests on a client without a server: the conflict list (filters, totals, files without a
// workspace entry), the creators that kez-cli stops with the GUI-only line, and the resolution step's permission
// phase and its local targets (ours, back to "needs resolving"), driven in-process as a graphical client drives it.
// Targets that need the server's revisions are tried against the real server in client_conflicts_queue_e2e_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Conflict.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using State = Kez_Conflict_State;
using Status = Kez_Workspace_File_Status;
using Permission = Kez_Resolve_Permission_State;

constexpr std::string_view GUI_ONLY =
    "Sorry for the inconvenience, but conflict resolution is currently only available on the GUI version.";

class Conflict_Queue_Test : public testing::Test {
protected:
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        app_.mode = Kez_Mode::CLI;
        test_setup_client(client_, dir_.path(), TEST_ANN);
    }
    void TearDown() override { app = saved_app_; }

    Kez_Workspace &workspace() { return client_.workspace; }
    // A tracked file on disk with a workspace entry of that status; its asset id.
    uint32_t file(const std::string &path, const std::string &content, Status status = Status::MOD) {
        const uint32_t asset_id = test_add_asset(client_, path, true);
        if (status != Status::DEL) write_file(dir_.path() + path, content);
        ws_file(path).transient_data.status = status;
        return asset_id;
    }
    Kez_Workspace_File &ws_file(const std::string &path) {
        return *kez_workspace_get_with_relative_path(workspace(), path);
    }
    void conflict(uint32_t asset_id, State state, bool deleted = false) {
        workspace().conflict_db.conflicts[asset_id] = {asset_id, {1, 1}, {2, 1}, state, deleted, false};
    }
    State state_of(uint32_t asset_id) { return workspace().conflict_db.conflicts.at(asset_id).state; }
    std::string local_backup(const std::string &path) {
        return kez_workspace_get_temp_local_path_talloc(workspace(), ws_file(path), false);
    }

    // Runs the list step as the queue does (it runs without a connection); the lines it logged.
    std::vector<std::string> list(const std::vector<std::string> &filter) {
        Log_Capture log;
        kez_client_queue_conflict_list(client_, filter);
        EXPECT_TRUE(client_.request_queue.requests.front().can_run_offline);
        while (!client_.request_queue.requests.empty()) kez_client_process_queued_requests(client_);
        std::vector<std::string> lines;
        for (size_t i = 0; i < log.lines.size(); i++)
            if (log.levels[i] == Kez_Log_Level::INFO) lines.push_back(log.lines[i]);
        return lines;
    }

    // Queues a resolution as a graphical client does and runs its step until it is done (or `max_steps` ran).
    bool resolve(std::vector<uint32_t> asset_ids, State state, int max_steps = 100) {
        kez_queued_request_create_resolve_conflicts(client_, {std::move(asset_ids), state});
        Kez_Queued_Request &request = client_.request_queue.requests.back();
        EXPECT_EQ(request.data.resolve_conflicts.index, -1);
        EXPECT_EQ(request.project_id, 1u);
        EXPECT_EQ(request.branch_id, 1u);
        for (int i = 0; i < max_steps; i++) {
            app_.frame_end_time = monotonic_seconds() + 10;
            bool done = false;
            kez_queued_request_step_resolve_conflicts(client_, request, done);
            if (done) {
                client_.request_queue.requests.pop_back();
                return true;
            }
        }
        return false;
    }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Temp_Dir dir_;
    Kez_Client client_;
};

TEST_F(Conflict_Queue_Test, ListCountsEveryConflictAndPrintsTheFilesMatched) {
    EXPECT_EQ(list({}), (std::vector<std::string>{"Workspace has no conflicts"}));
    EXPECT_EQ(list({"a.txt"}), (std::vector<std::string>{"Workspace has no conflicts"}));

    const uint32_t a = file("Docs/A.txt", "a");
    const uint32_t b = file("b.txt", "b", Status::DEL);
    const uint32_t c = file("c.txt", "c");
    conflict(a, State::NEEDS_RESOLVING);
    conflict(b, State::RESOLVED_THEIRS, true);
    conflict(c, State::RESOLVED_MANUAL);
    const std::string line_a = "   [*][!?] Docs/A.txt", line_b = "   [-][!t] b.txt", line_c = "   [*][!m] c.txt";

    // Without a filter: every file, one line each, in the table's order.
    std::vector<std::string> all = list({});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "Conflicts 3:");
    std::vector<std::string> expected = {"Conflicts 3:", line_a, line_b, line_c};
    std::sort(all.begin() + 1, all.end());
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(all, expected);

    struct Row {
        std::vector<std::string> filter;  // in key form, as the command passes it
        std::vector<std::string> logged;
    };
    const Row rows[] = {
        {{"docs/a.txt"}, {"Conflicts 1/3:", line_a}},
        {{"docs/a.txt", "docs/a.txt"}, {"Conflicts 1/3:", line_a}},  // one file, matched once
        {{"nothing.txt"}, {"Conflicts 0/3:"}},
        {{"Docs/A.txt"}, {"Conflicts 0/3:"}},  // compared byte for byte with the key form
        {{"c.txt", "nothing.txt"}, {"Conflicts 1/3:", line_c}},
    };
    for (const Row &row : rows) EXPECT_EQ(list(row.filter), row.logged) << row.filter.front();
    // Every path matching: the whole list again.
    EXPECT_EQ(list({"b.txt", "c.txt", "docs/a.txt"}).front(), "Conflicts 3:");

    // A conflict whose asset has no workspace file counts in the total but is never printed.
    const uint32_t elsewhere = test_add_asset(client_, "elsewhere.txt", false);
    conflict(elsewhere, State::NEEDS_RESOLVING);
    EXPECT_EQ(list({})[0], "Conflicts 3/4:");
}

TEST_F(Conflict_Queue_Test, CreatorsInKezCliQueueNothing) {
    const uint32_t a = file("a.txt", "mine");
    const uint32_t b = file("b.txt", "mine");
    conflict(a, State::NEEDS_RESOLVING);
    conflict(b, State::RESOLVED_OURS);
    struct Row {
        const char *name;
        uint32_t asset_id;
        State state;
        bool says_gui_only;
    };
    const Row rows[] = {
        {"asset 0", 0, State::RESOLVED_OURS, false},
        {"no target", a, State::NONE, false},
        {"back to needs resolving", a, State::NEEDS_RESOLVING, false},
        {"no conflict", 99, State::RESOLVED_OURS, false},
        {"already there", b, State::RESOLVED_OURS, false},
        {"a real resolution", a, State::RESOLVED_THEIRS, true},
    };
    for (const Row &row : rows) {
        Log_Capture log;
        EXPECT_EQ(kez_client_queue_resolve_conflict(client_, row.asset_id, row.state), 0u) << row.name;
        EXPECT_EQ(log.has(Kez_Log_Level::ERROR, GUI_ONLY), row.says_gui_only) << row.name;
    }
    // The file form keeps the files with a conflict in another state; with none it says nothing.
    Log_Capture log;
    const std::vector<Flat_Array_Locator> files = {ws_file("b.txt").id, Flat_Array_Locator{}};
    EXPECT_EQ(kez_client_queue_resolve_conflicts(client_, files, State::RESOLVED_OURS), 0u);
    EXPECT_TRUE(log.lines.empty()) << log.text();
    const std::vector<Flat_Array_Locator> both = {ws_file("a.txt").id, ws_file("b.txt").id};
    EXPECT_EQ(kez_client_queue_resolve_conflicts(client_, both, State::RESOLVED_OURS), 0u);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, GUI_ONLY));
    EXPECT_TRUE(client_.request_queue.requests.empty());
    EXPECT_EQ(state_of(a), State::NEEDS_RESOLVING);
}

TEST_F(Conflict_Queue_Test, OursKeepsTheFileAndBacksItUp) {
    const uint32_t a = file("a.txt", "mine");
    conflict(a, State::NEEDS_RESOLVING);
    kez_workspace_select(workspace(), &ws_file("a.txt"), Kez_Selection_Mode::SELECT, 3);
    Log_Capture log;
    ASSERT_TRUE(resolve({a}, State::RESOLVED_OURS));
    EXPECT_EQ(read_file(dir_.path() + "a.txt"), "mine");
    EXPECT_EQ(read_file(local_backup("a.txt")), "mine");
    EXPECT_EQ(state_of(a), State::RESOLVED_OURS);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "a.txt is now resolved (ours)")) << log.text();
    EXPECT_FALSE(has_any(ws_file("a.txt").transient_data.ui_flags, Kez_Workspace_File_Ui_Flags::SELECTED));
    // The temp folder holds the user's copies: private.
    EXPECT_EQ(fs::status(workspace().temp_path).permissions() & fs::perms::all, fs::perms::owner_all);
    // The store on disk says so too.
    Kez_Conflict_Db stored;
    kez_conflict_db_load(stored, workspace().branch_path);
    EXPECT_EQ(stored.conflicts.at(a).state, State::RESOLVED_OURS);

    // Nothing to do for a conflict already there, and for an asset without one; the request still ends.
    log.clear();
    ASSERT_TRUE(resolve({a, 77}, State::RESOLVED_OURS));
    EXPECT_TRUE(log.lines.empty()) << log.text();
}

TEST_F(Conflict_Queue_Test, LocalVersionComesBackFromTheBackup) {
    // Resolved to theirs earlier: the server's bytes on disk, the user's in the backup.
    const uint32_t a = file("a.txt", "theirs");
    const uint32_t b = file("b.txt", "merged");
    conflict(a, State::RESOLVED_THEIRS);
    conflict(b, State::RESOLVED_MANUAL);
    fs::create_directories(workspace().temp_path);
    write_file(local_backup("a.txt"), "mine a");
    write_file(local_backup("b.txt"), "mine b");
    ASSERT_TRUE(resolve({a}, State::RESOLVED_OURS));
    EXPECT_EQ(read_file(dir_.path() + "a.txt"), "mine a");
    EXPECT_EQ(state_of(a), State::RESOLVED_OURS);
    ASSERT_TRUE(resolve({b}, State::NEEDS_RESOLVING));
    EXPECT_EQ(read_file(dir_.path() + "b.txt"), "mine b");
    EXPECT_EQ(state_of(b), State::NEEDS_RESOLVING);

    // The user had deleted the file: back to "needs resolving" deletes it again, unless it is deleted already.
    const uint32_t gone = file("gone.txt", "theirs");
    const uint32_t still_gone = file("still_gone.txt", "", Status::DEL);
    conflict(gone, State::RESOLVED_THEIRS, true);
    conflict(still_gone, State::RESOLVED_THEIRS, true);
    Log_Capture log;
    ASSERT_TRUE(resolve({gone, still_gone}, State::NEEDS_RESOLVING));
    EXPECT_FALSE(fs::exists(dir_.path() + "gone.txt"));
    EXPECT_EQ(state_of(gone), State::NEEDS_RESOLVING);
    EXPECT_EQ(state_of(still_gone), State::NEEDS_RESOLVING);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "still_gone.txt is now needs resolving")) << log.text();
}

TEST_F(Conflict_Queue_Test, FileThatCannotBeBackedUpIsLeftAndSaysSo) {
    const uint32_t a = file("a.txt", "mine");
    const uint32_t b = file("b.txt", "mine b");
    conflict(a, State::NEEDS_RESOLVING);
    conflict(b, State::NEEDS_RESOLVING);
    // A folder where the backup should go: the copy cannot be made.
    fs::create_directories(local_backup("a.txt"));
    Log_Capture log;
    ASSERT_TRUE(resolve({a, b}, State::RESOLVED_OURS));
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN, "Couldn't back up a.txt, leaving its conflict as it is")) << log.text();
    EXPECT_EQ(state_of(a), State::NEEDS_RESOLVING);
    EXPECT_EQ(read_file(dir_.path() + "a.txt"), "mine");
    // The next asset is resolved all the same.
    EXPECT_EQ(state_of(b), State::RESOLVED_OURS);
}

TEST_F(Conflict_Queue_Test, PermissionIsAskedOnlyInTheGraphicalMode) {
    const uint32_t a = file("a.txt", "theirs");
    const uint32_t b = file("b.txt", "mine");
    const uint32_t c = file("c.txt", "merged");
    conflict(a, State::RESOLVED_THEIRS);
    conflict(b, State::NEEDS_RESOLVING);
    conflict(c, State::RESOLVED_MANUAL);
    fs::create_directories(workspace().temp_path);
    write_file(local_backup("a.txt"), "mine a");

    // Graphical mode: the step waits for the user's answer; a refusal changes nothing.
    app_.mode = Kez_Mode::GUI;
    Log_Capture log;
    EXPECT_FALSE(resolve({b, a, c}, State::RESOLVED_OURS, 5));
    const Kez_Client_Resolve_Permission &permission = client_.resolve_permission;
    EXPECT_EQ(permission.state, Permission::ASKED);
    EXPECT_EQ(permission.num_need_permission, 2);
    EXPECT_EQ(permission.asset_id, a);
    EXPECT_EQ(permission.asset_state, State::RESOLVED_THEIRS);
    client_.resolve_permission.state = Permission::REFUSED;
    Kez_Queued_Request &request = client_.request_queue.requests.back();
    bool done = false;
    kez_queued_request_step_resolve_conflicts(client_, request, done);
    EXPECT_TRUE(done);
    client_.request_queue.requests.pop_back();
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Conflict resolution cancelled by user"));
    EXPECT_EQ(permission.state, Permission::NONE);
    EXPECT_EQ(permission.num_need_permission, 0);
    EXPECT_EQ(state_of(a), State::RESOLVED_THEIRS);
    EXPECT_EQ(state_of(b), State::NEEDS_RESOLVING);
    EXPECT_EQ(read_file(dir_.path() + "a.txt"), "theirs");

    // Nothing that was resolved before would change: no question.
    EXPECT_TRUE(resolve({b}, State::RESOLVED_OURS, 3));
    EXPECT_EQ(state_of(b), State::RESOLVED_OURS);

    // Command-line mode never waits for an answer.
    app_.mode = Kez_Mode::CLI;
    EXPECT_TRUE(resolve({a, c}, State::RESOLVED_OURS, 3));
    EXPECT_EQ(state_of(a), State::RESOLVED_OURS);
    EXPECT_EQ(read_file(dir_.path() + "a.txt"), "mine a");
}

TEST_F(Conflict_Queue_Test, LoopStopsAtTheTicksDeadlineAndGoesOnNextTick) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; i++) {
        const uint32_t id = file("f" + std::to_string(i) + ".txt", "mine");
        conflict(id, State::NEEDS_RESOLVING);
        ids.push_back(id);
    }
    kez_queued_request_create_resolve_conflicts(client_, {ids, State::RESOLVED_OURS});
    Kez_Queued_Request &request = client_.request_queue.requests.back();
    bool done = false;
    app_.frame_end_time = 0;  // every tick has run out already: one asset per tick
    kez_queued_request_step_resolve_conflicts(client_, request, done);  // permission
    for (int64_t resolved = 1; resolved <= 3; resolved++) {
        EXPECT_FALSE(done);
        kez_queued_request_step_resolve_conflicts(client_, request, done);
        EXPECT_EQ(request.data.resolve_conflicts.index, resolved);
    }
    EXPECT_TRUE(done);
    for (uint32_t id : ids) EXPECT_EQ(state_of(id), State::RESOLVED_OURS);
}

} // namespace
