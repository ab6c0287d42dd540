// One filled record of every request, response, notification and hub record type: the round-trip table of the
// protocol tests, the lines of the protocol_records_print tool and the seed corpus of
// fuzz/protocol/protocol_records_fuzz.cpp.
//
// Every fixture gives its body distinct, non-default values (lists with one or two elements), so that a member
// written in the wrong place or width shows in its bytes and in its printed line. Working members (those that never
// travel) keep their defaults, so that a decoded record prints exactly as its fixture.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Kez_Command.h"
#include "Kez_IPC.h"
#include "Kez_Notification.h"

using Protocol_Record =
    std::variant<Kez_Command_Request, Kez_Command_Response, Kez_Notification, Kez_IPC_Request, Kez_IPC_Response>;

// The label has two parts: the kind's words as in PROTOCOL_RECORD_KINDS, then the name of the enum
// entry. The kind itself is not stored apart from that. It is the active alternative of the
// variant, which the protocol_* helpers below visit.
struct Protocol_Fixture {
    std::string name;  // "request LOGIN_START", "notification HEARTBEAT", "hub response STATS", ...
    Protocol_Record record;
};

// The record kinds in the order of Protocol_Record; a fuzz input's first byte selects one.
inline constexpr const char *PROTOCOL_RECORD_KINDS[] = {"request", "response", "notification", "hub request",
                                                        "hub response"};

namespace protocol_fixture_detail {

// The nested request entry gets owner + 1, so the two ids in one lock differ and a swap of them
// shows: lock(21, 3) carries 3 and 4, and lock(21, 0) carries 0 and 1.
inline Kez_Lock lock(uint32_t asset_id, uint32_t owner) {
    return {asset_id, owner, {{owner + 1, Kez_Lock_Request_Type::MANUAL}}};
}

// Only the id varies. Two flags in one list, such as build_flag(1) and build_flag(2), therefore
// share their text and state and are told apart by the id alone.
inline Kez_Build_Flag_Entry build_flag(uint8_t id) { return {"flag data", id, Kez_Build_Flag_State::OK}; }

// A revision with all its lists filled. `number` reaches just two members, the revision number and
// the shelve time: revision(1) gets {1001, 2} and revision(2) gets {1002, 2}. Everything else is
// the same in both, so these two values show whether a list of revisions kept its order.
inline Kez_Changelist_Revision revision(uint32_t number) {
    Kez_Changelist_Revision r;
    r.revision = number;
    r.owner = 3;
    r.comment = "revision comment";
    r.shelve_time = {1000 + number, 2};
    r.renames = {{21, "Renamed.txt"}};
    // The change ends in a list of its own, so a revision carries a list inside a list element.
    // The id 21 is the one the rename above uses, so both entries refer to the same asset. The
    // SHELVE request reuses this list.
    r.changes = {{21, Kez_Asset_Change_Type::MOD, Kez_Content_Type::TEXT, 1234, 0xABCDEF, {{7, Kez_Merge_Type::FULL}}}};
    r.merges = {{6, Kez_Merge_Type::CHERRY_PICK}};
    r.build_flags = {build_flag(1)};
    return r;
}

// Used by both the SERVER_CONFIG request and its response, so a value changed here changes the
// bytes and printed lines of two fixtures.
inline Kez_Server_Config server_config() {
    Kez_Server_Config c;
    c.uid = 77;
    c.version = {1, 1, 3, 0};
    c.port = "9000";
    c.check_integrity = Kez_Check_Integrity_Condition::NEVER;
    c.log_level = Kez_Log_Level::WARN;
    c.use_ipv6 = true;
    // The shift is done in int before it is converted to the member's type. 1 << 30 is
    // 1,073,741,824 and still fits a 32-bit int; a value from 1 << 31 upwards needs a 64-bit
    // literal.
    c.storage_limit_bytes = 1 << 30;
    c.storage_warning_free_bytes = 1 << 20;
    c.hooks = {{Kez_Hook_Type::COMMIT, "branch=main", "notify.sh", "/srv", false}};
    return c;
}

// Picks what to fill from r.type, so the caller must set the type first. Each case writes the data
// member that belongs to its type. LOGOUT and DOWNLOAD_ASSETS write nothing and leave the data as
// constructed. There is no default case: a command type added to the enum but not here would still
// get a fixture, but with unfilled data.
inline void fill(Kez_Command_Request &r) {
    Kez_Command_Request_Data &d = r.data;
    switch (r.type) {
    // Braced values like these go to the members in declaration order. A member inserted in the
    // middle of a struct shifts the values after it, and when the neighbouring types agree it
    // still compiles, so check these lists whenever a struct changes.
    case Kez_Command_Type::LOGIN_START: d.login_start = {"ann@example.com", 0x1234, {1, 1, 3, 0}}; break;
    case Kez_Command_Type::LOGIN:
        d.login = {9, {1, 2, 3, 4}, {1, 2, 30}, Kez_Login_Hash_Type::PASSWORD};
        break;
    case Kez_Command_Type::LOGOUT: break;
    case Kez_Command_Type::SHUTDOWN: d.shutdown = {true, true}; break;
    case Kez_Command_Type::SERVER_CONFIG:
        d.server_config.is_reading = true;
        d.server_config.config = server_config();
        break;
    case Kez_Command_Type::MAINTENANCE:
        d.maintenance.purge_types = {Kez_Purge::Type::LOG, Kez_Purge::Type::TEMP};
        d.maintenance.age_in_seconds = 86400;
        d.maintenance.backup = true;
        break;
    case Kez_Command_Type::CHECK_INTEGRITY: d.check_integrity = {1, 40, 500}; break;
    case Kez_Command_Type::ADMIN_LOG_SYNC:
        d.admin_log_sync.client_actions_count = 12;
        break;
    case Kez_Command_Type::FIREWALL_EDIT: d.firewall_edit = {"10.0.0.7", true, true}; break;
    case Kez_Command_Type::FIREWALL_GET: d.firewall_get.unused = 5; break;
    case Kez_Command_Type::BOT_TOKEN_GET: d.bot_token_get.generate = true; break;
    case Kez_Command_Type::SERVER_STATS: d.server_stats.print = true; break;
    case Kez_Command_Type::USER_ADD: d.user_add.user_data = {0, Kez_User_Role::MANAGER, "bo@example.com", "Bo", 3}; break;
    case Kez_Command_Type::USER_EDIT: d.user_edit.user_data = {4, Kez_User_Role::GUEST, "cy@example.com", "Cy", 1}; break;
    case Kez_Command_Type::USER_RESET_PASSWORD: d.user_reset_password.user_ids = {4, 5}; break;
    case Kez_Command_Type::PROJECT_ADD:
        // The nested braces are one list element inside its list. The edit fixture below passes an
        // empty list in the same place, so both a filled and an empty list are covered.
        d.project_add.project = {0, Kez_Project_State::ACTIVE, "Game", 7, {{"Build", "icon", 1, true, false}}};
        break;
    case Kez_Command_Type::PROJECT_EDIT:
        d.project_edit.project = {2, Kez_Project_State::INACTIVE, "Tools", 0, {}};
        break;
    case Kez_Command_Type::PROJECT_SYNC:
        // The struct is cleared first and then filled by name, so members not named here hold
        // their defaults whatever was there before.
        d.project_sync = {};
        d.project_sync.project_id = 1;
        d.project_sync.last_asset_id = 30;
        d.project_sync.last_cl_id = 40;
        d.project_sync.head_cl_id = 39;
        break;
    case Kez_Command_Type::BRANCH_ADD: d.branch_add = {1, "feature", 39, Kez_Branch_State::INACTIVE, false}; break;
    case Kez_Command_Type::BRANCH_EDIT:
        d.branch_edit = {1, {2, 3, "release", 0, 10, Kez_Branch_State::INACTIVE, 0xFF00FF}};
        break;
    case Kez_Command_Type::TAG_ADD: d.tag_add = {1, 39, "v1.0", true}; break;
    case Kez_Command_Type::TAG_REMOVE: d.tag_remove = {1, "v0.9"}; break;
    case Kez_Command_Type::STABLE_STATE_CHANGE: d.stable_state_change = {1, 39, Kez_Stable_State::STABLE}; break;
    case Kez_Command_Type::BUILD_FLAG_CHANGE: d.build_flag_change = {1, {39, 2}, build_flag(3), true}; break;
    case Kez_Command_Type::SYNC_COMMITTED_CL:
        d.sync_committed_cl.project_id = 1;
        d.sync_committed_cl.cl_id = 39;
        d.sync_committed_cl.edit_time = {55, 1};
        break;
    case Kez_Command_Type::QUERY_CLS: d.query_cls = {1, {{{5, 1}, 38}, {{6, 1}, 39}}}; break;
    case Kez_Command_Type::SHELVE_SYNC:
        d.shelve_sync.project_id = 1;
        d.shelve_sync.cl_id = 41;
        d.shelve_sync.synced_revision = 2;
        d.shelve_sync.uid = 0xFEED;
        break;
    case Kez_Command_Type::GET_BEGIN: d.get_begin = {1, 2, {39, 0}, 3}; break;
    case Kez_Command_Type::GET_UPDATE: d.get_update = {{11, 12}, {{39, 1, 21}}}; break;
    case Kez_Command_Type::SHELVE_BEGIN:
        d.shelve_begin = {0xBEEF, 1, 2, 0, 17, true, "a shelve", 1, 2, 1};
        break;
    case Kez_Command_Type::SHELVE_RENAMES: d.shelve_renames = {0xBEEF, {"Art/", "Art/hero.png"}, {{21, "Hero.png"}}}; break;
    case Kez_Command_Type::SHELVE_REVERTS: d.shelve_reverts = {0xBEEF, {3, 4, 9}}; break;
    // Takes just the change list out of a temporary revision, so the request holds the same single
    // change of asset 21 as the revisions in the responses; the revision's number and time play no
    // part.
    case Kez_Command_Type::SHELVE: d.shelve = {0xBEEF, revision(1).changes}; break;
    case Kez_Command_Type::SHELVE_END: d.shelve_end.shelve_id = 0xBEEF; break;
    case Kez_Command_Type::SHELVE_ABORT: d.shelve_abort.shelve_id = 0xBEEF; break;
    case Kez_Command_Type::SHELF_REMOVE: d.shelf_remove = {0xCAFE, 1, 41, 2, {21, 22}}; break;
    case Kez_Command_Type::COMMIT: d.commit = {1, 2, 41, 2, 6, {99, 1}, false}; break;
    // The second numbers of the two pairs add up to the length of the payload: 3 + 2 = 5 bytes.
    // Keep them in step when the payload changes, so that the record stays consistent in itself.
    case Kez_Command_Type::UPLOAD_ASSET: d.upload_asset = {0xBEEF, {{1, 3}, {2, 2}}, {'a', 'b', 'c', 'd', 'e'}}; break;
    case Kez_Command_Type::DOWNLOAD_ASSETS: break;
    case Kez_Command_Type::LOCK_ASSETS:
        d.lock_assets = {1, 2, {21, 22}, 3, Kez_Lock_Request_Type::GIVE, 0, 0, 0};
        break;
    case Kez_Command_Type::UNLOCK_ASSETS: d.unlock_assets = {1, 2, {21}, true, 0}; break;
    case Kez_Command_Type::ASK_LOCK: d.ask_lock = {1, 2, 21}; break;
    case Kez_Command_Type::GIVE_LOCK: d.give_lock = {1, 1, 9, 3, true}; break;
    case Kez_Command_Type::HOOK_FORCE_TRIGGER: d.hook_force_trigger = {1, 39, 2}; break;
    }
}

// The counterpart of the request overload, with the same need for r.type to be set beforehand.
// Types whose case only breaks, such as USER_EDIT or SHELVE_ABORT, leave the data as constructed.
// r.error is not looked at, so a response that carries an error gets its data filled as well.
inline void fill(Kez_Command_Response &r) {
    Kez_Command_Response_Data &d = r.data;
    switch (r.type) {
    case Kez_Command_Type::LOGIN_START:
        d.login_start = {4, 0x5E5, {1, 1, 3, 0}, 6, {1, 1, 0, 1}, {}, Kez_Login_Type::PASSWORD_WITH_CONFIRMATION};
        break;
    case Kez_Command_Type::LOGIN: d.login = {{5, 6, 7, 8}, {123, 4}}; break;
    case Kez_Command_Type::LOGOUT:
    case Kez_Command_Type::SHUTDOWN: break;
    case Kez_Command_Type::SERVER_CONFIG: d.server_config.config = server_config(); break;
    case Kez_Command_Type::MAINTENANCE:
        d.maintenance = {{{1, 2, 0, 300, 250, 86400, Kez_Purge::Type::LOG}}, 4096, true};
        break;
    case Kez_Command_Type::CHECK_INTEGRITY:
        d.check_integrity = {3, {{38, 0, Kez_Changelist_Integrity::PASSED}, {39, 21, Kez_Changelist_Integrity::FAILED}}, true};
        break;
    case Kez_Command_Type::ADMIN_LOG_SYNC: {
        Kez_Admin_Action action;
        action.time = {77, 1};
        action.user_id = 3;
        // The action has a type and data of its own, a second choice nested in the response. The
        // two must agree: TAG_ADD goes with the tag_add member filled on the next line.
        action.type = Kez_Admin_Action_Type::TAG_ADD;
        action.data.tag_add = {1, "v1.0", 39, 12};
        d.admin_log_sync.server_actions_count = 13;
        d.admin_log_sync.actions.push_back(action);
        break;
    }
    case Kez_Command_Type::FIREWALL_EDIT: break;
    case Kez_Command_Type::FIREWALL_GET:
        // Three lists with one entry each, followed by a flag. In each, the outer braces are the
        // list and the inner ones its entry. The three addresses differ in their last digit, so
        // entries that end up in the wrong list can be recognised.
        d.firewall_get = {{{"10.0.0.1"}},
                          {{"10.0.0.2", {9, 1}, Kez_Blacklist_Reason::LOGIN_FAILED}},
                          {{"10.0.0.3", {8, 1}, 2}},
                          true};
        break;
    case Kez_Command_Type::BOT_TOKEN_GET: d.bot_token_get.bot_token = 0x0B07; break;
    // The braces around this case are required: without them the jump to a later case label would
    // pass the initialisation of the reference `s`, which C++ rejects. The PROJECT_SYNC case needs
    // them for the same reason.
    case Kez_Command_Type::SERVER_STATS: {
        Kez_Server_Stats &s = d.server_stats.stats;
        s.startup_time = {1, 1};
        s.process_id = 4242;
        s.connections_current = 2;
        s.storage_total_bytes = 1 << 20;
        s.storage_stats.metadata_bytes = 10;
        s.storage_stats.project_stats = {{1, 2, 3, 4}};
        break;
    }
    case Kez_Command_Type::USER_ADD: d.user_add.user_id = 5; break;
    case Kez_Command_Type::USER_EDIT: break;
    case Kez_Command_Type::USER_RESET_PASSWORD: d.user_reset_password.failed_user_ids = {5}; break;
    case Kez_Command_Type::PROJECT_ADD: d.project_add = {2, 8}; break;
    case Kez_Command_Type::PROJECT_EDIT: break;
    case Kez_Command_Type::PROJECT_SYNC: {
        Kez_Project_Sync_Response &p = d.project_sync;
        p.branch_db_version = 3;
        p.last_asset_id = 22;
        p.last_cl_id = 41;
        p.head_cl_id = 39;
        p.asset_paths = {{21, 0, "hero.png"}, {22, 0, "Art/"}};
        p.cl_entries = {{39, 2, 3, Kez_Stable_State::STABLE, {5, 1}, 38, 7, 38, 9}};
        // This changelist repeats the ids of the cl_entries row above (39, 2, 3) and of
        // head_cl_id, so the response describes one commit throughout. It holds a complete
        // revision, which makes this one of the most deeply nested fixtures: response, changelist,
        // revision, change, merge entry.
        Kez_Changelist cl;
        cl.id = 39;
        cl.branch_id = 2;
        cl.owner = 3;
        cl.state = Kez_Changelist_State::COMMITTED;
        cl.num_revisions = 1;
        cl.committed_revision = revision(1);
        cl.commit_time = {6, 1};
        // The changelist is moved into the list, so `cl` must not be read after this line.
        p.cls.push_back(std::move(cl));
        p.client_branch_stable_cl_id = 38;
        p.finished = true;
        p.server_storage_bytes = 100;
        p.server_storage_limit_bytes = 200;
        p.server_storage_free_bytes = 300;
        p.server_storage_warning_free_bytes = 50;
        break;
    }
    case Kez_Command_Type::BRANCH_ADD: d.branch_add.branch_id = 3; break;
    case Kez_Command_Type::BRANCH_EDIT: break;
    case Kez_Command_Type::TAG_ADD: d.tag_add = {39, 12}; break;
    case Kez_Command_Type::TAG_REMOVE: d.tag_remove.cl_id_lost_tag = 12; break;
    case Kez_Command_Type::STABLE_STATE_CHANGE: d.stable_state_change = {{5, 1}, Kez_Stable_State::UNSTABLE}; break;
    case Kez_Command_Type::BUILD_FLAG_CHANGE: break;
    case Kez_Command_Type::SYNC_COMMITTED_CL:
        d.sync_committed_cl = {{5, 1}, "edited comment", {build_flag(1), build_flag(2)}, 3, Kez_Stable_State::STABLE, true,
                               false};
        break;
    case Kez_Command_Type::QUERY_CLS: d.query_cls.entries = {{38, Kez_Stable_State::STABLE, true}}; break;
    case Kez_Command_Type::SHELVE_SYNC:
        // Two revisions that differ in number and shelve time (1001 and 1002), so a decoder that
        // swaps or repeats list elements gives a visibly different record.
        d.shelve_sync = {2, 38, 0, 3, Kez_Changelist_State::SHELVED, 2, {}, {revision(1), revision(2)}, true};
        break;
    case Kez_Command_Type::GET_BEGIN: break;
    case Kez_Command_Type::GET_UPDATE: d.get_update.transfer_sizes = {100, 2000}; break;
    case Kez_Command_Type::SHELVE_BEGIN: d.shelve_begin = {41, 2, 39, 3, Kez_Changelist_State::CREATED, 1}; break;
    case Kez_Command_Type::SHELVE_RENAMES: d.shelve_renames.new_asset_ids = {23, 24}; break;
    case Kez_Command_Type::SHELVE_REVERTS: break;
    case Kez_Command_Type::SHELVE: d.shelve.required_transfers = {{21, 2, 1}}; break;
    case Kez_Command_Type::SHELVE_END: d.shelve_end = {41, 2, {88, 1}}; break;
    case Kez_Command_Type::SHELVE_ABORT: break;
    case Kez_Command_Type::SHELF_REMOVE: d.shelf_remove.cl_revision = 2; break;
    case Kez_Command_Type::COMMIT: d.commit.cl_id = 42; break;
    case Kez_Command_Type::UPLOAD_ASSET: d.upload_asset.failed_transfer_id = -1; break;
    // As in the upload request, the two sizes in the second list match the payload: 3 + 2 = 5
    // bytes.
    case Kez_Command_Type::DOWNLOAD_ASSETS: d.download_assets = {{1, 2}, {3, 2}, {'x', 'y', 'z', '1', '2'}}; break;
    case Kez_Command_Type::LOCK_ASSETS: d.lock_assets.locks = {lock(21, 3), lock(22, 3)}; break;
    case Kez_Command_Type::UNLOCK_ASSETS: d.unlock_assets.locks = {lock(21, 0)}; break;
    case Kez_Command_Type::ASK_LOCK: d.ask_lock = {Kez_Ask_Lock_Result::OWNER_OFFLINE, 3}; break;
    case Kez_Command_Type::GIVE_LOCK: d.give_lock.lock = lock(21, 4); break;
    case Kez_Command_Type::HOOK_FORCE_TRIGGER: d.hook_force_trigger.success = true; break;
    }
}

// Works like the command overloads: n.type must be set before the call and selects the one data
// member that is filled.
inline void fill(Kez_Notification &n) {
    Kez_Notification_Data &d = n.data;
    switch (n.type) {
    case Kez_Notification_Type::SHUTTING_DOWN: d.shutting_down = {3, true, false}; break;
    case Kez_Notification_Type::ADMIN_LOG_CHANGED: d.admin_log_changed.user_id = 3; break;
    case Kez_Notification_Type::CL_SHELVED: d.cl_shelved = {1, 2, 17, 3}; break;
    case Kez_Notification_Type::CL_COMMITTED: d.cl_committed = {1, 2, 18, 3}; break;
    case Kez_Notification_Type::COMMITTED_CL_CHANGED:
        d.committed_cl_changed = {1, 39, {5, 1}, 3, Kez_Stable_State::STABLE};
        break;
    case Kez_Notification_Type::LOCK_CHANGES: d.lock_changes = {1, 2, true, {lock(21, 3)}, true}; break;
    case Kez_Notification_Type::LOCK_REQUEST: d.lock_request = {1, 2, 21, 4}; break;
    case Kez_Notification_Type::LOCK_RESPONSE: d.lock_response = {1, 2, 21, 3, true}; break;
    case Kez_Notification_Type::HEARTBEAT: d.heartbeat.is_debugging = true; break;
    case Kez_Notification_Type::CURRENT_CHANGELIST: d.current_changelist.full_cl_id = {1, 2, 39}; break;
    }
}

// One set of numbers for both data members of a hub response. The values are positional, so their
// order has to follow the declaration of Kez_IPC_Stats_Response.
inline Kez_IPC_Stats_Response ipc_stats() {
    return {{1, 2}, 4242, 1000, 2000, 3, 4, 2, 3, 1 << 20, 1 << 30, 555, 666};
}

} // namespace protocol_fixture_detail

// Every command type's request and response, every notification type and every hub request and response type, in
// table order.
inline std::vector<Protocol_Fixture> protocol_fixtures() {
    using namespace protocol_fixture_detail;
    std::vector<Protocol_Fixture> fixtures;
    // Walked twice, first for the requests and then for the responses, so both groups come out in
    // the same order. All requests precede all responses, whereas the hub records further down
    // alternate between request and response.
    const auto &command_types = dv::enum_entries<Kez_Command_Type>();
    // A single counter for all ids, raised before use, so the first request gets 101. With N
    // command types the requests take 101 to 100 + N and the responses 101 + N to 100 + 2N. A
    // command response therefore does not carry the id of the request of its type.
    uint64_t id = 100;
    for (const auto &entry : command_types) {
        Kez_Command_Request request;
        request.id = ++id;
        // The type has to be in place before fill() runs, because fill() switches on it. The same
        // order holds for the responses and notifications below.
        request.type = entry.value;
        request.auth_token = {0x3333, {11, 12, 13, 14}, {1000, 2}};
        fill(request);
        fixtures.push_back({"request " + std::string(entry.name), std::move(request)});
    }
    for (const auto &entry : command_types) {
        Kez_Command_Response response;
        response.request_id = ++id;
        response.type = entry.value;
        // LOGIN is the one response without an error, so the fixtures contain both a success and a
        // failure value. The rest carry an error and filled data together, a mix chosen for the
        // bytes it shows and not as a picture of a real reply.
        response.error = entry.value == Kez_Command_Type::LOGIN ? Kez_Command_Error::NONE
                                                                : Kez_Command_Error::TAG_EXISTING_NAME;
        fill(response);
        fixtures.push_back({"response " + std::string(entry.name), std::move(response)});
    }
    for (const auto &entry : dv::enum_entries<Kez_Notification_Type>()) {
        // Notifications are given no id here, so the counter stands still until the hub requests
        // continue it.
        Kez_Notification notification;
        notification.type = entry.value;
        fill(notification);
        fixtures.push_back({"notification " + std::string(entry.name), std::move(notification)});
    }
    for (const auto &entry : dv::enum_entries<Kez_IPC_Request_Type>()) {
        Kez_IPC_Request request;
        request.type = entry.value;
        request.id = ++id;
        // Set for every hub request type, not just the one it is named after, so no switch on the
        // type is needed here.
        request.data.set_storage_limit.storage_limit_bytes = 1 << 30;
        fixtures.push_back({"hub request " + std::string(entry.name), std::move(request)});
        Kez_IPC_Response response;
        response.type = entry.value;
        // Unlike the command fixtures, a hub response answers the request made just above it: it
        // reuses the current id without raising the counter.
        response.request_id = id;
        // Both data members get the same statistics whatever the type is, so the one that belongs
        // to the type is filled in either case.
        response.data.stats = ipc_stats();
        response.data.set_storage_limit = ipc_stats();
        fixtures.push_back({"hub response " + std::string(entry.name), std::move(response)});
    }
    return fixtures;
}

// A fresh record of the kind with index `kind` (taken modulo the number of kinds).
inline Protocol_Record protocol_record_of_kind(size_t kind) {
    // The case numbers must follow the order of the alternatives in Protocol_Record. Any number is
    // accepted: 7 % 5 is 2, a notification. The last kind is handled by default, so a sixth
    // alternative added to the variant without a case here would come back as a Kez_IPC_Response.
    switch (kind % std::variant_size_v<Protocol_Record>) {
    case 0: return Kez_Command_Request{};
    case 1: return Kez_Command_Response{};
    case 2: return Kez_Notification{};
    case 3: return Kez_IPC_Request{};
    default: return Kez_IPC_Response{};
    }
}

// A record's bytes, encoded as frames encode it: with the bounded writer, into the 65,536 bytes a frame holds at most.
template <class T>
std::vector<uint8_t> protocol_body(const T &record) {
    std::vector<uint8_t> bytes(65536);
    int64_t offset = 0;
    write_binary(std::span<uint8_t>(bytes), offset, record);
    // The writer has moved `offset` on from 0 by the bytes it wrote, so this cuts the zero-filled
    // buffer down to the record: with an offset of 17, the result has 17 bytes.
    bytes.resize(static_cast<size_t>(offset));
    return bytes;
}

// The operations every record kind offers, behind one name each.
inline std::vector<uint8_t> protocol_encode(const Protocol_Record &record) {
    // The generic lambda is compiled once for each alternative, so a kind added to the variant
    // needs a write_binary overload before this header builds again.
    return std::visit([](const auto &r) { return protocol_body(r); }, record);
}

// Asks for the size without encoding the record, which lets a test hold this figure against the
// length of what protocol_encode returns.
inline int64_t protocol_bytes_needed(const Protocol_Record &record) {
    return std::visit([](const auto &r) { return dv_bytes_needed(r); }, record);
}

// Decodes a record of the same kind as `like`; `offset` ends where the decoder stopped.
inline Protocol_Record protocol_decode(const Protocol_Record &like, std::span<const uint8_t> bytes, int64_t &offset,
                                       bool *ok = nullptr) {
    // `like` supplies nothing but the type to decode; its values are never read. The return type
    // is spelled out because std::visit needs the same type from every alternative, and each call
    // decodes into a different one.
    return std::visit(
        [&](const auto &r) -> Protocol_Record {
            // `r` is a const reference, so decltype gives a reference type. Stripping the
            // reference and const leaves the plain record type, which starts out with its
            // defaults.
            std::remove_cvref_t<decltype(r)> decoded;
            // Reading begins at the caller's `offset`, so set it to 0 for a body on its own, or to
            // 1 for a seed, whose first byte is the kind. The record is returned even when reading
            // fails, so pass `ok` to tell a complete record from a partial one.
            const bool read = read_binary(bytes, offset, decoded);
            if (ok) *ok = read;
            return decoded;
        },
        like);
}

inline std::string protocol_tprint(const Protocol_Record &record) {
    // One overload per kind, because the print functions differ in name. They are written out
    // since a local struct cannot have member templates. std::visit requires a match for every
    // alternative, so a kind left out is a compile error and not a silent gap.
    struct {
        std::string operator()(const Kez_Command_Request &r) const { return kez_command_request_tprint(r); }
        std::string operator()(const Kez_Command_Response &r) const { return kez_command_response_tprint(r); }
        std::string operator()(const Kez_Notification &r) const { return kez_notification_tprint(r); }
        std::string operator()(const Kez_IPC_Request &r) const { return kez_struct_tprint(r); }
        std::string operator()(const Kez_IPC_Response &r) const { return kez_struct_tprint(r); }
    } print;
    return std::visit(print, record);
}

inline bool protocol_is_valid(const Protocol_Record &record) {
    // Same pattern as the printer: the kind selects its own check, and the answer is passed on
    // unchanged.
    struct {
        bool operator()(const Kez_Command_Request &r) const { return kez_command_request_is_valid(r); }
        bool operator()(const Kez_Command_Response &r) const { return kez_command_response_is_valid(r); }
        bool operator()(const Kez_Notification &r) const { return kez_notification_is_valid(r); }
        bool operator()(const Kez_IPC_Request &r) const { return kez_ipc_request_is_valid(r); }
        bool operator()(const Kez_IPC_Response &r) const { return kez_ipc_response_is_valid(r); }
    } valid;
    return std::visit(valid, record);
}

// Hub records own nothing and have no reset.
inline void protocol_reset(Protocol_Record &record) {
    // The overloads take non-const references because the reset works on the record inside the
    // variant. The active alternative stays the same, so the record keeps its kind. The two empty
    // bodies are needed for std::visit to compile.
    struct {
        void operator()(Kez_Command_Request &r) const { kez_command_reset(r); }
        void operator()(Kez_Command_Response &r) const { kez_command_reset(r); }
        void operator()(Kez_Notification &r) const { kez_notification_reset(r); }
        void operator()(Kez_IPC_Request &) const {}
        void operator()(Kez_IPC_Response &) const {}
    } reset;
    std::visit(reset, record);
}

// A fuzz seed: the kind's index, then the record's bytes.
inline std::vector<uint8_t> protocol_seed(const Protocol_Record &record) {
    // The braces make a vector of one byte holding the index, where parentheses would make a
    // vector of that many zero bytes. protocol_record_of_kind turns this byte back into the kind:
    // a notification's seed starts with 2, and 2 % 5 selects the notification again.
    std::vector<uint8_t> seed{static_cast<uint8_t>(record.index())};
    const std::vector<uint8_t> bytes = protocol_encode(record);
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    return seed;
}
