// Record layouts of the older data versions 7 and 8, and the `convert` overloads that turn them into the current
// records.
//
// A file written with data version 7 or 8 whose records have since changed is read by its loader with the older
// layout below (the ordinary binary and text decoders, since these types are described like every other record) and
// each older record is then handed to `convert`. The converters move: strings and arrays that pass unchanged keep
// their storage, so pass the older record as an rvalue and drop it afterwards. None of them logs or fails; two say
// through `keep` whether the record stays at all.
//
// Stored members, in stored order (every older record starts all zero, enumerations included):
//   Kez_Changelist__dv7/__dv8            id, branch_id, linked_id, owner u32; state u8; num_revisions u32;
//                                        committed_revision (dv7/dv8 revision); commit_time Timestamp128
//   Kez_Changelist_Revision__dv7/__dv8   revision, owner u32; comment string; shelve_time; renames (csv);
//                                        changes (csv, dv7/dv8 change); merges (csv)
//   Kez_Asset_Change__dv7                type u8, asset_id u32, revision u32, size s64, checksum u64, merges (csv)
//   Kez_Asset_Change__dv8                type u8, content u8, asset_id, revision, size, checksum, merges (csv)
//   Kez_Changelist_Db__dv8               head_cl_id u32, cl_entries (count, then 28-byte blocks), last_synced_cl_id
//   Kez_Changelist_Entry__dv8            cl_id, branch_id, owner_id, prev_committed_cl_id, commit_id,
//                                        project_prev_committed_cl_id, project_commit_id: seven u32, one block
//   Kez_Branch_Info__dv8                 head_cl_id, merged_to_cl_id u32 (an 8-byte block)
//   Kez_Project_Data__dv8                id u32, state u8, name string, permissions u64
//   Kez_User_Data__dv8                   id u32, role u8 (older numbering), email, username strings, permissions u64
//   Kez_Firewall__dv8                    whitelist, blacklist (older entries), built_from_admin_log_index_count s64
//   Kez_Whitelist_Entry__dv8             ip string
//   Kez_Blacklist_Entry__dv8, Kez_Blacklist_Add__dv8   ip string, time_expires Timestamp128, reason u8 (older)
//   Kez_Admin_Action__dv8                time, user_id u32, type u8, then the variant `type` selects; user and
//                                        project variants and blacklist_add in their older layouts
// Members that were never stored (a changelist's loaded revisions, the index's tables and queues, the firewall's
// failed logins, the address entries' parsed `ipv4`) play no part in reading or converting and are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Admin_Log.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Firewall.h"
#include "Kez_Project.h"
#include "Kez_User.h"

// ---- older enumerations (one byte each) ------------------------------------------------------------------------

enum class Kez_User_Role__dv8 : uint8_t { NORMAL = 0, MANAGER = 1, ADMIN = 2, INACTIVE = 3 };

enum class Kez_Blacklist_Reason__dv8 : uint8_t {
    DEPRECATED_SSL_CONNECTION_FAILED = 0,
    MESSAGE_TYPE_INVALID = 1,
    MESSAGE_SIZE_INVALID = 2,
    MANUALLY_ADDED = 3,
    LOGIN_FAILED = 4,
};

// ---- changelists ---------------------------------------------------------------------------------------------

struct Kez_Asset_Change__dv7 {
    Kez_Asset_Change_Type type = Kez_Asset_Change_Type::NONE;
    uint32_t asset_id = 0;
    uint32_t revision = 0;
    int64_t size = 0;
    uint64_t checksum = 0;
    std::vector<Kez_Merge> merges;
};
DV_RECORD(Kez_Asset_Change__dv7, DV_MEMBER(type, "dv"), DV_MEMBER(asset_id, "dv"), DV_MEMBER(revision, "dv"),
          DV_MEMBER(size, "dv"), DV_MEMBER(checksum, "dv"), DV_MEMBER(merges, "dv,csv"));

struct Kez_Asset_Change__dv8 {
    Kez_Asset_Change_Type type = Kez_Asset_Change_Type::NONE;
    Kez_Content_Type content = Kez_Content_Type::UNKNOWN;
    uint32_t asset_id = 0;
    uint32_t revision = 0;
    int64_t size = 0;
    uint64_t checksum = 0;
    std::vector<Kez_Merge> merges;
};
DV_RECORD(Kez_Asset_Change__dv8, DV_MEMBER(type, "dv"), DV_MEMBER(content, "dv"), DV_MEMBER(asset_id, "dv"),
          DV_MEMBER(revision, "dv"), DV_MEMBER(size, "dv"), DV_MEMBER(checksum, "dv"), DV_MEMBER(merges, "dv,csv"));

struct Kez_Changelist_Revision__dv7 {
    uint32_t revision = 0;
    uint32_t owner = 0;
    std::string comment;
    Timestamp128 shelve_time;
    std::vector<Kez_Asset_Rename> renames;
    std::vector<Kez_Asset_Change__dv7> changes;
    std::vector<Kez_Merge> merges;
};
DV_RECORD(Kez_Changelist_Revision__dv7, DV_MEMBER(revision, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(shelve_time, "dv"), DV_MEMBER(renames, "dv,csv"), DV_MEMBER(changes, "dv,csv"),
          DV_MEMBER(merges, "dv,csv"));

struct Kez_Changelist_Revision__dv8 {
    uint32_t revision = 0;
    uint32_t owner = 0;
    std::string comment;
    Timestamp128 shelve_time;
    std::vector<Kez_Asset_Rename> renames;
    std::vector<Kez_Asset_Change__dv8> changes;
    std::vector<Kez_Merge> merges;
};
DV_RECORD(Kez_Changelist_Revision__dv8, DV_MEMBER(revision, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(shelve_time, "dv"), DV_MEMBER(renames, "dv,csv"), DV_MEMBER(changes, "dv,csv"),
          DV_MEMBER(merges, "dv,csv"));

struct Kez_Changelist__dv7 {
    uint32_t id = 0;
    uint32_t branch_id = 0;
    uint32_t linked_id = 0;
    uint32_t owner = 0;
    Kez_Changelist_State state = Kez_Changelist_State::CREATED;
    uint32_t num_revisions = 0;
    Kez_Changelist_Revision__dv7 committed_revision;
    Timestamp128 commit_time;
};
DV_RECORD(Kez_Changelist__dv7, DV_MEMBER(id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(linked_id, "dv"),
          DV_MEMBER(owner, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(num_revisions, "dv"),
          DV_MEMBER(committed_revision, "dv"), DV_MEMBER(commit_time, "dv"));

struct Kez_Changelist__dv8 {
    uint32_t id = 0;
    uint32_t branch_id = 0;
    uint32_t linked_id = 0;
    uint32_t owner = 0;
    Kez_Changelist_State state = Kez_Changelist_State::CREATED;
    uint32_t num_revisions = 0;
    Kez_Changelist_Revision__dv8 committed_revision;
    Timestamp128 commit_time;
};
DV_RECORD(Kez_Changelist__dv8, DV_MEMBER(id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(linked_id, "dv"),
          DV_MEMBER(owner, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(num_revisions, "dv"),
          DV_MEMBER(committed_revision, "dv"), DV_MEMBER(commit_time, "dv"));

struct Kez_Changelist_Entry__dv8 {
    uint32_t cl_id = 0;
    uint32_t branch_id = 0;
    uint32_t owner_id = 0;
    uint32_t prev_committed_cl_id = 0;
    uint32_t commit_id = 0;
    uint32_t project_prev_committed_cl_id = 0;
    uint32_t project_commit_id = 0;
};
DV_RECORD(Kez_Changelist_Entry__dv8, DV_MEMBER(cl_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(owner_id, "dv"),
          DV_MEMBER(prev_committed_cl_id, "dv"), DV_MEMBER(commit_id, "dv"),
          DV_MEMBER(project_prev_committed_cl_id, "dv"), DV_MEMBER(project_commit_id, "dv"));
static_assert(sizeof(Kez_Changelist_Entry__dv8) == 28 && offsetof(Kez_Changelist_Entry__dv8, owner_id) == 8 &&
              offsetof(Kez_Changelist_Entry__dv8, prev_committed_cl_id) == 12 &&
              offsetof(Kez_Changelist_Entry__dv8, project_commit_id) == 24);

struct Kez_Changelist_Db__dv8 {
    uint32_t head_cl_id = 0;
    std::vector<Kez_Changelist_Entry__dv8> cl_entries;
    uint32_t last_synced_cl_id = 0;
};
DV_RECORD(Kez_Changelist_Db__dv8, DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(cl_entries, "dv"),
          DV_MEMBER(last_synced_cl_id, "dv"));

// ---- branches, projects, users -------------------------------------------------------------------------------

struct Kez_Branch_Info__dv8 {
    uint32_t head_cl_id = 0;
    uint32_t merged_to_cl_id = 0;
};
DV_RECORD(Kez_Branch_Info__dv8, DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(merged_to_cl_id, "dv"));
static_assert(sizeof(Kez_Branch_Info__dv8) == 8 && offsetof(Kez_Branch_Info__dv8, merged_to_cl_id) == 4);

struct Kez_Project_Data__dv8 {
    uint32_t id = 0;
    Kez_Project_State state = Kez_Project_State::ACTIVE;
    std::string name;
    uint64_t permissions = 0;
};
DV_RECORD(Kez_Project_Data__dv8, DV_MEMBER(id, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(name, "dv"),
          DV_MEMBER(permissions, "dv"));

struct Kez_User_Data__dv8 {
    uint32_t id = 0;
    Kez_User_Role__dv8 role = Kez_User_Role__dv8::NORMAL;
    std::string email;
    std::string username;
    uint64_t permissions = 0;
};
DV_RECORD(Kez_User_Data__dv8, DV_MEMBER(id, "dv"), DV_MEMBER(role, "dv"), DV_MEMBER(email, "dv"),
          DV_MEMBER(username, "dv"), DV_MEMBER(permissions, "dv"));

// ---- firewall ------------------------------------------------------------------------------------------------

struct Kez_Whitelist_Entry__dv8 {
    std::string ip;
};
DV_RECORD(Kez_Whitelist_Entry__dv8, DV_MEMBER(ip, "dv"));

struct Kez_Blacklist_Entry__dv8 {
    std::string ip;
    Timestamp128 time_expires;
    Kez_Blacklist_Reason__dv8 reason = Kez_Blacklist_Reason__dv8::DEPRECATED_SSL_CONNECTION_FAILED;
};
DV_RECORD(Kez_Blacklist_Entry__dv8, DV_MEMBER(ip, "dv"), DV_MEMBER(time_expires, "dv"), DV_MEMBER(reason, "dv"));

// The whole record has no converter: the firewall loader converts the entries one by one and drops the count.
struct Kez_Firewall__dv8 {
    std::vector<Kez_Whitelist_Entry__dv8> whitelist;
    std::vector<Kez_Blacklist_Entry__dv8> blacklist;
    int64_t built_from_admin_log_index_count = 0;
};
DV_RECORD(Kez_Firewall__dv8, DV_MEMBER(whitelist, "dv"), DV_MEMBER(blacklist, "dv"),
          DV_MEMBER(built_from_admin_log_index_count, "dv"));

// ---- admin log -----------------------------------------------------------------------------------------------

struct Kez_Blacklist_Add__dv8 {
    std::string ip;
    Timestamp128 time_expires;
    Kez_Blacklist_Reason__dv8 reason = Kez_Blacklist_Reason__dv8::DEPRECATED_SSL_CONNECTION_FAILED;
};
DV_RECORD(Kez_Blacklist_Add__dv8, DV_MEMBER(ip, "dv"), DV_MEMBER(time_expires, "dv"), DV_MEMBER(reason, "dv"));

struct Kez_Admin_Action_Data__dv8 {
    Kez_User_Data__dv8 user_add;
    Kez_User_Data__dv8 user_edit;
    uint32_t user_reset_password = 0;
    Kez_Project_Data__dv8 project_add;
    Kez_Project_Data__dv8 project_edit;
    Kez_Project_Branch_Data branch_add;
    Kez_Project_Branch_Data branch_edit;
    Kez_Project_Add_Tag tag_add;
    Kez_Project_Remove_Tag tag_remove;
    Kez_Project_Cl_Edited cl_edited;
    Kez_Whitelist_Add whitelist_add;
    Kez_Whitelist_Remove whitelist_remove;
    Kez_Blacklist_Add__dv8 blacklist_add;
    Kez_Blacklist_Remove blacklist_remove;
};
DV_UNION(Kez_Admin_Action_Data__dv8, DV_MEMBER(user_add), DV_MEMBER(user_edit), DV_MEMBER(user_reset_password),
         DV_MEMBER(project_add), DV_MEMBER(project_edit), DV_MEMBER(branch_add), DV_MEMBER(branch_edit),
         DV_MEMBER(tag_add), DV_MEMBER(tag_remove), DV_MEMBER(cl_edited), DV_MEMBER(whitelist_add),
         DV_MEMBER(whitelist_remove), DV_MEMBER(blacklist_add), DV_MEMBER(blacklist_remove));

struct Kez_Admin_Action__dv8 {
    Timestamp128 time;
    uint32_t user_id = 0;
    Kez_Admin_Action_Type type = Kez_Admin_Action_Type::USER_ADD;
    Kez_Admin_Action_Data__dv8 data;
};
DV_RECORD(Kez_Admin_Action__dv8, DV_MEMBER(time, "dv"), DV_MEMBER(user_id, "dv"), DV_MEMBER(type, "dv"),
          DV_MEMBER(data, "dv,union:type"));

// ---- converters ----------------------------------------------------------------------------------------------

// A converted record and whether it stays (false: the caller leaves it out).
template <class T>
struct Kez_Dv_Converted {
    T value;
    bool keep = true;
};

// NORMAL 0 -> 2, MANAGER 1 -> 4, ADMIN 2 -> 5, INACTIVE 3 -> 0; anything above 3 -> INACTIVE.
Kez_User_Role convert(Kez_User_Role__dv8 role);
Kez_User_Data convert(Kez_User_Data__dv8 &&user);
// `build_flags` starts empty.
Kez_Project_Data convert(Kez_Project_Data__dv8 &&project);
Kez_Whitelist_Entry convert(Kez_Whitelist_Entry__dv8 &&entry);
// Entries of reason DEPRECATED_SSL_CONNECTION_FAILED are dropped (keep false, an all-zero entry). The firewall loader
// also drops kept entries that have already expired.
Kez_Dv_Converted<Kez_Blacklist_Entry> convert(Kez_Blacklist_Entry__dv8 &&entry);
// `stable_head_cl_id` is 0.
Kez_Branch_Info convert(Kez_Branch_Info__dv8 info);
// `revision` is dropped; `content` is UNKNOWN for a data-version-7 change.
Kez_Asset_Change convert(Kez_Asset_Change__dv7 &&change);
Kez_Asset_Change convert(Kez_Asset_Change__dv8 &&change);
// `changes` converted in order; `build_flags` empty.
Kez_Changelist_Revision convert(Kez_Changelist_Revision__dv7 &&revision);
Kez_Changelist_Revision convert(Kez_Changelist_Revision__dv8 &&revision);
// `edit_user_id` and the members that are not stored are zero.
Kez_Changelist convert(Kez_Changelist__dv7 &&changelist);
Kez_Changelist convert(Kez_Changelist__dv8 &&changelist);
// `stable_state` UNKNOWN, `edit_time` 0.
Kez_Changelist_Entry convert(Kez_Changelist_Entry__dv8 entry);
// Sets the head and last-synced ids of `db` and appends the converted entries after any it already holds.
void convert(Kez_Changelist_Db__dv8 &&old_db, Kez_Changelist_Db &db);
// A BLACKLIST_ADD stays only when it was added by hand (reason MANUALLY_ADDED), keeping its ip; a type beyond the
// known ones gives all-zero data.
Kez_Dv_Converted<Kez_Admin_Action> convert(Kez_Admin_Action__dv8 &&action);
