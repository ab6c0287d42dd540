// Fuzzes the tag.db loader: the input is the file, written into a fresh project folder. After the load the tags are
// used as the program uses them (look-ups by changelist and by name, the name rule, removal), and what was kept must
// save and load back the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Kez_Project.h"
#include "Kez_Tag.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "fuzz_support.h"

namespace {

struct Stored_Tag {
    std::string name;
    uint32_t cl_id;
    bool operator==(const Stored_Tag &) const = default;
};

std::vector<Stored_Tag> stored(const Kez_Project &project) {
    std::vector<Stored_Tag> tags;
    for (const Kez_Tag &tag : project.tag_db.tags) tags.push_back({tag.name, tag.cl_id});
    return tags;
}

// Every tag is listed once under its changelist, with its key made from its name.
void check_index(const Kez_Project &project) {
    size_t listed = 0;
    for (const auto &[cl_id, names] : project.tag_db.cl_tags) {
        FUZZ_CHECK(!names.empty());
        listed += names.size();
    }
    FUZZ_CHECK(listed == project.tag_db.tags.size());
    for (const Kez_Tag &tag : project.tag_db.tags) {
        FUZZ_CHECK(tag.name_norm == utf8_to_lower_unique(tag.name));
        FUZZ_CHECK(!kez_project_get_cl_tags(project, tag.cl_id).empty());
        // The first tag of the same key answers (a damaged file may hold a name twice).
        const uint32_t found = kez_project_get_cl_with_tag(project, tag.name);
        FUZZ_CHECK(std::any_of(project.tag_db.tags.begin(), project.tag_db.tags.end(), [&](const Kez_Tag &other) {
            return other.name_norm == tag.name_norm && other.cl_id == found;
        }));
        kez_tag_name_is_valid(tag.name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string folder = fuzz::fresh_folder("tag_db");
    fuzz::write_file(folder + "tag.db", fuzz::as_text(data, size));

    Kez_Project project;
    project.path = folder;
    kez_project_load_tag_db(project);
    check_index(project);

    // What was kept saves and loads back as it was.
    const std::vector<Stored_Tag> kept = stored(project);
    if (kez_project_save_tag_db(project)) {
        Kez_Project again;
        again.path = folder;
        FUZZ_CHECK(kez_project_load_tag_db(again));
        FUZZ_CHECK(stored(again) == kept);
        check_index(again);
    }

    // Removing every tag by its name empties the index.
    while (!project.tag_db.tags.empty()) {
        const std::string name = project.tag_db.tags.back().name;
        const size_t before = project.tag_db.tags.size();
        kez_project_remove_tag(project, name);
        FUZZ_CHECK(project.tag_db.tags.size() == before - 1);
        check_index(project);
    }
    FUZZ_CHECK(project.tag_db.cl_tags.empty());
    return 0;
}
