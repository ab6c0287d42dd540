/*
 * Hands out pieces by moving an offset through one reserved mapping and makes its pages usable
 * just before the offset reaches them. A request the range cannot serve goes to an owned heap
 * block instead. Throughout, used_ <= committed_ <= reserved_ holds, and reset() lowers only
 * used_, so reused pages need no new system call.
 */
#include "Runtime/Arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace {

// Memory is committed in steps of this many bytes, so that a stream of small pieces costs few system calls.
constexpr size_t COMMIT_STEP = size_t{1} << 20;

int64_t live_reserved = 0;

// Works for powers of two only: align_up(13, 8) is 20 with the low three bits cleared, 16.
size_t align_up(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

} // namespace

Arena::Arena(size_t reserve_bytes, size_t min_alignment) : min_alignment_(min_alignment) {
    if (min_alignment_ == 0 || (min_alignment_ & (min_alignment_ - 1)) != 0) min_alignment_ = 8;
    const size_t size = align_up(reserve_bytes, COMMIT_STEP);
    if (size == 0) return;
    void *range = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    base_ = static_cast<std::byte *>(range);
    reserved_ = size;
    live_reserved += static_cast<int64_t>(size);
}

Arena::~Arena() {
    if (!base_) return;
    munmap(base_, reserved_);
    live_reserved -= static_cast<int64_t>(reserved_);
}

int64_t Arena::live_reserved_bytes() { return live_reserved; }

void *Arena::allocate(size_t size, size_t alignment) {
    if (alignment < min_alignment_) alignment = min_alignment_;
    if (size == 0) size = 1;
    if (base_) {
        const size_t start = align_up(used_, alignment);
        // Comparing with the space left, rather than adding first, keeps a huge size from wrapping
        // around.
        if (start <= reserved_ && size <= reserved_ - start) {
            const size_t end = start + size;
            if (end > committed_) {
                const size_t commit_to = std::min(reserved_, align_up(end, COMMIT_STEP));
                // On failure used_ and committed_ are untouched, so a later call tries the commit
                // again.
                if (mprotect(base_ + committed_, commit_to - committed_, PROT_READ | PROT_WRITE) != 0)
                    return allocate_overflow(size, alignment);
                committed_ = commit_to;
            }
            used_ = end;
            return base_ + start;
        }
    }
    return allocate_overflow(size, alignment);
}

void *Arena::allocate_overflow(size_t size, size_t alignment) {
    // The spare bytes leave room to move the start up to the alignment, by at most alignment - 1.
    const size_t bytes = size + alignment;
    overflow_.push_back(std::make_unique<std::byte[]>(bytes));
    overflow_bytes_ += bytes;
    const uintptr_t address = reinterpret_cast<uintptr_t>(overflow_.back().get());
    return reinterpret_cast<void *>(align_up(address, alignment));
}

void Arena::reset() {
    used_ = 0;
    overflow_.clear();
    overflow_bytes_ = 0;
}

std::string_view Arena::copy(std::string_view text) {
    if (text.empty()) return {};
    // allocate() raises the alignment of 1 to min_alignment_.
    char *to = static_cast<char *>(allocate(text.size(), 1));
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
}
