// The tree rule of a branch's assets (see Kez_Asset_Tree.h).
#include "Kez_Asset_Tree.h"

#include <algorithm>
#include <string_view>

#include "Kez_Project.h"
#include "Runtime/Escape.h"

void kez_asset_tree_edit_add_change(Kez_Asset_Tree_Edit &edit, const Kez_Asset_Change &change) {
    if (!edit.change_of.emplace(change.asset_id, &change).second) {
        if (!edit.has_change_twice) edit.changed_twice = change.asset_id;
        edit.has_change_twice = true;
        return;
    }
    edit.changes.push_back(&change);
}

void kez_asset_tree_edit_add_rename(Kez_Asset_Tree_Edit &edit, const Kez_Asset_Rename &rename) {
    if (kez_is_valid_path_component(rename.true_name)) edit.renamed.insert(rename.asset_id);
}

void kez_asset_tree_edit_add_revision(Kez_Asset_Tree_Edit &edit, const Kez_Changelist_Revision &revision) {
    for (const Kez_Asset_Change &change : revision.changes) kez_asset_tree_edit_add_change(edit, change);
    for (const Kez_Asset_Rename &rename : revision.renames) kez_asset_tree_edit_add_rename(edit, rename);
}

namespace {

using Fault = Kez_Asset_Tree_Fault;
using Fault_Type = Kez_Asset_Tree_Fault_Type;

// The branch's assets as checked: at the head with the edit put over them (`as_of_cl_id` 0), or as the database
// holds them at a committed changelist, the edit already in it.
class Tree_State {
public:
    Tree_State(const Kez_Project &project, const Kez_Asset_Db &db, uint32_t as_of_cl_id, const Kez_Asset_Tree_Edit &edit)
        : project_(project), db_(db), as_of_(as_of_cl_id), edit_(edit), over_(as_of_cl_id == 0) {}

    bool has_path(uint32_t asset_id) const {
        const Kez_Asset_Path_Db &paths = project_.asset_path_db;
        return asset_id != 0 && asset_id <= paths.last_asset_id && asset_id <= paths.asset_paths.size() &&
               paths.asset_paths[asset_id - 1].asset_id == asset_id;
    }
    uint32_t parent_of(uint32_t asset_id) const { return kez_project_get_parent_asset_id(project_, asset_id); }

    bool was_alive(uint32_t asset_id) const {
        const Kez_Asset *asset = find(asset_id);
        if (!asset || asset->revisions.empty()) return false;
        const Kez_Asset_Revision *revision =
            as_of_ == 0 ? &asset->revisions.back() : kez_asset_get_revision_for_cl(*asset, as_of_).revision;
        return revision && revision->change_type != Kez_Asset_Change_Type::DEL;
    }
    bool is_alive(uint32_t asset_id) const {
        const auto changed = over_ ? edit_.change_of.find(asset_id) : edit_.change_of.end();
        if (changed != edit_.change_of.end()) return changed->second->type != Kez_Asset_Change_Type::DEL;
        return was_alive(asset_id);
    }
    bool is_named(uint32_t asset_id) const {
        if (over_ && edit_.renamed.count(asset_id)) return true;
        const Kez_Asset *asset = find(asset_id);
        if (!asset) return false;
        return std::any_of(asset->names.begin(), asset->names.end(), [&](const Kez_Asset_Name &name) {
            return (as_of_ == 0 || name.cl_id <= as_of_) && !name.true_name.empty();
        });
    }
    bool is_changed(uint32_t asset_id) const { return edit_.change_of.count(asset_id) > 0; }

    // The asset at the same place on disk: the folder "x/" of the file "x" and the other way round; 0 when none.
    uint32_t twin_of(uint32_t asset_id) const {
        std::string twin(kez_project_get_relative_path(project_, asset_id));
        if (twin.empty()) return 0;
        if (twin.ends_with('/')) twin.pop_back();
        else twin.push_back('/');
        return kez_project_get_asset_id(project_, twin, /*is_relative_path_norm=*/true);
    }

private:
    const Kez_Asset *find(uint32_t asset_id) const {
        const auto found = db_.assets.find(asset_id);
        return found == db_.assets.end() ? nullptr : &found->second;
    }

    const Kez_Project &project_;
    const Kez_Asset_Db &db_;
    uint32_t as_of_;
    const Kez_Asset_Tree_Edit &edit_;
    bool over_;
};

// The next folder up from `asset_id`, 0 at the root. A parent id is always below its child's (the path records keep it
// so), so every walk up ends; a record that broke it would end the walk here.
uint32_t folder_above(const Tree_State &state, uint32_t asset_id) {
    const uint32_t parent = state.parent_of(asset_id);
    return parent < asset_id ? parent : 0;
}

// The folder of `deleted` above an asset, 0 when none. `verdicts` remembers it for every folder walked (the deleted
// folder at or above it, 0 when none), so that a walk over all of a branch's assets passes each folder once.
uint32_t deleted_folder_above(const Tree_State &state, uint32_t asset_id, const std::unordered_set<uint32_t> &deleted,
                              std::unordered_map<uint32_t, uint32_t> &verdicts) {
    std::vector<uint32_t> walked;
    uint32_t found = 0;
    for (uint32_t folder = folder_above(state, asset_id); folder != 0; folder = folder_above(state, folder)) {
        const auto known = verdicts.find(folder);
        if (known != verdicts.end()) {
            found = known->second;
            break;
        }
        walked.push_back(folder);
        if (deleted.count(folder)) {
            found = folder;
            break;
        }
    }
    for (uint32_t folder : walked) verdicts.emplace(folder, found);
    return found;
}

// The faults of what the edit makes alive; the folders it deletes are added to `deleted_folders`.
Fault check_changes(const Kez_Project &project, const Tree_State &state, const Kez_Asset_Tree_Edit &edit,
                    std::unordered_set<uint32_t> &deleted_folders) {
    if (edit.has_change_twice) return {Fault_Type::CHANGED_TWICE, edit.changed_twice, 0};
    std::unordered_set<uint32_t> folders_alive;  // folders found alive and named, with every folder above them
    for (const Kez_Asset_Change *change : edit.changes) {
        const uint32_t asset_id = change->asset_id;
        if (!state.has_path(asset_id)) return {Fault_Type::NO_PATH, asset_id, 0};
        if (change->type == Kez_Asset_Change_Type::DEL) {
            if (kez_project_is_asset_directory(project, asset_id)) deleted_folders.insert(asset_id);
            continue;
        }
        if (!state.is_named(asset_id)) return {Fault_Type::NO_NAME, asset_id, 0};
        for (uint32_t folder = folder_above(state, asset_id); folder != 0 && !folders_alive.count(folder);
             folder = folder_above(state, folder)) {
            if (!state.has_path(folder) || !state.is_alive(folder) || !state.is_named(folder))
                return {Fault_Type::FOLDER_MISSING, asset_id, folder};
            folders_alive.insert(folder);
        }
        const uint32_t twin = state.twin_of(asset_id);
        if (twin != 0 && state.is_alive(twin)) return {Fault_Type::PATH_TAKEN, asset_id, twin};
    }
    return {};
}

} // namespace

Kez_Asset_Tree_Fault kez_asset_tree_check(const Kez_Project &project, const Kez_Asset_Db &asset_db,
                                          const Kez_Asset_Tree_Edit &edit) {
    const Tree_State state(project, asset_db, 0, edit);
    std::unordered_set<uint32_t> deleted_folders;
    if (Fault fault = check_changes(project, state, edit, deleted_folders)) return fault;
    if (deleted_folders.empty()) return {};

    // Assets the edit makes alive were walked above: a deleted folder over them is a missing one. What is left are
    // the assets it leaves as they were.
    std::unordered_map<uint32_t, uint32_t> verdicts;
    uint32_t first_id = 0;
    uint32_t first_folder = 0;
    for (const auto &[asset_id, asset] : asset_db.assets) {
        if (state.is_changed(asset_id) || !state.was_alive(asset_id)) continue;
        const uint32_t folder = deleted_folder_above(state, asset_id, deleted_folders, verdicts);
        // The smallest id, so that the same edit always names the same asset.
        if (folder != 0 && (first_id == 0 || asset_id < first_id)) {
            first_id = asset_id;
            first_folder = folder;
        }
    }
    if (first_id != 0) return {Fault_Type::FOLDER_KEEPS_ASSET, first_id, first_folder};
    return {};
}

Kez_Asset_Tree_Fault kez_asset_tree_check_committed(const Kez_Project &project, const Kez_Asset_Db &asset_db,
                                                    uint32_t cl_id, const Kez_Asset_Tree_Edit &edit) {
    const Tree_State state(project, asset_db, cl_id, edit);
    std::unordered_set<uint32_t> deleted_folders;
    return check_changes(project, state, edit, deleted_folders);
}

std::string kez_asset_tree_fault_tprint(const Kez_Project &project, const Kez_Asset_Tree_Fault &fault) {
    const auto asset = [&](uint32_t asset_id) {
        const std::string_view path = kez_project_get_relative_path(project, asset_id);
        if (path.empty()) return kez_asset_id_tprint(asset_id);
        return tprint("% (%)", kez_asset_id_tprint(asset_id), Escaped{path});
    };
    switch (fault.type) {
    case Fault_Type::NONE: return "no fault";
    case Fault_Type::CHANGED_TWICE: return tprint("% is changed twice", asset(fault.asset_id));
    case Fault_Type::NO_PATH: return tprint("% has no path", asset(fault.asset_id));
    case Fault_Type::NO_NAME: return tprint("% has no name", asset(fault.asset_id));
    case Fault_Type::FOLDER_MISSING:
        return tprint("the folder % above % is neither on the branch nor added with it", asset(fault.other_asset_id),
                      asset(fault.asset_id));
    case Fault_Type::PATH_TAKEN:
        return tprint("% and % are a file and a folder at the same path", asset(fault.asset_id),
                      asset(fault.other_asset_id));
    case Fault_Type::FOLDER_KEEPS_ASSET:
        return tprint("the folder % is deleted but % below it is not", asset(fault.other_asset_id),
                      asset(fault.asset_id));
    }
    return "an unknown fault";
}
