// Block compression of asset content: the streaming codecs that write and read the block streams of chunk files and
// of content transfers.
//
// Block stream format (little-endian), as written to a file and read back:
//
//   [u32 compressed size][LZ4 block of that many bytes]  [u32 compressed size][LZ4 block] ...
//
// The compressed size is always at least 1 and at most the LZ4 bound of one block (block size + block size / 255 +
// 16). An asset's stream has no header, trailer or count: its pairs follow each other without gaps until its content
// ends, and an asset without content has no blocks. Each block decodes to at most one block size of content, every
// block but the last of an asset to exactly one block size, and a block may refer back into the blocks before it in
// the same asset (never into an earlier asset: the compressor is reset between assets), so a stream is decoded in
// order by one continuing decompressor, which is never reset.
//
// Both codecs keep the content of consecutive blocks in a ring of whole blocks, so that the blocks before the current
// one stay in place as the dictionary that LZ4 refers back into. The compressor moves to the start of its ring only
// when less than one block is left after the current position; the decompressor wraps one block earlier (with 4 blocks
// of 64 KiB it uses the positions 0, 64 KiB and 128 KiB), which keeps the previous block untouched while the next one
// is decoded. Every caller creates both with 64 KiB blocks and a ring of 4 blocks.
//
// Files are POSIX descriptors borrowed from the caller, who opens, positions and closes them; blocks are appended at
// the descriptor's current position.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <lz4.h>
#include <lz4hc.h>

constexpr int32_t KEZ_COMPRESSION_BLOCK_SIZE_KB = 64;
constexpr int32_t KEZ_COMPRESSION_RING_BLOCKS = 4;
// Bytes of the size word in front of every block.
constexpr int64_t KEZ_COMPRESSED_BLOCK_HEADER_SIZE = 4;

struct Kez_Lz4_Hc_Stream_Free {
    void operator()(LZ4_streamHC_t *stream) const { LZ4_freeStreamHC(stream); }
};
struct Kez_Lz4_Decode_Stream_Free {
    void operator()(LZ4_streamDecode_t *stream) const { LZ4_freeStreamDecode(stream); }
};

// A block whose verification failed: its content bytes and what they decoded to (-1: nothing decoded).
struct Kez_Compress_Verify_Failure {
    bool failed = false;
    int64_t original_bytes = 0;
    int32_t decoded_bytes = 0;
};

// Compresses the content of one asset after another into block streams. A default record has no storage: it cannot
// compress, and freeing it does nothing.
struct Kez_Compressor {
    int32_t block_size = 0;                 // content bytes per block
    int32_t max_compressed_block_size = 0;  // LZ4's bound for one block; 0 when the block is too large for LZ4
    std::vector<uint8_t> ring_buffer;       // the ring in which each block's content is gathered
    int64_t input_offset = 0;               // where the current block starts in the ring
    int64_t input_count = 0;                // bytes of the current block gathered so far
    std::vector<uint8_t> output_buffer;     // one compressed block
    std::unique_ptr<LZ4_streamHC_t, Kez_Lz4_Hc_Stream_Free> lz4;
    int64_t total_compressed_bytes = 0;     // bytes written since creation or the last reset, size words included
    int write_error = 0;                    // errno of the block write that failed since then, 0 when none did
    Kez_Compress_Verify_Failure verify_failure;  // the verification that failed since then, if one did
};

// Decodes block streams. A default record has no storage: every decode fails, and freeing it does nothing.
struct Kez_Decompressor {
    int32_t block_size = 0;          // the most content one block may decode to
    int32_t ring_buffer_offset = 0;  // where the next block is decoded in the ring
    std::vector<uint8_t> ring_buffer;
    std::unique_ptr<LZ4_streamDecode_t, Kez_Lz4_Decode_Stream_Free> lz4;
    int64_t total_decompressed_bytes = 0;  // content bytes decoded since creation
};

// A compressor of blocks of `block_size_kb` KiB, raised to at least 64, in a ring of `num_blocks_ring_buffer` blocks
// (at least 1). The stream starts at compression level 1, the level every reset sets, so the first asset is
// compressed exactly as the ones after it.
Kez_Compressor kez_compressor_alloc(int32_t block_size_kb, int32_t num_blocks_ring_buffer);

// Readies the compressor for a new asset: offsets and total back to 0, and a stream at level 1 that no longer refers
// back into the previous asset. A partial block still gathered is dropped.
void kez_compressor_reset(Kez_Compressor &compressor);

// Feeds the next piece of an asset's content and writes every completed block ([u32 size][block]) to `output_fd`.
// `reached_end_of_data` says that this piece ends the asset: the partial block then gathered is written too, also
// when the piece itself is empty. Without it a partial block stays gathered for the next call. With
// `decompressor_to_verify`, every written block is decoded again through it and compared with its source; a mismatch
// logs an ERROR. False when a write, the compression or the verification fails (a failed write leaves its errno in
// `write_error`, so that the caller can name the cause); the caller then abandons the asset, and the compressor
// refuses further content until it is reset.
bool kez_compress(Kez_Compressor &compressor, const uint8_t *buffer, int64_t buffer_size, int output_fd,
                  bool reached_end_of_data, Kez_Decompressor *decompressor_to_verify);
bool kez_compress(Kez_Compressor &compressor, std::span<const uint8_t> buffer, int output_fd, bool reached_end_of_data,
                  Kez_Decompressor *decompressor_to_verify);

// The same, with every completed block appended to `output` instead of a file, and nothing logged: a verification
// that fails is only kept in the compressor. It touches nothing but its arguments, so a worker thread may run it.
bool kez_compress_to_memory(Kez_Compressor &compressor, std::span<const uint8_t> buffer, std::vector<uint8_t> &output,
                            bool reached_end_of_data, Kez_Decompressor *decompressor_to_verify);
// Logs the ERROR line of the compressor's failed verification, if one failed since the last reset.
void kez_compressor_log_verify_failure(const Kez_Compressor &compressor);
// Appends compressed blocks to `output_fd` whole, going on after short writes; 0, or the errno of the failure.
int kez_append_compressed(int output_fd, std::span<const uint8_t> blocks);

// Releases what the compressor holds and leaves a default record; harmless on one never created or already freed.
void kez_compressor_free(Kez_Compressor &compressor);

// A decompressor of blocks of `block_size_kb` KiB (no minimum) in a ring of `num_blocks_output_ring_buffer` blocks,
// raised to at least 2 + 64 KiB / block size so that the bytes LZ4 refers back to after a wrap are never the ones
// being decoded (3 for 64 KiB blocks). A size of 0 or less, or a block larger than LZ4 handles, gives a record without
// storage.
Kez_Decompressor kez_decompressor_alloc(int32_t block_size_kb, int32_t num_blocks_output_ring_buffer);

struct Kez_Decompress_Result {
    bool success = false;
    // The decoded bytes, in the ring: valid until the ring position comes back onto them.
    std::span<const uint8_t> decompressed;
};

// Decodes one block (without its size word) into the ring and, when `output_fd` is a descriptor (not -1), appends the
// decoded bytes to it. A size of 0 or less or above the LZ4 bound of one block, or a block that does not decode within
// one block size, fails with an empty view and nothing logged. A failed write fails with the view of the decoded
// bytes, and leaves the ring position and the total where they were.
Kez_Decompress_Result kez_decompress(Kez_Decompressor &decompressor, const uint8_t *compressed_buffer,
                                     int64_t compressed_buffer_size, int output_fd = -1);
Kez_Decompress_Result kez_decompress(Kez_Decompressor &decompressor, std::span<const uint8_t> compressed_buffer,
                                     int output_fd = -1);

// Releases what the decompressor holds and leaves a default record; harmless on one never created or already freed.
void kez_decompressor_free(Kez_Decompressor &decompressor);

// The largest compressed size a block of `block_size` content bytes can have: what a size word read from a stream
// must not exceed.
constexpr int64_t kez_max_compressed_block_size(int64_t block_size) {
    return block_size + block_size / 255 + 16;
}
