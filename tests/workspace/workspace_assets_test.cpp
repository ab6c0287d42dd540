// Following a branch: the branch switch (refusals, the closest changelist, what is emptied, deleted and saved, the
// reconcile asked for, CURRENT_CHANGELIST on the wire, the files' data cleared) and the asset table (built in full,
// moved forward and back along the chain, committed extras, its room, missing changelists).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kez_Network.h"
#include "log_capture.h"
#include "reconcile_fixture.h"
#include "test_support.h"

namespace {

using Type = Kez_Reconcile_Type;
using Change = Kez_Asset_Change_Type;

class Switch_Test : public testing::Test {
protected:
    void SetUp() override { make(); }

    // A fresh workspace on main at changelist 2 (changelist 2 also taken individually), its tree walked and
    // ws_files.db written; dev starts from changelist 1 and has one commit of its own; empty has neither root nor
    // commits; project 2 has the branch trunk.
    void make() {
        client_.reset();
        ws_.reset();
        dir_ = std::make_unique<Temp_Dir>();
        ws_ = std::make_unique<Test_Reconcile_Workspace>(dir_->path() + "ws/");
        ws_->create();
        client_ = ws_->open();
        for (const char *f : {"a.txt", "b.txt"}) test_write(ws_->path(f), f);
        cl1_ = ws_->commit(*client_, {"a.txt"});
        cl2_ = ws_->commit(*client_, {"b.txt"});
        Kez_Branch *dev = test_create_branch(project(), "dev", cl1_);
        test_commit(project(), *dev, 1, {{"c.txt", 3}});
        test_create_branch(project(), "empty", 0);
        Kez_Project *other = test_create_project(client_->project_db, ws_->root() + ".kez/", 2, "Other");
        test_create_branch(*other, "trunk", 0);
        client_->workspace.committed_cl_ids = {cl2_};
        kez_workspace_save(client_->workspace);
        ASSERT_TRUE(test_walk_full(*client_));
        test_hash_listed(*client_);  // writes ws_files.db
        ASSERT_TRUE(file_exists(fs_data_path()));
        log_.clear();
    }

    Kez_Project &project() { return client_->project_db.projects[0]; }
    Kez_Workspace &workspace() { return client_->workspace; }
    std::string fs_data_path() const { return ws_->root() + ".kez/ws_files.db"; }

    Test_Cli_App app_;
    Log_Capture log_;
    std::unique_ptr<Temp_Dir> dir_;
    std::unique_ptr<Test_Reconcile_Workspace> ws_;
    std::unique_ptr<Kez_Client> client_;
    uint32_t cl1_ = 0, cl2_ = 0;
};

TEST_F(Switch_Test, RefusalsChangeNothingAndSwitchesMoveEverything) {
    struct Case {
        const char *name;
        uint32_t project_id, branch_id;
        Kez_Log_Level level;
        std::string line;
        bool switched;
        uint32_t current_cl_id;  // when switched
    };
    const Case cases[] = {
        {"no project", 0, 1, Kez_Log_Level::ERROR, "Trying to switch to project 0 and branch 1", false, 0},
        {"no branch", 1, 0, Kez_Log_Level::ERROR, "Trying to switch to project 1 and branch 0", false, 0},
        {"the current branch", 1, 1, Kez_Log_Level::INFO,
         "Trying to switch to branch main from project Game, but we're already on it.", false, 0},
        {"an unknown branch", 1, 9, Kez_Log_Level::ERROR, "Trying to switch to project 1 and branch 9", false, 0},
        {"an unknown project", 7, 1, Kez_Log_Level::ERROR, "Trying to switch to project 7 and branch 1", false, 0},
        {"a branch sharing history", 1, 2, Kez_Log_Level::INFO, "Switched branch. Current branch Game:dev", true, 1},
        {"a branch sharing none", 1, 3, Kez_Log_Level::INFO, "Switched branch. Current branch Game:empty", true, 0},
        {"another project", 2, 1, Kez_Log_Level::INFO, "Switched branch. Current branch Other:trunk", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        const std::string cfg_before = read_file(ws_->root() + ".kez/workspace.cfg");
        kez_workspace_switch_branch(workspace(), c.project_id, c.branch_id, false);
        EXPECT_TRUE(log_.has(c.level, c.line)) << log_.text();
        if (!c.switched) {
            EXPECT_EQ(workspace().project_id, 1u);
            EXPECT_EQ(workspace().branch_id, 1u);
            EXPECT_EQ(workspace().current_cl_id, cl2_);
            EXPECT_EQ(workspace().committed_cl_ids, std::vector<uint32_t>{cl2_});
            EXPECT_TRUE(file_exists(fs_data_path()));
            EXPECT_EQ(read_file(ws_->root() + ".kez/workspace.cfg"), cfg_before);
            continue;
        }
        EXPECT_EQ(workspace().project_id, c.project_id);
        EXPECT_EQ(workspace().branch_id, c.branch_id);
        EXPECT_EQ(workspace().current_cl_id, c.current_cl_id);
        EXPECT_TRUE(workspace().committed_cl_ids.empty());
        EXPECT_FALSE(file_exists(fs_data_path()));
        EXPECT_EQ(workspace().branch_path, tprint("%.kez/%/%/", ws_->root(), c.project_id, c.branch_id));
        EXPECT_TRUE(workspace().ws_file_db.cl_assets_data.empty());
        EXPECT_TRUE(workspace().ws_file_db.untracked_assets_data.empty());
        // Saved with the new ids: a new record on the folder reads them back.
        std::unique_ptr<Kez_Client> reopened = ws_->open();
        EXPECT_EQ(reopened->workspace.project_id, c.project_id);
        EXPECT_EQ(reopened->workspace.branch_id, c.branch_id);
        EXPECT_EQ(reopened->workspace.current_cl_id, c.current_cl_id);
        EXPECT_TRUE(reopened->workspace.committed_cl_ids.empty());
        Kez_Project *target = kez_project_db_get(client_->project_db, c.project_id);
        EXPECT_EQ(target->cl_db.cl_ids_need_sync.capacity(), 512);
        EXPECT_EQ(target->cl_db.cl_ids_need_query.count(), 0);
        EXPECT_EQ(kez_project_get_branch(*target, c.branch_id)->load_state, Kez_Branch_Load_State::LOADED);
        EXPECT_EQ(workspace().assets.built_with_current_cl_id, c.current_cl_id);
    }
}

TEST_F(Switch_Test, FilesLoseWhatTheNewBranchDoesNotKnow) {
    Kez_Workspace_File *a = kez_workspace_get_with_relative_path(workspace(), "a.txt");
    Kez_Workspace_File *b = kez_workspace_get_with_relative_path(workspace(), "b.txt");
    const uint32_t a_id = a->asset_id;
    ASSERT_NE(a_id, 0u);
    ASSERT_NE(b->asset_id, 0u);
    a->transient_data.status = Kez_Workspace_File_Status::MOD;
    a->transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::LOCK_LOCAL;
    b->transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::LOCK_REMOTE;
    // A conflict of the old branch does not follow the workspace.
    workspace().conflict_db.conflicts[a_id] = Kez_Conflict{a_id, {}, {cl2_, 0}, Kez_Conflict_State::NEEDS_RESOLVING};
    kez_workspace_switch_branch(workspace(), 1, 2, false);
    a = kez_workspace_get_with_relative_path(workspace(), "a.txt");
    b = kez_workspace_get_with_relative_path(workspace(), "b.txt");
    EXPECT_EQ(a->asset_id, a_id);  // dev starts from changelist 1, which added a.txt
    EXPECT_EQ(b->asset_id, 0u);    // b.txt came with changelist 2 of main
    for (const Kez_Workspace_File *f : {a, b}) {
        EXPECT_EQ(f->transient_data.status, Kez_Workspace_File_Status::NONE) << f->relative_path;
        EXPECT_EQ(f->transient_data.lock_flags, Kez_Workspace_File_Lock_Flags::NONE) << f->relative_path;
    }
    EXPECT_TRUE(workspace().conflict_db.conflicts.empty());
}

TEST_F(Switch_Test, ReconcileCancelledAndAFullOneAskedForOnlyWithAWatcher) {
    // Without a watcher nothing is asked for; a reconcile in progress is cancelled all the same.
    client_->state = Kez_Client_State::RECONCILING;
    client_->reconcile_in_progress.state = Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS;
    kez_workspace_switch_branch(workspace(), 1, 2, true);
    EXPECT_EQ(client_->state, Kez_Client_State::IDLE);
    EXPECT_EQ(client_->reconcile_in_progress.state, Kez_Client_Reconcile_State::NONE);
    EXPECT_EQ(client_->reconcile_request.type, Type::NONE);

    client_->root_file_watcher = std::make_unique<File_Watcher>();
    Kez_Ignore_Cache cache;
    client_->reconcile_request.ignore_cache = &cache;
    kez_workspace_switch_branch(workspace(), 1, 3, true);
    EXPECT_EQ(client_->reconcile_request.type, Type::FULL);
    EXPECT_TRUE(client_->reconcile_request.revert_local_changes);
    EXPECT_EQ(client_->reconcile_request.ignore_cache, nullptr);
    EXPECT_GT(client_->time_can_reconcile, monotonic_seconds());

    client_->reconcile_request.type = Type::FULL_DISCARD_CACHED;
    kez_workspace_switch_branch(workspace(), 1, 1, false);
    EXPECT_EQ(client_->reconcile_request.type, Type::FULL_DISCARD_CACHED);
    EXPECT_FALSE(client_->reconcile_request.revert_local_changes);
}

TEST_F(Switch_Test, CurrentChangelistGoesOutOnlyWhenAuthenticated) {
    Kez_Connection &connection = client_->connection;
    connection.socket.outgoing_buffer = kez_network_buffer_alloc(int64_t{1} << 20);
    auto sent = [&](uint32_t project_id, uint32_t branch_id, uint32_t cl_id) {
        const Kez_Network_Buffer &ring = connection.socket.outgoing_buffer;
        const uint32_t ids[3] = {project_id, branch_id, cl_id};
        const uint8_t *bytes = ring.buffer.get() + ring.cursor;
        for (int64_t i = 0; i + 12 <= ring.length; i++)
            if (std::memcmp(bytes + i, ids, 12) == 0) return true;
        return false;
    };
    connection.state = Kez_Connection_State::AUTHENTICATING;
    kez_workspace_switch_branch(workspace(), 1, 2, false);
    EXPECT_EQ(connection.socket.outgoing_buffer.length, 0);
    EXPECT_TRUE(connection.notifications.entries.empty());

    connection.state = Kez_Connection_State::AUTHENTICATED;
    kez_workspace_switch_branch(workspace(), 1, 1, false);
    EXPECT_GT(connection.socket.outgoing_buffer.length, 0);
    EXPECT_TRUE(sent(1, 1, workspace().current_cl_id));
    EXPECT_EQ(workspace().current_cl_id, cl1_);  // the closest on main of dev's changelist 1
}

// ---- the asset table ------------------------------------------------------------------------------------------------

class Assets_Test : public testing::Test {
protected:
    void SetUp() override {
        ws_.create();
        client_ = ws_.open();
        // 1 adds assets 1 to 4; 2 to 9 modify asset 1; 10 modifies 2; 11 adds 5 and modifies 4; 12 deletes 3 and
        // modifies 4 and 2.
        for (const char *name : {"a", "b", "c", "d", "e"})
            ids_.push_back(kez_project_assign_asset_path(project(), name).asset_id);
        commit({{1, Change::ADD}, {2, Change::ADD}, {3, Change::ADD}, {4, Change::ADD}}, {"a", "b", "c", "d"});
        for (int i = 2; i <= 9; i++) commit({{1, Change::MOD}});
        commit({{2, Change::MOD}});
        commit({{5, Change::ADD}, {4, Change::MOD}}, {"", "", "", "", "e"});
        commit({{3, Change::DEL}, {4, Change::MOD}, {2, Change::MOD}});
        ASSERT_EQ(project().cl_db.cl_entries.size(), 12u);
    }

    Kez_Project &project() { return client_->project_db.projects[0]; }
    Kez_Branch &branch() { return project().branch_db.branches[0]; }
    Kez_Workspace &workspace() { return client_->workspace; }

    // Commits changes of assets by id (and the names of new ones, by position) on main.
    void commit(std::vector<std::pair<uint32_t, Change>> changes, std::vector<std::string> names = {}) {
        Kez_Changelist_Revision revision;
        revision.revision = 1;
        for (size_t i = 0; i < names.size(); i++)
            if (!names[i].empty()) revision.renames.push_back({ids_[i], names[i]});
        for (auto [asset_id, type] : changes) {
            Kez_Asset_Change change;
            change.asset_id = asset_id;
            change.type = type;
            change.size = type == Change::DEL ? 0 : 1;
            revision.changes.push_back(change);
        }
        ASSERT_NE(test_commit_revision(project(), branch(), 1, std::move(revision)), 0u);
    }
    void update(uint32_t current_cl_id, std::vector<uint32_t> committed = {}, bool reset = false) {
        workspace().current_cl_id = current_cl_id;
        workspace().committed_cl_ids = std::move(committed);
        kez_workspace_update_assets(workspace(), reset);
    }
    std::vector<uint32_t> table() { return workspace().assets.asset_cl_ids; }

    Test_Cli_App app_;
    Temp_Dir dir_;
    Test_Reconcile_Workspace ws_{dir_.path() + "ws/"};
    Log_Capture log_;
    std::unique_ptr<Kez_Client> client_;
    std::vector<uint32_t> ids_;
};

TEST_F(Assets_Test, MovesAlongTheChainAndTakesCommittedExtrasInOrder) {
    update(10, {}, true);
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 10, 1, 1, 0}));
    EXPECT_FALSE(kez_workspace_assets_needs_update(workspace()));

    update(12);  // 11 adds asset 5, 12 deletes asset 3
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 12, 0, 12, 11}));
    EXPECT_EQ(workspace().assets.built_with_current_cl_id, 12u);

    // Back to 10: what 12 and 11 added or deleted is held no more, an asset both modified ends with 11 (12, then 11,
    // then 10 itself are walked), and the changes of 10 come last.
    update(10);
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 10, 0, 11, 0}));

    // Committed extras on top of the full build, in the order taken: asset 4 ends with 11.
    update(10, {12, 11}, true);
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 12, 0, 11, 11}));
    EXPECT_EQ(workspace().assets.built_with_committed_cl_ids, (std::vector<uint32_t>{12, 11}));
    workspace().committed_cl_ids = {11, 12};
    EXPECT_TRUE(kez_workspace_assets_needs_update(workspace()));
    kez_workspace_update_assets(workspace(), false);
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 12, 0, 12, 11}));
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Assets_Test, MissingChangelistsAreAssertedAndTheTableIsStillRight) {
    update(10, {}, true);
    project().cl_db.cls_loaded.erase(11);
    ASSERT_EQ(::unlink(kez_project_get_cl_path_talloc(project(), 11, "cl").c_str()), 0);
    update(12);
    EXPECT_GE(log_.assertions(), 1);
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 12, 0, 12, 11}));  // built in full instead

    const int before = log_.assertions();
    update(10, {11, 12}, true);  // the missing extra is passed over
    EXPECT_GT(log_.assertions(), before);
    EXPECT_EQ(table(), (std::vector<uint32_t>{9, 12, 0, 12, 0}));
    EXPECT_EQ(workspace().assets.built_with_committed_cl_ids, (std::vector<uint32_t>{11, 12}));
}

TEST_F(Assets_Test, RoomForAtLeast65536EntriesAndHalfAsManyAgain) {
    int next = 0;
    auto grow_to = [&](uint32_t count) {
        while (project().asset_path_db.last_asset_id < count) kez_project_assign_asset_path(project(), tprint("f%", next++));
    };
    grow_to(1'000);
    update(10, {}, true);
    EXPECT_EQ(table().size(), 1'000u);
    EXPECT_EQ(workspace().assets.asset_cl_ids.capacity(), 65'536u);
    grow_to(100'000);
    update(10, {}, true);
    EXPECT_EQ(table().size(), 100'000u);
    EXPECT_EQ(workspace().assets.asset_cl_ids.capacity(), 150'000u);
    // Without a known branch the table is left alone.
    workspace().branch_id = 5;
    update(0, {}, true);
    EXPECT_TRUE(table().empty());
}

} // namespace
