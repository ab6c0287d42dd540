// The workspace record and its control file `.kez/workspace.cfg`: the load's gates and texts over real folders, the
// save's text and file modes (inside a journal transaction too), the stores a branch brings, and the path helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_Client.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// The fourth number is the release candidate: 0 prints as "1.1.3", 2 as "1.1.3.rc-2". A release
// ranks above its candidates, so candidate 2 opening a 1.1.3 workspace counts as a downgrade
// below.
constexpr App_Version V_1_1_3 = {1, 1, 3, 0};
constexpr App_Version V_1_1_3_RC2 = {1, 1, 3, 2};

std::string cfg_text(uint32_t dv, App_Version version, bool with_token, std::string_view email = "a@b.c") {
    std::string text = "dv = " + std::to_string(dv) + "\nhost = 9:127.0.0.1\nport = 5:39000\nemail = " +
                       std::to_string(email.size()) + ":" + std::string(email) + "\n";
    if (with_token) text += "token = 0\n";
    // full() packs 1.1.3 into one number, 3 * 2^32 + 1 * 2^16 + 1 = 12884967425. The last line,
    // two spaces and a break, is the body of the empty committed list; with 9 and 12 in it, it
    // reads "  9:12:".
    text += "workspace\n version = " + std::to_string(version.full()) +
            "\n log_level = 1\n get_type = 0\n server_uid = 0\n project_id = 0\n branch_id = 0\n default_ws_cl_id = 0\n"
            " current_cl_id = 0\n committed_cl_ids = 0\n  \n";
    return text;
}

// A missing path gives 0, which fails the comparison with 0600 or 0700, so the mode checks prove
// that the path exists as well.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct timespec mtime_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

// Points the global `app` at the test's own app_, from which the load takes the running version
// and the mode, so tests change app_ before they load. TearDown must put the former pointer back,
// because app_ dies with the fixture.
class Workspace_Control_File : public ::testing::Test {
protected:
    void SetUp() override {
        saved_app_ = app;
        app_.version = V_1_1_3;
        app = &app_;
        // The load may set these two globals and they outlive a test, so they are cleared before
        // and after each.
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = false;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = false;
        client_.workspace.path = dir_.path();
    }
    void TearDown() override {
        app = saved_app_;
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = false;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = false;
    }

    std::string kez(std::string_view name) const { return dir_.path() + ".kez/" + std::string(name); }
    std::string cfg() const { return kez("workspace.cfg"); }
    // The result of mkdir is ignored because looping tests call this again with the folder already
    // there.
    void write_cfg(const std::string &text) {
        mkdir(kez("").c_str(), 0700);
        write_file(cfg(), text);
    }

    Temp_Dir dir_;
    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Kez_Client client_;
    // An alias into client_, not a second record. The control file mixes the two: host, port,
    // email and token belong to the client, version and ids to its workspace.
    Kez_Workspace &workspace_ = client_.workspace;
};

TEST_F(Workspace_Control_File, NewRecordHasTheDeclaredDefaults) {
    const Kez_Workspace &w = workspace_;
    EXPECT_EQ(w.owner, &client_);
    EXPECT_EQ(w.log_level, Kez_Log_Level::INFO);
    EXPECT_TRUE(w.auto_sync);
    // Zero is a valid descriptor, so -1 marks a stream that is not open, while 0 serves as no
    // process.
    EXPECT_EQ(w.server_process.input, -1);
    EXPECT_EQ(w.server_process.output, -1);
    EXPECT_EQ(w.server_process.error, -1);
    EXPECT_EQ(w.server_process.pid, 0);
    EXPECT_EQ(w.ws_file_db.ws_files.pool_size, 0x10000000);
    EXPECT_EQ(w.ws_file_db.root_id.index, -1);
    EXPECT_EQ(w.ui, nullptr);
    for (const Kez_Event_Two *event : {&w.on_ws_changelist_upgraded, &w.on_ws_changelist_commit_success,
                                       &w.on_ws_changelist_commit_fail, &w.on_ws_changelist_shelve_success})
        EXPECT_TRUE(event->listeners.empty());
}

TEST_F(Workspace_Control_File, AFolderWithoutTheFileIsNewAndIsSavedPrivately) {
    Log_Capture log;
    // Asked before the load, because the load itself creates the file that makes the folder a
    // workspace.
    EXPECT_FALSE(kez_is_workspace(dir_.path()));
    const Kez_Workspace_Load_Result result = kez_workspace_load(workspace_);
    EXPECT_TRUE(result.loaded);
    EXPECT_FALSE(result.upgraded_data_version);
    EXPECT_TRUE(kez_is_workspace(dir_.path()));
    EXPECT_EQ(mode_of(kez("")), 0700u);
    EXPECT_EQ(mode_of(cfg()), 0600u);
    const std::string text = read_file(cfg());
    EXPECT_TRUE(text.starts_with("dv = 9\n")) << text;
    // The break in front pins each text to the start of a line, so its indent is checked too.
    for (const char *line : {"\ntoken = 0\n", "\n version = 12884967425\n", "\n log_level = 1\n",
                             "\n project_id = 0\n", "\n branch_id = 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(workspace_.version, V_1_1_3);
    // With project id 0 there is no project folder, so the path stays empty and does not become
    // ".kez/0/".
    EXPECT_TRUE(workspace_.project_path.empty());
    EXPECT_EQ(workspace_.ws_file_db.ws_files.allocated, 262144);
    EXPECT_EQ(log.assertions(), 0);
}

TEST_F(Workspace_Control_File, SavedInsideAJournalTransactionThroughAPrivateTemporaryFile) {
    Journal journal;
    // The journal gets a folder beside .kez/, so that its files do not enter the count below.
    const std::string journal_folder = dir_.path() + "journal/";
    mkdir(journal_folder.c_str(), 0700);
    ASSERT_TRUE(journal_load(journal, journal_folder, KEZ_DATA_VERSION).success);
    // The journal is a local object, so the context must get its former pointer back before the
    // function ends.
    Journal *previous = context.journal;
    context.journal = &journal;
    journal_push(journal, JOURNAL_TRANSACTION_WORKSPACE_INIT);
    ASSERT_TRUE(kez_workspace_load(workspace_).loaded);

    // Before the commit only the temporary file exists, and nobody else may read it.
    EXPECT_FALSE(file_exists(cfg()));
    // The mode check in the loop would also pass for an empty folder; the count proves that a file
    // was seen.
    int temporary_files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(kez(""))) {
        ++temporary_files;
        EXPECT_EQ(mode_of(entry.path().string()), 0600u) << entry.path();
    }
    EXPECT_EQ(temporary_files, 1);
    EXPECT_TRUE(journal_pop(journal, false));
    context.journal = previous;
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_TRUE(read_file(cfg()).starts_with("dv = 9\n"));
}

// The versions are equal and such a load does not rewrite the file, so the modes have to be
// narrowed by the load itself, not as a by-product of a save.
TEST_F(Workspace_Control_File, AnExistingFolderAndFileOfTheUserAreNarrowed) {
    write_cfg(cfg_text(9, V_1_1_3, true));
    chmod(kez("").c_str(), 0755);
    chmod(cfg().c_str(), 0644);
    ASSERT_TRUE(kez_workspace_load(workspace_).loaded);
    EXPECT_EQ(mode_of(kez("")), 0700u);
    EXPECT_EQ(mode_of(cfg()), 0600u);
}

// Every gate of the load: the data version, the program version with the two upgrade flags, and what stays on disk.
TEST_F(Workspace_Control_File, DataAndProgramVersionGates) {
    // FILE can be deleted by the load. FOLDER is a folder with a file in it, which neither unlink
    // nor rmdir removes.
    enum class Firewall { NONE, FILE, FOLDER };
    struct Line {
        Kez_Log_Level level;
        std::string text;
    };
    // An empty `flags` means both globals keep the values set before the load. An empty
    // `saved_version` means that the file keeps its text and its time. `upgraded` speaks of the
    // data version alone: going from program version 1.0.5 to 1.1.3 leaves it false.
    struct Case {
        const char *name;
        std::string file;
        App_Version running;
        Firewall firewall;
        bool loaded, upgraded;
        std::vector<Line> lines;  // expected in this order among the lines logged
        std::optional<std::pair<bool, bool>> flags;  // (pre 1.0.0, 1.0.x) when the gate sets them
        std::optional<App_Version> saved_version;    // none: the file must stay as it was
    };
    const std::string ws = dir_.path();
    const std::string firewall = kez("firewall.db");
    // Data version 9 is current: 10 is refused as too new, 7 as too old, 8 is converted. Then the
    // program version counts: 0.13.7 sets the first flag, 1.0.5 the second, a candidate of the
    // same release clears both, and an equal or newer stored version leaves both alone. The
    // version 8 rows store the running version, so their save follows from the data version alone.
    const std::vector<Case> cases = {
        {"data version 10", cfg_text(10, V_1_1_3, true), V_1_1_3, Firewall::NONE, false, false,
         {{Kez_Log_Level::ERROR,
           "Aborting loading of workspace " + ws + " since it has data version 10 which is newer than current Kez "
           "trying to open it (data version 9), which could cause corruption. If you want to go back to an older "
           "version of Kez, you need to delete the workspace (i.e. delete .kez/ folder) and recreate it."}},
         {}, {}},
        {"data version 7", cfg_text(7, V_1_1_3, false), V_1_1_3, Firewall::NONE, false, false,
         {{Kez_Log_Level::ERROR,
           "Aborting loading workspace " + ws + " with data version 7 with Kez version 1.1.3. To upgrade from this "
           "data version you need to first open the project with an earlier version to upgrade:"},
          {Kez_Log_Level::DEBUG, "  data version 2: 0.5.1"},
          {Kez_Log_Level::DEBUG, "  data version 3: 0.6.0"},
          {Kez_Log_Level::DEBUG, "  data version 4: 0.7.0"},
          {Kez_Log_Level::DEBUG, "  data version 5: 0.9.8"},
          {Kez_Log_Level::DEBUG, "  data version 6: 0.9.9"},
          {Kez_Log_Level::DEBUG, "  data version 7: 0.10.0.rc-1"},
          {Kez_Log_Level::DEBUG, "  data version 8: 1.0.0.rc-1"},
          {Kez_Log_Level::ERROR,
           "Sorry for the inconvenience but we don't want to keep legacy data formats poluting the core for too "
           "long."}},
         {}, {}},
        {"data version 8 beside a firewall.db", cfg_text(8, V_1_1_3, false), V_1_1_3, Firewall::FILE, true, true,
         {{Kez_Log_Level::INFO,
           "Deleted " + firewall + ", from data version 9 the firewall is no longer synced automatically to clients"}},
         {}, V_1_1_3},
        {"data version 8 with an undeletable firewall.db", cfg_text(8, V_1_1_3, false), V_1_1_3, Firewall::FOLDER,
         true, true,
         {{Kez_Log_Level::WARN, "Failed to delete " + firewall +
                                    ", from data version 9 the firewall is no longer synced automatically to clients "
                                    "(it's no harm if it stays, hence why only a warning)"}},
         {}, V_1_1_3},
        {"undecodable", "dv = 9\nhost = 99:x\n", V_1_1_3, Firewall::NONE, false, false,
         {{Kez_Log_Level::ERROR, "Workspace " + ws + " failed to deserialize, discarding it"}}, {}, {}},
        {"stored 1.0.5", cfg_text(9, {1, 0, 5, 0}, true), V_1_1_3, Firewall::NONE, true, false,
         {{Kez_Log_Level::INFO, "Workspace " + ws +
                                    " was using Kez version 1.0.5 being opened by Kez version 1.1.3. Upgrading the "
                                    "workspace version to 1.1.3"}},
         std::pair{false, true}, V_1_1_3},
        {"stored 0.13.7", cfg_text(9, {0, 13, 7, 0}, true), V_1_1_3, Firewall::NONE, true, false,
         {{Kez_Log_Level::INFO, "Workspace " + ws +
                                    " was using Kez version 0.13.7 being opened by Kez version 1.1.3. Upgrading the "
                                    "workspace version to 1.1.3"}},
         std::pair{true, false}, V_1_1_3},
        {"stored 1.1.3 rc 2", cfg_text(9, V_1_1_3_RC2, true), V_1_1_3, Firewall::NONE, true, false,
         {{Kez_Log_Level::INFO, "Workspace " + ws +
                                    " was using Kez version 1.1.3.rc-2 being opened by Kez version 1.1.3. Upgrading "
                                    "the workspace version to 1.1.3"}},
         std::pair{false, false}, V_1_1_3},
        {"stored 1.1.3 opened by 1.1.3 rc 2", cfg_text(9, V_1_1_3, true), V_1_1_3_RC2, Firewall::NONE, true, false,
         {{Kez_Log_Level::WARN, "Workspace " + ws +
                                    " was using Kez version 1.1.3 but is being opened with an earlier version "
                                    "(1.1.3.rc-2). Keep in mind that this may be problematic and should be avoided. "
                                    "Downgrading the workspace version to 1.1.3.rc-2"}},
         {}, V_1_1_3_RC2},
        {"equal version", cfg_text(9, V_1_1_3, true), V_1_1_3, Firewall::NONE, true, false, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the firewall folder that a row before may have left undeleted.
        std::filesystem::remove_all(kez(""));
        write_cfg(c.file);
        if (c.firewall == Firewall::FILE) write_file(firewall, "old firewall");
        if (c.firewall == Firewall::FOLDER) {
            mkdir(firewall.c_str(), 0700);
            write_file(firewall + "/inside", "x");
        }
        // A time well in the past, so that a rewrite in the same instant would still show.
        const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        // Must follow write_cfg, since a write sets the time to now.
        utimensat(AT_FDCWD, cfg().c_str(), old_times, 0);
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = true;  // the gate must set both, or leave both alone
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = true;
        app_.version = c.running;

        Kez_Client client;
        client.workspace.path = dir_.path();
        Log_Capture log;
        const Kez_Workspace_Load_Result result = kez_workspace_load(client.workspace);
        EXPECT_EQ(result.loaded, c.loaded);
        EXPECT_EQ(result.upgraded_data_version, c.upgraded);
        // Starts below the first index, so a hit at 0 passes. Each expected line must come after
        // the one before it; other lines may lie between.
        int64_t after = -1;
        for (const Line &line : c.lines) {
            const int64_t at = log.index_of(line.level, line.text);
            EXPECT_GT(at, after) << line.text << "\nlogged:\n" << log.text();
            after = at;
        }
        const std::pair<bool, bool> flags{HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0,
                                          HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0};
        EXPECT_EQ(flags, c.flags.value_or(std::pair{true, true}));
        if (c.saved_version) {
            const std::string text = read_file(cfg());
            // The version 8 rows start without a token line, so for them this prefix also shows
            // the conversion.
            EXPECT_TRUE(text.starts_with("dv = 9\nhost = 9:127.0.0.1\nport = 5:39000\nemail = 5:a@b.c\ntoken = 0\n"))
                << text;
            EXPECT_NE(text.find(" version = " + std::to_string(c.saved_version->full()) + "\n"), std::string::npos)
                << text;
            EXPECT_EQ(client.workspace.version, *c.saved_version);
        } else {
            // Equal text would not reveal a save that wrote the same bytes again; the old time
            // does.
            EXPECT_EQ(read_file(cfg()), c.file);
            EXPECT_EQ(mtime_of(cfg()).tv_sec, 1'000'000'000);
        }
        if (c.firewall == Firewall::FILE) {
            EXPECT_FALSE(file_exists(firewall));
        }
        if (c.loaded) {
            EXPECT_EQ(client.host, "127.0.0.1");
            EXPECT_EQ(client.port, "39000");
            EXPECT_EQ(client.email, "a@b.c");
        }
    }
}

TEST_F(Workspace_Control_File, AnUnreadableFileIsNotOpened) {
    write_cfg(cfg_text(9, V_1_1_3, true));
    ASSERT_EQ(unlink(cfg().c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, so a load that simply opened the
    // path would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(cfg().c_str(), 0600), 0);  // neither read nor waited for
    Log_Capture log;
    EXPECT_FALSE(kez_workspace_load(workspace_).loaded);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to read " + cfg() + ", aborting opening workspace")) << log.text();
}

// A current control file is exactly what the save writes, or it is not opened: a member left out by a cut at a line
// break or overwritten would take its default, and an emptied file would be taken for a new workspace and saved over.
TEST_F(Workspace_Control_File, ADamagedFileIsNotOpenedAndStaysAsItIs) {
    const std::string whole = cfg_text(9, V_1_1_3, true);
    // This offset is 161: the cut leaves bytes 0 to 160, and the report must name byte 161 as the
    // place of the damage.
    const size_t member = whole.find(" branch_id = 0\n");
    struct Case {
        const char *name;
        std::string file;
        std::string damage;
    };
    // substr(7) drops the line "dv = 9" with its break. The branch line and its replacement are
    // both 15 bytes long, so nothing behind it moves and just the value is wrong. Bytes added to
    // the end are reported at the length of the whole text, 242.
    const Case cases[] = {
        {"emptied", "", "damaged at byte 0: it is empty"},
        {"no header", whole.substr(7), "damaged at byte 0: it has no data-version header"},
        {"cut at a line break", whole.substr(0, member), "damaged at byte " + std::to_string(member)},
        {"a member overwritten", whole.substr(0, member) + " branch_id = x\n" + whole.substr(member + 15),
         "damaged at byte "},
        {"bytes after the record", whole + "extra = 1\n", "damaged at byte " + std::to_string(whole.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_cfg(c.file);
        Kez_Client client;
        client.workspace.path = dir_.path();
        Log_Capture log;
        EXPECT_FALSE(kez_workspace_load(client.workspace).loaded);
        EXPECT_NE(log.text().find(cfg() + " is " + c.damage), std::string::npos) << log.text();
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Workspace " + dir_.path() + " failed to deserialize, discarding it"))
            << log.text();
        EXPECT_EQ(read_file(cfg()), c.file);
    }
    // The undamaged text opens, so the refusals above come from the damage and not from a mistake
    // in cfg_text.
    write_cfg(whole);
    EXPECT_TRUE(kez_workspace_load(workspace_).loaded);
}

// The graphical client refuses a bot workspace and keeps the refusals of the gates to itself.
TEST_F(Workspace_Control_File, GraphicalModeRefusesBotWorkspacesSilently) {
    app_.mode = Kez_Mode::GUI;
    // The first text is valid and refused for its email "bot" alone. The others are too new, too
    // old and undecodable, and each of them logs errors in the gates test, where the mode is not
    // set.
    const std::string files[] = {cfg_text(9, V_1_1_3, true, "bot"), cfg_text(10, V_1_1_3, true),
                                 cfg_text(7, V_1_1_3, false), "dv = 9\nhost = 99:x\n"};
    for (const std::string &file : files) {
        write_cfg(file);
        Kez_Client client;
        client.workspace.path = dir_.path();
        Log_Capture log;
        EXPECT_FALSE(kez_workspace_load(client.workspace).loaded) << file;
        EXPECT_TRUE(log.lines.empty()) << log.text();
        EXPECT_EQ(read_file(cfg()), file);
    }
    // A person's workspace opens in that mode.
    write_cfg(cfg_text(9, V_1_1_3, true));
    EXPECT_TRUE(kez_workspace_load(workspace_).loaded);
}

TEST_F(Workspace_Control_File, KnownRecordSavesToItsTextAndLoadsBackEqual) {
    client_.host = "127.0.0.1";
    client_.port = "39000";
    client_.email = "a@b.c";
    workspace_.version = V_1_1_3;
    workspace_.project_id = 1;
    workspace_.branch_id = 2;
    workspace_.current_cl_id = 7;
    workspace_.committed_cl_ids = {9, 12};
    // Nothing in this test has made .kez/ yet, so the save has to create the folder as well.
    ASSERT_TRUE(kez_workspace_save(workspace_));
    const std::string fixture =
        "dv = 9\n"
        "host = 9:127.0.0.1\n"
        "port = 5:39000\n"
        "email = 5:a@b.c\n"
        "token = 0\n"
        "workspace\n"
        " version = 12884967425\n"
        " log_level = 1\n"
        " get_type = 0\n"
        " server_uid = 0\n"
        " project_id = 1\n"
        " branch_id = 2\n"
        " default_ws_cl_id = 0\n"
        " current_cl_id = 7\n"
        " committed_cl_ids = 2\n"
        "  9:12:\n";
    // A changed byte here is more than a matter of layout: files already written with data version
    // 9 would no longer match and be refused by the load.
    EXPECT_EQ(read_file(cfg()), fixture);

    Kez_Client loaded;
    loaded.workspace.path = dir_.path();
    Log_Capture log;
    ASSERT_TRUE(kez_workspace_load(loaded.workspace).loaded) << log.text();
    EXPECT_EQ(loaded.host, "127.0.0.1");
    EXPECT_EQ(loaded.port, "39000");
    EXPECT_EQ(loaded.email, "a@b.c");
    EXPECT_EQ(loaded.token, 0u);
    const Kez_Workspace &w = loaded.workspace;
    EXPECT_EQ(w.version, V_1_1_3);
    EXPECT_EQ(w.project_id, 1u);
    EXPECT_EQ(w.branch_id, 2u);
    EXPECT_EQ(w.current_cl_id, 7u);
    EXPECT_EQ(w.committed_cl_ids, (std::vector<uint32_t>{9, 12}));
    // The paths are not stored. They are built from the folder and the ids: project 1 and branch 2
    // give ".kez/1/2/", with "temp/" below.
    EXPECT_EQ(w.project_path, dir_.path() + ".kez/1/");
    EXPECT_EQ(w.branch_path, dir_.path() + ".kez/1/2/");
    EXPECT_EQ(w.temp_path, dir_.path() + ".kez/1/2/temp/");
    EXPECT_EQ(read_file(cfg()), fixture) << "an equal version saves nothing";

    // Members an older file does not name keep the values the record had. A current file is whole or not opened: a
    // cut at a line break leaves members out just so.
    write_cfg("dv = 9\nhost = 1:h\nport = 1:1\nemail = 1:e\ntoken = 5\nworkspace\n version = 12884967425\n");
    Kez_Client cut;
    cut.workspace.path = dir_.path();
    EXPECT_FALSE(kez_workspace_load(cut.workspace).loaded);
    write_cfg("dv = 8\nhost = 1:h\nport = 1:1\nemail = 1:e\nworkspace\n version = 12884967425\n");
    Kez_Client partial;
    partial.workspace.path = dir_.path();
    // Both values differ from the defaults, so a load that reset the members missing from the file
    // would turn 77 into 0 and WARN into INFO.
    partial.workspace.server_uid = 77;
    partial.workspace.log_level = Kez_Log_Level::WARN;
    ASSERT_TRUE(kez_workspace_load(partial.workspace).loaded);
    EXPECT_EQ(partial.workspace.server_uid, 77u);
    EXPECT_EQ(partial.workspace.log_level, Kez_Log_Level::WARN);
    EXPECT_EQ(partial.email, "e");
}

// The branch folder's stores come with a branch, and only then.
TEST_F(Workspace_Control_File, ConflictAndMergeStoresLoadOnlyWithABranch) {
    // Conflict 5 lies on disk alone, and the loop puts 99 in memory alone. A load that reads the
    // store leaves 5 and drops 99; one that does not leaves 99 and no 5.
    Kez_Conflict conflict;
    conflict.asset_id = 5;
    Kez_Conflict_Db stored;
    stored.conflicts[5] = conflict;
    stored.has_changes = true;
    const std::string branch_folder = dir_.path() + ".kez/1/2/";
    ASSERT_TRUE(std::filesystem::create_directories(branch_folder));
    ASSERT_TRUE(kez_conflict_db_save(stored, branch_folder));

    // Branch 2 without a project gives neither path, since a branch folder lies inside its
    // project's folder.
    struct Case {
        uint32_t project_id, branch_id;
        const char *project_path, *branch_path;
        bool loads_stores;
    } cases[] = {{4, 0, ".kez/4/", "", false}, {0, 2, "", "", false}, {1, 2, ".kez/1/", ".kez/1/2/", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.project_id << "/" << c.branch_id);
        Kez_Client client;
        client.workspace.path = dir_.path();
        client.workspace.version = V_1_1_3;
        client.workspace.project_id = c.project_id;
        client.workspace.branch_id = c.branch_id;
        ASSERT_TRUE(kez_workspace_save(client.workspace));
        Kez_Client loaded;
        loaded.workspace.path = dir_.path();
        // A store that a load would replace.
        loaded.workspace.conflict_db.conflicts[99] = conflict;
        loaded.workspace.merge_db.merges[99] = {Kez_Merge{}};
        Log_Capture log;
        ASSERT_TRUE(kez_workspace_load(loaded.workspace).loaded);
        EXPECT_EQ(log.assertions(), 0) << log.text();
        const Kez_Workspace &w = loaded.workspace;
        EXPECT_EQ(w.project_path, *c.project_path ? dir_.path() + c.project_path : "");
        EXPECT_EQ(w.branch_path, *c.branch_path ? dir_.path() + c.branch_path : "");
        EXPECT_EQ(w.temp_path, *c.branch_path ? dir_.path() + c.branch_path + "temp/" : "");
        EXPECT_EQ(w.conflict_db.conflicts.contains(99), !c.loads_stores);
        EXPECT_EQ(w.conflict_db.conflicts.contains(5), c.loads_stores);
        // No merge store was saved, yet with a branch the load still empties the merges, so
        // nothing of an earlier state stays behind.
        EXPECT_EQ(w.merge_db.merges.contains(99), !c.loads_stores);
    }
}

TEST(Workspace_Paths, RelativeAndNormalisedPaths) {
    // A path that starts with the root loses that part, A-Z and a-z counting as equal; otherwise
    // it comes back whole. "/home/u" is shorter than the root and stays as it is, while the root
    // itself gives an empty string.
    struct Relative {
        const char *root, *path, *expected;
    } relative[] = {
        {"/home/u/Work/", "/HOME/U/work/a.txt", "a.txt"},
        {"/home/u/W\xc3\x96RK/", "/home/u/W\xc3\xb6rk/a.txt", "/home/u/W\xc3\xb6rk/a.txt"},  // only A-Z fold
        {"/home/u/Work/", "/home/u", "/home/u"},
        {"/home/u/Work/", "/home/u/Work/", ""},
        {"/home/u/Work/", "/elsewhere/u/Work/a.txt", "/elsewhere/u/Work/a.txt"},
    };
    for (const Relative &c : relative) {
        Kez_Workspace workspace;
        workspace.path = c.root;
        const std::string_view path = c.path;
        const std::string_view result = kez_workspace_get_relative_path_from_path_talloc(workspace, path);
        EXPECT_EQ(result, c.expected) << c.path;
        // The result points into the caller's string and lives no longer than it. An empty result
        // is exempt, as for the root itself it may point just past the end.
        EXPECT_TRUE(result.empty() || (result.data() >= path.data() && result.data() < path.data() + path.size()))
            << "a view into the argument";
    }
    // An empty path stays empty: with a slash added it would name the root of the file system.
    struct Normalised {
        const char *path, *expected;
    } normalised[] = {{"C:\\data\\ws", "C:/data/ws/"}, {"a/", "a/"}, {"", ""}, {"/w", "/w/"}};
    for (const Normalised &c : normalised) EXPECT_EQ(kez_get_normalized_directory_path_talloc(c.path), c.expected);
}

} // namespace
