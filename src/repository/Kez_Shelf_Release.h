// Releasing shelves that nobody links any more (server side).
//
// A shelved changelist keeps a full copy of its content in every revision folder (p/cls/hhh/c/r/: chunk files "0",
// "1", ..., "manifest", "cl_revision"). A shelf is ended by a last revision without any change or rename: the owner's
// client makes it with SHELF_REMOVE of everything when its workspace drops the link, and the storage maintenance makes
// it for a shelf untouched for longer than its age. The content of every revision of an ended shelf is then deleted;
// the "cl_revision" records and the changelist's "cl" stay, so the changelist keeps its id, its state SHELVED and its
// history, and its last revision names no content that is gone.
//
// A shelf is touched when it is shelved and when a client syncs it (every client syncs the shelves its workspace
// links whenever it syncs its project); the touch is the modification time of the changelist's folder.
#pragma once

#include <cstdint>
#include <string_view>

struct Kez_Project;
struct Kez_Changelist;
struct Kez_Storage_Stats;

// Deletes the stored content of one revision ("manifest" and chunk files 0, 1, ... up to the first missing one),
// never its "cl_revision"; frees its manifest if loaded and lowers the statistics (when given) under `root_folder`.
// Nothing outside the project's "cls/" folder is removed and no link is followed. The bytes deleted.
int64_t kez_project_release_cl_revision_content(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision,
                                                Kez_Storage_Stats *storage_stats, std::string_view root_folder);

// Whether the changelist is an ended shelf: SHELVED, with a last revision (loaded when needed) that has no change and
// no rename.
bool kez_shelf_is_ended(Kez_Project &project, Kez_Changelist &cl);

// Deletes the content of every revision of an ended shelf (see kez_project_release_cl_revision_content); 0 and
// nothing deleted for any other changelist. The bytes deleted.
int64_t kez_project_release_ended_shelf(Kez_Project &project, Kez_Changelist &cl, Kez_Storage_Stats *storage_stats,
                                        std::string_view root_folder);

// Records that the shelf is in use now (its folder's modification time). Nothing happens for a folder that is missing.
void kez_project_touch_shelf(const Kez_Project &project, uint32_t cl_id);

// For the storage maintenance: a SHELVED changelist, not being shelved or committed, whose folder was last touched
// more than `age_in_seconds` (> 0) ago is ended (a last revision without changes, with the owner and comment of the
// revision before, is written with its "cl") and its content deleted. The bytes deleted; 0 when the changelist is not
// such a shelf or its new revision could not be written (then nothing is deleted).
int64_t kez_project_end_untouched_shelf(Kez_Project &project, Kez_Changelist &cl, int64_t age_in_seconds,
                                        Kez_Storage_Stats *storage_stats, std::string_view root_folder);
