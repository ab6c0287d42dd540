// The reconcile walk over real folders: the choice of work, the first walk after a restart, ignored folders, deleted
// entries, path updates and their failures, and what is left out of the tree instead of hiding the folder around it
// (links pointing nowhere, unreadable folders, links back up the tree, names equal but for letter case), with the
// tree's invariants checked after every walk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "reconcile_fixture.h"
#include "test_support.h"

namespace {

using Event = File_Change_Event;
using Status = Kez_Workspace_File_Status;
using Type = Kez_Reconcile_Type;

// Seconds, negative because it is added to the current time.
constexpr int64_t AN_HOUR_AGO_OFFSET = -3600;

// Members are built in declaration order and destroyed in reverse: ws_ takes its folder from dir_,
// so dir_ must stay above it, and client_ comes last so that the client goes away before the log
// capture and the folder it works on. Assigning a new ws_.open() to client_ is how a test imitates
// a restart on the same files.
class Reconcile_Test : public testing::Test {
protected:
    void SetUp() override {
        ws_.create();
        client_ = ws_.open();
    }

    Kez_Workspace &workspace() { return client_->workspace; }
    // The record of the latest run. Its type, checksum list and byte count stay readable after a
    // walk returns, which is what the tests inspect.
    Kez_Client_Reconcile &run() { return client_->reconcile_in_progress; }
    std::string path(std::string_view relative_path) const { return ws_.path(relative_path); }
    void write(std::string_view relative_path, std::string_view content) { test_write(path(relative_path), content); }
    // Returns null when the path has no entry. The lookup ignores letter case, so the entry found
    // may carry another spelling than the one asked for; compare relative_path where the spelling
    // matters.
    Kez_Workspace_File *file(std::string_view relative_path) {
        return kez_workspace_get_with_relative_path(workspace(), relative_path);
    }
    // Turns the ids the last run listed into paths, skipping ids that no longer resolve to a file.
    // The result is sorted, so expectations don't depend on the order in which the walk met the
    // files.
    std::vector<std::string> listed_for_checksum() {
        std::vector<std::string> paths;
        for (Flat_Array_Locator id : run().ws_files_need_checksums)
            if (const Kez_Workspace_File *f = get(workspace(), id)) paths.emplace_back(f->relative_path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // Sets every file's time an hour back, as if nothing had been written lately.
    void age_files(const std::vector<std::string> &relative_paths) {
        // Taken once, so that all the files of a call get the same time.
        const int64_t then = ::time(nullptr) + AN_HOUR_AGO_OFFSET;
        for (const std::string &relative_path : relative_paths) test_set_mtime(path(relative_path), then);
    }
    // test_check_tree describes what is broken and returns an empty string for a sound tree. On a
    // mismatch the rows are printed too, deleted ones included because of the true argument.
    void expect_sound_tree() { EXPECT_EQ(test_check_tree(*client_), "") << test_rows_text(test_tree_rows(workspace(), true)); }
    // The tree is checked even when the walk fails, since a failure must not leave it half built.
    // The check expects a root, so a test that makes the root itself fail calls test_walk_full
    // directly.
    bool walk(Type type = Type::FULL) {
        const bool ok = test_walk_full(*client_, type);
        expect_sound_tree();
        return ok;
    }
    // Like walk(), for the events of one path: an update that returns false must still leave a
    // sound tree behind.
    bool update(std::string_view relative_path, Event events) {
        const bool ok = test_walk_path(*client_, relative_path, events);
        expect_sound_tree();
        return ok;
    }
    bool warned(std::string_view line) const { return log_.has(Kez_Log_Level::WARN, line); }
    // Counts since the last log_.clear(), whichever test step caused them. Tests that compare it
    // with an exact number clear the log first.
    size_t warnings() const { return std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::WARN); }

    Test_Cli_App app_;
    Temp_Dir dir_;
    Test_Reconcile_Workspace ws_{dir_.path() + "ws/"};
    Log_Capture log_;
    std::unique_ptr<Kez_Client> client_;
};

// ---- the choice of work ---------------------------------------------------------------------------------------------

TEST_F(Reconcile_Test, PathsWithoutPathsIsAFullWalkAndAPathBeforeAnyTreeWalksEverything) {
    write("a.txt", "a");
    write("d/b.txt", "bb");
    // The run is prepared by hand, because walk() would ask for a full walk itself. Here the type
    // is PATHS while the path given is empty, and the walk has to turn that into FULL.
    test_prepare_run(*client_, Type::PATHS);
    ASSERT_TRUE(kez_workspace_reconcile(workspace(), Kez_Reconcile_Path{}));
    EXPECT_EQ(run().type, Type::FULL);
    // Within a folder, subfolders with their contents come before files, hence d/ ahead of a.txt.
    // The other expected lists follow the same order.
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"d/", "d/b.txt", "a.txt"}));

    // A second client has no tree yet, so the update of a.txt alone has nothing to attach to and
    // must find d/ as well.
    std::unique_ptr<Kez_Client> other = ws_.open();
    ASSERT_TRUE(test_walk_path(*other, "a.txt", Event::MODIFIED));
    EXPECT_EQ(test_tree_paths(other->workspace), (std::vector<std::string>{"d/", "d/b.txt", "a.txt"}));
    // One byte of a.txt and two of d/b.txt: the root carries the sum of everything below it.
    EXPECT_EQ(get(other->workspace, other->workspace.ws_file_db.root_id)->fs_data.size, 3);
    EXPECT_EQ(test_check_tree(*other), "");
}

// ---- the first walk after a restart --------------------------------------------------------------------------------

TEST_F(Reconcile_Test, RestartTrustsWsFilesDbAndDiscardingListsEverythingKeepingChangelists) {
    const std::vector<std::string> files = {"a.txt", "d/b.bin", "d/e/c.txt"};
    for (const std::string &f : files) write(f, "content of " + f);
    // Only the three committed files become tracked. new.txt is written afterwards, so the test
    // has one untracked file to compare them with.
    ws_.commit(*client_, files);
    write("new.txt", "untracked");
    age_files({"a.txt", "d/b.bin", "d/e/c.txt", "new.txt"});
    ASSERT_TRUE(walk());
    EXPECT_EQ(listed_for_checksum(), (std::vector<std::string>{"a.txt", "d/b.bin", "d/e/c.txt", "new.txt"}));
    // The checksums have to be computed before the restart, otherwise there would be nothing for
    // the next client to reuse.
    test_hash_listed(*client_);
    ASSERT_TRUE(kez_workspace_save_changelists(*client_));

    // A new workspace record on the same folder: ws_files.db and the changelists are loaded by the first walk.
    client_ = ws_.open();
    ASSERT_TRUE(walk());
    EXPECT_GE(run().time_loading_fs_data, 0.0);
    EXPECT_EQ(listed_for_checksum(), (std::vector<std::string>{"new.txt"}));  // untracked files are not in ws_files.db
    EXPECT_EQ(file("a.txt")->transient_data.status, Status::NONE);
    EXPECT_EQ(file("new.txt")->transient_data.status, Status::ADD);
    // Remembered to show below that discarding the cached data does not move the file to another
    // changelist.
    const int32_t new_cl = file("new.txt")->transient_data.ws_cl_id;
    EXPECT_NE(new_cl, 0);
    test_hash_listed(*client_);

    // Discarding drops the checksums, so the tracked files are listed again with checksum 0, but
    // the status and changelist of new.txt survive.
    ASSERT_TRUE(walk(Type::FULL_DISCARD_CACHED));
    EXPECT_EQ(listed_for_checksum(), (std::vector<std::string>{"a.txt", "d/b.bin", "d/e/c.txt", "new.txt"}));
    EXPECT_EQ(file("new.txt")->transient_data.status, Status::ADD);
    EXPECT_EQ(file("new.txt")->transient_data.ws_cl_id, new_cl);
    EXPECT_EQ(file("a.txt")->fs_data.checksum, 0u);
    EXPECT_EQ(file("a.txt")->state, Kez_Workspace_File_State::COMPUTING_CHECKSUM);
    // Every file is waiting for its checksum, so the bytes to hash equal the size of the whole
    // tree.
    EXPECT_EQ(run().checksum_bytes_size, get(workspace(), workspace().ws_file_db.root_id)->fs_data.size);
}

// The walk judges the names of a folder only by the ignore entries that can have a say below it: the verdicts are
// those of all the entries.
TEST_F(Reconcile_Test, VerdictsBelowAFolderNeedOnlyTheEntriesThatCanMatchThere) {
    // The extra lines add negated entries, one of them several folders deep, and a catch-all, so
    // that an entry wrongly dropped on the way down would change a verdict.
    write(".kez_ignore", std::string(KEZ_DEFAULT_IGNORE_TEXT) + "!engine/binaries/win64/keep/*.dll\ndocs/*\n!docs/a*\n*\n");
    ASSERT_TRUE(kez_workspace_load_ignore(workspace()));
    const std::vector<std::string> paths = {
        "engine/binaries/win64/a.exe", "engine/binaries/win64/zen.exe", "engine/binaries/win64/keep/x.dll",
        "engine/binaries/thirdparty/a.exp", "engine/plugins/p/binaries/thirdparty/x.dll", "engine/saved/x",
        "backup/x", "game/backup/x", "ue5.sln", "game/ue5.sln", "library/a", "a/library/b", "docs/a.md",
        "docs/b.md", "docs/sub/a.md", "x.suo", "deep/er/path/file.tmp", "src/__pycache__/m.pyc", ".kez/ws_files.db"};
    std::vector<const Kez_Path_Match_Entry *> all;
    for (const Kez_Path_Match_Entry &entry : workspace().ws_file_db.ignore_entries) all.push_back(&entry);
    for (const std::string &path : paths) {
        // Starts with all entries and narrows them at each slash, as a walk does on its way down.
        // For engine/saved/x the set is cut at engine/ and then, starting from that smaller set,
        // at engine/saved/. An entry lost at one level is therefore missing at all deeper ones.
        std::pmr::vector<const Kez_Path_Match_Entry *> entries(all.begin(), all.end());
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash + 1);
            std::pmr::vector<const Kez_Path_Match_Entry *> below;
            kez_ignore_entries_below(entries, folder, below);
            entries = std::move(below);
            // Besides the path itself, a folder and a file that are not in the list are judged, so
            // the narrowed set must hold for arbitrary names below the folder.
            for (const std::string &tail : {path, folder + "other/", folder + "z"})
                EXPECT_EQ(kez_ignore_verdict(entries, tail), kez_workspace_get_ignore_relative_path_norm(workspace(), tail))
                    << tail << " below " << folder;
        }
        // Without this check, a function that dropped nothing would pass. Paths at the root, such
        // as x.suo, never enter the loop above and keep the full set.
        if (path.find('/') != std::string::npos) {
            EXPECT_LT(entries.size(), all.size()) << path;
        }
    }
}

// ---- what a full walk builds ----------------------------------------------------------------------------------------

TEST_F(Reconcile_Test, IgnoredFolderHasAnEntryOnlyWhenSomethingBelowIsKept) {
    // Everything is ignored except the .png files directly in img/ and art/. Both folders must be
    // looked into, but only img/ holds such a file.
    write(".kez_ignore", "*\n!img/*.png\n!art/*.png\n");
    ASSERT_TRUE(kez_workspace_load_ignore(workspace()));
    write("img/a.txt", "a");
    write("img/b.png", "png");
    write("art/a.txt", "a");
    write("top.txt", "t");
    Kez_Ignore_Cache cache;
    test_prepare_run(*client_, Type::FULL);
    // The cache has to be attached after the run is prepared and before the walk starts. That is
    // why walk() isn't used and the tree is checked by hand.
    run().ignore_cache = &cache;
    ASSERT_TRUE(kez_workspace_reconcile(workspace(), Kez_Reconcile_Path{}));
    expect_sound_tree();
    // art/ was entered as well, but nothing below it was kept, so it gets no entry of its own.
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"img/", "img/b.png"}));

    // Every examined path but the root, each with its verdict.
    std::vector<std::string> examined;
    for (const Kez_Ignore_Data &data : cache.data_list)
        examined.push_back(tprint("% %", data.relative_path_norm, format_enum_name(data.ignore)));
    std::sort(examined.begin(), examined.end());
    // img/ and art/ get the same verdict, as it depends on the entries and not on what the folders
    // contain. No path below .kez/ appears: a folder that is plainly IGNORED is not entered.
    EXPECT_EQ(examined, (std::vector<std::string>{
                            ".kez/ IGNORED", ".kez_ignore IGNORED", "art/ IGNORED_BUT_CHILD_MAY_NOT_BE",
                            "art/a.txt IGNORED", "img/ IGNORED_BUT_CHILD_MAY_NOT_BE", "img/a.txt IGNORED",
                            "img/b.png NOT_IGNORED", "top.txt IGNORED"}));
    // The recorded paths hold references in the client's string cache, which the test has to give
    // back itself.
    for (const Kez_Ignore_Data &data : cache.data_list) string_cache_release(&client_->string_cache, data.relative_path_norm);
}

TEST_F(Reconcile_Test, MissingTrackedFilesGetDeletedEntriesAfterTheOthersAndEmptyFoldersHaveSizeZero) {
    const std::vector<std::string> files = {"a/x.txt", "a/b/c.txt", "z.txt"};
    for (const std::string &f : files) write(f, "12345");
    ws_.commit(*client_, files);
    // The file goes first, since rmdir only removes an empty folder. Both a/b/ and the tracked
    // file in it are then missing from disk.
    ASSERT_EQ(::unlink(path("a/b/c.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(path("a/b").c_str()), 0);
    ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0);
    ASSERT_TRUE(walk());
    const std::vector<Test_Tree_Row> rows = test_tree_rows(workspace(), true);
    std::vector<std::string> listed;
    for (const Test_Tree_Row &row : rows) listed.push_back(row.path + (row.deleted ? " (deleted)" : ""));
    // a/b/ follows a/x.txt although folders normally come first: deleted entries are added behind
    // those found on disk. empty/ has an entry even though it holds nothing.
    EXPECT_EQ(listed, (std::vector<std::string>{"a/", "a/x.txt", "a/b/ (deleted)", "a/b/c.txt (deleted)", "empty/",
                                                "z.txt"}));
    EXPECT_EQ(file("empty/")->fs_data.size, 0);
    // Only a/x.txt counts. The five bytes of the deleted a/b/c.txt are not part of the folder's
    // size.
    EXPECT_EQ(file("a/")->fs_data.size, 5);
    EXPECT_EQ(file("a/b/c.txt")->transient_data.status, Status::DEL);
}

// ---- path updates ---------------------------------------------------------------------------------------------------

TEST_F(Reconcile_Test, RenamedFileDropsItsOldEntryAndComesBackUntracked) {
    write("d/old.txt", "old");
    ws_.commit(*client_, {"d/old.txt"});
    ASSERT_TRUE(walk());
    ASSERT_NE(file("d/old.txt")->asset_id, 0u);
    ASSERT_EQ(std::rename(path("d/old.txt").c_str(), path("d/new.txt").c_str()), 0);
    // A rename arrives as two separate updates, one for the path left and one for the path taken.
    // After both, the old entry must be gone and the new one must not inherit its asset_id.
    ASSERT_TRUE(update("d/old.txt", Event::MOVED | Event::MOVED_FROM));
    ASSERT_TRUE(update("d/new.txt", Event::MOVED | Event::MOVED_TO));
    EXPECT_EQ(file("d/old.txt"), nullptr);
    ASSERT_NE(file("d/new.txt"), nullptr);
    EXPECT_EQ(file("d/new.txt")->asset_id, 0u);
    EXPECT_EQ(listed_for_checksum(), (std::vector<std::string>{"d/new.txt"}));
    // Three bytes for the one file; six would mean the old entry was still being counted.
    EXPECT_EQ(file("d/")->fs_data.size, 3);

    // Moved back to a path the project knows, it is the asset again.
    ASSERT_EQ(std::rename(path("d/new.txt").c_str(), path("d/old.txt").c_str()), 0);
    // This time the events carry only the direction, without the MOVED flag, and must work the
    // same.
    ASSERT_TRUE(update("d/new.txt", Event::MOVED_FROM));
    ASSERT_TRUE(update("d/old.txt", Event::MOVED_TO));
    EXPECT_NE(file("d/old.txt")->asset_id, 0u);
}

// Updates can arrive after their file has vanished. They return false, yet the stale entry must go
// all the same, and the debug line tells which branch handled the events.
TEST_F(Reconcile_Test, GoneFilesFailTheirUpdateWithTheirDebugLine) {
    write("a.txt", "a");
    write("b.txt", "b");
    ASSERT_TRUE(walk());
    ASSERT_EQ(::unlink(path("a.txt").c_str()), 0);
    ASSERT_EQ(::unlink(path("b.txt").c_str()), 0);
    // ADDED together with REMOVED is treated as an addition that finds no file, while MODIFIED
    // with REMOVED below fails when the file's information is read.
    EXPECT_FALSE(update("a.txt", Event::ADDED | Event::REMOVED));
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Couldn't process file " + path("a.txt")));
    EXPECT_EQ(file("a.txt"), nullptr);
    EXPECT_FALSE(update("b.txt", Event::MODIFIED | Event::REMOVED));
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Couldn't get OS information for " + path("b.txt")));
    EXPECT_EQ(file("b.txt"), nullptr);
    // Added folders and the root itself.
    EXPECT_FALSE(update("gone/", Event::ADDED));
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Couldn't process directory " + path("gone/")));
    EXPECT_FALSE(update("", Event::ADDED));
    EXPECT_FALSE(update("x/y.txt", Event::ADDED));  // its folder has no entry
    // c.txt was never written, yet this succeeds: a mere change of attributes doesn't need the
    // file to exist.
    EXPECT_TRUE(update("c.txt", Event::ATTRIBUTES_CHANGED));
}

TEST_F(Reconcile_Test, ModifiedFileKeepsItsStatusUntilItsChecksumAndItsFoldersFollowItsSize) {
    write("d/e/f.bin", "12345");
    write("d/g.txt", "1");
    ws_.commit(*client_, {"d/e/f.bin", "d/g.txt"});
    ASSERT_TRUE(walk());
    // The checksums of the first state must be known, so that the next change is recognised as MOD
    // once it is hashed.
    test_hash_listed(*client_);
    write("d/e/f.bin", "1234567");  // modified once: MOD
    ASSERT_TRUE(update("d/e/f.bin", Event::MODIFIED));
    test_hash_listed(*client_);
    ASSERT_EQ(file("d/e/f.bin")->transient_data.status, Status::MOD);

    write("d/e/f.bin", "123456789");
    // The second change comes while the file is already MOD. Its old checksum is void at once, but
    // the status stays until a new one is computed, so the file doesn't briefly look unmodified.
    ASSERT_TRUE(update("d/e/f.bin", Event::MODIFIED));
    const Kez_Workspace_File *f = file("d/e/f.bin");
    EXPECT_EQ(f->transient_data.status, Status::MOD);
    EXPECT_EQ(f->state, Kez_Workspace_File_State::COMPUTING_CHECKSUM);
    EXPECT_EQ(f->fs_data.checksum, 0u);
    EXPECT_EQ(run().checksum_bytes_size, 9);
    EXPECT_EQ(listed_for_checksum(), (std::vector<std::string>{"d/e/f.bin"}));
    // Nine bytes of f.bin and one of g.txt. The change of size has to pass through d/e/ and d/ up
    // to the root.
    EXPECT_EQ(file("d/")->fs_data.size, 10);
    EXPECT_EQ(get(workspace(), workspace().ws_file_db.root_id)->fs_data.size, 10);
    // A file without an entry is left alone.
    write("d/h.txt", "h");
    EXPECT_TRUE(update("d/h.txt", Event::MODIFIED));
    EXPECT_EQ(file("d/h.txt"), nullptr);
}

// ---- left out instead of failing ------------------------------------------------------------------------------------

TEST_F(Reconcile_Test, DanglingLinksAreLeftOutAloneAtTheRootAndInTrackedFolders) {
    const std::vector<std::string> files = {"a.txt", "d/b.txt", "d/c.txt"};
    for (const std::string &f : files) write(f, "content");
    ws_.commit(*client_, files);
    ASSERT_TRUE(walk());
    test_hash_listed(*client_);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    // A relative target is resolved from the folder that holds the link, so this one points to a
    // missing name in the workspace root.
    ASSERT_EQ(::symlink("../nowhere", path("d/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("d/swap.tmp").c_str()), 0);  // ignored as a file: silent
    write(".kez_ignore", "*.tmp\n");
    ASSERT_TRUE(kez_workspace_load_ignore(workspace()));
    // The warnings are counted below, so anything logged during the setup must go.
    log_.clear();

    ASSERT_TRUE(walk());
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"d/", "d/b.txt", "d/c.txt", ".kez_ignore", "a.txt"}));
    // The tracked files beside the links must keep their status. Giving up on the whole folder
    // because of one bad link would make them look deleted.
    for (const std::string &f : files) EXPECT_EQ(file(f)->transient_data.status, Status::NONE) << f;
    EXPECT_TRUE(warned("Leaving " + path("dangling") +
                       " out of the workspace, its status cannot be read (No such file or directory)"))
        << log_.text();
    EXPECT_TRUE(warned("Leaving " + path("d/dangling") +
                       " out of the workspace, its status cannot be read (No such file or directory)"));
    // One for each of the two dangling links; swap.tmp matches *.tmp and adds none.
    EXPECT_EQ(warnings(), 2u) << log_.text();

    // A link that loops on itself is there but cannot be followed.
    ASSERT_EQ(::symlink("self", path("self").c_str()), 0);
    ASSERT_TRUE(walk());
    EXPECT_TRUE(warned("Leaving " + path("self") +
                       " out of the workspace, its status cannot be read (Too many levels of symbolic links)"));
}

TEST_F(Reconcile_Test, UnlistableFolderIsLeftOutWithItsWarning) {
    write("a.txt", "a");
    write("locked/b.txt", "b");
    ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
    // Returns the problems as text instead of using EXPECT, because it may run in a forked child,
    // whose recorded test failures would never reach the parent process.
    auto walk_and_check = [&] {
        std::string problems;
        if (!test_walk_full(*client_)) problems += "the walk failed\n";
        if (test_tree_paths(workspace()) != std::vector<std::string>{"a.txt"})
            problems += test_rows_text(test_tree_rows(workspace()));
        if (!warned("Leaving " + path("locked/") + " out of the workspace, it cannot be listed (Permission denied)"))
            problems += log_.text();
        return problems + test_check_tree(*client_);
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(walk_and_check(), "");
    } else {
        // The superuser lists every folder: the walk runs in a child that has become an ordinary user.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on every path, so no destructor runs in it and the
        // temporary folder stays in place for the parent. Exit code 2 means that the change of
        // user failed, 1 that the walk had problems.
        if (child == 0) {
            // The group is changed first: after setuid the process no longer has the right to
            // change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const std::string problems = walk_and_check();
            std::fputs(problems.c_str(), stderr);
            ::_exit(problems.empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::chmod(path("locked").c_str(), 0755);
}

TEST_F(Reconcile_Test, LinksBackUpTheTreeAreNotWalkedAgain) {
    write("a.txt", "a");
    write("d/b.txt", "b");
    // Leads to the root from the root, and the next link leads there from d/. Followed, either
    // would start the same walk again one level deeper, over and over.
    ASSERT_EQ(::symlink(".", path("loop").c_str()), 0);
    ASSERT_EQ(::symlink("..", path("d/back").c_str()), 0);
    ASSERT_EQ(::symlink("../d", path("d/again").c_str()), 0);  // links to itself through its parent
    ASSERT_TRUE(walk());
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"d/", "d/b.txt", "a.txt"}));
    for (const char *folder : {"loop/", "d/back/", "d/again/"})
        EXPECT_TRUE(warned("Leaving " + path(folder) + " out of the workspace, it links back to a folder that contains it"))
            << folder << "\n"
            << log_.text();
    // A link to a folder elsewhere in the tree, not above it, is followed.
    ASSERT_EQ(::symlink("d", path("alias").c_str()), 0);
    ASSERT_TRUE(walk());
    EXPECT_NE(file("alias/b.txt"), nullptr);
}

TEST_F(Reconcile_Test, LinksOutOfTheWorkspaceAreNeitherWalkedNorListed) {
    // Beside the workspace: a folder with a secret, and a sibling whose name begins with the workspace's.
    const std::string outside = dir_.path() + "outside/";
    test_write(outside + "secret.txt", "secret");
    test_write(outside + "sub/deep.txt", "deep");
    // ws2 begins with the letters of ws, so a comparison of path prefixes that ignored the
    // separator would take it for a part of the workspace.
    test_write(dir_.path() + "ws2/near.txt", "near");
    write("a.txt", "a");
    write("d/b.txt", "b");
    write(".kez_ignore", "ignored/\n");
    ASSERT_TRUE(kez_workspace_load_ignore(workspace()));
    // The warnings name the resolved target. The temporary folder may itself be reached through a
    // link, so the expected paths are resolved as well.
    const std::string real_outside = std::filesystem::canonical(outside).string();
    const struct {
        const char *link;
        std::string target;
        std::string warned;  // the link as the warning names it ("/" for a folder); empty: no warning
        std::string real_target;
    } links[] = {
        {"ext", "../outside", "ext/", real_outside},
        {"secret.txt", "../outside/secret.txt", "secret.txt", real_outside + "/secret.txt"},
        {"up", "..", "up/", std::filesystem::canonical(dir_.path()).string()},
        {"d/abs", outside + "sub", "d/abs/", real_outside + "/sub"},
        {"d/deep.txt", "../../outside/sub/deep.txt", "d/deep.txt", real_outside + "/sub/deep.txt"},
        {"near", "../ws2", "near/", std::filesystem::canonical(dir_.path() + "ws2").string()},
        {"hop", "ext", "hop/", real_outside},  // a link to a link that leads out
        {"ignored", "../outside", "", ""},     // left out by .kez_ignore: silent
        // Inside the workspace: followed as before.
        {"alias", "d", "", ""},
        {"b-link.txt", "d/b.txt", "", ""},
        {"d/a-link.txt", "../a.txt", "", ""},
    };
    for (const auto &l : links) ASSERT_EQ(::symlink(l.target.c_str(), path(l.link).c_str()), 0) << l.link;
    log_.clear();

    auto outside_warning = [&](const std::string &warned, const std::string &real_target) {
        return "Leaving " + path(warned) + " out of the workspace, it is a symbolic link to " + real_target +
               " outside the workspace; add the line \"" + warned + "\" to .kez_ignore to leave it out without this "
               "warning";
    };
    // Compares whole lines, so a warning that names the wrong target or appears twice is noticed.
    auto count_of = [&](const std::string &line) { return std::count(log_.lines.begin(), log_.lines.end(), line); };
    // The second pass walks over an existing tree and must give the same entries and the same
    // warnings, each once.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(walk());
        EXPECT_EQ(test_tree_paths(workspace()),
                  (std::vector<std::string>{"alias/", "alias/a-link.txt", "alias/b.txt", "d/", "d/a-link.txt",
                                            "d/b.txt", ".kez_ignore", "a.txt", "b-link.txt"}));
        size_t expected_warnings = 0;
        for (const auto &l : links) {
            if (l.warned.empty()) continue;
            EXPECT_EQ(count_of(outside_warning(l.warned, l.real_target)), 1) << l.link << "\n" << log_.text();
            expected_warnings++;
        }
        // The links of d/ are met again through alias/.
        EXPECT_EQ(count_of(outside_warning("alias/abs/", real_outside + "/sub")), 1) << log_.text();
        EXPECT_EQ(count_of(outside_warning("alias/deep.txt", real_outside + "/sub/deep.txt")), 1);
        // Seven links of the table have a warning, and the two met through alias/ make nine.
        EXPECT_EQ(warnings(), expected_warnings + 2) << log_.text();
        log_.clear();
    }

    // Made while the client runs: the path updates leave them out the same way.
    ASSERT_EQ(::symlink("../outside", path("late").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret.txt", path("late.txt").c_str()), 0);
    // Leaving a link out is not a failure: the update returns true and only the warning tells of
    // it.
    EXPECT_TRUE(update("late/", Event::ADDED));
    EXPECT_TRUE(update("late.txt", Event::ADDED));
    // A file replaced by a link out of the workspace loses its entry.
    ASSERT_EQ(::unlink(path("d/b.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside/secret.txt", path("d/b.txt").c_str()), 0);
    // Only d/b.txt gets an event. alias/b.txt and b-link.txt reach the same replaced file, but
    // their entries remain in the list below because no update named them.
    EXPECT_TRUE(update("d/b.txt", Event::MODIFIED));
    EXPECT_EQ(test_tree_paths(workspace()),
              (std::vector<std::string>{"alias/", "alias/a-link.txt", "alias/b.txt", "d/", "d/a-link.txt",
                                        ".kez_ignore", "a.txt", "b-link.txt"}));
    for (const auto &[warned, real_target] : {std::pair<std::string, std::string>{"late/", real_outside},
                                              {"late.txt", real_outside + "/secret.txt"},
                                              {"d/b.txt", real_outside + "/secret.txt"}})
        EXPECT_EQ(count_of(outside_warning(warned, real_target)), 1) << warned << "\n" << log_.text();
    // One warning per update; the log was cleared at the end of the last pass.
    EXPECT_EQ(warnings(), 3u) << log_.text();
}

TEST_F(Reconcile_Test, NamesEqualButForLetterCaseKeepOnlyTheSmallest) {
    // Both names can exist only on a file system that distinguishes letter case. The contents have
    // different lengths, 5 and 6 bytes, so a size tells which file an entry stands for.
    write("Makefile", "upper");
    write("makefile", "lower!");
    write("d/Same/a.txt", "a");
    write("d/same/b.txt", "b");
    ASSERT_TRUE(walk());
    // Smallest means first in byte order: capital letters sort before small ones, so Makefile wins
    // over makefile and d/Same/ over d/same/.
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"d/", "d/Same/", "d/Same/a.txt", "Makefile"}));
    EXPECT_TRUE(warned("Leaving " + path("makefile") + " out of the workspace, its name differs from " +
                       path("Makefile") + " only in letter case"))
        << log_.text();
    EXPECT_TRUE(warned("Leaving " + path("d/same/") + " out of the workspace, its name differs from " +
                       path("d/Same/") + " only in letter case"));
    // Asked for in lower case, the lookup finds the entry of Makefile with its 5 bytes.
    EXPECT_EQ(file("makefile")->fs_data.size, 5);
    // Destroyed and built again, the tree is as sound.
    ASSERT_TRUE(walk());
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"d/", "d/Same/", "d/Same/a.txt", "Makefile"}));

    // Updates of the names sharing the key settle on the one kept.
    write("makefile", "changed more");
    // The event names the file that was left out. It must not take over the entry, which keeps the
    // spelling and size of Makefile.
    ASSERT_TRUE(update("makefile", Event::MODIFIED));
    EXPECT_EQ(file("Makefile")->relative_path, "Makefile");
    EXPECT_EQ(file("Makefile")->fs_data.size, 5);
    ASSERT_EQ(::unlink(path("Makefile").c_str()), 0);
    // With the kept file gone, the update has to look for another name with the same key, and
    // makefile with its 12 bytes takes the place.
    ASSERT_TRUE(update("Makefile", Event::REMOVED));
    ASSERT_NE(file("makefile"), nullptr);
    EXPECT_EQ(file("makefile")->relative_path, "makefile");
    EXPECT_EQ(file("makefile")->fs_data.size, 12);
    write("MAKEFILE", "smallest");
    // MAKEFILE sorts before makefile, so a newly added name can also displace the one that holds
    // the entry.
    ASSERT_TRUE(update("MAKEFILE", Event::ADDED));
    EXPECT_EQ(file("makefile")->relative_path, "MAKEFILE");
    EXPECT_EQ(file("makefile")->fs_data.size, 8);
}

TEST_F(Reconcile_Test, NamesBeyondAsciiTakeTheirKeysFromTheFullMapping) {
    // The literal is split before e.txt because e is a hexadecimal digit and would otherwise be
    // read as part of the \x escape. The same goes for the b further down.
    write("\xC3\x84rger/Stra\xC3\x9F" "e.txt", "1");  // Ärger/Straße.txt
    write("\xC3\xA4rger/x.txt", "22");               // ärger/: the same key as Ärger/
    write("\xE1\xBA\x9E.txt", "333");                // ẞ.txt: its key is ß.txt, three bytes shorter
    write("\xC3\x9F.txt", "4444");                    // ß.txt
    write("a\xC0\xAF" "b", "5");                       // folds to "a/b": it would name an entry of folder a/
    ASSERT_TRUE(walk());
    // Byte order decides here too: C3 84 comes before C3 A4, and C3 9F before E1 BA 9E. So ärger/
    // is left out along with its x.txt, and ẞ.txt gives way to ß.txt.
    EXPECT_EQ(test_tree_paths(workspace()), (std::vector<std::string>{"\xC3\x84rger/", "\xC3\x84rger/Stra\xC3\x9F" "e.txt",
                                                                      "\xC3\x9F.txt"}));
    // Mixes small ä with capitals elsewhere, so the lookup must fold the letter beyond ASCII just
    // like the others.
    EXPECT_EQ(file("\xC3\xA4RGER/STRA\xC3\x9F" "E.TXT")->fs_data.size, 1);
    EXPECT_TRUE(warned("Leaving " + path("\xE1\xBA\x9E.txt") + " out of the workspace, its name differs from " +
                       path("\xC3\x9F.txt") + " only in letter case"))
        << log_.text();
    EXPECT_TRUE(warned("Leaving " + path("a\xC0\xAF" "b") + " out of the workspace, its name is not valid UTF-8"));
}

TEST_F(Reconcile_Test, ARootThatFailsOnceKeepsTheChangelistsAsTheyWere) {
    write("a.txt", "a");
    ws_.commit(*client_, {"a.txt"});
    write("a.txt", "changed");
    write("new.txt", "n");
    ASSERT_TRUE(walk());
    test_hash_listed(*client_);
    Kez_Workspace_Changelist *second = kez_workspace_create_changelist(workspace(), false);
    second->comment = "second";
    // Puts new.txt in a changelist other than the one a.txt is in, so that a loss of the
    // assignment would show.
    kez_workspace_move_to_changelist(workspace(), *second, *file("new.txt"), false);
    ASSERT_TRUE(kez_workspace_save_changelists(*client_));
    const std::string saved = workspace().branch_path + "ws_changelists.db";
    const std::string before = read_file(saved);

    // Writes each changelist as its id, comment and files in one string, so that ids, order and
    // membership are all compared at once.
    auto ids = [&](Kez_Client &client) {
        std::vector<std::string> out;
        for (const Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) {
            std::string files;
            for (Flat_Array_Locator id : ws_cl.files) files += tprint(" %", get(client.workspace, id)->relative_path);
            out.push_back(tprint("%:%%", ws_cl.id, ws_cl.comment, files));
        }
        return out;
    };
    const std::vector<std::string> expected = ids(*client_);
    ASSERT_EQ(expected.size(), 2u);

    // The same client: its tree goes with the failed walk, and the next walk is a first one again.
    const std::string away = dir_.path() + "away";
    // Moving the whole folder aside makes the root unreadable without deleting anything. A walk
    // that took this for an empty workspace would drop the files from their changelists.
    ASSERT_EQ(std::rename(ws_.root().c_str(), away.c_str()), 0);
    EXPECT_FALSE(test_walk_full(*client_));
    EXPECT_FALSE(is_valid(workspace().ws_file_db.root_id));
    ASSERT_EQ(std::rename(away.c_str(), ws_.root().c_str()), 0);
    ASSERT_TRUE(walk());
    EXPECT_EQ(ids(*client_), expected);
    // Saving after the recovery must not write a reduced set over the good one; the file has to be
    // as long as before.
    ASSERT_TRUE(kez_workspace_save_changelists(*client_));
    EXPECT_EQ(read_file(saved).size(), before.size()) << before << "\n----\n" << read_file(saved);

    // A new client whose very first walk fails: the changelists it could not read are read by the next one.
    client_ = ws_.open();
    ASSERT_EQ(std::rename(ws_.root().c_str(), away.c_str()), 0);
    // No tree exists and no changelists have been loaded at this point. The failed attempt must
    // not count as the first walk, or the next one would go on with empty changelists.
    EXPECT_FALSE(test_walk_full(*client_));
    ASSERT_EQ(std::rename(away.c_str(), ws_.root().c_str()), 0);
    ASSERT_TRUE(walk());
    EXPECT_EQ(ids(*client_), expected);
}

} // namespace
