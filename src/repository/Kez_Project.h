// Projects of a data root, and where every repository file lies under it.
//
// A data root is a folder path ending in "/": the server folder on a server, the workspace root followed by ".kez/"
// in a client, whose copy is a partial mirror of the server's. Layout (p project, b branch, c changelist, r revision,
// in decimal; hhh = (c >> 8) & 0xfff as three lower-case hex digits):
//   project.db                 text, root "projects": one Kez_Project_Data per project in id order
//   p/asset_path.db            asset paths (Kez_Asset.h)
//   p/cl.db                    changelist database (Kez_Changelist.h)
//   p/branch.db                branch records (Kez_Branch.h)
//   p/tag.db                   tags (Kez_Tag.h)
//   p/manifest.db              a client's loaded manifests
//   p/b/branch_info, p/b/asset.db, p/b/lock.db, and in a client p/b/merge.db, p/b/conflict.db
//   p/cls/hhh/c/cl, p/cls/hhh/c/r/cl_revision, p/cls/hhh/c/r/manifest and its chunk files p/cls/hhh/c/r/0, 1, ...
//
// Project N lies at index N - 1 of the list, which never shrinks: a deleted project keeps its place and files.
// Kez_Project_Data is stored member by member: `id` u32, `state` u8, `name` string, `permissions` u64, `build_flags`
// (count, then each flag's `name`, `icon`, `id` u8, `affects_stable` and `always_visible` bools).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Tag.h"

enum class Kez_Project_State : uint8_t { ACTIVE = 0, INACTIVE = 1, DELETED = 2 };
DV_ENUM(Kez_Project_State, ACTIVE, INACTIVE, DELETED);

// A build flag defined on a project; `id` runs from 1 to 16.
struct Kez_Build_Flag {
    std::string name;
    std::string icon;
    uint8_t id = 0;
    bool affects_stable = false;
    bool always_visible = false;

    friend bool operator==(const Kez_Build_Flag &, const Kez_Build_Flag &) = default;
};
DV_RECORD(Kez_Build_Flag, DV_MEMBER(name, "dv"), DV_MEMBER(icon, "dv"), DV_MEMBER(id, "dv"),
          DV_MEMBER(affects_stable, "dv"), DV_MEMBER(always_visible, "dv"));

struct Kez_Project_Data {
    uint32_t id = 0;
    Kez_Project_State state = Kez_Project_State::ACTIVE;
    std::string name;
    uint64_t permissions = 0;
    std::vector<Kez_Build_Flag> build_flags;

    friend bool operator==(const Kez_Project_Data &, const Kez_Project_Data &) = default;
};
DV_RECORD(Kez_Project_Data, DV_MEMBER(id, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(name, "dv"),
          DV_MEMBER(permissions, "dv"), DV_MEMBER(build_flags, "dv"));

// A project in memory: its stored record, its folder (the data root, the id, "/") and its databases, loaded from that
// folder, and the results of the last integrity check a client received for it (none until one is received).
struct Kez_Project {
    Kez_Project_Data data;
    std::string path;
    Kez_Asset_Path_Db asset_path_db;
    Kez_Changelist_Db cl_db;
    Kez_Branch_Db branch_db;
    Kez_Tag_Db tag_db;
    std::optional<Kez_Project_Integrity> integrity;
};

struct Kez_Project_Db {
    std::vector<Kez_Project> projects;  // project N at index N - 1
    int64_t estimate_memory_usage = 0;  // bytes, as last computed
    Timestamp128 time_can_estimate_memory_usage;
};

// "%/": a project's folder under a data root.
std::string kez_project_get_path_talloc(std::string_view data_root, uint32_t project_id);
// The project folder, the branch id, "/".
std::string kez_project_get_branch_path_talloc(const Kez_Project &project, uint32_t branch_id);

// Reads project.db of the data root and every project's files. A missing file is an empty list (true, nothing
// written); a data version 8 file is converted and written back at 9 (the result is that write's). A project whose
// files fail to load stays listed; false when project.db or a file of a project is there but damaged (logged with
// the file's path).
bool kez_project_db_load(Kez_Project_Db &project_db, std::string_view kez_folder_path);
// Writes project.db of the data root.
bool kez_project_db_save(const Kez_Project_Db &project_db, std::string_view kez_folder_path);
// Sets the project's folder and loads asset_path.db, cl.db, branch.db with every branch_info and tag.db, in that
// order, each whole or not at all. False when any of them is there but does not load (a missing one is a project not
// saved yet); the others are loaded all the same.
bool kez_project_load(Kez_Project &project, std::string_view project_folder);
// Creates the project folder and writes asset_path.db (when changed), cl.db and branch.db. Every file is tried; false
// when any failed (each failure is logged where it happened).
bool kez_project_save(Kez_Project &project);

// Stores the project at index id - 1 (id >= 1): over the data record of an existing slot, which keeps its folder and
// databases, or after filler projects (ACTIVE, empty, their ids set) that close any gap. Returns the stored record,
// valid until the next addition.
Kez_Project *kez_project_db_add(Kez_Project_Db &project_db, const Kez_Project &project);
// The project of an id, whatever its state; null for 0 and ids beyond the list.
Kez_Project *kez_project_db_get(Kez_Project_Db &project_db, uint32_t project_id);
// The first project whose name equals `project_name` with only the ASCII letters folded; deleted ones included.
Kez_Project *kez_project_db_get(Kez_Project_Db &project_db, std::string_view project_name);
// Marks an existing project DELETED; false when there is none or it already is.
bool kez_project_db_del(Kez_Project_Db &project_db, uint32_t project_id);
// ACTIVE or INACTIVE; a DELETED project is left alone.
void kez_project_db_set_active(Kez_Project_Db &project_db, uint32_t project_id, bool active);
// A DELETED project keeps its state; setting DELETED this way is a failed assertion (the state is set all the same).
void kez_project_set_state(Kez_Project &project, Kez_Project_State new_state);
// "Active", "Inactive", "Deleted"; "Unknown" for any other value.
std::string_view kez_project_get_state_str_noalloc(Kez_Project_State state);

struct Kez_Memory_Estimate {
    int64_t items = 0;
    int64_t bytes = 0;
};
// The project's loaded changelists and manifests: how many, and the bytes they hold.
Kez_Memory_Estimate kez_project_estimate_memory_usage(const Kez_Project &project);
// The sum over every project, computed again at most every 3 s of wall-clock time; the cached figure otherwise.
int64_t kez_project_db_estimate_memory_usage(Kez_Project_Db &project_db);

void kez_project_data_free(Kez_Project_Data &data);
void kez_project_data_copy(Kez_Project_Data &to, const Kez_Project_Data &from);

// "[project:12]", or "[project:unknown]" for 0.
std::string kez_project_id_tprint(uint32_t project_id);
// The number a whole text spells in decimal; 0 for an empty text, one that does not parse, or one with characters
// after the number (also a number out of range).
uint32_t kez_string_to_project_id(std::string_view str);
// The same rule, giving `default_value` instead of 0.
uint32_t kez_string_to_id(std::string_view str, uint32_t default_value);
int64_t kez_string_to_id(std::string_view str, int64_t default_value);
