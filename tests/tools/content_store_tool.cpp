// Tries the content store as a person would: stores the files of a folder as one revision of a server-mode data root,
// extracts a changelist's files into another folder, and runs the integrity check of a changelist.
//
//   content_store_tool store <data root> <folder>        commits every file below <folder> (links are skipped) as one
//                                                        changelist of project 1 "demo", branch "main", both made
//                                                        when the data root is new: chunk files, manifest, and the
//                                                        changes with their sizes and checksums
//   content_store_tool extract <data root> <cl> <folder> writes every file of changelist <cl> below <folder>, as a
//                                                        client writes them into its workspace
//   content_store_tool check <data root> <cl>            the integrity check of changelist <cl>
//
// Log lines and the report go to standard output. The exit status is 0, or 1 when a step or the check failed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content_store_fixture.h"
#include "Kez_Extraction.h"
#include "Kez_File_System.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

namespace fs = std::filesystem;

void print_line(const std::string &line) { std::printf("%s\n", line.c_str()); }

Test_Bytes read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Test_Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `folder`, by relative path in path order.
std::vector<Test_Content_File> files_below(const std::string &folder) {
    std::vector<Test_Content_File> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        files.push_back({fs::relative(entry.path(), folder).generic_string(), read_bytes(entry.path())});
    }
    std::sort(files.begin(), files.end(),
              [](const Test_Content_File &a, const Test_Content_File &b) { return a.path < b.path; });
    return files;
}

bool store(const std::string &root, const std::string &folder) {
    Kez_Project_Db project_db;
    Kez_Project *project = nullptr;
    if (fs::exists(root + "project.db")) {
        kez_project_db_load(project_db, root);
        project = kez_project_db_get(project_db, 1u);
    } else {
        project = test_create_project(project_db, root, 1, "demo");
        if (project) test_create_branch(*project, "main", 0);
    }
    Kez_Branch *branch = project ? kez_project_get_branch(*project, 1u) : nullptr;
    if (!branch) return false;
    kez_branch_init(*branch, *project, kez_project_get_branch_path_talloc(*project, 1));
    const std::vector<Test_Content_File> files = files_below(folder);
    const uint32_t cl_id = test_commit_content(*project, *branch, files);
    if (cl_id == 0) return false;
    print_line(tprint("Stored % files as % in %", files.size(), kez_shelf_id_tprint(cl_id, 1), root));
    return true;
}

bool extract(const std::string &root, uint32_t cl_id, std::string folder) {
    if (!folder.ends_with('/')) folder += '/';
    Kez_Client client;
    client.workspace.path = folder;
    client.workspace.project_id = 1;
    kez_project_db_load(client.project_db, root);
    Kez_Project *project = kez_project_db_get(client.project_db, 1u);
    const Kez_Changelist_Entry *entry = project ? kez_project_get_cl_entry(*project, cl_id) : nullptr;
    if (!entry) return false;
    client.workspace.branch_id = entry->branch_id;
    Kez_Branch *branch = kez_project_get_branch(*project, entry->branch_id);

    bool ok = true;
    int64_t count = 0;
    for (const Kez_Changelist_Asset_Revision &asset : kez_project_get_cl_assets_talloc(*project, cl_id)) {
        if (kez_project_is_asset_directory(*project, asset.asset_id)) continue;
        Kez_Workspace_File ws_file;
        ws_file.asset_id = asset.asset_id;
        const std::string relative_path =
            kez_build_true_relative_path_talloc(asset.asset_id, *project, *branch, cl_id, 0);
        ws_file.relative_path = relative_path;
        ws_file.name = kez_path_split_noalloc(relative_path).name;
        fs::create_directories(fs::path(folder + relative_path).parent_path());
        const Kez_Shelf_Id shelf_id{asset.revision.cl_id, asset.revision.cl_revision};
        if (kez_copy_from_manifest_to_workspace(client, ws_file, shelf_id)) count++;
        else ok = false;
    }
    print_line(tprint("Extracted % files of % into %", count, kez_shelf_id_tprint(cl_id, 0), folder));
    return ok;
}

bool check(const std::string &root, uint32_t cl_id) {
    Kez_Project_Db project_db;
    kez_project_db_load(project_db, root);
    Kez_Project *project = kez_project_db_get(project_db, 1u);
    if (!project) return false;
    Kez_Server_Integrity_Check integrity_check = test_integrity_check({cl_id, 0});
    const Kez_Connection start_up;  // id 0: lines without a connection prefix
    const Kez_Integrity_Result result = kez_project_check_integrity(*project, integrity_check, start_up);
    if (result.integrity == Kez_Changelist_Integrity::PASSED) return true;
    if (result.asset_id_with_error != 0) {
        print_line(tprint("Damaged: % (%)", kez_project_build_relative_path_norm_alloc(*project,
                                                                                         result.asset_id_with_error),
                          kez_asset_id_tprint(result.asset_id_with_error)));
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    context.logger = [](std::string_view message, void *, Log_Info) {
        std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
    };
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool known = (args.size() == 3 && (args[0] == "store" || args[0] == "check")) ||
                       (args.size() == 4 && args[0] == "extract");
    if (!known) {
        std::fprintf(stderr, "usage: content_store_tool store <data root> <folder>\n"
                             "       content_store_tool extract <data root> <cl> <folder>\n"
                             "       content_store_tool check <data root> <cl>\n");
        return 1;
    }
    static Kez_App the_app;
    app = &the_app;
    std::string root = args[1];
    if (!root.ends_with('/')) root += '/';
    bool ok = false;
    if (args[0] == "store") {
        app->mode = Kez_Mode::SERVER;
        ok = store(root, args[2]);
    } else if (args[0] == "extract") {
        app->mode = Kez_Mode::CLI;
        ok = extract(root, kez_string_to_id(args[2], 0u), args[3]);
    } else {
        app->mode = Kez_Mode::SERVER;
        ok = check(root, kez_string_to_id(args[2], 0u));
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
