// Shelf removal: SHELF_REMOVE takes assets out of a shelved changelist (see Kez_Server.h).
//
// The shelved revision is never edited: the removal makes revision r + 1 of the changelist (r its latest), holding
// every rename and change of revision r but those of the named assets, with the stored content of the kept changes
// copied into r + 1's own chunk files (0, 1, ...: a chunk file is left once it holds more than the server's
// `max_chunk_size`, so the entry that crosses the limit stays whole in it). The files appear in the order chunk files,
// "manifest" (only when some content was copied), "cl_revision", "cl"; the changelist stays SHELVED and its earlier
// revisions and files stay as they are.
//
// A removal may name more ids than one message holds: its pieces carry one `uid`, chosen by the client, and the total
// count; they are collected in a Kez_Shelf_Remove on the connection (the first piece's total kept in
// `num_asset_ids_removing`), and the piece that completes the count does the work within its request. From the first
// piece to the end the changelist is BEING_SHELVED, so no commit, shelve or other removal can touch it. However a
// removal ends (done, failed, or its connection gone) the changelist is IDLE again, and a failed one leaves no file of
// its own behind: every chunk byte written outside the journal is counted in the storage figures, and taken off again
// with the file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Server.h"
#include "Kez_Server_Checks.h"
#include "Kez_Shelf_Release.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;
using Change_Type = Kez_Asset_Change_Type;

int64_t size_of_path(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// Whether a changelist in this state may lose assets from its shelf, as far as its lasting state and a commit go; the
// error that refuses it otherwise. Its being shelved is judged by the caller.
Error shelf_state_error(const Kez_Changelist &cl) {
    switch (cl.state) {
    case Kez_Changelist_State::COMMITTED:
    case Kez_Changelist_State::COMMITTED_LATER: return Error::CHANGELIST_ALREADY_COMMITTED;
    case Kez_Changelist_State::DELETED: return Error::CHANGELIST_ALREADY_DELETED;
    case Kez_Changelist_State::CREATED: return Error::CHANGELIST_NOT_SHELVED;
    case Kez_Changelist_State::SHELVED: break;
    }
    if (cl.state != Kez_Changelist_State::SHELVED) return Error::CHANGELIST_NOT_SHELVED;  // a byte without a name
    if (cl.transient_state == Kez_Changelist_Transient_State::BEING_COMMITTED) return Error::CHANGELIST_BEING_COMMITTED;
    return Error::NONE;
}

// The copy of the kept content into the new revision's chunk files. The source chunk file stays open while
// consecutive entries lie in it; the destination chunk files are written strictly in sequence.
class Content_Copy {
public:
    Content_Copy(Kez_Server *server, Kez_Connection *connection, Kez_Project &project, uint32_t cl_id,
                 uint32_t latest_revision, uint32_t new_revision)
        : server_(server), connection_(connection), project_(project), cl_id_(cl_id), latest_(latest_revision),
          revision_(new_revision) {
        manifest_.shelf_id = {cl_id, new_revision};
    }

    // Copies one entry of the latest revision's manifest and records it in the new manifest. False after an ERROR.
    bool copy(uint32_t asset_id, const Kez_Changelist_Manifest_Entry &entry) {
        if (!open_source(entry.chunk)) return false;
        if (entry.offset < 0 || entry.size < 0 || entry.offset > source_size_ - entry.size) {
            fail("Failed to remove assets from shelf %, chunk file % from last revision ends at % bytes, before the "
                 "% bytes of % at offset %",
                 source_path_, source_size_, entry.size, kez_asset_id_tprint(asset_id), entry.offset);
            return false;
        }
        if (destination_bytes_ > server_->max_chunk_size && !open_next_destination()) return false;
        const int64_t copied = kez_server_copy_file_range(source_.get(), entry.offset, destination_.get(),
                                                          destination_bytes_, entry.size);
        kez_server_add_storage_delta(server_, destination_path_, copied);
        if (copied != entry.size) {
            fail("Failed to remove assets from shelf %, couldn't write chunk file % for new revision",
                 destination_path_);
            return false;
        }
        manifest_.entries.push_back({asset_id, destination_chunk_, destination_bytes_, entry.size, entry.storage});
        destination_bytes_ += entry.size;
        return true;
    }

    // Puts the copied content on the storage device and closes the files. False after an ERROR.
    bool finish() {
        source_.reset();
        if (!destination_.is_open()) return true;
        const bool synced = ::fdatasync(destination_.get()) == 0;
        destination_.reset();
        if (!synced) fail("Failed to remove assets from shelf %, couldn't write chunk file % for new revision",
                          destination_path_);
        return synced;
    }

    // Deletes every chunk file the copy wrote, taking it off the storage figures.
    void discard() {
        source_.reset();
        destination_.reset();
        for (const std::string &path : written_) kez_server_delete_file(server_, path);
        written_.clear();
    }

    Kez_Changelist_Manifest &manifest() { return manifest_; }

private:
    template <class... Args>
    void fail(std::string_view format, const Args &...args) {
        kez_connection_log(*connection_, Kez_Log_Level::ERROR, format, kez_cl_id_tprint(cl_id_), args...);
    }

    bool open_source(int32_t chunk) {
        if (source_.is_open() && chunk == source_chunk_) return true;
        source_chunk_ = chunk;
        source_path_ = kez_project_get_manifest_chunk_path_talloc(project_, cl_id_, latest_, chunk);
        source_ = chunk < 0 ? File_Descriptor() : open_file_logged(source_path_, O_RDONLY);
        struct stat st {};
        if (!source_.is_open() || ::fstat(source_.get(), &st) != 0) {
            source_.reset();
            fail("Failed to remove assets from shelf %, couldn't open chunk file % from last revision to copy it to "
                 "the new revision",
                 source_path_);
            return false;
        }
        source_size_ = static_cast<int64_t>(st.st_size);
        return true;
    }

    bool open_next_destination() {
        destination_.reset();
        destination_chunk_++;
        destination_bytes_ = 0;
        destination_path_ = kez_project_get_manifest_chunk_path_talloc(project_, cl_id_, revision_, destination_chunk_);
        // A file left here by a process that ended mid-removal is emptied: its bytes leave the figures.
        const int64_t before = size_of_path(destination_path_);
        destination_ = open_file_logged(destination_path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (before > 0) kez_server_add_storage_delta(server_, destination_path_, -before);
        if (!destination_.is_open()) {
            fail("Failed to remove assets from shelf %, couldn't open chunk file % for new revision", destination_path_);
            return false;
        }
        written_.push_back(destination_path_);
        return true;
    }

    Kez_Server *server_;
    Kez_Connection *connection_;
    Kez_Project &project_;
    uint32_t cl_id_;
    uint32_t latest_;
    uint32_t revision_;
    Kez_Changelist_Manifest manifest_;
    File_Descriptor source_;
    int32_t source_chunk_ = -1;
    std::string source_path_;
    int64_t source_size_ = 0;
    File_Descriptor destination_;
    int32_t destination_chunk_ = -1;
    int64_t destination_bytes_ = INT64_MAX;  // the first copy opens chunk file 0
    std::string destination_path_;
    std::vector<std::string> written_;
};

Kez_Shelf_Remove *find_removal(Kez_Connection *connection, uint64_t uid) {
    for (Kez_Shelf_Remove &removal : connection->shelf_removes_in_progress)
        if (removal.uid == uid) return &removal;
    return nullptr;
}

} // namespace

Kez_Command_Error kez_server_shelf_remove(Kez_Server *server, Kez_Connection *client_connection,
                                          const Kez_Shelf_Remove &shelf_remove, Kez_Shelf_Remove_Response &response) {
    Kez_Connection *connection = client_connection;
    response.cl_revision = 0;
    Kez_Project *project = kez_server_get_project(*server, shelf_remove.project_id);
    if (!project) return Error::PROJECT_UNKNOWN_ID;
    Kez_Changelist *cl = kez_project_get_cl(*project, shelf_remove.cl_id);
    if (!cl) return Error::CHANGELIST_UNKNOWN_ID;
    if (Error error = shelf_state_error(*cl); error != Error::NONE) return error;
    assert_and_break(cl->transient_state == Kez_Changelist_Transient_State::BEING_SHELVED,
                     "Removing assets from shelf % which is not marked as being shelved", kez_cl_id_tprint(cl->id));
    const uint32_t cl_id = cl->id;
    // Looked up first: bringing a branch to its loaded state may read changelists.
    Kez_Branch *branch = kez_server_get_branch(*server, project->data.id, cl->branch_id).branch;
    if (!branch) return Error::SHELVE_INVALID_BRANCH;
    const Kez_Changelist_Revision *latest = kez_project_get_cl_revision(*project, *cl, cl->num_revisions);
    if (!latest) return Error::SHELVE_NOT_FOUND;

    Kez_Changelist_Revision made;
    made.revision = latest->revision + 1;
    made.owner = connection->user_id;
    made.comment = latest->comment;
    made.shelve_time = timestamp_now();
    const std::unordered_set<uint32_t> removing(shelf_remove.asset_ids.begin(), shelf_remove.asset_ids.end());
    const auto kept = [&](uint32_t asset_id) { return removing.count(asset_id) == 0; };
    for (const Kez_Asset_Rename &rename : latest->renames)
        if (kept(rename.asset_id)) made.renames.push_back(rename);
    const auto kept_changes = std::count_if(latest->changes.begin(), latest->changes.end(),
                                            [&](const Kez_Asset_Change &change) { return kept(change.asset_id); });
    // Judged before anything is written: a removal that removes nothing leaves no file behind.
    if (made.renames.size() == latest->renames.size() && static_cast<size_t>(kept_changes) == latest->changes.size()) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Failed to remove any assets from shelf %, couldn't find any of the assets we were looking "
                           "for in the latest cl revision",
                           kez_cl_id_tprint(cl_id));
        return Error::SHELF_REMOVE_NO_CHANGES;
    }
    for (const Kez_Asset_Change &change : latest->changes)
        if (kept(change.asset_id)) made.changes.push_back(change);
    // Mended: taking out a folder that was added with files in it left a shelf that no client could get.
    if (!kez_server_revision_keeps_asset_tree(*connection, *project, *branch, made,
                                              tprint("removal of assets from shelf %", kez_cl_id_tprint(cl_id))))
        return Error::SHELVE_CANNOT_UPDATE;

    const uint32_t latest_revision = latest->revision;
    const Kez_Changelist_Manifest *latest_manifest = kez_project_load_manifest(*project, cl_id, latest_revision);
    const std::string folder = kez_project_get_cl_revision_path_talloc(*project, cl_id, made.revision, "");
    const bool folder_existed = ::access(folder.c_str(), F_OK) == 0;
    if (!kez_create_directory_recursive(folder)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Failed to remove assets from shelf %, couldn't create folder % for the new revision",
                           kez_cl_id_tprint(cl_id), folder);
        return Error::SHELF_REMOVE_FAILED_COPY_MANIFEST;
    }

    Content_Copy content(server, connection, *project, cl_id, latest_revision, made.revision);
    std::map<uint32_t, Kez_Merge_Type> merges;
    bool whole = true;
    for (const Kez_Asset_Change &change : made.changes) {
        const bool has_content =
            (change.type == Change_Type::ADD || change.type == Change_Type::MOD) && change.size > 0;
        if (has_content && !latest_manifest) {
            // Keeping the change without its content would make a revision that names content never stored.
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Failed to remove assets from shelf %, the manifest of revision % can't be loaded to "
                               "copy the content of %",
                               kez_cl_id_tprint(cl_id), latest_revision, kez_asset_id_tprint(change.asset_id));
            whole = false;
            break;
        }
        const Kez_Changelist_Manifest_Entry *entry =
            has_content ? kez_manifest_get_entry(*latest_manifest, change.asset_id) : nullptr;
        if (entry && !content.copy(change.asset_id, *entry)) {
            whole = false;
            break;
        }
        for (const Kez_Merge &merge : change.merges) {
            auto [at, added] = merges.try_emplace(merge.cl_id, merge.type);
            if (!added && merge.type == Kez_Merge_Type::FULL) at->second = Kez_Merge_Type::FULL;
        }
    }
    whole = whole && content.finish();
    if (!whole) {
        content.discard();
        if (!folder_existed) ::rmdir(folder.c_str());
        return Error::SHELF_REMOVE_FAILED_COPY_MANIFEST;
    }

    if (!content.manifest().entries.empty()) {
        // A manifest of this revision read earlier can only be one a stopped attempt left behind.
        kez_project_free_manifest_if_loaded(*project, cl_id, made.revision);
        kez_project_add_manifest(*project, std::move(content.manifest()));
    }
    for (const auto &[merged_cl_id, type] : merges) made.merges.push_back({merged_cl_id, type});

    cl->revisions.push_back(std::move(made));
    cl->num_revisions++;
    const Kez_Changelist_Revision &stored = cl->revisions.back();
    kez_project_save_cl_revision(*project, *cl, stored);
    kez_project_save_cl(*project, *cl);
    cl->transient_state = Kez_Changelist_Transient_State::IDLE;
    // Mended: a shelf emptied by its owner (its workspace dropped the link) kept every earlier revision's content.
    kez_project_release_ended_shelf(*project, *cl, &server->stats.storage_stats, server->path);
    kez_server_send_cl_shelved_notification(server, *branch, cl_id, connection);
    response.cl_revision = cl->num_revisions;
    return Error::NONE;
}

void kez_server_shelf_remove_abort(Kez_Server *server, Kez_Connection *client_connection, uint64_t shelf_remove_uid) {
    Kez_Connection *connection = client_connection;
    std::vector<Kez_Shelf_Remove> &removals = connection->shelf_removes_in_progress;
    Kez_Shelf_Remove *removal = find_removal(connection, shelf_remove_uid);
    if (!removal) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Trying to abort removal of assets from shelf with unique id % but couldn't find it",
                           shelf_remove_uid);
        return;
    }
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Aborting removal of assets from shelf %",
                       kez_cl_id_tprint(removal->cl_id));
    if (Kez_Project *project = kez_server_get_project(*server, removal->project_id))
        if (Kez_Changelist *cl = kez_project_get_cl(*project, removal->cl_id))
            cl->transient_state = Kez_Changelist_Transient_State::IDLE;
    kez_shelf_remove_in_progress_free(removal);
    *removal = std::move(removals.back());
    removals.pop_back();
}

// ---- the dispatcher's share ---------------------------------------------------------------------------------------

Outcome kez_server_handle_shelf_remove(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                       Kez_Command_Response &response) {
    const Kez_Shelf_Remove_Request &body = request.data.shelf_remove;
    Kez_Shelf_Remove *removal = find_removal(connection, body.uid);
    if (!removal) {
        Kez_Project *project = kez_server_get_project(*server, body.project_id);
        if (!project) return {Error::PROJECT_UNKNOWN_ID};
        Kez_Changelist *cl = kez_project_get_cl(*project, body.cl_id);
        if (!cl) return {Error::CHANGELIST_UNKNOWN_ID};
        if (Error error = shelf_state_error(*cl); error != Error::NONE) return {error};
        if (cl->transient_state == Kez_Changelist_Transient_State::BEING_SHELVED)
            return {Error::CHANGELIST_BEING_SHELVED};
        // Mended: anyone could take assets out of anyone's shelf.
        if (Error error = kez_server_check_cl_owner(*server, *connection, *cl, "Removal from the shelf");
            error != Error::NONE)
            return {error};
        Kez_Shelf_Remove started;
        started.uid = body.uid;
        started.project_id = body.project_id;
        started.cl_id = body.cl_id;
        started.num_asset_ids_removing = body.total_num_asset_ids;
        connection->shelf_removes_in_progress.push_back(std::move(started));
        removal = &connection->shelf_removes_in_progress.back();
        cl->transient_state = Kez_Changelist_Transient_State::BEING_SHELVED;
    } else if (removal->project_id != body.project_id || removal->cl_id != body.cl_id ||
               removal->num_asset_ids_removing != body.total_num_asset_ids) {
        // Taken as more ids of the first, such a piece would remove assets nobody named from another changelist.
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Removal of assets from shelf % (unique id %) received a piece for project % changelist % "
                           "of % ids, expected project % of % ids",
                           kez_cl_id_tprint(removal->cl_id), body.uid, body.project_id, kez_cl_id_tprint(body.cl_id),
                           body.total_num_asset_ids, removal->project_id, removal->num_asset_ids_removing);
        kez_server_shelf_remove_abort(server, connection, body.uid);
        return {Error::SHELVE_CANNOT_UPDATE};
    }

    const int64_t have = static_cast<int64_t>(removal->asset_ids.size());
    if (static_cast<int64_t>(body.asset_ids.size()) > removal->num_asset_ids_removing - have) {
        // Such a removal could never complete, and its changelist would stay uncommittable.
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Removal of assets from shelf % (unique id %) received % ids beyond its total of %",
                           kez_cl_id_tprint(removal->cl_id), body.uid,
                           have + static_cast<int64_t>(body.asset_ids.size()) - removal->num_asset_ids_removing,
                           removal->num_asset_ids_removing);
        kez_server_shelf_remove_abort(server, connection, body.uid);
        return {Error::SHELVE_CANNOT_UPDATE};
    }
    removal->asset_ids.insert(removal->asset_ids.end(), body.asset_ids.begin(), body.asset_ids.end());
    if (static_cast<int64_t>(removal->asset_ids.size()) < removal->num_asset_ids_removing) return {};

    const Error error = kez_server_shelf_remove(server, connection, *removal, response.data.shelf_remove);
    if (error != Error::NONE) {
        kez_server_shelf_remove_abort(server, connection, body.uid);
        return {error};
    }
    if (Kez_Project *project = kez_server_get_project(*server, removal->project_id))
        if (const Kez_Changelist *cl = kez_project_get_cl(*project, removal->cl_id))
            kez_server_record_cl_edited(server, connection, removal->project_id, removal->cl_id, cl->owner);
    kez_shelf_remove_in_progress_free(removal);
    std::vector<Kez_Shelf_Remove> &removals = connection->shelf_removes_in_progress;
    removals.erase(removals.begin() + (removal - removals.data()));
    return {};
}
