// Block streams from a chunk file or a peer through the decompressor: [u32 size][block] pairs read as the readers of
// chunk files read them, each block decoded into the ring and appended to a file. Nothing may crash, read or write
// outside the ring, or decode more than one block size; every decoded view must lie inside the ring.
//
// The first byte picks the decompressor's geometry (every caller uses 4 blocks of 64 KiB; the others probe the ring
// rule at its edges); the rest is the stream.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Kez_Compression.h"

namespace {

struct Geometry {
    int32_t block_size_kb;
    int32_t num_blocks;
};
constexpr Geometry GEOMETRIES[] = {{64, 4}, {64, 4}, {16, 4}, {64, 1}, {4, 3}};

void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (size == 0) return 0;
    const Geometry geometry = GEOMETRIES[data[0] % std::size(GEOMETRIES)];
    Kez_Decompressor decompressor = kez_decompressor_alloc(geometry.block_size_kb, geometry.num_blocks);
    const uint8_t *ring = decompressor.ring_buffer.data();
    const int64_t ring_size = static_cast<int64_t>(decompressor.ring_buffer.size());

    size_t at = 1;
    int64_t total = 0;
    while (size - at >= 4) {
        // The size word is taken as an s32; one that claims more than the stream holds ends it, as in every reader.
        uint32_t word = 0;
        for (int i = 0; i < 4; i++) word |= uint32_t{data[at + static_cast<size_t>(i)]} << (8 * i);
        at += 4;
        int64_t block_size = static_cast<int32_t>(word);
        if (block_size > static_cast<int64_t>(size - at)) break;
        const int64_t position = decompressor.ring_buffer_offset;
        Kez_Decompress_Result r = kez_decompress(decompressor, data + at, block_size, null_fd);
        if (!r.success) {
            require(r.decompressed.empty() || null_fd < 0);
            break;
        }
        require(r.decompressed.data() == ring + position);
        require(static_cast<int64_t>(r.decompressed.size()) <= decompressor.block_size);
        require(position + decompressor.block_size <= ring_size);
        total += static_cast<int64_t>(r.decompressed.size());
        require(decompressor.total_decompressed_bytes == total);
        at += static_cast<size_t>(block_size);
    }
    kez_decompressor_free(decompressor);
    kez_decompressor_free(decompressor);
    return 0;
}
