// The shared-memory channel: creating, attaching, framing and the two cursors (see Shm_Channel.h).
#include "Shm_Channel/Shm_Channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// Data areas below this cannot hold a frame worth sending; above it a peer's header is not believed.
constexpr int64_t MIN_DATA_SIZE = 64;
constexpr int64_t MAX_DATA_SIZE = int64_t{1} << 30;
constexpr int64_t READ_CURSOR_OFFSET = SHM_CHANNEL_QUEUE_HEADER_OFFSET + offsetof(Shm_Queue_Header, read_cursor);
constexpr int64_t WRITE_CURSOR_OFFSET = SHM_CHANNEL_QUEUE_HEADER_OFFSET + offsetof(Shm_Queue_Header, write_cursor);

int64_t load_cursor(const Shm_Mapping &mapping, int64_t offset) {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t *>(mapping.memory() + offset))
        .load(std::memory_order_acquire);
}

void store_cursor(const Shm_Mapping &mapping, int64_t offset, int64_t value) {
    std::atomic_ref<int64_t>(*reinterpret_cast<int64_t *>(mapping.memory() + offset))
        .store(value, std::memory_order_release);
}

uint64_t load_u64(const Shm_Mapping &mapping, int64_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, mapping.memory() + offset, sizeof value);
    return value;
}

void store_u64(const Shm_Mapping &mapping, int64_t offset, uint64_t value) {
    std::memcpy(mapping.memory() + offset, &value, sizeof value);
}

void store_u32(const Shm_Mapping &mapping, int64_t offset, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(mapping.memory() + offset))
        .store(value, std::memory_order_release);
}

// Whether a frame from `offset` of `total` bytes would end fewer than 16 bytes before the end of the data area. No
// frame or wrap marker fits behind it there, and a reader that goes back to the start after such a frame (as readers
// of the original rule do, also for a frame that ends exactly at the end) would read old frames again.
bool leaves_short_tail(int64_t offset, int64_t total, int64_t data_end) {
    return data_end - (offset + total) < SHM_CHANNEL_FRAME_HEADER_SIZE;
}

// ERROR "Failed to <what> shared memory <name>: <errno> (<text>)" for the system call that just failed.
void log_system_error(std::string_view what, std::string_view name) {
    const int error = errno;
    kez_log(Kez_Log_Level::ERROR, "Failed to % shared memory %: % (%)", what, name, error, std::strerror(error));
}

// Opens the object `name` (mode 0600 when `flags` create it) into `mapping`, its descriptor only.
bool open_object(Shm_Mapping &mapping, std::string_view name, int flags) {
    if (!shm_channel_name_is_valid(name)) {
        kez_log(Kez_Log_Level::ERROR, "Invalid shared memory name '%'", name);
        return false;
    }
    const int fd = shm_open(std::string(name).c_str(), flags | O_CLOEXEC, SHM_CHANNEL_MODE);
    if (fd < 0) {
        log_system_error("open", name);
        return false;
    }
    mapping.hold(fd);
    return true;
}

// Maps the first `size` bytes of the object `mapping` holds, for reading and writing.
bool map_object(Shm_Mapping &mapping, std::string_view name, int64_t size) {
    void *memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, mapping.fd(), 0);
    if (memory == MAP_FAILED) {
        log_system_error("map", name);
        return false;
    }
    mapping.set_view(static_cast<uint8_t *>(memory), size);
    return true;
}

} // namespace

Shm_Mapping &Shm_Mapping::operator=(Shm_Mapping &&other) noexcept {
    if (this == &other) return *this;
    reset();
    fd_ = other.fd_;
    memory_ = other.memory_;
    size_ = other.size_;
    other.fd_ = -1;
    other.memory_ = nullptr;
    other.size_ = 0;
    return *this;
}

bool Shm_Mapping::reset() {
    const bool held = memory_ != nullptr || fd_ >= 0;
    if (memory_) munmap(memory_, static_cast<size_t>(size_));
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    memory_ = nullptr;
    size_ = 0;
    return held;
}

void Shm_Mapping::hold(int fd) {
    reset();
    fd_ = fd;
}

void Shm_Mapping::set_view(uint8_t *memory, int64_t size) {
    if (memory_) munmap(memory_, static_cast<size_t>(size_));
    memory_ = memory;
    size_ = size;
}

bool shm_channel_name_is_valid(std::string_view name) {
    if (name.size() < 2 || name.size() > 255 || name[0] != '/') return false;
    return name.find('/', 1) == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool reader_create_channel(std::string_view name, int64_t data_bytes, Read_Channel &channel) {
    reader_release_channel(channel);
    if (data_bytes < MIN_DATA_SIZE || data_bytes > MAX_DATA_SIZE) {
        kez_log(Kez_Log_Level::ERROR, "Invalid data size % for shared memory %", data_bytes, name);
        return false;
    }
    Shm_Mapping mapping;
    if (!open_object(mapping, name, O_CREAT | O_RDWR)) return false;
    const int fd = mapping.fd();
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        log_system_error("query", name);
        return false;
    }
    // Another user's object, or one others could have mapped already, could be written by them whatever its mode
    // becomes now.
    if (status.st_uid != geteuid()) {
        kez_log(Kez_Log_Level::ERROR, "Shared memory % belongs to another user (uid %)", name, status.st_uid);
        return false;
    }
    if ((status.st_mode & 0077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        kez_log(Kez_Log_Level::ERROR, "Shared memory % is open to other users (mode %)", name, std::string_view(mode));
        return false;
    }
    const int64_t full_size = data_bytes + SHM_CHANNEL_HEADER_SIZE;
    if (fchmod(fd, SHM_CHANNEL_MODE) != 0 || ftruncate(fd, full_size) != 0) {
        log_system_error("size", name);
        return false;
    }
    if (!map_object(mapping, name, full_size)) return false;

    Shm_Channel_Header header;
    header.full_memory_region_size_in_bytes = full_size;
    header.data_size_in_bytes = data_bytes;
    std::memcpy(mapping.memory(), &header, sizeof header);
    store_u32(mapping, SHM_CHANNEL_OS_HEADER_OFFSET, 0);
    store_cursor(mapping, READ_CURSOR_OFFSET, SHM_CHANNEL_HEADER_SIZE);
    store_cursor(mapping, WRITE_CURSOR_OFFSET, SHM_CHANNEL_HEADER_SIZE);

    channel.name = std::string(name);
    channel.mapping = std::move(mapping);
    channel.data_begin = SHM_CHANNEL_HEADER_SIZE;
    channel.data_end = full_size;
    channel.read_cursor = SHM_CHANNEL_HEADER_SIZE;
    return true;
}

Read_Poll reader_poll_for_message(Read_Channel &channel) {
    Read_Poll poll;
    if (!channel.mapping.is_mapped()) {
        poll.error = true;
        return poll;
    }
    const int64_t begin = channel.data_begin;
    const int64_t end = channel.data_end;
    int64_t read_cursor = channel.read_cursor;
    // At most two rounds: a wrap puts the cursor at the start, where neither kind of wrap can happen again.
    for (int round = 0; round < 3; round++) {
        const int64_t write_cursor = load_cursor(channel.mapping, WRITE_CURSOR_OFFSET);
        if (write_cursor < begin || write_cursor > end) {
            poll.error = true;
            return poll;
        }
        if (read_cursor == write_cursor) break;
        // No frame starts in the last 15 bytes: a writer that left them empty went on at the start.
        if (end - read_cursor < SHM_CHANNEL_FRAME_HEADER_SIZE) {
            read_cursor = begin;
            continue;
        }
        const uint64_t tag = load_u64(channel.mapping, read_cursor);
        if (tag == SHM_CHANNEL_WRAP_MARKER) {
            // A writer leaves a marker only as it goes on at the start, behind the reader.
            if (read_cursor == begin || write_cursor > read_cursor) {
                poll.error = true;
                return poll;
            }
            read_cursor = begin;
            continue;
        }
        if (tag != SHM_CHANNEL_FRAME_MAGIC) {
            poll.error = true;
            return poll;
        }
        const int64_t length = static_cast<int64_t>(load_u64(channel.mapping, read_cursor + 8));
        const int64_t written_end = read_cursor < write_cursor ? write_cursor : end;
        if (length < SHM_CHANNEL_FRAME_HEADER_SIZE || length > written_end - read_cursor) {
            poll.error = true;
            return poll;
        }
        poll.has_message = true;
        poll.message.user_read_pointer = channel.mapping.memory() + read_cursor + SHM_CHANNEL_FRAME_HEADER_SIZE;
        poll.message.user_read_bytes = length - SHM_CHANNEL_FRAME_HEADER_SIZE;
        poll.message.channel = &channel;
        poll.message.frame_offset = read_cursor;
        poll.message.frame_end = read_cursor + length;
        break;
    }
    if (read_cursor != channel.read_cursor) {
        // The bytes skipped by a wrap are free for the writer at once.
        channel.read_cursor = read_cursor;
        store_cursor(channel.mapping, READ_CURSOR_OFFSET, read_cursor);
    }
    return poll;
}

bool reader_done_with_message(const Read_Message &message) {
    Read_Channel *channel = message.channel;
    if (!channel || !channel->mapping.is_mapped() || message.frame_end < channel->data_begin ||
        message.frame_end > channel->data_end)
        return false;
    channel->read_cursor = message.frame_end;
    store_cursor(channel->mapping, READ_CURSOR_OFFSET, message.frame_end);
    return true;
}

bool reader_release_channel(Read_Channel &channel) {
    const bool was_open = channel.mapping.reset();
    channel.data_begin = channel.data_end = channel.read_cursor = 0;
    return was_open;
}

bool writer_connect(std::string_view name, Write_Channel &channel) {
    writer_disconnect(channel);
    Shm_Mapping mapping;
    if (!open_object(mapping, name, O_RDWR)) return false;
    const int fd = mapping.fd();
    struct stat status {};
    Shm_Channel_Header header;
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof header) ||
        pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        kez_log(Kez_Log_Level::ERROR, "Shared memory % holds no channel header", name);
        return false;
    }
    if (status.st_uid != geteuid()) {
        kez_log(Kez_Log_Level::ERROR, "Shared memory % belongs to another user (uid %)", name, status.st_uid);
        return false;
    }
    const int64_t full_size = header.full_memory_region_size_in_bytes;
    const int64_t data_size = header.data_size_in_bytes;
    const int64_t data_offset = header.offset_to_message_data;
    // The writer uses offsets 64 (4 bytes) and the two cursors; everything must lie inside what the object holds.
    const bool layout_fits = header.magic == SHM_CHANNEL_MAGIC && header.version == SHM_CHANNEL_VERSION &&
                             full_size >= SHM_CHANNEL_HEADER_SIZE && full_size <= status.st_size &&
                             header.offset_to_os_specific_header == SHM_CHANNEL_OS_HEADER_OFFSET &&
                             header.offset_to_message_queue_header == SHM_CHANNEL_QUEUE_HEADER_OFFSET &&
                             data_offset == SHM_CHANNEL_HEADER_SIZE && data_size >= MIN_DATA_SIZE &&
                             data_size <= MAX_DATA_SIZE && data_offset + data_size == full_size;
    if (!layout_fits) {
        kez_log(Kez_Log_Level::ERROR, "Shared memory % holds no valid channel (magic %, version %, size % of %)", name,
                header.magic, header.version, full_size, static_cast<int64_t>(status.st_size));
        return false;
    }
    if (!map_object(mapping, name, full_size)) return false;
    store_u32(mapping, SHM_CHANNEL_OS_HEADER_OFFSET, 0);
    store_u32(mapping, SHM_CHANNEL_OS_HEADER_OFFSET, SHM_CHANNEL_WRITER_MAGIC);

    channel.name = std::string(name);
    channel.mapping = std::move(mapping);
    channel.data_begin = data_offset;
    channel.data_end = full_size;
    return true;
}

bool writer_channel_is_current(const Write_Channel &channel) {
    if (!channel.mapping.is_mapped()) return false;
    struct stat status {};
    Shm_Channel_Header header;
    std::memcpy(&header, channel.mapping.memory(), sizeof header);
    return fstat(channel.mapping.fd(), &status) == 0 && status.st_size >= channel.mapping.size() &&
           header.magic == SHM_CHANNEL_MAGIC && header.version == SHM_CHANNEL_VERSION &&
           header.full_memory_region_size_in_bytes == channel.data_end &&
           header.offset_to_message_data == channel.data_begin &&
           header.data_size_in_bytes == channel.data_end - channel.data_begin;
}

bool writer_reserve_message(Write_Channel &channel, int64_t data_bytes, Write_Message &message) {
    if (!channel.mapping.is_mapped() || data_bytes < 0) return false;
    const int64_t begin = channel.data_begin;
    const int64_t end = channel.data_end;
    const int64_t total = SHM_CHANNEL_FRAME_HEADER_SIZE + data_bytes;
    if (data_bytes > end - begin || total >= end - begin - 1) return false;
    const int64_t read_cursor = load_cursor(channel.mapping, READ_CURSOR_OFFSET);
    const int64_t write_cursor = load_cursor(channel.mapping, WRITE_CURSOR_OFFSET);
    if (read_cursor < begin || read_cursor > end || write_cursor < begin || write_cursor > end) return false;

    int64_t offset = write_cursor;
    int64_t wrap_marker_offset = -1;
    if (write_cursor >= read_cursor) {
        if (leaves_short_tail(write_cursor, total, end)) {
            offset = begin;
            if (end - write_cursor >= SHM_CHANNEL_FRAME_HEADER_SIZE) wrap_marker_offset = write_cursor;
        }
    }
    // A frame before the reader must end at least one byte before it (equal cursors mean empty).
    if ((offset == begin && offset != write_cursor) || write_cursor < read_cursor) {
        if (read_cursor - offset - 1 < total) return false;
    }
    if (leaves_short_tail(offset, total, end)) return false;

    message.frame_offset = offset;
    message.total = total;
    message.wrap_marker_offset = wrap_marker_offset;
    message.user_write_pointer = channel.mapping.memory() + offset + SHM_CHANNEL_FRAME_HEADER_SIZE;
    message.user_write_bytes = data_bytes;
    return true;
}

bool writer_commit_message(Write_Channel &channel, const Write_Message &message) {
    const int64_t begin = channel.data_begin;
    const int64_t end = channel.data_end;
    if (!channel.mapping.is_mapped() || message.total < SHM_CHANNEL_FRAME_HEADER_SIZE ||
        message.frame_offset < begin || message.frame_offset > end - message.total)
        return false;
    if (message.wrap_marker_offset >= 0) {
        if (message.wrap_marker_offset < begin || message.wrap_marker_offset > end - SHM_CHANNEL_FRAME_HEADER_SIZE)
            return false;
        store_u64(channel.mapping, message.wrap_marker_offset, SHM_CHANNEL_WRAP_MARKER);
    }
    store_u64(channel.mapping, message.frame_offset, SHM_CHANNEL_FRAME_MAGIC);
    store_u64(channel.mapping, message.frame_offset + 8, static_cast<uint64_t>(message.total));
    store_cursor(channel.mapping, WRITE_CURSOR_OFFSET, message.frame_offset + message.total);
    return true;
}

bool writer_disconnect(Write_Channel &channel) {
    const bool was_attached = channel.mapping.reset();
    channel.data_begin = channel.data_end = 0;
    return was_attached;
}

std::string shm_channel_normalize_name(std::string_view name) {
    std::string normalized = utf8_to_lower_unique(name);
    if (normalized.empty() || normalized[0] != '/') normalized.insert(normalized.begin(), '/');
    std::replace(normalized.begin() + 1, normalized.end(), '/', '_');
    if (normalized.size() >= SHM_CHANNEL_NAME_MAX) normalized.resize(SHM_CHANNEL_NAME_MAX - 1);
    return normalized;
}
