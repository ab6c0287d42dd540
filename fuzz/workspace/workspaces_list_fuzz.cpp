// workspaces.db as the graphical client loads it (kez_workspaces_load): the header, the lines, their normal form and
// the rewrite.
//
// Input: the file's bytes. Every folder loaded is in normal form (ending in "/", no "\") and listed once, and when
// the load wrote the file back, loading that file again gives the same list without writing it once more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Workspace.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    Kez_App record;
    record.version = KEZ_VERSION;
    record.app_data_path = fuzz::fresh_folder("app");
    app = &record;
    const std::string path = record.app_data_path + "workspaces.db";
    const std::string input(fuzz::as_text(data, size));
    fuzz::write_file(path, input);

    std::vector<std::string> folders;
    kez_workspaces_load(folders);
    for (const std::string &folder : folders) {
        FUZZ_CHECK(folder.ends_with('/') && folder.find('\\') == std::string::npos);
        FUZZ_CHECK(std::count(folders.begin(), folders.end(), folder) == 1);
    }
    const std::string after = kez_read_dv(path, false).buffer;
    if (after != input) {
        std::vector<std::string> again;
        kez_workspaces_load(again);
        FUZZ_CHECK(again == folders);
        FUZZ_CHECK(kez_read_dv(path, false).buffer == after);
    }
    app = nullptr;
    return 0;
}
