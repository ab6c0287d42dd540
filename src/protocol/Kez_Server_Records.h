// The server's configuration and statistics: records the server keeps (the configuration is `kez_server.cfg`, see
// Kez_Server.h), sends in responses and a client mirrors (Kez_Client.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "App_Version/App_Version.h"
#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Hooks.h"
#include "Kez_Log.h"
#include "Kez_Storage_Stats.h"

enum class Kez_Check_Integrity_Condition : uint8_t { NEVER = 0, ON_VERSION_UPGRADE = 1 };
DV_ENUM(Kez_Check_Integrity_Condition, NEVER, ON_VERSION_UPGRADE);

struct Kez_Server_Config {
    uint64_t uid = 0;
    App_Version version;  // the program version that last ran on the folder
    std::string port;     // decimal text
    Kez_Check_Integrity_Condition check_integrity = Kez_Check_Integrity_Condition::ON_VERSION_UPGRADE;
    Kez_Log_Level log_level = Kez_Log_Level::INFO;
    bool firewall_enabled = true;
    bool use_ipv6 = false;
    int64_t storage_limit_bytes = 0;  // 0 or less: none
    int64_t storage_warning_free_bytes = 0;
    std::vector<Kez_Hook> hooks;
    bool hooks_enabled = true;

    friend bool operator==(const Kez_Server_Config &, const Kez_Server_Config &) = default;
};
DV_RECORD(Kez_Server_Config, DV_MEMBER(uid, "dv"), DV_MEMBER(version, "dv"), DV_MEMBER(port, "dv"),
          DV_MEMBER(check_integrity, "dv"), DV_MEMBER(log_level, "dv"), DV_MEMBER(firewall_enabled, "dv"),
          DV_MEMBER(use_ipv6, "dv"), DV_MEMBER(storage_limit_bytes, "dv"), DV_MEMBER(storage_warning_free_bytes, "dv"),
          DV_MEMBER(hooks, "dv"), DV_MEMBER(hooks_enabled, "dv"));

// All zero when the server record is created; -1 free and total bytes when the last disk query failed.
struct Kez_Server_Stats {
    Timestamp128 startup_time;
    int64_t process_id = 0;
    int64_t ram_current_bytes = 0;
    int64_t ram_peak_bytes = 0;
    int64_t memory_cache_bytes = 0;
    int64_t connections_current = 0;
    int64_t connections_peak = 0;
    int64_t users_current = 0;
    int64_t users_peak = 0;
    int64_t network_sent_bytes = 0;
    int64_t network_received_bytes = 0;
    int64_t storage_limit_bytes = 0;
    int64_t storage_free_bytes = 0;
    int64_t storage_total_bytes = 0;
    Kez_Storage_Stats storage_stats;

    friend bool operator==(const Kez_Server_Stats &, const Kez_Server_Stats &) = default;
};
DV_RECORD(Kez_Server_Stats, DV_MEMBER(startup_time, "dv"), DV_MEMBER(process_id, "dv"),
          DV_MEMBER(ram_current_bytes, "dv"), DV_MEMBER(ram_peak_bytes, "dv"), DV_MEMBER(memory_cache_bytes, "dv"),
          DV_MEMBER(connections_current, "dv"), DV_MEMBER(connections_peak, "dv"), DV_MEMBER(users_current, "dv"),
          DV_MEMBER(users_peak, "dv"), DV_MEMBER(network_sent_bytes, "dv"), DV_MEMBER(network_received_bytes, "dv"),
          DV_MEMBER(storage_limit_bytes, "dv"), DV_MEMBER(storage_free_bytes, "dv"),
          DV_MEMBER(storage_total_bytes, "dv"), DV_MEMBER(storage_stats, "dv"));

// " uid: %\n Version: %\n Port: %\n ..." and one line per hook.
std::string kez_server_config_tprint(const Kez_Server_Config &config);
