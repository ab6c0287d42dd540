// Block compression: where blocks are cut, the stream's framing and totals, the two ring rules, verification, round
// trips of whole assets through one continuing decompressor, and damaged or refused input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Kez_Compression.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

constexpr int64_t KB = 1024;
constexpr int64_t BLOCK = 64 * KB;

using Bytes = std::vector<uint8_t>;

// A descriptor owned by the test.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Fd open_for_append(const std::string &path) {
    return Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

Bytes file_bytes(const std::string &path) {
    std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

// Text-like content (words from a small vocabulary) and random bytes, alternating in runs of varied length.
Bytes mixed_content(int64_t size, uint32_t seed) {
    static const char *const words[] = {"asset ", "texture ", "mesh ", "level_01 ", "0.5f, ", "{\n", "}\n",
                                        "material ", "albedo ", "normal\n", "lod ", "1024 "};
    std::mt19937 random(seed);
    Bytes out;
    out.reserve(static_cast<size_t>(size));
    while (static_cast<int64_t>(out.size()) < size) {
        int64_t run = std::min<int64_t>(size - static_cast<int64_t>(out.size()), 1 + random() % (48 * KB));
        bool text = random() % 2 == 0;
        for (int64_t i = 0; i < run;) {
            if (text) {
                const char *w = words[random() % std::size(words)];
                for (; *w && i < run; w++, i++) out.push_back(static_cast<uint8_t>(*w));
            } else {
                out.push_back(static_cast<uint8_t>(random()));
                i++;
            }
        }
    }
    return out;
}

struct Block {
    int64_t offset;  // of the block's bytes, after the size word
    int64_t size;
};

// The [u32 size][block] pairs of a stream; fails the test when the framing does not add up.
std::vector<Block> split_blocks(const Bytes &stream, int64_t from = 0) {
    std::vector<Block> blocks;
    int64_t at = from;
    while (at < static_cast<int64_t>(stream.size())) {
        EXPECT_LE(at + 4, static_cast<int64_t>(stream.size()));
        if (at + 4 > static_cast<int64_t>(stream.size())) break;
        uint32_t size = 0;
        for (int i = 0; i < 4; i++) size |= uint32_t{stream[static_cast<size_t>(at + i)]} << (8 * i);
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, kez_max_compressed_block_size(BLOCK));
        blocks.push_back({at + 4, size});
        at += 4 + size;
    }
    EXPECT_EQ(at, static_cast<int64_t>(stream.size()));
    return blocks;
}

struct Decoded {
    Bytes content;
    std::vector<int64_t> block_sizes;  // content bytes of each block
};

Decoded decode_blocks(Kez_Decompressor &decompressor, const Bytes &stream, const std::vector<Block> &blocks) {
    Decoded decoded;
    for (const Block &b : blocks) {
        Kez_Decompress_Result r = kez_decompress(decompressor, stream.data() + b.offset, b.size);
        EXPECT_TRUE(r.success);
        if (!r.success) break;
        decoded.content.insert(decoded.content.end(), r.decompressed.begin(), r.decompressed.end());
        decoded.block_sizes.push_back(static_cast<int64_t>(r.decompressed.size()));
    }
    return decoded;
}

class Compression : public testing::Test {
protected:
    Temp_Dir dir;
    std::string chunk = dir.path() + "0";
};

TEST_F(Compression, BlocksAreCutAtTheBlockSizeAndAtTheEndOfTheAsset) {
    struct Piece {
        int64_t size;
        bool end;
    };
    struct Case {
        const char *name;
        std::vector<Piece> pieces;
        std::vector<int64_t> block_sizes;
    };
    const Case cases[] = {
        {"one full block without the end", {{BLOCK, false}}, {BLOCK}},
        {"one byte past a block, with the end", {{BLOCK + 1, true}}, {BLOCK, 1}},
        {"a full block with the end writes no empty block", {{BLOCK, true}}, {BLOCK}},
        {"a partial block waits for more", {{10, false}}, {}},
        {"the end in a later piece", {{10, false}, {1, true}}, {11}},
        // Before the mend the empty last piece wrote nothing and the 10 bytes were lost at the next reset.
        {"an empty last piece with the end writes the gathered rest", {{10, false}, {0, true}}, {10}},
        {"an empty last piece after a full block", {{BLOCK, false}, {0, true}}, {BLOCK}},
        {"an empty asset has no blocks", {{0, true}}, {}},
        {"pieces across blocks", {{BLOCK - 1, false}, {2, false}, {2 * BLOCK, false}, {5, true}},
         {BLOCK, BLOCK, BLOCK, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(chunk.c_str());
        Kez_Compressor compressor = kez_compressor_alloc(64, 4);
        Bytes content = mixed_content(5 * BLOCK, 7);
        int64_t fed = 0;
        {
            Fd out = open_for_append(chunk);
            for (const Piece &p : c.pieces) {
                ASSERT_TRUE(kez_compress(compressor, content.data() + fed, p.size, out.get(), p.end, nullptr));
                fed += p.size;
            }
        }
        Bytes stream = file_bytes(chunk);
        Kez_Decompressor decompressor = kez_decompressor_alloc(64, 4);
        Decoded decoded = decode_blocks(decompressor, stream, split_blocks(stream));
        EXPECT_EQ(c.block_sizes, decoded.block_sizes);
        int64_t written = 0;
        for (int64_t s : c.block_sizes) written += s;
        EXPECT_EQ(Bytes(content.begin(), content.begin() + written), decoded.content);
        EXPECT_EQ(static_cast<int64_t>(stream.size()), compressor.total_compressed_bytes);
    }
}

TEST_F(Compression, TotalIsTheCompressedSizesPlusTheSizeWordsAndWhatTheFileGrewBy) {
    write_file(chunk, "bytes of an earlier asset");
    const int64_t before = static_cast<int64_t>(read_file(chunk).size());
    Kez_Compressor compressor = kez_compressor_alloc(64, 4);
    Kez_Decompressor verify = kez_decompressor_alloc(64, 4);
    Bytes content = mixed_content(5 * BLOCK + 333, 11);
    {
        Fd out = open_for_append(chunk);
        ASSERT_TRUE(kez_compress(compressor, content, out.get(), true, &verify));
    }
    Bytes stream = file_bytes(chunk);
    std::vector<Block> blocks = split_blocks(stream, before);
    ASSERT_EQ(6u, blocks.size());
    int64_t sum = 0;
    for (const Block &b : blocks) sum += b.size;
    EXPECT_EQ(sum + 4 * 6, compressor.total_compressed_bytes);
    EXPECT_EQ(static_cast<int64_t>(stream.size()) - before, compressor.total_compressed_bytes);
    EXPECT_EQ(static_cast<int64_t>(content.size()), verify.total_decompressed_bytes);

    kez_compressor_reset(compressor);
    EXPECT_EQ(0, compressor.total_compressed_bytes);
    EXPECT_EQ(0, compressor.input_offset);
    EXPECT_EQ(0, compressor.input_count);
}

TEST_F(Compression, RingPositionsOfCompressorAndDecompressor) {
    Kez_Compressor compressor = kez_compressor_alloc(64, 4);
    Kez_Decompressor decompressor = kez_decompressor_alloc(64, 4);
    Bytes content = mixed_content(5 * BLOCK, 3);
    Fd out = open_for_append(chunk);
    // The compressor stays on a position while a whole block fits after it: 4 blocks in a ring of 4.
    std::vector<int64_t> compressor_positions;
    for (int i = 0; i < 5; i++) {
        compressor_positions.push_back(compressor.input_offset);
        ASSERT_TRUE(kez_compress(compressor, content.data() + i * BLOCK, BLOCK, out.get(), false, nullptr));
    }
    EXPECT_EQ((std::vector<int64_t>{0, BLOCK, 2 * BLOCK, 3 * BLOCK, 0}), compressor_positions);

    // The decompressor wraps one block earlier, so its fourth block lands at 0.
    Bytes stream = file_bytes(chunk);
    std::vector<int64_t> decompressor_positions;
    for (const Block &b : split_blocks(stream)) {
        Kez_Decompress_Result r = kez_decompress(decompressor, stream.data() + b.offset, b.size);
        ASSERT_TRUE(r.success);
        decompressor_positions.push_back(r.decompressed.data() - decompressor.ring_buffer.data());
        EXPECT_TRUE(std::equal(r.decompressed.begin(), r.decompressed.end(),
                               content.begin() + (static_cast<int64_t>(decompressor_positions.size()) - 1) * BLOCK));
    }
    EXPECT_EQ((std::vector<int64_t>{0, BLOCK, 2 * BLOCK, 0, BLOCK}), decompressor_positions);
}

TEST_F(Compression, BlockSizesAndRingSizes) {
    Kez_Compressor small = kez_compressor_alloc(16, 4);
    EXPECT_EQ(BLOCK, small.block_size);  // a compressor's blocks are at least 64 KiB
    EXPECT_EQ(4 * BLOCK, static_cast<int64_t>(small.ring_buffer.size()));
    EXPECT_EQ(BLOCK + BLOCK / 255 + 16, small.max_compressed_block_size);
    Kez_Compressor large = kez_compressor_alloc(128, 2);
    EXPECT_EQ(128 * KB, large.block_size);
    EXPECT_EQ(256 * KB, static_cast<int64_t>(large.ring_buffer.size()));

    Kez_Decompressor decompressor = kez_decompressor_alloc(16, 4);
    EXPECT_EQ(16 * KB, decompressor.block_size);  // a decompressor's have no minimum
    // Its ring is raised to 6 blocks (2 + 64 KiB of history), so that LZ4 never reads back what it is writing.
    EXPECT_EQ(6 * 16 * KB, static_cast<int64_t>(decompressor.ring_buffer.size()));
    EXPECT_EQ(3 * BLOCK, static_cast<int64_t>(kez_decompressor_alloc(64, 1).ring_buffer.size()));
    EXPECT_EQ(4 * BLOCK, static_cast<int64_t>(kez_decompressor_alloc(64, 4).ring_buffer.size()));

    // A 10-byte block, then one that refers 6 bytes back. In a ring of one block the second was decoded over the
    // first while LZ4 still read it as history, and the copy between the overlapping ranges was undefined.
    const Bytes first_block = {0xA0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const Bytes second_block = {0x14, 'x', 0x06, 0x00, 0x50, 'a', 'b', 'c', 'd', 'e'};
    Kez_Decompressor one_block = kez_decompressor_alloc(64, 1);
    ASSERT_TRUE(kez_decompress(one_block, first_block).success);
    Kez_Decompress_Result r = kez_decompress(one_block, second_block);
    ASSERT_TRUE(r.success);
    EXPECT_EQ("x56789x56abcde", std::string(r.decompressed.begin(), r.decompressed.end()));

    // A 16 KiB decompressor cannot verify 64 KiB blocks.
    Log_Capture log;
    Fd out = open_for_append(chunk);
    Bytes content = mixed_content(BLOCK, 5);
    EXPECT_FALSE(kez_compress(small, content, out.get(), true, &decompressor));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Decompress verification failed: Couldn't decompress")) << log.text();
}

// Every asset after a reset decodes through the same continuing decompressor, whatever size the pieces are fed in;
// the tails of earlier assets leave the decoder's ring position at arbitrary offsets.
TEST_F(Compression, AssetsWithResetsDecodeThroughOneContinuingDecompressor) {
    const int64_t asset_sizes[] = {0, 1, BLOCK, BLOCK + 1, 3 * 1024 * KB + 12345, 10, 2 * BLOCK - 1, 700 * KB};
    const int64_t piece_sizes[] = {BLOCK, 1000, 100'003, 4 * 1024 * KB};
    std::vector<Bytes> assets;
    for (int64_t size : asset_sizes) assets.push_back(mixed_content(size, static_cast<uint32_t>(size)));

    for (int64_t piece : piece_sizes) {
        SCOPED_TRACE(piece);
        std::remove(chunk.c_str());
        Kez_Compressor compressor = kez_compressor_alloc(64, 4);
        Kez_Decompressor verify = kez_decompressor_alloc(64, 4);
        std::vector<int64_t> stored_sizes;
        {
            Fd out = open_for_append(chunk);
            for (const Bytes &asset : assets) {
                kez_compressor_reset(compressor);
                int64_t at = 0;
                do {
                    int64_t n = std::min<int64_t>(piece, static_cast<int64_t>(asset.size()) - at);
                    bool end = at + n == static_cast<int64_t>(asset.size());
                    ASSERT_TRUE(kez_compress(compressor, asset.data() + at, n, out.get(), end, &verify));
                    at += n;
                } while (at < static_cast<int64_t>(asset.size()));
                stored_sizes.push_back(compressor.total_compressed_bytes);
            }
        }
        Bytes stream = file_bytes(chunk);
        std::vector<Block> blocks = split_blocks(stream);
        Kez_Decompressor decompressor = kez_decompressor_alloc(64, 4);
        size_t next_block = 0;
        int64_t asset_start = 0;
        for (size_t a = 0; a < assets.size(); a++) {
            SCOPED_TRACE(asset_sizes[a]);
            std::vector<Block> own;
            while (next_block < blocks.size() && blocks[next_block].offset - 4 < asset_start + stored_sizes[a])
                own.push_back(blocks[next_block++]);
            Decoded decoded = decode_blocks(decompressor, stream, own);
            EXPECT_TRUE(decoded.content == assets[a]);
            asset_start += stored_sizes[a];
        }
        EXPECT_EQ(blocks.size(), next_block);
    }
}

// The stream starts at level 1 as every reset sets it: the first asset after creation is stored exactly as the same
// asset after a reset (at the library's default level it came out different, and several times slower).
TEST_F(Compression, FirstAssetIsCompressedAtTheLevelOfEveryLaterOne) {
    Bytes content = mixed_content(3 * BLOCK, 21);
    Kez_Compressor compressor = kez_compressor_alloc(64, 4);
    std::string second = dir.path() + "1";
    {
        Fd out = open_for_append(chunk);
        ASSERT_TRUE(kez_compress(compressor, content, out.get(), true, nullptr));
    }
    kez_compressor_reset(compressor);
    {
        Fd out = open_for_append(second);
        ASSERT_TRUE(kez_compress(compressor, content, out.get(), true, nullptr));
    }
    EXPECT_EQ(read_file(chunk), read_file(second));
}

TEST_F(Compression, VerificationReportsBytesThatDecodeDifferently) {
    // The verifying decompressor has decoded another asset's block, so a block that refers back into the previous
    // block decodes against the wrong history: same size, different bytes.
    Bytes first = mixed_content(BLOCK, 1);
    Bytes other = mixed_content(BLOCK, 2);
    Kez_Compressor compressor = kez_compressor_alloc(64, 4);
    Kez_Compressor other_compressor = kez_compressor_alloc(64, 4);
    Kez_Decompressor verify = kez_decompressor_alloc(64, 4);
    Fd out = open_for_append(chunk);
    std::string other_path = dir.path() + "other";
    {
        Fd other_out = open_for_append(other_path);
        ASSERT_TRUE(kez_compress(other_compressor, other, other_out.get(), true, nullptr));
    }
    Bytes other_stream = file_bytes(other_path);
    ASSERT_TRUE(kez_decompress(verify, other_stream.data() + 4, static_cast<int64_t>(other_stream.size()) - 4).success);

    ASSERT_TRUE(kez_compress(compressor, first, out.get(), false, nullptr));
    Log_Capture log;
    EXPECT_FALSE(kez_compress(compressor, first, out.get(), false, &verify));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR,
                        "Decompress verification failed: Decompressed bytes were different from the bytes we "
                        "compressed (original: 65536 bytes, decompressed: 65536 bytes)."))
        << log.text();
    // The asset is abandoned: nothing more is taken until a reset.
    EXPECT_FALSE(kez_compress(compressor, first.data(), 1, out.get(), true, nullptr));
    kez_compressor_reset(compressor);
    EXPECT_TRUE(kez_compress(compressor, first.data(), 1, out.get(), true, nullptr));
}

TEST_F(Compression, WriteFailures) {
    Log_Capture log;
    Bytes content = mixed_content(BLOCK + 10, 4);
    Kez_Compressor compressor = kez_compressor_alloc(64, 4);
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    EXPECT_FALSE(kez_compress(compressor, content, full.get(), true, nullptr));
    EXPECT_EQ(0, compressor.total_compressed_bytes);
    // The failed write's errno stays for the caller to name the cause; a reset forgets it.
    EXPECT_EQ(ENOSPC, compressor.write_error);
    kez_compressor_reset(compressor);
    EXPECT_EQ(0, compressor.write_error);
    EXPECT_FALSE(kez_compress(compressor, content, -1, true, nullptr));
    EXPECT_EQ(EBADF, compressor.write_error);
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // A decoded block that cannot be written: false with the decoded bytes, ring position and total unchanged.
    kez_compressor_reset(compressor);
    {
        Fd out = open_for_append(chunk);
        ASSERT_TRUE(kez_compress(compressor, content, out.get(), true, nullptr));
    }
    Bytes stream = file_bytes(chunk);
    std::vector<Block> blocks = split_blocks(stream);
    Kez_Decompressor decompressor = kez_decompressor_alloc(64, 4);
    Kez_Decompress_Result r =
        kez_decompress(decompressor, stream.data() + blocks[0].offset, blocks[0].size, full.get());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(static_cast<size_t>(BLOCK), r.decompressed.size());
    EXPECT_EQ(0, decompressor.ring_buffer_offset);
    EXPECT_EQ(0, decompressor.total_decompressed_bytes);

    // With a working file the decoded bytes are appended.
    std::string target = dir.path() + "target";
    Kez_Decompressor to_file = kez_decompressor_alloc(64, 4);
    {
        Fd out = open_for_append(target);
        for (const Block &b : blocks)
            ASSERT_TRUE(kez_decompress(to_file, stream.data() + b.offset, b.size, out.get()).success);
    }
    EXPECT_TRUE(file_bytes(target) == content);
    EXPECT_TRUE(log.lines.empty()) << log.text();
}

TEST_F(Compression, DamagedAndRefusedBlocks) {
    Bytes content = mixed_content(2 * BLOCK, 9);
    Kez_Compressor compressor = kez_compressor_alloc(64, 4);
    {
        Fd out = open_for_append(chunk);
        ASSERT_TRUE(kez_compress(compressor, content, out.get(), true, nullptr));
    }
    Bytes stream = file_bytes(chunk);
    std::vector<Block> blocks = split_blocks(stream);
    const uint8_t *first = stream.data() + blocks[0].offset;

    Log_Capture log;
    Kez_Decompressor decompressor = kez_decompressor_alloc(64, 4);
    const int64_t refused_sizes[] = {0, -1, INT64_MIN, kez_max_compressed_block_size(BLOCK) + 1, int64_t{1} << 32};
    for (int64_t size : refused_sizes) {
        Kez_Decompress_Result r = kez_decompress(decompressor, first, size);
        EXPECT_FALSE(r.success) << size;
        EXPECT_TRUE(r.decompressed.empty()) << size;
    }
    // A block cut short, or given with bytes that are not its own.
    EXPECT_FALSE(kez_decompress(decompressor, first, blocks[0].size - 1).success);
    Bytes garbage(100, 0xFF);
    EXPECT_FALSE(kez_decompress(decompressor, garbage).success);
    EXPECT_EQ(0, decompressor.ring_buffer_offset);
    EXPECT_EQ(0, decompressor.total_decompressed_bytes);
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_EQ(0, log.assertions());
}

TEST_F(Compression, CodecsWithoutStorage) {
    Log_Capture log;
    // Never created, then freed twice: nothing happens.
    Kez_Compressor compressor;
    Kez_Decompressor decompressor;
    kez_compressor_free(compressor);
    kez_decompressor_free(decompressor);
    kez_compressor_reset(compressor);
    EXPECT_TRUE(kez_compress(compressor, nullptr, 0, -1, true, nullptr));
    uint8_t byte = 'x';
    EXPECT_FALSE(kez_decompress(decompressor, &byte, 1).success);

    compressor = kez_compressor_alloc(64, 4);
    decompressor = kez_decompressor_alloc(64, 4);
    kez_compressor_free(compressor);
    kez_compressor_free(compressor);
    kez_decompressor_free(decompressor);
    kez_decompressor_free(decompressor);
    EXPECT_TRUE(compressor.ring_buffer.empty());
    EXPECT_FALSE(compressor.lz4);
    EXPECT_EQ(0, compressor.block_size);
    EXPECT_TRUE(decompressor.ring_buffer.empty());
    EXPECT_FALSE(decompressor.lz4);
    EXPECT_EQ(0, log.assertions());

    // Content for a freed compressor is refused with a failed assertion, as are decompressors of no size.
    EXPECT_FALSE(kez_compress(compressor, &byte, 1, -1, true, nullptr));
    EXPECT_TRUE(kez_decompressor_alloc(0, 4).ring_buffer.empty());
    EXPECT_TRUE(kez_decompressor_alloc(64, 0).ring_buffer.empty());
    EXPECT_EQ(3, log.assertions());
}

} // namespace
