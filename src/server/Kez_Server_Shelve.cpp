// Shelving on the server: SHELVE_END, SHELVE_ABORT and UPLOAD_ASSET, which store a shelve's content and end it, the
// file helpers the content handlers share, and the dispatcher's share of every shelve request (see Kez_Server.h).
// SHELVE_BEGIN to SHELVE, which build the revision's records, are in Kez_Server_Shelve_Changes.cpp.
//
// A shelve builds revision r = num_revisions + 1 of its changelist from the requests of one connection. Uploaded
// content is compressed into the revision's chunk files as it arrives (chunk N of revision r is the file N of the
// revision folder); content the previous revision already stores is copied at SHELVE_END. Every asset's stored
// content is one block stream (Kez_Compression.h) recorded in the revision's manifest {asset, chunk, offset, stored
// size}. Content is not started in a chunk file that it would take past the server's `max_chunk_size` unless that
// file is still empty, so an oversized asset stays in its chunk.
//
// The changelist is BEING_SHELVED from SHELVE_BEGIN until the shelve ends, whichever way: no second shelve and no
// commit can touch it meanwhile. The files of a new revision appear in this order: chunk files, "manifest",
// "cl_revision", "cl"; a revision is recorded only when every byte it names is stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Server.h"
#include "Kez_Server_Checks.h"
#include "Kez_Server_Workers.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"

namespace kez_server_shelve_detail {

uint32_t new_revision(const Kez_Changelist_Shelve &shelve) { return shelve.server_only.cl_revision.revision; }

// The project, branch and changelist of a shelve, any of them null when it cannot be found.
Shelve_Place find_place(Kez_Server *server, const Kez_Changelist_Shelve &shelve) {
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, shelve.project_id, shelve.branch_id);
    Shelve_Place place{found.project, found.branch, nullptr};
    if (place.project) place.cl = kez_project_get_cl(*place.project, shelve.cl_id);
    return place;
}

} // namespace kez_server_shelve_detail

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;
using kez_server_shelve_detail::Shelve_Place;
using kez_server_shelve_detail::find_place;
using kez_server_shelve_detail::new_revision;

Kez_Changelist_Shelve *find_shelve(Kez_Connection *connection, uint64_t shelve_id) {
    for (Kez_Changelist_Shelve &shelve : connection->shelves_in_progress)
        if (shelve.id == shelve_id) return &shelve;
    return nullptr;
}

std::string chunk_path(const Kez_Project &project, const Kez_Changelist_Shelve &shelve, int64_t chunk) {
    return kez_project_get_manifest_chunk_path_talloc(project, shelve.cl_id, new_revision(shelve), chunk);
}

int64_t file_size(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Follows a chunk file's size into the storage figures: what the figures hold for it is `counted`, brought to the
// file's size now.
void count_chunk(Kez_Server *server, std::string_view path, int fd, int64_t &counted) {
    const int64_t size = file_size(fd);
    kez_server_add_storage_delta(server, path, size - counted);
    counted = size;
}

// Opens chunk file `shelve.manifest_chunk` of the new revision for writing at `manifest_offset`, cutting off whatever
// lies beyond it (a file left by an earlier attempt that ended with the process). False when it cannot be opened.
bool open_chunk(Kez_Server *server, const Kez_Project &project, Kez_Changelist_Shelve &shelve) {
    const std::string path = chunk_path(project, shelve, shelve.manifest_chunk);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open chunk file % for writing (%)", path, std::strerror(errno));
        return false;
    }
    int64_t counted = file_size(fd);
    if ((counted != shelve.manifest_offset && ::ftruncate(fd, shelve.manifest_offset) != 0) ||
        ::lseek(fd, shelve.manifest_offset, SEEK_SET) != shelve.manifest_offset) {
        kez_log(Kez_Log_Level::ERROR, "Failed to prepare chunk file % for writing at % (%)", path,
                shelve.manifest_offset, std::strerror(errno));
        count_chunk(server, path, fd, counted);
        ::close(fd);
        return false;
    }
    shelve.file = Kez_Open_File(fd);
    count_chunk(server, path, fd, counted);
    return true;
}

// Forces the shelve's open chunk file to the storage device and closes it. False when the sync failed.
bool close_chunk(Kez_Changelist_Shelve &shelve) {
    if (!shelve.file.is_open()) return true;
    const bool synced = ::fdatasync(shelve.file.fd) == 0;
    shelve.file.close();
    return synced;
}

// Where the next content goes in the current chunk file: the end of the last entry stored in it, else 0.
int64_t end_of_chunk_content(const Kez_Changelist_Shelve &shelve) {
    const std::vector<Kez_Changelist_Manifest_Entry> &entries = shelve.manifest.entries;
    if (entries.empty() || entries.back().chunk != shelve.manifest_chunk) return 0;
    return entries.back().offset + entries.back().size;
}

// Whether content of `size` bytes must start the next chunk file: it would take the current one past the limit, and
// that one already holds something (an empty file takes anything).
bool passes_chunk_limit(const Kez_Server *server, const Kez_Changelist_Shelve &shelve, int64_t size) {
    return shelve.manifest_offset > 0 && shelve.manifest_offset > server->max_chunk_size - size;
}

// Closes the current chunk file and moves to the next one, at offset 0. False when the closed file's sync failed.
bool start_next_chunk(Kez_Changelist_Shelve &shelve) {
    const bool synced = close_chunk(shelve);
    shelve.manifest_chunk++;
    shelve.manifest_offset = 0;
    return synced;
}

} // namespace

// ---- helpers shared by the content handlers ---------------------------------------------------------------------

void kez_server_add_storage_delta(Kez_Server *server, std::string_view file_path, int64_t delta_bytes) {
    kez_storage_stats_add_delta_size(&server->stats.storage_stats, server->path, file_path, delta_bytes);
}

bool kez_server_delete_file(Kez_Server *server, std::string_view file_path) {
    struct stat st {};
    const std::string path(file_path);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::unlink(path.c_str()) != 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to delete % (%)", path, std::strerror(errno));
        return false;
    }
    kez_server_add_storage_delta(server, path, -static_cast<int64_t>(st.st_size));
    return true;
}

int64_t kez_server_copy_file_range(int from_fd, int64_t from_offset, int to_fd, int64_t to_offset, int64_t size) {
    int64_t copied = 0;
    // The kernel copies without the bytes passing through the process where the file systems allow it.
    while (copied < size) {
        loff_t in = from_offset + copied;
        loff_t out = to_offset + copied;
        const ssize_t n = ::copy_file_range(from_fd, &in, to_fd, &out, static_cast<size_t>(size - copied), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += n;
    }
    if (copied == size) return copied;
    // Where it cannot (another file system, an old kernel), through a buffer of the tick's temporary storage.
    auto *buffer = static_cast<uint8_t *>(context.temporary_storage->allocate(KEZ_SERVER_COPY_BUFFER_SIZE));
    while (copied < size) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size - copied, KEZ_SERVER_COPY_BUFFER_SIZE));
        const ssize_t got = ::pread(from_fd, buffer, want, from_offset + copied);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ssize_t written = 0;
        while (written < got) {
            const ssize_t n = ::pwrite(to_fd, buffer + written, static_cast<size_t>(got - written),
                                       to_offset + copied + written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return copied + written;
            written += n;
        }
        copied += got;
    }
    return copied;
}

// ---- the handlers ---------------------------------------------------------------------------------------------------

namespace {

// Copies into the new revision's chunk files the stored content of every change carried over from the previous
// revision, in the order it lies there. False, after an ERROR naming the changelist, when any content could not be
// copied whole.
bool carry_over(Kez_Server *server, Kez_Connection *connection, Kez_Project &project,
                Kez_Changelist_Shelve &shelve, const Kez_Changelist_Revision &previous) {
    Kez_Changelist_Shelve::Server_Only &server_only = shelve.server_only;
    Kez_Changelist_Revision &building = server_only.cl_revision;
    const uint32_t previous_revision = previous.revision;
    const Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, shelve.cl_id, previous_revision);

    struct Carried {
        Kez_Asset_Change change;
        const Kez_Changelist_Manifest_Entry *entry = nullptr;
    };
    std::vector<Carried> carried;
    carried.reserve(server_only.changes_to_copy.size());
    for (auto &[asset_id, change] : server_only.changes_to_copy) {
        const Kez_Changelist_Manifest_Entry *entry = manifest ? kez_manifest_get_entry(*manifest, asset_id) : nullptr;
        carried.push_back({std::move(change), entry});
    }
    server_only.changes_to_copy.clear();
    // Read in the order the content lies in the previous revision's chunk files.
    std::sort(carried.begin(), carried.end(), [](const Carried &a, const Carried &b) {
        if (!a.entry || !b.entry) return a.entry == nullptr && b.entry != nullptr;
        return a.entry->chunk != b.entry->chunk ? a.entry->chunk < b.entry->chunk : a.entry->offset < b.entry->offset;
    });

    File_Descriptor source;
    int32_t source_chunk = -1;
    std::string path;
    int64_t counted = 0;
    bool whole = true;
    for (Carried &item : carried) {
        const Kez_Asset_Change &change = item.change;
        const bool has_content = change.type != Kez_Asset_Change_Type::DEL && change.size > 0;
        if (has_content && whole) {
            const Kez_Changelist_Manifest_Entry *entry = item.entry;
            if (!entry) {
                kez_connection_log(*connection, Kez_Log_Level::ERROR,
                                   "Failed to get manifest entry for % in shelve {%,%}, this should never happen since "
                                   "before deciding to copy it we make sure we have it!",
                                   kez_asset_id_tprint(change.asset_id), shelve.cl_id, previous_revision);
                whole = false;
            } else {
                if (entry->chunk != source_chunk) {
                    source = open_file_logged(kez_project_get_manifest_chunk_path_talloc(project, shelve.cl_id,
                                                                                         previous_revision,
                                                                                         entry->chunk),
                                              O_RDONLY);
                    source_chunk = entry->chunk;
                }
                if (!shelve.file.is_open()) shelve.manifest_offset = end_of_chunk_content(shelve);
                if (passes_chunk_limit(server, shelve, entry->size)) whole = start_next_chunk(shelve);
                if (whole && !shelve.file.is_open()) whole = open_chunk(server, project, shelve);
                if (whole && source.is_open()) {
                    path = chunk_path(project, shelve, shelve.manifest_chunk);
                    counted = file_size(shelve.file.fd);
                    const int64_t copied = kez_server_copy_file_range(source.get(), entry->offset, shelve.file.fd,
                                                                      shelve.manifest_offset, entry->size);
                    count_chunk(server, path, shelve.file.fd, counted);
                    whole = copied == entry->size;
                } else {
                    whole = false;
                }
                if (whole) {
                    shelve.manifest.entries.push_back(
                        {change.asset_id, shelve.manifest_chunk, shelve.manifest_offset, entry->size, entry->storage});
                    shelve.manifest_offset += entry->size;
                    kez_connection_log(*connection, Kez_Log_Level::DEBUG, "[shelve] Shelve {%,%} copied % (% bytes)",
                                       shelve.cl_id, building.revision, kez_asset_id_tprint(change.asset_id),
                                       entry->size);
                } else {
                    kez_connection_log(*connection, Kez_Log_Level::ERROR,
                                       "Failed to copy the stored content of % from % to %", 
                                       kez_asset_id_tprint(change.asset_id),
                                       kez_shelf_id_tprint(shelve.cl_id, previous_revision),
                                       kez_shelf_id_tprint(shelve.cl_id, building.revision));
                }
            }
        }
        building.changes.push_back(std::move(item.change));
    }
    return whole;
}

} // namespace

Kez_Command_Error kez_server_shelve_end(Kez_Server *server, Kez_Connection *client_connection,
                                        Kez_Changelist_Shelve &shelve, Kez_Shelve_End_Response &response) {
    Kez_Connection *connection = client_connection;
    Shelve_Place place = find_place(server, shelve);
    assert_and_break(place.cl && place.branch, "Shelve % names a changelist or branch that is gone", shelve.id);
    if (!place.cl || !place.branch) {
        kez_server_shelve_abort(server, connection, shelve.id);
        return Error::SHELVE_INVALID_CHANGELIST;
    }
    Kez_Project &project = *place.project;
    Kez_Changelist &cl = *place.cl;
    assert_and_break(cl.transient_state == Kez_Changelist_Transient_State::BEING_SHELVED,
                     "Ending shelve % of changelist % which is not being shelved", shelve.id, cl.id);
    Kez_Changelist_Shelve::Server_Only &server_only = shelve.server_only;
    const uint32_t revision = server_only.cl_revision.revision;
    const uint64_t shelve_id = shelve.id;
    const uint32_t cl_id = cl.id;

    // A revision must never name content that was not stored: every upload must have ended.
    const auto unfinished = std::count_if(shelve.transfers.begin(), shelve.transfers.end(), [](const auto &t) {
        return t.state != Kez_Asset_Transfer_State::FINISHED;
    });
    if (unfinished > 0) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Shelve % of changelist % cannot end: % of its % uploads did not finish", shelve_id,
                           kez_cl_id_tprint(cl_id), unfinished, shelve.transfers.size());
        kez_server_shelve_abort(server, connection, shelve_id);
        return Error::TRANSFER_FAILED_SIZE_TOO_SMALL;
    }

    if (server_only.cl_revision.changes.empty() && server_only.changes_to_copy.empty()) {
        cl.state = Kez_Changelist_State::SHELVED;
        cl.transient_state = Kez_Changelist_Transient_State::IDLE;
        kez_shelve_in_progress_free(&shelve);
        kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                           "Finished shelving changelist % (shelve id: %), but didn't create new revision as nothing "
                           "was changed",
                           cl_id, shelve_id);
        response.cl_revision = 0;
        return Error::NONE;
    }

    // Mended: a revision whose paths do not form a tree (a file in a folder nobody added, a folder deleted under its
    // files, a file and a folder at one path) was stored, and every client's get of it failed.
    if (!kez_server_shelve_keeps_asset_tree(server, *connection, shelve)) {
        kez_server_shelve_abort(server, connection, shelve_id);
        return Error::SHELVE_CANNOT_UPDATE;
    }

    Kez_Changelist_Revision &building = server_only.cl_revision;
    for (auto &[asset_id, rename] : server_only.renames_to_copy) building.renames.push_back(std::move(rename));
    server_only.renames_to_copy.clear();

    if (!server_only.changes_to_copy.empty()) {
        const Kez_Changelist_Revision *previous = kez_project_get_cl_revision(project, cl, revision - 1);
        if (!previous || !carry_over(server, connection, project, shelve, *previous)) {
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Shelve % of changelist % cannot end: content carried over from revision % could not "
                               "be copied",
                               shelve_id, kez_cl_id_tprint(cl_id), revision - 1);
            kez_server_shelve_abort(server, connection, shelve_id);
            return Error::DISK_WRITE_FAIL;
        }
    }
    // The content is on the storage device before any file names it.
    if (!close_chunk(shelve)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Shelve % of changelist % cannot end: its content could not be forced to the disk",
                           shelve_id, kez_cl_id_tprint(cl_id));
        kez_server_shelve_abort(server, connection, shelve_id);
        return Error::DISK_WRITE_FAIL;
    }

    building.merges.reserve(server_only.merges.size());
    for (const auto &[merged_cl_id, type] : server_only.merges) building.merges.push_back({merged_cl_id, type});
    building.shelve_time = timestamp_now();

    if (!shelve.manifest.entries.empty()) {
        // A manifest of this revision read earlier can only be one a stopped attempt left behind.
        kez_project_free_manifest_if_loaded(project, cl_id, revision);
        kez_project_add_manifest(project, std::move(shelve.manifest));
    }
    Kez_Changelist_Revision made = std::move(building);
    const bool will_commit = shelve.post_shelve_options.commit;
    kez_shelve_in_progress_free(&shelve);

    cl.state = Kez_Changelist_State::SHELVED;
    cl.transient_state = Kez_Changelist_Transient_State::IDLE;
    cl.num_revisions++;
    cl.revisions.push_back(std::move(made));
    const Kez_Changelist_Revision &stored = cl.revisions.back();
    kez_project_save_cl_revision(project, cl, stored);
    kez_project_save_cl(project, cl);
    kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Finished shelving changelist % (shelve id: %)", cl_id,
                       shelve_id);

    response.cl_revision = cl.num_revisions;
    response.shelve_time = stored.shelve_time;
    kez_server_send_cl_shelved_notification(server, *place.branch, cl_id, connection);
    if (!will_commit) {
        Kez_Hook_Payload payload;
        payload.type = Kez_Hook_Type::SHELVE;
        payload.project_id = project.data.id;
        payload.branch_id = place.branch->data.id;
        payload.shelf_id = {cl_id, stored.revision};
        payload.user_id = stored.owner;
        kez_server_trigger_hooks(*server, payload);
    }
    return Error::NONE;
}

Kez_Command_Error kez_server_shelve_abort(Kez_Server *server, Kez_Connection *client_connection, uint64_t shelve_id) {
    Kez_Connection *connection = client_connection;
    std::vector<Kez_Changelist_Shelve> &shelves = connection->shelves_in_progress;
    auto at = std::find_if(shelves.begin(), shelves.end(), [&](const auto &s) { return s.id == shelve_id; });
    if (at == shelves.end()) {
        kez_connection_log(*connection, Kez_Log_Level::WARN,
                           "Couldn't find shelve in progress with id % to abort, ignoring", shelve_id);
        return Error::SHELVE_NOT_FOUND;
    }
    Kez_Changelist_Shelve &shelve = *at;
    Shelve_Place place = find_place(server, shelve);
    if (place.cl) place.cl->transient_state = Kez_Changelist_Transient_State::IDLE;
    shelve.file.close();
    if (place.project) {
        for (int64_t chunk = 0; chunk <= shelve.manifest_chunk; chunk++)
            kez_server_delete_file(server, chunk_path(*place.project, shelve, chunk));
    }
    kez_shelve_in_progress_free(&shelve);
    shelves.erase(at);
    if (place.cl) kez_project_save_cl(*place.project, *place.cl);
    kez_connection_log(*connection, Kez_Log_Level::ERROR, "Shelve with id % aborted", shelve_id);
    return Error::NONE;
}

namespace {

// The failure of one piece of an upload: its error, and the piece's transfer (0 when no piece is at fault).
struct Upload_Failure {
    Error error = Error::NONE;
    int64_t transfer_id = 0;
};

// The pieces of a request, before any is used: sizes of 0 or more that together fit the bytes the request holds.
Upload_Failure check_pieces(const Kez_Upload_Asset_Request &request) {
    int64_t left = static_cast<int64_t>(request.bytes.size());
    for (const Kez_Transfer_Info &piece : request.upload_transfers) {
        if (piece.transfer_size < 0 || piece.transfer_size > left)
            return {Error::TRANSFER_FAILED_SIZE_TOO_BIG, piece.transfer_id};
        left -= piece.transfer_size;
    }
    return {};
}

// Stores the pieces of one request, in order. The chunk file's growth is counted as it happens. With `compressed`
// (a worker's result for this request, one entry per piece it took) the pieces' blocks are appended as they are;
// without, each piece is compressed here.
Upload_Failure store_pieces(Kez_Server *server, Kez_Connection *connection, Kez_Project &project,
                            Kez_Changelist_Shelve &shelve, const Kez_Upload_Asset_Request &request,
                            const std::vector<Kez_Compressed_Piece> *compressed) {
    Kez_Changelist_Shelve::Server_Only &server_only = shelve.server_only;
    std::string path = shelve.file.is_open() ? chunk_path(project, shelve, shelve.manifest_chunk) : std::string();
    int64_t counted = shelve.file.is_open() ? file_size(shelve.file.fd) : 0;
    const auto count = [&] {
        if (shelve.file.is_open()) count_chunk(server, path, shelve.file.fd, counted);
    };

    const size_t pieces = request.upload_transfers.size();
    int64_t position = 0;
    for (size_t i = 0; i < pieces; i++) {
        const Kez_Transfer_Info &piece = request.upload_transfers[i];
        const auto fail = [&](Error error) {
            count();
            return Upload_Failure{error, piece.transfer_id};
        };
        if (shelve.index_ack >= static_cast<int64_t>(shelve.transfers.size())) return fail(Error::TRANSFER_UNEXPECTED_ID);
        Kez_Asset_Transfer &transfer = shelve.transfers[static_cast<size_t>(shelve.index_ack)];
        if (piece.transfer_id != transfer.transfer_id) return fail(Error::TRANSFER_UNEXPECTED_ID);

        if (transfer.state == Kez_Asset_Transfer_State::NONE) {
            if (!shelve.file.is_open()) shelve.manifest_offset = end_of_chunk_content(shelve);
            if (passes_chunk_limit(server, shelve, transfer.size)) {
                count();
                if (!start_next_chunk(shelve)) return fail(Error::TRANSFER_FAILED_MANIFEST_CHUNK);
            }
            if (!shelve.file.is_open()) {
                if (!open_chunk(server, project, shelve)) return fail(Error::TRANSFER_FAILED_MANIFEST_CHUNK);
                path = chunk_path(project, shelve, shelve.manifest_chunk);
                counted = shelve.manifest_offset;
            }
            XXH64_reset(&transfer.hash_data, KEZ_CONTENT_CHECKSUM_SEED);
            transfer.state = Kez_Asset_Transfer_State::IN_PROGRESS;
        }

        if (piece.transfer_size > transfer.size - transfer.transferred) return fail(Error::TRANSFER_FAILED_SIZE_TOO_BIG);
        const uint8_t *bytes = request.bytes.data() + position;
        position += piece.transfer_size;
        const Kez_Compressed_Piece *done = compressed && i < compressed->size() ? &(*compressed)[i] : nullptr;
        // A worker's result always covers every piece this walk reaches.
        assert_and_break(!compressed || done, "No compressed result for piece % of an upload", i);
        if (compressed && !done) return fail(Error::TRANSFER_FAILED_COMPRESSION);
        if (piece.transfer_size > 0) {
            transfer.transferred += piece.transfer_size;
            const bool last = transfer.transferred == transfer.size;
            int write_error = 0;
            bool stored_piece = false;
            if (done) {
                if (done->failed) {
                    Kez_Compressor failed;
                    failed.verify_failure = done->verify_failure;
                    kez_compressor_log_verify_failure(failed);
                }
                write_error = done->failed ? 0 : kez_append_compressed(shelve.file.fd, done->blocks);
                stored_piece = !done->failed && write_error == 0;
            } else {
                stored_piece = kez_compress(server_only.compressor, bytes, piece.transfer_size, shelve.file.fd, last,
                                            &server_only.decompressor);
                write_error = server_only.compressor.write_error;
            }
            if (!stored_piece) {
                kez_connection_log(*connection, Kez_Log_Level::ERROR,
                                   "Failed to compress uploaded data for %. Since this would lead to corruption of "
                                   "data, aborting shelve.%",
                                   kez_asset_id_tprint(transfer.asset_id),
                                   kez_file_error_cause(write_error, Kez_Disk_Owner::SERVER));
                // A disk that filled up is no fault of the data: the client is told what it can act on.
                const bool disk_full = write_error == ENOSPC || write_error == EDQUOT;
                return fail(disk_full ? Error::STORAGE_NO_FREE_SPACE : Error::TRANSFER_FAILED_COMPRESSION);
            }
            if (done)
                transfer.hash_data = done->hash_after;
            else
                XXH64_update(&transfer.hash_data, bytes, static_cast<size_t>(piece.transfer_size));
        }

        if (transfer.transferred == transfer.size) {
            const uint64_t computed = XXH64_digest(&transfer.hash_data);
            if (computed != transfer.checksum) {
                kez_connection_log(*connection, Kez_Log_Level::ERROR, "Checksum for % failed. Expected % but computed %",
                                   kez_asset_id_tprint(transfer.asset_id), transfer.checksum, computed);
                return fail(Error::TRANSFER_FAILED_CHECKSUM);
            }
            transfer.state = Kez_Asset_Transfer_State::FINISHED;
            const int64_t stored = done ? done->stored : server_only.compressor.total_compressed_bytes;
            shelve.manifest.entries.push_back({transfer.asset_id, shelve.manifest_chunk, shelve.manifest_offset,
                                               stored, Kez_Storage_Type::COMPRESSED});
            kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                               "Finished uploading % (checksum: %, chunk: %, offset: %, size: %)",
                               kez_asset_id_tprint(transfer.asset_id), transfer.checksum, shelve.manifest_chunk,
                               shelve.manifest_offset, stored);
            shelve.manifest_offset += stored;
            // A worker reset its compressor itself, and may have gone on into the next asset's first piece.
            if (!done) kez_compressor_reset(server_only.compressor);
            shelve.index_ack++;
        } else if (i + 1 < pieces) {
            return fail(Error::TRANSFER_FAILED_SIZE_TOO_SMALL);
        }
    }
    count();
    return {};
}

} // namespace

// The compressor, its verifying decompressor and the content checksum of the asset being compressed, carried by an
// upload's tasks from one to the next. `failed` once a piece failed: the shelve ends with it, so the tasks after it
// compress nothing.
struct Kez_Upload_Carry {
    Kez_Compressor compressor;
    Kez_Decompressor decompressor;
    XXH64_state_t hash{};
    bool failed = false;
};

namespace {

// One request's pieces compressed on a worker, in the order they arrived, with a copy of their content.
struct Upload_Compression_Task : Kez_Worker_Task {
    // A piece the tick's walk will reach: where its bytes are, whether it begins or ends its asset.
    struct Item {
        int64_t offset = 0;
        int64_t size = 0;
        bool first = false;
        bool last = false;
    };
    uint64_t request_id = 0;
    uint64_t shelve_id = 0;
    std::vector<uint8_t> bytes;
    std::vector<Item> items;
    std::shared_ptr<Kez_Upload_Carry> carry;
    std::vector<Kez_Compressed_Piece> pieces;

    void run() override {
        Kez_Upload_Carry &state = *carry;
        for (const Item &item : items) {
            Kez_Compressed_Piece &piece = pieces.emplace_back();
            if (state.failed) {
                piece.failed = true;
                return;
            }
            if (item.first) XXH64_reset(&state.hash, KEZ_CONTENT_CHECKSUM_SEED);
            if (item.size > 0) {
                const std::span<const uint8_t> content(bytes.data() + item.offset, static_cast<size_t>(item.size));
                if (!kez_compress_to_memory(state.compressor, content, piece.blocks, item.last, &state.decompressor)) {
                    piece.failed = true;
                    piece.verify_failure = state.compressor.verify_failure;
                    piece.blocks.clear();
                    state.failed = true;
                    return;
                }
                XXH64_update(&state.hash, content.data(), content.size());
            }
            piece.hash_after = state.hash;
            piece.stored = state.compressor.total_compressed_bytes;
            if (item.last) kez_compressor_reset(state.compressor);
        }
    }
    void apply(Kez_Server *, Kez_Connection *connection) override {
        // The shelve ended meanwhile (aborted): nothing to give the result to.
        Kez_Changelist_Shelve *shelve = find_shelve(connection, shelve_id);
        if (!shelve) return;
        for (Kez_Upload_Handover &handover : shelve->server_only.upload_handovers) {
            if (handover.request_id != request_id) continue;
            handover.is_done = true;
            handover.pieces = std::move(pieces);
        }
    }
};

// The pieces the walk of store_pieces will reach before it can stop, starting at transfer `index` with `transferred`
// bytes of it taken (both advanced past them): it stops at a piece that does not fit its transfer, and after one that
// does not end its asset.
std::vector<Upload_Compression_Task::Item> plan_pieces(const Kez_Changelist_Shelve &shelve,
                                                       const Kez_Upload_Asset_Request &request, int64_t &index,
                                                       int64_t &transferred) {
    std::vector<Upload_Compression_Task::Item> items;
    int64_t position = 0;
    for (const Kez_Transfer_Info &piece : request.upload_transfers) {
        if (index >= static_cast<int64_t>(shelve.transfers.size())) break;
        const Kez_Asset_Transfer &transfer = shelve.transfers[static_cast<size_t>(index)];
        if (piece.transfer_id != transfer.transfer_id) break;
        const int64_t left = transfer.size - transferred;
        if (piece.transfer_size > left) break;
        Upload_Compression_Task::Item &item = items.emplace_back();
        item.offset = position;
        item.size = piece.transfer_size;
        item.first = transferred == 0;
        item.last = piece.transfer_size == left;
        position += piece.transfer_size;
        if (!item.last) {
            transferred += piece.transfer_size;
            break;
        }
        index++;
        transferred = 0;
    }
    return items;
}

// Hands the request's pieces to the worker pool, behind those of the shelve's requests already handed over. False
// when they stay for the tick's walk: too many are out, or the request is refused before any piece is compressed.
bool hand_over_upload(Kez_Server *server, Kez_Connection *connection, Kez_Changelist_Shelve &shelve,
                      const Kez_Command_Request &request) {
    const Kez_Upload_Asset_Request &body = request.data.upload_asset;
    Kez_Changelist_Shelve::Server_Only &server_only = shelve.server_only;
    if (static_cast<int64_t>(server_only.upload_handovers.size()) >= KEZ_SERVER_UPLOADS_IN_FLIGHT ||
        check_pieces(body).error != Error::NONE)
        return false;
    if (server_only.upload_handovers.empty()) {
        // Nothing is out: the carry is the tick's, and the next piece starts where the stored ones end.
        if (!server_only.upload_carry) {
            if (server_only.compressor.ring_buffer.empty()) return false;
            server_only.upload_carry = std::make_shared<Kez_Upload_Carry>();
            server_only.upload_carry->compressor = std::move(server_only.compressor);
            server_only.upload_carry->decompressor = std::move(server_only.decompressor);
            server_only.compressor = Kez_Compressor();
            server_only.decompressor = Kez_Decompressor();
        }
        const int64_t index = shelve.index_ack;
        const bool in_range = index >= 0 && index < static_cast<int64_t>(shelve.transfers.size());
        const Kez_Asset_Transfer *transfer = in_range ? &shelve.transfers[static_cast<size_t>(index)] : nullptr;
        server_only.upload_next_index = index;
        server_only.upload_next_transferred = transfer ? transfer->transferred : 0;
        if (transfer && transfer->state == Kez_Asset_Transfer_State::IN_PROGRESS)
            server_only.upload_carry->hash = transfer->hash_data;
    }
    int64_t index = server_only.upload_next_index;
    int64_t transferred = server_only.upload_next_transferred;
    std::vector<Upload_Compression_Task::Item> items = plan_pieces(shelve, body, index, transferred);
    if (items.empty()) return false;
    server_only.upload_next_index = index;
    server_only.upload_next_transferred = transferred;

    auto task = std::make_unique<Upload_Compression_Task>();
    task->request_id = request.id;
    task->shelve_id = shelve.id;
    const int64_t end = items.back().offset + items.back().size;
    task->bytes.assign(body.bytes.begin(), body.bytes.begin() + end);
    task->items = std::move(items);
    task->carry = server_only.upload_carry;
    task->lane = connection->id;
    task->is_ahead = !server_only.upload_handovers.empty();
    server_only.upload_handovers.push_back({request.id, false, {}});
    kez_server_submit_worker_task(server, connection, std::move(task));
    return true;
}

// The shelve of an UPLOAD_ASSET still in progress on a branch, or null.
Kez_Changelist_Shelve *shelve_uploading(Kez_Server *server, Kez_Connection *connection,
                                        const Kez_Command_Request &request) {
    if (request.type != Kez_Command_Type::UPLOAD_ASSET) return nullptr;
    Kez_Changelist_Shelve *shelve = find_shelve(connection, request.data.upload_asset.shelve_id);
    if (!shelve) return nullptr;
    Shelve_Place place = find_place(server, *shelve);
    if (!place.branch || !place.cl || place.cl->transient_state != Kez_Changelist_Transient_State::BEING_SHELVED)
        return nullptr;
    return shelve;
}

// While the worker pool runs, an upload's pieces are compressed there as they arrive; the tick then only appends the
// blocks. True when the request was handed over (it is answered once the result is in); false when it is handled
// here: no pool, its result is already in, or it is refused before any piece is compressed.
bool compress_upload_on_worker(Kez_Server *server, Kez_Connection *connection, const Kez_Command_Request &request) {
    if (!server->workers || request.data.upload_asset.upload_transfers.empty()) return false;
    Kez_Changelist_Shelve *shelve = shelve_uploading(server, connection, request);
    // Requests handed over earlier are stored first (or the shelve ends, when one of them was never stored).
    if (!shelve || !shelve->server_only.upload_handovers.empty()) return false;
    return hand_over_upload(server, connection, *shelve, request);
}

// UPLOAD_ASSET with the worker's result for request `request_id` when it is in (0: compressed here).
Kez_Command_Error upload_asset(Kez_Server *server, Kez_Connection *connection, uint64_t request_id,
                               const Kez_Upload_Asset_Request &request, Kez_Upload_Asset_Response &response) {
    Kez_Changelist_Shelve *shelve = find_shelve(connection, request.shelve_id);
    if (!shelve) return Error::SHELVE_NOT_FOUND;
    Shelve_Place place = find_place(server, *shelve);
    if (!place.branch || !place.cl || place.cl->transient_state != Kez_Changelist_Transient_State::BEING_SHELVED) {
        kez_server_shelve_abort(server, connection, request.shelve_id);
        return Error::SHELVE_NOT_FOUND;
    }
    if (request.upload_transfers.empty()) return Error::NONE;

    Upload_Failure failure = check_pieces(request);
    if (failure.error != Error::NONE) {
        // No client sends pieces that its request does not hold.
        kez_connection_mark_as_untrusted(connection);
    } else {
        std::deque<Kez_Upload_Handover> &handovers = shelve->server_only.upload_handovers;
        const bool has_result = !handovers.empty();
        std::vector<Kez_Compressed_Piece> compressed;
        if (has_result && (handovers.front().request_id != request_id || !handovers.front().is_done)) {
            // A request handed over before this one was answered without being stored: the compressed stream the
            // pieces after it continue is not the one in the chunk file.
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Upload % of shelve % does not follow the pieces compressed before it, aborting shelve",
                               request_id, request.shelve_id);
            failure = {Error::INTERNAL_ERROR, request.upload_transfers.front().transfer_id};
        } else {
            if (has_result) {
                compressed = std::move(handovers.front().pieces);
                handovers.pop_front();
            }
            failure = store_pieces(server, connection, *place.project, *shelve, request,
                                   has_result ? &compressed : nullptr);
        }
    }
    if (failure.error == Error::NONE) return Error::NONE;
    response.failed_transfer_id = failure.transfer_id;
    kez_server_shelve_abort(server, connection, request.shelve_id);
    return failure.error;
}

} // namespace

Kez_Command_Error kez_server_upload_asset(Kez_Server *server, Kez_Connection *client_connection,
                                          const Kez_Upload_Asset_Request &request,
                                          Kez_Upload_Asset_Response &response) {
    return upload_asset(server, client_connection, 0, request, response);
}

bool kez_server_upload_answer_is_ready(Kez_Connection *connection) {
    const int64_t handed_over = kez_server_upload_handovers_at_head(connection);
    if (handed_over == 0) return false;
    const Kez_Command_Request &head = *connection->requests.get_first();
    return find_shelve(connection, head.data.upload_asset.shelve_id)->server_only.upload_handovers.front().is_done;
}

int64_t kez_server_upload_handovers_at_head(Kez_Connection *connection) {
    const Kez_Command_Request *head = connection->requests.get_first();
    if (!head || head->type != Kez_Command_Type::UPLOAD_ASSET) return 0;
    const Kez_Changelist_Shelve *shelve = find_shelve(connection, head->data.upload_asset.shelve_id);
    if (!shelve) return 0;
    const std::deque<Kez_Upload_Handover> &handovers = shelve->server_only.upload_handovers;
    return !handovers.empty() && handovers.front().request_id == head->id ? static_cast<int64_t>(handovers.size())
                                                                           : 0;
}

bool kez_server_hand_over_upload_ahead(Kez_Server *server, Kez_Connection *connection,
                                       const Kez_Command_Request &request) {
    const Kez_Command_Request *head = connection->requests.get_first();
    if (!server->workers || !head || head->type != Kez_Command_Type::UPLOAD_ASSET ||
        request.type != Kez_Command_Type::UPLOAD_ASSET || request.data.upload_asset.upload_transfers.empty() ||
        request.data.upload_asset.shelve_id != head->data.upload_asset.shelve_id)
        return false;
    Kez_Changelist_Shelve *shelve = shelve_uploading(server, connection, request);
    return shelve && hand_over_upload(server, connection, *shelve, request);
}

// ---- the dispatcher's share ---------------------------------------------------------------------------------------

Outcome kez_server_handle_shelve_begin(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                       Kez_Command_Response &response) {
    const Kez_Shelve_Begin_Request &body = request.data.shelve_begin;
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, body.project_id, body.branch_id);
    if (!found.project) return {Error::PROJECT_UNKNOWN_ID};
    Kez_Project &project = *found.project;
    if (project.data.state == Kez_Project_State::DELETED) return {Error::PROJECT_DELETED};
    if (project.data.state == Kez_Project_State::INACTIVE) return {Error::PROJECT_INACTIVE};
    if (!found.branch) return {Error::BRANCH_UNKNOWN_ID};
    Kez_Branch &branch = *found.branch;
    if (branch.data.state == Kez_Branch_State::DELETED) return {Error::BRANCH_DELETED};
    if (branch.data.state == Kez_Branch_State::INACTIVE) return {Error::BRANCH_INACTIVE};

    Kez_Changelist *cl = nullptr;
    if (body.cl_id != 0) {
        cl = kez_project_get_cl(project, body.cl_id);
        if (!cl) return {Error::CHANGELIST_UNKNOWN_ID};
    } else {
        cl = kez_project_create_cl(project, branch, connection->user_id);
        if (!cl) return {Error::SHELVE_CANNOT_CREATE};
    }
    if (!kez_changelist_can_shelve(*cl)) {
        if (cl->transient_state == Kez_Changelist_Transient_State::BEING_COMMITTED)
            return {Error::CHANGELIST_BEING_COMMITTED};
        if (cl->transient_state == Kez_Changelist_Transient_State::BEING_SHELVED)
            return {Error::CHANGELIST_BEING_SHELVED};
        if (cl->state == Kez_Changelist_State::DELETED) return {Error::CHANGELIST_ALREADY_DELETED};
        return {Error::CHANGELIST_ALREADY_COMMITTED};
    }
    // Mended: anyone could shelve a new revision of anyone's changelist and so commit it in its owner's name.
    if (Error error = kez_server_check_cl_owner(*server, *connection, *cl, "Shelve"); error != Error::NONE)
        return {error};
    kez_server_shelve_begin(server, connection, project, branch, *cl, body, response.data.shelve_begin);
    return {};
}

Outcome kez_server_handle_shelve_renames(Kez_Server *server, Kez_Connection *connection,
                                         Kez_Command_Request &request, Kez_Command_Response &response) {
    Kez_Changelist_Shelve *shelve = find_shelve(connection, request.data.shelve_renames.shelve_id);
    if (!shelve) return {Error::SHELVE_NOT_FOUND};
    return {kez_server_shelve_renames(server, connection, *shelve, request.data.shelve_renames,
                                      response.data.shelve_renames)};
}

Outcome kez_server_handle_shelve_reverts(Kez_Server *server, Kez_Connection *connection,
                                         Kez_Command_Request &request, Kez_Command_Response &) {
    Kez_Changelist_Shelve *shelve = find_shelve(connection, request.data.shelve_reverts.shelve_id);
    if (!shelve) return {Error::SHELVE_NOT_FOUND};
    return {kez_server_shelve_reverts(server, connection, *shelve, request.data.shelve_reverts)};
}

Outcome kez_server_handle_shelve(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                 Kez_Command_Response &response) {
    Kez_Changelist_Shelve *shelve = find_shelve(connection, request.data.shelve.shelve_id);
    if (!shelve) return {Error::SHELVE_NOT_FOUND};
    return {kez_server_shelve_update(server, connection, *shelve, request.data.shelve, response.data.shelve)};
}

Outcome kez_server_handle_shelve_end(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                     Kez_Command_Response &response) {
    const uint64_t shelve_id = request.data.shelve_end.shelve_id;
    Kez_Changelist_Shelve *shelve = find_shelve(connection, shelve_id);
    if (!shelve) return {Error::SHELVE_NOT_FOUND};
    const uint32_t project_id = shelve->project_id;
    const uint32_t cl_id = shelve->cl_id;
    Error error = kez_server_shelve_end(server, connection, *shelve, response.data.shelve_end);
    if (error != Error::NONE) return {error};
    std::vector<Kez_Changelist_Shelve> &shelves = connection->shelves_in_progress;
    shelves.erase(shelves.begin() + (shelve - shelves.data()));
    if (response.data.shelve_end.cl_revision != 0)
        if (Kez_Project *project = kez_server_get_project(*server, project_id))
            if (const Kez_Changelist *cl = kez_project_get_cl(*project, cl_id))
                kez_server_record_cl_edited(server, connection, project_id, cl_id, cl->owner);
    return {};
}

Outcome kez_server_handle_shelve_abort(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                       Kez_Command_Response &) {
    return {kez_server_shelve_abort(server, connection, request.data.shelve_abort.shelve_id)};
}

Outcome kez_server_handle_upload_asset(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                       Kez_Command_Response &response) {
    if (compress_upload_on_worker(server, connection, request)) return {.waits_for_workers = true};
    return {upload_asset(server, connection, request.id, request.data.upload_asset, response.data.upload_asset)};
}
