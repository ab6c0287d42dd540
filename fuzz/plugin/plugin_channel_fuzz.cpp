// Arbitrary bytes as what an editor plug-in's peer sends: pieces for the reassembly of a plug-in end, and payloads
// for the three readers. Nothing may crash or read outside a buffer; every message that reaches a delegate or callback
// must read back as a record whose strings and arrays lie inside its payload (or the reader's scratch).
//
// Input: byte 0 selects the use. 0: the rest is cut into pieces, each preceded by a 2-byte little-endian length,
// handed to kez_plugin_receive_piece, complete messages dispatched after each piece. 1, 2, 3: the rest is one
// payload read as a request, response or notification.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Kez_Plugin.h"
#include "fuzz_support.h"

namespace {

// Message buffers beyond 1 MiB are refused, as a host's allocator may: the end must drop the message.
void *bounded_allocate(void *, int64_t bytes) { return bytes <= (1 << 20) ? std::calloc(1, size_t(bytes)) : nullptr; }
void release(void *, void *memory) { std::free(memory); }
const Kez_Plugin_Allocator BOUNDED = {bounded_allocate, release, nullptr};

struct Scratch {
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    static void *allocate(void *self, int64_t bytes) {
        auto &blocks = static_cast<Scratch *>(self)->blocks;
        blocks.push_back(std::make_unique<uint64_t[]>(size_t(bytes + 7) / 8));
        return blocks.back().get();
    }
};

void check_string(const Kez_Plugin_String &s, const uint8_t *begin, const uint8_t *end) {
    FUZZ_CHECK(s.count >= 0);
    if (s.count == 0) return;
    auto *data = reinterpret_cast<const uint8_t *>(s.data);
    FUZZ_CHECK(data >= begin && data + s.count <= end);
}

void on_request(std::shared_ptr<Kez_Plugin_Request> request, void *) {
    FUZZ_CHECK(kez_plugin_request_type_is_known(request->type));
    (void)kez_plugin_request_tprint(*request);
}
void on_notification(Kez_Plugin_Notification &notification, void *) {
    FUZZ_CHECK(kez_plugin_notification_type_is_known(notification.type));
    (void)kez_plugin_notification_tprint(notification);
}
void on_response(Kez_Plugin_Response *response) { (void)kez_plugin_response_tprint(*response); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    if (size < 1) return 0;
    const uint8_t use = data[0];
    std::vector<uint8_t> rest(data + 1, data + size);
    if (use == 0) {
        Kez_Plugin plugin;
        plugin.allocator = BOUNDED;
        plugin.temp.init(plugin.allocator, 4096);
        plugin.request_callback = {on_request, nullptr};
        plugin.notification_callback = {on_notification, nullptr};
        plugin.c_response_callback = on_response;
        size_t at = 0;
        while (at + 2 <= rest.size()) {
            const size_t length = rest[at] | (size_t(rest[at + 1]) << 8);
            at += 2;
            const size_t piece = std::min(length, rest.size() - at);
            std::vector<uint8_t> copy(rest.begin() + long(at), rest.begin() + long(at + piece));
            kez_plugin_receive_piece(plugin, copy.data(), int64_t(copy.size()));
            kez_plugin_dispatch_complete(plugin);
            plugin.temp.reset();
            at += piece;
        }
        for (const Kez_Plugin_Owned_Data &entry : plugin.incoming) {
            FUZZ_CHECK(entry.data.cursor >= 0 && entry.data.cursor <= entry.data.count);
            FUZZ_CHECK(entry.data.count <= KEZ_PLUGIN_MAX_MESSAGE_BYTES);
        }
        return 0;
    }
    Kez_Plugin_Data payload{0, int64_t(rest.size()), 0, rest.data(), Kez_Plugin_Data_Type::REQUEST};
    const uint8_t *begin = rest.data(), *end = rest.data() + rest.size();
    Scratch scratch;
    const Kez_Plugin_Scratch get{Scratch::allocate, &scratch};
    if (use == 1) {
        if (Kez_Plugin_Request *request = kez_plugin_read_request(payload, get)) {
            if (request->type == Kez_Plugin_Request_Type::WS_CL_CREATE) {
                check_string(request->ws_cl_create.comment, begin, end);
                for (int64_t i = 0; i < request->ws_cl_create.relative_paths.count; ++i)
                    check_string(request->ws_cl_create.relative_paths.data[i], begin, end);
            }
            (void)kez_plugin_request_tprint(*request);
        }
    } else if (use == 2) {
        if (Kez_Plugin_Response *response = kez_plugin_read_response(payload, get)) {
            if (response->type == Kez_Plugin_Request_Type::FILE_STATE)
                for (int64_t i = 0; i < response->files.files.count; ++i)
                    check_string(response->files.files.data[i].lock_owner, begin, end);
            (void)kez_plugin_response_tprint(*response);
        }
    } else if (use == 3) {
        if (Kez_Plugin_Notification *notification = kez_plugin_read_notification(payload)) {
            if (notification->type == Kez_Plugin_Notification_Type::WORKSPACE_INFO)
                check_string(notification->workspace_info.branch_str, begin, end);
            (void)kez_plugin_notification_tprint(*notification);
        }
    }
    return 0;
}
