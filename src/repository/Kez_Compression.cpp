#include "Kez_Compression.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Log.h"

namespace {

constexpr int KEZ_COMPRESSION_LEVEL = 1;
// LZ4 refuses inputs above this (LZ4_MAX_INPUT_SIZE); a block of that size gets no output bound.
constexpr int64_t LZ4_LARGEST_INPUT = 0x7E000000;
// How far back an LZ4 block may refer.
constexpr int64_t KEZ_LZ4_WINDOW_SIZE = 64 * 1024;

// Writes every byte of the given pieces, going on after short writes and interruptions. False on any other failure,
// with errno telling why.
bool write_all(int fd, iovec *pieces, int count) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    while (count > 0) {
        ssize_t written = writev(fd, pieces, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        while (count > 0 && static_cast<size_t>(written) >= pieces->iov_len) {
            written -= static_cast<ssize_t>(pieces->iov_len);
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<uint8_t *>(pieces->iov_base) + written;
            pieces->iov_len -= static_cast<size_t>(written);
        }
    }
    return true;
}

// The ring rule of the decompressor: past the decoded bytes, back to 0 when less than one block would be left after
// the position and the block before it.
void advance_decompressor_ring(Kez_Decompressor &decompressor, int32_t decoded) {
    decompressor.total_decompressed_bytes += decoded;
    decompressor.ring_buffer_offset += decoded;
    int64_t ring_size = static_cast<int64_t>(decompressor.ring_buffer.size());
    if (decompressor.ring_buffer_offset >= ring_size - decompressor.block_size) decompressor.ring_buffer_offset = 0;
}

// Decodes one block into the decompressor's ring at its position; the decoded count, or -1. The caller has checked
// that the decompressor has storage and that the size is in range.
int decode_block(Kez_Decompressor &decompressor, const uint8_t *compressed, int compressed_size) {
    return LZ4_decompress_safe_continue(decompressor.lz4.get(), reinterpret_cast<const char *>(compressed),
                                        reinterpret_cast<char *>(decompressor.ring_buffer.data() +
                                                                 decompressor.ring_buffer_offset),
                                        compressed_size, decompressor.block_size);
}

bool has_storage(const Kez_Decompressor &decompressor) {
    return !decompressor.ring_buffer.empty() && decompressor.lz4;
}

// Decodes the block just written and compares it with its source, still in the compressor's ring. A failure is kept
// in the compressor (kez_compressor_log_verify_failure says it).
bool verify_block(Kez_Compressor &compressor, Kez_Decompressor &decompressor, int compressed_size) {
    const uint8_t *block = compressor.output_buffer.data();
    int decoded = has_storage(decompressor) ? decode_block(decompressor, block, compressed_size) : -1;
    if (decoded < 0) {
        compressor.verify_failure = {true, compressor.input_count, -1};
        return false;
    }
    const uint8_t *decoded_bytes = decompressor.ring_buffer.data() + decompressor.ring_buffer_offset;
    const uint8_t *source = compressor.ring_buffer.data() + compressor.input_offset;
    bool same = decoded == compressor.input_count &&
                std::memcmp(decoded_bytes, source, static_cast<size_t>(compressor.input_count)) == 0;
    advance_decompressor_ring(decompressor, decoded);
    if (!same) {
        compressor.verify_failure = {true, compressor.input_count, decoded};
        return false;
    }
    return true;
}

// Where completed blocks go: appended to a descriptor, or to bytes in memory (then nothing is logged).
struct Block_Sink {
    int fd = -1;
    std::vector<uint8_t> *bytes = nullptr;
};

// Compresses the gathered block, writes it with its size word, verifies it and moves the ring position past it.
bool write_block(Kez_Compressor &compressor, Block_Sink sink, Kez_Decompressor *decompressor_to_verify) {
    int compressed_size = LZ4_compress_HC_continue(
        compressor.lz4.get(), reinterpret_cast<const char *>(compressor.ring_buffer.data() + compressor.input_offset),
        reinterpret_cast<char *>(compressor.output_buffer.data()), static_cast<int>(compressor.input_count),
        compressor.max_compressed_block_size);
    if (compressed_size <= 0) return false;

    uint8_t size_word[KEZ_COMPRESSED_BLOCK_HEADER_SIZE];
    for (int i = 0; i < KEZ_COMPRESSED_BLOCK_HEADER_SIZE; i++)
        size_word[i] = static_cast<uint8_t>(static_cast<uint32_t>(compressed_size) >> (8 * i));
    if (sink.bytes) {
        sink.bytes->insert(sink.bytes->end(), size_word, size_word + sizeof size_word);
        sink.bytes->insert(sink.bytes->end(), compressor.output_buffer.data(),
                           compressor.output_buffer.data() + compressed_size);
    } else {
        iovec pieces[2] = {{size_word, sizeof size_word},
                           {compressor.output_buffer.data(), static_cast<size_t>(compressed_size)}};
        if (!write_all(sink.fd, pieces, 2)) {
            compressor.write_error = errno;
            return false;
        }
    }

    if (decompressor_to_verify && !verify_block(compressor, *decompressor_to_verify, compressed_size)) {
        if (!sink.bytes) kez_compressor_log_verify_failure(compressor);
        return false;
    }

    compressor.total_compressed_bytes += compressed_size + KEZ_COMPRESSED_BLOCK_HEADER_SIZE;
    compressor.input_offset += compressor.input_count;
    compressor.input_count = 0;
    // The offset may stand at the last whole block of the ring, so a ring of 4 blocks uses all 4.
    if (compressor.input_offset > static_cast<int64_t>(compressor.ring_buffer.size()) - compressor.block_size)
        compressor.input_offset = 0;
    return true;
}

bool compress_into(Kez_Compressor &compressor, const uint8_t *buffer, int64_t buffer_size, Block_Sink sink,
                   bool reached_end_of_data, Kez_Decompressor *decompressor_to_verify) {
    buffer_size = std::max<int64_t>(buffer_size, 0);
    if (buffer_size > 0 && (compressor.ring_buffer.empty() || !compressor.lz4)) {
        assert_and_break(false, "Compressing with a compressor that was not created");
        return false;
    }
    // A full block still gathered is one whose write or verification failed: the asset is abandoned until a reset.
    if (compressor.input_count == compressor.block_size && compressor.block_size > 0) return false;
    int64_t copied = 0;
    while (copied < buffer_size) {
        int64_t n = std::min(compressor.block_size - compressor.input_count, buffer_size - copied);
        std::memcpy(compressor.ring_buffer.data() + compressor.input_offset + compressor.input_count, buffer + copied,
                    static_cast<size_t>(n));
        compressor.input_count += n;
        copied += n;
        if (compressor.input_count == compressor.block_size &&
            !write_block(compressor, sink, decompressor_to_verify))
            return false;
    }
    // The end of the asset writes the gathered rest even when the last piece is empty; dropping it here lost the
    // asset's tail at the next reset.
    if (reached_end_of_data && compressor.input_count > 0)
        return write_block(compressor, sink, decompressor_to_verify);
    return true;
}

} // namespace

Kez_Compressor kez_compressor_alloc(int32_t block_size_kb, int32_t num_blocks_ring_buffer) {
    Kez_Compressor compressor;
    // Blocks are at least 64 KiB and at most what an s32 holds.
    int64_t block_size = std::clamp<int64_t>(block_size_kb, 64, INT32_MAX / 1024) * 1024;
    assert_and_break(num_blocks_ring_buffer >= 1, "A compressor needs a ring of at least one block, not %",
                     num_blocks_ring_buffer);
    int64_t num_blocks = std::max<int64_t>(num_blocks_ring_buffer, 1);
    compressor.block_size = static_cast<int32_t>(block_size);
    compressor.max_compressed_block_size =
        block_size > LZ4_LARGEST_INPUT ? 0 : static_cast<int32_t>(kez_max_compressed_block_size(block_size));
    compressor.ring_buffer.resize(static_cast<size_t>(num_blocks * block_size));
    compressor.output_buffer.resize(static_cast<size_t>(compressor.max_compressed_block_size));
    compressor.lz4.reset(LZ4_createStreamHC());
    // The library would start at its default level (9), several times slower than the level every reset sets.
    if (compressor.lz4) LZ4_resetStreamHC_fast(compressor.lz4.get(), KEZ_COMPRESSION_LEVEL);
    return compressor;
}

void kez_compressor_reset(Kez_Compressor &compressor) {
    compressor.input_offset = 0;
    compressor.input_count = 0;
    compressor.total_compressed_bytes = 0;
    compressor.write_error = 0;
    compressor.verify_failure = {};
    if (compressor.lz4) LZ4_resetStreamHC_fast(compressor.lz4.get(), KEZ_COMPRESSION_LEVEL);
}

bool kez_compress(Kez_Compressor &compressor, const uint8_t *buffer, int64_t buffer_size, int output_fd,
                  bool reached_end_of_data, Kez_Decompressor *decompressor_to_verify) {
    return compress_into(compressor, buffer, buffer_size, {output_fd, nullptr}, reached_end_of_data,
                         decompressor_to_verify);
}

bool kez_compress_to_memory(Kez_Compressor &compressor, std::span<const uint8_t> buffer, std::vector<uint8_t> &output,
                            bool reached_end_of_data, Kez_Decompressor *decompressor_to_verify) {
    return compress_into(compressor, buffer.data(), static_cast<int64_t>(buffer.size()), {-1, &output},
                         reached_end_of_data, decompressor_to_verify);
}

void kez_compressor_log_verify_failure(const Kez_Compressor &compressor) {
    const Kez_Compress_Verify_Failure &failure = compressor.verify_failure;
    if (!failure.failed) return;
    if (failure.decoded_bytes < 0) {
        kez_log(Kez_Log_Level::ERROR, "Decompress verification failed: Couldn't decompress");
        return;
    }
    kez_log(Kez_Log_Level::ERROR,
            "Decompress verification failed: Decompressed bytes were different from the bytes we compressed "
            "(original: % bytes, decompressed: % bytes).",
            failure.original_bytes, failure.decoded_bytes);
}

int kez_append_compressed(int output_fd, std::span<const uint8_t> blocks) {
    if (blocks.empty()) return 0;
    iovec piece = {const_cast<uint8_t *>(blocks.data()), blocks.size()};
    return write_all(output_fd, &piece, 1) ? 0 : errno;
}

bool kez_compress(Kez_Compressor &compressor, std::span<const uint8_t> buffer, int output_fd, bool reached_end_of_data,
                  Kez_Decompressor *decompressor_to_verify) {
    return kez_compress(compressor, buffer.data(), static_cast<int64_t>(buffer.size()), output_fd, reached_end_of_data,
                        decompressor_to_verify);
}

void kez_compressor_free(Kez_Compressor &compressor) {
    compressor = Kez_Compressor{};
}

Kez_Decompressor kez_decompressor_alloc(int32_t block_size_kb, int32_t num_blocks_output_ring_buffer) {
    Kez_Decompressor decompressor;
    int64_t block_size = int64_t{block_size_kb} * 1024;
    if (block_size <= 0 || block_size > LZ4_LARGEST_INPUT || num_blocks_output_ring_buffer <= 0) {
        assert_and_break(false, "A decompressor of % blocks of % KiB cannot be made", num_blocks_output_ring_buffer,
                         block_size_kb);
        return decompressor;
    }
    // After a wrap, LZ4 may reach up to 64 KiB back into the blocks before the ring's start; with fewer blocks than
    // 2 + 64 KiB / block size those bytes could be the ones being decoded, and a damaged stream made LZ4 copy between
    // overlapping ranges. Every caller's 4 blocks of 64 KiB are above the minimum.
    int64_t min_blocks = 2 + (KEZ_LZ4_WINDOW_SIZE + block_size - 1) / block_size;
    int64_t num_blocks = std::max<int64_t>(num_blocks_output_ring_buffer, min_blocks);
    decompressor.block_size = static_cast<int32_t>(block_size);
    decompressor.ring_buffer.resize(static_cast<size_t>(block_size * num_blocks));
    decompressor.lz4.reset(LZ4_createStreamDecode());
    return decompressor;
}

Kez_Decompress_Result kez_decompress(Kez_Decompressor &decompressor, const uint8_t *compressed_buffer,
                                     int64_t compressed_buffer_size, int output_fd) {
    // The size comes from a stream (a file or a peer): it is checked before LZ4 sees it.
    if (!has_storage(decompressor) || compressed_buffer_size <= 0 ||
        compressed_buffer_size > kez_max_compressed_block_size(decompressor.block_size))
        return {};
    int decoded = decode_block(decompressor, compressed_buffer, static_cast<int>(compressed_buffer_size));
    if (decoded < 0) return {};
    std::span<const uint8_t> bytes(decompressor.ring_buffer.data() + decompressor.ring_buffer_offset,
                                   static_cast<size_t>(decoded));
    if (output_fd >= 0 && decoded > 0) {
        iovec piece = {const_cast<uint8_t *>(bytes.data()), bytes.size()};
        if (!write_all(output_fd, &piece, 1)) return {false, bytes};
    }
    advance_decompressor_ring(decompressor, decoded);
    return {true, bytes};
}

Kez_Decompress_Result kez_decompress(Kez_Decompressor &decompressor, std::span<const uint8_t> compressed_buffer,
                                     int output_fd) {
    return kez_decompress(decompressor, compressed_buffer.data(), static_cast<int64_t>(compressed_buffer.size()),
                          output_fd);
}

void kez_decompressor_free(Kez_Decompressor &decompressor) {
    decompressor = Kez_Decompressor{};
}
