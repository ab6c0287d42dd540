// Building repositories for tests the way a server's handlers do: projects, branches from a root changelist, and
// changelists shelved and committed in place with every file written. Shared by the repository tests and the
// repository_tool helper.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Kez_App.h"
#include "Kez_Project.h"
#include "Utf8/Unicode_Case_Unique.h"

// One file of a commit: its case-preserving relative path and its size (the checksum is derived from both).
struct Test_File {
    std::string path;
    int64_t size = 0;
};

// Adds project `id` named `name` under the data root, with its folder, and writes project.db.
inline Kez_Project *test_create_project(Kez_Project_Db &project_db, std::string_view data_root, uint32_t id,
                                        std::string_view name) {
    Kez_Project project;
    project.data.id = id;
    project.data.name = name;
    project.path = kez_project_get_path_talloc(data_root, id);
    Kez_Project *stored = kez_project_db_add(project_db, project);
    kez_project_save(*stored);
    kez_project_db_save(project_db, data_root);
    return stored;
}

// Adds the next branch, made from `root_cl_id` (0 for none), initialises it and writes the project and the branch.
inline Kez_Branch *test_create_branch(Kez_Project &project, std::string_view name, uint32_t root_cl_id) {
    Kez_Branch branch;
    branch.data.id = static_cast<uint32_t>(project.branch_db.branches.size() + 1);
    branch.data.name = name;
    branch.data.root_cl_id = root_cl_id;
    branch.data.color = kez_branch_get_default_color(branch.data.id);
    branch.info.head_cl_id = root_cl_id;
    Kez_Branch *stored = kez_project_add_branch(project, branch);
    std::string folder = kez_project_get_branch_path_talloc(project, stored->data.id);
    kez_branch_init(*stored, project, folder);
    kez_project_save(project);
    kez_branch_save(*stored, folder);
    return stored;
}

// A revision that adds or modifies `files`, giving ids to new paths: every new component gets a rename to its
// case-preserving name and an ADD change (folders included); a known file gets a MOD change.
inline Kez_Changelist_Revision test_make_revision(Kez_Project &project, uint32_t revision_number, uint32_t owner,
                                                  const std::vector<Test_File> &files) {
    Kez_Changelist_Revision revision;
    revision.revision = revision_number;
    revision.owner = owner;
    revision.comment = "test";
    revision.shelve_time = timestamp_now();
    for (const Test_File &file : files) {
        std::string norm = utf8_to_lower_unique(file.path);
        const bool known = kez_project_get_asset_id(project, norm, true) != 0;
        const uint32_t last_before = project.asset_path_db.last_asset_id;
        const uint32_t id = kez_project_assign_asset_path(project, norm).asset_id;
        // The new components, in path order, with their case-preserving names.
        size_t begin = 0;
        while (begin < file.path.size()) {
            size_t slash = file.path.find('/', begin);
            size_t end = slash == std::string::npos ? file.path.size() : slash + 1;
            const uint32_t component =
                kez_project_get_asset_id(project, utf8_to_lower_unique(file.path.substr(0, end)), true);
            if (component > last_before) {
                revision.renames.push_back({component, file.path.substr(begin, end - begin)});
                Kez_Asset_Change change;
                change.asset_id = component;
                change.type = Kez_Asset_Change_Type::ADD;
                change.content = component == id ? Kez_Content_Type::BINARY : Kez_Content_Type::UNKNOWN;
                change.size = component == id ? file.size : 0;
                change.checksum = component == id ? static_cast<uint64_t>(file.size) * 31 + id : 0;
                revision.changes.push_back(change);
            }
            begin = end;
        }
        if (known) {
            Kez_Asset_Change change;
            change.asset_id = id;
            change.type = Kez_Asset_Change_Type::MOD;
            change.content = Kez_Content_Type::BINARY;
            change.size = file.size;
            change.checksum = static_cast<uint64_t>(file.size) * 31 + id;
            revision.changes.push_back(change);
        }
    }
    return revision;
}

// Creates a changelist on `branch` and commits `revision` (numbered 1) in place, as a server's commit handler does:
// the changelist and its revision, the commit bookkeeping, the asset database, branch_info, cl.db and asset_path.db
// are all written. Returns the changelist id (0 when it could not be created).
inline uint32_t test_commit_revision(Kez_Project &project, Kez_Branch &branch, uint32_t owner,
                                     Kez_Changelist_Revision revision) {
    Kez_Changelist *created = kez_project_create_cl(project, branch, owner);
    if (!created) return 0;
    const uint32_t cl_id = created->id;

    Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
    cl->num_revisions = 1;
    cl->state = Kez_Changelist_State::COMMITTED;
    cl->committed_revision = std::move(revision);
    cl->commit_time = timestamp_now();
    kez_project_save_cl(project, *cl);
    kez_project_save_cl_revision(project, *cl, cl->committed_revision);
    kez_project_set_cl_committed(project, *cl);

    std::string folder = kez_project_get_branch_path_talloc(project, branch.data.id);
    if (branch.load_state == Kez_Branch_Load_State::LOADED) {
        kez_asset_db_update_from_cl(branch.asset_db, *cl);
        kez_asset_db_save(branch.asset_db, folder);
    }
    kez_branch_save(branch, folder);
    kez_project_save(project);
    return cl_id;
}

// Commits `files` in place as revision 1 (see test_commit_revision), with the given merges.
inline uint32_t test_commit(Kez_Project &project, Kez_Branch &branch, uint32_t owner,
                            const std::vector<Test_File> &files, std::vector<Kez_Merge> merges = {}) {
    Kez_Changelist_Revision revision = test_make_revision(project, 1, owner, files);
    revision.merges = std::move(merges);
    return test_commit_revision(project, branch, owner, std::move(revision));
}
