// The plug-in messages (records in Kez_Plugin_C.h): serialising a request, response or notification into one
// buffer, reading a received payload back in place, and printing them for log lines.
//
// Payload: the record's image (56, 72 or 64 bytes), then its parts in member order with no padding between them: a
// string's bytes; an array of fixed-size elements as the elements; a string array as an s64 length plus the bytes
// of each string; an array of records as the records, then each record's own strings (and string arrays) in order;
// the histories of a FILE_HISTORY answer each as an s64 revision count, the revisions, then each revision's user,
// comment and branch. Pointer fields travel with the sender's values and are overwritten by the reader.
//
// The reader trusts nothing: every count must be non-negative, its bytes must lie within the payload (no overflow),
// bools must be 0 or 1, the kind must be one of the tables, and the parts must end exactly at the payload's end.
// A payload that fails is dropped with ERROR "Dropped malformed plug-in % (% bytes)".
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Plugin_C.h"

constexpr int64_t KEZ_PLUGIN_REQUEST_IMAGE_BYTES = 56;
constexpr int64_t KEZ_PLUGIN_RESPONSE_IMAGE_BYTES = 72;
constexpr int64_t KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES = 64;

// Where message buffers and scratch arrays come from: the process heap on the client's end, the host's procedures
// on the editor's. `allocate` may return null.
struct Kez_Plugin_Allocator {
    void *(*allocate)(void *data, int64_t bytes) = nullptr;
    void (*release)(void *data, void *memory) = nullptr;
    void *data = nullptr;
};
// malloc and free.
const Kez_Plugin_Allocator &kez_plugin_heap_allocator();

// A message buffer and the allocator it came from, freed when the owner ends.
class Kez_Plugin_Owned_Data {
public:
    Kez_Plugin_Owned_Data() = default;
    explicit Kez_Plugin_Owned_Data(const Kez_Plugin_Allocator &allocator) : allocator_(&allocator) {}
    ~Kez_Plugin_Owned_Data() { reset(); }
    Kez_Plugin_Owned_Data(Kez_Plugin_Owned_Data &&other) noexcept { *this = static_cast<Kez_Plugin_Owned_Data &&>(other); }
    Kez_Plugin_Owned_Data &operator=(Kez_Plugin_Owned_Data &&other) noexcept;
    Kez_Plugin_Owned_Data(const Kez_Plugin_Owned_Data &) = delete;
    Kez_Plugin_Owned_Data &operator=(const Kez_Plugin_Owned_Data &) = delete;

    // A buffer of `count` bytes (at least one allocated), to be filled whole by its writer: a serialiser or the
    // pieces of a message (false, nothing held, when the allocator fails or count is negative).
    bool allocate(int64_t count, Kez_Plugin_Data_Type type);
    // The buffer held, taken for a new message of `count` bytes (id 0, cursor 0) when it is large enough; false,
    // nothing changed, otherwise.
    bool reuse(int64_t count, Kez_Plugin_Data_Type type);
    void reset();
    bool ok() const { return data.bytes != nullptr; }
    // Bytes the buffer holds room for (at least data.count).
    int64_t capacity() const { return capacity_; }
    const Kez_Plugin_Allocator *allocator() const { return allocator_; }

    Kez_Plugin_Data data{};

private:
    const Kez_Plugin_Allocator *allocator_ = nullptr;
    int64_t capacity_ = 0;
};

// One buffer holding the record's image and parts; not ok() when a count of the record is negative, the size
// overflows or the allocator fails. The record is not changed. `id` 0, `cursor` 0.
Kez_Plugin_Owned_Data kez_plugin_serialize(const Kez_Plugin_Request &request, const Kez_Plugin_Allocator &allocator);
Kez_Plugin_Owned_Data kez_plugin_serialize(const Kez_Plugin_Response &response, const Kez_Plugin_Allocator &allocator);
Kez_Plugin_Owned_Data kez_plugin_serialize(const Kez_Plugin_Notification &notification,
                                           const Kez_Plugin_Allocator &allocator);
// The same into `buffer`: its own buffer when large enough (kept with a smaller count), otherwise a new one from its
// allocator. False, nothing held, when the record cannot be serialised.
bool kez_plugin_serialize_into(const Kez_Plugin_Request &request, Kez_Plugin_Owned_Data &buffer);
bool kez_plugin_serialize_into(const Kez_Plugin_Response &response, Kez_Plugin_Owned_Data &buffer);
bool kez_plugin_serialize_into(const Kez_Plugin_Notification &notification, Kez_Plugin_Owned_Data &buffer);
// The payload size of a record, or -1 when a count is negative or the sum overflows.
int64_t kez_plugin_serialized_size(const Kez_Plugin_Request &request);
int64_t kez_plugin_serialized_size(const Kez_Plugin_Response &response);
int64_t kez_plugin_serialized_size(const Kez_Plugin_Notification &notification);

// Scratch for the arrays a reader rebuilds (string arrays, the file-get array, histories). Returns null on failure.
struct Kez_Plugin_Scratch {
    void *(*allocate)(void *data, int64_t bytes) = nullptr;
    void *data = nullptr;
};

// Reads a payload in place (the record at the buffer's start, every pointer into the buffer or the scratch); null,
// after the ERROR line, for a malformed payload or a scratch that failed.
Kez_Plugin_Request *kez_plugin_read_request(Kez_Plugin_Data &data, const Kez_Plugin_Scratch &scratch);
Kez_Plugin_Response *kez_plugin_read_response(Kez_Plugin_Data &data, const Kez_Plugin_Scratch &scratch);
Kez_Plugin_Notification *kez_plugin_read_notification(Kez_Plugin_Data &data);

// A received request that owns its buffer and rebuilt arrays (freed when the last owner lets go); null, after the
// ERROR line, for a malformed payload.
std::shared_ptr<Kez_Plugin_Request> kez_plugin_deserialize_request(Kez_Plugin_Owned_Data &&data);

// Whether a kind is one of the tables.
bool kez_plugin_request_type_is_known(Kez_Plugin_Request_Type type);
bool kez_plugin_notification_type_is_known(Kez_Plugin_Notification_Type type);
std::string_view format_enum_name(Kez_Plugin_Request_Type type);
std::string_view format_enum_name(Kez_Plugin_Notification_Type type);
std::string_view format_enum_name(Kez_Plugin_File_Status status);

// The record in full on one line, every text escaped.
std::string kez_plugin_request_tprint(const Kez_Plugin_Request &request);
std::string kez_plugin_response_tprint(const Kez_Plugin_Response &response);
std::string kez_plugin_notification_tprint(const Kez_Plugin_Notification &notification);

// Views and builders for C++ code.
inline std::string_view kez_plugin_view(const Kez_Plugin_String &s) {
    return s.count > 0 && s.data ? std::string_view(s.data, static_cast<size_t>(s.count)) : std::string_view();
}
inline Kez_Plugin_String kez_plugin_string(std::string_view s) {
    return {static_cast<int64_t>(s.size()), s.data()};
}
// An all-zero record (padding included).
template <class T>
T kez_plugin_zeroed() {
    T record;
    std::memset(static_cast<void *>(&record), 0, sizeof(T));
    return record;
}
