// A new user's whole road through the real kez-cli: a server started in a data folder on a free loopback port, then
// ada (the server's first user, so its administrator) and bob, each with a HOME and a workspace of their own, run
// every step as separate kez-cli processes: first logins typed on a terminal, files, commits, a second person, locks
// handed over, tags, roles and a password reset, branches, a revert, a conflict and a diff, the changelist list and
// the server's figures. The road also runs every command word the help text lists, and at its end no output and no
// log holds a password or a login token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Kez_Vault.h"
#include "cli_harness.h"
#include "credential_watch.h"
#include "log_capture.h"
#include "protocol_client.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// Whether `changes` listed `path` with the mark `mark` ("[+]", "[*]" or "[-]"), whatever lock marks follow it (which
// depend on whether the lock's answer came before the list).
bool listed(const Cli_Run &run, const std::string &mark, const std::string &path) {
    for (size_t at = run.at(path + "\n"); at != std::string::npos; at = run.at(path + "\n", at + 1)) {
        const size_t line = run.output.rfind('\n', at) + 1;  // 0 when it is the first line
        const std::string_view head = std::string_view(run.output).substr(line, at - line);
        if (head.starts_with("   " + mark) && head.ends_with(" ") &&
            head.find_first_not_of("[]abcdefghijklmnopqrstuvwxyz!?*+- ", 3) == std::string_view::npos)
            return true;
    }
    return false;
}

// Every file of a log folder, one after the other.
std::string logs_in(const std::string &folder) {
    std::string text;
    if (!fs::is_directory(folder)) return text;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) text += read_file(entry.path().string());
    }
    return text;
}

class Road_E2e : public ::testing::Test {
protected:
    // kez-cli in `who`'s workspace, without a terminal; the command word is recorded as run.
    Cli_Run kez(const Cli_Workspace &who, const std::vector<std::string> &args) {
        return record(args, who.kez(args));
    }
    // The same on a terminal, where a new password is typed and confirmed. (A terminal ends its lines in "\r\n".)
    Cli_Run kez_new_password(const Cli_Workspace &who, const std::vector<std::string> &args,
                             const std::string &password) {
        watch_password(password);
        const std::vector<Cli_Answer> typed = {{CLI_PASSWORD_PROMPT, password}, {CLI_CONFIRM_PROMPT, password}};
        return record(args, who.kez_on_terminal(args, typed));
    }
    Cli_Run record(const std::vector<std::string> &args, Cli_Run run) {
        words_run_.insert(args.front());
        printed_ += run.output;
        return run;
    }

    void watch_password(const std::string &password) {
        passwords_.push_back(password);
        const Kez_Auth_Hash sent = kez_client_hash_password(password);
        secrets_.watch(sent);
        secrets_.watch(kez_server_rehash(sent));
    }
    // The login tokens saved in `who`'s HOME, as kept and as sent.
    void watch_saved_tokens(const Cli_Workspace &who) {
        Log_Capture quiet;
        app->app_data_path = kez_app_folder_path(who.home(), {});
        kez_app_forget_logins(app);
        kez_app_load_login_db(app);
        EXPECT_FALSE(app->login_db.logins.empty()) << who.home();
        for (const Kez_Login &login : app->login_db.logins) {
            EXPECT_FALSE(kez_auth_hash_is_zero(login.token_hash));
            secrets_.watch(login.token_hash);
            secrets_.watch(kez_server_rehash(login.token_hash));
        }
    }

    // Whether the file holds exactly `bytes`; told by sizes and the first differing offset, never by a dump of them.
    ::testing::AssertionResult holds(const Cli_Workspace &who, const std::string &relative,
                                     const std::string &bytes) const {
        if (!fs::is_regular_file(path_of(who, relative)))
            return ::testing::AssertionFailure() << relative << " is missing";
        const std::string held = file_of(who, relative);
        if (held == bytes) return ::testing::AssertionSuccess();
        size_t at = 0;
        while (at < held.size() && at < bytes.size() && held[at] == bytes[at]) at++;
        return ::testing::AssertionFailure() << relative << " holds " << held.size() << " bytes where " << bytes.size()
                                             << " were expected, differing from offset " << at;
    }
    std::string path_of(const Cli_Workspace &who, const std::string &relative) const { return who.root() + relative; }
    std::string file_of(const Cli_Workspace &who, const std::string &relative) const {
        return read_file(path_of(who, relative));
    }
    void put(const Cli_Workspace &who, const std::string &relative, const std::string &bytes) const {
        fs::create_directories(fs::path(path_of(who, relative)).parent_path());
        write_file(path_of(who, relative), bytes);
    }

    Client_App app_record_;  // the test's own, to read the saved logins
    Server_Process server_;
    Cli_Workspace ada_, bob_;
    std::set<std::string> words_run_;
    std::string printed_;  // everything every run printed
    std::vector<std::string> passwords_;
    Credential_Watch secrets_;
};

TEST_F(Road_E2e, ANewUsersWholeRoad) {
    // The server, started as a person starts one: a data folder and a port. The folder already holds the tests' TLS
    // identity, so it is told that a folder which is not empty is meant.
    const std::vector<std::string> server_args = server_.arguments();
    words_run_.insert(server_args.front());
    ASSERT_TRUE(server_.start(server_args)) << server_.console();
    const std::string host = "127.0.0.1:" + server_.port_text();

    const std::string readme = "Hello\n";
    const std::string hero = generated_bytes(1 << 20, 1);
    const std::string locks = "*.png\n";

    // 1. ada's first login makes her the administrator of the server's first project; her first files.
    {
        SCOPED_TRACE("1: ada's workspace and first commit");
        expect_lines(kez_new_password(ada_, {"init", "-email", "ada@example.com", "-host", host}, "ada-road-password"),
                     {"Workspace created on", "Switched branch. Current branch alpha:dev"});
        watch_saved_tokens(ada_);
        put(ada_, "readme.txt", readme);
        put(ada_, "art/hero.png", hero);
        put(ada_, ".kez_locks", locks);
        expect_lines(kez(ada_, {"changes"}),
                     {"Workspace: ada@alpha:dev\n", "   [+] .kez_config\n", "   [+] .kez_ignore\n",
                      "   [+] .kez_locks\n", "   [+] art/hero.png\n", "   [+] readme.txt\n"});
        expect_lines(kez(ada_, {"commit", "-ws_cl", "0", "-message", "first"}), {"Committed changelist 1\n"});
    }

    // 2. bob, added by ada.
    {
        SCOPED_TRACE("2: a second user");
        expect_lines(kez(ada_, {"user-add", "-email", "bob@example.com"}),
                     {"Added [user:2] = {bob@example.com, bob, Normal}\n"});
        expect_lines(kez(ada_, {"user-list"}),
                     {"Users: 2\n", "[user:1] = {ada@example.com, ada, Admin}",
                      "[user:2] = {bob@example.com, bob, Normal}"});
    }

    // 3. bob's own workspace, password and files.
    {
        SCOPED_TRACE("3: bob's workspace");
        expect_lines(kez_new_password(bob_, {"init", "-email", "bob@example.com", "-host", host}, "bob-road-password"),
                     {"Switched branch. Current branch alpha:dev"});
        watch_saved_tokens(bob_);
        expect_lines(kez(bob_, {"get-latest"}), {"Get 1 succeeded, Current changelist 1."});
        EXPECT_TRUE(holds(bob_, "readme.txt", readme));
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero));
        EXPECT_TRUE(holds(bob_, ".kez_locks", locks));
    }

    // 4. The image is locked by the first to change it, handed over, and released by the commit.
    std::string hero_of_ada = hero;
    hero_of_ada.replace(200, 7, "ADAEDIT");
    {
        SCOPED_TRACE("4: locks");
        std::string hero_of_bob = hero;
        hero_of_bob.replace(100, 7, "BOBEDIT");
        put(bob_, "art/hero.png", hero_of_bob);
        const Cli_Run changed = kez(bob_, {"changes"});
        expect_lines(changed, {"art/hero.png locked by bob\n"});
        EXPECT_TRUE(listed(changed, "[*]", "art/hero.png")) << changed.output;
        expect_lines(kez(ada_, {"lock-list"}), {"There are 1 locks:\n", "  art/hero.png (bob)\n"});

        put(ada_, "art/hero.png", hero_of_ada);
        const Cli_Run refused = kez(ada_, {"commit", "-ws_cl", "0", "-message", "hero from ada"});
        expect_errors(refused, 1, {"COMMIT_LOCKED_BY_ANOTHER"});
        EXPECT_FALSE(refused.has("Committed changelist")) << refused.output;
        const Cli_Run kept = kez(ada_, {"changes"});
        expect_lines(kept, {});
        EXPECT_TRUE(listed(kept, "[*]", "art/hero.png")) << kept.output;
        EXPECT_TRUE(holds(ada_, "art/hero.png", hero_of_ada));

        expect_lines(kez(bob_, {"lock", "-give", "ada", "art/hero.png"}), {"art/hero.png locked by ada\n"});
        expect_lines(kez(ada_, {"lock-list"}), {"There are 1 locks:\n", "  art/hero.png (ada)\n"});
        // The refusal left the default changelist without the refused shelf (changelist 2): it lands on a new one.
        expect_lines(kez(ada_, {"commit", "-ws_cl", "0", "-message", "hero from ada"}),
                     {"Committed changelist 3\n", "art/hero.png not locked\n"});
        expect_lines(kez(ada_, {"lock-list"}), {"There are no locks\n"});
        expect_lines(kez(ada_, {"changes"}), {"Current Changelist: 3 (Head: 3)\n", "No changes in workspace.\n"});

        expect_lines(kez(bob_, {"revert", "-ws_cl", "all"}), {"Reverting local changes..."});
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero));
        expect_lines(kez(bob_, {"get-latest"}), {"Get 3 succeeded, Current changelist 3."});
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero_of_ada));
    }

    // 5. A tag names the second changelist; bob moves between the two versions by id and by tag.
    {
        SCOPED_TRACE("5: tags");
        expect_lines(kez(ada_, {"tag-add", "-name", "v1", "-cl", "3"}), {"Tag v1 added to 3\n"});
        expect_lines(kez(bob_, {"tag-list"}), {"Tags: 1\n", "  v1 [cl:3]\n"});
        expect_lines(kez(bob_, {"get", "-cl", "1"}), {"Get 1 succeeded, Current changelist 1."});
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero));
        expect_lines(kez(bob_, {"get", "-cl", "v1"}), {"Get 3 succeeded, Current changelist 3."});
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero_of_ada));
        expect_lines(kez(bob_, {"print", "-cl", "v1"}),
                     {"Changelist: 3\n", "State: Committed\n", "Branch: dev\n", "User: ada <ada@example.com>\n",
                      "Comment: 13:hero from ada\n", "Changes: 1\n", "* art/hero.png\n"});
    }

    // 6. bob becomes a Manager; after a reset his next command asks him for a new password.
    {
        SCOPED_TRACE("6: roles and a password reset");
        expect_lines(kez(ada_, {"user-edit", "-user", "bob", "-new_role", "manager"}),
                     {"Edited user to [user:2] = {bob@example.com, bob, Manager}\n"});
        expect_lines(kez(bob_, {"print", "-user", "bob"}), {"Username: bob\n", "Role: Manager\n"});
        expect_lines(kez(ada_, {"user-reset-password", "bob"}), {"Reset password for [user:2]\n"});
        const Cli_Run asked = kez_new_password(bob_, {"project-list"}, "bob-second-password");
        expect_lines(asked, {"Projects: 1", "Id: 1 | Name: alpha | State: ACTIVE"});
        EXPECT_LT(asked.at(CLI_PASSWORD_PROMPT), asked.at(CLI_CONFIRM_PROMPT)) << asked.output;
        watch_saved_tokens(bob_);
    }

    // 7. A branch from the tagged changelist: bob commits on it and comes back to dev.
    const std::string feature = "feature work\n";
    {
        SCOPED_TRACE("7: branches");
        expect_lines(kez(ada_, {"branch-add", "-project", "alpha", "-name", "feature", "-cl", "3"}),
                     {"Branch feature created from {dev:3}\n"});
        expect_lines(kez(bob_, {"switch-branch", "-project", "alpha", "-branch", "feature"}),
                     {"Switched branch. Current branch alpha:feature\n"});
        put(bob_, "feature.txt", feature);
        expect_lines(kez(bob_, {"commit", "-ws_cl", "0", "-message", "feature work"}), {"Committed changelist 4\n"});
        expect_lines(kez(ada_, {"branch-list", "-project", "alpha"}),
                     {"Branches: 2\n", "  Id: 1 | Name: dev | State: ACTIVE\n",
                      "  Id: 2 | Name: feature | State: ACTIVE\n"});
        expect_lines(kez(bob_, {"switch-branch", "-project", "alpha", "-branch", "dev"}),
                     {"Switched branch. Current branch alpha:dev\n"});
        expect_lines(kez(bob_, {"get-latest"}), {"Current changelist 3."});
        EXPECT_TRUE(holds(bob_, "readme.txt", readme));
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero_of_ada));
        EXPECT_TRUE(holds(bob_, ".kez_locks", locks));
        // dev never had the branch's file: the switch leaves it in place, as a local addition.
        expect_lines(kez(bob_, {"changes"}), {"Workspace: bob@alpha:dev\n", "   [+] feature.txt\n"});
    }

    // 8. Edits, an addition and a deletion, all undone.
    {
        SCOPED_TRACE("8: revert");
        put(bob_, "readme.txt", "Hello, edited\n");
        put(bob_, "added.txt", "added\n");
        fs::remove(path_of(bob_, "art/hero.png"));
        const Cli_Run changed = kez(bob_, {"changes"});
        expect_lines(changed, {"   [*] readme.txt\n", "   [+] added.txt\n"});
        EXPECT_TRUE(listed(changed, "[-]", "art/hero.png")) << changed.output;
        expect_lines(kez(bob_, {"revert", "-ws_cl", "all"}), {"Reverting local changes..."});
        EXPECT_TRUE(holds(bob_, "readme.txt", readme));
        EXPECT_TRUE(holds(bob_, "art/hero.png", hero_of_ada));
        EXPECT_FALSE(fs::exists(path_of(bob_, "added.txt")));
        EXPECT_FALSE(fs::exists(path_of(bob_, "feature.txt")));
        expect_lines(kez(bob_, {"changes"}), {"No changes in workspace.\n"});
    }

    // 9. Both change the text; ada commits first. bob's get keeps his bytes and records the conflict.
    {
        SCOPED_TRACE("9: a conflict");
        put(ada_, "readme.txt", "Hello from ada\n");
        put(bob_, "readme.txt", "Hello from bob\n");
        expect_lines(kez(ada_, {"commit", "-ws_cl", "0", "-message", "greeting"}), {"Committed changelist 5\n"});
        expect_lines(kez(bob_, {"get-latest"}), {"Adding conflict for ", "Get 5 succeeded, Current changelist 5."});
        EXPECT_TRUE(holds(bob_, "readme.txt", "Hello from bob\n"));
        const std::vector<std::string> conflict = {"Conflicts 1:\n", "   [*][!?] readme.txt\n"};
        expect_lines(kez(bob_, {"conflict-list"}), conflict);
        expect_lines(kez(bob_, {"diff", "-file", "readme.txt"}), {"1c1\n< Hello from ada\n---\n> Hello from bob\n"});

        // Without the server the list is the same, and nothing tries to reach it.
        server_.stop();
        const Cli_Run offline = kez(bob_, {"conflict-list"});
        expect_lines(offline, conflict);
        EXPECT_FALSE(offline.has("Connecting")) << offline.output;
        ASSERT_TRUE(server_.start(server_args)) << server_.console();
    }

    // 10. The changelists with their authors, the server's figures, the help and the graphical client's word.
    {
        SCOPED_TRACE("10: lists and figures");
        expect_lines(kez(ada_, {"cl-list", "-project", "alpha", "-output", "list.txt"}),
                     {"Wrote 4 changelists to 'list.txt'\n"});
        std::istringstream list(file_of(ada_, "list.txt"));
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"1 [user:1] ", " first"}, {"3 [user:1] ", " hero from ada"}, {"4 [user:2] ", " feature work"},
            {"5 [user:1] ", " greeting"}};
        for (const auto &[start, end] : expected) {
            std::string line;
            ASSERT_TRUE(std::getline(list, line)) << "no line for " << start;
            EXPECT_TRUE(line.starts_with(start) && line.ends_with(end)) << line;
        }
        std::string extra;
        EXPECT_FALSE(std::getline(list, extra)) << extra;

        expect_lines(kez(ada_, {"get-server-stats"}),
                     {"Server Stats:\n", "  Process Id: " + std::to_string(server_.pid()) + "\n", "  Storage: "});

        const Cli_Run gui = kez(ada_, {"gui"});
        EXPECT_EQ(gui.status, 1) << gui.output;
        EXPECT_TRUE(gui.has("GUI is not included in this binary.")) << gui.output;

        // Every word the help lists has been run on this road.
        const Cli_Run help = kez(ada_, {"help"});
        expect_lines(help, {"Command-Line Arguments:\n"});
        const std::vector<std::string> words = help_command_words(help.output);
        EXPECT_GE(words.size(), 4u) << help.output;
        for (const char *word : {"help", "gui", "server", "init"}) {
            EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word << "\n" << help.output;
        }
        for (const std::string &word : words) EXPECT_TRUE(words_run_.contains(word)) << "never run: " << word;
    }

    // No password or token in anything printed or logged, by the commands, the workspaces or the server.
    watch_saved_tokens(ada_);
    watch_saved_tokens(bob_);
    server_.stop();
    const std::string everything = printed_ + file_of(ada_, "list.txt") + logs_in(path_of(ada_, ".kez/logs")) +
                                   logs_in(path_of(bob_, ".kez/logs")) + logs_in(server_.folder() + "logs") +
                                   server_.console();
    for (const std::string &password : passwords_) {
        EXPECT_EQ(everything.find(password), std::string::npos) << "a password was printed or logged";
    }
    secrets_.expect_none_in(everything);
}

} // namespace
