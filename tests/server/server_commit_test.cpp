// Commits on a server in the test's own process: in place and as a new changelist, what each records and where, the
// checks in their order, the owner and time rules with their permission gate, the branch a changelist belongs to, and
// commits whose copies or writes fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "server_content_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Change = Kez_Asset_Change_Type;

// Tests shelve and commit through a Client, then compare what the server holds in memory (cl(),
// branch(), project()) with what reached the disk (reload(), file(), chunk files). Both helpers
// take the branch from the connection's full_cl_id, so a test that rewrites that field also
// changes where its next shelve or commit goes.
class Server_Commit : public Server_Content_Test {
protected:
    // A new changelist of `who` with `files` shelved on its branch; its id.
    uint32_t shelve_new(Client &who, const std::vector<Content_File> &files) {
        // Changelist 0 asks for a new one. A failed shelve is reported by the EXPECT below but
        // does not stop the test, so the caller still gets an id back.
        Content_Client::Shelved shelved = who->shelve(1, who.connection->full_cl_id.branch_id, 0, files);
        EXPECT_EQ(Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
        return shelved.cl_id;
    }
    // An override user of 0 and TIMESTAMP128_INVALID stand for no override. Revision 1 fits the
    // changelists of shelve_new, which have been shelved once.
    Kez_Command_Response commit(Client &who, uint32_t cl_id, uint32_t revision = 1, uint32_t override_user_id = 0,
                                Timestamp128 override_time = TIMESTAMP128_INVALID) {
        return who->commit(1, who.connection->full_cl_id.branch_id, cl_id, revision, override_user_id, override_time);
    }
    // The project's files as a fresh start would read them.
    Kez_Project reload() {
        // Just the project's data and path are handed over, so changelists and branches seen in
        // the result must come from the files. The branch's assets are not ready yet: a test that
        // wants them calls kez_branch_init itself.
        Kez_Project fresh;
        fresh.data = project().data;
        kez_project_load(fresh, project().path);
        return fresh;
    }
    std::string file(const std::string &sub) { return read_file(project_path(sub)); }
};

// Nothing has been committed before changelist 1, so it keeps its id and turns from SHELVED to
// COMMITTED. The test follows that one commit through memory, a fresh load from disk, the
// notifications and the log.
TEST_F(Server_Commit, FirstCommitIsInPlaceAndRecordedEverywhere) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    Client &c = client(add_normal_user("c@kez.test"), 2);
    Content_Client::Shelve_Options options;
    options.new_paths = {"art/"};
    Content_Client::Shelved shelved = a->shelve(
        1, 1, 0, {content_file("art/hero.png", content_random(5'000, 1)), content_file("readme.txt", bytes_of("read"))},
        options);
    ASSERT_EQ(Error::NONE, shelved.error);
    // Taken after the shelve and before the commit, so the later comparison proves that
    // commit_time is set by the commit and not left from shelving.
    const Timestamp128 before = timestamp_now();
    Kez_Command_Response committed = commit(a, 1);
    ASSERT_EQ(Error::NONE, committed.error);
    EXPECT_EQ(1u, committed.data.commit.cl_id);
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO,
                              tprint("[conn:%] Changelist 1 committed by [user:%]", a.connection->id, admin_id)));

    const Kez_Changelist *done = cl(1);
    EXPECT_EQ(Kez_Changelist_State::COMMITTED, done->state);
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, done->transient_state);
    EXPECT_EQ(admin_id, done->owner);
    EXPECT_EQ(1u, done->committed_revision.revision);
    EXPECT_LE(before, done->commit_time);
    Kez_Project fresh = reload();
    EXPECT_EQ(1u, fresh.cl_db.head_cl_id);
    EXPECT_EQ(1u, fresh.cl_db.cl_entries[0].commit_id);
    EXPECT_EQ(1u, fresh.cl_db.cl_entries[0].project_commit_id);
    EXPECT_EQ(1u, fresh.branch_db.branches[0].info.head_cl_id);
    EXPECT_EQ(Kez_Changelist_State::COMMITTED, kez_project_get_cl(fresh, 1)->state);
    // asset.db holds the three assets as of changelist 1 (no replay needed to build it).
    Dv_File asset_db = kez_read_dv(project_path("1/asset.db"), false);
    ASSERT_TRUE(asset_db.success);
    EXPECT_NE(std::string::npos, asset_db.buffer.find("built_from_head_cl_id = 1"));
    Kez_Branch &dev = fresh.branch_db.branches[0];
    kez_branch_init(dev, fresh, project_path("1/"));
    // Three assets for two files: the new path art/ is an asset too, which is why hero.png is
    // looked up as asset 2.
    EXPECT_EQ(3u, dev.asset_db.assets.size());
    EXPECT_EQ("hero.png", kez_asset_db_get(dev.asset_db, 2)->names.back().true_name);
    EXPECT_EQ(1u, kez_asset_db_get(dev.asset_db, 3)->revisions.back().cl_id);

    // b is on branch 1 and c on branch 2, so the notice has to reach users of the project on other
    // branches as well. The committer is left out, having had the answer to the request.
    for (Client *told : {&b, &c}) {
        std::vector<Kez_Notification> notes = told->received(Kez_Notification_Type::CL_COMMITTED);
        ASSERT_EQ(1u, notes.size());
        EXPECT_EQ(1u, notes[0].data.cl_committed.cl_id);
        EXPECT_EQ(1u, notes[0].data.cl_committed.branch_id);
    }
    EXPECT_TRUE(a.received(Kez_Notification_Type::CL_COMMITTED).empty());
    // The shelve ran its hooks and so did the commit.
    EXPECT_EQ(2, std::count(capture().lines.begin(), capture().lines.end(), "Server has no hooks defined, ignoring"));
    expect_storage_matches_walk();
}

// One changelist is tried against both rules in turn. Each refusal must leave it shelved, as the
// same id is committed successfully at the end.
TEST_F(Server_Commit, ClientsMustBeUpToDateAndHoldNoOneElsesLock) {
    Client &a = client(admin_id);
    const uint32_t other = add_normal_user("b@kez.test");
    ASSERT_EQ(Error::NONE, commit(a, shelve_new(a, {content_file("x", bytes_of("1"))})).error);
    // The client's own earlier change is newer than where it stands.
    const uint32_t second = shelve_new(a, {content_file("x", bytes_of("2"), Change::MOD)});
    EXPECT_EQ(Error::COMMIT_NEEDS_TO_GET_LATEST, commit(a, second).error);
    // Committing did not move the connection's own position, so the test moves it. Changelist 1
    // was the last to change x, and standing at 1 is enough to pass the check that refused the
    // commit just before.
    a.connection->full_cl_id.cl_id = 1;
    kez_branch_lock(branch(), a->ids["x"], other, other, Kez_Lock_Request_Type::MANUAL);
    EXPECT_EQ(Error::COMMIT_LOCKED_BY_ANOTHER, commit(a, second).error);
    kez_branch_unlock(branch(), a->ids["x"], other, true);
    // The same kind of lock on the same asset, now held by the committer, must not block: what
    // counts is who holds it.
    kez_branch_lock(branch(), a->ids["x"], admin_id, admin_id, Kez_Lock_Request_Type::MANUAL);
    EXPECT_EQ(Error::NONE, commit(a, second).error);
    // The commit leaves its locks alone.
    EXPECT_TRUE(kez_branch_get_lock(branch(), a->ids["x"]));
}

TEST_F(Server_Commit, ChecksComeInOrder) {
    Client &a = client(admin_id);
    // This changelist ends up with revisions 1 and 2, which makes 0 and 3 the nearest invalid
    // numbers on either side for the table below.
    const uint32_t two_revisions = shelve_new(a, {content_file("f", bytes_of("one"))});
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, two_revisions, {content_file("f", bytes_of("two"), Change::MOD)}).error);
    Content_Client::Shelve_Options open;
    // Without the end request the shelve stays open, and the changelist counts as being shelved
    // until abort_shelve is called further down.
    open.end = false;
    Content_Client::Shelved created = a->shelve(1, 1, 0, {}, open);  // CREATED, being shelved
    ASSERT_EQ(Error::NONE, created.error);
    branch(2).data.state = Kez_Branch_State::INACTIVE;
    struct Case {
        const char *name;
        Kez_Full_Changelist_Id at;
        uint32_t project_id, branch_id, cl_id, revision;
        Error expected;
    };
    // Some rows break two rules to show which is reported first: project 0 and branch 9 are also
    // not where the client stands, yet the unknown id is the answer. Position 9 lies above both
    // changelists made here, so being out of date cannot be the cause of a refusal.
    const Case cases[] = {
        {"no project", {1, 1, 9}, 0, 1, two_revisions, 1, Error::PROJECT_UNKNOWN_ID},
        {"no branch", {1, 1, 9}, 1, 9, two_revisions, 1, Error::BRANCH_UNKNOWN_ID},
        {"inactive branch", {1, 2, 9}, 1, 2, two_revisions, 1, Error::BRANCH_INACTIVE},
        {"no changelist", {1, 1, 9}, 1, 1, 77, 1, Error::CHANGELIST_UNKNOWN_ID},
        {"being shelved", {1, 1, 9}, 1, 1, created.cl_id, 1, Error::CHANGELIST_BEING_SHELVED},
        {"another project", {2, 1, 9}, 1, 1, two_revisions, 1, Error::COMMIT_NEEDS_TO_BE_IN_PROJECT},
        {"another branch", {1, 2, 9}, 1, 1, two_revisions, 1, Error::COMMIT_NEEDS_TO_BE_IN_BRANCH},
        {"revision 0", {1, 1, 9}, 1, 1, two_revisions, 0, Error::CHANGELIST_UNKNOWN_REVISION},
        {"revision past the last", {1, 1, 9}, 1, 1, two_revisions, 3, Error::CHANGELIST_UNKNOWN_REVISION},
    };
    for (const Case &c : cases) {
        a.connection->full_cl_id = c.at;
        EXPECT_EQ(c.expected, a->commit(c.project_id, c.branch_id, c.cl_id, c.revision).error) << c.name;
        // Checked after each row, so a commit that moved the head despite its error is pinned to
        // the row that did it.
        EXPECT_EQ(0u, project().cl_db.head_cl_id) << c.name;
    }
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, tprint("[conn:%] Can't commit %, it is currently being shelved",
                                                           a.connection->id, created.cl_id)));
    // Aborting ends the shelving but keeps the changelist, now without a shelved revision. The
    // next commit therefore gets a different error for the same id: not shelved, where it was
    // being shelved before.
    ASSERT_EQ(Error::NONE, a->abort_shelve(created.shelve_id));
    a.connection->full_cl_id = {1, 1, 9};
    EXPECT_EQ(Error::CHANGELIST_NOT_SHELVED, commit(a, created.cl_id).error);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Cannot commit %, it is still not shelved (this should never happen)",
                                     a.connection->id, created.cl_id)));

    // Any shelved revision may be committed, not only the latest.
    ASSERT_EQ(Error::NONE, commit(a, two_revisions, 1).error);
    EXPECT_EQ(bytes_of("one").size(), static_cast<size_t>(cl(two_revisions)->committed_revision.changes[0].size));
    EXPECT_EQ(1u, cl(two_revisions)->committed_revision.revision);
    // Revision 2 does exist, but once any revision is committed the changelist is closed to the
    // others.
    EXPECT_EQ(Error::CHANGELIST_ALREADY_COMMITTED, commit(a, two_revisions, 2).error);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, tprint("[conn:%] Cannot commit %, it is already committed",
                                                           a.connection->id, two_revisions)));
}

// b shelves changelist 1, then a commits changelist 2 and the head passes it. Changelist 1 can no
// longer be committed in place, so its content is copied into a new changelist 3 and the two are
// linked to each other.
TEST_F(Server_Commit, OlderChangelistIsCommittedAsANewOneWithCopiesOfItsContent) {
    // Set before anything is shelved. Three files of 4,000 bytes make 12,000 in all, which a limit
    // of 5,000 spreads over several chunk files, so the copy has more than one to carry over.
    server().max_chunk_size = 5'000;
    Client &a = client(admin_id);
    const uint32_t owner = add_normal_user("b@kez.test");
    Client &b = client(owner);
    const std::vector<Content_File> files = {content_file("a", content_random(4'000, 1)),
                                             content_file("b", content_random(4'000, 2)),
                                             content_file("c", content_random(4'000, 3))};
    const uint32_t older = shelve_new(b, files);
    ASSERT_EQ(Error::NONE, commit(a, shelve_new(a, {content_file("other", bytes_of("other"))})).error);
    ASSERT_EQ(2u, project().cl_db.head_cl_id);
    a.connection->full_cl_id.cl_id = 2;

    Kez_Command_Response committed = commit(a, older);
    ASSERT_EQ(Error::NONE, committed.error);
    EXPECT_EQ(3u, committed.data.commit.cl_id);
    EXPECT_EQ(3u, project().cl_db.cl_entries.size());
    // Exactly the chunk files 0 to 2, as they were.
    ASSERT_EQ((std::vector<int64_t>{0, 1, 2}), chunk_files(older, 1));
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), chunk_files(3, 1));
    for (int64_t chunk = 0; chunk <= 2; chunk++)
        EXPECT_EQ(read_file(chunk_path(older, 1, chunk)), read_file(chunk_path(3, 1, chunk))) << chunk;
    const Kez_Changelist_Manifest manifest = stored_manifest(3, 1);
    // Chunk files are copied byte for byte, but the manifest must name its new home, changelist 3
    // revision 1, while its entries stay equal to those of the shelf.
    EXPECT_EQ((Kez_Shelf_Id{3, 1}), manifest.shelf_id);
    EXPECT_EQ(stored_manifest(older, 1).entries, manifest.entries);

    const Kez_Changelist *shelf = cl(older);
    const Kez_Changelist *made = cl(3);
    EXPECT_EQ(Kez_Changelist_State::COMMITTED_LATER, shelf->state);
    // The link runs both ways: 1 points to 3 as the place where it was committed, and 3 points
    // back to 1 as its source.
    EXPECT_EQ(3u, shelf->linked_id);
    EXPECT_EQ(Kez_Changelist_State::COMMITTED, made->state);
    EXPECT_EQ(older, made->linked_id);
    EXPECT_EQ(owner, made->owner);  // the shelf's owner, not the committer
    EXPECT_EQ(owner, project().cl_db.cl_entries[2].owner_id);
    EXPECT_EQ(shelf->commit_time, made->commit_time);
    EXPECT_EQ(1u, made->committed_revision.revision);
    EXPECT_EQ(3u, made->committed_revision.changes.size());
    // Entries are indexed by id minus one, so index 2 is changelist 3. Its predecessor is the old
    // head, 2, and not the shelf it was copied from.
    EXPECT_EQ(2u, project().cl_db.cl_entries[2].prev_committed_cl_id);
    EXPECT_EQ(3u, branch().info.head_cl_id);
    Kez_Project fresh = reload();
    EXPECT_EQ(Kez_Changelist_State::COMMITTED_LATER, kez_project_get_cl(fresh, older)->state);
    EXPECT_EQ(Kez_Changelist_State::COMMITTED, kez_project_get_cl(fresh, 3)->state);
    // Reading the files back through changelist 3 shows that the copied manifest entries still
    // lead to the right bytes in the copied chunks.
    for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(files[i].bytes, stored_content(3, 1, static_cast<uint32_t>(i + 1)));
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO,
                              tprint("[conn:%] Changelist 3 committed by [user:%]", a.connection->id, admin_id)));
    expect_storage_matches_walk();
}

// Each row shelves a file of its own and commits it with the given overrides. For refused rows the
// owner column is unused, since the loop moves on once it has seen the changelist still shelved.
TEST_F(Server_Commit, OwnerAndTimeOverridesNeedARoleAboveNormal) {
    const uint32_t normal = add_normal_user("n@kez.test");
    const uint32_t manager = add_user(Kez_User_Role::MANAGER, "m@kez.test");
    Client &n = client(normal);
    Client &m = client(manager);
    const Timestamp128 past = timestamp_add_seconds(timestamp_now(), -86'400 * 30);
    struct Case {
        const char *name;
        Client *who;
        uint32_t user;
        Timestamp128 time;
        Error expected;
        uint32_t owner;
    };
    const Case cases[] = {
        {"normal names a user", &n, manager, TIMESTAMP128_INVALID, Error::INSUFICIENT_PERMISSIONS_MANAGER, 0},
        {"normal names a time", &n, 0, past, Error::INSUFICIENT_PERMISSIONS_MANAGER, 0},
        {"nobody", &m, 77, TIMESTAMP128_INVALID, Error::USER_UNKNOWN, 0},
        {"the bot", &m, KEZ_BOT_USER_ID, past, Error::NONE, KEZ_BOT_USER_ID},
        {"another user", &m, normal, TIMESTAMP128_INVALID, Error::NONE, normal},
        {"no override", &n, 0, TIMESTAMP128_INVALID, Error::NONE, normal},
    };
    for (const Case &c : cases) {
        Client &who = *c.who;
        // Earlier rows move the head, so the client is brought up to it; otherwise a row could be
        // refused for being out of date rather than for its override.
        who.connection->full_cl_id.cl_id = project().cl_db.head_cl_id;
        const uint32_t id = shelve_new(who, {content_file(tprint("%.txt", c.name), bytes_of(c.name))});
        const Timestamp128 before = timestamp_now();
        Kez_Command_Response answer = commit(who, id, 1, c.user, c.time);
        EXPECT_EQ(c.expected, answer.error) << c.name;
        if (c.expected != Error::NONE) {
            EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(id)->state) << c.name;
            continue;
        }
        // Looked up by the id in the answer and not by the shelved one, because a commit may end
        // up in a new changelist.
        EXPECT_EQ(c.owner, cl(answer.data.commit.cl_id)->owner) << c.name;
        if (c.time == TIMESTAMP128_INVALID)
            EXPECT_LE(before, cl(answer.data.commit.cl_id)->commit_time) << c.name;
        else
            EXPECT_EQ(c.time, cl(answer.data.commit.cl_id)->commit_time) << c.name;
    }
}

// Both clients are the same administrator, so neither role nor ownership explains the refusal.
// on_dev stands on branch 1 and names branch 1; it is the changelist that belongs to branch 2.
TEST_F(Server_Commit, ChangelistOfAnotherBranchIsRefused) {
    Client &on_feature = client(admin_id, 2);
    Client &on_dev = client(admin_id, 1);
    const uint32_t id = shelve_new(on_feature, {content_file("f", bytes_of("feature work"))});
    EXPECT_EQ(Error::COMMIT_NEEDS_TO_BE_IN_BRANCH, on_dev->commit(1, 1, id, 1).error);
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(id)->state);
    EXPECT_EQ(0u, project().cl_db.head_cl_id);
    EXPECT_EQ(0u, branch(1).info.head_cl_id);
    EXPECT_TRUE(branch(1).asset_db.assets.empty());
    // The same changelist then goes through on its own branch, so the refusal did not use it up.
    EXPECT_EQ(Error::NONE, on_feature->commit(1, 2, id, 1).error);
}

// The commit of changelist 1 is made to fail twice, first while copying content and then while
// saving the journal, and must succeed once both obstacles are gone. It takes the copying path
// because changelist 2 is already committed.
TEST_F(Server_Commit, FailedCopiesAndWritesLeaveEverythingAsItWas) {
    Client &a = client(admin_id);
    const uint32_t older = shelve_new(a, {content_file("a", content_random(3'000, 1))});
    ASSERT_EQ(Error::NONE, commit(a, shelve_new(a, {content_file("b", bytes_of("b"))})).error);
    a.connection->full_cl_id.cl_id = 2;

    // A chunk file that cannot be copied.
    const std::string chunk = chunk_path(older, 1, 0);
    const std::string kept = read_file(chunk);
    // With the source chunk moved aside the copy has nothing to read. It is renamed rather than
    // deleted so that the later attempts can have it back.
    std::filesystem::rename(chunk, chunk + ".away");
    EXPECT_EQ(Error::DISK_WRITE_FAIL, commit(a, older).error);
    EXPECT_EQ(2u, project().cl_db.cl_entries.size());
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(older)->state);
    // The transient state must return to IDLE as well, or the changelist would still look busy to
    // the next commit.
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(older)->transient_state);
    EXPECT_TRUE(chunk_files(3, 1).empty());
    std::filesystem::rename(chunk + ".away", chunk);
    expect_storage_matches_walk();

    // A journal that cannot be saved: the transaction never holds.
    const std::vector<std::string> files = {"cl.db", "1/branch_info", "1/asset.db", "cls/000/1/cl"};
    // The contents are kept as raw bytes, so even a partial write to the project, branch, asset or
    // changelist file shows up in the comparison after the failure.
    std::map<std::string, std::string> before;
    for (const std::string &f : files) before[f] = file(f);
    Journal &journal = server().journal;
    // The journal has two master files, and this picks the one not in use: BETA while ALPHA is
    // current. A directory put under that name below keeps the next save from writing its file
    // there.
    const std::string master = journal_get_master_path_tprint(
        journal, journal.master == Journal_Master::ALPHA ? Journal_Master::BETA : Journal_Master::ALPHA);
    kez_server_delete_file(&server(), master);
    std::filesystem::create_directory(master);
    const size_t assets = branch().asset_db.assets.size();
    const Kez_Branch_Info info = branch().info;
    EXPECT_EQ(Error::DISK_WRITE_FAIL, commit(a, older).error);
    for (const std::string &f : files) EXPECT_EQ(before[f], file(f)) << f;
    EXPECT_EQ(2u, project().cl_db.cl_entries.size());
    EXPECT_EQ(2u, project().cl_db.head_cl_id);
    EXPECT_EQ(info, branch().info);
    EXPECT_EQ(assets, branch().asset_db.assets.size());
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(older)->state);
    EXPECT_EQ(0u, cl(older)->linked_id);
    // The new changelist must be gone from memory and its chunk files from disk, and the shelf
    // must not keep a link to it.
    EXPECT_FALSE(cl(3));
    EXPECT_TRUE(chunk_files(3, 1).empty());
    EXPECT_TRUE(journal.transactions.empty());
    std::filesystem::remove(master);
    expect_storage_matches_walk();

    // Once the disk takes writes again, the same commit goes through.
    Kez_Command_Response committed = commit(a, older);
    ASSERT_EQ(Error::NONE, committed.error);
    // The id is 3 again: neither failed attempt used up a number.
    EXPECT_EQ(3u, committed.data.commit.cl_id);
    EXPECT_EQ(kept, read_file(chunk_path(3, 1, 0)));
    expect_storage_matches_walk();
}

} // namespace
