// The per-user application folder's preferences: defaults, the machine id, detection of tools, the data-version
// gate and the file's round trip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <string>
#include <vector>
#include <xxhash.h>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Runtime/Log.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Pins down what the application starts with on a given machine and what its preferences file
// holds after a load or a save. The probe built here owns its set of paths and stands in for
// looking at the disk, so detection gives the same result everywhere. Tests on the fixture go
// through the global app: they put something in the file's place, or nothing, load or save, then
// compare app->preferences, the captured log and the bytes left on disk. Clearing app->preferences
// before a load shows what the file itself holds.
Kez_Program_Exists programs(std::set<std::string> present) {
    return [present = std::move(present)](std::string_view path) { return present.contains(std::string(path)); };
}

// An application record whose folder is a fresh temporary folder.
class Preferences_File : public testing::Test {
protected:
    // The functions under test work on the global app, so it is pointed at this fixture's own
    // record and temporary folder; the previous pointer is kept to be put back.
    Preferences_File() {
        app_record_.app_data_path = folder_.path();
        app_record_.version = KEZ_VERSION;
        saved_app_ = app;
        app = &app_record_;
    }
    // The destructor body runs before the members are destroyed, so the global stops pointing at
    // app_record_ while that record still exists.
    ~Preferences_File() override { app = saved_app_; }
    std::string path() const { return folder_.path() + "preferences.ini"; }

    Temp_Dir folder_;
    Kez_App app_record_;
    Kez_App *saved_app_ = nullptr;
};

TEST(Preferences, RecordDefaultsAreTheAppsDefaults) {
    Kez_App the_app;
    EXPECT_EQ(1.0f, the_app.preferences.font_scale);
    EXPECT_TRUE(the_app.preferences.optimize_rendering);
    Kez_App_Preferences zero;
    // Set by hand before the comparison, so the equality below speaks for the remaining members:
    // the application's record may differ from a bare Kez_App_Preferences in these two and nowhere
    // else.
    zero.font_scale = 1.0f;
    zero.optimize_rendering = true;
    EXPECT_EQ(zero, the_app.preferences);
    EXPECT_TRUE(the_app.login_db.logins.empty());
    EXPECT_EQ(0, the_app.entity_manager.entities.count());
}

TEST(Preferences, MachineIdDependsOnFolderHostAndProcessors) {
    const uint64_t base = kez_fingerprint_hash_of("/home/u/Kez-Vcs/", "box", 8);
    EXPECT_EQ(base, kez_fingerprint_hash_of("/home/u/Kez-Vcs/", "box", 8));
    // Tokens on servers are bound to this value: the seed and the text form must never change.
    const std::string text = "/home/u/Kez-Vcs/_box_8";
    // The expected value is computed here from scratch, from folder, host and processor count
    // joined by underscores. Comparing two calls of the function would not notice a change that
    // affects both.
    EXPECT_EQ(XXH64(text.data(), text.size(), 0x4b657a5f4d616368ULL), base);
    EXPECT_NE(base, kez_fingerprint_hash_of("/home/u/work/", "box", 8));
    EXPECT_NE(base, kez_fingerprint_hash_of("/home/u/Kez-Vcs/", "Box", 8));
    EXPECT_NE(base, kez_fingerprint_hash_of("/home/u/Kez-Vcs/", "box", 4));

    // Zero-filled and offered one byte short, because gethostname need not terminate a name it
    // truncates; the last byte stays zero either way.
    char host[1024] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    EXPECT_EQ(kez_fingerprint_hash_of("/f/", host, sysconf(_SC_NPROCESSORS_ONLN)), kez_generate_fingerprint_hash("/f/"));
}

TEST(Preferences, DefaultsComeFromTheProgramsFound) {
    const std::string meld_merge = "$remote $base $local --output=$output";
    const std::string bcompare_merge = "$remote $local $base $output -title1=Theirs -title2=Ours -title3=Base";
    struct Case {
        const char *name;
        std::set<std::string> present;
        std::string merge_path, merge_args, diff_args;
        std::vector<std::pair<std::string, std::string>> open_with;  // path, extensions
    };
    // Rows with several candidates settle the order of preference: bcompare beats meld, gedit
    // beats kate and mousepad. In the fifth row five programs give three entries, since ristretto
    // beats feh and ghex beats okteta. The last row has known file names in other folders, so the
    // match is on the whole path.
    const Case cases[] = {
        {"nothing", {}, "", "", "", {}},
        {"meld only", {"/usr/bin/meld"}, "/usr/bin/meld", meld_merge, "$remote $local", {}},
        {"bcompare before meld", {"/usr/bin/meld", "/usr/bin/bcompare"}, "/usr/bin/bcompare", bcompare_merge,
         "$remote $local", {}},
        {"first text editor in the list wins", {"/usr/bin/kate", "/usr/bin/gedit", "/usr/bin/mousepad"}, "", "", "",
         {{"/usr/bin/gedit", "[text]"}}},
        {"one entry per kind, in kind order",
         {"/usr/bin/okteta", "/usr/bin/feh", "/usr/bin/ristretto", "/usr/bin/subl", "/usr/bin/ghex"}, "", "", "",
         {{"/usr/bin/subl", "[text]"}, {"/usr/bin/ristretto", "[image]"}, {"/usr/bin/ghex", "[binary]"}}},
        {"programs elsewhere do not count", {"/usr/local/bin/meld", "/bin/feh"}, "", "", "", {}},
    };
    for (const Case &c : cases) {
        Kez_App_Preferences p = kez_app_detect_default_preferences(programs(c.present));
        EXPECT_EQ(c.merge_path, p.merge_app_path) << c.name;
        EXPECT_EQ(c.merge_args, p.merge_app_args) << c.name;
        EXPECT_EQ(c.diff_args, p.diff_app_args) << c.name;
        // Fatal on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(c.open_with.size(), p.open_with_entries.size()) << c.name;
        for (size_t i = 0; i < c.open_with.size(); i++) {
            EXPECT_EQ("", p.open_with_entries[i].name) << c.name;
            EXPECT_EQ(c.open_with[i].first, p.open_with_entries[i].path) << c.name;
            EXPECT_EQ("", p.open_with_entries[i].args) << c.name;
            EXPECT_EQ(c.open_with[i].second, p.open_with_entries[i].extensions) << c.name;
        }
        EXPECT_EQ("#nocommit", p.no_commit) << c.name;
        EXPECT_EQ(1.0f, p.font_scale) << c.name;
        EXPECT_TRUE(p.optimize_rendering) << c.name;
        EXPECT_EQ("", p.file_explorer_path) << c.name;
    }
}

TEST_F(Preferences_File, MissingFileIsCreatedWithTheDetectedDefaults) {
    Log_Capture log;
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({"/usr/bin/meld", "/usr/bin/feh"})));
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_EQ("/usr/bin/meld", app->preferences.merge_app_path);
    EXPECT_EQ(1u, app->preferences.open_with_entries.size());
    const std::string written = read_file(path());
    // Text values carry their length before the colon: /usr/bin/meld has 13 characters. A find
    // result of 0 demands that the file starts with this text, whatever members follow.
    EXPECT_EQ(0u, written.find("dv = 9\npreferences\n merge_app_path = 13:/usr/bin/meld\n")) << written;

    // Read back as it was written, without writing again.
    Kez_App_Preferences first = app->preferences;
    app->preferences = {};
    // This time the probe finds nothing, so meld and feh can come back only from the file.
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({})));
    EXPECT_EQ(first, app->preferences);
    EXPECT_EQ(written, read_file(path()));
}

TEST_F(Preferences_File, DataVersionGate) {
    // The length prefix must fit the text, here 5 for #mine. Neither value is a default (those are
    // #nocommit and 1.0), so finding them after the load proves that the body was read.
    const std::string body = "preferences\n no_commit = 5:#mine\n font_scale = 1.5\n";
    const std::string upgraded = "Loaded file " + path() + " and upgraded it from data version 8 to 9";
    struct Case {
        std::string header;
        bool accepted;
        bool rewritten;
    };
    // Of these versions, 8 is the one that gets upgraded, and 7 and below are refused. Version 10,
    // newer than the 9 this program writes, is read as it stands and not rewritten, so its header
    // is not lowered.
    const Case cases[] = {
        {"dv = 9\n", true, false},
        {"dv = 10\n", true, false},
        {"dv = 8\n", true, true},
        {"dv = 7\n", false, false},
        {"dv = 1\n", false, false},
        {"", false, false},  // no header: data version 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        write_file(path(), c.header + body);
        // Cleared for each row, or values loaded for the row before could pass for this one's.
        app->preferences = {};
        Log_Capture log;
        EXPECT_EQ(c.accepted, kez_app_load_preferences(app, "work", programs({"/usr/bin/meld"})));
        if (!c.accepted) {
            // The launch is aborted with the folder's name, the file's version and this program's version.
            uint32_t dv = c.header.empty() ? 0 : static_cast<uint32_t>(std::stoul(c.header.substr(5)));
            // One opening line, seven lines for data versions 2 to 8, and one closing line. The
            // count is fatal because fixed positions are read next.
            ASSERT_EQ(9u, log.lines.size()) << log.text();
            EXPECT_EQ("Aborting the launch of the client at work which has data version " + std::to_string(dv) +
                          ", which Kez 1.1.3 cannot upgrade from. Please launch the server with an earlier version "
                          "before launching with this version:",
                      log.lines[0]);
            EXPECT_EQ("  data version 2: 0.5.1", log.lines[1]);
            EXPECT_EQ("  data version 8: 1.0.0.rc-1", log.lines[7]);
            EXPECT_EQ("Sorry for the inconvenience but we don't want to keep legacy data formats poluting the core "
                      "for too long.",
                      log.lines[8]);
            EXPECT_EQ(c.header + body, read_file(path()));
            continue;
        }
        EXPECT_EQ("#mine", app->preferences.no_commit);
        EXPECT_EQ(1.5f, app->preferences.font_scale);
        EXPECT_TRUE(app->preferences.merge_app_path.empty()) << "defaults are only for a missing file";
        const std::string now = read_file(path());
        if (c.rewritten) {
            EXPECT_EQ(std::vector<std::string>{upgraded}, log.lines);
            EXPECT_EQ(0u, now.find("dv = 9\npreferences\n")) << now;
            EXPECT_NE(std::string::npos, now.find(" no_commit = 5:#mine\n")) << now;
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.text();
            EXPECT_EQ(c.header + body, now);
        }
    }
}

TEST_F(Preferences_File, BodyThatFailsToDecodeKeepsWhatWasRead) {
    write_file(path(), "dv = 8\npreferences\n no_commit = 4:#nc!\n font_scale = wide\n");
    Log_Capture log;
    // A body that fails to decode does not refuse the launch, unlike a version that cannot be
    // upgraded. The text read before the failure is kept, and font_scale stays at the 1.0 the
    // record began with.
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({})));
    EXPECT_EQ("#nc!", app->preferences.no_commit);
    EXPECT_EQ(1.0f, app->preferences.font_scale);
    bool failed_to_load = false, upgraded = false;
    for (const std::string &line : log.lines) {
        failed_to_load = failed_to_load || line == "Failed to load " + path();
        upgraded = upgraded || line.starts_with("Loaded file " + path() + " and upgraded");
    }
    EXPECT_TRUE(failed_to_load) << log.text();
    EXPECT_TRUE(upgraded) << log.text();
    // The version 8 header still leads to the upgrade, so the file is written again at version 9
    // after the failed decoding too.
    EXPECT_EQ(0u, read_file(path()).find("dv = 9\n"));
}

// A font scale beyond the float range once read as infinity, which was saved as "Inf" and then failed every later
// load: it reads as the largest float, and the upgraded file loads back cleanly.
TEST_F(Preferences_File, HugeFontScaleSurvivesTheUpgrade) {
    // A 1 followed by 40 zeros is 1e40, while the largest float is about 3.4e38.
    write_file(path(), "dv = 8\npreferences\n font_scale = 1" + std::string(40, '0') + "\n");
    Log_Capture log;
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({})));
    EXPECT_EQ(std::numeric_limits<float>::max(), app->preferences.font_scale);
    // Log and record are both cleared, so the second load answers for the rewritten file alone: an
    // empty log means neither a decoding failure nor another upgrade.
    log.clear();
    app->preferences = {};
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({})));
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_EQ(std::numeric_limits<float>::max(), app->preferences.font_scale);
}

TEST_F(Preferences_File, UnreadableFileGetsDefaultsAndAFailedSaveIsReported) {
    // A folder in the file's place can be neither read nor replaced.
    ASSERT_EQ(0, mkdir(path().c_str(), 0700));
    Log_Capture log;
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({"/usr/bin/bcompare"})));
    EXPECT_EQ("/usr/bin/bcompare", app->preferences.merge_app_path);
    // The save may log details of its own, so only the first two lines and the last are fixed;
    // three is the least that keeps them apart.
    ASSERT_GE(log.lines.size(), 3u);
    EXPECT_EQ(path() + " is not a regular file", log.lines[0]);
    EXPECT_EQ("Failed to read " + path(), log.lines[1]);
    EXPECT_EQ("Failed to save " + path(), log.lines.back());
}

// A FIFO in the file's place is refused without waiting for a writer, and replaced by the detected defaults.
TEST_F(Preferences_File, FifoIsRefusedAndReplaced) {
    ASSERT_EQ(0, mkfifo(path().c_str(), 0600));
    Log_Capture log;
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({"/usr/bin/meld"})));
    // Exactly these two lines: a failed save would have added another.
    EXPECT_EQ((std::vector<std::string>{path() + " is not a regular file", "Failed to read " + path()}), log.lines);
    EXPECT_EQ("/usr/bin/meld", app->preferences.merge_app_path);
    EXPECT_EQ(0u, read_file(path()).find("dv = 9\npreferences\n"));
}

TEST_F(Preferences_File, EveryMemberSurvivesTheFile) {
    Kez_App_Preferences &p = app->preferences;
    // The values strain the format: a space in a path, a comma inside one field of an entry, empty
    // fields, a line break inside a text and a negative number. optimize_rendering goes to false
    // because true is the record's default and would hide a loss.
    p.merge_app_path = "/opt/my tools/merge";
    p.merge_app_args = "$base $remote $local /o $output";
    p.diff_app_args = "$remote $local";
    p.file_explorer_path = "/usr/bin/nautilus";
    p.file_explorer_args = "--select $path";
    p.open_with_entries = {{"Editor", "/usr/bin/vi", "-R $file", "txt,md"}, {"", "/usr/bin/feh", "", "[image]"}};
    p.no_commit = "line one\nline two";
    p.font_scale = 1.25f;
    p.optimize_rendering = false;
    p.conflict_window_show_paths = true;
    p.target_framerate = -30;
    kez_app_save_preferences(app);
    // p refers to app->preferences itself, so the values must be copied before the next line
    // clears them.
    const Kez_App_Preferences saved = p;
    p = {};
    Log_Capture log;
    ASSERT_TRUE(kez_app_load_preferences(app, "Kez-Vcs", programs({})));
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_EQ(saved, p);
}

TEST_F(Preferences_File, SavingCreatesAMissingFolder) {
    app->app_data_path = folder_.path() + "a/b/";
    kez_app_save_preferences(app);
    EXPECT_EQ(0u, read_file(app->app_data_path + "preferences.ini").find("dv = 9\n"));
    EXPECT_EQ(app->app_data_path + "kez_login.db", kez_app_data_path_talloc("kez_login.db"));
}

} // namespace
