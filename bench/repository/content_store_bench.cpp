// Speed of the content store on at least 256 MiB of mixed content (half text-like, half random, in assets of varied
// sizes), each figure beside plain lz4 doing the same work in the same run:
//
//   store    kez_compress with verification, asset by asset with a reset between, appending to a chunk file, against
//            plain LZ4_compress_HC_continue at level 1 over the same 64 KiB blocks appending the same framing to a
//            file of its own. Goal: at least 85 % of plain.
//   decode   kez_decompress over the stored chunk, against plain LZ4_decompress_safe_continue into a ring of the same
//            geometry. Goal: at least 85 % of plain, and at least 1 GB/s of content.
//   extract  every asset of the content stored as one revision of a data root (chunk files, manifest, changes with
//            their checksums) written to a file by kez_copy_from_manifest_to_path; reported beside decode.
//   check    kez_project_check_integrity over that revision (read, decode and XXH64 of every entry); reported beside
//            decode.
//
// Files are written on a memory file system (/dev/shm when there is one), so that the figures are the codec's and not
// the disk's. Run it pinned to one core (taskset -c 3). After the benchmark table a summary prints each ratio, and
// FAIL for a figure below its goal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>

#include "content_store_fixture.h"
#include "Kez_Compression.h"
#include "Kez_Extraction.h"
#include "Runtime/Context.h"
#include "bench_reporter.h"

namespace {

constexpr int64_t KB = 1024;
constexpr int64_t MB = 1024 * KB;
constexpr int64_t BLOCK = KEZ_COMPRESSION_BLOCK_SIZE_KB * KB;
constexpr int64_t RING = KEZ_COMPRESSION_RING_BLOCKS * BLOCK;
constexpr int64_t CONTENT_PER_KIND = 128 * MB;
// Uploads arrive in pieces; the store is fed in pieces of this size.
constexpr int64_t PIECE = 256 * KB;

using Bytes = std::vector<uint8_t>;

struct Corpus {
    std::vector<Bytes> assets;
    int64_t total = 0;
};

void append_text(Bytes &out, int64_t size, std::mt19937_64 &random) {
    static const char *const words[] = {"asset", "texture", "mesh", "level", "material", "albedo", "normal", "lod",
                                        "vertex", "index", "shader", "float", "return", "struct", "player", "camera"};
    char number[24];
    while (static_cast<int64_t>(out.size()) < size) {
        uint64_t r = random();
        std::string_view piece = words[r % std::size(words)];
        if ((r >> 8) % 4 == 0) {
            int n = std::snprintf(number, sizeof number, "%u", static_cast<unsigned>((r >> 16) % 100000));
            piece = std::string_view(number, static_cast<size_t>(n));
        }
        char separator = (r >> 40) % 9 == 0 ? '\n' : ' ';
        for (char c : piece) out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(separator));
    }
    out.resize(static_cast<size_t>(size));
}

void append_random(Bytes &out, int64_t size, std::mt19937_64 &random) {
    size_t start = out.size();
    out.resize(start + static_cast<size_t>(size));
    for (int64_t i = 0; i < size; i += 8) {
        uint64_t r = random();
        std::memcpy(out.data() + start + i, &r, static_cast<size_t>(std::min<int64_t>(8, size - i)));
    }
}

// Sizes from 0 B to 16 MiB, spread evenly over their logarithm, with the block edges among them; text-like and
// random assets alternate until each kind has CONTENT_PER_KIND bytes.
const Corpus &corpus() {
    static const Corpus made = [] {
        Corpus c;
        std::mt19937_64 random(2024);
        const int64_t edges[] = {0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 4 * BLOCK};
        int64_t kind_total[2] = {0, 0};
        for (int64_t i = 0; kind_total[0] < CONTENT_PER_KIND || kind_total[1] < CONTENT_PER_KIND; i++) {
            int kind = kind_total[0] <= kind_total[1] ? 0 : 1;
            double log_size = 10.0 + 14.0 * static_cast<double>(random() % 10000) / 10000.0;
            int64_t size = i < 2 * static_cast<int64_t>(std::size(edges)) ? edges[i / 2]
                                                                            : static_cast<int64_t>(std::exp2(log_size));
            Bytes asset;
            asset.reserve(static_cast<size_t>(size));
            if (kind == 0)
                append_text(asset, size, random);
            else
                append_random(asset, size, random);
            kind_total[kind] += size;
            c.total += size;
            c.assets.push_back(std::move(asset));
        }
        return c;
    }();
    return made;
}

const std::string &bench_folder() {
    static const std::string folder = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                      : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/kez_content_bench_XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (!made) std::abort();
        return std::string(made) + "/";
    }();
    return folder;
}

int create_file(const std::string &name) {
    int fd = open((bench_folder() + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    return fd;
}

Bytes read_whole(const std::string &name) {
    std::string path = bench_folder() + name;
    Bytes bytes(static_cast<size_t>(std::filesystem::file_size(path)));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<size_t>(n);
    }
    close(fd);
    return bytes;
}

// ---- store ------------------------------------------------------------------------------------------------------

void store_kez(const std::string &chunk_name) {
    int fd = create_file(chunk_name);
    Kez_Compressor compressor = kez_compressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    Kez_Decompressor verify = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    for (const Bytes &asset : corpus().assets) {
        kez_compressor_reset(compressor);
        int64_t at = 0;
        do {
            int64_t n = std::min<int64_t>(PIECE, static_cast<int64_t>(asset.size()) - at);
            bool end = at + n == static_cast<int64_t>(asset.size());
            if (!kez_compress(compressor, asset.data() + at, n, fd, end, &verify)) std::abort();
            at += n;
        } while (at < static_cast<int64_t>(asset.size()));
    }
    close(fd);
}

// Plain lz4: the asset's consecutive 64 KiB blocks compressed where they lie (the previous block stays in place as
// the dictionary), each written with its size word.
void store_lz4(const std::string &chunk_name) {
    int fd = create_file(chunk_name);
    LZ4_streamHC_t *stream = LZ4_createStreamHC();
    std::vector<char> output(static_cast<size_t>(LZ4_COMPRESSBOUND(BLOCK)) + 4);
    for (const Bytes &asset : corpus().assets) {
        LZ4_resetStreamHC_fast(stream, 1);
        for (int64_t at = 0; at < static_cast<int64_t>(asset.size()); at += BLOCK) {
            int n = static_cast<int>(std::min<int64_t>(BLOCK, static_cast<int64_t>(asset.size()) - at));
            const char *source = reinterpret_cast<const char *>(asset.data() + at);
            int c = LZ4_compress_HC_continue(stream, source, output.data() + 4, n, static_cast<int>(output.size()) - 4);
            if (c <= 0) std::abort();
            for (size_t i = 0; i < 4; i++) output[i] = static_cast<char>(static_cast<uint32_t>(c) >> (8 * i));
            if (write(fd, output.data(), static_cast<size_t>(c) + 4) != c + 4) std::abort();
        }
    }
    LZ4_freeStreamHC(stream);
    close(fd);
}

void BM_Store_Kez_Compress_Verified(benchmark::State &state) {
    for (auto _ : state) store_kez("kez_chunk");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().total);
}

void BM_Store_Plain_Lz4_Hc1(benchmark::State &state) {
    for (auto _ : state) store_lz4("plain_chunk");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().total);
}

// ---- decode -----------------------------------------------------------------------------------------------------

// The stored chunk, read once; its framing is checked as every reader of chunk files checks it.
const Bytes &stored_chunk() {
    static const Bytes chunk = [] {
        store_kez("decode_chunk");
        return read_whole("decode_chunk");
    }();
    return chunk;
}

template <class Decode_Block>
int64_t decode_chunk(const Bytes &chunk, Decode_Block &&decode_block) {
    int64_t decoded = 0;
    size_t at = 0;
    while (at + 4 <= chunk.size()) {
        uint32_t word;
        std::memcpy(&word, chunk.data() + at, 4);
        int64_t size = static_cast<int32_t>(word);
        at += 4;
        if (size < 1 || size > static_cast<int64_t>(chunk.size() - at)) std::abort();
        decoded += decode_block(chunk.data() + at, size);
        at += static_cast<size_t>(size);
    }
    return decoded;
}

void BM_Decode_Kez_Decompress(benchmark::State &state) {
    const Bytes &chunk = stored_chunk();
    Kez_Decompressor decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    for (auto _ : state) {
        int64_t decoded = decode_chunk(chunk, [&](const uint8_t *block, int64_t size) {
            Kez_Decompress_Result r = kez_decompress(decompressor, block, size);
            if (!r.success) std::abort();
            return static_cast<int64_t>(r.decompressed.size());
        });
        if (decoded != corpus().total) std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().total);
}

void BM_Decode_Plain_Lz4(benchmark::State &state) {
    const Bytes &chunk = stored_chunk();
    LZ4_streamDecode_t *stream = LZ4_createStreamDecode();
    std::vector<char> ring(static_cast<size_t>(RING));
    int64_t offset = 0;
    for (auto _ : state) {
        int64_t decoded = decode_chunk(chunk, [&](const uint8_t *block, int64_t size) {
            int n = LZ4_decompress_safe_continue(stream, reinterpret_cast<const char *>(block), ring.data() + offset,
                                                 static_cast<int>(size), static_cast<int>(BLOCK));
            if (n < 0) std::abort();
            offset += n;
            if (offset >= RING - BLOCK) offset = 0;
            return static_cast<int64_t>(n);
        });
        if (decoded != corpus().total) std::abort();
    }
    LZ4_freeStreamDecode(stream);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().total);
}

// ---- extraction and integrity check ------------------------------------------------------------------------------

// The corpus committed as revision 1 of a changelist in a client's mirror under the bench folder.
struct Stored_Revision {
    Kez_App the_app;
    Kez_Client client;
    uint32_t cl_id = 0;
    std::vector<uint32_t> asset_ids;  // in corpus order
};

Stored_Revision &stored_revision() {
    static Stored_Revision *stored = [] {
        auto *s = new Stored_Revision;
        app = &s->the_app;
        app->mode = Kez_Mode::SERVER;
        // The check logs a line per revision; the table is the report.
        context.logger = [](std::string_view, void *, Log_Info) {};
        s->client.workspace.path = bench_folder() + "workspace/";
        s->client.workspace.project_id = 1;
        s->client.workspace.branch_id = 1;
        Kez_Project *project = test_create_project(s->client.project_db, s->client.workspace.path + ".kez/", 1, "b");
        Kez_Branch *branch = test_create_branch(*project, "main", 0);
        std::vector<std::string> paths;
        std::vector<const Test_Bytes *> contents;
        for (size_t i = 0; i < corpus().assets.size(); i++) {
            paths.push_back("asset_" + std::to_string(i) + ".bin");
            contents.push_back(&corpus().assets[i]);
        }
        s->cl_id = test_commit_content(*project, *branch, paths, contents);
        if (s->cl_id == 0) std::abort();
        for (const std::string &path : paths) s->asset_ids.push_back(kez_project_get_asset_id(*project, path, true));
        return s;
    }();
    return *stored;
}

void BM_Extract_To_File(benchmark::State &state) {
    Stored_Revision &stored = stored_revision();
    app->mode = Kez_Mode::CLI;
    const std::string target = bench_folder() + "extracted";
    for (auto _ : state) {
        for (uint32_t asset_id : stored.asset_ids)
            if (!kez_copy_from_manifest_to_path(stored.client, asset_id, {stored.cl_id, 1}, target)) std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().total);
}

void BM_Integrity_Check(benchmark::State &state) {
    Stored_Revision &stored = stored_revision();
    app->mode = Kez_Mode::SERVER;
    Kez_Server_Integrity_Check check = test_integrity_check({stored.cl_id, 0});
    const Kez_Connection connection;
    for (auto _ : state) {
        if (kez_project_check_integrity(stored.client.project_db.projects[0], check, connection).integrity !=
            Kez_Changelist_Integrity::PASSED)
            std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().total);
}

BENCHMARK(BM_Store_Kez_Compress_Verified)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Store_Plain_Lz4_Hc1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Decode_Kez_Decompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Decode_Plain_Lz4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Extract_To_File)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Integrity_Check)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

bool print_ratio(const Recording_Reporter &reporter, const char *what, const std::string &ours,
                 const std::string &plain, double goal) {
    auto a = reporter.bytes_per_second.find(ours);
    auto b = reporter.bytes_per_second.find(plain);
    if (a == reporter.bytes_per_second.end() || b == reporter.bytes_per_second.end()) return true;  // filtered out
    double ratio = a->second / b->second;
    bool ok = ratio >= goal;
    std::printf("%-8s %9.1f MB/s  plain lz4 %9.1f MB/s  ratio %5.1f %%  goal >= %.0f %%  %s\n", what, a->second / 1e6,
                b->second / 1e6, ratio * 100, goal * 100, ok ? "ok" : "FAIL");
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("content: %zu assets, %.1f MiB (half text-like, half random); files in %s\n", corpus().assets.size(),
                static_cast<double>(corpus().total) / MB, bench_folder().c_str());
    Recording_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    bool ok = print_ratio(reporter, "store", "BM_Store_Kez_Compress_Verified", "BM_Store_Plain_Lz4_Hc1", 0.85);
    ok &= print_ratio(reporter, "decode", "BM_Decode_Kez_Decompress", "BM_Decode_Plain_Lz4", 0.85);
    auto decode = reporter.bytes_per_second.find("BM_Decode_Kez_Decompress");
    if (decode != reporter.bytes_per_second.end()) {
        bool fast = decode->second >= 1e9;
        std::printf("decode   %9.1f MB/s of content  goal >= 1000 MB/s  %s\n", decode->second / 1e6,
                    fast ? "ok" : "FAIL");
        ok &= fast;
    }
    // Extraction and the integrity check have no goal of their own: they print beside plain decoding.
    auto plain_decode = reporter.bytes_per_second.find("BM_Decode_Plain_Lz4");
    const std::pair<const char *, const char *> beside_decode[] = {{"extract", "BM_Extract_To_File"},
                                                                   {"check", "BM_Integrity_Check"}};
    for (const auto &[label, name] : beside_decode) {
        auto figure = reporter.bytes_per_second.find(name);
        if (figure == reporter.bytes_per_second.end()) continue;
        if (plain_decode == reporter.bytes_per_second.end())
            std::printf("%-8s %9.1f MB/s of content\n", label, figure->second / 1e6);
        else
            std::printf("%-8s %9.1f MB/s of content  plain lz4 decode %9.1f MB/s  ratio %5.1f %%\n", label,
                        figure->second / 1e6, plain_decode->second / 1e6, 100 * figure->second / plain_decode->second);
    }

    std::filesystem::remove_all(bench_folder());
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
