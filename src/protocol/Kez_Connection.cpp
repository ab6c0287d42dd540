// Connections and the work in progress on them (see Kez_Connection.h).
#include "Kez_Connection.h"

#include <unistd.h>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Network_Message.h"
#include "Kez_Utils.h"
#include "Runtime/Int128.h"

namespace {

// How long an UNTRUSTED connection lives on, so that the answer that made the server distrust the peer still goes.
constexpr double UNTRUSTED_CLOSE_DELAY_SECONDS = 2.0;
// At this length a sample's byte count reads directly as bytes per second, and the 120 samples of
// the history span about two minutes of traffic.
constexpr double BANDWIDTH_SAMPLE_SECONDS = 1.0;

// Asks for one contiguous span, not for the total free space: a frame is encoded in place, so free
// bytes split by the ring's wrap do not count together. The largest frame size is required
// whatever the message, so a small one may wait too.
bool has_frame_room(Kez_Connection *connection) {
    return static_cast<int64_t>(kez_network_buffer_get_available_continuous(&connection->socket.outgoing_buffer)
                                    .size()) >= KEZ_NETWORK_MESSAGE_MAX_SIZE;
}

// Whether the tick that runs this update has time left for another send or receive (none outside a tick loop).
bool has_time_left() { return app && monotonic_seconds() < app->frame_end_time; }

// Relies on the numeric order of the states: 2, 3 and 4 pass, 0 and 1 do not. UNTRUSTED passes on
// purpose, so that a last answer can still be written; a state added to the enumeration must keep
// this order.
bool is_at_least_authenticating(Kez_Connection_State state) {
    return state >= Kez_Connection_State::AUTHENTICATING;
}

// Encodes one frame in place at the outgoing write position and counts it into the ring; false, with the ring as it
// was, for a message that does not fit in one frame (`kind` and `type` name it in the ERROR).
template <class Envelope, class Type>
bool write_frame(Kez_Connection *connection, const Envelope &envelope, std::string_view kind, Type type) {
    Kez_Network_Buffer *ring = &connection->socket.outgoing_buffer;
    int64_t size = kez_network_message_serialize(envelope, kez_network_buffer_get_available_continuous(ring));
    // The write position has not moved yet, so returning here leaves nothing for a flush to send
    // and the next frame starts at the same place.
    if (size == 0) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Cannot push % '%': it needs % bytes, more than one message holds (% bytes), ignoring", kind,
                           type, KEZ_NETWORK_MESSAGE_HEADER_SIZE + dv_bytes_needed(envelope),
                           KEZ_NETWORK_MESSAGE_MAX_SIZE);
        return false;
    }
    // The size is counted only once the bytes are in place, and the pump is woken after that, so
    // that whoever sends from the ring finds a complete frame.
    kez_network_buffer_use(ring, size);
    kez_network_wake_pump(&connection->socket);
    // Both clocks are stamped when the frame enters the ring, which can be before any of it has
    // reached the socket.
    connection->time_last_heartbeat = timestamp_now();
    connection->monotonic_last_heartbeat = monotonic_seconds();
    return true;
}

// The steps of a push once the notification may leave the backlog: sent while AUTHENTICATED, dropped otherwise.
void send_notification(Kez_Connection *connection, Kez_Notification *notification) {
    // Both callers have tested for at least AUTHENTICATING and for a frame's room, so the other
    // branch meets AUTHENTICATING or UNTRUSTED. The result of the write is not needed: an
    // oversized notification is logged there and then released below like one that was sent.
    if (connection->state == Kez_Connection_State::AUTHENTICATED) {
        write_frame(connection, *notification, "notification", notification->type);
    } else {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Cannot push notification '%' when the connection state is '%', ignoring",
                           notification->type, connection->state);
    }
    kez_notification_reset(*notification);
}

// Entries sent are passed over by index instead of being erased from the front, and the list is
// emptied only when the end is reached. With 5 entries and room for 3 frames, the index stops at 3
// and the next update resumes there; later pushes append behind, which keeps the order.
void drain_notification_backlog(Kez_Connection *connection) {
    Kez_Notification_Backlog &backlog = connection->notifications;
    int64_t count = static_cast<int64_t>(backlog.entries.size());
    while (backlog.current_index < count) {
        // Tested again for each entry, because the frame before it has used up some of the room.
        if (!is_at_least_authenticating(connection->state) || !has_frame_room(connection)) return;
        send_notification(connection, &backlog.entries[static_cast<size_t>(backlog.current_index)]);
        backlog.current_index++;
    }
    backlog.entries.clear();
    backlog.current_index = 0;
}

// Evaluated after the backlog was drained, so a notification encoded in this update already shows
// as outgoing bytes.
bool is_idle(const Kez_Connection &connection) {
    // Shelf removals in progress do not keep a connection busy.
    return connection.requests.count == 0 && connection.shelves_in_progress.empty() &&
           connection.sync_cls_in_progress.empty() &&
           connection.get_in_progress.state == Kez_Changelist_Get_State::NONE &&
           !kez_network_has_outgoing_bytes(connection.socket) && !kez_network_has_incoming_bytes(connection.socket);
}

// There is no default case: a state the switch does not name ends at the refusal below, and a
// compiler that checks enumeration switches can point it out.
bool is_request_allowed(Kez_Connection_State state, Kez_Command_Type type) {
    switch (state) {
    case Kez_Connection_State::AUTHENTICATED: return type != Kez_Command_Type::LOGIN;
    case Kez_Connection_State::AUTHENTICATING:
        return type == Kez_Command_Type::LOGIN_START || type == Kez_Command_Type::LOGIN;
    case Kez_Connection_State::DISCONNECTED:
    case Kez_Connection_State::CONNECTING:
    case Kez_Connection_State::UNTRUSTED: break;
    }
    return false;
}

} // namespace

void Kez_Open_File::close() {
    // -1 stands for no descriptor, which makes a second call harmless: the destructor and the move
    // assignment call this again after an explicit close.
    if (fd == -1) return;
    ::close(fd);
    // Without this the destructor would close the same number again, which the system may by then
    // have given to another file.
    fd = -1;
}

// ---- work in progress --------------------------------------------------------------------------------------------

void kez_shelve_in_progress_free(Kez_Changelist_Shelve *shelve) {
    // Swapping with an empty temporary gives the memory back at once, where clear() would keep a
    // vector's capacity for as long as the record stays in its connection's list.
    std::vector<uint32_t>().swap(shelve->assets_to_revert);
    std::vector<Kez_Asset_Transfer>().swap(shelve->transfers);
    shelve->file.close();
    std::vector<Kez_Changelist_Manifest_Entry>().swap(shelve->manifest.entries);
    std::unordered_map<uint32_t, int64_t>().swap(shelve->manifest.asset_to_entry);
    // Only the list of pointers goes; the files belong to the workspace and must not be deleted
    // here.
    std::vector<Kez_Workspace_File *>().swap(shelve->ws_files);
    Kez_Changelist_Shelve::Server_Only &server = shelve->server_only;
    std::unordered_map<uint32_t, Kez_Asset_Rename>().swap(server.renames_to_copy);
    std::unordered_map<uint32_t, Kez_Asset_Change>().swap(server.changes_to_copy);
    server.cl_revision = Kez_Changelist_Revision();
    std::unordered_map<uint32_t, Kez_Merge_Type>().swap(server.merges);
    kez_compressor_free(server.compressor);
    kez_decompressor_free(server.decompressor);
    // Gives up this record's share only: a worker task that still holds the carry keeps it alive
    // until it lets go.
    server.upload_carry.reset();
    std::deque<Kez_Upload_Handover>().swap(server.upload_handovers);
    // The two positions say where the next handover's pieces start, so they go back to zero
    // together with the handovers they continue from.
    server.upload_next_index = 0;
    server.upload_next_transferred = 0;
}

void kez_shelf_remove_in_progress_free(Kez_Shelf_Remove *shelf_remove) {
    std::vector<uint32_t>().swap(shelf_remove->asset_ids);
}

void kez_connection_get_cancel(Kez_Connection *connection) {
    Kez_Changelist_Get &get = connection->get_in_progress;
    // Makes the call harmless when no get runs, which kez_connection_disconnect relies on: it
    // calls this every time.
    if (get.state == Kez_Changelist_Get_State::NONE) return;
    kez_connection_log(*connection, Kez_Log_Level::WARN, "Cancelling get % for cl %#%", get.id, get.shelf_id.cl_id,
                       get.shelf_id.cl_revision);
    // Back to the defaults: the lists, the buffer and the decompressor are released and both files closed; the
    // content of an unfinished copy goes with its temporary file, the workspace file it was meant for untouched.
    get.workspace_file.close();
    // Must come before the reset below, which clears the path and would leave the temporary file
    // on disk. A failed removal is ignored, and the get ends all the same.
    if (!get.workspace_temp_path.empty()) ::unlink(get.workspace_temp_path.c_str());
    get = Kez_Changelist_Get();
}

// ---- connections -------------------------------------------------------------------------------------------------

std::unique_ptr<Kez_Connection> kez_connection_create(int64_t request_capacity) {
    auto connection = std::make_unique<Kez_Connection>();
    connection->requests.init(request_capacity);
    return connection;
}

bool kez_connection_grow_for_login(Kez_Connection *connection) {
    Kez_Socket &socket = connection->socket;
    // A ring never allocated (a socket without rings) stays so.
    const auto is_small = [](const Kez_Network_Buffer &ring) {
        // Capacity 0 marks a ring that was never allocated, so it counts as not small and does not
        // hold back the "already full" answer below.
        return ring.capacity > 0 && ring.capacity < KEZ_NETWORK_BUFFER_SIZE;
    };
    // Tested before the busy conditions, so a connection that is already full gets true even while
    // tasks are pending. One created with 4 request entries fails the first comparison and goes
    // on.
    if (connection->requests.capacity() >= KEZ_CONNECTION_MAX_REQUESTS && !is_small(socket.incoming_buffer) &&
        !is_small(socket.outgoing_buffer))
        return true;
    // Nothing has been changed at this point, so the caller can simply try again on a later turn.
    if (connection->worker_tasks_pending > 0 || connection->is_socket_with_worker || kez_network_is_pumped(socket))
        return false;
    connection->requests.grow(KEZ_CONNECTION_MAX_REQUESTS);
    if (is_small(socket.incoming_buffer)) kez_network_buffer_grow(&socket.incoming_buffer, KEZ_NETWORK_BUFFER_SIZE);
    if (is_small(socket.outgoing_buffer)) kez_network_buffer_grow(&socket.outgoing_buffer, KEZ_NETWORK_BUFFER_SIZE);
    return true;
}

void kez_connection_connect(Kez_Connection *connection, std::string_view host, std::string_view port,
                            std::string_view email, Kez_Log_Level failure_level) {
    kez_network_connect(&connection->socket, host, port, /*with_ssl=*/true);
    // The connect call's outcome is read from the socket's validity. A valid socket means TCP
    // only; the handshake is advanced step by step in kez_connection_update.
    if (kez_socket_is_valid(connection->socket)) {
        connection->state = Kez_Connection_State::CONNECTING;
        kez_connection_log_progress(*connection, Kez_Log_Level::INFO, "Connecting %|%:%...", email, host, port);
        connection->time_connected = timestamp_now();
        connection->monotonic_connected = monotonic_seconds();
    } else {
        connection->state = Kez_Connection_State::DISCONNECTED;
        kez_connection_log(*connection, failure_level, "Failed to connect to %:%", host, port);
        connection->time_connected = TIMESTAMP128_INVALID;
    }
}

Kez_Connection_Update_Result kez_connection_update(Kez_Connection *connection) {
    Kez_Connection_Update_Result result;
    if (connection->state == Kez_Connection_State::DISCONNECTED) {
        result.is_idle = true;
        return result;
    }
    if (connection->state == Kez_Connection_State::CONNECTING) {
        int32_t ret = kez_network_handshake(&connection->socket);
        // The handshake needs more traffic before it can go on. The result returned has zero bytes
        // and is not idle, and the state stays CONNECTING, so the next update takes another step.
        if (mbedtls_is_would_block(ret)) return result;
        if (ret != 0) {
            // These three codes mean that the peer ended the conversation. They only lower the log
            // level; the state and the result are the same for every failure.
            const bool peer_closed = ret == MBEDTLS_ERR_SSL_CONN_EOF || ret == MBEDTLS_ERR_NET_CONN_RESET ||
                                     ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
            kez_connection_log(*connection, peer_closed ? Kez_Log_Level::WARN : Kez_Log_Level::ERROR,
                               "Ssl handshake failed: %", mbedtls_error_tprint(ret));
            connection->state = Kez_Connection_State::DISCONNECTED;
            result.tls_error = true;
            result.handshake_error = ret;
            return result;
        }
        // The same update goes on from here, so a handshake that has just finished is followed at
        // once by a first flush and receive.
        connection->state = Kez_Connection_State::AUTHENTICATING;
    }

    // Comes before the flush so that notifications that had to wait can leave in this same update.
    // In the update that completes the handshake the state is AUTHENTICATING, so whatever was
    // queued while connecting is dropped here.
    drain_notification_backlog(connection);
    // Taken before the flush on purpose: afterwards the outgoing ring may be empty, and a
    // connection that has just sent would pass for idle.
    result.is_idle = is_idle(*connection);

    Kez_Connection_Bandwidth_Stats &stats = connection->bandwidth_stats;
    size_t sample = static_cast<size_t>(stats.current_sample_index);
    bool lost = false;
    // Sends until the socket would block or the ring is empty, within the tick's time.
    for (;;) {
        Kez_Flush_Result flush = kez_network_flush(&connection->socket);
        // Added before the error is looked at, so bytes that left ahead of a failure still reach
        // the traffic figures.
        result.bytes_sent += flush.bytes_sent;
        if (flush.error != 0) {
            kez_connection_log(*connection, Kez_Log_Level::ERROR, "Error sending data (error: %), disconnecting.",
                               mbedtls_error_tprint(flush.error));
            // Leaves the loop without returning, so that the traffic figures and the cleanup at
            // the end still run; the flag also keeps the receive loop from starting.
            lost = true;
            break;
        }
        // A flush that moved nothing ends the loop even when it reports neither an error nor a
        // block, since repeating it could spin. Outside a tick loop no time is ever left, so a
        // single flush is made.
        if (flush.would_block || flush.bytes_sent == 0 || !kez_network_has_outgoing_bytes(connection->socket) ||
            !has_time_left())
            break;
    }
    if (result.bytes_sent > 0) {
        stats.upload_samples[sample] += static_cast<float>(result.bytes_sent);
        stats.upload_total += result.bytes_sent;
    }
    // Receives until the socket would block or the ring is full, within the tick's time. While a whole frame waits to
    // be taken the socket is left alone: what follows it is read once it has been.
    while (!lost && !kez_network_message_is_ready(connection)) {
        Kez_Recv_Result received = kez_network_recv(&connection->socket);
        result.bytes_received += received.bytes_received;
        // The bytes of this receive were counted just above, so a peer that sends and then closes
        // still has its last bytes in the figures.
        lost = received.disconnected;
        if (lost || received.would_block || received.bytes_received == 0 || !has_time_left()) break;
    }
    stats.download_samples[sample] += static_cast<float>(result.bytes_received);
    stats.download_total += result.bytes_received;
    if (lost) {
        // Only the state and the requests are dealt with here. Shelves, syncs, the get and the
        // socket stay until the owner calls kez_connection_disconnect.
        connection->state = Kez_Connection_State::DISCONNECTED;
        if (connection->requests.count > 0) {
            kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Clearing % requests we were waiting for response...",
                               connection->requests.count);
            kez_connection_pop_all_requests(connection);
        }
    }
    return result;
}

void kez_connection_add_wait_descriptor(Kez_Connection *connection, std::vector<Kez_Wait_Descriptor> *descriptors) {
    if (connection->state == Kez_Connection_State::DISCONNECTED || !kez_socket_is_valid(connection->socket)) return;
    Kez_Wait_Descriptor descriptor;
    // A pumped socket is the pump's: the tick waits for what the pump tells it.
    if (kez_network_is_pumped(connection->socket)) {
        // Only reading is asked for, even with bytes waiting to be sent, because sending is the
        // pump's work.
        descriptor.fd = kez_network_pump_wake_handle(connection->socket);
        descriptor.read = true;
        descriptors->push_back(descriptor);
        return;
    }
    descriptor.fd = connection->socket.handle;
    // A full ring, or a frame not yet taken, waits for the tick, not for the socket.
    descriptor.read = connection->state == Kez_Connection_State::CONNECTING ||
                      (!kez_network_buffer_get_available_continuous(&connection->socket.incoming_buffer).empty() &&
                       !kez_network_message_is_ready(connection));
    descriptor.write = kez_network_has_outgoing_bytes(connection->socket);
    // With a full ring or a frame waiting, and nothing to send, the socket has nothing to offer
    // the tick, so it is left out of the wait.
    if (descriptor.read || descriptor.write) descriptors->push_back(descriptor);
}

bool kez_connection_can_push_network_message(Kez_Connection *connection) {
    return is_at_least_authenticating(connection->state) && has_frame_room(connection);
}

// A slot is required as well as frame room because a request that is sent stays in the ring until
// its answer arrives; without a slot there would be nothing to match the answer to.
bool kez_connection_can_push_request(Kez_Connection *connection) {
    return kez_connection_can_push_network_message(connection) && !connection->requests.is_full();
}

bool kez_connection_push_request(Kez_Connection *connection, Kez_Command_Request *request) {
    // An answer finds its request by id (kez_connection_get_request), so a request without one
    // must not go out.
    if (request->id == 0) {
        assert_and_break(false, "Pushing request '%' without an id", request->type);
        return false;
    }
    // The state is tested before the room: while DISCONNECTED or CONNECTING the room test would
    // fail too, and an ordinary refusal would then be reported as a failed assertion.
    if (!is_request_allowed(connection->state, request->type)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Cannot push request '%' when the connection state is '%', ignoring", request->type,
                           connection->state);
        return false;
    }
    if (!kez_connection_can_push_request(connection)) {
        assert_and_break(false, "Pushing request % (%) without room for its frame or in a full request ring",
                         request->id, request->type);
        return false;
    }
    // Has to happen before the frame is written, since the token travels in it. In the other cases
    // the request keeps whatever token the caller left there.
    if (connection->state == Kez_Connection_State::AUTHENTICATED && request->type != Kez_Command_Type::LOGIN_START)
        request->auth_token = connection->auth_token;
    // The request has not been moved yet, so on failure the caller still holds it whole, apart
    // from the token that may have been filled in.
    if (!write_frame(connection, *request, "request", request->type)) return false;

    // The log shows the time spent waiting to be sent: created at 10.0 and sent at 12.5 gives 2.5
    // seconds.
    request->time_started_processing = monotonic_seconds();
    kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Started processing % (%) - time waiting: %", request->id,
                       request->type, kez_time_tprint(request->time_started_processing - request->time_created));
    // The copy kept for the answer needs no content.
    if (request->type == Kez_Command_Type::UPLOAD_ASSET) std::vector<uint8_t>().swap(request->data.upload_asset.bytes);
    // Moved last, after the frame and the log line have read it, and the room test above
    // guarantees the slot. From here on the caller's object is only a moved-from shell.
    connection->requests.push(std::move(*request));
    return true;
}

bool kez_connection_push_response(Kez_Connection *connection, Kez_Command_Response *response) {
    bool written = false;
    if (!kez_connection_can_push_network_message(connection)) {
        assert_and_break(false, "Pushing response % (%) without room for its frame or before authentication",
                         response->request_id, response->type);
    } else {
        written = write_frame(connection, *response, "response", response->type);
    }
    // Runs on the refused path too, so a response that could not be written cannot be pushed
    // again: the caller has to test for room before calling.
    kez_command_reset(*response);
    return written;
}

void kez_connection_push_notification(Kez_Connection *connection, Kez_Notification *notification) {
    Kez_Notification_Backlog &backlog = connection->notifications;
    // Behind older notifications still waiting it waits too, so that notifications arrive in the order pushed.
    bool older_waiting = backlog.current_index < static_cast<int64_t>(backlog.entries.size());
    // With 5 entries of which 3 are sent, 3 < 5 holds and the new one queues behind them even if
    // the ring has room again. A drained backlog compares 0 < 0 and lets it go directly.
    if (!is_at_least_authenticating(connection->state) || !has_frame_room(connection) || older_waiting) {
        backlog.entries.push_back(std::move(*notification));
        *notification = Kez_Notification();
        return;
    }
    send_notification(connection, notification);
}

void kez_connection_mark_as_untrusted(Kez_Connection *connection) {
    // Keeps the first deadline: marked at 100.0 the connection is due at 102.0, and a second mark
    // at 101.5 does not move it, so a peer cannot prolong its stay by misbehaving again.
    if (connection->state == Kez_Connection_State::UNTRUSTED) return;
    connection->state = Kez_Connection_State::UNTRUSTED;
    connection->close_connection_time = monotonic_seconds() + UNTRUSTED_CLOSE_DELAY_SECONDS;
}

void kez_connection_pop_all_requests(Kez_Connection *connection) {
    Queue<Kez_Command_Request> &requests = connection->requests;
    // The entries are released while the count still covers them; emptying the ring comes after.
    for (int64_t i = 0; i < requests.count; i++) kez_command_reset(requests.at(i));
    requests.reset();
}

void kez_connection_disconnect(Kez_Connection *connection) {
    // The release steps run whatever the state is, because a connection lost during an update is
    // already DISCONNECTED but still holds its work and its socket. Empty lists simply pass
    // through.
    for (Kez_Changelist_Shelve &shelve : connection->shelves_in_progress) {
        kez_connection_log(*connection, Kez_Log_Level::WARN, "Cancelling shelve % for cl %", shelve.id, shelve.cl_id);
        kez_shelve_in_progress_free(&shelve);
    }
    std::vector<Kez_Changelist_Shelve>().swap(connection->shelves_in_progress);
    for (Kez_Shelf_Remove &shelf_remove : connection->shelf_removes_in_progress)
        kez_shelf_remove_in_progress_free(&shelf_remove);
    std::vector<Kez_Shelf_Remove>().swap(connection->shelf_removes_in_progress);
    std::vector<Kez_Sync_Changelist>().swap(connection->sync_cls_in_progress);
    kez_connection_get_cancel(connection);
    kez_connection_pop_all_requests(connection);
    kez_network_close(&connection->socket);
    // After a loss seen by kez_connection_update this test fails, so the connect time stays as it
    // was and no "Disconnected" line is logged.
    if (connection->state != Kez_Connection_State::DISCONNECTED) {
        connection->state = Kez_Connection_State::DISCONNECTED;
        connection->time_connected = TIMESTAMP128_INVALID;
        kez_connection_log_progress(*connection, Kez_Log_Level::INFO, "Disconnected");
    }
}

void kez_connection_destroy(std::unique_ptr<Kez_Connection> &connection) {
    if (!connection) return;
    // Comes first because it logs and closes files through the record, which must still be whole.
    // The last step leaves the caller's pointer null, so destroying twice does nothing.
    kez_connection_disconnect(connection.get());
    // The counterpart of init in kez_connection_create. Disconnecting only empties the ring, as a
    // client goes on using the same record.
    connection->requests.deinit();
    connection.reset();
}

void kez_connection_update_bandwidth_stats(Kez_Connection *connection, float delta_time) {
    Kez_Connection_Bandwidth_Stats &stats = connection->bandwidth_stats;
    stats.current_sample_time_accum += delta_time;
    if (stats.current_sample_time_accum < BANDWIDTH_SAMPLE_SECONDS) return;
    // Set to zero instead of reduced by one second: with ticks of 0.4 s a sample closes at 1.2 s
    // and the next one starts from 0, not from 0.2.
    stats.current_sample_time_accum = 0;

    size_t current = static_cast<size_t>(stats.current_sample_index);
    // The samples form a ring, so the one before index 0 is index 119.
    size_t previous = current == 0 ? KEZ_BANDWIDTH_SAMPLES - 1 : current - 1;
    stats.upload_max = std::max(stats.upload_max, stats.upload_samples[current]);
    stats.download_max = std::max(stats.download_max, stats.download_samples[current]);
    // A silent connection keeps refilling one zero sample instead of overwriting its history.
    bool any_traffic = stats.upload_samples[previous] > 0 || stats.download_samples[previous] > 0 ||
                       stats.upload_samples[current] > 0 || stats.download_samples[current] > 0;
    // Looking at the previous sample as well lets a quiet spell be recorded before the index
    // stops. If traffic ends in sample 7, sample 8 closes at zero and the index moves to 9; 8 and
    // 9 are then both zero, so it stays at 9 until bytes arrive.
    if (!any_traffic) return;
    size_t next = (current + 1) % KEZ_BANDWIDTH_SAMPLES;
    stats.current_sample_index = static_cast<int64_t>(next);
    // Once the ring has wrapped, this slot holds figures from 120 samples ago, and updates add to
    // a sample instead of setting it, so it must be cleared before use.
    stats.upload_samples[next] = 0;
    stats.download_samples[next] = 0;
}

Kez_Command_Request *kez_connection_get_request(Kez_Connection *connection, uint64_t request_id) {
    Queue<Kez_Command_Request> &requests = connection->requests;
    for (int64_t i = 0; i < requests.count; i++) {
        // The result points at the ring's own entry, so it must not be kept across a pop or
        // kez_connection_grow_for_login. If two entries shared an id, the older one would be
        // returned.
        if (requests.at(i).id == request_id) return &requests.at(i);
    }
    return nullptr;
}
