// Shelving from the client: the start of a shelve, the per-pass driver and its steps (asset ids for new paths,
// reverts, change records, streamed content, the end), and the server's answers to each. See Kez_Client.h.
//
// Every answer is matched to the request it answers, so whatever an answer counts is bounded by that request: ids
// for exactly the paths asked, transfers only for assets among the request's changes, acknowledgements only of the
// pieces sent. Content is only ever read from a file of the shelve, opened below the workspace root through no
// symbolic link, and only while it is a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/File_Journal.h"
#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Merge.h"
#include "Kez_Utils.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Context.h"
#include "Runtime/Int128.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Shelve_State = Kez_Changelist_Shelve_State;
using File_State = Kez_Workspace_File_State;
using File_Status = Kez_Workspace_File_Status;

// The journal transaction that records a new shelf changelist together with the workspace changelist naming it.
constexpr std::string_view SHELVE_BEGIN_TRANSACTION = "shelve_begin";

// Signed size, so list lengths can be compared with and subtracted from the int64_t counters
// (index_sent, index_ack, budgets) without mixing signed and unsigned values.
int64_t count_of(const auto &list) { return static_cast<int64_t>(list.size()); }

// Searches from the back, so the shelve added last is found first. Null means that the shelve has
// already ended or been aborted, which the handlers must expect because answers arrive later. The
// pointer goes into the vector, so it must not be used once a shelve is added or removed, for
// example after an abort.
Kez_Changelist_Shelve *find_shelve(Kez_Client &client, uint64_t shelve_id) {
    std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    for (auto it = shelves.rbegin(); it != shelves.rend(); ++it)
        if (it->id == shelve_id) return &*it;
    return nullptr;
}

// Both counters restart because what they count changes with the state: files while asset ids are
// requested and while changes are sent, asset ids while reverts are sent, transfers while
// uploading. A state entered with old counters would look partly done already.
void advance(Kez_Changelist_Shelve &shelve, Shelve_State state) {
    shelve.state = state;
    shelve.index_sent = 0;
    shelve.index_ack = 0;
}

// A file needs an asset id from the server when it has none, or when it is new and its id is not one the branch
// knows.
bool needs_asset_id(const Kez_Branch &branch, const Kez_Workspace_File &ws_file) {
    // An id the branch knows settles it, whatever the status. Otherwise a file with id 0 needs
    // one, and so does an added file whose id is unknown to the branch. A modified or deleted file
    // with a nonzero unknown id keeps that id.
    if (branch.asset_db.assets.contains(ws_file.asset_id)) return false;
    return ws_file.asset_id == 0 || ws_file.transient_data.status == File_Status::ADD;
}

// Whether the file is one of the shelve's (its files are sorted).
bool is_shelve_file(const Kez_Changelist_Shelve &shelve, const Kez_Workspace_File *ws_file) {
    // The binary search relies on the sort done in kez_client_shelve_begin with the same
    // comparison. The last test compares pointers, so another file object that happens to have an
    // equal path is not taken for a member.
    const auto found = std::lower_bound(shelve.ws_files.begin(), shelve.ws_files.end(), ws_file, kez_shelve_file_less);
    return found != shelve.ws_files.end() && *found == ws_file;
}

// The project's cached key-form path of an asset, also past a gap in the ids (the server may have given the ids
// between to others); empty for an id without a record.
std::string_view cached_path(const Kez_Project &project, uint32_t asset_id) {
    // Ids start at 1 while the table starts at 0: id 1 is in slot 0, and with 5 paths id 5 is the
    // last valid one and id 6 gives an empty view. The view points into the table, so it must not
    // be kept across a change of the table.
    const std::vector<std::string> &paths = project.asset_path_db.cached_ids_to_relative_paths;
    return asset_id == 0 || asset_id > paths.size() ? std::string_view() : std::string_view(paths[asset_id - 1]);
}

// Goes from id to cached path and from path to workspace file. The file found is thus the one at
// that path, and its own asset_id may still differ; callers that need the two to agree have to
// compare them, as shelve_file_of_asset does.
Kez_Workspace_File *file_of_asset(Kez_Client &client, const Kez_Project &project, uint32_t asset_id) {
    const std::string_view path = cached_path(project, asset_id);
    return path.empty() ? nullptr : kez_workspace_get_with_relative_path_norm(client.workspace, path);
}

// The shelve's file of an asset; null when no file of the shelve has that asset.
Kez_Workspace_File *shelve_file_of_asset(Kez_Client &client, const Kez_Project &project,
                                         const Kez_Changelist_Shelve &shelve, uint32_t asset_id) {
    // The path lookup alone is not enough: the file must carry this same id and belong to this
    // shelve, otherwise content of an unrelated file at that path could be uploaded under the
    // asset.
    Kez_Workspace_File *ws_file = file_of_asset(client, project, asset_id);
    if (!ws_file || ws_file->asset_id != asset_id || !is_shelve_file(shelve, ws_file)) return nullptr;
    return ws_file;
}

// Opens a regular file for reading below `root`: every folder on the way and the file itself are opened without
// following a symbolic link, and anything but a regular file is refused (a FIFO does not block the open). -1 on
// failure.
int open_regular_file_below(std::string_view root, std::string_view relative_path) {
    // Splits at the last slash: "art/hero/a.png" gives the folder "art/hero" and the name "a.png",
    // and "a.png" gives an empty folder, so the root itself is opened. A path ending in a slash
    // leaves an empty name and is refused below.
    const size_t slash = relative_path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return -1;
    File_Descriptor parent = open_folder_below(root, folder);
    if (!parent.is_open()) return -1;
    // The last component is opened relative to the folder descriptor already held, so renaming a
    // folder on the way no longer changes which file is meant. The type is then checked with fstat
    // on the open descriptor and not by path, so the check applies to the very file that will be
    // read.
    File_Descriptor file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.is_open() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Ownership passes to the caller, which must close the descriptor. On the failing returns
    // above, the File_Descriptor still owns it.
    return file.release();
}

// Reads until `size` bytes are in or the file ends; the bytes read (a read error ends the reading).
int64_t read_up_to(int fd, uint8_t *into, int64_t size) {
    // read may deliver less than asked for, so it is called until the count is full. An
    // interrupted call is repeated. End of file and a read error both end the loop, so a result
    // smaller than `size` does not tell the caller which of them happened.
    int64_t total = 0;
    while (total < size) {
        const ssize_t got = ::read(fd, into + total, static_cast<size_t>(size - total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += got;
    }
    return total;
}

// Opens the file of the transfer at `index_sent`; false after the ERROR that aborts the shelve.
bool open_transfer(Kez_Client &client, const Kez_Project &project, Kez_Changelist_Shelve &shelve,
                   Kez_Asset_Transfer &transfer) {
    // Fetched before the file is looked up because the messages below need a path even when no
    // workspace file is found.
    const std::string_view path = cached_path(project, transfer.asset_id);
    Kez_Workspace_File *ws_file = shelve_file_of_asset(client, project, shelve, transfer.asset_id);
    if (!ws_file) {
        kez_log(Kez_Log_Level::ERROR, "There's no file with normalized path '%'", path);
        return false;
    }
    // The state changes before the open is tried. The shelve has a single open file, so transfers
    // are read one after another and the previous one must have been closed by the time this runs.
    ws_file->state = File_State::UPLOADING;
    kez_log(Kez_Log_Level::DEBUG, "Uploading % (%)", ws_file->relative_path, kez_size_tprint(transfer.size));
    // A file swapped for a link (or anything but a regular file) since it was hashed is never read.
    shelve.file = Kez_Open_File(open_regular_file_below(client.workspace.path, ws_file->relative_path));
    if (!shelve.file.is_open()) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open file with normalized path '%'", path);
        return false;
    }
    // IN_PROGRESS keeps the next upload request from opening the file again; reading then goes on
    // from the descriptor's current offset.
    transfer.state = Kez_Asset_Transfer_State::IN_PROGRESS;
    return true;
}

// Runs the step of the shelve's state with the requests stamped with the queued operation that owns the shelve.
void run_step(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    // Requests pushed by the step take current_request_id, so it is swapped for the shelve's own
    // id and put back afterwards. A step can abort the shelve and remove it from the list, which
    // is why nothing after the switch reads `shelve`.
    uint64_t &current = client.request_queue.current_request_id;
    const uint64_t saved = std::exchange(current, shelve.client_request_id);
    switch (shelve.state) {
    case Shelve_State::REQUESTING_ASSET_IDS: kez_client_shelve_send_renames(client, shelve); break;
    case Shelve_State::SENDING_REVERTS: kez_client_shelve_send_reverts(client, shelve); break;
    case Shelve_State::SHELVING: kez_client_shelve_update(client, shelve); break;
    case Shelve_State::UPLOADING: kez_client_shelve_upload(client, shelve); break;
    // In these two states there is nothing to send: the shelve waits for the server's answer, and
    // handle_begin or handle_end moves it on.
    case Shelve_State::BEGIN_SHELVING:
    case Shelve_State::END_SHELVING: break;
    }
    current = saved;
}

// ---- answers ----------------------------------------------------------------------------------------------------

void handle_begin(Kez_Client &client, const Kez_Shelve_Begin_Request &asked, const Kez_Shelve_Begin_Response &answer) {
    auto [branch, project] = kez_client_get_branch(client);
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't begin shelve with id % since there's no branch", asked.shelve_id);
        // Left waiting, the shelve would keep the client busy for good.
        if (shelve) kez_client_shelve_abort(client, asked.shelve_id);
        return;
    }
    if (!shelve) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't begin shelving because there's no shelve in progress with id %",
                asked.shelve_id);
        return;
    }
    // The workspace changelist can disappear between the request and its answer. Without it there
    // is nowhere to store the shelf link, so the shelve is given up.
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, shelve->ws_cl_id);
    if (!ws_cl) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't begin shelving, no workspace changelist for shelve with id %",
                asked.shelve_id);
        kez_client_shelve_abort(client, asked.shelve_id);
        return;
    }
    Kez_Changelist_Db &cl_db = project->cl_db;
    // A changelist already listed in the project needs no new entry or file, just the link. For a
    // new one the id is measured against the number of entries: with 120 entries, id 121 is 1
    // ahead. A new id below that number makes the unsigned subtraction wrap to a huge value, so it
    // is refused too.
    const bool is_new = kez_project_get_cl_entry(*project, answer.cl_id) == nullptr;
    // Each entry between the last one held and a new id is filled in: a far id from the server is refused.
    if (answer.cl_id == 0 ||
        (is_new && answer.cl_id - cl_db.cl_entries.size() > KEZ_SHELVE_MAX_NEW_IDS)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't begin shelving, the server named changelist % for shelve with id %",
                answer.cl_id, asked.shelve_id);
        kez_client_shelve_abort(client, asked.shelve_id);
        return;
    }

    // Mended: the workspace changelist and cl.db were saved but the new changelist's file was not, so a client stopped
    // during the upload found a shelf link to a changelist it had no file of and could never commit. The three files
    // now take effect together or not at all.
    const Kez_Shelf_Id old_shelf_id = ws_cl->shelf_id;
    // With old_shelf_id, these are the values that the failure branch restores. They have to be
    // taken before the first change to the changelist or the database.
    const size_t old_entries = cl_db.cl_entries.size();
    const uint32_t old_last_synced = cl_db.last_synced_cl_id;
    Kez_Changelist cl;
    Journal_Scope transaction(context.journal, SHELVE_BEGIN_TRANSACTION);
    // The link is set in memory first because the save on the next line writes what memory holds.
    ws_cl->shelf_id.cl_id = answer.cl_id;
    bool written = kez_workspace_save_changelists(client);
    if (is_new) {
        Kez_Changelist_Entry entry;
        entry.cl_id = answer.cl_id;
        entry.branch_id = branch->data.id;
        entry.owner_id = answer.owner;
        kez_project_add_cl_entry(*project, entry);
        // Mended: the shelf's entry counted as synced from the server, so the project sync that follows a commit
        // never asked for the committed changelist and the workspace never saw its own commit.
        cl_db.last_synced_cl_id = old_last_synced;
        cl.id = answer.cl_id;
        cl.branch_id = answer.branch_id;
        cl.owner = answer.owner;
        cl.state = answer.state;
        // The save stands left of && so that it runs even if an earlier one failed; `written` ends
        // up true if they have all succeeded. This save comes after last_synced_cl_id has been put
        // back, so the restored value is the one that reaches disk.
        written = kez_project_save_cl_db(*project) && written;
        written = kez_project_save_cl(*project, cl) && written;
    }
    // False here means that a write failed or the transaction could not be completed. Memory is
    // then brought back to match the files: the link is restored and the entries added for this id
    // are cut off by shrinking the list to its former length.
    if (!transaction.end(written)) {
        ws_cl->shelf_id = old_shelf_id;
        cl_db.cl_entries.resize(old_entries);
        cl_db.last_synced_cl_id = old_last_synced;
        kez_log(Kez_Log_Level::ERROR, "Couldn't begin shelving, changelist % could not be recorded for shelve with id %",
                answer.cl_id, asked.shelve_id);
        kez_client_shelve_abort(client, asked.shelve_id);
        return;
    }
    // Added after the transaction has succeeded, so the failure branch above has no changelist
    // record to remove.
    if (is_new) kez_project_add_cl(*project, cl);

    shelve->cl_id = answer.cl_id;
    shelve->client_only.cl_revision = answer.cl_revision;
    // Goes straight to the first stage that has work. The counts come from the request that was
    // answered: 0 renames and 3 reverts lead to SENDING_REVERTS, 0 and 0 to SHELVING. Reverts
    // after renames are chosen later by kez_client_shelve_send_renames.
    advance(*shelve, asked.num_renames > 0   ? Shelve_State::REQUESTING_ASSET_IDS
                     : asked.num_reverts > 0 ? Shelve_State::SENDING_REVERTS
                                             : Shelve_State::SHELVING);
}

// Pairs the received ids with the requested paths by position, records each pair in the project's
// path table and gives the id to the workspace file. The id is stored on the file last, after the
// table has been shown to map it back to the same path.
void handle_renames(Kez_Client &client, const Kez_Shelve_Renames_Request &asked,
                    const Kez_Shelve_Renames_Response &answer) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't assign asset ids because there's no branch, ignoring");
        return;
    }
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    if (!shelve) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't assign asset ids because there's no shelve in progress with id %",
                asked.shelve_id);
        return;
    }
    const std::vector<uint32_t> &ids = answer.new_asset_ids;
    // Ids carry no path of their own, so with a different count there is no telling which id
    // belongs to which path.
    if (ids.size() != asked.new_asset_paths.size()) {
        kez_log(Kez_Log_Level::ERROR, "Received % asset ids, but had requested asset ids for % paths, aborting",
                ids.size(), asked.new_asset_paths.size());
        kez_client_shelve_abort(client, asked.shelve_id);
        return;
    }
    // Read once before the loop, so ids accepted from this answer do not raise the limit for those
    // after them. With a last id of 1000, an id passes up to 1000 plus KEZ_SHELVE_MAX_NEW_IDS,
    // wherever it stands in the answer.
    const uint32_t last_asset_id = project->asset_path_db.last_asset_id;
    for (size_t i = 0; i < ids.size(); i++) {
        const std::string_view path = asked.new_asset_paths[i];
        const uint32_t asset_id = ids[i];
        // Looked up by path because the file may have no asset id yet. The file may also have left
        // the workspace since the request was sent.
        Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path(client.workspace, path);
        if (!ws_file || !is_shelve_file(*shelve, ws_file)) {
            kez_log(Kez_Log_Level::ERROR, "Received id % for asset path % but there's no such workspace file, aborting",
                    asset_id, path);
            kez_client_shelve_abort(client, asked.shelve_id);
            return;
        }
        // The path table grows to the largest id stored: a far id from the server is refused.
        if (asset_id == 0 || (asset_id > last_asset_id && asset_id - last_asset_id > KEZ_SHELVE_MAX_NEW_IDS)) {
            kez_log(Kez_Log_Level::ERROR, "Received id % for asset path %, which cannot be a new asset id, aborting",
                    asset_id, path);
            kez_client_shelve_abort(client, asked.shelve_id);
            return;
        }
        // The trailing slash of a directory is set aside just to find its parent: "art/hero/"
        // gives the folder "art/" and the name "hero/", with its slash kept, and "art/hero.png"
        // gives "art/" and "hero.png". A path directly in the root has an empty folder.
        std::string_view folder_part = path;
        if (folder_part.ends_with('/')) folder_part.remove_suffix(1);
        const size_t slash = folder_part.rfind('/');
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
        const std::string name = utf8_to_lower_unique(path.substr(folder.size()));
        // The parent has to be in the path table before its child. Files of the shelve are sorted
        // so that a prefix comes first, so a new folder "art/" has been stored by the time
        // "art/hero.png" asks for it. Parent 0 stands for the root.
        const uint32_t parent_asset_id = folder.empty() ? 0 : kez_project_get_asset_id(*project, folder, false);
        kez_project_set_asset_path(*project, {asset_id, parent_asset_id, name});
        // An id already naming another path would make the upload read the wrong file.
        if (cached_path(*project, asset_id) != ws_file->relative_path_norm) {
            kez_log(Kez_Log_Level::ERROR, "Received id % for asset path % which names another asset, aborting",
                    asset_id, path);
            kez_client_shelve_abort(client, asked.shelve_id);
            return;
        }
        kez_log(Kez_Log_Level::DEBUG, "Received asset name % for asset id % with parent %", name, asset_id,
                parent_asset_id);
        ws_file->asset_id = asset_id;
        // Counts just the files that were asked for. kez_client_shelve_send_renames has already
        // counted those that needed no id, and the two together reach the number of files.
        shelve->index_ack++;
    }
}

void handle_reverts(Kez_Client &client, const Kez_Shelve_Reverts_Request &asked) {
    if (!kez_client_get_branch(client).first) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't revert assets from shelf because there's no branch, ignoring");
        return;
    }
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    if (!shelve) {
        kez_log(Kez_Log_Level::ERROR,
                "Couldn't revert assets from shelf because there's no shelf in progress with id %", asked.shelve_id);
        return;
    }
    // The answer brings no data that is used here, so the number acknowledged is taken from the
    // request. kez_client_shelve_send_reverts moves to the next state once this reaches
    // num_reverts.
    shelve->index_ack += count_of(asked.asset_ids);
}

void handle_shelve(Kez_Client &client, const Kez_Shelve_Request &asked, const Kez_Shelve_Response &answer) {
    Kez_Project *project = kez_client_get_branch(client).second;
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    // An answer for a shelve aborted meanwhile has nothing left to advance.
    if (!project || !shelve) return;
    const std::vector<Kez_Required_Transfer> &required = answer.required_transfers;
    // Each transfer must belong to a different change of the request, so more transfers than
    // changes cannot be right. This is tested before anything is queued.
    if (required.size() > asked.changes.size()) {
        kez_log(Kez_Log_Level::ERROR, "Received % transfers for % changes of shelve %, aborting", required.size(),
                asked.changes.size(), asked.shelve_id);
        kez_client_shelve_abort(client, asked.shelve_id);
        return;
    }
    // A sorted copy of the requested ids, so each wanted transfer is checked by binary search. The
    // changes themselves are in path order, which says nothing about the order of their ids.
    std::vector<uint32_t> asked_ids;
    asked_ids.reserve(asked.changes.size());
    for (const Kez_Asset_Change &change : asked.changes) asked_ids.push_back(change.asset_id);
    std::sort(asked_ids.begin(), asked_ids.end());

    for (const Kez_Required_Transfer &wanted : required) {
        // After the abort, `shelve` may point to a removed element, so callers must return at
        // once, which `return refuse()` does in one statement.
        const auto refuse = [&] {
            kez_log(Kez_Log_Level::ERROR, "The server asked for asset % which is not part of shelve %, aborting",
                    kez_asset_id_tprint(wanted.asset_id), asked.shelve_id);
            kez_client_shelve_abort(client, asked.shelve_id);
        };
        // Checked against this one request and not against the whole shelve: an asset sent in
        // another request is refused here as well.
        if (!std::binary_search(asked_ids.begin(), asked_ids.end(), wanted.asset_id)) return refuse();
        Kez_Workspace_File *ws_file = file_of_asset(client, *project, wanted.asset_id);
        // A file that is gone from the workspace or is a directory has no content to send. It is
        // skipped without a transfer and does not stop the shelve; its change is still counted
        // below.
        if (!ws_file) {
            kez_log(Kez_Log_Level::ERROR, "Asset with id % does not exist, ignoring", wanted.asset_id);
            continue;
        }
        if (ws_file->is_directory) {
            kez_log(Kez_Log_Level::DEBUG, "Asset with id % is not a file, ignoring", wanted.asset_id);
            continue;
        }
        // Only a file of this shelve, asked for once, is ever read.
        if (ws_file->asset_id != wanted.asset_id || !is_shelve_file(*shelve, ws_file) ||
            ws_file->state != File_State::WAITING_SHELVING)
            return refuse();
        // Size and checksum are copied from what was recorded for the file. The upload later
        // compares the bytes it reads with this size to notice a file that has changed in the
        // meantime.
        Kez_Asset_Transfer transfer;
        transfer.transfer_id = wanted.transfer_id;
        transfer.shelve_id = shelve->id;
        transfer.project_id = client.workspace.project_id;
        transfer.cl_id = shelve->cl_id;
        transfer.cl_revision = shelve->client_only.cl_revision;
        transfer.asset_id = wanted.asset_id;
        transfer.size = ws_file->fs_data.size;
        transfer.checksum = ws_file->fs_data.checksum;
        shelve->bytes_size += transfer.size;
        shelve->transfers.push_back(std::move(transfer));
        // This change of state is what makes a repeated id detectable: a second request for the
        // same asset no longer finds WAITING_SHELVING and is refused.
        ws_file->state = File_State::WAITING_UPLOAD;
        ws_file->state_progress = 0;
    }
    // Counts changes, not transfers, because changes without content are acknowledged too. With
    // 500 files sent as 200, 200 and 100, the counter goes 200, 400, 500, and the upload starts
    // after the third answer.
    shelve->index_ack += count_of(asked.changes);
    if (shelve->index_ack != count_of(shelve->ws_files)) return;
    advance(*shelve, Shelve_State::UPLOADING);
    // Without transfers no upload acknowledgement would ever arrive to end the shelve, so it is
    // ended here. It must already be in UPLOADING, which kez_client_shelve_end asserts.
    if (shelve->transfers.empty()) kez_client_shelve_end(client, *shelve);
}

void handle_upload(Kez_Client &client, const Kez_Upload_Asset_Request &asked) {
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    if (!shelve) return;
    const Kez_Project *project = kez_client_get_project(client);
    if (!project) return;
    for (const Kez_Transfer_Info &piece : asked.upload_transfers) {
        // index_ack is the transfer currently being acknowledged. Files are uploaded one after
        // another, so acknowledgements are expected in the order of the transfers, and a piece
        // beyond the last one has nothing to belong to.
        if (shelve->index_ack >= count_of(shelve->transfers)) {
            kez_log(Kez_Log_Level::ERROR, "Received transfer acknowledges but already out of transfers");
            kez_client_shelve_abort(client, asked.shelve_id);
            return;
        }
        Kez_Asset_Transfer &transfer = shelve->transfers[static_cast<size_t>(shelve->index_ack)];
        if (transfer.transfer_id != piece.transfer_id) {
            kez_log(Kez_Log_Level::ERROR, "Expected transfer with id % but received % instead", transfer.transfer_id,
                    piece.transfer_id);
            kez_client_shelve_abort(client, asked.shelve_id);
            return;
        }
        // At most the bytes sent but not yet acknowledged may be confirmed: with 300 sent and 100
        // confirmed, 0 to 200 is accepted. Zero has to pass, since it is the piece of an empty
        // file.
        if (piece.transfer_size < 0 || piece.transfer_size > transfer.sent - transfer.transferred) {
            kez_log(Kez_Log_Level::ERROR, "Received acknowledge of % bytes of transfer % but only % were sent, aborting",
                    piece.transfer_size, piece.transfer_id, transfer.sent - transfer.transferred);
            kez_client_shelve_abort(client, asked.shelve_id);
            return;
        }
        transfer.transferred += piece.transfer_size;
        shelve->bytes_ack += piece.transfer_size;
        Kez_Workspace_File *ws_file = shelve_file_of_asset(client, *project, *shelve, transfer.asset_id);
        // The file may have left the workspace during the upload. Its progress is then not shown,
        // but the byte and transfer counts go on so that the shelve can still finish.
        if (ws_file) {
            // An empty file would divide by zero, so its progress is set directly to complete.
            ws_file->state_progress =
                transfer.size > 0 ? static_cast<float>(transfer.transferred) / static_cast<float>(transfer.size) : 1.0f;
        }
        // More pieces of this transfer are still to come. An empty file passes at its first piece,
        // since 0 equals 0.
        if (transfer.transferred != transfer.size) continue;
        if (ws_file) ws_file->state = File_State::WAITING_SHELVING;
        shelve->index_ack++;
        // Every transfer, not every byte: empty files still owe their piece when the bytes are all in.
        if (shelve->index_ack == count_of(shelve->transfers)) {
            // Ending changes the state of the shelve, and with the last transfer confirmed no
            // further piece is expected, so the loop is left here.
            kez_client_shelve_end(client, *shelve);
            return;
        }
    }
}

// Finishes the shelve on the client: files go back to IDLE, the new revision is recorded,
// listeners are told, and the shelve is taken out of the list. What is needed after the removal is
// copied beforehand.
void handle_end(Kez_Client &client, const Kez_Shelve_End_Request &asked, const Kez_Shelve_End_Response &answer) {
    std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    if (!shelve) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't do shelve end because no shelve in progress with id % was found",
                asked.shelve_id);
        return;
    }
    // Copied because the options are still used at the end, when the shelve has been freed.
    const Kez_Post_Shelve_Options options = shelve->post_shelve_options;
    // kez_client_shelve_begin expects its files to be IDLE, so they are released here whether or
    // not a new revision was made.
    for (Kez_Workspace_File *ws_file : shelve->ws_files) ws_file->state = File_State::IDLE;
    // Found through the server changelist id, so it is null if the workspace changelist lost that
    // link in the meantime. The steps that need it are then skipped.
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist_with_cl_id(client.workspace, shelve->cl_id);
    Kez_Project *project = kez_client_get_project(client);
    Kez_Changelist *cl = project ? kez_project_get_cl(*project, shelve->cl_id) : nullptr;
    const std::string elapsed = kez_time_tprint(monotonic_seconds() - shelve->start_time);
    // Revision 0 is the answer for a shelve that changed nothing. The stored revision then stays
    // as it was and there is nothing to sync.
    if (answer.cl_revision != 0) {
        if (ws_cl) {
            ws_cl->shelf_id.cl_revision = answer.cl_revision;
            kez_workspace_save_changelists(client);
        }
        kez_log(Kez_Log_Level::INFO, "Finished shelving % in %", kez_cl_id_tprint(shelve->cl_id), elapsed);
        kez_client_shelve_sync(client, shelve->cl_id, options);
    } else {
        kez_log(Kez_Log_Level::INFO, "Finished shelving % in % (nothing changed)", kez_cl_id_tprint(shelve->cl_id),
                elapsed);
    }
    if (ws_cl) {
        kez_event_exec(app->entity_manager, client.workspace.on_ws_changelist_shelve_success, ws_cl->id,
                       ws_cl->shelf_id.cl_id);
    }
    if (cl) cl->state = Kez_Changelist_State::SHELVED;
    // Copied before the removal: after it, `shelve` refers to another shelve moved into this place
    // or to a slot beyond the end.
    const uint32_t cl_id = shelve->cl_id;
    // The gap is filled with the last shelve, so nothing else has to shift, but the order in the
    // list can change. With A, B, C and A finished, the list becomes C, B. The address test avoids
    // moving an element onto itself.
    kez_shelve_in_progress_free(shelve);
    if (shelve != &shelves.back()) *shelve = std::move(shelves.back());
    shelves.pop_back();
    if (project && project->asset_path_db.is_dirty) kez_project_save_asset_path_db(*project);
    client.state = Kez_Client_State::IDLE;
    // A new revision hands the options on through its shelf sync; a shelve that changed nothing applies them now.
    if (answer.cl_revision == 0) {
        kez_client_handle_post_shelve_options(client, kez_workspace_get_changelist_with_cl_id(client.workspace, cl_id),
                                              options);
    }
}

} // namespace

// ---- order and start ----------------------------------------------------------------------------------------------

bool kez_shelve_file_less(const Kez_Workspace_File *a, const Kez_Workspace_File *b) {
    // string_view compares bytes as unsigned values, a prefix first.
    return a->relative_path < b->relative_path;
}

// Returns the number of bytes to keep. With a limit of 4, "abcé" has 5 bytes and the byte at index
// 4 is the second half of "é"; the cut moves back to 3 and leaves "abc". The index is valid
// because the size is above the limit here. The result can be 0, when no character start is found.
size_t kez_shelve_comment_cut(std::string_view comment, size_t max_bytes) {
    if (comment.size() <= max_bytes) return comment.size();
    size_t cut = max_bytes;
    // A continuation byte at the cut means the character began before it: cut before that character.
    while (cut > 0 && (static_cast<uint8_t>(comment[cut]) & 0xC0) == 0x80) cut--;
    return cut;
}

// The permission is judged from local data: the owner may, and so may a user with a role of
// MANAGER or higher. A changelist id of 0 or an unknown own user leaves `project` null and ends in
// true. If the changelist is known to be another user's but the own user record is missing, the
// result is false.
bool kez_client_may_shelve_onto(Kez_Client &client, uint32_t cl_id) {
    const uint32_t self = client.connection.user_id;
    Kez_Project *project = cl_id == 0 || self == 0 ? nullptr : kez_client_get_project(client);
    const Kez_Changelist_Entry *entry = project ? kez_project_get_cl_entry(*project, cl_id) : nullptr;
    if (!entry || entry->owner_id == self) return true;  // not known here: the server decides
    const Kez_User *user = kez_client_get_user(client, self);
    return user && user->data.role >= Kez_User_Role::MANAGER;
}

// Returns true if the link was removed, which tells the caller that its list of assets to revert
// belonged to the other shelf. The change is in memory; within a shelve, handle_begin saves the
// changelists once the new id is known.
bool kez_client_unlink_others_shelf(Kez_Client &client, Kez_Workspace_Changelist &ws_cl) {
    if (kez_client_may_shelve_onto(client, ws_cl.shelf_id.cl_id)) return false;
    kez_log(Kez_Log_Level::INFO,
            "Changelist % belongs to another user, so workspace changelist % shelves as a new changelist of its own",
            kez_cl_id_tprint(ws_cl.shelf_id.cl_id), ws_cl.id);
    ws_cl.shelf_id = {};
    return true;
}

void kez_client_shelve_begin(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    client.is_working = true;
    // The aborts below are given this copy, since the shelve they remove is the one `shelve`
    // refers to.
    const uint64_t shelve_id = shelve.id;
    // Mended: a shelve refused here was left waiting for an answer that never comes, so the client never became idle
    // and a command never ended. It is ended locally; the server never heard of it.
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, shelve.ws_cl_id);
    if (!ws_cl) {
        kez_log(Kez_Log_Level::ERROR, "Shelve begin failed, there's no workspace changelist with id %", shelve.ws_cl_id);
        kez_client_shelve_abort(client, shelve_id, false);
        return;
    }
    // Both lists are checked because they are separate: the changelist may have files while none
    // of them was selected for this shelve.
    if (ws_cl->files.empty() || shelve.ws_files.empty()) {
        kez_log(Kez_Log_Level::WARN, "Tried to shelve workspace cl % which doesn't have any files, ignoring.",
                shelve.ws_cl_id);
        kez_client_shelve_abort(client, shelve_id, false);
        return;
    }
    Kez_Branch *branch = kez_client_get_branch(client).first;
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Shelve begin failed because there's no branch, which should never happen");
        kez_client_shelve_abort(client, shelve_id, false);
        return;
    }

    // Mended: a workspace changelist linked to another user's shelf (one unshelved here) sent that shelf's id, which
    // the server refuses below MANAGER, so it could never be shelved or committed again.
    if (kez_client_unlink_others_shelf(client, *ws_cl)) shelve.assets_to_revert.clear();

    shelve.state = Shelve_State::BEGIN_SHELVING;
    // Remembered because later steps run from the driver, when another operation may be current.
    // run_step puts this id back for the requests it sends.
    shelve.client_request_id = client.request_queue.current_request_id;
    shelve.num_renames = 0;
    // Counted after the unlinking above, which may have emptied the list. A count taken earlier
    // would make the shelve send reverts that no longer exist.
    shelve.num_reverts = count_of(shelve.assets_to_revert);
    shelve.bytes_size = 0;
    // The order has two uses: is_shelve_file searches the list by halves, and a folder comes
    // before its contents, so its asset id is stored before they look for their parent.
    std::stable_sort(shelve.ws_files.begin(), shelve.ws_files.end(), kez_shelve_file_less);
    for (Kez_Workspace_File *ws_file : shelve.ws_files) {
        assert_and_break(ws_file->state == File_State::IDLE, "Shelving % in state %", ws_file->relative_path,
                         ws_file->state);
        // The same test is repeated when the paths are sent, so this count and the paths requested
        // agree while ids, statuses and the branch's assets stay unchanged. Here it tells the
        // server how many to expect and handle_begin whether the stage is needed.
        if (needs_asset_id(*branch, *ws_file)) shelve.num_renames++;
        // The state handle_shelve requires before it accepts a transfer for the file.
        ws_file->state = File_State::WAITING_SHELVING;
    }
    // Cut at a character boundary: the workspace changelist and the server keep valid text.
    ws_cl->comment.resize(kez_shelve_comment_cut(ws_cl->comment, KEZ_SHELVE_MAX_COMMENT_BYTES));

    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_BEGIN;
    Kez_Shelve_Begin_Request &begin = request.data.shelve_begin;
    begin.shelve_id = shelve_id;
    begin.project_id = client.workspace.project_id;
    begin.branch_id = client.workspace.branch_id;
    // Zero when the workspace changelist has no link, which asks for a new changelist. Otherwise
    // the shelf it already has gets a further revision.
    begin.cl_id = ws_cl->shelf_id.cl_id;
    begin.ws_cl_id = ws_cl->id;
    begin.will_try_commit = shelve.post_shelve_options.commit;
    begin.comment = ws_cl->comment;
    begin.num_renames = shelve.num_renames;
    begin.num_changes = count_of(shelve.ws_files);
    begin.num_reverts = shelve.num_reverts;
    kez_client_push_request(client, request);
}

// Clears the link in each workspace changelist that has it, saves them, and returns true if that
// worked. False means that nothing was changed: wrong project, no such link, or a failed save.
bool kez_client_forget_unknown_shelf(Kez_Client &client, uint32_t project_id, uint32_t cl_id) {
    // Without the test for 0, every workspace changelist that has no shelf would match and be
    // treated as linked.
    if (cl_id == 0 || project_id != client.workspace.project_id) return false;
    std::vector<Kez_Workspace_Changelist *> linked;
    for (Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists)
        if (ws_cl.shelf_id.cl_id == cl_id) linked.push_back(&ws_cl);
    if (linked.empty()) return false;
    std::vector<Kez_Shelf_Id> old_shelf_ids;
    // The old ids are stored in the same order as `linked`, so index i belongs to the same
    // changelist in both lists when they are put back.
    for (Kez_Workspace_Changelist *ws_cl : linked) old_shelf_ids.push_back(std::exchange(ws_cl->shelf_id, {}));
    if (!kez_workspace_save_changelists(client)) {
        // Memory is put back to the links still on disk, and the caller learns that nothing was
        // forgotten.
        for (size_t i = 0; i < linked.size(); i++) linked[i]->shelf_id = old_shelf_ids[i];
        return false;
    }
    for (const Kez_Workspace_Changelist *ws_cl : linked)
        kez_log(Kez_Log_Level::WARN,
                "Changelist % is not known to the server, so workspace changelist % forgets it and shelves as a new "
                "changelist",
                kez_cl_id_tprint(cl_id), ws_cl->id);
    return true;
}

bool kez_client_shelve_begin_anew(Kez_Client &client, const Kez_Shelve_Begin_Request &asked) {
    // A request with id 0 already asked for a new changelist. Repeating it would send the same
    // request again and could go on without end.
    if (asked.cl_id == 0) return false;
    Kez_Changelist_Shelve *shelve = find_shelve(client, asked.shelve_id);
    // A shelve that has left BEGIN_SHELVING has had its answer, and a second begin would restart
    // it in the middle of its work.
    if (!shelve || shelve->state != Shelve_State::BEGIN_SHELVING) return false;
    const Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, shelve->ws_cl_id);
    if (!ws_cl) return false;
    // A link already forgotten was forgotten for this very changelist, by the answer to a shelf sync sent meanwhile.
    if (ws_cl->shelf_id.cl_id != 0 && (ws_cl->shelf_id.cl_id != asked.cl_id ||
                                       !kez_client_forget_unknown_shelf(client, asked.project_id, asked.cl_id)))
        return false;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_BEGIN;
    // The rest of the request is repeated unchanged, because handle_begin takes the shelve id and
    // the counts from whichever begin request is answered.
    request.data.shelve_begin = asked;
    request.data.shelve_begin.cl_id = 0;
    // The same stamping as in run_step, needed here because this request is not sent from a step.
    // The shelve keeps waiting in BEGIN_SHELVING.
    uint64_t &current = client.request_queue.current_request_id;
    const uint64_t saved = std::exchange(current, shelve->client_request_id);
    kez_client_push_request(client, request);
    current = saved;
    return true;
}

// ---- the driver and its steps -------------------------------------------------------------------------------------

void kez_client_handle_shelves_in_progress(Kez_Client &client) {
    std::vector<Kez_Changelist_Shelve> &shelves = client.connection.shelves_in_progress;
    // The index moves on at the end of the body and not here, since a step may remove the shelve
    // at this position.
    for (size_t i = 0; i < shelves.size();) {
        Kez_Changelist_Shelve &shelve = shelves[i];
        // The flag makes the warning and the state dump appear once per shelve, not on each pass
        // for as long as the wait lasts.
        if (shelve.state == Shelve_State::BEGIN_SHELVING && !shelve.has_logged_internal_state &&
            monotonic_seconds() - shelve.start_time > KEZ_SHELVE_BUG_TRAP_SECONDS) {
            shelve.has_logged_internal_state = true;
            kez_log(Kez_Log_Level::WARN,
                    "### Bug trap sprung: shelve % has waited for the server to begin it for more than % s. Please "
                    "report this to Kez support with this log.",
                    shelve.id, KEZ_SHELVE_BUG_TRAP_SECONDS);
            kez_client_log_internal_state(client);
        }
        // A full connection ends the whole pass, so the shelves after this one wait for the next
        // pass too.
        if (!kez_connection_can_push_request(&client.connection)) return;
        client.is_working = true;
        // A changed size shows that the step removed the shelve, and the reference then no longer
        // means the same one. The conditions below therefore test the size before they read
        // `shelve`.
        const size_t before = shelves.size();
        run_step(client, shelve);
        // An upload goes on while the connection takes its requests: a pass sends what the connection can hold, not
        // one request, and the next pass comes back only for the rest.
        while (shelves.size() == before && shelve.state == Shelve_State::UPLOADING &&
               shelve.index_sent < count_of(shelve.transfers) && kez_connection_can_push_request(&client.connection)) {
            // If a step moves neither counter, another try would do no better, and the loop would
            // not end. Both are compared because an empty file advances index_sent without adding
            // a byte.
            const int64_t bytes_sent = shelve.bytes_sent;
            const int64_t index_sent = shelve.index_sent;
            run_step(client, shelve);
            if (shelves.size() != before || (shelve.bytes_sent == bytes_sent && shelve.index_sent == index_sent)) break;
        }
        if (shelves.size() == before) i++;  // an aborted shelve's place is taken by the next one
    }
}

// Walks over the files once, asking for ids where they are missing, then waits for the answers.
// The pass that finds both counters at the number of files saves the path table and moves on.
void kez_client_shelve_send_renames(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    const int64_t num_files = count_of(shelve.ws_files);
    if (shelve.index_sent >= num_files) {
        // Everything has been sent, but some ids are still outstanding. The change records need
        // them, so the state must not move on yet.
        if (shelve.index_ack != shelve.index_sent) return;
        if (num_files > 0) {
            if (Kez_Project *project = kez_client_get_project(client, shelve.project_id))
                kez_project_save_asset_path_db(*project);
        }
        advance(shelve, shelve.num_reverts > 0 ? Shelve_State::SENDING_REVERTS : Shelve_State::SHELVING);
        return;
    }
    Kez_Branch *branch = kez_client_get_branch(client, shelve.project_id, shelve.branch_id).first;
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Send renames failed, no branch available. This should never happen!");
        return;
    }
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_RENAMES;
    Kez_Shelve_Renames_Request &renames = request.data.shelve_renames;
    renames.shelve_id = shelve.id;
    renames.new_asset_paths.reserve(KEZ_SHELVE_RENAMES_RESERVE);
    int64_t budget = KEZ_SHELVE_REQUEST_BUDGET;
    while (shelve.index_sent < num_files) {
        const Kez_Workspace_File &ws_file = *shelve.ws_files[static_cast<size_t>(shelve.index_sent)];
        if (!needs_asset_id(*branch, ws_file)) {
            // Nothing will be answered for this file, so it is acknowledged at once. With 10 files
            // of which 3 need ids, 7 are counted here and 3 in handle_renames, and the stage ends
            // at 10.
            shelve.index_ack++;
        } else {
            const int64_t cost = count_of(ws_file.relative_path) + KEZ_SHELVE_PATH_COST;
            // index_sent has not moved, so this file is the first one in the next request.
            if (cost > budget) break;
            renames.new_asset_paths.emplace_back(ws_file.relative_path);
            kez_log(Kez_Log_Level::DEBUG, "Requesting asset id for path %", ws_file.relative_path);
            budget -= cost;
        }
        shelve.index_sent++;
        if (budget <= 0) break;
    }
    kez_log(Kez_Log_Level::DEBUG, "Requesting % asset ids", renames.new_asset_paths.size());
    // If none of the files passed over needed an id, nothing is sent. The counters have still
    // advanced, and the next pass goes on from there.
    if (!renames.new_asset_paths.empty()) kez_client_push_request(client, request);
}

void kez_client_shelve_send_reverts(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    // Once the last revert is sent, the passes just wait until handle_reverts has counted them
    // all.
    if (shelve.index_sent >= shelve.num_reverts) {
        if (shelve.index_ack >= shelve.num_reverts) advance(shelve, Shelve_State::SHELVING);
        return;
    }
    if (!kez_client_get_branch(client, shelve.project_id, shelve.branch_id).first) {
        kez_log(Kez_Log_Level::ERROR, "Send reverts failed, no branch available. This should never happen!");
        return;
    }
    // The last request carries the remainder: if the limit were 100, 250 reverts would go out as
    // 100, 100 and 50.
    const int64_t count = std::min<int64_t>(KEZ_SHELVE_MAX_REVERTS, shelve.num_reverts - shelve.index_sent);
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_REVERTS;
    Kez_Shelve_Reverts_Request &reverts = request.data.shelve_reverts;
    reverts.shelve_id = shelve.id;
    const auto first = shelve.assets_to_revert.begin() + shelve.index_sent;
    reverts.asset_ids.assign(first, first + count);
    // Moved before the push, so the next pass starts with the first id not yet sent. index_ack
    // follows when the answer arrives.
    shelve.index_sent += count;
    kez_client_push_request(client, request);
}

// Sends one request of change records, as many as the budget allows. It does not leave the state
// itself: that is done by handle_shelve once each file's change has been acknowledged.
void kez_client_shelve_update(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    assert_and_break(shelve.state == Shelve_State::SHELVING, "Shelve % updated in state %", shelve.id, shelve.state);
    const int64_t num_files = count_of(shelve.ws_files);
    if (shelve.index_sent >= num_files) return;
    if (!kez_workspace_get_changelist(client.workspace, shelve.ws_cl_id)) {
        assert_and_break(false, "Shelve % has no workspace changelist %", shelve.id, shelve.ws_cl_id);
        return;
    }
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE;
    Kez_Shelve_Request &update = request.data.shelve;
    update.shelve_id = shelve.id;
    int64_t budget = KEZ_SHELVE_REQUEST_BUDGET;
    while (shelve.index_sent < num_files) {
        const Kez_Workspace_File *ws_file = shelve.ws_files[static_cast<size_t>(shelve.index_sent)];
        const std::span<const Kez_Merge> merges = kez_client_get_merges(client, ws_file);
        // Merges are sent inside the change record, so a file with many of them takes more of the
        // budget and fewer files fit into the request.
        const int64_t cost = KEZ_SHELVE_CHANGE_COST + KEZ_SHELVE_MERGE_COST * count_of(merges);
        // The file stays at index_sent and opens the next request, so its record and merges are
        // not split.
        if (cost > budget) break;
        Kez_Asset_Change change;
        change.asset_id = ws_file->asset_id;
        switch (ws_file->transient_data.status) {
        case File_Status::ADD: change.type = Kez_Asset_Change_Type::ADD; break;
        case File_Status::MOD: change.type = Kez_Asset_Change_Type::MOD; break;
        case File_Status::DEL: change.type = Kez_Asset_Change_Type::DEL; break;
        case File_Status::NONE:
            // Unchanged files belong to a shelve only through a resolved conflict or merges.
            assert_and_break(!merges.empty() || kez_client_get_conflict(client, ws_file).state !=
                                                     Kez_Conflict_State::NONE,
                             "% is shelved without a change, a conflict or merges", ws_file->relative_path);
            change.type = Kez_Asset_Change_Type::NONE;
            break;
        }
        change.content = Kez_Content_Type::UNKNOWN;
        // A directory is sent with size 0, whatever size was recorded for it on disk.
        change.size = ws_file->is_directory ? 0 : ws_file->fs_data.size;
        change.checksum = ws_file->fs_data.checksum;
        change.merges.assign(merges.begin(), merges.end());
        update.changes.push_back(std::move(change));
        shelve.index_sent++;
        budget -= cost;
        if (budget <= 0) break;
    }
    kez_client_push_request(client, request);
}

// Fills one request with content up to the budget. Small files share a request, and a large one is
// spread over several: `shelve.file` stays open between calls and keeps the read position.
void kez_client_shelve_upload(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    const Kez_Project *project = kez_client_get_branch(client, shelve.project_id, shelve.branch_id).second;
    if (!project) {
        assert_and_break(false, "Shelve % uploads without a branch", shelve.id);
        return;
    }
    const int64_t num_transfers = count_of(shelve.transfers);
    Kez_Command_Request request;
    request.type = Kez_Command_Type::UPLOAD_ASSET;
    Kez_Upload_Asset_Request &upload = request.data.upload_asset;
    upload.shelve_id = shelve.id;
    std::vector<uint8_t> &bytes = upload.bytes;
    const uint64_t shelve_id = shelve.id;
    // The id is held by value since the abort removes the shelve. Each use returns immediately,
    // and the partly filled request is dropped.
    const auto abort = [&] { kez_client_shelve_abort(client, shelve_id); };
    int64_t budget = KEZ_SHELVE_REQUEST_BUDGET;
    while (budget > 0 && shelve.index_sent < num_transfers) {
        Kez_Asset_Transfer &transfer = shelve.transfers[static_cast<size_t>(shelve.index_sent)];
        if (transfer.state == Kez_Asset_Transfer_State::NONE && !open_transfer(client, *project, shelve, transfer))
            return abort();
        // Charged per piece, also for empty files, so a long run of them still fills a request. If
        // this uses up the budget, the file just opened stays open and is read by the next
        // request.
        budget -= KEZ_SHELVE_PIECE_COST;
        if (budget <= 0) break;
        if (bytes.capacity() == 0) bytes.reserve(static_cast<size_t>(KEZ_SHELVE_REQUEST_BUDGET));
        const size_t at = bytes.size();
        // Room for the whole remaining budget is added, and then cut back to the bytes read. The
        // pieces thus lie in `bytes` one after another, in the order of upload_transfers, whose
        // sizes tell where each one ends.
        bytes.resize(at + static_cast<size_t>(budget));
        const int64_t read = read_up_to(shelve.file.fd, bytes.data() + at, budget);
        bytes.resize(at + static_cast<size_t>(read));
        // A finished transfer is no longer at index_sent, so this one still lacks bytes. Getting
        // none means the file became shorter than its recorded size or could not be read.
        if (read == 0 && transfer.size != 0) {
            kez_log(Kez_Log_Level::ERROR,
                    "% was changed since shelving started, expected to read % bytes but instead read % bytes",
                    kez_asset_id_tprint(transfer.asset_id), transfer.size, transfer.sent);
            return abort();
        }
        // An empty file gets a piece of 0 bytes. handle_upload completes a transfer when its piece
        // is acknowledged, so without it the shelve would wait for that file for good.
        upload.upload_transfers.push_back({transfer.transfer_id, read});
        transfer.sent += read;
        shelve.bytes_sent += read;
        budget -= read;
        // The read asks for the remaining budget, not for the remaining size, so a file that has
        // grown can show up: with 10 bytes recorded and 14 on disk, one read may return 14, and
        // the shelve is aborted.
        if (transfer.sent > transfer.size) {
            kez_log(Kez_Log_Level::ERROR, "% was changed since shelving started, read more bytes than expected",
                    kez_asset_id_tprint(transfer.asset_id));
            return abort();
        }
        // Reached at once for an empty file, since 0 equals 0. Here "finished" means that the
        // bytes are queued; handle_upload separately tracks what the server has confirmed.
        if (transfer.sent == transfer.size) {
            transfer.state = Kez_Asset_Transfer_State::FINISHED;
            shelve.index_sent++;
            kez_log(Kez_Log_Level::DEBUG, "Upload Finished (transfer_id: %, %, size: %, checksum: %)",
                    transfer.transfer_id, kez_asset_id_tprint(transfer.asset_id), transfer.size, transfer.checksum);
            // Closed so that the next transfer can use the shelve's single file.
            shelve.file.close();
        }
    }
    if (!upload.upload_transfers.empty()) kez_client_push_request(client, request);
}

// Called when there is nothing left to wait for: from handle_shelve if no content was wanted, or
// from handle_upload after the last acknowledgement. The shelve stays in the list until handle_end
// receives the answer.
void kez_client_shelve_end(Kez_Client &client, Kez_Changelist_Shelve &shelve) {
    assert_and_break(shelve.state == Shelve_State::UPLOADING, "Shelve % ends in state %", shelve.id, shelve.state);
    // From here run_step sends nothing more for the shelve, so the end request goes out once.
    shelve.state = Shelve_State::END_SHELVING;
    if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, shelve.ws_cl_id))
        ws_cl->state = Kez_Workspace_Changelist_State::NONE;
    Kez_Command_Request request;
    request.type = Kez_Command_Type::SHELVE_END;
    request.data.shelve_end.shelve_id = shelve.id;
    kez_client_push_request(client, request);
}

// ---- answers ------------------------------------------------------------------------------------------------------

void kez_client_handle_shelve_response(Kez_Client &client, Kez_Command_Request &request,
                                       const Kez_Command_Response &response) {
    const Kez_Command_Request_Data &asked = request.data;
    const Kez_Command_Response_Data &answer = response.data;
    // Dispatches on the type of the answer and passes the matching part of the request with it.
    // Reverts and uploads get the request alone, because their handlers count what was asked and
    // need nothing from the answer.
    switch (response.type) {
    case Kez_Command_Type::SHELVE_BEGIN: handle_begin(client, asked.shelve_begin, answer.shelve_begin); break;
    case Kez_Command_Type::SHELVE_RENAMES: handle_renames(client, asked.shelve_renames, answer.shelve_renames); break;
    case Kez_Command_Type::SHELVE_REVERTS: handle_reverts(client, asked.shelve_reverts); break;
    case Kez_Command_Type::SHELVE: handle_shelve(client, asked.shelve, answer.shelve); break;
    case Kez_Command_Type::UPLOAD_ASSET: handle_upload(client, asked.upload_asset); break;
    case Kez_Command_Type::SHELVE_END: handle_end(client, asked.shelve_end, answer.shelve_end); break;
    default: break;
    }
}
