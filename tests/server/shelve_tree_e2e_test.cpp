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
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Utf8/Unicode_Case_Unique.h"
#include "cli_harness.h"
#include "content_e2e_support.h"
#include "protocol_client.h"
#include "test_support.h"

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
        options.add_folders = false;  // exactly the files given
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
        EXPECT_EQ(text_of(expected), text_of(workspace_entries(ws.root())))
            << "after the get of changelist " << id << ":\n" << get.output;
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
    // A file swapped for a folder of the same name, got by a workspace that holds the file.
    const uint32_t fourth = commit_files({deleted("doc.txt"), folder("doc.txt/"),
                                          file_of("doc.txt/inner.txt", bytes_of_text("i"))});
    ASSERT_NE(0u, fourth);
    EXPECT_EQ(head_, fourth);

    expect_get(ws_, first, {{"base/", "/"}, {"base/keep.txt", "keep"}, {"doc.txt", "doc"}, {"old/", "/"},
                            {"old/x.txt", "x"}});
    expect_get(ws_, second, at_second);
    expect_get(ws_, third, {{"a/", "/"}, {"a/b/", "/"}, {"a/b/c.txt", "c"}, {"base/", "/"}, {"base/keep.txt", "keep"},
                            {"doc.txt", "doc"}, {"old/", "/"}, {"old/y.txt", "y"}});
    const Tree at_fourth = {{"a/", "/"},         {"a/b/", "/"},           {"a/b/c.txt", "c"},
                            {"base/", "/"},      {"base/keep.txt", "keep"}, {"doc.txt/", "/"},
                            {"doc.txt/inner.txt", "i"}, {"old/", "/"},   {"old/y.txt", "y"}};
    expect_get(ws_, fourth, at_fourth);
    Cli_Workspace fresh;
    fresh.share_home_with(ws_);
    const Cli_Run init = fresh.kez({"init", "-email", GETTER_EMAIL, "-host", "127.0.0.1:" + server_.process().port_text()});
    ASSERT_EQ(0, init.status) << init.output;
    expect_get(fresh, head_, at_fourth);
    expect_integrity_passes();
}

// ---- random shelves ---------------------------------------------------------------------------------------------

// The branch as the test believes it, by key (the lower-cased path; a folder's ends in "/"). Paths are made of a few
// names whose letter case never changes, so each key has one path.
struct Model_Entry {
    std::string path;
    bool alive = false;
    std::string content;
};
using Model = std::map<std::string, Model_Entry>;

// One change of a shelve: a folder's path ends in "/".
struct Op {
    std::string path;
    Change type = Change::ADD;
    std::string content;
};

std::string parent_key(const std::string &key) {
    const std::string_view path = std::string_view(key).substr(0, key.size() - (key.ends_with('/') ? 1 : 0));
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}
std::string twin_key(const std::string &key) {
    return key.ends_with('/') ? key.substr(0, key.size() - 1) : key + "/";
}

Model applied(Model model, const std::vector<Op> &ops) {
    for (const Op &op : ops) {
        Model_Entry &entry = model[utf8_to_lower_unique(op.path)];
        entry.path = op.path;
        entry.alive = op.type != Change::DEL;
        entry.content = op.content;
    }
    return model;
}

// Whether `ops` put over `head` leave what a client can get, said in paths only: no path changed twice, and every
// alive path has its folders alive and no alive twin (a file "x" beside a folder "x/").
bool keeps_tree(const Model &head, const std::vector<Op> &ops) {
    std::set<std::string> seen;
    for (const Op &op : ops)
        if (!seen.insert(utf8_to_lower_unique(op.path)).second) return false;
    const Model after = applied(head, ops);
    const auto alive = [&](const std::string &key) {
        const auto found = after.find(key);
        return found != after.end() && found->second.alive;
    };
    for (const auto &[key, entry] : after) {
        if (!entry.alive) continue;
        for (std::string folder = parent_key(key); !folder.empty(); folder = parent_key(folder))
            if (!alive(folder)) return false;
        if (alive(twin_key(key))) return false;
    }
    return true;
}

Tree tree_of(const Model &model) {
    Tree tree;
    for (const auto &[key, entry] : model)
        if (entry.alive) tree[entry.path] = entry.path.ends_with('/') ? "/" : entry.content;
    return tree;
}

// Random shelves over a model of the branch: most keep the tree, some break it on purpose (a folder left out, a
// folder deleted without all it holds, a change made twice, a file and a folder at one path).
class Shelve_Maker {
public:
    explicit Shelve_Maker(uint64_t seed) : random_(seed) {}

    std::vector<Op> make(const Model &head) {
        Model planned = head;
        std::vector<Op> ops;
        std::set<std::string> touched;
        const auto add = [&](Op op) {
            const std::string key = utf8_to_lower_unique(op.path);
            if (!touched.insert(key).second) return;
            ops.push_back(op);
            planned = applied(planned, {op});
        };
        const int count = pick(1, 4);
        for (int i = 0; i < count; i++) {
            const int kind = pick(0, 99);
            if (kind < 35) {
                add_path(planned, add, random_path(false));
            } else if (kind < 50) {
                add_path(planned, add, random_path(true));
            } else if (kind < 65) {
                if (const std::string *path = alive_one(planned, false)) add({*path, Change::MOD, content()});
            } else if (kind < 77) {
                if (const std::string *path = alive_one(planned, false)) add({*path, Change::DEL, ""});
            } else if (kind < 92) {
                if (const std::string *path = alive_one(planned, true)) {
                    const std::string folder_key = utf8_to_lower_unique(*path);
                    add({*path, Change::DEL, ""});
                    const bool all = pick(0, 99) < 80;
                    for (const auto &[key, entry] : Model(planned))
                        if (entry.alive && key.starts_with(folder_key) && (all || pick(0, 1) == 0))
                            add({entry.path, Change::DEL, ""});
                }
            } else if (!ops.empty()) {
                ops.push_back(ops[static_cast<size_t>(pick(0, static_cast<int>(ops.size()) - 1))]);  // twice
            }
        }
        return ops;
    }
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    // A new file or folder; the folders it needs that are not alive come first, unless one is left out on purpose.
    template <class Add>
    void add_path(const Model &planned, const Add &add, const std::string &path) {
        const bool leave_one_out = pick(0, 99) < 12;
        std::vector<std::string> folders;
        for (std::string folder = parent_key(path); !folder.empty(); folder = parent_key(folder))
            folders.insert(folders.begin(), path.substr(0, folder.size()));
        for (const std::string &folder : folders) {
            const auto found = planned.find(utf8_to_lower_unique(folder));
            if ((found == planned.end() || !found->second.alive) && !(leave_one_out && pick(0, 1) == 0))
                add({folder, Change::ADD, ""});
        }
        add({path, Change::ADD, path.ends_with('/') ? "" : content()});
    }
    std::string random_path(bool folder) {
        static const char *const names[] = {"a", "B", "c.txt", "D.bin"};
        std::string path;
        const int depth = pick(1, 3);
        for (int i = 0; i < depth; i++) path += std::string(names[pick(0, 3)]) + (i + 1 < depth ? "/" : "");
        return folder ? path + "/" : path;
    }
    const std::string *alive_one(const Model &planned, bool folder) {
        std::vector<const std::string *> found;
        for (const auto &[key, entry] : planned)
            if (entry.alive && entry.path.ends_with('/') == folder) found.push_back(&entry.path);
        if (found.empty()) return nullptr;
        return found[static_cast<size_t>(pick(0, static_cast<int>(found.size()) - 1))];
    }
    std::string content() {
        std::string text(static_cast<size_t>(pick(1, 40)), ' ');
        for (char &c : text) c = static_cast<char>('a' + pick(0, 25));
        return text;
    }

    std::mt19937_64 random_;
};

std::vector<Content_File> files_of(const std::vector<Op> &ops) {
    std::vector<Content_File> files;
    for (const Op &op : ops) files.push_back(file_of(op.path, bytes_of_text(op.content), op.type));
    return files;
}

TEST_F(Shelve_Tree_E2E, RandomShelvesLeaveOnlyChangelistsEveryClientCanGet) {
    uint64_t seed = 0x7ee5eed;
    if (const char *chosen = std::getenv("KEZ_TEST_TREE_SEED")) seed = std::strtoull(chosen, nullptr, 0);
    std::cout << "Random shelves with seed " << seed << " (KEZ_TEST_TREE_SEED)\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    Shelve_Maker maker(seed);
    Model head;
    std::map<uint32_t, Tree> committed;
    int accepted = 0;
    int refused = 0;
    int refused_commits = 0;

    struct Pending {
        uint32_t cl_id;
        uint32_t cl_revision;
        std::vector<Op> ops;
    };
    const auto try_commit = [&](const Pending &shelf) {
        const bool fits = keeps_tree(head, shelf.ops);
        const Kez_Command_Response answer = commit(shelf.cl_id, shelf.cl_revision);
        EXPECT_EQ(fits ? Error::NONE : Error::COMMIT_NEEDS_TO_GET_LATEST, answer.error) << "commit of " << shelf.cl_id;
        if (answer.error != Error::NONE) {
            refused_commits++;
            return;
        }
        head = applied(head, shelf.ops);
        committed[answer.data.commit.cl_id] = tree_of(head);
        expect_get(ws_, answer.data.commit.cl_id, tree_of(head));
    };

    const int rounds = test_size(3, 12);
    constexpr int SHELVES_PER_ROUND = 7;
    for (int round = 0; round < rounds; round++) {
        std::vector<Pending> pending;
        for (int i = 0; i < SHELVES_PER_ROUND; i++) {
            const std::vector<Op> ops = maker.make(head);
            if (ops.empty()) continue;  // nothing to change on this head
            const bool fits = keeps_tree(head, ops);
            const Content_Client::Shelved shelved = shelve(files_of(ops));
            std::string said;
            for (const Op &op : ops) said += tprint(" %:%", op.type, op.path);
            EXPECT_EQ(fits ? Error::NONE : Error::SHELVE_CANNOT_UPDATE, shelved.error) << "shelve of" << said;
            if (shelved.error != Error::NONE) {
                refused++;
                EXPECT_EQ(Type::SHELVE_END, shelved.failed_at) << said;
                continue;
            }
            accepted++;
            Pending shelf{shelved.cl_id, shelved.cl_revision, ops};
            if (maker.pick(0, 99) < 70) try_commit(shelf);
            else pending.push_back(std::move(shelf));
        }
        // Shelves left a while are committed onto a head that moved meanwhile.
        std::shuffle(pending.begin(), pending.end(), std::mt19937_64(seed + static_cast<uint64_t>(round)));
        for (const Pending &shelf : pending) try_commit(shelf);
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    ASSERT_GE(committed.size(), 3u);

    // Back to an older changelist, then the head again, and the head in a new workspace.
    const auto older = std::next(committed.begin(), static_cast<long>(committed.size() / 2));
    expect_get(ws_, older->first, older->second);
    expect_get(ws_, committed.rbegin()->first, committed.rbegin()->second);
    Cli_Workspace fresh;
    fresh.share_home_with(ws_);
    const Cli_Run init =
        fresh.kez({"init", "-email", GETTER_EMAIL, "-host", "127.0.0.1:" + server_.process().port_text()});
    ASSERT_EQ(0, init.status) << init.output;
    expect_get(fresh, committed.rbegin()->first, committed.rbegin()->second);
    expect_integrity_passes();
    std::cout << "Shelves taken " << accepted << ", refused " << refused << "; commits " << committed.size()
              << ", refused " << refused_commits << "\n";
}

}  // namespace
