// Branches of a project: branch.db, branch_info and branch initialisation (see Kez_Branch.h).
#include "Kez_Branch.h"

#include <array>
#include <iterator>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Conflict.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_File_System.h"
#include "Kez_Merge.h"
#include "Kez_Project.h"
#include "Runtime/Ascii.h"
#include "Runtime/Log.h"

namespace {

// The first entry is kept for ids 0 and 1, the other ten are dealt out in turn by
// kez_branch_get_default_color. Its modulus of 10 is this size less one, so a colour added or
// removed here changes that number too.
constexpr std::array<uint32_t, 11> KEZ_BRANCH_DEFAULT_COLORS = {
    0xFFC7A323, 0xFF1B8DE6, 0xFF39C77B, 0xFFF789DF, 0xFFC9A95A, 0xFF7AC0B5,
    0xFF0BA9A6, 0xFFFFA3C1, 0xFFFF9454, 0xFF5150E1, 0xFF5D5D5D,
};

// The save and the wholeness check of the load both write under this name, so they must keep
// sharing it.
constexpr std::string_view WS_CLS_ROOT = "ws_cls";

std::string ws_cls_path(std::string_view branch_path) { return tprint("%0%", branch_path, KEZ_WS_CLS_FILE_NAME); }

// A version-8 branch folder of a workspace also holds its conflict, merge and workspace-changelist stores: each loader
// upgrades its own file when it opens it, so loading them into stores thrown away at once brings them to version 9.
void upgrade_workspace_stores(std::string_view branch_path) {
    Kez_Conflict_Db conflict_db;
    kez_conflict_db_load(conflict_db, branch_path);
    Kez_Merge_Db merge_db;
    kez_merge_db_load(merge_db, branch_path);
    // Has to start empty: on an upgrade the loader appends to this list and then saves the whole
    // list back, so records already in it would end up in this branch's file.
    std::vector<Kez_Workspace_Changelist_Save> ws_cls;
    kez_ws_cl_db_load(ws_cls, branch_path);
}

// Applies the branch's own commits after the asset database's, in id order, up to the head. Entries of other
// branches and uncommitted ones are passed over; a changelist that cannot be had ends the replay.
void replay_branch_commits(Kez_Branch &branch, Kez_Project &project) {
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    // Counted in 64 bits because both ids are 32-bit: with a head of 4294967295 a 32-bit counter
    // would wrap to 0 and the loop would not end. Built from 40 with the head at 43, it visits 41,
    // 42 and 43.
    for (uint64_t cl_id = uint64_t{branch.asset_db.built_from_head_cl_id} + 1; cl_id <= branch.info.head_cl_id;
         cl_id++) {
        // Changelist n sits at index n - 1, and the head may lie beyond the entries held here.
        if (cl_id > entries.size()) break;
        const Kez_Changelist_Entry &entry = entries[cl_id - 1];
        if (entry.branch_id != branch.data.id || entry.commit_id == 0) continue;
        const Kez_Changelist *cl = kez_project_get_cl(project, static_cast<uint32_t>(cl_id));
        // Stopping rather than skipping keeps the assets at a state the branch once had; later
        // changes put over a gap would not.
        if (!cl) break;
        kez_asset_db_update_from_cl(branch.asset_db, *cl);
    }
}

} // namespace

// One branch that fails to load does not stop the others: the loop goes on and the failure shows
// only in the result.
bool kez_project_load_branch_db(Kez_Project &project) {
    std::string path = project.path + "branch.db";
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return false;

    if (!kez_dv_header_is_valid(file, path)) return false;
    std::vector<Kez_Branch_Data> records;
    int64_t offset = file.offset;
    const bool decoded = read_text(file.buffer, offset, records);
    if (!kez_dv_text_is_whole(file, path, decoded,
                              [&](String_Builder &sb) { write_text(sb, records, "branches", 0); })) {
        kez_log(Kez_Log_Level::ERROR, "Failed to deserialize branches from %", path);
        return false;
    }
    // Room for all first: loading a branch may initialise it, which holds references into the list.
    std::vector<Kez_Branch> &branches = project.branch_db.branches;
    branches.reserve(branches.size() + records.size());
    bool loaded = true;
    for (Kez_Branch_Data &record : records) {
        // Lookups take branch n from index n - 1, so the records have to come in id order without
        // gaps, into a list that starts empty.
        Kez_Branch &branch = branches.emplace_back();
        // The data goes in before the load, which derives the branch's folder from the id.
        branch.data = std::move(record);
        // A branch without its folder yet is not damage; one whose branch_info does not read is.
        if (!kez_branch_load(branch, project) &&
            durable_file::exists(kez_project_get_branch_path_talloc(project, branch.data.id) + "branch_info"))
            loaded = false;
    }
    // The save gathers its records from the branches, so it can only follow the loop. It stands
    // before `loaded` in the condition so that the file is upgraded even when a branch failed.
    if (file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        return kez_project_save_branch_db(project) && loaded;
    }
    return loaded;
}

// Writes the data of the whole list, deleted branches and fillers included, since a record's
// position stands for its id. The head is not part of it: that is in each branch's own
// branch_info.
bool kez_project_save_branch_db(Kez_Project &project) {
    std::vector<Kez_Branch_Data> records;
    records.reserve(project.branch_db.branches.size());
    for (const Kez_Branch &branch : project.branch_db.branches) records.push_back(branch.data);
    return kez_write_dv(project.path + "branch.db", records, "branches");
}

// At the current version this reads branch_info alone, and assets and locks wait for
// kez_branch_init. An older file has the branch initialised here as well. False covers a missing
// file as well as a damaged one; kez_project_load_branch_db tells them apart by looking for the
// file.
bool kez_branch_load(Kez_Branch &branch, Kez_Project &project) {
    branch.project_id = project.data.id;
    std::string folder = kez_project_get_branch_path_talloc(project, branch.data.id);
    std::string path = folder + "branch_info";
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return false;

    if (!kez_dv_header_is_valid(file, path)) return false;
    int64_t offset = file.offset;
    if (file.dv >= KEZ_DATA_VERSION) {
        const bool decoded = read_text(file.buffer, offset, branch.info);
        if (!kez_dv_text_is_whole(file, path, decoded,
                                  [&](String_Builder &sb) { write_text(sb, branch.info, "branch_info", 0); })) {
            kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %", path);
            return false;
        }
        return true;
    }

    assert_and_break(file.dv == 8, "% has data version %, read as data version 8", path, file.dv);
    Kez_Branch_Info__dv8 old_info;
    read_text(file.buffer, offset, old_info);  // as far as it goes: what is missing stays zero
    // Must come before the initialisation, whose replay runs up to the head held in this info.
    branch.info = convert(old_info);
    // The whole folder moves to the current version together.
    kez_branch_init(branch, project, folder);
    upgrade_workspace_stores(folder);
    kez_log_file_upgrade(path, file.dv);
    // Written last: if the upgrade is cut off earlier, branch_info still has the old version and
    // the next load goes through it again.
    return kez_branch_save(branch, folder);
}

// The file name is joined on without a separator, so `folder_path` must end in one.
bool kez_branch_save(const Kez_Branch &branch, std::string_view folder_path) {
    if (!kez_create_directory_recursive(folder_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", folder_path);
        return false;
    }
    return kez_write_dv(tprint("%branch_info", folder_path), branch.info, "branch_info");
}

// May be called again at any time: a loaded branch is left alone, and one whose asset database
// could not be built gets another try at the build without its locks being read again.
void kez_branch_init(Kez_Branch &branch, Kez_Project &project, std::string_view branch_path) {
    if (branch.load_state == Kez_Branch_Load_State::NOT_LOADED) {
        kez_branch_init_asset_db(branch, project, branch_path);
        kez_branch_load_locks(branch, branch_path);  // a branch loads whatever became of its locks
        // With a root, say changelist 120, an empty asset database means the assets inherited from
        // there are still to be built. With root 0 there is nothing to inherit, and empty is a
        // valid start.
        if (branch.data.root_cl_id != 0 && branch.asset_db.assets.empty()) {
            branch.load_state = Kez_Branch_Load_State::NEEDS_ASSET_DB_BUILT;
        } else {
            branch.load_state = Kez_Branch_Load_State::LOADED;
            replay_branch_commits(branch, project);
        }
    }
    // Not an else of the block above, which may have set this state a moment ago. A failed build
    // leaves the state as it is, for the next call.
    if (branch.load_state == Kez_Branch_Load_State::NEEDS_ASSET_DB_BUILT &&
        kez_project_build_asset_db_for_branch(project, branch)) {
        branch.load_state = Kez_Branch_Load_State::LOADED;
        // The build stops at the root: the branch's own commits since then would be missing.
        replay_branch_commits(branch, project);
    }
}

void kez_branch_deinit(Kez_Branch &branch) {
    kez_branch_deinit_asset_db(branch);
    // The replay starts just after this id, so it must not outlive the assets it describes: a
    // stale value would make it pass over commits the emptied database lacks.
    branch.asset_db.built_from_head_cl_id = 0;
    kez_branch_unload_locks(branch);
    branch.load_state = Kez_Branch_Load_State::NOT_LOADED;
}

// For an id already in the list only the data is replaced, so its loaded assets, locks and info
// stay. The returned pointer lasts until the list next grows.
Kez_Branch *kez_branch_db_add(Kez_Branch_Db &branch_db, const Kez_Branch &branch) {
    std::vector<Kez_Branch> &branches = branch_db.branches;
    const uint32_t id = branch.data.id;
    assert_and_break(id >= 1, "A branch needs an id");
    // Without this, 0 would pass the test below and index at 0 - 1, which wraps around.
    if (id == 0) return nullptr;
    if (id <= branches.size()) {
        branches[id - 1].data = branch.data;
        return &branches[id - 1];
    }
    // Keeps branch n at index n - 1: adding id 5 to a list of two first appends fillers 3 and 4,
    // each taking the new size as its id.
    while (branches.size() < id - 1) {
        Kez_Branch &filler = branches.emplace_back();
        filler.data.id = static_cast<uint32_t>(branches.size());
    }
    branches.push_back(branch);
    return &branches.back();
}

Kez_Branch *kez_project_add_branch(Kez_Project &project, const Kez_Branch &branch) {
    Kez_Branch *stored = kez_branch_db_add(project.branch_db, branch);
    // Set on the stored entry, because replacing an existing one copies only its data.
    if (stored) stored->project_id = project.data.id;
    return stored;
}

Kez_Branch *kez_branch_db_get(Kez_Branch_Db &branch_db, uint32_t branch_id) {
    if (branch_id == 0 || branch_id > branch_db.branches.size()) return nullptr;
    return &branch_db.branches[branch_id - 1];
}

Kez_Branch *kez_project_get_branch(Kez_Project &project, uint32_t branch_id) {
    return kez_branch_db_get(project.branch_db, branch_id);
}

// Only ASCII letters match regardless of case. The lowest position wins, and deleted branches are
// found too, so a caller that minds has to look at the state.
Kez_Branch *kez_project_get_branch(Kez_Project &project, std::string_view with_name) {
    for (Kez_Branch &branch : project.branch_db.branches)
        if (ascii_equal_nocase(branch.data.name, with_name)) return &branch;
    return nullptr;
}

void kez_branch_db_del(Kez_Branch_Db &branch_db, uint32_t branch_id) {
    Kez_Branch *branch = kez_branch_db_get(branch_db, branch_id);
    // The entry stays in the list, since erasing it would shift the later branches away from their
    // ids.
    if (branch && branch->data.state != Kez_Branch_State::DELETED) branch->data.state = Kez_Branch_State::DELETED;
}

// Switches only between active and inactive; a deleted branch matches neither test and stays
// deleted.
void kez_branch_db_set_active(Kez_Branch_Db &branch_db, uint32_t branch_id, bool active) {
    Kez_Branch *branch = kez_branch_db_get(branch_db, branch_id);
    if (!branch) return;
    if (active && branch->data.state == Kez_Branch_State::INACTIVE) branch->data.state = Kez_Branch_State::ACTIVE;
    if (!active && branch->data.state == Kez_Branch_State::ACTIVE) branch->data.state = Kez_Branch_State::INACTIVE;
}

void kez_branch_set_state(Kez_Branch &branch, Kez_Branch_State new_state) {
    if (branch.data.state == Kez_Branch_State::DELETED) return;
    assert_and_break(new_state != Kez_Branch_State::DELETED, "Branch % deleted through its state", branch.data.name);
    branch.data.state = new_state;
}

std::string_view kez_branch_get_state_str_noalloc(Kez_Branch_State state) {
    switch (state) {
    case Kez_Branch_State::ACTIVE: return "Active";
    case Kez_Branch_State::INACTIVE: return "Inactive";
    case Kez_Branch_State::DELETED: return "Deleted";
    }
    // Reached by a value outside the enum, such as one cast from a number.
    return "Unknown";
}

uint32_t kez_branch_get_default_color(uint32_t branch_id) {
    if (branch_id <= 1) return KEZ_BRANCH_DEFAULT_COLORS[0];
    // Ids 2 to 11 take entries 1 to 10, and 12 starts again at 1. The return above keeps
    // `branch_id - 2` from wrapping.
    return KEZ_BRANCH_DEFAULT_COLORS[1 + (branch_id - 2) % 10];
}

// Swapping with an empty string gives the memory back, where clear() may keep it.
void kez_branch_data_free(Kez_Branch_Data &data) { std::string().swap(data.name); }

void kez_branch_data_copy(Kez_Branch_Data &to, const Kez_Branch_Data &from) { to = from; }

// ---- ws_changelists.db ----------------------------------------------------------------------------------------------

bool kez_ws_cl_db_load(std::vector<Kez_Workspace_Changelist_Save> &ws_cls, std::string_view branch_path) {
    const std::string path = ws_cls_path(branch_path);
    // A missing file is no error here, unlike branch.db and branch_info.
    const Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    // Nothing to read, so `ws_cls` stays as it was. An empty buffer with version 0 goes on to the
    // header check instead.
    if (file.buffer.empty() && file.dv != 0) return true;
    if (!kez_dv_header_is_valid(file, path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load workspace changelists");
        return false;
    }
    std::vector<Kez_Workspace_Changelist_Save> read;
    int64_t offset = file.offset;
    const bool decoded = read_text(file.buffer, offset, read);
    // Nothing of a damaged file is kept: a changelist left out or cut short would send other files to a commit.
    if (!kez_dv_text_is_whole(file, path, decoded, [&](String_Builder &sb) { write_text(sb, read, WS_CLS_ROOT, 0); })) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load workspace changelists");
        return false;
    }
    // Appended only once the whole file has proved readable, so a failed load leaves the caller's
    // list untouched.
    ws_cls.insert(ws_cls.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    if (file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        // The result is not passed on: the records are already in memory, so a failed rewrite is
        // logged by the save and the load still succeeds.
        kez_ws_cl_db_save(ws_cls, branch_path);
    }
    return true;
}

bool kez_ws_cl_db_save(const std::vector<Kez_Workspace_Changelist_Save> &ws_cls, std::string_view branch_path) {
    const std::string path = ws_cls_path(branch_path);
    if (kez_write_dv(path, ws_cls, WS_CLS_ROOT)) return true;
    kez_log(Kez_Log_Level::ERROR, "Failed to save %", path);
    return false;
}
