// Storage files: the data-version header, whole-file reads for the loaders and whole-file writes for the savers.
//
// Every storage file starts with a data-version header that names its form and the layout its records were written
// in; the rest of the file is one value in the binary encoding or root properties in the property text form:
//
//   BINARY  offset 0: the 3 bytes "dvb"; offset 3: the data version, u32 little-endian; offset 7: the root value,
//           no length, padding or trailer.
//   TEXT    the line "dv = %\n" with the data version in decimal, then the roots at level 0 in their fixed order.
//
// The current data version is 9 for every file; a valid header never holds 0 (the parser's "no header"). A file is
// written whole: to a temporary file beside it, then renamed over it, through the context's journal when one is
// active (File_Journal.h), so that a stop at any instant leaves the old file or the new one.
//
// How a saver and a loader use this:
//
//   kez_write_dv(path, changelist, "cl");                 // a text file of one root, `cl`
//   kez_write_dv(path, vault, KEZ_FILE_MODE_SECRET);      // a binary file of one value
//   kez_write_dv_text(path, [&](String_Builder &sb) {     // a text file of several roots
//       write_text(sb, asset_db, "asset_db", 0);
//       write_text<true>(sb, assets, "assets", 0);
//   });
//
//   Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
//   if (!file.success) ...report in the loader's words...
//   judge file.dv; decode from file.buffer at file.offset;
//   if (file.dv < KEZ_DATA_VERSION) { kez_log_file_upgrade(path, file.dv); ...save again at once...; }
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Binary.h"
#include "Dv_Serialization/Dv_Text.h"
#include "File_Journal/Durable_File.h"
#include "Runtime/Format.h"

// The data version every writer stores.
inline constexpr uint32_t KEZ_DATA_VERSION = 9;

// Largest binary storage file (header included) that a save produces; a bigger encoding fails the save.
inline constexpr size_t KEZ_DV_BINARY_FILE_LIMIT = size_t{256} << 20;
// Largest storage file a load reads: a text form runs to a few times its binary form; anything larger is damage.
inline constexpr int64_t KEZ_DV_FILE_READ_LIMIT = int64_t{1} << 30;

// The form of a storage file, as its header tells it (stored in 8 bytes where it is stored).
enum class Dv_Type : uint64_t { TEXT = 0, BINARY = 1 };

// Appends the header of the given form: 7 bytes for BINARY, "dv = %\n" for TEXT.
void write_dv(String_Builder &sb, uint32_t dv, Dv_Type dv_type);
// The same header as a string.
std::string write_dv_talloc(uint32_t dv, Dv_Type dv_type);

struct Dv_Header {
    uint32_t dv = 0;  // 0 when no valid header was found
    Dv_Type dv_type = Dv_Type::TEXT;
};

// Parses a header at `offset`; on success moves `offset` past it, on failure leaves it and returns dv 0. The binary
// magic is tested first; the text form accepts "dv", any run of spaces and '=', and a decimal number (wrapping in
// u32, text after the digits ignored) on one line ended by LF or CR LF or the end of the buffer.
Dv_Header read_dv(std::string_view buffer, int64_t &offset);

// A storage file read whole for a loader.
struct Dv_File {
    bool success = false;
    uint32_t dv = 0;       // the header's data version; 0 when the file has no valid header (offset is then 0)
    Dv_Type dv_type = Dv_Type::TEXT;
    std::string buffer;    // the whole file
    int64_t offset = 0;    // the first byte after the header
};

// Reads the whole file and parses its header. A file that exists and was read always succeeds (judging its version is
// the loader's task). A missing file gives dv 9, TEXT, an empty buffer and success = `success_when_doesnt_exist`,
// without a message; a file that exists but cannot be read logs ERROR "Failed to read %" and fails. Only a regular
// file of at most `max_size` bytes is read; anything else is refused (an ERROR saying why, then "Failed to read %").
Dv_File kez_read_dv(std::string_view file_path, bool success_when_doesnt_exist,
                    int64_t max_size = KEZ_DV_FILE_READ_LIMIT);

// Writes the builder's complete file (header included) to `file_path`: through the context's journal when it has one
// (replaced at once outside a transaction, at the commit inside one), else through a temporary file of this process
// ("%.%.temp": path, process id) and a rename.
// `mode` applies to the new file and its temporary file (KEZ_FILE_MODE_SECRET for files that hold secrets).
// Failures are logged ("Failed to write %", "Failed to write % (not journaled)") and leave the destination as it was.
bool kez_write_dv(std::string_view file_path, const String_Builder &sb, mode_t mode = KEZ_FILE_MODE_DEFAULT);

namespace dv_storage_detail {
// The builder writer and the binary writer report the same failures in different words.
enum class Write_Texts : uint8_t { BUILDER = 0, BINARY = 1 };
bool write_file(std::string_view file_path, std::string_view bytes, mode_t mode, Write_Texts texts);
void report_encode_failure(std::string_view file_path);
void append_binary_header(std::vector<uint8_t> &pool);  // the header with the current data version
// Whether `file_path` is known to stay as it is and already holds exactly `bytes`: never inside a journal transaction
// (a move still pending there may replace the file), else by reading the file (a file that cannot be read does not).
bool file_already_holds(std::string_view file_path, std::string_view bytes);
} // namespace dv_storage_detail

// A text storage file: the header line, then whatever `write_roots(String_Builder &)` appends (each root at level 0
// in the file's order), written as kez_write_dv does.
template <class Write_Roots>
bool kez_write_dv_text(std::string_view file_path, Write_Roots &&write_roots, mode_t mode = KEZ_FILE_MODE_DEFAULT) {
    String_Builder sb;
    write_dv(sb, KEZ_DATA_VERSION, Dv_Type::TEXT);
    write_roots(sb);
    return kez_write_dv(file_path, sb, mode);
}

// A binary storage file: the 7-byte header, then the body that `encode_body(std::vector<uint8_t> &pool) -> bool`
// appends to the pool (the pool form of write_binary). A failed or oversized encoding logs "Failed to serialized data
// to be written to %" and leaves the file untouched.
// With `unless_same`, a file that already holds exactly the new bytes is not written again (see file_already_holds).
template <class Encode_Body>
bool kez_write_dv_binary(std::string_view file_path, Encode_Body &&encode_body, mode_t mode = KEZ_FILE_MODE_DEFAULT,
                         bool unless_same = false) {
    std::vector<uint8_t> pool;
    dv_storage_detail::append_binary_header(pool);
    if (!encode_body(pool) || pool.size() > KEZ_DV_BINARY_FILE_LIMIT) {
        dv_storage_detail::report_encode_failure(file_path);
        return false;
    }
    std::string_view bytes(reinterpret_cast<const char *>(pool.data()), pool.size());
    if (unless_same && dv_storage_detail::file_already_holds(file_path, bytes)) return true;
    return dv_storage_detail::write_file(file_path, bytes, mode, dv_storage_detail::Write_Texts::BINARY);
}

// The typed forms: a text file holding `t` as its one root `property_name`, and a binary file holding `t` as its
// body. The form of a file is that of its row in KEZ_STORAGE_FILES; failures are logged as the cores above log them.
template <Dv_Serializable T>
bool kez_write_dv(std::string_view file_path, const T &t, std::string_view property_name,
                  mode_t mode = KEZ_FILE_MODE_DEFAULT) {
    return kez_write_dv_text(file_path, [&](String_Builder &sb) { write_text(sb, t, property_name, 0); }, mode);
}

template <Dv_Serializable T>
bool kez_write_dv(std::string_view file_path, const T &t, mode_t mode = KEZ_FILE_MODE_DEFAULT) {
    return kez_write_dv_binary(file_path, [&](std::vector<uint8_t> &pool) { return write_binary(pool, t); }, mode);
}

// The binary form for files rewritten whenever they might have changed (a client's mirrors of server state): a file
// that already holds exactly these bytes is left untouched, so an unchanged list costs a read and no durable write.
// Inside a journal transaction it writes as kez_write_dv does.
template <Dv_Serializable T>
bool kez_write_dv_unless_same(std::string_view file_path, const T &t, mode_t mode = KEZ_FILE_MODE_DEFAULT) {
    return kez_write_dv_binary(
        file_path, [&](std::vector<uint8_t> &pool) { return write_binary(pool, t); }, mode, /*unless_same=*/true);
}

// ---- loading a file whole ------------------------------------------------------------------------------------------
//
// A loader takes a storage file whole or not at all: the decoders pass over what they cannot place (a text line of
// no known property, elements short of their count, bytes after the last record), and a loader that kept what they
// made of a damaged file would go on with records missing or wrong, silently. A damaged file is logged as ERROR
// "% is damaged at byte %: %. Restore it from a backup" (path, offset in the file, what is wrong there).

// Logs the damage line above.
void kez_log_damaged_file(std::string_view file_path, int64_t offset, std::string_view what);

// False (logged as damage at byte 0) for a file that exists but has no valid data-version header: an emptied file is
// one. A missing file read with `success_when_doesnt_exist` passes.
bool kez_dv_header_is_valid(const Dv_File &file, std::string_view file_path);

// Whether the text body of `file` is exactly what `write_roots(String_Builder &)` writes for the roots the loader
// decoded from it (`decoded`: every root decoder succeeded). A file this program wrote always is, so a difference is
// damage, logged at its first differing byte. The empty buffer of a missing file passes.
template <class Write_Roots>
bool kez_dv_text_is_whole(const Dv_File &file, std::string_view file_path, bool decoded, Write_Roots &&write_roots) {
    if (file.buffer.empty() && file.dv != 0) return true;
    if (!kez_dv_header_is_valid(file, file_path)) return false;
    String_Builder sb;
    write_roots(sb);
    const std::string_view body = std::string_view(file.buffer).substr(static_cast<size_t>(file.offset));
    const std::string_view written = sb.view();
    const size_t common = std::min(body.size(), written.size());
    const size_t differ = static_cast<size_t>(
        std::mismatch(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(common), written.begin()).first -
        body.begin());
    if (decoded && differ == body.size() && body.size() == written.size()) return true;
    const int64_t at = file.offset + static_cast<int64_t>(differ);
    if (!decoded) kez_log_damaged_file(file_path, at, "a record does not decode");
    else if (differ == written.size()) kez_log_damaged_file(file_path, at, "bytes are left after the last record");
    else if (differ == body.size()) kez_log_damaged_file(file_path, at, "the file ends before its last record");
    else kez_log_damaged_file(file_path, at, "the text does not read as the records it holds");
    return false;
}

// As kez_dv_header_is_valid, for a file that must have a binary header; a text one is damage at byte 0.
inline bool kez_dv_binary_header_is_valid(const Dv_File &file, std::string_view file_path) {
    if (!kez_dv_header_is_valid(file, file_path)) return false;
    if (file.dv_type == Dv_Type::BINARY) return true;
    kez_log_damaged_file(file_path, 0, "it has a text header where a binary one belongs");
    return false;
}

// Decodes the one root value of a binary storage file into `out`, whole: false (logged as damage) when the file has
// no binary header, the value does not decode, or bytes are left after it. The empty buffer of a missing file passes
// and leaves `out` as it was.
template <Dv_Serializable T>
bool kez_read_dv_binary_whole(const Dv_File &file, std::string_view file_path, T &out) {
    if (file.buffer.empty() && file.dv != 0) return true;
    if (!kez_dv_binary_header_is_valid(file, file_path)) return false;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(file.buffer.data()), file.buffer.size());
    int64_t offset = file.offset;
    if (!read_binary(bytes, offset, out)) {
        kez_log_damaged_file(file_path, offset, "a record does not decode");
        return false;
    }
    if (offset != static_cast<int64_t>(bytes.size())) {
        kez_log_damaged_file(file_path, offset, "bytes are left after the last record");
        return false;
    }
    return true;
}

// Decodes the body of a binary storage file whose root value is an array of T (count, then the elements), one element
// at a time, appending to `out`: the elements decoded whole before a failure stay (a caller that keeps them must say
// so). True for the empty buffer of a missing file and for a whole array; false for a file without a binary header,
// when the count or an element cannot be read and when bytes are left after the last element, each logged as damage.
template <Dv_Serializable T>
bool kez_read_dv_binary_array(const Dv_File &file, std::string_view file_path, std::vector<T> &out) {
    if (file.buffer.empty() && file.dv != 0) return true;
    if (!kez_dv_binary_header_is_valid(file, file_path)) return false;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(file.buffer.data()), file.buffer.size());
    int64_t offset = file.offset;
    int64_t count = 0;
    if (!read_binary(bytes, offset, count)) {
        kez_log_damaged_file(file_path, offset, "the count does not decode");
        return false;
    }
    // Room only for what the bytes left could hold: the count comes from the file.
    const uint64_t left = bytes.size() - static_cast<uint64_t>(offset);
    const uint64_t at_most = left / std::max<uint64_t>(1, dv::min_encoded_size<T>());
    if (count > 0) out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>(uint64_t(count), at_most)));
    for (int64_t i = 0; i < count; i++) {
        T element{};
        if (!read_binary(bytes, offset, element)) {
            kez_log_damaged_file(file_path, offset, "a record does not decode");
            return false;
        }
        out.push_back(std::move(element));
    }
    if (offset != static_cast<int64_t>(bytes.size())) {
        kez_log_damaged_file(file_path, offset, "bytes are left after the last record");
        return false;
    }
    return true;
}

// Logs INFO "Loaded file % and upgraded it from data version % to %" (path, from_dv, 9).
void kez_log_file_upgrade(std::string_view file_path, uint32_t from_dv);

// The next line of `buffer` at `offset` (a view, without its LF and one CR before it); moves `offset` past it. At
// the end of the buffer: an empty line, `offset` unchanged.
std::string_view read_line_no_alloc(std::string_view buffer, int64_t &offset);

// ---- the storage files ------------------------------------------------------------------------------------------

// Where a storage file lies.
enum class Kez_Storage_Place : uint8_t {
    SERVER_FOLDER,
    PROJECT_FOLDER,
    BRANCH_FOLDER,
    CHANGELIST_FOLDER,
    REVISION_FOLDER,
    WORKSPACE_METADATA_FOLDER,  // ".kez/" of a workspace
    APP_FOLDER,                 // the per-user application folder
    ANY,
};

struct Kez_Storage_File {
    std::string_view name;
    Kez_Storage_Place place;
    Dv_Type form;
    std::string_view roots;  // root names and types in file order (text), or the root type (binary)
    std::string_view versions_read;
    // What a missing file means to its loader: true reads as an empty file of the current version.
    bool success_when_doesnt_exist;
};

// Every storage file, its form, its roots and the data versions its loader accepts. The loaders (owned by the
// subsystems that own the data) follow this table.
inline constexpr Kez_Storage_File KEZ_STORAGE_FILES[] = {
    {"kez_server.cfg", Kez_Storage_Place::SERVER_FOLDER, Dv_Type::TEXT, "config: Kez_Server_Config",
     "9; 8 only with permission to upgrade the folder; newer than 9 or older than 8 stop the server's start", true},
    {"user.db", Kez_Storage_Place::SERVER_FOLDER, Dv_Type::TEXT, "users: [..] Kez_User_Data, bot: Kez_User_Data",
     "9; 8 (one root, old element layout)", true},
    {"vault.db", Kez_Storage_Place::SERVER_FOLDER, Dv_Type::BINARY, "Kez_Vault",
     "9; 8, whose body is only the array of Kez_User_Auth", true},
    {"firewall.db", Kez_Storage_Place::SERVER_FOLDER, Dv_Type::TEXT, "firewall: Kez_Firewall", "9; 8", false},
    {"admin_log.db", Kez_Storage_Place::SERVER_FOLDER, Dv_Type::BINARY, "Kez_Admin_Log",
     "9; older in the same layout, re-saved; the older indexed forms during the server's upgrade", true},
    {"project.db", Kez_Storage_Place::SERVER_FOLDER, Dv_Type::TEXT, "projects: [..] Kez_Project_Data", "9; 8", true},
    {"asset_path.db", Kez_Storage_Place::PROJECT_FOLDER, Dv_Type::TEXT, "asset_path_db: Kez_Asset_Path_Db",
     "9; older in the same layout, re-saved", false},
    {"branch.db", Kez_Storage_Place::PROJECT_FOLDER, Dv_Type::TEXT, "branches: [..] Kez_Branch_Data",
     "9; older in the same layout, re-saved", false},
    {"tag.db", Kez_Storage_Place::PROJECT_FOLDER, Dv_Type::TEXT, "tag_db: Kez_Tag_Db",
     "9; older in the same layout, re-saved", true},
    {"cl.db", Kez_Storage_Place::PROJECT_FOLDER, Dv_Type::BINARY, "Kez_Changelist_Db", "9; 8", false},
    {"manifest.db", Kez_Storage_Place::PROJECT_FOLDER, Dv_Type::TEXT, "manifests: [..] Kez_Manifest_Db_Entry",
     "9; an older file is rebuilt from the loaded manifests (client only)", false},
    {"branch_info", Kez_Storage_Place::BRANCH_FOLDER, Dv_Type::TEXT, "branch_info: Kez_Branch_Info", "9; 8", false},
    {"asset.db", Kez_Storage_Place::BRANCH_FOLDER, Dv_Type::TEXT,
     "asset_db: Kez_Asset_Db, assets: [..] Kez_Asset as CSV lines sorted by id",
     "9; older in the same layout, re-saved", false},
    {"lock.db", Kez_Storage_Place::BRANCH_FOLDER, Dv_Type::BINARY, "[..] Kez_Lock",
     "9; older in the same layout, re-saved", true},
    {"conflict.db", Kez_Storage_Place::BRANCH_FOLDER, Dv_Type::BINARY, "[..] Kez_Conflict",
     "9; older in the same layout, re-saved (client only)", false},
    {"merge.db", Kez_Storage_Place::BRANCH_FOLDER, Dv_Type::BINARY, "[..] Kez_Merge_Entry",
     "9; older in the same layout, re-saved (client only)", true},
    {"ws_changelists.db", Kez_Storage_Place::BRANCH_FOLDER, Dv_Type::TEXT,
     "ws_cls: [..] Kez_Workspace_Changelist_Save", "9; older in the same layout, re-saved (client only)", false},
    {"cl", Kez_Storage_Place::CHANGELIST_FOLDER, Dv_Type::TEXT, "cl: Kez_Changelist", "9; 8; 7", false},
    {"cl_revision", Kez_Storage_Place::REVISION_FOLDER, Dv_Type::TEXT, "cl_revision: Kez_Changelist_Revision",
     "9; 8; 7", false},
    {"manifest", Kez_Storage_Place::REVISION_FOLDER, Dv_Type::BINARY, "Kez_Changelist_Manifest",
     "9; 8 in the same layout, re-saved", false},
    {"workspace.cfg", Kez_Storage_Place::WORKSPACE_METADATA_FOLDER, Dv_Type::TEXT,
     "host, port, email: string; token: u64; workspace: Kez_Workspace",
     "9; 8 without the token root, upgraded; newer than 9 or older than 8 stop the opening of the workspace", true},
    {"ws_files.db", Kez_Storage_Place::WORKSPACE_METADATA_FOLDER, Dv_Type::BINARY,
     "[..] Kez_Workspace_File_Db_Fs_Data", "9; older in the same layout, re-saved", true},
    {"preferences.ini", Kez_Storage_Place::APP_FOLDER, Dv_Type::TEXT, "preferences: Kez_App_Preferences",
     "9; 8, upgraded; older than 8 stops the program; a missing file is created with defaults", false},
    {"kez_login.db", Kez_Storage_Place::APP_FOLDER, Dv_Type::BINARY, "Kez_Login_Db",
     "9; an older file is replaced by an empty login list", true},
    {"known_servers.db", Kez_Storage_Place::APP_FOLDER, Dv_Type::TEXT,
     "servers: [..] Kez_Known_Server as CSV lines (host, port, certificate SHA-256)",
     "9; any other version, or a file that does not read, refuses every server until it is mended or removed", true},
    {"tls_sessions.db", Kez_Storage_Place::APP_FOLDER, Dv_Type::TEXT,
     "sessions: [..] Kez_Saved_Session as CSV lines (host, port, certificate SHA-256, saved session in hexadecimal)",
     "9; any other version, or a file that does not read, offers no session (full handshakes) and is replaced", true},
    {"workspaces.db", Kez_Storage_Place::APP_FOLDER, Dv_Type::TEXT,
     "no roots: one workspace folder path per line", "any; a version other than 9 makes the list be written again",
     true},
    {"journal.alpha", Kez_Storage_Place::ANY, Dv_Type::TEXT, "journal: Journal", "see File_Journal.h", false},
    {"journal.beta", Kez_Storage_Place::ANY, Dv_Type::TEXT, "journal: Journal", "see File_Journal.h", false},
};

// The row of a storage file by its name, or null.
const Kez_Storage_File *kez_find_storage_file(std::string_view name);
