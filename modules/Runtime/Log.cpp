/*
 * Passes messages to the sink in the current context, so a replaced logger takes effect at the
 * next call. Leveled messages are filtered and split into lines on the way; runtime messages go
 * through whole. The builder lease lets log calls share one buffer.
 */
#include "Runtime/Log.h"

#include <cstdio>

std::string_view format_enum_name(Kez_Log_Level level) {
    switch (level) {
    case Kez_Log_Level::DEBUG: return "DEBUG";
    case Kez_Log_Level::INFO: return "INFO";
    case Kez_Log_Level::WARN: return "WARN";
    case Kez_Log_Level::ERROR: return "ERROR";
    }
    // Reached by a value outside the enumeration; format_value() then prints its number.
    return {};
}

void runtime_default_logger(std::string_view message, void *, Log_Info info) {
    FILE *out = (info.common_flags & LOG_FLAG_ERROR) ? stderr : stdout;
    std::fwrite(message.data(), 1, message.size(), out);
    if (message.empty() || message.back() != '\n') std::fputc('\n', out);
    std::fflush(out);
}

// "a\nb\n" reaches the sink as "a" and "b", with no empty line at the end, while an empty message
// still makes one call.
void kez_log_message(Kez_Log_Level level, std::string_view message, uint32_t common_flags) {
    if (context.log_level == 0 && level == Kez_Log_Level::DEBUG) return;
    Log_Info info;
    info.common_flags = common_flags;
    info.user_flags = static_cast<uint32_t>(level);
    for (;;) {
        size_t newline = message.find('\n');
        if (newline == std::string_view::npos) {
            context.logger(message, context.logger_data, info);
            return;
        }
        context.logger(message.substr(0, newline), context.logger_data, info);
        message.remove_prefix(newline + 1);
        if (message.empty()) return;
    }
}

void runtime_log_message(uint32_t common_flags, std::string_view message) {
    Log_Info info;
    info.common_flags = common_flags;
    context.logger(message, context.logger_data, info);
}

namespace log_detail {

namespace {
String_Builder shared_builder;
bool shared_builder_busy = false;
} // namespace

// The first lease takes the shared builder. One made while that is held falls back to its own, so
// nested formatting cannot overwrite the outer text.
Builder_Lease::Builder_Lease() : builder_(&own_) {
    if (!shared_builder_busy) {
        shared_builder_busy = true;
        shared_builder.clear();
        builder_ = &shared_builder;
    }
}

Builder_Lease::~Builder_Lease() {
    // Only the lease that took the shared builder may free it.
    if (builder_ == &shared_builder) shared_builder_busy = false;
}

} // namespace log_detail
