// The records a server started for the hub (Kez Hub) exchanges with it over its shared-memory channels: requests to
// shut down, restart, report statistics and set the storage limit, and their answers.
//
// Wire form (the content of a hub message, after its header; little-endian, packed):
//   request    type u8, id u64, then for SET_STORAGE_LIMIT the s64 limit (9 or 17 bytes)
//   response   type u8, request_id u64, error u16, then for STATS and SET_STORAGE_LIMIT the 104-byte statistics
//              image (11 or 115 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"

enum class Kez_IPC_Request_Type : uint8_t { SHUTDOWN = 0, RESTART = 1, STATS = 2, SET_STORAGE_LIMIT = 4 };
DV_ENUM(Kez_IPC_Request_Type, SHUTDOWN, RESTART, STATS, SET_STORAGE_LIMIT);

// DISK_WRITE_FAIL shares the value of UNKNOWN, as the hub reads it; the server answers NONE to every request.
enum class Kez_IPC_Request_Error : uint16_t { NONE = 0, UNKNOWN = 1, DISK_WRITE_FAIL = 1 };
DV_ENUM(Kez_IPC_Request_Error, NONE, UNKNOWN, DISK_WRITE_FAIL);

// The body of the requests and answers that carry nothing.
struct Kez_IPC_Void {};
DV_RECORD(Kez_IPC_Void);

// Image 8. A limit of 0 or less means none.
struct Kez_IPC_Set_Storage_Limit_Request {
    int64_t storage_limit_bytes = 0;
};
DV_RECORD(Kez_IPC_Set_Storage_Limit_Request, DV_MEMBER(storage_limit_bytes, "dv"));
static_assert(sizeof(Kez_IPC_Set_Storage_Limit_Request) == 8);

// Image 104: the server's figures as the hub shows them.
struct Kez_IPC_Stats_Response {
    Timestamp128 startup_time;
    int64_t process_id = 0;
    int64_t ram_current_bytes = 0;
    int64_t ram_peak_bytes = 0;
    int64_t connections_current = 0;
    int64_t connections_peak = 0;
    int64_t users_current = 0;
    int64_t users_peak = 0;
    int64_t storage_bytes = 0;
    int64_t storage_limit_bytes = 0;
    int64_t network_sent_bytes = 0;
    int64_t network_received_bytes = 0;
};
DV_RECORD(Kez_IPC_Stats_Response, DV_MEMBER(startup_time, "dv"), DV_MEMBER(process_id, "dv"),
          DV_MEMBER(ram_current_bytes, "dv"), DV_MEMBER(ram_peak_bytes, "dv"), DV_MEMBER(connections_current, "dv"),
          DV_MEMBER(connections_peak, "dv"), DV_MEMBER(users_current, "dv"), DV_MEMBER(users_peak, "dv"),
          DV_MEMBER(storage_bytes, "dv"), DV_MEMBER(storage_limit_bytes, "dv"), DV_MEMBER(network_sent_bytes, "dv"),
          DV_MEMBER(network_received_bytes, "dv"));
static_assert(sizeof(Kez_IPC_Stats_Response) == 104 && offsetof(Kez_IPC_Stats_Response, process_id) == 16 &&
              offsetof(Kez_IPC_Stats_Response, connections_current) == 40 &&
              offsetof(Kez_IPC_Stats_Response, storage_bytes) == 72 &&
              offsetof(Kez_IPC_Stats_Response, network_received_bytes) == 96);

struct Kez_IPC_Request_Data {
    Kez_IPC_Void shutdown;
    Kez_IPC_Void restart;
    Kez_IPC_Void stats;
    Kez_IPC_Set_Storage_Limit_Request set_storage_limit;
};
DV_UNION(Kez_IPC_Request_Data, DV_MEMBER(shutdown), DV_MEMBER(restart), DV_MEMBER(stats),
         DV_MEMBER(set_storage_limit));

struct Kez_IPC_Request {
    Kez_IPC_Request_Type type = Kez_IPC_Request_Type::SHUTDOWN;
    uint64_t id = 0;  // numbered 1, 2, ... by the requesting side
    Kez_IPC_Request_Data data;
};
DV_RECORD(Kez_IPC_Request, DV_MEMBER(type, "dv"), DV_MEMBER(id, "dv"), DV_MEMBER(data, "dv,union:type"));

// STATS and SET_STORAGE_LIMIT are both answered with the statistics.
struct Kez_IPC_Response_Data {
    Kez_IPC_Void shutdown;
    Kez_IPC_Void restart;
    Kez_IPC_Stats_Response stats;
    Kez_IPC_Stats_Response set_storage_limit;
};
DV_UNION(Kez_IPC_Response_Data, DV_MEMBER(shutdown), DV_MEMBER(restart), DV_MEMBER(stats),
         DV_MEMBER(set_storage_limit));

struct Kez_IPC_Response {
    Kez_IPC_Request_Type type = Kez_IPC_Request_Type::SHUTDOWN;
    uint64_t request_id = 0;
    Kez_IPC_Request_Error error = Kez_IPC_Request_Error::NONE;
    Kez_IPC_Response_Data data;
};
DV_RECORD(Kez_IPC_Response, DV_MEMBER(type, "dv"), DV_MEMBER(request_id, "dv"), DV_MEMBER(error, "dv"),
          DV_MEMBER(data, "dv,union:type"));

// The generic codecs of Dv_Binary.h (the hub channel encodes into a growing pool), instantiated once in Kez_IPC.cpp.
bool write_binary(std::vector<uint8_t> &pool, const Kez_IPC_Request &request);
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Request &request);
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Request &request);
int64_t dv_bytes_needed(const Kez_IPC_Request &request);

bool write_binary(std::vector<uint8_t> &pool, const Kez_IPC_Response &response);
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Response &response);
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Response &response);
int64_t dv_bytes_needed(const Kez_IPC_Response &response);

// True when the type (and a response's error) holds a named value. The server answers nothing to an invalid request.
bool kez_ipc_request_is_valid(const Kez_IPC_Request &request);
bool kez_ipc_response_is_valid(const Kez_IPC_Response &response);

// On one line, by the record rules of Kez_Utils.h (the union prints as "(union)").
std::string kez_struct_tprint(const Kez_IPC_Request &request);
std::string kez_struct_tprint(const Kez_IPC_Response &response);
std::string kez_struct_tprint(const Kez_IPC_Set_Storage_Limit_Request &body);
std::string kez_struct_tprint(const Kez_IPC_Stats_Response &body);
std::string kez_struct_tprint(const Kez_IPC_Void &body);
