// The workspace's file table: look-ups by relative path in any letter case, stale handles, and the names of the
// temporary local copies of a file.
#include <gtest/gtest.h>

#include "Kez_Workspace.h"
#include "log_capture.h"
#include "workspace_fixture.h"

namespace {

// Builds workspaces in memory and checks how a path leads to a file record and how full paths are
// put together from the workspace's settings. The first test fills the table, looks records up by
// path, then removes one and lets another take its slot, to show that a handle is more than an
// index. The second compares joined paths and the names of temporary copies with literal strings.
// Each test has its own workspace, so nothing carries over between them.
TEST(Workspace_File_Table, FindsEntriesByPathInAnyCaseAndRejectsStaleHandles) {
    Kez_Workspace workspace;
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace, ""), nullptr);  // no tree yet
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace, "Art/Hero.png"), nullptr);

    // No entry is added for the root here, yet the look-up of "" below must find one: the first
    // add also brings the root into being.
    test_add_ws_file(workspace, "Art/", 1);
    Flat_Array_Locator hero = test_add_ws_file(workspace, "Art/Hero.png", 2);
    test_add_ws_file(workspace, "Ünïcode/Straße.txt", 0);

    Kez_Workspace_File *root = kez_workspace_get_with_relative_path(workspace, "");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->relative_path.empty());
    EXPECT_TRUE(root->is_directory);

    for (const char *path : {"Art/Hero.png", "art/hero.png", "ART/HERO.PNG"}) {
        Kez_Workspace_File *found = kez_workspace_get_with_relative_path(workspace, path);
        ASSERT_NE(found, nullptr) << path;
        EXPECT_EQ(found->relative_path, "Art/Hero.png");
        EXPECT_EQ(found->name, "Hero.png");
        EXPECT_EQ(found->asset_id, 2u);
        EXPECT_EQ(found->id, hero);
    }
    Kez_Workspace_File *folder = kez_workspace_get_with_relative_path(workspace, "art/");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->is_directory);
    EXPECT_EQ(folder->name, "Art/");
    // Folding covers letters outside ASCII too: Ü matches ü and Ï matches ï, while ß stands for
    // itself in both spellings.
    EXPECT_NE(kez_workspace_get_with_relative_path(workspace, "ÜNÏCODE/STRAßE.TXT"), nullptr);
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace, "ÜNÏCODE/STRASSE.TXT"), nullptr)
        << "letters map one to one; SS is not ß";
    // The trailing slash is part of the path, so a file is not found under a folder's spelling of
    // its name.
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace, "Art/Hero.png/"), nullptr);
    EXPECT_EQ(kez_workspace_get_with_relative_path_norm(workspace, "ART/HERO.PNG"), nullptr)
        << "the key form is looked up as given";

    // The slot is freed and reused: the path table's old handle no longer resolves to the new record.
    ASSERT_TRUE(workspace.ws_file_db.ws_files.remove_by_locator(hero));
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace, "Art/Hero.png"), nullptr);
    // This record goes straight into the array and not through the fixture helper; what matters is
    // that it lands in the slot that hero's handle still points to.
    Kez_Workspace_File other;
    other.relative_path = "Other.png";
    const Flat_Array_Locator reused = workspace.ws_file_db.ws_files.add(other)->id;
    EXPECT_EQ(reused.index, hero.index);
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace, "Art/Hero.png"), nullptr);
}

TEST(Workspace_File_Table, PathsUnderTheRootAndTemporaryLocalCopies) {
    Kez_Workspace workspace;
    test_set_workspace_paths(workspace, "/w/ws/", 1, 2);
    EXPECT_EQ(kez_workspace_get_path_talloc(workspace, "Art/Hero.png"), "/w/ws/Art/Hero.png");
    EXPECT_EQ(kez_workspace_get_path_talloc(workspace, ""), "/w/ws/");

    struct Case {
        const char *path;
        uint32_t asset_id;
        bool for_merge;
        const char *override_folder;
        const char *expected;
    };
    // The name is split at its last dot and the tag and asset id go between the halves: hero.png
    // with 42 gives hero + _[local] + [42] + .png. So archive.tar.gz keeps .tar in front of the
    // tag, and README gets the tag at its end. A folder given as override replaces the whole temp
    // folder.
    const Case cases[] = {
        {"Art/hero.png", 42, false, "", "/w/ws/.kez/1/2/temp/hero_[local][42].png"},
        {"Art/hero.png", 42, true, "", "/w/ws/.kez/1/2/temp/hero_[local_merge][42].png"},
        {"README", 7, false, "", "/w/ws/.kez/1/2/temp/README_[local][7]"},
        {"README", 7, true, "", "/w/ws/.kez/1/2/temp/README_[local_merge][7]"},
        {"pkg/archive.tar.gz", 9, false, "", "/w/ws/.kez/1/2/temp/archive.tar_[local][9].gz"},
        {"hero.png", 42, false, "/elsewhere/", "/elsewhere/hero_[local][42].png"},
    };
    for (const Case &c : cases) {
        // The record is never added to the table: the name is built from its own fields and the
        // workspace's paths.
        Kez_Workspace_File file;
        file.asset_id = c.asset_id;
        file.name = kez_path_split_noalloc(c.path).name;
        EXPECT_EQ(kez_workspace_get_temp_local_path_talloc(workspace, file, c.for_merge, c.override_folder),
                  c.expected);
    }

    Log_Capture log;
    // With no asset id set, the call reports one assertion but still returns a usable path, with 0
    // as the id.
    Kez_Workspace_File untracked;
    untracked.name = "notes.txt";
    EXPECT_EQ(kez_workspace_get_temp_local_path_talloc(workspace, untracked, false),
              "/w/ws/.kez/1/2/temp/notes_[local][0].txt");
    EXPECT_EQ(log.assertions(), 1);
}

} // namespace
