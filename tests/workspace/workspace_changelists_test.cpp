// Workspace changelists: numbering, the default changelist, membership, comments and the no-commit mark,
// ws_changelists.db, the shelf cache, and the two places where other components join them (locks, old branch
// folders).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Changelist.h"
#include "Kez_Lock.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

std::vector<int32_t> ids_of(const Kez_Workspace &workspace) {
    std::vector<int32_t> ids;
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) ids.push_back(ws_cl.id);
    return ids;
}

class Ws_Changelists : public testing::Test {
protected:
    void SetUp() override {
        test_setup_client(client_, dir_.path(), TEST_ANN);
        ASSERT_TRUE(workspace().ws_file_db.ws_files.init(16));
    }
    Kez_Workspace &workspace() { return client_.workspace; }
    std::string cfg_text() { return read_file(dir_.path() + ".kez/workspace.cfg"); }
    Kez_Workspace_File &file(std::string_view path, uint32_t asset_id = 0) {
        return *get(workspace(), test_add_ws_file(workspace(), path, asset_id));
    }
    std::string db_path() { return workspace().branch_path + "ws_changelists.db"; }

    Temp_Dir dir_;
    Kez_Client client_;
};

TEST_F(Ws_Changelists, NumberingAndTheDefault) {
    struct Case {
        std::vector<int32_t> existing;
        int32_t next;
    } cases[] = {{{1, 2, 4}, 3}, {{2, 3}, 1}, {{}, 1}};
    for (const Case &c : cases) {
        workspace().ws_changelists.clear();
        for (int32_t id : c.existing) workspace().ws_changelists.emplace_back().id = id;
        workspace().default_ws_cl_id = c.existing.empty() ? 0 : c.existing[0];
        EXPECT_EQ(kez_workspace_create_changelist(workspace(), false)->id, c.next);
    }
    // The first changelist becomes the default and is saved, without being asked.
    EXPECT_EQ(workspace().default_ws_cl_id, 1);
    EXPECT_NE(cfg_text().find(" default_ws_cl_id = 1\n"), std::string::npos);

    // The default is emptied but kept while another exists, and removed when alone.
    Kez_Workspace_Changelist *second = kez_workspace_create_changelist(workspace(), false);
    second->comment = "keep";
    kez_workspace_get_changelist(workspace(), 1)->comment = "gone";
    kez_workspace_destroy_changelist(workspace(), *kez_workspace_get_changelist(workspace(), 1));
    EXPECT_EQ(ids_of(workspace()), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(kez_workspace_get_changelist(workspace(), 1)->comment.empty());
    kez_workspace_destroy_changelist(workspace(), *kez_workspace_get_changelist(workspace(), 2));
    EXPECT_EQ(ids_of(workspace()), (std::vector<int32_t>{1}));
    kez_workspace_destroy_changelist(workspace(), *kez_workspace_get_changelist(workspace(), 1));
    EXPECT_TRUE(workspace().ws_changelists.empty());
    EXPECT_EQ(workspace().default_ws_cl_id, 0);
    EXPECT_NE(cfg_text().find(" default_ws_cl_id = 0\n"), std::string::npos);

    // A default id naming nothing: the lookup repairs it to the last changelist.
    workspace().ws_changelists.emplace_back().id = 1;
    workspace().ws_changelists.emplace_back().id = 2;
    workspace().default_ws_cl_id = 7;
    EXPECT_EQ(kez_workspace_get_default_changelist(workspace(), false)->id, 2);
    EXPECT_EQ(workspace().default_ws_cl_id, 2);
    EXPECT_NE(cfg_text().find(" default_ws_cl_id = 2\n"), std::string::npos);
    workspace().ws_changelists.clear();
    EXPECT_EQ(kez_workspace_get_default_changelist(workspace(), false), nullptr);
    EXPECT_EQ(kez_workspace_get_default_changelist(workspace(), true)->id, 1);
}

TEST_F(Ws_Changelists, MayBeDestroyed) {
    Kez_Workspace_Changelist &a = *kez_workspace_create_changelist(workspace(), false);
    EXPECT_TRUE(kez_workspace_can_destroy_ws_cl(workspace(), a, false)) << "the only one";
    kez_workspace_create_changelist(workspace(), false);
    Kez_Workspace_Changelist &first = workspace().ws_changelists[0];
    Kez_Workspace_Changelist &second = workspace().ws_changelists[1];
    EXPECT_FALSE(kez_workspace_can_destroy_ws_cl(workspace(), first, true)) << "the default, with others";
    EXPECT_TRUE(kez_workspace_can_destroy_ws_cl(workspace(), second, false));
    second.comment = "note";
    EXPECT_FALSE(kez_workspace_can_destroy_ws_cl(workspace(), second, false));
    EXPECT_TRUE(kez_workspace_can_destroy_ws_cl(workspace(), second, true));
    second.files.push_back({});
    EXPECT_FALSE(kez_workspace_can_destroy_ws_cl(workspace(), second, true));
}

TEST_F(Ws_Changelists, MembershipAndOrder) {
    Kez_Workspace_File &b = file("b.txt");
    Kez_Workspace_File &big_a = file("A.txt");
    Kez_Workspace_File &a = file("a.txt");
    for (Kez_Workspace_File *f : {&b, &big_a, &a}) f->transient_data.status = Kez_Workspace_File_Status::MOD;
    kez_workspace_add_file_to_changelist(workspace(), b, 9);  // no changelist 9: the default, made for it
    kez_workspace_add_file_to_changelist(workspace(), big_a, 0);
    kez_workspace_add_file_to_changelist(workspace(), a, 1);
    Kez_Workspace_Changelist &first = workspace().ws_changelists.at(0);
    EXPECT_EQ(first.files, (std::vector<Flat_Array_Locator>{b.id, big_a.id, a.id}));

    Kez_Workspace_Changelist &second = *kez_workspace_create_changelist(workspace(), false);
    Kez_Workspace_Changelist &first_again = workspace().ws_changelists.at(0);
    kez_workspace_move_to_changelist(workspace(), second, big_a, false);
    EXPECT_EQ(first_again.files, (std::vector<Flat_Array_Locator>{b.id, a.id}));
    EXPECT_EQ(big_a.transient_data.ws_cl_id, second.id);
    // A file without a change only leaves its old changelist.
    a.transient_data.status = Kez_Workspace_File_Status::NONE;
    kez_workspace_move_to_changelist(workspace(), second, a, false);
    EXPECT_EQ(a.transient_data.ws_cl_id, 0);
    EXPECT_EQ(first_again.files, std::vector<Flat_Array_Locator>{b.id});
    kez_workspace_move_to_changelist(workspace(), second, a, true);
    EXPECT_EQ(a.transient_data.ws_cl_id, second.id);

    // Sanitising drops what no longer belongs and orders by the stored path, bytes unsigned.
    const Flat_Array_Locator stale{99, 1};
    second.files.push_back(stale);
    kez_workspace_sanitize_ws_cl(client_, second);
    EXPECT_EQ(second.files, std::vector<Flat_Array_Locator>{big_a.id});
    EXPECT_EQ(a.transient_data.ws_cl_id, 0);
    a.transient_data.status = Kez_Workspace_File_Status::ADD;
    second.files.push_back(a.id);
    kez_workspace_sanitize_ws_cls(workspace());
    EXPECT_EQ(second.files, (std::vector<Flat_Array_Locator>{big_a.id, a.id})) << "\"A\" sorts before \"a\"";

    kez_workspace_remove_file_from_changelist(workspace(), big_a);
    EXPECT_EQ(big_a.transient_data.ws_cl_id, 0);
    EXPECT_EQ(second.files, std::vector<Flat_Array_Locator>{a.id});
}

TEST(Ws_Changelist_Comments, OneLineAndNoCommitMark) {
    struct Line {
        const char *comment;
        int32_t id;
        const char *text;
        bool cut;
    } lines[] = {{"\n\nFix\nMore", 3, "Fix", true},
                 {"Fix", 3, "Fix", false},
                 {"", 1, "<Changes>", false},
                 {"\n\n", 5, "<Changes 5>", false},
                 {"Fix\r\n", 3, "Fix\r", true}};
    for (const Line &c : lines) {
        Kez_Workspace_Changelist ws_cl;
        ws_cl.id = c.id;
        ws_cl.comment = c.comment;
        const Kez_Ws_Cl_Comment_Line line = kez_ws_cl_get_comment_one_line_talloc(ws_cl, false);
        EXPECT_EQ(line.text, c.text) << c.comment;
        EXPECT_EQ(line.cut, c.cut) << c.comment;
    }
    Kez_Workspace_Changelist shelved;
    shelved.comment = "Fix";
    shelved.shelf_id = {12, 2};
    EXPECT_EQ(kez_ws_cl_get_comment_one_line_talloc(shelved, true).text, "[cl:12#2] Fix");

    struct Mark {
        const char *before, *after;
    } clears[] = {{"a #nocommit b", "a b"},
                  {"#nocommit b", "b"},
                  {"a #nocommit", "a"},
                  {"#nocommit", ""},
                  {"x #nocommit y #nocommit", "x y"}};
    for (const Mark &c : clears) {
        Kez_Workspace_Changelist ws_cl;
        ws_cl.comment = c.before;
        EXPECT_EQ(kez_ws_cl_get_no_commit(ws_cl), Kez_No_Commit::IN_FILE) << c.before;
        kez_ws_cl_clear_no_commit(ws_cl);
        EXPECT_EQ(ws_cl.comment, c.after) << c.before;
        EXPECT_EQ(kez_ws_cl_get_no_commit(ws_cl), Kez_No_Commit::NONE) << c.before;
    }
    Kez_Workspace_Changelist empty;
    kez_ws_cl_set_no_commit(empty);
    EXPECT_EQ(empty.comment, "#nocommit ");
}

TEST_F(Ws_Changelists, StoredAndLoadedBack) {
    Kez_Project &project = test_project(client_);
    const uint32_t tracked = test_add_asset(client_, "Art/Hero.png", true);
    Kez_Workspace_File &hero = *kez_workspace_get_with_relative_path(workspace(), "Art/Hero.png");
    Kez_Workspace_File &draft = file("Draft.TXT");
    draft.fs_data.no_commit = Kez_No_Commit::MANUAL;
    Kez_Workspace_File &tracked_manual = file("Notes.txt", test_add_asset(client_, "Notes.txt", false));
    tracked_manual.fs_data.no_commit = Kez_No_Commit::MANUAL;
    for (Kez_Workspace_File *f : {&hero, &draft, &tracked_manual}) f->transient_data.status = Kez_Workspace_File_Status::MOD;

    Kez_Workspace_Changelist &first = *kez_workspace_create_changelist(workspace(), false);
    first.comment = "Fix\nmore";
    first.shelf_id = {12, 2};
    kez_workspace_add_file_to_changelist(workspace(), hero, 1);
    kez_workspace_add_file_to_changelist(workspace(), draft, 1);
    Kez_Workspace_Changelist &second = *kez_workspace_create_changelist(workspace(), false);
    second.ui.is_open = false;
    kez_workspace_add_file_to_changelist(workspace(), tracked_manual, second.id);
    kez_workspace_create_changelist(workspace(), false);  // an empty one is stored too
    ASSERT_TRUE(kez_workspace_save_changelists(client_));
    EXPECT_EQ(read_file(db_path()),
              "dv = 9\n"
              "ws_cls = 3\n"
              " id = 1\n"
              " shelf_id\n"
              "  cl_id = 12\n"
              "  cl_revision = 2\n"
              " comment = 8:Fix\nmore\n"
              " file_paths = 2\n"
              "  12:art/hero.png\n"
              "  10:!draft.txt\n"
              " is_open = 1\n"
              "-\n"
              " id = 2\n"
              " shelf_id\n"
              "  cl_id = 0\n"
              "  cl_revision = 0\n"
              " comment = 0:\n"
              " file_paths = 1\n"
              "  9:notes.txt\n"
              " is_open = 0\n"
              "-\n"
              " id = 3\n"
              " shelf_id\n"
              "  cl_id = 0\n"
              "  cl_revision = 0\n"
              " comment = 0:\n"
              " file_paths = 0\n"
              " is_open = 1\n"
              "-\n");

    // Loaded back: the paths wait in the caches for the tree.
    Kez_Client loaded;
    test_setup_client(loaded, dir_.path(), TEST_ANN);
    loaded.project_db = {};
    Kez_Project *copy = kez_project_db_add(loaded.project_db, project);
    ASSERT_NE(copy, nullptr);
    loaded.workspace.default_ws_cl_id = 2;
    loaded.workspace.ws_file_db.cl_assets_data[tracked].fs_data.size = 77;
    ASSERT_TRUE(kez_workspace_load_changelists(loaded));
    EXPECT_EQ(ids_of(loaded.workspace), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(loaded.workspace.ws_changelists[0].comment, "Fix\nmore");
    EXPECT_EQ(loaded.workspace.ws_changelists[0].shelf_id, (Kez_Shelf_Id{12, 2}));
    EXPECT_FALSE(loaded.workspace.ws_changelists[1].ui.is_open);
    const Kez_Workspace_File_Db &db = loaded.workspace.ws_file_db;
    EXPECT_EQ(db.cl_assets_data.at(tracked).transient_data.ws_cl_id, 1);
    EXPECT_EQ(db.cl_assets_data.at(tracked).fs_data.size, 77) << "cached data already there stays";
    EXPECT_EQ(db.cl_assets_data.at(tracked_manual.asset_id).transient_data.ws_cl_id, 2);
    ASSERT_EQ(db.untracked_assets_data.count("draft.txt"), 1u);
    EXPECT_EQ(db.untracked_assets_data.at("draft.txt").fs_data.no_commit, Kez_No_Commit::MANUAL);

    // A draft that became an asset is stored without the mark.
    draft.asset_id = 40;
    ASSERT_TRUE(kez_workspace_save_changelists(client_));
    EXPECT_NE(read_file(db_path()).find("  9:draft.txt\n"), std::string::npos);

    // A stored default naming nothing: a new default changelist at load.
    Kez_Client again;
    test_setup_client(again, dir_.path(), TEST_ANN);
    again.workspace.default_ws_cl_id = 7;
    ASSERT_TRUE(kez_workspace_load_changelists(again));
    EXPECT_EQ(ids_of(again.workspace), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(again.workspace.default_ws_cl_id, 4);

    // Without a branch nothing is read or written.
    Kez_Client none;
    none.workspace.path = dir_.path();
    EXPECT_FALSE(kez_workspace_load_changelists(none));
    EXPECT_FALSE(kez_workspace_save_changelists(none));
}

// The file is rewritten (a new file moved into place) only when the list differs from what it is known to hold.
TEST_F(Ws_Changelists, TheSameListIsNotWrittenAgain) {
    auto inode = [&] {
        struct stat st {};
        return stat(db_path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : uint64_t{0};
    };
    Kez_Workspace_Changelist &first = *kez_workspace_create_changelist(workspace(), false);
    first.comment = "one";
    ASSERT_TRUE(kez_workspace_save_changelists(client_));
    const uint64_t written = inode();
    ASSERT_NE(written, 0u);
    ASSERT_TRUE(kez_workspace_save_changelists(client_));
    EXPECT_EQ(inode(), written);

    // Read back by another client: its save of the same list leaves the file too, a changed list is written.
    Kez_Client loaded;
    test_setup_client(loaded, dir_.path(), TEST_ANN);
    loaded.workspace.default_ws_cl_id = 1;
    ASSERT_TRUE(kez_workspace_load_changelists(loaded));
    ASSERT_TRUE(kez_workspace_save_changelists(loaded));
    EXPECT_EQ(inode(), written);
    loaded.workspace.ws_changelists[0].comment = "two";
    ASSERT_TRUE(kez_workspace_save_changelists(loaded));
    EXPECT_NE(inode(), written);
    EXPECT_NE(read_file(db_path()).find("3:two"), std::string::npos);

    // Inside a journal transaction the file is always written: the transaction may still be undone.
    Journal journal;
    ASSERT_TRUE(journal_load(journal, dir_.path() + ".kez/", KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success);
    context.journal = &journal;
    {
        Journal_Scope transaction(&journal, "test");
        const uint64_t before = inode();
        ASSERT_TRUE(kez_workspace_save_changelists(client_));
        EXPECT_TRUE(transaction.end(true));
        EXPECT_NE(inode(), before);
    }
    const uint64_t after_transaction = inode();
    ASSERT_TRUE(kez_workspace_save_changelists(client_));
    EXPECT_NE(inode(), after_transaction) << "what a transaction wrote is not taken as known";
    context.journal = nullptr;

    // A missing file is written even for an empty list.
    Kez_Client empty;
    test_setup_client(empty, dir_.path() + "other/", TEST_ANN);
    ASSERT_TRUE(kez_workspace_load_changelists(empty));
    ASSERT_TRUE(kez_workspace_save_changelists(empty));
    EXPECT_TRUE(std::filesystem::exists(empty.workspace.branch_path + "ws_changelists.db"));
}

TEST_F(Ws_Changelists, OlderAndDamagedFiles) {
    std::vector<Kez_Workspace_Changelist_Save> saves(1);
    saves[0].id = 4;
    saves[0].comment = "old";
    ASSERT_TRUE(kez_ws_cl_db_save(saves, workspace().branch_path));
    std::string text = read_file(db_path());
    text.replace(0, 6, "dv = 8");
    write_file(db_path(), text);
    Log_Capture log;
    std::vector<Kez_Workspace_Changelist_Save> loaded;
    kez_ws_cl_db_load(loaded, workspace().branch_path);
    EXPECT_EQ(loaded, saves);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Loaded file " + db_path() + " and upgraded it from data version 8 to 9"));
    EXPECT_TRUE(read_file(db_path()).starts_with("dv = 9\n"));

    // Damaged: nothing of it is kept, the damage is named with its byte, and the file is left as it is.
    const std::string whole = read_file(db_path());
    struct Damaged {
        const char *name;
        std::string text;
    };
    const Damaged damaged[] = {
        {"cut inside a changelist", "dv = 8\nws_cls = 2\n id = 4\n comment = 99:cut short\n"},
        {"cut after a member", whole.substr(0, whole.find(" comment"))},
        {"emptied", ""},
        {"a member overwritten", whole.substr(0, whole.find(" id = 4")) + " id = x\n" +
                                     whole.substr(whole.find('\n', whole.find(" id = 4")) + 1)},
        {"bytes after the list", whole + "ws_cls = 0\n"},
    };
    for (const Damaged &d : damaged) {
        SCOPED_TRACE(d.name);
        write_file(db_path(), d.text);
        log.clear();
        loaded.clear();
        EXPECT_FALSE(kez_ws_cl_db_load(loaded, workspace().branch_path));
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to load workspace changelists")) << log.text();
        EXPECT_NE(log.text().find(db_path() + " is damaged at byte "), std::string::npos) << log.text();
        EXPECT_TRUE(loaded.empty());
        EXPECT_EQ(read_file(db_path()), d.text);
    }
}

TEST_F(Ws_Changelists, ShelfCache) {
    Kez_App test_app;
    Kez_App *saved_app = std::exchange(app, &test_app);
    Kez_Project &project = test_project(client_);
    const uint32_t a5 = 5, a9 = 9, a12 = 12, a30 = 30;
    Kez_Changelist cl;
    cl.id = 3;
    cl.branch_id = 1;
    cl.state = Kez_Changelist_State::SHELVED;
    cl.num_revisions = 1;
    Kez_Changelist_Revision revision;
    revision.revision = 1;
    for (uint32_t id : {a5, a9, a12}) revision.changes.push_back({id, Kez_Asset_Change_Type::MOD, Kez_Content_Type::BINARY, 1, 1, {}});
    cl.revisions.push_back(revision);
    project.cl_db.cls_loaded[3] = cl;
    project.cl_db.cl_entries.resize(3);
    project.cl_db.cl_entries[2].cl_id = 3;
    Kez_Workspace_Changelist ws_cl;
    ws_cl.shelf_id = {3, 1};
    ws_cl.files = {test_add_ws_file(workspace(), "nine.bin", a9), test_add_ws_file(workspace(), "thirty.bin", a30)};
    kez_workspace_rebuild_shelf_cache(workspace(), ws_cl);
    ASSERT_NE(ws_cl.ui.shelf_cache, nullptr);
    EXPECT_EQ(ws_cl.ui.shelf_cache->missing_asset_ids, (std::vector<uint32_t>{a5, a12}));
    ws_cl.shelf_id = {};
    kez_workspace_rebuild_shelf_cache(workspace(), ws_cl);
    EXPECT_EQ(ws_cl.ui.shelf_cache, nullptr);
    app = saved_app;
}

// A file this user locks lands in the default changelist, and the changelists are stored.
TEST_F(Ws_Changelists, LockedFilesJoinTheDefaultChangelist) {
    const uint32_t hero = test_add_asset(client_, "Hero.png", true);  // the tree gets its root too
    std::vector<Kez_Lock> locks = {{hero, TEST_ANN, {}}};
    kez_client_set_locks(client_, locks, false, false, false, false);
    const Kez_Workspace_File *file = kez_workspace_get_with_relative_path(workspace(), "Hero.png");
    ASSERT_NE(file->transient_data.ws_cl_id, 0);
    EXPECT_EQ(kez_workspace_get_default_changelist(workspace(), false)->files, std::vector<Flat_Array_Locator>{file->id});
    EXPECT_NE(read_file(db_path()).find("hero.png"), std::string::npos);
}

} // namespace
