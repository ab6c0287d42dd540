// Damaged and forged input to every decoder of stored data. Valid encodings of representative records, written by
// the codecs themselves, are cut short, overwritten and rearranged by a fixed-seed generator and read back; so are
// storage-file headers and the journal's master and pointer files, and the text scanners get arbitrary buffers and
// positions. A decoder may fail and may keep part of what it read, but it must return, without a crash, a sanitizer
// report or memory out of proportion to its input: under the sanitizer build a single allocation above 64 MiB aborts
// the run, and what a decoded value holds is measured. The value is then copied, written again and (older layouts)
// converted, which must hold for anything a decoder can produce. The last tests, and the last case of the journal
// test, hold inputs that once broke a decoder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Dv_Upgrade.h"
#include "dv_test_values.h"
#include "log_capture.h"
#include "test_support.h"

// Read by the address sanitizer at start-up (unused elsewhere): an oversized allocation is reported, not granted.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=0"; }

namespace {

// The journal's folders live on tmpfs when the machine has one: syncs there cost nothing and the code path is the same.
const bool use_memory_file_system = [] {
    struct stat st {};
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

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

// The heap bytes a value holds in its stored strings and arrays, reserved room included.
template <class T>
size_t retained_bytes(const T &t) {
    if constexpr (dv::String<T>) {
        return t.capacity() > std::string().capacity() ? t.capacity() : 0;
    } else if constexpr (dv::Array<T>) {
        size_t total = t.capacity() * sizeof(typename dv::Is_Vector<T>::Element);
        for (const auto &element : t) total += retained_bytes(element);
        return total;
    } else if constexpr (dv::Record<T>) {
        size_t total = 0;
        dv::all_stored_values<T>(t, [&]<class, bool>(const auto &value) {
            total += retained_bytes(value);
            return true;
        });
        return total;
    } else {
        return 0;
    }
}

// A decoded value may hold many times its input (a record in memory is far larger than its shortest encoding, and
// a binary count may size a small array before its elements fail), never more than that.
constexpr size_t RETAINED_PER_INPUT_BYTE = 1024;
constexpr size_t RETAINED_SLACK = size_t{16} << 20;

template <class T>
void expect_bounded(const T &t, size_t input_size) {
    EXPECT_LE(retained_bytes(t), RETAINED_PER_INPUT_BYTE * input_size + RETAINED_SLACK) << dv::type_name<T>();
}

// What any decoded value must allow: measuring, copying, writing again, and converting an older layout.
template <class T>
void use_decoded(T &t) {
    std::vector<uint8_t> pool;
    write_binary(pool, t);
    EXPECT_EQ(static_cast<int64_t>(pool.size()), dv_bytes_needed(t));
    // Tens of thousands of default elements, sized by a binary count before the elements failed, are no new case
    // for the writers, only time.
    if (pool.size() > (64 << 10)) return;
    T copy = dv_copy(t);
    String_Builder sb;
    write_text(sb, copy, "root");
    write_csv(sb, copy);
    if constexpr (requires { convert(std::move(copy)); }) {
        (void)convert(std::move(copy));
    } else if constexpr (requires(Kez_Changelist_Db db) { convert(std::move(copy), db); }) {
        Kez_Changelist_Db db;
        convert(std::move(copy), db);
    }
    dv_free(t);
}

enum class Codec : uint8_t { BINARY, TEXT, TEXT_FORCE_CSV, CSV };

// Decodes `input` into a fresh T with the codec, checks and uses the result, and returns the bytes it held.
template <class T, Codec C>
size_t decode_and_use(std::string_view input) {
    T t{};
    int64_t offset = 0;
    if constexpr (C == Codec::BINARY)
        read_binary(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(input.data()), input.size()), offset, t);
    else if constexpr (C == Codec::TEXT) read_text(input, offset, t);
    else if constexpr (C == Codec::TEXT_FORCE_CSV) read_text<true>(input, offset, t);
    else read_csv(input, offset, t);
    EXPECT_LE(offset, static_cast<int64_t>(input.size())) << "a decoder passed the end of its input";
    const size_t retained = retained_bytes(t);
    expect_bounded(t, input.size());
    use_decoded(t);
    return retained;
}

// The filled value, and for a record with a union one value per enumerator of its tag, that variant filled.
template <class T>
std::vector<T> seed_values() {
    std::vector<T> values;  // moved in: a record may hold members that are not copied (a workspace's file table)
    values.push_back(dv_filled_value<T>());
    if constexpr (dv::Record<T>) {
        dv::for_each_member<T>([&]<class M>() {
            if constexpr (dv::is_stored<T, M>() && dv::Union_Body<typename M::Type>) {
                using Tag_Member = dv::Union_Tag_Member<T, M>;
                for (const auto &entry : dv::enum_entries<typename Tag_Member::Type>()) {
                    T value = dv_filled_value<T>();
                    Tag_Member::get(value) = entry.value;
                    Dv_Filler filler{100};
                    dv::visit_variant<T, M>(value, true, [&]<class V>() {
                        filler.fill(V::get(M::get(value)));
                        return true;
                    });
                    values.push_back(std::move(value));
                }
            }
        });
    }
    return values;
}

template <bool Force_Csv, class T>
std::string text_of(const T &t) {
    String_Builder sb;
    write_text<Force_Csv>(sb, t, "root");
    return sb.take();
}

template <class T>
std::string csv_of(const T &t) {
    String_Builder sb;
    write_csv(sb, t);
    return sb.take();
}

template <class T>
class Damaged_Record : public ::testing::Test {};

// Current records of every shape (unions, nested arrays, strings, blocks, CSV members) and the older layouts.
using Damaged_Record_Types = ::testing::Types<
    Kez_Admin_Action, Kez_Admin_Log, Kez_Workspace, Kez_Workspace_Changelist_Save, Kez_Workspace_File_Db_Fs_Data,
    Kez_Changelist, Kez_Changelist_Revision, Kez_Changelist_Db, Kez_Changelist_Manifest, Kez_Asset_Db, Kez_Asset,
    std::vector<Kez_Lock>, Kez_Firewall, Kez_Vault, Kez_User_Data, Kez_Project_Data, Kez_Branch_Info, Kez_Tag_Db,
    Kez_Server_Config, Kez_App_Preferences, Kez_Login_Db, Journal, Kez_Admin_Action__dv8, Kez_Changelist__dv7,
    Kez_Changelist__dv8, Kez_Changelist_Revision__dv7, Kez_Changelist_Db__dv8, Kez_Firewall__dv8,
    Kez_User_Data__dv8, Kez_Project_Data__dv8>;
TYPED_TEST_SUITE(Damaged_Record, Damaged_Record_Types);

TYPED_TEST(Damaged_Record, EveryDecoderReturns) {
    using T = TypeParam;
    Log_Capture log;
    const std::vector<T> seeds = seed_values<T>();
    uint64_t seed = 1;
    for (const T &value : seeds) {
        const Effort &effort = &value == &seeds.front() ? FULL_EFFORT : VARIANT_EFFORT;
        decode_damaged_bytes(dv_encode(value), seed++, effort, decode_and_use<T, Codec::BINARY>);
        decode_damaged_text(text_of<false>(value), seed++, effort, decode_and_use<T, Codec::TEXT>);
        decode_damaged_text(text_of<true>(value), seed++, effort, decode_and_use<T, Codec::TEXT_FORCE_CSV>);
        decode_damaged_text(csv_of(value), seed++, effort, decode_and_use<T, Codec::CSV>);
    }
}

// The scanners take any buffer and any position: they never move a position past the end of the buffer.
TEST(Damaged_Input, ScannersTakeAnyBufferAndPosition) {
    Log_Capture log;
    Prng prng{77};
    static constexpr std::string_view alphabet = " =\n\r\t:-_0123456789.e+x";
    for (int round = 0; round < 3000; ++round) {
        std::string text(prng.below(40), ' ');
        for (char &c : text) c = alphabet[prng.below(alphabet.size())];
        const Exact_Input input(text);
        const std::string_view buffer = input.text();
        const int64_t size = static_cast<int64_t>(buffer.size());
        int64_t at = static_cast<int64_t>(prng.below(buffer.size() + 7)) - 3;
        Csv_Input csv{buffer, static_cast<int64_t>(prng.below(buffer.size() + 7)) - 3};
        for (int step = 0; step < 8; ++step) {
            const int64_t before = at;
            const int64_t count = static_cast<int64_t>(prng.below(50)) - 5;
            int64_t i = 0;
            uint64_t u = 0;
            int8_t s8 = 0;
            bool b = false;
            float f = 0;
            double d = 0;
            S128 s128;
            U128 u128;
            Kez_Admin_Action_Type e{};
            std::string s;
            std::string_view v;
            switch (prng.below(16)) {
                case 0: get_line_indentation(consume_line(buffer, at).line); break;
                case 1: consume_property_name(buffer, at); break;
                case 2: consume_value_text(buffer, at); break;
                case 3: get_property_int(buffer, at, i); break;
                case 4: get_property_int(buffer, at, u) && get_property_int(buffer, at, s8); break;
                case 5: get_property_enum(buffer, at, e); break;
                case 6: get_property_bool(buffer, at, b); break;
                case 7: get_property_float(buffer, at, f) && get_property_float(buffer, at, d); break;
                case 8: get_property_int128(buffer, at, s128) && get_property_int128(buffer, at, u128); break;
                case 9: get_property_string(buffer, at, s); break;
                case 10: consume_bytes_property(buffer, at, count); break;
                case 11: csv_consume_next(buffer, at); break;
                case 12: csv_consume_next(csv, at); break;
                case 13: csv_consume_bytes(csv, at, count, v); break;
                case 14: read_line_no_alloc(buffer, at); break;
                default: at = static_cast<int64_t>(prng.below(buffer.size() + 7)) - 3; continue;
            }
            EXPECT_LE(at, std::max(before, size)) << "\"" << text << "\" from " << before;
        }
    }
}

// Storage-file headers: any prefix, any bytes and any position give a header or "no header", and a file that
// exists is read whatever it holds.
TEST(Damaged_Input, StorageHeaders) {
    Log_Capture log;
    const std::string valid[] = {write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY),
                                 write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::TEXT) + "root\n"};
    uint64_t seed = 40;
    for (const std::string &header : valid) {
        decode_damaged_text(header, seed++, FULL_EFFORT, [](std::string_view input) {
            for (int64_t start : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, INT64_MAX - 3}) {
                int64_t offset = start;
                const Dv_Header parsed = read_dv(input, offset);
                if (parsed.dv == 0) EXPECT_EQ(offset, start);
                else EXPECT_LE(offset, static_cast<int64_t>(input.size()));
            }
        });
    }
    Temp_Dir dir;
    const std::string path = dir.path() + "file.db";
    for (const std::string &content : {std::string(), std::string("dv"), std::string("dvb\x09", 4),
                                       std::string("dv = 99999999999999999999\n"), std::string("\0\0\0\0\0\0\0", 7)}) {
        write_file(path, content);
        const Dv_File file = kez_read_dv(path, false);
        EXPECT_TRUE(file.success);
        EXPECT_EQ(file.buffer, content);
    }
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a folder where the file should be
    EXPECT_FALSE(kez_read_dv(path, true).success);
}

// A journal folder whose master or pointer file is damaged loads or fails cleanly, and a journal that loaded goes
// on giving out temporary names.
TEST(Damaged_Input, JournalLoad) {
    Log_Capture log;
    Temp_Dir dir;
    const std::string folder = dir.path();
    Journal valid;
    valid.dv = KEZ_DATA_VERSION;
    valid.transactions.resize(2);
    valid.transactions[0].file_moves = {{folder + "a", folder + "a_1.temp"}, {"", folder + "b_2.temp"}};
    valid.transactions[1].file_moves = {{folder + "c", folder + "c_3.temp"}};
    String_Builder sb;
    write_dv(sb, KEZ_DATA_VERSION, Dv_Type::TEXT);
    write_text(sb, valid, "journal", 0);
    const std::string master = sb.take();

    auto load = [&](std::string_view pointer, std::string_view alpha) {
        write_file(folder + "journal.current", std::string(pointer));
        write_file(folder + "journal.alpha", std::string(alpha));
        Journal journal;
        if (journal_load(journal, folder, KEZ_DATA_VERSION).success) {
            EXPECT_FALSE(journal_get_temp_path_tprint(journal, folder + "a").empty());
        }
    };
    decode_damaged_text(master, 50, {60, 0, 12, 60}, [&](std::string_view text) { load("alpha", text); });
    for (const std::string &pointer : {std::string(), std::string("alph"), std::string("alpha\n"),
                                       std::string("ALPHA"), std::string("alpha\0", 6), std::string(5000, 'a')})
        load(pointer, master);

    // A temporary-file number the counter could not go on from: the next name given out overflowed it.
    load("alpha", "dv = 9\njournal\n transactions = 1\n  file_moves = 1\n   to = " + std::to_string(folder.size() + 1) +
                      ":" + folder + "a\n   from = " + std::to_string(folder.size() + 26) + ":" + folder +
                      "a_9223372036854775807.temp\n  -\n -\n");
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Journal master " + folder + "journal.alpha holds a move that the journal "
                                              "never made: " + folder + "a_9223372036854775807.temp to " + folder + "a"));
}

// ---------------------------------------------------------------------------------------------------------------
// Inputs that once broke a decoder.

std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Damaged_Input, FormerFaults) {
    struct Case {
        const char *what;
        size_t (*decode)(std::string_view);
        std::string input;
    };
    const Case cases[] = {
        // A text array was reserved at its announced count, up to one element per byte left: 130 KB of text then
        // asked for 92 MB of admin actions at once.
        {"text array count beyond its elements", decode_and_use<Kez_Admin_Log, Codec::TEXT>,
         "log\n actions = 1000000000\n" + std::string(131072, '\n')},
        // ...and every nested array kept that room although it read nothing: 50 KB of short admin actions held
        // 1.8 GB of build flags.
        {"nested text arrays with forged counts", decode_and_use<Kez_Admin_Log, Codec::TEXT>,
         "log\n actions = 1000\n" + repeated("  type = 3\n  data\n   build_flags = 1000000000\n -\n", 1000)},
        // A CSV array was sized to its count before its elements were read: one short line claimed 90 MB.
        {"CSV array count beyond its elements", decode_and_use<Kez_Admin_Log, Codec::CSV>,
         "130000:" + std::string(260000, '0')},
    };
    Log_Capture log;
    for (const Case &c : cases) {
        const Exact_Input input(c.input);
        EXPECT_LE(c.decode(input.text()), size_t{4} << 20) << c.what;
    }
}

TEST(Damaged_Input, FormerFaultsAtTheEdgesOfABuffer) {
    const Exact_Input input("3:abc");
    const std::string_view buffer = input.text();
    {  // A bytes property at a position before the buffer: its substring threw.
        int64_t at = -2;
        EXPECT_EQ(consume_bytes_property(buffer, at, 3), "");
        EXPECT_EQ(at, 5);
    }
    {  // CSV bytes on a line said to end past the buffer: the test for a ':' after them read the byte beyond it.
        Csv_Input in{buffer, 9};
        int64_t at = 2;
        std::string_view bytes;
        EXPECT_TRUE(csv_consume_bytes(in, at, 3, bytes));
        EXPECT_EQ(bytes, "abc");
        EXPECT_EQ(at, 5);
    }
    {  // A header looked for at the largest position: the position plus 3 overflowed.
        int64_t at = INT64_MAX;
        EXPECT_EQ(read_dv(buffer, at).dv, 0u);
        EXPECT_EQ(at, INT64_MAX);
    }
}

} // namespace
