// Each stored file of a real server folder damaged in four ways (cut short, overwritten in the middle, emptied,
// deleted), end to end: one folder is made once by the real `kez-cli server` and two commits of a workspace, then
// copied for every case and started with the start-up integrity check. A damaged file must be named: the start
// refuses, or the check prints "[FAILED]" naming it, or the server rebuilds it and says so. It must never pass as
// "[  OK  ]" with data missing, and a get from the server must never write files at wrong paths. The folder also
// holds a lock and a changelist that is shelved, not committed.
//
// A second table names damage that was once repaired by deleting work or passed unseen: each case must keep every
// file and be named by the start-up and by the integrity check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "content_e2e_support.h"
#include "cli_harness.h"
#include "damaged_files.h"
#include "protocol_client.h"
#include "server_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string DAMAGE_EMAIL = "ada@example.com";
const std::string DAMAGE_PASSWORD = "kez-damaged-files";

// The workspace's files after the second commit, by path.
const std::map<std::string, std::string> DAMAGE_TREE = {
    {"a/one.txt", "one, second\n"},
    {"a/two.txt", "two\n"},
    {"a/b/three.txt", "three\n"},
    {"a/b/four.txt", "four\n"},
    {"top.txt", "top\n"},
};

struct Damaged_File {
    std::string path;         // within the server folder
    std::string named_as;     // what a refusal or a "[FAILED]" line must hold to name it
    bool may_be_missing;      // a missing file is an empty one (first start): deleting it is no damage
};

// The files of the one server folder all cases copy, made once.
struct Damage_Template {
    Temp_Dir dir;
    std::string folder;
    std::vector<Damaged_File> files;
};

Damage_Template *damage_template = nullptr;

std::string changelist_folder(uint32_t cl_id) { return "1/cls/000/" + std::to_string(cl_id) + "/"; }

void make_damage_template() {
    damage_template = new Damage_Template;
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    const Cli_Run init = ws.init_new_user(server.port(), DAMAGE_EMAIL, DAMAGE_PASSWORD);
    ASSERT_EQ(init.status, 0) << init.output;
    fs::create_directories(ws.root() + "a/b");
    write_file(ws.root() + "a/one.txt", "one\n");
    write_file(ws.root() + "a/two.txt", "two\n");
    write_file(ws.root() + "a/b/three.txt", "three\n");
    write_file(ws.root() + "top.txt", "top\n");
    expect_lines(ws.kez({"commit", "-ws_cl", "0", "-message", "first"}), {"Committed changelist 1"});
    write_file(ws.root() + "a/one.txt", "one, second\n");
    write_file(ws.root() + "a/b/four.txt", "four\n");
    expect_lines(ws.kez({"commit", "-ws_cl", "0", "-message", "second"}), {"Committed changelist 2"});
    expect_lines(ws.kez({"lock", "a/two.txt"}), {"a/two.txt locked by ada"});
    ASSERT_EQ(0, server.stop());

    damage_template->folder = damage_template->dir.path() + "srv/";
    fs::copy(server.folder(), damage_template->folder, fs::copy_options::recursive);
    fs::remove_all(damage_template->folder + "logs");

    // firewall.db as the server writes it when the administrator blacklists an address (one no test sends from). Its
    // login leaves a token of its own in the vault, so it is made on the folder, whose other files stay as the
    // commits left them in the copy.
    ASSERT_TRUE(server.start()) << server.console();
    {
        Client_App client_app;
        Protocol_Client admin;
        admin.set_password(kez_client_hash_password(DAMAGE_PASSWORD));
        ASSERT_TRUE(admin.connect(server.port(), server.folder() + "ssl_certificate.pem"));
        ASSERT_EQ(Kez_Command_Error::NONE, admin.login(DAMAGE_EMAIL));
        Kez_Command_Request edit = protocol_request(Kez_Command_Type::FIREWALL_EDIT);
        edit.data.firewall_edit = {"10.1.2.3", true, false};
        ASSERT_EQ(Kez_Command_Error::NONE, Protocol_Client::last(admin.call(std::move(edit))).error);
        // Changelist 3, shelved and not committed: what a refused commit or a shelf leaves on the server.
        Content_User shelver(admin);
        const Content_Client::Shelved shelved =
            shelver->shelve(1, 1, 0, {file_of("shelved.bin", content_random(size_t{300} << 10, 65))});
        ASSERT_EQ(Kez_Command_Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
        ASSERT_EQ(3u, shelved.cl_id);
    }
    ASSERT_EQ(0, server.stop());
    fs::copy_file(server.folder() + "firewall.db", damage_template->folder + "firewall.db");
    fs::remove_all(damage_template->folder + "1");
    fs::copy(server.folder() + "1", damage_template->folder + "1", fs::copy_options::recursive);
    ASSERT_NE(read_file(damage_template->folder + "firewall.db").find("10.1.2.3"), std::string::npos);
    // A version newer than the program's: every start runs the start-up integrity check.
    const std::string config_path = damage_template->folder + "kez_server.cfg";
    std::string config = read_file(config_path);
    const size_t at = config.find(" version = ");
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, config.find('\n', at) - at, " version = 999999999999999");
    write_file(config_path, config);

    const std::string cl2 = changelist_folder(2);
    std::string chunk;
    for (const fs::directory_entry &entry : fs::directory_iterator(damage_template->folder + cl2 + "1/"))
        if (entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos)
            chunk = cl2 + "1/" + entry.path().filename().string();
    ASSERT_FALSE(chunk.empty());
    damage_template->files = {
        {"kez_server.cfg", "kez_server.cfg", true},
        {"vault.db", "vault.db", true},
        {"admin_log.db", "admin_log.db", true},
        {"firewall.db", "firewall.db", true},
        {"project.db", "project.db", false},
        {"user.db", "user.db", true},
        {"1/asset_path.db", "1/asset_path.db", false},
        {"1/cl.db", "1/cl.db", false},
        {"1/branch.db", "1/branch.db", false},
        {"1/1/branch_info", "1/1/branch_info", false},
        {"1/1/asset.db", "1/1/asset.db", false},
        {cl2 + "cl", "[cl:2", false},
        {cl2 + "1/cl_revision", "[cl:2", false},
        {cl2 + "1/manifest", "[cl:2", false},
        {chunk, "[cl:2", false},
        {"1/1/lock.db", "1/1/lock.db", true},
        {changelist_folder(3) + "cl", changelist_folder(3) + "cl", false},
        {changelist_folder(3) + "1/cl_revision", changelist_folder(3) + "1/cl_revision", false},
        {"journal.current", "journal.current", true},
    };
}

class Damaged_Files_E2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { make_damage_template(); }
    static void TearDownTestSuite() {
        delete damage_template;
        damage_template = nullptr;
    }
};

TEST_F(Damaged_Files_E2e, EveryDamagedFileIsRefusedReportedOrRebuilt) {
    ASSERT_TRUE(damage_template && !damage_template->files.empty());
    for (const Damaged_File &file : damage_template->files) {
        for (Damage_Kind kind : DAMAGE_KINDS) {
            if (kind == Damage_Kind::DELETE && file.may_be_missing) continue;
            SCOPED_TRACE(file.path + " " + damage_name(kind));
            Server_Process server;
            fs::remove_all(server.folder());
            fs::copy(damage_template->folder, server.folder(), fs::copy_options::recursive);
            damage_file(server.folder() + file.path, kind);

            const bool listens = server.start();
            const std::string said = server.console() + server.log();
            if (!listens) {
                EXPECT_EQ(1, server.wait_for_exit(30)) << said;
                EXPECT_TRUE(line_with_both(said, file.named_as, "Restore it from a backup")) << said;
                continue;
            }
            const bool failed = line_with_both(said, "[FAILED]", file.named_as);
            const bool rebuilt = line_with_both(said, "Rebuilt ", file.named_as);
            EXPECT_TRUE(failed || rebuilt) << said;
            if (failed) {
                EXPECT_EQ(said.find("[  OK  ] All projects"), std::string::npos) << said;
                // One verdict per changelist: not passed first and failed after.
                if (file.named_as.starts_with("[cl:")) {
                    EXPECT_FALSE(line_with_both(said, "[  OK  ]", file.named_as + "#")) << said;
                }
                continue;
            }

            // Rebuilt: a get from it must give the workspace exactly as committed.
            Cli_Workspace ws;
            const Cli_Run init = ws.kez_on_terminal(
                {"init", "-email", DAMAGE_EMAIL, "-host", "127.0.0.1:" + server.port_text()},
                {{CLI_PASSWORD_PROMPT, DAMAGE_PASSWORD}});
            EXPECT_EQ(init.status, 0) << init.output;
            if (init.status != 0) continue;
            const Cli_Run get = ws.kez({"get-latest"});
            EXPECT_EQ(get.status, 0) << get.output;
            EXPECT_EQ(DAMAGE_TREE, workspace_tree(ws.root())) << get.output;
        }
    }
}

// The files below `folder`, by path relative to it, with their bytes.
std::map<std::string, std::string> files_below(const std::string &folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = read_file(entry.path().string());
    return files;
}

// Sets the low byte of the asset id (`from_end` 16) or of the owner (12) of the one lock in a lock.db (asset u32, owner
// u32, an empty queue's count s64 at its end).
void set_lock_byte(const std::string &path, size_t from_end, uint8_t value) {
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 16u);
    bytes[bytes.size() - from_end] = static_cast<char>(value);
    write_file(path, bytes);
}

TEST_F(Damaged_Files_E2e, DamageThatWasRepairedByDeletingWorkOrPassedUnseenIsNamed) {
    ASSERT_TRUE(damage_template && !damage_template->files.empty());
    struct Case {
        const char *name;
        std::function<void(const std::string &folder)> damage;
        std::string file;        // within the server folder
        std::string start_says;  // on a line naming the file, before the integrity check
    };
    const std::string cl3 = changelist_folder(3);
    const Case cases[] = {
        // Its first shelve ended: the revision, its manifest and its chunks are whole. Start-up removed them all as
        // "its first shelve never ended (… of partial content removed)".
        {"the cl file of a shelved changelist lost",
         [&](const std::string &folder) { fs::remove(folder + cl3 + "cl"); }, cl3 + "cl", "is missing"},
        // One byte: the lock of a/two.txt names asset 92, which the project does not have. The lock was silently
        // gone, and anybody could lock the file.
        {"a flipped byte of an asset id in lock.db",
         [&](const std::string &folder) { set_lock_byte(folder + "1/1/lock.db", 16, 92); }, "1/1/lock.db",
         "not an asset of branch"},
        // One byte: the lock's owner becomes nobody (user 0), and the lock was dropped without a word.
        {"the owner of a lock in lock.db zeroed",
         [&](const std::string &folder) { set_lock_byte(folder + "1/1/lock.db", 12, 0); }, "1/1/lock.db",
         "without an owner"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server_Process server;
        fs::remove_all(server.folder());
        fs::copy(damage_template->folder, server.folder(), fs::copy_options::recursive);
        c.damage(server.folder());
        const std::map<std::string, std::string> project_files = files_below(server.folder() + "1/");

        ASSERT_TRUE(server.start()) << server.console();
        ASSERT_EQ(0, server.stop());
        const std::string said = server.console() + server.log();
        const size_t check_starts = said.find("Starting server integrity check");
        ASSERT_NE(check_starts, std::string::npos) << said;
        EXPECT_TRUE(line_with_both(said.substr(0, check_starts), c.file, c.start_says)) << said;
        EXPECT_TRUE(line_with_both(said, "[FAILED]", c.file)) << said;
        EXPECT_EQ(said.find("Dropped changelist"), std::string::npos) << said;
        EXPECT_EQ(said.find("[  OK  ] All projects"), std::string::npos) << said;
        // Nothing was repaired by removing it.
        const std::map<std::string, std::string> after = files_below(server.folder() + "1/");
        for (const auto &[path, bytes] : project_files) {
            const auto kept = after.find(path);
            EXPECT_TRUE(kept != after.end() && kept->second == bytes) << path << " was removed or changed";
        }
    }
}

// A branch folder removed from under the server: `lock` ended with status 0, said nothing and took no lock.
TEST_F(Damaged_Files_E2e, ALockTheServerCannotTakeIsNamedAndFails) {
    ASSERT_TRUE(damage_template && !damage_template->files.empty());
    Server_Process server;
    fs::remove_all(server.folder());
    fs::copy(damage_template->folder, server.folder(), fs::copy_options::recursive);
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    const Cli_Run init =
        ws.kez_on_terminal({"init", "-email", DAMAGE_EMAIL, "-host", "127.0.0.1:" + server.port_text()},
                           {{CLI_PASSWORD_PROMPT, DAMAGE_PASSWORD}});
    ASSERT_EQ(init.status, 0) << init.output;
    const Cli_Run get = ws.kez({"get-latest"});
    ASSERT_EQ(get.status, 0) << get.output;
    ASSERT_EQ(0, server.stop());

    fs::remove_all(server.folder() + "1/1");
    ASSERT_TRUE(server.start()) << server.console();
    const Cli_Run lock = ws.kez({"lock", "a/one.txt"});
    EXPECT_EQ(lock.status, 1) << lock.output;
    EXPECT_TRUE(line_with_both(lock.output, "a/one.txt", "not locked")) << lock.output;
    const Cli_Run list = ws.kez({"lock-list"});
    EXPECT_FALSE(list.has("a/one.txt (ada")) << list.output;
}

// A changelist whose `cl` file is damaged on the server reached a new workspace as "... it must be an empty
// project!": the client names the changelist the server cannot send.
TEST_F(Damaged_Files_E2e, AChangelistTheServerCannotReadIsNamedToTheClient) {
    ASSERT_TRUE(damage_template && !damage_template->files.empty());
    Server_Process server;
    fs::remove_all(server.folder());
    fs::copy(damage_template->folder, server.folder(), fs::copy_options::recursive);
    damage_file(server.folder() + changelist_folder(1) + "cl", Damage_Kind::OVERWRITE_MIDDLE);
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    const Cli_Run init =
        ws.kez_on_terminal({"init", "-email", DAMAGE_EMAIL, "-host", "127.0.0.1:" + server.port_text()},
                           {{CLI_PASSWORD_PROMPT, DAMAGE_PASSWORD}});
    const Cli_Run get = ws.kez({"get-latest"});
    const std::string said = init.output + get.output;
    EXPECT_NE(get.status, 0) << said;
    EXPECT_TRUE(line_with_both(said, "changelist 1 ", "damaged on the server")) << said;
    EXPECT_EQ(said.find("empty project"), std::string::npos) << said;
}

}  // namespace
