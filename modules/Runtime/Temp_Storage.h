// Per-tick scratch storage: a bump allocator whose memory is handed back all at once.
//
// The tick loop takes a mark at the start of every tick and releases back to it at the end, so whatever a tick
// allocated here is gone by the next one; storage taken before the loop's first mark lives for the whole run.
// Memory comes from one fixed first block and, when that is full, from overflow pages that are freed on release.
// Returned memory is 16-byte aligned and never moves while it is live. Not thread-safe (the program has one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class Temp_Storage {
public:
    struct Mark {
        size_t occupied = 0;        // position in the first block
        size_t overflow_pages = 0;  // number of overflow pages that existed
        size_t last_page_occupied = 0;  // position in the last of them
    };

    explicit Temp_Storage(size_t block_size = 1 << 20);

    // Returns `size` bytes of scratch memory (never null; a request larger than the block gets a page of its own).
    void *allocate(size_t size);
    // Copies `text` into scratch memory and returns a view of the copy.
    std::string_view copy(std::string_view text);

    Mark mark() const { return {occupied_, overflow_.size(), overflow_.empty() ? 0 : overflow_.back().occupied}; }
    // Frees every overflow page taken after the mark and resets the first block to the marked position.
    void release(Mark mark);
    // Release everything.
    void reset() { release({}); }

    // Most bytes that were in use at one time since this storage was created.
    int64_t high_water_mark() const { return high_water_; }
    int64_t bytes_in_use() const;

private:
    size_t block_size_;
    std::unique_ptr<std::byte[]> block_;
    size_t occupied_ = 0;
    struct Page {
        std::unique_ptr<std::byte[]> memory;
        size_t size;
        size_t occupied;
    };
    std::vector<Page> overflow_;
    int64_t high_water_ = 0;

    void note_usage();
};
