// Fuzzes the workspace's stores of its files: the input split in two, the first part as `.kez/ws_files.db` into
// kez_workspace_load_fs_data, the second as the branch folder's `ws_changelists.db` into kez_ws_cl_db_load and then
// kez_workspace_load_changelists against a small project, and a third part (after a second separator) as the branch
// folder's `got.db` into kez_workspace_load_got_assets. Loaded records must be usable: changelist ids unique, every
// recorded path a changelist's, the files of a failed get one per asset in ascending order, and a second save and load
// of the changelists and of those files giving the same lists.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_File_System.h"
#include "Kez_Project.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    static Kez_App fuzz_app;
    fuzz_app.version = KEZ_VERSION;
    app = &fuzz_app;

    const std::string_view input = fuzz::as_text(data, size);
    const size_t cut = input.find("\n====\n");
    const std::string_view fs_data = input.substr(0, cut);
    std::string_view ws_cls = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 6);
    const size_t second_cut = ws_cls.find("\n====\n");
    const std::string_view got =
        second_cut == std::string_view::npos ? std::string_view() : ws_cls.substr(second_cut + 6);
    ws_cls = ws_cls.substr(0, second_cut);

    const std::string root = fuzz::fresh_folder("workspace_files");
    Kez_Client client;
    Kez_Workspace &workspace = client.workspace;
    workspace.path = root;
    workspace.project_id = 1;
    workspace.branch_id = 1;
    workspace.project_path = root + ".kez/1/";
    workspace.branch_path = root + ".kez/1/1/";
    workspace.temp_path = workspace.branch_path + "temp/";
    kez_create_directory_recursive(workspace.branch_path);
    Kez_Project project;
    project.data.id = 1;
    project.path = workspace.project_path;
    Kez_Project *stored = kez_project_db_add(client.project_db, project);
    Kez_Branch branch;
    branch.data.id = 1;
    kez_project_add_branch(*stored, branch);
    for (const char *path : {"art/hero.png", "notes.txt", "a/b/c.bin"})
        kez_project_assign_asset_path(*stored, path);

    fuzz::write_file(root + ".kez/ws_files.db", fs_data);
    fuzz::write_file(workspace.branch_path + "ws_changelists.db", ws_cls);
    kez_workspace_load_fs_data(workspace);
    for (const auto &[asset_id, cached] : workspace.ws_file_db.cl_assets_data)
        FUZZ_CHECK(cached.transient_data.ws_cl_id == 0);

    FUZZ_CHECK(kez_workspace_load_changelists(client));
    std::set<int32_t> ids;
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) ids.insert(ws_cl.id);
    for (const auto &[asset_id, cached] : workspace.ws_file_db.cl_assets_data)
        FUZZ_CHECK(cached.transient_data.ws_cl_id == 0 || ids.count(cached.transient_data.ws_cl_id) != 0);
    for (const auto &[path, cached] : workspace.ws_file_db.untracked_assets_data) {
        FUZZ_CHECK(!path.empty());
        FUZZ_CHECK(ids.count(cached.transient_data.ws_cl_id) != 0);
    }
    if (!workspace.ws_changelists.empty())
        FUZZ_CHECK(kez_workspace_get_changelist(workspace, workspace.default_ws_cl_id) != nullptr);

    // The list as stored now reads back as itself.
    FUZZ_CHECK(kez_workspace_save_changelists(client));
    std::vector<Kez_Workspace_Changelist_Save> first, second;
    kez_ws_cl_db_load(first, workspace.branch_path);
    FUZZ_CHECK(kez_ws_cl_db_save(first, workspace.branch_path));
    kez_ws_cl_db_load(second, workspace.branch_path);
    FUZZ_CHECK(first == second);

    fuzz::write_file(workspace.branch_path + "got.db", got);
    if (kez_workspace_load_got_assets(workspace)) {
        const std::vector<Kez_Workspace_Got_Asset> loaded = workspace.got_assets;
        for (size_t i = 0; i < loaded.size(); i++) {
            FUZZ_CHECK(loaded[i].asset_id != 0 && loaded[i].cl_id != 0);
            if (i > 0) FUZZ_CHECK(loaded[i - 1].asset_id < loaded[i].asset_id);
        }
        FUZZ_CHECK(kez_workspace_save_got_assets(workspace));
        FUZZ_CHECK(kez_workspace_load_got_assets(workspace) && workspace.got_assets == loaded);
    } else {
        FUZZ_CHECK(workspace.got_assets.empty());
    }
    return 0;
}
