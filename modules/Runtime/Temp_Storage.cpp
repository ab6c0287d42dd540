#include "Runtime/Temp_Storage.h"

#include <cstring>

namespace {
constexpr size_t ALIGNMENT = 16;
size_t align_up(size_t n) { return (n + ALIGNMENT - 1) & ~(ALIGNMENT - 1); }
} // namespace

Temp_Storage::Temp_Storage(size_t block_size)
    : block_size_(align_up(block_size)), block_(new std::byte[block_size_]) {}

void *Temp_Storage::allocate(size_t size) {
    size = align_up(size == 0 ? 1 : size);
    if (overflow_.empty() && occupied_ + size <= block_size_) {
        void *result = block_.get() + occupied_;
        occupied_ += size;
        note_usage();
        return result;
    }
    if (!overflow_.empty()) {
        Page &last = overflow_.back();
        if (last.occupied + size <= last.size) {
            void *result = last.memory.get() + last.occupied;
            last.occupied += size;
            note_usage();
            return result;
        }
    }
    size_t page_size = size > block_size_ ? size : block_size_;
    overflow_.push_back({std::unique_ptr<std::byte[]>(new std::byte[page_size]), page_size, size});
    note_usage();
    return overflow_.back().memory.get();
}

std::string_view Temp_Storage::copy(std::string_view text) {
    if (text.empty()) return {};
    char *memory = static_cast<char *>(allocate(text.size()));
    std::memcpy(memory, text.data(), text.size());
    return {memory, text.size()};
}

void Temp_Storage::release(Mark mark) {
    if (mark.overflow_pages < overflow_.size()) overflow_.resize(mark.overflow_pages);
    if (!overflow_.empty() && mark.overflow_pages == overflow_.size() && mark.last_page_occupied <= overflow_.back().occupied)
        overflow_.back().occupied = mark.last_page_occupied;
    if (mark.occupied <= occupied_) occupied_ = mark.occupied;
}

int64_t Temp_Storage::bytes_in_use() const {
    size_t total = occupied_;
    for (const Page &page : overflow_) total += page.occupied;
    return static_cast<int64_t>(total);
}

void Temp_Storage::note_usage() {
    int64_t in_use = bytes_in_use();
    if (in_use > high_water_) high_water_ = in_use;
}
