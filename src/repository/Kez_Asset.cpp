// Asset paths of a project and asset databases of its branches (see Kez_Asset.h).
#include "Kez_Asset.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "Kez_Utils.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// The two path lists grow to the next multiple of this step above the id, so most new ids find
// their slot ready. Slots made ahead of use hold blank records with asset_id 0, and code that
// reads the lists by index has to expect them.
constexpr size_t ASSET_PATH_SLOT_STEP = 1024;
constexpr size_t ASSET_PATH_CACHE_RESERVE = 4096;
constexpr size_t ASSET_TABLE_DEFAULT_SLOTS = 16384;
constexpr size_t ASSET_TABLE_SLOT_STEP = 128;

// The table has no storage of its own yet (a fresh or freed table has a single bucket).
bool has_no_storage(const std::unordered_map<uint32_t, Kez_Asset> &table) {
    // Testing the buckets as well as emptiness keeps a table that was reserved but not yet filled
    // from being reserved a second time.
    return table.empty() && table.bucket_count() <= 1;
}

} // namespace

// ---- path rules -------------------------------------------------------------------------------------------------

bool kez_is_valid_path_component(std::string_view name) {
    // One trailing slash is dropped because folder names are stored with it: "art/" passes as
    // "art". A bare "/" becomes empty and "art//" still holds a slash, so both are refused.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and fall below
        // 0x20. The cast keeps non-ASCII names valid.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '/') return false;
    }
    return true;
}

// Cuts the path behind each slash and checks every piece as one component. "art/tex/hero.png" is
// checked as "art/", "tex/" and "hero.png"; "a//b" fails because its second piece is a bare "/". A
// path ending in a slash is valid and names a folder.
bool kez_is_valid_relative_path(std::string_view path) {
    if (path.empty() || path.starts_with('/')) return false;
    while (!path.empty()) {
        size_t slash = path.find('/');
        size_t end = slash == std::string_view::npos ? path.size() : slash + 1;
        if (!kez_is_valid_path_component(path.substr(0, end))) return false;
        path.remove_prefix(end);
    }
    return true;
}

// ---- asset paths ------------------------------------------------------------------------------------------------

namespace {

// The index is built again from the records on every load and is not copied into the saved form,
// so the hash only has to be stable within one run.
uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>()(path); }

// The slot's tag is the hash's upper half; it also picks the first slot to probe, so growing needs no path.
uint32_t path_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// The id cached for a path, or 0. `paths` are the cached paths, id N at index N - 1.
uint32_t path_index_find(const Kez_Asset_Path_Index &index, const std::vector<std::string> &paths,
                         std::string_view path) {
    // Without slots the mask below would wrap around to all ones and the first probe would read
    // out of range.
    if (index.slots.empty()) return 0;
    const uint32_t tag = path_tag(path_hash(path));
    const size_t mask = index.slots.size() - 1;
    // Linear probing that wraps through the mask, which works because the slot count is a power of
    // two. The loop has no bound of its own: it ends because path_index_reserve keeps at least
    // half the slots empty.
    for (size_t at = tag & mask;; at = (at + 1) & mask) {
        const uint64_t slot = index.slots[at];
        // Zero can mark an empty slot because the lower half of a used slot is an id, and ids
        // start at 1.
        if (slot == 0) return 0;
        const uint32_t id = static_cast<uint32_t>(slot);
        // Different paths can share a tag, so the string comparison decides. The tag only spares
        // comparing strings that cannot match.
        if (static_cast<uint32_t>(slot >> 32) == tag && paths[id - 1] == path) return id;
    }
}

// Puts a packed slot into the first free place. It checks neither for a duplicate nor for room:
// the caller must have looked the path up and reserved space, or the search for a free slot might
// not end.
void path_index_place(Kez_Asset_Path_Index &index, uint64_t slot) {
    const size_t mask = index.slots.size() - 1;
    // The probe has to start where path_index_find starts, at the tag masked by the slot count, or
    // the entry would not be found again.
    size_t at = static_cast<uint32_t>(slot >> 32) & mask;
    while (index.slots[at] != 0) at = (at + 1) & mask;
    index.slots[at] = slot;
}

// Makes room for `count` paths in all, keeping at most half the slots in use.
void path_index_reserve(Kez_Asset_Path_Index &index, size_t count) {
    // The size is the smallest power of two, from 16 up, that holds twice the count: 8 paths fit
    // in 16 slots, 9 need 32. The table never shrinks.
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    if (size <= index.slots.size()) return;
    std::vector<uint64_t> old_slots(size, 0);
    // After the swap the index holds only empty slots of the new size, so each old entry is placed
    // by the new mask.
    old_slots.swap(index.slots);
    for (uint64_t slot : old_slots)
        if (slot != 0) path_index_place(index, slot);
}

// Adds the path of `id` (already cached at index id - 1); the first id added for a path keeps it.
void path_index_add(Kez_Asset_Path_Index &index, const std::vector<std::string> &paths, uint32_t id) {
    const std::string &path = paths[id - 1];
    // A second id with the same path still has its own record and cached path; only the lookup
    // from path to id keeps giving the first one.
    if (path_index_find(index, paths, path) != 0) return;
    path_index_reserve(index, index.count + 1);
    // Tag in the upper 32 bits, id in the lower: tag 5 and id 3 pack to 0x0000000500000003.
    path_index_place(index, static_cast<uint64_t>(path_tag(path_hash(path))) << 32 | id);
    index.count++;
}

std::string asset_path_db_path(const Kez_Project &project) { return project.path + "asset_path.db"; }

// Why a record cannot be stored beside `db`'s records, or null when it can.
const char *asset_path_fault(const Kez_Asset_Path_Db &db, const Kez_Asset_Path &record) {
    // The checks run from the record itself to its parent. Later code depends on them:
    // store_asset_path reads the parent's cached path without checking, and names become parts of
    // paths.
    if (record.asset_id == 0) return "it has no id";
    if (!kez_is_valid_path_component(record.name)) return "its name is not one valid path component";
    // Parent ids below the child's rule out cycles and a record being its own parent: id 7 with
    // parent 7 or 9 is refused. Parent 0 means the top level, which is why id 0 has to be refused
    // first.
    if (record.parent_asset_id >= record.asset_id) return "its parent id is not below its own";
    if (record.parent_asset_id != 0) {
        if (record.parent_asset_id > db.asset_paths.size()) return "its parent is not a folder";
        const Kez_Asset_Path &parent = db.asset_paths[record.parent_asset_id - 1];
        // The parent's slot may exist and still be blank, because the lists grow in steps;
        // asset_id 0 tells such a slot apart.
        if (parent.asset_id == 0 || !parent.name.ends_with('/')) return "its parent is not a folder";
    }
    return nullptr;
}

// Puts a checked record into its slot (which the caller made) and both caches. A parent's path is cached before its
// children's (parent ids are smaller), so a path is its parent's cached path and its own name.
void store_asset_path(Kez_Asset_Path_Db &db, Kez_Asset_Path &&record) {
    const uint32_t id = record.asset_id;
    std::string relative_path;
    if (record.parent_asset_id != 0) relative_path = db.cached_ids_to_relative_paths[record.parent_asset_id - 1];
    // Folder names end in "/", so joining needs no separator: parent path "art/" and name "tex/"
    // give "art/tex/". The name must be read here, before the record is moved into its slot.
    relative_path += record.name;
    db.asset_paths[id - 1] = std::move(record);
    db.cached_ids_to_relative_paths[id - 1] = std::move(relative_path);
    // This comes last because the index compares against the cached path at id - 1, which has to
    // be in place by now.
    path_index_add(db.cached_relative_paths_to_ids, db.cached_ids_to_relative_paths, id);
}

// The id of a cached path within the unbroken run, or 0.
uint32_t find_assigned_id(const Kez_Asset_Path_Db &db, std::string_view path) {
    // Records can be stored beyond a gap in the ids. With last_asset_id 5 and a record stored at
    // id 8, the index knows the path but this function answers 0, since only ids up to 5 count as
    // assigned.
    const uint32_t id = path_index_find(db.cached_relative_paths_to_ids, db.cached_ids_to_relative_paths, path);
    return id > db.last_asset_id ? 0 : id;
}

} // namespace

// Decodes the file into a local database, then moves the records one by one through the same
// checks as kez_project_set_asset_path, which also fills the caches. Returns false for a file that
// cannot be read, is not whole or holds a faulty record.
bool kez_project_load_asset_path_db(Kez_Project &project) {
    std::string path = asset_path_db_path(project);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return false;

    // Taken whole or not at all: a path lost from the list would put its children's files at the wrong place.
    Kez_Asset_Path_Db loaded;
    int64_t offset = file.offset;
    const bool decoded = read_text(file.buffer, offset, loaded);
    if (!kez_dv_text_is_whole(file, path, decoded,
                              [&](String_Builder &sb) { write_text(sb, loaded, "asset_path_db", 0); }))
        return false;

    Kez_Asset_Path_Db &db = project.asset_path_db;
    // The project's database is replaced only from here on, so a file that could not be read or
    // decoded leaves it as it was.
    db = Kez_Asset_Path_Db{};
    const uint32_t expected = loaded.last_asset_id;
    // Only records backed by both the list and the last id are tried. With last id 10 and 8
    // records, 8 are taken and the load then fails because 10 were expected.
    const size_t available = std::min<size_t>(expected, loaded.asset_paths.size());
    db.asset_paths.reserve(available + ASSET_PATH_CACHE_RESERVE);
    db.cached_ids_to_relative_paths.reserve(available + ASSET_PATH_CACHE_RESERVE);
    path_index_reserve(db.cached_relative_paths_to_ids, available + ASSET_PATH_CACHE_RESERVE);

    // A damaged file must not make the caches read past the list or follow a parent that is not an earlier folder.
    const char *fault = nullptr;
    size_t taken = 0;
    for (; taken < available; taken++) {
        Kez_Asset_Path &record = loaded.asset_paths[taken];
        // Position decides the id: the first record, with taken at 0, must hold id 1. All later
        // lookups use id - 1 as the index.
        if (record.asset_id != taken + 1) fault = "a record does not hold its own id";
        else fault = asset_path_fault(db, record);
        if (fault) break;
        // The slot is added only after the check, so a parent is looked up among earlier records
        // alone, and store_asset_path finds its place at id - 1.
        db.asset_paths.emplace_back();
        db.cached_ids_to_relative_paths.emplace_back();
        store_asset_path(db, std::move(record));
    }
    // On a fault the records before it stay usable in memory: if the fifth of ten is bad,
    // last_asset_id becomes 4 and the load still returns false.
    db.last_asset_id = static_cast<uint32_t>(taken);
    // The second condition catches a list longer than its last id, where all expected records were
    // taken but extra ones remain.
    if (taken < expected || loaded.asset_paths.size() != expected) {
        kez_log(Kez_Log_Level::ERROR, "% holds % asset paths where % were expected (%). Restore it from a backup",
                path, taken, expected, fault ? fault : "the list does not match its last asset id");
        return false;
    }

    if (file.dv < KEZ_DATA_VERSION) {
        // kez_project_save_asset_path_db returns at once for a database that is not dirty, so
        // without this the upgraded form would not be written.
        db.is_dirty = true;
        kez_log_file_upgrade(path, file.dv);
        return kez_project_save_asset_path_db(project);
    }
    return true;
}

bool kez_project_save_asset_path_db(Kez_Project &project) {
    Kez_Asset_Path_Db &db = project.asset_path_db;
    if (!db.is_dirty) return true;
    // The copy carries only the last id and the records up to it. The caches, blank slots and
    // records beyond a gap are left out, which matches the load's demand for exactly last_asset_id
    // records.
    Kez_Asset_Path_Db stored;
    stored.last_asset_id = db.last_asset_id;
    const size_t count = std::min<size_t>(db.last_asset_id, db.asset_paths.size());
    stored.asset_paths.assign(db.asset_paths.begin(), db.asset_paths.begin() + static_cast<ptrdiff_t>(count));
    if (!kez_write_dv(asset_path_db_path(project), stored, "asset_path_db")) return false;
    // Cleared only after a successful write, so a failed save is tried again by the next call.
    db.is_dirty = false;
    return true;
}

// Stores one record under its given id. It returns nothing when it drops a record;
// kez_project_assign_asset_path tells success by last_asset_id having moved.
void kez_project_set_asset_path(Kez_Project &project, Kez_Asset_Path asset_path) {
    Kez_Asset_Path_Db &db = project.asset_path_db;
    if (const char *fault = asset_path_fault(db, asset_path)) {
        kez_log(Kez_Log_Level::ERROR, "Dropped the path record of % (parent %): %",
                kez_asset_id_tprint(asset_path.asset_id), asset_path.parent_asset_id, fault);
        return;
    }
    const uint32_t id = asset_path.asset_id;
    if (db.asset_paths.size() < id) {
        // The result is always above the id: id 1000 gives 1024 slots, id 1024 gives 2048. Both
        // lists must get the same size, as they are indexed by the same id.
        const size_t slots = (id / ASSET_PATH_SLOT_STEP) * ASSET_PATH_SLOT_STEP + ASSET_PATH_SLOT_STEP;
        db.asset_paths.resize(slots);
        db.cached_ids_to_relative_paths.resize(slots);
    }
    if (db.asset_paths[id - 1].asset_id != 0) return;  // the first record of an id stays
    store_asset_path(db, std::move(asset_path));
    // Only the id right after the last one extends the unbroken run. With last_asset_id 5, id 6
    // makes it 6 and marks the database for saving; id 8 is kept in memory but changes neither,
    // because a save would not write it.
    if (id == db.last_asset_id + 1) {
        db.last_asset_id = id;
        db.is_dirty = true;
    }
}

// Returns the path's id and its parent's id, creating records for the path and for each ancestor
// not yet known. Stored paths are compared byte for byte, so the caller must pass the normalized
// form. An invalid path or a failed store gives zero ids.
Kez_Asset_Path_Ids kez_project_assign_asset_path(Kez_Project &project, std::string_view relative_path_norm) {
    Kez_Asset_Path_Db &db = project.asset_path_db;
    if (!kez_is_valid_relative_path(relative_path_norm)) {
        kez_log(Kez_Log_Level::ERROR, "Refused to give an asset id to the invalid path '%'", relative_path_norm);
        return {};
    }

    // The ends of the path's components: "art/tex/hero.png" ends at 4 ("art/"), 8 ("art/tex/") and 16.
    std::vector<size_t> ends;
    // The bound leaves out the last character, so a folder path's closing slash is not counted
    // twice: "art/" has the single end 4, added below the loop.
    for (size_t i = 0; i + 1 < relative_path_norm.size(); i++)
        if (relative_path_norm[i] == '/') ends.push_back(i + 1);
    ends.push_back(relative_path_norm.size());

    // Every stored path's ancestors are stored: look from the whole path upwards for the deepest one known.
    size_t known = ends.size();
    uint32_t parent_id = 0;
    // For "art/tex/hero.png" with only "art/" stored, the prefixes of 16, 8 and 4 bytes are tried
    // in turn. The loop stops with known at 1 and parent_id set to the id of "art/". If nothing is
    // stored, both end at 0.
    while (known > 0) {
        parent_id = find_assigned_id(db, relative_path_norm.substr(0, ends[known - 1]));
        if (parent_id != 0) break;
        known--;
    }
    if (known == ends.size()) return {parent_id, db.asset_paths[parent_id - 1].parent_asset_id};

    uint32_t grandparent_id = parent_id == 0 ? 0 : db.asset_paths[parent_id - 1].parent_asset_id;
    // Creates the missing components from the top down, since a record is refused unless its
    // parent is already stored. If "art/" is 3 and the last id is 10, "tex/" becomes 11 under 3,
    // "hero.png" becomes 12 under 11, and the result is {12, 11}.
    for (size_t i = known; i < ends.size(); i++) {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        const uint32_t id = db.last_asset_id + 1;
        std::string name(relative_path_norm.substr(begin, ends[i] - begin));
        kez_project_set_asset_path(project, {id, parent_id, std::move(name)});
        // kez_project_set_asset_path logs and drops a record it refuses; an unmoved last id is the
        // sign of that. Folders added in earlier rounds stay.
        if (db.last_asset_id != id) {
            assert_and_break(false, "Asset path % was not stored as %", relative_path_norm.substr(0, ends[i]), id);
            return {};
        }
        grandparent_id = parent_id;
        parent_id = id;
    }
    return {parent_id, grandparent_id};
}

// Gives 0 for an empty or unknown path. Pass is_relative_path_norm only for a path already lowered
// by utf8_to_lower_unique, because the lookup itself respects case.
uint32_t kez_project_get_asset_id(const Kez_Project &project, std::string_view relative_path,
                                  bool is_relative_path_norm) {
    if (relative_path.empty()) return 0;
    const Kez_Asset_Path_Db &db = project.asset_path_db;
    if (is_relative_path_norm)
        return path_index_find(db.cached_relative_paths_to_ids, db.cached_ids_to_relative_paths, relative_path);
    return path_index_find(db.cached_relative_paths_to_ids, db.cached_ids_to_relative_paths,
                           utf8_to_lower_unique(relative_path));
}

// The view points into the cached paths, so it must not be kept across a call that can add paths
// or load the database again. An id beyond the unbroken run gives an empty view even if a record
// is stored there.
std::string_view kez_project_get_relative_path(const Kez_Project &project, uint32_t asset_id) {
    const Kez_Asset_Path_Db &db = project.asset_path_db;
    if (asset_id == 0 || asset_id > db.last_asset_id) return {};
    return db.cached_ids_to_relative_paths[asset_id - 1];
}

// The pointer can lead to a blank record, recognizable by asset_id 0, and it becomes invalid when
// the list grows.
Kez_Asset_Path *kez_project_get_asset_path(Kez_Project &project, uint32_t asset_id) {
    std::vector<Kez_Asset_Path> &slots = project.asset_path_db.asset_paths;
    if (asset_id == 0 || asset_id > slots.size()) return nullptr;
    return &slots[asset_id - 1];
}

// Zero stands both for an asset at the top level and for an id without a record.
uint32_t kez_project_get_parent_asset_id(const Kez_Project &project, uint32_t asset_id) {
    const std::vector<Kez_Asset_Path> &slots = project.asset_path_db.asset_paths;
    if (asset_id == 0 || asset_id > slots.size()) return 0;
    return slots[asset_id - 1].parent_asset_id;
}

bool kez_project_is_asset_directory(const Kez_Project &project, uint32_t asset_id) {
    const std::vector<Kez_Asset_Path> &slots = project.asset_path_db.asset_paths;
    if (asset_id == 0 || asset_id > slots.size()) return false;
    return slots[asset_id - 1].name.ends_with('/');
}

bool kez_project_is_asset_file(const Kez_Project &project, uint32_t asset_id) {
    const std::vector<Kez_Asset_Path> &slots = project.asset_path_db.asset_paths;
    // An id without a slot counts as a file, as does a blank slot, whose name is empty. The
    // directory test gives false in both cases, so the two functions are always opposites.
    if (asset_id == 0 || asset_id > slots.size()) return true;
    return !slots[asset_id - 1].name.ends_with('/');
}

bool kez_is_asset_path_directory(std::string_view path) { return path.empty() || path.ends_with('/'); }

namespace {

// The asset and its ancestors, leaf first. Parent ids are always below their child's, so the walk ends.
std::vector<uint32_t> asset_ancestry(const Kez_Project &project, uint32_t asset_id) {
    std::vector<uint32_t> chain;
    while (asset_id != 0) {
        // With "art/" as 3, "tex/" as 11 and "hero.png" as 12, asset 12 gives {12, 11, 3}. An id
        // without a record gives a chain of just itself.
        chain.push_back(asset_id);
        const uint32_t parent_id = kez_project_get_parent_asset_id(project, asset_id);
        if (parent_id >= asset_id) break;
        asset_id = parent_id;
    }
    return chain;
}

} // namespace

// Joins the names of the stored records, root first, and does not use the path cache. So it also
// works for a record beyond the unbroken run, for which kez_project_get_relative_path gives
// nothing.
void build_relative_path_recursive(String_Builder &sb, const Kez_Project &project, uint32_t asset_id) {
    const std::vector<Kez_Asset_Path> &slots = project.asset_path_db.asset_paths;
    assert_and_break(asset_id != 0 && asset_id <= slots.size(), "Asset % has no path record", asset_id);
    std::vector<uint32_t> chain = asset_ancestry(project, asset_id);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (*it <= slots.size()) sb.append(slots[*it - 1].name);
}

std::string kez_project_build_relative_path_norm_alloc(const Kez_Project &project, uint32_t asset_id) {
    if (asset_id == 0) return {};
    String_Builder sb;
    build_relative_path_recursive(sb, project, asset_id);
    return sb.take();
}

std::string kez_asset_id_tprint(uint32_t asset_id) {
    if (asset_id == 0) return "[asset:unknown]";
    return tprint("[asset:%]", asset_id);
}

// ---- asset databases --------------------------------------------------------------------------------------------

Kez_Asset *kez_asset_db_add(Kez_Asset_Db &asset_db, Kez_Asset asset) {
    if (asset.id == 0) {
        assert_and_break(false, "An asset without id cannot enter the asset database");
        return nullptr;
    }
    const uint32_t id = asset.id;
    // An asset already stored under this id is replaced whole. An unordered_map keeps its elements
    // in place when it grows, so the returned pointer stays good until the entry is removed or the
    // table is cleared.
    return &asset_db.assets.insert_or_assign(id, std::move(asset)).first->second;
}

Kez_Asset *kez_asset_db_get(Kez_Asset_Db &asset_db, uint32_t asset_id) {
    auto it = asset_db.assets.find(asset_id);
    return it == asset_db.assets.end() ? nullptr : &it->second;
}

void kez_branch_deinit_asset_db(Kez_Branch &branch) {
    // Swapping with a fresh table also frees the buckets, which clear() need not do, and lets
    // has_no_storage see the table as new. The built_from_head_cl_id beside it is not reset.
    std::unordered_map<uint32_t, Kez_Asset>().swap(branch.asset_db.assets);
}

// Appends a committed changelist's names and revisions to the assets it touches. Changelists must
// be applied in ascending order and once each: nothing here looks for an entry already added, and
// the lookups by changelist depend on the ascending order of both lists.
void kez_asset_db_update_from_cl(Kez_Asset_Db &asset_db, const Kez_Changelist &cl) {
    assert_and_break(cl.state == Kez_Changelist_State::COMMITTED && cl.id >= asset_db.built_from_head_cl_id,
                     "Applying changelist % (%) to an asset database built from %", cl.id, cl.state,
                     asset_db.built_from_head_cl_id);
    const Kez_Changelist_Revision &revision = cl.committed_revision;
    // Renames go first because they create the entry of a new asset; the changes below expect the
    // entry to exist.
    for (const Kez_Asset_Rename &rename : revision.renames) {
        // The name becomes a component of paths that files are written to: it must be one component.
        if (!kez_is_valid_path_component(rename.true_name)) {
            kez_log(Kez_Log_Level::ERROR, "Skipped the rename of % in % to the invalid name '%'",
                    kez_asset_id_tprint(rename.asset_id), kez_shelf_id_tprint(cl.id, 0), rename.true_name);
            continue;
        }
        Kez_Asset *asset = kez_asset_db_get(asset_db, rename.asset_id);
        if (!asset) {
            Kez_Asset fresh;
            fresh.id = rename.asset_id;
            asset = kez_asset_db_add(asset_db, std::move(fresh));
            if (!asset) continue;
        }
        asset->names.push_back({cl.id, rename.true_name});
    }
    for (const Kez_Asset_Change &change : revision.changes) {
        Kez_Asset *asset = kez_asset_db_get(asset_db, change.asset_id);
        if (!asset) {
            assert_and_break(false, "Changelist % changes % which has no record", cl.id,
                             kez_asset_id_tprint(change.asset_id));
            continue;
        }
        Kez_Asset_Revision asset_revision;
        asset_revision.cl_id = cl.id;
        asset_revision.cl_revision = revision.revision;
        asset_revision.size = change.size;
        asset_revision.checksum = change.checksum;
        asset_revision.change_type = change.type;
        asset_revision.content = change.content;
        asset->revisions.push_back(asset_revision);
    }
    // Moves forward even if single entries were skipped above, so this changelist is not replayed
    // at the next load.
    asset_db.built_from_head_cl_id = cl.id;
}

namespace {

// Applies the branch's commits newer than the database, found by walking the commit chain back from the head; a
// changelist that cannot be had ends the replay.
void replay_commit_chain(Kez_Branch &branch, Kez_Project &project) {
    Kez_Asset_Db &db = branch.asset_db;
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    std::vector<uint32_t> newer;
    uint32_t cl_id = branch.info.head_cl_id;
    // With head 20, whose predecessors are 15 and 9, and a table built up to 9, this collects {20,
    // 15}; the second loop then applies 15 before 20.
    while (cl_id != 0 && cl_id <= entries.size() && cl_id > db.built_from_head_cl_id) {
        newer.push_back(cl_id);
        const uint32_t previous = entries[cl_id - 1].prev_committed_cl_id;
        if (previous >= cl_id) break;  // a damaged chain that does not go back would never end
        cl_id = previous;
    }
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
        const Kez_Changelist *cl = kez_project_get_cl(project, *it);
        // Stopping at the gap leaves built_from_head_cl_id at the last changelist applied, so a
        // later load still sees the table as behind.
        if (!cl) break;
        kez_asset_db_update_from_cl(db, *cl);
    }
}

} // namespace

// Loads the branch's table, or rebuilds it from changelists when it is damaged or lost, then
// replays commits made after the table was last saved. The branch's info and data must be set
// before the call, since the head and root ids steer every choice here.
void kez_branch_init_asset_db(Kez_Branch &branch, Kez_Project &project, std::string_view branch_path) {
    Kez_Asset_Db &db = branch.asset_db;
    std::string path = tprint("%asset.db", branch_path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    // A server's branch with commits always has its table on disk: a lost one is rebuilt as a damaged one is.
    const bool lost = !file.success && app->mode == Kez_Mode::SERVER && branch.info.head_cl_id != 0 &&
                      branch.data.root_cl_id == 0 && !durable_file::exists(path);
    if (!file.success && !lost) {
        if (has_no_storage(db.assets)) db.assets.reserve(ASSET_TABLE_DEFAULT_SLOTS);
        return;
    }

    int64_t offset = file.offset;
    bool parsed = read_text(file.buffer, offset, db);
    std::vector<Kez_Asset> assets;
    // The file holds the database's header and then its assets, in the order kez_asset_db_save
    // writes them. The read stands before "&& parsed" so that it runs even when the first one
    // failed.
    parsed = read_text<true>(file.buffer, offset, assets) && parsed;
    const bool damaged = lost || !kez_dv_text_is_whole(file, path, parsed, [&](String_Builder &sb) {
        write_text(sb, db, "asset_db", 0);
        write_text<true>(sb, assets, "assets", 0);
    });
    if (damaged) {
        // Every asset's history is in the branch's changelists: the table is built again from them, not from what
        // could be read of it.
        kez_log(Kez_Log_Level::WARN, "Rebuilding % from the changelists", path);
        // The reset discards half-read values, above all built_from_head_cl_id, so the replay
        // below starts from the beginning of the chain.
        db = Kez_Asset_Db{};
        assets.clear();
        parsed = true;
    }
    if (has_no_storage(db.assets))
        db.assets.reserve(assets.size() / ASSET_TABLE_SLOT_STEP * ASSET_TABLE_SLOT_STEP + ASSET_TABLE_SLOT_STEP);

    // Before data version 9 a server kept the shelf's id on names of a shelf committed later as a new changelist;
    // the name holds from the changelist the shelf became.
    const bool remap_names = !damaged && app->mode == Kez_Mode::SERVER && file.dv <= 8;
    if (remap_names) assert_and_break(file.dv == 8, "% has data version %, read as data version 8", path, file.dv);
    for (Kez_Asset &asset : assets) {
        if (remap_names) {
            for (Kez_Asset_Name &name : asset.names) {
                // A name recorded under shelf 40 that was committed later as changelist 55 gets
                // cl_id 55. Left at 40, it would appear to hold before the commit that introduced
                // it.
                const Kez_Changelist *cl = kez_project_get_cl(project, name.cl_id);
                if (cl && cl->state == Kez_Changelist_State::COMMITTED_LATER && cl->linked_id != 0)
                    name.cl_id = cl->linked_id;
            }
        }
        kez_asset_db_add(db, std::move(asset));
    }
    if (!parsed) kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);

    // A branch made from a root is built again from it by kez_branch_init, which finds the table empty.
    const bool from_root = damaged && branch.data.root_cl_id != 0;
    const bool behind = !from_root && db.built_from_head_cl_id < branch.info.head_cl_id;
    // An older file is brought up to the head before it is saved, so one write both upgrades it
    // and catches it up.
    if (file.dv < KEZ_DATA_VERSION && !damaged) {
        kez_log_file_upgrade(path, file.dv);
        if (behind) replay_commit_chain(branch, project);
        kez_asset_db_save(db, branch_path);
    } else if (behind) {
        replay_commit_chain(branch, project);
        if (!lost) kez_asset_db_save(db, branch_path);  // a lost table is kept in memory, as a branch without one is
    }
    if (damaged && !from_root)
        kez_log(Kez_Log_Level::INFO, "Rebuilt % from the changelists: % assets up to changelist %", path,
                db.assets.size(), db.built_from_head_cl_id);
}

bool kez_asset_db_save(const Kez_Asset_Db &asset_db, std::string_view branch_path) {
    std::vector<Kez_Asset> assets;
    assets.reserve(asset_db.assets.size());
    for (const auto &[id, asset] : asset_db.assets) assets.push_back(asset);
    // The table's iteration order is unspecified; sorting by id makes the written order depend on
    // the content alone.
    std::sort(assets.begin(), assets.end(), [](const Kez_Asset &a, const Kez_Asset &b) { return a.id < b.id; });
    if (!kez_create_directory_recursive(branch_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", branch_path);
        return false;
    }
    return kez_write_dv_text(tprint("%asset.db", branch_path), [&](String_Builder &sb) {
        write_text(sb, asset_db, "asset_db", 0);
        write_text<true>(sb, assets, "assets", 0);
    });
}

// Fills the table of a branch made from a root changelist with the source branch's state at that
// root. It returns true without work for a branch that has no root or is already loaded.
bool kez_project_build_asset_db_for_branch(Kez_Project &project, Kez_Branch &branch) {
    const uint32_t root_cl_id = branch.data.root_cl_id;
    if (root_cl_id == 0 || branch.load_state == Kez_Branch_Load_State::LOADED) return true;

    const Kez_Changelist *root = kez_project_get_cl(project, root_cl_id);
    if (!root) return false;
    const uint32_t source_id = root->branch_id;
    Kez_Branch *source = kez_project_get_branch(project, source_id);
    if (!source) {
        assert_and_break(false, "Root changelist % of % names branch %, which does not exist", root_cl_id,
                         branch.data.name, source_id);
        return false;
    }
    // A source branch exists before its changelists, so its own root is older than ours; anything else is a cycle
    // in damaged data that would never end.
    if (source == &branch || (source->data.root_cl_id != 0 && source->data.root_cl_id >= root_cl_id)) {
        assert_and_break(false, "Branch % cannot be built from root % of branch %", branch.data.name, root_cl_id,
                         source->data.name);
        return false;
    }
    // Loading the source can lead back here when the source has a root of its own. The check above
    // makes the root ids fall at each step, so the chain of branches ends.
    kez_branch_init(*source, project, kez_project_get_branch_path_talloc(project, source_id));
    if (source->load_state != Kez_Branch_Load_State::LOADED) {
        assert_and_break(false, "Source branch % of % did not load", source->data.name, branch.data.name);
        return false;
    }

    kez_log(Kez_Log_Level::INFO, "Building asset database for branch % from it's root {%:%}", branch.data.name,
            source->data.name, kez_cl_id_tprint(root_cl_id));
    const double start = monotonic_seconds();
    Kez_Asset_Db &db = branch.asset_db;
    if (has_no_storage(db.assets)) db.assets.reserve(source->asset_db.assets.size());
    for (const auto &[id, asset] : source->asset_db.assets) {
        auto at_root = [&](const auto &item) { return item.cl_id <= root_cl_id; };
        // Both lists ascend by changelist, so the part up to the root is a prefix. With root 30
        // and revisions from 10, 25 and 40, the first two are copied.
        const auto revisions_end = std::find_if_not(asset.revisions.begin(), asset.revisions.end(), at_root);
        // The asset got its first revision after the root, so it does not exist in this branch.
        if (revisions_end == asset.revisions.begin()) continue;
        const auto names_end = std::find_if_not(asset.names.begin(), asset.names.end(), at_root);
        assert_and_break(names_end != asset.names.begin(), "% had a revision but no name at %",
                         kez_asset_id_tprint(id), kez_cl_id_tprint(root_cl_id));
        Kez_Asset copy;
        copy.id = asset.id;
        copy.names.assign(asset.names.begin(), names_end);
        copy.revisions.assign(asset.revisions.begin(), revisions_end);
        kez_asset_db_add(db, std::move(copy));
    }
    // Marks the copied state as the starting point, so a replay applies only commits newer than
    // the root.
    db.built_from_head_cl_id = root_cl_id;
    kez_asset_db_save(db, kez_project_get_branch_path_talloc(project, branch.data.id));
    kez_log(Kez_Log_Level::INFO, "Building asset database for branch % took %", branch.data.name,
            kez_time_high_precision_tprint(monotonic_seconds() - start));
    return true;
}

// ---- asset queries ----------------------------------------------------------------------------------------------

const Kez_Asset_Revision *kez_asset_get_revision(const Kez_Asset &asset, uint32_t rev) {
    if (asset.revisions.empty()) return nullptr;
    // Revision numbers start at 1, which leaves 0 free to mean the latest.
    if (rev == 0) return &asset.revisions.back();
    if (rev > asset.revisions.size()) {
        assert_and_break(false, "% has no revision %", kez_asset_id_tprint(asset.id), rev);
        return nullptr;
    }
    return &asset.revisions[rev - 1];
}

// Finds the newest revision made at or before the changelist, together with its number counted
// from 1. For revisions from 10, 25 and 40, changelist 30 gives the one from 25 as number 2, and
// changelist 5 gives nothing. Unlike in the name lookup below, 0 does not mean the latest.
Kez_Asset_Revision_Found kez_asset_get_revision_for_cl(const Kez_Asset &asset, uint32_t cl_id) {
    if (cl_id == 0) return {};
    for (size_t i = asset.revisions.size(); i > 0; i--)
        if (asset.revisions[i - 1].cl_id <= cl_id) return {&asset.revisions[i - 1], static_cast<uint32_t>(i)};
    return {};
}

// Names are searched from the newest back: with names set at 10 and 25, changelist 20 gives the
// first one. The view points into the asset, so it holds only while the asset's names are
// unchanged.
std::string_view kez_asset_get_true_name_no_alloc(const Kez_Asset &asset, uint32_t cl_id) {
    if (asset.names.empty()) {
        assert_and_break(false, "% has no name", kez_asset_id_tprint(asset.id));
        return {};
    }
    if (cl_id == 0) return asset.names.back().true_name;
    for (auto it = asset.names.rbegin(); it != asset.names.rend(); ++it)
        if (it->cl_id <= cl_id) return it->true_name;
    assert_and_break(false, "% has no name at %", kez_asset_id_tprint(asset.id), kez_cl_id_tprint(cl_id));
    return {};
}

namespace {

// Appends the true name of one path component as of the changelist or shelf.
bool append_true_name(uint32_t asset_id, Kez_Project &project, Kez_Branch &branch, uint32_t cl_id,
                      uint32_t cl_revision, String_Builder &sb) {
    Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    if (!cl) {
        kez_log(Kez_Log_Level::ERROR, "Failed to get true name for % in %, which should never happen",
                kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(cl_id, cl_revision));
        return false;
    }
    // A committed changelist takes its names from the branch's table, unless an earlier shelved
    // revision of it is asked for. If the table yields an empty name, the revision's own renames
    // are tried below.
    if (cl->state == Kez_Changelist_State::COMMITTED &&
        (cl_revision == 0 || cl_revision == cl->committed_revision.revision)) {
        const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, asset_id);
        if (!asset) {
            kez_log(Kez_Log_Level::ERROR, "Failed to get true name for % in committed %, which should never happen",
                    kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(cl_id, cl_revision));
            return false;
        }
        std::string_view name = kez_asset_get_true_name_no_alloc(*asset, cl_id);
        if (!name.empty()) {
            sb.append(name);
            return true;
        }
    }

    const Kez_Changelist_Revision *revision =
        kez_project_get_cl_revision(project, *cl, cl_revision != 0 ? cl_revision : cl->num_revisions);
    if (!revision) {
        kez_log(Kez_Log_Level::ERROR, "Failed to get true name for % in shelf %, which should never happen",
                kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(cl_id, cl_revision));
        return false;
    }
    // The shelf's own rename wins over the table, because the table holds only committed names.
    // Without a usable rename, the name falls back to the one in the table.
    auto rename = std::find_if(revision->renames.begin(), revision->renames.end(),
                               [&](const Kez_Asset_Rename &r) { return r.asset_id == asset_id; });
    // A shelf's name becomes a component of a path that gets written to: only one valid component is taken.
    if (rename != revision->renames.end() && kez_is_valid_path_component(rename->true_name)) {
        sb.append(rename->true_name);
        return true;
    }
    const Kez_Asset *asset = kez_asset_db_get(branch.asset_db, asset_id);
    if (!asset) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to get true name for % for shelf % which isn't in the asset db, which should never happen",
                kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(cl_id, cl_revision));
        return false;
    }
    std::string_view name = kez_asset_get_true_name_no_alloc(*asset, cl_id);
    if (name.empty()) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to get true name for % for shelf % in the asset db, which should never happen",
                kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(cl_id, cl_revision));
        return false;
    }
    sb.append(name);
    return true;
}

} // namespace

// Appends the asset's path with its true names as of a changelist or shelf; cl_id 0 means the
// branch's head. On failure, components found so far may already be in the builder, so the caller
// must discard its content.
bool build_path(uint32_t asset_id, Kez_Project &project, Kez_Branch &branch, uint32_t cl_id, uint32_t cl_revision,
                String_Builder &sb) {
    if (cl_id == 0) cl_id = branch.info.head_cl_id;
    if (cl_id == 0) return false;
    if (asset_id == 0) {
        kez_log(Kez_Log_Level::ERROR, "Trying to build path for asset without id. This should never happen.");
        return false;
    }
    if (branch.load_state != Kez_Branch_Load_State::LOADED) {
        kez_branch_init(branch, project, kez_project_get_branch_path_talloc(project, branch.data.id));
        assert_and_break(branch.load_state == Kez_Branch_Load_State::LOADED, "Branch % did not load", branch.data.name);
    }
    // Root first: each folder's name carries its own "/".
    std::vector<uint32_t> chain = asset_ancestry(project, asset_id);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (!append_true_name(*it, project, branch, cl_id, cl_revision, sb)) return false;
    return true;
}

std::string kez_build_true_relative_path_talloc(uint32_t asset_id, Kez_Project &project, Kez_Branch &branch,
                                                uint32_t cl_id, uint32_t cl_revision) {
    String_Builder sb;
    // A partly built path is dropped here, so an empty string is the sign of failure.
    if (!build_path(asset_id, project, branch, cl_id, cl_revision, sb)) return {};
    return sb.take();
}
