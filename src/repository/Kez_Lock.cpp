// Locks: the rules of a branch's lock database and its file (see Kez_Lock.h).
#include "Kez_Lock.h"

#include <algorithm>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_File_System.h"
#include "Kez_User.h"
#include "Runtime/Log.h"

namespace {

// Yields an iterator, so a caller can either erase the request or change it in place. The result
// is end() when the user isn't waiting and must be compared with that before use.
std::vector<Kez_Lock_Request>::iterator find_request(Kez_Lock &lock, uint32_t user_id) {
    return std::find_if(lock.requests.begin(), lock.requests.end(),
                        [&](const Kez_Lock_Request &request) { return request.user_id == user_id; });
}

// The name is joined without a separator: "data/1/2/" gives "data/1/2/lock.db", while "data/1/2"
// would give "data/1/2lock.db".
std::string lock_db_path(std::string_view branch_path) { return tprint("%lock.db", branch_path); }

} // namespace

// ---- the rules ----------------------------------------------------------------------------------------------------

Kez_Lock *kez_branch_get_lock(Kez_Branch &branch, uint32_t asset_id) {
    // Looked up with find, because operator[] would insert a lock with owner 0 for every asset
    // merely asked about.
    auto found = branch.lock_db.locks.find(asset_id);
    return found == branch.lock_db.locks.end() ? nullptr : &found->second;
}

bool kez_lock_is_queued(const Kez_Lock &lock, uint32_t user_id) {
    return std::any_of(lock.requests.begin(), lock.requests.end(),
                       [&](const Kez_Lock_Request &request) { return request.user_id == user_id; });
}

Kez_Lock *kez_branch_lock(Kez_Branch &branch, uint32_t asset_id, uint32_t by_user_id, uint32_t user_id,
                          Kez_Lock_Request_Type lock_request_type) {
    Kez_Lock *lock = kez_branch_get_lock(branch, asset_id);
    // The condition is tested again after the assertion, so the database stays unchanged even
    // where a failed assertion lets execution go on.
    assert_and_break(user_id != 0, "A lock request for % names no user", kez_asset_id_tprint(asset_id));
    if (user_id == 0) return lock;  // a lock never belongs to nobody

    if (!lock) {
        // operator[] inserts an empty lock here, with owner 0 and no requests; the owner must be
        // set before returning, since 0 means "no owner" to the rest of this code. Neither
        // `by_user_id` nor the request type is looked at on this path.
        lock = &branch.lock_db.locks[asset_id];
        lock->asset_id = asset_id;
        lock->owner = user_id;
        kez_log(Kez_Log_Level::INFO, "Lock ownership for % given to %", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(user_id));
        return lock;
    }

    switch (lock_request_type) {
    case Kez_Lock_Request_Type::GIVE:
    case Kez_Lock_Request_Type::FORCE_GIVE: {
        // Handing over is the owner's right; taking a lock from its owner is FORCE_GIVE, whose callers check roles.
        if (lock_request_type == Kez_Lock_Request_Type::GIVE && lock->owner != by_user_id) {
            kez_log(Kez_Log_Level::WARN, "Lock for % can only be given by its owner %, ignoring request from %",
                    kez_asset_id_tprint(asset_id), kez_user_id_tprint(lock->owner), kez_user_id_tprint(by_user_id));
            return lock;
        }
        // The new owner may be waiting, so its request goes first; otherwise it would stand in its
        // own queue and could inherit the lock from itself on unlock. With owner 5 and queue [7,
        // 8], giving to 8 leaves owner 8 and queue [7]; user 5 no longer has any hold.
        auto queued = find_request(*lock, user_id);
        if (queued != lock->requests.end()) lock->requests.erase(queued);
        lock->owner = user_id;
        kez_log(Kez_Log_Level::INFO, "Lock for % forcefully taken by % and given to %", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(by_user_id), kez_user_id_tprint(user_id));
        return lock;
    }
    // Only these two types leave the switch and reach the queueing below.
    case Kez_Lock_Request_Type::AUTOMATIC:
    case Kez_Lock_Request_Type::MANUAL:
        break;
    }

    if (lock->owner == user_id) return lock;
    auto queued = find_request(*lock, user_id);
    if (queued != lock->requests.end()) {
        // The comparison relies on the enum's numbers, MANUAL (1) being above AUTOMATIC (0). Only
        // the type changes: the request keeps its place in the queue.
        queued->type = std::max(queued->type, lock_request_type);
        return lock;
    }
    // Appending keeps arrival order, which kez_branch_unlock relies on when it takes the front
    // request as the next owner.
    lock->requests.push_back({user_id, lock_request_type});
    kez_log(Kez_Log_Level::INFO, "Lock request for % added by %. Lock ownership still belongs to %",
            kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id), kez_user_id_tprint(lock->owner));
    return lock;
}

// The branches below only mark a lock as free by setting its owner to 0; the entry itself is
// erased in one place at the end.
Kez_Lock *kez_branch_unlock(Kez_Branch &branch, uint32_t asset_id, uint32_t user_id, bool force_remove) {
    Kez_Lock *lock = kez_branch_get_lock(branch, asset_id);
    if (!lock) return nullptr;

    // Tested before ownership, so a forced removal works whoever `user_id` is and hands the lock
    // to nobody in the queue.
    if (force_remove) {
        lock->owner = 0;
        kez_log(Kez_Log_Level::INFO, "All locks for % removed by %", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(user_id));
    } else if (lock->owner == user_id) {
        if (lock->requests.empty()) {
            kez_log(Kez_Log_Level::INFO, "Lock for % removed from %, no more locks on it",
                    kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id));
            lock->owner = 0;
        } else {
            // The front user is read before its request is erased. With owner 5 and queue [7, 8],
            // unlocking by 5 leaves owner 7 and queue [8].
            lock->owner = lock->requests.front().user_id;
            lock->requests.erase(lock->requests.begin());
            kez_log(Kez_Log_Level::INFO, "Lock for % removed from %. Lock ownership now belongs to %",
                    kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id), kez_user_id_tprint(lock->owner));
        }
    } else if (auto queued = find_request(*lock, user_id); queued != lock->requests.end()) {
        lock->requests.erase(queued);
        kez_log(Kez_Log_Level::INFO, "Lock request for % removed from %. Lock ownership is still with %",
                kez_asset_id_tprint(asset_id), kez_user_id_tprint(user_id), kez_user_id_tprint(lock->owner));
    } else {
        kez_log(Kez_Log_Level::WARN, "Trying to unlock % for %, but there was no lock", kez_asset_id_tprint(asset_id),
                kez_user_id_tprint(user_id));
    }

    // Erasing destroys the lock that `lock` points to, so it comes after the last log line that
    // reads it, and null is returned instead of the pointer.
    if (lock->owner != 0) return lock;
    branch.lock_db.locks.erase(asset_id);
    return nullptr;
}

bool kez_lock_request_is_permitted(Kez_User_Role role, uint32_t by_user_id, uint32_t user_id,
                                   Kez_Lock_Request_Type type, const Kez_Lock *lock) {
    if (by_user_id == 0) return false;
    // Compares the enum's numeric order, so a role added to it gets these rights or not by where
    // its value stands relative to BOT.
    const bool privileged = role >= Kez_User_Role::BOT;
    const bool for_itself = user_id == 0 || user_id == by_user_id;
    switch (type) {
    case Kez_Lock_Request_Type::AUTOMATIC:
    case Kez_Lock_Request_Type::MANUAL:
        return for_itself || privileged;
    case Kez_Lock_Request_Type::GIVE:
        // A privileged role doesn't help here: a BOT that isn't the owner is refused GIVE and has
        // to ask for FORCE_GIVE. A lock with owner 0 is treated like a free asset.
        if (lock && lock->owner != 0) return lock->owner == by_user_id;
        return for_itself || privileged;
    case Kez_Lock_Request_Type::FORCE_GIVE:
        return privileged;
    }
    // Reached only with a value outside the enumerators, which is refused.
    return false;
}

bool kez_unlock_request_is_permitted(Kez_User_Role role, bool force_remove) {
    return !force_remove || role >= Kez_User_Role::BOT;
}

// ---- lock.db ------------------------------------------------------------------------------------------------------

bool kez_branch_save_locks(const Kez_Branch &branch, std::string_view branch_path, bool unless_same) {
    if (!kez_create_directory_recursive(branch_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", branch_path);
        return false;
    }
    std::vector<Kez_Lock> locks;
    locks.reserve(branch.lock_db.locks.size());
    for (const auto &[asset_id, lock] : branch.lock_db.locks) locks.push_back(lock);
    return unless_same ? kez_write_dv_unless_same(lock_db_path(branch_path), locks)
                       : kez_write_dv(lock_db_path(branch_path), locks);
}

bool kez_branch_load_locks(Kez_Branch &branch, std::string_view branch_path) {
    // Emptied before reading, so a failed read can't leave locks of an earlier load behind.
    branch.lock_db.locks.clear();
    const std::string path = lock_db_path(branch_path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;

    std::vector<Kez_Lock> locks;
    const bool decoded = kez_read_dv_binary_array(file, path, locks);
    if (!decoded)
        kez_log(Kez_Log_Level::WARN, "Failed to deserialize locks, but continuing anyway as it is not critical");
    branch.lock_db.locks.reserve(locks.size());
    for (Kez_Lock &lock : locks) {
        if (lock.owner == 0) continue;  // a lock always has an owner; this one would show a file locked by nobody
        const uint32_t asset_id = lock.asset_id;
        // If the file names an asset twice, the later entry replaces the earlier one.
        branch.lock_db.locks[asset_id] = std::move(lock);
    }

    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {  // dv 0: no header, nothing to upgrade
        kez_log_file_upgrade(path, file.dv);
        // Written back only after a full decode; a partly read file is left as it is, since saving
        // would replace it with just the locks that could be read.
        return decoded && kez_branch_save_locks(branch, branch_path);
    }
    return decoded;
}

void kez_branch_unload_locks(Kez_Branch &branch) { branch.lock_db.locks = {}; }

std::string kez_lock_tprint(const Kez_Lock &lock, Kez_User_Db &user_db, int64_t max_queue_print) {
    String_Builder sb;
    sb.append(kez_user_db_get_username_or_email_to_print(user_db, lock.owner));
    if (lock.requests.empty()) return sb.take();
    const int64_t count = static_cast<int64_t>(lock.requests.size());
    sb.append(" [");
    if (max_queue_print == 0) {
        sb.print("+%", count);
    } else {
        // With five users waiting, a maximum of 2 names two and ends with "+3", a maximum of 9 is
        // cut to 5 and adds no rest, and -1 names all five.
        const int64_t named = max_queue_print < 1 ? count : std::min(max_queue_print, count);
        for (int64_t i = 0; i < named; i++) {
            if (i > 0) sb.append(", ");
            sb.append(kez_user_db_get_username_or_email_to_print(user_db, lock.requests[i].user_id));
        }
        if (named < count) sb.print(", +%", count - named);
    }
    sb.append("]");
    return sb.take();
}
