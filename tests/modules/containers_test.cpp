// The containers: slot array with handles, the queues, the ring of recent entries and the string cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Circular_Buffer/Circular_Buffer.h"
#include "Dynamic_Queue/Dynamic_Queue.h"
#include "Flat_Array/Flat_Array.h"
#include "Queue/Queue.h"
#include "Runtime/Context.h"
#include "String_Cache/String_Cache.h"

namespace {

// The tests pass an empty id and read the real one back from the record that add returns, so the
// array fills in this member itself.
struct Record {
    Flat_Array_Locator id;
    std::string name;  // long enough to live on the heap, so a bad move shows under the sanitizer
};

std::string long_name(int i) { return "record number " + std::to_string(i) + " with a name past the small buffer"; }

int failed_assertions = 0;
// Stands in for the context's assertion handler so that a test can count failures. The counter
// outlives a test, so it is zeroed before use.
bool count_assertion(std::string_view, int, int, std::string_view) {
    failed_assertions++;
    return false;
}

} // namespace

// A locator pairs a slot index with a generation that starts at 1. Reusing slot 0 turns {0, 1}
// into {0, 2}, so the old handle no longer matches although the slot is occupied again.
TEST(Flat_Array, StaleHandlesAreRejectedAfterRemoveAndReuse) {
    Flat_Array<Record> array;
    ASSERT_TRUE(array.init(8));
    Flat_Array_Locator first = array.add({{}, "a"})->id;
    EXPECT_EQ(first, (Flat_Array_Locator{0, 1}));

    EXPECT_TRUE(array.remove_by_locator(first));
    // A second removal must fail without lowering the count again.
    EXPECT_FALSE(array.remove_by_locator(first));
    EXPECT_EQ(array.get(first), nullptr);

    Flat_Array_Locator second = array.add({{}, "b"})->id;
    EXPECT_EQ(second, (Flat_Array_Locator{0, 2}));
    EXPECT_EQ(array.get(first), nullptr);
    EXPECT_FALSE(array.remove_by_locator(first));
    ASSERT_NE(array.get(second), nullptr);
    EXPECT_EQ(array.get(second)->name, "b");
    EXPECT_EQ(array.count(), 1);
}

// Slots are freed in the order 3, 1 but handed out as 1, 3, and only then is the untouched slot 5
// used: the index decides, not the time of removal.
TEST(Flat_Array, FreedSlotsAreReusedLowestFirst) {
    Flat_Array<Record> array;
    ASSERT_TRUE(array.init(8));
    std::vector<Flat_Array_Locator> ids;
    for (int i = 0; i < 5; i++) ids.push_back(array.add({{}, long_name(i)})->id);
    EXPECT_TRUE(array.remove_by_locator(ids[3]));
    EXPECT_TRUE(array.remove_by_locator(ids[1]));
    EXPECT_EQ(array.count(), 3);

    std::vector<int64_t> slots;
    for (int i = 0; i < 3; i++) slots.push_back(array.add({{}, "new"})->id.index);
    EXPECT_EQ(slots, (std::vector<int64_t>{1, 3, 5}));
    EXPECT_EQ(array.count(), 6);
    EXPECT_EQ(array.get(ids[1]), nullptr);
    // Slot 1 is in its second generation now, so {1, 2} finds the new record while ids[1], which
    // is {1, 1}, does not.
    EXPECT_EQ(array.get({1, 2})->name, "new");
    EXPECT_EQ(array.get(ids[4])->name, long_name(4));
}

TEST(Flat_Array, DefaultAndOutOfRangeLocators) {
    Flat_Array<Record> array;
    ASSERT_TRUE(array.init(4));
    array.add({{}, "a"});
    Flat_Array_Locator none;
    EXPECT_FALSE(is_valid(none));
    EXPECT_EQ(none, Flat_Array_Locator{});
    EXPECT_EQ(array.get(none), nullptr);

    // Puts the context back when the test ends, so the counting handler does not leak into later
    // tests.
    Context_Scope scope;
    context.assertion_failed = count_assertion;
    failed_assertions = 0;
    EXPECT_FALSE(array.remove_by_locator(none));
    // Removing the default locator is a quiet no.
    EXPECT_EQ(failed_assertions, 0);
    EXPECT_EQ(array.get({7, 1}), nullptr);
    // Index 7 lies outside the 4 slots. Looking it up just gives null, but removing it also raises
    // one assertion.
    EXPECT_FALSE(array.remove_by_locator({7, 1}));
    EXPECT_EQ(failed_assertions, 1);
    EXPECT_EQ(array.count(), 1);
}

TEST(Flat_Array, GrowthKeepsSlotsAndHandles) {
    struct Case {
        const char *name;
        int64_t pool_size;  // a small address range forces the move to a larger one
        int records;
    };
    // Both cases start at 2 slots and must grow. In the second, 300 records cannot fit in 4096
    // bytes, since the string in a record alone takes more than 13 bytes.
    for (const Case &c : {Case{"in place", FLAT_ARRAY_POOL_STEP, 9}, Case{"moved to a new range", 4096, 300}}) {
        SCOPED_TRACE(c.name);
        Flat_Array<Record> array;
        array.pool_size = c.pool_size;
        ASSERT_TRUE(array.init(2));
        std::vector<Flat_Array_Locator> ids;
        for (int i = 0; i < c.records; i++) {
            Record *added = array.add({{}, long_name(i)});
            ASSERT_NE(added, nullptr);
            ids.push_back(added->id);
            EXPECT_EQ(added->id, (Flat_Array_Locator{i, 1}));
        }
        EXPECT_GE(array.allocated, c.records);
        // A power of two has a single bit set, so this gives 0. Nine records, for example, need 2,
        // 4, 8, then 16 slots.
        EXPECT_EQ(array.allocated & (array.allocated - 1), 0) << "doubles from 2";
        // Records are looked up again by handle, because a pointer returned by add may be stale
        // once the array has moved.
        for (int i = 0; i < c.records; i++) ASSERT_EQ(array.get(ids[static_cast<size_t>(i)])->name, long_name(i));
    }
}

TEST(Flat_Array, UninitialisedArrayStillAccepts) {
    Flat_Array<Record> array;
    EXPECT_EQ(array.add({{}, "a"})->id, (Flat_Array_Locator{0, 1}));
    EXPECT_EQ(array.add({{}, "b"})->id, (Flat_Array_Locator{1, 1}));
    EXPECT_EQ(array.count(), 2);
}

// No init is called: the first push allocates 512 entries, and the 513th doubles that to 1024
// without disturbing the order.
TEST(Dynamic_Queue, GrowsFromEmptyAndDoubles) {
    Dynamic_Queue<uint32_t> q;
    q.push(1u);
    EXPECT_EQ(q.capacity(), 512);
    for (uint32_t i = 2; i <= 512; i++) q.push(i);
    EXPECT_EQ(q.capacity(), 512);
    q.push(513u);
    EXPECT_EQ(q.capacity(), 1024);
    EXPECT_EQ(q.count(), 513);
    EXPECT_EQ(q.pop(), 1u);
}

TEST(Dynamic_Queue, PopsInOrderAndRestartsAtSlotZeroWhenDrained) {
    Dynamic_Queue<uint32_t> q;
    q.init(512);
    for (uint32_t v : {3u, 5u, 7u}) q.push(v);
    EXPECT_EQ(q.pop(), 3u);
    EXPECT_EQ(q.pop(), 5u);
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.pop(), 7u);
    // Taking the last entry rewinds both indices, with last = -1 meaning empty. The next push
    // therefore lands in slot 0 instead of behind the used slots.
    EXPECT_EQ(q.first, 0);
    EXPECT_EQ(q.last, -1);
    EXPECT_EQ(q.pop(), std::nullopt);
    // push returns the address of the new entry; without an argument it adds an entry for the
    // caller to fill through that pointer.
    EXPECT_EQ(q.push(9u), &q.entries[0]);
    *q.push() = 11;
    EXPECT_EQ(q.pop(), 9u);
    EXPECT_EQ(q.pop(), 11u);
}

TEST(Dynamic_Queue, PopNoallocTakesBatches) {
    struct Case {
        int64_t quantity;
        std::vector<uint32_t> taken;
        int64_t left;
    };
    // A request is cut to what is queued: 10 out of 4 takes 4 and leaves 0, while 0 takes nothing.
    for (const Case &c : {Case{10, {1, 2, 3, 4}, 0}, Case{2, {1, 2}, 2}, Case{0, {}, 4}}) {
        SCOPED_TRACE(c.quantity);
        Dynamic_Queue<uint32_t> q;
        for (uint32_t v : {1u, 2u, 3u, 4u}) q.push(v);
        std::span<uint32_t> view = q.pop_noalloc(c.quantity);
        // The view is copied into a vector before the queue is changed again.
        EXPECT_EQ(std::vector<uint32_t>(view.begin(), view.end()), c.taken);
        EXPECT_EQ(q.count(), c.left);
    }
    Dynamic_Queue<uint32_t> empty;
    std::span<uint32_t> none = empty.pop_noalloc(5);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.data(), nullptr);
}

// Unlike Dynamic_Queue, this ring has a fixed capacity: a push on a full one returns null and
// stores nothing.
TEST(Queue, FullRingRefusesAndWraps) {
    Queue<int> q;
    q.init(256);
    for (int i = 0; i < 256; i++) ASSERT_NE(q.push(i), nullptr);
    EXPECT_TRUE(q.is_full());
    EXPECT_EQ(q.push(999), nullptr);
    EXPECT_EQ(q.count, 256);
    EXPECT_EQ(*q.get_first(), 0);

    q.pop();
    // The pop freed slot 0, so the write position wraps from 255 to it. The queue then holds 1 to
    // 256, with the newest entry in the lowest slot.
    EXPECT_EQ(q.push(256), &q.entries[0]);
    std::vector<int> drained;
    // get_first returns null once the queue is empty, which ends the loop.
    while (int *first = q.get_first()) {
        drained.push_back(*first);
        q.pop();
    }
    ASSERT_EQ(drained.size(), 256u);
    for (int i = 0; i < 256; i++) EXPECT_EQ(drained[static_cast<size_t>(i)], i + 1);
    // Popping an empty queue must not take the count below 0.
    q.pop();
    EXPECT_EQ(q.count, 0);

    q.deinit();
    EXPECT_EQ(q.capacity(), 0);
    EXPECT_EQ(q.push(1), nullptr);
}

TEST(Queue, GetFirstFollowsPops) {
    Queue<char> q;
    q.init(4);
    q.push('A');
    q.push('B');
    EXPECT_EQ(*q.get_first(), 'A');
    q.pop();
    EXPECT_EQ(*q.get_first(), 'B');
    q.reset();
    EXPECT_EQ(q.get_first(), nullptr);
}

TEST(Queue, GrowKeepsTheOrderOfAWrappedRingAndOnlyGrows) {
    Queue<std::string> q;
    q.init(4);
    for (std::string s : {"a", "b", "c", "d"}) q.push(std::move(s));
    q.pop();
    q.pop();
    q.push("e");  // wrapped: slots hold e, -, c, d
    // Growing has to unroll the ring: c, d and e move from slots 2, 3 and 0 to 0, 1 and 2. Keeping
    // the old slots would leave a gap between d and e.
    q.grow(8);
    EXPECT_EQ(q.capacity(), 8);
    EXPECT_EQ(q.first, 0);
    ASSERT_EQ(q.count, 3);
    EXPECT_EQ(q.at(0), "c");
    EXPECT_EQ(q.at(1), "d");
    EXPECT_EQ(q.at(2), "e");
    // Five more entries on top of three fill the 8 slots exactly.
    for (std::string s : {"f", "g", "h", "i", "j"}) ASSERT_NE(q.push(std::move(s)), nullptr);
    EXPECT_TRUE(q.is_full());
    q.grow(4);  // smaller: nothing changes
    EXPECT_EQ(q.capacity(), 8);
    EXPECT_EQ(*q.get_first(), "c");
}

namespace {
// Filled by the callback below and shared by the ring tests, which clear it before they count.
std::vector<int> reset_calls;
void record_reset(int *entry) { reset_calls.push_back(*entry); }
} // namespace

TEST(Circular_Buffer, OverwritesOldestWhenFull) {
    auto ring = std::make_unique<Circular_Buffer<int, 2048>>();
    ring->reset_entry = record_reset;
    reset_calls.clear();
    // An empty ring has first equal to its capacity, an index no entry can have; the first add
    // sets it to 0.
    EXPECT_EQ(ring->first, 2048);
    for (int i = 0; i < 2048; i++) {
        // -1 says that no older entry was overwritten.
        ASSERT_EQ(ring->add(i), -1);
        if (i == 0) {
            EXPECT_EQ(ring->first, 0);
        }
    }
    EXPECT_EQ(ring->count, 2048);
    EXPECT_EQ(ring->first, 0);
    EXPECT_EQ(ring->last, 2047);
    EXPECT_TRUE(reset_calls.empty());

    // The 2049th entry replaces the oldest in slot 0, and add returns that slot. The callback
    // records 0, not 2048, so it runs before the new value is stored.
    EXPECT_EQ(ring->add(2048), 0);
    EXPECT_EQ(reset_calls, std::vector<int>{0});
    EXPECT_EQ(ring->buffer[0], 2048);
    EXPECT_EQ(ring->first, 1);
    // at counts from the oldest entry: position 0 is slot 1, and position 2047 wraps round to slot
    // 0.
    EXPECT_EQ(ring->at(0), 1);
    EXPECT_EQ(ring->at(2047), 2048);
}

TEST(Circular_Buffer, ResetHandsEntriesOldestFirst) {
    Circular_Buffer<int, 3> ring;
    ring.reset_entry = record_reset;
    reset_calls.clear();
    ring.reset();
    EXPECT_TRUE(reset_calls.empty());

    // Adding 4 and 5 evicts 1 and 2, leaving 4, 5, 3 in the slots. The reset must start at slot 2
    // to report 3, 4, 5.
    for (int i = 1; i <= 5; i++) ring.add(i);  // wraps: holds 3, 4, 5
    EXPECT_EQ(reset_calls, (std::vector<int>{1, 2}));
    reset_calls.clear();
    ring.reset();
    EXPECT_EQ(reset_calls, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(ring.first, 3);
    EXPECT_EQ(ring.last, -1);
    EXPECT_EQ(ring.count, 0);

    // With no room at all, add stores nothing and also returns -1, so that result alone does not
    // prove an entry was kept.
    Circular_Buffer<int, 0> none;
    EXPECT_EQ(none.add(1), -1);
    EXPECT_EQ(none.count, 0);
}

TEST(String_Cache, InternsOneCopyPerTextWithCounts) {
    String_Cache sc;
    string_cache_init(&sc, 4096);
    // Two strings with equal text but separate storage: equal pointers from the cache then show
    // that it compares text and hands out its own copy.
    std::string a = "src/Readme.md", b = "src/Readme.md";
    std::string_view first = string_cache_get(&sc, a);
    std::string_view second = string_cache_get(&sc, b);
    EXPECT_EQ(first.data(), second.data());
    EXPECT_NE(first.data(), a.data());
    EXPECT_EQ(first.data()[first.size()], '\0');
    EXPECT_EQ(sc.cache.at(first).ref_count, 2);

    // Release goes by text too, so the caller's own string serves as well as the interned view.
    string_cache_release(&sc, a);
    EXPECT_EQ(sc.cache.at(first).ref_count, 1);
    EXPECT_EQ(sc.num_entries_zero_refs, 0);
    // At 0 references the entry stays in the cache and is only counted as unreferenced. The next
    // get revives the same copy and lowers that counter.
    string_cache_release(&sc, first);
    EXPECT_EQ(sc.cache.at(first).ref_count, 0);
    EXPECT_EQ(sc.num_entries_zero_refs, 1);

    EXPECT_EQ(string_cache_get(&sc, b).data(), first.data());
    EXPECT_EQ(sc.cache.at(first).ref_count, 1);
    EXPECT_EQ(sc.num_entries_zero_refs, 0);

    // Lookup is case-sensitive, so this is a second entry.
    EXPECT_NE(string_cache_get(&sc, "src/readme.md").data(), first.data());
    EXPECT_EQ(sc.cache.size(), 2u);
    string_cache_deinit(&sc);
    EXPECT_TRUE(sc.cache.empty());
}

TEST(String_Cache, EmptyUnknownAndOverflowingTextsChangeNothingElse) {
    String_Cache sc;
    string_cache_init(&sc, 10);
    size_t buckets = sc.cache.bucket_count();
    // A second init on a live cache is ignored, even when it asks for far more room.
    string_cache_init(&sc, 100000);
    EXPECT_EQ(sc.cache.bucket_count(), buckets);

    std::string_view empty = string_cache_get(&sc, "");
    EXPECT_TRUE(empty.empty());
    // Empty text is not interned: the result has a null pointer, so it must not be used as a C
    // string.
    EXPECT_EQ(empty.data(), nullptr);
    string_cache_release(&sc, "");
    string_cache_release(&sc, "never interned");
    EXPECT_TRUE(sc.cache.empty());

    std::string_view kept = string_cache_get(&sc, "kept");
    string_cache_release(&sc, "kept");
    // The count stops at 0 instead of wrapping, and the entry is not counted as unreferenced
    // twice.
    string_cache_release(&sc, "kept");  // already 0
    EXPECT_EQ(sc.cache.at(kept).ref_count, 0);
    EXPECT_EQ(sc.num_entries_zero_refs, 1);

    // The count sticks at 65535, the 16-bit maximum. Wrapping would have left 70000 - 65536 =
    // 4464, and later releases could reach 0 while holders remain.
    for (int i = 0; i < 70000; i++) string_cache_get(&sc, "busy");
    EXPECT_EQ(sc.cache.at("busy").ref_count, 65535);
    EXPECT_EQ(sc.cache.at(kept).ref_count, 0);
}
