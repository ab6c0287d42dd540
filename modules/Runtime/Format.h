// The "%" formatter and the string builder every log line, path and printed value goes through.
//
// Format rules:
//   "%"   inserts the next argument (the first one to begin with);
//   "%N"  (N a decimal number >= 1) inserts argument N (counted from 1) and makes N + 1 the next;
//   "%0"  inserts the next argument; it lets a placeholder stand right before another one ("%0%" is two arguments);
//   "%%"  is a literal percent sign.
// A placeholder without a matching argument inserts nothing.
//
// Default printing of values: integers in decimal; bools as "true"/"false"; floats in fixed point with six decimals,
// trailing zeros removed (and the point when nothing is left after it), "Inf"/"NaN" with a leading "-" when the sign
// bit is set; strings as their bytes; enumerations by the name that an ADL-visible `format_enum_name(E)` returns when
// there is one, else by their number. Other types print through an ADL-visible `format_append(String_Builder&, const T&)`.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

struct String_Builder {
    std::string buffer;

    void append(std::string_view s) { buffer.append(s); }
    void append(char c) { buffer.push_back(c); }
    void append_bytes(const void *data, size_t count) { buffer.append(static_cast<const char *>(data), count); }
    size_t size() const { return buffer.size(); }
    void clear() { buffer.clear(); }
    std::string_view view() const { return buffer; }
    std::string take() { return std::move(buffer); }

    // Appends `format` filled with `args` by the rules above.
    template <class... Args>
    void print(std::string_view format, const Args &...args);
};

void format_append_integer(String_Builder &sb, int64_t value);
void format_append_unsigned(String_Builder &sb, uint64_t value);
// Fixed point, six decimals, trailing zeros removed; see the rules at the top of this file.
void format_append_float(String_Builder &sb, double value);

template <class T>
void format_value(String_Builder &sb, const T &value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        sb.append(value ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (std::is_same_v<U, char>) {
        sb.append(value);
    } else if constexpr (std::is_enum_v<U>) {
        if constexpr (requires { format_enum_name(value); }) {
            std::string_view name = format_enum_name(value);
            if (!name.empty()) {
                sb.append(name);
                return;
            }
        }
        using Base = std::underlying_type_t<U>;
        if constexpr (std::is_signed_v<Base>) format_append_integer(sb, static_cast<int64_t>(value));
        else format_append_unsigned(sb, static_cast<uint64_t>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        format_append_integer(sb, value);
    } else if constexpr (std::is_integral_v<U>) {
        format_append_unsigned(sb, value);
    } else if constexpr (std::is_floating_point_v<U>) {
        format_append_float(sb, static_cast<double>(value));
    } else if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>) {
        if (value) sb.append(std::string_view(value));  // a null C string prints nothing
    } else if constexpr (std::is_convertible_v<const U &, std::string_view>) {
        sb.append(std::string_view(value));
    } else {
        format_append(sb, value);
    }
}

namespace format_detail {

using Append_Fn = void (*)(String_Builder &, const void *);

struct Arg {
    const void *value;
    Append_Fn append;
};

template <class T>
void append_erased(String_Builder &sb, const void *value) {
    format_value(sb, *static_cast<const T *>(value));
}

void print_erased(String_Builder &sb, std::string_view format, const Arg *args, size_t count);

} // namespace format_detail

template <class... Args>
void String_Builder::print(std::string_view format, const Args &...args) {
    if constexpr (sizeof...(Args) == 0) {
        format_detail::print_erased(*this, format, nullptr, 0);
    } else {
        const format_detail::Arg erased[] = {{&args, &format_detail::append_erased<Args>}...};
        format_detail::print_erased(*this, format, erased, sizeof...(Args));
    }
}

// Formats into a new string. The "_tprint" procedures of the program return their text this way: an owned string,
// which lives as long as the caller keeps it.
template <class... Args>
std::string tprint(std::string_view format, const Args &...args) {
    String_Builder sb;
    sb.print(format, args...);
    return sb.take();
}
