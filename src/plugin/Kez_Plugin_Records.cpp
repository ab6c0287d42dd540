// The plug-in messages' payload (see Kez_Plugin_Records.h). Each kind's parts are data: a table of part
// descriptions walked by one sizer, one writer and one reader, so the three always agree. Fields are reached by
// byte offset with memcpy, since the revisions of a FILE_HISTORY answer sit at unaligned positions in the buffer.
#include "Kez_Plugin_Records.h"

#include <cstdlib>
#include <limits>
#include <span>

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// Apart from BOOL and INLINE_RECORD, a part's field is an s64 count with a pointer 8 bytes after
// it. The count travels inside the image or record that holds the field. The pointer value is
// copied along too, but it means nothing to the receiver, so read_parts overwrites it. A new kind
// needs a case in size_parts, write_parts and read_parts alike, or the payload no longer adds up.
enum class Part_Kind : uint8_t {
    STRING,          // {count, data}: the bytes
    STRING_ARRAY,    // {count, data of strings}: per string an s64 length and the bytes; rebuilt by the reader
    FIXED_ARRAY,     // {count, data}: count × element_size bytes, pointed at by the reader
    BOOL_ARRAY,      // FIXED_ARRAY of bools, each 0 or 1
    COPIED_ARRAY,    // FIXED_ARRAY copied into scratch by the reader (the 12-byte file-get records)
    RECORD_ARRAY,    // the records, then each record's sub-parts in order
    INLINE_RECORD,   // the sub-parts of a record held in the image itself
    HISTORY_ARRAY,   // per history: s64 count, the records, then each record's sub-parts; rebuilt by the reader
    BOOL,            // a bool field of the image, 0 or 1 (no bytes)
};

// Describes one field to the three walkers. `offset` counts from the start of the image for a
// top-level part and from the start of the enclosing record for a part listed in `sub`.
// `element_size` matters only to the array kinds that multiply by it; strings and string arrays
// leave it 0.
struct Part {
    Part_Kind kind;
    uint32_t offset;
    uint32_t element_size = 0;
    std::span<const Part> sub = {};
};

// These four tables are used as `sub` lists, so their offsets are relative to one record and are
// applied again for each element of an array.
constexpr Part FILE_PARTS[] = {{Part_Kind::STRING, 8}};
constexpr Part WS_CL_PARTS[] = {{Part_Kind::STRING, 16}, {Part_Kind::STRING_ARRAY, 32}, {Part_Kind::BOOL, 48}};
// The second string belongs to the file embedded in the record: the file starts at 16, behind the
// path string, and FILE_PARTS puts its string at 8 within it, which gives 24. If the file's layout
// changes, this entry must change together with FILE_PARTS.
constexpr Part FILE_CHANGED_PARTS[] = {{Part_Kind::STRING, 0}, {Part_Kind::STRING, 16 + 8}};
constexpr Part REVISION_PARTS[] = {{Part_Kind::STRING, 32}, {Part_Kind::STRING, 48}, {Part_Kind::STRING, 64}};

using Parts = std::span<const Part>;

// In the top-level tables the fields that depend on the type start at offset 16 of the image. The
// order of the entries is the order of the bytes behind the image, so reordering a table changes
// the format for both sides. A BOOL entry adds no bytes, so its place in the table affects only
// when it is checked.
constexpr Part REQUEST_WS_CL_CREATE[] = {{Part_Kind::STRING, 16}, {Part_Kind::STRING_ARRAY, 32}};
constexpr Part REQUEST_WS_CL_EDIT[] = {{Part_Kind::STRING, 24}};
constexpr Part REQUEST_WS_CL_MOVE_FILES[] = {{Part_Kind::STRING_ARRAY, 24}};
constexpr Part REQUEST_WS_CL_COMMIT[] = {{Part_Kind::STRING, 16}, {Part_Kind::BOOL, 40}};
// Shared by the six request types that carry nothing but a list of paths.
constexpr Part REQUEST_FILES[] = {{Part_Kind::STRING_ARRAY, 16}};
constexpr Part REQUEST_FILE_COMMIT[] = {{Part_Kind::STRING, 16}, {Part_Kind::STRING_ARRAY, 32}, {Part_Kind::BOOL, 48}};
constexpr Part REQUEST_FILE_GET[] = {{Part_Kind::COPIED_ARRAY, 16, sizeof(Kez_PLugin_File_Get)},
                                     {Part_Kind::STRING, 32}};
constexpr Part REQUEST_LOCK_GIVE[] = {{Part_Kind::STRING, 16}, {Part_Kind::STRING, 32}, {Part_Kind::BOOL, 48}};
constexpr Part REQUEST_LOCK_ASK[] = {{Part_Kind::STRING, 16}};

constexpr Part RESPONSE_WS_CL_LIST[] = {{Part_Kind::RECORD_ARRAY, 16, sizeof(Kez_Plugin_Ws_Cl), WS_CL_PARTS}};
// The sub-offsets are added to 16 here: the comment string sits at 16 + 16 = 32 of the image, the
// path array at 16 + 32 = 48 and the bool at 16 + 48 = 64. The element size is not read for this
// kind, because the record's bytes are already part of the image.
constexpr Part RESPONSE_WS_CL_CREATE[] = {{Part_Kind::INLINE_RECORD, 16, sizeof(Kez_Plugin_Ws_Cl), WS_CL_PARTS}};
constexpr Part RESPONSE_FILES[] = {{Part_Kind::RECORD_ARRAY, 16, sizeof(Kez_Plugin_File), FILE_PARTS}};
// The element size is that of one revision, not of one history. The walkers step over the
// histories themselves with sizeof(Kez_Plugin_File_History).
constexpr Part RESPONSE_FILE_HISTORY[] = {
    {Part_Kind::HISTORY_ARRAY, 16, sizeof(Kez_Plugin_File_Revision), REVISION_PARTS}};
// The element size has to stay 1, since the reader checks the bytes at index 0 to count - 1 one by
// one.
constexpr Part RESPONSE_FILE_GET[] = {{Part_Kind::BOOL_ARRAY, 16, 1}};

// The 4-byte ids are listed before the string, so they lie directly behind the image. Behind the
// string their address would depend on its length, and they are used in place, without a copy.
constexpr Part NOTIFICATION_WORKSPACE_INFO[] = {{Part_Kind::FIXED_ARRAY, 16 + 16, 4}, {Part_Kind::STRING, 16 + 32}};
constexpr Part NOTIFICATION_FILES_CHANGED[] = {
    {Part_Kind::RECORD_ARRAY, 16, sizeof(Kez_Plugin_File_Changed), FILE_CHANGED_PARTS}};
constexpr Part NOTIFICATION_LOCK_REQUEST[] = {{Part_Kind::STRING, 16}, {Part_Kind::STRING, 32}};
constexpr Part NOTIFICATION_LOCK_RESPONSE[] = {{Part_Kind::STRING, 16}, {Part_Kind::STRING, 32}, {Part_Kind::BOOL, 48}};

// `known` separates a valid type that has no parts, such as PING, from a value that is no type at
// all. Both have an empty `parts`, so callers must test `known` before they trust the list.
struct Kind_Parts {
    bool known = false;
    Parts parts;
};

Kind_Parts request_parts(Kez_Plugin_Request_Type type) {
    using T = Kez_Plugin_Request_Type;
    // There is no default case: a value outside the enum, which can come from a received byte,
    // falls through to the final return and yields known = false.
    switch (type) {
    case T::PING:
    case T::WS_CL_LIST:
    case T::WS_CL_DELETE:
    case T::CL_GET: return {true, {}};
    case T::WS_CL_CREATE: return {true, REQUEST_WS_CL_CREATE};
    case T::WS_CL_EDIT: return {true, REQUEST_WS_CL_EDIT};
    case T::WS_CL_MOVE_FILES: return {true, REQUEST_WS_CL_MOVE_FILES};
    case T::WS_CL_COMMIT: return {true, REQUEST_WS_CL_COMMIT};
    case T::FILE_STATE:
    case T::FILE_LOCK:
    case T::FILE_UNLOCK:
    case T::FILE_REVERT:
    case T::FILE_RESOLVE:
    case T::FILE_HISTORY: return {true, REQUEST_FILES};
    case T::FILE_COMMIT: return {true, REQUEST_FILE_COMMIT};
    case T::FILE_GET: return {true, REQUEST_FILE_GET};
    case T::LOCK_GIVE: return {true, REQUEST_LOCK_GIVE};
    case T::LOCK_ASK: return {true, REQUEST_LOCK_ASK};
    }
    return {};
}

// The answer's own parts; every answer also has its `error` bool.
Kind_Parts response_parts(Kez_Plugin_Request_Type type) {
    using T = Kez_Plugin_Request_Type;
    switch (type) {
    case T::WS_CL_LIST: return {true, RESPONSE_WS_CL_LIST};
    case T::WS_CL_CREATE: return {true, RESPONSE_WS_CL_CREATE};
    case T::FILE_STATE:
    case T::FILE_LOCK:
    case T::FILE_UNLOCK:
    case T::FILE_REVERT: return {true, RESPONSE_FILES};
    case T::FILE_HISTORY: return {true, RESPONSE_FILE_HISTORY};
    case T::FILE_GET: return {true, RESPONSE_FILE_GET};
    // The remaining types have no parts of their own in the answer. request_parts decides whether
    // the type exists, so an unknown value is still refused here, while FILE_RESOLVE, for one, is
    // known and has an empty list.
    default: return {kez_plugin_request_type_is_known(type), {}};
    }
}

Kind_Parts notification_parts(Kez_Plugin_Notification_Type type) {
    using T = Kez_Plugin_Notification_Type;
    switch (type) {
    case T::WORKSPACE_INFO: return {true, NOTIFICATION_WORKSPACE_INFO};
    case T::FILES_CHANGED: return {true, NOTIFICATION_FILES_CHANGED};
    case T::LOCK_REQUEST: return {true, NOTIFICATION_LOCK_REQUEST};
    case T::LOCK_RESPONSE: return {true, NOTIFICATION_LOCK_RESPONSE};
    case T::DISMISS: return {true, {}};
    }
    return {};
}

// ---- field access by offset ------------------------------------------------------------------------------------

int64_t load_i64(const uint8_t *at) {
    int64_t value;
    // memcpy works at any address, whereas dereferencing a cast pointer would need 8-byte
    // alignment.
    std::memcpy(&value, at, sizeof value);
    return value;
}
const uint8_t *load_pointer(const uint8_t *at) {
    const uint8_t *pointer;
    std::memcpy(&pointer, at, sizeof pointer);
    return pointer;
}
// Copies the pointer value itself into the field, not the bytes it points at.
void store_pointer(uint8_t *at, const void *pointer) { std::memcpy(at, &pointer, sizeof pointer); }

// Adds `more` to `total`; false on a negative operand or overflow.
bool add_checked(int64_t &total, int64_t more) {
    // The limit is tested by subtraction, so the test itself can't overflow. With total at max -
    // 3, adding 3 passes and adding 4 is refused. On failure `total` keeps its old value.
    if (more < 0 || total > std::numeric_limits<int64_t>::max() - more) return false;
    total += more;
    return true;
}
bool multiply_checked(int64_t count, int64_t size, int64_t &bytes) {
    if (count < 0 || size < 0) return false;
    // Dividing the limit by `size` tests the product before it is formed; the check for 0 keeps
    // the division valid. `bytes` is written only on success.
    if (size != 0 && count > std::numeric_limits<int64_t>::max() / size) return false;
    bytes = count * size;
    return true;
}

// ---- size and write ---------------------------------------------------------------------------------------------

bool size_parts(const uint8_t *base, Parts parts, int64_t &total);

// Adds the block of records and then whatever their sub-parts need. It serves plain record arrays
// as well as the revisions of one history, which is why it takes the pointer and count as
// arguments instead of reading them from a field.
bool size_records(const uint8_t *records, int64_t count, const Part &part, int64_t &total) {
    int64_t bytes = 0;
    if (!multiply_checked(count, part.element_size, bytes) || !add_checked(total, bytes)) return false;
    // A positive count with a null pointer is refused before the loop below follows the pointer.
    if (count > 0 && !records) return false;
    for (int64_t i = 0; i < count; ++i)
        if (!size_parts(records + i * part.element_size, part.sub, total)) return false;
    return true;
}

// Adds to `total` the bytes that write_parts will put down for the same parts, and validates the
// record on the way: negative counts, null data with a positive count and overflow all return
// false. For a WS_CL_CREATE request with a 5-byte comment and paths of 3 and 4 bytes it adds 5 +
// (8 + 3) + (8 + 4) = 28.
bool size_parts(const uint8_t *base, Parts parts, int64_t &total) {
    for (const Part &part : parts) {
        if (part.kind == Part_Kind::BOOL) continue;  // no bytes of its own (and only one byte to look at)
        const uint8_t *at = base + part.offset;
        // For an INLINE_RECORD these two loads just pick up the first 16 bytes of the record, and
        // the values go unused; the recursion below starts from `at` instead.
        const int64_t count = load_i64(at);
        const uint8_t *data = load_pointer(at + 8);
        switch (part.kind) {
        case Part_Kind::BOOL: break;
        case Part_Kind::STRING:
            if (!add_checked(total, count) || (count > 0 && !data)) return false;
            break;
        case Part_Kind::STRING_ARRAY: {
            if (count < 0 || (count > 0 && !data)) return false;
            for (int64_t i = 0; i < count; ++i) {
                const uint8_t *element = data + i * static_cast<int64_t>(sizeof(Kez_Plugin_String));
                const int64_t length = load_i64(element);
                // Each string costs 8 bytes for its length even when it is empty. The length has
                // to go into the payload because the array of string records itself is not
                // written, only what it describes.
                if (!add_checked(total, 8) || !add_checked(total, length) || (length > 0 && !load_pointer(element + 8)))
                    return false;
            }
            break;
        }
        case Part_Kind::FIXED_ARRAY:
        case Part_Kind::BOOL_ARRAY:
        case Part_Kind::COPIED_ARRAY: {
            int64_t bytes = 0;
            if (!multiply_checked(count, part.element_size, bytes) || !add_checked(total, bytes) ||
                (count > 0 && !data))
                return false;
            break;
        }
        case Part_Kind::RECORD_ARRAY:
            if (!size_records(data, count, part, total)) return false;
            break;
        case Part_Kind::INLINE_RECORD:
            // No bytes are added for the record itself, since the image size already includes it;
            // only what its fields point at is counted.
            if (!size_parts(at, part.sub, total)) return false;
            break;
        case Part_Kind::HISTORY_ARRAY:
            if (count < 0 || (count > 0 && !data)) return false;
            for (int64_t i = 0; i < count; ++i) {
                const uint8_t *history = data + i * static_cast<int64_t>(sizeof(Kez_Plugin_File_History));
                // The number of histories is already in the image, but the revision count of each
                // one lives in an array that is not sent, hence the extra 8 bytes per history. Two
                // histories with 1 and 0 revisions take 8 + one revision with its strings, then 8.
                if (!add_checked(total, 8) || !size_records(load_pointer(history + 8), load_i64(history), part, total))
                    return false;
            }
            break;
        }
    }
    return true;
}

// Appends to a buffer without checking its end. It relies on size_parts having accepted the same
// record and on the buffer having that size, so it must not be used on a record that was not sized
// first.
struct Writer {
    uint8_t *out;
    int64_t position = 0;
    void put(const void *bytes, int64_t count) {
        // Empty fields may have a null pointer, and memcpy must not be given one even for zero
        // bytes.
        if (count > 0) std::memcpy(out + position, bytes, static_cast<size_t>(count));
        position += count;
    }
    void put_i64(int64_t value) { put(&value, 8); }
};

void write_parts(Writer &w, const uint8_t *base, Parts parts);

void write_records(Writer &w, const uint8_t *records, int64_t count, const Part &part) {
    // All records go out as one block before any of their strings. Two files whose owners are
    // "ann" and "bo" become file 0, file 1, "annbo". read_records depends on this to point at the
    // block as a ready array.
    w.put(records, count * part.element_size);
    for (int64_t i = 0; i < count; ++i) write_parts(w, records + i * part.element_size, part.sub);
}

// Follows the same order as size_parts, case by case, but repeats none of its checks. The record
// must not change between the two passes, or the bytes written would no longer match the size
// allocated.
void write_parts(Writer &w, const uint8_t *base, Parts parts) {
    for (const Part &part : parts) {
        if (part.kind == Part_Kind::BOOL) continue;  // no bytes of its own (and only one byte to look at)
        const uint8_t *at = base + part.offset;
        const int64_t count = load_i64(at);
        const uint8_t *data = load_pointer(at + 8);
        switch (part.kind) {
        case Part_Kind::BOOL: break;
        case Part_Kind::STRING: w.put(data, count); break;
        case Part_Kind::STRING_ARRAY:
            for (int64_t i = 0; i < count; ++i) {
                const uint8_t *element = data + i * static_cast<int64_t>(sizeof(Kez_Plugin_String));
                const int64_t length = load_i64(element);
                w.put_i64(length);
                w.put(load_pointer(element + 8), length);
            }
            break;
        case Part_Kind::FIXED_ARRAY:
        case Part_Kind::BOOL_ARRAY:
        case Part_Kind::COPIED_ARRAY: w.put(data, count * part.element_size); break;
        case Part_Kind::RECORD_ARRAY: write_records(w, data, count, part); break;
        case Part_Kind::INLINE_RECORD: write_parts(w, at, part.sub); break;
        case Part_Kind::HISTORY_ARRAY:
            for (int64_t i = 0; i < count; ++i) {
                const uint8_t *history = data + i * static_cast<int64_t>(sizeof(Kez_Plugin_File_History));
                w.put_i64(load_i64(history));
                write_records(w, load_pointer(history + 8), load_i64(history), part);
            }
            break;
        }
    }
}

// Returns -1 for an unknown type and for any record that size_parts refuses, so a negative result
// means that the record can't be sent. Otherwise the result is the fixed image plus everything
// behind it.
int64_t serialized_size(const void *record, int64_t image_bytes, Kind_Parts kind) {
    int64_t total = image_bytes;
    if (!kind.known || !size_parts(static_cast<const uint8_t *>(record), kind.parts, total)) return -1;
    return total;
}

// Sizes the record, obtains a buffer, then writes the image and the parts. The record and what it
// points at must not live in `result`, because its memory is overwritten or released before the
// record is copied.
bool serialize(const void *record, int64_t image_bytes, Kind_Parts kind, Kez_Plugin_Data_Type type,
               Kez_Plugin_Owned_Data &result) {
    const int64_t size = serialized_size(record, image_bytes, kind);
    // The order of the tests matters: a bad record is caught first, then the memory already held
    // is tried, and only if it is missing or too small is new memory requested. On failure
    // `result` is emptied, so an earlier message can't be mistaken for this one.
    if (size < 0 || (!result.reuse(size, type) && !result.allocate(size, type))) {
        result.reset();
        return false;
    }
    Writer w{result.data.bytes};
    w.put(record, image_bytes);
    write_parts(w, static_cast<const uint8_t *>(record), kind.parts);
    // The sizer and the writer are separate walks; this catches a kind that was changed in one but
    // not in the other.
    assert_plain(w.position == size, "plug-in payload of % bytes written as %", size, w.position);
    return true;
}

// ---- reading ----------------------------------------------------------------------------------------------------

struct Reader {
    // The buffer is writable because reading happens in place: pointers into the payload are
    // stored back into the image and the records.
    uint8_t *buffer;
    int64_t size;
    int64_t position;
    const Kez_Plugin_Scratch *scratch;

    bool take(int64_t bytes, uint8_t *&at) {
        // Comparing with the bytes left avoids the overflow that position + bytes could have with
        // a huge count. It needs position <= size, which has_image establishes at the start and
        // each successful take keeps. With size 100 and position 90, taking 10 succeeds and 11
        // fails without moving the position.
        if (bytes < 0 || bytes > size - position) return false;
        at = buffer + position;
        position += bytes;
        return true;
    }
    bool take_i64(int64_t &value) {
        uint8_t *at = nullptr;
        if (!take(8, at)) return false;
        value = load_i64(at);
        return true;
    }
    // Scratch of count × element bytes, count already bounded by the bytes left.
    bool allocate(int64_t count, int64_t element, uint8_t *&at) {
        at = nullptr;
        // An empty array succeeds with a null pointer and without touching the allocator, so it
        // needs no scratch at all.
        if (count == 0) return true;
        if (!scratch || !scratch->allocate) return false;
        at = static_cast<uint8_t *>(scratch->allocate(scratch->data, count * element));
        return at != nullptr;
    }
    int64_t left() const { return size - position; }
};

bool read_parts(Reader &r, uint8_t *base, Parts parts);

// `at_array` is the address of a {count, data} pair, either a field of the payload or a rebuilt
// history. The records stay where they are in the payload; only the pointer of the pair is set.
bool read_records(Reader &r, uint8_t *at_array, int64_t count, const Part &part) {
    int64_t bytes = 0;
    uint8_t *records = nullptr;
    if (!multiply_checked(count, part.element_size, bytes) || !r.take(bytes, records)) return false;
    store_pointer(at_array + 8, count > 0 ? records : nullptr);
    // Taking the block has moved the position to the first record's strings, so the records must
    // be visited in order, each one consuming its own share.
    for (int64_t i = 0; i < count; ++i)
        if (!read_parts(r, records + i * part.element_size, part.sub)) return false;
    return true;
}

// Walks the image with the same table as the writer, taking the bytes of each part in turn and
// pointing its field at them. Empty fields get a null pointer in place of the sender's value. On
// failure the fields already handled stay changed, so the record is usable only if the whole walk
// succeeds.
bool read_parts(Reader &r, uint8_t *base, Parts parts) {
    for (const Part &part : parts) {
        uint8_t *at = base + part.offset;
        if (part.kind == Part_Kind::BOOL) {
            // The byte is checked as a number before anyone reads it as a bool, because a bool
            // holding any other value is undefined behaviour in C++.
            if (*at > 1) return false;
            continue;
        }
        // This count comes straight from the payload and may be negative or huge. Each case has to
        // bound it, through take, multiply_checked or an explicit test, before it is used for a
        // loop or an allocation.
        const int64_t count = load_i64(at);
        switch (part.kind) {
        case Part_Kind::BOOL: break;
        case Part_Kind::STRING: {
            uint8_t *bytes = nullptr;
            if (!r.take(count, bytes)) return false;
            store_pointer(at + 8, count > 0 ? bytes : nullptr);
            break;
        }
        case Part_Kind::STRING_ARRAY: {
            // Each string takes at least its 8-byte length: a count beyond that is a lie, caught before allocating.
            if (count < 0 || count > r.left() / 8) return false;
            uint8_t *strings = nullptr;
            if (!r.allocate(count, sizeof(Kez_Plugin_String), strings)) return false;
            store_pointer(at + 8, strings);
            for (int64_t i = 0; i < count; ++i) {
                int64_t length = 0;
                uint8_t *bytes = nullptr;
                if (!r.take_i64(length) || !r.take(length, bytes)) return false;
                // An empty string gets a null pointer instead of one at the next part's bytes.
                const Kez_Plugin_String element = {length, length > 0 ? reinterpret_cast<const char *>(bytes) : nullptr};
                std::memcpy(strings + i * static_cast<int64_t>(sizeof(Kez_Plugin_String)), &element, sizeof element);
            }
            break;
        }
        case Part_Kind::FIXED_ARRAY:
        case Part_Kind::BOOL_ARRAY:
        case Part_Kind::COPIED_ARRAY: {
            int64_t bytes_count = 0;
            uint8_t *bytes = nullptr;
            // A count too large for the payload fails here, before the allocation for COPIED_ARRAY
            // below.
            if (!multiply_checked(count, part.element_size, bytes_count) || !r.take(bytes_count, bytes)) return false;
            if (part.kind == Part_Kind::BOOL_ARRAY)
                for (int64_t i = 0; i < count; ++i)
                    if (bytes[i] > 1) return false;
            if (part.kind == Part_Kind::COPIED_ARRAY) {
                uint8_t *copy = nullptr;
                if (!r.allocate(count, part.element_size, copy)) return false;
                if (count > 0) std::memcpy(copy, bytes, static_cast<size_t>(bytes_count));
                // From here on `bytes` is the copy, so the store below points the field at scratch
                // and not at the payload.
                bytes = copy;
            }
            store_pointer(at + 8, count > 0 ? bytes : nullptr);
            break;
        }
        case Part_Kind::RECORD_ARRAY:
            if (!read_records(r, at, count, part)) return false;
            break;
        case Part_Kind::INLINE_RECORD:
            if (!read_parts(r, at, part.sub)) return false;
            break;
        case Part_Kind::HISTORY_ARRAY: {
            // Each history brings at least its 8-byte revision count, so with 24 bytes left a
            // count above 3 can't be true.
            if (count < 0 || count > r.left() / 8) return false;
            uint8_t *histories = nullptr;
            if (!r.allocate(count, sizeof(Kez_Plugin_File_History), histories)) return false;
            store_pointer(at + 8, histories);
            for (int64_t i = 0; i < count; ++i) {
                uint8_t *history = histories + i * static_cast<int64_t>(sizeof(Kez_Plugin_File_History));
                int64_t revisions = 0;
                if (!r.take_i64(revisions)) return false;
                // The count goes to the start of the rebuilt history, and read_records then stores
                // the pointer 8 bytes behind it. The revisions themselves are not copied: their
                // address depends on the lengths of the strings before them, so they may be
                // unaligned.
                std::memcpy(history, &revisions, 8);
                if (!read_records(r, history, revisions, part)) return false;
            }
            break;
        }
        }
    }
    return true;
}

void log_malformed(std::string_view what, int64_t bytes) {
    kez_log(Kez_Log_Level::ERROR, "Dropped malformed plug-in % (% bytes)", what, bytes);
}

// Reads the kind's parts behind the image; the parts must end exactly at the payload's end.
bool read_payload(Kez_Plugin_Data &data, int64_t image_bytes, Kind_Parts kind, const Kez_Plugin_Scratch *scratch) {
    // Without a known type there is no table to check the bytes against.
    if (!kind.known) return false;
    // Reading starts behind the image, which the caller must already have found to be present.
    Reader r{data.bytes, data.count, image_bytes, scratch};
    // Leftover bytes are refused as well as missing ones, since either means that the two sides
    // disagree about the parts.
    return read_parts(r, data.bytes, kind.parts) && r.position == data.count;
}

// Has to pass before the readers look at the type byte or hand the payload to read_payload; they
// rely on || stopping at the first failure.
bool has_image(const Kez_Plugin_Data &data, int64_t image_bytes) {
    return data.bytes != nullptr && data.count >= image_bytes;
}

} // namespace

// ---- the buffer owner -------------------------------------------------------------------------------------------

namespace {
// Asks for at least one byte because malloc(0) may return null, which the callers would take for a
// failure.
void *heap_allocate(void *, int64_t bytes) { return std::malloc(static_cast<size_t>(bytes > 0 ? bytes : 1)); }
void heap_release(void *, void *memory) { std::free(memory); }
const Kez_Plugin_Allocator HEAP_ALLOCATOR = {heap_allocate, heap_release, nullptr};
} // namespace

// The allocator is a static object, so the reference stays valid for an owner that keeps using it
// to release its memory.
const Kez_Plugin_Allocator &kez_plugin_heap_allocator() { return HEAP_ALLOCATOR; }

Kez_Plugin_Owned_Data &Kez_Plugin_Owned_Data::operator=(Kez_Plugin_Owned_Data &&other) noexcept {
    if (this != &other) {
        // The memory held so far is released first, and through this object's old allocator,
        // before that pointer is replaced by the one that fits the new memory.
        reset();
        data = other.data;
        allocator_ = other.allocator_;
        capacity_ = other.capacity_;
        // Emptying the source leaves a single owner, so the bytes are released once. The source
        // keeps its allocator and can allocate again.
        other.data = {};
        other.capacity_ = 0;
    }
    return *this;
}

bool Kez_Plugin_Owned_Data::allocate(int64_t count, Kez_Plugin_Data_Type type) {
    // Releases the old memory before asking for new, so after a failure the object is empty and
    // not still holding the previous message.
    reset();
    if (count < 0 || !allocator_) return false;
    // A count of 0 still gets one byte, so non-null bytes mean that the allocation succeeded even
    // for an empty payload.
    const int64_t capacity = count > 0 ? count : 1;
    void *memory = allocator_->allocate(allocator_->data, capacity);
    if (!memory) return false;
    data = {0, count, 0, static_cast<uint8_t *>(memory), type};
    capacity_ = capacity;
    return true;
}

bool Kez_Plugin_Owned_Data::reuse(int64_t count, Kez_Plugin_Data_Type type) {
    // Compares with the capacity, not with the last count: after allocating 100 and reusing for
    // 40, a message of 90 still fits. On false the current contents stay as they were.
    if (!data.bytes || count < 0 || count > capacity_) return false;
    data = {0, count, 0, data.bytes, type};
    return true;
}

void Kez_Plugin_Owned_Data::reset() {
    // Clearing `data` afterwards makes a second call harmless. The allocator is kept for the next
    // allocate.
    if (data.bytes && allocator_) allocator_->release(allocator_->data, data.bytes);
    data = {};
    capacity_ = 0;
}

// ---- serialising ------------------------------------------------------------------------------------------------

int64_t kez_plugin_serialized_size(const Kez_Plugin_Request &request) {
    return serialized_size(&request, KEZ_PLUGIN_REQUEST_IMAGE_BYTES, request_parts(request.type));
}
int64_t kez_plugin_serialized_size(const Kez_Plugin_Response &response) {
    return serialized_size(&response, KEZ_PLUGIN_RESPONSE_IMAGE_BYTES, response_parts(response.type));
}
int64_t kez_plugin_serialized_size(const Kez_Plugin_Notification &notification) {
    return serialized_size(&notification, KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES, notification_parts(notification.type));
}

// Passing the same buffer for message after message avoids an allocation whenever the new one fits
// into the memory it already holds. False leaves the buffer empty.
bool kez_plugin_serialize_into(const Kez_Plugin_Request &request, Kez_Plugin_Owned_Data &buffer) {
    return serialize(&request, KEZ_PLUGIN_REQUEST_IMAGE_BYTES, request_parts(request.type),
                     Kez_Plugin_Data_Type::REQUEST, buffer);
}
bool kez_plugin_serialize_into(const Kez_Plugin_Response &response, Kez_Plugin_Owned_Data &buffer) {
    return serialize(&response, KEZ_PLUGIN_RESPONSE_IMAGE_BYTES, response_parts(response.type),
                     Kez_Plugin_Data_Type::RESPONSE, buffer);
}
bool kez_plugin_serialize_into(const Kez_Plugin_Notification &notification, Kez_Plugin_Owned_Data &buffer) {
    return serialize(&notification, KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES, notification_parts(notification.type),
                     Kez_Plugin_Data_Type::NOTIFICATION, buffer);
}

Kez_Plugin_Owned_Data kez_plugin_serialize(const Kez_Plugin_Request &request, const Kez_Plugin_Allocator &allocator) {
    Kez_Plugin_Owned_Data result(allocator);
    // The result of the call is not returned: a failure shows as an owner whose data.bytes is
    // null.
    kez_plugin_serialize_into(request, result);
    return result;
}
Kez_Plugin_Owned_Data kez_plugin_serialize(const Kez_Plugin_Response &response, const Kez_Plugin_Allocator &allocator) {
    Kez_Plugin_Owned_Data result(allocator);
    kez_plugin_serialize_into(response, result);
    return result;
}
Kez_Plugin_Owned_Data kez_plugin_serialize(const Kez_Plugin_Notification &notification,
                                           const Kez_Plugin_Allocator &allocator) {
    Kez_Plugin_Owned_Data result(allocator);
    kez_plugin_serialize_into(notification, result);
    return result;
}

// ---- reading ----------------------------------------------------------------------------------------------------

Kez_Plugin_Request *kez_plugin_read_request(Kez_Plugin_Data &data, const Kez_Plugin_Scratch &scratch) {
    // The type byte sits at offset 8 of a request, behind its id. It is cast without a check
    // because request_parts refuses values it doesn't know.
    if (!has_image(data, KEZ_PLUGIN_REQUEST_IMAGE_BYTES) ||
        !read_payload(data, KEZ_PLUGIN_REQUEST_IMAGE_BYTES,
                      request_parts(static_cast<Kez_Plugin_Request_Type>(data.bytes[8])), &scratch)) {
        log_malformed("request", data.count);
        return nullptr;
    }
    // The result is the payload buffer itself, seen as a request. It is valid only while that
    // buffer and the arrays handed out by `scratch` exist.
    return reinterpret_cast<Kez_Plugin_Request *>(data.bytes);
}

Kez_Plugin_Response *kez_plugin_read_response(Kez_Plugin_Data &data, const Kez_Plugin_Scratch &scratch) {
    // `error` is tested here because it is in the image of every answer and so appears in none of
    // the tables. The size test comes first, since the byte may only be read if the image is
    // there.
    if (!has_image(data, KEZ_PLUGIN_RESPONSE_IMAGE_BYTES) ||
        data.bytes[offsetof(Kez_Plugin_Response, error)] > 1 ||
        !read_payload(data, KEZ_PLUGIN_RESPONSE_IMAGE_BYTES,
                      response_parts(static_cast<Kez_Plugin_Request_Type>(data.bytes[8])), &scratch)) {
        log_malformed("response", data.count);
        return nullptr;
    }
    return reinterpret_cast<Kez_Plugin_Response *>(data.bytes);
}

Kez_Plugin_Notification *kez_plugin_read_notification(Kez_Plugin_Data &data) {
    // A notification has its type at byte 0. No scratch is passed: the notification tables use
    // only strings, fixed arrays, records and bools, all of which are pointed at in place. Adding
    // a string array, a copied array or a history to one of them would make non-empty messages
    // fail until this function takes a scratch.
    if (!has_image(data, KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES) ||
        !read_payload(data, KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES,
                      notification_parts(static_cast<Kez_Plugin_Notification_Type>(data.bytes[0])), nullptr)) {
        log_malformed("notification", data.count);
        return nullptr;
    }
    return reinterpret_cast<Kez_Plugin_Notification *>(data.bytes);
}

namespace {
// Owns a received request's buffer and the arrays rebuilt for it.
struct Received_Request {
    Kez_Plugin_Owned_Data data;
    // uint64_t elements give each array the 8-byte alignment that its counts and pointers need.
    std::vector<std::unique_ptr<uint64_t[]>> arrays;
};
void *received_request_allocate(void *owner, int64_t bytes) {
    auto &arrays = static_cast<Received_Request *>(owner)->arrays;
    // Rounds up to whole 8-byte words: three 12-byte records are 36 bytes and get (36 + 7) / 8 = 5
    // words. When the vector grows it moves the owning pointers, not the arrays, so addresses
    // given out earlier stay valid.
    arrays.push_back(std::make_unique<uint64_t[]>(static_cast<size_t>((bytes + 7) / 8)));
    return arrays.back().get();
}
} // namespace

std::shared_ptr<Kez_Plugin_Request> kez_plugin_deserialize_request(Kez_Plugin_Owned_Data &&data) {
    // The owner is on the heap before reading starts, because the request will point into the
    // buffer and arrays it holds.
    auto owner = std::make_shared<Received_Request>();
    // The buffer is taken over in any case; if the request turns out to be malformed it is
    // released together with the owner, and the caller's object is empty either way.
    owner->data = static_cast<Kez_Plugin_Owned_Data &&>(data);
    Kez_Plugin_Request *request = kez_plugin_read_request(owner->data.data, {received_request_allocate, owner.get()});
    if (!request) return nullptr;
    // The aliasing constructor returns a pointer to the request that shares ownership of the
    // Received_Request. The buffer and the rebuilt arrays are thus released when the last copy
    // goes.
    return std::shared_ptr<Kez_Plugin_Request>(owner, request);
}

// ---- names and printing -----------------------------------------------------------------------------------------

bool kez_plugin_request_type_is_known(Kez_Plugin_Request_Type type) { return request_parts(type).known; }
bool kez_plugin_notification_type_is_known(Kez_Plugin_Notification_Type type) {
    return notification_parts(type).known;
}

// Each entry of a list becomes one case, so an entry named PING yields `case E::PING: return
// "PING";`. The other two arguments are ignored.
#define KEZ_PLUGIN_NAME_CASE_(prefix, name, number)                                                                    \
    case E::name: return #name;
// Defines one overload per enum, with the names taken from the enum's own list. A value outside
// the list gives an empty view; the others view string literals, so they can be kept without a
// copy.
#define KEZ_PLUGIN_ENUM_NAMES_(Enum, LIST)                                                                             \
    std::string_view format_enum_name(Enum value) {                                                                    \
        using E = Enum;                                                                                                \
        switch (value) { LIST(KEZ_PLUGIN_NAME_CASE_) }                                                                 \
        return {};                                                                                                     \
    }
KEZ_PLUGIN_ENUM_NAMES_(Kez_Plugin_Request_Type, KEZ_PLUGIN_REQUEST_TYPES)
KEZ_PLUGIN_ENUM_NAMES_(Kez_Plugin_Notification_Type, KEZ_PLUGIN_NOTIFICATION_TYPES)
KEZ_PLUGIN_ENUM_NAMES_(Kez_Plugin_File_Status, KEZ_PLUGIN_FILE_STATUSES)
#undef KEZ_PLUGIN_ENUM_NAMES_
#undef KEZ_PLUGIN_NAME_CASE_

namespace {

void print_string(String_Builder &sb, std::string_view name, const Kez_Plugin_String &s) {
    // The leading space belongs to the field, so calls can be chained without separators.
    sb.print(" %: \"", name);
    append_escaped(sb, kez_plugin_view(s));
    sb.print("\"");
}

// " name: [a, b, ...]", each element printed by `print_element`.
template <class Array, class Print_Element>
void print_array(String_Builder &sb, std::string_view name, const Array &array, Print_Element print_element) {
    sb.print(" %: [", name);
    // The test of `data` lets a record with a positive count but a null pointer print as an empty
    // list. The printers also take records that were never sized or read, so they can't rely on
    // those checks.
    for (int64_t i = 0; i < array.count && array.data; ++i) {
        if (i) sb.print(", ");
        print_element(array.data[i]);
    }
    sb.print("]");
}

void print_strings(String_Builder &sb, std::string_view name, const Kez_Plugin_Array_String &array) {
    print_array(sb, name, array, [&](const Kez_Plugin_String &string) {
        sb.print("\"");
        append_escaped(sb, kez_plugin_view(string));
        sb.print("\"");
    });
}

void print_file(String_Builder &sb, const Kez_Plugin_File &file) {
    // The conflict prints as its numeric state, then base and remote as id#revision: state 1, base
    // 12 revision 3 and remote 15 revision 1 give "1 12#3 15#1".
    sb.print("{asset_id: % head_cl_id: % status: % lock: % conflict: % %#% %#%", file.asset_id, file.head_cl_id,
             file.status, file.lock, static_cast<int>(file.conflict.state), file.conflict.base_cl_id,
             file.conflict.base_cl_revision, file.conflict.remote_cl_id, file.conflict.remote_cl_revision);
    print_string(sb, "lock_owner", file.lock_owner);
    sb.print("}");
}

void print_ws_cl(String_Builder &sb, const Kez_Plugin_Ws_Cl &ws_cl) {
    sb.print("{ws_cl_id: % cl_id: % is_default: %", ws_cl.ws_cl_id, ws_cl.cl_id, ws_cl.is_default);
    print_string(sb, "comment", ws_cl.comment);
    print_strings(sb, "relative_paths", ws_cl.relative_paths);
    sb.print("}");
}

} // namespace

std::string kez_plugin_request_tprint(const Kez_Plugin_Request &request) {
    using T = Kez_Plugin_Request_Type;
    String_Builder sb;
    sb.print("{id: % type: %", request.id, request.type);
    // The fields of the different types share the same bytes from offset 16 on, so only the member
    // that belongs to request.type may be read. A type without a case prints just its id and type.
    switch (request.type) {
    case T::WS_CL_CREATE:
        print_string(sb, "comment", request.ws_cl_create.comment);
        print_strings(sb, "relative_paths", request.ws_cl_create.relative_paths);
        break;
    case T::WS_CL_DELETE: sb.print(" ws_cl_id: %", request.ws_cl_delete.ws_cl_id); break;
    case T::WS_CL_EDIT:
        sb.print(" ws_cl_id: %", request.ws_cl_edit.ws_cl_id);
        print_string(sb, "comment", request.ws_cl_edit.comment);
        break;
    case T::WS_CL_MOVE_FILES:
        sb.print(" ws_cl_id: %", request.ws_cl_move_files.ws_cl_id);
        print_strings(sb, "relative_paths", request.ws_cl_move_files.relative_paths);
        break;
    case T::WS_CL_COMMIT:
        print_string(sb, "comment", request.ws_cl_commit.comment);
        sb.print(" ws_cl_id: % keep_locks: %", request.ws_cl_commit.ws_cl_id, request.ws_cl_commit.keep_locks);
        break;
    case T::FILE_STATE:
    case T::FILE_LOCK:
    case T::FILE_UNLOCK:
    case T::FILE_REVERT:
    case T::FILE_RESOLVE:
    case T::FILE_HISTORY: print_strings(sb, "relative_paths", request.files.relative_paths); break;
    case T::FILE_COMMIT:
        print_string(sb, "comment", request.file_commit.comment);
        print_strings(sb, "relative_paths", request.file_commit.relative_paths);
        sb.print(" keep_locks: %", request.file_commit.keep_locks);
        break;
    case T::FILE_GET:
        print_array(sb, "files", request.file_get.files, [&](const Kez_PLugin_File_Get &file) {
            sb.print("{cl_id: % cl_revision: % asset_id: %}", file.cl_id, file.cl_revision, file.asset_id);
        });
        print_string(sb, "temp_path_override", request.file_get.temp_path_override);
        break;
    case T::LOCK_GIVE:
        print_string(sb, "relative_path", request.lock_give.relative_path);
        print_string(sb, "user", request.lock_give.user);
        sb.print(" give: %", request.lock_give.give);
        break;
    case T::LOCK_ASK: print_string(sb, "relative_path", request.lock_ask.relative_path); break;
    case T::CL_GET: sb.print(" cl_id: %", request.cl_get.cl_id); break;
    case T::PING:
    case T::WS_CL_LIST: break;
    }
    sb.print("}");
    return sb.take();
}

std::string kez_plugin_response_tprint(const Kez_Plugin_Response &response) {
    using T = Kez_Plugin_Request_Type;
    String_Builder sb;
    sb.print("{request_id: % type: % error: %", response.request_id, response.type, response.error);
    // As for requests, the type selects the one member that may be read. The default case covers
    // the types whose answer has nothing more to print than the line above.
    switch (response.type) {
    case T::PING: sb.print(" process_id: %", response.ping.process_id); break;
    case T::WS_CL_LIST:
        print_array(sb, "ws_cls", response.ws_cl_list.ws_cls,
                    [&](const Kez_Plugin_Ws_Cl &ws_cl) { print_ws_cl(sb, ws_cl); });
        break;
    case T::WS_CL_CREATE:
        sb.print(" ws_cl_create: ");
        print_ws_cl(sb, response.ws_cl_create.ws_cl_create);
        break;
    case T::FILE_STATE:
    case T::FILE_LOCK:
    case T::FILE_UNLOCK:
    case T::FILE_REVERT:
        print_array(sb, "files", response.files.files, [&](const Kez_Plugin_File &file) { print_file(sb, file); });
        break;
    case T::FILE_HISTORY:
        sb.print(" histories: [");
        for (int64_t i = 0; i < response.file_history.histories.count && response.file_history.histories.data; ++i) {
            const Kez_Plugin_File_History &history = response.file_history.histories.data[i];
            sb.print("%[", i ? ", " : "");
            // The loop is written out instead of using print_array, which would bind a reference
            // to each element in place. Here the address is computed in bytes and the revision is
            // copied to an aligned local before its fields are read.
            for (int64_t j = 0; j < history.count && history.data; ++j) {
                Kez_Plugin_File_Revision revision;  // may sit unaligned in a received buffer
                std::memcpy(&revision, reinterpret_cast<const uint8_t *>(history.data) + j * sizeof revision,
                            sizeof revision);
                sb.print("%{cl_id: % cl_revision: % size: % status: %", j ? ", " : "", revision.cl_id,
                         revision.cl_revision, revision.size, revision.status);
                print_string(sb, "user", revision.user);
                print_string(sb, "cl_comment", revision.cl_comment);
                print_string(sb, "branch", revision.branch);
                sb.print("}");
            }
            sb.print("]");
        }
        sb.print("]");
        break;
    case T::FILE_GET:
        print_array(sb, "success", response.file_get.success, [&](const auto &success) { sb.print("%", success); });
        break;
    default: break;
    }
    sb.print("}");
    return sb.take();
}

std::string kez_plugin_notification_tprint(const Kez_Plugin_Notification &notification) {
    using T = Kez_Plugin_Notification_Type;
    String_Builder sb;
    sb.print("{type: % id: %", notification.type, notification.id);
    switch (notification.type) {
    case T::WORKSPACE_INFO: {
        const Kez_Plugin_Workspace_Info &info = notification.workspace_info;
        sb.print(" project_id: % branch_id: % head_cl_id: % current_cl_id: % committed_cl_ids: [", info.project_id,
                 info.branch_id, info.head_cl_id, info.current_cl_id);
        // The separator is part of the chosen format string, so ids 7 and 9 print as "7, 9".
        for (int64_t i = 0; i < info.committed_cl_ids.count && info.committed_cl_ids.data; ++i)
            sb.print(i ? ", %" : "%", info.committed_cl_ids.data[i]);
        sb.print("]");
        print_string(sb, "branch_str", info.branch_str);
        break;
    }
    case T::FILES_CHANGED:
        print_array(sb, "files_changed", notification.files_changed.files_changed,
                    [&](const Kez_Plugin_File_Changed &changed) {
                        sb.print("{");
                        print_string(sb, "relative_path", changed.relative_path);
                        sb.print(" file: ");
                        // The embedded file goes through the same printer as the files of an
                        // answer, so both look alike in the log.
                        print_file(sb, changed.file);
                        sb.print("}");
                    });
        break;
    case T::LOCK_REQUEST:
        print_string(sb, "relative_path", notification.lock_request.relative_path);
        print_string(sb, "requester", notification.lock_request.requester);
        break;
    case T::LOCK_RESPONSE:
        print_string(sb, "relative_path", notification.lock_response.relative_path);
        print_string(sb, "responder", notification.lock_response.responder);
        sb.print(" accepted: %", notification.lock_response.accepted);
        break;
    // The id is a plain field of the image, which is why DISMISS is known to notification_parts
    // with an empty list.
    case T::DISMISS: sb.print(" notification_id: %", notification.dismiss.notification_id); break;
    }
    sb.print("}");
    return sb.take();
}
