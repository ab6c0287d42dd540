// The `convert` command end to end: binary stores written by the test, converted by the real kez-cli in a temporary
// folder with a temporary HOME, and the exact text it writes and reports.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Changelist.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Merge.h"
#include "Kez_Workspace_File.h"
#include "test_support.h"

namespace {

// A binary storage file of the current data version holding `value`.
template <class T>
std::string binary_store(const T &value) {
    // The header has to be in the pool before write_binary adds the value behind it, because a
    // reader takes the data version from the front of the file.
    std::vector<uint8_t> pool;
    std::string header = write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY);
    pool.assign(header.begin(), header.end());
    write_binary(pool, value);
    return std::string(pool.begin(), pool.end());
}

// Appends the little-endian bytes of `value` (hand-made files of older data versions).
template <class T>
void put(std::string &bytes, T value) {
    // T alone decides how many bytes are added, so callers name it for literals:
    // put<uint32_t>(bytes, 8) adds four bytes and put<int64_t>(bytes, 1) adds eight. The bytes are
    // copied in the machine's own order.
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes.append(raw, sizeof value);
}

// GoogleTest builds a new fixture for each test, so no test sees files left by another. HOME is a
// separate folder from the one that holds the stores. Relative paths are joined to path() with no
// separator added, so path() must end in one.
class Convert : public testing::Test {
protected:
    // The command runs in the work folder, so the relative paths given here name the same files
    // that store() wrote, and the reports repeat them exactly as given.
    Run_Result convert(const std::vector<std::string> &paths) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), paths.begin(), paths.end());
        return run_kez(args, work_.path(), {"HOME=" + home_.path()});
    }
    // Creating the parent first lets a test use paths such as "old/cl.db"; for a plain file name
    // the parent is the work folder, which already exists, and the call changes nothing.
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
    // Asset 9 comes before 2 so that a sort would show in the text. One lock has a request,
    // printed as "4:1:", and the other has none, which leaves only the zero count.
    std::vector<Kez_Lock> locks = {{9, 3, {{4, Kez_Lock_Request_Type::MANUAL}}}, {2, 5, {}}};
    // The order 7, 0x80000000, 3, 5 is neither ascending nor descending. Compared as signed 32-bit
    // numbers, 0x80000000 would be -2147483648 and come first.
    std::vector<Kez_Merge_Entry> merges = {
        {7, {70, Kez_Merge_Type::FULL}},
        {0x80000000u, {80, Kez_Merge_Type::CHERRY_PICK}},
        {3, {30, Kez_Merge_Type::CHERRY_PICK}},
        {5, {50, Kez_Merge_Type::FULL}},
    };
    std::vector<Kez_Conflict> conflicts = {
        {8, {1, 0}, {2, 1}, Kez_Conflict_State::RESOLVED_OURS, false, false},
        {4, {0, 0}, {3, 2}, Kez_Conflict_State::NEEDS_RESOLVING, true, false},
    };
    // The entry with asset id 0 is stored second and has to come out first: zero is listed like
    // any other id. The time pairs {5, 0} and {9, 1} appear as 5_0 and 9_1.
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
    // The version follows the three letters directly, so the header takes 7 bytes and the data
    // starts unaligned.
    put<uint32_t>(cl_db_dv8, 8);
    // This is head_cl_id, which the text below shows as 3.
    put<uint32_t>(cl_db_dv8, 3);
    // The number of entries is a 64-bit value, unlike the ids around it; four bytes here would
    // shift everything after it.
    put<int64_t>(cl_db_dv8, 1);
    // In order: cl_id, branch_id, owner_id, prev_committed_cl_id, commit_id,
    // project_prev_committed_cl_id and project_commit_id. The two fields this layout lacks sit
    // between the third and fourth in the current one and must come out as 0 and 0_0.
    for (uint32_t v : {3u, 1u, 4u, 2u, 3u, 2u, 3u}) put(cl_db_dv8, v);
    // The last synced id, 1, differs from the head, 3, so mixing up the two would show.
    put<uint32_t>(cl_db_dv8, 1);

    store("lock.db", binary_store(locks));
    // The result is compared as a whole file, so old text left before or after the new dump would
    // fail the test.
    store("lock.db.txt", "an older dump that the conversion replaces");
    store("merge.db", binary_store(merges));
    store("conflict.db", binary_store(conflicts));
    store("ws_files.db", binary_store(files));
    store("cl.db", binary_store(cl_db));
    // The same file name in another folder checks that the folder plays no part in choosing the
    // format, and that the text lands beside its source and not in the work folder.
    store("old/cl.db", cl_db_dv8);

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
    // Each row holds asset id, changelist id and type as they are printed, where CHERRY_PICK is 0
    // and FULL is 1.
    const std::string sorted[][3] = {{"3", "30", "0"}, {"5", "50", "1"}, {"7", "70", "1"}, {"2147483648", "80", "0"}};
    for (const auto &[asset, cl, type] : sorted)
        merge_text += " asset_id = " + asset + "\n merge\n  cl_id = " + cl + "\n  type = " + type + "\n-\n";
    EXPECT_EQ(merge_text, text_of("merge.db.txt"));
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
    // The entry text brings its own two-space indentation. Its closing " -" is indented by one
    // because cl_entries lies inside cl_db, while the top-level lists above close with "-" in the
    // first column. The version is fixed at 9, even for the source written with version 8.
    auto cl_db_text = [](const std::string &head, const std::string &entry, const std::string &synced) {
        return "dv = 9\ncl_db\n head_cl_id = " + head + "\n cl_entries = 1\n" + entry + " -\n last_synced_cl_id = " +
               synced + "\n";
    };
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
    // The same valid, empty store goes under every name in the first loop, so a refusal there can
    // only be due to the path.
    const std::string empty_locks = binary_store(std::vector<Kez_Lock>{});
    std::vector<Kez_Merge_Entry> merges = {{1, {10, Kez_Merge_Type::FULL}}, {2, {20, Kez_Merge_Type::FULL}}};
    // Losing 5 bytes leaves the header and the count of 2 intact but the last entry incomplete, so
    // the file passes as binary and fails only while its data is read.
    std::string cut_off = binary_store(merges);
    cut_off.resize(cut_off.size() - 5);

    for (const char *path : {"lock.db.bin", "Lock.db", "locks.db", "dir/lock.db", "admin_log.db", "after/lock.db"})
        store(path, empty_locks);
    store("cut/merge.db", cut_off);
    // This is already the text form, whose first line differs from the binary header, so it is
    // refused even though its content is a correct lock dump.
    store("text/lock.db", "dv = 9\nlocks = 0\n");
    store("noheader/conflict.db", "");

    // "dir/lock.db/" names an existing file but for the trailing slash, and is refused for its
    // name. "missing/cl.db" has an accepted name and no file. The good store comes last to show
    // that earlier failures do not stop the run.
    Run_Result run = convert({"lock.db.bin", "Lock.db", "locks.db", "dir/lock.db/", "admin_log.db", "missing/cl.db",
                              "cut/merge.db", "text/lock.db", "noheader/conflict.db", "after/lock.db"});
    // Failures of single files do not change the exit status; a caller has to read the output to
    // learn of them.
    EXPECT_EQ(0, run.exit_status);
    // An unsupported name or a missing file takes one line. A file that was opened but could not
    // be decoded takes two, the reason and then the failure.
    EXPECT_EQ("Converted lock.db.bin => lock.db.bin.txt\n"
              "Converting Lock.db is not supported\n"
              "Converting locks.db is not supported\n"
              "Converting dir/lock.db/ is not supported\n"
              "Converting admin_log.db is not supported\n"
              "Failed to convert missing/cl.db\n"
              "cut/merge.db is damaged: its data ends early or holds an impossible count\n"
              "Failed to convert cut/merge.db\n"
              "text/lock.db is not a binary storage file\n"
              "Failed to convert text/lock.db\n"
              "noheader/conflict.db is not a binary storage file\n"
              "Failed to convert noheader/conflict.db\n"
              "Converted after/lock.db => after/lock.db.txt\n",
              run.output);
    EXPECT_EQ("dv = 9\nlocks = 0\n", text_of("lock.db.bin.txt"));
    EXPECT_EQ("dv = 9\nlocks = 0\n", text_of("after/lock.db.txt"));
    // A failed conversion leaves no output file, not even for cut/merge.db, whose first entry is
    // still whole.
    for (const char *not_written : {"Lock.db.txt", "admin_log.db.txt", "admin_log.db_converted", "cut/merge.db.txt",
                                    "text/lock.db.txt", "noheader/conflict.db.txt"})
        EXPECT_FALSE(exists(not_written)) << not_written;
}

// An empty list of paths counts as success, and no usage text appears on either stream.
TEST_F(Convert, WithoutArgumentsNothingIsReported) {
    Run_Result run = convert({});
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("", run.errors);
}

} // namespace
