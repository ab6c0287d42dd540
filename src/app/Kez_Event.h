// Events: lists of listeners, each naming an entity of the entity manager and a procedure to call on it.
//
// Listeners run in the order they were added, whatever their priority (kept, not used for ordering). Removing the
// listeners of an entity moves the last listener into each freed place, so removal changes the order of the rest.
// A listener must be removed before its entity is destroyed.
//
// `Kez_Event` calls its procedures with the entity alone; `Kez_Event_Two` also passes an s64 and a u32 (the
// workspace's changelist events carry the workspace changelist's id and its shelf's changelist id).
#pragma once

#include <cstdint>
#include <vector>

#include "Kez_Entity.h"

template <class... Params>
struct Kez_Event_Data {
    using Func = void (*)(Kez_Entity &entity, Params... params);

    Bucket_Locator entity_id;
    uint8_t priority = 0;
    Func func = nullptr;
};

template <class... Params>
struct Kez_Event_Listeners {
    std::vector<Kez_Event_Data<Params...>> listeners;
};

struct Kez_Event : Kez_Event_Listeners<> {};
struct Kez_Event_Two : Kez_Event_Listeners<int64_t, uint32_t> {};

// Appends a listener; the same entity may listen more than once.
void kez_event_add(Kez_Event &evt, Bucket_Locator entity_id, Kez_Event_Data<>::Func func, uint8_t priority);
void kez_event_add(Kez_Event_Two &evt, Bucket_Locator entity_id, Kez_Event_Data<int64_t, uint32_t>::Func func,
                   uint8_t priority);

// Removes every listener of the entity.
void kez_event_remove(Kez_Event &evt, Bucket_Locator entity_id);
void kez_event_remove(Kez_Event_Two &evt, Bucket_Locator entity_id);

// Removes every listener and frees the list.
void kez_event_remove_all(Kez_Event &evt);
void kez_event_remove_all(Kez_Event_Two &evt);

// Calls the listeners in order. A listener may add or remove listeners of the same event while it runs: the walk
// goes on by index up to the current count.
void kez_event_exec(Kez_Entity_Manager &em, Kez_Event &evt);
void kez_event_exec(Kez_Entity_Manager &em, Kez_Event_Two &evt, int64_t p1, uint32_t p2);
