// Handlers of the workspace set-up commands (init, init-bot, switch-branch) and of the everyday workspace commands
// (get, get-latest, get-stable, changes, revert, commit).
//
// A handler only reads and checks its options, makes the workspace client of the current folder and queues one
// operation (init and init-bot save the connection settings and connect instead); the tick loop then connects, logs
// in, reconciles and runs the operation. What only the server's data can show (an unknown changelist, tag, project or
// branch) is reported by the queued steps.
//
// Credentials: the bot token typed for init-bot is kept only in its stored form (bound to this machine's id) and never
// printed; workspace.cfg, which holds it, is written owner-only.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Cli_Handler_Support.h"
#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Network.h"
#include "Kez_User.h"
#include "Kez_Vault.h"
#include "Kez_Workspace.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Cli_Error;
using kez_cli_handler::result;
using kez_cli_handler::option;
using kez_cli_handler::make_client;

// The current folder followed by '/', as the workspace client names its workspace.
std::string current_workspace_path() {
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to read the current folder (%)", std::string_view(strerror(errno)));
        kez_exit_process(1);
    }
    return tprint("%/", std::string_view(folder));
}

// Saves the connection settings, says so and starts connecting.
void save_and_connect(Kez_Client &client, const std::string &workspace_path, bool existed) {
    kez_workspace_save(client.workspace);
    if (existed) {
        kez_log(Kez_Log_Level::INFO, "Workspace already existed on %, setting its connection settings to %|%:%",
                workspace_path, Escaped{client.email}, Escaped{client.host}, Escaped{client.port});
    } else {
        kez_log(Kez_Log_Level::INFO, "Workspace created on % with connection settings %|%:%", workspace_path,
                Escaped{client.email}, Escaped{client.host}, Escaped{client.port});
    }
    kez_client_connect(client);
}

// A workspace changelist id option: a whole decimal number. Absent: `absent`, valid.
struct Ws_Cl_Option {
    bool valid = true;
    int64_t id = 0;
};
Ws_Cl_Option ws_cl_option(std::span<const std::string_view> params, int64_t absent) {
    const Kez_Cli_Int_Param value = kez_cli_get_int_param(params, "-ws_cl", absent);
    return {value.valid, value.value};
}

} // namespace

// ---- workspace set-up -----------------------------------------------------------------------------------------------

Kez_Cli_Result kez_cli_handle_init(std::vector<std::string_view> &params) {
    const std::string_view email = option(params, "-email");
    if (email.empty()) return result(Error::NO_EMAIL, "init");
    if (!kez_is_valid_email(email).valid) return result(Error::INVALID_EMAIL, "init");
    const Kez_Cli_Host_Param host = kez_cli_get_host_param(params, "-host", {}, "9000");
    if (host.host.empty()) return result(Error::NO_HOST, "init");
    if (host.port.empty() || !kez_is_valid_port(host.port)) return result(Error::INVALID_PORT, "init");
    const bool built_in_server = kez_cli_get_bool_param(params, "-built_in_server", false).value;

    const std::string workspace_path = current_workspace_path();
    const bool existed = kez_is_workspace(workspace_path);
    // The built-in server's folder will hold its vault and key: it is the owner's alone.
    if (!existed && built_in_server && !kez_create_private_directory(workspace_path + ".kez_server/")) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", workspace_path + ".kez_server/");
    }

    Error error = Error::NONE;
    Kez_Client *client = make_client(false, false, true, error, true);
    if (!client) return result(error, "init");
    // Another person's or another server's workspace is still re-pointed, but never silently.
    if (existed && !client->email.empty() &&
        (!ascii_equal_nocase(client->email, email) || !ascii_equal_nocase(client->host, host.host) ||
         client->port != host.port)) {
        kez_log(Kez_Log_Level::WARN,
                "This folder was the workspace of % on %:%; its connection settings now name % on %:%",
                Escaped{client->email}, Escaped{client->host}, Escaped{client->port}, Escaped{email},
                Escaped{host.host}, Escaped{host.port});
    }
    client->email = email;
    client->host = host.host;
    client->port = host.port;
    save_and_connect(*client, workspace_path, existed);
    return result(Error::NONE, "init");
}

Kez_Cli_Result kez_cli_handle_init_bot(std::vector<std::string_view> &params) {
    const std::string_view token_text = option(params, "-token");
    Kez_Bot_Token_Parse token;
    if (!token_text.empty()) {
        token = kez_to_bot_token(token_text);
        if (!token.success || token.bot_token == 0) return result(Error::INVALID_BOT_TOKEN, "init-bot");
    }

    const std::string workspace_path = current_workspace_path();
    const bool existed = kez_is_workspace(workspace_path);
    Error error = Error::NONE;
    Kez_Client *client = make_client(false, false, true, error, true);
    if (!client) return result(error, "init-bot");
    client->email = "bot";
    // The client keeps, and sends, the token bound to this machine's id.
    if (token.success) client->token = kez_bot_token_jumble(token.bot_token, app->machine_id);
    // Unlike init, the port is taken as given: only the host and port that were typed change.
    const Kez_Cli_Host_Param host = kez_cli_get_host_param(params, "-host", {}, "9000");
    if (!host.host.empty()) client->host = host.host;
    if (!host.port.empty()) client->port = host.port;
    // The settings changed above stay in memory only: nothing is saved without a token.
    if (client->token == 0) return result(Error::NO_BOT_TOKEN, "init-bot");
    save_and_connect(*client, workspace_path, existed);
    return result(Error::NONE, "init-bot");
}

Kez_Cli_Result kez_cli_handle_switch_branch(std::vector<std::string_view> &params) {
    const std::string_view project = option(params, "-project");
    const std::string_view branch = option(params, "-branch");
    if (project.empty() && branch.empty()) return result(Error::NO_ARGUMENTS, "switch-branch");
    if (project.empty()) return result(Error::NO_PROJECT_ID, "switch-branch");
    if (branch.empty()) return result(Error::NO_BRANCH_ID, "switch-branch");

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_switch_branch(*client, project, branch);
    return result(error, "switch-branch");
}

// ---- content and changelists ----------------------------------------------------------------------------------------

namespace {

// Queues the get of `cl` (a changelist id, a tag name, "latest" or "stable") in the workspace of the current folder.
Kez_Cli_Result queue_get(std::string_view cl) {
    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (!client) return result(error, "get");
    auto [branch, project] = kez_client_get_branch(*client);
    if (!branch || !project) return result(Error::NO_BRANCH_IN_WORKSPACE, "get");
    kez_client_queue_get(*client, project->data.id, branch->data.id, cl);
    return result(Error::NONE, "get");
}

} // namespace

Kez_Cli_Result kez_cli_handle_get(std::vector<std::string_view> &params) {
    const std::string_view cl = option(params, "-cl");
    if (cl.empty()) return result(Error::NO_CHANGELIST_ID, "get");
    return queue_get(cl);
}

Kez_Cli_Result kez_cli_handle_get_latest(std::vector<std::string_view> &) { return queue_get("latest"); }

Kez_Cli_Result kez_cli_handle_get_stable(std::vector<std::string_view> &) { return queue_get("stable"); }

Kez_Cli_Result kez_cli_handle_changes(std::vector<std::string_view> &params) {
    const Ws_Cl_Option ws_cl = ws_cl_option(params, -1);
    if (!ws_cl.valid) return result(Error::INVALID_WS_CL_ID, "changes");
    const int64_t file_limit = kez_cli_get_int_param(params, "-limit", -1).value;

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_changes(*client, ws_cl.id, file_limit);
    return result(error, "changes");
}

Kez_Cli_Result kez_cli_handle_revert(std::vector<std::string_view> &params) {
    const std::string_view text = option(params, "-ws_cl");
    if (text.empty()) return result(Error::MISSING_WS_CL_ID, "revert");
    // A number names one workspace changelist; "all" (any case) every one. -1 is not a way to say all.
    const Ws_Cl_Option number = ws_cl_option(params, -1);
    int64_t ws_cl_id = number.id;
    if (!number.valid || number.id == -1) {
        if (ascii_lower(text) != "all") return result(Error::INVALID_WS_CL_ID, "revert");
        ws_cl_id = -1;
    }
    const bool keep_locks = kez_cli_get_bool_param(params, "-keep_locks", false).value;

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_revert(*client, ws_cl_id, keep_locks);
    return result(error, "revert");
}

Kez_Cli_Result kez_cli_handle_commit(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "commit");
    if (option(params, "-ws_cl").empty()) return result(Error::NO_WS_CL_WITH_ID, "commit");
    const Ws_Cl_Option ws_cl = ws_cl_option(params, 0);
    if (!ws_cl.valid) return result(Error::INVALID_WS_CL_ID, "commit");
    const std::string_view message = option(params, "-message");
    const bool keep_locks = kez_cli_get_bool_param(params, "-keep_locks", false).value;

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_commit(*client, ws_cl.id, message, !keep_locks, 0, TIMESTAMP128_INVALID);
    return result(error, "commit");
}
