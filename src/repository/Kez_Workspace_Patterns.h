// Path patterns: the one parser of a pattern line and the matcher of one parsed line against a path, shared by the
// workspace's control files (`.kez_ignore`, `.kez_locks`, `.kez_config`) and the server hooks' conditions.
//
// A pattern line is a path with "*" standing for any run of characters; a leading "!" makes it an exception, "#"
// starts a comment unless a backslash stands right before it ("\#" is a literal "#"). Paths given to the matcher are
// in key form: relative to the workspace root, "/" as separator, lower-cased with utf8_to_lower_unique, a folder's
// path ending in "/", the root being the empty path. Patterns are lower-cased the same way when parsed, so matching
// compares bytes only and allocates nothing.
//
// A parsed line is cut at its stars into parts: "images/*.png" is START "images/" then END ".png"; "*/win*/cache/*"
// is CONTAIN "/win" then CONTAIN "/cache/"; a line without a star is one EQUAL part; a line of stars has no part and
// matches every path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/Int128.h"

// The kind of one part of a pattern.
enum class Kez_Path_Match_Type : uint8_t {
    EQUAL = 0,    // the path is the text (for a text ending in "/": the path lies inside that folder)
    START = 1,    // the path begins with the text
    END = 2,      // the path ends with the text
    CONTAIN = 3,  // the text occurs in the path
};

// One part of a pattern: its kind and its text (lower-cased, never holding "*").
struct Kez_Path_Match {
    Kez_Path_Match_Type type = Kez_Path_Match_Type::EQUAL;
    std::string str;

    friend bool operator==(const Kez_Path_Match &, const Kez_Path_Match &) = default;
};

// One parsed pattern line. An EQUAL part is only ever the single part of an entry.
struct Kez_Path_Match_Entry {
    bool is_exception = false;          // the line began with "!"
    std::string line;                   // comment removed, trimmed, lower-cased, with its leading "!"
    std::vector<Kez_Path_Match> matches;  // the parts in line order; none: every path matches

    // Entries are equal when their exception flags and parts are; `line` is not compared.
    friend bool operator==(const Kez_Path_Match_Entry &a, const Kez_Path_Match_Entry &b) {
        return a.is_exception == b.is_exception && a.matches == b.matches;
    }
};

// The verdict of one entry for one path.
enum class Kez_Path_Match_Result : uint8_t {
    DOESNT_MATCH = 0,
    MAY_MATCH_CHILDREN = 1,  // the path itself does not match, but paths below this folder may
    MATCHES = 2,
    MATCHES_EXACTLY = 3,  // the path, and for a folder pattern everything below it, is named by the entry itself
};

// Size and modification time of a control file as last loaded; both zero when the file was absent.
struct Kez_OS_File_Info {
    int64_t size = 0;
    Timestamp128 time;

    friend bool operator==(const Kez_OS_File_Info &, const Kez_OS_File_Info &) = default;
};

struct Kez_Path_Match_Entry_Parse {
    Kez_Path_Match_Entry entry;
    // False for an empty, comment-only or "!"-only line, also when only bytes without a UTF-8 form make it longer
    // (they have no key); the entry is then empty.
    bool ok = false;
};

// Parses one pattern line: the comment is cut at the first "#" not preceded by a backslash (each "\#" becomes "#"),
// blanks, tabs, CR and LF are trimmed from both ends, a leading "!" makes an exception (a blank after it belongs to
// the pattern), the rest is lower-cased and split at "*".
Kez_Path_Match_Entry_Parse string_match_entry_from_line_alloc(std::string_view line);

// The verdict of one entry for a key-form path.
Kez_Path_Match_Result kez_relative_path_norm_is_match(const Kez_Path_Match_Entry &entry,
                                                      std::string_view relative_path_norm);

// "DOESNT_MATCH", "MAY_MATCH_CHILDREN", "MATCHES", "MATCHES_EXACTLY"; "EQUAL", "START", "END", "CONTAIN".
std::string_view format_enum_name(Kez_Path_Match_Result result);
std::string_view format_enum_name(Kez_Path_Match_Type type);
