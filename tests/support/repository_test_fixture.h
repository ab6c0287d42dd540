// A GoogleTest fixture for the repository tests: an application record in server mode installed as `app`, a data
// root in a temporary folder, a log capture, and a clock handed back at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "log_capture.h"
#include "repository_fixture.h"
#include "test_support.h"

// An entry with the given ids, every other member zero.
inline Kez_Changelist_Entry test_entry(uint32_t cl_id, uint32_t branch_id = 0, uint32_t owner_id = 0) {
    Kez_Changelist_Entry entry;
    entry.cl_id = cl_id;
    entry.branch_id = branch_id;
    entry.owner_id = owner_id;
    return entry;
}

class Repository_Test : public testing::Test {
protected:
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        app_.mode = Kez_Mode::SERVER;
    }
    void TearDown() override {
        clock_release();
        app = saved_app_;
    }

    void set_client() { app_.mode = Kez_Mode::CLI; }
    const std::string &root() const { return dir_.path(); }

    // Project 1 with its folder, not yet in any project list.
    Kez_Project &project() {
        if (project_.path.empty()) {
            project_.data.id = 1;
            project_.data.name = "demo";
            project_.path = root() + "1/";
            kez_create_directory_recursive(project_.path);
        }
        return project_;
    }
    // Branch `id` of the project (fillers before it), with the given root changelist as root and head.
    Kez_Branch &add_branch(uint32_t id, uint32_t root_cl_id = 0) {
        Kez_Branch branch;
        branch.data.id = id;
        branch.data.name = "branch" + std::to_string(id);
        branch.data.root_cl_id = root_cl_id;
        branch.info.head_cl_id = root_cl_id;
        return *kez_project_add_branch(project(), branch);
    }
    std::string branch_path(uint32_t id) { return kez_project_get_branch_path_talloc(project(), id); }

    // Changelist `cl_id` committed on `branch_id` right after `prev_cl_id` on that branch, with `revision` as its
    // committed revision 1: its entry (gaps filled) and its `cl` file.
    void put_commit(uint32_t cl_id, uint32_t branch_id, uint32_t prev_cl_id, Kez_Changelist_Revision revision = {}) {
        if (cl_id > project().cl_db.cl_entries.size())
            kez_project_add_cl_entry(project(), test_entry(cl_id, branch_id));
        Kez_Changelist_Entry &entry = project().cl_db.cl_entries[cl_id - 1];
        entry.branch_id = branch_id;
        entry.prev_committed_cl_id = prev_cl_id;
        entry.commit_id = prev_cl_id == 0 ? 1 : project().cl_db.cl_entries[prev_cl_id - 1].commit_id + 1;
        Kez_Changelist cl;
        cl.id = cl_id;
        cl.branch_id = branch_id;
        cl.state = Kez_Changelist_State::COMMITTED;
        cl.num_revisions = 1;
        cl.committed_revision = std::move(revision);
        cl.committed_revision.revision = 1;
        ASSERT_TRUE(kez_project_save_cl(project(), cl));
    }
    // A revision that names each {asset, name} and adds a revision to each asset of `changed`.
    static Kez_Changelist_Revision revision_of(std::vector<Kez_Asset_Rename> renames, std::vector<uint32_t> changed) {
        Kez_Changelist_Revision revision;
        revision.renames = std::move(renames);
        for (uint32_t asset_id : changed) {
            Kez_Asset_Change change;
            change.asset_id = asset_id;
            change.type = Kez_Asset_Change_Type::ADD;
            change.size = asset_id * 10;
            revision.changes.push_back(change);
        }
        return revision;
    }

    // A text storage file of an older data version holding `value` under `root_name`.
    template <class T>
    void write_old_text(const std::string &path, uint32_t dv, const T &value, std::string_view root_name) {
        String_Builder sb;
        write_dv(sb, dv, Dv_Type::TEXT);
        write_text(sb, value, root_name, 0);
        kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(path)) + "/");
        ASSERT_TRUE(kez_write_dv(path, sb));
    }
    // The data version in a file's header (0 when it has none).
    uint32_t dv_of(const std::string &path) { return kez_read_dv(path, false).dv; }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Temp_Dir dir_;
    Log_Capture log_;
    Kez_Project project_;
};
