// The `convert` overloads from the data-version-7 and -8 records to the current ones (layouts in Kez_Dv_Upgrade.h).
//
// Strings and arrays that keep their layout are moved into the new record; only arrays whose elements change layout
// (a revision's `changes`, an index's `cl_entries`) are built anew, with exactly one element per older element.
#include "Kez_Dv_Upgrade.h"

#include <utility>

// Rebuilds records of older layouts member by member, with the overload chosen by the older
// record's type. Larger records lean on the converters of their parts: a changelist converts its
// committed revision, which converts its changes, and an admin action picks one variant by its
// type and converts that. Members the older layout lacks get an explicit zero or UNKNOWN, or keep
// their default. Nothing here reads files or keeps state, and records that should disappear are
// only marked, so the caller has to check `keep` before using the value.
Kez_User_Role convert(Kez_User_Role__dv8 role) {
    switch (role) {
    // Roles are matched by name because the numbers moved: a plain cast would turn an old ADMIN
    // (2) into the current NORMAL.
    case Kez_User_Role__dv8::NORMAL: return Kez_User_Role::NORMAL;
    case Kez_User_Role__dv8::MANAGER: return Kez_User_Role::MANAGER;
    case Kez_User_Role__dv8::ADMIN: return Kez_User_Role::ADMIN;
    case Kez_User_Role__dv8::INACTIVE: return Kez_User_Role::INACTIVE;
    }
    // A number the older numbering never had grants nothing.
    return Kez_User_Role::INACTIVE;
}

// Both strings are moved out, so the older record's `email` and `username` must not be relied on
// afterwards.
Kez_User_Data convert(Kez_User_Data__dv8 &&user) {
    Kez_User_Data result;
    result.id = user.id;
    result.role = convert(user.role);
    result.email = std::move(user.email);
    result.username = std::move(user.username);
    result.permissions = user.permissions;
    return result;
}

Kez_Project_Data convert(Kez_Project_Data__dv8 &&project) {
    Kez_Project_Data result;
    result.id = project.id;
    // The older record already uses the current state enumeration, so no mapping is needed, unlike
    // a user's role.
    result.state = project.state;
    result.name = std::move(project.name);
    result.permissions = project.permissions;
    return result;
}

Kez_Whitelist_Entry convert(Kez_Whitelist_Entry__dv8 &&entry) {
    Kez_Whitelist_Entry result;
    result.ip = std::move(entry.ip);
    return result;
}

Kez_Dv_Converted<Kez_Blacklist_Entry> convert(Kez_Blacklist_Entry__dv8 &&entry) {
    Kez_Dv_Converted<Kez_Blacklist_Entry> result;
    switch (entry.reason) {
    case Kez_Blacklist_Reason__dv8::DEPRECATED_SSL_CONNECTION_FAILED:
        // Blocks of the retired TLS check: no longer a reason to keep anyone out.
        result.keep = false;
        // Returns before the ip and expiry are carried over, so the value holds nothing usable.
        return result;
    case Kez_Blacklist_Reason__dv8::MESSAGE_TYPE_INVALID:
        result.value.reason = Kez_Blacklist_Reason::MESSAGE_TYPE_INVALID;
        break;
    case Kez_Blacklist_Reason__dv8::MESSAGE_SIZE_INVALID:
        result.value.reason = Kez_Blacklist_Reason::MESSAGE_SIZE_INVALID;
        break;
    case Kez_Blacklist_Reason__dv8::LOGIN_FAILED:
        result.value.reason = Kez_Blacklist_Reason::LOGIN_FAILED;
        break;
    case Kez_Blacklist_Reason__dv8::MANUALLY_ADDED:
    // A reason outside the older enumeration, such as 9, keeps its block and counts as manually
    // added, so an unknown number does not lift a block.
    default:
        result.value.reason = Kez_Blacklist_Reason::MANUALLY_ADDED;
        break;
    }
    result.value.ip = std::move(entry.ip);
    result.value.time_expires = entry.time_expires;
    return result;
}

// Copied by name rather than as one block, because the current record also has
// `stable_head_cl_id`, which the older 8 bytes do not contain.
Kez_Branch_Info convert(Kez_Branch_Info__dv8 info) {
    Kez_Branch_Info result;
    result.head_cl_id = info.head_cl_id;
    result.stable_head_cl_id = 0;
    result.merged_to_cl_id = info.merged_to_cl_id;
    return result;
}

Kez_Asset_Change convert(Kez_Asset_Change__dv7 &&change) {
    Kez_Asset_Change result;
    result.asset_id = change.asset_id;
    result.type = change.type;
    // The data-version-7 layout has no content type to carry over; this is the only difference
    // from the data-version-8 overload.
    result.content = Kez_Content_Type::UNKNOWN;
    result.size = change.size;
    result.checksum = change.checksum;
    result.merges = std::move(change.merges);
    return result;
}

Kez_Asset_Change convert(Kez_Asset_Change__dv8 &&change) {
    Kez_Asset_Change result;
    result.asset_id = change.asset_id;
    result.type = change.type;
    result.content = change.content;
    result.size = change.size;
    result.checksum = change.checksum;
    result.merges = std::move(change.merges);
    return result;
}

namespace {

// The two older revision layouts differ only in their change type.
template <class Old_Revision>
Kez_Changelist_Revision convert_revision(Old_Revision &&revision) {
    // `Old_Revision &&` is a forwarding reference, so an lvalue would be accepted too and would
    // still have its comment and arrays moved out. Callers should pass only a revision they are
    // done with.
    Kez_Changelist_Revision result;
    result.revision = revision.revision;
    result.owner = revision.owner;
    result.comment = std::move(revision.comment);
    result.shelve_time = revision.shelve_time;
    result.renames = std::move(revision.renames);
    result.changes.reserve(revision.changes.size());
    // The element type selects the data-version-7 or -8 overload. Order is kept, so change i of
    // the older revision becomes change i of the new one.
    for (auto &change : revision.changes) result.changes.push_back(convert(std::move(change)));
    result.merges = std::move(revision.merges);
    return result;
}

// Serves both older changelist layouts, which differ only in the type of `committed_revision`. The
// revision overloads it calls are defined further down but declared in the header, so they are
// visible here.
template <class Old_Changelist>
Kez_Changelist convert_changelist(Old_Changelist &&changelist) {
    Kez_Changelist result;
    result.id = changelist.id;
    result.branch_id = changelist.branch_id;
    result.linked_id = changelist.linked_id;
    result.owner = changelist.owner;
    result.state = changelist.state;
    result.num_revisions = changelist.num_revisions;
    // Moving hands the revision's strings and arrays on without copying them; only its `changes`
    // array is allocated anew.
    result.committed_revision = convert(std::move(changelist.committed_revision));
    result.commit_time = changelist.commit_time;
    result.edit_user_id = 0;
    return result;
}

} // namespace

// The public overloads name the exact older types and forward to the file-local template, so a new
// layout needs its own overload here and in the header.
Kez_Changelist_Revision convert(Kez_Changelist_Revision__dv7 &&revision) {
    return convert_revision(std::move(revision));
}

Kez_Changelist_Revision convert(Kez_Changelist_Revision__dv8 &&revision) {
    return convert_revision(std::move(revision));
}

Kez_Changelist convert(Kez_Changelist__dv7 &&changelist) { return convert_changelist(std::move(changelist)); }

Kez_Changelist convert(Kez_Changelist__dv8 &&changelist) { return convert_changelist(std::move(changelist)); }

Kez_Changelist_Entry convert(Kez_Changelist_Entry__dv8 entry) {
    Kez_Changelist_Entry result;
    result.cl_id = entry.cl_id;
    result.branch_id = entry.branch_id;
    result.owner_id = entry.owner_id;
    // The older entry has no counterpart for the stable state or the edit time, so both are set to
    // neutral values; the seven ids pass unchanged.
    result.stable_state = Kez_Stable_State::UNKNOWN;
    result.edit_time = Timestamp128{};
    result.prev_committed_cl_id = entry.prev_committed_cl_id;
    result.commit_id = entry.commit_id;
    result.project_prev_committed_cl_id = entry.project_prev_committed_cl_id;
    result.project_commit_id = entry.project_commit_id;
    return result;
}

// The two ids are overwritten while entries are appended, so converting twice into the same `db`
// would leave the entries in it twice.
void convert(Kez_Changelist_Db__dv8 &&old_db, Kez_Changelist_Db &db) {
    db.head_cl_id = old_db.head_cl_id;
    db.last_synced_cl_id = old_db.last_synced_cl_id;
    // `reserve` takes a total capacity, not an increment: with 2 entries present and 3 older ones,
    // it asks for 5.
    db.cl_entries.reserve(db.cl_entries.size() + old_db.cl_entries.size());
    for (const Kez_Changelist_Entry__dv8 &entry : old_db.cl_entries) db.cl_entries.push_back(convert(entry));
}

// Copies only the variant that `type` selects; the others keep their defaults. A new action type
// needs its own case, or its data would be lost through the default branch.
Kez_Dv_Converted<Kez_Admin_Action> convert(Kez_Admin_Action__dv8 &&action) {
    Kez_Dv_Converted<Kez_Admin_Action> result;
    Kez_Admin_Action &out = result.value;
    out.time = action.time;
    out.user_id = action.user_id;
    out.type = action.type;
    Kez_Admin_Action_Data__dv8 &in = action.data;
    switch (action.type) {
    // User and project variants go through their own converters because their layouts changed; a
    // user's role is renumbered on the way.
    case Kez_Admin_Action_Type::USER_ADD: out.data.user_add = convert(std::move(in.user_add)); break;
    case Kez_Admin_Action_Type::USER_EDIT: out.data.user_edit = convert(std::move(in.user_edit)); break;
    case Kez_Admin_Action_Type::USER_RESET_PASSWORD: out.data.user_reset_password = in.user_reset_password; break;
    case Kez_Admin_Action_Type::PROJECT_ADD: out.data.project_add = convert(std::move(in.project_add)); break;
    case Kez_Admin_Action_Type::PROJECT_EDIT: out.data.project_edit = convert(std::move(in.project_edit)); break;
    // Branch, tag and whitelist variants already have the current type inside the older union, so
    // they are moved over as they are.
    case Kez_Admin_Action_Type::BRANCH_ADD: out.data.branch_add = std::move(in.branch_add); break;
    case Kez_Admin_Action_Type::BRANCH_EDIT: out.data.branch_edit = std::move(in.branch_edit); break;
    case Kez_Admin_Action_Type::TAG_ADD: out.data.tag_add = std::move(in.tag_add); break;
    case Kez_Admin_Action_Type::TAG_REMOVE: out.data.tag_remove = std::move(in.tag_remove); break;
    case Kez_Admin_Action_Type::CL_EDITED: out.data.cl_edited = in.cl_edited; break;
    case Kez_Admin_Action_Type::WHITELIST_ADD: out.data.whitelist_add = std::move(in.whitelist_add); break;
    case Kez_Admin_Action_Type::WHITELIST_REMOVE: out.data.whitelist_remove = std::move(in.whitelist_remove); break;
    case Kez_Admin_Action_Type::BLACKLIST_ADD:
        // Only blocks set by an administrator outlive the upgrade; automatic ones were tied to old reasons.
        if (in.blacklist_add.reason != Kez_Blacklist_Reason__dv8::MANUALLY_ADDED) {
            // Time, user and type are already filled in at this point, so `keep` alone tells the
            // caller to leave the action out.
            result.keep = false;
            break;
        }
        // Expiry and reason are not carried over; the reason was only needed for the check above.
        out.data.blacklist_add.ip = std::move(in.blacklist_add.ip);
        break;
    case Kez_Admin_Action_Type::BLACKLIST_REMOVE: out.data.blacklist_remove = std::move(in.blacklist_remove); break;
    // An unknown type still keeps its time, user and type number, and `keep` stays true, so the
    // action remains in the log without data.
    default: break;
    }
    return result;
}
