// Workspaces that were left stuck, end to end with the real `kez-cli` server and clients on loopback: one workspace
// of ada's (W) behind changelist 2 of another of her workspaces (A), and for each case one thing done to W before its
// next commands. Whatever happened, W gets the latest changelist without conflicts it never made, holds exactly its
// files, and commits a change of its own.
//
// - The cached changelists of W's project are gone (`.kez/1/cls`): the client fetches them again from the server.
// - A get that failed on one file (a folder stands where the get writes a new file) wrote and deleted the others: those
//   are the get's, never W's own changes, and the next get, with the folder gone, ends the get without a conflict.
// - W commits a change on top of changelist 1 while the head is at 2, changes the same file again and commits again:
//   the only newer revision of the file is W's own, so the second commit goes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "damaged_files.h"
#include "server_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string EMAIL = "ada@example.com";
const std::string PASSWORD = "kez-stuck-workspace";

// Changelist 1, and changelist 2 on top of it: eight files changed, one added and one deleted.
std::map<std::string, std::string> files_at(int cl) {
    std::map<std::string, std::string> files;
    for (int i = 1; i <= 8; i++) {
        const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
        files[name] = "file " + std::to_string(i) + (cl == 2 ? ", second\n" : "\n");
    }
    files["b.bin"] = "b, first\n";
    if (cl == 1) files["d1/gone.txt"] = "gone in changelist 2\n";
    if (cl == 2) files["new.txt"] = "new\n";
    return files;
}

void write_tree(const std::string &root, const std::map<std::string, std::string> &files) {
    for (const auto &[path, content] : files) {
        fs::create_directories(fs::path(root + path).parent_path());
        write_file(root + path, content);
    }
}

struct Stuck_Setup {
    Server_Process &server;
    Cli_Workspace &a;
    Cli_Workspace &w;
};

struct Stuck_Case {
    std::string name;
    // Puts W in the case's state; W is at changelist 1, the head at 2.
    std::function<void(Stuck_Setup &)> make;
    std::string get_says = {};  // what the next get-latest names as the cause it dealt with
};

const Stuck_Case STUCK_CASES[] = {
    {"missing cached changelists folder",
     [](Stuck_Setup &s) {
         ASSERT_TRUE(fs::exists(s.w.root() + ".kez/1/cls"));
         fs::remove_all(s.w.root() + ".kez/1/cls");
     },
     "The cached changelists of project alpha are missing from"},
    {"get that failed on one file",
     [](Stuck_Setup &s) {
         // A folder with a file of the user's where the get writes new.txt: that one write fails, the others land.
         fs::create_directories(s.w.root() + "new.txt");
         write_file(s.w.root() + "new.txt/keep.txt", "keep\n");
         const Cli_Run get = s.w.kez({"get-latest"});
         EXPECT_NE(get.status, 0) << get.output;
         EXPECT_TRUE(get.has("Get 2 failed with 1 error(s), staying on changelist 1")) << get.output;
         EXPECT_EQ(read_file(s.w.root() + "d1/f1.txt"), "file 1, second\n") << get.output;
         EXPECT_FALSE(fs::exists(s.w.root() + "d1/gone.txt")) << get.output;
         fs::remove_all(s.w.root() + "new.txt");
         // What the failed get wrote or deleted is no change of the user's.
         expect_lines(s.w.kez({"changes"}), {"No changes in workspace.\n"});
     }},
    {"second commit of the user's own file while behind the head",
     [](Stuck_Setup &s) {
         write_file(s.w.root() + "b.bin", "b, mine\n");
         expect_lines(s.w.kez({"commit", "-ws_cl", "0", "-message", "mine"}), {"Committed changelist 3"});
         write_file(s.w.root() + "b.bin", "b, mine again\n");
         const Cli_Run again = s.w.kez({"commit", "-ws_cl", "0", "-message", "mine again"});
         EXPECT_EQ(again.status, 0) << again.output;
         EXPECT_TRUE(again.has("Committed changelist 4")) << again.output;
         EXPECT_FALSE(again.has("newer version")) << again.output;
         EXPECT_FALSE(again.has("COMMIT_NEEDS_TO_GET_LATEST")) << again.output;
     }},
};

TEST(Stuck_Workspace_E2e, AStuckWorkspaceGetsTheLatestAndCommitsAgain) {
    for (const Stuck_Case &c : STUCK_CASES) {
        SCOPED_TRACE(c.name);
        Server_Process server;
        ASSERT_TRUE(server.start()) << server.console();
        Cli_Workspace a, w;
        const Cli_Run init = a.init_new_user(server.port(), EMAIL, PASSWORD);
        ASSERT_EQ(init.status, 0) << init.output;
        write_tree(a.root(), files_at(1));
        expect_lines(a.kez({"commit", "-ws_cl", "0", "-message", "first"}), {"Committed changelist 1"});
        w.share_home_with(a);
        expect_lines(w.kez({"init", "-email", EMAIL, "-host", "127.0.0.1:" + server.port_text()}), {});
        expect_lines(w.kez({"get", "-cl", "1"}), {"Get 1 succeeded"});
        write_tree(a.root(), files_at(2));
        fs::remove(a.root() + "d1/gone.txt");
        expect_lines(a.kez({"commit", "-ws_cl", "0", "-message", "second"}), {"Committed changelist 2"});
        std::map<std::string, std::string> expected = workspace_tree(a.root());

        // Each case goes on to the end of the table after a failure of its own.
        const auto failures = [] {
            return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        };
        const int before = failures();
        Stuck_Setup setup{server, a, w};
        c.make(setup);
        if (failures() != before) continue;
        // The files W committed itself are W's own, on top of changelist 2.
        for (const auto &[path, content] : workspace_tree(w.root()))
            if (path == "b.bin") expected[path] = content;

        const Cli_Run get = w.kez({"get-latest"});
        EXPECT_EQ(get.status, 0) << get.output;
        EXPECT_FALSE(get.has("onflict")) << get.output;
        EXPECT_FALSE(get.has("true relative path")) << get.output;
        if (!c.get_says.empty()) {
            EXPECT_TRUE(get.has(c.get_says)) << get.output;
        }
        EXPECT_EQ(workspace_tree(w.root()), expected) << get.output;
        expect_lines(w.kez({"changes"}), {"No changes in workspace.\n"});

        write_file(w.root() + "d1/f1.txt", "file 1, W's\n");
        const Cli_Run commit = w.kez({"commit", "-ws_cl", "0", "-message", "W's"});
        EXPECT_EQ(commit.status, 0) << commit.output;
        EXPECT_TRUE(commit.has("Committed changelist ")) << commit.output;
        EXPECT_FALSE(commit.has("newer version")) << commit.output;
    }
}

}  // namespace
