// The request and response bodies of codes 80 to 108 of the command table (Kez_Command.h): shelving and shelf
// removal (80-86), then commit, uploads, downloads, locks and hook triggers (100-108), with the records and the
// enumeration that only they nest. Kez_Command.h includes this header; its wire rules hold here too: a body marked
// "image N" travels as its N-byte memory image (padding written as zeros), any other as its "dv" members one after
// the other, and members without "dv" are working state that never travels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"
#include "Kez_Changelist.h"
#include "Kez_Lock.h"
#include "Runtime/Int128.h"

enum class Kez_Ask_Lock_Result : uint8_t { OWNER_NOTIFIED = 0, OWNER_OFFLINE = 1, OWNERSHIP_GRANTED = 2 };
DV_ENUM(Kez_Ask_Lock_Result, OWNER_NOTIFIED, OWNER_OFFLINE, OWNERSHIP_GRANTED);

// ---------------------------------------------------------------------------------------------------------------
// Records nested in these bodies.

// One transfer of content in an upload; the bytes of all transfers of a request follow each other in its `bytes`.
struct Kez_Transfer_Info {
    int64_t transfer_id = 0;
    int64_t transfer_size = 0;
};
DV_RECORD(Kez_Transfer_Info, DV_MEMBER(transfer_id, "dv"), DV_MEMBER(transfer_size, "dv"));
static_assert(sizeof(Kez_Transfer_Info) == 16 && offsetof(Kez_Transfer_Info, transfer_size) == 8);

// Content the server still needs for a shelve: one asset revision and the transfer that will carry it.
struct Kez_Required_Transfer {
    uint32_t asset_id = 0;
    uint32_t asset_revision = 0;
    int64_t transfer_id = 0;
};
DV_RECORD(Kez_Required_Transfer, DV_MEMBER(asset_id, "dv"), DV_MEMBER(asset_revision, "dv"),
          DV_MEMBER(transfer_id, "dv"));
static_assert(sizeof(Kez_Required_Transfer) == 16 && offsetof(Kez_Required_Transfer, transfer_id) == 8);

// ---------------------------------------------------------------------------------------------------------------
// Request and response bodies, in the order of the command table.

// 80 SHELVE_BEGIN (response image 24, padding 17-19)
struct Kez_Shelve_Begin_Request {
    uint64_t shelve_id = 0;
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;
    int64_t ws_cl_id = 0;
    bool will_try_commit = false;
    std::string comment;
    int64_t num_renames = 0;
    int64_t num_changes = 0;
    int64_t num_reverts = 0;
};
DV_RECORD(Kez_Shelve_Begin_Request, DV_MEMBER(shelve_id, "dv"), DV_MEMBER(project_id, "dv"),
          DV_MEMBER(branch_id, "dv"), DV_MEMBER(cl_id, "dv"), DV_MEMBER(ws_cl_id, "dv"),
          DV_MEMBER(will_try_commit, "dv"), DV_MEMBER(comment, "dv"), DV_MEMBER(num_renames, "dv"),
          DV_MEMBER(num_changes, "dv"), DV_MEMBER(num_reverts, "dv"));

struct Kez_Shelve_Begin_Response {
    uint32_t cl_id = 0;
    uint32_t branch_id = 0;
    uint32_t prev_cl_id = 0;
    uint32_t owner = 0;
    Kez_Changelist_State state = Kez_Changelist_State::CREATED;
    uint32_t cl_revision = 0;
};
DV_RECORD(Kez_Shelve_Begin_Response, DV_MEMBER(cl_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(prev_cl_id, "dv"),
          DV_MEMBER(owner, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(cl_revision, "dv"));
static_assert(sizeof(Kez_Shelve_Begin_Response) == 24 && offsetof(Kez_Shelve_Begin_Response, state) == 16 &&
              offsetof(Kez_Shelve_Begin_Response, cl_revision) == 20);

// 81 SHELVE_RENAMES: the new paths, and the names assets take in the revision.
struct Kez_Shelve_Renames_Request {
    uint64_t shelve_id = 0;
    std::vector<std::string> new_asset_paths;
    std::vector<Kez_Asset_Rename> asset_renames;
};
DV_RECORD(Kez_Shelve_Renames_Request, DV_MEMBER(shelve_id, "dv"), DV_MEMBER(new_asset_paths, "dv"),
          DV_MEMBER(asset_renames, "dv"));

struct Kez_Shelve_Renames_Response {
    std::vector<uint32_t> new_asset_ids;
};
DV_RECORD(Kez_Shelve_Renames_Response, DV_MEMBER(new_asset_ids, "dv"));

// 82 SHELVE_REVERTS
struct Kez_Shelve_Reverts_Request {
    uint64_t shelve_id = 0;
    std::vector<uint32_t> asset_ids;
};
DV_RECORD(Kez_Shelve_Reverts_Request, DV_MEMBER(shelve_id, "dv"), DV_MEMBER(asset_ids, "dv"));

struct Kez_Shelve_Reverts_Response {};
DV_RECORD(Kez_Shelve_Reverts_Response);

// 83 SHELVE
struct Kez_Shelve_Request {
    uint64_t shelve_id = 0;
    std::vector<Kez_Asset_Change> changes;
};
DV_RECORD(Kez_Shelve_Request, DV_MEMBER(shelve_id, "dv"), DV_MEMBER(changes, "dv"));

struct Kez_Shelve_Response {
    std::vector<Kez_Required_Transfer> required_transfers;
};
DV_RECORD(Kez_Shelve_Response, DV_MEMBER(required_transfers, "dv"));

// 84 SHELVE_END (images 8 and 24)
struct Kez_Shelve_End_Request {
    uint64_t shelve_id = 0;
};
DV_RECORD(Kez_Shelve_End_Request, DV_MEMBER(shelve_id, "dv"));
static_assert(sizeof(Kez_Shelve_End_Request) == 8);

struct Kez_Shelve_End_Response {
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    Timestamp128 shelve_time;
};
DV_RECORD(Kez_Shelve_End_Response, DV_MEMBER(cl_id, "dv"), DV_MEMBER(cl_revision, "dv"), DV_MEMBER(shelve_time, "dv"));
static_assert(sizeof(Kez_Shelve_End_Response) == 24 && offsetof(Kez_Shelve_End_Response, cl_revision) == 4 &&
              offsetof(Kez_Shelve_End_Response, shelve_time) == 8);

// 85 SHELVE_ABORT (request image 8)
struct Kez_Shelve_Abort_Request {
    uint64_t shelve_id = 0;
};
DV_RECORD(Kez_Shelve_Abort_Request, DV_MEMBER(shelve_id, "dv"));
static_assert(sizeof(Kez_Shelve_Abort_Request) == 8);

struct Kez_Shelve_Abort_Response {};
DV_RECORD(Kez_Shelve_Abort_Response);

// 86 SHELF_REMOVE (response image 4)
struct Kez_Shelf_Remove_Request {
    uint64_t uid = 0;
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    int64_t total_num_asset_ids = 0;
    std::vector<uint32_t> asset_ids;
};
DV_RECORD(Kez_Shelf_Remove_Request, DV_MEMBER(uid, "dv"), DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(total_num_asset_ids, "dv"), DV_MEMBER(asset_ids, "dv"));

struct Kez_Shelf_Remove_Response {
    uint32_t cl_revision = 0;
};
DV_RECORD(Kez_Shelf_Remove_Response, DV_MEMBER(cl_revision, "dv"));
static_assert(sizeof(Kez_Shelf_Remove_Response) == 4);

// 100 COMMIT: the request's first six members travel (36 bytes); response image 4.
struct Kez_Commit_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    uint32_t override_user_id = 0;
    Timestamp128 override_time;
    bool unlock_assets = false;
};
DV_RECORD(Kez_Commit_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(cl_revision, "dv"), DV_MEMBER(override_user_id, "dv"), DV_MEMBER(override_time, "dv"),
          DV_MEMBER(unlock_assets));

struct Kez_Commit_Response {
    uint32_t cl_id = 0;
};
DV_RECORD(Kez_Commit_Response, DV_MEMBER(cl_id, "dv"));
static_assert(sizeof(Kez_Commit_Response) == 4);

// 101 UPLOAD_ASSET (response image 8)
struct Kez_Upload_Asset_Request {
    uint64_t shelve_id = 0;
    std::vector<Kez_Transfer_Info> upload_transfers;
    std::vector<uint8_t> bytes;
};
DV_RECORD(Kez_Upload_Asset_Request, DV_MEMBER(shelve_id, "dv"), DV_MEMBER(upload_transfers, "dv"),
          DV_MEMBER(bytes, "dv", "NoPrint"));

struct Kez_Upload_Asset_Response {
    int64_t failed_transfer_id = 0;
};
DV_RECORD(Kez_Upload_Asset_Response, DV_MEMBER(failed_transfer_id, "dv"));
static_assert(sizeof(Kez_Upload_Asset_Response) == 8);

// 102 DOWNLOAD_ASSETS
struct Kez_Download_Assets_Request {};
DV_RECORD(Kez_Download_Assets_Request);

struct Kez_Download_Assets_Response {
    std::vector<int64_t> transfer_ids;
    std::vector<int64_t> transfer_sizes;
    std::vector<uint8_t> bytes;
};
DV_RECORD(Kez_Download_Assets_Response, DV_MEMBER(transfer_ids, "dv"), DV_MEMBER(transfer_sizes, "dv"),
          DV_MEMBER(bytes, "dv", "NoPrint"));

// 103 LOCK_ASSETS: the request's last three members are the server's progress through `asset_ids`.
struct Kez_Lock_Assets_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    std::vector<uint32_t> asset_ids;
    uint32_t user_id = 0;
    Kez_Lock_Request_Type lock_request_type = Kez_Lock_Request_Type::AUTOMATIC;
    int64_t current_index = 0;
    uint32_t asset_id_lock_not_owned = 0;
    int64_t num_locks_not_owned = 0;
};
DV_RECORD(Kez_Lock_Assets_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(asset_ids, "dv"),
          DV_MEMBER(user_id, "dv"), DV_MEMBER(lock_request_type, "dv"), DV_MEMBER(current_index),
          DV_MEMBER(asset_id_lock_not_owned), DV_MEMBER(num_locks_not_owned));

struct Kez_Lock_Assets_Response {
    std::vector<Kez_Lock> locks;
};
DV_RECORD(Kez_Lock_Assets_Response, DV_MEMBER(locks, "dv"));

// 104 UNLOCK_ASSETS
struct Kez_Unlock_Assets_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    std::vector<uint32_t> asset_ids;
    bool force_remove = false;
    int64_t current_index = 0;
};
DV_RECORD(Kez_Unlock_Assets_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(asset_ids, "dv"), DV_MEMBER(force_remove, "dv"), DV_MEMBER(current_index));

struct Kez_Unlock_Assets_Response {
    std::vector<Kez_Lock> locks;
};
DV_RECORD(Kez_Unlock_Assets_Response, DV_MEMBER(locks, "dv"));

// 106 ASK_LOCK (images 12 and 8, padding 1-3)
struct Kez_Ask_Lock_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t asset_id = 0;
};
DV_RECORD(Kez_Ask_Lock_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(asset_id, "dv"));
static_assert(sizeof(Kez_Ask_Lock_Request) == 12 && offsetof(Kez_Ask_Lock_Request, asset_id) == 8);

struct Kez_Ask_Lock_Response {
    Kez_Ask_Lock_Result result = Kez_Ask_Lock_Result::OWNER_NOTIFIED;
    uint32_t owner = 0;
};
DV_RECORD(Kez_Ask_Lock_Response, DV_MEMBER(result, "dv"), DV_MEMBER(owner, "dv"));
static_assert(sizeof(Kez_Ask_Lock_Response) == 8 && offsetof(Kez_Ask_Lock_Response, owner) == 4);

// 107 GIVE_LOCK (request image 20, padding 17-19)
struct Kez_Give_Lock_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t asset_id = 0;
    uint32_t user_id = 0;
    bool give = false;
};
DV_RECORD(Kez_Give_Lock_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(asset_id, "dv"),
          DV_MEMBER(user_id, "dv"), DV_MEMBER(give, "dv"));
static_assert(sizeof(Kez_Give_Lock_Request) == 20 && offsetof(Kez_Give_Lock_Request, user_id) == 12 &&
              offsetof(Kez_Give_Lock_Request, give) == 16);

struct Kez_Give_Lock_Response {
    Kez_Lock lock;
};
DV_RECORD(Kez_Give_Lock_Response, DV_MEMBER(lock, "dv"));

// 108 HOOK_FORCE_TRIGGER (images 16 and 1)
struct Kez_Hook_Force_Trigger_Request {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    int64_t hook_index = 0;
};
DV_RECORD(Kez_Hook_Force_Trigger_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(hook_index, "dv"));
static_assert(sizeof(Kez_Hook_Force_Trigger_Request) == 16 &&
              offsetof(Kez_Hook_Force_Trigger_Request, hook_index) == 8);

struct Kez_Hook_Force_Trigger_Response {
    bool success = false;
};
DV_RECORD(Kez_Hook_Force_Trigger_Response, DV_MEMBER(success, "dv"));
static_assert(sizeof(Kez_Hook_Force_Trigger_Response) == 1);
