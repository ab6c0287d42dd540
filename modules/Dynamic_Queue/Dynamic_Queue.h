// A growable first-in, first-out queue whose storage is reused only after it has drained.
//
// The queue holds `last` - `first` + 1 values at the indices `first` to `last` of `entries`; it is empty when
// `last` < `first`. Slots before `first` are not reused until the queue is empty, at which point `first` and `last`
// return to 0 and -1, so the next push writes slot 0 again. The storage doubles (to at least 512 slots) only when
// the back reaches its end; values never move within it.
//
// Values are copied as they are; the queue never releases what a value refers to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

constexpr int64_t DYNAMIC_QUEUE_MIN_GROWTH = 512;

template <class T>
struct Dynamic_Queue {
    int64_t first = 0;
    int64_t last = -1;
    std::vector<T> entries;  // its size is the capacity

    // Sets the storage to `initial_size` slots (new slots value-initialised) and empties the queue.
    void init(int64_t initial_size) {
        entries.resize(static_cast<size_t>(std::max<int64_t>(initial_size, 0)));
        first = 0;
        last = -1;
    }

    // Appends a slot at the back and returns it for the caller to fill.
    T *push() {
        last++;
        int64_t capacity = static_cast<int64_t>(entries.size());
        if (last >= capacity) entries.resize(static_cast<size_t>(std::max(DYNAMIC_QUEUE_MIN_GROWTH, 2 * capacity)));
        return &entries[static_cast<size_t>(last)];
    }

    // Appends `value` at the back and returns the stored copy.
    T *push(const T &value) {
        T *slot = push();
        *slot = value;
        return slot;
    }

    // Takes the oldest value; nothing when the queue is empty.
    std::optional<T> pop() {
        if (last < first) return std::nullopt;
        T value = entries[static_cast<size_t>(first)];
        first++;
        if (first > last) reset();
        return value;
    }

    // Takes up to `quantity` of the oldest values as a view into the storage, valid until the next push (an empty
    // view when the queue is empty).
    std::span<T> pop_noalloc(int64_t quantity) {
        if (last < first || quantity <= 0) return {};
        int64_t n = std::min(quantity, count());
        std::span<T> taken(entries.data() + first, static_cast<size_t>(n));
        first += n;
        if (first > last) reset();
        return taken;
    }

    int64_t count() const { return last - first + 1; }
    int64_t capacity() const { return static_cast<int64_t>(entries.size()); }

    // Empties the queue, keeping the storage.
    void reset() {
        first = 0;
        last = -1;
    }
};
