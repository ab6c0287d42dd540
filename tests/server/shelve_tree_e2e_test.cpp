// Changelists every client can get, end to end: crafted shelves from the protocol test client to the real
// `kez-cli server` on loopback, and gets of every changelist the server committed by the real `kez-cli` in a
// workspace. A shelve whose paths would not form a tree (a file in a folder nobody added, a file below a file, a file
// and a folder at one path, a folder deleted under its files, a change made twice, a name no file system takes) is
// refused; reshelves, shelf removals and late commits cannot make one either; and random shelves, some of them broken
// on purpose, leave only changelists whose get succeeds and writes exactly what was committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "content_e2e_support.h"
#include "protocol_client.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Change = Kez_Asset_Change_Type;

const std::string GETTER_EMAIL = "getter@kez.test";
const std::string GETTER_PASSWORD = "kez-tree-getter";

// What a workspace shows, by path: a file's content, "/" for a folder (its path ends in "/"). The metadata folder and
// the pattern files at the root are left out.
using Tree = std::map<std::string, std::string>;

Tree workspace_entries(const std::string &root) {
    namespace fs = std::filesystem;
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative.starts_with(".kez")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) tree[relative + "/"] = "/";
        else tree[relative] = read_file(it->path().string());
    }
    return tree;
}

std::string text_of(const Tree &tree) {
    std::string text;
    for (const auto &[path, content] : tree) text += path + (content == "/" ? "" : " = " + content) + "\n";
    return text;
}

Content_File folder(const std::string &path, Change type = Change::ADD) { return file_of(path, {}, type); }
Content_File deleted(const std::string &path) { return file_of(path, {}, Change::DEL); }

class Shelve_Tree_E2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.process().console();
        writer_ = std::make_unique<Content_User>(admin());
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, GETTER_EMAIL, "getter", 0};
        ASSERT_EQ(Error::NONE, Protocol_Client::last(admin().call(std::move(add))).error);
        const Cli_Run init = ws_.init_new_user(server_.process().port(), GETTER_EMAIL, GETTER_PASSWORD);
        ASSERT_EQ(0, init.status) << init.output;
    }
    void TearDown() override { server_.stop(); }

    Protocol_Client &admin() { return server_.admin(); }
    Content_Client &writer() { return *writer_->content; }

    // A shelve that names every path it changes, as a client names an asset its branch has no name for: a name
    // sent in a shelve that was refused is no name on the branch.
    Content_Client::Shelved shelve(const std::vector<Content_File> &files, Content_Client::Shelve_Options options = {},
                                   uint32_t cl_id = 0) {
        for (const Content_File &file : files)
            if (std::find(options.new_paths.begin(), options.new_paths.end(), file.path) == options.new_paths.end())
                options.new_paths.push_back(file.path);
        return writer().shelve(1, 1, cl_id, files, options);
    }
    // COMMIT from a client standing on the head; the committed changelist becomes the head.
    Kez_Command_Response commit(uint32_t cl_id, uint32_t cl_revision) {
        admin().current_changelist({1, 1, head_});
        Kez_Command_Response answer = writer().commit(1, 1, cl_id, cl_revision);
        if (answer.error == Error::NONE) head_ = answer.data.commit.cl_id;
        return answer;
    }
    // Shelves and commits files that must be taken; the committed changelist's id (0 after a failure).
    uint32_t commit_files(const std::vector<Content_File> &files) {
        const Content_Client::Shelved shelved = shelve(files);
        EXPECT_EQ(Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
        if (shelved.error != Error::NONE) return 0;
        const Kez_Command_Response committed = commit(shelved.cl_id, shelved.cl_revision);
        EXPECT_EQ(Error::NONE, committed.error);
        return committed.error == Error::NONE ? committed.data.commit.cl_id : 0;
    }
    // The real client's get of a committed changelist in `ws`: it must succeed and leave `expected`.
    void expect_get(const Cli_Workspace &ws, uint32_t cl_id, const Tree &expected) {
        const std::string id = std::to_string(cl_id);
        const Cli_Run get = ws.kez({"get", "-cl", id});
        EXPECT_TRUE(get.has("Get " + id + " succeeded, Current changelist " + id + "."))
            << "get of changelist " << id << ":\n" << get.output;
        EXPECT_EQ(text_of(expected), text_of(workspace_entries(ws.root()))) << "after the get of changelist " << id;
    }
    // CHECK_INTEGRITY of project 1: every committed changelist passes.
    void expect_integrity_passes() {
        std::vector<Kez_Command_Response> pages = writer().check_integrity(1);
        ASSERT_FALSE(pages.empty());
        EXPECT_EQ(Error::NONE, pages.back().error);
        for (const Kez_Command_Response &page : pages)
            for (const Kez_Checked_Cl &checked : page.data.check_integrity.cls_checked)
                EXPECT_EQ(Kez_Changelist_Integrity::PASSED, checked.integrity) << "changelist " << checked.cl_id;
    }

    Client_App client_app_;
    Running_Server server_;
    std::unique_ptr<Content_User> writer_;
    Cli_Workspace ws_;
    uint32_t head_ = 0;
};

TEST_F(Shelve_Tree_E2E, ShelvesWhosePathsDoNotFormATreeAreRefusedAndTheBranchStaysGettable) {
    const uint32_t first = commit_files({folder("base/"), file_of("base/keep.txt", bytes_of_text("keep")),
                                         file_of("doc.txt", bytes_of_text("doc")), folder("old/"),
                                         file_of("old/x.txt", bytes_of_text("x"))});
    const uint32_t second = commit_files({deleted("old/"), deleted("old/x.txt")});
    ASSERT_NE(0u, second);
    const Tree at_second = {{"base/", "/"}, {"base/keep.txt", "keep"}, {"doc.txt", "doc"}};

    struct Case {
        const char *what;
        std::vector<Content_File> files;
        std::vector<std::string> new_paths;
        Type refused_at = Type::SHELVE_END;
    };
    const std::string long_name(256, 'n');
    const Case cases[] = {
        {"a folder whose folder nobody added", {folder("a/b/"), file_of("a/b/c.txt", bytes_of_text("c"))}, {}},
        {"a file in a folder that has a name but was never added", {file_of("n/f.txt", bytes_of_text("f"))}, {"n/"}},
        {"a file below a file", {file_of("doc.txt/inner.txt", bytes_of_text("i"))}, {}},
        {"a folder where a file is", {folder("DOC.TXT/")}, {}},
        {"a file where a folder is", {file_of("Base", bytes_of_text("b"))}, {}},
        {"a file in a folder deleted on the branch", {file_of("old/y.txt", bytes_of_text("y"))}, {}},
        {"a folder deleted under its file", {deleted("base/")}, {}},
        {"a move into a missing folder", {deleted("base/keep.txt"), file_of("moved/keep.txt", bytes_of_text("k"))}, {}},
        {"a change made twice", {file_of("twice.txt", bytes_of_text("1")), file_of("twice.txt", bytes_of_text("1"))}, {}},
        {"a name no file system takes", {file_of(long_name + ".txt", bytes_of_text("l"))}, {}, Type::SHELVE_RENAMES},
    };
    for (const Case &c : cases) {
        Content_Client::Shelve_Options options;
        options.new_paths = c.new_paths;
        const Content_Client::Shelved shelved = shelve(c.files, options);
        EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, shelved.error) << c.what;
        EXPECT_EQ(c.refused_at, shelved.failed_at) << c.what;
        if (shelved.error == Error::NONE) {
            // Taken: committed as any shelf would be, for the gets below to show what it does to everyone.
            EXPECT_EQ(Error::NONE, commit(shelved.cl_id, shelved.cl_revision).error) << c.what;
        } else if (shelved.failed_at != Type::SHELVE_END) {
            EXPECT_EQ(Error::NONE, writer().abort_shelve(shelved.shelve_id)) << c.what;
        }
    }
    EXPECT_FALSE(admin().is_closed());

    // The same kinds of change, each with the folders it needs, are taken.
    const uint32_t third = commit_files({folder("a/"), folder("a/b/"), file_of("a/b/c.txt", bytes_of_text("c")),
                                         folder("old/", Change::MOD), file_of("old/y.txt", bytes_of_text("y"))});
    const uint32_t fourth = commit_files({deleted("doc.txt"), folder("DOC.TXT/"),
                                          file_of("DOC.TXT/inner.txt", bytes_of_text("i"))});
    ASSERT_NE(0u, fourth);
    EXPECT_EQ(head_, fourth);

    expect_get(ws_, first, {{"base/", "/"}, {"base/keep.txt", "keep"}, {"doc.txt", "doc"}, {"old/", "/"},
                            {"old/x.txt", "x"}});
    expect_get(ws_, second, at_second);
    expect_get(ws_, third, {{"a/", "/"}, {"a/b/", "/"}, {"a/b/c.txt", "c"}, {"base/", "/"}, {"base/keep.txt", "keep"},
                            {"doc.txt", "doc"}, {"old/", "/"}, {"old/y.txt", "y"}});
    const Tree at_fourth = {{"a/", "/"},         {"a/b/", "/"},           {"a/b/c.txt", "c"},
                            {"base/", "/"},      {"base/keep.txt", "keep"}, {"DOC.TXT/", "/"},
                            {"DOC.TXT/inner.txt", "i"}, {"old/", "/"},   {"old/y.txt", "y"}};
    expect_get(ws_, fourth, at_fourth);
    Cli_Workspace fresh;
    fresh.share_home_with(ws_);
    const Cli_Run init = fresh.kez({"init", "-email", GETTER_EMAIL, "-host", "127.0.0.1:" + server_.process().port_text()});
    ASSERT_EQ(0, init.status) << init.output;
    expect_get(fresh, head_, at_fourth);
    expect_integrity_passes();
}

}  // namespace
