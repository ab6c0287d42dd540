// Filling a workspace's file table for tests: entries as the reconcile walk would leave them, without the walk.
// Shared by the workspace, lock and conflict tests and the lock_tool helper.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Workspace.h"
#include "Utf8/Unicode_Case_Unique.h"

// Adds an entry for `relative_path` (a folder's ends in "/") with the given asset id (0: untracked) and returns its
// handle; the root entry is made first when the table has none. Parent folders are not made.
// A copy of `text` that lives as long as the test program: the owning client's string cache when the workspace has an
// owner, else one of the tests' own.
inline std::string_view test_intern(Kez_Workspace &workspace, std::string_view text) {
    static String_Cache tests_cache;
    return string_cache_get(workspace.owner ? &workspace.owner->string_cache : &tests_cache, text);
}

inline Flat_Array_Locator test_add_ws_file(Kez_Workspace &workspace, std::string_view relative_path,
                                           uint32_t asset_id) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    if (!db.ws_files.get(db.root_id)) {
        Kez_Workspace_File root;
        root.is_directory = true;
        db.root_id = db.ws_files.add(std::move(root))->id;
    }
    Kez_Workspace_File file;
    file.relative_path = test_intern(workspace, relative_path);
    file.relative_path_norm = test_intern(workspace, utf8_to_lower_unique(relative_path));
    file.name = kez_path_split_noalloc(file.relative_path).name;
    file.is_directory = relative_path.ends_with('/');
    file.asset_id = asset_id;
    Kez_Workspace_File *stored = db.ws_files.add(std::move(file));
    db.relative_path_norm_to_ws_file[stored->relative_path_norm] = stored->id;
    return stored->id;
}

// Sets the workspace's root and the paths derived from its project and branch, as loading a workspace does.
inline void test_set_workspace_paths(Kez_Workspace &workspace, std::string_view root, uint32_t project_id,
                                     uint32_t branch_id) {
    workspace.path = root;
    workspace.project_id = project_id;
    workspace.branch_id = branch_id;
    workspace.project_path = tprint("%.kez/%/", root, project_id);
    workspace.branch_path = tprint("%0%/", workspace.project_path, branch_id);
    workspace.temp_path = workspace.branch_path + "temp/";
}
