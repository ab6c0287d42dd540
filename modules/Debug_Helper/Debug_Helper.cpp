#include "Debug_Helper/Debug_Helper.h"

#include <cstdio>

void debug_report_assertion(std::string_view file, int line, int column, std::string_view message) {
    if (context.assertion_failed) {
        context.assertion_failed(file, line, column, message);
        return;
    }
    std::string text = tprint("%:%,% Assert Failed: %\n", file, line, column, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
}
