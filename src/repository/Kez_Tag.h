// Tags of a project's changelists (file `tag.db`, root "tag_db": the tags as CSV lines of `name` and `cl_id`, in the
// order they were added). A tag names one committed changelist; names are unique within a project after
// utf8_to_lower_unique, and a changelist may carry several.
//
// `name_norm` (the case-insensitive key of the name) and `cl_tags` (changelist id -> its tag names) are rebuilt in
// memory and never stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

struct Kez_Tag {
    std::string name;
    std::string name_norm;
    uint32_t cl_id = 0;
};
DV_RECORD(Kez_Tag, DV_MEMBER(name, "dv"), DV_MEMBER(name_norm), DV_MEMBER(cl_id, "dv"));

struct Kez_Tag_Db {
    std::vector<Kez_Tag> tags;
    std::unordered_map<uint32_t, std::vector<std::string>> cl_tags;
};
DV_RECORD(Kez_Tag_Db, DV_MEMBER(tags, "dv,csv"), DV_MEMBER(cl_tags));

struct Kez_Project;

// Whether a name may be a tag: not empty, not "head", "latest", "stable" or "current" in any ASCII case, not
// starting with "*", holding no control byte (below 0x20, or 0x7F), and not a changelist reference that names a
// changelist or a revision (so 12, 1.234 and 12:3 are refused; 0 is a name).
bool kez_tag_name_is_valid(std::string_view tag_name);

// Reads tag.db of the project folder (missing: no tags, true) and rebuilds the keys and the index; an older data
// version is written back at once (the result is that write's). A file that does not parse: ERROR "Failed to
// deserialize %", false, the tags read before the failure kept.
bool kez_project_load_tag_db(Kez_Project &project);
// Writes tag.db of the project folder (through the context's journal when one is open).
bool kez_project_save_tag_db(const Kez_Project &project);
// Appends a tag on `cl_id`. Checks neither the name rule nor duplicates: callers do.
void kez_project_add_tag(Kez_Project &project, uint32_t cl_id, std::string_view tag_name);
// Removes the first tag whose key is the key of `tag_name` and returns its changelist; 0 (nothing changed) when no
// tag has that name.
uint32_t kez_project_remove_tag(Kez_Project &project, std::string_view tag_name);
// The names of a changelist's tags, in the order they were added; empty for a changelist without tags. Valid until
// the next change of the tags.
std::span<const std::string> kez_project_get_cl_tags(const Kez_Project &project, uint32_t cl_id);
// The changelist of the first tag, in the order added, whose key is the key of `tag_name`; 0 when none.
uint32_t kez_project_get_cl_with_tag(const Kez_Project &project, std::string_view tag_name);
