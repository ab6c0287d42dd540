#include "Kez_Storage_Stats.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "Kez_Project.h"
#include "OS_Extras/Directory_Walk.h"

namespace {

// Names of storage files by their ending: the databases (".db"), the configurations, the dot-less changelist files,
// the journal's files and the TLS key and certificate.
constexpr std::string_view METADATA_ENDINGS[] = {"db", "cfg", "branch_info", "cl", "cl_revision", "manifest",
                                                 "alpha", "beta", "current", "pem"};

// The part of the name after its last '.' (the whole name when it has none) is one of the metadata endings.
bool has_metadata_suffix(std::string_view name) {
    size_t dot = name.rfind('.');
    std::string_view suffix = dot == std::string_view::npos ? name : name.substr(dot + 1);
    for (std::string_view ending : METADATA_ENDINGS)
        if (suffix == ending) return true;
    return false;
}

// The ending test of the walk: the name ends with one of the metadata endings, no dot needed.
bool has_metadata_ending(std::string_view name) {
    for (std::string_view ending : METADATA_ENDINGS)
        if (name.ends_with(ending)) return true;
    return false;
}

// The number a name reads as: any leading spaces, then (with `allow_sign`) one '+' or '-', then one or more decimal
// digits and nothing else, within [minimum, maximum]; none otherwise.
std::optional<int64_t> read_number(std::string_view name, bool allow_sign, int64_t minimum, int64_t maximum) {
    size_t i = name.find_first_not_of(' ');
    if (i == std::string_view::npos) return std::nullopt;
    bool negative = false;
    if (allow_sign && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
    if (i == name.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (value > (negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        return std::nullopt;
    int64_t number = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    if (number < minimum || number > maximum) return std::nullopt;
    return number;
}

// Project and branch folders are named by a u32; chunk files by an s64, sign allowed.
std::optional<int64_t> read_folder_number(std::string_view name) {
    return read_number(name, false, 0, std::numeric_limits<uint32_t>::max());
}
bool reads_as_chunk_number(std::string_view name) {
    return read_number(name, true, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())
        .has_value();
}

// A file outside the content and temporary folders: metadata or other bytes by its suffix.
void add_by_suffix(Kez_Project_Storage_Stats *project_stats, std::string_view name, int64_t delta_size_bytes) {
    (has_metadata_suffix(name) ? project_stats->metadata_bytes : project_stats->other_bytes) += delta_size_bytes;
}

struct Split_Path {
    std::string_view first;
    std::string_view tail;
};
// Splits at the first '/'; none when there is none.
std::optional<Split_Path> split_first(std::string_view path) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return Split_Path{path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

void kez_project_storage_stats_add_delta_size(Kez_Project_Storage_Stats *project_stats,
                                              std::string_view project_relative_file_path, int64_t delta_size_bytes) {
    std::optional<Split_Path> split = split_first(project_relative_file_path);
    if (!split) {
        add_by_suffix(project_stats, project_relative_file_path, delta_size_bytes);
        return;
    }
    if (read_folder_number(split->first)) {
        // A branch folder: its "temp" folder (and anything else whose path inside the branch begins so) is temporary.
        if (split->tail.starts_with("temp"))
            project_stats->temp_bytes += delta_size_bytes;
        else
            add_by_suffix(project_stats, split->tail, delta_size_bytes);
        return;
    }
    if (split->first == "cls") {
        size_t slash = split->tail.rfind('/');
        std::string_view file_name = slash == std::string_view::npos ? split->tail : split->tail.substr(slash + 1);
        if (slash != std::string_view::npos && reads_as_chunk_number(file_name))
            project_stats->data_bytes += delta_size_bytes;
        else
            add_by_suffix(project_stats, file_name, delta_size_bytes);
        return;
    }
    add_by_suffix(project_stats, split->tail, delta_size_bytes);
}

void kez_storage_stats_add_delta_size(Kez_Storage_Stats *storage_stats, std::string_view root_path,
                                      std::string_view full_file_path, int64_t delta_size_bytes) {
    if (delta_size_bytes == 0 || !full_file_path.starts_with(root_path)) return;
    std::string_view rest = full_file_path.substr(root_path.size());
    std::optional<Split_Path> split = split_first(rest);
    if (!split) {
        (has_metadata_suffix(rest) ? storage_stats->metadata_bytes : storage_stats->other_bytes) += delta_size_bytes;
        return;
    }
    if (split->first == "crashdumps") {
        storage_stats->crashdump_bytes += delta_size_bytes;
        return;
    }
    if (split->first == "logs") {
        storage_stats->log_bytes += delta_size_bytes;
        return;
    }
    std::optional<int64_t> project_id = read_folder_number(split->first);
    if (!project_id || *project_id == 0) {
        storage_stats->other_bytes += delta_size_bytes;
        return;
    }
    if (storage_stats->project_stats.size() < static_cast<size_t>(*project_id))
        storage_stats->project_stats.resize(static_cast<size_t>(*project_id));
    kez_project_storage_stats_add_delta_size(&storage_stats->project_stats[static_cast<size_t>(*project_id - 1)],
                                             split->tail, delta_size_bytes);
}

namespace {

// What every visitor of one walk shares: the files it must not count.
struct Walk_Context {
    std::span<const std::string> files_to_skip;

    bool counts(const Directory_Entry &entry) const {
        return std::find(files_to_skip.begin(), files_to_skip.end(), entry.full_path) == files_to_skip.end();
    }
};

struct Visit_Root {
    Kez_Project_Db *project_db;
    Kez_Storage_Stats *storage_stats;
};

struct Visit_Project {
    Kez_Project *project;
    Kez_Project_Storage_Stats *project_stats;
};

// Hands every entry to `visit` (none is a reason to stop the walk).
template <class Visit>
void walk_entries(std::string_view folder_path, uint8_t flags, Visit &&visit) {
    walk_directory(folder_path, flags, [&](const Directory_Entry &entry) {
        visit(entry);
        return true;
    });
}

// Adds the size of every file below the folder, at any depth, to `figure`.
void visit_folder(const Walk_Context &walk, std::string_view folder_path, int64_t *figure) {
    walk_entries(folder_path, WALK_RECURSIVE | WALK_FILES, [&](const Directory_Entry &entry) {
        if (walk.counts(entry)) *figure += entry.size;
    });
}

// A file outside the content and temporary folders: metadata or other bytes by the ending of its name.
void visit_file_by_ending(const Walk_Context &walk, const Directory_Entry &entry, int64_t *metadata_bytes,
                          int64_t *other_bytes) {
    if (walk.counts(entry)) *(has_metadata_ending(entry.name) ? metadata_bytes : other_bytes) += entry.size;
}

// The index (N - 1) of a folder named by a number N from 1 to `count`; none for any other name.
std::optional<size_t> numbered_folder_index(std::string_view name, size_t count) {
    std::optional<int64_t> number = read_folder_number(name);
    if (!number || *number < 1 || static_cast<uint64_t>(*number) > count) return std::nullopt;
    return static_cast<size_t>(*number - 1);
}

void visit_project_cls(const Walk_Context &walk, const Directory_Entry &entry, Visit_Project &visit) {
    if (!walk.counts(entry)) return;
    Kez_Project_Storage_Stats &stats = *visit.project_stats;
    if (has_metadata_ending(entry.name))
        stats.metadata_bytes += entry.size;
    else if (reads_as_chunk_number(entry.name))
        stats.data_bytes += entry.size;
    else
        stats.other_bytes += entry.size;
}

void visit_branch_files(const Walk_Context &walk, const Directory_Entry &entry, Visit_Project &visit) {
    Kez_Project_Storage_Stats &stats = *visit.project_stats;
    if (entry.is_directory)
        visit_folder(walk, entry.full_path, entry.name == "temp" ? &stats.temp_bytes : &stats.other_bytes);
    else
        visit_file_by_ending(walk, entry, &stats.metadata_bytes, &stats.other_bytes);
}

void visit_project_files(const Walk_Context &walk, const Directory_Entry &entry, Visit_Project &visit) {
    Kez_Project_Storage_Stats &stats = *visit.project_stats;
    if (!entry.is_directory) {
        visit_file_by_ending(walk, entry, &stats.metadata_bytes, &stats.other_bytes);
    } else if (entry.name == "cls") {
        walk_entries(entry.full_path, WALK_RECURSIVE | WALK_FILES,
                     [&](const Directory_Entry &file) { visit_project_cls(walk, file, visit); });
    } else if (numbered_folder_index(entry.name, visit.project->branch_db.branches.size())) {
        walk_entries(entry.full_path, WALK_FILES | WALK_FOLDERS,
                     [&](const Directory_Entry &branch_entry) { visit_branch_files(walk, branch_entry, visit); });
    } else {
        visit_folder(walk, entry.full_path, &stats.other_bytes);
    }
}

void visit_root_files(const Walk_Context &walk, const Directory_Entry &entry, Visit_Root &visit) {
    Kez_Storage_Stats &stats = *visit.storage_stats;
    if (!entry.is_directory) {
        visit_file_by_ending(walk, entry, &stats.metadata_bytes, &stats.other_bytes);
        return;
    }
    if (entry.name == "crashdumps") {
        visit_folder(walk, entry.full_path, &stats.crashdump_bytes);
        return;
    }
    if (entry.name == "logs") {
        visit_folder(walk, entry.full_path, &stats.log_bytes);
        return;
    }
    std::optional<size_t> project_index =
        visit.project_db ? numbered_folder_index(entry.name, visit.project_db->projects.size()) : std::nullopt;
    if (!project_index) {
        visit_folder(walk, entry.full_path, &stats.other_bytes);
        return;
    }
    Visit_Project project_visit{&visit.project_db->projects[*project_index], &stats.project_stats[*project_index]};
    walk_entries(entry.full_path, WALK_FILES | WALK_FOLDERS,
                 [&](const Directory_Entry &project_entry) { visit_project_files(walk, project_entry, project_visit); });
}

} // namespace

void kez_determine_storage_usage(Kez_Storage_Stats *storage_stats, std::string_view path,
                                 Kez_Project_Db *project_db, std::span<const std::string> files_to_skip) {
    storage_stats->metadata_bytes = 0;
    storage_stats->log_bytes = 0;
    storage_stats->crashdump_bytes = 0;
    storage_stats->other_bytes = 0;
    if (project_db) storage_stats->project_stats.assign(project_db->projects.size(), Kez_Project_Storage_Stats{});

    if (path.ends_with('/')) path.remove_suffix(1);
    Walk_Context walk{files_to_skip};
    Visit_Root visit{project_db, storage_stats};
    walk_entries(path, WALK_FILES | WALK_FOLDERS,
                 [&](const Directory_Entry &entry) { visit_root_files(walk, entry, visit); });
}

int64_t kez_project_stats_get_total_bytes(const Kez_Project_Storage_Stats &project_stats) {
    return project_stats.metadata_bytes + project_stats.data_bytes + project_stats.temp_bytes +
           project_stats.other_bytes;
}

int64_t kez_storage_stats_get_total_bytes(const Kez_Storage_Stats &storage_stats) {
    int64_t total = storage_stats.metadata_bytes + storage_stats.log_bytes + storage_stats.crashdump_bytes +
                    storage_stats.other_bytes;
    for (const Kez_Project_Storage_Stats &project_stats : storage_stats.project_stats)
        total += kez_project_stats_get_total_bytes(project_stats);
    return total;
}

Kez_Disk_Space os_get_disk_space(std::string_view path) {
    std::string terminated(path);
    struct statvfs result {};
    if (statvfs(terminated.c_str(), &result) != 0) return {};
    return {true, static_cast<int64_t>(result.f_bavail * result.f_frsize),
            static_cast<int64_t>(result.f_blocks * result.f_frsize)};
}
