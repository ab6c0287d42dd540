// The small requests that change or fetch the server's metadata, the report of the workspace's current changelist,
// the committed-changelist sync and its answer, the shelf sync, and asking for or giving away a lock. See
// Kez_Client.h.
//
// Every builder copies what it is given into its request: the request outlives the caller's data while it waits in
// the pending list or for its answer.
#include <algorithm>
#include <utility>

#include "File_Journal/Durable_File.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_Workspace.h"
#include "Runtime/Context.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// Only the type is set here. The builder then fills the member of `request.data` that belongs to
// that type, and whatever it leaves alone keeps the default the request was constructed with.
Kez_Command_Request new_request(Kez_Command_Type type) {
    Kez_Command_Request request;
    request.type = type;
    return request;
}

// The user the connection is logged in as: the bot record for the bot id, the local copy of any other id; null for
// no login or an id the local copy does not hold.
Kez_User *logged_in_user(Kez_Client &client) {
    const uint32_t user_id = client.connection.user_id;
    // Id 0 stands for no login, so it is answered here and not passed on to the lookup.
    if (user_id == 0) return nullptr;
    return kez_user_db_get(client.user_db, user_id);
}

// Whether the logged-in user may add or edit `user_data`: a manager or administrator any user, anyone else only itself.
// A refusal says why (`doing` names what was refused): the request is never sent, so nothing else would.
bool may_change_user(Kez_Client &client, const Kez_User_Data &user_data, std::string_view doing) {
    // A null user covers both cases logged_in_user names, so an id missing from the local copy is
    // refused and logged as not logged in.
    const Kez_User *user = logged_in_user(client);
    if (!user) {
        kez_log(Kez_Log_Level::ERROR, "Cannot % user %: not logged in", doing, Escaped{user_data.email});
        return false;
    }
    // The test leans on the order of the role enum: roles declared after BOT may change anybody,
    // while BOT and those before it get through only for their own id. A new role must therefore
    // be placed on the right side of BOT.
    if (user->data.role > Kez_User_Role::BOT || user->data.id == user_data.id) return true;
    // The target is looked up for the message alone. With id 0, as for a user that has no id yet,
    // or an id the local copy lacks, the message falls back to the email that was passed in.
    const Kez_User *target = user_data.id != 0 ? kez_user_db_get(client.user_db, user_data.id) : nullptr;
    kez_log(Kez_Log_Level::ERROR, "Cannot % user %: only a Manager or an Admin may do so (you are %)", doing,
            Escaped{target ? std::string_view(target->data.username) : std::string_view(user_data.email)},
            kez_user_role_display_name(user->data.role));
    return false;
}

// Piles one part of the answer onto the request, within the bounds; true when something was dropped for the first
// time. The client's copy of the request keeps in `comment_sent` whether anything was dropped (the server's progress
// field, unused on the client once the request is sent).
bool accumulate_part(Kez_Sync_Committed_Cl_Request &sync, Kez_Sync_Committed_Cl_Response &part) {
    // Called for each part of the answer, so the request gathers the whole comment and flag list
    // while the parts come and go. What is over a bound is cut off and the sync carries on with
    // the rest.
    bool dropped = false;
    if (!part.comment.empty()) {
        // The inner minimum keeps the unsigned subtraction from wrapping when the held comment is
        // already at or over the bound; room is then 0. With a bound of 100 and 90 bytes held,
        // room is 10, so a part of 25 bytes adds its first 10 and counts as dropped.
        const size_t room = static_cast<size_t>(KEZ_SYNC_COMMITTED_CL_MAX_COMMENT_BYTES) -
                            std::min(sync.comment.size(), static_cast<size_t>(KEZ_SYNC_COMMITTED_CL_MAX_COMMENT_BYTES));
        if (part.comment.size() > room) dropped = true;
        sync.comment.append(part.comment, 0, std::min(room, part.comment.size()));
    }
    for (Kez_Build_Flag_Entry &flag : part.build_flags) {
        // The size is checked before each push, so the list stops exactly at the bound and the
        // entries after that are left in the part.
        if (static_cast<int64_t>(sync.build_flags.size()) >= KEZ_SYNC_COMMITTED_CL_MAX_BUILD_FLAGS) {
            dropped = true;
            break;
        }
        sync.build_flags.push_back(std::move(flag));
    }
    // Clears both the moved-from entries and those that did not fit.
    part.build_flags.clear();
    // The result drives the caller's error line. Once `comment_sent` is 1, later parts that also
    // overflow return false, so the line is logged once per request and not once per part.
    if (!dropped || sync.comment_sent != 0) return false;
    sync.comment_sent = 1;
    return true;
}

} // namespace

// ---- builders -------------------------------------------------------------------------------------------------------

uint64_t kez_client_edit_user(Kez_Client &client, const Kez_User_Data &user_data) {
    // The check comes before the request is built. On a refusal nothing is pushed and 0 is
    // returned, which is what the other builders here also return when they send nothing.
    if (!may_change_user(client, user_data, "edit")) return 0;
    Kez_Command_Request request = new_request(Kez_Command_Type::USER_EDIT);
    request.data.user_edit.user_data = user_data;
    return kez_client_push_request(client, request);
}

// Adds nothing to the local copy. The user shows up there when replay_user_add meets the matching
// action in the admin log, and that is also where its id is checked.
uint64_t kez_client_add_user(Kez_Client &client, const Kez_User_Data &user_data) {
    if (!may_change_user(client, user_data, "add")) return 0;
    Kez_Command_Request request = new_request(Kez_Command_Type::USER_ADD);
    request.data.user_add.user_data = user_data;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_request_shutdown(Kez_Client &client, bool restart, bool abort_pending_requests) {
    Kez_Command_Request request = new_request(Kez_Command_Type::SHUTDOWN);
    request.data.shutdown.restart = restart;
    request.data.shutdown.abort_pending_requests = abort_pending_requests;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_get_bot_token(Kez_Client &client, bool generate) {
    Kez_Command_Request request = new_request(Kez_Command_Type::BOT_TOKEN_GET);
    request.data.bot_token_get.generate = generate;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_add_branch(Kez_Client &client, uint32_t project_id, std::string_view branch_name,
                               uint32_t root_cl_id, Kez_Branch_State branch_state, bool auto_switch) {
    Kez_Command_Request request = new_request(Kez_Command_Type::BRANCH_ADD);
    Kez_Branch_Add_Request &add = request.data.branch_add;
    add.project_id = project_id;
    add.name = branch_name;
    add.root_cl_id = root_cl_id;
    add.state = branch_state;
    add.auto_switch = auto_switch;
    return kez_client_push_request(client, request);
}

// The full record goes out, not a difference, and replay_branch_edit later puts the record it
// receives over the held one whole. Start from the branch's current data and change the fields you
// mean to change, or the others are sent with whatever the caller left in them.
uint64_t kez_client_edit_branch(Kez_Client &client, uint32_t project_id, const Kez_Branch_Data &branch_data) {
    Kez_Command_Request request = new_request(Kez_Command_Type::BRANCH_EDIT);
    request.data.branch_edit.project_id = project_id;
    request.data.branch_edit.branch = branch_data;
    return kez_client_push_request(client, request);
}

// Sends the full record, as kez_client_edit_branch does, and replay_project_edit replaces the held
// project data whole in the same way.
uint64_t kez_client_edit_project(Kez_Client &client, const Kez_Project_Data &project_data) {
    Kez_Command_Request request = new_request(Kez_Command_Type::PROJECT_EDIT);
    request.data.project_edit.project = project_data;
    return kez_client_push_request(client, request);
}

// The local project list is not touched here. The project is created by replay_project_add, which
// accepts it if its id is the next one in the list.
uint64_t kez_client_add_project(Kez_Client &client, const Kez_Project_Data &project_data) {
    Kez_Command_Request request = new_request(Kez_Command_Type::PROJECT_ADD);
    request.data.project_add.project = project_data;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_request_maintenance(Kez_Client &client, int64_t age_in_seconds,
                                        std::span<const Kez_Purge::Type> purge_types) {
    Kez_Command_Request request = new_request(Kez_Command_Type::MAINTENANCE);
    // `assign` replaces the list with the caller's span, so an empty span sends an empty list of
    // types.
    request.data.maintenance.purge_types.assign(purge_types.begin(), purge_types.end());
    request.data.maintenance.age_in_seconds = age_in_seconds;
    return kez_client_push_request(client, request);
}

// The project is passed as a record but just its id travels. The local tag list changes later, in
// replay_tag_add, which also handles a tag that moved from another changelist.
uint64_t kez_client_request_tag_add(Kez_Client &client, const Kez_Project &project, uint32_t cl_id,
                                    std::string_view tag_name, bool allow_move) {
    Kez_Command_Request request = new_request(Kez_Command_Type::TAG_ADD);
    Kez_Tag_Add_Request &add = request.data.tag_add;
    add.project_id = project.data.id;
    add.cl_id = cl_id;
    add.tag_name = tag_name;
    add.allow_move = allow_move;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_request_tag_remove(Kez_Client &client, const Kez_Project &project, std::string_view tag_name) {
    Kez_Command_Request request = new_request(Kez_Command_Type::TAG_REMOVE);
    request.data.tag_remove.project_id = project.data.id;
    request.data.tag_remove.tag_name = tag_name;
    return kez_client_push_request(client, request);
}

uint64_t kez_client_request_set_cl_stable_state(Kez_Client &client, const Kez_Project &project, uint32_t cl_id,
                                                Kez_Stable_State stable_state) {
    Kez_Command_Request request = new_request(Kez_Command_Type::STABLE_STATE_CHANGE);
    Kez_Stable_State_Change_Request &change = request.data.stable_state_change;
    change.project_id = project.data.id;
    change.cl_id = cl_id;
    change.stable_state = stable_state;
    return kez_client_push_request(client, request);
}

// Changes one flag of a shelf. The flag is copied field by field because its data is optional
// here.
uint64_t kez_client_request_set_build_flag(Kez_Client &client, const Kez_Project &project, Kez_Shelf_Id shelf_id,
                                           const Kez_Build_Flag_Entry &build_flag, bool ignore_flag_data) {
    Kez_Command_Request request = new_request(Kez_Command_Type::BUILD_FLAG_CHANGE);
    Kez_Build_Flag_Change_Request &change = request.data.build_flag_change;
    change.project_id = project.data.id;
    change.shelf_id = shelf_id;
    change.build_flag.id = build_flag.id;
    change.build_flag.state = build_flag.state;
    // When the data is to be ignored it stays at its default, and `ignore_flag_data` goes along so
    // that data left out can be told from data that is really empty.
    if (!ignore_flag_data) change.build_flag.data = build_flag.data;
    change.ignore_flag_data = ignore_flag_data;
    return kez_client_push_request(client, request);
}

// Refuses locally, with a logged reason and 0, what the answer could not be applied to.
// kez_client_handle_sync_committed_cl makes the same checks again, since the copy may change while
// the request is out.
uint64_t kez_client_request_sync_committed_cl(Kez_Client &client, uint32_t project_id, uint32_t cl_id) {
    Kez_Project *project = kez_project_db_get(client.project_db, project_id);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Failed to sync % from project id %, no project with this id",
                kez_cl_id_tprint(cl_id), project_id);
        return 0;
    }
    // Both records are needed: the changelist holds the state tested below, and its entry holds
    // the edit time that goes into the request.
    const Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, cl_id);
    if (!cl || !entry) {
        kez_log(Kez_Log_Level::ERROR, "Failed to sync %:%, no changelist with this id", project->data.name,
                kez_cl_id_tprint(cl_id));
        return 0;
    }
    if (cl->state != Kez_Changelist_State::COMMITTED) {
        kez_log(Kez_Log_Level::ERROR, "Failed to sync %:%, the changelist is not committed", project->data.name,
                kez_cl_id_tprint(cl_id));
        return 0;
    }
    Kez_Command_Request request = new_request(Kez_Command_Type::SYNC_COMMITTED_CL);
    Kez_Sync_Committed_Cl_Request &sync = request.data.sync_committed_cl;
    sync.project_id = project_id;
    sync.cl_id = cl_id;
    // The edit time the copy holds now. When the answer is applied, the entry takes over the edit
    // time of the last part.
    sync.edit_time = entry->edit_time;
    return kez_client_push_request(client, request);
}

// Starts a project sync from what the copy holds. Project id 0 means the workspace's project; an
// unknown project gives 0 and sends nothing.
uint64_t kez_client_sync_project(Kez_Client &client, uint32_t project_id) {
    if (project_id == 0) project_id = client.workspace.project_id;
    Kez_Project *project = kez_client_get_project(client, project_id);
    if (!project) return 0;
    Kez_Command_Request request = new_request(Kez_Command_Type::PROJECT_SYNC);
    Kez_Project_Sync_Request &sync = request.data.project_sync;
    sync.project_id = project->data.id;
    // These figures are a snapshot of the copy before the answer arrives. finish_project_sync
    // compares them with the answer and with the copy to decide whether the databases must be
    // saved, and walks back from the new head to the `head_cl_id` noted here. They must not be
    // refreshed while parts come in.
    sync.last_asset_id = project->asset_path_db.last_asset_id;
    sync.last_cl_id = project->cl_db.last_synced_cl_id;
    sync.head_cl_id = project->cl_db.head_cl_id;
    // The branch figures are always the workspace's branch's, also when another project is synced.
    if (const Kez_Branch *branch = kez_client_get_branch(client).first) {
        sync.client_branch_id = branch->data.id;
        sync.client_branch_head_cl_id = branch->info.head_cl_id;
    }
    return kez_client_push_request(client, request);
}

// ---- the workspace's current changelist ----------------------------------------------------------------------------

void kez_client_notify_current_cl(Kez_Client &client) {
    // Without a login or a workspace the report is skipped silently, so callers such as
    // kez_client_set_current_cl_id can call this in any connection state.
    if (client.connection.state != Kez_Connection_State::AUTHENTICATED || !kez_client_has_workspace(client)) return;
    const Kez_Workspace &workspace = client.workspace;
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::CURRENT_CHANGELIST;
    // The changelist id is sent together with its project and branch, all three read from the
    // workspace in one go.
    notification.data.current_changelist.full_cl_id = {workspace.project_id, workspace.branch_id,
                                                       workspace.current_cl_id};
    kez_connection_push_notification(&client.connection, &notification);
}

// Records that the workspace stands wholly at `cl_id`: the list of commits waiting to be taken
// over is emptied, the leftovers of a partial get are dropped, the workspace is saved and the
// server is told.
void kez_client_set_current_cl_id(Kez_Client &client, uint32_t cl_id) {
    Kez_Workspace &workspace = client.workspace;
    // The id comes in by value, so a caller may take it from this very list, as
    // finish_project_sync does, although the list is emptied first.
    workspace.committed_cl_ids.clear();
    workspace.current_cl_id = cl_id;
    // What a failed get wrote is part of the changelist the workspace now holds whole.
    if (!workspace.got_assets.empty()) {
        // The emptied list is written out too, otherwise the stored one would still name the old
        // assets. When it was empty already, that write is spared.
        workspace.got_assets.clear();
        kez_workspace_save_got_assets(workspace);
    }
    // Mended: a lost save left the next run believing the files stand at another changelist, without a word.
    if (!kez_workspace_save(workspace)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to save the workspace, its current changelist % was not recorded",
                kez_cl_id_tprint(cl_id));
    }
    // Sent even when the save failed: memory holds the new changelist for the rest of this run.
    kez_client_notify_current_cl(client);
}

// An explicit id wins, then the logged-in user, then the configured email, which covers the time
// before login when the connection's id is still 0. A nonzero id that is not found is not tried
// again by email.
Kez_User *kez_client_get_user(Kez_Client &client, uint32_t user_id) {
    if (user_id != 0) return kez_user_db_get(client.user_db, user_id);
    if (client.connection.user_id != 0) return kez_user_db_get(client.user_db, client.connection.user_id);
    return kez_user_db_get_by_email(client.user_db, client.email);
}

// ---- the committed-changelist sync's answer -------------------------------------------------------------------------

void kez_client_handle_sync_committed_cl(Kez_Client &client, Kez_Command_Request &request,
                                         Kez_Command_Response &response) {
    // Runs once per part. Comment and flags pile up in the request, and nothing in the mirror
    // changes until the part marked finished arrives; the edit time, stable state and editing user
    // are taken from that last part.
    Kez_Sync_Committed_Cl_Request &sync = request.data.sync_committed_cl;
    Kez_Sync_Committed_Cl_Response &part = response.data.sync_committed_cl;
    if (accumulate_part(sync, part)) {
        kez_log(Kez_Log_Level::ERROR, "Ignoring the rest of the changelist % data from the server, it exceeds % bytes",
                kez_cl_id_tprint(sync.cl_id), KEZ_SYNC_COMMITTED_CL_MAX_COMMENT_BYTES);
    }
    if (!part.finished) return;

    // Project, changelist and entry are looked up by id again, because the request carries ids and
    // the mirror may have changed since it was sent.
    Kez_Project *project = kez_project_db_get(client.project_db, sync.project_id);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Failed to sync % from project with id %, the project doesn't exist",
                kez_cl_id_tprint(sync.cl_id), sync.project_id);
        return;
    }
    Kez_Changelist *cl = kez_project_get_cl(*project, sync.cl_id);
    Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, sync.cl_id);
    if (!cl || !entry) {
        kez_log(Kez_Log_Level::ERROR, "Failed to sync % from project %, the changelist doesn't exist",
                kez_cl_id_tprint(sync.cl_id), project->data.name);
        return;
    }
    if (cl->state != Kez_Changelist_State::COMMITTED) {
        kez_log(Kez_Log_Level::ERROR, "Failed to sync % from project %, the changelist is not committed",
                kez_cl_id_tprint(sync.cl_id), project->data.name);
        return;
    }

    // A full copy of the entry, so that a failed save can put it back in one assignment.
    const Kez_Changelist_Entry old_entry = *entry;
    entry->edit_time = part.edit_time;
    entry->stable_state = part.stable_state;
    // The head follows the entry both ways: when no earlier changelist of the chain is STABLE it falls to 0, so that
    // it never names a changelist that is not stable.
    Kez_Branch *branch = kez_project_get_branch(*project, entry->branch_id);
    // A branch the project does not hold gives null. The changelist is still updated then, and the
    // stable head is left out of both the save and the rollback.
    const uint32_t old_head = branch ? branch->info.stable_head_cl_id : 0;
    if (branch) {
        // The entry already carries its new state here and the old state is passed beside it, so
        // the assignment to `stable_state` has to come first.
        branch->info.stable_head_cl_id =
            kez_stable_head_after_change(*project, *entry, old_entry.stable_state, old_head);
    }
    // True only with a branch, so the code further down may use `branch` without testing it again.
    const bool head_moved = branch && branch->info.stable_head_cl_id != old_head;
    // Each exchange stores the new value and keeps the old one for the rollback.
    const uint32_t old_edit_user_id = std::exchange(cl->edit_user_id, part.edit_user_id);
    std::string old_comment = std::exchange(cl->committed_revision.comment, std::move(sync.comment));
    std::vector<Kez_Build_Flag_Entry> old_flags =
        std::exchange(cl->committed_revision.build_flags, std::move(sync.build_flags));
    // A moved-from string or vector is valid but its content is unspecified; clearing makes the
    // request's copies definitely empty.
    sync.comment.clear();
    sync.build_flags.clear();

    // Mended: the three files were written one after another, so a stop between them left the stable head and the
    // entries disagreeing. They now take effect together or not at all, and memory follows what was stored.
    Journal_Scope transaction(context.journal, JOURNAL_TRANSACTION_SYNC_COMMITTED_CL);
    bool written = kez_project_save_cl_db(*project);
    // The save stands to the left of `&& written`, so it runs even if the one before it failed,
    // and `written` still ends up false after a failure.
    written = kez_project_save_cl(*project, *cl) && written;
    // The branch's file changes only with its stable head, so it is left alone otherwise.
    if (head_moved) {
        written = kez_branch_save(*branch, kez_project_get_branch_path_talloc(*project, branch->data.id)) && written;
    }
    if (!transaction.end(written)) {
        *entry = old_entry;
        // The values set above are undone by hand because the transaction covers files, not
        // memory. A new field taken from the answer needs its old value kept and restored here as
        // well.
        if (branch) branch->info.stable_head_cl_id = old_head;
        cl->edit_user_id = old_edit_user_id;
        cl->committed_revision.comment = std::move(old_comment);
        cl->committed_revision.build_flags = std::move(old_flags);
        kez_log(Kez_Log_Level::ERROR, "Failed to sync % from project %, the changelist could not be saved",
                kez_cl_id_tprint(sync.cl_id), project->data.name);
        return;
    }
    kez_log_progress(Kez_Log_Level::DEBUG, "Finished syncing %:%", project->data.name, kez_cl_id_tprint(sync.cl_id));
    // A head that fell to 0 names no changelist to announce.
    if (head_moved && branch->info.stable_head_cl_id != 0) {
        kez_log_progress(Kez_Log_Level::INFO, "Changelist % is now the latest stable for %:%",
                         kez_cl_id_tprint(branch->info.stable_head_cl_id), project->data.name, branch->data.name);
    }
}

// ---- shelf sync -----------------------------------------------------------------------------------------------------

uint64_t kez_client_shelve_sync(Kez_Client &client, uint32_t cl_id, const Kez_Post_Shelve_Options &options) {
    Kez_Project *project = kez_client_get_project(client);
    if (!project) return 0;
    // Counts the unbroken run of revisions stored on disk, starting at 1. With files for revisions
    // 1, 2 and 4 of a shelf with four revisions, the loop stops at the missing 3 and the result is
    // 2. An unknown changelist leaves it at 0.
    uint32_t synced_revision = 0;
    if (const Kez_Changelist *cl = kez_project_get_cl(*project, cl_id)) {
        while (synced_revision < cl->num_revisions &&
               durable_file::exists(
                   kez_project_get_cl_revision_path_talloc(*project, cl_id, synced_revision + 1, "cl_revision"))) {
            synced_revision++;
        }
    }
    Kez_Command_Request request = new_request(Kez_Command_Type::SHELVE_SYNC);
    Kez_Shelve_Sync_Request &sync = request.data.shelve_sync;
    sync.project_id = client.workspace.project_id;
    sync.cl_id = cl_id;
    sync.synced_revision = synced_revision;
    // Incremented first and then used, so each shelf sync on the connection carries a different
    // number and `last_uid` holds the latest one handed out.
    sync.uid = ++client.connection.last_uid;
    sync.post_shelve_options = options;
    sync.from_import = false;
    return kez_client_push_request(client, request);
}

// ---- locks ----------------------------------------------------------------------------------------------------------

uint64_t kez_client_ask_lock(Kez_Client &client, uint32_t asset_id) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return 0;
    const Kez_Lock *lock = kez_branch_get_lock(*branch, asset_id);
    // Without a lock there is nobody to ask, and one's own lock needs no asking; both return 0
    // without a request.
    if (!lock || lock->owner == client.connection.user_id) return 0;
    Kez_Command_Request request = new_request(Kez_Command_Type::ASK_LOCK);
    // Filled by position, so the values must follow the order of the request's fields. The ids are
    // of the same type, and the compiler would not notice two of them swapped.
    request.data.ask_lock = {project->data.id, branch->data.id, asset_id};
    return kez_client_push_request(client, request);
}

// Unlike kez_client_ask_lock, this does not look at the local lock list; it needs just a current
// branch and passes the user and the `give` choice on as they are.
uint64_t kez_client_request_give_lock(Kez_Client &client, uint32_t asset_id, uint32_t user_id, bool give) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return 0;
    Kez_Command_Request request = new_request(Kez_Command_Type::GIVE_LOCK);
    request.data.give_lock = {project->data.id, branch->data.id, asset_id, user_id, give};
    return kez_client_push_request(client, request);
}
