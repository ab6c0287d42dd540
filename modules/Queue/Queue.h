// A first-in, first-out ring of fixed capacity.
//
// Elements occupy `count` slots starting at `first`, wrapping from the last slot to slot 0. The slots are allocated
// once by `init`; a push into a full ring stores nothing. Elements are copied or moved in and used in place; the ring
// never releases what an element refers to (the owner resets an element before dropping it).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

template <class T>
struct Queue {
    int64_t first = 0;
    int64_t count = 0;
    std::vector<T> entries;  // its size is the capacity

    // Allocates `size` value-initialised slots and empties the ring.
    void init(int64_t size) {
        std::vector<T>().swap(entries);
        entries.resize(static_cast<size_t>(size > 0 ? size : 0));
        first = 0;
        count = 0;
    }

    // Moves the elements, oldest first, into `size` slots from slot 0 on; nothing when `size` is not above the
    // capacity. Pointers to elements are no longer valid afterwards.
    void grow(int64_t size) {
        if (size <= capacity()) return;
        std::vector<T> grown(static_cast<size_t>(size));
        for (int64_t i = 0; i < count; i++) grown[static_cast<size_t>(i)] = std::move(at(i));
        entries.swap(grown);
        first = 0;
    }

    // Frees the slots; every field returns to 0.
    void deinit() {
        std::vector<T>().swap(entries);
        first = 0;
        count = 0;
    }

    int64_t capacity() const { return static_cast<int64_t>(entries.size()); }
    bool is_full() const { return count == capacity(); }

    // Stores a copy of `element` at the back and returns it, or null when the ring is full.
    T *push(const T &element) {
        if (is_full()) return nullptr;
        T *slot = &entries[static_cast<size_t>((first + count) % capacity())];
        *slot = element;
        count++;
        return slot;
    }

    // The same for an element that can only be moved in (a full ring leaves `element` as it was).
    T *push(T &&element) {
        if (is_full()) return nullptr;
        T *slot = &entries[static_cast<size_t>((first + count) % capacity())];
        *slot = std::move(element);
        count++;
        return slot;
    }

    // The oldest element, or null when the ring is empty.
    T *get_first() { return count > 0 ? &entries[static_cast<size_t>(first)] : nullptr; }

    // The i-th element from the oldest (0 <= i < count).
    T &at(int64_t i) { return entries[static_cast<size_t>((first + i) % capacity())]; }

    // Drops the oldest element (nothing when empty).
    void pop() {
        if (count <= 0) return;
        count--;
        first = (first + 1) % capacity();
    }

    void reset() {
        count = 0;
        first = 0;
    }
};
