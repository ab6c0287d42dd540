// Server hooks in the test's own process: the arguments built from a command, the variables of each event, the
// payload file, the gates and look-ups of an event, the checks of each hook, real hook processes (their argument
// lists, working folders and what the server leaves behind), forcing a hook through the dispatcher, and the events
// the build-flag and stable-state handlers raise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Flags.h"
#include "Kez_Hooks.h"
#include "Kez_Utils.h"
#include "Runtime/Escape.h"
#include "hooks_fixture.h"

namespace {

using Args = std::vector<std::string>;
using Error = Kez_Command_Error;
using Hook_Type = Kez_Hook_Type;
using State = Kez_Connection_State;
using Type = Kez_Command_Type;

TEST(Hook_Names, NamesAndHelpTexts) {
    EXPECT_EQ("Build Flag", kez_hook_name(Hook_Type::BUILD_FLAG));
    // The value 7 matches none of the event types handled here, and both look-ups answer it with
    // an empty string. The trigger and force tests below cast the same number to build a hook of
    // unknown type.
    EXPECT_EQ("", kez_hook_name(static_cast<Hook_Type>(7)));
    EXPECT_EQ("", kez_hook_tooltip(static_cast<Hook_Type>(7)));
    // The shelve help text has always spelt it this way.
    EXPECT_NE(std::string_view::npos,
              kez_hook_tooltip(Hook_Type::SHELVE)
                  .find("\n $banch_full   - project and branch names in the format <project>:<branch>\n"));
    // The comparison takes in the closing line feed, so each of the five texts has to end with
    // this sentence and exactly one line break after it; a text added for a new type needs the
    // same ending.
    for (Hook_Type type : {Hook_Type::ANY, Hook_Type::SHELVE, Hook_Type::COMMIT, Hook_Type::BUILD_FLAG,
                           Hook_Type::STABLE})
        EXPECT_TRUE(kez_hook_tooltip(type).ends_with(
            "\n\nFor comprehensive documentation click the Open Hooks Docs button.\n"));
}

TEST_F(Hooks_Test, ArgumentsAreSplitBeforeVariablesAreReplaced) {
    Kez_Hook_Data data = data_for(payload(Hook_Type::COMMIT, committed_));
    const std::string id = std::to_string(committed_);
    struct Case {
        std::string command;
        Args expected;
    };
    // Outside quotes a run of spaces separates arguments and a tab does not. A quote ends the
    // argument before it and starts a new one, so a"b c"d gives a, b c and d, while "" gives an
    // empty argument. An unclosed quote runs to the end of the command. A name stops at the next
    // "$", so $cl_id$cl_revision is two variables joined into one argument: the id followed by 0.
    // A "$" as the command's last character is dropped, leaving a from a$ and an empty argument
    // from a lone $.
    const Case cases[] = {
        // A comment with spaces, quotes, ";" and a line feed stays one argument, quoted or not.
        {"prog $branch \"$comment\"", {"prog", "dev", COMMENT}},
        {"prog $comment", {"prog", COMMENT}},
        {"prog \"comment: $comment (end)\"", {"prog", std::string("comment: ") + COMMENT + " (end)"}},
        {"prog $cl_id$cl_revision", {"prog", id + "0"}},
        {"prog x$cl_id", {"prog", "x" + id}},
        {"prog  a   b ", {"prog", "a", "b"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\"b c\"d", {"prog", "a", "b c", "d"}},
        {"prog \"a b", {"prog", "a b"}},
        {"prog a\tb $branch\tx", {"prog", "a\tb", "dev\tx"}},
        {"prog a$", {"prog", "a"}},
        {"prog $", {"prog", ""}},
        {"prog \"$", {"prog", ""}},
        {"prog $BRANCH $Cl_Id $Project", {"prog", "dev", id, "Game"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, kez_hook_build_args_talloc(c.command, data, temp())) << c.command;
    // This count covers everything captured so far, so it has to stand before the unknown names
    // below, which add such lines on purpose.
    EXPECT_EQ(0, lines_starting("Found invalid variable")) << capture().text();

    // Unknown names stay as written, each with its ERROR line; so does a "$" that is not the command's last character.
    // A name runs to the next space, tab or "$".
    EXPECT_EQ((Args{"prog", "$nope", "x$files", "$", "y", "$cl_id-y"}),
              kez_hook_build_args_talloc("prog $nope x$files $ y $cl_id-y", data, temp()));
    // The logged name starts at the "$": for x$files the error names $files, while the argument
    // keeps its x. A hyphen does not end a name, so $cl_id-y is looked up as a whole and not
    // found, instead of becoming the id followed by -y.
    for (const char *name : {"$nope", "$files", "$", "$cl_id-y"})
        EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                                  tprint("Found invalid variable (%) while building arguments for hook command", name)))
            << name << "\n" << capture().text();
}

TEST_F(Hooks_Test, VariablesOfEachEvent) {
    // The flag is stored on the committed revision first because $flag_state is read from there.
    // Without this call the BUILD_FLAG case below would give "none" instead of "ok", whatever
    // state its payload carries.
    Kez_Build_Flag_Change_Request flag_request;
    flag_request.project_id = 1;
    flag_request.shelf_id = {committed_, 0};
    flag_request.build_flag = {"", 1, Kez_Build_Flag_State::OK};
    ASSERT_EQ(Error::NONE, kez_server_set_build_flag(server(), server().project_db, *admin_connection_, flag_request));
    // Drops what the handler logged, so the later count of "Error processing" lines covers the
    // variable look-ups alone.
    capture().clear();

    const std::string id = std::to_string(committed_);
    const std::string shelved_id = std::to_string(shelved_);
    Kez_Hook_Payload build_flag = payload(Hook_Type::BUILD_FLAG, committed_, 0, admin_);
    build_flag.build_flag = {1, Kez_Build_Flag_State::OK};
    // The last argument is the user id. No user has id 0, so $user and $email both become
    // "[unknown]", and no error line is expected for it.
    Kez_Hook_Payload stable = payload(Hook_Type::STABLE, committed_, 0, 0);
    stable.stable.set_manually = true;
    // For a shelve, $time is the moment the revision was shelved, so the expected text is
    // formatted from the stored revision 1, in UTC, and not taken from the fixed event time the
    // commit case uses.
    const std::string shelve_time = kez_time_iso8601_tprint(
        kez_project_get_cl_revision(project(), *kez_project_get_cl(project(), shelved_), 1)->shelve_time,
        Kez_Time_Zone::UTC);

    struct Case {
        Kez_Hook_Payload payload;
        std::string variables;
        Args values;
    };
    // The names here and the values in each case pair up by position. A variable added to this
    // string needs a value at the same place in both the commit and the shelve case.
    const std::string common = "$project $branch $branch_full $cl_id $cl_revision $user $email $time";
    const Case cases[] = {
        {payload(Hook_Type::COMMIT, committed_), "$trigger " + common + " $comment",
         {"commit", "Game", "dev", "Game:dev", id, "0", "bob", "bob@kez.test", EVENT_TIME_TEXT, COMMENT}},
        {payload(Hook_Type::SHELVE, shelved_, 1), "$trigger " + common + " $comment",
         {"shelve", "Game", "dev", "Game:dev", shelved_id, "1", "bob", "bob@kez.test", shelve_time,
          "work in progress"}},
        {build_flag, "$trigger $user $flag_name $flag_state", {"build_flag", "admin", "Build", "ok"}},
        {stable, "$trigger $user $email $set_manually", {"stable", "[unknown]", "[unknown]", "true"}},
        {payload(Hook_Type::COMMIT, committed_, 0, KEZ_BOT_USER_ID), "$user", {"bot"}},
    };
    for (const Case &c : cases) {
        Kez_Hook_Data data = data_for(c.payload);
        // Each command starts with the word prog, which comes back as argument 0, so it is put in
        // front of a copy of the expected values.
        Args expected = c.values;
        expected.insert(expected.begin(), "prog");
        EXPECT_EQ(expected, kez_hook_build_args_talloc("prog " + c.variables, data, temp())) << c.variables;
    }
    EXPECT_EQ(0, lines_starting("Error processing")) << capture().text();

    // The per-event variables of another event.
    Kez_Hook_Data commit = data_for(payload(Hook_Type::COMMIT, committed_));
    // A variable that belongs to another event does not stop the build: the argument stays in its
    // place with a fallback value, and an ERROR line names both the variable and the event being
    // handled.
    EXPECT_EQ((Args{"prog", "[unknown]", "[unknown]", "false"}),
              kez_hook_build_args_talloc("prog $flag_name $flag_state $set_manually", commit, temp()));
    for (const char *variable : {"$flag_name", "$flag_state", "$set_manually"})
        EXPECT_TRUE(capture().has(
            Kez_Log_Level::ERROR,
            tprint("Error processing hook, trying to access % but we're handling a hook for Commit", variable)))
            << variable << "\n" << capture().text();
    // A flag id the project does not have; a flag without an entry on the revision.
    Kez_Hook_Payload missing = build_flag;
    // With an id the project does not define, the name falls back to "[unknown]" and the state to
    // "none", and the missing id is logged.
    missing.build_flag.build_flag_id = 9;
    Kez_Hook_Data missing_data = data_for(missing);
    EXPECT_EQ((Args{"prog", "[unknown]", "none"}),
              kez_hook_build_args_talloc("prog $flag_name $flag_state", missing_data, temp()));
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              "Error processing build flag hook, there is no build flag with id 9"));
    // Flag 2 exists in the project, so its name is found, but the revision has no entry for it.
    // The payload copied from build_flag still says OK and the result is "none", which shows that
    // the revision decides the state.
    Kez_Hook_Payload rocket = build_flag;
    rocket.build_flag.build_flag_id = 2;
    Kez_Hook_Data rocket_data = data_for(rocket);
    EXPECT_EQ((Args{"prog", "rocket", "none"}),
              kez_hook_build_args_talloc("prog $flag_name $flag_state", rocket_data, temp()));
    // Without a temp folder being asked for, nothing was written.
    EXPECT_FALSE(std::filesystem::exists(temp()));
}

TEST_F(Hooks_Test, PayloadFileIsMadeOncePerEventNewAndPrivate) {
    Kez_Hook_Data data = data_for(payload(Hook_Type::COMMIT, committed_));
    const std::string expected_path = temp() + "COMMIT_" + EVENT_TIME_NAME + ".txt";
    // Both spellings lead to one file, since variable names ignore case and the path is kept with
    // the event's data after the first request. A second file would have shown up here as a name
    // ending in "(1)".
    EXPECT_EQ((Args{expected_path, expected_path}), kez_hook_build_args_talloc("$payload $PAYLOAD", data, temp()));
    EXPECT_EQ(0600u, file_mode(expected_path));
    const std::string content = read_file(expected_path);
    EXPECT_TRUE(content.starts_with("Hook: Commit\nChangelist: " + std::to_string(committed_) + "\n")) << content;
    // The comment is written with its length in bytes before it, as in "4:test". A reader of the
    // payload can thus take a comment that holds line feeds whole and still find the "Changes:"
    // line after it.
    EXPECT_NE(std::string::npos, content.find("\nComment: " + std::to_string(std::string(COMMENT).size()) + ":" +
                                              COMMENT + "\nChanges: "))
        << content;
    EXPECT_NE(std::string::npos, content.find("\n+ Src/Main.cpp\n")) << content;
    EXPECT_TRUE(content.ends_with("\n----")) << content;

    // A second event in the same millisecond gets "(1)"; a link planted at the next name is neither followed nor
    // replaced.
    const std::string victim = out("victim.txt");
    write_file(victim, "keep");
    const std::string second = temp() + "COMMIT_" + EVENT_TIME_NAME + "(1).txt";
    // The link has to be in place before the second event asks for its payload. The first event
    // holds the plain name and the link holds "(1)", so the next free name is "(2)". The target
    // already contains "keep", so writing through the link would change what is read back below.
    ASSERT_EQ(0, symlink(victim.c_str(), second.c_str()));
    Kez_Hook_Data again = data_for(payload(Hook_Type::COMMIT, committed_));
    const std::string third = temp() + "COMMIT_" + EVENT_TIME_NAME + "(2).txt";
    EXPECT_EQ(third, kez_hook_data_get_variable_talloc(again, "$payload", temp()));
    EXPECT_EQ("keep", read_file(victim));
    EXPECT_TRUE(std::filesystem::is_symlink(second));
    EXPECT_EQ(content, read_file(third));

    // The build-flag line, and its form for a flag the project does not have.
    for (auto [flag_id, line] : {std::pair{1, "Build Flag: Build (none)\n"},
                                 std::pair{2, "Build Flag: rocket (none)\n"},
                                 std::pair{9, "Build Flag: missing build flag with id 9\n"}}) {
        // The project's flags 1 and 2 are not set on this revision, so the line prints "none"
        // although the payload says OK.
        Kez_Hook_Payload flagged = payload(Hook_Type::BUILD_FLAG, committed_);
        flagged.build_flag = {static_cast<uint8_t>(flag_id), Kez_Build_Flag_State::OK};
        Kez_Hook_Data flag_data = data_for(flagged);
        const std::string path = kez_hook_data_get_variable_talloc(flag_data, "$payload", temp());
        // The suffix follows the order of the loop. BUILD_FLAG names are separate from the COMMIT
        // names used above, so counting starts afresh: the first event gets the plain name, the
        // second "(1)" and the third "(2)".
        const std::string suffix = flag_id == 1 ? "" : flag_id == 2 ? "(1)" : "(2)";
        EXPECT_TRUE(path.ends_with(std::string("BUILD_FLAG_") + EVENT_TIME_NAME + suffix + ".txt")) << path;
        EXPECT_TRUE(read_file(path).starts_with(std::string("Hook: Build Flag\n") + line + "Changelist: ")) << path;
    }
    // A shelve prints the shelved revision.
    Kez_Hook_Data shelve = data_for(payload(Hook_Type::SHELVE, shelved_, 1));
    const std::string shelve_payload = read_file(kez_hook_data_get_variable_talloc(shelve, "$payload", temp()));
    EXPECT_TRUE(
        shelve_payload.starts_with("Hook: Shelve\nChangelist: " + std::to_string(shelved_) + "\nRevision: 1/1\n"))
        << shelve_payload;
    EXPECT_EQ(0, lines_starting("Failed to write payload file")) << capture().text();
}

TEST_F(Hooks_Test, PayloadNamesRunOutAfterAThousandTries) {
    // No hook event has been triggered yet, so the test creates the temp folder itself before
    // filling it.
    std::filesystem::create_directories(temp());
    const std::string base = temp() + "STABLE_" + EVENT_TIME_NAME;
    write_file(base + ".txt", "");
    // With the plain name above, 1001 names are now taken: the bare one and "(1)" to "(1000)".
    // That is the whole range the server tries, so one file fewer would let the write succeed.
    for (int i = 1; i <= 1000; i++) write_file(base + "(" + std::to_string(i) + ").txt", "");
    Kez_Hook_Data data = data_for(payload(Hook_Type::STABLE, committed_));
    const std::string last = base + "(1000).txt";
    EXPECT_EQ(last, kez_hook_data_get_variable_talloc(data, "$payload", temp()));
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, "Failed to write payload file " + last)) << capture().text();
    // Even when it gives up, the server hands back the last name it tried, so $payload still
    // expands to a path. The file found there belongs to someone else and must stay as it was,
    // here empty.
    EXPECT_EQ("", read_file(last));
    // The path stays the event's: asked again, it is not tried again.
    EXPECT_EQ(last, kez_hook_data_get_variable_talloc(data, "$payload", temp()));
    EXPECT_EQ(1, lines_starting("Failed to write payload file"));
}

TEST_F(Hooks_Test, GatesOfAnEventInOrder) {
    kez_server_trigger_hooks(server(), payload(Hook_Type::COMMIT, committed_));
    EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring"));

    const std::string recorded = out("gates.bin");
    server().config.hooks = {hook(Hook_Type::COMMIT, recorder(recorded))};
    server().config.hooks_enabled = false;
    // Two gates are closed at the same time, the storage limit and the hooks_enabled switch. The
    // warning about the limit shows that it is checked first; setting the limit back to 0 below
    // lets the event reach the second gate.
    server().stats.storage_limit_bytes = 1;
    kez_server_trigger_hooks(server(), payload(Hook_Type::COMMIT, committed_));
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              "Kez Hub does not currently support server hooks, support for them should be coming "
                              "soon. For now, ignoring them."))
        << capture().text();
    server().stats.storage_limit_bytes = 0;
    kez_server_trigger_hooks(server(), payload(Hook_Type::COMMIT, committed_));
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "Server hooks disabled, ignoring"));
    // An event stopped at one of these gates leaves nothing on disk. The folder's absence here
    // also gives meaning to the check at the end of the test, which finds it present.
    EXPECT_FALSE(std::filesystem::exists(temp()));
    EXPECT_EQ(0, lines_starting("Hook triggered"));

    // Each missing record stops the event before any hook.
    server().config.hooks_enabled = true;
    struct Case {
        Kez_Hook_Payload payload;
        std::string line;
    };
    // Each case breaks one look-up and leaves the others valid: the project, the branch, the
    // changelist, then revision 5 of an existing shelved changelist. The log prints changelist
    // 1234 with its thousands separated, as 1.234.
    Kez_Hook_Payload no_project = payload(Hook_Type::COMMIT, committed_);
    no_project.project_id = 9;
    Kez_Hook_Payload no_branch = payload(Hook_Type::COMMIT, committed_);
    no_branch.branch_id = 7;
    const Case cases[] = {
        {no_project, "Failed to load project with id 9 when processing server hooks, aborting"},
        {no_branch, "Failed to load branch with id 7 when processing server hooks, aborting"},
        {payload(Hook_Type::COMMIT, 1234), "Failed to load changelist 1.234 when processing server hooks, aborting"},
        {payload(Hook_Type::SHELVE, shelved_, 5),
         tprint("Failed to load changelist revision [cl:%#5] when processing server hooks, aborting", shelved_)},
    };
    for (const Case &c : cases) {
        kez_server_trigger_hooks(server(), c.payload);
        EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, c.line)) << c.line << "\n" << capture().text();
    }
    EXPECT_EQ(0, lines_starting("Hook triggered"));
    // The folder now exists although no hook was triggered, so it is made after the gates have
    // passed and before any hook starts.
    EXPECT_TRUE(std::filesystem::is_directory(temp()));
}

TEST_F(Hooks_Test, ChecksOfEachHook) {
    const std::string ran = out("ran.bin");
    Kez_Hook unknown_type = hook(Hook_Type::COMMIT, recorder(out("type7.bin")));
    unknown_type.type = static_cast<Hook_Type>(7);
    // Each entry but the last is stopped for a different reason, and the last is a valid hook. Its
    // recording therefore proves that a refused, discarded or failing hook does not end the loop.
    // Moving it up the list would lose that proof.
    server().config.hooks = {
        hook(Hook_Type::COMMIT, ""),
        hook(Hook_Type::COMMIT, recorder(out("nowhere.bin")), "", out("missing-folder")),
        hook(Hook_Type::COMMIT, recorder(out("disabled.bin")), "", "", false),
        hook(Hook_Type::SHELVE, recorder(out("shelve.bin"))),
        unknown_type,
        hook(Hook_Type::COMMIT, recorder(out("discarded.bin")), "none($branch, dev)"),
        hook(Hook_Type::COMMIT, recorder(out("unparsed.bin")), "any($branch main)"),
        hook(Hook_Type::COMMIT, recorder(out("payload.bin")), "any($payload, x)"),
        hook(Hook_Type::COMMIT, "/nonexistent/program --flag \"$comment\""),
        hook(Hook_Type::ANY, recorder(ran, "$trigger"), "any($branch, DEV) all($trigger, commit)"),
    };
    kez_server_trigger_hooks(server(), payload(Hook_Type::COMMIT, committed_));
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, "Found Commit hook but it has no command to execute"));
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, "Found Commit hook with working directory '" +
                                                        out("missing-folder") + "', which does not exist"));
    EXPECT_TRUE(
        capture().has(Kez_Log_Level::DEBUG, "Discarded hook Commit, failed condition check none($branch, dev)"));
    // The parser's message, line by line: its text, the condition and the caret under "main".
    const int64_t parse_error = capture().index_of(
        Kez_Log_Level::ERROR, "Failed to parse hook conditions: Error parsing hook conditions: found 2 tokens in a "
                              "row, are you sure you're not missing a comma or quotes?");
    // The index is used for iterator arithmetic next, so a message that was not found must end the
    // test here.
    ASSERT_GE(parse_error, 0) << capture().text();
    // The capture splits a message at its line feeds, so the three lines after the first are the
    // blank one, the condition and the caret. The caret has 12 spaces before it because
    // "any($branch " is 12 characters long.
    EXPECT_EQ((Args{"", "any($branch main)", "            ^"}),
              Args(capture().lines.begin() + parse_error + 1, capture().lines.begin() + parse_error + 4));
    // A condition naming $payload writes the event's payload file.
    EXPECT_TRUE(std::filesystem::exists(temp() + "COMMIT_" + EVENT_TIME_NAME + ".txt"));
    // A program that cannot be started is reported with its arguments escaped; the next hook still runs.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, "Failed to execute Commit hook with arguments "
                                                    "'/nonexistent/program,--flag," +
                                                        escape_tprint(COMMENT) + "' and working directory ''"))
        << capture().text();
    ASSERT_TRUE(await_recording(ran));
    EXPECT_EQ((Args{hook_recorder_path(), ran, "commit"}), recorded_arguments(ran));
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "Hook triggered [Any]"));
    // Two hooks started; the others never ran.
    EXPECT_EQ(2, lines_starting("Hook triggered"));
    // The second "Hook triggered" line counted above belongs to the program that does not exist,
    // as that line is logged even when the start fails. These recorders were stopped earlier, so
    // none of them may have left a file.
    for (const char *name : {"nowhere.bin", "disabled.bin", "shelve.bin", "type7.bin", "discarded.bin",
                             "unparsed.bin", "payload.bin"})
        EXPECT_FALSE(file_exists(out(name))) << name;
}

TEST_F(Hooks_Test, RealProcessesGetTheirArgumentsExactlyAndLeaveNoZombie) {
    const std::string recorded = out("commit.bin");
    const std::string folder = out("work/");
    // The working folder must exist before the event, since a hook whose folder is missing is
    // refused with an error and not started.
    std::filesystem::create_directories(folder);
    server().config.hooks = {
        hook(Hook_Type::COMMIT, recorder(recorded, "$branch \"$comment\" $cl_id $payload")),
        // A relative path lands in the hook's working folder; the same payload file for both hooks of the event.
        hook(Hook_Type::COMMIT, recorder("relative.bin", "$payload"), "", folder),
    };
    kez_server_trigger_hooks(server(), payload(Hook_Type::COMMIT, committed_));
    // A hook runs as a process of its own, so its arguments can be read back once its recording
    // has arrived and not straight after the trigger returns.
    ASSERT_TRUE(await_recording(recorded));
    const std::string payload_path = temp() + "COMMIT_" + EVENT_TIME_NAME + ".txt";
    EXPECT_EQ((Args{hook_recorder_path(), recorded, "dev", COMMENT, std::to_string(committed_), payload_path}),
              recorded_arguments(recorded));
    ASSERT_TRUE(await_recording(folder + "relative.bin"));
    EXPECT_EQ((Args{hook_recorder_path(), "relative.bin", payload_path}), recorded_arguments(folder + "relative.bin"));
    EXPECT_EQ(0600u, file_mode(payload_path));

    // The log names the hook, and prints the command and its arguments escaped.
    const int64_t triggered = capture().index_of(Kez_Log_Level::INFO, "Hook triggered [Commit]");
    ASSERT_GE(triggered, 0) << capture().text();
    EXPECT_EQ(" Command: " + recorder(recorded, "$branch \"$comment\" $cl_id $payload"),
              capture().lines[triggered + 1]);
    // The parsed arguments are joined with commas. The comment holds a line feed, and escaping it
    // keeps this entry on one line; otherwise the working directory would not be found at offset
    // 3.
    EXPECT_EQ(" Command Parsed: " + hook_recorder_path() + "," + recorded + ",dev," + escape_tprint(COMMENT) + "," +
                  std::to_string(committed_) + "," + payload_path,
              capture().lines[triggered + 2]);
    EXPECT_EQ(" Working directory: ", capture().lines[triggered + 3]);

    // Twenty more runs, one a failing program: nothing is left for the server to reap.
    std::filesystem::remove(recorded);
    std::vector<std::string> runs;
    std::vector<Kez_Hook> hooks;
    for (int i = 0; i < 20; i++) {
        runs.push_back(out("many" + std::to_string(i) + ".bin"));
        hooks.push_back(hook(Hook_Type::COMMIT, recorder(runs.back())));
    }
    // The status file sits beside the recording of run 3 and makes that recorder exit with 1. It
    // has to be written before the event, because the recorders start during the trigger call.
    write_file(runs[3] + ".status", "1");
    server().config.hooks = hooks;
    kez_server_trigger_hooks(server(), payload(Hook_Type::COMMIT, committed_));
    // All twenty recordings are awaited first, so that the count of zombies is taken after each
    // program has done its work, the failing one included.
    for (const std::string &run : runs) ASSERT_TRUE(await_recording(run)) << run;
    EXPECT_EQ(0, zombie_children_of(getpid()));
}

TEST_F(Hooks_Test, ForcingAHook) {
    Kez_Project_Data tools;
    tools.name = "Tools";
    ASSERT_EQ(Error::NONE, kez_server_create_project(&server(), admin_connection_, tools).error);
    // Tools becomes project 2. It has a committed changelist but no build flags, which is what
    // forcing a BUILD_FLAG hook on it needs to be refused with BUILD_FLAG_UNKNOWN_ID.
    const uint32_t tools_cl = commit(project(2), {{"Tool.sh", 3}}, "tool");
    // A committed changelist whose branch does not exist.
    Kez_Changelist *stray = kez_project_create_cl(project(), branch(), bob_);
    ASSERT_TRUE(stray);
    stray->state = Kez_Changelist_State::COMMITTED;
    stray->branch_id = 5;
    const uint32_t stray_id = stray->id;

    const std::string forced = out("forced.bin");
    Kez_Hook unknown_type = hook(Hook_Type::COMMIT, recorder(out("type7.bin")));
    unknown_type.type = static_cast<Hook_Type>(7);
    // Requests name a hook by its position in this list, so the order matters: 0 is the disabled
    // commit hook, 2 the unknown type, 5 the program that cannot start, and 6 is the first index
    // past the end.
    server().config.hooks = {
        hook(Hook_Type::COMMIT, recorder(forced, "$trigger $user"), "none($branch, dev)", "", false),
        hook(Hook_Type::BUILD_FLAG, recorder(out("flag.bin"), "$flag_name $flag_state")),
        unknown_type,
        hook(Hook_Type::ANY, recorder(out("any.bin"), "$trigger")),
        hook(Hook_Type::STABLE, recorder(out("stable.bin"), "$set_manually $payload")),
        hook(Hook_Type::COMMIT, "/nonexistent/program"),
    };
    server().config.hooks_enabled = false;
    Kez_Connection *bob = open(State::AUTHENTICATED, bob_);
    struct Case {
        Kez_Connection *by;
        uint32_t project_id;
        uint32_t cl_id;
        int64_t hook_index;
        Error error;
    };
    // Each request has one thing wrong and is otherwise valid. Index 2 lies inside the list, yet
    // its unknown type gets the same answer as index 6. The first case sends what the admin later
    // sends successfully, so bob's missing role is what refuses it.
    const Case refused[] = {
        {bob, 1, committed_, 0, Error::INSUFICIENT_PERMISSIONS_ADMIN},
        {admin_connection_, 1, committed_, 6, Error::HOOK_UNKNOWN_ID},
        {admin_connection_, 1, committed_, 2, Error::HOOK_UNKNOWN_ID},
        {admin_connection_, 9, committed_, 0, Error::PROJECT_UNKNOWN_ID},
        {admin_connection_, 1, 999, 0, Error::CHANGELIST_UNKNOWN_ID},
        {admin_connection_, 1, shelved_, 0, Error::CHANGELIST_NOT_COMMITTED},
        {admin_connection_, 1, stray_id, 0, Error::BRANCH_UNKNOWN_ID},
        {admin_connection_, 2, tools_cl, 1, Error::BUILD_FLAG_UNKNOWN_ID},
    };
    for (const Case &c : refused) {
        Kez_Command_Request force = request(c.by, Type::HOOK_FORCE_TRIGGER);
        force.data.hook_force_trigger = {c.project_id, c.cl_id, c.hook_index};
        Kez_Command_Response response = answer(c.by, std::move(force));
        EXPECT_EQ(c.error, response.error) << c.project_id << "/" << c.cl_id << "/" << c.hook_index;
        EXPECT_FALSE(response.data.hook_force_trigger.success);
    }
    // The search text is cut to "triggered [" so that it matches both the ordinary "Hook triggered
    // [" line and the "Hook force triggered [" line.
    EXPECT_EQ(std::string::npos, capture().text().find("triggered [")) << capture().text();

    // Disabled, with hooks off and a condition that fails, the hook still runs when forced.
    auto force = [&](uint32_t project_id, uint32_t cl_id, int64_t hook_index) {
        Kez_Command_Request sent = request(admin_connection_, Type::HOOK_FORCE_TRIGGER);
        sent.data.hook_force_trigger = {project_id, cl_id, hook_index};
        return answer(admin_connection_, std::move(sent));
    };
    Kez_Command_Response response = force(1, committed_, 0);
    EXPECT_EQ(Error::NONE, response.error);
    EXPECT_TRUE(response.data.hook_force_trigger.success);
    ASSERT_TRUE(await_recording(forced));
    // $user is the admin who sent the request: a forced hook reports the person forcing it.
    EXPECT_EQ((Args{hook_recorder_path(), forced, "commit", "admin"}), recorded_arguments(forced));
    EXPECT_TRUE(
        capture().has(Kez_Log_Level::INFO, tprint("[conn:%] Hook force triggered [Commit]", admin_connection_->id)))
        << capture().text();

    // A forced ANY hook is a commit; a forced BUILD_FLAG hook names the project's first flag as OK; a forced STABLE
    // hook was not set by hand.
    EXPECT_TRUE(force(1, committed_, 3).data.hook_force_trigger.success);
    ASSERT_TRUE(await_recording(out("any.bin")));
    EXPECT_EQ((Args{hook_recorder_path(), out("any.bin"), "commit"}), recorded_arguments(out("any.bin")));
    EXPECT_TRUE(force(1, committed_, 1).data.hook_force_trigger.success);
    ASSERT_TRUE(await_recording(out("flag.bin")));
    // The state is "none" even though the forced payload says OK, because $flag_state is read from
    // the revision, where this test has set no flag.
    EXPECT_EQ((Args{hook_recorder_path(), out("flag.bin"), "Build", "none"}), recorded_arguments(out("flag.bin")));
    EXPECT_TRUE(force(1, committed_, 4).data.hook_force_trigger.success);
    ASSERT_TRUE(await_recording(out("stable.bin")));
    const Args stable = recorded_arguments(out("stable.bin"));
    // Indexes 2 and 3 are read below. The four entries are the recorder's path, its output file,
    // $set_manually and $payload.
    ASSERT_EQ(4u, stable.size());
    EXPECT_EQ("false", stable[2]);
    EXPECT_TRUE(read_file(stable[3]).starts_with("Hook: Stable\nChangelist: ")) << stable[3];

    // A program that cannot be started: answered, not refused.
    response = force(1, committed_, 5);
    // A caller has to look at both fields: error stays NONE because the request itself was valid,
    // and success tells whether the program started.
    EXPECT_EQ(Error::NONE, response.error);
    EXPECT_FALSE(response.data.hook_force_trigger.success);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Failed to execute Commit hook with arguments '/nonexistent/program' and "
                                     "working directory ''",
                                     admin_connection_->id)))
        << capture().text();
    EXPECT_FALSE(file_exists(out("type7.bin")));
}

TEST_F(Hooks_Test, BuildFlagAndStableStateRaiseTheirEvents) {
    const std::string flagged = out("flag.bin");
    const std::string stable = out("stable.bin");
    // The STABLE hook is listed first on purpose. The log below still shows the flag's event
    // first, so that order comes from the handler raising the events and not from the list.
    server().config.hooks = {
        hook(Hook_Type::STABLE, recorder(stable, "$trigger $set_manually $cl_revision $user")),
        hook(Hook_Type::BUILD_FLAG, recorder(flagged, "$trigger $flag_name $flag_state $cl_id $cl_revision $user")),
    };
    Kez_Command_Request change = request(admin_connection_, Type::BUILD_FLAG_CHANGE);
    change.data.build_flag_change.project_id = 1;
    change.data.build_flag_change.shelf_id = {committed_, 0};
    change.data.build_flag_change.build_flag = {"", 1, Kez_Build_Flag_State::OK};
    ASSERT_EQ(Error::NONE, answer(admin_connection_, std::move(change)).error);
    ASSERT_TRUE(await_recording(flagged));
    // The request sets a build flag and nothing else. Flag 1 being OK is enough to make the
    // changelist stable, so a second event follows with $set_manually false.
    ASSERT_TRUE(await_recording(stable));
    const std::string id = std::to_string(committed_);
    EXPECT_EQ((Args{hook_recorder_path(), flagged, "build_flag", "Build", "ok", id, "0", "admin"}),
              recorded_arguments(flagged));
    EXPECT_EQ((Args{hook_recorder_path(), stable, "stable", "false", "0", "admin"}), recorded_arguments(stable));
    // The flag's event first, then the stable state it brought.
    const int64_t flag_line = capture().index_of(Kez_Log_Level::INFO, "Hook triggered [Build Flag]");
    const int64_t stable_line = capture().index_of(Kez_Log_Level::INFO, "Hook triggered [Stable]");
    ASSERT_GE(flag_line, 0) << capture().text();
    EXPECT_GT(stable_line, flag_line);

    // Set by hand: unstable raises nothing, stable raises STABLE with set_manually.
    std::filesystem::remove(stable);
    capture().clear();
    // The flag has already made the changelist stable, so it is set unstable first and then stable
    // again, which makes both requests real changes of state. The single "Hook triggered" line
    // counted below belongs to the second one.
    for (Kez_Stable_State state : {Kez_Stable_State::UNSTABLE, Kez_Stable_State::STABLE}) {
        Kez_Command_Request set = request(admin_connection_, Type::STABLE_STATE_CHANGE);
        set.data.stable_state_change = {1, committed_, state};
        ASSERT_EQ(Error::NONE, answer(admin_connection_, std::move(set)).error);
    }
    ASSERT_TRUE(await_recording(stable));
    EXPECT_EQ((Args{hook_recorder_path(), stable, "stable", "true", "0", "admin"}), recorded_arguments(stable));
    EXPECT_EQ(1, lines_starting("Hook triggered"));

    // A flag set on a shelved revision names that revision.
    Kez_Command_Request on_shelf = request(admin_connection_, Type::BUILD_FLAG_CHANGE);
    on_shelf.data.build_flag_change.project_id = 1;
    // Revision 1 is given here where the committed changelist used 0, and the hook receives it as
    // $cl_revision. The earlier flag recording is removed before the request so that the one read
    // back is from this event.
    on_shelf.data.build_flag_change.shelf_id = {shelved_, 1};
    on_shelf.data.build_flag_change.build_flag = {"", 2, Kez_Build_Flag_State::FAIL};
    std::filesystem::remove(flagged);
    ASSERT_EQ(Error::NONE, answer(admin_connection_, std::move(on_shelf)).error);
    ASSERT_TRUE(await_recording(flagged));
    EXPECT_EQ((Args{hook_recorder_path(), flagged, "build_flag", "rocket", "fail", std::to_string(shelved_), "1",
                    "admin"}),
              recorded_arguments(flagged));
}

} // namespace
