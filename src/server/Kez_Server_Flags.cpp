// Build flags and the stable state on the server: the handlers of BUILD_FLAG_CHANGE and STABLE_STATE_CHANGE, the
// change each makes and stores, and what it announces (see Kez_Server.h; the checks the client's copy shares are in
// Kez_Command_Flags.h).
#include <string>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Command.h"
#include "Kez_Command_Flags.h"
#include "Kez_Connection.h"
#include "Kez_Flags.h"
#include "Kez_Hooks.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using kez_flags_detail::Build_Flag_Target;
using kez_flags_detail::find_build_flag_target;
using kez_flags_detail::is_committed;
using kez_flags_detail::log_request;
using kez_flags_detail::moved_stable_head;

// A single upper bound does the check, so it holds only while STABLE has the highest value of the
// enum. A state numbered above it is refused by kez_server_apply_stable_state_change.
bool is_stable_state(Kez_Stable_State state) { return state <= Kez_Stable_State::STABLE; }

// The automatic stable rule: an UNKNOWN committed entry becomes STABLE when the project has flags that affect
// stability and every one of them is OK on the revision. True when it did.
bool apply_automatic_stable_rule(const Kez_Project &project, Kez_Changelist_Entry &entry,
                                 Kez_Changelist_Revision &revision) {
    // The rule only ever lifts UNKNOWN to STABLE. A state that is already set stays as it is, so a
    // flag that later leaves OK does not take STABLE away here.
    if (entry.commit_id == 0 || entry.stable_state != Kez_Stable_State::UNKNOWN) return false;
    bool any = false;
    for (const Kez_Build_Flag &flag : project.data.build_flags) {
        if (!flag.affects_stable) continue;
        any = true;
        // A flag with no value on the revision counts as not OK. With flags A (affects stability,
        // OK) and B (does not, not OK) the entry becomes STABLE; if B affected stability too, it
        // would stay UNKNOWN.
        const Kez_Build_Flag_Entry *value = kez_cl_revision_get_build_flag_entry(revision, flag.id);
        if (!value || value->state != Kez_Build_Flag_State::OK) return false;
    }
    // Without this test a project where no flag affects stability would pass the loop and have its
    // committed changelists marked STABLE by any stored flag change.
    if (!any) return false;
    // This changes memory only. The caller must save cl.db afterwards and put its copy of the
    // entry back if the save fails.
    entry.stable_state = Kez_Stable_State::STABLE;
    return true;
}

std::string stable_head_text(uint32_t head) {
    // Zero stands for no head; the caller also passes it when the entry's branch was not found.
    if (head == 0) return "no stable changelist";
    return tprint("latest stable changelist is %", kez_cl_id_tprint(head));
}

// Fills the fields shared by both kinds of event. The part that belongs to the type, build_flag or
// stable, is left for the caller to set before it queues the payload.
Kez_Hook_Payload hook_payload(Kez_Hook_Type type, const Kez_Project &project, const Kez_Changelist_Entry &entry,
                              Kez_Shelf_Id shelf_id, uint32_t user_id) {
    Kez_Hook_Payload payload;
    payload.type = type;
    payload.project_id = project.data.id;
    payload.branch_id = entry.branch_id;
    payload.shelf_id = shelf_id;
    payload.user_id = user_id;
    return payload;
}

// The notification and hooks a stored change asks for.
void announce(Kez_Server &server, Kez_Connection &connection, const Kez_Cl_Flag_Change_Outcome &outcome) {
    // The project and the hooks are filled in only after a change was stored, so a refused,
    // ignored or unsaved request passes through here without telling anyone.
    if (outcome.changed_project) {
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*outcome.changed_project, outcome.changed_cl_id);
        if (entry)
            kez_server_send_committed_cl_changed_notification(server, *outcome.changed_project, *entry, connection);
    }
    // Hooks follow the notification and run in the order they were queued, so BUILD_FLAG comes
    // before the STABLE event it caused.
    for (const Kez_Hook_Payload &payload : outcome.hooks) kez_server_trigger_hooks(server, payload);
}

} // namespace

// Changes the objects in memory first, saves them in one journal transaction and restores them if
// that fails. It sends nothing itself: the outcome tells kez_server_set_build_flag what to
// announce.
Kez_Cl_Flag_Change_Outcome kez_server_apply_build_flag_change(Kez_Project_Db &project_db,
                                                              const Kez_Connection &connection,
                                                              Kez_Build_Flag_Change_Request &request) {
    Kez_Cl_Flag_Change_Outcome outcome;
    const Build_Flag_Target target = find_build_flag_target(project_db, request, &connection);
    if (target.error != Error::NONE) {
        outcome.error = target.error;
        return outcome;
    }
    Kez_Project &project = *target.project;
    Kez_Changelist &cl = *target.cl;
    Kez_Changelist_Revision &revision = *target.revision;
    const Escaped project_name{project.data.name};
    const std::string shelf_text = kez_shelf_id_tprint(request.shelf_id);
    const std::string flag_name(kez_build_flag_name(*target.flag));
    const uint8_t flag_id = target.flag->id;
    // Copied before request.build_flag is handed to the setter, so the hook event reports the
    // state that was asked for.
    const Kez_Build_Flag_State requested_state = request.build_flag.state;

    // Kept to put back when the change cannot be stored.
    std::vector<Kez_Build_Flag_Entry> old_values = revision.build_flags;
    // The setter works on the revision in place, which is why the old values are copied before it.
    // When it reports no difference, nothing is saved and the outcome names no project, so nothing
    // is announced.
    if (!kez_cl_revision_set_build_flag(revision, request.build_flag, request.ignore_flag_data)) {
        log_request(&connection, Kez_Log_Level::INFO,
                    "Ignoring change to build flag % for %:%, no logically difference", Escaped{flag_name},
                    project_name, shelf_text);
        return outcome;
    }
    Kez_Changelist_Entry &entry = *kez_project_get_cl_entry(project, cl.id);
    const uint32_t old_edit_user_id = cl.edit_user_id;
    // The whole entry is copied because both its stable_state and its edit_time may change below.
    const Kez_Changelist_Entry old_entry = entry;
    Kez_Branch *moved_branch = nullptr;
    uint32_t old_stable_head = 0;

    // Every save from here to transaction.end belongs to one transaction: the changelist, cl.db,
    // the revision and the branch.
    Journal_Scope transaction(context.journal, JOURNAL_TRANSACTION_SET_BUILD_FLAG);
    bool written = true;
    if (is_committed(cl)) {
        const uint32_t user_id = connection.user_id;
        // A change by user id 0 or by the bot leaves the earlier edit_user_id in place.
        if (user_id != 0 && user_id != KEZ_BOT_USER_ID) cl.edit_user_id = user_id;
        // The save stands on the left of && so that it runs even after an earlier one failed;
        // written, once false, stays false.
        written = kez_project_save_cl(project, cl) && written;
    }
    // Must come after the flag is set, since the rule reads the revision's values, and before
    // cl.db is saved, so that the new state is part of that save.
    const bool made_stable = apply_automatic_stable_rule(project, entry, revision);
    entry.edit_time = timestamp_now();
    written = kez_project_save_cl_db(project) && written;
    written = kez_project_save_cl_revision(project, cl, revision) && written;
    Kez_Branch *branch = made_stable ? kez_project_get_branch(project, entry.branch_id) : nullptr;
    // The head only moves forward here. With the head at 40, changelist 45 becoming stable moves
    // it to 45, while changelist 37 leaves it at 40 and the branch is not saved.
    if (branch && branch->info.stable_head_cl_id < cl.id) {
        moved_branch = branch;
        old_stable_head = branch->info.stable_head_cl_id;
        branch->info.stable_head_cl_id = cl.id;
        written = kez_branch_save(*branch, kez_project_get_branch_path_talloc(project, branch->data.id)) && written;
    }
    // A failed save used to leave the change in memory only, answered as a success that the next start undid.
    if (!transaction.end(written)) {
        // Undoes each change made in memory above: flags, editor, entry and, if it moved, the
        // head. Any further change added to the transaction needs its own undo here.
        revision.build_flags = std::move(old_values);
        cl.edit_user_id = old_edit_user_id;
        entry = old_entry;
        if (moved_branch) moved_branch->info.stable_head_cl_id = old_stable_head;
        log_request(&connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag % for %:%, the change could not be saved", Escaped{flag_name},
                    project_name, shelf_text);
        outcome.error = Error::DISK_WRITE_FAIL;
        return outcome;
    }

    log_request(&connection, Kez_Log_Level::INFO, "Changed build flag % for %:%", Escaped{flag_name}, project_name,
                shelf_text);
    if (made_stable) {
        // The head may be a later changelist than the one just marked: if 37 became stable while
        // the head was 40, the line names 40.
        const uint32_t head = branch ? branch->info.stable_head_cl_id : 0;
        log_request(&connection, Kez_Log_Level::INFO,
                    "%1:%2 got automatically marked as stable. Latest stable for %1:%3 is changelist %4", project_name,
                    shelf_text, Escaped{branch ? std::string_view(branch->data.name) : std::string_view()},
                    kez_cl_id_tprint(head));
    }
    // The outcome points at the project inside project_db and does not own it, so it must be used
    // while that project is still there.
    outcome.changed_project = &project;
    outcome.changed_cl_id = cl.id;
    // Hooks see a committed changelist with revision 0 and a shelf with its real one: revision 3
    // of changelist 12 gives {12, 0} when committed and {12, 3} when not.
    const Kez_Shelf_Id hook_shelf_id{cl.id, is_committed(cl) ? 0 : revision.revision};
    Kez_Hook_Payload flag_event =
        hook_payload(Kez_Hook_Type::BUILD_FLAG, project, entry, hook_shelf_id, connection.user_id);
    flag_event.build_flag = {flag_id, requested_state};
    outcome.hooks.push_back(flag_event);
    if (made_stable) {
        Kez_Hook_Payload stable_event =
            hook_payload(Kez_Hook_Type::STABLE, project, entry, hook_shelf_id, connection.user_id);
        stable_event.stable.set_manually = false;
        outcome.hooks.push_back(stable_event);
    }
    return outcome;
}

// Each refusal comes before the first change in memory, so only a failed save needs an undo. The
// response is filled when the state was changed or already matched, and left untouched on errors.
Kez_Cl_Flag_Change_Outcome kez_server_apply_stable_state_change(Kez_Project_Db &project_db,
                                                                const Kez_Connection &connection,
                                                                const Kez_Stable_State_Change_Request &request,
                                                                Kez_Stable_State_Change_Response &response) {
    Kez_Cl_Flag_Change_Outcome outcome;
    const std::string cl_text = kez_cl_id_tprint(request.cl_id);
    Kez_Project *found_project = kez_project_db_get(project_db, request.project_id);
    if (!found_project) {
        log_request(&connection, Kez_Log_Level::ERROR,
                    "Failed to change stable state of changelist %, there is no project with id %", cl_text,
                    request.project_id);
        outcome.error = Error::PROJECT_UNKNOWN_ID;
        return outcome;
    }
    Kez_Project &project = *found_project;
    const Escaped project_name{project.data.name};
    Kez_Changelist_Entry *found_entry = kez_project_get_cl_entry(project, request.cl_id);
    if (!found_entry) {
        log_request(&connection, Kez_Log_Level::ERROR,
                    "Failed to change stable state of changelist % in project %, the changelist doesn't exist", cl_text,
                    project_name);
        outcome.error = Error::CHANGELIST_UNKNOWN_ID;
        return outcome;
    }
    Kez_Changelist_Entry &entry = *found_entry;
    if (entry.commit_id == 0) {
        log_request(&connection, Kez_Log_Level::ERROR,
                    "Failed to change stable state of changelist % in project %, the stable state can only be set in "
                    "committed changelists",
                    cl_text, project_name);
        outcome.error = Error::CHANGELIST_NOT_COMMITTED;
        return outcome;
    }
    const Kez_Stable_State new_state = request.stable_state;
    // No unnamed state may reach cl.db.
    if (!is_stable_state(new_state)) {
        log_request(&connection, Kez_Log_Level::ERROR,
                    "Failed to change stable state of changelist % in project %, % is not a stable state", cl_text,
                    project_name, static_cast<int>(new_state));
        outcome.error = Error::INTERNAL_ERROR;
        return outcome;
    }
    const Kez_Stable_State old_state = entry.stable_state;
    if (new_state == old_state) {
        log_request(&connection, Kez_Log_Level::INFO,
                    "Tried to change stable state of changelist % in project % from % to %, ignoring", cl_text,
                    project_name, kez_stable_state_tprint(old_state), kez_stable_state_tprint(new_state));
        response.edit_time = entry.edit_time;
        response.stable_state = entry.stable_state;
        return outcome;
    }

    // Set before the head is worked out, so moved_stable_head gets the entry as it will be stored,
    // with the old state passed beside it.
    entry.stable_state = new_state;
    Kez_Branch *branch = kez_project_get_branch(project, entry.branch_id);
    assert_and_break(branch, "Committed changelist % names branch %, which does not exist", cl_text, entry.branch_id);
    // Without a branch the change still goes through: only cl.db is written and the head is
    // reported as 0.
    const uint32_t old_head = branch ? branch->info.stable_head_cl_id : 0;
    // One transaction: a stop between branch_info and cl.db used to leave the stable head and the entries disagreeing.
    Journal_Scope transaction(context.journal, JOURNAL_TRANSACTION_SET_STABLE_STATE);
    bool written = true;
    if (branch) {
        branch->info.stable_head_cl_id = moved_stable_head(project, entry, old_state, old_head, false);
        // The branch is written only when its head moved; otherwise cl.db is the transaction's one
        // save.
        if (branch->info.stable_head_cl_id != old_head) {
            written =
                kez_branch_save(*branch, kez_project_get_branch_path_talloc(project, branch->data.id)) && written;
        }
    }
    written = kez_project_save_cl_db(project) && written;
    if (!transaction.end(written)) {
        // Both values go back together, so that entry and head still agree in memory after a
        // failed save.
        entry.stable_state = old_state;
        if (branch) branch->info.stable_head_cl_id = old_head;
        log_request(&connection, Kez_Log_Level::ERROR,
                    "Failed to change stable state of changelist % in project %, the change could not be saved",
                    cl_text, project_name);
        outcome.error = Error::DISK_WRITE_FAIL;
        return outcome;
    }

    const uint32_t head = branch ? branch->info.stable_head_cl_id : 0;
    log_request(&connection, Kez_Log_Level::INFO, "Changed stable state of changelist % in %:% from % to % (%)",
                cl_text, project_name, Escaped{branch ? std::string_view(branch->data.name) : std::string_view()},
                kez_stable_state_tprint(old_state), kez_stable_state_tprint(new_state), stable_head_text(head));
    outcome.changed_project = &project;
    outcome.changed_cl_id = entry.cl_id;
    // Only a change to STABLE queues a hook. A change to another state is still sent as a
    // notification, because changed_project is set.
    if (new_state == Kez_Stable_State::STABLE) {
        Kez_Hook_Payload event =
            hook_payload(Kez_Hook_Type::STABLE, project, entry, {entry.cl_id, 0}, connection.user_id);
        event.stable.set_manually = true;
        outcome.hooks.push_back(event);
    }
    // No edit_time is assigned in this function, unlike in the build flag change, which stamps the
    // entry.
    response.edit_time = entry.edit_time;
    response.stable_state = entry.stable_state;
    return outcome;
}

Kez_Command_Error kez_server_set_build_flag(Kez_Server &server, Kez_Project_Db &project_db,
                                            Kez_Connection &connection, Kez_Build_Flag_Change_Request &request) {
    const Kez_Cl_Flag_Change_Outcome outcome = kez_server_apply_build_flag_change(project_db, connection, request);
    // Called whatever the result, since an outcome without a stored change announces nothing.
    announce(server, connection, outcome);
    return outcome.error;
}

Kez_Command_Error kez_server_set_cl_stable_state(Kez_Server &server, Kez_Project_Db &project_db,
                                                 Kez_Connection &connection,
                                                 const Kez_Stable_State_Change_Request &request,
                                                 Kez_Stable_State_Change_Response &response) {
    const Kez_Cl_Flag_Change_Outcome outcome =
        kez_server_apply_stable_state_change(project_db, connection, request, response);
    // Runs after the transaction has ended, so others hear only of a state that was saved.
    announce(server, connection, outcome);
    return outcome.error;
}
