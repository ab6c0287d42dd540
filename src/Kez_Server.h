// The server record, its configuration (file `kez_server.cfg`, root "config") and its statistics, both stored member
// by member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
#include "Kez_Compression.h"
#include "Kez_Firewall.h"
#include "Kez_Hooks.h"
#include "Kez_Network.h"
#include "Kez_Storage_Stats.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Log.h"

// The hash state is held by value in the integrity check.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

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

// One running check of stored content (kez_project_check_integrity, Kez_Manifest.h). Started with the revision to
// check and the reading state the check carries from call to call; the server's integrity checks complete it. Whoever
// creates one gives it a buffer of KEZ_INTEGRITY_CHECK_BUFFER_SIZE bytes and a decompressor of 4 blocks of 64 KiB.
struct Kez_Server_Integrity_Check {
    Kez_Shelf_Id current_shelf_id;  // the revision to check; cl_revision 0: the changelist's current revision
    std::vector<uint8_t> buffer;    // chunk bytes read ahead
    int64_t buffer_offset = 0;      // first unread byte of `buffer`
    int64_t buffer_size = 0;        // unread bytes
    Kez_Decompressor decompressor;  // never reset: its stream runs on from entry to entry and from call to call
    XXH64_state_t hash_state{};     // the content checksum of the entry being read
    int64_t chunk = -1;             // index of the open chunk file, -1 for none
    File_Descriptor chunk_file;
    int64_t chunk_offset = 0;       // where the next entry is expected in the open chunk file
};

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

// The one server of a server run. Declared defaults: the configuration's own, the listening socket closed (handle -1).
struct Kez_Server {
    Kez_Server_Config config;   // the configuration with the command-line overrides applied
    Kez_Firewall firewall;      // allowed and blocked addresses, consulted on every accept
    Kez_Socket listen_socket;   // the listening TCP socket; handle -1 while it is not open
};
