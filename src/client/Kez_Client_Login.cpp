// Connecting and logging in (see Kez_Client.h).
//
// Credentials on the client: the saved login token is kept raw in kez_login.db (0600) and sent as it is in a TOKEN
// login; the connection carries kez_server_rehash of it, the form the server's vault keeps. A typed password exists
// only as its hash in the LOGIN request. None of them, in any form, goes into a log line.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Kez_Vault.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"
#include "mbedtls/Mbedtls_Bridge.h"

namespace {

// The seeds of the password hash. Fixed for good: a change makes every stored password unusable. They differ from
// the seeds of kez_server_rehash.
constexpr std::array<uint64_t, 4> KEZ_PASSWORD_SEEDS = {
    0x6b657a2d70772d61,  // "kez-pw-a"
    0x6b657a2d70772d62,
    0x6b657a2d70772d63,
    0x6b657a2d70772d64,
};
// Two equal seeds would give two equal words in every password hash, so all six pairs are
// compared.
static_assert(KEZ_PASSWORD_SEEDS[0] != KEZ_PASSWORD_SEEDS[1] && KEZ_PASSWORD_SEEDS[1] != KEZ_PASSWORD_SEEDS[2] &&
              KEZ_PASSWORD_SEEDS[2] != KEZ_PASSWORD_SEEDS[3] && KEZ_PASSWORD_SEEDS[0] != KEZ_PASSWORD_SEEDS[3] &&
              KEZ_PASSWORD_SEEDS[0] != KEZ_PASSWORD_SEEDS[2] && KEZ_PASSWORD_SEEDS[1] != KEZ_PASSWORD_SEEDS[3]);

// The e-mail that selects the bot login, byte for byte.
constexpr std::string_view KEZ_BOT_EMAIL = "bot";

// The longest wait between connection attempts, and the step it grows by with each failure.
constexpr double RECONNECT_STEP_SECONDS = 30;
// The wait is 30 s times the failure count until it meets this cap: 30, 60, 90 and so on, and 300
// from the tenth failure on.
constexpr double RECONNECT_MAX_SECONDS = 300;

bool is_bot_login(const Kez_Client &client) { return client.email == KEZ_BOT_EMAIL; }

// The saved login token of the client's server and e-mail; all zero without one.
Kez_Auth_Hash saved_token_hash(const Kez_Client &client) {
    // The lookup needs host, port and e-mail together, so a token saved for one server is not used
    // for another. The result is a copy that the caller has to wipe.
    const Kez_Login *login = kez_app_get_login(app, client.host, client.port, client.email);
    return login ? login->token_hash : Kez_Auth_Hash{};
}

// A plain memset on a variable about to go out of scope may be optimised away; the mbedtls call is
// made to survive that.
void wipe(Kez_Auth_Hash &hash) { mbedtls_platform_zeroize(&hash, sizeof hash); }

} // namespace

// Makes one connection attempt. With host, port or e-mail empty it logs and schedules nothing;
// with a built-in server that isn't running it only starts that server, and connecting takes
// another call.
void kez_client_connect(Kez_Client &client) {
    client.is_working = true;
    if (client.host.empty() || client.port.empty() || client.email.empty()) {
        kez_log(Kez_Log_Level::ERROR, "Missing some data to connect to a server, trying to connect with %|%:%",
                client.email.empty() ? std::string_view("bot") : std::string_view(client.email), client.host,
                client.port);
        return;
    }
    if (kez_client_has_built_in_server(client) && !kez_client_is_built_in_server_running(client)) {
        kez_client_start_built_in_server(client);
        return;
    }
    kez_client_drop_pending_login_requests(client);
    // A try of the command line's own is quiet about a failure: it says what it means once it is known.
    const bool is_retry = client.time_retry_connect != 0;
    // Cleared only after is_retry was read from it. An attempt that fails again gets a new time
    // from kez_client_retry_connect_if_due.
    client.time_retry_connect = 0;
    kez_connection_connect(&client.connection, client.host, client.port, client.email,
                           is_retry ? Kez_Log_Level::WARN : Kez_Log_Level::ERROR);
    // The clock and the flag are reset together for kez_client_check_first_answer, so an answer on
    // an earlier connection doesn't count for this one.
    client.time_connect_started = monotonic_seconds();
    client.is_connection_answered = false;
    // DISCONNECTED straight after the call means the attempt failed at once. Any other state
    // clears the failure count, although the server hasn't answered yet, so the next series of
    // waits starts at 30 s again.
    if (client.connection.state != Kez_Connection_State::DISCONNECTED) {
        client.time_can_reconnect = KEZ_CLIENT_NO_RECONNECT_TIME;
        client.times_failed_reconnection = 0;
    } else {
        kez_client_request_reconnect(client);
    }
}

// Only sets the time for the next attempt; it doesn't connect. The count goes up before it is
// multiplied, so the first failure waits 30 s and not 0.
void kez_client_request_reconnect(Kez_Client &client) {
    if (kez_client_has_built_in_server(client)) kez_client_start_built_in_server(client);
    client.times_failed_reconnection++;
    client.time_can_reconnect =
        monotonic_seconds() + std::min(RECONNECT_STEP_SECONDS * static_cast<double>(client.times_failed_reconnection),
                                       RECONNECT_MAX_SECONDS);
    client.is_working = true;
}

// Reads "answer seconds,first backoff,attempts" from the environment: "5,0.5,3" gives 5 s, 0.5 s
// and 3 attempts. The three are taken together or not at all; text that fails a check leaves all
// the defaults in place.
Kez_Client_Connect_Limits kez_client_connect_limits() {
    Kez_Client_Connect_Limits limits;
    const char *text = std::getenv(KEZ_TEST_CONNECT_LIMITS_VARIABLE);
    if (!text) return limits;
    char *end = nullptr;
    const long long answer = std::strtoll(text, &end, 10);
    if (*end != ',') return limits;
    const double backoff = std::strtod(end + 1, &end);
    if (*end != ',') return limits;
    const long long attempts = std::strtoll(end + 1, &end, 10);
    // The backoff test is written as a negated range so that NaN, which strtod accepts, is refused
    // too. A missing first number parses as 0 and fails answer < 1. At most 100 attempts keeps the
    // doubled wait finite.
    if (*end != '\0' || answer < 1 || !(backoff >= 0 && backoff <= 60) || attempts < 1 || attempts > 100) return limits;
    return {answer, backoff, attempts};
}

// Counts a failed attempt and either sets the time of the next one (true) or gives up (false).
// With a first backoff of 0.5 s and 3 attempts, the first failure waits 0.5 s, the second 1 s, and
// the third gives up.
bool kez_client_retry_unanswered(Kez_Client &client, std::string_view why) {
    const Kez_Client_Connect_Limits limits = kez_client_connect_limits();
    client.unanswered_attempts++;
    client.is_working = true;
    if (client.unanswered_attempts >= limits.attempts) {
        client.time_retry_connect = 0;
        kez_log(Kez_Log_Level::ERROR, "%; gave up after % attempts", why, limits.attempts);
        return false;
    }
    const int doublings = static_cast<int>(client.unanswered_attempts - 1);
    // ldexp(1.0, n) is 2 to the power n, so the first failure, with n = 0, waits exactly the first
    // backoff.
    const double wait = limits.first_backoff_seconds * std::ldexp(1.0, doublings);
    kez_log(Kez_Log_Level::WARN, "% (attempt % of %); connecting again in % s", why, client.unanswered_attempts,
            limits.attempts, wait);
    // Never 0, which means that no attempt waits.
    client.time_retry_connect = std::max(monotonic_seconds() + wait, 1e-9);
    return true;
}

// Can be called repeatedly: it does nothing until a scheduled time has passed and the connection
// is down.
void kez_client_retry_connect_if_due(Kez_Client &client) {
    if (client.time_retry_connect == 0 || client.connection.state != Kez_Connection_State::DISCONNECTED) return;
    if (monotonic_seconds() < client.time_retry_connect) return;
    kez_client_connect(client);
    if (client.connection.state == Kez_Connection_State::DISCONNECTED)
        kez_client_retry_unanswered(client, tprint("Couldn't connect to %:%", client.host, client.port));
}

// Ends an attempt that has stayed in CONNECTING or AUTHENTICATING for the whole answer time
// without a first answer. Once something has been answered, this limit no longer applies.
void kez_client_check_first_answer(Kez_Client &client) {
    const Kez_Connection_State state = client.connection.state;
    if (client.is_connection_answered ||
        (state != Kez_Connection_State::CONNECTING && state != Kez_Connection_State::AUTHENTICATING))
        return;
    const Kez_Client_Connect_Limits limits = kez_client_connect_limits();
    if (monotonic_seconds() - client.time_connect_started < static_cast<double>(limits.answer_seconds)) return;
    // Hanging up comes first because kez_client_retry_connect_if_due acts only on a DISCONNECTED
    // connection.
    kez_connection_disconnect(&client.connection);
    kez_client_retry_unanswered(client, tprint("The server did not answer in % s", limits.answer_seconds));
}

// The first of two login steps. It sends no credential; the response brings the user id and the
// kind of login the server wants.
void kez_client_login_start(Kez_Client &client) {
    if (client.email.empty()) return;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::LOGIN_START;
    request.data.login_start = {client.email, app->machine_id, KEZ_CLIENT_LOGIN_VERSION};
    kez_client_push_request(client, request);
}

// Picks the credential in a fixed order: the bot e-mail wins even over a given password, then a
// non-empty password, then the saved token.
void kez_client_login(Kez_Client &client, std::string_view password) {
    // The user id comes from the login start response, so no LOGIN goes out while it is still 0.
    if (client.connection.user_id == 0) return;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::LOGIN;
    Kez_Login_Request &login = request.data.login;
    login.machine_id = app->machine_id;
    login.full_cl_id = {client.workspace.project_id, client.workspace.branch_id, client.workspace.current_cl_id};
    if (is_bot_login(client)) {
        login.hash_type = Kez_Login_Hash_Type::BOT_TOKEN;
        // The bot token fills the first word and the rest stay zero;
        // kez_client_handle_login_response builds the same layout again.
        login.hash = {client.token, 0, 0, 0};
    } else if (!password.empty()) {
        login.hash_type = Kez_Login_Hash_Type::PASSWORD;
        login.hash = kez_client_hash_password(password);
    } else {
        login.hash_type = Kez_Login_Hash_Type::TOKEN;
        login.hash = saved_token_hash(client);
    }
    kez_client_push_request(client, request);
    // The request was moved on; its credential's bytes stay behind in this copy.
    wipe(request.data.login.hash);
}

// Runs XXH64 over the whole password once per seed, giving four 64-bit words. The result depends
// on the password and seeds alone, and the caller has to wipe it.
Kez_Auth_Hash kez_client_hash_password(std::string_view password) {
    std::array<uint64_t, 4> words{};
    for (size_t i = 0; i < words.size(); i++) words[i] = XXH64(password.data(), password.size(), KEZ_PASSWORD_SEEDS[i]);
    Kez_Auth_Hash hash = {words[0], words[1], words[2], words[3]};
    mbedtls_platform_zeroize(words.data(), sizeof words);
    return hash;
}

void kez_client_handle_login_start_response(Kez_Client &client, const Kez_Command_Request &,
                                            const Kez_Command_Response &response) {
    const Kez_Login_Start_Response &answer = response.data.login_start;
    if (kez_client_has_workspace(client)) {
        Kez_Workspace &workspace = client.workspace;
        // A server_uid of 0 means the workspace isn't tied to a server yet: it takes this server's
        // id and saves it. From then on a different id ends the connection, before the user id or
        // login state is touched.
        if (workspace.server_uid == 0) {
            workspace.server_uid = answer.server_uid;
            kez_workspace_save(workspace);
        } else if (workspace.server_uid != answer.server_uid) {
            kez_connection_log(client.connection, Kez_Log_Level::ERROR,
                               "Your workspace was setup with a server with a unique id (%) that doesn't match the "
                               "unique id of the server you connected to (%).\nThis is almost guaranteed to be an "
                               "error, so we're disconnecting to avoid corruption of your workspace.",
                               workspace.server_uid, answer.server_uid);
            kez_connection_disconnect(&client.connection);
            return;
        }
    }
    // Has to be set before the switch, since the TOKEN case calls kez_client_login, which returns
    // at once on a user id of 0.
    client.connection.user_id = answer.user_id;
    client.login_state = Kez_Login_State::NONE;
    switch (answer.login_type) {
    case Kez_Login_Type::PASSWORD_WITH_CONFIRMATION:
        client.login_state = Kez_Login_State::INPUT_AND_CONFIRM_PASSWORD;
        break;
    case Kez_Login_Type::PASSWORD: client.login_state = Kez_Login_State::INPUT_PASSWORD; break;
    case Kez_Login_Type::BOT_TOKEN: break;  // the command line's login step sends the bot token
    case Kez_Login_Type::TOKEN: {
        // This copy is only tested for zero; kez_client_login looks the token up again itself.
        // Without a saved token the user is asked for a password instead.
        Kez_Auth_Hash saved = saved_token_hash(client);
        if (!kez_auth_hash_is_zero(saved))
            kez_client_login(client, {});
        else
            client.login_state = Kez_Login_State::INPUT_PASSWORD;
        wipe(saved);
        break;
    }
    }
}

void kez_client_handle_login_response(Kez_Client &client, const Kez_Command_Request &request,
                                      const Kez_Command_Response &response) {
    const Kez_Login_Response &answer = response.data.login;
    Kez_Auth_Hash hash;
    // Goes by the credential that was actually sent, as recorded in the request.
    if (request.data.login.hash_type == Kez_Login_Hash_Type::BOT_TOKEN) {
        hash = {client.token, 0, 0, 0};
    } else {
        // A zero new token means the server issued none, so the saved one stays in use.
        if (kez_auth_hash_is_zero(answer.new_token_hash)) {
            hash = saved_token_hash(client);
        } else {
            hash = answer.new_token_hash;
            if (kez_app_add_login(app, {client.host, client.port, client.email, hash})) kez_app_save_login_db(app);
        }
        // Must follow the saving above: the login store needs the raw token, and a rehashed one
        // would be sent in the wrong form at the next TOKEN login.
        hash = kez_server_rehash(hash);
    }
    Kez_Connection &connection = client.connection;
    // The token is in place before the state becomes AUTHENTICATED, so code that sees that state
    // also finds the credential.
    connection.auth_token = {app->machine_id, hash, answer.time_expires};
    wipe(hash);
    connection.state = Kez_Connection_State::AUTHENTICATED;
    kez_connection_log_progress(connection, Kez_Log_Level::INFO, "Connected");
    if (kez_client_has_workspace(client) && client.workspace.auto_sync)
        kez_client_sync_admin_log(client, true, Kez_Client_Print_Mask{}, {}, 0);
}
