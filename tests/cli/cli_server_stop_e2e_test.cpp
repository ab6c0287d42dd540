// A server killed during a commit's upload: the real kez-cli server is killed by its pid (SIGKILL) at a random point
// of the upload of each commit, started again on the same folder, and a plain second `commit` lands the change. After
// every round the workspace is as it was; at the end the server holds every round's commit once with exactly its
// file, a second workspace gets byte for byte what the first holds, and no changelist folder without its changelist
// is left in the server's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "Kez_Project.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "cli_harness.h"
#include "protocol_client.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string PASSWORD = "kez-server-stop-e2e";
// Large enough that its upload takes many requests, so that the kill lands inside it.
constexpr size_t FILE_BYTES = 3 << 20;

int64_t size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The files of a workspace (relative path -> bytes), its metadata left out.
std::map<std::string, std::string> tree_of(const std::string &root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        if (relative.starts_with(".kez/") || relative == ".kez" || !entry.is_regular_file()) continue;
        files[relative] = read_file(entry.path().string());
    }
    return files;
}

// The id of the changelist whose shelve the server logged as started last at or after `from`.
std::optional<uint32_t> started_shelve(const std::string &log, size_t from) {
    const std::string marker = "Started shelving changelist ";
    std::optional<uint32_t> found;
    for (size_t at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t digits = at + marker.size();
        const size_t end = log.find(' ', digits);
        if (end == std::string::npos) break;
        found = static_cast<uint32_t>(std::stoul(log.substr(digits, end - digits)));
    }
    return found;
}

// Mended: after a server stop during a commit's upload, every later `commit` of the workspace was refused
// ("[FAIL] SHELVE_BEGIN: CHANGELIST_UNKNOWN_ID") until a `get-latest`, and the upload's partial chunk files stayed on
// the server for good.
TEST(Server_Stop_E2e, ACommitWhoseServerWasKilledDuringTheUploadLandsAtItsPlainRerun) {
    Client_App client_app;
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    {
        const Cli_Run first = ws.init_new_user(server.port(), "ada@example.com", PASSWORD);
        ASSERT_EQ(first.status, 0) << first.output;
        ASSERT_TRUE(first.has("Switched branch. Current branch alpha:dev")) << first.output;
    }

    Kez_Project layout;  // the server's project folder, for its paths
    layout.path = server.folder() + "1/";
    const int rounds = test_size(20, 60);
    std::mt19937 random(20261217);
    std::map<std::string, std::string> committed;  // what each round put into the workspace
    int dropped_rounds = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "round" + std::to_string(round) + ".bin";
        const std::string content = generated_bytes(FILE_BYTES, static_cast<uint64_t>(round) + 1);
        write_file(ws.root() + name, content);
        committed[name] = content;
        const std::string message = "round " + std::to_string(round);

        // The first run, whose server is killed once the upload has stored a random share of the file.
        const int64_t stored_before_kill =
            std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(FILE_BYTES) * 3 / 4)(random);
        const size_t log_from = server.log().size();  // this run's log also holds the last round's second run
        std::atomic<bool> ended = false;
        Cli_Run killed;
        std::thread first([&] {
            killed = ws.kez({"commit", "-ws_cl", "0", "-message", message}, 60);
            ended = true;
        });
        std::optional<uint32_t> started;
        std::string chunk;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!ended && Clock::now() < deadline) {
            if (!started) {
                started = started_shelve(server.log(), log_from);
                if (started) chunk = kez_project_get_cl_revision_path_talloc(layout, *started, 1, "0");
            }
            if (started && size_of(chunk) >= stored_before_kill) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Joined before anything may end the test: the run ends by itself once its server is gone.
        EXPECT_EQ(kill(server.pid(), SIGKILL), 0);
        EXPECT_EQ(server.wait_for_exit(10), 128 + SIGKILL);
        first.join();
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(killed.status, 1) << "a command whose server went away ends, failed\n" << killed.output;
        ASSERT_TRUE(started.has_value()) << killed.output;

        ASSERT_TRUE(server.start()) << server.console();
        const Cli_Run rerun = ws.kez({"commit", "-ws_cl", "0", "-message", message});
        EXPECT_TRUE(rerun.has("Committed changelist")) << rerun.output << "\n---- the killed run:\n" << killed.output;
        EXPECT_FALSE(rerun.has("[FAIL]")) << rerun.output;
        const std::string dropped =
            tprint("Dropped changelist % of project alpha: its first shelve never ended", *started);
        if (server.log().find(dropped) != std::string::npos) {
            dropped_rounds++;
            // The killed run usually let go of the link itself (a commit that does not land gives the default
            // changelist back the link it had); a link still held is forgotten by the rerun, with one WARN.
            const std::string forgotten = tprint("Changelist % is not known to the server", *started);
            const size_t warned = rerun.at(forgotten);
            EXPECT_TRUE(warned == std::string::npos || rerun.at(forgotten, warned + 1) == std::string::npos)
                << "at most one WARN\n" << rerun.output;
        }
        const Cli_Run changes = ws.kez({"changes"});
        EXPECT_TRUE(changes.has("No changes in workspace.")) << changes.output;
        EXPECT_EQ(read_file(ws.root() + name), content);
        if (HasFailure()) break;
    }
    EXPECT_GT(dropped_rounds, rounds / 2);
    server.stop();
    ASSERT_FALSE(HasFailure());

    // Every round's commit is in the history once, in order, with exactly its file.
    Kez_Project project;
    project.data.id = 1;
    kez_project_load(project, server.folder() + "1/");
    std::vector<uint32_t> chain;
    for (uint32_t cl_id = project.cl_db.head_cl_id; cl_id != 0;) {
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
        ASSERT_NE(entry, nullptr) << cl_id;
        chain.insert(chain.begin(), cl_id);
        cl_id = entry->project_prev_committed_cl_id;
    }
    ASSERT_EQ(chain.size(), static_cast<size_t>(rounds));
    for (int round = 0; round < rounds; round++) {
        std::optional<Kez_Changelist> cl = kez_project_load_cl(project, chain[static_cast<size_t>(round)]);
        ASSERT_TRUE(cl && cl->state == Kez_Changelist_State::COMMITTED) << chain[static_cast<size_t>(round)];
        EXPECT_EQ(cl->committed_revision.comment, "round " + std::to_string(round));
        const std::string name = "round" + std::to_string(round) + ".bin";
        int found = 0;
        for (const Kez_Asset_Change &change : cl->committed_revision.changes) {
            const std::string path = kez_project_build_relative_path_norm_alloc(project, change.asset_id);
            if (path == ".kez_config" || path == ".kez_ignore") continue;  // a fresh workspace's own, first commit
            EXPECT_EQ(path, utf8_to_lower_unique(name));
            EXPECT_EQ(change.size, static_cast<int64_t>(FILE_BYTES));
            EXPECT_EQ(change.checksum, XXH64(committed[name].data(), committed[name].size(), 0xAAAAAAAA));
            found++;
        }
        EXPECT_EQ(found, 1) << name;
    }

    // No changelist folder is left without its changelist, nor a revision folder beyond its changelist's revisions.
    int folders = 0;
    for (const fs::directory_entry &bucket : fs::directory_iterator(server.folder() + "1/cls/")) {
        for (const fs::directory_entry &cl_folder : fs::directory_iterator(bucket.path())) {
            folders++;
            const uint32_t cl_id = static_cast<uint32_t>(std::stoul(cl_folder.path().filename().string()));
            std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
            ASSERT_TRUE(cl.has_value()) << cl_folder.path();
            for (const fs::directory_entry &revision : fs::directory_iterator(cl_folder.path())) {
                if (!revision.is_directory()) continue;
                EXPECT_LE(std::stoul(revision.path().filename().string()), cl->num_revisions) << revision.path();
            }
        }
    }
    EXPECT_EQ(folders, rounds);

    // A second workspace gets byte for byte what the first holds.
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace second;
    second.share_home_with(ws);
    const Cli_Run init = second.kez({"init", "-email", "ada@example.com", "-host", "127.0.0.1:" + server.port_text()});
    ASSERT_EQ(init.status, 0) << init.output;
    expect_lines(second.kez({"get-latest"}, 300), {tprint("Get % succeeded", chain.back())});
    const std::map<std::string, std::string> got = tree_of(second.root());
    EXPECT_TRUE(got == tree_of(ws.root()));
    for (const auto &[name, content] : committed) EXPECT_TRUE(got.count(name) && got.at(name) == content) << name;
}

} // namespace
