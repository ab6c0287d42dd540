// Committing from a workspace as a new user does it, against the real `kez-cli server`: the driver's `commit`
// (tests/tools/client_driver) run as a process on a freshly set up workspace, what the server committed downloaded
// through the protocol test client and compared byte for byte, then an edit, an addition and a deletion committed on
// top.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "client_test_support.h"
#include "content_e2e_support.h"
#include "pty_session.h"

namespace {

namespace fs = std::filesystem;
using Error = Kez_Command_Error;

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
const std::string PASSWORD = "kez-commit-e2e-password";

std::string text_of(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

class Commit_E2e : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.process().console();
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "ann@kez.test", "ann", 0};
        ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        fs::create_directories(home_);
        fs::create_directories(root_);
        Pty_Session pty;
        ASSERT_TRUE(pty.start(DRIVER,
                              {root_, "setup", "-email", "ann@kez.test", "-host",
                               "127.0.0.1:" + std::to_string(server_.process().port())},
                              root_, env()));
        for (const char *prompt : {"Password (min 8 characters):", "Confirm Password:"}) {
            ASSERT_NE(pty.wait_for(prompt), std::string::npos) << pty.output();
            pty.type(PASSWORD + "\r");
        }
        ASSERT_EQ(pty.wait_exit(120), 0) << pty.output();
    }

    std::vector<std::string> env() const { return {"HOME=" + home_}; }
    // The driver's run; its standard output and error together.
    std::string run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {root_};
        all.insert(all.end(), args.begin(), args.end());
        const Run_Result result = run_program(DRIVER, all, root_, env());
        EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
        return result.output + result.errors;
    }
    void write(const std::string &path, const std::string &content) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        write_file(root_ + path, content);
    }
    // The committed revision of a changelist as the server stores it.
    Kez_Changelist_Revision server_commit(uint32_t cl_id) {
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.process().folder() + "1/");
        std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
        EXPECT_TRUE(cl && cl->state == Kez_Changelist_State::COMMITTED) << cl_id;
        return cl ? cl->committed_revision : Kez_Changelist_Revision{};
    }
    // The asset ids of paths in the workspace's mirror of the project.
    uint32_t asset_id(const std::string &path) {
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, root_ + ".kez/1/");
        return kez_project_get_asset_id(project, path, true);
    }
    // Every file of `files` downloaded from committed changelist `cl_id` equals its content.
    void expect_stored(uint32_t cl_id, const std::map<std::string, std::string> &files) {
        const Kez_Changelist_Revision committed = server_commit(cl_id);
        Content_User reader(server_.admin());
        for (const auto &[path, content] : files) {
            const uint32_t id = asset_id(path);
            ASSERT_NE(id, 0u) << path;
            if (content.empty()) continue;  // the server stores no content for an empty file
            Content_Client::Got got = reader->get(1, 1, {cl_id, committed.revision}, {{cl_id, committed.revision, id}});
            ASSERT_EQ(got.error, Error::NONE) << path;
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(content_decompress(got.stored[1], bytes)) << path;
            EXPECT_TRUE(text_of(bytes) == content) << path << ": " << bytes.size() << " bytes of " << content.size();
        }
    }

    Client_App client_app_;
    Running_Server server_;
    Temp_Dir dir_;
    std::string home_ = dir_.path() + "home";
    std::string root_ = dir_.path() + "ws/";
};

// The file lines the driver's `reconcile` printed (each starts with three spaces): files with a status or a lock.
std::vector<std::string> status_lines(const std::string &output) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = std::min(output.find('\n', at), output.size());
        const std::string line = output.substr(at, end - at);
        if (line.starts_with("   ")) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

TEST_F(Commit_E2e, ANewUsersFirstCommitAndTheNextOneCarryExactlyTheWorkspace) {
    const std::map<std::string, std::string> files = {
        {"notes.txt", "the first notes\n"},
        {"big.bin", text_of(content_mixed(20'000'000, 31))},
        {"empty.bin", ""},
        {"deep/er/inside.txt", "nested two folders down"},
    };
    for (const auto &[path, content] : files) write(path, content);

    const std::string first = run({"commit", "-message", "first"});
    EXPECT_EQ(count_of(first, "Finished shelving 1 in "), 1u) << first;
    EXPECT_EQ(count_of(first, "Finished syncing changelist 1 (1 revisions)"), 1u) << first;
    EXPECT_EQ(count_of(first, "Committed changelist 1"), 1u) << first;

    Kez_Client owner;
    Kez_Workspace &workspace = owner.workspace;
    workspace.path = root_;
    ASSERT_TRUE(kez_workspace_load(workspace).loaded);
    // The commit recorded changelist 1 on top of the workspace's changelist 0; the project sync that followed moved
    // the workspace onto it.
    EXPECT_EQ(workspace.current_cl_id, 1u);
    EXPECT_TRUE(workspace.committed_cl_ids.empty());
    std::vector<Kez_Workspace_Changelist_Save> saved;
    kez_ws_cl_db_load(saved, root_ + ".kez/1/1/");
    EXPECT_TRUE(saved.empty());
    // No status is left: the reconcile prints nothing.
    const std::string reconciled = run({"reconcile"});
    EXPECT_TRUE(status_lines(reconciled).empty()) << first << reconciled;
    EXPECT_EQ(server_commit(1).comment, "first");
    ASSERT_NO_FATAL_FAILURE(expect_stored(1, files));

    // An edit, an addition and a deletion.
    write("notes.txt", "the notes, edited\n");
    write("deep/added.txt", "added next to the folder");
    const uint32_t deleted_id = asset_id("deep/er/inside.txt");
    fs::remove(root_ + "deep/er/inside.txt");
    const std::string second = run({"commit", "-message", "second"});
    EXPECT_EQ(count_of(second, "Committed changelist 2"), 1u) << second;
    const Kez_Changelist_Revision committed = server_commit(2);
    std::map<uint32_t, Kez_Asset_Change_Type> changes;
    for (const Kez_Asset_Change &change : committed.changes) changes[change.asset_id] = change.type;
    EXPECT_EQ(changes, (std::map<uint32_t, Kez_Asset_Change_Type>{{asset_id("notes.txt"), Kez_Asset_Change_Type::MOD},
                                                                  {asset_id("deep/added.txt"), Kez_Asset_Change_Type::ADD},
                                                                  {deleted_id, Kez_Asset_Change_Type::DEL}}));
    ASSERT_NO_FATAL_FAILURE(expect_stored(2, {{"notes.txt", "the notes, edited\n"},
                                              {"deep/added.txt", "added next to the folder"}}));
    Kez_Client next_owner;
    next_owner.workspace.path = root_;
    ASSERT_TRUE(kez_workspace_load(next_owner.workspace).loaded);
    EXPECT_EQ(next_owner.workspace.current_cl_id, 2u);
    EXPECT_TRUE(next_owner.workspace.committed_cl_ids.empty());
    EXPECT_TRUE(status_lines(run({"reconcile"})).empty());
}

} // namespace
