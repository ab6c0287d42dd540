// The workspace file table's entries that need the owning client (see Kez_Client.h): creating them with their status,
// destroying them into the caches of their data, deleted entries, emptying the caches, and whether a file belongs in
// a workspace changelist. An entry's paths are interned in the client's string cache.
#include <algorithm>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Merge.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

using Status = Kez_Workspace_File_Status;
using Lock_Flags = Kez_Workspace_File_Lock_Flags;
using Ui_Flags = Kez_Workspace_File_Ui_Flags;

// The name of an entry: the part of its path after the last "/" that is not its final byte.
std::string_view name_of(std::string_view relative_path) {
    // The size test keeps size() - 2 from wrapping round. Starting the search one byte before the
    // end leaves a folder's own slash in its name: "art/props/" has 10 bytes, the search starts at
    // index 8, finds the slash at 3 and gives "props/".
    if (relative_path.size() < 2) return relative_path;
    const size_t slash = relative_path.rfind('/', relative_path.size() - 2);
    return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// The null result has to be handled even after the assertion: kez_ws_file_db_create then makes no
// entry, and kez_ws_file_db_destroy neither caches nor releases the paths.
String_Cache *string_cache_of(Kez_Workspace &workspace) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    return workspace.owner ? &workspace.owner->string_cache : nullptr;
}

uint32_t current_user_id(const Kez_Workspace &workspace) {
    return workspace.owner ? workspace.owner->connection.user_id : 0;
}

// Takes over what a destroyed entry left: its transient and content data. The workspace changelist is kept when
// `keep_changelist` says it still exists (or always, for an untracked entry, which joins it or the default one).
// Returns whether the entry was selected, so that it can be selected again once it is set up.
bool take_cached(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, const Kez_Workspace_File_Cached_Data &cached,
                 bool tracked) {
    ws_file.transient_data = cached.transient_data;
    ws_file.fs_data = cached.fs_data;
    const int32_t ws_cl_id = ws_file.transient_data.ws_cl_id;
    // The cached id names a changelist whose file list no longer holds this entry. It is cleared
    // first so that the entry joins afresh below; when the changelist is gone the id stays 0, and
    // kez_ws_file_db_create decides again whether the entry belongs in one.
    ws_file.transient_data.ws_cl_id = 0;
    if (ws_cl_id != 0 && (!tracked || kez_workspace_get_changelist(workspace, ws_cl_id)))
        kez_workspace_add_file_to_changelist(workspace, ws_file, ws_cl_id);
    // The old entry was deselected when it was destroyed, so a flag left set here would claim a
    // selection that does not hold the new entry.
    const bool selected = has_any(ws_file.transient_data.ui_flags, Ui_Flags::SELECTED);
    ws_file.transient_data.ui_flags = with(ws_file.transient_data.ui_flags, Ui_Flags::SELECTED, false);
    return selected;
}

// An interned path left in a cache, with its reference: handed over when it is the path wanted, else given back.
std::string_view take_path(String_Cache *sc, std::string_view &cached, std::string_view wanted) {
    const std::string_view taken = cached;
    // The slot is emptied whether or not the path fits, so that its reference has one holder and a
    // later release_paths does not give it back a second time.
    cached = {};
    if (taken.empty() || taken == wanted) return taken;
    // This happens when only the spelling changed: "Art/a.png" left in the cache for a wanted
    // "art/a.png" is given back, and the empty result makes the caller intern the new text.
    string_cache_release(sc, taken);
    return {};
}

void release_paths(String_Cache *sc, Kez_Workspace_File_Cached_Data &cached) {
    string_cache_release(sc, cached.relative_path);
    string_cache_release(sc, cached.relative_path_norm);
    cached.relative_path = {};
    cached.relative_path_norm = {};
}

void set_lock_flags_from_branch(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, Kez_Branch &branch) {
    // Used only when no cached data exists for the asset; otherwise the lock flags come back with
    // the cached transient data.
    kez_ws_file_set_lock(ws_file, kez_branch_get_lock(branch, ws_file.asset_id), current_user_id(workspace));
}

} // namespace

// ---- creating and destroying entries --------------------------------------------------------------------------------

Kez_Workspace_File *kez_ws_file_db_create(Kez_Workspace &workspace, const Kez_Workspace_File_Create_Data &data,
                                          Kez_Client_Reconcile *reconcile_in_progress, Kez_Branch *branch) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    String_Cache *sc = string_cache_of(workspace);
    if (!sc) return nullptr;
    // Adding can grow the table, so a caller that holds a pointer to another entry must look it up
    // again by id afterwards.
    Kez_Workspace_File *ws_file = db.ws_files.add(Kez_Workspace_File{});
    if (!ws_file) {
        kez_log(Kez_Log_Level::ERROR, "Failed to add % to the workspace files, out of memory", data.relative_path);
        return nullptr;
    }
    // The entry that this one replaces left its interned paths in the cache with their references: taken over, they
    // spare the string cache two look-ups per entry when a tree is rebuilt.
    std::string_view relative_path, relative_path_norm;
    bool key_taken = false;  // the reference of the untracked cache's key went to the entry
    auto untracked = db.untracked_assets_data.end();
    bool untracked_looked_up = false;
    // The root and entries made without a branch intern their own paths. So does a deleted entry
    // of an asset, because it leaves the cache slot as it is, paths included.
    if (branch && !data.relative_path_norm.empty()) {
        if (data.asset_id != 0 && !data.is_deleted) {
            auto cached = db.cl_assets_data.find(data.asset_id);
            if (cached != db.cl_assets_data.end()) {
                relative_path = take_path(sc, cached->second.relative_path, data.relative_path);
                relative_path_norm = take_path(sc, cached->second.relative_path_norm, data.relative_path_norm);
            }
        } else if (data.asset_id == 0) {
            untracked = db.untracked_assets_data.find(data.relative_path_norm);
            untracked_looked_up = true;
            if (untracked != db.untracked_assets_data.end()) {
                relative_path = take_path(sc, untracked->second.relative_path, data.relative_path);
                // From here until the slot is erased further down, the map's key and the entry
                // share one reference; key_taken stops that erase from giving it back.
                relative_path_norm = untracked->first;
                key_taken = true;
            }
        }
    }
    ws_file->relative_path = relative_path.empty() ? string_cache_get(sc, data.relative_path) : relative_path;
    ws_file->relative_path_norm =
        relative_path_norm.empty() ? string_cache_get(sc, data.relative_path_norm) : relative_path_norm;
    // Taken from the interned path, not from data.relative_path, which may view a string that
    // lives only as long as the caller, as in kez_ws_file_db_create_deleted.
    ws_file->name = name_of(ws_file->relative_path);
    ws_file->is_directory = data.is_directory;
    if (ws_file->relative_path_norm.empty()) return ws_file;  // the root: no status, not in the path table
    if (db.spare_path_nodes.empty()) {
        db.relative_path_norm_to_ws_file[ws_file->relative_path_norm] = ws_file->id;
    } else {
        // A node's key can be changed only while it is outside the table. Both key and id still
        // belong to an entry of the former tree, so both are overwritten before the node goes back
        // in.
        auto node = std::move(db.spare_path_nodes.back());
        db.spare_path_nodes.pop_back();
        node.key() = ws_file->relative_path_norm;
        node.mapped() = ws_file->id;
        auto inserted = db.relative_path_norm_to_ws_file.insert(std::move(node));
        // insert leaves an existing key's value alone, so the id is set by hand: the newest entry
        // for a path wins, as with the plain assignment above.
        if (!inserted.inserted) inserted.position->second = ws_file->id;
    }

    Kez_Workspace_File_Fs_Data &fs = ws_file->fs_data;
    Kez_Workspace_File_Transient_Data &td = ws_file->transient_data;
    auto take_size_and_time = [&] {
        fs.size = data.size;
        fs.time = data.time;
    };
    bool needs_checksum = false;
    bool was_selected = false;
    // Without a branch there is no revision to compare with: the caches are not consulted, the
    // status stays as constructed, and a file is only queued for its checksum.
    if (!branch) {
        take_size_and_time();
        needs_checksum = !data.is_directory;
    } else if (data.asset_id != 0) {
        ws_file->asset_id = data.asset_id;
        auto cached = db.cl_assets_data.find(data.asset_id);
        if (data.is_deleted) {
            // A deleted entry only reads the cache: the asset's entry on disk may come back.
            if (cached != db.cl_assets_data.end()) was_selected = take_cached(workspace, *ws_file, cached->second, true);
            else set_lock_flags_from_branch(workspace, *ws_file, *branch);
            td.status = Status::DEL;
            fs.size = 0;
            fs.checksum = 0;
        } else {
            if (cached != db.cl_assets_data.end()) {
                // Copied because erasing destroys the slot before take_cached reads it. The slot's
                // paths were taken or released near the top, so erasing it loses no reference.
                const Kez_Workspace_File_Cached_Data taken = cached->second;
                db.cl_assets_data.erase(cached);
                was_selected = take_cached(workspace, *ws_file, taken, true);
            } else {
                set_lock_flags_from_branch(workspace, *ws_file, *branch);
            }
            const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, data.asset_id);
            // The project can know an id for this path while the branch has no such asset. There
            // is then no revision to compare with, so a folder counts as added and a file has to
            // be hashed.
            if (!asset) {
                take_size_and_time();
                fs.checksum = 0;
                if (data.is_directory) td.status = Status::ADD;
                else needs_checksum = true;
            } else {
                td.status = Status::NONE;
                const Kez_Asset_Revision *held = kez_asset_get_revision_for_workspace(*asset, workspace).revision;
                // This also covers a null revision, which is what allows the comparison with
                // held->size and held->checksum further down.
                const bool held_deleted = !held || held->change_type == Kez_Asset_Change_Type::DEL;
                if (!data.is_directory) {
                    // The cached checksum is trusted only while size and time still match the
                    // disk. A checksum of 0 with a size above 0 means it was not finished: 120
                    // bytes with checksum 0 is hashed again, while an empty file may keep its 0.
                    if (held_deleted || fs.size != data.size || fs.time != data.time ||
                        (fs.size > 0 && fs.checksum == 0)) {
                        needs_checksum = true;
                        take_size_and_time();
                        fs.checksum = 0;
                    } else if (fs.size != held->size || fs.checksum != held->checksum) {
                        // The file is unchanged since it was last hashed, so its status is known
                        // without reading it: cached 125 bytes against a held revision of 120 is a
                        // modification.
                        td.status = Status::MOD;
                        // A modified file without a local lock is only noted here, and only during
                        // a reconcile; whoever handles the run's list deals with the lock.
                        if (!has_any(td.lock_flags, Lock_Flags::LOCK_LOCAL) && reconcile_in_progress &&
                            kez_ws_file_db_requires_lock(workspace, ws_file->relative_path_norm))
                            reconcile_in_progress->ws_files_need_lock.push_back(ws_file->id);
                    }
                } else if (held_deleted) {
                    fs.time = data.time;
                    fs.checksum = 0;
                    td.status = Status::ADD;
                }
            }
        }
    } else {
        auto cached = untracked_looked_up ? untracked : db.untracked_assets_data.find(ws_file->relative_path_norm);
        if (cached != db.untracked_assets_data.end()) {
            const std::string_view key = cached->first;
            const Kez_Workspace_File_Cached_Data taken = cached->second;
            db.untracked_assets_data.erase(cached);
            // Released after the erase, so that the map does not hold a key whose reference is
            // gone. When the entry took the key's reference, it must stay.
            if (!key_taken) string_cache_release(sc, key);
            was_selected = take_cached(workspace, *ws_file, taken, false);
            if (fs.size != data.size || fs.time != data.time || (fs.size > 0 && fs.checksum == 0)) {
                take_size_and_time();
                fs.checksum = 0;
                // A folder has no content to hash.
                needs_checksum = !data.is_directory;
            }
            td.status = Status::ADD;
        } else {
            take_size_and_time();
            if (data.is_directory) td.status = Status::ADD;
            else needs_checksum = true;
        }
    }
    // The cached data of a folder may still carry its old total. The walk sets the size to the sum
    // of the children once they are linked, so it has to start from 0.
    if (data.is_directory) fs.size = 0;

    if (was_selected) kez_workspace_select(workspace, ws_file, Kez_Selection_Mode::SELECT, td.ui_cl_id);
    // The status and lock flags must be settled by now, since they decide this. A modified file
    // whose cached changelist no longer exists arrives here with id 0 and is added again.
    if (td.ws_cl_id == 0 && workspace.owner && kez_ws_file_should_be_in_ws_cl(*workspace.owner, *ws_file))
        kez_workspace_add_file_to_changelist(workspace, *ws_file, 0);

    // Only files on disk get here with needs_checksum set; folders and deleted entries go straight
    // to IDLE.
    if (needs_checksum) {
        ws_file->state = Kez_Workspace_File_State::COMPUTING_CHECKSUM;
        fs.checksum = 0;
        ws_file->state_progress = 0;
        if (reconcile_in_progress) {
            reconcile_in_progress->checksum_bytes_size += fs.size;
            reconcile_in_progress->ws_files_need_checksums.push_back(ws_file->id);
        }
    } else {
        ws_file->state = Kez_Workspace_File_State::IDLE;
        ws_file->state_progress = 1;
    }
    // The cached flags may include one for the content of a file that is no longer there; the
    // other flags are kept.
    if (data.is_deleted) fs.no_commit = without(fs.no_commit, Kez_No_Commit::IN_FILE);
    return ws_file;
}

// Destroys the children first, then caches what a successor needs, then gives up the slot. It does
// not unlink the entry from its parent's children; the caller does that beforehand, as
// remove_entry does, unless the parent goes too.
void kez_ws_file_db_destroy(Kez_Workspace &workspace, Kez_Workspace_File *ws_file, bool was_removed,
                            bool discard_cached_data, bool is_destroying_all) {
    if (!ws_file) return;
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    // Removing other slots leaves this entry where it is.
    for (auto it = ws_file->children.rbegin(); it != ws_file->children.rend(); ++it)
        kez_ws_file_db_destroy(workspace, get(workspace, *it), was_removed, discard_cached_data, is_destroying_all);

    Kez_Workspace_File_Transient_Data &td = ws_file->transient_data;
    if (td.ws_cl_id != 0) {
        if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, td.ws_cl_id)) {
            // The last file fills the gap, so the list's order is not kept: removing b from a, b,
            // c, d leaves a, d, c. The entry's own ws_cl_id is left alone, because it is cached
            // below for the successor to rejoin.
            auto found = std::find(ws_cl->files.begin(), ws_cl->files.end(), ws_file->id);
            if (found != ws_cl->files.end()) {
                *found = ws_cl->files.back();
                ws_cl->files.pop_back();
            }
        }
    }
    const bool is_root = ws_file->relative_path_norm.empty();
    String_Cache *sc = string_cache_of(workspace);
    // The entry's references to its paths go into the cache with its data, for the entry that replaces it.
    bool path_kept = false, path_norm_kept = false;
    // An untracked file that was removed has no successor to wait for, so nothing is cached. An
    // asset's data is cached even after a removal, since its deleted entry reads it.
    if (!is_root && sc && !(ws_file->asset_id == 0 && was_removed)) {
        Kez_Workspace_File_Cached_Data cached;
        // Copied before the deselection below, so that the cached flags still say the entry was
        // selected.
        cached.transient_data = td;
        // Discarding drops only size, time and checksum, which forces a new hash; changelist,
        // selection and lock flags survive.
        if (!discard_cached_data) cached.fs_data = ws_file->fs_data;
        cached.relative_path = ws_file->relative_path;
        path_kept = true;
        if (ws_file->asset_id != 0) {
            Kez_Workspace_File_Cached_Data &slot = db.cl_assets_data[ws_file->asset_id];
            // The slot may be occupied already: a deleted entry reads it without erasing it and is
            // later destroyed into the same slot. Overwriting it without this release would leak
            // the old references.
            release_paths(sc, slot);
            cached.relative_path_norm = ws_file->relative_path_norm;
            path_norm_kept = true;
            slot = cached;
        } else {
            auto [slot, added] = db.untracked_assets_data.try_emplace(ws_file->relative_path_norm);
            // An existing key holds a reference of its own. In that case path_norm_kept stays
            // false and the entry's reference is released at the end.
            if (added) path_norm_kept = true;  // the key takes the entry's reference
            else release_paths(sc, slot->second);
            slot->second = cached;
        }
    }
    if (has_any(td.ui_flags, Ui_Flags::SELECTED))
        kez_workspace_select(workspace, ws_file, Kez_Selection_Mode::DESELECT, 0);

    if (!is_root) {
        // Destroying everything, the root empties the table at once.
        if (!is_destroying_all) {
            auto listed = db.relative_path_norm_to_ws_file.find(ws_file->relative_path_norm);
            // kez_ws_file_db_create may have pointed this path at a newer entry; the id check
            // keeps that listing.
            if (listed != db.relative_path_norm_to_ws_file.end() && listed->second == ws_file->id)
                db.relative_path_norm_to_ws_file.erase(listed);
        }
    } else {
        if (is_destroying_all) {
            // The table's nodes are kept for the entries of the tree that replaces this one.
            auto &table = db.relative_path_norm_to_ws_file;
            db.spare_path_nodes.reserve(db.spare_path_nodes.size() + table.size());
            while (!table.empty()) db.spare_path_nodes.push_back(table.extract(table.begin()));
        }
        if (db.root_id == ws_file->id) db.root_id = {};
    }
    // Each reference has exactly one way out: into the cache, or back here. An untracked entry
    // that met an existing key keeps its path in the cache and releases only the key form.
    if (sc) {
        if (!path_kept) string_cache_release(sc, ws_file->relative_path);
        if (!path_norm_kept) string_cache_release(sc, ws_file->relative_path_norm);
    }
    // Has to come last, since the paths, flags and id are read from the entry up to this point.
    db.ws_files.remove_by_locator(ws_file->id);
}

// Makes missing parents first, climbing until it meets a folder that exists or the root. For a
// deleted "a/b/c.txt" with only "a/" present, the call for "a/b/" runs first and links it into
// "a/", then the file is linked into "a/b/". A second deleted file in "a/b/" finds that folder
// already there.
Kez_Workspace_File *kez_ws_file_db_create_deleted(Kez_Workspace &workspace, const Kez_Asset &del_asset,
                                                  Kez_Client_Reconcile *reconcile_in_progress, Kez_Project &project,
                                                  Kez_Branch &branch) {
    Kez_Workspace_File *parent = nullptr;
    const uint32_t parent_asset_id = kez_project_get_parent_asset_id(project, del_asset.id);
    if (parent_asset_id != 0) {
        const std::string_view parent_path = kez_project_get_relative_path(project, parent_asset_id);
        assert_and_break(!parent_path.empty(), "The parent % of % has no path", kez_asset_id_tprint(parent_asset_id),
                         kez_asset_id_tprint(del_asset.id));
        if (!parent_path.empty()) parent = kez_workspace_get_with_relative_path_norm(workspace, parent_path);
        if (!parent && !parent_path.empty()) {
            if (const Kez_Asset *parent_asset = kez_asset_db_get(branch.asset_db, parent_asset_id))
                parent = kez_ws_file_db_create_deleted(workspace, *parent_asset, reconcile_in_progress, project,
                                                       branch);
            assert_and_break(parent != nullptr, "Couldn't create the deleted parent % of %",
                             kez_asset_id_tprint(parent_asset_id), kez_asset_id_tprint(del_asset.id));
        }
    } else {
        parent = get(workspace, workspace.ws_file_db.root_id);
        assert_and_break(parent != nullptr, "No workspace root to hold the deleted %",
                         kez_asset_id_tprint(del_asset.id));
    }
    if (!parent) return nullptr;
    assert_and_break(!del_asset.names.empty(), "% has no name", kez_asset_id_tprint(del_asset.id));
    const std::string_view true_name = del_asset.names.empty() ? std::string_view() : del_asset.names.back().true_name;
    // The id outlives a move of the table during kez_ws_file_db_create; the pointer may not, which
    // is why parent is fetched again before linking.
    const Flat_Array_Locator parent_id = parent->id;
    const std::string relative_path = tprint("%0%", parent->relative_path, true_name);
    const Kez_Asset_Path *asset_path = kez_project_get_asset_path(project, del_asset.id);

    Kez_Workspace_File_Create_Data data;
    data.relative_path = relative_path;
    data.relative_path_norm = kez_project_get_relative_path(project, del_asset.id);
    data.is_deleted = true;
    // A folder is known by the final slash of its asset name; without an asset path the entry is
    // made as a file.
    data.is_directory = asset_path && asset_path->name.ends_with('/');
    data.asset_id = del_asset.id;
    Kez_Workspace_File *ws_file = kez_ws_file_db_create(workspace, data, reconcile_in_progress, &branch);
    parent = get(workspace, parent_id);
    if (ws_file && parent) kez_workspace_add_child(workspace, *parent, *ws_file);
    return ws_file;
}

void kez_ws_file_db_clear_cached_data(Kez_Workspace &workspace) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    // Looked up directly, without string_cache_of and its assertion: with no owner the references
    // are not released, but both maps are still emptied.
    String_Cache *sc = workspace.owner ? &workspace.owner->string_cache : nullptr;
    if (sc) {
        for (auto &[asset_id, cached] : db.cl_assets_data) release_paths(sc, cached);
        for (auto &[key, cached] : db.untracked_assets_data) {
            release_paths(sc, cached);
            // An untracked slot's key has a reference separate from the paths in its data, so it
            // is released as well. The keys are views of interned text, so no look-up may happen
            // between this and the swap below.
            string_cache_release(sc, key);
        }
    }
    // Swapping with an empty map also frees the bucket array, which a full walk may have reserved
    // for the whole tree.
    std::unordered_map<uint32_t, Kez_Workspace_File_Cached_Data>().swap(db.cl_assets_data);
    std::unordered_map<std::string_view, Kez_Workspace_File_Cached_Data, Kez_String_Key_Hash>().swap(
        db.untracked_assets_data);
}

// ---- workspace changelists ------------------------------------------------------------------------------------------

bool kez_ws_file_should_be_in_ws_cl(Kez_Client &client, const Kez_Workspace_File &ws_file) {
    const Kez_Workspace_File_Transient_Data &td = ws_file.transient_data;
    // One reason is enough, and the status is tested first so that most changed files skip the
    // client's look-ups. An unmodified file with a local lock belongs in a changelist; one with no
    // change, conflict, merge or local lock does not.
    return td.status != Status::NONE || kez_client_get_conflict(client, &ws_file).state != Kez_Conflict_State::NONE ||
           !kez_client_get_merges(client, &ws_file).empty() || has_any(td.lock_flags, Lock_Flags::LOCK_LOCAL);
}
