// A ring of N entries held inside the record that overwrites its oldest entry when full.
//
// Readers walk `count` entries starting at slot `first`, wrapping from N - 1 to 0: oldest to newest. `first` is N
// while the ring has held no entry since its creation or last reset; `last` is the newest entry's slot, -1 when
// empty. Before an entry is overwritten, and for every entry held when the ring is reset, `reset_entry` (when set)
// is called on it so that the owner can release what the entry refers to. A ring of N = 0 holds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

template <class T, int64_t N>
struct Circular_Buffer {
    static_assert(N >= 0);

    std::array<T, static_cast<size_t>(N)> buffer{};
    int64_t first = N;
    int64_t last = -1;
    int64_t count = 0;
    void (*reset_entry)(T *entry) = nullptr;

    // Stores `entry` as the newest; returns the slot whose previous entry was overwritten, or -1 when nothing was.
    int64_t add(T entry) {
        if constexpr (N == 0) {
            (void)entry;
            return -1;
        } else {
            int64_t next = last + 1 == N ? 0 : last + 1;
            last = next;
            if (next == first) first = first + 1 == N ? 0 : first + 1;
            else if (first == N) first = 0;
            int64_t overwritten = -1;
            if (count < N) {
                count++;
            } else {
                if (reset_entry) reset_entry(&buffer[static_cast<size_t>(next)]);
                overwritten = next;
            }
            buffer[static_cast<size_t>(next)] = std::move(entry);
            return overwritten;
        }
    }

    // The i-th entry from the oldest (0 <= i < count).
    T &at(int64_t i) { return buffer[static_cast<size_t>((first + i) % N)]; }

    // Hands every entry held to `reset_entry`, oldest first, then empties the ring (the slots keep their values).
    void reset() {
        if constexpr (N > 0) {
            if (reset_entry) {
                for (int64_t i = 0; i < count; i++) reset_entry(&at(i));
            }
        }
        first = N;
        last = -1;
        count = 0;
    }
};
