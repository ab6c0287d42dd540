// Pending merges of a workspace (see Kez_Merge.h).
#include "Kez_Merge.h"

#include <algorithm>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Utils.h"
#include "Runtime/Log.h"

namespace {

std::string merge_db_path(std::string_view branch_path) { return tprint("%merge.db", branch_path); }

} // namespace

bool kez_merge_db_save(Kez_Merge_Db &merge_db, std::string_view branch_path) {
    if (!merge_db.has_changes) return true;
    std::vector<Kez_Merge_Entry> entries;
    // The map iterates in no fixed asset order, so two saves may place the assets differently;
    // what must hold is the order inside each list, because loading rebuilds it by appending in
    // file order.
    for (const auto &[asset_id, list] : merge_db.merges)
        for (const Kez_Merge &merge : list) entries.push_back({asset_id, merge});
    // Cleared only once written: a failed write leaves the pending merges to the next save.
    if (!kez_write_dv(merge_db_path(branch_path), entries)) return false;
    merge_db.has_changes = false;
    return true;
}

bool kez_merge_db_load(Kez_Merge_Db &merge_db, std::string_view branch_path) {
    merge_db = {};
    const std::string path = merge_db_path(branch_path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;

    std::vector<Kez_Merge_Entry> entries;
    bool result = kez_read_dv_binary_array(file, path, entries);
    if (!result) kez_log(Kez_Log_Level::WARN, "Failed to deserialize merges, but continuing anyway it's not critical");
    merge_db.merges.reserve(entries.size());
    // This runs after a failed decode too, so whatever was decoded is kept. Entries (7, a), (9,
    // b), (7, c) give asset 7 the list a, c and asset 9 the list b.
    for (const Kez_Merge_Entry &entry : entries) merge_db.merges[entry.asset_id].push_back(entry.merge);

    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {  // dv 0: no header, nothing to upgrade
        // kez_merge_db_save returns at once without this flag, so the upgrade would never be
        // written.
        merge_db.has_changes = true;
        kez_log_file_upgrade(path, file.dv);
        // After a damaged decode the old file is left as it is, not overwritten with a partial
        // list.
        if (result) result = kez_merge_db_save(merge_db, branch_path);
    }
    merge_db.has_changes = false;
    return result;
}
