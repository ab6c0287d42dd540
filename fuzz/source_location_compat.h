// A stand-in for std::source_location where the compiler cannot build the standard one: libstdc++ 12 builds it on
// __builtin_source_location, which clang has only from version 15, so clang 14 (Debian's, used for the fuzz build)
// sees no std::source_location at all. Force-included by the fuzz build; a compiler that has the builtin gets the
// standard library's own class and nothing from here.
#pragma once

#if defined(__has_builtin) && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {

struct source_location {
    static constexpr source_location current(const char *file = __builtin_FILE(),
                                             const char *function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location at;
        at.file_ = file;
        at.function_ = function;
        at.line_ = line;
        at.column_ = column;
        return at;
    }
    constexpr source_location() noexcept = default;
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return column_; }
    constexpr const char *file_name() const noexcept { return file_; }
    constexpr const char *function_name() const noexcept { return function_; }

private:
    const char *file_ = "";
    const char *function_ = "";
    uint_least32_t line_ = 0;
    uint_least32_t column_ = 0;
};

} // namespace std
#endif
