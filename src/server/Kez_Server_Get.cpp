// Gets on the server: GET_BEGIN, GET_UPDATE and DOWNLOAD_ASSETS (see Kez_Server.h).
//
// A connection has at most one get (`get_in_progress`): GET_BEGIN announces how many transfers it will have (any get
// still in progress is cancelled first), GET_UPDATE names them (a transfer id per asset revision, its stored size
// answered), and one DOWNLOAD_ASSETS streams the stored bytes of every transfer, exactly as they lie in the chunk
// files (nothing is decompressed or checked here), one page per pass. A page holds at most 65,292 bytes: 16 for each
// piece's {transfer id, size} and the piece's bytes, so at most 65,276 bytes of content; a page may end one transfer
// and begin the next, and a transfer may span many pages. A completed get leaves nothing behind on the connection.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;

// What a page counts for each piece besides its bytes: its transfer id and its size.
constexpr int64_t PIECE_HEADER_BYTES = 16;


// One page of a download. The request is finished when the last transfer was; an error finishes it too, with the
// pieces gathered before it.
Outcome download_page(Kez_Server *server, Kez_Connection *connection, Kez_Download_Assets_Response &page) {
    Kez_Changelist_Get &get = connection->get_in_progress;
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, get.project_id, get.branch_id);
    if (!found.branch) return {Error::BRANCH_UNKNOWN_ID};
    Kez_Project &project = *found.project;

    int64_t budget = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
    const int64_t count = static_cast<int64_t>(get.transfers.size());
    while (get.index_sent < count && budget > PIECE_HEADER_BYTES) {
        Kez_Asset_Transfer &transfer = get.transfers[static_cast<size_t>(get.index_sent)];
        const Kez_Changelist_Manifest_Entry *entry =
            kez_project_get_manifest_entry(project, transfer.cl_id, transfer.cl_revision, transfer.asset_id);
        if (!entry) return {Error::TRANSFER_NO_MANIFEST_ENTRY};
        const int64_t entry_offset = entry->offset;

        if (transfer.state == Kez_Asset_Transfer_State::NONE) {
            // Assets of one revision lie side by side in few chunk files: the open one serves every transfer in it,
            // instead of an open and a close per asset.
            const Kez_Shelf_Id revision{transfer.cl_id, transfer.cl_revision};
            if (!get.manifest_chunk_file.is_open() || !(get.manifest_shelf_id == revision) ||
                get.manifest_chunk != entry->chunk) {
                get.manifest_chunk_file.close();
                const std::string path = kez_project_get_manifest_chunk_path_talloc(project, transfer.cl_id,
                                                                                    transfer.cl_revision, entry->chunk);
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    kez_connection_log(*connection, Kez_Log_Level::ERROR, "Failed to open file %", path);
                    return {Error::TRANSFER_FAILED_MANIFEST_CHUNK};
                }
                get.manifest_chunk_file = Kez_Open_File(fd);
                get.manifest_shelf_id = revision;
                get.manifest_chunk = entry->chunk;
            }
            transfer.state = Kez_Asset_Transfer_State::IN_PROGRESS;
        }

        if (transfer.state == Kez_Asset_Transfer_State::IN_PROGRESS) {
            budget -= PIECE_HEADER_BYTES;
            // Reserved once, at the room the page has left; content is read straight into it.
            if (page.transfer_ids.empty()) page.bytes.reserve(static_cast<size_t>(budget));
            const int64_t want = std::min(budget, transfer.size - transfer.sent);
            const size_t at = page.bytes.size();
            page.bytes.resize(at + static_cast<size_t>(want));
            const int64_t got =
                kez_read_at(get.manifest_chunk_file.fd, entry_offset + transfer.sent, page.bytes.data() + at, want);
            page.bytes.resize(at + static_cast<size_t>(got));
            if (got < want) {
                // The file holds less than its manifest says: waiting would never bring the rest.
                kez_connection_log(*connection, Kez_Log_Level::ERROR,
                                   "Chunk file % ends before the % bytes its manifest gives % at offset %",
                                   kez_project_get_manifest_chunk_path_talloc(project, transfer.cl_id,
                                                                              transfer.cl_revision, entry->chunk),
                                   transfer.size, kez_asset_id_tprint(transfer.asset_id), entry_offset);
                return {Error::TRANSFER_FAILED_MANIFEST_CHUNK};
            }
            budget -= got;
            page.transfer_ids.push_back(transfer.transfer_id);
            page.transfer_sizes.push_back(got);
            transfer.sent += got;
            get.bytes_sent += got;
            if (transfer.sent == transfer.size) {
                transfer.state = Kez_Asset_Transfer_State::FINISHED;
                kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                                   "[Get {%,%}] Finished transfer id % for asset_id % in shelveid {%,%}",
                                   get.project_id, get.branch_id, transfer.transfer_id, transfer.asset_id,
                                   transfer.cl_id, transfer.cl_revision);
            }
        }

        if (transfer.state == Kez_Asset_Transfer_State::FINISHED) {
            get.index_sent++;
            if (get.index_sent == count) {
                // Done: the get lets go of its transfers and its file, so that the next starts from nothing.
                get = Kez_Changelist_Get();
                return {Error::NONE, true};
            }
        }
        if (!kez_has_time_left_in_tick()) break;
    }
    return {Error::NONE, false};
}

} // namespace

Outcome kez_server_handle_get_begin(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                    Kez_Command_Response &) {
    const Kez_Get_Begin_Request &body = request.data.get_begin;
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, body.project_id, body.branch_id);
    if (!found.project) return {Error::PROJECT_UNKNOWN_ID};
    if (!found.branch) return {Error::BRANCH_UNKNOWN_ID};
    if (body.shelf_id.cl_id != 0 && !kez_project_get_cl(*found.project, body.shelf_id.cl_id))
        return {Error::CHANGELIST_UNKNOWN_ID};

    // A get still in progress ends here: its transfers must not be sent under ids the client no longer expects.
    kez_connection_get_cancel(connection);
    if (body.num_transfers <= 0) return {};
    Kez_Changelist_Get &get = connection->get_in_progress;
    get.id = request.id;
    get.project_id = body.project_id;
    get.branch_id = body.branch_id;
    get.shelf_id = body.shelf_id;
    get.state = Kez_Changelist_Get_State::SENDING_ASSET_IDS;
    // Room for what one message of updates can name, never for the number as announced.
    constexpr int64_t MOST_PER_MESSAGE =
        KEZ_NETWORK_MESSAGE_MAX_SIZE / static_cast<int64_t>(sizeof(int64_t) + sizeof(Kez_Shelve_Asset));
    get.transfers.reserve(static_cast<size_t>(std::min(body.num_transfers, MOST_PER_MESSAGE)));
    get.index_sent = body.num_transfers;
    get.index_ack = 0;
    kez_connection_log(*connection, Kez_Log_Level::DEBUG, "[Get {%,%}] Asked for cl %#% with % transfers",
                       body.project_id, body.branch_id, body.shelf_id.cl_id, body.shelf_id.cl_revision,
                       body.num_transfers);
    return {};
}

Outcome kez_server_handle_get_update(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                     Kez_Command_Response &response) {
    Kez_Changelist_Get &get = connection->get_in_progress;
    if (get.state != Kez_Changelist_Get_State::SENDING_ASSET_IDS) return {Error::GET_NOT_IN_PROGRESS};
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, get.project_id, get.branch_id);
    if (!found.branch) return {Error::BRANCH_UNKNOWN_ID};
    Kez_Project &project = *found.project;
    Kez_Branch *current = found.branch;

    const Kez_Get_Update_Request &body = request.data.get_update;
    std::vector<int64_t> &sizes = response.data.get_update.transfer_sizes;
    sizes.reserve(body.transfer_ids.size());
    for (size_t i = 0; i < body.transfer_ids.size() && i < body.shelve_assets.size(); i++) {
        const Kez_Shelve_Asset &asset = body.shelve_assets[i];
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, asset.cl_id);
        if (!entry) return {Error::TRANSFER_NO_MANIFEST_ENTRY};
        if (entry->branch_id != current->data.id) {
            Kez_Branch *other = kez_project_get_branch(project, entry->branch_id);
            if (!other) return {Error::TRANSFER_NO_MANIFEST_ENTRY};
            if (other->load_state != Kez_Branch_Load_State::LOADED)
                kez_branch_init(*other, project, kez_project_get_branch_path_talloc(project, other->data.id));
            assert_and_break(other->load_state == Kez_Branch_Load_State::LOADED, "Branch % could not be loaded",
                             other->data.id);
            current = other;
        }
        const Kez_Changelist_Manifest_Entry *stored = kez_project_get_manifest_entry(project, asset);
        if (!stored) return {Error::TRANSFER_NO_MANIFEST_ENTRY};

        Kez_Asset_Transfer transfer;
        transfer.transfer_id = body.transfer_ids[i];
        transfer.project_id = get.project_id;
        transfer.cl_id = asset.cl_id;
        transfer.cl_revision = asset.cl_revision;
        transfer.asset_id = asset.asset_id;
        transfer.size = stored->size;
        get.transfers.push_back(transfer);
        sizes.push_back(stored->size);
        get.index_ack++;
    }
    // One line per update, not per asset: the transfers it added run from the first id to the last.
    if (!sizes.empty()) {
        kez_connection_log(*connection, Kez_Log_Level::DEBUG, "[Get {%,%}] Added % transfers, ids % to %",
                           get.project_id, get.branch_id, sizes.size(),
                           get.transfers[get.transfers.size() - sizes.size()].transfer_id,
                           get.transfers.back().transfer_id);
    }
    if (get.index_ack == get.index_sent) {
        get.state = Kez_Changelist_Get_State::DOWNLOADING;
        get.index_sent = 0;
        get.index_ack = 0;
    }
    return {};
}

Outcome kez_server_handle_download_assets(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &,
                                          Kez_Command_Response &response) {
    // Requests run in order: waiting for a get that is not downloading would hold every later request for ever.
    if (connection->get_in_progress.state != Kez_Changelist_Get_State::DOWNLOADING) {
        kez_connection_get_cancel(connection);
        return {Error::GET_NOT_IN_PROGRESS};
    }
    Outcome outcome = download_page(server, connection, response.data.download_assets);
    if (outcome.error != Error::NONE) kez_connection_get_cancel(connection);
    return outcome;
}
