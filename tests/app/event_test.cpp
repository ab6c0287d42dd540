// Events, their listeners, the entity manager and the bucket array behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Entity.h"
#include "Kez_Event.h"
#include "Runtime/Context.h"

namespace {

// Runs events against a real entity manager and checks which listeners fire, in what order and
// with which arguments. Listeners are stored under an entity's id, not its address, so firing
// needs the manager to turn ids back into entities. The entities of a test share one vector, and
// each call appends to it, which makes the vector a trace of the firing. The last test leaves
// events aside and checks how the manager hands out, frees and reuses slots.
struct Named_Entity : Kez_Entity {
    Named_Entity(std::string name_, std::vector<std::string> *calls_) : name(std::move(name_)), calls(calls_) {}
    std::string name;
    std::vector<std::string> *calls;
};

void record_call(Kez_Entity &entity) {
    // The cast is unchecked: this function may only be added under the id of an entity created as
    // Named_Entity or a type derived from it.
    auto &e = static_cast<Named_Entity &>(entity);
    e.calls->push_back(e.name);
}

void record_call_two(Kez_Entity &entity, int64_t p1, uint32_t p2) {
    auto &e = static_cast<Named_Entity &>(entity);
    e.calls->push_back(e.name + ":" + std::to_string(p1) + ":" + std::to_string(p2));
}

// Global because the handler is a plain function with no state of its own; Assertion_Counter
// resets it.
int assertion_count = 0;
bool count_assertion(std::string_view, int, int, std::string_view) {
    assertion_count++;
    return false;
}

// Counts failed assertions instead of logging them while it lives.
struct Assertion_Counter {
    Assertion_Counter() {
        assertion_count = 0;
        context.assertion_failed = count_assertion;
    }
    // Members are built before the constructor body runs, so the scope is already open when the
    // handler above is replaced.
    Context_Scope scope;
};

TEST(Event, ListenersRunInAddedOrderAndRemovalMovesTheLast) {
    Kez_Entity_Manager em;
    std::vector<std::string> calls;
    Kez_Event evt;

    kez_event_exec(em, evt);
    EXPECT_TRUE(calls.empty());

    auto *a = kez_entity_manager_create<Named_Entity>(em, "A", &calls);
    auto *b = kez_entity_manager_create<Named_Entity>(em, "B", &calls);
    auto *c = kez_entity_manager_create<Named_Entity>(em, "C", &calls);
    // The numbers 3, 1, 2 do not sort the listeners: the expected order is A, B, C, as added.
    kez_event_add(evt, a->id, record_call, 3);
    kez_event_add(evt, b->id, record_call, 1);
    kez_event_add(evt, c->id, record_call, 2);
    kez_event_exec(em, evt);
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), calls);

    calls.clear();
    // Removing A from [A, B, C] puts C into the free place, giving [C, B], so the order is kept
    // only until the first removal.
    kez_event_remove(evt, a->id);
    kez_event_exec(em, evt);
    EXPECT_EQ((std::vector<std::string>{"C", "B"}), calls);
}

TEST(Event, RemovingAnEntityRemovesEveryListenerOfIt) {
    Kez_Entity_Manager em;
    std::vector<std::string> calls;
    Kez_Event_Two evt;
    auto *a = kez_entity_manager_create<Named_Entity>(em, "A", &calls);
    auto *b = kez_entity_manager_create<Named_Entity>(em, "B", &calls);
    kez_event_add(evt, a->id, record_call_two, 0);
    kez_event_add(evt, b->id, record_call_two, 0);
    kez_event_add(evt, a->id, record_call_two, 0);

    kez_event_exec(em, evt, -5, 4000000000u);
    EXPECT_EQ((std::vector<std::string>{"A:-5:4000000000", "B:-5:4000000000", "A:-5:4000000000"}), calls);

    calls.clear();
    // A stands first and last in [A, B, A]. If the last listener fills the hole, the second A
    // lands in the place just checked, so that place must be looked at again.
    kez_event_remove(evt, a->id);
    ASSERT_EQ(1u, evt.listeners.size());
    kez_event_exec(em, evt, 7, 8);
    EXPECT_EQ((std::vector<std::string>{"B:7:8"}), calls);
}

TEST(Event, RemoveAllFreesTheListAndFiringCallsNothing) {
    Kez_Entity_Manager em;
    std::vector<std::string> calls;
    Kez_Event evt;
    auto *a = kez_entity_manager_create<Named_Entity>(em, "A", &calls);
    for (int i = 0; i < 10; i++) kez_event_add(evt, a->id, record_call, 0);

    kez_event_remove_all(evt);
    EXPECT_TRUE(evt.listeners.empty());
    // Emptying the list is not enough here; its memory must be given back too.
    EXPECT_EQ(0u, evt.listeners.capacity());
    kez_event_exec(em, evt);
    EXPECT_TRUE(calls.empty());
}

// A listener that adds listeners while the event fires: the list may grow (and move) under the walk, and the new
// listeners run in the same firing.
struct Spawning_Entity : Named_Entity {
    using Named_Entity::Named_Entity;
    Kez_Event *evt = nullptr;
};

void spawn_listeners(Kez_Entity &entity) {
    auto &e = static_cast<Spawning_Entity &>(entity);
    e.calls->push_back(e.name);
    // Only the first call adds listeners. They use record_call, which adds none, so the firing
    // ends after 1 + 100 calls.
    if (e.calls->size() == 1)
        for (int i = 0; i < 100; i++) kez_event_add(*e.evt, e.id, record_call, 0);
}

TEST(Event, ListenersAddedWhileFiringRunInTheSameFiring) {
    Kez_Entity_Manager em;
    std::vector<std::string> calls;
    Kez_Event evt;
    auto *s = kez_entity_manager_create<Spawning_Entity>(em, "S", &calls);
    // The inherited constructor does not take the event, so it must be set before the first
    // firing.
    s->evt = &evt;
    kez_event_add(evt, s->id, spawn_listeners, 0);
    kez_event_exec(em, evt);
    EXPECT_EQ(101u, calls.size());
}

TEST(Event, ListenerOfADestroyedEntityIsReportedAndSkipped) {
    Assertion_Counter counter;
    Kez_Entity_Manager em;
    std::vector<std::string> calls;
    Kez_Event evt;
    auto *a = kez_entity_manager_create<Named_Entity>(em, "A", &calls);
    auto *b = kez_entity_manager_create<Named_Entity>(em, "B", &calls);
    kez_event_add(evt, a->id, record_call, 0);
    kez_event_add(evt, b->id, record_call, 0);

    // The listener stays in the event after its entity is gone. Firing then reports one failed
    // assertion for A and still goes on to B.
    kez_entity_manager_destroy(em, a->id);
    kez_event_exec(em, evt);
    EXPECT_EQ((std::vector<std::string>{"B"}), calls);
    EXPECT_EQ(1, assertion_count);
}

TEST(EntityManager, CreateGetDestroyAndSlotReuse) {
    Assertion_Counter counter;
    Kez_Entity_Manager em;
    std::vector<std::string> calls;

    // More than one bucket of 64.
    std::vector<Named_Entity *> made;
    // 130 entities fill two buckets and two slots of a third, so number 129 is at {2, 1}: 2 * 64 +
    // 1.
    for (int i = 0; i < 130; i++) made.push_back(kez_entity_manager_create<Named_Entity>(em, std::to_string(i), &calls));
    EXPECT_EQ((Bucket_Locator{0, 0}), made[0]->id);
    EXPECT_EQ((Bucket_Locator{1, 0}), made[64]->id);
    EXPECT_EQ((Bucket_Locator{2, 1}), made[129]->id);
    EXPECT_EQ(&typeid(Named_Entity), made[5]->type);
    // Pointers from the earliest creations must still be valid after later ones added buckets.
    for (Named_Entity *e : made) EXPECT_EQ(e, kez_entity_manager_get(em, e->id));
    EXPECT_EQ(130, em.entities.count());

    // A freed slot is reused, and entities in other slots stay where they are.
    Bucket_Locator freed = made[70]->id;
    // made[70] dangles from here on, which is why its id was copied first.
    kez_entity_manager_destroy(em, made[70]);
    EXPECT_EQ(nullptr, kez_entity_manager_get(em, freed));
    EXPECT_EQ(1, assertion_count);
    auto *again = kez_entity_manager_create<Named_Entity>(em, "again", &calls);
    // The new entity gets an equal id, so an id kept from the destroyed one cannot be told apart
    // from it.
    EXPECT_TRUE(equal(freed, again->id));
    EXPECT_EQ(made[71], kez_entity_manager_get(em, made[71]->id));

    // Locators the manager never gave out name nothing (asked of the container: each failed look-up through the
    // manager waits for a debugger).
    EXPECT_EQ(nullptr, em.entities.get(Bucket_Locator{}));
    // Bucket 2 exists, but only its slots 0 and 1 were given out; {9, 0} is past the last bucket
    // and {0, 64} one past the last slot.
    EXPECT_EQ(nullptr, em.entities.get(Bucket_Locator{2, 5}));
    EXPECT_EQ(nullptr, em.entities.get(Bucket_Locator{9, 0}));
    EXPECT_EQ(nullptr, em.entities.get(Bucket_Locator{0, 64}));
    EXPECT_FALSE(em.entities.remove(Bucket_Locator{2, 5}));

    kez_entity_manager_destroy(em, nullptr);
    EXPECT_EQ(130, em.entities.count());
}

} // namespace
