// Changelists: the printers, cl.db with its entries and commit chains, and the changelist and revision files with
// their lazy loading, upgrades and freeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "File_Journal/File_Journal.h"
#include "Kez_Dv_Upgrade.h"
#include "repository_test_fixture.h"

namespace {

// ---- printers -------------------------------------------------------------------------------------------------

TEST(Changelist_Printers, IdsGroupDigitsInThreesFromTheRight) {
    // The values sit on the grouping boundaries: 999 is the longest id without a separator, 1000
    // the shortest with one, and 4294967295 is the largest uint32_t, so the longest text an id can
    // give is the 13 characters of 4.294.967.295.
    const std::pair<uint32_t, std::string_view> cases[] = {
        {0, "0"},         {7, "7"},                 {999, "999"}, {1000, "1.000"}, {1234, "1.234"},
        {74565, "74.565"}, {1234567, "1.234.567"}, {4294967295u, "4.294.967.295"},
    };
    for (const auto &[id, text] : cases) EXPECT_EQ(kez_cl_id_tprint(id), text) << id;
    // Revision 0 stands for the changelist as a whole and adds no suffix; any other revision of a
    // shelf is written after a '#'.
    EXPECT_EQ(kez_shelf_id_tprint(1234, 0), "[cl:1.234]");
    EXPECT_EQ(kez_shelf_id_tprint(1234, 3), "[cl:1.234#3]");
    EXPECT_EQ(kez_shelf_id_tprint(Kez_Shelf_Id{1234, 3}), "[cl:1.234#3]");
    // Each line varies one field of the pair and keeps the other, so a comparison that ignored
    // either the changelist id or the revision would fail here.
    EXPECT_NE(Kez_Shelf_Id({5, 1}), Kez_Shelf_Id({6, 1}));
    EXPECT_NE(Kez_Shelf_Id({5, 0}), Kez_Shelf_Id({5, 1}));
}

TEST(Changelist_Printers, StatesStableStatesAndContentTypes) {
    // The state is held as a raw byte so that the table can also carry 7, which none of the named
    // states uses. The printer answers such a value with the text for state 0 instead of failing.
    struct Case {
        uint8_t state;
        uint32_t linked_id;
        std::string_view text;
    };
    // The meaning of linked_id depends on the state: on a commit it names the shelf the commit
    // came from, on a shelf the commit it became. An id of 0 means no link, and the text then
    // drops the id or falls back to "committed later".
    const Case cases[] = {
        {0, 0, "Created"},
        {1, 0, "Shelved"},
        {2, 0, "Committed"},
        {2, 1500, "Committed (working shelf 1.500)"},
        {3, 0, "Shelved (committed later)"},
        {3, 1500, "Shelved (committed as 1.500)"},
        {4, 0, "Deleted"},
        {7, 0, "Created"},
    };
    for (const Case &c : cases) {
        Kez_Changelist cl;
        cl.state = static_cast<Kez_Changelist_State>(c.state);
        cl.linked_id = c.linked_id;
        // The cast to int matters for the failure message: a uint8_t streams as a character, so
        // states 0 to 7 would print as unreadable control codes.
        EXPECT_EQ(kez_cl_state_tprint(cl), c.text) << int(c.state);
    }
    EXPECT_EQ(kez_stable_state_tprint(Kez_Stable_State::UNKNOWN), "unknown");
    EXPECT_EQ(kez_stable_state_tprint(Kez_Stable_State::UNSTABLE), "unstable");
    EXPECT_EQ(kez_stable_state_tprint(Kez_Stable_State::STABLE), "stable");
    EXPECT_EQ(kez_content_type_tprint(Kez_Content_Type::UNKNOWN), "Unknown");
    EXPECT_EQ(kez_content_type_tprint(Kez_Content_Type::BINARY), "Binary");
    EXPECT_EQ(kez_content_type_tprint(Kez_Content_Type::TEXT), "Text");
}

TEST(Changelist_Printers, ShelvingAndCommittingNeedAnIdleChangelistInTheRightState) {
    using S = Kez_Changelist_State;
    using T = Kez_Changelist_Transient_State;
    struct Case {
        S state;
        T transient;
        bool can_shelve;
        bool can_commit;
    };
    // Both checks demand IDLE. Shelving then accepts CREATED and SHELVED, since a shelf may get
    // further revisions, while committing accepts SHELVED alone, because a created changelist has
    // no content yet. The busy transient states are tried on SHELVED, the one state where both
    // answers would otherwise be true.
    const Case cases[] = {
        {S::CREATED, T::IDLE, true, false},       {S::SHELVED, T::IDLE, true, true},
        {S::SHELVED, T::BEING_COMMITTED, false, false}, {S::SHELVED, T::BEING_SHELVED, false, false},
        {S::COMMITTED, T::IDLE, false, false},    {S::COMMITTED_LATER, T::IDLE, false, false},
        {S::DELETED, T::IDLE, false, false},
    };
    for (const Case &c : cases) {
        Kez_Changelist cl;
        cl.state = c.state;
        cl.transient_state = c.transient;
        EXPECT_EQ(kez_changelist_can_shelve(cl), c.can_shelve) << int(c.state) << " " << int(c.transient);
        EXPECT_EQ(kez_changelist_can_commit(cl), c.can_commit) << int(c.state) << " " << int(c.transient);
    }
}

// ---- paths ----------------------------------------------------------------------------------------------------

class Changelist : public Repository_Test {
protected:
    // The project as a start finds it, with cl.db as it was written, and what the start drops of it.
    Kez_Dropped_Cls start(Kez_Project &started) {
        // Only the project's data and path are copied, not its cl_db, so whatever the started
        // project knows of changelists comes from the disk. A test has to call
        // kez_project_save_cl_db before this, or its latest entries are not seen.
        started.data = project().data;
        started.path = project().path;
        // EXPECT is used because the fatal ASSERT macros return without a value and so do not
        // compile in a function that returns something.
        EXPECT_TRUE(kez_project_load_cl_db(started));
        return kez_project_drop_unfinished_cls(started);
    }
};

TEST_F(Changelist, FilesLieInFoldersThatRepeatEvery2To20Ids) {
    // The folder is three hex digits taken from the bits above the lowest eight: 74565 is 0x12345,
    // so it lies in 123, and 256 is 0x100, so it lies in 001. Ids 1 and 1048576 (0x100000) share
    // folder 000 but do not collide, because the next level is the whole id in decimal.
    const std::pair<uint32_t, std::string_view> cases[] = {
        {1, "cls/000/1/cl"}, {256, "cls/001/256/cl"}, {74565, "cls/123/74565/cl"}, {1048576, "cls/000/1048576/cl"}};
    for (const auto &[id, relative] : cases)
        EXPECT_EQ(kez_project_get_cl_path_talloc(project(), id, "cl"), project().path + std::string(relative));

    // Nothing in this test makes the folders of changelist 300 in project 3, so both saves below
    // have to create the missing parents themselves. 300 is 0x12c, hence folder 001.
    Kez_Project third;
    third.path = kez_project_get_path_talloc(root(), 3);
    EXPECT_EQ(kez_project_get_cl_revision_path_talloc(third, 300, 2, "0"), root() + "3/cls/001/300/2/0");

    Kez_Changelist cl;
    cl.id = 300;
    Kez_Changelist_Revision revision;
    revision.revision = 2;
    EXPECT_TRUE(kez_project_save_cl(third, cl));
    EXPECT_TRUE(kez_project_save_cl_revision(third, cl, revision));
    EXPECT_EQ(dv_of(root() + "3/cls/001/300/cl"), KEZ_DATA_VERSION);
    EXPECT_EQ(dv_of(root() + "3/cls/001/300/2/cl_revision"), KEZ_DATA_VERSION);
}

TEST_F(Changelist, SavesReportAFolderThatCannotBeMade) {
    // A plain file in the place of the folder makes creating it fail for every user, while taking
    // away write permission would not stop a test run as root.
    write_file(project().path + "cls", "a file where the folder should be");
    Kez_Changelist cl;
    cl.id = 1;
    cl.num_revisions = 1;
    Kez_Changelist_Revision revision;
    revision.revision = 1;
    EXPECT_FALSE(kez_project_save_cl(project(), cl));
    EXPECT_FALSE(kez_project_save_cl_revision(project(), cl, revision));
    // The messages name both the folder that could not be made and the file that was lost with it.
    // The two saves word this differently, so each is matched on its own.
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to create directory " + project().path +
                                                   "cls/000/1/, couldn't save " + project().path + "cls/000/1/cl"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to create directory " + project().path +
                                                   "cls/000/1/1/ to save " + project().path +
                                                   "cls/000/1/1/cl_revision"));
}

// ---- cl.db ----------------------------------------------------------------------------------------------------

TEST_F(Changelist, GoldenClDbOfOneCreatedChangelistAndItsConversion) {
    Kez_Branch &branch = add_branch(1);
    Kez_Changelist *cl = kez_project_create_cl(project(), branch, 3);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->id, 1u);

    // No save is called before this read: creating a changelist writes cl.db itself, so an id is
    // on the disk before it is handed out.
    std::string bytes = read_file(project().path + "cl.db");
    // The sizes add up as 7 header bytes, 4 for the head, 8 for the count, 48 for the entry and 4
    // for the last synced id, 71 in all. Numbers are stored low byte first. The entry is 12 + 4 +
    // 16 + 16 bytes, the filler after stable_state included.
    const unsigned char expected[71] = {
        'd', 'v', 'b', 9, 0, 0, 0,   // header
        0, 0, 0, 0,                  // head_cl_id
        1, 0, 0, 0, 0, 0, 0, 0,      // entry count
        1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,  // cl_id, branch_id, owner_id
        0, 0, 0, 0,                  // stable_state and its three filler bytes
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // edit_time
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // chain links and numbers
        1, 0, 0, 0,                  // last_synced_cl_id
    };
    ASSERT_EQ(bytes.size(), sizeof expected);
    // Comparing raw bytes catches a layout change that a round trip would miss: if reader and
    // writer changed together they would still agree with each other, but no longer with files
    // already written as version 9.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char *>(expected), sizeof expected));

    // The tool gets a HOME of its own, so settings of the user who runs the tests cannot change
    // the result and nothing is written to the real home.
    Temp_Dir home;
    Run_Result run = run_kez({"convert", project().path + "cl.db"}, root(), {"HOME=" + home.path()});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    // The converted text lands beside its source with .txt appended. The three filler bytes of the
    // binary form do not appear in it, and the timestamp is written as two numbers joined by an
    // underscore.
    EXPECT_EQ(read_file(project().path + "cl.db.txt"),
              "dv = 9\ncl_db\n head_cl_id = 0\n cl_entries = 1\n  cl_id = 1\n  branch_id = 1\n  owner_id = 3\n"
              "  stable_state = 0\n  edit_time = 0_0\n  prev_committed_cl_id = 0\n  commit_id = 0\n"
              "  project_prev_committed_cl_id = 0\n  project_commit_id = 0\n -\n last_synced_cl_id = 1\n");
}

TEST_F(Changelist, CreatingTakesTheNextIdAndAppendingPastTheEndFillsTheGap) {
    Kez_Branch &branch = add_branch(1);
    // The next id is one more than the number of entries, so 41 entries make the created
    // changelist number 42.
    for (uint32_t id = 1; id <= 41; id++) kez_project_add_cl_entry(project(), test_entry(id, 1, 2));
    Kez_Changelist *cl = kez_project_create_cl(project(), branch, 7);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->id, 42u);
    EXPECT_EQ(cl->state, Kez_Changelist_State::CREATED);
    EXPECT_EQ(cl->num_revisions, 0u);
    EXPECT_EQ(cl->owner, 7u);
    EXPECT_EQ(project().cl_db.last_synced_cl_id, 42u);
    // A second project read from the disk shows that creating wrote the whole list, the 41 entries
    // added before it included, and not only its own entry.
    Kez_Project reloaded;
    reloaded.path = project().path;
    ASSERT_TRUE(kez_project_load_cl_db(reloaded));
    EXPECT_EQ(reloaded.cl_db.cl_entries.size(), 42u);

    // The list ends at 42, so adding 45 has to put fillers at 43 and 44: entry id lies at index id
    // - 1, and every lookup depends on that. last_synced_cl_id stays at 42, because the gap means
    // that the entries up to 45 are not all known.
    Kez_Changelist_Entry late;
    late.cl_id = 45;
    late.branch_id = 1;
    late.owner_id = 9;
    kez_project_add_cl_entry(project(), late);
    // This refers to the vector itself, so it stays valid when a later add makes the vector grow;
    // a reference to one of its elements would not.
    const auto &entries = project().cl_db.cl_entries;
    ASSERT_EQ(entries.size(), 45u);
    for (uint32_t id = 43; id <= 44; id++) EXPECT_EQ(entries[id - 1], test_entry(id)) << id;
    EXPECT_EQ(entries[44], late);
    EXPECT_EQ(project().cl_db.last_synced_cl_id, 42u);

    // Id 40 already has an entry. The call raises one assertion and leaves the list alone: still
    // 45 entries, and owner 2 from the first loop rather than the 1 offered here.
    kez_project_add_cl_entry(project(), test_entry(40, 1, 1));
    EXPECT_EQ(log_.assertions(), 1);
    EXPECT_EQ(entries.size(), 45u);
    EXPECT_EQ(entries[39].owner_id, 2u);

    // Ids start at 1, so 0 and anything past the last entry give null. Callers have to check the
    // result before using it.
    EXPECT_EQ(kez_project_get_cl_entry(project(), 0), nullptr);
    EXPECT_EQ(kez_project_get_cl_entry(project(), 46), nullptr);
    EXPECT_EQ(kez_project_get_cl_entry(project(), 45)->owner_id, 9u);
}

TEST_F(Changelist, AFailedClDbWriteGivesNoChangelistAndTheIdIsTakenByTheNextCreation) {
    Kez_Branch &branch = add_branch(1);
    ASSERT_NE(kez_project_create_cl(project(), branch, 1), nullptr);
    ASSERT_NE(kez_project_create_cl(project(), branch, 1), nullptr);

    // A folder with content where cl.db lies: the new file cannot be moved into place.
    const std::string cl_db = project().path + "cl.db";
    // The good file is moved aside, not deleted, so that it can be put back below and read as the
    // state before the failed write.
    std::filesystem::rename(cl_db, cl_db + ".aside");
    std::filesystem::create_directories(cl_db + "/blocked");
    // A refused creation has to undo everything it did in memory: the entry, the synced id and the
    // loaded changelist. If one of them stayed, the server would know a changelist 3 that cl.db
    // does not hold, and a restart would give the same id to someone else.
    EXPECT_EQ(kez_project_create_cl(project(), branch, 1), nullptr);
    EXPECT_EQ(project().cl_db.cl_entries.size(), 2u);
    EXPECT_EQ(project().cl_db.last_synced_cl_id, 2u);
    EXPECT_EQ(project().cl_db.cls_loaded.count(3), 0u);
    std::filesystem::remove_all(cl_db);
    std::filesystem::rename(cl_db + ".aside", cl_db);

    // What a restart reads: no entry for the refused id, which the next creation takes.
    Kez_Project restarted;
    restarted.data.id = 1;
    restarted.path = project().path;
    ASSERT_TRUE(kez_project_load_cl_db(restarted));
    EXPECT_EQ(kez_project_get_cl_entry(restarted, 3), nullptr);
    Kez_Changelist *cl = kez_project_create_cl(restarted, branch, 1);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->id, 3u);
}

// Mended: a server stopped during a changelist's first shelve left an entry whose changelist never loads, so the
// workspace linked to it was refused at every commit, and the partial content stayed on the disk for good.
TEST_F(Changelist, AtStartUpChangelistsWhoseFirstShelveNeverEndedAreDroppedAndTheirIdsStayTaken) {
    namespace fs = std::filesystem;
    Kez_Branch &branch = add_branch(1);
    const auto folder = [&](uint32_t cl_id) { return kez_project_get_cl_path_talloc(project(), cl_id, ""); };
    // This leaves content in revision folder 1 with neither a `cl` nor a `cl_revision` file beside
    // it, which is how an upload looks before its shelve is recorded.
    const auto put_content = [&](uint32_t cl_id, size_t bytes) {
        fs::create_directories(folder(cl_id) + "1/");
        write_file(folder(cl_id) + "1/0", std::string(bytes, 'x'));
    };
    // 1: committed. 2: committed, its `cl` file lost: not a shelve's, left alone. 3: created, its shelve aborted.
    // 4: a first shelve cut short during its upload. 5: dropped by a start that was itself stopped before its folder
    // was gone. 6: cut short before any content. 7 (past the last entry): a commit stopped before recording it.
    put_commit(1, 1, 0);
    put_commit(2, 1, 1);
    fs::remove(folder(2) + "cl");
    put_content(2, 100);
    // Changelist 3 differs from 4 and 6 in one thing that counts: its `cl` file exists. That file
    // shows that the shelve ended, here by being aborted, so the changelist must survive the
    // start.
    kez_project_add_cl_entry(project(), test_entry(3, 1, 5));
    Kez_Changelist aborted;
    aborted.id = 3;
    aborted.branch_id = 1;
    aborted.owner = 5;
    ASSERT_TRUE(kez_project_save_cl(project(), aborted));
    kez_project_add_cl_entry(project(), test_entry(4, 1, 5));
    put_content(4, 5000);
    // A second content file makes the reported size a sum over the folder: 5000 + 700 = 5700
    // bytes.
    write_file(folder(4) + "1/1", std::string(700, 'y'));
    // This entry is a filler already, as an earlier drop leaves it, but its folder is still there.
    // The start must finish the removal and count it, although the entry itself needs no change.
    kez_project_add_cl_entry(project(), test_entry(5));
    put_content(5, 300);
    kez_project_add_cl_entry(project(), test_entry(6, 1, 6));
    put_content(7, 40);
    // The started project reads cl.db from the disk, so the entries have to be written first. The
    // copy taken next is the baseline that the surviving entries are compared with.
    ASSERT_TRUE(kez_project_save_cl_db(project()));
    const std::vector<Kez_Changelist_Entry> before = project().cl_db.cl_entries;

    // What a start finds: cl.db as it was written.
    Kez_Project started;
    const Kez_Dropped_Cls dropped = start(started);
    // Changelists 4, 5, 6 and 7 count as dropped. 6 adds to the count although it had no content,
    // so the bytes are 5700 + 300 + 0 + 40 = 6040.
    EXPECT_EQ(dropped.count, 4);
    EXPECT_EQ(dropped.bytes, 5000 + 700 + 300 + 40);
    const std::pair<uint32_t, std::string> warnings[] = {
        {4, "its first shelve never ended (" + kez_size_tprint(5700) + " of partial content removed)"},
        {5, "its first shelve never ended (" + kez_size_tprint(300) + " of partial content removed)"},
        {6, "its first shelve never ended (" + kez_size_tprint(0) + " of partial content removed)"},
        {7, "it was never recorded (" + kez_size_tprint(40) + " of partial content removed)"},
    };
    for (const auto &[cl_id, why] : warnings)
        EXPECT_TRUE(log_.has(Kez_Log_Level::WARN, tprint("Dropped changelist % of project demo: %", cl_id, why)))
            << cl_id << "\n" << log_.text();
    // The exact counts prove the silence about the others: four warnings are the four drops, and
    // changelist 2 with its lost `cl` file brings neither a warning nor an error.
    EXPECT_EQ(std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::WARN), 4) << log_.text();
    EXPECT_EQ(std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::ERROR), 0) << log_.text();

    // The dropped entries are fillers, in memory and in cl.db; the others are as they were.
    Kez_Project reloaded;
    reloaded.path = project().path;
    ASSERT_TRUE(kez_project_load_cl_db(reloaded));
    // The same checks run on the memory of the started project and on a fresh read of cl.db. A
    // drop that forgot to save would pass the first and fail the second, and the next start would
    // drop the same changelists again.
    for (const Kez_Project *seen : {&started, &reloaded}) {
        const std::vector<Kez_Changelist_Entry> &entries = seen->cl_db.cl_entries;
        ASSERT_EQ(entries.size(), 6u);
        for (uint32_t cl_id : {1u, 2u, 3u}) EXPECT_EQ(entries[cl_id - 1], before[cl_id - 1]) << cl_id;
        for (uint32_t cl_id : {4u, 5u, 6u}) EXPECT_EQ(entries[cl_id - 1], test_entry(cl_id)) << cl_id;
        EXPECT_EQ(seen->cl_db.head_cl_id, project().cl_db.head_cl_id);
    }
    for (uint32_t cl_id : {1u, 2u, 3u}) EXPECT_TRUE(fs::exists(folder(cl_id))) << cl_id;
    EXPECT_EQ(fs::file_size(folder(2) + "1/0"), 100u);
    for (uint32_t cl_id : {4u, 5u, 7u}) EXPECT_FALSE(fs::exists(folder(cl_id))) << cl_id;

    // A dropped id is never given out again: a client still linked to it is refused, never handed another changelist.
    EXPECT_EQ(kez_project_get_cl(started, 4), nullptr);
    Kez_Changelist *next = kez_project_create_cl(started, branch, 9);
    ASSERT_NE(next, nullptr);
    // Id 7 may be given out because it never had an entry: the list still ends at 6. Its leftover
    // folder had to go first, or the new changelist would have inherited the 40 bytes in it.
    EXPECT_EQ(next->id, 7u);
    // Without this `cl` file changelist 7 would be an entry with an owner and no file, just like 6
    // above, and the next start would drop it.
    ASSERT_TRUE(kez_project_save_cl(started, *next));

    // The next start finds nothing more to do and writes nothing.
    const fs::file_time_type written = fs::last_write_time(project().path + "cl.db");
    log_.clear();
    Kez_Project again;
    const Kez_Dropped_Cls none = start(again);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::WARN), 0) << log_.text();
    EXPECT_EQ(fs::last_write_time(project().path + "cl.db"), written);
    EXPECT_TRUE(fs::exists(folder(7) + "cl"));
}

// Mended: a shelved changelist whose `cl` file was lost, its recorded revision whole, was taken for a first shelve
// that never ended and its folder removed with the user's work. It is damage: kept whole and named.
TEST_F(Changelist, AtStartUpAShelvedChangelistWhoseClFileIsLostIsKeptAndNamed) {
    namespace fs = std::filesystem;
    add_branch(1);
    kez_project_add_cl_entry(project(), test_entry(1, 1, 5));
    Kez_Changelist shelved;
    shelved.id = 1;
    shelved.branch_id = 1;
    shelved.owner = 5;
    shelved.state = Kez_Changelist_State::SHELVED;
    shelved.num_revisions = 1;
    Kez_Changelist_Revision revision;
    revision.revision = 1;
    revision.owner = 5;
    // The revision is saved but the changelist is not, and saving a revision does not write the
    // `cl` file. The recorded `cl_revision` is what tells this damage from a first shelve that was
    // cut short, which has content only.
    ASSERT_TRUE(kez_project_save_cl_revision(project(), shelved, revision));
    const std::string folder = kez_project_get_cl_path_talloc(project(), 1, "");
    write_file(folder + "1/0", std::string(3000, 'x'));
    ASSERT_TRUE(kez_project_save_cl_db(project()));
    const std::vector<Kez_Changelist_Entry> before = project().cl_db.cl_entries;

    Kez_Project started;
    const Kez_Dropped_Cls dropped = start(started);
    EXPECT_EQ(dropped.count, 0);
    // Damage is reported as an error that names the missing file, and not as the warning of a
    // drop, because somebody has to act on it. The count of 0 above and the unchanged entries
    // below show that the start went on without touching anything.
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         tprint("Changelist % of project demo has a shelved revision but its file % is missing; nothing "
                                "of it was removed. Restore it from a backup",
                                kez_cl_id_tprint(1), folder + "cl")))
        << log_.text();
    EXPECT_EQ(std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::WARN), 0) << log_.text();
    EXPECT_EQ(started.cl_db.cl_entries, before);
    EXPECT_EQ(read_file(folder + "1/0"), std::string(3000, 'x'));
    EXPECT_TRUE(fs::exists(folder + "1/cl_revision"));
}

TEST_F(Changelist, CommitChainsOfAFirstCommitAndOfABranchFromARoot) {
    add_branch(1);
    kez_project_add_cl_entry(project(), test_entry(1, 1, 4));
    Kez_Changelist first;
    first.id = 1;
    // The entry was added with owner 4 and the changelist says 6. Committing copies the owner from
    // the changelist into the entry.
    first.owner = 6;
    first.state = Kez_Changelist_State::COMMITTED;
    kez_project_set_cl_committed(project(), first);
    // This refers to an element of the vector. The loop below appends entries and may move them
    // all, so e1 must not be used after these checks.
    const Kez_Changelist_Entry &e1 = project().cl_db.cl_entries[0];
    EXPECT_EQ(e1.owner_id, 6u);
    // A first commit has nothing before it, so both previous ids are 0, and both the branch
    // numbering and the project numbering start at 1.
    EXPECT_EQ(e1.prev_committed_cl_id, 0u);
    EXPECT_EQ(e1.commit_id, 1u);
    EXPECT_EQ(e1.project_prev_committed_cl_id, 0u);
    EXPECT_EQ(e1.project_commit_id, 1u);
    EXPECT_EQ(kez_project_get_branch(project(), 1)->info.head_cl_id, 1u);
    EXPECT_EQ(project().cl_db.head_cl_id, 1u);

    // Branch 2 made from changelist 5 (commit 3 on branch 1) while the project head is 9 (project commit 6).
    for (uint32_t id = 2; id <= 10; id++) kez_project_add_cl_entry(project(), test_entry(id, id == 10 ? 2u : 1u, 4));
    // Index is id - 1, so these lines set up changelists 5 and 9 by hand. The branch and project
    // numbers are chosen to differ, so that mixing up the two chains would show in the results.
    project().cl_db.cl_entries[4].commit_id = 3;
    project().cl_db.cl_entries[8].commit_id = 5;
    project().cl_db.cl_entries[8].project_commit_id = 6;
    project().cl_db.head_cl_id = 9;
    kez_project_get_branch(project(), 1)->info.head_cl_id = 9;
    add_branch(2, 5);
    Kez_Changelist tenth;
    tenth.id = 10;
    tenth.state = Kez_Changelist_State::COMMITTED;
    kez_project_set_cl_committed(project(), tenth);
    const Kez_Changelist_Entry &e10 = project().cl_db.cl_entries[9];
    // Branch 2 has no commit of its own, so its chain goes on from its root: the previous commit
    // is 5, and the number is 3 + 1 = 4. The project chain ignores branches and goes on from the
    // head: previous 9, number 6 + 1 = 7.
    EXPECT_EQ(e10.prev_committed_cl_id, 5u);
    EXPECT_EQ(e10.commit_id, 4u);
    EXPECT_EQ(e10.project_prev_committed_cl_id, 9u);
    EXPECT_EQ(e10.project_commit_id, 7u);
    EXPECT_EQ(kez_project_get_branch(project(), 2)->info.head_cl_id, 10u);
    EXPECT_EQ(kez_project_get_branch(project(), 1)->info.head_cl_id, 9u);
    EXPECT_EQ(project().cl_db.head_cl_id, 10u);
    // Each call of kez_project_set_cl_committed queues its changelist once for its content flags,
    // and the queue hands them out in the order of the commits. The entries edited by hand above
    // are not in it.
    ASSERT_EQ(project().cl_db.cl_ids_need_rebuild_content_flags.count(), 2);
    EXPECT_EQ(project().cl_db.cl_ids_need_rebuild_content_flags.pop(), 1u);
    EXPECT_EQ(project().cl_db.cl_ids_need_rebuild_content_flags.pop(), 10u);
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Changelist, ACommitMovesTheMergedToIdOfAMergedBranchOnceAndWritesIt) {
    add_branch(1);
    add_branch(2);
    Kez_Branch &third = add_branch(3);
    // Starting from 15 makes the move to 20 visible.
    third.info.merged_to_cl_id = 15;
    for (uint32_t id = 1; id <= 20; id++)
        kez_project_add_cl_entry(project(), test_entry(id, id == 12 || id == 13 ? 3u : 1u));
    project().cl_db.head_cl_id = 19;

    // Inside an open transaction the journal lists each file write as a move to its final place.
    // That lets the test count the writes, which the finished files alone would not show.
    Journal journal;
    ASSERT_TRUE(journal_load(journal, root(), KEZ_DATA_VERSION).success);
    context.journal = &journal;
    journal_push(journal, "test");
    Kez_Changelist cl;
    cl.id = 20;
    cl.state = Kez_Changelist_State::COMMITTED;
    // 12 and 13 both lie on branch 3, so two merges must still end in one write of its
    // branch_info. Only 20 entries exist, so 99 names an unknown changelist, and the commit has to
    // pass over it.
    cl.committed_revision.merges = {{12, Kez_Merge_Type::FULL}, {13, Kez_Merge_Type::CHERRY_PICK}, {99}};
    kez_project_set_cl_committed(project(), cl);
    // One write of branch 3's branch_info and nothing else; a second write would show as a superseded move.
    ASSERT_EQ(journal.transactions.size(), 1u);
    // A single move also means that kez_project_set_cl_committed does not write cl.db. A caller
    // that changes the chains has to save cl.db itself.
    ASSERT_EQ(journal.transactions[0].file_moves.size(), 1u);
    EXPECT_EQ(journal.transactions[0].file_moves[0].to, branch_path(3) + "branch_info");
    ASSERT_TRUE(journal_pop(journal, /*abort=*/false));
    // The journal is a local variable, so the pointer to it is taken back while it still lives.
    // The transaction is ended first, so that the reload below reads the file in its final place.
    context.journal = nullptr;

    EXPECT_EQ(third.info.merged_to_cl_id, 20u);
    Kez_Branch reloaded;
    reloaded.data.id = 3;
    ASSERT_TRUE(kez_branch_load(reloaded, project()));
    EXPECT_EQ(reloaded.info.merged_to_cl_id, 20u);
}

TEST_F(Changelist, AClientReplacesItsUnsyncedEntriesWithABatchThatContinuesTheList) {
    set_client();
    for (uint32_t id = 1; id <= 40; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
    // These three go straight into the vector, past kez_project_add_cl_entry, so the synced id
    // stays at 40. They play the client's own guesses, and owner 77 marks them.
    for (uint32_t id = 41; id <= 43; id++) project().cl_db.cl_entries.push_back(test_entry(id, 1, 77));
    ASSERT_EQ(project().cl_db.last_synced_cl_id, 40u);

    // Refused batches change nothing, the local guesses included.
    const std::vector<std::vector<uint32_t>> refused = {{45, 46}, {40, 41}, {41, 43}, {42}};
    for (const std::vector<uint32_t> &ids : refused) {
        std::vector<Kez_Changelist_Entry> batch;
        for (uint32_t id : ids) batch.push_back(test_entry(id, 1));
        EXPECT_FALSE(kez_project_add_cl_entries(project(), batch)) << ids[0];
        EXPECT_EQ(project().cl_db.cl_entries.size(), 43u);
        EXPECT_EQ(project().cl_db.last_synced_cl_id, 40u);
    }
    // The position in the message counts from 1, so the first entry of the batch is position 1.
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Refused 2 changelist entries starting at 45: entry 41 was expected at position 1"));

    std::vector<Kez_Changelist_Entry> batch;
    // The batch replaces the guesses: 43 entries are cut back to the 40 synced ones, then ten are
    // appended, which makes 50. Index 40 is changelist 41, and its owner is now 5 and no longer
    // 77.
    for (uint32_t id = 41; id <= 50; id++) batch.push_back(test_entry(id, 2, 5));
    EXPECT_TRUE(kez_project_add_cl_entries(project(), batch));
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Clearing cl entries up to 40 (3 entries)"));
    ASSERT_EQ(project().cl_db.cl_entries.size(), 50u);
    EXPECT_EQ(project().cl_db.cl_entries[40].owner_id, 5u);
    EXPECT_EQ(project().cl_db.last_synced_cl_id, 50u);

    // With nothing synced the expected first id is 1, so a lone entry 2 is refused, while 1
    // followed by 2 is accepted.
    Kez_Project empty;
    EXPECT_FALSE(kez_project_add_cl_entries(empty, std::vector<Kez_Changelist_Entry>{test_entry(2)}));
    EXPECT_TRUE(kez_project_add_cl_entries(empty, std::vector<Kez_Changelist_Entry>{test_entry(1), test_entry(2)}));
    EXPECT_EQ(empty.cl_db.last_synced_cl_id, 2u);
}

TEST_F(Changelist, AClientMarksTheShelfOfALaterCommitCommittedLater) {
    set_client();
    add_branch(1);
    for (uint32_t id = 1; id <= 30; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
    Kez_Changelist shelf;
    shelf.id = 22;
    shelf.branch_id = 1;
    shelf.owner = 4;
    shelf.state = Kez_Changelist_State::SHELVED;
    shelf.num_revisions = 1;
    // This text is here to be erased: once the shelf is marked as committed later, its
    // committed_revision must equal an empty one.
    shelf.committed_revision.comment = "never committed";
    ASSERT_TRUE(kez_project_save_cl(project(), shelf));

    Kez_Changelist commit;
    commit.id = 30;
    commit.branch_id = 1;
    commit.owner = 4;
    commit.linked_id = 22;
    commit.state = Kez_Changelist_State::COMMITTED;
    commit.commit_time = {123456, 0};
    // The link is followed from the commit to its shelf, and the shelf gets the link back: commit
    // 30 names 22, and afterwards 22 names 30 and carries the commit's time. The result is read
    // with kez_project_load_cl, so it must have reached the file.
    kez_project_update_linked_cl(project(), commit);
    std::optional<Kez_Changelist> stored = kez_project_load_cl(project(), 22);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, Kez_Changelist_State::COMMITTED_LATER);
    EXPECT_EQ(stored->linked_id, 30u);
    EXPECT_EQ(stored->commit_time, commit.commit_time);
    EXPECT_EQ(stored->committed_revision, Kez_Changelist_Revision{});
    EXPECT_EQ(kez_cl_state_tprint(*stored), "Shelved (committed as 30)");

    // Without its file the shelf is made from the commit's branch and owner.
    commit.linked_id = 25;
    commit.branch_id = 2;
    kez_project_update_linked_cl(project(), commit);
    stored = kez_project_load_cl(project(), 25);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, Kez_Changelist_State::COMMITTED_LATER);
    EXPECT_EQ(stored->branch_id, 2u);
    EXPECT_EQ(stored->owner, 4u);
}

// Writes cl.db of data version 8 with `count` entries on branch 1, changelist 1 committed.
void write_cl_db_dv8(const std::string &path, uint32_t count) {
    Kez_Changelist_Db__dv8 old_db;
    old_db.head_cl_id = 1;
    old_db.last_synced_cl_id = count;
    // The seven values are positional. The fifth is the commit number, 1 for changelist 1 and 0
    // for the others, and it is checked again after the upgrade. A version 8 entry has neither a
    // stable state nor an edit time.
    for (uint32_t id = 1; id <= count; id++) old_db.cl_entries.push_back({id, 1, 2, 0, id == 1 ? 1u : 0u, 0, 0});
    std::vector<uint8_t> pool;
    // The version header has to come first in the same buffer, as the loader picks the layout to
    // read from it. The old structure is then written behind it.
    std::string header = write_dv_talloc(8, Dv_Type::BINARY);
    pool.assign(header.begin(), header.end());
    write_binary(pool, old_db);
    write_file(path, std::string(pool.begin(), pool.end()));
}

TEST_F(Changelist, AServerUpgradesClDbOfVersion8WithEveryChangelistFile) {
    write_cl_db_dv8(project().path + "cl.db", 3);
    // Changelist 1 committed with revision 1, changelist 2 shelved with two revisions, changelist 3 without files.
    Kez_Changelist__dv8 committed;
    committed.id = 1;
    committed.branch_id = 1;
    committed.state = Kez_Changelist_State::COMMITTED;
    committed.num_revisions = 1;
    committed.committed_revision.revision = 1;
    committed.committed_revision.changes.push_back(
        {Kez_Asset_Change_Type::ADD, Kez_Content_Type::TEXT, 5, 1, 10, 0, {}});
    write_old_text(kez_project_get_cl_path_talloc(project(), 1, "cl"), 8, committed, "cl");
    Kez_Changelist__dv8 shelved;
    shelved.id = 2;
    shelved.state = Kez_Changelist_State::SHELVED;
    shelved.num_revisions = 2;
    // The shelved changelist keeps its revisions in files of their own, written in the loop below,
    // so the upgrade has to go through each revision up to num_revisions and not just the `cl`
    // files.
    write_old_text(kez_project_get_cl_path_talloc(project(), 2, "cl"), 8, shelved, "cl");
    for (uint32_t r = 1; r <= 2; r++) {
        Kez_Changelist_Revision__dv8 revision;
        revision.revision = r;
        write_old_text(kez_project_get_cl_revision_path_talloc(project(), 2, r, "cl_revision"), 8, revision,
                       "cl_revision");
    }

    // This one call has to convert everything. The changelist and revision files are upgraded with
    // cl.db and not on their first fetch, and changelist 3, which has no files, must not make the
    // load fail.
    ASSERT_TRUE(kez_project_load_cl_db(project()));
    const std::string cl_db = project().path + "cl.db";
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + cl_db + " and upgraded it from data version 8 to 9"));
    for (const std::string &file : {kez_project_get_cl_path_talloc(project(), 1, "cl"),
                                    kez_project_get_cl_path_talloc(project(), 2, "cl"),
                                    kez_project_get_cl_revision_path_talloc(project(), 1, 1, "cl_revision"),
                                    kez_project_get_cl_revision_path_talloc(project(), 2, 1, "cl_revision"),
                                    kez_project_get_cl_revision_path_talloc(project(), 2, 2, "cl_revision")}) {
        EXPECT_EQ(dv_of(file), KEZ_DATA_VERSION) << file;
        EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + file + " and upgraded it from data version 8 to 9"))
            << file;
    }
    std::string bytes = read_file(cl_db);
    // Header, head id, count, three entries of 48 bytes and the last synced id give 167 bytes, the
    // layout of the golden file above.
    EXPECT_EQ(bytes.size(), 7u + 4 + 8 + 3 * 48 + 4);
    EXPECT_EQ(dv_of(cl_db), KEZ_DATA_VERSION);
    const auto &entries = project().cl_db.cl_entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].commit_id, 1u);
    // Version 8 had no value for these two fields, so the upgraded entry takes the defaults.
    EXPECT_EQ(entries[0].stable_state, Kez_Stable_State::UNKNOWN);
    EXPECT_EQ(entries[0].edit_time, Timestamp128{});
    EXPECT_EQ(project().cl_db.head_cl_id, 1u);
    EXPECT_EQ(project().cl_db.last_synced_cl_id, 3u);
    // The queue is not part of the file, so a load that goes through the conversion has to leave
    // it as ready for use as an ordinary load does.
    EXPECT_EQ(project().cl_db.cl_ids_need_query.capacity(), 512);

    // The committed revision came along inside its changelist, converted.
    Kez_Changelist *cl = kez_project_get_cl(project(), 1);
    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(cl->committed_revision.changes.size(), 1u);
    EXPECT_EQ(cl->committed_revision.changes[0].asset_id, 5u);
    EXPECT_EQ(cl->committed_revision.changes[0].content, Kez_Content_Type::TEXT);
}

TEST_F(Changelist, ClDbLoadReportsMissingAndDamagedFiles) {
    // A missing cl.db is reported by the return value alone, with no log line. Damage also returns
    // false but is logged, so the log tells the two cases apart.
    EXPECT_FALSE(kez_project_load_cl_db(project()));
    EXPECT_TRUE(log_.lines.empty()) << log_.text();

    // Cut inside the entries, emptied, or with an entry that names another changelist: refused, named.
    const std::string header = write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY);
    // The count promises two entries, 96 bytes, but only 60 follow, so the data ends 12 bytes into
    // the second entry. The explicit lengths are needed because the literals contain zero bytes,
    // and a string made from the bare literal would end at the first one.
    const std::string cut = header + std::string("\x05\0\0\0", 4) + std::string("\x02\0\0\0\0\0\0\0", 8) +
                            std::string(60, '\0');
    std::string renamed = header + std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0\0\0\0\0", 8);
    renamed += std::string("\x07\0\0\0", 4) + std::string(41, '\0') + std::string(4, '\0');  // cl_id 7 at index 0
    for (const std::string &bytes : {cut, std::string(), renamed}) {
        write_file(project().path + "cl.db", bytes);
        // Clearing the log in each pass makes sure that the message found below belongs to this
        // file and is not left from the one before.
        log_.clear();
        EXPECT_FALSE(kez_project_load_cl_db(project()));
        EXPECT_NE(log_.text().find(project().path + "cl.db is damaged at byte "), std::string::npos) << log_.text();
    }
}

// ---- changelist files -----------------------------------------------------------------------------------------

TEST_F(Changelist, AVersion7ChangelistLoadsConvertedAndIsWrittenBack) {
    set_client();
    for (uint32_t id = 1; id <= 3; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
    Kez_Changelist__dv7 old_cl;
    old_cl.id = 3;
    old_cl.branch_id = 1;
    old_cl.state = Kez_Changelist_State::SHELVED;
    old_cl.num_revisions = 2;
    old_cl.committed_revision.revision = 2;
    // A version 7 change has no content type, so after the conversion it reads UNKNOWN, while the
    // size of 100 is carried over.
    old_cl.committed_revision.changes.push_back({Kez_Asset_Change_Type::MOD, 8, 1, 100, 77, {}});
    const std::string path = kez_project_get_cl_path_talloc(project(), 3, "cl");
    write_old_text(path, 7, old_cl, "cl");

    Kez_Changelist *cl = kez_project_get_cl(project(), 3);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->edit_user_id, 0u);
    ASSERT_EQ(cl->committed_revision.changes.size(), 1u);
    EXPECT_EQ(cl->committed_revision.changes[0].content, Kez_Content_Type::UNKNOWN);
    EXPECT_EQ(cl->committed_revision.changes[0].size, 100);
    EXPECT_TRUE(cl->committed_revision.build_flags.empty());
    // The state is SYNCED although this is a client, because the changelist is only shelved. A
    // committed one starts as NOT_SYNCED there and is queued for a query, as
    // AClientQueuesTheFirstFetchOfACommittedChangelistOnce shows.
    EXPECT_EQ(cl->sync_state, Kez_Changelist_Sync_State::SYNCED);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + path + " and upgraded it from data version 7 to 9"));
    // A client writes the converted `cl` file back too. This differs from revision files, which a
    // client converts in memory only.
    EXPECT_EQ(dv_of(path), KEZ_DATA_VERSION);
}

TEST_F(Changelist, DamagedChangelistFilesAreRefusedAndNothingIsRemembered) {
    for (uint32_t id = 1; id <= 4; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
    const std::string current = kez_project_get_cl_path_talloc(project(), 1, "cl");
    const std::string old = kez_project_get_cl_path_talloc(project(), 2, "cl");
    const std::string other = kez_project_get_cl_path_talloc(project(), 3, "cl");
    const std::string ancient = kez_project_get_cl_path_talloc(project(), 4, "cl");
    // These files are written directly, not through a save that makes its folders, so the folders
    // have to exist first. The directory comes back without its closing slash, which is added
    // here.
    kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(current)) + "/");
    for (const std::string &path : {old, other, ancient})
        kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(path)) + "/");
    // Each file is refused for a reason of its own: 1 has the current version but an id that is no
    // number, 2 has the same in an older version, 3 is well formed but holds changelist 9, and 4
    // has a version older than those converted elsewhere in these tests.
    write_file(current, "dv = 9\ncl\n id = x\n");
    write_file(old, "dv = 8\ncl\n id = x\n");
    Kez_Changelist another;
    another.id = 9;
    kez_write_dv(other, another, "cl");
    write_file(ancient, "dv = 6\ncl\n id = 4\n");

    for (uint32_t id = 1; id <= 4; id++) EXPECT_EQ(kez_project_get_cl(project(), id), nullptr) << id;
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to load " + current));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "failed to load " + old));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to load " + other + ": it holds changelist 9"));
    EXPECT_EQ(log_.assertions(), 1);
    // A failed load must leave no entry among the loaded changelists, or the next fetch would find
    // it there and hand out an empty changelist as if it were real.
    EXPECT_TRUE(project().cl_db.cls_loaded.empty());
    // The refused file is left byte for byte as it was, so a failed load never costs the user the
    // only copy.
    EXPECT_EQ(read_file(ancient), "dv = 6\ncl\n id = 4\n");
}

TEST_F(Changelist, FetchesStopAtIdZeroAndPastTheEntriesWithoutTouchingTheDisk) {
    for (uint32_t id = 1; id <= 2; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
    // Files are written for 0 and 3 as well, though neither has an entry. The null results below
    // therefore come from the check against the entries and not from a missing file.
    for (uint32_t id : {0u, 1u, 2u, 3u}) {
        Kez_Changelist cl;
        cl.id = id;
        kez_project_save_cl(project(), cl);
    }
    EXPECT_EQ(kez_project_get_cl(project(), 0), nullptr);
    EXPECT_EQ(kez_project_get_cl(project(), 3), nullptr);
    EXPECT_FALSE(kez_project_get_or_load_cl_for_maintenance(project(), 3));
    EXPECT_NE(kez_project_get_cl(project(), 2), nullptr);
    EXPECT_EQ(project().cl_db.cls_loaded.size(), 1u);
    // The maintenance fetch returns a copy and does not add it to cls_loaded, so walking over all
    // changelists does not fill the memory. The size stays 1, for changelist 2 alone.
    std::optional<Kez_Changelist> copy = kez_project_get_or_load_cl_for_maintenance(project(), 1);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->id, 1u);
    EXPECT_EQ(project().cl_db.cls_loaded.size(), 1u);
}

TEST_F(Changelist, AClientQueuesTheFirstFetchOfACommittedChangelistOnce) {
    set_client();
    for (uint32_t id = 1; id <= 2; id++) kez_project_add_cl_entry(project(), test_entry(id, 1));
    Kez_Changelist committed;
    committed.id = 2;
    committed.state = Kez_Changelist_State::COMMITTED;
    ASSERT_TRUE(kez_project_save_cl(project(), committed));

    app_.current_time = 5;
    // The first fetch loads the file, marks the changelist as NOT_SYNCED and puts its id in two
    // queues. The second one, at time 9, returns the same object and only moves last_access_time
    // on, so each queue still holds one id.
    Kez_Changelist *cl = kez_project_get_cl(project(), 2);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->sync_state, Kez_Changelist_Sync_State::NOT_SYNCED);
    EXPECT_EQ(cl->last_access_time, 5);
    app_.current_time = 9;
    EXPECT_EQ(kez_project_get_cl(project(), 2), cl);
    EXPECT_EQ(cl->last_access_time, 9);
    Kez_Changelist_Db &db = project().cl_db;
    ASSERT_EQ(db.cl_ids_need_query.count(), 1);
    ASSERT_EQ(db.cl_ids_need_rebuild_content_flags.count(), 1);
    EXPECT_EQ(db.cl_ids_need_query.pop(), 2u);
    EXPECT_EQ(db.cl_ids_need_rebuild_content_flags.pop(), 2u);
    EXPECT_EQ(db.cl_ids_need_sync.count(), 0);

    // A server's copy is the repository itself: always in sync, never queued.
    Kez_Project server_side;
    server_side.path = project().path;
    server_side.cl_db.cl_entries = db.cl_entries;
    app_.mode = Kez_Mode::SERVER;
    ASSERT_NE(kez_project_get_cl(server_side, 2), nullptr);
    EXPECT_EQ(server_side.cl_db.cls_loaded[2].sync_state, Kez_Changelist_Sync_State::SYNCED);
    EXPECT_EQ(server_side.cl_db.cl_ids_need_query.count(), 0);
}

class Changelist_Revisions : public Repository_Test {
protected:
    // Changelist 1 with three revisions on disk, committed with revision 3 when asked.
    Kez_Changelist &changelist(bool committed) {
        kez_project_add_cl_entry(project(), test_entry(1, 1));
        Kez_Changelist cl;
        cl.id = 1;
        cl.num_revisions = 3;
        cl.state = committed ? Kez_Changelist_State::COMMITTED : Kez_Changelist_State::SHELVED;
        cl.committed_revision.revision = committed ? 3 : 0;
        // The committed revision and the file of revision 3 carry different texts, "committed" and
        // "revision 3", so a test can tell which of the two it was given.
        cl.committed_revision.comment = "committed";
        for (uint32_t r = 1; r <= 3; r++) {
            Kez_Changelist_Revision revision;
            revision.revision = r;
            revision.comment = "revision " + std::to_string(r);
            kez_project_save_cl_revision(project(), cl, revision);
        }
        kez_project_save_cl(project(), cl);
        return *kez_project_get_cl(project(), 1);
    }
};

TEST_F(Changelist_Revisions, AreKeptInOrderWhateverOrderTheyAreFetchedIn) {
    Kez_Changelist &cl = changelist(false);
    // The order makes each insertion go to a different place: 3 into an empty list, 1 before it, 2
    // between them. The second fetch of 1 must find the loaded revision and not add it again, so
    // the size stays 3.
    for (uint32_t r : {3u, 1u, 2u, 1u}) {
        Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project(), cl, r);
        ASSERT_NE(revision, nullptr) << r;
        EXPECT_EQ(revision->comment, "revision " + std::to_string(r));
    }
    ASSERT_EQ(cl.revisions.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(cl.revisions[i].revision, i + 1);
    // Valid revisions run from 1 to num_revisions, here 3, so both neighbours of that range give
    // null.
    EXPECT_EQ(kez_project_get_cl_revision(project(), cl, 0), nullptr);
    EXPECT_EQ(kez_project_get_cl_revision(project(), cl, 4), nullptr);
}

TEST_F(Changelist_Revisions, TheCommittedRevisionIsTheOneInsideTheChangelist) {
    Kez_Changelist &cl = changelist(true);
    // The addresses are compared: the caller gets the revision inside the changelist and not an
    // equal copy. The file of revision 3 exists as well, and the empty list shows that it was not
    // read.
    EXPECT_EQ(kez_project_get_cl_revision(project(), cl, 3), &cl.committed_revision);
    EXPECT_TRUE(cl.revisions.empty());
    EXPECT_EQ(kez_project_get_cl_revision(project(), cl, 2)->comment, "revision 2");
}

TEST_F(Changelist_Revisions, AnOlderRevisionStaysOnDiskInAClientAndIsWrittenBackOnAServer) {
    for (bool server : {false, true}) {
        app_.mode = server ? Kez_Mode::SERVER : Kez_Mode::CLI;
        // Each pass starts with a new changelist, so nothing loaded in the client pass can answer
        // for the server, and the file is written again as version 8 before the fetch.
        Kez_Changelist cl;
        cl.id = 1;
        cl.num_revisions = 1;
        Kez_Changelist_Revision__dv8 old_revision;
        old_revision.revision = 1;
        old_revision.comment = "old";
        old_revision.changes.push_back({Kez_Asset_Change_Type::ADD, Kez_Content_Type::BINARY, 4, 2, 50, 9, {}});
        const std::string path = kez_project_get_cl_revision_path_talloc(project(), 1, 1, "cl_revision");
        kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(path)) + "/");
        write_old_text(path, 8, old_revision, "cl_revision");

        Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project(), cl, 1);
        ASSERT_NE(revision, nullptr);
        EXPECT_EQ(revision->comment, "old");
        ASSERT_EQ(revision->changes.size(), 1u);
        EXPECT_EQ(revision->changes[0].asset_id, 4u);
        EXPECT_EQ(revision->changes[0].checksum, 9u);
        // Both modes hand out the converted revision, but only the server replaces the file. On a
        // client it stays version 8 and is converted again whenever it is loaded.
        EXPECT_EQ(dv_of(path), server ? KEZ_DATA_VERSION : 8u) << server;
    }
}

TEST_F(Changelist_Revisions, FreeingCountsWhatTheRevisionsHeld) {
    Kez_Changelist &cl = changelist(true);
    kez_project_get_cl_revision(project(), cl, 1);
    cl.revisions[0].renames.push_back({1, "name"});
    cl.revisions[0].build_flags.push_back({"log", 1, Kez_Build_Flag_State::OK});
    // The estimate has to be taken first, since freeing empties what it measures.
    const int64_t estimate = kez_cl_estimate_memory_usage(cl);
    // The terms are one loaded revision, the 10 characters of "revision 1", one rename with the 4
    // of "name", and the 9 of "committed" from the revision inside the changelist. Build flags are
    // not part of the estimate.
    EXPECT_EQ(estimate, int64_t(sizeof(Kez_Changelist_Revision)) + 10 + int64_t(sizeof(Kez_Asset_Rename)) + 4 + 9);
    const int64_t freed = kez_cl_free(cl);
    // Freeing also counts the build flag: one entry plus the 3 characters of "log". A caller that
    // compares the two numbers has to expect more freed than estimated whenever there are build
    // flags.
    EXPECT_EQ(freed, estimate + int64_t(sizeof(Kez_Build_Flag_Entry)) + 3);
    EXPECT_TRUE(cl.revisions.empty());
    EXPECT_TRUE(cl.committed_revision.comment.empty());
}

TEST_F(Changelist, IdleChangelistsAreFreedButNeverOnesBeingShelvedOrCommitted) {
    for (uint32_t id = 1; id <= 4; id++) {
        kez_project_add_cl_entry(project(), test_entry(id, 1));
        Kez_Changelist cl;
        cl.id = id;
        kez_project_save_cl(project(), cl);
    }
    app_.current_time = 100;
    kez_project_get_cl(project(), 1);
    app_.current_time = 101;
    kez_project_get_cl(project(), 2);
    kez_project_get_cl(project(), 3)->transient_state = Kez_Changelist_Transient_State::BEING_SHELVED;
    kez_project_get_cl(project(), 4)->transient_state = Kez_Changelist_Transient_State::BEING_COMMITTED;

    app_.current_time = 701;
    // At time 701 changelist 1 was last used 601 seconds ago and the others exactly 600. Only 1
    // goes, so the age has to exceed the limit and not just reach it. 3 and 4 would stay here even
    // if idle; the call with age 0 is the one that proves their protection.
    Kez_Freed_Cls freed = kez_project_free_old_cls(project(), 600);
    EXPECT_EQ(freed.count, 1);
    EXPECT_EQ(project().cl_db.cls_loaded.count(1), 0u);
    EXPECT_EQ(project().cl_db.cls_loaded.size(), 3u);

    // Age 0, as the maintenance purge asks: every idle one goes, the work in flight stays.
    freed = kez_project_free_old_cls(project(), 0);
    EXPECT_EQ(freed.count, 1);
    ASSERT_EQ(project().cl_db.cls_loaded.size(), 2u);
    EXPECT_EQ(project().cl_db.cls_loaded.count(3), 1u);
    EXPECT_EQ(project().cl_db.cls_loaded.count(4), 1u);
}

} // namespace
