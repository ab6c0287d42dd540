// Content flags: the `.kez_config` loader and its default text, the pattern-list match and the changelist masks (see
// Kez_Flags.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// `.kez_config` reaches every client through the repository: a larger file is damage, not configuration.
constexpr int64_t CONFIG_FILE_READ_LIMIT = int64_t{16} << 20;
constexpr std::string_view CONTENT_HEADER = "[content]";
constexpr std::string_view BLANKS = " \t\r\n";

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

std::string_view trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(BLANKS);
    return text.substr(begin, end - begin + 1);
}

// The definition being read.
struct Definition {
    std::string name;
    std::string icon;
    int always_visible = -1;  // -1 unset, 0 false, 1 true
    std::vector<Kez_Path_Match_Entry> patterns;
    bool pattern_mode = false;
    int64_t start_line = 0;

    bool is_empty() const { return name.empty() && icon.empty() && always_visible < 0 && patterns.empty(); }
};

void finish_definition(Definition &definition, std::vector<Kez_Content_Flag> &flags) {
    if (definition.name.empty() && definition.icon.empty()) {
        kez_log(Kez_Log_Level::WARN,
                "Found a content flag on line % without icon nor name which is invalid, ignoring it",
                definition.start_line);
    } else if (definition.patterns.empty()) {
        kez_log(Kez_Log_Level::WARN, "Found a content flag on line % without patterns which is invalid, ignoring it",
                definition.start_line);
    } else if (flags.size() >= KEZ_MAX_CONTENT_FLAGS) {
        kez_log(Kez_Log_Level::WARN,
                "Found a content flag on line % but we're already reached the maximum number of % content flags, "
                "ignoring it",
                definition.start_line, KEZ_MAX_CONTENT_FLAGS);
    } else {
        Kez_Content_Flag &flag = flags.emplace_back();
        flag.name = std::move(definition.name);
        flag.icon = std::move(definition.icon);
        flag.always_visible = definition.always_visible == 1;
        flag.patterns = std::move(definition.patterns);
        flag.id = static_cast<uint8_t>(flags.size());
    }
    definition = Definition{};
}

// Values come from a shared file: they are printed escaped, so that none can forge a log line.
template <class... Args>
bool load_error(int64_t line_number, std::string_view format, const Args &...args) {
    kez_log(Kez_Log_Level::ERROR, "Error loading content flags on line %: %", line_number, tprint(format, args...));
    return false;
}

// Sets `field` (the name or the icon) from `value` unless it is set already.
bool set_once(std::string &field, std::string_view value, std::string_view what, int64_t line_number) {
    if (!field.empty()) {
        return load_error(line_number, "found % with value '%' but there was already a flag % set with value '%'",
                          what, Escaped{value}, what, Escaped{field});
    }
    field = value;
    return true;
}

bool set_always_visible(Definition &definition, std::string_view value, int64_t line_number) {
    if (definition.always_visible >= 0) {
        return load_error(line_number, "found always_visible but it had already been set to %",
                          definition.always_visible == 1 ? "true" : "false");
    }
    if (value.empty()) return load_error(line_number, "found always_visible but it has no value set");
    if (value == "1" || ascii_equal_nocase(value, "true")) {
        definition.always_visible = 1;
    } else if (value == "0" || ascii_equal_nocase(value, "false")) {
        definition.always_visible = 0;
    } else {
        return load_error(line_number, "found always_visible with value '%' (valid values are true, 1, false and 0)",
                          Escaped{value});
    }
    return true;
}

} // namespace

Kez_Property read_property(std::string_view line) {
    size_t comment = 0;
    while ((comment = line.find('#', comment)) != std::string_view::npos) {
        if (comment == 0 || line[comment - 1] != '\\') break;
        comment++;
    }
    const std::string_view before_comment = line.substr(0, comment);
    const size_t equals = before_comment.find('=');
    if (equals == std::string_view::npos) return {trim(before_comment), {}};
    return {trim(before_comment.substr(0, equals)), trim(line.substr(equals + 1))};
}

bool kez_workspace_parse_config(std::string_view text, std::vector<Kez_Content_Flag> &flags) {
    Definition definition;
    bool seen_header = false;
    int64_t line_number = 0;
    size_t offset = 0;
    while (offset < text.size()) {
        size_t end = text.find('\n', offset);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(offset, end - offset);
        offset = end + 1;
        line_number++;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;

        const Kez_Property property = read_property(line);
        if (property.key.empty()) continue;
        const std::string key = ascii_lower(property.key);

        if (key.starts_with('[')) {
            if (key != CONTENT_HEADER)
                return load_error(line_number, "found expected % but found %", CONTENT_HEADER, Escaped{property.key});
            if (seen_header) finish_definition(definition, flags);
            seen_header = true;
            definition.start_line = line_number;
        } else if (definition.pattern_mode) {
            Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(line);
            if (!parsed.ok) return load_error(line_number, "invalid pattern match string");
            definition.patterns.push_back(std::move(parsed.entry));
        } else if (key == "name") {
            if (!set_once(definition.name, property.value, "name", line_number)) return false;
        } else if (key == "icon") {
            if (!set_once(definition.icon, property.value, "icon", line_number)) return false;
        } else if (key == "always_visible") {
            if (!set_always_visible(definition, property.value, line_number)) return false;
        } else if (key == "patterns") {
            definition.pattern_mode = true;
        }
    }
    if (seen_header || !definition.is_empty()) finish_definition(definition, flags);
    return true;
}

bool kez_workspace_load_config(Kez_Workspace &workspace) {
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    const std::string path = kez_workspace_get_path_talloc(workspace, KEZ_CONFIG_FILE_NAME);
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (!found && (errno == ENOENT || errno == ENOTDIR)) {
        clear_flags(db.content_flags);
        db.config_file_info = {};
        return true;
    }
    const Kez_OS_File_Info info{st.st_size, timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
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
    if (::close(fd) != 0) written = false;
    if (!written) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write %", path);
        ::unlink(path.c_str());
    }
    return written;
}

void clear_flags(std::vector<Kez_Content_Flag> &flags) { flags.clear(); }

bool kez_relative_path_norm_matches(std::string_view relative_path_norm,
                                    const std::vector<Kez_Path_Match_Entry> &patterns) {
    bool matches = false;
    for (const Kez_Path_Match_Entry &entry : patterns) {
        // Exceptions only undo a match; plain entries only make one.
        if (entry.is_exception != matches) continue;
        const Kez_Path_Match_Result result = kez_relative_path_norm_is_match(entry, relative_path_norm);
        if (result == Kez_Path_Match_Result::DOESNT_MATCH || result == Kez_Path_Match_Result::MAY_MATCH_CHILDREN)
            continue;
        if (result == Kez_Path_Match_Result::MATCHES_EXACTLY && !matches) return true;
        matches = !entry.is_exception;
    }
    return matches;
}

void kez_client_rebuild_cl_content_flags(Kez_Client &client, Kez_Project &project, Kez_Changelist &cl) {
    if (cl.state != Kez_Changelist_State::COMMITTED) return;
    cl.content_flag_mask = 0;
    const std::vector<Kez_Content_Flag> &flags = client.workspace.ws_file_db.content_flags;
    // Positions of the flags no file has matched yet; a mask has room for 16.
    uint8_t remaining[KEZ_MAX_CONTENT_FLAGS];
    size_t count = std::min<size_t>(flags.size(), KEZ_MAX_CONTENT_FLAGS);
    for (size_t i = 0; i < KEZ_MAX_CONTENT_FLAGS; i++) remaining[i] = static_cast<uint8_t>(i);

    for (const Kez_Asset_Change &change : cl.committed_revision.changes) {
        if (count == 0) break;
        if (change.asset_id == 0 || change.asset_id > project.asset_path_db.last_asset_id) continue;
        const std::string_view path = kez_project_get_relative_path(project, change.asset_id);
        if (path.empty() || path.ends_with('/')) continue;
        for (size_t d = 0; d < count;) {
            if (kez_relative_path_norm_matches(path, flags[remaining[d]].patterns)) {
                cl.content_flag_mask = static_cast<uint16_t>(cl.content_flag_mask | (1u << remaining[d]));
                remaining[d] = remaining[--count];  // the moved flag is tested next
            } else {
                d++;
            }
        }
    }
}

void kez_client_rebuild_cl_content_flags(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    if (!project || client.workspace.ws_file_db.content_flags.empty()) return;
    // One rule for every rebuild, so a changelist's mask does not depend on which rebuild computed it last.
    for (auto &[cl_id, cl] : project->cl_db.cls_loaded) kez_client_rebuild_cl_content_flags(client, *project, cl);
}

void kez_content_flag_save(String_Builder &sb, const Kez_Content_Flag &flag) {
    sb.append("[content]\n");
    if (!flag.name.empty() && flag.name != flag.icon) sb.print("name = %\n", flag.name);
    sb.print("icon = %\n", flag.icon);
    sb.print("always_visible = %\n", flag.always_visible);
    sb.append("patterns\n");
    for (const Kez_Path_Match_Entry &pattern : flag.patterns) sb.print("%\n", pattern.line);
    sb.append("\n");
}

std::string_view kez_content_flag_name(const Kez_Content_Flag &flag) {
    return flag.name.empty() ? std::string_view(flag.icon) : std::string_view(flag.name);
}

uint16_t kez_content_flag_id_to_mask(uint8_t id) {
    if (id < 1 || id > KEZ_MAX_CONTENT_FLAGS) return 0;
    return static_cast<uint16_t>(1u << (id - 1));
}
