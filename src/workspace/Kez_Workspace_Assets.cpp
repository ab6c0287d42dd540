// Following a branch: what needs no client of the asset table that says which changelist's revision of each asset the
// workspace holds, and of the switch to another branch (see Kez_Workspace.h; the update of the table and the switch
// itself are in Kez_Client_Workspace.cpp), with the files a failed get wrote (`got.db`).
#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Merge.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

// Adds `cl_id` and, when its changelist can be fetched, the changelists its committed revision merged.
void add_with_merges(Kez_Project &project, uint32_t cl_id, std::unordered_map<uint32_t, bool> &table) {
    // The id goes in before the fetch, so a changelist that cannot be fetched still counts as
    // merged and only its merges stay out of the table.
    table[cl_id] = true;
    const Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    if (!cl) return;
    // One level only: the merges of a merged changelist are not looked at here. Callers ask the
    // table with contains(), so being a key is what counts, not the value.
    for (const Kez_Merge &merge : cl->committed_revision.merges) table[merge.cl_id] = true;
}

} // namespace

// ---- the asset table ------------------------------------------------------------------------------------------------

bool kez_workspace_assets_needs_update(const Kez_Workspace &workspace) {
    // The table remembers the position it was built for. A different current changelist or any
    // difference in the committed ids makes it stale; nothing is rebuilt here.
    const Kez_Workspace_Assets &assets = workspace.assets;
    return assets.built_with_current_cl_id != workspace.current_cl_id ||
           assets.built_with_committed_cl_ids != workspace.committed_cl_ids;
}

namespace {

// Finds the revision from the workspace's position alone, without the files of a failed get. The
// workspace's own commits come first, the last listed one before the others, and the current
// changelist is asked only when none of them touched the asset. With committed ids {7, 9} and
// revisions from changelists 5 and 7, id 9 matches nothing and id 7 gives the second revision.
Kez_Asset_Revision_Found held_by_position(const Kez_Asset &asset, const Kez_Workspace &workspace) {
    for (auto id = workspace.committed_cl_ids.rbegin(); id != workspace.committed_cl_ids.rend(); ++id) {
        // Counting down from size() keeps the unsigned index from wrapping below 0, and leaves `i`
        // as the 1-based position that goes into the result: index 1 is position 2.
        for (size_t i = asset.revisions.size(); i > 0; i--)
            if (asset.revisions[i - 1].cl_id == *id) return {&asset.revisions[i - 1], static_cast<uint32_t>(i)};
    }
    return kez_asset_get_revision_for_cl(asset, workspace.current_cl_id);
}

// The list lives in the branch's folder, so `branch_path` has to be set before a load or save can
// find it.
std::string got_assets_path(const Kez_Workspace &workspace) { return workspace.branch_path + "got.db"; }

// The order of `got_assets` and the comparison for its binary searches. Whatever changes the list
// has to keep it sorted by asset id, or the look-ups miss records.
bool got_asset_before(const Kez_Workspace_Got_Asset &entry, uint32_t asset_id) { return entry.asset_id < asset_id; }

} // namespace

// Combines the position's answer with the record of a failed get, if the asset has one. The usual
// case, an empty list, costs no search. The revision pointer found by position points into
// `asset.revisions`, so it must not outlive a change to that vector.
Kez_Asset_Revision_Found kez_asset_get_revision_for_workspace(const Kez_Asset &asset, const Kez_Workspace &workspace) {
    const Kez_Asset_Revision_Found held = held_by_position(asset, workspace);
    const std::vector<Kez_Workspace_Got_Asset> &got = workspace.got_assets;
    if (got.empty()) return held;
    const auto found = std::lower_bound(got.begin(), got.end(), asset.id, got_asset_before);
    // lower_bound gives the first record not below the id, which may belong to a later asset, so
    // the id has to be compared as well.
    if (found == got.end() || found->asset_id != asset.id) return held;
    // A failed get wrote a later revision than the workspace's position gives.
    const Kez_Asset_Revision_Found written = kez_asset_get_revision_for_cl(asset, found->cl_id);
    // The record only wins while it is ahead. Record position 5 against held position 3 gives 5;
    // once the workspace itself has moved to position 5 or beyond, the record no longer changes
    // the answer.
    return written.position > held.position ? written : held;
}

// Replaces the list in memory with the one on disk. False means the file could not be read or
// decoded, and the list is then empty, so every asset falls back to the workspace's position.
bool kez_workspace_load_got_assets(Kez_Workspace &workspace) {
    // Cleared before anything can fail, so records of a previously loaded branch never survive
    // into this one.
    workspace.got_assets.clear();
    if (workspace.branch_path.empty()) return true;
    const std::string path = got_assets_path(workspace);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    if (file.buffer.empty()) return true;
    std::vector<Kez_Workspace_Got_Asset> records;
    if (!kez_read_dv_binary_array(file, path, records)) {
        kez_log(Kez_Log_Level::ERROR, "% is damaged, the files a failed get wrote count as changes again", path);
        return false;
    }
    // The sort must be stable: records of one asset keep their file order, which lets the loop
    // below take the last one. (4, 10), (2, 8), (4, 12) becomes (2, 8), (4, 12).
    std::stable_sort(records.begin(), records.end(),
                     [](const Kez_Workspace_Got_Asset &a, const Kez_Workspace_Got_Asset &b) {
                         return a.asset_id < b.asset_id;
                     });
    // One record per asset, none for asset or changelist 0.
    for (const Kez_Workspace_Got_Asset &record : records) {
        if (record.asset_id == 0 || record.cl_id == 0) continue;
        // Equal ids are neighbours after the sort, so comparing with the last kept record is
        // enough to find a duplicate.
        if (!workspace.got_assets.empty() && workspace.got_assets.back().asset_id == record.asset_id)
            workspace.got_assets.back() = record;
        else
            workspace.got_assets.push_back(record);
    }
    return true;
}

// Without a branch folder there is nowhere to write, which counts as success.
bool kez_workspace_save_got_assets(const Kez_Workspace &workspace) {
    if (workspace.branch_path.empty()) return true;
    const std::string path = got_assets_path(workspace);
    // An empty list does not create a file, but it does overwrite an existing one; otherwise the
    // old records would come back at the next load.
    if (workspace.got_assets.empty() && !durable_file::exists(path)) return true;
    return kez_write_dv(path, workspace.got_assets);
}

// Records that a get to `cl_id` wrote these assets. The change is in memory only, so
// kez_workspace_save_got_assets has to follow for it to last.
void kez_workspace_add_got_assets(Kez_Workspace &workspace, std::span<const uint32_t> asset_ids, uint32_t cl_id) {
    std::vector<Kez_Workspace_Got_Asset> &got = workspace.got_assets;
    for (uint32_t asset_id : asset_ids) {
        if (asset_id == 0 || cl_id == 0) continue;
        // Searched anew for each id, because an insert invalidates iterators into the vector.
        // Inserting at the found place keeps the list sorted without another sort.
        const auto at = std::lower_bound(got.begin(), got.end(), asset_id, got_asset_before);
        // A newer call replaces the asset's changelist instead of adding a second record, so the
        // look-up never has to choose between two.
        if (at != got.end() && at->asset_id == asset_id) at->cl_id = cl_id;
        else got.insert(at, {asset_id, cl_id});
    }
}

// Positions are 1-based, so the last revision's position equals the number of revisions. The null
// test keeps an asset without a held revision from counting as up to date.
bool kez_asset_has_latest_revision_in_workspace(const Kez_Asset &asset, const Kez_Workspace &workspace) {
    Kez_Asset_Revision_Found found = kez_asset_get_revision_for_workspace(asset, workspace);
    return found.revision && found.position == asset.revisions.size();
}

void kez_project_build_merged_table(Kez_Project &project, const Kez_Workspace &workspace,
                                    std::unordered_map<uint32_t, bool> &merged_cl_ids,
                                    std::span<Kez_Changelist_Entry *const> entries_to_check) {
    // Without a current changelist there is no starting point, and the table is left as it was
    // given.
    if (workspace.current_cl_id == 0) return;
    merged_cl_ids.reserve(merged_cl_ids.size() + 64);
    add_with_merges(project, workspace.current_cl_id, merged_cl_ids);
    for (uint32_t cl_id : workspace.committed_cl_ids) add_with_merges(project, cl_id, merged_cl_ids);

    struct Item {
        uint32_t cl_id;
        Kez_Merge_Type kind;
    };
    std::vector<Item> work;
    for (const Kez_Changelist_Entry *checked : entries_to_check) {
        if (!checked || merged_cl_ids.contains(checked->cl_id)) continue;
        // assign() also drops what an earlier walk left behind when it stopped at its target.
        work.assign(1, {workspace.current_cl_id, Kez_Merge_Type::FULL});
        while (!work.empty()) {
            // A copy, since pop_back destroys the element a reference would name.
            const Item item = work.back();
            work.pop_back();
            if (item.cl_id == checked->cl_id) break;
            // A cherry-pick brings in a single changelist, not the history behind it. Its own id
            // was recorded when it was pushed, so the walk just does not go on from it.
            if (item.kind == Kez_Merge_Type::CHERRY_PICK) continue;
            const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, item.cl_id);
            // Every id followed is older than the one it came from, so the walk ends (a damaged chain included).
            if (entry && entry->prev_committed_cl_id != 0 && entry->prev_committed_cl_id < item.cl_id &&
                !merged_cl_ids.contains(checked->prev_committed_cl_id)) {
                merged_cl_ids[entry->prev_committed_cl_id] = true;
                work.push_back({entry->prev_committed_cl_id, Kez_Merge_Type::FULL});
            }
            const Kez_Changelist *cl = kez_project_get_cl(project, item.cl_id);
            if (!cl) continue;
            for (const Kez_Merge &merge : cl->committed_revision.merges) {
                if (merged_cl_ids.contains(merge.cl_id)) continue;
                merged_cl_ids[merge.cl_id] = true;
                work.push_back({merge.cl_id, merge.type});
            }
        }
    }
}

// ---- switching branch -----------------------------------------------------------------------------------------------

void clear_ws_file_data(Kez_Workspace_File &ws_file, Kez_Asset_Db &asset_db, Kez_Workspace &workspace) {
    // A copy: the children are read while their entries change.
    const std::vector<Flat_Array_Locator> children = ws_file.children;
    // Works on everything below `ws_file` but not on that entry itself. Handles that no longer
    // resolve are skipped.
    for (Flat_Array_Locator id : children) {
        Kez_Workspace_File *child = get(workspace, id);
        if (!child) continue;
        // An id the given asset table does not know would point at no asset, so the file becomes
        // untracked.
        if (child->asset_id != 0 && !kez_asset_db_get(asset_db, child->asset_id)) child->asset_id = 0;
        child->transient_data.status = Kez_Workspace_File_Status::NONE;
        child->transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::NONE;
        if (child->is_directory) clear_ws_file_data(*child, asset_db, workspace);
    }
}
