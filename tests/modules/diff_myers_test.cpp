// The line diff: splitting, the edit script, chunks and the printed normal diff format.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Diff_Myers/Diff_Myers.h"

namespace {

// Copies each view into an owned string, because a vector of views and a vector of strings have no
// common == for EXPECT_EQ to use.
std::vector<std::string> as_strings(const std::vector<std::string_view> &views) {
    return {views.begin(), views.end()};
}

// Both texts split without normalising, and the search between them. The lines view the texts, which must outlive it.
struct Search {
    Search(std::string &old_text, std::string &new_text)
        : a(diff_myers_split(old_text, false)), b(diff_myers_split(new_text, false)), found(diff_myers(a, b, script)) {}
    // Members are initialised in declaration order, so `a`, `b` and `script` must stay above
    // `found`: the initialiser of `found` runs the search, which reads the first two and fills the
    // third.
    std::vector<std::string_view> a, b;
    std::vector<Edit_Line> script;
    bool found;
};

std::string print(const Edit_Chunks &chunks) {
    String_Builder sb;
    diff_myers_print_to_builder(sb, chunks.edit_chunks);
    return sb.take();
}

// Splits, searches, chunks and prints, as the diff command does.
std::string printed_diff(std::string old_text, std::string new_text) {
    // The parameters are taken by value, so these local copies stay alive, and the views into them
    // valid, until the printed string has been built.
    Search search(old_text, new_text);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_TRUE(search.found);
    return print(diff_myers_build_edit_chunks(search.script, 0));
}

// A text ending in LF gives one more, empty line, while an empty text gives no lines at all.
// Normalising edits the text in place without changing its length: in "a\r\n" the CR becomes LF,
// the line views "a\n", and the old LF stays behind unviewed, leaving "a\n\n". A CR with no LF
// after it is kept.
TEST(Diff_Myers, SplitKeepsLineEndsAndAddsTheEmptyLastLine) {
    struct Case {
        std::string text;
        bool normalize;
        std::vector<std::string> lines;
        std::string text_after;
    };
    const Case cases[] = {
        {"a\nb\n", false, {"a\n", "b\n", ""}, "a\nb\n"},
        {"a\nb", false, {"a\n", "b"}, "a\nb"},
        {"", false, {}, ""},
        {"\n", false, {"\n", ""}, "\n"},
        {"a\r\nb\r\n", false, {"a\r\n", "b\r\n", ""}, "a\r\nb\r\n"},
        {"a\r\nb\r\nc\r", true, {"a\n", "b\n", "c\r"}, "a\n\nb\n\nc\r"},
        {"\r\n", true, {"\n", ""}, "\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The split may rewrite its argument, so it works on a copy, which is compared with
        // `text_after` only once the split has run.
        std::string text = c.text;
        EXPECT_EQ(c.lines, as_strings(diff_myers_split(text, c.normalize)));
        EXPECT_EQ(c.text_after, text);
    }

    // 700 bytes without an LF make a single line, yet room for 18 is expected, so the capacity
    // does not follow the number of lines found. Changing how the split reserves its room changes
    // this figure.
    std::string long_line(700, 'x');
    EXPECT_EQ(18u, diff_myers_split(long_line, false).capacity());
}

// The empty last line takes part like any other. "a\n" against "b\n" prints only 1c1 because both
// end in that line and it matches; "" against "x\n" has nothing to match it with, so two lines are
// inserted (0a1,2) and the second prints as "> " with the no-newline note. A CR counts in the
// comparison but is not printed, hence the change from "a" to "a".
TEST(Diff_Myers, PrintsTheNormalFormat) {
    struct Case {
        std::string old_text, new_text, expected;
    };
    const Case cases[] = {
        {"a\n", "b\n", "1c1\n< a\n---\n> b\n"},
        {"", "x\n", "0a1,2\n> x\n> \n\\ No newline at end of file\n"},
        {"a\nb\n", "a\n", "2d1\n< b\n"},
        {"a\nb", "a\nc", "2c2\n< b\n\\ No newline at end of file\n---\n> c\n\\ No newline at end of file\n"},
        {"a\nb\nc\n", "a\nb\nc\n", ""},
        {"", "", ""},
        {"a\r\nb\r\n", "a\r\nc\r\n", "2c2\n< b\n---\n> c\n"},
        {"a\r\n", "a\n", "1c1\n< a\n---\n> a\n"},
        {"a\nb\nc\nd\n", "a\nd\n", "2,3d1\n< b\n< c\n"},
        {"a\n", "a\nb\nc\n", "1a2,3\n> b\n> c\n"},
        {"a\nb\nc\n", "x\ny\nc\n", "1,2c1,2\n< a\n< b\n---\n> x\n> y\n"},
        {"a\nb\nc\n", "x\nc\n", "1,2c1\n< a\n< b\n---\n> x\n"},
        {"a\nc\n", "x\ny\nc\n", "1c1,2\n< a\n---\n> x\n> y\n"},
        {"x\na\nb\ny\n", "a\nb\n", "1d0\n< x\n4d2\n< y\n"},
        {"a\n", "", "1,2d0\n< a\n< \n\\ No newline at end of file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "old: " << c.old_text << "new: " << c.new_text);
        EXPECT_EQ(c.expected, printed_diff(c.old_text, c.new_text));
    }
}

// Chunks as text: "=" match, "-" delete, "+" insert, each followed by the line without its LF.
std::vector<std::string> chunk_texts(const Edit_Chunks &chunks) {
    std::vector<std::string> texts;
    for (const Edit_Chunk &chunk : chunks.edit_chunks) {
        std::string text;
        for (const Edit_Line &line : chunk.lines) {
            // After the first line `text` is never empty, because a sign is added even for an
            // empty line, so this test alone places the separators.
            if (!text.empty()) text += ' ';
            text += line.op == Edit_Operation::MATCH ? '=' : line.op == Edit_Operation::DELETE ? '-' : '+';
            std::string_view body = line.line;
            if (body.ends_with('\n')) body.remove_suffix(1);
            text += body;
        }
        texts.push_back(text);
    }
    return texts;
}

// With padding p, a run of 2p matches between two changes is split, p to each chunk, and a shorter
// run stays inside one chunk. For p = 2 the third case skips "q", keeps two matches before the
// change and three (2p - 1) after it. A negative padding acts as 0, and equal texts give no
// chunks.
TEST(Diff_Myers, ChunksTakeUpToPaddingMatchesAroundChanges) {
    struct Case {
        std::string old_text, new_text;
        int64_t padding;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        // Two matches between the changes: the first chunk closes on the second one.
        {"A\nm\nn\nB\nz\n", "A2\nm\nn\nB2\nz\n", 1, {"-A +A2 =m", "=n -B +B2 =z"}},
        // One match between them: one chunk holds it.
        {"A\nm\nB\nz\n", "A2\nm\nB2\nz\n", 1, {"-A +A2 =m -B +B2 =z"}},
        // The last chunk keeps every match after its last change, up to 2p - 1.
        {"q\nr\ns\nA\nm\nn\nz", "q\nr\ns\nA2\nm\nn\nz", 2, {"=r =s -A +A2 =m =n =z"}},
        {"A\nm\nB\n", "A2\nm\nB2\n", 0, {"-A +A2", "-B +B2"}},
        {"A\nm\nB\n", "A2\nm\nB2\n", -3, {"-A +A2", "-B +B2"}},
        {"a\nb\n", "a\nb\n", 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "old: " << c.old_text << " padding " << c.padding);
        std::string old_text = c.old_text, new_text = c.new_text;
        Search search(old_text, new_text);
        ASSERT_TRUE(search.found);
        EXPECT_EQ(c.chunks, chunk_texts(diff_myers_build_edit_chunks(search.script, c.padding)));
    }
}

TEST(Diff_Myers, ChunkTotalsAndHighestIndices) {
    std::string old_text = "a\nb\nc\nd\n", new_text = "a\nx\nc\nd\ny\nz\n";
    Search search(old_text, new_text);
    ASSERT_TRUE(search.found);
    Edit_Chunks chunks = diff_myers_build_edit_chunks(search.script, 0);
    EXPECT_EQ(3, chunks.num_inserted);
    EXPECT_EQ(1, chunks.num_deleted);
    // Indices count from 0 and cover only lines held in chunks: with padding 0 the matching empty
    // last line, at old index 4 and new index 6, does not count.
    EXPECT_EQ(3, chunks.highest_line_index_old);  // the insertions after "d" carry its index
    EXPECT_EQ(5, chunks.highest_line_index_new);
    EXPECT_EQ("2c2\n< b\n---\n> x\n4a5,6\n> y\n> z\n", print(chunks));

    Edit_Chunks none = diff_myers_build_edit_chunks({}, 0);
    EXPECT_TRUE(none.edit_chunks.empty());
    EXPECT_EQ(0, none.highest_line_index_old);
    EXPECT_EQ(0, none.highest_line_index_new);
}

// `table[i][j]` is the length for the first i lines of `a` and the first j of `b`. Row and column
// 0 stay zero, which keeps the i - 1 and j - 1 lookups in range and gives 0 for an empty side.
// Time and memory grow with the product of the lengths, so it suits short texts only.
size_t longest_common_subsequence(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b) {
    std::vector<std::vector<size_t>> table(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++)
            table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1 : std::max(table[i - 1][j], table[i][j - 1]);
    return table[a.size()][b.size()];
}

// Applies a reversed script to the old lines, checking every index on the way; empty with a message on a fault.
std::vector<std::string_view> apply_script(const std::vector<Edit_Line> &reversed, const std::vector<std::string_view> &a,
                                           const std::vector<std::string_view> &b, std::string &fault) {
    std::vector<std::string_view> out;
    int64_t x = 0, y = 0;  // next old and new line
    // The search leaves the last edit first, so walking backwards replays the script from the top
    // of both texts.
    for (auto it = reversed.rbegin(); it != reversed.rend() && fault.empty(); ++it) {
        const Edit_Line &line = *it;
        switch (line.op) {
        case Edit_Operation::MATCH:
            if (line.line_index_old != x || line.line_index_new != y || a[x] != b[y] || line.line != b[y])
                fault = "bad match";
            out.push_back(line.line);
            x++, y++;
            break;
        case Edit_Operation::DELETE:
            // A deletion carries the index of the last new line already passed, or -1 at the very
            // start; an insertion does the same with the old index. Printed from 1, deleting the
            // first old line therefore reads 1d0.
            if (line.line_index_old != x || line.line_index_new != y - 1 || line.line != a[x]) fault = "bad delete";
            x++;
            break;
        case Edit_Operation::INSERT:
            if (line.line_index_new != y || line.line_index_old != x - 1 || line.line != b[y]) fault = "bad insert";
            out.push_back(line.line);
            y++;
            break;
        }
    }
    // Each step can be right while the script stops early, so both texts must also be used up. An
    // earlier fault keeps its own message.
    if (fault.empty() && (x != static_cast<int64_t>(a.size()) || y != static_cast<int64_t>(b.size())))
        fault = "script does not cover both texts";
    return out;
}

TEST(Diff_Myers, RandomPairsGiveAShortestCorrectScript) {
    // Few distinct entries make repeated lines, and so competing alignments, common. Those without
    // an LF join the next piece: "a" then "b\n" gives the line "ab\n".
    const std::string_view alphabet[] = {"a\n", "b\n", "c\n", "a\r\n", "b\r\n", "a", "c\r"};
    // The seed is fixed, so every run tries the same pairs.
    std::mt19937 random(12345);
    auto random_text = [&]() {
        std::string text;
        int lines = static_cast<int>(random() % 12);
        for (int i = 0; i < lines; i++) text += alphabet[random() % std::size(alphabet)];
        // Only a last line may lack its LF: drop a trailing LF at random, or end with one.
        if (!text.empty() && random() % 3 == 0 && text.back() == '\n') text.pop_back();
        return text;
    };
    for (int round = 0; round < 3000; round++) {
        std::string old_text = random_text(), new_text = random_text();
        SCOPED_TRACE(testing::Message() << "old: [" << old_text << "] new: [" << new_text << "]");
        Search search(old_text, new_text);
        ASSERT_TRUE(search.found);
        const std::vector<std::string_view> &a = search.a, &b = search.b;
        std::string fault;
        std::vector<std::string_view> applied = apply_script(search.script, a, b, fault);
        ASSERT_EQ("", fault);
        ASSERT_EQ(b, applied);
        Edit_Chunks chunks = diff_myers_build_edit_chunks(search.script, 0);
        // A shortest script deletes and inserts exactly the lines outside a longest common
        // subsequence. For lines {a, b, ""} and {a, c, ""} that is 3 + 3 - 2 * 2 = 2.
        ASSERT_EQ(a.size() + b.size() - 2 * longest_common_subsequence(a, b),
                  static_cast<size_t>(chunks.num_inserted + chunks.num_deleted));
        // The "c" header counts deletions first: every chunk holds its deletions before its insertions.
        for (const Edit_Chunk &chunk : chunks.edit_chunks) {
            // In a chunk without insertions the search returns the end, and the check over the
            // empty rest holds.
            auto first_insert = std::find_if(chunk.lines.begin(), chunk.lines.end(),
                                             [](const Edit_Line &l) { return l.op == Edit_Operation::INSERT; });
            ASSERT_TRUE(std::none_of(first_insert, chunk.lines.end(),
                                     [](const Edit_Line &l) { return l.op == Edit_Operation::DELETE; }));
        }
    }
}

// Linux reports `ru_maxrss` in kilobytes. It is a high-water mark that never falls, so a
// difference of two readings shows only growth beyond the earlier peak.
int64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

std::string numbered_lines(const char *prefix, int count) {
    std::string text;
    for (int i = 0; i < count; i++) text += prefix + std::to_string(i) + "\n";
    return text;
}

TEST(Diff_Myers, TextsTooFarApartFailWithinTheTraceBudget) {
    std::string old_text = numbered_lines("old line ", 200'000), new_text = numbered_lines("new line ", 200'000);
    std::vector<std::string_view> a = diff_myers_split(old_text, false);
    std::vector<std::string_view> b = diff_myers_split(new_text, false);
    // Starts with one entry so that the check below proves a failed search empties the script.
    std::vector<Edit_Line> script = {Edit_Line{}};
    // Read after the texts and their lines exist, so that their memory is not charged to the
    // search.
    int64_t before = peak_resident_bytes();
    EXPECT_FALSE(diff_myers(a, b, script));
    EXPECT_TRUE(script.empty());
    // The trace budget plus room for the sanitizers' own bookkeeping of that much memory.
    EXPECT_LE(peak_resident_bytes() - before, DIFF_MYERS_MAX_TRACE_BYTES + (int64_t{64} << 20));

    // Lengths alone can rule a pair out, before any trace is taken.
    std::string one_line = "x\n";
    // Two lines against 200,001 need at least 199,999 insertions, whatever the lines hold.
    std::vector<std::string_view> c = diff_myers_split(one_line, false);
    EXPECT_FALSE(diff_myers(c, a, script));
}

// No numbered line is shared, so the distance is 3000. Only the empty last line matches, and it
// falls outside the single chunk.
TEST(Diff_Myers, LargeDistanceWithinTheBudgetSucceeds) {
    std::string old_text = numbered_lines("old ", 1500), new_text = numbered_lines("new ", 1500);
    Search search(old_text, new_text);
    ASSERT_TRUE(search.found);
    Edit_Chunks chunks = diff_myers_build_edit_chunks(search.script, 0);
    EXPECT_EQ(1500, chunks.num_deleted);
    EXPECT_EQ(1500, chunks.num_inserted);
    ASSERT_EQ(1u, chunks.edit_chunks.size());
    EXPECT_TRUE(print(chunks).starts_with("1,1500c1,1500\n< old 0\n"));
}

} // namespace
