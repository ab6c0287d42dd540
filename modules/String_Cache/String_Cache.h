// Interned strings with reference counts.
//
// Every holder of one text shares the cache's single copy of it, and the cache counts the holders. Invariants: at
// most one entry per distinct byte sequence (case matters); `num_entries_zero_refs` equals the number of entries
// whose count is 0; a string handed out by `string_cache_get` points at its entry's copy. A copy is never changed
// and never freed before `string_cache_deinit`, also when its count falls to 0, so a text interned again costs no
// allocation and gets the same pointer back. Each copy is followed by a 0 byte, so it can also be passed where a
// zero-terminated string is expected.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

struct String_Cache {
    struct Entry {
        std::unique_ptr<char[]> storage;  // the text and a terminating 0
        std::string_view str;             // views `storage`; also the table's key
        uint16_t ref_count = 0;
    };

    // Keys view the entries' own copies, which never move, so rehashing leaves them valid.
    std::unordered_map<std::string_view, Entry> cache;
    int64_t num_entries_zero_refs = 0;
    double last_time_freed_unused = 0;
    bool has_storage = false;
};

// Sizes the table for `initial_num_entries` (rounded up to a power of two, at least 32); does nothing when the
// cache already has storage.
void string_cache_init(String_Cache *sc, int64_t initial_num_entries);

// The cache's copy of `str` with one more reference; an empty `str` gives an empty view (null data) and touches
// nothing. A count already at 65,535 stays there (the copy outlives every holder anyway).
std::string_view string_cache_get(String_Cache *sc, std::string_view str);

// Gives one reference back; an empty `str`, a text that was never interned and an entry whose count is already 0
// change nothing.
void string_cache_release(String_Cache *sc, std::string_view str);

// Frees every copy and the table; strings handed out earlier become invalid.
void string_cache_deinit(String_Cache *sc);
