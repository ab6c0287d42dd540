// A server in the test's own process with something for hooks to act on: an administrator (user 1) and bob (user 2,
// NORMAL), the project "Game" (id 1, build flags "Build" (id 1, affects the stable state) and the nameless "rocket"
// (id 2)) with its branch "dev", changelist 1 committed by bob with a comment full of spaces, quotes, ";" and a line
// feed, and changelist 2 shelved by bob (revision 1, not committed). The clock stands at 2024-03-05T14:07:09.123Z.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Changelist.h"
#include "Kez_Hooks.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "hook_test_support.h"
#include "repository_fixture.h"
#include "server_dispatch_fixture.h"

class Hooks_Test : public Server_Dispatch_Test {
protected:
    static constexpr const char *COMMENT = "Fix \"the\" build; rm -rf / $(reboot)\nsecond line";

    void SetUp() override {
        Server_Dispatch_Test::SetUp();
        if (HasFatalFailure()) return;
        clock_set(EVENT_TIME, 1000);
        admin_ = add_user(Kez_User_Role::ADMIN, "admin@kez.test");
        bob_ = add_user(Kez_User_Role::NORMAL, "bob@kez.test");
        admin_connection_ = open(Kez_Connection_State::AUTHENTICATED, admin_);
        Kez_Project_Data game;
        game.name = "Game";
        game.build_flags = {{"Build", "hammer", 1, true, false}, {"", "rocket", 2, false, false}};
        ASSERT_EQ(Kez_Command_Error::NONE, kez_server_create_project(&server(), admin_connection_, game).error);
        committed_ = commit(project(), {{"Src/Main.cpp", 10}, {"Docs/Read Me.md", 20}}, COMMENT);
        ASSERT_NE(0u, committed_);
        shelved_ = shelve(project(), "work in progress");
        ASSERT_NE(0u, shelved_);
        capture().clear();
    }

    Kez_Project &project(uint32_t id = 1) { return *kez_server_get_project(server(), id); }
    Kez_Branch &branch(uint32_t project_id = 1) { return *kez_server_get_branch(server(), project_id, 1).branch; }

    // A changelist committed by bob on the project's first branch; its id.
    uint32_t commit(Kez_Project &in, const std::vector<Test_File> &files, const std::string &comment) {
        Kez_Changelist_Revision revision = test_make_revision(in, 1, bob_, files);
        revision.comment = comment;
        return test_commit_revision(in, branch(in.data.id), bob_, std::move(revision));
    }
    // A changelist shelved (revision 1) by bob; its id.
    uint32_t shelve(Kez_Project &in, const std::string &comment) {
        Kez_Changelist *cl = kez_project_create_cl(in, branch(in.data.id), bob_);
        if (!cl) return 0;
        Kez_Changelist_Revision revision = test_make_revision(in, 1, bob_, {{"Src/Work.cpp", 5}});
        revision.comment = comment;
        cl->state = Kez_Changelist_State::SHELVED;
        cl->num_revisions = 1;
        kez_project_save_cl(in, *cl);
        kez_project_save_cl_revision(in, *cl, revision);
        kez_project_save_asset_path_db(in);
        return cl->id;
    }

    Kez_Hook_Payload payload(Kez_Hook_Type type, uint32_t cl_id, uint32_t cl_revision = 0, uint32_t user_id = 2) {
        Kez_Hook_Payload p;
        p.type = type;
        p.project_id = 1;
        p.branch_id = 1;
        p.shelf_id = {cl_id, cl_revision};
        p.user_id = user_id;
        return p;
    }
    // The hook data kez_server_trigger_hooks builds for the payload.
    Kez_Hook_Data data_for(const Kez_Hook_Payload &p) {
        Kez_Hook_Data data;
        data.payload = p;
        data.project = kez_server_get_project(server(), p.project_id);
        data.branch = kez_server_get_branch(server(), p.project_id, p.branch_id).branch;
        data.cl = kez_project_get_cl(*data.project, p.shelf_id.cl_id);
        data.cl_revision = p.shelf_id.cl_revision == 0
                               ? data.cl->committed_revision
                               : *kez_project_get_cl_revision(*data.project, *data.cl, p.shelf_id.cl_revision);
        data.user = kez_user_db_get(server().user_db, p.user_id);
        data.user_db = &server().user_db;
        return data;
    }

    static Kez_Hook hook(Kez_Hook_Type type, std::string command, std::string conditions = {},
                         std::string working_directory = {}, bool enabled = true) {
        return {type, std::move(conditions), std::move(command), std::move(working_directory), enabled};
    }
    // A recorder hook writing to `out` followed by `arguments`.
    static std::string recorder(const std::string &out, const std::string &arguments = {}) {
        return hook_recorder_path() + " " + out + (arguments.empty() ? "" : " " + arguments);
    }
    // A fresh path in the test's folder for a recorder to write.
    std::string out(const std::string &name) { return dir_.path() + name; }
    std::string temp() { return folder_ + "temp/"; }
    // How many lines begin with `prefix`.
    int lines_starting(const std::string &prefix) {
        int count = 0;
        for (const std::string &line : capture().lines)
            if (line.starts_with(prefix)) count++;
        return count;
    }

    // 2024-03-05T14:07:09.123Z
    inline static const Timestamp128 EVENT_TIME = timestamp_from_unix(1709647629, 123000000);
    static constexpr const char *EVENT_TIME_TEXT = "2024-03-05T14:07:09.123Z";
    static constexpr const char *EVENT_TIME_NAME = "2024-03-05T14.07.09.123Z";

    uint32_t admin_ = 0;
    uint32_t bob_ = 0;
    Kez_Connection *admin_connection_ = nullptr;
    uint32_t committed_ = 0;
    uint32_t shelved_ = 0;
};
