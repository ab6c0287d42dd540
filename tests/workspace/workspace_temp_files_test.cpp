// Temporary copy names and the empty side, the command line's listings of changelists and files, selection flags,
// the changelist dump, and the deletion of workspace files from disk (inside the workspace only).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Debug.h"
#include "Kez_Utils.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Status = Kez_Workspace_File_Status;

TEST(Temp_Names, ByFileAndByAsset) {
    Kez_Workspace workspace;
    test_set_workspace_paths(workspace, "/w/ws/", 1, 2);
    const std::string temp = "/w/ws/.kez/1/2/temp/";
    Kez_Workspace_File model;
    model.asset_id = 45;
    model.name = "model.fbx";
    // The tag goes between the stem and the extension: "model", then base or remote as the flag
    // says, then changelist 12 and shelf revision 3, then asset 45, then ".fbx".
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, model, {12, 3}, true), temp + "model_[base][12_3][45].fbx");
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, model, {12, 3}, false),
              temp + "model_[remote][12_3][45].fbx");
    // A folder passed as the last argument replaces the workspace's temp folder; the file name
    // stays the same.
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, model, {12, 3}, true, "/o/"),
              "/o/model_[base][12_3][45].fbx");
    Kez_Workspace_File readme;
    readme.asset_id = 7;
    readme.name = "README";
    // Without an extension the name simply ends after the asset id. Local copies carry no shelf
    // part, and here the flag chooses between local and local_merge.
    EXPECT_EQ(kez_workspace_get_temp_local_path_talloc(workspace, readme, false), temp + "README_[local][7]");
    EXPECT_EQ(kez_workspace_get_temp_local_path_talloc(workspace, readme, true), temp + "README_[local_merge][7]");
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, readme, {2, 1}, false), temp + "README_[remote][2_1][7]");

    // An asset renamed at changelist 20: the name valid at the shelf's changelist, the newest for 0.
    Kez_Asset asset;
    asset.id = 45;
    // Each entry holds the changelist from which a name is valid. At 15 the first still applies,
    // at 25 the second. Only the last extension is split off, so ".tar" stays with the stem.
    asset.names = {{1, "old.tar.gz"}, {20, "new.tar.gz"}};
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, asset, {15, 1}, false),
              temp + "old.tar_[remote][15_1][45].gz");
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, asset, {25, 1}, false),
              temp + "new.tar_[remote][25_1][45].gz");
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, asset, {0, 0}, true), temp + "new.tar_[base][0_0][45].gz");
    // A local copy has no shelf to date it, so the asset's name is the one valid at the
    // workspace's current changelist: 15 lies before the rename at 20.
    workspace.current_cl_id = 15;
    EXPECT_EQ(kez_workspace_get_temp_local_path_talloc(workspace, asset, false, ""), temp + "old.tar_[local][45].gz");

    // Names that are not one plain file name give no path.
    Log_Capture log;
    // Each name is tried both as a workspace file and as an asset, since the two take their name
    // from different places.
    for (const char *bad : {"..", ".", "a/b.txt", "", "x\ny"}) {
        Kez_Workspace_File file;
        file.asset_id = 3;
        file.name = bad;
        EXPECT_EQ(kez_workspace_get_temp_local_path_talloc(workspace, file, false), "") << bad;
        Kez_Asset named;
        named.id = 3;
        named.names = {{1, bad}};
        EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, named, {1, 1}, false), "") << bad;
    }
    // An asset with no names at all is refused in the same way as one with a bad name.
    Kez_Asset nameless;
    nameless.id = 4;
    EXPECT_EQ(kez_workspace_get_temp_remote_path_talloc(workspace, nameless, {1, 1}, false), "");
    // Five bad names tried two ways make ten refusals, and the nameless asset is the eleventh;
    // each has to raise at least one assertion.
    EXPECT_GE(log.assertions(), 11);
}

TEST(Temp_Names, EmptySideIsCreatedAndTruncated) {
    Temp_Dir dir;
    Kez_Workspace workspace;
    workspace.temp_path = dir.path();
    // The old content shows that an existing file is emptied and not just reused.
    write_file(dir.path() + "empty", "left over");
    EXPECT_EQ(kez_workspace_create_temp_empty_file(workspace), dir.path() + "empty");
    EXPECT_EQ(read_file(dir.path() + "empty"), "");
    // When the folder does not exist the file cannot be created, and the caller gets an empty path
    // instead of one that leads nowhere.
    workspace.temp_path = dir.path() + "missing/";
    EXPECT_EQ(kez_workspace_create_temp_empty_file(workspace), "");
}

class Listings : public testing::Test {
protected:
    void SetUp() override {
        test_setup_client(client_, dir_.path(), TEST_ANN);
        app_.version = {1, 1, 3, 0};
        // The global pointer leads to a member of this fixture during the test, so TearDown() must
        // put the old one back before the fixture is destroyed.
        saved_app_ = std::exchange(app, &app_);
        Kez_Changelist cl;
        cl.id = 12;
        cl.state = Kez_Changelist_State::SHELVED;
        // The listings compare a shelf's revision with this number: revision 2 of 3 is called
        // outdated, revision 3 is not.
        cl.num_revisions = 3;
        Kez_Project &project = test_project(client_);
        project.cl_db.cls_loaded[12] = cl;
        project.cl_db.cl_entries.resize(12);
    }
    void TearDown() override { app = saved_app_; }

    Kez_Workspace_Changelist ws_cl(int32_t id, std::string comment, std::vector<Flat_Array_Locator> files,
                                   Kez_Shelf_Id shelf = {}) {
        Kez_Workspace_Changelist cl;
        cl.id = id;
        cl.comment = std::move(comment);
        cl.files = std::move(files);
        cl.shelf_id = shelf;
        return cl;
    }
    // A negative limit prints all files and 0 prints none, without a count of the rest. Any other
    // limit prints that many and then "+n" for those left over.
    std::string print(const Kez_Workspace_Changelist &cl, int64_t max_entries) {
        String_Builder sb;
        kez_ws_cl_print(client_.workspace, cl, sb, max_entries);
        return std::string(sb.view());
    }

    Temp_Dir dir_;
    Kez_Client client_;
    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
};

TEST_F(Listings, ChangelistsAndFiles) {
    Kez_Workspace &ws = client_.workspace;
    const uint32_t hero = test_add_asset(client_, "Art/Hero.png", true);
    const Flat_Array_Locator hero_id = kez_workspace_get_id_with_relative_path(ws, "Art/Hero.png");
    const Flat_Array_Locator notes_id = test_add_ws_file(ws, "Notes.txt", 0);
    Kez_Workspace_File &file = *get(ws, hero_id);
    // Each setting here yields one marker of the expected line: the ADD status "[+]", the local
    // lock "[lo]", and the unresolved conflict, found by asset id, "[!?]".
    file.transient_data.status = Status::ADD;
    file.transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::LOCK_LOCAL_MASK;
    ws.conflict_db.conflicts[hero].asset_id = hero;
    ws.conflict_db.conflicts[hero].state = Kez_Conflict_State::NEEDS_RESOLVING;
    get(ws, notes_id)->transient_data.status = Status::MOD;
    const std::string hero_line = "   [+][lo][!?] Art/Hero.png\n";
    const std::string notes_line = "   [*] Notes.txt\n";
    {
        String_Builder sb;
        kez_print_ws_file_to_builder(sb, ws, file);
        EXPECT_EQ(sb.view(), hero_line);
    }
    const Kez_Workspace_Changelist shelved = ws_cl(3, "Fix", {hero_id, notes_id}, {12, 2});
    // With two files and a limit of 1, the first is printed and the other becomes "+1".
    EXPECT_EQ(print(shelved, 1), "3: [cl:12#2] (outdated) Fix\n" + hero_line + "   +1\n");
    EXPECT_EQ(print(shelved, -1), "3: [cl:12#2] (outdated) Fix\n" + hero_line + notes_line);
    EXPECT_EQ(print(shelved, 0), "3: [cl:12#2] (outdated) Fix\n");
    EXPECT_EQ(print(ws_cl(3, "Fix", {hero_id}, {12, 3}), -1), "3: [cl:12#3] Fix\n" + hero_line);
    // Without a comment the changelist's number stands in for it, and an empty file list is stated
    // outright.
    EXPECT_EQ(print(ws_cl(3, "", {}), 5), "3: <Changes 3>\n   (empty)\n");
    // Only the first line of a comment is shown; "(+)" marks that more follows.
    EXPECT_EQ(print(ws_cl(1, "Fix\nmore", {}), 5), "1: Fix(+)\n   (empty)\n");
    // A stale handle prints nothing but still counts.
    EXPECT_EQ(print(ws_cl(2, "x", {{77, 1}, notes_id, hero_id}), 2), "2: x\n" + notes_line + "   +1\n");
    // A shelf of a changelist the project does not hold is not called outdated.
    EXPECT_EQ(print(ws_cl(2, "x", {}, {99, 1}), 0), "2: [cl:99#1] x\n   (empty)\n");
}

TEST(Workspace_Selection, FlagAndInterfaceChangelistWithoutAView) {
    Kez_Workspace workspace;
    Kez_Workspace_File file;
    using Mode = Kez_Selection_Mode;
    auto selected = [&] { return has_any(file.transient_data.ui_flags, Kez_Workspace_File_Ui_Flags::SELECTED); };
    // Selecting sets the flag and notes the interface changelist it was done in. The second toggle
    // clears both, so an unselected file goes back to changelist 0.
    kez_workspace_select(workspace, &file, Mode::TOGGLE, 4);
    EXPECT_TRUE(selected());
    EXPECT_EQ(file.transient_data.ui_cl_id, 4u);
    kez_workspace_select(workspace, &file, Mode::TOGGLE, 4);
    EXPECT_FALSE(selected());
    EXPECT_EQ(file.transient_data.ui_cl_id, 0u);
    kez_workspace_select(workspace, &file, Mode::SELECT_ONE, 6);
    EXPECT_TRUE(selected());
    EXPECT_EQ(file.transient_data.ui_cl_id, 6u);
    kez_workspace_select(workspace, nullptr, Mode::DESELECT, 0);  // no file: nothing to clear without a view
    EXPECT_TRUE(selected());
    kez_workspace_select(workspace, &file, Mode::DESELECT, 0);
    EXPECT_FALSE(selected());
    // Deselecting a file that is not selected must leave it so, not toggle it back on.
    kez_workspace_select(workspace, &file, Mode::DESELECT, 0);
    EXPECT_FALSE(selected());
}

TEST(Changelist_Dump, LogsItsLines) {
    Kez_Changelist cl;
    cl.id = 7;
    cl.linked_id = 3;
    cl.owner = 2;
    cl.state = Kez_Changelist_State::COMMITTED;
    cl.committed_revision.comment = "Fix";
    cl.committed_revision.renames = {{10, "a.txt"}, {11, "b/"}};
    for (uint32_t id : {10u, 11u, 12u}) cl.committed_revision.changes.push_back({id, Kez_Asset_Change_Type::ADD, Kez_Content_Type::TEXT, 4, 9, {}});
    Log_Capture log;
    kez_print_changelist(cl);
    // One summary line, a heading and two renames, a heading and three changes, and a closing
    // blank line: 1 + 3 + 4 + 1 = 9. The headings are therefore at index 1 and 4, the blank one at
    // 8.
    ASSERT_EQ(log.lines.size(), 9u) << log.text();
    EXPECT_EQ(log.lines[0], "id: 7; linked_id: 3; owner: 2; state: COMMITTED; comment: Fix");
    EXPECT_EQ(log.lines[1], "renames: 2");
    EXPECT_TRUE(log.lines[2].starts_with("\t{ ")) << log.lines[2];
    EXPECT_NE(log.lines[2].find("10"), std::string::npos);
    EXPECT_EQ(log.lines[4], "changes: 3");
    EXPECT_TRUE(log.lines[8].empty() || log.lines[8] == "\n") << log.lines[8];
    for (Kez_Log_Level level : log.levels) EXPECT_EQ(level, Kez_Log_Level::DEBUG);
}

// ---- deleting workspace files ---------------------------------------------------------------------------------------

class Deleting : public testing::Test {
protected:
    void SetUp() override { test_setup_client(client_, dir_.path(), TEST_ANN); }
    Kez_Workspace &ws() { return client_.workspace; }
    // An entry linked under its parent (the root for a top-level path).
    Kez_Workspace_File &entry(std::string_view path, std::string_view parent = "") {
        const Flat_Array_Locator id = test_add_ws_file(ws(), path, 1);
        // The parent must have been added before, and a folder is looked up with its "/"; the
        // result is used without a null check.
        Kez_Workspace_File *p = parent.empty() ? get(ws(), ws().ws_file_db.root_id)
                                               : kez_workspace_get_with_relative_path(ws(), parent);
        // Both directions are linked: the deletion reaches the files of a folder through its
        // children, and each entry can find its way up by its parent.
        p->children.push_back(id);
        get(ws(), id)->parent = p->id;
        // Tests hold several of these references at once, so they count on records staying in
        // place as more are added.
        return *get(ws(), id);
    }
    std::vector<std::string> queued() const {
        std::vector<std::string> out;
        for (const Kez_Reconcile_Path &path : paths_) {
            // Checked for each queued path, so a test that compares only the names covers the
            // event as well.
            EXPECT_EQ(path.events, File_Change_Event::REMOVED);
            out.push_back(path.full_path);
        }
        return out;
    }

    Temp_Dir dir_;
    Kez_Client client_;
    std::vector<Kez_Reconcile_Path> paths_;
};

TEST_F(Deleting, FilesAndFolders) {
    const std::string root = dir_.path();
    fs::create_directories(root + "d");
    write_file(root + "d/a.txt", "a");
    // This file is on disk but not in the tree. The deletion does not touch it, and since the
    // folder is then not empty, the folder has to stay.
    write_file(root + "d/untracked.txt", "u");
    Kez_Workspace_File &folder = entry("d/");
    Kez_Workspace_File &a = entry("d/a.txt", "d/");
    // Has an entry but was never written to disk.
    Kez_Workspace_File &gone = entry("d/gone.txt", "d/");
    // False because the folder itself could not be removed, although both tracked files count as
    // deleted.
    EXPECT_FALSE(kez_delete_ws_file_recursive(folder, ws(), &paths_));
    EXPECT_TRUE(a.was_deleted);
    EXPECT_TRUE(gone.was_deleted) << "already gone counts as deleted";
    EXPECT_FALSE(folder.was_deleted);
    EXPECT_FALSE(fs::exists(root + "d/a.txt"));
    EXPECT_TRUE(fs::exists(root + "d/untracked.txt"));
    // Children come before their folder, because a folder can go only once it is empty. The folder
    // is queued even though its removal failed.
    EXPECT_EQ(queued(), (std::vector<std::string>{root + "d/a.txt", root + "d/gone.txt", root + "d/"}));

    // Flagged already: nothing happens and nothing is queued.
    paths_.clear();
    EXPECT_TRUE(kez_delete_ws_file_recursive(a, ws(), &paths_));
    EXPECT_TRUE(paths_.empty());
    // Once empty the folder goes too; no list is fine.
    fs::remove(root + "d/untracked.txt");
    // The folder was not flagged by the first attempt, so it is tried again, while its two
    // children are already flagged and are passed over.
    EXPECT_TRUE(kez_delete_ws_file_recursive(folder, ws(), nullptr));
    EXPECT_FALSE(fs::exists(root + "d"));
}

TEST_F(Deleting, StaysInsideTheWorkspace) {
    Temp_Dir outside;
    write_file(outside.path() + "a.txt", "keep me");
    const std::string root = dir_.path();
    Log_Capture log;
    // One path for each form that is refused: a step up at the start, an absolute path, steps up
    // that climb out from a sub-folder, and a backslash.
    for (const char *bad : {"../a.txt", "/etc/passwd", "d/../../a.txt", "a\\b"}) {
        // The record is never added to the tree, so the refusal rests on its path alone.
        Kez_Workspace_File file;
        file.relative_path = bad;
        paths_.clear();
        EXPECT_FALSE(kez_delete_ws_file_recursive(file, ws(), &paths_)) << bad;
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR,
                            "Refusing to delete " + root + bad + ", it is not a plain path inside the workspace"))
            << log.text();
        EXPECT_EQ(paths_.size(), 1u) << "a refusal is queued like a failure";
    }

    // A workspace folder replaced by a link to an outside folder holding a file of the tracked name.
    fs::create_directory_symlink(outside.path(), root + "linked");
    Kez_Workspace_File &folder = entry("linked/");
    // Through the link this path leads to the existing outside file, so an ordinary delete by name
    // would remove that file.
    Kez_Workspace_File &file = entry("linked/a.txt", "linked/");
    paths_.clear();
    log.clear();
    // The child is refused while the link is still there, then the link standing in for the folder
    // is removed. The result speaks for the folder, so it is true although the child was not
    // deleted.
    EXPECT_TRUE(kez_delete_ws_file_recursive(folder, ws(), &paths_));
    EXPECT_FALSE(file.was_deleted);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Refusing to delete " + root + "linked/a.txt, " + root +
                                                  "linked is a symbolic link"))
        << log.text();
    // Removing the link must not reach through to its target, so the outside file keeps its
    // content.
    EXPECT_EQ(read_file(outside.path() + "a.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(root + "linked")) << "the link itself goes";
    EXPECT_TRUE(fs::exists(outside.path() + "a.txt"));
}

} // namespace
