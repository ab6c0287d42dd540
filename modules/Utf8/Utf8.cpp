// UTF-8 encoding and decoding; see Utf8.h for the rules.
#include "Utf8/Utf8.h"

#include "Debug_Helper/Debug_Helper.h"

// The lead byte carries the length mark and the top bits, and each following byte carries six
// more. U+00E9 gives 0xC0 + 3 and 0x80 + 0x29, the bytes C3 A9.
void unicode_append_utf8(std::string &out, uint32_t u) {
    if (u <= 0x7F) {
        out.push_back(static_cast<char>(u));
    } else if (u <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 + (u >> 6)));
        out.push_back(static_cast<char>(0x80 + (u & 0x3F)));
    } else if (u <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 + (u >> 12)));
        out.push_back(static_cast<char>(0x80 + ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + (u & 0x3F)));
    } else if (u <= UNICODE_MAX_CODE_POINT) {
        out.push_back(static_cast<char>(0xF0 + (u >> 18)));
        out.push_back(static_cast<char>(0x80 + ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + (u & 0x3F)));
    } else {
        assert_and_break(false, "Code point % is above U+10FFFF and has no UTF-8 form", u);
    }
}

std::string unicode_to_utf8(uint32_t unicode) {
    std::string out;
    unicode_append_utf8(out, unicode);
    return out;
}

std::string_view utf8_get_first_character_noalloc(std::string_view str) {
    if (str.empty()) return {};
    const auto first = static_cast<uint8_t>(str[0]);
    // Stays 4 for every first byte from 0xF0 up, including 0xF8-0xFF, which no valid text
    // contains.
    size_t length = 4;
    if (first < 0x80) {
        length = 1;
    } else if (first < 0xC0) {
        assert_and_break(false, "Byte % is a continuation byte where a UTF-8 character should begin", first);
        length = 0;
    } else if (first < 0xE0) {
        length = 2;
    } else if (first < 0xF0) {
        length = 3;
    }
    // `substr` shortens the length to what is left, which is how a cut-off character yields just
    // its remaining bytes.
    return str.substr(0, length);
}

uint32_t utf8_decode_character(std::string_view c) {
    // The step through uint8_t matters: where char is signed, a byte such as 0xE2 would otherwise
    // widen to a huge value.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(c[i])); };
    switch (c.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) + (b(1) & 0x3F);
    // The masks strip the length marks before the parts are joined: E2 82 AC gives 0x2000 + 0x80 +
    // 0x2C, which is U+20AC.
    case 3: return ((b(0) & 0x0F) << 12) + ((b(1) & 0x3F) << 6) + (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) + ((b(1) & 0x3F) << 12) + ((b(2) & 0x3F) << 6) + (b(3) & 0x3F);
    default:
        assert_and_break(false, "A UTF-8 character of % bytes cannot be decoded", c.size());
        return 0;
    }
}

bool utf8_is_valid(std::string_view str) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(str.data());
    const size_t size = str.size();
    size_t i = 0;
    while (i < size) {
        const uint8_t first = bytes[i];
        if (first < 0x80) {
            i++;
            continue;
        }
        // The accepted range of the second byte narrows for the first bytes that could start an overlong form, a
        // surrogate or a code point past U+10FFFF (RFC 3629, table 3-7 of the Unicode standard).
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;
        // C0 and C1 are left out because they could only encode values below 0x80. They end in the
        // final branch with stray continuation bytes and F5-FF.
        if (first >= 0xC2 && first <= 0xDF) {
            length = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            length = 3;
            // E0 followed by less than A0 would encode a value below U+0800, which fits two bytes.
            // ED followed by A0 or more would be a surrogate, from U+D800.
            if (first == 0xE0) low = 0xA0;
            if (first == 0xED) high = 0x9F;
        } else if (first >= 0xF0 && first <= 0xF4) {
            length = 4;
            // F0 needs at least 90 to reach U+10000, and F4 8F BF BF is exactly U+10FFFF, so 90
            // after F4 would be too high.
            if (first == 0xF0) low = 0x90;
            if (first == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must precede the reads below, which rely on the whole character being there. The
        // subtraction can't wrap because `i` is less than `size`.
        if (size - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k < length; k++)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}
