// The implicit context every procedure runs in: the logging sink, the runtime's verbosity, the per-tick temporary
// storage, the journal that storage-file writes go through, the random state, the assertion handler and the clock.
//
// There is one context for the process (one thread). Code that must run with a different sink or journal for a while
// uses Context_Scope, which restores the previous values when it ends.
#pragma once

#include <cstdint>
#include <string_view>

class Temp_Storage;
struct Journal;
struct Log_Info;

using Logger_Proc = void (*)(std::string_view message, void *data, Log_Info info);
// Reports a failed assertion (source file, line, column, message) and answers whether to stop at a breakpoint trap;
// execution goes on after it in every case.
using Assertion_Failed_Proc = bool (*)(std::string_view file, int line, int column, std::string_view message);

struct Context {
    Logger_Proc logger;
    void *logger_data = nullptr;
    // The runtime's verbosity: normal 0, verbose 1, very verbose 2. At 0, DEBUG messages are dropped.
    int log_level = 0;
    Temp_Storage *temporary_storage;
    // The journal of whoever owns the storage being written (a server or a workspace client), or none.
    Journal *journal = nullptr;
    uint64_t random_state[2] = {0, 0};
    Assertion_Failed_Proc assertion_failed = nullptr;
    // Set while a failed assertion is being reported, so that one raised by the handler or a sink is not reported.
    bool handling_assertion_failure = false;
    // A clock that tests can set (see Int128.h): while set, timestamp_now() reads clock_wall and monotonic_seconds()
    // reads clock_monotonic instead of the system's clocks. Nothing in the program sets it.
    bool clock_is_set = false;
    int64_t clock_wall_low = 0, clock_wall_high = 0;
    double clock_monotonic = 0;
};

extern Context context;

// Saves the whole context and restores it on destruction; change the fields you need after constructing it.
class Context_Scope {
public:
    Context_Scope() : saved_(context) {}
    ~Context_Scope() { context = saved_; }
    Context_Scope(const Context_Scope &) = delete;
    Context_Scope &operator=(const Context_Scope &) = delete;

private:
    Context saved_;
};

// The process's per-tick temporary storage (what context.temporary_storage points to unless changed).
Temp_Storage &process_temporary_storage();
