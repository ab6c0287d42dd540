// Storage files: header writer and parser, whole-file read and write (see Dv_Storage.h).
#include "Dv_Serialization/Dv_Storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "File_Journal/Durable_File.h"
#include "File_Journal/File_Journal.h"
#include "Runtime/Log.h"

// The version goes out lowest byte first whatever the machine's byte order: 9 becomes the bytes 9,
// 0, 0, 0 after "dvb", and 300 would become 44, 1, 0, 0. The header is only appended, so the
// builder must still be empty for it to land at offset 0, where kez_read_dv looks for it.
void write_dv(String_Builder &sb, uint32_t dv, Dv_Type dv_type) {
    if (dv_type == Dv_Type::BINARY) {
        const uint8_t header[7] = {'d',
                                   'v',
                                   'b',
                                   static_cast<uint8_t>(dv),
                                   static_cast<uint8_t>(dv >> 8),
                                   static_cast<uint8_t>(dv >> 16),
                                   static_cast<uint8_t>(dv >> 24)};
        sb.append_bytes(header, sizeof header);
        return;
    }
    sb.print("dv = %\n", dv);
}

std::string write_dv_talloc(uint32_t dv, Dv_Type dv_type) {
    String_Builder sb;
    write_dv(sb, dv, dv_type);
    return sb.take();
}

Dv_Header read_dv(std::string_view buffer, int64_t &offset) {
    const int64_t old_offset = offset;
    const int64_t count = static_cast<int64_t>(buffer.size());
    Dv_Header header;
    // At least four bytes must remain, the length of the shortest text header with a separator,
    // "dv=9". The check also keeps the substr below within the buffer.
    if (old_offset < 0 || old_offset >= count - 3) return header;  // (offset + 3 could overflow)
    std::string_view at = buffer.substr(static_cast<size_t>(old_offset));
    if (at.starts_with("dvb")) {
        // The type is set before the version is known, so a cut-off or zero-version binary header
        // returns BINARY with dv 0. Callers must judge validity by dv, not by the type.
        header.dv_type = Dv_Type::BINARY;
        if (count < old_offset + 7) return header;
        // Each char goes through uint8_t first: where char is signed, a byte such as 0x80 would
        // otherwise widen to 0xFFFFFF80 and overwrite the higher bytes in the OR.
        uint32_t dv = static_cast<uint32_t>(static_cast<uint8_t>(at[3])) |
                      static_cast<uint32_t>(static_cast<uint8_t>(at[4])) << 8 |
                      static_cast<uint32_t>(static_cast<uint8_t>(at[5])) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(at[6])) << 24;
        if (dv == 0) return header;
        header.dv = dv;
        offset = old_offset + 7;
        return header;
    }
    if (!at.starts_with("dv")) return header;

    std::string_view line = at.substr(2);
    int64_t after_line = count;
    size_t lf = line.find('\n');
    if (lf != std::string_view::npos) {
        // The 2 stands for "dv" and the 1 for the LF. For "dv = 9\n" at offset 0, the LF is at
        // index 4 of the rest, so the body starts at 0 + 2 + 4 + 1 = 7. Trimming the CR afterwards
        // does not change this.
        after_line = old_offset + 2 + static_cast<int64_t>(lf) + 1;
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '=')) i++;
    if (i == line.size()) return header;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    uint32_t dv = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') dv = dv * 10 + static_cast<uint32_t>(line[i++] - '0');
    // Zero covers both a line without digits and a number that wraps to it, such as 4294967296.
    if (dv == 0) return header;
    header.dv = dv;
    offset = after_line;
    return header;
}

Dv_File kez_read_dv(std::string_view file_path, bool success_when_doesnt_exist, int64_t max_size) {
    Dv_File file;
    if (durable_file::read_whole(file_path, file.buffer, max_size) == durable_file::Status::OK) {
        file.success = true;
        Dv_Header header = read_dv(file.buffer, file.offset);
        file.dv = header.dv;
        file.dv_type = header.dv_type;
        return file;
    }
    // The current version with an empty buffer is how the whole-file decoders recognise a missing
    // file and let it pass; a file that exists but is empty has dv 0 instead. It also keeps a
    // loader from taking a missing file for one to upgrade.
    file.dv = KEZ_DATA_VERSION;
    file.dv_type = Dv_Type::TEXT;
    file.buffer.clear();
    // Asked only after the read has failed, to tell an unreadable file, which is always a failure,
    // from a missing one, where the caller decides.
    if (durable_file::exists(file_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to read %", file_path);
        file.success = false;
    } else {
        file.success = success_when_doesnt_exist;
    }
    return file;
}

namespace dv_storage_detail {

bool write_file(std::string_view file_path, std::string_view bytes, mode_t mode, Write_Texts texts) {
    const bool binary = texts == Write_Texts::BINARY;
    if (Journal *journal = context.journal) {
        std::string temp_path = journal_get_temp_path_tprint(*journal, file_path);
        // The journal forces the file to the device: with the rest of its transaction at the commit, or at once.
        // Inside a transaction the file is written, and later moved, through the folder the transaction holds open.
        int temp_fd = -1;
        const int folder_fd = journal_folder_fd(*journal, durable_file::folder_of(temp_path));
        if (durable_file::write_new_unsynced_at(folder_fd, temp_path, bytes, mode, temp_fd) !=
            durable_file::Status::OK) {
            // The system's reason is the cause an administrator acts on: a read-only or full disk, a permission.
            const int error = errno;
            kez_log(Kez_Log_Level::ERROR, binary ? "failed to write to % (%)" : "Failed to write % (%)", temp_path,
                    std::strerror(error));
            return false;
        }
        // Until the journal accepts the move, the temporary file is this function's to clean up,
        // hence the removal on refusal.
        if (!journal_write_unsynced(*journal, file_path, temp_path, temp_fd, static_cast<int64_t>(bytes.size()))) {
            durable_file::remove(temp_path);
            kez_log(Kez_Log_Level::ERROR, binary ? "failed to write to %" : "Failed to write %", file_path);
            return false;
        }
        // Inside a transaction, true means the write is queued: the destination keeps its old
        // content until the commit.
        return true;
    }
    // Even without a journal the file is never rewritten in place: a stop mid-write would leave it torn. The temporary
    // name is this process's own: two processes saving the same file (saved logins, preferences) at once would
    // otherwise each replace the other's temporary file and could rename a half-written one over the destination.
    std::string temp_path = tprint("%.%.temp", file_path, static_cast<int64_t>(getpid()));
    // The rename runs only if the write succeeded. Either failure ends in the same cleanup, which
    // removes a partial file as well as a complete one that could not be moved.
    if (durable_file::write_new(temp_path, bytes, mode) != durable_file::Status::OK ||
        !durable_file::rename_over(temp_path, file_path)) {
        // Saved before the removal, which may set errno itself.
        const int error = errno;
        durable_file::remove(temp_path);
        kez_log(Kez_Log_Level::ERROR,
                binary ? "failed to write to % (not journaled; %)" : "Failed to write % (not journaled; %)", file_path,
                std::strerror(error));
        return false;
    }
    return true;
}

// Must run on an empty pool, before the body is encoded, so that the header opens the file. Its 7
// bytes count towards KEZ_DV_BINARY_FILE_LIMIT.
void append_binary_header(std::vector<uint8_t> &pool) {
    std::string header = write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY);
    pool.insert(pool.end(), header.begin(), header.end());
}

bool file_already_holds(std::string_view file_path, std::string_view bytes) {
    if (context.journal && !context.journal->transactions.empty()) return false;
    // The size first: a file of another size differs, and is not read (nor refused as too large, which logs).
    struct stat st {};
    if (::stat(std::string(file_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != bytes.size())
        return false;
    std::string held;
    // The comparison is still needed after the size check, since equal sizes say nothing about
    // content. The read limit refuses a file that has grown since the stat.
    return durable_file::read_whole(file_path, held, static_cast<int64_t>(bytes.size())) == durable_file::Status::OK &&
           held == bytes;
}

void report_encode_failure(std::string_view file_path) {
    kez_log(Kez_Log_Level::ERROR, "Failed to serialized data to be written to %", file_path);
}

} // namespace dv_storage_detail

// No header is added here; kez_write_dv_text puts it into the builder before the roots.
bool kez_write_dv(std::string_view file_path, const String_Builder &sb, mode_t mode) {
    return dv_storage_detail::write_file(file_path, sb.view(), mode, dv_storage_detail::Write_Texts::BUILDER);
}

// `what` is a clause without a final stop, as the format supplies it: "... at byte 0: it is empty.
// Restore it from a backup".
void kez_log_damaged_file(std::string_view file_path, int64_t offset, std::string_view what) {
    kez_log(Kez_Log_Level::ERROR, "% is damaged at byte %: %. Restore it from a backup", file_path, offset, what);
}

bool kez_dv_header_is_valid(const Dv_File &file, std::string_view file_path) {
    if (file.dv != 0) return true;
    kez_log_damaged_file(file_path, 0, file.buffer.empty() ? "it is empty" : "it has no data-version header");
    return false;
}

void kez_log_file_upgrade(std::string_view file_path, uint32_t from_dv) {
    kez_log(Kez_Log_Level::INFO, "Loaded file % and upgraded it from data version % to %", file_path, from_dv,
            KEZ_DATA_VERSION);
}

// An empty result can be a blank line or the end, so a caller tells them apart by whether `offset`
// moved. With "a\r\nb" the calls give "a" (offset 3), "b" (offset 4), then an empty view with
// offset still 4. The views point into `buffer` and last only as long as its bytes.
std::string_view read_line_no_alloc(std::string_view buffer, int64_t &offset) {
    if (offset < 0 || offset >= static_cast<int64_t>(buffer.size())) return {};
    size_t start = static_cast<size_t>(offset);
    size_t lf = buffer.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
        line = buffer.substr(start);
        offset = static_cast<int64_t>(buffer.size());
    } else {
        line = buffer.substr(start, lf - start);
        offset = static_cast<int64_t>(lf + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The match is exact and case-sensitive, on the bare file name without a folder. The pointer leads
// into the constant table, so it stays valid and is not to be freed.
const Kez_Storage_File *kez_find_storage_file(std::string_view name) {
    for (const Kez_Storage_File &file : KEZ_STORAGE_FILES)
        if (file.name == name) return &file;
    return nullptr;
}
