// The escape of texts that reach log lines and the console from outside (peers, files): user names, e-mail
// addresses, addresses, tag and project names.
//
// A line feed prints as the two characters "\n", a tab as "\t", and every other byte below 0x20, and 0x7F, as "\x"
// with two lower-case hexadecimal digits ("\x1b"). Every other byte, UTF-8 sequences and the backslash included,
// stays as it is, so escaped text holds no control byte and escaping it again changes nothing. A text therefore
// cannot start a forged line in a log. Stored files and messages keep the exact bytes; only printing escapes.
#pragma once

#include <string>
#include <string_view>

#include "Runtime/Format.h"

// Appends `text` escaped.
void append_escaped(String_Builder &sb, std::string_view text);

// `text` escaped, as a new string.
std::string escape_tprint(std::string_view text);

// A format argument that prints its text escaped: kez_log(level, "Hello %", Escaped{username}).
struct Escaped {
    std::string_view text;
};
void format_append(String_Builder &sb, const Escaped &escaped);
