// Printing of sizes, percentages, durations, dates and changelist folders; link extraction; icon glyphs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Icons.h"
#include "Kez_Utils.h"

// Fixes the exact text that the printing helpers give, with inputs chosen where a unit, a format
// or a rounding changes. Tables of input and expected text are run through one helper per test.
// Apart from two checks against the current time, which compare lengths only, the inputs are
// constants, so the results do not vary with the day.
TEST(Utils, SizeSteps) {
    struct Case {
        int64_t bytes;
        bool align;
        const char *expected;
    };
    // The unit follows the magnitude before rounding: 1048575 is below 1048576 and stays in KB,
    // though 1023.999 rounds to 1024.00. TB is the largest unit, so 2^50 bytes read 1024.00 TB,
    // and INT64_MIN gives -2^63 / 2^40 = -8388608. Aligned numbers fill six columns with the sign
    // leftmost; the seven characters of 1024.00 overrun them.
    const Case cases[] = {
        {0, false, "0 B"},
        {512, false, "512 B"},
        {1023, false, "1023 B"},
        {-5, false, "-5 B"},
        {1024, false, "1.00 KB"},
        {1536, false, "1.50 KB"},
        {-2048, false, "-2.00 KB"},
        {1048575, false, "1024.00 KB"},
        {1048576, false, "1.00 MB"},
        {int64_t(3) << 30, false, "3.00 GB"},
        {int64_t(1) << 40, false, "1.00 TB"},
        {int64_t(1) << 50, false, "1024.00 TB"},
        {INT64_MIN, false, "-8388608.00 TB"},
        {512, true, "   512 B "},
        {1536, true, "  1.50 KB "},
        {-5, true, "-    5 B "},
        {int64_t(1) << 50, true, "1024.00 TB "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kez_size_tprint(c.bytes, c.align), c.expected) << c.bytes << " align " << c.align;
    }
}

TEST(Utils, Percentages) {
    EXPECT_EQ(kez_percentage_tprint(0.5f, 2, 0), "50.00%");
    EXPECT_EQ(kez_percentage_tprint(1.0f, 2, 0), "100.00%");
    EXPECT_EQ(kez_percentage_tprint(0.123f, 0, 0), "12%");
    EXPECT_EQ(kez_percentage_tprint(0.05f, 1, 6), "   5.0%");
}

TEST(Utils, Durations) {
    struct Case {
        double seconds;
        const char *expected;
    };
    // Below one second, negatives included, the result is whole milliseconds, cut off and not
    // rounded: 0.9999 gives 999ms and -3 gives -3000ms. Hours do not turn into days: 90061 = 25 *
    // 3600 + 61 gives 25h 01m 01s.
    const Case cases[] = {
        {0.0, "0ms"},           {0.25, "250ms"},       {0.9999, "999ms"},         {-0.5, "-500ms"},
        {-3.0, "-3000ms"},      {1.0, "1s"},           {59.9, "59s"},             {60.0, "1m 00s"},
        {65.0, "1m 05s"},       {3599.0, "59m 59s"},   {3600.0, "1h 00m 00s"},    {7384.0, "2h 03m 04s"},
        {90061.0, "25h 01m 01s"},
    };
    for (const Case &c : cases) EXPECT_EQ(kez_time_tprint(c.seconds), c.expected) << c.seconds;
}

TEST(Utils, Uptimes) {
    struct Case {
        int64_t seconds;
        const char *expected;
    };
    // Unlike the durations above, a unit is left only once its limit is passed: 60 is still 60s
    // and 3659 is 60m 59s, while 3660 moves up to hours. 200000 = 2 * 86400 + 27200, and 27200 is
    // 7h 33m 20s.
    const Case cases[] = {
        {0, "0s"},           {60, "60s"},           {61, "1m 1s"},         {3599, "59m 59s"},
        {3600, "60m 0s"},    {3659, "60m 59s"},     {3660, "1h 1m 0s"},    {86400, "24h 0m 0s"},
        {89999, "24h 59m 59s"}, {90000, "1d 1h 0m 0s"}, {200000, "2d 7h 33m 20s"},
    };
    for (const Case &c : cases) EXPECT_EQ(kez_time_in_days_tprint(c.seconds), c.expected) << c.seconds;
}

TEST(Utils, HighPrecisionDurations) {
    EXPECT_EQ(kez_time_high_precision_tprint(0.0123, false), "12.30ms");
    EXPECT_EQ(kez_time_high_precision_tprint(1.0, false), "1000.00ms");
    // Just above one second the output changes to seconds; exactly 1.0 is still in milliseconds.
    EXPECT_EQ(kez_time_high_precision_tprint(1.0001, false), "1.000s");
    EXPECT_EQ(kez_time_high_precision_tprint(2.5, false), "2.500s");
    EXPECT_EQ(kez_time_high_precision_tprint(0.5, true), "0.500s");
}

TEST(Utils, Dates) {
    struct Case {
        Timestamp128 time;
        const char *expected;
    };
    // A zero Timestamp128 is not Unix time 0: it prints as 1969-07-20. One second before Unix time
    // 0 has to fall on the previous day, which a division rounding towards zero would miss.
    const Case cases[] = {
        {timestamp_from_unix(1709647629), "2024-03-05"},
        {timestamp_from_unix(0), "1970-01-01"},
        {timestamp_from_unix(-1), "1969-12-31"},
        {Timestamp128{}, "1969-07-20"},
        {timestamp_from_unix(951782400), "2000-02-29"},
    };
    for (const Case &c : cases) EXPECT_EQ(kez_date_tprint(c.time), c.expected);
}

TEST(Utils, WallClockTimes) {
    // 2001-02-03 is never today, so its full date is always shown.
    const int64_t day = 981158400;  // 2001-02-03T00:00:00Z
    struct Case {
        int64_t unix_seconds;
        bool in_24h;
        const char *expected;
    };
    // The edges of the 12-hour clock: 00:30 is 12:30 AM and 12:00 is 12:00 PM, where a plain
    // remainder by 12 would print hour 0.
    const Case cases[] = {
        {day + 4 * 3600 + 5 * 60, true, "2001/02/03 04:05 (UTC)"},
        {day + 13 * 3600 + 5 * 60, true, "2001/02/03 13:05 (UTC)"},
        {day + 13 * 3600 + 5 * 60, false, "2001/02/03 01:05 PM (UTC)"},
        {day + 30 * 60, false, "2001/02/03 12:30 AM (UTC)"},
        {day + 12 * 3600, false, "2001/02/03 12:00 PM (UTC)"},
        {day + 11 * 3600 + 59 * 60, false, "2001/02/03 11:59 AM (UTC)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kez_time_tprint(timestamp_from_unix(c.unix_seconds), Kez_Time_Zone::UTC, c.in_24h, false), c.expected);
    }
    EXPECT_EQ(kez_time_tprint(Timestamp128{}, Kez_Time_Zone::UTC, true, true), "");
    // A time of today shows no date unless forced.
    std::string now = kez_time_tprint(timestamp_now(), Kez_Time_Zone::UTC, true, false);
    EXPECT_EQ(now.size(), std::string("hh:mm (UTC)").size()) << now;
    EXPECT_EQ(kez_time_tprint(timestamp_now(), Kez_Time_Zone::UTC, true, true).size(),
              std::string("yyyy/mm/dd hh:mm (UTC)").size());
}

TEST(Utils, ChangelistFolders) {
    struct Case {
        uint32_t id;
        const char *expected;
    };
    // The first folder is id / 256 modulo 4096 in three hex digits: 70000 / 256 = 273 = 0x111. So
    // 256 consecutive ids share a folder, and 1048576 / 256 = 4096 wraps back to 000, beside id 0.
    const Case cases[] = {
        {0, "000/0/"},       {1, "000/1/"},          {5, "000/5/"},           {255, "000/255/"},
        {256, "001/256/"},   {1234, "004/1234/"},    {70000, "111/70000/"},   {1048575, "fff/1048575/"},
        {1048576, "000/1048576/"}, {0xFFFFFFFFu, "fff/4294967295/"},
    };
    for (const Case &c : cases) EXPECT_EQ(kez_cl_id_to_path_talloc(c.id), c.expected) << c.id;
}

TEST(Utils, UrlsFromText) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Links come grouped by scheme and in text order within a scheme, so the third row's order
    // differs from its text. A space, tab or line feed ends a link; a carriage return does not.
    const Case cases[] = {
        {"see HTTP://Example.com/A and more", {"HTTP://Example.com/A"}},
        {"a https://x.org\tb https://y.org", {"https://x.org", "https://y.org"}},
        {"https://s.org http://p.org file:///tmp/f\nsmb://", {"http://p.org", "https://s.org", "file:///tmp/f", "smb://"}},
        {"line http://a.b/c\r\nnext", {"http://a.b/c\r"}},
        {"no links here", {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string_view> urls = kez_get_urls_from_string_talloc(c.text);
        std::vector<std::string> got(urls.begin(), urls.end());
        EXPECT_EQ(got, c.expected) << c.text;
        // The results are views into the caller's text, not copies, so they must lie within it and
        // are good only as long as it lives.
        for (std::string_view url : urls) {
            EXPECT_GE(url.data(), c.text.data());
            EXPECT_LE(url.data() + url.size(), c.text.data() + c.text.size());
        }
    }
}

TEST(Utils, SmallHelpers) {
    EXPECT_EQ(kez_os_path_talloc("a/b/c.txt"), "a/b/c.txt");
    std::string s(100, 'x');
    string_reset(&s, false);
    EXPECT_TRUE(s.empty());
    s.assign(100, 'x');
    string_reset(&s, true);
    EXPECT_TRUE(s.empty());
}

TEST(Icons, GlyphsRunFromE030) {
    // Called twice on purpose: the second call must leave the table at 70 names. Seventy glyphs
    // from U+E030 on end at 0xE030 + 69 = U+E075, the one of docker.
    kez_icons_init();
    kez_icons_init();
    EXPECT_EQ(icon_name_to_string().size(), 70u);
    EXPECT_EQ(kez_get_icon_string("windows", ""), "\xEE\x80\xB0");  // U+E030
    EXPECT_EQ(kez_get_icon_string("server", ""), "\xEE\x80\xBF");   // U+E03F
    EXPECT_EQ(kez_get_icon_string("docker", ""), "\xEE\x81\xB5");   // U+E075
    // Names are matched by case. An unknown name gives the fallback, or the name itself when the
    // fallback is empty.
    EXPECT_EQ(kez_get_icon_string("Docker", "?"), "?");
    EXPECT_EQ(kez_get_icon_string("unknown", ""), "unknown");
}
