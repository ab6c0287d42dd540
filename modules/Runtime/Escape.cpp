/*
 * Copies text in runs: each control byte first flushes the plain bytes before it, then adds its
 * escape, and the tail follows after the loop.
 */
#include "Runtime/Escape.h"

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

void append_escaped(String_Builder &sb, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    size_t plain_from = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        sb.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        if (c == '\n') {
            sb.append("\\n");
        } else if (c == '\t') {
            sb.append("\\t");
        } else {
            // The high four bits pick the first digit and the low four the second: 0x7F gives 7
            // and 15, so "\x7f".
            const char escaped[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
            sb.append(std::string_view(escaped, sizeof escaped));
        }
    }
    sb.append(text.substr(plain_from));
}

std::string escape_tprint(std::string_view text) {
    String_Builder sb;
    append_escaped(sb, text);
    return sb.take();
}

// Found by argument-dependent lookup when format_value() meets an Escaped argument.
void format_append(String_Builder &sb, const Escaped &escaped) { append_escaped(sb, escaped.text); }
