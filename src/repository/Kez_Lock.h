// Locks of a branch's assets: who may change an asset, and who waits for it (file `lock.db`).
//
// A lock gives one user (the owner) the exclusive right to change one asset on one branch; others who want it wait
// in its queue of requests, in arrival order. Every lock in a database has a non-zero owner, which never stands in
// its own queue; a user stands at most once in a queue, and only AUTOMATIC and MANUAL requests wait there (a queued
// request's type only rises, AUTOMATIC to MANUAL).
//
// The server keeps one database per branch (`lock_db` of Kez_Branch); a client mirrors the database of its
// workspace's branch in its copy of that branch, and derives from it the lock flags of its workspace files.
//
// `lock.db` (branch folder; in a client the workspace's branch metadata folder) is a binary storage file whose body is
// the array of every Kez_Lock, each member by member: asset_id u32, owner u32, then the request count s64 and the
// requests as 8-byte blocks (user id at 0, type at 4, padding 5-7). An empty database is the 7-byte header and a
// zero count. The order of the locks is the table's and means nothing. Older data versions have the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

enum class Kez_Lock_Request_Type : uint8_t { AUTOMATIC = 0, MANUAL = 1, GIVE = 2, FORCE_GIVE = 3 };
DV_ENUM(Kez_Lock_Request_Type, AUTOMATIC, MANUAL, GIVE, FORCE_GIVE);

struct Kez_Lock_Request {
    uint32_t user_id = 0;
    Kez_Lock_Request_Type type = Kez_Lock_Request_Type::AUTOMATIC;

    friend bool operator==(const Kez_Lock_Request &, const Kez_Lock_Request &) = default;
};
DV_RECORD(Kez_Lock_Request, DV_MEMBER(user_id, "dv"), DV_MEMBER(type, "dv"));
static_assert(sizeof(Kez_Lock_Request) == 8 && offsetof(Kez_Lock_Request, type) == 4);

struct Kez_Lock {
    uint32_t asset_id = 0;
    uint32_t owner = 0;
    std::vector<Kez_Lock_Request> requests;

    friend bool operator==(const Kez_Lock &, const Kez_Lock &) = default;
};
DV_RECORD(Kez_Lock, DV_MEMBER(asset_id, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(requests, "dv,csv"));

// The locks of one branch by asset id.
struct Kez_Lock_Db {
    std::unordered_map<uint32_t, Kez_Lock> locks;
};

struct Kez_Branch;
struct Kez_User_Db;
enum class Kez_User_Role : int8_t;

// ---- the rules ----------------------------------------------------------------------------------------------------

// The asset's lock, or null. Valid until the branch's locks next change.
Kez_Lock *kez_branch_get_lock(Kez_Branch &branch, uint32_t asset_id);
// Whether `user_id` waits in the lock's queue.
bool kez_lock_is_queued(const Kez_Lock &lock, uint32_t user_id);

// Applies a request of `by_user_id` for `user_id` (both non-zero; the caller puts the requester in place of a user id
// of 0) and returns the asset's lock afterwards:
//   - a free asset becomes `user_id`'s, whatever the type;
//   - GIVE and FORCE_GIVE make `user_id` the owner (leaving the queue; the previous owner is not queued), but GIVE
//     only from the owner: a GIVE by anyone else changes nothing and logs WARN;
//   - AUTOMATIC and MANUAL queue `user_id` at the end unless it owns the lock or waits already; a waiting request
//     rises to MANUAL and never falls back.
// Each change is logged at INFO. A `user_id` of 0 is a failed assertion and changes nothing (null for a free asset).
Kez_Lock *kez_branch_lock(Kez_Branch &branch, uint32_t asset_id, uint32_t by_user_id, uint32_t user_id,
                          Kez_Lock_Request_Type lock_request_type);

// Releases `user_id`'s hold on an asset and returns the lock that remains, or null when none does: the owner hands
// the lock to the first waiting user (whatever its request's type) or frees it; a waiting user leaves the queue; a
// forced removal frees the lock with its whole queue. A user who neither owns nor waits changes nothing (WARN); an
// asset without a lock gives null silently.
Kez_Lock *kez_branch_unlock(Kez_Branch &branch, uint32_t asset_id, uint32_t user_id, bool force_remove);

// Who may ask what, checked by the lock handlers before they apply a request of `by_user_id` (role `role`) for
// `user_id` (0: the requester itself) on the asset's current lock (null when it is free):
//   - AUTOMATIC and MANUAL for the requester itself: any role; for another user: BOT or above;
//   - FORCE_GIVE: BOT or above;
//   - GIVE: only the owner of the lock; on a free asset, as AUTOMATIC.
// A request without a requester (by_user_id 0) is never permitted.
bool kez_lock_request_is_permitted(Kez_User_Role role, uint32_t by_user_id, uint32_t user_id,
                                   Kez_Lock_Request_Type type, const Kez_Lock *lock);
// Releasing one's own lock or request: any role; a forced removal: BOT or above.
bool kez_unlock_request_is_permitted(Kez_User_Role role, bool force_remove);

// ---- lock.db ------------------------------------------------------------------------------------------------------

// Writes every lock as `lock.db` of `branch_path` (a folder path ending in "/", created when missing), through the
// context's journal when one is open. False when the folder or the file cannot be written (logged).
// With `unless_same` (a client's mirror, saved after every lock update it hears of), a file that already holds
// exactly these locks is not written again.
bool kez_branch_save_locks(const Kez_Branch &branch, std::string_view branch_path, bool unless_same = false);
// Reads `lock.db` of `branch_path` into the branch's (emptied) database. A missing file is an empty database (true);
// an unreadable one leaves it empty (the reader's ERROR, false); a damaged one keeps the locks decoded whole before
// the damage (WARN, false); locks without an owner are dropped. An older data version is logged as upgraded and
// written back (the result is that write's).
bool kez_branch_load_locks(Kez_Branch &branch, std::string_view branch_path);
// Empties the branch's database and gives its storage back.
void kez_branch_unload_locks(Kez_Branch &branch);

// "owner [first, second, ...]" with user names (kez_user_db_get_username_or_email_to_print); the owner alone when
// nobody waits. A negative `max_queue_print` names every waiting user; a positive one names that many and ends with
// "+N" for the rest; 0 gives only "+N".
std::string kez_lock_tprint(const Kez_Lock &lock, Kez_User_Db &user_db, int64_t max_queue_print);
