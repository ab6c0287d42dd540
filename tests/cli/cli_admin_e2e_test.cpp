// The administration and query commands as an administrator runs them: the real kez-cli in workspaces of a real
// server (cli_admin_support.h), with the protocol test client where no command exists (a build flag for the project,
// a tag name with a line break, a request of a user without the role for it).
#include <string>
#include <vector>

#include "Runtime/Ascii.h"
#include "cli_admin_support.h"

namespace {

// Runs administrator commands one after another against a live server and checks what they print,
// then confirms the effect by another route: a listing, a file in the server's or the workspace's
// folder, or a raw protocol request. The steps of a test build on each other, since users,
// branches and tags made by one command are named by id in the expected output of later ones.
// Inserting or moving a step can therefore change the ids and counts expected further down. The
// protocol client also reaches server checks that the command line would stop short of.
class Admin_E2e : public Admin_Server {};

} // namespace

TEST_F(Admin_E2e, AnAdministratorManagesUsers) {
    // Without -username and -role, the user name is the part before the @ and the role is Normal.
    // Ids follow the order of adding, after ada's 1, and later steps rely on bob being 2.
    expect_lines(ada_.kez({"user-add", "-email", "bob@example.com"}),
                 {"Added [user:2] = {bob@example.com, bob, Normal}"});
    expect_lines(ada_.kez({"user-add", "-email", "carol@example.com", "-username", "cz", "-role", "manager"}),
                 {"Added [user:3] = {carol@example.com, cz, Manager}"});
    const Cli_Run users = ada_.kez({"user-list"});
    expect_lines(users, {"Users: 3\n", "ada@example.com, ada, Admin", "bob@example.com, bob, Normal",
                         "carol@example.com, cz, Manager"});
    // Cut from the count line on, so that earlier output is not searched. The offset is clamped to
    // the output's size because substr throws beyond it; an offset past the end then gives an
    // empty listing and not an exception.
    const std::string listing = users.output.substr(std::min(users.at("Users: 3"), users.output.size()));
    for (const char *secret : {"hash", "token", "password", "vault"}) {
        EXPECT_EQ(ascii_lower(listing).find(secret), std::string::npos) << listing;
    }
    expect_lines(ada_.kez({"project-list"}), {"Projects: 1\n", "  Id: 1 | Name: alpha | State: ACTIVE\n"});

    // bob's first run sets his password; as a Normal user his user-add sends nothing and fails saying why, and the
    // server refuses the same request from him.
    Workspace bob;
    bob.set_up(server_.port(), "bob@example.com");
    // Taken after bob's first run, so that whatever setting his password stores is already in it.
    // The comparison further down then covers just the two refused attempts to add eve.
    const std::string users_before = read_file(server_.folder() + "user.db");
    const Cli_Run refused = bob.kez({"user-add", "-email", "eve@example.com"});
    expect_errors(refused, 1, {"Cannot add user eve@example.com: only a Manager or an Admin may do so (you are Normal)"});
    EXPECT_FALSE(refused.has("Added")) << refused.output;
    // For a Normal user kez-cli stops before sending, so the server's own check of the role is
    // reached by speaking the protocol directly.
    std::unique_ptr<Protocol_Client> bob_client = login("bob@example.com");
    ASSERT_TRUE(bob_client);
    Kez_Command_Request add = protocol_request(Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "eve@example.com", "eve", 0};
    EXPECT_EQ(Protocol_Client::last(bob_client->call(std::move(add))).error, Error::INSUFICIENT_PERMISSIONS_MANAGER);
    EXPECT_EQ(read_file(server_.folder() + "user.db"), users_before);

    // user-edit takes the role's name in capitals too, while user-add refuses Admin for its
    // capital letter.
    expect_lines(ada_.kez({"user-edit", "-user", "bob", "-new_role", "MANAGER"}),
                 {"Edited user to [user:2] = {bob@example.com, bob, Manager}"});
    const Cli_Run unchanged = ada_.kez({"user-edit", "-user", "bob"});
    expect_lines(unchanged,
                 {"No changes detected for user bob, remaining as it was: [user:2] = {bob@example.com, bob, Manager}"});
    EXPECT_FALSE(unchanged.has("Edited user")) << unchanged.output;
    expect_errors(ada_.kez({"user-edit", "-user", "nobody"}), 1, {"There's no user with email or username nobody"});

    // The arguments are handled one by one: 7 is taken as an id, the others as a user name or
    // e-mail, and those that match nobody are skipped without stopping bob's reset.
    const Cli_Run reset = ada_.kez({"user-reset-password", "bob", "7", "nobody"});
    expect_lines(reset, {"There is no user with id 7, ignoring",
                         "There is no user with username or email nobody, ignoring", "Reset password for [user:2]"});
    // bob's next command asks him for a new password, confirmed.
    Pty_Session pty;
    // The password is typed at a prompt, hence the session on a pseudo-terminal. The exit is
    // awaited before the output is searched, so that the project count printed after the prompt is
    // there.
    ASSERT_TRUE(pty.start(KEZ_CLI_PATH, {"project-list"}, bob.root(), bob.env()));
    Workspace::type_password(pty);
    EXPECT_EQ(pty.wait_exit(180), 0) << pty.output();
    EXPECT_NE(pty.output().find("Projects: 1"), std::string::npos) << pty.output();
}

TEST_F(Admin_E2e, BranchesTagsAndBuildFlags) {
    make_history();
    Kez_Command_Request edit = protocol_request(Type::PROJECT_EDIT);
    // The flag has to be defined in the project before a changelist can carry a state for it. It
    // is spelled CI here, and later output shows that spelling even where the commands say ci.
    edit.data.project_edit.project = {1, Kez_Project_State::ACTIVE, "alpha", 0, {{"CI", "gear", 1, false, false}}};
    ASSERT_EQ(call(std::move(edit)), Error::NONE);
    // A tag name that would start a line of its own in the listing never gets stored.
    Kez_Command_Request forged = protocol_request(Type::TAG_ADD);
    forged.data.tag_add = {1, 2, "a\nb", false};
    ASSERT_EQ(call(std::move(forged)), Error::TAG_INVALID_NAME);

    // On a terminal, where the progress line and the result are in one stream, so their order is the program's.
    const Cli_Run added = ada_.kez_on_terminal({"branch-add", "-project", "alpha", "-name", "feature", "-cl", "1"}, {});
    expect_lines(added, {"Finished syncing project alpha", "Branch feature created from {dev:1}"});
    EXPECT_LT(added.at("Finished syncing project alpha"), added.at("Branch feature created")) << added.output;
    expect_lines(ada_.kez({"branch-list", "-project", "alpha"}),
                 {"Branches: 2\n", "  Id: 1 | Name: dev | State: ACTIVE\n",
                  "  Id: 2 | Name: feature | State: ACTIVE\n"});
    const Cli_Run nope = ada_.kez({"branch-list", "-project", "nope"});
    expect_errors(nope, 1, {"No project with name nope", "Couldn't find project with id or name 'nope'"});
    expect_errors(ada_.kez({"branch-add", "-project", "alpha", "-name", "f2", "-cl", "9"}), 1,
                  {"No changelist with id 9"});

    expect_lines(ada_.kez({"tag-add", "-name", "v1", "-cl", "1"}), {"Tag v1 added to 1"});
    const Cli_Run tags = ada_.kez({"tag-list"});
    expect_lines(tags, {"Tags: 1\n", "  v1 [cl:1]\n"});
    expect_lines(ada_.kez({"tag-list", "-cl", "1"}), {"Changelist 1 has 1 tags: v1\n"});
    expect_lines(ada_.kez({"tag-list", "-cl", "9"}), {"Changlist 9 does not exist or doesn't have any tags"});
    expect_lines(ada_.kez({"tag-add", "-name", "v1", "-cl", "2", "-allow_move", "true"}),
                 {"Tag v1 added to 2 (moved from 1)"});
    // Changelist 2 added its file with the folder it lies in, so the print names both by their true paths.
    const Cli_Run printed_v1 = ada_.kez({"print", "-cl", "V1"});
    // Asked for as V1, so tag names are found whatever their case; after the move above the tag
    // stands for changelist 2.
    expect_lines(printed_v1, {"Changelist: 2", "+ docs/a.txt\n", "+ docs/\n"});
    expect_errors(ada_.kez({"tag-add", "-name", "v2", "-cl", "3"}), 1,
                  {"Cannot add tag 'v2', the [cl:3] is not committed"});
    // With no -cl the command goes on with changelist 0, so it is refused because that changelist
    // does not exist, whereas changelist 3 above is refused for not being committed.
    expect_errors(ada_.kez({"tag-add", "-name", "v2"}), 1, {"Cannot add tag 'v2', the [cl:0] does not exist"});
    expect_lines(ada_.kez({"tag-remove", "-name", "v1"}), {"Tag v1 removed from 2"});
    const Cli_Run no_project = ada_.kez({"tag-remove", "-name", "v1", "-project", "nope"});
    expect_errors(no_project, 1,
                  {"No project with name nope", "Cannot add tag 'v1', the project 'nope' does not exist"});
    EXPECT_LT(no_project.at("No project with name nope"), no_project.at("Cannot add tag")) << no_project.output;

    struct Flag_Case {
        std::vector<std::string> set;  // a set-build-flag run first, when not empty
        std::vector<std::string> get;
        std::string printed;
    };
    // The rows run in order against the same flag, so moving one changes what the next should see.
    // A backslash and n typed in -data become a line break, a pair of quotes empties the data, and
    // leaving -data out keeps it: the fourth row prints the text set in the third. Changelist 2
    // was given no state and reads none.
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
    const std::string refused_get = "Cannot get build flag";
    for (const Flag_Case &c : flags) {
        if (!c.set.empty()) {
            std::vector<std::string> args = {"set-build-flag"};
            args.insert(args.end(), c.set.begin(), c.set.end());
            const Cli_Run set = ada_.kez(args);
            // Position 3 holds the flag's name, as each non-empty set list begins with -cl, its
            // value and -flag. A new row has to keep that order.
            if (c.set[3] == "nope")
                expect_errors(set, 1, {"Cannot change build flag nope, it does not exist in project alpha"});
            else
                EXPECT_EQ(set.status, 0) << set.output;
        }
        if (c.get.empty()) continue;
        std::vector<std::string> args = {"get-build-flag"};
        args.insert(args.end(), c.get.begin(), c.get.end());
        const Cli_Run got = ada_.kez(args);
        if (c.printed.starts_with(refused_get)) expect_errors(got, 1, {c.printed});
        else expect_lines(got, {c.printed});
    }

    // The automatic switch leaves the workspace on the new branch.
    expect_lines(ada_.kez({"branch-add", "-project", "alpha", "-name", "f3", "-cl", "2", "-auto_switch", "true"}),
                 {"Branch f3 created from {dev:2}"});
    EXPECT_NE(read_file(ada_.root() + ".kez/workspace.cfg").find("branch_id = 3"), std::string::npos)
        << read_file(ada_.root() + ".kez/workspace.cfg");
}

TEST_F(Admin_E2e, StatisticsChangelistListAndPrints) {
    make_history();
    const Cli_Run stats = ada_.kez({"get-server-stats"});
    // The process id is known in advance and ties the answer to this test's server; for the other
    // figures only the labels are checked.
    expect_lines(stats, {"Server Stats:\n  Up time: ", "  Process Id: " + std::to_string(server_.pid()) + "\n",
                         "  Users: ", "  Connections: ", "  Storage: ", "Project alpha: "});

    const Cli_Run listed = ada_.kez({"cl-list", "-project", "alpha", "-output", "list.txt"});
    expect_lines(listed, {"Wrote 2 changelists to 'list.txt'"});
    const std::string list = read_file(ada_.root() + "list.txt");
    // The text between the user and the comment is not fixed here, so the start, the joint and the
    // end are checked apart. The check of the joint also proves that no line stands between the
    // two changelists.
    EXPECT_TRUE(list.starts_with("1 [user:1] ")) << list;
    EXPECT_NE(list.find(" first\n2 [user:1] "), std::string::npos) << list;
    EXPECT_TRUE(list.ends_with(" second\n")) << list;
    expect_lines(ada_.kez({"cl-list", "-project", "1", "-output", "git.txt", "-git_format", "true", "-from_cl", "0"}),
                 {"Wrote 2 changelists to 'git.txt'"});
    EXPECT_EQ(read_file(ada_.root() + "git.txt"), "first\nsecond\n");
    expect_lines(ada_.kez({"cl-list", "-project", "alpha", "-output", "one.txt", "-limit", "1"}),
                 {"Wrote 1 changelist to 'one.txt'"});
    expect_errors(ada_.kez({"cl-list", "-project", "alpha", "-output", "nodir/list.txt"}), 1,
                  {"Couldn't open output file 'nodir/list.txt', aborting"});

    expect_lines(ada_.kez({"print", "-cl", "1"}), {"Changelist: 1", "Comment: ", "first"});
    expect_errors(ada_.kez({"print", "-cl", "nope"}), 1,
                  {"Cannot print nope, it is not a valid changelist id nor tag name."});
    expect_lines(ada_.kez({"print", "-user", "1"}),
                 {"User 1:\nUsername: ada\nEmail: ada@example.com\nRole: Admin\n----\n"});
    expect_errors(ada_.kez({"print", "-user", "99"}), 1,
                  {"There is no user with id 99. The valid user ids are in the range [1,1]"});
    expect_lines(ada_.kez({"print", "-user", "4294967295"}), {"User 4294967295:\n"});
    // One asset block whichever way the asset is named; the workspace never got a changelist.
    std::string block;
    // The id has to come last: it is not known beforehand and is cut out of the block an earlier
    // round printed. The second form is an absolute path with the file name in capitals, which
    // must lead to the same asset.
    for (const std::string &asset : {std::string("readme.txt"), ada_.root() + "README.TXT", std::string("__id__")}) {
        std::string named = asset;
        // The word Asset and its space take 6 characters: in a block starting with "Asset 12:" the
        // colon is at 8, so 8 - 6 = 2 digits are taken.
        if (asset == "__id__") named = block.substr(6, block.find(':') - 6);  // "Asset <id>:"
        // The block is the command's result, on standard output; progress lines on standard error may arrive between
        // its lines in the merged output.
        const Cli_Run printed = ada_.kez({"print", "-asset", named});
        const size_t start = printed.out.find("Asset ");
        ASSERT_NE(start, std::string::npos) << printed.output;
        // The block runs through its closing line of dashes, whose 5 characters include the line
        // break. The first round's block becomes the reference that the later rounds are compared
        // with.
        const std::string got = printed.out.substr(start, printed.out.find("----\n", start) + 5 - start);
        if (block.empty()) block = got;
        EXPECT_EQ(got, block) << named;
    }
    EXPECT_NE(block.find("Name: readme.txt\nRelative Path: readme.txt\nWorkspace Revision: none\nLatest    Revision: "
                         "cl = 2, size = "),
              std::string::npos)
        << block;
    // A number is taken as an asset id and other text as a path, so the two errors differ. The
    // upper end of the range is left open.
    expect_errors(ada_.kez({"print", "-asset", "17"}), 1,
                  {"There is no asset with id 17 in branch dev. The valid asset ids are in the range [1,"});
    expect_errors(ada_.kez({"print", "-asset", "nothing.txt"}), 1,
                  {"There is no asset with path 'nothing.txt' in branch dev"});

    // Offline prints read the local copies: with the server stopped nothing tries to connect.
    server_.stop();
    for (const std::vector<std::string> &args : {std::vector<std::string>{"print", "-user", "1", "-offline", "true"},
                                                  std::vector<std::string>{"print", "-cl", "1", "-offline", "true"}}) {
        const Cli_Run offline = ada_.kez(args, 60);
        expect_lines(offline, {args[1] == "-user" ? "User 1:\nUsername: ada" : "Changelist: 1"});
        EXPECT_FALSE(offline.has("Connecting")) << offline.output;
    }
}
