// The loaders of the admin log and the user database on arbitrary file contents: the current admin_log.db (as it is,
// and through both upgrade paths), the indexed log of versions before 1.1.0 (open, load, decode), and user.db on a
// client and on a server. Each input is written as the file into a private folder and read the way start-up reads
// it. Nothing may crash, trip a sanitizer or allocate out of proportion to the input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Admin_Log.h"
#include "Kez_User.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

const std::string &folder() {
    static const std::string path = [] {
        debug_set_attach_wait(false);
        context.logger = [](std::string_view, void *, Log_Info) {};
        context.assertion_failed = [](std::string_view, int, int, std::string_view) { return false; };
        const char *shm = "/dev/shm";
        std::string base = access(shm, W_OK) == 0 ? shm : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/kez_fuzz_XXXXXX";
        return std::string(mkdtemp(pattern.data())) + "/";
    }();
    return path;
}

void put(std::string_view name, std::string_view bytes) {
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    durable_file::write_new(folder() + std::string(name), bytes, KEZ_FILE_MODE_DEFAULT);
}

void load_admin_log(std::string_view bytes, bool pre_1_0, bool from_1_0_x) {
    put(KEZ_ADMIN_LOG_FILE_NAME, bytes);
    HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = pre_1_0;
    HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = from_1_0_x;
    Kez_Admin_Log log;
    if (kez_admin_log_load(log, folder())) kez_admin_log_print(log);
    HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = false;
    HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = false;
}

void load_indexed_log(std::string_view bytes) {
    put(KEZ_ADMIN_LOG_FILE_NAME, bytes);
    Kez_Admin_Log_OLD log;
    std::vector<Kez_Admin_Action> actions;
    if (kez_admin_log_open_old(log, folder()) && kez_admin_log_load_action_bytes_old(log) &&
        kez_admin_log_create_actions_from_bytes_old(log, actions)) {
        kez_admin_log_fix_user_roles(actions);
        if (!actions.empty()) kez_admin_log_write_old(log, {actions.back()});
    }
    kez_admin_log_close_old(log);
}

void load_user_db(std::string_view bytes) {
    for (bool server : {false, true}) {
        put(KEZ_USER_DB_FILE_NAME, bytes);
        Kez_Admin_Log admin_log;
        admin_log.file_path = folder() + std::string(KEZ_ADMIN_LOG_FILE_NAME);
        Kez_User_Db db;
        kez_user_db_init(db);
        if (kez_user_db_load(db, folder(), server ? &admin_log : nullptr)) {
            for (const Kez_User &user : db.users) kez_user_data_tprint(user.data);
            kez_user_db_get_ordered_users_talloc(db, true, 0);
        }
    }
}

// An indexed log of data version `dv` whose action bytes are `bytes` (one index entry covering them all), so that
// small inputs reach the decoding of actions behind the 16 KiB index.
std::string indexed_framing(uint32_t dv, std::string_view bytes) {
    std::string file = "dvb";
    file.append(reinterpret_cast<const char *>(&dv), 4);
    const int64_t count = 1;
    file.append(reinterpret_cast<const char *>(&count), 8);
    const uint32_t end = static_cast<uint32_t>(bytes.size());
    file.append(reinterpret_cast<const char *>(&end), 4);
    file.append(4 * 4095, '\0');
    file.append(bytes);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    load_admin_log(bytes, false, false);
    load_admin_log(bytes, true, false);
    load_admin_log(bytes, false, true);
    load_indexed_log(bytes);
    load_indexed_log(indexed_framing(9, bytes));
    load_indexed_log(indexed_framing(8, bytes));
    load_admin_log(indexed_framing(8, bytes), true, false);
    load_user_db(bytes);
    return 0;
}
