// What the command handlers share: the usage result, an option's value, and the workspace client a command runs.
#pragma once

#include <span>
#include <string_view>

#include "Kez_Cli.h"

namespace kez_cli_handler {

// The command's usage text with its error.
inline Kez_Cli_Result result(Kez_Cli_Error error, std::string_view command_word) {
    return {error, kez_cli_usage(command_word)};
}

// The value of an option; empty when it is absent or the last argument.
inline std::string_view option(std::span<const std::string_view> params, std::string_view name) {
    return kez_cli_get_param(params, name, {}).value;
}

// Makes the workspace client with the command's flags; its error (NO_WORKSPACE in a folder that is none and may not
// become one, COULDNT_CONNECT_TO_SERVER when it asked to connect and could not). Nothing is queued then.
inline Kez_Client *make_client(bool listen_to_filesystem, bool auto_connect, bool auto_sync, Kez_Cli_Error &error,
                               bool may_make_workspace = false) {
    const Kez_Cli_Client_Result made =
        kez_cli_create_client_from_workspace(listen_to_filesystem, auto_connect, auto_sync, may_make_workspace);
    error = made.error;
    return error == Kez_Cli_Error::NONE ? made.client : nullptr;
}

} // namespace kez_cli_handler
