// The three metadata syncs through the dispatcher of a server in the test's own process: ADMIN_LOG_SYNC,
// PROJECT_SYNC and SHELVE_SYNC, page by page. Committed changelists are made in place with the repository model.
// Every page is measured as the frame the connection was given: none may pass one message, and every sync must
// finish, whatever an item holds (huge comments, many merges, names larger than a page, an oversized stored action).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_Storage_Stats.h"
#include "repository_fixture.h"
#include "server_dispatch_fixture.h"

namespace {

using Error = Kez_Command_Error;
using State = Kez_Connection_State;
using Type = Kez_Command_Type;

// Drives sync requests through the server's handler on one connection and gathers the response
// pages for the tests to join and compare with the server's own data. Setup leaves one
// administrator and one authenticated connection; tests build the project themselves, because its
// contents are what varies. The helpers return values, where gtest's ASSERT macros cannot be used,
// so they report with EXPECT and carry on after a failure.
class Server_Sync : public Server_Dispatch_Test {
protected:
    void SetUp() override {
        Server_Dispatch_Test::SetUp();
        // A fixture that must write files before the server starts clears this flag in its
        // constructor, which gtest runs before SetUp. Then client_ stays null and admin_id_ stays
        // 0, so its tests open their own connection.
        if (!start_in_set_up_) return;
        admin_id_ = add_user(Kez_User_Role::ADMIN, "admin@kez.test");
        client_ = open(State::AUTHENTICATED, admin_id_);
    }

    // Dispatches the request until it leaves the head of the ring; the responses, one per pass. Each frame is
    // measured before it is read back.
    std::vector<Kez_Command_Response> run(Kez_Command_Request request, Kez_Connection *connection = nullptr) {
        if (!connection) connection = client_;
        // Taken before the request is moved into the ring; every page must answer with this same
        // id.
        const uint64_t id = request.id;
        connection->requests.push(std::move(request));
        std::vector<Kez_Command_Response> pages;
        // A request stays at the head of the ring until its last page is sent, so one push can
        // yield many pages. The cap of 5000 ends a sync that keeps sending pages without
        // finishing, and the count check after the loop then reports it.
        while (connection->requests.count > 0 && pages.size() < 5000) {
            kez_server_handle_request(&server(), connection);
            const int64_t frame = connection->socket.outgoing_buffer.length;
            EXPECT_LE(frame, KEZ_NETWORK_MESSAGE_MAX_SIZE) << "page " << pages.size() + 1;
            // Kept across calls, so a test can look at the largest frame of the runs it has made
            // so far.
            largest_frame_ = std::max(largest_frame_, frame);
            std::vector<Kez_Network_Message> messages = sent(connection);
            // Each pass must send exactly one message: a pass that sends nothing fails here, and
            // so does one that splits its page in two.
            EXPECT_EQ(1u, messages.size());
            for (Kez_Network_Message &message : messages) {
                EXPECT_EQ(id, message.response.request_id);
                pages.push_back(std::move(message.response));
            }
        }
        EXPECT_EQ(0, connection->requests.count) << "the sync did not finish";
        return pages;
    }

    // The three ids say what the client already holds: assets, changelist entries and committed
    // changelists up to those numbers. The defaults of 0 are a client that has nothing. Project 1
    // is the one make_project creates; a test of another project overwrites the id afterwards.
    Kez_Command_Request project_sync(uint32_t last_asset_id = 0, uint32_t last_cl_id = 0, uint32_t head_cl_id = 0) {
        Kez_Command_Request sync = request(client_, Type::PROJECT_SYNC);
        sync.data.project_sync.project_id = 1;
        sync.data.project_sync.last_asset_id = last_asset_id;
        sync.data.project_sync.last_cl_id = last_cl_id;
        sync.data.project_sync.head_cl_id = head_cl_id;
        return sync;
    }

    // Creates the project through the server's own handler under the identity of client_, so the
    // connection must be open first. Returns the project at index 0, which the other helpers also
    // reach by that index or by id 1.
    Kez_Project &make_project() {
        Kez_Project_Data data;
        data.name = "Game";
        EXPECT_EQ(Error::NONE, kez_server_create_project(&server(), client_, data).error);
        return server().project_db.projects.at(0);
    }
    // The first branch of the first project; at() throws if make_project has not run yet.
    Kez_Branch &dev() { return server().project_db.projects.at(0).branch_db.branches.at(0); }

    // A revision of `changes` MOD changes of assets 1, 2, ..., each with `merges_per_change` merges.
    static Kez_Changelist_Revision revision(uint32_t number, std::string comment, int changes,
                                            int merges_per_change = 0) {
        // Size and checksum grow with the index, so two changes that were swapped, lost or sent
        // twice compare as different. With changes = 3 the assets are 1, 2, 3 and the sizes 1000,
        // 1001, 1002. The revision itself has no merges or renames; tests add those.
        Kez_Changelist_Revision made;
        made.revision = number;
        made.owner = 1;
        made.comment = std::move(comment);
        made.shelve_time = timestamp_now();
        for (int i = 0; i < changes; i++) {
            Kez_Asset_Change change;
            change.asset_id = static_cast<uint32_t>(i + 1);
            change.type = Kez_Asset_Change_Type::MOD;
            change.content = Kez_Content_Type::BINARY;
            change.size = 1000 + i;
            change.checksum = 0x1234 + static_cast<uint64_t>(i);
            // These merges belong to the change, not to the revision. They make one change as
            // large as a test needs: each merge costs 8 bytes, so 300 of them add 2,400.
            for (int m = 0; m < merges_per_change; m++)
                change.merges.push_back({static_cast<uint32_t>(m + 1), Kez_Merge_Type::FULL});
            made.changes.push_back(std::move(change));
        }
        return made;
    }
    // Merges for a revision or a change, numbered from 1 so that a cut or reordered list no longer
    // compares equal to the original.
    static std::vector<Kez_Merge> merges(int count) {
        std::vector<Kez_Merge> list;
        for (int i = 0; i < count; i++) list.push_back({static_cast<uint32_t>(i + 1), Kez_Merge_Type::CHERRY_PICK});
        return list;
    }

    // The pieces of one changelist over all pages, joined: the first piece's record with every rename and change.
    static Kez_Changelist joined(const std::vector<Kez_Command_Response> &pages, uint32_t cl_id, int *pieces) {
        // Stays default constructed, with *pieces at 0, when no page holds the changelist, so a
        // comparison with the stored one then fails.
        Kez_Changelist whole;
        *pieces = 0;
        for (const Kez_Command_Response &page : pages)
            for (const Kez_Changelist &piece : page.data.project_sync.cls) {
                if (piece.id != cl_id) continue;
                // The count is raised before the test, so the first piece sees 0 and is copied
                // whole, and later ones only append. Pages are read in the order they were sent,
                // which keeps renames and changes in the stored order.
                if ((*pieces)++ == 0) {
                    whole = piece;
                    continue;
                }
                // The comment and the revision's merges must travel in the first piece. Without
                // these checks a repeated comment would go unnoticed, because the joined record
                // takes only the first one.
                EXPECT_TRUE(piece.committed_revision.comment.empty()) << "a later piece repeats the comment";
                EXPECT_TRUE(piece.committed_revision.merges.empty());
                Kez_Changelist_Revision &to = whole.committed_revision;
                const Kez_Changelist_Revision &from = piece.committed_revision;
                to.renames.insert(to.renames.end(), from.renames.begin(), from.renames.end());
                to.changes.insert(to.changes.end(), from.changes.begin(), from.changes.end());
            }
        return whole;
    }

    // Tells whether the server has marked the connection untrusted and set it to close two seconds
    // after doing so. The lower bound of 1.5 leaves half a second between the handling of the
    // request and this check, so call it right after run.
    static bool is_untrusted(const Kez_Connection *connection) {
        const double closes_in = connection->close_connection_time - monotonic_seconds();
        return connection->state == State::UNTRUSTED && closes_in > 1.5 && closes_in <= 2.0;
    }

    uint32_t admin_id_ = 0;
    Kez_Connection *client_ = nullptr;
    int64_t largest_frame_ = 0;
};

// An admin action of exactly 40 bytes: 29 for its time, user, type and the length of its address, and an address of
// 11 bytes.
Kez_Admin_Action forty_byte_action(uint32_t user_id, int64_t i) {
    Kez_Admin_Action action = kez_admin_action(user_id, Kez_Admin_Action_Type::WHITELIST_ADD);
    action.data.whitelist_add.ip = tprint("10.%.%.%", 100 + i % 900, i / 900 % 10, 10 + i / 9000 % 90);
    return action;
}

} // namespace

TEST_F(Server_Sync, AdminLogPagesOfOneHundredThousandActions) {
    std::vector<Kez_Admin_Action> &actions = server().admin_log.actions;
    // Creating the administrator has already recorded actions, which would shift the counts below.
    actions.clear();
    for (int64_t i = 0; i < 100000; i++) actions.push_back(forty_byte_action(admin_id_, i));
    // The page counts that follow hold only for this size, so a change of the encoding stops the
    // test here first.
    ASSERT_EQ(40, dv_bytes_needed(actions[0]));

    std::vector<Kez_Command_Response> pages = run(request(client_, Type::ADMIN_LOG_SYNC));
    // 1632 actions of 40 bytes fill 65,280 bytes of a page. 61 such pages carry 99,552 actions,
    // and the remaining 448 need the 62nd.
    ASSERT_EQ(62u, pages.size());
    EXPECT_EQ(1632u, pages[0].data.admin_log_sync.actions.size());
    size_t received = 0;
    for (const Kez_Command_Response &page : pages) {
        EXPECT_EQ(Error::NONE, page.error);
        EXPECT_EQ(100000, page.data.admin_log_sync.server_actions_count);
        // The running index compares against the server's list across page borders, so an action
        // skipped or sent twice where one page ends and the next begins fails at that place.
        for (const Kez_Admin_Action &action : page.data.admin_log_sync.actions)
            EXPECT_EQ(actions[received++], action);
    }
    EXPECT_EQ(100000u, received);

    // A client that holds all of them: one empty page, finished at once.
    actions.resize(10);
    Kez_Command_Request current = request(client_, Type::ADMIN_LOG_SYNC);
    current.data.admin_log_sync.client_actions_count = 10;
    pages = run(std::move(current));
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ(10, pages[0].data.admin_log_sync.server_actions_count);
    EXPECT_TRUE(pages[0].data.admin_log_sync.actions.empty());
}

// Leaves the server stopped after SetUp, so a test can put an admin log file in its folder and
// have the server load it at start.
class Server_Sync_Old_Admin_Log : public Server_Sync {
protected:
    Server_Sync_Old_Admin_Log() { start_in_set_up_ = false; }
};

TEST_F(Server_Sync_Old_Admin_Log, AnActionLargerThanAPageIsSentCutToFit) {
    // An older file can hold an action that no handler records any more: a project edit whose name alone passes a
    // page, between two small actions.
    Kez_Admin_Log old;
    // The log must be saved at the path the server reads, and before start_server, or the server
    // would start without these actions.
    old.file_path = folder_ + std::string(KEZ_ADMIN_LOG_FILE_NAME);
    old.actions.push_back(forty_byte_action(1, 1));
    Kez_Admin_Action huge = kez_admin_action(1, Kez_Admin_Action_Type::PROJECT_EDIT);
    huge.data.project_edit.id = 1;
    huge.data.project_edit.name = std::string(70000, 'n');
    // One small flag beside the huge name shows which part is cut: the name must shrink while this
    // flag arrives unchanged.
    huge.data.project_edit.build_flags.push_back({"nightly", "moon", 1, true, false});
    old.actions.push_back(huge);
    old.actions.push_back(forty_byte_action(1, 2));
    // A project whose build flags alone pass a page: flags go, its name stays.
    Kez_Admin_Action flagged = kez_admin_action(1, Kez_Admin_Action_Type::PROJECT_ADD);
    flagged.data.project_add.name = "kept";
    // Every flag holds a name of 18 characters and an icon of 4, so 5000 of them have 110,000
    // bytes of text alone. The numbers start at 100000 to keep the names equally long.
    for (int i = 0; i < 5000; i++)
        flagged.data.project_add.build_flags.push_back({tprint("flag number %", 100000 + i), "icon", 1, false, true});
    old.actions.push_back(flagged);
    ASSERT_TRUE(kez_admin_log_save(old));
    ASSERT_TRUE(start_server()) << start_log();
    Kez_Connection *connection = open(State::AUTHENTICATED, add_user(Kez_User_Role::ADMIN, "admin@kez.test"));
    // A copy taken before the sync, so the comparisons below do not depend on what the sync does
    // to the server's list.
    const std::vector<Kez_Admin_Action> stored = server().admin_log.actions;
    // Indexes 0 and 2 are the small actions, 1 is the long name, 3 is the many flags, and 4 and 5
    // come from add_user. The checks below rely on these positions.
    ASSERT_EQ(6u, stored.size());  // and the two USER_ADD of the new administrator

    std::vector<Kez_Command_Response> pages = run(request(connection, Type::ADMIN_LOG_SYNC), connection);
    // Each large action waits for a page of its own, and every action is counted: the client's count meets the
    // server's.
    ASSERT_EQ(5u, pages.size());
    std::vector<Kez_Admin_Action> received;
    for (Kez_Command_Response &page : pages)
        for (Kez_Admin_Action &action : page.data.admin_log_sync.actions) received.push_back(std::move(action));
    ASSERT_EQ(stored.size(), received.size());
    EXPECT_EQ(1u, pages[1].data.admin_log_sync.actions.size());
    EXPECT_EQ(1u, pages[3].data.admin_log_sync.actions.size());
    const Kez_Project_Data &cut = received[1].data.project_edit;
    EXPECT_EQ(Kez_Admin_Action_Type::PROJECT_EDIT, received[1].type);
    // The lower bound keeps the cut from being wasteful: a name shortened to almost nothing would
    // also fit a page, but would fail here.
    EXPECT_GT(cut.name.size(), 60000u);
    EXPECT_LT(cut.name.size(), 65292u);
    EXPECT_EQ(stored[1].data.project_edit.build_flags, cut.build_flags);
    const Kez_Project_Data &trimmed = received[3].data.project_add;
    EXPECT_EQ("kept", trimmed.name);
    EXPECT_GT(trimmed.build_flags.size(), 1000u);
    EXPECT_LT(trimmed.build_flags.size(), 5000u);
    const std::vector<Kez_Build_Flag> &all_flags = stored[3].data.project_add.build_flags;
    // The flags that remain must be the first ones in their stored order, so the cut takes from
    // the end of the list.
    EXPECT_TRUE(std::equal(trimmed.build_flags.begin(), trimmed.build_flags.end(), all_flags.begin()));
    for (size_t i : {0u, 2u, 4u, 5u}) EXPECT_EQ(stored[i], received[i]) << i;
    // The log counts actions from 1, so index 1 is reported as action 2, and it names the size the
    // action needed before the cut.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Admin log action 2 (PROJECT_EDIT) needs % bytes, more than a page of a "
                                     "sync holds; sending it cut to fit",
                                     connection->id, dv_bytes_needed(stored[1]))))
        << capture().text();
    // Stored as it was.
    EXPECT_EQ(huge, server().admin_log.actions[1]);
}

TEST_F(Server_Sync, ProjectSyncOfANewClientInOnePage) {
    Kez_Project &project = make_project();
    const uint32_t first = test_commit(project, dev(), admin_id_, {{"a.bin", 10}, {"b.bin", 20}});
    const uint32_t second = test_commit(project, dev(), admin_id_, {{"c.bin", 30}}, {{first, Kez_Merge_Type::FULL}});
    ASSERT_EQ(3u, project.asset_path_db.last_asset_id);
    // The stable head is set to the earlier changelist so that it differs from the head, and a
    // response that mixed up the two would fail.
    dev().info.stable_head_cl_id = first;
    client_->full_cl_id = {1, 1, second};
    // Three different values, so each storage field of the response can be traced to its own
    // source.
    server().config.storage_limit_bytes = 5000000;
    server().config.storage_warning_free_bytes = 123456;
    server().stats.storage_free_bytes = 777;

    std::vector<Kez_Command_Response> pages = run(project_sync());
    ASSERT_EQ(1u, pages.size());
    ASSERT_EQ(Error::NONE, pages[0].error);
    const Kez_Project_Sync_Response &page = pages[0].data.project_sync;
    EXPECT_TRUE(page.finished);
    const std::vector<Kez_Asset_Path> &paths = project.asset_path_db.asset_paths;
    // Paths lie in order of asset id, id 1 at index 0. Only the first three are compared, as many
    // as last_asset_id has handed out.
    EXPECT_EQ(std::vector<Kez_Asset_Path>(paths.begin(), paths.begin() + 3), page.asset_paths);
    EXPECT_EQ(project.cl_db.cl_entries, page.cl_entries);
    ASSERT_EQ(2u, page.cls.size());
    for (const Kez_Changelist &sent_cl : page.cls) {
        Kez_Changelist *stored = kez_project_get_cl(project, sent_cl.id);
        ASSERT_NE(nullptr, stored);
        // The encoded size stands for the rest of the record, and the committed revision is
        // compared in full on the next line.
        EXPECT_EQ(dv_bytes_needed(*stored), dv_bytes_needed(sent_cl)) << sent_cl.id;
        EXPECT_EQ(stored->committed_revision, sent_cl.committed_revision);
    }
    EXPECT_EQ(3u, page.last_asset_id);
    EXPECT_EQ(2u, page.last_cl_id);
    EXPECT_EQ(second, page.head_cl_id);
    EXPECT_EQ(first, page.client_branch_stable_cl_id);
    EXPECT_EQ(kez_storage_stats_get_total_bytes(server().stats.storage_stats), page.server_storage_bytes);
    EXPECT_GT(page.server_storage_bytes, 0);
    EXPECT_EQ(5000000, page.server_storage_limit_bytes);
    EXPECT_EQ(777, page.server_storage_free_bytes);
    EXPECT_EQ(123456, page.server_storage_warning_free_bytes);

    // A client that has everything: nothing to send, finished.
    pages = run(project_sync(3, 2, second));
    ASSERT_EQ(1u, pages.size());
    EXPECT_TRUE(pages[0].data.project_sync.finished);
    EXPECT_TRUE(pages[0].data.project_sync.cls.empty());
    EXPECT_TRUE(pages[0].data.project_sync.asset_paths.empty());
}

TEST_F(Server_Sync, ProjectSyncRefusals) {
    Kez_Project &project = make_project();
    test_commit(project, dev(), admin_id_, {{"a.bin", 10}, {"b.bin", 20}, {"c.bin", 30}});
    test_commit(project, dev(), admin_id_, {{"a.bin", 11}});
    struct Case {
        std::string name;
        uint32_t project_id, last_asset_id, last_cl_id, head_cl_id;
        Error error;
        bool untrusted;
    };
    // The project has 3 assets and 2 changelists, so each of the first three cases passes one
    // limit by one: asset 4, entry 3, head 3. Claiming more than the server has costs the client
    // its trust; naming an unknown project is only refused.
    const Case cases[] = {
        {"more assets", 1, 4, 0, 0, Error::CLIENT_AHEAD_OF_SERVER, true},
        {"more entries", 1, 0, 3, 0, Error::CLIENT_AHEAD_OF_SERVER, true},
        {"a later head", 1, 3, 2, 3, Error::CLIENT_AHEAD_OF_SERVER, true},
        {"project 0", 0, 0, 0, 0, Error::PROJECT_UNKNOWN_ID, false},
        {"project 2", 2, 0, 0, 0, Error::PROJECT_UNKNOWN_ID, false},
    };
    for (const Case &c : cases) {
        // A fresh connection for every case, since an earlier one leaves its connection untrusted.
        // It must be opened before project_sync, which builds the request for client_.
        client_ = open(State::AUTHENTICATED, admin_id_);
        Kez_Command_Request sync = project_sync(c.last_asset_id, c.last_cl_id, c.head_cl_id);
        sync.data.project_sync.project_id = c.project_id;
        std::vector<Kez_Command_Response> pages = run(std::move(sync));
        ASSERT_EQ(1u, pages.size()) << c.name;
        EXPECT_EQ(c.error, pages[0].error) << c.name;
        EXPECT_TRUE(pages[0].data.project_sync.asset_paths.empty()) << c.name;
        EXPECT_EQ(c.untrusted, is_untrusted(client_)) << c.name;
    }
}

TEST_F(Server_Sync, AssetIdsWithoutAPathKeepTheClientListAligned) {
    Kez_Project &project = make_project();
    test_commit(project, dev(), admin_id_, {{"a.bin", 10}, {"b.bin", 20}});
    // Raises the counter past the two stored paths, so the server has ids to send for which it
    // finds nothing.
    project.asset_path_db.last_asset_id = 4;  // ids 3 and 4 have no path
    std::vector<Kez_Command_Response> pages = run(project_sync());
    ASSERT_EQ(1u, pages.size());
    const std::vector<Kez_Asset_Path> &paths = pages[0].data.project_sync.asset_paths;
    ASSERT_EQ(4u, paths.size());
    EXPECT_EQ(project.asset_path_db.asset_paths[1], paths[1]);
    // Each id without a path is sent as an entry with its id and an empty name. The client's list
    // then keeps asset n at index n - 1; had they been left out, the next real path would land on
    // the wrong asset.
    EXPECT_EQ((Kez_Asset_Path{3, 0, ""}), paths[2]);
    EXPECT_EQ((Kez_Asset_Path{4, 0, ""}), paths[3]);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              "Sync for project 1 was trying to get asset path for asset id 3 which it doesn't have. "))
        << capture().text();
}

TEST_F(Server_Sync, ALongChangelistSpansPagesAndUncommittedIdsCostNothing) {
    Kez_Project &project = make_project();
    // 20,000 changelists never committed: at any cost per id they would fill pages.
    for (uint32_t id = 1; id <= 20000; id++) {
        Kez_Changelist_Entry entry;
        entry.cl_id = id;
        entry.branch_id = 1;
        entry.owner_id = admin_id_;
        kez_project_add_cl_entry(project, entry);
    }
    const uint32_t large = test_commit_revision(project, dev(), admin_id_, revision(1, "three thousand", 3000));
    const uint32_t small = test_commit_revision(project, dev(), admin_id_, revision(1, "small", 2));
    // Passed as the client's last entry, the full count leaves neither entries nor paths to send,
    // so the pages carry committed changelists alone.
    const uint32_t entries = static_cast<uint32_t>(project.cl_db.cl_entries.size());

    // The client has the entries and the paths, none of the committed changelists.
    std::vector<Kez_Command_Response> pages = run(project_sync(project.asset_path_db.last_asset_id, entries, 0));
    ASSERT_GE(pages.size(), 3u);
    // The large changelist comes after all the uncommitted ids, yet must already open the first
    // page: passing over those ids uses neither a page nor any room in one.
    EXPECT_EQ(large, pages[0].data.project_sync.cls.at(0).id);
    EXPECT_EQ("three thousand", pages[0].data.project_sync.cls.at(0).committed_revision.comment);
    for (size_t i = 0; i + 1 < pages.size(); i++) {
        EXPECT_FALSE(pages[i].data.project_sync.finished);
        // The head is reported only with the last page, when every committed changelist has been
        // sent. Until then it is 0, the value of a client that has none.
        EXPECT_EQ(0u, pages[i].data.project_sync.head_cl_id);
    }
    EXPECT_TRUE(pages.back().data.project_sync.finished);
    EXPECT_EQ(small, pages.back().data.project_sync.head_cl_id);
    int pieces = 0;
    Kez_Changelist whole = joined(pages, large, &pieces);
    // As many pieces as pages means the large changelist has one piece on every page, the last
    // included. The small one therefore shares that last page instead of getting one of its own.
    EXPECT_EQ(static_cast<int>(pages.size()), pieces);
    EXPECT_EQ(kez_project_get_cl(project, large)->committed_revision, whole.committed_revision);
    whole = joined(pages, small, &pieces);
    EXPECT_EQ(1, pieces);
    EXPECT_EQ(kez_project_get_cl(project, small)->committed_revision, whole.committed_revision);
}

TEST_F(Server_Sync, ProjectSyncItemsLargerThanTheirEstimateOrThanAPage) {
    Kez_Project &project = make_project();
    // A comment that leaves no room beside the record, with 2,000 merges: both are cut to fit, merges kept first.
    Kez_Changelist_Revision commented = revision(1, std::string(65000, 'c'), 5);
    // 2000 merges take 16,000 bytes and the comment 65,000, and with 304 for the record they come
    // to the 81,304 bytes that the expected warning states.
    commented.merges = merges(2000);
    const uint32_t commented_id = test_commit_revision(project, dev(), admin_id_, commented);
    // Changes carrying 300 merges each: 2.4 KB where the estimate says 64 bytes.
    const uint32_t merged_id = test_commit_revision(project, dev(), admin_id_, revision(1, "merged", 200, 300));
    // One change alone larger than a page, and one rename too.
    Kez_Changelist_Revision giant = revision(1, "giant", 3, 0);
    // The oversized change is the middle one of three, so the checks also show that the sync goes
    // on to the change after it. At 8 bytes each its 9000 merges need 72,000 bytes.
    giant.changes[1].merges = merges(9000);
    giant.renames.push_back({1, std::string(70000, 'r')});
    giant.renames.push_back({2, "second"});
    const uint32_t giant_id = test_commit_revision(project, dev(), admin_id_, giant);

    std::vector<Kez_Command_Response> pages = run(project_sync(project.asset_path_db.last_asset_id,
                                                               static_cast<uint32_t>(project.cl_db.cl_entries.size())));
    ASSERT_FALSE(pages.empty());
    EXPECT_TRUE(pages.back().data.project_sync.finished);
    EXPECT_LE(largest_frame_, KEZ_NETWORK_MESSAGE_MAX_SIZE);

    int pieces = 0;
    Kez_Changelist first = joined(pages, commented_id, &pieces);
    const Kez_Changelist_Revision &cut = first.committed_revision;
    // All the merges arrive and the comment alone gives up the missing bytes. The changes are not
    // cut at all, as they can move on to later pages.
    EXPECT_EQ(commented.merges, cut.merges);
    EXPECT_GT(cut.comment.size(), 40000u);
    EXPECT_LT(cut.comment.size(), 65000u);
    EXPECT_EQ(commented.changes, cut.changes);
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              tprint("% of [project:1] needs % bytes, more than a page of a sync holds; sending its "
                                     "comment (65000 bytes) and merges (2000) cut to fit",
                                     kez_shelf_id_tprint(commented_id, 0), 304 + 65000 + 8 * 2000)))
        << capture().text();

    EXPECT_EQ(kez_project_get_cl(project, merged_id)->committed_revision, joined(pages, merged_id, &pieces).committed_revision);
    // The merges alone come to 200 * 300 * 8 = 480,000 bytes. Pages filled by the estimate of 64
    // bytes per change would pass the frame limit, which run checks on each page.
    EXPECT_GT(pieces, 5);

    Kez_Changelist_Revision big = joined(pages, giant_id, &pieces).committed_revision;
    ASSERT_EQ(3u, big.changes.size());
    // More than 7000 merges, or 56,000 bytes, must remain, so the change is cut only as far as a
    // page requires.
    EXPECT_GT(big.changes[1].merges.size(), 7000u);
    EXPECT_LT(big.changes[1].merges.size(), 9000u);
    EXPECT_EQ(giant.changes[2], big.changes[2]);
    ASSERT_EQ(2u, big.renames.size());
    EXPECT_GT(big.renames[0].true_name.size(), 60000u);
    EXPECT_LT(big.renames[0].true_name.size(), 70000u);
    // A rename that follows the cut one arrives complete and in its place.
    EXPECT_EQ("second", big.renames[1].true_name);
}

class Server_Shelve_Sync : public Server_Sync {
protected:
    // A shelved changelist with the given revisions written (numbered from 1), some of them possibly left out.
    uint32_t shelve(std::vector<Kez_Changelist_Revision> revisions, std::vector<uint32_t> left_out = {}) {
        Kez_Project &project = make_project();
        Kez_Changelist *cl = kez_project_create_cl(project, dev(), admin_id_);
        EXPECT_NE(nullptr, cl);
        cl->state = Kez_Changelist_State::SHELVED;
        // Counts the left out revisions as well, so the changelist promises a revision that was
        // never written. That is how a test gets a missing revision in the middle.
        cl->num_revisions = static_cast<uint32_t>(revisions.size());
        EXPECT_TRUE(kez_project_save_cl(project, *cl));
        for (Kez_Changelist_Revision &made : revisions) {
            if (std::find(left_out.begin(), left_out.end(), made.revision) == left_out.end()) {
                EXPECT_TRUE(kez_project_save_cl_revision(project, *cl, made));
            }
        }
        stored_ = std::move(revisions);
        return cl->id;
    }
    // Apart from shelve_sync so that a test can also hand the request straight to the handler,
    // without the ring. Revisions after synced_revision are the ones asked for: 1 of 4 asks for 2,
    // 3 and 4.
    static Kez_Shelve_Sync_Request sync_request(uint32_t cl_id, uint32_t synced_revision, uint64_t uid) {
        Kez_Shelve_Sync_Request sync;
        sync.project_id = 1;
        sync.cl_id = cl_id;
        sync.synced_revision = synced_revision;
        sync.uid = uid;
        return sync;
    }
    Kez_Command_Request shelve_sync(uint32_t cl_id, uint32_t synced_revision, uint64_t uid) {
        Kez_Command_Request sync = request(client_, Type::SHELVE_SYNC);
        sync.data.shelve_sync = sync_request(cl_id, synced_revision, uid);
        return sync;
    }
    // The revisions over all pages, each joined from its pieces; a comment or merges sent twice fail the test.
    static std::vector<Kez_Changelist_Revision> joined(const std::vector<Kez_Changelist_Revision> &pieces) {
        std::vector<Kez_Changelist_Revision> revisions;
        for (const Kez_Changelist_Revision &piece : pieces) {
            // Pieces of one revision follow each other directly, so a change of number starts the
            // next revision. If a revision's pieces were interleaved with another's, it would
            // appear twice and the count checked by the tests would be off.
            if (revisions.empty() || revisions.back().revision != piece.revision) {
                revisions.push_back(piece);
                continue;
            }
            Kez_Changelist_Revision &to = revisions.back();
            EXPECT_TRUE(piece.comment.empty() || to.comment.empty()) << "comment sent twice";
            // The comment and merges may come with a later piece than the first, unlike in the
            // project sync, so they are taken from the first piece that has them.
            if (to.comment.empty()) to.comment = piece.comment;
            if (to.merges.empty()) to.merges = piece.merges;
            to.renames.insert(to.renames.end(), piece.renames.begin(), piece.renames.end());
            to.changes.insert(to.changes.end(), piece.changes.begin(), piece.changes.end());
        }
        return revisions;
    }
    // Flattens the pages into one list in the order sent; page borders no longer matter to joined.
    static std::vector<Kez_Changelist_Revision> pieces_of(const std::vector<Kez_Command_Response> &pages) {
        std::vector<Kez_Changelist_Revision> pieces;
        for (const Kez_Command_Response &page : pages)
            pieces.insert(pieces.end(), page.data.shelve_sync.cl_revisions.begin(),
                          page.data.shelve_sync.cl_revisions.end());
        return pieces;
    }

    // Holds the left out revisions too, so revision n is always at index n - 1.
    std::vector<Kez_Changelist_Revision> stored_;
};

TEST_F(Server_Shelve_Sync, RevisionsPageByPage) {
    // Comments that fit a page each but not two together, and a revision spread over pages by its changes.
    const uint32_t cl_id = shelve({revision(1, "first", 2), revision(2, std::string(30000, 'x'), 10),
                                   revision(3, std::string(40000, 'y'), 1500, 1), revision(4, "last", 3)});
    std::vector<Kez_Command_Response> pages = run(shelve_sync(cl_id, 1, 77));
    ASSERT_GE(pages.size(), 3u);
    const Kez_Shelve_Sync_Response &first = pages[0].data.shelve_sync;
    EXPECT_EQ(1u, first.branch_id);
    EXPECT_EQ(admin_id_, first.owner);
    EXPECT_EQ(Kez_Changelist_State::SHELVED, first.state);
    EXPECT_EQ(4u, first.num_revisions);
    for (size_t i = 0; i + 1 < pages.size(); i++) EXPECT_FALSE(pages[i].data.shelve_sync.finished);
    EXPECT_TRUE(pages.back().data.shelve_sync.finished);
    std::vector<Kez_Changelist_Revision> received = joined(pieces_of(pages));
    ASSERT_EQ(3u, received.size());
    // Revision 1 was already synced, so the first one received is revision 2, at index 1 of
    // stored_.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(stored_[i + 1], received[i]) << "revision " << i + 2;
    // The connection keeps the progress of an unfinished shelve sync; a finished one must leave
    // nothing behind.
    EXPECT_TRUE(client_->sync_cls_in_progress.empty());

    // Up to date: the changelist's fields, finished, no revisions.
    pages = run(shelve_sync(cl_id, 4, 78));
    ASSERT_EQ(1u, pages.size());
    EXPECT_TRUE(pages[0].data.shelve_sync.finished);
    EXPECT_EQ(4u, pages[0].data.shelve_sync.num_revisions);
    EXPECT_TRUE(pages[0].data.shelve_sync.cl_revisions.empty());
}

TEST_F(Server_Shelve_Sync, AMissingRevisionEndsTheSyncAfterWhatWasGathered) {
    const uint32_t cl_id = shelve({revision(1, "one", 1), revision(2, "two", 3), revision(3, "three", 1),
                                   revision(4, "four", 1)},
                                  {3});
    std::vector<Kez_Command_Response> pages = run(shelve_sync(cl_id, 1, 5));
    ASSERT_EQ(1u, pages.size());
    // Revision 2 is gathered, 3 is not found, and the sync ends there: the error travels in the
    // same page as revision 2, and revision 4 is not sent. The connection stays authenticated, as
    // the client did nothing wrong.
    EXPECT_EQ(Error::CHANGELIST_MISSING_REVISION, pages[0].error);
    ASSERT_EQ(1u, pages[0].data.shelve_sync.cl_revisions.size());
    EXPECT_EQ(stored_[1], pages[0].data.shelve_sync.cl_revisions[0]);
    EXPECT_EQ(State::AUTHENTICATED, client_->state);
}

TEST_F(Server_Shelve_Sync, TwoSyncsKeepTheirOwnProgress) {
    const uint32_t cl_id = shelve({revision(1, "one", 2500), revision(2, "two", 2500)});
    // The handler itself, alternating between two syncs of the same connection.
    Kez_Shelve_Sync_Request a = sync_request(cl_id, 0, 100);
    // Same connection and changelist, but another uid and starting point. If the two shared their
    // progress, one would skip or repeat changes of the other.
    Kez_Shelve_Sync_Request b = sync_request(cl_id, 1, 200);
    std::vector<Kez_Changelist_Revision> from_a, from_b;
    bool a_done = false, b_done = false;
    // The limit of 20 rounds ends the test if a sync makes no progress.
    for (int round = 0; round < 20 && !(a_done && b_done); round++) {
        // The tuples hold pointers, so the copies made by the binding still write to the lists and
        // flags outside the loop.
        for (auto [sync, into, done] : {std::tuple{&a, &from_a, &a_done}, std::tuple{&b, &from_b, &b_done}}) {
            if (*done) continue;
            Kez_Shelve_Sync_Response response;
            Kez_Server_Request_Outcome outcome = kez_server_sync_shelve(&server(), client_, sync, &response);
            ASSERT_EQ(Error::NONE, outcome.error);
            // Here no frame is built, so the bare response is measured against the budget for the
            // content of a message.
            EXPECT_LE(dv_bytes_needed(response), KEZ_NETWORK_MESSAGE_CONTENT_BUDGET);
            into->insert(into->end(), response.cl_revisions.begin(), response.cl_revisions.end());
            *done = outcome.finished;
            EXPECT_EQ(outcome.finished, response.finished);
        }
        if (round == 0) {
            // 2500 changes do not fit one page, so after the first round both syncs are unfinished
            // and each has an entry of its own.
            EXPECT_EQ(2u, client_->sync_cls_in_progress.size());
        }
    }
    EXPECT_TRUE(a_done && b_done);
    EXPECT_EQ(stored_, joined(from_a));
    EXPECT_EQ(std::vector<Kez_Changelist_Revision>{stored_[1]}, joined(from_b));
    EXPECT_TRUE(client_->sync_cls_in_progress.empty());
}

TEST_F(Server_Shelve_Sync, ACommentLargerThanAPageIsCutToFit) {
    Kez_Changelist_Revision huge = revision(1, std::string(70000, 'h'), 4);
    // 100 merges take 800 bytes, which with the comment make the 70,800 in the expected warning.
    // They are few enough to arrive whole while the comment is cut.
    huge.merges = merges(100);
    const uint32_t cl_id = shelve({huge, revision(2, "after", 1)});
    std::vector<Kez_Command_Response> pages = run(shelve_sync(cl_id, 0, 9));
    ASSERT_FALSE(pages.empty());
    EXPECT_TRUE(pages.back().data.shelve_sync.finished);
    std::vector<Kez_Changelist_Revision> received = joined(pieces_of(pages));
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(huge.merges, received[0].merges);
    EXPECT_GT(received[0].comment.size(), 60000u);
    EXPECT_LT(received[0].comment.size(), 70000u);
    EXPECT_EQ(huge.changes, received[0].changes);
    // The revision after the cut one must arrive untouched, in the same sync.
    EXPECT_EQ(stored_[1], received[1]);
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              tprint("[conn:%] % of [project:1] needs 70800 bytes, more than a page of a sync holds; "
                                     "sending its comment (70000 bytes) and merges (100) cut to fit",
                                     client_->id, kez_shelf_id_tprint(cl_id, 1))))
        << capture().text();
}
