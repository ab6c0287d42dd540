// ASCII case helpers for the words the program matches without regard to case (command words, dv notes, tool
// names). Only A-Z and a-z fold; every other byte, UTF-8 included, compares as itself. Paths and names that need
// Unicode folding use the case-insensitive keys of modules/Utf8 instead.
#pragma once

#include <string>
#include <string_view>

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
    std::string lower(s);
    for (char &c : lower) c = ascii_lower(c);
    return lower;
}

constexpr bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}
