// Assets of a project: their paths (file `asset_path.db`) and, per branch, their names and revisions over time
// (file `asset.db`).
//
// Asset paths: every file and folder ever shelved in a project has a project-wide id; the record of id N lies at
// index N - 1 of `asset_paths` and holds its parent folder's id (always smaller than its own, 0 at the root) and its
// normalised name (one component, lower-cased with utf8_to_lower_unique; a folder's name ends in "/"). The normalised
// relative path of an asset is its ancestors' names, root first, then its own. `asset_path.db` is text, root
// "asset_path_db": `last_asset_id`, then exactly the first `last_asset_id` records as CSV lines. Two caches map ids to
// paths and paths to ids; they are built at load and extended per record, never rebuilt.
//
// A path or a name that reaches this store from a peer is checked first: a component that is empty, "." or "..",
// or that holds a backslash, a control byte (below 0x20, or 0x7F) or a "/" anywhere but as a folder's last byte,
// and a path that starts with "/", are refused.
//
// Asset databases: per branch, each asset's case-preserving names (from the changelist on which each holds) and its
// revisions in commit order, built by applying the branch's committed changelists one after another.
// `asset.db` (branch folder) is text: the record under "asset_db" (its `built_from_head_cl_id`), then the assets under
// "assets", one CSV line each, by increasing id.
//
// Kez_Asset_Revision is a 32-byte block in binary (padding 26-31). Kez_Asset_Db stores only
// `built_from_head_cl_id`; its assets are written under the separate root "assets" as CSV lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
#include "Runtime/Format.h"

// One path component of an asset; a folder's name ends in "/". `parent_asset_id` is 0 at the root.
struct Kez_Asset_Path {
    uint32_t asset_id = 0;
    uint32_t parent_asset_id = 0;
    std::string name;

    friend bool operator==(const Kez_Asset_Path &, const Kez_Asset_Path &) = default;
};
DV_RECORD(Kez_Asset_Path, DV_MEMBER(asset_id, "dv"), DV_MEMBER(parent_asset_id, "dv"), DV_MEMBER(name, "dv"));

// The index from normalised relative paths to asset ids: open addressing over slots that each hold the upper half of
// a path's hash and its asset id (0: an empty slot). The path itself is the one cached for the id, so every path is
// stored once; at most half the slots are in use, so a look-up usually reads one slot and one path.
struct Kez_Asset_Path_Index {
    std::vector<uint64_t> slots;
    size_t count = 0;
};

// The path of asset id N at index N - 1; the two caches are rebuilt on load.
// `last_asset_id` ends the unbroken run of stored records 1, 2, ...; the next new asset gets `last_asset_id` + 1.
// `asset_paths` grows in steps of 1,024 slots (unstored slots all zero); `cached_ids_to_relative_paths` always has the
// same length.
struct Kez_Asset_Path_Db {
    uint32_t last_asset_id = 0;
    std::vector<Kez_Asset_Path> asset_paths;
    std::vector<std::string> cached_ids_to_relative_paths;
    Kez_Asset_Path_Index cached_relative_paths_to_ids;
    bool is_dirty = false;
};
DV_RECORD(Kez_Asset_Path_Db, DV_MEMBER(last_asset_id, "dv"), DV_MEMBER(asset_paths, "dv,csv"),
          DV_MEMBER(cached_ids_to_relative_paths), DV_MEMBER(cached_relative_paths_to_ids), DV_MEMBER(is_dirty));

struct Kez_Asset_Name {
    uint32_t cl_id = 0;
    std::string true_name;

    friend bool operator==(const Kez_Asset_Name &, const Kez_Asset_Name &) = default;
};
DV_RECORD(Kez_Asset_Name, DV_MEMBER(cl_id, "dv"), DV_MEMBER(true_name, "dv"));

struct Kez_Asset_Revision {
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    int64_t size = 0;
    uint64_t checksum = 0;
    Kez_Asset_Change_Type change_type = Kez_Asset_Change_Type::NONE;
    Kez_Content_Type content = Kez_Content_Type::UNKNOWN;

    friend bool operator==(const Kez_Asset_Revision &, const Kez_Asset_Revision &) = default;
};
DV_RECORD(Kez_Asset_Revision, DV_MEMBER(cl_id, "dv"), DV_MEMBER(cl_revision, "dv"), DV_MEMBER(size, "dv"),
          DV_MEMBER(checksum, "dv"), DV_MEMBER(change_type, "dv"), DV_MEMBER(content, "dv"));
static_assert(sizeof(Kez_Asset_Revision) == 32 && offsetof(Kez_Asset_Revision, size) == 8 &&
              offsetof(Kez_Asset_Revision, checksum) == 16 && offsetof(Kez_Asset_Revision, change_type) == 24 &&
              offsetof(Kez_Asset_Revision, content) == 25);

struct Kez_Asset {
    uint32_t id = 0;
    std::vector<Kez_Asset_Name> names;
    std::vector<Kez_Asset_Revision> revisions;

    friend bool operator==(const Kez_Asset &, const Kez_Asset &) = default;
};
DV_RECORD(Kez_Asset, DV_MEMBER(id, "dv"), DV_MEMBER(names, "dv"), DV_MEMBER(revisions, "dv"));

struct Kez_Asset_Db {
    uint32_t built_from_head_cl_id = 0;
    std::unordered_map<uint32_t, Kez_Asset> assets;
};
DV_RECORD(Kez_Asset_Db, DV_MEMBER(built_from_head_cl_id, "dv"), DV_MEMBER(assets));

// ---- behaviour ----------------------------------------------------------------------------------------------------

struct Kez_Project;
struct Kez_Branch;

// One path component as the rules at the top of this file allow it (a folder's name ends in "/").
bool kez_is_valid_path_component(std::string_view name);
// A relative path made of valid components, not starting with "/" (a folder's path ends in "/").
bool kez_is_valid_relative_path(std::string_view path);

// ---- asset paths ----

// Reads asset_path.db and builds the caches. Missing: false, no message, empty database. Records are taken in id
// order while they hold their own id, a smaller parent that is a folder and a valid name; `last_asset_id` is cut to
// the records so taken (with an ERROR line). An older data version is written back at 9.
bool kez_project_load_asset_path_db(Kez_Project &project);
// Writes asset_path.db when it changed since the last load or save; true without writing otherwise.
bool kez_project_save_asset_path_db(Kez_Project &project);

struct Kez_Asset_Path_Ids {
    uint32_t asset_id = 0;
    uint32_t parent_asset_id = 0;
};
// The id of a normalised path, giving new ids to it and to every missing ancestor folder (ancestors first, so they
// get the smaller ids). A path that breaks the rules above gets {0, 0} and an ERROR line.
Kez_Asset_Path_Ids kez_project_assign_asset_path(Kez_Project &project, std::string_view relative_path_norm);
// Stores one record and its cache entries. The first record stored for an id stays. A record with an invalid name,
// or whose parent is not a stored folder of a smaller id, is dropped with an ERROR line. `last_asset_id` moves only
// for the record of id `last_asset_id` + 1.
void kez_project_set_asset_path(Kez_Project &project, Kez_Asset_Path asset_path);
// The id of a relative path (normalised first unless `is_relative_path_norm`), or 0.
uint32_t kez_project_get_asset_id(const Kez_Project &project, std::string_view relative_path,
                                  bool is_relative_path_norm);
// The normalised relative path of 1 <= id <= `last_asset_id`; empty otherwise. Valid until the next stored record.
std::string_view kez_project_get_relative_path(const Kez_Project &project, uint32_t asset_id);
// The slot of 1 <= id <= number of slots, or null.
Kez_Asset_Path *kez_project_get_asset_path(Kez_Project &project, uint32_t asset_id);
uint32_t kez_project_get_parent_asset_id(const Kez_Project &project, uint32_t asset_id);
// A slot whose name ends in "/" is a folder; an id without a slot is neither a folder nor not a file.
bool kez_project_is_asset_directory(const Kez_Project &project, uint32_t asset_id);
bool kez_project_is_asset_file(const Kez_Project &project, uint32_t asset_id);
// True for an empty path or one that ends in "/".
bool kez_is_asset_path_directory(std::string_view path);
// Appends the relative path of an asset (its ancestors' names, then its own) built from the stored records.
void build_relative_path_recursive(String_Builder &sb, const Kez_Project &project, uint32_t asset_id);
// The same as a new string; empty for id 0.
std::string kez_project_build_relative_path_norm_alloc(const Kez_Project &project, uint32_t asset_id);
// "[asset:12]", or "[asset:unknown]" for 0.
std::string kez_asset_id_tprint(uint32_t asset_id);

// ---- asset databases ----

// Loads asset.db of the branch folder, upgrades an older data version (on a server, names from a shelf committed
// later take the id of the changelist it became), applies the branch's commits newer than the file and writes it back
// when it changed. A missing file leaves an empty database.
void kez_branch_init_asset_db(Kez_Branch &branch, Kez_Project &project, std::string_view branch_path);
// Writes asset.db in `branch_path` (created when missing), assets by increasing id.
bool kez_asset_db_save(const Kez_Asset_Db &asset_db, std::string_view branch_path);
// Applies one committed changelist: its renames add names (and records for new assets), its changes add revisions.
// A rename to a name that is not one valid component is skipped (ERROR); a change of an asset without a record is a
// failed assertion and is skipped.
void kez_asset_db_update_from_cl(Kez_Asset_Db &asset_db, const Kez_Changelist &cl);
// Builds the database of a branch made from a root changelist: a copy of the root's branch as of the root, then
// saved. True without doing anything for a branch without a root or one already LOADED.
bool kez_project_build_asset_db_for_branch(Kez_Project &project, Kez_Branch &branch);
// Frees every asset and the table's storage.
void kez_branch_deinit_asset_db(Kez_Branch &branch);
// Inserts the record under its id (replacing one of the same id) and returns it; an id of 0 is a failed assertion
// and is not inserted (null).
Kez_Asset *kez_asset_db_add(Kez_Asset_Db &asset_db, Kez_Asset asset);
Kez_Asset *kez_asset_db_get(Kez_Asset_Db &asset_db, uint32_t asset_id);

// A revision and its 1-based position in the asset's list; {null, 0} when there is none.
struct Kez_Asset_Revision_Found {
    const Kez_Asset_Revision *revision = nullptr;
    uint32_t position = 0;
};
// `rev` 0: the last revision; otherwise the one at position `rev` (from 1). Null without revisions or beyond them.
const Kez_Asset_Revision *kez_asset_get_revision(const Kez_Asset &asset, uint32_t rev);
// The last revision made at or before `cl_id`.
Kez_Asset_Revision_Found kez_asset_get_revision_for_cl(const Kez_Asset &asset, uint32_t cl_id);
// The name that holds at `cl_id` (the last name for 0); empty, with a failed assertion, when none does. Points into
// the record.
std::string_view kez_asset_get_true_name_no_alloc(const Kez_Asset &asset, uint32_t cl_id);
// The case-preserving relative path of an asset as of a committed changelist (`cl_revision` 0) or a shelf; `cl_id` 0
// means the branch head. Empty (with an ERROR line) when a name cannot be found.
std::string kez_build_true_relative_path_talloc(uint32_t asset_id, Kez_Project &project, Kez_Branch &branch,
                                                uint32_t cl_id, uint32_t cl_revision);
// Appends that path to `sb`; false when a name cannot be found.
bool build_path(uint32_t asset_id, Kez_Project &project, Kez_Branch &branch, uint32_t cl_id, uint32_t cl_revision,
                String_Builder &sb);
