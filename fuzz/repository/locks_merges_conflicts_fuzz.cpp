// Fuzzes the loaders of a branch folder's lock.db and of a workspace's merge.db and conflict.db. The first input byte
// picks the file (modulo 3); the rest is the file's content, written into a fresh branch folder. What a load leaves
// is then used the way the program uses it (lock rules and printing, the merge list rules, resolution states) and
// saved; a file that loaded whole must load back equal from what was saved, and no lock may be left without an owner.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Merge.h"
#include "Kez_User.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

// mkdtemp fills in the X's inside pattern itself and returns a pointer into it, so the name is
// copied out before pattern goes away. The added slash lets callers append a file name directly.
std::string make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kez_fuzz_XXXXXX").string();
    char *made = mkdtemp(pattern.data());
    if (!made) std::abort();
    return std::string(made) + "/";
}

void write_whole(const std::string &path, std::string_view bytes) {
    kez_write_dv(path, String_Builder{std::string(bytes)});
}

// A load that fails may still leave some locks behind. Those are printed and put through the lock
// rules too; only the save-and-reload comparison needs a whole load.
void fuzz_locks(const std::string &folder) {
    Kez_Branch branch;
    const bool whole = kez_branch_load_locks(branch, folder);
    Kez_User_Db users;
    // With a single user registered, a file naming several owners also makes the printing handle
    // owners missing from the database.
    kez_user_db_add(users, {1, Kez_User_Role::NORMAL, "a@b.c", "a", 0});
    Kez_Workspace_File file;
    for (const auto &[asset_id, lock] : branch.lock_db.locks) {
        if (lock.owner == 0) std::abort();
        kez_lock_tprint(lock, users, 2);
        kez_ws_file_set_lock(file, &lock, 1);
    }
    if (whole) {
        kez_branch_save_locks(branch, folder);
        // A second, empty branch takes the reload, so the comparison sees only what the save
        // wrote.
        Kez_Branch again;
        if (!kez_branch_load_locks(again, folder) || again.lock_db.locks != branch.lock_db.locks) std::abort();
    }
    // The rules on whatever was loaded: queue, hand over, release, force.
    int rounds = 0;
    // The calls in the body may erase the entry, which would leave the iterator dangling. The id
    // and owner are therefore copied first, and the entry is looked up again before the loop
    // advances; if it is gone, the walk ends. The cap of 64 rounds bounds the work for one input.
    for (auto it = branch.lock_db.locks.begin(); it != branch.lock_db.locks.end() && rounds < 64; ++it, ++rounds) {
        const uint32_t asset_id = it->first, owner = it->second.owner;
        kez_branch_lock(branch, asset_id, 7, 7, Kez_Lock_Request_Type::MANUAL);
        kez_branch_lock(branch, asset_id, owner, 7, Kez_Lock_Request_Type::GIVE);
        kez_branch_unlock(branch, asset_id, 7, false);
        it = branch.lock_db.locks.find(asset_id);
        if (it == branch.lock_db.locks.end()) break;
    }
    if (!branch.lock_db.locks.empty()) kez_branch_unlock(branch, branch.lock_db.locks.begin()->first, 1, true);
    for (const auto &[asset_id, lock] : branch.lock_db.locks)
        if (lock.owner == 0) std::abort();
}

void fuzz_merges(Kez_Client &client, const std::string &folder) {
    Kez_Merge_Db &db = client.workspace.merge_db;
    const bool whole = kez_merge_db_load(db, folder);
    if (whole) {
        // Nothing has been edited since the load, so the flag is raised by hand to ask for a real
        // write. Without one, the reload could merely read the input file again.
        db.has_changes = true;
        kez_merge_db_save(db, folder);
        Kez_Merge_Db again;
        if (!kez_merge_db_load(again, folder) || again.merges != db.merges) std::abort();
    }
    Kez_Workspace_File file;
    int rounds = 0;
    // Adding and clearing wait until after this loop, since changing the map while ranging over it
    // could invalidate the iteration.
    for (const auto &[asset_id, merges] : db.merges) {
        if (++rounds > 64) break;
        file.asset_id = asset_id;
        kez_client_get_merges(client, &file);
    }
    if (!db.merges.empty()) {
        file.asset_id = db.merges.begin()->first;
        // The same number is added under both types, so the second call meets an entry that
        // already exists.
        kez_client_add_merge(client, &file, {5, Kez_Merge_Type::FULL});
        kez_client_add_merge(client, &file, {5, Kez_Merge_Type::CHERRY_PICK});
        kez_client_clear_merge(client, &file, 5);
        kez_client_clear_merges(client, &file);
    }
    kez_merge_db_save(db, folder);
}

void fuzz_conflicts(Kez_Client &client, const std::string &folder) {
    Kez_Conflict_Db &db = client.workspace.conflict_db;
    const bool whole = kez_conflict_db_load(db, folder);
    if (whole) {
        db.has_changes = true;
        kez_conflict_db_save(db, folder);
        Kez_Conflict_Db again;
        if (!kez_conflict_db_load(again, folder) || again.conflicts != db.conflicts) std::abort();
    }
    int rounds = 0;
    for (const auto &[asset_id, conflict] : db.conflicts) {
        if (++rounds > 64) break;
        kez_conflict_state_tprint(conflict.state);
    }
    if (!db.conflicts.empty()) {
        Kez_Workspace_File file;
        file.asset_id = db.conflicts.begin()->first;
        // The order matters: the renewal needs the conflict still present, so clearing comes last.
        kez_client_set_conflict(client, file, Kez_Conflict_State::RESOLVED_MANUAL);
        kez_client_get_conflict(client, &file);
        kez_client_add_conflict(client, &file, {1, 1}, true);  // renewed: no branch is needed
        const Kez_Workspace_File *files[] = {&file};
        kez_client_clear_conflict(client, files);
    }
    kez_conflict_db_save(db, folder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string folder = make_folder();
    static const bool no_debugger_wait = (debug_set_attach_wait(false), true);
    (void)no_debugger_wait;
    static Kez_App fuzz_app;
    // The app object is static, so this global pointer stays valid between inputs.
    app = &fuzz_app;
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.assertion_failed = [](std::string_view, int, int, std::string_view) { return false; };
    // An empty input has no selector byte, and size - 1 would wrap around.
    if (size < 1) return 0;

    // The folder is shared by all inputs of the process, so it is emptied to keep one input's
    // files from reaching the next.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    Kez_Client client;
    // A first byte of 7 gives 7 % 3 = 1, the merge file. A one-byte input tests an empty file.
    switch (data[0] % 3) {
    case 0:
        write_whole(folder + "lock.db", body);
        fuzz_locks(folder);
        break;
    case 1:
        write_whole(folder + "merge.db", body);
        fuzz_merges(client, folder);
        break;
    case 2:
        write_whole(folder + "conflict.db", body);
        fuzz_conflicts(client, folder);
        break;
    }
    return 0;
}
