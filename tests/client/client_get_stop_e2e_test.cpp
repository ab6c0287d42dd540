// A get stopped at any instant: a workspace on an older changelist, three of its files edited by the user (the head
// changes them too), gets the head of 1,000 files (200 MB) with the driver (tests/tools/client_driver), killed by its
// pid at a random moment, then gets it again without a kill. After every round the workspace equals a clean get of the
// head except the three edited files, which keep the user's bytes with their conflicts recorded; no workspace file is
// partial; the metadata folder loads with no failed data check; nothing outside the workspace is touched.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kez_Conflict.h"
#include "Kez_Workspace.h"
#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::bytes_of;

// A round runs the driver twice, each time with its login, sync and reconcile of 1,000 files and the get of the head
// or part of it. Six rounds over 40 MB keep the sanitizer build of this test under a minute on two cores; a soak run
// (KEZ_TEST_SOAK) makes eighteen over 200 MB.
const int ROUNDS = test_size(6, 18);
constexpr int FILES = 1'000;
const size_t HEAD_FILE_BYTES = static_cast<size_t>(test_size(40'000, 200'000));  // per file: 40 MB at the head
const int EDITED[] = {0, 499, 998};

class Client_Get_Stop_Test : public Client_Get_Test {
protected:
    std::string file_path(int i) { return "f" + std::to_string(i) + ".bin"; }

    // Starts the driver with `args` in `folder`, its output into `output`; the pid.
    pid_t start_driver(const std::string &folder, const std::vector<std::string> &args, const std::string &output) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> all = {DRIVER, folder};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &arg : all) argv.push_back(arg.data());
            argv.push_back(nullptr);
            if (!std::freopen(output.c_str(), "w", stdout) || !std::freopen(output.c_str(), "a", stderr)) ::_exit(125);
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::putenv(const_cast<char *>(home_env_.c_str()));
            ::execv(DRIVER.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }
    Run_Result get(const std::string &folder, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {folder, "get"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(DRIVER, args, folder, {home_env_});
    }

    // Every regular file under `folder` outside its metadata folder, relative to it, with its bytes.
    static std::map<std::string, std::string> files_of(const std::string &folder) {
        std::map<std::string, std::string> found;
        for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator();
             ++entry) {
            const std::string relative = fs::relative(entry->path(), folder).string();
            if (relative == ".kez") {
                entry.disable_recursion_pending();
                continue;
            }
            if (entry->is_regular_file()) found[relative] = read_file(entry->path().string());
        }
        return found;
    }

    // The checks of a workspace after a get of `head`: its files, conflicts, metadata and manifests.
    void expect_got(const std::string &folder, uint32_t head, const std::map<std::string, std::string> &expected,
                    const std::set<uint32_t> &conflicted) {
        const std::map<std::string, std::string> found = files_of(folder);
        EXPECT_EQ(found.size(), expected.size());
        for (const auto &[relative, bytes] : expected) {
            const auto at = found.find(relative);
            ASSERT_NE(at, found.end()) << relative;
            ASSERT_TRUE(at->second == bytes) << relative << ": " << at->second.size() << " bytes, not " << bytes.size();
        }
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().string().ends_with(".kez_get")) {
                EXPECT_TRUE(entry.path().string().starts_with(folder + ".kez/")) << entry.path();
            }
        }

        Kez_Client owner;
        Kez_Workspace &workspace = owner.workspace;
        workspace.path = folder;
        ASSERT_TRUE(kez_workspace_load(workspace).loaded);
        kez_workspace_build_derived_paths(workspace);
        EXPECT_EQ(workspace.current_cl_id, head);
        EXPECT_TRUE(kez_workspace_load_fs_data(workspace));
        Kez_Conflict_Db conflicts;
        EXPECT_TRUE(kez_conflict_db_load(conflicts, workspace.branch_path));
        std::set<uint32_t> recorded;
        for (const auto &[asset, conflict] : conflicts.conflicts) {
            EXPECT_EQ(conflict.state, Kez_Conflict_State::NEEDS_RESOLVING) << asset;
            EXPECT_EQ(conflict.remote_shelf_id, (Kez_Shelf_Id{head, 1})) << asset;
            recorded.insert(asset);
        }
        EXPECT_EQ(recorded, conflicted);

        Kez_Project mirror;
        mirror.data.id = 1;
        mirror.path = folder + ".kez/1/";
        EXPECT_TRUE(kez_project_load_cl_db(mirror));
        const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(mirror, head, 1);
        ASSERT_TRUE(manifest);
        EXPECT_TRUE(kez_project_validate_manifest(mirror, head, 1));
        EXPECT_EQ(log_.text().find("[DATA CHECK FAIL]"), std::string::npos) << log_.text();
    }

    std::string home_env_;
};

TEST_F(Client_Get_Stop_Test, AGetStoppedAtAnyInstantIsCompletedByTheNextGet) {
    // Changelist 1 of the test's folder and its head, which changes every file.
    std::vector<Commit_File> base_files, head_files;
    std::map<std::string, std::string> head_bytes;
    for (int i = 0; i < FILES; i++) {
        base_files.push_back({file_path(i), bytes_of(500 + static_cast<size_t>(i), 1'000 + static_cast<uint64_t>(i))});
        const std::vector<uint8_t> bytes = bytes_of(HEAD_FILE_BYTES, 5'000 + static_cast<uint64_t>(i));
        head_files.push_back({file_path(i), bytes});
        head_bytes[prefix_ + file_path(i)].assign(bytes.begin(), bytes.end());
    }
    const uint32_t base = commit(base_files);
    const uint32_t head = commit(head_files);

    // The prepared workspace: set up by its first login on a terminal, got at the base, three files edited.
    home_env_ = driven_workspace("stopped@kez.test", "prepared/").front();
    ASSERT_FALSE(HasFailure());
    const std::string prepared = root_;
    const Run_Result at_base = get(prepared, {"-cl", std::to_string(base)});
    ASSERT_EQ(at_base.exit_status, 0) << at_base.output << at_base.errors;
    ASSERT_NE(at_base.output.find(tprint("get: done, current changelist %", base)), std::string::npos)
        << at_base.output;
    std::map<std::string, std::string> expected = files_of(prepared);
    std::set<uint32_t> conflicted;
    for (const auto &[relative, bytes] : head_bytes) expected[relative] = bytes;
    for (const int i : EDITED) {
        const std::string mine = "the user's own edit of " + file_path(i);
        test_write(prepared + prefix_ + file_path(i), mine);
        expected[prefix_ + file_path(i)] = mine;
        conflicted.insert(asset_id(file_path(i)));
    }
    // Outside every workspace: a sentinel file.
    const std::string sentinel = dir_.path() + "sentinel.txt";
    test_write(sentinel, "sentinel");

    const auto copy_prepared = [&](const std::string &to) {
        const Run_Result copied = run_program("/bin/cp", {"-a", prepared, to});
        ASSERT_EQ(copied.exit_status, 0) << copied.errors;
    };
    // A get left to end sets the reference and the time span the kills fall in.
    const std::string reference = dir_.path() + "reference/";
    copy_prepared(reference);
    const auto started = std::chrono::steady_clock::now();
    const Run_Result whole = get(reference);
    const auto span = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(whole.exit_status, 0) << whole.output << whole.errors;
    ASSERT_NE(whole.output.find(tprint("get: done, current changelist %", head)), std::string::npos) << whole.output;
    expect_got(reference, head, expected, conflicted);
    fs::remove_all(reference);

    std::mt19937 random(20261217);
    const int64_t span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    for (int round = 0; round < ROUNDS; round++) {
        const int64_t delay_ms = std::uniform_int_distribution<int64_t>(0, span_ms)(random);
        SCOPED_TRACE(tprint("round %, killed after % ms of %", round, delay_ms, span_ms));
        const std::string root = dir_.path() + "round" + std::to_string(round) + "/";
        copy_prepared(root);
        const std::string output = dir_.path() + "killed.out";
        const pid_t pid = start_driver(root, {"get"}, output);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string killed = read_file(output);
        EXPECT_EQ(killed.find("[DATA CHECK FAIL]"), std::string::npos) << killed;

        const Run_Result again = get(root);
        const std::string ran = again.output + again.errors;
        ASSERT_EQ(again.exit_status, 0) << killed << ran;
        EXPECT_NE(ran.find(tprint("get: done, current changelist %", head)), std::string::npos) << killed << ran;
        EXPECT_EQ(ran.find("[DATA CHECK FAIL]"), std::string::npos) << ran;
        expect_got(root, head, expected, conflicted);
        EXPECT_EQ(read_file(sentinel), "sentinel");
        if (HasFatalFailure()) return;
        fs::remove_all(root);
    }
}

} // namespace
