// The everyday workspace commands as a new user meets them: the real kez-cli (cli_harness.h) against the real server
// on a free loopback port, a first login typed on a terminal, later ones through the saved login without a terminal,
// and real files (text, binary, empty, nested, a 20 MB one) committed, got, reverted and listed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Kez_Branch.h"
#include "Kez_Client.h"
#include "Kez_Vault.h"
#include "cli_harness.h"
#include "protocol_client.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

const std::string PASSWORD = "kez-workspace-e2e";

int mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

void put(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content);
}

// The files of a workspace (relative path -> bytes), its metadata and ignore files left out.
std::map<std::string, std::string> tree_of(const std::string &root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        if (relative.starts_with(".kez") || !entry.is_regular_file()) continue;
        files[relative] = read_file(entry.path().string());
    }
    return files;
}

class Workspace_E2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.console(); }

    std::string host() const { return "127.0.0.1:" + server_.port_text(); }
    // The workspace path the commands print: the real current folder.
    static std::string printed(const Cli_Workspace &ws) { return fs::canonical(ws.root()).string() + "/"; }

    // ada's first workspace: her new password typed and confirmed on a terminal.
    void set_up_ada() {
        const Cli_Run run = ada_.init_new_user(server_.port(), "ada@example.com", PASSWORD);
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_TRUE(run.has("Switched branch. Current branch alpha:dev")) << run.output;
    }
    // Another workspace of ada's on this machine: her saved login, no terminal.
    void set_up_second(Cli_Workspace &ws) {
        ws.share_home_with(ada_);
        const Cli_Run run = ws.kez({"init", "-email", "ada@example.com", "-host", host()});
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_FALSE(run.has("Password")) << run.output;
    }
    // The protocol test client logged in as ada.
    std::unique_ptr<Protocol_Client> ada_protocol() {
        auto client = std::make_unique<Protocol_Client>();
        client->set_password(kez_client_hash_password(PASSWORD));
        if (!client->connect(server_.port(), server_.folder() + "ssl_certificate.pem")) return nullptr;
        if (client->login("ada@example.com") != Kez_Command_Error::NONE) return nullptr;
        return client;
    }

    Client_App client_app_;
    Server_Process server_;
    Cli_Workspace ada_;
};

// ---- the road -------------------------------------------------------------------------------------------------------

TEST_F(Workspace_E2e, ANewUserSetsUpCommitsAndASecondWorkspaceGetsIt) {
    // A password too short and a confirmation that differs are asked again; then the login goes through.
    const Cli_Run first = ada_.kez_on_terminal({"init", "-email", "ada@example.com", "-host", host()},
                                               {{CLI_PASSWORD_PROMPT, "short77"},
                                                {CLI_PASSWORD_PROMPT, PASSWORD},
                                                {CLI_CONFIRM_PROMPT, PASSWORD + "x"},
                                                {CLI_PASSWORD_PROMPT, PASSWORD},
                                                {CLI_CONFIRM_PROMPT, PASSWORD}});
    expect_lines(first, {"Error: Password doesn't match requirements (min 8 characters).",
                         "Error: Passwords don't match.",
                         "Workspace created on " + printed(ada_) + " with connection settings ada@example.com|" +
                             host(),
                         "Connected to a server that only has 1 project and 1 branch, auto switching to it",
                         "Switched branch. Current branch alpha:dev"});
    EXPECT_FALSE(first.has(PASSWORD)) << "the password is never shown";
    EXPECT_EQ(read_file(ada_.root() + ".kez/logs/log.txt").find(PASSWORD), std::string::npos);
    EXPECT_EQ(mode_of(ada_.root() + ".kez"), 0700);
    EXPECT_EQ(mode_of(ada_.root() + ".kez/workspace.cfg"), 0600);
    EXPECT_EQ(mode_of(ada_.home() + "/Kez-Vcs/kez_login.db"), 0600);
    const std::string cfg = read_file(ada_.root() + ".kez/workspace.cfg");
    for (const char *line : {"dv = 9\n", "token = 0\n", " version = 12884967425\n", " log_level = 1\n"})
        EXPECT_NE(cfg.find(line), std::string::npos) << line << cfg;
    EXPECT_EQ(fs::file_size(ada_.root() + ".kez_ignore"), 2643u);

    // Text, a 20 MB binary, an empty file and a nested folder.
    put(ada_.root() + "a.txt", "first version of a\n");
    put(ada_.root() + "big.bin", generated_bytes(20 << 20, 1));
    put(ada_.root() + "empty.txt", "");
    put(ada_.root() + "nested/deeper/n.txt", "nested\n");
    expect_lines(ada_.kez({"changes"}), {"Workspace: ada@alpha:dev\n", "Current Changelist: 0 (Head: 0)\n",
                                         "All Changes:\n", "   [+] a.txt\n", "   [+] big.bin\n", "   [+] empty.txt\n",
                                         "   [+] nested/deeper/n.txt\n"});
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "first"}), {"Committed changelist 1"});
    const Cli_Run after = ada_.kez({"changes"});
    expect_lines(after, {"Current Changelist: 1 (Head: 1)\n", "No changes in workspace.\n"});

    // A second workspace of the same user gets it byte for byte.
    Cli_Workspace second;
    set_up_second(second);
    expect_lines(second.kez({"get-latest"}), {"Get 1 succeeded, Current changelist 1."});
    EXPECT_EQ(tree_of(second.root()), tree_of(ada_.root()));

    // Its edit, addition and deletion come to the first workspace, and the first version comes back by its id.
    const auto version_1 = tree_of(ada_.root());
    put(second.root() + "a.txt", "second version of a\n");
    put(second.root() + "b.txt", "b\n");
    fs::remove(second.root() + "empty.txt");
    expect_lines(second.kez({"commit", "-ws_cl", "0", "-message", "second"}), {"Committed changelist 2"});
    expect_lines(ada_.kez({"get-latest"}), {"Get 2 succeeded, Current changelist 2."});
    EXPECT_EQ(tree_of(ada_.root()), tree_of(second.root()));
    expect_lines(ada_.kez({"get", "-cl", "1"}), {"Get 1 succeeded, Current changelist 1."});
    EXPECT_EQ(tree_of(ada_.root()), version_1);
    expect_lines(ada_.kez({"get", "-cl", "LATEST"}), {"Get 2 succeeded, Current changelist 2."});
    expect_lines(ada_.kez({"get", "-cl", "1"}), {"Get 1 succeeded"});
    expect_lines(ada_.kez({"get", "-cl", "Head"}), {"Get 2 succeeded, Current changelist 2."});
    EXPECT_EQ(tree_of(ada_.root()), tree_of(second.root()));
    expect_errors(ada_.kez({"get-stable"}), 1, {"No stable changelist in alpha:dev"});
    expect_errors(ada_.kez({"get", "-cl", "nosuchtag"}), 1,
                  {"Cannot get changelist since there is no changelist with tag 'nosuchtag'"});
    expect_errors(ada_.kez({"get", "-cl", "*x"}), 1,
                  {"Cannot get changelist since '*x' is not a valid changelist id nor tag name"});
}

TEST_F(Workspace_E2e, RevertListingsAndRefusedCommits) {
    set_up_ada();
    put(ada_.root() + "a.txt", "committed a\n");
    put(ada_.root() + "keep.bin", generated_bytes(100000, 2));
    put(ada_.root() + "nested/deeper/n.txt", "nested\n");
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "base"}), {"Committed changelist 1"});
    const auto committed = tree_of(ada_.root());

    // An edit, an addition and a deletion are all undone.
    put(ada_.root() + "a.txt", "edited a\n");
    put(ada_.root() + "c.txt", "added\n");
    fs::remove(ada_.root() + "nested/deeper/n.txt");
    expect_lines(ada_.kez({"changes"}), {"   [*] a.txt\n", "   [+] c.txt\n", "   [-] nested/deeper/n.txt\n"});
    expect_lines(ada_.kez({"revert", "-ws_cl", "3"}),
                 {"Workspace changelist with id 3 doesn't exist, ignoring revert"});
    EXPECT_EQ(read_file(ada_.root() + "a.txt"), "edited a\n");
    expect_lines(ada_.kez({"revert", "-ws_cl", "all"}), {"Reverting local changes..."});
    EXPECT_EQ(tree_of(ada_.root()), committed);
    expect_lines(ada_.kez({"changes"}), {"No changes in workspace.\n"});

    // Listings of several changed files.
    put(ada_.root() + "a.txt", "edited again\n");
    put(ada_.root() + "d.txt", "d\n");
    put(ada_.root() + "e.txt", "e\n");
    const Cli_Run limited = ada_.kez({"changes", "-limit", "1"});
    expect_lines(limited, {"All Changes:\n", "   +2\n"});
    expect_lines(ada_.kez({"changes", "-ws_cl", "7"}),
                 {"There's no changes with id 7. Here's all the changes:\n", "   [+] d.txt\n", "   [+] e.txt\n"});

    // A commit that names no changelist prints its error and usage, then lists them.
    const Cli_Run unnamed = ada_.kez({"commit", "-message", "which one?"});
    expect_errors(unnamed, 2, {"Error: No workspace changelist with this id.\n", "kez-cli changes\n"});
    EXPECT_NE(unnamed.out.find("All Changes:\n"), std::string::npos) << unnamed.out;
    EXPECT_NE(unnamed.out.find("   [+] d.txt\n"), std::string::npos) << unnamed.out;
    // Their order shows on a terminal, where both streams are one: through two pipes it is the reader's.
    const Cli_Run shown = ada_.kez_on_terminal({"commit", "-message", "which one?"}, {});
    EXPECT_EQ(shown.status, 2) << shown.output;
    EXPECT_LT(shown.at("kez-cli changes"), shown.at("All Changes:")) << shown.output;
    EXPECT_FALSE(unnamed.has("Committed changelist")) << unnamed.output;

    // A changelist that is not there lists them and commits nothing.
    const Cli_Run missing = ada_.kez({"commit", "-ws_cl", "9", "-message", "nothing"});
    expect_errors(missing, 1, {"No workspace changelist with id 9"});
    for (const char *listed : {"Here are your workspace changelists:", "All Changes:\n", "   [*] a.txt\n"})
        EXPECT_NE(missing.out.find(listed), std::string::npos) << listed << "\n---\n" << missing.out;
    EXPECT_LT(missing.at("Here are your workspace changelists:"), missing.at("All Changes:")) << missing.output;
    EXPECT_FALSE(missing.has("Committed changelist")) << missing.output;

    // A file that has a newer revision on the server: the client refuses the commit, and the command ends.
    Cli_Workspace second;
    set_up_second(second);
    expect_lines(second.kez({"get-latest"}), {"Get 1 succeeded"});
    put(second.root() + "a.txt", "second's a\n");
    expect_lines(second.kez({"commit", "-ws_cl", "0", "-message", "newer"}), {"Committed changelist 2"});
    const Cli_Run refused = ada_.kez({"commit", "-ws_cl", "0", "-message", "stale"});
    expect_errors(refused, 1,
                  {"Some assets have a newer version, need to update to latest before being able to commit"});
    EXPECT_FALSE(refused.has("Committed changelist")) << refused.output;
}

// A revert releases the locks of its changelist's files unless told to keep them.
TEST_F(Workspace_E2e, RevertKeepsTheRevertedFilesLocksOnlyWhenAsked) {
    set_up_ada();
    const std::string art = generated_bytes(5000, 3);
    put(ada_.root() + "art.png", art);
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "art"}), {"Committed changelist 1"});
    const auto stored_locks = [&] {
        Kez_Branch branch;
        kez_branch_load_locks(branch, server_.folder() + "1/1/");
        return branch.lock_db.locks.size();
    };
    // ada holds the locks of the three files of the branch (.kez_locks, .kez_ignore and art.png).
    std::unique_ptr<Protocol_Client> protocol = ada_protocol();
    ASSERT_TRUE(protocol);
    Kez_Command_Request lock = protocol_request(Kez_Command_Type::LOCK_ASSETS);
    lock.data.lock_assets = {1, 1, {1, 2, 3}, 0, Kez_Lock_Request_Type::MANUAL, 0, 0, 0};
    ASSERT_EQ(Protocol_Client::last(protocol->call(std::move(lock))).error, Kez_Command_Error::NONE);
    ASSERT_EQ(stored_locks(), 3u);

    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "released");
        put(ada_.root() + "art.png", generated_bytes(5000, 4));
        const Cli_Run edited = ada_.kez({"changes"});
        expect_lines(edited, {"] art.png\n"});
        EXPECT_EQ(stored_locks(), 3u) << edited.output;
        const size_t line = edited.at(": <Changes>");
        ASSERT_NE(line, std::string::npos) << edited.output;
        const size_t line_start = edited.output.rfind('\n', line) + 1;
        const std::string ws_cl = edited.output.substr(line_start, line - line_start);
        const Cli_Run reverted = ada_.kez({"revert", "-ws_cl", ws_cl, "-keep_locks", keep ? "true" : "false"});
        expect_lines(reverted, {"Reverting local changes..."});
        EXPECT_EQ(read_file(ada_.root() + "art.png"), art);
        // The changelist holds every file its user has locked, so all three are released.
        EXPECT_EQ(stored_locks(), keep ? 3u : 0u) << edited.output << reverted.output;
    }
}

// ---- branches -------------------------------------------------------------------------------------------------------

TEST_F(Workspace_E2e, SwitchBranchByNameOrIdAndItsRefusals) {
    set_up_ada();
    put(ada_.root() + "a.txt", "a\n");
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "base"}), {"Committed changelist 1"});
    std::unique_ptr<Protocol_Client> protocol = ada_protocol();
    ASSERT_TRUE(protocol);
    Kez_Command_Request add = protocol_request(Kez_Command_Type::BRANCH_ADD);
    add.data.branch_add = {1, "feature", 1, Kez_Branch_State::ACTIVE, false};
    ASSERT_EQ(Protocol_Client::last(protocol->call(std::move(add))).error, Kez_Command_Error::NONE);

    expect_lines(ada_.kez({"switch-branch", "-project", "alpha", "-branch", "feature"}),
                 {"Switched branch. Current branch alpha:feature"});
    expect_lines(ada_.kez({"changes"}), {"Workspace: ada@alpha:feature\n"});
    expect_lines(ada_.kez({"switch-branch", "-project", "1", "-branch", "1"}),
                 {"Switched branch. Current branch alpha:dev"});
    const struct {
        std::vector<std::string> args;
        std::string line;  // on standard error when refused (status 1)
        int status;
    } refusals[] = {
        {{"-project", "0", "-branch", "dev"}, "No project with name 0", 1},
        {{"-project", "12abc", "-branch", "dev"}, "No project with name 12abc", 1},
        {{"-project", "9", "-branch", "dev"}, "No project with id 9", 1},
        {{"-project", "alpha", "-branch", "7"}, "No branch with id 7 in project alpha", 1},
        {{"-project", "ALPHA", "-branch", "nope"}, "No branch with name nope in project alpha", 1},
        {{"-project", "alpha", "-branch", "DEV"}, "we're already on it.", 0},
    };
    for (const auto &refusal : refusals) {
        std::vector<std::string> args = {"switch-branch"};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        SCOPED_TRACE(refusal.line);
        const Cli_Run run = ada_.kez(args);
        if (refusal.status == 0) expect_lines(run, {refusal.line});
        else expect_errors(run, refusal.status, {refusal.line});
    }

    // A new workspace of a server with two branches is not switched: get has nothing to work on, and says what to do.
    Cli_Workspace second;
    set_up_second(second);
    const Cli_Run get = second.kez({"get", "-cl", "latest"});
    expect_errors(get, 1, {"Error: No branch set for this workspace. Choose a project and a branch with:\n"
                           "  kez-cli switch-branch -project <project> -branch <branch>\n"});

    // With the server down the command ends by itself.
    server_.stop();
    const Cli_Run down = ada_.kez({"switch-branch", "-project", "alpha", "-branch", "feature"}, 60);
    EXPECT_EQ(down.status, 1) << down.output;
    EXPECT_TRUE(down.err.find("Error: Couldn't connect to server") != std::string::npos ||
                down.err.find("dropping queued request") != std::string::npos)
        << down.output;
}

// ---- set-up again, built-in servers and bots ------------------------------------------------------------------------

// Restores the process's file-creation mask when it ends.
struct Umask_Scope {
    explicit Umask_Scope(mode_t mask) : previous(umask(mask)) {}
    ~Umask_Scope() { umask(previous); }
    mode_t previous;
};

TEST_F(Workspace_E2e, InitAgainAndABuiltInServerFolder) {
    // Under a mask that takes nothing away, and over a control file that was opened to everybody, the secrets stay
    // the owner's.
    Umask_Scope open_mask(0);
    set_up_ada();
    EXPECT_EQ(mode_of(ada_.root() + ".kez"), 0700);
    EXPECT_EQ(mode_of(ada_.root() + ".kez/workspace.cfg"), 0600);
    chmod((ada_.root() + ".kez/workspace.cfg").c_str(), 0666);
    const Cli_Run again = ada_.kez({"init", "-email", "ada@example.com", "-host", host(), "-built_in_server", "true"});
    expect_lines(again, {"Workspace already existed on " + printed(ada_) +
                         ", setting its connection settings to ada@example.com|" + host()});
    EXPECT_FALSE(again.has("This folder was the workspace of")) << again.output;
    EXPECT_FALSE(fs::exists(ada_.root() + ".kez_server"));
    EXPECT_EQ(mode_of(ada_.root() + ".kez/workspace.cfg"), 0600);

    // A new folder gets a private server folder, and the command line refuses to start a built-in server.
    Cli_Workspace built_in;
    built_in.share_home_with(ada_);
    const Cli_Run refused =
        built_in.kez({"init", "-email", "ada@example.com", "-host", host(), "-built_in_server", "1"}, 60);
    expect_errors(refused, 1, {"Trying to run a client in cli mode with a built-in server, which is not supported"});
    EXPECT_EQ(mode_of(built_in.root() + ".kez_server"), 0700);
}

TEST_F(Workspace_E2e, InitOverAnotherPersonsWorkspaceWarnsAndStillReplacesTheSettings) {
    set_up_ada();
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_loopback_port());

    // Each init re-points ada's folder: to another person on the same server, then to another server.
    struct Case {
        std::string email, host;
        std::string before;  // the settings the folder had, as the warning names them
    };
    const Case cases[] = {
        {"bob@example.com", host(), "ada@example.com on " + host()},
        {"bob@example.com", nowhere, "bob@example.com on " + host()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.email + " on " + c.host);
        const Cli_Run run = ada_.kez({"init", "-email", c.email, "-host", c.host}, 60);
        const std::string warning = "This folder was the workspace of " + c.before +
                                    "; its connection settings now name " + c.email + " on " + c.host;
        // A warning, so on standard error; the settings are replaced all the same.
        EXPECT_NE(run.err.find(warning), std::string::npos) << run.output;
        EXPECT_TRUE(run.has("Workspace already existed on " + printed(ada_) +
                            ", setting its connection settings to " + c.email + "|" + c.host))
            << run.output;
        const std::string settings = read_file(ada_.root() + ".kez/workspace.cfg");
        EXPECT_NE(settings.find(c.email), std::string::npos) << settings;
        EXPECT_NE(settings.find(c.host.substr(c.host.find(':') + 1)), std::string::npos) << settings;
    }
}

TEST_F(Workspace_E2e, ABotWorkspaceKeepsItsTokenOnlyInItsStoredForm) {
    set_up_ada();
    std::unique_ptr<Protocol_Client> protocol = ada_protocol();
    ASSERT_TRUE(protocol);
    Kez_Command_Request ask = protocol_request(Kez_Command_Type::BOT_TOKEN_GET);
    ask.data.bot_token_get.generate = true;
    const Kez_Command_Response answer = Protocol_Client::last(protocol->call(std::move(ask)));
    ASSERT_EQ(answer.error, Kez_Command_Error::NONE);
    const uint64_t token = answer.data.bot_token_get.bot_token;
    ASSERT_NE(token, 0u);
    const std::string token_text = kez_bot_token_tprint(token);
    std::string upper = token_text;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    Cli_Workspace bot;
    const Cli_Run made = bot.kez({"init-bot", "-token", upper, "-host", host()});
    expect_lines(made, {"Workspace created on " + printed(bot) + " with connection settings bot|" + host(),
                        "Switched branch. Current branch alpha:dev"});
    EXPECT_FALSE(made.has("Password")) << made.output;
    put(bot.root() + "bot.txt", "made by the bot\n");
    const Cli_Run committed = bot.kez({"commit", "-ws_cl", "0", "-message", "by the bot"});
    expect_lines(committed, {"Committed changelist 1"});

    const std::string cfg = read_file(bot.root() + ".kez/workspace.cfg");
    EXPECT_EQ(mode_of(bot.root() + ".kez/workspace.cfg"), 0600);
    EXPECT_EQ(cfg.find("token = 0\n"), std::string::npos) << "a token is stored";
    const std::string everything = made.output + committed.output + cfg + read_file(bot.root() + ".kez/logs/log.txt");
    for (const std::string &form : {token_text, upper, std::to_string(token), token_text.substr(0, 9)})
        EXPECT_EQ(everything.find(form), std::string::npos) << form;
    // Nor does the stored form reach the console or the log.
    const size_t stored_at = cfg.find("\ntoken = ") + 9;
    const std::string stored = cfg.substr(stored_at, cfg.find('\n', stored_at) - stored_at);
    const std::string shown = made.output + committed.output + read_file(bot.root() + ".kez/logs/log.txt");
    EXPECT_EQ(shown.find(stored), std::string::npos) << stored;

    // Another port later keeps the token; the port is taken as typed.
    const Cli_Run port_80 = bot.kez({"init-bot", "-host", "127.0.0.1:80"}, 60);
    expect_errors(port_80, 1, {"Failed to connect to 127.0.0.1:80"});  // nothing listens there
    const std::string moved = read_file(bot.root() + ".kez/workspace.cfg");
    EXPECT_NE(moved.find("port = 2:80\n"), std::string::npos) << moved;
    const auto token_line = [](const std::string &text) {
        const size_t at = text.find("\ntoken = ");
        return text.substr(at, text.find('\n', at + 1) - at);
    };
    EXPECT_EQ(token_line(moved), token_line(cfg)) << moved;
}

// ---- the pinned certificate -----------------------------------------------------------------------------------------

TEST_F(Workspace_E2e, AServerWithAnotherCertificateGetsNoLogin) {
    set_up_ada();
    server_.stop();
    Server_Process other;
    const Tls_Test_Identity identity = tls_test_identity();
    fs::remove(other.folder() + "ssl_certificate.pem");
    fs::copy_file(identity.other_certificate_path, other.folder() + "ssl_certificate.pem");
    ASSERT_TRUE(other.start({"server", "-path", other.folder(), "-port", server_.port_text(), "-allow_non_empty_path",
                             "true", "-log_level", "debug"},
                            server_.port()))
        << other.console();
    const Cli_Run refused = ada_.kez({"changes"}, 5);
    expect_errors(refused, 1, {"presented a certificate (SHA-256 "});
    other.stop();
    EXPECT_EQ(other.log().find("LOGIN"), std::string::npos) << other.log();
}

// ---- the workspace as the commands leave it -------------------------------------------------------------------------

TEST_F(Workspace_E2e, StatusesIgnoredFilesAndTheFileTable) {
    set_up_ada();
    put(ada_.root() + "a.txt", "a\n");
    const Cli_Run added = ada_.kez({"changes"});
    expect_lines(added, {"1: <Changes>\n", "   [+] a.txt\n"});
    EXPECT_FALSE(added.has(".kez/")) << added.output;
    put(ada_.root() + "gone.txt", "gone\n");
    put(ada_.root() + "folder/inside.txt", "inside\n");
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "base"}), {"Committed changelist 1"});
    expect_lines(ada_.kez({"changes"}), {"No changes in workspace.\n"});
    // One fixed-size record per tracked file (.kez_ignore and .kez_locks, made by the first sync, included) after a
    // 15-byte header: the folder and the untracked file have none.
    put(ada_.root() + "untracked/u.txt", "not committed\n");
    expect_lines(ada_.kez({"changes"}), {"   [+] untracked/u.txt\n"});
    const std::string table = ada_.root() + ".kez/ws_files.db";
    expect_lines(ada_.kez({"convert", table}), {});
    const std::string converted = read_file(table + ".txt");
    EXPECT_EQ(fs::file_size(table), 15u + 48u * 5) << converted;
    EXPECT_NE(converted.find("entries = 5\n"), std::string::npos) << converted;
    EXPECT_EQ(converted.find("size = 14\n"), std::string::npos) << "the untracked file's size\n" << converted;
    fs::remove_all(ada_.root() + "untracked");

    put(ada_.root() + "a.txt", "edited\n");
    fs::remove(ada_.root() + "gone.txt");
    write_file(ada_.root() + ".kez_ignore", read_file(ada_.root() + ".kez_ignore") + "\nbuild/\n");
    put(ada_.root() + "build/x.o", "object");
    fs::create_symlink(ada_.root() + "nowhere", ada_.root() + "folder/dangling");
    const Cli_Run changed = ada_.kez({"changes"});
    expect_lines(changed, {"   [*] a.txt\n", "   [-] gone.txt\n"});
    EXPECT_FALSE(changed.has("x.o")) << changed.output;
    EXPECT_FALSE(changed.has("[-] folder/inside.txt")) << changed.output;
    EXPECT_FALSE(changed.has(".kez/")) << changed.output;
}

TEST_F(Workspace_E2e, LinksOutOfTheWorkspaceAreLeftOutAndTheRestCommits) {
    set_up_ada();
    // Beside the workspace: ada's HOME with her saved logins, and a folder with a secret.
    const std::string beside = fs::path(ada_.root()).parent_path().parent_path().string() + "/";
    put(beside + "outside/secret.txt", "secret\n");
    put(beside + "outside/sub/deep.txt", "deep\n");
    const struct {
        std::string link;
        std::string target;
        std::string named;  // as the warning names it: a folder with its "/"
    } links[] = {
        {"ext", "../outside", "ext/"},
        {"secret.txt", "../outside/secret.txt", "secret.txt"},
        {"up", "..", "up/"},
        {"nested/server", server_.folder(), "nested/server/"},  // the server's folder, its TLS private key in it
    };
    put(ada_.root() + "a.txt", "a\n");
    put(ada_.root() + "nested/n.txt", "n\n");
    for (const auto &l : links) fs::create_symlink(l.target, ada_.root() + l.link);

    auto count_of = [](const Cli_Run &run, const std::string &text) {
        size_t count = 0;
        for (size_t at = run.at(text); at != std::string::npos; at = run.at(text, at + 1)) count++;
        return count;
    };
    const Cli_Run changes = ada_.kez({"changes"});
    expect_lines(changes, {"   [+] a.txt\n", "   [+] nested/n.txt\n"});
    for (const auto &l : links) {
        EXPECT_FALSE(changes.has("] " + l.link)) << l.link << "\n" << changes.output;
        EXPECT_EQ(count_of(changes, "Leaving " + printed(ada_) + l.named +
                                        " out of the workspace, it is a symbolic link to "),
                  1u)
            << l.link << "\n" << changes.output;
        EXPECT_TRUE(changes.has("add the line \"" + l.named + "\" to .kez_ignore")) << l.link;
    }
    for (const char *outside : {"deep.txt", "kez_login.db", ".pem"}) EXPECT_FALSE(changes.has(outside)) << outside;

    // The rest of the workspace commits, and nothing from outside went with it.
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "links left out"}), {"Committed changelist 1"});
    expect_lines(ada_.kez({"changes"}), {"No changes in workspace.\n"});
    Cli_Workspace second;
    set_up_second(second);
    expect_lines(second.kez({"get-latest"}), {});
    EXPECT_EQ(tree_of(second.root()),
              (std::map<std::string, std::string>{{"a.txt", "a\n"}, {"nested/n.txt", "n\n"}}));

    // The lines the warnings give, added to .kez_ignore, leave the links out silently.
    std::string ignore = read_file(ada_.root() + ".kez_ignore");
    for (const auto &l : links) ignore += "\n" + l.named;
    write_file(ada_.root() + ".kez_ignore", ignore + "\n");
    const Cli_Run ignored = ada_.kez({"changes"});
    expect_lines(ignored, {"   [*] .kez_ignore\n"});
    EXPECT_FALSE(ignored.has("Leaving ")) << ignored.output;

    // Links that stay inside the workspace are followed as before.
    fs::create_symlink("nested", ada_.root() + "alias");
    fs::create_symlink("a.txt", ada_.root() + "a-link.txt");
    const Cli_Run inside = ada_.kez({"changes"});
    expect_lines(inside, {"   [+] a-link.txt\n", "   [+] alias/n.txt\n"});
    EXPECT_FALSE(inside.has("Leaving " + printed(ada_) + "alias/ out")) << inside.output;
    EXPECT_FALSE(inside.has("Leaving " + printed(ada_) + "a-link.txt out")) << inside.output;
    // The link out met again through the one that stays inside is left out there too.
    EXPECT_TRUE(
        inside.has("Leaving " + printed(ada_) + "alias/server/ out of the workspace, it is a symbolic link to "))
        << inside.output;
    EXPECT_FALSE(inside.has("] alias/server")) << inside.output;
}

TEST_F(Workspace_E2e, AControlFileOfAnotherDataVersionStopsEveryCommand) {
    set_up_ada();
    const std::string path = ada_.root() + ".kez/workspace.cfg";
    const std::string cfg = read_file(path);
    ASSERT_EQ(cfg.rfind("dv = 9\n", 0), 0u) << cfg;
    const struct {
        std::string version;
        std::string error;
    } cases[] = {
        {"dv = 10\n",
         "Aborting loading of workspace " + printed(ada_) + " since it has data version 10 which is newer"},
        {"dv = 7\n", "Aborting loading workspace " + printed(ada_) + " with data version 7 with Kez version "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        const std::string edited = c.version + cfg.substr(7);
        write_file(path, edited);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"changes"}, {"get-latest"}, {"commit", "-ws_cl", "0"}}) {
            const Cli_Run run = ada_.kez(args, 60);
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_TRUE(run.has(c.error)) << run.output;
        }
        EXPECT_EQ(read_file(path), edited);
    }
}

} // namespace
