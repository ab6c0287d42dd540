// Repository records shared by projects, branches and changelists: identifiers, changelists with their revisions
// and entries, asset changes, merges, build-flag values and the manifests of stored content.
//
// Ids of projects, branches, changelists and assets are dense u32 from 1 (0 = none); the record of id N lies at
// index N - 1 of its list. Every enumeration here is one byte wide in memory, in files and in messages; the numbers
// are the stored values. Members listed with "dv" are stored in the order listed; the rest live in memory only.
// Block records (Kez_Shelf_Id, Kez_Merge, Kez_Changelist_Entry, Kez_Changelist_Manifest_Entry,
// Kez_Manifest_Db_Entry) are stored as their memory images, pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dynamic_Queue/Dynamic_Queue.h"
#include "Kez_File_System.h"

enum class Kez_Changelist_State : uint8_t { CREATED = 0, SHELVED = 1, COMMITTED = 2, COMMITTED_LATER = 3, DELETED = 4 };
DV_ENUM(Kez_Changelist_State, CREATED, SHELVED, COMMITTED, COMMITTED_LATER, DELETED);

enum class Kez_Changelist_Transient_State : uint8_t { IDLE = 0, BEING_SHELVED = 1, BEING_COMMITTED = 2 };
DV_ENUM(Kez_Changelist_Transient_State, IDLE, BEING_SHELVED, BEING_COMMITTED);

enum class Kez_Changelist_Sync_State : uint8_t { NOT_SYNCED = 0, SYNCING = 1, SYNCED = 2 };
DV_ENUM(Kez_Changelist_Sync_State, NOT_SYNCED, SYNCING, SYNCED);

enum class Kez_Stable_State : uint8_t { UNKNOWN = 0, UNSTABLE = 1, STABLE = 2 };
DV_ENUM(Kez_Stable_State, UNKNOWN, UNSTABLE, STABLE);

enum class Kez_Asset_Change_Type : uint8_t { NONE = 0, ADD = 1, MOD = 2, DEL = 3 };
DV_ENUM(Kez_Asset_Change_Type, NONE, ADD, MOD, DEL);

enum class Kez_Build_Flag_State : uint8_t { NONE = 0, RUNNING = 1, OK = 2, FAIL = 3 };
DV_ENUM(Kez_Build_Flag_State, NONE, RUNNING, OK, FAIL);

enum class Kez_Merge_Type : uint8_t { CHERRY_PICK = 0, FULL = 1 };
DV_ENUM(Kez_Merge_Type, CHERRY_PICK, FULL);

enum class Kez_Storage_Type : uint8_t { COMPRESSED = 0 };
DV_ENUM(Kez_Storage_Type, COMPRESSED);

// The result of checking one changelist revision's stored content.
enum class Kez_Changelist_Integrity : uint8_t { NOT_CHECKED = 0, PASSED = 1, FAILED = 2 };
DV_ENUM(Kez_Changelist_Integrity, NOT_CHECKED, PASSED, FAILED);

// The results of a project's integrity check as a client collects them: one per changelist checked.
struct Kez_Changelist_Integrity_Result {
    uint32_t asset_id_with_error = 0;
    Kez_Changelist_Integrity integrity = Kez_Changelist_Integrity::NOT_CHECKED;
};
struct Kez_Project_Integrity {
    std::vector<Kez_Changelist_Integrity_Result> cls_integrity;
    int64_t num_checked = 0;
    int64_t num_passed = 0;
};

// One revision of a changelist; revision 0 stands for the committed revision.
struct Kez_Shelf_Id {
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;

    friend bool operator==(const Kez_Shelf_Id &, const Kez_Shelf_Id &) = default;
};
DV_RECORD(Kez_Shelf_Id, DV_MEMBER(cl_id, "dv"), DV_MEMBER(cl_revision, "dv"));
static_assert(sizeof(Kez_Shelf_Id) == 8 && offsetof(Kez_Shelf_Id, cl_revision) == 4);

template <>
struct std::hash<Kez_Shelf_Id> {
    size_t operator()(const Kez_Shelf_Id &id) const noexcept {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.cl_id) | static_cast<uint64_t>(id.cl_revision) << 32);
    }
};

// Where a workspace stands: its project, branch and current changelist.
struct Kez_Full_Changelist_Id {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;

    friend bool operator==(const Kez_Full_Changelist_Id &, const Kez_Full_Changelist_Id &) = default;
};
DV_RECORD(Kez_Full_Changelist_Id, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(cl_id, "dv"));
static_assert(sizeof(Kez_Full_Changelist_Id) == 12);

struct Kez_Merge {
    uint32_t cl_id = 0;
    Kez_Merge_Type type = Kez_Merge_Type::CHERRY_PICK;

    friend bool operator==(const Kez_Merge &, const Kez_Merge &) = default;
};
DV_RECORD(Kez_Merge, DV_MEMBER(cl_id, "dv"), DV_MEMBER(type, "dv"));
static_assert(sizeof(Kez_Merge) == 8 && offsetof(Kez_Merge, type) == 4);

// A build flag's value on a revision.
struct Kez_Build_Flag_Entry {
    std::string data;
    uint8_t id = 0;
    Kez_Build_Flag_State state = Kez_Build_Flag_State::NONE;

    friend bool operator==(const Kez_Build_Flag_Entry &, const Kez_Build_Flag_Entry &) = default;
};
DV_RECORD(Kez_Build_Flag_Entry, DV_MEMBER(data, "dv"), DV_MEMBER(id, "dv"), DV_MEMBER(state, "dv"));

// One changed asset of a revision; `size` is the uncompressed byte count.
struct Kez_Asset_Change {
    uint32_t asset_id = 0;
    Kez_Asset_Change_Type type = Kez_Asset_Change_Type::NONE;
    Kez_Content_Type content = Kez_Content_Type::UNKNOWN;
    int64_t size = 0;
    uint64_t checksum = 0;
    std::vector<Kez_Merge> merges;

    friend bool operator==(const Kez_Asset_Change &, const Kez_Asset_Change &) = default;
};
DV_RECORD(Kez_Asset_Change, DV_MEMBER(asset_id, "dv"), DV_MEMBER(type, "dv"), DV_MEMBER(content, "dv"),
          DV_MEMBER(size, "dv"), DV_MEMBER(checksum, "dv"), DV_MEMBER(merges, "dv,csv", "csv"));

// The case-preserving name an asset takes in a revision (one path component).
struct Kez_Asset_Rename {
    uint32_t asset_id = 0;
    std::string true_name;

    friend bool operator==(const Kez_Asset_Rename &, const Kez_Asset_Rename &) = default;
};
DV_RECORD(Kez_Asset_Rename, DV_MEMBER(asset_id, "dv"), DV_MEMBER(true_name, "dv"));

// One shelved revision of a changelist, numbered from 1.
struct Kez_Changelist_Revision {
    uint32_t revision = 0;
    uint32_t owner = 0;
    std::string comment;
    Timestamp128 shelve_time;
    std::vector<Kez_Asset_Rename> renames;
    std::vector<Kez_Asset_Change> changes;
    std::vector<Kez_Merge> merges;
    std::vector<Kez_Build_Flag_Entry> build_flags;

    friend bool operator==(const Kez_Changelist_Revision &, const Kez_Changelist_Revision &) = default;
};
DV_RECORD(Kez_Changelist_Revision, DV_MEMBER(revision, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(shelve_time, "dv"), DV_MEMBER(renames, "dv,csv"), DV_MEMBER(changes, "dv,csv"),
          DV_MEMBER(merges, "dv,csv"), DV_MEMBER(build_flags, "dv"));

struct Kez_Changelist {
    uint32_t id = 0;
    uint32_t branch_id = 0;
    // COMMITTED from another changelist's shelf: that changelist; COMMITTED_LATER: the changelist it became.
    uint32_t linked_id = 0;
    uint32_t owner = 0;
    Kez_Changelist_State state = Kez_Changelist_State::CREATED;
    uint32_t num_revisions = 0;
    Kez_Changelist_Revision committed_revision;
    Timestamp128 commit_time;
    uint32_t edit_user_id = 0;
    // In memory only: loaded revisions in ascending order (never the committed one), last lookup time in seconds
    // since start, work in progress, the client's fetch state and the content flags the committed files match.
    std::vector<Kez_Changelist_Revision> revisions;
    double last_access_time = 0;
    Kez_Changelist_Transient_State transient_state = Kez_Changelist_Transient_State::IDLE;
    Kez_Changelist_Sync_State sync_state = Kez_Changelist_Sync_State::NOT_SYNCED;
    uint16_t content_flag_mask = 0;
};
DV_RECORD(Kez_Changelist, DV_MEMBER(id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(linked_id, "dv"),
          DV_MEMBER(owner, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(num_revisions, "dv"),
          DV_MEMBER(committed_revision, "dv"), DV_MEMBER(commit_time, "dv"), DV_MEMBER(edit_user_id, "dv"),
          DV_MEMBER(revisions), DV_MEMBER(last_access_time), DV_MEMBER(transient_state), DV_MEMBER(sync_state),
          DV_MEMBER(content_flag_mask));

// The entry of one changelist id in the project's changelist database.
struct Kez_Changelist_Entry {
    uint32_t cl_id = 0;
    uint32_t branch_id = 0;
    uint32_t owner_id = 0;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
    Timestamp128 edit_time;
    uint32_t prev_committed_cl_id = 0;
    uint32_t commit_id = 0;
    uint32_t project_prev_committed_cl_id = 0;
    uint32_t project_commit_id = 0;

    friend bool operator==(const Kez_Changelist_Entry &, const Kez_Changelist_Entry &) = default;
};
DV_RECORD(Kez_Changelist_Entry, DV_MEMBER(cl_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(owner_id, "dv"),
          DV_MEMBER(stable_state, "dv"), DV_MEMBER(edit_time, "dv"), DV_MEMBER(prev_committed_cl_id, "dv"),
          DV_MEMBER(commit_id, "dv"), DV_MEMBER(project_prev_committed_cl_id, "dv"),
          DV_MEMBER(project_commit_id, "dv"));
static_assert(sizeof(Kez_Changelist_Entry) == 48 && offsetof(Kez_Changelist_Entry, stable_state) == 12 &&
              offsetof(Kez_Changelist_Entry, edit_time) == 16 &&
              offsetof(Kez_Changelist_Entry, prev_committed_cl_id) == 32 &&
              offsetof(Kez_Changelist_Entry, project_commit_id) == 44);

// One asset's content in one revision's chunk files.
struct Kez_Changelist_Manifest_Entry {
    uint32_t asset_id = 0;
    int32_t chunk = 0;
    int64_t offset = 0;
    int64_t size = 0;
    Kez_Storage_Type storage = Kez_Storage_Type::COMPRESSED;

    friend bool operator==(const Kez_Changelist_Manifest_Entry &, const Kez_Changelist_Manifest_Entry &) = default;
};
DV_RECORD(Kez_Changelist_Manifest_Entry, DV_MEMBER(asset_id, "dv"), DV_MEMBER(chunk, "dv"), DV_MEMBER(offset, "dv"),
          DV_MEMBER(size, "dv"), DV_MEMBER(storage, "dv"));
static_assert(sizeof(Kez_Changelist_Manifest_Entry) == 32 && offsetof(Kez_Changelist_Manifest_Entry, chunk) == 4 &&
              offsetof(Kez_Changelist_Manifest_Entry, offset) == 8 &&
              offsetof(Kez_Changelist_Manifest_Entry, size) == 16 &&
              offsetof(Kez_Changelist_Manifest_Entry, storage) == 24);

// The manifest of one revision; `asset_to_entry` (asset id -> index into `entries`) and `time_expires` are memory
// only.
struct Kez_Changelist_Manifest {
    Kez_Shelf_Id shelf_id;
    std::vector<Kez_Changelist_Manifest_Entry> entries;
    std::unordered_map<uint32_t, int64_t> asset_to_entry;
    Timestamp128 time_expires;
};
DV_RECORD(Kez_Changelist_Manifest, DV_MEMBER(shelf_id, "dv"), DV_MEMBER(entries, "dv,csv"),
          DV_MEMBER(asset_to_entry), DV_MEMBER(time_expires));

// One line of a client's manifest expiry list.
struct Kez_Manifest_Db_Entry {
    Kez_Shelf_Id shelf_id;
    Timestamp128 time_expires;

    friend bool operator==(const Kez_Manifest_Db_Entry &, const Kez_Manifest_Db_Entry &) = default;
};
DV_RECORD(Kez_Manifest_Db_Entry, DV_MEMBER(shelf_id, "dv"), DV_MEMBER(time_expires, "dv"));
static_assert(sizeof(Kez_Manifest_Db_Entry) == 24 && offsetof(Kez_Manifest_Db_Entry, time_expires) == 8);

// A project's changelist database: the entry of changelist N at index N - 1. The loaded changelists and manifests,
// the dirty flag and the three id queues live in memory only.
struct Kez_Changelist_Db {
    uint32_t head_cl_id = 0;
    std::vector<Kez_Changelist_Entry> cl_entries;
    uint32_t last_synced_cl_id = 0;
    std::unordered_map<uint32_t, Kez_Changelist> cls_loaded;
    std::unordered_map<Kez_Shelf_Id, Kez_Changelist_Manifest> manifests;
    bool manifests_dirty = false;
    Dynamic_Queue<uint32_t> cl_ids_need_query;
    Dynamic_Queue<uint32_t> cl_ids_need_sync;
    Dynamic_Queue<uint32_t> cl_ids_need_rebuild_content_flags;
};
// The lone "csv" note forces nothing: `cl_entries` keeps the default text form.
DV_RECORD(Kez_Changelist_Db, DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(cl_entries, "dv", "csv"),
          DV_MEMBER(last_synced_cl_id, "dv"), DV_MEMBER(cls_loaded), DV_MEMBER(manifests),
          DV_MEMBER(manifests_dirty), DV_MEMBER(cl_ids_need_query), DV_MEMBER(cl_ids_need_sync),
          DV_MEMBER(cl_ids_need_rebuild_content_flags));

// ---- behaviour ----------------------------------------------------------------------------------------------------
//
// A project's changelists live in its folder (see Kez_Project.h for the layout):
//   cl.db                      binary: head_cl_id u32, entry count s64, the 48-byte entries (changelist N at
//                              position N - 1), last_synced_cl_id u32. Data version 8 held 28-byte entries.
//   cls/hhh/c/cl               text, root "cl": one changelist with its committed revision (hhh = (c >> 8) & 0xfff
//                              in three hex digits)
//   cls/hhh/c/r/cl_revision    text, root "cl_revision": one shelved revision
// Entries are always in memory; changelists and revisions are read on first use into `cls_loaded` and the
// changelist's `revisions`, and freed again when idle. Records in `cls_loaded` never move while they stay there.
//
// Committed changelist ids grow in commit order: each commit links its entry to the branch's previous head
// (`prev_committed_cl_id`, `commit_id`) and to the project's (`project_prev_committed_cl_id`, `project_commit_id`).

struct Kez_Project;
struct Kez_Branch;

// "1.234.567": decimal with a '.' between groups of three digits from the right.
std::string kez_cl_id_tprint(uint32_t cl_id);
// "[cl:1.234#3]", or "[cl:1.234]" for revision 0 (the committed revision).
std::string kez_shelf_id_tprint(uint32_t cl_id, uint32_t cl_revision);
std::string kez_shelf_id_tprint(Kez_Shelf_Id shelf_id);
// "Created", "Shelved", "Committed", "Committed (working shelf 1.500)", "Shelved (committed later)",
// "Shelved (committed as 1.500)", "Deleted"; a state byte beyond the known ones prints "Created".
std::string kez_cl_state_tprint(const Kez_Changelist &cl);
// "unknown", "unstable", "stable"; "unknown" for any other value.
std::string_view kez_stable_state_tprint(Kez_Stable_State stable_state);
// "Unknown", "Binary", "Text"; "Unknown" for any other value.
std::string_view kez_content_type_tprint(Kez_Content_Type content);

// ---- changelist database (cl.db) ----

// Gives out the next id (entries + 1) on `branch` for `user_id`, writes cl.db and returns the new CREATED changelist
// in the loaded table. When cl.db cannot be written the entry is taken back and nothing is returned, so that the id
// is not handed out twice across a restart.
Kez_Changelist *kez_project_create_cl(Kez_Project &project, const Kez_Branch &branch, uint32_t user_id);
// Appends the entry of an id past the end, filling any gap with filler entries (their id set, all else 0). An id
// that is not past the end is a failed assertion and changes nothing. `last_synced_cl_id` follows only an entry
// that continues the list. The caller checks ids that come from a peer: a gap costs 48 bytes per missing id.
void kez_project_add_cl_entry(Kez_Project &project, const Kez_Changelist_Entry &entry);
// A client's merge of the entries the server sent: drops the local entries above `last_synced_cl_id`, appends the
// batch and sets `last_synced_cl_id` to the last id. A batch that does not continue the kept list (first id the next
// id, then consecutive ids) is refused with an ERROR line and changes nothing; the caller asks again.
bool kez_project_add_cl_entries(Kez_Project &project, std::span<const Kez_Changelist_Entry> entries);
// The entry of `cl_id`, or null for 0 and ids beyond the list.
Kez_Changelist_Entry *kez_project_get_cl_entry(Kez_Project &project, uint32_t cl_id);
// Commit bookkeeping for `cl`, already COMMITTED with its committed revision: owner, both chain links and numbers,
// the branch head, the merged-to id of every branch a merge of the revision came from (their branch_info is written
// when it moves), the project head, and the content-flag rebuild queue. Writes neither cl.db, nor the changelist, nor
// its own branch's branch_info: the caller does.
void kez_project_set_cl_committed(Kez_Project &project, const Kez_Changelist &cl);
// A client's mirror of a commit made from an older shelf: the shelf (`cl.linked_id`) becomes COMMITTED_LATER,
// linked to `cl`, with its commit time, and its `cl` file is written. Nothing happens unless `cl` is COMMITTED with
// a link.
void kez_project_update_linked_cl(Kez_Project &project, const Kez_Changelist &cl);
// The changelist committed before `cl_id` on its branch, fetched on demand; null when there is none.
Kez_Changelist *kez_project_get_previous_committed_cl(Kez_Project &project, uint32_t cl_id);
// Puts a copy of `cl` into the loaded table under its id (replacing what was there) and returns it.
Kez_Changelist *kez_project_add_cl(Kez_Project &project, const Kez_Changelist &cl);
bool kez_changelist_can_shelve(const Kez_Changelist &cl);
bool kez_changelist_can_commit(const Kez_Changelist &cl);
// Writes cl.db (through the context's journal when one is open); logs only what the writer logs.
bool kez_project_save_cl_db(Kez_Project &project);
// Reads cl.db. Missing: false, no message. Data version 8 is converted and written back at 9; on a server every
// changelist and revision file is brought to version 9 as well.
bool kez_project_load_cl_db(Kez_Project &project);

struct Kez_Dropped_Cls {
    int64_t count = 0;  // changelists dropped, folders left past the last entry included
    int64_t bytes = 0;  // bytes of the files removed with them
};
// Server start-up, after the load. A changelist made by a SHELVE_BEGIN has its entry in cl.db at once but its `cl`
// file only once that shelve ends or is aborted, so a server stopped in between leaves an entry that no changelist
// loads for and a folder of partial content. Each uncommitted entry without a `cl` file becomes a filler entry (its id
// set, all else 0: the id stays taken and is never given out again, so a client still linked to it is refused and
// never finds another changelist under it) and its folder is removed; so is a folder of the id past the last entry,
// which a commit stopped before it recorded its new changelist leaves. One WARN per changelist dropped. cl.db is
// written (through the open journal transaction) only when an entry changed. Entries whose folder cannot be removed
// stay as they are (ERROR), so the next start tries again; a start stopped midway is completed by the next. An entry
// whose first revision's `cl_revision` is there lost its `cl` file to damage: it is kept whole and named (ERROR).
Kez_Dropped_Cls kez_project_drop_unfinished_cls(Kez_Project &project);

// ---- changelist and revision files ----

// The project folder, "cls/", the changelist's sub-folder, then `file_name`.
std::string kez_project_get_cl_path_talloc(const Kez_Project &project, uint32_t cl_id, std::string_view file_name);
// The changelist's folder, the revision in decimal, "/", then `file_name`.
std::string kez_project_get_cl_revision_path_talloc(const Kez_Project &project, uint32_t cl_id, uint32_t revision,
                                                    std::string_view file_name);

// The changelist of `cl_id`, read from its file on first use and stamped with the tick's time; null for 0, for ids
// beyond the entries and for files that cannot be read (nothing is remembered then). On a client the first read of
// a COMMITTED changelist leaves it NOT_SYNCED and queues it for a query and a content-flag rebuild.
Kez_Changelist *kez_project_get_cl(Kez_Project &project, uint32_t cl_id);
// Revision `revision` of `cl`: the committed revision itself, a loaded one, or one read from its file and kept in
// ascending order. Null for 0, for numbers above `num_revisions` and for files that cannot be read.
Kez_Changelist_Revision *kez_project_get_cl_revision(Kez_Project &project, Kez_Changelist &cl, uint32_t revision);
// A copy of a loaded changelist, or the changelist read from its file without entering the table.
std::optional<Kez_Changelist> kez_project_get_or_load_cl_for_maintenance(Kez_Project &project, uint32_t cl_id);
// Reads the `cl` file; files of data versions 7 and 8 are converted and written back at 9. A file whose changelist
// does not carry the id of its folder is refused.
std::optional<Kez_Changelist> kez_project_load_cl(Kez_Project &project, uint32_t cl_id);
// Reads a `cl_revision` file; a file of data version 7 or 8 is converted, and written back at 9 on a server only.
std::optional<Kez_Changelist_Revision> kez_project_load_cl_revision(Kez_Project &project, const Kez_Changelist &cl,
                                                                    uint32_t revision);
// Write the `cl` and `cl_revision` files, creating their folders first; false (logged) on failure.
bool kez_project_save_cl(Kez_Project &project, const Kez_Changelist &cl);
bool kez_project_save_cl_revision(Kez_Project &project, const Kez_Changelist &cl,
                                  const Kez_Changelist_Revision &revision);

// Releases the loaded and committed revisions of a changelist (not its place in the table); the bytes released.
int64_t kez_cl_free(Kez_Changelist &cl);
int64_t kez_cl_revision_free(Kez_Changelist_Revision &revision);
int64_t kez_cl_estimate_memory_usage(const Kez_Changelist &cl);
int64_t kez_cl_revision_estimate_memory_usage(const Kez_Changelist_Revision &revision);

struct Kez_Freed_Cls {
    int64_t count = 0;
    int64_t bytes = 0;
};
// Frees the loaded changelists idle for more than `age_in_seconds` (every one for 0 or less). A changelist that is
// being shelved or committed is never freed: the work in flight holds it.
Kez_Freed_Cls kez_project_free_old_cls(Kez_Project &project, int64_t age_in_seconds);

// ---- references and printing ----
//
// A changelist reference names a changelist and a revision: a changelist part, optionally ":" and a revision part
// (split at the first ":"). The changelist part, with only A-Z folded: "0", "head" and "latest" are the branch head,
// "stable" the branch's stable head, "current" the workspace's changelist, "*" followed by digits the newest
// changelist id at or below the project head that ends in those digits (leading zeros count: with head 1234, *5 is
// 1225, *0005 is 5, a lone * is 1234), digits the number itself (so "00" is changelist 0, not the head); an empty part
// is 0. The revision part is digits; nothing, or no ":", is revision 0, the committed revision. In every digit form
// "." and "_" are ignored (1.234 and 1_234 are 1234); any other character, and a number past 32 bits, make the whole
// reference invalid. The result {0, 0} means invalid.

struct Kez_User_Db;

// Resolves a reference against a project (its head and changelist entries; null: none), a branch (its heads; null:
// all 0) and the workspace's current changelist. With `is_valid_only_if_exists` the changelist must also be an entry
// of the project (not 0); the revision is not checked.
Kez_Shelf_Id kez_string_to_shelf_id(const Kez_Project *project, const Kez_Branch *branch, uint32_t current_cl_id,
                                    std::string_view text, bool is_valid_only_if_exists);
// A plain changelist number, "." and "_" ignored; 0 when the text has no digit, any other character or a number past
// 32 bits.
uint32_t kez_string_to_cl_id(std::string_view text);
// The newest changelist of `to_branch_id`'s history (its newest commit or its root, back along its chain) that is in
// `from_cl_id`'s history (its chain and what those changelists merged); 0 when the branch does not exist or nothing
// is shared.
uint32_t kez_project_find_closest_cl_id(Kez_Project &project, uint32_t from_cl_id, uint32_t to_branch_id);
// Appends a changelist revision for people (revision 0: the committed revision):
//   Changelist: 1234 / Revision: 1/1 / State: ... / Project: / Branch: / User: name <e-mail> / Time: ISO-8601
//   (UTC with "Z" when `utc_time`, else local) / Comment: <bytes>:<comment> / Changes: <count>
// one line per change ("+", "*", "-" or " ", a space, the path: the one `local_path` gives for the asset's key-form
// path when it gives one (a workspace file's own; kez_project_print_cl of Kez_Workspace.h), else the asset's path as
// of this changelist), "Merges: 1.234, 77 (CP)" when it merged any, and "----" without a line feed. False (ERROR,
// nothing appended) when the changelist or the revision cannot be fetched.
bool kez_project_print_cl(Kez_Project &project, Kez_Branch &branch,
                          const std::function<bool(std::string_view relative_path_norm, std::string &path)> &local_path,
                          Kez_Shelf_Id shelf_id, bool utc_time, Kez_User_Db &user_db, String_Builder &sb);
// A copy with its first byte turned to upper case when it is "a" to "z".
std::string capitalize(std::string_view text);

struct Kez_First_Line {
    std::string_view line;  // up to the first line feed (the whole text without one)
    bool found = false;     // whether there was a line feed
};
Kez_First_Line kez_get_first_line(std::string_view text);

// Logs a changelist at DEBUG, a debugging aid: "id: %; linked_id: %; owner: %; state: %; comment: %", "renames: %"
// and one "\t%" line per rename, "changes: %" and one "\t%" line per change (records in their one-line form), then an
// empty line.
void kez_print_changelist(const Kez_Changelist &cl);
