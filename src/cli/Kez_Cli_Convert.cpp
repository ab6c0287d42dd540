// The `convert` command: binary storage files written out beside themselves as text, for people to read or repair.
//
// A file is recognised by its name (the path after its last '/', a final '/' not counting as a separator; a ".txt"
// or ".bin" ending left out for the comparison only, byte for byte, case included). Each recognised store becomes
// "<path>.txt": the line "dv = 9", then the decoded value in the property text form under its root name. The
// merge, workspace-file and conflict stores are written in ascending asset id (unsigned; equal ids in no particular
// order). Every file succeeds or fails on its own and is reported on its own line; the command itself never fails.
//
// The body is decoded in the layout its header names: a changelist index of data version 8 is read in its older
// layout and converted, so that its text shows what a loader would see. A file without a binary header, or one
// whose body ends before its value does, is reported as failed and no text is written for it.
//
// An admin log is different: "admin_log.db" (also as "admin_log.db.bin" or ".txt") names the indexed admin log of
// the path's folder, always the folder's "admin_log.db". Its actions get their user roles repaired (a log that adds
// no administrator before the bot user is renumbered from the numbering before 1.0) and are written as a new indexed
// log to "<path>_converted", with index room for all of them. A source of data version 8 is replaced by its
// data-version-9 indexed form first. A folder without an admin log gets an empty one.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_Changelist.h"
#include "Kez_Cli.h"
#include "Kez_Conflict.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_File_System.h"
#include "Kez_Lock.h"
#include "Kez_Merge.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

// Decodes the body after the header; a cut-off body is reported, since its text would look complete while records
// are missing.
template <class T>
bool read_body(const Dv_File &file, std::string_view file_path, T &t) {
    int64_t offset = file.offset;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(file.buffer.data()), file.buffer.size());
    if (read_binary(bytes, offset, t)) return true;
    kez_log(Kez_Log_Level::ERROR, "% is damaged: its data ends early or holds an impossible count", file_path);
    return false;
}

// The current layout, for every data version from 1 up (these stores kept their layout).
template <class T>
bool decode_store(const Dv_File &file, std::string_view file_path, T &t) {
    return read_body(file, file_path, t);
}

// The changelist index changed its entries after data version 8; nothing older than 8 is read.
bool decode_store(const Dv_File &file, std::string_view file_path, Kez_Changelist_Db &db) {
    if (file.dv >= KEZ_DATA_VERSION) return read_body(file, file_path, db);
    if (file.dv == 8) {
        Kez_Changelist_Db__dv8 old_db;
        if (!read_body(file, file_path, old_db)) return false;
        convert(std::move(old_db), db);
        return true;
    }
    kez_log(Kez_Log_Level::ERROR, "% has data version %, which cannot be converted", file_path, file.dv);
    return false;
}

template <class T>
using Kez_Order_Function = void (*)(T &);

// Sorts records that begin with their asset id (u32) by that id.
template <class T>
void order_array_with_asset_id(std::vector<T> &array) {
    std::sort(array.begin(), array.end(), [](const T &a, const T &b) { return a.asset_id < b.asset_id; });
}

// Decodes the binary store at `file_path` into `t`, orders it when asked and writes "<file_path>.txt". `sb` is
// shared by the files of one command and left empty.
template <class T>
bool simple_convert(String_Builder &sb, std::string_view file_path, T &t, std::string_view property_name,
                    std::type_identity_t<Kez_Order_Function<T>> order_function) {
    sb.clear();
    Dv_File file = kez_read_dv(file_path, /*success_when_doesnt_exist=*/false);
    if (!file.success) return false;
    // Decoding from the first byte of a file without a binary header would print noise as if it were data.
    if (file.dv == 0 || file.dv_type != Dv_Type::BINARY) {
        kez_log(Kez_Log_Level::ERROR, "% is not a binary storage file", file_path);
        return false;
    }
    if (!decode_store(file, file_path, t)) return false;
    if (order_function) order_function(t);

    write_dv(sb, KEZ_DATA_VERSION, Dv_Type::TEXT);
    write_text(sb, t, property_name, 0);
    bool written = kez_write_dv(std::string(file_path) + ".txt", sb);
    sb.clear();
    return written;
}

bool convert_changelist_db(String_Builder &sb, std::string_view file_path) {
    Kez_Changelist_Db db;
    return simple_convert(sb, file_path, db, "cl_db", nullptr);
}

bool convert_lock_db(String_Builder &sb, std::string_view file_path) {
    std::vector<Kez_Lock> locks;
    return simple_convert(sb, file_path, locks, "locks", nullptr);
}

bool convert_merge_db(String_Builder &sb, std::string_view file_path) {
    std::vector<Kez_Merge_Entry> merges;
    return simple_convert(sb, file_path, merges, "merges", order_array_with_asset_id<Kez_Merge_Entry>);
}

bool convert_ws_files_db(String_Builder &sb, std::string_view file_path) {
    std::vector<Kez_Workspace_File_Db_Fs_Data> entries;
    return simple_convert(sb, file_path, entries, "entries", order_array_with_asset_id<Kez_Workspace_File_Db_Fs_Data>);
}

bool convert_conflict_db(String_Builder &sb, std::string_view file_path) {
    std::vector<Kez_Conflict> conflicts;
    return simple_convert(sb, file_path, conflicts, "conflicts", order_array_with_asset_id<Kez_Conflict>);
}

// Reads the indexed admin log of the path's folder, repairs its user roles and writes it as a new indexed log.
bool convert_admin_log(String_Builder &, std::string_view file_path) {
    Kez_Admin_Log_OLD source;
    std::vector<Kez_Admin_Action> actions;
    if (!kez_admin_log_open_old(source, kez_path_split_noalloc(file_path).directory) ||
        !kez_admin_log_load_action_bytes_old(source) || !kez_admin_log_create_actions_from_bytes_old(source, actions))
        return false;
    // A log that names no administrator cannot be administered once converted.
    assert_and_break(kez_admin_log_fix_user_roles(actions).grants_admin);

    Kez_Admin_Log_OLD converted;
    const std::string output_path = std::string(file_path) + "_converted";
    const bool written = kez_admin_log_create_old(converted, output_path, static_cast<int64_t>(actions.size())) &&
                         kez_admin_log_write_old(converted, actions);
    if (converted.file.is_open()) kez_admin_log_close_old(converted);
    kez_admin_log_close_old(source);
    return written;
}

struct Kez_Convertible_File {
    std::string_view name;
    bool (*convert)(String_Builder &sb, std::string_view file_path);
    std::string_view output_suffix;  // the file written is the path followed by this
};

constexpr Kez_Convertible_File KEZ_CONVERTIBLE_FILES[] = {
    {"cl.db", convert_changelist_db, ".txt"},
    {"lock.db", convert_lock_db, ".txt"},
    {"merge.db", convert_merge_db, ".txt"},
    {"ws_files.db", convert_ws_files_db, ".txt"},
    {"conflict.db", convert_conflict_db, ".txt"},
    {"admin_log.db", convert_admin_log, "_converted"},
};

const Kez_Convertible_File *find_convertible_file(std::string_view file_path) {
    std::string_view name = kez_path_split_noalloc(file_path).name;
    if (name.ends_with(".txt") || name.ends_with(".bin")) name.remove_suffix(4);
    for (const Kez_Convertible_File &file : KEZ_CONVERTIBLE_FILES)
        if (file.name == name) return &file;
    return nullptr;
}

} // namespace

Kez_Cli_Result kez_cli_handle_convert(std::vector<std::string_view> &params) {
    String_Builder sb;
    for (std::string_view file_path : params) {
        const Kez_Convertible_File *file = find_convertible_file(file_path);
        if (!file) {
            kez_log(Kez_Log_Level::ERROR, "Converting % is not supported", file_path);
            continue;
        }
        if (file->convert(sb, file_path)) {
            kez_log(Kez_Log_Level::INFO, "Converted %1 => %1%2", file_path, file->output_suffix);
        } else {
            kez_log(Kez_Log_Level::ERROR, "Failed to convert %", file_path);
        }
    }
    return {Kez_Cli_Error::NONE, kez_cli_usage("convert")};
}
