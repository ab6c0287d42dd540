// Builds a server-mode data root the way a server's handlers would, or loads one from disk, and prints what it holds.
//
//   repository_tool build <root>   project 1 "Game" with branch "main", a handful of commits and a shelf, a branch
//                                   "feature" made from changelist 2 with commits of its own (one merging from main);
//                                   then prints the data root as it stands in memory
//   repository_tool print <root>   loads the data root and prints it the same way
//
// The report (standard output) lists every changelist with its branch, owner, state and both chain links, every
// branch with its pointers and the true paths of its assets, and the project's asset paths. Log lines go to standard
// error. The exit status is 0, or 1 after a failed assertion or a step that failed.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "repository_fixture.h"
#include "tool_support.h"

namespace {

void print_report(Kez_Project_Db &project_db) {
    for (Kez_Project &project : project_db.projects) {
        std::printf("%s\n", tprint("project % %: head %, % changelists", project.data.id, project.data.name,
                                   project.cl_db.head_cl_id, project.cl_db.cl_entries.size())
                                .c_str());
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries) {
            const Kez_Changelist *cl = kez_project_get_cl(project, entry.cl_id);
            std::printf("%s\n", tprint("  cl %: branch %, owner %, %, branch chain % #%, project chain % #%",
                                       kez_cl_id_tprint(entry.cl_id), entry.branch_id, entry.owner_id,
                                       cl ? kez_cl_state_tprint(*cl) : std::string("(no file)"),
                                       entry.prev_committed_cl_id, entry.commit_id,
                                       entry.project_prev_committed_cl_id, entry.project_commit_id)
                                    .c_str());
        }
        for (Kez_Branch &branch : project.branch_db.branches) {
            kez_branch_init(branch, project, kez_project_get_branch_path_talloc(project, branch.data.id));
            std::printf("%s\n", tprint("  branch % %: root %, head %, merged to %, colour %, %, built from %",
                                       branch.data.id, branch.data.name, branch.data.root_cl_id,
                                       branch.info.head_cl_id, branch.info.merged_to_cl_id, branch.data.color,
                                       branch.load_state, branch.asset_db.built_from_head_cl_id)
                                    .c_str());
            std::map<uint32_t, const Kez_Asset *> assets;
            for (const auto &[id, asset] : branch.asset_db.assets) assets[id] = &asset;
            for (const auto &[id, asset] : assets) {
                std::printf("%s\n", tprint("    % %: % revisions, last at %", kez_asset_id_tprint(id),
                                           kez_build_true_relative_path_talloc(id, project, branch, 0, 0),
                                           asset->revisions.size(), asset->revisions.back().cl_id)
                                        .c_str());
            }
        }
        for (uint32_t id = 1; id <= project.asset_path_db.last_asset_id; id++) {
            std::printf("%s\n", tprint("  path %: % (parent %)", id, kez_project_get_relative_path(project, id),
                                       kez_project_get_parent_asset_id(project, id))
                                    .c_str());
        }
    }
}

bool build(Kez_Project_Db &project_db, const std::string &root) {
    Kez_Project *project = test_create_project(project_db, root, 1, "Game");
    Kez_Branch *main_branch = test_create_branch(*project, "main", 0);
    bool ok = test_commit(*project, *main_branch, 2, {{"Art/Tex/Hero.png", 100}, {"Readme.md", 10}}) == 1;
    ok = test_commit(*project, *main_branch, 3, {{"Art/Tex/Hero.png", 120}, {"Code/Main.cpp", 50}}) == 2 && ok;
    // A shelf in the making, written as a shelve's start writes it.
    const Kez_Changelist *shelf = kez_project_create_cl(*project, *main_branch, 3);
    ok = shelf && kez_project_save_cl(*project, *shelf) && ok;
    ok = test_commit(*project, *main_branch, 2, {{"Art/Ui/Icon.png", 30}}) == 4 && ok;

    Kez_Branch *feature = test_create_branch(*project, "feature", 2);
    main_branch = kez_project_get_branch(*project, 1u);  // the list may have moved
    ok = feature->load_state == Kez_Branch_Load_State::LOADED && ok;
    ok = test_commit(*project, *feature, 3, {{"Code/Main.cpp", 55}, {"Code/Feature.cpp", 5}}) == 5 && ok;
    ok = test_commit(*project, *main_branch, 2, {{"Readme.md", 12}}) == 6 && ok;
    ok = test_commit(*project, *feature, 3, {{"Readme.md", 12}}, {{6, Kez_Merge_Type::CHERRY_PICK}}) == 7 && ok;
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    tool_log_to_stderr();
    if (argc != 3) {
        std::fprintf(stderr, "usage: repository_tool build|print <data root>\n");
        return 1;
    }
    static Kez_App the_app;
    app = &the_app;
    app->mode = Kez_Mode::SERVER;

    const std::string command = argv[1];
    std::string root = argv[2];
    if (!root.ends_with('/')) root += '/';
    Kez_Project_Db project_db;
    bool ok = command == "build" ? build(project_db, root) : kez_project_db_load(project_db, root);
    print_report(project_db);
    return ok && tool_assertion_failures == 0 ? 0 : 1;
}
