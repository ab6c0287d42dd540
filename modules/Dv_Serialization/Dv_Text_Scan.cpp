// Scanning of the property text form (see Dv_Text_Scan.h).
#include "Dv_Serialization/Dv_Text_Scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"

namespace {

// The size comes back signed so that it can be compared with and subtracted from int64_t offsets,
// which may be negative, without unsigned wraparound.
int64_t size_of(std::string_view buffer) { return static_cast<int64_t>(buffer.size()); }

bool in_range(std::string_view buffer, int64_t offset) { return offset >= 0 && offset < size_of(buffer); }

// Returns the absolute position of the next LF at or after `from`, or -1. `from` must lie in 0 to
// size, since the length given to memchr is unsigned.
int64_t find_lf(std::string_view buffer, int64_t from) {
    const void *at = std::memchr(buffer.data() + from, '\n', static_cast<size_t>(size_of(buffer) - from));
    return at ? static_cast<const char *>(at) - buffer.data() : -1;
}

} // namespace

// Splits off one line: for "ab\r\ncd" at 0 the line is "ab", the eol "\r\n" and the offset becomes
// 4. At the end of the buffer both views are empty, while a blank line still has a non-empty eol.
dv::Text_Line consume_line(std::string_view buffer, int64_t &offset) {
    if (!in_range(buffer, offset)) {
        if (offset > size_of(buffer)) offset = size_of(buffer);
        return {};
    }
    const int64_t lf = find_lf(buffer, offset);
    if (lf < 0) {
        dv::Text_Line result{buffer.substr(static_cast<size_t>(offset)), {}};
        offset = size_of(buffer);
        return result;
    }
    int64_t end = lf;
    // A CR counts as line end only directly before the LF. The guard on `end` keeps an LF at the
    // very start of the line from looking at the byte before it.
    if (end > offset && buffer[static_cast<size_t>(end - 1)] == '\r') --end;
    dv::Text_Line result{buffer.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset)),
                         buffer.substr(static_cast<size_t>(end), static_cast<size_t>(lf + 1 - end))};
    offset = lf + 1;
    return result;
}

// Counts spaces only, so a tab is content. A line of nothing but spaces returns its full length,
// which is why callers check the size before they index at the result.
int64_t get_line_indentation(std::string_view line) {
    int64_t n = 0;
    while (n < size_of(line) && line[static_cast<size_t>(n)] == ' ') ++n;
    return n;
}

// Expects `offset` at a line start. On "  count = 3" it yields indentation 2 and the name "count",
// and leaves the offset on the "3" for a value reader. On a record's bare name line it also
// consumes the LF, so the offset is already on the first member.
dv::Property_Name consume_property_name(std::string_view buffer, int64_t &offset) {
    dv::Property_Name result;
    if (offset < 0 || offset > size_of(buffer)) offset = size_of(buffer);
    const int64_t size = size_of(buffer);
    int64_t i = offset;
    while (i < size && buffer[static_cast<size_t>(i)] == ' ') ++i;
    result.indentation = i - offset;
    if (i >= size) {
        offset = size;
        result.at_line_end = true;
        return result;
    }
    const int64_t name_begin = i;
    while (i < size) {
        const char c = buffer[static_cast<size_t>(i)];
        if (c == '\n' || c == ' ' || c == '=') break;
        // A CR inside the line stays part of the name; only one that belongs to a CR LF ends it.
        if (c == '\r' && i + 1 < size && buffer[static_cast<size_t>(i + 1)] == '\n') break;
        ++i;
    }
    result.name = buffer.substr(static_cast<size_t>(name_begin), static_cast<size_t>(i - name_begin));
    while (i < size) {
        const char c = buffer[static_cast<size_t>(i)];
        if (c != ' ' && c != '=' && c != '\r') break;
        ++i;
    }
    // `at_line_end` tells the caller that the line is used up. skip_unmatched_property relies on
    // it so as not to swallow the following line as well.
    if (i < size && buffer[static_cast<size_t>(i)] == '\n') {
        ++i;
        result.at_line_end = true;
    } else if (i >= size) {
        result.at_line_end = true;
    }
    offset = i;
    return result;
}

std::string_view consume_value_text(std::string_view buffer, int64_t &offset, int64_t *eol_length) {
    dv::Text_Line line = consume_line(buffer, offset);
    // The length of the line end lets get_property_string step back over it when a string
    // continues on the next line.
    if (eol_length) *eol_length = static_cast<int64_t>(line.eol.size());
    return line.line;
}

// Isolates the longest numeric prefix by hand and gives only that to from_chars, which takes
// neither leading blanks nor a plus sign. Text after the number is ignored, and `value` is
// untouched on failure.
bool parse_text_float(std::string_view text, double &value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t begin = i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." or a
    // lone sign fails. It also guarantees that `number` below is not empty.
    if (digits == 0) return false;
    size_t end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        size_t exponent_digits = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j, ++exponent_digits;
        // An exponent counts only if it has digits: "2e+" reads as 2.
        if (exponent_digits) end = j;
    }
    std::string number(text.substr(begin, end - begin));
    if (number.front() == '.') number.insert(number.begin(), '0');
    double parsed = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone then; strtod (the number is plain ASCII, the locale "C") tells overflow
        // (infinity) from underflow.
        parsed = std::strtod(number.c_str(), nullptr);
        // An overflowing number such as 1e999 becomes the largest finite double; the sign is
        // applied afterwards, so -1e999 becomes the lowest one.
        if (std::isinf(parsed)) parsed = std::numeric_limits<double>::max();
    } else if (r.ec != std::errc()) {
        return false;
    }
    value = negative ? -parsed : parsed;
    return true;
}

// Reads "<low>_<high>" into `low` and whichever high pointer is set; `high_unsigned` must be valid
// when `high_signed` is null. `low` is already stored when the high half fails, so a caller that
// wants all or nothing passes a local.
bool parse_text_int128(std::string_view text, uint64_t &low, int64_t *high_signed, uint64_t *high_unsigned) {
    const size_t underscore = text.find('_');
    if (underscore == std::string_view::npos) return false;
    uint64_t l = 0;
    if (!parse_text_int(text.substr(0, underscore), l)) return false;
    low = l;
    if (high_signed) return parse_text_int(text.substr(underscore + 1), *high_signed);
    return parse_text_int(text.substr(underscore + 1), *high_unsigned);
}

bool get_property_bool(std::string_view buffer, int64_t &offset, bool &t) {
    const std::string_view text = consume_value_text(buffer, offset);
    if (text == "1") {
        t = true;
        return true;
    }
    if (text == "0") {
        t = false;
        return true;
    }
    // Only "true" and "false" in any letter case remain, and the length test also keeps the copy
    // within `lower`.
    if (text.size() != 4 && text.size() != 5) return false;
    char lower[5];
    for (size_t i = 0; i < text.size(); ++i)
        lower[i] = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    const std::string_view word(lower, text.size());
    if (word == "true") t = true;
    else if (word == "false") t = false;
    else return false;
    return true;
}

bool get_property_float(std::string_view buffer, int64_t &offset, double &t) {
    double value = 0;
    if (!parse_text_float(consume_value_text(buffer, offset), value)) return false;
    t = value;
    return true;
}

bool get_property_float(std::string_view buffer, int64_t &offset, float &t) {
    double value = 0;
    if (!get_property_float(buffer, offset, value)) return false;
    t = narrow_float<float>(value);
    return true;
}

// Parses into a local, so a bad half leaves `t` as it was although the line has been consumed.
bool get_property_int128(std::string_view buffer, int64_t &offset, S128 &t) {
    S128 value;
    if (!parse_text_int128(consume_value_text(buffer, offset), value.low, &value.high, nullptr)) return false;
    t = value;
    return true;
}

bool get_property_int128(std::string_view buffer, int64_t &offset, U128 &t) {
    U128 value;
    if (!parse_text_int128(consume_value_text(buffer, offset), value.low, nullptr, &value.high)) return false;
    t = value;
    return true;
}

std::string_view consume_bytes_property(std::string_view buffer, int64_t &offset, int64_t num_bytes) {
    // A position outside the buffer reads nothing, as for consume_property_name (its substring used to throw).
    if (offset < 0 || offset > size_of(buffer)) offset = size_of(buffer);
    num_bytes = std::clamp<int64_t>(num_bytes, 0, size_of(buffer) - offset);
    const std::string_view bytes = buffer.substr(static_cast<size_t>(offset), static_cast<size_t>(num_bytes));
    offset += num_bytes;
    // Moves on past the line end that follows the value, so the next property name is read from a
    // line start.
    while (offset < size_of(buffer) &&
           (buffer[static_cast<size_t>(offset)] == '\r' || buffer[static_cast<size_t>(offset)] == '\n'))
        ++offset;
    return bytes;
}

bool get_property_string(std::string_view buffer, int64_t &offset, std::string &s) {
    // Taken before the line is consumed, because that moves `offset`, and clamped so that
    // `value_start` is a valid buffer position.
    const int64_t line_start = std::min(std::max<int64_t>(offset, 0), size_of(buffer));
    int64_t eol_length = 0;
    const std::string_view text = consume_value_text(buffer, offset, &eol_length);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    int64_t count = 0;
    parse_text_int(text.substr(0, colon), count);
    const int64_t on_line = static_cast<int64_t>(text.size() - colon - 1);
    const int64_t value_start = line_start + static_cast<int64_t>(colon) + 1;
    // The value must fill at least the rest of its line: "2:abc" is refused, as its third byte
    // would belong to nothing.
    if (count < on_line) {
        assert_and_break(false);
        return false;
    }
    // Comparing with the bytes left avoids an overflowing sum, and refusing here keeps
    // consume_bytes_property from silently shortening the string.
    if (count > size_of(buffer) - value_start) {
        assert_and_break(false);
        return false;
    }
    if (count == on_line) {
        s.assign(text.substr(colon + 1));
        return true;
    }
    // The value runs on over the line end: take its bytes straight from the buffer.
    offset -= eol_length;
    // With "5:ab\ncd" two bytes come from this line and the other three, "\ncd", from the buffer.
    // The line end is part of the counted bytes, and a CR in it counts too.
    s.assign(buffer.substr(static_cast<size_t>(value_start), static_cast<size_t>(on_line)));
    s.append(consume_bytes_property(buffer, offset, count - on_line));
    return true;
}

// Returns the text up to the next ':' and steps over it, or up to the line end if there is none.
// At the end it returns an empty token, which looks the same as an empty field.
std::string_view csv_consume_next(Csv_Input &in, int64_t &offset) {
    const int64_t end = std::min<int64_t>(in.line_end, size_of(in.buffer));
    if (offset < 0 || offset >= end) {
        offset = std::max<int64_t>(offset, end);
        return {};
    }
    const void *at = std::memchr(in.buffer.data() + offset, ':', static_cast<size_t>(end - offset));
    const int64_t stop = at ? static_cast<const char *>(at) - in.buffer.data() : end;
    const std::string_view token = in.buffer.substr(static_cast<size_t>(offset), static_cast<size_t>(stop - offset));
    offset = at ? stop + 1 : end;
    return token;
}

bool csv_consume_bytes(Csv_Input &in, int64_t &offset, int64_t num_bytes, std::string_view &bytes) {
    const int64_t size = size_of(in.buffer);
    // The count is checked against the buffer, not the line, because a string may hold line feeds.
    // On failure the offset moves at least to the line end.
    if (num_bytes < 0 || offset < 0 || offset > size || num_bytes > size - offset) {
        offset = std::max<int64_t>(offset, std::min<int64_t>(in.line_end, size));
        return false;
    }
    bytes = in.buffer.substr(static_cast<size_t>(offset), static_cast<size_t>(num_bytes));
    offset += num_bytes;
    if (offset > in.line_end) {
        // A counted string carried line feeds: its CSV line goes on up to the next line end.
        int64_t lf = offset < size ? find_lf(in.buffer, offset) : -1;
        int64_t end = lf < 0 ? size : lf;
        if (end > offset && in.buffer[static_cast<size_t>(end - 1)] == '\r') --end;
        // read_text_array compares this end with the one it set to find out where to resume. For
        // "3:a\nb:7:" the end moves from 3 to 8, so the field "7" is still read as part of the
        // same line.
        in.line_end = end;
    }
    // The ':' after a string is skipped if present, and its absence is not an error.
    if (offset < std::min(in.line_end, size) && in.buffer[static_cast<size_t>(offset)] == ':') ++offset;
    return true;
}

// Treats the whole buffer as one CSV line, so line feeds do not end a token here.
std::string_view csv_consume_next(std::string_view buffer, int64_t &offset) {
    Csv_Input in{buffer, size_of(buffer)};
    return csv_consume_next(in, offset);
}
