// The workspace as its client works on it: the workspace procedures that reach their owning client, the entries of
// the file table, the reconcile walk of the workspace against the disk, and the reconcile runs with the locks they ask
// for (Kez_Client_Workspace.cpp, Kez_Client_Workspace_File.cpp, Kez_Client_Workspace_Reconcile.cpp,
// Kez_Client_Reconcile.cpp, Kez_Client_Locks.cpp). Kez_Client.h, which holds the client record, includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Flat_Array/Flat_Array.h"
#include "Kez_Client_Request_Queue.h"
#include "Kez_Command.h"
#include "Kez_Lock.h"
#include "Kez_Notification.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"

struct Kez_Client;
struct Kez_Client_Reconcile;

// ---- the workspace through its client (Kez_Client_Workspace.cpp) ----------------------------------------------------
//
// The workspace procedures that reach its owning client: the control file (which holds the client's server and
// credential), the client's copies of projects and branches, its conflicts and merges, its string cache, its reconcile
// and its connection. The workspace record, the asset table and the file table are in Kez_Workspace.h and
// Kez_Workspace_File.h.

// Reads `.kez/workspace.cfg` of `workspace.path` (host, port, e-mail and token into the owner, the stored members
// into the record) and prepares the record: the data-version gates (above 9 or below 8 refused, 8 upgraded and its
// `.kez/firewall.db` deleted), the program-version gate (which sets the process's upgrade flags when the stored
// version is older), the derived paths, the file table with 262,144 slots, `.kez_ignore`, `.kez_locks` and
// `.kez_config`, and with a branch its conflict and merge stores. A missing file makes a new workspace. The record is
// saved when it changed (new, upgraded, other program version); the save's outcome does not change the result. An
// existing `.kez/` and control file of the user's are narrowed to their owner first. Not loaded: an unreadable or
// undecodable file, a refused data version, and in the graphical mode a bot workspace; nothing on disk changes then
// (but a data-version-8 workspace has lost its firewall.db). Needs `owner`.
Kez_Workspace_Load_Result kez_workspace_load(Kez_Workspace &workspace);

// Writes `.kez/workspace.cfg` from the record and its owner, creating `.kez/` (0700) when missing; the file and its
// temporary file are created 0600, through the context's journal transaction when one is open. False when `.kez/`
// cannot be made (ERROR "Failed to create directory %") or the write fails (reported by the writer).
bool kez_workspace_save(const Kez_Workspace &workspace);

// Moves the workspace to another branch of its project or of another project, both known to the client. Ids of 0, or
// a project or branch the client does not know, give ERROR "Trying to switch to project % and branch %" and change
// nothing; the current ids give INFO "Trying to switch to branch % from project %, but we're already on it.". Otherwise
// the file caches are emptied, `ws_files.db` deleted, the paths rebuilt, `committed_cl_ids` emptied and
// `current_cl_id` set to the closest changelist of the target branch within the same project (0 for another project);
// the target project's three changelist queues are emptied (room for 512 ids each kept), the branch initialised,
// workspace.cfg saved, INFO "Switched branch. Current branch %:%" logged, a reconcile in progress cancelled and a full
// one requested (with `revert_local_changes`), CURRENT_CHANGELIST sent when the connection is AUTHENTICATED, the asset
// table rebuilt, every file's asset id unknown to the branch cleared with its status and lock flags, and the merges
// and conflicts of the new branch folder loaded. Needs `owner`.
void kez_workspace_switch_branch(Kez_Workspace &workspace, uint32_t project_id, uint32_t branch_id,
                                 bool revert_local_changes);
// Brings the asset table up to date (from scratch with `reset`); nothing without a known project and branch. A
// changelist the update needs that is missing or not committed is a failed assertion: a walk along the chain then
// gives way to the full build, a committed extra is skipped. Never fails.
void kez_workspace_update_assets(Kez_Workspace &workspace, bool reset);
// Appends a changelist with the lowest unused id from 1; it becomes the default (workspace.cfg saved) when asked or
// when it is the only one. The pointer is valid until the list changes.
Kez_Workspace_Changelist *kez_workspace_create_changelist(Kez_Workspace &workspace, bool set_as_default);
// Resets the changelist (its files' `ws_cl_id` untouched: callers move them first); the default one stays in the list
// while others exist, any other is removed (the default id becoming 0, workspace.cfg saved, when it was the default).
void kez_workspace_destroy_changelist(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl);
// The default changelist; a default id naming none is repaired to the last changelist (workspace.cfg saved); with no
// changelist, one is created when `create_if_none`, else null.
Kez_Workspace_Changelist *kez_workspace_get_default_changelist(Kez_Workspace &workspace, bool create_if_none);
// Appends the file to changelist `id` (the default one, made when missing, when no changelist has the id). The file
// must be in none.
void kez_workspace_add_file_to_changelist(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, int64_t id);
// Moves the file into `ws_cl`; a file that belongs in no changelist (unless `ignore_should_be_in_ws_cl`) only leaves
// its old one.
void kez_workspace_move_to_changelist(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                                      Kez_Workspace_File &ws_file, bool ignore_should_be_in_ws_cl);
// Drops stale handles and files that belong in no changelist (their merges cleared), then orders the files by their
// relative path in byte order.
void kez_workspace_sanitize_ws_cl(Kez_Client &client, Kez_Workspace_Changelist &ws_cl);
void kez_workspace_sanitize_ws_cls(Kez_Workspace &workspace);
// The assets the changelist's shelf changes that none of its files hold (ascending); no cache without a shelf.
void kez_workspace_rebuild_shelf_cache(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl);
// Store and read the client's workspace changelists in its branch folder; false without a known project and branch.
// The load records each saved path in the file table's caches for the tree to attach, and makes a default changelist
// when the stored default id names none.
bool kez_workspace_save_changelists(Kez_Client &client);
bool kez_workspace_load_changelists(Kez_Client &client);
// Appends an ignore line as kez_workspace_append_ignore does (Kez_Workspace.h); when the list took it, cancels a
// reconcile in progress and asks the owner for a full reconcile.
void kez_ws_file_db_add_ignore(Kez_Workspace &workspace, std::string_view ignore_entry_str);
// The file under the pointer and the revision to show for it. With `shelf_id` {0, 0} the revision is worked out (with
// the workspace's project and branch known and an asset id): the shelf of the file's shelved workspace changelist when
// that revision changes the asset (the committed revision for a changelist no longer SHELVED), else the workspace's own
// revision of the asset; {0, 0} when none is found.
void kez_workspace_set_hovered_ws_file(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                       Kez_Shelf_Id shelf_id, Kez_Workspace_Changelist *ws_cl);

// "[!?]", "[!o]", "[!t]", "[!m]" by the conflict state of the file's asset, or "".
std::string_view kez_ws_file_conflict_str_no_alloc(Kez_Client &client, const Kez_Workspace_File &ws_file);
// "   <status><lock><conflict> <relative path>\n".
void kez_print_ws_file_to_builder(String_Builder &sb, Kez_Workspace &workspace, const Kez_Workspace_File &ws_file);
// "<id>: [shelf id][ (outdated)] <first comment line>[(+)]\n", then "   (empty)\n" or the file lines (all for a
// negative `max_entries`, else at most that many, stale handles counting) and "   +<left out>\n".
void kez_ws_cl_print(Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl, String_Builder &sb,
                     int64_t max_entries);

// ---- the workspace file table (Kez_Client_Workspace_File.cpp) -------------------------------------------------------
//
// The entries of the file table (Kez_Workspace_File.h) are made and destroyed through the owning client: their paths
// are interned in its string cache, and their lock flags read for its user.

// Creates an entry (not linked into a folder) and decides its status and whether its content needs a checksum: from
// the data cached when the entry of the same asset id or untracked path was destroyed, the create data, and, with a
// branch, the revision the workspace holds and the branch's lock table. A file needing a checksum is listed in the
// reconcile's `ws_files_need_checksums` (state COMPUTING_CHECKSUM); a modified tracked file that the lock patterns
// name and that is not locally locked is listed in its `ws_files_need_lock`. `reconcile_in_progress` may be null.
// Needs the workspace's owner (its string cache). Null when the table cannot grow.
Kez_Workspace_File *kez_ws_file_db_create(Kez_Workspace &workspace, const Kez_Workspace_File_Create_Data &data,
                                          Kez_Client_Reconcile *reconcile_in_progress, Kez_Branch *branch);
// Destroys an entry and everything below it (children last to first), leaving their workspace changelists and caching
// their transient and content data for the entries that will replace them (content data as zeros with
// `discard_cached_data`; nothing for an untracked entry `was_removed` from disk). `is_destroying_all` is for the root
// only: the path table is then emptied in one go. Does not unlink the entry from its parent. Null does nothing.
void kez_ws_file_db_destroy(Kez_Workspace &workspace, Kez_Workspace_File *ws_file, bool was_removed,
                            bool discard_cached_data, bool is_destroying_all);
// Creates and links (last in its folder) a deleted entry for a tracked asset missing from disk, creating deleted
// entries for missing parent folders first. Null, with a failed assertion, when no parent can be had.
Kez_Workspace_File *kez_ws_file_db_create_deleted(Kez_Workspace &workspace, const Kez_Asset &del_asset,
                                                  Kez_Client_Reconcile *reconcile_in_progress, Kez_Project &project,
                                                  Kez_Branch &branch);

// Empties both caches of destroyed entries' data, giving back every reference they hold.
void kez_ws_file_db_clear_cached_data(Kez_Workspace &workspace);

// Whether a file belongs in a workspace changelist: it has a status, a conflict that is not NONE, pending merges, or
// LOCK_LOCAL.
bool kez_ws_file_should_be_in_ws_cl(Kez_Client &client, const Kez_Workspace_File &ws_file);

// ---- reconcile: the workspace against the disk (Kez_Client_Workspace_Reconcile.cpp) ---------------------------------
//
// A full walk lists every folder once and reads the status of each name relative to the folder's open descriptor
// (symbolic links followed); it never reads file contents. What it cannot see is left out, never made to fail the
// folder around it: a name whose status cannot be read (silently when it is gone or ignored as a file, else WARN
// "Leaving % out of the workspace, its status cannot be read (%)"), a sub-folder that cannot be listed (WARN "Leaving %
// out of the workspace, it cannot be listed (%)", silently when it vanished), a folder reached again through a link
// to a folder that contains it (WARN "Leaving % out of the workspace, it links back to a folder that contains it"),
// and of the names of one folder with equal keys all but the smallest in byte order (WARN "Leaving % out of the
// workspace, its name differs from % only in letter case"). Only the root's own listing or status fails a full walk.

// The reconcile run's walk for the owner's `reconcile_in_progress`: a full walk for a type above PATHS (PATHS without
// queued paths is run, and recorded, as FULL), for an empty path and while there is no tree; otherwise the update of
// the one path (absolute, under the workspace root; a folder's ends in "/") by its events. The first full walk of a
// workspace load with a known branch loads ws_files.db (timed into `time_loading_fs_data`), the workspace changelists
// and the branch's locks, each at most once per load. False when the reconcile must start again as a full one: the
// root cannot be listed or read (no tree is left), or one path could not be examined (DEBUG "Couldn't process
// directory %", "Couldn't process file %", "Couldn't get OS information for %"). Needs `owner`.
bool kez_workspace_reconcile(Kez_Workspace &workspace, const Kez_Reconcile_Path &reconcile_path);

// An entry made by a walk, not linked into a folder (its address valid until the table next grows), or none.
struct Kez_Ws_File_Process_Result {
    Kez_Workspace_File *ws_file = nullptr;
    bool failed = false;  // the path could not be examined
};
// Walks one folder and everything below it; the entry's children are sorted (folders first, then names in unsigned
// byte order) and its size is their sum. No entry for an ignored folder, nor for an IGNORED_BUT_CHILD_MAY_NOT_BE
// folder without a kept entry below it. Fails when the folder cannot be listed or its own status read.
Kez_Ws_File_Process_Result kez_ws_file_db_process_directory(Kez_Workspace &workspace, std::string_view relative_path,
                                                            std::string_view relative_path_norm,
                                                            Kez_Client_Reconcile *reconcile_in_progress,
                                                            Kez_Project *project, Kez_Branch *branch);
// The entry of one file (its status read when `os_file_stats` is null); none when the verdict is not NOT_IGNORED.
Kez_Ws_File_Process_Result kez_ws_file_db_process_file(Kez_Workspace &workspace, std::string_view relative_path,
                                                       std::string_view relative_path_norm,
                                                       const Kez_OS_File_Stats *os_file_stats,
                                                       Kez_Client_Reconcile *reconcile_in_progress,
                                                       Kez_Project *project, Kez_Branch *branch);
// A changed file: size and time from the status, checksum 0, COMPUTING_CHECKSUM, listed for its checksum (its size
// added to `checksum_bytes_size`); the status stays until the checksum settles it.
void kez_ws_file_db_process_existing_file(Kez_Workspace_File &ws_file, const Kez_OS_File_Stats &os_file_stats,
                                          Kez_Client_Reconcile *reconcile_in_progress);

// ---- reconcile runs and locks (Kez_Client_Reconcile.cpp, Kez_Client_Locks.cpp) --------------------------------------
//
// Changes seen by the watcher, and paths other operations hand over, are folded into the pending request; the tick
// starts a run when it is due. A run walks the workspace (all of it, or the requested paths), hashes the files whose
// cached data may be stale a 4 MiB read at a time under the tick's deadline, decides each file's status against the
// revision the workspace holds, and ends in one tick: deleted assets, changelists tidied, ws_files.db written, and the
// files the lock patterns name asked for automatically. A file that cannot be hashed (other than one that vanished)
// is left out of the run with a WARN, so no file on disk can keep every command from ending.

// Seconds between a change and the start of its run, and the latest start after the change that made it pending.
constexpr double KEZ_RECONCILE_DELAY_SECONDS = 0.3;
constexpr double KEZ_RECONCILE_LONGEST_DELAY_SECONDS = 2.0;
// Runs that restart this many times in a row stop until the next change; failed rereads of `.kez_ignore` this many
// times in a row let the run go on with the patterns loaded before.
constexpr int64_t KEZ_RECONCILE_MAX_RESTARTS = 10;
constexpr int64_t KEZ_RECONCILE_MAX_IGNORE_RELOADS = 10;
// Bytes of one read while hashing (one buffer per run).
constexpr size_t KEZ_RECONCILE_READ_SIZE = 4'194'304;
// Asset ids in one LOCK_ASSETS or UNLOCK_ASSETS request.
constexpr size_t KEZ_LOCK_REQUEST_BATCH = 16'323;

// Queues one changed path (absolute; a folder's ends in "/"), only with a workspace and a watcher. A path outside the
// workspace root is dropped (DEBUG "Path % is outside the workspace, ignoring"); so are changes in `.kez/` and
// `.kez_server/` and ignored paths. `.kez_ignore` cancels a run and asks FULL_RELOAD_IGNORE; `.kez_locks` makes the
// next run reread the lock patterns; `.kez_config` is reread at once. With FULL pending a path only pushes the due
// time. The due time is now + 0.3 s, but never later than 2 s after the request that made the reconcile pending. A
// file waiting for upload or uploading in a shelve aborts that shelve.
void kez_client_request_reconcile(Kez_Client &client, const Kez_Reconcile_Path &reconcile_path);
// A RECONCILE queued request carrying copies of the paths (none for an empty list); its step requests each path.
void kez_client_queue_reconcile(Kez_Client &client, std::span<const Kez_Reconcile_Path> paths);
void kez_queued_request_step_reconcile(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// Deletes a workspace file or folder from disk through the workspace's deletion core (only inside the workspace,
// never through a symbolic link), each handled path requested as REMOVED. `ws_file_full_path` must be the file's
// path under the workspace root; the core builds it from the root itself. Whether the entry is gone.
bool kez_delete_ws_file_recursive(Kez_Workspace_File &ws_file, std::string_view ws_file_full_path, Kez_Client &client);

// Asks the server for locks on the current branch. File form: the files with an asset id, not ADD, not folders, and
// by type not locked locally (AUTOMATIC, MANUAL), owned (GIVE) or with any lock flag (FORCE_GIVE). Asset-id form (the
// list is edited in place, its order not kept): FORCE_GIVE needs the role BOT or above (ERROR "You need to be at least
// % to be able to take a lock forcefully") and drops the assets the target user owns already or nobody holds; assets
// the branch does not know and folders are dropped; the rest goes out in LOCK_ASSETS requests of at most
// KEZ_LOCK_REQUEST_BATCH ids. `user_id` 0: the current user (0xFFFFFFFF is the bot). Nothing without a branch.
void kez_client_request_lock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, uint32_t user_id,
                             Kez_Lock_Request_Type lock_request_type);
void kez_client_request_lock(Kez_Client &client, std::vector<uint32_t> &asset_ids, uint32_t user_id,
                             Kez_Lock_Request_Type lock_request_type);
// Releases locks. File form: nothing for no files or an unknown current user; `force_remove` needs BOT or above
// (ERROR "You need to be at least % to be able to remove all locks"); the files this user owns or waits for (with
// `force_remove`: with any lock flag) go to the asset-id form, which sends UNLOCK_ASSETS in batches; an empty list
// with `force_remove` sends one request without ids (every lock of the branch), without it only logs INFO.
void kez_client_request_unlock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, bool force_remove);
void kez_client_request_unlock(Kez_Client &client, std::vector<uint32_t> &asset_ids, bool force_remove);
// A LOCK_ASSETS queued request for the files that qualify for an AUTOMATIC lock (none: nothing queued); its step asks
// for the locks as the current user.
void kez_client_queue_request_lock(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids);
void kez_queued_request_step_lock_assets(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// Answers. LOCK_ASSETS and UNLOCK_ASSETS apply the returned locks (printing them) and return whether the request is
// finished: once `current_index` reaches its number of ids (an answer without locks finishes it). Locks of assets the
// branch does not know are left out. ASK_LOCK (for the workspace's project and branch only) logs what happened and
// applies a granted lock; GIVE_LOCK applies the lock.
bool kez_client_handle_lock_assets_response(Kez_Client &client, Kez_Command_Request &request,
                                            const Kez_Command_Response &response);
bool kez_client_handle_unlock_assets_response(Kez_Client &client, Kez_Command_Request &request,
                                              const Kez_Command_Response &response);
void kez_client_handle_ask_lock_response(Kez_Client &client, const Kez_Command_Request &request,
                                         const Kez_Command_Response &response);
void kez_client_handle_give_lock_response(Kez_Client &client, const Kez_Command_Request &request,
                                          const Kez_Command_Response &response);
// Merges locks received from the server into the mirror of the workspace's branch and into the lock flags of the
// workspace's files, then writes the mirror's `lock.db` unless it already holds exactly the mirror (its result is
// not checked; the next call writes it again).
// `override`: the received locks replace the whole mirror (files whose locks are gone lose their flags). A received
// owner of 0 removes the asset's lock. `show_notifications`: pushes a LOCK_RESPONSE through
// kez_client_push_actionable_notification where this user lost a lock (accepted false) or received one from the
// queue (accepted true; not for a hand-over, `from_give`). `print`: logs "% locked by %" or "% not locked" for each
// asset with a known path. Takes over the received queues (each received lock's queue is empty afterwards).
// Returns the LOCK_RESPONSE bodies pushed, in order. Without a branch: WARN, nothing changes.
std::vector<Kez_Notification_Lock_Response> kez_client_set_locks(Kez_Client &client, std::span<Kez_Lock> locks,
                                                                 bool override, bool show_notifications,
                                                                 bool from_give, bool print);
// Sets the lock flags of every workspace file whose asset the mirror holds a lock of, for this user (the
// connection's user, or before login the user of the client's e-mail address). Nothing without a branch or a user.
void kez_client_apply_locks_first_reconcile(Kez_Client &client);
