// Logging entry points shared by every module and component.
//
// A message is formatted by the "%" rules (Format.h), cut at line feeds, and each line is handed with its level to
// the sink that the context carries (`context.logger` with `context.logger_data`). The program installs its sinks
// (console, log file) at start-up; until then the runtime's default sink prints to standard output, or standard
// error for a message flagged as an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "Runtime/Context.h"
#include "Runtime/Format.h"

enum class Kez_Log_Level : uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

std::string_view format_enum_name(Kez_Log_Level level);

// Flags of the runtime's own messages (a file that cannot be opened, ...), in `Log_Info::common_flags`. PROGRESS is
// the one flag a leveled line may carry (`kez_log_progress`): the line tells how the program's own machinery is
// getting on (connecting, syncing, ...), not the result it was asked for, so a console sink may show it apart from
// the results. It changes nothing else about the line: its level is still the one in `user_flags`.
enum Log_Common_Flags : uint32_t {
    LOG_FLAG_ERROR = 1u << 0,
    LOG_FLAG_WARNING = 1u << 1,
    LOG_FLAG_VERBOSE_ONLY = 1u << 2,
    LOG_FLAG_VERY_VERBOSE_ONLY = 1u << 3,
    LOG_FLAG_PROGRESS = 1u << 4,
};

// What a sink receives besides the line: the runtime's flags, and in `user_flags` the `Kez_Log_Level` of a line that
// came through `kez_log` (with LOG_FLAG_PROGRESS as its only common flag when it came through `kez_log_progress`).
struct Log_Info {
    uint32_t common_flags = 0;
    uint32_t user_flags = 0;
};

// The runtime's default sink (see the top of this file).
void runtime_default_logger(std::string_view message, void *data, Log_Info info);

// Hands each line of `message` to the context's sink with `level` (and `common_flags`, 0 or LOG_FLAG_PROGRESS): "a\n"
// is one line "a", "a\n\nb" three lines with an empty one between, "" one empty line. A DEBUG message is dropped
// while the context's log level is 0.
void kez_log_message(Kez_Log_Level level, std::string_view message, uint32_t common_flags = 0);

template <class... Args>
void kez_log(Kez_Log_Level level, std::string_view format, const Args &...args);

// As kez_log, for a line of progress: its lines carry LOG_FLAG_PROGRESS.
template <class... Args>
void kez_log_progress(Kez_Log_Level level, std::string_view format, const Args &...args);

// A runtime message with flags instead of a level, handed to the sink whole.
void runtime_log_message(uint32_t common_flags, std::string_view message);

template <class... Args>
void runtime_log(uint32_t common_flags, std::string_view format, const Args &...args) {
    runtime_log_message(common_flags, tprint(format, args...));
}

namespace log_detail {
// Leases the builder shared by every kez_log call, so that a message costs no allocation once that buffer has grown;
// a message logged while another is being formatted (from inside a sink) uses a builder of its own.
class Builder_Lease {
public:
    Builder_Lease();
    ~Builder_Lease();
    Builder_Lease(const Builder_Lease &) = delete;
    Builder_Lease &operator=(const Builder_Lease &) = delete;
    String_Builder &builder() { return *builder_; }

private:
    String_Builder own_;
    String_Builder *builder_;
};
} // namespace log_detail

namespace log_detail {
template <class... Args>
void log_with_flags(uint32_t common_flags, Kez_Log_Level level, std::string_view format, const Args &...args) {
    if (context.log_level == 0 && level == Kez_Log_Level::DEBUG) return;
    Builder_Lease lease;
    lease.builder().print(format, args...);
    kez_log_message(level, lease.builder().view(), common_flags);
}
} // namespace log_detail

template <class... Args>
void kez_log(Kez_Log_Level level, std::string_view format, const Args &...args) {
    log_detail::log_with_flags(0, level, format, args...);
}

template <class... Args>
void kez_log_progress(Kez_Log_Level level, std::string_view format, const Args &...args) {
    log_detail::log_with_flags(LOG_FLAG_PROGRESS, level, format, args...);
}
