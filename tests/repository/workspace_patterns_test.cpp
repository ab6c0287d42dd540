// Pattern lines: how one line is cut into parts, and the verdict of one entry for a path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Workspace_Patterns.h"
#include "Runtime/Format.h"

namespace {

using T = Kez_Path_Match_Type;
using R = Kez_Path_Match_Result;

// Writes the parts as type and quoted text, so a failed comparison shows how the line was really
// cut.
std::string parts_text(const Kez_Path_Match_Entry &entry) {
    std::string text;
    for (const Kez_Path_Match &match : entry.matches) text += tprint("%:\"%\" ", match.type, match.str);
    return text;
}

// Stars cut the line and empty pieces are dropped. Text before the first star must start the path,
// text after the last must end it, and pieces between may lie anywhere. A last piece ending in '/'
// counts as CONTAIN, since a folder's contents may follow it. Without a star the whole line is one
// EQUAL part. An unescaped '#' starts a comment, and `\#` gives a plain '#'.
TEST(Path_Patterns, LinesAreCutIntoParts) {
    struct Case {
        const char *line;
        std::vector<Kez_Path_Match> parts;
    };
    const Case cases[] = {
        {"build/", {{T::EQUAL, "build/"}}},
        {"saved/*", {{T::START, "saved/"}}},
        {"*.sln", {{T::END, ".sln"}}},
        {"*.git/", {{T::CONTAIN, ".git/"}}},
        {"images/*.png", {{T::START, "images/"}, {T::END, ".png"}}},
        {"*/win*/cache/*", {{T::CONTAIN, "/win"}, {T::CONTAIN, "/cache/"}}},
        {"Engine/Binaries/*/*.exp", {{T::START, "engine/binaries/"}, {T::CONTAIN, "/"}, {T::END, ".exp"}}},
        {"*", {}},
        {"**", {}},
        {"a**b", {{T::START, "a"}, {T::END, "b"}}},
        {"a\\#b", {{T::EQUAL, "a#b"}}},
        {"a#b", {{T::EQUAL, "a"}}},
        {"  Build/   # the build folder", {{T::EQUAL, "build/"}}},
        {"a\\b\\#c#d", {{T::EQUAL, "a\\b#c"}}},
        {"\tSAVED/*\r\n", {{T::START, "saved/"}}},
    };
    for (const Case &c : cases) {
        Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(c.line);
        // Even "*" must be accepted, although it gives no parts, so success is told by `ok` and
        // not by the list being filled.
        ASSERT_TRUE(parsed.ok) << c.line;
        EXPECT_FALSE(parsed.entry.is_exception) << c.line;
        EXPECT_EQ(parsed.entry.matches, c.parts) << c.line << " gave " << parts_text(parsed.entry);
    }
}

// The '!' stays in the entry's line but not in its parts. Trimming happens only at the ends of the
// whole line, so a space after the mark belongs to the pattern.
TEST(Path_Patterns, ExceptionsKeepTheirMarkAndWhatFollowsIt) {
    Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc("! Foo");
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.entry.is_exception);
    EXPECT_EQ(parsed.entry.line, "! foo");
    EXPECT_EQ(parsed.entry.matches, (std::vector<Kez_Path_Match>{{T::EQUAL, " foo"}}));

    parsed = string_match_entry_from_line_alloc("!Images/*.PNG # logos");
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.entry.is_exception);
    EXPECT_EQ(parsed.entry.line, "!images/*.png");

    // Upper-case letters beyond ASCII are lowered by the same key mapping as paths.
    parsed = string_match_entry_from_line_alloc("ÉTÉ/*");
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.entry.matches, (std::vector<Kez_Path_Match>{{T::START, "été/"}}));
}

TEST(Path_Patterns, LinesWithoutAPatternGiveNoEntry) {
    // The last two are made only of bytes without a UTF-8 form (a value past U+10FFFF), which have no key: as an
    // entry without parts they would match every path.
    for (const char *line : {"", "   ", "# a comment", "  # indented comment", "!", " ! ", "!# comment",
                             "\xF7\xBF\xBF\xBF", "!\xF7\xBF\xBF\xBF"}) {
        Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(line);
        EXPECT_FALSE(parsed.ok) << '"' << line << '"';
        // A refused line leaves the entry empty, which looks just like a pattern that matches
        // everything, so callers must check `ok` before using it.
        EXPECT_TRUE(parsed.entry.line.empty() && parsed.entry.matches.empty()) << line;
    }
}

TEST(Path_Patterns, EntriesMatchPathsInKeyForm) {
    struct Case {
        const char *line;
        const char *path;
        R result;
    };
    const Case cases[] = {
        {"build/", "build/", R::MATCHES_EXACTLY},
        {"build/", "build/a/b.txt", R::MATCHES_EXACTLY},
        {"build/", "build", R::DOESNT_MATCH},
        {"saved/*", "saved/", R::MAY_MATCH_CHILDREN},
        {"saved/*", "saved/x.txt", R::MATCHES},
        {"images/*.png", "images/sub/", R::DOESNT_MATCH},
        {"!images/*.png", "images/sub/", R::MAY_MATCH_CHILDREN},
        {"*/win*/cache/*", "thirdparty/deprecated/win32/cache/", R::MATCHES},
        {"*.sln", "game.sln", R::MATCHES},
        // Beyond the tables: the empty path, a pattern of stars, partial walks.
        {"*", "", R::MATCHES},
        {"build/", "", R::DOESNT_MATCH},
        {"*.sln", "game.sln.bak", R::DOESNT_MATCH},
        {"images/*.png", "images/a.png", R::MATCHES},
        {"images/*.png", "other/a.png", R::DOESNT_MATCH},
        {"!*/cache/*", "a/b/", R::MAY_MATCH_CHILDREN},
        {"*/cache/*", "a/b/", R::DOESNT_MATCH},
        {"a*b", "ab", R::MATCHES},
        {"a*b", "a/b", R::MATCHES},
        {"a*b", "ba", R::DOESNT_MATCH},
    };
    for (const Case &c : cases) {
        Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(c.line);
        ASSERT_TRUE(parsed.ok) << c.line;
        // The paths are given in lower case already, as only the pattern line is lowered by the
        // parser.
        EXPECT_EQ(kez_relative_path_norm_is_match(parsed.entry, c.path), c.result)
            << c.line << " against \"" << c.path << '"';
    }
}

TEST(Path_Patterns, EntriesCompareByTheirPartsNotTheirText) {
    auto entry = [](const char *line) { return string_match_entry_from_line_alloc(line).entry; };
    EXPECT_EQ(entry("Build/ # one"), entry("build/"));
    // The parts are the same here, so the exception mark has to take part in the comparison.
    EXPECT_NE(entry("build/"), entry("!build/"));
    // Both have the text "build/", but one is a START part and the other EQUAL, so the type of a
    // part counts too.
    EXPECT_NE(entry("build/*"), entry("build/"));
}

} // namespace
