// Fuzzes the pattern line parser and the one-entry matcher: the first line of the input is a pattern line, every
// further line a path (lowered into key form, as the callers pass it). The parts must obey the parser's rules and every
// verdict must be one of the four.
#include <cstdint>
#include <string>
#include <string_view>

#include "Kez_Workspace_Patterns.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view text = fuzz::as_text(data, size);
    const size_t first_end = text.find('\n');
    const std::string_view line = text.substr(0, first_end);

    const Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(line);
    if (!parsed.ok) {
        FUZZ_CHECK(parsed.entry.line.empty() && parsed.entry.matches.empty());
        return 0;
    }
    const Kez_Path_Match_Entry &entry = parsed.entry;
    FUZZ_CHECK(!entry.line.empty());
    if (entry.is_exception) FUZZ_CHECK(entry.line[0] == '!');
    FUZZ_CHECK(utf8_to_lower_unique(entry.line) == entry.line);
    for (const Kez_Path_Match &part : entry.matches) {
        FUZZ_CHECK(!part.str.empty());
        FUZZ_CHECK(part.str.find('*') == std::string::npos);
        FUZZ_CHECK(part.type != Kez_Path_Match_Type::EQUAL || entry.matches.size() == 1);
    }
    // Parsing the stored line again gives the same entry, unless it holds a "#" that the comment rule would now cut
    // (or bytes above ASCII, which lowering re-encodes: an overlong "#", "!" or blank becomes one).
    bool plain = entry.line.find('#') == std::string::npos;
    for (char c : line) plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain) {
        const Kez_Path_Match_Entry_Parse again = string_match_entry_from_line_alloc(entry.line);
        FUZZ_CHECK(again.ok && again.entry == entry);
    }

    size_t begin = first_end == std::string_view::npos ? text.size() : first_end + 1;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string path = utf8_to_lower_unique(text.substr(begin, end - begin));
        const auto result = static_cast<uint8_t>(kez_relative_path_norm_is_match(entry, path));
        FUZZ_CHECK(result <= static_cast<uint8_t>(Kez_Path_Match_Result::MATCHES_EXACTLY));
        if (entry.matches.empty()) FUZZ_CHECK(result == static_cast<uint8_t>(Kez_Path_Match_Result::MATCHES));
        begin = end + 1;
    }
    return 0;
}
