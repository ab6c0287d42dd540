// Content flags: the `.kez_config` parser, the pattern-list match and the flag masks (see Kez_Flags.h).
#include <string>
#include <string_view>
#include <utility>

#include "Kez_Flags.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

constexpr std::string_view CONTENT_HEADER = "[content]";
constexpr std::string_view BLANKS = " \t\r\n";

// Returns a view into `text`, so the result must not outlive the caller's buffer. Blanks alone
// give an empty view.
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

// Appends the definition to `flags`, or warns and drops it; a definition dropped here does not
// stop the load, unlike the errors from load_error.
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
        // Taken after emplace_back, so ids start at 1: with two flags stored, the new one gets id
        // 3. kez_content_flag_id_to_mask relies on this, as id 0 has no bit there.
        flag.id = static_cast<uint8_t>(flags.size());
    }
    // Also clears pattern_mode, without which the next definition's name and icon lines would be
    // read as patterns.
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
    // "Set" means not empty: after `name =` a second line `name = x` is still accepted.
    if (!field.empty()) {
        return load_error(line_number, "found % with value '%' but there was already a flag % set with value '%'",
                          what, Escaped{value}, what, Escaped{field});
    }
    field = value;
    return true;
}

// Unlike set_once, this refuses an empty value and tells unset from set by -1, so a second
// always_visible line is an error even when it repeats the same value.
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
        // A '#' right after a backslash does not start a comment, so the search resumes one past
        // it. In `a\#b #c` the '#' at index 2 is skipped and the one at index 5 ends the key part.
        if (comment == 0 || line[comment - 1] != '\\') break;
        comment++;
    }
    const std::string_view before_comment = line.substr(0, comment);
    const size_t equals = before_comment.find('=');
    if (equals == std::string_view::npos) return {trim(before_comment), {}};
    return {trim(before_comment.substr(0, equals)), trim(line.substr(equals + 1))};
}

// Appends to `flags` without clearing it. On false, definitions finished before the bad line are
// already in there, so a caller that wants all or nothing must discard them.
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
        // Counted before empty lines are skipped, so that reported numbers match the file.
        line_number++;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;

        const Kez_Property property = read_property(line);
        if (property.key.empty()) continue;
        const std::string key = ascii_lower(property.key);

        // Tested before pattern mode, because a header is what ends a pattern list; a line
        // starting with '[' is therefore never read as a pattern.
        if (key.starts_with('[')) {
            if (key != CONTENT_HEADER)
                return load_error(line_number, "found expected % but found %", CONTENT_HEADER, Escaped{property.key});
            // The header closes the definition before it. Values read ahead of the first header
            // are kept and join the definition it opens.
            if (seen_header) finish_definition(definition, flags);
            seen_header = true;
            definition.start_line = line_number;
        } else if (definition.pattern_mode) {
            // Gets the whole line rather than the key, so an '=' in a pattern does not cut it
            // short.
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
    // No header follows the last definition, so it is finished here. A text with neither a header
    // nor values ends without a warning.
    if (seen_header || !definition.is_empty()) finish_definition(definition, flags);
    return true;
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
        // An exact match by a plain entry settles the answer at once, and later exceptions are not
        // consulted. Other matches stay open: plain, exception, plain, each matching but not
        // exactly, gives true, false, true.
        if (result == Kez_Path_Match_Result::MATCHES_EXACTLY && !matches) return true;
        matches = !entry.is_exception;
    }
    return matches;
}

// `patterns` is written after the other keys because the parser takes the lines after it as
// patterns until the next header.
void kez_content_flag_save(String_Builder &sb, const Kez_Content_Flag &flag) {
    sb.append("[content]\n");
    // A name equal to the icon is left out; kez_content_flag_name falls back to the icon and gives
    // the same text.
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
    // Keeps the shift in range, since id 0 would shift by -1. Id 1 gives mask 1 and id 3 gives
    // mask 4.
    if (id < 1 || id > KEZ_MAX_CONTENT_FLAGS) return 0;
    return static_cast<uint16_t>(1u << (id - 1));
}
