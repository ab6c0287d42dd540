// Conflicts: the base revision search (and what it does when a record is missing), renewal, resolution states,
// conflict.db, and the temporary local copies that resolving a conflict uses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Conflict.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using Level = Kez_Log_Level;
using State = Kez_Conflict_State;

// A client whose project holds, in memory, two loaded branches and a third one on disk only:
//   main (1): root 0;  feature (2): made from changelist 2;  other (3): root 0, not loaded.
// Changelists (branch, number of the committed revision, merges):
//   1 main #1, 2 main #2, 3 feature #3, 4 main #1, 5 main #2 merging 3, 6 feature #1, 7 main #1,
//   8 names branch 9 (which does not exist), 9 main with no changelist to be had, 10 other #1.
// Assets (revisions by changelist, per branch):
//   10 hero:   main 1 2 4 5   feature 1 2 3   other 1 2
//   11 new:    main 7         feature 6
//   12 main-only: main 1
//   13 unfetchable: main 9    feature 3
//   14 feature-only: feature 3
class Conflicts : public testing::Test {
protected:
    // The global app pointer is redirected to a fixture-owned Kez_App for the length of one test.
    // TearDown puts the saved pointer back, so SetUp must save it before overwriting it.
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        test_setup_client(client_, dir_.path(), TEST_ANN);
        Kez_Project &project = test_project(client_);
        // Both tables are indexed by id - 1, so changelist 3 reads index 2: branch 2, revision 3.
        // The class comment and the expected bases below depend on these rows.
        const uint32_t branch_of[] = {1, 1, 2, 1, 1, 2, 1, 9, 1, 3};
        const uint32_t revision_of[] = {1, 2, 3, 1, 2, 1, 1, 1, 1, 1};
        for (uint32_t id = 1; id <= 10; id++) {
            Kez_Changelist_Entry entry;
            entry.cl_id = id;
            entry.branch_id = branch_of[id - 1];
            entry.commit_id = id;
            kez_project_add_cl_entry(project, entry);
            // Changelists 8 and 9 get an entry but no changelist record. 8 then fails on its
            // branch, 9 on its content, which are two separate ways for the base search to give
            // up.
            if (id == 8 || id == 9) continue;
            Kez_Changelist cl;
            cl.id = id;
            cl.branch_id = branch_of[id - 1];
            cl.state = Kez_Changelist_State::COMMITTED;
            // The revision count equals the committed revision's number, so the committed one is
            // the last revision of its changelist.
            cl.num_revisions = revision_of[id - 1];
            cl.committed_revision.revision = revision_of[id - 1];
            // Only this changelist carries a merge record. It links main's 5 to feature's 3, and
            // two cases expect 3 as the base because of it, one from each side.
            if (id == 5) cl.committed_revision.merges = {{3, Kez_Merge_Type::FULL}};
            kez_project_add_cl(project, cl);
        }

        Kez_Branch feature, other;
        feature.data.id = 2;
        feature.data.root_cl_id = 2;
        other.data.id = 3;
        kez_project_add_branch(project, feature);
        kez_project_add_branch(project, other);
        // Taken after both branches are added, so the reference does not depend on whether adding
        // moves the stored elements. Index 0 is main, 1 is feature, 2 is other.
        Kez_Branch &main_branch = project.branch_db.branches[0];
        main_branch.load_state = project.branch_db.branches[1].load_state = Kez_Branch_Load_State::LOADED;
        add_asset(main_branch, 10, {1, 2, 4, 5});
        add_asset(project.branch_db.branches[1], 10, {1, 2, 3});
        add_asset(main_branch, 11, {7});
        add_asset(project.branch_db.branches[1], 11, {6});
        add_asset(main_branch, 12, {1});
        add_asset(main_branch, 13, {9});
        add_asset(project.branch_db.branches[1], 13, {3});
        add_asset(project.branch_db.branches[1], 14, {3});
        // The third branch's asset database is on disk, built up to its head.
        Kez_Asset_Db other_db;
        // The same number is set as the branch's head below, so the saved database is complete as
        // of that head when the branch is loaded.
        other_db.built_from_head_cl_id = 10;
        kez_asset_db_add(other_db, asset_of(10, {1, 2}));
        ASSERT_TRUE(kez_asset_db_save(other_db, kez_project_get_branch_path_talloc(project, 3)));
        project.branch_db.branches[2].info.head_cl_id = 10;
    }
    void TearDown() override { app = saved_app_; }

    // Builds an asset with one revision for each changelist id, in the order given. The list must
    // not be empty, because the first id also dates the name, and ids must lie in 1 to 10. The
    // revision numbers repeat the table in SetUp and must change with it: {1, 2, 4, 5} gives 1, 2,
    // 1, 2.
    static Kez_Asset asset_of(uint32_t asset_id, std::vector<uint32_t> cl_ids) {
        const uint32_t revision_of[] = {1, 2, 3, 1, 2, 1, 1, 1, 1, 1};
        Kez_Asset asset;
        asset.id = asset_id;
        asset.names.push_back({cl_ids.front(), "asset" + std::to_string(asset_id)});
        for (uint32_t cl_id : cl_ids) {
            Kez_Asset_Revision revision;
            revision.cl_id = cl_id;
            revision.cl_revision = revision_of[cl_id - 1];
            revision.change_type = Kez_Asset_Change_Type::MOD;
            asset.revisions.push_back(revision);
        }
        return asset;
    }
    static void add_asset(Kez_Branch &branch, uint32_t asset_id, std::vector<uint32_t> cl_ids) {
        kez_asset_db_add(branch.asset_db, asset_of(asset_id, std::move(cl_ids)));
    }
    Kez_Conflict_Db &db() { return client_.workspace.conflict_db; }
    std::string path() { return client_.workspace.branch_path + "conflict.db"; }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    // Members are destroyed in reverse order, so the client is gone before its folder is removed.
    Temp_Dir dir_;
    Kez_Client client_;
};

// The base is not asked for directly: adding a conflict runs the search, and the test reads the
// result from the stored conflict. A search that fails still records the conflict, with base {0,
// 0}.
TEST_F(Conflicts, BaseRevisionOfTheTwoSides) {
    struct Case {
        const char *name;
        uint32_t branch_id, current_cl_id;
        std::vector<uint32_t> committed_cl_ids;
        uint32_t asset_id;
        Kez_Shelf_Id remote, base;
    };
    // A base is {changelist, committed revision}. In the first case the workspace is at 1 and
    // feature starts from 2, so the newest revision of asset 10 on both sides is 1, giving {1, 1}.
    // At changelist 4 main has 1, 2, 4 and feature 1, 2, 3, so the answer moves to {2, 2}. Putting
    // 4 in the committed list while the current changelist stays 1 gives the same {2, 2}.
    const Case cases[] = {
        {"a local revision older than the remote branch's root", 1, 1, {}, 10, {3, 0}, {1, 1}},
        {"the same changelist on both sides", 1, 4, {}, 10, {3, 0}, {2, 2}},
        {"a remote changelist that merged the local one", 2, 3, {}, 10, {5, 0}, {3, 3}},
        {"a local changelist that merged the remote one", 1, 5, {}, 10, {3, 0}, {3, 3}},
        {"a changelist taken on top of the current one", 1, 1, {4}, 10, {3, 0}, {2, 2}},
        {"a remote branch not loaded yet is loaded first", 1, 4, {}, 10, {10, 0}, {2, 2}},
        {"no changelist in common", 1, 7, {}, 11, {6, 0}, {0, 0}},
        {"no local asset", 1, 7, {}, 14, {3, 0}, {0, 0}},
        {"no remote asset", 1, 1, {}, 12, {3, 0}, {0, 0}},
        {"no local revision", 1, 0, {}, 10, {3, 0}, {0, 0}},
        {"a remote changelist without an entry", 1, 4, {}, 10, {99, 0}, {0, 0}},
        {"a remote changelist on an unknown branch", 1, 4, {}, 10, {8, 0}, {0, 0}},
        {"a local changelist that cannot be had", 1, 9, {}, 13, {3, 0}, {0, 0}},
        {"no branch", 0, 4, {}, 10, {3, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        client_.workspace.branch_id = c.branch_id;
        client_.workspace.current_cl_id = c.current_cl_id;
        client_.workspace.committed_cl_ids = c.committed_cl_ids;
        // Most cases share asset 10, and adding a conflict that already exists keeps its old base.
        // Without this reset a case would see the base found by an earlier one.
        db() = {};
        Kez_Workspace_File file;
        file.asset_id = c.asset_id;
        Log_Capture log;
        kez_client_add_conflict(client_, &file, c.remote, false);
        const Kez_Conflict *conflict = kez_client_get_conflict(client_, c.asset_id);
        ASSERT_NE(conflict, nullptr) << c.name;
        EXPECT_EQ(conflict->base_shelf_id, c.base) << c.name;
        EXPECT_EQ(conflict->remote_shelf_id, c.remote) << c.name;
        EXPECT_EQ(conflict->state, State::NEEDS_RESOLVING) << c.name;
        EXPECT_TRUE(db().has_changes) << c.name;
        EXPECT_TRUE(log.has(Level::INFO, "Adding conflict for " + kez_asset_id_tprint(c.asset_id) + ". Remote: " +
                                             kez_shelf_id_tprint(c.remote) + ", Base: " + kez_shelf_id_tprint(c.base)))
            << c.name << "\n" << log.text();
    }
    // SetUp leaves this branch unloaded. The case with remote changelist 10 makes the search load
    // it from disk, and it stays loaded for the cases after it.
    EXPECT_EQ(test_project(client_).branch_db.branches[2].load_state, Kez_Branch_Load_State::LOADED);
}

// Follows two conflicts through adding, resolving, renewal and clearing. has_changes is lowered by
// hand before the steps that must leave it alone, so a needless change mark is noticed.
TEST_F(Conflicts, RenewedResolvedAndCleared) {
    Kez_Workspace_File hero, deleted, untracked;
    hero.asset_id = 10;
    deleted.asset_id = 11;
    deleted.transient_data.status = Kez_Workspace_File_Status::DEL;
    client_.workspace.current_cl_id = 1;

    Log_Capture log;
    // A null file and a file with no asset id have nothing to key a conflict on. Both are ignored
    // without marking the database changed, and looking them up returns a default conflict.
    kez_client_add_conflict(client_, nullptr, {3, 0}, false);
    kez_client_add_conflict(client_, &untracked, {3, 0}, false);
    EXPECT_TRUE(db().conflicts.empty());
    EXPECT_FALSE(db().has_changes);
    EXPECT_EQ(kez_client_get_conflict(client_, &untracked), Kez_Conflict{});
    EXPECT_EQ(kez_client_get_conflict(client_, nullptr), Kez_Conflict{});

    kez_client_add_conflict(client_, &hero, {3, 0}, false);
    kez_client_add_conflict(client_, &deleted, {6, 0}, true);
    EXPECT_EQ(kez_client_get_conflict(client_, &hero), (Kez_Conflict{10, {1, 1}, {3, 0}, State::NEEDS_RESOLVING}));
    // The first flag comes from the file's DEL status, the second from the last argument of the
    // add call. The base is {0, 0} because at changelist 1 main has no revision of asset 11 yet;
    // its only one is 7.
    EXPECT_EQ(kez_client_get_conflict(client_, &deleted),
              (Kez_Conflict{11, {0, 0}, {6, 0}, State::NEEDS_RESOLVING, true, true}));

    kez_client_set_conflict(client_, hero, State::RESOLVED_OURS);
    db().has_changes = false;
    kez_client_set_conflict(client_, 10, State::RESOLVED_OURS);
    EXPECT_FALSE(db().has_changes) << "the state already stored";
    // Setting a state never creates a conflict: asset 12 has none and 0 is no asset, so the count
    // stays at two.
    kez_client_set_conflict(client_, 12, State::RESOLVED_THEIRS);
    kez_client_set_conflict(client_, 0, State::RESOLVED_THEIRS);
    EXPECT_FALSE(db().has_changes);
    EXPECT_EQ(db().conflicts.size(), 2u);

    // A newer incoming revision renews the conflict and keeps its base; the workspace has moved on meanwhile.
    client_.workspace.current_cl_id = 4;
    log.clear();
    // Renewal reopens a conflict that was already resolved as ours and takes the new remote and
    // flag. The base remains {1, 1} although the workspace is now at 4, and the "Adding conflict"
    // message is not logged again.
    kez_client_add_conflict(client_, &hero, {5, 0}, true);
    EXPECT_EQ(kez_client_get_conflict(client_, &hero),
              (Kez_Conflict{10, {1, 1}, {5, 0}, State::NEEDS_RESOLVING, false, true}));
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_TRUE(db().has_changes);

    EXPECT_EQ(log.assertions(), 0);
    // NONE is not accepted as a resolution and fails an assertion. Removing a conflict goes
    // through kez_client_clear_conflict.
    kez_client_set_conflict(client_, 10, State::NONE);
    EXPECT_EQ(log.assertions(), 1);

    db().has_changes = false;
    // The null and untracked entries are skipped without stopping the rest of the list. The second
    // call finds nothing left to remove, so it must not mark the database changed.
    const Kez_Workspace_File *files[] = {&hero, nullptr, &untracked};
    kez_client_clear_conflict(client_, files);
    EXPECT_EQ(kez_client_get_conflict(client_, 10), nullptr);
    EXPECT_NE(kez_client_get_conflict(client_, 11), nullptr);
    EXPECT_TRUE(db().has_changes);
    db().has_changes = false;
    kez_client_clear_conflict(client_, files);
    EXPECT_FALSE(db().has_changes);
}

TEST_F(Conflicts, StateTexts) {
    EXPECT_EQ(kez_conflict_state_tprint(State::NONE), "none");
    EXPECT_EQ(kez_conflict_state_tprint(State::NEEDS_RESOLVING), "needs resolving");
    EXPECT_EQ(kez_conflict_state_tprint(State::RESOLVED_OURS), "resolved (ours)");
    EXPECT_EQ(kez_conflict_state_tprint(State::RESOLVED_THEIRS), "resolved (theirs)");
    EXPECT_EQ(kez_conflict_state_tprint(State::RESOLVED_MANUAL), "resolved (manual)");
    // A value without a text of its own gives an empty string.
    EXPECT_EQ(kez_conflict_state_tprint(static_cast<State>(5)), "");
}

// Saving writes only while has_changes is set and does not lower the flag itself; a successful
// load does. Deleting the file between saves shows whether a save really wrote.
TEST_F(Conflicts, WrittenAtEverySaveUntilLoadedAgain) {
    Log_Capture log;
    EXPECT_FALSE(kez_client_load_conflict_db(client_)) << "a missing file";
    EXPECT_TRUE(log.lines.empty()) << "is not worth a message";

    // With nothing changed, a save reports success without creating the file.
    EXPECT_TRUE(kez_client_save_conflict_db(client_));
    EXPECT_FALSE(file_exists(path())) << "nothing changed";

    Kez_Workspace_File hero;
    hero.asset_id = 10;
    client_.workspace.current_cl_id = 1;
    kez_client_add_conflict(client_, &hero, {3, 0}, false);
    ASSERT_TRUE(kez_client_save_conflict_db(client_));
    EXPECT_EQ(read_file(path()).size(), 7u + 8u + 24u);
    // The flag survives the save, which is why the next save recreates the file after it is
    // removed.
    EXPECT_TRUE(db().has_changes);
    std::filesystem::remove(path());
    ASSERT_TRUE(kez_client_save_conflict_db(client_));
    EXPECT_TRUE(file_exists(path())) << "written again";

    // A copy, since loading replaces the list it is compared with.
    const auto saved = db().conflicts;
    log.clear();
    EXPECT_TRUE(kez_client_load_conflict_db(client_));
    EXPECT_EQ(db().conflicts, saved);
    EXPECT_FALSE(db().has_changes);
    std::filesystem::remove(path());
    ASSERT_TRUE(kez_client_save_conflict_db(client_));
    EXPECT_FALSE(file_exists(path())) << "loaded again: unchanged";
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // An older file is rewritten; a damaged one keeps what was read whole.
    ASSERT_TRUE(kez_conflict_db_save(Kez_Conflict_Db{saved, true}, client_.workspace.branch_path));
    // The client's own flag is down after the load, so these bytes come from saving a separate
    // database whose flag is set. They are the reference for the upgrade and for the damaged file.
    const std::string whole = read_file(path());
    std::string old = whole;
    // The byte at index 3 holds the data version. Changing it alone makes a file that reads as
    // version 8 with the same conflicts, so the upgrade must write back exactly the original
    // bytes.
    old[3] = 8;
    write_file(path(), old);
    EXPECT_TRUE(kez_client_load_conflict_db(client_));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Loaded file " + path() + " and upgraded it from data version 8 to 9"});
    EXPECT_EQ(read_file(path()), whole);
    EXPECT_FALSE(db().has_changes);

    log.clear();
    // The file holds a single conflict, and losing its last 4 bytes leaves it incomplete. No
    // conflict was read whole, so the list ends up empty.
    write_file(path(), whole.substr(0, whole.size() - 4));
    EXPECT_FALSE(kez_client_load_conflict_db(client_));
    ASSERT_EQ(log.lines.size(), 2u) << log.text();
    EXPECT_TRUE(log.lines[0].starts_with(path() + " is damaged at byte ")) << log.lines[0];
    EXPECT_EQ(log.lines[1], "Failed to deserialize " + path() + ", but we'll keep going as it's not critical");
    EXPECT_TRUE(db().conflicts.empty());
}

// ---- temporary local copies ---------------------------------------------------------------------------------------

class Local_Copies : public testing::Test {
protected:
    void SetUp() override { test_setup_client(client_, dir_.path(), TEST_ANN); }

    Kez_Workspace_File file(std::string_view relative_path, uint32_t asset_id = 42) {  // a literal: kept as a view
        Kez_Workspace_File ws_file;
        ws_file.relative_path = relative_path;
        ws_file.name = kez_path_split_noalloc(relative_path).name;
        ws_file.asset_id = asset_id;
        return ws_file;
    }
    std::string local(const std::string &relative_path) { return dir_.path() + relative_path; }
    // Gives the path at which the copy function puts its backup, so the tests can inspect or
    // replace that file. for_merge must match the value passed to the copy.
    std::string backup(const Kez_Workspace_File &ws_file, bool for_merge = false) {
        return kez_workspace_get_temp_local_path_talloc(client_.workspace, ws_file, for_merge);
    }

    Temp_Dir dir_;
    Kez_Client client_;
};

// In kez_copy_local_to_temp the last argument is the direction: false backs the local file up,
// true restores it. The argument before it selects the merge backup.
TEST_F(Local_Copies, BackUpAndRestoreByteForByte) {
    std::filesystem::create_directories(local("Art"));
    const Kez_Workspace_File hero = file("Art/hero.png");
    EXPECT_EQ(backup(hero), client_.workspace.temp_path + "hero_[local][42].png");
    // The sizes sit on the edges of a buffered copy: no data, one byte, exactly one full buffer,
    // and one byte that needs a second read.
    for (int64_t size : {int64_t{0}, int64_t{1}, KEZ_COPY_BUFFER_SIZE, KEZ_COPY_BUFFER_SIZE + 1}) {
        std::string content(static_cast<size_t>(size), '\0');
        // The values run through 251 different bytes before repeating, so a shifted or dropped
        // stretch shows unless its length is a multiple of 251. Adding the size changes the
        // starting byte between neighbouring sizes: size 1 starts at 1.
        for (int64_t i = 0; i < size; i++) content[i] = static_cast<char>((i * 131 + size) % 251);
        write_file(local("Art/hero.png"), content);
        for (bool for_merge : {false, true}) {
            ASSERT_TRUE(kez_copy_local_to_temp(client_, hero, for_merge, false)) << size;
            EXPECT_EQ(read_file(backup(hero, for_merge)), content) << size;
        }
        // This text is 23 bytes long, so for sizes 0 and 1 the restore must also shorten the file.
        // Leftover bytes would fail the comparison.
        write_file(local("Art/hero.png"), "changed by a merge tool");
        ASSERT_TRUE(kez_copy_local_to_temp(client_, hero, true, true)) << size;
        EXPECT_EQ(read_file(local("Art/hero.png")), content) << size;
        EXPECT_TRUE(file_exists(backup(hero, true))) << "the backup stays";
    }
}

// A missing source counts as success in both directions: a new local file has no backup, and a
// deleted one has nothing to save. Neither call may leave an empty file behind.
TEST_F(Local_Copies, NothingToCopyIsSuccess) {
    Log_Capture log;
    const Kez_Workspace_File missing = file("Art/gone.png");
    EXPECT_TRUE(kez_copy_local_to_temp(client_, missing, false, false));
    EXPECT_FALSE(file_exists(backup(missing)));
    EXPECT_TRUE(kez_copy_local_to_temp(client_, missing, false, true));
    EXPECT_FALSE(file_exists(local("Art/gone.png")));
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // The same missing file now fails, so the branch check comes before the check for a source.
    client_.workspace.branch_id = 0;
    EXPECT_FALSE(kez_copy_local_to_temp(client_, missing, false, false));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Failed to save local copy of Art/gone.png in temp folder, we "
                                                  "currently don't have a branch set."});
}

TEST_F(Local_Copies, AFailedRestoreKeepsTheBackup) {
    const Kez_Workspace_File hero = file("hero.png");
    write_file(local("hero.png"), "mine");
    ASSERT_TRUE(kez_copy_local_to_temp(client_, hero, false, false));
    std::filesystem::remove(local("hero.png"));
    // A directory cannot be opened for writing whatever rights the test runs with, which a
    // read-only file would not guarantee.
    std::filesystem::create_directory(local("hero.png"));  // something that cannot be written over
    Log_Capture log;
    EXPECT_FALSE(kez_copy_local_to_temp(client_, hero, false, true));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Failed to copy file, couldn't open destination file " +
                                                  local("hero.png")});
    // The backup is the only copy of the user's content at this point, so a failed restore must
    // leave it intact.
    EXPECT_EQ(read_file(backup(hero)), "mine");
}

TEST_F(Local_Copies, StaysInsideTheWorkspaceAndNeverFollowsALink) {
    Temp_Dir outside;
    write_file(outside.path() + "secret.txt", "outside");
    std::filesystem::create_directories(local("Art"));
    const Kez_Workspace_File hero = file("Art/hero.png");
    write_file(local("Art/hero.png"), "mine");
    // This backup holds "mine" and serves as the marker for the steps below: if a later call read
    // through a link, the backup would change to "outside".
    ASSERT_TRUE(kez_copy_local_to_temp(client_, hero, false, false));

    // A folder of the path replaced by a link to elsewhere: the restore must not write there.
    std::filesystem::rename(local("Art"), local("Art.real"));
    std::filesystem::create_directory_symlink(outside.path(), local("Art"));
    // With a file of the same name behind the link, both directions could succeed if the link were
    // followed. A restore would put "mine" here, and a backup would fetch "outside".
    write_file(outside.path() + "hero.png", "outside");
    Log_Capture log;
    EXPECT_FALSE(kez_copy_local_to_temp(client_, hero, false, true));
    EXPECT_EQ(read_file(outside.path() + "hero.png"), "outside");
    EXPECT_FALSE(kez_copy_local_to_temp(client_, hero, false, false)) << "nor back up what lies there";
    EXPECT_EQ(read_file(backup(hero)), "mine");

    // The file itself a link: neither restored over nor backed up.
    std::filesystem::remove(local("Art"));
    // Removing the link leaves its target alone, and the real folder then returns, so from here on
    // only the last path component is a link.
    std::filesystem::rename(local("Art.real"), local("Art"));
    std::filesystem::remove(local("Art/hero.png"));
    std::filesystem::create_symlink(outside.path() + "secret.txt", local("Art/hero.png"));
    EXPECT_FALSE(kez_copy_local_to_temp(client_, hero, false, true));
    EXPECT_FALSE(kez_copy_local_to_temp(client_, hero, false, false));
    EXPECT_EQ(read_file(outside.path() + "secret.txt"), "outside");
    EXPECT_EQ(read_file(backup(hero)), "mine");

    // A link planted where the backup goes is replaced by nothing and followed nowhere.
    std::filesystem::remove(local("Art/hero.png"));
    // The local file is an ordinary one again, so the refusal below can only come from the link at
    // the backup's path.
    write_file(local("Art/hero.png"), "new");
    std::filesystem::remove(backup(hero));
    std::filesystem::create_symlink(outside.path() + "secret.txt", backup(hero));
    EXPECT_FALSE(kez_copy_local_to_temp(client_, hero, false, false));
    EXPECT_EQ(read_file(outside.path() + "secret.txt"), "outside");

    // Paths that leave the workspace or are not a file's.
    log.clear();
    // The first three lead out of the workspace, directly, by way of a folder inside it, or as an
    // absolute path. The empty path and "Art/" name no file. "./hero.png" and "a//b" would stay
    // inside but are refused too, because only plain relative paths are accepted.
    for (const char *path : {"../outside.txt", "Art/../../x.txt", "/etc/passwd", "", "Art/", "./hero.png", "a//b"}) {
        Kez_Workspace_File bad = file(path);
        // A valid name is set so that the refusal must come from relative_path. The split would
        // otherwise leave an empty name for a path such as "Art/".
        bad.name = "x.txt";
        EXPECT_FALSE(kez_copy_local_to_temp(client_, bad, false, true)) << path;
        EXPECT_FALSE(kez_copy_local_to_temp(client_, bad, false, false)) << path;
        EXPECT_TRUE(log.has(Level::ERROR, "Failed to copy " + std::string(path) +
                                              ", it is not a file path inside the workspace"))
            << path << "\n" << log.text();
    }
    Kez_Workspace_File bad_name = file("Art/hero.png");
    // The backup's file name is built from name, not from relative_path, so a name with ".." in it
    // could lead out of the temp folder even though the path is fine. It has to be checked
    // separately.
    bad_name.name = "../../hero.png";
    EXPECT_FALSE(kez_copy_local_to_temp(client_, bad_name, false, false));
}

// Exercises the plain copy without a client or workspace. The messages are compared as one full
// list, so an extra, missing or reordered one fails the test.
TEST(Copy_File, ErrorsNameTheFile) {
    Temp_Dir dir;
    Log_Capture log;
    EXPECT_FALSE(kez_copy_file(dir.path() + "none", dir.path() + "to"));
    EXPECT_FALSE(kez_copy_file(dir.path() + "none", dir.path() + "to")) << "twice: nothing was made";
    EXPECT_FALSE(file_exists(dir.path() + "to"));
    write_file(dir.path() + "from", "bytes");
    EXPECT_FALSE(kez_copy_file(dir.path() + "from", dir.path() + "no/such/folder/to"));
    // Opening a directory for reading succeeds on Linux and only the read fails, so the expected
    // message is about reading, not about opening the source.
    EXPECT_FALSE(kez_copy_file(dir.path(), dir.path() + "to")) << "a folder is not read as a file";
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Failed to copy file, couldn't open source file " + dir.path() + "none",
                             "Failed to copy file, couldn't open source file " + dir.path() + "none",
                             "Failed to copy file, couldn't open destination file " + dir.path() + "no/such/folder/to",
                             "Failed to copy file, couldn't read from " + dir.path(),
                         }));
    // The earlier failures must not get in the way of a good copy to the same destination.
    EXPECT_TRUE(kez_copy_file(dir.path() + "from", dir.path() + "to"));
    EXPECT_EQ(read_file(dir.path() + "to"), "bytes");
}

} // namespace
