// The plug-in channel end (see Kez_Plugin.h): opening, the update (read the pieces waiting, reassemble, dispatch,
// send what fits), and closing.
#include "Kez_Plugin.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Runtime/Log.h"

// ---- scratch ----------------------------------------------------------------------------------------------------

namespace {
// Every size handed out by the scratch is a multiple of this, so a piece cut from the area starts
// at a multiple of 16 bytes from the area's beginning.
constexpr int64_t TEMP_ALIGNMENT = 16;
constexpr int64_t KEZ_PLUGIN_CLIENT_TEMP_BYTES = 4096;
// Rounds up to the next multiple of 16: 1 gives 16, 16 stays 16, and 17 gives (17 + 15) / 16 * 16
// = 32.
int64_t round_up(int64_t bytes) { return (bytes + TEMP_ALIGNMENT - 1) / TEMP_ALIGNMENT * TEMP_ALIGNMENT; }
} // namespace

// Releases what an earlier init obtained, through the allocator that was set then, before
// switching to the new one. The allocator is kept by address, so it must outlive this object. If
// the area cannot be obtained the result is false, but allocate still works and takes a page for
// each request.
bool Kez_Plugin_Temp::init(const Kez_Plugin_Allocator &allocator, int64_t initial_bytes) {
    release_all();
    allocator_ = &allocator;
    area_ = static_cast<uint8_t *>(allocator.allocate(allocator.data, initial_bytes));
    area_bytes_ = area_ ? initial_bytes : 0;
    used_ = 0;
    return area_ != nullptr;
}

// Cuts the piece from the area while it fits, and otherwise asks the allocator for a page of its
// own. There is no release of a single piece: reset or release_all ends them all. Null means a
// negative size, no init yet, or an allocator that failed.
void *Kez_Plugin_Temp::allocate(int64_t bytes) {
    if (!allocator_ || bytes < 0) return nullptr;
    // A request for zero bytes counts as one, so it takes 16 bytes and gets an address no other
    // live piece has.
    bytes = round_up(std::max<int64_t>(bytes, 1));
    if (area_ && bytes <= area_bytes_ - used_) {
        void *memory = area_ + used_;
        used_ += bytes;
        return memory;
    }
    // The room in the list is made before the page is obtained, so push_back cannot fail
    // afterwards and lose track of the page.
    pages_.reserve(pages_.size() + 1);
    void *page = allocator_->allocate(allocator_->data, bytes);
    if (page) pages_.push_back(page);
    return page;
}

// Gives the pages back but keeps the area for reuse from its start. Pointers handed out earlier
// must not be used after this.
void Kez_Plugin_Temp::reset() {
    for (void *page : pages_) allocator_->release(allocator_->data, page);
    pages_.clear();
    used_ = 0;
}

void Kez_Plugin_Temp::release_all() {
    if (!allocator_) return;
    reset();
    if (area_) allocator_->release(allocator_->data, area_);
    area_ = nullptr;
    area_bytes_ = 0;
    pages_ = {};
}

// ---- names, queueing ------------------------------------------------------------------------------------------

std::string kez_plugin_channel_name(std::string_view workspace_path, bool is_c_interface) {
    // The interface kind picks the format, so one workspace path yields two channel names, one for
    // each direction.
    return shm_channel_normalize_name(
        tprint(is_c_interface ? KEZ_PLUGIN_C_CHANNEL_FORMAT : KEZ_PLUGIN_CLIENT_CHANNEL_FORMAT, workspace_path));
}

// Takes ownership only when the data is ok; on false nothing has been moved and the caller still
// holds it. True means queued, not delivered: the pieces leave in a later part of
// kez_plugin_update.
bool kez_plugin_queue(Kez_Plugin &plugin, Kez_Plugin_Owned_Data &&data) {
    if (!data.ok()) return false;
    plugin.outgoing.push_back(static_cast<Kez_Plugin_Owned_Data &&>(data));
    return true;
}

// Removes a kept buffer from the spares and prepares it for a message of `count` bytes. When none
// is suitable it returns a buffer without memory that only knows the allocator, so callers must
// check ok() or let the serializer report the outcome.
Kez_Plugin_Owned_Data kez_plugin_take_buffer(Kez_Plugin &plugin, int64_t count, Kez_Plugin_Data_Type type) {
    // The smallest that holds the message, and not more than twice its size (plus a page): a small message must not
    // hold on to a large buffer, which a request's owner may keep for long.
    auto best = plugin.spares.end();
    for (auto it = plugin.spares.begin(); it != plugin.spares.end(); ++it) {
        const int64_t capacity = it->capacity();
        // For a count of 1000, capacities from 1000 to 6096 qualify: 6096 - 1000 is 5096, which is
        // exactly 1000 + 4096.
        if (capacity < count || capacity - count > count + 4096) continue;
        if (best == plugin.spares.end() || capacity < best->capacity()) best = it;
    }
    if (best == plugin.spares.end()) return Kez_Plugin_Owned_Data(plugin.allocator);
    Kez_Plugin_Owned_Data buffer = static_cast<Kez_Plugin_Owned_Data &&>(*best);
    plugin.spares.erase(best);
    buffer.reuse(count, type);
    return buffer;
}

// Offers a finished buffer for reuse by kez_plugin_take_buffer. A buffer that is turned down is
// not moved from, so it stays with the caller and is freed when the caller's object goes.
void kez_plugin_keep_buffer(Kez_Plugin &plugin, Kez_Plugin_Owned_Data &&buffer) {
    // Only the end's own buffers: every buffer it hands out comes from its allocator.
    if (!buffer.ok() || buffer.allocator() != &plugin.allocator || buffer.capacity() > KEZ_PLUGIN_SPARE_BYTES) return;
    // The total starts with the new buffer's own capacity, so the byte limit is tested as if it
    // had already been added.
    int64_t kept = buffer.capacity();
    for (const Kez_Plugin_Owned_Data &spare : plugin.spares) kept += spare.capacity();
    // Over the limits, the smallest kept buffers go first, while they are smaller than this one.
    while (!plugin.spares.empty() &&
           (plugin.spares.size() >= size_t(KEZ_PLUGIN_SPARE_BUFFERS) || kept > KEZ_PLUGIN_SPARE_BYTES)) {
        auto smallest = std::min_element(plugin.spares.begin(), plugin.spares.end(),
                                         [](const Kez_Plugin_Owned_Data &a, const Kez_Plugin_Owned_Data &b) {
                                             return a.capacity() < b.capacity();
                                         });
        // All the remaining spares are larger than this buffer, so it is the one given up. One of
        // equal size is replaced by the new buffer.
        if (smallest->capacity() > buffer.capacity()) return;
        kept -= smallest->capacity();
        plugin.spares.erase(smallest);
    }
    if (kept > KEZ_PLUGIN_SPARE_BYTES) return;
    plugin.spares.push_back(static_cast<Kez_Plugin_Owned_Data &&>(buffer));
}

namespace {
// Measures the record first, so that a spare of the right size can be picked, then writes it and
// queues the result. A record that cannot be measured or written leaves the queue unchanged and
// gives false.
template <class Record>
bool send_record(Kez_Plugin &plugin, const Record &record, Kez_Plugin_Data_Type type) {
    const int64_t size = kez_plugin_serialized_size(record);
    if (size < 0) return false;
    Kez_Plugin_Owned_Data buffer = kez_plugin_take_buffer(plugin, size, type);
    if (!kez_plugin_serialize_into(record, buffer)) return false;
    return kez_plugin_queue(plugin, static_cast<Kez_Plugin_Owned_Data &&>(buffer));
}
} // namespace

bool kez_plugin_send(Kez_Plugin &plugin, const Kez_Plugin_Request &request) {
    return send_record(plugin, request, Kez_Plugin_Data_Type::REQUEST);
}

bool kez_plugin_send(Kez_Plugin &plugin, const Kez_Plugin_Response &response) {
    return send_record(plugin, response, Kez_Plugin_Data_Type::RESPONSE);
}

bool kez_plugin_send(Kez_Plugin &plugin, const Kez_Plugin_Notification &notification) {
    return send_record(plugin, notification, Kez_Plugin_Data_Type::NOTIFICATION);
}

// Splits into the folder, with its separator, and the last name; both are views into `full_path`.
// One trailing separator is passed over in the search but stays with the name: "a/b/" gives "a/"
// and "b/", "a/b" gives "a/" and "b", and "b" alone gives an empty folder.
Kez_Plugin_Split kez_plugin_split_noalloc(std::string_view full_path) {
    std::string_view search = full_path;
    if (!search.empty() && (search.back() == '/' || search.back() == '\\')) search.remove_suffix(1);
    const size_t separator = search.find_last_of("/\\");
    if (separator == std::string_view::npos) return {{}, full_path};
    return {full_path.substr(0, separator + 1), full_path.substr(separator + 1)};
}

// Builds a name that differs by changelist, revision and asset while keeping the extension last.
// With folder "tmp/", path "src/tree.fbx", changelist 12, revision 3 and asset 7 the result is
// "tmp/tree_[remote][12_3][7].fbx". The folder is joined as it is, so it must already end with a
// separator.
std::string kez_plugin_temp_file_path(std::string_view folder, std::string_view relative_path, uint32_t cl_id,
                                      uint32_t cl_revision, uint32_t asset_id) {
    std::string_view name = relative_path;
    const size_t separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
    // The directories are cut off before this search, so a dot in a folder name is not taken for
    // an extension. The last dot counts: "a.tar.gz" splits into "a.tar" and "gz".
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::string(folder) + tprint("%_[remote][%_%][%]", name, cl_id, cl_revision, asset_id);
    return std::string(folder) +
           tprint("%_[remote][%_%][%].%", name.substr(0, dot), cl_id, cl_revision, asset_id, name.substr(dot + 1));
}

namespace {
// Matches the callback form the scratch expects: the untyped pointer is the plug-in itself, whose
// temp serves the request.
void *temp_allocate(void *plugin, int64_t bytes) { return static_cast<Kez_Plugin *>(plugin)->temp.allocate(bytes); }
} // namespace

// Anything the reader puts into scratch memory belongs to plugin.temp, so the response must not be
// used after that is reset or released.
Kez_Plugin_Response *kez_plugin_read_response(Kez_Plugin &plugin, Kez_Plugin_Data &data) {
    return kez_plugin_read_response(data, Kez_Plugin_Scratch{temp_allocate, &plugin});
}

// ---- opening and closing ----------------------------------------------------------------------------------------

void kez_plugin_init(Kez_Plugin &plugin, std::string_view workspace_path) {
    plugin.workspace_path = std::string(workspace_path);
    plugin.reader_name = kez_plugin_channel_name(workspace_path, plugin.is_c_interface);
    // The writer takes the name of the opposite interface kind. What one end reads is therefore
    // what the other writes, and two ends on the same workspace path meet crosswise.
    plugin.writer_name = kez_plugin_channel_name(workspace_path, !plugin.is_c_interface);
    if (!plugin.temp.is_initialized()) plugin.temp.init(plugin.allocator, KEZ_PLUGIN_CLIENT_TEMP_BYTES);
    plugin.has_reader = reader_create_channel(plugin.reader_name, KEZ_PLUGIN_CHANNEL_BYTES, plugin.shm_reader);
    if (!plugin.has_reader) return;
    // This may fail when the other end has not made its channel yet. That is not an error here:
    // kez_plugin_update tries again when a piece arrives or a message waits to be sent.
    plugin.is_writer_connected = writer_connect(plugin.writer_name, plugin.shm_writer);
    if (plugin.is_writer_connected && plugin.connected_callback) plugin.connected_callback();
}

// Closes both channels and drops every message, including those half received or not yet sent. The
// callbacks and the last message id stay as they are.
void kez_plugin_deinit(Kez_Plugin &plugin) {
    if (plugin.is_writer_connected) writer_disconnect(plugin.shm_writer);
    plugin.is_writer_connected = false;
    if (plugin.has_reader) reader_release_channel(plugin.shm_reader);
    plugin.has_reader = false;
    plugin.workspace_path = {};
    plugin.temp_path_override = {};
    // The stored info points into the two members cleared next, so it goes first.
    plugin.workspace_info = {};
    plugin.workspace_info_cl_ids = {};
    plugin.workspace_info_branch_str = {};
    // Swapping with an empty vector also frees the list's own storage, which clear() would keep.
    std::vector<Kez_Plugin_Owned_Data>().swap(plugin.incoming);
    std::vector<Kez_Plugin_Owned_Data>().swap(plugin.outgoing);
    std::vector<Kez_Plugin_Owned_Data>().swap(plugin.spares);
    plugin.temp.release_all();
}

// ---- the update -------------------------------------------------------------------------------------------------

namespace {

// Discards whatever has been gathered for this id. The warning is logged even when no such message
// was in progress, as for a bad first piece.
void drop_incoming(Kez_Plugin &plugin, uint64_t id) {
    auto it = std::find_if(plugin.incoming.begin(), plugin.incoming.end(),
                           [id](const Kez_Plugin_Owned_Data &entry) { return entry.data.id == id; });
    if (it != plugin.incoming.end()) plugin.incoming.erase(it);
    kez_log(Kez_Log_Level::WARN, "Dropped malformed plug-in message % from channel %", id, plugin.reader_name);
}

} // namespace

// Adds one piece to the message with its id, starting that message when the id is new. Pieces of
// different messages may be interleaved, but those of one message must come in order, since each
// is appended at the cursor. A piece that fails a check takes its whole message with it.
void kez_plugin_receive_piece(Kez_Plugin &plugin, const uint8_t *piece, int64_t piece_bytes) {
    // The peer can still write to the shared memory: the header is copied once and only the copy is looked at.
    Kez_Plugin_Msg_Header header;
    if (piece_bytes < KEZ_PLUGIN_MSG_HEADER_BYTES) {
        // The piece is too short to hold an id. Zero stands in for it, a value send_pass does not
        // give to messages.
        drop_incoming(plugin, 0);
        return;
    }
    std::memcpy(&header, piece, sizeof header);
    if (header.num_bytes < 0 || header.num_bytes != piece_bytes - KEZ_PLUGIN_MSG_HEADER_BYTES) {
        drop_incoming(plugin, header.id);
        return;
    }
    auto it = std::find_if(plugin.incoming.begin(), plugin.incoming.end(),
                           [&](const Kez_Plugin_Owned_Data &entry) { return entry.data.id == header.id; });
    if (it == plugin.incoming.end()) {
        // The size is checked before any memory is requested for it. Only the first piece's total
        // and type are used; later pieces are held to the buffer made here.
        if (header.total_bytes < 0 || header.total_bytes > KEZ_PLUGIN_MAX_MESSAGE_BYTES) {
            drop_incoming(plugin, header.id);
            return;
        }
        Kez_Plugin_Owned_Data entry = kez_plugin_take_buffer(plugin, header.total_bytes, header.type);
        if (!entry.ok() && !entry.allocate(header.total_bytes, header.type)) {
            drop_incoming(plugin, header.id);
            return;
        }
        entry.data.id = header.id;
        plugin.incoming.push_back(static_cast<Kez_Plugin_Owned_Data &&>(entry));
        // push_back may have moved the list, so the iterator is taken anew.
        it = plugin.incoming.end() - 1;
    }
    Kez_Plugin_Data &data = it->data;
    // The cursor is the number of bytes received so far. With 60 of 100 bytes present, a piece of
    // 41 is refused and one of 40 completes the message.
    if (header.num_bytes > data.count - data.cursor) {
        drop_incoming(plugin, header.id);
        return;
    }
    if (header.num_bytes > 0)
        std::memcpy(data.bytes + data.cursor, piece + KEZ_PLUGIN_MSG_HEADER_BYTES, static_cast<size_t>(header.num_bytes));
    data.cursor += header.num_bytes;
}

namespace {

// Copies the info so that it outlives the message. The ids and the branch text lie outside the
// record and must be copied separately, because the message's buffer is reused after dispatch.
void store_workspace_info(Kez_Plugin &plugin, const Kez_Plugin_Workspace_Info &info) {
    plugin.workspace_info_cl_ids.assign(info.committed_cl_ids.data,
                                        info.committed_cl_ids.data + info.committed_cl_ids.count);
    plugin.workspace_info_branch_str.assign(kez_plugin_view(info.branch_str));  // keeps its storage when it fits
    plugin.workspace_info = info;
    // The assignment above also copied the pointers of the incoming record; these are now turned
    // to the plug-in's own copies.
    plugin.workspace_info.committed_cl_ids = {static_cast<int64_t>(plugin.workspace_info_cl_ids.size()),
                                              plugin.workspace_info_cl_ids.data()};
    plugin.workspace_info.branch_str = kez_plugin_string(plugin.workspace_info_branch_str);
}

// Hands a complete message to the callback for its type. Where the entry is not moved on, it is
// freed by the caller's object.
void dispatch(Kez_Plugin &plugin, Kez_Plugin_Owned_Data &&entry) {
    switch (entry.data.type) {
    case Kez_Plugin_Data_Type::REQUEST: {
        std::shared_ptr<Kez_Plugin_Request> request =
            kez_plugin_deserialize_request(static_cast<Kez_Plugin_Owned_Data &&>(entry));
        // The buffer went into the request, so a callback may hold the shared pointer beyond this
        // call. That is why it is not returned to the spares here, unlike in the other two cases.
        if (request && plugin.request_callback) plugin.request_callback(std::move(request));
        break;
    }
    case Kez_Plugin_Data_Type::RESPONSE: {
        Kez_Plugin_Response *response = kez_plugin_read_response(plugin, entry.data);
        if (response && plugin.c_response_callback) plugin.c_response_callback(response);
        // The buffer can be overwritten by the next message from here on, so the callback must not
        // keep the response pointer.
        kez_plugin_keep_buffer(plugin, static_cast<Kez_Plugin_Owned_Data &&>(entry));
        break;
    }
    case Kez_Plugin_Data_Type::NOTIFICATION: {
        Kez_Plugin_Notification *notification = kez_plugin_read_notification(entry.data);
        if (!notification) break;
        // Stored before the callback runs, so the callback already finds the new values in the
        // plug-in.
        if (notification->type == Kez_Plugin_Notification_Type::WORKSPACE_INFO)
            store_workspace_info(plugin, notification->workspace_info);
        if (plugin.notification_callback)
            plugin.notification_callback(*notification);
        else if (plugin.c_notification_callback)
            plugin.c_notification_callback(notification);
        kez_plugin_keep_buffer(plugin, static_cast<Kez_Plugin_Owned_Data &&>(entry));
        break;
    }
    }
}

// One pass of send_pieces: one piece of each waiting message, in order.
void send_pass(Kez_Plugin &plugin, bool &sent_any, int64_t &sent_bytes) {
    // A piece the channel had no room for: one at least as large waits for a later pass too, without asking the
    // channel again (each ask reads the cursor the reader is moving).
    int64_t no_room_for = INT64_MAX;
    for (auto it = plugin.outgoing.begin(); it != plugin.outgoing.end();) {
        Kez_Plugin_Data &data = it->data;
        // Zero marks a message that has not been numbered. The id is given on its first turn and
        // stays for all its pieces, which is how the receiver puts them together.
        if (data.id == 0) data.id = ++plugin.last_id;
        if (data.cursor < data.count) {
            const int64_t piece = std::min(data.count - data.cursor, KEZ_PLUGIN_MAX_PIECE_BYTES);
            Write_Message reserved;
            if (piece >= no_room_for ||
                !writer_reserve_message(plugin.shm_writer, piece + KEZ_PLUGIN_MSG_HEADER_BYTES, reserved)) {
                // The pass goes on, since a smaller piece may still fit: after 5000 bytes found no
                // room, another 5000 is skipped unasked while 200 is tried.
                no_room_for = std::min(no_room_for, piece);
                ++it;
                continue;
            }
            Kez_Plugin_Msg_Header header{};
            header.id = data.id;
            header.total_bytes = data.count;
            header.num_bytes = piece;
            header.type = data.type;
            std::memcpy(reserved.user_write_pointer, &header, sizeof header);
            std::memcpy(reserved.user_write_pointer + KEZ_PLUGIN_MSG_HEADER_BYTES, data.bytes + data.cursor,
                        static_cast<size_t>(piece));
            // Without a commit the cursor stays where it was, so the same bytes are offered again
            // in a later pass.
            if (!writer_commit_message(plugin.shm_writer, reserved)) {
                ++it;
                continue;
            }
            data.cursor += piece;
            sent_any = true;
            sent_bytes += piece + KEZ_PLUGIN_MSG_HEADER_BYTES;
        }
        if (data.cursor >= data.count) {
            // The bytes are all in the channel by now, so the buffer can serve another message.
            kez_plugin_keep_buffer(plugin, static_cast<Kez_Plugin_Owned_Data &&>(*it));
            it = plugin.outgoing.erase(it);
        } else
            ++it;
    }
}


// Sends every piece that fits: passes over the waiting messages in order, one piece of each per pass, until a pass
// sends nothing or a channel's worth has gone out in this update.
void send_pieces(Kez_Plugin &plugin) {
    if (!plugin.is_writer_connected) {
        plugin.is_writer_connected = writer_connect(plugin.writer_name, plugin.shm_writer);
        if (!plugin.is_writer_connected) {
            kez_log(Kez_Log_Level::ERROR, "Failed to connect to write channel %", plugin.writer_name);
            // The messages stay queued, and the next update tries to connect again.
            return;
        }
        kez_log(Kez_Log_Level::INFO, "Connected to write channel %", plugin.writer_name);
    }
    int64_t sent_bytes = 0;
    // The limit is looked at between passes, so the last pass may go beyond it. Without it, a
    // reader that empties the channel meanwhile could keep this loop running as long as messages
    // remain.
    for (bool sent_any = true; sent_any && sent_bytes < KEZ_PLUGIN_CHANNEL_BYTES;) {
        sent_any = false;
        send_pass(plugin, sent_any, sent_bytes);
    }
}

// Frees the kept buffers once the end has had nothing to do for `spare_idle_release`.
void release_idle_spares(Kez_Plugin &plugin, bool did_work) {
    if (did_work || plugin.spares.empty()) {
        // The default time point means "not idle", so the wait starts over after any work.
        plugin.idle_since = {};
        return;
    }
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The first idle update only notes the time. The release comes with the first later update at
    // which the full span has passed, as nothing else checks the clock.
    if (plugin.idle_since == std::chrono::steady_clock::time_point{}) plugin.idle_since = now;
    if (now - plugin.idle_since < plugin.spare_idle_release) return;
    std::vector<Kez_Plugin_Owned_Data>().swap(plugin.spares);
    plugin.idle_since = {};
}

} // namespace

// Hands over each message whose cursor has reached its size, in the order in which their first
// pieces came, and leaves the partial ones in place.
void kez_plugin_dispatch_complete(Kez_Plugin &plugin) {
    for (size_t i = 0; i < plugin.incoming.size();) {
        if (plugin.incoming[i].data.cursor != plugin.incoming[i].data.count) {
            ++i;
            continue;
        }
        // The entry leaves the list before its callback runs, so the list never holds a message
        // that is being handled. The index stays, because the next entry slides into this place.
        Kez_Plugin_Owned_Data entry = static_cast<Kez_Plugin_Owned_Data &&>(plugin.incoming[i]);
        plugin.incoming.erase(plugin.incoming.begin() + static_cast<ptrdiff_t>(i));
        dispatch(plugin, static_cast<Kez_Plugin_Owned_Data &&>(entry));
    }
}

// Reads, then dispatches, then sends, so an answer queued by a callback can leave in the same
// update. The result tells whether there was anything to do, which includes messages still partial
// or unsent.
bool kez_plugin_update(Kez_Plugin &plugin) {
    bool did_work = false;
    // Every piece waiting, up to a channel's worth: a writer that keeps the channel full cannot hold the update.
    for (int64_t read_bytes = 0; plugin.has_reader && read_bytes < KEZ_PLUGIN_CHANNEL_BYTES;) {
        Read_Poll poll = reader_poll_for_message(plugin.shm_reader);
        if (poll.error) {
            // Nothing is consumed after a read error, so it would repeat on every update: the reader goes, as the
            // hub link's does; the end can still send.
            kez_log(Kez_Log_Level::ERROR, "Fatal error reading from shared memory");
            reader_release_channel(plugin.shm_reader);
            plugin.has_reader = false;
            return true;
        }
        if (!poll.has_message) break;
        did_work = true;
        // The frame header is counted too, so that the sum is comparable with the channel's size.
        read_bytes += SHM_CHANNEL_FRAME_HEADER_SIZE + poll.message.user_read_bytes;
        kez_plugin_receive_piece(plugin, poll.message.user_read_pointer, poll.message.user_read_bytes);
        // A piece has come in, so the other end is running and its channel may be open now.
        // Connecting here comes before the dispatch, whose callbacks may want to answer.
        if (!plugin.is_writer_connected) {
            plugin.is_writer_connected = writer_connect(plugin.writer_name, plugin.shm_writer);
            if (plugin.is_writer_connected) {
                kez_log(Kez_Log_Level::INFO, "Opened write channel to for communication with plugin on channel %",
                        plugin.writer_name);
                if (plugin.connected_callback) plugin.connected_callback();
            }
        }
        // This gives the space back to the writer, so it must follow the copying done by
        // kez_plugin_receive_piece.
        reader_done_with_message(poll.message);
    }
    // Determined before dispatching and sending, as both can empty these lists and make a busy
    // update look idle.
    did_work = did_work || !plugin.incoming.empty() || !plugin.outgoing.empty();
    kez_plugin_dispatch_complete(plugin);
    if (!plugin.outgoing.empty()) send_pieces(plugin);
    release_idle_spares(plugin, did_work);
    return did_work;
}
