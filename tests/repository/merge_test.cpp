// Pending merges: the ordered list per asset, its warnings, removal, merge.db (written only when changed, and again
// after a failed write), and the upgrade of a version-8 branch folder's merge and conflict stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Merge.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "repository_test_fixture.h"
#include "test_support.h"

namespace {

using Level = Kez_Log_Level;
// Short names for the two merge types. A full merge outranks a cherry pick of the same changelist.
constexpr Kez_Merge_Type FULL = Kez_Merge_Type::FULL, PICK = Kez_Merge_Type::CHERRY_PICK;

// Copies the result, because the span refers to the client's own list, which later adds and
// removals change. A vector can also be compared with == and a span cannot.
std::vector<Kez_Merge> merges_of(Kez_Client &client, const Kez_Workspace_File *file) {
    std::span<const Kez_Merge> merges = kez_client_get_merges(client, file);
    return {merges.begin(), merges.end()};
}

// Gives the tests a client on a temporary folder and a file with asset id 5. Calls with the id 5
// and calls with &file_ therefore reach the same list, and the tests mix the two forms.
class Merges : public testing::Test {
protected:
    void SetUp() override {
        test_setup_client(client_, dir_.path(), TEST_ANN);
        file_.asset_id = 5;
        file_.relative_path = file_.name = "hero.png";
    }
    Kez_Merge_Db &db() { return client_.workspace.merge_db; }
    std::string path() { return client_.workspace.branch_path + "merge.db"; }

    Temp_Dir dir_;
    Kez_Client client_;
    Kez_Workspace_File file_;
};

TEST_F(Merges, KeptInChangelistOrderWithOneEntryPerChangelist) {
    Log_Capture log;
    // Added as 7, 3, 9, so the expected order 3, 7, 9 shows that an add inserts by changelist
    // number instead of appending.
    kez_client_add_merge(client_, 5, {7, PICK});
    kez_client_add_merge(client_, &file_, {3, FULL});
    kez_client_add_merge(client_, 5, {9, FULL});
    EXPECT_EQ(merges_of(client_, &file_), (std::vector<Kez_Merge>{{3, FULL}, {7, PICK}, {9, FULL}}));
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // The entry for 7 changes its type in place, with no second entry and no warning.
    kez_client_add_merge(client_, 5, {7, FULL});  // a full merge holds the cherry pick
    EXPECT_EQ(merges_of(client_, &file_), (std::vector<Kez_Merge>{{3, FULL}, {7, FULL}, {9, FULL}}));
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // Cleared so that the check further down sees only the effect of the two ignored adds.
    db().has_changes = false;
    // The reverse of the upgrade above: a cherry pick does not lower an existing full merge. The
    // list stays as it was and a warning is logged.
    kez_client_add_merge(client_, 5, {3, PICK});
    kez_client_add_merge(client_, 5, {9, FULL});
    EXPECT_EQ(merges_of(client_, &file_), (std::vector<Kez_Merge>{{3, FULL}, {7, FULL}, {9, FULL}}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Trying to add cherry pick merge of 3 for [asset:5], but we already have a full merge "
                             "for it, ignoring",
                             "Trying to add a merge for [asset:5] that already existed ({ cl_id: 9; type: FULL; }), "
                             "ignoring",
                         }));
    EXPECT_EQ(log.levels, (std::vector<Level>{Level::WARN, Level::WARN}));
    EXPECT_TRUE(db().has_changes) << "set even when nothing changed";

    db().has_changes = false;
    Kez_Workspace_File untracked;
    // The unsigned suffix selects the overload taking an asset id, as a plain 0 could also convert
    // to a null file pointer.
    kez_client_add_merge(client_, 0u, {4, FULL});
    kez_client_add_merge(client_, &untracked, {4, FULL});
    kez_client_add_merge(client_, nullptr, {4, FULL});
    EXPECT_FALSE(db().has_changes);
    // Asset 5 still has the only entry: id 0, a file without an asset id and a null file are
    // ignored without creating one.
    EXPECT_EQ(db().merges.size(), 1u);
    EXPECT_TRUE(merges_of(client_, nullptr).empty());
    EXPECT_TRUE(merges_of(client_, &untracked).empty());
}

TEST_F(Merges, Removal) {
    kez_client_add_merge(client_, 5, {3, FULL});
    kez_client_add_merge(client_, 5, {7, PICK});
    db().has_changes = false;
    Log_Capture log;

    // Changelist 8 is not in the list, but the asset has merges for 3 and 7. That case warns,
    // whereas an asset with no merges at all is passed over silently further down.
    kez_client_clear_merge(client_, &file_, 8);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "Trying to remove merge of 8 from [asset:5], but we have no merge entries for it, "
                             "ignoring"});
    EXPECT_FALSE(db().has_changes);

    kez_client_clear_merge(client_, &file_, 3);
    EXPECT_EQ(merges_of(client_, &file_), (std::vector<Kez_Merge>{{7, PICK}}));
    EXPECT_TRUE(db().has_changes);
    // Removing the last merge drops the asset from the map, so no empty list remains.
    kez_client_clear_merge(client_, &file_, 7);
    EXPECT_TRUE(db().merges.empty()) << "the only merge goes with the asset's entry";

    log.clear();
    db().has_changes = false;
    kez_client_clear_merge(client_, &file_, 7);  // no entry: nothing, silently
    kez_client_clear_merges(client_, &file_);
    EXPECT_FALSE(db().has_changes);
    EXPECT_TRUE(log.lines.empty());

    kez_client_add_merge(client_, 5, {3, FULL});
    kez_client_add_merge(client_, 5, {4, FULL});
    // Cleared again because the two adds set it. The check below then shows that clearing existing
    // merges counts as a change.
    db().has_changes = false;
    kez_client_clear_merges(client_, &file_);
    EXPECT_TRUE(db().merges.empty());
    EXPECT_TRUE(db().has_changes);
}

TEST_F(Merges, SavedOnlyWhenChangedAndAgainAfterAFailedWrite) {
    kez_client_add_merge(client_, 5, {9, FULL});
    kez_client_add_merge(client_, 5, {3, PICK});
    kez_client_add_merge(client_, 6, {4, FULL});
    ASSERT_TRUE(kez_client_save_merge_db(client_));
    EXPECT_FALSE(db().has_changes);
    // The header takes 7 bytes, the count 8 and each of the three merges 12, which is 51 in total.
    // The lists are stored flat, with the asset id repeated in every row.
    EXPECT_EQ(read_file(path()).size(), 7u + 8u + 3 * 12u);

    Kez_Merge_Db loaded;
    // Set beforehand to show that a load resets it, since the store then matches the file.
    loaded.has_changes = true;
    EXPECT_TRUE(kez_merge_db_load(loaded, client_.workspace.branch_path));
    EXPECT_EQ(loaded.merges, db().merges);
    EXPECT_FALSE(loaded.has_changes);

    // With the file removed, any write would bring it back, so its absence afterwards proves that
    // the save did nothing.
    std::filesystem::remove(path());
    EXPECT_TRUE(kez_client_save_merge_db(client_));
    EXPECT_FALSE(file_exists(path())) << "nothing changed, nothing written";

    // A write that fails keeps the pending merges for the next save.
    kez_client_add_merge(client_, 7, {2, FULL});
    // A folder in the place of merge.db makes the write fail. Once it is removed, the same call
    // succeeds without a new change, because the flag stayed set.
    std::filesystem::create_directory(path());
    Log_Capture log;
    EXPECT_FALSE(kez_client_save_merge_db(client_));
    EXPECT_TRUE(db().has_changes);
    std::filesystem::remove(path());
    EXPECT_TRUE(kez_client_save_merge_db(client_));
    EXPECT_TRUE(kez_merge_db_load(loaded, client_.workspace.branch_path));
    EXPECT_EQ(loaded.merges, db().merges);

    // Without a branch there is nothing to save to.
    client_.workspace.branch_id = 0;
    kez_client_add_merge(client_, 8, {2, FULL});
    // Having no branch counts as success, but the flag stays set, so the merge is still marked as
    // unsaved.
    EXPECT_TRUE(kez_client_save_merge_db(client_));
    EXPECT_TRUE(db().has_changes);
}

TEST_F(Merges, LoadingMissingOlderAndDamagedFiles) {
    Log_Capture log;
    // Put in by hand so that the load has something to discard. A missing file must not leave old
    // merges behind.
    db().merges[1] = {{2, FULL}};
    EXPECT_TRUE(kez_client_load_merge_db(client_));
    EXPECT_TRUE(db().merges.empty()) << "a missing file is an empty store";
    EXPECT_TRUE(log.lines.empty());

    kez_client_add_merge(client_, 5, {3, FULL});
    kez_client_add_merge(client_, 5, {7, PICK});
    ASSERT_TRUE(kez_client_save_merge_db(client_));
    std::string whole = read_file(path());
    const auto saved = db().merges;

    std::string old = whole;
    // The header is "dvb" followed by the version with its low byte first, so byte 3 turns 9 into
    // 8 and leaves the rest alone.
    old[3] = 8;
    write_file(path(), old);
    EXPECT_TRUE(kez_client_load_merge_db(client_));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Loaded file " + path() + " and upgraded it from data version 8 to 9"});
    // The rewritten file equals the original byte for byte, so only the version number changed
    // during the upgrade.
    EXPECT_EQ(read_file(path()), whole);
    EXPECT_EQ(db().merges, saved);
    EXPECT_FALSE(db().has_changes);

    log.clear();
    // One byte less cuts into the last row, the merge of 7, while the row for 3 before it stays
    // whole.
    write_file(path(), whole.substr(0, whole.size() - 1));
    EXPECT_FALSE(kez_client_load_merge_db(client_));
    ASSERT_EQ(log.lines.size(), 2u) << log.text();
    EXPECT_TRUE(log.lines[0].starts_with(path() + " is damaged at byte ")) << log.lines[0];
    EXPECT_EQ(log.lines[1], "Failed to deserialize merges, but continuing anyway it's not critical");
    EXPECT_EQ(merges_of(client_, &file_), (std::vector<Kez_Merge>{{3, FULL}})) << "the whole entry before the cut";
    // A partial load does not count as a change, so a save without a further edit leaves the
    // damaged file as it is.
    EXPECT_FALSE(db().has_changes);
}

// A version-8 branch folder of a workspace is brought to version 9 whole: branch_info, and the merge and conflict
// stores read into stores that are thrown away.
class Merge_Branch_Folder : public Repository_Test {};

TEST_F(Merge_Branch_Folder, OlderBranchFolderRewritesTheWorkspaceStores) {
    set_client();
    add_branch(1);
    // The branch list has to be on disk, because the project loaded below finds its branches
    // there.
    kez_project_save_branch_db(project());
    write_old_text(branch_path(1) + "branch_info", 8, Kez_Branch_Info__dv8{}, "branch_info");

    // This is the form merge.db has on disk, one row per merge with its asset id. Loading gathers
    // the rows into a list per asset.
    std::vector<Kez_Merge_Entry> merges = {{5, {3, FULL}}, {5, {7, PICK}}};
    ASSERT_TRUE(kez_write_dv(branch_path(1) + "merge.db", merges));
    std::vector<Kez_Conflict> conflicts(1);
    conflicts[0].asset_id = 5;
    conflicts[0].state = Kez_Conflict_State::NEEDS_RESOLVING;
    ASSERT_TRUE(kez_write_dv(branch_path(1) + "conflict.db", conflicts));
    // kez_write_dv stores the current version, so the version byte is set back to 8 afterwards in
    // both files.
    for (const char *name : {"merge.db", "conflict.db"}) {
        std::string bytes = read_file(branch_path(1) + name);
        bytes[3] = 8;
        write_file(branch_path(1) + name, bytes);
    }

    // A fresh project object reads the folder from disk, so nothing already loaded in project()
    // can hide the upgrade.
    Kez_Project loaded;
    loaded.data.id = 1;
    kez_project_load(loaded, project().path);
    EXPECT_EQ(dv_of(branch_path(1) + "branch_info"), 9u);
    EXPECT_EQ(dv_of(branch_path(1) + "merge.db"), 9u);
    EXPECT_EQ(dv_of(branch_path(1) + "conflict.db"), 9u);
    for (const char *name : {"branch_info", "merge.db", "conflict.db"})
        EXPECT_TRUE(log_.has("Loaded file " + branch_path(1) + name + " and upgraded it from data version 8 to 9"))
            << name << "\n" << log_.text();
    // Reading merge.db once more shows that the rewrite kept both merges, although the stores used
    // for the upgrade were discarded.
    Kez_Merge_Db merge_db;
    EXPECT_TRUE(kez_merge_db_load(merge_db, branch_path(1)));
    EXPECT_EQ(merge_db.merges[5], (std::vector<Kez_Merge>{{3, FULL}, {7, PICK}}));
}

} // namespace
