// A hostile server's answers on a hand-pumped client: ids, counts and sizes past what the client holds and what the
// answer carries are refused before anything is sized or awaited, with an ERROR naming the field and the connection
// dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "client_metadata_test_support.h"

namespace {

// One row of the table: the label names the row in a failure, the function provokes the bad
// answer, and the text is what the log must then contain.
struct Bounds_Case {
    const char *what;
    std::function<void(Mirror_Client &)> answer;  // pushes a request as the client would and answers it
    // Looked for as part of the log, so a row may leave out the end of the message.
    const char *error;
};

// The count is passed apart from the actions, which are left empty, so the two can disagree. The
// sync call comes first because it pushes the request that is then answered.
void answer_admin_log(Mirror_Client &c, int64_t server_count) {
    kez_client_sync_admin_log(*c.client, false, Kez_Client_Print_Mask{}, {}, 0);
    test_answer_admin_log(c.client, {}, server_count);
}

void answer_sync(Mirror_Client &c, Kez_Project_Sync_Response part) {
    kez_client_sync_project(*c.client, 1);
    test_answer_sync(c.client, std::move(part));
}

// A part with a single path record, whose id the caller may choose far beyond what one record
// justifies.
Kez_Project_Sync_Response bounds_part_with_path(uint32_t asset_id) {
    Kez_Project_Sync_Response part;
    part.asset_paths.push_back(test_asset_path(asset_id));
    return part;
}

} // namespace

TEST(Client_Response_Bounds, OutOfBoundFieldsCloseTheConnectionWithAnErrorNamingThem) {
    const std::vector<Bounds_Case> cases = {
        {"a far asset path id", [](Mirror_Client &c) { answer_sync(c, bounds_part_with_path(0xFFFFFFF0u)); },
         "The server sent asset path id 4294967280, beyond the 0 asset paths held and the 1 in its answer, "
         "disconnecting"},
        {"an asset path id one past what the part carries",
         [](Mirror_Client &c) {
             // With 0 paths held and 2 carried, the highest id allowed is 2. The part holds 1 and
             // 3, so only its second record is out of bounds, by one.
             Kez_Project_Sync_Response part = bounds_part_with_path(1);
             part.asset_paths.push_back(test_asset_path(3));
             answer_sync(c, std::move(part));
         },
         "The server sent asset path id 3, beyond the 0 asset paths held and the 2 in its answer"},
        {"a far asset path id in a later part",
         [](Mirror_Client &c) {
             // The first part is accepted and leaves 1 path held. The second carries 1 more, so
             // ids up to 2 are allowed and 4 is refused: the bound is worked out again for each
             // part.
             kez_client_sync_project(*c.client, 1);
             test_answer_sync(c.client, bounds_part_with_path(1));
             test_answer_sync(c.client, bounds_part_with_path(4));
         },
         "The server sent asset path id 4, beyond the 1 asset paths held and the 1 in its answer"},
        {"a far changelist entry id",
         [](Mirror_Client &c) {
             Kez_Project_Sync_Response part;
             part.cl_entries.push_back(test_committed_entry(0xFFFFFFF0u));
             answer_sync(c, std::move(part));
         },
         "The server sent changelist entry id 4294967280, beyond the 0 changelist entries held"},
        {"a changelist naming an asset without a path",
         [](Mirror_Client &c) {
             // Starts from a consistent part and spoils one field, so only that field can cause
             // the refusal. The message counts 1 path held, which shows that the part's paths are
             // taken in before its changelists are checked.
             Kez_Project_Sync_Response part = test_sync_part(1, 1, false);
             part.cls[0].committed_revision.changes[0].asset_id = 999;
             answer_sync(c, std::move(part));
         },
         "The server sent asset id 999 in changelist 1, beyond the 1 asset paths held"},
        {"a far head changelist",
         [](Mirror_Client &c) {
             Kez_Project_Sync_Response part = test_sync_part(1, 1, true);
             // The part's own changelist entry counts as held by the time the head is checked,
             // hence the 1 in the message.
             part.head_cl_id = 0xFFFFFFF0u;
             answer_sync(c, std::move(part));
         },
         "The server sent head changelist id 4294967280, beyond the 1 changelist entries held"},
        {"a huge admin log count with no action", [](Mirror_Client &c) { answer_admin_log(c, INT64_MAX); },
         "The server sent admin log count 9223372036854775807, beyond the 0 actions held, with no action in its "
         "answer, disconnecting"},
        {"a negative admin log count", [](Mirror_Client &c) { answer_admin_log(c, -1); },
         "The server sent admin log count -1, below 0"},
        {"more failed users than asked",
         [](Mirror_Client &c) {
             // The count is compared with the request being answered: one user was asked for and
             // three are reported as failed, so the answer is refused although user 2 was indeed
             // asked for.
             test_round_trip(c.client,
                             test_request_with(Kez_Command_Type::USER_RESET_PASSWORD,
                                               [](Kez_Command_Request_Data &data) {
                                                   data.user_reset_password.user_ids = {2};
                                               }),
                             [](Kez_Command_Response_Data &data) {
                                 data.user_reset_password.failed_user_ids = {2, 3, 4};
                             });
         },
         "The server sent 3 failed user ids, beyond the 1 users asked for"},
        {"transfer sizes that overflow the get's total",
         [](Mirror_Client &c) {
             // Leaves room for only 5 more bytes before the total overflows, so a transfer of 10
             // must be refused before it is added. Signed overflow would be undefined behaviour in
             // C++.
             c.client->connection.get_in_progress.bytes_size = INT64_MAX - 5;
             test_round_trip(c.client,
                             test_request_with(Kez_Command_Type::GET_UPDATE,
                                               [](Kez_Command_Request_Data &data) {
                                                   data.get_update.transfer_ids = {1};
                                               }),
                             [](Kez_Command_Response_Data &data) { data.get_update.transfer_sizes = {10}; });
         },
         "The server sent transfer size 10, beyond what 9223372036854775802 bytes already announced leave"},
    };
    for (const Bounds_Case &bounds : cases) {
        SCOPED_TRACE(bounds.what);
        // A new client for each row, as every row ends with its connection closed.
        Mirror_Client c;
        bounds.answer(c);
        EXPECT_TRUE(test_log_contains(c.client.log, bounds.error)) << c.client.log.text();
        EXPECT_EQ(c.client.connection().state, Kez_Connection_State::DISCONNECTED);
        // The request that was answered badly must not stay among those awaiting an answer.
        EXPECT_EQ(c.client->connection.requests.count, 0);
        // A loose ceiling that allows for ordinary growth of the table but not for one sized from
        // an id near 4294967280.
        EXPECT_LE(c.project().asset_path_db.asset_paths.size(), 1024u);
        EXPECT_LE(c.project().cl_db.cl_entries.size(), 1u);
    }
}

// The bound is what the parts carried, not what the client kept: a path record it dropped still counts.
TEST(Client_Response_Bounds, PathsWithinWhatThePartsCarriedAreTaken) {
    Mirror_Client c;
    kez_client_sync_project(*c.client, 1);
    Kez_Project_Sync_Response first;
    // The record with id 2 and the name ".." is carried but not stored, so last_asset_id stays at
    // 1 after this part.
    first.asset_paths = {test_asset_path(1), {2, 0, ".."}};
    test_answer_sync(c.client, std::move(first));
    EXPECT_EQ(c.project().asset_path_db.last_asset_id, 1u);
    // Counting stored paths would give 1 + 1 = 2 and refuse id 3. Counting carried ones gives 2 +
    // 1 = 3 and accepts it.
    Kez_Project_Sync_Response last = bounds_part_with_path(3);
    // Marks the end of the sync, after which no request may be left awaiting an answer.
    last.finished = true;
    test_answer_sync(c.client, std::move(last));
    EXPECT_EQ(c.client.connection().state, Kez_Connection_State::AUTHENTICATED) << c.client.log.text();
    EXPECT_EQ(c.client->connection.requests.count, 0);
    // The path is found by its id even though id 2, just before it, was never stored.
    const Kez_Asset_Path *stored = kez_project_get_asset_path(c.project(), 3);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->asset_id, 3u);
}
