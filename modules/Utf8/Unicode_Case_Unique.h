// Case-insensitive keys: a one-to-one mapping between upper-case and lower-case letters.
//
// Every name compared without regard to case (paths, tag names, user names, e-mail addresses, patterns) is first
// turned into its key with utf8_to_lower_unique and the keys are compared byte for byte. The mapping is a fixed list
// of 1,746 (upper, lower) letter pairs (Unicode_Case_Pairs.inc, made by scripts/gen_case_table.py from the Unicode
// character names); it changes one code point for one code point, never a sequence, and is narrower than Unicode
// case folding: U+0130, the Kelvin sign U+212A, U+00B5 and the like have no partner and stay as they are.
//
// Invariants of the list: ascending by upper-case code point; no letter occurs twice; no code point is both an
// upper-case and a lower-case member. Hence lower-casing twice equals lower-casing once, and
// unicode_to_upper_unique(unicode_to_lower_unique(c)) == c for every upper-case member c. In 20 pairs the two
// letters' UTF-8 forms differ in length (U+1E9E is three bytes, U+00DF two), so a key can be shorter or longer than
// its text.
//
// Text that is not valid UTF-8 (a stray continuation byte, a character cut off by the end, a lead byte whose
// following bytes are not continuation bytes, 0xF8-0xFF) is copied through byte by byte and compared byte by byte;
// the conversions never read past their input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct Unicode_Case_Pair {
    uint32_t upper;
    uint32_t lower;
};

constexpr size_t UNICODE_CASE_PAIR_COUNT = 1746;

// The fixed pair list, ascending by upper-case code point.
std::span<const Unicode_Case_Pair> unicode_case_pairs();

// Builds the two look-up tables (upper to lower, lower to upper) if they are not built yet. The mapping operations
// call it on first use; calling it again does nothing.
void init_case_mappings_unique();

// The lower-case partner of `code`, or `code` when it is not an upper-case member of the list.
uint32_t unicode_to_lower_unique(uint32_t code);
// The upper-case partner of `code`, or `code` when it is not a lower-case member of the list.
uint32_t unicode_to_upper_unique(uint32_t code);

// `str` with every character passed through unicode_to_lower_unique: the case-insensitive key of a name.
std::string utf8_to_lower_unique(std::string_view str);
// `str` with every character passed through unicode_to_upper_unique.
std::string utf8_to_upper_unique(std::string_view str);

// True when `str` begins with `pattern`, characters compared through unicode_to_lower_unique (so U+1E9E matches
// U+00DF although their byte lengths differ). An empty pattern matches every text.
bool utf8_begins_with_nocase_unique(std::string_view str, std::string_view pattern);
