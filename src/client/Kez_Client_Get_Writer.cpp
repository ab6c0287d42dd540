#include "Kez_Client_Get_Writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"

namespace {

// Bytes of a chunk file read at once: many blocks of a large entry, or a whole small one.
constexpr size_t WRITER_WINDOW_SIZE = size_t{1} << 20;
static_assert(WRITER_WINDOW_SIZE >= KEZ_COMPRESSED_BLOCK_HEADER_SIZE + KEZ_GET_READ_BUFFER_SIZE);

void prepare(Kez_Get_Writer_Buffers &buffers) {
    if (buffers.window.empty()) buffers.window.assign(WRITER_WINDOW_SIZE, 0);
    if (buffers.decompressor.ring_buffer.empty())
        buffers.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
}

// Decodes the stored entry into `fd`, hashing what it writes; false when the entry cannot be read or written.
bool write_content(Kez_Get_Write &write, int fd, Kez_Get_Writer_Buffers &buffers) {
    XXH64_state_t hash;
    XXH64_reset(&hash, KEZ_CONTENT_CHECKSUM_SEED);
    Kez_Stored_Read read{write.offset, write.offset + write.size};
    const auto next = [&](int64_t count) { return kez_stored_read_next(read, write.chunk_fd, buffers.window, count); };
    while (read.offset < read.end) {
        const uint8_t *size_word = next(KEZ_COMPRESSED_BLOCK_HEADER_SIZE);
        if (!size_word) return false;
        int32_t block_size = 0;
        std::memcpy(&block_size, size_word, sizeof block_size);
        if (block_size <= 0 || block_size > KEZ_GET_READ_BUFFER_SIZE) return false;
        const uint8_t *block = next(block_size);
        if (!block) return false;
        const Kez_Decompress_Result decoded = kez_decompress(buffers.decompressor, block, block_size, fd);
        if (!decoded.success) return false;
        XXH64_update(&hash, decoded.decompressed.data(), decoded.decompressed.size());
        write.bytes += static_cast<int64_t>(decoded.decompressed.size());
    }
    write.checksum = write.size == 0 ? 0 : XXH64_digest(&hash);
    return true;
}

// The files are put in place one after the other, in the batch's order; after the first that is not, none is.
struct Placing {
    std::mutex mutex;
    std::condition_variable turn_changed;
    size_t turn = 0;
    bool stopped = false;
};

// Writes one file into its temporary file and, at its turn, puts it in place. A file not placed leaves nothing.
void write_one(Kez_Get_Write &write, size_t index, int temp_folder_fd, Kez_Get_Writer_Buffers &buffers,
               Placing &placing) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const char *temp_name = write.temp_name.c_str();
    int fd = ::openat(temp_folder_fd, temp_name, flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlinkat(temp_folder_fd, temp_name, 0) == 0)
        fd = ::openat(temp_folder_fd, temp_name, flags, 0600);
    bool ready = fd >= 0 && write_content(write, fd, buffers) && write.checksum == write.expected;
    if (ready) {
        ::fchmod(fd, write.mode);
        write.sized = ::fstat(fd, &write.written) == 0;
    }
    if (fd >= 0) ready = ::close(fd) == 0 && ready;

    std::unique_lock lock(placing.mutex);
    placing.turn_changed.wait(lock, [&] { return placing.turn == index; });
    // Never over anything: what stands at the path (a file made meanwhile, a folder) is the tick's to judge.
    if (ready && !placing.stopped)
        write.placed = ::renameat2(temp_folder_fd, temp_name, write.folder_fd, write.name.c_str(), RENAME_NOREPLACE) == 0;
    if (!write.placed) {
        placing.stopped = true;
        if (fd >= 0) ::unlinkat(temp_folder_fd, temp_name, 0);
    }
    placing.turn++;
    lock.unlock();
    placing.turn_changed.notify_all();
}

} // namespace

const uint8_t *kez_stored_read_next(Kez_Stored_Read &read, int fd, std::span<uint8_t> buffer, int64_t count) {
    int64_t start = read.offset - read.window_offset;
    if (read.window_length == 0 || start < 0 || start > read.window_length - count) {
        const int64_t wanted = std::min(static_cast<int64_t>(buffer.size()), read.end - read.offset);
        if (count > wanted) return nullptr;
        read.window_offset = read.offset;
        read.window_length = kez_read_at(fd, read.offset, buffer.data(), wanted);
        if (read.window_length < count) return nullptr;
        start = 0;
    }
    read.offset += count;
    return buffer.data() + start;
}

void kez_get_write_batch(std::span<Kez_Get_Write> batch, int temp_folder_fd, Kez_Get_Writer_Buffers &main,
                         Kez_Get_Writer_Buffers &helper) {
    prepare(main);
    prepare(helper);
    Placing placing;
    std::atomic<size_t> next_write{0};
    // Each thread takes the next file not taken yet: a thread waiting for its turn to place one holds no file the
    // other still needs to take.
    const auto work = [&](Kez_Get_Writer_Buffers &buffers) {
        for (size_t i = next_write++; i < batch.size(); i = next_write++)
            write_one(batch[i], i, temp_folder_fd, buffers, placing);
    };
    std::thread other(work, std::ref(helper));
    work(main);
    other.join();
}
