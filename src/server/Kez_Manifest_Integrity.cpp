// The integrity check of one stored revision: every manifest entry read back from its chunk file through the check's
// buffer, decoded block by block and hashed, and compared with the checksum of the revision's change (see
// Kez_Manifest.h).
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

} // namespace

Kez_Integrity_Result kez_project_check_integrity(Kez_Project &project, Kez_Server_Integrity_Check &check,
                                                 const Kez_Connection &connection) {
    const Kez_Shelf_Id requested = check.current_shelf_id;
    const auto log_line = [&](Kez_Log_Level level, const std::string &line) {
        if (connection.id != 0) kez_log(level, "% %", tprint("[conn:%]", connection.id), line);
        else kez_log(level, "%", line);
    };
    // A failure names the revision as it was asked for: revision 0 prints without a number.
    const auto fail = [&](uint32_t asset_id, const std::string &reason) {
        log_line(Kez_Log_Level::ERROR,
                 tprint("[FAILED] % failed integrity check: %", kez_shelf_id_tprint(requested), reason));
        return Kez_Integrity_Result{Kez_Changelist_Integrity::FAILED, asset_id};
    };

    Kez_Changelist *cl = kez_project_get_cl(project, requested.cl_id);
    if (!cl) return fail(0, "Tried to check it but the changelist does not exist");
    uint32_t revision_number = requested.cl_revision;
    if (revision_number == 0)
        revision_number =
            cl->state == Kez_Changelist_State::COMMITTED ? cl->committed_revision.revision : cl->num_revisions;
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project, *cl, revision_number);
    if (!revision) return fail(0, "Couldn't load changelist revision");
    const Kez_Shelf_Id checked{requested.cl_id, revision_number};

    const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, checked.cl_id, checked.cl_revision);
    if (!manifest) {
        // A deletion stores nothing, whatever size it names.
        for (const Kez_Asset_Change &change : revision->changes) {
            if (change.size > 0 && change.type != Kez_Asset_Change_Type::DEL)
                return fail(0, tprint("Couldn't load manifest, but this changelist had changes which should have been "
                                      "saved (e.g. %)",
                                      kez_asset_id_tprint(change.asset_id)));
        }
        return {Kez_Changelist_Integrity::PASSED, 0};
    }

    check.buffer_offset = 0;
    check.buffer_size = 0;
    check.chunk = -1;
    check.chunk_offset = 0;
    check.chunk_file.reset();
    size_t search_start = 0;
    std::string chunk_path;
    const std::vector<Kez_Asset_Change> &changes = revision->changes;

    for (const Kez_Changelist_Manifest_Entry &entry : manifest->entries) {
        const uint32_t asset_id = entry.asset_id;
        const auto fail_entry = [&](const std::string &reason) {
            check.chunk_file.reset();
            return fail(asset_id, reason);
        };

        if (!check.chunk_file.is_open() || entry.chunk != check.chunk) {
            check.chunk_file.reset();
            check.buffer_offset = 0;
            check.buffer_size = 0;
            check.chunk = entry.chunk;
            // A file just opened stands at 0, whatever the previous chunk's position was.
            check.chunk_offset = 0;
            chunk_path = kez_project_get_manifest_chunk_path_talloc(project, checked.cl_id, checked.cl_revision,
                                                                    entry.chunk);
            check.chunk_file = open_file_logged(chunk_path, O_RDONLY);
            if (!check.chunk_file.is_open()) return fail_entry(tprint("Couldn't open chunk file %", chunk_path));
        }
        if (entry.offset != check.chunk_offset) {
            check.chunk_offset = entry.offset;
            check.buffer_offset = 0;
            check.buffer_size = 0;
            if (entry.offset < 0 || ::lseek(check.chunk_file.get(), entry.offset, SEEK_SET) < 0)
                return fail_entry(tprint("Couldn't set position to % on chunk file %", entry.offset, chunk_path));
        }

        XXH64_reset(&check.hash_state, KEZ_CONTENT_CHECKSUM_SEED);
        int64_t remaining = entry.size;
        while (remaining > 0) {
            if (check.buffer_size < KEZ_COMPRESSED_BLOCK_HEADER_SIZE) {
                if (std::string failure = refill_failure(check, chunk_path); !failure.empty())
                    return fail_entry(failure);
                if (check.buffer_size < KEZ_COMPRESSED_BLOCK_HEADER_SIZE)
                    return fail_entry(tprint("Couldn't read the compressed block size for % from chunk file %",
                                             kez_asset_id_tprint(asset_id), chunk_path));
            }
            uint32_t word = 0;
            std::memcpy(&word, check.buffer.data() + check.buffer_offset, sizeof word);
            const int64_t block_size = static_cast<int32_t>(word);
            if (remaining < KEZ_COMPRESSED_BLOCK_HEADER_SIZE)
                return fail_entry(tprint("% was supposed to have % bytes, but we read more than that while trying to "
                                         "read compressed block size",
                                         kez_asset_id_tprint(asset_id), entry.size));
            if (block_size < 1)
                return fail_entry(tprint("Read corrupted compressed size block with % bytes for % from chunk file %",
                                         block_size, kez_asset_id_tprint(asset_id), chunk_path));
            consume(check, KEZ_COMPRESSED_BLOCK_HEADER_SIZE);

            if (check.buffer_size < block_size) {
                if (block_size >= LARGEST_BUFFERED_BLOCK)
                    return fail_entry(tprint("Read corrupted compressed size block with % bytes for % from chunk "
                                             "file %",
                                             block_size, kez_asset_id_tprint(asset_id), chunk_path));
                if (std::string failure = refill_failure(check, chunk_path); !failure.empty())
                    return fail_entry(failure);
                if (check.buffer_size < block_size)
                    return fail_entry(tprint("Couldn't read the compressed block with % bytes for % from chunk file %",
                                             block_size, kez_asset_id_tprint(asset_id), chunk_path));
            }

            Kez_Decompress_Result decoded =
                kez_decompress(check.decompressor, check.buffer.data() + check.buffer_offset, block_size);
            if (!decoded.success)
                return fail_entry(tprint("Couldn't decompress block read for % from chunk file %",
                                         kez_asset_id_tprint(asset_id), chunk_path));
            consume(check, block_size);
            remaining -= KEZ_COMPRESSED_BLOCK_HEADER_SIZE + block_size;
            if (remaining < 0)
                return fail_entry(tprint("% was supposed to have % bytes, but we read more than that while trying to "
                                         "read compressed block",
                                         kez_asset_id_tprint(asset_id), entry.size));
            XXH64_update(&check.hash_state, decoded.decompressed.data(), decoded.decompressed.size());
        }

        const uint64_t digest = XXH64_digest(&check.hash_state);
        size_t found = changes.size();
        for (size_t i = search_start; i < changes.size(); i++) {
            if (changes[i].asset_id == asset_id) {
                found = i;
                break;
            }
            // Changes without content have no entry: the search need not look at them again.
            if (i == search_start && changes[i].size == 0) search_start++;
        }
        if (found == changes.size())
            return fail_entry(tprint("Checksum for % failed. Computed % but couldn't find any entry for it in the "
                                     "changelist revision",
                                     kez_asset_id_tprint(asset_id), digest));
        if (changes[found].checksum != digest)
            return fail_entry(tprint("Checksum for % failed. Expected % and computed %", kez_asset_id_tprint(asset_id),
                                     changes[found].checksum, digest));
        if (found == search_start) search_start++;
        check.chunk_offset = wrapping_add(check.chunk_offset, entry.size);
    }

    log_line(Kez_Log_Level::INFO, tprint("[  OK  ] % passed integrity check", kez_shelf_id_tprint(checked)));
    check.chunk_file.reset();
    return {Kez_Changelist_Integrity::PASSED, 0};
}
