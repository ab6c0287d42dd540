/*
 * Turns numbers into text and fills placeholders for the templates of the header. Those pass each
 * argument as a pointer paired with a function that knows its type, so the parsing loop is
 * compiled once for all argument lists. Output is only ever appended to the builder.
 */
#include "Runtime/Format.h"

#include <charconv>
#include <cstdio>

void format_append_integer(String_Builder &sb, int64_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion always fits.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    sb.append(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void format_append_unsigned(String_Builder &sb, uint64_t value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    sb.append(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void format_append_float(String_Builder &sb, double value) {
    // Read from the sign bit, because -0.0 < 0 is false; negative zero prints as "-0".
    bool negative = std::signbit(value);
    if (std::isinf(value) || std::isnan(value)) {
        if (negative) sb.append('-');
        sb.append(std::isinf(value) ? "Inf" : "NaN");
        return;
    }
    // "%.6f" of a huge double is at most ~310 digits; size the buffer for it.
    char text[400];
    int length = std::snprintf(text, sizeof text, "%.6f", std::fabs(value));
    if (length <= 0) return;
    std::string_view digits(text, static_cast<size_t>(length));
    size_t point = digits.find('.');
    if (point != std::string_view::npos) {
        size_t end = digits.size();
        while (end > point + 1 && digits[end - 1] == '0') end--;
        // "2.500000" ends as "2.5"; "3.000000" loses its whole fraction, so the point goes too and
        // "3" is left.
        if (end == point + 1) end = point;
        digits = digits.substr(0, end);
    }
    if (negative) sb.append('-');
    sb.append(digits);
}

namespace format_detail {

// With arguments a, b, c, the format "%2 % %" gives "b c ": the 2 makes c the next, and the last
// placeholder finds nothing.
void print_erased(String_Builder &sb, std::string_view format, const Arg *args, size_t count) {
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            sb.append(format.substr(i));
            return;
        }
        sb.append(format.substr(i, percent - i));
        i = percent + 1;
        if (i < format.size() && format[i] == '%') {
            sb.append('%');
            i++;
            continue;
        }
        size_t index = next;
        if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            uint64_t number = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                // Further digits are consumed but no longer counted, so the number stays below
                // 10,000,000 and cannot overflow.
                if (number < 1'000'000) number = number * 10 + static_cast<uint64_t>(format[i] - '0');
                i++;
            }
            if (number > 0) index = static_cast<size_t>(number - 1);
        }
        if (index < count) args[index].append(sb, args[index].value);
        next = index + 1;
    }
}

} // namespace format_detail
