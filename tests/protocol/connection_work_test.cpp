// The work in progress on a connection and its bookkeeping, without sockets: releasing shelves, cancelling the get,
// disconnecting with work under way, marking untrusted, the traffic history, the request lookup and the declared
// defaults of the protocol and connection records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "log_capture.h"

namespace {

using State = Kez_Connection_State;

// Gives the tests a real descriptor that needs no file of their own, so that closing it can be
// checked with the kernel and not just in the record that held it.
int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// F_GETFD only reads the descriptor's flags, and fails once the number is closed. Ask before
// anything else opens a file: the kernel hands out the lowest free number again, and a reused one
// would look as if it had never been closed.
bool is_open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A shelve holding something of everything it can hold.
Kez_Changelist_Shelve busy_shelve(uint64_t id, uint32_t cl_id) {
    Kez_Changelist_Shelve shelve;
    shelve.id = id;
    shelve.cl_id = cl_id;
    shelve.assets_to_revert = {1, 2};
    shelve.transfers.resize(3);
    shelve.file = Kez_Open_File(open_null());
    shelve.manifest.entries.resize(2);
    shelve.manifest.asset_to_entry[1] = 0;
    // A null entry is enough here, since the release test looks only at whether the list is empty
    // afterwards.
    shelve.ws_files.push_back(nullptr);
    shelve.server_only.renames_to_copy[4] = {4, "Name.txt"};
    shelve.server_only.changes_to_copy[4] = {4, Kez_Asset_Change_Type::MOD, Kez_Content_Type::TEXT, 10, 99,
                                             {{3, Kez_Merge_Type::FULL}}};
    shelve.server_only.cl_revision.comment = "work";
    shelve.server_only.cl_revision.changes.resize(2);
    shelve.server_only.merges[4] = Kez_Merge_Type::FULL;
    // Both codecs are really allocated, so the release has a ring buffer and an lz4 state to give
    // up in each; default ones would pass the later checks without any work.
    shelve.server_only.compressor = kez_compressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    shelve.server_only.decompressor =
        kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    return shelve;
}

// Fills the record in place, because a connection holds its one get by value. The state set here
// is what makes the get count as running: with the default NONE, a cancel leaves the record alone
// even if it has an id and a chunk number.
void start_get(Kez_Changelist_Get *get) {
    get->id = 4;
    get->type = Kez_Changelist_Get_Type::UNSHELVE_CL;
    get->state = Kez_Changelist_Get_State::COPYING;
    // Changelist 12 and 2, which the cancel message prints as "12#2".
    get->shelf_id = {12, 2};
    get->transfers.resize(2);
    get->assets.resize(3);
    get->manifest_chunk = 5;
    get->manifest_chunk_file = Kez_Open_File(open_null());
    get->workspace_file = Kez_Open_File(open_null());
    get->file_buffer.resize(1 << 16);
    get->decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
}

TEST(Connection_Work, ReleasingAShelveLeavesNothingHeldOrOpen) {
    Kez_Changelist_Shelve shelve = busy_shelve(3, 12);
    // The number is copied first because the release resets the record. Afterwards the record must
    // say closed and the kernel must agree; either check alone would miss a handle that was
    // forgotten but not closed.
    const int fd = shelve.file.fd;
    kez_shelve_in_progress_free(&shelve);
    EXPECT_TRUE(shelve.assets_to_revert.empty() && shelve.transfers.empty() && shelve.ws_files.empty());
    EXPECT_FALSE(shelve.file.is_open());
    EXPECT_FALSE(is_open_descriptor(fd));
    EXPECT_TRUE(shelve.manifest.entries.empty() && shelve.manifest.asset_to_entry.empty());
    const Kez_Changelist_Shelve::Server_Only &server = shelve.server_only;
    EXPECT_TRUE(server.renames_to_copy.empty() && server.changes_to_copy.empty() && server.merges.empty());
    EXPECT_TRUE(server.cl_revision.comment.empty() && server.cl_revision.changes.empty());
    EXPECT_TRUE(server.compressor.ring_buffer.empty() && !server.compressor.lz4);
    EXPECT_TRUE(server.decompressor.ring_buffer.empty() && !server.decompressor.lz4);
    EXPECT_EQ(shelve.id, 3u);  // its numbers stay for whoever logs them
    EXPECT_EQ(shelve.cl_id, 12u);

    // An empty shelve releases as well.
    Kez_Changelist_Shelve empty;
    // Here there is no descriptor, codec or list entry to give up, so the release must cope with
    // members still at their defaults.
    kez_shelve_in_progress_free(&empty);
    EXPECT_FALSE(empty.file.is_open());

    Kez_Shelf_Remove removal;
    removal.asset_ids = {1, 2, 3};
    kez_shelf_remove_in_progress_free(&removal);
    EXPECT_TRUE(removal.asset_ids.empty());
}

TEST(Connection_Work, CancellingTheGet) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    connection->id = 6;
    // No get: nothing changes and nothing is logged, whatever the idle record holds.
    connection->get_in_progress.id = 9;
    connection->get_in_progress.manifest_chunk = 3;
    {
        // Scoped so that this capture ends before the second one below begins.
        Log_Capture capture;
        kez_connection_get_cancel(connection.get());
        EXPECT_TRUE(capture.lines.empty());
        EXPECT_EQ(connection->get_in_progress.id, 9u);
        EXPECT_EQ(connection->get_in_progress.manifest_chunk, 3);
    }

    start_get(&connection->get_in_progress);
    const int chunk_fd = connection->get_in_progress.manifest_chunk_file.fd;
    const int workspace_fd = connection->get_in_progress.workspace_file.fd;
    // Comparing the whole list of captured lines, not searching it, also proves that the cancel
    // logs exactly one line. The 6 comes from the connection's id, the 4 from the get's.
    Log_Capture capture;
    kez_connection_get_cancel(connection.get());
    EXPECT_EQ(capture.lines, std::vector<std::string>{"[conn:6] Cancelling get 4 for cl 12#2"});
    EXPECT_EQ(capture.levels[0], Kez_Log_Level::WARN);
    const Kez_Changelist_Get &get = connection->get_in_progress;
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::NONE);
    // No chunk is -1 for a get, as in a fresh record; 0 would not tell an idle get from one at its
    // first chunk.
    EXPECT_EQ(get.manifest_chunk, -1);
    // Unlike a released shelve, which keeps its numbers, a cancelled get is reset to the idle
    // record, so the message has to be made before the reset.
    EXPECT_EQ(get.id, 0u);
    EXPECT_TRUE(get.transfers.empty() && get.assets.empty() && get.file_buffer.empty());
    EXPECT_TRUE(get.decompressor.ring_buffer.empty());
    EXPECT_FALSE(get.manifest_chunk_file.is_open() || get.workspace_file.is_open());
    EXPECT_FALSE(is_open_descriptor(chunk_fd));
    EXPECT_FALSE(is_open_descriptor(workspace_fd));
}

TEST(Connection_Work, DisconnectCancelsEverythingOnce) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    connection->id = 5;
    connection->user_id = 8;
    connection->last_shelve_id = 4;
    connection->state = State::AUTHENTICATED;
    // Set to a real time so that the invalid time expected after the disconnect can only come from
    // the disconnect.
    connection->time_connected = timestamp_now();
    connection->monotonic_connected = monotonic_seconds();
    // Without allocated buffers the capacity of 0 checked at the end would prove nothing.
    kez_network_allocate_buffers(&connection->socket);
    connection->shelves_in_progress.push_back(busy_shelve(3, 12));
    const int shelve_fd = connection->shelves_in_progress[0].file.fd;
    connection->shelf_removes_in_progress.push_back({1, 1, 1, 12, 2, {5, 6}});
    connection->sync_cls_in_progress.push_back({2, 11, 0, false, 0, 0});
    start_get(&connection->get_in_progress);
    // Two requests wait in the ring, each with an email, so that the test can tell emptying the
    // slots from merely setting the count to 0.
    for (uint64_t id = 1; id <= 2; id++) {
        Kez_Command_Request request;
        request.id = id;
        request.type = Kez_Command_Type::LOGIN_START;
        request.data.login_start.email = "ann@example.com";
        connection->requests.push(std::move(request));
    }
    Kez_Notification waiting;
    waiting.type = Kez_Notification_Type::HEARTBEAT;
    connection->notifications.entries.push_back(waiting);

    Log_Capture capture;
    kez_connection_disconnect(connection.get());
    // The order is part of the check: shelves first, then the get, and the closing line last. The
    // shelf removal and the changelist sync are dropped without a line of their own.
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"[conn:5] Cancelling shelve 3 for cl 12",
                                                       "[conn:5] Cancelling get 4 for cl 12#2",
                                                       "[conn:5] Disconnected"}));
    EXPECT_EQ(capture.levels, (std::vector<Kez_Log_Level>{Kez_Log_Level::WARN, Kez_Log_Level::WARN,
                                                          Kez_Log_Level::INFO}));
    EXPECT_FALSE(is_open_descriptor(shelve_fd));
    EXPECT_TRUE(connection->shelves_in_progress.empty() && connection->shelf_removes_in_progress.empty() &&
                connection->sync_cls_in_progress.empty());
    EXPECT_EQ(connection->get_in_progress.state, Kez_Changelist_Get_State::NONE);
    EXPECT_EQ(connection->requests.count, 0);
    EXPECT_TRUE(connection->requests.entries[0].data.login_start.email.empty());  // released, not just dropped
    EXPECT_EQ(connection->state, State::DISCONNECTED);
    // A disconnected connection has the invalid time, while one that was never connected has zero;
    // code that tests for "not connected" by time must allow for both.
    EXPECT_EQ(connection->time_connected, TIMESTAMP128_INVALID);
    EXPECT_EQ(connection->socket.outgoing_buffer.capacity, 0);
    // What a reconnect reuses stays.
    EXPECT_EQ(connection->user_id, 8u);
    EXPECT_EQ(connection->last_shelve_id, 4u);
    EXPECT_EQ(connection->notifications.entries.size(), 1u);

    // Cleared so that what follows shows the second call alone. With the state already
    // DISCONNECTED it must not log another "Disconnected".
    capture.clear();
    kez_connection_disconnect(connection.get());
    EXPECT_TRUE(capture.lines.empty()) << capture.text();
    // Takes the owning pointer by reference and leaves it null, which is why the same variable can
    // be passed again.
    kez_connection_destroy(connection);
    EXPECT_EQ(connection, nullptr);
    kez_connection_destroy(connection);  // nothing for none
}

TEST(Connection_Work, MarkingUntrustedTwiceKeepsTheFirstCloseTime) {
    // Pins the wall clock and the monotonic clock. The close time is counted on the monotonic one:
    // 100.0 plus a delay of 2 seconds gives 102.0.
    clock_set(timestamp_from_unix(1'700'000'000), 100.0);
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    connection->state = State::AUTHENTICATED;
    kez_connection_mark_as_untrusted(connection.get());
    EXPECT_EQ(connection->state, State::UNTRUSTED);
    EXPECT_EQ(connection->close_connection_time, 102.0);
    clock_advance(1.5);
    // The clock now stands at 101.5, so a deadline set anew would be 103.5. Keeping the first one
    // means that repeated offences cannot put off the close.
    kez_connection_mark_as_untrusted(connection.get());
    EXPECT_EQ(connection->close_connection_time, 102.0);
    clock_release();

    // An untrusted connection still answers the request that made the server distrust its peer.
    kez_network_allocate_buffers(&connection->socket);
    Kez_Command_Response response;
    response.request_id = 1;
    response.type = Kez_Command_Type::LOGIN;
    response.error = Kez_Command_Error::LOGIN_INVALID_PASSWORD;
    EXPECT_TRUE(kez_connection_push_response(connection.get(), &response));
    // The response is only queued in the outgoing ring, so its length shows the push without a
    // socket.
    EXPECT_GT(connection->socket.outgoing_buffer.length, 0);
}

TEST(Connection_Work, TrafficHistoryClosesASampleEverySecond) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    Kez_Connection_Bandwidth_Stats &stats = connection->bandwidth_stats;
    // Traffic is written straight into the current slot, index 0 in a new connection; the update
    // only closes slots and moves on.
    stats.upload_samples[0] = 100;
    stats.download_samples[0] = 40;
    // With 0.4 s ticks the sample closes on the third tick; the 0.2 s beyond the second is dropped.
    kez_connection_update_bandwidth_stats(connection.get(), 0.4f);
    kez_connection_update_bandwidth_stats(connection.get(), 0.4f);
    EXPECT_EQ(stats.current_sample_index, 0);
    kez_connection_update_bandwidth_stats(connection.get(), 0.4f);
    EXPECT_EQ(stats.current_sample_index, 1);
    EXPECT_EQ(stats.current_sample_time_accum, 0.0);
    // The maxima take in a sample when it closes.
    EXPECT_EQ(stats.upload_max, 100.0f);
    EXPECT_EQ(stats.download_max, 40.0f);

    // Ten silent minutes: one zero sample after the busy one, then the index holds still.
    for (int tick = 0; tick < 1500; tick++) kez_connection_update_bandwidth_stats(connection.get(), 0.4f);
    EXPECT_EQ(stats.current_sample_index, 2);
    EXPECT_EQ(stats.upload_samples[0], 100.0f);
    EXPECT_EQ(stats.upload_samples[1], 0.0f);

    // A smaller burst later moves on again and lowers no maximum.
    stats.upload_samples[2] = 30;
    // 1500 is a multiple of 3, so the accumulated time is back at zero and three ticks close this
    // sample too.
    for (int tick = 0; tick < 3; tick++) kez_connection_update_bandwidth_stats(connection.get(), 0.4f);
    EXPECT_EQ(stats.current_sample_index, 3);
    EXPECT_EQ(stats.upload_max, 100.0f);
    EXPECT_EQ(stats.download_max, 40.0f);

    // The ring of 120 samples wraps.
    stats.current_sample_index = 119;
    // Some traffic is needed, or the silent sample would hold the index at 119. A download alone
    // is enough.
    stats.download_samples[119] = 1;
    // A single tick of exactly 1.0 s closes the sample, so the limit is inclusive.
    kez_connection_update_bandwidth_stats(connection.get(), 1.0f);
    EXPECT_EQ(stats.current_sample_index, 0);
    // Slot 0 still held the 100 from the start. It must be zeroed on becoming current, or new
    // traffic would be added to the old.
    EXPECT_EQ(stats.upload_samples[0], 0.0f);
}

TEST(Connection_Work, RequestLookupAcrossTheRingsEnd) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    EXPECT_EQ(kez_connection_get_request(connection.get(), 1), nullptr);
    // Starts the ring two slots before its end: ids 10 and 11 go to slots 254 and 255, ids 12 and
    // 13 to slots 0 and 1. A lookup that scanned from slot 0 up to the count of 4 would miss 10
    // and 11.
    connection->requests.first = KEZ_CONNECTION_MAX_REQUESTS - 2;
    for (uint64_t id = 10; id < 14; id++) {
        Kez_Command_Request request;
        request.id = id;
        connection->requests.push(std::move(request));
    }
    Kez_Command_Request *found = kez_connection_get_request(connection.get(), 13);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &connection->requests.entries[1]);
    // The literal 254 relies on a capacity of 256 and has to change with
    // KEZ_CONNECTION_MAX_REQUESTS.
    EXPECT_EQ(kez_connection_get_request(connection.get(), 10), &connection->requests.entries[254]);
    EXPECT_EQ(kez_connection_get_request(connection.get(), 14), nullptr);
}

TEST(Connection_Work, DeclaredDefaults) {
    Kez_Command_Request request;
    EXPECT_EQ(request.id, 0u);
    EXPECT_EQ(request.type, Kez_Command_Type{});
    EXPECT_EQ(request.time_created, 0.0);
    EXPECT_EQ(Kez_Command_Response().error, Kez_Command_Error::NONE);

    // The braces copy each config into a list that lives as long as the loop, so the reference
    // stays valid after the temporary requests are gone.
    for (const Kez_Server_Config &config : {Kez_Server_Config_Request().config, Kez_Server_Config_Response().config}) {
        EXPECT_EQ(config.check_integrity, Kez_Check_Integrity_Condition::ON_VERSION_UPGRADE);
        EXPECT_EQ(config.log_level, Kez_Log_Level::INFO);
        EXPECT_TRUE(config.firewall_enabled);
        EXPECT_TRUE(config.hooks_enabled);
    }
    EXPECT_FALSE(Kez_Server_Config_Request().is_reading);
    EXPECT_EQ(Kez_User_Add_Request().user_data.role, Kez_User_Role::NORMAL);
    EXPECT_EQ(Kez_User_Edit_Request().user_data.role, Kez_User_Role::NORMAL);
    // The invalid time is not zero, so this default has to be declared; zeroing the record would
    // give a real time value instead.
    EXPECT_EQ(Kez_Shelve_Sync_Request().post_shelve_options.override_time, TIMESTAMP128_INVALID);

    // A const object without an initializer compiles only if its type supplies its own defaults,
    // so this declaration and those below check that as well.
    const Kez_Post_Shelve_Options options;
    EXPECT_EQ(options.override_time, TIMESTAMP128_INVALID);
    EXPECT_FALSE(options.commit || options.unlock || options.revert);
    EXPECT_EQ(options.override_user_id, 0u);

    const Kez_Changelist_Shelve shelve;
    EXPECT_EQ(shelve.post_shelve_options.override_time, TIMESTAMP128_INVALID);
    EXPECT_EQ(shelve.id, 0u);
    EXPECT_EQ(shelve.state, Kez_Changelist_Shelve_State::BEGIN_SHELVING);
    // A shelve starts at chunk 0, whereas an idle get has -1.
    EXPECT_EQ(shelve.manifest_chunk, 0);
    EXPECT_FALSE(shelve.file.is_open());

    const Kez_Changelist_Get get;
    EXPECT_EQ(get.manifest_chunk, -1);
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::NONE);
    EXPECT_FALSE(get.manifest_chunk_file.is_open() || get.workspace_file.is_open());

    const Kez_Asset_Transfer transfer;
    EXPECT_EQ(transfer.shelve_id, 0u);
    EXPECT_EQ(transfer.state, Kez_Asset_Transfer_State::NONE);

    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    // No socket is -1, because 0 is a valid descriptor.
    EXPECT_EQ(connection->socket.handle, -1);
    EXPECT_EQ(connection->socket.type, Kez_Socket_Type::RAW);
    EXPECT_EQ(connection->state, State::DISCONNECTED);
    EXPECT_EQ(connection->get_in_progress.manifest_chunk, -1);
    EXPECT_EQ(connection->time_connected, Timestamp128{});  // zero, not the invalid time
    EXPECT_EQ(connection->time_last_heartbeat, Timestamp128{});
    EXPECT_EQ(connection->requests.capacity(), KEZ_CONNECTION_MAX_REQUESTS);
    EXPECT_EQ(connection->requests.count, 0);
    EXPECT_EQ(connection->bandwidth_stats.upload_total, 0);

    const Kez_Socket socket;
    EXPECT_EQ(socket.type, Kez_Socket_Type::RAW);
    EXPECT_EQ(socket.handle, -1);

    const Kez_Network_Message message;
    // A message that nobody filled in must not pass for one of a real type.
    EXPECT_EQ(message.type, Kez_Network_Message_Type::INVALID);
    EXPECT_EQ(message.hash, 0u);
}

} // namespace
