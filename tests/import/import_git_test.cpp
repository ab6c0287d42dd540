// Reading a git repository for import: the exact argument lists and working folder, the parsing of git's outputs
// (canned by a stand-in script), slices that stop at the tick's deadline, and a real repository built with git.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Import_Git.h"
#include "Runtime/Int128.h"
#include "hook_test_support.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// The tests point KEZ_RECORD_ARGV_FILE at a file and read it back with recorded_arguments. The
// recorded list starts with the program's own path, so the expected lists below begin with this
// string too.
const std::string record_argv_tool = std::string(KEZ_TOOLS_DIR) + "/record_argv";

// `name` found through the search path, as git is found by the import; empty when it is not there.
std::string program_on_path(const std::string &name) {
    // getenv gives null for an unset variable, and a string_view must not be built from null, so
    // an unset PATH is taken as empty and the loop is skipped.
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        // Without a colon left, find gives npos and substr(0, npos) takes the whole remainder, so
        // the last folder needs no special case. For "/usr/bin:/bin" and "git" the candidates are
        // "/usr/bin/git", then "/bin/git".
        const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        // The npos test must come first: npos + 1 wraps round to 0, and substr(0) would return the
        // same text again without end.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return {};
}

// A deadline no slice reaches.
constexpr double NO_DEADLINE = 1e300;

// Sets an environment variable for the scope, and puts the old value back.
class Env_Scope {
public:
    // The name is kept as a bare pointer, so it must outlive the scope; the tests pass string
    // literals.
    Env_Scope(const char *name, const std::string &value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the text that
        // getenv returned. had_ tells a variable that was set to an empty string from one that was
        // not set at all.
        if (const char *old = std::getenv(name)) old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist before is removed again, not left behind as an empty string,
    // since programs may treat the two differently.
    ~Env_Scope() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }
    Env_Scope(const Env_Scope &) = delete;
    Env_Scope &operator=(const Env_Scope &) = delete;

private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

// An import state, freed with the scope.
struct Import {
    // Must be null before init: init keeps a state that the pointer already holds and creates one
    // only when there is none.
    Kez_Import_Git *git = nullptr;
    Import() { kez_client_import_git_init(git); }
    ~Import() { kez_client_import_git_deinit(git); }
    // A copy would hold the same pointer, and both destructors would then free one state.
    Import(const Import &) = delete;
    Import &operator=(const Import &) = delete;
    Kez_Import_Git &operator*() { return *git; }
    Kez_Import_Git *operator->() { return git; }
    // The text is copied into the import's pool, so the caller may pass a temporary such as
    // work.path() + "no-such-git".
    void use_program(const std::string &program) { git->path = git->pool->copy(program); }
    // Replaces the whole branch list with this one name and selects it, so that the user, tag and
    // commit commands can be tested without listing branches first. Index 0 is valid because the
    // list then holds exactly one entry.
    void select_branch(std::string_view branch) {
        git->branches.clear();
        git->branches.push_back(git->pool->copy(branch));
        git->selected_branch_index = 0;
    }
};

// A stand-in for git: prints the canned output of its command word (the first argument) and exits with its canned
// status (0 unless set); appends its working folder to "cwd" on every run.
class Fake_Git {
public:
    Fake_Git() {
        program_ = dir_.path() + "git";
        // The script maps "--version" to the file stem "version" and uses other first arguments as
        // they are: "shortlog" prints shortlog.out and exits with the number in shortlog.status.
        // Missing files are no error: the output is then empty and the status 0. The folder is
        // written between single quotes in the script, so it must not contain one itself.
        write_file(program_, "#!/bin/sh\n"
                             "pwd >> '" + dir_.path() + "cwd'\n"
                             "case \"$1\" in --version) f=version;; *) f=\"$1\";; esac\n"
                             "cat '" + dir_.path() + "'\"$f.out\" 2>/dev/null\n"
                             "exit $(cat '" + dir_.path() + "'\"$f.status\" 2>/dev/null || echo 0)\n");
        // The import runs the script as a program, so it needs the execute permission that a
        // freshly written file lacks.
        chmod(program_.c_str(), 0700);
    }
    const std::string &program() const { return program_; }
    // `command` is the command word ("version" for --version).
    void set(const std::string &command, const std::string &output, int status = 0) {
        // The script reads both files anew on each run, so a test may call set again between two
        // runs to change the answer.
        write_file(dir_.path() + command + ".out", output);
        write_file(dir_.path() + command + ".status", std::to_string(status));
    }
    // One line for each run, in the order of the runs; empty when the script has never run, as the
    // file is created by the first one.
    std::string working_folders() const {
        return file_exists(dir_.path() + "cwd") ? read_file(dir_.path() + "cwd") : std::string();
    }

private:
    Temp_Dir dir_;
    std::string program_;
};

// A stand-in git with canned outputs, an import that runs it, branch "main" selected, and the log captured.
class Canned_Git : public ::testing::Test {
protected:
    // The members are constructed before this body, so the script and the import's pool already
    // exist here. Being declared after the log, the import is also destroyed before it.
    Canned_Git() {
        import.use_program(fake.program());
        import.select_branch("main");
    }
    Fake_Git fake;
    Temp_Dir work;
    Log_Capture log;
    Import import;
    Kez_Import_Git_Task task;
};

// Copies the views into strings that own their text, so they compare directly with the expected
// lists and do not depend on the import's pool.
std::vector<std::string> strings(const Arena_Vector<std::string_view> &views) {
    return std::vector<std::string>(views.begin(), views.end());
}

// Takes the list by value, so that each entry can be moved into the database without touching the
// caller's data.
Kez_User_Db server_users(std::vector<Kez_User_Data> users) {
    Kez_User_Db db;
    for (Kez_User_Data &data : users) db.users.push_back(Kez_User{std::move(data), 0});
    return db;
}

// ---- argument lists -------------------------------------------------------------------------------------------------

TEST(ImportGit, RunsGitWithTheExactArgumentListsInTheWorkspace) {
    Temp_Dir work;
    const std::string argv_file = work.path() + "argv";
    Env_Scope record("KEZ_RECORD_ARGV_FILE", argv_file);
    Log_Capture log;
    Import import;
    import.use_program(record_argv_tool);
    const std::string root = work.path();
    const Kez_User_Db no_users;

    EXPECT_TRUE(kez_import_git_version(*import, root));
    EXPECT_EQ((std::vector<std::string>{record_argv_tool, "--version"}), recorded_arguments(argv_file));

    // A task keeps its progress between calls, and a finished one answers done at once. It is
    // therefore set back to {} before each further command; without that the next call would run
    // nothing.
    Kez_Import_Git_Task task;
    EXPECT_TRUE(kez_import_git_branches(*import, task, root, NO_DEADLINE));
    EXPECT_EQ((std::vector<std::string>{record_argv_tool, "branch", "-a"}), recorded_arguments(argv_file));

    import.select_branch("feature/x");
    task = {};
    EXPECT_TRUE(kez_import_git_users(*import, task, root, no_users, NO_DEADLINE));
    EXPECT_EQ((std::vector<std::string>{record_argv_tool, "shortlog", "-sne", "feature/x"}),
              recorded_arguments(argv_file));
    task = {};
    EXPECT_TRUE(kez_import_git_tags(*import, task, root, NO_DEADLINE));
    // The format asks git for "name:hash". An annotated tag is an object of its own, so for type
    // "tag" the starred field gives the hash of what it points to; a lightweight tag gives its
    // object's hash directly. Both kinds thus end up with the commit's hash.
    EXPECT_EQ((std::vector<std::string>{record_argv_tool, "tag", "--merged=feature/x",
                                        "--format=%(refname:short):%(if:equals=tag)%(objecttype)%(then)"
                                        "%(*objectname:short)%(else)%(objectname:short)%(end)"}),
              recorded_arguments(argv_file));
    task = {};
    EXPECT_TRUE(kez_import_git_commits(*import, task, root, NO_DEADLINE));
    // Each record is e-mail, unix time, then short hash and subject, ended by "#kez_end#", because
    // a body may hold line feeds and a line end cannot close the record. "%+b" puts a line feed
    // before the body only when there is one. "--reverse" gives the oldest commit first.
    EXPECT_EQ((std::vector<std::string>{record_argv_tool, "log", "feature/x", "--date=short", "--reverse",
                                        "--pretty=format:%ae|%ct|%h %s%+b#kez_end#"}),
              recorded_arguments(argv_file));
    EXPECT_EQ(Kez_Task_State::OK, import->commits_state);
}

TEST(ImportGit, EveryCommandRunsInTheWorkspaceRoot) {
    Fake_Git fake;
    fake.set("branch", "* main\n");
    Temp_Dir work;
    Log_Capture log;
    Import import;
    import.use_program(fake.program());
    EXPECT_TRUE(kez_import_git_version(*import, work.path()));
    Kez_Import_Git_Task task;
    EXPECT_TRUE(kez_import_git_branches(*import, task, work.path(), NO_DEADLINE));
    import->selected_branch_index = 0;
    task = {};
    const Kez_User_Db no_users;
    // One slice call may leave work for the next, so the loop goes on until it returns true, when
    // users, commits and tags have all finished.
    while (!kez_import_git_data_slice(*import, task, work.path(), no_users, NO_DEADLINE)) {
    }
    std::string folder = work.path();
    folder.pop_back();  // pwd prints it without the trailing '/'
    const std::string line = folder + "\n";
    // Five runs are expected: version, branch, and the three that the data slices start (shortlog,
    // log, tag). A missing or an additional run changes the number of lines and fails the
    // comparison.
    EXPECT_EQ(line + line + line + line + line, fake.working_folders());
}

// A name that git's own output gave, beginning with '-', would be read by git as an option.
TEST(ImportGit, ABranchNameBeginningWithDashNeverReachesGit) {
    Fake_Git fake;
    fake.set("branch", "* -x\n  main\n");
    Temp_Dir work;
    Log_Capture log;
    Import import;
    import.use_program(fake.program());
    Kez_Import_Git_Task task;
    ASSERT_TRUE(kez_import_git_branches(*import, task, work.path(), NO_DEADLINE));
    // Listing keeps the odd name; the refusal comes later, when the name would become an argument.
    ASSERT_EQ((std::vector<std::string>{"-x", "main"}), strings(import->branches));

    const std::string argv_file = work.path() + "argv";
    // From here on the program is the recorder, so any start of it would create argv_file. That
    // the file does not exist afterwards shows that no command was started at all, not just that
    // the name was missing from the arguments.
    Env_Scope record("KEZ_RECORD_ARGV_FILE", argv_file);
    import.use_program(record_argv_tool);
    import->selected_branch_index = 0;
    task = {};
    const Kez_User_Db no_users;
    // The loop must still end when each of the three tasks is refused: a failed task counts as
    // finished.
    while (!kez_import_git_data_slice(*import, task, work.path(), no_users, NO_DEADLINE)) {
    }
    EXPECT_FALSE(file_exists(argv_file));
    EXPECT_EQ(Kez_Task_State::FAILED, import->users_state);
    EXPECT_EQ(Kez_Task_State::FAILED, import->commits_state);
    EXPECT_EQ(Kez_Task_State::FAILED, import->tags_state);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Refusing git branch name '-x', it begins with '-'")) << log.text();
}

// ---- parsing --------------------------------------------------------------------------------------------------------

TEST(ImportGit, VersionDropsGitsPrefixAndAFailureIsReported) {
    Fake_Git fake;
    Temp_Dir work;
    Log_Capture log;
    Import import;
    import.use_program(fake.program());
    fake.set("version", "git version 2.39.5\n");
    EXPECT_TRUE(kez_import_git_version(*import, work.path()));
    // The line feed that ends git's output stays in the stored version; only the text "git version
    // " is removed.
    EXPECT_EQ("2.39.5\n", import->version);
    EXPECT_EQ(Kez_Task_State::OK, import->version_state);

    // The same import is used again after a success, so this also checks that a failure replaces
    // the earlier OK state.
    fake.set("version", "", 1);
    EXPECT_FALSE(kez_import_git_version(*import, work.path()));
    EXPECT_EQ(Kez_Task_State::FAILED, import->version_state);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to get git version"));

    import.use_program(work.path() + "no-such-git");
    // A program that cannot be started is reported in the same way as one that exits with an
    // error.
    EXPECT_FALSE(kez_import_git_version(*import, work.path()));
}

TEST(ImportGit, BranchLines) {
    struct Case {
        const char *output;
        std::vector<std::string> branches;
    };
    // The two-character margin with its "*" is not part of the name, nor is a carriage return at
    // the line's end. A symbolic ref is cut before " -> ". The "(HEAD detached ...)" line names no
    // branch and is left out, as are blank lines and a lone "*". The last line counts even without
    // a line feed.
    const Case cases[] = {
        {"* main\n", {"main"}},
        {"  dev\r\n* main", {"dev", "main"}},
        {"  remotes/origin/feature/a\n", {"remotes/origin/feature/a"}},
        {"  remotes/origin/HEAD -> origin/main\n", {"remotes/origin/HEAD"}},
        {"* (HEAD detached at 3f2a9c1)\n  main\n", {"main"}},
        {"\n   \n*\n", {}},
        {"", {}},
    };
    Fake_Git fake;
    Temp_Dir work;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        Log_Capture log;
        Import import;
        import.use_program(fake.program());
        fake.set("branch", c.output);
        Kez_Import_Git_Task task;
        // True means that the task has finished, not that it succeeded, so it is expected for the
        // empty lists as well; branches_state tells the two apart.
        EXPECT_TRUE(kez_import_git_branches(*import, task, work.path(), NO_DEADLINE));
        EXPECT_EQ(c.branches, strings(import->branches));
        if (c.branches.empty()) {
            EXPECT_EQ(Kez_Task_State::FAILED, import->branches_state);
            EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to find any git branches."));
        } else {
            EXPECT_EQ(Kez_Task_State::OK, import->branches_state);
            // Only the beginning of the line is compared, up to the bracket, so the text inside
            // the brackets does not matter here.
            EXPECT_TRUE(log.lines.back().starts_with("Found " + std::to_string(c.branches.size()) + " git branches ("))
                << log.text();
        }
    }
}

TEST_F(Canned_Git, FailedCommandsFailTheirTaskWithTheirMessage) {
    // Output is given along with the failing status, to check that "junk" is not parsed when the
    // command exits with 128.
    for (const char *command : {"branch", "shortlog", "tag", "log"}) fake.set(command, "junk\n", 128);
    EXPECT_TRUE(kez_import_git_branches(*import, task, work.path(), NO_DEADLINE));
    EXPECT_EQ(Kez_Task_State::FAILED, import->branches_state);
    import.select_branch("main");
    task = {};
    // The branch is selected again above, so the data commands have a name to pass whatever the
    // failed listing did to the list.
    const Kez_User_Db no_users;
    while (!kez_import_git_data_slice(*import, task, work.path(), no_users, NO_DEADLINE)) {
    }
    EXPECT_EQ(Kez_Task_State::FAILED, import->users_state);
    EXPECT_EQ(Kez_Task_State::FAILED, import->commits_state);
    EXPECT_EQ(Kez_Task_State::FAILED, import->tags_state);
    // The whole log is compared, so a second message for the same failure would also fail the
    // test. The order shows how the data slices work: users, then commits, then tags, each going
    // on after the failure of the one before.
    EXPECT_EQ((std::vector<std::string>{"Failed to get list of git branches.",
                                        "Failed to get users from git repository.",
                                        "Failed to get commits for branch main.", "Failed to get tag list."}),
              log.lines);
    EXPECT_FALSE(kez_import_git_is_ready(*import));
}

struct Expected_User {
    std::string username;
    std::vector<std::string> emails;
    // An index into emails: the first address that is not a noreply one, or 0 when there is no
    // other.
    int64_t selected_email_index;
    int64_t num_commits;
    bool already_exists;
};

TEST(ImportGit, ShortlogLines) {
    struct Case {
        const char *name;
        std::string output;
        // Only the authors that the import adds; an author matched to the server's admin is
        // checked through the two admin fields below.
        std::vector<Expected_User> users;  // after the server's users
        int64_t new_users;
        int64_t admin_commits = 0;
        std::vector<std::string> admin_emails = {"admin@kez.org"};
    };
    // Names match without regard to letter case and the first spelling is kept: "Bob" with 3
    // commits and "bob" with 2 give one user with 5 and both addresses. An unknown name whose
    // e-mail is already known is dropped together with its count, so Robert's 4 commits leave Bob
    // at 3. The same two rules hold against the server's users: "ADMIN" adds 7 commits and an
    // address to Admin, while "Somebody" with Admin's address changes nothing.
    const Case cases[] = {
        {"two-word name", "    12\tAna Maria <ana@x.org>\n", {{"Ana Maria", {"ana@x.org"}, 0, 12, false}}, 1},
        {"one name, two e-mails", "     3\tBob <bob@x.org>\n     2\tbob <Bob@Home.org>\r\n",
         {{"Bob", {"bob@x.org", "Bob@Home.org"}, 0, 5, false}}, 1},
        {"a new name with a known e-mail adds nothing", "     3\tBob <bob@x.org>\n     4\tRobert <BOB@x.org>\n",
         {{"Bob", {"bob@x.org"}, 0, 3, false}}, 1},
        {"noreply first", "  1\tCy <1+cy@users.noreply.github.com>\n  1\tCy <cy@x.org>\n",
         {{"Cy", {"1+cy@users.noreply.github.com", "cy@x.org"}, 1, 2, false}}, 1},
        {"noreply second", "  1\tCy <cy@x.org>\n  1\tCy <1+cy@users.noreply.github.com>\n",
         {{"Cy", {"cy@x.org", "1+cy@users.noreply.github.com"}, 0, 2, false}}, 1},
        {"only noreply", "  1\tCy <cy@noreply.x.org>\n", {{"Cy", {"cy@noreply.x.org"}, 0, 1, false}}, 1},
        {"a server user in another letter case", "    7\tADMIN <root@elsewhere.org>\n", {}, 0, 7,
         {"admin@kez.org", "root@elsewhere.org"}},
        {"an author with a server user's e-mail", "    7\tSomebody <Admin@Kez.org>\n", {}, 0},
        {"a line without '<'", "    7\tNo Mail\n  1\tDee <dee@x.org>\n", {{"Dee", {"dee@x.org"}, 0, 1, false}}, 1},
        {"no closing bracket, no name", "1\t<\n", {{"", {""}, 0, 1, false}}, 1},
    };
    Fake_Git fake;
    Temp_Dir work;
    // One server user in all cases; it gives the name and the address that the authors can collide
    // with.
    const Kez_User_Db db = server_users({{1, Kez_User_Role::ADMIN, "admin@kez.org", "Admin", 0}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log_Capture log;
        Import import;
        import.use_program(fake.program());
        import.select_branch("main");
        import->default_user_role = Kez_User_Role::NORMAL;
        fake.set("shortlog", c.output);
        Kez_Import_Git_Task task;
        ASSERT_TRUE(kez_import_git_users(*import, task, work.path(), db, NO_DEADLINE));
        EXPECT_EQ(Kez_Task_State::OK, import->users_state);
        // The server's users are copied in first and the new authors follow, hence the 1 here and
        // the i + 1 below. It is an ASSERT because the lines after it index the list.
        ASSERT_EQ(1 + c.users.size(), import->users.size());
        const Kez_Import_User &admin = import->users[0];
        EXPECT_EQ("Admin", admin.username);
        EXPECT_TRUE(admin.already_exists);
        EXPECT_EQ(Kez_User_Role::ADMIN, admin.role);
        EXPECT_EQ(c.admin_commits, admin.num_commits);
        EXPECT_EQ(c.admin_emails, strings(admin.emails));
        for (size_t i = 0; i < c.users.size(); i++) {
            const Kez_Import_User &user = import->users[i + 1];
            const Expected_User &expected = c.users[i];
            EXPECT_EQ(expected.username, user.username);
            EXPECT_EQ(expected.emails, strings(user.emails));
            EXPECT_EQ(expected.selected_email_index, user.selected_email_index);
            EXPECT_EQ(expected.num_commits, user.num_commits);
            EXPECT_EQ(expected.already_exists, user.already_exists);
            // New users get the default role set above, while the admin keeps the role it has on
            // the server.
            EXPECT_EQ(Kez_User_Role::NORMAL, user.role);
        }
        EXPECT_TRUE(log.lines.back().starts_with("Found " + std::to_string(c.new_users) + " new users to add ("))
            << log.text();
    }
}

TEST_F(Canned_Git, AnUnreadableShortlogLineIsSkippedWithItsWarningEscaped) {
    // The line has no '<', so no address can be found. The escape character in it would act on a
    // terminal if it were logged as it is; the expected warning shows it, and the tab, written out
    // as visible text.
    fake.set("shortlog", "    7\tNo\x1b[2J Mail\n");
    ASSERT_TRUE(kez_import_git_users(*import, task, work.path(), Kez_User_Db{}, NO_DEADLINE));
    EXPECT_TRUE(import->users.empty());
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN,
                        "Failed to parse git user from line '    7\\tNo\\x1b[2J Mail', discarding it"))
        << log.text();
}

TEST_F(Canned_Git, TagLines) {
    // A line is split at its first colon, so "weird:name:ccc" gives the tag "weird" and the hash
    // "name:ccc". The line without a colon is dropped and the lines after it are still read. Two
    // tags may share a commit, and the carriage return is not part of the hash.
    fake.set("tag", "123:aaa111\nno colon here\nrelease:bbb222\nv1:bbb222\r\nweird:name:ccc\n");
    ASSERT_TRUE(kez_import_git_tags(*import, task, work.path(), NO_DEADLINE));
    EXPECT_EQ(Kez_Task_State::OK, import->tags_state);
    std::vector<std::pair<std::string, std::string>> tags;
    for (const Kez_Import_Git_Tag &tag : import->tags) tags.emplace_back(tag.tag, tag.commit_hash);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"123", "aaa111"}, {"release", "bbb222"}, {"v1", "bbb222"}, {"weird", "name:ccc"}}),
              tags);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to parse git tag from line 'no colon here', discarding it"));
    EXPECT_TRUE(log.lines.back().starts_with("Retrieved 4 git tags (")) << log.text();
}

TEST_F(Canned_Git, CommitRecords) {
    // Six records, of which two are dropped: one without bars and one whose time is "17000x". The
    // line feed that git puts between records belongs to neither, and the last record is complete
    // without one.
    fake.set("log", "Ana@X.org|1700000000|aaa111 first subject#kez_end#\n"
                    "bob@x.org|0|bbb222 with a body\nline one\n\nline three\n#kez_end#\n"
                    "no bars at all#kez_end#\n"
                    "c@x.org|17000x|ccc333 time not a number#kez_end#\n"
                    "c@x.org|1700000001|ddd444#kez_end#\n"
                    "c@x.org|9223372036854775807|eee555 last, no line feed after it#kez_end#");
    ASSERT_TRUE(kez_import_git_commits(*import, task, work.path(), NO_DEADLINE));
    EXPECT_EQ(Kez_Task_State::OK, import->commits_state);
    // Dropped records leave no gap, so "ddd444" is c[2] although it is the fifth record in the
    // output.
    ASSERT_EQ(4u, import->commits.size());
    const auto &c = import->commits;
    EXPECT_EQ("ana@x.org", c[0].email_lowercase);
    EXPECT_EQ(timestamp_from_unix(1700000000), c[0].commit_time);
    EXPECT_EQ("aaa111", c[0].hash);
    EXPECT_EQ("first subject", c[0].subject);
    EXPECT_EQ("", c[0].body);
    EXPECT_EQ(timestamp_from_unix(0), c[1].commit_time);
    EXPECT_EQ("with a body", c[1].subject);
    // The subject ends at the first line feed and the body is the rest up to the end mark, with
    // its empty line and its last line feed kept.
    EXPECT_EQ("line one\n\nline three\n", c[1].body);
    EXPECT_EQ("ddd444", c[2].hash);
    // Without a space after the hash, the whole field is the hash and the subject is empty; the
    // record is still valid.
    EXPECT_EQ("", c[2].subject);
    EXPECT_EQ("eee555", c[3].hash);
    EXPECT_EQ("last, no line feed after it", c[3].subject);
    // nanoseconds starts at -1 so that the 0 expected below can only come from the call. The
    // seconds are the largest int64_t, which must survive the conversion to a timestamp and back
    // without overflow.
    int64_t seconds = 0, nanoseconds = -1;
    timestamp_to_unix(c[3].commit_time, &seconds, &nanoseconds);
    EXPECT_EQ(INT64_MAX, seconds);
    EXPECT_EQ(0, nanoseconds);
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN, "Failed to parse git commit from 'no bars at all', discarding it"));
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN,
                        "Failed to parse git commit from 'c@x.org|17000x|ccc333 time not a number', discarding it"));
    EXPECT_TRUE(log.lines.back().starts_with("Retrieved 4 git commits (")) << log.text();
}

// ---- slices ---------------------------------------------------------------------------------------------------------

TEST_F(Canned_Git, CommitSlicesStopAtTheDeadlineAndEndComplete) {
    constexpr int64_t count = 131073;
    std::string output;
    for (int64_t i = 0; i < count; i++) {
        // The line feed goes between records and not after the last, as git's "format:" does.
        if (i) output += "\n";
        output += "a@x.org|" + std::to_string(1600000000 + i) + "|h" + std::to_string(i) + " s" + std::to_string(i) +
                  "#kez_end#";
    }
    fake.set("log", output);

    // A slice called at or past its deadline does nothing, not even the first record: the clock is read before each.
    clock_set(timestamp_from_unix(1'700'000'000), 100.0);
    // The clock stands at exactly 100.0, equal to the deadline, so this checks the border itself:
    // reaching the deadline already stops the slice.
    EXPECT_FALSE(kez_import_git_commits(*import, task, work.path(), 100.0));
    EXPECT_EQ(Kez_Task_State::NONE, task.state);
    // The loop below needs the real clock. With a clock that stands still, its deadlines would
    // never be reached and nothing would be split.
    clock_release();

    int64_t ticks = 0;
    bool done = false;
    while (!done) {
        const double deadline = monotonic_seconds() + 0.002;
        done = kez_import_git_commits(*import, task, work.path(), deadline);
        if (!done) {
            // An unfinished slice may return only because its time is up; returning earlier would
            // waste part of the tick.
            EXPECT_GE(monotonic_seconds(), deadline);
        }
        ticks++;
        // Ends the test with a failure if the slices never finish, instead of looping for ever.
        ASSERT_LT(ticks, 10'000'000);
    }
    // Shows that the work really was split, so that the checks below cover records read after an
    // interruption.
    EXPECT_GT(ticks, 2);
    ASSERT_EQ(static_cast<size_t>(count), import->commits.size());
    // Each record carries its own number in hash, subject and time, so one lost, doubled or cut at
    // the border between two slices shows up at its index.
    for (int64_t i = 0; i < count; i++) {
        const Kez_Import_Git_Commit &commit = import->commits[static_cast<size_t>(i)];
        ASSERT_EQ("h" + std::to_string(i), commit.hash);
        ASSERT_EQ("s" + std::to_string(i), commit.subject);
        ASSERT_EQ(timestamp_from_unix(1600000000 + i), commit.commit_time);
    }
    EXPECT_EQ(Kez_Task_State::OK, import->commits_state);
    EXPECT_TRUE(log.lines.back().starts_with("Retrieved 131073 git commits (")) << log.text();
    // A finished task answers done at once.
    EXPECT_TRUE(kez_import_git_commits(*import, task, work.path(), 0));
}

// ---- a real repository ----------------------------------------------------------------------------------------------

// A git repository in a workspace folder, made with the real git: four commits by two authors (one with two
// e-mails, one of them a noreply address), a body on the second, tags "old" on the first, "v1" (lightweight) and
// "release" (annotated) on the third, "123" on the fourth. HOME is the test's folder, so no global configuration is
// read, by the commands here or by the import.
class Real_Repository : public ::testing::Test {
protected:
    void SetUp() override {
        // The repository is a folder below work_, so HOME, which is work_ itself, lies outside it.
        root_ = work_.path() + "ws/";
        ASSERT_TRUE(std::filesystem::create_directories(root_));
        // "-b main" fixes the first branch's name, which would otherwise depend on git's default.
        git({"init", "-q", "-b", "main"});
        commit("Ana Maria", "12345+ana@users.noreply.github.com", 1'600'000'000, "a.txt", "one\n", "First", "");
        // The length is given because the content begins with a zero byte; built from the bare
        // literal, the string would be empty.
        commit("Bob", "bob@x.org", 1'600'000'100, "b.bin", std::string("\0\1\2", 3), "Second",
               "Body line one\n\nBody line three");
        commit("Ana Maria", "Ana@X.org", 1'600'086'400, "a.txt", "one\ntwo\n", "Third", "");
        git({"tag", "v1"});
        git({"tag", "-a", "release", "-m", "Release"});
        commit("Bob", "bob@x.org", 1'600'172'800, "sub/c.txt", "c\n", "Fourth", "");
        git({"tag", "123"});
        // HEAD is the fourth commit at this point, so HEAD~3 is the first.
        git({"tag", "old", "HEAD~3"});
        // Counts down from HEAD~3 to HEAD, which puts the oldest hash at index 0, in the same
        // order as the imported commits. It must come after the last commit, since the offsets are
        // relative to HEAD.
        for (int i = 3; i >= 0; i--)
            hashes_.push_back(trimmed(git({"rev-parse", "--short", "HEAD~" + std::to_string(i)})));
    }

    // Built anew for each command from the author fields, so a commit takes the name, address and
    // date that commit() has just stored. Author and committer dates are both fixed, which keeps
    // the times from depending on the machine's clock.
    std::vector<std::string> environment() const {
        return {"HOME=" + work_.path(), "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=" + author_name_,
                "GIT_AUTHOR_EMAIL=" + author_email_, "GIT_AUTHOR_DATE=" + date_, "GIT_COMMITTER_NAME=Committer",
                "GIT_COMMITTER_EMAIL=committer@x.org", "GIT_COMMITTER_DATE=" + date_};
    }
    std::string git(const std::vector<std::string> &args) {
        Run_Result result = run_program(program_on_path("git"), args, root_, environment());
        // EXPECT and not ASSERT: the function returns a value, and ASSERT works only in functions
        // that return void. A failed command therefore marks the test as failed, and the commands
        // after it still run.
        EXPECT_EQ(0, result.exit_status) << result.errors;
        return result.output;
    }
    void commit(const std::string &name, const std::string &email, int64_t time, const std::string &file,
                const std::string &content, const std::string &subject, const std::string &body) {
        author_name_ = name;
        author_email_ = email;
        // "@" marks the number as unix seconds. The zone is stored with the commit but does not
        // shift the time, so the tests compare the same number.
        date_ = "@" + std::to_string(time) + " +0200";
        std::filesystem::create_directories(std::filesystem::path(root_ + file).parent_path());
        write_file(root_ + file, content);
        git({"add", file});
        // The empty line is what separates the subject from the body for git.
        git({"commit", "-q", "-m", body.empty() ? subject : subject + "\n\n" + body});
    }
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    Temp_Dir work_;
    std::string root_;
    std::string author_name_, author_email_, date_;
    std::vector<std::string> hashes_;  // oldest first
};

TEST_F(Real_Repository, ReadsEverythingAndPreparesTheImport) {
    // The import starts git itself and does not use environment(), so the same two settings are
    // made in this process for the length of the test.
    Env_Scope home("HOME", work_.path());
    Env_Scope no_system("GIT_CONFIG_NOSYSTEM", "1");
    Log_Capture log;
    Import import;
    const Kez_User_Db db = server_users({{1, Kez_User_Role::ADMIN, "admin@kez.org", "Admin", 0}});

    ASSERT_TRUE(kez_import_git_version(*import, root_));
    EXPECT_TRUE(import->version.starts_with("2.")) << import->version;
    EXPECT_TRUE(import->version.ends_with("\n"));
    Kez_Import_Git_Task task;
    ASSERT_TRUE(kez_import_git_branches(*import, task, root_, NO_DEADLINE));
    ASSERT_EQ((std::vector<std::string>{"main"}), strings(import->branches));
    import->selected_branch_index = 0;
    import->default_user_role = Kez_User_Role::NORMAL;
    task = {};
    while (!kez_import_git_data_slice(*import, task, root_, db, NO_DEADLINE)) {
    }
    ASSERT_TRUE(kez_import_git_is_ready(*import)) << log.text();

    // shortlog orders authors by their number of commits: both have two, so the order is git's to choose.
    ASSERT_EQ(3u, import->users.size());
    // The return type is written out so that the lambda returns a reference into the list. With a
    // copy, the index computed from the address further down would be meaningless. An unknown name
    // fails the test and falls back to the first user, as a reference must refer to something.
    auto user_named = [&](std::string_view name) -> const Kez_Import_User & {
        for (const Kez_Import_User &user : import->users)
            if (user.username == name) return user;
        ADD_FAILURE() << "no user " << name;
        return import->users[0];
    };
    const Kez_Import_User &ana = user_named("Ana Maria");
    std::vector<std::string> ana_emails = strings(ana.emails);
    // Each of Ana's addresses has one commit, so their order is also left to git; sorting makes
    // the comparison independent of it.
    std::sort(ana_emails.begin(), ana_emails.end());
    EXPECT_EQ((std::vector<std::string>{"12345+ana@users.noreply.github.com", "Ana@X.org"}), ana_emails);
    EXPECT_EQ("Ana@X.org", ana.emails[static_cast<size_t>(ana.selected_email_index)]);
    EXPECT_EQ(2, ana.num_commits);
    EXPECT_FALSE(ana.already_exists);
    EXPECT_EQ(Kez_User_Role::NORMAL, ana.role);
    const Kez_Import_User &bob = user_named("Bob");
    EXPECT_EQ((std::vector<std::string>{"bob@x.org"}), strings(bob.emails));
    EXPECT_EQ(2, bob.num_commits);
    // The distance from the first element is the user's index. It is taken now, because the order
    // of the two authors is not known in advance.
    const int64_t ana_index = &ana - import->users.data();
    const int64_t bob_index = &bob - import->users.data();
    // The map has at least one bucket for each of the four commits before any is entered.
    EXPECT_GE(import->commit_hash_to_cl_id.bucket_count(), 4u);

    ASSERT_EQ(4u, import->commits.size());
    const std::vector<std::string> subjects = {"First", "Second", "Third", "Fourth"};
    const std::vector<int64_t> times = {1'600'000'000, 1'600'000'100, 1'600'086'400, 1'600'172'800};
    const std::vector<std::string> emails = {"12345+ana@users.noreply.github.com", "bob@x.org", "ana@x.org",
                                             "bob@x.org"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(hashes_[i], import->commits[i].hash);
        EXPECT_EQ(subjects[i], import->commits[i].subject);
        EXPECT_EQ(timestamp_from_unix(times[i]), import->commits[i].commit_time);
        EXPECT_EQ(emails[i], import->commits[i].email_lowercase);
        // Only the second commit has a body. Its last line feed is not in the text given to
        // commit(); git adds it when it stores the message.
        EXPECT_EQ(i == 1 ? "Body line one\n\nBody line three\n" : "", import->commits[i].body);
    }

    std::vector<std::pair<std::string, std::string>> tags;
    for (const Kez_Import_Git_Tag &tag : import->tags) tags.emplace_back(tag.tag, tag.commit_hash);
    // Git lists tags by name, not by age, so "123" comes first though it was made on the last
    // commit. "release" is annotated and still carries the hash of the third commit, the same as
    // "v1".
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"123", hashes_[3]}, {"old", hashes_[0]}, {"release", hashes_[2]}, {"v1", hashes_[2]}}),
              tags);
    EXPECT_EQ(1, std::count_if(log.lines.begin(), log.lines.end(),
                               [](const std::string &l) { return l.starts_with("Found 2 new users to add ("); }))
        << log.text();

    import->commit_from_index = 1;
    import->tags[1].do_not_import = true;
    import->users[static_cast<size_t>(bob_index)].do_not_import = true;
    // Set up above: start at the second commit, leave out tags[1], which is "old", and leave out
    // Bob.
    kez_import_git_prepare_to_import(*import);
    // Only Ana is left: Bob is marked, and Admin already exists on the server.
    EXPECT_EQ((std::vector<int64_t>{ana_index}), std::vector<int64_t>(import->users_importing.indexes.begin(),
                                                               import->users_importing.indexes.end()));
    // The range includes both ends: first 1 and last 3 cover three of the four commits, and
    // current starts at first.
    EXPECT_EQ(1, import->commits_importing.first);
    EXPECT_EQ(3, import->commits_importing.last);
    EXPECT_EQ(1, import->commits_importing.current);
    EXPECT_EQ((std::vector<int64_t>{0, 2, 3}), std::vector<int64_t>(import->tags_importing.indexes.begin(),
                                                                     import->tags_importing.indexes.end()));
    EXPECT_EQ(0, log.assertions());

    // A new reading keeps the version and the branches only when asked to.
    const size_t used = import->pool->used_bytes();
    EXPECT_GT(used, 0u);
    // The version and the branch names must still be readable although the pool shrinks, so their
    // text has to survive the clearing of the rest.
    kez_import_git_reset(*import, true);
    EXPECT_EQ(Kez_Task_State::OK, import->version_state);
    EXPECT_TRUE(import->version.starts_with("2."));
    EXPECT_EQ((std::vector<std::string>{"main"}), strings(import->branches));
    EXPECT_EQ(0, import->selected_branch_index);
    EXPECT_EQ(Kez_Task_State::NONE, import->users_state);
    EXPECT_TRUE(import->commits.empty());
    EXPECT_FALSE(kez_import_git_is_ready(*import));
    EXPECT_LT(import->pool->used_bytes(), used);
    kez_import_git_reset(*import, false);
    EXPECT_EQ(Kez_Task_State::NONE, import->version_state);
    EXPECT_TRUE(import->branches.empty());
    EXPECT_EQ(-1, import->selected_branch_index);
    // A full reset empties the pool but keeps it for the next reading; kez_import_git_free below
    // gives up the pool itself. The destructor of import then runs on a state without a pool.
    EXPECT_EQ(0u, import->pool->used_bytes());
    kez_import_git_free(*import);
    EXPECT_EQ(nullptr, import->pool);
}

TEST_F(Canned_Git, AllUsersOnTheServerLeaveNothingToCreate) {
    // The name matches Admin in another letter case, so the author is merged into the server's
    // user. No output is set for log and tag, so both commands succeed with nothing to read. The
    // version and branches states are set by hand below, as those two commands are not run here.
    fake.set("shortlog", "   2\tadmin <other@kez.org>\n");
    import->version_state = import->branches_state = Kez_Task_State::OK;
    const Kez_User_Db db = server_users({{1, Kez_User_Role::ADMIN, "admin@kez.org", "Admin", 0}});
    while (!kez_import_git_data_slice(*import, task, work.path(), db, NO_DEADLINE)) {
    }
    ASSERT_TRUE(kez_import_git_is_ready(*import));
    kez_import_git_prepare_to_import(*import);
    EXPECT_TRUE(import->users_importing.indexes.empty());
    EXPECT_EQ(0, import->commits_importing.first);
    // No commits give the range 0 to -1, whose last lies before its first, so a loop from first to
    // last does nothing.
    EXPECT_EQ(-1, import->commits_importing.last);
    // The commits are still counted for a user who is not going to be created.
    EXPECT_EQ(2, import->users[0].num_commits);
}

TEST(ImportGit, InitAndDeinitOwnTheState) {
    Kez_Import_Git *git = nullptr;
    kez_client_import_git_init(git);
    ASSERT_NE(nullptr, git);
    Kez_Import_Git *first = git;
    EXPECT_EQ(-1, git->selected_branch_index);
    EXPECT_EQ(Kez_User_Role::INACTIVE, git->default_user_role);
    ASSERT_NE(nullptr, git->pool);
    // A second init on a live pointer must keep the state; a new one would leak the first and lose
    // what had been read.
    kez_client_import_git_init(git);
    EXPECT_EQ(first, git);
    kez_client_import_git_deinit(git);
    EXPECT_EQ(nullptr, git);
    // deinit has set the pointer to null, and calling it again on null must do nothing, so a
    // caller need not remember whether it has already cleaned up.
    kez_client_import_git_deinit(git);
}

} // namespace
