// Entities of the user interface and the manager that owns them, with the bucket array that holds them.
//
// The bucket array keeps items in fixed-size buckets on the heap: an item never moves while it is stored, a removed
// slot is reused by a later add, and a `Bucket_Locator` {bucket, slot} names a slot for as long as its item lives.
// The entity manager stores one owning reference per entity; an entity's `id` is the locator of its own slot.
//
// A listener of an event names its entity by locator (Kez_Event.h), so an entity's listeners must be removed from
// every event before the entity is destroyed; destroying does not do it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

struct Bucket_Locator {
    uint32_t bucket_index = 0;
    int32_t slot_index = -1;  // -1: names no slot

    friend bool operator==(const Bucket_Locator &, const Bucket_Locator &) = default;
};

inline bool equal(Bucket_Locator a, Bucket_Locator b) { return a == b; }

template <class T, size_t Slots_Per_Bucket>
class Bucket_Array {
    static_assert(Slots_Per_Bucket > 0 && Slots_Per_Bucket <= INT32_MAX);

public:
    // Stores `item` in a free slot (a removed one first) and returns the slot's locator.
    Bucket_Locator add(T item) {
        Bucket_Locator locator;
        if (!free_slots_.empty()) {
            locator = free_slots_.back();
            free_slots_.pop_back();
        } else {
            if (buckets_.empty() || buckets_.back()->used == Slots_Per_Bucket) buckets_.push_back(std::make_unique<Bucket>());
            locator = {static_cast<uint32_t>(buckets_.size() - 1), static_cast<int32_t>(buckets_.back()->used)};
            buckets_.back()->used++;
        }
        buckets_[locator.bucket_index]->slots[static_cast<size_t>(locator.slot_index)].emplace(std::move(item));
        count_++;
        return locator;
    }

    // The item in the slot, or null when the locator names no occupied slot.
    T *get(Bucket_Locator locator) {
        std::optional<T> *slot = slot_at(locator);
        return slot && slot->has_value() ? &**slot : nullptr;
    }

    // Empties the slot for reuse; false when it was not occupied.
    bool remove(Bucket_Locator locator) {
        std::optional<T> *slot = slot_at(locator);
        if (!slot || !slot->has_value()) return false;
        slot->reset();
        free_slots_.push_back(locator);
        count_--;
        return true;
    }

    int64_t count() const { return count_; }

private:
    struct Bucket {
        std::array<std::optional<T>, Slots_Per_Bucket> slots;
        size_t used = 0;  // slots handed out at least once, from the front
    };

    std::optional<T> *slot_at(Bucket_Locator locator) {
        if (locator.bucket_index >= buckets_.size() || locator.slot_index < 0) return nullptr;
        Bucket &bucket = *buckets_[locator.bucket_index];
        if (static_cast<size_t>(locator.slot_index) >= bucket.used) return nullptr;
        return &bucket.slots[static_cast<size_t>(locator.slot_index)];
    }

    std::vector<std::unique_ptr<Bucket>> buckets_;
    std::vector<Bucket_Locator> free_slots_;
    int64_t count_ = 0;
};

// The common head of every entity; concrete entities derive from it.
struct Kez_Entity {
    Bucket_Locator id;                      // the entity's slot in the manager
    const std::type_info *type = nullptr;  // the concrete kind

    Kez_Entity() = default;
    Kez_Entity(const Kez_Entity &) = delete;
    Kez_Entity &operator=(const Kez_Entity &) = delete;
    virtual ~Kez_Entity() = default;
};

struct Kez_Entity_Manager {
    Bucket_Array<std::unique_ptr<Kez_Entity>, 64> entities;
};

// Creates an entity of kind T in the manager and returns it; it lives until it is destroyed.
template <class T, class... Args>
T *kez_entity_manager_create(Kez_Entity_Manager &em, Args &&...args) {
    auto entity = std::make_unique<T>(std::forward<Args>(args)...);
    T *result = entity.get();
    result->type = &typeid(T);
    result->id = em.entities.add(std::move(entity));
    return result;
}

// The entity in the locator's slot; an empty slot fails an assertion and gives null.
Kez_Entity *kez_entity_manager_get(Kez_Entity_Manager &em, Bucket_Locator entity_id);

// Removes the entity from the manager and frees it. The entity's listeners must have been removed first.
void kez_entity_manager_destroy(Kez_Entity_Manager &em, Bucket_Locator entity_id);
// The same for an entity reference; null does nothing.
void kez_entity_manager_destroy(Kez_Entity_Manager &em, Kez_Entity *entity);
