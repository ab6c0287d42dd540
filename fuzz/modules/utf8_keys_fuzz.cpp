// Case-insensitive keys of names from peers and files (any bytes): utf8_to_lower_unique, utf8_to_upper_unique,
// utf8_begins_with_nocase_unique and the first-character helpers.
//
// Input: one byte giving the text's length, the text, then the pattern. The prefix test must say what the keys say,
// lowering a key again must give the same key, and no helper may read past its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Utf8/Unicode_Case_Unique.h"
#include "Utf8/Utf8.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    fuzz::Input_Scope scope;
    const size_t split = std::min<size_t>(data[0], size - 1);
    const std::string text(fuzz::as_text(data + 1, split));
    const std::string pattern(fuzz::as_text(data + 1 + split, size - 1 - split));

    const std::string text_key = utf8_to_lower_unique(text);
    const std::string pattern_key = utf8_to_lower_unique(pattern);
    FUZZ_CHECK(utf8_begins_with_nocase_unique(text, pattern) == text_key.starts_with(pattern_key));
    FUZZ_CHECK(utf8_to_lower_unique(text_key) == text_key);
    FUZZ_CHECK(utf8_begins_with_nocase_unique(text, text));
    (void)utf8_to_upper_unique(text);

    const std::string_view first = utf8_get_first_character_noalloc(text);
    FUZZ_CHECK(first.size() <= text.size());
    if (first.size() >= 1 && first.size() <= 4) (void)utf8_decode_character(first);
    return 0;
}
