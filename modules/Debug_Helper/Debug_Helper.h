// Assertions that report and go on.
//
// assert_and_break(condition, format, args...) does nothing when the condition holds. Otherwise it formats the
// message by the "%" rules and hands it, with the source location, to the context's assertion handler, which the
// program installs at start-up (it logs "%:%,% Assert Failed: %" and returns). Execution always goes on after it.
#pragma once

#include <source_location>
#include <string_view>

#include "Runtime/Context.h"
#include "Runtime/Format.h"

void debug_report_assertion(std::string_view file, int line, int column, std::string_view message);

inline std::string debug_assertion_message() { return {}; }
template <class... Args>
std::string debug_assertion_message(std::string_view format, const Args &...args) {
    return tprint(format, args...);
}

#define assert_and_break(condition, ...)                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            const auto kez_assert_location_ = std::source_location::current();                              \
            debug_report_assertion(kez_assert_location_.file_name(), static_cast<int>(kez_assert_location_.line()), \
                                   static_cast<int>(kez_assert_location_.column()),                          \
                                   debug_assertion_message(__VA_ARGS__));                               \
        }                                                                                                    \
    } while (0)
