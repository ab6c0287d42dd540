// The integrity check of one stored revision: every manifest entry read back from its chunk file through the check's
// buffer, decoded block by block and hashed, and compared with the checksum of the revision's change (see
// Kez_Manifest.h). The read may be done in pieces (kez_integrity_content_advance) that touch only the check's reading
// members and a copy of the records, so that a worker can run them; their lines are logged by the tick afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Connection.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Runtime/Log.h"

namespace {

// A block of this size or more is refused before it is buffered: the unread bytes then never exceed half of the
// 2 MiB buffer when a refill is due.
constexpr int64_t LARGEST_BUFFERED_BLOCK = int64_t{1} << 20;

enum class Refill : uint8_t { OK = 0, READ_FAILED = 1, RESET_FAILED = 2 };

// Moves the unread bytes to the front of the buffer and reads from the chunk file into the rest, until it is full or
// the file ends. READ_FAILED when the read fails or gives no byte.
Refill refill(Kez_Server_Integrity_Check &check) {
    std::vector<uint8_t> &buffer = check.buffer;
    const int64_t capacity = static_cast<int64_t>(buffer.size());
    if (check.buffer_size > capacity / 2) {
        assert_and_break(false, "% unread bytes fill more than half of the integrity check's buffer",
                         check.buffer_size);
        return Refill::RESET_FAILED;
    }
    if (check.buffer_size > 0)
        std::memmove(buffer.data(), buffer.data() + check.buffer_offset, static_cast<size_t>(check.buffer_size));
    check.buffer_offset = 0;
    int64_t added = 0;
    while (check.buffer_size < capacity) {
        ssize_t n = ::read(check.chunk_file.get(), buffer.data() + check.buffer_size,
                           static_cast<size_t>(capacity - check.buffer_size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 || added == 0) return Refill::READ_FAILED;
            break;
        }
        check.buffer_size += n;
        added += n;
    }
    return added > 0 ? Refill::OK : Refill::READ_FAILED;
}

// Offsets and sizes come from a manifest file: a damaged pair wraps instead of overflowing, and then fails the next
// entry's position test.
int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Refills the buffer; the reason it could not, or empty.
std::string refill_failure(Kez_Server_Integrity_Check &check, const std::string &chunk_path) {
    switch (refill(check)) {
    case Refill::OK: return {};
    case Refill::RESET_FAILED: return tprint("Couldn't reset buffer to read from chunk file %", chunk_path);
    case Refill::READ_FAILED: break;
    }
    return tprint("Couldn't read from chunk file %", chunk_path);
}

void consume(Kez_Server_Integrity_Check &check, int64_t count) {
    check.buffer_offset += count;
    check.buffer_size -= count;
}

// The failure of the read at its current entry: the chunk file closed, the line kept for the tick.
void fail_read(Kez_Server_Integrity_Check &check, Kez_Integrity_Content_Read &read, uint32_t asset_id,
               const std::string &reason) {
    check.chunk_file.reset();
    read.done = true;
    read.result = {Kez_Changelist_Integrity::FAILED, asset_id};
    read.level = Kez_Log_Level::ERROR;
    read.line = tprint("[FAILED] % failed integrity check: %", kez_shelf_id_tprint(read.requested), reason);
}

void log_check_line(uint64_t connection_id, Kez_Log_Level level, const std::string &line) {
    if (connection_id != 0) kez_log(level, "% %", tprint("[conn:%]", connection_id), line);
    else kez_log(level, "%", line);
}

// Opens the entry's chunk file and stands at its offset when the open file or its position is not already right;
// false when the read failed.
bool position_at_entry(Kez_Server_Integrity_Check &check, Kez_Integrity_Content_Read &read,
                       const Kez_Changelist_Manifest_Entry &entry) {
    if (!check.chunk_file.is_open() || entry.chunk != check.chunk) {
        check.chunk_file.reset();
        check.buffer_offset = 0;
        check.buffer_size = 0;
        check.chunk = entry.chunk;
        // A file just opened stands at 0, whatever the previous chunk's position was.
        check.chunk_offset = 0;
        read.chunk_path = read.revision_folder + std::to_string(entry.chunk);
        check.chunk_file = File_Descriptor(::open(read.chunk_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!check.chunk_file.is_open()) {
            read.open_failure_path = read.chunk_path;
            read.open_failure_errno = errno;
            fail_read(check, read, entry.asset_id, tprint("Couldn't open chunk file %", read.chunk_path));
            return false;
        }
    }
    if (entry.offset != check.chunk_offset) {
        check.chunk_offset = entry.offset;
        check.buffer_offset = 0;
        check.buffer_size = 0;
        if (entry.offset < 0 || ::lseek(check.chunk_file.get(), entry.offset, SEEK_SET) < 0) {
            fail_read(check, read, entry.asset_id,
                      tprint("Couldn't set position to % on chunk file %", entry.offset, read.chunk_path));
            return false;
        }
    }
    return true;
}

// Reads, decodes and hashes the next block of the current entry; false when the read failed.
bool read_block(Kez_Server_Integrity_Check &check, Kez_Integrity_Content_Read &read,
                const Kez_Changelist_Manifest_Entry &entry, int64_t &used) {
    const uint32_t asset_id = entry.asset_id;
    const std::string &chunk_path = read.chunk_path;
    const auto fail = [&](const std::string &reason) {
        fail_read(check, read, asset_id, reason);
        return false;
    };
    if (check.buffer_size < KEZ_COMPRESSED_BLOCK_HEADER_SIZE) {
        if (std::string failure = refill_failure(check, chunk_path); !failure.empty()) return fail(failure);
        if (check.buffer_size < KEZ_COMPRESSED_BLOCK_HEADER_SIZE)
            return fail(tprint("Couldn't read the compressed block size for % from chunk file %",
                               kez_asset_id_tprint(asset_id), chunk_path));
    }
    uint32_t word = 0;
    std::memcpy(&word, check.buffer.data() + check.buffer_offset, sizeof word);
    const int64_t block_size = static_cast<int32_t>(word);
    if (read.remaining < KEZ_COMPRESSED_BLOCK_HEADER_SIZE)
        return fail(tprint("% was supposed to have % bytes, but we read more than that while trying to read "
                           "compressed block size",
                           kez_asset_id_tprint(asset_id), entry.size));
    if (block_size < 1)
        return fail(tprint("Read corrupted compressed size block with % bytes for % from chunk file %", block_size,
                           kez_asset_id_tprint(asset_id), chunk_path));
    consume(check, KEZ_COMPRESSED_BLOCK_HEADER_SIZE);

    if (check.buffer_size < block_size) {
        if (block_size >= LARGEST_BUFFERED_BLOCK)
            return fail(tprint("Read corrupted compressed size block with % bytes for % from chunk file %",
                               block_size, kez_asset_id_tprint(asset_id), chunk_path));
        if (std::string failure = refill_failure(check, chunk_path); !failure.empty()) return fail(failure);
        if (check.buffer_size < block_size)
            return fail(tprint("Couldn't read the compressed block with % bytes for % from chunk file %", block_size,
                               kez_asset_id_tprint(asset_id), chunk_path));
    }

    Kez_Decompress_Result decoded =
        kez_decompress(check.decompressor, check.buffer.data() + check.buffer_offset, block_size);
    if (!decoded.success)
        return fail(tprint("Couldn't decompress block read for % from chunk file %", kez_asset_id_tprint(asset_id),
                           chunk_path));
    consume(check, block_size);
    used += KEZ_COMPRESSED_BLOCK_HEADER_SIZE + block_size;
    read.remaining -= KEZ_COMPRESSED_BLOCK_HEADER_SIZE + block_size;
    if (read.remaining < 0)
        return fail(tprint("% was supposed to have % bytes, but we read more than that while trying to read "
                           "compressed block",
                           kez_asset_id_tprint(asset_id), entry.size));
    XXH64_update(&check.hash_state, decoded.decompressed.data(), decoded.decompressed.size());
    return true;
}

// Compares the digest of the entry just read with its change's checksum; false when the read failed.
bool compare_checksum(Kez_Server_Integrity_Check &check, Kez_Integrity_Content_Read &read,
                      const Kez_Changelist_Manifest_Entry &entry) {
    const uint32_t asset_id = entry.asset_id;
    const std::vector<Kez_Integrity_Content_Read::Change> &changes = read.changes;
    const uint64_t digest = XXH64_digest(&check.hash_state);
    size_t found = changes.size();
    for (size_t i = read.search_start; i < changes.size(); i++) {
        if (changes[i].asset_id == asset_id) {
            found = i;
            break;
        }
        // Changes without content have no entry: the search need not look at them again.
        if (i == read.search_start && changes[i].size == 0) read.search_start++;
    }
    if (found == changes.size()) {
        fail_read(check, read, asset_id,
                  tprint("Checksum for % failed. Computed % but couldn't find any entry for it in the changelist "
                         "revision",
                         kez_asset_id_tprint(asset_id), digest));
        return false;
    }
    if (changes[found].checksum != digest) {
        fail_read(check, read, asset_id,
                  tprint("Checksum for % failed. Expected % and computed %", kez_asset_id_tprint(asset_id),
                         changes[found].checksum, digest));
        return false;
    }
    if (found == read.search_start) read.search_start++;
    check.chunk_offset = wrapping_add(check.chunk_offset, entry.size);
    return true;
}

} // namespace

bool kez_integrity_content_prepare(Kez_Project &project, Kez_Server_Integrity_Check &check,
                                   const Kez_Connection &connection, Kez_Integrity_Content_Read &read,
                                   Kez_Integrity_Result &decided) {
    const Kez_Shelf_Id requested = check.current_shelf_id;
    // A failure names the revision as it was asked for: revision 0 prints without a number.
    const auto fail = [&](const std::string &reason) {
        log_check_line(connection.id, Kez_Log_Level::ERROR,
                       tprint("[FAILED] % failed integrity check: %", kez_shelf_id_tprint(requested), reason));
        decided = {Kez_Changelist_Integrity::FAILED, 0};
        return false;
    };

    Kez_Changelist *cl = kez_project_get_cl(project, requested.cl_id);
    if (!cl) return fail("Tried to check it but the changelist does not exist");
    uint32_t revision_number = requested.cl_revision;
    if (revision_number == 0)
        revision_number =
            cl->state == Kez_Changelist_State::COMMITTED ? cl->committed_revision.revision : cl->num_revisions;
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project, *cl, revision_number);
    if (!revision) return fail("Couldn't load changelist revision");
    const Kez_Shelf_Id checked{requested.cl_id, revision_number};

    const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, checked.cl_id, checked.cl_revision);
    if (!manifest) {
        // A deletion stores nothing, whatever size it names.
        for (const Kez_Asset_Change &change : revision->changes) {
            if (change.size > 0 && change.type != Kez_Asset_Change_Type::DEL)
                return fail(tprint("Couldn't load manifest, but this changelist had changes which should have been "
                                   "saved (e.g. %)",
                                   kez_asset_id_tprint(change.asset_id)));
        }
        decided = {Kez_Changelist_Integrity::PASSED, 0};
        return false;
    }

    read = Kez_Integrity_Content_Read{};
    read.requested = requested;
    read.checked = checked;
    read.connection_id = connection.id;
    read.revision_folder = kez_project_get_cl_revision_path_talloc(project, checked.cl_id, checked.cl_revision, "");
    read.entries = manifest->entries;
    read.changes.reserve(revision->changes.size());
    for (const Kez_Asset_Change &change : revision->changes)
        read.changes.push_back({change.asset_id, change.size, change.checksum});
    // Shelves, shelf removals and commits write only revisions that are not yet the committed one of a committed
    // changelist; a purge unlinks files, which leaves an open one readable.
    read.immutable =
        cl->state == Kez_Changelist_State::COMMITTED && checked.cl_revision == cl->committed_revision.revision;

    check.buffer_offset = 0;
    check.buffer_size = 0;
    check.chunk = -1;
    check.chunk_offset = 0;
    check.chunk_file.reset();
    return true;
}

void kez_integrity_content_advance(Kez_Server_Integrity_Check &check, Kez_Integrity_Content_Read &read,
                                   int64_t budget_bytes) {
    int64_t used = 0;
    while (!read.done) {
        if (read.next_entry == read.entries.size()) {
            read.done = true;
            read.result = {Kez_Changelist_Integrity::PASSED, 0};
            read.level = Kez_Log_Level::INFO;
            read.line = tprint("[  OK  ] % passed integrity check", kez_shelf_id_tprint(read.checked));
            check.chunk_file.reset();
            return;
        }
        const Kez_Changelist_Manifest_Entry &entry = read.entries[read.next_entry];
        if (!read.in_entry) {
            if (!position_at_entry(check, read, entry)) return;
            XXH64_reset(&check.hash_state, KEZ_CONTENT_CHECKSUM_SEED);
            read.remaining = entry.size;
            read.in_entry = true;
        }
        while (read.remaining > 0) {
            if (used >= budget_bytes) return;
            if (!read_block(check, read, entry, used)) return;
        }
        if (!compare_checksum(check, read, entry)) return;
        read.in_entry = false;
        read.next_entry++;
    }
}

Kez_Integrity_Result kez_integrity_content_finish(const Kez_Integrity_Content_Read &read) {
    if (!read.open_failure_path.empty())
        runtime_log(LOG_FLAG_ERROR, "Could not open file %: error %, %", read.open_failure_path,
                    read.open_failure_errno, std::strerror(read.open_failure_errno));
    log_check_line(read.connection_id, read.level, read.line);
    return read.result;
}

int64_t kez_integrity_content_bytes(const Kez_Integrity_Content_Read &read) {
    int64_t bytes = 0;
    for (const Kez_Changelist_Manifest_Entry &entry : read.entries) {
        if (entry.size < 0 || entry.size > INT64_MAX - bytes) return INT64_MAX;
        bytes += entry.size;
    }
    return bytes;
}

Kez_Integrity_Result kez_project_check_integrity(Kez_Project &project, Kez_Server_Integrity_Check &check,
                                                 const Kez_Connection &connection) {
    Kez_Integrity_Content_Read read;
    Kez_Integrity_Result decided;
    if (!kez_integrity_content_prepare(project, check, connection, read, decided)) return decided;
    kez_integrity_content_advance(check, read, INT64_MAX);
    return kez_integrity_content_finish(read);
}
