// The server in the test's own process: start-up on a temporary folder, the storage figures, look-ups and paths,
// the configuration procedures, the statistics, and the tick's shutdown and restart, with the settable clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Debug.h"
#include "Kez_IPC.h"
#include "Kez_Server.h"
#include "log_capture.h"
#include "repository_fixture.h"
#include "server_process.h"
#include "server_test_fixture.h"
#include "test_support.h"

namespace {

// Looks for a complete message: the bracketed level, one space, the text and the newline straight
// after it, so a line that goes on past the expected text is not a match. The level must be given
// as the log pads it, five characters wide: "INFO " and "WARN " carry a trailing space, "DEBUG"
// does not.
bool has_line(const std::string &log, const std::string &level, const std::string &message) {
    return log.find("[" + level + "] " + message + "\n") != std::string::npos;
}

} // namespace

TEST_F(Server_Test, StartsAndKeepsItsStorageFiguresEqualToAWalk) {
    ASSERT_TRUE(start()) << log();
    Kez_Server &s = server();
    EXPECT_NE(-1, s.listen_socket.handle);
    // The handle is held twice, in the server and in the atomic server_listen_socket. The two have
    // to agree while the server listens, and both go back to -1 when the network is taken down.
    EXPECT_EQ(s.listen_socket.handle, server_listen_socket.load());
    EXPECT_EQ(folder_, s.path);
    EXPECT_EQ(fresh_walk(), s.stats.storage_stats);

    // A journaled write inside a transaction, one outside any, and the log growing.
    journal_push(s.journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    // This write happens while a transaction is open, so the running figures have to stay equal to
    // a walk through whatever the journal itself leaves on disk as well as through the new file.
    ASSERT_TRUE(kez_write_dv_text(s.path + "notes.db", [](String_Builder &sb) { sb.append("a few bytes\n"); }));
    ASSERT_TRUE(journal_pop(s.journal, false));
    ASSERT_TRUE(kez_write_dv_text(s.path + "other.cfg", [](String_Builder &sb) { sb.append("x\n"); }));
    // The log lies under the server folder too, so a log line alone changes what a walk finds,
    // without any call to kez_write_dv_text.
    kez_log(Kez_Log_Level::INFO, "one more line");
    EXPECT_EQ(fresh_walk(), s.stats.storage_stats);

    kez_server_deinit_network(&s);
    EXPECT_EQ(-1, s.listen_socket.handle);
    EXPECT_EQ(-1, server_listen_socket.load());
    kez_server_deinit_network(&s);  // a second call does nothing
}

// A relative folder: the journal keeps the path as given, and its own files still count under the server folder.
TEST_F(Server_Test, RelativeFolderKeepsTheFiguresExact) {
    // The result depends on the current directory of the test process. The slash is appended
    // because the relative path comes back without the one that folder_ ends in.
    std::string relative = std::filesystem::relative(folder_).string() + "/";
    Kez_Server_Init_Args args;
    port_text_ = std::to_string(free_loopback_port());
    args.port = port_text_;
    args.path = relative;
    args.logger_output = Kez_Logger_Output::NONE;
    ASSERT_TRUE(kez_server_init(args));
    // The server's own path is the full folder even though it was started with the relative one,
    // so paths built from it below do not depend on the current directory.
    EXPECT_EQ(folder_, server().path);
    EXPECT_EQ(fresh_walk(), server().stats.storage_stats);
    journal_push(server().journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    ASSERT_TRUE(kez_write_dv_text(server().path + "notes.db", [](String_Builder &sb) { sb.append("abc\n"); }));
    ASSERT_TRUE(journal_pop(server().journal, false));
    EXPECT_EQ(fresh_walk(), server().stats.storage_stats);
}

TEST_F(Server_Test, LogsEveryBranchOfEveryProject) {
    {
        // The database lives in this inner block and is destroyed before the start, so what the
        // server knows about the projects comes from the folder and not from this object.
        Kez_Project_Db db;
        Kez_Project *game = test_create_project(db, folder_, 1, "Game");
        // Branch ids follow the order of creation: "main" is 1 and "dev" is 2. The look-ups and
        // the path ending in "1/2/" further down rely on that.
        test_create_branch(*game, "main", 0);
        test_create_branch(*game, "dev", 0);
        test_create_project(db, folder_, 2, "Empty");
    }
    ASSERT_TRUE(start()) << log();
    std::string text = log();
    EXPECT_TRUE(has_line(text, "INFO ", "Branches:")) << text;
    EXPECT_TRUE(has_line(text, "INFO ", "  Game:main - head changelist: 0")) << text;
    EXPECT_TRUE(has_line(text, "INFO ", "  Game:dev - head changelist: 0")) << text;
    // A project without a created branch still has its own entry in the figures.
    EXPECT_EQ(2u, server().stats.storage_stats.project_stats.size());
    EXPECT_EQ(fresh_walk(), server().stats.storage_stats);

    // Look-ups: by id, by name with only A-Z folded, and branches loaded on first use.
    Kez_Server &s = server();
    EXPECT_EQ("Game", kez_server_get_project(s, 1u)->data.name);
    // Ids start at 1, so 0 and the first id past the last project both give a null pointer.
    EXPECT_EQ(nullptr, kez_server_get_project(s, 0u));
    EXPECT_EQ(nullptr, kez_server_get_project(s, 3u));
    // Case is folded, but the whole name has to match: a trailing space or a mere prefix such as
    // "Gam" finds nothing.
    EXPECT_EQ("Empty", kez_server_get_project(s, "eMPTY")->data.name);
    EXPECT_EQ(nullptr, kez_server_get_project(s, "Empty "));
    EXPECT_EQ(nullptr, kez_server_get_project(s, "Gam"));
    // The look-up fills its result from the left. Project 0 leaves both pointers null, while a
    // known project with an unknown branch still returns the project, so a caller can tell which
    // of the two ids was wrong.
    Kez_Server_Branch_Lookup none = kez_server_get_branch(s, 0, 1);
    EXPECT_EQ(nullptr, none.project);
    EXPECT_EQ(nullptr, none.branch);
    Kez_Server_Branch_Lookup project_only = kez_server_get_branch(s, 1, 0);
    EXPECT_EQ(kez_server_get_project(s, 1u), project_only.project);
    EXPECT_EQ(nullptr, project_only.branch);
    EXPECT_EQ(nullptr, kez_server_get_branch(s, 1, 3).branch);
    // Index 1 holds the branch with id 2. The state has to be read before the next look-up,
    // because that look-up is what loads the branch.
    ASSERT_EQ(Kez_Branch_Load_State::NOT_LOADED, s.project_db.projects[0].branch_db.branches[1].load_state);
    Kez_Server_Branch_Lookup dev = kez_server_get_branch(s, 1, 2);
    ASSERT_NE(nullptr, dev.branch);
    EXPECT_EQ("dev", dev.branch->data.name);
    EXPECT_EQ(Kez_Branch_Load_State::LOADED, dev.branch->load_state);

    // The ids become folder levels between the server folder and the name, as in "12/3/asset.db".
    // An empty name gives the folder itself with its closing slash. Project 12 does not exist
    // here, so the path is built without looking the ids up.
    EXPECT_EQ(folder_ + "kez_server.cfg", kez_server_get_path_talloc(s, "kez_server.cfg"));
    EXPECT_EQ(folder_, kez_server_get_path_talloc(s, ""));
    EXPECT_EQ(folder_ + "12/cl.db", kez_server_get_path_talloc(s, 12u, "cl.db"));
    EXPECT_EQ(folder_ + "12/3/asset.db", kez_server_get_path_talloc(s, 12u, 3u, "asset.db"));
    // Given a branch, the function takes both ids from it: project 1 and branch 2 for "dev".
    EXPECT_EQ(folder_ + "1/2/", kez_server_get_path_talloc(s, *dev.branch, ""));
}

TEST_F(Server_Test, NoProjectsNoBranchLines) {
    ASSERT_TRUE(start());
    EXPECT_EQ(std::string::npos, log().find("Branches:"));
}

TEST_F(Server_Test, StorageLineByLimit) {
    ASSERT_TRUE(start());
    Kez_Server &s = server();
    // Fixed figures replace the measured ones so that the whole line can be compared: 600 bytes of
    // metadata and 300 bytes in one project are the 900 B of the cases, and 2048 free bytes print
    // as 2.00 KB.
    s.stats.storage_stats = {};
    s.stats.storage_stats.metadata_bytes = 600;
    s.stats.storage_stats.project_stats.resize(1);
    s.stats.storage_stats.project_stats[0].data_bytes = 300;  // 900 bytes used
    s.stats.storage_free_bytes = 2048;
    struct Case {
        int64_t run_limit;     // -storage_limit: the hub's
        int64_t config_limit;  // kez_server.cfg's
        Kez_Log_Level level;
        std::string line;
    };
    // A positive run limit wins over the configured one; zero or a negative value falls back to
    // it, and with neither there is no percentage. The level turns to WARN at 90% and to ERROR at
    // 100%: 900 of 1000 is 90.00% and warns, 900 of 1001 is 89.91% and does not, 900 of 900 is
    // already an error. Free space is printed without a limit or with a run limit, but not with a
    // configured one.
    const Case cases[] = {
        {0, 0, Kez_Log_Level::INFO, "Storage 900 B (2.00 KB available)"},
        {-5, 0, Kez_Log_Level::INFO, "Storage 900 B (2.00 KB available)"},
        {0, 1000, Kez_Log_Level::WARN, "Storage 900 B / 1000 B (90.00%)"},
        {0, 1001, Kez_Log_Level::INFO, "Storage 900 B / 1001 B (89.91%)"},
        {900, 5000, Kez_Log_Level::ERROR, "Storage 900 B / 900 B (100.00%, 2.00 KB available)"},
        {899, 0, Kez_Log_Level::ERROR, "Storage 900 B / 899 B (100.11%, 2.00 KB available)"},
        {1000, 0, Kez_Log_Level::WARN, "Storage 900 B / 1000 B (90.00%, 2.00 KB available)"},
        {-1, 1000, Kez_Log_Level::WARN, "Storage 900 B / 1000 B (90.00%)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        s.stats.storage_limit_bytes = c.run_limit;
        s.config.storage_limit_bytes = c.config_limit;
        // A new capture for each case, so that index 0 below is this case's line and the count of
        // one is not spoiled by the case before.
        Log_Capture capture;
        kez_server_log_storage(&s);
        ASSERT_EQ(1u, capture.lines.size());
        EXPECT_EQ(c.line, capture.lines[0]);
        EXPECT_EQ(c.level, capture.levels[0]);
    }
}

TEST_F(Server_Test, LimitInForceAndTheHub) {
    ASSERT_TRUE(start());
    Kez_Server &s = server();
    struct Case {
        int64_t run_limit, config_limit, in_force;
        bool under_hub;
    };
    // A negative run limit counts as none, just like zero. Running under the hub is decided by the
    // run limit alone: {0, 500} has a limit in force and is still not under the hub.
    const Case cases[] = {{0, 0, 0, false}, {-7, 0, 0, false}, {0, 500, 500, false}, {-7, 500, 500, false},
                          {300, 500, 300, true}, {300, 0, 300, true}};
    for (const Case &c : cases) {
        s.stats.storage_limit_bytes = c.run_limit;
        s.config.storage_limit_bytes = c.config_limit;
        EXPECT_EQ(c.in_force, kez_server_get_storage_limit_bytes(s));
        EXPECT_EQ(c.under_hub, kez_is_server_running_on_kez_hub(s.stats));
    }

    // The hub's block: the eight storage figures summed (projects or none) and the statistics' own limit.
    s.stats.storage_limit_bytes = 0;
    s.config.storage_limit_bytes = 500;
    // The four top-level figures alone give 1 + 2 + 3 + 4 = 10, with an empty project list adding
    // nothing.
    s.stats.storage_stats = {1, 2, 3, 4, {}};
    s.stats.connections_current = 7;
    s.stats.network_sent_bytes = 9;
    Kez_IPC_Stats_Response block;
    kez_server_get_stats(&s, &block);
    EXPECT_EQ(10, block.storage_bytes);
    // The block carries the run limit, which is 0, and not the 500 that
    // kez_server_get_storage_limit_bytes would return here.
    EXPECT_EQ(0, block.storage_limit_bytes);
    EXPECT_EQ(7, block.connections_current);
    EXPECT_EQ(9, block.network_sent_bytes);
    EXPECT_EQ(s.stats.startup_time, block.startup_time);
    // The projects add 100 and 1000 to the 10 from above, which makes 1110. Different powers of
    // ten show which part is absent if the sum is wrong.
    s.stats.storage_stats.project_stats = {{10, 20, 30, 40}, {100, 200, 300, 400}};
    kez_server_get_stats(&s, &block);
    EXPECT_EQ(1110, block.storage_bytes);

    // The answer to SERVER_STATS copies every figure, the project list included.
    Kez_Server_Stats_Response response;
    EXPECT_EQ(Kez_Command_Error::NONE, kez_server_get_stats(&s, nullptr, &response));
    // The comparison reads s.stats after the call, so figures refreshed while answering have to be
    // in both places.
    EXPECT_EQ(s.stats, response.stats);
    EXPECT_GT(response.stats.ram_current_bytes, 0);
}

TEST_F(Server_Test, DiskSpaceIsAskedAtMostEveryThreeSeconds) {
    ASSERT_TRUE(start());
    Kez_Server &s = server();
    clock_set(timestamp_now(), 1000);
    // Zero lies before the clock's 1000 seconds, so the first call does query the disk whatever
    // the start-up asked before.
    s.time_can_query_disk_space = 0;
    Kez_Server_Disk_Space first = kez_server_get_disk_space(&s);
    EXPECT_GT(first.free_bytes, 0);
    EXPECT_GT(first.total_bytes, 0);

    // Within 3 s the figures are the stored ones: a folder that has gone is not noticed.
    std::string real_path = s.path;
    // The path now names a folder that does not exist, so a real query would fail and log. That
    // makes it visible whether a call asked the disk or used the stored figures.
    s.path = dir_.path() + "gone/";
    Log_Capture capture;
    // The clock stands at 1002.9, just short of the three seconds after the query at 1000. The
    // further 0.1 below reaches the limit, and the next call asks again.
    clock_advance(2.9);
    Kez_Server_Disk_Space second = kez_server_get_disk_space(&s);
    EXPECT_EQ(first.total_bytes, second.total_bytes);
    EXPECT_TRUE(capture.lines.empty());

    // Then a failed query: -1 for both, one ERROR, not asked again within 3 s.
    clock_advance(0.1);
    Kez_Server_Disk_Space failed = kez_server_get_disk_space(&s);
    EXPECT_EQ(-1, failed.free_bytes);
    EXPECT_EQ(-1, failed.total_bytes);
    // A failure sets the next permitted time as well. Without that, a missing folder would log an
    // error at each call, and the count of one line below would not hold.
    kez_server_get_disk_space(&s);
    ASSERT_EQ(1u, capture.lines.size());
    EXPECT_EQ("Failed to read disk space information for " + s.path, capture.lines[0]);
    // The real folder is put back so that nothing after this point works on the missing one.
    s.path = real_path;
}

TEST_F(Server_Test, LogLevelChangeIsSavedOnce) {
    ASSERT_TRUE(start());
    Kez_Server &s = server();
    std::string config_path = s.path + "kez_server.cfg";
    // One call on the app has to reach two places: the filter of the server's logger and the
    // configuration file, where ERROR is stored as the number 3.
    kez_app_set_log_level(&app_, Kez_Log_Level::ERROR);
    EXPECT_EQ(Kez_Log_Level::ERROR, s.logger_data.filter_level);
    EXPECT_NE(std::string::npos, read_file(config_path).find(" log_level = 3\n"));
    // With the file gone, a needless second save would show itself by creating it again.
    std::filesystem::remove(config_path);
    kez_app_set_log_level(&app_, Kez_Log_Level::ERROR);  // unchanged: nothing written
    EXPECT_FALSE(file_exists(config_path));
}

TEST_F(Server_Test, ShutdownAndRestartWhenNoConnectionIsLeft) {
    ASSERT_TRUE(start());
    Kez_Server &s = server();
    clock_set(timestamp_now(), 50);
    // The clock stands at 50, so the update has a window of 10 ms before its deadline.
    app_.frame_end_time = 50.01;

    Kez_Server_Update_Result idle = kez_server_update(0.01f);
    EXPECT_TRUE(idle.is_idle);
    EXPECT_FALSE(idle.exit);

    // A deadline already passed: no pass at all.
    app_.frame_end_time = 49;
    // The result is not idle although nothing else has changed since the call above: idleness is
    // found during a pass, and none was made.
    Kez_Server_Update_Result late = kez_server_update(0.01f);
    EXPECT_FALSE(late.is_idle);
    EXPECT_FALSE(late.exit);

    // A restart: the listening socket is closed before the new process starts with "-wait" "5".
    app_.frame_end_time = 50.01;
    std::string record_path = dir_.path() + "argv";
    // The variable names the file into which the started program writes its arguments. It has to
    // be set before the update, since a child process takes its environment at the moment it is
    // started.
    setenv("KEZ_RECORD_ARGV_FILE", record_path.c_str(), 1);
    // The first element is the program to launch and the rest are its arguments. The restart adds
    // its own two at the end.
    app_.arguments = {std::string(KEZ_TOOLS_DIR) + "/record_argv", "server", "-path", s.path};
    s.shutdown_request.type = Kez_Server_Shutdown_Type::RESTART;
    int port = std::stoi(port_text_);
    Kez_Server_Update_Result restarted = kez_server_update(0.01f);
    EXPECT_TRUE(restarted.exit);
    EXPECT_EQ(-1, s.listen_socket.handle);
    // The port has to refuse connections by now, otherwise the new process could find it still
    // taken.
    EXPECT_FALSE(loopback_port_accepts(port));
    // The child runs on its own, so its record can appear after the update has returned; hence the
    // wait for a non-empty file.
    ASSERT_TRUE(wait_until([&] { return read_file(record_path).size() > 0; }, 10));
    std::string expected_argv;
    // The record ends each argument with a zero byte. The loop also shows that the restart leaves
    // app_.arguments as it was: had "-wait" and "5" been added there, they would be expected
    // twice.
    for (const std::string &a : app_.arguments) expected_argv += a + '\0';
    expected_argv += std::string("-wait") + '\0' + "5" + '\0';
    EXPECT_EQ(expected_argv, read_file(record_path));
    unsetenv("KEZ_RECORD_ARGV_FILE");
    std::string text = read_file(folder_ + "logs/log.txt");
    EXPECT_TRUE(has_line(text, "INFO ", "Server restarting...")) << text;
    EXPECT_TRUE(has_line(text, "WARN ", "Launching " + app_.arguments[0] + " server -path " + s.path + " -wait 5"))
        << text;
    EXPECT_TRUE(has_line(text, "DEBUG", "Kez Server shutting down...")) << text;
}

TEST_F(Server_Test, RestartThatCannotStartStillExits) {
    ASSERT_TRUE(start());
    clock_set(timestamp_now(), 50);
    app_.frame_end_time = 50.01;
    // Nothing exists at this path, so the launch fails. The update must still ask for the exit,
    // leaving the error line as the notice that no successor is running.
    app_.arguments = {dir_.path() + "no_such_program", "server"};
    server().shutdown_request.type = Kez_Server_Shutdown_Type::RESTART;
    Log_Capture capture;
    EXPECT_TRUE(kez_server_update(0.01f).exit);
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Failed to queue restart, server will need to be launched manually"))
        << capture.text();

    Kez_Server &s = server();
    // The same server takes another request after the failed restart. The capture is emptied first
    // so that the check below sees the lines of this update alone.
    s.shutdown_request.type = Kez_Server_Shutdown_Type::SHUTDOWN;
    capture.clear();
    EXPECT_TRUE(kez_server_update(0.01f).exit);
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Server shutting down")) << capture.text();
}

TEST(ServerFolder, IsAServerByItsConfigurationAlone) {
    Temp_Dir dir;
    write_file(dir.path() + "user.db", "dv = 9\n");
    write_file(dir.path() + "ssl_certificate.pem", "x");
    EXPECT_FALSE(kez_is_server(dir.path()));
    // An empty configuration file is enough: its presence decides, not its content. The user
    // database and the certificate written above do not count.
    write_file(dir.path() + "kez_server.cfg", "");
    EXPECT_TRUE(kez_is_server(dir.path()));
}

TEST(ServerConfig, Procedures) {
    struct Port_Case {
        std::string port;
        bool valid;
    };
    // The bounds 1024 and 65535 are both included. The text has to be a number from its first to
    // its last character, so a trailing letter or space is refused like an empty string.
    const Port_Case ports[] = {{"1024", true}, {"65535", true}, {"9000", true}, {"1023", false}, {"65536", false},
                               {"", false},    {"90a", false},  {"-1", false},  {"9000 ", false}};
    for (const Port_Case &c : ports) {
        Kez_Server_Config config;
        config.port = c.port;
        Kez_Server_Config_Validity validity = kez_server_config_is_valid(config);
        EXPECT_EQ(c.valid, validity.is_valid) << c.port;
        EXPECT_EQ(c.valid ? Kez_Command_Error::NONE : Kez_Command_Error::PORT_INVALID, validity.error) << c.port;
    }

    // For empty input the FNV-1a hash is its 64-bit starting value, and one byte is one round of
    // xor and multiply. A change in the function would change hashes computed earlier.
    EXPECT_EQ(0xcbf29ce484222325ULL, kez_fnv1a_64(""));
    EXPECT_EQ(0xaf63dc4c8601ec8cULL, kez_fnv1a_64("a"));

    // A file without the hooks_enabled line reads it as true.
    Kez_Server_Config read;
    read.hooks_enabled = true;
    std::string text = "config\n uid = 5\n hooks = 0\n";
    int64_t offset = 0;
    ASSERT_TRUE(read_text(text, offset, read));
    EXPECT_EQ(5u, read.uid);
    EXPECT_TRUE(read.hooks_enabled);
    // The text has no line for this field either, so this is the default.
    EXPECT_EQ(Kez_Check_Integrity_Condition::ON_VERSION_UPGRADE, read.check_integrity);

    Kez_Server_Config config;
    config.uid = 42;
    config.version = KEZ_VERSION;
    config.port = "9000";
    // The command holds a line break on purpose. It has to be printed as the two characters \n, or
    // a hook's text could add a line that looks like a setting of its own.
    config.hooks.push_back({Kez_Hook_Type::COMMIT, "", "build.sh\nforged", "/work", true});
    // The version is spelled out, so this text has to change along with KEZ_VERSION. The hooks
    // line shows the enabled flag and then the number of hooks, and the hook's empty second field
    // is not printed.
    EXPECT_EQ(" uid: 42\n Version: 1.1.3\n Port: 9000\n Check Integrity: On Version Upgrade\n Log Level: Info\n "
              "Firewall Enabled: true\n Use IPv6: false\n Hooks: true (1)\n"
              "  [Commit] command: build.sh\\nforged, working_directory: /work, enabled: true\n",
              kez_server_config_tprint(config));

    Kez_Server_Config copy = kez_server_config_copy(config);
    // Changing the original after the copy proves that the hooks are not shared. The equality
    // check below compares copies with each other because config now differs.
    config.hooks[0].command = "changed";
    EXPECT_EQ("build.sh\nforged", copy.hooks[0].command);
    EXPECT_TRUE(copy == kez_server_config_copy(copy));
}

TEST_F(Server_Test, UpdateConfigAppliesWhatChanged) {
    ASSERT_TRUE(start());
    Kez_Server &s = server();
    Kez_Server_Config same = kez_server_config_copy(s.config);
    EXPECT_FALSE(kez_server_update_config(&s, same));

    Kez_Server_Config requested = kez_server_config_copy(s.config);
    // The uid and the version belong to the server: a request may carry other values, but they are
    // ignored while the remaining fields are applied.
    requested.uid = 1;
    requested.version = {9, 9, 9, 0};
    requested.log_level = Kez_Log_Level::WARN;
    requested.port = "9555";
    requested.hooks.push_back({Kez_Hook_Type::SHELVE, "", "x", "", true});
    // Saved before the update, since afterwards s.config could no longer show what the uid was.
    uint64_t uid = s.config.uid;
    EXPECT_TRUE(kez_server_update_config(&s, requested));
    EXPECT_EQ(uid, s.config.uid);
    EXPECT_EQ(KEZ_VERSION, s.config.version);
    EXPECT_EQ("9555", s.config.port);
    EXPECT_EQ(Kez_Log_Level::WARN, s.logger_data.filter_level);
    ASSERT_EQ(1u, s.config.hooks.size());
    // The hooks are moved out of the request, so a caller that still needs them has to make a copy
    // first.
    EXPECT_TRUE(requested.hooks.empty());
}

// '\' is an ordinary byte of a name here: a folder named with them keeps them, and every file of the server (journal
// included) lies in that one folder.
TEST_F(Server_Test, BackslashesStayInTheFolderName) {
    std::string odd = dir_.path() + "odd\\name\\/";
    std::filesystem::create_directories(odd);
    std::filesystem::copy(folder_, odd, std::filesystem::copy_options::recursive);
    // The fixture starts the server on folder_, so it has to point to the copy before start() is
    // called.
    folder_ = odd;
    ASSERT_TRUE(start());
    EXPECT_EQ(odd, server().path);
    for (const char *name : {"kez_server.cfg", "logs/log.txt", "journal.current", "crashdumps"})
        EXPECT_TRUE(std::filesystem::exists(odd + name)) << name;
    // A server that took the backslash for a separator would have created a folder named "odd"
    // beside the real one.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "odd/"));
}
