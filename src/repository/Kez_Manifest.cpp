// Manifests and chunk storage: the table of loaded manifests, their files, the client's expiry list, the check of a
// manifest against its chunk files, the removal of cached revisions and a changelist's assets (see Kez_Manifest.h).
#include "Kez_Manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <xxhash.h>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Utils.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Log.h"

namespace {

// Memory figure of one index slot.
constexpr int64_t MANIFEST_INDEX_SLOT_BYTES = 16;
// Read when index_entries sizes a table: 7 entries under a limit of 0.7 need at least 10 buckets.
// The bucket count also enters kez_manifest_estimate_memory_usage, so another limit changes the
// reported bytes.
constexpr float MANIFEST_INDEX_LOAD_FACTOR = 0.7f;

// Dereferences the global `app`, which has to be set before any function here that asks for the
// mode.
bool is_server() { return app->mode == Kez_Mode::SERVER; }

std::string manifest_path(const Kez_Project &project, Kez_Shelf_Id shelf_id) {
    return kez_project_get_cl_revision_path_talloc(project, shelf_id.cl_id, shelf_id.cl_revision, "manifest");
}

// Joined without a separator, so `project.path` has to end in '/'.
std::string manifest_db_path(const Kez_Project &project) { return project.path + "manifest.db"; }

// Sizes and offsets come from files: sums wrap instead of overflowing, and a wrapped sum fails the comparisons.
int64_t wrapping_add(int64_t a, int64_t b) {
    // Unsigned addition is defined for every input: INT64_MAX + 1 becomes INT64_MIN here, where
    // the signed sum would be undefined behaviour.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Rebuilds the index from asset id to position in `entries`. It has to run again whenever entries
// are added, removed or reordered, since the positions are plain numbers. The load factor is set
// before the reserve because the reserve derives its bucket count from it.
void index_entries(Kez_Changelist_Manifest &manifest) {
    std::unordered_map<uint32_t, int64_t> &index = manifest.asset_to_entry;
    index.clear();
    index.max_load_factor(MANIFEST_INDEX_LOAD_FACTOR);
    index.reserve(manifest.entries.size());
    // When an asset id occurs twice, the later entry replaces the earlier one, so lookups find the
    // last.
    for (size_t i = 0; i < manifest.entries.size(); i++)
        index.insert_or_assign(manifest.entries[i].asset_id, static_cast<int64_t>(i));
}

// The manifest stored at `path` for `shelf_id`, or none (logged) when it does not decode or names another revision.
std::optional<Kez_Changelist_Manifest> decode_manifest(const Dv_File &file, std::string_view path,
                                                       Kez_Shelf_Id shelf_id) {
    if (!kez_dv_header_is_valid(file, path)) return std::nullopt;
    // Version 8 is the one older format expected here; any other older version trips the
    // assertion.
    if (file.dv < KEZ_DATA_VERSION)
        assert_and_break(file.dv == 8, "% has data version %, read as data version 8", path, file.dv);
    Kez_Changelist_Manifest manifest;
    if (!kez_read_dv_binary_whole(file, path, manifest)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);
        return std::nullopt;
    }
    // The table is keyed by the revision asked for: a file that describes another revision would stand in for it.
    if (manifest.shelf_id != shelf_id) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %: it holds the manifest of %", path,
                kez_shelf_id_tprint(manifest.shelf_id));
        return std::nullopt;
    }
    return manifest;
}

// The length of a chunk file; 0 for one that does not exist or is not a file.
int64_t chunk_length(const Kez_Project &project, uint32_t cl_id, uint32_t cl_revision, int64_t chunk) {
    // A missing file and an empty one both give 0, which lets kez_project_validate_manifest accept
    // an empty manifest that has no chunk file.
    struct stat status {};
    std::string path = kez_project_get_manifest_chunk_path_talloc(project, cl_id, cl_revision, chunk);
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return status.st_size;
}

// The changelist folder (p/cls/hhh/c/), opened below the project folder without following any link.
File_Descriptor open_cl_folder(const Kez_Project &project, uint32_t cl_id) {
    return open_folder_below(project.path, tprint("cls/%", kez_cl_id_to_path_talloc(cl_id)));
}

} // namespace

// Checksums can be compared only when made with the same seed, so a changed seed makes any value
// kept from before useless.
uint64_t kez_content_checksum(std::span<const uint8_t> content) {
    return XXH64(content.data(), content.size(), KEZ_CONTENT_CHECKSUM_SEED);
}

// ---- manifests --------------------------------------------------------------------------------------------------

Kez_Changelist_Manifest *kez_project_load_manifest(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision) {
    // Looks in the table first and reads the disk only on a miss. Both ways end in the same
    // renewal of the expiry time, so asking for a manifest also keeps its revision cached longer.
    // The returned pointer leads into the table and dies when the manifest is freed.
    Kez_Changelist_Db &db = project.cl_db;
    const Kez_Shelf_Id shelf_id{cl_id, cl_revision};
    auto it = db.manifests.find(shelf_id);
    if (it == db.manifests.end()) {
        std::string path = manifest_path(project, shelf_id);
        kez_log(Kez_Log_Level::DEBUG, "Loading Manifest: %", path);
        Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
        Kez_Changelist_Manifest manifest;
        if (file.success) {
            std::optional<Kez_Changelist_Manifest> decoded = decode_manifest(file, path, shelf_id);
            // A file that was read but does not decode gives null on a client too, and nothing
            // enters the table, so the next call tries the file again.
            if (!decoded) return nullptr;
            manifest = std::move(*decoded);
            index_entries(manifest);
            // A manifest in an older format is written back at once, so the next load finds the
            // current one.
            if (file.dv < KEZ_DATA_VERSION) {
                kez_log_file_upgrade(path, file.dv);
                kez_write_dv(path, manifest);
            }
        } else if (is_server()) {
            // An empty manifest in the table would make the server refuse the real one when it is added, and the
            // integrity check would pass a revision whose content is missing.
            return nullptr;
        } else {
            // The client's empty manifest takes the revision's place in the table: until it is
            // freed, kez_project_add_manifest refuses a manifest for the same revision.
            manifest.shelf_id = shelf_id;
        }
        it = db.manifests.emplace(shelf_id, std::move(manifest)).first;
    }
    // kez_project_free_old_manifests works out the time of the last load from this value, so both
    // have to use the same expiry span.
    it->second.time_expires = timestamp_add_seconds(timestamp_now(), KEZ_MANIFEST_EXPIRY_SECONDS);
    db.manifests_dirty = true;
    return &it->second;
}

// Takes over a new manifest, indexes it, stores it in the table and writes it to disk. It returns
// null only when the revision already has one in the table; the outcome of the write does not
// change the result. `time_expires` stays as the caller set it.
Kez_Changelist_Manifest *kez_project_add_manifest(Kez_Project &project, Kez_Changelist_Manifest manifest) {
    Kez_Changelist_Db &db = project.cl_db;
    // Copied now because `manifest` is moved from below, in the same call that needs the key.
    const Kez_Shelf_Id shelf_id = manifest.shelf_id;
    if (db.manifests.contains(shelf_id)) {
        kez_log(Kez_Log_Level::ERROR, "Trying to add a manifest to cl % revision % but there's already one, ignoring",
                shelf_id.cl_id, shelf_id.cl_revision);
        return nullptr;
    }
    index_entries(manifest);
    Kez_Changelist_Manifest &stored = db.manifests.emplace(shelf_id, std::move(manifest)).first->second;
    kez_project_save_manifest(project, &stored);
    return &stored;
}

// A null manifest counts as saved. The revision's folder is created first, as the first save of a
// revision may find none.
bool kez_project_save_manifest(Kez_Project &project, const Kez_Changelist_Manifest *manifest) {
    if (!manifest) return true;
    std::string path = manifest_path(project, manifest->shelf_id);
    std::string_view folder = kez_path_get_directory_noalloc(path);
    if (!kez_create_directory_recursive(folder)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory % to save %", folder, path);
        return false;
    }
    return kez_write_dv(path, *manifest);
}

// The position is checked against `entries` as well, so an index that no longer fits gives null
// instead of a read past the end. The result points into `entries` and is invalid once they are
// changed or freed.
const Kez_Changelist_Manifest_Entry *kez_manifest_get_entry(const Kez_Changelist_Manifest &manifest,
                                                            uint32_t asset_id) {
    auto it = manifest.asset_to_entry.find(asset_id);
    if (it == manifest.asset_to_entry.end()) return nullptr;
    const int64_t index = it->second;
    if (index < 0 || index >= static_cast<int64_t>(manifest.entries.size())) return nullptr;
    return &manifest.entries[static_cast<size_t>(index)];
}

// Goes through kez_project_load_manifest, so a lookup may read the disk and renews the expiry
// time. Null means either that the manifest could not be loaded or that it has no such asset.
const Kez_Changelist_Manifest_Entry *kez_project_get_manifest_entry(Kez_Project &project, uint32_t cl_id,
                                                                    uint32_t cl_revision, uint32_t asset_id) {
    const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, cl_id, cl_revision);
    return manifest ? kez_manifest_get_entry(*manifest, asset_id) : nullptr;
}

const Kez_Changelist_Manifest_Entry *kez_project_get_manifest_entry(Kez_Project &project,
                                                                    const Kez_Shelve_Asset &shelve_asset) {
    return kez_project_get_manifest_entry(project, shelve_asset.cl_id, shelve_asset.cl_revision,
                                          shelve_asset.asset_id);
}

// An estimate from the number of entries, not the vector's capacity, plus 16 bytes for each
// bucket. With 7 entries in 10 buckets that is 7 entry sizes plus 160 bytes.
int64_t kez_manifest_estimate_memory_usage(const Kez_Changelist_Manifest &manifest) {
    // A table that never held an entry has no slots of its own.
    const int64_t slots =
        manifest.asset_to_entry.empty() ? 0 : static_cast<int64_t>(manifest.asset_to_entry.bucket_count());
    return static_cast<int64_t>(manifest.entries.size() * sizeof(Kez_Changelist_Manifest_Entry)) +
           slots * MANIFEST_INDEX_SLOT_BYTES;
}

// The bytes are measured first, since nothing is left to measure afterwards. Swapping with an
// empty container gives the memory back, which clear() need not do. The manifest is left empty but
// still in its table; the callers here erase it.
int64_t kez_manifest_free(Kez_Changelist_Manifest &manifest) {
    const int64_t bytes = kez_manifest_estimate_memory_usage(manifest);
    std::vector<Kez_Changelist_Manifest_Entry>().swap(manifest.entries);
    std::unordered_map<uint32_t, int64_t>().swap(manifest.asset_to_entry);
    return bytes;
}

// Affects memory only: the files on disk stay, and a revision that is not loaded is left alone.
// The list on disk changes at the next kez_project_save_manifest_db, for which the dirty flag is
// set.
void kez_project_free_manifest_if_loaded(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision) {
    Kez_Changelist_Db &db = project.cl_db;
    auto it = db.manifests.find(Kez_Shelf_Id{cl_id, cl_revision});
    if (it == db.manifests.end()) return;
    kez_manifest_free(it->second);
    db.manifests.erase(it);
    db.manifests_dirty = true;
}

// Frees the manifests last loaded longer ago than the age, or all of them for an age of 0 or less.
// With an expiry span E and an age of 600, one loaded 700 seconds ago expires at now + E - 700,
// before the limit now + E - 600, and goes; one loaded 500 seconds ago stays. The subtraction is
// done in doubles, so an extreme age cannot overflow an integer.
Kez_Freed_Manifests kez_project_free_old_manifests(Kez_Project &project, int64_t age_in_seconds) {
    Kez_Changelist_Db &db = project.cl_db;
    Kez_Freed_Manifests freed;
    // Last loaded more than the age ago: time_expires - 1 day < now - age.
    const Timestamp128 loaded_before = timestamp_add_seconds(
        timestamp_now(), static_cast<double>(KEZ_MANIFEST_EXPIRY_SECONDS) - static_cast<double>(age_in_seconds));
    for (auto it = db.manifests.begin(); it != db.manifests.end();) {
        if (age_in_seconds > 0 && !(it->second.time_expires < loaded_before)) {
            ++it;
            continue;
        }
        freed.bytes += kez_manifest_free(it->second);
        freed.count++;
        // The iterator of an erased element is invalid, so the loop goes on from the one erase
        // returns.
        it = db.manifests.erase(it);
    }
    // The flag is set even if nothing was freed, so a client's list is written each time and names
    // just the manifests still loaded. A server must not get here, because saving the list asserts
    // that it is a client.
    if (!is_server()) {
        db.manifests_dirty = true;
        kez_project_save_manifest_db(project);
    }
    return freed;
}

// Chunk files are named by their plain number and lie beside the "manifest" file.
// kez_project_delete_cl_revision_files finds them by counting up from 0, so the naming has to stay
// the same in both.
std::string kez_project_get_manifest_chunk_path_talloc(const Kez_Project &project, uint32_t cl_id,
                                                       uint32_t cl_revision, int64_t chunk) {
    assert_and_break(cl_revision != 0, "Revision 0 of changelist % has no chunk files", cl_id);
    return kez_project_get_cl_revision_path_talloc(project, cl_id, cl_revision, std::to_string(chunk));
}

// Walks the entries in order, keeping the chunk and the offset at which the next entry must start.
// Entries must therefore be sorted by chunk, then lie end to end: sizes 10 and 5 in chunk 0 need
// offsets 0 and 10 and a file of 15 bytes. The first mismatch ends the check.
bool kez_project_validate_manifest(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision) {
    const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, cl_id, cl_revision);
    if (!manifest) {
        kez_log(Kez_Log_Level::ERROR, "[DATA CHECK FAIL] Manifest for shelve {%,%} coudln't be loaded", cl_id,
                cl_revision);
        return false;
    }
    const auto report_length = [&](int64_t chunk, int64_t offset, int64_t length) {
        kez_log(Kez_Log_Level::ERROR,
                "[DATA CHECK FAIL] Manifest for shelve {%,%} expected chunk % with size % but the file system is "
                "reporting %",
                cl_id, cl_revision, chunk, offset, length);
    };

    int64_t chunk = 0;
    int64_t offset = 0;
    for (size_t i = 0; i < manifest->entries.size(); i++) {
        const Kez_Changelist_Manifest_Entry &entry = manifest->entries[i];
        // A new chunk number closes the one before: its file must be exactly as long as the sum of
        // its entries.
        if (entry.chunk != chunk) {
            const int64_t length = chunk_length(project, cl_id, cl_revision, chunk);
            if (length != offset) {
                report_length(chunk, offset, length);
                return false;
            }
            // Chunk numbers may rise only by one. After chunk 2 only 3 is accepted; both 4 and a
            // return to 1 fail.
            const int64_t left = chunk++;
            if (entry.chunk != chunk) {
                assert_and_break(false, "Manifest of {%,%} skips from chunk % to %", cl_id, cl_revision, left,
                                 entry.chunk);
                kez_log(Kez_Log_Level::ERROR,
                        "[DATA CHECK FAIL] Manifest for shelve {%,%} went from chunk % to chunk %", cl_id, cl_revision,
                        left, entry.chunk);
                return false;
            }
            // A new chunk is justified only when the entry would have brought the old one to the
            // maximum M or beyond. After M - 4 bytes, an entry of 4 or more may start a new chunk,
            // while one of 3 belonged in the old.
            if (wrapping_add(length, entry.size) < KEZ_MANIFEST_MAX_CHUNK_SIZE) {
                assert_and_break(false, "Manifest of {%,%} starts chunk % too early", cl_id, cl_revision, chunk);
                kez_log(Kez_Log_Level::ERROR,
                        "[DATA CHECK FAIL] Manifest for shelve {%,%} bumped chunk to % but offset + size was still "
                        "smaller than max chunk size (% < %)",
                        cl_id, cl_revision, chunk, wrapping_add(entry.offset, entry.size), KEZ_MANIFEST_MAX_CHUNK_SIZE);
                return false;
            }
            offset = 0;
        }
        // A larger offset than expected is a gap, a smaller one an overlap. In a new chunk the
        // expected offset is 0 again.
        if (entry.offset != offset) {
            assert_and_break(false, "Manifest of {%,%} has a gap or overlap at entry %", cl_id, cl_revision, i);
            kez_log(Kez_Log_Level::ERROR,
                    "[DATA CHECK FAIL] Manifest for shelve {%,%} expected offset % but found % on entry index %", cl_id,
                    cl_revision, offset, entry.offset, i);
            return false;
        }
        offset = wrapping_add(offset, entry.size);
    }
    // No later entry closes the last chunk, so its length is checked here. A manifest without
    // entries arrives with chunk 0 and offset 0.
    const int64_t length = chunk_length(project, cl_id, cl_revision, chunk);
    if (length == offset) return true;
    assert_and_break(false, "Last chunk % of {%,%} does not end with the manifest", chunk, cl_id, cl_revision);
    report_length(chunk, offset, length);
    return false;
}

// ---- the client's expiry list -----------------------------------------------------------------------------------

void kez_project_save_manifest_db(Kez_Project &project) {
    // For clients only. It writes nothing unless a load or a free has marked the table dirty. The
    // list is built from the loaded manifests and replaces the file, so revisions listed there but
    // not loaded now drop off.
    Kez_Changelist_Db &db = project.cl_db;
    if (!db.manifests_dirty) return;
    db.manifests_dirty = false;
    std::vector<Kez_Manifest_Db_Entry> entries;
    entries.reserve(db.manifests.size());
    for (const auto &[shelf_id, manifest] : db.manifests) entries.push_back({shelf_id, manifest.time_expires});
    kez_project_save_manifest_db(project, entries);
}

// Writes exactly the entries given and leaves the table and its dirty flag alone, so a caller can
// store a list that differs from what is loaded.
bool kez_project_save_manifest_db(Kez_Project &project, std::span<const Kez_Manifest_Db_Entry> entries) {
    assert_and_break(!is_server(), "A server keeps no manifest expiry list");
    std::string path = manifest_db_path(project);
    std::vector<Kez_Manifest_Db_Entry> list(entries.begin(), entries.end());
    if (!kez_write_dv(path, list, "manifests")) {
        kez_log(Kez_Log_Level::ERROR, "Failed to save %", path);
        return false;
    }
    return true;
}

// Appends the stored entries to `entries`. After a failed read, an older format or a damaged list,
// `entries` is left as it was.
void kez_project_load_manifest_db(Kez_Project &project, std::vector<Kez_Manifest_Db_Entry> &entries) {
    assert_and_break(!is_server(), "A server keeps no manifest expiry list");
    std::string path = manifest_db_path(project);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success || (file.buffer.empty() && file.dv != 0)) return;
    // A list in an older format is not decoded but replaced by one made from the loaded manifests.
    // The dirty flag has to be set first, or the save would return without writing.
    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {
        project.cl_db.manifests_dirty = true;
        kez_log_file_upgrade(path, file.dv);
        kez_project_save_manifest_db(project);
        return;
    }
    // Decoded into a list of its own, so that a file failing halfway adds nothing to the caller's
    // entries.
    std::vector<Kez_Manifest_Db_Entry> read;
    int64_t offset = file.offset;
    const bool decoded = read_text(file.buffer, offset, read);
    // The check is also given the decoded entries written out as text again, under the same name
    // "manifests" that the save uses; the two names have to change together.
    if (!kez_dv_text_is_whole(file, path, decoded, [&](String_Builder &sb) { write_text(sb, read, "manifests", 0); })) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load manifest db entries");
        // The list only says when cached revisions are deleted: none of a damaged one is used (an entry overwritten
        // could name a revision in use), and it is written anew from the manifests loaded now. A revision it listed
        // stays cached until it is loaded again, which puts it back on the list.
        project.cl_db.manifests_dirty = true;
        kez_project_save_manifest_db(project);
        kez_log(Kez_Log_Level::INFO, "Rebuilt % from the % manifests loaded now", path,
                static_cast<int64_t>(project.cl_db.manifests.size()));
        return;
    }
    entries.insert(entries.end(), read.begin(), read.end());
}

// Deletes the folders of revisions whose time has passed and returns how many entries left the
// list, including those whose folder was already gone. It goes by the list on disk, not by the
// table: a time renewed in memory counts only once it has been saved, and loaded manifests are not
// freed.
int64_t kez_project_delete_expired_revisions(Kez_Project &project_ref) {
    Kez_Project *project = &project_ref;
    std::vector<Kez_Manifest_Db_Entry> entries;
    kez_project_load_manifest_db(*project, entries);

    const Timestamp128 now = timestamp_now();
    int64_t removed = 0;
    for (size_t i = 0; i < entries.size();) {
        // An entry that expires at this very moment is removed too.
        if (entries[i].time_expires > now) {
            i++;
            continue;
        }
        const Kez_Shelf_Id shelf_id = entries[i].shelf_id;
        File_Descriptor cl_folder = open_cl_folder(*project, shelf_id.cl_id);
        if (cl_folder.is_open()) remove_tree_at(cl_folder.get(), std::to_string(shelf_id.cl_revision));
        // The last entry takes the place of the removed one and is looked at next.
        entries[i] = entries.back();
        // `i` stays put after a removal. With A and C expired in A, B, C, C moves to the front and
        // is looked at next, then B takes its place and is kept, giving two removals.
        entries.pop_back();
        removed++;
    }
    // The remaining entries are passed explicitly, because the overload without them would write
    // the loaded manifests instead.
    if (removed > 0) kez_project_save_manifest_db(*project, entries);
    return removed;
}

// ---- revisions and assets ---------------------------------------------------------------------------------------

int64_t kez_project_delete_cl_revision_files(Kez_Project &project, int folder, uint32_t cl_id, uint32_t cl_revision,
                                             bool with_record, Kez_Storage_Stats *storage_stats,
                                             std::string_view root_folder) {
    // Deletes the files through the open descriptor `folder`; the paths built from the project
    // serve only messages and statistics. The result counts the bytes of files actually deleted.
    int64_t bytes = 0;
    // Removes one file of the folder; false when there is no entry of that name. A link is removed, not followed.
    const auto remove_file = [&](const std::string &name) {
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        // Only regular files count: a link's own size is taken as 0, and its target is untouched.
        const int64_t size = S_ISREG(status.st_mode) ? status.st_size : 0;
        if (::unlinkat(folder, name.c_str(), 0) != 0) {
            kez_log(Kez_Log_Level::ERROR, "Failed to delete %",
                    kez_project_get_cl_revision_path_talloc(project, cl_id, cl_revision, name));
            // A file that could not be deleted still existed, so true lets the chunk loop go on to
            // the next number.
            return true;
        }
        bytes += size;
        if (storage_stats) {
            kez_storage_stats_add_delta_size(storage_stats, root_folder,
                                             kez_project_get_cl_revision_path_talloc(project, cl_id, cl_revision, name),
                                             -size);
        }
        return true;
    };
    // The manifest goes first, so once it is deleted an interruption leaves chunks without a
    // manifest, not a manifest whose chunks are missing.
    remove_file("manifest");
    // Stops at the first number with no file: with chunks 0, 1 and 3, the last one stays.
    for (int64_t chunk = 0; remove_file(std::to_string(chunk)); chunk++) {
    }
    if (with_record) remove_file("cl_revision");
    return bytes;
}

// Deletes a client's cached revision from disk; a manifest already loaded stays in the table. A
// server, or a revision without a folder, gets the empty result.
Kez_Deleted_Revision kez_project_delete_cl_revision(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision,
                                                    Kez_Storage_Stats *storage_stats, std::string_view root_folder) {
    if (is_server()) return {};
    File_Descriptor cl_folder = open_cl_folder(project, cl_id);
    if (!cl_folder.is_open()) return {};
    const std::string revision_name = std::to_string(cl_revision);
    // O_NOFOLLOW makes the open fail when the revision's name is a link, so no files outside the
    // changelist folder are deleted through it.
    File_Descriptor folder(
        ::openat(cl_folder.get(), revision_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) return {};

    // The known files are deleted one by one so that their sizes reach the result and the
    // statistics. The tree removal after it takes the folder and anything left in it, uncounted.
    const int64_t bytes =
        kez_project_delete_cl_revision_files(project, folder.get(), cl_id, cl_revision, true, storage_stats, root_folder);
    folder.reset();
    remove_tree_at(cl_folder.get(), revision_name);
    return {true, bytes};
}

// Gives the assets of the changelist's branch as they stood at that changelist, at most one
// revision for each. An unknown changelist or branch gives an empty list, just like a branch
// without assets.
std::vector<Kez_Changelist_Asset_Revision> kez_project_get_cl_assets_talloc(Kez_Project &project, uint32_t cl_id) {
    std::vector<Kez_Changelist_Asset_Revision> assets;
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
    if (!entry) return assets;
    Kez_Branch *branch = kez_project_get_branch(project, entry->branch_id);
    assert_and_break(branch, "Changelist % names branch %, which does not exist", cl_id, entry->branch_id);
    if (!branch) return assets;
    // Branches are loaded on demand, so the first request for one may have to read it before its
    // assets can be listed.
    if (branch->load_state != Kez_Branch_Load_State::LOADED) {
        kez_branch_init(*branch, project, kez_project_get_branch_path_talloc(project, branch->data.id));
        assert_and_break(branch->load_state == Kez_Branch_Load_State::LOADED, "Branch % could not be loaded",
                         branch->data.name);
    }

    assets.reserve(branch->asset_db.assets.size());
    for (const auto &[asset_id, asset] : branch->asset_db.assets) {
        // Runs from the newest revision back, which relies on `revisions` being in ascending
        // changelist order. With revisions at 3, 7 and 12, changelist 9 gets the one at 7.
        for (auto it = asset.revisions.rbegin(); it != asset.revisions.rend(); ++it) {
            if (it->cl_id > cl_id) continue;
            // The search ends at this revision even if it is a deletion: an asset deleted at 7 is
            // left out for changelist 9, not brought back as it was at 3.
            if (it->change_type != Kez_Asset_Change_Type::DEL) assets.push_back({asset_id, *it});
            break;
        }
    }
    return assets;
}
