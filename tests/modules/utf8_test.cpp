// UTF-8 helpers and the case-insensitive key mapping (the fixed letter-pair table).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Runtime/Context.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "Utf8/Utf8.h"

namespace {

int assertion_count = 0;
bool count_assertion(std::string_view, int, int, std::string_view) {
    assertion_count++;
    return false;
}

// Counts the assertions raised while it lives.
class Assertion_Counter {
public:
    Assertion_Counter() {
        assertion_count = 0;
        context.assertion_failed = count_assertion;
    }
    int count() const { return assertion_count; }

private:
    Context_Scope scope_;
};

std::string u8(uint32_t code) { return unicode_to_utf8(code); }

TEST(Utf8, EncodesRangeEdges) {
    struct Case {
        uint32_t code;
        std::string bytes;
    };
    const Case cases[] = {
        {0x00, std::string(1, '\0')},      {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},                {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},           {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},          {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.bytes, unicode_to_utf8(c.code));
        EXPECT_EQ(c.bytes, utf8_get_first_character_noalloc(c.bytes + "z"));
        EXPECT_EQ(c.code, utf8_decode_character(c.bytes));
    }
    Assertion_Counter asserts;
    EXPECT_EQ("", unicode_to_utf8(0x110000));
    EXPECT_EQ(1, asserts.count());
}

TEST(Utf8, FirstCharacterOfOddText) {
    Assertion_Counter asserts;
    std::string_view empty = utf8_get_first_character_noalloc({});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(nullptr, empty.data());
    EXPECT_EQ(0, asserts.count());

    // A continuation byte where a character should begin.
    EXPECT_EQ(0u, utf8_get_first_character_noalloc("\x9F" "abc").size());
    EXPECT_EQ(1, asserts.count());

    // Lengths come from the first byte alone; a cut-off character never reaches past the text.
    EXPECT_EQ(4u, utf8_get_first_character_noalloc("\xF8\x80\x80\x80\x80").size());
    EXPECT_EQ("\xE1\xBA", utf8_get_first_character_noalloc("\xE1\xBA"));
    EXPECT_EQ(0x41u, utf8_decode_character("\xC1\x81"));  // overlong forms yield their value
    EXPECT_EQ(0u, utf8_decode_character(""));
    EXPECT_EQ(2, asserts.count());
}

TEST(Case_Pairs, TableShape) {
    auto pairs = unicode_case_pairs();
    ASSERT_EQ(1746u, pairs.size());
    EXPECT_EQ(0x41u, pairs.front().upper);
    EXPECT_EQ(0x61u, pairs.front().lower);
    EXPECT_EQ(0x1E921u, pairs.back().upper);
    EXPECT_EQ(0x1E943u, pairs.back().lower);

    std::set<uint32_t> uppers, lowers;
    int length_changes = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        const Unicode_Case_Pair &p = pairs[i];
        if (i > 0) {
            EXPECT_LT(pairs[i - 1].upper, p.upper);
        }
        EXPECT_TRUE(uppers.insert(p.upper).second);
        EXPECT_TRUE(lowers.insert(p.lower).second);
        // Every pair works in both directions, through the ASCII shortcut as well as the tables.
        EXPECT_EQ(p.lower, unicode_to_lower_unique(p.upper));
        EXPECT_EQ(p.upper, unicode_to_upper_unique(p.lower));
        EXPECT_EQ(p.lower, unicode_to_lower_unique(p.lower));
        if (u8(p.upper).size() != u8(p.lower).size()) length_changes++;
    }
    for (uint32_t u : uppers) EXPECT_FALSE(lowers.contains(u)) << u;
    EXPECT_EQ(20, length_changes);
    for (uint32_t c = 0; c < 0x80; c++) {
        if (!uppers.contains(c)) {
            EXPECT_EQ(c, unicode_to_lower_unique(c)) << c;
        }
        if (!lowers.contains(c)) {
            EXPECT_EQ(c, unicode_to_upper_unique(c)) << c;
        }
    }
}

TEST(Case_Pairs, TellingRows) {
    struct Pair_Case {
        uint32_t upper, lower;
    };
    const Pair_Case pairs[] = {
        {0x005A, 0x007A},  {0x1E9E, 0x00DF},  {0x0178, 0x00FF},  {0x018E, 0x0258},  {0x01F7, 0x01BF},
        {0x037F, 0x03F3},  {0x03CF, 0x03D7},  {0x03F4, 0x03D1},  {0x03F9, 0x03F2},  {0x03D8, 0x03D9},
        {0x04C0, 0x04CF},  {0x10A0, 0x10D0},  {0x10CD, 0x10FD},  {0x13A0, 0xAB70},  {0x13EF, 0xABBF},
        {0x13F0, 0x13F8},  {0x13F5, 0x13FD},  {0xA7C0, 0xA7C1},  {0xFF21, 0xFF41},  {0x10570, 0x10597},
        {0x1D400, 0x1D41A}, {0x1D6B9, 0x1D6DD}, {0x023A, 0x2C65},
    };
    for (const Pair_Case &p : pairs) {
        EXPECT_EQ(p.lower, unicode_to_lower_unique(p.upper)) << std::hex << p.upper;
        EXPECT_EQ(p.upper, unicode_to_upper_unique(p.lower)) << std::hex << p.lower;
    }
    // Letters without a partner stay as they are in both directions.
    const uint32_t unpaired[] = {0x0130, 0x212A, 0x2126, 0x212B, 0x1C90, 0x1CBF, 0x0189, 0x019F, 0x01A6,
                                 0x01F6, 0x024A, 0x2183, 0x2C24, 0x2C25, 0x2C27, 0xA7AE, 0xE0041, 0x1C89,
                                 0xA7CB, 0x10D50, 0x2D00, 0x00B5, 0x0131, 0x017F, 0x03C2};
    for (uint32_t c : unpaired) {
        EXPECT_EQ(c, unicode_to_lower_unique(c)) << std::hex << c;
        EXPECT_EQ(c, unicode_to_upper_unique(c)) << std::hex << c;
    }
}

TEST(Case_Keys, StringConversions) {
    struct Case {
        std::string text, lower, upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"ABC", "abc", "ABC"},
        {"Docs/Read Me_2.TXT", "docs/read me_2.txt", "DOCS/READ ME_2.TXT"},
        {"Stra\xE1\xBA\x9E" "e", "stra\xC3\x9F" "e", "STRA\xE1\xBA\x9E" "E"},  // sharp s changes byte length
        {"\xE1\x82\xA0", "\xE1\x83\x90", "\xE1\x82\xA0"},                      // Georgian U+10A0 <-> U+10D0
        {"\xE1\x8E\xA0", "\xEA\xAD\xB0", "\xE1\x8E\xA0"},                      // Cherokee U+13A0 <-> U+AB70
        {"\xC4\xB0\xE2\x84\xAA", "\xC4\xB0\xE2\x84\xAA", "\xC4\xB0\xE2\x84\xAA"},  // U+0130, Kelvin: no partner
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},          // 4-byte, U+10FFFF
        {"\xF0\x9E\xA4\xA1", "\xF0\x9E\xA5\x83", "\xF0\x9E\xA4\xA1"},          // last pair U+1E921
        // Units are decoded without looking at their following bytes and always written in their shortest form.
        {"\xC1\x81", "a", "A"},                                               // overlong 'A'
        {"\xC0\xAF" "x", "/x", "/X"},                                         // overlong '/'
        {"\xC3" "A", "\xC3\xA1", "\xC3\x81"},                                 // C3 41 decodes to U+00C1
        {"\xF0" "ABC", "\xE1\x82\x83", "\xE1\x82\x83"},                       // F0 41 42 43 is U+1083
        {"\xF8\x81\x81\x81", "\xE1\x81\x81", "\xE1\x81\x81"},                // F8: its low three bits
        {"a\xF5\x80\x80\x80" "B", "ab", "AB"},                                // beyond U+10FFFF: left out
        {"\xF4\x90\x80\x80", "", ""},
        // A stray continuation byte is copied through, and a unit cut off by the end with all that follows it.
        {"A\x9F" "B", "a\x9F" "b", "A\x9F" "B"},
        {"A\xE1\xBA", "a\xE1\xBA", "A\xE1\xBA"},
        {"\xFF" "Z", "\xFF" "Z", "\xFF" "Z"},
    };
    Assertion_Counter asserts;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string lower = utf8_to_lower_unique(c.text);
        EXPECT_EQ(c.lower, lower);
        EXPECT_EQ(lower, utf8_to_lower_unique(lower));
        EXPECT_EQ(c.upper, utf8_to_upper_unique(c.text));
    }
    EXPECT_EQ("STRA\xE1\xBA\x9E" "E", utf8_to_upper_unique("stra\xC3\x9F" "e"));
    EXPECT_EQ(0, asserts.count());
}

TEST(Case_Keys, PrefixMatching) {
    struct Case {
        std::string text, pattern;
        bool expected;
    };
    const Case cases[] = {
        {"anything", "", true},
        {"", "", true},
        {"", "a", false},
        {"Docs/Readme.txt", "docs/", true},
        {"docs/readme.txt", "DOCS/README.TXT", true},
        {"doc", "docs", false},
        {"docs", "dog", false},
        {"\xE1\xBA\x9E" "x", "\xC3\x9F", true},        // the two sharp s differ in byte length
        {"\xC3\x9F" "x", "\xE1\xBA\x9E" "X", true},
        {"\xE1\x82\xA0/a", "\xE1\x83\x90/", true},     // Georgian capital against small
        {"\xE2\x84\xAA", "k", false},                  // the Kelvin sign is no K
        {"a\x9F" "b", "A\x9F", true},                  // stray bytes compare as themselves
        {"a\x9E" "b", "A\x9F", false},
        {"\xE1\xBA", "\xE1\xBA\x9E", false},           // cut-off text never reads past its end
        {"\xC3\xA1", "\xC3", true},                     // keys are compared, byte for byte
        {"/x", "\xC0\xAF", true},                        // an overlong '/' is '/'
        {"\xC3" "A", "\xC3\x81", true},
        {"x", "\xF4\x90\x80\x80", true},                // a pattern whose key is empty
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, utf8_begins_with_nocase_unique(c.text, c.pattern)) << c.text << " / " << c.pattern;
    }
}

// On any bytes the prefix test says what the keys say, and lowering a key again gives the same key.
TEST(Case_Keys, PrefixTestAndKeysAgreeOnAnyBytes) {
    const uint8_t alphabet[] = {0x41, 0x61, 0x2F, 0x5A, 0x80, 0x8F, 0x90, 0x9E, 0x9F, 0xA1, 0xBA, 0xBF, 0xC0, 0xC1,
                                0xC3, 0xC8, 0xDF, 0xE1, 0xE2, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFF};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {  // xorshift64*: the same sequence everywhere
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    };
    auto random_text = [&] {
        std::string text(next() % 9, '\0');
        for (char &c : text) c = static_cast<char>(alphabet[next() % std::size(alphabet)]);
        return text;
    };
    Assertion_Counter asserts;
    for (int i = 0; i < 40000; i++) {
        const std::string text = random_text();
        std::string pattern = random_text();
        if (i % 3 == 0) pattern = text.substr(0, next() % (text.size() + 1));  // often a real prefix
        const std::string text_key = utf8_to_lower_unique(text);
        const std::string pattern_key = utf8_to_lower_unique(pattern);
        ASSERT_EQ(text_key.starts_with(pattern_key), utf8_begins_with_nocase_unique(text, pattern))
            << testing::PrintToString(text) << " / " << testing::PrintToString(pattern);
        ASSERT_EQ(text_key, utf8_to_lower_unique(text_key)) << testing::PrintToString(text);
    }
    EXPECT_EQ(0, asserts.count());
}

} // namespace
