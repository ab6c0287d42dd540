// kez_login.db as the application loads it at start (kez_app_load_login_db): the binary header, the data-version
// gate and the binary form of Kez_Login_Db.
//
// Input: the file's bytes. Whatever the load keeps must save, and the saved file must load back to the same logins.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    Kez_App record;
    record.app_data_path = fuzz::fresh_folder("app");
    app = &record;
    fuzz::write_file(record.app_data_path + std::string(KEZ_LOGIN_DB_FILE_NAME), fuzz::as_text(data, size));

    kez_app_load_login_db(&record);
    fuzz::check_decoded(record.login_db);
    FUZZ_CHECK(kez_app_save_login_db(&record));
    Kez_App reloaded;
    reloaded.app_data_path = record.app_data_path;
    app = &reloaded;
    kez_app_load_login_db(&reloaded);
    FUZZ_CHECK(reloaded.login_db.logins == record.login_db.logins);
    app = nullptr;
    return 0;
}
