// A project's branches: the stored records, their moving pointers, and branch initialisation.
//
// Files (see Kez_Project.h for where they lie):
//   branch.db     project folder, text, root "branches": one Kez_Branch_Data per branch in id order (fillers and
//                 deleted branches included). Every data version has this layout.
//   b/branch_info branch folder, text, root "branch_info": head, stable head and merged-to changelist ids. Data version
//                 8 had no stable head; loading it initialises the branch and writes the folder back at 9.
// Kez_Branch_Data is stored member by member; Kez_Branch_Info is a 12-byte block (three u32) in binary.
//
// Branch N lies at index N - 1 of the project's list, which never shrinks. A branch's asset and lock databases are
// loaded lazily (kez_branch_init): NOT_LOADED -> LOADED, or NOT_LOADED -> NEEDS_ASSET_DB_BUILT -> LOADED for a
// branch made from a root changelist whose asset database still has to be copied from its source branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Asset.h"
#include "Kez_Lock.h"

enum class Kez_Branch_State : uint8_t { ACTIVE = 0, INACTIVE = 1, DELETED = 2 };
DV_ENUM(Kez_Branch_State, ACTIVE, INACTIVE, DELETED);

enum class Kez_Branch_Load_State : uint8_t { NOT_LOADED = 0, NEEDS_ASSET_DB_BUILT = 1, LOADED = 2 };
DV_ENUM(Kez_Branch_Load_State, NOT_LOADED, NEEDS_ASSET_DB_BUILT, LOADED);

struct Kez_Branch_Data {
    uint32_t id = 0;
    uint32_t owner_id = 0;
    std::string name;
    uint64_t permissions = 0;
    uint32_t root_cl_id = 0;  // the changelist the branch starts from; 0 for none
    Kez_Branch_State state = Kez_Branch_State::ACTIVE;
    uint32_t color = 0;

    friend bool operator==(const Kez_Branch_Data &, const Kez_Branch_Data &) = default;
};
DV_RECORD(Kez_Branch_Data, DV_MEMBER(id, "dv"), DV_MEMBER(owner_id, "dv"), DV_MEMBER(name, "dv"),
          DV_MEMBER(permissions, "dv"), DV_MEMBER(root_cl_id, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(color, "dv"));

struct Kez_Branch_Info {
    uint32_t head_cl_id = 0;
    uint32_t stable_head_cl_id = 0;
    uint32_t merged_to_cl_id = 0;

    friend bool operator==(const Kez_Branch_Info &, const Kez_Branch_Info &) = default;
};
DV_RECORD(Kez_Branch_Info, DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(stable_head_cl_id, "dv"),
          DV_MEMBER(merged_to_cl_id, "dv"));
static_assert(sizeof(Kez_Branch_Info) == 12 && offsetof(Kez_Branch_Info, merged_to_cl_id) == 8);

// A branch in memory: its stored record and pointers, the project it belongs to, and its asset and lock databases
// while it is loaded.
struct Kez_Branch {
    Kez_Branch_Data data;
    Kez_Branch_Info info;
    uint32_t project_id = 0;
    Kez_Asset_Db asset_db;
    Kez_Lock_Db lock_db;
    Kez_Branch_Load_State load_state = Kez_Branch_Load_State::NOT_LOADED;
};

struct Kez_Branch_Db {
    std::vector<Kez_Branch> branches;  // branch N at index N - 1
};

struct Kez_Project;

// Reads branch.db of the project folder and every branch's branch_info. The project's cl.db must be loaded first (a
// version-8 branch_info initialises its branch). Missing: false, no message, no branches.
bool kez_project_load_branch_db(Kez_Project &project);
// Writes branch.db: every branch's data record in id order.
bool kez_project_save_branch_db(Kez_Project &project);
// Sets `project_id` and reads the branch's branch_info (a missing file leaves `info` zero and gives false).
bool kez_branch_load(Kez_Branch &branch, Kez_Project &project);
// Writes `info` as branch_info in `folder_path` (created when missing).
bool kez_branch_save(const Kez_Branch &branch, std::string_view folder_path);
// Brings the branch's databases (assets, locks) into memory and up to its head, as far as the load state allows; the
// outcome is `load_state`. A branch whose build from its root fails stays NEEDS_ASSET_DB_BUILT and is tried again
// next time.
void kez_branch_init(Kez_Branch &branch, Kez_Project &project, std::string_view branch_path);
// Frees the branch's databases and returns it to NOT_LOADED.
void kez_branch_deinit(Kez_Branch &branch);

// Stores the branch at index id - 1 (id >= 1): over the data record of an existing slot (which keeps its pointers,
// databases and load state), or after filler branches (all zero, their ids set) that close any gap. Returns the
// stored record, valid until the next addition.
Kez_Branch *kez_branch_db_add(Kez_Branch_Db &branch_db, const Kez_Branch &branch);
// The same, also setting the stored record's `project_id`.
Kez_Branch *kez_project_add_branch(Kez_Project &project, const Kez_Branch &branch);
// The branch of an id, whatever its state; null for 0 and ids beyond the list.
Kez_Branch *kez_branch_db_get(Kez_Branch_Db &branch_db, uint32_t branch_id);
Kez_Branch *kez_project_get_branch(Kez_Project &project, uint32_t branch_id);
// The first branch whose name equals `with_name` with only the ASCII letters folded; deleted ones included.
Kez_Branch *kez_project_get_branch(Kez_Project &project, std::string_view with_name);
// DELETED is final: deleting does nothing to a deleted branch, activating leaves it alone.
void kez_branch_db_del(Kez_Branch_Db &branch_db, uint32_t branch_id);
void kez_branch_db_set_active(Kez_Branch_Db &branch_db, uint32_t branch_id, bool active);
// A DELETED branch keeps its state; setting DELETED this way is a failed assertion (the state is set all the same).
void kez_branch_set_state(Kez_Branch &branch, Kez_Branch_State new_state);
// "Active", "Inactive", "Deleted"; "Unknown" for any other value.
std::string_view kez_branch_get_state_str_noalloc(Kez_Branch_State state);

// The ARGB colour of a new branch: branch 1 takes the first of 11 colours, later ones cycle through the other ten.
uint32_t kez_branch_get_default_color(uint32_t branch_id);
void kez_branch_data_free(Kez_Branch_Data &data);
void kez_branch_data_copy(Kez_Branch_Data &to, const Kez_Branch_Data &from);

// ---- the workspace changelists of a branch folder -------------------------------------------------------------------
//
// A workspace keeps its changelists in its branch folder (Kez_Workspace.h); loading a version-8 branch folder brings
// that file to the current version with the rest of the folder.

struct Kez_Workspace_Changelist_Save {
    int32_t id = 0;
    Kez_Shelf_Id shelf_id;  // cl_id 0: never shelved
    std::string comment;
    std::vector<std::string> file_paths;
    bool is_open = false;

    friend bool operator==(const Kez_Workspace_Changelist_Save &, const Kez_Workspace_Changelist_Save &) = default;
};
DV_RECORD(Kez_Workspace_Changelist_Save, DV_MEMBER(id, "dv"), DV_MEMBER(shelf_id, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(file_paths, "dv"), DV_MEMBER(is_open, "dv"));

constexpr std::string_view KEZ_WS_CLS_FILE_NAME = "ws_changelists.db";

// `ws_changelists.db` of a branch folder (ending in "/"). The load appends the saves of a whole file and rewrites an
// older data version at once; a missing file appends nothing. A file that cannot be read or is damaged (logged with
// its offset, then ERROR "Failed to load workspace changelists") appends nothing, is left as it is, and gives false.
bool kez_ws_cl_db_load(std::vector<Kez_Workspace_Changelist_Save> &ws_cls, std::string_view branch_path);
bool kez_ws_cl_db_save(const std::vector<Kez_Workspace_Changelist_Save> &ws_cls, std::string_view branch_path);
