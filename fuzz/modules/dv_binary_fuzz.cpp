// The binary decoder (read_binary) on every root of a binary storage file, and on the older layouts still read.
//
// Input: one byte choosing the type, then the bytes to decode (a body as it follows the 7-byte header). Whatever
// decodes, also in part, must pass fuzz::check_decoded; older layouts must also convert.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Changelist.h"
#include "Kez_Conflict.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Lock.h"
#include "Kez_Login.h"
#include "Kez_Merge.h"
#include "Kez_User.h"
#include "Kez_Workspace_File.h"
#include "fuzz_support.h"

namespace {

template <class T>
void decode(std::span<const uint8_t> bytes) {
    T t{};
    int64_t offset = 0;
    read_binary(bytes, offset, t);
    FUZZ_CHECK(offset >= 0 && offset <= static_cast<int64_t>(bytes.size()));
    fuzz::check_decoded(t);
    if constexpr (requires { convert(std::move(t)); }) {
        (void)convert(std::move(t));
    } else if constexpr (requires(Kez_Changelist_Db db) { convert(std::move(t), db); }) {
        Kez_Changelist_Db db;
        convert(std::move(t), db);
        fuzz::check_decoded(db);
    }
}

using Decode = void (*)(std::span<const uint8_t>);
constexpr Decode DECODERS[] = {
    decode<Kez_Admin_Log>,
    decode<Kez_Changelist_Db>,
    decode<Kez_Changelist_Manifest>,
    decode<Kez_Login_Db>,
    decode<Kez_Vault>,
    decode<std::vector<Kez_Lock>>,
    decode<std::vector<Kez_Conflict>>,
    decode<std::vector<Kez_Merge_Entry>>,
    decode<std::vector<Kez_Workspace_File_Db_Fs_Data>>,
    decode<Kez_Admin_Action__dv8>,
    decode<Kez_Changelist_Db__dv8>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    fuzz::Input_Scope scope;
    DECODERS[data[0] % std::size(DECODERS)](std::span<const uint8_t>(data + 1, size - 1));
    return 0;
}
