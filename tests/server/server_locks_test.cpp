// Locks on a server in the test's own process: LOCK_ASSETS, UNLOCK_ASSETS, ASK_LOCK and GIVE_LOCK through the
// dispatcher, with the roles of requester and target, the slices of a long list, what "lock.db" holds afterwards and
// who is told (only connections on the branch, never the requester but for a forced removal of every lock).
#include <gtest/gtest.h>

#include "Kez_Branch.h"
#include "Kez_Lock.h"
#include "server_content_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Lock_Type = Kez_Lock_Request_Type;
using Role = Kez_User_Role;
using Notice = Kez_Notification_Type;

constexpr uint32_t FOLDER = 1;  // "art/"
constexpr uint32_t HERO = 2;    // "art/hero.png"
constexpr uint32_t README = 3;  // "readme.txt"

// Fixture with three assets on branch 1. The small builders make a request, one() or pages() sends
// it as a given client, and the effect is then read from up to four places: the answer, the branch
// in memory (lock_of), the file (stored_locks) and the notices of the other clients (lock_changes,
// drain).
class Server_Locks : public Server_Content_Test {
protected:
    void SetUp() override {
        Server_Content_Test::SetUp();
        // A fatal assertion in the base SetUp leaves that function only. Without this check the
        // assets would be added to a server that may not have started.
        if (HasFatalFailure()) return;
        // The closing slash is what makes this asset a folder, which the lock requests skip.
        add_asset(FOLDER, "art/");
        add_asset(HERO, "hero.png");
        add_asset(README, "readme.txt");
    }
    // An asset of branch 1 as a commit would leave it: the lock handlers only look at its newest name.
    void add_asset(uint32_t id, const std::string &name) {
        Kez_Asset asset;
        asset.id = id;
        asset.names.push_back({1, name});
        kez_asset_db_add(branch(1).asset_db, std::move(asset));
    }

    // A user id of 0 stands for the requester; another id asks on behalf of that user. The branch
    // can be chosen so that a test can name one that does not exist.
    Kez_Command_Request lock(std::vector<uint32_t> assets, Lock_Type type, uint32_t user_id = 0,
                             uint32_t branch_id = 1) {
        Kez_Command_Request request = Content_Client::make(Type::LOCK_ASSETS);
        Kez_Lock_Assets_Request &body = request.data.lock_assets;
        body.project_id = 1;
        body.branch_id = branch_id;
        body.asset_ids = std::move(assets);
        body.user_id = user_id;
        body.lock_request_type = type;
        return request;
    }
    Kez_Command_Request unlock(std::vector<uint32_t> assets, bool force_remove = false) {
        Kez_Command_Request request = Content_Client::make(Type::UNLOCK_ASSETS);
        // The values are positional and follow the order in which the request declares its fields:
        // project, branch, assets, the force flag and one more number. An empty asset list with
        // the flag set means every lock of the branch.
        request.data.unlock_assets = {1, 1, std::move(assets), force_remove, 0};
        return request;
    }
    Kez_Command_Request ask(uint32_t asset_id) {
        Kez_Command_Request request = Content_Client::make(Type::ASK_LOCK);
        request.data.ask_lock = {1, 1, asset_id};
        return request;
    }
    // The named user is the one who gets the lock on yes and who hears the refusal on no.
    Kez_Command_Request give(uint32_t asset_id, uint32_t user_id, bool yes) {
        Kez_Command_Request request = Content_Client::make(Type::GIVE_LOCK);
        request.data.give_lock = {1, 1, asset_id, user_id, yes};
        return request;
    }
    // Every page of the answer.
    std::vector<Kez_Command_Response> pages(Client &who, Kez_Command_Request request) {
        // The answers are already filed under the request id when send returns, so they can be
        // taken at once. Moving them out leaves an empty list behind for that id.
        const uint64_t id = who.send(std::move(request));
        return std::move(who.pages[id]);
    }
    Kez_Command_Response one(Client &who, Kez_Command_Request request) {
        std::vector<Kez_Command_Response> all = pages(who, std::move(request));
        // A fatal assertion cannot be used in a function that returns a value, so the count is
        // checked with EXPECT and an empty answer is handled on the next line; the test has failed
        // by then anyway.
        EXPECT_EQ(1u, all.size());
        return all.empty() ? Kez_Command_Response{} : std::move(all.back());
    }

    Kez_Lock lock_of(uint32_t asset_id) {
        const Kez_Lock *found = kez_branch_get_lock(branch(1), asset_id);
        // A free asset has no entry in the branch. It is returned as owner 0 with no queue, the
        // same form the server answers with, so both can be compared with owned(asset, 0).
        return found ? *found : Kez_Lock{asset_id, 0, {}};
    }
    // The locks "lock.db" holds, read as a restarted server would.
    std::map<uint32_t, Kez_Lock> stored_locks() {
        // Loading into a new branch object makes sure that what is compared comes from the file
        // and not from the server's memory. The object needs nothing but its id.
        Kez_Branch fresh;
        fresh.data.id = 1;
        kez_branch_load_locks(fresh, kez_server_get_path_talloc(server(), 1, 1, ""));
        // Copied into a map so that tests can index by asset. Indexing a missing asset gives a
        // default lock instead of failing, so the tests compare the whole value or check the size
        // as well.
        return {fresh.lock_db.locks.begin(), fresh.lock_db.locks.end()};
    }
    // The notifications of a type received since the last look.
    std::vector<Kez_Notification> drain(Client &who, Notice type) {
        std::vector<Kez_Notification> found = who.received(type);
        // Notices of other types stay in the list. Tests also call this and ignore the result, to
        // throw away what the preparation caused before the step they check.
        std::erase_if(who.notifications, [&](const Kez_Notification &n) { return n.type == type; });
        return found;
    }
    std::vector<Kez_Notification> lock_changes(Client &who) { return drain(who, Notice::LOCK_CHANGES); }
};

// Owner 0 stands for a free asset.
Kez_Lock owned(uint32_t asset_id, uint32_t owner, std::vector<Kez_Lock_Request> queue = {}) {
    return {asset_id, owner, std::move(queue)};
}

TEST_F(Server_Locks, LockSkipsUnknownAssetsAndFoldersAndTellsOnlyTheBranch) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    // This client sits on branch 2, the other two on the default branch 1.
    Client &elsewhere = client(add_normal_user("c@kez.test"), 2);
    // The unknown asset 99, the folder and the id 0 are left out without an error. The remaining
    // two are answered in the order of the request.
    Kez_Command_Response answer = one(a, lock({99, FOLDER, HERO, 0, README}, Lock_Type::MANUAL));
    ASSERT_EQ(Error::NONE, answer.error);
    EXPECT_EQ((std::vector<Kez_Lock>{owned(HERO, admin_id), owned(README, admin_id)}), answer.data.lock_assets.locks);
    EXPECT_EQ(owned(HERO, admin_id), stored_locks()[HERO]);
    EXPECT_EQ(2u, stored_locks().size());

    std::vector<Kez_Notification> to_b = lock_changes(b);
    // One notice carries both locks; there is not one per asset.
    ASSERT_EQ(1u, to_b.size());
    const Kez_Notification_Lock_Changes told = to_b[0].data.lock_changes;
    EXPECT_EQ(answer.data.lock_assets.locks, told.locks);
    EXPECT_FALSE(told.clear_locks);
    EXPECT_FALSE(told.from_give);
    // The requester has the same list in the answer already.
    EXPECT_TRUE(lock_changes(a).empty());
    EXPECT_TRUE(lock_changes(elsewhere).empty());
}

TEST_F(Server_Locks, QueuedRequestsOnlyRiseAndOwnersAreNotQueued) {
    Client &a = client(admin_id);
    const uint32_t b_id = add_normal_user("b@kez.test");
    Client &b = client(b_id);
    ASSERT_EQ(Error::NONE, one(a, lock({HERO, README}, Lock_Type::MANUAL)).error);

    // The asset is taken, so the request is queued and the owner stays. Asking again with MANUAL
    // raises the existing entry, it does not add a second one for the same user.
    EXPECT_EQ(owned(HERO, admin_id, {{b_id, Lock_Type::AUTOMATIC}}),
              one(b, lock({HERO}, Lock_Type::AUTOMATIC)).data.lock_assets.locks.at(0));
    EXPECT_EQ(owned(HERO, admin_id, {{b_id, Lock_Type::MANUAL}}),
              one(b, lock({HERO}, Lock_Type::MANUAL)).data.lock_assets.locks.at(0));
    EXPECT_EQ(owned(README, admin_id, {{b_id, Lock_Type::MANUAL}}),
              one(b, lock({README}, Lock_Type::MANUAL)).data.lock_assets.locks.at(0));
    // The reverse order: the weaker AUTOMATIC neither lowers the queued MANUAL nor adds an entry.
    EXPECT_EQ(owned(README, admin_id, {{b_id, Lock_Type::MANUAL}}),
              one(b, lock({README}, Lock_Type::AUTOMATIC)).data.lock_assets.locks.at(0));
    // One's own lock: answered as it is.
    EXPECT_EQ(owned(HERO, admin_id, {{b_id, Lock_Type::MANUAL}}),
              one(a, lock({HERO}, Lock_Type::MANUAL)).data.lock_assets.locks.at(0));
    // The file has to follow changes of the queue too, not just changes of owner.
    EXPECT_EQ(lock_of(HERO), stored_locks()[HERO]);
}

TEST_F(Server_Locks, RolesOfRequesterAndTarget) {
    const uint32_t normal_id = add_normal_user("n@kez.test");
    const uint32_t other_id = add_normal_user("o@kez.test");
    const uint32_t bot_id = add_user(Role::BOT, "bot-user@kez.test");
    Client &normal = client(normal_id);
    Client &other = client(other_id);
    Client &bot = client(bot_id);
    ASSERT_EQ(Error::NONE, one(other, lock({HERO}, Lock_Type::MANUAL)).error);
    // From here on HERO belongs to "other" with "normal" waiting, which is the state the refused
    // cases must leave untouched.
    ASSERT_EQ(Error::NONE, one(normal, lock({HERO}, Lock_Type::MANUAL)).error);  // queued
    // Clears the notices of the preparation, so that the check after the loop speaks for the
    // refused requests alone.
    lock_changes(other);

    struct Case {
        const char *name;
        Client *who;
        Kez_Command_Request request;
        Error error;
    };
    // The role is checked against the target: a NORMAL user may lock or queue for itself but not
    // for somebody else. The BOT passes that check and fails on the unknown user instead, and so
    // does an owner who hands over to a user that does not exist.
    Case refused[] = {
        {"FORCE_GIVE by NORMAL", &normal, lock({HERO}, Lock_Type::FORCE_GIVE), Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"NORMAL locking for another", &normal, lock({README}, Lock_Type::MANUAL, other_id),
         Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"NORMAL queueing another", &normal, lock({HERO}, Lock_Type::AUTOMATIC, bot_id),
         Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"a lock for nobody", &bot, lock({README}, Lock_Type::MANUAL, 777), Error::USER_UNKNOWN},
        {"a hand-over to nobody", &other, lock({HERO}, Lock_Type::GIVE, 777), Error::USER_UNKNOWN},
    };
    for (Case &c : refused) {
        EXPECT_EQ(c.error, one(*c.who, std::move(c.request)).error) << c.name;
        // Checked after each case and labelled with its name, so a request that is refused but
        // still changes something is found where it happens.
        EXPECT_EQ(owned(HERO, other_id, {{normal_id, Lock_Type::MANUAL}}), lock_of(HERO)) << c.name;
        EXPECT_EQ(owned(README, 0), lock_of(README)) << c.name;
    }
    EXPECT_TRUE(lock_changes(other).empty());

    // A NORMAL user's hand-over of somebody else's lock, or of a free asset to somebody else, changes nothing.
    EXPECT_EQ((std::vector<Kez_Lock>{owned(HERO, other_id, {{normal_id, Lock_Type::MANUAL}}), owned(README, 0)}),
              one(normal, lock({HERO, README}, Lock_Type::GIVE, bot_id)).data.lock_assets.locks);
    EXPECT_EQ(owned(README, 0), lock_of(README));

    // FORCE_GIVE by a BOT: the target owns the lock and leaves the queue.
    EXPECT_EQ(owned(HERO, normal_id),
              one(bot, lock({HERO}, Lock_Type::FORCE_GIVE, normal_id)).data.lock_assets.locks.at(0));
    // A GIVE of one's own lock to another user is open to everyone.
    EXPECT_EQ(owned(HERO, other_id), one(normal, lock({HERO}, Lock_Type::GIVE, other_id)).data.lock_assets.locks.at(0));
    // Three changes of owner in a row end in the file with the last one.
    EXPECT_EQ(owned(HERO, other_id), stored_locks()[HERO]);
}

TEST_F(Server_Locks, ALongListIsAnsweredInSlicesUnderOneRequestId) {
    // The ids begin at 100 to stay clear of the three assets the fixture has added.
    constexpr uint32_t first = 100;
    constexpr uint32_t count = 3'000;
    for (uint32_t id = first; id < first + count; id++) add_asset(id, "file" + std::to_string(id));
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    std::vector<uint32_t> ids;
    for (uint32_t id = first; id < first + count; id++) ids.push_back(id);
    // Sent directly, because one() expects a single page.
    const uint64_t request_id = a.send(lock(ids, Lock_Type::AUTOMATIC));
    const std::vector<Kez_Command_Response> slices = std::move(a.pages[request_id]);
    // With at most 1360 locks in a slice, 3000 assets make slices of 1360, 1360 and 280.
    ASSERT_EQ(3u, slices.size());
    size_t locked = 0;
    for (const Kez_Command_Response &slice : slices) {
        EXPECT_EQ(Error::NONE, slice.error);
        EXPECT_LE(slice.data.lock_assets.locks.size(), 1'360u);
        locked += slice.data.lock_assets.locks.size();
    }
    EXPECT_EQ(1'360u, slices[0].data.lock_assets.locks.size());
    EXPECT_EQ(count, locked);
    EXPECT_EQ(count, stored_locks().size());
    // The other client is told slice by slice, so it gets three notices and not one with the full
    // list.
    EXPECT_EQ(3u, lock_changes(b).size());
    // The request must no longer count as open on the connection once its last slice is out.
    EXPECT_EQ(0, a.connection->requests.count);
}

TEST_F(Server_Locks, UnlockHandsTheLockOnOrLeavesTheQueue) {
    const uint32_t b_id = add_normal_user("b@kez.test");
    const uint32_t c_id = add_normal_user("c@kez.test");
    Client &a = client(admin_id);
    Client &b = client(b_id);
    Client &c = client(c_id);
    ASSERT_EQ(Error::NONE, one(a, lock({HERO, README}, Lock_Type::MANUAL)).error);
    ASSERT_EQ(Error::NONE, one(b, lock({HERO, README}, Lock_Type::AUTOMATIC)).error);
    // HERO now has b and then c in its queue, README has b alone. The steps below depend on that
    // order.
    ASSERT_EQ(Error::NONE, one(c, lock({HERO}, Lock_Type::MANUAL)).error);

    // Neither owner nor queued: unchanged. Queued: only its request goes.
    EXPECT_EQ(owned(README, admin_id, {{b_id, Lock_Type::AUTOMATIC}}),
              one(c, unlock({README})).data.unlock_assets.locks.at(0));
    // With c gone, b is the only one left waiting for HERO, which settles who gets it next.
    EXPECT_EQ(owned(HERO, admin_id, {{b_id, Lock_Type::AUTOMATIC}}),
              one(c, unlock({HERO})).data.unlock_assets.locks.at(0));
    // The owner: the first queued user takes over; a free asset is answered {asset, 0, no queue}.
    lock_changes(b);
    // An AUTOMATIC request is enough to inherit the lock, and the new owner's entry leaves the
    // queue with the change. The folder was not locked and is answered as free instead of being
    // dropped.
    EXPECT_EQ((std::vector<Kez_Lock>{owned(HERO, b_id), owned(README, b_id), owned(FOLDER, 0)}),
              one(a, unlock({HERO, README, FOLDER})).data.unlock_assets.locks);
    EXPECT_EQ(owned(HERO, b_id), stored_locks()[HERO]);
    std::vector<Kez_Notification> to_b = lock_changes(b);
    ASSERT_EQ(1u, to_b.size());
    // The notice repeats the answer in full, the unchanged free folder included.
    EXPECT_EQ(3u, to_b[0].data.lock_changes.locks.size());
    // Nobody is waiting any more, so the lock is simply released.
    EXPECT_EQ(owned(HERO, 0), one(b, unlock({HERO})).data.unlock_assets.locks.at(0));
}

TEST_F(Server_Locks, ForcedRemovalOfEveryLockTellsEveryoneOnTheBranch) {
    const uint32_t manager_id = add_user(Role::MANAGER, "m@kez.test");
    const uint32_t normal_id = add_normal_user("n@kez.test");
    Client &manager = client(manager_id);
    Client &normal = client(normal_id);
    Client &elsewhere = client(admin_id, 2);
    ASSERT_EQ(Error::NONE, one(normal, lock({HERO, README}, Lock_Type::MANUAL)).error);
    ASSERT_EQ(Error::NONE, one(manager, lock({HERO}, Lock_Type::MANUAL)).error);
    lock_changes(manager);
    lock_changes(normal);

    // The force flag is what needs the role: it is refused for a NORMAL user even in the next
    // case, where the user owns the lock it names.
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_MANAGER, one(normal, unlock({}, true)).error);
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_MANAGER, one(normal, unlock({HERO}, true)).error);
    EXPECT_EQ(2u, stored_locks().size());

    // The manager owns neither lock and merely waits for one of them. The queue disappears
    // together with the locks, so nobody inherits anything.
    Kez_Command_Response answer = one(manager, unlock({}, true));
    EXPECT_EQ(Error::NONE, answer.error);
    // The answer lists nothing, so a client learns from clear_locks in the notice that all its
    // known locks of the branch are gone. That is why the requester gets the notice as well.
    EXPECT_TRUE(answer.data.unlock_assets.locks.empty());
    EXPECT_TRUE(branch(1).lock_db.locks.empty());
    EXPECT_TRUE(stored_locks().empty());
    for (Client *who : {&manager, &normal}) {
        std::vector<Kez_Notification> told = lock_changes(*who);
        ASSERT_EQ(1u, told.size());
        EXPECT_TRUE(told[0].data.lock_changes.clear_locks);
        EXPECT_TRUE(told[0].data.lock_changes.locks.empty());
    }
    // Locks are kept per branch, so a client on branch 2 has nothing to clear.
    EXPECT_TRUE(lock_changes(elsewhere).empty());
}

TEST_F(Server_Locks, AskLockGrantsAFreeAssetOrAsksItsOwnersFirstConnection) {
    const uint32_t b_id = add_normal_user("b@kez.test");
    Client &a = client(admin_id);
    // The order of these connections matters: the owner is asked on the first one that is on the
    // branch, here b_first.
    Client &b_first = client(b_id);
    Client &b_second = client(b_id);
    Client &b_elsewhere = client(b_id, 2);

    Kez_Command_Response granted = one(a, ask(HERO));
    ASSERT_EQ(Error::NONE, granted.error);
    EXPECT_EQ(Kez_Ask_Lock_Result::OWNERSHIP_GRANTED, granted.data.ask_lock.result);
    EXPECT_EQ(admin_id, granted.data.ask_lock.owner);
    EXPECT_EQ(owned(HERO, admin_id), stored_locks()[HERO]);  // what a restart reads back
    std::vector<Kez_Notification> to_b = lock_changes(b_first);
    ASSERT_EQ(1u, to_b.size());
    EXPECT_FALSE(to_b[0].data.lock_changes.from_give);
    // Asking for a lock one already owns gives the same result, so a client can repeat the
    // question without harm.
    EXPECT_EQ(Kez_Ask_Lock_Result::OWNERSHIP_GRANTED, one(a, ask(HERO)).data.ask_lock.result);

    ASSERT_EQ(Error::NONE, one(b_first, lock({README}, Lock_Type::MANUAL)).error);
    Kez_Command_Response asked = one(a, ask(README));
    EXPECT_EQ(Kez_Ask_Lock_Result::OWNER_NOTIFIED, asked.data.ask_lock.result);
    EXPECT_EQ(b_id, asked.data.ask_lock.owner);
    std::vector<Kez_Notification> requests = drain(b_first, Notice::LOCK_REQUEST);
    ASSERT_EQ(1u, requests.size());
    const Kez_Notification_Lock_Request request = requests[0].data.lock_request;
    // The four ids are compared as one list, so that a swapped pair shows both values. The last
    // one is the user who asks, not the owner.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, README, admin_id}),
              (std::vector<uint32_t>{request.project_id, request.branch_id, request.asset_id, request.requester_id}));
    EXPECT_TRUE(b_second.received(Notice::LOCK_REQUEST).empty());
    EXPECT_TRUE(b_elsewhere.received(Notice::LOCK_REQUEST).empty());
    EXPECT_EQ(owned(README, b_id), lock_of(README));  // the queue is not changed

    // The owner only on another branch: offline.
    b_first.connection->full_cl_id = {1, 2, 0};
    b_second.connection->full_cl_id = {1, 2, 0};
    EXPECT_EQ(Kez_Ask_Lock_Result::OWNER_OFFLINE, one(a, ask(README)).data.ask_lock.result);
    EXPECT_EQ(Error::INVALID_ASSET_ID, one(a, ask(99)).error);
}

TEST_F(Server_Locks, GiveLockHandsOverOrRefusesAndTellsTheAsker) {
    const uint32_t b_id = add_normal_user("b@kez.test");
    const uint32_t bot_id = add_user(Role::BOT, "bot-user@kez.test");
    const uint32_t manager_id = add_user(Role::MANAGER, "m@kez.test");
    Client &b = client(b_id);
    Client &a = client(admin_id);
    Client &bot = client(bot_id);
    Client &manager = client(manager_id);
    ASSERT_EQ(Error::NONE, one(b, lock({HERO}, Lock_Type::MANUAL)).error);
    ASSERT_EQ(Error::NONE, one(a, lock({HERO}, Lock_Type::MANUAL)).error);  // queued

    // Refused by the owner: the lock and the queue stay, the asker hears it.
    Kez_Command_Response refused = one(b, give(HERO, admin_id, false));
    ASSERT_EQ(Error::NONE, refused.error);
    EXPECT_EQ(owned(HERO, b_id, {{admin_id, Lock_Type::MANUAL}}), refused.data.give_lock.lock);
    std::vector<Kez_Notification> responses = drain(a, Notice::LOCK_RESPONSE);
    ASSERT_EQ(1u, responses.size());
    EXPECT_FALSE(responses[0].data.lock_response.accepted);
    EXPECT_EQ(b_id, responses[0].data.lock_response.responder_id);

    // A BOT may take a lock away with FORCE_GIVE in a lock request, but it may not answer for the
    // owner here; that takes the owner or a MANAGER.
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_MANAGER, one(bot, give(HERO, admin_id, true)).error);
    // The owner passes the role check, so these three reach the later ones: an unknown receiver,
    // an asset without a lock and an asset that does not exist.
    EXPECT_EQ(Error::USER_UNKNOWN, one(b, give(HERO, 777, true)).error);
    EXPECT_EQ(Error::ASSET_NOT_LOCKED, one(b, give(README, admin_id, true)).error);
    EXPECT_EQ(Error::INVALID_ASSET_ID, one(b, give(99, admin_id, true)).error);
    EXPECT_EQ(owned(HERO, b_id, {{admin_id, Lock_Type::MANUAL}}), lock_of(HERO));

    // Naming the current owner: an empty lock and nobody told.
    lock_changes(a);
    // The receiver already has the lock, so there is nothing to change. The empty lock in the
    // answer, asset id 0 included, is how the caller can tell this from a real hand-over.
    Kez_Command_Response same = one(manager, give(HERO, b_id, true));
    EXPECT_EQ(Error::NONE, same.error);
    EXPECT_EQ(Kez_Lock{}, same.data.give_lock.lock);
    EXPECT_TRUE(lock_changes(a).empty());

    // A MANAGER hands somebody else's lock over.
    Kez_Command_Response given = one(manager, give(HERO, admin_id, true));
    ASSERT_EQ(Error::NONE, given.error);
    EXPECT_EQ(owned(HERO, admin_id), given.data.give_lock.lock);
    EXPECT_EQ(owned(HERO, admin_id), stored_locks()[HERO]);
    responses = drain(a, Notice::LOCK_RESPONSE);
    ASSERT_EQ(1u, responses.size());
    EXPECT_TRUE(responses[0].data.lock_response.accepted);
    std::vector<Kez_Notification> changes = lock_changes(b);
    ASSERT_FALSE(changes.empty());
    // The last notice is taken because b may still hold earlier ones, such as the one for the
    // queued request. The from_give flag sets a hand-over apart from an ordinary lock change.
    EXPECT_TRUE(changes.back().data.lock_changes.from_give);
}

TEST_F(Server_Locks, RequestsNamingNoBranchOrMalformedChangeNothing) {
    Client &a = client(admin_id);
    // Branch 9 does not exist in a project that does, so the error names the branch. With project
    // 0 below, the project is reported first.
    EXPECT_EQ(Error::BRANCH_UNKNOWN_ID, one(a, lock({HERO}, Lock_Type::MANUAL, 0, 9)).error);
    Kez_Command_Request no_project = ask(HERO);
    no_project.data.ask_lock.project_id = 0;
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, one(a, std::move(no_project)).error);
    EXPECT_TRUE(branch(1).lock_db.locks.empty());

    // The value 9 is cast in because no request type has it. The asset is free and valid, so the
    // type alone is the reason for the error.
    Kez_Command_Request nameless = lock({HERO}, static_cast<Lock_Type>(9));
    EXPECT_EQ(Error::INTERNAL_ERROR, one(a, std::move(nameless)).error);
    EXPECT_TRUE(branch(1).lock_db.locks.empty());
    // Such a request costs the connection its standing, unlike the two unknown ids above, so this
    // step comes last in the test.
    EXPECT_EQ(Kez_Connection_State::UNTRUSTED, a.connection->state);
}

} // namespace
