// The admin log in its current form: actions, the file admin_log.db, its load with the two upgrade paths, export and
// printing (see Kez_Admin_Log.h). The indexed form and the upgrades that read it are in Kez_Admin_Log_Old.cpp.
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Admin_Log.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

bool HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 = false;
bool HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 = false;

namespace {

// ---- one-line printing of any described value ----

template <class T>
void append_record(String_Builder &sb, const T &record);

template <class T>
void append_printed(String_Builder &sb, const T &value) {
    if constexpr (requires { format_append(sb, value); }) {
        format_append(sb, value);
    } else if constexpr (dv::String<T>) {
        append_escaped(sb, value);
    } else if constexpr (dv::Array<T> || dv::Fixed_Array<T>) {
        sb.append('[');
        bool first = true;
        for (const auto &element : value) {
            if (!first) sb.append(", ");
            first = false;
            append_printed(sb, element);
        }
        sb.append(']');
    } else if constexpr (std::is_same_v<T, Timestamp128> || std::is_same_v<T, S128> || std::is_same_v<T, U128>) {
        sb.print("%_%", value.low, value.high);
    } else if constexpr (std::is_same_v<T, App_Version>) {
        sb.append(app_version_tprint(value));
    } else if constexpr (dv::Record<T>) {
        append_record(sb, value);
    } else {
        format_value(sb, value);
    }
}

template <class T>
void append_record(String_Builder &sb, const T &record) {
    sb.append("{ ");
    dv::all_stored_values<T>(record, [&]<class M, bool>(const auto &value) {
        sb.print("%: ", M::name);
        append_printed(sb, value);
        sb.append("; ");
        return true;
    });
    sb.append('}');
}

// ---- the upgrade from a 1.0.x folder ----

enum class Kez_Admin_Log_Layout : uint8_t { UNKNOWN = 0, INDEXED = 1, CURRENT = 2 };

// What a data-version-9 admin_log.db of a 1.0.x folder holds. Versions from 1.0.0-rc1 up to 1.1.0 take in the 1.1.0
// release candidates, which already wrote the current form; read as the indexed form, its actions would be garbage.
// INDEXED: the used index entries never decrease and the size is 15 + 4C + the last entry (or more: an append that
// stopped before its count was written leaves its bytes behind the counted actions, and such a file is not the
// current form). CURRENT: the whole file decodes as the current log (`current` then holds it).
Kez_Admin_Log_Layout admin_log_layout(const Dv_File &file, Kez_Admin_Log &current) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(file.buffer.data()), file.buffer.size());
    const int64_t size = static_cast<int64_t>(bytes.size());
    int64_t indexed_size = -1;  // the size an indexed log of this count and index has; -1: no indexed log
    if (size >= file.offset + 8) {
        int64_t count = 0;
        std::memcpy(&count, bytes.data() + file.offset, 8);
        const int64_t entries_at = file.offset + 8;
        if (count >= 0 && count <= (size - entries_at) / 4) {
            bool ordered = true;
            uint32_t last = 0;
            for (int64_t i = 0; i < count && ordered; i++) {
                uint32_t entry = 0;
                std::memcpy(&entry, bytes.data() + entries_at + 4 * i, 4);
                ordered = entry >= last;
                last = entry;
            }
            if (ordered) indexed_size = entries_at + 4 * kez_admin_log_calc_index_size_old(count) + last;
        }
    }
    if (size == indexed_size) return Kez_Admin_Log_Layout::INDEXED;
    int64_t offset = file.offset;
    if (read_binary(bytes, offset, current) && offset == size) return Kez_Admin_Log_Layout::CURRENT;
    current = {};
    if (indexed_size >= 0 && size > indexed_size) return Kez_Admin_Log_Layout::INDEXED;
    return Kez_Admin_Log_Layout::UNKNOWN;
}

bool load_upgrading_from_1_0_x(Kez_Admin_Log &log, std::string_view folder_path) {
    Dv_File file = kez_read_dv(log.file_path, /*success_when_doesnt_exist=*/false);
    // Other data versions and unreadable files are the indexed reader's to judge.
    if (file.success && file.dv == KEZ_DATA_VERSION && file.dv_type == Dv_Type::BINARY) {
        Kez_Admin_Log current;
        switch (admin_log_layout(file, current)) {
        case Kez_Admin_Log_Layout::CURRENT:
            kez_log(Kez_Log_Level::WARN, "% is already in the current admin log format, not upgrading it",
                    log.file_path);
            log.actions = std::move(current.actions);
            return true;
        case Kez_Admin_Log_Layout::UNKNOWN:
            // Read as the indexed form anyway, its index would name actions that are not there, and the upgrade
            // would write an empty or damaged log over the old one.
            kez_log(Kez_Log_Level::ERROR, "% is neither in the indexed nor in the current admin log format",
                    log.file_path);
            kez_log(Kez_Log_Level::ERROR, "Failed to convert admin log to the 1.1.0 format, aborting");
            return false;
        case Kez_Admin_Log_Layout::INDEXED: break;
        }
    }
    kez_log(Kez_Log_Level::INFO, "Upgrading admin log to new format that Kez uses from 1.1.0+");
    std::vector<Kez_Admin_Action> actions;
    if (!kez_admin_log_convert_to_1_1_0_format_and_fix_users(folder_path, actions)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to convert admin log to the 1.1.0 format, aborting");
        return false;
    }
    log.actions = std::move(actions);
    return kez_admin_log_save(log);
}

} // namespace

Kez_Admin_Action kez_admin_action(uint32_t user_id, Kez_Admin_Action_Type type) {
    Kez_Admin_Action action;
    action.time = timestamp_now();
    action.user_id = user_id;
    action.type = type;
    return action;
}

bool kez_admin_log_write(Kez_Admin_Log &log, std::vector<Kez_Admin_Action> actions) {
    const size_t count_before = log.actions.size();
    for (Kez_Admin_Action &action : actions) log.actions.push_back(std::move(action));
    if (kez_admin_log_save(log)) return true;
    log.actions.erase(log.actions.begin() + static_cast<ptrdiff_t>(count_before), log.actions.end());
    return false;
}

bool kez_admin_log_save(const Kez_Admin_Log &log) { return kez_write_dv(log.file_path, log); }

bool kez_admin_log_load(Kez_Admin_Log &log, std::string_view folder_path) {
    log.file_path = std::string(folder_path) + std::string(KEZ_ADMIN_LOG_FILE_NAME);
    log.actions.clear();

    // An older folder without a log has nothing to upgrade: like any folder, it gets no file until the first action.
    const bool exists = durable_file::exists(log.file_path);
    if (HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0 && exists) {
        kez_log(Kez_Log_Level::INFO, "Upgrading admin log");
        if (!kez_admin_log_load_dv8(log)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to upgrade admin log, aborting");
            return false;
        }
        return true;
    }
    if (HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0 && exists) return load_upgrading_from_1_0_x(log, folder_path);

    Dv_File file = kez_read_dv(log.file_path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;  // "Failed to read %" is logged by the reader
    if (file.buffer.empty() && file.dv != 0) return true;
    // Bytes without a binary header are no admin log; decoding them would invent actions. Nor is a log cut short or
    // with bytes after its last action: the history it keeps must be the whole of it.
    Kez_Admin_Log decoded;
    if (!kez_read_dv_binary_whole(file, log.file_path, decoded)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to deserialize from %", log.file_path);
        return false;
    }
    log.actions = std::move(decoded.actions);
    if (file.dv >= KEZ_DATA_VERSION) return true;
    kez_log_file_upgrade(log.file_path, file.dv);
    return kez_admin_log_save(log);
}

bool kez_admin_log_export(const Kez_Admin_Log &log, std::string_view path) {
    return kez_write_dv(path, log, "admin_log");
}

void format_append(String_Builder &sb, const Kez_Admin_Action &action) { append_record(sb, action); }

std::string kez_admin_action_tprint(const Kez_Admin_Action &action) { return tprint("%", action); }

void kez_admin_log_print(const Kez_Admin_Log &log) {
    if (log.actions.empty()) return;
    kez_log(Kez_Log_Level::DEBUG, "Actions count: %\n", log.actions.size());
    for (size_t i = 0; i < log.actions.size(); i++) {
        const Kez_Admin_Action &action = log.actions[i];
        kez_log(Kez_Log_Level::DEBUG, "  %: %", i, action);
        String_Builder detail;
        switch (action.type) {
        case Kez_Admin_Action_Type::USER_ADD: append_printed(detail, action.data.user_add); break;
        case Kez_Admin_Action_Type::PROJECT_ADD: append_printed(detail, action.data.project_add); break;
        case Kez_Admin_Action_Type::BRANCH_ADD: append_printed(detail, action.data.branch_add); break;
        default: break;
        }
        if (detail.size() > 0) kez_log(Kez_Log_Level::DEBUG, " - %\n", detail.view());
        else kez_log(Kez_Log_Level::DEBUG, "\n");
    }
}

Kez_Admin_Log_Role_Fix kez_admin_log_fix_user_roles(std::vector<Kez_Admin_Action> &actions) {
    Kez_Admin_Log_Role_Fix fix;
    for (const Kez_Admin_Action &action : actions) {
        if (action.type != Kez_Admin_Action_Type::USER_ADD) continue;
        if (action.data.user_add.id == KEZ_BOT_USER_ID) break;
        if (action.data.user_add.role == Kez_User_Role::ADMIN) {
            fix.grants_admin = true;
            return fix;
        }
    }

    fix.renumbered = true;
    for (Kez_Admin_Action &action : actions) {
        Kez_User_Data *user = nullptr;
        if (action.type == Kez_Admin_Action_Type::USER_ADD) {
            // Actions after the bot user's add were written with the current numbering.
            if (action.data.user_add.id == KEZ_BOT_USER_ID) break;
            user = &action.data.user_add;
        } else if (action.type == Kez_Admin_Action_Type::USER_EDIT) {
            user = &action.data.user_edit;
        } else {
            continue;
        }
        if (user->id != KEZ_BOT_USER_ID) {
            switch (static_cast<int8_t>(user->role)) {
            case 0: user->role = Kez_User_Role::NORMAL; break;
            case 1: user->role = Kez_User_Role::MANAGER; break;
            case 2: user->role = Kez_User_Role::ADMIN; break;
            case 3: user->role = Kez_User_Role::INACTIVE; break;
            default: break;
            }
        }
        if (user->role == Kez_User_Role::ADMIN) fix.grants_admin = true;
    }
    return fix;
}
