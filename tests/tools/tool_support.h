// What the helper programs of the tests share: log lines on standard error, failed assertions counted.
#pragma once

#include <cstdio>
#include <string_view>

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Context.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

// Failed assertions since tool_log_to_stderr; a tool that met one exits with status 1.
inline int tool_assertion_failures = 0;

// Sends every log line to standard error, and prints and counts each failed assertion instead of stopping (and
// without the second's wait for a debugger).
inline void tool_log_to_stderr() {
    debug_set_attach_wait(false);
    context.logger = [](std::string_view message, void *, Log_Info) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    };
    context.assertion_failed = [](std::string_view file, int line, int column, std::string_view message) {
        std::fprintf(stderr, "%s\n", tprint("%:%,% Assert Failed: %", file, line, column, message).c_str());
        tool_assertion_failures++;
        return false;
    };
}
