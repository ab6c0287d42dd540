// The client's lock and unlock requests (what goes out, what is refused or left out) and its handling of the answers
// to LOCK_ASSETS, UNLOCK_ASSETS, ASK_LOCK and GIVE_LOCK, on a client whose connection is pumped by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "File_Journal/File_Journal.h"
#include "Runtime/Context.h"
#include "client_queue_fixture.h"

namespace {

using Flags = Kez_Workspace_File_Lock_Flags;
using Type = Kez_Lock_Request_Type;

// Seeds a client with assets, workspace file flags and mirrored locks, then calls the lock and
// unlock functions or hands made-up answers to the response handlers. Each test builds its state
// first, makes the call, and then reads one or more of four results: the requests in sent(), the
// captured log, the lock flags of the workspace files, and the branch's mirror of the locks. The
// mirror and the file flags are seeded separately, so a test that needs both has to set both. The
// last two tests go further, into the request queue around a login and into the lock.db file on
// disk.
class Client_Locks : public Client_Queue_Fixture {
protected:
    // An asset of the branch (a file unless the path ends in "/"), with a workspace file when asked.
    uint32_t add_asset(std::string_view relative_path, bool in_workspace = true) {
        const uint32_t asset_id = test_add_asset(*client_, relative_path, in_workspace);
        Kez_Asset asset;
        asset.id = asset_id;
        std::string_view name = relative_path;
        // The trailing slash has to go before the last path part is cut out, otherwise rfind would
        // find that slash and leave an empty name. "art/new.psd" gives "new.psd"; "art/" becomes
        // "art", and the slash is put back when the name is stored. A path without a folder starts
        // at 0.
        if (name.ends_with('/')) name.remove_suffix(1);
        name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
        asset.names.push_back({1, std::string(name) + (relative_path.ends_with('/') ? "/" : "")});
        Kez_Asset_Revision revision;
        revision.cl_id = 1;
        revision.change_type = Kez_Asset_Change_Type::ADD;
        asset.revisions.push_back(revision);
        // The same id now stands in the branch's asset database as well as in what test_add_asset
        // set up, so a request can look the asset up by id even without a workspace file.
        kez_asset_db_add(branch().asset_db, asset);
        return asset_id;
    }
    Kez_Workspace_File *file(std::string_view relative_path) {
        return kez_workspace_get_with_relative_path(client_->workspace, relative_path);
    }
    // Dereferences the lookup result directly, so the path must have been added with a workspace
    // file first.
    Flat_Array_Locator id_of(std::string_view relative_path) { return file(relative_path)->id; }
    // The owner is passed for both user arguments. This touches the branch alone; the lock flags
    // of the workspace file stay as they were.
    void lock_in_mirror(uint32_t asset_id, uint32_t owner) { kez_branch_lock(branch(), asset_id, owner, owner, Type::MANUAL); }
    // Changes the client's own user record, which must already exist, and so what the client's
    // role check sees before it sends.
    void set_role(uint32_t user_id, Kez_User_Role role) { kez_user_db_get(client_->user_db, user_id)->data.role = role; }
};

TEST_F(Client_Locks, LargeRequestGoesOutInBatches) {
    std::vector<uint32_t> asset_ids;
    // Requests by asset id need no workspace file, so none is made for these assets.
    for (int i = 0; i < 40'000; i++) asset_ids.push_back(add_asset(tprint("f%.bin", i), false));
    // Copied before the call, so the comparison at the end does not depend on what the call does
    // to the vector it is given.
    std::vector<uint32_t> asked = asset_ids;
    kez_client_request_lock(client(), asset_ids, 0, Type::MANUAL);
    const std::vector<Kez_Command_Request *> requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<size_t> sizes;
    std::vector<uint32_t> all;
    for (const Kez_Command_Request *request : requests) {
        ASSERT_EQ(request->type, Kez_Command_Type::LOCK_ASSETS);
        const Kez_Lock_Assets_Request &lock = request->data.lock_assets;
        EXPECT_EQ(lock.project_id, 1u);
        EXPECT_EQ(lock.branch_id, 1u);
        EXPECT_EQ(lock.user_id, TEST_ANN);
        EXPECT_EQ(lock.lock_request_type, Type::MANUAL);
        sizes.push_back(lock.asset_ids.size());
        all.insert(all.end(), lock.asset_ids.begin(), lock.asset_ids.end());
    }
    // Two full batches and the rest: 2 × 16,323 = 32,646, and 40,000 − 32,646 = 7,354.
    EXPECT_EQ(sizes, (std::vector<size_t>{16'323, 16'323, 7'354}));
    // Sorting both sides makes the check independent of the order in which ids were sent, while a
    // lost or doubled id would still show.
    std::sort(all.begin(), all.end());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(all, asked);
}

TEST_F(Client_Locks, FoldersAddedAndUnknownAssetsAreLeftOut) {
    add_asset("art/");
    add_asset("art/new.psd");
    // An asset in status ADD is left out of a lock request even though its file and id both exist.
    file("art/new.psd")->transient_data.status = Kez_Workspace_File_Status::ADD;
    const Flat_Array_Locator ids[] = {id_of("art/"), id_of("art/new.psd")};
    Log_Capture log;
    kez_client_request_lock(client(), ids, 0, Type::MANUAL);
    EXPECT_TRUE(sent().empty());
    // The overload taking asset ids has to filter too: one id belongs to a folder, and 999 was
    // never added.
    std::vector<uint32_t> asset_ids = {file("art/")->asset_id, 999};
    kez_client_request_lock(client(), asset_ids, 0, Type::MANUAL);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "No valid asset ids to ask a lock for, ignoring"));
}

TEST_F(Client_Locks, ForcedOperationsNeedTheBotRoleOrAbove) {
    const uint32_t held = add_asset("held.psd");
    // Another user must hold the lock, since a forced request for a free or already owned asset
    // sends nothing whatever the role.
    lock_in_mirror(held, TEST_BOB);
    file("held.psd")->transient_data.lock_flags = Flags::LOCK_REMOTE;
    struct Case {
        Kez_User_Role role;
        bool passes;
    } cases[] = {{Kez_User_Role::NORMAL, false},
                 {Kez_User_Role::BOT, true},
                 {Kez_User_Role::MANAGER, true},
                 {Kez_User_Role::ADMIN, true}};
    for (const Case &c : cases) {
        set_role(TEST_ANN, c.role);
        // Clears what the previous role sent, so each case is judged by its own requests.
        forget_sent();
        Log_Capture log;
        std::vector<uint32_t> asset_ids = {held};
        kez_client_request_lock(client(), asset_ids, 0, Type::FORCE_GIVE);
        const Flat_Array_Locator ids[] = {id_of("held.psd")};
        // The last argument makes the unlock a forced one, which goes through a role check of its
        // own with its own message.
        kez_client_request_unlock(client(), ids, true);
        std::vector<Kez_Command_Type> types;
        for (const Kez_Command_Request *request : sent()) types.push_back(request->type);
        if (c.passes) {
            // The order is that of the two calls above, one request from each.
            EXPECT_EQ(types, (std::vector<Kez_Command_Type>{Kez_Command_Type::LOCK_ASSETS,
                                                            Kez_Command_Type::UNLOCK_ASSETS}))
                << format_enum_name(c.role);
        } else {
            EXPECT_TRUE(types.empty());
            EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "You need to be at least Manager to be able to take a lock "
                                                      "forcefully"));
            EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "You need to be at least Manager to be able to remove all locks"));
        }
    }
}

TEST_F(Client_Locks, ForcedLockSendsNothingForFreeOrAlreadyOwnedAssets) {
    // With a role that passes the check, an empty result can come only from the state of the
    // assets.
    set_role(TEST_ANN, Kez_User_Role::MANAGER);
    const uint32_t free_asset = add_asset("free.psd");
    const uint32_t mine = add_asset("mine.psd");
    lock_in_mirror(mine, TEST_ANN);
    Log_Capture log;
    std::vector<uint32_t> asset_ids = {free_asset, mine};
    kez_client_request_lock(client(), asset_ids, 0, Type::FORCE_GIVE);
    EXPECT_TRUE(sent().empty());
    // Each asset is dropped for its own reason and with its own line: the free one has no lock to
    // take, the other is already held by the asking user. That leaves an empty list, hence the
    // third message.
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "No lock on free.psd, nothing to take")) << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "mine.psd locked by ann")) << log.text();
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "No valid asset ids to ask a lock for, ignoring"));
}

TEST_F(Client_Locks, UnlockWithoutIds) {
    Log_Capture log;
    std::vector<uint32_t> none;
    kez_client_request_unlock(client(), none, false);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "No valid asset ids to ask an unlock for, ignoring"));
    // When forced, an empty list is not an error but a request of its own, sent with no ids and
    // force_remove set. No role is set here, so the step relies on the fixture's user having one
    // that may force.
    kez_client_request_unlock(client(), none, true);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]->type, Kez_Command_Type::UNLOCK_ASSETS);
    EXPECT_TRUE(sent()[0]->data.unlock_assets.asset_ids.empty());
    EXPECT_TRUE(sent()[0]->data.unlock_assets.force_remove);
}

TEST_F(Client_Locks, BotReleasesItsOwnLocks) {
    const uint32_t asset_id = add_asset("tex.png");
    // The bot's record is a separate member of the user database, so both the connection's user id
    // and that record are set for the client to act as the bot.
    client().connection.user_id = KEZ_BOT_USER_ID;
    client().user_db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};
    // These flags mark the lock as the client's own, which lets an unforced unlock through. No
    // mirror lock is set up here.
    file("tex.png")->transient_data.lock_flags = Flags::LOCK_LOCAL | Flags::LOCK_OWNER;
    const Flat_Array_Locator ids[] = {id_of("tex.png")};
    kez_client_request_unlock(client(), ids, false);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]->type, Kez_Command_Type::UNLOCK_ASSETS);
    EXPECT_EQ(sent()[0]->data.unlock_assets.asset_ids, std::vector<uint32_t>{asset_id});
}

TEST_F(Client_Locks, LockAnswerInSlicesKeepsItsRequestUntilTheLast) {
    const uint32_t a = add_asset("a.psd"), b = add_asset("b.psd"), c = add_asset("c.psd");
    Kez_Command_Request request;
    request.type = Kez_Command_Type::LOCK_ASSETS;
    request.data.lock_assets.asset_ids = {a, b, c};
    request.data.lock_assets.lock_request_type = Type::AUTOMATIC;
    Kez_Command_Response response;
    response.type = Kez_Command_Type::LOCK_ASSETS;
    // Two of the three locks asked for: a went to the asking user, while b is held by bob with the
    // asking user queued behind him.
    response.data.lock_assets.locks = {Kez_Lock{a, TEST_ANN, {}}, Kez_Lock{b, TEST_BOB, {{TEST_ANN, Type::AUTOMATIC}}}};
    Log_Capture log;
    // False means more slices are to come and the request must be kept. Progress is stored in the
    // request itself: the index moves from 0 to 2 of 3, and b is counted and remembered as not
    // obtained.
    EXPECT_FALSE(kez_client_handle_lock_assets_response(client(), request, response));
    EXPECT_EQ(request.data.lock_assets.current_index, 2);
    EXPECT_EQ(request.data.lock_assets.num_locks_not_owned, 1);
    EXPECT_EQ(request.data.lock_assets.asset_id_lock_not_owned, b);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "a.psd locked by ann")) << log.text();
    EXPECT_EQ(file("a.psd")->transient_data.lock_flags, Flags::LOCK_LOCAL | Flags::LOCK_OWNER);
    EXPECT_EQ(file("b.psd")->transient_data.lock_flags, Flags::LOCK_LOCAL | Flags::LOCK_REMOTE);
    // A lock for an asset the branch does not know changes nothing, and more locks than asked still finish.
    response.data.lock_assets.locks = {Kez_Lock{c, TEST_ANN, {}}, Kez_Lock{777, TEST_ANN, {}}};
    // Two more locks take the index from 2 to 4, past the 3 asked for. Completion therefore has to
    // be a test for reaching or passing the count, not for equality.
    EXPECT_TRUE(kez_client_handle_lock_assets_response(client(), request, response));
    EXPECT_EQ(kez_branch_get_lock(branch(), 777), nullptr);
    // An answer without locks finishes its request.
    request.data.lock_assets.current_index = 0;
    // With the index back at 0 of 3, the count cannot explain a true result; the empty lock list
    // must.
    response.data.lock_assets.locks.clear();
    EXPECT_TRUE(kez_client_handle_lock_assets_response(client(), request, response));

    // Unlock answers the same way; a request without ids ends at its first answer.
    Kez_Command_Request unlock;
    unlock.type = Kez_Command_Type::UNLOCK_ASSETS;
    Kez_Command_Response unlocked;
    unlocked.type = Kez_Command_Type::UNLOCK_ASSETS;
    // Owner 0 stands for a lock nobody holds, so applying it clears the flags that the first slice
    // gave a.psd.
    unlocked.data.unlock_assets.locks = {Kez_Lock{a, 0, {}}};
    EXPECT_TRUE(kez_client_handle_unlock_assets_response(client(), unlock, unlocked));
    EXPECT_EQ(file("a.psd")->transient_data.lock_flags, Flags::NONE);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "a.psd not locked"));
}

TEST_F(Client_Locks, AskAndGiveAnswers) {
    const uint32_t asset_id = add_asset("hero.psd");
    Kez_Command_Request request;
    request.type = Kez_Command_Type::ASK_LOCK;
    request.data.ask_lock = {1, 1, asset_id};
    Kez_Command_Response response;
    response.type = Kez_Command_Type::ASK_LOCK;
    struct Case {
        Kez_Ask_Lock_Result result;
        uint32_t owner;
        const char *line;
    } cases[] = {
        {Kez_Ask_Lock_Result::OWNER_NOTIFIED, TEST_BOB,
         "Lock ownership for hero.psd requested, bob is online and has been notified"},
        {Kez_Ask_Lock_Result::OWNER_OFFLINE, 9, "Lock ownership for hero.psd requested, user Id 9 (unknown) is offline"},
        {Kez_Ask_Lock_Result::OWNERSHIP_GRANTED, 0,
         "Lock ownership for hero.psd granted, it wasn't currently held by anybody"},
    };
    for (const Case &c : cases) {
        Log_Capture log;
        response.data.ask_lock = {c.result, c.owner};
        kez_client_handle_ask_lock_response(client(), request, response);
        EXPECT_TRUE(log.has(Kez_Log_Level::INFO, c.line)) << log.text();
    }
    EXPECT_EQ(file("hero.psd")->transient_data.lock_flags, Flags::LOCK_LOCAL | Flags::LOCK_OWNER);
    {
        Log_Capture log;
        // The response still holds the granted result from the loop, so the silence is due to the
        // branch id alone.
        request.data.ask_lock.branch_id = 2;
        kez_client_handle_ask_lock_response(client(), request, response);
        EXPECT_TRUE(log.lines.empty()) << "another branch's answer is ignored";
    }

    const uint32_t given = add_asset("given.psd");
    Kez_Command_Request give;
    give.type = Kez_Command_Type::GIVE_LOCK;
    Kez_Command_Response gave;
    gave.type = Kez_Command_Type::GIVE_LOCK;
    // The request carries nothing but its type; the asset and its new owner come from the lock in
    // the answer.
    gave.data.give_lock.lock = Kez_Lock{given, TEST_ANN, {}};
    kez_client_handle_give_lock_response(client(), give, gave);
    EXPECT_EQ(file("given.psd")->transient_data.lock_flags, Flags::LOCK_LOCAL | Flags::LOCK_OWNER);
}

TEST_F(Client_Locks, QueuedAutomaticLockWaitsForTheLogin) {
    add_asset("art.psd");
    add_asset("free.txt");
    // A file that already has LOCK_LOCAL is dropped when the request is queued, so the queue holds
    // art.psd alone.
    file("free.txt")->transient_data.lock_flags = Flags::LOCK_LOCAL;
    const Flat_Array_Locator ids[] = {id_of("art.psd"), id_of("free.txt")};
    client_.set_state(Kez_Connection_State::AUTHENTICATING);
    kez_client_queue_request_lock(client(), ids);
    ASSERT_EQ(client().request_queue.requests.size(), 1u);
    EXPECT_EQ(client().request_queue.requests[0].data.lock_assets.asset_ids,
              std::vector<uint32_t>{file("art.psd")->asset_id});
    // The request stays queued while the connection is authenticating; being queued does not make
    // it ready to run.
    EXPECT_FALSE(kez_client_queue_head_can_run(client()));
    client_.set_state(Kez_Connection_State::AUTHENTICATED);
    kez_client_process_queued_requests(client());
    // The second pass must not send the same request again, which the count of one below confirms.
    kez_client_process_queued_requests(client());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]->data.lock_assets.lock_request_type, Type::AUTOMATIC);
    EXPECT_EQ(sent()[0]->data.lock_assets.user_id, TEST_ANN);
    // Nothing that qualifies, nothing queued.
    client().request_queue.requests.clear();
    const Flat_Array_Locator locked[] = {id_of("free.txt")};
    kez_client_queue_request_lock(client(), locked);
    EXPECT_TRUE(client().request_queue.requests.empty());
}

// The mirror's lock.db is written again only when the locks it would hold differ from the file's; inside a journal
// transaction it is always written (the transaction may still be undone).
TEST_F(Client_Locks, UnchangedMirrorLeavesLockDbAlone) {
    const uint32_t art = add_asset("art.psd");
    const std::string path = client().workspace.branch_path + "lock.db";
    // Tells a rewrite from a skipped one by file identity: a save that puts a new file in place
    // changes the inode, even when the contents are equal. 0 stands for a missing file.
    auto inode = [&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : uint64_t{0};
    };
    auto set = [&](std::vector<Kez_Lock> locks) { kez_client_set_locks(client(), locks, true, false, false, false); };
    // Loads into a fresh branch, so the result shows what the file holds rather than the client's
    // memory.
    auto on_disk = [&] {
        Kez_Branch loaded;
        EXPECT_TRUE(kez_branch_load_locks(loaded, client().workspace.branch_path));
        return loaded.lock_db.locks;
    };

    set({});
    const uint64_t empty = inode();
    ASSERT_NE(empty, 0u) << "a missing file is written even for no locks";
    set({});
    EXPECT_EQ(inode(), empty);

    set({{art, TEST_ANN, {}}});
    const uint64_t owned = inode();
    EXPECT_NE(owned, empty);
    set({{art, TEST_ANN, {}}});
    EXPECT_EQ(inode(), owned);
    set({{art, TEST_ANN, {{TEST_BOB, Type::MANUAL}}}});  // only the queue changed
    EXPECT_NE(inode(), owned);
    // Must hold before the next line, because at() throws for a missing key.
    ASSERT_EQ(on_disk().count(art), 1u);
    EXPECT_EQ(on_disk().at(art).requests.size(), 1u);

    Journal journal;
    ASSERT_TRUE(journal_load(journal, client().workspace.path + ".kez/", KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success);
    context.journal = &journal;
    // Taken after the journal is loaded and right before the transaction, which sets the same
    // locks the file already holds. Without a journal this call would leave the inode alone.
    const uint64_t before = inode();
    {
        Journal_Scope transaction(&journal, "test");
        set({{art, TEST_ANN, {{TEST_BOB, Type::MANUAL}}}});
        EXPECT_TRUE(transaction.end(true));
    }
    // The journal is a local of this test, so the shared context must let go of it before it is
    // destroyed.
    context.journal = nullptr;
    EXPECT_NE(inode(), before);
    EXPECT_EQ(on_disk().at(art).requests.size(), 1u);
}

} // namespace
