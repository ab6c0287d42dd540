// Assets of a project: their paths (file `asset_path.db`) and, per branch, their names and revisions over time
// (file `asset.db`).
//
// Kez_Asset_Revision is a 32-byte block in binary (padding 26-31). Kez_Asset_Db stores only
// `built_from_head_cl_id`; its assets are written under the separate root "assets" as CSV lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"

// One path component of an asset; a folder's name ends in "/". `parent_asset_id` is 0 at the root.
struct Kez_Asset_Path {
    uint32_t asset_id = 0;
    uint32_t parent_asset_id = 0;
    std::string name;

    friend bool operator==(const Kez_Asset_Path &, const Kez_Asset_Path &) = default;
};
DV_RECORD(Kez_Asset_Path, DV_MEMBER(asset_id, "dv"), DV_MEMBER(parent_asset_id, "dv"), DV_MEMBER(name, "dv"));

// The path of asset id N at index N - 1; the two caches are rebuilt on load.
struct Kez_Asset_Path_Db {
    uint32_t last_asset_id = 0;
    std::vector<Kez_Asset_Path> asset_paths;
    std::vector<std::string> cached_ids_to_relative_paths;
    std::unordered_map<std::string, uint32_t> cached_relative_paths_to_ids;
    bool is_dirty = false;
};
DV_RECORD(Kez_Asset_Path_Db, DV_MEMBER(last_asset_id, "dv"), DV_MEMBER(asset_paths, "dv,csv"),
          DV_MEMBER(cached_ids_to_relative_paths), DV_MEMBER(cached_relative_paths_to_ids), DV_MEMBER(is_dirty));

struct Kez_Asset_Name {
    uint32_t cl_id = 0;
    std::string true_name;

    friend bool operator==(const Kez_Asset_Name &, const Kez_Asset_Name &) = default;
};
DV_RECORD(Kez_Asset_Name, DV_MEMBER(cl_id, "dv"), DV_MEMBER(true_name, "dv"));

struct Kez_Asset_Revision {
    uint32_t cl_id = 0;
    uint32_t cl_revision = 0;
    int64_t size = 0;
    uint64_t checksum = 0;
    Kez_Asset_Change_Type change_type = Kez_Asset_Change_Type::NONE;
    Kez_Content_Type content = Kez_Content_Type::UNKNOWN;

    friend bool operator==(const Kez_Asset_Revision &, const Kez_Asset_Revision &) = default;
};
DV_RECORD(Kez_Asset_Revision, DV_MEMBER(cl_id, "dv"), DV_MEMBER(cl_revision, "dv"), DV_MEMBER(size, "dv"),
          DV_MEMBER(checksum, "dv"), DV_MEMBER(change_type, "dv"), DV_MEMBER(content, "dv"));
static_assert(sizeof(Kez_Asset_Revision) == 32 && offsetof(Kez_Asset_Revision, size) == 8 &&
              offsetof(Kez_Asset_Revision, checksum) == 16 && offsetof(Kez_Asset_Revision, change_type) == 24 &&
              offsetof(Kez_Asset_Revision, content) == 25);

struct Kez_Asset {
    uint32_t id = 0;
    std::vector<Kez_Asset_Name> names;
    std::vector<Kez_Asset_Revision> revisions;

    friend bool operator==(const Kez_Asset &, const Kez_Asset &) = default;
};
DV_RECORD(Kez_Asset, DV_MEMBER(id, "dv"), DV_MEMBER(names, "dv"), DV_MEMBER(revisions, "dv"));

struct Kez_Asset_Db {
    uint32_t built_from_head_cl_id = 0;
    std::unordered_map<uint32_t, Kez_Asset> assets;
};
DV_RECORD(Kez_Asset_Db, DV_MEMBER(built_from_head_cl_id, "dv"), DV_MEMBER(assets));
