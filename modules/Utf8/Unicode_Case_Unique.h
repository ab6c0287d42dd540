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
// A text is taken a unit at a time, by the first byte: below 0x80 one byte; 0xC0-0xDF two, 0xE0-0xEF three, 0xF0-0xFF
// four. A unit is decoded without looking at its following bytes (overlong forms yield their value, a lead byte
// followed by an ordinary byte takes that byte in, 0xF8-0xFF keep their low three bits), mapped, and written in its
// shortest UTF-8 form: a key is always re-encoded, so C1 81 lowers to "a" and C0 AF to "/". A value beyond U+10FFFF
// has no UTF-8 form and is left out of the key. Two forms need a rule of their own and are copied through
// unchanged: a continuation byte (0x80-0xBF) where a unit should begin, one byte, and a unit cut off by the end of
// the text, all the bytes left. So the conversions never read past their input, and lowering a key again gives the
// same key, whatever the bytes.
//
// The prefix test compares keys: utf8_begins_with_nocase_unique(s, p) is exactly "the key of s begins with the key of
// p", byte for byte, for every input.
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

// True when the key of `str` (utf8_to_lower_unique) begins with the key of `pattern`, computed without building
// either (so U+1E9E matches U+00DF although their byte lengths differ). An empty pattern matches every text.
bool utf8_begins_with_nocase_unique(std::string_view str, std::string_view pattern);
