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

// One step through a text, as the key conversion takes it (see Unicode_Case_Unique.h for the rules).
struct Text_Unit {
    enum class Kind : uint8_t { CHARACTER, STRAY_BYTE, CUT_OFF_TAIL };
    Kind kind;
    uint32_t code;  // CHARACTER: the decoded value, overlong forms and all
    size_t length;  // bytes of the text the unit covers
};

// `text` is not empty.
Text_Unit next_unit(std::string_view text) {
    const auto first = static_cast<uint8_t>(text[0]);
    if (first < 0x80) return {Text_Unit::Kind::CHARACTER, first, 1};
    if (first < 0xC0) return {Text_Unit::Kind::STRAY_BYTE, first, 1};
    const size_t length = first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    if (length > text.size()) return {Text_Unit::Kind::CUT_OFF_TAIL, 0, text.size()};
    return {Text_Unit::Kind::CHARACTER, utf8_decode_character(text.substr(0, length)), length};
}

// Appends the key bytes of one unit: a character mapped and encoded afresh (nothing when the mapped value lies
// beyond U+10FFFF, which has no UTF-8 form), anything else as its own bytes.
template <class Map_Fn>
void append_unit(std::string &out, std::string_view text, const Text_Unit &unit, Map_Fn map) {
    if (unit.kind != Text_Unit::Kind::CHARACTER) {
        out.append(text.substr(0, unit.length));
        return;
    }
    const uint32_t mapped = map(unit.code);
    if (mapped <= UNICODE_MAX_CODE_POINT) unicode_append_utf8(out, mapped);
}

template <class Map_Fn>
std::string convert(std::string_view str, Map_Fn map) {
    std::string out;
    if (str.empty()) return out;
    // Keys are often stored, so no slack: a text only changes length when it holds one of the 20 pairs whose
    // letters differ in UTF-8 length (or forms that are not valid UTF-8), and then the string grows once more.
    out.reserve(str.size());
    while (!str.empty()) {
        const Text_Unit unit = next_unit(str);
        append_unit(out, str, unit, map);
        str.remove_prefix(unit.length);
    }
    return out;
}

// The lower-case key of a text, produced a unit at a time, so that a prefix test compares keys without building
// them.
class Key_Bytes {
public:
    explicit Key_Bytes(std::string_view text) : text_(text) {}
    // The next byte of the key, or -1 at its end.
    int next() {
        while (at_ == pending_.size()) {
            if (text_.empty()) return -1;
            const Text_Unit unit = next_unit(text_);
            pending_.clear();
            at_ = 0;
            append_unit(pending_, text_, unit, unicode_to_lower_unique);
            text_.remove_prefix(unit.length);
        }
        return static_cast<uint8_t>(pending_[at_++]);
    }

private:
    std::string_view text_;
    std::string pending_;  // the key bytes of the current unit (at most 4, so never on the heap)
    size_t at_ = 0;
};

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
    Key_Bytes text_key(str), pattern_key(pattern);
    for (;;) {
        const int p = pattern_key.next();
        if (p < 0) return true;
        if (text_key.next() != p) return false;
    }
}
