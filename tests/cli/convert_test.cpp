// The `convert` command end to end: binary stores written by the test, converted by the real kez-cli in a temporary
// folder with a temporary HOME, and the exact text it writes and reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_Changelist.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Merge.h"
#include "Kez_Workspace_File.h"
#include "admin_log_fixtures.h"
#include "test_support.h"

namespace {

// A binary storage file of the current data version holding `value`.
template <class T>
std::string binary_store(const T &value) {
    std::vector<uint8_t> pool;
    // The header has to come before the value: a store without it is refused as not being a binary
    // storage file. The version 8 index below spells the same header out by hand, as "dvb"
    // followed by a u32 version.
    std::string header = write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY);
    pool.assign(header.begin(), header.end());
    write_binary(pool, value);
    return std::string(pool.begin(), pool.end());
}

using fixtures::put;

// gtest builds a new fixture for each test, so every test starts with its own empty HOME and work
// folder and can reuse names such as lock.db. A test puts files in place with store, runs the
// command once with convert, then compares the output, the errors and the files left behind.
class Convert : public testing::Test {
protected:
    // The command runs inside the work folder, so the relative names given here are also the names
    // it prints. That lets the tests compare whole outputs without knowing the temporary path.
    Run_Result convert(const std::vector<std::string> &paths) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), paths.begin(), paths.end());
        return run_kez(args, work_.path(), {"HOME=" + home_.path()});
    }
    // Parent folders are created first, so "old/cl.db" needs no setup. The name is appended by
    // plain concatenation, here and in the two helpers below, which relies on the work folder's
    // path ending in a separator.
    void store(const std::string &relative_path, const std::string &bytes) {
        std::filesystem::path path = work_.path() + relative_path;
        std::filesystem::create_directories(path.parent_path());
        write_file(path.string(), bytes);
    }
    std::string text_of(const std::string &relative_path) { return read_file(work_.path() + relative_path); }
    bool exists(const std::string &relative_path) { return file_exists(work_.path() + relative_path); }

    Temp_Dir home_;
    Temp_Dir work_;
};

TEST_F(Convert, EachStoreBecomesTextBesideItselfSortedByAssetIdWhereItHasOne) {
    // Asset 9 is stored before asset 2, so a dump that sorted locks would differ from the expected
    // text. One lock has a request and one has none, to cover both forms of the list.
    std::vector<Kez_Lock> locks = {{9, 3, {{4, Kez_Lock_Request_Type::MANUAL}}}, {2, 5, {}}};
    // Stored in the order 7, 0x80000000, 3, 5, which is neither ascending nor descending. A signed
    // comparison would take 0x80000000 for a negative number and put it first.
    std::vector<Kez_Merge_Entry> merges = {
        {7, {70, Kez_Merge_Type::FULL}},
        {0x80000000u, {80, Kez_Merge_Type::CHERRY_PICK}},
        {3, {30, Kez_Merge_Type::CHERRY_PICK}},
        {5, {50, Kez_Merge_Type::FULL}},
    };
    // Asset 8 is stored before asset 4 and the dump must swap them. The deleted flag differs
    // between the two, so a flag printed with the wrong entry would show.
    std::vector<Kez_Conflict> conflicts = {
        {8, {1, 0}, {2, 1}, Kez_Conflict_State::RESOLVED_OURS, false, false},
        {4, {0, 0}, {3, 2}, Kez_Conflict_State::NEEDS_RESOLVING, true, false},
    };
    // Asset id 0 is used on purpose: it is listed like any other id and, after sorting, comes
    // before 6 although it is stored second.
    std::vector<Kez_Workspace_File_Db_Fs_Data> files(2);
    files[0].asset_id = 6;
    files[0].fs_data = {{5, 0}, 10, 77, Kez_Content_Type::TEXT, Kez_No_Commit::NONE};
    files[1].asset_id = 0;
    files[1].fs_data = {{9, 1}, 0, 0, Kez_Content_Type::UNKNOWN, Kez_No_Commit::MANUAL};
    Kez_Changelist_Db cl_db;
    cl_db.head_cl_id = 2;
    cl_db.cl_entries = {{2, 1, 4, Kez_Stable_State::STABLE, {100, 0}, 1, 2, 1, 2}};
    cl_db.last_synced_cl_id = 2;

    // A changelist index written with data version 8: entries of seven u32, no stable state or edit time.
    std::string cl_db_dv8 = "dvb";
    // The layout is written by hand because binary_store writes only the current version. After
    // the header come the head changelist (3), an int64 entry count (1), the entries, and the last
    // synced changelist (1).
    put<uint32_t>(cl_db_dv8, 8);
    put<uint32_t>(cl_db_dv8, 3);
    put<int64_t>(cl_db_dv8, 1);
    // In order: changelist 3, branch 1, owner 4, previous commit 2, commit 3, then previous commit
    // 2 and commit 3 within the project. The order has to be exact, as nothing in the bytes names
    // the fields.
    for (uint32_t v : {3u, 1u, 4u, 2u, 3u, 2u, 3u}) put(cl_db_dv8, v);
    put<uint32_t>(cl_db_dv8, 1);

    store("lock.db", binary_store(locks));
    store("lock.db.txt", "an older dump that the conversion replaces");
    store("merge.db", binary_store(merges));
    store("conflict.db", binary_store(conflicts));
    store("ws_files.db", binary_store(files));
    store("cl.db", binary_store(cl_db));
    store("old/cl.db", cl_db_dv8);

    // The files are reported in the order of the arguments, so this list and the expected output
    // below must be kept in step.
    Run_Result run = convert({"lock.db", "merge.db", "conflict.db", "ws_files.db", "cl.db", "old/cl.db"});
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ("Converted lock.db => lock.db.txt\n"
              "Converted merge.db => merge.db.txt\n"
              "Converted conflict.db => conflict.db.txt\n"
              "Converted ws_files.db => ws_files.db.txt\n"
              "Converted cl.db => cl.db.txt\n"
              "Converted old/cl.db => old/cl.db.txt\n",
              run.output);

    // Locks keep their stored order.
    EXPECT_EQ("dv = 9\n"
              "locks = 2\n"
              " asset_id = 9\n"
              " owner = 3\n"
              " requests = 1\n"
              "  4:1:\n"
              "-\n"
              " asset_id = 2\n"
              " owner = 5\n"
              " requests = 0\n"
              "-\n",
              text_of("lock.db.txt"));
    // Asset ids compare unsigned: 0x80000000 sorts last.
    std::string merge_text = "dv = 9\nmerges = 4\n";
    // Columns are asset id, changelist and type, in the order the dump must have. CHERRY_PICK is
    // printed as 0 and FULL as 1, so the stored entry {7, {70, FULL}} becomes the third row.
    const std::string sorted[][3] = {{"3", "30", "0"}, {"5", "50", "1"}, {"7", "70", "1"}, {"2147483648", "80", "0"}};
    for (const auto &[asset, cl, type] : sorted)
        merge_text += " asset_id = " + asset + "\n merge\n  cl_id = " + cl + "\n  type = " + type + "\n-\n";
    EXPECT_EQ(merge_text, text_of("merge.db.txt"));
    // The states appear as numbers, NEEDS_RESOLVING as 1 and RESOLVED_OURS as 2, and the booleans
    // as 0 or 1. Asset 4 comes first although it was stored second.
    EXPECT_EQ("dv = 9\n"
              "conflicts = 2\n"
              " asset_id = 4\n"
              " base_shelf_id\n"
              "  cl_id = 0\n"
              "  cl_revision = 0\n"
              " remote_shelf_id\n"
              "  cl_id = 3\n"
              "  cl_revision = 2\n"
              " state = 1\n"
              " deleted = 1\n"
              " remote_deleted = 0\n"
              "-\n"
              " asset_id = 8\n"
              " base_shelf_id\n"
              "  cl_id = 1\n"
              "  cl_revision = 0\n"
              " remote_shelf_id\n"
              "  cl_id = 2\n"
              "  cl_revision = 1\n"
              " state = 2\n"
              " deleted = 0\n"
              " remote_deleted = 0\n"
              "-\n",
              text_of("conflict.db.txt"));
    // A time is printed as its two parts joined by "_", so {9, 1} becomes 9_1. The enums are
    // numbers again: TEXT is 2 and MANUAL is 2.
    EXPECT_EQ("dv = 9\n"
              "entries = 2\n"
              " asset_id = 0\n"
              " fs_data\n"
              "  time = 9_1\n"
              "  size = 0\n"
              "  checksum = 0\n"
              "  content = 0\n"
              "  no_commit = 2\n"
              "-\n"
              " asset_id = 6\n"
              " fs_data\n"
              "  time = 5_0\n"
              "  size = 10\n"
              "  checksum = 77\n"
              "  content = 2\n"
              "  no_commit = 0\n"
              "-\n",
              text_of("ws_files.db.txt"));
    // Both indexes are checked through this one template, so the version 8 file must produce the
    // same layout as the current one, including "dv = 9". It holds exactly one entry, whose text
    // must bring its own indentation and final line break.
    auto cl_db_text = [](const std::string &head, const std::string &entry, const std::string &synced) {
        return "dv = 9\ncl_db\n head_cl_id = " + head + "\n cl_entries = 1\n" + entry + " -\n last_synced_cl_id = " +
               synced + "\n";
    };
    // STABLE is printed as 2 and the edit time {100, 0} as 100_0. The older index has neither
    // field, so its dump below shows 0 and 0_0 in their place.
    EXPECT_EQ(cl_db_text("2",
                         "  cl_id = 2\n  branch_id = 1\n  owner_id = 4\n  stable_state = 2\n  edit_time = 100_0\n"
                         "  prev_committed_cl_id = 1\n  commit_id = 2\n  project_prev_committed_cl_id = 1\n"
                         "  project_commit_id = 2\n",
                         "2"),
              text_of("cl.db.txt"));
    // The older index is shown as a loader would read it: in the current layout.
    EXPECT_EQ(cl_db_text("3",
                         "  cl_id = 3\n  branch_id = 1\n  owner_id = 4\n  stable_state = 0\n  edit_time = 0_0\n"
                         "  prev_committed_cl_id = 2\n  commit_id = 3\n  project_prev_committed_cl_id = 2\n"
                         "  project_commit_id = 3\n",
                         "1"),
              text_of("old/cl.db.txt"));
}

TEST_F(Convert, NamesAreMatchedExactlyAndEveryFileIsReportedOnItsOwn) {
    // A valid store with no locks: its dump is just the version and a count of 0, which keeps the
    // expected text short.
    const std::string empty_locks = binary_store(std::vector<Kez_Lock>{});
    std::vector<Kez_Merge_Entry> merges = {{1, {10, Kez_Merge_Type::FULL}}, {2, {20, Kez_Merge_Type::FULL}}};
    std::string cut_off = binary_store(merges);
    // Dropping five bytes cuts into the last entry but leaves the header whole, so the failure
    // comes from reading the data and not from recognising the file.
    cut_off.resize(cut_off.size() - 5);

    // All of these hold the same valid bytes, so when one is refused its name must be the reason.
    // The differences tried are letter case, an extra letter, and a trailing slash added in the
    // call below.
    for (const char *path : {"lock.db.bin", "Lock.db", "locks.db", "dir/lock.db", "Admin_log.db", "after/lock.db"})
        store(path, empty_locks);
    store("cut/merge.db", cut_off);
    // This is exactly the text a conversion writes for an empty lock store, so it also shows that
    // a dump is not accepted as input.
    store("text/lock.db", "dv = 9\nlocks = 0\n");
    store("noheader/conflict.db", "");

    // The one good file after all the failures comes last, which shows that a failure does not end
    // the run.
    Run_Result run = convert({"lock.db.bin", "Lock.db", "locks.db", "dir/lock.db/", "Admin_log.db", "missing/cl.db",
                              "cut/merge.db", "text/lock.db", "noheader/conflict.db", "after/lock.db"});
    // Some files could not be converted: the command failed as a whole. What went wrong is on standard error.
    EXPECT_EQ(1, run.exit_status);
    EXPECT_EQ("Converted lock.db.bin => lock.db.bin.txt\n"
              "Converted after/lock.db => after/lock.db.txt\n",
              run.output);
    // An unsupported name and a missing file give one line each. A file that exists but cannot be
    // read gives two: the cause, then the failure.
    EXPECT_EQ("Converting Lock.db is not supported\n"
              "Converting locks.db is not supported\n"
              "Converting dir/lock.db/ is not supported\n"
              "Converting Admin_log.db is not supported\n"
              "Failed to convert missing/cl.db\n"
              "cut/merge.db is damaged: its data ends early or holds an impossible count\n"
              "Failed to convert cut/merge.db\n"
              "text/lock.db is not a binary storage file\n"
              "Failed to convert text/lock.db\n"
              "noheader/conflict.db is not a binary storage file\n"
              "Failed to convert noheader/conflict.db\n",
              run.errors);
    EXPECT_EQ("dv = 9\nlocks = 0\n", text_of("lock.db.bin.txt"));
    EXPECT_EQ("dv = 9\nlocks = 0\n", text_of("after/lock.db.txt"));
    // A refused or failed file must leave nothing behind, not even a partial dump. The two admin
    // log names check that the misspelt Admin_log.db was neither converted nor taken for the real
    // log.
    for (const char *not_written : {"Lock.db.txt", "Admin_log.db_converted", "admin_log.db", "cut/merge.db.txt",
                                    "text/lock.db.txt", "noheader/conflict.db.txt"})
        EXPECT_FALSE(exists(not_written)) << not_written;
}

// The lines of the run's output.
std::vector<std::string> lines_of(const std::string &output) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t lf = output.find('\n', at);
        // A last line without a line break still counts: "a\nb" gives "a" and "b". With a final
        // line break the loop ends at the end of the text, so no empty line is added.
        if (lf == std::string::npos) lf = output.size();
        lines.push_back(output.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}

TEST_F(Convert, AdminLogsAreRewrittenAsNewIndexedLogsWithTheirRolesRepaired) {
    using fixtures::user_action;
    using Type = Kez_Admin_Action_Type;
    // Roles in the numbering before 1.0; the bot's edit and everything after its add keep theirs.
    const std::vector<Kez_Admin_Action> old_roles = {
        user_action(Type::USER_ADD, 1, 0, "a"),   user_action(Type::USER_ADD, 2, 1, "b"),
        user_action(Type::USER_ADD, 3, 2, "c"),   user_action(Type::USER_ADD, 4, 3, "d"),
        user_action(Type::USER_EDIT, 2, 3, "b"),  user_action(Type::USER_EDIT, KEZ_BOT_USER_ID, 2, "bot"),
        fixtures::whitelist_add("10.0.0.1"),      user_action(Type::USER_ADD, KEZ_BOT_USER_ID, 3, "bot"),
        user_action(Type::USER_EDIT, 1, 0, "a"),
    };
    std::vector<Kez_Admin_Action> repaired = old_roles;
    // One entry per action above. Old roles 0, 1, 2 and 3 become 2, 4, 5 and 0, so user 2's edit
    // to 3 becomes 0. The bot's edit keeps 2, and the last two keep 3 and 0. The -1 belongs to the
    // whitelist action, which has no role, and is never used.
    const int new_roles[] = {2, 4, 5, 0, 0, 2, -1, 3, 0};
    for (size_t i = 0; i < repaired.size(); i++) {
        if (repaired[i].type == Type::USER_ADD) repaired[i].data.user_add.role = static_cast<Kez_User_Role>(new_roles[i]);
        if (repaired[i].type == Type::USER_EDIT) repaired[i].data.user_edit.role = static_cast<Kez_User_Role>(new_roles[i]);
    }
    // Kept in a variable because the source file is compared with it after the run: this
    // conversion must not touch its input.
    const std::string old_log = fixtures::indexed_log(9, fixtures::encoded_all(old_roles));
    store("old/admin_log.db", old_log);
    store("old/admin_log.db_converted", "an earlier conversion, replaced");

    // Already repaired (an administrator before the bot's add): copied unchanged; the name with ".bin" reads the
    // folder's admin_log.db.
    const std::vector<Kez_Admin_Action> current = {user_action(Type::USER_ADD, 1, 5, "a"),
                                                   user_action(Type::USER_ADD, 2, 0, "b")};
    store("bin/admin_log.db", fixtures::indexed_log(9, fixtures::encoded_all(current)));
    // These bytes are no admin log, so the conversion can only succeed by reading the admin_log.db
    // beside it.
    store("bin/admin_log.db.bin", "not read");

    // Data version 8: replaced in place by its data-version-9 form, then converted; the blacklist addition that was
    // not made by hand is left out.
    Kez_Admin_Action__dv8 admin;
    admin.type = Type::USER_ADD;
    admin.data.user_add = {1, Kez_User_Role__dv8::ADMIN, "a@x.org", "a", 0};
    Kez_Admin_Action__dv8 blocked;
    blocked.type = Type::BLACKLIST_ADD;
    blocked.data.blacklist_add = {"6.6.6.6", {1, 0}, Kez_Blacklist_Reason__dv8::LOGIN_FAILED};
    // The log holds two actions but the expected result below only one, since the blacklist
    // addition was caused by failed logins.
    store("dv8/admin_log.db", fixtures::indexed_log(8, {fixtures::encoded(admin), fixtures::encoded(blocked)}));
    // The type is left at its default, so the expected bytes match only while that default is
    // USER_ADD.
    Kez_Admin_Action admin_now;
    admin_now.data.user_add = {1, Kez_User_Role::ADMIN, "a@x.org", "a", 0};
    const std::string dv8_converted = fixtures::indexed_log(9, {fixtures::encoded(admin_now)});

    std::string cut = fixtures::indexed_log(9, fixtures::encoded_all(current));
    // One byte less makes the last action incomplete while the index stays whole.
    cut.pop_back();
    store("cut/admin_log.db", cut);
    // The folder must exist but hold no log, which is a different case from a missing lock.db.
    std::filesystem::create_directories(work_.path() + "empty");

    // The lines in both expected lists follow this order. lock.db was never stored, so it and the
    // cut log are the two failures.
    Run_Result run = convert({"old/admin_log.db", "bin/admin_log.db.bin", "dv8/admin_log.db", "cut/admin_log.db",
                              "empty/admin_log.db", "lock.db"});
    EXPECT_EQ(1, run.exit_status) << "two of the files could not be converted";
    // Each converted log closes the new file and then the one read ("Closing Admin Log", at DEBUG).
    const std::vector<std::string> expected = {
        "Closing Admin Log",
        "Closing Admin Log",
        "Converted old/admin_log.db => old/admin_log.db_converted",
        "Closing Admin Log",
        "Closing Admin Log",
        "Converted bin/admin_log.db.bin => bin/admin_log.db.bin_converted",
        "Loaded file dv8/admin_log.db and upgraded it from data version 8 to 9",
        "Closing Admin Log",
        "Closing Admin Log",
        "Converted dv8/admin_log.db => dv8/admin_log.db_converted",
        // A folder without a log: an empty one is opened, names no administrator, and is converted.
        " Assert Failed: ",
        "Closing Admin Log",
        "Closing Admin Log",
        "Converted empty/admin_log.db => empty/admin_log.db_converted",
    };
    // 16,399 is 15 + 4 * 4096: the fixed bytes and an index of 4096 four-byte slots, by the same
    // sum as in the 5000-action test. What remains is the action bytes, and the file has one fewer
    // than the index promises.
    const std::vector<std::string> expected_errors = {
        "Couldn't read admin log action bytes (wanted to read " + std::to_string(cut.size() + 1 - 16'399) +
            ", read " + std::to_string(cut.size() - 16'399) + "). Discarding the 0 B already read",
        "Failed to convert cut/admin_log.db",
        "Failed to convert lock.db",
    };
    std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(expected.size(), lines.size()) << run.output;
    EXPECT_TRUE(lines[10].ends_with(expected[10])) << lines[10];
    // The start of the assert line is not fixed here, so only its ending is checked. It is then
    // replaced by the expected text, which lets the whole lists be compared at once.
    lines[10] = expected[10];
    EXPECT_EQ(expected, lines);
    EXPECT_EQ(expected_errors, lines_of(run.errors));

    EXPECT_EQ(fixtures::indexed_log(9, fixtures::encoded_all(repaired)), text_of("old/admin_log.db_converted"));
    EXPECT_EQ(old_log, text_of("old/admin_log.db"));
    EXPECT_EQ(fixtures::indexed_log(9, fixtures::encoded_all(current)), text_of("bin/admin_log.db.bin_converted"));
    EXPECT_EQ("not read", text_of("bin/admin_log.db.bin"));
    // Unlike the version 9 logs, this source is itself rewritten, so it ends up with the same
    // bytes as the converted file.
    EXPECT_EQ(dv8_converted, text_of("dv8/admin_log.db"));
    EXPECT_EQ(dv8_converted, text_of("dv8/admin_log.db_converted"));
    EXPECT_EQ(cut, text_of("cut/admin_log.db"));
    EXPECT_FALSE(exists("cut/admin_log.db_converted"));
    EXPECT_EQ(fixtures::indexed_log(9, {}), text_of("empty/admin_log.db_converted"));
    EXPECT_EQ("", text_of("empty/admin_log.db"));
    // No temporary file may remain where a conversion succeeded. The {} is a default
    // directory_iterator, which marks the end, and subfolders are not searched.
    for (const char *folder : {"old/", "bin/", "dv8/", "empty/"})
        EXPECT_EQ(0u, std::count_if(std::filesystem::directory_iterator(work_.path() + folder), {},
                                    [](const auto &entry) { return entry.path().string().ends_with(".temp"); }))
            << folder;
}

TEST_F(Convert, AdminLogOf5000ActionsGetsIndexRoomFor8192) {
    // The first action adds a user with role 5, the administrator role, so the log counts as
    // already repaired and its actions must be copied unchanged.
    std::vector<Kez_Admin_Action> actions = {fixtures::user_action(Kez_Admin_Action_Type::USER_ADD, 1, 5, "a")};
    // 5000 actions are more than 4096 slots can index, so the room has to grow to 8192. The texts
    // differ in length, which is why the total is summed below and not multiplied.
    for (int i = 1; i < 5000; i++) actions.push_back(fixtures::whitelist_add("10.1." + std::to_string(i)));
    const std::vector<std::string> encoded = fixtures::encoded_all(actions);
    store("admin_log.db", fixtures::indexed_log(9, encoded));

    Run_Result run = convert({"admin_log.db"});
    EXPECT_EQ("Closing Admin Log\nClosing Admin Log\nConverted admin_log.db => admin_log.db_converted\n", run.output);
    const std::string converted = text_of("admin_log.db_converted");
    size_t total = 0;
    for (const std::string &action : encoded) total += action.size();
    // The size is checked before the contents: 15 + 32,768 bytes of index, then the actions. With
    // 5000 actions, 3192 slots stay unused, and the next check compares those too.
    EXPECT_EQ(15 + 4 * 8192 + total, converted.size());
    EXPECT_EQ(fixtures::indexed_log(9, encoded, 8192), converted);  // the unused room is zero
}

// An empty list of files counts as success: exit status 0, with no usage text or error on either
// stream.
TEST_F(Convert, WithoutArgumentsNothingIsReported) {
    Run_Result run = convert({});
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("", run.errors);
}

} // namespace
