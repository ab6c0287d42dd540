// The request dispatcher: the single door through which every client request reaches a handler (see Kez_Server.h).
//
// One call handles the request at the head of a connection's ring, in this order: authentication by the connection's
// state, the refusal of a malformed request, the role gate of the request's row, the row's handler, and exactly one
// response. The rows below are data: the type, its gate and its handler; a type without a row is answered empty with
// NONE. The handlers of this file are the ones the dispatcher runs inline (logins, shutdown, configuration,
// maintenance, firewall edits, user and project administration); the others live in one file per area.
//
// Credentials are compared in constant time and never logged. A connection loses the server's trust (and is closed
// 2 s later, after its answer) for an expired or unknown login token, for a request sent before logging in or by a
// user made inactive since, for a malformed request and for a failed LOGIN.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Firewall.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Utils.h"
#include "Kez_Vault.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Outcome = Kez_Server_Request_Outcome;
using Error = Kez_Command_Error;
using Request = Kez_Command_Request;
using Response = Kez_Command_Response;

// The project a new server's first login creates, so that its administrator can start at once.
constexpr std::string_view FIRST_PROJECT_NAME = "alpha";

// What the dispatcher checks of the requester before the handler runs (handlers may check more).
enum class Gate : uint8_t {
    NONE,
    AUTHENTICATING,       // only while logging in: ALREADY_LOGGED_IN once logged in
    ADMIN,                // INSUFICIENT_PERMISSIONS_ADMIN below ADMIN
    CONFIG_WRITE,         // reading: none; writing: a known user (USER_UNKNOWN), then ADMIN
    USER_ADMINISTRATION,  // MANAGER or above; below ADMIN, no user or role above one's own
    BRANCH_EDIT,          // below MANAGER: only one's own branch, never to DELETED (INSUFICIENT_PERMISSIONS_MANAGER)
};

using Handler = Outcome (*)(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response);

struct Row {
    Kez_Command_Type type;
    Gate gate;
    Handler handler;
    bool quiet = false;  // frequent requests: no "Started processing" and "Finished processing" lines
};

// ---- helpers ------------------------------------------------------------------------------------------------------

const Kez_User *requester(Kez_Server *server, const Kez_Connection *connection) {
    return kez_user_db_get(server->user_db, connection->user_id);
}

bool is_admin(const Kez_User *user) { return user && user->data.role == Kez_User_Role::ADMIN; }

// Only the server's own machine may make the first administrator: 127.0.0.0/8, ::1, or IPv4 loopback mapped into
// IPv6.
bool peer_is_loopback(const std::string &host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// ---- inline handlers ----------------------------------------------------------------------------------------------

// A new server's first login makes its requester the administrator and gives it a first project.
Error add_first_user(Kez_Server *server, Kez_Connection *connection, const std::string &email) {
    if (!peer_is_loopback(connection->socket.host)) {
        kez_connection_log(*connection, Kez_Log_Level::WARN,
                           "No users yet, refusing to add [email:%] as Admin from %, the first login must come from "
                           "the server's own machine",
                           Escaped{email}, Escaped{connection->socket.host});
        return Error::USER_UNKNOWN;
    }
    Kez_Email_Check check = kez_is_valid_email(email);
    if (!check.valid) return Error::USER_INVALID_EMAIL;
    Kez_User_Data user{0, Kez_User_Role::ADMIN, email, std::string(check.local_part), 0};
    connection->user_id = 1;  // the first user acts for itself in the admin log
    kez_connection_log(*connection, Kez_Log_Level::INFO, "No users yet, adding [email:%] and promoting to Admin",
                       Escaped{email});
    Kez_Server_Add_User_Result added = kez_server_add_user(server, connection, user);
    if (added.error != Error::NONE) return added.error;
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Creating default project '%' for convenience",
                       FIRST_PROJECT_NAME);
    Kez_Project_Data project;
    project.name = FIRST_PROJECT_NAME;
    return kez_server_create_project(server, connection, project).error;
}

Outcome login_start(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    if (server->user_db.users.empty()) {
        Error error = add_first_user(server, connection, request.data.login_start.email);
        if (error != Error::NONE) return {error};
    }
    return {kez_server_login_start(server, connection, &request.data.login_start, &response.data.login_start)};
}

Outcome login(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    if (kez_server_stretch_password_on_worker(server, connection, request.id, request.data.login))
        return {.waits_for_workers = true};
    Error error = kez_server_login(server, connection, &request.data.login, &response.data.login);
    if (error != Error::NONE) {
        kez_connection_mark_as_untrusted(connection);
        return {error};
    }
    connection->full_cl_id = request.data.login.full_cl_id;
    kez_server_send_locks_notification(server, connection);
    return {};
}

Outcome logout(Kez_Server *, Kez_Connection *, Request &, Response &) { return {}; }

Outcome shutdown(Kez_Server *server, Kez_Connection *connection, Request &request, Response &) {
    const Kez_Shutdown_Request &body = request.data.shutdown;
    const Kez_User *user = requester(server, connection);
    kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                       body.restart ? "Server is being restarted by %" : "Server is being shutdown by %",
                       Escaped{user->data.username});
    server->shutdown_request.type = body.restart ? Kez_Server_Shutdown_Type::RESTART : Kez_Server_Shutdown_Type::SHUTDOWN;
    server->shutdown_request.abort_pending_requests = body.abort_pending_requests;
    kez_server_send_shutting_down_notification(server, connection);
    return {};
}

Outcome server_config(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    Kez_Server_Config_Request &body = request.data.server_config;
    Error error = Error::NONE;
    if (!body.is_reading) {
        Kez_Server_Config_Validity validity = kez_server_config_is_valid(body.config);
        error = validity.error;
        if (validity.is_valid) {
            // The hub assigns the port of a server it runs.
            if (kez_is_server_running_on_kez_hub(server->stats) && body.config.port != server->config.port) {
                kez_connection_log(*connection, Kez_Log_Level::WARN,
                                   "Tried to update server port from % to %, however this server is running on Kez "
                                   "Hub which handles port assignment. Ignoring the port change",
                                   Escaped{server->config.port}, Escaped{body.config.port});
                body.config.port = server->config.port;
            }
            if (kez_server_update_config(server, body.config)) {
                kez_connection_log(*connection, Kez_Log_Level::INFO, "Server config updated:\n%",
                                   kez_server_config_tprint(server->config));
                kez_server_save_config(server);
            }
        }
    }
    Kez_Server_Config &answer = response.data.server_config.config;
    answer = kez_server_config_copy(server->config);
    // What a hook runs, and where, may hold tokens: only an administrator sees it. The others get every hook with
    // its type, conditions and switch, so that counts and indexes stay the same.
    if (!is_admin(requester(server, connection))) {
        for (Kez_Hook &hook : answer.hooks) {
            hook.command.clear();
            hook.working_directory.clear();
        }
    }
    return {error};
}

Outcome maintenance(Kez_Server *server, Kez_Connection *, Request &request, Response &response) {
    Kez_Maintenance_Request &body = request.data.maintenance;
    Kez_Maintenance &task = server->maintenance;
    if (!kez_maintenance_is_running(task) && !body.purge_types.empty() && !body.has_been_processed) {
        task = kez_maintenance_create(server, body.age_in_seconds, body.purge_types);
    }
    body.has_been_processed = true;
    Kez_Maintenance_Response &answer = response.data.maintenance;
    answer.finished = !kez_maintenance_is_running(task);
    answer.purge_datas = task.purge_datas;
    return {Error::NONE, answer.finished};
}

Outcome firewall_edit(Kez_Server *server, Kez_Connection *connection, Request &request, Response &) {
    const Kez_Firewall_Edit_Request &body = request.data.firewall_edit;
    if (body.is_adding)
        return {body.to_whitelist
                    ? kez_server_add_whitelist(server, connection, body.ip)
                    : kez_server_add_blacklist(server, connection, body.ip, Kez_Blacklist_Reason::MANUALLY_ADDED)};
    return {body.to_whitelist ? kez_server_remove_whitelist(server, connection, body.ip)
                              : kez_server_remove_blacklist(server, connection, body.ip)};
}

Outcome firewall_get(Kez_Server *server, Kez_Connection *, Request &request, Response &response) {
    Error error = kez_server_get_firewall(server, &request.data.firewall_get, &response.data.firewall_get);
    return {error, response.data.firewall_get.finished};
}

Outcome bot_token_get(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return {kez_server_get_bot_token(server, connection, &request.data.bot_token_get, &response.data.bot_token_get)};
}

Outcome server_stats(Kez_Server *server, Kez_Connection *connection, Request &, Response &response) {
    return {kez_server_get_stats(server, connection, &response.data.server_stats)};
}

Outcome user_add(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    Kez_User_Data &user_data = request.data.user_add.user_data;
    user_data.id = 0;
    Kez_Server_Add_User_Result added = kez_server_add_user(server, connection, user_data);
    response.data.user_add.user_id = added.user_id;
    return {added.error};
}

Outcome user_edit(Kez_Server *server, Kez_Connection *connection, Request &request, Response &) {
    return {kez_server_edit_user(server, connection, request.data.user_edit.user_data)};
}

Outcome user_reset_password(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return {kez_server_reset_user_passwords(server, connection, &request.data.user_reset_password,
                                            &response.data.user_reset_password)};
}

Outcome project_add(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    Kez_Server_Created created = kez_server_create_project(server, connection, request.data.project_add.project);
    response.data.project_add.project_id = created.id;
    return {created.error};
}

Outcome project_edit(Kez_Server *server, Kez_Connection *connection, Request &request, Response &) {
    return {kez_server_edit_project(server, connection, request.data.project_edit.project)};
}

Outcome branch_add(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    const Kez_Branch_Add_Request &body = request.data.branch_add;
    Kez_Project *project = kez_server_get_project(*server, body.project_id);
    if (!project) return {Error::PROJECT_UNKNOWN_ID};
    if (kez_project_get_branch(*project, std::string_view(body.name))) return {Error::BRANCH_EXISTING_NAME};
    Kez_Server_Created created =
        kez_server_create_branch(server, connection, *project, body.name, body.root_cl_id, body.state, false);
    response.data.branch_add.branch_id = created.id;
    return {created.error};
}

Outcome branch_edit(Kez_Server *server, Kez_Connection *connection, Request &request, Response &) {
    return {kez_server_edit_branch(server, connection, request.data.branch_edit)};
}

Outcome stable_state_change(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return {kez_server_set_cl_stable_state(*server, server->project_db, *connection, request.data.stable_state_change,
                                           response.data.stable_state_change)};
}

Outcome build_flag_change(Kez_Server *server, Kez_Connection *connection, Request &request, Response &) {
    return {kez_server_set_build_flag(*server, server->project_db, *connection, request.data.build_flag_change)};
}

Outcome admin_log_sync(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return kez_server_sync_admin_log(server, connection, &request.data.admin_log_sync, &response.data.admin_log_sync);
}

Outcome project_sync(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return kez_server_sync_project(server, connection, &request.data.project_sync, &response.data.project_sync);
}

Outcome shelve_sync(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return kez_server_sync_shelve(server, connection, &request.data.shelve_sync, &response.data.shelve_sync);
}

Outcome hook_force_trigger(Kez_Server *server, Kez_Connection *connection, Request &request, Response &response) {
    return {kez_server_force_trigger_hook(server, connection, &request.data.hook_force_trigger,
                                          &response.data.hook_force_trigger)};
}

// ---- the table ----------------------------------------------------------------------------------------------------

using T = Kez_Command_Type;
constexpr Row ROWS[] = {
    {T::LOGIN_START, Gate::AUTHENTICATING, login_start},
    {T::LOGIN, Gate::AUTHENTICATING, login},
    {T::LOGOUT, Gate::NONE, logout},
    {T::SHUTDOWN, Gate::ADMIN, shutdown},
    {T::SERVER_CONFIG, Gate::CONFIG_WRITE, server_config},
    {T::MAINTENANCE, Gate::ADMIN, maintenance},
    {T::CHECK_INTEGRITY, Gate::ADMIN, kez_server_handle_check_integrity},
    {T::ADMIN_LOG_SYNC, Gate::NONE, admin_log_sync},
    {T::FIREWALL_EDIT, Gate::ADMIN, firewall_edit},
    {T::FIREWALL_GET, Gate::NONE, firewall_get},
    {T::BOT_TOKEN_GET, Gate::NONE, bot_token_get},  // its handler requires ADMIN
    {T::SERVER_STATS, Gate::NONE, server_stats, true},
    {T::USER_ADD, Gate::USER_ADMINISTRATION, user_add},
    {T::USER_EDIT, Gate::USER_ADMINISTRATION, user_edit},
    {T::USER_RESET_PASSWORD, Gate::NONE, user_reset_password},  // its handler checks each user
    {T::PROJECT_ADD, Gate::ADMIN, project_add},
    {T::PROJECT_EDIT, Gate::ADMIN, project_edit},
    {T::PROJECT_SYNC, Gate::NONE, project_sync},
    {T::BRANCH_ADD, Gate::NONE, branch_add},
    {T::BRANCH_EDIT, Gate::BRANCH_EDIT, branch_edit},
    {T::TAG_ADD, Gate::NONE, kez_server_handle_tag_add},
    {T::TAG_REMOVE, Gate::NONE, kez_server_handle_tag_remove},
    {T::STABLE_STATE_CHANGE, Gate::NONE, stable_state_change},
    {T::BUILD_FLAG_CHANGE, Gate::NONE, build_flag_change},
    {T::SYNC_COMMITTED_CL, Gate::NONE, kez_server_handle_sync_committed_cl},
    {T::QUERY_CLS, Gate::NONE, kez_server_handle_query_cls, true},
    {T::SHELVE_SYNC, Gate::NONE, shelve_sync},
    {T::GET_BEGIN, Gate::NONE, kez_server_handle_get_begin},
    {T::GET_UPDATE, Gate::NONE, kez_server_handle_get_update},
    {T::SHELVE_BEGIN, Gate::NONE, kez_server_handle_shelve_begin},
    {T::SHELVE_RENAMES, Gate::NONE, kez_server_handle_shelve_renames},
    {T::SHELVE_REVERTS, Gate::NONE, kez_server_handle_shelve_reverts},
    {T::SHELVE, Gate::NONE, kez_server_handle_shelve},
    {T::SHELVE_END, Gate::NONE, kez_server_handle_shelve_end},
    {T::SHELVE_ABORT, Gate::NONE, kez_server_handle_shelve_abort},
    {T::SHELF_REMOVE, Gate::NONE, kez_server_handle_shelf_remove},
    {T::COMMIT, Gate::NONE, kez_server_handle_commit},
    {T::UPLOAD_ASSET, Gate::NONE, kez_server_handle_upload_asset},
    {T::DOWNLOAD_ASSETS, Gate::NONE, kez_server_handle_download_assets},
    {T::LOCK_ASSETS, Gate::NONE, kez_server_handle_lock_assets},
    {T::UNLOCK_ASSETS, Gate::NONE, kez_server_handle_unlock_assets},
    {T::ASK_LOCK, Gate::NONE, kez_server_handle_ask_lock},
    {T::GIVE_LOCK, Gate::NONE, kez_server_handle_give_lock},
    {T::HOOK_FORCE_TRIGGER, Gate::NONE, hook_force_trigger},  // its handler checks the role
};

// The row of a type, or null for a type without one (0, gaps, anything beyond the table).
const Row *find_row(Kez_Command_Type type) {
    static const std::array<const Row *, 256> index = [] {
        std::array<const Row *, 256> rows{};
        for (const Row &row : ROWS) rows[static_cast<uint8_t>(row.type)] = &row;
        return rows;
    }();
    return index[static_cast<uint8_t>(type)];
}

// ---- the checks before a handler ----------------------------------------------------------------------------------

// Who is asking, by the connection's state. The login token's hash and the bot token are compared without an early
// exit; a user made inactive since logging in is treated as never logged in.
Error authenticate(Kez_Server *server, Kez_Connection *connection, const Request &request) {
    switch (connection->state) {
    case Kez_Connection_State::AUTHENTICATED: break;
    case Kez_Connection_State::AUTHENTICATING:
        return request.type == T::LOGIN_START || request.type == T::LOGIN ? Error::NONE : Error::NOT_LOGGED_IN;
    default: return Error::NOT_LOGGED_IN;
    }
    const Kez_Auth_Token &sent = request.auth_token;
    if (connection->user_id == KEZ_BOT_USER_ID) {
        const uint64_t bot_token = server->vault.bot_token;
        const uint64_t mismatch =
            (kez_bot_token_unjumble(sent.hash.a, sent.machine_id) ^ bot_token) | static_cast<uint64_t>(bot_token == 0);
        if (mismatch != 0) return Error::INVALID_BOT_TOKEN;
    } else {
        Kez_User_Auth *auth = kez_vault_get(server->vault, connection->user_id);
        const Kez_Auth_Token *token = auth ? kez_user_auth_get_token(*auth, sent.machine_id) : nullptr;
        if (!token || !kez_auth_hash_equal_constant_time(token->hash, sent.hash)) return Error::INVALID_AUTH_TOKEN;
        if (token->time_expires < timestamp_now()) return Error::EXPIRED_AUTH_TOKEN;
    }
    // A stored role byte of 0xFF reads as -1: inactive like INACTIVE itself.
    const Kez_User *user = requester(server, connection);
    if (user && user->data.role <= Kez_User_Role::INACTIVE) return Error::NOT_LOGGED_IN;
    return Error::NONE;
}

template <class T_>
bool any_negative(const std::vector<T_> &list, int64_t T_::*member) {
    return std::any_of(list.begin(), list.end(), [&](const T_ &item) { return item.*member < 0; });
}

// Counts, sizes and indexes a peer sends are never negative (the handlers would read before their lists), and lists
// that pair up by index are as long as each other. The pieces of an UPLOAD_ASSET are judged by its handler, which
// also ends the shelve they belong to; so is a hook's index, which names a hook or answers HOOK_UNKNOWN_ID whatever
// its sign.
bool has_negative_count(const Request &request) {
    const Kez_Command_Request_Data &data = request.data;
    switch (request.type) {
    case T::ADMIN_LOG_SYNC: return data.admin_log_sync.client_actions_count < 0;
    case T::CHECK_INTEGRITY: return data.check_integrity.num_cls_can_check < 0;
    case T::GET_BEGIN: return data.get_begin.num_transfers < 0;
    case T::GET_UPDATE: {
        // The i-th id names the i-th asset: lists of different lengths pair nothing reliably.
        const std::vector<int64_t> &ids = data.get_update.transfer_ids;
        return ids.size() != data.get_update.shelve_assets.size() ||
               std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id < 0; });
    }
    case T::SHELVE_BEGIN: {
        const Kez_Shelve_Begin_Request &body = data.shelve_begin;
        return body.num_renames < 0 || body.num_changes < 0 || body.num_reverts < 0;
    }
    case T::SHELVE: return any_negative(data.shelve.changes, &Kez_Asset_Change::size);
    case T::SHELF_REMOVE: return data.shelf_remove.total_num_asset_ids < 0;
    case T::LOCK_ASSETS: return data.lock_assets.current_index < 0;
    case T::UNLOCK_ASSETS: return data.unlock_assets.current_index < 0;
    default: return false;
    }
}

// The answer to a malformed request: the error its request names for a change it cannot take, else INTERNAL_ERROR.
Error malformed_request_error(Kez_Command_Type type) {
    return type == T::SHELVE ? Error::SHELVE_CANNOT_UPDATE : Error::INTERNAL_ERROR;
}

Error check_gate(Gate gate, Kez_Server *server, const Kez_Connection *connection, const Request &request) {
    const Kez_User *user = requester(server, connection);
    switch (gate) {
    case Gate::NONE: return Error::NONE;
    case Gate::AUTHENTICATING:
        return connection->state == Kez_Connection_State::AUTHENTICATING ? Error::NONE : Error::ALREADY_LOGGED_IN;
    case Gate::ADMIN: return is_admin(user) ? Error::NONE : Error::INSUFICIENT_PERMISSIONS_ADMIN;
    case Gate::CONFIG_WRITE:
        if (request.data.server_config.is_reading) return Error::NONE;
        if (!user) return Error::USER_UNKNOWN;
        return is_admin(user) ? Error::NONE : Error::INSUFICIENT_PERMISSIONS_ADMIN;
    case Gate::USER_ADMINISTRATION: {
        if (!user || user->data.role < Kez_User_Role::MANAGER) return Error::INSUFICIENT_PERMISSIONS_MANAGER;
        if (is_admin(user)) return Error::NONE;
        // Below ADMIN one acts only on users whose role, given or current, is not above one's own: otherwise a
        // MANAGER could take an administrator's account through its e-mail address.
        const Kez_User_Data &data =
            request.type == T::USER_ADD ? request.data.user_add.user_data : request.data.user_edit.user_data;
        if (data.role > user->data.role) return Error::INSUFICIENT_PERMISSIONS_ADMIN;
        if (request.type == T::USER_EDIT) {
            const Kez_User *target = kez_user_db_get(server->user_db, data.id);
            if (target && target->data.role > user->data.role) return Error::INSUFICIENT_PERMISSIONS_ADMIN;
        }
        return Error::NONE;
    }
    case Gate::BRANCH_EDIT: {
        // A deleted branch stays deleted, so below MANAGER one could otherwise end anyone's branch, the project's
        // `dev` included, for good. An unknown project or branch is left to the handler to name.
        if (user && user->data.role >= Kez_User_Role::MANAGER) return Error::NONE;
        const Kez_Branch_Edit_Request &body = request.data.branch_edit;
        Kez_Project *project = kez_server_get_project(*server, body.project_id);
        const Kez_Branch *branch = project ? kez_project_get_branch(*project, body.branch.id) : nullptr;
        if (!branch) return Error::NONE;
        const bool deletes =
            branch->data.state != Kez_Branch_State::DELETED && body.branch.state == Kez_Branch_State::DELETED;
        if (!user || deletes || branch->data.owner_id != connection->user_id)
            return Error::INSUFICIENT_PERMISSIONS_MANAGER;
        return Error::NONE;
    }
    }
    return Error::NONE;
}

// Whether the response's frame passes the largest message.
bool is_too_large(const Response &response) {
    return KEZ_NETWORK_MESSAGE_HEADER_SIZE + dv_bytes_needed(response) > KEZ_NETWORK_MESSAGE_MAX_SIZE;
}

} // namespace

void kez_server_dispatch_ahead(Kez_Server *server, Kez_Connection *client_connection) {
    Kez_Connection *connection = client_connection;
    const int64_t handed_over = kez_server_upload_handovers_at_head(connection);
    const int64_t end = std::min(connection->requests.count, KEZ_SERVER_UPLOADS_IN_FLIGHT);
    for (int64_t i = handed_over; i > 0 && i < end; i++) {
        Request &request = connection->requests.at(i);
        const Row *row = find_row(request.type);
        // A request that would be refused is answered at the head, in its turn.
        if (!row || request.type != T::UPLOAD_ASSET || authenticate(server, connection, request) != Error::NONE ||
            !kez_command_request_is_valid(request) || has_negative_count(request) ||
            check_gate(row->gate, server, connection, request) != Error::NONE)
            return;
        if (!kez_server_hand_over_upload_ahead(server, connection, request)) return;
        request.time_started_processing = monotonic_seconds();
        if (!row->quiet)
            kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Started processing % (%) - time waiting: %",
                               request.id, request.type,
                               kez_time_tprint(request.time_started_processing - request.time_created));
    }
}

void kez_server_handle_request(Kez_Server *server, Kez_Connection *client_connection) {
    Kez_Connection *connection = client_connection;
    Request *head = connection->requests.get_first();
    assert_and_break(head, "Dispatching from an empty request ring");
    if (!head) return;
    Request &request = *head;
    Response response;
    response.request_id = request.id;
    response.type = request.type;
    const Row *row = find_row(request.type);
    const bool quiet = row && row->quiet;

    if (request.time_started_processing == 0) {
        request.time_started_processing = monotonic_seconds();
        if (!quiet)
            kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Started processing % (%) - time waiting: %",
                               request.id, request.type,
                               kez_time_tprint(request.time_started_processing - request.time_created));
    }

    Outcome outcome{authenticate(server, connection, request)};
    bool malformed = false;
    if (outcome.error == Error::NONE && row) {
        if (!kez_command_request_is_valid(request) || has_negative_count(request)) {
            malformed = true;
            outcome.error = malformed_request_error(request.type);
        } else {
            outcome.error = check_gate(row->gate, server, connection, request);
        }
        if (outcome.error == Error::NONE) outcome = row->handler(server, connection, request, response);
    }
    // Answered when the worker pool's results are in, by the next dispatch of the same request.
    if (outcome.error == Error::NONE && outcome.waits_for_workers) {
        kez_command_reset(response);
        return;
    }
    if (outcome.error != Error::NONE) outcome.finished = true;
    response.error = outcome.error;

    // A paging mistake must never overrun the ring: an answer that would not fit one message is not sent.
    if (is_too_large(response)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "The answer to % (%) needs more than one message (% bytes); answering INTERNAL_ERROR instead",
                           request.id, request.type, KEZ_NETWORK_MESSAGE_MAX_SIZE);
        kez_command_reset(response);
        response = Response{};
        response.request_id = request.id;
        response.type = request.type;
        response.error = Error::INTERNAL_ERROR;
        outcome.finished = true;
    }
    if (response.error != Error::NONE) {
        kez_connection_log(*connection, Kez_Log_Level::DEBUG, "[FAIL] %: %", request.type, response.error);
        if (malformed || kez_server_should_error_disconnect_client(response.error))
            kez_connection_mark_as_untrusted(connection);
    }
    kez_connection_push_response(connection, &response);

    if (!outcome.finished) return;
    if (!quiet)
        kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Finished processing % (%) - time processing: %",
                           request.id, request.type, kez_time_tprint(monotonic_seconds() - request.time_started_processing));
    kez_command_reset(request);
    connection->requests.pop();
}
