// One end of the editor plug-in channel: the client's end or the editor's (Kez_Plugin_C.h). Each end reads a
// shared-memory channel of its own (Shm_Channel.h) and writes into the other end's: the editor's end reads
// "Kez_Plugin_C_<workspace path>", the client's "Kez_Plugin_<workspace path>", both names normalised as every channel
// name is (shm_channel_normalize_name), so two ends opened for one workspace path always meet.
//
// A message (Kez_Plugin_Records.h) travels in pieces, each one channel message: a 32-byte header
// {id u64, total_bytes s64, num_bytes s64, type u8, 7 zero bytes} and num_bytes payload bytes, at most 65,231. An
// update reads every piece waiting (up to a channel's worth), dispatches every message completed so far, and sends
// every piece that fits (up to a channel's worth) in passes over the waiting messages, one piece of each per pass, so
// messages interleave. Ids come from the end's one counter (request ids of the editor's end too), and the receiver
// groups pieces by id alone.
//
// Message buffers are kept for the next messages instead of being freed: a sent message's, and a received response's
// or notification's once dispatched (a request's buffer goes with the request). A new message, outgoing or incoming,
// takes the smallest kept buffer that holds it without wasting more than its own size again, so a steady flow of
// messages allocates nothing and touches memory that is already mapped. At most KEZ_PLUGIN_SPARE_BUFFERS buffers and
// KEZ_PLUGIN_SPARE_BYTES bytes are kept; they are freed once the end has had nothing to do for a second
// (`spare_idle_release`), and when it closes.
//
// What comes from the other end is checked: a piece is taken only when it is exactly 32 + num_bytes long with
// num_bytes ≥ 0, a first piece's total_bytes lies in 0..KEZ_PLUGIN_MAX_MESSAGE_BYTES, and it stays within its
// message; otherwise its whole message is dropped (WARN "Dropped malformed plug-in message % from channel %"). A
// channel whose data is corrupt is logged once and released: the end then only sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Plugin_Records.h"
#include "Shm_Channel/Shm_Channel.h"

constexpr int64_t KEZ_PLUGIN_CHANNEL_BYTES = 262'144;
constexpr int64_t KEZ_PLUGIN_MAX_PIECE_BYTES = 65'231;
constexpr int64_t KEZ_PLUGIN_MSG_HEADER_BYTES = 32;
// The largest message an end accepts from the other.
constexpr int64_t KEZ_PLUGIN_MAX_MESSAGE_BYTES = 256ll << 20;
constexpr int64_t KEZ_PLUGIN_SPARE_BUFFERS = 8;
constexpr int64_t KEZ_PLUGIN_SPARE_BYTES = 16ll << 20;
constexpr std::string_view KEZ_PLUGIN_C_CHANNEL_FORMAT = "Kez_Plugin_C_%";
constexpr std::string_view KEZ_PLUGIN_CLIENT_CHANNEL_FORMAT = "Kez_Plugin_%";

struct Kez_Plugin_Msg_Header {
    uint64_t id;
    int64_t total_bytes;
    int64_t num_bytes;
    Kez_Plugin_Data_Type type;
    uint8_t reserved[7];
};
static_assert(sizeof(Kez_Plugin_Msg_Header) == 32 && offsetof(Kez_Plugin_Msg_Header, total_bytes) == 8 &&
              offsetof(Kez_Plugin_Msg_Header, num_bytes) == 16 && offsetof(Kez_Plugin_Msg_Header, type) == 24);

// A procedure and the data it is called with (after the call's own arguments).
template <class... Args>
struct Kez_Plugin_Delegate {
    void (*proc)(Args..., void *data) = nullptr;
    void *data = nullptr;
    explicit operator bool() const { return proc != nullptr; }
    void operator()(Args... args) const { proc(args..., data); }
};

// Scratch that lives until the next reset: a first area kept for the end's life and overflow pages freed at reset,
// all from the end's allocator. 16-byte aligned.
class Kez_Plugin_Temp {
public:
    Kez_Plugin_Temp() = default;
    ~Kez_Plugin_Temp() { release_all(); }
    Kez_Plugin_Temp(const Kez_Plugin_Temp &) = delete;
    Kez_Plugin_Temp &operator=(const Kez_Plugin_Temp &) = delete;

    // Takes the first area; false when the allocator fails.
    bool init(const Kez_Plugin_Allocator &allocator, int64_t initial_bytes);
    void *allocate(int64_t bytes);  // null when the allocator fails
    void reset();
    void release_all();
    bool is_initialized() const { return allocator_ != nullptr; }
    int64_t overflow_pages() const { return static_cast<int64_t>(pages_.size()); }

private:
    const Kez_Plugin_Allocator *allocator_ = nullptr;
    uint8_t *area_ = nullptr;
    int64_t area_bytes_ = 0;
    int64_t used_ = 0;
    std::vector<void *> pages_;
};

struct Kez_Plugin {
    std::string workspace_path;
    std::string temp_path_override;  // empty: the workspace's temporary folder
    Read_Channel shm_reader;
    bool has_reader = false;
    Write_Channel shm_writer;
    bool is_writer_connected = false;  // the end counts as connected exactly then
    std::string reader_name;  // normalised
    std::string writer_name;
    uint64_t last_id = 0;
    std::vector<Kez_Plugin_Owned_Data> incoming;  // being reassembled, in the order their first piece came
    std::vector<Kez_Plugin_Owned_Data> outgoing;  // waiting to be sent, in the order they were added
    std::vector<Kez_Plugin_Owned_Data> spares;    // buffers kept for the next messages, from `allocator`
    std::chrono::steady_clock::duration spare_idle_release = std::chrono::seconds(1);
    std::chrono::steady_clock::time_point idle_since{};  // since when updates found nothing to do (spares kept)
    Kez_Plugin_Delegate<> connected_callback;
    Kez_Plugin_Delegate<std::shared_ptr<Kez_Plugin_Request>> request_callback;  // owns the request from then on
    Kez_Plugin_Delegate<Kez_Plugin_Notification &> notification_callback;
    Kez_Plugin_Response_Callback c_response_callback = nullptr;
    Kez_Plugin_Notification_Callback c_notification_callback = nullptr;
    bool is_c_interface = false;
    // The last WORKSPACE_INFO received; its array and string point into the two members after it.
    Kez_Plugin_Workspace_Info workspace_info{};
    std::vector<uint32_t> workspace_info_cl_ids;
    std::string workspace_info_branch_str;
    // The editor's end: the host's procedures (none on the client's end).
    Kez_Plugin_Alloc_Proc alloc_proc = nullptr;
    Kez_Plugin_Free_Proc free_proc = nullptr;
    Kez_Plugin_Realloc_Proc realloc_proc = nullptr;
    Kez_Plugin_Logger_Proc logger_proc = nullptr;
    // Where message buffers and scratch come from: the heap, or the host's procedures.
    Kez_Plugin_Allocator allocator = kez_plugin_heap_allocator();
    Kez_Plugin_Temp temp;
};

// The normalised name of an end's own channel (`is_c_interface`: the editor's) for a workspace path.
std::string kez_plugin_channel_name(std::string_view workspace_path, bool is_c_interface);

// Opens the end: creates its reader (an ERROR from the channel, and no reader, when it cannot) and tries to attach to
// the other end's channel, calling `connected_callback` when that works. Set `is_c_interface`, the delegates and the
// allocator first.
void kez_plugin_init(Kez_Plugin &plugin, std::string_view workspace_path);
// One update (see the top of this file); true when a piece was read, the channel failed, or a list was not empty.
bool kez_plugin_update(Kez_Plugin &plugin);
// Detaches, releases the reader (the object stays), frees every message and the stored workspace info.
void kez_plugin_deinit(Kez_Plugin &plugin);

// The two inner steps of an update: a piece (a whole channel message) taken into its message or its message
// dropped; then every complete message removed and handed to its delegate or callback.
void kez_plugin_receive_piece(Kez_Plugin &plugin, const uint8_t *piece, int64_t piece_bytes);
void kez_plugin_dispatch_complete(Kez_Plugin &plugin);

// Appends a serialised message to the outgoing list; false (nothing queued) when it could not be serialised.
bool kez_plugin_queue(Kez_Plugin &plugin, Kez_Plugin_Owned_Data &&data);
// Serialises and queues, into a kept buffer or one from the end's allocator.
bool kez_plugin_send(Kez_Plugin &plugin, const Kez_Plugin_Request &request);
bool kez_plugin_send(Kez_Plugin &plugin, const Kez_Plugin_Response &response);
bool kez_plugin_send(Kez_Plugin &plugin, const Kez_Plugin_Notification &notification);
// A buffer for a message of `count` bytes: a kept one that fits (id 0, cursor 0), else one that holds nothing.
Kez_Plugin_Owned_Data kez_plugin_take_buffer(Kez_Plugin &plugin, int64_t count, Kez_Plugin_Data_Type type);
// Keeps a message's buffer for later messages, or frees it when the end keeps enough already.
void kez_plugin_keep_buffer(Kez_Plugin &plugin, Kez_Plugin_Owned_Data &&buffer);
// The folder and the last component of a path ('/' and '\\' separate; a trailing separator stays in the name; no
// separator: an empty folder). Both view `full_path`.
struct Kez_Plugin_Split {
    std::string_view folder;
    std::string_view name;
};
Kez_Plugin_Split kez_plugin_split_noalloc(std::string_view full_path);
// Where the server's version of an asset asked for by a file get goes: `folder` (used as it is, ending in a
// separator), the last component's name without its extension, "_[remote][<cl>_<revision>][<asset>]", and "." with
// the extension when there is one.
std::string kez_plugin_temp_file_path(std::string_view folder, std::string_view relative_path, uint32_t cl_id,
                                      uint32_t cl_revision, uint32_t asset_id);

// A response read in place, its arrays in the end's scratch (kez_plugin_deserialize_response_talloc).
Kez_Plugin_Response *kez_plugin_read_response(Kez_Plugin &plugin, Kez_Plugin_Data &data);
