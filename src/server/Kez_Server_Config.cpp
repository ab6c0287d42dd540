// The server configuration: loading kez_server.cfg behind its data-version gate, saving, validating, applying a
// requested configuration and printing it (see Kez_Server.h).
#include <unistd.h>

#include <climits>

#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_File_Serialization.h"
#include "Kez_Server.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Runtime/Escape.h"

namespace {

// These are the standard 64-bit FNV-1a parameters. Changing either one makes the results differ
// from other FNV-1a implementations.
constexpr uint64_t FNV1A_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV1A_PRIME = 0x100000001b3ULL;
// Both the save and the whole-text check of a loaded file write the configuration under this root
// name, so the two have to keep sharing it.
constexpr std::string_view CONFIG_ROOT_NAME = "config";

// The first release of the current admin-log layout, and the first candidate of the 1.0 series.
constexpr App_Version VERSION_1_1_0 = {1, 1, 0, 0};
// Lower bound of the 1.0 range in kez_server_load_config; the upper bound, 1.1.0, is excluded.
constexpr App_Version VERSION_1_0_0_RC1 = {1, 0, 0, 1};

std::string config_path(const Kez_Server &server) { return kez_server_get_path_talloc(server, KEZ_SERVER_CFG); }

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps the final zero in place, so a truncated name is
    // still terminated. On failure the fixed word serves, since the uid seed also holds the path
    // and the time.
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

// "{low, high}": the time stamp in the generic record form.
std::string timestamp_record_tprint(Timestamp128 time) { return tprint("{%, %}", time.low, time.high); }

// "{major, minor, patch, rc}": a version in the generic record form.
std::string version_record_tprint(App_Version version) {
    return tprint("{%, %, %, %}", version.major, version.minor, version.patch, version.rc);
}

// The data-version gate on the file's header. Fails after its message; notes a data-version 8 upgrade.
bool pass_data_version_gate(Kez_Server *server, uint32_t dv, bool upgrade_permission, bool *dv_upgraded) {
    // The checks run from refusal to permission: too new, too old to upgrade, then upgradeable but
    // not allowed. Permission is therefore asked for only when granting it would help.
    if (dv > KEZ_DATA_VERSION) {
        kez_log(Kez_Log_Level::ERROR,
                "Aborting server launch at % since it has data version % which is newer than current Kez trying to "
                "open it (%), which could cause corruption. Please relaunch using the previous Kez version used or "
                "contact Kez support.",
                server->path, dv, KEZ_DATA_VERSION);
        return false;
    }
    // The list printed here indexes the table by data version minus one, so data version 2 reads
    // element 1. The table needs an element for each version up to and including the minimum.
    if (dv < KEZ_SERVER_MIN_DATA_VERSION) {
        kez_log(Kez_Log_Level::ERROR,
                "Aborting server launch at % which has data version %, which Kez % cannot upgrade from. Please "
                "launch the server with an earlier version before launching with this version:",
                server->path, dv, app_version_tprint(app->version));
        // INFO, not DEBUG: the console shows INFO until the configuration is read, and the administrator needs these.
        for (uint32_t old_dv = 2; old_dv <= KEZ_SERVER_MIN_DATA_VERSION; old_dv++)
            kez_log(Kez_Log_Level::INFO, "  data version %: %", old_dv,
                    version_record_tprint(KEZ_APP_VERSION_CAN_UPGRADE_FROM_DV[old_dv - 1]));
        kez_log(Kez_Log_Level::ERROR, "Sorry for the inconvenience but we don't want to keep legacy data formats "
                                      "poluting the core for too long.");
        return false;
    }
    if (dv < KEZ_DATA_VERSION && !upgrade_permission) {
        // The numbered placeholders let one argument appear several times: %1, the data version of
        // this executable, and %4, the executable name, are each used twice.
        kez_log(Kez_Log_Level::INFO,
                "Kez with data version %1 trying to startup a server on folder %2 which has data version %3.\n"
                "In order for this executable to be able to startup the server on this folder, you need to give it "
                "permission to upgrade.\n"
                "Upgrading will go through your whole repository and upgrade everything to the newer data version "
                "%1.\n"
                "To allow Kez to do this upgrade, please pass -allow_dv_upgrade argument, e.g.:\n"
                "  %4 server -allow_dv_upgrade true\n"
                "  %4 server -path <path> -allow_dv_upgrade true\n",
                KEZ_DATA_VERSION, server->path, dv, KEZ_EXECUTABLE_NAME);
        return false;
    }
    // An older version gets here only with permission. An equal version passes without touching
    // the caller's flag.
    if (dv < KEZ_DATA_VERSION) {
        kez_log(Kez_Log_Level::INFO, "Server upgrading from data version % to %", dv, KEZ_DATA_VERSION);
        *dv_upgraded = true;
    }
    return true;
}

// Each override applies when given and different; true when it changed the configuration.
template <class T>
bool apply_override(T *stored, const std::optional<T> &given) {
    // The test is for presence, not truth: a given false replaces a stored true, while an absent
    // value leaves the stored one alone.
    if (!given || *given == *stored) return false;
    *stored = *given;
    return true;
}

} // namespace

// Each byte is XORed in before the multiplication, the order that distinguishes FNV-1a from FNV-1.
// The product wraps modulo 2^64, and empty input returns the offset basis.
uint64_t kez_fnv1a_64(std::string_view bytes) {
    uint64_t hash = FNV1A_OFFSET_BASIS;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0x80 would otherwise be sign-extended and flip the
        // upper 56 bits of the hash too.
        hash ^= static_cast<uint8_t>(c);
        hash *= FNV1A_PRIME;
    }
    return hash;
}

// Works directly on server->config: read or create it, fill in the uid, apply the launch
// arguments, settle the version, then save once if anything changed. The ok flag is set only at
// the very end, whereas dv_upgraded and app_version_changed may already be set when a later step
// fails, so look at ok first.
Kez_Server_Load_Config_Result kez_server_load_config(Kez_Server *server, std::string_view port,
                                                     std::optional<bool> use_ipv6,
                                                     std::optional<bool> firewall_enabled,
                                                     std::optional<Kez_Log_Level> log_level, bool upgrade_permission) {
    Kez_Server_Load_Config_Result result;
    std::string path = config_path(*server);
    // A missing file counts as a successful read, so a first launch is not stopped here.
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return result;
    // An emptied file or one whose header was overwritten is damage, not a folder of some other data version.
    if (!kez_dv_header_is_valid(file, path)) return result;
    if (!pass_data_version_gate(server, file.dv, upgrade_permission, &result.dv_upgraded)) return result;

    Kez_Server_Config &config = server->config;
    bool needs_save = false;
    // With nothing after the header there is no stored configuration, and the other branch starts
    // a new one.
    if (file.offset < static_cast<int64_t>(file.buffer.size())) {
        int64_t offset = file.offset;
        // Decoding gets a local copy of the offset, so file.offset still marks the start of the
        // text for the check below.
        const bool decoded = read_text(file.buffer, offset, config);
        // A file of the current version is taken whole: one cut short or overwritten would start the server on
        // another port, or with a new uid, silently.
        if (file.dv >= KEZ_DATA_VERSION &&
            !kez_dv_text_is_whole(file, path, decoded,
                                  [&](String_Builder &sb) { write_text(sb, config, CONFIG_ROOT_NAME, 0); })) {
            // Drops whatever was decoded, so the server does not keep values from a rejected file.
            config = {};
            return result;
        }
        // A file of an older data version skips the whole-text check and only has to decode.
        if (!decoded) {
            kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %", path);
            return result;
        }
    } else {
        config.version = app->version;
        config.port = port.empty() ? std::string(KEZ_SERVER_DEFAULT_PORT) : std::string(port);
        needs_save = true;
    }

    // Zero means no uid yet. The hash of host, path and current time is saved, so later launches
    // find it nonzero and keep it, even if the folder moves to another host.
    if (config.uid == 0) {
        std::string seed = tprint("%|%|%", host_name(), server->path, timestamp_record_tprint(timestamp_now()));
        config.uid = kez_fnv1a_64(seed);
        needs_save = true;
    }

    needs_save |= apply_override(&config.use_ipv6, use_ipv6);
    needs_save |= apply_override(&config.firewall_enabled, firewall_enabled);
    needs_save |= apply_override(&config.log_level, log_level);
    // Set even when no override was given, because the level read from the file has to reach the
    // logger too. Messages from here on are filtered by it.
    server->logger_data.filter_level = config.log_level;
    // An empty port means none was requested: with "9000" stored, "" keeps it and "9001" replaces
    // it.
    if (!port.empty() && port != config.port) {
        config.port = port;
        needs_save = true;
    }

    App_Version running = app->version;
    if (config.version < running) {
        // Both flags must be computed before config.version is overwritten below. A stored 0.9.0
        // sets the first, 1.0.3 sets the second, and 1.1.0 sets neither.
        HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = config.version.major == 0;
        HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = config.version >= VERSION_1_0_0_RC1 && config.version < VERSION_1_1_0;
        kez_log(Kez_Log_Level::DEBUG, "Server upgrading version from % to %", app_version_tprint(config.version),
                app_version_tprint(running));
        config.version = running;
        result.app_version_changed = true;
        needs_save = true;
    } else if (config.version > running) {
        kez_log(Kez_Log_Level::WARN,
                "Server launched with version % but it was already launched with a newer version (%). Will allow "
                "load to continue as long as data versions are compatible.",
                app_version_tprint(running), app_version_tprint(config.version));
        // The older running version is recorded as well. If 1.1.0 opens a folder marked 1.2.0, the
        // folder becomes 1.1.0, and the next launch of 1.2.0 takes the upgrade branch.
        config.version = running;
        result.app_version_changed = true;
        needs_save = true;
    }

    // An unchanged configuration is not rewritten. When a save is needed and fails, the whole load
    // fails.
    if (needs_save && !kez_server_save_config(server)) {
        kez_log(Kez_Log_Level::DEBUG, "Failed to save %", path);
        return result;
    }
    result.ok = true;
    return result;
}

bool kez_server_save_config(Kez_Server *server) {
    return kez_write_dv(config_path(*server), server->config, CONFIG_ROOT_NAME);
}

// Only the port is examined; the other fields do not affect the result.
Kez_Server_Config_Validity kez_server_config_is_valid(const Kez_Server_Config &config) {
    if (kez_is_valid_port(std::string_view(config.port))) return {true, Kez_Command_Error::NONE};
    return {false, Kez_Command_Error::PORT_INVALID};
}

// Takes over the fields that differ and reports whether any did, leaving the saving to the caller.
// The uid and version are not taken from the request. A differing port or hooks is moved out, so
// the request should not be reused afterwards.
bool kez_server_update_config(Kez_Server *server, Kez_Server_Config &config) {
    Kez_Server_Config &current = server->config;
    bool updated = false;
    if (config.port != current.port) {
        current.port = std::move(config.port);
        // A moved-from string has an unspecified value; clearing it leaves the request definitely
        // empty.
        config.port.clear();
        updated = true;
    }
    auto copy_if_different = [&](auto &to, const auto &from) {
        if (to == from) return;
        to = from;
        updated = true;
    };
    copy_if_different(current.check_integrity, config.check_integrity);
    // Handled apart from the helper because the logger's filter has to change together with the
    // stored level.
    if (config.log_level != current.log_level) {
        current.log_level = config.log_level;
        server->logger_data.filter_level = config.log_level;
        updated = true;
    }
    copy_if_different(current.firewall_enabled, config.firewall_enabled);
    copy_if_different(current.use_ipv6, config.use_ipv6);
    copy_if_different(current.storage_limit_bytes, config.storage_limit_bytes);
    copy_if_different(current.storage_warning_free_bytes, config.storage_warning_free_bytes);
    copy_if_different(current.hooks_enabled, config.hooks_enabled);
    if (config.hooks != current.hooks) {
        current.hooks = std::move(config.hooks);
        config.hooks.clear();
        updated = true;
    }
    return updated;
}

Kez_Server_Config kez_server_config_copy(const Kez_Server_Config &config) { return config; }

// In server mode the new level takes effect at once and is then saved. If the save fails, it still
// holds for the running process.
void kez_app_set_log_level(Kez_App *the_app, Kez_Log_Level log_level) {
    switch (the_app->mode) {
    case Kez_Mode::CLI:
        // The workspace client's console level joins here with its logger.
        break;
    case Kez_Mode::SERVER: {
        Kez_Server *server = the_app->server;
        if (!server) break;
        // Set before the comparison below, so the filter follows the request even when the stored
        // level already matches and no save is needed.
        server->logger_data.filter_level = log_level;
        if (server->config.log_level == log_level) break;
        server->config.log_level = log_level;
        if (!kez_server_save_config(server))
            kez_log(Kez_Log_Level::ERROR, "Failed to save server config after changing the log level. This should not "
                                          "happen, are you sure there is disk space available?");
        break;
    }
    case Kez_Mode::GUI: break;
    }
}
