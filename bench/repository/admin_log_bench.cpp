// The admin log at 100,000 actions: loading admin_log.db, and one kez_admin_log_write, which rewrites the whole file
// for every administrative change. Each figure stands beside a reference on the same bytes in the same run: reading
// the file whole, and writing it whole as a new synced file renamed into place (what any whole-file save costs).
// Reported only; there is no goal.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Admin_Log.h"

namespace {

constexpr int ACTION_COUNT = 100'000;

// A mix like a busy server's: user changes, address lists, projects with build flags, branches and tags.
std::vector<Kez_Admin_Action> make_actions() {
    // All elements are created up front and filled in place by index, so the loop never
    // reallocates the vector.
    std::vector<Kez_Admin_Action> actions(ACTION_COUNT);
    for (uint32_t i = 0; i < ACTION_COUNT; i++) {
        Kez_Admin_Action &a = actions[i];
        // Times rise strictly with the index. The ull suffix makes the product 64-bit: the last
        // one, 99,999 * 1,000,000, is far past 32 bits, and without the suffix it would wrap from
        // i = 4,295 on.
        a.time = {1'000'000ull * i, 0};
        // Cycles through ids 1 to 50 and never gives 0: i = 49 gives 50, i = 50 gives 1 again.
        a.user_id = 1 + i % 50;
        // The modulus equals the number of types the switch below fills. As 100,000 = 14 * 7,142 +
        // 12, each remainder comes up 7,142 or 7,143 times. A new case needs a larger modulus to
        // be reached.
        a.type = static_cast<Kez_Admin_Action_Type>(i % 14);
        // The index makes each name distinct, 6 to 10 characters long.
        const std::string name = "name_" + std::to_string(i);
        switch (a.type) {
        // An add and its edit share one initializer: the conditional picks which of the two
        // members is assigned. The project and branch pairs below work the same way.
        case Kez_Admin_Action_Type::USER_ADD:
        case Kez_Admin_Action_Type::USER_EDIT:
            (a.type == Kez_Admin_Action_Type::USER_ADD ? a.data.user_add : a.data.user_edit) =
                {1 + i % 500, Kez_User_Role::NORMAL, name + "@studio.example.com", name, 0};
            break;
        case Kez_Admin_Action_Type::USER_RESET_PASSWORD: a.data.user_reset_password = i % 500; break;
        case Kez_Admin_Action_Type::PROJECT_ADD:
        case Kez_Admin_Action_Type::PROJECT_EDIT:
            (a.type == Kez_Admin_Action_Type::PROJECT_ADD ? a.data.project_add : a.data.project_edit) = {
                1 + i % 20, Kez_Project_State::ACTIVE, name, 0, {{"Tested", "check", 1, true, false}}};
            break;
        case Kez_Admin_Action_Type::BRANCH_ADD:
        case Kez_Admin_Action_Type::BRANCH_EDIT:
            (a.type == Kez_Admin_Action_Type::BRANCH_ADD ? a.data.branch_add : a.data.branch_edit) = {
                1 + i % 20, {1 + i % 40, 1, name, 0, i, Kez_Branch_State::ACTIVE, 0xFF8800}};
            break;
        case Kez_Admin_Action_Type::TAG_ADD: a.data.tag_add = {1, name, i, 0}; break;
        case Kez_Admin_Action_Type::TAG_REMOVE: a.data.tag_remove = {1, name}; break;
        case Kez_Admin_Action_Type::CL_EDITED: a.data.cl_edited = {1, i}; break;
        // The remainder keeps the last part of the address within 0 to 255: i = 300 gives
        // 10.0.0.44.
        case Kez_Admin_Action_Type::WHITELIST_ADD: a.data.whitelist_add.ip = "10.0.0." + std::to_string(i % 256); break;
        case Kez_Admin_Action_Type::WHITELIST_REMOVE: a.data.whitelist_remove.ip = "10.0.0.1"; break;
        case Kez_Admin_Action_Type::BLACKLIST_ADD: a.data.blacklist_add.ip = "192.168.1." + std::to_string(i % 256); break;
        case Kez_Admin_Action_Type::BLACKLIST_REMOVE: a.data.blacklist_remove.ip = {}; break;
        }
    }
    return actions;
}

// A folder holding the saved log, removed at the end.
struct Log_Folder {
    // Ends in a slash, because file names are appended to it directly.
    std::string path;
    Log_Folder() {
        // mkdtemp replaces the six X characters in this buffer with a unique suffix, so it has to
        // be a modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "kez_bench_XXXXXX").string();
        path = std::string(mkdtemp(pattern.data())) + "/";
        Kez_Admin_Log log;
        // The save receives nothing but the log, so the path and the actions must both be set
        // before it.
        log.file_path = path + std::string(KEZ_ADMIN_LOG_FILE_NAME);
        log.actions = make_actions();
        kez_admin_log_save(log);
    }
    // Also takes away the copy that the synced-write reference leaves in the folder.
    ~Log_Folder() { std::filesystem::remove_all(path); }
    std::string file() const { return path + std::string(KEZ_ADMIN_LOG_FILE_NAME); }
};

// Built on the first call and shared by all the benchmarks here. As a function-local static it is
// destroyed at normal program exit, which removes the folder.
const Log_Folder &folder() {
    static Log_Folder the_folder;
    return the_folder;
}

void BM_Load(benchmark::State &state) {
    for (auto _ : state) {
        // A fresh log per pass, so no load reuses the memory of an earlier one; destroying it is
        // part of the measured time.
        Kez_Admin_Log log;
        bool ok = kez_admin_log_load(log, folder().path);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(log.actions.data());
    }
    state.SetBytesProcessed(state.iterations() * durable_file::size_or_zero(folder().file()));
}

void BM_Load_Reference_Read_Whole_File(benchmark::State &state) {
    for (auto _ : state) {
        std::string bytes;
        durable_file::read_whole(folder().file(), bytes, KEZ_DV_FILE_READ_LIMIT);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * durable_file::size_or_zero(folder().file()));
}

void BM_Write_One_Action(benchmark::State &state) {
    Kez_Admin_Log log;
    // Loaded once, before timing starts. The same log then serves every pass, so each write starts
    // from the state the previous one left.
    kez_admin_log_load(log, folder().path);
    for (auto _ : state) {
        bool ok = kez_admin_log_write(log, {kez_admin_action(1, Kez_Admin_Action_Type::WHITELIST_ADD)});
        benchmark::DoNotOptimize(ok);
    }
    // The size is read after the loop, so the rate is based on the file as the last write left it.
    state.SetBytesProcessed(state.iterations() * durable_file::size_or_zero(folder().file()));
}

void BM_Write_Reference_Synced_Whole_File(benchmark::State &state) {
    std::string bytes;
    durable_file::read_whole(folder().file(), bytes, KEZ_DV_FILE_READ_LIMIT);
    const std::string copy = folder().path + "copy.db";
    // Beside its target, so the rename stays within one file system and the log itself is
    // untouched. Each rename also frees the temporary name for the next pass.
    const std::string temp = copy + ".temp";
    for (auto _ : state) {
        durable_file::write_new(temp, bytes, KEZ_FILE_MODE_DEFAULT);
        durable_file::rename_over(temp, copy);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Benchmarks run in the order of registration, so both loading figures are taken before any
// kez_admin_log_write call.
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Reference_Read_Whole_File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_One_Action)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Reference_Synced_Whole_File)->Unit(benchmark::kMillisecond);

} // namespace
