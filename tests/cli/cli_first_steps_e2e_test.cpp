// The README's road from a clean clone, as written: every indented command line of "Two commands" and "First steps",
// in its order and with its options, by the real kez-cli against the real server on free loopback ports (put in place
// of the README's 9000 and 9100). The folders the README makes are made as it says, in a new, empty folder that
// stands for the clone; the scripts' set-up and build are this build tree's, so `scripts/run.sh <arguments>` runs
// kez-cli with them, and without arguments what the script runs then. Two people: ada, the server's first user and so
// its administrator, and bob, with his own HOME and workspace; each first login's password is typed on a terminal. A
// README line that is added, changed or moved without this road following fails here.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// The indented command lines of the README's "Two commands" and "First steps" sections, in order, without their
// indentation.
std::vector<std::string> road_lines() {
    std::istringstream readme(read_file(std::string(KEZ_SOURCE_DIR) + "/README.md"));
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## ")) inside = line.starts_with("## Two commands") || line == "## First steps";
        if (inside && line.starts_with("    ")) lines.push_back(line.substr(4));
    }
    return lines;
}

// A command line split as a shell splits this simple form: words apart by spaces, double quotes keeping one word.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

class First_Steps_E2e : public ::testing::Test {
protected:
    std::string host() const { return "127.0.0.1:" + server_->port_text(); }

    // Takes the README's next line, which must be `line`.
    void expect_next(const std::string &line) {
        EXPECT_LT(next_, readme_.size()) << "the README has no line " << line;
        if (next_ < readme_.size()) {
            EXPECT_EQ(readme_[next_], line) << "README line " << next_ + 1 << " of the road";
        }
        next_++;
    }
    // The README's next line, which must be `line`; the arguments of its last command (after "kez-cli" or
    // "scripts/run.sh") with the test's ports in place, and a folder after -path taken in the clone.
    std::vector<std::string> next(const std::string &line) {
        expect_next(line);
        const size_t joined = line.rfind(" && ");
        std::vector<std::string> args = words_of(joined == std::string::npos ? line : line.substr(joined + 4));
        args.erase(args.begin());
        for (size_t i = 0; i < args.size(); i++) {
            if (args[i] == "9000") args[i] = server_->port_text();
            if (args[i] == "9100") args[i] = other_->port_text();
            if (args[i] == "127.0.0.1:9000") args[i] = host();
            if (i > 0 && args[i - 1] == "-path") args[i] = clone_.path() + args[i];
        }
        return args;
    }
    Cli_Run step(const Cli_Workspace &who, const std::string &line) { return who.kez(next(line)); }
    // A first `init`: the new password typed and confirmed.
    Cli_Run first_init(const Cli_Workspace &who, const std::string &line, const std::string &password) {
        return who.kez_on_terminal(next(line), {{CLI_PASSWORD_PROMPT, password}, {CLI_CONFIRM_PROMPT, password}});
    }

    const std::vector<std::string> readme_ = road_lines();
    size_t next_ = 0;
    Temp_Dir clone_;
    std::unique_ptr<Server_Process> server_, other_;
    Cli_Workspace ada_, bob_;
};

TEST_F(First_Steps_E2e, TheReadmeRoadRunsAsWritten) {
    ASSERT_FALSE(readme_.empty()) << "README.md has no \"Two commands\" or \"First steps\" section";

    // The sources: a new, empty folder stands for the clone, and this build tree for the set-up and the build.
    expect_next("apt-get update && apt-get install -y git && git clone <repository URL> kez && cd kez");

    // The run command without arguments makes kez-data when it is missing and starts a server there; Ctrl+C stops
    // it. The server folders already hold the tests' TLS identity (a new key takes long under the sanitizers), so each
    // first start is told that a folder which is not empty is meant; on the test's own port, as the default 9000 may
    // be taken.
    expect_next("scripts/run.sh");
    fs::create_directories(clone_.path() + "kez-data");
    server_ = std::make_unique<Server_Process>(clone_.path() + "kez-data", true);
    ASSERT_TRUE(server_->start({"server", "-path", clone_.path() + "kez-data", "-port", server_->port_text(),
                                "-allow_non_empty_path", "true"}))
        << server_->console();
    EXPECT_NE(server_->stop(), 128 + SIGKILL) << server_->console();

    // Its other examples: the help, and a second server in a folder made first.
    const Cli_Run help = run_cli(next("scripts/run.sh help"), clone_.path(), ada_.home());
    expect_lines(help, {"Command-Line Arguments:\n"});
    ASSERT_TRUE(fs::create_directory(clone_.path() + "other")) << "mkdir other";
    other_ = std::make_unique<Server_Process>(clone_.path() + "other", true);
    std::vector<std::string> other_args = next("mkdir other && scripts/run.sh server -path ./other -port 9100");
    other_args.insert(other_args.end(), {"-allow_non_empty_path", "true"});
    ASSERT_TRUE(other_->start(other_args)) << other_->console();
    EXPECT_NE(other_->stop(), 128 + SIGKILL) << other_->console();

    // The test command is what runs this test.
    expect_next("scripts/test.sh");

    // First steps: the same server again, in the folder the run command made.
    expect_next("mkdir -p kez-data");
    fs::create_directories(clone_.path() + "kez-data");
    ASSERT_TRUE(server_->start(next("kez-cli server -path kez-data -port 9000"))) << server_->console();

    // ada, the first user: her password typed twice, never shown; the only project and branch are switched to.
    const std::string ada_password = "ada-first-steps";
    expect_next("mkdir game && cd game");  // ada's workspace folder is a new, empty one
    const Cli_Run ada_init = first_init(ada_, "kez-cli init -email ada@example.com -host 127.0.0.1:9000", ada_password);
    expect_lines(ada_init, {"Workspace created on", "Switched branch. Current branch alpha:dev"});
    EXPECT_FALSE(ada_init.has(ada_password)) << ada_init.output;

    // Her files: a text and a binary image.
    expect_next("echo \"Hello\" > readme.txt && head -c 100000 /dev/urandom > logo.png");
    write_file(ada_.root() + "readme.txt", "Hello\n");
    std::string logo(200 * 1024, '\0');
    for (size_t i = 0; i < logo.size(); i++) logo[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(ada_.root() + "logo.png", logo);
    expect_lines(step(ada_, "kez-cli changes"),
                 {"Workspace: ada@alpha:dev\n", "All Changes:\n", "   [+] logo.png\n", "   [+] readme.txt\n"});
    expect_lines(step(ada_, "kez-cli commit -ws_cl 0 -message \"First files\""), {"Committed changelist 1"});
    expect_lines(ada_.kez({"changes"}), {"Current Changelist: 1 (Head: 1)\n", "No changes in workspace.\n"});

    // bob: added by ada, then his own workspace and password, and ada's files byte for byte.
    expect_lines(step(ada_, "kez-cli user-add -email bob@example.com"),
                 {"Added [user:2] = {bob@example.com, bob, Normal}"});
    ASSERT_NE(bob_.home(), ada_.home());
    const std::string bob_password = "bob-first-steps";
    expect_next("mkdir game && cd game");  // bob's too
    expect_lines(first_init(bob_, "kez-cli init -email bob@example.com -host 127.0.0.1:9000", bob_password),
                 {"Workspace created on", "Switched branch. Current branch alpha:dev"});
    expect_lines(step(bob_, "kez-cli get-latest"), {"Get 1 succeeded, Current changelist 1."});
    EXPECT_EQ(read_file(bob_.root() + "readme.txt"), "Hello\n");
    EXPECT_EQ(read_file(bob_.root() + "logo.png"), logo);

    // bob locks the image; both see him holding it.
    const Cli_Run locked = step(bob_, "kez-cli lock logo.png");
    expect_lines(locked, {});
    EXPECT_FALSE(locked.has("Cannot lock")) << locked.output;
    expect_lines(step(bob_, "kez-cli lock-list"), {"There are 1 locks:", "  logo.png (bob)"});
    expect_lines(ada_.kez({"lock-list"}), {"There are 1 locks:", "  logo.png (bob)"});

    // ada tags the first changelist, branches from it and switches to the branch.
    expect_lines(step(ada_, "kez-cli tag-add -name v1 -cl 1"), {"Tag v1 added to 1"});
    expect_lines(step(ada_, "kez-cli tag-list"), {"Tags: 1\n", "  v1 [cl:1]\n"});
    expect_lines(step(ada_, "kez-cli branch-add -project alpha -name feature -cl 1"),
                 {"Branch feature created from {dev:1}"});
    expect_lines(step(ada_, "kez-cli switch-branch -project alpha -branch feature"),
                 {"Switched branch. Current branch alpha:feature"});
    expect_lines(ada_.kez({"changes"}), {"Workspace: ada@alpha:feature\n", "No changes in workspace.\n"});
    EXPECT_EQ(read_file(ada_.root() + "readme.txt"), "Hello\n");
    EXPECT_EQ(read_file(ada_.root() + "logo.png"), logo);

    // An edit, an addition and a deletion, all undone.
    write_file(ada_.root() + "readme.txt", "Hello, edited\n");
    write_file(ada_.root() + "draft.txt", "draft\n");
    fs::remove(ada_.root() + "logo.png");
    expect_lines(ada_.kez({"changes"}), {"   [*] readme.txt\n", "   [+] draft.txt\n", "   [-] logo.png\n"});
    expect_lines(step(ada_, "kez-cli revert -ws_cl all"), {"Reverting local changes..."});
    EXPECT_EQ(read_file(ada_.root() + "readme.txt"), "Hello\n");
    EXPECT_EQ(read_file(ada_.root() + "logo.png"), logo);
    EXPECT_FALSE(fs::exists(ada_.root() + "draft.txt"));
    expect_lines(ada_.kez({"changes"}), {"No changes in workspace.\n"});
    expect_lines(step(ada_, "kez-cli conflict-list"), {"Workspace has no conflicts"});

    // The help's list of the main commands, and a command's options when its arguments are missing.
    expect_lines(step(ada_, "kez-cli help"), {"  init ", "  user-add ", "  branch-add ", "  switch-branch ",
                                              "  get ", "  changes ", "  commit "});
    expect_errors(step(ada_, "kez-cli tag-add"), 2,
                  {"Error: No arguments passed.", "  kez-cli tag-add -name <tag name> -cl <changelist id>"});

    // A conflict as a get leaves it: ada commits an edit of the text on dev while bob has edited his copy; his get
    // keeps his bytes and lists the file.
    expect_lines(ada_.kez({"switch-branch", "-project", "alpha", "-branch", "dev"}),
                 {"Switched branch. Current branch alpha:dev"});
    write_file(ada_.root() + "readme.txt", "Hello from ada\n");
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "Greeting"}), {"Committed changelist 2"});
    write_file(bob_.root() + "readme.txt", "Hello from bob\n");
    expect_lines(bob_.kez({"get-latest"}), {"Current changelist 2."});
    EXPECT_EQ(read_file(bob_.root() + "readme.txt"), "Hello from bob\n");
    expect_lines(bob_.kez({"conflict-list"}), {"Conflicts 1:", "readme.txt"});

    EXPECT_EQ(next_, readme_.size()) << "README lines the road did not run, from: "
                                     << (next_ < readme_.size() ? readme_[next_] : "");
}

} // namespace
