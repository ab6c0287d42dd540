// A one-way channel in POSIX shared memory between two processes of one user: one reader, one writer, no lock.
//
// The reader creates the object (mode 0600, owned by its effective user) and lays out its header; the writer attaches
// to an existing object and never creates one. Neither removes the object: it outlives both processes, and a reader
// that creates it again writes a fresh header and cursors, dropping whatever was left in it.
//
// Layout of the object (little-endian, offsets from its start):
//   0   u32 magic "ShmC" (0x436D6853)          4   u32 version 1
//   8   u32 reader_status (2 while reading)    12  u32 writer_status (0; the writer leaves it)
//   16  u32 offset of the OS-specific header (64)
//   20  u32 offset of the message queue header (128)
//   24  u32 offset of the message data (256)   28  4 bytes padding
//   32  s64 full size (data size + 256)        40  s64 data size
//   64  u32 "ShmP" (0x506D6853) once a writer has attached, 0 before
//   128 s64 read_cursor (moved by the reader only)
//   192 s64 write_cursor (moved by the writer only)
//   256 the data area: frames one after the other, each u64 magic "ShmM2022", s64 total length (these 16 bytes
//       included), then the payload. A frame that does not fit before the end of the data area goes to its start,
//       with the wrap marker 0xCAFEBABEF00DFACE at the old write position when 16 or more bytes remain there.
// Both cursors are absolute offsets into the object within the data area; equal cursors mean an empty channel. A
// frame placed before read_cursor ends at least one byte before it.
//
// Rules this implementation keeps on top of the layout, so that a peer's bad bytes cannot lead it astray:
//   - every cursor and length read from the shared memory is checked against the data area (and a frame against the
//     written part of it) before use; the reader keeps its own copy of read_cursor, which it writes out and never
//     reads back;
//   - a frame never ends fewer than 16 bytes before the end of the data area, the end itself included (such a frame
//     goes to the start behind a wrap marker), and a reader at fewer than 16 bytes from the end with more to read
//     wraps to the start first, so that readers that go back to the start after such a frame, and writers that leave
//     such tails, still agree with this side;
//   - the writer attaches only to an object owned by its own effective user whose size covers what its header claims.
//
// Ordering: the writer stores the payload, then the frame's magic and length, and only then (release) write_cursor;
// the reader loads write_cursor (acquire) before it looks at a frame, and moves read_cursor (release) only once it is
// done with the message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t SHM_CHANNEL_MAGIC = 0x436D6853;      // "ShmC"
constexpr uint32_t SHM_CHANNEL_VERSION = 1;
constexpr uint32_t SHM_CHANNEL_WRITER_MAGIC = 0x506D6853;  // "ShmP"
constexpr uint64_t SHM_CHANNEL_FRAME_MAGIC = 0x323230324D6D6853;  // "ShmM2022"
constexpr uint64_t SHM_CHANNEL_WRAP_MARKER = 0xCAFEBABEF00DFACE;
constexpr int64_t SHM_CHANNEL_HEADER_SIZE = 256;
constexpr int64_t SHM_CHANNEL_FRAME_HEADER_SIZE = 16;
constexpr uint32_t SHM_CHANNEL_OS_HEADER_OFFSET = 64;
constexpr uint32_t SHM_CHANNEL_QUEUE_HEADER_OFFSET = 128;
constexpr mode_t SHM_CHANNEL_MODE = 0600;

enum class Shm_Reader_Status : uint32_t { DISCONNECTED = 0, PAUSED = 1, ACTIVELY_READING = 2 };
enum class Shm_Writer_Status : uint32_t { DISCONNECTED = 0, PAUSED = 1, ACTIVELY_WRITING = 2 };

// The first 48 bytes of the object, as the reader writes them.
struct Shm_Channel_Header {
    uint32_t magic = SHM_CHANNEL_MAGIC;
    uint32_t version = SHM_CHANNEL_VERSION;
    Shm_Reader_Status reader_status = Shm_Reader_Status::ACTIVELY_READING;
    Shm_Writer_Status writer_status = Shm_Writer_Status::DISCONNECTED;
    uint32_t offset_to_os_specific_header = SHM_CHANNEL_OS_HEADER_OFFSET;
    uint32_t offset_to_message_queue_header = SHM_CHANNEL_QUEUE_HEADER_OFFSET;
    uint32_t offset_to_message_data = static_cast<uint32_t>(SHM_CHANNEL_HEADER_SIZE);
    uint32_t padding = 0;
    int64_t full_memory_region_size_in_bytes = 0;
    int64_t data_size_in_bytes = 0;
};
static_assert(sizeof(Shm_Channel_Header) == 48 && offsetof(Shm_Channel_Header, reader_status) == 8 &&
              offsetof(Shm_Channel_Header, offset_to_message_data) == 24 &&
              offsetof(Shm_Channel_Header, full_memory_region_size_in_bytes) == 32 &&
              offsetof(Shm_Channel_Header, data_size_in_bytes) == 40);

// The queue header at offset 128: each cursor on a 64-byte line of its own.
struct Shm_Queue_Header {
    int64_t read_cursor = SHM_CHANNEL_HEADER_SIZE;
    uint8_t padding[56] = {};
    int64_t write_cursor = SHM_CHANNEL_HEADER_SIZE;
    uint8_t unused[56] = {};
};
static_assert(sizeof(Shm_Queue_Header) == 128 && offsetof(Shm_Queue_Header, write_cursor) == 64);

// A mapped shared-memory object: its descriptor and view, released when it ends.
class Shm_Mapping {
public:
    Shm_Mapping() = default;
    ~Shm_Mapping() { reset(); }
    Shm_Mapping(Shm_Mapping &&other) noexcept { *this = static_cast<Shm_Mapping &&>(other); }
    Shm_Mapping &operator=(Shm_Mapping &&other) noexcept;
    Shm_Mapping(const Shm_Mapping &) = delete;
    Shm_Mapping &operator=(const Shm_Mapping &) = delete;

    int fd() const { return fd_; }
    uint8_t *memory() const { return memory_; }
    int64_t size() const { return size_; }
    bool is_mapped() const { return memory_ != nullptr; }
    // Unmaps the view and closes the descriptor; true when anything was held.
    bool reset();
    // Takes over a descriptor (what was held before is released).
    void hold(int fd);
    // Takes over a view of `size` bytes of the descriptor held (a view held before is unmapped).
    void set_view(uint8_t *memory, int64_t size);

private:
    int fd_ = -1;
    uint8_t *memory_ = nullptr;
    int64_t size_ = 0;
};

struct Read_Channel {
    std::string name;
    Shm_Mapping mapping;
    int64_t data_begin = 0;   // offset of the data area (256)
    int64_t data_end = 0;     // offset just past it
    int64_t read_cursor = 0;  // the reader's own copy, the one that counts
};

// One message found by the reader: a view of its payload in the shared memory, valid until the reader is done with
// it (the writer does not reuse those bytes before). A peer of the same user can still change them meanwhile: copy
// what must stay as read, decode the rest with bounds.
struct Read_Message {
    const uint8_t *user_read_pointer = nullptr;
    int64_t user_read_bytes = 0;
    Read_Channel *channel = nullptr;
    int64_t frame_offset = 0;
    int64_t frame_end = 0;  // where the read cursor goes once the message is done
};

struct Read_Poll {
    bool has_message = false;
    bool error = false;  // the channel's data is corrupt; the read cursor was not moved
    Read_Message message;
};

struct Write_Channel {
    std::string name;
    Shm_Mapping mapping;
    int64_t data_begin = 0;
    int64_t data_end = 0;
};

// Room for one frame, reserved by writer_reserve_message: the caller fills `user_write_bytes` bytes at
// `user_write_pointer`, then commits.
struct Write_Message {
    uint8_t *user_write_pointer = nullptr;
    int64_t user_write_bytes = 0;
    int64_t frame_offset = 0;
    int64_t total = 0;                 // frame length, its 16 header bytes included
    int64_t wrap_marker_offset = -1;   // where the wrap marker goes at commit, -1 for none
};

// Longest name a channel keeps: a normalised name that reaches it is cut to one byte less.
constexpr size_t SHM_CHANNEL_NAME_MAX = 255;
// A channel name as both of its sides make it from the same text: lower-cased (utf8_to_lower_unique), a leading '/',
// every later '/' made '_', cut to 254 bytes when it reaches 255.
std::string shm_channel_normalize_name(std::string_view name);

// Whether `name` can name a shared-memory object: a leading '/', no other '/', no NUL, 2 to 255 bytes.
bool shm_channel_name_is_valid(std::string_view name);

// Creates the object `name` (or reuses an existing one), sized for `data_bytes` bytes of data (at least 64) plus
// the 256-byte header, mapped for reading and writing, with a fresh header and both cursors at 256. The object must
// belong to the effective user and grant nothing to group or others (an existing one that does is refused, since
// another user may already hold it mapped); it is set to mode 0600. False after an ERROR line naming the reason.
bool reader_create_channel(std::string_view name, int64_t data_bytes, Read_Channel &channel);
// The next whole message, if any. A channel at fewer than 16 bytes from the end of its data area, or at a wrap
// marker, with more to read, moves its cursor to the start first. `error` for corrupt data: an unknown tag, a wrap
// marker at the start of the data area or where the writer has not wrapped, a length below 16 or past the written
// part of the data area, a write cursor outside it.
Read_Poll reader_poll_for_message(Read_Channel &channel);
// Moves the read cursor just past the message (its own copy, then the shared one). False for a message of no channel.
bool reader_done_with_message(const Read_Message &message);
// Unmaps and closes; the object stays. True when the channel was open.
bool reader_release_channel(Read_Channel &channel);

// Attaches to the existing object `name`: it must belong to the effective user, carry the magic and version, and its
// size must cover the full size and the layout its header claims; then records the writer's presence at offset 64.
// False after an ERROR line naming the reason (none is created).
bool writer_connect(std::string_view name, Write_Channel &channel);
// Whether the attached object still has the layout it had when the writer attached (a reader that created it again
// with another size would otherwise have the writer write past the object's end, or outside the reader's data area).
bool writer_channel_is_current(const Write_Channel &channel);
// Room for a frame of `data_bytes` payload bytes, or false (nothing written, nothing logged) when the reader has not
// freed enough room yet, the frame could never fit, or the shared cursors are out of bounds.
bool writer_reserve_message(Write_Channel &channel, int64_t data_bytes, Write_Message &message);
// Publishes a reserved and filled frame: wrap marker, frame magic and length, then the write cursor. False when the
// channel is not attached or the reservation does not lie in its data area.
bool writer_commit_message(Write_Channel &channel, const Write_Message &message);
// Unmaps and closes; the object stays. True when the channel was attached.
bool writer_disconnect(Write_Channel &channel);
