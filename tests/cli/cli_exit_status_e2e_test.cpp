// The exit status and the streams of every command word of the help, through the real kez-cli against one real
// server on loopback: each word once doing its job (status 0, its result on standard output, no error on standard
// error) and once failing where it can (status 1 when the job failed, 2 when the command line is wrong, the error on
// standard error and none of it on standard output). The failures include a commit refused by another user's lock
// and one refused for a newer version, the server down, a server with another certificate, an unknown option, a
// missing argument and a folder that is no workspace. A listing's standard output is the listing and nothing else:
// the client's progress (connecting, logging in, syncing, reconciling) goes to standard error with the errors, so
// `kez-cli lock-list > locks.txt` writes exactly the list (and ends: progress written into a file in the workspace
// was a change there, reconciled with one more progress line, without end).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Kez_Vault.h"
#include "cli_admin_support.h"
#include "cli_harness.h"
#include "hostile_server.h"
#include "server_process.h"
#include "test_support.h"
#include "tls_test_identity.h"

namespace {

class Exit_Status_E2e : public Admin_Server {};

TEST_F(Exit_Status_E2e, EveryCommandWordSucceedsAndFailsWithItsStatusAndStream) {
    const std::string host = "127.0.0.1:" + server_.port_text();
    Workspace bob;
    Workspace fresh;  // ada's second folder, made while the project has two branches: it is on none
    fresh.share_home_with(ada_);
    Workspace empty;  // never made a workspace
    Server_Process unused_folder;              // a server folder with its identity, never started by its object
    std::unique_ptr<Server_Process> impostor;  // another server with another certificate on the same port
    const std::string readme = ada_.root() + "readme.txt";
    const std::string readme_of_bob = bob.root() + "readme.txt";
    const std::string not_empty = unused_folder.folder();
    Temp_Dir empty_folder;

    // What a case's `text` is to standard output when the command did its job.
    enum class Out : uint8_t {
        HOLDS,    // standard output holds it
        IS,       // standard output is exactly it
        FILE_IS,  // run with standard output sent to a file, which then holds exactly it
    };
    struct Case {
        const char *what;
        std::function<void()> before;  // what the case needs done first, or empty
        const Workspace *who;
        std::vector<std::string> args;
        int status;        // 0: did its job; 1: its job failed; 2: its command line is wrong
        std::string text;  // on standard output for status 0, on standard error otherwise
        Out out = Out::HOLDS;
    };
    const Case cases[] = {
        {"help", {}, &ada_, {"help"}, 0, "Command-Line Arguments:\n"},
        {"an unknown command word", {}, &ada_, {"no-such-word"}, 2, "Error: Invalid command."},
        {"gui has no success", {}, &ada_, {"gui"}, 1, "GUI is not included in this binary."},
        {"init again", {}, &ada_, {"init", "-email", "ada@example.com", "-host", host}, 0,
         "Workspace already existed on "},
        {"init with an invalid value", {}, &ada_, {"init", "-email", "ada@", "-host", host}, 2,
         "Error: Invalid Email."},
        {"user-list", {}, &ada_, {"user-list"}, 0,
         "Users: 1\n\t{ data: [user:1] = {ada@example.com, ada, Admin}; num_connections_logged_in: 0; }\n", Out::IS},
        {"user-add", {}, &ada_, {"user-add", "-email", "bob@example.com"}, 0,
         "Added [user:2] = {bob@example.com, bob, Normal}"},
        {"user-add without its argument", {}, &ada_, {"user-add"}, 2, "Error: No email."},
        {"user-edit", {}, &ada_, {"user-edit", "-user", "bob", "-new_role", "manager"}, 0,
         "Edited user to [user:2] = {bob@example.com, bob, Manager}"},
        {"user-edit of nobody", {}, &ada_, {"user-edit", "-user", "nobody"}, 1,
         "There's no user with email or username nobody"},
        {"project-list", {}, &ada_, {"project-list"}, 0, "Projects: 1"},
        {"branch-list", {}, &ada_, {"branch-list", "-project", "alpha"}, 0,
         "Branches: 1\n  Id: 1 | Name: dev | State: ACTIVE\n", Out::IS},
        {"branch-list of no project", {}, &ada_, {"branch-list", "-project", "nope"}, 1,
         "Couldn't find project with id or name 'nope'"},
        {"commit", [&] { write_file(readme, "first\n"); }, &ada_, {"commit", "-ws_cl", "0", "-message", "first"}, 0,
         "Committed changelist 1\n"},
        {"commit without its argument", {}, &ada_, {"commit"}, 2, "Error: No arguments passed."},
        {"changes", {}, &ada_, {"changes"}, 0,
         "Workspace: ada@alpha:dev\nCurrent Changelist: 1 (Head: 1)\nNo changes in workspace.\n", Out::IS},
        {"changes with an invalid value", {}, &ada_, {"changes", "-ws_cl", "1x"}, 2, "Error: Invalid changes id"},
        {"get", [&] { bob.set_up(server_.port(), "bob@example.com"); }, &bob, {"get", "-cl", "1"}, 0,
         "Get 1 succeeded, Current changelist 1."},
        {"get of no tag", {}, &bob, {"get", "-cl", "nosuchtag"}, 1,
         "Cannot get changelist since there is no changelist with tag 'nosuchtag'"},
        {"get without its argument", {}, &bob, {"get"}, 2, "Error: No changelist id."},
        {"an unknown option", {}, &bob, {"diff", "-file", "readme.txt", "-foo", "1"}, 2, "Found invalid argument -foo"},
        {"a lock", {}, &bob, {"lock", "readme.txt"}, 0, "readme.txt locked by bob"},
        {"lock-list", {}, &ada_, {"lock-list"}, 0, "There are 1 locks:\n  readme.txt (bob)\n", Out::IS},
        {"lock-list sent to a file", {}, &ada_, {"lock-list"}, 0, "There are 1 locks:\n  readme.txt (bob)\n",
         Out::FILE_IS},
        {"commit refused by another user's lock", [&] { write_file(readme, "ada's\n"); }, &ada_,
         {"commit", "-ws_cl", "0", "-message", "locked"}, 1, "COMMIT_LOCKED_BY_ANOTHER"},
        {"revert", {}, &ada_, {"revert", "-ws_cl", "all"}, 0, "Reverting local changes..."},
        {"a commit that releases the lock", [&] { write_file(readme_of_bob, "bob's\n"); }, &bob,
         {"commit", "-ws_cl", "0", "-message", "bob's"}, 0, "Committed changelist "},
        {"commit refused for a newer version", [&] { write_file(readme, "ada's\n"); }, &ada_,
         {"commit", "-ws_cl", "0", "-message", "stale"}, 1,
         "Some assets have a newer version, need to update to latest before being able to commit"},
        {"revert again", {}, &ada_, {"revert", "-ws_cl", "all"}, 0, "Reverting local changes..."},
        {"branch-add", {}, &ada_, {"branch-add", "-project", "alpha", "-name", "feature", "-cl", "1"}, 0,
         "Branch feature created from {dev:1}"},
        {"branch-add from no changelist", {}, &ada_, {"branch-add", "-project", "alpha", "-name", "f2", "-cl", "9"}, 1,
         "No changelist with id 9"},
        {"branch-add without its arguments", {}, &ada_, {"branch-add"}, 2, "Error: No arguments passed."},
        {"switch-branch", {}, &ada_, {"switch-branch", "-project", "alpha", "-branch", "feature"}, 0,
         "Switched branch. Current branch alpha:feature\n"},
        {"switch-branch to no branch", {}, &ada_, {"switch-branch", "-project", "alpha", "-branch", "nope"}, 1,
         "No branch with name nope in project alpha"},
        {"cl-list", {}, &ada_, {"cl-list", "-project", "alpha", "-output", "list.txt"}, 0,
         "Wrote 2 changelists to 'list.txt'"},
        {"cl-list into no folder", {}, &ada_, {"cl-list", "-project", "alpha", "-output", "nodir/list.txt"}, 1,
         "Couldn't open output file 'nodir/list.txt', aborting"},
        {"print", {}, &bob, {"print", "-cl", "1"}, 0, "Changelist: 1"},
        {"print of no changelist", {}, &bob, {"print", "-cl", "nope"}, 1,
         "Cannot print nope, it is not a valid changelist id nor tag name."},
        {"a get in a workspace on no branch",
         [&] {
             const Cli_Run made = fresh.kez({"init", "-email", "ada@example.com", "-host", host});
             ASSERT_EQ(made.status, 0) << made.output;
         },
         &fresh, {"get", "-cl", "1"}, 1, "Error: No branch set for this workspace."},
        {"a folder that is no workspace", {}, &empty, {"changes"}, 1, "Error: No workspace in current working folder."},
        {"server with an invalid value", {}, &ada_, {"server", "-path", empty_folder.path(), "-port", "1023"}, 2,
         "Error: Invalid port."},
        {"server in a folder that is not empty", {}, &ada_, {"server", "-path", not_empty}, 1,
         "Error: Root path is not empty."},
        {"the server down", [&] { server_.stop(); }, &ada_, {"project-list"}, 1, "Error: Couldn't connect to server"},
        {"a server with another certificate",
         [&] {
             impostor = std::make_unique<Server_Process>();
             const Tls_Test_Identity identity = tls_test_identity();
             std::filesystem::remove(impostor->folder() + "ssl_certificate.pem");
             std::filesystem::copy_file(identity.other_certificate_path, impostor->folder() + "ssl_certificate.pem");
             ASSERT_TRUE(impostor->start({"server", "-path", impostor->folder(), "-port", server_.port_text(),
                                          "-allow_non_empty_path", "true"},
                                         server_.port()))
                 << impostor->console();
         },
         &ada_, {"user-list"}, 1, "presented a certificate (SHA-256 "},
    };

    std::set<std::string> succeeded;
    std::set<std::string> failed;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        if (HasFatalFailure()) return;
        const std::string output_file = c.who->root() + "locks.txt";
        const Cli_Run run = c.out == Out::FILE_IS
                                ? run_cli_to_file(c.args, c.who->root(), c.who->home(), output_file, 60)
                                : c.who->kez(c.args, 60);
        EXPECT_EQ(run.status, c.status) << run.output;
        if (c.out == Out::FILE_IS) {
            EXPECT_EQ(read_file(output_file), c.text) << "--- standard error:\n" << run.err;
            std::filesystem::remove(output_file);
        } else if (c.out == Out::IS) {
            EXPECT_EQ(run.out, c.text) << "--- standard error:\n" << run.err;
        }
        if (c.status == 0) {
            if (c.out == Out::HOLDS) {
                EXPECT_NE(run.out.find(c.text), std::string::npos) << c.text << "\n--- standard output:\n" << run.out;
            }
            // Its progress is there, and no error.
            EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(c.text), std::string::npos) << run.err;
            succeeded.insert(c.args.front());
        } else {
            EXPECT_NE(run.err.find(c.text), std::string::npos) << c.text << "\n--- standard error:\n" << run.err;
            EXPECT_EQ(run.out.find(c.text), std::string::npos) << c.text << "\n--- standard output:\n" << run.out;
            EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
            failed.insert(c.args.front());
        }
        if (c.args.front() == "help") {
            // Every word of the help has a case here: one that succeeds (gui has none) and one that fails (help
            // has none).
            for (const std::string &word : help_command_words(run.out)) {
                bool has_success = word == "gui" || word == "server";  // server's success is below
                bool has_failure = word == "help";
                for (const Case &other : cases) {
                    if (other.args.front() != word) continue;
                    (other.status == 0 ? has_success : has_failure) = true;
                }
                EXPECT_TRUE(has_success) << "no success case for " << word;
                EXPECT_TRUE(has_failure) << "no failure case for " << word;
            }
        }
    }

    // A server that starts runs until it is stopped: its console lines go to standard output and nothing to standard
    // error. It is stopped by its time limit.
    impostor.reset();
    Server_Process fresh_server;
    const Cli_Run started = run_cli({"server", "-path", fresh_server.folder(), "-port", fresh_server.port_text(),
                                     "-allow_non_empty_path", "true"},
                                    ada_.root(), ada_.home(), 3);
    EXPECT_EQ(started.status, -1) << "still running at its time limit\n" << started.output;
    EXPECT_NE(started.out.find("Kez Server Initializing"), std::string::npos) << started.out;
    EXPECT_EQ(started.err, "") << started.output;
}

// What a script meets on the roads where the status used to lie: nothing to do ends 0 with a word on standard output;
// an option the command does not take is a usage error that does nothing; a refusal the client decides alone says why
// and ends 1; and a failure says only what went wrong, leaving nothing behind. Each case also checks what must not
// have happened.
TEST_F(Exit_Status_E2e, ScriptsAreToldTheTruthAndNothingIsDoneWhereNothingShould) {
    const std::string host = "127.0.0.1:" + server_.port_text();
    Workspace bob;
    Workspace second;  // ada's second folder, made while the server has two projects
    second.share_home_with(ada_);
    Workspace empty;  // never made a workspace
    const std::string readme = ada_.root() + "readme.txt";

    // The head of dev as ada's workspace lists it.
    const auto head = [&] {
        const Cli_Run changes = ada_.kez({"changes"}, 60);
        const size_t at = changes.out.find("(Head: ");
        return at == std::string::npos ? std::string("?") : changes.out.substr(at + 7, changes.out.find(')', at) - at - 7);
    };
    const auto user_count = [&] {
        const Cli_Run users = ada_.kez({"user-list"}, 60);
        return users.out.substr(0, users.out.find('\n'));
    };

    enum class Stream : uint8_t { OUT, ERR };
    struct Case {
        const char *what;
        std::function<void()> before;  // what the case needs done first, or empty
        const Workspace *who;
        std::vector<std::string> args;
        int status;
        Stream stream;                  // where `text` shows
        std::string text;
        std::string never = {};         // a text that must not show anywhere
        std::function<void()> after = {};  // checks that nothing was done where nothing should be
    };
    const Case cases[] = {
        {"a get with nothing to get: a project without changelists", {}, &ada_, {"get-latest"}, 0, Stream::OUT,
         "Nothing to get", "Error"},
        {"a misspelt option of commit", [&] { write_file(readme, "first\n"); }, &ada_,
         {"commit", "-ws_cl", "0", "-mesage", "first"}, 2, Stream::ERR, "-mesage", "Committed",
         [&] { EXPECT_EQ(head(), "0"); }},
        {"its options are printed with it", {}, &ada_, {"commit", "-ws_cl", "0", "-mesage", "first"}, 2, Stream::ERR,
         cli_filled_usage("commit")},
        {"an unknown option of changes", {}, &ada_, {"changes", "-bogus", "1"}, 2, Stream::ERR, "-bogus",
         "Workspace:"},
        {"an option of another command", {}, &ada_, {"get-latest", "-message", "x"}, 2, Stream::ERR, "-message",
         "Get "},
        {"the commit", {}, &ada_, {"commit", "-ws_cl", "0", "-message", "first"}, 0, Stream::OUT,
         "Committed changelist 1\n"},
        {"the commit's plain re-run: nothing to commit", {}, &ada_, {"commit", "-ws_cl", "0", "-message", "first"}, 0,
         Stream::OUT, "Nothing to commit", "Error", [&] { EXPECT_EQ(head(), "1"); }},
        {"a NORMAL user adds a user",
         [&] {
             ASSERT_EQ(ada_.kez({"user-add", "-email", "bob@example.com"}, 60).status, 0);
             bob.set_up(server_.port(), "bob@example.com");
         },
         &bob, {"user-add", "-email", "carl@example.com"}, 1, Stream::ERR, "Cannot add user carl@example.com",
         {}, [&] { EXPECT_EQ(user_count(), "Users: 2"); }},
        {"a NORMAL user edits another user", {}, &bob, {"user-edit", "-user", "ada", "-new_role", "normal"}, 1,
         Stream::ERR, "Cannot edit user ada", {}, [&] {
             EXPECT_NE(ada_.kez({"user-list"}, 60).out.find("{ada@example.com, ada, Admin}"), std::string::npos);
         }},
        {"a lock without paths", {}, &bob, {"lock", "-give", "ada"}, 2, Stream::ERR, "No file paths provided."},
        {"a workspace command in a folder that is no workspace", {}, &empty, {"print", "-cl", "1"}, 1, Stream::ERR,
         "Error", {}, [&] { EXPECT_FALSE(std::filesystem::exists(empty.root() + ".kez")); }},
        {"init on a server with several projects",
         [&] {
             Kez_Command_Request add;
             add.type = Kez_Command_Type::PROJECT_ADD;
             add.data.project_add.project.name = "beta";
             ASSERT_EQ(call(std::move(add)), Error::NONE);
         },
         &second, {"init", "-email", "ada@example.com", "-host", host}, 0, Stream::ERR,
         "switch-branch -project <project> -branch <branch>"},
        {"a get there before a branch is chosen", {}, &second, {"get-latest"}, 1, Stream::ERR,
         "switch-branch -project <project> -branch <branch>", "No workspace in current working folder"},
        {"changes with the server down", [&] { server_.stop(); }, &ada_, {"changes"}, 1, Stream::ERR,
         "Error: Couldn't connect to server", cli_filled_usage("changes")},
        {"commit with the server down", {}, &ada_, {"commit", "-ws_cl", "0", "-message", "x"}, 1, Stream::ERR,
         "Error: Couldn't connect to server", cli_filled_usage("commit")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        if (HasFatalFailure()) return;
        const Cli_Run run = c.who->kez(c.args, 60);
        EXPECT_EQ(run.status, c.status) << run.output;
        const std::string &holds = c.stream == Stream::OUT ? run.out : run.err;
        const std::string &other = c.stream == Stream::OUT ? run.err : run.out;
        EXPECT_NE(holds.find(c.text), std::string::npos) << c.text << "\n--- both streams:\n" << run.output;
        EXPECT_EQ(other.find(c.text), std::string::npos) << c.text << "\n--- both streams:\n" << run.output;
        if (!c.never.empty()) {
            EXPECT_EQ(run.output.find(c.never), std::string::npos) << run.output;
        }
        if (c.after) c.after();
    }
}

// A commit the server acknowledged did its job, whatever becomes of the sync that follows it: with the server stopped
// as it tells the others of the commit and killed once the client has printed the acknowledgement, the client's
// follow-up sync is cut off and the command still ends 0 (the lost sync a warning). A round whose acknowledgement did
// not get out before the stop, or whose sync was done before it, is run again with the next edit.
TEST_F(Exit_Status_E2e, ACommitTheServerAcknowledgedEndsZeroWhenItsFollowUpSyncIsCutOff) {
    const std::string readme = ada_.root() + "readme.txt";
    bool cut_off = false;
    for (int round = 1; round <= 8 && !cut_off; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            // The last round's commit may have been lost with its answer: a plain re-run settles it, so that this
            // round's edit makes a changelist of its own.
            const Cli_Run settled = ada_.kez({"commit", "-ws_cl", "0", "-message", "settle"}, 60);
            ASSERT_EQ(settled.status, 0) << settled.output;
        }
        write_file(readme, "edit " + std::to_string(round) + "\n");
        ada_client_->current_changelist({1, 1, 0});
        const size_t told = ada_client_->received(Kez_Notification_Type::CL_COMMITTED).size();
        Cli_Background commit({"commit", "-ws_cl", "0", "-message", "round " + std::to_string(round)}, ada_.root(),
                              ada_.home());
        ASSERT_TRUE(commit.started());
        const bool committed = ada_client_->pump_until(
            [&] { return ada_client_->received(Kez_Notification_Type::CL_COMMITTED).size() > told; }, 60);
        ASSERT_TRUE(committed) << commit.output();
        kill(server_.pid(), SIGSTOP);
        const bool acknowledged = wait_until(
            [&] { return commit.output().find("Committed changelist") != std::string::npos; }, 10);
        kill(server_.pid(), SIGKILL);
        const int status = commit.wait(60);
        const std::string output = commit.output();
        if (acknowledged && output.find("Disconnected") != std::string::npos) {
            cut_off = true;
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("Disconnected from server after the commit landed"), std::string::npos) << output;
        }
        ASSERT_TRUE(server_.start()) << server_.console();
        content_.reset();
        transport_.reset();
        ada_client_ = login("ada@example.com");
        ASSERT_TRUE(ada_client_);
        transport_ = std::make_unique<Protocol_Content_Transport>(*ada_client_);
        content_ = std::make_unique<Content_Client>(*transport_);
    }
    EXPECT_TRUE(cut_off) << "no round cut the follow-up sync off";
    // The commit landed once: its plain re-run finds nothing left to commit.
    const Cli_Run again = ada_.kez({"commit", "-ws_cl", "0", "-message", "again"}, 60);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(again.has("Nothing to commit")) << again.output;
    EXPECT_FALSE(again.has("Committed changelist")) << again.output;
}

// A hostile or broken server cannot keep a command running: an admin-log answer that promises more than ever comes,
// and a server that announces a change of its admin log before every answer, each end the command with an ERROR
// naming the server's answer and status 1.
TEST(Exit_Status_Hostile_E2e, ASyncThatStopsMakingProgressEndsWithAnError) {
    struct Hostile_Row {
        const char *what;
        Hostile_Answer answer;
        bool announce_changes;
        const char *error;
    };
    const Hostile_Row rows[] = {
        {"an admin log count of 2^62 with the real actions",
         [](Kez_Command_Response &response) {
             if (response.type != Kez_Command_Type::ADMIN_LOG_SYNC) return;
             hostile_one_project_log(response.data.admin_log_sync);
             response.data.admin_log_sync.server_actions_count = int64_t{1} << 62;
         },
         false, "admin log count 4611686018427387904"},
        {"ADMIN_LOG_CHANGED before every answer", [](Kez_Command_Response &) {}, true, "ADMIN_LOG_CHANGED"},
    };
    for (const Hostile_Row &row : rows) {
        SCOPED_TRACE(row.what);
        Hostile_Server server;
        ASSERT_TRUE(server.ready());
        if (row.announce_changes) {
            Kez_Notification changed;
            changed.type = Kez_Notification_Type::ADMIN_LOG_CHANGED;
            changed.data.admin_log_changed.user_id = 1;
            server.notify_before_each_answer(changed);
        }
        Cli_Workspace workspace;
        // A page that does not come within 3 s is given up on (60 s without the test's limits).
        Cli_Background run({"init-bot", "-token", kez_bot_token_tprint(0x1234'5678'9abc'def0), "-host",
                            "127.0.0.1:" + server.port()},
                           workspace.root(), workspace.home(), {std::string(KEZ_TEST_CONNECT_LIMITS_VARIABLE) + "=3,1,1"});
        ASSERT_TRUE(run.started());
        server.serve(row.answer);
        const int status = run.wait(20);
        const std::string output = run.output();
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(row.error), std::string::npos) << output;
    }
}

} // namespace
