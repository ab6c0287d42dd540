// Server hooks and maintenance end to end: the real `kez-cli server` on loopback with TLS, driven by the protocol test
// client (with its shelve-and-commit series). The server folder is prepared before the server starts (the project
// "Game" with its branch "dev", changelist 1 committed with a comment full of spaces, quotes and a line feed, branch
// temporary files and an old log); hooks are configured with SERVER_CONFIG and run as real processes (the
// hook_recorder tool); the server's log is read once it has stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Hooks.h"
#include "Kez_Maintenance.h"
#include "Kez_Project.h"
#include "Runtime/Escape.h"
#include "content_client.h"
#include "hook_test_support.h"
#include "protocol_client.h"
#include "repository_fixture.h"

namespace {

using Args = std::vector<std::string>;
using Error = Kez_Command_Error;
using Hook_Type = Kez_Hook_Type;
using Purge = Kez_Purge::Type;
using Type = Kez_Command_Type;

// The hook tests expect this text back as a single argument, byte for byte. A shell would run the
// part after the semicolon and expand `$(reboot)`, splitting at spaces would give many arguments,
// and the `$` inside the value must not be taken for another hook variable.
constexpr const char *COMMENT = "Fix \"the\" build; rm -rf / $(reboot)\nsecond line";

// What the server folder holds before the first start: project 1 "Game" (build flag "Build", which affects the stable
// state) with branch 1 "dev" and changelist 1 committed by user 1 (the administrator the first login makes).
void prepare_server_folder(const std::string &folder) {
    // The repository helpers run with the global `app` pointing at a local server-mode `Kez_App`.
    // The old pointer is put back as the last step, since `prepare_app` dies with this function
    // and `app` would dangle.
    Context_Scope scope;
    Kez_App prepare_app;
    prepare_app.mode = Kez_Mode::SERVER;
    prepare_app.version = KEZ_VERSION;
    Kez_App *saved = app;
    app = &prepare_app;
    Kez_Project_Db project_db;
    Kez_Project *game = test_create_project(project_db, folder, 1, "Game");
    // Set before `kez_project_db_save`, so that the saved project holds the flag. Its id 1 is the
    // one `set_build_flag` sends, and its name "Build" is what a hook gets for `$flag_name`.
    game->data.build_flags = {{"Build", "hammer", 1, true, false}};
    kez_project_db_save(project_db, folder);
    Kez_Branch *dev = test_create_branch(*game, "dev", 0);
    // One file is given here, yet the payload checked in the forced hook test counts two changes,
    // `+ Src/` and `+ Src/Main.cpp`: the folder is a change of its own. The comment has to be set
    // before the revision is moved into the commit.
    Kez_Changelist_Revision revision = test_make_revision(*game, 1, 1, {{"Src/Main.cpp", 10}});
    revision.comment = COMMENT;
    test_commit_revision(*game, *dev, 1, std::move(revision));
    app = saved;
}

// The size and the seed decide the bytes. A path ending in a slash with size 0, as in
// `text_file("Docs/", 0, 0)`, stands for a folder.
Content_File text_file(std::string path, size_t size, uint64_t seed) {
    Content_File file;
    file.path = std::move(path);
    file.bytes = content_text(size, seed);
    return file;
}

// The parameters are not in the order of `Kez_Hook`, where the conditions come before the command.
// Conditions are left out for hooks that must run on each of their events.
Kez_Hook hook(Hook_Type type, std::string command, std::string conditions = {}) {
    return {type, std::move(conditions), std::move(command), {}, true};
}

// Each test gets a new fixture object, and with it a new server folder and a new `dir_`, so a
// recording found in `dir_` was made by a hook of the same test.
class Hooks_End_To_End : public testing::Test {
protected:
    // The folder has to be filled before the start, because the server is meant to find project 1
    // and its changelist there. If the start fails, the fatal assertion makes gtest skip the test
    // body and still call `TearDown`.
    void SetUp() override {
        prepare_server_folder(server_.process().folder());
        ASSERT_TRUE(server_.start()) << server_.process().console();
    }
    // Runs also after `stop_and_read_log` has stopped the server, so `stop` is called twice in
    // those tests and has to bear that.
    void TearDown() override { server_.stop(); }

    Protocol_Client &admin() { return server_.admin(); }
    std::string folder() { return server_.process().folder(); }
    std::string out(const std::string &name) { return dir_.path() + name; }
    // Builds the command line of a recording hook: the tool, the file it records to, then the
    // arguments under test. The paths are not quoted, so they must hold no spaces; an argument
    // that may hold some is quoted by the caller, as `"$comment"` is.
    static std::string recorder(const std::string &out, const std::string &arguments = {}) {
        return hook_recorder_path() + " " + out + (arguments.empty() ? "" : " " + arguments);
    }
    // Replaces the server's hooks through SERVER_CONFIG.
    void configure(std::vector<Kez_Hook> hooks) {
        // The configuration is written as a whole, so it is read first and only its hooks are
        // replaced; a write built from nothing would reset the other settings. A failed ASSERT in
        // here only leaves this helper, and the calling test goes on.
        Kez_Command_Request read = protocol_request(Type::SERVER_CONFIG);
        read.data.server_config.is_reading = true;
        Kez_Command_Response current = Protocol_Client::last(admin().call(std::move(read)));
        ASSERT_EQ(Error::NONE, current.error);
        Kez_Command_Request write = protocol_request(Type::SERVER_CONFIG);
        write.data.server_config.config = current.data.server_config.config;
        write.data.server_config.config.hooks = std::move(hooks);
        ASSERT_EQ(Error::NONE, Protocol_Client::last(admin().call(std::move(write))).error);
    }
    // `hook_index` counts from 0 in the list last given to `configure`: with one hook configured,
    // 0 runs it and 1 is answered with `HOOK_UNKNOWN_ID`.
    Kez_Command_Response force(Protocol_Client &client, int64_t hook_index) {
        Kez_Command_Request request = protocol_request(Type::HOOK_FORCE_TRIGGER);
        request.data.hook_force_trigger = {1, 1, hook_index};
        return Protocol_Client::last(client.call(std::move(request)));
    }
    // The flag is chosen by its id 1 and its name is sent empty. The "Build" that a hook records
    // therefore comes from the project's own flag definition, not from this request.
    Kez_Command_Response set_build_flag(Kez_Build_Flag_State state) {
        Kez_Command_Request request = protocol_request(Type::BUILD_FLAG_CHANGE);
        request.data.build_flag_change.project_id = 1;
        request.data.build_flag_change.shelf_id = {1, 0};
        request.data.build_flag_change.build_flag = {"", 1, state};
        return Protocol_Client::last(admin().call(std::move(request)));
    }
    // Stops the server; its whole log.
    std::string stop_and_read_log() {
        // Stopping comes first so that the log is complete when it is read. Whatever needs the
        // live process, such as the zombie check, must be done before this call.
        server_.stop();
        return server_.process().log();
    }

    // Members are destroyed in reverse order: the server goes first, while the client app and the
    // folder its hooks write to still exist.
    Temp_Dir dir_;
    Client_App client_app_;
    Running_Server server_;
};

// Six hooks cover the outcomes: two that record, one discarded by its condition, one whose program
// does not exist, one that fails and one whose condition cannot be parsed. The shelve and the
// commit must be answered with NONE in spite of the last three.
TEST_F(Hooks_End_To_End, ShelveAndCommitRunTheirHooksAndNothingVetoesThem) {
    const std::string committed = out("commit.bin"), shelved = out("shelve.bin"), failing = out("exit1.bin");
    // Written before the hooks are configured, so that it is in place beside the recorder's output
    // file before that hook can run.
    write_file(failing + ".status", "1");
    const std::string command = recorder(committed, "$branch \"$comment\" $cl_id $payload");
    configure({
        hook(Hook_Type::COMMIT, command),
        hook(Hook_Type::SHELVE, recorder(shelved, "$trigger $cl_id $cl_revision $user \"$comment\"")),
        hook(Hook_Type::COMMIT, recorder(out("discarded.bin")), "none($branch, dev)"),
        hook(Hook_Type::COMMIT, "/nonexistent/hook-program \"$comment\""),
        hook(Hook_Type::COMMIT, recorder(failing)),
        hook(Hook_Type::COMMIT, recorder(out("unparsed.bin")), "any($branch main)"),
    });
    // A commit comes from a client on the project.
    admin().current_changelist({1, 1, 1});
    // The content client works over the administrator's own connection, which is why the shelve
    // hook records "admin" for `$user`.
    Client_Content_Transport<Protocol_Client> transport(admin());
    Content_Client content(transport);

    // A shelve that does not commit runs the shelve hooks with its new revision.
    Content_Shelve_Options keep;
    // The quotes are part of the value that replaces `$comment` inside the quotes of the command.
    // They must neither end the argument nor get lost.
    keep.comment = "shelved \"only\"";
    const Content_Client::Shelved only_shelved = content.shelve(1, 1, 0, {text_file("Docs/Note.txt", 300, 1)}, keep);
    ASSERT_EQ(Error::NONE, only_shelved.error);
    // The hook is a process of its own and may write its file after the shelve has been answered,
    // so the test waits for the recording before it reads it.
    ASSERT_TRUE(await_recording(shelved));
    EXPECT_EQ((Args{hook_recorder_path(), shelved, "shelve", std::to_string(only_shelved.cl_id),
                    std::to_string(only_shelved.cl_revision), "admin", keep.comment}),
              recorded_arguments(shelved));

    // A shelve that goes on to a commit runs no shelve hook; the commit runs the commit hooks and is answered NONE
    // whatever they do.
    std::filesystem::remove(shelved);
    Content_Shelve_Options then_commit;
    then_commit.comment = COMMENT;
    then_commit.will_try_commit = true;
    // The branch holds only `Src/` so far, and the shelf with `Docs/Note.txt` was not committed,
    // so the folder `Docs/` is sent as an entry of its own beside its file.
    const Content_Client::Shelved to_commit =
        content.shelve(1, 1, 0, {text_file("Docs/", 0, 0), text_file("Docs/Other.txt", 300, 2)}, then_commit);
    ASSERT_EQ(Error::NONE, to_commit.error);
    const Kez_Command_Response commit = content.commit(1, 1, to_commit.cl_id, to_commit.cl_revision);
    ASSERT_EQ(Error::NONE, commit.error);
    // Taken from the commit's answer and not from the shelf: the hook must be given the id under
    // which the changelist was committed.
    const std::string committed_id = std::to_string(commit.data.commit.cl_id);
    ASSERT_TRUE(await_recording(committed));
    // This hook stands after the one whose program cannot be started, so its recording shows that
    // the failed start did not end the run through the list.
    ASSERT_TRUE(await_recording(failing));
    // Six arguments are the tool, its output file, the branch, the comment, the id and the payload
    // path. A comment split at its spaces would raise the count. The first five are known exactly;
    // the payload's file name is made by the server, so only its start is checked.
    const Args args = recorded_arguments(committed);
    ASSERT_EQ(6u, args.size());
    EXPECT_EQ((Args{hook_recorder_path(), committed, "dev", COMMENT, committed_id}),
              Args(args.begin(), args.begin() + 5));
    const std::string payload = args[5];
    EXPECT_TRUE(payload.starts_with(folder() + "temp/COMMIT_")) << payload;
    // The payload must be readable and writable by its owner alone. The mask drops the set-id and
    // sticky bits, leaving the nine permission bits.
    EXPECT_EQ(0600u, static_cast<unsigned>(std::filesystem::status(payload).permissions()) & 0777u);
    const std::string written = read_file(payload);
    EXPECT_TRUE(written.starts_with("Hook: Commit\nChangelist: " + committed_id + "\n")) << written;
    EXPECT_TRUE(written.ends_with("+ Docs/Other.txt\n----")) << written;
    // A hook that failed changes nothing: the server goes on answering.
    EXPECT_EQ(Error::NONE, content.shelve(1, 1, 0, {text_file("Docs/Third.txt", 10, 3)}, keep).error);
    // The earlier recording was removed before the commit, so this wait cannot be satisfied by the
    // file of the first shelve.
    ASSERT_TRUE(await_recording(shelved));

    // Has to happen while the server lives: only a running parent can have unreaped children, and
    // once it is gone they pass to another process.
    const pid_t server_pid = server_.process().pid();
    EXPECT_EQ(0, zombie_children_of(server_pid));
    const std::string log = stop_and_read_log();
    // The searches that follow start at this position, so that they cannot match the command lines
    // logged for the shelve hook that ran earlier.
    const size_t triggered = log.find("[INFO ] Hook triggered [Commit]\n");
    ASSERT_NE(std::string::npos, triggered) << log;
    // The log holds the command twice: first as configured, with its variables, then as the final
    // arguments joined by commas. Both are escaped, so the line feed in the comment does not break
    // a log line in two.
    EXPECT_NE(std::string::npos, log.find("[INFO ]  Command: " + escape_tprint(command) + "\n", triggered)) << log;
    EXPECT_NE(std::string::npos, log.find("[INFO ]  Command Parsed: " + hook_recorder_path() + "," + committed +
                                              ",dev," + escape_tprint(COMMENT) + "," + committed_id + "," + payload +
                                              "\n",
                                          triggered))
        << log;
    EXPECT_NE(std::string::npos, log.find("[DEBUG] Discarded hook Commit, failed condition check none($branch, dev)"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("[ERROR] Failed to execute Commit hook with arguments '/nonexistent/hook-program," +
                       escape_tprint(COMMENT) + "' and working directory ''"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("[ERROR] Failed to parse hook conditions: Error parsing hook conditions: found 2 tokens in a "
                       "row, are you sure you're not missing a comma or quotes?\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[ERROR] any($branch main)\n")) << log;
    // The caret marks the token that was not expected. After the space behind `[ERROR]` come 12
    // spaces, and offset 12 in `any($branch main)` is the `m` of `main`, the second token in a
    // row.
    EXPECT_NE(std::string::npos, log.find("[ERROR]             ^\n")) << log;
    // Checked after the server has stopped, when it can no longer start a hook; while it was
    // running, a missing file could have meant a late hook.
    EXPECT_FALSE(file_exists(out("discarded.bin")));
    EXPECT_FALSE(file_exists(out("unparsed.bin")));
}

// Nothing is committed here: the flag of the prepared changelist 1 is changed. Since that flag
// affects the stable state, the one request sets off both the build flag hooks and the stable
// hook.
TEST_F(Hooks_End_To_End, EventsRunTheirHooksAndNothingVetoesThem) {
    const std::string flagged = out("flag.bin"), stable = out("stable.bin"), failing = out("exit1.bin");
    write_file(failing + ".status", "1");
    configure({
        hook(Hook_Type::BUILD_FLAG, recorder(flagged, "$trigger $flag_name $flag_state $cl_id $branch_full")),
        hook(Hook_Type::STABLE, recorder(stable, "$trigger $set_manually")),
        hook(Hook_Type::BUILD_FLAG, recorder(out("discarded.bin")), "none($branch, dev)"),
        hook(Hook_Type::BUILD_FLAG, "/nonexistent/hook-program \"$comment\""),
        hook(Hook_Type::BUILD_FLAG, recorder(failing)),
        hook(Hook_Type::BUILD_FLAG, recorder(out("unparsed.bin")), "any($branch main)"),
    });
    // The change is stored and answered whatever its hooks do.
    ASSERT_EQ(Error::NONE, set_build_flag(Kez_Build_Flag_State::OK).error);
    ASSERT_TRUE(await_recording(flagged));
    ASSERT_TRUE(await_recording(stable));
    ASSERT_TRUE(await_recording(failing));
    EXPECT_EQ((Args{hook_recorder_path(), flagged, "build_flag", "Build", "ok", "1", "Game:dev"}),
              recorded_arguments(flagged));
    // `$set_manually` is "false" because the stable state followed from the build flag and was not
    // set by a request of its own.
    EXPECT_EQ((Args{hook_recorder_path(), stable, "stable", "false"}), recorded_arguments(stable));
    // A hook that failed changes nothing: the server goes on answering, and setting the state back is a change.
    EXPECT_EQ(Error::NONE, set_build_flag(Kez_Build_Flag_State::FAIL).error);

    const pid_t server_pid = server_.process().pid();
    EXPECT_EQ(0, zombie_children_of(server_pid));
    const std::string log = stop_and_read_log();
    // `find` returns the first match, so both positions belong to the change to OK and not to the
    // later one to FAIL. The build flag hook has to be logged before the stable hook that results
    // from it.
    const size_t flag_line = log.find("[INFO ] Hook triggered [Build Flag]");
    const size_t stable_line = log.find("[INFO ] Hook triggered [Stable]");
    ASSERT_NE(std::string::npos, flag_line) << log;
    EXPECT_GT(stable_line, flag_line);
    EXPECT_NE(std::string::npos,
              log.find("[DEBUG] Discarded hook Build Flag, failed condition check none($branch, dev)"))
        << log;
    // `$comment` is filled for a build flag event too: it is the comment of the changelist whose
    // flag changed, as stored by `prepare_server_folder`.
    EXPECT_NE(std::string::npos,
              log.find("[ERROR] Failed to execute Build Flag hook with arguments '/nonexistent/hook-program," +
                       escape_tprint(COMMENT) + "' and working directory ''"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("[ERROR] Failed to parse hook conditions: Error parsing hook conditions: found 2 tokens in a "
                       "row, are you sure you're not missing a comma or quotes?\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[ERROR] any($branch main)\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[ERROR]             ^\n")) << log;
    EXPECT_FALSE(file_exists(out("discarded.bin")));
    EXPECT_FALSE(file_exists(out("unparsed.bin")));
}

TEST_F(Hooks_End_To_End, ForcedHookGetsItsArgumentsAndPayloadExactly) {
    const std::string recorded = out("commit.bin");
    // On a normal commit to "dev" this condition discards the hook, as the other tests show.
    // Forcing it must run it all the same.
    configure({hook(Hook_Type::COMMIT, recorder(recorded, "$branch \"$comment\" $cl_id $payload"),
                    "none($branch, dev)")});
    std::unique_ptr<Protocol_Client> bob = server_.connect_user("bob@kez.test");
    ASSERT_TRUE(bob);
    // Both refused requests come before the valid one, so that the missing recording shows that
    // neither of them ran the hook.
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, force(*bob, 0).error);
    EXPECT_EQ(Error::HOOK_UNKNOWN_ID, force(admin(), 1).error);
    EXPECT_FALSE(file_exists(recorded));

    const Kez_Command_Response forced = force(admin(), 0);
    ASSERT_EQ(Error::NONE, forced.error);
    EXPECT_TRUE(forced.data.hook_force_trigger.success);
    ASSERT_TRUE(await_recording(recorded));
    const Args args = recorded_arguments(recorded);
    ASSERT_EQ(6u, args.size());
    EXPECT_EQ((Args{hook_recorder_path(), recorded, "dev", COMMENT, "1"}), Args(args.begin(), args.begin() + 5));
    const std::string payload = args[5];
    EXPECT_TRUE(payload.starts_with(folder() + "temp/COMMIT_")) << payload;
    EXPECT_TRUE(payload.ends_with(".txt")) << payload;
    EXPECT_EQ(0600u, static_cast<unsigned>(std::filesystem::status(payload).permissions()) & 0777u);
    const std::string content = read_file(payload);
    EXPECT_TRUE(content.starts_with("Hook: Commit\nChangelist: 1\nRevision: 1/1\nState: Committed\nProject: Game\n"
                                    "Branch: dev\nUser: admin <admin@kez.test>\n"))
        << content;
    // The comment is preceded by its length in bytes, here `Comment: 47:Fix "the" build; ...`. As
    // it contains a line feed, the end of the line does not tell a reader where it ends, but the
    // length does.
    const std::string comment_line = "\nComment: " + std::to_string(std::string(COMMENT).size()) + ":" + COMMENT;
    EXPECT_NE(std::string::npos, content.find(comment_line + "\nChanges: 2\n")) << content;
    EXPECT_TRUE(content.ends_with("\n+ Src/\n+ Src/Main.cpp\n----")) << content;

    const pid_t server_pid = server_.process().pid();
    EXPECT_EQ(0, zombie_children_of(server_pid));
    const std::string log = stop_and_read_log();
    const size_t triggered = log.find("] Hook force triggered [Commit]\n");
    ASSERT_NE(std::string::npos, triggered) << log;
    EXPECT_NE(std::string::npos, log.find("[INFO ]  Command Parsed: " + hook_recorder_path() + "," + recorded +
                                          ",dev," + escape_tprint(COMMENT) + ",1," + payload + "\n",
                                          triggered))
        << log;
}

// Maintenance from an administrator while the server ticks.
class Maintenance_End_To_End : public testing::Test {
protected:
    // Enough files to keep the purge busy for a while: the test needs an unfinished first answer
    // and time for a second administrator to ask. At 5 bytes each they make 100000 bytes.
    static constexpr int TEMP_FILES = 20000;

    void SetUp() override {
        const std::string folder = server_.process().folder();
        prepare_server_folder(folder);
        std::filesystem::create_directories(folder + "1/1/temp/sub");
        for (int i = 0; i < TEMP_FILES; i++) write_file(folder + "1/1/temp/f" + std::to_string(i) + ".tmp", "12345");
        // Lies one level deeper than the files to be purged: the purge takes only files directly
        // in the branch's `temp`, so this one must survive and must not be counted.
        write_file(folder + "1/1/temp/sub/kept.tmp", "kept");
        std::filesystem::create_directories(folder + "temp");
        write_file(folder + "temp/keep.txt", "keep");
        std::filesystem::create_directories(folder + "logs");
        write_file(folder + "logs/log-2020-01-01T00-00-00.000Z.txt", "old log\n");
        ASSERT_TRUE(server_.start()) << server_.process().console();
    }
    void TearDown() override { server_.stop(); }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    Kez_Server_Stats stats() {
        Kez_Command_Response response =
            Protocol_Client::last(server_.admin().call(protocol_request(Type::SERVER_STATS)));
        EXPECT_EQ(Error::NONE, response.error);
        return response.data.server_stats.stats;
    }
    // Age 0 lets a purge take files however new they are, which the freshly written temporary
    // files need. A caller may raise it afterwards, as the request with INVALID does.
    static Kez_Command_Request maintenance(std::vector<Purge> types) {
        Kez_Command_Request request = protocol_request(Type::MAINTENANCE);
        request.data.maintenance.purge_types = std::move(types);
        request.data.maintenance.age_in_seconds = 0;
        return request;
    }

    Client_App client_app_;
    Running_Server server_;
};

TEST_F(Maintenance_End_To_End, PurgesRunToTheirEndWhileOthersWatch) {
    const std::string folder = server_.process().folder();
    std::unique_ptr<Protocol_Client> bob = server_.connect_user("bob@kez.test");
    std::unique_ptr<Protocol_Client> other = server_.connect_user("other@kez.test", Kez_User_Role::ADMIN);
    ASSERT_TRUE(bob && other);
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, Protocol_Client::last(bob->call(maintenance({Purge::LOG}))).error);
    // Kept to compare the difference later, so the check does not depend on what else is counted
    // in the project's temporary bytes.
    const int64_t temp_before = stats().storage_stats.project_stats.at(0).temp_bytes;

    // The administrator's request is answered with progress until the task has finished; another administrator
    // asking meanwhile gets the same task's progress and its end.
    const uint64_t asked = server_.admin().send(maintenance({Purge::LOG, Purge::TEMP}));
    ASSERT_NE(0u, asked);
    // Waiting for the first page makes sure that the task is under way before the second
    // administrator asks; otherwise that request could start a task of its own.
    ASSERT_TRUE(server_.admin().pump_until([&] { return server_.admin().pages_received(asked) > 0; }));
    std::vector<Kez_Command_Response> also = other->call(maintenance({Purge::CRASHDUMP}));
    std::vector<Kez_Command_Response> pages = server_.admin().wait_for(asked, 120);
    ASSERT_GE(pages.size(), 2u);
    EXPECT_FALSE(pages.front().data.maintenance.finished);
    const Kez_Maintenance_Response &done = pages.back().data.maintenance;
    ASSERT_TRUE(done.finished);
    ASSERT_EQ(2u, done.purge_datas.size());
    ASSERT_FALSE(also.empty());
    EXPECT_EQ(Error::NONE, also.back().error);
    EXPECT_TRUE(also.back().data.maintenance.finished);
    // The second administrator asked for CRASHDUMP but gets the figures for LOG and TEMP: the
    // request joined the running task and its own type was not added.
    EXPECT_EQ(done.purge_datas, also.back().data.maintenance.purge_datas);
    EXPECT_FALSE(also.front().data.maintenance.finished);

    const Kez_Purge_Data &logs = done.purge_datas[0];
    const Kez_Purge_Data &temp = done.purge_datas[1];
    EXPECT_EQ(Purge::LOG, logs.type);
    EXPECT_EQ(2, logs.num_processed);  // the old log and the one the purge moved aside
    EXPECT_EQ(0, logs.num_failed);
    EXPECT_EQ(Purge::TEMP, temp.type);
    EXPECT_EQ(TEMP_FILES, temp.count);
    EXPECT_EQ(TEMP_FILES, temp.num_processed);
    EXPECT_EQ(0, temp.num_failed);
    EXPECT_EQ(5 * TEMP_FILES, temp.bytes);
    EXPECT_EQ(temp.estimated_bytes, temp.bytes);

    // What is left: the fresh log, the branch's subfolder and the server's own temp/.
    std::vector<std::string> logs_left;
    for (const auto &entry : std::filesystem::directory_iterator(folder + "logs"))
        logs_left.push_back(entry.path().filename());
    // The purge moves the current log aside and deletes it together with the old one, so only the
    // newly opened `log.txt` remains.
    EXPECT_EQ((std::vector<std::string>{"log.txt"}), logs_left);
    std::vector<std::string> temp_left;
    for (const auto &entry : std::filesystem::directory_iterator(folder + "1/1/temp"))
        temp_left.push_back(entry.path().filename());
    EXPECT_EQ((std::vector<std::string>{"sub"}), temp_left);
    EXPECT_EQ("kept", read_file(folder + "1/1/temp/sub/kept.tmp"));
    EXPECT_EQ("keep", read_file(folder + "temp/keep.txt"));
    EXPECT_EQ(temp_before - 5 * TEMP_FILES, stats().storage_stats.project_stats.at(0).temp_bytes);

    // INVALID among the types: its failed assertion in the log, and the LOG purge after it still runs to its end.
    // With an hour's age the log it moves aside (which holds the assertion) is kept.
    Kez_Command_Request with_invalid = maintenance({Purge::INVALID, Purge::LOG});
    with_invalid.data.maintenance.age_in_seconds = 3600;
    std::vector<Kez_Command_Response> invalid_pages = server_.admin().call(std::move(with_invalid));
    ASSERT_FALSE(invalid_pages.empty());
    const Kez_Maintenance_Response &invalid_done = invalid_pages.back().data.maintenance;
    ASSERT_TRUE(invalid_done.finished);
    // INVALID keeps its place in the results, so they still match the requested types by position
    // and LOG is at index 1.
    ASSERT_EQ(2u, invalid_done.purge_datas.size());
    EXPECT_EQ(Purge::LOG, invalid_done.purge_datas[1].type);
    EXPECT_EQ(invalid_done.purge_datas[1].count, invalid_done.purge_datas[1].num_processed);

    server_.stop();
    std::string logs_text;
    // The assertion may be in the log that was moved aside and later lines in `log.txt`, so all
    // the logs are joined. A directory is listed in no fixed order, hence only the presence of the
    // texts is checked.
    for (const auto &entry : std::filesystem::directory_iterator(folder + "logs")) logs_text += read_file(entry.path());
    EXPECT_NE(std::string::npos, logs_text.find("Assert Failed: Maintenance asked for a purge of type INVALID"))
        << logs_text;
    EXPECT_NE(std::string::npos, logs_text.find("[INFO ] Finished maintenance task"));
}

} // namespace
