// Where in the source a call was written: the file's path, the line and the column.
//
// Source_Location::current(), used as a default argument, gives the caller's location, as std::source_location does.
// It stands in for std::source_location because clang 14 with libstdc++ 12 (the fuzzing build) has no
// std::source_location; g++ takes the standard one underneath, so its locations are exactly the standard's. A
// default-constructed location has an empty file path and line and column 0.
#pragma once

#include <cstdint>

#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif

class Source_Location {
public:
    constexpr Source_Location() = default;

#if __has_builtin(__builtin_COLUMN)
    static constexpr Source_Location current(const char *file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                             uint32_t column = __builtin_COLUMN()) noexcept {
        return Source_Location(file, line, column);
    }
#else
    static constexpr Source_Location current(std::source_location at = std::source_location::current()) noexcept {
        return Source_Location(at.file_name(), at.line(), at.column());
    }
#endif

    constexpr const char *file_name() const noexcept { return file_; }
    constexpr uint32_t line() const noexcept { return line_; }
    constexpr uint32_t column() const noexcept { return column_; }

private:
    constexpr Source_Location(const char *file, uint32_t line, uint32_t column) noexcept
        : file_(file), line_(line), column_(column) {}

    const char *file_ = "";
    uint32_t line_ = 0;
    uint32_t column_ = 0;
};
