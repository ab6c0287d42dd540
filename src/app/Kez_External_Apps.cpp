// External applications: recognition of merge tools, expansion of argument templates, matching of open-with entries
// and the launchers of the merge tool, open-with programs and the file manager.
#include "Kez_External_Apps.h"

#include <array>
#include <utility>

#include "Runtime/Ascii.h"
#include "Runtime/Log.h"

namespace {

// Slides a window of the needle's length over the text and returns the first index that matches
// without regard to case. For "/select,$PATH" and "$path" that is 8, an offset into the unmodified
// text, so the caller can replace at it directly.
size_t find_nocase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= haystack.size(); i++)
        if (ascii_equal_nocase(haystack.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// The text after the last '/'. A final '/' is not a separator but part of the name, so "/usr/bin/meld/" gives
// "meld/", which names no program.
std::string_view file_name_of(std::string_view path) {
    // Paths shorter than two bytes return early because size() - 2 below would wrap around. For
    // "/a" the search starts at index 0, finds the '/' there and gives "a".
    if (path.size() < 2) return path;
    size_t slash = path.rfind('/', path.size() - 2);
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts at every single space without merging runs: "a  b" gives "a", "" and "b", and an empty text
// gives one empty piece, so the result always has at least one element. The pieces are views into
// `text`, which must outlive them.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, space - start));
        // After a trailing space `start` equals the text's size. That is still a valid position
        // for find and substr, and it yields a last, empty piece.
        start = space + 1;
    }
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    size_t first = s.find_first_not_of(blanks);
    // A blank-only text has to leave here, since substr with npos as its start would throw.
    // kez_is_default_open_with relies on the empty result to skip such items.
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

struct Merge_App_Name {
    std::string_view file_name;
    Kez_Merge_Apps app;
};

// Names are compared whole, so a tool needs a row for each file name it goes by: "p4merge" doesn't
// cover "p4merge.exe". "p4merge.app" has a value of its own because its templates must begin with
// "--args".
constexpr std::array<Merge_App_Name, 8> merge_app_names = {{
    {"p4merge.exe", Kez_Merge_Apps::P4MERGE},
    {"p4merge", Kez_Merge_Apps::P4MERGE},
    {"p4merge.app", Kez_Merge_Apps::P4MERGE_APP},
    {"winmergeu.exe", Kez_Merge_Apps::WINMERGE},
    {"bcompare.exe", Kez_Merge_Apps::BEYONDCOMPARE},
    {"bcompare", Kez_Merge_Apps::BEYONDCOMPARE},
    {"Beyond Compare.app", Kez_Merge_Apps::BEYONDCOMPARE},
    {"meld", Kez_Merge_Apps::MELD},
}};

// Kept in lower case and without a dot: kez_is_default_open_with lowers the file name and then
// compares with a case-sensitive ends_with.
constexpr std::array<std::string_view, 9> image_endings = {"png", "jpg", "jpeg", "bmp", "tga",
                                                           "tiff", "tif", "webp", "gif"};

} // namespace

// Reduces the path to its last component and takes the first equal row, so "/opt/BCompare" gives
// BEYONDCOMPARE. A name with anything added, such as "meld-3", stays UNKNOWN.
Kez_Merge_Apps kez_get_merge_app_from_path(std::string_view path) {
    if (path.empty()) return Kez_Merge_Apps::UNKNOWN;
    std::string_view file_name = file_name_of(path);
    for (const Merge_App_Name &known : merge_app_names)
        if (ascii_equal_nocase(file_name, known.file_name)) return known.app;
    return Kez_Merge_Apps::UNKNOWN;
}

// Each template must name $local, $remote and $output, or kez_launch_merge_app would refuse it.
// The launchers don't call this function: they expand what the preferences hold and have a
// fallback of their own. The views point at string literals and never dangle.
std::string_view kez_get_merge_args_for_app(Kez_Merge_Apps merge_app) {
    switch (merge_app) {
    case Kez_Merge_Apps::P4MERGE: return "$base $remote $local $output";
    case Kez_Merge_Apps::P4MERGE_APP: return "--args $base $remote $local $output";
    // The titles follow the order of the panes: $remote on the left is Theirs, $base in the middle
    // is Base and $local on the right is Ours. Whoever reorders the paths must reorder the titles
    // too. Each switch and its value become separate arguments, since the template is split at
    // spaces.
    case Kez_Merge_Apps::WINMERGE: return "-wl -u -e $remote $base $local -o $output -dl Theirs -dm Base -dr Ours";
    case Kez_Merge_Apps::BEYONDCOMPARE: return "$remote $local $base $output -title1=Theirs -title2=Ours -title3=Base";
    case Kez_Merge_Apps::MELD: return "$remote $base $local --output=$output";
    case Kez_Merge_Apps::UNKNOWN: break;
    }
    return {};
}

// Each template must name both $remote and $local, the two variables kez_launch_diff_app insists
// on. $output would expand to an empty path in a diff, so none of them uses it.
std::string_view kez_get_diff_args_for_app(Kez_Merge_Apps merge_app) {
    switch (merge_app) {
    case Kez_Merge_Apps::P4MERGE: return "$remote $local";
    case Kez_Merge_Apps::P4MERGE_APP: return "--args $remote $local";
    case Kez_Merge_Apps::WINMERGE: return "-wl $remote $local";
    case Kez_Merge_Apps::BEYONDCOMPARE: return "$remote $local";
    case Kez_Merge_Apps::MELD: return "$remote $local";
    case Kez_Merge_Apps::UNKNOWN: break;
    }
    return {};
}

// Scans the template once, collecting plain characters in `token` until a space or a variable
// completes the argument. With "-e $remote --output=$output", remote "r" and output "o" the list
// is the program, "-e", "r" and "--output=o". The paths are inserted after splitting, so spaces in
// them never split an argument. `result` is reset first, but on false it may hold the arguments
// expanded up to the unknown name.
bool kez_build_merge_app_args_talloc(std::string_view app_path, std::string_view app_args, std::string_view local_path,
                                     std::string_view remote_path, std::string_view base_path,
                                     std::string_view output_path, Kez_Merge_App_Args *result) {
    *result = {};
    result->args.emplace_back(app_path);
    std::string token;
    size_t i = 0;
    while (i < app_args.size()) {
        char c = app_args[i];
        if (c == ' ') {
            // Every space reached here ends an argument, even an empty one, so two spaces in a row
            // add an empty argument. The clear() that follows is needed because a moved-from
            // string has an unspecified value.
            result->args.push_back(std::move(token));
            token.clear();
            i++;
            continue;
        }
        if (c != '$') {
            token.push_back(c);
            i++;
            continue;
        }
        // A variable: its name runs to the next space or the end, and the token so far is its prefix.
        size_t name_end = app_args.find(' ', i + 1);
        if (name_end == std::string_view::npos) name_end = app_args.size();
        std::string_view name = app_args.substr(i + 1, name_end - i - 1);
        // Only a '$' at the very end is dropped, along with any prefix collected before it. A '$'
        // followed by a space also has an empty name, but it matches no variable and makes the
        // expansion fail.
        if (name.empty() && name_end == app_args.size()) {
            token.clear();  // a '$' closing the template adds nothing
        } else if (name == "local") {
            result->args.push_back(token.append(local_path));
            result->has_local = true;
        } else if (name == "remote") {
            result->args.push_back(token.append(remote_path));
            result->has_remote = true;
        } else if (name == "output") {
            result->args.push_back(token.append(output_path));
            result->has_output = true;
        } else if (name == "base") {
            // A merge without a common base has no base argument at all.
            if (!base_path.empty()) result->args.push_back(token.append(base_path));
            // Set even when the argument was left out: the flag records what the template names,
            // not what was passed. A prefix such as "--base=" is discarded with the missing path
            // by the clear() below.
            result->has_base = true;
        } else {
            return false;
        }
        token.clear();
        // Steps over the space that ended the name. Were it left for the next round, the branch
        // for spaces would push an extra empty argument after each variable.
        i = name_end + 1;
        // A template ending in a variable is complete here; falling through to the push after the
        // loop would add an empty argument.
        if (name_end == app_args.size()) return true;
    }
    // Plain text after the last space has no separator to end it, so it is added here.
    result->args.push_back(std::move(token));
    return true;
}

bool kez_launch_diff_app(const Kez_App_Preferences &prefs, Process *process, std::string_view left_path,
                         std::string_view right_path) {
    const std::string_view merge_app_path = prefs.merge_app_path, diff_app_args = prefs.diff_app_args;
    if (merge_app_path.empty()) {
        kez_log(Kez_Log_Level::ERROR, "No merge app defined. Please go to File->Preferences to set it.");
        return false;
    }
    std::string_view templ = diff_app_args.empty() ? std::string_view("$remote $local") : diff_app_args;
    Kez_Merge_App_Args args;
    // The right file is passed as local and the left one as remote, so the default "$remote
    // $local" lists left before right. The empty base makes a $base in the template vanish.
    if (!kez_build_merge_app_args_talloc(merge_app_path, templ, right_path, left_path, {}, {}, &args)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to parse diff application arguments.");
        return false;
    }
    // Checked after the expansion, which alone knows what the template named, and before the
    // start, so a bad template never launches the tool. The first missing name is logged and ends
    // the call.
    for (auto [present, name] : {std::pair{args.has_local, "$local"}, std::pair{args.has_remote, "$remote"}}) {
        if (present) continue;
        kez_log(Kez_Log_Level::ERROR,
                "Failed to find % in the merge arguments. $local and $remote are always necessary. Please go to "
                "File->Preferences to correct them.",
                name);
        return false;
    }
    if (!process_start(process, args.args)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to launch merge client % with files % and %", merge_app_path, right_path,
                left_path);
        return false;
    }
    return true;
}

bool kez_launch_merge_app(const Kez_App_Preferences &prefs, Process *process, std::string_view local_path,
                          std::string_view base_path, std::string_view remote_path, std::string_view output_path) {
    const std::string_view merge_app_path = prefs.merge_app_path, merge_app_args = prefs.merge_app_args;
    if (merge_app_path.empty()) {
        kez_log(Kez_Log_Level::ERROR, "No merge application defined. Please go to File->Preferences to set it.");
        return false;
    }
    // The fallback is split like any other template, so "/o" and the output path arrive as two
    // arguments. It also names every variable the check below requires.
    std::string_view templ = merge_app_args.empty() ? std::string_view("$base $remote $local /o $output") : merge_app_args;
    Kez_Merge_App_Args args;
    if (!kez_build_merge_app_args_talloc(merge_app_path, templ, local_path, remote_path, base_path, output_path, &args)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to parse merge application arguments.");
        return false;
    }
    // $base is not required: a template without it passes, and so does one that names it when
    // `base_path` is empty.
    for (auto [present, name] : {std::pair{args.has_local, "$local"}, std::pair{args.has_remote, "$remote"},
                                 std::pair{args.has_output, "$output"}}) {
        if (present) continue;
        kez_log(Kez_Log_Level::ERROR,
                "Failed to find % in the merge arguments. $local, $remote and $output are always necessary. Please go "
                "to File->Preferences to correct them.",
                name);
        return false;
    }
    if (!process_start(process, args.args)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to launch merge client % with files %, %, % and %", merge_app_path,
                local_path, remote_path, base_path, output_path);
        return false;
    }
    return true;
}

// Walks the comma-separated items and stops at the first that applies. Both sides are lowered, so
// " PNG" in the list matches "photo.png". A tag whose content kind doesn't fit falls through to
// the ending comparison like a plain item.
bool kez_is_default_open_with(const Kez_App_Open_With &open_with, std::string_view full_file_path,
                              Kez_Content_Type content) {
    const std::string file_name = ascii_lower(file_name_of(full_file_path));
    std::string_view rest = open_with.extensions;
    for (;;) {
        size_t comma = rest.find(',');
        const std::string item = ascii_lower(trim(rest.substr(0, comma)));
        // Every string ends with the empty string, so without this check a stray comma, as in
        // "png,", would make the entry apply to every file.
        if (!item.empty()) {
            bool is_text = content == Kez_Content_Type::TEXT || content == Kez_Content_Type::UNKNOWN;
            bool is_binary = content == Kez_Content_Type::BINARY;
            if (is_text && item == "[text]") return true;
            if (is_binary && item == "[image]") {
                for (std::string_view ending : image_endings)
                    if (file_name.ends_with(ending)) return true;
            }
            if (is_binary && item == "[binary]") return true;
            if (file_name.ends_with(item)) return true;
        }
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// With content UNKNOWN the tags "[image]" and "[binary]" can't match, so an entry that has only
// those isn't found here, though kez_launch_open_default may pick it for BINARY content.
bool kez_has_default_open(const Kez_App_Preferences &prefs, std::string_view full_file_path) {
    for (const Kez_App_Open_With &open_with : prefs.open_with_entries)
        if (kez_is_default_open_with(open_with, full_file_path, Kez_Content_Type::UNKNOWN)) return true;
    return false;
}

// The first entry that applies decides: if its program fails to start, that failure is returned
// and later entries aren't tried. Their order in the preferences is therefore their precedence.
bool kez_launch_open_default(const Kez_App_Preferences &prefs, std::string_view full_file_path,
                             Kez_Content_Type content) {
    for (const Kez_App_Open_With &open_with : prefs.open_with_entries)
        if (kez_is_default_open_with(open_with, full_file_path, content))
            return kez_launch_open_with(open_with, full_file_path);
    kez_log(Kez_Log_Level::ERROR, "No open with entry defined for this extensions");
    return false;
}

bool kez_launch_open_with(const Kez_App_Open_With &open_with, std::string_view full_file_path) {
    const std::string_view label = open_with.name.empty() ? open_with.path : open_with.name;
    if (open_with.path.empty()) {
        kez_log(Kez_Log_Level::ERROR,
                "No application path defined for open with entry with name '%'. Please go to File->Preferences to set "
                "it.",
                open_with.name);
        return false;
    }
    // Nobody holds on to an opened file's program, so it is detached: nothing is left behind to reap.
    Process process;
    Process_Options detached;
    detached.detached = true;
    // Handled apart because splitting an empty template gives one empty piece, which would fail
    // the $file check below.
    if (open_with.args.empty()) {
        const std::string args[] = {open_with.path, std::string(full_file_path)};
        if (process_start(&process, args, detached)) return true;
        kez_log(Kez_Log_Level::ERROR, "Failed to launch '%' with file '%'", label, full_file_path);
        return false;
    }
    std::vector<std::string> args{open_with.path};
    bool has_file = false;
    for (std::string_view piece : split_at_spaces(open_with.args)) {
        // The whole piece must be "$file". In "--open=$file" it is passed on literally and doesn't
        // count as naming the file.
        if (piece == "$file") {
            args.emplace_back(full_file_path);
            has_file = true;
        } else {
            args.emplace_back(piece);
        }
    }
    if (!has_file) {
        kez_log(Kez_Log_Level::ERROR,
                "Couldn't launch % because the arguments didn't include $file. Please go to the File->Preferences to "
                "correct the arguments.",
                label);
        return false;
    }
    if (process_start(&process, args, detached)) return true;
    kez_log(Kez_Log_Level::ERROR, "Failed to launch '%' with file arguments '%' ($file = '%'')", label, open_with.args,
            full_file_path);
    return false;
}

// Cuts at the last dot, so "/opt/gimp-2.10" shows as "gimp-2"; without a dot rfind gives npos and
// substr keeps the whole name.
std::string kez_app_open_with_tprint(const Kez_App_Open_With &open_with) {
    if (!open_with.name.empty()) return open_with.name;
    std::string_view file_name = file_name_of(open_with.path);
    return std::string(file_name.substr(0, file_name.rfind('.')));
}

std::string kez_os_navigator(const Kez_App_Preferences &prefs) {
    if (prefs.file_explorer_path.empty()) return "Explorer";
    std::string_view file_name = file_name_of(prefs.file_explorer_path);
    // Cuts at the first dot, unlike kez_app_open_with_tprint: "files.beta.app" gives "files", not
    // "files.beta".
    return std::string(file_name.substr(0, file_name.find('.')));
}

std::vector<std::string> kez_build_os_navigator_app_args_talloc(std::string_view file_explorer_path,
                                                                std::string_view file_explorer_args,
                                                                std::string_view path) {
    std::vector<std::string> args{std::string(file_explorer_path)};
    bool replaced = false;
    for (std::string_view piece : split_at_spaces(file_explorer_args)) {
        std::string arg(piece);
        // Once a "$path" is replaced, later ones stay literal. The path goes in after the split,
        // so "/select,$path" with "/a b" stays one argument, "/select,/a b".
        if (!replaced) {
            size_t at = find_nocase(piece, "$path");
            if (at != std::string_view::npos) {
                arg.replace(at, 5, path);
                replaced = true;
            }
        }
        args.push_back(std::move(arg));
    }
    if (!replaced) {
        // Drops every template argument and keeps only the program: "-n" without "$path" gives the
        // program and the path, not "-n". Empty arguments take the same way.
        args.resize(1);
        args.emplace_back(path);
    }
    return args;
}

namespace {

// The configured program gets `path` itself, while the fallback gets only `folder`. The fallback
// runs both when no program is set and when the set one fails to start.
void open_os_navigator_in(const Kez_App_Preferences &prefs, std::string_view path, std::string_view folder) {
    if (!prefs.file_explorer_path.empty()) {
        Process process;
        Process_Options detached;
        detached.detached = true;
        const std::vector<std::string> args =
            kez_build_os_navigator_app_args_talloc(prefs.file_explorer_path, prefs.file_explorer_args, path);
        if (process_start(&process, args, detached)) return;
        kez_log(Kez_Log_Level::ERROR, "Failed to launch custom file explorer %, defaulting to default from OS",
                prefs.file_explorer_path);
    }
    const std::string open_args[] = {"open", std::string(folder)};
    process_run_command(open_args);
}

} // namespace

void kez_open_os_navigator(const Kez_App_Preferences &prefs, std::string_view path) {
    std::string_view folder;
    if (path.ends_with('/')) {
        folder = path;
    } else if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
        // The '/' is kept, so "/a/b.txt" opens "/a/" and a file directly under the root opens "/".
        folder = path.substr(0, slash + 1);
    }
    open_os_navigator_in(prefs, path, folder);
}

void kez_open_os_navigator_on_folder(const Kez_App_Preferences &prefs, std::string_view path) {
    if (path.empty() || !(path.ends_with('/') || path.ends_with('\\'))) return;
    open_os_navigator_in(prefs, path, path);
}
