// The workspace's ignore and lock lists: the ignore verdict and the lock test over ordered entries, the loaders of
// `.kez_ignore` and `.kez_locks` on real files, appending an ignore line, and the default files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using I = Kez_Ignore;

// Replaces the whole list and keeps the given order, because the verdict depends on it. The fatal
// assertion returns only from this helper, not from the calling test, so a line that gives no
// entry leaves a shorter list behind and the test goes on with it. Each line passed in must
// therefore parse to an entry; blank or comment-only text does not belong here.
void set_entries(std::vector<Kez_Path_Match_Entry> &entries, std::initializer_list<const char *> lines) {
    entries.clear();
    for (const char *line : lines) {
        Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(line);
        ASSERT_TRUE(parsed.ok) << line;
        entries.push_back(std::move(parsed.entry));
    }
}

// The table calls the `_norm` form directly, so its entries and paths are all written in lower
// case already. A folder path is marked by its trailing slash, and the empty path stands for the
// workspace folder itself.
TEST(Ignore_Verdict, OrderedEntriesDecideEachPath) {
    // Each list refers to an array that lives as long as `cases` only because it is written in
    // braces inside that initialiser. Building a Case elsewhere and copying it in would copy the
    // reference but not extend the array's life.
    struct Case {
        std::initializer_list<const char *> lines;
        const char *path;
        Kez_Ignore expected;
    };
    const Case cases[] = {
        // The metadata folders, whatever the entries say.
        {{}, ".kez/workspace.cfg", I::IGNORED},
        {{"*", "!.kez/*", "!.kez/workspace.cfg"}, ".kez/workspace.cfg", I::IGNORED},
        {{"!.kez_server/*"}, ".kez_server/data/project.db", I::IGNORED},
        {{}, ".kez_ignore", I::NOT_IGNORED},
        {{}, "src/a.cpp", I::NOT_IGNORED},
        // An entry without a star names its paths exactly: no later exception brings one back.
        {{"build/", "!build/keep.txt"}, "build/keep.txt", I::IGNORED},
        {{"build/", "!build/keep.txt"}, "build/", I::IGNORED},
        {{"build/*", "!build/keep.txt"}, "build/keep.txt", I::NOT_IGNORED},
        {{"build/*", "!build/keep.txt"}, "build/other.txt", I::IGNORED},
        {{"build/*", "!build/keep.txt"}, "build/", I::NOT_IGNORED},
        // Everything ignored, one folder's content brought back.
        {{"*", "!src/*"}, "", I::NOT_IGNORED},
        {{"*", "!src/*"}, "src/", I::IGNORED_BUT_CHILD_MAY_NOT_BE},
        {{"*", "!src/*"}, "src/a.txt", I::NOT_IGNORED},
        {{"*", "!src/*"}, "docs/a.txt", I::IGNORED},
        {{"*"}, "a/", I::IGNORED},
        // A later plain entry ignores again what an exception brought back.
        {{"images/*.png", "!images/logo.png", "images/logo.png"}, "images/logo.png", I::IGNORED},
        {{"images/*.png", "!images/logo.png", "images/logo.png"}, "images/a.png", I::IGNORED},
        {{"images/*.png", "!images/logo.png"}, "images/logo.png", I::NOT_IGNORED},
        {{"images/*.png", "!images/logo.png"}, "images/sub/", I::NOT_IGNORED},
        // An exception that may hold below a folder keeps the folder eligible; plain entries are passed over while
        // the path is ignored, so only a bring-back and a new match clear that.
        {{"*", "!images/*.png"}, "images/sub/", I::IGNORED_BUT_CHILD_MAY_NOT_BE},
        {{"*", "!images/*.png", "images/*"}, "images/sub/", I::IGNORED_BUT_CHILD_MAY_NOT_BE},
        {{"*", "!images/*.png", "!images/", "images/*"}, "images/sub/", I::IGNORED},
    };
    for (const Case &c : cases) {
        Kez_Workspace workspace;
        set_entries(workspace.ws_file_db.ignore_entries, c.lines);
        // Several cases share a path and differ only in their entries, so the failure message
        // needs the joined list to tell which case broke.
        std::string lines;
        for (const char *line : c.lines) lines += std::string(line) + " | ";
        const Kez_Ignore verdict = kez_workspace_get_ignore_relative_path_norm(workspace, c.path);
        EXPECT_EQ(verdict, c.expected) << lines << "path " << c.path << ": " << format_enum_name(verdict);
    }
}

TEST(Ignore_Verdict, RelativeAndFullPathForms) {
    Kez_Workspace workspace;
    workspace.path = "/w/Work/";
    set_entries(workspace.ws_file_db.ignore_entries, {"Build/*"});
    EXPECT_EQ(kez_workspace_get_ignore_relative_path(workspace, "BUILD/Out.o"), I::IGNORED);
    EXPECT_EQ(kez_workspace_get_ignore_full_path(workspace, "/w/Work/BUILD/Out.o"), I::IGNORED);
    EXPECT_EQ(kez_workspace_get_ignore_full_path(workspace, "/w/Work/src/main.c"), I::NOT_IGNORED);
    // The workspace folder itself leaves an empty relative path, which is valid and not ignored.
    EXPECT_EQ(kez_workspace_get_ignore_full_path(workspace, "/w/Work/"), I::NOT_IGNORED);
    Log_Capture log;
    // `/w` lies above the workspace, so there is no relative path to judge. The call logs one
    // assertion and falls back to NOT_IGNORED; the capture is declared after the valid calls so
    // that the count belongs to this one.
    EXPECT_EQ(kez_workspace_get_ignore_full_path(workspace, "/w"), I::NOT_IGNORED);
    EXPECT_EQ(log.assertions(), 1);
}

TEST(Lock_Test, EveryPartHoldsOnTheWholePath) {
    struct Case {
        std::initializer_list<const char *> lines;
        const char *path;
        bool expected;
    };
    const Case cases[] = {
        {{"a*b"}, "ab", true},
        {{"a*b"}, "axb", true},
        {{"a*b"}, "a/b", true},
        {{"a*b"}, "ba", false},
        {{"a*b"}, "abc", false},
        {{"*.psd", "!art/*"}, "art/x.psd", false},
        {{"*.psd", "!art/*"}, "ui/x.psd", true},
        {{"*.psd", "!art/*", "art/keep/*"}, "art/keep/x.psd", true},
        {{"!*.psd"}, "ui/x.psd", false},
        {{"*"}, "any/file.txt", true},
        {{"art/hero.psd"}, "art/hero.psd", true},
        {{"art/"}, "art/hero.psd", false},  // no folder rule: EQUAL is the whole path
        {{}, "ui/x.psd", false},
    };
    for (const Case &c : cases) {
        Kez_Workspace workspace;
        set_entries(workspace.ws_file_db.lock_entries, c.lines);
        EXPECT_EQ(kez_ws_file_db_requires_lock(workspace, c.path), c.expected) << c.path;
    }
    // For an empty path only the logged assertion is checked; the returned value is left open.
    Log_Capture log;
    Kez_Workspace workspace;
    kez_ws_file_db_requires_lock(workspace, "");
    EXPECT_EQ(log.assertions(), 1);
}

// Gives each test its own folder and client. Declaration order matters: `client_` comes before
// `workspace_`, which refers into it, and `dir_` comes first so that the folder is destroyed after
// the client.
class Pattern_Files : public ::testing::Test {
protected:
    void SetUp() override { client_.workspace.path = dir_.path(); }

    // The file name is appended directly, so the folder path must end in a slash.
    std::string ignore_path() const { return dir_.path() + ".kez_ignore"; }
    std::string locks_path() const { return dir_.path() + ".kez_locks"; }
    Kez_Workspace_File_Db &db() { return client_.workspace.ws_file_db; }

    Temp_Dir dir_;
    Kez_Client client_;
    Kez_Workspace &workspace_ = client_.workspace;
};

TEST_F(Pattern_Files, DefaultIgnoreFileOnRealLookingPaths) {
    kez_workspace_create_default_ignore(workspace_);
    ASSERT_TRUE(kez_workspace_load_ignore(workspace_));
    // Many rows come in pairs that probe both sides of a rule: `libfoo.exp` is ignored under
    // `Engine/Binaries/Linux/` but kept under `Engine/Binaries/ThirdParty/`. The folder
    // `Engine/Binaries/Win64/` must stay not ignored, since some files below it are kept.
    struct Case {
        const char *path;
        Kez_Ignore expected;
    } cases[] = {
        {".git/", I::IGNORED},
        {"tools/.git/config", I::IGNORED},
        {"Game.sln", I::NOT_IGNORED},
        {"UE5.sln", I::IGNORED},
        {"Source/Game/Player.cpp", I::NOT_IGNORED},
        {"Game/Saved/Logs/Game.log", I::IGNORED},
        {"Game/Intermediate/", I::IGNORED},
        {"Engine/Binaries/Win64/", I::NOT_IGNORED},
        {"Engine/Binaries/Win64/UnrealEditor.dll", I::IGNORED},
        {"Engine/Binaries/Win64/zen.exe", I::NOT_IGNORED},
        {"Engine/Binaries/Win64/UnrealVersionSelector-Win64-Shipping.exe", I::NOT_IGNORED},
        {"Engine/Binaries/Win64/UnrealBuildAccelerator/x64/uba.dll", I::NOT_IGNORED},
        {"Engine/Binaries/Linux/libfoo.exp", I::IGNORED},
        {"Engine/Binaries/ThirdParty/libfoo.exp", I::NOT_IGNORED},
        {"Engine/DerivedDataCache/a.ddp", I::IGNORED},
        {"Library/ShaderCache/x.bin", I::IGNORED},
        {"Assets/Player.cs", I::NOT_IGNORED},
        {"Assets/.DS_Store", I::IGNORED},
        {"scripts/__pycache__/", I::IGNORED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kez_workspace_get_ignore_relative_path(workspace_, c.path), c.expected) << c.path;
}

TEST_F(Pattern_Files, IgnoreFileReloadKeepsUnchangedEntriesAndSurvivesUnreadableFiles) {
    // One text covers a trailing comment, CRLF endings, an empty line and a last line without a
    // line feed. It must give exactly three entries: `build/`, `*.tmp` and `!keep.tmp`.
    write_file(ignore_path(), "Build/   # output\r\n\r\n*.tmp\n!keep.tmp");
    Log_Capture log;
    ASSERT_TRUE(kez_workspace_load_ignore(workspace_));
    ASSERT_EQ(db().ignore_entries.size(), 3u);
    EXPECT_EQ(db().ignore_entries[0].line, "build/");
    EXPECT_EQ(db().ignore_entries[2].line, "!keep.tmp");
    // The address of the list's storage serves as its identity: a reload that swapped in a newly
    // built list would show a different one, even with equal contents.
    const Kez_Path_Match_Entry *entries = db().ignore_entries.data();

    // Other comments, case and blanks: the same entries, so the very same objects stay.
    write_file(ignore_path(), "# header\nbuild/\n*.TMP   \n\n!keep.tmp\n");
    ASSERT_TRUE(kez_workspace_load_ignore(workspace_));
    EXPECT_EQ(db().ignore_entries.data(), entries);
    EXPECT_EQ(db().ignore_entries[0].line, "build/") << "the old line stays with the old entry";

    const std::string unreadable_warning =
        "Ignore file exists, but we weren't able to reload it. Will retry in a bit...";
    if (geteuid() != 0) {  // root reads whatever the mode says
        write_file(ignore_path(), "other/\n");
        // With mode 0 the file still exists but cannot be opened. That must count as a failed
        // reload that keeps the loaded entries, not as an empty file, which would stop ignoring
        // everything.
        chmod(ignore_path().c_str(), 0);
        EXPECT_FALSE(kez_workspace_load_ignore(workspace_));
        EXPECT_TRUE(log.has(Kez_Log_Level::WARN, unreadable_warning)) << log.text();
        EXPECT_EQ(db().ignore_entries.data(), entries);
        chmod(ignore_path().c_str(), 0644);
    }
    // Drops the warning from the permission step, so the next match can only come from the FIFO.
    log.clear();
    ASSERT_EQ(unlink(ignore_path().c_str()), 0);
    // Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
    // the test here.
    ASSERT_EQ(mkfifo(ignore_path().c_str(), 0644), 0);  // must neither block nor count as empty
    EXPECT_FALSE(kez_workspace_load_ignore(workspace_));
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN, unreadable_warning)) << log.text();
    EXPECT_EQ(db().ignore_entries.size(), 3u);

    // A missing file, unlike an unreadable one, is a valid state: the load succeeds and the list
    // is emptied.
    ASSERT_EQ(unlink(ignore_path().c_str()), 0);
    EXPECT_TRUE(kez_workspace_load_ignore(workspace_));
    EXPECT_TRUE(db().ignore_entries.empty());
}

TEST_F(Pattern_Files, LockFileIsReparsedOnlyWhenItsSizeOrTimeChanges) {
    // Pins the time to a whole second, so the test controls whether it changes and does not depend
    // on how fast the writes follow each other. The assertion inside returns only from the lambda.
    auto set_mtime = [&](time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, locks_path().c_str(), times, 0), 0);
    };
    // Gives an empty string for an empty list, so a failed load shows up as a mismatch instead of
    // an out-of-range access.
    auto first_line = [&] { return db().lock_entries.empty() ? std::string() : db().lock_entries[0].line; };

    kez_ws_file_db_load_locks(workspace_);
    EXPECT_TRUE(db().lock_entries.empty());
    // Default file information is the recorded state for no lock file.
    EXPECT_EQ(db().locks_file_info, Kez_OS_File_Info{});

    write_file(locks_path(), "*.psd\n*.png\n");
    set_mtime(1'000'000'000);
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_EQ(first_line(), "*.psd");
    EXPECT_EQ(db().lock_entries.size(), 2u);
    // Two lines of six bytes each, counting their line feeds. The rewrite below also has 12 bytes,
    // which is what lets the change go unnoticed until the time moves.
    EXPECT_EQ(db().locks_file_info.size, 12);

    // Same size and time: not read again, even though the bytes differ.
    write_file(locks_path(), "*.fbx\n*.png\n");
    set_mtime(1'000'000'000);
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_EQ(first_line(), "*.psd");

    set_mtime(1'000'000'001);  // only the time changes
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_EQ(first_line(), "*.fbx");

    write_file(locks_path(), "*.fbx\n*.png\n*.tga\n");  // only the size changes
    set_mtime(1'000'000'001);
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_EQ(db().lock_entries.size(), 3u);

    // Unreadable after a change (something other than a file, which is never waited on): emptied, reported, and
    // retried on the next call.
    ASSERT_EQ(unlink(locks_path().c_str()), 0);
    ASSERT_EQ(mkfifo(locks_path().c_str(), 0644), 0);
    Log_Capture log;
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_TRUE(db().lock_entries.empty());
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to load .kez_locks, the file exists but couldn't be opened"))
        << log.text();
    // The recorded size is still that of the last good load, three lines of six bytes. It
    // therefore keeps differing from what is on disk, and that difference is what makes the next
    // call try again.
    EXPECT_EQ(db().locks_file_info.size, 18) << "the old information stays";
    ASSERT_EQ(unlink(locks_path().c_str()), 0);
    // Six bytes against the recorded 18, so the size alone triggers the load and no time needs to
    // be set.
    write_file(locks_path(), "*.max\n");
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_EQ(first_line(), "*.max");

    // Deleting the file clears both the entries and the recorded information, so a file created
    // later is compared with the default state and not with the deleted one.
    ASSERT_EQ(unlink(locks_path().c_str()), 0);
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_TRUE(db().lock_entries.empty());
    EXPECT_EQ(db().locks_file_info, Kez_OS_File_Info{});
}

// The line is written to the file as given and also added to the loaded list, where it is kept in
// lower case. An absent file and an empty one both get the short header first. A line feed always
// goes before the new line, so a file that already ends in one gains a blank line.
TEST_F(Pattern_Files, AddingAnIgnoreLine) {
    const std::string header(KEZ_DEFAULT_IGNORE_SHORT_HEADER);
    struct Case {
        const char *name;
        const char *before;  // null: no file
        std::string after;
    } cases[] = {
        {"absent", nullptr, header + "\nBuild/*"},
        {"empty", "", header + "\nBuild/*"},
        {"with content", "a.txt", "a.txt\nBuild/*"},
        {"ending in a line feed", "a.txt\n", "a.txt\n\nBuild/*"},
    };
    for (const Case &c : cases) {
        // Both the file and the loaded list carry over from the previous case and must be reset
        // together, or the expected text and the count of one would be wrong.
        unlink(ignore_path().c_str());
        if (c.before) write_file(ignore_path(), c.before);
        db().ignore_entries.clear();
        kez_ws_file_db_add_ignore(workspace_, "Build/*");
        EXPECT_EQ(read_file(ignore_path()), c.after) << c.name;
        ASSERT_EQ(db().ignore_entries.size(), 1u) << c.name;
        EXPECT_EQ(db().ignore_entries[0].line, "build/*");
    }
    struct stat st {};
    stat(ignore_path().c_str(), &st);
    // The write bits for group and others are masked out on both sides, so 0644, 0664 and 0666 all
    // pass, while an execute bit or a missing read bit fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

    // An empty text and a line that gives no entry leave the list alone (the second still reaches the file).
    kez_ws_file_db_add_ignore(workspace_, "");
    kez_ws_file_db_add_ignore(workspace_, "# only a comment");
    EXPECT_EQ(db().ignore_entries.size(), 1u);
    EXPECT_TRUE(read_file(ignore_path()).ends_with("Build/*\n# only a comment"));

    // A file that cannot be opened changes nothing.
    unlink(ignore_path().c_str());
    // A folder cannot be opened for writing even by root, so this failure needs no check of the
    // user, unlike one made with file modes.
    mkdir(ignore_path().c_str(), 0700);
    Log_Capture log;
    kez_ws_file_db_add_ignore(workspace_, "*.log");
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG,
                        "Couldn't add '*.log' ignore entry, failed to open '" + ignore_path() + "' file"))
        << log.text();
    // The list must not gain an entry that the file does not hold, otherwise the two would
    // disagree until the next load.
    EXPECT_EQ(db().ignore_entries.size(), 1u);
}

// A new entry cancels a reconcile in progress and asks for a full one, only when the client watches the folder.
TEST_F(Pattern_Files, AddingAnIgnoreLineRestartsTheReconcile) {
    // The pass without a watcher has to come first, because the watcher set in the second pass
    // stays on the client.
    for (bool with_watcher : {false, true}) {
        SCOPED_TRACE(with_watcher ? "with a watcher" : "without a watcher");
        if (with_watcher) client_.root_file_watcher = std::make_unique<File_Watcher>();
        // The call resets this state, so each pass builds the running reconcile and the pending
        // request again. The request starts as PATHS with the revert flag set so that both a
        // replaced and an untouched request can be recognised.
        client_.state = Kez_Client_State::RECONCILING;
        client_.reconcile_in_progress.state = Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS;
        client_.reconcile_in_progress.reconcile_paths.push_back({dir_.path() + "a.txt", File_Change_Event::MODIFIED});
        client_.reconcile_request = {};
        client_.reconcile_request.type = Kez_Reconcile_Type::PATHS;
        client_.reconcile_request.revert_local_changes = true;
        // The second pass adds the same line again, so a repeated entry must restart the reconcile
        // as well.
        kez_ws_file_db_add_ignore(workspace_, "*.log");
        EXPECT_EQ(client_.state, Kez_Client_State::IDLE);
        EXPECT_EQ(client_.reconcile_in_progress.state, Kez_Client_Reconcile_State::NONE);
        EXPECT_TRUE(client_.reconcile_in_progress.reconcile_paths.empty());
        // With a watcher the pending request is replaced by a FULL one that does not inherit the
        // revert flag. Without one, the running reconcile is still cancelled but the pending
        // request keeps its type and flag.
        EXPECT_EQ(client_.reconcile_request.type, with_watcher ? Kez_Reconcile_Type::FULL : Kez_Reconcile_Type::PATHS);
        EXPECT_EQ(client_.reconcile_request.revert_local_changes, !with_watcher);
    }
}

TEST_F(Pattern_Files, DefaultFilesAreByteExactAndNeverReplaceLoadedEntries) {
    // The overload that takes a path knows nothing of loaded entries and just writes the file; the
    // one that takes the workspace, used further down, checks them first.
    kez_workspace_create_default_ignore(workspace_.path);
    kez_workspace_create_default_locks(workspace_.path);
    const std::string ignore = read_file(ignore_path()), locks = read_file(locks_path());
    // The fixed sizes catch an edit to the default texts themselves, which the comparison with the
    // same constants below would let through.
    EXPECT_EQ(ignore.size(), 2643u);
    EXPECT_EQ(locks.size(), 999u);
    EXPECT_EQ(ignore, KEZ_DEFAULT_IGNORE_TEXT);
    EXPECT_EQ(locks, KEZ_DEFAULT_LOCKS_TEXT);
    EXPECT_TRUE(ignore.starts_with("# Kez ignore file format tries to keep things simple."));
    EXPECT_NE(ignore.find("If you need to use # in your patterns use \\#\n"), std::string::npos);
    EXPECT_TRUE(ignore.ends_with("UserSettings/\n*.unityproj\n\n"));
    EXPECT_EQ(ignore.substr(0, 1036).find("# These are a set"), std::string::npos);
    // The blank after `Unity` is part of the expected bytes, so stripping trailing blanks from the
    // default text breaks this check.
    EXPECT_NE(locks.find("\n# Unity \n*.prefab\n*.unity\n"), std::string::npos);
    EXPECT_TRUE(KEZ_DEFAULT_IGNORE_SHORT_HEADER.ends_with("(i.e. overrides the exclusion)\n\n"));

    // Loading fills both lists, which is the condition for the refusals tested next.
    ASSERT_TRUE(kez_workspace_load_ignore(workspace_));
    kez_ws_file_db_load_locks(workspace_);
    EXPECT_EQ(db().ignore_entries.size(), 55u);
    EXPECT_EQ(db().lock_entries.size(), 27u);
    // The files are changed without a reload, so the lists still hold 55 and 27 entries. The
    // refusal rests on those loaded entries, and the new contents show whether anything was
    // written.
    write_file(ignore_path(), "mine/\n");
    write_file(locks_path(), "*.mine\n");
    Log_Capture log;
    kez_workspace_create_default_ignore(workspace_);
    kez_workspace_create_default_locks(workspace_);
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN, "Cannot create " + ignore_path() +
                                                 ". There's already an existing one with ignore entries."))
        << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN,
                        "Cannot create " + locks_path() + ": There's already an existing one with lock entries."))
        << log.text();
    EXPECT_EQ(read_file(ignore_path()), "mine/\n");
    EXPECT_EQ(read_file(locks_path()), "*.mine\n");

    // Something other than a file at the name is neither written through nor waited on.
    unlink(ignore_path().c_str());
    ASSERT_EQ(mkfifo(ignore_path().c_str(), 0644), 0);
    // The path overload has no loaded entries to stop it, so it gets as far as opening the FIFO. A
    // plain open for writing would wait for a reader; the call must return with an error instead.
    kez_workspace_create_default_ignore(workspace_.path);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to create " + ignore_path() +
                                                  ", please make sure you have space and permissions to write this "
                                                  "file."))
        << log.text();
}

} // namespace
