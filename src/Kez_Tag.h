// Tags of a project's changelists (file `tag.db`, root "tag_db": the tags as CSV lines of `name` and `cl_id`).
//
// `name_norm` (the case-insensitive key of the name) and `cl_tags` (changelist id -> its tag names) are rebuilt in
// memory and never stored.
#pragma once

#include <cstdint>
#include <string>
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
