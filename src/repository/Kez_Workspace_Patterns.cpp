// Path patterns: parsing one line, matching one entry (see Kez_Workspace_Patterns.h).
#include "Kez_Workspace_Patterns.h"

#include "Utf8/Unicode_Case_Unique.h"

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

// The result is a view into the argument, so the caller must keep that string alive while using
// it.
std::string_view trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(BLANKS);
    return text.substr(begin, end - begin + 1);
}

// The line up to its comment, with each "\#" turned into "#".
std::string cut_comment(std::string_view line) {
    // Works on a copy because dropping a backslash changes the text. In "a\#b#c" the first "#"
    // loses its backslash, giving "a#b#c", and the search goes on at index 2; the next "#", at
    // index 3, follows a "b", so the text is cut to "a#b".
    std::string text(line);
    size_t from = 0;
    while (true) {
        const size_t hash = text.find('#', from);
        if (hash == std::string::npos) return text;
        if (hash == 0 || text[hash - 1] != '\\') {
            text.resize(hash);
            return text;
        }
        text.erase(hash - 1, 1);
        from = hash;  // the "#" moved one place left; go on after it
    }
}

void split_at_stars(std::string_view pattern, std::vector<Kez_Path_Match> &matches) {
    Kez_Path_Match_Type running = pattern.starts_with('*') ? Kez_Path_Match_Type::END : Kez_Path_Match_Type::EQUAL;
    size_t begin = 0;
    while (begin < pattern.size()) {
        const size_t star = pattern.find('*', begin);
        const size_t end = star == std::string_view::npos ? pattern.size() : star;
        std::string_view segment = pattern.substr(begin, end - begin);
        if (!segment.empty()) {
            Kez_Path_Match_Type type;
            if (star != std::string_view::npos) {
                type = running == Kez_Path_Match_Type::EQUAL ? Kez_Path_Match_Type::START
                                                             : Kez_Path_Match_Type::CONTAIN;
                running = type;
            } else if (running == Kez_Path_Match_Type::EQUAL) {
                type = Kez_Path_Match_Type::EQUAL;
            } else {
                // A last segment ending in "/" names a folder: CONTAIN lets "*cache/" also match
                // "x/cache/a.txt", which END would refuse.
                type = segment.ends_with('/') ? Kez_Path_Match_Type::CONTAIN : Kez_Path_Match_Type::END;
            }
            matches.push_back({type, std::string(segment)});
        }
        if (star == std::string_view::npos) break;
        begin = star + 1;
    }
}

} // namespace

Kez_Path_Match_Entry_Parse string_match_entry_from_line_alloc(std::string_view line) {
    Kez_Path_Match_Entry_Parse parsed;
    if (line.empty()) return parsed;
    const std::string uncommented = cut_comment(line);
    std::string_view text = trim(uncommented);
    if (text.empty() || text == "!") return parsed;

    Kez_Path_Match_Entry &entry = parsed.entry;
    entry.is_exception = text.front() == '!';
    entry.line = utf8_to_lower_unique(text);
    // Bytes without a UTF-8 form leave the key; a line made only of them would otherwise match every path.
    if (entry.line.empty() || entry.line == "!") {
        entry = {};
        return parsed;
    }
    std::string_view pattern = entry.line;
    if (entry.is_exception) pattern.remove_prefix(1);
    entry.matches.reserve(8);
    split_at_stars(pattern, entry.matches);
    parsed.ok = true;
    return parsed;
}

// Each part uses up a piece of `rest`, START and CONTAIN from the front and END from the back, so
// no byte counts for two parts. For "ab*ba" the path "aba" leaves "a" after START "ab", and END
// "ba" then fails.
Kez_Path_Match_Result kez_relative_path_norm_is_match(const Kez_Path_Match_Entry &entry,
                                                      std::string_view relative_path_norm) {
    using R = Kez_Path_Match_Result;
    if (entry.matches.empty()) return R::MATCHES;
    const std::string_view path = relative_path_norm;
    std::string_view rest = path;
    // A folder looked at by an exception may hold paths the exception brings back.
    const bool folder_exception = path.ends_with('/') && entry.is_exception;
    R answer = R::DOESNT_MATCH;
    for (const Kez_Path_Match &match : entry.matches) {
        const std::string_view text = match.str;
        if (rest.empty()) return answer;
        switch (match.type) {
        case Kez_Path_Match_Type::EQUAL:
            if (rest == text) return R::MATCHES_EXACTLY;
            // "logs/" thus covers "logs/a.txt" as well as the folder itself, while "logs" without
            // the slash matches only the path "logs".
            if (text.ends_with('/') && rest.starts_with(text)) return R::MATCHES_EXACTLY;
            return answer;
        case Kez_Path_Match_Type::START:
            if (!rest.starts_with(text)) return answer;
            if (text.size() == path.size()) return R::MAY_MATCH_CHILDREN;
            rest.remove_prefix(text.size());
            break;
        case Kez_Path_Match_Type::END:
            if (!rest.ends_with(text)) return folder_exception ? R::MAY_MATCH_CHILDREN : answer;
            rest.remove_suffix(text.size());
            break;
        case Kez_Path_Match_Type::CONTAIN: {
            // Taking the leftmost occurrence leaves the longest rest for the parts that follow, so
            // no possible match is missed.
            const size_t found = rest.find(text);
            if (found == std::string_view::npos) return folder_exception ? R::MAY_MATCH_CHILDREN : answer;
            rest.remove_prefix(found + text.size());
            if (folder_exception) answer = R::MAY_MATCH_CHILDREN;
            break;
        }
        default: return answer;
        }
    }
    return R::MATCHES;
}

std::string_view format_enum_name(Kez_Path_Match_Result result) {
    switch (result) {
    case Kez_Path_Match_Result::DOESNT_MATCH: return "DOESNT_MATCH";
    case Kez_Path_Match_Result::MAY_MATCH_CHILDREN: return "MAY_MATCH_CHILDREN";
    case Kez_Path_Match_Result::MATCHES: return "MATCHES";
    case Kez_Path_Match_Result::MATCHES_EXACTLY: return "MATCHES_EXACTLY";
    }
    // Reached only by a value outside the enumerators; the caller gets an empty view.
    return {};
}

std::string_view format_enum_name(Kez_Path_Match_Type type) {
    switch (type) {
    case Kez_Path_Match_Type::EQUAL: return "EQUAL";
    case Kez_Path_Match_Type::START: return "START";
    case Kez_Path_Match_Type::END: return "END";
    case Kez_Path_Match_Type::CONTAIN: return "CONTAIN";
    }
    return {};
}
