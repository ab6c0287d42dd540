// An arena: memory for a job that allocates many small pieces over its whole life and gives them back at its end,
// all at once.
//
// The arena reserves a range of address space up front and commits memory in it as it fills (pages are made usable
// a step at a time, so only what was handed out costs memory). Pieces never move and are never freed one by one;
// destroying the arena returns the whole range. Should the range ever be full, or the reservation fail, further
// pieces come from heap blocks that the arena owns and frees with it, so an allocation never fails short of the
// heap itself.
//
// Arena_Allocator lets standard containers live in an arena. An allocator without an arena uses the heap, so a
// container of a default-made record works as usual. The allocator moves with its container, so a container moved
// out of one record keeps allocating from the arena its memory came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

class Arena {
public:
    // Reserves `reserve_bytes` of address space (nothing is committed yet). Every piece is aligned to at least
    // `min_alignment`.
    explicit Arena(size_t reserve_bytes, size_t min_alignment = 8);
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // `size` bytes aligned to `alignment` (or the arena's own alignment when larger); never null.
    void *allocate(size_t size, size_t alignment = alignof(std::max_align_t));
    // A copy of `text` in the arena.
    std::string_view copy(std::string_view text);
    // Forgets every piece at once: the reserved range is handed out again from its start (what was committed stays
    // committed, ready for reuse) and the heap blocks are freed. Nothing may use a piece of the arena afterwards.
    void reset();

    size_t reserved_bytes() const { return reserved_; }
    // Bytes of the reserved range made usable so far.
    size_t committed_bytes() const { return committed_; }
    // Bytes handed out so far, alignment padding included, heap blocks too.
    size_t used_bytes() const { return used_ + overflow_bytes_; }
    // Bytes of address space every arena of the process holds reserved right now.
    static int64_t live_reserved_bytes();

private:
    void *allocate_overflow(size_t size, size_t alignment);

    std::byte *base_ = nullptr;  // the reserved range; null when the reservation failed
    size_t reserved_ = 0;
    size_t committed_ = 0;
    size_t used_ = 0;
    size_t min_alignment_ = 8;
    std::vector<std::unique_ptr<std::byte[]>> overflow_;
    size_t overflow_bytes_ = 0;
};

template <class T>
class Arena_Allocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    Arena_Allocator() noexcept = default;
    explicit Arena_Allocator(Arena *arena) noexcept : arena_(arena) {}
    template <class U>
    Arena_Allocator(const Arena_Allocator<U> &other) noexcept : arena_(other.arena()) {}

    T *allocate(size_t count) {
        if (!arena_) return static_cast<T *>(::operator new(count * sizeof(T), std::align_val_t{alignof(T)}));
        return static_cast<T *>(arena_->allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T *pointer, size_t) noexcept {
        if (!arena_) ::operator delete(pointer, std::align_val_t{alignof(T)});
    }
    Arena *arena() const noexcept { return arena_; }

    template <class U>
    friend bool operator==(const Arena_Allocator &a, const Arena_Allocator<U> &b) noexcept {
        return a.arena() == b.arena();
    }

private:
    Arena *arena_ = nullptr;
};

template <class T>
using Arena_Vector = std::vector<T, Arena_Allocator<T>>;
