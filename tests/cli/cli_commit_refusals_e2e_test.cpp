// A commit the server or the client refuses, then a revert, a get and a new change: the workspace commits again. Two
// people, ada (the administrator, who set the server up) and bob, each with a HOME and a workspace of their own, run
// the real kez-cli against the real server; every process is stopped by its pid.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_admin_support.h"

namespace {

void put(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, text);
}

class Commit_Refusals_E2e : public Admin_Server {
protected:
    void SetUp() override {
        Admin_Server::SetUp();
        if (HasFatalFailure()) return;
        add_normal_user_bob(bob_);
    }

    // The line of workspace changelist `ws_cl_id` in a listing of every changelist ("1: <Changes>"); empty when the
    // listing has none.
    static std::string changelist_line(const Workspace &workspace, int ws_cl_id) {
        const Cli_Run run = workspace.kez({"changes"});
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string start = "\n" + std::to_string(ws_cl_id) + ": ";
        const size_t at = run.output.find(start);
        if (at == std::string::npos) return {};
        const size_t end = run.output.find('\n', at + 1);
        return run.output.substr(at + 1, end - at - 1);
    }
    // A commit of the default changelist that lands: its output.
    static Cli_Run commit_lands(const Workspace &workspace, const std::string &message) {
        const Cli_Run run = workspace.kez({"commit", "-ws_cl", "0", "-message", message});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(run.has("Committed changelist")) << run.output;
        EXPECT_FALSE(run.has("the workspace changed while it was being committed")) << run.output;
        return run;
    }

    Workspace bob_;
};

// The server refuses bob's commit of a file ada has locked; ada unlocks, bob reverts and commits a new file.
TEST_F(Commit_Refusals_E2e, ACommitRefusedForAnothersLockLandsAfterARevert) {
    put(ada_.root() + "run.sh", "echo one\n");
    commit_lands(ada_, "base");
    expect_lines(bob_.kez({"get-latest"}), {"Get 1 succeeded"});
    expect_lines(ada_.kez({"lock", "run.sh"}), {});

    put(bob_.root() + "run.sh", "echo bob\n");
    const Cli_Run refused = bob_.kez({"commit", "-ws_cl", "0", "-message", "bob's run"});
    expect_errors(refused, 1, {"[FAIL] COMMIT: COMMIT_LOCKED_BY_ANOTHER"});
    EXPECT_TRUE(refused.has("Cancelled commit of changelist")) << refused.output;
    EXPECT_FALSE(refused.has("Committed changelist")) << refused.output;
    EXPECT_EQ(changelist_line(bob_, 1), "1: <Changes>");

    expect_lines(ada_.kez({"unlock", "run.sh"}), {});
    expect_lines(bob_.kez({"revert", "-ws_cl", "all"}), {"Reverting local changes..."});
    EXPECT_EQ(read_file(bob_.root() + "run.sh"), "echo one\n");
    put(bob_.root() + "b4.txt", "bob's new file\n");
    commit_lands(bob_, "b4");
    expect_lines(ada_.kez({"get-latest"}), {"Get 3 succeeded"});
    EXPECT_EQ(read_file(ada_.root() + "b4.txt"), "bob's new file\n");
    EXPECT_EQ(read_file(ada_.root() + "run.sh"), "echo one\n");
}

// bob's client refuses his commit of a file ada has committed a newer version of; bob reverts, gets the latest and
// commits a new file.
TEST_F(Commit_Refusals_E2e, ACommitRefusedForANewerVersionLandsAfterARevertAndAGet) {
    put(ada_.root() + "notes.txt", "first\n");
    commit_lands(ada_, "base");
    expect_lines(bob_.kez({"get-latest"}), {"Get 1 succeeded"});
    put(bob_.root() + "notes.txt", "bob's notes\n");
    put(ada_.root() + "notes.txt", "ada's notes\n");
    commit_lands(ada_, "ada's");

    const Cli_Run refused = bob_.kez({"commit", "-ws_cl", "0", "-message", "bob's notes"});
    expect_errors(refused, 1, {"Some assets have a newer version, need to update to latest before being able to commit"});
    EXPECT_FALSE(refused.has("Committed changelist")) << refused.output;
    EXPECT_EQ(changelist_line(bob_, 1), "1: <Changes>");

    expect_lines(bob_.kez({"revert", "-ws_cl", "all"}), {"Reverting local changes..."});
    expect_lines(bob_.kez({"get-latest"}), {"Get 2 succeeded"});
    EXPECT_EQ(read_file(bob_.root() + "notes.txt"), "ada's notes\n");
    put(bob_.root() + "b4.txt", "bob's new file\n");
    commit_lands(bob_, "b4");
    expect_lines(ada_.kez({"get-latest"}), {"Get 4 succeeded"});
    EXPECT_EQ(read_file(ada_.root() + "b4.txt"), "bob's new file\n");
    EXPECT_EQ(read_file(ada_.root() + "notes.txt"), "ada's notes\n");
}

} // namespace
