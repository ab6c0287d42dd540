// The text scanner: integers, floats, bools and enumerations by the one integer rule, property names and strings.
#include <cfloat>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Dv_Serialization/Dv_Text_Scan.h"
#include "Kez_Changelist.h"
#include "Kez_User.h"
#include "log_capture.h"

namespace {

TEST(Dv_Text, ScalarScanning) {
    struct Int_Case {
        const char *text;
        bool ok;
        int64_t value;
    };
    // Each call starts at offset 0 of its own text, so only the variable is carried from one call
    // to the next.
    auto read_u8 = [](const char *text, uint8_t &v) {
        int64_t o = 0;
        return get_property_int(std::string_view(text), o, v);
    };
    uint8_t u8 = 1;
    // A value too large for the type wraps instead of failing: 300 - 256 = 44.
    EXPECT_TRUE(read_u8("300", u8));
    EXPECT_EQ(u8, 44);
    // A failed integer read writes 0 over the old value, here the 44 from the call before.
    EXPECT_FALSE(read_u8("", u8));
    EXPECT_EQ(u8, 0);
    // Leading spaces and tabs are skipped, a space may stand between the sign and the digits, and
    // reading stops at the first character that is no digit. The 99 set before each read shows
    // that "x" both fails and stores 0.
    for (const Int_Case &c : {Int_Case{"+7", true, 7}, Int_Case{"- 7", true, -7}, Int_Case{" \t12abc", true, 12},
                              Int_Case{"x", false, 0}}) {
        int32_t v = 99;
        int64_t o = 0;
        EXPECT_EQ(get_property_int(std::string_view(c.text), o, v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint32_t u32 = 9;
    int64_t o = 0;
    // A minus sign is refused for an unsigned type rather than wrapped, and the variable becomes
    // 0.
    EXPECT_FALSE(get_property_int(std::string_view("-5"), o, u32));
    EXPECT_EQ(u32, 0u);
    uint64_t u64 = 9;
    o = 0;
    EXPECT_TRUE(get_property_int(std::string_view("18446744073709551616"), o, u64));  // 2^64 wraps to 0
    EXPECT_EQ(u64, 0u);

    // Unlike integers, a failed float read keeps the old value, which is why the refused texts
    // expect 7. An exponent mark without digits is dropped, so "1e" reads as 1.
    for (const auto &[text, ok, value] : std::vector<std::tuple<const char *, bool, float>>{
             {"1e3", true, 1000.0f}, {".5", true, 0.5f}, {"5.", true, 5.0f}, {"1e", true, 1.0f}, {"-2.25x", true, -2.25f},
             {"Inf", false, 7.0f}, {"-Inf", false, 7.0f}, {"NaN", false, 7.0f}, {"", false, 7.0f},
             // Beyond the float range: the largest float of the sign, never an infinity (written "Inf", which no
             // reader takes); beyond the double range too; below it, zero.
             {"1e39", true, FLT_MAX}, {"-1e39", true, -FLT_MAX}, {"1e999", true, FLT_MAX}, {"-1e-999", true, -0.0f}}) {
        float f = 7.0f;
        int64_t at = 0;
        EXPECT_EQ(get_property_float(std::string_view(text), at, f), ok) << text;
        // Positive and negative zero compare equal, so the "-1e-999" case does not check the sign
        // of the zero.
        EXPECT_EQ(f, value) << text;
    }
    // For a double the limits are DBL_MAX and its negative; 1e308 still lies inside the range and
    // must come back unclamped.
    for (const auto &[text, value] : std::vector<std::pair<const char *, double>>{
             {"1e999", DBL_MAX}, {"-1e999", -DBL_MAX}, {"1e-999", 0.0}, {"1e308", 1e308}}) {
        double d = 7.0;
        int64_t at = 0;
        EXPECT_TRUE(get_property_float(std::string_view(text), at, d)) << text;
        EXPECT_EQ(d, value) << text;
    }
    {  // enumerations: a value naming no enumerator is kept; a sign only for the signed base; failure keeps the old
        Kez_User_Role role = Kez_User_Role::NORMAL;
        Kez_Stable_State state = Kez_Stable_State::STABLE;
        int64_t at = 0;
        // The offset is shared by the three calls and never reset, so each one takes the next line
        // of the same text: -1 into the signed role, 7 into state, then -1 into state, which is
        // refused.
        EXPECT_TRUE(get_property_enum(std::string_view("-1\n7\n-1\n"), at, role));
        EXPECT_EQ(static_cast<int>(role), -1);
        EXPECT_TRUE(get_property_enum(std::string_view("-1\n7\n-1\n"), at, state));
        EXPECT_EQ(static_cast<int>(state), 7);
        EXPECT_FALSE(get_property_enum(std::string_view("-1\n7\n-1\n"), at, state));
        EXPECT_EQ(static_cast<int>(state), 7);
    }
    // Letter case does not matter for the words, but the value must match whole: "1 " fails on its
    // trailing space, where an integer would simply stop.
    for (const auto &[text, ok] : std::vector<std::pair<const char *, bool>>{
             {"TRUE", true}, {"False", true}, {"1 ", false}, {"yes", false}, {"2", false}}) {
        bool b = false;
        int64_t at = 0;
        EXPECT_EQ(get_property_bool(std::string_view(text), at, b), ok) << text;
    }
    // The text is the low half, an underscore and the high half. Only the high half may be
    // negative, so "5_-3" is read and "-1_0" is not.
    for (const auto &[text, ok, low, high] : std::vector<std::tuple<const char *, bool, uint64_t, int64_t>>{
             {"1_2", true, 1, 2}, {"5_-3", true, 5, -3}, {"12", false, 0, 0}, {"-1_0", false, 0, 0}}) {
        S128 v;
        int64_t at = 0;
        EXPECT_EQ(get_property_int128(std::string_view(text), at, v), ok) << text;
        EXPECT_EQ(v.low, low) << text;
        EXPECT_EQ(v.high, high) << text;
    }
}

TEST(Dv_Text, StringScanning) {
    struct Case {
        std::string text;
        bool ok;
        std::string value;
        int64_t offset_after;
        int assertions;
    };
    // In "3:abc" the count and colon take 2 bytes, the string 3 and the line end 1, giving offset
    // 6. A count that is no number reads as 0. A count that stops short of the line end (2 for
    // "abc") or runs past the buffer (9) logs an assertion, keeps the old string and moves past
    // the first line only. Extra line ends after a string are consumed, giving 8 + 2 = 10.
    const Case cases[] = {
        {"3:abc\nnext", true, "abc", 6, 0},
        {"0:\n", true, "", 3, 0},
        {"x:\n", true, "", 3, 0},
        {"2:abc\n", false, "old", 6, 1},
        {"5:ab\ncd\nnext", true, "ab\ncd", 8, 0},
        {"5:ab\ncd\n\n\nnext", true, "ab\ncd", 10, 0},
        {"9:ab\ncd\n", false, "old", 5, 1},
        {"abc\n", false, "old", 4, 0},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case keeps the assertion counts from adding up.
        Log_Capture log;
        std::string s = "old";
        int64_t offset = 0;
        EXPECT_EQ(get_property_string(c.text, offset, s), c.ok) << c.text;
        EXPECT_EQ(s, c.value) << c.text;
        EXPECT_EQ(offset, c.offset_after) << c.text;
        EXPECT_EQ(log.assertions(), c.assertions) << c.text;
    }
    // Names: separators in any number; a TAB is part of the name; a CR LF header line gives the bare name.
    for (const auto &[text, name, indentation] : std::vector<std::tuple<const char *, const char *, int64_t>>{
             {"  a = 1\n", "a", 2}, {"a==1\n", "a", 0}, {"a\t= 1\n", "a\t", 0}, {" =1\n", "", 1},
             {"\ta = 1\n", "\ta", 0}, {"head\r\n", "head", 0}}) {
        int64_t offset = 0;
        // Only spaces count as indentation, so a leading TAB gives 0 and stays in the name. A line
        // with nothing before its separator gives an empty name, not an error.
        const dv::Property_Name p = consume_property_name(std::string_view(text), offset);
        EXPECT_EQ(p.name, name) << text;
        EXPECT_EQ(p.indentation, indentation) << text;
    }
    int64_t offset = 0;
    const std::string_view empty_value = "a =\nnext\n";
    consume_property_name(empty_value, offset);
    // The next read therefore starts at "next", and an empty value is not seen as an empty line.
    EXPECT_EQ(offset, 4);  // the line end after the separator is consumed with the name
}

} // namespace
