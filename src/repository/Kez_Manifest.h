// Stored content: the manifests that say where each asset of a revision lies in the revision's chunk files, the
// content checksum, a project's table of loaded manifests with its expiry, the client's expiry list, the check of a
// manifest against its chunk files, the removal of a cached revision, a changelist's assets, and the integrity check
// that reads stored content back.
//
// Files of revision r of changelist c (the revision folder p/cls/hhh/c/r/, see Kez_Project.h):
//   manifest      binary: "dvb", u32 data version 9, shelf id (cl_id u32, cl_revision u32), entry count s64, then the
//                 32-byte Kez_Changelist_Manifest_Entry images in chunk order. Data version 8 has the same layout and
//                 is written back at 9 when loaded.
//   0, 1, 2, ...  chunk files: each entry's content is one block stream (Kez_Compression.h) of `size` bytes at
//                 `offset` in chunk `chunk`. Only revisions numbered 1 and up have chunk files.
// And of the project folder, in a client only:
//   manifest.db   text, root "manifests": one Kez_Manifest_Db_Entry per loaded manifest, so that cached revisions not
//                 used for a day are deleted when the next client starts.
//
// Chunk layout: the entries lie in list order without gaps; the first entry of a chunk starts at offset 0; chunk
// indices are never skipped; a chunk that is left ends exactly where its last entry ends. Writers move to the next
// chunk only once the current one has passed 4 GiB or the next entry would take it past 4 GiB, so a new chunk is
// accepted only when the length of the chunk left plus the size of the entry that starts the new one is at least
// 4 GiB. A chunk may grow beyond 4 GiB.
//
// The table of loaded manifests (`Kez_Changelist_Db::manifests`) owns them; a manifest returned by the operations
// below is used at once and not kept across other manifest operations (the table moves manifests when it grows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Asset.h"
#include "Kez_Changelist.h"

struct Kez_Project;
struct Kez_Connection;
struct Kez_Server_Integrity_Check;
struct Kez_Storage_Stats;

// The content checksum of every stored change and asset revision: XXH64 of the uncompressed bytes with this seed. A
// fixed value of the format, the same on every client and server.
constexpr uint64_t KEZ_CONTENT_CHECKSUM_SEED = 0xAAAAAAAA;
uint64_t kez_content_checksum(std::span<const uint8_t> content);

// Every load moves a manifest's expiry to the load time plus this.
constexpr int64_t KEZ_MANIFEST_EXPIRY_SECONDS = 86'400;
// The chunk length past which writers start a new chunk (see the chunk layout above).
constexpr int64_t KEZ_MANIFEST_MAX_CHUNK_SIZE = int64_t{1} << 32;

// One asset revision on a shelf.
struct Kez_Shelve_Asset {
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    uint32_t asset_id = 0;
};
DV_RECORD(Kez_Shelve_Asset, DV_MEMBER(cl_id, "dv"), DV_MEMBER(cl_revision, "dv"), DV_MEMBER(asset_id, "dv"));
static_assert(sizeof(Kez_Shelve_Asset) == 12 && offsetof(Kez_Shelve_Asset, asset_id) == 8);

// One element of a changelist's asset list.
struct Kez_Changelist_Asset_Revision {
    uint32_t asset_id = 0;
    Kez_Asset_Revision revision;
};

// ---- manifests ----

// The manifest of revision {cl_id, cl_revision}, from the table or read from its file and entered into the table;
// either way its expiry becomes now + 1 day and `manifests_dirty` is set. A manifest that does not decode, or whose
// file names another revision, gives none (logged) and nothing enters the table. A file that is missing or cannot be
// read gives, in a client, an empty manifest of that revision (its download fills it); on a server none, so that the
// real manifest can still be added and the integrity check sees the missing content.
Kez_Changelist_Manifest *kez_project_load_manifest(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision);
// Enters a new manifest into the table (indexing its entries; its `time_expires` is kept) and writes its file; the
// write's failure is logged by the writer. A manifest for a revision the table already holds is refused with an
// ERROR line and null.
Kez_Changelist_Manifest *kez_project_add_manifest(Kez_Project &project, Kez_Changelist_Manifest manifest);
// Writes the manifest's file in its revision folder (created when missing), through the context's journal when one is
// open. No manifest: true, nothing written.
bool kez_project_save_manifest(Kez_Project &project, const Kez_Changelist_Manifest *manifest);
// The entry of an asset, or null.
const Kez_Changelist_Manifest_Entry *kez_manifest_get_entry(const Kez_Changelist_Manifest &manifest,
                                                            uint32_t asset_id);
// Loads the manifest (renewing it) and looks the asset up; null when either gives none.
const Kez_Changelist_Manifest_Entry *kez_project_get_manifest_entry(Kez_Project &project, uint32_t cl_id,
                                                                    uint32_t cl_revision, uint32_t asset_id);
const Kez_Changelist_Manifest_Entry *kez_project_get_manifest_entry(Kez_Project &project,
                                                                    const Kez_Shelve_Asset &shelve_asset);

// Memory figure of a loaded manifest: 32 bytes per entry and 16 per slot of its index.
int64_t kez_manifest_estimate_memory_usage(const Kez_Changelist_Manifest &manifest);
// Empties the entries and the index; the memory figure they had.
int64_t kez_manifest_free(Kez_Changelist_Manifest &manifest);
// Frees and removes the revision's manifest when it is loaded, setting `manifests_dirty`.
void kez_project_free_manifest_if_loaded(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision);

struct Kez_Freed_Manifests {
    int64_t count = 0;
    int64_t bytes = 0;
};
// Frees every loaded manifest for an age of 0 or less; for a positive age, those last loaded (expiry - 1 day) more
// than `age_in_seconds` ago. Outside server mode the expiry list is then written again.
Kez_Freed_Manifests kez_project_free_old_manifests(Kez_Project &project, int64_t age_in_seconds);

// The revision folder followed by the chunk index in decimal. Revision 0 has no chunks: a failed assertion.
std::string kez_project_get_manifest_chunk_path_talloc(const Kez_Project &project, uint32_t cl_id,
                                                       uint32_t cl_revision, int64_t chunk);

// Checks a manifest against the lengths of its chunk files (the chunk layout above). The first fault is logged with
// "[DATA CHECK FAIL]" and gives false; nothing is changed.
bool kez_project_validate_manifest(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision);

// ---- the client's expiry list ----

// Client only. The first form writes {shelf id, expiry} of every loaded manifest when `manifests_dirty` is set (and
// clears it); the second writes the given list. A failed write logs "Failed to save %".
void kez_project_save_manifest_db(Kez_Project &project);
bool kez_project_save_manifest_db(Kez_Project &project, std::span<const Kez_Manifest_Db_Entry> entries);
// Client only. Appends the lines of manifest.db to `entries`; a missing file adds nothing. An older file is replaced
// by the list of the manifests loaded now, and its lines are not read; so is a damaged one (an emptied one too), after
// the damage line, ERROR "Failed to load manifest db entries" and INFO "Rebuilt % from the % manifests loaded now".
void kez_project_load_manifest_db(Kez_Project &project, std::vector<Kez_Manifest_Db_Entry> &entries);
// Deletes the revision folder of every line of the project's expiry list that expired at or before now, drops those
// lines and writes the list again when any was dropped. Folders are removed only below the project's "cls/" folder
// and no link is followed. The number of lines dropped. A client runs it for its workspace project when it is
// created (kez_client_delete_expired_revisions, Kez_Client.h).
int64_t kez_project_delete_expired_revisions(Kez_Project &project);

// ---- revisions and assets ----

struct Kez_Deleted_Revision {
    bool found = false;
    int64_t bytes = 0;
};
// Removes from the open revision folder `folder` (of revision `cl_revision` of `cl_id`) its "manifest" and its chunk
// files 0, 1, ... up to the first missing one, and "cl_revision" too when `with_record`; each file removed lowers the
// statistics (when given) under `root_folder` by its size, a removal that fails is logged as an ERROR. A link is
// removed, not followed. The bytes removed.
int64_t kez_project_delete_cl_revision_files(Kez_Project &project, int folder, uint32_t cl_id, uint32_t cl_revision,
                                             bool with_record, Kez_Storage_Stats *storage_stats,
                                             std::string_view root_folder);
// Client only (a server gets {false, 0}): removes a cached revision's files (kez_project_delete_cl_revision_files,
// with its record), then the revision folder with whatever is left. Nothing outside the project's "cls/" folder is
// removed and no link is followed. {false, 0} when the folder does not exist.
Kez_Deleted_Revision kez_project_delete_cl_revision(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision,
                                                    Kez_Storage_Stats *storage_stats, std::string_view root_folder);

// The assets of the changelist's branch as of `cl_id`, each with its newest revision at or before it; assets deleted
// by then, or without a revision yet, are left out. Initialises the branch when it is not loaded. Empty for 0, for an
// id beyond the entries and for a branch that does not exist. In the asset table's order.
std::vector<Kez_Changelist_Asset_Revision> kez_project_get_cl_assets_talloc(Kez_Project &project, uint32_t cl_id);

// ---- integrity check ----

// Bytes of the read buffer every integrity check is given; a block of half of it or more is refused.
constexpr int64_t KEZ_INTEGRITY_CHECK_BUFFER_SIZE = int64_t{2} << 20;

struct Kez_Integrity_Result {
    Kez_Changelist_Integrity integrity = Kez_Changelist_Integrity::NOT_CHECKED;
    uint32_t asset_id_with_error = 0;  // the asset whose entry failed; 0 when it passed or failed before any entry
};
