// Line diff: the shortest edit script between two texts (Myers' O(ND) search) and its print in the normal format of
// the POSIX `diff` utility ("2c2", "< old", "---", "> new", "\ No newline at end of file").
//
// Four steps: split both texts into lines, search the edit script, group the script into chunks, print the chunks.
// Lines are views into the caller's texts (each runs through its LF inclusive; the last may lack one), and the script
// and chunks hold those views, so the texts must outlive the printing. Two lines are equal when their bytes are;
// line endings take part in the comparison.
//
// Indices in an Edit_Line are 0-based positions where the step happens:
//   MATCH   line_index_old, line_index_new: the matching lines; `line` is the new text's;
//   DELETE  line_index_old: the deleted line; line_index_new: the last new line before that point (-1 for none);
//   INSERT  line_index_new: the inserted line; line_index_old: the last old line before that point (-1 for none).
//
// The search keeps, for each pass d, only the 2d + 1 diagonals its backtrack reads, so an edit distance D costs
// 8 (D + 1)^2 bytes of trace. A pair of texts whose distance would need more than DIFF_MYERS_MAX_TRACE_BYTES is
// refused instead: the search stops with failure before allocating past that bound.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Runtime/Format.h"

enum class Edit_Operation : uint8_t { MATCH = 0, INSERT = 1, DELETE = 2 };

struct Edit_Line {
    int64_t line_index_old = 0;
    int64_t line_index_new = 0;
    std::string_view line;
    Edit_Operation op = Edit_Operation::MATCH;
};

// One group of steps printed together.
struct Edit_Chunk {
    std::vector<Edit_Line> lines;
};

struct Edit_Chunks {
    std::vector<Edit_Chunk> edit_chunks;  // in text order
    int64_t num_inserted = 0;             // INSERT steps of the whole script
    int64_t num_deleted = 0;              // DELETE steps of the whole script
    int64_t highest_line_index_old = 0;   // largest index met in any chunk line (0 without chunks)
    int64_t highest_line_index_new = 0;
};

constexpr int64_t DIFF_MYERS_MAX_TRACE_BYTES = int64_t{256} << 20;

// Splits `text` into lines, reserving room for (length / 70) + 8 of them first. A non-empty text whose last line ends
// with LF gets one more, empty line; an empty text gives none. With `normalize_eol` a line ending in CR LF is
// shortened by one byte and its CR overwritten with LF inside `text`.
std::vector<std::string_view> diff_myers_split(std::span<char> text, bool normalize_eol);

// Searches the shortest edit script from `a` (old lines) to `b` (new lines), preferring a deletion on a tie.
// `reversed_edit_script` receives it last step first, matches included. Returns false, with the script empty, when
// the search would need more than DIFF_MYERS_MAX_TRACE_BYTES of trace.
bool diff_myers(std::span<const std::string_view> a, std::span<const std::string_view> b,
                std::vector<Edit_Line> &reversed_edit_script);

// Groups a reversed script into chunks of changes, each led and ended by up to `num_match_padding` matching lines
// (a negative padding counts as 0). With padding 0 a chunk is one maximal run of INSERT and DELETE steps.
Edit_Chunks diff_myers_build_edit_chunks(std::span<const Edit_Line> reversed_edit_script, int64_t num_match_padding);

// Appends the chunks in the normal diff format.
void diff_myers_print_to_builder(String_Builder &sb, std::span<const Edit_Chunk> chunks);
