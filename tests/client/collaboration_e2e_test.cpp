// Working together through the real `kez-cli server`: two people taking turns on a locked file, handing the lock
// over, committing, tagging and taking a file out of a shelf, the other's syncs and get matching the server's files,
// locks and tags surviving a restart; and fifty clients, each in a process of its own, locking, shelving, committing, unlocking and tagging on
// one branch while they sync after every commit they hear of. Every process started here is stopped by its pid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Kez_Admin_Log.h"
#include "Kez_Branch.h"
#include "content_e2e_support.h"

namespace {

using Error = Kez_Command_Error;
using Notice = Kez_Notification_Type;

// Each test gets a server of its own, already holding the project 1 and branch 1 that the commands
// name by number. Expected values come from two sides: what the clients are sent, and what the
// server's own files hold when read straight from its folder.
class Collaboration_End_To_End : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a
        // started server for granted.
        ASSERT_TRUE(server_.start()) << server_.process().console() << server_.process().log();
        server_.admin().current_changelist({1, 1, 0});
    }
    std::string folder() { return server_.process().folder(); }
    Content_User admin() { return Content_User(server_.admin()); }
    Content_User user(const std::string &email, Kez_Full_Changelist_Id at = {1, 1, 0},
                      Kez_User_Role role = Kez_User_Role::NORMAL) {
        return Content_User(server_.connect_user(email, role, at));
    }
    // Reads the project from the server's folder, not through a connection, so the result is a
    // snapshot: a command that comes later does not show in it, and a test has to load again after
    // each change it wants to see.
    Kez_Project load_project() {
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, folder() + "1/");
        return project;
    }
    // The locks of branch 1 as "lock.db" holds them.
    std::map<uint32_t, Kez_Lock> stored_locks() {
        Kez_Branch branch;
        kez_branch_load_locks(branch, folder() + "1/1/");
        return {branch.lock_db.locks.begin(), branch.lock_db.locks.end()};
    }
    // Pumps until a notification of the type has come after the `seen` first ones; the new one, or null.
    static const Kez_Notification *next(Content_User &who, Notice type, size_t seen) {
        // `seen` has to be counted before the command that causes the notification. Counted later,
        // it could include the one waited for, and the wait would run out. With 2 seen, the third
        // is returned, all[2]. The size is checked again after the pump because the pump also ends
        // on its time limit, which gives null.
        who.client->pump_until([&] { return who.client->received(type).size() > seen; }, 10);
        std::vector<const Kez_Notification *> all = who.client->received(type);
        return all.size() > seen ? all[seen] : nullptr;
    }

    // Declared before the server, so it is constructed first and destroyed last: it is there for
    // as long as the server member and the connections that one holds.
    Client_App client_app_;
    Running_Server server_;
};

TEST_F(Collaboration_End_To_End, TwoPeopleTakeTurnsOnALockedFileAndSeeTheSameRepository) {
    Content_User a = admin();
    // The added branch is the one C sits on below as {1, 2, 0}, which makes C the client that must
    // not hear of locks on branch 1.
    Kez_Command_Request branch = protocol_request(Kez_Command_Type::BRANCH_ADD);
    branch.data.branch_add.project_id = 1;
    branch.data.branch_add.name = "feature";
    ASSERT_EQ(Error::NONE, a->call(std::move(branch)).error);
    const std::vector<uint8_t> hero = content_structured(200'000, 1);
    const std::vector<uint8_t> readme = content_text(4'000, 2);
    Content_Client::Shelve_Options options;
    options.new_paths = {"art/"};
    Content_Client::Shelved first =
        a->shelve(1, 1, 0, {file_of("art/hero.png", hero), file_of("readme.txt", readme)}, options);
    ASSERT_EQ(Error::NONE, first.error);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, first.cl_id, 1).error);
    a.client->current_changelist({1, 1, first.cl_id});
    const uint32_t hero_id = a->ids["art/hero.png"];

    Content_User b = user("b@kez.test", {1, 1, first.cl_id});
    Content_User c = user("c@kez.test", {1, 2, 0});
    ASSERT_TRUE(b.client && c.client);
    const uint32_t a_id = a.client->user_id();
    const uint32_t b_id = b.client->user_id();
    // Both counts are taken before B locks: A's so that next() picks the notification of this
    // lock, C's so that the comparison after the hand-over covers the lock and the hand-over
    // together.
    const size_t a_changes = a.client->received(Notice::LOCK_CHANGES).size();
    const size_t c_changes = c.client->received(Notice::LOCK_CHANGES).size();

    // B locks the committed file; A hears of it, a client on another branch does not.
    Kez_Command_Request lock = protocol_request(Kez_Command_Type::LOCK_ASSETS);
    lock.data.lock_assets.project_id = 1;
    lock.data.lock_assets.branch_id = 1;
    lock.data.lock_assets.asset_ids = {hero_id};
    lock.data.lock_assets.lock_request_type = Kez_Lock_Request_Type::MANUAL;
    Kez_Command_Response locked = b->call(std::move(lock));
    ASSERT_EQ(Error::NONE, locked.error);
    // The whole list is compared, so the answer must hold this one lock and nothing else.
    EXPECT_EQ((std::vector<Kez_Lock>{{hero_id, b_id, {}}}), locked.data.lock_assets.locks);
    const Kez_Notification *told = next(a, Notice::LOCK_CHANGES, a_changes);
    ASSERT_TRUE(told);
    EXPECT_EQ(b_id, told->data.lock_changes.locks.at(0).owner);

    // A's commit of a change to it is refused while B holds the lock.
    const std::vector<uint8_t> hero2 = content_structured(210'000, 3);
    // Shelving a change to the file works although B holds its lock; only the commit is refused.
    // The shelf stays as it is, and the same revision 1 of it is committed further down once A has
    // the lock.
    Content_Client::Shelved second = a->shelve(1, 1, 0, {file_of("art/hero.png", hero2, Kez_Asset_Change_Type::MOD)});
    ASSERT_EQ(Error::NONE, second.error);
    EXPECT_EQ(Error::COMMIT_LOCKED_BY_ANOTHER, a->commit(1, 1, second.cl_id, 1).error);

    // A asks; B is told and hands the lock over.
    Kez_Command_Request ask = protocol_request(Kez_Command_Type::ASK_LOCK);
    ask.data.ask_lock = {1, 1, hero_id};
    Kez_Command_Response asked = a->call(std::move(ask));
    ASSERT_EQ(Error::NONE, asked.error);
    // OWNER_NOTIFIED depends on B being connected. The same question after the restart, with B
    // gone, gets OWNER_OFFLINE.
    EXPECT_EQ(Kez_Ask_Lock_Result::OWNER_NOTIFIED, asked.data.ask_lock.result);
    const Kez_Notification *request = next(b, Notice::LOCK_REQUEST, 0);
    ASSERT_TRUE(request);
    EXPECT_EQ(a_id, request->data.lock_request.requester_id);
    // Counted anew, because A already received the change made by B's lock. With the older
    // a_changes, next() would return that first notification again instead of the hand-over.
    const size_t a_changes_before_give = a.client->received(Notice::LOCK_CHANGES).size();
    Kez_Command_Request give = protocol_request(Kez_Command_Type::GIVE_LOCK);
    give.data.give_lock = {1, 1, hero_id, a_id, true};
    Kez_Command_Response given = b->call(std::move(give));
    ASSERT_EQ(Error::NONE, given.error);
    EXPECT_EQ(a_id, given.data.give_lock.lock.owner);
    const Kez_Notification *response = next(a, Notice::LOCK_RESPONSE, 0);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->data.lock_response.accepted);
    // The hand-over reaches A twice: as the response to its request, and as a lock change marked
    // from_give.
    const Kez_Notification *handed = next(a, Notice::LOCK_CHANGES, a_changes_before_give);
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->data.lock_changes.from_give);
    EXPECT_EQ(c_changes, c.client->received(Notice::LOCK_CHANGES).size());

    // A commits and unlocks, then tags the changelist; B hears of the admin log's change.
    Kez_Command_Response committed = a->commit(1, 1, second.cl_id, 1);
    ASSERT_EQ(Error::NONE, committed.error);
    // The id comes from the commit's answer, and the tag, the admin log check and B's get below
    // all use this one.
    const uint32_t tagged = committed.data.commit.cl_id;
    Kez_Command_Request unlock = protocol_request(Kez_Command_Type::UNLOCK_ASSETS);
    unlock.data.unlock_assets = {1, 1, {hero_id}, false, 0};
    Kez_Command_Response unlocked = a->call(std::move(unlock));
    ASSERT_EQ(Error::NONE, unlocked.error);
    // A released lock is reported as an entry with owner 0, not left out of the list.
    EXPECT_EQ((std::vector<Kez_Lock>{{hero_id, 0, {}}}), unlocked.data.unlock_assets.locks);
    const size_t b_admin_log = b.client->received(Notice::ADMIN_LOG_CHANGED).size();
    Kez_Command_Request tag = protocol_request(Kez_Command_Type::TAG_ADD);
    tag.data.tag_add = {1, tagged, "release-1", false};
    ASSERT_EQ(Error::NONE, a->call(std::move(tag)).error);
    ASSERT_TRUE(next(b, Notice::ADMIN_LOG_CHANGED, b_admin_log));

    // B's syncs hold what the server's files hold.
    Project_Mirror mirror;
    ASSERT_EQ(Error::NONE, mirror.sync(*b.client));
    EXPECT_EQ(Project_Mirror::digest_of(load_project()), mirror.digest());
    Kez_Command_Request shelve_sync = protocol_request(Kez_Command_Type::SHELVE_SYNC);
    shelve_sync.data.shelve_sync.project_id = 1;
    shelve_sync.data.shelve_sync.cl_id = second.cl_id;
    shelve_sync.data.shelve_sync.uid = 1;
    std::vector<Kez_Command_Response> revisions = b.client->call(std::move(shelve_sync));
    ASSERT_FALSE(revisions.empty());
    // Loaded again, since the comparison needs the state on disk as it is now. The shelf pointer
    // below points into this project, which therefore has to outlive it.
    Kez_Project project = load_project();
    Kez_Changelist *shelf = kez_project_get_cl(project, second.cl_id);
    ASSERT_TRUE(shelf);
    std::vector<Kez_Changelist_Revision> synced;
    for (const Kez_Command_Response &page : revisions) {
        ASSERT_EQ(Error::NONE, page.error);
        synced.insert(synced.end(), page.data.shelve_sync.cl_revisions.begin(), page.data.shelve_sync.cl_revisions.end());
    }
    // One revision only: neither the refused commit nor the one that succeeded added a revision to
    // the shelf.
    ASSERT_EQ(1u, synced.size());
    EXPECT_EQ(*kez_project_get_cl_revision(project, *shelf, 1), synced[0]);
    Kez_Command_Request admin_log_sync = protocol_request(Kez_Command_Type::ADMIN_LOG_SYNC);
    std::vector<Kez_Admin_Action> actions;
    for (const Kez_Command_Response &page : b.client->call(std::move(admin_log_sync))) {
        ASSERT_EQ(Error::NONE, page.error);
        actions.insert(actions.end(), page.data.admin_log_sync.actions.begin(), page.data.admin_log_sync.actions.end());
    }
    Kez_Admin_Log stored;
    ASSERT_TRUE(kez_admin_log_load(stored, folder()));
    // The pages are joined in the order they came and compared with the whole stored log, so a
    // missing, repeated or reordered action fails here.
    EXPECT_EQ(stored.actions, actions);
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(Kez_Admin_Action_Type::TAG_ADD, actions.back().type);
    EXPECT_EQ((Kez_Project_Add_Tag{1, "release-1", tagged, 0}), actions.back().data.tag_add);

    // B gets the tagged changelist's files byte for byte.
    b.client->current_changelist({1, 1, tagged});
    // The tagged changelist changed only the hero, so the readme is asked for from the first
    // changelist. The results are numbered from 1 in the order asked: stored[1] is the hero,
    // stored[2] the readme.
    Content_Client::Got got = b->get(1, 1, {tagged, 0}, {{tagged, 1, hero_id}, {first.cl_id, 1, a->ids["readme.txt"]}});
    ASSERT_EQ(Error::NONE, got.error);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(content_decompress(got.stored[1], decoded));
    EXPECT_EQ(hero2, decoded);
    ASSERT_TRUE(content_decompress(got.stored[2], decoded));
    EXPECT_EQ(readme, decoded);

    // A takes a file back out of a new shelf; B's sync of the shelf sees both revisions.
    Content_Client::Shelved third = a->shelve(
        1, 1, 0, {file_of("art/hero.png", hero, Kez_Asset_Change_Type::MOD), file_of("notes.txt", readme)});
    ASSERT_EQ(Error::NONE, third.error);
    // That makes 39,999 ids that match nothing, all the same, and the one real id at the very end,
    // so the removal works only if the last piece is handled too.
    std::vector<uint32_t> removing(40'000, 999'999);  // ids of nothing, in three pieces, and the hero
    removing.back() = hero_id;
    Kez_Command_Response removed = a.client->remove_from_shelf(1, third.cl_id, removing, 7);
    ASSERT_EQ(Error::NONE, removed.error);
    // The pieces count as one removal: the shelf goes from revision 1 to 2, not up by one for each
    // piece.
    EXPECT_EQ(2u, removed.data.shelf_remove.cl_revision);
    Kez_Command_Request third_sync = protocol_request(Kez_Command_Type::SHELVE_SYNC);
    third_sync.data.shelve_sync.project_id = 1;
    third_sync.data.shelve_sync.cl_id = third.cl_id;
    third_sync.data.shelve_sync.uid = 2;
    std::vector<Kez_Changelist_Revision> shelved_revisions;
    for (const Kez_Command_Response &page : b.client->call(std::move(third_sync)))
        shelved_revisions.insert(shelved_revisions.end(), page.data.shelve_sync.cl_revisions.begin(),
                                 page.data.shelve_sync.cl_revisions.end());
    ASSERT_EQ(2u, shelved_revisions.size());
    // Index 1 is the second revision. It lists what is left in the shelf, here notes.txt alone,
    // not what was removed.
    EXPECT_EQ(1u, shelved_revisions[1].changes.size());
    EXPECT_EQ(a->ids["notes.txt"], shelved_revisions[1].changes.at(0).asset_id);

    // B keeps a lock across a restart; the tags stay too.
    Kez_Command_Request keep = protocol_request(Kez_Command_Type::ASK_LOCK);
    keep.data.ask_lock = {1, 1, a->ids["readme.txt"]};
    ASSERT_EQ(Error::NONE, b->call(std::move(keep)).error);
    const std::string locks_before = read_file(folder() + "1/1/lock.db");
    const std::string tags_before = read_file(folder() + "1/tag.db");
    EXPECT_EQ(1u, stored_locks().size());
    EXPECT_NE(std::string::npos, tags_before.find("release-1"));
    // B has to be gone and stay gone, or the answer after the restart would not be OWNER_OFFLINE.
    b.owned.reset();
    c.owned.reset();
    ASSERT_EQ(0, server_.stop());
    ASSERT_TRUE(server_.start()) << server_.process().console();
    EXPECT_EQ(locks_before, read_file(folder() + "1/1/lock.db"));
    EXPECT_EQ(tags_before, read_file(folder() + "1/tag.db"));
    // The restarted server answers with the stored lock.
    Content_User a2 = admin();
    Kez_Command_Request ask_again = protocol_request(Kez_Command_Type::ASK_LOCK);
    // The asset id still comes from the first `a`, which learned it when shelving; a2 serves only
    // to make the call.
    ask_again.data.ask_lock = {1, 1, a->ids["readme.txt"]};
    Kez_Command_Response offline = a2->call(std::move(ask_again));
    EXPECT_EQ(Kez_Ask_Lock_Result::OWNER_OFFLINE, offline.data.ask_lock.result);
    EXPECT_EQ(b_id, offline.data.ask_lock.owner);
}

TEST_F(Collaboration_End_To_End, FiftyClientsLockCommitUnlockAndTagOnOneBranch) {
    constexpr int CLIENTS = 50, CHANGELISTS = 10, FILES = 3;
    // Each address is connected once from here before a tool process logs in with it.
    for (int i = 0; i < CLIENTS; i++) ASSERT_TRUE(user(tprint("w%@kez.test", i)).client) << i;
    Temp_Dir go_dir;
    const std::string go_file = go_dir.path() + "go";
    std::vector<std::vector<std::string>> arg_lists;
    for (int i = 0; i < CLIENTS; i++)
        arg_lists.push_back({"locked_work", server_.process().port_text(), folder() + "ssl_certificate.pem",
                             tprint("w%@kez.test", i), tprint("client%", i), std::to_string(CHANGELISTS),
                             std::to_string(FILES), go_file});
    std::vector<std::unique_ptr<Tool_Process>> tools = start_tools_logged_in(arg_lists);
    for (int i = 0; i < CLIENTS; i++)
        ASSERT_TRUE(tools[i]->wait_for_output("DONE", 600)) << i << ": " << tools[i]->errors();
    // Written only after every tool has printed DONE. The temporary stream closes at the end of
    // the statement, so the line is on disk before the test goes on.
    std::ofstream(go_file) << "go\n";
    // Taken after the last DONE, so it holds the commits of all fifty clients, and every mirror is
    // compared with this one digest.
    const std::string expected = Project_Mirror::digest_of(load_project());
    for (int i = 0; i < CLIENTS; i++) {
        ASSERT_EQ(0, tools[i]->wait_for_exit(120)) << i << ": " << tools[i]->errors();
        const std::string output = tools[i]->output();
        const size_t at = output.find("MIRROR ");
        ASSERT_NE(std::string::npos, at) << i;
        // The 7 is the length of "MIRROR ". For "MIRROR abc" at position 0 the line ends at 10,
        // and 10 - 0 - 7 = 3 characters are taken: "abc".
        EXPECT_EQ(expected, output.substr(at + 7, output.find('\n', at) - at - 7)) << i;
        size_t commits = 0;
        for (size_t line = output.find("COMMITTED "); line != std::string::npos; line = output.find("COMMITTED ", line + 1))
            commits++;
        EXPECT_EQ(static_cast<size_t>(CHANGELISTS), commits) << i;
    }
    EXPECT_TRUE(stored_locks().empty());
    Kez_Project project = load_project();
    // One tag for every ten changelists: 50 * 10 / 10 = 50 tags.
    EXPECT_EQ(static_cast<size_t>(CLIENTS * CHANGELISTS / 10), project.tag_db.tags.size());

    Content_User a = admin();
    std::vector<Kez_Command_Response> pages = a->check_integrity(1);
    ASSERT_FALSE(pages.empty());
    size_t checked = 0;
    for (const Kez_Command_Response &page : pages) {
        EXPECT_EQ(Error::NONE, page.error);
        for (const Kez_Checked_Cl &checked_cl : page.data.check_integrity.cls_checked) {
            EXPECT_EQ(Kez_Changelist_Integrity::PASSED, checked_cl.integrity) << checked_cl.cl_id;
            checked++;
        }
    }
    // 50 * 10 = 500 over all pages. Without the count, a changelist left out of the check would go
    // unnoticed, as the loop judges only those reported.
    EXPECT_EQ(static_cast<size_t>(CLIENTS * CHANGELISTS), checked);
}

} // namespace
