// Damaged and forged input to every record decoder of stored data. Valid encodings of representative records,
// written by the codecs themselves, are cut short, overwritten and rearranged by a fixed-seed generator and read back
// in every form (binary, property text, CSV). A decoder may fail and may keep part of what it read, but it must
// return, without a crash, a sanitizer report or memory out of proportion to its input: under the sanitizer build a
// single allocation above 64 MiB aborts the run, and what a decoded value holds is measured. The value is then
// copied, written again and (older layouts) converted, which must hold for anything a decoder can produce. The last
// test holds inputs that once broke a decoder. Headers, the journal's files and the scanners: damaged_input_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Dv_Upgrade.h"
#include "damage_support.h"
#include "dv_test_values.h"
#include "log_capture.h"

// Read by the address sanitizer at start-up (unused elsewhere): an oversized allocation is reported, not granted.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=0"; }

namespace {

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

} // namespace
