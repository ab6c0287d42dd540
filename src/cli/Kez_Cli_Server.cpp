// The `server` command: checks the server folder and the options, then starts the server in that folder; the tick
// loop runs it from then on.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "Kez_Cli.h"
#include "Kez_Server.h"
#include "Runtime/Ascii.h"

namespace {

bool is_directory(std::string_view path) {
    std::string terminated(path);
    struct stat status {};
    return stat(terminated.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string current_folder() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::optional<Kez_Log_Level> log_level_from_word(std::string_view word) {
    std::string lower = ascii_lower(word);
    if (lower == "debug") return Kez_Log_Level::DEBUG;
    if (lower == "info") return Kez_Log_Level::INFO;
    if (lower == "warning") return Kez_Log_Level::WARN;
    if (lower == "error") return Kez_Log_Level::ERROR;
    return std::nullopt;
}

std::optional<bool> optional_bool(std::span<const std::string_view> params, std::string_view option) {
    Kez_Cli_Bool_Param param = kez_cli_get_bool_param(params, option, false);
    if (!param.present) return std::nullopt;
    return param.value;
}

} // namespace

Kez_Cli_Result kez_cli_handle_server(std::vector<std::string_view> &params) {
    std::string_view usage = kez_cli_usage("server");
    std::string_view path_option = kez_cli_get_param(params, "-path", {}).value;
    std::string_view port = kez_cli_get_param(params, "-port", {}).value;
    bool allow_dv_upgrade = kez_cli_get_bool_param(params, "-allow_dv_upgrade", false).value;
    bool allow_non_empty_path = kez_cli_get_bool_param(params, "-allow_non_empty_path", false).value;
    std::optional<bool> use_ipv6 = optional_bool(params, "-use_ipv6");
    std::optional<bool> firewall_enabled = optional_bool(params, "-firewall_enabled");
    std::string_view log_level_word = kez_cli_get_param(params, "-log_level", {}).value;
    int64_t wait_seconds = kez_cli_get_int_param(params, "-wait", 0).value;
    int64_t storage_limit_bytes = kez_cli_get_int_param(params, "-storage_limit", 0).value;
    bool with_ipc = kez_cli_get_bool_param(params, "-with_ipc", false).value;

    std::string path;
    if (!path_option.empty()) {
        if (!is_directory(path_option)) return {Kez_Cli_Error::SERVER_PATH_NOT_DIRECTORY, usage};
        path = path_option;
    } else {
        path = current_folder() + "/";
        if (!kez_is_server(path)) return {Kez_Cli_Error::SERVER_INIT_REQUIRES_PATH, usage};
    }
    if (!port.empty() && !kez_is_valid_port(port)) return {Kez_Cli_Error::INVALID_PORT, usage};
    // '\' is an ordinary byte of a name on this platform: a folder whose name ends in one still gets its '/'.
    if (!path.ends_with('/')) path.push_back('/');
    // A first start stopped before its end (while it made the TLS key, say) left only its own traces; refusing them
    // would block every later start on the folder.
    bool resumes_first_start = false;
    if (!kez_is_server(path) && !allow_non_empty_path && !kez_cli_is_folder_empty(path)) {
        resumes_first_start = kez_server_folder_holds_unfinished_first_start(path);
        if (!resumes_first_start) return {Kez_Cli_Error::SERVER_INIT_DIRECTORY_NOT_EMPTY, usage};
    }

    std::optional<Kez_Log_Level> log_level;
    if (!log_level_word.empty()) {
        log_level = log_level_from_word(log_level_word);
        if (!log_level) return {Kez_Cli_Error::LOG_LEVEL_INVALID, usage};
    }

    Kez_Server_Init_Args args;
    args.port = port;
    args.path = path;
    args.use_ipv6 = use_ipv6;
    args.firewall_enabled = firewall_enabled;
    args.log_level = log_level;
    args.upgrade_permission = allow_dv_upgrade;
    args.logger_output = Kez_Logger_Output::CONSOLE;
    args.wait_seconds = static_cast<double>(wait_seconds);
    args.storage_limit_bytes = storage_limit_bytes;
    args.with_ipc = with_ipc;
    args.resumes_first_start = resumes_first_start;

    // Whatever the umask the server was started under, what it creates is its own: its configuration names the hook
    // commands it runs, and the repository is not for other users to read. A workspace's files, written by client
    // processes, keep the user's umask.
    umask(077);
    if (!kez_server_init(args)) {
        kez_server_deinit();
        return {Kez_Cli_Error::SERVER_INIT_FAILED, {}};
    }
    return {Kez_Cli_Error::NONE, usage};
}
