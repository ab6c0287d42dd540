/*
 * Converts between Unix time and femtosecond stamps, and serves both clocks of the program. Each
 * read first checks context.clock_is_set: a set clock answers from the values in the context, plus
 * the time elapsed since it was started if it is running. That running state is kept here rather
 * than in the context, so a Context_Scope does not restore it.
 */
#include "Runtime/Int128.h"

#include "Runtime/Context.h"

#include <time.h>

Timestamp128 timestamp_from_unix(int64_t seconds, int64_t nanoseconds) {
    // Widened before multiplying, since present-day seconds times 10^15 do not fit 64 bits. Unix
    // time 0 becomes 14,182,941 * 10^15.
    __int128 fs = (static_cast<__int128>(seconds) + TIMESTAMP128_UNIX_OFFSET_SECONDS) * FEMTOSECONDS_PER_SECOND +
                  static_cast<__int128>(nanoseconds) * 1'000'000;
    return Timestamp128::from(S128::from(fs));
}

void timestamp_to_unix(Timestamp128 t, int64_t *seconds, int64_t *nanoseconds) {
    __int128 fs = t.s128().value();
    __int128 s = fs / FEMTOSECONDS_PER_SECOND;
    __int128 rest = fs % FEMTOSECONDS_PER_SECOND;
    // Division truncates toward zero, so times before the epoch need a step down: -1 fs gives s =
    // 0 and rest = -1, corrected to s = -1 and rest = 10^15 - 1.
    if (rest < 0) {
        rest += FEMTOSECONDS_PER_SECOND;
        s -= 1;
    }
    *seconds = static_cast<int64_t>(s - TIMESTAMP128_UNIX_OFFSET_SECONDS);
    *nanoseconds = static_cast<int64_t>(rest / 1'000'000);
}

namespace {

// A set clock that runs: the system's monotonic seconds when it was set.
bool clock_is_running = false;
double clock_running_since = 0;

double system_monotonic_seconds() {
    // Initialised on the first call, before `now` is read, so results count up from about zero.
    static timespec start = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    }();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Seconds a running set clock has moved on by itself.
double clock_running_elapsed() { return clock_is_running ? system_monotonic_seconds() - clock_running_since : 0; }

} // namespace

Timestamp128 timestamp_now() {
    if (context.clock_is_set)
        return timestamp_add_seconds(
            Timestamp128{static_cast<uint64_t>(context.clock_wall_low), context.clock_wall_high},
            clock_running_elapsed());
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return timestamp_from_unix(ts.tv_sec, ts.tv_nsec);
}

Timestamp128 timestamp_add_seconds(Timestamp128 t, double seconds) {
    __int128 delta = static_cast<__int128>(seconds * 1e15);
    return Timestamp128::from(S128::from(t.s128().value() + delta));
}

double timestamp_seconds_between(Timestamp128 a, Timestamp128 b) {
    __int128 d = b.s128().value() - a.s128().value();
    return static_cast<double>(d) / 1e15;
}

double monotonic_seconds() {
    if (context.clock_is_set) return context.clock_monotonic + clock_running_elapsed();
    return system_monotonic_seconds();
}

void clock_set(Timestamp128 wall, double monotonic) {
    clock_is_running = false;
    context.clock_is_set = true;
    context.clock_wall_low = static_cast<int64_t>(wall.low);
    context.clock_wall_high = wall.high;
    context.clock_monotonic = monotonic;
}

// Moves the base values only, so on a running clock the jump adds to the elapsed time: started at
// 100, advanced by 10, it reads 113 after 3 real seconds.
void clock_advance(double seconds) {
    Timestamp128 wall = timestamp_add_seconds(
        Timestamp128{static_cast<uint64_t>(context.clock_wall_low), context.clock_wall_high}, seconds);
    context.clock_wall_low = static_cast<int64_t>(wall.low);
    context.clock_wall_high = wall.high;
    context.clock_monotonic += seconds;
}

void clock_set_running(Timestamp128 wall, double monotonic) {
    // Must come first, as clock_set() clears the running flag.
    clock_set(wall, monotonic);
    clock_is_running = true;
    clock_running_since = system_monotonic_seconds();
}

void clock_release() {
    context.clock_is_set = false;
    clock_is_running = false;
}
