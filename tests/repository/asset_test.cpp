// Assets: the project's asset paths (ids, caches, asset_path.db, refused paths) and the branches' asset databases
// (loading, upgrading, replaying, building from a root, saving, and the name and revision look-ups).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Workspace.h"
#include "repository_test_fixture.h"

namespace {

// The calls under test are free functions that take the project, and the tests then look straight
// into its asset path database through the reference db() gives, so each check sees the state the
// last call left.
class Asset_Path : public Repository_Test {
protected:
    Kez_Asset_Path_Db &db() { return project().asset_path_db; }
    // Counts the records of a saved file by their indent: a record line starts with two spaces,
    // while the fields above it, such as " last_asset_id = 4", start with one and are passed over.
    // Four stored paths give 4.
    int64_t csv_lines(const std::string &text) {
        int64_t count = 0;
        for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) count++;
        return count;
    }
};

// Ids are handed out from the root down, so a parent's id is below its child's: "art/" gets 1,
// "tex/" 2 and "hero.png" 3. The record of id n sits at index n - 1, and a parent id of 0 means
// the top of the project.
TEST_F(Asset_Path, AssigningAPathGivesIdsToItsFoldersFirst) {
    Kez_Asset_Path_Ids ids = kez_project_assign_asset_path(project(), "art/tex/hero.png");
    EXPECT_EQ(ids.asset_id, 3u);
    EXPECT_EQ(ids.parent_asset_id, 2u);
    ASSERT_GE(db().asset_paths.size(), 3u);
    EXPECT_EQ(db().asset_paths[0], (Kez_Asset_Path{1, 0, "art/"}));
    EXPECT_EQ(db().asset_paths[1], (Kez_Asset_Path{2, 1, "tex/"}));
    EXPECT_EQ(db().asset_paths[2], (Kez_Asset_Path{3, 2, "hero.png"}));
    EXPECT_EQ(db().last_asset_id, 3u);
    EXPECT_TRUE(db().is_dirty);

    // Assigning a path that already has an id returns that id and its parent's and uses up no new
    // one.
    ids = kez_project_assign_asset_path(project(), "art/tex/");
    EXPECT_EQ(ids.asset_id, 2u);
    EXPECT_EQ(ids.parent_asset_id, 1u);
    // "art/" keeps id 1, so only the two new parts take ids: "ui/" gets 4 and "icon.png" 5.
    ids = kez_project_assign_asset_path(project(), "art/ui/icon.png");
    EXPECT_EQ(ids.asset_id, 5u);
    EXPECT_EQ(ids.parent_asset_id, 4u);
    EXPECT_EQ(db().last_asset_id, 5u);

    // The last argument asks for an exact match of upper and lower case. With false the
    // differently cased path still finds asset 3, with true it finds nothing and gives 0.
    EXPECT_EQ(kez_project_get_asset_id(project(), "Art/Tex/Hero.PNG", false), 3u);
    EXPECT_EQ(kez_project_get_asset_id(project(), "Art/Tex/Hero.PNG", true), 0u);
    EXPECT_EQ(kez_project_get_asset_id(project(), "", false), 0u);
    EXPECT_EQ(kez_project_get_relative_path(project(), 3), "art/tex/hero.png");
    // Id 6 is one past the last id but still inside the table of 1024 slots, so this reads an
    // empty slot and must give an empty path.
    EXPECT_EQ(kez_project_get_relative_path(project(), 6), "");
    EXPECT_EQ(kez_project_build_relative_path_norm_alloc(project(), 5), "art/ui/icon.png");
    EXPECT_EQ(kez_project_build_relative_path_norm_alloc(project(), 0), "");
    EXPECT_EQ(kez_project_get_parent_asset_id(project(), 3), 2u);
    EXPECT_TRUE(kez_project_is_asset_directory(project(), 2));
    EXPECT_FALSE(kez_project_is_asset_file(project(), 2));
    EXPECT_TRUE(kez_project_is_asset_file(project(), 3));
    // An id without a record counts as a file, not as a folder, so a true answer from
    // kez_project_is_asset_file does not prove that the asset exists.
    EXPECT_FALSE(kez_project_is_asset_directory(project(), 99999));
    EXPECT_TRUE(kez_project_is_asset_file(project(), 99999));
    EXPECT_EQ(kez_project_get_asset_path(project(), 0), nullptr);
    EXPECT_TRUE(kez_is_asset_path_directory(""));
    EXPECT_TRUE(kez_is_asset_path_directory("a/"));
    EXPECT_FALSE(kez_is_asset_path_directory("a"));
    EXPECT_EQ(kez_asset_id_tprint(0), "[asset:unknown]");
    EXPECT_EQ(kez_asset_id_tprint(12), "[asset:12]");
}

// 60 folders with 50 files each take 60 * 51 = 3060 ids, which is more than the 1024 slots the
// table starts with, so it has to grow while paths are being added. A path lost in a growth step
// would show up in the look-ups below.
TEST_F(Asset_Path, EveryPathIsFoundBothWaysAfterTheIndexGrowsAndAfterAReload) {
    std::vector<std::pair<std::string, uint32_t>> assigned;
    for (int folder = 0; folder < 60; folder++)
        for (int file = 0; file < 50; file++) {
            std::string path = "f" + std::to_string(folder) + "/file" + std::to_string(file) + ".bin";
            assigned.emplace_back(path, kez_project_assign_asset_path(project(), path).asset_id);
        }
    ASSERT_EQ(db().last_asset_id, 60u * 51);
    ASSERT_TRUE(kez_project_save_asset_path_db(project()));
    Kez_Project loaded;
    loaded.path = project().path;
    ASSERT_TRUE(kez_project_load_asset_path_db(loaded));
    // The same look-ups run on the project that assigned the ids and on one that knows only the
    // saved file, so both ways of filling the index must agree on each id.
    for (const Kez_Project *p : {&project_, &loaded}) {
        for (const auto &[path, id] : assigned) {
            EXPECT_EQ(kez_project_get_asset_id(*p, path, true), id) << path;
            EXPECT_EQ(kez_project_get_relative_path(*p, id), path);
        }
        // The first folder takes id 1 ahead of its files. Its files end at file49.bin, so
        // file50.bin must not be found.
        EXPECT_EQ(kez_project_get_asset_id(*p, "f0/", true), 1u);
        EXPECT_EQ(kez_project_get_asset_id(*p, "f0/file50.bin", true), 0u);
    }
}

TEST_F(Asset_Path, PathsThatCouldLeaveTheWorkspaceAreRefused) {
    // With "art/" already at id 1, the check of last_asset_id at the end shows that a refused path
    // leaves nothing behind. Taking the good parts of "art/x//" before finding the bad one would
    // have given "x/" id 2.
    kez_project_assign_asset_path(project(), "art/");
    // The path with a zero byte needs its length of 3 spelled out, because a string_view made from
    // the bare literal would end at "a". The literal with \x01 is split in two since the hex
    // escape would otherwise take the "b" as another digit.
    const std::string_view refused[] = {
        "",        "/etc/passwd", "art//x",   "./x",       "art/./x", "../x",       "art/../../x", "art/..",
        "..",      "a\\b",        "a\x01" "b", "a\x1f",    "a\x7f",   std::string_view("a\0b", 3), "/",  "art/x//",
    };
    for (std::string_view path : refused) {
        log_.clear();
        Kez_Asset_Path_Ids ids = kez_project_assign_asset_path(project(), path);
        EXPECT_EQ(ids.asset_id, 0u) << path;
        EXPECT_EQ(log_.levels.size(), 1u) << path;
        // The check of the line count above does not stop the test when it fails, so the empty
        // case is handled here before the first level is read.
        EXPECT_EQ(log_.levels.empty() ? Kez_Log_Level::DEBUG : log_.levels[0], Kez_Log_Level::ERROR) << path;
    }
    EXPECT_EQ(db().last_asset_id, 1u);
    // One slash at the end is allowed and marks a folder. Dots are refused only when they make up
    // the whole name, so "..x" and ".hidden" pass, and so do the bytes of a UTF-8 letter.
    for (std::string_view name : {"x", "x/", ".hidden", "..x", "a b", "\xC3\xA9"})
        EXPECT_TRUE(kez_is_valid_path_component(name)) << name;
    for (std::string_view name : {"", "/", ".", "./", "..", "../", "a/b", "a\\", "a\t"})
        EXPECT_FALSE(kez_is_valid_path_component(name)) << name;
}

TEST_F(Asset_Path, StoredRecordsMoveTheRunOnlyByTheNextIdAndKeepTheFirstRecord) {
    kez_project_assign_asset_path(project(), "a/b/c");
    // Assigning the path set the flag, so it is cleared here to show that storing records sets it
    // again.
    db().is_dirty = false;
    // Id 5 is stored and can be looked up, but id 4 is still a gap, so the last id stays at 3. The
    // last id tells how far the records run without a gap from 1.
    kez_project_set_asset_path(project(), {5, 1, "e"});
    EXPECT_EQ(db().last_asset_id, 3u);
    EXPECT_EQ(kez_project_get_asset_id(project(), "a/e", true), 5u);
    // Id 4 is the next one after 3 and moves the last id, but only by one step: the record already
    // waiting at 5 is not taken into the run.
    kez_project_set_asset_path(project(), {4, 1, "d/"});
    EXPECT_EQ(db().last_asset_id, 4u);
    EXPECT_TRUE(db().is_dirty);
    // The slot of id 4 is filled, so this record is ignored as a whole. The old name stays, and
    // the new name must not get into the path index either.
    kez_project_set_asset_path(project(), {4, 0, "other"});
    EXPECT_EQ(db().asset_paths[3].name, "d/");
    EXPECT_EQ(kez_project_get_asset_id(project(), "other", true), 0u);

    EXPECT_EQ(db().asset_paths.size(), 1024u);
    // Id 1025 belongs at index 1024, one past the end of the table, which doubles to 2048. The
    // cache of relative paths is indexed by the same ids and has to grow along with it.
    kez_project_set_asset_path(project(), {1025, 0, "far"});
    EXPECT_EQ(db().asset_paths.size(), 2048u);
    EXPECT_EQ(db().cached_ids_to_relative_paths.size(), 2048u);
}

TEST_F(Asset_Path, RecordsWithABadNameOrParentAreDropped) {
    kez_project_assign_asset_path(project(), "dir/file");
    // "dir/" is 1 and "file" is 2, so 3 is the next free id and an accepted record would move the
    // last id. A parent must be a folder with an id below the record's own, which rules out 3, 4,
    // 2 and 900 here, and the name must be one valid component.
    const Kez_Asset_Path dropped[] = {
        {3, 3, "self"},   {3, 4, "later"},     {3, 2, "under-a-file"}, {3, 0, ".."},
        {3, 1, "x/y"},    {3, 900, "unknown"}, {0, 0, "no-id"},        {3, 0, ""},
    };
    for (const Kez_Asset_Path &record : dropped) {
        log_.clear();
        kez_project_set_asset_path(project(), record);
        EXPECT_EQ(db().asset_paths[2].asset_id, 0u) << record.name;
        EXPECT_TRUE(!log_.levels.empty() && log_.levels[0] == Kez_Log_Level::ERROR) << record.name;
    }
    EXPECT_EQ(db().last_asset_id, 2u);
}

TEST_F(Asset_Path, SavingWritesOnlyTheRunAndOnlyWhenChanged) {
    kez_project_assign_asset_path(project(), "a/b/c");
    ASSERT_EQ(db().asset_paths.size(), 1024u);
    ASSERT_TRUE(kez_project_save_asset_path_db(project()));
    EXPECT_FALSE(db().is_dirty);
    const std::string path = project().path + "asset_path.db";
    // A record is written as id, parent id, length of the name and the name, so "a/" under the top
    // becomes "1:0:2:a/:". Only the 3 records up to the last id are written, not the 1024 slots of
    // the table.
    EXPECT_EQ(read_file(path), "dv = 9\nasset_path_db\n last_asset_id = 3\n asset_paths = 3\n  1:0:2:a/:\n"
                               "  2:1:2:b/:\n  3:2:1:c:\n");
    // Removing the file makes a needless write visible: with nothing changed, the save reports
    // success and must not create the file again.
    std::filesystem::remove(path);
    EXPECT_TRUE(kez_project_save_asset_path_db(project()));
    EXPECT_FALSE(file_exists(path));

    Kez_Project loaded;
    loaded.path = project().path;
    kez_project_set_asset_path(project(), {4, 0, "d"});
    ASSERT_TRUE(kez_project_save_asset_path_db(project()));
    ASSERT_TRUE(kez_project_load_asset_path_db(loaded));
    EXPECT_EQ(loaded.asset_path_db.last_asset_id, 4u);
    EXPECT_EQ(kez_project_get_relative_path(loaded, 3), "a/b/c");
    EXPECT_EQ(kez_project_get_asset_id(loaded, "d", true), 4u);
    // Ids go on from the loaded last id: "a/" is known as 1 and "new" gets 5, so no id from the
    // file is given out twice.
    EXPECT_EQ(kez_project_assign_asset_path(loaded, "a/new").asset_id, 5u);
    EXPECT_EQ(csv_lines(read_file(path)), 4);
}

TEST_F(Asset_Path, ADamagedFileIsRefusedNamingItsFirstBadRecord) {
    const std::string path = project().path + "asset_path.db";
    // taken is the number of records accepted before the fault. A record with a fault is not
    // counted, so a bad second record gives 1 and a bad first one 0. In the first case all 3
    // records are good and only the count disagrees with the last asset id.
    struct Case {
        std::string_view body;
        uint32_t taken;
        std::string_view reason;
    };
    const Case cases[] = {
        {"last_asset_id = 5\n asset_paths = 3\n  1:0:2:a/:\n  2:1:1:b:\n  3:1:1:c:\n", 3,
         "the list does not match its last asset id"},
        {"last_asset_id = 3\n asset_paths = 3\n  1:0:2:a/:\n  2:2:1:b:\n  3:1:1:c:\n", 1,
         "its parent id is not below its own"},
        {"last_asset_id = 3\n asset_paths = 3\n  1:0:2:a/:\n  3:1:1:b:\n  2:1:1:c:\n", 1,
         "a record does not hold its own id"},
        {"last_asset_id = 2\n asset_paths = 2\n  1:0:1:a:\n  2:1:1:b:\n", 1, "its parent is not a folder"},
        {"last_asset_id = 2\n asset_paths = 2\n  1:0:2:..:\n  2:1:1:b:\n", 0,
         "its name is not one valid path component"},
    };
    for (const Case &c : cases) {
        write_file(path, "dv = 9\nasset_path_db\n " + std::string(c.body));
        Kez_Project loaded;
        loaded.path = project().path;
        log_.clear();
        EXPECT_FALSE(kez_project_load_asset_path_db(loaded)) << c.body;
        // Each body starts with "last_asset_id = ", which is 16 characters long, so the number
        // after it is the expected count. The first case gives 5, and the message must speak of 3
        // paths where 5 were expected.
        const uint32_t expected = static_cast<uint32_t>(std::stoul(std::string(c.body.substr(16))));
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                             tprint("% holds % asset paths where % were expected (%). Restore it from a backup", path,
                                    c.taken, expected, c.reason)))
            << log_.text();
    }
    // Text the records do not account for: a line no record reads, and bytes after the last record.
    for (const std::string &body : {std::string("last_asset_id = 1\n asset_paths = 1\n  1:0:1:a:\n junk\n"),
                                    std::string("last_asset_id = 1\n asset_paths = 1\n  1:0:1:a:\nmore\n")}) {
        // All declared records are good here, yet the load must fail: text left unread means the
        // file is not what a save wrote. The message then gives a byte position instead of a
        // record count.
        write_file(path, "dv = 9\nasset_path_db\n " + body);
        Kez_Project loaded;
        loaded.path = project().path;
        log_.clear();
        EXPECT_FALSE(kez_project_load_asset_path_db(loaded)) << body;
        EXPECT_NE(log_.text().find(path + " is damaged at byte "), std::string::npos) << log_.text();
    }
}

TEST_F(Asset_Path, AnOlderFileIsWrittenBackAtVersion9) {
    const std::string path = project().path + "asset_path.db";
    write_file(path, "dv = 8\nasset_path_db\n last_asset_id = 1\n asset_paths = 1\n  1:0:1:a:\n");
    EXPECT_FALSE(file_exists(root() + "missing/asset_path.db"));
    // The upgrade is written to disk during the load itself, so the file already holds the new
    // version afterwards and the database has no unsaved change.
    ASSERT_TRUE(kez_project_load_asset_path_db(project()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + path + " and upgraded it from data version 8 to 9"));
    EXPECT_EQ(dv_of(path), KEZ_DATA_VERSION);
    EXPECT_FALSE(db().is_dirty);

    Kez_Project missing;
    missing.path = root() + "missing/";
    log_.clear();
    // A file that does not exist also makes the load return false, but without a log line. That is
    // how it differs from a damaged file, which returns false and logs an error.
    EXPECT_FALSE(kez_project_load_asset_path_db(missing));
    EXPECT_TRUE(log_.lines.empty());
}

// ---- asset databases ------------------------------------------------------------------------------------------

class Asset_Db : public Repository_Test {
protected:
    // Names and revision values are derived from the changelist id, so a check can tell where an
    // entry came from: name_cls {5, 9} gives "name@5" and "name@9". Both lists are taken in the
    // order given, and the tests pass them in ascending order.
    static Kez_Asset asset(uint32_t id, std::vector<uint32_t> name_cls, std::vector<uint32_t> revision_cls) {
        Kez_Asset a;
        a.id = id;
        for (uint32_t cl : name_cls) a.names.push_back({cl, "name@" + std::to_string(cl)});
        for (uint32_t cl : revision_cls) a.revisions.push_back({cl, 1, cl * 10, cl, Kez_Asset_Change_Type::MOD,
                                                                Kez_Content_Type::BINARY});
        return a;
    }
};

TEST_F(Asset_Db, ReplaysTheCommitChainFromTheStoredHeadAndWritesItBack) {
    add_branch(1);
    Kez_Branch &branch = project().branch_db.branches[0];
    // The third argument links a commit to the one before it on its branch, so the chain from the
    // head runs 15, 12, 10. Changelist 11 lies between them by id but is not on that chain.
    put_commit(10, 1, 0, revision_of({{1, "A.txt"}}, {1}));
    put_commit(11, 2, 0);  // another branch
    put_commit(12, 1, 10, revision_of({{2, "B.txt"}}, {2, 1}));
    put_commit(15, 1, 12, revision_of({{1, "Renamed.txt"}}, {1}));
    branch.info.head_cl_id = 15;
    Kez_Asset_Db stored;
    // The stored database already contains changelist 10, so the replay has to stop there and
    // apply only 12 and 15. Asset 1 then has 3 revisions; applying 10 again would make it 4.
    stored.built_from_head_cl_id = 10;
    kez_asset_db_add(stored, asset(1, {10}, {10}));
    ASSERT_TRUE(kez_asset_db_save(stored, branch_path(1)));

    kez_branch_init_asset_db(branch, project(), branch_path(1));
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 15u);
    const Kez_Asset *first = kez_asset_db_get(branch.asset_db, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->revisions.size(), 3u);
    EXPECT_EQ(first->revisions[1].cl_id, 12u);
    EXPECT_EQ(first->revisions[2].cl_id, 15u);
    // Changelist 0 asks for the newest name. As of 14 the rename in 15 has not happened yet, and
    // 12 changed asset 1 without renaming it, so the name from 10 still holds.
    EXPECT_EQ(kez_asset_get_true_name_no_alloc(*first, 0), "Renamed.txt");
    EXPECT_EQ(kez_asset_get_true_name_no_alloc(*first, 14), "name@10");

    // A second branch object with the same id and head starts from the same folder. If the file
    // held the new revisions under the old head, they could be applied twice, and comparing the
    // assets would show it.
    Kez_Branch again;
    again.data.id = 1;
    again.info.head_cl_id = 15;
    kez_branch_init_asset_db(again, project(), branch_path(1));
    EXPECT_EQ(again.asset_db.built_from_head_cl_id, 15u);
    EXPECT_EQ(again.asset_db.assets, branch.asset_db.assets);
}

TEST_F(Asset_Db, AReplayNeverFollowsAnIdBeyondTheEntriesOrAChainThatDoesNotGoBack) {
    add_branch(1);
    Kez_Branch &branch = project().branch_db.branches[0];
    put_commit(1, 1, 0, revision_of({{1, "a"}}, {1}));
    // This commit changes asset 1 without naming it, so it can only be applied to an asset that
    // changelist 1 has already added.
    put_commit(2, 1, 1, revision_of({}, {1}));
    Kez_Asset_Db stored;
    ASSERT_TRUE(kez_asset_db_save(stored, branch_path(1)));

    branch.info.head_cl_id = 50;  // past the 2 entries: nothing to walk
    kez_branch_init_asset_db(branch, project(), branch_path(1));
    EXPECT_TRUE(branch.asset_db.assets.empty());

    // A damaged link back to the changelist itself: the walk ends there.
    project().cl_db.cl_entries[1].prev_committed_cl_id = 2;
    branch.info.head_cl_id = 2;
    // The branch was initialised above with the other head, so it is reset first and the next call
    // starts again from the file.
    kez_branch_deinit(branch);
    kez_branch_init_asset_db(branch, project(), branch_path(1));
    // Changelist 2 is still applied and becomes the head, but its change is for an asset without a
    // record and adds none.
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 2u);
    EXPECT_EQ(kez_asset_db_get(branch.asset_db, 1), nullptr);  // changelist 1 was never reached
}

TEST_F(Asset_Db, AnAssetDbAtItsHeadLoadsWithoutWriting) {
    add_branch(1);
    Kez_Branch &branch = project().branch_db.branches[0];
    branch.info.head_cl_id = 4;
    Kez_Asset_Db stored;
    stored.built_from_head_cl_id = 4;
    kez_asset_db_add(stored, asset(1, {4}, {4}));
    ASSERT_TRUE(kez_asset_db_save(stored, branch_path(1)));
    // The time is taken after the save and before the load, so a rewrite by the load would change
    // it. The stored head equals the branch's head of 4, which leaves nothing to replay.
    const auto written = std::filesystem::last_write_time(branch_path(1) + "asset.db");
    kez_branch_init_asset_db(branch, project(), branch_path(1));
    EXPECT_EQ(std::filesystem::last_write_time(branch_path(1) + "asset.db"), written);
    EXPECT_EQ(branch.asset_db.assets.size(), 1u);
    EXPECT_EQ(log_.lines.size(), 0u) << log_.text();
}

TEST_F(Asset_Db, AServerUpgradeMovesNamesFromAShelfCommittedLaterToItsCommit) {
    for (bool server : {true, false}) {
        app_.mode = server ? Kez_Mode::SERVER : Kez_Mode::CLI;
        // Both passes add the same branch and the same 20 entries, so each starts with an empty
        // project, and with an empty log so that the message checked below comes from its own
        // pass.
        project_ = Kez_Project{};
        log_.clear();
        add_branch(1);
        Kez_Branch &branch = project().branch_db.branches[0];
        for (uint32_t id = 1; id <= 20; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
        Kez_Changelist shelf;
        // Shelf 7 was committed later as changelist 20, which linked_id records. The upgrade
        // follows this link to find the commit a name belongs to.
        shelf.id = 7;
        shelf.state = Kez_Changelist_State::COMMITTED_LATER;
        shelf.linked_id = 20;
        ASSERT_TRUE(kez_project_save_cl(project(), shelf));
        Kez_Asset_Db old_db;
        old_db.built_from_head_cl_id = 20;
        // kez_asset_db_save writes the current version, so the file of version 8 is put together
        // by hand: version line, database fields, then the list of assets.
        String_Builder sb;
        write_dv(sb, 8, Dv_Type::TEXT);
        write_text(sb, old_db, "asset_db", 0);
        write_text<true>(sb, std::vector<Kez_Asset>{asset(3, {2, 7}, {2, 7})}, "assets", 0);
        kez_create_directory_recursive(branch_path(1));
        ASSERT_TRUE(kez_write_dv(branch_path(1) + "asset.db", sb));
        branch.info.head_cl_id = 20;

        kez_branch_init_asset_db(branch, project(), branch_path(1));
        const Kez_Asset *loaded = kez_asset_db_get(branch.asset_db, 3);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->names[0].cl_id, 2u);
        // Only the server moves the name from 7 to 20; in the other mode it stays at 7. The name
        // from changelist 2 and the revision from 7 are unchanged in both modes, and both write
        // the file back at the new version.
        EXPECT_EQ(loaded->names[1].cl_id, server ? 20u : 7u) << server;
        EXPECT_EQ(loaded->revisions[1].cl_id, 7u);
        EXPECT_EQ(dv_of(branch_path(1) + "asset.db"), KEZ_DATA_VERSION);
        EXPECT_TRUE(log_.has(Kez_Log_Level::INFO,
                             "Loaded file " + branch_path(1) + "asset.db and upgraded it from data version 8 to 9"));
    }
}

TEST_F(Asset_Db, ABranchBuiltFromARootCopiesEachAssetAsOfTheRoot) {
    add_branch(1);
    add_branch(2, 30);
    Kez_Branch &source = project().branch_db.branches[0];
    Kez_Branch &branch = project().branch_db.branches[1];
    put_commit(30, 1, 0);
    source.info.head_cl_id = 40;
    Kez_Asset_Db stored;
    stored.built_from_head_cl_id = 40;
    // The root is changelist 30, so asset 1 should arrive with its name from 10 and its revisions
    // from 10 and 25, without what came in 35 and 40. Asset 2 first appears in 31 and must not be
    // copied at all.
    kez_asset_db_add(stored, asset(1, {10, 35}, {10, 25, 40}));
    kez_asset_db_add(stored, asset(2, {31}, {31}));
    ASSERT_TRUE(kez_asset_db_save(stored, branch_path(1)));

    // The source branch has its assets only on disk at this point, so building the new branch has
    // to read them from there. The result is headed by the root, 30, and not by the source's head,
    // 40.
    kez_branch_init(branch, project(), branch_path(2));
    ASSERT_EQ(branch.load_state, Kez_Branch_Load_State::LOADED);
    EXPECT_EQ(branch.asset_db.built_from_head_cl_id, 30u);
    ASSERT_EQ(branch.asset_db.assets.size(), 1u);
    const Kez_Asset *copied = kez_asset_db_get(branch.asset_db, 1);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->names, asset(1, {10}, {}).names);
    EXPECT_EQ(copied->revisions, asset(1, {}, {10, 25}).revisions);
    EXPECT_TRUE(file_exists(branch_path(2) + "asset.db"));
}

TEST_F(Asset_Db, NamesAndRevisionsAsOfAChangelistOrAWorkspace) {
    Kez_Asset a = asset(1, {5, 9}, {5, 9, 12});
    // The name that counts is the last one given at or before the changelist: 8 still sees the
    // name from 5, while 9 already sees its own.
    EXPECT_EQ(kez_asset_get_true_name_no_alloc(a, 8), "name@5");
    EXPECT_EQ(kez_asset_get_true_name_no_alloc(a, 9), "name@9");
    EXPECT_EQ(kez_asset_get_true_name_no_alloc(a, 0), "name@9");
    EXPECT_EQ(log_.assertions(), 0);
    // Asking for a name before the asset had one gives an empty name and logs an assertion, so
    // callers are expected to ask only from the first name on.
    EXPECT_EQ(kez_asset_get_true_name_no_alloc(a, 4), "");
    EXPECT_EQ(log_.assertions(), 1);

    Kez_Asset_Revision_Found found = kez_asset_get_revision_for_cl(a, 10);
    ASSERT_NE(found.revision, nullptr);
    EXPECT_EQ(found.revision->cl_id, 9u);
    // Positions count from 1, so changelist 9 is the second revision and 0 means none was found.
    // Unlike the name look-up, changelist 0 here finds nothing instead of the newest.
    EXPECT_EQ(found.position, 2u);
    EXPECT_EQ(kez_asset_get_revision_for_cl(a, 4).revision, nullptr);
    EXPECT_EQ(kez_asset_get_revision_for_cl(a, 0).position, 0u);
    // Here the number is a position, not a changelist: 1 is the oldest revision, 0 stands for the
    // newest, and a position past the 3 revisions gives null. An asset without revisions gives
    // null even for 0.
    EXPECT_EQ(kez_asset_get_revision(a, 0)->cl_id, 12u);
    EXPECT_EQ(kez_asset_get_revision(a, 1)->cl_id, 5u);
    EXPECT_EQ(kez_asset_get_revision(a, 4), nullptr);
    EXPECT_EQ(kez_asset_get_revision(asset(2, {1}, {}), 0), nullptr);

    Kez_Workspace workspace;
    workspace.current_cl_id = 10;
    EXPECT_EQ(kez_asset_get_revision_for_workspace(a, workspace).position, 2u);
    EXPECT_FALSE(kez_asset_has_latest_revision_in_workspace(a, workspace));
    // Changelists committed from the workspace count on top of its current one. The workspace
    // stands at 10, but having committed 12 it holds the third and newest revision. Changelist 7
    // matches no revision of this asset and makes no difference.
    workspace.committed_cl_ids = {12, 7};
    EXPECT_EQ(kez_asset_get_revision_for_workspace(a, workspace).position, 3u);
    EXPECT_TRUE(kez_asset_has_latest_revision_in_workspace(a, workspace));
    workspace = Kez_Workspace{};
    EXPECT_FALSE(kez_asset_has_latest_revision_in_workspace(a, workspace));
}

TEST_F(Asset_Db, ApplyingSkipsBadNamesAndChangesOfAssetsWithoutRecord) {
    Kez_Asset_Db db;
    Kez_Changelist cl;
    cl.id = 3;
    cl.state = Kez_Changelist_State::COMMITTED;
    // Asset 1 is valid. Asset 2 loses its rename and so has no record for its change, and asset 4
    // was not named at all: these make the two assertions. Asset 3 has a refused rename but no
    // change, so it adds none.
    cl.committed_revision = revision_of({{1, "ok/"}, {2, "../evil"}, {3, "a/b"}}, {1, 2, 4});
    cl.committed_revision.revision = 2;
    kez_asset_db_update_from_cl(db, cl);
    // The head moves to 3 even though parts of the changelist were skipped, so the same changelist
    // is not replayed on the next load.
    EXPECT_EQ(db.built_from_head_cl_id, 3u);
    ASSERT_EQ(db.assets.size(), 1u);
    EXPECT_EQ(db.assets[1].names, (std::vector<Kez_Asset_Name>{{3, "ok/"}}));
    ASSERT_EQ(db.assets[1].revisions.size(), 1u);
    EXPECT_EQ(db.assets[1].revisions[0].cl_revision, 2u);
    EXPECT_EQ(db.assets[1].revisions[0].size, 10);
    EXPECT_EQ(log_.assertions(), 2);  // assets 2 and 4 have no record
    EXPECT_TRUE(
        log_.has(Kez_Log_Level::ERROR, "Skipped the rename of [asset:2] in [cl:3] to the invalid name '../evil'"));
    EXPECT_EQ(kez_asset_db_add(db, Kez_Asset{}), nullptr);
}

TEST_F(Asset_Db, SavedAssetsAreSortedById) {
    Kez_Asset_Db db;
    db.built_from_head_cl_id = 7;
    // The ids are added out of order, and 1000 is among them because sorting by text would put it
    // before 12.
    for (uint32_t id : {40u, 3u, 1000u, 12u}) kez_asset_db_add(db, asset(id, {1}, {1}));
    ASSERT_TRUE(kez_asset_db_save(db, branch_path(1)));
    std::string text = read_file(branch_path(1) + "asset.db");
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // head of the file without comparing the assets that follow.
    EXPECT_EQ(text.rfind("dv = 9\nasset_db\n built_from_head_cl_id = 7\nassets = 4\n", 0), 0u) << text;
    size_t previous = 0;
    for (uint32_t id : {3u, 12u, 40u, 1000u}) {
        size_t at = text.find("\n " + std::to_string(id) + ":");
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GT(at, previous) << id;
        previous = at;
    }
}

TEST_F(Asset_Db, TrueRelativePathsOfCommitsAndShelves) {
    Kez_Project_Db project_db;
    Kez_Project *p = test_create_project(project_db, root(), 1, "Game");
    Kez_Branch *main = test_create_branch(*p, "main", 0);
    const uint32_t first = test_commit(*p, *main, 2, {{"Art/Tex/Hero.png", 5}});
    ASSERT_NE(first, 0u);
    // Changelist 0 uses the newest names. The parts of the path took ids from the top down: "Art/"
    // 1, "Tex/" 2 and the file 3.
    EXPECT_EQ(kez_build_true_relative_path_talloc(3, *p, *main, 0, 0), "Art/Tex/Hero.png");
    EXPECT_EQ(kez_build_true_relative_path_talloc(2, *p, *main, first, 0), "Art/Tex/");

    // A shelf that renames the file: its name as of the shelf, the folders' from the asset database.
    Kez_Changelist *shelf = kez_project_create_cl(*p, *main, 2);
    ASSERT_NE(shelf, nullptr);
    const uint32_t shelf_id = shelf->id;
    shelf->state = Kez_Changelist_State::SHELVED;
    shelf->num_revisions = 1;
    Kez_Changelist_Revision revision;
    revision.revision = 1;
    revision.renames = {{3, "HERO.png"}};
    // The shelf's renames are stored as a revision of their own, and the path look-up is told
    // which one to use by its last argument. Nothing is committed, so the asset database still has
    // the old file name.
    ASSERT_TRUE(kez_project_save_cl_revision(*p, *shelf, revision));
    EXPECT_EQ(kez_build_true_relative_path_talloc(3, *p, *main, shelf_id, 1), "Art/Tex/HERO.png");

    EXPECT_EQ(kez_build_true_relative_path_talloc(0, *p, *main, first, 0), "");
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Trying to build path for asset without id. This should never happen."));
    // The path was asked for asset 3, but the error names asset 1, the topmost folder, whose name
    // is the first to be missing. One missing name makes the whole path empty instead of returning
    // a part of it.
    EXPECT_EQ(kez_build_true_relative_path_talloc(3, *p, *main, 99, 0), "");
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to get true name for [asset:1] in [cl:99], which should never "
                                                "happen"));
    // The shelf has only revision 1. Asking for revision 2 must fail and must not fall back to the
    // names in the asset database.
    EXPECT_EQ(kez_build_true_relative_path_talloc(3, *p, *main, shelf_id, 2), "");
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to get true name for [asset:1] in shelf [cl:2#2], which should "
                                                "never happen"));
}

} // namespace
