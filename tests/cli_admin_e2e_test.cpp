// The administration and query commands as an administrator runs them: the real kez-cli in workspaces of a real
// server. The first user, ada, sets her workspace up on a terminal (tests/tools/client_driver) and becomes the
// administrator; the protocol test client, logged in as ada, commits changelists and gives the project what no
// command gives it (a build flag, a tag with a line break).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "Runtime/Ascii.h"
#include "content_e2e_support.h"
#include "pty_session.h"
#include "server_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

namespace {

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
// One password for both ada and bob, so login() needs only an email. It has to meet the
// 8-character minimum that the prompt states.
const std::string PASSWORD = "kez-admin-e2e-password";

// What a kez-cli run printed (standard output and error together) and its exit status (-1: killed after the time).
struct Cli_Run {
    // An ordinary exit gives the program's own code, 126 if the child couldn't enter the
    // workspace, or 127 if the binary couldn't be started. A run ended by a signal of its own
    // gives 128 plus the signal number, so SIGSEGV (11) reads as 139.
    int status = -1;
    std::string output;
    bool has(const std::string &text) const { return output.find(text) != std::string::npos; }
    // npos when the text is absent, and npos is larger than any real position. An order check such
    // as EXPECT_LT(at(a), at(b)) therefore passes when only b is missing, so the tests check that
    // both texts are present first.
    size_t at(const std::string &text) const { return output.find(text); }
};

// A workspace folder and the HOME its commands run with.
class Workspace {
public:
    Workspace() {
        fs::create_directories(home_);
        fs::create_directories(root_);
    }
    const std::string &root() const { return root_; }
    std::vector<std::string> env() const { return {"HOME=" + home_}; }

    // The first run of `email` on a terminal: the password typed, and confirmed for a new one. The output.
    std::string set_up(int port, const std::string &email) {
        // The checks here are EXPECT and not ASSERT because a function that returns a value can't
        // use gtest's fatal assertions. The output comes back even after a failure, so the caller
        // can search or print it.
        Pty_Session pty;
        EXPECT_TRUE(pty.start(DRIVER, {root_, "setup", "-email", email, "-host", "127.0.0.1:" + std::to_string(port)},
                              root_, env()));
        type_password(pty);
        EXPECT_EQ(pty.wait_exit(180), 0) << pty.output();
        return pty.output();
    }
    // Fits a password that is being set, since both prompts are required. The second wait is given
    // the position of the first prompt, and the carriage return is what the Enter key sends on a
    // terminal.
    static void type_password(Pty_Session &pty) {
        const size_t asked = pty.wait_for("Password (min 8 characters):");
        EXPECT_NE(asked, std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
        EXPECT_NE(pty.wait_for("Confirm Password:", asked), std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
    }

    // kez-cli with `args` in the workspace, stopped by its pid after `seconds`.
    Cli_Run kez(const std::vector<std::string> &args, double seconds = 120) const {
        // Lies beside ws/ and not inside it, so the captured output never appears as a file of the
        // workspace under test. Each run of this workspace reuses the path, so runs must not
        // overlap.
        const std::string out_path = dir_.path() + "out.txt";
        std::vector<std::string> all = {KEZ_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        const std::string home = "HOME=" + home_;
        // The client is left in place as the process ends, and its file table lies in a mapped range that the leak
        // checker of the sanitized build does not scan: what that table holds would be reported as lost.
        const std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
        // The arguments go straight to execv with no shell between, so quotes, spaces and
        // backslashes reach kez-cli exactly as the test wrote them. The build flag cases depend on
        // this for their backslash-n and quote characters.
        const pid_t pid = fork();
        if (pid == 0) {
            // Holds pointers into the strings of `all`, which must not change from here to the
            // execv. The closing null pointer is how execv finds the end of the list.
            std::vector<char *> argv;
            for (std::string &arg : all) argv.push_back(arg.data());
            argv.push_back(nullptr);
            // O_TRUNC empties what the previous run left, so a text found in the output was
            // printed by this run.
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A command that reads standard input gets end of file at once instead of waiting on
            // the terminal of whoever runs the tests. Commands that need a typed password go
            // through Pty_Session instead.
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            // Both descriptors come from one open file and share its offset, so error text is
            // written after standard output and doesn't overwrite it.
            dup2(out, 2);
            // Relative names given to a command, such as list.txt for -output, resolve against the
            // workspace folder because of this. _exit leaves without running the exit handlers or
            // flushing the buffers that the child inherited from the test program.
            if (chdir(root_.c_str()) != 0) _exit(126);
            // putenv keeps the pointer and makes no copy, so both strings are built before the
            // fork and stay alive until execv hands the environment on. The changes are made in
            // the child only, and the test process keeps its own HOME.
            putenv(const_cast<char *>(home.c_str()));
            putenv(const_cast<char *>(no_leak_check.c_str()));
            execv(all[0].c_str(), argv.data());
            _exit(127);
        }
        Cli_Run run;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs and its pid once it has ended. That
        // successful call also fills in `status` and reaps the child, so the branch for an ended
        // run must not wait again.
        const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is gone, which leaves no zombie and means that nothing
            // more is written to the file before it is read. run.status keeps its -1.
            waitpid(pid, &status, 0);
        } else {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Read for a killed run too, so a failure message shows how far the command got.
        run.output = read_file(out_path);
        return run;
    }

private:
    // Must stay the first member: home_ and root_ are built from its path, and members are
    // initialised in the order of their declaration.
    Temp_Dir dir_;
    std::string home_ = dir_.path() + "home";
    // Ends with a slash because tests append file names directly, as in root() + "list.txt".
    std::string root_ = dir_.path() + "ws/";
};

// A real server whose first user, ada, has set her workspace up, and ada on the protocol test client.
class Admin_E2e : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of the steps matters. The server has to run before its port can be used, ada
        // has to be the first to sign up to become administrator, and her terminal run sets the
        // password that login() then uses. Each step is an ASSERT, since a fatal failure in SetUp
        // keeps the test body from running with null clients.
        ASSERT_TRUE(server_.start()) << server_.console();
        const std::string output = ada_.set_up(server_.port(), "ada@example.com");
        ASSERT_NE(output.find("Switched branch. Current branch alpha:dev"), std::string::npos) << output;
        ada_client_ = login("ada@example.com");
        ASSERT_TRUE(ada_client_);
        transport_ = std::make_unique<Protocol_Content_Transport>(*ada_client_);
        content_ = std::make_unique<Content_Client>(*transport_);
    }

    // A protocol client logged in as a user whose password is PASSWORD, or null.
    std::unique_ptr<Protocol_Client> login(const std::string &email) {
        // The user must have set the password on a terminal first, because nothing here creates
        // one. Null covers both a failed connection and a refused login, so callers assert on the
        // pointer before using it.
        auto client = std::make_unique<Protocol_Client>();
        client->set_password(kez_client_hash_password(PASSWORD));
        if (!client->connect(server_.port(), server_.folder() + "ssl_certificate.pem")) return nullptr;
        if (client->login(email) != Error::NONE) return nullptr;
        return client;
    }
    Kez_Command_Error call(Kez_Command_Request request) {
        // A call can yield several responses, and the error of the last one is taken as the
        // outcome.
        return Protocol_Client::last(ada_client_->call(std::move(request))).error;
    }

    // Shelves the files on dev and, unless `commit` is false, commits them; the changelist's id.
    uint32_t change(const std::vector<Content_File> &files, const std::string &comment, bool commit = true) {
        // States the changelist the new work is based on: project 1, branch 1, and the last commit
        // made through this helper. Without the update, a second change would still claim to start
        // from the older one.
        ada_client_->current_changelist({1, 1, head_});
        Content_Shelve_Options options;
        options.comment = comment;
        const Content_Client::Shelved shelved = content_->shelve(1, 1, 0, files, options);
        EXPECT_EQ(shelved.error, Error::NONE) << comment;
        // Returns before head_ moves, so a shelved changelist never becomes the base of a later
        // one. In make_history head_ goes 0, 1, 2 and stays 2 after changelist 3 is shelved.
        if (!commit) return shelved.cl_id;
        const Kez_Command_Response committed = content_->commit(1, 1, shelved.cl_id, shelved.cl_revision);
        EXPECT_EQ(committed.error, Error::NONE) << comment;
        head_ = committed.data.commit.cl_id;
        return head_;
    }
    // Commits 1 and 2 (readme.txt added, then changed with docs/a.txt), and shelves 3 without committing it.
    void make_history() {
        // The ids are asserted because the tests name 1, 2 and 3 literally in their commands and
        // expected texts. The second change to readme.txt is marked MOD since changelist 1 already
        // added it.
        ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("first"))}, "first"), 1u);
        ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("second version"), Kez_Asset_Change_Type::MOD),
                          file_of("docs/a.txt", bytes_of_text("a"))},
                         "second"),
                  2u);
        ASSERT_EQ(change({file_of("docs/b.txt", bytes_of_text("b"))}, "shelved", false), 3u);
    }

    Client_App client_app_;
    Server_Process server_;
    Workspace ada_;
    // Members are destroyed from the last to the first. content_ was built on *transport_ and
    // transport_ on *ada_client_, so this order removes each user before what it uses, and all
    // three before the server.
    std::unique_ptr<Protocol_Client> ada_client_;
    std::unique_ptr<Protocol_Content_Transport> transport_;
    std::unique_ptr<Content_Client> content_;
    uint32_t head_ = 0;
};

// Also used for commands that report a problem, since those tests expect exit status 0 with the
// message in the text. Each entry is searched for as a substring and in no particular order; a
// "\n" at its end pins the end of the printed line.
void expect_lines(const Cli_Run &run, const std::vector<std::string> &lines) {
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string &line : lines) EXPECT_TRUE(run.has(line)) << line << "\n---\n" << run.output;
}

} // namespace

TEST_F(Admin_E2e, AnAdministratorManagesUsers) {
    // With no -username and no -role, the user gets the part of the email before the @ and the
    // Normal role. The id is 2 because ada already holds 1.
    expect_lines(ada_.kez({"user-add", "-email", "bob@example.com"}), {"Added [user:2] = {bob@example.com, bob, Normal}"});
    expect_lines(ada_.kez({"user-add", "-email", "carol@example.com", "-username", "cz", "-role", "manager"}),
                 {"Added [user:3] = {carol@example.com, cz, Manager}"});
    const Cli_Run users = ada_.kez({"user-list"});
    expect_lines(users, {"Users: 3\n", "ada@example.com, ada, Admin", "bob@example.com, bob, Normal",
                         "carol@example.com, cz, Manager"});
    // Cuts off what was printed before the listing, so only the listing is searched for secrets.
    // If the heading is missing, min turns npos into the output's size and substr gives an empty
    // string instead of throwing.
    const std::string listing = users.output.substr(std::min(users.at("Users: 3"), users.output.size()));
    for (const char *secret : {"hash", "token", "password", "vault"}) {
        EXPECT_EQ(ascii_lower(listing).find(secret), std::string::npos) << listing;
    }
    expect_lines(ada_.kez({"project-list"}), {"Projects: 1\n", "  Id: 1 | Name: alpha | State: ACTIVE\n"});

    // bob's first run sets his password; as a Normal user his user-add sends nothing, and the server refuses the
    // same request from him.
    Workspace bob;
    bob.set_up(server_.port(), "bob@example.com");
    // Taken after bob's first run, which sets his password. The comparison at the end then spans
    // only the two attempts to add eve and the login between them.
    const std::string users_before = read_file(server_.folder() + "user.db");
    const Cli_Run refused = bob.kez({"user-add", "-email", "eve@example.com"});
    // The refusal doesn't show in the exit status, which is still 0, so the missing "Added" is
    // what tells it from a success.
    EXPECT_EQ(refused.status, 0) << refused.output;
    EXPECT_FALSE(refused.has("Added")) << refused.output;
    std::unique_ptr<Protocol_Client> bob_client = login("bob@example.com");
    ASSERT_TRUE(bob_client);
    Kez_Command_Request add = protocol_request(Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "eve@example.com", "eve", 0};
    EXPECT_EQ(Protocol_Client::last(bob_client->call(std::move(add))).error, Error::INSUFICIENT_PERMISSIONS_MANAGER);
    EXPECT_EQ(read_file(server_.folder() + "user.db"), users_before);

    expect_lines(ada_.kez({"user-edit", "-user", "bob", "-new_role", "MANAGER"}),
                 {"Edited user to [user:2] = {bob@example.com, bob, Manager}"});
    const Cli_Run unchanged = ada_.kez({"user-edit", "-user", "bob"});
    expect_lines(unchanged,
                 {"No changes detected for user bob, remaining as it was: [user:2] = {bob@example.com, bob, Manager}"});
    EXPECT_FALSE(unchanged.has("Edited user")) << unchanged.output;
    expect_lines(ada_.kez({"user-edit", "-user", "nobody"}), {"There's no user with email or username nobody"});

    // One valid name mixed with an unknown id and an unknown name: the bad entries are reported
    // and skipped, and bob is still reset.
    const Cli_Run reset = ada_.kez({"user-reset-password", "bob", "7", "nobody"});
    expect_lines(reset, {"There is no user with id 7, ignoring",
                         "There is no user with username or email nobody, ignoring", "Reset password for [user:2]"});
    // bob's next command asks him for a new password, confirmed.
    Pty_Session pty;
    // Runs kez-cli itself on a terminal, since kez() gives its commands /dev/null as input and
    // couldn't answer the prompts. The command has to carry on after the new password and print
    // its listing.
    ASSERT_TRUE(pty.start(KEZ_CLI_PATH, {"project-list"}, bob.root(), bob.env()));
    Workspace::type_password(pty);
    EXPECT_EQ(pty.wait_exit(180), 0) << pty.output();
    EXPECT_NE(pty.output().find("Projects: 1"), std::string::npos) << pty.output();
}

TEST_F(Admin_E2e, BranchesTagsAndBuildFlags) {
    make_history();
    Kez_Command_Request edit = protocol_request(Type::PROJECT_EDIT);
    edit.data.project_edit.project = {1, Kez_Project_State::ACTIVE, "alpha", 0, {{"CI", "gear", 1, false, false}}};
    ASSERT_EQ(call(std::move(edit)), Error::NONE);
    // A tag name that would start a line of its own in the listing never gets stored.
    Kez_Command_Request forged = protocol_request(Type::TAG_ADD);
    forged.data.tag_add = {1, 2, "a\nb", false};
    ASSERT_EQ(call(std::move(forged)), Error::TAG_INVALID_NAME);

    const Cli_Run added = ada_.kez({"branch-add", "-project", "alpha", "-name", "feature", "-cl", "1"});
    expect_lines(added, {"Finished syncing project alpha", "Branch feature created from {dev:1}"});
    EXPECT_LT(added.at("Finished syncing project alpha"), added.at("Branch feature created")) << added.output;
    expect_lines(ada_.kez({"branch-list", "-project", "alpha"}),
                 {"Branches: 2\n", "  Id: 1 | Name: dev | State: ACTIVE\n", "  Id: 2 | Name: feature | State: ACTIVE\n"});
    const Cli_Run nope = ada_.kez({"branch-list", "-project", "nope"});
    expect_lines(nope, {"No project with name nope", "Couldn't find project with id or name 'nope'"});
    // Only changelists 1 to 3 exist here. The refused branch takes no id, which the branch id
    // checked at the end of this test relies on.
    expect_lines(ada_.kez({"branch-add", "-project", "alpha", "-name", "f2", "-cl", "9"}), {"No changelist with id 9"});

    expect_lines(ada_.kez({"tag-add", "-name", "v1", "-cl", "1"}), {"Tag v1 added to 1"});
    const Cli_Run tags = ada_.kez({"tag-list"});
    expect_lines(tags, {"Tags: 1\n", "  v1 [cl:1]\n"});
    expect_lines(ada_.kez({"tag-list", "-cl", "1"}), {"Changelist 1 has 1 tags: v1\n"});
    expect_lines(ada_.kez({"tag-list", "-cl", "9"}), {"Changlist 9 does not exist or doesn't have any tags"});
    // The tag steps build on each other. v1 starts on changelist 1 and moves to 2, the print finds
    // it as "V1" and shows 2, and the removal names 2 again.
    expect_lines(ada_.kez({"tag-add", "-name", "v1", "-cl", "2", "-allow_move", "true"}),
                 {"Tag v1 added to 2 (moved from 1)"});
    expect_lines(ada_.kez({"print", "-cl", "V1"}), {"Changelist: 2"});
    // Changelist 3 exists but is only shelved, so the message differs from the one for a
    // changelist that doesn't exist. With no -cl at all, the next command reports changelist 0.
    expect_lines(ada_.kez({"tag-add", "-name", "v2", "-cl", "3"}), {"Cannot add tag 'v2', the [cl:3] is not committed"});
    expect_lines(ada_.kez({"tag-add", "-name", "v2"}), {"Cannot add tag 'v2', the [cl:0] does not exist"});
    expect_lines(ada_.kez({"tag-remove", "-name", "v1"}), {"Tag v1 removed from 2"});
    const Cli_Run no_project = ada_.kez({"tag-remove", "-name", "v1", "-project", "nope"});
    expect_lines(no_project, {"No project with name nope", "Cannot add tag 'v1', the project 'nope' does not exist"});
    EXPECT_LT(no_project.at("No project with name nope"), no_project.at("Cannot add tag")) << no_project.output;

    struct Flag_Case {
        std::vector<std::string> set;  // a set-build-flag run first, when not empty
        std::vector<std::string> get;
        std::string printed;
    };
    // The rows run in order against one server, so a row sees what earlier ones stored. The third
    // stores "kept" with state fail; the fourth changes only the state to running and still reads
    // "kept". In the first, the backslash and n of -data come back as a line break, and "ci" finds
    // the flag stored as CI. Changelist 2 never had the flag set and reads none.
    const Flag_Case flags[] = {
        {{"-cl", "1", "-flag", "ci", "-state", "ok", "-data", "line1\\nline2"}, {"-cl", "1", "-flag", "CI"},
         "CI (ok)\nline1\nline2\n"},
        {{"-cl", "1", "-flag", "ci", "-state", "OK", "-data", "\"\""}, {"-cl", "1", "-flag", "ci"}, "CI (ok)\n"},
        {{"-cl", "1", "-flag", "ci", "-state", "fail", "-data", "kept"}, {}, ""},
        {{"-cl", "1", "-flag", "ci", "-state", "running"}, {"-cl", "1", "-flag", "ci"}, "CI (running)\nkept\n"},
        {{}, {"-cl", "2", "-flag", "ci"}, "CI (none)\n"},
        {{"-cl", "1", "-flag", "nope", "-state", "ok"}, {}, ""},
        {{}, {"-cl", "v9", "-flag", "CI"},
         "Cannot get build flag CI for changelist v9 in project alpha, the changelist does not exist"},
    };
    for (const Flag_Case &c : flags) {
        if (!c.set.empty()) {
            std::vector<std::string> args = {"set-build-flag"};
            args.insert(args.end(), c.set.begin(), c.set.end());
            const Cli_Run set = ada_.kez(args);
            EXPECT_EQ(set.status, 0) << set.output;
            // Index 3 is the flag's name, because each non-empty set list starts with -cl, an id,
            // -flag and the name. A new row has to keep that order.
            if (c.set[3] == "nope") {
                EXPECT_TRUE(set.has("Cannot change build flag nope, it does not exist in project alpha")) << set.output;
            }
        }
        if (c.get.empty()) continue;
        std::vector<std::string> args = {"get-build-flag"};
        args.insert(args.end(), c.get.begin(), c.get.end());
        expect_lines(ada_.kez(args), {c.printed});
    }

    // The automatic switch leaves the workspace on the new branch.
    expect_lines(ada_.kez({"branch-add", "-project", "alpha", "-name", "f3", "-cl", "2", "-auto_switch", "true"}),
                 {"Branch f3 created from {dev:2}"});
    // The id follows from the branches made so far: dev is 1, feature is 2, f2 was refused, and f3
    // is 3.
    EXPECT_NE(read_file(ada_.root() + ".kez/workspace.cfg").find("branch_id = 3"), std::string::npos)
        << read_file(ada_.root() + ".kez/workspace.cfg");
}

TEST_F(Admin_E2e, StatisticsChangelistListAndPrints) {
    make_history();
    const Cli_Run stats = ada_.kez({"get-server-stats"});
    // The process id is compared with that of the server this test started, which ties the
    // statistics to that server.
    expect_lines(stats, {"Server Stats:\n  Up time: ", "  Process Id: " + std::to_string(server_.pid()) + "\n",
                         "  Users: ", "  Connections: ", "  Storage: ", "Project alpha: "});

    // Two changelists and not three, because the shelved one isn't listed. The checks below also
    // fix the order, oldest first, and leave the text between the user and the comment open.
    const Cli_Run listed = ada_.kez({"cl-list", "-project", "alpha", "-output", "list.txt"});
    expect_lines(listed, {"Wrote 2 changelists to 'list.txt'"});
    const std::string list = read_file(ada_.root() + "list.txt");
    EXPECT_TRUE(list.starts_with("1 [user:1] ")) << list;
    EXPECT_NE(list.find(" first\n2 [user:1] "), std::string::npos) << list;
    EXPECT_TRUE(list.ends_with(" second\n")) << list;
    // The project is given by its id here and by its name above, and both are accepted. In this
    // format a line holds only the changelist's comment.
    expect_lines(ada_.kez({"cl-list", "-project", "1", "-output", "git.txt", "-git_format", "true", "-from_cl", "0"}),
                 {"Wrote 2 changelists to 'git.txt'"});
    EXPECT_EQ(read_file(ada_.root() + "git.txt"), "first\nsecond\n");
    expect_lines(ada_.kez({"cl-list", "-project", "alpha", "-output", "one.txt", "-limit", "1"}),
                 {"Wrote 1 changelist to 'one.txt'"});
    expect_lines(ada_.kez({"cl-list", "-project", "alpha", "-output", "nodir/list.txt"}),
                 {"Couldn't open output file 'nodir/list.txt', aborting"});

    expect_lines(ada_.kez({"print", "-cl", "1"}), {"Changelist: 1", "Comment: ", "first"});
    expect_lines(ada_.kez({"print", "-cl", "nope"}), {"Cannot print nope, it is not a valid changelist id nor tag name."});
    expect_lines(ada_.kez({"print", "-user", "1"}), {"User 1:\nUsername: ada\nEmail: ada@example.com\nRole: Admin\n----\n"});
    expect_lines(ada_.kez({"print", "-user", "99"}),
                 {"There is no user with id 99. The valid user ids are in the range [1,1]"});
    expect_lines(ada_.kez({"print", "-user", "4294967295"}), {"User 4294967295:\n"});
    // One asset block whichever way the asset is named; the workspace never got a changelist.
    std::string block;
    // The id must come last, because it is read out of the block that the first pass stored. The
    // second form is an absolute path in capitals, so path lookup has to ignore case and accept
    // the workspace prefix.
    for (const std::string &asset : {std::string("readme.txt"), ada_.root() + "README.TXT", std::string("__id__")}) {
        std::string named = asset;
        // The 6 skips "Asset " and the length runs up to the colon. In "Asset 12:" the colon is at
        // position 8, so two characters are taken, "12".
        if (asset == "__id__") named = block.substr(6, block.find(':') - 6);  // "Asset <id>:"
        const Cli_Run printed = ada_.kez({"print", "-asset", named});
        const size_t start = printed.at("Asset ");
        ASSERT_NE(start, std::string::npos) << printed.output;
        // The 5 is the length of "----\n", so the closing line is part of the block. Text printed
        // before "Asset " is dropped, since it may differ between runs while the block must not.
        const std::string got = printed.output.substr(start, printed.output.find("----\n", start) + 5 - start);
        if (block.empty()) block = got;
        EXPECT_EQ(got, block) << named;
    }
    // The latest revision is changelist 2, where readme.txt was last changed.
    EXPECT_NE(block.find("Name: readme.txt\nRelative Path: readme.txt\nWorkspace Revision: none\nLatest    Revision: "
                         "cl = 2, size = "),
              std::string::npos)
        << block;
    expect_lines(ada_.kez({"print", "-asset", "17"}), {"There is no asset with id 17 in branch dev. The valid asset ids "
                                                       "are in the range [1,"});
    expect_lines(ada_.kez({"print", "-asset", "nothing.txt"}), {"There is no asset with path 'nothing.txt' in branch dev"});

    // Offline prints read the local copies: with the server stopped nothing tries to connect.
    server_.stop();
    for (const std::vector<std::string> &args : {std::vector<std::string>{"print", "-user", "1", "-offline", "true"},
                                                  std::vector<std::string>{"print", "-cl", "1", "-offline", "true"}}) {
        // A command still running after 60 seconds is killed and keeps status -1, so a hang on the
        // stopped server fails in expect_lines.
        const Cli_Run offline = ada_.kez(args, 60);
        expect_lines(offline, {args[1] == "-user" ? "User 1:\nUsername: ada" : "Changelist: 1"});
        EXPECT_FALSE(offline.has("Connecting")) << offline.output;
    }
}
