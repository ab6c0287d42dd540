/*
 * Turns a server configuration into readable text, one line per setting followed by one per hook,
 * with the port and the hooks' command and directory passed through Escaped.
 */
#include "Kez_Server_Records.h"

#include "Runtime/Escape.h"
#include "Runtime/Format.h"

namespace {

std::string_view log_level_text(Kez_Log_Level level) {
    switch (level) {
    case Kez_Log_Level::DEBUG: return "Debug";
    case Kez_Log_Level::INFO: return "Info";
    case Kez_Log_Level::WARN: return "Warning";
    case Kez_Log_Level::ERROR: return "Error";
    }
    // Reached only by a value outside the four levels, which yields empty text.
    return {};
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

} // namespace

std::string kez_server_config_tprint(const Kez_Server_Config &config) {
    String_Builder sb;
    // Arguments fill the % marks in order, so both must change together. The two storage settings
    // are not printed, and any integrity condition but NEVER reads "On Version Upgrade".
    sb.print(" uid: %\n Version: %\n Port: %\n Check Integrity: %\n Log Level: %\n Firewall Enabled: %\n Use IPv6: %\n "
             "Hooks: % (%)\n",
             config.uid, app_version_tprint(config.version), Escaped{config.port},
             config.check_integrity == Kez_Check_Integrity_Condition::NEVER ? "Never" : "On Version Upgrade",
             log_level_text(config.log_level), bool_text(config.firewall_enabled), bool_text(config.use_ipv6),
             bool_text(config.hooks_enabled), config.hooks.size());
    for (const Kez_Hook &hook : config.hooks)
        sb.print("  [%] command: %, working_directory: %, enabled: %\n", kez_hook_name(hook.type),
                 Escaped{hook.command}, Escaped{hook.working_directory}, bool_text(hook.enabled));
    return std::string(sb.view());
}
