// The git import's queued requests in-process, on a client whose connection is set by hand (client_test_support.h)
// and a stand-in git script: the checkout's exact argument list and working folder, the hashes allowed to reach it,
// the commit kept from running after a failed checkout, the refusal below Manager, the stop messages, and the
// reading requests refused while their task runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Import_Git.h"
#include "client_test_support.h"

namespace fs = std::filesystem;
using Phase = Kez_Import_Git_State;

namespace {

// A stand-in for git: prints the canned output of its command word and exits with its canned status (0 unless set);
// each run appends its working folder, then its whole argument list (its own path first), NUL-separated, as one line
// of "calls".
class Stand_In_Git {
public:
    Stand_In_Git() {
        program_ = dir_.path() + "git";
        const std::string d = "'" + dir_.path() + "'";
        write_file(program_, "#!/bin/sh\n"
                             "{ printf '%s\\0' \"$(pwd -P)\" \"$0\" \"$@\"; printf '\\n'; } >> " + d + "calls\n"
                             "case \"$1\" in --version) f=version;; *) f=\"$1\";; esac\n"
                             "cat " + d + "\"$f.out\" 2>/dev/null\n"
                             "exit $(cat " + d + "\"$f.status\" 2>/dev/null || echo 0)\n");
        chmod(program_.c_str(), 0700);
    }
    const std::string &program() const { return program_; }
    void set(const std::string &command, const std::string &output, int status = 0) {
        write_file(dir_.path() + command + ".out", output);
        write_file(dir_.path() + command + ".status", std::to_string(status));
    }
    // Every run so far: its working folder, then its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> calls;
        if (!file_exists(dir_.path() + "calls")) return calls;
        const std::string text = read_file(dir_.path() + "calls");
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
            std::vector<std::string> call;
            size_t from = start;
            for (size_t nul = text.find('\0', from); nul != std::string::npos && nul < end;
                 from = nul + 1, nul = text.find('\0', from))
                call.push_back(text.substr(from, nul - from));
            calls.push_back(call);
        }
        return calls;
    }

private:
    Temp_Dir dir_;
    std::string program_;
};

// A client logged in as user 1 with `role`, a workspace folder, an import state run by the stand-in git, its
// commits read from canned `git log` output, and a deadline no slice reaches.
class Import_Run : public ::testing::Test {
protected:
    Import_Run() {
        root_ = hand.make_workspace();
        app->frame_end_time = 1e300;
        kez_client_import_git_init(hand->import.git);
        git().path = git().pool->copy(fake.program());
        git().version_state = Kez_Task_State::OK;
        git().branches.push_back(git().pool->copy("main"));
        git().selected_branch_index = 0;
    }
    ~Import_Run() override { kez_client_import_git_deinit(hand->import.git); }

    Kez_Import_Git &git() { return *hand->import.git; }
    Kez_Client &client() { return *hand; }

    void log_in_as(Kez_User_Role role) {
        hand->user_db.users.push_back(Kez_User{{1, role, "admin@x.org", "admin", 0}, 0});
        hand->connection.user_id = 1;
    }
    // Reads `records` as the branch's commits ("<e-mail>|<time>|<hash> <subject>" each) and sets the range.
    void read_commits(const std::vector<std::string> &records, int64_t first, int64_t last) {
        std::string log;
        for (const std::string &record : records) log += (log.empty() ? "" : "\n") + record + "#kez_end#";
        fake.set("log", log);
        Kez_Import_Git_Task task;
        ASSERT_TRUE(kez_import_git_commits(git(), task, root_, 1e300));
        ASSERT_EQ(git().commits.size(), records.size());
        git().commits_importing = {first, last, first, 0, 0};
    }
    // One step of the head of the queue, as the client's tick runs it.
    void step() { kez_client_process_queued_requests(client()); }
    // The head's step called directly, with what it reported.
    bool run_head() {
        bool done = false;
        Kez_Queued_Request &head = hand->request_queue.requests.front();
        head.proc(client(), head, done);
        return done;
    }

    Client_App app_record;
    Stand_In_Git fake;
    Hand_Client hand;
    std::string root_;
};

const std::vector<std::string> THREE = {"a@x.org|1700000000|0a1b2c3 first", "b@x.org|1700000100|4d5e6f7 second",
                                        "a@x.org|1700000200|89abcde third"};

} // namespace

// ---- the checkout ---------------------------------------------------------------------------------------------------

TEST_F(Import_Run, CheckoutRunsGitWithItsArgumentListInTheWorkspaceAndShowsProgress) {
    struct Case {
        int64_t first, last, index;
        const char *progress;
    } cases[] = {{0, 2, 0, "0.00%"}, {0, 2, 1, "50.00%"}, {0, 2, 2, "100.00%"}, {1, 1, 1, "0.00%"}};
    read_commits(THREE, 0, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.progress);
        hand.log.clear();
        git().commits_importing = {c.first, c.last, c.index, 0, 0};
        const size_t calls_before = fake.calls().size();
        kez_client_queue_git_checkout(client());
        EXPECT_EQ(hand->request_queue.requests.back().data.git_checkout.commit_index, c.index);
        // No file watcher: nothing to reconcile, so the checkout is done in the call that ran git.
        EXPECT_TRUE(run_head());
        hand->request_queue.requests.clear();

        const std::string hash(git().commits[static_cast<size_t>(c.index)].hash);
        const std::vector<std::vector<std::string>> calls = fake.calls();
        ASSERT_EQ(calls.size(), calls_before + 1);
        EXPECT_EQ(calls.back(), (std::vector<std::string>{fs::canonical(root_).string(), fake.program(), "checkout",
                                                          "-f", hash}));
        const std::string line = "Checking out from git " + hash + " (progress: " + c.progress + ", elapsed time: ";
        EXPECT_EQ(hand.log.text().find(line) != std::string::npos, true) << hand.log.text();
        EXPECT_EQ(git().state, Phase::NONE);
    }
}

TEST_F(Import_Run, OnlyAPlainLowerCaseHashOfFourToSixtyFourDigitsReachesTheCheckout) {
    struct Case {
        std::string hash;
        bool runs;
    } cases[] = {{"abcd", true},
                 {std::string(64, 'f'), true},
                 {"0123456789abcdef", true},
                 {"abc", false},
                 {std::string(65, 'a'), false},
                 {"-q12345", false},
                 {"ABCDEF1", false},
                 {"abcd/../x", false},
                 {"abcd;rm", false},
                 {"0a1bz2c", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        hand.log.clear();
        git().state = Phase::IMPORTING_COMMITS;
        git().failure_reason = {};
        // The canned record carries the hash as git would have printed it.
        read_commits({"a@x.org|1700000000|" + c.hash + " subject"}, 0, 0);
        const size_t calls_before = fake.calls().size();
        kez_client_queue_git_checkout(client());
        EXPECT_TRUE(run_head());
        hand->request_queue.requests.clear();
        // The read itself is one call of git; the checkout another only for a plain hash.
        EXPECT_EQ(fake.calls().size(), calls_before + (c.runs ? 1 : 0));
        if (c.runs) {
            EXPECT_EQ(git().state, Phase::IMPORTING_COMMITS);
        } else {
            EXPECT_TRUE(hand.log.has(Kez_Log_Level::ERROR, "Failed to checkout commit " + c.hash + ", aborting"))
                << hand.log.text();
            EXPECT_EQ(git().state, Phase::FAILED);
            EXPECT_EQ(git().failure_reason, "checkout of " + c.hash + " failed");
        }
    }
}

TEST_F(Import_Run, AFailedCheckoutKeepsTheCommitQueuedWithItFromRunning) {
    read_commits(THREE, 0, 2);
    git().state = Phase::IMPORTING_COMMITS;
    fake.set("checkout", "", 1);
    // As the run queues them: the checkout, then the commit it belongs to.
    kez_client_queue_git_checkout(client());
    git().commit_request_id =
        kez_client_queue_commit(client(), 0, "0a1b2c3 first", true, 0, git().commits[0].commit_time);
    // An unrelated commit queued later still runs.
    const uint64_t later = kez_client_queue_commit(client(), 0, "later", true, 0, TIMESTAMP128_INVALID);

    step();  // the checkout fails
    EXPECT_TRUE(hand.log.has(Kez_Log_Level::ERROR, "Failed to checkout commit 0a1b2c3, aborting")) << hand.log.text();
    EXPECT_TRUE(hand.log.has(Kez_Log_Level::ERROR, "Not committing git commit 0a1b2c3, its checkout failed"))
        << hand.log.text();
    EXPECT_EQ(git().state, Phase::FAILED);
    step();  // the checkout is removed
    step();  // the commit is removed without running
    ASSERT_EQ(hand->request_queue.requests.size(), 1u);
    EXPECT_EQ(hand->request_queue.requests.front().id, later);
    for (const std::string &line : hand.log.lines)
        EXPECT_EQ(line.find("Started processing queued request COMMIT"), std::string::npos) << hand.log.text();
}

// ---- the run's start and its stops ----------------------------------------------------------------------------------

TEST_F(Import_Run, TheRunIsRefusedToAnyoneBelowManager) {
    struct Case {
        bool logged_in;
        Kez_User_Role role;
        bool refused;
    } cases[] = {{true, Kez_User_Role::INACTIVE, true}, {true, Kez_User_Role::GUEST, true},
                 {true, Kez_User_Role::NORMAL, true},   {false, Kez_User_Role::ADMIN, true},
                 {true, Kez_User_Role::MANAGER, false}, {true, Kez_User_Role::ADMIN, false}};
    const std::string refusal =
        "Git import needs a Manager or an Admin, since commits are recorded with their git authors and times";
    for (const Case &c : cases) {
        SCOPED_TRACE(tprint("% logged in %", c.role, c.logged_in));
        hand->user_db.users.clear();
        hand->connection.user_id = 0;
        hand->email = "nobody@x.org";
        if (c.logged_in) log_in_as(c.role);
        git().state = Phase::NONE;
        hand.log.clear();
        kez_client_queue_git_import(client());
        const bool done = run_head();
        if (c.refused) {
            EXPECT_TRUE(done);
            EXPECT_TRUE(hand.log.has(Kez_Log_Level::ERROR, refusal)) << hand.log.text();
            EXPECT_EQ(git().state, Phase::FAILED);
            // The same call ends the run naming the reason.
            EXPECT_TRUE(hand.log.has(Kez_Log_Level::ERROR, "Failed to importing from git (" + refusal + ")"))
                << hand.log.text();
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(git().state, Phase::IMPORTING_USERS);
        }
        hand->request_queue.requests.clear();
        // Nothing was sent or queued besides the run.
        EXPECT_TRUE(hand.written().empty());
    }
}

TEST_F(Import_Run, AStopNamesWhereTheCommitsStood) {
    read_commits(THREE, 1, 2);
    struct Case {
        Phase phase;
        int64_t current;
        std::string line;  // empty: none
    } cases[] = {
        {Phase::IMPORTING_USERS, 1, "Git import stopped while importing users"},
        {Phase::IMPORTING_COMMITS, 1,
         "Git import stopped while importing commits. No commit was imported yet, first would be 4d5e6f7 second"},
        {Phase::IMPORTING_COMMITS, 2,
         "Git import stopped while importing commits. Last one imported was \"4d5e6f7 second\", and the next would be "
         "\"89abcde third\""},
        {Phase::IMPORTING_COMMITS, 3,
         "Git import stopped while importing commits, but all commits were already imported (last imported was "
         "89abcde third)"},
        {Phase::IMPORTING_TAGS, 3, ""},
    };
    log_in_as(Kez_User_Role::ADMIN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        hand.log.clear();
        git().state = c.phase;
        git().commits_importing.current = c.current;
        git().want_to_stop = true;
        git().users_importing.time_started = monotonic_seconds() - 10;
        git().time_accumulated_from_stops = 5;
        kez_client_queue_git_import(client());
        EXPECT_TRUE(run_head());
        hand->request_queue.requests.clear();
        EXPECT_EQ(git().state, Phase::STOPPED);
        EXPECT_FALSE(git().want_to_stop);
        EXPECT_GE(git().time_accumulated_from_stops, 15);
        EXPECT_EQ(git().commits_importing.current, c.current);
        if (c.line.empty()) EXPECT_TRUE(hand.log.lines.empty()) << hand.log.text();
        else EXPECT_TRUE(hand.log.has(Kez_Log_Level::INFO, c.line)) << hand.log.text();
        // A stop queues no checkout or commit.
        EXPECT_TRUE(hand->request_queue.requests.empty());
    }
}

TEST_F(Import_Run, WithoutAnImportStateTheRunEndsAtOnce) {
    kez_client_import_git_deinit(hand->import.git);
    kez_client_queue_git_import(client());
    EXPECT_TRUE(run_head());
    EXPECT_TRUE(hand.log.has(Kez_Log_Level::ERROR,
                             "Failed to start git import since there was no data setup. This should never happen."));
    hand->request_queue.requests.clear();
    // A checkout left over without its import does nothing.
    kez_client_queue_git_checkout(client());
    EXPECT_TRUE(run_head());
    EXPECT_TRUE(fake.calls().empty());
}

// ---- the reading requests -------------------------------------------------------------------------------------------

TEST_F(Import_Run, AReadingRequestIsRefusedWhileItsTaskRunsAndReadsOffline) {
    fake.set("branch", "* main\n  other\n");
    fake.set("shortlog", "     2\tAna <a@x.org>\n");
    fake.set("log", "a@x.org|1700000000|0a1b2c3 first#kez_end#");
    fake.set("tag", "v1:0a1b2c3\n");
    git().branches_state = Kez_Task_State::NONE;
    // Offline: only requests that may run so reach their step.
    hand.set_state(Kez_Connection_State::DISCONNECTED);

    EXPECT_NE(kez_client_queue_import_git_branches(client()), 0u);
    EXPECT_EQ(git().branches_state, Kez_Task_State::RUNNING);
    EXPECT_EQ(kez_client_queue_import_git_branches(client()), 0u);
    EXPECT_NE(kez_client_queue_import_git_data(client()), 0u);
    EXPECT_EQ(git().users_state, Kez_Task_State::RUNNING);
    EXPECT_EQ(kez_client_queue_import_git_data(client()), 0u);
    ASSERT_EQ(hand->request_queue.requests.size(), 2u);
    EXPECT_TRUE(hand->request_queue.requests[0].can_run_offline);
    EXPECT_TRUE(hand->request_queue.requests[1].can_run_offline);

    for (int i = 0; i < 100 && !hand->request_queue.requests.empty(); i++) step();
    EXPECT_TRUE(hand->request_queue.requests.empty());
    EXPECT_EQ(git().branches_state, Kez_Task_State::OK);
    EXPECT_EQ(git().users_state, Kez_Task_State::OK);
    EXPECT_EQ(git().commits_state, Kez_Task_State::OK);
    EXPECT_EQ(git().tags_state, Kez_Task_State::OK);
    EXPECT_EQ(git().branches.size(), 2u);
    EXPECT_EQ(git().users.size(), 1u);
    EXPECT_EQ(git().commits.size(), 1u);
    EXPECT_EQ(git().tags.size(), 1u);

    // Read again once done: queued anew.
    EXPECT_NE(kez_client_queue_import_git_branches(client()), 0u);
    // A reset while it waits ends it without reading; so does the end of the import state.
    kez_import_git_reset(git(), false);
    const size_t calls_before = fake.calls().size();
    step();
    step();
    EXPECT_TRUE(hand->request_queue.requests.empty());
    git().version_state = Kez_Task_State::OK;
    EXPECT_NE(kez_client_queue_import_git_data(client()), 0u);
    kez_client_import_git_deinit(hand->import.git);
    step();
    step();
    EXPECT_TRUE(hand->request_queue.requests.empty());
    EXPECT_EQ(fake.calls().size(), calls_before);
    kez_client_import_git_init(hand->import.git);
}

TEST_F(Import_Run, UsersAreAddedOneACallWithTheirChosenEMailThenTheAdminLogIsAskedFor) {
    log_in_as(Kez_User_Role::ADMIN);
    fake.set("shortlog", "     2\tAna Maria <ana@users.noreply.github.com>\n     1\tAna Maria <ana@x.org>\n"
                         "     1\tBo <bo@y.org>\n");
    git().default_user_role = Kez_User_Role::MANAGER;
    Kez_Import_Git_Task task;
    ASSERT_TRUE(kez_import_git_users(git(), task, root_, hand->user_db, 1e300));
    git().branches_state = git().commits_state = git().tags_state = Kez_Task_State::OK;
    git().users[2].do_not_import = true;  // Bo
    for (const bool skip_all : {false, true}) {
        SCOPED_TRACE(skip_all);
        hand.log.clear();
        git().do_not_import_users = skip_all;
        kez_import_git_prepare_to_import(git());
        git().state = Phase::IMPORTING_USERS;
        kez_client_queue_git_import(client());
        if (!skip_all) {
            EXPECT_FALSE(run_head());
            ASSERT_EQ(hand.written().size(), 1u);
            const Kez_User_Data &sent = hand.written()[0]->data.user_add.user_data;
            EXPECT_EQ(hand.written_types(), std::vector<Kez_Command_Type>{Kez_Command_Type::USER_ADD});
            EXPECT_EQ(sent.email, "ana@x.org");
            EXPECT_EQ(sent.username, "Ana Maria");
            EXPECT_EQ(sent.role, Kez_User_Role::MANAGER);
            hand.answer_oldest();
        }
        EXPECT_FALSE(run_head());
        hand->request_queue.requests.clear();
        EXPECT_EQ(hand.written_types(), std::vector<Kez_Command_Type>{Kez_Command_Type::ADMIN_LOG_SYNC});
        hand.answer_oldest();
        EXPECT_TRUE(hand.log.text().find(skip_all ? "Finished importing 0 git users (" : "Finished importing 1 git "
                                                                                         "users (") !=
                    std::string::npos)
            << hand.log.text();
        EXPECT_EQ(git().state, Phase::IMPORTING_COMMITS);
    }
}
