// The indexed admin log of versions before 1.1.0, and the two upgrades that read it (see Kez_Admin_Log.h).
//
// Every count and offset read from the file is checked against the file's size before anything is reserved or read,
// so a forged count or index entry is refused at once. Files are read and written in pieces of at most 4,096 bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Admin_Log.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Utils.h"
#include "Runtime/Log.h"

namespace {

constexpr int64_t KEZ_ADMIN_LOG_INDEX_STEP = 4096;
// The head read at open: the header and the count lie in it.
constexpr size_t KEZ_ADMIN_LOG_HEAD_SIZE = 40;
// Pieces of reads and copies, and the largest encoded action that can be appended.
constexpr size_t KEZ_ADMIN_LOG_PIECE = 4096;
// The header, a zero count and 4,096 zero entries.
constexpr int64_t KEZ_ADMIN_LOG_NEW_FILE_SIZE = 7 + 8 + 4 * KEZ_ADMIN_LOG_INDEX_STEP;
static_assert(KEZ_ADMIN_LOG_NEW_FILE_SIZE == 16'399);

// ---- file access (whole pieces: a short count means the file ended or failed) ----

bool file_seek(const Kez_Admin_Log_File &file, int64_t position) {
    return position >= 0 && ::lseek(file.fd(), static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

// Reads up to `size` bytes; the number read (fewer at the end of the file), or -1 on an error.
int64_t file_read(const Kez_Admin_Log_File &file, void *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(file.fd(), static_cast<char *>(data) + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool file_write_all(const Kez_Admin_Log_File &file, const void *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(file.fd(), static_cast<const char *>(data) + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// A write to the log's own file; the test seam can make one of them fail.
bool log_write(Kez_Admin_Log_OLD &log, const void *data, size_t size) {
    if (log.fail_write_number > 0 && --log.fail_write_number == 0) return false;
    return file_write_all(log.file, data, size);
}

int64_t file_size(const Kez_Admin_Log_File &file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// A new file at `path`, replacing whatever is there (a link there is replaced, never followed).
Kez_Admin_Log_File create_file(std::string_view path) {
    std::string c_path(path);
    ::unlink(c_path.c_str());
    return Kez_Admin_Log_File(::open(c_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

// Reads up to the first 40 bytes; false on a read error.
bool read_head(const Kez_Admin_Log_File &file, std::vector<uint8_t> &head) {
    head.assign(KEZ_ADMIN_LOG_HEAD_SIZE, 0);
    if (!file_seek(file, 0)) return false;
    int64_t got = file_read(file, head.data(), head.size());
    if (got < 0) return false;
    head.resize(static_cast<size_t>(got));
    return true;
}

// ---- the parts both indexed forms share ----

// Reads the count N at `file_position_index_count` and the N used index entries; the index room is taken to be the
// one the writer reserves for N.
bool read_index(Kez_Admin_Log_OLD &log, std::span<const uint8_t> head) {
    const int64_t at = log.file_position_index_count;
    if (at < 0 || at + 8 > static_cast<int64_t>(head.size())) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to deserialize index count");
        return false;
    }
    int64_t count = 0;
    std::memcpy(&count, head.data() + at, 8);
    // A count whose entries the file cannot hold is forged or damaged: refused before anything is sized by it.
    const int64_t size = file_size(log.file);
    if (count < 0 || size < at + 8 || count > (size - at - 8) / 4) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to read index");
        return false;
    }
    if (!file_seek(log.file, at)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to set file position to read index");
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(8 + 4 * count));
    if (file_read(log.file, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to read index");
        return false;
    }
    log.index_capacity = kez_admin_log_calc_index_size_old(count);
    log.index.clear();
    log.index.reserve(static_cast<size_t>(count));
    int64_t offset = 0;
    if (!read_binary(std::span<const uint8_t>(bytes), offset, log.index)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to deserialize index");
        return false;
    }
    return true;
}

bool load_action_bytes(Kez_Admin_Log_OLD &log) {
    if (!log.action_bytes.empty()) return true;
    const int64_t total = log.index.empty() ? 0 : static_cast<int64_t>(log.index.back());
    const int64_t start = kez_admin_log_get_file_position_start_actions_old(log, 0);
    if (total == 0) return true;
    // A last entry beyond the end of the file is refused before its size is reserved.
    const int64_t size = file_size(log.file);
    if (size < start + total) {
        kez_log(Kez_Log_Level::ERROR,
                "Couldn't read admin log action bytes (wanted to read %, read %). Discarding the % already read",
                total, std::max<int64_t>(0, size - start), kez_size_tprint(0));
        return false;
    }
    log.action_bytes.reserve(static_cast<size_t>(total) + 2048);
    if (!file_seek(log.file, start)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't read admin log, failed to set position % to read actions", start);
        return false;
    }
    std::array<uint8_t, KEZ_ADMIN_LOG_PIECE> piece;
    while (static_cast<int64_t>(log.action_bytes.size()) < total) {
        const size_t wanted =
            static_cast<size_t>(std::min<int64_t>(total - static_cast<int64_t>(log.action_bytes.size()), piece.size()));
        const int64_t got = file_read(log.file, piece.data(), wanted);
        if (got != static_cast<int64_t>(wanted)) {
            // Stop here: asked again, the same short piece would come back for ever, and the actions read so far
            // are not the log.
            kez_log(Kez_Log_Level::ERROR,
                    "Couldn't read admin log action bytes (wanted to read %, read %). Discarding the % already read",
                    wanted, std::max<int64_t>(0, got), kez_size_tprint(static_cast<int64_t>(log.action_bytes.size())));
            std::vector<uint8_t>().swap(log.action_bytes);
            return false;
        }
        log.action_bytes.insert(log.action_bytes.end(), piece.begin(), piece.begin() + got);
    }
    return true;
}

// Decodes the action bytes back to back. An action that does not decode ends the decoding and fails it: going on
// could not find the next action, and stopping quietly would drop the rest of the log.
template <class Action>
bool decode_actions(const std::vector<uint8_t> &bytes, int64_t count, std::vector<Action> &actions) {
    actions.clear();
    // Every action takes at least its fixed part, so the bytes bound the count a forged index could claim.
    constexpr uint64_t smallest_action = dv::min_encoded_size<Action>();
    actions.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(count, 0)),
                                                           bytes.size() / smallest_action)));
    const std::span<const uint8_t> view(bytes);
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(bytes.size())) {
        const int64_t at = offset;
        Action action{};
        if (!read_binary(view, offset, action)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to decode admin log action % at byte %", actions.size(), at);
            return false;
        }
        actions.push_back(std::move(action));
    }
    return true;
}

// Reads and converts the actions of a data-version-8 indexed log whose header has been read; dropped actions (see
// the converter) are left out.
bool read_dv8_actions(Kez_Admin_Log__dv8 &log, std::span<const uint8_t> head, std::vector<Kez_Admin_Action> &out) {
    if (!read_index(log, head)) return false;
    if (!kez_admin_log_load_action_bytes_old_dv8(log)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to load action bytes");
        return false;
    }
    std::vector<Kez_Admin_Action__dv8> old_actions;
    if (!kez_admin_log_create_actions_from_bytes_old_dv8(log, old_actions)) return false;
    out.clear();
    out.reserve(old_actions.size());
    for (Kez_Admin_Action__dv8 &old : old_actions) {
        Kez_Dv_Converted<Kez_Admin_Action> converted = convert(std::move(old));
        if (converted.keep) out.push_back(std::move(converted.value));
    }
    return true;
}

// Replaces the data-version-8 log at `log.file_path` by a data-version-9 indexed log of `actions` and leaves `log`
// open on the new file. The new file is written whole and synced under a temporary name first, then moved over the
// old one through the context's journal (at the commit of an open transaction) or by a rename, so that a stop
// leaves the old file or the new one. The new file stays open through the move.
bool replace_with_indexed_log(Kez_Admin_Log_OLD &log, const std::vector<Kez_Admin_Action> &actions) {
    const std::string path = log.file_path;
    Journal *journal = context.journal;
    const std::string temp_path =
        journal ? journal_get_temp_path_tprint(*journal, path) : tprint("%.%.temp", path, static_cast<int64_t>(getpid()));
    Kez_Admin_Log_OLD fresh;
    bool written = kez_admin_log_create_old(fresh, temp_path, static_cast<int64_t>(actions.size())) &&
                   kez_admin_log_write_old(fresh, actions);
    if (written && ::fsync(fresh.file.fd()) != 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write %", temp_path);
        written = false;
    }
    if (written) {
        written = journal ? journal_write(*journal, path, temp_path) : durable_file::rename_over(temp_path, path);
        if (!written) kez_log(Kez_Log_Level::ERROR, "Failed to write %", path);
    }
    if (!written) {
        fresh.file.close();
        durable_file::remove(temp_path);
        return false;
    }
    fresh.file_path = path;
    log.file.close();
    log = std::move(fresh);
    return true;
}

} // namespace

Kez_Admin_Log_File &Kez_Admin_Log_File::operator=(Kez_Admin_Log_File &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Kez_Admin_Log_File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int64_t kez_admin_log_calc_index_size_old(int64_t n) {
    return n / KEZ_ADMIN_LOG_INDEX_STEP * KEZ_ADMIN_LOG_INDEX_STEP + KEZ_ADMIN_LOG_INDEX_STEP;
}

int64_t kez_admin_log_get_file_position_start_actions_old(const Kez_Admin_Log_OLD &log, int64_t capacity) {
    if (capacity == 0) capacity = log.index_capacity;
    return log.file_position_index_count + 8 + 4 * capacity;
}

int64_t kez_admin_log_get_file_position_end_actions_old(const Kez_Admin_Log_OLD &log, int64_t capacity) {
    const int64_t last = log.index.empty() ? 0 : static_cast<int64_t>(log.index.back());
    return kez_admin_log_get_file_position_start_actions_old(log, capacity) + last;
}

bool kez_admin_log_open_old(Kez_Admin_Log_OLD &log, std::string_view folder_path) {
    const std::string path = std::string(folder_path) + std::string(KEZ_ADMIN_LOG_FILE_NAME);
    log.file = Kez_Admin_Log_File(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!log.file.is_open()) {
        kez_log(Kez_Log_Level::DEBUG, "Couldn't load admin log, failed to open '%'", path);
        return false;
    }
    log.file_path = path;
    log.index.clear();
    log.action_bytes.clear();

    std::vector<uint8_t> head;
    if (!read_head(log.file, head)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to read");
        return false;
    }
    if (head.empty()) {
        // An empty log; its first write puts the header in front of the index.
        log.file_position_index_count = 7;
        log.index_capacity = 0;
        return true;
    }
    int64_t offset = 0;
    const std::string_view head_text(reinterpret_cast<const char *>(head.data()), head.size());
    const Dv_Header header = read_dv(head_text, offset);
    // Bytes without a binary header are no admin log, and converting them would rewrite someone's file.
    if (header.dv == 0 || header.dv_type != Dv_Type::BINARY) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to deserialize index count");
        return false;
    }
    log.file_position_index_count = offset;
    if (header.dv > 8) return read_index(log, head);

    assert_and_break(header.dv == 8, "Admin log of data version % is read as data version 8", header.dv);
    Kez_Admin_Log__dv8 old;
    old.file = std::move(log.file);
    old.file_path = path;
    old.file_position_index_count = offset;
    std::vector<Kez_Admin_Action> actions;
    if (!read_dv8_actions(old, head, actions)) return false;
    old.file.close();
    kez_log_file_upgrade(path, header.dv);
    return replace_with_indexed_log(log, actions);
}

bool kez_admin_log_load_action_bytes_old(Kez_Admin_Log_OLD &log) { return load_action_bytes(log); }

bool kez_admin_log_create_actions_from_bytes_old(const Kez_Admin_Log_OLD &log,
                                                 std::vector<Kez_Admin_Action> &actions) {
    return decode_actions(log.action_bytes, static_cast<int64_t>(log.index.size()), actions);
}

namespace {

// Copies `length` bytes from the start of `from` through `write(data, size) -> bool`; says which step failed.
enum class Copy_Failure : uint8_t { NONE = 0, READ = 1, WRITE = 2 };
template <class Write>
Copy_Failure copy_from_start(const Kez_Admin_Log_File &from, int64_t length, Write &&write) {
    std::array<uint8_t, KEZ_ADMIN_LOG_PIECE> piece;
    for (int64_t copied = 0; copied < length;) {
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(length - copied, piece.size()));
        if (file_read(from, piece.data(), wanted) != static_cast<int64_t>(wanted)) return Copy_Failure::READ;
        if (!write(piece.data(), wanted)) return Copy_Failure::WRITE;
        copied += static_cast<int64_t>(wanted);
    }
    return Copy_Failure::NONE;
}

// Moves the action bytes behind an index of `capacity` entries, copying from the end towards the start (the new place
// lies after the old one and may overlap it). A log opened from an empty file gets its header first. The line of the
// failing step is logged.
bool move_actions(Kez_Admin_Log_OLD &log, int64_t capacity, int64_t file_length) {
    if (file_length == 0) {
        String_Builder header;
        write_dv(header, KEZ_DATA_VERSION, Dv_Type::BINARY);
        const int64_t zero_count = 0;
        header.append_bytes(&zero_count, sizeof zero_count);
        if (!file_seek(log.file, 0) || !log_write(log, header.view().data(), header.size())) {
            kez_log(Kez_Log_Level::ERROR, "Failed to write actions (managed to copy % bytes)", 0);
            return false;
        }
    }
    const int64_t old_end = kez_admin_log_get_file_position_end_actions_old(log, log.index_capacity);
    const int64_t length = old_end - kez_admin_log_get_file_position_start_actions_old(log, log.index_capacity);
    const int64_t new_end = kez_admin_log_get_file_position_start_actions_old(log, capacity) + length;
    std::array<uint8_t, KEZ_ADMIN_LOG_PIECE> piece;
    for (int64_t copied = 0; copied < length;) {
        const int64_t wanted = std::min<int64_t>(length - copied, piece.size());
        const int64_t read_at = old_end - wanted - copied;
        if (!file_seek(log.file, read_at)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to set position % to copy actions (managed to copy % bytes)", read_at,
                    copied);
            return false;
        }
        const int64_t got = file_read(log.file, piece.data(), static_cast<size_t>(wanted));
        if (got != wanted) {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to read actions (expected to read % bytes and only read %; managed to copy % bytes)",
                    wanted, std::max<int64_t>(got, 0), copied);
            return false;
        }
        const int64_t write_at = new_end - got - copied;
        if (!file_seek(log.file, write_at)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to set position % to copy actions (managed to copy % bytes)",
                    write_at, copied);
            return false;
        }
        if (!log_write(log, piece.data(), static_cast<size_t>(got))) {
            kez_log(Kez_Log_Level::ERROR, "Failed to write actions (managed to copy % bytes)", copied);
            return false;
        }
        copied += got;
    }
    return true;
}

// Makes room for `capacity` index entries: backs the file up to "<log>.bak", moves the action bytes and, when the
// move fails, copies the backup back. The backup stays on disk either way.
bool grow_index(Kez_Admin_Log_OLD &log, int64_t capacity) {
    const std::string backup_path = tprint("%.bak", log.file_path);
    kez_log(Kez_Log_Level::INFO, "Admin log needs to grow, creating backup '%' to have a fallback in case of failure",
            backup_path);
    Kez_Admin_Log_File backup = create_file(backup_path);
    if (!backup.is_open()) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create admin log backup, couldn't open '%'", backup_path);
        return false;
    }
    const int64_t length = file_size(log.file);
    if (length < 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create admin log backup, couldn't get the admin log's length");
        return false;
    }
    if (!file_seek(log.file, 0)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create admin log backup, couldn't set position at the start");
        return false;
    }
    auto write_backup = [&](const void *data, size_t size) { return file_write_all(backup, data, size); };
    switch (copy_from_start(log.file, length, write_backup)) {
    case Copy_Failure::READ:
        kez_log(Kez_Log_Level::ERROR, "Failed to create admin log backup, couldn't read from admin log");
        return false;
    case Copy_Failure::WRITE:
        kez_log(Kez_Log_Level::ERROR, "Failed to create admin log backup, couldn't write to admin log backup");
        return false;
    case Copy_Failure::NONE: break;
    }
    // The backup is the way back: it must be on the device before the log is changed in place.
    if (::fsync(backup.fd()) != 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create admin log backup, couldn't write to admin log backup");
        return false;
    }

    if (move_actions(log, capacity, length)) {
        log.index_capacity = capacity;
        kez_log(Kez_Log_Level::INFO, "Succeeded growing admin log");
        return true;
    }
    kez_log(Kez_Log_Level::INFO, "Failed to grow admin log, trying to revert to the backup '%'", backup_path);
    Copy_Failure revert = Copy_Failure::READ;
    auto write_log = [&](const void *data, size_t size) { return log_write(log, data, size); };
    if (file_seek(backup, 0) && file_seek(log.file, 0)) revert = copy_from_start(backup, length, write_log);
    // Bytes the move wrote beyond the old end would stay behind the restored log.
    if (revert == Copy_Failure::NONE && ::ftruncate(log.file.fd(), static_cast<off_t>(length)) != 0)
        revert = Copy_Failure::WRITE;
    if (revert == Copy_Failure::READ) {
        kez_log(Kez_Log_Level::ERROR,
                "Couldn't read from admin log backup. This implies that your admin log may be corrupted, please "
                "shutdown Kez and try to manually copy the '%' to '%'",
                backup_path, log.file_path);
    } else if (revert == Copy_Failure::WRITE) {
        kez_log(Kez_Log_Level::ERROR,
                "Couldn't write to admin log. This implies that your admin log may be corrupted, please shutdown Kez "
                "and try to manually copy the '%' to '%'",
                backup_path, log.file_path);
    }
    return false;
}

// Steps 5 and 6 of an append: the actions' bytes after the last action, then their index entries, then the count.
bool append_actions(Kez_Admin_Log_OLD &log, const std::vector<Kez_Admin_Action> &actions, size_t &added) {
    const int64_t count_before = static_cast<int64_t>(log.index.size());
    const int64_t index_position = log.file_position_index_count + 8 + 4 * count_before;
    const int64_t start = kez_admin_log_get_file_position_start_actions_old(log, 0);
    int64_t end = kez_admin_log_get_file_position_end_actions_old(log, 0);
    if (!file_seek(log.file, end)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't set file position to % for action", end);
        return false;
    }
    std::array<uint8_t, KEZ_ADMIN_LOG_PIECE> scratch;
    for (const Kez_Admin_Action &action : actions) {
        int64_t size = 0;
        if (!write_binary(std::span<uint8_t>(scratch), size, action)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't serialize action % into binary",
                    action);
            return false;
        }
        if (end + size - start > static_cast<int64_t>(UINT32_MAX) ||
            !log_write(log, scratch.data(), static_cast<size_t>(size))) {
            kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't write action %", action);
            return false;
        }
        log.action_bytes.insert(log.action_bytes.end(), scratch.begin(), scratch.begin() + size);
        end += size;
        log.index.push_back(static_cast<uint32_t>(end - start));
        added++;
    }

    const int64_t count = static_cast<int64_t>(log.index.size());
    if (!file_seek(log.file, index_position)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't set position % for index",
                index_position);
        return false;
    }
    if (!log_write(log, log.index.data() + count_before, 4 * added)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't write action end to index");
        return false;
    }
    if (!file_seek(log.file, log.file_position_index_count)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't set position % to update index count to %",
                log.file_position_index_count, count);
        return false;
    }
    if (!log_write(log, &count, sizeof count)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to write to admin log, couldn't update index count to %", count);
        return false;
    }
    return true;
}

} // namespace

bool kez_admin_log_write_old(Kez_Admin_Log_OLD &log, const std::vector<Kez_Admin_Action> &actions) {
    if (actions.empty()) return true;
    const int64_t required =
        kez_admin_log_calc_index_size_old(static_cast<int64_t>(log.index.size() + actions.size()));
    if (log.index_capacity < required && !grow_index(log, required)) return false;

    const size_t index_before = log.index.size();
    const size_t bytes_before = log.action_bytes.size();
    size_t added = 0;
    const bool written = append_actions(log, actions, added);
    if (!written) {
        // The count on disk still names the old actions; so does the state again.
        log.index.resize(index_before);
        log.action_bytes.resize(bytes_before);
    }
    ::fsync(log.file.fd());
    return written;
}

void kez_admin_log_close_old(Kez_Admin_Log_OLD &log) {
    kez_log(Kez_Log_Level::DEBUG, "Closing Admin Log");
    log.file.close();
}

bool kez_admin_log_create_old(Kez_Admin_Log_OLD &log, std::string_view file_path, int64_t num_actions_to_write) {
    log.file = create_file(file_path);
    if (!log.file.is_open()) {
        kez_log(Kez_Log_Level::DEBUG, "Couldn't open admin log to convert on upgrade, failed to open '%'", file_path);
        return false;
    }
    log.file_path = std::string(file_path);
    log.index.clear();
    log.action_bytes.clear();
    log.file_position_index_count = 7;
    log.index_capacity = kez_admin_log_calc_index_size_old(num_actions_to_write);

    std::vector<uint8_t> start(static_cast<size_t>(KEZ_ADMIN_LOG_NEW_FILE_SIZE), 0);
    const std::string header = write_dv_talloc(KEZ_DATA_VERSION, Dv_Type::BINARY);
    std::memcpy(start.data(), header.data(), header.size());
    if (!log_write(log, start.data(), start.size())) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't initialize admin log, failed to write default index");
        return false;
    }
    return true;
}

// ---- the upgrades ----

int64_t kez_admin_log_calc_index_size_dv8(int64_t n) { return kez_admin_log_calc_index_size_old(n); }

int64_t kez_admin_log_get_file_position_start_actions_old_dv8(const Kez_Admin_Log__dv8 &log) {
    return kez_admin_log_get_file_position_start_actions_old(log, 0);
}

bool kez_admin_log_load_action_bytes_old_dv8(Kez_Admin_Log__dv8 &log) { return load_action_bytes(log); }

bool kez_admin_log_create_actions_from_bytes_old_dv8(const Kez_Admin_Log__dv8 &log,
                                                     std::vector<Kez_Admin_Action__dv8> &actions) {
    return decode_actions(log.action_bytes, static_cast<int64_t>(log.index.size()), actions);
}

bool kez_admin_log_load_dv8(Kez_Admin_Log &admin_log) {
    Kez_Admin_Log__dv8 log;
    log.file_path = admin_log.file_path;
    // Only read: the upgraded log reaches the disk through kez_admin_log_write.
    log.file = Kez_Admin_Log_File(::open(log.file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!log.file.is_open()) {
        kez_log(Kez_Log_Level::DEBUG, "Couldn't load admin log, failed to open '%'", log.file_path);
        return false;
    }
    std::vector<uint8_t> head;
    if (!read_head(log.file, head)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to read");
        return false;
    }
    if (head.empty()) return false;
    int64_t offset = 0;
    const Dv_Header header =
        read_dv(std::string_view(reinterpret_cast<const char *>(head.data()), head.size()), offset);
    if (header.dv != 8 || header.dv_type != Dv_Type::BINARY) {
        kez_log(Kez_Log_Level::ERROR, "Expected to find data version 8 on % but found % instead, cannot upgrade admin log",
                log.file_path, header.dv);
        return false;
    }
    log.file_position_index_count = offset;
    std::vector<Kez_Admin_Action> actions;
    if (!read_dv8_actions(log, head, actions)) return false;
    log.file.close();
    return kez_admin_log_write(admin_log, std::move(actions));
}

bool kez_admin_log_convert_to_1_1_0_format_and_fix_users(std::string_view folder_path,
                                                        std::vector<Kez_Admin_Action> &actions) {
    actions.clear();
    Kez_Admin_Log_OLD log;
    if (!kez_admin_log_open_old(log, folder_path)) return false;
    if (!kez_admin_log_load_action_bytes_old(log) || !kez_admin_log_create_actions_from_bytes_old(log, actions)) {
        actions.clear();
        kez_admin_log_close_old(log);
        return false;
    }
    if (kez_admin_log_fix_user_roles(actions).renumbered)
        kez_log(Kez_Log_Level::INFO, "Correcting admin log entries for user adds / edits that had not properly been "
                                     "upgraded from pre 1.0 to 1.0+");
    kez_admin_log_close_old(log);
    return true;
}
