// Adding, removing and firing the listeners of events (one implementation for both kinds of event).
#include "Kez_Event.h"

namespace {

template <class... Params>
void add_listener(Kez_Event_Listeners<Params...> &evt, Bucket_Locator entity_id,
                  typename Kez_Event_Data<Params...>::Func func, uint8_t priority) {
    evt.listeners.push_back({entity_id, priority, func});
}

template <class... Params>
void remove_listeners(Kez_Event_Listeners<Params...> &evt, Bucket_Locator entity_id) {
    auto &listeners = evt.listeners;
    for (size_t i = 0; i < listeners.size();) {
        if (listeners[i].entity_id == entity_id) {
            listeners[i] = listeners.back();
            listeners.pop_back();
        } else {
            i++;
        }
    }
}

template <class... Params>
void remove_all_listeners(Kez_Event_Listeners<Params...> &evt) {
    // Assigning `{}` would clear the list but keep its memory.
    std::vector<Kez_Event_Data<Params...>>().swap(evt.listeners);
}

template <class... Params>
void exec_listeners(Kez_Entity_Manager &em, Kez_Event_Listeners<Params...> &evt, Params... params) {
    for (size_t i = 0; i < evt.listeners.size(); i++) {
        // A copy: the listener may change the list while it runs.
        const Kez_Event_Data<Params...> listener = evt.listeners[i];
        Kez_Entity *entity = kez_entity_manager_get(em, listener.entity_id);
        // A listener whose entity is gone is skipped (the look-up has reported it) instead of being called on
        // nothing.
        if (!entity || !listener.func) continue;
        listener.func(*entity, params...);
    }
}

} // namespace

void kez_event_add(Kez_Event &evt, Bucket_Locator entity_id, Kez_Event_Data<>::Func func, uint8_t priority) {
    add_listener(evt, entity_id, func, priority);
}

void kez_event_add(Kez_Event_Two &evt, Bucket_Locator entity_id, Kez_Event_Data<int64_t, uint32_t>::Func func,
                   uint8_t priority) {
    add_listener(evt, entity_id, func, priority);
}

void kez_event_remove(Kez_Event &evt, Bucket_Locator entity_id) { remove_listeners(evt, entity_id); }
void kez_event_remove(Kez_Event_Two &evt, Bucket_Locator entity_id) { remove_listeners(evt, entity_id); }

void kez_event_remove_all(Kez_Event &evt) { remove_all_listeners(evt); }
void kez_event_remove_all(Kez_Event_Two &evt) { remove_all_listeners(evt); }

void kez_event_exec(Kez_Entity_Manager &em, Kez_Event &evt) { exec_listeners(em, evt); }

void kez_event_exec(Kez_Entity_Manager &em, Kez_Event_Two &evt, int64_t p1, uint32_t p2) {
    exec_listeners<int64_t, uint32_t>(em, evt, p1, p2);
}
