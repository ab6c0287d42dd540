// Handlers of the lock commands (lock, unlock, lock-list) and of diff.
//
// A handler only reads and checks its options, makes the workspace client and queues one operation; the tick loop
// connects, logs in, reconciles and runs it. Whatever only the server's data can show (an unknown file, user or
// revision, missing rights) is left to the queued steps, and the server checks every lock request's rights again.
#include <string>
#include <vector>

#include "Kez_Cli.h"
#include "Kez_Cli_Handler_Support.h"
#include "Kez_Client.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Cli_Error;
using kez_cli_handler::result;
using kez_cli_handler::make_client;

// At most this many "-rev"/"-cl" arguments: one for each side of the comparison.
constexpr size_t DIFF_MAX_ARGS = 2;

} // namespace

Kez_Cli_Result kez_cli_handle_lock(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_FILE_PATHS, "lock");
    const std::string_view give = kez_cli_get_param_trim(params, "-give", {}).value;
    const bool force = kez_cli_get_bool_param_trim(params, "-force", false).value;
    if (params.empty()) return result(Error::NO_FILE_PATHS, "lock");
    Error error = Error::NONE;
    if (Kez_Client *client = make_client(true, true, true, error)) {
        kez_client_queue_request_lock(*client, params, give,
                                      force ? Kez_Lock_Request_Type::FORCE_GIVE : Kez_Lock_Request_Type::MANUAL);
    }
    return result(error, "lock");
}

Kez_Cli_Result kez_cli_handle_unlock(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_FILE_PATHS, "unlock");
    const bool force = kez_cli_get_bool_param_trim(params, "-force", false).value;
    // Without paths and without force there is nothing to ask.
    if (params.empty() && !force) return result(Error::NO_FILE_PATHS, "unlock");
    Error error = Error::NONE;
    if (Kez_Client *client = make_client(true, true, true, error))
        kez_client_queue_request_unlock(*client, params, force);
    return result(error, "unlock");
}

Kez_Cli_Result kez_cli_handle_lock_list(std::vector<std::string_view> &params) {
    const std::string_view user = kez_cli_get_param(params, "-user", {}).value;
    Error error = Error::NONE;
    if (Kez_Client *client = make_client(true, true, true, error)) kez_client_queue_lock_list(*client, user);
    return result(error, "lock-list");
}

Kez_Cli_Result kez_cli_handle_diff(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "diff");
    const std::string_view file = kez_cli_get_param_trim(params, "-file", {}).value;
    if (file.empty()) return result(Error::NO_FILE_PATHS, "diff");
    if (file.ends_with('/') || file.ends_with('\\')) {
        kez_app_note_failure(2);  // a wrong command line, not a failed diff
        kez_log(Kez_Log_Level::ERROR, "Cannot diff directories");
        return result(Error::NONE, "diff");
    }
    std::vector<Kez_Diff_Cli_Arg> args;
    for (size_t i = 0; i < params.size(); i += 2) {
        if (args.size() == DIFF_MAX_ARGS) {
            kez_log(Kez_Log_Level::WARN,
                    "Received too many arguments, diff command can only receive up to 2 -rev or -cl arguments, "
                    "ignoring the extra ones");
            break;
        }
        const std::string_view name = params[i];
        if (i + 1 == params.size()) {
            kez_app_note_failure(2);
            kez_log(Kez_Log_Level::ERROR, "Found argument '%' without any value for it, aborting", name);
            return result(Error::NONE, "diff");
        }
        if (name == "-cl") {
            args.push_back({Kez_Diff_Cli_Arg_Type::CHANGELIST, std::string(params[i + 1])});
        } else if (name == "-rev") {
            args.push_back({Kez_Diff_Cli_Arg_Type::REVISION, std::string(params[i + 1])});
        } else {
            kez_log(Kez_Log_Level::ERROR, "Found invalid argument %", name);
            return result(Error::EXPECTED_REV_OR_CL, "diff");
        }
    }
    Error error = Error::NONE;
    if (Kez_Client *client = make_client(true, true, true, error)) kez_client_queue_diff_cli(*client, file, args);
    return result(error, "diff");
}
