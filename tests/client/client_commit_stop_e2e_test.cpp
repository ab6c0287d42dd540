// A commit stopped at any instant: rounds of a fresh workspace of one user that adds a folder of 1,000 new files (20
// MB), whose driver `commit` (tests/tools/client_driver) is killed by its pid at a random moment, followed by a
// `commit` left to end. After every round the workspace's files are what they were, its metadata files load, no run
// shelved more than twice, and the server holds the round's changelist exactly once with exactly its content. One
// instant that a random kill meets rarely, right after the workspace recorded the commit, is also made on purpose, and
// so is a server killed at that instant, after answering a commit that deletes a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "client_test_support.h"
#include "content_e2e_support.h"
#include "pty_session.h"

namespace {

namespace fs = std::filesystem;
using Error = Kez_Command_Error;

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
const std::string PASSWORD = "kez-commit-stop-password";
// Six rounds keep the sanitizer build of this test near forty seconds on two cores; a soak run (KEZ_TEST_SOAK) makes
// twenty-four.
const int ROUNDS = test_size(6, 24);
constexpr int FILES_PER_ROUND = 1'000;
constexpr int64_t FILE_BYTES = 20'000;

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

uint64_t checksum_of(const std::string &content) { return XXH64(content.data(), content.size(), 0xAAAAAAAA); }

struct Server_Commit {
    uint32_t cl_id = 0;
    Kez_Changelist_Revision revision;
};

// Who committed a round's changelist, as the round's two runs tell it.
enum class Committed_By : uint8_t { FIRST_RUN = 0, SECOND_RUN = 1, FOUND_BY_SECOND_RUN = 2, REFUSED = 3 };

class Commit_Stop_E2e : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.process().console();
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "sam@kez.test", "sam", 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        fs::create_directories(home_);
        reader_.emplace(server_.admin());
    }

    // A fresh workspace of sam's at `root`, set up by the driver; the password is typed for the first one.
    void set_up_workspace(const std::string &root) {
        fs::create_directories(root);
        Pty_Session pty;
        ASSERT_TRUE(pty.start(DRIVER, {root, "setup", "-email", "sam@kez.test", "-host",
                                       "127.0.0.1:" + std::to_string(server_.process().port())},
                              root, env_));
        if (!has_password_) {
            for (const char *prompt : {"Password (min 8 characters):", "Confirm Password:"}) {
                ASSERT_NE(pty.wait_for(prompt), std::string::npos) << pty.output();
                pty.type(PASSWORD + "\r");
            }
            has_password_ = true;
        }
        ASSERT_EQ(pty.wait_exit(120), 0) << pty.output();
    }

    // `count` new files of FILE_BYTES under `folder` of the workspace at `root` (path -> content).
    std::map<std::string, std::string> write_round(const std::string &root, const std::string &folder, int round,
                                                   int count) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < count; i++) {
            const std::string path = folder + "f" + std::to_string(i) + ".bin";
            const std::vector<uint8_t> bytes = content_mixed(FILE_BYTES, static_cast<uint32_t>(round * 10'000 + i));
            files[path].assign(bytes.begin(), bytes.end());
        }
        fs::create_directories(root + folder);
        for (const auto &[path, content] : files) write_file(root + path, content);
        return files;
    }

    // The driver's `commit` of the round's folder in the workspace at `root` with `extra` arguments, its output going
    // to `output`; the child's pid.
    pid_t start_commit(const std::string &root, const std::string &folder, const std::string &output,
                       const std::vector<std::string> &extra = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> all = {DRIVER, root, "commit", "-message", folder};
            all.insert(all.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            for (std::string &arg : all) argv.push_back(arg.data());
            argv.push_back(nullptr);
            if (!std::freopen(output.c_str(), "w", stdout) || !std::freopen(output.c_str(), "a", stderr)) _exit(125);
            if (chdir(root.c_str()) != 0) _exit(126);
            putenv(const_cast<char *>(env_[0].c_str()));
            execv(DRIVER.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }

    // The server's committed changelists whose revision adds assets under `folder`.
    std::vector<Server_Commit> server_commits_of(const std::string &folder) {
        std::vector<Server_Commit> found;
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.process().folder() + "1/");
        const std::string key = utf8_to_lower_unique(folder);
        for (uint32_t cl_id = 1; cl_id <= project.cl_db.cl_entries.size(); cl_id++) {
            std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
            if (!cl || cl->state != Kez_Changelist_State::COMMITTED) continue;
            for (const Kez_Asset_Change &change : cl->committed_revision.changes) {
                if (kez_project_build_relative_path_norm_alloc(project, change.asset_id) == key) {
                    found.push_back({cl_id, cl->committed_revision});
                    break;
                }
            }
        }
        return found;
    }

    // Round 0's files written into `folder` of a new workspace at `root`, and a commit of them that the driver stops
    // right after the workspace's journal recorded the commit's answer: the files and what the stopped run printed.
    struct Recorded_Stop {
        std::map<std::string, std::string> files;
        std::string killed;
    };
    Recorded_Stop stop_right_after_recording(const std::string &root, const std::string &folder) {
        Recorded_Stop stop;
        set_up_workspace(root);
        if (HasFatalFailure()) return stop;
        stop.files = write_round(root, folder, 0, 20);
        const std::string output = dir_.path() + "killed.out";
        const pid_t pid = start_commit(root, folder, output, {"-stop_when_recorded"});
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        stop.killed = read_file(output);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << stop.killed;
        return stop;
    }

    // A round after its stopped run (`killed`, what it printed) and the run left to end (`second`): the workspace's
    // files are what they were, its metadata files load, no run shelved more than twice, and the server holds the
    // round's changelist exactly once with exactly its content. Who committed it, from the outputs and the workspace.
    Committed_By expect_committed_once(const std::string &root, const std::string &folder, int round,
                                       const std::map<std::string, std::string> &files, const std::string &killed,
                                       const Run_Result &second) {
        EXPECT_EQ(second.exit_status, 0) << second.output << second.errors;
        const std::string ran = second.output + second.errors;
        EXPECT_LE(count_of(killed, "Finished shelving "), 2u) << killed;
        EXPECT_LE(count_of(ran, "Finished shelving "), 2u) << ran;

        for (const auto &[path, content] : files) EXPECT_TRUE(read_file(root + path) == content) << path;
        Kez_Client owner;
        Kez_Workspace &workspace = owner.workspace;
        workspace.path = root;
        EXPECT_TRUE(kez_workspace_load(workspace).loaded);
        kez_workspace_build_derived_paths(workspace);
        std::vector<Kez_Workspace_Changelist_Save> saved;
        kez_ws_cl_db_load(saved, workspace.branch_path);
        EXPECT_TRUE(kez_workspace_load_fs_data(workspace));
        Kez_Project mirror;
        mirror.data.id = 1;
        mirror.path = root + ".kez/1/";
        EXPECT_TRUE(kez_project_load_cl_db(mirror));

        const std::vector<Server_Commit> commits = server_commits_of(folder);
        EXPECT_EQ(commits.size(), 1u) << killed << ran;
        if (commits.size() != 1) return Committed_By::REFUSED;
        const uint32_t cl_id = commits[0].cl_id;
        // A kill after the first run recorded the commit leaves the second run nothing to commit (the one commit
        // above). Mended: the record is judged from the workspace, not from the first run's "Committed changelist":
        // a kill between the record (its journal transaction committed, replayed by the next start) and that line
        // left a first run that had committed without saying so.
        const std::vector<uint32_t> &held = workspace.committed_cl_ids;
        const bool recorded =
            workspace.current_cl_id >= cl_id || std::find(held.begin(), held.end(), cl_id) != held.end();
        const bool second_run_committed = ran.find("Committed changelist ") != std::string::npos;
        Committed_By by = Committed_By::SECOND_RUN;
        if (killed.find(tprint("Committed changelist %", cl_id)) != std::string::npos ||
            (recorded && !second_run_committed && ran.find("commit: no workspace changelist 0") != std::string::npos)) {
            by = Committed_By::FIRST_RUN;
        } else if (ran.find("Some assets have a newer version") != std::string::npos) {
            by = Committed_By::REFUSED;
        } else if (ran.find(tprint("Changelist % was committed already", cl_id)) != std::string::npos) {
            // A kill after the server committed and before the answer was recorded: the second run finds the commit.
            by = Committed_By::FOUND_BY_SECOND_RUN;
            EXPECT_EQ(count_of(ran, "Committed changelist "), 0u) << ran;
        }
        if (by == Committed_By::SECOND_RUN) {
            EXPECT_NE(ran.find(tprint("Committed changelist %", cl_id)), std::string::npos)
                << ran << "\n---- the killed run:\n" << killed;
        }
        // Whichever run committed, the workspace knows it holds the commit.
        if (by != Committed_By::REFUSED) {
            EXPECT_TRUE(recorded) << ran << "\n---- the killed run:\n" << killed;
        }
        // Exactly the round's files: the folder and each file with its checksum; a few downloaded whole.
        const Kez_Changelist_Revision &revision = commits[0].revision;
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.process().folder() + "1/");
        std::map<std::string, uint64_t> checksums;
        const std::string folder_key = utf8_to_lower_unique(folder);
        for (const Kez_Asset_Change &change : revision.changes) {
            const std::string path = kez_project_build_relative_path_norm_alloc(project, change.asset_id);
            // Besides the round's folder only the workspace's own settings files, which a fresh workspace adds.
            if (!path.starts_with(folder_key)) EXPECT_TRUE(path == ".kez_config" || path == ".kez_ignore") << path;
            else checksums[path] = change.checksum;
        }
        EXPECT_EQ(checksums.size(), files.size() + 1);
        for (const auto &[path, content] : files)
            EXPECT_EQ(checksums[utf8_to_lower_unique(path)], checksum_of(content)) << path;
        const int count = static_cast<int>(files.size());
        for (int sample = 0; sample < 2; sample++) {
            const std::string path = folder + "f" + std::to_string((round * 7 + sample * 500) % count) + ".bin";
            const uint32_t asset_id = kez_project_get_asset_id(project, path, true);
            Content_Client::Got got =
                (*reader_)->get(1, 1, {cl_id, revision.revision}, {{cl_id, revision.revision, asset_id}});
            EXPECT_EQ(got.error, Error::NONE) << path;
            std::vector<uint8_t> bytes;
            EXPECT_TRUE(got.error == Error::NONE && content_decompress(got.stored[1], bytes)) << path;
            EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == files.at(path)) << path;
        }
        return by;
    }

    Client_App client_app_;
    Running_Server server_;
    Temp_Dir dir_;
    const std::string home_ = dir_.path() + "home";
    const std::vector<std::string> env_ = {"HOME=" + home_};
    std::optional<Content_User> reader_;
    bool has_password_ = false;
};

TEST_F(Commit_Stop_E2e, ACommitStoppedAtAnyInstantCommitsOnceOrIsRefusedAsNewer) {
    std::mt19937 random(20261216);
    int committed_by_second_run = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string root = dir_.path() + "ws" + std::to_string(round) + "/";
        set_up_workspace(root);
        if (HasFatalFailure()) return;
        const std::string folder = "round" + std::to_string(round) + "/";
        const std::map<std::string, std::string> files = write_round(root, folder, round, FILES_PER_ROUND);

        // The first run, killed at a random moment.
        const std::string output = dir_.path() + "killed.out";
        const pid_t pid = start_commit(root, folder, output);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2'500)(random)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string killed = read_file(output);

        const Run_Result second = run_program(DRIVER, {root, "commit", "-message", folder}, root, env_);
        const Committed_By by = expect_committed_once(root, folder, round, files, killed, second);
        if (HasFailure()) return;
        if (by == Committed_By::SECOND_RUN) committed_by_second_run++;
        fs::remove_all(root);
    }
    EXPECT_GT(committed_by_second_run, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));

    size_t checked = 0;
    for (const Kez_Command_Response &page : (*reader_)->check_integrity(1)) {
        EXPECT_EQ(page.error, Error::NONE);
        for (const Kez_Checked_Cl &cl : page.data.check_integrity.cls_checked) {
            EXPECT_EQ(cl.integrity, Kez_Changelist_Integrity::PASSED) << cl.cl_id;
            checked++;
        }
    }
    EXPECT_GE(checked, static_cast<size_t>(ROUNDS));
}

// The instant of a stop that the random kills above meet only now and then: the workspace has recorded the commit in
// its journal (the next start replays it) but the run never printed "Committed changelist". The first run committed;
// the second one finds nothing left to commit.
TEST_F(Commit_Stop_E2e, AStopRightAfterTheCommitIsRecordedLeavesNothingToCommitAgain) {
    const std::string root = dir_.path() + "ws/";
    const std::string folder = "recorded/";
    const Recorded_Stop stop = stop_right_after_recording(root, folder);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(stop.killed.find("Committed changelist "), std::string::npos) << stop.killed;

    const Run_Result second = run_program(DRIVER, {root, "commit", "-message", folder}, root, env_);
    EXPECT_EQ(expect_committed_once(root, folder, 0, stop.files, stop.killed, second), Committed_By::FIRST_RUN);
}

// The same instant, with a second run whose first reconcile ends before its project sync (the server held still
// until then): the files of the commit the workspace recorded looked new to that reconcile, which the copy of the
// project could not tell apart yet. The sync must make them look again, so that nothing is committed twice.
TEST_F(Commit_Stop_E2e, AStopRightAfterTheCommitIsRecordedIsNotCommittedAgainByARunThatReconcilesFirst) {
    const std::string root = dir_.path() + "ws/";
    const std::string folder = "recorded/";
    const Recorded_Stop stop = stop_right_after_recording(root, folder);
    ASSERT_FALSE(HasFailure());

    const pid_t server_pid = server_.process().pid();
    ASSERT_EQ(kill(server_pid, SIGSTOP), 0);
    const std::string second_output = dir_.path() + "second.out";
    const pid_t pid = start_commit(root, folder, second_output);
    const bool reconciled_first =
        wait_until([&] { return read_file(second_output).find("Reconciled Changes") != std::string::npos; }, 60);
    ASSERT_EQ(kill(server_pid, SIGCONT), 0);
    ASSERT_TRUE(reconciled_first) << read_file(second_output);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Run_Result second;
    second.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    second.output = read_file(second_output);
    EXPECT_EQ(expect_committed_once(root, folder, 0, stop.files, stop.killed, second), Committed_By::FIRST_RUN);
}

// A commit that deletes a file, changes one and adds one, stopped right after the workspace recorded the COMMIT
// answer and before the follow-up sync: by killing the server there (the client goes on and finds it gone), or the
// client itself. The plain re-run, whose first reconcile ends before its project sync, finds the commit, ends 0 and
// commits nothing again: the branch holds one changelist for the change. Mended: the deleted file's record was left
// to a later reconcile, and a reconcile that ran before the sync took the file for a deletion of the user's; the server
// accepts deleting an asset that is deleted already, so the re-run committed the deletion a second time.
TEST_F(Commit_Stop_E2e, ACommitThatDeletesAFileStoppedRightAfterItsAnswerLeavesOneChangelist) {
    struct Stop {
        std::string name;
        bool kills_server;  // else the client stops itself
    };
    const Stop stops[] = {{"server killed", true}, {"client stopped", false}};
    for (const Stop &stop : stops) {
        SCOPED_TRACE(stop.name);
        const std::string root = dir_.path() + (stop.kills_server ? "ws_server/" : "ws_client/");
        const std::string folder = stop.kills_server ? "s/" : "c/";
        set_up_workspace(root);
        ASSERT_FALSE(HasFailure());
        // At the head, so that each commit moves the workspace's current changelist (the first one starts at none).
        if (&stop != &stops[0]) {
            const Run_Result got = run_program(DRIVER, {root, "get"}, root, env_);
            ASSERT_EQ(got.exit_status, 0) << got.output << got.errors;
        }
        fs::create_directories(root + folder);
        write_file(root + folder + "keep.txt", "keep\n");
        write_file(root + folder + "gone.txt", "gone\n");
        write_file(root + folder + "changed.txt", "changed\n");
        const Run_Result first = run_program(DRIVER, {root, "commit", "-message", "first"}, root, env_);
        ASSERT_EQ(first.exit_status, 0) << first.output << first.errors;

        fs::remove(root + folder + "gone.txt");
        write_file(root + folder + "changed.txt", "changed again\n");
        write_file(root + folder + "added.txt", "added\n");
        const std::string output = dir_.path() + "killed.out";
        const std::vector<std::string> how =
            stop.kills_server
                ? std::vector<std::string>{"-kill_server_when_recorded", std::to_string(server_.process().pid())}
                : std::vector<std::string>{"-stop_when_recorded"};
        const pid_t pid = start_commit(root, "second", output, how);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string killed = read_file(output);
        if (stop.kills_server) {
            ASSERT_NE(killed.find("commit: killed the server"), std::string::npos) << killed;
            ASSERT_NE(server_.process().wait_for_exit(30), -1);
            ASSERT_TRUE(server_.start()) << server_.process().console();
            reader_.emplace(server_.admin());
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << killed;
        }

        // The re-run's first reconcile ends before its project sync: the server holds still until then.
        const pid_t server_pid = server_.process().pid();
        ASSERT_EQ(kill(server_pid, SIGSTOP), 0);
        const std::string second_output = dir_.path() + "second.out";
        const pid_t second_pid = start_commit(root, "second", second_output);
        const bool reconciled_first =
            wait_until([&] { return read_file(second_output).find("Reconciled Changes") != std::string::npos; }, 60);
        ASSERT_EQ(kill(server_pid, SIGCONT), 0);
        ASSERT_TRUE(reconciled_first) << read_file(second_output);
        ASSERT_EQ(waitpid(second_pid, &status, 0), second_pid);
        const int second_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const std::string second = read_file(second_output);
        const std::string said = second + "\n---- the stopped run:\n" + killed;
        EXPECT_EQ(second_status, 0) << said;
        EXPECT_EQ(second.find("Committed changelist "), std::string::npos) << said;

        // One committed changelist for each of the two commits, whatever touches the three files.
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.process().folder() + "1/");
        int deletions = 0, changes = 0;
        for (uint32_t cl_id = 1; cl_id <= project.cl_db.cl_entries.size(); cl_id++) {
            std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
            if (!cl || cl->state != Kez_Changelist_State::COMMITTED) continue;
            for (const Kez_Asset_Change &change : cl->committed_revision.changes) {
                const std::string path = kez_project_build_relative_path_norm_alloc(project, change.asset_id);
                if (path == folder + "gone.txt" && change.type == Kez_Asset_Change_Type::DEL) deletions++;
                if (path == folder + "changed.txt" || path == folder + "added.txt") changes++;
            }
        }
        EXPECT_EQ(deletions, 1) << said;
        EXPECT_EQ(changes, 3) << said;  // changed.txt added, then changed; added.txt added
        EXPECT_FALSE(fs::exists(root + folder + "gone.txt"));

        const Run_Result statuses = run_program(DRIVER, {root, "reconcile"}, root, env_);
        EXPECT_EQ(statuses.exit_status, 0) << statuses.errors;
        EXPECT_EQ(statuses.output.find("[*]"), std::string::npos) << statuses.output;
        EXPECT_EQ(statuses.output.find("[-]"), std::string::npos) << statuses.output;
    }
}

} // namespace
