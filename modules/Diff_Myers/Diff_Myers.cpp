#include "Diff_Myers/Diff_Myers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

bool lines_equal(std::string_view x, std::string_view y) {
    return x.size() == y.size() && (x.data() == y.data() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

constexpr int64_t MAX_TRACE_ENTRIES = DIFF_MYERS_MAX_TRACE_BYTES / static_cast<int64_t>(sizeof(int64_t));

// Largest edit distance D whose trace, (D + 1)^2 entries, fits the budget.
constexpr int64_t max_distance_in_budget() {
    int64_t d = 0;
    while ((d + 2) * (d + 2) <= MAX_TRACE_ENTRIES) d++;
    return d;
}
constexpr int64_t MAX_DISTANCE = max_distance_in_budget();

// The furthest x reached on each diagonal after each pass. Pass d touches diagonals -d..d only, so its row holds
// those 2d + 1 values; rows live in blocks that double in size, and no block is taken past the budget.
class Myers_Trace {
public:
    // The row of the next pass d (indexable from -d to d), holding the previous row's values and 0 at both ends,
    // which is what the full array of every diagonal holds there. Null when the budget is spent.
    int64_t *add_row(int64_t d) {
        const int64_t need = 2 * d + 1;
        if (block_room_ - block_used_ < need) {
            int64_t size = std::max({need, allocated_, int64_t{4096}});
            size = std::min(size, MAX_TRACE_ENTRIES - allocated_);
            if (size < need) return nullptr;
            blocks_.push_back(std::make_unique_for_overwrite<int64_t[]>(static_cast<size_t>(size)));
            allocated_ += size;
            block_room_ = size;
            block_used_ = 0;
        }
        int64_t *row = blocks_.back().get() + block_used_ + d;
        block_used_ += need;
        row[-d] = 0;
        row[d] = 0;
        if (d > 0) std::copy(rows_.back() - (d - 1), rows_.back() + d, row - (d - 1));
        rows_.push_back(row);
        return row;
    }
    const int64_t *row(int64_t d) const { return rows_[static_cast<size_t>(d)]; }

private:
    std::vector<std::unique_ptr<int64_t[]>> blocks_;
    std::vector<int64_t *> rows_;
    int64_t allocated_ = 0;
    int64_t block_room_ = 0;
    int64_t block_used_ = 0;
};

// A step down (insertion) from diagonal k + 1, or a step right (deletion) from k - 1; a deletion on a tie.
bool step_is_insertion(const int64_t *v, int64_t k, int64_t d) {
    return k == -d || (k != d && v[k - 1] < v[k + 1]);
}

} // namespace

std::vector<std::string_view> diff_myers_split(std::span<char> text, bool normalize_eol) {
    std::vector<std::string_view> lines;
    lines.reserve(text.size() / 70 + 8);
    char *data = text.data();
    const size_t size = text.size();
    size_t at = 0;
    while (at < size) {
        const void *lf = std::memchr(data + at, '\n', size - at);
        size_t end = lf ? static_cast<size_t>(static_cast<const char *>(lf) - data) + 1 : size;
        size_t length = end - at;
        if (normalize_eol && lf && length >= 2 && data[end - 2] == '\r') {
            data[end - 2] = '\n';
            length--;
        }
        lines.emplace_back(data + at, length);
        at = end;
    }
    if (size > 0 && data[size - 1] == '\n') lines.emplace_back(data + size, 0);
    return lines;
}

bool diff_myers(std::span<const std::string_view> a, std::span<const std::string_view> b,
                std::vector<Edit_Line> &reversed_edit_script) {
    reversed_edit_script.clear();
    const int64_t n = static_cast<int64_t>(a.size());
    const int64_t m = static_cast<int64_t>(b.size());
    const int64_t max = n + m;
    // The distance is at least the difference of the lengths: refuse at once what cannot fit.
    if (std::max(n - m, m - n) > MAX_DISTANCE) return false;

    Myers_Trace trace;
    int64_t final_d = -1;
    for (int64_t d = 0; d <= max && final_d < 0; d++) {
        int64_t *v = trace.add_row(d);
        if (!v) return false;
        // Pass d writes the diagonals of its own parity and reads the others, so one row serves both.
        for (int64_t k = -d; k <= d; k += 2) {
            int64_t x = d == 0 ? 0 : step_is_insertion(v, k, d) ? v[k + 1] : v[k - 1] + 1;
            int64_t y = x - k;
            while (x < n && y < m && lines_equal(a[static_cast<size_t>(x)], b[static_cast<size_t>(y)])) {
                x++;
                y++;
            }
            v[k] = x;
            if (x >= n && y >= m) {
                final_d = d;
                break;
            }
        }
    }
    if (final_d < 0) return false;

    auto old_line = [&](int64_t i) { return a[static_cast<size_t>(i)]; };
    auto new_line = [&](int64_t i) { return b[static_cast<size_t>(i)]; };
    std::vector<Edit_Line> &script = reversed_edit_script;
    script.reserve(static_cast<size_t>(max));
    int64_t x = n, y = m;
    for (int64_t d = final_d; d >= 0; d--) {
        // Where pass d started from: the state before it, which is the row of pass d - 1.
        const int64_t k = x - y;
        int64_t prev_k = k + 1, prev_x = 0;
        if (d > 0) {
            const int64_t *v = trace.row(d - 1);
            prev_k = step_is_insertion(v, k, d) ? k + 1 : k - 1;
            prev_x = v[prev_k];
        }
        const int64_t prev_y = prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            script.push_back({x - 1, y - 1, new_line(y - 1), Edit_Operation::MATCH});
            x--;
            y--;
        }
        if (x > prev_x) {
            script.push_back({x - 1, y - 1, old_line(x - 1), Edit_Operation::DELETE});
            x--;
        } else if (y > prev_y && y >= 1) {
            script.push_back({x - 1, y - 1, new_line(y - 1), Edit_Operation::INSERT});
        }
        if (y > prev_y) y--;
    }
    for (; x > 0; x--) script.push_back({x - 1, y - 1, old_line(x - 1), Edit_Operation::DELETE});
    for (; y > 0; y--) script.push_back({x - 1, y - 1, new_line(y - 1), Edit_Operation::INSERT});
    return true;
}

Edit_Chunks diff_myers_build_edit_chunks(std::span<const Edit_Line> reversed_edit_script, int64_t num_match_padding) {
    const int64_t p = std::max<int64_t>(num_match_padding, 0);
    Edit_Chunks result;
    result.edit_chunks.reserve(reversed_edit_script.size());

    // Copies the script entries from `from` down to `to` (text order) into a new chunk.
    auto close_chunk = [&](int64_t from, int64_t to) {
        Edit_Chunk &chunk = result.edit_chunks.emplace_back();
        chunk.lines.reserve(static_cast<size_t>(from - to + 1));
        for (int64_t i = from; i >= to; i--) {
            const Edit_Line &line = reversed_edit_script[static_cast<size_t>(i)];
            chunk.lines.push_back(line);
            result.highest_line_index_old = std::max(result.highest_line_index_old, line.line_index_old);
            result.highest_line_index_new = std::max(result.highest_line_index_new, line.line_index_new);
        }
    };

    bool open = false;
    int64_t end_index = 0;    // script index of the open chunk's first line in text order
    int64_t start_index = 0;  // script index of its latest line
    int64_t matches = 0;      // consecutive matches seen
    for (int64_t i = static_cast<int64_t>(reversed_edit_script.size()) - 1; i >= 0; i--) {
        const Edit_Operation op = reversed_edit_script[static_cast<size_t>(i)].op;
        if (op == Edit_Operation::INSERT) result.num_inserted++;
        if (op == Edit_Operation::DELETE) result.num_deleted++;
        if (op != Edit_Operation::MATCH) {
            if (!open) {
                open = true;
                end_index = i + std::min(matches, p);
            }
            start_index = i;
            matches = 0;
            continue;
        }
        matches++;
        if (!open) continue;
        if (p > 0 && matches != 2 * p) {
            start_index = i;
        } else {
            close_chunk(end_index, p == 0 ? i + 1 : i + p);
            open = false;
        }
    }
    if (open) close_chunk(end_index, start_index);
    return result;
}

void diff_myers_print_to_builder(String_Builder &sb, std::span<const Edit_Chunk> chunks) {
    for (const Edit_Chunk &chunk : chunks) {
        const std::vector<Edit_Line> &lines = chunk.lines;
        if (lines.empty()) continue;
        const Edit_Line &first = lines.front();
        const Edit_Line &last = lines.back();
        if (first.op == Edit_Operation::INSERT) {
            if (lines.size() == 1) sb.print("%a%\n", first.line_index_old + 1, first.line_index_new + 1);
            else sb.print("%a%,%\n", first.line_index_old + 1, first.line_index_new + 1, last.line_index_new + 1);
        } else if (first.op == Edit_Operation::DELETE) {
            const size_t deleted = static_cast<size_t>(std::count_if(
                lines.begin(), lines.end(), [](const Edit_Line &line) { return line.op == Edit_Operation::DELETE; }));
            const size_t others = lines.size() - deleted;
            if (others > 0) {
                if (deleted == 1) sb.print("%", first.line_index_old + 1);
                else sb.print("%,%", first.line_index_old + 1, lines[deleted - 1].line_index_old + 1);
                sb.append('c');
                if (others == 1) sb.print("%\n", lines[deleted].line_index_new + 1);
                else sb.print("%,%\n", lines[deleted].line_index_new + 1, last.line_index_new + 1);
            } else if (lines.size() == 1) {
                sb.print("%d%\n", first.line_index_old + 1, first.line_index_new + 1);
            } else {
                sb.print("%,%d%\n", first.line_index_old + 1, last.line_index_old + 1, first.line_index_new + 1);
            }
        }

        Edit_Operation previous = first.op;
        for (const Edit_Line &line : lines) {
            if (line.op != previous) sb.append("---\n");
            previous = line.op;
            std::string_view text = line.line;
            const bool has_eol = !text.empty() && text.back() == '\n';
            if (has_eol) {
                text.remove_suffix(1);
                if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            }
            sb.append(line.op == Edit_Operation::INSERT ? '>' : '<');
            sb.append(' ');
            sb.append(text);
            sb.append('\n');
            if (!has_eol) sb.append("\\ No newline at end of file\n");
        }
    }
}
