// Conflicts of a workspace: their states and `conflict.db` (see Kez_Conflict.h).
#include "Kez_Conflict.h"

#include <algorithm>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_File_System.h"
#include "Runtime/Log.h"

namespace {

// Stores the conflict map on disk as a flat array and rebuilds the map from it. Saving writes only
// the map's values, so each key must equal its conflict's `asset_id` for loading to give back the
// same map. Loading empties the store first and, when it meets an older data version, calls the
// save itself.
std::string conflict_db_path(std::string_view branch_path) {
    return tprint("%0%", branch_path, KEZ_CONFLICT_DB_FILE_NAME);
}

} // namespace

std::string_view kez_conflict_state_tprint(Kez_Conflict_State state) {
    switch (state) {
    case Kez_Conflict_State::NONE: return "none";
    case Kez_Conflict_State::NEEDS_RESOLVING: return "needs resolving";
    case Kez_Conflict_State::RESOLVED_OURS: return "resolved (ours)";
    case Kez_Conflict_State::RESOLVED_THEIRS: return "resolved (theirs)";
    case Kez_Conflict_State::RESOLVED_MANUAL: return "resolved (manual)";
    }
    return {};
}

bool kez_conflict_db_save(const Kez_Conflict_Db &conflict_db, std::string_view branch_path) {
    if (!conflict_db.has_changes) return true;
    std::vector<Kez_Conflict> conflicts;
    conflicts.reserve(conflict_db.conflicts.size());
    for (const auto &[asset_id, conflict] : conflict_db.conflicts) conflicts.push_back(conflict);
    return kez_write_dv(conflict_db_path(branch_path), conflicts);
}

bool kez_conflict_db_load(Kez_Conflict_Db &conflict_db, std::string_view branch_path) {
    conflict_db = {};
    const std::string path = conflict_db_path(branch_path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return false;

    std::vector<Kez_Conflict> conflicts;
    bool result = kez_read_dv_binary_array(file, path, conflicts);
    if (!result)
        kez_log(Kez_Log_Level::WARN, "Failed to deserialize %, but we'll keep going as it's not critical", path);
    conflict_db.conflicts.reserve(std::max<size_t>(64, conflicts.size()));
    // If two stored conflicts share an asset id, the later one in the file wins.
    for (const Kez_Conflict &conflict : conflicts) conflict_db.conflicts[conflict.asset_id] = conflict;

    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {  // dv 0: no header, nothing to upgrade
        // The save returns early without this flag, which the reset at the top of the load has
        // cleared.
        conflict_db.has_changes = true;
        kez_log_file_upgrade(path, file.dv);
        // After a failed decode the file stays as it is, so a partial set of conflicts is not
        // written over it.
        if (result) result = kez_conflict_db_save(conflict_db, branch_path);
    }
    // The save takes the store as const and cannot clear the flag, so it happens here.
    conflict_db.has_changes = false;
    return result;
}
