// A commit whose answer never comes, run by the real kez-cli against the real server. The server is started with its
// commit crash seam (KEZ_TEST_COMMIT_CRASH_AFTER_WRITES), so that it ends itself at one file write of the commit after
// another: COMMIT has arrived, the answer never leaves, and the commit may or may not have landed. The `commit` that lost
// its server says so once and fails; once the server is back, the same command finds out by itself: a commit that
// landed is taken as done, one that did not is made, and the server holds the files exactly once. Both ways of
// committing: in place, and as a new changelist when the shelf is older than the head.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Changelist.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "cli_harness.h"
#include "server_process.h"
#include "test_support.h"

namespace {

const std::string PASSWORD = "kez-commit-lost-e2e";
const std::string LOST = "Lost the connection while committing changelist ";
// The writes of a commit at which the server ends itself: the first, then every seventh (a soak run takes every one).
// A commit in place makes about a dozen writes and one as a new changelist about twenty, the journal's commit point
// about half way, so that both halves are met either way.
const int WRITE_STRIDE = test_size(7, 1);

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// The changelist id printed right after `prefix` in `output`; 0 when none is.
uint32_t id_after(const std::string &output, const std::string &prefix) {
    const size_t at = output.find(prefix);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(std::strtoul(output.c_str() + at + prefix.size(), nullptr, 10));
}

class Commit_Lost_E2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.console();
        const Cli_Run init = ada_.init_new_user(server_.port(), "ada@example.com", PASSWORD);
        ASSERT_EQ(init.status, 0) << init.output;
        // A first commit carries the workspace settings files that a new project gives the first workspace, so that
        // the second workspace, at that commit, adds none of its own.
        write_file(ada_.root() + "base.txt", "base\n");
        expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "base"}), {"Committed changelist 1"});
        other_.share_home_with(ada_);
        const Cli_Run second = other_.kez({"init", "-email", "ada@example.com", "-host", host()});
        ASSERT_EQ(second.status, 0) << second.output;
        expect_lines(other_.kez({"get-latest"}), {"Current changelist 1."});
    }

    std::string host() const { return "127.0.0.1:" + server_.port_text(); }

    // The server started again, with the commit crash seam armed at that write when `crash_after_write` is above 0.
    void restart(int crash_after_write = 0) {
        if (crash_after_write > 0)
            setenv(KEZ_TEST_COMMIT_CRASH_VARIABLE, std::to_string(crash_after_write).c_str(), 1);
        const bool started = server_.start();
        unsetenv(KEZ_TEST_COMMIT_CRASH_VARIABLE);
        ASSERT_TRUE(started) << server_.console();
    }

    Kez_Project server_project() {
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.folder() + "1/");
        return project;
    }
    // Changelist `cl_id` as the server holds it.
    Kez_Changelist server_cl(uint32_t cl_id) {
        Kez_Project project = server_project();
        std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
        EXPECT_TRUE(cl) << cl_id;
        return cl ? *cl : Kez_Changelist{};
    }
    // How many committed changelists of the server change the asset at `path`.
    int commits_of(const std::string &path) {
        Kez_Project project = server_project();
        const uint32_t asset_id = kez_project_get_asset_id(project, path, true);
        if (asset_id == 0) return 0;
        int count = 0;
        for (uint32_t cl_id = 1; cl_id <= project.cl_db.cl_entries.size(); cl_id++) {
            std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
            if (!cl || cl->state != Kez_Changelist_State::COMMITTED) continue;
            for (const Kez_Asset_Change &change : cl->committed_revision.changes)
                if (change.asset_id == asset_id) count++;
        }
        return count;
    }

    // The commit that crashes the server at `write` of its commit, or is answered. Returns whether it crashed; the
    // shelf whose commit was lost goes to `lost_cl_id`.
    bool commit_with_crash_at(int write, const std::string &message, uint32_t &lost_cl_id) {
        restart(write);
        const Cli_Run run = ada_.kez({"commit", "-ws_cl", "0", "-message", message});
        // A server that ended itself did so before its client could see the connection go.
        const int server_status = server_.wait_for_exit(0);
        if (server_status != 128 + SIGKILL) {
            // The commit was answered: the seam lies past its last write.
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_TRUE(run.has("Committed changelist ")) << run.output;
            EXPECT_FALSE(run.has(LOST)) << run.output;
            return false;
        }
        // Said once, in the place of the line that dropped the finished request; the command failed.
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_EQ(count_of(run.output, LOST), 1u) << run.output;
        lost_cl_id = id_after(run.output, LOST);
        EXPECT_NE(lost_cl_id, 0u) << run.output;
        EXPECT_TRUE(run.has(kez_cl_id_tprint(lost_cl_id) +
                            "; run the command again to see whether it was committed"))
            << run.output;
        EXPECT_FALSE(run.has("dropping queued request COMMIT")) << run.output;
        return true;
    }

    // The next run after a lost commit of shelf `cl_id`: it learns from its project sync whether the commit landed,
    // and only commits what did not.
    void expect_next_run_settles(uint32_t cl_id, const std::string &path, const std::string &message) {
        restart();
        const Kez_Changelist before = server_cl(cl_id);
        const Cli_Run run = ada_.kez({"commit", "-ws_cl", "0", "-message", message});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_FALSE(run.has("newer version")) << run.output;
        EXPECT_FALSE(run.has(LOST)) << run.output;
        const std::string id = kez_cl_id_tprint(cl_id);
        if (before.state == Kez_Changelist_State::SHELVED) {
            not_landed_++;
            EXPECT_TRUE(run.has("Committed changelist ")) << run.output;
        } else if (before.state == Kez_Changelist_State::COMMITTED) {
            landed_++;
            EXPECT_TRUE(run.has("Changelist " + id + " was committed already\n")) << run.output;
            EXPECT_FALSE(run.has("Committed changelist ")) << run.output;
        } else {
            ASSERT_EQ(before.state, Kez_Changelist_State::COMMITTED_LATER) << run.output;
            landed_++;
            EXPECT_TRUE(run.has("Changelist " + id + " was committed already as " + kez_cl_id_tprint(before.linked_id)))
                << run.output;
            EXPECT_FALSE(run.has("Committed changelist ")) << run.output;
        }
        EXPECT_EQ(commits_of(path), 1) << path << "\n" << run.output;
        expect_lines(ada_.kez({"changes"}), {"No changes in workspace.\n"});
    }

    Client_App client_app_;
    Server_Process server_;
    Cli_Workspace ada_, other_;
    int landed_ = 0;
    int not_landed_ = 0;
};

TEST_F(Commit_Lost_E2e, ACommitWhoseAnswerIsLostSaysSoAndTheNextRunFindsOutWhetherItLanded) {
    for (int write = 1;; write += WRITE_STRIDE) {
        SCOPED_TRACE("in place, write " + std::to_string(write));
        const std::string path = "in_place_" + std::to_string(write) + ".txt";
        write_file(ada_.root() + path, "in place " + std::to_string(write) + "\n");
        uint32_t lost_cl_id = 0;
        const bool crashed = commit_with_crash_at(write, path, lost_cl_id);
        if (HasFailure()) return;
        if (!crashed) break;
        expect_next_run_settles(lost_cl_id, path, path);
        if (HasFailure()) return;
    }
    EXPECT_GT(landed_, 0);
    EXPECT_GT(not_landed_, 0);
}

TEST_F(Commit_Lost_E2e, ACommitAsANewChangelistWhoseAnswerIsLostIsFoundUnderItsNewId) {
    for (int write = 1;; write += WRITE_STRIDE) {
        SCOPED_TRACE("as new, write " + std::to_string(write));
        const std::string path = "as_new_" + std::to_string(write) + ".txt";
        write_file(ada_.root() + path, "as new " + std::to_string(write) + "\n");
        // A first commit lost before anything was written leaves the changelist shelved; the other workspace's
        // commit then makes the shelf older than the head.
        uint32_t shelf_id = 0;
        ASSERT_TRUE(commit_with_crash_at(1, path, shelf_id));
        restart();
        write_file(other_.root() + "other_" + std::to_string(write) + ".txt", "other\n");
        expect_lines(other_.kez({"commit", "-ws_cl", "0", "-message", "other"}), {"Committed changelist "});
        uint32_t lost_cl_id = 0;
        const bool crashed = commit_with_crash_at(write, path, lost_cl_id);
        if (HasFailure()) return;
        if (!crashed) break;
        EXPECT_EQ(lost_cl_id, shelf_id);
        expect_next_run_settles(lost_cl_id, path, path);
        if (HasFailure()) return;
    }
    EXPECT_GT(landed_, 0);
    EXPECT_GT(not_landed_, 0);
}

} // namespace
