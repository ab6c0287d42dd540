// Each stored file of a workspace and of its user's folder damaged in four ways (cut short, overwritten in the middle,
// emptied, deleted), end to end with the real `kez-cli` server and client on loopback. One workspace is made once: it
// holds changelist 1 of the server's two and a change of its own to top.txt, with the cached manifests and the
// server's certificate pinned in the user's folder. For every case the workspace and the user's folder are put back as
// made, one file is damaged, and `changes`, `get -cl latest` and `commit` run in turn.
//
// A damaged file is named: by a refusal ("... is damaged at byte ... Restore it from a backup"), after which nothing
// is written to the workspace and nothing is committed, or by its "Rebuilt" line. Only a file whose absence has a
// meaning of its own may be deleted unnamed, and only fixed-size records with nothing to check them by may take
// overwritten bytes unseen. Whatever happens, the workspace holds nothing but files of changelist 1 or 2 in one of
// their versions there (exactly one of the two, unless a deletion made the client repair its position), and a commit
// that goes through holds exactly the workspace's own change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "damaged_files.h"
#include "server_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string WS_DAMAGE_EMAIL = "ada@example.com";
const std::string WS_DAMAGE_PASSWORD = "kez-damaged-workspace";

// The workspace's files at changelist 1 with its own change, and at changelist 2 with it (what a commit of the change
// gives too).
const std::map<std::string, std::string> WS_DAMAGE_AT_1 = {
    {"a/one.txt", "one\n"}, {"a/b/three.txt", "three\n"}, {"top.txt", "top, mine\n"}};
const std::map<std::string, std::string> WS_DAMAGE_AT_2 = {
    {"a/one.txt", "one, second\n"}, {"a/b/three.txt", "three\n"}, {"a/b/four.txt", "four\n"}, {"top.txt", "top, mine\n"}};

enum class Ws_File_Place { WORKSPACE, HOME };

struct Ws_Damaged_File {
    Ws_File_Place place;
    std::string path;     // within the workspace folder or the user's home
    // A missing file has a meaning of its own, so deleting it is no damage: nothing recorded yet, or for the client's
    // copies of the server's files, nothing synced yet (the workspace's position is then repaired as the client does
    // for a workspace of another server).
    bool may_be_missing;
    // Records of a fixed size with nothing to check them by: bytes overwritten inside them still decode.
    bool overwrite_may_pass = false;
};

const Ws_Damaged_File WS_DAMAGED_FILES[] = {
    {Ws_File_Place::WORKSPACE, ".kez/workspace.cfg", true},
    {Ws_File_Place::WORKSPACE, ".kez/ws_files.db", true, true},
    {Ws_File_Place::WORKSPACE, ".kez/1/1/ws_changelists.db", true},
    {Ws_File_Place::WORKSPACE, ".kez/1/manifest.db", true},
    {Ws_File_Place::WORKSPACE, ".kez/project.db", true},
    {Ws_File_Place::WORKSPACE, ".kez/1/asset_path.db", true},
    {Ws_File_Place::WORKSPACE, ".kez/1/cl.db", true},
    {Ws_File_Place::WORKSPACE, ".kez/1/1/asset.db", true},
    {Ws_File_Place::HOME, "Kez-Vcs/known_servers.db", true},
};

// Whether every file of `tree` is one the workspace has at changelist 1 or 2, holding one of its versions there.
bool holds_only_real_versions(const std::map<std::string, std::string> &tree) {
    for (const auto &[path, content] : tree) {
        const auto at_1 = WS_DAMAGE_AT_1.find(path);
        const auto at_2 = WS_DAMAGE_AT_2.find(path);
        const bool known = (at_1 != WS_DAMAGE_AT_1.end() && at_1->second == content) ||
                           (at_2 != WS_DAMAGE_AT_2.end() && at_2->second == content);
        if (!known) return false;
    }
    return true;
}

std::string ws_damage_path(const Cli_Workspace &ws, const Ws_Damaged_File &file) {
    return file.place == Ws_File_Place::HOME ? ws.home() + "/" + file.path : ws.root() + file.path;
}

std::string tree_text(const std::map<std::string, std::string> &tree) {
    std::string text = "workspace files:\n";
    for (const auto &[path, content] : tree) text += "  " + path + ": " + content;
    return text;
}

// Replaces the contents of `folder` with those of `from`.
void put_back(const std::string &from, const std::string &folder) {
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    fs::copy(from, folder, fs::copy_options::recursive);
}

// The server, the workspace and copies of the workspace, its user's folder and the server folder as made.
struct Ws_Damage_Template {
    Temp_Dir dir;
    Server_Process server;
    Cli_Workspace author;
    Cli_Workspace ws;
    std::string ws_copy;
    std::string home_copy;
    std::string server_copy;
};

Ws_Damage_Template *ws_damage = nullptr;

void make_ws_damage_template() {
    ws_damage = new Ws_Damage_Template;
    Ws_Damage_Template &t = *ws_damage;
    ASSERT_TRUE(t.server.start()) << t.server.console();
    const Cli_Run init = t.author.init_new_user(t.server.port(), WS_DAMAGE_EMAIL, WS_DAMAGE_PASSWORD);
    ASSERT_EQ(init.status, 0) << init.output;
    fs::create_directories(t.author.root() + "a/b");
    write_file(t.author.root() + "a/one.txt", "one\n");
    write_file(t.author.root() + "a/b/three.txt", "three\n");
    write_file(t.author.root() + "top.txt", "top\n");
    expect_lines(t.author.kez({"commit", "-ws_cl", "0", "-message", "first"}), {"Committed changelist 1"});
    write_file(t.author.root() + "a/one.txt", "one, second\n");
    write_file(t.author.root() + "a/b/four.txt", "four\n");
    expect_lines(t.author.kez({"commit", "-ws_cl", "0", "-message", "second"}), {"Committed changelist 2"});

    // The same user in a second workspace, at changelist 1 with a change of its own.
    t.ws.share_home_with(t.author);
    expect_lines(t.ws.kez({"init", "-email", WS_DAMAGE_EMAIL, "-host", "127.0.0.1:" + t.server.port_text()}), {});
    expect_lines(t.ws.kez({"get", "-cl", "1"}), {"Get 1 succeeded"});
    write_file(t.ws.root() + "top.txt", "top, mine\n");
    expect_lines(t.ws.kez({"changes"}), {"top.txt"});
    ASSERT_EQ(WS_DAMAGE_AT_1, workspace_tree(t.ws.root()));
    for (const Ws_Damaged_File &file : WS_DAMAGED_FILES) {
        ASSERT_TRUE(fs::exists(ws_damage_path(t.ws, file))) << file.path;
    }
    ASSERT_NE(read_file(t.ws.root() + ".kez/1/1/ws_changelists.db").find("top.txt"), std::string::npos);

    t.ws_copy = t.dir.path() + "ws/";
    t.home_copy = t.dir.path() + "home/";
    t.server_copy = t.dir.path() + "srv/";
    fs::copy(t.ws.root(), t.ws_copy, fs::copy_options::recursive);
    fs::copy(t.ws.home(), t.home_copy, fs::copy_options::recursive);
    ASSERT_EQ(0, t.server.stop());
    fs::copy(t.server.folder(), t.server_copy, fs::copy_options::recursive);
    ASSERT_TRUE(t.server.start()) << t.server.console();
}

class Damaged_Workspace_Files_E2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { make_ws_damage_template(); }
    static void TearDownTestSuite() {
        delete ws_damage;
        ws_damage = nullptr;
    }
};

TEST_F(Damaged_Workspace_Files_E2e, EveryDamagedFileIsRefusedOrRebuiltAndNothingWrongIsWritten) {
    ASSERT_TRUE(ws_damage && !ws_damage->server_copy.empty());
    Ws_Damage_Template &t = *ws_damage;
    for (const Ws_Damaged_File &file : WS_DAMAGED_FILES) {
        for (Damage_Kind kind : DAMAGE_KINDS) {
            SCOPED_TRACE(file.path + " " + damage_name(kind));
            put_back(t.ws_copy, t.ws.root());
            put_back(t.home_copy, t.ws.home());
            damage_file(ws_damage_path(t.ws, file), kind);

            const Cli_Run changes = t.ws.kez({"changes"});
            const Cli_Run get = t.ws.kez({"get", "-cl", "latest"});
            const Cli_Run commit = t.ws.kez({"commit", "-ws_cl", "0", "-message", "mine"});
            const std::string said = changes.output + get.output + commit.output;
            const bool refused = line_with_both(said, file.path, "Restore it from a backup");
            const bool rebuilt = line_with_both(said, "Rebuilt ", file.path);
            const bool committed = commit.has("Committed changelist 3");
            const bool may_pass = (kind == Damage_Kind::DELETE && file.may_be_missing) ||
                                  (kind == Damage_Kind::OVERWRITE_MIDDLE && file.overwrite_may_pass);
            if (!may_pass) {
                EXPECT_TRUE(refused || rebuilt) << said;
            }

            const std::map<std::string, std::string> tree = workspace_tree(t.ws.root());
            if (refused && !rebuilt) {
                EXPECT_NE(get.status, 0) << get.output;
                EXPECT_NE(commit.status, 0) << commit.output;
                EXPECT_FALSE(committed) << commit.output;
                EXPECT_EQ(WS_DAMAGE_AT_1, tree) << said;
            } else if (kind == Damage_Kind::DELETE) {
                // A repaired position may leave the workspace between the two, with conflicts, never wrong.
                EXPECT_TRUE(holds_only_real_versions(tree)) << tree_text(tree) << said;
            } else {
                EXPECT_TRUE(tree == WS_DAMAGE_AT_1 || tree == WS_DAMAGE_AT_2) << tree_text(tree) << said;
            }
            if (!committed) continue;

            // What went through is exactly the workspace's own change on top of changelist 2; the server is then put
            // back as made for the next case.
            Cli_Workspace checker;
            const Cli_Run init = checker.kez_on_terminal(
                {"init", "-email", WS_DAMAGE_EMAIL, "-host", "127.0.0.1:" + t.server.port_text()},
                {{CLI_PASSWORD_PROMPT, WS_DAMAGE_PASSWORD}});
            EXPECT_EQ(init.status, 0) << init.output;
            const Cli_Run checked = checker.kez({"get", "-cl", "latest"});
            EXPECT_EQ(checked.status, 0) << checked.output;
            EXPECT_EQ(WS_DAMAGE_AT_2, workspace_tree(checker.root())) << said;
            ASSERT_EQ(0, t.server.stop());
            put_back(t.server_copy, t.server.folder());
            ASSERT_TRUE(t.server.start()) << t.server.console();
        }
    }
}

}  // namespace
