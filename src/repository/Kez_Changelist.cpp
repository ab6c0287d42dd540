// Changelists: the printers of ids and states, the changelist database with its commit chains, and the changelist
// and revision files with their lazy loading (see Kez_Changelist.h).
#include "Kez_Changelist.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "File_Journal/File_Journal.h"
#include "Kez_App.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Utils.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

constexpr int64_t CL_ID_QUEUE_RESERVE = 512;

bool is_server() { return app->mode == Kez_Mode::SERVER; }

// The folder of a file path: everything up to and including its last '/'.
std::string_view folder_of(std::string_view file_path) {
    size_t slash = file_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : file_path.substr(0, slash + 1);
}

} // namespace

// ---- printers ---------------------------------------------------------------------------------------------------

std::string kez_cl_id_tprint(uint32_t cl_id) {
    std::string digits = std::to_string(cl_id);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); i++) {
        out.push_back(digits[i]);
        size_t left = digits.size() - 1 - i;
        if (left > 0 && left % 3 == 0) out.push_back('.');
    }
    return out;
}

std::string kez_shelf_id_tprint(uint32_t cl_id, uint32_t cl_revision) {
    if (cl_revision == 0) return tprint("[cl:%]", kez_cl_id_tprint(cl_id));
    return tprint("[cl:%#%]", kez_cl_id_tprint(cl_id), cl_revision);
}

std::string kez_shelf_id_tprint(Kez_Shelf_Id shelf_id) {
    return kez_shelf_id_tprint(shelf_id.cl_id, shelf_id.cl_revision);
}

std::string kez_cl_state_tprint(const Kez_Changelist &cl) {
    switch (cl.state) {
    case Kez_Changelist_State::SHELVED: return "Shelved";
    case Kez_Changelist_State::COMMITTED:
        if (cl.linked_id == 0) return "Committed";
        return tprint("Committed (working shelf %)", kez_cl_id_tprint(cl.linked_id));
    case Kez_Changelist_State::COMMITTED_LATER:
        if (cl.linked_id == 0) return "Shelved (committed later)";
        return tprint("Shelved (committed as %)", kez_cl_id_tprint(cl.linked_id));
    case Kez_Changelist_State::DELETED: return "Deleted";
    case Kez_Changelist_State::CREATED:
    default: return "Created";
    }
}

std::string_view kez_stable_state_tprint(Kez_Stable_State stable_state) {
    switch (stable_state) {
    case Kez_Stable_State::UNSTABLE: return "unstable";
    case Kez_Stable_State::STABLE: return "stable";
    case Kez_Stable_State::UNKNOWN:
    default: return "unknown";
    }
}

std::string_view kez_content_type_tprint(Kez_Content_Type content) {
    switch (content) {
    case Kez_Content_Type::BINARY: return "Binary";
    case Kez_Content_Type::TEXT: return "Text";
    case Kez_Content_Type::UNKNOWN:
    default: return "Unknown";
    }
}

// ---- changelist database ----------------------------------------------------------------------------------------

Kez_Changelist_Entry *kez_project_get_cl_entry(Kez_Project &project, uint32_t cl_id) {
    std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    if (cl_id == 0 || cl_id > entries.size()) return nullptr;
    return &entries[cl_id - 1];
}

void kez_project_add_cl_entry(Kez_Project &project, const Kez_Changelist_Entry &entry) {
    Kez_Changelist_Db &db = project.cl_db;
    const uint64_t count = db.cl_entries.size();
    if (entry.cl_id <= count) {
        assert_and_break(false, "Changelist entry % does not lie past the last entry %", entry.cl_id, count);
        return;
    }
    if (entry.cl_id == count + 1) {
        db.last_synced_cl_id = entry.cl_id;
    } else {
        for (uint64_t id = count + 1; id < entry.cl_id; id++) {
            Kez_Changelist_Entry filler;
            filler.cl_id = static_cast<uint32_t>(id);
            db.cl_entries.push_back(filler);
        }
    }
    db.cl_entries.push_back(entry);
}

bool kez_project_add_cl_entries(Kez_Project &project, std::span<const Kez_Changelist_Entry> entries) {
    Kez_Changelist_Db &db = project.cl_db;
    std::vector<Kez_Changelist_Entry> &list = db.cl_entries;

    // The local entries above the last one the server sent are guesses that this batch replaces.
    size_t kept = list.size();
    while (kept > 0 && list[kept - 1].cl_id > db.last_synced_cl_id) kept--;

    // Appending a batch that does not continue the list would break "entry N at index N - 1" for every later lookup.
    const uint64_t next_id = static_cast<uint64_t>(kept) + 1;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].cl_id != next_id + i) {
            kez_log(Kez_Log_Level::ERROR,
                    "Refused % changelist entries starting at %: entry % was expected at position %", entries.size(),
                    entries.front().cl_id, next_id + i, i + 1);
            return false;
        }
    }

    if (kept < list.size()) {
        kez_log(Kez_Log_Level::DEBUG, "Clearing cl entries up to % (% entries)", db.last_synced_cl_id,
                static_cast<int64_t>(list.back().cl_id) - static_cast<int64_t>(db.last_synced_cl_id));
        list.resize(kept);
    }
    list.insert(list.end(), entries.begin(), entries.end());
    if (!list.empty()) db.last_synced_cl_id = list.back().cl_id;
    return true;
}

Kez_Changelist *kez_project_create_cl(Kez_Project &project, const Kez_Branch &branch, uint32_t user_id) {
    Kez_Changelist_Db &db = project.cl_db;
    const uint32_t id = static_cast<uint32_t>(db.cl_entries.size() + 1);
    const uint32_t last_synced_cl_id = db.last_synced_cl_id;

    Kez_Changelist_Entry entry;
    entry.cl_id = id;
    entry.branch_id = branch.data.id;
    entry.owner_id = user_id;
    kez_project_add_cl_entry(project, entry);
    if (!kez_project_save_cl_db(project)) {
        // cl.db never learnt of the id: handing it out now would hand it out again after a restart.
        db.cl_entries.pop_back();
        db.last_synced_cl_id = last_synced_cl_id;
        return nullptr;
    }

    Kez_Changelist cl;
    cl.id = id;
    cl.branch_id = branch.data.id;
    cl.owner = user_id;
    return &db.cls_loaded.insert_or_assign(id, std::move(cl)).first->second;
}

void kez_project_set_cl_committed(Kez_Project &project, const Kez_Changelist &cl) {
    Kez_Changelist_Db &db = project.cl_db;
    const uint32_t cl_id = cl.id;

    Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
    assert_and_break(entry, "Committed changelist % has no entry", cl_id);
    assert_and_break(db.head_cl_id < cl_id, "Committed changelist % is not past the project head %", cl_id,
                     db.head_cl_id);

    if (entry) {
        entry->owner_id = cl.owner;
        const Kez_Changelist_Entry *head = db.head_cl_id ? kez_project_get_cl_entry(project, db.head_cl_id) : nullptr;
        Kez_Branch *branch = kez_project_get_branch(project, entry->branch_id);
        assert_and_break(branch, "Committed changelist % names branch %, which does not exist", cl_id,
                         entry->branch_id);
        if (branch) {
            assert_and_break(branch->info.head_cl_id < cl_id, "Committed changelist % is not past the head % of %",
                             cl_id, branch->info.head_cl_id, branch->data.name);
        }

        // Without a branch the commit still counts as one: a chain of its own, number 1.
        entry->prev_committed_cl_id = 0;
        entry->commit_id = 1;
        if (head) {
            entry->project_prev_committed_cl_id = head->cl_id;
            entry->project_commit_id = head->project_commit_id + 1;
            // A branch without a commit of its own has its root as head: the link into the branch it came from.
            const Kez_Changelist_Entry *previous =
                branch ? kez_project_get_cl_entry(project, branch->info.head_cl_id) : nullptr;
            if (previous) {
                entry->prev_committed_cl_id = previous->cl_id;
                entry->commit_id = previous->commit_id + 1;
            }
        } else {
            entry->project_prev_committed_cl_id = 0;
            entry->project_commit_id = 1;
        }
        if (branch) branch->info.head_cl_id = cl_id;
    }

    for (const Kez_Merge &merge : cl.committed_revision.merges) {
        const Kez_Changelist_Entry *merged = kez_project_get_cl_entry(project, merge.cl_id);
        if (!merged) continue;
        Kez_Branch *merged_branch = kez_project_get_branch(project, merged->branch_id);
        if (!merged_branch) {
            assert_and_break(false, "Merged changelist % names branch %, which does not exist", merge.cl_id,
                             merged->branch_id);
            continue;
        }
        if (merged_branch->info.merged_to_cl_id >= cl_id) continue;
        merged_branch->info.merged_to_cl_id = cl_id;
        kez_branch_save(*merged_branch, kez_project_get_branch_path_talloc(project, merged_branch->data.id));
    }

    db.head_cl_id = cl_id;
    db.cl_ids_need_rebuild_content_flags.push(cl_id);
}

void kez_project_update_linked_cl(Kez_Project &project, const Kez_Changelist &cl) {
    if (cl.state != Kez_Changelist_State::COMMITTED || cl.linked_id == 0) return;
    // Copied first: `cl` may be a record of the table that the fetch below changes.
    const uint32_t id = cl.id;
    const uint32_t linked_id = cl.linked_id;
    const uint32_t branch_id = cl.branch_id;
    const uint32_t owner = cl.owner;
    const Timestamp128 commit_time = cl.commit_time;

    Kez_Changelist *shelf = kez_project_get_cl(project, linked_id);
    if (!shelf) {
        Kez_Changelist fresh;
        fresh.id = linked_id;
        fresh.branch_id = branch_id;
        fresh.owner = owner;
        shelf = &project.cl_db.cls_loaded.insert_or_assign(linked_id, std::move(fresh)).first->second;
    }
    shelf->state = Kez_Changelist_State::COMMITTED_LATER;
    shelf->linked_id = id;
    shelf->committed_revision = Kez_Changelist_Revision{};
    shelf->commit_time = commit_time;
    kez_project_save_cl(project, *shelf);
}

Kez_Changelist *kez_project_get_previous_committed_cl(Kez_Project &project, uint32_t cl_id) {
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
    if (!entry || entry->prev_committed_cl_id == 0) return nullptr;
    return kez_project_get_cl(project, entry->prev_committed_cl_id);
}

Kez_Changelist *kez_project_add_cl(Kez_Project &project, const Kez_Changelist &cl) {
    return &project.cl_db.cls_loaded.insert_or_assign(cl.id, cl).first->second;
}

bool kez_changelist_can_shelve(const Kez_Changelist &cl) {
    return cl.transient_state == Kez_Changelist_Transient_State::IDLE &&
           (cl.state == Kez_Changelist_State::CREATED || cl.state == Kez_Changelist_State::SHELVED);
}

bool kez_changelist_can_commit(const Kez_Changelist &cl) {
    return cl.state == Kez_Changelist_State::SHELVED && cl.transient_state == Kez_Changelist_Transient_State::IDLE;
}

bool kez_project_save_cl_db(Kez_Project &project) { return kez_write_dv(project.path + "cl.db", project.cl_db); }

namespace {

// A server brings every changelist and revision file to the current version together with cl.db, so that no older
// file is left behind for a later reader.
void upgrade_changelist_files(Kez_Project &project, uint32_t from_dv) {
    const size_t count = project.cl_db.cl_entries.size();
    for (size_t i = 1; i <= count; i++) {
        const uint32_t cl_id = static_cast<uint32_t>(i);
        Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
        if (!cl) continue;
        for (uint32_t revision = 1; revision <= cl->num_revisions; revision++)
            kez_project_get_cl_revision(project, *cl, revision);
        if (cl->state == Kez_Changelist_State::COMMITTED) {
            std::string path = kez_project_get_cl_revision_path_talloc(project, cl_id,
                                                                       cl->committed_revision.revision, "cl_revision");
            kez_log_file_upgrade(path, from_dv);
            kez_project_save_cl_revision(project, *cl, cl->committed_revision);
        }
    }
}

// A client's cached revisions of the older version are removed, so that they are fetched again when needed.
void purge_cached_revisions_for_upgrade(Kez_Project &project) {
    int64_t total = 0;
    const size_t count = project.cl_db.cl_entries.size();
    for (size_t i = 1; i <= count; i++) {
        const uint32_t cl_id = static_cast<uint32_t>(i);
        const Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
        if (!cl) continue;
        for (uint32_t revision = 1; revision <= cl->num_revisions; revision++) {
            kez_project_free_manifest_if_loaded(project, cl_id, revision);
            Kez_Deleted_Revision deleted = kez_project_delete_cl_revision(project, cl_id, revision, nullptr, {});
            if (!deleted.found) continue;
            kez_log(Kez_Log_Level::INFO, "Purged cached % during upgrade (%)", kez_shelf_id_tprint(cl_id, revision),
                    kez_size_tprint(deleted.bytes));
            total += deleted.bytes;
        }
    }
    if (total > 0)
        kez_log(Kez_Log_Level::INFO, "Purged a total of % from cached changelist revisions", kez_size_tprint(total));
}

// A server brings a revision's manifest to the current version before the revision itself.
void upgrade_revision_manifest(Kez_Project &project, const Kez_Changelist &cl, uint32_t revision) {
    kez_project_load_manifest(project, cl.id, revision);
}

// Whether the entries of a decoded cl.db hold together: ids dense from 1, every link to the previous commit pointing
// back (a commit always takes a new id). The binary form has no check of its own, so bytes overwritten
// in a fixed-width field still decode; this finds most of them. Logs the damage at the entry's offset otherwise.
bool entries_hold_together(const Kez_Changelist_Db &db, std::string_view path) {
    const std::vector<Kez_Changelist_Entry> &entries = db.cl_entries;
    std::vector<uint8_t> one;
    write_binary(one, Kez_Changelist_Entry{});
    // The header, head_cl_id and the count come before the first entry; every entry has the same size.
    const int64_t first = 7 + 4 + 8;
    for (size_t i = 0; i < entries.size(); i++) {
        const Kez_Changelist_Entry &entry = entries[i];
        const uint32_t id = static_cast<uint32_t>(i + 1);
        if (entry.cl_id == id && entry.prev_committed_cl_id < id && entry.project_prev_committed_cl_id < id) continue;
        kez_log_damaged_file(path, first + static_cast<int64_t>(i * one.size()),
                             tprint("the entry of changelist % does not hold together", id));
        return false;
    }
    return true;
}

} // namespace

bool kez_project_load_cl_db(Kez_Project &project) {
    std::string path = project.path + "cl.db";
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return false;

    Kez_Changelist_Db &db = project.cl_db;
    db.cl_ids_need_query.init(CL_ID_QUEUE_RESERVE);
    db.cl_ids_need_sync.init(CL_ID_QUEUE_RESERVE);
    db.cl_ids_need_rebuild_content_flags.init(CL_ID_QUEUE_RESERVE);
    db.head_cl_id = 0;
    db.cl_entries.clear();
    db.last_synced_cl_id = 0;

    // An emptied or cut file would read as a shorter history while every changelist folder is still there.
    if (!kez_dv_header_is_valid(file, path)) return false;
    if (file.dv >= KEZ_DATA_VERSION) return kez_read_dv_binary_whole(file, path, db) && entries_hold_together(db, path);

    assert_and_break(file.dv == 8, "% has data version %, read as data version 8", path, file.dv);
    Kez_Changelist_Db__dv8 old_db;
    if (!kez_read_dv_binary_whole(file, path, old_db)) return false;
    convert(std::move(old_db), db);
    if (!entries_hold_together(db, path)) return false;
    if (is_server()) upgrade_changelist_files(project, file.dv);
    else purge_cached_revisions_for_upgrade(project);
    kez_log_file_upgrade(path, file.dv);
    return kez_project_save_cl_db(project);
}

namespace {

enum class Cl_Folder_Removal : uint8_t { NONE, REMOVED, FAILED };

struct Removed_Cl_Folder {
    Cl_Folder_Removal result = Cl_Folder_Removal::NONE;
    int64_t bytes = 0;
};

// Whether anything lies at the path of the changelist's `cl` file (when that cannot be told: yes).
bool has_cl_file(const Kez_Project &project, uint32_t cl_id) {
    struct stat status {};
    const std::string path = kez_project_get_cl_path_talloc(project, cl_id, "cl");
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Whether the changelist's first revision was recorded (its `cl_revision` file is there, or cannot be told absent):
// a shelve writes it last but for the `cl` file, once every byte of the revision is stored.
bool has_first_revision_file(const Kez_Project &project, uint32_t cl_id) {
    struct stat status {};
    const std::string path = kez_project_get_cl_revision_path_talloc(project, cl_id, 1, "cl_revision");
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Removes the changelist's folder with everything in it; no link is followed, nothing outside "cls/" is touched.
Removed_Cl_Folder remove_cl_folder(const Kez_Project &project, uint32_t cl_id) {
    Removed_Cl_Folder removed;
    const std::string cl_path = kez_cl_id_to_path_talloc(cl_id);  // "hhh/<id>/"
    const size_t slash = cl_path.find('/');
    File_Descriptor parent = open_folder_below(project.path, tprint("cls/%", cl_path.substr(0, slash)));
    if (!parent.is_open()) {
        if (errno != ENOENT) removed.result = Cl_Folder_Removal::FAILED;
        return removed;
    }
    const std::string name = cl_path.substr(slash + 1, cl_path.size() - slash - 2);
    struct stat status {};
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) removed.result = Cl_Folder_Removal::FAILED;
        return removed;
    }
    removed.result = remove_tree_at(parent.get(), name, &removed.bytes) ? Cl_Folder_Removal::REMOVED
                                                                        : Cl_Folder_Removal::FAILED;
    return removed;
}

} // namespace

Kez_Dropped_Cls kez_project_drop_unfinished_cls(Kez_Project &project) {
    Kez_Dropped_Cls dropped;
    if (project.path.empty()) return dropped;
    std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    const auto log_failure = [&](uint32_t cl_id) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to remove the partial content of changelist % of project %, will try again at the next start",
                kez_cl_id_tprint(cl_id), Escaped{project.data.name});
    };

    bool changed = false;
    for (Kez_Changelist_Entry &entry : entries) {
        const uint32_t cl_id = entry.cl_id;
        if (entry.commit_id != 0 || entry.project_commit_id != 0) continue;
        if (project.cl_db.cls_loaded.contains(cl_id) || has_cl_file(project, cl_id)) continue;
        // A finished revision without its `cl` file is damage, not a shelve that never ended: removing the folder
        // deleted a user's shelved work.
        if (has_first_revision_file(project, cl_id)) {
            kez_log(Kez_Log_Level::ERROR,
                    "Changelist % of project % has a shelved revision but its file % is missing; nothing of it was "
                    "removed. Restore it from a backup",
                    kez_cl_id_tprint(cl_id), Escaped{project.data.name},
                    kez_project_get_cl_path_talloc(project, cl_id, "cl"));
            continue;
        }
        // The folder goes first: a start stopped before cl.db is written finds the entry again and finishes.
        const Removed_Cl_Folder removed = remove_cl_folder(project, cl_id);
        if (removed.result == Cl_Folder_Removal::FAILED) {
            log_failure(cl_id);
            continue;
        }
        Kez_Changelist_Entry filler;
        filler.cl_id = cl_id;
        const bool entry_changed = entry != filler;
        if (!entry_changed && removed.result == Cl_Folder_Removal::NONE) continue;
        entry = filler;
        changed = changed || entry_changed;
        dropped.count++;
        dropped.bytes += removed.bytes;
        kez_log(Kez_Log_Level::WARN,
                "Dropped changelist % of project %: its first shelve never ended (% of partial content removed)",
                kez_cl_id_tprint(cl_id), Escaped{project.data.name}, kez_size_tprint(removed.bytes));
    }

    // A commit that makes a new changelist stores its content before the journal records its entry; stopped in
    // between, it leaves the folder of the next id, which the next changelist made would otherwise find its own.
    const uint32_t next_id = static_cast<uint32_t>(entries.size() + 1);
    if (!has_cl_file(project, next_id)) {
        const Removed_Cl_Folder removed = remove_cl_folder(project, next_id);
        if (removed.result == Cl_Folder_Removal::FAILED) log_failure(next_id);
        if (removed.result == Cl_Folder_Removal::REMOVED) {
            dropped.count++;
            dropped.bytes += removed.bytes;
            kez_log(Kez_Log_Level::WARN,
                    "Dropped changelist % of project %: it was never recorded (% of partial content removed)",
                    kez_cl_id_tprint(next_id), Escaped{project.data.name}, kez_size_tprint(removed.bytes));
        }
    }

    if (changed && !kez_project_save_cl_db(project))
        kez_log(Kez_Log_Level::ERROR, "Failed to save % after dropping changelists", project.path + "cl.db");
    return dropped;
}

// ---- changelist and revision files ------------------------------------------------------------------------------

std::string kez_project_get_cl_path_talloc(const Kez_Project &project, uint32_t cl_id, std::string_view file_name) {
    return tprint("%cls/%0%", project.path, kez_cl_id_to_path_talloc(cl_id), file_name);
}

std::string kez_project_get_cl_revision_path_talloc(const Kez_Project &project, uint32_t cl_id, uint32_t revision,
                                                    std::string_view file_name) {
    return tprint("%cls/%0%/%", project.path, kez_cl_id_to_path_talloc(cl_id), revision, file_name);
}

Kez_Changelist *kez_project_get_cl(Kez_Project &project, uint32_t cl_id) {
    Kez_Changelist_Db &db = project.cl_db;
    if (cl_id == 0 || cl_id > db.cl_entries.size()) return nullptr;
    if (auto it = db.cls_loaded.find(cl_id); it != db.cls_loaded.end()) {
        it->second.last_access_time = app->current_time;
        return &it->second;
    }

    std::optional<Kez_Changelist> loaded = kez_project_load_cl(project, cl_id);
    if (!loaded) return nullptr;
    Kez_Changelist &cl = db.cls_loaded.insert_or_assign(cl_id, std::move(*loaded)).first->second;
    if (is_server() || cl.state != Kez_Changelist_State::COMMITTED) {
        cl.sync_state = Kez_Changelist_Sync_State::SYNCED;
    } else {
        // A client's cached copy may be older than the server's (build flags, stable state): ask once per load.
        cl.sync_state = Kez_Changelist_Sync_State::NOT_SYNCED;
        db.cl_ids_need_query.push(cl_id);
        db.cl_ids_need_rebuild_content_flags.push(cl_id);
    }
    cl.last_access_time = app->current_time;
    return &cl;
}

Kez_Changelist_Revision *kez_project_get_cl_revision(Kez_Project &project, Kez_Changelist &cl, uint32_t revision) {
    if (revision == 0 || revision > cl.num_revisions) return nullptr;
    if (cl.state == Kez_Changelist_State::COMMITTED && revision == cl.committed_revision.revision)
        return &cl.committed_revision;
    for (auto it = cl.revisions.rbegin(); it != cl.revisions.rend(); ++it)
        if (it->revision == revision) return &*it;

    std::optional<Kez_Changelist_Revision> loaded = kez_project_load_cl_revision(project, cl, revision);
    if (!loaded) return nullptr;
    auto at = std::find_if(cl.revisions.begin(), cl.revisions.end(),
                           [&](const Kez_Changelist_Revision &r) { return r.revision > revision; });
    return &*cl.revisions.insert(at, std::move(*loaded));
}

std::optional<Kez_Changelist> kez_project_get_or_load_cl_for_maintenance(Kez_Project &project, uint32_t cl_id) {
    if (cl_id == 0 || cl_id > project.cl_db.cl_entries.size()) return std::nullopt;
    if (auto it = project.cl_db.cls_loaded.find(cl_id); it != project.cl_db.cls_loaded.end()) return it->second;
    return kez_project_load_cl(project, cl_id);
}

namespace {

// Reads the older layout `Old` of a text file's root and converts it.
template <class Old, class Current>
bool read_old_text(const Dv_File &file, Current &out) {
    Old old;
    int64_t offset = file.offset;
    if (!read_text(file.buffer, offset, old)) return false;
    out = convert(std::move(old));
    return true;
}

// Reads the root of a changelist or revision file in the layout its data version names (the current one, or that of
// version 8 or 7, converted), reporting a body that does not parse with `old_failure_format` for the older layouts.
// Any other version is a failed assertion.
template <class Current, class Old8, class Old7>
std::optional<Current> read_changelist_text(const Dv_File &file, std::string_view path, std::string_view root_name,
                                            std::string_view old_failure_format) {
    Current out;
    if (!kez_dv_header_is_valid(file, path)) return std::nullopt;
    if (file.dv >= KEZ_DATA_VERSION) {
        int64_t offset = file.offset;
        const bool decoded = read_text(file.buffer, offset, out);
        if (kez_dv_text_is_whole(file, path, decoded,
                                 [&](String_Builder &sb) { write_text(sb, out, root_name, 0); }))
            return out;
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);
        return std::nullopt;
    }
    if (file.dv == 8 || file.dv == 7) {
        if (file.dv == 8 ? read_old_text<Old8>(file, out) : read_old_text<Old7>(file, out)) return out;
        kez_log(Kez_Log_Level::ERROR, old_failure_format, path);
        return std::nullopt;
    }
    assert_and_break(false, "% has data version %, which cannot be read", path, file.dv);
    return std::nullopt;
}

} // namespace

std::optional<Kez_Changelist> kez_project_load_cl(Kez_Project &project, uint32_t cl_id) {
    std::string path = kez_project_get_cl_path_talloc(project, cl_id, "cl");
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return std::nullopt;

    std::optional<Kez_Changelist> cl =
        read_changelist_text<Kez_Changelist, Kez_Changelist__dv8, Kez_Changelist__dv7>(file, path, "cl",
                                                                                       "failed to load %");
    if (!cl) return std::nullopt;
    // The table is keyed by the folder's id: a file that names another changelist would stand in for it.
    if (cl->id != cl_id) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %: it holds changelist %", path, cl->id);
        return std::nullopt;
    }
    if (file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        kez_project_save_cl(project, *cl);
    }
    return cl;
}

std::optional<Kez_Changelist_Revision> kez_project_load_cl_revision(Kez_Project &project, const Kez_Changelist &cl,
                                                                    uint32_t revision) {
    if (revision == 0 || revision > cl.num_revisions) return std::nullopt;
    std::string path = kez_project_get_cl_revision_path_talloc(project, cl.id, revision, "cl_revision");
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return std::nullopt;

    std::optional<Kez_Changelist_Revision> loaded =
        read_changelist_text<Kez_Changelist_Revision, Kez_Changelist_Revision__dv8, Kez_Changelist_Revision__dv7>(
            file, path, "cl_revision", "Failed to load %");
    if (!loaded) return std::nullopt;
    // Revisions are kept in order by number: a file that names another revision would break the order.
    if (loaded->revision != revision) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %: it holds revision %", path, loaded->revision);
        return std::nullopt;
    }
    // A client's copy is a cache: it stays as fetched.
    if (file.dv < KEZ_DATA_VERSION && is_server()) {
        upgrade_revision_manifest(project, cl, revision);
        kez_log_file_upgrade(path, file.dv);
        kez_project_save_cl_revision(project, cl, *loaded);
    }
    return loaded;
}

namespace {

// Writes a changelist or revision file, creating its folder first (a failure there is reported with
// `folder_failure_format`: the folder, then the file). Inside a journal transaction the folder is made, and then
// written in, through the open folders the transaction holds (a sync writes many changelists, each in a new folder).
template <class T>
bool save_changelist_text(const std::string &path, const T &record, std::string_view root_name,
                          std::string_view folder_failure_format) {
    std::string_view folder = folder_of(path);
    const bool made = context.journal && journal_folder_fd(*context.journal, folder, /*create=*/true) >= 0;
    if (!made && !kez_create_directory_recursive(folder)) {
        kez_log(Kez_Log_Level::ERROR, folder_failure_format, folder, path);
        return false;
    }
    if (!kez_write_dv(path, record, root_name)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to save %", path);
        return false;
    }
    return true;
}

} // namespace

bool kez_project_save_cl(Kez_Project &project, const Kez_Changelist &cl) {
    return save_changelist_text(kez_project_get_cl_path_talloc(project, cl.id, "cl"), cl, "cl",
                                "Failed to create directory %, couldn't save %");
}

bool kez_project_save_cl_revision(Kez_Project &project, const Kez_Changelist &cl,
                                  const Kez_Changelist_Revision &revision) {
    return save_changelist_text(
        kez_project_get_cl_revision_path_talloc(project, cl.id, revision.revision, "cl_revision"), revision,
        "cl_revision", "Failed to create directory % to save %");
}

// ---- memory -----------------------------------------------------------------------------------------------------

int64_t kez_cl_revision_estimate_memory_usage(const Kez_Changelist_Revision &revision) {
    int64_t bytes = static_cast<int64_t>(revision.comment.size());
    for (const Kez_Asset_Rename &rename : revision.renames)
        bytes += static_cast<int64_t>(sizeof(Kez_Asset_Rename) + rename.true_name.size());
    for (const Kez_Asset_Change &change : revision.changes)
        bytes += static_cast<int64_t>(sizeof(Kez_Asset_Change) + change.merges.size() * sizeof(Kez_Merge));
    bytes += static_cast<int64_t>(revision.merges.size() * sizeof(Kez_Merge));
    return bytes;
}

int64_t kez_cl_revision_free(Kez_Changelist_Revision &revision) {
    int64_t bytes = static_cast<int64_t>(revision.comment.size());
    for (const Kez_Asset_Rename &rename : revision.renames)
        bytes += static_cast<int64_t>(sizeof(Kez_Asset_Rename) + rename.true_name.size());
    bytes += static_cast<int64_t>(revision.changes.size() * sizeof(Kez_Asset_Change));
    bytes += static_cast<int64_t>(revision.merges.size() * sizeof(Kez_Merge));
    for (const Kez_Build_Flag_Entry &flag : revision.build_flags)
        bytes += static_cast<int64_t>(sizeof(Kez_Build_Flag_Entry) + flag.data.size());
    revision = Kez_Changelist_Revision{};
    return bytes;
}

int64_t kez_cl_estimate_memory_usage(const Kez_Changelist &cl) {
    int64_t bytes = static_cast<int64_t>(cl.revisions.size() * sizeof(Kez_Changelist_Revision));
    for (const Kez_Changelist_Revision &revision : cl.revisions)
        bytes += kez_cl_revision_estimate_memory_usage(revision);
    if (cl.state == Kez_Changelist_State::COMMITTED)
        bytes += kez_cl_revision_estimate_memory_usage(cl.committed_revision);
    return bytes;
}

int64_t kez_cl_free(Kez_Changelist &cl) {
    int64_t bytes = 0;
    if (cl.state == Kez_Changelist_State::COMMITTED) {
        assert_and_break(cl.revisions.empty() || cl.revisions.back().revision != cl.committed_revision.revision,
                         "Changelist % holds its committed revision among its loaded revisions", cl.id);
        bytes += kez_cl_revision_estimate_memory_usage(cl.committed_revision);
        kez_cl_revision_free(cl.committed_revision);
    }
    bytes += static_cast<int64_t>(cl.revisions.size() * sizeof(Kez_Changelist_Revision));
    for (Kez_Changelist_Revision &revision : cl.revisions) bytes += kez_cl_revision_free(revision);
    std::vector<Kez_Changelist_Revision>().swap(cl.revisions);
    return bytes;
}

Kez_Freed_Cls kez_project_free_old_cls(Kez_Project &project, int64_t age_in_seconds) {
    Kez_Freed_Cls freed;
    std::unordered_map<uint32_t, Kez_Changelist> &loaded = project.cl_db.cls_loaded;
    const double now = app->current_time;
    for (auto it = loaded.begin(); it != loaded.end();) {
        Kez_Changelist &cl = it->second;
        // A shelve or commit in progress holds this record: freeing it would lose the work in flight.
        const bool in_flight = cl.transient_state != Kez_Changelist_Transient_State::IDLE;
        const bool idle_enough = age_in_seconds <= 0 || now - cl.last_access_time > static_cast<double>(age_in_seconds);
        if (in_flight || !idle_enough) {
            ++it;
            continue;
        }
        freed.bytes += kez_cl_free(cl);
        freed.count++;
        it = loaded.erase(it);
    }
    return freed;
}

void kez_print_changelist(const Kez_Changelist &cl) {
    const Kez_Changelist_Revision &revision = cl.committed_revision;
    kez_log(Kez_Log_Level::DEBUG, "id: %; linked_id: %; owner: %; state: %; comment: %", cl.id, cl.linked_id, cl.owner,
            cl.state, revision.comment);
    kez_log(Kez_Log_Level::DEBUG, "renames: %", revision.renames.size());
    for (const Kez_Asset_Rename &rename : revision.renames) {
        String_Builder sb;
        value_tprint(&rename, dv::type_info<Kez_Asset_Rename>(), sb);
        kez_log(Kez_Log_Level::DEBUG, "\t%", sb.view());
    }
    kez_log(Kez_Log_Level::DEBUG, "changes: %", revision.changes.size());
    for (const Kez_Asset_Change &change : revision.changes) {
        String_Builder sb;
        value_tprint(&change, dv::type_info<Kez_Asset_Change>(), sb);
        kez_log(Kez_Log_Level::DEBUG, "\t%", sb.view());
    }
    kez_log(Kez_Log_Level::DEBUG, "\n");
}
