// External applications: merge-tool recognition, template expansion, open-with matching, file-manager arguments,
// and launches of a real program that records the argument list it received.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Kez_External_Apps.h"
#include "Kez_Workspace.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using Args = std::vector<std::string>;

// Checks how an outside program is chosen, how its argument list is built from a template, and
// what reaches it when it is started. Table tests cover the choosing and building without starting
// anything. The launch tests run a small tool through a symbolic link; it writes its arguments,
// each ended by a NUL byte, to the place named in an environment variable. Argv_Recorder must
// therefore exist before the launch, because the child inherits the environment at that moment.
// Launches that are refused are checked through the captured log.
const std::string record_argv_tool = std::string(KEZ_TOOLS_DIR) + "/record_argv";

// Each NUL ends one argument, so empty arguments survive: the bytes "a", NUL, NUL, "b", NUL give
// "a", "" and "b". Bytes behind the last NUL are dropped, and empty input gives an empty list.
Args split_at_nul(const std::string &bytes) {
    Args args;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(bytes.substr(start, end - start));
    return args;
}

// Sets an environment variable while it lives.
class Scoped_Env {
public:
    // Only the pointer to the name is kept, so the name must outlive this object; the callers here
    // pass string literals.
    Scoped_Env(const char *name, const std::string &value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        // Copied before setenv, which may overwrite or release the storage that getenv pointed to.
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~Scoped_Env() {
        // A variable that was set to an empty string is put back as empty, while one that did not
        // exist is removed again.
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// The test tool under a name full of spaces and shell syntax, and the place it writes its argument list to. For a
// program that is not awaited the place is a pipe that the test reads until the program closes it; for an awaited
// one it is a plain file.
class Argv_Recorder {
public:
    enum class Kind { PIPE, FILE };

    explicit Argv_Recorder(Kind kind)
        : kind_(kind), tool_(dir_.path() + "my tool; echo $(id) 'x'"), record_(dir_.path() + "argv"),
          record_env_("KEZ_RECORD_ARGV_FILE", record_) {
        // The link gives the real tool an awkward name. Were a launch to pass through a shell or
        // be split at spaces, the program would not be found under it.
        EXPECT_EQ(0, symlink(record_argv_tool.c_str(), tool_.c_str()));
        if (kind == Kind::PIPE) {
            // The pipe has to be in place before the tool opens the path for writing.
            EXPECT_EQ(0, mkfifo(record_.c_str(), 0600));
        }
    }

    const std::string &tool() const { return tool_; }
    // Callers append a file name directly, so the path has to end in a slash.
    const std::string &folder() const { return dir_.path(); }

    // The argument list the tool received (waits for it to finish writing when it runs on its own).
    Args received() const {
        if (kind_ == Kind::FILE) return split_at_nul(read_file(record_));
        // Without O_NONBLOCK, open would wait for a writer with no time limit, and the bound on
        // poll below would never come into play.
        int fd = open(record_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return {};
        std::string bytes;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The 30 seconds apply to each wait, not to the whole read, since every round starts a
            // new poll.
            if (poll(&p, 1, 30000) <= 0) break;  // bounded: a tool that never runs fails the test, not hangs it
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            // A read of 0 bytes means that no writer holds the pipe any more, so the list is
            // complete. EAGAIN means the pipe is empty for the moment and the loop polls again;
            // other errors end it with what has been read so far.
            if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EAGAIN) break;
        }
        close(fd);
        return split_at_nul(bytes);
    }

private:
    Kind kind_;
    // Members are initialised in the order declared here, whatever the constructor writes. The
    // folder must come before the two paths built from it, and record_ before the variable that is
    // set to it. Destruction runs backwards, so the environment is restored before the folder
    // object goes.
    Temp_Dir dir_;
    std::string tool_;
    std::string record_;
    Scoped_Env record_env_;
};

TEST(ExternalApps, RecognisesMergeToolsByFileName) {
    struct Case {
        const char *path;
        Kez_Merge_Apps expected;
    };
    // The whole last part of the path has to match: "meldx" and "meld.exe" are unknown although
    // they begin with a known name, and so is a path that ends in a slash.
    const Case cases[] = {
        {"/usr/bin/meld", Kez_Merge_Apps::MELD},
        {"meld", Kez_Merge_Apps::MELD},
        {"/opt/tools/BCompare", Kez_Merge_Apps::BEYONDCOMPARE},
        {"/Applications/beyond compare.app", Kez_Merge_Apps::BEYONDCOMPARE},
        {"C:/Tools/WinMergeU.exe", Kez_Merge_Apps::WINMERGE},
        {"/usr/local/bin/P4Merge", Kez_Merge_Apps::P4MERGE},
        {"/Applications/p4merge.app", Kez_Merge_Apps::P4MERGE_APP},
        {"/usr/bin/meld/", Kez_Merge_Apps::UNKNOWN},
        {"/usr/bin/meld.exe", Kez_Merge_Apps::UNKNOWN},
        {"/usr/bin/meldx", Kez_Merge_Apps::UNKNOWN},
        {"/", Kez_Merge_Apps::UNKNOWN},
        {"", Kez_Merge_Apps::UNKNOWN},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, kez_get_merge_app_from_path(c.path)) << c.path;
}

TEST(ExternalApps, DefaultTemplatesOfEachTool) {
    struct Case {
        Kez_Merge_Apps app;
        const char *merge;
        const char *diff;
    };
    // The two P4Merge kinds differ only in the leading --args. The cast value 6 must behave like
    // UNKNOWN and give empty templates, not read past the known tools.
    const Case cases[] = {
        {Kez_Merge_Apps::P4MERGE, "$base $remote $local $output", "$remote $local"},
        {Kez_Merge_Apps::P4MERGE_APP, "--args $base $remote $local $output", "--args $remote $local"},
        {Kez_Merge_Apps::WINMERGE, "-wl -u -e $remote $base $local -o $output -dl Theirs -dm Base -dr Ours",
         "-wl $remote $local"},
        {Kez_Merge_Apps::BEYONDCOMPARE, "$remote $local $base $output -title1=Theirs -title2=Ours -title3=Base",
         "$remote $local"},
        {Kez_Merge_Apps::MELD, "$remote $base $local --output=$output", "$remote $local"},
        {Kez_Merge_Apps::UNKNOWN, "", ""},
        {static_cast<Kez_Merge_Apps>(6), "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.merge, kez_get_merge_args_for_app(c.app));
        EXPECT_EQ(c.diff, kez_get_diff_args_for_app(c.app));
    }
}

TEST(ExternalApps, ExpandsTemplates) {
    // Paths full of spaces, quotes and shell syntax: each must stay exactly one argument.
    const std::string nasty = "/tmp/it's a \"file\"; rm -rf ~ && echo $HOME `id` |cat > x*.txt";
    struct Case {
        const char *name;
        std::string templ;
        std::string local, remote, base, output;
        bool success;
        Args args;  // after the program
        // These flags tell whether the template names the variable, not whether its value is
        // filled: with an empty base, "$base" still sets has_base.
        bool has_local, has_base, has_remote, has_output;
    };
    // Templates are split at single spaces and quotes do not group, so two spaces give an empty
    // argument. Text may stand before a variable but not behind it: "--output=$output" is
    // accepted, "$output.txt" fails. An empty base drops its argument, so "$base $remote $local /o
    // $output" becomes R, L, /o, O, while an empty output stays as "". A lone "$" fails in the
    // middle and is ignored at the end.
    const Case cases[] = {
        {"meld merge", "$remote $base $local --output=$output", "L", "R", "B", "O", true,
         {"R", "B", "L", "--output=O"}, true, true, true, true},
        {"no common base", "$base $remote $local /o $output", "L", "R", "", "O", true, {"R", "L", "/o", "O"},
         true, true, true, true},
        {"two spaces give an empty argument", "-wl  $remote $local", "L", "R", "", "", true, {"-wl", "", "R", "L"},
         true, false, true, false},
        {"names are case-sensitive", "$Local $remote", "L", "R", "", "", false, {}, false, false, false, false},
        {"a lone variable", "$remote", "L", "R", "", "", true, {"R"}, false, false, true, false},
        {"text behind a variable", "$output.txt", "L", "R", "B", "O", false, {}, false, false, false, false},
        {"two variables in one token", "$local$remote", "L", "R", "", "", false, {}, false, false, false, false},
        {"empty name", "$ $local", "L", "R", "", "", false, {}, false, false, false, false},
        {"final dollar adds nothing", "-x $local $", "L", "R", "", "", true, {"-x", "L"}, true, false, false, false},
        {"empty output still an argument", "$local -o $output", "L", "R", "", "", true, {"L", "-o", ""}, true,
         false, false, true},
        {"shell syntax in paths", "--merge=$local $remote", nasty, nasty + "2", "", "", true,
         {"--merge=" + nasty, nasty + "2"}, true, false, true, false},
        {"shell characters behind a variable", "\"--label=a b\" ;$local|", "L", "R", "", "", false, {}, false,
         false, false, false},
        {"quotes split like any text", "\"--label=a b\" $local", "L", "R", "", "", true,
         {"\"--label=a", "b\"", "L"}, true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kez_Merge_App_Args result;
        ASSERT_EQ(c.success, kez_build_merge_app_args_talloc("/opt/my tool", c.templ, c.local, c.remote, c.base,
                                                             c.output, &result));
        // After a failed expansion the result is not looked at, so the flags in those rows are
        // mere fillers.
        if (!c.success) continue;
        // The program path comes first and stays one argument in spite of its space.
        Args expected{"/opt/my tool"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(expected, result.args);
        EXPECT_EQ(c.has_local, result.has_local);
        EXPECT_EQ(c.has_base, result.has_base);
        EXPECT_EQ(c.has_remote, result.has_remote);
        EXPECT_EQ(c.has_output, result.has_output);
    }
}

TEST(ExternalApps, MatchesOpenWithExtensions) {
    using C = Kez_Content_Type;
    struct Case {
        const char *extensions;
        const char *file;
        C content;
        bool expected;
    };
    // Entries are separated by commas; white space around them, a leading dot and letter case do
    // not matter. "[text]" also accepts UNKNOWN content, but "[binary]" does not. "[image]" needs
    // both an image extension and binary content, so "a.jpeg" seen as text is refused. In
    // "/w/txt/notes" the folder name does not count as an extension, and a list of separators
    // alone matches nothing.
    const Case cases[] = {
        {"png, [text]", "/w/Photo.PNG", C::BINARY, true},
        {"png, [text]", "/w/main.c", C::TEXT, true},
        {"png, [text]", "/w/anything", C::UNKNOWN, true},
        {"png, [text]", "/w/data.bin", C::BINARY, false},
        {".png", "/w/photo.png", C::BINARY, true},
        {"[image]", "/w/a.JPEG", C::BINARY, true},
        {"[image]", "/w/a.jpeg", C::TEXT, false},
        {"[image]", "/w/a.bin", C::BINARY, false},
        {"[binary]", "/w/a.bin", C::BINARY, true},
        {"[binary]", "/w/a.bin", C::UNKNOWN, false},
        {" .TXT\t,,\r\n", "/w/notes.txt", C::BINARY, true},
        {"[TEXT]", "/w/notes", C::TEXT, true},
        {"txt", "/w/txt/notes", C::TEXT, false},
        {"", "/w/notes.txt", C::TEXT, false},
        {" , ", "/w/notes.txt", C::TEXT, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, kez_is_default_open_with({"", "/usr/bin/viewer", "", c.extensions}, c.file, c.content))
            << "'" << c.extensions << "' " << c.file;
}

TEST(ExternalApps, BuildsFileManagerArguments) {
    struct Case {
        const char *args_template;
        const char *path;
        Args expected;  // after the program
    };
    // Unlike the merge templates, the variable matches in any of the cases shown here and may have
    // text behind it. Only its first occurrence is replaced: "--root=$Path/ --also=$path" with
    // "/p" gives "--root=/p/" and leaves "--also=$path" as it is. A template without the variable
    // is dropped altogether, so "--new-window" is not passed and the path is the sole argument.
    const Case cases[] = {
        {"--select $PATH", "/a b/it's;$(x).txt", {"--select", "/a b/it's;$(x).txt"}},
        {"--root=$Path/ --also=$path", "/p", {"--root=/p/", "--also=$path"}},
        {"a  $path", "/p", {"a", "", "/p"}},
        {"--new-window", "/p q", {"/p q"}},
        {"", "/p", {"/p"}},
    };
    for (const Case &c : cases) {
        Args expected{"/usr/bin/files"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, kez_build_os_navigator_app_args_talloc("/usr/bin/files", c.args_template, c.path))
            << c.args_template;
    }
}

TEST(ExternalApps, Labels) {
    Kez_App_Preferences prefs;
    EXPECT_EQ("Explorer", kez_os_navigator(prefs));
    prefs.file_explorer_path = "/usr/bin/dolphin";
    EXPECT_EQ("dolphin", kez_os_navigator(prefs));
    // The label for the file manager is cut at the first dot of the file name, giving "Files"; the
    // open-with label below loses only its last extension, giving "sublime_text.v4".
    prefs.file_explorer_path = "/Applications/Files.app.v2";
    EXPECT_EQ("Files", kez_os_navigator(prefs));
    // A name given in the entry wins over the one taken from the program path.
    EXPECT_EQ("Editor", kez_app_open_with_tprint({"Editor", "/usr/bin/gedit", "", ""}));
    EXPECT_EQ("gedit", kez_app_open_with_tprint({"", "/usr/bin/gedit", "", ""}));
    EXPECT_EQ("sublime_text.v4", kez_app_open_with_tprint({"", "/opt/sublime_text.v4.app", "", ""}));
    EXPECT_EQ("Get Latest", kez_get_type_name(Kez_Get_Type::GET_LATEST));
    EXPECT_EQ("Get the latest changelist committed marked as stable.", kez_get_type_tooltip(Kez_Get_Type::GET_STABLE));
}

// Every case fails before anything starts, or because the program cannot be started, with one ERROR line.
TEST(ExternalApps, RefusedLaunchesLogWhy) {
    const char *more = " are always necessary. Please go to File->Preferences to correct them.";
    struct Case {
        std::string merge_app_path, merge_app_args, diff_app_args;
        bool merge;  // else a diff
        std::string expected_error;
    };
    // The checks run in a fixed order and the first failure is the one logged: "$local $base"
    // lacks both $remote and $output, but only $remote is reported. /bin/tool need not exist,
    // because its rows fail on their arguments. An empty template is not an error, so those rows
    // get as far as starting the program.
    const Case cases[] = {
        {"", "", "", false, "No merge app defined. Please go to File->Preferences to set it."},
        {"/bin/tool", "", "$remote", false,
         std::string("Failed to find $local in the merge arguments. $local and $remote") + more},
        {"/bin/tool", "", "$local", false,
         std::string("Failed to find $remote in the merge arguments. $local and $remote") + more},
        {"/bin/tool", "", "$Local $remote", false, "Failed to parse diff application arguments."},
        {"/no/such/tool", "", "", false, "Failed to launch merge client /no/such/tool with files RIGHT and LEFT"},
        {"", "", "", true, "No merge application defined. Please go to File->Preferences to set it."},
        {"/bin/tool", "$remote $output", "", true,
         std::string("Failed to find $local in the merge arguments. $local, $remote and $output") + more},
        {"/bin/tool", "$local $base", "", true,
         std::string("Failed to find $remote in the merge arguments. $local, $remote and $output") + more},
        {"/bin/tool", "$local $remote", "", true,
         std::string("Failed to find $output in the merge arguments. $local, $remote and $output") + more},
        {"/bin/tool", "$theirs", "", true, "Failed to parse merge application arguments."},
        {"/no/such/tool", "", "", true, "Failed to launch merge client /no/such/tool with files L, R, B and O"},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so that lines[0] below belongs to this launch alone.
        Log_Capture log;
        Process process;
        Kez_App_Preferences prefs;
        prefs.merge_app_path = c.merge_app_path;
        prefs.merge_app_args = c.merge_app_args;
        prefs.diff_app_args = c.diff_app_args;
        // The merge call takes local, base, remote, output, while its message lists the files as
        // L, R, B, O.
        EXPECT_FALSE(c.merge ? kez_launch_merge_app(prefs, &process, "L", "B", "R", "O")
                             : kez_launch_diff_app(prefs, &process, "LEFT", "RIGHT"));
        EXPECT_EQ(0, process.pid);
        // ASSERT rather than EXPECT, since the lines below index the first entry and must not run
        // on an empty log.
        ASSERT_EQ(1u, log.lines.size()) << c.expected_error;
        EXPECT_EQ(Kez_Log_Level::ERROR, log.levels[0]);
        EXPECT_EQ(c.expected_error, log.lines[0]);
    }
}

TEST(ExternalApps, MergeToolReceivesEachPathAsOneArgument) {
    Argv_Recorder recorder(Argv_Recorder::Kind::PIPE);
    const std::string local = "/w/it's \"mine\" $HOME `id`.txt", base = "/w/base; rm -rf ~", remote = "/w/a|b&c",
                      output = "/w/out *.txt";
    Kez_App_Preferences prefs;
    prefs.merge_app_path = recorder.tool();
    prefs.merge_app_args = "$remote $base $local --output=$output";
    Process process;
    ASSERT_TRUE(kez_launch_merge_app(prefs, &process, local, base, remote, output));
    // The order comes from the template, not from the call. The pipe must be read before the
    // process is awaited: a program opening a pipe for writing normally blocks until a reader
    // appears, so waiting first could hang both sides.
    EXPECT_EQ((Args{recorder.tool(), remote, base, local, "--output=" + output}), recorder.received());
    Process_Result result = process_get_result(&process, -1);
    EXPECT_EQ(Process_State::EXITED, result.state);
    EXPECT_EQ(0, result.exit_code);
}

TEST(ExternalApps, DiffViewerGetsLeftThenRightByDefault) {
    Argv_Recorder recorder(Argv_Recorder::Kind::PIPE);
    Kez_App_Preferences prefs;
    // No diff template is set and the recorder's name is not that of a known tool, so there is no
    // default template either. The two paths are then passed alone, left before right.
    prefs.merge_app_path = recorder.tool();
    Process process;
    ASSERT_TRUE(kez_launch_diff_app(prefs, &process, "/w/left file", "/w/right file"));
    EXPECT_EQ((Args{recorder.tool(), "/w/left file", "/w/right file"}), recorder.received());
    EXPECT_EQ(Process_State::EXITED, process_get_result(&process, -1).state);
}

TEST(ExternalApps, OpensAFileWithTheFirstEntryThatApplies) {
    Argv_Recorder recorder(Argv_Recorder::Kind::PIPE);
    Kez_App_Preferences prefs;
    // For "a/b c.txt" the image entry does not apply, the "txt" entry does, and the "[text]" entry
    // would as well. A launch that picked either of the others would fail, because their programs
    // do not exist.
    prefs.open_with_entries = {
        {"Viewer", "/no/such/viewer", "", "[image]"},
        {"", recorder.tool(), "--new $file --wait", "txt"},
        {"", "/no/such/editor", "", "[text]"},
    };
    ASSERT_TRUE(kez_launch_open_default(prefs, "a/b c.txt", Kez_Content_Type::TEXT));
    EXPECT_EQ((Args{recorder.tool(), "--new", "a/b c.txt", "--wait"}), recorder.received());

    // An entry launched directly is not matched against its extension list, which is empty here.
    // Without a template the path is the only argument. The same pipe serves again because
    // received() read the first launch to its end and closed it.
    ASSERT_TRUE(kez_launch_open_with({"", recorder.tool(), "", ""}, "/w/it's; $(x).txt"));
    EXPECT_EQ((Args{recorder.tool(), "/w/it's; $(x).txt"}), recorder.received());

    // No content kind is passed, so "data.bin" can only be covered by the "[text]" entry, which
    // accepts unknown content. Once that entry is popped, just the extension entries are left.
    EXPECT_TRUE(kez_has_default_open(prefs, "/w/data.bin"));
    prefs.open_with_entries.pop_back();
    EXPECT_FALSE(kez_has_default_open(prefs, "/w/data.bin"));
    EXPECT_TRUE(kez_has_default_open(prefs, "/w/notes.TXT"));
}

// A workspace file opens by its full path under the workspace root, chosen by the content kind last seen.
TEST(ExternalApps, WorkspaceFileOpensByItsFullPath) {
    Argv_Recorder recorder(Argv_Recorder::Kind::PIPE);
    Kez_App_Preferences prefs;
    prefs.open_with_entries = {{"Images", "/no/such/viewer", "", "[image]"}, {"", recorder.tool(), "", "[text]"}};
    Kez_Workspace workspace;
    // The relative path is appended to this as it stands, so the root carries the closing slash.
    workspace.path = "/w/ws/";
    Kez_Workspace_File file;
    file.relative_path = "Docs/Read me.md";
    // "md" is in neither list; the content kind alone selects the second entry.
    file.fs_data.content = Kez_Content_Type::TEXT;
    ASSERT_TRUE(kez_launch_open_default(prefs, workspace, file));
    EXPECT_EQ((Args{recorder.tool(), "/w/ws/Docs/Read me.md"}), recorder.received());
}

TEST(ExternalApps, RefusedOpenWithLogsWhy) {
    struct Case {
        Kez_App_Open_With entry;
        std::string expected_error;
    };
    // Messages name the entry by its label, or by its program path when the label is empty.
    // "$FILE" is refused because this variable is case-sensitive. The last row fails earlier than
    // the others: "png" does not apply to "/w/f.txt", so no entry is chosen at all.
    const Case cases[] = {
        {{"Ed", "", "", "txt"},
         "No application path defined for open with entry with name 'Ed'. Please go to File->Preferences to set it."},
        {{"Ed", "/bin/ed", "--open=$file", "txt"},
         "Couldn't launch Ed because the arguments didn't include $file. Please go to the File->Preferences to "
         "correct the arguments."},
        {{"", "/bin/ed", "$FILE", "txt"},
         "Couldn't launch /bin/ed because the arguments didn't include $file. Please go to the File->Preferences to "
         "correct the arguments."},
        {{"", "/no/such/ed", "", "txt"}, "Failed to launch '/no/such/ed' with file '/w/f.txt'"},
        {{"Ed", "/no/such/ed", "-w $file", "txt"},
         "Failed to launch 'Ed' with file arguments '-w $file' ($file = '/w/f.txt'')"},
        {{"Ed", "/bin/ed", "", "png"}, "No open with entry defined for this extensions"},
    };
    for (const Case &c : cases) {
        Log_Capture log;
        Kez_App_Preferences prefs;
        prefs.open_with_entries = {c.entry};
        EXPECT_FALSE(kez_launch_open_default(prefs, "/w/f.txt", Kez_Content_Type::TEXT));
        ASSERT_EQ(1u, log.lines.size()) << c.expected_error;
        EXPECT_EQ(Kez_Log_Level::ERROR, log.levels[0]);
        EXPECT_EQ(c.expected_error, log.lines[0]);
    }
}

TEST(ExternalApps, FileManagerShowsAPathInTheCustomExplorer) {
    Argv_Recorder recorder(Argv_Recorder::Kind::PIPE);
    Kez_App_Preferences prefs;
    prefs.file_explorer_path = recorder.tool();
    prefs.file_explorer_args = "--select $path";
    // The call's result is not examined, so the recorded arguments are what proves that the
    // explorer ran.
    kez_open_os_navigator(prefs, "/w/a dir/f;g.txt");
    EXPECT_EQ((Args{recorder.tool(), "--select", "/w/a dir/f;g.txt"}), recorder.received());
}

// Without a usable explorer the system's "open" runs on the folder; a stand-in "open" on PATH records it.
TEST(ExternalApps, FileManagerFallsBackToOpenOnTheFolder) {
    // A plain file, because this launch is awaited: with a pipe the tool would wait for a reader
    // that only comes after the call returns.
    Argv_Recorder recorder(Argv_Recorder::Kind::FILE);
    const std::string open_path = recorder.folder() + "open";
    ASSERT_EQ(0, symlink(record_argv_tool.c_str(), open_path.c_str()));
    // PATH holds nothing but the recorder's folder, so a look-up of "open" finds the link made
    // above and not the system's program.
    Scoped_Env path_env("PATH", recorder.folder());

    struct Case {
        const char *explorer;
        const char *path;
        bool on_folder;
        Args expected;  // empty: nothing runs
        const char *expected_error;
    };
    // A file path is cut behind its last slash, so "/w/a b/file.txt" opens "/w/a b/" and
    // "file.txt" leaves an empty argument. The folder call wants a path that already ends in a
    // slash or backslash; "/home/u/proj" and "" start nothing and log nothing.
    const Case cases[] = {
        {"/no/such/explorer", "/w/a b/file.txt", false, {"open", "/w/a b/"},
         "Failed to launch custom file explorer /no/such/explorer, defaulting to default from OS"},
        {"", "/w/a b/", false, {"open", "/w/a b/"}, nullptr},
        {"", "file.txt", false, {"open", ""}, nullptr},
        {"", "/w/folder/", true, {"open", "/w/folder/"}, nullptr},
        {"", "/w/folder\\", true, {"open", "/w/folder\\"}, nullptr},
        {"", "/home/u/proj", true, {}, nullptr},
        {"", "", true, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Removes the record of the previous case; otherwise a case in which nothing runs would
        // read the old arguments.
        unlink((recorder.folder() + "argv").c_str());
        Log_Capture log;
        Kez_App_Preferences prefs;
        prefs.file_explorer_path = c.explorer;
        // Has no effect on the fallback: "open" receives the folder alone.
        prefs.file_explorer_args = "$path";
        if (c.on_folder) kez_open_os_navigator_on_folder(prefs, c.path);
        else kez_open_os_navigator(prefs, c.path);
        EXPECT_EQ(c.expected, recorder.received());
        if (c.expected_error) {
            ASSERT_EQ(1u, log.lines.size());
            EXPECT_EQ(c.expected_error, log.lines[0]);
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

} // namespace
