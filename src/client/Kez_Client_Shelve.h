// Shelving a workspace changelist onto the server, and committing it (Kez_Client_Shelve.cpp, Kez_Client_Commit.cpp).
// Kez_Client.h, which holds the client record, includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Flat_Array/Flat_Array.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Int128.h"

struct Kez_Client;

// ---- shelving (Kez_Client_Shelve.cpp) -------------------------------------------------------------------------------
//
// A shelve copies one workspace changelist to the server as a new revision of a server changelist. Its record lives
// in the connection's `shelves_in_progress`; the tick's driver sends the next request of each shelve on every pass,
// in a fixed order of steps (asset ids for new paths, reverts, one change record per file, content), and the answers
// advance it. Requests of one shelve are pipelined: `index_sent` counts items put into requests, `index_ack` items the
// server acknowledged; the answers come back in request order. Only the files of the shelve are ever read, each opened
// below the workspace root without following a symbolic link, and only while it is a regular file.

// Bytes one SHELVE_RENAMES, SHELVE or UPLOAD_ASSET body may hold, counted conservatively per element.
constexpr int64_t KEZ_SHELVE_REQUEST_BUDGET = 65'292;
constexpr int64_t KEZ_SHELVE_PATH_COST = 16;         // besides the path's bytes
constexpr int64_t KEZ_SHELVE_CHANGE_COST = 64;       // one change record ...
constexpr int64_t KEZ_SHELVE_MERGE_COST = 8;         // ... and each of its merge records
constexpr int64_t KEZ_SHELVE_PIECE_COST = 16;        // one upload piece besides its content
constexpr size_t KEZ_SHELVE_MAX_REVERTS = 16'323;    // asset ids in one SHELVE_REVERTS
constexpr size_t KEZ_SHELVE_RENAMES_RESERVE = 370;   // paths reserved for before a SHELVE_RENAMES is filled
constexpr size_t KEZ_SHELVE_MAX_COMMENT_BYTES = 32'768;
constexpr double KEZ_SHELVE_BUG_TRAP_SECONDS = 10;   // a SHELVE_BEGIN answer awaited longer than this is reported
// How far past what the client holds a new changelist id or asset id from the server may lie: every id up to it
// takes room in the client's tables.
constexpr uint32_t KEZ_SHELVE_MAX_NEW_IDS = 1 << 20;

// Whether `a` sorts before `b` in a shelve: relative paths (case kept) compared as unsigned bytes, a prefix first,
// so that a folder precedes everything in it.
bool kez_shelve_file_less(const Kez_Workspace_File *a, const Kez_Workspace_File *b);

// The longest start of `comment` of at most `max_bytes` bytes that does not cut a UTF-8 character.
size_t kez_shelve_comment_cut(std::string_view comment, size_t max_bytes);

// Starts the shelve in progress `shelve` (already in the connection's list, its `id`, `ws_cl_id`, `ws_files`,
// `assets_to_revert`, `post_shelve_options` and `start_time` set): sorts the files, counts those needing an asset id,
// sets every file WAITING_SHELVING and sends SHELVE_BEGIN with the comment cut to KEZ_SHELVE_MAX_COMMENT_BYTES (the
// workspace changelist keeps the cut comment). A changelist without files (WARN "Tried to shelve workspace cl % which
// doesn't have any files, ignoring."), a missing project or branch (ERROR "Shelve begin failed because there's no
// branch, which should never happen") or a missing workspace changelist ends the shelve locally, as an abort does but
// without telling the server, which never heard of it.
void kez_client_shelve_begin(Kez_Client &client, Kez_Changelist_Shelve &shelve);
// Below MANAGER the server takes a shelve or a commit of a changelist from its owner only. Whether this client's user
// may shelve onto changelist `cl_id` of the workspace's project as far as the client knows (true for 0, before the
// login and for a changelist it has no entry of: the server decides). kez_client_unlink_others_shelf forgets the
// shelf link of a workspace changelist linked to a changelist it may not shelve onto (INFO "Changelist % belongs to
// another user, so workspace changelist % shelves as a new changelist of its own"), so that its next shelve makes a
// changelist of the user's own; whether it did.
bool kez_client_may_shelve_onto(Kez_Client &client, uint32_t cl_id);
bool kez_client_unlink_others_shelf(Kez_Client &client, Kez_Workspace_Changelist &ws_cl);
// The answer CHANGELIST_UNKNOWN_ID for the changelist a workspace changelist is linked to (its shelf): a server
// stopped during that changelist's first shelve drops it when it starts again, and never gives its id out again.
// kez_client_forget_unknown_shelf forgets the link of every workspace changelist linked to `cl_id` of the workspace's
// project and saves the changelists, with WARN "Changelist % is not known to the server, so workspace changelist %
// forgets it and shelves as a new changelist" for each; false, with nothing changed, when none is linked to it or the
// changelists cannot be saved. kez_client_shelve_begin_anew takes the answer to a SHELVE_BEGIN that named the
// shelve's own link (or a link that a shelf sync's answer forgot meanwhile): the link forgotten, SHELVE_BEGIN is sent
// again for the same shelve without a changelist. False, with nothing changed, for any other request (one naming no
// changelist, a shelve no longer waiting for its begin, a workspace changelist linked elsewhere) or when the
// changelists cannot be saved. On false the caller handles the error as any other.
bool kez_client_forget_unknown_shelf(Kez_Client &client, uint32_t project_id, uint32_t cl_id);
bool kez_client_shelve_begin_anew(Kez_Client &client, const Kez_Shelve_Begin_Request &asked);

// The tick's driver, run on every pass while the connection has shelves: the one-time report of a shelve stuck
// waiting for its SHELVE_BEGIN answer, then one step for each shelve in list order while the connection can take a
// request (fewer than 256 awaiting answers, a frame's room in the outgoing ring, the login done).
void kez_client_handle_shelves_in_progress(Kez_Client &client);

// The steps, each sending at most one request.
void kez_client_shelve_send_renames(Kez_Client &client, Kez_Changelist_Shelve &shelve);
void kez_client_shelve_send_reverts(Kez_Client &client, Kez_Changelist_Shelve &shelve);
void kez_client_shelve_update(Kez_Client &client, Kez_Changelist_Shelve &shelve);
void kez_client_shelve_upload(Kez_Client &client, Kez_Changelist_Shelve &shelve);
// SHELVE_END once every byte is acknowledged; the workspace changelist returns to NONE.
void kez_client_shelve_end(Kez_Client &client, Kez_Changelist_Shelve &shelve);

// The answers to SHELVE_BEGIN, SHELVE_RENAMES, SHELVE_REVERTS, SHELVE, UPLOAD_ASSET and SHELVE_END; each finishes its
// request. Counts in an answer are checked against what its request asked before anything is applied: a mismatch,
// a transfer of an asset outside the request's changes or an acknowledgement of another transfer aborts the shelve.
// The answer that names a new changelist writes its `cl` file, cl.db and the workspace changelists in one journal
// transaction ("shelve_begin").
void kez_client_handle_shelve_response(Kez_Client &client, Kez_Command_Request &request,
                                       const Kez_Command_Response &response);

// ---- committing a workspace changelist (Kez_Client_Commit.cpp) -----------------------------------------------------
//
// A commit sends COMMIT only for a shelved revision it has compared with the workspace: every file of the changelist
// matches a change of the revision, and every change of the revision belongs to a file of the changelist. Otherwise it
// shelves the changelist with the post-shelve option `commit`, and the shelf sync that follows the shelve runs the
// decision again on the new revision. A local copy of the shelf that is missing a revision, or older than what the
// workspace changelist names, is synced first; a commit never shelves one changelist twice without sending COMMIT.
// The shelf sync and the commit answer write only under ".kez/", each in one journal transaction ("shelve_sync",
// "commit"); a deleted file of a commit is only queued for a reconcile.

// Starts a shelve of `ws_cl`: ERROR "Not connected to Server, ignoring", "Client busy %, ignoring", "Cannot Shelve, %
// is not in an idle state (%)" or "Cannot Shelve, % has conflicts that need to be resolved" with nothing changed;
// otherwise the client and the changelist SHELVING, a new shelve in progress holding the chosen files (an unchanged
// file only with a resolved conflict or merges, a deleted folder's descendants and an added file's added ancestors
// pulled into the changelist first) and kez_client_shelve_begin.
void kez_client_shelve(Kez_Client &client, Kez_Workspace_Changelist &ws_cl,
                       std::span<const Flat_Array_Locator> ws_file_ids, std::span<const uint32_t> reverts,
                       const Kez_Post_Shelve_Options &post_shelve_options);
// Move the added ancestors (outermost first) or the descendants of a deleted folder into `ws_cl`, appending each file
// moved to `shelve_ws_files`.
void get_dependencies_parents(Kez_Workspace_File &ws_file, Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                              std::vector<Kez_Workspace_File *> &shelve_ws_files);
void get_dependencies_children(Kez_Workspace_File &ws_file, Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                               std::vector<Kez_Workspace_File *> &shelve_ws_files);
// What follows a shelve once its revision is known locally: the commit; else the revert of the files the revision
// holds unchanged and the release of the locks of the files whose assets it changed. Nothing without `ws_cl`.
void kez_client_handle_post_shelve_options(Kez_Client &client, Kez_Workspace_Changelist *ws_cl,
                                           const Kez_Post_Shelve_Options &post_shelve_options);
// Notes the default changelist as a commit finds it, before the commit's message replaces its comment; a commit
// already under way keeps what it noted.
void kez_client_commit_begin(Kez_Client &client, Kez_Workspace_Changelist &ws_cl);
// A commit of `ws_cl` ends without landing (refused, cancelled or given up): the default changelist gets back the shelf
// link and comment it had when the commit began.
void kez_client_commit_not_landed(Kez_Client &client, Kez_Workspace_Changelist &ws_cl);
// The commit decision for `ws_cl`; every refusal is logged at ERROR and changes nothing but what
// kez_client_commit_not_landed puts back. A shelf that the project's copy shows committed (a COMMIT whose answer was
// lost) is recorded as its answer would have been, with INFO "Changelist % was committed already" (" as %" when
// committed under a new id), and nothing is sent.
void kez_client_commit(Kez_Client &client, Kez_Workspace_Changelist &ws_cl, bool unlock_assets,
                       uint32_t override_user_id, Timestamp128 override_time);
// Undoes a refused COMMIT of shelf `cl_id`: the changelist and its files back from COMMITTING.
void kez_client_cancel_commit(Kez_Client &client, uint32_t cl_id);
// After the connection was lost: every workspace changelist still COMMITTING sent a COMMIT that nobody answered and
// may or may not have been committed. Each gets ERROR "Lost the connection while committing changelist %; run the
// command again to see whether it was committed" (its shelf), goes back to NONE with its files IDLE, and the client
// notes `lost_commit`. The next commit of the changelist learns the outcome from the project sync (kez_client_commit).
void kez_client_end_lost_commits(Kez_Client &client);
// Whether every descendant of `ws_file` (that resolves) belongs to workspace changelist `ws_cl_id`.
bool check_all_children_are_in_ws_cl(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file, int64_t ws_cl_id);
// One part of a SHELVE_SYNC answer; whether its request is finished. A revision out of sequence drops the sync.
bool kez_client_handle_shelve_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                            const Kez_Command_Response &response);
// The COMMIT answer.
void kez_client_handle_commit_response(Kez_Client &client, const Kez_Command_Request &request,
                                       const Kez_Command_Response &response);
