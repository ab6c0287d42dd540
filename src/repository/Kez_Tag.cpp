// Tags: the name rule, tag.db and the changelist index (see Kez_Tag.h).
#include "Kez_Tag.h"

#include <algorithm>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Project.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// Keeps a project's tags in two forms: the list `tags`, and the index `cl_tags` from a changelist
// id to its tag names. Loading takes only the list from the file and rebuilds the lowercase keys
// and the index from it. Adding and removing change both forms in memory only, so the caller has
// to save afterwards. Lookups by name scan the list for the lowercase key, while lookups by
// changelist use the index.
constexpr size_t CL_TAGS_SPARE_SLOTS = 32;

std::string tag_db_path(const Kez_Project &project) { return tprint("%tag.db", project.path); }

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below
        // 0x20; the cast keeps names with such letters valid.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

void index_tag(Kez_Tag_Db &db, const Kez_Tag &tag) { db.cl_tags[tag.cl_id].push_back(tag.name); }

} // namespace

bool kez_tag_name_is_valid(std::string_view tag_name) {
    if (tag_name.empty()) return false;
    const std::string lower = ascii_lower(tag_name);
    // Compared in lower case, so "HEAD" and "Latest" are refused too.
    if (lower == "head" || lower == "latest" || lower == "stable" || lower == "current") return false;
    if (tag_name.front() == '*') return false;
    // A name cannot carry a line of its own into the logs or the admin log's printouts.
    if (has_control_byte(tag_name)) return false;
    // A name that reads as a changelist reference would hide the changelist it names.
    const Kez_Shelf_Id named = kez_string_to_shelf_id(nullptr, nullptr, 0, tag_name, false);
    // Both numbers are 0 only when the text did not read as a changelist or a revision.
    return named.cl_id == 0 && named.cl_revision == 0;
}

bool kez_project_load_tag_db(Kez_Project &project) {
    const std::string path = tag_db_path(project);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;

    // Every data version has this layout; a file that does not read whole is refused.
    if (!kez_dv_header_is_valid(file, path)) return false;
    // Parsed into a local, so a file refused by the check below leaves the project's current tags
    // as they were.
    Kez_Tag_Db loaded;
    int64_t offset = file.offset;
    const bool parsed = read_text(file.buffer, offset, loaded);
    if (!kez_dv_text_is_whole(file, path, parsed, [&](String_Builder &sb) { write_text(sb, loaded, "tag_db", 0); }))
        return false;
    Kez_Tag_Db &db = project.tag_db;
    db = Kez_Tag_Db{};
    db.tags = std::move(loaded.tags);
    db.cl_tags.reserve(db.tags.size() + CL_TAGS_SPARE_SLOTS);
    for (Kez_Tag &tag : db.tags) {
        tag.name_norm = utf8_to_lower_unique(tag.name);
        index_tag(db, tag);
    }
    if (!parsed) {
        kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %", path);
        return false;
    }
    // A file of an older data version is written back at once, and the result of that save becomes
    // the result of the load.
    if (file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        return kez_project_save_tag_db(project);
    }
    return true;
}

bool kez_project_save_tag_db(const Kez_Project &project) {
    return kez_write_dv(tag_db_path(project), project.tag_db, "tag_db");
}

// Neither validates the name nor looks for an existing tag with the same key; a caller that needs
// either must check first.
void kez_project_add_tag(Kez_Project &project, uint32_t cl_id, std::string_view tag_name) {
    Kez_Tag_Db &db = project.tag_db;
    Kez_Tag &tag = db.tags.emplace_back();
    tag.name = tag_name;
    tag.name_norm = utf8_to_lower_unique(tag_name);
    tag.cl_id = cl_id;
    index_tag(db, tag);
}

uint32_t kez_project_remove_tag(Kez_Project &project, std::string_view tag_name) {
    Kez_Tag_Db &db = project.tag_db;
    const std::string key = utf8_to_lower_unique(tag_name);
    auto tag = std::find_if(db.tags.begin(), db.tags.end(), [&](const Kez_Tag &t) { return t.name_norm == key; });
    if (tag == db.tags.end()) return 0;
    // Copied now because erasing the tag at the end invalidates the iterator.
    const uint32_t cl_id = tag->cl_id;

    auto listed = db.cl_tags.find(cl_id);
    assert_and_break(listed != db.cl_tags.end(), "Tag % of changelist % is missing from the index",
                     Escaped{tag->name}, cl_id);
    if (listed != db.cl_tags.end()) {
        std::vector<std::string> &names = listed->second;
        // The index holds names as they were typed, so each is lowercased for the comparison:
        // removing "BETA" finds "Beta".
        auto name = std::find_if(names.begin(), names.end(),
                                 [&](const std::string &n) { return utf8_to_lower_unique(n) == key; });
        if (name != names.end()) names.erase(name);
        // Dropping an emptied entry keeps changelists without tags out of the index.
        if (names.empty()) db.cl_tags.erase(listed);
    }
    db.tags.erase(tag);
    return cl_id;
}

// The span views the index's own vector, so it must not be used after a tag of this changelist is
// added or removed.
std::span<const std::string> kez_project_get_cl_tags(const Kez_Project &project, uint32_t cl_id) {
    auto listed = project.tag_db.cl_tags.find(cl_id);
    if (listed == project.tag_db.cl_tags.end()) return {};
    return listed->second;
}

// Ignores case through the same key as removal; 0 means that no tag has this name.
uint32_t kez_project_get_cl_with_tag(const Kez_Project &project, std::string_view tag_name) {
    const std::string key = utf8_to_lower_unique(tag_name);
    for (const Kez_Tag &tag : project.tag_db.tags)
        if (tag.name_norm == key) return tag.cl_id;
    return 0;
}
