// The user administration requests on the server: USER_ADD, USER_EDIT and USER_RESET_PASSWORD (see Kez_Server.h).
//
// The dispatcher has checked the requester's role for USER_ADD and USER_EDIT; USER_RESET_PASSWORD checks it here.
// Each handler checks everything before it changes anything; a change is saved at once (user.db or vault.db),
// recorded in the admin log as actions by the requesting connection's user and announced to the other connections.
// Failed saves are logged by the savers and not reported to the requester: the change stands in memory.
//
// Addresses and names are bounded so that every USER_ADD or USER_EDIT action fits one ADMIN_LOG_SYNC page with room
// to spare; an action that never fits would stall every client's sync behind it.
#include <string>
#include <utility>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "Kez_Vault.h"
#include "Runtime/Ascii.h"
#include "Runtime/Log.h"

namespace {

constexpr size_t KEZ_USER_EMAIL_MAX_BYTES = 254;
constexpr size_t KEZ_USER_USERNAME_MAX_BYTES = 128;
// The bot user's name, and the one it takes when the first user is called that (ASCII case ignored).
constexpr std::string_view KEZ_BOT_USERNAME = "bot";
constexpr std::string_view KEZ_BOT_USERNAME_TAKEN = "bot_1";

bool email_is_acceptable(std::string_view email) {
    return email.size() <= KEZ_USER_EMAIL_MAX_BYTES && kez_is_valid_email(email).valid;
}

// Appends the actions by the connection's user and tells the other connections.
void record_actions(Kez_Server *server, Kez_Connection *connection, std::vector<Kez_Admin_Action> actions) {
    kez_admin_log_write(server->admin_log, std::move(actions));
    kez_server_send_admin_log_changed_notification(server, connection);
}

Kez_Admin_Action user_action(Kez_Connection *connection, Kez_Admin_Action_Type type, const Kez_User_Data &data) {
    Kez_Admin_Action action = kez_admin_action(connection->user_id, type);
    (type == Kez_Admin_Action_Type::USER_ADD ? action.data.user_add : action.data.user_edit) = data;
    return action;
}

} // namespace

Kez_Server_Add_User_Result kez_server_add_user(Kez_Server *server, Kez_Connection *connection,
                                               const Kez_User_Data &user_data) {
    Kez_User_Db &db = server->user_db;
    if (!email_is_acceptable(user_data.email)) return {Kez_Command_Error::USER_INVALID_EMAIL};
    if (user_data.username.size() > KEZ_USER_USERNAME_MAX_BYTES) return {Kez_Command_Error::USER_INVALID_USERNAME};
    if (kez_user_db_get_by_email(db, user_data.email)) return {Kez_Command_Error::USER_EMAIL_ALREADY_EXISTS};
    if (!user_data.username.empty() && kez_user_db_get_by_username(db, user_data.username))
        return {Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS};

    // The first user comes with the bot user.
    const bool adds_bot = db.users.empty();
    if (adds_bot) {
        const bool name_taken = ascii_equal_nocase(user_data.username, KEZ_BOT_USERNAME);
        db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "",
                       std::string(name_taken ? KEZ_BOT_USERNAME_TAKEN : KEZ_BOT_USERNAME), 0};
    }
    Kez_User_Data record = user_data;
    record.id = static_cast<uint32_t>(db.users.size() + 1);
    kez_user_db_add(db, record);
    kez_user_db_save(db, server->path);

    std::vector<Kez_Admin_Action> actions;
    actions.push_back(user_action(connection, Kez_Admin_Action_Type::USER_ADD, record));
    if (adds_bot) actions.push_back(user_action(connection, Kez_Admin_Action_Type::USER_ADD, db.bot.data));
    record_actions(server, connection, std::move(actions));
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Added %", record);
    return {Kez_Command_Error::NONE, record.id};
}

Kez_Command_Error kez_server_edit_user(Kez_Server *server, Kez_Connection *connection,
                                       const Kez_User_Data &user_data) {
    Kez_User_Db &db = server->user_db;
    Kez_User *target = kez_user_db_get(db, user_data.id);
    if (!target) return Kez_Command_Error::USER_UNKNOWN;
    const bool is_bot = target == &db.bot;
    // Only the bot user goes without an address.
    if (user_data.email.empty() ? !is_bot : !email_is_acceptable(user_data.email))
        return Kez_Command_Error::USER_INVALID_EMAIL;
    if (user_data.username.size() > KEZ_USER_USERNAME_MAX_BYTES) return Kez_Command_Error::USER_INVALID_USERNAME;
    // The look-ups ignore ASCII case and may find the target itself: a change of case alone is refused too.
    if (user_data.email != target->data.email && kez_user_db_get_by_email(db, user_data.email))
        return Kez_Command_Error::USER_EMAIL_ALREADY_EXISTS;
    if (!user_data.username.empty() && user_data.username != target->data.username &&
        kez_user_db_get_by_username(db, user_data.username))
        return Kez_Command_Error::USER_USERNAME_ALREADY_EXISTS;
    if (target->data.role == Kez_User_Role::ADMIN && user_data.role != Kez_User_Role::ADMIN &&
        kez_user_db_get_num_active_admins(db) == 1)
        return Kez_Command_Error::USER_REQUIRE_ONE_ADMIN;

    const std::string before = kez_user_data_tprint(target->data);
    const uint32_t id = target->data.id;
    target->data = user_data;
    target->data.id = id;
    kez_user_db_save(db, server->path);

    kez_admin_log_write(server->admin_log, {user_action(connection, Kez_Admin_Action_Type::USER_EDIT, target->data)});
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Edited % to %", before, target->data);
    kez_server_send_admin_log_changed_notification(server, connection);
    return Kez_Command_Error::NONE;
}

Kez_Command_Error kez_server_reset_user_passwords(Kez_Server *server, Kez_Connection *connection,
                                                  const Kez_User_Reset_Password_Request *request,
                                                  Kez_User_Reset_Password_Response *response) {
    Kez_User_Db &db = server->user_db;
    const Kez_User *requester = kez_user_db_get(db, connection->user_id);
    if (!requester || requester->data.role <= Kez_User_Role::BOT)
        return Kez_Command_Error::INSUFICIENT_PERMISSIONS_MANAGER;

    response->failed_user_ids.reserve(request->user_ids.size());
    std::vector<Kez_Admin_Action> actions;
    for (const uint32_t user_id : request->user_ids) {
        const Kez_User *target = kez_user_db_get(db, user_id);
        if (!target) {
            response->failed_user_ids.push_back(user_id);
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Asked to reset password for %, but this user doesn't exist", kez_user_id_tprint(user_id));
            continue;
        }
        if (requester->data.role != Kez_User_Role::ADMIN && requester->data.role < target->data.role) {
            response->failed_user_ids.push_back(user_id);
            kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                               "Asked to reset password for %, but this user has role % and the requester has %",
                               kez_user_id_tprint(user_id), kez_user_role_tprint(target->data.role),
                               kez_user_role_tprint(requester->data.role));
            continue;
        }
        // Nothing to clear for a user who never started a login, nor for the bot user.
        Kez_User_Auth *auth = kez_vault_get(server->vault, user_id);
        if (!auth) continue;
        auth->tokens.clear();
        auth->password_hash = {};
        kez_connection_log(*connection, Kez_Log_Level::INFO, "Reset password for %", kez_user_id_tprint(user_id));
        Kez_Admin_Action action = kez_admin_action(connection->user_id, Kez_Admin_Action_Type::USER_RESET_PASSWORD);
        action.data.user_reset_password = user_id;
        actions.push_back(std::move(action));
    }
    if (!actions.empty()) {
        kez_vault_save(server);
        record_actions(server, connection, std::move(actions));
    }
    return Kez_Command_Error::NONE;
}
