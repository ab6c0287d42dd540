// Notifications: messages that are never answered, from the server to its clients (a changelist shelved or
// committed, locks changed, shutting down) and from a client to its server (heartbeat, current changelist).
//
// Wire form (the body of a notification frame; little-endian, packed): type u8, then the body record that `type`
// selects, as its memory image (the bodies marked "image", padding written as zeros) or member by member. A type
// without a body is followed by nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"
#include "Kez_Changelist.h"
#include "Kez_Lock.h"

// Expands `macro` with arguments that are themselves macro expansions (a table row list).
#define KEZ_APPLY_(macro, ...) macro(__VA_ARGS__)

// The notification table: X(NAME, code, variant, Title); type NAME has the body Kez_Notification_<Title> in the
// union member `variant`. HEARTBEAT and CURRENT_CHANGELIST go from client to server, the others the other way.
#define KEZ_NOTIFICATION_TABLE(X)                                                                                    \
    X(SHUTTING_DOWN, 1, shutting_down, Shutting_Down)                                                                \
    X(ADMIN_LOG_CHANGED, 2, admin_log_changed, Admin_Log_Changed)                                                    \
    X(CL_SHELVED, 10, cl_shelved, Cl_Shelved)                                                                        \
    X(CL_COMMITTED, 11, cl_committed, Cl_Committed)                                                                  \
    X(COMMITTED_CL_CHANGED, 12, committed_cl_changed, Committed_Cl_Changed)                                          \
    X(LOCK_CHANGES, 20, lock_changes, Lock_Changes)                                                                  \
    X(LOCK_REQUEST, 21, lock_request, Lock_Request)                                                                  \
    X(LOCK_RESPONSE, 22, lock_response, Lock_Response)                                                               \
    X(HEARTBEAT, 128, heartbeat, Heartbeat)                                                                          \
    X(CURRENT_CHANGELIST, 129, current_changelist, Current_Changelist)

#define KEZ_NOTIFICATION_TYPE_VALUE_(NAME, code, variant, Title) NAME = code,
#define KEZ_NOTIFICATION_TYPE_NAME_(NAME, code, variant, Title) , NAME
enum class Kez_Notification_Type : uint8_t { KEZ_NOTIFICATION_TABLE(KEZ_NOTIFICATION_TYPE_VALUE_) };
KEZ_APPLY_(DV_ENUM, Kez_Notification_Type KEZ_NOTIFICATION_TABLE(KEZ_NOTIFICATION_TYPE_NAME_));

// 1 SHUTTING_DOWN (image 8, padding 6-7)
struct Kez_Notification_Shutting_Down {
    uint32_t user_id = 0;
    bool abort_pending_requests = false;
    bool restarting = false;
};
DV_RECORD(Kez_Notification_Shutting_Down, DV_MEMBER(user_id, "dv"), DV_MEMBER(abort_pending_requests, "dv"),
          DV_MEMBER(restarting, "dv"));
static_assert(sizeof(Kez_Notification_Shutting_Down) == 8 &&
              offsetof(Kez_Notification_Shutting_Down, abort_pending_requests) == 4 &&
              offsetof(Kez_Notification_Shutting_Down, restarting) == 5);

// 2 ADMIN_LOG_CHANGED (image 4)
struct Kez_Notification_Admin_Log_Changed {
    uint32_t user_id = 0;
};
DV_RECORD(Kez_Notification_Admin_Log_Changed, DV_MEMBER(user_id, "dv"));
static_assert(sizeof(Kez_Notification_Admin_Log_Changed) == 4);

// 10 CL_SHELVED (image 16)
struct Kez_Notification_Cl_Shelved {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;
    uint32_t user_id = 0;
};
DV_RECORD(Kez_Notification_Cl_Shelved, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(cl_id, "dv"), DV_MEMBER(user_id, "dv"));
static_assert(sizeof(Kez_Notification_Cl_Shelved) == 16 && offsetof(Kez_Notification_Cl_Shelved, user_id) == 12);

// 11 CL_COMMITTED (image 16)
struct Kez_Notification_Cl_Committed {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t cl_id = 0;
    uint32_t user_id = 0;
};
DV_RECORD(Kez_Notification_Cl_Committed, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(cl_id, "dv"), DV_MEMBER(user_id, "dv"));
static_assert(sizeof(Kez_Notification_Cl_Committed) == 16 && offsetof(Kez_Notification_Cl_Committed, user_id) == 12);

// 12 COMMITTED_CL_CHANGED (image 32, padding 29-31)
struct Kez_Notification_Committed_Cl_Changed {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    Timestamp128 edit_time;
    uint32_t user_id = 0;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
};
DV_RECORD(Kez_Notification_Committed_Cl_Changed, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(edit_time, "dv"), DV_MEMBER(user_id, "dv"), DV_MEMBER(stable_state, "dv"));
static_assert(sizeof(Kez_Notification_Committed_Cl_Changed) == 32 &&
              offsetof(Kez_Notification_Committed_Cl_Changed, edit_time) == 8 &&
              offsetof(Kez_Notification_Committed_Cl_Changed, user_id) == 24 &&
              offsetof(Kez_Notification_Committed_Cl_Changed, stable_state) == 28);

// 20 LOCK_CHANGES
struct Kez_Notification_Lock_Changes {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    bool clear_locks = false;
    std::vector<Kez_Lock> locks;
    bool from_give = false;
};
DV_RECORD(Kez_Notification_Lock_Changes, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(clear_locks, "dv"), DV_MEMBER(locks, "dv"), DV_MEMBER(from_give, "dv"));

// 21 LOCK_REQUEST (image 16)
struct Kez_Notification_Lock_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t asset_id = 0;
    uint32_t requester_id = 0;
};
DV_RECORD(Kez_Notification_Lock_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(asset_id, "dv"), DV_MEMBER(requester_id, "dv"));
static_assert(sizeof(Kez_Notification_Lock_Request) == 16 &&
              offsetof(Kez_Notification_Lock_Request, requester_id) == 12);

// 22 LOCK_RESPONSE (image 20, padding 17-19)
struct Kez_Notification_Lock_Response {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    uint32_t asset_id = 0;
    uint32_t responder_id = 0;
    bool accepted = false;
};
DV_RECORD(Kez_Notification_Lock_Response, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(asset_id, "dv"), DV_MEMBER(responder_id, "dv"), DV_MEMBER(accepted, "dv"));
static_assert(sizeof(Kez_Notification_Lock_Response) == 20 &&
              offsetof(Kez_Notification_Lock_Response, responder_id) == 12 &&
              offsetof(Kez_Notification_Lock_Response, accepted) == 16);

// 128 HEARTBEAT (image 1)
struct Kez_Notification_Heartbeat {
    bool is_debugging = false;
};
DV_RECORD(Kez_Notification_Heartbeat, DV_MEMBER(is_debugging, "dv"));
static_assert(sizeof(Kez_Notification_Heartbeat) == 1);

// 129 CURRENT_CHANGELIST (image 12)
struct Kez_Notification_Current_Changelist {
    Kez_Full_Changelist_Id full_cl_id;
};
DV_RECORD(Kez_Notification_Current_Changelist, DV_MEMBER(full_cl_id, "dv"));
static_assert(sizeof(Kez_Notification_Current_Changelist) == 12);

#define KEZ_NOTIFICATION_VARIANT_(NAME, code, variant, Title) Kez_Notification_##Title variant;
#define KEZ_NOTIFICATION_VARIANT_MEMBER_(NAME, code, variant, Title) , DV_MEMBER(variant)

// One body per notification type; `type` selects the one that travels.
struct Kez_Notification_Data {
    KEZ_NOTIFICATION_TABLE(KEZ_NOTIFICATION_VARIANT_)
};
KEZ_APPLY_(DV_UNION, Kez_Notification_Data KEZ_NOTIFICATION_TABLE(KEZ_NOTIFICATION_VARIANT_MEMBER_));

struct Kez_Notification {
    Kez_Notification_Type type{};
    Kez_Notification_Data data;
};
DV_RECORD(Kez_Notification, DV_MEMBER(type, "dv"), DV_MEMBER(data, "dv,union:type"));

// The generic codecs of Dv_Binary.h (frames use the bounded writer), instantiated once in Kez_Notification.cpp.
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Notification &notification);
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Notification &notification);
int64_t dv_bytes_needed(const Kez_Notification &notification);

// Releases the locks of a LOCK_CHANGES body (and anything else the notification owns). A second reset changes
// nothing.
void kez_notification_reset(Kez_Notification &notification);

// True when the type is in the notification table and every enumeration in its body holds a named value; a client
// treats an invalid notification as corrupt.
bool kez_notification_is_valid(const Kez_Notification &notification);

// "type: %; content: %": the type's name and the body the type selects, or nothing for a type outside the table.
std::string kez_notification_tprint(const Kez_Notification &notification);

#define KEZ_NOTIFICATION_BODY_PRINTER_(NAME, code, variant, Title)                                                   \
    std::string kez_struct_tprint(const Kez_Notification_##Title &body);
KEZ_NOTIFICATION_TABLE(KEZ_NOTIFICATION_BODY_PRINTER_)
