// Damage for the decoder tests: valid encodings cut short, overwritten with forged counts, their lines of text
// damaged in every way, and a few random edits from a fixed-seed generator. Each damaged form is handed to a
// decode(std::string_view) callback as an exact heap copy, so a read past its end is a sanitizer report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// splitmix64: the same sequence on every platform, unlike the standard distributions.
struct Prng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly the input's size: a read one byte past its end is a sanitizer report (a std::string would
// hide it behind its terminating NUL or its inline buffer).
class Exact_Input {
public:
    explicit Exact_Input(std::string_view input) : bytes_(input.begin(), input.end()) {}
    std::string_view text() const { return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()}; }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

std::string_view as_text(const Bytes &bytes) { return {reinterpret_cast<const char *>(bytes.data()), bytes.size()}; }

// How much damage one valid input receives; records with a union come in one input per variant, each damaged less.
struct Effort {
    size_t cuts;     // lengths to cut at (every length when the input is no longer)
    size_t windows;  // 8-byte windows overwritten with every forged count
    size_t lines;    // lines of text damaged in every way
    size_t random;   // inputs with a few random edits
};
constexpr Effort FULL_EFFORT{48, 24, 10, 48};
constexpr Effort VARIANT_EFFORT{8, 4, 2, 8};

// Counts and lengths a forged file could hold.
constexpr int64_t FORGED_COUNTS[] = {INT64_MAX, INT64_MIN, -1, int64_t{1} << 40, 0x7FFFFFFF, 1000003};

// Positions to damage: all of [0, n) when n <= wanted, else `wanted` of them spread evenly.
std::vector<size_t> spread(size_t n, size_t wanted) {
    std::vector<size_t> at;
    const size_t step = n <= wanted ? 1 : n / wanted;
    for (size_t i = 0; i < n; i += step) at.push_back(i);
    return at;
}

// Calls decode(std::string_view) with damaged forms of the binary encoding `valid`.
template <class Decode>
void decode_damaged_bytes(const Bytes &valid, uint64_t seed, const Effort &effort, Decode &&decode) {
    auto run = [&](const Bytes &bytes) { decode(Exact_Input(as_text(bytes)).text()); };
    for (size_t n : spread(valid.size(), effort.cuts)) run(Bytes(valid.begin(), valid.begin() + n));
    if (valid.size() >= 8) {
        for (size_t at : spread(valid.size() - 7, effort.windows)) {
            for (int64_t count : FORGED_COUNTS) {
                Bytes bytes = valid;
                std::memcpy(bytes.data() + at, &count, 8);
                run(bytes);
            }
        }
    }
    Prng prng{seed};
    for (size_t i = 0; i < effort.random; ++i) {
        Bytes bytes = valid;
        for (size_t edits = 1 + prng.below(4); edits-- > 0;) {
            const size_t at = prng.below(bytes.size() + 1);
            const uint8_t value = static_cast<uint8_t>(prng.next());
            const bool inside = at < bytes.size();
            switch (prng.below(5)) {
                case 0: if (inside) bytes[at] = value; break;
                case 1: if (inside) bytes[at] ^= static_cast<uint8_t>(1u << (value % 8)); break;
                case 2: if (inside) bytes[at] = value % 2 ? 0xFF : 0x80; break;
                case 3: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), value); break;
                default: if (inside) bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at)); break;
            }
        }
        run(bytes);
    }
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
        const size_t lf = text.find('\n', begin);
        const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.emplace_back(text.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

// Values a damaged or forged line could hold after its " = ".
constexpr std::string_view FORGED_VALUES[] = {
    "", "x", "-1", "-9223372036854775808", "9223372036854775807", "18446744073709551615", "99999999999999999999999",
    "5:", "-5:abc", "100000000:abc", "3:a\nb", "1e99999", "nan", "1_", ":::", "0:"};

// Every way one line of property text is damaged here (`line` keeps its line feed).
std::vector<std::string> damaged_lines(const std::string &line) {
    const std::string body = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    const size_t indent = std::min(body.find_first_not_of(' '), body.size());
    const std::string rest = body.substr(indent);
    std::vector<std::string> out = {
        "",                                                       // deleted
        line + line,                                              // duplicated
        body + "\r\n",                                            // CR LF
        body + "\r\r\n",                                          // a stray CR
        std::string(indent, '\t') + rest + "\n",                  // tabs for spaces
        std::string(indent + 300, ' ') + rest + "\n",             // far too deep
        std::string(indent + 1, ' ') + rest + "\n",               // one level deeper
        std::string(indent ? indent - 1 : 0, ' ') + rest + "\n",  // one level shallower
        body,                                                     // no line end
        line + std::string(indent, ' ') + "-\n",                  // a separator after it
        line + std::string(indent, ' ') + "unknown = 1\n" + std::string(indent + 1, ' ') + "deeper\n",
    };
    const size_t equals = body.find(" = ");
    if (equals == std::string::npos) {
        out.push_back(body + " = 7\n");  // a value on a name line
        return out;
    }
    out.push_back(body.substr(0, equals) + body.substr(equals + 3) + "\n");  // no " = "
    out.push_back(body.substr(0, equals) + "=" + body.substr(equals + 3) + "\n");
    for (std::string_view value : FORGED_VALUES) out.push_back(body.substr(0, equals + 3) + std::string(value) + "\n");
    return out;
}

// Calls decode(std::string_view) with damaged forms of the text `valid` (property text or CSV).
template <class Decode>
void decode_damaged_text(std::string_view valid, uint64_t seed, const Effort &effort, Decode &&decode) {
    auto run = [&](std::string_view text) { decode(Exact_Input(text).text()); };
    for (size_t n : spread(valid.size(), effort.cuts)) run(valid.substr(0, n));
    const std::vector<std::string> lines = split_lines(valid);
    for (size_t at : spread(lines.size(), effort.lines)) {
        for (const std::string &damaged : damaged_lines(lines[at])) {
            std::string text;
            for (size_t i = 0; i < lines.size(); ++i) text += i == at ? damaged : lines[i];
            run(text);
        }
    }
    Prng prng{seed};
    static constexpr std::string_view alphabet = " =\n\r\t:-_0123456789x";
    for (size_t i = 0; i < effort.random; ++i) {
        std::string text(valid);
        for (size_t edits = 1 + prng.below(4); edits-- > 0;) {
            const size_t at = prng.below(text.size() + 1);
            const char c = alphabet[prng.below(alphabet.size())];
            const bool inside = at < text.size();
            switch (prng.below(4)) {
                case 0: if (inside) text[at] = c; break;
                case 1: text.insert(at, 1, c); break;
                case 2: if (inside) text.erase(at, 1 + prng.below(8)); break;
                default: if (inside) text[at] = static_cast<char>(prng.next()); break;
            }
        }
        run(text);
    }
}
