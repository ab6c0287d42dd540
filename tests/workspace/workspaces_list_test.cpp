// The list of known workspaces in workspaces.db: what a load keeps, when it writes the file back, and the saved form.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Workspace.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Folders = std::vector<std::string>;

class Workspaces_List_Test : public testing::Test {
protected:
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        app_.app_data_path = dir_.path() + "app/";
        fs::create_directories(app_.app_data_path);
    }
    void TearDown() override { app = saved_app_; }

    // A folder that is a workspace (it holds .kez/workspace.cfg); its path without the trailing slash.
    std::string make_workspace(const std::string &name) {
        const std::string folder = dir_.path() + name;
        fs::create_directories(folder + "/.kez");
        write_file(folder + "/.kez/workspace.cfg", "dv = 9\n");
        return folder;
    }
    std::string file() { return app_.app_data_path + "workspaces.db"; }
    // Writes workspaces.db with a modification time in the past, so that a rewrite shows.
    void write_list(const std::string &text) {
        write_file(file(), text);
        fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    bool rewritten() { return fs::last_write_time(file()) > fs::file_time_type::clock::now() - std::chrono::minutes(1); }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Temp_Dir dir_;
};

TEST_F(Workspaces_List_Test, SavedListLoadsBack) {
    const std::string a = make_workspace("a") + "/", b = make_workspace("b") + "/";
    ASSERT_TRUE(kez_workspaces_save(Folders{a, b}));
    EXPECT_EQ(read_file(file()), "dv = 9\n" + a + "\n" + b + "\n");
    Folders loaded;
    kez_workspaces_load(loaded);
    EXPECT_EQ(loaded, (Folders{a, b}));

    // Nothing to load: a missing file adds nothing and writes nothing.
    fs::remove(file());
    kez_workspaces_load(loaded);
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Workspaces_List_Test, LoadNormalisesDropsDuplicatesAndRewritesOnlyWhenItChangedTheList) {
    const std::string a = make_workspace("a"), b = make_workspace("b"), gone = dir_.path() + "gone";
    fs::create_directories(gone);  // a folder, but no longer a workspace
    struct Row {
        const char *name;
        std::string text;
        Folders loaded;
        bool rewritten;
        std::string written;  // when rewritten
    };
    const Row rows[] = {
        {"one folder twice, with and without its slash, and one without",
         "dv = 9\n" + a + "\n" + a + "/\n" + b + "\n", Folders{a + "/", b + "/"}, true,
         "dv = 9\n" + a + "/\n" + b + "/\n"},
        {"a folder that is no longer a workspace alone", "dv = 9\n" + a + "/\n" + gone + "/\n", Folders{a + "/"},
         false, ""},
        {"an empty line ends the list", "dv = 9\n" + a + "/\n\n" + b + "/\n", Folders{a + "/"}, false, ""},
        {"line ends with CR LF and no line end at the last", "dv = 9\r\n" + a + "/\r\n" + b + "/",
         Folders{a + "/", b + "/"}, false, ""},
        {"backslashes", "dv = 9\n" + a + "\\\n", Folders{a + "/"}, true, "dv = 9\n" + a + "/\n"},
        {"an older data version", "dv = 8\n" + a + "/\n", Folders{a + "/"}, true, "dv = 9\n" + a + "/\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write_list(row.text);
        Folders loaded;
        kez_workspaces_load(loaded);
        EXPECT_EQ(loaded, row.loaded);
        EXPECT_EQ(rewritten(), row.rewritten);
        EXPECT_EQ(read_file(file()), row.rewritten ? row.written : row.text);
    }

    // Folders the caller holds already are not added again, and the file is written back without the duplicate.
    write_list("dv = 9\n" + a + "/\n" + b + "/\n");
    Folders loaded{b + "/"};
    kez_workspaces_load(loaded);
    EXPECT_EQ(loaded, (Folders{b + "/", a + "/"}));
    EXPECT_EQ(read_file(file()), "dv = 9\n" + b + "/\n" + a + "/\n");
}

TEST_F(Workspaces_List_Test, UnreadableFileGivesNothingAndIsLeftAlone) {
    const std::string a = make_workspace("a");
    fs::create_directories(file());  // a folder where the file should be
    Log_Capture log;
    Folders loaded;
    kez_workspaces_load(loaded);
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(fs::is_directory(file()));
}

} // namespace
