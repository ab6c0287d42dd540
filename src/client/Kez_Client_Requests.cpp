// Sending requests, the heartbeat, reacting to error answers, and the two requests those reactions need at once
// (aborting a shelve, syncing the admin log). See Kez_Client.h.
#include <algorithm>
#include <array>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/Durable_File.h"
#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Kez_Workspace.h"
#include "Runtime/Escape.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// Splits traffic in two for the rest of the file: can_take lets these two types through before
// authentication, kez_client_handle_requests moves them ahead of the queue, and
// kez_client_drop_pending_login_requests removes them from it.
bool is_login_request(Kez_Command_Type type) {
    return type == Kez_Command_Type::LOGIN_START || type == Kez_Command_Type::LOGIN;
}

// Whether the connection can take the request now. Only LOGIN_START and LOGIN may pass while AUTHENTICATING: the
// connection refuses every other request then, and it would be lost.
bool can_take(Kez_Client &client, Kez_Command_Type type) {
    Kez_Connection &connection = client.connection;
    // The connection's own refusal comes first and holds for login requests too, so a LOGIN also
    // waits while the connection takes nothing.
    if (!kez_connection_can_push_request(&connection)) return false;
    return is_login_request(type) || connection.state == Kez_Connection_State::AUTHENTICATED;
}

// Hands a request to the connection; a refused one is released (the connection logs why).
void write_request(Kez_Client &client, Kez_Command_Request &request) {
    client.is_working = true;
    if (!kez_connection_push_request(&client.connection, &request)) kez_command_reset(request);
}

// Forgets the saved login of the client's server and e-mail, in memory and in kez_login.db: a credential the server
// refused must not stay on disk.
void forget_login(Kez_Client &client) {
    // Looked up before the login is forgotten, since afterwards the lookup could no longer tell
    // whether there was one. Without a saved login the file is not rewritten.
    const bool was_saved = kez_app_get_login(app, client.host, client.port, client.email) != nullptr;
    kez_app_forget_login(app, client.host, client.port, client.email);
    if (was_saved) kez_app_save_login_db(app);
}

// The newest client version that speaks a server's network version; none for an unknown one.
const App_Version *newest_client_version(uint32_t net_version) {
    // The position is the key: network version N reads index N - 1, so version 3 gives {0, 13, 1,
    // 0} and version 5 gives {1, 0, 5, 0}. A new network version has to be appended, as inserting
    // or reordering rows would shift the others.
    static constexpr std::array<App_Version, 5> NEWEST = {{
        {0, 11, 0, 0},
        {0, 12, 0, 0},
        {0, 13, 1, 0},
        {0, 13, 7, 0},
        {1, 0, 5, 0},
    }};
    // Network version 0 would wrap to a huge index in the subtraction below, and 6 would read past
    // the five rows. Callers have to handle the null both cases get.
    if (net_version < 1 || net_version > NEWEST.size()) return nullptr;
    return &NEWEST[net_version - 1];
}

// An all-zero version counts as "not given" in the server's answer, for the minimum as well as for
// the maximum.
bool is_zero(const App_Version &version) {
    return version.major == 0 && version.minor == 0 && version.patch == 0 && version.rc == 0;
}

// Says as much as the answer allows. Without a minimum it stops after the first line; with a
// maximum it prints the range as sent. Without a maximum the upper end comes from the table:
// network version 4 gives {0, 13, 7, 0}. For a version outside the table, such as 6, it names the
// minimum alone.
void log_incompatible_version(const Kez_Login_Start_Response &answer) {
    kez_log(Kez_Log_Level::ERROR,
            "Tried connecting to a server running version % (network protocol %) with a client running version % "
            "(network protocol %), which is not compatible.",
            app_version_tprint(answer.app_version), answer.net_version, app_version_tprint(KEZ_CLIENT_LOGIN_VERSION),
            KEZ_CLIENT_NET_VERSION);
    if (is_zero(answer.min_app_version)) return;
    constexpr std::string_view RANGE = "To be able to connect to this server you need to be using from version % up to "
                                       "version %.";
    if (!is_zero(answer.max_app_version)) {
        kez_log(Kez_Log_Level::ERROR, RANGE, app_version_tprint(answer.min_app_version),
                app_version_tprint(answer.max_app_version));
    } else if (const App_Version *newest = newest_client_version(answer.net_version)) {
        kez_log(Kez_Log_Level::ERROR, RANGE, app_version_tprint(answer.min_app_version), app_version_tprint(*newest));
    } else {
        kez_log(Kez_Log_Level::ERROR, "To be able to connect to this server you need to be at least on version %.",
                app_version_tprint(answer.min_app_version));
    }
}

void log_no_free_space_on_server() {
    kez_log(Kez_Log_Level::ERROR,
            "Cannot proceed with shelving process, there is not enough free disk space available on the server. "
            "Please contact your Admin to fix this situation.");
}

void log_integrity_check_ongoing(Kez_Client &client, const Kez_Command_Request &request,
                                 const Kez_Command_Response &response) {
    const uint32_t project_id = request.data.check_integrity.project_id;
    const Kez_Project *project = kez_project_db_get(client.project_db, project_id);
    // The project may not be in the client's database, in which case its id stands in for the
    // name.
    const std::string project_text = project ? project->data.name : tprint("id %", project_id);
    const uint32_t user_id = response.data.check_integrity.user_id_performing_check;
    std::string who;
    // The client's own id is compared first, then 0, which stands for the server. Any other id is
    // looked up among the users.
    if (user_id == client.connection.user_id)
        who = "you";
    else if (user_id == 0)
        who = "the server";
    else
        who = kez_user_db_get_username_or_email_to_print(client.user_db, user_id);
    kez_log(Kez_Log_Level::ERROR,
            "Integrity check for project % is already ongoing by %. There can only be 1 ongoing integrity check for "
            "each project.",
            project_text, who);
}

} // namespace

// ---- sending ----------------------------------------------------------------------------------------------------------

uint64_t kez_client_push_request(Kez_Client &client, Kez_Command_Request &request) {
    // Either hands the request to the connection at once or parks it in client.requests, from
    // where kez_client_handle_requests sends it later. In both cases the caller's request is used
    // up: it must not be read or pushed again, and the returned id is what identifies it from then
    // on.
    client.is_working = true;
    request.id = ++client.last_request_id;
    request.client_request_id = client.request_queue.current_request_id;
    request.time_created = monotonic_seconds();
    // Copied out now because the request is handed over or moved from before the return.
    const uint64_t id = request.id;
    if (can_take(client, request.type)) {
        write_request(client, request);
    } else {
        client.requests.entries.push_back(std::move(request));
    }
    return id;
}

// Sends what waits, in queue order, from current_index on. Entries before current_index have
// already been handed over and stay in the vector until the whole queue is through, which spares
// shifting the rest after each send.
void kez_client_handle_requests(Kez_Client &client) {
    Kez_Client_Pending_Requests &pending = client.requests;
    std::vector<Kez_Command_Request> &entries = pending.entries;
    // While the login runs, LOGIN_START and LOGIN go ahead of the requests that wait for it.
    if (client.connection.state == Kez_Connection_State::AUTHENTICATING) {
        // With GET_BEGIN, LOGIN, PROJECT_SYNC waiting and current_index 0, the scan passes
        // GET_BEGIN, sends and erases LOGIN at 1, then passes PROJECT_SYNC, which has slid into 1.
        // The loop after it stops at GET_BEGIN, so both others keep waiting in their old order.
        for (size_t i = static_cast<size_t>(pending.current_index); i < entries.size();) {
            if (!is_login_request(entries[i].type)) {
                i++;
                continue;
            }
            if (!can_take(client, entries[i].type)) break;
            write_request(client, entries[i]);
            // The erased position is at or after current_index, so that index stays right. i is
            // not raised, because the next entry now sits at i.
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    while (pending.current_index < static_cast<int64_t>(entries.size())) {
        Kez_Command_Request &entry = entries[static_cast<size_t>(pending.current_index)];
        // Stops at the first entry that cannot go instead of looking further, so that later
        // requests do not overtake it here.
        if (!can_take(client, entry.type)) break;
        write_request(client, entry);
        pending.current_index++;
    }
    // Everything was handed over, so the used entries go and the index starts again at 0. The two
    // have to be reset together, or new entries would land before the index and be passed over.
    if (pending.current_index >= static_cast<int64_t>(entries.size())) {
        entries.clear();
        pending.current_index = 0;
    }
}

void kez_client_drop_pending_login_requests(Kez_Client &client) {
    Kez_Client_Pending_Requests &pending = client.requests;
    std::vector<Kez_Command_Request> &entries = pending.entries;
    // Starts at current_index, since the entries before it were already handed to the connection
    // and are not this function's to release.
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(pending.current_index);
    // A stable partition keeps the remaining requests in order and leaves the dropped ones whole
    // at the end, so that they can still be reset. std::remove_if would leave unspecified values
    // there, and the resets would miss what the dropped requests held.
    auto dropped = std::stable_partition(first, entries.end(),
                                         [](const Kez_Command_Request &entry) { return !is_login_request(entry.type); });
    for (auto it = dropped; it != entries.end(); ++it) kez_command_reset(*it);
    entries.erase(dropped, entries.end());
    // If the login requests were all that waited, for example current_index 2 with two entries
    // left, the queue is spent and gets the same reset as after sending.
    if (pending.current_index >= static_cast<int64_t>(entries.size())) {
        entries.clear();
        pending.current_index = 0;
    }
}

// Before authentication no heartbeat is due, however long ago the last one was. The interval is
// inclusive: it is due as soon as the full KEZ_CLIENT_HEARTBEAT_SECONDS have passed.
bool kez_client_is_heartbeat_due(const Kez_Client &client) {
    const Kez_Connection &connection = client.connection;
    return connection.state == Kez_Connection_State::AUTHENTICATED &&
           monotonic_seconds() - connection.monotonic_last_heartbeat >= KEZ_CLIENT_HEARTBEAT_SECONDS;
}

void kez_client_push_heartbeat_notification(Kez_Client &client) {
    // A heartbeat that cannot be sent now is skipped, not queued: unlike requests, notifications
    // have no waiting list here.
    if (!kez_connection_can_push_network_message(&client.connection)) return;
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::HEARTBEAT;
    notification.data.heartbeat.is_debugging = is_debugger_present();
    kez_connection_push_notification(&client.connection, &notification);
}

// ---- error answers ----------------------------------------------------------------------------------------------------

namespace {

// A project sync the server ended with CHANGELIST_MISSING: it could not read the first committed changelist this
// client has not received. Before, the client went on to say the project "must be an empty project!".
void log_damaged_changelist(Kez_Client &client, uint32_t project_id) {
    Kez_Project *project = kez_client_get_project(client, project_id);
    if (!project) return;
    const Kez_Changelist_Db &db = project->cl_db;
    // Works out the damaged changelist from what the client lacks: the first entry that is
    // committed, lies past the head, is not loaded and has no "cl" file on disk. With head 10, 11
    // loaded and 12 on disk, a committed 13 is the one named. The disk is asked last, for entries
    // that passed the checks in memory.
    for (const Kez_Changelist_Entry &entry : db.cl_entries) {
        if (entry.commit_id == 0 || entry.cl_id <= db.head_cl_id || db.cls_loaded.contains(entry.cl_id)) continue;
        if (durable_file::exists(kez_project_get_cl_path_talloc(*project, entry.cl_id, "cl"))) continue;
        kez_log(Kez_Log_Level::ERROR,
                "The server cannot send changelist % of project %: it is damaged on the server. Its administrator "
                "must restore it from a backup (the server's log names its file)",
                entry.cl_id, Escaped{project->data.name});
        return;
    }
    // No entry fits, so the message goes out without a number.
    kez_log(Kez_Log_Level::ERROR,
            "The server cannot send a changelist of project %: it is damaged on the server. Its administrator must "
            "restore it from a backup (the server's log names its file)",
            Escaped{project->data.name});
}

// Tells a failure of a running shelve from a late answer about one that kez_client_shelve_abort
// has already taken off the list.
bool shelve_in_progress(const Kez_Connection &connection, uint64_t shelve_id) {
    const std::vector<Kez_Changelist_Shelve> &shelves = connection.shelves_in_progress;
    return std::any_of(shelves.begin(), shelves.end(),
                       [&](const Kez_Changelist_Shelve &shelve) { return shelve.id == shelve_id; });
}

} // namespace

// The order matters. Errors that can be mended or that merely echo an earlier failure return
// before the error is logged. Then come the failures that end the connection, then the clean-up
// for the request's type, and last the reconnect after a refused credential.
void kez_client_handle_request_error(Kez_Client &client, const Kez_Command_Request &request,
                                     const Kez_Command_Response &response) {
    // A disconnect below releases the request's strings and lists; what is read of it afterwards is plain numbers.
    const Kez_Command_Type type = request.type;
    const Kez_Command_Error error = response.error;
    Kez_Connection &connection = client.connection;
    // Mended: a workspace changelist linked to a changelist that the server dropped (its first shelve was cut short by
    // a server stop) was refused at every commit and could never commit again.
    if (error == Kez_Command_Error::CHANGELIST_UNKNOWN_ID) {
        const Kez_Command_Request_Data &asked = request.data;
        // True means the shelve was started afresh, so nothing is logged or aborted. On false the
        // error takes the normal way down to the abort in the switch.
        if (type == Kez_Command_Type::SHELVE_BEGIN && kez_client_shelve_begin_anew(client, asked.shelve_begin)) return;
        if (type == Kez_Command_Type::SHELVE_SYNC &&
            kez_client_forget_unknown_shelf(client, asked.shelve_sync.project_id, asked.shelve_sync.cl_id))
            return;
    }
    // Uploads sent on before the shelve failed, and the abort that follows, find it ended: the cause was said with
    // the first failure, and a list of SHELVE_NOT_FOUND after it buried it.
    const uint64_t ended_shelve_id = type == Kez_Command_Type::UPLOAD_ASSET   ? request.data.upload_asset.shelve_id
                                     : type == Kez_Command_Type::SHELVE_ABORT ? request.data.shelve_abort.shelve_id
                                                                              : 0;
    // Say two uploads of shelve 7 are under way and the first fails: the abort takes 7 off the
    // list, and SHELVE_NOT_FOUND for the second ends here, without another abort. While 7 is still
    // listed, the same error is real and goes on. An id of 0 marks a request this does not
    // concern.
    if (ended_shelve_id != 0 && error == Kez_Command_Error::SHELVE_NOT_FOUND &&
        !shelve_in_progress(connection, ended_shelve_id)) {
        kez_log(Kez_Log_Level::DEBUG, "[FAIL] %: % (the shelve had already ended)", type,
                kez_command_error_to_string(error));
        return;
    }
    kez_log(Kez_Log_Level::ERROR, "[FAIL] %: %", type, kez_command_error_to_string(error));

    // Kept in a flag because the credential is dropped here but the new connection is opened at
    // the very end, after the switch has cleaned up.
    const bool refused_credential =
        error == Kez_Command_Error::EXPIRED_AUTH_TOKEN || error == Kez_Command_Error::INVALID_AUTH_TOKEN;
    if (refused_credential) {
        forget_login(client);
        kez_connection_disconnect(&connection);
    }
    // Whatever the error, a login that got an error answer is not carried on.
    if (connection.state == Kez_Connection_State::AUTHENTICATING) kez_connection_disconnect(&connection);
    if (error == Kez_Command_Error::CLIENT_AHEAD_OF_SERVER) {
        kez_log(Kez_Log_Level::ERROR,
                "Client is ahead of the server! This most likely means that you had a server and client synced to "
                "some point, and then you reverted back to an older version of that server in which assets and / or "
                "changelists that exist on the client do not exist on the server, which can never happen.\nThe "
                "server is the authoritative and as such can be the only one ahead, disconnecting.");
        kez_connection_disconnect(&connection);
    }

    const Kez_Command_Request_Data &data = request.data;
    switch (type) {
    case Kez_Command_Type::LOGIN_START:
        if (error == Kez_Command_Error::INCOMPATIBLE_NETWORK_VERSION) log_incompatible_version(response.data.login_start);
        break;
    case Kez_Command_Type::LOGIN:
        // The saved login has to go before connecting again, or the new attempt could find the
        // refused password once more.
        if (error == Kez_Command_Error::LOGIN_INVALID_PASSWORD) {
            forget_login(client);
            kez_client_connect(client);
            return;
        }
        break;
    case Kez_Command_Type::CHECK_INTEGRITY:
        if (error == Kez_Command_Error::INTEGRITY_CHECK_ONGOING) log_integrity_check_ongoing(client, request, response);
        break;
    case Kez_Command_Type::PROJECT_SYNC:
        if (error == Kez_Command_Error::CHANGELIST_MISSING)
            log_damaged_changelist(client, data.project_sync.project_id);
        break;
    case Kez_Command_Type::GET_BEGIN:
    case Kez_Command_Type::GET_UPDATE:
    case Kez_Command_Type::DOWNLOAD_ASSETS: kez_client_get_cancel(client); break;
    // A shelve is given up as a whole when any of its stages fails. Each stage keeps the id in its
    // own request data, so a case must read the member that belongs to its type.
    case Kez_Command_Type::SHELVE_BEGIN: kez_client_shelve_abort(client, data.shelve_begin.shelve_id); break;
    case Kez_Command_Type::SHELVE_RENAMES: kez_client_shelve_abort(client, data.shelve_renames.shelve_id); break;
    case Kez_Command_Type::SHELVE_REVERTS: kez_client_shelve_abort(client, data.shelve_reverts.shelve_id); break;
    case Kez_Command_Type::SHELVE_END: kez_client_shelve_abort(client, data.shelve_end.shelve_id); break;
    case Kez_Command_Type::SHELVE:
        if (error == Kez_Command_Error::STORAGE_NO_FREE_SPACE)
            log_no_free_space_on_server();
        else if (error == Kez_Command_Error::STORAGE_LIMIT_REACHED)
            kez_log(Kez_Log_Level::ERROR,
                    "Cannot proceed with shelving process, storage allocated limit has been reached. Please contact "
                    "your Admin to fix this situation.");
        kez_client_shelve_abort(client, data.shelve.shelve_id);
        break;
    case Kez_Command_Type::SHELF_REMOVE: {
        std::vector<Kez_Shelf_Remove> &removes = connection.shelf_removes_in_progress;
        // Removes every entry with this uid by moving the last one into its place, so the order is
        // not kept: uids 5, 7, 9 without 5 become 9, 7. i stays put after a removal because the
        // moved entry has not been checked yet.
        for (size_t i = 0; i < removes.size();) {
            if (removes[i].uid != data.shelf_remove.uid) {
                i++;
                continue;
            }
            kez_shelf_remove_in_progress_free(&removes[i]);
            removes[i] = std::move(removes.back());
            removes.pop_back();
        }
        break;
    }
    case Kez_Command_Type::COMMIT:
        // The local commit is cancelled first. Then the changelist's shelve and the project are
        // synced, so that the client goes on from the server's state and not from what it assumed
        // before the refusal.
        kez_client_cancel_commit(client, data.commit.cl_id);
        kez_client_shelve_sync(client, data.commit.cl_id, {});
        kez_client_queue_project_sync(client, 0u);
        break;
    case Kez_Command_Type::UPLOAD_ASSET:
        // The server's disk filled up while it stored the content.
        if (error == Kez_Command_Error::STORAGE_NO_FREE_SPACE) log_no_free_space_on_server();
        // Aborting comes before the reconcile below, so that the shelve's files and the client
        // have left their shelving states when it is requested.
        kez_client_shelve_abort(client, data.upload_asset.shelve_id);
        if (error == Kez_Command_Error::TRANSFER_FAILED_CHECKSUM) {
            kez_log(Kez_Log_Level::WARN,
                    "Server found disparity between what we said we were sending and what we actually sent. Forcing "
                    "a full reconcile to make sure all file checksums are correct");
            kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL_DISCARD_CACHED, false, nullptr);
        }
        break;
    default: break;
    }

    // Connects last, so that the aborts and cancels above work on the lists of the connection that
    // failed.
    if (refused_credential) kez_client_connect(client);
}

// ---- shelve abort and admin-log sync ------------------------------------------------------------------------------

void kez_client_shelve_abort(Kez_Client &client, uint64_t shelve_id, bool tell_server) {
    client.is_working = true;
    Kez_Connection &connection = client.connection;
    std::vector<Kez_Changelist_Shelve> &shelves = connection.shelves_in_progress;
    // Searches from the back, so if an id were listed twice the newest entry would be taken.
    auto found = std::find_if(shelves.rbegin(), shelves.rend(),
                              [&](const Kez_Changelist_Shelve &shelve) { return shelve.id == shelve_id; });
    if (found == shelves.rend()) {
        kez_log(Kez_Log_Level::WARN, "Cannot abort shelve in progress with id %, ignoring shelve abort", shelve_id);
        return;
    }
    Kez_Changelist_Shelve &shelve = *found;
    // The shelve's file pointers are followed only while its changelist still exists in the
    // workspace.
    if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, shelve.ws_cl_id)) {
        // Resets the state only if it is still SHELVING; a changelist that has moved on to another
        // state keeps it.
        if (ws_cl->state == Kez_Workspace_Changelist_State::SHELVING) ws_cl->state = Kez_Workspace_Changelist_State::NONE;
        for (Kez_Workspace_File *ws_file : shelve.ws_files) {
            ws_file->state = Kez_Workspace_File_State::IDLE;
            ws_file->state_progress = 1.0f;
        }
        // This shelve was to be followed by a commit, which will not happen now. It has to be
        // handled before the shelve is freed, as the options are read from it.
        if (shelve.post_shelve_options.commit) kez_client_commit_not_landed(client, *ws_cl);
    }
    kez_shelve_in_progress_free(&shelve);
    // The base of a reverse iterator points one past its element. With shelves a, b, c and b
    // found, found.base() is c, while std::next(found).base() is b, the one to erase. The
    // reference `shelve` is invalid from here on.
    shelves.erase(std::next(found).base());
    if (client.state == Kez_Client_State::SHELVING) client.state = Kez_Client_State::IDLE;
    kez_log(Kez_Log_Level::ERROR, "Shelve with id % aborted", shelve_id);
    // Without authentication the request would wait in the queue and go out after a later login.
    // As the shelve is already off the list, a SHELVE_NOT_FOUND answer to this abort is logged at
    // DEBUG level.
    if (tell_server && connection.state == Kez_Connection_State::AUTHENTICATED) {
        Kez_Command_Request request;
        request.type = Kez_Command_Type::SHELVE_ABORT;
        request.data.shelve_abort.shelve_id = shelve_id;
        kez_client_push_request(client, request);
    }
}

uint64_t kez_client_sync_admin_log(Kez_Client &client, bool sync_project, Kez_Client_Print_Mask print_mask,
                                   std::string_view project_id_or_name, uint32_t cl_id) {
    Kez_Command_Request request;
    request.type = Kez_Command_Type::ADMIN_LOG_SYNC;
    Kez_Admin_Log_Sync_Request &sync = request.data.admin_log_sync;
    // Tells the server how much of the log is held, so that the answer can carry what comes after
    // it. The count is taken now, even if the request then waits in the queue, and the answer's
    // bounds check measures against this same number.
    sync.client_actions_count = static_cast<int64_t>(client.admin_log.actions.size());
    sync.print_mask = print_mask;
    sync.project_id_or_name = project_id_or_name;
    sync.cl_id = cl_id;
    sync.sync_project = sync_project;
    return kez_client_push_request(client, request);
}
