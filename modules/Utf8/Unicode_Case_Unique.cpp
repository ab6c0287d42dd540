// The letter-pair tables and the case-insensitive conversions; see Unicode_Case_Unique.h.
//
// The tables are built once, on first use, and never change afterwards (a function-local static, so the first use
// is also safe should threads ever be added).
#include "Utf8/Unicode_Case_Unique.h"

#include <iterator>
#include <unordered_map>

#include "Utf8/Utf8.h"

namespace {

constexpr Unicode_Case_Pair CASE_PAIRS[] = {
#include "Utf8/Unicode_Case_Pairs.inc"
};
static_assert(std::size(CASE_PAIRS) == UNICODE_CASE_PAIR_COUNT);
static_assert(CASE_PAIRS[0].upper == 0x41 && CASE_PAIRS[0].lower == 0x61);
static_assert(CASE_PAIRS[UNICODE_CASE_PAIR_COUNT - 1].upper == 0x1E921);

struct Case_Tables {
    std::unordered_map<uint32_t, uint32_t> upper_to_lower_unique;
    std::unordered_map<uint32_t, uint32_t> lower_to_upper_unique;
};

const Case_Tables &case_tables() {
    static const Case_Tables tables = [] {
        Case_Tables t;
        t.upper_to_lower_unique.reserve(UNICODE_CASE_PAIR_COUNT);
        t.lower_to_upper_unique.reserve(UNICODE_CASE_PAIR_COUNT);
        for (const Unicode_Case_Pair &p : CASE_PAIRS) {
            t.upper_to_lower_unique.emplace(p.upper, p.lower);
            t.lower_to_upper_unique.emplace(p.lower, p.upper);
        }
        return t;
    }();
    return tables;
}

uint32_t look_up(const std::unordered_map<uint32_t, uint32_t> &table, uint32_t code) {
    auto found = table.find(code);
    return found == table.end() ? code : found->second;
}

// One step through a text: a well-formed character (its code point) or a single byte that cannot begin one.
struct Text_Unit {
    uint32_t code;
    size_t length;
    bool is_character;
};

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// `text` is not empty. Overlong forms count as characters (they decode to their value); everything that would make
// the decoder read a byte that is not a continuation byte, or past the end, is a single stray byte instead.
Text_Unit next_unit(std::string_view text) {
    const auto first = static_cast<uint8_t>(text[0]);
    size_t length = 0;
    if (first < 0x80) return {first, 1, true};
    if (first >= 0xC0 && first < 0xE0) length = 2;
    else if (first >= 0xE0 && first < 0xF0) length = 3;
    else if (first >= 0xF0 && first < 0xF8) length = 4;
    if (length == 0 || length > text.size()) return {first, 1, false};
    for (size_t i = 1; i < length; i++) {
        if (!is_continuation(text[i])) return {first, 1, false};
    }
    return {utf8_decode_character(text.substr(0, length)), length, true};
}

template <class Map_Fn>
std::string convert(std::string_view str, Map_Fn map) {
    std::string out;
    if (str.empty()) return out;
    // Keys are often stored, so no slack: a text only changes length when it holds one of the 20 pairs whose
    // letters differ in UTF-8 length, and then the string grows once more.
    out.reserve(str.size());
    while (!str.empty()) {
        Text_Unit unit = next_unit(str);
        uint32_t mapped = unit.is_character ? map(unit.code) : unit.code;
        // Only a letter that changes is re-encoded: everything else keeps its exact bytes.
        if (mapped != unit.code) unicode_append_utf8(out, mapped);
        else out.append(str.substr(0, unit.length));
        str.remove_prefix(unit.length);
    }
    return out;
}

// What two units are compared by in a prefix test; a stray byte only ever equals the same stray byte.
uint32_t comparison_key(const Text_Unit &unit) {
    return unit.is_character ? unicode_to_lower_unique(unit.code) : 0x80000000u | unit.code;
}

} // namespace

std::span<const Unicode_Case_Pair> unicode_case_pairs() { return CASE_PAIRS; }

void init_case_mappings_unique() { (void)case_tables(); }

uint32_t unicode_to_lower_unique(uint32_t code) {
    // ASCII is by far the most common input and its only pairs are A-Z.
    if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + ('a' - 'A') : code;
    return look_up(case_tables().upper_to_lower_unique, code);
}

uint32_t unicode_to_upper_unique(uint32_t code) {
    if (code < 0x80) return (code >= 'a' && code <= 'z') ? code - ('a' - 'A') : code;
    return look_up(case_tables().lower_to_upper_unique, code);
}

std::string utf8_to_lower_unique(std::string_view str) { return convert(str, unicode_to_lower_unique); }

std::string utf8_to_upper_unique(std::string_view str) { return convert(str, unicode_to_upper_unique); }

bool utf8_begins_with_nocase_unique(std::string_view str, std::string_view pattern) {
    if (pattern.empty()) return true;
    while (!str.empty()) {
        Text_Unit p = next_unit(pattern);
        Text_Unit s = next_unit(str);
        if (comparison_key(p) != comparison_key(s)) return false;
        pattern.remove_prefix(p.length);
        str.remove_prefix(s.length);
        if (pattern.empty()) return true;
    }
    return false;
}
