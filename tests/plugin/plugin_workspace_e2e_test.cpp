// An editor plug-in driving real workspaces, every side in a process of its own: the real `kez-cli server`,
// workspaces set up by the client driver as a new user does (a password typed on a terminal the first time, the
// saved login after that), `plugin_client` in the graphical client's place on a workspace, and the C host on
// libkez_plugin.so in the editor's place, running scripts of requests. The commits, gets, reverts, conflicts and lock
// hand-overs the editor asks for are the client's real ones; what they leave is checked on disk, through another
// workspace and with `kez-cli` itself. Every process started here is stopped by its pid.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "Kez_Plugin.h"
#include "client_test_support.h"
#include "content_e2e_support.h"
#include "pty_session.h"


namespace {

namespace fs = std::filesystem;
using Error = Kez_Command_Error;

const std::string TOOLS = std::string(KEZ_TOOLS_DIR) + "/";
const std::string PASSWORD = "kez-plugin-e2e-password";

std::string text_of(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

bool has_line(const std::string &output, const std::string &line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// The error flags of the responses of request kind `type` in a host's output, in order ("01": a success, then an
// error).
std::string errors_of(const std::string &output, int type) {
    std::string flags;
    const std::regex response("response [0-9]+ type=" + std::to_string(type) + " error=([01])");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), response); it != std::sregex_iterator(); ++it)
        flags += (*it)[1].str();
    return flags;
}

// A program left running while the test goes on: its standard output and error go to a file; it is stopped by its
// pid with SIGTERM (SIGKILL after 20 s) when the test ends.
class Background_Program {
public:
    Background_Program(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const std::string &output_path)
        : output_path_(output_path) {
        std::vector<std::string> argv_strings = {program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &arg : argv_strings) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings(env.begin(), env.end());
        for (char **entry = environ; *entry; ++entry) {
            const std::string_view name = std::string_view(*entry).substr(0, std::string_view(*entry).find('='));
            const bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string &e) {
                return e.starts_with(std::string(name) + "=");
            });
            if (!overridden) env_strings.emplace_back(*entry);
        }
        std::vector<char *> envp;
        for (std::string &entry : env_strings) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background_Program() { stop(); }
    Background_Program(const Background_Program &) = delete;
    Background_Program &operator=(const Background_Program &) = delete;

    std::string output() const { return read_file(output_path_); }
    // Waits until the output holds `text`; false when the program ended first or after `seconds`.
    bool wait_for(const std::string &text, double seconds = 120) {
        return wait_until([&] { return output().find(text) != std::string::npos || has_ended(); }, seconds) &&
               output().find(text) != std::string::npos;
    }
    bool has_ended() {
        if (pid_ <= 0) return true;
        if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    // Waits for the program to end by itself; its exit status (-1 when it had to be killed).
    int wait_exit(double seconds) {
        if (!wait_until([&] { return has_ended(); }, seconds)) stop();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!wait_until([&] { return has_ended(); }, 20)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

private:
    std::string output_path_;
    pid_t pid_ = -1;
    int status_ = -1;
};

class Plugin_Workspace_E2e : public testing::Test {
protected:
    struct Workspace {
        std::string root;  // ending in '/'
        std::string home;
    };

    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.process().console();
        for (const char *email : {"ann@kez.test", "bob@kez.test"}) {
            Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
            const std::string name = std::string(email).substr(0, std::string(email).find('@'));
            add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, name, 0};
            ASSERT_EQ(Protocol_Client::last(server_.admin().call(std::move(add))).error, Error::NONE);
        }
    }
    void TearDown() override {
        editors_.clear();  // stopped before their channels go
        for (const std::string &root : roots_) {
            shm_unlink(kez_plugin_channel_name(root, true).c_str());
            shm_unlink(kez_plugin_channel_name(root, false).c_str());
        }
    }

    std::vector<std::string> env(const Workspace &ws) const { return {"HOME=" + ws.home}; }

    // A new workspace of `email` in <dir>/<name>/, connected once: the first one of a home types the password.
    Workspace make_workspace(const std::string &name, const std::string &email, const std::string &home) {
        Workspace ws{dir_.path() + name + "/", dir_.path() + home};
        fs::create_directories(ws.root);
        fs::create_directories(ws.home);
        roots_.push_back(ws.root);
        Pty_Session pty;
        const std::string host = "127.0.0.1:" + server_.process().port_text();
        EXPECT_TRUE(pty.start(TOOLS + "client_driver", {ws.root, "setup", "-email", email, "-host", host}, ws.root,
                              env(ws)));
        if (logged_in_.insert(email).second) {
            for (const char *prompt : {"Password (min 8 characters):", "Confirm Password:"}) {
                EXPECT_NE(pty.wait_for(prompt), std::string::npos) << pty.output();
                pty.type(PASSWORD + "\r");
            }
        }
        EXPECT_EQ(pty.wait_exit(120), 0) << pty.output();
        return ws;
    }

    // The client driver's run in a workspace; its output.
    std::string drive(const Workspace &ws, const std::vector<std::string> &args) {
        std::vector<std::string> all = {ws.root};
        all.insert(all.end(), args.begin(), args.end());
        const Run_Result result = run_program(TOOLS + "client_driver", all, ws.root, env(ws));
        EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
        return result.output + result.errors;
    }
    void write(const Workspace &ws, const std::string &path, const std::string &content) {
        fs::create_directories(fs::path(ws.root + path).parent_path());
        write_file(ws.root + path, content);
    }

    // `plugin_client` on the workspace, ready.
    Background_Program &start_client(const Workspace &ws) {
        const std::string output = dir_.path() + "client_" + std::to_string(editors_.size());
        editors_.push_back(std::make_unique<Background_Program>(TOOLS + "plugin_client", std::vector{ws.root},
                                                                env(ws), output));
        Background_Program &client = *editors_.back();
        EXPECT_TRUE(client.wait_for("plugin_client ready")) << client.output();
        // As an editor does, a ping first: its answer comes once the client's start (login, syncs) is behind it, and
        // actions asked for from then on find the workspace's project and branch.
        EXPECT_EQ(errors_of(host(ws, "ping\nwait_response\n"), 1), "0") << client.output();
        return client;
    }

    // A new file holding `script`; its path.
    std::string script_file(const std::string &script) {
        const std::string path = dir_.path() + "script_" + std::to_string(++scripts_);
        write_file(path, script);
        return path;
    }
    // The C host's run of `script` on the workspace; its standard output.
    std::string host(const Workspace &ws, const std::string &script, const std::string &temp_override = {}) {
        std::vector<std::string> args = {ws.root, script_file(script)};
        if (!temp_override.empty()) args.push_back(temp_override);
        const Run_Result result = run_program(TOOLS + "plugin_host", args, ws.root, env(ws));
        EXPECT_EQ(result.exit_status, 0) << script << result.output << result.errors;
        EXPECT_TRUE(has_line(result.output, "allocations 0")) << result.output;
        return result.output;
    }
    // The host started in the background on `script`, for a conversation with another editor.
    Background_Program &host_in_background(const Workspace &ws, const std::string &script) {
        const std::string script_path = script_file(script);
        editors_.push_back(std::make_unique<Background_Program>(
            TOOLS + "plugin_host", std::vector{ws.root, script_path}, env(ws), script_path + ".out"));
        return *editors_.back();
    }

    // The plug-in's record of one file, as the host prints it ("{asset=...}"), asked for until it matches `pattern`
    // (the client sees edits on disk through its watcher, a little later); the last record when it never does.
    std::string file_state_matching(const Workspace &ws, const std::string &path, const std::string &pattern,
                                    double seconds = 120) {
        const std::regex wanted(pattern);
        std::string record;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            const std::string out = host(ws, "file_state|" + path + "\nwait_response\n");
            const size_t at = out.find(" type=20 error=0 {");
            record = at == std::string::npos ? out : out.substr(at + 17, out.find('}', at) - at - 16);
            if (std::regex_search(record, wanted)) return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        return record;
    }
    uint32_t asset_of(const Workspace &ws, const std::string &path) {
        std::smatch match;
        const std::string record = file_state_matching(ws, path, "asset=[1-9]");
        return std::regex_search(record, match, std::regex("asset=([0-9]+)")) ? std::stoul(match[1]) : 0;
    }
    // The workspace changelist holding `path`, from the plug-in's list.
    int64_t ws_cl_holding(const Workspace &ws, const std::string &path) {
        const std::string out = host(ws, "ws_cl_list\nwait_response\n");
        std::smatch match;
        const std::regex holding("\\{ws_cl=([0-9]+) [^}]*path=\"" + path + "\"");
        return std::regex_search(out, match, holding) ? std::stoll(match[1]) : -1;
    }

    Client_App client_app_;
    Running_Server server_;
    Temp_Dir dir_;
    std::vector<std::string> roots_;
    std::set<std::string> logged_in_;  // users whose password was typed once: their homes hold the saved login
    std::vector<std::unique_ptr<Background_Program>> editors_;
    int scripts_ = 0;
};

TEST_F(Plugin_Workspace_E2e, AnEditorCommitsRevertsResolvesAndGetsThroughTheClient) {
    Workspace ann = make_workspace("ann", "ann@kez.test", "home_ann");
    write(ann, "Art/Hero.png", "hero, first");
    write(ann, "Art/Map.png", "map, first");
    ASSERT_NE(drive(ann, {"commit", "-message", "first"}).find("Committed changelist 1"), std::string::npos);
    // Ann's second workspace, on the same machine and login.
    Workspace other = make_workspace("ann_other", "ann@kez.test", "home_ann");
    ASSERT_NE(drive(other, {"get"}).find("get: done, current changelist 1"), std::string::npos);
    start_client(ann);

    // A changelist of the edited file, committed from the editor.
    write(ann, "Art/Map.png", "map, edited in the editor");
    ASSERT_NE(file_state_matching(ann, "Art/Map.png", "status=2").find("status=2"), std::string::npos);
    const int64_t map_ws_cl = ws_cl_holding(ann, "Art/Map.png");
    ASSERT_GT(map_ws_cl, 0);
    std::string out = host(ann, tprint("ws_cl_commit|the map, edited|%|0\nwait_response\n"
                                       "ws_cl_commit|no such changelist|99|0\nwait_response\n"
                                       "file_state|Art/Map.png\nwait_response\n",
                                       map_ws_cl));
    EXPECT_EQ(errors_of(out, 15), "01") << out;  // the second started nothing: not a success
    EXPECT_NE(out.find("type=20 error=0 {asset="), std::string::npos) << out;
    EXPECT_NE(out.find(" head=2 status=0 "), std::string::npos) << out;
    // The other workspace lists the new changelist.
    const Run_Result listed = run_kez({"cl-list", "-project", "alpha", "-output", dir_.path() + "cls.txt"},
                                      other.root, env(other));
    EXPECT_EQ(listed.exit_status, 0) << listed.output << listed.errors;
    const std::string cls = read_file(dir_.path() + "cls.txt");
    EXPECT_TRUE(std::regex_search(cls, std::regex("(^|\n)2 [^\n]* the map, edited\n"))) << cls;

    // The same file edited again, committed with the files alone.
    write(ann, "Art/Map.png", "map, edited twice");
    ASSERT_NE(file_state_matching(ann, "Art/Map.png", "status=2").find("status=2"), std::string::npos);
    out = host(ann, "file_commit|the map, again|0|Art/Map.png\nwait_response\nfile_state|Art/Map.png\nwait_response\n");
    EXPECT_EQ(errors_of(out, 25), "0") << out;
    EXPECT_NE(out.find(" head=3 status=0 "), std::string::npos) << out;

    // A newer revision of the hero, committed from the other workspace, makes ann's commit of her own edit fail.
    ASSERT_NE(drive(other, {"get"}).find("get: done, current changelist 3"), std::string::npos);
    EXPECT_EQ(read_file(other.root + "Art/Map.png"), "map, edited twice");
    write(other, "Art/Hero.png", "hero, from the other workspace");
    ASSERT_NE(drive(other, {"commit", "-message", "hero elsewhere"}).find("Committed changelist 4"), std::string::npos);
    write(ann, "Art/Hero.png", "hero, edited in the editor");
    ASSERT_NE(file_state_matching(ann, "Art/Hero.png", "status=2").find("status=2"), std::string::npos);
    const int64_t hero_ws_cl = ws_cl_holding(ann, "Art/Hero.png");
    ASSERT_GT(hero_ws_cl, 0);
    out = host(ann, tprint("ws_cl_commit|the hero, edited|%|0\nwait_response\n", hero_ws_cl));
    EXPECT_EQ(errors_of(out, 15), "1") << out;
    EXPECT_GT(ws_cl_holding(ann, "Art/Hero.png"), 0);

    // Getting the head puts the hero in conflict with ann's edit; the editor resolves it by hand.
    out = host(ann, "get_cl|0\nwait_response\nfile_state|Art/Hero.png\nwait_response\n");
    EXPECT_EQ(errors_of(out, 60), "0") << out << editors_[0]->output();
    EXPECT_NE(out.find(" status=2 lock=0 conflict=1 base=1:1 remote=4:1 "), std::string::npos) << out;
    EXPECT_EQ(read_file(ann.root + "Art/Hero.png"), "hero, edited in the editor");
    out = host(ann, "file_resolve|Art/Hero.png\nwait_response\nfile_state|Art/Hero.png\nwait_response\n");
    EXPECT_EQ(errors_of(out, 24), "0") << out;
    EXPECT_NE(out.find(" conflict=4 "), std::string::npos) << out;
    Temp_Dir converted;
    fs::copy_file(ann.root + ".kez/1/1/conflict.db", converted.path() + "conflict.db");
    const Run_Result convert = run_kez({"convert", "conflict.db"}, converted.path(), env(ann));
    EXPECT_EQ(convert.output, "Converted conflict.db => conflict.db.txt\n") << convert.errors;
    EXPECT_NE(read_file(converted.path() + "conflict.db.txt").find(" state = 4\n"), std::string::npos);

    // Reverting the edit brings back the head's hero.
    out = host(ann, "file_revert|Art/Hero.png\nwait_response\n");
    EXPECT_EQ(errors_of(out, 23), "0") << out;
    EXPECT_NE(out.find(" status=0 "), std::string::npos) << out;
    EXPECT_EQ(read_file(ann.root + "Art/Hero.png"), "hero, from the other workspace");

    // At the head already, a get of the head answers without error; an older changelist moves the workspace there.
    out = host(ann, "get_cl|0\nwait_response\nget_cl|1\nwait_response\nping\nwait_response\nwait_notification|1\n");
    EXPECT_EQ(errors_of(out, 60), "00") << out;
    EXPECT_NE(out.find("notification type=1 id=0 project=1 branch=1 head=4 current=1 "), std::string::npos) << out;
    EXPECT_EQ(read_file(ann.root + "Art/Map.png"), "map, first");
    EXPECT_EQ(read_file(ann.root + "Art/Hero.png"), "hero, first");
}

TEST_F(Plugin_Workspace_E2e, AFileGetLeavesTheServersVersionsWhereTheEditorLooks) {
    Workspace ann = make_workspace("ann", "ann@kez.test", "home_ann");
    const std::string hero_first = text_of(content_mixed(300'000, 5, 70'000));
    const std::string map_second = text_of(content_random(90'000, 9));
    write(ann, "Art/Hero.png", hero_first);
    write(ann, "Art/Map", "map, first");
    ASSERT_NE(drive(ann, {"commit", "-message", "first"}).find("Committed changelist 1"), std::string::npos);
    // The map's second version comes from another workspace: this one's store never held it.
    Workspace other = make_workspace("ann_other", "ann@kez.test", "home_ann");
    ASSERT_NE(drive(other, {"get"}).find("get: done, current changelist 1"), std::string::npos);
    write(other, "Art/Map", map_second);
    ASSERT_NE(drive(other, {"commit", "-message", "second"}).find("Committed changelist 2"), std::string::npos);
    write(ann, "Art/Hero.png", "hero, edited since");
    start_client(ann);
    const uint32_t hero = asset_of(ann, "Art/Hero.png");
    const uint32_t map = asset_of(ann, "Art/Map");
    ASSERT_NE(hero, 0u);
    ASSERT_NE(map, 0u);

    Temp_Dir elsewhere;
    fs::create_directories(elsewhere.path() + "real/");
    fs::create_directory_symlink(elsewhere.path() + "real/", elsewhere.path() + "link");
    struct Case {
        std::string override_folder;
        std::string expected_folder;
    };
    const std::string workspace_temp = ann.root + ".kez/1/1/temp/";
    const Case cases[] = {
        {"", workspace_temp},
        {elsewhere.path(), elsewhere.path()},
        {elsewhere.path() + "link/", workspace_temp},  // a link is refused
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.override_folder);
        for (const std::string &old : {c.expected_folder + tprint("Hero_[remote][1_1][%].png", hero),
                                       c.expected_folder + tprint("Map_[remote][2_1][%]", map)})
            fs::remove(old);
        // Three files, one of them without an asset: two server versions are written.
        const std::string out = host(ann,
                                     "ping\nwait_response\nwait_notification|1\n" +
                                         tprint("file_get|1:1:%|2:1:0|2:1:%\nwait_response\n", hero, map) +
                                         tprint("temp_path|Art/Hero.png|1|1|%\ntemp_path|Art/Map|2|1|%\n", hero, map),
                                     c.override_folder);
        EXPECT_NE(out.find(" type=27 error=0 success=0"), std::string::npos) << out;
        const std::string hero_path = c.expected_folder + tprint("Hero_[remote][1_1][%].png", hero);
        const std::string map_path = c.expected_folder + tprint("Map_[remote][2_1][%]", map);
        if (c.override_folder.empty() || c.override_folder == c.expected_folder) {
            EXPECT_TRUE(has_line(out, "temp_path " + hero_path)) << out;
            EXPECT_TRUE(has_line(out, "temp_path " + map_path)) << out;
        }
        ASSERT_TRUE(wait_until([&] { return file_exists(hero_path) && file_exists(map_path); }, 120))
            << editors_[0]->output();
        EXPECT_TRUE(wait_until([&] { return read_file(map_path) == map_second; }, 10));
        EXPECT_TRUE(read_file(hero_path) == hero_first);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path() + "real/"));
    EXPECT_NE(editors_[0]->output().find("Ignoring plug-in temp path override " + elsewhere.path() +
                                         "link/, using the workspace's temp folder"),
              std::string::npos)
        << editors_[0]->output();
    // The workspace's own files are untouched.
    EXPECT_EQ(read_file(ann.root + "Art/Hero.png"), "hero, edited since");
    EXPECT_EQ(read_file(ann.root + "Art/Map"), "map, first");
}

TEST_F(Plugin_Workspace_E2e, ALockPassesBetweenTwoEditors) {
    Workspace ann = make_workspace("ann", "ann@kez.test", "home_ann");
    write(ann, "Art/Hero.png", "hero");
    ASSERT_NE(drive(ann, {"commit", "-message", "first"}).find("Committed changelist 1"), std::string::npos);
    Workspace bob = make_workspace("bob", "bob@kez.test", "home_bob");
    ASSERT_NE(drive(bob, {"get"}).find("get: done, current changelist 1"), std::string::npos);
    start_client(ann);
    start_client(bob);

    const std::string locked = host(ann, "file_lock|Art/Hero.png\nwait_response\n");
    EXPECT_NE(locked.find(" lock=5 "), std::string::npos) << locked << editors_[0]->output();
    // Bob's editor sees ann's lock.
    EXPECT_NE(file_state_matching(bob, "Art/Hero.png", "lock=2 .*owner=\"ann\"").find("owner=\"ann\""),
              std::string::npos);

    // Bob asks; ann's editor hears it and gives the lock; bob's editor hears the answer.
    Background_Program &ann_editor = host_in_background(
        ann, "ping\nwait_response\nwait_notification|20\nlock_give|Art/Hero.png|bob|1\nwait_response\n"
             "dismiss|0\nupdate|3\n");
    ASSERT_TRUE(ann_editor.wait_for(" type=1 error=0")) << ann_editor.output();
    const std::string bob_out = host(bob, "lock_ask|Art/Hero.png\nwait_response\nwait_notification|21\n");
    EXPECT_EQ(ann_editor.wait_exit(120), 0) << ann_editor.output();
    EXPECT_TRUE(has_line(ann_editor.output(), "notification type=20 id=0 path=\"Art/Hero.png\" requester=\"bob\""))
        << ann_editor.output();
    EXPECT_NE(ann_editor.output().find(" type=40 error=0"), std::string::npos) << ann_editor.output();
    EXPECT_TRUE(has_line(bob_out, "notification type=21 id=0 path=\"Art/Hero.png\" responder=\"ann\" accepted=1"))
        << bob_out;
    // Each side now sees bob as the owner.
    EXPECT_NE(file_state_matching(bob, "Art/Hero.png", "lock=5 .*owner=\"bob\"").find("lock=5"), std::string::npos);
    EXPECT_NE(file_state_matching(ann, "Art/Hero.png", "lock=2 .*owner=\"bob\"").find("lock=2"), std::string::npos);
}

} // namespace
