// Fuzzes the loaders of a project's repository files: cl.db, asset_path.db, a branch's asset.db, and branch.db with
// a branch_info. The first input byte picks the file (low two bits) and the mode (high bit: server); the rest is the
// file's content, written into a fresh project folder. After each load the store is used the way the program uses
// it (replays, path look-ups and assignments, true names), so that what a damaged file leaves behind is exercised too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Project.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

std::string make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kez_fuzz_XXXXXX").string();
    char *made = mkdtemp(pattern.data());
    if (!made) std::abort();
    return std::string(made) + "/";
}

void write_whole(const std::string &path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kez_write_dv(path, String_Builder{std::string(bytes)});
}

void use_branches(Kez_Project &project) {
    for (Kez_Branch &branch : project.branch_db.branches) {
        kez_branch_init(branch, project, kez_project_get_branch_path_talloc(project, branch.data.id));
        for (const auto &[id, asset] : branch.asset_db.assets) {
            kez_asset_get_true_name_no_alloc(asset, branch.info.head_cl_id);
            kez_asset_get_revision_for_cl(asset, branch.info.head_cl_id);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string folder = make_folder();
    static const bool no_debugger_wait = (debug_set_attach_wait(false), true);
    (void)no_debugger_wait;
    static Kez_App fuzz_app;
    app = &fuzz_app;
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.assertion_failed = [](std::string_view, int, int, std::string_view) { return false; };
    if (size < 1) return 0;

    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    fuzz_app.mode = (data[0] & 0x80) ? Kez_Mode::SERVER : Kez_Mode::CLI;
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);

    Kez_Project project;
    project.data.id = 1;
    project.path = folder;
    Kez_Branch branch;
    branch.data.id = 1;
    switch (data[0] & 3) {
    case 0: {
        write_whole(folder + "cl.db", body);
        kez_project_load_cl_db(project);
        branch.info.head_cl_id = static_cast<uint32_t>(project.cl_db.cl_entries.size());
        kez_project_add_branch(project, branch);
        use_branches(project);
        Kez_Changelist_Entry next;
        next.cl_id = project.cl_db.last_synced_cl_id + 1;
        kez_project_add_cl_entries(project, std::span<const Kez_Changelist_Entry>(&next, 1));
        break;
    }
    case 1: {
        write_whole(folder + "asset_path.db", body);
        kez_project_load_asset_path_db(project);
        for (uint32_t id = 1; id <= project.asset_path_db.last_asset_id && id <= 4096; id++)
            kez_project_build_relative_path_norm_alloc(project, id);
        kez_project_assign_asset_path(project, "fuzz/dir/file");
        kez_project_set_asset_path(project, {project.asset_path_db.last_asset_id + 1, 1, "next"});
        break;
    }
    case 2: {
        write_whole(folder + "1/asset.db", body);
        branch.info.head_cl_id = 3;
        kez_project_add_branch(project, branch);
        use_branches(project);
        break;
    }
    case 3: {
        // branch.db, then after a NUL byte the branch_info of branch 1.
        size_t split = body.find('\0');
        write_whole(folder + "branch.db", body.substr(0, split));
        if (split != std::string_view::npos) write_whole(folder + "1/branch_info", body.substr(split + 1));
        kez_project_load_branch_db(project);
        use_branches(project);
        break;
    }
    }
    return 0;
}
