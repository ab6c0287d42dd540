// Gets: starting one and its download, and the unshelve, merge and revert that work through one; then its end: the
// conflict check, the copy into the workspace, the end and the cancelling (Kez_Client_Get.cpp, Kez_Client_Revert.cpp,
// Kez_Client_Get_Conflicts.cpp, Kez_Client_Get_Copy.cpp, Kez_Client_Get_End.cpp). Kez_Client.h, which holds the
// client record, includes this header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Flat_Array/Flat_Array.h"
#include "Kez_Changelist.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"

struct Kez_Client;

// ---- starting a get and its download (Kez_Client_Get.cpp) -----------------------------------------------------------
//
// A get's plan compares the target with the workspace files' recorded sizes and checksums and the revisions the
// workspace holds: folders and empty files are created, assets the target lacks are deleted (a folder holding local
// changes is kept and only reconciled; a file added locally at a known path is kept), and content is copied from the
// local store when the revision's local manifest lists it, or downloaded. Downloaded content is appended, as stored,
// to the revision's local chunk files and entered into its local manifest; every answer is checked before any of it
// is written, and a chunk file's bytes reach the disk before a manifest naming them is saved.

// Transfers in one GET_UPDATE.
constexpr int64_t KEZ_GET_UPDATE_BATCH = 3'264;

// Starts a get of committed changelist `cl_id` (0: the branch head). With `update_current_cl` the workspace ends on
// it (GET_CL); otherwise only the changelist's own changes are fetched (GET_ASSETS). Refused unless the client is
// IDLE, AUTHENTICATED and without a get; a changelist the client does not know, or one of another branch that is not
// the branch's root, is refused with ERROR.
void kez_client_get(Kez_Client &client, uint32_t cl_id, bool update_current_cl);
// Starts a get of the given revisions of assets, not compared with the workspace; the GET_BEGIN request id, 0 when
// refused. An item whose changelist, branch or asset the client does not hold is skipped with ERROR.
uint64_t kez_client_get_assets(Kez_Client &client, std::span<const Kez_Shelve_Asset> shelve_assets,
                               Kez_Changelist_Get_Type get_type);
// Whether anything below the folder `ws_file` has a local change.
bool check_children_have_changes(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file);
// Adds a DELETE (of the get's revision) for every asset below the folder `ws_file` the keep set lacks.
void populate_assets_to_delete(Kez_Client &client, const Kez_Workspace_File &ws_file,
                               const std::vector<bool> &assets_to_keep, std::vector<Kez_Get_Asset> &assets_to_delete,
                               Kez_Shelf_Id shelf_id);
// One GET_UPDATE batch, when the connection can take a request.
void kez_client_get_sending_asset_ids(Kez_Client &client);
// The answers to GET_BEGIN, GET_UPDATE and DOWNLOAD_ASSETS; whether the request is finished (DOWNLOAD_ASSETS stays
// awaited while transfers remain).
bool kez_client_handle_get_response(Kez_Client &client, const Kez_Command_Request &request,
                                    const Kez_Command_Response &response);
// Tests lower the size past which no new asset is started in a chunk file (KEZ_MANIFEST_MAX_CHUNK_SIZE).
void kez_get_set_chunk_limit(int64_t bytes);
// A get of the branch's stable head that moves the current changelist; ERROR "%:% does not have any stable
// changelist" when the branch has none.
void kez_client_get_stable(Kez_Client &client);

// Writes a shelved revision (or the listed files and assets of it) into the workspace as local changes: files that
// hold the shelved content already only join the workspace changelist linked to the shelf. Refused while a get runs,
// while the client is busy or not connected. A changelist without revisions only gets a linked workspace changelist;
// a revision the client has not synced asks for a sync instead.
void kez_client_unshelve(Kez_Client &client, Kez_Shelf_Id shelf_id, std::span<const Flat_Array_Locator> ws_file_ids,
                         std::span<const uint32_t> asset_ids);
// Brings committed changelist `cl_id` of another branch into the workspace: alone (cherry pick), or with every change
// of its branch back to what the workspace's branch merged already (changelists cherry-picked before are skipped;
// each asset at its newest revision).
void kez_client_merge(Kez_Client &client, uint32_t cl_id, bool cherry_pick);

// Reverting (Kez_Client_Revert.cpp). Each listed file loses its merges and conflict; a changed file is fetched again at
// the revision the workspace holds (its own commits since its last get included) through a GET_ASSETS get, or deleted
// when the asset has no such revision; locks are released unless kept. When no listed file had a change, the
// workspace changelists are sanitised and saved.
void kez_client_revert(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids, bool keep_locks);
// Deletes a workspace file or folder (a folder child by child) through the checked deletion, each path queued for
// reconcile as removed; whether it is gone.
bool delete_ws_file(Kez_Workspace_File &ws_file, Kez_Workspace &workspace, Kez_Project *project);
// Reverts the files of workspace changelist `ws_cl_id`, or of all of them for a negative id.
void kez_client_revert_local_changes(Kez_Client &client, int64_t ws_cl_id, bool keep_locks);

// ---- the end of a get: conflicts, the copy into the workspace, the end and cancelling -------------------------------
// (Kez_Client_Get_Conflicts.cpp, Kez_Client_Get_Copy.cpp, Kez_Client_Get_End.cpp)
//
// Once a get's content is in the local store, its plan (one step per asset) is checked against the local changes: a
// step that would overwrite or delete a file the user changed is dropped and the file recorded as conflicting. The
// copy then carries out the steps a slice per tick, testing the tick's deadline before every step and every block, so
// that no slice runs more than one 64 KiB block past it. A COPY decodes the stored blocks into a temporary file in the
// branch's "temp/" folder (beside the target when the two lie on different file systems), checks its XXH64 against
// the revision's checksum and only then renames it over the workspace file: a failed, cancelled or interrupted copy
// leaves the workspace file as it was, and at most a temporary file in the metadata folder. Every path written or
// deleted stays below the workspace root and is reached without following a symbolic link; paths under ".kez/" and
// ".kez_server/" are refused. Each failure is logged, counts one error and ends its step; the get goes on and reports
// failure at its end, where only a get without errors moves the workspace (current changelist, unshelve target).

// Bytes of the read buffer of a get's copy: the largest stored block it accepts.
constexpr int64_t KEZ_GET_READ_BUFFER_SIZE = 131'072;
// Seconds a get may wait for the answer to GET_BEGIN before the state dump is logged (once per get).
constexpr double KEZ_GET_BUG_TRAP_SECONDS = 10;

// The get's per-tick driver, run while the connection's get has a state: by state, the GET_BEGIN wait (the bug trap),
// the conflict phase or a copy slice, with the queue's current request id set to the get's for the call.
void kez_client_handle_get_in_progress(Kez_Client &client);
// One slice of the copy phase of a COPYING get; the get ends in the slice that finishes its last step.
void kez_client_get_copy(Kez_Client &client);
// The copy beside the download of a DOWNLOADING GET_CL, within the tick's time: the planned steps, then each
// downloaded asset as its content has fully arrived, in order, each through the conflict check first, up to the first
// step that replaces or deletes what the workspace holds; written, checked and put in place as in the copy phase,
// which goes on from where this one stopped. Nothing for other gets.
void kez_client_get_copy_arrived(Kez_Client &client);
// The conflict phase: steps over local changes become IGNORE (conflicts recorded), the bytes to write are summed, the
// merge and conflict databases saved, and the get becomes COPYING. Runs in one call; steps the copy beside the download
// checked already are not checked again.
void kez_client_get_resolve_conflicts(Kez_Client &client);
// The conflict check of the steps of a DOWNLOADING get not yet checked (the copy beside the download).
void kez_client_get_check_arrived_conflicts(Kez_Client &client);
// Whether changelist `cl_id` is a committed changelist of another branch of the workspace's project.
bool kez_client_can_merge(Kez_Client &client, uint32_t cl_id);
// Abandons the get while the client is GETTING (the client IDLE, kez_connection_get_cancel); nothing otherwise.
void kez_client_get_cancel(Kez_Client &client);
// The workspace changelist an UNSHELVE_CL get fills (created, not as the default, when none is linked to the get's
// changelist), its comment brought to the revision's.
Kez_Workspace_Changelist *kez_client_get_prepare_unshelve_target(Kez_Client &client);
// What follows a step that ended without error: merges recorded and the file placed in a workspace changelist.
void kez_client_get_complete_step(Kez_Client &client, const Kez_Get_Asset &step);
// Whether the workspace file on disk differs from what the workspace recorded for it when it last looked: its size, or
// its time and then its checksum. A record of no file (deleted, or a locally deleted file) differs from a file now
// there. A get, a revert and an unshelve look immediately before they replace or delete a file, and keep one that
// changed.
bool kez_client_file_changed_since_recorded(Kez_Client &client, const Kez_Workspace_File &ws_file);
// The end of a get whose steps are all done: saves, the outcome logged, the workspace moved on success, everything
// released, the client IDLE.
void kez_client_get_end(Kez_Client &client);
