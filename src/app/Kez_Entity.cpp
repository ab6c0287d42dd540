// Look-up and destruction of entities in the entity manager (the container itself is in the header).
#include "Kez_Entity.h"

#include "Debug_Helper/Debug_Helper.h"

Kez_Entity *kez_entity_manager_get(Kez_Entity_Manager &em, Bucket_Locator entity_id) {
    std::unique_ptr<Kez_Entity> *slot = em.entities.get(entity_id);
    assert_and_break(slot != nullptr && *slot != nullptr);
    return slot ? slot->get() : nullptr;
}

void kez_entity_manager_destroy(Kez_Entity_Manager &em, Bucket_Locator entity_id) {
    kez_entity_manager_destroy(em, kez_entity_manager_get(em, entity_id));
}

void kez_entity_manager_destroy(Kez_Entity_Manager &em, Kez_Entity *entity) {
    if (!entity) return;
    std::unique_ptr<Kez_Entity> *slot = em.entities.get(entity->id);
    // An entity whose id names another entity's slot is not this manager's to free: freeing that slot would destroy
    // the wrong entity and leave this one dangling.
    assert_and_break(slot != nullptr && slot->get() == entity);
    if (!slot || slot->get() != entity) return;
    std::unique_ptr<Kez_Entity> owned = std::move(*slot);
    em.entities.remove(entity->id);
    owned.reset();
}
