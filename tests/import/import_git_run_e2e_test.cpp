// The git history import as a team runs it: a repository made with the real git in an administrator's workspace of
// the real server (cli_admin_support.h), imported by the test client in the graphical client's place
// (tests/tools/git_import_client, run on a pseudo-terminal and stopped by its pid), then looked at through kez-cli:
// the users, the changelists with their authors, dates and messages, the tags, and a second workspace's files against
// `git show`. Then the run's stops, a checkout that fails, a Normal user's import and a branch git names "-x".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_admin_support.h"

namespace {

const std::string IMPORT_CLIENT = std::string(KEZ_TOOLS_DIR) + "/git_import_client";
const std::string GIT = "/usr/bin/git";

struct Import_Result {
    int status = -1;
    std::string output;
    bool has(const std::string &text) const { return output.find(text) != std::string::npos; }
};

// The lines of `text`.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A server whose administrator ada has a workspace on alpha:dev that is also a git repository of four commits by
// two authors (Ana Maria with a "noreply" and an ordinary e-mail, Bo Li), the second with a body, "old" on the first,
// a lightweight "v1" and an annotated "release" on the third and "123" on the fourth. git reads no configuration but
// the test's: HOME is the workspace's, the system's is off.
class Git_Import_E2e : public Admin_Server {
protected:
    void SetUp() override {
        Admin_Server::SetUp();
        if (HasFatalFailure()) return;
        git({"init", "-q", "-b", "main"});
        commit("Ana Maria", "ana@users.noreply.github.com", "2021-03-01T12:00:00Z", {{"a.txt", "alpha one\n"}},
               {"first"});
        commit("Bo Li", "bo@y.org", "2021-03-02T12:00:00Z", {{"dir/b.bin", generated_bytes(150000, 1)}},
               {"second", "Body line one\nline two"});
        commit("Ana Maria", "ana@x.org", "2021-03-03T12:00:00Z", {{"a.txt", "alpha three\n"}}, {"third"});
        commit("Bo Li", "bo@y.org", "2021-03-04T12:00:00Z",
               {{"c.txt", "charlie\n"}, {"dir/b.bin", generated_bytes(150000, 2)}}, {"fourth"});
        hashes_ = lines_of(git({"log", "--reverse", "--format=%h", "main"}));
        ASSERT_EQ(hashes_.size(), 4u);
        git({"tag", "old", hashes_[0]});
        git({"tag", "v1", hashes_[2]});
        git({"tag", "-a", "release", "-m", "Release", hashes_[2]});
        git({"tag", "123", hashes_[3]});
    }

    std::vector<std::string> git_env(const std::string &name = "Nobody", const std::string &email = "n@x.org",
                                     const std::string &date = "2021-01-01T00:00:00Z") const {
        return {"HOME=" + ada_.home(),     "GIT_CONFIG_NOSYSTEM=1",      "TZ=UTC",
                "GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email,  "GIT_AUTHOR_DATE=" + date,
                "GIT_COMMITTER_NAME=" + name, "GIT_COMMITTER_EMAIL=" + email, "GIT_COMMITTER_DATE=" + date};
    }
    // Runs git in the workspace; its standard output.
    std::string git(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        const Run_Result run = run_program(GIT, args, ada_.root(), env.empty() ? git_env() : env);
        EXPECT_EQ(run.exit_status, 0) << "git " << args.front() << ": " << run.errors;
        return run.output;
    }
    void commit(const std::string &name, const std::string &email, const std::string &date,
                const std::map<std::string, std::string> &files, const std::vector<std::string> &message) {
        std::vector<std::string> add = {"add"};
        for (const auto &[path, content] : files) {
            fs::create_directories(fs::path(ada_.root() + path).parent_path());
            write_file(ada_.root() + path, content);
            add.push_back(path);
        }
        git(add);
        std::vector<std::string> args = {"commit", "-q"};
        for (const std::string &paragraph : message) args.insert(args.end(), {"-m", paragraph});
        git(args, git_env(name, email, date));
    }

    // The import client on `ws`'s workspace with `args`, stopped by its pid if it has not ended in 10 minutes.
    Import_Result import(const Workspace &ws, const std::vector<std::string> &args) {
        std::vector<std::string> all = {ws.root()};
        all.insert(all.end(), args.begin(), args.end());
        Pty_Session pty;
        Import_Result result;
        if (!pty.start(IMPORT_CLIENT, all, ws.root(), {"HOME=" + ws.home(), "GIT_CONFIG_NOSYSTEM=1", "TZ=UTC"}))
            return result;
        result.status = pty.wait_exit(600);
        result.output = pty.output();
        std::erase(result.output, '\r');
        return result;
    }
    // The changelists of alpha as `cl-list` writes them, one line each (a message's body continues the line).
    std::string cl_list() {
        const Cli_Run run = ada_.kez({"cl-list", "-project", "alpha", "-output", "list.txt"});
        const std::string list = file_exists(ada_.root() + "list.txt") ? read_file(ada_.root() + "list.txt") : "";
        // A project without changelists lists none, and that is no error.
        EXPECT_EQ(run.status, 0) << run.output;
        if (list.empty()) {
            EXPECT_NE(run.out.find("Didn't write any changelists"), std::string::npos) << run.output;
        }
        return list;
    }
    // Id of the server's user named `username`, from `print -user`; 0 when none of the first ten is.
    uint32_t user_id(const std::string &username) {
        for (uint32_t id = 1; id <= 10; id++) {
            if (ada_.kez({"print", "-user", std::to_string(id)}).has("Username: " + username + "\n")) return id;
        }
        return 0;
    }
    std::string subject(size_t index) const {
        static const char *subjects[] = {"first", "second", "third", "fourth"};
        return subjects[index];
    }

    std::vector<std::string> hashes_;  // oldest first
};

} // namespace

TEST_F(Git_Import_E2e, ImportsUsersCommitsAndTagsAsATeamWouldRunIt) {
    const Import_Result run = import(ada_, {"-role", "NORMAL", "-commit_from_index", "1", "-branch", "main"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.has("git-import: ended OK")) << run.output;
    for (const char *line : {"Finished importing 2 git users (", "Finished importing 3 git commits as 3 changelists (",
                             "Finished importing 4 git tags (", "Finished importing from git in "})
        EXPECT_TRUE(run.has(line)) << line << "\n" << run.output;
    EXPECT_TRUE(run.has("Tag 123 is not a valid tag name in Kez since it conflicts with changelist ids, changing it to "
                        "123_git"))
        << run.output;
    EXPECT_TRUE(run.has("Failed to import tag old, couldn't find changelist related to git commit hash " +
                        hashes_[0] + ", ignoring"))
        << run.output;

    // The authors became Normal users with their ordinary e-mails.
    const Cli_Run users = ada_.kez({"user-list"});
    EXPECT_TRUE(users.has("Users: 3\n")) << users.output;
    EXPECT_TRUE(users.has("ana@x.org, Ana Maria, Normal")) << users.output;
    EXPECT_TRUE(users.has("bo@y.org, Bo Li, Normal")) << users.output;
    EXPECT_FALSE(users.has("noreply")) << users.output;
    const uint32_t ana = user_id("Ana Maria"), bo = user_id("Bo Li");
    ASSERT_NE(ana, 0u);
    ASSERT_NE(bo, 0u);

    // One changelist per imported commit, in order, with its author, its date and its message.
    const std::vector<std::string> list = lines_of(cl_list());
    // The second commit's body (which keeps git's closing line feed) takes three more lines.
    ASSERT_EQ(list.size(), 6u) << cl_list();
    EXPECT_EQ(list[0], "1 [user:" + std::to_string(bo) + "] 2021-03-02 " + hashes_[1] + " second");
    EXPECT_EQ(list[1], "Body line one");
    EXPECT_EQ(list[2], "line two");
    EXPECT_EQ(list[3], "");
    EXPECT_EQ(list[4], "2 [user:" + std::to_string(ana) + "] 2021-03-03 " + hashes_[2] + " third");
    EXPECT_EQ(list[5], "3 [user:" + std::to_string(bo) + "] 2021-03-04 " + hashes_[3] + " fourth");
    const Cli_Run printed = ada_.kez({"print", "-cl", "1"});
    EXPECT_TRUE(printed.has(hashes_[1] + " second\nBody line one\nline two\n")) << printed.output;

    const Cli_Run tags = ada_.kez({"tag-list"});
    EXPECT_TRUE(tags.has("Tags: 3\n")) << tags.output;
    for (const char *tag : {"  v1 [cl:2]\n", "  release [cl:2]\n", "  123_git [cl:3]\n"})
        EXPECT_TRUE(tags.has(tag)) << tag << "\n" << tags.output;

    // Another workspace gets exactly the last commit's files, and nothing of git's own folder.
    Workspace second;
    second.share_home_with(ada_);
    const Cli_Run init = second.kez({"init", "-email", "ada@example.com", "-host",
                                     "127.0.0.1:" + server_.port_text()});
    ASSERT_EQ(init.status, 0) << init.output;
    const Cli_Run got = second.kez({"get-latest"});
    ASSERT_EQ(got.status, 0) << got.output;
    std::set<std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(second.root())) {
        const std::string relative = fs::relative(entry.path(), second.root()).generic_string();
        if (relative.starts_with(".kez") || !entry.is_regular_file()) continue;
        files.insert(relative);
    }
    const std::vector<std::string> tracked = lines_of(git({"ls-tree", "-r", "--name-only", hashes_[3]}));
    EXPECT_EQ(files, std::set<std::string>(tracked.begin(), tracked.end()));
    for (const std::string &path : tracked)
        EXPECT_EQ(read_file(second.root() + path), git({"show", hashes_[3] + ":" + path})) << path;
}

// A merge made with --no-ff whose tree is its second parent's changes no file: it becomes no changelist of its own,
// and its tag names the changelist that holds its tree.
TEST_F(Git_Import_E2e, ATagOnAMergeThatChangesNoFileNamesTheChangelistHoldingItsTree) {
    git({"checkout", "-q", "-b", "side"});
    commit("Bo Li", "bo@y.org", "2021-03-05T12:00:00Z", {{"d.txt", "delta\n"}}, {"fifth"});
    git({"checkout", "-q", "main"});
    git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"}, git_env("Bo Li", "bo@y.org", "2021-03-06T12:00:00Z"));
    const std::vector<std::string> merge = lines_of(git({"log", "-1", "--format=%h", "main"}));
    ASSERT_EQ(merge.size(), 1u);
    git({"tag", "v2", merge[0]});

    const Import_Result run = import(ada_, {"-role", "NORMAL", "-commit_from_index", "1", "-branch", "main"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.has("Git commit " + merge[0] + " changes no file, recorded with changelist 4")) << run.output;
    EXPECT_TRUE(run.has("Finished importing 5 git commits as 4 changelists (")) << run.output;
    EXPECT_FALSE(run.has("No workspace changelist")) << run.output;
    const Cli_Run tags = ada_.kez({"tag-list"});
    for (const char *tag : {"  v1 [cl:2]\n", "  123_git [cl:3]\n", "  v2 [cl:4]\n"})
        EXPECT_TRUE(tags.has(tag)) << tag << "\n" << tags.output;
}

TEST_F(Git_Import_E2e, StopsBeforeTheFirstAndAfterTheLastCommit) {
    // Stopped before any commit: nothing committed. Without users to import the admin log is still asked for.
    const Import_Result before = import(ada_, {"-do_not_import_users", "1", "-stop_after_commits", "0"});
    ASSERT_EQ(before.status, 0) << before.output;
    EXPECT_TRUE(before.has("Finished importing 0 git users (")) << before.output;
    EXPECT_TRUE(before.has("Git import stopped while importing commits. No commit was imported yet, first would be " +
                           hashes_[0] + " first"))
        << before.output;
    EXPECT_TRUE(before.has("git-import: ended STOPPED")) << before.output;
    EXPECT_EQ(cl_list(), "");
    EXPECT_TRUE(ada_.kez({"user-list"}).has("Users: 1\n"));

    // Stopped once every commit was queued: all are committed, no tag is added.
    const Import_Result after = import(ada_, {"-role", "MANAGER", "-commit_from_index", "2", "-stop_after_commits",
                                              "2"});
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_TRUE(after.has("Git import stopped while importing commits, but all commits were already imported (last "
                          "imported was " +
                          hashes_[3] + " fourth)"))
        << after.output;
    const std::vector<std::string> list = lines_of(cl_list());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[1].ends_with(hashes_[3] + " fourth")) << list[1];
    EXPECT_TRUE(ada_.kez({"tag-list"}).has("Tags: 0")) << ada_.kez({"tag-list"}).output;
}

TEST_F(Git_Import_E2e, AFailingCheckoutCommitsNothingUnderItsHash) {
    // git as usual, except that its second checkout changes the files and then fails, as a checkout cut short
    // would: a commit after it would have something to record.
    Temp_Dir dir;
    const std::string wrapper = dir.path() + "git";
    write_file(wrapper, "#!/bin/sh\n"
                        "if [ \"$1\" = checkout ]; then\n"
                        "  n=$(cat '" + dir.path() + "count' 2>/dev/null || echo 0); n=$((n + 1))\n"
                        "  echo $n > '" + dir.path() + "count'\n"
                        "  [ $n -eq 2 ] && { " + GIT + " \"$@\"; exit 1; }\n"
                        "fi\n"
                        "exec " + GIT + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);

    const Import_Result run = import(ada_, {"-git", wrapper, "-role", "NORMAL"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.has("Failed to checkout commit " + hashes_[1] + ", aborting")) << run.output;
    EXPECT_TRUE(run.has("Not committing git commit " + hashes_[1] + ", its checkout failed")) << run.output;
    EXPECT_TRUE(run.has("Failed to importing from git (checkout of " + hashes_[1] + " failed)")) << run.output;
    EXPECT_TRUE(run.has("git-import: ended FAILED")) << run.output;
    // The first commit stays imported; no changelist claims the failed one; no tag was added.
    const std::string list = cl_list();
    EXPECT_EQ(lines_of(list).size(), 1u) << list;
    EXPECT_NE(list.find(hashes_[0] + " first"), std::string::npos) << list;
    EXPECT_EQ(list.find(hashes_[1]), std::string::npos) << list;
    EXPECT_TRUE(ada_.kez({"tag-list"}).has("Tags: 0"));
}

TEST_F(Git_Import_E2e, ANormalUserAndABranchNamedLikeAnOptionAreRefused) {
    // bob, a Normal user, on a copy of the repository in his own workspace.
    ASSERT_EQ(ada_.kez({"user-add", "-email", "bob@example.com"}).status, 0);
    Workspace bob;
    bob.set_up(server_.port(), "bob@example.com");
    fs::copy(ada_.root() + ".git", bob.root() + ".git", fs::copy_options::recursive);
    const Import_Result refused = import(bob, {"-role", "NORMAL"});
    EXPECT_TRUE(refused.has("Git import needs a Manager or an Admin, since commits are recorded with their git "
                            "authors and times"))
        << refused.output;
    EXPECT_TRUE(refused.has("git-import: ended FAILED")) << refused.output;
    EXPECT_EQ(cl_list(), "");
    EXPECT_TRUE(ada_.kez({"user-list"}).has("Users: 2\n"));

    // git names a branch "-x": it is never handed to git as an argument.
    Temp_Dir dir;
    const std::string canned = dir.path() + "git";
    write_file(canned, "#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '" + dir.path() + "calls'\n"
                       "case \"$1\" in\n"
                       "  --version) printf 'git version 2.39.5\\n' ;;\n"
                       "  branch) printf '* -x\\n' ;;\n"
                       "esac\n");
    fs::permissions(canned, fs::perms::owner_all);
    const Import_Result dash = import(ada_, {"-git", canned});
    EXPECT_EQ(dash.status, 2) << dash.output;
    EXPECT_TRUE(dash.has("Refusing git branch name '-x', it begins with '-'")) << dash.output;
    EXPECT_EQ(read_file(dir.path() + "calls"), "--version\nbranch -a\n");
}
