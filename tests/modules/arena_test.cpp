// The arena: pieces aligned and never moved, memory committed as it fills, heap blocks past the reservation, the
// whole range given back when it ends, and containers living in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Runtime/Arena.h"

namespace {

TEST(Arena, PiecesAreAlignedCommittedOnDemandAndReturnedWhole) {
    const int64_t before = Arena::live_reserved_bytes();
    {
        Arena arena(size_t{64} << 20, 8);
        EXPECT_EQ(size_t{64} << 20, arena.reserved_bytes());
        EXPECT_EQ(before + (int64_t{64} << 20), Arena::live_reserved_bytes());
        EXPECT_EQ(0u, arena.committed_bytes());
        void *a = arena.allocate(3, 1);
        void *b = arena.allocate(5, 1);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 8);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(arena.allocate(1, 64)) % 64);
        EXPECT_GT(arena.committed_bytes(), 0u);
        EXPECT_LT(arena.committed_bytes(), size_t{4} << 20);
        // Filling 10 MiB commits about that much, not the whole range.
        for (int i = 0; i < 10; i++) static_cast<char *>(arena.allocate(1 << 20, 8))[(1 << 20) - 1] = 1;
        EXPECT_GE(arena.committed_bytes(), size_t{10} << 20);
        EXPECT_LT(arena.committed_bytes(), size_t{16} << 20);
        EXPECT_EQ("text", arena.copy("text"));
    }
    EXPECT_EQ(before, Arena::live_reserved_bytes());
}

TEST(Arena, PastTheReservationPiecesComeFromTheHeap) {
    Arena arena(1 << 20, 8);
    char *first = static_cast<char *>(arena.allocate((1 << 20) - 16, 8));
    first[0] = 1;
    char *beyond = static_cast<char *>(arena.allocate(4096, 16));
    ASSERT_NE(nullptr, beyond);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(beyond) % 16);
    beyond[4095] = 2;
    EXPECT_GE(arena.used_bytes(), size_t{1} << 20);
}

TEST(Arena, ContainersLiveInTheArenaAndKeepItWhenMoved) {
    Arena arena(1 << 20, 8);
    Arena_Vector<uint64_t> numbers{Arena_Allocator<uint64_t>(&arena)};
    for (uint64_t i = 0; i < 1000; i++) numbers.push_back(i);
    EXPECT_GE(arena.used_bytes(), 1000 * sizeof(uint64_t));
    Arena_Vector<uint64_t> moved;
    moved = std::move(numbers);
    EXPECT_EQ(&arena, moved.get_allocator().arena());
    EXPECT_EQ(999u, moved.back());
    // Without an arena the heap serves.
    Arena_Vector<std::string> plain;
    plain.push_back(std::string(100, 'x'));
    EXPECT_EQ(nullptr, plain.get_allocator().arena());
}

TEST(Arena, ResetHandsTheRangeOutAgainAndFreesHeapBlocks) {
    Arena arena(1 << 20, 8);
    char *first = static_cast<char *>(arena.allocate(1000, 8));
    arena.allocate(2 << 20, 8);  // past the reservation: a heap block
    const size_t committed = arena.committed_bytes();
    arena.reset();
    EXPECT_EQ(0u, arena.used_bytes());
    EXPECT_EQ(committed, arena.committed_bytes());
    char *again = static_cast<char *>(arena.allocate(1000, 8));
    EXPECT_EQ(first, again);
    again[999] = 1;
}

} // namespace
