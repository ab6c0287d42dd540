// The rule that keeps a branch's assets writable into a workspace: the assets alive on a branch form a tree.
//
// A client writes every asset alive at a changelist at its case-kept path, built from the names of its folders, so a
// revision may be stored or committed on a branch only when, its changes put over the branch's assets, every asset it
// makes alive (a change other than DEL)
//   - has a path record and a name (a rename of the revision, or one the branch holds);
//   - has every folder above it alive and named: alive on the branch and not deleted by the revision, or made alive
//     by the revision itself (a folder is alive once a change other than DEL was made to it; a name alone is not);
//   - does not share its path with another alive asset: a file "x" and a folder "x/" are different keys but one place
//     on disk;
// no asset is changed twice in one revision, and no folder the revision deletes keeps an alive asset below it.
// A client's get of a changelist that breaks any of these fails (no path to write to), or deletes alive files with
// the folder they sit in.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Changelist.h"

struct Kez_Project;

// A revision's changes and renames, by asset, as the tree rule reads them. The records are borrowed: they must stay
// alive and in place while the edit is used.
struct Kez_Asset_Tree_Edit {
    std::vector<const Kez_Asset_Change *> changes;  // in the order added
    std::unordered_map<uint32_t, const Kez_Asset_Change *> change_of;
    std::unordered_set<uint32_t> renamed;  // assets given a valid name
    bool has_change_twice = false;
    uint32_t changed_twice = 0;  // the first asset changed a second time
};

// Adds one change; a second change of the same asset is recorded as a fault, the first one stays.
void kez_asset_tree_edit_add_change(Kez_Asset_Tree_Edit &edit, const Kez_Asset_Change &change);
// Adds one rename; a name that is not one valid path component names nothing (the asset database skips it).
void kez_asset_tree_edit_add_rename(Kez_Asset_Tree_Edit &edit, const Kez_Asset_Rename &rename);
// Every change and rename of a revision.
void kez_asset_tree_edit_add_revision(Kez_Asset_Tree_Edit &edit, const Kez_Changelist_Revision &revision);

enum class Kez_Asset_Tree_Fault_Type : uint8_t {
    NONE,
    CHANGED_TWICE,       // `asset_id` has two changes
    NO_PATH,             // `asset_id` has no path record
    NO_NAME,             // `asset_id` is made alive without any name
    FOLDER_MISSING,      // `other_asset_id`, a folder above `asset_id`, is not alive or has no name
    PATH_TAKEN,          // `asset_id` and `other_asset_id` are a file and a folder at one path
    FOLDER_KEEPS_ASSET,  // the folder `other_asset_id` is deleted but `asset_id` below it stays alive
};

struct Kez_Asset_Tree_Fault {
    Kez_Asset_Tree_Fault_Type type = Kez_Asset_Tree_Fault_Type::NONE;
    uint32_t asset_id = 0;
    uint32_t other_asset_id = 0;

    explicit operator bool() const { return type != Kez_Asset_Tree_Fault_Type::NONE; }
};

// Checks `edit` put over the branch's assets `asset_db` as they stand now (the branch's head), folders it deletes
// included (a walk over every asset of the branch, only when it deletes one). The first fault found, or none.
Kez_Asset_Tree_Fault kez_asset_tree_check(const Kez_Project &project, const Kez_Asset_Db &asset_db,
                                          const Kez_Asset_Tree_Edit &edit);
// Checks the branch's assets as of committed changelist `cl_id`, whose revision `edit` is and which `asset_db` holds
// already: what the changelist made alive, by the names and revisions the database gives them then (a client's get
// of a committed changelist reads nothing else). What the folders it deleted keep is not looked for: that would walk
// every asset of the branch for each changelist.
Kez_Asset_Tree_Fault kez_asset_tree_check_committed(const Kez_Project &project, const Kez_Asset_Db &asset_db,
                                                    uint32_t cl_id, const Kez_Asset_Tree_Edit &edit);

// The fault as a line's text ("the folder [asset:1] (a/) above [asset:3] (a/b/c.txt) is neither on the branch nor
// added with it"), the paths escaped.
std::string kez_asset_tree_fault_tprint(const Kez_Project &project, const Kez_Asset_Tree_Fault &fault);
