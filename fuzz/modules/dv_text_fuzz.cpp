// The text decoders (read_text, its form with every array as CSV lines, and read_csv) on every root of a text
// storage file, the journal's master and the older layouts still read.
//
// Input: one byte choosing the type, one choosing the reader, then the text. Whatever decodes, also in part, must
// pass fuzz::check_decoded and convert (older layouts); and written back in the same text form, it must read back
// whole into a value that writes the same text again: one trip through the text may normalise (a float is written
// with six decimals), a second changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "File_Journal/File_Journal.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Firewall.h"
#include "Kez_Preferences.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_Tag.h"
#include "Kez_User.h"
#include "Kez_Workspace.h"
#include "fuzz_support.h"

namespace {

enum class Reader : uint8_t { TEXT = 0, TEXT_FORCE_CSV = 1, CSV = 2 };

template <class T>
bool read_as(Reader reader, std::string_view text, int64_t &offset, T &t) {
    switch (reader) {
        case Reader::TEXT: return read_text(text, offset, t);
        case Reader::TEXT_FORCE_CSV: return read_text<true>(text, offset, t);
        case Reader::CSV: break;
    }
    return read_csv(text, offset, t);
}

template <class T>
std::string write_as(Reader reader, const T &t) {
    String_Builder sb;
    switch (reader) {
        case Reader::TEXT: write_text(sb, t, "root"); break;
        case Reader::TEXT_FORCE_CSV: write_text<true>(sb, t, "root"); break;
        case Reader::CSV: write_csv(sb, t); break;
    }
    return sb.take();
}

template <class T>
void decode(Reader reader, std::string_view text) {
    T t{};
    int64_t offset = 0;
    read_as(reader, text, offset, t);
    FUZZ_CHECK(offset >= 0 && offset <= static_cast<int64_t>(text.size()));
    fuzz::check_decoded(t);

    const std::string once = write_as(reader, t);
    T first{};
    int64_t at = 0;
    FUZZ_CHECK(read_as(reader, once, at, first));
    FUZZ_CHECK(at == static_cast<int64_t>(once.size()));
    const std::string twice = write_as(reader, first);
    T second{};
    at = 0;
    FUZZ_CHECK(read_as(reader, twice, at, second));
    FUZZ_CHECK(write_as(reader, second) == twice);
    FUZZ_CHECK(fuzz::encoded(second) == fuzz::encoded(first));

    if constexpr (requires { convert(std::move(t)); }) {
        (void)convert(std::move(t));
    } else if constexpr (dv::Array<T>) {
        for (auto &element : t)
            if constexpr (requires { convert(std::move(element)); }) (void)convert(std::move(element));
    }
}

using Decode = void (*)(Reader, std::string_view);
constexpr Decode DECODERS[] = {
    decode<Kez_Server_Config>,
    decode<std::vector<Kez_User_Data>>,
    decode<Kez_Firewall>,
    decode<std::vector<Kez_Project_Data>>,
    decode<Kez_Asset_Path_Db>,
    decode<std::vector<Kez_Branch_Data>>,
    decode<Kez_Tag_Db>,
    decode<std::vector<Kez_Manifest_Db_Entry>>,
    decode<Kez_Branch_Info>,
    decode<Kez_Asset_Db>,
    decode<std::vector<Kez_Asset>>,
    decode<std::vector<Kez_Workspace_Changelist_Save>>,
    decode<Kez_Changelist>,
    decode<Kez_Changelist_Revision>,
    decode<Kez_Workspace>,
    decode<Kez_App_Preferences>,
    decode<Journal>,
    decode<Kez_Changelist__dv7>,
    decode<Kez_Changelist__dv8>,
    decode<Kez_Branch_Info__dv8>,
    decode<std::vector<Kez_Project_Data__dv8>>,
    decode<std::vector<Kez_User_Data__dv8>>,
    decode<Kez_Firewall__dv8>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    fuzz::Input_Scope scope;
    const auto reader = static_cast<Reader>(data[1] % 3);
    DECODERS[data[0] % std::size(DECODERS)](reader, fuzz::as_text(data + 2, size - 2));
    return 0;
}
