// The runtime layer: the "%" formatter, the per-tick temporary storage and line splitting of kez_log.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Runtime/Escape.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"

namespace {

enum class Color : uint8_t { RED = 1, GREEN = 2 };
std::string_view format_enum_name(Color c) { return c == Color::RED ? "RED" : std::string_view{}; }

TEST(Format, PlaceholderRules) {
    struct Case {
        std::string expected;
        std::string actual;
    };
    const Case cases[] = {
        {"a 1 b 2", tprint("a % b %", 1, 2)},
        {"x-y", tprint("%2-%1", "y", "x")},
        {"b c", tprint("%2 %", "a", "b", "c")},
        {"y z", tprint("%2 %", "x", "y", "z")},
        {"folder/name.txt", tprint("%0%0%", "folder/", "name", ".txt")},
        {"% literal", tprint("%% literal")},
        {"missing: ", tprint("missing: %")},
        {"hero_[local][42].png", tprint("%0%_[%][%].%", "", "hero", "local", 42, "png")},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, c.actual);
    EXPECT_EQ("%50", tprint("%%%", 50));
}

TEST(Format, DefaultValuePrinting) {
    EXPECT_EQ("-12 34 true false", tprint("% % % %", -12, 34u, true, false));
    EXPECT_EQ("18446744073709551615", tprint("%", UINT64_MAX));
    EXPECT_EQ("-9223372036854775808", tprint("%", INT64_MIN));
    EXPECT_EQ("RED 2", tprint("% %", Color::RED, Color::GREEN));
    EXPECT_EQ("7", tprint("%", uint8_t{7}));
    const char *none = nullptr;
    EXPECT_EQ("[]", tprint("[%]", none));
}

TEST(Escape, ControlBytesPrintAsEscapesAndNothingElseChanges) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain \\ \"quoted\" \xC3\xA9", "plain \\ \"quoted\" \xC3\xA9"},
        {"a\nb\tc", "a\\nb\\tc"},
        {"\r\x1b[31m\x7f", "\\x0d\\x1b[31m\\x7f"},
        {std::string("\0\x1f ", 3), "\\x00\\x1f "},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.escaped, escape_tprint(c.text));
        EXPECT_EQ(c.escaped, escape_tprint(escape_tprint(c.text)));  // escaping twice changes nothing
        EXPECT_EQ("[" + c.escaped + "]", tprint("[%]", Escaped{c.text}));
    }
}

TEST(Format, Floats) {
    struct Case {
        double value;
        const char *text;
    };
    const Case cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {static_cast<double>(1.1f), "1.1"},
        {0.0000001, "0"},
        {-0.0000001, "-0"},
        {10000000000.0, "10000000000"},
        {std::numeric_limits<double>::infinity(), "Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
        {1.2345678, "1.234568"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.text, tprint("%", c.value)) << c.text;
}

TEST(TempStorage, MarkReleaseAndHighWater) {
    Temp_Storage storage(64);
    void *before = storage.allocate(16);
    Temp_Storage::Mark mark = storage.mark();
    storage.allocate(32);
    storage.allocate(200);  // larger than the block: a page of its own
    storage.allocate(100);
    EXPECT_GE(storage.high_water_mark(), 16 + 32 + 200 + 100);
    storage.release(mark);
    EXPECT_EQ(16, storage.bytes_in_use());
    EXPECT_NE(nullptr, before);
    // Memory after the mark is handed out again.
    void *again = storage.allocate(16);
    EXPECT_EQ(static_cast<char *>(before) + 16, again);
    EXPECT_GE(storage.high_water_mark(), 348);
    std::string_view copy = storage.copy("hello");
    EXPECT_EQ("hello", copy);
}

TEST(TempStorage, MarkInsideOverflowPage) {
    Temp_Storage storage(32);
    storage.allocate(32);
    storage.allocate(16);  // first overflow page
    Temp_Storage::Mark mark = storage.mark();
    storage.allocate(8);
    storage.release(mark);
    EXPECT_EQ(48, storage.bytes_in_use());
}

std::vector<std::pair<std::string, uint32_t>> captured;
void capture_sink(std::string_view message, void *, Log_Info info) { captured.emplace_back(message, info.user_flags); }

TEST(Log, SplitsLinesAndDropsDebugAtLevelZero) {
    Context_Scope scope;
    context.logger = capture_sink;
    context.log_level = 1;
    struct Case {
        std::string message;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"first\nsecond", {"first", "second"}},
        {"x\n", {"x"}},
        {"x\n\ny", {"x", "", "y"}},
        {"", {""}},
    };
    for (const Case &c : cases) {
        captured.clear();
        kez_log(Kez_Log_Level::WARN, "%", c.message);
        ASSERT_EQ(c.lines.size(), captured.size()) << c.message;
        for (size_t i = 0; i < c.lines.size(); i++) {
            EXPECT_EQ(c.lines[i], captured[i].first);
            EXPECT_EQ(static_cast<uint32_t>(Kez_Log_Level::WARN), captured[i].second);
        }
    }
    captured.clear();
    context.log_level = 0;
    kez_log(Kez_Log_Level::DEBUG, "hidden");
    EXPECT_TRUE(captured.empty());
    kez_log(Kez_Log_Level::INFO, "shown %", 1);
    ASSERT_EQ(1u, captured.size());
    EXPECT_EQ("shown 1", captured[0].first);
}

TEST(Timestamp, UnixRoundTripAndInvalid) {
    Timestamp128 t = timestamp_from_unix(1'700'000'000, 123'456'789);
    int64_t s = 0, ns = 0;
    timestamp_to_unix(t, &s, &ns);
    EXPECT_EQ(1'700'000'000, s);
    EXPECT_EQ(123'456'789, ns);
    Timestamp128 epoch = timestamp_from_unix(-TIMESTAMP128_UNIX_OFFSET_SECONDS);
    EXPECT_EQ(0u, epoch.low);
    EXPECT_EQ(0, epoch.high);
    EXPECT_FALSE(TIMESTAMP128_INVALID.is_valid());
    EXPECT_TRUE(t.is_valid());
    EXPECT_LT(epoch, t);
}

} // namespace

TEST(Clock, SetAdvanceAndRelease) {
    Timestamp128 start = timestamp_from_unix(1'700'000'000);
    clock_set(start, 5.0);
    EXPECT_EQ(timestamp_now(), start);
    EXPECT_EQ(monotonic_seconds(), 5.0);
    clock_advance(2.5);
    EXPECT_EQ(timestamp_seconds_between(start, timestamp_now()), 2.5);
    EXPECT_EQ(monotonic_seconds(), 7.5);
    clock_release();
    EXPECT_GT(timestamp_seconds_between(start, timestamp_now()), 3.0e7);  // the system's clock again (after 2024)
}
