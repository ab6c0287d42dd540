// 128-bit integers and the system's time stamp.
//
// S128 and U128 are two 64-bit words, `low` first: their memory image is the little-endian 16-byte integer, which is
// how they are stored and sent. Arithmetic wraps like the machine's.
//
// Timestamp128 is a signed count of femtoseconds since 1969-07-20 20:17:39 UTC (Unix time + 14,182,941 s, times
// 10^15). The invalid time has the high word 0x8000000000000000 and the low word 0.
#pragma once

#include <compare>
#include <cstdint>

struct S128 {
    uint64_t low = 0;
    int64_t high = 0;

    static S128 from(__int128 v) { return {static_cast<uint64_t>(v), static_cast<int64_t>(v >> 64)}; }
    __int128 value() const { return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(high)) << 64) | low); }

    friend bool operator==(const S128 &, const S128 &) = default;
    friend std::strong_ordering operator<=>(const S128 &a, const S128 &b) { return a.value() <=> b.value(); }
    friend S128 operator+(S128 a, S128 b) { return from(static_cast<__int128>(static_cast<unsigned __int128>(a.value()) + static_cast<unsigned __int128>(b.value()))); }
    friend S128 operator-(S128 a, S128 b) { return from(static_cast<__int128>(static_cast<unsigned __int128>(a.value()) - static_cast<unsigned __int128>(b.value()))); }
    friend S128 operator*(S128 a, S128 b) { return from(static_cast<__int128>(static_cast<unsigned __int128>(a.value()) * static_cast<unsigned __int128>(b.value()))); }
    friend S128 operator/(S128 a, S128 b) { return from(a.value() / b.value()); }
};
static_assert(sizeof(S128) == 16 && alignof(S128) == 8);

struct U128 {
    uint64_t low = 0;
    uint64_t high = 0;

    static U128 from(unsigned __int128 v) { return {static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)}; }
    unsigned __int128 value() const { return (static_cast<unsigned __int128>(high) << 64) | low; }

    friend bool operator==(const U128 &, const U128 &) = default;
    friend std::strong_ordering operator<=>(const U128 &a, const U128 &b) { return a.value() <=> b.value(); }
    friend U128 operator+(U128 a, U128 b) { return from(a.value() + b.value()); }
    friend U128 operator-(U128 a, U128 b) { return from(a.value() - b.value()); }
    friend U128 operator*(U128 a, U128 b) { return from(a.value() * b.value()); }
    friend U128 operator/(U128 a, U128 b) { return from(a.value() / b.value()); }
};
static_assert(sizeof(U128) == 16 && alignof(U128) == 8);

// A distinct type over S128: same image, its own meaning.
struct Timestamp128 {
    uint64_t low = 0;
    int64_t high = 0;

    S128 s128() const { return {low, high}; }
    static Timestamp128 from(S128 v) { return {v.low, v.high}; }
    bool is_valid() const { return !(high == INT64_MIN && low == 0); }

    friend bool operator==(const Timestamp128 &, const Timestamp128 &) = default;
    friend std::strong_ordering operator<=>(const Timestamp128 &a, const Timestamp128 &b) { return a.s128() <=> b.s128(); }
};
static_assert(sizeof(Timestamp128) == 16 && alignof(Timestamp128) == 8);

constexpr Timestamp128 TIMESTAMP128_INVALID = {0, INT64_MIN};
constexpr int64_t TIMESTAMP128_UNIX_OFFSET_SECONDS = 14'182'941;
constexpr int64_t FEMTOSECONDS_PER_SECOND = 1'000'000'000'000'000;

Timestamp128 timestamp_from_unix(int64_t seconds, int64_t nanoseconds = 0);
// Unix seconds and the nanoseconds within that second (floor division; valid times only).
void timestamp_to_unix(Timestamp128 t, int64_t *seconds, int64_t *nanoseconds);
// The wall clock (CLOCK_REALTIME).
Timestamp128 timestamp_now();
// Adds a number of seconds (may be negative or fractional to the femtosecond's resolution of a double).
Timestamp128 timestamp_add_seconds(Timestamp128 t, double seconds);
// Seconds from a to b (b - a), as a double.
double timestamp_seconds_between(Timestamp128 a, Timestamp128 b);

// Seconds on the monotonic clock since the process first asked for it.
double monotonic_seconds();

// Every wall-clock and monotonic read of the program goes through timestamp_now() and monotonic_seconds(), so a test
// can set the time: after clock_set(), both return the set values until clock_advance() moves them on together or
// clock_release() hands them back to the system.
void clock_set(Timestamp128 wall, double monotonic = 0);
// The same, except that both clocks then run on from the set values as the system's monotonic clock does (loops that
// wait for a deadline still reach it), and clock_advance() still jumps them.
void clock_set_running(Timestamp128 wall, double monotonic = 0);
void clock_advance(double seconds);
void clock_release();
