// The client's reactions to the server's notifications, on a client whose connection is pumped by hand: the lines it
// logs, the synchronisations it queues, the requests it sends, and what it changes at once (locks, stable states).
#include "client_metadata_fixture.h"

using Type = Kez_Command_Type;
using Kind = Kez_Queued_Request_Type;
using State = Kez_Connection_State;
using Stable = Kez_Stable_State;
using N = Kez_Notification_Type;

namespace {

// Calls the client's notification handler directly, so a test sees its effects on return and needs
// no server. The builders below fill payloads by position, mostly with plain ids of the same type,
// so two swapped arguments still compile and send a different notification.
class Notifications : public Metadata_Client {
protected:
    // Works on its own copy, so the reset at the end leaves the caller's notification usable: the
    // shutdown test sends the same object several times with one field changed. A failed ASSERT
    // here leaves only this helper, and the calling test goes on.
    void notify(Kez_Notification notification) {
        ASSERT_TRUE(kez_notification_is_valid(notification));
        kez_client_handle_notification(client(), notification);
        kez_notification_reset(notification);
    }
    // Returns the kinds in queue order, one for each entry, so comparing with a whole vector also
    // catches extra, repeated or reordered requests.
    std::vector<Kind> queued() {
        std::vector<Kind> kinds;
        for (const Kez_Queued_Request &request : client().request_queue.requests) kinds.push_back(request.type);
        return kinds;
    }
    // Sets the type and leaves the payload at its defaults, which is enough for tests that depend
    // on the type alone.
    static Kez_Notification of(N type) {
        Kez_Notification notification;
        notification.type = type;
        return notification;
    }
    static Kez_Notification shelved(uint32_t project_id, uint32_t branch_id, uint32_t cl_id, uint32_t user_id) {
        Kez_Notification n = of(N::CL_SHELVED);
        n.data.cl_shelved = {project_id, branch_id, cl_id, user_id};
        return n;
    }
    // The branch is fixed at 1; the tests vary the project, the changelist and the user.
    static Kez_Notification committed(uint32_t project_id, uint32_t cl_id, uint32_t user_id) {
        Kez_Notification n = of(N::CL_COMMITTED);
        n.data.cl_committed = {project_id, 1, cl_id, user_id};
        return n;
    }
    // The project is fixed at 1 and the user at META_BOB. The edit time matters: the handler
    // compares it with the one held to decide whether anything must be fetched.
    static Kez_Notification changed(uint32_t cl_id, Timestamp128 edit_time, Stable state) {
        Kez_Notification n = of(N::COMMITTED_CL_CHANGED);
        n.data.committed_cl_changed = {1, cl_id, edit_time, META_BOB, state};
        return n;
    }
    // The project is fixed at 1. With `clear` set, an empty list still has an effect, as it drops
    // the locks already held.
    static Kez_Notification lock_changes(uint32_t branch_id, std::vector<Kez_Lock> locks, bool clear = false) {
        Kez_Notification n = of(N::LOCK_CHANGES);
        n.data.lock_changes = {1, branch_id, clear, std::move(locks), false};
        return n;
    }
    // The path is lowercased first because the lookup takes the normalised form. A file that is
    // not in the workspace also gives NONE, so an expectation of NONE proves something only beside
    // one that finds a flag on the same path.
    Kez_Workspace_File_Lock_Flags flags_of(std::string_view path) {
        const Kez_Workspace_File *file =
            kez_workspace_get_with_relative_path_norm(client().workspace, utf8_to_lower_unique(path));
        return file ? file->transient_data.lock_flags : Kez_Workspace_File_Lock_Flags::NONE;
    }
};

} // namespace

// Sends the notice in four situations: a restart, a shutdown with an operation queued, one with an
// answer awaited, and one with neither. Only the last may disconnect.
TEST_F(Notifications, ShuttingDownDisconnectsOnlyWhenNothingWaits) {
    Kez_Notification n = of(N::SHUTTING_DOWN);
    n.data.shutting_down = {META_ADA, true, true};
    notify(n);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Server is being restarted by ada")) << hand_.log.text();
    EXPECT_EQ(client().connection.state, State::AUTHENTICATED);

    // Only the last flag differs from the payload above, and it turns the restart into a shutdown.
    n.data.shutting_down = {META_ADA, true, false};
    kez_client_queue_project_sync(client(), uint32_t{1});  // an operation queued, nothing in flight
    notify(n);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Server is being shutdown by ada, waiting for our pending "
                                                   "requests to be resolved"));
    EXPECT_EQ(client().connection.state, State::AUTHENTICATED);

    // Emptying the queue leaves the request sent on the next line as the only thing that can keep
    // the connection open, so the two kinds of waiting are tested apart.
    client().request_queue.requests.clear();
    kez_client_sync_project(client(), 1);  // an answer awaited
    notify(n);
    EXPECT_EQ(client().connection.state, State::AUTHENTICATED);

    // Once the awaited answer is in, nothing is queued or in flight, and the same notification now
    // disconnects.
    hand_.answer_oldest();
    n.data.shutting_down.user_id = 77;  // beyond the user table
    notify(n);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Server is being shutdown by User id 77 (unknown), disconnecting "
                                                   "now as we have no pending requests"))
        << hand_.log.text();
    EXPECT_EQ(client().connection.state, State::DISCONNECTED);
}

// Covers an ordinary user, the bot and id 0, which have different tags in the line. Unlike project
// syncs, these requests are not merged when queued: three notifications leave three entries.
TEST_F(Notifications, AdminLogChangeQueuesAnAdminLogSync) {
    const std::pair<uint32_t, std::string> cases[] = {
        {META_BOB, "Admin log changed by [user:2]"},
        {KEZ_BOT_USER_ID, "Admin log changed by [user:bot]"},
        {0, "Admin log changed by [user:unkown]"},
    };
    for (const auto &[user_id, line] : cases) {
        Kez_Notification n = of(N::ADMIN_LOG_CHANGED);
        n.data.admin_log_changed.user_id = user_id;
        notify(n);
        EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, line)) << hand_.log.text();
    }
    ASSERT_EQ(queued(), (std::vector<Kind>(3, Kind::ADMIN_LOG_SYNC)));
    const Kez_Queued_Request_Data::Admin_Log_Sync &sync = client().request_queue.requests[0].data.admin_log_sync;
    // The queued sync asks for a project sync as well and sets no print mask, project or
    // changelist, so it is a plain refresh and not a listing someone asked for.
    EXPECT_TRUE(sync.sync_project);
    EXPECT_EQ(sync.print_mask, Kez_Client_Print_Mask{});
    EXPECT_TRUE(sync.project_id_or_name.empty());
    EXPECT_EQ(sync.cl_id, 0u);
    // Processing turns the three entries into a single written request, so a burst of
    // notifications costs one round trip.
    kez_client_process_queued_requests(client());
    EXPECT_EQ(hand_.written_types(), std::vector<Type>{Type::ADMIN_LOG_SYNC});
}

TEST_F(Notifications, ShelvedChangelistOfTheWorkspaceIsSyncedOthersSyncTheProject) {
    const uint32_t shelf = add_shelf(1);
    // The shelf id in this workspace changelist is what ties the shelf to the workspace. Without
    // it, the notification for branch 1 below would lead to a project sync, as the one for
    // changelist 3 does.
    Kez_Workspace_Changelist ws_cl;
    ws_cl.id = 1;
    ws_cl.shelf_id = {shelf, 1};
    client().workspace.ws_changelists.push_back(std::move(ws_cl));

    notify(shelved(2, 1, shelf, META_BOB));  // another project: nothing
    notify(shelved(1, 2, shelf, META_BOB));  // another branch of the project: a project sync, silently
    // Exactly one entry covers both notifications: the one for project 2 added nothing and the one
    // for branch 2 added the sync.
    EXPECT_EQ(queued(), std::vector<Kind>{Kind::PROJECT_SYNC});
    EXPECT_TRUE(hand_.log.lines.empty()) << hand_.log.text();
    EXPECT_TRUE(hand_.written().empty());

    // The earlier project sync must go, or the check below for an empty queue could not show that
    // the shelve sync is sent at once and not queued.
    client().request_queue.requests.clear();
    notify(shelved(1, 1, shelf, META_BOB));
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO,
                              "Changelist " + std::to_string(shelf) + " was shelved by user bob"))
        << hand_.log.text();
    EXPECT_TRUE(queued().empty());
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::SHELVE_SYNC});
    const Kez_Shelve_Sync_Request &sync = hand_.written()[0]->data.shelve_sync;
    EXPECT_EQ(sync.cl_id, shelf);
    // The request only fetches the shelf: its follow-up options must not ask for a commit or carry
    // an override time.
    EXPECT_FALSE(sync.post_shelve_options.commit);
    EXPECT_TRUE(sync.post_shelve_options.override_time == TIMESTAMP128_INVALID);

    notify(shelved(1, 1, 3, META_BOB));  // a changelist the workspace did not shelve
    EXPECT_EQ(queued(), std::vector<Kind>{Kind::PROJECT_SYNC});
}

// Both commits are logged, but the second finds a project sync already queued and adds no other.
// The entry names the project by its id as text, \"1\".
TEST_F(Notifications, CommitsOfTheProjectLeaveOneProjectSync) {
    notify(committed(2, 9, META_BOB));
    EXPECT_TRUE(queued().empty());
    notify(committed(1, 4, META_BOB));
    notify(committed(1, 5, META_DEE));
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Changelist 4 was committed by user bob"));
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Changelist 5 was committed by user dee@kez.test"))
        << hand_.log.text();
    EXPECT_EQ(queued(), std::vector<Kind>{Kind::PROJECT_SYNC});
    EXPECT_EQ(client().request_queue.requests[0].data.project_sync.project_id_or_name, "1");
}

TEST_F(Notifications, CommittedChangelistChangeAppliesTheStableStateAndSyncsWhatIsNewer) {
    // Taking the edit time from the held entry makes the notification describe the same edit, so
    // only the stable state changes and nothing is fetched.
    const Timestamp128 edit_time = entry(2).edit_time;
    notify(changed(2, edit_time, Stable::STABLE));
    EXPECT_EQ(entry(2).stable_state, Stable::STABLE);
    EXPECT_EQ(dev().info.stable_head_cl_id, 2u);
    EXPECT_TRUE(queued().empty());

    // This edit time differs from the held one. The state is still applied at once, moving the
    // stable head from 2 to 3, and a sync of that one changelist is queued for the rest.
    notify(changed(3, timestamp_from_unix(1'800'000'000), Stable::STABLE));
    EXPECT_EQ(dev().info.stable_head_cl_id, 3u);
    ASSERT_EQ(queued(), std::vector<Kind>{Kind::SYNC_COMMITTED_CL});
    EXPECT_EQ(client().request_queue.requests[0].project_id, 1u);
    kez_client_process_queued_requests(client());
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::SYNC_COMMITTED_CL});
    EXPECT_EQ(hand_.written()[0]->data.sync_committed_cl.cl_id, 3u);

    client().request_queue.requests.clear();
    // Changelist 40 has no entry here to mark or refresh, so the whole project is synced instead.
    notify(changed(40, edit_time, Stable::STABLE));  // not held yet
    EXPECT_EQ(queued(), std::vector<Kind>{Kind::PROJECT_SYNC});
}

// The same lock is sent for branch 2 and then for branch 1, so the branch alone decides whether it
// reaches the lock database and the workspace file's flags. Both must change together, when a lock
// is set and when it is cleared.
TEST_F(Notifications, LocksOfTheCurrentBranchAreAppliedOthersOnlyWarned) {
    const uint32_t hero = asset_id("Art/Hero.png");
    notify(lock_changes(2, {{hero, META_BOB, {}}}));
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::WARN,
                              "Received asset locks for branch 1:2 but we're not in that branch, ignoring"))
        << hand_.log.text();
    EXPECT_TRUE(dev().lock_db.locks.empty());
    EXPECT_EQ(flags_of("Art/Hero.png"), Kez_Workspace_File_Lock_Flags::NONE);

    notify(lock_changes(1, {{hero, META_BOB, {}}}));
    ASSERT_EQ(dev().lock_db.locks.count(hero), 1u);
    EXPECT_EQ(flags_of("Art/Hero.png"), Kez_Workspace_File_Lock_Flags::LOCK_REMOTE);

    notify(lock_changes(1, {}, /*clear=*/true));
    EXPECT_TRUE(dev().lock_db.locks.empty());
    EXPECT_EQ(flags_of("Art/Hero.png"), Kez_Workspace_File_Lock_Flags::NONE);
}

TEST_F(Notifications, LockRequestsAndAnswersNameTheUserAndThePath) {
    const uint32_t hero = asset_id("Art/Hero.png");
    // One notification with the single line it must log, at the given level.
    struct Case {
        Kez_Notification notification;
        Kez_Log_Level level;
        std::string line;  // empty: nothing logged
    };
    auto request = [](uint32_t branch_id, uint32_t asset_id, uint32_t user_id) {
        Kez_Notification n = of(N::LOCK_REQUEST);
        n.data.lock_request = {1, branch_id, asset_id, user_id};
        return n;
    };
    auto response = [](uint32_t asset_id, uint32_t user_id, bool accepted) {
        Kez_Notification n = of(N::LOCK_RESPONSE);
        n.data.lock_response = {1, 1, asset_id, user_id, accepted};
        return n;
    };
    // Equal to the accepted answer in the table except for the branch, so only the branch can
    // explain why nothing is logged.
    Kez_Notification other_branch_answer = response(hero, META_BOB, true);
    other_branch_answer.data.lock_response.branch_id = 3;
    const Case cases[] = {
        {request(1, hero, META_BOB), Kez_Log_Level::INFO, "bob asked for lock ownership for Art/Hero.png"},
        {response(hero, META_BOB, true), Kez_Log_Level::INFO, "bob gave you the lock ownership for Art/Hero.png"},
        {response(hero, META_BOB, false), Kez_Log_Level::WARN,
         "bob cannot give you the lock ownership for Art/Hero.png"},
        {request(1, 999, 77), Kez_Log_Level::INFO, "User id 77 (unknown) asked for lock ownership for [asset:999]"},
        {request(2, hero, META_BOB), Kez_Log_Level::INFO, ""},
        {other_branch_answer, Kez_Log_Level::INFO, ""},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so the size check below means exactly one line for this
        // notification.
        hand_.log.clear();
        notify(c.notification);
        if (c.line.empty()) {
            EXPECT_TRUE(hand_.log.lines.empty()) << hand_.log.text();
        } else {
            EXPECT_TRUE(hand_.log.has(c.level, c.line)) << hand_.log.text();
            EXPECT_EQ(hand_.log.lines.size(), 1u) << hand_.log.text();
        }
    }
    // Requests and answers only inform the user. Even an accepted one leaves the lock database as
    // it was and sends or queues nothing.
    EXPECT_TRUE(dev().lock_db.locks.empty());
    EXPECT_TRUE(hand_.written().empty());
    EXPECT_TRUE(queued().empty());
}

// Kinds only a client sends: a server that sends one is dropped, with an ERROR that names the kind and no failed
// assertion.
TEST_F(Notifications, ServerBoundTypesFromTheServerDropTheConnection) {
    // The count is compared with its value at the start, so only assertions that fail during this
    // test matter.
    const int before = hand_.log.assertions();
    for (N type : {N::HEARTBEAT, N::CURRENT_CHANGELIST}) {
        // The first type leaves the client disconnected. Without this reset, the state check for
        // the second would pass even if its handler did nothing.
        client().connection.state = State::AUTHENTICATED;
        notify(of(type));
        EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR,
                                  tprint("Received a % notification, which only a client sends. This should never "
                                         "happen, disconnecting",
                                         type)))
            << hand_.log.text();
        EXPECT_EQ(client().connection.state, State::DISCONNECTED) << static_cast<int>(type);
    }
    EXPECT_EQ(hand_.log.assertions(), before);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(hand_.written().empty());
}
