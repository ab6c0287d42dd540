// A slot array: records of one type in the slots of one contiguous array, named by handles instead of pointers.
//
// A handle (`Flat_Array_Locator`) is a slot number and the generation of the record it was made for. Every record
// stored in a slot raises the slot's generation by one, so a handle to a removed record, or to a slot that now holds
// another record, no longer resolves: code that keeps handles in lists and tables detects stale ones instead of
// reaching a wrong record.
//
// Invariants:
//   - 0 <= used slots (`entries_count`) <= `allocated`; slots below `entries_count` have held a record at least once;
//   - live records = `allocated` - `num_available`;
//   - every slot below `index_may_be_available` holds a live record;
//   - a live slot's element `id` is (its slot number, its generation).
//
// The element type begins with its own locator, the member `id`, which the array writes whenever it stores a record.
// Removed slots are reused by later additions; the array never shrinks or compacts, so a live record keeps its slot
// for its whole life. The storage lies at the start of one reserved address range (pages are committed only when
// touched), so growth doubles the array in place while the range has room; only when the range is exhausted are the
// records moved to a larger range. A pointer from `add` or `get` is therefore usable only until the next `add` or
// the removal of that record; keep a locator for anything longer.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"

#if defined(__SANITIZE_ADDRESS__)
#define FLAT_ARRAY_ANNOUNCE_TO_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLAT_ARRAY_ANNOUNCE_TO_LSAN 1
#endif
#endif
#ifdef FLAT_ARRAY_ANNOUNCE_TO_LSAN
#include <sanitizer/lsan_interface.h>
#endif

struct Flat_Array_Locator {
    int64_t index = -1;  // slot number from 0; -1 names no slot
    uint32_t generation = 0;

    friend bool operator==(const Flat_Array_Locator &, const Flat_Array_Locator &) = default;
};

// True when the locator names a slot at all; it says nothing about the slot's record.
inline bool is_valid(Flat_Array_Locator locator) { return locator.index >= 0; }

// A record of one locator, for types that only need to be named.
struct Entity {
    Flat_Array_Locator locator;
};

constexpr int64_t FLAT_ARRAY_POOL_STEP = 268'435'456;  // 256 MiB of address space
constexpr int64_t FLAT_ARRAY_PAGE_SIZE = 4'096;

template <class T>
class Flat_Array {
public:
    struct Entry {
        bool is_valid = false;
        T element{};
    };

    Flat_Array() = default;
    ~Flat_Array() { release_pool(); }
    Flat_Array(const Flat_Array &) = delete;
    Flat_Array &operator=(const Flat_Array &) = delete;
    Flat_Array(Flat_Array &&other) noexcept { take(other); }
    Flat_Array &operator=(Flat_Array &&other) noexcept {
        if (this != &other) {
            release_pool();
            take(other);
        }
        return *this;
    }

    // Reserves the address range and makes room for `count` free slots (a count below 1 is taken as 1, since the
    // capacity doubles from it). The range is `address_range` bytes when that is larger than the slots need and can
    // be had, else the slots' size rounded up to whole steps of `pool_size`. False when no range can be reserved; the
    // array is then left empty. An array that already holds storage is emptied first.
    bool init(int64_t count, int64_t address_range = 0) {
        if (count < 1) count = 1;
        release_pool();
        int64_t needed = count * static_cast<int64_t>(sizeof(Entry));
        Pool pool;
        if (address_range > needed) {
            pool = reserve(address_range);
            if (pool.base) pool_size = address_range;
        }
        if (!pool.base) {
            while (pool_size < needed) pool_size += FLAT_ARRAY_POOL_STEP;
            pool = reserve(pool_size);
        }
        if (!pool.base) return false;
        pool_ = pool;
        entries_count_ = 0;
        allocated = count;
        num_available = count;
        index_may_be_available = 0;
        announce_slots(true);
        return true;
    }

    // Stores a copy of `element` in a free slot, setting its `id` to the new handle; returns the stored record, or
    // null when the storage could not grow (the records already stored stay intact).
    T *add(T element) {
        int64_t slot = -1;
        if (num_available > 0) {
            for (int64_t i = index_may_be_available; i < entries_count_; i++) {
                if (!entry_at(i).is_valid) {
                    slot = i;
                    break;
                }
            }
        }
        if (slot < 0) {
            if (entries_count_ == allocated && !grow()) return nullptr;
            slot = entries_count_;
            // A slot past the used ones has never held a record: generation 0, as if zero-filled.
            ::new (static_cast<void *>(&entry_at(slot))) Entry{};
            entry_at(slot).element.id.generation = 0;
            entries_count_++;
        }
        Entry &entry = entry_at(slot);
        uint32_t generation = entry.element.id.generation + 1;
        entry.is_valid = true;
        entry.element = std::move(element);
        entry.element.id = {slot, generation};
        num_available--;
        index_may_be_available = slot + 1;
        return &entry.element;
    }

    // The live record that `locator` names, or null (no such slot, a free slot, or another generation).
    T *get(Flat_Array_Locator locator) {
        if (locator.index < 0 || locator.index >= entries_count_) return nullptr;
        Entry &entry = entry_at(locator.index);
        if (!entry.is_valid || entry.element.id.generation != locator.generation) return nullptr;
        return &entry.element;
    }
    const T *get(Flat_Array_Locator locator) const { return const_cast<Flat_Array *>(this)->get(locator); }

    // Removes the record that `locator` names; false when it was not live (stale handles are expected and raise
    // nothing; an index past the used slots is a caller's error and fails an assertion).
    bool remove_by_locator(Flat_Array_Locator locator) {
        assert_and_break(locator.index < entries_count_, "Flat_Array locator index % past the % used slots",
                         locator.index, entries_count_);
        if (locator.index < 0 || locator.index >= entries_count_) return false;
        Entry &entry = entry_at(locator.index);
        if (!entry.is_valid || entry.element.id.generation != locator.generation) return false;
        entry.is_valid = false;
        // The slot keeps its generation; the record's own resources go now rather than at the slot's next reuse.
        Flat_Array_Locator id = entry.element.id;
        entry.element = T{};
        entry.element.id = id;
        if (locator.index < index_may_be_available) index_may_be_available = locator.index;
        num_available++;
        return true;
    }

    // Number of live records.
    int64_t count() const { return allocated - num_available; }

    // The used slots, live or free, for walks that visit every record (skip entries whose `is_valid` is false).
    int64_t entries_count() const { return entries_count_; }
    Entry &entry_at(int64_t i) { return static_cast<Entry *>(pool_.base)[i]; }
    const Entry &entry_at(int64_t i) const { return static_cast<const Entry *>(pool_.base)[i]; }

    int64_t allocated = 0;
    int64_t num_available = 0;
    int64_t index_may_be_available = 0;
    int64_t pool_size = FLAT_ARRAY_POOL_STEP;

private:
    struct Pool {
        void *base = nullptr;
        size_t bytes = 0;
    };
    Pool pool_;
    int64_t entries_count_ = 0;

    static size_t round_to_pages(int64_t bytes) {
        return static_cast<size_t>((bytes + FLAT_ARRAY_PAGE_SIZE - 1) / FLAT_ARRAY_PAGE_SIZE * FLAT_ARRAY_PAGE_SIZE);
    }

    static Pool reserve(int64_t bytes) {
        size_t size = round_to_pages(bytes);
        void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return {};
        return {base, size};
    }

    // Doubles `allocated`: in place while the reserved range has room, else into a new, larger range.
    bool grow() {
        if (!pool_.base && !init(1)) return false;
        if (entries_count_ < allocated) return true;
        announce_slots(false);
        int64_t doubled = allocated * 2;
        int64_t needed = doubled * static_cast<int64_t>(sizeof(Entry));
        if (needed > static_cast<int64_t>(pool_.bytes)) {
            int64_t new_size = pool_size;
            while (new_size < needed) new_size *= 2;
            Pool bigger = reserve(new_size);
            if (!bigger.base) {
                announce_slots(true);
                return false;
            }
            Entry *from = static_cast<Entry *>(pool_.base);
            Entry *to = static_cast<Entry *>(bigger.base);
            for (int64_t i = 0; i < entries_count_; i++) {
                ::new (static_cast<void *>(&to[i])) Entry(std::move(from[i]));
                from[i].~Entry();
            }
            munmap(pool_.base, pool_.bytes);
            pool_ = bigger;
            pool_size = new_size;
        }
        num_available += doubled - allocated;
        allocated = doubled;
        announce_slots(true);
        return true;
    }

    // The leak checker does not look into mapped ranges: the slots are announced to it as a root region, so that
    // what the records own is not reported lost while the array lives (a program may leave it in place at exit).
    void announce_slots([[maybe_unused]] bool on) {
#ifdef FLAT_ARRAY_ANNOUNCE_TO_LSAN
        if (!pool_.base || allocated <= 0) return;
        const size_t bytes = static_cast<size_t>(allocated) * sizeof(Entry);
        if (on)
            __lsan_register_root_region(pool_.base, bytes);
        else
            __lsan_unregister_root_region(pool_.base, bytes);
#endif
    }

    void release_pool() {
        if (!pool_.base) return;
        announce_slots(false);
        for (int64_t i = 0; i < entries_count_; i++) entry_at(i).~Entry();
        munmap(pool_.base, pool_.bytes);
        pool_ = {};
        entries_count_ = 0;
        allocated = 0;
        num_available = 0;
        index_may_be_available = 0;
    }

    void take(Flat_Array &other) {
        pool_ = std::exchange(other.pool_, {});
        entries_count_ = std::exchange(other.entries_count_, 0);
        allocated = std::exchange(other.allocated, 0);
        num_available = std::exchange(other.num_available, 0);
        index_may_be_available = std::exchange(other.index_may_be_available, 0);
        pool_size = other.pool_size;
    }
};
