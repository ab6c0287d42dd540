// The pending merges of the client's workspace: the store of its branch, `merge.db` (see Kez_Client.h and
// Kez_Merge.h).
#include <algorithm>

#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Merge.h"
#include "Kez_Utils.h"
#include "Runtime/Log.h"

namespace {

// The workspace's branch metadata folder, or empty (a failed assertion) when the workspace has none.
std::string client_branch_folder(Kez_Client &client) { return kez_client_get_branch_path_talloc(client, ""); }

} // namespace

// Inserts by ascending cl_id and keeps one entry per cl_id. Adding 15 to {10, 20} stops the search
// at 20 and gives {10, 15, 20}. An asset id of 0 is ignored.
void kez_client_add_merge(Kez_Client &client, uint32_t asset_id, Kez_Merge merge) {
    if (asset_id == 0) return;
    Kez_Merge_Db &db = client.workspace.merge_db;
    db.has_changes = true;
    // Creates the list on an asset's first merge. A new list always receives the merge below, so
    // no empty list is left behind.
    std::vector<Kez_Merge> &list = db.merges[asset_id];
    // The first entry not below the merge; a list loaded from a file is taken in its file order.
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Kez_Merge &stored) { return stored.cl_id >= merge.cl_id; });
    // The end test comes first, as at must not be dereferenced there; inserting at the end
    // appends.
    if (at == list.end() || at->cl_id != merge.cl_id) {
        list.insert(at, merge);
    } else if (at->type == merge.type) {
        kez_log(Kez_Log_Level::WARN, "Trying to add a merge for % that already existed (%), ignoring",
                kez_asset_id_tprint(asset_id), kez_struct_tprint(&merge, dv::type_info<Kez_Merge>()));
    } else if (merge.type == Kez_Merge_Type::FULL) {
        at->type = Kez_Merge_Type::FULL;  // the full merge holds the cherry pick
    } else {
        kez_log(Kez_Log_Level::WARN,
                "Trying to add cherry pick merge of % for %, but we already have a full merge for it, ignoring",
                kez_cl_id_tprint(merge.cl_id), kez_asset_id_tprint(asset_id));
    }
}

void kez_client_add_merge(Kez_Client &client, const Kez_Workspace_File *ws_file, Kez_Merge merge) {
    if (ws_file) kez_client_add_merge(client, ws_file->asset_id, merge);
}

// The span views the stored list without copying, so adding, clearing or loading merges can leave
// it dangling. The lookup uses find, which adds no entry for an asset without merges.
std::span<const Kez_Merge> kez_client_get_merges(Kez_Client &client, const Kez_Workspace_File *ws_file) {
    if (!ws_file || ws_file->asset_id == 0) return {};
    const auto &merges = client.workspace.merge_db.merges;
    auto found = merges.find(ws_file->asset_id);
    if (found == merges.end()) return {};
    return found->second;
}

void kez_client_clear_merge(Kez_Client &client, const Kez_Workspace_File *ws_file, uint32_t cl_id) {
    if (!ws_file || ws_file->asset_id == 0) return;
    Kez_Merge_Db &db = client.workspace.merge_db;
    auto found = db.merges.find(ws_file->asset_id);
    if (found == db.merges.end()) return;
    std::vector<Kez_Merge> &list = found->second;
    // Compares for equality over the whole list, so it doesn't depend on the order of a loaded
    // file.
    auto at = std::find_if(list.begin(), list.end(), [&](const Kez_Merge &merge) { return merge.cl_id == cl_id; });
    if (at == list.end()) {
        kez_log(Kez_Log_Level::WARN,
                "Trying to remove merge of % from %, but we have no merge entries for it, ignoring",
                kez_cl_id_tprint(cl_id), kez_asset_id_tprint(ws_file->asset_id));
        return;
    }
    list.erase(at);
    // An asset without merges has no map entry. This erase destroys the vector that list refers
    // to, so list must not be used after it.
    if (list.empty()) db.merges.erase(found);
    db.has_changes = true;
}

// Drops the asset's merges whatever their cl_id, and marks the store changed only if there were
// some.
void kez_client_clear_merges(Kez_Client &client, const Kez_Workspace_File *ws_file) {
    if (!ws_file || ws_file->asset_id == 0) return;
    Kez_Merge_Db &db = client.workspace.merge_db;
    if (db.merges.erase(ws_file->asset_id) > 0) db.has_changes = true;
}

bool kez_client_save_merge_db(Kez_Client &client) {
    // Without a branch there is nothing to save, which counts as success. Testing it first also
    // avoids the failed assertion in client_branch_folder.
    if (!kez_client_get_branch(client).first) return true;
    const std::string folder = client_branch_folder(client);
    return !folder.empty() && kez_merge_db_save(client.workspace.merge_db, folder);
}

bool kez_client_load_merge_db(Kez_Client &client) {
    const std::string folder = client_branch_folder(client);
    if (folder.empty()) {
        // Emptied so that merges loaded earlier don't remain in a workspace without a branch
        // folder. Unlike saving, this case reports false.
        client.workspace.merge_db = {};
        return false;
    }
    return kez_merge_db_load(client.workspace.merge_db, folder);
}
