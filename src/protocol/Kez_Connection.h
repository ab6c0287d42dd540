// Connections: one client-server conversation each (a socket under TLS with its byte rings, a state, the user behind
// it, the requests awaiting their turn or their answer, a backlog of notifications, traffic figures) and the work in
// progress on it (shelves, shelf removals, the get, changelist syncs), which lives and ends with the connection.
//
// Sending never blocks and never copies a frame: every push encodes its frame in place at the outgoing ring's write
// position, which needs KEZ_NETWORK_MESSAGE_MAX_SIZE bytes of contiguous free space there; callers test first
// (kez_connection_can_push_request, kez_connection_can_push_network_message) and keep what cannot go yet. A message
// that does not fit in one frame is never sent cut short: its push writes nothing and logs an ERROR.
//
// States, in this order (a state at least AUTHENTICATING is one of the last three):
//   DISCONNECTED    no socket, or the conversation has ended
//   CONNECTING      TCP connected, TLS handshake under way
//   AUTHENTICATING  handshake done; only LOGIN_START and LOGIN may pass
//   AUTHENTICATED   the user is logged in; every request may pass
//   UNTRUSTED       the server has given up on the peer and closes it at `close_connection_time`
// The time limits of the first states and the closing of untrusted connections belong to the server's tick.
//
// The request ring holds 256 requests (on the server, 4 until the peer has logged in). On a server: those received and not yet finished, oldest first. On a client:
// those sent and not yet answered, oldest first (the server answers a connection's requests in order). A ring entry
// owns what its request owns; kez_command_reset releases it when the entry is dropped.
//
// Every log line about a connection whose id is not 0 begins "[conn:<id>] "; a client's connection (id 0) logs
// without it.
#pragma once

#ifndef XXH_STATIC_LINKING_ONLY
#define XXH_STATIC_LINKING_ONLY  // the streaming checksum states below are held by value
#endif
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Kez_Changelist.h"
#include "Kez_Command.h"
#include "Kez_Compression.h"
#include "Kez_Network.h"
#include "Kez_Notification.h"
#include "OS_Extras/File_Descriptor.h"
#include "Queue/Queue.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

struct Kez_Workspace_File;

// An open file descriptor held by a work record, closed when the record lets it go. Default: none open.
struct Kez_Open_File {
    Kez_Open_File() = default;
    explicit Kez_Open_File(int descriptor) : fd(descriptor) {}
    ~Kez_Open_File() { close(); }
    Kez_Open_File(Kez_Open_File &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Kez_Open_File &operator=(Kez_Open_File &&other) noexcept {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }

    bool is_open() const { return fd != -1; }
    // Closes the descriptor when one is open.
    void close();

    int fd = -1;
};

// ---- work in progress --------------------------------------------------------------------------------------------

enum class Kez_Asset_Transfer_State : uint8_t { NONE = 0, IN_PROGRESS = 1, FINISHED = 2 };
DV_ENUM(Kez_Asset_Transfer_State, NONE, IN_PROGRESS, FINISHED);

// The movement of one asset revision's content within a shelve or a get.
struct Kez_Asset_Transfer {
    int64_t transfer_id = 0;  // the client's number for it, from its connection's `last_transfer_id`
    union {                   // the shelve or the get it belongs to
        uint64_t shelve_id = 0;
        uint64_t get_id;
    };
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    uint32_t asset_id = 0;
    int64_t size = 0;       // content bytes
    uint64_t checksum = 0;  // the content checksum
    Kez_Asset_Transfer_State state = Kez_Asset_Transfer_State::NONE;
    int64_t sent = 0;
    int64_t transferred = 0;      // bytes that have arrived
    int32_t manifest_chunk = 0;   // the chunk file that holds or receives the content
    XXH64_state_t hash_data{};    // checksum of the bytes so far
};

// Server: one piece of an upload compressed ahead of being stored: the blocks to append to the chunk file, the content
// checksum's state after the piece, and the bytes the asset's stored stream has reached with it; `failed` when
// compressing (or verifying) failed at this piece, which then holds nothing.
struct Kez_Compressed_Piece {
    std::vector<uint8_t> blocks;
    XXH64_state_t hash_after{};
    int64_t stored = 0;
    bool failed = false;
    Kez_Compress_Verify_Failure verify_failure;  // what the verification saw when it failed here
};

// Server: an UPLOAD_ASSET whose pieces were handed to the worker pool, and once its task is back, a result per piece
// taken.
struct Kez_Upload_Handover {
    uint64_t request_id = 0;
    bool is_done = false;
    std::vector<Kez_Compressed_Piece> pieces;
};

// Server: what compressing an upload carries from one piece to the next while its pieces are on the worker pool
// (Kez_Server_Shelve.cpp).
struct Kez_Upload_Carry;

enum class Kez_Changelist_Shelve_State : uint8_t {
    BEGIN_SHELVING = 0, REQUESTING_ASSET_IDS = 1, SENDING_REVERTS = 2, SHELVING = 3, UPLOADING = 4, END_SHELVING = 5,
};
DV_ENUM(Kez_Changelist_Shelve_State, BEGIN_SHELVING, REQUESTING_ASSET_IDS, SENDING_REVERTS, SHELVING, UPLOADING,
        END_SHELVING);

// One shelve in progress. The same record serves the client that sends a changelist and the server that receives
// it; the members marked client or server are used by that side only.
struct Kez_Changelist_Shelve {
    // Server: the revision being built from what the client sends.
    struct Server_Only {
        std::unordered_map<uint32_t, Kez_Asset_Rename> renames_to_copy;  // by asset id
        std::unordered_map<uint32_t, Kez_Asset_Change> changes_to_copy;  // by asset id
        Kez_Changelist_Revision cl_revision;
        std::unordered_map<uint32_t, Kez_Merge_Type> merges;  // by merged changelist id: the strongest type seen
        Kez_Compressor compressor;
        Kez_Decompressor decompressor;
        // While the worker pool runs, the compressor and its verifying decompressor live in the carry, which the
        // upload's tasks share (they run one at a time, in order); the tick touches it only while none is out.
        std::shared_ptr<Kez_Upload_Carry> upload_carry;
        // The UPLOAD_ASSET requests handed over and not yet stored, in request order (those at the head of the
        // connection's ring), and where the next one's pieces start: the transfer's index and the bytes of it taken.
        std::deque<Kez_Upload_Handover> upload_handovers;
        int64_t upload_next_index = 0;
        int64_t upload_next_transferred = 0;
    };
    struct Client_Only {
        uint32_t cl_revision = 0;  // given by the server's SHELVE_BEGIN response
    };

    uint64_t id = 0;  // client: from its connection's `last_shelve_id`; server: the number SHELVE_BEGIN carried
    Kez_Changelist_Shelve_State state = Kez_Changelist_Shelve_State::BEGIN_SHELVING;
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;
    uint64_t client_request_id = 0;  // client: the queued client request this shelve serves
    int64_t num_renames = 0;
    int64_t num_reverts = 0;
    std::vector<uint32_t> assets_to_revert;
    std::vector<Kez_Asset_Transfer> transfers;
    Kez_Open_File file;                 // server: the chunk file receiving this shelve's content
    Kez_Changelist_Manifest manifest;   // server: the manifest of the new revision
    int32_t manifest_chunk = 0;         // server: the chunk file receiving the next content
    int64_t manifest_offset = 0;        // server: where in it the next content goes
    int64_t ws_cl_id = 0;               // client: the workspace changelist being shelved
    std::vector<Kez_Workspace_File *> ws_files;  // client: the files in the shelve (the workspace owns them)
    Client_Only client_only;
    Server_Only server_only;
    int64_t index_sent = 0;  // position reached in the list being sent
    int64_t index_ack = 0;   // list items the peer has acknowledged
    int64_t bytes_size = 0;
    int64_t bytes_sent = 0;
    int64_t bytes_ack = 0;
    double start_time = 0;  // monotonic seconds
    Kez_Post_Shelve_Options post_shelve_options;  // its `override_time` is the invalid time until set
    bool has_logged_internal_state = false;
};

// One removal of assets from a shelf in progress.
struct Kez_Shelf_Remove {
    uint64_t uid = 0;  // the client's number for it, from `last_shelve_id`
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;
    int64_t num_asset_ids_removing = 0;
    std::vector<uint32_t> asset_ids;
};

enum class Kez_Changelist_Get_Type : uint8_t {
    GET_CL = 0, UNSHELVE_CL = 1, GET_ASSETS = 2, GET_ASSETS_ONLY = 3, MERGE_CL_FULL = 4, MERGE_CL_CHERRY_PICK = 5,
};
DV_ENUM(Kez_Changelist_Get_Type, GET_CL, UNSHELVE_CL, GET_ASSETS, GET_ASSETS_ONLY, MERGE_CL_FULL,
        MERGE_CL_CHERRY_PICK);

enum class Kez_Changelist_Get_State : uint8_t {
    NONE = 0, BEGIN_GETTING = 1, SENDING_ASSET_IDS = 2, DOWNLOADING = 3, RESOLVING_CONFLICTS = 4, COPYING = 5,
};
DV_ENUM(Kez_Changelist_Get_State, NONE, BEGIN_GETTING, SENDING_ASSET_IDS, DOWNLOADING, RESOLVING_CONFLICTS, COPYING);

enum class Kez_Get_Asset_Action : uint8_t { CREATE = 0, DELETE = 1, COPY = 2, IGNORE = 3 };
DV_ENUM(Kez_Get_Asset_Action, CREATE, DELETE, COPY, IGNORE);

// One asset step of a get's plan.
struct Kez_Get_Asset {
    Kez_Get_Asset_Action action = Kez_Get_Asset_Action::CREATE;
    Kez_Shelve_Asset shelve_asset;
};

// The workspace folders a get writes into, held open while it runs: the root, the folder of its temporary files, and
// the folders below the root used most recently, by relative path ("a/b/", least recently used first). Each file is
// written relative to its open folder, and a folder missing on disk is made once, when first met.
struct Kez_Get_Folders {
    File_Descriptor root;
    File_Descriptor temp;
    std::vector<std::pair<std::string, File_Descriptor>> recent;
    int64_t new_file_mode = -1;  // 0666 less the umask; -1 until first needed
};

// How far a get's copy came while its content was still downloading (client): it takes the steps in order as far as
// their content has arrived, each through the conflict check first, and the copy phase goes on from there.
struct Kez_Get_Early_Copy {
    int64_t checked = 0;     // steps through the conflict check
    int64_t index_sent = 0;  // the copy's own step indices and figures, as the get's are in the copy phase
    int64_t index_ack = 0;
    int64_t bytes_size = 0;
    int64_t bytes_ack = 0;
    int64_t batch_stopped_at = -1;  // the step a batch of new files last stopped at (the copy takes it alone)
};

// An entry of a chunk file read through a window read ahead (client): bytes [offset, end) are still to read, and the
// window holds bytes [window_offset, + window_length) of the file, never past the entry.
struct Kez_Stored_Read {
    int64_t offset = 0;
    int64_t end = 0;
    int64_t window_offset = 0;
    int64_t window_length = 0;
};

// The one get of a connection; none runs while `state` is NONE.
struct Kez_Changelist_Get {
    uint64_t id = 0;
    Kez_Changelist_Get_Type type = Kez_Changelist_Get_Type::GET_CL;
    Kez_Changelist_Get_State state = Kez_Changelist_Get_State::NONE;
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    Kez_Shelf_Id shelf_id;           // the revision being got
    uint64_t client_request_id = 0;  // the queued client request this get serves
    std::vector<Kez_Asset_Transfer> transfers;
    std::vector<Kez_Get_Asset> assets;
    int64_t index_sent = 0;
    int64_t index_ack = 0;
    int64_t bytes_size = 0;
    int64_t bytes_sent = 0;
    int64_t bytes_ack = 0;
    double start_time = 0;            // monotonic seconds
    Kez_Shelf_Id manifest_shelf_id;   // the revision whose chunk file is open for copying
    int32_t manifest_chunk = -1;      // that chunk file's number; -1 when none is open
    int64_t manifest_offset = 0;
    int64_t manifest_size = 0;
    Kez_Open_File manifest_chunk_file;
    int64_t manifest_flushed_offset = 0;  // client: where the disk was last asked to start writing that file out
    int64_t manifest_bytes_left = 0;
    // The chunk file the copy reads (client): apart from the one the download appends to, as both run at once.
    Kez_Open_File copy_chunk_file;
    Kez_Shelf_Id copy_shelf_id;
    int32_t copy_chunk = -1;
    int64_t copy_offset = 0;
    Kez_Stored_Read copy_read;  // the entry the copy reads, through `file_buffer`
    Kez_Get_Early_Copy early_copy;
    Kez_Open_File workspace_file;     // the temporary file receiving the content of the step in progress
    // Path of that temporary file (empty when none exists), which replaces the workspace file only once its checksum
    // is verified; whoever ends the get removes it, so that no half-written content ever reaches the workspace.
    std::string workspace_temp_path;
    std::string workspace_relative_path;  // of the workspace file the copy in progress replaces
    std::vector<uint8_t> file_buffer;
    Kez_Decompressor decompressor;
    XXH64_state_t hash_state{};       // checksum of the content written so far
    Kez_Get_Folders folders;
    // Modification times of the files the copy wrote, by asset id, handed to their records only when the get ends (a
    // get abandoned before leaves their times unknown, so the next reconcile reads them again).
    std::vector<std::pair<uint32_t, Timestamp128>> written_times;
    std::vector<uint32_t> deleted_asset_ids;  // the assets whose deletion a step carried out (or found done already)
    int64_t num_file_errors = 0;
    bool has_logged_internal_state = false;
    // Called after each block a copy has written; tests set it to move their clock. Nothing in the program sets it.
    std::function<void()> on_block_copied;
};

// One committed changelist being sent in pieces.
struct Kez_Sync_Changelist {
    uint64_t uid = 0;  // the client's number for it (its SHELVE_SYNC request), from `last_uid`
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    bool comment_sent = false;
    int64_t index_rename = 0;  // renames sent so far
    int64_t index_change = 0;  // changes sent so far
};

// Releases everything the shelve holds (lists, tables, manifest entries, the revision under construction, compressor
// and decompressor) and closes its file; its numbers stay. The caller then removes it from its connection's list.
void kez_shelve_in_progress_free(Kez_Changelist_Shelve *shelve);
// Releases the removal's asset ids.
void kez_shelf_remove_in_progress_free(Kez_Shelf_Remove *shelf_remove);

// ---- connections -------------------------------------------------------------------------------------------------

enum class Kez_Connection_State : uint8_t {
    DISCONNECTED = 0, CONNECTING = 1, AUTHENTICATING = 2, AUTHENTICATED = 3, UNTRUSTED = 4,
};
DV_ENUM(Kez_Connection_State, DISCONNECTED, CONNECTING, AUTHENTICATING, AUTHENTICATED, UNTRUSTED);

constexpr int64_t KEZ_CONNECTION_MAX_REQUESTS = 256;
// The request ring of a peer the server accepted, until it has logged in: LOGIN_START and LOGIN, and a little room.
constexpr int64_t KEZ_CONNECTION_LOGIN_REQUESTS = 4;
constexpr int64_t KEZ_BANDWIDTH_SAMPLES = 120;

// Traffic figures: 120 one-second samples of bytes sent and received, the largest finished samples and the totals.
struct Kez_Connection_Bandwidth_Stats {
    std::array<float, KEZ_BANDWIDTH_SAMPLES> upload_samples{};
    std::array<float, KEZ_BANDWIDTH_SAMPLES> download_samples{};
    int64_t current_sample_index = 0;        // the sample being filled
    double current_sample_time_accum = 0;    // seconds towards the end of the current sample
    float upload_max = 0;
    float download_max = 0;
    int64_t upload_total = 0;
    int64_t download_total = 0;
};

// Notifications not yet sent, oldest first, from `current_index` on.
struct Kez_Notification_Backlog {
    int64_t current_index = 0;
    std::vector<Kez_Notification> entries;
};

struct Kez_Connection {
    uint64_t id = 0;       // server: the number given at accept; client: 0
    uint32_t user_id = 0;  // server: the user logging in or logged in (0 none, 0xFFFFFFFF the bot user)
    // Server: a successful login counted this connection in its user's and the server's figures; the connection's end
    // undoes that count exactly once (kez_server_undo_login_count), whatever its state has become since.
    bool is_login_counted = false;
    Kez_Auth_Token auth_token;  // client: copied into every request sent while AUTHENTICATED
    Kez_Connection_State state = Kez_Connection_State::DISCONNECTED;
    Kez_Socket socket;
    Timestamp128 time_connected;       // real time the connection was opened or accepted
    Timestamp128 time_last_heartbeat;  // real time of the last frame sent; the server also sets it on HEARTBEAT
    // The same two moments on the monotonic clock, which is what the time limits measure: a wall clock that is set or
    // stepped must neither drop a peer early nor keep a silent one.
    double monotonic_connected = 0;
    double monotonic_last_heartbeat = 0;
    bool is_debugging = false;         // server: a debugger is attached to the client (no silence limit)
    Kez_Full_Changelist_Id full_cl_id;  // server: where the client works
    double close_connection_time = 0;   // monotonic seconds at which an UNTRUSTED connection is closed
    Kez_Notification_Backlog notifications;
    Queue<Kez_Command_Request> requests;
    uint64_t last_shelve_id = 0;    // client: the last number given to a shelve or a shelf removal
    uint64_t last_get_id = 0;       // never used for numbering
    int64_t last_transfer_id = 0;   // client: the last number given to an asset transfer
    uint64_t last_uid = 0;          // client: the last number given to a changelist sync
    std::vector<Kez_Sync_Changelist> sync_cls_in_progress;
    std::vector<Kez_Changelist_Shelve> shelves_in_progress;
    std::vector<Kez_Shelf_Remove> shelf_removes_in_progress;
    Kez_Changelist_Get get_in_progress;
    Kez_Connection_Bandwidth_Stats bandwidth_stats;
    // Server: tasks handed to the worker pool for this connection whose results the tick has not applied yet.
    // Meanwhile only the UPLOAD_ASSET requests of the upload being compressed are dispatched, so that answers keep
    // their order.
    int32_t worker_tasks_pending = 0;
    // Server: a worker holds the socket for a handshake step (`socket` keeps only the peer's address meanwhile); the
    // tick leaves the connection's transport alone until it comes back.
    bool is_socket_with_worker = false;
    int32_t handshake_wants = 0;  // server: what the last handshake step waited for (the library's WANT code)
    // Server: a password a worker stretched for the request `stretched_password_request_id`, taken by its next
    // dispatch; none when the library failed (logged).
    uint64_t stretched_password_request_id = 0;
    std::optional<Kez_Auth_Hash> stretched_password;
};

namespace connection_detail {
template <class... Args>
void log_with_flags(const Kez_Connection &connection, uint32_t common_flags, Kez_Log_Level level,
                    std::string_view format, const Args &...args) {
    if (connection.id == 0) {
        log_detail::log_with_flags(common_flags, level, format, args...);
    } else if (context.log_level != 0 || level != Kez_Log_Level::DEBUG) {
        log_detail::log_with_flags(common_flags, level, "[conn:%] %", connection.id, tprint(format, args...));
    }
}
} // namespace connection_detail

// Logs a line about the connection, with its "[conn:<id>] " prefix when its id is not 0.
template <class... Args>
void kez_connection_log(const Kez_Connection &connection, Kez_Log_Level level, std::string_view format,
                        const Args &...args) {
    connection_detail::log_with_flags(connection, 0, level, format, args...);
}

// The same for a line of progress (kez_log_progress): connecting, disconnecting, a sync finished.
template <class... Args>
void kez_connection_log_progress(const Kez_Connection &connection, Kez_Log_Level level, std::string_view format,
                                 const Args &...args) {
    connection_detail::log_with_flags(connection, LOG_FLAG_PROGRESS, level, format, args...);
}

// A new connection: DISCONNECTED, its socket closed, its request ring of `request_capacity` entries allocated.
std::unique_ptr<Kez_Connection> kez_connection_create(int64_t request_capacity = KEZ_CONNECTION_MAX_REQUESTS);

// Server: a peer that has logged in gets the full request ring (KEZ_CONNECTION_MAX_REQUESTS) and full socket rings
// (KEZ_NETWORK_BUFFER_SIZE), its requests and bytes kept in order. Before, an accepted peer costs only its small ones;
// they were made full at accept, which cost every silent peer 17 MB of address space and most of a megabyte. Done only
// while nothing points into them: no task of the connection on the worker pool, no worker holding the socket, no
// pump; false when it must wait for a later turn. Nothing, and true, when they are full already.
bool kez_connection_grow_for_login(Kez_Connection *connection);

// The client opens its connection: CONNECTING with `time_connected` now and INFO "Connecting <email>|<host>:<port>...",
// or DISCONNECTED with the invalid time and "Failed to connect to <host>:<port>" at `failure_level` (ERROR unless the
// caller will try again). Blocks until the TCP connection is made or has failed.
void kez_connection_connect(Kez_Connection *connection, std::string_view host, std::string_view port,
                            std::string_view email, Kez_Log_Level failure_level = Kez_Log_Level::ERROR);

struct Kez_Connection_Update_Result {
    bool is_idle = false;     // nothing waited before this update sent and received (see kez_connection_update)
    bool tls_error = false;   // the TLS handshake failed in this update
    int32_t handshake_error = 0;  // then, the library's code
    int64_t bytes_sent = 0;
    int64_t bytes_received = 0;
};
// One pass over the connection: a handshake step while CONNECTING (a RAW socket passes at once), then the
// notification backlog as far as it may go, then sending and receiving, each until the socket would block or within
// the tick's time (one flush and one receive outside a tick loop); nothing is received while the incoming ring holds a
// whole frame not yet taken. A handshake that ends because the peer closed the connection logs "Ssl handshake
// failed: %" as a WARN (the owner says what it means: the client tries again); every other handshake failure as an
// ERROR. The connection is idle when it is
// DISCONNECTED, or when, after the backlog and before the flush, no request is in the ring, no shelve, changelist
// sync or get is in progress and both rings are empty; a handshake still under way or just failed is not idle. A
// failed handshake, a send error or a receive error (or the peer closing) makes it DISCONNECTED and drops every
// request of the ring; its socket stays open until the owner disconnects it. On a pumped socket the sending and
// receiving are the pump's: the update reports what it moved and what it met (kez_network_flush, kez_network_recv).
Kez_Connection_Update_Result kez_connection_update(Kez_Connection *connection);

struct Kez_Wait_Descriptor;
// Adds what the tick loop waits on for this connection: its socket, readable while the incoming ring has room and
// no whole frame waiting, writable while bytes wait to be sent (and readable throughout the handshake); for a pumped
// socket, the pump's wake-up descriptor instead (readable). Nothing for a DISCONNECTED connection.
void kez_connection_add_wait_descriptor(Kez_Connection *connection, std::vector<Kez_Wait_Descriptor> *descriptors);

// At least AUTHENTICATING and a whole frame's room at the outgoing write position.
bool kez_connection_can_push_network_message(Kez_Connection *connection);
// The same, and the request ring not full.
bool kez_connection_can_push_request(Kez_Connection *connection);

// The client sends a request (id not 0) and keeps it in the ring until it is answered. AUTHENTICATING lets LOGIN_START
// and LOGIN pass; AUTHENTICATED every type but LOGIN, with the connection's token copied into all but LOGIN_START;
// any other case logs ERROR "Cannot push request '<type>' when the connection state is '<state>', ignoring". The
// ring entry takes over the request; an UPLOAD_ASSET's content is released once its frame is written. False when
// nothing was sent: the request then stays the caller's (a caller error such as a missing room or a full ring is also
// a failed assertion).
bool kez_connection_push_request(Kez_Connection *connection, Kez_Command_Request *request);

// The server answers (UNTRUSTED included). The response is released either way; false when nothing was written.
bool kez_connection_push_response(Kez_Connection *connection, Kez_Command_Response *response);

// Sends a notification while AUTHENTICATED; one pushed before AUTHENTICATING, without room, or while older ones wait
// goes to the backlog (which takes it over) and is sent in order by a later update. Reaching AUTHENTICATING or
// UNTRUSTED it is dropped with ERROR "Cannot push notification '<type>' when the connection state is '<state>',
// ignoring". Released once sent or dropped.
void kez_connection_push_notification(Kez_Connection *connection, Kez_Notification *notification);

// The server gives up on the peer: UNTRUSTED, to be closed 2 s from now. Marking it again changes nothing.
void kez_connection_mark_as_untrusted(Kez_Connection *connection);

// Resets every request of the ring, oldest first, and empties it.
void kez_connection_pop_all_requests(Kez_Connection *connection);

// Cancels all work in progress (WARN "Cancelling shelve <id> for cl <cl>" per shelve, the get as
// kez_connection_get_cancel), drops the requests, closes the socket and, unless already DISCONNECTED, becomes
// DISCONNECTED with the invalid `time_connected` and INFO "Disconnected". Identity, backlog, counters and traffic
// figures stay: a client reconnects the same record.
void kez_connection_disconnect(Kez_Connection *connection);

// Disconnects the connection and releases it; nothing for none.
void kez_connection_destroy(std::unique_ptr<Kez_Connection> &connection);

// Ends the get in progress, if any: WARN "Cancelling get <id> for cl <cl>#<revision>", its lists, buffer and
// decompressor released, its files closed, the temporary file of a copy in progress removed, the record back to its
// defaults (NONE, `manifest_chunk` -1).
void kez_connection_get_cancel(Kez_Connection *connection);

// Advances the traffic figures by one tick of `delta_time` seconds: each second closes the current sample (the part
// beyond the second is dropped), raises the maxima to it and moves to a new zero sample, except that a silent
// connection keeps refilling one zero sample rather than overwrite its history.
void kez_connection_update_bandwidth_stats(Kez_Connection *connection, float delta_time);

// The request of the ring with that id, searched from the oldest; null when none.
Kez_Command_Request *kez_connection_get_request(Kez_Connection *connection, uint64_t request_id);
