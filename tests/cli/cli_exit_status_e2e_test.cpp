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

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_admin_support.h"
#include "cli_harness.h"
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
         &fresh, {"get", "-cl", "1"}, 1, "Error: No workspace in current working folder."},
        {"a folder that is no workspace", {}, &empty, {"changes"}, 1, "Error: Couldn't connect to server"},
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

} // namespace
