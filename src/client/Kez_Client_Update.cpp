// The client's tick, the frame every response of the server runs in, and the dump of the client's working state.
//
// Responses are matched by position: the server answers a connection's requests in order, so every response answers
// the oldest request still awaiting one, and a multi-part answer keeps that request at the head until its last part.
// The id and the type of the response must agree with that request: a handler reads the member of the request's data
// that the type selects, so a response that does not answer it is refused and the connection dropped. So is an answer
// whose ids, counts or sizes break the bounds of kez_client_response_bounds_fault: none of it is applied.
#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Plugin.h"
#include "Kez_Network_Message.h"
#include "Kez_Utils.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// Loaded changelists idle this long are freed, and the freeing runs at most this often.
constexpr double FREE_CLS_SECONDS = 3600;
constexpr int64_t FREE_CLS_AGE_SECONDS = 3600;

// Taken by the frame type of a message before it is read, to tell a frame whose size was refused (nothing consumed)
// from one whose type byte was.
constexpr auto UNREAD_MESSAGE_TYPE = static_cast<Kez_Network_Message_Type>(0xFF);

bool is_valid_frame_type(Kez_Network_Message_Type type) {
    return type == Kez_Network_Message_Type::REQUEST || type == Kez_Network_Message_Type::RESPONSE ||
           type == Kez_Network_Message_Type::NOTIFICATION;
}

// ---- dispatch -------------------------------------------------------------------------------------------------------

// Runs the handler of the response's type; whether the request is finished. Handlers may take over what the response
// carries. Types whose handlers come with their own features finish their request.
bool dispatch_response(Kez_Client &client, Kez_Command_Request &request, Kez_Command_Response &response) {
    switch (response.type) {
    case Kez_Command_Type::LOGIN_START: kez_client_handle_login_start_response(client, request, response); return true;
    case Kez_Command_Type::LOGIN: kez_client_handle_login_response(client, request, response); return true;
    case Kez_Command_Type::SHUTDOWN:
    case Kez_Command_Type::SERVER_CONFIG:
    case Kez_Command_Type::MAINTENANCE:
    case Kez_Command_Type::CHECK_INTEGRITY:
    case Kez_Command_Type::FIREWALL_EDIT:
    case Kez_Command_Type::FIREWALL_GET:
    case Kez_Command_Type::BOT_TOKEN_GET:
    case Kez_Command_Type::SERVER_STATS:
    case Kez_Command_Type::USER_ADD:
    case Kez_Command_Type::USER_EDIT:
    case Kez_Command_Type::USER_RESET_PASSWORD:
    case Kez_Command_Type::HOOK_FORCE_TRIGGER: return kez_client_handle_server_admin_response(client, request, response);
    case Kez_Command_Type::ADMIN_LOG_SYNC: return kez_client_handle_admin_log_sync_response(client, request, response);
    case Kez_Command_Type::PROJECT_SYNC: return kez_client_handle_project_sync_response(client, request, response);
    case Kez_Command_Type::PROJECT_ADD:
    case Kez_Command_Type::PROJECT_EDIT:
    case Kez_Command_Type::BRANCH_ADD:
    case Kez_Command_Type::BRANCH_EDIT:
    case Kez_Command_Type::TAG_ADD:
    case Kez_Command_Type::TAG_REMOVE:
    case Kez_Command_Type::STABLE_STATE_CHANGE:
    case Kez_Command_Type::BUILD_FLAG_CHANGE:
    case Kez_Command_Type::QUERY_CLS: return kez_client_handle_metadata_response(client, request, response);
    case Kez_Command_Type::SYNC_COMMITTED_CL:
        kez_client_handle_sync_committed_cl(client, request, response);
        return response.data.sync_committed_cl.finished;
    case Kez_Command_Type::LOCK_ASSETS: return kez_client_handle_lock_assets_response(client, request, response);
    case Kez_Command_Type::UNLOCK_ASSETS: return kez_client_handle_unlock_assets_response(client, request, response);
    case Kez_Command_Type::ASK_LOCK: kez_client_handle_ask_lock_response(client, request, response); return true;
    case Kez_Command_Type::GIVE_LOCK: kez_client_handle_give_lock_response(client, request, response); return true;
    case Kez_Command_Type::SHELVE_BEGIN:
    case Kez_Command_Type::SHELVE_RENAMES:
    case Kez_Command_Type::SHELVE_REVERTS:
    case Kez_Command_Type::SHELVE:
    case Kez_Command_Type::UPLOAD_ASSET:
    case Kez_Command_Type::SHELVE_END: kez_client_handle_shelve_response(client, request, response); return true;
    case Kez_Command_Type::SHELVE_SYNC: {
        const uint32_t cl_id = request.data.shelve_sync.cl_id;
        const bool retired = kez_client_handle_shelve_sync_response(client, request, response);
        if (retired) kez_client_release_synced_shelf(client, cl_id);
        return retired;
    }
    case Kez_Command_Type::SHELF_REMOVE:
        kez_client_handle_shelf_remove_response(client, request, response);
        return true;
    case Kez_Command_Type::COMMIT:
        kez_client_handle_commit_response(client, request, response);
        client.landed_commit_request_id = request.client_request_id;
        return true;
    case Kez_Command_Type::GET_BEGIN:
    case Kez_Command_Type::GET_UPDATE:
    case Kez_Command_Type::DOWNLOAD_ASSETS: return kez_client_handle_get_response(client, request, response);
    default: return true;
    }
}

// ---- one pass of the tick -------------------------------------------------------------------------------------------

void drop_corrupt_message(Kez_Connection &connection) {
    kez_connection_log(connection, Kez_Log_Level::ERROR,
                       "Received corrupt message from the server. This should never happen, diconnecting");
    kez_connection_disconnect(&connection);
}

// Takes at most one message off the connection and handles it.
void handle_one_message(Kez_Client &client) {
    Kez_Connection &connection = client.connection;
    // A download's frames arrive over several passes: the message record is built only once a whole one is there.
    if (!kez_network_message_is_ready(&connection)) return;
    Kez_Network_Message message;
    message.type = UNREAD_MESSAGE_TYPE;
    const Kez_Network_Message_Result result = kez_network_message_deserialize(&connection, &message);
    if (result == Kez_Network_Message_Result::NOTHING_DESERIALIZED) return;
    client.is_working = true;
    if (result == Kez_Network_Message_Result::CORRUPT_MESSAGE) {
        if (message.type != UNREAD_MESSAGE_TYPE && !is_valid_frame_type(message.type)) {
            kez_connection_log(connection, Kez_Log_Level::ERROR,
                               "Received network message with invalid type (%) from the server. This should never "
                               "happen, disconnecting",
                               message.type);
            kez_connection_disconnect(&connection);
        } else {
            drop_corrupt_message(connection);
        }
    } else {
        switch (message.type) {
        case Kez_Network_Message_Type::REQUEST:
            kez_connection_log(connection, Kez_Log_Level::ERROR, "Received % request, which is not supported.",
                               message.request.type);
            break;
        case Kez_Network_Message_Type::RESPONSE: kez_client_handle_response(client, message.response); break;
        case Kez_Network_Message_Type::NOTIFICATION:
            // A notification is read only once every enumeration in it names a value: it is corrupt otherwise.
            if (kez_notification_is_valid(message.notification)) {
                kez_client_handle_notification(client, message.notification);
            } else {
                drop_corrupt_message(connection);
            }
            break;
        default:
            kez_connection_log(connection, Kez_Log_Level::ERROR,
                               "Received network message with invalid type (%) from the server. This should never "
                               "happen, disconnecting",
                               message.type);
            kez_connection_disconnect(&connection);
            break;
        }
    }
    kez_network_message_reset(message);
}

// What a lost connection leaves undone cannot be finished: the shelves (last first) and the get end, and a COMMIT
// still unanswered is reported as lost.
void end_work_of_lost_connection(Kez_Client &client) {
    kez_client_end_lost_commits(client);
    if (client.state == Kez_Client_State::SHELVING) {
        std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
        while (!shelves.empty()) {
            const size_t before = shelves.size();
            kez_client_shelve_abort(client, shelves.back().id);
            if (shelves.size() == before) shelves.pop_back();  // not the client's: nothing else would remove it
        }
    }
    if (client.state == Kez_Client_State::GETTING) {
        client.is_working = true;
        client.state = Kez_Client_State::IDLE;
        kez_connection_get_cancel(&client.connection);
    }
}

// Whether a queued request is the commit that landed or the work that follows it (the syncs that bring the new
// changelist, the reconcile of deleted files): what a lost connection leaves of it is left for the next command.
bool is_landed_commit_work(const Kez_Client &client, const Kez_Queued_Request &request) {
    if (client.landed_commit_request_id == 0) return false;
    switch (request.type) {
    case Kez_Queued_Request_Type::COMMIT: return request.id == client.landed_commit_request_id;
    case Kez_Queued_Request_Type::PROJECT_SYNC:
    case Kez_Queued_Request_Type::ADMIN_LOG_SYNC:
    case Kez_Queued_Request_Type::SYNC_COMMITTED_CL:
    case Kez_Queued_Request_Type::RECONCILE: return true;
    default: return false;
    }
}

// Whether all a lost connection leaves undone is the follow-up of a commit that landed.
bool only_landed_commit_work_left(const Kez_Client &client) {
    if (client.landed_commit_request_id == 0 || client.state != Kez_Client_State::IDLE) return false;
    const Kez_Client_Request_Queue &queue = client.request_queue;
    const auto is_follow_up = [&](const Kez_Queued_Request &request) { return is_landed_commit_work(client, request); };
    return std::all_of(queue.requests.begin(), queue.requests.end(), is_follow_up) &&
           std::all_of(queue.requests_waiting_add.begin(), queue.requests_waiting_add.end(), is_follow_up);
}

// A command whose server went away must still end: an idle client drops the queued requests that need the server.
void drop_online_queued_requests(Kez_Client &client) {
    if (client.state != Kez_Client_State::IDLE) return;
    std::vector<Kez_Queued_Request> &requests = client.request_queue.requests;
    for (size_t i = 0; i < requests.size();) {
        Kez_Queued_Request &request = requests[i];
        if (request.can_run_offline) {
            i++;
            continue;
        }
        // A commit that went out has been reported as lost already; its finished request only waited for the answer.
        const bool reported = client.lost_commit && request.type == Kez_Queued_Request_Type::COMMIT &&
                              request.state == Kez_Queued_Request_State::FINISHED;
        // Mended: the follow-up of a commit the server acknowledged was reported as a failure of the commit.
        const Kez_Log_Level level = reported                             ? Kez_Log_Level::DEBUG
                                    : is_landed_commit_work(client, request) ? Kez_Log_Level::WARN
                                                                             : Kez_Log_Level::ERROR;
        kez_log(level, "Not connected to the server, dropping queued request % (id: %)", request.type, request.id);
        kez_queued_request_reset(client, request);
        requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(i));
        client.is_working = true;
    }
}

// The background work of an idle client with nothing queued and no answer awaited, for the workspace's project.
void idle_project_work(Kez_Client &client, double tick_start) {
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return;
    if (kez_client_has_cl_ids_waiting(*project)) {
        kez_client_handle_cls_ids_need_sync(client, *project);
        return;
    }
    if (kez_maintenance_is_running(client.maintenance)) {
        kez_maintenance_process(&client.maintenance, &client.storage_stats);
        client.is_working = true;
        return;
    }
    if (tick_start > client.time_can_free_cls) {
        client.is_working = true;
        kez_project_free_old_cls(*project, FREE_CLS_AGE_SECONDS);
        client.time_can_free_cls = tick_start + FREE_CLS_SECONDS;
    }
}

struct Pass_Result {
    bool another_pass = false;
    bool done = false;
    bool moved = false;  // the pass moved something (see Pass_Marks)
};

// What a pass is seen to have moved by: bytes, frames, requests, the states of the connection, the client, its queue,
// its get and its shelves. A pass that moves none of them, with requests or bytes in flight, waits for the socket.
struct Pass_Marks {
    Kez_Connection_State connection_state;
    Kez_Client_State client_state;
    int64_t requests;
    int64_t outgoing_bytes;  // written into the outgoing ring, ever
    int64_t incoming_bytes;  // taken from the incoming ring, ever
    size_t queued;
    size_t waiting_add;
    Kez_Queued_Request_State head_state;
    Kez_Reconcile_Type reconcile;
    Kez_Changelist_Get_State get_state;
    int64_t get_sent;
    int64_t get_acknowledged;
    size_t shelves;
    int64_t shelve_steps;  // the shelves' states and counters together (each only grows)
    friend bool operator==(const Pass_Marks &, const Pass_Marks &) = default;
};

Pass_Marks pass_marks(const Kez_Client &client) {
    const Kez_Connection &connection = client.connection;
    const Kez_Client_Request_Queue &queue = client.request_queue;
    int64_t shelve_steps = 0;
    for (const Kez_Changelist_Shelve &shelve : connection.shelves_in_progress)
        shelve_steps += static_cast<int64_t>(shelve.state) + shelve.index_sent + shelve.index_ack + shelve.bytes_sent +
                        shelve.bytes_ack;
    return {connection.state,
            client.state,
            connection.requests.count,
            connection.socket.outgoing_buffer.bytes_added,
            connection.socket.incoming_buffer.bytes_taken,
            queue.requests.size(),
            queue.requests_waiting_add.size(),
            queue.requests.empty() ? Kez_Queued_Request_State::NONE : queue.requests.front().state,
            client.reconcile_request.type,
            connection.get_in_progress.state,
            connection.get_in_progress.index_sent,
            connection.get_in_progress.index_ack,
            connection.shelves_in_progress.size(),
            shelve_steps};
}

Pass_Result client_pass(Kez_Client &client, double tick_start) {
    Pass_Result result;
    Kez_Connection &connection = client.connection;
    const Pass_Marks before = pass_marks(client);

    if (client.root_file_watcher) {
        if (process_changes(*client.root_file_watcher).changed) {
            client.is_working = true;
            result.moved = true;
        }
    }

    // The command line waits for its server's first answer, and tries again when it does not come.
    const bool is_cli = app->mode == Kez_Mode::CLI;
    if (is_cli) {
        kez_client_retry_connect_if_due(client);
        kez_client_check_first_answer(client);
        kez_client_check_answer_parts(client);
    }

    const Kez_Connection_State state_before = connection.state;
    const Kez_Connection_Update_Result update = kez_connection_update(&connection);
    // What a pump moved on its own does not call for another pass: the frames it completes do, when they are taken.
    if (!kez_network_is_pumped(connection.socket) && (update.bytes_sent > 0 || update.bytes_received > 0))
        result.moved = true;
    if (state_before != Kez_Connection_State::DISCONNECTED) {
        if (state_before == Kez_Connection_State::CONNECTING &&
            connection.state == Kez_Connection_State::AUTHENTICATING) {
            // From here on the connection's TLS session runs on a thread of its own.
            kez_network_start_pump(&connection.socket);
            kez_client_login_start(client);
        } else if (connection.state == Kez_Connection_State::DISCONNECTED) {
            // Before any answer, a connection the server closed is tried again; a refused handshake is not.
            const bool closed_unanswered =
                is_cli && !client.is_connection_answered &&
                (!update.tls_error || update.handshake_error == MBEDTLS_ERR_SSL_CONN_EOF ||
                 update.handshake_error == MBEDTLS_ERR_NET_CONN_RESET ||
                 update.handshake_error == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
            if (closed_unanswered) {
                kez_client_retry_unanswered(client, "The server closed the connection before answering");
            } else if (is_cli && only_landed_commit_work_left(client)) {
                kez_connection_log(connection, Kez_Log_Level::WARN,
                                   "Disconnected from server after the commit landed; the next command syncs it");
                kez_client_request_reconnect(client);
            } else {
                kez_connection_log(connection, Kez_Log_Level::ERROR, "Disconnected from server");
                kez_client_request_reconnect(client);
            }
        }
    }

    // What arrives with the end of a connection answers nothing any more: its requests went with it.
    if (connection.state != Kez_Connection_State::DISCONNECTED) handle_one_message(client);

    bool outgoing = true;
    switch (connection.state) {
    case Kez_Connection_State::AUTHENTICATED:
        if (kez_client_is_heartbeat_due(client)) kez_client_push_heartbeat_notification(client);
        kez_client_poll_server_stats(client);
        break;
    case Kez_Connection_State::DISCONNECTED:
        outgoing = false;
        end_work_of_lost_connection(client);
        if (is_cli && client.time_retry_connect == 0) drop_online_queued_requests(client);
        break;
    case Kez_Connection_State::CONNECTING:
    case Kez_Connection_State::AUTHENTICATING:
    case Kez_Connection_State::UNTRUSTED: break;
    }
    // Shelves and the get in progress are driven here once they exist.
    if (outgoing) kez_client_handle_requests(client);
    if (outgoing && !connection.shelves_in_progress.empty()) kez_client_handle_shelves_in_progress(client);
    if (connection.get_in_progress.state != Kez_Changelist_Get_State::NONE) kez_client_handle_get_in_progress(client);

    if (client.state == Kez_Client_State::IDLE) {
        if (client.reconcile_request.type != Kez_Reconcile_Type::NONE) {
            if (monotonic_seconds() > client.time_can_reconcile) kez_client_reconcile(client);
        } else if (connection.requests.count == 0) {
            if (!client.request_queue.requests.empty()) {
                kez_client_process_queued_requests(client);
            } else {
                idle_project_work(client, tick_start);
            }
        }
    }
    if (client.state == Kez_Client_State::RECONCILING) kez_client_handle_reconcile(client);

    const Kez_Client_Request_Queue &queue = client.request_queue;
    if (connection.state == Kez_Connection_State::DISCONNECTED && is_cli) {
        result.done = client.time_retry_connect == 0 && client.state == Kez_Client_State::IDLE &&
                      queue.requests.empty() &&
                      queue.requests_waiting_add.empty() && client.reconcile_request.type == Kez_Reconcile_Type::NONE;
    }
    if (client.state != Kez_Client_State::IDLE || !update.is_idle) {
        result.another_pass = true;
    } else if (client.reconcile_request.type != Kez_Reconcile_Type::NONE) {
        // A pending reconcile holds the queue back: passes before it is due would only spin.
        result.another_pass = monotonic_seconds() > client.time_can_reconcile;
    } else {
        result.another_pass = kez_client_queue_head_can_run(client);
    }
    // Work of the client's own (a reconcile, anything with nothing in flight) always counts as moving.
    const bool in_flight = connection.requests.count > 0 || kez_network_has_outgoing_bytes(connection.socket) ||
                           connection.state == Kez_Connection_State::CONNECTING;
    if (!in_flight || client.state == Kez_Client_State::RECONCILING || !(pass_marks(client) == before))
        result.moved = true;
    return result;
}

// ---- the state dump -------------------------------------------------------------------------------------------------

std::string since(double now, double start) {
    return start == 0 ? std::string("not started") : kez_time_tprint(now - start);
}

void log_info(std::string_view format, const auto &...args) { kez_log(Kez_Log_Level::INFO, format, args...); }

void log_queued_requests(const std::vector<Kez_Queued_Request> &requests) {
    for (size_t i = 0; i < requests.size(); i++) {
        log_info("  %: id=%, type=%, state: %", i, requests[i].id, requests[i].type, requests[i].state);
    }
}

void log_transfers(const std::vector<Kez_Asset_Transfer> &transfers) {
    log_info(" transfers: %", transfers.size());
    for (size_t i = 0; i < transfers.size(); i++) {
        const Kez_Asset_Transfer &transfer = transfers[i];
        log_info("  %: %, size=%, state=%", i, kez_asset_id_tprint(transfer.asset_id), kez_size_tprint(transfer.size),
                 transfer.state);
    }
}

void log_shelves(Kez_Client &client, double now) {
    const std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    log_info("Shelves In Progress: %", shelves.size());
    for (const Kez_Changelist_Shelve &shelve : shelves) {
        log_info(" id: %", shelve.id);
        log_info(" state: %", shelve.state);
        log_info(" project id: %", shelve.project_id);
        log_info(" branch id: %", shelve.branch_id);
        log_info(" cl id: %", kez_cl_id_tprint(shelve.cl_id));
        log_info(" c_req: %", shelve.client_request_id);
        log_info(" time: %", since(now, shelve.start_time));
        log_info(" num renames: %", shelve.num_renames);
        log_info(" progress ack: % / %", shelve.index_ack, shelve.index_sent);
        log_info(" bytes: %, ack=% / %", shelve.bytes_size, shelve.bytes_ack, shelve.bytes_sent);
        log_transfers(shelve.transfers);
    }
}

void log_get(Kez_Client &client, double now) {
    const Kez_Changelist_Get &get = client.connection.get_in_progress;
    log_info("Get In Progress");
    log_info(" id: %", get.id);
    log_info(" type: %", get.type);
    log_info(" state: %", get.state);
    log_info(" project id: %", get.project_id);
    log_info(" branch id: %", get.branch_id);
    log_info(" shelf id: %", kez_shelf_id_tprint(get.shelf_id));
    log_info(" c_req: %", get.client_request_id);
    log_info(" time: %", since(now, get.start_time));
    log_info(" assets: %", get.assets.size());
    for (size_t i = 0; i < get.assets.size(); i++) {
        const Kez_Shelve_Asset &asset = get.assets[i].shelve_asset;
        log_info("  %: % % (%)", i, kez_asset_id_tprint(asset.asset_id),
                 kez_shelf_id_tprint(asset.cl_id, asset.cl_revision), get.assets[i].action);
    }
    if (get.state == Kez_Changelist_Get_State::SENDING_ASSET_IDS) {
        log_info("  progress ack: % / %", get.index_ack, get.index_sent);
    }
    log_transfers(get.transfers);
    if (get.state == Kez_Changelist_Get_State::DOWNLOADING) {
        log_info("  progress ack: % / %", get.index_ack, get.index_sent);
        log_info("  bytes: % / %", get.bytes_ack, get.bytes_size);
    }
    if (get.state == Kez_Changelist_Get_State::COPYING) log_info(" progress: % / %", get.index_ack, get.assets.size());
}

void log_ws_file_list(Kez_Client &client, std::string_view title, const std::vector<Flat_Array_Locator> &files) {
    log_info(title, files.size());
    for (size_t i = 0; i < files.size(); i++) {
        if (const Kez_Workspace_File *file = client.workspace.ws_file_db.ws_files.get(files[i])) {
            log_info("  %: %", i, file->relative_path);
        }
    }
}

void log_reconcile(Kez_Client &client, double now) {
    const Kez_Client_Reconcile &run = client.reconcile_in_progress;
    log_info("Reconcile In Progress");
    log_info(" state: %", format_enum_name(run.state));
    log_info(" type: %", format_enum_name(run.type));
    log_info(" revert changes: %", run.revert_local_changes);
    log_info(" is first: %", run.is_first_reconcile);
    log_info(" time rebuilding: %", kez_time_tprint(now - run.time_started));
    if (run.state >= Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS) {
        log_info(" time computing checksums: %", kez_time_tprint(now - run.time_started_checksums));
    }
    if (run.state == Kez_Client_Reconcile_State::RECONCILING) {
        log_info(" time reconciling: %", kez_time_tprint(now - run.time_started_reconciling));
    }
    log_info(" time loading fs data: %", kez_time_tprint(run.time_loading_fs_data));
    if (!run.reconcile_paths.empty()) {
        log_info(" paths: %", run.reconcile_paths.size());
        for (size_t i = 0; i < run.reconcile_paths.size(); i++) {
            log_info("  %: % (%)", i, run.reconcile_paths[i].full_path,
                     static_cast<uint64_t>(run.reconcile_paths[i].events));
        }
        if (run.state == Kez_Client_Reconcile_State::REBUILDING_WS_FILES) {
            log_info("  progress: % / %", run.progress_index, run.reconcile_paths.size());
        }
    }
    log_ws_file_list(client, " files need checksums: %", run.ws_files_need_checksums);
    if (run.state == Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS) {
        log_info("  progress: % / %", run.progress_index, run.ws_files_need_checksums.size());
    }
    log_info(" bytes to checksum: % / %", run.checksum_bytes_read, run.checksum_bytes_size);
    log_ws_file_list(client, " files need locks: %", run.ws_files_need_lock);
}

void log_network(Kez_Client &client, double now) {
    Kez_Connection &connection = client.connection;
    log_info("Network");
    log_info(" connection id: %", connection.id);
    log_info(" user id: %", connection.user_id);
    log_info(" state: %", connection.state);
    log_info(" can push net message: %", kez_connection_can_push_network_message(&connection));
    // Requests by id, type and times only: their tokens and data stay out of the log.
    Queue<Kez_Command_Request> &ring = connection.requests;
    log_info(" requests: %", ring.count);
    for (int64_t i = 0; i < ring.count; i++) {
        const Kez_Command_Request &request = ring.at(i);
        log_info("  [%] %: c_req=%, t_creation=%, t_processing=%", request.id, request.type, request.client_request_id,
                 since(now, request.time_created), since(now, request.time_started_processing));
    }
    log_info("  is full: %", ring.is_full());
    const Kez_Notification_Backlog &backlog = connection.notifications;
    const size_t first = static_cast<size_t>(std::max<int64_t>(backlog.current_index, 0));
    log_info(" notifications: %", backlog.entries.size() - std::min(first, backlog.entries.size()));
    for (size_t i = first; i < backlog.entries.size(); i++) log_info("  %", backlog.entries[i].type);
}

} // namespace

std::string_view format_enum_name(Kez_Client_Reconcile_State state) {
    switch (state) {
    case Kez_Client_Reconcile_State::NONE: return "NONE";
    case Kez_Client_Reconcile_State::REBUILDING_WS_FILES: return "REBUILDING_WS_FILES";
    case Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS: return "COMPUTING_CHECKSUMS";
    case Kez_Client_Reconcile_State::RECONCILING: return "RECONCILING";
    }
    return {};
}

Kez_Client_Update_Result kez_client_update(Kez_Client &client, float delta_time) {
    const double tick_start = monotonic_seconds();
    client.is_working = false;
    Pass_Result pass;
    for (;;) {
        pass = client_pass(client, tick_start);
        if (pass.another_pass) client.is_working = true;
        // A pass that moved nothing waits for the socket (the tick loop waits on it).
        if (!pass.another_pass || !pass.moved || monotonic_seconds() >= app->frame_end_time) break;
    }
    kez_connection_update_bandwidth_stats(&client.connection, delta_time);
    // The editor plug-in's end, pumped while the connection is up.
    if (client.plugin && client.connection.state == Kez_Connection_State::AUTHENTICATED &&
        kez_plugin_update(*client.plugin))
        client.is_working = true;
    return {monotonic_seconds() - tick_start, pass.done};
}

void kez_client_check_answer_parts(Kez_Client &client) {
    if (client.time_last_answer_part == 0 || client.connection.state == Kez_Connection_State::DISCONNECTED) return;
    const Kez_Client_Connect_Limits limits = kez_client_connect_limits();
    if (monotonic_seconds() - client.time_last_answer_part < static_cast<double>(limits.answer_seconds)) return;
    kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                       "The server's % promised more, and no more of it came in % s; disconnecting",
                       client.last_answer_part, limits.answer_seconds);
    client.time_last_answer_part = 0;
    client.last_answer_part.clear();
    kez_connection_disconnect(&client.connection);
    kez_connection_pop_all_requests(&client.connection);
}

void kez_client_add_wait_descriptors(Kez_Client &client, std::vector<Kez_Wait_Descriptor> *descriptors) {
    kez_connection_add_wait_descriptor(&client.connection, descriptors);
    if (client.root_file_watcher && client.root_file_watcher->inotify_instance >= 0)
        descriptors->push_back({client.root_file_watcher->inotify_instance, true, false});
    kez_client_add_reconcile_wait_descriptor(client, descriptors);
}

void kez_client_handle_response(Kez_Client &client, Kez_Command_Response &response) {
    Kez_Connection &connection = client.connection;
    client.is_connection_answered = true;
    Queue<Kez_Command_Request> &ring = connection.requests;
    if (ring.count == 0) {
        kez_connection_log(connection, Kez_Log_Level::ERROR,
                           "Couldn't process response % because it couldn't find request with id %", response.type,
                           response.request_id);
        kez_command_reset(response);
        kez_connection_disconnect(&connection);
        return;
    }
    Kez_Command_Request &request = *ring.get_first();
    if (request.id != response.request_id || request.type != response.type) {
        kez_connection_log(connection, Kez_Log_Level::ERROR,
                           "Received response % (id %) but the oldest request awaiting an answer is % (id %), "
                           "disconnecting",
                           response.type, response.request_id, request.type, request.id);
        kez_command_reset(response);
        kez_connection_disconnect(&connection);  // which releases every awaited request
        return;
    }

    Kez_Current_Request_Scope current(client.request_queue, request.client_request_id);
    // A handler that drops the connection (and may open it again) releases every awaited request, this one too:
    // what the frame needs of it afterwards is copied first.
    const uint64_t request_id = request.id;
    const Kez_Command_Type request_type = request.type;
    const double time_started_processing = request.time_started_processing;
    const Kez_Connection_State state_before = connection.state;
    const Timestamp128 time_connected = connection.time_connected;

    bool finished = true;
    if (response.error != Kez_Command_Error::NONE) {
        kez_client_handle_request_error(client, request, response);
    } else if (const std::string fault = kez_client_response_bounds_fault(client, request, response); !fault.empty()) {
        // Nothing of the answer is applied: the server is no longer trusted.
        kez_connection_log(connection, Kez_Log_Level::ERROR, "%, disconnecting", fault);
        kez_connection_disconnect(&connection);
    } else {
        finished = dispatch_response(client, request, response);
    }
    const bool dropped = connection.state == Kez_Connection_State::DISCONNECTED ||
                         !(connection.time_connected == time_connected);
    // A paged answer whose next part never comes must not keep the command waiting: what the last part said is kept
    // for the error (kez_client_check_answer_parts).
    if (finished || dropped) {
        client.time_last_answer_part = 0;
        client.last_answer_part.clear();
    } else {
        client.time_last_answer_part = monotonic_seconds();
        client.last_answer_part = response.type == Kez_Command_Type::ADMIN_LOG_SYNC
                                      ? tprint("% answer (admin log count %, % actions received)", response.type,
                                               response.data.admin_log_sync.server_actions_count,
                                               request.data.admin_log_sync.client_actions_count)
                                      : tprint("% answer", response.type);
    }
    kez_command_reset(response);

    if (finished) {
        kez_connection_log(connection, Kez_Log_Level::DEBUG, "Finished processing % (%) - time processing: %",
                           request_id, request_type, kez_time_tprint(monotonic_seconds() - time_started_processing));
        if (!dropped) {
            kez_command_reset(request);
            ring.pop();
        }
    }
    if (state_before != Kez_Connection_State::DISCONNECTED && connection.state == Kez_Connection_State::DISCONNECTED) {
        kez_connection_pop_all_requests(&connection);
    }
}

void kez_client_log_internal_state(Kez_Client &client) {
    const double now = monotonic_seconds();
    kez_log(Kez_Log_Level::WARN, "---- Internal State Start ----");
    log_info("state: %", format_enum_name(client.state));

    const Kez_Client_Request_Queue &queue = client.request_queue;
    log_info("Queued Requests");
    log_info(" current req id: %", queue.current_request_id);
    log_info(" num requests: %", queue.requests.size());
    log_queued_requests(queue.requests);
    log_info(" num requests waiting add: %", queue.requests_waiting_add.size());
    log_queued_requests(queue.requests_waiting_add);

    const Kez_Client_Reconcile_Request &reconcile = client.reconcile_request;
    log_info("wants to reconcile? %", format_enum_name(reconcile.type));
    if (reconcile.type != Kez_Reconcile_Type::NONE) {
        log_info(" revert changes: %", reconcile.revert_local_changes);
        log_info(" reload locks: %", reconcile.reload_locks);
        log_info(" ignore cache: %", reconcile.ignore_cache != nullptr);
        log_info(" paths: %", reconcile.paths.size());
        for (const Kez_Reconcile_Path &path : reconcile.paths) {
            log_info("  % (%)", path.full_path, static_cast<uint64_t>(path.events));
        }
    }

    switch (client.state) {
    case Kez_Client_State::SHELVING: log_shelves(client, now); break;
    case Kez_Client_State::GETTING: log_get(client, now); break;
    case Kez_Client_State::RECONCILING: log_reconcile(client, now); break;
    case Kez_Client_State::IDLE: break;
    }

    log_network(client, now);
    kez_log(Kez_Log_Level::WARN, "---- Internal State End ----");
}
