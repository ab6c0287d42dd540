// Conflicts left in a workspace by gets, and the temporary local copies that resolving them uses (file
// `conflict.db`).
//
// A conflict is recorded when a get brings a revision onto a locally changed file: the incoming revision, the
// revision both sides last had in common (the base; {0, 0} when none is known), whether the local file was deleted
// and whether the incoming change deletes the asset. Resolving moves it from NEEDS_RESOLVING to one of the RESOLVED
// states; it ends when the file's change is committed or reverted. `has_changes` says that the store differs from its
// file; it is not stored.
//
// `conflict.db` (the workspace's branch metadata folder) is a binary storage file whose body is the array of every
// Kez_Conflict as a 24-byte block (asset id at 0, base at 4, remote at 12, state at 20, deleted at 21, remote_deleted
// at 22, padding 23). The order means nothing. Older data versions have the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

enum class Kez_Conflict_State : uint8_t {
    NONE = 0,
    NEEDS_RESOLVING = 1,
    RESOLVED_OURS = 2,
    RESOLVED_THEIRS = 3,
    RESOLVED_MANUAL = 4,
};
DV_ENUM(Kez_Conflict_State, NONE, NEEDS_RESOLVING, RESOLVED_OURS, RESOLVED_THEIRS, RESOLVED_MANUAL);

struct Kez_Conflict {
    uint32_t asset_id = 0;
    Kez_Shelf_Id base_shelf_id;    // {0, 0} when there is no common base
    Kez_Shelf_Id remote_shelf_id;  // the incoming revision
    Kez_Conflict_State state = Kez_Conflict_State::NONE;
    bool deleted = false;
    bool remote_deleted = false;

    friend bool operator==(const Kez_Conflict &, const Kez_Conflict &) = default;
};
DV_RECORD(Kez_Conflict, DV_MEMBER(asset_id, "dv"), DV_MEMBER(base_shelf_id, "dv"), DV_MEMBER(remote_shelf_id, "dv"),
          DV_MEMBER(state, "dv"), DV_MEMBER(deleted, "dv"), DV_MEMBER(remote_deleted, "dv"));
static_assert(sizeof(Kez_Conflict) == 24 && offsetof(Kez_Conflict, base_shelf_id) == 4 &&
              offsetof(Kez_Conflict, remote_shelf_id) == 12 && offsetof(Kez_Conflict, state) == 20 &&
              offsetof(Kez_Conflict, deleted) == 21 && offsetof(Kez_Conflict, remote_deleted) == 22);

struct Kez_Conflict_Db {
    std::unordered_map<uint32_t, Kez_Conflict> conflicts;  // by asset id
    bool has_changes = false;
};

struct Kez_Client;
struct Kez_Workspace_File;

// Records the conflict of a file's asset with the incoming revision `remote_shelf_id`, in NEEDS_RESOLVING (INFO
// "Adding conflict for %. Remote: %, Base: %"). The base is the newest revision both sides hold: the local revision
// when it is older than the remote branch's root, else the newest pair of a local and a remote changelist that are
// the same or of which one merged the other. A record the search needs that is missing (an asset, the remote
// changelist's entry or branch, a changelist) leaves the base {0, 0}. A conflict already recorded is renewed instead:
// new remote revision and deletion, NEEDS_RESOLVING again, same base. Nothing for no file or asset id 0.
void kez_client_add_conflict(Kez_Client &client, const Kez_Workspace_File *ws_file, Kez_Shelf_Id remote_shelf_id,
                             bool remote_deleted);
// A copy of the conflict of a file's asset; all zero (state NONE) for no file, asset id 0 or no conflict.
Kez_Conflict kez_client_get_conflict(Kez_Client &client, const Kez_Workspace_File *ws_file);
// The stored conflict of an asset, or null; valid until the store next changes.
Kez_Conflict *kez_client_get_conflict(Kez_Client &client, uint32_t asset_id);
// Stores a resolution state; `has_changes` only when it differs. NONE is a failed assertion (stored all the same).
// Nothing for asset id 0 or an asset without a conflict.
void kez_client_set_conflict(Kez_Client &client, uint32_t asset_id, Kez_Conflict_State state);
void kez_client_set_conflict(Kez_Client &client, const Kez_Workspace_File &ws_file, Kez_Conflict_State state);
// Removes the conflicts of the files' assets (null files and asset id 0 skipped).
void kez_client_clear_conflict(Kez_Client &client, std::span<const Kez_Workspace_File *const> ws_files);
// "none", "needs resolving", "resolved (ours)", "resolved (theirs)", "resolved (manual)"; empty for another value.
std::string_view kez_conflict_state_tprint(Kez_Conflict_State state);

// Writes `conflict.db` of `branch_path` when the store has changes (true without writing otherwise). `has_changes`
// stays set, so every later save writes the file again until the store is loaded anew.
bool kez_conflict_db_save(const Kez_Conflict_Db &conflict_db, std::string_view branch_path);
// Replaces the store's content with `conflict.db` of `branch_path`. A missing file leaves it empty without a message
// (false); an unreadable one too (the reader's ERROR, false); a damaged one keeps the conflicts decoded whole before
// the damage (WARN, false). An older data version is logged as upgraded and written back (the result is that write's).
// `has_changes` is false afterwards.
bool kez_conflict_db_load(Kez_Conflict_Db &conflict_db, std::string_view branch_path);
// The same for the workspace's store in its branch metadata folder; the save does nothing (true) while the workspace
// has no project and branch.
bool kez_client_save_conflict_db(Kez_Client &client);
bool kez_client_load_conflict_db(Kez_Client &client);

// ---- temporary local copies ---------------------------------------------------------------------------------------

// Size of the buffer a copy goes through.
inline constexpr int64_t KEZ_COPY_BUFFER_SIZE = 4 * 1024 * 1024;

// Backs a workspace file up into its temporary local copy (kez_workspace_get_temp_local_path_talloc; the copy for a
// merge with `for_merge`), creating the temp folder, or with `actually_copy_temp_to_local` copies that backup back
// over the file (the backup stays). Nothing to back up or to restore is success. The file is reached only below the
// workspace root, through its relative path (refused with an ERROR when it is not a plain path of the workspace: an
// empty, "." or ".." component, a leading "/", a folder) and never through a symbolic link; a backup is written only
// into the temp folder and never through a link there either. False (logged) on any failure, and without a branch.
bool kez_copy_local_to_temp(Kez_Client &client, const Kez_Workspace_File &ws_file, bool for_merge,
                            bool actually_copy_temp_to_local);
// Copies a file's bytes over another file (created when missing, emptied first; a link at the destination is not
// followed). False (ERROR) when a file cannot be opened, read or written; a destination left by a failed copy stays.
bool kez_copy_file(std::string_view from_full_path, std::string_view to_full_path);
