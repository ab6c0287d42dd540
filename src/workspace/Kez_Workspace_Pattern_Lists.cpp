// The workspace's ignore and lock pattern lists: their verdicts, their loaders, the appending of an ignore line and the
// default files (see Kez_Workspace.h); and the loader and default file of `.kez_config`, whose content flags are
// parsed in Kez_Flags_Content. Parsing and matching one line live in Kez_Workspace_Patterns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// These names are joined to the workspace path by control_file_path, so the loaders, the appender
// and the default writers reach the same two files.
constexpr std::string_view IGNORE_FILE_NAME = ".kez_ignore";
constexpr std::string_view LOCKS_FILE_NAME = ".kez_locks";
// Pattern files are read whole: one past this size is refused rather than held in memory.
constexpr int64_t PATTERN_FILE_READ_LIMIT = int64_t{16} << 20;
// `.kez_config` reaches every client through the repository: a larger file is damage, not configuration.
constexpr int64_t CONFIG_FILE_READ_LIMIT = int64_t{16} << 20;
// Mode of the pattern files this program creates (before the umask): they are shared project files.
constexpr mode_t PATTERN_FILE_MODE = 0644;

// The default `.kez_config`: 61 lines, 2,330 bytes.
constexpr std::string_view DEFAULT_CONFIG_TEXT =
    "# .kez_config holds configuration that is shared between the clients.\n"
    "#\n"
    "# Content flags allow you to define rules, following the same method as \n"
    "# ignores and locks that then will be displayed on the changelist. The \n"
    "# goal is to help you understand at a glance what things were affected \n"
    "# by this changelist. Note that only files will be matched.\n"
    "#\n"
    "# A good example is a code flag, that allows you to easily tell if \n"
    "# a changelist changed the code, which may make you want to skip getting\n"
    "# it in order to prevent a recompile at an inconvenient time.\n"
    "#\n"
    "# Other good examples may be identifying gameplay abilities / weapon stats,\n"
    "# the player character or maps being changed. It's up to each team to define \n"
    "# what makes most sense for them.\n"
    "#\n"
    "# Format is as follows:\n"
    "# [content]                    # definition of a content flag starting\n"
    "# icon = <icon name>           # name of the icon used. It uses the same built-in icons available "
        "for the Build Flags. If the icon name doesn't exist, it will be displayed as text\n"
    "# name = <name>                # optional, used for tooltip when hovering it. If it's not set, it "
        "will use icon\n"
    "# always_visible = <bool>      # optional, default false. If true, it will always show the icon, but "
        "it will appear faded when not set\n"
    "# patterns                     # defines that from this point on every line will be treated as a "
        "string match format until end of file or another [content] appears\n"
    "# <path pattern 1>\n"
    "# <path pattern 2>\n"
    "# ...\n"
    "#\n"
    "# Built-in icons: windows, linux, mac, android, raspi, ps, xbox, browser, pc, keyboard, mouse, "
        "handheld, controller, vr, \n"
    "# joystick, server, drive, floppy, cd, database, cloud, monitor, tv, tablet, phone, watch, terminal, "
        "code, pencil, brush, \n"
    "# hammer, shovel, sword, bow, gun, book, bomb, fire, skull, ghost, bug, helmet, wizard, scarecrow, "
        "trophy, powerup, car, \n"
    "# bike, boat, plane, mountains, light, sun, moon, building, archive, hd, cc, language, music, video, "
        "steam, itch, appstore, \n"
    "# dropbox, aws, google, unity, git, docker.\n"
    "#\n"
    "# As with all these file paths' pattern matching, make sure to tweak them\n"
    "# to your needs, as the less you have the faster it is.\n"
    "\n"
    "[content]\n"
    "icon = code\n"
    "name = code\n"
    "always_visible = false\n"
    "patterns\n"
    "*.c\n"
    "*.cpp\n"
    "*.h\n"
    "*.cs\n"
    "*.odin\n"
    "*.zig\n"
    "*.java\n"
    "*.js\n"
    "*.ts\n"
    "*.rs\n"
    "*.php\n"
    "*.go\n"
    "*.py\n"
    "*.asm\n"
    "*.cc\n"
    "*.cxx\n"
    "*.hpp\n"
    "*.swift\n"
    "*.m\n"
    "*.kt\n"
    "*.kts\n"
    "\n";

} // namespace

// The default texts, verbatim: every line ends with one LF. The header of a default `.kez_ignore` (1,036 bytes) and
// the short header of an appended line (990 bytes) differ in their fourth line only.
#define IGNORE_HEADER_FIRST_LINES \
    "# Kez ignore file format tries to keep things simple. Here's what you need to know about it:\n" \
    "# - you add 1 entry per line\n" \
    "# - entries are case insensitive, so build, BUILD, and Build are all the same\n"

// The shared header parts are macros because adjacent string literals join at compile time, which
// string_view constants can't do. Both ignore texts below put their own fourth line between the
// two parts.
#define IGNORE_HEADER_LAST_LINES \
    "# - * represents any amount of characters\n" \
    "# - ! at the start of the line represents an exclusion\n" \
    "#\n" \
    "# That's it! Here's some examples of it in use:\n" \
    "# build/               # ignore build/ folder in the root of the project and it's content\n" \
    "# saved/*              # ignore only the content inside saved/, the folder itself will not be ignored\n" \
    "# *.sln                # ignore any path that ends in .sln\n" \
    "# */win*/cache/*       # ignore anything inside a path that has /win and /cache/, e.g." \
    " ThirdParty/Deprecated/WIN32/cache/\n" \
    "# images/*.png         # ignore any .png inside images/\n" \
    "# !images/logo.png     # exclude images/logo.png, so this will not be ignored\n" \
    "# images/logo.png      # ignores images/logo.png (i.e. overrides the exclusion)\n" \
    "\n"

#define IGNORE_DEFAULT_ENTRIES \
    "# These are a set of default files to ignore for convenience, but feel free to remove any you don't need since" \
    " it will make your reconcile faster.\n" \
    "\n" \
    "# Common:\n" \
    "*.git/\n" \
    "*.vs/\n" \
    "*.vsconfig\n" \
    "*.idea/\n" \
    "*.suo\n" \
    "*.obj\n" \
    "*.tmp\n" \
    "*.userprefs\n" \
    "*.user\n" \
    "*.DS_Store\n" \
    "\n" \
    "\n" \
    "# Unreal Engine:\n" \
    "Backup/\n" \
    "\n" \
    "Engine/Binaries/DotNET/UnrealBuildTool/\n" \
    "Engine/Binaries/DotNET/AutomationTool/\n" \
    "\n" \
    "Engine/Binaries/*/*.exp\n" \
    "!Engine/Binaries/ThirdParty/*.exp\n" \
    "\n" \
    "Engine/Binaries/Win64/*\n" \
    "!Engine/Binaries/Win64/UnrealBuildAccelerator/\n" \
    "!Engine/Binaries/Win64/CmdLink*\n" \
    "!Engine/Binaries/Win64/crashpad_handler.exe\n" \
    "!Engine/Binaries/Win64/embree.dll\n" \
    "!Engine/Binaries/Win64/EpicWebHelper.exe\n" \
    "!Engine/Binaries/Win64/iostore_analysis.exe\n" \
    "!Engine/Binaries/Win64/LiveCodingConsole.exe\n" \
    "!Engine/Binaries/Win64/MinidumpDiagnostics.exe\n" \
    "!Engine/Binaries/Win64/msdia140.dll\n" \
    "!Engine/Binaries/Win64/ProcessSymbols.bat\n" \
    "!Engine/Binaries/Win64/radpatcher.exe\n" \
    "!Engine/Binaries/Win64/UnrealTraceServer.exe\n" \
    "!Engine/Binaries/Win64/UnrealVersionSelector*\n" \
    "!Engine/Binaries/Win64/zen.exe\n" \
    "!Engine/Binaries/Win64/zenserver.exe\n" \
    "\n" \
    "Engine/Binaries/ThirdParty/USD/\n" \
    "Engine/DerivedDataCache/\n" \
    "Engine/Platforms/*/Binaries/\n" \
    "Engine/Programs/UnrealBuildTool/\n" \
    "\n" \
    "Engine/Plugins/*/Binaries/*\n" \
    "!Engine/Plugins/*/Binaries/ThirdParty/\n" \
    "!Engine/Plugins/Enterprise/DatasmithCADImporter/*/TechSoft/\n" \
    "!Engine/Plugins/Media/MediaIOFramework/Binaries/\n" \
    "\n" \
    "Engine/Plugins/Media/MediaIOFramework/Binaries/*/UnrealEditor*\n" \
    "Engine/Source/Programs/Shared/EpicGames.*/bin/\n" \
    "\n" \
    "Engine/*RiderLink*\n" \
    "\n" \
    "UE5.sln\n" \
    "*Saved/\n" \
    "*Intermediate/\n" \
    "*/obj/\n" \
    "*.pyc\n" \
    "*__pycache__/\n" \
    "*enc_temp_folder/\n" \
    "\n" \
    "\n" \
    "# Unity:\n" \
    "Library/\n" \
    "Temp/\n" \
    "Obj/\n" \
    "Logs/\n" \
    "UserSettings/\n" \
    "*.unityproj\n" \
    "\n"

// In the written file the escape reads \# with a single backslash. With the header's 1,036 bytes,
// the default entries account for the other 1,607 of the 2,643 checked below.
constexpr std::string_view KEZ_DEFAULT_IGNORE_TEXT = IGNORE_HEADER_FIRST_LINES
    "# - # starts a comment, anything after this is ignored. If you need to use # in your patterns use \\#\n"
    IGNORE_HEADER_LAST_LINES IGNORE_DEFAULT_ENTRIES;

// Written by kez_workspace_append_ignore when the file is still empty. It carries the explanation
// but no entries, so a user who ignores one path doesn't get the default patterns as well.
constexpr std::string_view KEZ_DEFAULT_IGNORE_SHORT_HEADER = IGNORE_HEADER_FIRST_LINES
    "# - # starts a comment, anything after this is ignored\n"
    IGNORE_HEADER_LAST_LINES;

#undef IGNORE_HEADER_FIRST_LINES
#undef IGNORE_HEADER_LAST_LINES
#undef IGNORE_DEFAULT_ENTRIES

// Holds plain entries only, without an exclusion, so the order of its lines has no effect on the
// verdict.
constexpr std::string_view KEZ_DEFAULT_LOCKS_TEXT =
    "# This file defines what files will request locks automatically when changed.\n"
    "# You'll want to flag files that are to be considered binary, which means\n"
    "# that there's not an easy way to merge conflicts.\n"
    "# However, you may want to flag other kinds of files that may be\n"
    "# problematic to merge manually (e.g. files that the content can be shuffled when\n"
    "# saving).\n"
    "#\n"
    "# It follows the same format as the .kez_ignore file, which means:\n"
    "# - you add 1 entry per line\n"
    "# - entries are case insensitive, so build, BUILD, and Build are all the same\n"
    "# - # starts a comment, anything after this is ignored\n"
    "# - * represents any amount of characters\n"
    "# - ! at the start of the line represents an exclusion\n"
    "#\n"
    "# Here's a set of basic ones, feel free to remove any that don't apply to your project.\n"
    "\n"
    "# Images\n"
    "*.psd\n"
    "*.png\n"
    "*.gif\n"
    "*.jpg\n"
    "*.jpeg\n"
    "*.bmp\n"
    "*.tga\n"
    "*.tiff\n"
    "*.raw\n"
    "*.svg\n"
    "\n"
    "# Misc\n"
    "*.docx\n"
    "*.xlsx\n"
    "*.rtf\n"
    "*.pdf\n"
    "*.zip\n"
    "*.ttf\n"
    "\n"
    "# 3D\n"
    "*.fbx\n"
    "*.obj\n"
    "*.mtl\n"
    "*.max\n"
    "*.3ds\n"
    "*.blend\n"
    "*.usd\n"
    "*.dae\n"
    "\n"
    "# Unreal\n"
    "*.uasset\n"
    "\n"
    "# Unity \n"
    "*.prefab\n"
    "*.unity\n";

// Pins the exact byte counts, so an edit that changes a text's length stops the build until the
// number here is changed with it. An edit that keeps the length passes unnoticed.
static_assert(KEZ_DEFAULT_IGNORE_TEXT.size() == 2643 && KEZ_DEFAULT_IGNORE_SHORT_HEADER.size() == 990 &&
              KEZ_DEFAULT_LOCKS_TEXT.size() == 999);

namespace {

// Takes the path as a view rather than a workspace, because the default writers can also be called
// with nothing but a path.
std::string control_file_path(std::string_view workspace_path, std::string_view name) {
    return tprint("%0%", workspace_path, name);
}

// Appends the entries of every line of a pattern file: lines end at LF (one CR before it dropped, the last needs
// none); lines that give no entry are skipped.
void append_pattern_lines(std::string_view text, std::vector<Kez_Path_Match_Entry> &entries) {
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(text.size())) {
        // read_line_no_alloc moves offset forward past the line it returns, and this is what ends
        // the loop. Entries are appended in file order, which the verdicts depend on: a later line
        // can overturn an earlier one.
        const std::string_view line = read_line_no_alloc(text, offset);
        if (line.empty()) continue;
        Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(line);
        if (parsed.ok) entries.push_back(std::move(parsed.entry));
    }
}

// Whether each part of the entry holds for the whole path on its own (an entry without parts holds for every path).
bool lock_entry_applies(const Kez_Path_Match_Entry &entry, std::string_view path) {
    // The parts are tested independently, with no check of their order or of overlaps. A START
    // part "ab" and an END part "bc" both hold for the path "abc", although they share the "b".
    for (const Kez_Path_Match &part : entry.matches) {
        const std::string_view text = part.str;
        bool holds = false;
        switch (part.type) {
        case Kez_Path_Match_Type::EQUAL: holds = path == text; break;
        case Kez_Path_Match_Type::START: holds = path.starts_with(text); break;
        case Kez_Path_Match_Type::END: holds = path.ends_with(text); break;
        case Kez_Path_Match_Type::CONTAIN: holds = path.find(text) != std::string_view::npos; break;
        }
        // One failing part settles it: the parts are joined by "and".
        if (!holds) return false;
    }
    return true;
}

// Writes all the bytes or returns false, continuing after short writes and retrying when a signal
// interrupts. On false, a first part of the bytes may already be in the file. Empty input succeeds
// without a system call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too; retrying it could loop forever, as nothing would
        // be removed from bytes.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Opens a pattern file of the workspace root for writing, created when absent. Only a regular file is written: a
// FIFO or a device planted at the name must neither hold the client up nor receive the text.
File_Descriptor open_pattern_file(const std::string &path, int flags) {
    // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a reader; it makes
    // no difference to regular files. The type is checked on the open descriptor rather than by a
    // stat of the path, so the file checked is the very one that gets written.
    File_Descriptor fd(::open(path.c_str(), flags | O_CREAT | O_NONBLOCK | O_CLOEXEC, PATTERN_FILE_MODE));
    struct stat st {};
    // A rejected file is reported like a failed open: callers have only is_open() to test.
    if (fd.is_open() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

// Writes the whole text over the file at `path`; false when it cannot be opened or written.
bool write_pattern_file(const std::string &path, std::string_view text) {
    // O_TRUNC empties an existing file during the open, before any text is written. Callers that
    // must not lose existing content have to decide that before they call.
    File_Descriptor fd = open_pattern_file(path, O_WRONLY | O_TRUNC);
    return fd.is_open() && write_all(fd.get(), text);
}

} // namespace

// Gives the name of a verdict as text; a value outside the enum gives an empty view. The switch
// has no default, so compilers that warn about unhandled enumerators can point here when one is
// added.
std::string_view format_enum_name(Kez_Ignore ignore) {
    switch (ignore) {
    case Kez_Ignore::NOT_IGNORED: return "NOT_IGNORED";
    case Kez_Ignore::IGNORED_BUT_CHILD_MAY_NOT_BE: return "IGNORED_BUT_CHILD_MAY_NOT_BE";
    case Kez_Ignore::IGNORED: return "IGNORED";
    }
    return {};
}

// ---- verdicts -------------------------------------------------------------------------------------------------------

namespace {

// These two overloads let ignore_verdict run over the workspace's own list of entries and over a
// span of pointers to them with one loop body.
const Kez_Path_Match_Entry &entry_of(const Kez_Path_Match_Entry &entry) { return entry; }
const Kez_Path_Match_Entry &entry_of(const Kez_Path_Match_Entry *entry) { return *entry; }

// Walks the entries in list order with two states: whether the path is ignored so far, and whether
// something below it may still be kept. Each entry can only overturn the current state, so the
// last one that applies wins. With a plain END ".tmp", an exception matching "keep.tmp" and the
// plain END ".tmp" again, "keep.tmp" goes ignored, kept, ignored, and the verdict is IGNORED. The
// path must already be lower-cased.
template <class Entries>
Kez_Ignore ignore_verdict(const Entries &entries, std::string_view relative_path_norm) {
    using R = Kez_Path_Match_Result;
    // The empty path is the workspace root itself. Returning here also makes the back() call below
    // valid.
    if (relative_path_norm.empty()) return Kez_Ignore::NOT_IGNORED;
    // Decided before the entries are looked at, so no exception in the pattern file can bring
    // these folders back. The test needs the slash: a name such as ".kez_ignore" isn't caught by
    // it.
    if (relative_path_norm.starts_with(".kez/") || relative_path_norm.starts_with(".kez_server/"))
        return Kez_Ignore::IGNORED;
    bool ignored = false;
    bool child_may_be_kept = false;
    for (const auto &listed : entries) {
        const Kez_Path_Match_Entry &entry = entry_of(listed);
        // Only an exception can change an ignored path, and only a plain entry one that is not.
        if (entry.is_exception != ignored) continue;
        // The commonest entry, a plain "*<end>" ("*.tmp"), answered here: most paths differ in their last byte.
        if (!entry.is_exception && entry.matches.size() == 1 && entry.matches[0].type == Kez_Path_Match_Type::END &&
            !entry.matches[0].str.empty()) {
            // For ".tmp", the path "a.txt" is dismissed on "t" against "p" without comparing the
            // whole ending, while "a.tmp" passes both tests. The outcome is that of a MATCHES
            // result, not of an exact one, so later exceptions still count.
            const std::string_view end = entry.matches[0].str;
            if (relative_path_norm.back() != end.back() || !relative_path_norm.ends_with(end)) continue;
            ignored = true;
            child_may_be_kept = false;
            continue;
        }
        const R result = kez_relative_path_norm_is_match(entry, relative_path_norm);
        if (result == R::DOESNT_MATCH) continue;
        if (!entry.is_exception) {
            // An exact match by a plain entry ends the scan: exceptions further down the list are
            // not consulted for this path. MATCHES, by contrast, lets the scan go on, and
            // MAY_MATCH_CHILDREN changes nothing for a plain entry.
            if (result == R::MATCHES_EXACTLY) return Kez_Ignore::IGNORED;
            if (result == R::MATCHES) {
                ignored = true;
                child_may_be_kept = false;
            }
        } else if (result == R::MAY_MATCH_CHILDREN) {
            // The path itself stays ignored, but a folder walk can't skip it whole, because the
            // exception may apply to something below it. The mark lasts until an exception clears
            // the ignored state; plain entries in between are skipped while the path is ignored.
            child_may_be_kept = true;
        } else {
            // The exception covers the path itself. From here on exceptions are skipped and only a
            // later plain entry can ignore it again.
            ignored = false;
            child_may_be_kept = false;
        }
    }
    if (!ignored) return Kez_Ignore::NOT_IGNORED;
    return child_may_be_kept ? Kez_Ignore::IGNORED_BUT_CHILD_MAY_NOT_BE : Kez_Ignore::IGNORED;
}

} // namespace

// Expects a lower-cased path relative to the root, without a leading slash. Raw paths go through
// kez_workspace_get_ignore_relative_path.
Kez_Ignore kez_workspace_get_ignore_relative_path_norm(const Kez_Workspace &workspace,
                                                       std::string_view relative_path_norm) {
    return ignore_verdict(workspace.ws_file_db.ignore_entries, relative_path_norm);
}

// The same verdict over a preselected list. The span must keep the relative order of the
// workspace's list, because later entries override earlier ones.
Kez_Ignore kez_ignore_verdict(std::span<const Kez_Path_Match_Entry *const> entries, std::string_view relative_path_norm) {
    return ignore_verdict(entries, relative_path_norm);
}

// Narrows the list to the entries that could concern paths below folder_norm, so that a folder
// walk tests fewer of them on each path. It appends to below without clearing it and keeps the
// order. The pointers still refer to the caller's entries and are valid only as long as those stay
// in place.
void kez_ignore_entries_below(std::span<const Kez_Path_Match_Entry *const> entries, std::string_view folder_norm,
                              std::pmr::vector<const Kez_Path_Match_Entry *> &below) {
    for (const Kez_Path_Match_Entry *entry : entries) {
        // Every path below the folder begins with the folder; one that begins with the entry's fixed start as well
        // makes one of the two begin with the other.
        if (!entry->matches.empty()) {
            const Kez_Path_Match &first = entry->matches.front();
            const std::string_view start = first.str;
            const bool anchored = first.type == Kez_Path_Match_Type::EQUAL || first.type == Kez_Path_Match_Type::START;
            // For the folder "engine/binaries/", a start of "engine/" is kept because the folder
            // begins with it, and "engine/binaries/win64/" because it begins with the folder;
            // "library/" is neither and is dropped. An empty folder_norm, the root, keeps
            // everything, since every string starts with the empty one.
            if (anchored && !start.starts_with(folder_norm) && !folder_norm.starts_with(start)) continue;
        }
        // Entries whose first part is an END or CONTAIN can match at any depth and are kept, as
        // are entries without parts.
        below.push_back(entry);
    }
}

// Narrows the result of kez_ignore_entries_below further, for files directly in the folder; it
// must not be used for subfolders, whose paths add another slash. folder_norm has to end with "/"
// unless it is the root. For "src/", a CONTAIN ".git/" is dropped, since "src/a.cpp" can't contain
// it, but for "src/.git/" it stays.
void kez_ignore_entries_for_files(std::span<const Kez_Path_Match_Entry *const> entries_below,
                                  std::string_view folder_norm,
                                  std::pmr::vector<const Kez_Path_Match_Entry *> &for_files) {
    for (const Kez_Path_Match_Entry *entry : entries_below) {
        // A file's path has no "/" after its folder's: a lone "*<text>/" (a folder named anywhere) occurs in it
        // exactly when it occurs in the folder's path.
        if (entry->matches.size() == 1 && entry->matches[0].type == Kez_Path_Match_Type::CONTAIN &&
            entry->matches[0].str.ends_with('/') && folder_norm.find(entry->matches[0].str) == std::string_view::npos)
            continue;
        for_files.push_back(entry);
    }
}

// Lower-cases the path first, because the matching compares text as it stands and entries are
// meant to be case insensitive.
Kez_Ignore kez_workspace_get_ignore_relative_path(const Kez_Workspace &workspace, std::string_view relative_path) {
    return kez_workspace_get_ignore_relative_path_norm(workspace, utf8_to_lower_unique(relative_path));
}

// Cuts the root off by length alone, without comparing the text, so the caller must pass a path
// that lies below the root. The root has to include its final slash: with "/ws/",
// "/ws/Build/a.obj" becomes "Build/a.obj"; without the slash the rest would begin with "/" and
// miss entries anchored at the start.
Kez_Ignore kez_workspace_get_ignore_full_path(const Kez_Workspace &workspace, std::string_view full_path) {
    const size_t root_length = workspace.path.size();
    assert_and_break(full_path.size() >= root_length, "% is shorter than the workspace root %", full_path,
                     workspace.path);
    // Needed where the assertion lets execution continue: substr would throw for a start past the
    // end. The empty path gives NOT_IGNORED.
    if (full_path.size() < root_length) return kez_workspace_get_ignore_relative_path_norm(workspace, {});
    return kez_workspace_get_ignore_relative_path(workspace, full_path.substr(root_length));
}

// Works like the ignore verdict but with a plain yes or no, as a lock concerns a single file and
// nothing below it. A plain END ".png" followed by an exception START "icons/" takes "icons/a.png"
// from no to yes and back to no. In the reverse order the exception is skipped and the lock is
// required.
bool kez_ws_file_db_requires_lock(const Kez_Workspace &workspace, std::string_view relative_path_norm) {
    assert_and_break(!relative_path_norm.empty(), "The lock test needs a file path");
    bool needs_lock = false;
    for (const Kez_Path_Match_Entry &entry : workspace.ws_file_db.lock_entries) {
        // While no lock is needed only plain entries can ask for one; once one is, only exceptions can clear it.
        if (entry.is_exception != needs_lock) continue;
        // The check above lets through only entries that would change the answer, so an entry that
        // applies simply flips it.
        if (lock_entry_applies(entry, relative_path_norm)) needs_lock = !needs_lock;
    }
    return needs_lock;
}

// ---- loaders --------------------------------------------------------------------------------------------------------

bool kez_workspace_load_ignore(Kez_Workspace &workspace) {
    const std::string path = control_file_path(workspace.path, IGNORE_FILE_NAME);
    std::vector<Kez_Path_Match_Entry> entries;
    entries.reserve(64);
    std::string text;
    if (durable_file::read_whole(path, text, PATTERN_FILE_READ_LIMIT) != durable_file::Status::OK) {
        // Tells a file that is there but can't be read from one that is absent. The first returns
        // false and leaves the loaded list untouched, so nothing ignored suddenly counts as
        // tracked. The second goes on with an empty list, which removes the old entries, and
        // returns true.
        if (durable_file::exists(path)) {
            kez_log(Kez_Log_Level::WARN,
                    "Ignore file exists, but we weren't able to reload it. Will retry in a bit...");
            return false;
        }
    } else {
        append_pattern_lines(text, entries);
    }
    // An unchanged list keeps its entries: callers may hold them across a reload.
    if (entries != workspace.ws_file_db.ignore_entries) workspace.ws_file_db.ignore_entries = std::move(entries);
    return true;
}

// Leaves locks_file_info alone. A caller that clears the list because the file is gone must reset
// that too, or the same file coming back would be taken for already loaded.
void clear_lock_entries(Kez_Workspace_File_Db &ws_file_db) { ws_file_db.lock_entries.clear(); }

// Reloads the lock list only when the file's size or modification time differs from the last
// successful load. Unlike the ignore list, the old entries are dropped before the read, so a
// failed read leaves no lock entries.
void kez_ws_file_db_load_locks(Kez_Workspace &workspace) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    const std::string path = control_file_path(workspace.path, LOCKS_FILE_NAME);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        clear_lock_entries(db);
        db.locks_file_info = {};
        return;
    }
    // The stat comes before the read on purpose: if the file changes in between, the older values
    // are recorded and the next call sees a difference and loads again.
    const Kez_OS_File_Info info{st.st_size, timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    if (info == db.locks_file_info) return;

    clear_lock_entries(db);
    std::string text;
    if (durable_file::read_whole(path, text, PATTERN_FILE_READ_LIMIT) != durable_file::Status::OK) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %, the file exists but couldn't be opened", LOCKS_FILE_NAME);
        return;
    }
    // Recorded only after a successful read, so a file that couldn't be read is tried again on the
    // next call even if it hasn't changed.
    db.locks_file_info = info;
    append_pattern_lines(text, db.lock_entries);
}

// Loads the content flags, skipping the work when size and modification time are unchanged. The
// result is false when the file can't be examined or read, or when the parser reports failure.
// Once a parse has failed, further calls return true until the file changes, because the recorded
// info then matches.
bool kez_workspace_load_config(Kez_Workspace &workspace) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    const std::string path = kez_workspace_get_path_talloc(workspace, KEZ_CONFIG_FILE_NAME);
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    // Only these two errors mean that there is no config, which is a valid state and returns true
    // with no flags. Another stat error, such as a denied permission, goes on to the error branch
    // below.
    if (!found && (errno == ENOENT || errno == ENOTDIR)) {
        clear_flags(db.content_flags);
        db.config_file_info = {};
        return true;
    }
    const Kez_OS_File_Info info{st.st_size, timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    // After a failed stat, info is built from the zero-filled struct, so it must not be compared
    // with the recorded one; found rules that out.
    if (found && info == db.config_file_info) return true;

    clear_flags(db.content_flags);
    std::string text;
    if (!found || durable_file::read_whole(path, text, CONFIG_FILE_READ_LIMIT) != durable_file::Status::OK) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %, even though the file exists", KEZ_CONFIG_FILE_NAME);
        return false;
    }
    // Recorded before parsing: a file that fails to parse is not parsed again until it changes.
    db.config_file_info = info;
    return kez_workspace_parse_config(text, db.content_flags);
}

// ---- writers --------------------------------------------------------------------------------------------------------

bool kez_workspace_append_ignore(Kez_Workspace &workspace, std::string_view ignore_entry_str) {
    // Refused before the open, which would otherwise create the file.
    if (ignore_entry_str.empty()) return false;
    const std::string path = control_file_path(workspace.path, IGNORE_FILE_NAME);
    // No O_TRUNC here: existing lines stay, and O_APPEND puts each write at the end of the file.
    File_Descriptor fd = open_pattern_file(path, O_RDWR | O_APPEND);
    struct stat st {};
    if (!fd.is_open() || ::fstat(fd.get(), &st) != 0) {
        kez_log(Kez_Log_Level::DEBUG, "Couldn't add '%' ignore entry, failed to open '%' file", ignore_entry_str, path);
        return false;
    }
    // The line break goes before the entry because the last line of an existing file may lack one.
    // The entry gets none after it; the next append supplies it. Adding "*.log" to an empty file
    // gives 990 + 1 + 5 = 996 bytes. The chain stops at the first failed write.
    const bool written = (st.st_size > 0 || write_all(fd.get(), KEZ_DEFAULT_IGNORE_SHORT_HEADER)) &&
                         write_all(fd.get(), "\n") && write_all(fd.get(), ignore_entry_str);
    fd.reset();
    // The list must say what the file says: an entry the file did not take is not added either.
    if (!written) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write %", path);
        return false;
    }

    Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(ignore_entry_str);
    // The text is already in the file at this point; false here means that it yields no entry for
    // the list.
    if (!parsed.ok) return false;
    // Added last, matching its place in the file, so it overrides earlier entries just as it would
    // after a reload. The push can move the list's storage, so pointers to entries taken before
    // this call must not be used after it.
    workspace.ws_file_db.ignore_entries.push_back(std::move(parsed.entry));
    return true;
}

// Holds back when ignore entries are loaded, so that they aren't overwritten. The test looks at
// the list in memory, not at the file, so the list should be loaded first. The new file's entries
// take effect with the next kez_workspace_load_ignore.
void kez_workspace_create_default_ignore(const Kez_Workspace &workspace) {
    const std::string path = control_file_path(workspace.path, IGNORE_FILE_NAME);
    if (!workspace.ws_file_db.ignore_entries.empty()) {
        kez_log(Kez_Log_Level::WARN, "Cannot create %. There's already an existing one with ignore entries.", path);
        return;
    }
    kez_workspace_create_default_ignore(workspace.path);
}

// Has no guard of its own: it replaces whatever the file holds. Code that has a workspace at hand
// should go through the overload above.
void kez_workspace_create_default_ignore(std::string_view workspace_path) {
    const std::string path = control_file_path(workspace_path, IGNORE_FILE_NAME);
    if (!write_pattern_file(path, KEZ_DEFAULT_IGNORE_TEXT))
        kez_log(Kez_Log_Level::ERROR,
                "Failed to create %, please make sure you have space and permissions to write this file.", path);
}

// Guards the lock file in the same way, going by the loaded lock entries. It doesn't fill the
// list; kez_ws_file_db_load_locks does that.
void kez_workspace_create_default_locks(const Kez_Workspace &workspace) {
    const std::string path = control_file_path(workspace.path, LOCKS_FILE_NAME);
    if (!workspace.ws_file_db.lock_entries.empty()) {
        kez_log(Kez_Log_Level::WARN, "Cannot create %: There's already an existing one with lock entries.", path);
        return;
    }
    kez_workspace_create_default_locks(workspace.path);
}

// Replaces an existing file without asking, like its ignore counterpart.
void kez_workspace_create_default_locks(std::string_view workspace_path) {
    write_pattern_file(control_file_path(workspace_path, LOCKS_FILE_NAME), KEZ_DEFAULT_LOCKS_TEXT);
}

// Returns true only if this call created the file and wrote it completely. A config that already
// exists also gives false, but without a log line, as that is an ordinary case.
bool kez_workspace_create_default_config(const Kez_Workspace &workspace) {
    const std::string path = kez_workspace_get_path_talloc(workspace, KEZ_CONFIG_FILE_NAME);
    // Created only where nothing stands, a link included: an existing file is the team's and stays as it is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno != EEXIST) kez_log(Kez_Log_Level::ERROR, "Failed to create %", path);
        return false;
    }
    std::string_view rest = DEFAULT_CONFIG_TEXT;
    bool written = true;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Close counts as part of the write, because some file systems report a delayed write error
    // only here.
    if (::close(fd) != 0) written = false;
    // A partial file is removed, since it would be loaded as the config and would make the next
    // attempt fail with EEXIST. O_EXCL guarantees that this call created the file, so the removal
    // can't hit one that was there before.
    if (!written) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write %", path);
        ::unlink(path.c_str());
    }
    return written;
}
