// UTF-8 helpers: encoding a code point, finding and decoding the first character of a text.
//
// Text is a byte view, not zero-terminated. A character's length is read from its first byte alone: below 0x80 one
// byte, 0xC0-0xDF two, 0xE0-0xEF three, 0xF0 and above four; a first byte 0x80-0xBF is a continuation byte where a
// character should begin (an assertion, length 0). Decoding does not check the continuation bytes, so overlong forms
// yield their value (C1 81 decodes to U+0041). Encoding follows RFC 3629's ranges; surrogates encode like any value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t UNICODE_MAX_CODE_POINT = 0x10FFFF;

// The UTF-8 form of `unicode`, 1 to 4 bytes; empty (and an assertion) above U+10FFFF.
std::string unicode_to_utf8(uint32_t unicode);
// Appends the UTF-8 form of `unicode` to `out`; appends nothing (and asserts) above U+10FFFF.
void unicode_append_utf8(std::string &out, uint32_t unicode);

// A view of the first character of `str`, pointing into it. Empty `str`: an empty view with a null pointer. A first
// byte 0x80-0xBF: an assertion and a view of length 0. A character cut off by the end of `str` gives a view of the
// bytes that are there, never one past the end.
std::string_view utf8_get_first_character_noalloc(std::string_view str);

// The code point of a character view of 1 to 4 bytes (as utf8_get_first_character_noalloc returns it, of its full
// length); any other length is an assertion and gives 0.
uint32_t utf8_decode_character(std::string_view character);

// Whether `str` is well-formed UTF-8 (RFC 3629): no stray continuation byte, no character cut off, no overlong form,
// no surrogate and nothing past U+10FFFF.
bool utf8_is_valid(std::string_view str);
