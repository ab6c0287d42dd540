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
#include <string>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dynamic_Queue/Dynamic_Queue.h"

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

enum class Kez_Content_Type : uint8_t { UNKNOWN = 0, BINARY = 1, TEXT = 2 };
DV_ENUM(Kez_Content_Type, UNKNOWN, BINARY, TEXT);

enum class Kez_Build_Flag_State : uint8_t { NONE = 0, RUNNING = 1, OK = 2, FAIL = 3 };
DV_ENUM(Kez_Build_Flag_State, NONE, RUNNING, OK, FAIL);

enum class Kez_Merge_Type : uint8_t { CHERRY_PICK = 0, FULL = 1 };
DV_ENUM(Kez_Merge_Type, CHERRY_PICK, FULL);

enum class Kez_Storage_Type : uint8_t { COMPRESSED = 0 };
DV_ENUM(Kez_Storage_Type, COMPRESSED);

// The result of checking one changelist revision's stored content.
enum class Kez_Changelist_Integrity : uint8_t { NOT_CHECKED = 0, PASSED = 1, FAILED = 2 };
DV_ENUM(Kez_Changelist_Integrity, NOT_CHECKED, PASSED, FAILED);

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
