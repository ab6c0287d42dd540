// Projects of a data root: project.db, loading and saving a project's files, the memory estimate (see Kez_Project.h).
#include "Kez_Project.h"

#include <charconv>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Runtime/Ascii.h"
#include "Runtime/Log.h"

namespace {

constexpr double MEMORY_ESTIMATE_INTERVAL_SECONDS = 3;

// No separator is added, so `data_root` must already end in "/".
std::string project_db_path(std::string_view data_root) { return tprint("%project.db", data_root); }

// Appends a project for every record and loads its files; room is made first, so that the records stay in place
// while their files load.
// False when a project's file is damaged (every project is loaded all the same, so that each damaged file is named).
bool add_loaded_projects(Kez_Project_Db &project_db, std::string_view data_root,
                         std::vector<Kez_Project_Data> &&records) {
    project_db.projects.reserve(project_db.projects.size() + records.size());
    bool loaded = true;
    for (Kez_Project_Data &record : records) {
        Kez_Project &project = project_db.projects.emplace_back();
        // The record goes in before the load, because the folder path on the next line is built
        // from its id.
        project.data = std::move(record);
        // The load stands left of `&&` so that it runs even after an earlier project has failed;
        // with `loaded` first, the short circuit would skip every later project.
        loaded = kez_project_load(project, kez_project_get_path_talloc(data_root, project.data.id)) && loaded;
    }
    return loaded;
}

// A loader's result: a file that is there but did not load is damage; a missing one is a project not saved yet.
bool loaded_or_missing(bool loaded, const std::string &path) { return loaded || !durable_file::exists(path); }

// The whole text must be one number that fits T: "12" gives 12, while "12a" stops before the "a"
// and gives the default, as do " 12" and "+12", since from_chars skips no blanks and takes no plus
// sign. A minus sign parses only for a signed T.
template <class T>
T string_to_number(std::string_view str, T default_value) {
    if (str.empty()) return default_value;
    T value{};
    const char *end = str.data() + str.size();
    auto [at, error] = std::from_chars(str.data(), end, value, 10);
    if (error != std::errc() || at != end) return default_value;
    return value;
}

} // namespace

std::string kez_project_get_path_talloc(std::string_view data_root, uint32_t project_id) {
    return tprint("%0%/", data_root, project_id);
}

std::string kez_project_get_branch_path_talloc(const Kez_Project &project, uint32_t branch_id) {
    return tprint("%0%/", project.path, branch_id);
}

bool kez_project_db_load(Kez_Project_Db &project_db, std::string_view kez_folder_path) {
    std::string path = project_db_path(kez_folder_path);
    // A missing file reads as an empty one of the current version: no projects, nothing written.
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;

    // An emptied file would read as no projects while every project folder is still there.
    if (!kez_dv_header_is_valid(file, path)) return false;
    int64_t offset = file.offset;
    if (file.dv >= KEZ_DATA_VERSION) {
        std::vector<Kez_Project_Data> records;
        const bool decoded = read_text(file.buffer, offset, records);
        // The lambda writes the decoded records back as text for the check. Its root name
        // "projects" must stay the one kez_project_db_save passes, as both stand for the same
        // file.
        if (!kez_dv_text_is_whole(file, path, decoded,
                                  [&](String_Builder &sb) { write_text(sb, records, "projects", 0); })) {
            kez_log(Kez_Log_Level::ERROR, "Failed to deserialize project db");
            return false;
        }
        return add_loaded_projects(project_db, kez_folder_path, std::move(records));
    }

    // Every version below the current one ends up here, and the only older layout this function
    // can read is that of version 8. A new data version therefore needs its own branch before this
    // point.
    assert_and_break(file.dv == 8, "% has data version %, read as data version 8", path, file.dv);
    std::vector<Kez_Project_Data__dv8> old_records;
    if (!read_text(file.buffer, offset, old_records)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load data from %", path);
        return false;
    }
    std::vector<Kez_Project_Data> records;
    records.reserve(old_records.size());
    for (Kez_Project_Data__dv8 &old_record : old_records) records.push_back(convert(std::move(old_record)));
    // The converted records are written back only when every project loaded. Otherwise project.db
    // stays at its old version, and the next load goes through the conversion again.
    if (!add_loaded_projects(project_db, kez_folder_path, std::move(records))) return false;
    kez_log_file_upgrade(path, file.dv);
    return kez_project_db_save(project_db, kez_folder_path);
}

bool kez_project_db_save(const Kez_Project_Db &project_db, std::string_view kez_folder_path) {
    std::vector<Kez_Project_Data> records;
    records.reserve(project_db.projects.size());
    // Deleted projects and gap fillers are written as well. Loading appends the records in file
    // order without looking at their ids, so leaving one out would shift every later project away
    // from index id - 1.
    for (const Kez_Project &project : project_db.projects) records.push_back(project.data);
    return kez_write_dv(project_db_path(kez_folder_path), records, "projects");
}

bool kez_project_load(Kez_Project &project, std::string_view project_folder) {
    // The loaders receive nothing but the project, so its folder has to be set before the first of
    // them runs. File names are appended to it directly, which is why it must end in "/".
    project.path = project_folder;
    // Every file is tried, so that each damaged one is named. cl.db comes before branch.db, whose version-8 branch
    // folders replay commits.
    bool loaded = loaded_or_missing(kez_project_load_asset_path_db(project), project.path + "asset_path.db");
    loaded = loaded_or_missing(kez_project_load_cl_db(project), project.path + "cl.db") && loaded;
    loaded = loaded_or_missing(kez_project_load_branch_db(project), project.path + "branch.db") && loaded;
    loaded = loaded_or_missing(kez_project_load_tag_db(project), project.path + "tag.db") && loaded;
    return loaded;
}

// Tags are not written here, although kez_project_load reads them; a change to tag.db needs its
// own save.
bool kez_project_save(Kez_Project &project) {
    // A failure here does not end the function, but it stays in `saved`, so the result is false
    // even if the three writes succeed.
    bool saved = kez_create_directory_recursive(project.path);
    if (!saved) kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", project.path);
    // Every file is tried, so that one failure does not keep the others back.
    saved = kez_project_save_asset_path_db(project) && saved;
    saved = kez_project_save_cl_db(project) && saved;
    saved = kez_project_save_branch_db(project) && saved;
    return saved;
}

Kez_Project *kez_project_db_add(Kez_Project_Db &project_db, const Kez_Project &project) {
    std::vector<Kez_Project> &projects = project_db.projects;
    const uint32_t id = project.data.id;
    assert_and_break(id >= 1, "A project needs an id");
    // Guards the case where execution continues past the assertion: 0 would pass the size test
    // below, and `id - 1` would wrap to index 4294967295.
    if (id == 0) return nullptr;
    if (id <= projects.size()) {
        projects[id - 1].data = project.data;
        return &projects[id - 1];
    }
    // With 2 projects and id 5, the loop adds fillers until the size is 4. Each takes the size
    // after its own insertion as its id, here 3 and 4, and the new project then lands at index 4.
    while (projects.size() < id - 1) {
        Kez_Project &filler = projects.emplace_back();
        filler.data.id = static_cast<uint32_t>(projects.size());
    }
    projects.push_back(project);
    return &projects.back();
}

Kez_Project *kez_project_db_get(Kez_Project_Db &project_db, uint32_t project_id) {
    if (project_id == 0 || project_id > project_db.projects.size()) return nullptr;
    return &project_db.projects[project_id - 1];
}

Kez_Project *kez_project_db_get(Kez_Project_Db &project_db, std::string_view project_name) {
    for (Kez_Project &project : project_db.projects)
        if (ascii_equal_nocase(project.data.name, project_name)) return &project;
    return nullptr;
}

bool kez_project_db_del(Kez_Project_Db &project_db, uint32_t project_id) {
    Kez_Project *project = kez_project_db_get(project_db, project_id);
    if (!project || project->data.state == Kez_Project_State::DELETED) return false;
    // Only the state in memory changes; project.db keeps the old one until kez_project_db_save
    // runs. The slot must stay, since erasing it would renumber all later projects.
    project->data.state = Kez_Project_State::DELETED;
    return true;
}

void kez_project_db_set_active(Kez_Project_Db &project_db, uint32_t project_id, bool active) {
    Kez_Project *project = kez_project_db_get(project_db, project_id);
    if (!project || project->data.state == Kez_Project_State::DELETED) return;
    project->data.state = active ? Kez_Project_State::ACTIVE : Kez_Project_State::INACTIVE;
}

void kez_project_set_state(Kez_Project &project, Kez_Project_State new_state) {
    if (project.data.state == Kez_Project_State::DELETED) return;
    assert_and_break(new_state != Kez_Project_State::DELETED, "Project % deleted through its state",
                     project.data.name);
    project.data.state = new_state;
}

std::string_view kez_project_get_state_str_noalloc(Kez_Project_State state) {
    switch (state) {
    case Kez_Project_State::ACTIVE: return "Active";
    case Kez_Project_State::INACTIVE: return "Inactive";
    case Kez_Project_State::DELETED: return "Deleted";
    }
    // Reached only by a value outside the enum. The switch has no default case, so a compiler that
    // checks enum switches can point out a newly added state.
    return "Unknown";
}

Kez_Memory_Estimate kez_project_estimate_memory_usage(const Kez_Project &project) {
    Kez_Memory_Estimate estimate;
    const Kez_Changelist_Db &db = project.cl_db;
    // Items are changelists plus manifests: 3 loaded changelists and 2 manifests give 5. The asset
    // paths, branches and tags of the project are not part of the figure.
    estimate.items = static_cast<int64_t>(db.cls_loaded.size() + db.manifests.size());
    for (const auto &[id, cl] : db.cls_loaded) estimate.bytes += kez_cl_estimate_memory_usage(cl);
    for (const auto &[shelf_id, manifest] : db.manifests)
        estimate.bytes += kez_manifest_estimate_memory_usage(manifest);
    return estimate;
}

int64_t kez_project_db_estimate_memory_usage(Kez_Project_Db &project_db) {
    const Timestamp128 now = timestamp_now();
    // The stored time is the earliest moment for the next computation. After one at second 10,
    // calls before second 13 return the cached sum, even if projects were loaded or freed in
    // between.
    if (now >= project_db.time_can_estimate_memory_usage) {
        int64_t bytes = 0;
        for (const Kez_Project &project : project_db.projects)
            bytes += kez_project_estimate_memory_usage(project).bytes;
        project_db.estimate_memory_usage = bytes;
        project_db.time_can_estimate_memory_usage = timestamp_add_seconds(now, MEMORY_ESTIMATE_INTERVAL_SECONDS);
    }
    return project_db.estimate_memory_usage;
}

void kez_project_data_free(Kez_Project_Data &data) {
    // Swapping with a temporary hands the old buffer to an object that dies at once, whereas
    // clear() would normally keep the capacity. The id, state and permissions are left as they
    // were.
    std::string().swap(data.name);
    std::vector<Kez_Build_Flag>().swap(data.build_flags);
}

// The assignment copies the name and the flags, so `to` stays valid when `from` is freed later.
void kez_project_data_copy(Kez_Project_Data &to, const Kez_Project_Data &from) { to = from; }

std::string kez_project_id_tprint(uint32_t project_id) {
    if (project_id == 0) return "[project:unknown]";
    return tprint("[project:%]", project_id);
}

// Project ids start at 1, so the 0 for unusable text can go straight to kez_project_db_get, which
// answers it with null.
uint32_t kez_string_to_project_id(std::string_view str) { return string_to_number<uint32_t>(str, 0); }

// The type of the default picks the overload and with it the range: "4294967296" gives the default
// here but parses in the 64-bit form. A plain int literal as default is ambiguous between the two
// and does not compile.
uint32_t kez_string_to_id(std::string_view str, uint32_t default_value) { return string_to_number(str, default_value); }

int64_t kez_string_to_id(std::string_view str, int64_t default_value) { return string_to_number(str, default_value); }
