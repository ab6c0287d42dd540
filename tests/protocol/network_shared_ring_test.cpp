// Byte rings shared by a producer and a consumer on two threads: every byte arrives once, in order, through many
// wraps and rewinds, whichever side writes whole frames in place and whichever takes pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Kez_Network.h"
#include "test_support.h"

namespace {

// The stream both sides agree on: frames of 8 to 307 bytes, each its size (4 bytes), its number (4 bytes), then
// bytes that depend on both.
struct Shared_Ring_Stream {
    uint32_t seed = 12345;

    uint32_t next_size() {
        seed = seed * 1103515245u + 12345u;
        return 8 + (seed >> 16) % 300;
    }
    static uint8_t byte_of(uint32_t frame, uint32_t at) { return static_cast<uint8_t>(frame * 31 + at * 7); }
    static void fill(std::span<uint8_t> place, uint32_t frame) {
        const uint32_t size = static_cast<uint32_t>(place.size());
        std::memcpy(place.data(), &size, 4);
        std::memcpy(place.data() + 4, &frame, 4);
        for (uint32_t at = 8; at < size; at++) place[at] = byte_of(frame, at);
    }
};

// A ring small enough to wrap every few frames, shared as a pumped socket shares its rings.
struct Shared_Ring {
    std::mutex lock;
    Kez_Network_Buffer ring = kez_network_buffer_alloc(4096);
    std::atomic<bool> gave_up = false;  // the consumer met a wrong byte: the producer stops too
    Shared_Ring() { ring.lock = &lock; }
};

// Producer like the tick's frame layer: each frame encoded in place in the contiguous free space, then counted in.
void produce_frames_in_place(Shared_Ring *shared, uint32_t frames) {
    Kez_Network_Buffer *ring = &shared->ring;
    Shared_Ring_Stream stream;
    for (uint32_t frame = 0; frame < frames; frame++) {
        const uint32_t size = stream.next_size();
        std::span<uint8_t> place;
        while ((place = kez_network_buffer_get_available_continuous(ring)).size() < size) {
            if (shared->gave_up) return;
            std::this_thread::yield();
        }
        Shared_Ring_Stream::fill(place.first(size), frame);
        kez_network_buffer_use(ring, size);
    }
}

// Producer like the pump's receive: the stream's bytes in pieces of any size, wherever the free space lets them go.
void produce_pieces(Shared_Ring *shared, uint32_t frames) {
    Kez_Network_Buffer *ring = &shared->ring;
    Shared_Ring_Stream stream;
    std::vector<uint8_t> bytes;
    for (uint32_t frame = 0; frame < frames; frame++) {
        const size_t at = bytes.size();
        bytes.resize(at + stream.next_size());
        Shared_Ring_Stream::fill(std::span<uint8_t>(bytes).subspan(at), frame);
    }
    uint32_t piece = 1;
    for (size_t sent = 0; sent < bytes.size();) {
        std::span<uint8_t> place = kez_network_buffer_get_available_continuous(ring);
        piece = piece * 7 % 1021 + 1;
        const size_t count = std::min({place.size(), bytes.size() - sent, static_cast<size_t>(piece)});
        if (count == 0) {
            if (shared->gave_up) return;
            std::this_thread::yield();
            continue;
        }
        std::memcpy(place.data(), bytes.data() + sent, count);
        kez_network_buffer_use(ring, static_cast<int64_t>(count));
        sent += count;
    }
}

// Consumer like the frame layer: reads a frame's size without consuming, then peeks the whole frame, checks it and
// consumes it. Returns the frames that were whole and in order.
uint32_t consume_frames(Shared_Ring *shared, uint32_t frames) {
    Kez_Network_Buffer *ring = &shared->ring;
    std::vector<uint8_t> continuous(KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE);
    Shared_Ring_Stream stream;
    for (uint32_t frame = 0; frame < frames; frame++) {
        const uint32_t size = stream.next_size();
        while (ring->length < size) std::this_thread::yield();
        kez_network_buffer_clear_pending_consume(ring);
        uint32_t size_field = 0;
        std::memcpy(&size_field, kez_network_buffer_peek(ring, 4, continuous).data(), 4);
        kez_network_buffer_clear_pending_consume(ring);
        std::span<const uint8_t> view = kez_network_buffer_peek(ring, size_field, continuous);
        std::vector<uint8_t> expected(size);
        Shared_Ring_Stream::fill(expected, frame);
        if (!std::equal(view.begin(), view.end(), expected.begin(), expected.end())) {
            shared->gave_up = true;
            return frame;
        }
        kez_network_buffer_consume(ring, size_field);
    }
    return frames;
}

// Consumer like the pump's send: pieces of up to 509 bytes, every third one left pending once (a write that would
// block) and taken again, which must give back the same bytes. Returns the bytes that matched the stream.
int64_t consume_pieces(Shared_Ring *shared, uint32_t frames) {
    Kez_Network_Buffer *ring = &shared->ring;
    std::vector<uint8_t> continuous(KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE);
    Shared_Ring_Stream stream;
    std::vector<uint8_t> expected;
    for (uint32_t frame = 0; frame < frames; frame++) {
        const size_t at = expected.size();
        expected.resize(at + stream.next_size());
        Shared_Ring_Stream::fill(std::span<uint8_t>(expected).subspan(at), frame);
    }
    int64_t taken = 0;
    for (int64_t turn = 0; taken < static_cast<int64_t>(expected.size()); turn++) {
        std::span<const uint8_t> piece = kez_network_buffer_peek(ring, 509, continuous);
        if (piece.empty()) {
            std::this_thread::yield();
            continue;
        }
        if (turn % 3 == 0) {
            std::vector<uint8_t> first(piece.begin(), piece.end());
            piece = kez_network_buffer_peek(ring, 509, continuous);
            if (!std::equal(piece.begin(), piece.end(), first.begin(), first.end())) break;
        }
        if (!std::equal(piece.begin(), piece.end(), expected.begin() + taken)) break;
        kez_network_buffer_consume(ring, static_cast<int64_t>(piece.size()));
        taken += static_cast<int64_t>(piece.size());
    }
    if (taken < static_cast<int64_t>(expected.size())) shared->gave_up = true;
    return taken;
}

TEST(SharedRing, FramesWrittenInPlaceLeaveInOrderAsPieces) {
    const uint32_t frames = static_cast<uint32_t>(test_size(40'000, 2'000'000));
    Shared_Ring shared;
    int64_t expected_bytes = 0;
    Shared_Ring_Stream sizes;
    for (uint32_t frame = 0; frame < frames; frame++) expected_bytes += sizes.next_size();

    int64_t taken = 0;
    std::thread consumer([&] { taken = consume_pieces(&shared, frames); });
    produce_frames_in_place(&shared, frames);
    consumer.join();
    EXPECT_EQ(taken, expected_bytes);
    EXPECT_EQ(shared.ring.length, 0);
    EXPECT_EQ(shared.ring.bytes_added, expected_bytes);
    EXPECT_EQ(shared.ring.bytes_taken, expected_bytes);
}

TEST(SharedRing, PiecesWrittenAnywhereArriveAsWholeFramesInOrder) {
    const uint32_t frames = static_cast<uint32_t>(test_size(40'000, 2'000'000));
    Shared_Ring shared;
    uint32_t whole = 0;
    std::thread consumer([&] { whole = consume_frames(&shared, frames); });
    produce_pieces(&shared, frames);
    consumer.join();
    EXPECT_EQ(whole, frames);
    EXPECT_EQ(shared.ring.length, 0);
}

} // namespace
