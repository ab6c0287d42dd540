// vault.db as the server's start-up loads it (kez_vault_load): the header, the data-version gate, the exact decoding
// of the current layout and of data version 8, the index by user id and the upgrade's rewrite; and the bare decoding
// of the bytes as either body.
//
// Input: the file's bytes. A vault that loads must find each entry by its user id, save, and load back to the same
// vault. One that is refused must leave the vault empty and the file byte for byte as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "File_Journal/Durable_File.h"
#include "Kez_Server.h"
#include "Kez_Vault.h"
#include "fuzz_support.h"

namespace {

bool is_empty(const Kez_Vault &vault) {
    return vault.user_auths.empty() && vault.user_id_to_index.empty() && vault.bot_token == 0;
}

void check_index(Kez_Vault &vault) {
    FUZZ_CHECK(vault.user_id_to_index.size() == vault.user_auths.size());
    for (Kez_User_Auth &auth : vault.user_auths) FUZZ_CHECK(kez_vault_get(vault, auth.user_id) == &auth);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view bytes = fuzz::as_text(data, size);

    for (uint32_t dv : {8u, 9u}) {
        Kez_Vault vault;
        if (kez_vault_decode(bytes, dv, vault)) {
            check_index(vault);
            fuzz::check_decoded(vault);
        } else {
            FUZZ_CHECK(is_empty(vault));
        }
    }

    Kez_Server server;
    server.path = fuzz::fresh_folder("vault");
    const std::string path = server.path + std::string(KEZ_VAULT_FILE_NAME);
    fuzz::write_file(path, bytes);
    if (!kez_vault_load(&server)) {
        FUZZ_CHECK(is_empty(server.vault));
        std::string after;
        FUZZ_CHECK(durable_file::read_whole(path, after, int64_t{1} << 30) == durable_file::Status::OK);
        FUZZ_CHECK(after == bytes);
        return 0;
    }
    check_index(server.vault);
    fuzz::check_decoded(server.vault);
    FUZZ_CHECK(kez_vault_save(&server));
    Kez_Server reloaded;
    reloaded.path = server.path;
    FUZZ_CHECK(kez_vault_load(&reloaded));
    FUZZ_CHECK(fuzz::encoded(reloaded.vault) == fuzz::encoded(server.vault));
    return 0;
}
