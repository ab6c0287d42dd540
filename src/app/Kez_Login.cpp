// The saved logins of a command-line run: kez_login.db and the operations on the store (see Kez_App_Data.h).
//
// Entries hold login tokens: nothing here logs or prints an entry, and the file and its temporary file are created
// readable and writable by their owner only.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_App_Data.h"
#include "Kez_File_System.h"
#include "Runtime/Log.h"

namespace {

bool has_key(const Kez_Login &login, std::string_view host, std::string_view port, std::string_view email) {
    return login.host == host && login.port == port && login.email == email;
}

// The index of the first entry with the key, or -1.
int64_t find_login(const Kez_Login_Db &db, std::string_view host, std::string_view port, std::string_view email) {
    for (size_t i = 0; i < db.logins.size(); i++) {
        if (has_key(db.logins[i], host, port, email)) return static_cast<int64_t>(i);
    }
    return -1;
}

} // namespace

void kez_app_load_login_db(Kez_App *the_app) {
    std::string path = kez_app_data_path_talloc(KEZ_LOGIN_DB_FILE_NAME);
    // A save would narrow the file, but a load without a save must not leave the tokens readable by others.
    kez_narrow_to_owner(path);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true, KEZ_APP_FILE_READ_LIMIT);
    if (!file.success) return;
    // An emptied file is damage, not an older one: it is left for the next save to replace.
    if (!kez_dv_header_is_valid(file, path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);
        return;
    }

    if (file.dv < KEZ_DATA_VERSION) {
        // No reader of the older forms exists: the logins are given up and the user logs in with a password again.
        kez_log_file_upgrade(path, file.dv);
        kez_app_save_login_db(the_app);
        return;
    }
    if (file.buffer.empty()) return;

    // Whole or nothing: a login kept from a damaged file could hold another server's key.
    Kez_Login_Db db;
    if (!kez_read_dv_binary_whole(file, path, db)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);
        return;
    }
    the_app->login_db = std::move(db);
}

bool kez_app_save_login_db(Kez_App *the_app) {
    std::string path = kez_app_data_path_talloc(KEZ_LOGIN_DB_FILE_NAME);
    return kez_write_dv(path, the_app->login_db, KEZ_FILE_MODE_SECRET);
}

Kez_Login *kez_app_get_login(Kez_App *the_app, std::string_view host, std::string_view port, std::string_view email) {
    int64_t index = find_login(the_app->login_db, host, port, email);
    return index < 0 ? nullptr : &the_app->login_db.logins[static_cast<size_t>(index)];
}

bool kez_app_add_login(Kez_App *the_app, const Kez_Login &login) {
    if (Kez_Login *stored = kez_app_get_login(the_app, login.host, login.port, login.email)) {
        if (stored->token_hash == login.token_hash) return false;
        stored->token_hash = login.token_hash;
        return true;
    }
    the_app->login_db.logins.push_back(login);
    return true;
}

void kez_app_forget_login(Kez_App *the_app, std::string_view host, std::string_view port, std::string_view email) {
    std::vector<Kez_Login> &logins = the_app->login_db.logins;
    int64_t index = find_login(the_app->login_db, host, port, email);
    if (index < 0) return;
    size_t at = static_cast<size_t>(index);
    if (at + 1 != logins.size()) logins[at] = std::move(logins.back());
    logins.pop_back();
}

void kez_app_forget_logins(Kez_App *the_app) { std::vector<Kez_Login>().swap(the_app->login_db.logins); }
