// preferences.ini as the application loads it at start (kez_app_load_preferences): the header, the data-version
// gate, the text of Kez_App_Preferences, and the save of a missing, unreadable or older file.
//
// Input: the file's bytes. When the load goes on (anything but a file too old to upgrade), the folder holds a current
// file afterwards, which loads again to the same preferences (in their text form) without being written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "fuzz_support.h"

namespace {

bool no_program_exists(std::string_view) { return false; }

std::string preferences_text(const Kez_App_Preferences &preferences) {
    String_Builder sb;
    write_text(sb, preferences, "preferences");
    return sb.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    Kez_App record;
    record.version = KEZ_VERSION;
    record.app_data_path = fuzz::fresh_folder("app");
    app = &record;
    const std::string path = record.app_data_path + std::string(KEZ_PREFERENCES_FILE_NAME);
    fuzz::write_file(path, fuzz::as_text(data, size));

    if (kez_app_load_preferences(&record, "Kez-Vcs", no_program_exists)) {
        fuzz::check_decoded(record.preferences);
        const Dv_File saved = kez_read_dv(path, false);
        FUZZ_CHECK(saved.success && saved.dv >= KEZ_DATA_VERSION);
        Kez_App reloaded;
        reloaded.version = KEZ_VERSION;
        reloaded.app_data_path = record.app_data_path;
        app = &reloaded;
        FUZZ_CHECK(kez_app_load_preferences(&reloaded, "Kez-Vcs", no_program_exists));
        FUZZ_CHECK(kez_read_dv(path, false).buffer == saved.buffer);
        FUZZ_CHECK(preferences_text(reloaded.preferences) == preferences_text(record.preferences));
    }
    app = nullptr;
    return 0;
}
