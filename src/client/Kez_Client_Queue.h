// The queued operations of the commands, on the queue of Kez_Client_Request_Queue.h: administration and queries,
// the everyday workspace operations, the conflict list and resolution, locks, shelf removal and diffs, and the git
// history import (Kez_Client_Queue_*.cpp, Kez_Client_Shelf_Release.cpp). Kez_Client.h, which holds the client
// record, includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Flat_Array/Flat_Array.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Client_Request_Queue.h"
#include "Kez_Command.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_Maintenance.h"
#include "Kez_User.h"
#include "Runtime/Int128.h"

struct Kez_Client;
struct Kez_Request_Tracker;

// ---- administration and query operations (Kez_Client_Queue_Admin.cpp) -----------------------------------------------
//
// Queued operations of the administration and query commands, and of the graphical client's administration. Each
// step runs once at the head of the queue and reports itself done in that tick; its refusals are ERROR lines and
// nothing is sent. The client's checks only save a round trip: the server checks every request again. Creators copy
// the texts they are given; each returns the queued request's id (0: nothing queued) or its tracker.

// Users as the client's messages show them (Kez_Client_Metadata.cpp): the role's display name ("Inactive", "Guest",
// "Normal", "Bot", "Manager", "Admin"), and "[user:%] = {e-mail, user name, role}" with that name, escaped
// ("[user:unknown] = {...}" for id 0).
std::string_view kez_user_role_display_name(Kez_User_Role role);
std::string kez_user_display_tprint(const Kez_User_Data &data);

// Ids in one USER_RESET_PASSWORD request.
constexpr size_t KEZ_USER_RESET_PASSWORD_BATCH = 16'313;

// CL_LIST: writes the project's committed changelists from `from_cl_id` (0 counts as 1), in id order, to the file
// `output`, one line each ("<id> <owner> <commit date> <comment>", or the comment alone with `git_format`), at most
// `limit` of them when it is positive. A number names the project by id only; any other text by name. Every line
// is checked: the first failed write ends the list with ERROR "Failed to write to output file '%', aborting", and
// the count reported is that of the lines written. A `from_cl_id` past the project's last changelist is an ERROR
// ("Project % does not have cl_id %, aborting"), except in a project that has none yet: its list is empty.
uint64_t kez_client_queue_cl_list(Kez_Client &client, std::string_view project_id_or_name, uint32_t from_cl_id,
                                  int64_t limit, bool git_format, std::string_view output);
// PRINT_CL, PRINT_ASSET and PRINT_USER print one changelist (an id, a reference or a tag name), asset (an id or a
// path, absolute or relative to the workspace) or user (an id, a user name or an e-mail address) from the client's
// copies; with `can_run_offline` they run without a connection.
uint64_t kez_client_queue_print_cl(Kez_Client &client, std::string_view cl_id_or_tag, bool use_utc,
                                   bool can_run_offline);
uint64_t kez_client_queue_print_asset(Kez_Client &client, std::string_view asset, bool can_run_offline);
uint64_t kez_client_queue_print_user(Kez_Client &client, std::string_view user, bool can_run_offline);
// BRANCH_ADD, behind a PROJECT_SYNC of the same project text (unless one is queued), so that its root changelist is
// checked against current entries.
uint64_t kez_client_queue_branch_add(Kez_Client &client, std::string_view project_id_or_name,
                                     std::string_view branch_name, Kez_Branch_State branch_state, uint32_t root_cl_id,
                                     bool auto_switch);
// TAG_ADD, TAG_REMOVE and BUILD_FLAG_CHANGE: an empty project text is the workspace's project. With `ignore_data` the
// flag's stored data stays and no data is kept.
uint64_t kez_client_queue_tag_add(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id,
                                  std::string_view tag_name, bool allow_move);
uint64_t kez_client_queue_tag_remove(Kez_Client &client, std::string_view project_id_or_name,
                                     std::string_view tag_name);
uint64_t kez_client_queue_set_build_flag(Kez_Client &client, std::string_view project_id_or_name,
                                         std::string_view cl_id_or_tag, std::string_view flag_name,
                                         Kez_Build_Flag_State flag_state, std::string_view data, bool ignore_data);
// BUILD_FLAG_GET prints "<flag> (<state>)" and the data on the next line, for a changelist of the workspace's project.
uint64_t kez_client_queue_get_build_flag(Kez_Client &client, std::string_view cl_id_or_tag,
                                         std::string_view flag_name);
// HOOK_FORCE_TRIGGER of a committed changelist.
uint64_t kez_client_queue_force_trigger_hook(Kez_Client &client, uint32_t project_id, uint32_t cl_id,
                                             int64_t hook_index);
// USER_ADD of a user without an id yet (an id is a failed assertion). USER_EDIT and USER_RESET_PASSWORD queue an
// ADMIN_LOG_SYNC with a project sync first, so that their steps find the server's latest users. The edit keeps every
// field left empty (and the role unless `change_role`) and sends nothing when nothing differs; the reset reads each
// text as an id when it is wholly decimal, else as an e-mail address or user name, and skips unknown users (WARN).
uint64_t kez_client_queue_user_add(Kez_Client &client, Kez_User_Data user_data);
uint64_t kez_client_queue_user_edit(Kez_Client &client, std::string_view email_or_username, Kez_User_Data user_data,
                                    bool change_role);
uint64_t kez_client_queue_user_reset_password(Kez_Client &client, std::span<const std::string_view> users);
// Sends USER_RESET_PASSWORD requests of at most KEZ_USER_RESET_PASSWORD_BATCH ids, in order; the id of the last one
// sent, 0 for an empty list.
uint64_t kez_client_reset_user_passwords(Kez_Client &client, std::span<const uint32_t> user_ids);
// SERVER_CONFIG writing a copy of `config`, or reading the server's.
Kez_Request_Tracker kez_client_queue_set_server_config(Kez_Client &client, const Kez_Server_Config &config);
Kez_Request_Tracker kez_client_queue_get_server_config(Kez_Client &client);
// FIREWALL_EDIT: adds `ip` to (or removes it from) the allowed or the blocked list.
void kez_client_queue_firewall_edit(Kez_Client &client, std::string_view ip, bool is_adding, bool to_whitelist);
// FIREWALL_GET, unless one is queued (INFO "Request to get firewall already queued, ignoring"); the client's firewall
// copy is emptied (made when missing) for the answers to refill.
void kez_client_queue_firewall_get(Kez_Client &client);
// MAINTENANCE of the given purge kinds; none gives an INVALID tracker and queues nothing.
Kez_Request_Tracker kez_client_queue_maintenance(Kez_Client &client, int64_t age_in_seconds,
                                                 std::span<const Kez_Purge::Type> purge_types);
// CHECK_INTEGRITY of a project's changelists from `from_cl_id`; an empty project text logs ERROR "No project id or
// name passed." and queues nothing.
uint64_t kez_client_queue_check_integrity(Kez_Client &client, std::string_view project_id_or_name,
                                          uint32_t from_cl_id, int64_t num_cls_can_check);

// ---- the everyday workspace operations (Kez_Client_Queue_Workspace.cpp) ---------------------------------------------
//
// Queued operations of the commands that move a workspace: get, revert, commit and the listing of its changes. Each
// step runs once at the head of the queue, reports itself done in that tick and hands the work to the client operation
// that does it (the get, the revert of local changes, the commit decision); refusals are logged in the user's words.

// GET_CHANGELIST of a changelist id, tag or keyword ("latest", "head", "0", "stable", "current"; any letter case),
// required to run on that project and branch. The id form prints the id in decimal. Each returns the request's id.
uint64_t kez_client_queue_get(Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                              std::string_view cl_id_or_tag);
uint64_t kez_client_queue_get(Kez_Client &client, uint32_t project_id, uint32_t branch_id, uint32_t cl_id);
void kez_queued_request_step_get_changelist(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// REVERT of workspace changelist `ws_cl_id` (negative: every one); the step warns and does nothing for an id that
// names no workspace changelist.
uint64_t kez_client_queue_revert(Kez_Client &client, int64_t ws_cl_id, bool keep_locks);
void kez_queued_request_step_revert(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// COMMIT of workspace changelist `ws_cl_id` (0: the default one) on the workspace's project and branch. A non-empty
// comment replaces the changelist's before the commit decision; an id naming no changelist lists them instead.
uint64_t kez_client_queue_commit(Kez_Client &client, int64_t ws_cl_id, std::string_view comment, bool unlock_assets,
                                 uint32_t override_user_id, Timestamp128 override_time);
void kez_queued_request_step_commit(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// CHANGES: logs at INFO, as one text, where the workspace stands and its workspace changelists (`ws_cl_id` negative:
// all of them), each with at most `file_limit` files (negative: all).
uint64_t kez_client_queue_changes(Kez_Client &client, int64_t ws_cl_id, int64_t file_limit);
void kez_queued_request_step_changes(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// ---- conflicts: their list and their resolution (Kez_Client_Queue_Conflicts.cpp) -----------------------------------
//
// CONFLICT_LIST prints the workspace's conflicts and runs without a connection. RESOLVE_CONFLICTS brings the conflicts
// of a list of assets to one state; only a graphical client creates it: in kez-cli the creators log ERROR "Sorry for
// the inconvenience, but conflict resolution is currently only available on the GUI version." and queue nothing.
// Every file a resolution writes or deletes is inside the workspace (or its private temp folder) and reached without
// following a symbolic link; a file whose local copy cannot be backed up is never overwritten.

// CONFLICT_LIST on the workspace's project (any branch), runnable offline, with copies of the filter paths (key form,
// relative to the workspace root; none: every conflict).
uint64_t kez_client_queue_conflict_list(Kez_Client &client, std::span<const std::string> relative_paths_norm);
// Logs "Workspace has no conflicts", or "Conflicts %:" (every one listed) or "Conflicts %/%:" (listed, total)
// followed by one workspace file line per listed conflict, in the conflict table's order. A conflict without a
// workspace file counts in the total but is never listed; each filter path matches at most one file. Always done.
void kez_queued_request_step_conflict_list(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// The creators of a resolution; 0 (nothing queued) in kez-cli. The asset form refuses asset id 0, the states NONE and
// NEEDS_RESOLVING, an asset without a conflict and one already in that state; the file form takes, in order, the
// files still in the table with an asset id and a conflict in another state.
uint64_t kez_client_queue_resolve_conflict(Kez_Client &client, uint32_t asset_id, Kez_Conflict_State state);
uint64_t kez_client_queue_resolve_conflicts(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids,
                                            Kez_Conflict_State state);
uint64_t kez_client_queue_resolve_conflicts(Kez_Client &client, const Kez_Conflict_Resolve &resolve);
// The RESOLVE_CONFLICTS request as a graphical client queues it: on the workspace's project and branch, in its
// permission phase, with its own copy of the resolution. Its id.
uint64_t kez_queued_request_create_resolve_conflicts(Kez_Client &client, const Kez_Conflict_Resolve &resolve);
// One slice of a resolution. Permission first (`resolve_permission`: asked of the user in the graphical mode when
// earlier resolutions would change, granted at once otherwise; REFUSED logs ERROR "Conflict resolution cancelled by
// user" and ends it), then one get of the revisions the target needs, then the assets in order: ours and back to
// "needs resolving" restore the local backup where needed, theirs writes the server's revision (or deletes the file it
// deleted), manual starts the merge tool for one asset at a time and waits for the user interface to set
// `merge_in_progress` to ACCEPTED or REJECTED. Each changed conflict logs INFO "% is now %" and leaves the selection.
// Loops stop at the tick's deadline and go on at the next tick; every failure touches only its own asset.
void kez_queued_request_step_resolve_conflicts(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// ---- locks, shelf removal and diffs as queued operations (Kez_Client_Queue_Locks.cpp, Kez_Client_Queue_Diff.cpp) ---
//
// The lock commands name files by path: absolute or relative to the workspace root, "\" read as "/", in any letter
// case. A path is looked up in the project's table of asset paths; a folder, or a file without an asset id, is
// skipped with a WARN and the rest go on. The client's refusals of forced requests (a role above NORMAL is needed)
// only save a round trip: the server checks every lock request's rights again. Creators copy what they are given and
// return the queued request's id (0: nothing queued).

// LOCK_FILE_PATHS for the workspace's project and branch. `user` (an id, "-1" for the bot, an e-mail or a user name)
// receives the locks; naming anyone but the current user turns MANUAL into GIVE. FORCE_GIVE is refused with ERROR
// "Cannot force take / give locks, you need to be at least Manager" before any path is looked at.
uint64_t kez_client_queue_request_lock(Kez_Client &client, std::span<const std::string_view> file_paths,
                                       std::string_view user, Kez_Lock_Request_Type lock_type);
// UNLOCK_FILE_PATHS for the workspace's project and branch; nothing without paths unless `force`, which with no paths
// asks the server to remove every lock of the branch (refused with ERROR "Cannot force unlock files, you need to be
// at least Manager").
uint64_t kez_client_queue_request_unlock(Kez_Client &client, std::span<const std::string_view> file_paths, bool force);
// UNLOCK_ASSETS of the given assets (the graphical client's); nothing for no ids unless `force`.
uint64_t kez_client_queue_request_unlock(Kez_Client &client, std::span<const uint32_t> asset_ids, bool force);
// LOCK_LIST: "There are no locks", or "There are % locks:" (with a user: "There are a total of % locks, filtering for
// user %:") and a line "  <path> (<owner>)" per lock, by asset id. An unknown user is warned about and lists all.
uint64_t kez_client_queue_lock_list(Kez_Client &client, std::string_view user);
void kez_queued_request_step_lock_file_paths(Kez_Client &client, Kez_Queued_Request &request, bool &done);
void kez_queued_request_step_unlock_file_paths(Kez_Client &client, Kez_Queued_Request &request, bool &done);
void kez_queued_request_step_unlock_assets(Kez_Client &client, Kez_Queued_Request &request, bool &done);
void kez_queued_request_step_lock_list(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// Ids in one SHELF_REMOVE request.
constexpr size_t KEZ_SHELF_REMOVE_BATCH = 16'267;
// SHELF_REMOVE (the graphical client's): takes the changes of some assets out of a shelved changelist of a project
// (an id or name; empty: the workspace's). The path form looks the paths up first (WARN for each unknown one; ERROR
// and nothing queued when none is known); an empty id list queues nothing. The step refuses a changelist the project
// does not hold or one already committed, then sends the ids in batches under one `uid` from the connection's
// `last_shelve_id`.
uint64_t kez_client_queue_shelf_remove(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id,
                                       std::span<const std::string_view> relative_paths);
uint64_t kez_client_queue_shelf_remove(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id,
                                       std::span<const uint32_t> asset_ids);
void kez_queued_request_step_shelf_remove(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// The workspace no longer links shelf `cl_id` (a refused commit gave its changelist back its earlier link, or the
// changelist was reverted): the shelf is emptied on the server with a SHELF_REMOVE of every asset its last revision
// changes or renames, after which the server deletes its content. Only the user's own shelf, known locally as
// SHELVED, that no workspace changelist links; anything else queues nothing. A shelf whose last revision is not held
// locally is synced first, and released when the sync's answer has ended (kez_client_release_synced_shelf).
void kez_client_release_shelf(Kez_Client &client, uint32_t cl_id);
void kez_client_release_synced_shelf(Kez_Client &client, uint32_t cl_id);
// The answer: the workspace changelist of that shelf gets its shelf cache rebuilt and, when the answer's revision is
// the next one, that revision (the workspace changelists saved); then the shelf is synced.
void kez_client_handle_shelf_remove_response(Kez_Client &client, const Kez_Command_Request &request,
                                             const Kez_Command_Response &response);

// DIFF_CLI for the workspace's project and branch: `path` (an absolute path inside the workspace, in any letter case,
// is made relative) and at most two "-rev"/"-cl" arguments, resolved by its step against the file's revisions into a
// FROM_CLI DIFF.
void kez_client_queue_diff_cli(Kez_Client &client, std::string_view path, std::span<const Kez_Diff_Cli_Arg> args);
// DIFF of two revisions, or of a revision and the workspace file (right side {0, 0}); the request's id, 0 (nothing
// queued) for asset id 0. Its step fetches the revisions (GET_ASSETS_ONLY), waits for the get, copies them into the
// temp folder (made 0700) and then acts by `diff_type`; every failure is one ERROR "Failed to launch diff for %
// between % and %, %".
uint64_t kez_client_queue_diff(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id left_shelf_id,
                               Kez_Shelf_Id right_shelf_id, Kez_Diff_Type diff_type);
uint64_t kez_client_queue_diff(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id other_shelf_id,
                               Kez_Diff_Type diff_type);
void kez_queued_request_step_diff_cli(Kez_Client &client, Kez_Queued_Request &request, bool &done);
void kez_queued_request_step_diff(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// ---- the git history import (Kez_Client_Queue_Import.cpp) -----------------------------------------------------------
//
// The reading of a git repository in the workspace folder (Kez_Import_Git.h) and the import run, as queued requests
// on the client's import state (`import.git`). Only a graphical front end drives them: no command queues them.

// IMPORT_GIT_BRANCHES: reads the branch names. Requires the import state with its version read; refused (0, nothing
// queued) while the branches are being read. Runs offline.
uint64_t kez_client_queue_import_git_branches(Kez_Client &client);
void kez_queued_request_step_import_git_branches(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// IMPORT_GIT_DATA: reads the selected branch's users, commits and tags. Same requirement; refused (0) while any of
// the three is being read. Runs offline.
uint64_t kez_client_queue_import_git_data(Kez_Client &client);
void kez_queued_request_step_import_git_data(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// GIT_IMPORT: the import run of the prepared lists (users, then one checkout and commit per git commit, then tags).
// It runs only while connected, and only for a logged-in user above NORMAL.
uint64_t kez_client_queue_git_import(Kez_Client &client);
void kez_queued_request_step_git_import(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// GIT_CHECKOUT of commits_importing.current into the workspace, on the workspace's project and branch; done once the
// reconcile of what it changed is over.
uint64_t kez_client_queue_git_checkout(Kez_Client &client);
// The import's COMMIT `request_id` found no workspace changelist: its git commit changed no file. Logs that, maps the
// commit to the changelist the workspace stands at (so its tags are kept) and returns true; false for any other
// request.
bool kez_client_import_git_record_empty_commit(Kez_Client &client, uint64_t request_id);
void kez_queued_request_step_git_checkout(Kez_Client &client, Kez_Queued_Request &request, bool &done);
