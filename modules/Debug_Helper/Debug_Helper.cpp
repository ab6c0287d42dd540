#include "Debug_Helper/Debug_Helper.h"

#include <time.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unordered_set>

namespace {

constexpr int ATTACH_POLL_COUNT = 10;
constexpr long ATTACH_POLL_INTERVAL_NS = 100'000'000;

void breakpoint_trap() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#else
    std::raise(SIGTRAP);
#endif
}

// Locations whose one-time break hook has already fired. Only grows; a debugging aid, so it lives beside the hook.
std::unordered_set<std::string> &hit_breakpoints_table() {
    static std::unordered_set<std::string> table;
    return table;
}

// Only a developer's build waits for a debugger: in a release build a failed assertion must never stall a server's
// only thread, whatever a peer made it check.
#ifdef NDEBUG
bool attach_wait_enabled = false;
#else
bool attach_wait_enabled = true;
#endif

} // namespace

void debug_set_attach_wait(bool enabled) { attach_wait_enabled = enabled; }

int64_t debug_tracer_pid_from_status(std::string_view status_text) {
    constexpr std::string_view FIELD = "TracerPid:";
    size_t at = status_text.find(FIELD);
    if (at == std::string_view::npos) return 0;
    size_t i = at + FIELD.size();
    while (i < status_text.size() && (status_text[i] == ' ' || status_text[i] == '\t')) i++;
    int64_t pid = 0;
    while (i < status_text.size() && status_text[i] >= '0' && status_text[i] <= '9') {
        pid = pid * 10 + (status_text[i] - '0');
        if (pid > INT32_MAX) return 0;
        i++;
    }
    return pid;
}

bool is_debugger_present() {
    std::FILE *file = std::fopen("/proc/self/status", "rb");
    if (!file) return false;
    char buffer[4096];
    size_t read = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    return debug_tracer_pid_from_status(std::string_view(buffer, read)) != 0;
}

bool attach_to_debugger() {
    if (is_debugger_present()) return true;
    for (int i = 0; attach_wait_enabled && i < ATTACH_POLL_COUNT; i++) {
        if (is_debugger_present()) break;
        timespec pause = {0, ATTACH_POLL_INTERVAL_NS};
        nanosleep(&pause, nullptr);
    }
    return is_debugger_present();
}

void break_next_line(bool always, const Source_Location &loc) {
    if (!attach_to_debugger()) return;
    if (!always) {
        std::string key = tprint("%:%", loc.file_name(), loc.line());
        hit_breakpoints_table().insert(std::move(key));
    }
    // The stop itself is the trap in the assertion path; nothing more to do on this platform.
}

bool launch_process(std::string_view, uint32_t) { return false; }

void debug_report_assertion(std::string_view file, int line, int column, std::string_view message) {
    if (context.handling_assertion_failure) return;
    context.handling_assertion_failure = true;
    bool should_break;
    if (context.assertion_failed) {
        should_break = context.assertion_failed(file, line, column, message);
    } else {
        std::string text = tprint("%:%,% Assert Failed: %\n", file, line, column, message);
        std::fwrite(text.data(), 1, text.size(), stderr);
        should_break = is_debugger_present();
    }
    context.handling_assertion_failure = false;
    if (should_break) breakpoint_trap();
}

void debug_assertion_failed(const Source_Location &loc, std::string_view message) {
    break_next_line(true, loc);
    debug_plain_assertion_failed(loc, message);
}

void debug_plain_assertion_failed(const Source_Location &loc, std::string_view message) {
    debug_report_assertion(loc.file_name(), static_cast<int>(loc.line()), static_cast<int>(loc.column()), message);
}
