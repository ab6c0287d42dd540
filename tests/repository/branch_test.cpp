// Branches: branch.db and branch_info with their upgrades, ids and fillers, look-ups, states, default colours, and
// branch initialisation with its replays and its build from a root changelist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Dv_Upgrade.h"
#include "repository_test_fixture.h"

namespace {

// Gives the tests a record builder and a second project object over the same folder, so what the
// first project holds in memory can be compared with what a fresh load finds on disk.
class Branch : public Repository_Test {
protected:
    // Fills in every field the tests compare as a whole record. A root_cl_id of 0, the default,
    // makes a branch that is not built from another branch's changelist.
    Kez_Branch_Data data(uint32_t id, std::string name, uint32_t root_cl_id = 0) {
        Kez_Branch_Data record;
        record.id = id;
        record.owner_id = 3;
        record.name = std::move(name);
        record.root_cl_id = root_cl_id;
        record.color = kez_branch_get_default_color(id);
        return record;
    }
    // Loads branch.db and the branches' pointers into a fresh copy of the project.
    Kez_Project &reload() {
        // Assigning a new project drops whatever an earlier reload() had read, so nothing in
        // memory can hide a value missing from the files. The changelist database is loaded first
        // because loading the branches may replay commits, which needs the changelist entries.
        reloaded_ = Kez_Project{};
        reloaded_.data.id = 1;
        reloaded_.path = project().path;
        kez_project_load_cl_db(reloaded_);
        kez_project_load_branch_db(reloaded_);
        return reloaded_;
    }
    // A member, so that the reference reload() returns outlives the call. The next reload()
    // overwrites what that reference shows.
    Kez_Project reloaded_;
};

// A missing file and an unreadable one both return false and leave the list empty. They differ in
// the log: the missing file is silent, the unreadable one is an error.
TEST_F(Branch, AProjectWithoutBranchDbHasNoBranches) {
    EXPECT_FALSE(kez_project_load_branch_db(project()));
    EXPECT_TRUE(project().branch_db.branches.empty());
    EXPECT_TRUE(log_.lines.empty()) << log_.text();

    // The version is already the current one, so no upgrade takes place, and the load fails on an
    // id that is not a number.
    write_file(project().path + "branch.db", "dv = 9\nbranches = 1\n id = x\n");
    EXPECT_FALSE(kez_project_load_branch_db(project()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to deserialize branches from " + project().path + "branch.db"));
    EXPECT_TRUE(project().branch_db.branches.empty());
}

TEST_F(Branch, AVersion8BranchDbIsWrittenBackAtVersion9WithTheSameRecords) {
    const std::vector<Kez_Branch_Data> records = {data(1, "main"), data(2, "feature", 4)};
    write_old_text(project().path + "branch.db", 8, records, "branches");
    EXPECT_TRUE(kez_project_load_branch_db(project()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + project().path +
                                                  "branch.db and upgraded it from data version 8 to 9"));
    // The load itself rewrote the file, with no save call by the test. The reload() below
    // therefore reads the upgraded text and not the version 8 one.
    EXPECT_EQ(dv_of(project().path + "branch.db"), KEZ_DATA_VERSION);
    Kez_Project &again = reload();
    ASSERT_EQ(again.branch_db.branches.size(), 2u);
    EXPECT_EQ(again.branch_db.branches[0].data, records[0]);
    EXPECT_EQ(again.branch_db.branches[1].data, records[1]);
    // project_id is a member of Kez_Branch outside the stored record. The load has to fill it from
    // the project's own id, which reload() set to 1.
    EXPECT_EQ(again.branch_db.branches[1].project_id, 1u);
}

// Only branch_info is old here; branch.db is written at the current version. This keeps the
// upgrade of the one apart from the upgrade of the other.
TEST_F(Branch, AVersion8BranchInfoGetsStableHeadZeroAndLeavesTheBranchInitialised) {
    put_commit(1, 1, 0, revision_of({{1, "Readme.md"}}, {1}));
    ASSERT_TRUE(kez_project_save_cl_db(project()));
    kez_write_dv(project().path + "branch.db", std::vector<Kez_Branch_Data>{data(1, "main")}, "branches");
    write_old_text(branch_path(1) + "branch_info", 8, Kez_Branch_Info__dv8{1, 4}, "branch_info");

    Kez_Project &again = reload();
    ASSERT_EQ(again.branch_db.branches.size(), 1u);
    const Kez_Branch &branch = again.branch_db.branches[0];
    // The old pair {1, 4} becomes {1, 0, 4}: the new stable head goes in the middle, and the 4
    // must move to the third place without being taken for a changelist id.
    EXPECT_EQ(branch.info, (Kez_Branch_Info{1, 0, 4}));
    EXPECT_EQ(branch.load_state, Kez_Branch_Load_State::LOADED);
    // No asset.db was written, so the load got this state by replaying commit 1, the branch's
    // head.
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 1u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + branch_path(1) +
                                                  "branch_info and upgraded it from data version 8 to 9"));
    EXPECT_EQ(dv_of(branch_path(1) + "branch_info"), KEZ_DATA_VERSION);
}

// A branch's id is its index plus one. Adding id 4 after id 1 must therefore fill indexes 1 and 2
// with placeholders, so that id 4 lands at index 3.
TEST_F(Branch, AddingPastTheEndCreatesFillersAndAddingOverAnExistingOneKeepsItsPointers) {
    Kez_Branch first;
    first.data = data(1, "main");
    kez_project_add_branch(project(), first);
    Kez_Branch fourth;
    fourth.data = data(4, "four");
    Kez_Branch *stored = kez_project_add_branch(project(), fourth);
    ASSERT_EQ(project().branch_db.branches.size(), 4u);
    EXPECT_EQ(stored, &project().branch_db.branches[3]);
    EXPECT_EQ(stored->project_id, 1u);
    for (uint32_t id : {2u, 3u}) {
        const Kez_Branch &filler = project().branch_db.branches[id - 1];
        EXPECT_EQ(filler.data.id, id);
        EXPECT_TRUE(filler.data.name.empty());
        EXPECT_EQ(filler.data.color, 0u);
        EXPECT_EQ(filler.data.state, Kez_Branch_State::ACTIVE);
    }

    // These values live outside the record in data. The branch added next has them at their
    // defaults, so finding 8 and LOADED afterwards shows that only the record was replaced.
    project().branch_db.branches[0].info.head_cl_id = 8;
    project().branch_db.branches[0].load_state = Kez_Branch_Load_State::LOADED;
    Kez_Branch renamed;
    renamed.data = data(1, "trunk");
    // The pointer is taken anew from each add, because adding a branch can grow the vector and
    // move its elements.
    stored = kez_project_add_branch(project(), renamed);
    EXPECT_EQ(stored->data.name, "trunk");
    EXPECT_EQ(stored->info.head_cl_id, 8u);
    EXPECT_EQ(stored->load_state, Kez_Branch_Load_State::LOADED);
}

TEST_F(Branch, LookUpsStatesAndDefaultColours) {
    add_branch(1).data.name = "main";
    add_branch(2).data.name = "Feature";
    // Names match without regard to case but only as a whole: "feat" does not find "Feature".
    EXPECT_EQ(kez_project_get_branch(project(), "MAIN"), &project().branch_db.branches[0]);
    EXPECT_EQ(kez_project_get_branch(project(), "feature"), &project().branch_db.branches[1]);
    EXPECT_EQ(kez_project_get_branch(project(), "feat"), nullptr);
    // The u suffix picks the look-up by id, since a plain 0 could also be read as a null pointer.
    // Ids start at 1 and two branches exist, so both 0 and 3 are out of range and give nullptr.
    EXPECT_EQ(kez_project_get_branch(project(), 0u), nullptr);
    EXPECT_EQ(kez_project_get_branch(project(), 3u), nullptr);

    kez_branch_db_set_active(project().branch_db, 2, false);
    EXPECT_EQ(kez_branch_get_state_str_noalloc(project().branch_db.branches[1].data.state), "Inactive");
    kez_branch_db_set_active(project().branch_db, 2, true);
    EXPECT_EQ(kez_branch_get_state_str_noalloc(project().branch_db.branches[1].data.state), "Active");
    kez_branch_db_del(project().branch_db, 2);
    // Deletion is final: neither way of setting the branch active brings it back, and both
    // refusals pass without an assertion. The deleted branch keeps its place in the list and is
    // still found by name.
    kez_branch_db_set_active(project().branch_db, 2, true);
    kez_branch_set_state(project().branch_db.branches[1], Kez_Branch_State::ACTIVE);
    EXPECT_EQ(project().branch_db.branches[1].data.state, Kez_Branch_State::DELETED);
    EXPECT_EQ(kez_project_get_branch(project(), "feature"), &project().branch_db.branches[1]);
    EXPECT_EQ(log_.assertions(), 0);
    // Deleting through the plain state setter is a programming error and asserts;
    // kez_branch_db_del above is the way to do it.
    kez_branch_set_state(project().branch_db.branches[0], Kez_Branch_State::DELETED);
    EXPECT_EQ(log_.assertions(), 1);

    // The colours repeat every ten ids, so 12 looks like 2 and 21 like 11. Id 1 is the exception,
    // with a colour that 11 and 21 do not share.
    const std::pair<uint32_t, uint32_t> colours[] = {
        {1, 0xFFC7A323}, {2, 0xFF1B8DE6}, {3, 0xFF39C77B}, {11, 0xFF5D5D5D}, {12, 0xFF1B8DE6}, {21, 0xFF5D5D5D}};
    for (const auto &[id, colour] : colours) EXPECT_EQ(kez_branch_get_default_color(id), colour) << id;
}

// The stored database stands at 10 and the head at 13. Of the commits between, 11 and 13 belong to
// branch 1 and are applied, while 12 belongs to branch 2 and must be skipped.
TEST_F(Branch, InitialisationAppliesOnlyTheBranchsOwnCommitsPastItsAssetDb) {
    add_branch(1);
    add_branch(2);
    // Taken after both add_branch calls, since a growing vector would leave an earlier reference
    // dangling.
    Kez_Branch &branch = project().branch_db.branches[0];
    put_commit(10, 1, 0, revision_of({{1, "a.txt"}}, {1}));
    put_commit(11, 1, 10, revision_of({{2, "b.txt"}}, {2}));
    put_commit(12, 2, 0, revision_of({{3, "other.txt"}}, {3}));
    // Adds no asset but changes asset 1, which therefore ends with two revisions: the stored one
    // from 10 and this one from 13.
    put_commit(13, 1, 11, revision_of({}, {1}));
    branch.info.head_cl_id = 13;
    Kez_Asset_Db stored;
    stored.built_from_head_cl_id = 10;
    Kez_Asset asset{1, {{10, "a.txt"}}, {{10, 1, 10, 0, Kez_Asset_Change_Type::ADD, Kez_Content_Type::UNKNOWN}}};
    kez_asset_db_add(stored, asset);
    ASSERT_TRUE(kez_asset_db_save(stored, branch_path(1)));

    kez_branch_init(branch, project(), branch_path(1));
    EXPECT_EQ(branch.load_state, Kez_Branch_Load_State::LOADED);
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 13u);
    EXPECT_EQ(kez_asset_db_get(branch.asset_db, 3), nullptr);
    ASSERT_NE(kez_asset_db_get(branch.asset_db, 2), nullptr);
    ASSERT_EQ(kez_asset_db_get(branch.asset_db, 1)->revisions.size(), 2u);
    EXPECT_EQ(kez_asset_db_get(branch.asset_db, 1)->revisions[1].cl_id, 13u);
    // The asset database load wrote what it applied.
    EXPECT_NE(read_file(branch_path(1) + "asset.db").find("built_from_head_cl_id = 13"), std::string::npos);

    // Once loaded, initialising again does nothing.
    branch.info.head_cl_id = 14;
    kez_branch_init(branch, project(), branch_path(1));
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 13u);

    kez_branch_deinit(branch);
    EXPECT_EQ(branch.load_state, Kez_Branch_Load_State::NOT_LOADED);
    EXPECT_TRUE(branch.asset_db.assets.empty());
    EXPECT_EQ(log_.assertions(), 0);
}

// The replay starts from nothing and takes commits 1 and 3. Commit 2 is on another branch, and 4
// has an entry but no commit. Unlike the case with a stored database, the result is not written to
// disk.
TEST_F(Branch, WithoutAssetDbABranchReplaysItsCommitsInMemory) {
    add_branch(1);
    add_branch(2);
    Kez_Branch &branch = project().branch_db.branches[0];
    put_commit(1, 1, 0, revision_of({{1, "a.txt"}}, {1}));
    put_commit(2, 2, 0, revision_of({{2, "b.txt"}}, {2}));
    put_commit(3, 1, 1, revision_of({}, {1}));
    kez_project_add_cl_entry(project(), test_entry(4, 1));  // created, never committed
    branch.info.head_cl_id = 3;

    kez_branch_init(branch, project(), branch_path(1));
    EXPECT_EQ(branch.load_state, Kez_Branch_Load_State::LOADED);
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 3u);
    EXPECT_EQ(branch.asset_db.assets.size(), 1u);
    EXPECT_FALSE(file_exists(branch_path(1) + "asset.db"));
}

TEST_F(Branch, ABranchFromARootIsBuiltFromItsSourceAndABuildThatFailedIsTriedAgain) {
    add_branch(1);
    put_commit(1, 1, 0, revision_of({{1, "art/"}, {2, "Hero.png"}}, {1, 2}));
    put_commit(2, 1, 1, revision_of({{3, "Late.png"}}, {3}));
    // Only the entry of changelist 3 is made here, which is enough to name it as a root but not to
    // build from it.
    kez_project_add_cl_entry(project(), test_entry(3, 2));
    add_branch(2, 3);
    Kez_Branch &main = project().branch_db.branches[0];
    Kez_Branch &feature = project().branch_db.branches[1];
    main.info.head_cl_id = 2;

    // The root changelist has no file yet: the build fails and the branch waits.
    kez_branch_init(feature, project(), branch_path(2));
    EXPECT_EQ(feature.load_state, Kez_Branch_Load_State::NEEDS_ASSET_DB_BUILT);

    // The root is changelist 1 of main after all; the next initialisation builds.
    feature.data.root_cl_id = 1;
    feature.info.head_cl_id = 3;
    put_commit(3, 2, 1, revision_of({{4, "Feature.txt"}}, {4}));
    kez_branch_init(feature, project(), branch_path(2));
    ASSERT_EQ(feature.load_state, Kez_Branch_Load_State::LOADED);
    // Nothing initialised the source branch before. Building the new branch loaded it on the way,
    // because its assets are the starting point of the copy.
    EXPECT_EQ(main.load_state, Kez_Branch_Load_State::LOADED);
    EXPECT_NE(kez_asset_db_get(feature.asset_db, 2), nullptr);
    // Asset 3 came with changelist 2. The source is loaded up to 2, but the copy must stop at the
    // root, changelist 1.
    EXPECT_EQ(kez_asset_db_get(feature.asset_db, 3), nullptr);
    // Its own commit after the root is applied on top of the copy.
    EXPECT_NE(kez_asset_db_get(feature.asset_db, 4), nullptr);
    EXPECT_EQ(feature.asset_db.built_from_head_cl_id, 3u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Building asset database for branch branch2 from it's root {branch1:1}"));
    // The file holds the state at the root, while memory already stands at 3: the copy is saved
    // before the branch's own commits are applied.
    EXPECT_NE(read_file(branch_path(2) + "asset.db").find("built_from_head_cl_id = 1"), std::string::npos);
}

TEST_F(Branch, ARootCycleInDamagedDataEndsInsteadOfRecursing) {
    // Each branch made from a changelist of the other.
    add_branch(1, 1);
    add_branch(2, 2);
    // Changelist 1 is the root of branch 1 but lies on branch 2, and changelist 2 the other way
    // round. Both have their commits stored, so it is the cycle and not a missing file that stops
    // the build.
    put_commit(1, 2, 0, revision_of({{1, "a"}}, {1}));
    put_commit(2, 1, 0, revision_of({{2, "b"}}, {2}));
    Kez_Branch &first = project().branch_db.branches[0];
    kez_branch_init(first, project(), branch_path(1));
    EXPECT_EQ(first.load_state, Kez_Branch_Load_State::NEEDS_ASSET_DB_BUILT);
    // The cycle has to be reported at least once; how often is left open.
    EXPECT_GE(log_.assertions(), 1);
}

} // namespace
