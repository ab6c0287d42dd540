// The workspace file tree over a small project and branch built with the repository's own calls: the status of a new
// entry, lock flags, the order of a folder, folder sizes, rebuilds, deleted entries, ws_files.db, lookups and the
// display strings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Asset.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using Status = Kez_Workspace_File_Status;
using State = Kez_Workspace_File_State;
using Lock_Flags = Kez_Workspace_File_Lock_Flags;

// Files on disk are given T1 in the tests of new entries; T2 is a cached time that does not match,
// 100 seconds later.
const Timestamp128 T1 = timestamp_from_unix(1'600'000'000);
const Timestamp128 T2 = timestamp_from_unix(1'600'000'100);

// SetUp's order matters: the client with its project and branch first, then the entry array, then
// the root, which is an entry of that array. Tests put assets, revisions, locks and cached data in
// place before they create an entry, because its status is worked out at that moment. reconcile_
// collects the checksums and locks that creations ask for, until a test resets it.
class File_Tree : public testing::Test {
protected:
    void SetUp() override {
        test_setup_client(client_, dir_.path(), TEST_ANN);
        ASSERT_TRUE(workspace().ws_file_db.ws_files.init(64));
        make_root();
    }

    Kez_Workspace &workspace() { return client_.workspace; }
    Kez_Workspace_File_Db &db() { return workspace().ws_file_db; }
    Kez_Branch &branch() { return test_branch(client_); }
    Kez_Project &project() { return test_project(client_); }

    // The root is the entry with the empty relative path and has no parent. Called again after a
    // rebuild, because the former root's id then leads nowhere.
    void make_root() {
        Kez_Workspace_File_Create_Data root;
        root.is_directory = true;
        db().root_id = kez_ws_file_db_create(workspace(), root, &reconcile_, &branch())->id;
    }
    Kez_Workspace_File &root() { return *get(workspace(), db().root_id); }

    // An asset of the branch with the given revisions (cl id, size, checksum, change type).
    uint32_t add_branch_asset(std::string_view path, std::vector<Kez_Asset_Revision> revisions) {
        // The project hands out the id, and the branch's asset has to carry the same one, since
        // the tree finds its revisions by it.
        const uint32_t id = test_add_asset(client_, path, false);
        Kez_Asset asset;
        asset.id = id;
        asset.names.push_back({1, std::string(kez_path_split_noalloc(path).name)});
        asset.revisions = std::move(revisions);
        kez_asset_db_add(branch().asset_db, asset);
        return id;
    }

    Kez_Workspace_File *create(std::string_view path, uint32_t asset_id, int64_t size, Timestamp128 time,
                               bool is_deleted = false) {
        Kez_Workspace_File_Create_Data data;
        const std::string norm = utf8_to_lower_unique(path);
        data.relative_path = path;
        data.relative_path_norm = norm;
        // A trailing slash is what marks a folder, here and in the stored paths.
        data.is_directory = path.ends_with('/');
        data.is_deleted = is_deleted;
        data.size = size;
        data.time = time;
        data.asset_id = asset_id;
        return kez_ws_file_db_create(workspace(), data, &reconcile_, &branch());
    }
    // Creating an entry makes it known by path and id; its parent's list and the sizes above it
    // change with kez_workspace_add_child. Tests of the tree's shape need both steps.
    Kez_Workspace_File *create_linked(Kez_Workspace_File &parent, std::string_view path, uint32_t asset_id,
                                      int64_t size) {
        Kez_Workspace_File *file = create(path, asset_id, size, T1);
        const Flat_Array_Locator parent_id = parent.id;
        kez_workspace_add_child(workspace(), *get(workspace(), parent_id), *file);
        return file;
    }
    bool needs_checksum(const Kez_Workspace_File &file) const {
        const auto &list = reconcile_.ws_files_need_checksums;
        return std::find(list.begin(), list.end(), file.id) != list.end();
    }
    bool needs_lock(const Kez_Workspace_File &file) const {
        const auto &list = reconcile_.ws_files_need_lock;
        return std::find(list.begin(), list.end(), file.id) != list.end();
    }
    std::vector<std::string> names(const Kez_Workspace_File &folder) {
        std::vector<std::string> out;
        for (Flat_Array_Locator id : folder.children) out.emplace_back(get(workspace(), id)->name);
        return out;
    }

    Temp_Dir dir_;
    Kez_Client client_;
    Kez_Client_Reconcile reconcile_;
};

Kez_Asset_Revision revision(uint32_t cl_id, int64_t size, uint64_t checksum,
                            Kez_Asset_Change_Type type = Kez_Asset_Change_Type::MOD) {
    Kez_Asset_Revision r;
    r.cl_id = cl_id;
    r.cl_revision = 1;
    r.size = size;
    r.checksum = checksum;
    r.change_type = type;
    return r;
}

// What a new entry's status and checksum need come from, one case per row.
TEST_F(File_Tree, StatusOfANewEntry) {
    // `tracked` gives the path an id in the project, while `revisions` tell whether the branch
    // knows the asset; a row may have the first without the second. `cached` is what was
    // remembered of the file before the entry is created.
    struct Case {
        const char *name;
        const char *path;
        std::vector<Kez_Asset_Revision> revisions;  // of the branch's asset; none: the branch does not know it
        bool tracked;
        std::optional<Kez_Workspace_File_Cached_Data> cached;
        uint32_t current_cl_id;
        std::vector<uint32_t> committed_cl_ids;
        int64_t size;  // on disk
        Status status;
        bool checksum, lock;
    };
    auto cached = [](int64_t size, Timestamp128 time, uint64_t checksum, Lock_Flags flags = Lock_Flags::NONE) {
        Kez_Workspace_File_Cached_Data data;
        data.fs_data = {time, size, checksum};
        data.transient_data.lock_flags = flags;
        return data;
    };
    // Changelist 3, size 10, checksum 0xC. With current changelist 5 this revision is held, as 3
    // is not above 5; with 0 none is held.
    const std::vector<Kez_Asset_Revision> held_10_c = {revision(3, 10, 0xC)};
    // A cached checksum is used when the cached time equals the disk's; if it is 0 for a file that
    // is not empty, or no living revision is held, the file is hashed. A usable 0xD against the
    // held 0xC gives MOD at once. A lock is asked for when such a file matches "*.psd" and is not
    // locked here yet. Committed changelists count as held: with {9} revision 9 is compared,
    // without it revision 3.
    const Case cases[] = {
        {"unchanged and matching the held revision", "a.txt", held_10_c, true, cached(10, T1, 0xC), 5, {},
         10, Status::NONE, false, false},
        {"another checksum than the held revision", "a.psd", held_10_c, true, cached(10, T1, 0xD), 5, {}, 10, Status::MOD,
         false, true},
        {"the same, locally locked already", "b.psd", held_10_c, true, cached(10, T1, 0xD, Lock_Flags::LOCK_LOCAL), 5,
         {}, 10, Status::MOD, false, false},
        {"the same, not named by the lock patterns", "a.txt", held_10_c, true, cached(10, T1, 0xD), 5, {},
         10, Status::MOD, false, false},
        {"a size with no checksum", "a.txt", held_10_c, true, cached(10, T1, 0), 5, {}, 10, Status::NONE, true, false},
        {"size 0 with no checksum", "e.txt", {revision(3, 0, 0)}, true, cached(0, T1, 0), 5, {}, 0, Status::NONE, false,
         false},
        {"another time", "a.txt", held_10_c, true, cached(10, T2, 0xC), 5, {}, 10, Status::NONE, true, false},
        {"no cached data", "a.txt", held_10_c, true, std::nullopt, 5, {}, 10, Status::NONE, true, false},
        {"held revision deleted", "a.txt", {revision(3, 10, 0xC, Kez_Asset_Change_Type::DEL)}, true,
         cached(10, T1, 0xC), 5, {}, 10, Status::NONE, true, false},
        {"no held revision", "a.txt", held_10_c, true, cached(10, T1, 0xC), 0, {}, 10, Status::NONE, true, false},
        {"a committed changelist wins over an older current one", "a.txt",
         {revision(3, 10, 0xC), revision(9, 12, 0x9)}, true, cached(12, T1, 0x9), 5, {9}, 12, Status::NONE, false, false},
        {"the current changelist alone holds the older revision", "a.txt",
         {revision(3, 10, 0xC), revision(9, 12, 0x9)}, true, cached(12, T1, 0x9), 5, {}, 12, Status::MOD, false, false},
        {"a tracked folder unknown to the branch", "art/", {}, true, std::nullopt, 5, {}, 0, Status::ADD, false, false},
        {"a tracked file unknown to the branch", "new.txt", {}, true, std::nullopt, 5, {}, 10, Status::NONE, true, false},
        {"a new untracked folder", "tmp/", {}, false, std::nullopt, 5, {}, 0, Status::ADD, false, false},
        {"a new untracked file", "notes.txt", {}, false, std::nullopt, 5, {}, 10, Status::NONE, true, false},
        {"an untracked file seen before, unchanged", "notes.txt", {}, false, cached(10, T1, 0xC), 5, {}, 10, Status::ADD,
         false, false},
        {"an untracked file seen before, changed", "notes.txt", {}, false, cached(10, T2, 0xC), 5, {}, 10, Status::ADD,
         true, false},
    };
    // Each row has its own client, since creating an entry consumes cached data and may make a
    // changelist.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kez_Client client;
        Temp_Dir dir;
        test_setup_client(client, dir.path(), TEST_ANN);
        Kez_Workspace &ws = client.workspace;
        ws.current_cl_id = c.current_cl_id;
        ws.committed_cl_ids = c.committed_cl_ids;
        Kez_Path_Match_Entry_Parse lock_line = string_match_entry_from_line_alloc("*.psd");
        ws.ws_file_db.lock_entries.push_back(lock_line.entry);
        const std::string norm = utf8_to_lower_unique(c.path);
        uint32_t asset_id = 0;
        if (c.tracked) {
            asset_id = test_add_asset(client, c.path, false);
            if (!c.revisions.empty()) {
                Kez_Asset asset;
                asset.id = asset_id;
                asset.names.push_back({1, c.path});
                asset.revisions = c.revisions;
                kez_asset_db_add(test_branch(client).asset_db, asset);
            }
            // Tracked files are remembered by asset id, untracked ones, which have no id, by their
            // lower-case path.
            if (c.cached) ws.ws_file_db.cl_assets_data[asset_id] = *c.cached;
        } else if (c.cached) {
            ws.ws_file_db.untracked_assets_data[string_cache_get(&client.string_cache, norm)] = *c.cached;
        }
        Kez_Client_Reconcile reconcile;
        Kez_Workspace_File_Create_Data data;
        data.relative_path = c.path;
        data.relative_path_norm = norm;
        data.is_directory = norm.ends_with('/');
        data.size = c.size;
        data.time = T1;
        data.asset_id = asset_id;
        Kez_Workspace_File *file = kez_ws_file_db_create(ws, data, &reconcile, &test_branch(client));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->transient_data.status, c.status);
        const bool listed = !reconcile.ws_files_need_checksums.empty();
        EXPECT_EQ(listed, c.checksum);
        EXPECT_EQ(file->state, c.checksum ? State::COMPUTING_CHECKSUM : State::IDLE);
        EXPECT_EQ(file->state_progress, c.checksum ? 0.0f : 1.0f);
        if (c.checksum) {
            // The old checksum is dropped at once, so no comparison can use it while the new one
            // is computed.
            EXPECT_EQ(file->fs_data.checksum, 0u);
            EXPECT_EQ(reconcile.checksum_bytes_size, data.size);
        }
        EXPECT_EQ(!reconcile.ws_files_need_lock.empty(), c.lock);
        if (data.is_directory) {
            EXPECT_EQ(file->fs_data.size, 0);
        }
        // A file with a status belongs in a changelist: the default one, made for it.
        EXPECT_EQ(file->transient_data.ws_cl_id != 0, c.status != Status::NONE);
        // The lookup works though the entry has no parent: creating it already enters it in the
        // path map.
        EXPECT_EQ(kez_workspace_get_with_relative_path_norm(ws, norm), file);
        EXPECT_TRUE(ws.ws_file_db.untracked_assets_data.empty()) << "the untracked cache is consumed";
    }
}

TEST_F(File_Tree, LockFlagsFromTheBranchLockTable) {
    struct Case {
        uint32_t owner;
        std::vector<Kez_Lock_Request> requests;
        uint8_t flags;
    };
    // The client's user is TEST_ANN. An own lock gives 5, and a request by another user adds 2,
    // making 7. A lock held by another gives 2, and TEST_ANN's own request adds 1, making 3,
    // though it stands second in the list.
    const Case cases[] = {
        {0, {}, 0},
        {TEST_ANN, {}, 5},
        {TEST_ANN, {{TEST_BOB, Kez_Lock_Request_Type::MANUAL}}, 7},
        {TEST_BOB, {}, 2},
        {TEST_BOB, {{TEST_CY, Kez_Lock_Request_Type::MANUAL}, {TEST_ANN, Kez_Lock_Request_Type::AUTOMATIC}}, 3},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string path = "f" + std::to_string(n++) + ".bin";
        const uint32_t id = add_branch_asset(path, {revision(1, 1, 1)});
        // Owner 0 means no row in the lock table at all. The row must be there before the entry is
        // created, which is when the flags are read.
        if (c.owner != 0) branch().lock_db.locks[id] = {id, c.owner, c.requests};
        Kez_Workspace_File *file = create(path, id, 1, T1);
        EXPECT_EQ(static_cast<uint8_t>(file->transient_data.lock_flags), c.flags) << path;
    }
}

TEST_F(File_Tree, FolderOrderAndSizes) {
    Kez_Workspace_File *folder = create_linked(root(), "d/", 0, 0);
    const Flat_Array_Locator folder_id = folder->id;
    // The deleted file is linked before the others yet expected last, so its place comes from the
    // sorting and not from the order of linking. kez_ws_file_db_create_deleted links the entry
    // itself.
    const uint32_t gone = add_branch_asset("d/gone.txt", {revision(1, 1, 1)});
    kez_ws_file_db_create_deleted(workspace(), *kez_asset_db_get(branch().asset_db, gone), &reconcile_, project(),
                                  branch());
    for (const char *path : {"d/b/", "d/a/", "d/B.txt", "d/a.txt"})
        create_linked(*get(workspace(), folder_id), path, 0, std::string_view(path).ends_with('/') ? 0 : 5);
    // Folders come first, then files with capitals before small letters, so "B.txt" precedes
    // "a.txt", and deleted entries last.
    EXPECT_EQ(names(*get(workspace(), folder_id)), (std::vector<std::string>{"a/", "b/", "B.txt", "a.txt", "gone.txt"}));
    // Two files of 5 bytes make 10; the inner folders are empty, and the deleted file's revision
    // size of 1 does not count. The root, two levels above the files, gets the same sum.
    EXPECT_EQ(get(workspace(), folder_id)->fs_data.size, 10);
    EXPECT_EQ(root().fs_data.size, 10) << "a deleted entry adds nothing";
}

// After any sequence of links, unlinks, destroys and rebuilds, every folder's size is the sum of the non-deleted files
// below it.
TEST_F(File_Tree, FolderSizesFollowEveryChange) {
    // A fixed seed, and plain % instead of a distribution, gives the same steps with each standard
    // library, so a failing step can be replayed.
    std::mt19937 random(26);
    // Slot 0 is the root, which is never destroyed here. The other slots, and those of `linked`,
    // may hold ids of entries that went with a folder above them; get() gives null for those.
    std::vector<Flat_Array_Locator> folders = {db().root_id};
    std::vector<Flat_Array_Locator> linked;
    std::function<int64_t(const Kez_Workspace_File &)> sum = [&](const Kez_Workspace_File &f) -> int64_t {
        if (!f.is_directory) return f.transient_data.status == Status::DEL ? 0 : f.fs_data.size;
        int64_t total = 0;
        for (Flat_Array_Locator id : f.children)
            if (const Kez_Workspace_File *child = get(workspace(), id)) total += sum(*child);
        return total;
    };
    for (int step = 0; step < 400; step++) {
        // Half of the draws link an entry, a quarter destroys a file and a quarter a folder, so
        // the tree grows over the run. With no file left to pick, the step links one instead.
        const int action = static_cast<int>(random() % 4);
        if (action <= 1 || linked.empty()) {
            // Draws again until a living folder turns up; it ends because the root stays alive.
            Kez_Workspace_File *parent = nullptr;
            while (!parent) parent = get(workspace(), folders[random() % folders.size()]);
            const bool is_folder = random() % 3 == 0;
            // The step number makes the name unique: step 12 in "n3/" gives "n3/n12.bin". A
            // folder's path ends in a slash, so the child's name is simply appended.
            const std::string path = std::string(parent->relative_path) + "n" + std::to_string(step) +
                                     (is_folder ? "/" : ".bin");
            Kez_Workspace_File *file = create_linked(*parent, path, 0, is_folder ? 0 : random() % 1000);
            if (!is_folder && random() % 5 == 0) {
                // Turned into a deleted entry while linked: unlinked, changed and linked again, as the walk does.
                Kez_Workspace_File &p = *get(workspace(), file->parent);
                // The size changes while the file is unlinked, so the removal still sees the old
                // size and the new link sees 0.
                kez_workspace_remove_child(workspace(), p, *file);
                file->transient_data.status = Status::DEL;
                file->fs_data.size = 0;
                kez_workspace_add_child(workspace(), p, *file);
            }
            (is_folder ? folders : linked).push_back(file->id);
        } else if (action == 2) {
            const size_t at = random() % linked.size();
            Kez_Workspace_File *file = get(workspace(), linked[at]);
            linked.erase(linked.begin() + static_cast<long>(at));
            // Null when the file went with a destroyed folder; its slot has been dropped already.
            if (!file) continue;
            kez_workspace_remove_child(workspace(), *get(workspace(), file->parent), *file);
            kez_ws_file_db_destroy(workspace(), file, true, false, false);
        } else {
            // A folder unlinked and destroyed with all below it, then made again empty.
            const size_t at = 1 + random() % std::max<size_t>(1, folders.size() - 1);
            // With the root alone, size() - 1 is 0, max makes it 1, and `at` becomes 1, past the
            // end.
            if (at >= folders.size()) continue;
            Kez_Workspace_File *folder = get(workspace(), folders[at]);
            if (!folder) continue;
            // Copied, because the name belongs to the entry that is destroyed below.
            const std::string path(folder->relative_path);
            Kez_Workspace_File &parent = *get(workspace(), folder->parent);
            const Flat_Array_Locator parent_id = parent.id;
            kez_workspace_remove_child(workspace(), parent, *folder);
            // Takes everything below the folder with it, so ids in both lists may go stale here.
            // The path is free again afterwards, and the next line uses it for the new folder.
            kez_ws_file_db_destroy(workspace(), folder, false, false, false);
            folders[at] = create_linked(*get(workspace(), parent_id), path, 0, 0)->id;
        }
        for (Flat_Array_Locator id : folders)
            if (const Kez_Workspace_File *f = get(workspace(), id)) {
                ASSERT_EQ(f->fs_data.size, sum(*f)) << step;
            }
    }
}

// A rebuild that discards cached content keeps what the user did (changelists, statuses, locks) and hashes again.
TEST_F(File_Tree, RebuildDiscardingCachedData) {
    const uint32_t id = add_branch_asset("a.txt", {revision(1, 10, 0xC)});
    workspace().current_cl_id = 1;
    // Time and size equal the disk's, so 0xD is compared with revision 1's 0xC and gives MOD
    // without hashing.
    db().cl_assets_data[id].fs_data = {T1, 10, 0xD};
    db().cl_assets_data[id].transient_data.lock_flags = Lock_Flags::LOCK_REMOTE;
    Kez_Workspace_File *file = create_linked(root(), "a.txt", id, 10);
    ASSERT_EQ(file->transient_data.status, Status::MOD);
    const int32_t ws_cl_id = file->transient_data.ws_cl_id;
    ASSERT_NE(ws_cl_id, 0);

    // Destroys the whole tree, the root included, so its id is dead until make_root() runs below.
    kez_ws_file_db_destroy(workspace(), &root(), false, /*discard_cached_data=*/true, /*is_destroying_all=*/true);
    EXPECT_TRUE(db().relative_path_norm_to_ws_file.empty());
    // What the user did is kept by asset id, not in the entry, which is how it outlives the tree.
    const Kez_Workspace_File_Cached_Data &cached = db().cl_assets_data.at(id);
    EXPECT_EQ(cached.transient_data.status, Status::MOD);
    EXPECT_EQ(cached.transient_data.ws_cl_id, ws_cl_id);
    EXPECT_EQ(cached.transient_data.lock_flags, Lock_Flags::LOCK_REMOTE);
    // With size, time and checksum back at their defaults, nothing matches the disk and the next
    // creation has to hash.
    EXPECT_EQ(cached.fs_data, Kez_Workspace_File_Fs_Data{});
    // The changelist itself stays; its file list holds entry ids, and these ended with the tree.
    EXPECT_TRUE(kez_workspace_get_changelist(workspace(), ws_cl_id)->files.empty());

    reconcile_ = {};
    make_root();
    file = create_linked(root(), "a.txt", id, 10);
    EXPECT_TRUE(needs_checksum(*file));
    EXPECT_EQ(file->transient_data.ws_cl_id, ws_cl_id);
    EXPECT_EQ(file->transient_data.lock_flags, Lock_Flags::LOCK_REMOTE);
    EXPECT_EQ(kez_workspace_get_changelist(workspace(), ws_cl_id)->files, std::vector<Flat_Array_Locator>{file->id});
}

TEST_F(File_Tree, DeletedEntriesCreateMissingParentsFirst) {
    create_linked(root(), "z.txt", 0, 3);
    const uint32_t art = add_branch_asset("Art/", {revision(1, 0, 0)});
    const uint32_t ui = add_branch_asset("Art/UI/", {revision(1, 0, 0)});
    const uint32_t icon = add_branch_asset("Art/UI/Icon.png", {revision(1, 4, 4)});
    Kez_Workspace_File *deleted =
        kez_ws_file_db_create_deleted(workspace(), *kez_asset_db_get(branch().asset_db, icon), &reconcile_, project(),
                                      branch());
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->relative_path, "Art/UI/Icon.png");
    EXPECT_EQ(deleted->transient_data.status, Status::DEL);
    EXPECT_EQ(names(root()), (std::vector<std::string>{"z.txt", "Art/"}));
    const Kez_Workspace_File *art_file = kez_workspace_get_with_relative_path(workspace(), "art/");
    ASSERT_NE(art_file, nullptr);
    EXPECT_TRUE(art_file->is_directory);
    EXPECT_EQ(art_file->asset_id, art);
    EXPECT_EQ(kez_workspace_get_with_relative_path(workspace(), "ART/ui/")->asset_id, ui);
    // The icon's revision has 4 bytes, but the root counts only the 3 of z.txt.
    EXPECT_EQ(root().fs_data.size, 3);
    EXPECT_TRUE(reconcile_.ws_files_need_checksums.size() == 1) << "only z.txt is hashed";
}

// ---- ws_files.db ----------------------------------------------------------------------------------------------------

class Fs_Data_File : public File_Tree {
protected:
    std::string path() { return dir_.path() + ".kez/ws_files.db"; }
    void SetUp() override {
        File_Tree::SetUp();
        std::filesystem::create_directories(dir_.path() + ".kez");
    }
    // Two tracked files (one in a tracked folder), an untracked file and a deleted file flagged MANUAL.
    void build_tree() {
        a_ = add_branch_asset("a.bin", {revision(1, 4, 0xA)});
        const uint32_t folder = add_branch_asset("d/", {revision(1, 0, 0)});
        b_ = add_branch_asset("d/b.bin", {revision(1, 5, 0xB)});
        gone_ = add_branch_asset("gone.bin", {revision(1, 6, 0x6)});
        const uint32_t gone_untracked_kept = add_branch_asset("gone2.bin", {revision(1, 6, 0x6)});
        workspace().current_cl_id = 1;
        // Set in the cached data before the deleted entry is created, which takes it over. This
        // mark alone sets gone.bin apart from gone2.bin, and of the two only gone.bin gets a
        // record.
        db().cl_assets_data[gone_].fs_data.no_commit = Kez_No_Commit::MANUAL;
        // The hash step is not run here; the checksum is put in by hand, after the creation, which
        // leaves it at 0.
        create_linked(root(), "a.bin", a_, 4)->fs_data.checksum = 0xA;
        Kez_Workspace_File *d = create_linked(root(), "d/", folder, 0);
        create_linked(*d, "d/b.bin", b_, 5)->fs_data.checksum = 0xB;
        create_linked(root(), "notes.txt", 0, 7);
        for (uint32_t id : {gone_, gone_untracked_kept})
            kez_ws_file_db_create_deleted(workspace(), *kez_asset_db_get(branch().asset_db, id), &reconcile_,
                                          project(), branch());
    }
    uint32_t a_ = 0, b_ = 0, gone_ = 0;
};

TEST_F(Fs_Data_File, HoldsTrackedFilesDepthFirstAndConverts) {
    build_tree();
    Log_Capture log;
    // Success without a file: as long as no checksum is new, the save has nothing to do.
    EXPECT_TRUE(kez_workspace_save_fs_data(workspace()));
    EXPECT_FALSE(file_exists(path())) << "nothing new to write";
    db().has_new_checksums = true;
    ASSERT_TRUE(kez_workspace_save_fs_data(workspace()));
    EXPECT_FALSE(db().has_new_checksums);
    const std::string bytes = read_file(path());
    // 15 bytes of header and 48 for each of three records make 159. Five files are in the tree;
    // notes.txt, which has no asset id, and gone2.bin get no record.
    ASSERT_EQ(bytes.size(), 15u + 48 * 3);
    std::vector<Kez_Workspace_File_Db_Fs_Data> records;
    ASSERT_TRUE(kez_read_dv_binary_array(kez_read_dv(path(), false), path(), records));
    ASSERT_EQ(records.size(), 3u);
    // Folders come first in a folder: d/b.bin, then a.bin.
    EXPECT_EQ(records[0].asset_id, b_);
    EXPECT_EQ(records[1].asset_id, a_);
    EXPECT_EQ(records[1].fs_data.checksum, 0xAu);
    EXPECT_EQ(records[2].asset_id, gone_);
    EXPECT_EQ(records[2].fs_data.no_commit, Kez_No_Commit::MANUAL);

    Temp_Dir home;
    const Run_Result run = run_kez({"convert", "ws_files.db"}, dir_.path() + ".kez/", {"HOME=" + home.path()});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    const std::string text = read_file(path() + ".txt");
    EXPECT_TRUE(text.starts_with("dv = 9\nentries = 3\n")) << text;
    for (uint32_t id : {a_, b_, gone_})
        EXPECT_NE(text.find(" asset_id = " + std::to_string(id) + "\n"), std::string::npos) << text;

    // Without a root nothing is written, and that is no failure.
    Kez_Client other;
    other.workspace.path = dir_.path() + "none/";
    other.workspace.ws_file_db.has_new_checksums = true;
    EXPECT_TRUE(kez_workspace_save_fs_data(other.workspace));
}

TEST_F(Fs_Data_File, AFailedWriteIsRetriedByTheNextSave) {
    build_tree();
    ASSERT_TRUE(std::filesystem::create_directories(path()));  // a folder where the file goes
    db().has_new_checksums = true;
    Log_Capture log;
    EXPECT_FALSE(kez_workspace_save_fs_data(workspace()));
    // The flag stays set after a failure, else the new checksums would stay unsaved until another
    // change.
    EXPECT_TRUE(db().has_new_checksums);
    std::filesystem::remove(path());
    EXPECT_TRUE(kez_workspace_save_fs_data(workspace()));
    EXPECT_EQ(read_file(path()).size(), 15u + 48 * 3);
}

// A record saved less than 2 s after the file's own time may hide a rewrite of the same size: its checksum is not
// trusted after a restart.
TEST_F(Fs_Data_File, RecentRecordsAreHashedAgainAfterARestart) {
    const uint32_t id = add_branch_asset("a.bin", {revision(1, 4, 0xA)});
    // With revision 1 held, a missing revision is ruled out as a reason to hash.
    workspace().current_cl_id = 1;
    // Exactly 2.0 s is old enough. A record later than the file, -5.0, counts as recent as well.
    // An empty file's checksum is 0 anyway, so it is not hashed however recent its record is.
    struct Case {
        const char *name;
        double record_age;  // seconds before ws_files.db's time
        int64_t size;
        bool hashed_again;
    } cases[] = {{"just before", 1.0, 4, true}, {"2 s before", 2.0, 4, false}, {"after", -5.0, 4, true},
                 {"empty file", 0.5, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Timestamp128 file_time = timestamp_from_unix(1'700'000'000);
        // An age of 1 gives 1'699'999'999, an age of -5 gives 1'700'000'005.
        const Timestamp128 record_time = timestamp_add_seconds(file_time, -c.record_age);
        std::vector<Kez_Workspace_File_Db_Fs_Data> records = {{id, {record_time, c.size, c.size ? 0xAu : 0u}}};
        ASSERT_TRUE(kez_write_dv(path(), records));
        const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
        // Has to follow the write, which sets the time to now.
        ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
        db().cl_assets_data.clear();
        ASSERT_TRUE(kez_workspace_load_fs_data(workspace()));
        const Kez_Workspace_File_Fs_Data &loaded = db().cl_assets_data.at(id).fs_data;
        // Time and size are kept even when the checksum is dropped.
        EXPECT_EQ(loaded.time, record_time);
        EXPECT_EQ(loaded.size, c.size);
        EXPECT_EQ(loaded.checksum == 0, c.hashed_again || c.size == 0);
        // The file rewritten with the same size and its time set back: only a distrusted record hashes it again.
        reconcile_ = {};
        // Same time and size as the record, so a checksum of 0 is the one reason left to hash.
        Kez_Workspace_File *file = create("a.bin", id, c.size, record_time);
        EXPECT_EQ(needs_checksum(*file), c.hashed_again);
        kez_ws_file_db_destroy(workspace(), file, false, false, false);
    }
}

TEST_F(Fs_Data_File, OlderAndDamagedFiles) {
    const uint32_t id = add_branch_asset("a.bin", {revision(1, 4, 0xA)});
    // Second 1'000 is decades before the file's own time, so the checksum is kept on load.
    std::vector<Kez_Workspace_File_Db_Fs_Data> records = {{id, {timestamp_from_unix(1'000), 4, 0xA}}};
    ASSERT_TRUE(kez_write_dv(path(), records));
    std::string bytes = read_file(path());
    bytes[3] = 8;  // data version 8: the same layout
    write_file(path(), bytes);
    Log_Capture log;
    ASSERT_TRUE(kez_workspace_load_fs_data(workspace()));
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Loaded file " + path() + " and upgraded it from data version 8 to 9"))
        << log.text();
    EXPECT_EQ(db().cl_assets_data.at(id).fs_data.checksum, 0xAu);
    create_linked(root(), "a.bin", id, 4);
    // The test does not set has_new_checksums, yet this save writes, and the file gets the current
    // data version.
    ASSERT_TRUE(kez_workspace_save_fs_data(workspace()));
    EXPECT_EQ(static_cast<uint8_t>(read_file(path())[3]), 9);

    // A count larger than the records the file holds: nothing of it is used.
    bytes = read_file(path());
    // Byte 7 belongs to the record count, as byte 3 above to the data version.
    bytes[7] = 5;
    write_file(path(), bytes);
    db().cl_assets_data.clear();
    EXPECT_FALSE(kez_workspace_load_fs_data(workspace()));
    EXPECT_TRUE(db().cl_assets_data.empty());
}

// ---- lookups and display strings ------------------------------------------------------------------------------------

TEST_F(File_Tree, Lookups) {
    const uint32_t hero = test_add_asset(client_, "Art/Hero.png", false);
    const uint32_t empty_path = test_add_asset(client_, "x.txt", false);
    Kez_Workspace_File *art = create_linked(root(), "Art/", 0, 0);
    Kez_Workspace_File *file = create_linked(*art, "Art/Hero.png", hero, 3);
    // Ids start at 1, so the path of an id lies at id - 1. An empty path is also the root's, so
    // without a check of its own this id would lead to the root.
    project().asset_path_db.cached_ids_to_relative_paths[empty_path - 1].clear();
    const std::string ws = dir_.path();
    struct Case {
        // The _norm calls take their argument as the key itself, which is lower case, so
        // "Art/Hero.png" finds nothing. A full path loses the workspace folder first, and what is
        // left of the root's own path is empty, which names the root.
        const char *name;
        Kez_Workspace_File *found;
        Kez_Workspace_File *expected;
    } cases[] = {
        {"empty relative path", kez_workspace_get_with_relative_path(workspace(), ""), &root()},
        {"any case", kez_workspace_get_with_relative_path(workspace(), "ART/hero.PNG"), file},
        {"key form as given", kez_workspace_get_with_relative_path_norm(workspace(), "Art/Hero.png"), nullptr},
        {"full path", kez_workspace_get_with_full_path(workspace(), ws + "art/HERO.png"), file},
        {"the root's full path", kez_workspace_get_with_full_path(workspace(), ws), &root()},
        {"a path outside", kez_workspace_get_with_full_path(workspace(), "/elsewhere/Art/Hero.png"), nullptr},
        {"asset id", kez_workspace_get_with_asset_id(workspace(), &project(), hero), file},
        {"asset id 0", kez_workspace_get_with_asset_id(workspace(), &project(), 0), nullptr},
        {"past the last id", kez_workspace_get_with_asset_id(workspace(), &project(), 99), nullptr},
        {"empty cached path", kez_workspace_get_with_asset_id(workspace(), &project(), empty_path), nullptr},
        {"no project", kez_workspace_get_with_asset_id(workspace(), nullptr, hero), nullptr},
    };
    for (const Case &c : cases) EXPECT_EQ(c.found, c.expected) << c.name;
    EXPECT_EQ(kez_workspace_get_id_with_relative_path(workspace(), ""), db().root_id);
    EXPECT_EQ(kez_workspace_get_id_with_relative_path_norm(workspace(), "nothing"), Flat_Array_Locator{});
    Kez_Workspace_File *files[] = {file, nullptr, art};
    const std::vector<Flat_Array_Locator> ids = get_ws_file_ids_talloc(files);
    ASSERT_EQ(ids.size(), 2u);
    // Taken while the entry lives; afterwards the id is stale, and get_ws_files_talloc leaves it
    // out instead of returning null in its place.
    const Flat_Array_Locator stale = file->id;
    kez_workspace_remove_child(workspace(), *art, *file);
    kez_ws_file_db_destroy(workspace(), file, false, false, false);
    const Flat_Array_Locator with_stale[] = {stale, art->id};
    EXPECT_EQ(get_ws_files_talloc(workspace(), with_stale), std::vector<Kez_Workspace_File *>{art});
}

TEST_F(File_Tree, DisplayStrings) {
    Kez_Workspace_File file;
    const std::pair<Status, const char *> statuses[] = {
        {Status::NONE, ""}, {Status::ADD, "[+]"}, {Status::MOD, "[*]"}, {Status::DEL, "[-]"}};
    for (const auto &[status, text] : statuses) {
        file.transient_data.status = status;
        EXPECT_EQ(kez_ws_file_status_str_no_alloc(file), text);
    }
    // Flags 7 are 5 with a request by another user, as in the lock table test, and the text does
    // not change with it.
    const std::pair<uint8_t, const char *> locks[] = {{0, ""}, {7, "[lo]"}, {5, "[lo]"}, {3, "[lq]"}, {2, "[lr]"}};
    for (const auto &[flags, text] : locks) {
        file.transient_data.lock_flags = static_cast<Lock_Flags>(flags);
        EXPECT_EQ(kez_ws_file_lock_str_no_alloc(file), text);
    }
    file.asset_id = 5;
    // Without a conflict stored for asset 5 the text is empty, and the call does not fail.
    EXPECT_EQ(kez_ws_file_conflict_str_no_alloc(client_, file), "");
    const std::pair<Kez_Conflict_State, const char *> conflicts[] = {
        {Kez_Conflict_State::NEEDS_RESOLVING, "[!?]"},
        {Kez_Conflict_State::RESOLVED_OURS, "[!o]"},
        {Kez_Conflict_State::RESOLVED_THEIRS, "[!t]"},
        {Kez_Conflict_State::RESOLVED_MANUAL, "[!m]"}};
    for (const auto &[state, text] : conflicts) {
        // operator[] adds the conflict on the first round and changes the same one afterwards.
        workspace().conflict_db.conflicts[5].state = state;
        EXPECT_EQ(kez_ws_file_conflict_str_no_alloc(client_, file), text);
    }
    using N = Kez_No_Commit;
    // The second argument changes just the word for IN_FILE: "comment" with true, "file" with
    // false.
    EXPECT_EQ(kez_no_commit_tooltip(N::NONE, false), "");
    EXPECT_EQ(kez_no_commit_tooltip(N::MANUAL, true), "No commit: Explicit");
    EXPECT_EQ(kez_no_commit_tooltip(N::IN_FILE, true), "No commit: In comment");
    EXPECT_EQ(kez_no_commit_tooltip(N::IN_FILE, false), "No commit: In file");
    EXPECT_EQ(kez_no_commit_tooltip(N::MANUAL | N::IN_FILE, true), "No commit: In comment and explicit");
    EXPECT_EQ(kez_no_commit_tooltip(N::MANUAL | N::IN_FILE, false), "No commit: In file and explicit");
}

} // namespace
