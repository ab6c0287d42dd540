// The lock, unlock, lock-list and diff commands end to end: the real `kez-cli server`, workspaces set up on a
// terminal by their users (ada, the first user, is the administrator), files committed through the protocol test
// client and brought into the workspaces by the client's own get, and every command a real `kez-cli` process stopped
// by its pid.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Branch.h"
#include "Kez_Lock.h"
#include "ada_client_fixture.h"

namespace {

void put_file(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, text);
}

std::string upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

class Cli_Locks_E2e : public Admin_Server {
protected:
    void get(const Workspace &workspace) { get_with_driver(workspace); }
    void commit(const Workspace &workspace, const std::string &message, bool expect_committed) {
        const Cli_Run run = run_driver(workspace, {"commit", "-message", message});
        EXPECT_EQ(run.status, expect_committed ? 0 : 1) << run.output;
        EXPECT_EQ(run.has("Committed changelist"), expect_committed) << run.output;
    }
    void add_user(const std::string &email, const std::string &username) {
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, username, 0};
        ASSERT_EQ(call(std::move(add)), Error::NONE);
    }
    // The owner of an asset's lock as the server stores it; 0 when there is none.
    uint32_t stored_owner(uint32_t asset_id) {
        Kez_Branch branch;
        kez_branch_load_locks(branch, server_.folder() + "1/1/");
        const Kez_Lock *lock = kez_branch_get_lock(branch, asset_id);
        return lock ? lock->owner : 0;
    }
};

TEST_F(Cli_Locks_E2e, HandlersCheckTheirArgumentsBeforeAnythingIsQueued) {
    ASSERT_EQ(change({file_of("notes.txt", bytes_of_text("one\n"))}, "first"), 1u);
    ASSERT_EQ(change({file_of("notes.txt", bytes_of_text("one\ntwo\n"), Kez_Asset_Change_Type::MOD)}, "second"), 2u);
    ASSERT_EQ(change({file_of("notes.txt", bytes_of_text("one\ntwo\nthree\n"), Kez_Asset_Change_Type::MOD)}, "third"),
              3u);
    get(ada_);
    const std::string no_paths = "Error: No file paths provided.";
    struct Case {
        std::vector<std::string> args;
        int status;                      // 2: the command line is wrong; then `lines` are on standard error
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {{"diff"}, 2, {"Error: No arguments passed.", "kez-cli diff -file <file relative path>"}, {}},
        {{"diff", "-rev", "1"}, 2, {no_paths, "kez-cli diff -file"}, {}},
        {{"diff", "-file", "docs/"}, 2, {"Cannot diff directories"}, {"kez-cli diff -file", "Logged in"}},
        {{"diff", "-file", "docs\\"}, 2, {"Cannot diff directories"}, {}},
        {{"diff", "-file", "notes.txt", "-rev", "1", "-rev", "2", "-rev", "3"},
         0,
         {"Received too many arguments, diff command can only receive up to 2 -rev or -cl arguments, ignoring the "
          "extra ones",
          "1a2\n> two\n"},
         {"2a3"}},
        {{"diff", "-file", "notes.txt", "-rev", "1", "-rev"},
         2,
         {"Found argument '-rev' without any value for it, aborting"},
         {"kez-cli diff -file", "Logged in"}},
        {{"diff", "-file", "notes.txt", "-foo", "1"},
         2,
         {"Found invalid argument -foo, which diff does not take.", "kez-cli diff -file"},
         {"Logged in"}},
        {{"lock"}, 2, {no_paths, "kez-cli lock -give"}, {}},
        {{"unlock"}, 2, {no_paths, "kez-cli unlock -force"}, {}},
        // A request without paths asks nothing: the command line is wrong, and nothing is sent.
        {{"unlock", "-force", "false"}, 2, {no_paths, "kez-cli unlock -force"}, {"UNLOCK", "Logged in"}},
        {{"lock", "-force", "true"}, 2, {no_paths, "kez-cli lock -give"}, {"LOCK", "Logged in"}},
        {{"lock", "-give", "bob"}, 2, {no_paths, "kez-cli lock -give"}, {"LOCK", "Logged in"}},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const std::string &arg : c.args) trace += " " + arg;
        SCOPED_TRACE(trace);
        const Cli_Run run = ada_.kez(c.args);
        if (c.status == 0) expect_lines(run, c.lines);
        else expect_errors(run, c.status, c.lines);
        for (const std::string &text : c.absent) EXPECT_FALSE(run.has(text)) << text << "\n---\n" << run.output;
    }
}

TEST_F(Cli_Locks_E2e, DiffsOfAFilesRevisionsAndTheLocalFile) {
    // Two texts with no line in common, too far apart for the line diff's bounded search.
    std::string lines_a, lines_b;
    for (int i = 0; i < 6'000; i++) {
        lines_a += "a" + std::to_string(i) + "\n";
        lines_b += "b" + std::to_string(i) + "\n";
    }
    ASSERT_EQ(change({file_of("notes.txt", bytes_of_text("one\n")), file_of("ab.txt", bytes_of_text("a\n")),
                      file_of("big.txt", bytes_of_text(lines_a)),
                      file_of("empty.txt", {}), file_of("crlf.txt", bytes_of_text("a\r\nb\r\n")),
                      file_of("gone.txt", bytes_of_text("bye\n"))},
                     "first"),
              1u);
    ASSERT_EQ(change({file_of("notes.txt", bytes_of_text("one\ntwo\n"), Kez_Asset_Change_Type::MOD)}, "second"), 2u);
    ASSERT_EQ(change({file_of("notes.txt", bytes_of_text("one\ntwo\nthree\n"), Kez_Asset_Change_Type::MOD)}, "third"),
              3u);
    expect_lines(ada_.kez({"tag-add", "-name", "v1", "-cl", "2"}), {"Tag v1 added to 2"});
    get(ada_);
    const std::string root = ada_.root();
    put_file(root + "notes.txt", "one\n2\nthree\n");
    put_file(root + "ab.txt", "b\n");
    put_file(root + "empty.txt", "x\n");
    put_file(root + "crlf.txt", "a\nb\n");
    put_file(root + "new.txt", "never committed\n");
    put_file(root + "big.txt", lines_b);
    std::filesystem::remove(root + "gone.txt");

    const std::string base_against_local = "2c2\n< two\n---\n> 2\n";
    const std::string second_against_local = "2c2,3\n< two\n---\n> 2\n> three\n";
    const std::string second_against_third = "2a3\n> three\n";
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // on standard error when the diff failed (status 1 or 2)
        int status = 0;
    } cases[] = {
        {{"-file", "ab.txt"}, "1c1\n< a\n---\n> b\n"},
        {{"-file", "empty.txt"}, "0a1,2\n"},
        {{"-file", "notes.txt"}, base_against_local},
        {{"-file", upper(root) + "NOTES.TXT"}, base_against_local},
        {{"-file", "notes.txt", "-rev", "-1"}, second_against_local},
        {{"-file", "notes.txt", "-rev", "2", "-rev", "3"}, second_against_third},
        {{"-file", "notes.txt", "-cl", "1", "-rev", "+1"}, "1a2\n> two\n"},
        {{"-file", "notes.txt", "-cl", "v1"}, second_against_local},
        {{"-file", "notes.txt", "-cl", "v1", "-rev", "+1"}, second_against_third},
        {{"-file", "crlf.txt"}, "1,2c1,2\n"},
        {{"-file", "notes.txt", "-rev", "+1"},
         "Cannot diff notes.txt on alpha:dev, 4 revision does not exist (last one is 3)", 1},
        {{"-file", "notes.txt", "-rev", "0"}, "Cannot diff notes.txt on alpha:dev, 0 is not a valid revision", 1},
        {{"-file", "notes.txt", "-rev", "-5"}, "Cannot diff notes.txt on alpha:dev, -2 is not a valid revision", 1},
        {{"-file", "notes.txt", "-rev", "x1"},
         "Cannot diff notes.txt on alpha:dev, x1 is not a valid delta for revision", 2},
        {{"-file", "new.txt"}, "File new.txt has not yet been committed to alpha:dev"},
        {{"-file", "gone.txt"}, "Couldn't perform diff, failed to open " + root + "gone.txt", 1},
        {{"-file", "big.txt"}, "Couldn't perform diff, the two versions differ in too many lines", 1},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const std::string &arg : c.args) trace += " " + arg;
        SCOPED_TRACE(trace);
        std::vector<std::string> args = {"diff"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Cli_Run run = ada_.kez(args);
        if (c.status == 0) expect_lines(run, {c.expected});
        else expect_errors(run, c.status, {c.expected});
    }
    // The copies of revisions are the user's alone.
    const std::string temp = root + ".kez/1/1/temp";
    ASSERT_TRUE(std::filesystem::is_directory(temp));
    EXPECT_EQ(std::filesystem::status(temp).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(Cli_Locks_E2e, UsersTakeHandOverAndReleaseLocks) {
    std::vector<uint8_t> image(64 * 1024);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
    // At the root: the protocol client's commits carry no records of the folders of nested paths.
    ASSERT_EQ(change({file_of("hero.png", image), file_of(".kez_locks", bytes_of_text("*.png\n")),
                      file_of("readme.txt", bytes_of_text("hello\n"))},
                     "first"),
              1u);
    const uint32_t hero = content_->ids["hero.png"];
    ASSERT_NE(hero, 0u);
    add_user("bob@example.com", "bob");
    add_user("carol@example.com", "carol");
    Workspace bob, carol;
    bob.set_up(server_.port(), "bob@example.com");
    carol.set_up(server_.port(), "carol@example.com");
    for (const Workspace *workspace : {&ada_, &bob, &carol}) get(*workspace);

    // bob edits the image: the next run's reconcile asks for its lock by itself.
    image[0] ^= 0xFF;
    put_file(bob.root() + "hero.png", std::string(image.begin(), image.end()));
    EXPECT_EQ(bob.kez({"lock-list"}).status, 0);
    expect_lines(ada_.kez({"lock-list"}), {"There are 1 locks:", "  hero.png (bob)"});
    EXPECT_EQ(stored_owner(hero), 2u);

    // ada's commit of her own edit of the file is refused while bob holds it.
    image[1] ^= 0xFF;
    put_file(ada_.root() + "hero.png", std::string(image.begin(), image.end()));
    commit(ada_, "mine", false);

    // Paths that name no asset are warned about, one by one, nothing is asked, and the command fails saying so.
    put_file(ada_.root() + "draft.txt", "not shelved\n");
    expect_errors(ada_.kez({"lock", "art/", "draft.txt", "missing.txt"}), 1,
                 {"Cannot lock files: none of the paths names a file", "Cannot lock folders, ignoring 'art/'",
                  "Cannot lock 'draft.txt', it exists however there is no asset id assigned to it (i.e. has not been "
                  "shelved / committed yet), ignoring",
                  "Cannot lock 'missing.txt', doesn't have an asset id assigned to it (i.e. has not been shelved / "
                  "committed yet) and doesn't seem to exist, are you sure the path is correct? Ignoring"});
    // Every form of the path names the image: ada joins its queue, bob keeps it.
    for (const std::string &path :
         {std::string("HERO.PNG"), ada_.root() + "Hero.png", upper(ada_.root()) + "HERO.png"}) {
        const Cli_Run run = ada_.kez({"lock", path});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_FALSE(run.has("Cannot lock")) << run.output;
    }
    EXPECT_EQ(stored_owner(hero), 2u);

    // carol is Normal: forcing is refused before any path is looked at.
    expect_errors(carol.kez({"lock", "-force", "true", "hero.png"}), 1,
                  {"Cannot force take / give locks, you need to be at least Manager"});
    expect_errors(carol.kez({"unlock", "-force", "true"}), 1,
                  {"Cannot force unlock files, you need to be at least Manager"});
    EXPECT_EQ(stored_owner(hero), 2u);

    // Naming himself, bob asks as for any lock of his own, which he holds already; then he hands it to ada.
    expect_lines(bob.kez({"lock", "-give", "bob", "hero.png"}), {});
    EXPECT_EQ(stored_owner(hero), 2u);
    expect_lines(bob.kez({"lock", "-give", "ada", "hero.png"}), {});
    expect_lines(ada_.kez({"lock-list"}), {"There are 1 locks:", "  hero.png (ada)"});
    EXPECT_EQ(stored_owner(hero), 1u);

    // The server refuses a GIVE of ada's lock from carol, whatever her client sends.
    std::unique_ptr<Protocol_Client> carol_client = login("carol@example.com");
    ASSERT_TRUE(carol_client);
    Kez_Command_Request give = protocol_request(Type::LOCK_ASSETS);
    give.data.lock_assets.project_id = 1;
    give.data.lock_assets.branch_id = 1;
    give.data.lock_assets.asset_ids = {hero};
    give.data.lock_assets.user_id = 3;
    give.data.lock_assets.lock_request_type = Kez_Lock_Request_Type::GIVE;
    carol_client->call(std::move(give));
    EXPECT_EQ(stored_owner(hero), 1u);

    // ada's commit releases the lock. (carol, who changed nothing, lists the locks from here on: her runs ask for
    // no lock by themselves.)
    commit(ada_, "mine", true);
    EXPECT_EQ(stored_owner(hero), 0u);
    expect_lines(carol.kez({"lock-list"}), {"There are no locks"});

    expect_lines(bob.kez({"lock", "hero.png"}), {});
    expect_lines(carol.kez({"lock-list", "-user", "nobody"}),
                 {"No user with username / email nobody, ignoring and listing locks belonging to all users",
                  "There are 1 locks:", "  hero.png (bob)"});
    expect_lines(carol.kez({"lock-list", "-user", "bob"}),
                 {"There are a total of 1 locks, filtering for user bob:", "  hero.png (bob)"});
    const Cli_Run carol_only = carol.kez({"lock-list", "-user", "carol@example.com"});
    expect_lines(carol_only, {"There are a total of 1 locks, filtering for user carol:"});
    EXPECT_FALSE(carol_only.has("(bob)")) << carol_only.output;

    // Made a Manager, carol's forced unlock without paths clears the branch.
    expect_lines(ada_.kez({"user-edit", "-user", "carol", "-new_role", "manager"}), {"Edited user"});
    expect_lines(carol.kez({"unlock", "-force", "true"}), {});
    EXPECT_EQ(stored_owner(hero), 0u);
    expect_lines(carol.kez({"lock-list"}), {"There are no locks"});
}

} // namespace
