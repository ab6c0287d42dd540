// The queued lock operations on a client whose connection is pumped by hand: how typed paths become asset ids, which
// requests go out for lock, unlock and give, the client's refusals of forced requests, and the lock list.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client_queue_fixture.h"

namespace {

using Type = Kez_Lock_Request_Type;
using Level = Kez_Log_Level;

// Queues lock operations as a user would type them, processes the queue and checks what came out:
// the requests in sent() or the lines in the log. The client is logged in as ann, a normal user
// until set_role changes that. Assets, users and locks come from the client's own copies, which
// the helpers edit directly without a server. Requests and log lines pile up across calls, so
// loops empty them with forget_sent() or log().clear() before the next case.
class Client_Locks_Queue : public Client_Queue_Fixture {
protected:
    Client_Locks_Queue() {
        hero_ = add_asset("Art/Hero.png");
        sword_ = add_asset("Art/Sword.png");
        // A folder is an asset too and its path ends in a slash. Its id is not kept, since locking
        // it is refused.
        add_asset("Art/");
    }

    void lock_in_mirror(uint32_t asset_id, uint32_t owner) {
        // Changes the client's copy of the branch alone; no request goes out, so sent() stays as
        // it was.
        kez_branch_lock(branch(), asset_id, owner, owner, Type::MANUAL);
    }
    void set_role(uint32_t user_id, Kez_User_Role role) {
        // Role checks read this copy of the users, so the change takes effect with the next
        // operation. The user must already be in it.
        kez_user_db_get(client_->user_db, user_id)->data.role = role;
    }
    std::vector<std::string> warnings() { return logged(Level::WARN); }
    void lock(std::vector<std::string_view> paths, std::string_view user = {}, Type type = Type::MANUAL) {
        // An empty `user` means the logged-in user. The call only queues the operation; paths and
        // user are resolved when the queue runs.
        kez_client_queue_request_lock(client(), paths, user, type);
        run_queue();
    }

    uint32_t hero_ = 0, sword_ = 0;
};

TEST_F(Client_Locks_Queue, EveryFormOfAPathNamesTheSameAsset) {
    const std::string root = client().workspace.path;
    // Varies letter case, slash direction and relative against absolute form; all five must end at
    // one asset id.
    for (const std::string &path : {std::string("Art/Hero.png"), std::string("art\\hero.PNG"),
                                    std::string("ART/HERO.PNG"), root + "art/hero.png", root + "ART\\Hero.png"}) {
        SCOPED_TRACE(path);
        forget_sent();
        lock({path});
        const std::vector<Kez_Command_Request *> requests = sent();
        ASSERT_EQ(requests.size(), 1u) << log().text();
        const Kez_Lock_Assets_Request &asked = requests[0]->data.lock_assets;
        EXPECT_EQ(asked.asset_ids, std::vector<uint32_t>{hero_});
        EXPECT_EQ(asked.lock_request_type, Type::MANUAL);
        EXPECT_EQ(asked.user_id, TEST_ANN);
        EXPECT_TRUE(warnings().empty()) << log().text();
    }
}

TEST_F(Client_Locks_Queue, PathsWithoutAnAssetAreSkippedWithTheirWarning) {
    // Asset id 0 marks a file the workspace has but the server does not know.
    test_add_ws_file(client().workspace, "Art/New.png", 0);  // on disk, never shelved
    // One path for each reason to skip: a folder, a file without an asset id, and a path nobody
    // knows. A file that is found is named with the workspace's spelling ('Art/New.png'), the
    // other two as they were typed.
    const std::vector<std::string_view> paths = {"art/", "ART/new.png", "art/missing.png"};
    struct Case {
        bool unlock;
        std::vector<std::string> expected;
    } cases[] = {
        {false,
         {"Cannot lock folders, ignoring 'art/'",
          "Cannot lock 'Art/New.png', it exists however there is no asset id assigned to it (i.e. has not been "
          "shelved / committed yet), ignoring",
          "Cannot lock 'art/missing.png', doesn't have an asset id assigned to it (i.e. has not been shelved / "
          "committed yet) and doesn't seem to exist, are you sure the path is correct? Ignoring"}},
        {true,
         {"Cannot unlock folders, ignoring 'art/'",
          "Cannot unlock 'Art/New.png', it exists however there is no asset id assigned to it (i.e. has not been "
          "shelved / committed yet), ignoring",
          "Cannot unlock 'art/missing.png', it doesn't have an asset id assigned to it (i.e. has not been shelved / "
          "committed yet) and doesn't seem to exist, are you sure the path is correct? Ignoring"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unlock ? "unlock" : "lock");
        log().clear();
        if (c.unlock) kez_client_queue_request_unlock(client(), paths, false);
        else kez_client_queue_request_lock(client(), paths, {}, Type::MANUAL);
        run_queue();
        // Comparing the whole list also fixes the order, which follows the paths, and rules out
        // further warnings.
        EXPECT_EQ(warnings(), c.expected);
        // With no path left, no request goes out at all. That matters for unlocking, where a
        // request without ids can stand for the whole branch.
        EXPECT_TRUE(sent().empty());
    }
    // The good paths among bad ones still go out.
    lock({"art/missing.png", "art/sword.png"});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]->data.lock_assets.asset_ids, std::vector<uint32_t>{sword_});
}

TEST_F(Client_Locks_Queue, NamingAnotherUserGivesTheLock) {
    struct Case {
        std::string_view user;
        Type type;
        uint32_t user_id;
    } cases[] = {
        {"bob", Type::GIVE, TEST_BOB},
        {"bob@example.org", Type::GIVE, TEST_BOB},
        {"2", Type::GIVE, TEST_BOB},
        {"ann", Type::MANUAL, TEST_ANN},  // oneself: an ordinary request
        {"", Type::MANUAL, TEST_ANN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        forget_sent();
        // Asks for an ordinary lock; naming somebody else is what turns the request into GIVE.
        lock({"art/hero.png"}, c.user);
        ASSERT_EQ(sent().size(), 1u) << log().text();
        EXPECT_EQ(sent()[0]->data.lock_assets.lock_request_type, c.type);
        EXPECT_EQ(sent()[0]->data.lock_assets.user_id, c.user_id);
    }
    forget_sent();
    // An unknown user stops the operation. Falling back to oneself would lock the file for the
    // wrong person.
    lock({"art/hero.png"}, "nobody");
    EXPECT_TRUE(log().has(Level::ERROR, "Cannot lock files: user 'nobody' does not exist"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(Client_Locks_Queue, ForcingNeedsARoleAboveNormalAndIsRefusedBeforeAnyPath) {
    lock_in_mirror(hero_, TEST_BOB);
    // The missing path is bait: had the paths been resolved before the role check, it would have
    // left a warning.
    lock({"art/missing.png", "art/hero.png"}, {}, Type::FORCE_GIVE);
    EXPECT_TRUE(log().has(Level::ERROR, "Cannot force take / give locks, you need to be at least Manager"));
    EXPECT_TRUE(warnings().empty()) << "paths were looked at: " << log().text();
    EXPECT_TRUE(sent().empty());

    // The role is checked for a forced unlock without paths as well, before it could reach the
    // whole branch.
    kez_client_queue_request_unlock(client(), std::vector<std::string_view>{}, true);
    run_queue();
    EXPECT_TRUE(log().has(Level::ERROR, "Cannot force unlock files, you need to be at least Manager"));
    EXPECT_TRUE(sent().empty());

    // BOT passes this check too, beside the manager and the administrator.
    for (Kez_User_Role role : {Kez_User_Role::BOT, Kez_User_Role::MANAGER, Kez_User_Role::ADMIN}) {
        SCOPED_TRACE(static_cast<int>(role));
        set_role(TEST_ANN, role);
        forget_sent();
        // Naming another user keeps FORCE_GIVE here; only an ordinary request changes to GIVE.
        lock({"art/hero.png"}, "cy", Type::FORCE_GIVE);
        ASSERT_EQ(sent().size(), 1u) << log().text();
        EXPECT_EQ(sent()[0]->data.lock_assets.lock_request_type, Type::FORCE_GIVE);
        EXPECT_EQ(sent()[0]->data.lock_assets.user_id, TEST_CY);
    }
}

TEST_F(Client_Locks_Queue, ForcedUnlockWithoutPathsAsksForEveryLockOfTheBranch) {
    set_role(TEST_ANN, Kez_User_Role::MANAGER);
    kez_client_queue_request_unlock(client(), std::vector<std::string_view>{}, true);
    run_queue();
    ASSERT_EQ(sent().size(), 1u) << log().text();
    ASSERT_EQ(sent()[0]->type, Kez_Command_Type::UNLOCK_ASSETS);
    // An empty id list with the forced flag set is how the whole branch is expressed, so the two
    // fields have to be read together.
    EXPECT_TRUE(sent()[0]->data.unlock_assets.asset_ids.empty());
    EXPECT_TRUE(sent()[0]->data.unlock_assets.force_remove);
}

TEST_F(Client_Locks_Queue, NothingIsQueuedWithoutPathsOrIdsUnlessForced) {
    // 0 means that nothing was queued. The typed empty vectors select the overload, one for paths
    // and one for asset ids, and both must refuse.
    EXPECT_EQ(kez_client_queue_request_unlock(client(), std::vector<std::string_view>{}, false), 0u);
    EXPECT_EQ(kez_client_queue_request_unlock(client(), std::vector<uint32_t>{}, false), 0u);
    EXPECT_TRUE(client().request_queue.requests.empty());

    // The graphical client's form sends the ids it is given.
    lock_in_mirror(hero_, TEST_ANN);
    const uint32_t ids[] = {hero_};
    EXPECT_NE(kez_client_queue_request_unlock(client(), ids, false), 0u);
    run_queue();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]->data.unlock_assets.asset_ids, std::vector<uint32_t>{hero_});
    EXPECT_FALSE(sent()[0]->data.unlock_assets.force_remove);
}

TEST_F(Client_Locks_Queue, UnlockByPathSendsTheNamedAssets) {
    kez_client_queue_request_unlock(client(), std::vector<std::string_view>{"ART\\SWORD.png", "art/hero.png"}, false);
    run_queue();
    ASSERT_EQ(sent().size(), 1u) << log().text();
    // The ids keep the order in which the paths were given, with the sword first although its
    // asset was added second.
    EXPECT_EQ(sent()[0]->data.unlock_assets.asset_ids, (std::vector<uint32_t>{sword_, hero_}));
}

TEST_F(Client_Locks_Queue, LockingNeedsALoggedInUser) {
    // User id 0 stands for nobody logged in. The operation is still queued, and the refusal comes
    // when the queue runs.
    client().connection.user_id = 0;
    lock({"art/hero.png"});
    EXPECT_TRUE(log().has(Level::ERROR, "Cannot lock files, not currently logged in"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(Client_Locks_Queue, LockListNamesEveryOwner) {
    kez_client_queue_lock_list(client(), {});
    run_queue();
    EXPECT_TRUE(log().has(Level::INFO, "There are no locks")) << log().text();

    // The list can still print this path, because it comes from the asset and not from a file in
    // the workspace.
    const uint32_t gone = test_add_asset(client(), "old/gone.txt", false);  // no workspace file
    lock_in_mirror(sword_, TEST_ANN);
    lock_in_mirror(hero_, TEST_BOB);
    // No user has id 99, which gives the "[unknown user]" entry.
    lock_in_mirror(gone, 99);
    struct Case {
        std::string_view user;
        std::vector<std::string> lines;
    } cases[] = {
        {"",
         {"There are 3 locks:", "  Art/Hero.png (bob)", "  Art/Sword.png (ann)", "  old/gone.txt ([unknown user])"}},
        {"bob", {"There are a total of 3 locks, filtering for user bob:", "  Art/Hero.png (bob)"}},
        {"ann@example.org", {"There are a total of 3 locks, filtering for user ann:", "  Art/Sword.png (ann)"}},
        {"nobody",
         {"No user with username / email nobody, ignoring and listing locks belonging to all users",
          "There are 3 locks:", "  Art/Hero.png (bob)", "  Art/Sword.png (ann)", "  old/gone.txt ([unknown user])"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        log().clear();
        kez_client_queue_lock_list(client(), c.user);
        run_queue();
        std::vector<std::string> printed;
        // Lines below INFO are left out, so debug output cannot upset the comparison, while the
        // notice about an unknown user stays in.
        for (size_t i = 0; i < log().lines.size(); i++)
            if (log().levels[i] >= Level::INFO) printed.push_back(log().lines[i]);
        EXPECT_EQ(printed, c.lines);
    }
}

} // namespace
