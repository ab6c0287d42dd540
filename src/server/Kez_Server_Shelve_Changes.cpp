// Shelving on the server, the revision's records: SHELVE_BEGIN opens a shelve, SHELVE_RENAMES gives new paths their
// asset ids and assets their names, SHELVE_REVERTS drops changes carried over from the previous revision, and SHELVE
// plans each change (copied at SHELVE_END, uploaded, or without content) and answers the uploads it needs. Nothing of
// a refused request changes the shelve. The content, SHELVE_END and SHELVE_ABORT are in Kez_Server_Shelve.cpp.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "Utf8/Utf8.h"

namespace {

using Error = Kez_Command_Error;
using kez_server_shelve_detail::Shelve_Place;
using kez_server_shelve_detail::find_place;
using kez_server_shelve_detail::new_revision;

// The longest path a client may give a new asset.
constexpr size_t MAX_NEW_ASSET_PATH_BYTES = 4096;
// The longest name a file or folder may have on the file systems workspaces live on: a longer one is never written,
// so every get of a changelist holding it would fail.
constexpr size_t MAX_NEW_ASSET_NAME_BYTES = 255;

// Room reserved from a count a peer announced: at most what one message could carry of such items, never the number
// as sent.
size_t reserve_for(int64_t announced, size_t smallest_item_bytes) {
    const int64_t most = KEZ_NETWORK_MESSAGE_MAX_SIZE / static_cast<int64_t>(std::max<size_t>(smallest_item_bytes, 1));
    return static_cast<size_t>(std::clamp<int64_t>(announced, 0, most));
}

// A request of the shelve series that does not fit the step its shelve is in. No client sends one, so it is refused,
// the shelve aborted and the peer no longer trusted. Mended: this was a failed assertion, after which the request was
// applied to the wrong step.
Error refuse_out_of_step(Kez_Server *server, Kez_Connection *connection, const Kez_Changelist_Shelve &shelve,
                         std::string_view what) {
    const uint64_t shelve_id = shelve.id;
    kez_connection_log(*connection, Kez_Log_Level::ERROR, "Shelve % received % in state %, disconnecting", shelve_id,
                       what, shelve.state);
    kez_connection_mark_as_untrusted(connection);
    kez_server_shelve_abort(server, connection, shelve_id);
    return Error::SHELVE_CANNOT_UPDATE;
}

// The folders a workspace keeps its own files in, as keys: an asset there could overwrite a workspace's settings, and
// every client refuses to write one, so a single shelve of one would break everyone's get of its changelist.
constexpr std::string_view WORKSPACE_METADATA_FOLDERS[] = {".kez", ".kez_server"};

bool is_in_workspace_metadata_folder(std::string_view path) {
    const std::string first = utf8_to_lower_unique(path.substr(0, path.find('/')));
    for (std::string_view folder : WORKSPACE_METADATA_FOLDERS)
        if (first == folder) return true;
    return false;
}

// Whether a path a client gives a new asset may be stored: it later names a file inside a workspace, so nothing in it
// may lead out of that folder, into the workspace's own files, or mean something else to the file system.
bool is_acceptable_new_asset_path(std::string_view path) {
    if (path.empty() || path.size() > MAX_NEW_ASSET_PATH_BYTES || path.front() == '/') return false;
    for (char c : path) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') return false;
    }
    if (!utf8_is_valid(path) || is_in_workspace_metadata_folder(path)) return false;
    std::string_view rest = path;
    if (rest.ends_with('/')) rest.remove_suffix(1);  // a folder
    while (true) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == ".." ||
            component.size() > MAX_NEW_ASSET_NAME_BYTES)
            return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// The case-kept name a path gives its asset: its last component, a folder's with its final '/'.
std::string_view true_name_of(std::string_view path) {
    const size_t slash = path.size() < 2 ? std::string_view::npos : path.rfind('/', path.size() - 2);
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a rename names a known asset by that asset's own name up to letter case. The names a revision stores are
// taken from the paths; a rename that disagrees with its asset's path (a path of its own, another file's name) is
// refused rather than passed over, so that no forged name is ever taken from a peer.
bool is_true_name_of(Kez_Project &project, const Kez_Asset_Rename &rename) {
    const Kez_Asset_Path *known = kez_project_get_asset_path(project, rename.asset_id);
    return known && known->asset_id == rename.asset_id && !known->name.empty() &&
           utf8_to_lower_unique(rename.true_name) == known->name;
}

// ---- SHELVE -------------------------------------------------------------------------------------------------------

// What becomes of one change of a SHELVE request.
enum class Change_Plan : uint8_t {
    COPY,        // identical to the previous revision's, whose stored content SHELVE_END copies
    TRANSFER,    // its content is uploaded
    NO_CONTENT,  // recorded without content: size 0, or a deletion
};

// How a change relates to the previous revision's change of the same asset.
enum class Carried : uint8_t {
    NO,             // the previous revision did not change the asset
    REPLACED,       // it did, differently
    SAME_EMPTY,     // identically, without content
    SAME_MISSING,   // identically, but its stored content cannot be found
    SAME_STORED,    // identically, with its content stored
};

struct Planned_Change {
    Change_Plan plan = Change_Plan::NO_CONTENT;
    Carried carried = Carried::NO;
};

// `seen`: the assets of the request's earlier changes, whose previous change the request has dealt with already.
Planned_Change plan_change(Kez_Project &project, const Kez_Changelist_Shelve &shelve, const Kez_Asset_Change &change,
                           const std::unordered_set<uint32_t> &seen) {
    Planned_Change planned;
    const auto &to_copy = shelve.server_only.changes_to_copy;
    auto previous = seen.count(change.asset_id) ? to_copy.end() : to_copy.find(change.asset_id);
    if (previous != to_copy.end()) {
        const Kez_Asset_Change &was = previous->second;
        const bool same = was.size == change.size && was.checksum == change.checksum && was.type == change.type;
        if (!same) {
            planned.carried = Carried::REPLACED;
        } else if (change.size <= 0) {
            planned.carried = Carried::SAME_EMPTY;
        } else if (kez_project_get_manifest_entry(project, shelve.cl_id, new_revision(shelve) - 1, change.asset_id)) {
            planned.carried = Carried::SAME_STORED;
            planned.plan = Change_Plan::COPY;
            return planned;
        } else {
            planned.carried = Carried::SAME_MISSING;
        }
    }
    if (change.type != Kez_Asset_Change_Type::DEL && change.size > 0) planned.plan = Change_Plan::TRANSFER;
    return planned;
}

} // namespace

// ---- the handlers ---------------------------------------------------------------------------------------------------

void kez_server_shelve_begin(Kez_Server *, Kez_Connection *client_connection, Kez_Project &project,
                             Kez_Branch &branch, Kez_Changelist &cl, const Kez_Shelve_Begin_Request &request,
                             Kez_Shelve_Begin_Response &response) {
    Kez_Connection *connection = client_connection;
    const Kez_Changelist_State state_before = cl.state;
    cl.transient_state = Kez_Changelist_Transient_State::BEING_SHELVED;
    const uint32_t revision = cl.num_revisions + 1;
    kez_connection_log(*connection, Kez_Log_Level::DEBUG, "Started shelving changelist % (shelve id: %)", cl.id,
                       request.shelve_id);

    Kez_Changelist_Shelve shelve;
    shelve.id = request.shelve_id;
    shelve.project_id = project.data.id;
    shelve.branch_id = branch.data.id;
    shelve.cl_id = cl.id;
    shelve.post_shelve_options.commit = request.will_try_commit;
    shelve.num_renames = request.num_renames;
    shelve.num_reverts = request.num_reverts;
    Kez_Changelist_Revision &building = shelve.server_only.cl_revision;
    building.revision = revision;
    building.owner = connection->user_id;
    building.comment = request.comment;
    building.renames.reserve(reserve_for(request.num_renames, dv::min_encoded_size<std::string>()));
    building.changes.reserve(reserve_for(request.num_changes, dv::min_encoded_size<Kez_Asset_Change>()));
    shelve.transfers.reserve(reserve_for(request.num_changes, dv::min_encoded_size<Kez_Asset_Change>()));
    shelve.manifest.shelf_id = {cl.id, revision};

    response.cl_id = cl.id;
    response.branch_id = cl.branch_id;
    response.owner = cl.owner;
    response.state = state_before;
    response.cl_revision = revision;

    if (const Kez_Changelist_Revision *previous = kez_project_get_cl_revision(project, cl, revision - 1)) {
        for (const Kez_Asset_Rename &rename : previous->renames)
            shelve.server_only.renames_to_copy.insert_or_assign(rename.asset_id, rename);
        for (const Kez_Asset_Change &change : previous->changes)
            shelve.server_only.changes_to_copy.insert_or_assign(change.asset_id, change);
    }

    if (shelve.num_renames > 0) shelve.state = Kez_Changelist_Shelve_State::REQUESTING_ASSET_IDS;
    else if (shelve.num_reverts > 0) shelve.state = Kez_Changelist_Shelve_State::SENDING_REVERTS;
    else shelve.state = Kez_Changelist_Shelve_State::SHELVING;
    connection->shelves_in_progress.push_back(std::move(shelve));
}

Kez_Command_Error kez_server_shelve_renames(Kez_Server *server, Kez_Connection *client_connection,
                                            Kez_Changelist_Shelve &shelve, const Kez_Shelve_Renames_Request &request,
                                            Kez_Shelve_Renames_Response &response) {
    if (shelve.state != Kez_Changelist_Shelve_State::REQUESTING_ASSET_IDS)
        return refuse_out_of_step(server, client_connection, shelve, "renames");
    Shelve_Place place = find_place(server, shelve);
    if (!place.branch) return Error::SHELVE_INVALID_BRANCH;
    // Every path and name is judged before any id is given: a refused request leaves no asset behind.
    for (const std::string &path : request.new_asset_paths)
        if (!is_acceptable_new_asset_path(path)) return Error::SHELVE_CANNOT_UPDATE;
    for (const Kez_Asset_Rename &rename : request.asset_renames)
        if (!is_true_name_of(*place.project, rename)) return Error::SHELVE_CANNOT_UPDATE;

    Kez_Changelist_Revision &building = shelve.server_only.cl_revision;
    response.new_asset_ids.reserve(request.new_asset_paths.size());
    for (const std::string &path : request.new_asset_paths) {
        const Kez_Asset_Path_Ids ids = kez_project_assign_asset_path(*place.project, utf8_to_lower_unique(path));
        assert_and_break(ids.asset_id != 0, "An accepted path % got no asset id", Escaped{path});
        response.new_asset_ids.push_back(ids.asset_id);
        building.renames.push_back({ids.asset_id, std::string(true_name_of(path))});
        shelve.server_only.renames_to_copy.erase(ids.asset_id);
    }
    assert_and_break(static_cast<int64_t>(response.new_asset_ids.size()) * 4 <= KEZ_NETWORK_MESSAGE_CONTENT_BUDGET,
                     "% new asset ids do not fit one answer", response.new_asset_ids.size());
    if (!request.new_asset_paths.empty()) kez_project_save_asset_path_db(*place.project);

    if (static_cast<int64_t>(building.renames.size()) >= shelve.num_renames) {
        shelve.state = shelve.num_reverts > 0 ? Kez_Changelist_Shelve_State::SENDING_REVERTS
                                              : Kez_Changelist_Shelve_State::SHELVING;
        shelve.index_sent = 0;
        shelve.index_ack = 0;
    }
    return Error::NONE;
}

Kez_Command_Error kez_server_shelve_reverts(Kez_Server *server, Kez_Connection *client_connection,
                                            Kez_Changelist_Shelve &shelve, const Kez_Shelve_Reverts_Request &request) {
    if (shelve.state != Kez_Changelist_Shelve_State::SENDING_REVERTS)
        return refuse_out_of_step(server, client_connection, shelve, "reverts");
    Shelve_Place place = find_place(server, shelve);
    if (!place.branch) return Error::SHELVE_INVALID_BRANCH;
    for (uint32_t asset_id : request.asset_ids)
        if (!kez_asset_db_get(place.branch->asset_db, asset_id)) return Error::INVALID_ASSET_ID;
    for (uint32_t asset_id : request.asset_ids) shelve.server_only.changes_to_copy.erase(asset_id);
    shelve.assets_to_revert.insert(shelve.assets_to_revert.end(), request.asset_ids.begin(), request.asset_ids.end());
    if (static_cast<int64_t>(shelve.assets_to_revert.size()) >= shelve.num_reverts) {
        shelve.state = Kez_Changelist_Shelve_State::SHELVING;
        shelve.index_sent = 0;
        shelve.index_ack = 0;
    }
    return Error::NONE;
}

Kez_Command_Error kez_server_shelve_update(Kez_Server *server, Kez_Connection *client_connection,
                                           Kez_Changelist_Shelve &shelve, Kez_Shelve_Request &request,
                                           Kez_Shelve_Response &response) {
    Kez_Connection *connection = client_connection;
    if (shelve.state != Kez_Changelist_Shelve_State::SHELVING)
        return refuse_out_of_step(server, connection, shelve, "changes");
    Shelve_Place place = find_place(server, shelve);
    if (!place.branch) return Error::SHELVE_INVALID_BRANCH;
    if (!place.cl) return Error::SHELVE_INVALID_CHANGELIST;
    if (place.cl->transient_state != Kez_Changelist_Transient_State::BEING_SHELVED)
        return Error::CHANGELIST_NOT_BEING_SHELVED;

    // Every change is planned, and the storage judged, before anything changes: a refused request leaves the shelve
    // as it was.
    std::vector<Kez_Asset_Change> &changes = request.changes;
    std::vector<Planned_Change> plans;
    plans.reserve(changes.size());
    std::unordered_set<uint32_t> seen;
    int64_t byte_total = 0;
    for (const Kez_Asset_Change &change : changes) {
        Planned_Change planned = plan_change(*place.project, shelve, change, seen);
        seen.insert(change.asset_id);
        if (planned.plan != Change_Plan::COPY && change.type != Kez_Asset_Change_Type::DEL)
            byte_total = change.size > INT64_MAX - byte_total ? INT64_MAX : byte_total + change.size;
        plans.push_back(planned);
    }
    const int64_t limit = kez_server_get_storage_limit_bytes(*server);
    if (limit > 0) {
        const int64_t used = kez_storage_stats_get_total_bytes(server->stats.storage_stats);
        if (byte_total > limit || used > limit - byte_total) return Error::STORAGE_LIMIT_REACHED;
    }
    const int64_t free_bytes = kez_server_get_disk_space(server).free_bytes;
    if (free_bytes >= 0 && free_bytes < byte_total) return Error::STORAGE_NO_FREE_SPACE;

    Kez_Changelist_Shelve::Server_Only &server_only = shelve.server_only;
    Kez_Changelist_Revision &building = server_only.cl_revision;
    const uint32_t previous_revision = building.revision - 1;
    for (size_t i = 0; i < changes.size(); i++) {
        Kez_Asset_Change &change = changes[i];
        const Planned_Change &planned = plans[i];
        if (planned.plan == Change_Plan::COPY) {
            kez_connection_log(*connection, Kez_Log_Level::DEBUG, "[shelve %] %", shelve.id,
                               tprint("Adding % to be copied from previous cl revision",
                                      kez_asset_id_tprint(change.asset_id)));
            continue;
        }
        if (planned.carried != Carried::NO) server_only.changes_to_copy.erase(change.asset_id);
        if (planned.carried == Carried::SAME_MISSING)
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Expected to have manifest entry for % in shelve {%,%}, but couldn't find it, so "
                               "there's a chance that something has been corrupted in this changelist / repo. "
                               "Requesting it from the user",
                               kez_asset_id_tprint(change.asset_id), shelve.cl_id, previous_revision);
        if (planned.carried == Carried::SAME_EMPTY)
            kez_connection_log(*connection, Kez_Log_Level::DEBUG, "[shelve %] %", shelve.id,
                               tprint("Not requesting transfer for % since the size is 0 (we also don't need to copy "
                                      "it)",
                                      kez_asset_id_tprint(change.asset_id)));

        for (const Kez_Merge &merge : change.merges) {
            auto [at, added] = server_only.merges.try_emplace(merge.cl_id, merge.type);
            if (!added && merge.type == Kez_Merge_Type::FULL) at->second = Kez_Merge_Type::FULL;
        }

        if (planned.plan == Change_Plan::TRANSFER) {
            const int64_t transfer_id = ++connection->last_transfer_id;
            response.required_transfers.push_back({change.asset_id, 0, transfer_id});
            if (shelve.transfers.empty() && server_only.compressor.ring_buffer.empty()) {
                server_only.compressor =
                    kez_compressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
                server_only.decompressor =
                    kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
            }
            Kez_Asset_Transfer transfer;
            transfer.transfer_id = transfer_id;
            transfer.shelve_id = shelve.id;
            transfer.project_id = shelve.project_id;
            transfer.cl_id = shelve.cl_id;
            transfer.cl_revision = building.revision;
            transfer.asset_id = change.asset_id;
            transfer.size = change.size;
            transfer.checksum = change.checksum;
            shelve.transfers.push_back(transfer);
            shelve.bytes_size += change.size;
        }
        building.changes.push_back(std::move(change));
    }
    changes.clear();

    if (!building.changes.empty() || !server_only.changes_to_copy.empty()) {
        const std::string folder =
            kez_project_get_cl_revision_path_talloc(*place.project, shelve.cl_id, building.revision, "");
        if (!kez_create_directory_recursive(folder))
            kez_connection_log(*connection, Kez_Log_Level::ERROR, "Failed to create directory %", folder);
    }
    return Error::NONE;
}
