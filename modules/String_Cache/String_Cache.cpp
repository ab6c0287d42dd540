/*
 * Interns strings in a hash table whose keys view the text owned by their own entries. A get
 * either raises the count of an existing entry or copies the text into a new one, and a release
 * only lowers the count. Entries at zero stay findable, so the zero counter moves both ways, until
 * deinit drops them all together.
 */
#include "String_Cache/String_Cache.h"

#include <cstring>
#include <limits>

namespace {
constexpr int64_t STRING_CACHE_MIN_SLOTS = 32;
constexpr float STRING_CACHE_LOAD_FACTOR = 0.7f;
} // namespace

void string_cache_init(String_Cache *sc, int64_t initial_num_entries) {
    if (sc->has_storage) return;
    // Doubling from 32 means that a request for 100 entries gives 128.
    int64_t slots = STRING_CACHE_MIN_SLOTS;
    while (slots < initial_num_entries) slots *= 2;
    sc->cache.max_load_factor(STRING_CACHE_LOAD_FACTOR);
    sc->cache.rehash(static_cast<size_t>(slots));
    sc->has_storage = true;
}

std::string_view string_cache_get(String_Cache *sc, std::string_view str) {
    if (str.empty()) return {};
    auto found = sc->cache.find(str);
    if (found != sc->cache.end()) {
        String_Cache::Entry &entry = found->second;
        if (entry.ref_count == 0) sc->num_entries_zero_refs--;
        if (entry.ref_count < std::numeric_limits<uint16_t>::max()) entry.ref_count++;
        return entry.str;
    }
    String_Cache::Entry entry;
    entry.storage = std::make_unique<char[]>(str.size() + 1);
    std::memcpy(entry.storage.get(), str.data(), str.size());
    entry.storage[str.size()] = 0;
    entry.str = std::string_view(entry.storage.get(), str.size());
    entry.ref_count = 1;
    // Taken before the move, which hands over the heap block without changing its address, so the
    // view stays valid as key and result.
    std::string_view key = entry.str;
    sc->cache.emplace(key, std::move(entry));
    return key;
}

void string_cache_release(String_Cache *sc, std::string_view str) {
    if (str.empty()) return;
    auto found = sc->cache.find(str);
    if (found == sc->cache.end() || found->second.ref_count == 0) return;
    if (--found->second.ref_count == 0) sc->num_entries_zero_refs++;
}

void string_cache_deinit(String_Cache *sc) {
    std::unordered_map<std::string_view, String_Cache::Entry>().swap(sc->cache);
    sc->num_entries_zero_refs = 0;
    sc->has_storage = false;
}
