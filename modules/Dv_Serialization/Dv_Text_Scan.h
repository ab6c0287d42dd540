// Scanning of the property text form: lines, indentation, property names, scalar values and CSV tokens.
//
// Lines end at LF; a CR right before the LF belongs to the line end. Indentation is the count of leading SPACE
// bytes (TAB does not indent). Every integer is read by one rule: SPACE and TAB skipped, a sign only for signed
// types, decimal digits computed in the target's width with wrap-around (300 as u8 is 44), text after the digits
// ignored, success when at least one digit was taken. Positions are s64 byte indices that never pass the end.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "Runtime/Int128.h"

namespace dv {

struct Text_Line {
    std::string_view line;  // without its line end
    std::string_view eol;   // "\r\n", "\n" or empty at the end of the buffer
};

struct Property_Name {
    int64_t indentation = 0;
    std::string_view name;
    bool at_line_end = false;  // nothing but separators followed the name (its line end is consumed)
};

} // namespace dv

dv::Text_Line consume_line(std::string_view buffer, int64_t &offset);
int64_t get_line_indentation(std::string_view line);
// The indentation and name of the line at `offset`; the position ends at the value or at the next line. A name
// ends at LF, SPACE, '=' or the CR of a CR LF line end (so CR LF files read like LF ones).
dv::Property_Name consume_property_name(std::string_view buffer, int64_t &offset);

// The integer text rule; `value` is written whether or not a digit was found (0 then).
template <class T>
bool parse_text_int(std::string_view text, T &value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        }
    }
    U result = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const U digit = static_cast<U>(text[i] - '0');
        result = negative ? static_cast<U>(result * 10u - digit) : static_cast<U>(result * 10u + digit);
        any = true;
    }
    value = static_cast<T>(result);
    return any;
}

// The integer rule for s64 (a signed base) or u64, narrowed to the enumeration's width on success, whether or not
// the value names an enumerator; on failure `t` is unchanged.
template <class E>
bool parse_text_enum(std::string_view text, E &t) {
    static_assert(std::is_enum_v<E>);
    using Base = std::underlying_type_t<E>;
    std::conditional_t<std::is_signed_v<Base>, int64_t, uint64_t> value = 0;
    if (!parse_text_int(text, value)) return false;
    t = static_cast<E>(static_cast<Base>(value));
    return true;
}

// The float syntax: [sign] digits [. digits] [e [sign] digits]; no words for infinity or NaN. A number beyond the
// double range reads as the largest double of its sign, one too small for it as zero of its sign.
bool parse_text_float(std::string_view text, double &value);

// A parsed double in the target's type; beyond the float range it becomes the largest float of its sign. Never
// infinity: the writer prints that "Inf", which no reader takes, so a file would not read back what was decoded
// from it (and the plain conversion of such a value is undefined).
template <class T>
T narrow_float(double value) {
    static_assert(std::is_floating_point_v<T>);
    if constexpr (sizeof(T) < sizeof(double)) {
        if (value > static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (value < -static_cast<double>(std::numeric_limits<T>::max())) return -std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// "low_high": low by the rule for u64, then high by the rule for s64 (or u64 for U128).
bool parse_text_int128(std::string_view text, uint64_t &low, int64_t *high_signed, uint64_t *high_unsigned);

// The value text of the line at `offset` (its rest, without the line end); the position moves after the line.
std::string_view consume_value_text(std::string_view buffer, int64_t &offset, int64_t *eol_length = nullptr);

template <class T>
bool get_property_int(std::string_view buffer, int64_t &offset, T &t) {
    return parse_text_int(consume_value_text(buffer, offset), t);
}
template <class E>
bool get_property_enum(std::string_view buffer, int64_t &offset, E &t) {
    return parse_text_enum(consume_value_text(buffer, offset), t);
}
bool get_property_bool(std::string_view buffer, int64_t &offset, bool &t);
bool get_property_float(std::string_view buffer, int64_t &offset, float &t);
bool get_property_float(std::string_view buffer, int64_t &offset, double &t);
bool get_property_int128(std::string_view buffer, int64_t &offset, S128 &t);
bool get_property_int128(std::string_view buffer, int64_t &offset, U128 &t);
// "count:bytes", the bytes running on over line ends when the count says so.
bool get_property_string(std::string_view buffer, int64_t &offset, std::string &s);
std::string_view consume_bytes_property(std::string_view buffer, int64_t &offset, int64_t num_bytes);

// CSV tokens. `line_end` bounds the tokens of the current CSV line; string bytes may run past it, and the line
// end then moves to the end of the line where they stop.
struct Csv_Input {
    std::string_view buffer;
    int64_t line_end;
};

std::string_view csv_consume_next(Csv_Input &in, int64_t &offset);
// Exactly `num_bytes` raw bytes and one ':' after them if present; false (and the rest of the line) when the count
// is negative or larger than what is left.
bool csv_consume_bytes(Csv_Input &in, int64_t &offset, int64_t num_bytes, std::string_view &bytes);

std::string_view csv_consume_next(std::string_view buffer, int64_t &offset);
