// The property text form and the CSV form of every described type.
//
// Property text (one named value per line, one SPACE of indentation per nesting level, LF line ends, nothing
// escaped):
//   scalar             "<indent><name> = <value>"; an array element "<indent><value>"
//                      integers and enumerations in decimal, bools 1/0, floats in fixed point (at most six
//                      decimals), strings "<byte count>:<bytes>" (the bytes may hold line feeds), S128/U128/
//                      Timestamp128 "<low>_<high>", App_Version its packed u64
//   record             "<indent><name>", then its stored members one level deeper; an array element has no
//                      name line and its members stand at the element level
//   array              "<indent><name> = <count>", then the elements one level deeper, each record element closed
//                      by "<indent>-"; an array whose note carries "csv" writes one CSV line per record element,
//                      or one CSV line holding all its scalar elements
//   union member       the variant its tag selects, under the union member's own name
// CSV text: every field ends with ':'; a string is "<count>:<bytes>:"; an array "<count>:" and its elements; a
// record its stored members in order.
//
// Reading finds members by name (any order; unknown names are logged and passed over with the lines under them),
// reads CR LF like LF, and logs one ERROR line per failing record.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"
#include "Dv_Serialization/Dv_Text_Scan.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace dv {

// ---------------------------------------------------------------------------------------------------------------
// Writing.

inline void append_indentation(String_Builder &sb, int64_t level) {
    static constexpr std::string_view property_indents = "                    ";  // levels 0 to 20
    if (level <= 0) return;
    if (level <= 20) sb.append(property_indents.substr(0, static_cast<size_t>(level)));
    else sb.buffer.append(static_cast<size_t>(level), ' ');
}

template <class T>
void append_number(String_Builder &sb, T value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    sb.append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

// An announced count is only a reservation, at most this much memory: a forged count must not claim room that the
// text never fills. A longer array grows as its elements are read.
inline constexpr int64_t COUNT_RESERVATION_BYTES = int64_t{64} << 10;

// Scalars of the text form: one value on one line.
template <class T>
constexpr bool is_text_scalar() {
    return Scalar<T> || Wide<T> || String<T>;
}

// The value text of a scalar (a string as "count:bytes").
template <class T>
void append_value_text(String_Builder &sb, const T &t) {
    if constexpr (std::is_same_v<T, bool>) {
        sb.append(t ? '1' : '0');
    } else if constexpr (std::is_enum_v<T>) {
        using Base = std::underlying_type_t<T>;
        if constexpr (std::is_signed_v<Base>) append_number(sb, static_cast<int64_t>(t));
        else append_number(sb, static_cast<uint64_t>(t));
    } else if constexpr (std::is_floating_point_v<T>) {
        format_append_float(sb, static_cast<double>(t));
    } else if constexpr (std::is_integral_v<T>) {
        append_number(sb, t);
    } else if constexpr (std::is_same_v<T, App_Version>) {
        append_number(sb, t.full());
    } else if constexpr (Wide<T>) {
        append_number(sb, t.low);
        sb.append('_');
        append_number(sb, t.high);
    } else if constexpr (String<T>) {
        append_number(sb, t.size());
        sb.append(':');
        sb.append(t);
    }
}

template <class T>
void write_csv_value(String_Builder &sb, const T &t);

template <class T>
void write_csv_members(String_Builder &sb, const T &t) {
    all_stored_values<T>(t, [&]<class, bool>(const auto &value) {
        write_csv_value(sb, value);
        return true;
    });
}

template <class T>
void write_csv_value(String_Builder &sb, const T &t) {
    static_assert(can_serialize_type<T>() && !Union_Body<T>);
    if constexpr (is_text_scalar<T>()) {
        append_value_text(sb, t);
        sb.append(':');
    } else if constexpr (Array<T>) {
        append_number(sb, t.size());
        sb.append(':');
        for (const auto &element : t) write_csv_value(sb, element);
    } else if constexpr (Fixed_Array<T>) {
        for (const auto &element : t) write_csv_value(sb, element);
    } else {
        write_csv_members(sb, t);
    }
}

template <bool Force_Csv, class T>
void write_text_value(String_Builder &sb, const T &t, std::string_view name, int64_t level);

template <class T>
void write_text_members(String_Builder &sb, const T &t, int64_t level) {
    // A union's variant is written under the union member's own name, never as CSV.
    all_stored_values<T>(t, [&]<class M, bool In_Union>(const auto &value) {
        write_text_value<In_Union ? false : M::note.is_csv>(sb, value, M::name, level);
        return true;
    });
}

template <bool Force_Csv, class T>
void write_text_value(String_Builder &sb, const T &t, std::string_view name, int64_t level) {
    static_assert(can_serialize_type<T>() && !Union_Body<T>);
    static_assert(!Fixed_Array<T>, "no stored record writes a fixed array in text");
    if constexpr (is_text_scalar<T>()) {
        append_indentation(sb, level);
        if (!name.empty()) {
            sb.append(name);
            sb.append(" = ");
        }
        append_value_text(sb, t);
        sb.append('\n');
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        append_indentation(sb, level);
        if (!name.empty()) {
            sb.append(name);
            sb.append(" = ");
        }
        append_number(sb, t.size());
        sb.append('\n');
        if constexpr (Force_Csv && is_simple_type<E>()) {
            append_indentation(sb, level + 1);
            for (const E &element : t) write_csv_value(sb, element);
            sb.append('\n');
        } else if constexpr (Force_Csv) {
            for (const E &element : t) {
                append_indentation(sb, level + 1);
                write_csv_value(sb, element);
                sb.append('\n');
            }
        } else {
            for (const E &element : t) {
                write_text_value<false>(sb, element, {}, level + 1);
                if constexpr (!is_simple_type<E>()) {
                    append_indentation(sb, level);
                    sb.append("-\n");
                }
            }
        }
    } else {
        if (!name.empty()) {
            append_indentation(sb, level);
            sb.append(name);
            sb.append('\n');
            write_text_members(sb, t, level + 1);
        } else {
            write_text_members(sb, t, level);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// CSV reading.

template <class T>
bool read_csv_value(Csv_Input &in, int64_t &offset, T &t);

template <class T>
bool read_csv_members(Csv_Input &in, int64_t &offset, T &t) {
    return all_stored_values<T>(t, [&]<class, bool>(auto &value) { return read_csv_value(in, offset, value); });
}

template <class T>
bool read_csv_value(Csv_Input &in, int64_t &offset, T &t) {
    static_assert(can_serialize_type<T>() && !Union_Body<T>);
    if constexpr (std::is_same_v<T, bool>) {
        const std::string_view token = csv_consume_next(in, offset);
        if (token == "1") t = true;
        else if (token == "0") t = false;
        else return false;
        return true;
    } else if constexpr (std::is_enum_v<T>) {
        return parse_text_enum(csv_consume_next(in, offset), t);
    } else if constexpr (std::is_floating_point_v<T>) {
        double value = 0;
        if (!parse_text_float(csv_consume_next(in, offset), value)) return false;
        t = narrow_float<T>(value);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return parse_text_int(csv_consume_next(in, offset), t);
    } else if constexpr (std::is_same_v<T, App_Version>) {
        uint64_t full = 0;
        if (!parse_text_int(csv_consume_next(in, offset), full)) return false;
        t = App_Version::from_full(full);
        return true;
    } else if constexpr (std::is_same_v<T, U128>) {
        return parse_text_int128(csv_consume_next(in, offset), t.low, nullptr, &t.high);
    } else if constexpr (Wide<T>) {
        return parse_text_int128(csv_consume_next(in, offset), t.low, &t.high, nullptr);
    } else if constexpr (String<T>) {
        int64_t count = 0;
        if (!parse_text_int(csv_consume_next(in, offset), count)) return false;
        std::string_view bytes;
        if (!csv_consume_bytes(in, offset, count, bytes)) return false;
        t.assign(bytes);
        return true;
    } else if constexpr (Array<T>) {
        int64_t count = 0;
        if (!parse_text_int(csv_consume_next(in, offset), count)) return false;
        // Every element takes two bytes at least (a digit and its ':'): a larger count cannot be met.
        const int64_t left = static_cast<int64_t>(in.buffer.size()) - offset;
        if (count < 0 || count > left / 2 + 1) return false;
        // Elements are added as they are read: in memory one can be hundreds of times its two bytes, and sizing the
        // array at its count first claimed that for text that held no element.
        using E = typename Is_Vector<T>::Element;
        t.clear();
        t.reserve(static_cast<size_t>(std::min<int64_t>(count, COUNT_RESERVATION_BYTES / int64_t{sizeof(E)})));
        for (int64_t i = 0; i < count; ++i)
            if (!read_csv_value(in, offset, t.emplace_back())) return false;
        return true;
    } else if constexpr (Fixed_Array<T>) {
        for (auto &element : t)
            if (!read_csv_value(in, offset, element)) return false;
        return true;
    } else {
        return read_csv_members(in, offset, t);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Text reading.

template <class T>
std::string text_type_name() {
    if constexpr (Array<T>) return "[..] " + text_type_name<typename Is_Vector<T>::Element>();
    else return std::string(type_name<T>());
}

// A single value on the rest of the line at `offset`.
template <class T>
bool read_text_scalar(std::string_view buffer, int64_t &offset, T &t) {
    if constexpr (std::is_same_v<T, bool>) {
        return get_property_bool(buffer, offset, t);
    } else if constexpr (std::is_enum_v<T>) {
        return get_property_enum(buffer, offset, t);
    } else if constexpr (std::is_floating_point_v<T>) {
        return get_property_float(buffer, offset, t);
    } else if constexpr (std::is_integral_v<T>) {
        return get_property_int(buffer, offset, t);
    } else if constexpr (std::is_same_v<T, App_Version>) {
        uint64_t full = t.full();
        const bool ok = get_property_int(buffer, offset, full);
        t = App_Version::from_full(full);
        return ok;
    } else if constexpr (std::is_same_v<T, U128>) {
        return get_property_int128(buffer, offset, t);
    } else if constexpr (std::is_same_v<T, S128>) {
        return get_property_int128(buffer, offset, t);
    } else if constexpr (std::is_same_v<T, Timestamp128>) {
        S128 value;
        if (!get_property_int128(buffer, offset, value)) return false;
        t = Timestamp128::from(value);
        return true;
    } else {
        return get_property_string(buffer, offset, t);
    }
}

template <bool Force_Csv, class T>
bool read_text_value(std::string_view buffer, int64_t &offset, T &t, int64_t expected_indentation,
                     bool skip_property_name);

// The expected indentation a member decoder gets: a record's members stand one level below its name line.
template <class U>
constexpr int64_t member_level_offset() {
    return (Described<U> && !Union_Body<U>) ? 1 : 0;
}

// Passes over an unmatched property: the rest of its line, then the lines under it.
inline void skip_unmatched_property(std::string_view buffer, int64_t &offset, int64_t member_indentation,
                                    bool at_line_end) {
    if (!at_line_end) consume_line(buffer, offset);
    while (offset < static_cast<int64_t>(buffer.size())) {
        const int64_t start = offset;
        const Text_Line line = consume_line(buffer, offset);
        const int64_t n = get_line_indentation(line.line);
        const bool deeper = n > member_indentation;
        const bool separator = n == member_indentation && static_cast<int64_t>(line.line.size()) > n &&
                               line.line[static_cast<size_t>(n)] == '-';
        if (!deeper && !separator) {
            offset = start;
            return;
        }
    }
}

template <class T>
bool read_text_record(std::string_view buffer, int64_t &offset, T &t, int64_t expected_indentation,
                      bool skip_property_name) {
    const int64_t member_indentation = expected_indentation + (skip_property_name ? 0 : 1);
    bool success = true;
    for (;;) {
        const int64_t old_offset = offset;
        const Property_Name p = consume_property_name(buffer, offset);
        if (p.indentation != member_indentation || p.name.empty()) {
            offset = old_offset;
            break;
        }
        bool matched = false;
        for_each_member<T>([&]<class M>() {
            if constexpr (is_stored<T, M>()) {
                if (matched || p.name.size() != M::name.size() || p.name != M::name) return;
                matched = true;
                if (!success) return;
                using U = typename M::Type;
                if constexpr (Union_Body<U>) {
                    success = visit_variant<T, M>(t, true, [&]<class V>() {
                        using VT = typename V::Type;
                        return read_text_value<false>(buffer, offset, V::get(M::get(t)),
                                                      member_indentation + member_level_offset<VT>(), true);
                    });
                } else {
                    success = read_text_value<M::note.is_csv>(buffer, offset, M::get(t),
                                                              member_indentation + member_level_offset<U>(), true);
                }
            }
        });
        if (!matched) {
            kez_log(Kez_Log_Level::ERROR, "Couldn't find property '%' in '%'", p.name, type_name<T>());
            skip_unmatched_property(buffer, offset, member_indentation, p.at_line_end);
        }
    }
    if (!success) kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %", type_name<T>());
    return success;
}

template <bool Force_Csv, class T>
bool read_text_array(std::string_view buffer, int64_t &offset, T &t, int64_t expected_indentation) {
    using E = typename Is_Vector<T>::Element;
    int64_t count = 0;
    if (!get_property_int(buffer, offset, count)) return false;
    const int64_t size = static_cast<int64_t>(buffer.size());
    const int64_t element_indentation = expected_indentation + 1;
    T result;
    // The count is a reservation only: no more elements than the lines left can hold (a value and its line end
    // each), within the reservation budget. Room that no element took is given back at the end, or every nested
    // array with a forged count would keep it.
    if (count > 0)
        result.reserve(static_cast<size_t>(
            std::min({count, (size - offset) / 2, COUNT_RESERVATION_BYTES / int64_t{sizeof(E)}})));
    const size_t reserved = result.capacity();
    auto finish = [&] {
        if (result.size() < reserved) result.shrink_to_fit();
        t = std::move(result);
    };

    if constexpr (Force_Csv && is_simple_type<E>()) {
        const int64_t old_offset = offset;
        const Text_Line line = consume_line(buffer, offset);
        if (line.line.empty()) return true;
        if (get_line_indentation(line.line) != element_indentation) {
            offset = old_offset;
            return true;
        }
        Csv_Input in{buffer, old_offset + static_cast<int64_t>(line.line.size())};
        int64_t column = old_offset + element_indentation;
        bool ok = true;
        while (column < in.line_end) {
            result.emplace_back();
            if (!read_csv_value(in, column, result.back())) {
                ok = false;
                break;
            }
        }
        if (in.line_end > old_offset + static_cast<int64_t>(line.line.size())) {
            int64_t after = in.line_end;
            consume_line(buffer, after);
            offset = after;
        }
        finish();
        return ok;
    } else {
        bool ok = true;
        for (;;) {
            const int64_t old_offset = offset;
            const Text_Line line = consume_line(buffer, offset);
            if (line.line.empty()) break;
            const int64_t n = get_line_indentation(line.line);
            if constexpr (!is_simple_type<E>() || Force_Csv) {
                if (n == expected_indentation && static_cast<int64_t>(line.line.size()) > n &&
                    line.line[static_cast<size_t>(n)] == '-')
                    continue;
            }
            if (n != element_indentation) {
                offset = old_offset;
                break;
            }
            result.emplace_back();
            E &element = result.back();
            if constexpr (Force_Csv) {
                Csv_Input in{buffer, old_offset + static_cast<int64_t>(line.line.size())};
                int64_t column = old_offset + element_indentation;
                ok = read_csv_value(in, column, element);
                if (in.line_end > old_offset + static_cast<int64_t>(line.line.size())) {
                    // A string of the element ran over line ends: go on after the line where it stopped.
                    int64_t after = in.line_end;
                    consume_line(buffer, after);
                    offset = after;
                }
            } else if constexpr (is_simple_type<E>()) {
                offset = old_offset + element_indentation;
                ok = read_text_scalar(buffer, offset, element);
            } else {
                offset = old_offset;
                ok = read_text_value<false>(buffer, offset, element, element_indentation, true);
                if (ok && offset == old_offset) {
                    // A line without a property name: nothing reads it, so pass over it rather than loop on it.
                    result.pop_back();
                    consume_line(buffer, offset);
                }
            }
            if (!ok) break;
        }
        finish();
        return ok;
    }
}

template <bool Force_Csv, class T>
bool read_text_value(std::string_view buffer, int64_t &offset, T &t, int64_t expected_indentation,
                     bool skip_property_name) {
    static_assert(can_serialize_type<T>() && !Union_Body<T>);
    static_assert(!Fixed_Array<T>, "no stored record reads a fixed array from text");
    if (buffer.empty()) return true;
    if (!skip_property_name) {
        const Property_Name p = consume_property_name(buffer, offset);
        if (p.indentation != expected_indentation) {
            kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %, mismatch indentation", text_type_name<T>());
            return false;
        }
    }
    if constexpr (is_text_scalar<T>()) {
        return read_text_scalar(buffer, offset, t);
    } else if constexpr (Array<T>) {
        return read_text_array<Force_Csv>(buffer, offset, t, expected_indentation);
    } else {
        return read_text_record(buffer, offset, t, expected_indentation, skip_property_name);
    }
}

} // namespace dv

// Appends the property text of `t` under `property_name` at nesting level `indentation` (an empty name writes the
// unnamed form of an array element). With Force_Csv an array is written as CSV lines.
template <bool Force_Csv = false, Dv_Serializable T>
void write_text(String_Builder &sb, const T &t, std::string_view property_name, int64_t indentation = 0) {
    dv::write_text_value<Force_Csv>(sb, t, property_name, indentation);
}

// Reads one value of the property text at `offset`. With `skip_property_name` false the value's own name line is
// read first and must stand at `expected_indentation` (its name is not compared). Only what the text names is
// overwritten; an empty buffer reads as true. With Force_Csv an array is read as CSV lines.
template <bool Force_Csv = false, Dv_Serializable T>
bool read_text(std::string_view buffer, int64_t &offset, T &t, int64_t expected_indentation = 0,
               bool skip_property_name = false) {
    return dv::read_text_value<Force_Csv>(buffer, offset, t, expected_indentation, skip_property_name);
}

// Appends the CSV text of `t`: every field followed by ':', no indentation and no line end.
template <Dv_Serializable T>
void write_csv(String_Builder &sb, const T &t) {
    dv::write_csv_value(sb, t);
}

// Reads the CSV text of one value from `buffer` (one line) at `offset`.
template <Dv_Serializable T>
bool read_csv(std::string_view buffer, int64_t &offset, T &t) {
    Csv_Input in{buffer, static_cast<int64_t>(buffer.size())};
    return dv::read_csv_value(in, offset, t);
}
