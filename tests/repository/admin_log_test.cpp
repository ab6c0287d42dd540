// The admin log in its current form, and the load's two upgrades from hand-made indexed logs, run the way a server's
// start-up runs them: inside a journal transaction that is committed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Dv_Upgrade.h"
#include "admin_log_fixtures.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using fixtures::put;
using Type = Kez_Admin_Action_Type;

// The values are taken as int because a braced list of char would refuse constants above 0x7f,
// such as 0x80, as a narrowing conversion.
std::string bytes_of(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

// Loading a missing log succeeds and sets the path without touching the disk. The later save and
// write depend on that path.
TEST(Admin_Log, MissingFileIsAnEmptyLogWrittenOnlyByTheFirstAction) {
    Temp_Dir dir;
    Log_Capture capture;
    Kez_Admin_Log log;
    ASSERT_TRUE(kez_admin_log_load(log, dir.path()));
    EXPECT_EQ(dir.path() + "admin_log.db", log.file_path);
    EXPECT_TRUE(log.actions.empty());
    EXPECT_FALSE(file_exists(log.file_path));

    ASSERT_TRUE(kez_admin_log_save(log));
    // An empty log is 7 bytes of header and 8 of count, 15 in all. There is no index in this form.
    EXPECT_EQ(bytes_of({0x64, 0x76, 0x62, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), read_file(log.file_path));
    ASSERT_TRUE(kez_admin_log_write(log, {fixtures::whitelist_add("10.0.0.1")}));
    Kez_Admin_Log loaded;
    ASSERT_TRUE(kez_admin_log_load(loaded, dir.path()));
    ASSERT_EQ(1u, loaded.actions.size());
    // The written action is also in the log in memory, so the same object can be compared with
    // what a second log reads from the file.
    EXPECT_EQ(log.actions[0], loaded.actions[0]);
}

// Unknown types have to survive a save and a load. They have no data of their own, so each is
// stored as its 21 common bytes, and the next action starts directly behind them.
TEST(Admin_Log, ActionsAreStoredWithOnlyTheVariantTheirTypeSelects) {
    Temp_Dir dir;
    Kez_Admin_Log log;
    log.file_path = dir.path() + "admin_log.db";
    // The clock is held still while the action is made, so that its time can be compared with
    // fixed bytes. It is released right afterwards, because the setting would otherwise reach the
    // tests that follow.
    clock_set(timestamp_from_unix(1'893'456'000));  // 2030-01-01T00:00:00Z
    Kez_Admin_Action action = kez_admin_action(1, Type::WHITELIST_ADD);
    clock_release();
    action.data.whitelist_add.ip = "10.0.0.1";
    Kez_Admin_Action beyond_14;
    beyond_14.type = static_cast<Type>(14);
    beyond_14.user_id = 2;
    Kez_Admin_Action beyond_255 = beyond_14;
    beyond_255.type = static_cast<Type>(255);
    ASSERT_TRUE(kez_admin_log_write(log, {action, beyond_14, beyond_255}));

    const std::string expected_action =
        bytes_of({0x00, 0x80, 0xbc, 0x3a, 0x38, 0xe7, 0x6f, 0x50, 0xf5, 0x93, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                  0x00, 0x00, 0x00, 0x0a, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x30, 0x2e, 0x30, 0x2e,
                  0x30, 0x2e, 0x31});
    ASSERT_EQ(37u, expected_action.size());
    std::string expected = fixtures::header(9);
    put<int64_t>(expected, 3);
    expected += expected_action;
    for (int type : {14, 255}) {
        // Both unknown actions have a zero time and user id 2, which gives 16 + 4 + 1 = 21 bytes
        // each.
        expected.append(16, '\0');
        put<uint32_t>(expected, 2);
        expected.push_back(static_cast<char>(type));
    }
    EXPECT_EQ(expected, read_file(log.file_path));

    Kez_Admin_Log loaded;
    ASSERT_TRUE(kez_admin_log_load(loaded, dir.path()));
    ASSERT_EQ(3u, loaded.actions.size());
    EXPECT_EQ(action, loaded.actions[0]);
    // Types 14 and 255 come back with their number unchanged, so saving a loaded log does not lose
    // what the program does not know.
    EXPECT_EQ(beyond_14, loaded.actions[1]);
    EXPECT_EQ(beyond_255, loaded.actions[2]);
}

// Two failures are told apart by their message: a path that cannot be read as a file, and content
// that was read but does not decode.
TEST(Admin_Log, UnreadableOrUndecodableFilesFailTheLoad) {
    Temp_Dir dir;
    const std::string path = dir.path() + "admin_log.db";
    std::string cut = fixtures::current_log({fixtures::whitelist_add("10.0.0.1")});
    // The count and the address's length still promise the missing byte, so the file ends in the
    // middle of its only action.
    cut.pop_back();
    struct Case {
        const char *name;
        std::string content;  // empty: a folder in the file's place
        std::string line;
    };
    const Case cases[] = {
        {"folder", "", "Failed to read " + path},
        {"cut", cut, "Failed to deserialize from " + path},
        {"text", "dv = 9\nactions = 0\n", "Failed to deserialize from " + path},
        {"no header", std::string(20, 'x'), "Failed to deserialize from " + path},
    };
    for (const Case &c : cases) {
        // One of the cases leaves a folder under the log's name, and write_file could not put a
        // file there, so whatever the previous case left is removed first.
        std::filesystem::remove_all(path);
        if (c.content.empty()) std::filesystem::create_directory(path);
        else write_file(path, c.content);
        Log_Capture capture;
        Kez_Admin_Log log;
        EXPECT_FALSE(kez_admin_log_load(log, dir.path())) << c.name;
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, c.line)) << c.name << "\n" << capture.text();
    }
}

// No upgrade flag is set here, so this is the normal load. It takes the older version number in
// the current layout and writes the file again with the new one.
TEST(Admin_Log, OlderDataVersionInTheCurrentLayoutIsRewritten) {
    Temp_Dir dir;
    std::string old = fixtures::current_log({fixtures::whitelist_add("10.0.0.2")});
    // Byte 3 of the header is the data version, behind the three letters "dvb". The rest of the
    // file stays in the current layout.
    old[3] = 8;
    write_file(dir.path() + "admin_log.db", old);
    Log_Capture capture;
    Kez_Admin_Log log;
    ASSERT_TRUE(kez_admin_log_load(log, dir.path()));
    ASSERT_EQ(1u, log.actions.size());
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO,
                            "Loaded file " + log.file_path + " and upgraded it from data version 8 to 9"));
    EXPECT_EQ(fixtures::current_log(log.actions), read_file(log.file_path));
}

// The log in memory must not claim actions that the disk does not have, so both new ones are taken
// back and the earlier one stays.
TEST(Admin_Log, FailedWriteKeepsNoneOfTheNewActions) {
    Temp_Dir dir;
    Log_Capture capture;
    Kez_Admin_Log log;
    // The folder "missing" does not exist, so the file cannot be created and the write fails.
    log.file_path = dir.path() + "missing/admin_log.db";
    log.actions = {fixtures::whitelist_add("10.0.0.1")};
    EXPECT_FALSE(kez_admin_log_write(log, {fixtures::whitelist_add("10.0.0.2"), fixtures::whitelist_add("10.0.0.3")}));
    ASSERT_EQ(1u, log.actions.size());
    EXPECT_EQ("10.0.0.1", log.actions[0].data.whitelist_add.ip);
}

// The name contains a line break to show the difference between the two outputs: the export keeps
// it as it is, while the printed form escapes it so that each entry stays on its own line.
TEST(Admin_Log, ExportAndPrint) {
    Temp_Dir dir;
    Kez_Admin_Log log;
    Kez_Admin_Action add = fixtures::user_action(Type::USER_ADD, 2, 2, "eve\nx");
    add.time = {5, 0};
    Kez_Admin_Action reset;
    reset.time = {6, 0};
    reset.user_id = 2;
    reset.type = Type::USER_RESET_PASSWORD;
    // This type's data is a single user id, so both outputs show it as one number instead of a
    // group of fields.
    reset.data.user_reset_password = 9;
    log.actions = {add, reset};
    ASSERT_TRUE(kez_admin_log_export(log, dir.path() + "export.txt"));
    // Texts carry their length in front, which keeps them readable despite the raw line break.
    // "eve", the break and "x" are 5 characters, and with "@example.com" they are 17.
    EXPECT_EQ("dv = 9\n"
              "admin_log\n"
              " actions = 2\n"
              "  time = 5_0\n"
              "  user_id = 1\n"
              "  type = 0\n"
              "  data\n"
              "   id = 2\n"
              "   role = 2\n"
              "   email = 17:eve\nx@example.com\n"
              "   username = 5:eve\nx\n"
              "   permissions = 0\n"
              " -\n"
              "  time = 6_0\n"
              "  user_id = 2\n"
              "  type = 2\n"
              "  data = 9\n"
              " -\n",
              read_file(dir.path() + "export.txt"));

    Log_Capture capture;
    kez_admin_log_print(Kez_Admin_Log{});
    // An empty log prints nothing at all, not even a count of 0.
    EXPECT_TRUE(capture.lines.empty());
    kez_admin_log_print(log);
    EXPECT_EQ("Actions count: 2\n"
              "  0: { time: 5_0; user_id: 1; type: USER_ADD; data: [user:2] = {eve\\nx@example.com, eve\\nx, NORMAL}; }\n"
              " - [user:2] = {eve\\nx@example.com, eve\\nx, NORMAL}\n"
              "  1: { time: 6_0; user_id: 2; type: USER_RESET_PASSWORD; data: 9; }\n"
              "\n",
              capture.text());
}

// The repair maps old role numbers to current ones, 0 to 2, 2 to 5 and 3 to 0, and leaves other
// numbers and the bot's own entries alone. It ends at the bot's add, since what follows already
// uses the current numbers.
TEST(Admin_Log, RoleRepairRenumbersUpToTheBotsAdd) {
    using fixtures::user_action;
    struct Case {
        const char *name;
        std::vector<Kez_Admin_Action> actions;
        std::vector<int> roles;
        bool renumbered;
        bool grants_admin;
    };
    // In the first case 0 and 2 become 2 and 5, and the edit to 1 comes after the bot's add. In
    // the second, role 5 shows that the numbers are current, so 0 must stay 0. In the third, the 5
    // comes too late to show that, and renumbered is true although no number changes. In the last,
    // an edit of the bot does not end the repair, so the 2 behind it still becomes 5.
    const Case cases[] = {
        {"old numbering",
         {user_action(Type::USER_ADD, 1, 0), user_action(Type::USER_ADD, 2, 2),
          user_action(Type::USER_ADD, KEZ_BOT_USER_ID, 3), user_action(Type::USER_EDIT, 1, 1)},
         {2, 5, 3, 1},
         true,
         true},
        {"already current",
         {user_action(Type::USER_ADD, 1, 5), user_action(Type::USER_ADD, 2, 0), user_action(Type::USER_EDIT, 2, 1)},
         {5, 0, 1},
         false,
         true},
        {"admin only after the bot",
         {user_action(Type::USER_ADD, KEZ_BOT_USER_ID, 3), user_action(Type::USER_ADD, 1, 5)},
         {3, 5},
         true,
         false},
        {"no add",
         {user_action(Type::USER_EDIT, 1, 0), user_action(Type::USER_EDIT, KEZ_BOT_USER_ID, 2),
          user_action(Type::USER_EDIT, 2, 3), user_action(Type::USER_EDIT, 3, 7), user_action(Type::USER_EDIT, 4, 2)},
         {2, 2, 0, 7, 5},
         true,
         true},
    };
    for (const Case &c : cases) {
        // The repair changes the list in place, so it works on a copy and the table of cases stays
        // constant.
        std::vector<Kez_Admin_Action> actions = c.actions;
        Kez_Admin_Log_Role_Fix fix = kez_admin_log_fix_user_roles(actions);
        std::vector<int> roles;
        for (const Kez_Admin_Action &action : actions) roles.push_back(fixtures::role_of(action));
        EXPECT_EQ(c.roles, roles) << c.name;
        EXPECT_EQ(c.renumbered, fix.renumbered) << c.name;
        EXPECT_EQ(c.grants_admin, fix.grants_admin) << c.name;
    }
}

// ---- upgrades ----

Kez_Admin_Action__dv8 dv8_action(Type type, uint32_t id = 0, uint8_t role_or_reason = 0, std::string text = {}) {
    // The last number is a role for a user add and a reason for a blacklist add, and only the part
    // of the data that the type selects is filled. The time is 100 plus the id, so actions with
    // different ids also differ in their time.
    Kez_Admin_Action__dv8 action;
    action.time = {100 + id, 0};
    action.user_id = 1;
    action.type = type;
    if (type == Type::USER_ADD) action.data.user_add = {id, static_cast<Kez_User_Role__dv8>(role_or_reason), text, text, 0};
    if (type == Type::BLACKLIST_ADD)
        action.data.blacklist_add = {text, {9, 0}, static_cast<Kez_Blacklist_Reason__dv8>(role_or_reason)};
    if (type == Type::WHITELIST_ADD) action.data.whitelist_add.ip = text;
    return action;
}

// These tests choose the upgrade through two global flags. load() sets them and runs the load
// inside a start-up transaction, and expect_current_form() then checks the result on disk with the
// flags cleared.
class Admin_Log_Upgrade : public testing::Test {
protected:
    // The flags outlive the test, and a later test that loads a log without wanting an upgrade
    // would otherwise run one.
    void TearDown() override {
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = false;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = false;
    }

    std::string path() const { return dir_.path() + "admin_log.db"; }

    // Loads as a server's start-up does, inside its transaction, and commits.
    bool load(Kez_Admin_Log &log, bool pre_1_0) {
        // Exactly one of the two flags is set, so each load takes one upgrade path and never both.
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = pre_1_0;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = !pre_1_0;
        // The transaction has to be open before the log is loaded, since the load then holds its
        // new file back until the commit.
        fixtures::Start_Up_Transaction start_up(dir_.path());
        EXPECT_TRUE(start_up.loaded());
        const std::string before = read_file(path());
        bool loaded = kez_admin_log_load(log, dir_.path());
        EXPECT_EQ(before, read_file(path())) << "the old file changed before the commit";
        // A failed load ends the transaction as failed, so its changes are not committed. The
        // tests of failures rely on this when they compare the file afterwards.
        EXPECT_TRUE(start_up.end(!loaded));
        return loaded;
    }

    // The file after a successful upgrade: the current form of the loaded actions, read back the same.
    void expect_current_form(const Kez_Admin_Log &log) {
        EXPECT_EQ(fixtures::current_log(log.actions), read_file(path()));
        // With both flags cleared, the second load takes the normal path. It shows that a server
        // started after the upgrade can read the file without upgrading it again.
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = false;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = false;
        Kez_Admin_Log reloaded;
        ASSERT_TRUE(kez_admin_log_load(reloaded, dir_.path()));
        EXPECT_EQ(log.actions, reloaded.actions);
    }

    Temp_Dir dir_;
};

// An empty old log is tried first, because its file still holds the whole zeroed index. After the
// upgrade just the 15 bytes of header and count remain.
TEST_F(Admin_Log_Upgrade, FromBefore1_0ConvertsTheDataVersion8Log) {
    write_file(path(), fixtures::indexed_log(8, {}));
    {
        Log_Capture capture;
        Kez_Admin_Log log;
        ASSERT_TRUE(load(log, true)) << capture.text();
        EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Upgrading admin log"));
        EXPECT_TRUE(log.actions.empty());
        EXPECT_EQ(15u, read_file(path()).size());
    }

    write_file(path(), fixtures::indexed_log(8, {fixtures::encoded(dv8_action(Type::USER_ADD, 1, 2, "ann")),
                                                 fixtures::encoded(dv8_action(Type::BLACKLIST_ADD, 0, 4, "1.2.3.4")),
                                                 fixtures::encoded(dv8_action(Type::WHITELIST_ADD, 0, 0, "5.6.7.8")),
                                                 fixtures::encoded(dv8_action(Type::BLACKLIST_ADD, 0, 3, "9.9.9.9"))}));
    Log_Capture capture;
    Kez_Admin_Log log;
    ASSERT_TRUE(load(log, true)) << capture.text();
    // Four actions go in and three come out: the blacklist entry with reason 4 is dropped, the one
    // with reason 3 is kept, and the order of the others does not change.
    ASSERT_EQ(3u, log.actions.size());
    EXPECT_EQ(Type::USER_ADD, log.actions[0].type);
    // Role 2 of data version 8 is the admin role. The upgrade has to translate its meaning,
    // because the same number stands for a normal user in the current numbering.
    EXPECT_EQ(Kez_User_Role::ADMIN, log.actions[0].data.user_add.role);
    EXPECT_EQ("ann", log.actions[0].data.user_add.username);
    EXPECT_EQ("5.6.7.8", log.actions[1].data.whitelist_add.ip);
    EXPECT_EQ(Type::BLACKLIST_ADD, log.actions[2].type);
    EXPECT_EQ("9.9.9.9", log.actions[2].data.blacklist_add.ip);
    expect_current_form(log);
}

// Each case breaks the log at a different step: the version check, the reading of the action
// bytes, their decoding, and the reading of the index.
TEST_F(Admin_Log_Upgrade, FromBefore1_0FailuresLeaveTheOldFileAsItWas) {
    const std::string add = fixtures::encoded(dv8_action(Type::USER_ADD, 1, 2, "ann"));
    const std::string whitelist = fixtures::encoded(dv8_action(Type::WHITELIST_ADD, 0, 0, "5.6.7.8"));
    std::string truncated = fixtures::indexed_log(8, {add, whitelist});
    // The index still names the full length, so the read comes up 3 bytes short, as the expected
    // message says.
    truncated.resize(truncated.size() - 3);
    std::string undecodable = fixtures::indexed_log(8, {add, whitelist});
    undecodable[16'399 + add.size() + 21] = '\x7f';  // the address's length
    std::string forged_count = fixtures::header(8);
    // A count of 2^40 has just 64 bytes behind it, so it has to be refused before memory for such
    // an index is requested.
    put<int64_t>(forged_count, int64_t{1} << 40);
    forged_count.append(64, '\0');
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"data version 9",
         fixtures::indexed_log(9, {add}),
         {"Expected to find data version 8 on " + path() + " but found 9 instead, cannot upgrade admin log"}},
        {"truncated",
         truncated,
         {"Couldn't read admin log action bytes (wanted to read " + std::to_string(add.size() + whitelist.size()) +
              ", read " + std::to_string(add.size() + whitelist.size() - 3) + "). Discarding the 0 B already read",
          "Couldn't load admin log, failed to load action bytes"}},
        {"undecodable",
         undecodable,
         {"Failed to decode admin log action 1 at byte " + std::to_string(add.size())}},
        {"forged count", forged_count, {"Couldn't load admin log, failed to read index"}},
    };
    for (const Case &c : cases) {
        write_file(path(), c.content);
        Log_Capture capture;
        Kez_Admin_Log log;
        EXPECT_FALSE(load(log, true)) << c.name;
        std::vector<std::string> expected = c.lines;
        // The step's own message comes first in each case, and this one shows that the failure was
        // passed on to the whole upgrade.
        expected.push_back("Failed to upgrade admin log, aborting");
        for (const std::string &line : expected)
            EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, line)) << c.name << ": " << line << "\n" << capture.text();
        EXPECT_EQ(c.content, read_file(path())) << c.name;
        // In the undecodable case the first action was decoded before the error, so this also
        // checks that no partial result reaches the log.
        EXPECT_TRUE(log.actions.empty()) << c.name;
    }
}

// Data version 9 alone does not tell whether the roles are right, as both logs here carry it. The
// repair therefore has to decide from the actions themselves.
TEST_F(Admin_Log_Upgrade, From1_0_xRepairsRolesAndWritesTheCurrentForm) {
    using fixtures::user_action;
    const std::vector<Kez_Admin_Action> old_numbering = {
        user_action(Type::USER_ADD, 1, 0, "ann"), user_action(Type::USER_ADD, 2, 2, "bob"),
        user_action(Type::USER_ADD, KEZ_BOT_USER_ID, 3, "bot"), user_action(Type::USER_EDIT, 1, 1, "ann")};
    write_file(path(), fixtures::indexed_log(9, fixtures::encoded_all(old_numbering)));
    {
        Log_Capture capture;
        Kez_Admin_Log log;
        ASSERT_TRUE(load(log, false)) << capture.text();
        EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Upgrading admin log to new format that Kez uses from 1.1.0+"));
        EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Correcting admin log entries for user adds / edits that had not "
                                                     "properly been upgraded from pre 1.0 to 1.0+"));
        std::vector<int> roles;
        for (const Kez_Admin_Action &action : log.actions) roles.push_back(fixtures::role_of(action));
        // The stored roles 0, 2, 3 and 1 become 2, 5, 3 and 1: the first two are renumbered, and
        // the bot's add and the edit after it are kept.
        EXPECT_EQ((std::vector<int>{2, 5, 3, 1}), roles);
        expect_current_form(log);
    }

    const std::vector<Kez_Admin_Action> current = {user_action(Type::USER_ADD, 1, 5, "ann"),
                                                   user_action(Type::USER_ADD, 2, 0, "bob"),
                                                   fixtures::whitelist_add("1.1.1.1")};
    write_file(path(), fixtures::indexed_log(9, fixtures::encoded_all(current)));
    Log_Capture capture;
    Kez_Admin_Log log;
    ASSERT_TRUE(load(log, false)) << capture.text();
    // The add with role 5 shows the current numbering. Were the repair to run anyway, bob's role 0
    // would turn into 2 and this comparison would fail.
    EXPECT_EQ(current, log.actions);
    // A result of -1 means that the line was not logged.
    EXPECT_EQ(-1, capture.index_of(Kez_Log_Level::INFO, "Correcting admin log entries for user adds / edits that had "
                                                        "not properly been upgraded from pre 1.0 to 1.0+"));
    expect_current_form(log);
}

// Both layouts start with the same header and count, so the version cannot tell them apart and the
// rest of the file has to decide.
TEST_F(Admin_Log_Upgrade, From1_0_xTellsTheIndexedLayoutFromTheCurrentOne) {
    // A 1.1.0 release candidate already wrote the current form: it is loaded as it is, and not written.
    const std::vector<Kez_Admin_Action> actions = {fixtures::user_action(Type::USER_ADD, 1, 0, "ann"),
                                                   fixtures::whitelist_add("1.1.1.1")};
    // The empty log is the narrow case: it is nothing but header and count, with no bytes behind
    // them that could speak for either layout except by their absence.
    for (const std::vector<Kez_Admin_Action> &content : {actions, std::vector<Kez_Admin_Action>{}}) {
        const std::string file = fixtures::current_log(content);
        write_file(path(), file);
        Log_Capture capture;
        Kez_Admin_Log log;
        ASSERT_TRUE(load(log, false)) << capture.text();
        EXPECT_TRUE(capture.has(Kez_Log_Level::WARN, path() + " is already in the current admin log format, not "
                                                              "upgrading it"))
            << capture.text();
        // ann's role 0 is unchanged, so the role repair is skipped together with the conversion.
        // On an indexed log it would have been renumbered.
        EXPECT_EQ(content, log.actions);
        EXPECT_EQ(file, read_file(path()));
    }

    // Neither layout (a current log with a byte after its end): read as indexed, its "index" would name no actions.
    const std::string neither = fixtures::current_log(actions) + "x";
    write_file(path(), neither);
    {
        Log_Capture capture;
        Kez_Admin_Log log;
        EXPECT_FALSE(load(log, false));
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, path() + " is neither in the indexed nor in the current admin "
                                                               "log format"));
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Failed to convert admin log to the 1.1.0 format, aborting"))
            << capture.text();
        // Guessing a layout here would replace the file by an empty or wrong log, so the load
        // fails and the bytes stay.
        EXPECT_EQ(neither, read_file(path()));
    }

    // An indexed log whose last append stopped before its count was written: the counted actions are upgraded.
    write_file(path(), fixtures::indexed_log(9, fixtures::encoded_all(actions)) + fixtures::encoded(actions[1]));
    Log_Capture capture;
    Kez_Admin_Log log;
    ASSERT_TRUE(load(log, false)) << capture.text();
    // Three actions stand in the file, but the count says two, and bytes behind the counted ones
    // are allowed in the indexed layout. Just the number is compared with the original, because
    // this path also runs the role repair, which may change ann's role.
    EXPECT_EQ(2u, log.actions.size());
    expect_current_form(log);

    // An older folder without a log gets none.
    std::filesystem::remove(path());
    // A missing log is no error on either upgrade path. The load succeeds, and the commit must not
    // leave a file behind.
    for (bool pre_1_0 : {true, false}) {
        Log_Capture missing_capture;
        Kez_Admin_Log missing;
        EXPECT_TRUE(load(missing, pre_1_0)) << missing_capture.text();
        EXPECT_FALSE(file_exists(path()));
    }
}

} // namespace
