// Emptying on the server a shelf the workspace no longer links (see Kez_Client.h and Kez_Shelf_Release.h).
//
// Mended: nothing removed such a shelf, so a commit refused three times left three full copies of its content on the
// server. The server deletes the content of a shelf once its owner has emptied it; the storage maintenance ends the
// shelves whose client never got to do so.
#include <algorithm>
#include <vector>

#include "Kez_Client.h"
#include "Runtime/Log.h"

namespace {

void release(Kez_Client &client, uint32_t cl_id, bool may_sync) {
    if (cl_id == 0 || kez_workspace_get_changelist_with_cl_id(client.workspace, cl_id)) return;
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return;
    Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    const Kez_Changelist_Revision *last =
        cl && cl->num_revisions > 0 ? kez_project_get_cl_revision(*project, *cl, cl->num_revisions) : nullptr;
    if (!last) {
        std::vector<uint32_t> &pending = client.shelves_to_release;
        if (!may_sync || std::find(pending.begin(), pending.end(), cl_id) != pending.end()) return;
        pending.push_back(cl_id);
        kez_client_shelve_sync(client, cl_id, Kez_Post_Shelve_Options{});
        return;
    }
    // Another user's shelf is theirs to keep, even for a manager who could remove it.
    if (cl->state != Kez_Changelist_State::SHELVED || client.connection.user_id == 0 ||
        cl->owner != client.connection.user_id)
        return;
    std::vector<uint32_t> asset_ids;
    asset_ids.reserve(last->changes.size() + last->renames.size());
    for (const Kez_Asset_Change &change : last->changes) asset_ids.push_back(change.asset_id);
    for (const Kez_Asset_Rename &rename : last->renames) asset_ids.push_back(rename.asset_id);
    std::sort(asset_ids.begin(), asset_ids.end());
    asset_ids.erase(std::unique(asset_ids.begin(), asset_ids.end()), asset_ids.end());
    if (asset_ids.empty()) return;
    kez_log(Kez_Log_Level::INFO, "Removing shelf % from the server, no workspace changelist links it any more",
            kez_cl_id_tprint(cl_id));
    kez_client_queue_shelf_remove(client, "", cl_id, asset_ids);
}

} // namespace

void kez_client_release_shelf(Kez_Client &client, uint32_t cl_id) { release(client, cl_id, true); }

void kez_client_release_synced_shelf(Kez_Client &client, uint32_t cl_id) {
    std::vector<uint32_t> &pending = client.shelves_to_release;
    const auto found = std::find(pending.begin(), pending.end(), cl_id);
    if (found == pending.end()) return;
    pending.erase(found);
    release(client, cl_id, false);
}
