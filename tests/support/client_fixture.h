// A workspace client for tests: users ann (1), bob (2), cy (3) and dee (4) in its user copy, project 1 with branch 1
// in its project copy (under the workspace's ".kez/"), asset paths given by the test, and workspace files for some of
// them. Shared by the lock and conflict tests and the lock_tool helper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "Kez_User.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "workspace_fixture.h"

constexpr uint32_t TEST_ANN = 1, TEST_BOB = 2, TEST_CY = 3, TEST_DEE = 4;

inline void test_add_users(Kez_User_Db &user_db) {
    kez_user_db_add(user_db, {TEST_ANN, Kez_User_Role::NORMAL, "ann@example.org", "ann", 0});
    kez_user_db_add(user_db, {TEST_BOB, Kez_User_Role::NORMAL, "bob@example.org", "bob", 0});
    kez_user_db_add(user_db, {TEST_CY, Kez_User_Role::NORMAL, "cy@example.org", "cy", 0});
    kez_user_db_add(user_db, {TEST_DEE, Kez_User_Role::BOT, "dee@example.org", "dee", 0});
}

// The client of the workspace at `root` (ending in "/"), logged in as `user_id`, on project 1 branch 1, with the
// project's and the branch's metadata folders made.
inline void test_setup_client(Kez_Client &client, const std::string &root, uint32_t user_id) {
    client.connection.user_id = user_id;
    test_add_users(client.user_db);
    test_set_workspace_paths(client.workspace, root, 1, 1);
    Kez_Project project;
    project.data.id = 1;
    project.data.name = "Game";
    project.path = client.workspace.project_path;
    Kez_Project *stored = kez_project_db_add(client.project_db, project);
    Kez_Branch branch;
    branch.data.id = 1;
    branch.data.name = "main";
    kez_project_add_branch(*stored, branch);
    kez_create_directory_recursive(client.workspace.branch_path);
}

inline Kez_Project &test_project(Kez_Client &client) { return client.project_db.projects[0]; }
inline Kez_Branch &test_branch(Kez_Client &client) { return test_project(client).branch_db.branches[0]; }

// Gives a project-wide id to a case-preserving relative path (and its folders) and returns it; with `in_workspace`
// the workspace gets a file entry for it too.
inline uint32_t test_add_asset(Kez_Client &client, std::string_view relative_path, bool in_workspace) {
    const uint32_t asset_id =
        kez_project_assign_asset_path(test_project(client), utf8_to_lower_unique(relative_path)).asset_id;
    if (in_workspace) test_add_ws_file(client.workspace, relative_path, asset_id);
    return asset_id;
}
