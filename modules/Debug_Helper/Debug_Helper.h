// Assertions that report and go on, and the aids that let a developer stop in a debugger at a failed one.
//
// assert_and_break(condition, format, args...) does nothing when the condition holds. Otherwise it calls the break
// hook (which, in a debug build only, gives a debugger about one second to attach: ten checks 100 ms apart; a release
// build, NDEBUG, never waits), formats the message by the "%" rules and hands it, with the source location, to the
// context's assertion handler. The handler that the program installs at start-up logs "%:%,% Assert Failed: %" and
// answers whether a debugger traces the process; only then a breakpoint trap is executed, which the debugger
// receives. Execution goes on after the assertion in every case.
//
// A failure raised while another one is being reported (by the handler or by a log sink) is not reported and never
// traps. "A debugger traces the process" means the TracerPid field of /proc/self/status is not 0.
//
// assert_plain(condition, format, args...) is the runtime's own plain assertion: the same report and trap, without
// the break hook, so a failed one costs no wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Debug_Helper/Source_Location.h"
#include "Runtime/Context.h"
#include "Runtime/Format.h"

// Steps after the break hook: report through the context's handler (unless a report is already running) and trap
// when the handler asks for it.
void debug_report_assertion(std::string_view file, int line, int column, std::string_view message);
// The failure path of assert_plain: report and trap, without the break hook.
void debug_plain_assertion_failed(const Source_Location &loc, std::string_view message);
// The whole failure path of assert_and_break: break hook, report, trap.
void debug_assertion_failed(const Source_Location &loc, std::string_view message);

// The developer's break hook: waits for a debugger (attach_to_debugger); with `always` false it acts once per
// source location (file and line) for the life of the process.
void break_next_line(bool always, const Source_Location &loc = Source_Location::current());
// True when a debugger traces the process, after polling for one up to ten times, 100 ms apart while the wait is on.
bool attach_to_debugger();
// The wait is on in a debug build and off in a release build (NDEBUG). Test suites switch it off so that failure
// paths run at full speed; the checks stay.
void debug_set_attach_wait(bool enabled);
// True when a debugger traces the process, without waiting.
bool is_debugger_present();
// Starting a debugger from the program is not supported on this platform: always false, does nothing.
bool launch_process(std::string_view command, uint32_t sleep_after_launch_ms);

// The tracer's process id from the text of a process status file; 0 when the field is absent or unreadable.
int64_t debug_tracer_pid_from_status(std::string_view status_text);

inline std::string debug_assertion_message() { return {}; }
template <class... Args>
std::string debug_assertion_message(std::string_view format, const Args &...args) {
    return tprint(format, args...);
}

#define assert_and_break(condition, ...)                                                                   \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            debug_assertion_failed(Source_Location::current(), debug_assertion_message(__VA_ARGS__));      \
        }                                                                                                  \
    } while (0)

#define assert_plain(condition, ...)                                                                       \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            debug_plain_assertion_failed(Source_Location::current(), debug_assertion_message(__VA_ARGS__)); \
        }                                                                                                  \
    } while (0)
