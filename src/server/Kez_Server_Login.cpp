// The server's side of logging in (LOGIN_START, LOGIN), the count of logged-in connections and users, the bot token
// request (BOT_TOKEN_GET) and the vault's file. See Kez_Server.h for the contracts and Kez_Vault.h for the
// credentials.
//
// A login runs in two requests on an AUTHENTICATING connection: LOGIN_START binds the connection to a user and says
// which credential to send; LOGIN checks it. Every check is made before anything changes, credentials are compared in
// constant time, and no credential, sent or stored, reaches a log line. Every wrong credential is counted against the
// peer's address (kez_server_register_failed_login).
#include <algorithm>
#include <optional>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_Serialization.h"
#include "Kez_Server.h"
#include "Kez_Server_Workers.h"
#include "Kez_Vault.h"
#include "Runtime/Log.h"
#include "mbedtls/Mbedtls_Bridge.h"

namespace {

// The network protocol this server speaks, and the oldest client version that speaks it; there is no newest.
constexpr uint32_t KEZ_SERVER_NET_VERSION = 6;
constexpr App_Version KEZ_SERVER_MIN_CLIENT_VERSION = {1, 1, 0, 1};
// The e-mail text that asks for the bot user, byte for byte.
constexpr std::string_view KEZ_BOT_LOGIN_EMAIL = "bot";

std::string vault_path(const Kez_Server &server) { return kez_server_get_path_talloc(server, KEZ_VAULT_FILE_NAME); }

// A stored role byte of 0xFF reads as -1: it counts as inactive like INACTIVE itself, never as a working role.
bool role_is_inactive(Kez_User_Role role) { return role <= Kez_User_Role::INACTIVE; }

// Which credential the client must send, LOGIN_START's last step. A user without a vault entry gets one, saved at
// once, and chooses a password.
Kez_Login_Type decide_login_type(Kez_Server *server, const Kez_User &user, uint64_t machine_id) {
    if (&user == &server->user_db.bot) return Kez_Login_Type::BOT_TOKEN;  // the bot has no vault entry
    Kez_User_Auth *auth = kez_vault_get(server->vault, user.data.id);
    if (!auth) {
        kez_vault_add(server->vault, user.data.id);
        kez_vault_save(server);
        return Kez_Login_Type::PASSWORD_WITH_CONFIRMATION;
    }
    if (kez_auth_hash_is_zero(auth->password_hash)) return Kez_Login_Type::PASSWORD_WITH_CONFIRMATION;
    const Kez_Auth_Token *token = kez_user_auth_get_token(*auth, machine_id);
    // A token expiring this very moment is still good.
    if (!token || timestamp_now() > token->time_expires) return Kez_Login_Type::PASSWORD;
    return Kez_Login_Type::TOKEN;
}

// Counts a connection that has just logged in, once.
void count_login(Kez_Server *server, Kez_Connection *connection, Kez_User &user) {
    Kez_Server_Stats &stats = server->stats;
    if (!connection->is_login_counted) {
        connection->is_login_counted = true;
        user.num_connections_logged_in++;
        stats.connections_current++;
        stats.connections_peak = std::max(stats.connections_peak, stats.connections_current);
        if (user.num_connections_logged_in == 1) {
            stats.users_current++;
            stats.users_peak = std::max(stats.users_peak, stats.users_current);
        }
    }
    connection->state = Kez_Connection_State::AUTHENTICATED;
    const int32_t others = user.num_connections_logged_in - 1;
    if (others == 0)
        kez_connection_log(*connection, Kez_Log_Level::INFO, "% authenticated", kez_username_tprint(&user));
    else
        kez_connection_log(*connection, Kez_Log_Level::INFO, "% authenticated (already authenticated on % other %)",
                           kez_username_tprint(&user), others, others == 1 ? "connection" : "connections");
}

} // namespace

Kez_Command_Error kez_server_login_start(Kez_Server *server, Kez_Connection *connection,
                                         const Kez_Login_Start_Request *request, Kez_Login_Start_Response *response) {
    // The version block goes out with every answer, so that a refused client can say what it would need.
    response->server_uid = server->config.uid;
    response->app_version = KEZ_VERSION;
    response->net_version = KEZ_SERVER_NET_VERSION;
    response->min_app_version = KEZ_SERVER_MIN_CLIENT_VERSION;
    response->max_app_version = {};

    Kez_User *user = nullptr;
    if (request->email == KEZ_BOT_LOGIN_EMAIL) {
        user = &server->user_db.bot;
        if (role_is_inactive(user->data.role)) return Kez_Command_Error::BOT_USER_DISABLED;
    } else {
        user = kez_user_db_get_by_email(server->user_db, request->email);
        if (!user) return Kez_Command_Error::USER_UNKNOWN;
        if (role_is_inactive(user->data.role)) return Kez_Command_Error::LOGIN_INVALID_USERNAME;
    }
    if (kez_get_net_version(request->app_version) != KEZ_SERVER_NET_VERSION)
        return Kez_Command_Error::INCOMPATIBLE_NETWORK_VERSION;

    connection->user_id = user->data.id;
    response->user_id = user->data.id;
    kez_connection_log(*connection, Kez_Log_Level::INFO, "% assigned to connection", kez_username_tprint(user));
    response->login_type = decide_login_type(server, *user, request->machine_id);
    return Kez_Command_Error::NONE;
}

namespace {

// LOGIN's checks and, once all have passed, its changes.
Kez_Command_Error login_with_credential(Kez_Server *server, Kez_Connection *connection,
                                        const Kez_Login_Request *request, Kez_Login_Response *response) {
    Kez_Vault &vault = server->vault;
    const bool is_bot = connection->user_id == KEZ_BOT_USER_ID;
    Kez_User_Auth *auth = kez_vault_get(vault, connection->user_id);
    if (!auth && request->hash_type != Kez_Login_Hash_Type::BOT_TOKEN) return Kez_Command_Error::USER_UNKNOWN;

    // Checks, by the credential sent. Nothing changes before all of them have passed.
    Kez_Auth_Token *token = nullptr;
    std::optional<Kez_Auth_Hash> password;
    switch (request->hash_type) {
    case Kez_Login_Hash_Type::TOKEN: {
        // The expiry is not tested: LOGIN_START sent an expired token to a password, and every later request is
        // refused once its token has expired.
        token = kez_user_auth_get_token(*auth, request->machine_id);
        if (!token || !kez_auth_hash_equal_constant_time(kez_server_rehash(request->hash), token->hash))
            return Kez_Command_Error::INVALID_AUTH_TOKEN;
        break;
    }
    case Kez_Login_Hash_Type::PASSWORD: {
        if (connection->stretched_password_request_id != 0) {
            // A worker stretched it for this request (kez_server_stretch_password_on_worker).
            password = connection->stretched_password;
            connection->stretched_password_request_id = 0;
            if (connection->stretched_password)
                mbedtls_platform_zeroize(&*connection->stretched_password, sizeof(Kez_Auth_Hash));
            connection->stretched_password.reset();
        } else {
            password = kez_vault_password_hash(request->hash, server->config.uid, connection->user_id);
        }
        if (!password) return Kez_Command_Error::INTERNAL_ERROR;
        // All zero: no password yet, and the one sent becomes it.
        const bool is_first = kez_auth_hash_is_zero(auth->password_hash);
        if (!is_first && !kez_auth_hash_equal_constant_time(*password, auth->password_hash))
            return Kez_Command_Error::LOGIN_INVALID_PASSWORD;
        break;
    }
    case Kez_Login_Hash_Type::BOT_TOKEN: {
        // Every part is taken whatever the others give: the comparison takes the same time wherever it fails.
        const uint64_t mismatch = (kez_bot_token_unjumble(request->hash.a, request->machine_id) ^ vault.bot_token) |
                                  static_cast<uint64_t>(vault.bot_token == 0) | static_cast<uint64_t>(!is_bot);
        if (mismatch != 0) return Kez_Command_Error::INVALID_BOT_TOKEN;
        break;
    }
    default: return Kez_Command_Error::INVALID_AUTH_TOKEN;
    }

    Kez_User *user = kez_user_db_get(server->user_db, connection->user_id);
    if (!user) return Kez_Command_Error::USER_UNKNOWN;
    // Made inactive since LOGIN_START.
    if (role_is_inactive(user->data.role))
        return is_bot ? Kez_Command_Error::BOT_USER_DISABLED : Kez_Command_Error::LOGIN_INVALID_USERNAME;

    *response = {};
    if (password) {
        std::optional<Kez_Auth_Token> raw = kez_vault_generate_token(request->machine_id);
        if (!raw) return Kez_Command_Error::INTERNAL_ERROR;
        if (kez_auth_hash_is_zero(auth->password_hash)) auth->password_hash = *password;
        Kez_Auth_Token stored = *raw;
        stored.hash = kez_server_rehash(raw->hash);
        kez_user_auth_add_or_replace_token(*auth, stored);
        kez_vault_save(server);
        response->new_token_hash = raw->hash;
        response->time_expires = raw->time_expires;
    } else if (token) {
        response->time_expires = token->time_expires;
    }
    count_login(server, connection, *user);
    return Kez_Command_Error::NONE;
}

} // namespace

Kez_Command_Error kez_server_login(Kez_Server *server, Kez_Connection *connection, const Kez_Login_Request *request,
                                   Kez_Login_Response *response) {
    const Kez_Command_Error error = login_with_credential(server, connection, request, response);
    // Every wrong credential counts against the peer's address, so that guessing ends on the firewall.
    if (error == Kez_Command_Error::INVALID_AUTH_TOKEN || error == Kez_Command_Error::LOGIN_INVALID_PASSWORD ||
        error == Kez_Command_Error::INVALID_BOT_TOKEN)
        kez_server_register_failed_login(server, connection);
    return error;
}

namespace {

// The stretch of one LOGIN's password on a worker: copies of what it needs in, the stored form out.
struct Password_Stretch_Task : Kez_Worker_Task {
    uint64_t request_id = 0;
    Kez_Auth_Hash sent{};
    uint64_t server_uid = 0;
    uint32_t user_id = 0;
    Kez_Auth_Hash stored{};
    int error = 0;

    ~Password_Stretch_Task() override {
        mbedtls_platform_zeroize(&sent, sizeof sent);
        mbedtls_platform_zeroize(&stored, sizeof stored);
    }
    void run() override { error = kez_vault_stretch_password(sent, server_uid, user_id, stored); }
    void apply(Kez_Server *, Kez_Connection *connection) override {
        connection->stretched_password_request_id = request_id;
        connection->stretched_password.reset();
        if (error == 0)
            connection->stretched_password = stored;
        else
            kez_vault_log_stretch_failure(error);
    }
};

} // namespace

bool kez_server_stretch_password_on_worker(Kez_Server *server, Kez_Connection *connection, uint64_t request_id,
                                           const Kez_Login_Request &request) {
    if (!server->workers || request.hash_type != Kez_Login_Hash_Type::PASSWORD) return false;
    if (connection->stretched_password_request_id == request_id) return false;
    auto task = std::make_unique<Password_Stretch_Task>();
    task->request_id = request_id;
    task->sent = request.hash;
    task->server_uid = server->config.uid;
    task->user_id = connection->user_id;
    kez_server_submit_worker_task(server, connection, std::move(task));
    return true;
}

void kez_server_undo_login_count(Kez_Server *server, Kez_Connection *connection) {
    if (!connection->is_login_counted) return;
    connection->is_login_counted = false;
    Kez_Server_Stats &stats = server->stats;
    stats.connections_current--;
    assert_and_break(stats.connections_current >= 0, "Connections count fell below 0 (%)", stats.connections_current);
    Kez_User *user = kez_user_db_get(server->user_db, connection->user_id);
    assert_and_break(user, "Counted connection of unknown user %", kez_user_id_tprint(connection->user_id));
    if (!user) return;
    assert_and_break(user->num_connections_logged_in > 0, "% had no counted connection",
                     kez_user_id_tprint(connection->user_id));
    user->num_connections_logged_in--;
    if (user->num_connections_logged_in == 0) {
        stats.users_current--;
        assert_and_break(stats.users_current >= 0, "Users count fell below 0 (%)", stats.users_current);
    }
}

Kez_Command_Error kez_server_get_bot_token(Kez_Server *server, Kez_Connection *connection,
                                           const Kez_Bot_Token_Get_Request *request,
                                           Kez_Bot_Token_Get_Response *response) {
    const Kez_User *requester = kez_user_db_get(server->user_db, connection->user_id);
    if (!requester || requester->data.role != Kez_User_Role::ADMIN)
        return Kez_Command_Error::INSUFICIENT_PERMISSIONS_ADMIN;
    Kez_Vault &vault = server->vault;
    if (request->generate || vault.bot_token == 0) {
        // The previous token stops working at once: bot connections fail their next request.
        const uint64_t bot_token = kez_vault_generate_bot_token();
        if (bot_token == 0) return Kez_Command_Error::INTERNAL_ERROR;
        vault.bot_token = bot_token;
        kez_vault_save(server);
    }
    response->bot_token = vault.bot_token;
    return Kez_Command_Error::NONE;
}

// ---- vault.db -------------------------------------------------------------------------------------------------------

namespace {

// The damage line of a vault that did not decode: where its bytes stop reading as the vault.
void log_vault_damage(const Dv_File &file, std::string_view path) {
    if (!kez_dv_binary_header_is_valid(file, path)) return;
    Kez_Vault probe;
    const bool whole = file.dv > VAULT_DV_WITHOUT_BOT_TOKEN ? kez_read_dv_binary_whole(file, path, probe)
                                                            : kez_read_dv_binary_array(file, path, probe.user_auths);
    if (whole) kez_log_damaged_file(path, file.offset, "two records hold the same user");
}

} // namespace

bool kez_vault_load(Kez_Server *server) {
    const std::string path = vault_path(*server);
    server->vault = {};
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    const bool missing = file.success && file.buffer.empty() && file.dv == KEZ_DATA_VERSION;
    if (missing) return true;

    // Anything else must be a whole vault: read as empty, it would hand every account to the first password sent,
    // and the next save would replace what a backup could still restore.
    bool readable = file.success && file.dv != 0 && file.dv_type == Dv_Type::BINARY;
    if (readable && file.dv <= VAULT_DV_WITHOUT_BOT_TOKEN)
        assert_and_break(file.dv == VAULT_DV_WITHOUT_BOT_TOKEN, "Unexpected data version % of %", file.dv, path);
    std::string_view body = std::string_view(file.buffer).substr(readable ? static_cast<size_t>(file.offset) : 0);
    if (!readable || !kez_vault_decode(body, file.dv, server->vault)) {
        if (file.success) log_vault_damage(file, path);
        kez_log(Kez_Log_Level::ERROR,
                "The credential vault % is damaged; restore it from a backup, or move it away to make every user "
                "choose a new password at the next login. Aborting server launch",
                path);
        return false;
    }
    if (file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        return kez_vault_save(server);
    }
    return true;
}

bool kez_vault_save(Kez_Server *server) {
    return kez_write_dv(vault_path(*server), server->vault, KEZ_FILE_MODE_SECRET);
}
