// The hub channel (see Kez_IPC.h): the records' codec instances, checks and log lines, the endpoint over two
// shared-memory channels, and what the server does for each request.
#include "Kez_IPC.h"

#include <algorithm>
#include <cstring>

#include "Dv_Serialization/Dv_Binary.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Server.h"
#include "Kez_Utils.h"
#include "Runtime/Log.h"

// Stops the build when one of these fixed-size records is changed so that it no longer counts as
// self-contained.
static_assert(dv::is_struct_self_contained<Kez_IPC_Set_Storage_Limit_Request>() &&
              dv::is_struct_self_contained<Kez_IPC_Stats_Response>() &&
              dv::is_struct_self_contained<Kez_IPC_Message_Header>());

// The explicit template argument selects the generic codec. Without it the call would resolve to
// this very overload and recurse without end; the same holds for the other wrappers below.
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Message_Header &header) {
    return write_binary<Kez_IPC_Message_Header>(buffer, offset, header);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Message_Header &header) {
    return read_binary<Kez_IPC_Message_Header>(buffer, offset, header);
}

// The pool form appends behind what the pool already holds; kez_ipc_send relies on this to keep
// the header's place free in front of the content.
bool write_binary(std::vector<uint8_t> &pool, const Kez_IPC_Request &request) {
    return write_binary<Kez_IPC_Request>(pool, request);
}
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Request &request) {
    return write_binary<Kez_IPC_Request>(buffer, offset, request);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Request &request) {
    return read_binary<Kez_IPC_Request>(buffer, offset, request);
}
int64_t dv_bytes_needed(const Kez_IPC_Request &request) { return dv_bytes_needed<Kez_IPC_Request>(request); }

bool write_binary(std::vector<uint8_t> &pool, const Kez_IPC_Response &response) {
    return write_binary<Kez_IPC_Response>(pool, response);
}
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Response &response) {
    return write_binary<Kez_IPC_Response>(buffer, offset, response);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Response &response) {
    return read_binary<Kez_IPC_Response>(buffer, offset, response);
}
int64_t dv_bytes_needed(const Kez_IPC_Response &response) { return dv_bytes_needed<Kez_IPC_Response>(response); }

// The enum has a gap, so a request of type 3 is refused although 2 and 4 are accepted.
bool kez_ipc_request_is_valid(const Kez_IPC_Request &request) {
    return dv::enums_are_named(&request, dv::type_info<Kez_IPC_Request>());
}

bool kez_ipc_response_is_valid(const Kez_IPC_Response &response) {
    return dv::enums_are_named(&response, dv::type_info<Kez_IPC_Response>());
}

// Each use defines the overload declared in the header and forwards to the two-argument form that
// takes the record's address and type information, so the inner call does not come back here.
#define KEZ_DEFINE_IPC_PRINTER_(Type)                                                                                \
    std::string kez_struct_tprint(const Type &record) { return kez_struct_tprint(&record, dv::type_info<Type>()); }
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Request)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Response)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Set_Storage_Limit_Request)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Stats_Response)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Void)

// ---- the endpoint --------------------------------------------------------------------------------------------------

namespace {

// The scratch area is reserved in multiples of this: 5,000 bytes become 8,192, and 0 or less is
// raised to 1 first and becomes 4,096.
constexpr int64_t POOL_GRANULE = 4096;
constexpr std::string_view SERVER_CHANNEL_FORMAT = "/kez_server_%";
constexpr std::string_view EXTERNAL_CHANNEL_FORMAT = "/kez_external_%";

} // namespace

std::string kez_ipc_normalize_channel_name(std::string_view name) { return shm_channel_normalize_name(name); }

// Both sides build the same two names and only swap their roles, so one side's writer is the
// other's reader. For the folder "/srv/Kez/" the server reads "/kez_server__srv_kez_". Both sides
// must pass the same folder text, or they will not meet.
Kez_IPC_Channel_Names kez_ipc_channel_names(std::string_view server_path, bool is_server) {
    std::string server_side = kez_ipc_normalize_channel_name(tprint(SERVER_CHANNEL_FORMAT, server_path));
    std::string external_side = kez_ipc_normalize_channel_name(tprint(EXTERNAL_CHANNEL_FORMAT, server_path));
    if (is_server) return {std::move(server_side), std::move(external_side)};
    return {std::move(external_side), std::move(server_side)};
}

bool kez_server_ipc_init(Kez_IPC *ipc, std::string_view server_path, bool is_server) {
    Kez_IPC_Channel_Names names = kez_ipc_channel_names(server_path, is_server);
    return kez_ipc_init(ipc, names.reader, names.writer, KEZ_IPC_SERVER_CHANNEL_BYTES);
}

bool kez_ipc_init(Kez_IPC *ipc, std::string_view reader_channel_name, std::string_view writer_channel_name,
                  int64_t bytes) {
    ipc->pool.clear();
    ipc->pool.reserve(static_cast<size_t>((std::max<int64_t>(bytes, 1) + POOL_GRANULE - 1) / POOL_GRANULE *
                                          POOL_GRANULE));
    std::string reader_name = kez_ipc_normalize_channel_name(reader_channel_name);
    std::string writer_name = kez_ipc_normalize_channel_name(writer_channel_name);
    // The names and the open flag are set only after the channel exists, so a failed call leaves
    // those fields as they were.
    if (!reader_create_channel(reader_name, bytes, ipc->reader)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open reader channel %", reader_name);
        return false;
    }
    ipc->reader_channel_name = std::move(reader_name);
    ipc->writer_channel_name = std::move(writer_name);
    ipc->is_reader_open = true;
    kez_log(Kez_Log_Level::INFO, "Opened reader channel %", ipc->reader_channel_name);
    return true;
}

bool kez_ipc_update(Kez_IPC *ipc, Kez_IPC_Message *msg) {
    if (!ipc->is_reader_open) return false;
    Read_Poll poll = reader_poll_for_message(ipc->reader);
    if (poll.error) {
        kez_log(Kez_Log_Level::ERROR, "Fatal error reading from channel %, closing it", ipc->reader_channel_name);
        // Clearing the flag with the release makes every later poll return at the top instead of
        // touching the released channel.
        reader_release_channel(ipc->reader);
        ipc->is_reader_open = false;
        return false;
    }
    if (!poll.has_message) return false;

    *msg = {};  // the decoders fill fresh records: empty content reads as an all-zero request
    const Read_Message &message = poll.message;
    // The payload is a view into the channel itself. It may be used only until
    // reader_done_with_message, which each way out below calls exactly once so that the message
    // leaves the channel.
    const std::span<const uint8_t> payload(message.user_read_pointer, static_cast<size_t>(message.user_read_bytes));
    // This must come before the header is read: the result of that read is not checked, and the
    // content span below needs at least 24 bytes.
    if (message.user_read_bytes < KEZ_IPC_MESSAGE_HEADER_SIZE) {
        kez_log(Kez_Log_Level::ERROR, "Received % bytes from channel %, which is less than Kez_IPC_Message_Header (%)",
                message.user_read_bytes, ipc->reader_channel_name, KEZ_IPC_MESSAGE_HEADER_SIZE);
        reader_done_with_message(message);
        return false;
    }
    int64_t offset = 0;
    read_binary(payload, offset, msg->header);
    const int64_t content_bytes = message.user_read_bytes - KEZ_IPC_MESSAGE_HEADER_SIZE;
    // The size the sender wrote must agree with what arrived. A STATS request is 33 bytes in all,
    // so its header has to say 9.
    if (msg->header.content_size != content_bytes) {
        kez_log(Kez_Log_Level::ERROR,
                "Received message with content % bytes from channel %, which is different from expected (%)",
                msg->header.content_size, ipc->reader_channel_name, content_bytes);
        reader_done_with_message(message);
        return false;
    }
    // Decoded straight out of the channel: the records have a fixed size, and the decoder keeps to the span.
    const std::span<const uint8_t> content = payload.subspan(static_cast<size_t>(KEZ_IPC_MESSAGE_HEADER_SIZE));
    int64_t content_offset = 0;
    // Stays false for a type that is neither REQUEST nor RESPONSE, so such a message is logged and
    // dropped like one that cannot be decoded.
    bool decoded = false;
    if (msg->header.type == Kez_IPC_Message_Type::REQUEST)
        decoded = read_binary(content, content_offset, msg->request);
    else if (msg->header.type == Kez_IPC_Message_Type::RESPONSE)
        decoded = read_binary(content, content_offset, msg->response);
    // Done before the result is looked at, so a message that cannot be decoded is removed as well
    // and does not come up again at the next poll. What is needed afterwards has been copied into
    // `msg`.
    reader_done_with_message(message);
    if (!decoded) {
        kez_log(Kez_Log_Level::ERROR, "Failed to deserialize % from channel %", static_cast<int>(msg->header.type),
                ipc->reader_channel_name);
        return false;
    }
    return true;
}

bool kez_ipc_connect(Kez_IPC *ipc) {
    if (ipc->is_writer_connected) return true;
    // A failed attempt leaves the flag false, so the next send tries again.
    ipc->is_writer_connected = writer_connect(ipc->writer_channel_name, ipc->writer);
    return ipc->is_writer_connected;
}

void kez_ipc_disconnect(Kez_IPC *ipc) {
    if (!ipc->is_writer_connected) return;
    writer_disconnect(ipc->writer);
    ipc->is_writer_connected = false;
}

// The two number counters are not reset, so an endpoint opened again with the same object goes on
// counting where it stopped.
void kez_ipc_deinit(Kez_IPC *ipc) {
    kez_ipc_disconnect(ipc);
    reader_release_channel(ipc->reader);
    ipc->is_reader_open = false;
    ipc->reader_channel_name.clear();
    ipc->writer_channel_name.clear();
    ipc->pool = {};
}

// The writer must be attached already; send_attached sees to that for the other two overloads. The
// caller's header is changed: its id and content size are filled in here. A number is used up even
// when the message is not placed, so the peer may see gaps.
bool kez_ipc_send(Kez_IPC *ipc, Kez_IPC_Message &msg) {
    msg.header.id = ++ipc->last_message_id;
    std::vector<uint8_t> &pool = ipc->pool;
    // Room for the header is left as zeros because the content's size is known only after
    // encoding. A STATS answer adds 115 bytes, making 139, and the header is then written over the
    // first 24 in place.
    pool.assign(static_cast<size_t>(KEZ_IPC_MESSAGE_HEADER_SIZE), 0);
    if (msg.header.type == Kez_IPC_Message_Type::REQUEST)
        write_binary(pool, msg.request);
    else if (msg.header.type == Kez_IPC_Message_Type::RESPONSE)
        write_binary(pool, msg.response);
    msg.header.content_size = static_cast<int64_t>(pool.size()) - KEZ_IPC_MESSAGE_HEADER_SIZE;
    int64_t offset = 0;
    write_binary(std::span<uint8_t>(pool), offset, msg.header);

    bool placed = false;
    Write_Message reserved;
    // When no room can be reserved the function returns false without a log line, and the writer
    // stays attached for a later try.
    if (writer_reserve_message(ipc->writer, static_cast<int64_t>(pool.size()), reserved)) {
        std::memcpy(reserved.user_write_pointer, pool.data(), pool.size());
        placed = writer_commit_message(ipc->writer, reserved);
        if (!placed) {
            kez_log(Kez_Log_Level::ERROR, "Failed to write to channel %, closing it", ipc->writer_channel_name);
            // After this the next send through send_attached attaches the writer anew.
            kez_ipc_disconnect(ipc);
        }
    }
    // Clearing keeps the capacity, so the next message is built without a new allocation.
    pool.clear();
    return placed;
}

namespace {

bool send_attached(Kez_IPC *ipc, Kez_IPC_Message &msg) {
    // A peer that created its channel again with another layout is attached to afresh.
    if (ipc->is_writer_connected && !writer_channel_is_current(ipc->writer)) kez_ipc_disconnect(ipc);
    if (!kez_ipc_connect(ipc)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't connect to channel % to send message", ipc->writer_channel_name);
        return false;
    }
    return kez_ipc_send(ipc, msg);
}

} // namespace

bool kez_ipc_send(Kez_IPC *ipc, const Kez_IPC_Response &response) {
    Kez_IPC_Message msg;
    msg.header.type = Kez_IPC_Message_Type::RESPONSE;
    msg.response = response;
    return send_attached(ipc, msg);
}

bool kez_ipc_send(Kez_IPC *ipc, Kez_IPC_Request &request) {
    // Written into the caller's record so that it can be matched with the answer's request_id. It
    // is counted apart from the message id, which also numbers answers.
    request.id = ++ipc->last_request_id;
    Kez_IPC_Message msg;
    msg.header.type = Kez_IPC_Message_Type::REQUEST;
    msg.request = request;
    return send_attached(ipc, msg);
}

// ---- what the server does for the hub ------------------------------------------------------------------------------

void kez_server_handle_ipc(Kez_Server *server, const Kez_IPC_Message &msg) {
    // Answering only requests also keeps a stray answer from setting off another one.
    if (msg.header.type != Kez_IPC_Message_Type::REQUEST) return;
    const Kez_IPC_Request &request = msg.request;
    Kez_IPC_Response response;
    // The type does more than echo the request: it selects which member of the response's data is
    // encoded, 11 bytes in all for SHUTDOWN and 115 for STATS.
    response.type = request.type;
    response.request_id = request.id;
    response.error = Kez_IPC_Request_Error::NONE;

    switch (request.type) {
    case Kez_IPC_Request_Type::SHUTDOWN:
    case Kez_IPC_Request_Type::RESTART: {
        const bool restart = request.type == Kez_IPC_Request_Type::RESTART;
        kez_log(Kez_Log_Level::INFO, restart ? "Received IPC restart" : "Received IPC shutdown");
        // Replaces whatever an administrator asked for: the hub's word is final, and lets queued requests finish.
        server->shutdown_request = {restart ? Kez_Server_Shutdown_Type::RESTART : Kez_Server_Shutdown_Type::SHUTDOWN,
                                    false};
        kez_server_send_shutting_down_notification(server, nullptr);
        break;
    }
    case Kez_IPC_Request_Type::STATS: kez_server_get_stats(server, &response.data.stats); break;
    case Kez_IPC_Request_Type::SET_STORAGE_LIMIT: {
        const int64_t old_limit = server->stats.storage_limit_bytes;
        // A negative limit is stored as 0, which means no limit.
        const int64_t new_limit = std::max<int64_t>(request.data.set_storage_limit.storage_limit_bytes, 0);
        server->stats.storage_limit_bytes = new_limit;
        if (new_limit > old_limit)
            kez_log(Kez_Log_Level::INFO, "Server storage increased from % to %", kez_size_tprint(old_limit),
                    kez_size_tprint(new_limit));
        else if (new_limit < old_limit)
            kez_log(Kez_Log_Level::INFO, "Server storage decreased from % to %", kez_size_tprint(old_limit),
                    kez_size_tprint(new_limit));
        else
            kez_log(Kez_Log_Level::WARN, "Received IPC to change storage size, but the size is the same (%)",
                    kez_size_tprint(new_limit));
        // Taken after the new limit is stored, so the answer is not built from the state before
        // the change.
        kez_server_get_stats(server, &response.data.set_storage_limit);
        break;
    }
    }
    // A type without a case above arrives here too and is answered without data. The result is
    // ignored: if the hub's channel is full or cannot be attached, the answer is lost but the
    // request's effect stays.
    kez_ipc_send(server->ipc.get(), response);
}
