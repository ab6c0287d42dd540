// Two arbitrary texts into the line diff, checked: the script turns the old lines into the new ones, its insertions
// and deletions number n + m - 2 x (longest common subsequence), and it prints.
//
// Input: one flags byte (bit 0: normalise line ends; bits 1-2: chunk padding), then the old text, a NUL, the new text.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Diff_Myers/Diff_Myers.h"

namespace {

size_t longest_common_subsequence(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b) {
    std::vector<size_t> row(b.size() + 1, 0), previous(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); i++) {
        std::swap(row, previous);
        for (size_t j = 1; j <= b.size(); j++)
            row[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], row[j - 1]);
    }
    return a.empty() ? 0 : row[b.size()];
}

void check(bool condition) {
    if (!condition) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // At most 5,000 lines in all: any such pair fits the search's trace budget, so the search must succeed.
    if (size < 1 || size > 5000) return 0;
    const bool normalize = data[0] & 1;
    const int64_t padding = (data[0] >> 1) & 3;
    std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t split = input.find('\0');
    std::string old_text(input.substr(0, split));
    std::string new_text(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

    std::vector<std::string_view> a = diff_myers_split(old_text, normalize);
    std::vector<std::string_view> b = diff_myers_split(new_text, normalize);
    std::vector<Edit_Line> script;
    check(diff_myers(a, b, script));

    // Replay in text order, checking every index.
    std::vector<std::string_view> applied;
    int64_t x = 0, y = 0;
    for (auto it = script.rbegin(); it != script.rend(); ++it) {
        switch (it->op) {
        case Edit_Operation::MATCH:
            check(it->line_index_old == x && it->line_index_new == y && a[x] == b[y] && it->line == b[y]);
            applied.push_back(it->line);
            x++, y++;
            break;
        case Edit_Operation::DELETE:
            check(it->line_index_old == x && it->line_index_new == y - 1 && it->line == a[x]);
            x++;
            break;
        case Edit_Operation::INSERT:
            check(it->line_index_new == y && it->line_index_old == x - 1 && it->line == b[y]);
            applied.push_back(it->line);
            y++;
            break;
        }
        check(x <= static_cast<int64_t>(a.size()) && y <= static_cast<int64_t>(b.size()));
    }
    check(x == static_cast<int64_t>(a.size()) && y == static_cast<int64_t>(b.size()) && applied == b);

    Edit_Chunks chunks = diff_myers_build_edit_chunks(script, padding);
    check(a.size() + b.size() - 2 * longest_common_subsequence(a, b) ==
          static_cast<size_t>(chunks.num_inserted + chunks.num_deleted));
    String_Builder sb;
    diff_myers_print_to_builder(sb, chunks.edit_chunks);
    check(chunks.edit_chunks.empty() == sb.view().empty());
    return 0;
}
