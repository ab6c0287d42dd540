// Files the user changes while a get runs, on a real client against the real server. No reconcile runs while the
// client gets, so the conflict phase decided from records that no longer hold: every write, truncation and deletion of
// the copy (and of a revert and an unshelve) must look at the disk first and keep a file changed since, with its
// conflict recorded as for any local change. The changes are made at fixed points: between the conflict phase and the
// copy, and from the copy loop's hook while a large file that comes first in the plan is being written.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Kez_Conflict.h"
#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Action;
using get_fixture::names::Type;
using get_fixture::names::bytes_of;
using get_fixture::names::text;

// Moves a file's modification time `seconds` away from what it is, its content untouched.
void shift_mtime(const std::string &full_path, int seconds) {
    struct stat st {};
    ASSERT_EQ(::stat(full_path.c_str(), &st), 0) << full_path;
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, full_path.c_str(), times, 0), 0) << full_path;
}

class Client_Get_Changed_Test : public Client_Get_Test {
protected:
    // How the user changes a file while the get runs.
    enum class Edit : uint8_t { NONE, APPEND, SAME_SIZE, TOUCH, REMOVE, CREATE };

    void apply(Edit edit, const std::string &relative) {
        const std::string full = path(relative);
        switch (edit) {
        case Edit::NONE: return;
        case Edit::APPEND: test_write(full, read_file(full) + "B's own line\n"); return;
        case Edit::SAME_SIZE: {
            std::string bytes = read_file(full);
            std::reverse(bytes.begin(), bytes.end());
            test_write(full, bytes);
            shift_mtime(full, 3);  // never the recorded time, however coarse the clock
            return;
        }
        case Edit::TOUCH: shift_mtime(full, 5); return;
        case Edit::REMOVE: fs::remove(full); return;
        case Edit::CREATE: test_write(full, "made by B while the get ran\n"); return;
        }
    }

    struct Row {
        const char *file;
        Edit edit;
        bool in_copy_hook;       // changed while big.bin is copied, else between the conflict phase and the copy
        const char *on_disk;     // after the get; null: no file
        bool conflict;           // recorded with the incoming revision as remote
        bool remote_deleted;
    };
};

TEST_F(Client_Get_Changed_Test, FilesChangedDuringTheGetKeepTheUsersBytesAndBecomeConflicts) {
    const std::vector<uint8_t> big_base = bytes_of(6 * 65'536 + 7, 1);
    const std::vector<uint8_t> big_next = bytes_of(6 * 65'536 + 9, 2);
    std::map<std::string, std::vector<uint8_t>> files = {{"big.bin", big_base}};
    for (const char *name : {"c1", "same_size", "touched", "removed", "untouched", "gone", "gone_untouched", "emptied",
                             "dir/inner"})
        files[std::string(name) + ".txt"] = text(std::string(name) + " base\n");
    std::vector<Commit_File> at_base;
    for (const auto &[name, bytes] : files) at_base.push_back({name, bytes});
    const uint32_t base = commit(at_base);
    const uint32_t next = commit({{"big.bin", big_next},
                                  {"c1.txt", text("c1 from A\n")},
                                  {"same_size.txt", text("same_size from A\n")},
                                  {"touched.txt", text("touched from A\n")},
                                  {"removed.txt", text("removed from A\n")},
                                  {"untouched.txt", text("untouched from A\n")},
                                  {"gone.txt", {}, true},
                                  {"gone_untouched.txt", {}, true},
                                  {"emptied.txt", {}},
                                  {"fresh.txt", text("fresh from A\n")},
                                  {"dir/inner.txt", {}, true},
                                  {"dir/", {}, true}});
    Kez_Client &client = make_client(base, files);
    ASSERT_EQ(ws_file("c1.txt")->transient_data.status, Kez_Workspace_File_Status::NONE);

    const Row rows[] = {
        {"c1.txt", Edit::APPEND, true, "c1 base\nB's own line\n", true, false},
        {"same_size.txt", Edit::SAME_SIZE, true, "\nesab ezis_emas", true, false},
        {"touched.txt", Edit::TOUCH, true, "touched from A\n", false, false},
        {"removed.txt", Edit::REMOVE, true, nullptr, true, false},
        {"untouched.txt", Edit::NONE, true, "untouched from A\n", false, false},
        {"fresh.txt", Edit::CREATE, true, "made by B while the get ran\n", false, false},
        {"gone.txt", Edit::APPEND, false, "gone base\nB's own line\n", true, true},
        {"gone_untouched.txt", Edit::NONE, false, nullptr, false, false},
        {"emptied.txt", Edit::APPEND, false, "emptied base\nB's own line\n", true, false},
        // Its folder is deleted too: the folder stays for the file.
        {"dir/inner.txt", Edit::APPEND, false, "dir/inner base\nB's own line\n", true, true},
    };

    // big.bin first, so that the files the hook changes are all copied after it.
    std::vector<Kez_Shelve_Asset> assets = changed_in(next);
    std::stable_partition(assets.begin(), assets.end(),
                          [&](const Kez_Shelve_Asset &a) { return a.asset_id == asset_id("big.bin"); });
    start_get(Type::GET_CL, {next, 1}, assets);
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    ASSERT_EQ(get.state, Kez_Changelist_Get_State::COPYING) << log_.text();
    const auto first_copy = std::find_if(get.assets.begin(), get.assets.end(),
                                         [](const Kez_Get_Asset &step) { return step.action == Action::COPY; });
    ASSERT_NE(first_copy, get.assets.end());
    ASSERT_EQ(first_copy->shelve_asset.asset_id, asset_id("big.bin")) << "the plan must copy big.bin first";
    for (const Kez_Get_Asset &step : get.assets)
        ASSERT_NE(step.action, Action::IGNORE) << "nothing was changed before the conflict phase";

    for (const Row &row : rows)
        if (!row.in_copy_hook) apply(row.edit, row.file);
    int hooked = 0;
    get.on_block_copied = [&] {
        if (hooked++ != 0) return;
        ASSERT_TRUE(get.workspace_relative_path.ends_with("big.bin")) << get.workspace_relative_path;
        for (const Row &row : rows)
            if (row.in_copy_hook) apply(row.edit, row.file);
    };
    log_.clear();
    run_get(0.002);
    get.on_block_copied = nullptr;
    ASSERT_GT(hooked, 1);

    EXPECT_EQ(read("big.bin"), big_next);
    EXPECT_EQ(client.workspace.current_cl_id, next) << "kept files are conflicts, not errors: " << log_.text();
    EXPECT_EQ(log_.text().find("Failed"), std::string::npos) << log_.text();
    Kez_Conflict_Db stored;
    ASSERT_TRUE(kez_conflict_db_load(stored, client.workspace.branch_path));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        if (row.on_disk) {
            EXPECT_EQ(read(row.file), text(row.on_disk));
        } else {
            EXPECT_FALSE(fs::exists(path(row.file)));
        }
        const auto found = stored.conflicts.find(asset_id(row.file));
        ASSERT_EQ(found != stored.conflicts.end(), row.conflict);
        if (!row.conflict) continue;
        EXPECT_EQ(found->second.state, Kez_Conflict_State::NEEDS_RESOLVING);
        EXPECT_EQ(found->second.remote_shelf_id, (Kez_Shelf_Id{next, 1}));
        EXPECT_EQ(found->second.remote_deleted, row.remote_deleted);
        EXPECT_TRUE(log_.has(Kez_Log_Level::WARN,
                             tprint("Keeping %, it changed on disk while the get ran", path(row.file))))
            << log_.text();
    }

    // The reconcile that follows lists the kept files as local changes, in a workspace changelist.
    reconcile();
    for (const char *kept : {"c1.txt", "same_size.txt", "gone.txt", "emptied.txt", "dir/inner.txt"}) {
        SCOPED_TRACE(kept);
        ASSERT_TRUE(ws_file(kept));
        EXPECT_NE(ws_file(kept)->transient_data.status, Kez_Workspace_File_Status::NONE);
        EXPECT_NE(ws_file(kept)->transient_data.ws_cl_id, 0);
        EXPECT_NE(kez_client_get_conflict(client, ws_file(kept)).state, Kez_Conflict_State::NONE);
    }
}

TEST_F(Client_Get_Changed_Test, RevertAndUnshelveKeepFilesChangedSinceTheyWereLookedAt) {
    const uint32_t base = commit({{"edited.txt", text("edited base\n")},
                                  {"edited_again.txt", text("edited again base\n")},
                                  {"unshelved.txt", text("unshelved base\n")}});
    const Kez_Shelf_Id shelf = shelve({{"unshelved.txt", text("unshelved from the shelf\n")}});
    Kez_Client &client = make_client(base, {{"edited.txt", text("edited here\n")},
                                            {"edited_again.txt", text("edited here\n")},
                                            {"unshelved.txt", text("unshelved base\n")},
                                            {"added.txt", text("added here\n")},
                                            {"added_again.txt", text("added here\n")}});
    ASSERT_EQ(ws_file("edited_again.txt")->transient_data.status, Kez_Workspace_File_Status::MOD);
    ASSERT_EQ(ws_file("added_again.txt")->transient_data.status, Kez_Workspace_File_Status::ADD);

    // Written again after the reconcile that listed them: the revert must not throw that away.
    apply(Edit::APPEND, "added_again.txt");
    log_.clear();
    kez_client_revert_local_changes(client, -1, true);
    EXPECT_FALSE(fs::exists(path("added.txt")));
    EXPECT_EQ(read("added_again.txt"), text("added here\nB's own line\n"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::WARN, tprint("Keeping %, it changed on disk since it was last looked at",
                                                     path("added_again.txt"))))
        << log_.text();
    ASSERT_EQ(client.connection.get_in_progress.type, Type::GET_ASSETS);
    await_copy();
    apply(Edit::APPEND, "edited_again.txt");
    run_get();
    EXPECT_EQ(read("edited.txt"), text("edited base\n"));
    EXPECT_EQ(read("edited_again.txt"), text("edited here\nB's own line\n"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::WARN,
                         tprint("Keeping %, it changed on disk while the get ran", path("edited_again.txt"))))
        << log_.text();
    EXPECT_TRUE(tick_until([&] { return settled(); }));
    EXPECT_EQ(ws_file("edited_again.txt")->transient_data.status, Kez_Workspace_File_Status::MOD);
    EXPECT_EQ(kez_client_get_conflict(client, ws_file("edited_again.txt")).state, Kez_Conflict_State::NONE)
        << "a revert records no conflicts";

    // An unshelve decided the file was unchanged; the user wrote it before the copy reached it.
    reconcile();
    ASSERT_EQ(ws_file("unshelved.txt")->transient_data.status, Kez_Workspace_File_Status::NONE);
    start_get(Type::UNSHELVE_CL, shelf, {asset(shelf, "unshelved.txt")});
    apply(Edit::APPEND, "unshelved.txt");
    run_get();
    EXPECT_EQ(read("unshelved.txt"), text("unshelved base\nB's own line\n"));
    const Kez_Conflict conflict = kez_client_get_conflict(client, ws_file("unshelved.txt"));
    EXPECT_EQ(conflict.state, Kez_Conflict_State::NEEDS_RESOLVING);
    EXPECT_EQ(conflict.remote_shelf_id, shelf);
}

}  // namespace
