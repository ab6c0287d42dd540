// The hub channel: a server started with -with_ipc is supervised by Kez Hub, a program of the same user on the same
// machine, over a pair of one-way shared-memory channels (Shm_Channel.h). The server reads the hub's requests from
// "/kez_server_<folder>" and writes its answers into "/kez_external_<folder>" (names normalised below); the hub uses
// them the other way round. The same endpoint serves the requesting side (a test hub here, the editor plug-in later).
//
// A frame's payload is one message: a 24-byte header (u32 version 1, u8 type REQUEST 0 / RESPONSE 1, 3 zero bytes,
// u64 message id numbered from 1 by its sender, s64 content_size), then the content.
// Content (little-endian, packed, by the record codec):
//   request    type u8, id u64, then for SET_STORAGE_LIMIT the s64 limit (9 or 17 bytes)
//   response   type u8, request_id u64, error u16, then for STATS and SET_STORAGE_LIMIT the 104-byte statistics
//              image (11 or 115 bytes)
// A statistics answer is thus a 139-byte message in a 155-byte frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"
#include "Shm_Channel/Shm_Channel.h"

struct Kez_Server;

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

// ---- messages ------------------------------------------------------------------------------------------------------

enum class Kez_IPC_Message_Type : uint8_t { REQUEST = 0, RESPONSE = 1 };
DV_ENUM(Kez_IPC_Message_Type, REQUEST, RESPONSE);

// Image 24, written and read as one block in front of every message's content.
struct Kez_IPC_Message_Header {
    uint32_t version = 1;  // written; not checked by the reader
    Kez_IPC_Message_Type type = Kez_IPC_Message_Type::REQUEST;
    std::array<uint8_t, 3> padding{};
    uint64_t id = 0;
    int64_t content_size = 0;
};
DV_RECORD(Kez_IPC_Message_Header, DV_MEMBER(version, "dv"), DV_MEMBER(type, "dv"), DV_MEMBER(padding, "dv"),
          DV_MEMBER(id, "dv"), DV_MEMBER(content_size, "dv"));
static_assert(sizeof(Kez_IPC_Message_Header) == 24 && offsetof(Kez_IPC_Message_Header, type) == 4 &&
              offsetof(Kez_IPC_Message_Header, id) == 8 && offsetof(Kez_IPC_Message_Header, content_size) == 16);
constexpr int64_t KEZ_IPC_MESSAGE_HEADER_SIZE = sizeof(Kez_IPC_Message_Header);
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Message_Header &header);
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Message_Header &header);

// One decoded message: its header, then the request or the response its type selects.
struct Kez_IPC_Message {
    Kez_IPC_Message_Header header;
    Kez_IPC_Request request;
    Kez_IPC_Response response;
};

// ---- the endpoint --------------------------------------------------------------------------------------------------

// Data bytes of the server's reader channel (the object is 256 bytes more).
constexpr int64_t KEZ_IPC_SERVER_CHANNEL_BYTES = 4096;
// Names that reach this length are cut to one byte less.
constexpr size_t KEZ_IPC_CHANNEL_NAME_MAX = SHM_CHANNEL_NAME_MAX;

// One endpoint: the channel it reads, the channel it writes (attached at the first send), and the scratch area in
// which outgoing messages are built (reserved once, reset after each send, so sending allocates nothing).
struct Kez_IPC {
    Read_Channel reader;
    Write_Channel writer;
    std::string reader_channel_name;
    std::string writer_channel_name;
    bool is_reader_open = false;
    bool is_writer_connected = false;
    std::vector<uint8_t> pool;
    uint64_t last_message_id = 0;
    uint64_t last_request_id = 0;  // the requesting side's request numbers
};

// A channel name as both sides use it: lower-cased (utf8_to_lower_unique), a leading '/', every later '/' made '_',
// cut to 254 bytes when it reaches 255.
std::string kez_ipc_normalize_channel_name(std::string_view name);

struct Kez_IPC_Channel_Names {
    std::string reader;
    std::string writer;
};
// The two channel names of a server folder (absolute, ending in '/'), normalised: the server reads
// "/kez_server_<folder>" and writes "/kez_external_<folder>"; with `is_server` false, the other way round.
Kez_IPC_Channel_Names kez_ipc_channel_names(std::string_view server_path, bool is_server);

// Opens an endpoint for a server folder with a 4,096-byte reader channel (kez_ipc_init).
bool kez_server_ipc_init(Kez_IPC *ipc, std::string_view server_path, bool is_server);
// Sets up the scratch area (`bytes` rounded up to a multiple of 4,096), normalises both names and creates the reader
// channel with `bytes` of data: "Opened reader channel %", or ERROR "Failed to open reader channel %" and false. The
// writer is attached later, at the first send.
bool kez_ipc_init(Kez_IPC *ipc, std::string_view reader_channel_name, std::string_view writer_channel_name,
                  int64_t bytes);
// Polls the reader once: true when `msg` holds one decoded message (which has then left the channel). Corrupt framing
// closes the reader for good ("Fatal error reading from channel %, closing it"); a bad message is logged, discarded
// and false.
bool kez_ipc_update(Kez_IPC *ipc, Kez_IPC_Message *msg);
// Sends an answer in a RESPONSE message, attaching the writer first when needed ("Couldn't connect to channel % to
// send message" and false when it cannot). False, silently, when the peer's channel is full.
bool kez_ipc_send(Kez_IPC *ipc, const Kez_IPC_Response &response);
// The requesting side's counterpart: numbers the request (++last_request_id) and sends it in a REQUEST message.
bool kez_ipc_send(Kez_IPC *ipc, Kez_IPC_Request &request);
// Numbers the message (++last_message_id), builds it in the scratch area and places it in the writer channel; a
// failed commit logs "Failed to write to channel %, closing it" and detaches the writer.
bool kez_ipc_send(Kez_IPC *ipc, Kez_IPC_Message &msg);
// Attaches the writer when it is not; true when attached.
bool kez_ipc_connect(Kez_IPC *ipc);
// Detaches the writer, if attached.
void kez_ipc_disconnect(Kez_IPC *ipc);
// Detaches the writer, releases the reader, drops both names and the scratch area.
void kez_ipc_deinit(Kez_IPC *ipc);

// Carries out one message from the hub: SHUTDOWN and RESTART (the pending shutdown replaced, SHUTTING_DOWN to every
// connection), STATS, SET_STORAGE_LIMIT; every REQUEST is answered (an unknown type with that type, NONE and no
// data); anything else is ignored.
void kez_server_handle_ipc(Kez_Server *server, const Kez_IPC_Message &msg);
