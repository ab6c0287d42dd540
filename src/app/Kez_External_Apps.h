// External applications of the user's choice: the merge tool (also the diff viewer), "open with" programs chosen by a
// file's ending or kind, and the file manager.
//
// Programs and their argument templates come from the preferences. A template is expanded into an argument list
// (program first) and the program is started from that list directly: no shell ever sees a template, a path or an
// argument, so spaces, quotes and shell characters in them stay part of one argument. A started program is not
// waited for here; only the file manager's fallback, the system's "open" command, is.
//
// Merge templates name the variables $local, $remote, $base and $output; each runs to the next space, with any text
// before it in the same argument kept as a prefix ("--output=$output"). Open-with templates name $file and file
// manager templates $path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_File_System.h"
#include "Kez_Preferences.h"
#include "OS_Extras/Process.h"

enum class Kez_Merge_Apps : uint8_t {
    UNKNOWN = 0,
    P4MERGE = 1,
    P4MERGE_APP = 2,
    WINMERGE = 3,
    BEYONDCOMPARE = 4,
    MELD = 5,
};

// An expanded template: `args[0]` is the program; each flag tells that the template named that variable.
struct Kez_Merge_App_Args {
    std::vector<std::string> args;
    bool has_local = false;
    bool has_base = false;
    bool has_remote = false;
    bool has_output = false;
};

// Recognises a merge tool by the file name of its path (the text after the last '/'), without regard to ASCII case.
Kez_Merge_Apps kez_get_merge_app_from_path(std::string_view path);

// The default templates of a known tool; empty for UNKNOWN and any other value.
std::string_view kez_get_merge_args_for_app(Kez_Merge_Apps merge_app);
std::string_view kez_get_diff_args_for_app(Kez_Merge_Apps merge_app);

// Expands `app_args` with the four paths into `result` (the program `app_path` first). An unknown variable name
// (names are case-sensitive, and run to the next space) fails. An empty `base_path` adds no argument for $base, and
// a '$' at the very end adds nothing.
bool kez_build_merge_app_args_talloc(std::string_view app_path, std::string_view app_args, std::string_view local_path,
                                     std::string_view remote_path, std::string_view base_path,
                                     std::string_view output_path, Kez_Merge_App_Args *result);

// The launchers below take the preferences that name the programs and templates; every failure is an ERROR line in
// the log and a false result.

// Shows two files in the merge tool `merge_app_path` with the template `diff_app_args` ("$remote $local" when empty;
// $remote is the left file, $local the right one); `process` receives the started tool.
bool kez_launch_diff_app(const Kez_App_Preferences &prefs, Process *process, std::string_view left_path,
                         std::string_view right_path);

// Starts a three-way merge with the template `merge_app_args` ("$base $remote $local /o $output" when empty), which
// must name $local, $remote and $output; `process` receives the started tool.
bool kez_launch_merge_app(const Kez_App_Preferences &prefs, Process *process, std::string_view local_path,
                          std::string_view base_path, std::string_view remote_path, std::string_view output_path);

// Whether an open-with entry applies to a file. Items of its comma-separated `extensions` are file endings (png and
// .png both match photo.PNG) or the tags "[text]" (content TEXT or UNKNOWN), "[image]" (BINARY with an image ending)
// and "[binary]" (BINARY).
bool kez_is_default_open_with(const Kez_App_Open_With &open_with, std::string_view full_file_path,
                              Kez_Content_Type content);
// Whether any entry applies to the file with content UNKNOWN (an entry tagged "[text]" applies to every file).
bool kez_has_default_open(const Kez_App_Preferences &prefs, std::string_view full_file_path);
// Opens the file with the first entry that applies.
bool kez_launch_open_default(const Kez_App_Preferences &prefs, std::string_view full_file_path,
                             Kez_Content_Type content);
// Starts the entry's program on the file: `args` split at every space with each "$file" replaced by the file path
// (which must occur), or the file path as the only argument when `args` is empty. The program runs on its own.
bool kez_launch_open_with(const Kez_App_Open_With &open_with, std::string_view full_file_path);

// The display name of an open-with entry: `name`, or the file name of `path` without its last extension.
std::string kez_app_open_with_tprint(const Kez_App_Open_With &open_with);

// The label of the file manager: the first '.'-separated part of the file name of `file_explorer_path`, or
// "Explorer" when none is set.
std::string kez_os_navigator(const Kez_App_Preferences &prefs);

// The file manager's argument list: `file_explorer_path`, then `file_explorer_args` split at every space with its
// first "$path" (any ASCII case) replaced by `path`; without "$path" the only further argument is `path`.
std::vector<std::string> kez_build_os_navigator_app_args_talloc(std::string_view file_explorer_path,
                                                                std::string_view file_explorer_args,
                                                                std::string_view path);

// Shows `path` in the file manager `file_explorer_path` when one is set and starts (it runs on its own); otherwise
// runs the system's "open" command on the folder of `path` (the path itself when it ends in '/') and waits for it.
void kez_open_os_navigator(const Kez_App_Preferences &prefs, std::string_view path);
// The same for a folder path; does nothing unless `path` ends in '/' or '\'.
void kez_open_os_navigator_on_folder(const Kez_App_Preferences &prefs, std::string_view path);
