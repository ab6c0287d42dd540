// Speed of the record codecs on large databases: block arrays (the memcpy path) and string-bearing records.
#include <span>

#include <benchmark/benchmark.h>

#include "Kez_Asset.h"
#include "Kez_Changelist.h"

namespace {

// Measures how fast large record sets are written and read, in binary and as text. Builder
// functions make fixed data of 100,000 records before the timed loops, so every run handles the
// same content. Two templates carry the binary cases, while the text cases have loops of their
// own. Each benchmark reports its bytes processed, which lets the library print a throughput.
constexpr int ENTRY_COUNT = 100'000;

Kez_Changelist_Db make_changelist_db() {
    Kez_Changelist_Db db;
    // Equals the cl_id of the last entry, since ids start at 1.
    db.head_cl_id = ENTRY_COUNT;
    db.cl_entries.resize(ENTRY_COUNT);
    for (uint32_t i = 0; i < ENTRY_COUNT; ++i) {
        Kez_Changelist_Entry &e = db.cl_entries[i];
        e.cl_id = i + 1;
        // The remainders vary the fields in short cycles: branches 1 to 7, owners 1 to 13 and the
        // state values 0 to 2.
        e.branch_id = 1 + i % 7;
        e.owner_id = 1 + i % 13;
        e.stable_state = static_cast<Kez_Stable_State>(i % 3);
        e.edit_time = {i * 1000ull, 0};
        e.commit_id = i;
        e.project_commit_id = i;
    }
    return db;
}

std::vector<Kez_Asset_Path> make_asset_paths() {
    std::vector<Kez_Asset_Path> paths(ENTRY_COUNT);
    // i / 16 gives sixteen consecutive paths the same second field: 0 to 15 get 0, 16 to 31 get 1.
    for (uint32_t i = 0; i < ENTRY_COUNT; ++i)
        paths[i] = {i + 1, i / 16, "asset_file_name_" + std::to_string(i) + ".png"};
    return paths;
}

template <class T>
void encode_bench(benchmark::State &state, const T &value) {
    std::vector<uint8_t> pool;
    for (auto _ : state) {
        // clear() keeps the capacity, so passes after the first write into memory already
        // allocated and measure encoding rather than growth. The last encoding is still in the
        // pool when its size is read after the loop.
        pool.clear();
        write_binary(pool, value);
        benchmark::DoNotOptimize(pool.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pool.size()));
}

template <class T>
void decode_bench(benchmark::State &state, const T &value) {
    std::vector<uint8_t> bytes;
    write_binary(bytes, value);
    for (auto _ : state) {
        // Each pass decodes into a new value from offset 0, so allocating the result is part of
        // the time.
        T back{};
        int64_t offset = 0;
        bool ok = read_binary(std::span<const uint8_t>(bytes), offset, back);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// The database is a temporary that lives until encode_bench returns, and it is built before the
// timed loop starts.
void BM_Encode_Changelist_Db(benchmark::State &state) { encode_bench(state, make_changelist_db()); }
void BM_Decode_Changelist_Db(benchmark::State &state) { decode_bench(state, make_changelist_db()); }
void BM_Encode_Asset_Paths(benchmark::State &state) { encode_bench(state, make_asset_paths()); }
void BM_Decode_Asset_Paths(benchmark::State &state) { decode_bench(state, make_asset_paths()); }

// A branch's asset table in text: one CSV line per asset, each with a name and two revisions.
std::string make_asset_text() {
    std::vector<Kez_Asset> assets(ENTRY_COUNT);
    for (uint32_t i = 0; i < ENTRY_COUNT; ++i) {
        assets[i].id = i + 1;
        assets[i].names = {{i + 1, "texture_" + std::to_string(i) + ".png"}};
        assets[i].revisions = {{i + 1, 1, 123456, 0x1234567890ABCDEFull, Kez_Asset_Change_Type::ADD,
                                Kez_Content_Type::BINARY},
                               {i + 2, 1, 654321, 0xFEDCBA0987654321ull, Kez_Asset_Change_Type::MOD,
                                Kez_Content_Type::BINARY}};
    }
    String_Builder sb;
    write_text<true>(sb, assets, "assets");
    return sb.take();
}

void BM_Encode_Asset_Text(benchmark::State &state) {
    std::vector<Kez_Asset> assets;
    const std::string text = make_asset_text();
    int64_t offset = 0;
    // The records come from parsing the text, so the text's size can stand for the bytes that each
    // pass writes.
    read_text<true>(text, offset, assets);
    for (auto _ : state) {
        // A new builder for each pass means that growing the buffer is timed here, unlike in
        // encode_bench, which reuses its pool.
        String_Builder sb;
        write_text<true>(sb, assets, "assets");
        benchmark::DoNotOptimize(sb.buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Decode_Asset_Text(benchmark::State &state) {
    const std::string text = make_asset_text();
    for (auto _ : state) {
        // The vector starts empty on each pass, so the time includes allocating the records and
        // their strings, and releasing them at the end of the pass.
        std::vector<Kez_Asset> assets;
        int64_t offset = 0;
        bool ok = read_text<true>(text, offset, assets);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(assets);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Encode_Asset_Text);
BENCHMARK(BM_Decode_Asset_Text);
BENCHMARK(BM_Encode_Changelist_Db);
BENCHMARK(BM_Decode_Changelist_Db);
BENCHMARK(BM_Encode_Asset_Paths);
BENCHMARK(BM_Decode_Asset_Paths);

} // namespace
