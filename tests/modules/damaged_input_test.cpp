// Damaged and forged input to the storage layer and the text scanners: storage-file headers, the journal's master and
// pointer files, and arbitrary buffers and positions handed to every scanner. Each must return without a crash or a
// sanitizer report, and never move a position past the end of its buffer. The last test holds inputs that once
// broke a scanner.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Dv_Serialization/Dv_Storage.h"
#include "Dv_Serialization/Dv_Text_Scan.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Admin_Log.h"
#include "damage_support.h"
#include "log_capture.h"
#include "test_support.h"

// Read by the address sanitizer at start-up (unused elsewhere): an oversized allocation is reported, not granted.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=0"; }

namespace {

// The scanners take any buffer and any position: they never move a position past the end of the buffer.
TEST(Damaged_Input, ScannersTakeAnyBufferAndPosition) {
    Log_Capture log;
    Prng prng{77};
    static constexpr std::string_view alphabet = " =\n\r\t:-_0123456789.e+x";
    for (int round = 0; round < 3000; ++round) {
        std::string text(prng.below(40), ' ');
        for (char &c : text) c = alphabet[prng.below(alphabet.size())];
        const Exact_Input input(text);
        const std::string_view buffer = input.text();
        const int64_t size = static_cast<int64_t>(buffer.size());
        int64_t at = static_cast<int64_t>(prng.below(buffer.size() + 7)) - 3;
        Csv_Input csv{buffer, static_cast<int64_t>(prng.below(buffer.size() + 7)) - 3};
        for (int step = 0; step < 8; ++step) {
            const int64_t before = at;
            const int64_t count = static_cast<int64_t>(prng.below(50)) - 5;
            int64_t i = 0;
            uint64_t u = 0;
            int8_t s8 = 0;
            bool b = false;
            float f = 0;
            double d = 0;
            S128 s128;
            U128 u128;
            Kez_Admin_Action_Type e{};
            std::string s;
            std::string_view v;
            switch (prng.below(16)) {
                case 0: get_line_indentation(consume_line(buffer, at).line); break;
                case 1: consume_property_name(buffer, at); break;
                case 2: consume_value_text(buffer, at); break;
                case 3: get_property_int(buffer, at, i); break;
                case 4: get_property_int(buffer, at, u) && get_property_int(buffer, at, s8); break;
                case 5: get_property_enum(buffer, at, e); break;
                case 6: get_property_bool(buffer, at, b); break;
                case 7: get_property_float(buffer, at, f) && get_property_float(buffer, at, d); break;
                case 8: get_property_int128(buffer, at, s128) && get_property_int128(buffer, at, u128); break;
                case 9: get_property_string(buffer, at, s); break;
                case 10: consume_bytes_property(buffer, at, count); break;
                case 11: csv_consume_next(buffer, at); break;
                case 12: csv_consume_next(csv, at); break;
                case 13: csv_consume_bytes(csv, at, count, v); break;
                case 14: read_line_no_alloc(buffer, at); break;
                default: at = static_cast<int64_t>(prng.below(buffer.size() + 7)) - 3; continue;
            }
            EXPECT_LE(at, std::max(before, size)) << "\"" << text << "\" from " << before;
        }
    }
}

// Storage-file headers: any prefix, any bytes and any position give a header or "no header", and a file that
// exists is read whatever it holds.
TEST(Damaged_Input, StorageHeaders) {
    Log_Capture log;
    const std::string valid[] = {write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY),
                                 write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::TEXT) + "root\n"};
    uint64_t seed = 40;
    for (const std::string &header : valid) {
        decode_damaged_text(header, seed++, FULL_EFFORT, [](std::string_view input) {
            for (int64_t start : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, INT64_MAX - 3}) {
                int64_t offset = start;
                const Dv_Header parsed = read_dv(input, offset);
                if (parsed.dv == 0) EXPECT_EQ(offset, start);
                else EXPECT_LE(offset, static_cast<int64_t>(input.size()));
            }
        });
    }
    Temp_Dir dir;
    const std::string path = dir.path() + "file.db";
    for (const std::string &content : {std::string(), std::string("dv"), std::string("dvb\x09", 4),
                                       std::string("dv = 99999999999999999999\n"), std::string("\0\0\0\0\0\0\0", 7)}) {
        write_file(path, content);
        const Dv_File file = kez_read_dv(path, false);
        EXPECT_TRUE(file.success);
        EXPECT_EQ(file.buffer, content);
    }
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a folder where the file should be
    EXPECT_FALSE(kez_read_dv(path, true).success);
}

// A journal folder whose master or pointer file is damaged loads or fails cleanly, and a journal that loaded goes
// on giving out temporary names.
TEST(Damaged_Input, JournalLoad) {
    Log_Capture log;
    Temp_Dir dir;
    const std::string folder = dir.path();
    Journal valid;
    valid.dv = KEZ_DATA_VERSION;
    valid.transactions.resize(2);
    valid.transactions[0].file_moves = {{folder + "a", folder + "a_1.temp"}, {"", folder + "b_2.temp"}};
    valid.transactions[1].file_moves = {{folder + "c", folder + "c_3.temp"}};
    String_Builder sb;
    write_dv(sb, KEZ_DATA_VERSION, Dv_Type::TEXT);
    write_text(sb, valid, "journal", 0);
    const std::string master = sb.take();

    auto load = [&](std::string_view pointer, std::string_view alpha) {
        write_file(folder + "journal.current", std::string(pointer));
        write_file(folder + "journal.alpha", std::string(alpha));
        Journal journal;
        if (journal_load(journal, folder, KEZ_DATA_VERSION).success) {
            EXPECT_FALSE(journal_get_temp_path_tprint(journal, folder + "a").empty());
        }
    };
    decode_damaged_text(master, 50, {60, 0, 12, 60}, [&](std::string_view text) { load("alpha", text); });
    for (const std::string &pointer : {std::string(), std::string("alph"), std::string("alpha\n"),
                                       std::string("ALPHA"), std::string("alpha\0", 6), std::string(5000, 'a')})
        load(pointer, master);

    // A temporary-file number the counter could not go on from: the next name given out overflowed it.
    load("alpha", "dv = 9\njournal\n transactions = 1\n  file_moves = 1\n   to = " + std::to_string(folder.size() + 1) +
                      ":" + folder + "a\n   from = " + std::to_string(folder.size() + 26) + ":" + folder +
                      "a_9223372036854775807.temp\n  -\n -\n");
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Journal master " + folder + "journal.alpha holds a move that the journal "
                                              "never made: " + folder + "a_9223372036854775807.temp to " + folder + "a"));
}

// ---------------------------------------------------------------------------------------------------------------
// Inputs that once broke a scanner.

TEST(Damaged_Input, FormerFaultsAtTheEdgesOfABuffer) {
    const Exact_Input input("3:abc");
    const std::string_view buffer = input.text();
    {  // A bytes property at a position before the buffer: its substring threw.
        int64_t at = -2;
        EXPECT_EQ(consume_bytes_property(buffer, at, 3), "");
        EXPECT_EQ(at, 5);
    }
    {  // CSV bytes on a line said to end past the buffer: the test for a ':' after them read the byte beyond it.
        Csv_Input in{buffer, 9};
        int64_t at = 2;
        std::string_view bytes;
        EXPECT_TRUE(csv_consume_bytes(in, at, 3, bytes));
        EXPECT_EQ(bytes, "abc");
        EXPECT_EQ(at, 5);
    }
    {  // A header looked for at the largest position: the position plus 3 overflowed.
        int64_t at = INT64_MAX;
        EXPECT_EQ(read_dv(buffer, at).dv, 0u);
        EXPECT_EQ(at, INT64_MAX);
    }
}

} // namespace
