// End to end: the per-user application folder that the real kez-cli sets up in a temporary HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The length is passed because the text holds zero bytes: built from the literal alone, the string
// would end at the first of them.
const std::string EMPTY_LOGIN_DB = std::string("dvb\x09\0\0\0\0\0\0\0\0\0\0\0", 15);

// A path that cannot be examined gives 0, so comparing with 0700 also checks that it exists. The
// mask keeps the set-id and sticky bits, so an extra one of those fails the comparison as well.
mode_t mode_of(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// HOME as a shell sets it, without a final '/' (the folder path is "$HOME/<name>/").
std::string home_variable(const Temp_Dir &home) {
    // Relies on the temporary directory's path ending in "/", which is the character removed.
    std::string path = home.path();
    path.pop_back();
    return "HOME=" + path;
}

bool is_folder(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own empty HOME and a
// separate work directory.
class App_Folder : public testing::Test {
protected:
    Run_Result kez(const std::vector<std::string> &args) {
        return run_kez(args, work_.path(), {home_variable(home_)});
    }
    // The result ends in "/", so file names can be appended directly.
    std::string folder(const std::string &name = "Kez-Vcs") const { return home_.path() + name + "/"; }

    Temp_Dir home_;
    Temp_Dir work_;
};

// The folder has to be set up whatever the outcome of the command: an unknown word exits with 2
// and "gui" with 1, yet both must leave the same files as a successful run.
TEST_F(App_Folder, ClientWordsSetUpTheFolder) {
    struct Case {
        std::vector<std::string> args;
        std::string folder_name;
        int exit_status;
    };
    // `folder_name` is the expected place below HOME. The cases fix that the first of two
    // -app_folder options wins, that a missing or empty value falls back to the default name, and
    // that an absolute value is appended to HOME like any other.
    const Case cases[] = {
        {{"git-import"}, "Kez-Vcs", 0},
        {{"no-such-word"}, "Kez-Vcs", 2},
        {{"gui"}, "Kez-Vcs", 1},
        {{"git-import", "-app_folder", "work"}, "work", 0},
        {{"GIT-IMPORT-LIST", "-app_folder", "nested/deeper", "-app_folder", "second"}, "nested/deeper", 0},
        {{"git-import", "-app_folder", "/abs"}, "/abs", 0},  // still inside HOME
        {{"git-import", "-app_folder", ""}, "Kez-Vcs", 0},
        {{"git-import", "-app_folder"}, "Kez-Vcs", 0},
    };
    for (const Case &c : cases) {
        // The arguments are quoted in failure messages so that an empty one remains visible.
        std::string name;
        for (const std::string &arg : c.args) name += "'" + arg + "' ";
        // A new HOME per case, in place of the fixture's, keeps a folder made by an earlier case
        // from satisfying the checks.
        Temp_Dir home;
        Run_Result run = run_kez(c.args, work_.path(), {home_variable(home)});
        EXPECT_EQ(c.exit_status, run.exit_status) << name << run.output;
        const std::string app_folder = home.path() + c.folder_name + "/";
        EXPECT_EQ(0700u, mode_of(app_folder)) << name;
        EXPECT_EQ(0700u, mode_of(app_folder + "crashdumps/")) << name;
        EXPECT_TRUE(is_folder(app_folder + "crashdumps/")) << name;
        // Position 0 means the file starts with this text. The next check accepts its line
        // anywhere, so other preferences may surround it.
        EXPECT_EQ(0u, read_file(app_folder + "preferences.ini").find("dv = 9\npreferences\n")) << name;
        EXPECT_NE(std::string::npos, read_file(app_folder + "preferences.ini").find(" no_commit = 9:#nocommit\n"))
            << name;
        // No saved logins yet: nothing is written for them at start.
        EXPECT_FALSE(file_exists(app_folder + "kez_login.db")) << name;
        // A chosen name must replace the default folder, not add a second one beside it.
        if (c.folder_name != "Kez-Vcs") {
            EXPECT_FALSE(file_exists(home.path() + "Kez-Vcs")) << name;
        }
    }
}

// Help must succeed without creating either the default folder or the one named by the option.
TEST_F(App_Folder, HelpReadsNoFolder) {
    Run_Result run = kez({"help", "-app_folder", "work"});
    EXPECT_EQ(0, run.exit_status);
    EXPECT_FALSE(file_exists(folder()));
    EXPECT_FALSE(file_exists(folder("work")));
}

TEST_F(App_Folder, ExistingPreferencesAreKept) {
    ASSERT_EQ(0, mkdir(folder().c_str(), 0755));
    // mkdir applies the umask, which under 022 would turn 0777 into 0755. The explicit chmod makes
    // the starting modes certain, so the narrowing checked below really has something to remove.
    ASSERT_EQ(0, chmod(folder().c_str(), 0755));
    ASSERT_EQ(0, mkdir((folder() + "crashdumps").c_str(), 0777));
    ASSERT_EQ(0, chmod((folder() + "crashdumps").c_str(), 0777));
    // The value differs from the default "#nocommit", so a file rewritten with defaults would be
    // noticed.
    const std::string preferences = "dv = 9\npreferences\n no_commit = 6:#local\n";
    write_file(folder() + "preferences.ini", preferences);
    write_file(folder() + "kez_login.db", EMPTY_LOGIN_DB);
    ASSERT_EQ(0, chmod((folder() + "kez_login.db").c_str(), 0644));
    Run_Result run = kez({"git-import"});
    EXPECT_EQ(0, run.exit_status);
    // Compared as a whole: a file already at the current data version must not be rewritten, not
    // even to add missing preferences.
    EXPECT_EQ(preferences, read_file(folder() + "preferences.ini"));
    // Existing folders and saved logins of the user's are narrowed to their owner; their contents stay.
    EXPECT_EQ(0700u, mode_of(folder()));
    EXPECT_EQ(0700u, mode_of(folder() + "crashdumps/"));
    EXPECT_EQ(0600u, mode_of(folder() + "kez_login.db"));
    EXPECT_EQ(EMPTY_LOGIN_DB, read_file(folder() + "kez_login.db"));
}

TEST_F(App_Folder, TooOldPreferencesAbortTheLaunch) {
    const std::string abort_line_end =
        "which Kez 1.1.3 cannot upgrade from. Please launch the server with an earlier version before launching with "
        "this version:\n";
    // The table between the two error lines is logged at DEBUG, so it shows on standard output.
    const std::string table =
        "  data version 2: 0.5.1\n"
        "  data version 3: 0.6.0\n"
        "  data version 4: 0.7.0\n"
        "  data version 5: 0.9.8\n"
        "  data version 6: 0.9.9\n"
        "  data version 7: 0.10.0.rc-1\n"
        "  data version 8: 1.0.0.rc-1\n";
    const std::string sorry_line =
        "Sorry for the inconvenience but we don't want to keep legacy data formats poluting the core for too long.\n";
    // `version_text` is the version the error must name. Version 7 lies just below 8, which is
    // still upgraded, and a file without a "dv" line counts as version 0.
    struct Case {
        std::string content;
        std::string version_text;
    };
    const Case cases[] = {
        {"dv = 7\npreferences\n", "7"},
        {"preferences\n no_commit = 0:\n", "0"},  // no header
    };
    // Both cases share this folder. Each writes its own preferences file before the run, so
    // nothing carries over from the case before.
    ASSERT_EQ(0, mkdir(folder("work").c_str(), 0700));
    for (const Case &c : cases) {
        write_file(folder("work") + "preferences.ini", c.content);
        Run_Result run = kez({"git-import", "-app_folder", "work"});
        EXPECT_EQ(1, run.exit_status) << c.content;
        // All of the error output is compared, so the message must name the folder as given in the
        // option and nothing else may be printed there.
        EXPECT_EQ("Aborting the launch of the client at work which has data version " + c.version_text + ", " +
                      abort_line_end + sorry_line,
                  run.errors);
        EXPECT_EQ(table, run.output);
        // An aborted launch must leave the file as it was, since the message sends the user to an
        // earlier version that still has to read it.
        EXPECT_EQ(c.content, read_file(folder("work") + "preferences.ini"));
    }
}

TEST_F(App_Folder, DataVersion8FilesAreUpgraded) {
    ASSERT_EQ(0, mkdir(folder().c_str(), 0700));
    write_file(folder() + "preferences.ini", "dv = 8\npreferences\n no_commit = 4:#old\n");
    // The length of 24 is 15 bytes up to the text plus the 9 of "old login". It is needed because
    // of the zero bytes in between.
    write_file(folder() + "kez_login.db", std::string("dvb\x08\0\0\0\x01\0\0\0\0\0\0\0old login", 24));
    chmod((folder() + "kez_login.db").c_str(), 0644);
    Run_Result run = kez({"git-import"});
    EXPECT_EQ(0, run.exit_status);
    // The whole output is compared, which also fixes the order: preferences are upgraded before
    // the saved logins, and both before the command prints its own text.
    EXPECT_EQ("Loaded file " + folder() + "preferences.ini and upgraded it from data version 8 to 9\n"
              "Loaded file " + folder() + "kez_login.db and upgraded it from data version 8 to 9\n"
              "Currently the git-import cli command has been disabled for now. Please try using the importer via GUI, "
              "it's much better and easier to use.\n",
              run.output);
    const std::string preferences = read_file(folder() + "preferences.ini");
    EXPECT_EQ(0u, preferences.find("dv = 9\npreferences\n")) << preferences;
    // The user's own value survives the upgrade. Only the start and this line are checked, because
    // the upgraded file may hold further preferences.
    EXPECT_NE(std::string::npos, preferences.find(" no_commit = 4:#old\n")) << preferences;
    // Unlike preferences, saved logins are not carried over: the upgraded file is an empty one of
    // version 9, and its mode is narrowed from 0644.
    EXPECT_EQ(EMPTY_LOGIN_DB, read_file(folder() + "kez_login.db"));
    EXPECT_EQ(0600u, mode_of(folder() + "kez_login.db"));
}

// "gui" sets up the application folder like the other words but must stop before the saved logins.
// A version 8 file shows this, since loading it would upgrade it.
TEST_F(App_Folder, GuiDoesNotTouchSavedLogins) {
    ASSERT_EQ(0, mkdir(folder().c_str(), 0700));
    const std::string old_logins = std::string("dvb\x08\0\0\0", 7);
    write_file(folder() + "kez_login.db", old_logins);
    Run_Result run = kez({"gui"});
    EXPECT_EQ(1, run.exit_status);
    EXPECT_EQ("GUI is not included in this binary.\n", run.errors);
    // Empty output confirms that no file was reported as loaded and upgraded.
    EXPECT_EQ("", run.output);
    EXPECT_EQ(old_logins, read_file(folder() + "kez_login.db"));
}

} // namespace
