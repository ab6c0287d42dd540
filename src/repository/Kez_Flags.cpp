// Build flags and the stable state: values on revisions, look-ups and names, duplicate checks, the server's two
// request handlers and the client's copy (see Kez_Flags.h).
#include "Kez_Flags.h"

#include <algorithm>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Client.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Notification.h"
#include "Kez_Project.h"
#include "Kez_User.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Error = Kez_Command_Error;

// A line about a request: "[conn:%] " first when the connection has an id; a client's own lines (no connection) go
// without it.
template <class... Args>
void log_request(const Kez_Connection *connection, Kez_Log_Level level, std::string_view format,
                 const Args &...args) {
    if (connection && connection->id != 0) {
        kez_log(level, "[conn:%] %", connection->id, tprint(format, args...));
    } else {
        kez_log(level, format, args...);
    }
}

bool is_build_flag_state(Kez_Build_Flag_State state) { return state <= Kez_Build_Flag_State::FAIL; }
bool is_stable_state(Kez_Stable_State state) { return state <= Kez_Stable_State::STABLE; }

bool is_committed(const Kez_Changelist &cl) { return cl.state == Kez_Changelist_State::COMMITTED; }

// What a build-flag request names, found and checked in the order both sides check it.
struct Build_Flag_Target {
    Error error = Error::NONE;
    Kez_Project *project = nullptr;
    Kez_Build_Flag *flag = nullptr;
    Kez_Changelist *cl = nullptr;
    Kez_Changelist_Revision *revision = nullptr;
};

// The server passes its connection; the client (null connection) looks the changelist up without its entry and
// words a missing one its own way.
Build_Flag_Target find_build_flag_target(Kez_Project_Db &project_db, const Kez_Build_Flag_Change_Request &request,
                                         const Kez_Connection *connection) {
    Build_Flag_Target target;
    const Kez_Shelf_Id shelf_id = request.shelf_id;
    const std::string shelf_text = kez_shelf_id_tprint(shelf_id);
    Kez_Project *project = kez_project_db_get(project_db, request.project_id);
    if (!project) {
        log_request(connection, Kez_Log_Level::ERROR, "Failed to change build flag for %, project id % does not exist",
                    shelf_text, request.project_id);
        target.error = Error::PROJECT_UNKNOWN_ID;
        return target;
    }
    const Escaped project_name{project->data.name};
    const uint8_t flag_id = request.build_flag.id;
    if (flag_id < 1 || flag_id > KEZ_MAX_BUILD_FLAGS) {
        log_request(connection, Kez_Log_Level::ERROR, "Failed to change build flag for %:%, % is an invalid id",
                    project_name, shelf_text, flag_id);
        target.error = Error::BUILD_FLAG_INVALID_ID;
        return target;
    }
    Kez_Build_Flag *flag = kez_project_get_build_flag(*project, flag_id);
    if (!flag) {
        log_request(connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag for %1:%2, project %1 does not have a build flag with id %3",
                    project_name, shelf_text, flag_id);
        target.error = Error::BUILD_FLAG_UNKNOWN_ID;
        return target;
    }
    const Escaped flag_name{flag->name};
    Kez_Changelist *cl = kez_project_get_cl(*project, shelf_id.cl_id);
    if (!cl) {
        if (connection) {
            log_request(connection, Kez_Log_Level::ERROR,
                        "Failed to change build flag % for %:%, project % does not have a changelist with that id",
                        flag_name, project_name, shelf_text, project_name);
        } else {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to change build flag %1 for %2:%3, project %2 does not have a changelist with that id",
                    flag_name, project_name, shelf_text);
        }
        target.error = Error::CHANGELIST_UNKNOWN_ID;
        return target;
    }
    Kez_Changelist_Revision *revision = nullptr;
    if (shelf_id.cl_revision != 0) {
        revision = kez_project_get_cl_revision(*project, *cl, shelf_id.cl_revision);
        if (!revision) {
            log_request(connection, Kez_Log_Level::ERROR,
                        "Failed to change build flag % for %:%, unknown changelist revision", flag_name,
                        project_name, shelf_text);
            target.error = Error::CHANGELIST_UNKNOWN_REVISION;
            return target;
        }
    } else if (!is_committed(*cl)) {
        log_request(connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag % for %:%, the changelist is not committed. If you want to set on a "
                    "shelf, you need to pass that shelf's revision",
                    flag_name, project_name, kez_shelf_id_tprint(shelf_id.cl_id, 0));
        target.error = Error::CHANGELIST_NOT_COMMITTED;
        return target;
    } else {
        revision = &cl->committed_revision;
    }
    // No unnamed state may reach a revision file.
    if (!is_build_flag_state(request.build_flag.state)) {
        log_request(connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag % for %:%, % is not a build flag state", flag_name, project_name,
                    shelf_text, static_cast<int>(request.build_flag.state));
        target.error = Error::INTERNAL_ERROR;
        return target;
    }
    target.project = project;
    target.flag = flag;
    target.cl = cl;
    target.revision = revision;
    return target;
}

// The automatic stable rule: an UNKNOWN committed entry becomes STABLE when the project has flags that affect
// stability and every one of them is OK on the revision. True when it did.
bool apply_automatic_stable_rule(const Kez_Project &project, Kez_Changelist_Entry &entry,
                                 Kez_Changelist_Revision &revision) {
    if (entry.commit_id == 0 || entry.stable_state != Kez_Stable_State::UNKNOWN) return false;
    bool any = false;
    for (const Kez_Build_Flag &flag : project.data.build_flags) {
        if (!flag.affects_stable) continue;
        any = true;
        const Kez_Build_Flag_Entry *value = kez_cl_revision_get_build_flag_entry(revision, flag.id);
        if (!value || value->state != Kez_Build_Flag_State::OK) return false;
    }
    if (!any) return false;
    entry.stable_state = Kez_Stable_State::STABLE;
    return true;
}

// The newest STABLE changelist before `entry` on its branch's commit chain, or 0. A chain that does not go back
// (a damaged cl.db) ends the walk. With `check_committed`, a STABLE entry found that is not committed is a failed
// assertion.
uint32_t previous_stable_cl_id(const Kez_Project &project, const Kez_Changelist_Entry &entry, bool check_committed) {
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    uint32_t at = entry.cl_id;
    uint32_t previous = entry.prev_committed_cl_id;
    while (previous != 0 && previous <= entries.size() && previous < at) {
        const Kez_Changelist_Entry &candidate = entries[previous - 1];
        if (candidate.stable_state == Kez_Stable_State::STABLE) {
            if (check_committed)
                assert_and_break(candidate.commit_id != 0, "Stable changelist % is not committed", previous);
            return previous;
        }
        at = previous;
        previous = candidate.prev_committed_cl_id;
    }
    return 0;
}

// The stable head after `entry` went from `old_state` to its current state: forward to a newly STABLE changelist of
// a greater id, back along the chain when the head stops being STABLE, else where it was.
uint32_t moved_stable_head(const Kez_Project &project, const Kez_Changelist_Entry &entry, Kez_Stable_State old_state,
                           uint32_t head, bool check_committed) {
    const bool now_stable = entry.stable_state == Kez_Stable_State::STABLE;
    const bool was_stable = old_state == Kez_Stable_State::STABLE;
    if (was_stable && !now_stable && head == entry.cl_id) return previous_stable_cl_id(project, entry, check_committed);
    if (!was_stable && now_stable && head < entry.cl_id) return entry.cl_id;
    return head;
}

std::string stable_head_text(uint32_t head) {
    if (head == 0) return "no stable changelist";
    return tprint("latest stable changelist is %", kez_cl_id_tprint(head));
}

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
    if (outcome.changed_project) {
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*outcome.changed_project, outcome.changed_cl_id);
        if (entry)
            kez_server_send_committed_cl_changed_notification(server, *outcome.changed_project, *entry, connection);
    }
    for (const Kez_Hook_Payload &payload : outcome.hooks) kez_server_trigger_hooks(server, payload);
}

} // namespace

// ---- values and look-ups ------------------------------------------------------------------------------------------

bool kez_cl_revision_set_build_flag(Kez_Changelist_Revision &revision, Kez_Build_Flag_Entry &entry,
                                    bool ignore_flag_data) {
    std::vector<Kez_Build_Flag_Entry> &values = revision.build_flags;
    auto found = std::find_if(values.begin(), values.end(),
                              [&](const Kez_Build_Flag_Entry &value) { return value.id == entry.id; });
    if (found == values.end()) {
        if (entry.state == Kez_Build_Flag_State::NONE) return false;
        values.push_back(std::move(entry));
        entry.data.clear();
    } else if (entry.state == Kez_Build_Flag_State::NONE) {
        values.erase(found);
    } else if (equal(*found, entry, ignore_flag_data)) {
        return false;
    } else {
        found->state = entry.state;
        if (!ignore_flag_data) found->data = std::move(entry.data);
        entry.data.clear();
    }
    kez_ensure_no_duplicate_build_flag_ids(values);
    return true;
}

Kez_Build_Flag_Entry *kez_cl_revision_get_build_flag_entry(Kez_Changelist_Revision &revision, uint8_t flag_id) {
    for (Kez_Build_Flag_Entry &value : revision.build_flags)
        if (value.id == flag_id) return &value;
    return nullptr;
}

Kez_Build_Flag *kez_project_get_build_flag(Kez_Project &project, uint8_t flag_id) {
    for (Kez_Build_Flag &flag : project.data.build_flags)
        if (flag.id == flag_id) return &flag;
    return nullptr;
}

Kez_Build_Flag *kez_project_get_build_flag(Kez_Project &project, std::string_view flag_name) {
    const std::string key = utf8_to_lower_unique(flag_name);
    for (Kez_Build_Flag &flag : project.data.build_flags)
        if (utf8_to_lower_unique(kez_build_flag_name(flag)) == key) return &flag;
    return nullptr;
}

std::string_view kez_build_flag_name(const Kez_Build_Flag &flag) {
    return flag.name.empty() ? std::string_view(flag.icon) : std::string_view(flag.name);
}

std::string_view kez_build_flag_state_name(Kez_Build_Flag_State state) {
    switch (state) {
    case Kez_Build_Flag_State::NONE: return "none";
    case Kez_Build_Flag_State::RUNNING: return "running";
    case Kez_Build_Flag_State::OK: return "ok";
    case Kez_Build_Flag_State::FAIL: return "fail";
    }
    return "unknown";
}

Kez_Build_Flag_State_Parse kez_build_flag_state_from_name(std::string_view text) {
    for (Kez_Build_Flag_State state : {Kez_Build_Flag_State::NONE, Kez_Build_Flag_State::RUNNING,
                                       Kez_Build_Flag_State::OK, Kez_Build_Flag_State::FAIL}) {
        if (ascii_equal_nocase(text, kez_build_flag_state_name(state))) return {state, true};
    }
    return {};
}

std::string kez_build_flag_tooltip_tprint(const Kez_Build_Flag &flag, Kez_Build_Flag_State state,
                                          std::string_view data) {
    std::string text = tprint("% (%)", kez_build_flag_name(flag), kez_build_flag_state_name(state));
    if (!data.empty()) text += tprint("\n%", data);
    return text;
}

bool equal(const std::vector<Kez_Build_Flag> &a, const std::vector<Kez_Build_Flag> &b) { return a == b; }

bool equal(const Kez_Build_Flag_Entry &a, const Kez_Build_Flag_Entry &b, bool ignore_data) {
    return a.id == b.id && a.state == b.state && (ignore_data || a.data == b.data);
}

// ---- duplicate checks ---------------------------------------------------------------------------------------------

void kez_ensure_no_duplicate_build_flag_ids(const std::vector<Kez_Build_Flag_Entry> &entries) {
    for (size_t i = 0; i < entries.size(); i++)
        for (size_t j = i + 1; j < entries.size(); j++)
            assert_and_break(entries[i].id != entries[j].id, "Build flag id % is set twice on one revision",
                             entries[i].id);
}

namespace {

template <class Same>
Kez_Build_Flag_Id_Set flag_ids_sharing(const std::vector<Kez_Build_Flag> &flags, Same &&same) {
    Kez_Build_Flag_Id_Set set;
    auto mark = [&](uint8_t id) {
        assert_and_break(id <= KEZ_MAX_BUILD_FLAGS, "Build flag id % is out of range", id);
        if (id <= KEZ_MAX_BUILD_FLAGS) set.ids.set(id);
    };
    for (size_t i = 0; i < flags.size(); i++) {
        for (size_t j = i + 1; j < flags.size(); j++) {
            if (!same(flags[i], flags[j])) continue;
            mark(flags[i].id);
            mark(flags[j].id);
            set.any = true;
        }
    }
    return set;
}

void add_once(std::vector<std::string> &list, std::string_view text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

} // namespace

Kez_Build_Flag_Id_Set kez_get_build_flag_ids_with_duplicate_icon_talloc(const std::vector<Kez_Build_Flag> &flags) {
    return flag_ids_sharing(flags, [](const Kez_Build_Flag &a, const Kez_Build_Flag &b) { return a.icon == b.icon; });
}

Kez_Build_Flag_Id_Set kez_get_build_flag_ids_with_duplicate_name_talloc(const std::vector<Kez_Build_Flag> &flags) {
    return flag_ids_sharing(flags, [](const Kez_Build_Flag &a, const Kez_Build_Flag &b) {
        return !a.name.empty() && ascii_equal_nocase(a.name, b.name);
    });
}

Kez_Build_Flag_Duplicates kez_get_duplicated_build_flags_talloc(const std::vector<Kez_Build_Flag> &build_flags,
                                                                 const std::vector<Kez_Content_Flag> &content_flags) {
    using D = Kez_Build_Flag_Duplicate;
    Kez_Build_Flag_Duplicates result;
    // Ids index the per-id values: a flag outside 1 to 16 (a damaged project record) is left out.
    struct Keyed {
        const Kez_Build_Flag *flag;
        std::string name_key;
    };
    std::vector<Keyed> flags;
    for (const Kez_Build_Flag &flag : build_flags) {
        const bool valid = flag.id >= 1 && flag.id <= KEZ_MAX_BUILD_FLAGS;
        assert_and_break(valid, "Build flag % has the id %, outside 1 to 16", Escaped{kez_build_flag_name(flag)},
                         flag.id);
        if (valid) flags.push_back({&flag, flag.name.empty() ? flag.icon : utf8_to_lower_unique(flag.name)});
    }

    for (size_t i = 0; i < flags.size(); i++) {
        const Kez_Build_Flag &a = *flags[i].flag;
        D &a_bits = result.per_id[a.id];
        if (flags[i].name_key.empty() && a.icon.empty()) {
            a_bits |= D::BUILD_FLAG_NO_NAME_NOR_ICON;
            result.mask |= D::BUILD_FLAG_NO_NAME_NOR_ICON;
        }
        for (size_t j = i + 1; j < flags.size(); j++) {
            const Kez_Build_Flag &b = *flags[j].flag;
            if (!a.icon.empty() && a.icon == b.icon) {
                if (!has_any(a_bits, D::MASK_ICON)) {
                    a_bits |= D::BUILD_FLAG_ICON;
                    result.mask |= D::BUILD_FLAG_ICON;
                    add_once(result.icons, a.icon);
                }
                result.per_id[b.id] |= D::BUILD_FLAG_ICON;
            }
            if (flags[i].name_key == flags[j].name_key) {
                if (!has_any(a_bits, D::MASK_NAME)) {
                    a_bits |= D::BUILD_FLAG_NAME;
                    result.mask |= D::BUILD_FLAG_NAME;
                    add_once(result.names, flags[i].name_key);
                }
                result.per_id[b.id] |= D::BUILD_FLAG_NAME;
            }
        }
    }
    if (result.mask != D::NONE) return result;

    for (const Keyed &keyed : flags) {
        const Kez_Build_Flag &flag = *keyed.flag;
        D &bits = result.per_id[flag.id];
        for (const Kez_Content_Flag &content : content_flags) {
            const std::string icon_key = utf8_to_lower_unique(content.icon);
            const std::string name_key = content.name.empty() ? icon_key : utf8_to_lower_unique(content.name);
            if (!flag.icon.empty() && flag.icon == icon_key && !has_any(bits, D::MASK_ICON)) {
                bits |= D::CONTENT_FLAG_ICON;
                result.mask |= D::CONTENT_FLAG_ICON;
                add_once(result.icons, flag.icon);
            }
            if (name_key == keyed.name_key && !has_any(bits, D::MASK_NAME)) {
                bits |= D::CONTENT_FLAG_NAME;
                result.mask |= D::CONTENT_FLAG_NAME;
                add_once(result.names, keyed.name_key);
            }
        }
    }
    return result;
}

// ---- the server ---------------------------------------------------------------------------------------------------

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
    const Kez_Build_Flag_State requested_state = request.build_flag.state;

    // Kept to put back when the change cannot be stored.
    std::vector<Kez_Build_Flag_Entry> old_values = revision.build_flags;
    if (!kez_cl_revision_set_build_flag(revision, request.build_flag, request.ignore_flag_data)) {
        log_request(&connection, Kez_Log_Level::INFO,
                    "Ignoring change to build flag % for %:%, no logically difference", Escaped{flag_name},
                    project_name, shelf_text);
        return outcome;
    }
    Kez_Changelist_Entry &entry = *kez_project_get_cl_entry(project, cl.id);
    const uint32_t old_edit_user_id = cl.edit_user_id;
    const Kez_Changelist_Entry old_entry = entry;
    Kez_Branch *moved_branch = nullptr;
    uint32_t old_stable_head = 0;

    Journal_Scope transaction(context.journal, JOURNAL_TRANSACTION_SET_BUILD_FLAG);
    bool written = true;
    if (is_committed(cl)) {
        const uint32_t user_id = connection.user_id;
        if (user_id != 0 && user_id != KEZ_BOT_USER_ID) cl.edit_user_id = user_id;
        written = kez_project_save_cl(project, cl) && written;
    }
    const bool made_stable = apply_automatic_stable_rule(project, entry, revision);
    entry.edit_time = timestamp_now();
    written = kez_project_save_cl_db(project) && written;
    written = kez_project_save_cl_revision(project, cl, revision) && written;
    Kez_Branch *branch = made_stable ? kez_project_get_branch(project, entry.branch_id) : nullptr;
    if (branch && branch->info.stable_head_cl_id < cl.id) {
        moved_branch = branch;
        old_stable_head = branch->info.stable_head_cl_id;
        branch->info.stable_head_cl_id = cl.id;
        written = kez_branch_save(*branch, kez_project_get_branch_path_talloc(project, branch->data.id)) && written;
    }
    // A failed save used to leave the change in memory only, answered as a success that the next start undid.
    if (!transaction.end(written)) {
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
        const uint32_t head = branch ? branch->info.stable_head_cl_id : 0;
        log_request(&connection, Kez_Log_Level::INFO,
                    "%1:%2 got automatically marked as stable. Latest stable for %1:%3 is changelist %4", project_name,
                    shelf_text, Escaped{branch ? std::string_view(branch->data.name) : std::string_view()},
                    kez_cl_id_tprint(head));
    }
    outcome.changed_project = &project;
    outcome.changed_cl_id = cl.id;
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

    entry.stable_state = new_state;
    Kez_Branch *branch = kez_project_get_branch(project, entry.branch_id);
    assert_and_break(branch, "Committed changelist % names branch %, which does not exist", cl_text, entry.branch_id);
    const uint32_t old_head = branch ? branch->info.stable_head_cl_id : 0;
    // One transaction: a stop between branch_info and cl.db used to leave the stable head and the entries disagreeing.
    Journal_Scope transaction(context.journal, JOURNAL_TRANSACTION_SET_STABLE_STATE);
    bool written = true;
    if (branch) {
        branch->info.stable_head_cl_id = moved_stable_head(project, entry, old_state, old_head, false);
        if (branch->info.stable_head_cl_id != old_head) {
            written =
                kez_branch_save(*branch, kez_project_get_branch_path_talloc(project, branch->data.id)) && written;
        }
    }
    written = kez_project_save_cl_db(project) && written;
    if (!transaction.end(written)) {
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
    if (new_state == Kez_Stable_State::STABLE) {
        Kez_Hook_Payload event =
            hook_payload(Kez_Hook_Type::STABLE, project, entry, {entry.cl_id, 0}, connection.user_id);
        event.stable.set_manually = true;
        outcome.hooks.push_back(event);
    }
    response.edit_time = entry.edit_time;
    response.stable_state = entry.stable_state;
    return outcome;
}

Kez_Command_Error kez_server_set_build_flag(Kez_Server &server, Kez_Project_Db &project_db,
                                            Kez_Connection &connection, Kez_Build_Flag_Change_Request &request) {
    const Kez_Cl_Flag_Change_Outcome outcome = kez_server_apply_build_flag_change(project_db, connection, request);
    announce(server, connection, outcome);
    return outcome.error;
}

Kez_Command_Error kez_server_set_cl_stable_state(Kez_Server &server, Kez_Project_Db &project_db,
                                                 Kez_Connection &connection,
                                                 const Kez_Stable_State_Change_Request &request,
                                                 Kez_Stable_State_Change_Response &response) {
    const Kez_Cl_Flag_Change_Outcome outcome =
        kez_server_apply_stable_state_change(project_db, connection, request, response);
    announce(server, connection, outcome);
    return outcome.error;
}

Kez_Notification kez_committed_cl_changed_notification(const Kez_Project &project, const Kez_Changelist_Entry &entry,
                                                       const Kez_Connection &changed_by) {
    Kez_Notification notification;
    notification.type = Kez_Notification_Type::COMMITTED_CL_CHANGED;
    Kez_Notification_Committed_Cl_Changed &body = notification.data.committed_cl_changed;
    body.project_id = project.data.id;
    body.cl_id = entry.cl_id;
    body.edit_time = entry.edit_time;
    body.user_id = changed_by.user_id;
    body.stable_state = entry.stable_state;
    return notification;
}

// ---- the client's copy --------------------------------------------------------------------------------------------

uint32_t kez_stable_head_after_change(const Kez_Project &project, const Kez_Changelist_Entry &entry,
                                      Kez_Stable_State old_state, uint32_t head) {
    return moved_stable_head(project, entry, old_state, head, true);
}

void kez_client_set_cl_stable_state(Kez_Client &client, Kez_Project &project, Kez_Branch &branch,
                                    Kez_Changelist_Entry &entry, Kez_Stable_State stable_state, uint32_t by_user_id) {
    const Kez_Stable_State old_state = entry.stable_state;
    if (stable_state == old_state) return;
    entry.stable_state = stable_state;
    const uint32_t old_head = branch.info.stable_head_cl_id;
    branch.info.stable_head_cl_id = moved_stable_head(project, entry, old_state, old_head, true);
    if (branch.info.stable_head_cl_id != old_head)
        kez_branch_save(branch, kez_project_get_branch_path_talloc(project, branch.data.id));

    const uint32_t head = branch.info.stable_head_cl_id;
    std::string head_text;
    if (head == 0) head_text = "no stable head changelist";
    else if (head == entry.cl_id) head_text = "current stable head changelist";
    else head_text = tprint("stable head changelist %", kez_cl_id_tprint(head));
    const Escaped project_name{project.data.name};
    const Escaped branch_name{branch.data.name};
    if (by_user_id != 0 && by_user_id != client.connection.user_id) {
        kez_log(Kez_Log_Level::INFO, "%:% changelist % stability changed from % to % by % (%)", project_name,
                branch_name, kez_cl_id_tprint(entry.cl_id), kez_stable_state_tprint(old_state),
                kez_stable_state_tprint(stable_state), kez_user_db_get_username(client.user_db, by_user_id),
                head_text);
    } else {
        kez_log(Kez_Log_Level::INFO, "%:% changelist % stability changed from % to % (%)", project_name, branch_name,
                kez_cl_id_tprint(entry.cl_id), kez_stable_state_tprint(old_state),
                kez_stable_state_tprint(stable_state), head_text);
    }
    kez_project_save_cl_db(project);
}

void kez_client_set_build_flag(Kez_Client &client, Kez_Build_Flag_Change_Request &request) {
    const Build_Flag_Target target = find_build_flag_target(client.project_db, request, nullptr);
    if (target.error != Error::NONE) return;
    const Escaped flag_name{kez_build_flag_name(*target.flag)};
    const Escaped project_name{target.project->data.name};
    const std::string shelf_text = kez_shelf_id_tprint(request.shelf_id);
    if (kez_cl_revision_set_build_flag(*target.revision, request.build_flag, request.ignore_flag_data)) {
        kez_log(Kez_Log_Level::INFO, "Changed build flag % for %:%", flag_name, project_name, shelf_text);
    } else {
        kez_log(Kez_Log_Level::INFO, "Ignoring change to build flag % for %:%, no logically difference", flag_name,
                project_name, shelf_text);
    }
}
