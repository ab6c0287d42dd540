// Byte rings: all-or-nothing writes, sticky peeks, consumption, wrapping through the continuous buffer and the
// contiguous free space at the write position.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Kez_Network.h"
#include "log_capture.h"

namespace {

std::vector<uint8_t> bytes_from(uint8_t first, size_t count) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> as_vector(std::span<const uint8_t> view) { return {view.begin(), view.end()}; }

// A ring of `capacity` bytes holding `held` bytes that start at `cursor` (values 0, 1, 2, ... in ring order).
Kez_Network_Buffer ring_with(int64_t capacity, int64_t cursor, int64_t held) {
    Kez_Network_Buffer ring = kez_network_buffer_alloc(capacity);
    ring.cursor = cursor;
    for (int64_t i = 0; i < held; i++)
        ring.buffer[static_cast<size_t>((cursor + i) % capacity)] = static_cast<uint8_t>(i);
    ring.length = held;
    return ring;
}

TEST(NetworkBuffer, WriteIsAllOrNothing) {
    Kez_Network_Buffer ring = kez_network_buffer_alloc(16);
    EXPECT_TRUE(kez_network_buffer_write(&ring, bytes_from(0, 10)));
    std::vector<uint8_t> scratch(16);
    kez_network_buffer_read(&ring, 6, scratch);  // cursor 6, 4 held: the next write wraps

    EXPECT_FALSE(kez_network_buffer_write(&ring, bytes_from(100, 13)));
    EXPECT_EQ(ring.length, 4);
    EXPECT_EQ(ring.cursor, 6);

    ASSERT_TRUE(kez_network_buffer_write(&ring, bytes_from(100, 12)));  // exactly the free space
    EXPECT_EQ(ring.length, 16);
    EXPECT_FALSE(kez_network_buffer_write(&ring, bytes_from(0, 1)));
    std::vector<uint8_t> expected = {6, 7, 8, 9};
    std::vector<uint8_t> tail = bytes_from(100, 12);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(as_vector(kez_network_buffer_read(&ring, 16, scratch)), expected);
    EXPECT_EQ(ring.cursor, 0);
}

TEST(NetworkBuffer, PeekOnEmptyRingLeavesNothingPending) {
    Kez_Network_Buffer ring = kez_network_buffer_alloc(16);
    std::vector<uint8_t> scratch(16);
    EXPECT_TRUE(kez_network_buffer_peek(&ring, 4, scratch).empty());
    EXPECT_EQ(ring.pending_consume, 0);

    kez_network_buffer_write(&ring, bytes_from(0, 3));
    EXPECT_EQ(as_vector(kez_network_buffer_peek(&ring, 10, scratch)), bytes_from(0, 3));  // more than held
    EXPECT_EQ(ring.pending_consume, 3);
}

TEST(NetworkBuffer, UnconsumedPeekIsStickyUntilConsumedOrCleared) {
    Kez_Network_Buffer ring = kez_network_buffer_alloc(64);
    std::vector<uint8_t> scratch(64);
    kez_network_buffer_write(&ring, bytes_from(0, 5));
    std::span<const uint8_t> first = kez_network_buffer_peek(&ring, 4, scratch);

    kez_network_buffer_write(&ring, bytes_from(50, 20));  // more bytes arrive
    std::span<const uint8_t> again = kez_network_buffer_peek(&ring, 20, scratch);
    EXPECT_EQ(again.data(), first.data());
    EXPECT_EQ(as_vector(again), bytes_from(0, 4));

    // A partial consume leaves the rest of that peek, and nothing more.
    kez_network_buffer_consume(&ring, 0);
    EXPECT_EQ(ring.pending_consume, 4);
    kez_network_buffer_consume(&ring, 3);
    EXPECT_EQ(as_vector(kez_network_buffer_peek(&ring, 20, scratch)), std::vector<uint8_t>{3});

    kez_network_buffer_clear_pending_consume(&ring);
    EXPECT_EQ(ring.pending_consume, 0);
    EXPECT_EQ(kez_network_buffer_peek(&ring, 100, scratch).size(), 22u);
}

TEST(NetworkBuffer, ConsumingTheLastByteReturnsTheCursorToZero) {
    Kez_Network_Buffer ring = ring_with(16, 13, 2);
    std::vector<uint8_t> scratch(16);
    kez_network_buffer_peek(&ring, 1, scratch);
    kez_network_buffer_consume(&ring, 1);
    EXPECT_EQ(ring.cursor, 14);
    kez_network_buffer_peek(&ring, 1, scratch);
    kez_network_buffer_consume(&ring, 1);
    EXPECT_EQ(ring.cursor, 0);
    EXPECT_EQ(ring.length, 0);
}

TEST(NetworkBuffer, PeekAcrossTheEndComesThroughTheContinuousBuffer) {
    Kez_Network_Buffer ring = ring_with(16, 12, 9);  // 4 bytes before the end, 5 after the start
    std::vector<uint8_t> scratch(16);
    std::span<const uint8_t> view = kez_network_buffer_peek(&ring, 9, scratch);
    EXPECT_EQ(view.data(), scratch.data());
    EXPECT_EQ(as_vector(view), bytes_from(0, 9));
    kez_network_buffer_consume(&ring, 9);
    EXPECT_EQ(ring.cursor, 0);

    // A piece that ends exactly at the storage's end is handed out in place.
    Kez_Network_Buffer exact = ring_with(16, 12, 4);
    EXPECT_EQ(kez_network_buffer_peek(&exact, 4, scratch).data(), exact.buffer.get() + 12);
}

TEST(NetworkBuffer, CallerErrorsAreAssertedAndChangeNothing) {
    Log_Capture capture;
    Kez_Network_Buffer ring = ring_with(16, 12, 9);
    std::vector<uint8_t> small(4);
    EXPECT_TRUE(kez_network_buffer_peek(&ring, 9, small).empty());  // wraps, larger than the continuous buffer
    EXPECT_EQ(ring.pending_consume, 0);

    std::vector<uint8_t> scratch(16);
    kez_network_buffer_peek(&ring, 2, scratch);
    kez_network_buffer_consume(&ring, 3);  // more than was peeked
    EXPECT_EQ(ring.length, 9);
    EXPECT_TRUE(kez_network_buffer_read(&ring, 1, scratch).empty());  // a peek is pending
    kez_network_buffer_clear_pending_consume(&ring);
    EXPECT_TRUE(kez_network_buffer_read(&ring, 10, scratch).empty());  // more than held
    kez_network_buffer_use(&ring, 8);  // beyond the contiguous free space (7)
    EXPECT_EQ(ring.length, 9);
    EXPECT_EQ(capture.assertions(), 5);
}

TEST(NetworkBuffer, UseCountsBytesWrittenInPlace) {
    Kez_Network_Buffer ring = ring_with(16, 10, 4);
    std::span<uint8_t> place = kez_network_buffer_get_available_continuous(&ring);
    ASSERT_EQ(place.size(), 2u);
    place[0] = 0xaa;
    place[1] = 0xbb;
    kez_network_buffer_use(&ring, 2);
    std::vector<uint8_t> scratch(16);
    EXPECT_EQ(as_vector(kez_network_buffer_read(&ring, 6, scratch)), (std::vector<uint8_t>{0, 1, 2, 3, 0xaa, 0xbb}));
}

TEST(NetworkBuffer, ContiguousFreeSpaceAtTheWritePosition) {
    constexpr int64_t C = 1024;
    struct Case {
        int64_t cursor, length, expected_offset, expected_count;
    };
    const Case cases[] = {
        {0, 0, 0, C},                   // empty
        {C - 10, 5, C - 5, 5},          // up to the storage's end
        {C - 10, 20, 10, C - 20},       // wrapped: up to the cursor
        {C - 100, 100, 0, C - 100},     // cursor + length = C: from the start up to the cursor
        {100, 50, 150, C - 150},        // free bytes before the cursor are not part of it
        {0, C, 0, 0},                   // full
    };
    for (const Case &c : cases) {
        Kez_Network_Buffer ring = kez_network_buffer_alloc(C);
        ring.cursor = c.cursor;
        ring.length = c.length;
        std::span<uint8_t> place = kez_network_buffer_get_available_continuous(&ring);
        EXPECT_EQ(place.data() - ring.buffer.get(), c.expected_offset) << c.cursor << " " << c.length;
        EXPECT_EQ(static_cast<int64_t>(place.size()), c.expected_count) << c.cursor << " " << c.length;
    }
}

TEST(NetworkBuffer, FreeZeroesEveryMemberAndMoveEmptiesTheSource) {
    Kez_Network_Buffer ring = ring_with(16, 3, 5);
    ring.pending_consume = 2;
    Kez_Network_Buffer moved = std::move(ring);
    EXPECT_EQ(ring.buffer, nullptr);
    EXPECT_EQ(ring.capacity + ring.cursor + ring.length + ring.pending_consume, 0);
    EXPECT_EQ(moved.length, 5);
    kez_network_buffer_free(&moved);
    EXPECT_EQ(moved.buffer, nullptr);
    EXPECT_EQ(moved.capacity + moved.cursor + moved.length + moved.pending_consume, 0);
}

} // namespace

// A connection's rings grow once its peer has logged in: what they hold, a pending peek and the running counts stay.
TEST(NetworkBuffer, GrowKeepsHeldBytesInOrderAndAPendingPeek) {
    struct Case {
        const char *name;
        int64_t cursor, held, peeked;
    };
    const Case cases[] = {
        {"empty", 5, 0, 0},
        {"not wrapped", 2, 10, 0},
        {"wrapped", 12, 10, 0},
        {"wrapped, a peek pending", 12, 10, 7},
        {"full", 9, 16, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kez_Network_Buffer ring = ring_with(16, c.cursor, c.held);
        ring.bytes_added = 1000;
        ring.bytes_taken = 900;
        std::vector<uint8_t> scratch(16);
        if (c.peeked > 0) {
            ASSERT_EQ(kez_network_buffer_peek(&ring, c.peeked, scratch).size(), size_t(c.peeked));
        }

        kez_network_buffer_grow(&ring, 64);
        EXPECT_EQ(ring.capacity, 64);
        EXPECT_EQ(ring.cursor, 0);
        EXPECT_EQ(ring.length, c.held);
        EXPECT_EQ(ring.pending_consume, c.peeked);
        EXPECT_EQ(ring.bytes_added, 1000);
        EXPECT_EQ(ring.bytes_taken, 900);
        EXPECT_EQ(as_vector(kez_network_buffer_peek(&ring, c.held, scratch)),
                  bytes_from(0, static_cast<size_t>(c.peeked > 0 ? c.peeked : c.held)));
        // The space freed by the growth is contiguous at the write position.
        EXPECT_EQ(kez_network_buffer_get_available_continuous(&ring).size(), size_t(64 - c.held));
        kez_network_buffer_grow(&ring, 32);  // smaller: nothing changes
        EXPECT_EQ(ring.capacity, 64);
    }
}
