/*
 * Turns numbers, times and run-time described records into short strings for logs, command output
 * and storage paths, and finds links in text. The plain printers compute integer parts first and
 * then format them, with `c_format` supplying widths and decimals and `to_calendar` turning
 * timestamps into calendar fields. Records are walked recursively: `struct_tprint` goes through
 * the members and `append_value` picks a form by kind, coming back to `struct_tprint` for nested
 * records, so the member filter holds at every depth. The only shared data are constants; output
 * gathers in a caller's or a local `String_Builder`.
 */
#include "Kez_Utils.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include "Dv_Serialization/Dv_Type_Info.h"
#include "Runtime/Format.h"

namespace {

// The index is the number of divisions by 1,024, so the order matters, and the last entry is where
// scaling stops.
constexpr std::string_view SIZE_UNITS[] = {"B", "KB", "MB", "GB", "TB"};

// Truncates toward zero, clamping to the s64 range (NaN gives 0) so that no input is undefined.
int64_t truncate_to_s64(double value) {
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(value)) return 0;
    // The literal is 2^63, which a double holds exactly while the largest s64 it cannot; hence
    // `>=`. The next double below it is 2^63 - 1024, which converts without overflow.
    if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Formats with printf rules, which `tprint` is not used for here: width, padding and fixed
// decimals. Gives an empty string when the formatting fails.
template <class... Args>
std::string c_format(const char *format, Args... args) {
    char buffer[128];
    // The result is the full length wanted even when the buffer was too short, so it both detects
    // truncation and sizes the second pass.
    int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n), '\0');
    // The extra byte is for the terminator, which lands on the string's own terminating null;
    // without it the last character would be cut.
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Two is a minimum width: 5 gives "05", while 123 stays "123".
std::string two_digits(int64_t value) { return c_format("%02lld", static_cast<long long>(value)); }

// Drops the fraction of a second and fills `out`. False means the year does not fit the calendar
// fields, and `out` must then not be used. The `_r` functions write to the caller's storage, not
// to a buffer shared between threads.
bool to_calendar(Timestamp128 time, Kez_Time_Zone zone, tm *out) {
    int64_t seconds = 0, nanoseconds = 0;
    timestamp_to_unix(time, &seconds, &nanoseconds);
    time_t t = static_cast<time_t>(seconds);
    return zone == Kez_Time_Zone::UTC ? gmtime_r(&t, out) != nullptr : localtime_r(&t, out) != nullptr;
}

} // namespace

std::string kez_size_tprint(int64_t bytes, bool align) {
    // Negating in unsigned arithmetic also works for the smallest s64, whose magnitude 2^63 has no
    // signed counterpart.
    uint64_t magnitude = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    if (magnitude < 1024) {
        if (!align) return tprint("% B", bytes);
        // The sign stands before the padding.
        std::string number = bytes < 0 ? c_format("-%5llu", static_cast<unsigned long long>(magnitude))
                                       : c_format("%6llu", static_cast<unsigned long long>(magnitude));
        return tprint("% % ", number, "B");
    }
    // At least 1,024 here, so one division is certain and the unit starts at KB. 1,572,864 becomes
    // 1536, then 1.5 in the loop, and prints as "1.50 MB".
    double value = static_cast<double>(magnitude) / 1024.0;
    size_t unit = 1;
    // The bound on `unit` keeps larger sizes in TB: 2^50 bytes print as "1024.00 TB".
    while (value >= 1024.0 && unit + 1 < std::size(SIZE_UNITS)) {
        value /= 1024.0;
        unit++;
    }
    // The sign returns only now because the loop compares against a positive 1,024.
    if (bytes < 0) value = -value;
    if (align) return tprint("% % ", c_format("%6.2f", value), SIZE_UNITS[unit]);
    return tprint("% %", c_format("%.2f", value), SIZE_UNITS[unit]);
}

std::string kez_percentage_tprint(float percentage, int64_t with_decimals, int64_t with_width) {
    float value = percentage * 100.0f;
    // Clamped before narrowing to int. To printf a negative precision means the default of six
    // decimals, and a negative width means left alignment.
    int decimals = static_cast<int>(std::clamp<int64_t>(with_decimals, 0, 64));
    int width = static_cast<int>(std::clamp<int64_t>(with_width, 0, 64));
    // The width covers the number without the percent sign: 0.5 with 2 decimals and width 6 gives
    // " 50.00%".
    return c_format("%*.*f%%", width, decimals, static_cast<double>(value));
}

std::string kez_time_tprint(double time) {
    // Written as a negation so that NaN comes here too and prints "0ms". Negative durations also
    // stay in milliseconds: -2.0 gives "-2000ms".
    if (!(time >= 1.0)) return tprint("%ms", truncate_to_s64(time * 1000.0));
    int64_t t = truncate_to_s64(time);
    if (t < 60) return tprint("%s", t);
    if (t < 3600) return tprint("%m %s", t / 60, two_digits(t % 60));
    // 7,384 seconds: 7384 / 3600 = 2, 7384 / 60 = 123 and 123 % 60 = 3, 7384 % 60 = 4, hence "2h
    // 03m 04s".
    return tprint("%h %m %s", t / 3600, two_digits(t / 60 % 60), two_digits(t % 60));
}

std::string kez_time_in_days_tprint(int64_t seconds) {
    if (seconds < 61) return tprint("%s", seconds);
    if (seconds < 3660) return tprint("%m %s", seconds / 60, seconds % 60);
    if (seconds < 90000) return tprint("%h %m %s", seconds / 3600, seconds / 60 % 60, seconds % 60);
    // At 90,000 seconds: 1 day, 25 % 24 = 1 hour, 1500 % 60 = 0 minutes and 0 seconds. One second
    // less still takes the branch above.
    return tprint("%d %h %m %s", seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}

std::string kez_time_high_precision_tprint(double time, bool force_in_seconds) {
    // Exactly one second prints as "1000.00ms". Unlike the duration printers above, printf rounds
    // here: 0.0123456 gives "12.35ms".
    if (time <= 1.0 && !force_in_seconds) return c_format("%.2fms", time * 1000.0);
    return c_format("%.3fs", time);
}

std::string kez_date_tprint(Timestamp128 time) {
    tm calendar{};
    if (!to_calendar(time, Kez_Time_Zone::UTC, &calendar)) return {};
    // `tm_year` counts from 1900 and `tm_mon` from 0. The year is widened before the addition so
    // that the largest years cannot overflow an int.
    return tprint("%-%-%", static_cast<int64_t>(calendar.tm_year) + 1900, two_digits(calendar.tm_mon + 1),
                  two_digits(calendar.tm_mday));
}

std::string kez_time_iso8601_tprint(Timestamp128 time, Kez_Time_Zone time_zone) {
    tm calendar{};
    if (!to_calendar(time, time_zone, &calendar)) return {};
    // The calendar fields stop at whole seconds, so the timestamp is split once more for its
    // milliseconds, which are truncated: 123,999,999 ns give "123".
    int64_t seconds = 0, nanoseconds = 0;
    timestamp_to_unix(time, &seconds, &nanoseconds);
    return tprint("%-%-%T%:%:%.%0%", static_cast<int64_t>(calendar.tm_year) + 1900, two_digits(calendar.tm_mon + 1),
                  two_digits(calendar.tm_mday), two_digits(calendar.tm_hour), two_digits(calendar.tm_min),
                  two_digits(calendar.tm_sec), c_format("%03lld", static_cast<long long>(nanoseconds / 1'000'000)),
                  time_zone == Kez_Time_Zone::UTC ? "Z" : "");
}

std::string kez_time_tprint(Timestamp128 time, Kez_Time_Zone time_zone, bool in_24h_format, bool force_full) {
    if (time.low == 0 && time.high == 0) return {};
    tm when{}, today{};
    // Today is taken in the same zone as the time; mixing zones would show or hide the date
    // wrongly around midnight.
    if (!to_calendar(time, time_zone, &when) || !to_calendar(timestamp_now(), time_zone, &today)) return {};
    String_Builder sb;
    // The year is compared first, since an equal month and day mean today only within the same
    // year.
    if (force_full || when.tm_year != today.tm_year) {
        sb.print("%/%/% ", static_cast<int64_t>(when.tm_year) + 1900, two_digits(when.tm_mon + 1),
                 two_digits(when.tm_mday));
    } else if (when.tm_mon != today.tm_mon || when.tm_mday != today.tm_mday) {
        sb.print("%/% ", two_digits(when.tm_mon + 1), two_digits(when.tm_mday));
    }
    if (in_24h_format) {
        sb.print("%:%", two_digits(when.tm_hour), two_digits(when.tm_min));
    } else {
        // Hours 0 and 12 both leave remainder 0 and show as 12; 13 shows as 1.
        int hour = when.tm_hour % 12 == 0 ? 12 : when.tm_hour % 12;
        sb.print("%:% %", two_digits(hour), two_digits(when.tm_min), when.tm_hour < 12 ? "AM" : "PM");
    }
    if (time_zone == Kez_Time_Zone::UTC) sb.append(" (UTC)");
    return sb.take();
}

std::string kez_cl_id_to_path_talloc(uint32_t cl_id) {
    // 256 consecutive ids share a parent folder, and the mask limits the parents to 4,096. From
    // 1,048,576 on they repeat ("000/1048576/"), so the full id in the second part is what keeps
    // paths distinct.
    return c_format("%03x/%u/", static_cast<unsigned>((cl_id >> 8) & 0xfff), static_cast<unsigned>(cl_id));
}

std::vector<std::string_view> kez_get_urls_from_string_talloc(std::string_view s) {
    // Only ASCII letters change, one byte for one, so positions found in this copy are valid in
    // `s`. The results must view `s`, because the copy ends with the call.
    std::string lower(s);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::string_view> urls;
    for (std::string_view prefix : {"http://", "https://", "file://", "smb://"}) {
        size_t at = 0;
        while ((at = lower.find(prefix, at)) != std::string::npos) {
            size_t end = lower.find_first_of(" \t\n", at);
            if (end == std::string::npos) end = lower.size();
            urls.push_back(s.substr(at, end - at));
            at = end;
        }
    }
    return urls;
}

std::string kez_os_path_talloc(std::string_view full_path) { return std::string(full_path); }

void string_reset(std::string *str, bool free_data) {
    // `clear` keeps the capacity; the swap hands the buffer to a temporary that frees it at the
    // end of the statement.
    if (free_data) std::string().swap(*str);
    else str->clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Records on one line.

namespace {

constexpr size_t PRINTED_VALUES_PER_ARRAY = 100;

void append_hex(String_Builder &sb, uint64_t value) {
    // Sixteen digits hold any 64-bit value, so the conversion cannot run out of room. No
    // terminator is written, hence the explicit length.
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, value, 16);
    sb.append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

void append_quoted(String_Builder &sb, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    sb.append('"');
    for (char c : text) {
        // Where char is signed, bytes from 0x80 on would be negative and count as control bytes;
        // as unsigned they pass through and UTF-8 text stays readable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            sb.append("\\n");
        } else if (byte < 0x20 || byte == 0x7F) {
            sb.append("\\x");
            sb.append(HEX[byte >> 4]);
            sb.append(HEX[byte & 15]);
        } else {
            sb.append(c);
        }
    }
    sb.append('"');
}

void append_flags(String_Builder &sb, int64_t value, const dv::Type_Info &info) {
    const auto bits = static_cast<uint64_t>(value);
    // No flag can match zero in the loop further down, so a name for the empty set is looked up
    // separately.
    if (bits == 0) {
        for (const dv::Enum_Value &e : info.enum_values)
            if (e.value == 0) return sb.append(e.name);
        return sb.append('0');
    }
    uint64_t unnamed = bits;
    bool any = false;
    for (const dv::Enum_Value &e : info.enum_values) {
        const auto flag = static_cast<uint64_t>(e.value);
        // Tested against all the bits, not the ones still unnamed, so a combined name prints
        // beside its parts: with A = 1, B = 2 and AB = 3, the value 3 gives "A | B | AB".
        if (flag == 0 || (bits & flag) != flag) continue;
        if (any) sb.append(" | ");
        sb.append(e.name);
        unnamed &= ~flag;
        any = true;
    }
    if (unnamed == 0) return;
    if (any) sb.append(" | 0x");
    append_hex(sb, unnamed);
}

void append_enum(String_Builder &sb, const void *value, const dv::Type_Info &info) {
    const int64_t v = dv::read_enum(value, info);
    if (info.is_flags) return append_flags(sb, v, info);
    const std::string_view name = info.enum_name ? info.enum_name(v) : std::string_view();
    if (!name.empty()) return sb.append(name);
    if (v == 0) return sb.append('0');
    sb.append("(enum out of range: ");
    // The value travels as s64; an unsigned enumeration is cast back so that values above the s64
    // maximum do not print as negative.
    if (info.is_signed) format_append_integer(sb, v);
    else format_append_unsigned(sb, static_cast<uint64_t>(v));
    sb.append(')');
}

void append_value(String_Builder &sb, const void *value, const dv::Type_Info &info, std::string_view filter_note) {
    using dv::Type_Kind;
    switch (info.kind) {
    case Type_Kind::BOOL: {
        // Read as a byte because loading a bool that holds anything but 0 or 1 is undefined.
        const uint8_t byte = static_cast<uint8_t>(dv::read_unsigned(value, 1));
        if (byte <= 1) sb.append(byte ? "true" : "false");
        else sb.print("invalid(%)", byte);
        return;
    }
    case Type_Kind::INTEGER:
        if (info.is_signed) format_append_integer(sb, dv::read_signed(value, info.size));
        else format_append_unsigned(sb, dv::read_unsigned(value, info.size));
        return;
    case Type_Kind::FLOAT:
        if (info.size == sizeof(float)) format_append_float(sb, *static_cast<const float *>(value));
        else format_append_float(sb, *static_cast<const double *>(value));
        return;
    case Type_Kind::ENUM: return append_enum(sb, value, info);
    case Type_Kind::STRING: return append_quoted(sb, *static_cast<const std::string *>(value));
    case Type_Kind::WIDE: {
        const auto *words = static_cast<const unsigned char *>(value);
        // The low half is unsigned even in a signed type, since the sign lies in the high half: -1
        // prints as "{18446744073709551615, -1}".
        sb.print("{%, ", dv::read_unsigned(words, 8));
        if (info.is_signed) format_append_integer(sb, dv::read_signed(words + 8, 8));
        else format_append_unsigned(sb, dv::read_unsigned(words + 8, 8));
        sb.append('}');
        return;
    }
    case Type_Kind::APP_VERSION: {
        const auto &v = *static_cast<const App_Version *>(value);
        sb.print("{ major: %; minor: %; patch: %; rc: %; full: %; }", v.major, v.minor, v.patch, v.rc, v.full());
        return;
    }
    case Type_Kind::RECORD: return struct_tprint(value, info, sb, filter_note);
    // The tag that selects the variant belongs to the enclosing record, which is not at hand here;
    // `selected_variant_tprint` takes that record and prints the variant.
    case Type_Kind::UNION: return sb.append("(union)");
    case Type_Kind::ARRAY:
    case Type_Kind::FIXED_ARRAY: {
        const size_t count = info.element_count(value);
        if (info.element->kind == Type_Kind::RECORD) {
            // Records print in full: their count is bounded by what a message can carry.
            sb.append("[ ");
            for (size_t i = 0; i < count; ++i) struct_tprint(info.element_at(value, i), *info.element, sb, filter_note);
            sb.append(" ]");
            return;
        }
        sb.append('[');
        for (size_t i = 0; i < count && i < PRINTED_VALUES_PER_ARRAY; ++i) {
            if (i > 0) sb.append(", ");
            append_value(sb, info.element_at(value, i), *info.element, filter_note);
        }
        // Exactly 100 values print without dots; the 101st brings them.
        if (count > PRINTED_VALUES_PER_ARRAY) sb.append("...");
        sb.append(']');
        return;
    }
    // Only the address prints. The target is not followed, so records that point to each other
    // cannot cause endless recursion.
    case Type_Kind::POINTER: {
        const void *target = info.target(value);
        if (!target) return sb.append("null");
        return append_hex(sb, reinterpret_cast<uintptr_t>(target));
    }
    case Type_Kind::OPAQUE: return sb.append('?');
    }
}

} // namespace

void struct_tprint(const void *record, const dv::Type_Info &info, String_Builder &sb, std::string_view filter_note) {
    sb.append("{ ");
    for (const dv::Member_Info &m : info.members) {
        // Tested apart from the filter, so an empty `filter_note` does not lift it, and nested
        // records pass through here as well.
        if (m.has_note(KEZ_NOTE_SECRET)) continue;
        if (!filter_note.empty() && m.has_note(filter_note)) continue;
        sb.append(m.name);
        sb.append(": ");
        append_value(sb, m.in(record), *m.type, filter_note);
        sb.append("; ");
    }
    sb.append('}');
}

void selected_variant_tprint(const void *record, const dv::Member_Info &union_member, String_Builder &sb) {
    const dv::Variant_Value variant = dv::selected_variant(record, union_member);
    // The type is read only once a variant is known to be selected.
    if (variant.value) struct_tprint(variant.value, *variant.type, sb, KEZ_NOTE_NO_PRINT);
}

void value_tprint(const void *value, const dv::Type_Info &info, String_Builder &sb) {
    // Notes belong to members, so they filter the records inside the value but cannot apply to the
    // value itself.
    append_value(sb, value, info, KEZ_NOTE_NO_PRINT);
}

std::string kez_struct_tprint(const void *record, const dv::Type_Info &info) {
    String_Builder sb;
    append_value(sb, record, info, KEZ_NOTE_NO_PRINT);
    return sb.take();
}
