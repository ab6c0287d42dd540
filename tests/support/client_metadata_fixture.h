// A hand-pumped client (Hand_Client) whose copies hold what a synced workspace would: users of every role, project
// "alpha" (1) with branch "dev" (1) and commits 1 ("Art/Hero.png"), 2 ("Art/Map.png") and 3 ("Docs/Readme.txt"),
// written under the workspace's ".kez/" by the repository store's own procedures, and the workspace on alpha:dev at
// changelist 3 with files for the three assets. Shared by the tests of the metadata requests and the notifications.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

constexpr uint32_t META_ANN = 1, META_BOB = 2, META_MIA = 3, META_GUS = 4, META_INA = 5, META_DEE = 6, META_ADA = 7;

class Metadata_Client : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = hand_.make_workspace();
        Kez_Client &c = client();
        c.email = "ann@kez.test";
        c.connection.user_id = META_ANN;
        kez_user_db_add(c.user_db, {META_ANN, Kez_User_Role::NORMAL, "ann@kez.test", "ann", 0});
        kez_user_db_add(c.user_db, {META_BOB, Kez_User_Role::NORMAL, "bob@kez.test", "bob", 0});
        kez_user_db_add(c.user_db, {META_MIA, Kez_User_Role::MANAGER, "mia@kez.test", "mia", 0});
        kez_user_db_add(c.user_db, {META_GUS, Kez_User_Role::GUEST, "gus@kez.test", "gus", 0});
        kez_user_db_add(c.user_db, {META_INA, Kez_User_Role::INACTIVE, "ina@kez.test", "ina", 0});
        kez_user_db_add(c.user_db, {META_DEE, Kez_User_Role::BOT, "dee@kez.test", "", 0});
        kez_user_db_add(c.user_db, {META_ADA, Kez_User_Role::ADMIN, "ada@kez.test", "ada", 0});
        c.user_db.bot.data = {KEZ_BOT_USER_ID, Kez_User_Role::BOT, "", "bot", 0};

        const std::string data_root = root_ + ".kez/";
        Kez_Project *alpha = test_create_project(c.project_db, data_root, 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        test_commit(*alpha, *dev, META_BOB, {{"Art/Hero.png", 10}});
        test_commit(*alpha, *dev, META_BOB, {{"Art/Map.png", 20}});
        test_commit(*alpha, *dev, META_ANN, {{"Docs/Readme.txt", 30}});
        kez_project_save_cl_db(*alpha);
        kez_project_save_asset_path_db(*alpha);

        test_set_workspace_paths(c.workspace, root_, 1, 1);
        c.workspace.current_cl_id = 3;
        for (const char *path : {"Art/Hero.png", "Art/Map.png", "Docs/Readme.txt"})
            test_add_ws_file(c.workspace, path, asset_id(path));
        hand_.log.clear();
    }

    Kez_Client &client() { return *hand_; }
    Kez_Project &alpha() { return client().project_db.projects[0]; }
    Kez_Branch &dev() { return alpha().branch_db.branches[0]; }
    Kez_Changelist_Entry &entry(uint32_t cl_id) { return *kez_project_get_cl_entry(alpha(), cl_id); }
    uint32_t asset_id(std::string_view path) {
        return kez_project_get_asset_id(alpha(), utf8_to_lower_unique(path), true);
    }
    // A second project, "beta" (2), with one branch and one commit.
    Kez_Project &add_beta() {
        Kez_Project *beta = test_create_project(client().project_db, root_ + ".kez/", 2, "beta");
        Kez_Branch *main = test_create_branch(*beta, "main", 0);
        test_commit(*beta, *main, META_BOB, {{"Beta.txt", 5}});
        return *beta;
    }
    // A shelved changelist of alpha:dev with `revisions` revisions (their files not written).
    uint32_t add_shelf(uint32_t revisions) {
        Kez_Changelist *cl = kez_project_create_cl(alpha(), dev(), META_ANN);
        cl->state = Kez_Changelist_State::SHELVED;
        cl->num_revisions = revisions;
        kez_project_save_cl(alpha(), *cl);
        return cl->id;
    }

    Hand_Client hand_;
    std::string root_;
};
