// The requests a client sends, the responses that answer them, their command types and error codes.
//
// Wire form of the envelopes (the body of a request or response frame; little-endian, packed, no header):
//   request    id u64, type s8, auth_token (56-byte block: machine_id u64, hash 4 x u64, time_expires 16 bytes),
//              then the body record that `type` selects
//   response   request_id u64, type s8, error s16, then the body record that `type` selects
// A body record is its memory image when all its members travel and are of fixed size (the "image" bodies below,
// pinned by static_assert, padding written as zeros), otherwise its travelling ("dv") members one after the other.
// A type without a body (a gap in the table) is followed by nothing, and so is a body that stores nothing.
//
// Members without "dv" are working state of the side that holds the record and never travel. Members noted
// "NoPrint" stay out of log lines (content payloads); members noted "Secret" (credentials) never print at all.
//
// Ownership: a record owns its strings, lists and the firewall snapshot of a FIREWALL_GET request; kez_command_reset
// releases all of it. Whoever keeps part of a record beyond its reset moves it out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"
#include "Kez_Admin_Log.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Command_Shelve_Commit.h"
#include "Kez_Firewall.h"
#include "Kez_Lock.h"
#include "Kez_Maintenance.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Server_Records.h"
#include "Kez_User.h"

// Expands `macro` with arguments that are themselves macro expansions (a table row list).
#define KEZ_APPLY_(macro, ...) macro(__VA_ARGS__)


// The command table: one row per command type, X(NAME, code, variant, Title). Type NAME has the request body
// Kez_<Title>_Request and the response body Kez_<Title>_Response, held in the union member `variant` of the request's
// and the response's `data`. Codes 1-12 login and server administration, 20-22 users, 40-48 projects, branches, tags
// and flags, 51-53 changelist syncs, 60-61 gets, 80-86 shelving, 100-108 commit, transfers, locks and hooks; the
// gaps are unassigned.
#define KEZ_COMMAND_TABLE(X)                                                                                         \
    X(LOGIN_START, 1, login_start, Login_Start)                                                                      \
    X(LOGIN, 2, login, Login)                                                                                        \
    X(LOGOUT, 3, logout, Logout)                                                                                     \
    X(SHUTDOWN, 4, shutdown, Shutdown)                                                                               \
    X(SERVER_CONFIG, 5, server_config, Server_Config)                                                                \
    X(MAINTENANCE, 6, maintenance, Maintenance)                                                                      \
    X(CHECK_INTEGRITY, 7, check_integrity, Check_Integrity)                                                          \
    X(ADMIN_LOG_SYNC, 8, admin_log_sync, Admin_Log_Sync)                                                             \
    X(FIREWALL_EDIT, 9, firewall_edit, Firewall_Edit)                                                                \
    X(FIREWALL_GET, 10, firewall_get, Firewall_Get)                                                                  \
    X(BOT_TOKEN_GET, 11, bot_token_get, Bot_Token_Get)                                                               \
    X(SERVER_STATS, 12, server_stats, Server_Stats)                                                                  \
    X(USER_ADD, 20, user_add, User_Add)                                                                              \
    X(USER_EDIT, 21, user_edit, User_Edit)                                                                           \
    X(USER_RESET_PASSWORD, 22, user_reset_password, User_Reset_Password)                                             \
    X(PROJECT_ADD, 40, project_add, Project_Add)                                                                     \
    X(PROJECT_EDIT, 41, project_edit, Project_Edit)                                                                  \
    X(PROJECT_SYNC, 42, project_sync, Project_Sync)                                                                  \
    X(BRANCH_ADD, 43, branch_add, Branch_Add)                                                                        \
    X(BRANCH_EDIT, 44, branch_edit, Branch_Edit)                                                                     \
    X(TAG_ADD, 45, tag_add, Tag_Add)                                                                                 \
    X(TAG_REMOVE, 46, tag_remove, Tag_Remove)                                                                        \
    X(STABLE_STATE_CHANGE, 47, stable_state_change, Stable_State_Change)                                             \
    X(BUILD_FLAG_CHANGE, 48, build_flag_change, Build_Flag_Change)                                                   \
    X(SYNC_COMMITTED_CL, 51, sync_committed_cl, Sync_Committed_Cl)                                                   \
    X(QUERY_CLS, 52, query_cls, Query_Cls)                                                                           \
    X(SHELVE_SYNC, 53, shelve_sync, Shelve_Sync)                                                                     \
    X(GET_BEGIN, 60, get_begin, Get_Begin)                                                                           \
    X(GET_UPDATE, 61, get_update, Get_Update)                                                                        \
    X(SHELVE_BEGIN, 80, shelve_begin, Shelve_Begin)                                                                  \
    X(SHELVE_RENAMES, 81, shelve_renames, Shelve_Renames)                                                            \
    X(SHELVE_REVERTS, 82, shelve_reverts, Shelve_Reverts)                                                            \
    X(SHELVE, 83, shelve, Shelve)                                                                                    \
    X(SHELVE_END, 84, shelve_end, Shelve_End)                                                                        \
    X(SHELVE_ABORT, 85, shelve_abort, Shelve_Abort)                                                                  \
    X(SHELF_REMOVE, 86, shelf_remove, Shelf_Remove)                                                                  \
    X(COMMIT, 100, commit, Commit)                                                                                   \
    X(UPLOAD_ASSET, 101, upload_asset, Upload_Asset)                                                                 \
    X(DOWNLOAD_ASSETS, 102, download_assets, Download_Assets)                                                        \
    X(LOCK_ASSETS, 103, lock_assets, Lock_Assets)                                                                    \
    X(UNLOCK_ASSETS, 104, unlock_assets, Unlock_Assets)                                                              \
    X(ASK_LOCK, 106, ask_lock, Ask_Lock)                                                                             \
    X(GIVE_LOCK, 107, give_lock, Give_Lock)                                                                          \
    X(HOOK_FORCE_TRIGGER, 108, hook_force_trigger, Hook_Force_Trigger)

#define KEZ_COMMAND_TYPE_VALUE_(NAME, code, variant, Title) NAME = code,
#define KEZ_COMMAND_TYPE_NAME_(NAME, code, variant, Title) , NAME
// 0 is no type; every value is 0 or more, so its byte is that of the unsigned reading.
enum class Kez_Command_Type : int8_t { KEZ_COMMAND_TABLE(KEZ_COMMAND_TYPE_VALUE_) };
KEZ_APPLY_(DV_ENUM, Kez_Command_Type KEZ_COMMAND_TABLE(KEZ_COMMAND_TYPE_NAME_));

// Carried by every response; NONE is success. The printed text of a code is its name.
enum class Kez_Command_Error : int16_t {
    NONE = 0, SERVER_NOT_RUNNING = 1, EXPIRED_AUTH_TOKEN = 2, INVALID_AUTH_TOKEN = 3,
    INSUFICIENT_PERMISSIONS_MANAGER = 5, INSUFICIENT_PERMISSIONS_ADMIN = 6, DISK_WRITE_FAIL = 7, INTERNAL_ERROR = 8,
    IP_INVALID = 9, IP_CANNOT_WHITELIST = 10, IP_CANNOT_BLACKLIST = 11, IP_NOT_WHITELISTED = 12,
    IP_NOT_BLACKLISTED = 13, IP_ALWAYS_WHITELISTED = 14, IP_ALREADY_WHITELISTED = 15, IP_ALREADY_BLACKLISTED = 16,
    WHITELIST_EMPTY = 17, BLACKLIST_EMPTY = 18, PORT_INVALID = 19, STORAGE_LIMIT_REACHED = 20,
    STORAGE_NO_FREE_SPACE = 21, CLIENT_AHEAD_OF_SERVER = 22,
    LOGIN_INVALID_USERNAME = 100, LOGIN_INVALID_PASSWORD = 101, NOT_LOGGED_IN = 102, ALREADY_LOGGED_IN = 103,
    INCOMPATIBLE_NETWORK_VERSION = 104, BOT_USER_DISABLED = 105, INVALID_BOT_TOKEN = 106,
    USER_UNKNOWN = 400, USER_INVALID_USERNAME = 401, USER_INVALID_EMAIL = 402, USER_EMAIL_ALREADY_EXISTS = 403,
    USER_USERNAME_ALREADY_EXISTS = 404, USER_REQUIRE_ONE_ADMIN = 405,
    PROJECT_UNKNOWN_ID = 500, PROJECT_UNKNOWN_NAME = 501, PROJECT_EXISTING_NAME = 502, PROJECT_INVALID_NAME = 503,
    PROJECT_INACTIVE = 504, PROJECT_DELETED = 505, PROJECT_CANNOT_CREATE_FOLDER = 506,
    BRANCH_UNKNOWN_ID = 600, BRANCH_UNKNOWN_NAME = 601, BRANCH_EXISTING_NAME = 602,
    BRANCH_CANNOT_BE_UNDELETED = 603, BRANCH_CANNOT_CREATE_FOLDER = 604, BRANCH_INACTIVE = 605,
    BRANCH_DELETED = 606, BRANCH_UNKNOWN_ROOT_CL_ID = 607, BRANCH_INVALID_NAME = 608,
    TAG_UNKNOWN_NAME = 800, TAG_EXISTING_NAME = 801, TAG_INVALID_NAME = 802,
    CHANGELIST_UNKNOWN_ID = 900, CHANGELIST_UNKNOWN_REVISION = 901, CHANGELIST_MISSING_REVISION = 902,
    CHANGELIST_MISSING = 903, CHANGELIST_NOT_COMMITTED = 904, INVALID_USER_ID = 950, NO_PERMISSION = 951,
    CONTENT_FLAG_INVALID_ID = 960, CONTENT_FLAG_UNKNOWN_ID = 961, BUILD_FLAG_INVALID_ID = 962,
    BUILD_FLAG_UNKNOWN_ID = 963, HOOK_UNKNOWN_ID = 964,
    GET_NOT_IN_PROGRESS = 1000,
    SHELVE_CANNOT_CREATE = 1100, SHELVE_CANNOT_DELETE = 1101, SHELVE_CANNOT_UPDATE = 1102, SHELVE_NOT_FOUND = 1104,
    SHELVE_INVALID_BRANCH = 1105, SHELVE_INVALID_CHANGELIST = 1106, CHANGELIST_BEING_SHELVED = 1110,
    CHANGELIST_BEING_COMMITTED = 1111, CHANGELIST_ALREADY_DELETED = 1112, CHANGELIST_ALREADY_COMMITTED = 1113,
    CHANGELIST_NOT_BEING_SHELVED = 1114, CHANGELIST_NOT_SHELVED = 1115, SHELF_REMOVE_NO_CHANGES = 1116,
    SHELF_REMOVE_FAILED_COPY_MANIFEST = 1117,
    COMMIT_NEEDS_TO_GET_LATEST = 1200, COMMIT_MOD_ASSET_DOESNT_EXIST = 1201, COMMIT_DEL_ASSET_DOESNT_EXIST = 1202,
    COMMIT_EXPECTED_EXISTING_ASSET = 1205, COMMIT_LOCKED_BY_ANOTHER = 1206, COMMIT_NEEDS_TO_BE_IN_PROJECT = 1207,
    COMMIT_NEEDS_TO_BE_IN_BRANCH = 1208,
    NO_TRANSFER_WITH_ID = 1300, NO_TRANSFER_WITH_SHELVE_ID = 1301, NO_TRANSFER_WITH_GET_ID = 1302,
    TRANSFER_UNEXPECTED_ID = 1303, TRANSFER_FAILED_CHECKSUM = 1306, TRANSFER_FAILED_SIZE_TOO_BIG = 1307,
    TRANSFER_FAILED_SIZE_TOO_SMALL = 1308, TRANSFER_FAILED_MANIFEST_CHUNK = 1309,
    TRANSFER_FAILED_COMPRESSION = 1310, TRANSFER_NO_MANIFEST_ENTRY = 1400,
    INVALID_ASSET_ID = 1500, ASSET_NOT_LOCKED = 1501, INVALID_ASSET_REVISION = 1502, INTEGRITY_CHECK_ONGOING = 1503,
};
DV_ENUM(Kez_Command_Error, NONE, SERVER_NOT_RUNNING, EXPIRED_AUTH_TOKEN, INVALID_AUTH_TOKEN,
        INSUFICIENT_PERMISSIONS_MANAGER, INSUFICIENT_PERMISSIONS_ADMIN, DISK_WRITE_FAIL, INTERNAL_ERROR,
        IP_INVALID, IP_CANNOT_WHITELIST, IP_CANNOT_BLACKLIST, IP_NOT_WHITELISTED, IP_NOT_BLACKLISTED,
        IP_ALWAYS_WHITELISTED, IP_ALREADY_WHITELISTED, IP_ALREADY_BLACKLISTED, WHITELIST_EMPTY, BLACKLIST_EMPTY,
        PORT_INVALID, STORAGE_LIMIT_REACHED, STORAGE_NO_FREE_SPACE, CLIENT_AHEAD_OF_SERVER,
        LOGIN_INVALID_USERNAME, LOGIN_INVALID_PASSWORD, NOT_LOGGED_IN, ALREADY_LOGGED_IN,
        INCOMPATIBLE_NETWORK_VERSION, BOT_USER_DISABLED, INVALID_BOT_TOKEN, USER_UNKNOWN, USER_INVALID_USERNAME,
        USER_INVALID_EMAIL, USER_EMAIL_ALREADY_EXISTS, USER_USERNAME_ALREADY_EXISTS, USER_REQUIRE_ONE_ADMIN,
        PROJECT_UNKNOWN_ID, PROJECT_UNKNOWN_NAME, PROJECT_EXISTING_NAME, PROJECT_INVALID_NAME, PROJECT_INACTIVE,
        PROJECT_DELETED, PROJECT_CANNOT_CREATE_FOLDER, BRANCH_UNKNOWN_ID, BRANCH_UNKNOWN_NAME,
        BRANCH_EXISTING_NAME, BRANCH_CANNOT_BE_UNDELETED, BRANCH_CANNOT_CREATE_FOLDER, BRANCH_INACTIVE,
        BRANCH_DELETED, BRANCH_UNKNOWN_ROOT_CL_ID, BRANCH_INVALID_NAME, TAG_UNKNOWN_NAME, TAG_EXISTING_NAME,
        TAG_INVALID_NAME, CHANGELIST_UNKNOWN_ID, CHANGELIST_UNKNOWN_REVISION, CHANGELIST_MISSING_REVISION,
        CHANGELIST_MISSING, CHANGELIST_NOT_COMMITTED, INVALID_USER_ID, NO_PERMISSION, CONTENT_FLAG_INVALID_ID,
        CONTENT_FLAG_UNKNOWN_ID, BUILD_FLAG_INVALID_ID, BUILD_FLAG_UNKNOWN_ID, HOOK_UNKNOWN_ID,
        GET_NOT_IN_PROGRESS, SHELVE_CANNOT_CREATE, SHELVE_CANNOT_DELETE, SHELVE_CANNOT_UPDATE, SHELVE_NOT_FOUND,
        SHELVE_INVALID_BRANCH, SHELVE_INVALID_CHANGELIST, CHANGELIST_BEING_SHELVED, CHANGELIST_BEING_COMMITTED,
        CHANGELIST_ALREADY_DELETED, CHANGELIST_ALREADY_COMMITTED, CHANGELIST_NOT_BEING_SHELVED,
        CHANGELIST_NOT_SHELVED, SHELF_REMOVE_NO_CHANGES, SHELF_REMOVE_FAILED_COPY_MANIFEST,
        COMMIT_NEEDS_TO_GET_LATEST, COMMIT_MOD_ASSET_DOESNT_EXIST, COMMIT_DEL_ASSET_DOESNT_EXIST,
        COMMIT_EXPECTED_EXISTING_ASSET, COMMIT_LOCKED_BY_ANOTHER, COMMIT_NEEDS_TO_BE_IN_PROJECT,
        COMMIT_NEEDS_TO_BE_IN_BRANCH, NO_TRANSFER_WITH_ID, NO_TRANSFER_WITH_SHELVE_ID, NO_TRANSFER_WITH_GET_ID,
        TRANSFER_UNEXPECTED_ID, TRANSFER_FAILED_CHECKSUM, TRANSFER_FAILED_SIZE_TOO_BIG,
        TRANSFER_FAILED_SIZE_TOO_SMALL, TRANSFER_FAILED_MANIFEST_CHUNK, TRANSFER_FAILED_COMPRESSION,
        TRANSFER_NO_MANIFEST_ENTRY, INVALID_ASSET_ID, ASSET_NOT_LOCKED, INVALID_ASSET_REVISION,
        INTEGRITY_CHECK_ONGOING);

enum class Kez_Login_Hash_Type : uint8_t { TOKEN = 0, PASSWORD = 1, BOT_TOKEN = 2 };
DV_ENUM(Kez_Login_Hash_Type, TOKEN, PASSWORD, BOT_TOKEN);

// How the server asks the client to log in.
enum class Kez_Login_Type : uint8_t { TOKEN = 0, PASSWORD = 1, PASSWORD_WITH_CONFIRMATION = 2, BOT_TOKEN = 3 };
DV_ENUM(Kez_Login_Type, TOKEN, PASSWORD, PASSWORD_WITH_CONFIRMATION, BOT_TOKEN);

// What a client prints once its admin-log sync is done; a set of bits.
enum class Kez_Client_Print_Mask : int64_t { USERS = 1, PROJECTS = 2, BRANCHES = 4, TAGS = 8 };
DV_ENUM_ENTRIES(Kez_Client_Print_Mask, USERS, PROJECTS, BRANCHES, TAGS);
constexpr bool dv_enum_is_flags(dv::Tag<Kez_Client_Print_Mask>) { return true; }

// ---------------------------------------------------------------------------------------------------------------
// Records nested in bodies.

// What the client does once a shelve is synced. Never sent; its notes only let it print and copy.
struct Kez_Post_Shelve_Options {
    bool commit = false;
    uint32_t override_user_id = 0;
    Timestamp128 override_time = TIMESTAMP128_INVALID;
    bool unlock = false;
    bool revert = false;
};
DV_RECORD(Kez_Post_Shelve_Options, DV_MEMBER(commit, "dv"), DV_MEMBER(override_user_id, "dv"),
          DV_MEMBER(override_time, "dv"), DV_MEMBER(unlock, "dv"), DV_MEMBER(revert, "dv"));

// One checked changelist of a CHECK_INTEGRITY response.
struct Kez_Checked_Cl {
    uint32_t cl_id = 0;
    uint32_t asset_id_with_error = 0;
    Kez_Changelist_Integrity integrity = Kez_Changelist_Integrity::NOT_CHECKED;
};
DV_RECORD(Kez_Checked_Cl, DV_MEMBER(cl_id, "dv"), DV_MEMBER(asset_id_with_error, "dv"), DV_MEMBER(integrity, "dv"));
static_assert(sizeof(Kez_Checked_Cl) == 12 && offsetof(Kez_Checked_Cl, integrity) == 8);

// One changelist a QUERY_CLS request asks about, with the edit time the client holds.
struct Kez_Query_Cl {
    Timestamp128 edit_time;
    uint32_t cl_id = 0;
};
DV_RECORD(Kez_Query_Cl, DV_MEMBER(edit_time, "dv"), DV_MEMBER(cl_id, "dv"));
static_assert(sizeof(Kez_Query_Cl) == 24 && offsetof(Kez_Query_Cl, cl_id) == 16);

// The answer for one queried changelist.
struct Kez_Query_Cl_Entry {
    uint32_t cl_id = 0;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
    bool was_edited = false;
};
DV_RECORD(Kez_Query_Cl_Entry, DV_MEMBER(cl_id, "dv"), DV_MEMBER(stable_state, "dv"), DV_MEMBER(was_edited, "dv"));
static_assert(sizeof(Kez_Query_Cl_Entry) == 8 && offsetof(Kez_Query_Cl_Entry, stable_state) == 4 &&
              offsetof(Kez_Query_Cl_Entry, was_edited) == 5);

// ---------------------------------------------------------------------------------------------------------------
// Request and response bodies, in the order of the command table. "image N" marks a body sent as its N-byte
// memory image. The bodies of codes 80 to 108 are in Kez_Command_Shelve_Commit.h.

// 1 LOGIN_START
struct Kez_Login_Start_Request {
    std::string email;
    uint64_t machine_id = 0;
    App_Version app_version;
};
DV_RECORD(Kez_Login_Start_Request, DV_MEMBER(email, "dv"), DV_MEMBER(machine_id, "dv"), DV_MEMBER(app_version, "dv"));

// Written member by member: 41 bytes.
struct Kez_Login_Start_Response {
    uint32_t user_id = 0;
    uint64_t server_uid = 0;
    App_Version app_version;
    uint32_t net_version = 0;
    App_Version min_app_version;
    App_Version max_app_version;
    Kez_Login_Type login_type = Kez_Login_Type::TOKEN;
};
DV_RECORD(Kez_Login_Start_Response, DV_MEMBER(user_id, "dv"), DV_MEMBER(server_uid, "dv"),
          DV_MEMBER(app_version, "dv"), DV_MEMBER(net_version, "dv"), DV_MEMBER(min_app_version, "dv"),
          DV_MEMBER(max_app_version, "dv"), DV_MEMBER(login_type, "dv"));

// 2 LOGIN (image 56, padding 53-55)
struct Kez_Login_Request {
    uint64_t machine_id = 0;
    Kez_Auth_Hash hash;
    Kez_Full_Changelist_Id full_cl_id;
    Kez_Login_Hash_Type hash_type = Kez_Login_Hash_Type::TOKEN;
};
DV_RECORD(Kez_Login_Request, DV_MEMBER(machine_id, "dv"), DV_MEMBER(hash, "dv", "NoPrint", "Secret"),
          DV_MEMBER(full_cl_id, "dv"), DV_MEMBER(hash_type, "dv"));
static_assert(sizeof(Kez_Login_Request) == 56 && offsetof(Kez_Login_Request, hash) == 8 &&
              offsetof(Kez_Login_Request, full_cl_id) == 40 && offsetof(Kez_Login_Request, hash_type) == 52);

// Image 48.
struct Kez_Login_Response {
    Kez_Auth_Hash new_token_hash;
    Timestamp128 time_expires;
};
DV_RECORD(Kez_Login_Response, DV_MEMBER(new_token_hash, "dv", "NoPrint", "Secret"), DV_MEMBER(time_expires, "dv"));
static_assert(sizeof(Kez_Login_Response) == 48 && offsetof(Kez_Login_Response, time_expires) == 32);

// 3 LOGOUT
struct Kez_Logout_Request {};
DV_RECORD(Kez_Logout_Request);
struct Kez_Logout_Response {};
DV_RECORD(Kez_Logout_Response);

// 4 SHUTDOWN (image 2)
struct Kez_Shutdown_Request {
    bool abort_pending_requests = false;
    bool restart = false;
};
DV_RECORD(Kez_Shutdown_Request, DV_MEMBER(abort_pending_requests, "dv"), DV_MEMBER(restart, "dv"));
static_assert(sizeof(Kez_Shutdown_Request) == 2 && offsetof(Kez_Shutdown_Request, restart) == 1);

struct Kez_Shutdown_Response {};
DV_RECORD(Kez_Shutdown_Response);

// 5 SERVER_CONFIG
struct Kez_Server_Config_Request {
    bool is_reading = false;
    Kez_Server_Config config;
};
DV_RECORD(Kez_Server_Config_Request, DV_MEMBER(is_reading, "dv"), DV_MEMBER(config, "dv"));

struct Kez_Server_Config_Response {
    Kez_Server_Config config;
};
DV_RECORD(Kez_Server_Config_Response, DV_MEMBER(config, "dv"));

// 6 MAINTENANCE
struct Kez_Maintenance_Request {
    std::vector<Kez_Purge::Type> purge_types;
    int64_t age_in_seconds = 0;
    bool backup = false;
    bool has_been_processed = false;
};
DV_RECORD(Kez_Maintenance_Request, DV_MEMBER(purge_types, "dv"), DV_MEMBER(age_in_seconds, "dv"),
          DV_MEMBER(backup, "dv"), DV_MEMBER(has_been_processed));

struct Kez_Maintenance_Response {
    std::vector<Kez_Purge_Data> purge_datas;
    int64_t backup_bytes = 0;
    bool finished = false;
};
DV_RECORD(Kez_Maintenance_Response, DV_MEMBER(purge_datas, "dv"), DV_MEMBER(backup_bytes, "dv"),
          DV_MEMBER(finished, "dv"));

// 7 CHECK_INTEGRITY (image 16)
struct Kez_Check_Integrity_Request {
    uint32_t project_id = 0;
    uint32_t from_cl_id = 0;
    int64_t num_cls_can_check = 0;
};
DV_RECORD(Kez_Check_Integrity_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(from_cl_id, "dv"),
          DV_MEMBER(num_cls_can_check, "dv"));
static_assert(sizeof(Kez_Check_Integrity_Request) == 16 &&
              offsetof(Kez_Check_Integrity_Request, from_cl_id) == 4 &&
              offsetof(Kez_Check_Integrity_Request, num_cls_can_check) == 8);

struct Kez_Check_Integrity_Response {
    uint32_t user_id_performing_check = 0;
    std::vector<Kez_Checked_Cl> cls_checked;
    bool finished = false;
};
DV_RECORD(Kez_Check_Integrity_Response, DV_MEMBER(user_id_performing_check, "dv"), DV_MEMBER(cls_checked, "dv"),
          DV_MEMBER(finished, "dv"));

// 8 ADMIN_LOG_SYNC: only `client_actions_count` travels (8 bytes).
struct Kez_Admin_Log_Sync_Request {
    int64_t client_actions_count = 0;
    Kez_Client_Print_Mask print_mask{};
    std::string project_id_or_name;
    uint32_t cl_id = 0;
    bool sync_project = false;
};
DV_RECORD(Kez_Admin_Log_Sync_Request, DV_MEMBER(client_actions_count, "dv"), DV_MEMBER(print_mask),
          DV_MEMBER(project_id_or_name), DV_MEMBER(cl_id), DV_MEMBER(sync_project));

struct Kez_Admin_Log_Sync_Response {
    int64_t server_actions_count = 0;
    std::vector<Kez_Admin_Action> actions;
};
DV_RECORD(Kez_Admin_Log_Sync_Response, DV_MEMBER(server_actions_count, "dv"), DV_MEMBER(actions, "dv"));

// 9 FIREWALL_EDIT
struct Kez_Firewall_Edit_Request {
    std::string ip;
    bool is_adding = false;
    bool to_whitelist = false;
};
DV_RECORD(Kez_Firewall_Edit_Request, DV_MEMBER(ip, "dv"), DV_MEMBER(is_adding, "dv"), DV_MEMBER(to_whitelist, "dv"));

struct Kez_Firewall_Edit_Response {};
DV_RECORD(Kez_Firewall_Edit_Response);

// 10 FIREWALL_GET: only `unused` travels (8 bytes). The server answers in pages from its own snapshot of the
// firewall, taken with the first page and released with the request.
struct Kez_Firewall_Get_Request {
    uint64_t unused = 0;
    std::unique_ptr<Kez_Firewall> firewall_copy;
    int64_t whitelist_index = 0;
    int64_t blacklist_index = 0;
    int64_t failed_login_index = 0;
};
DV_RECORD(Kez_Firewall_Get_Request, DV_MEMBER(unused, "dv"), DV_MEMBER(firewall_copy), DV_MEMBER(whitelist_index),
          DV_MEMBER(blacklist_index), DV_MEMBER(failed_login_index));

struct Kez_Firewall_Get_Response {
    std::vector<Kez_Whitelist_Entry> whitelist;
    std::vector<Kez_Blacklist_Entry> blacklist;
    std::vector<Kez_Failed_Login> failed_logins;
    bool finished = false;
};
DV_RECORD(Kez_Firewall_Get_Response, DV_MEMBER(whitelist, "dv"), DV_MEMBER(blacklist, "dv"),
          DV_MEMBER(failed_logins, "dv"), DV_MEMBER(finished, "dv"));

// 11 BOT_TOKEN_GET (images 1 and 8)
struct Kez_Bot_Token_Get_Request {
    bool generate = false;
};
DV_RECORD(Kez_Bot_Token_Get_Request, DV_MEMBER(generate, "dv"));
static_assert(sizeof(Kez_Bot_Token_Get_Request) == 1);

struct Kez_Bot_Token_Get_Response {
    uint64_t bot_token = 0;
};
DV_RECORD(Kez_Bot_Token_Get_Response, DV_MEMBER(bot_token, "dv", "NoPrint", "Secret"));
static_assert(sizeof(Kez_Bot_Token_Get_Response) == 8);

// 12 SERVER_STATS (request image 1)
struct Kez_Server_Stats_Request {
    bool print = false;
};
DV_RECORD(Kez_Server_Stats_Request, DV_MEMBER(print, "dv"));
static_assert(sizeof(Kez_Server_Stats_Request) == 1);

struct Kez_Server_Stats_Response {
    Kez_Server_Stats stats;
};
DV_RECORD(Kez_Server_Stats_Response, DV_MEMBER(stats, "dv"));

// 20 USER_ADD (response image 4)
struct Kez_User_Add_Request {
    Kez_User_Data user_data;
};
DV_RECORD(Kez_User_Add_Request, DV_MEMBER(user_data, "dv"));

struct Kez_User_Add_Response {
    uint32_t user_id = 0;
};
DV_RECORD(Kez_User_Add_Response, DV_MEMBER(user_id, "dv"));
static_assert(sizeof(Kez_User_Add_Response) == 4);

// 21 USER_EDIT
struct Kez_User_Edit_Request {
    Kez_User_Data user_data;
};
DV_RECORD(Kez_User_Edit_Request, DV_MEMBER(user_data, "dv"));

struct Kez_User_Edit_Response {};
DV_RECORD(Kez_User_Edit_Response);

// 22 USER_RESET_PASSWORD
struct Kez_User_Reset_Password_Request {
    std::vector<uint32_t> user_ids;
};
DV_RECORD(Kez_User_Reset_Password_Request, DV_MEMBER(user_ids, "dv"));

struct Kez_User_Reset_Password_Response {
    std::vector<uint32_t> failed_user_ids;
};
DV_RECORD(Kez_User_Reset_Password_Response, DV_MEMBER(failed_user_ids, "dv"));

// 40 PROJECT_ADD (response image 16, padding 4-7)
struct Kez_Project_Add_Request {
    Kez_Project_Data project;
};
DV_RECORD(Kez_Project_Add_Request, DV_MEMBER(project, "dv"));

struct Kez_Project_Add_Response {
    uint32_t project_id = 0;
    int64_t project_db_version = 0;
};
DV_RECORD(Kez_Project_Add_Response, DV_MEMBER(project_id, "dv"), DV_MEMBER(project_db_version, "dv"));
static_assert(sizeof(Kez_Project_Add_Response) == 16 && offsetof(Kez_Project_Add_Response, project_db_version) == 8);

// 41 PROJECT_EDIT
struct Kez_Project_Edit_Request {
    Kez_Project_Data project;
};
DV_RECORD(Kez_Project_Edit_Request, DV_MEMBER(project, "dv"));

struct Kez_Project_Edit_Response {};
DV_RECORD(Kez_Project_Edit_Response);

// 42 PROJECT_SYNC: the request's first four members travel (16 bytes); the rest is the server's position in an
// answer it sends in parts.
struct Kez_Project_Sync_Request {
    uint32_t project_id = 0;
    uint32_t last_asset_id = 0;
    uint32_t last_cl_id = 0;
    uint32_t head_cl_id = 0;
    uint32_t client_branch_id = 0;
    uint32_t client_branch_head_cl_id = 0;
    uint32_t client_branch_stable_cl_id = 0;
    uint32_t sent_asset_id = 0;
    uint32_t sent_cl_id_entry = 0;
    uint32_t sent_cl_id = 0;
    int64_t sent_cl_rename_index = 0;
    int64_t sent_cl_change_index = 0;
    bool sent_cl_first_piece = false;  // the changelist at sent_cl_id + 1 has had its comment and merges sent
    uint32_t cl_id_still_not_saved = 0;
};
DV_RECORD(Kez_Project_Sync_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(last_asset_id, "dv"),
          DV_MEMBER(last_cl_id, "dv"), DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(client_branch_id),
          DV_MEMBER(client_branch_head_cl_id), DV_MEMBER(client_branch_stable_cl_id), DV_MEMBER(sent_asset_id),
          DV_MEMBER(sent_cl_id_entry), DV_MEMBER(sent_cl_id), DV_MEMBER(sent_cl_rename_index),
          DV_MEMBER(sent_cl_change_index), DV_MEMBER(sent_cl_first_piece), DV_MEMBER(cl_id_still_not_saved));

struct Kez_Project_Sync_Response {
    int64_t branch_db_version = 0;
    uint32_t last_asset_id = 0;
    uint32_t last_cl_id = 0;
    uint32_t head_cl_id = 0;
    std::vector<Kez_Asset_Path> asset_paths;
    std::vector<Kez_Changelist_Entry> cl_entries;
    std::vector<Kez_Changelist> cls;
    uint32_t client_branch_stable_cl_id = 0;
    bool finished = false;
    int64_t server_storage_bytes = 0;
    int64_t server_storage_limit_bytes = 0;
    int64_t server_storage_free_bytes = 0;
    int64_t server_storage_warning_free_bytes = 0;
};
DV_RECORD(Kez_Project_Sync_Response, DV_MEMBER(branch_db_version, "dv"), DV_MEMBER(last_asset_id, "dv"),
          DV_MEMBER(last_cl_id, "dv"), DV_MEMBER(head_cl_id, "dv"), DV_MEMBER(asset_paths, "dv"),
          DV_MEMBER(cl_entries, "dv"), DV_MEMBER(cls, "dv"), DV_MEMBER(client_branch_stable_cl_id, "dv"),
          DV_MEMBER(finished, "dv"), DV_MEMBER(server_storage_bytes, "dv"), DV_MEMBER(server_storage_limit_bytes, "dv"),
          DV_MEMBER(server_storage_free_bytes, "dv"), DV_MEMBER(server_storage_warning_free_bytes, "dv"));

// 43 BRANCH_ADD (response image 4)
struct Kez_Branch_Add_Request {
    uint32_t project_id = 0;
    std::string name;
    uint32_t root_cl_id = 0;
    Kez_Branch_State state = Kez_Branch_State::ACTIVE;
    bool auto_switch = false;
};
DV_RECORD(Kez_Branch_Add_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(name, "dv"), DV_MEMBER(root_cl_id, "dv"),
          DV_MEMBER(state, "dv"), DV_MEMBER(auto_switch));

struct Kez_Branch_Add_Response {
    uint32_t branch_id = 0;
};
DV_RECORD(Kez_Branch_Add_Response, DV_MEMBER(branch_id, "dv"));
static_assert(sizeof(Kez_Branch_Add_Response) == 4);

// 44 BRANCH_EDIT
struct Kez_Branch_Edit_Request {
    uint32_t project_id = 0;
    Kez_Branch_Data branch;
};
DV_RECORD(Kez_Branch_Edit_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch, "dv"));

struct Kez_Branch_Edit_Response {};
DV_RECORD(Kez_Branch_Edit_Response);

// 45 TAG_ADD (response image 8)
struct Kez_Tag_Add_Request {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    std::string tag_name;
    bool allow_move = false;
};
DV_RECORD(Kez_Tag_Add_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"), DV_MEMBER(tag_name, "dv"),
          DV_MEMBER(allow_move, "dv"));

struct Kez_Tag_Add_Response {
    uint32_t cl_id_has_tag = 0;
    uint32_t cl_id_lost_tag = 0;
};
DV_RECORD(Kez_Tag_Add_Response, DV_MEMBER(cl_id_has_tag, "dv"), DV_MEMBER(cl_id_lost_tag, "dv"));
static_assert(sizeof(Kez_Tag_Add_Response) == 8 && offsetof(Kez_Tag_Add_Response, cl_id_lost_tag) == 4);

// 46 TAG_REMOVE (response image 4)
struct Kez_Tag_Remove_Request {
    uint32_t project_id = 0;
    std::string tag_name;
};
DV_RECORD(Kez_Tag_Remove_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(tag_name, "dv"));

struct Kez_Tag_Remove_Response {
    uint32_t cl_id_lost_tag = 0;
};
DV_RECORD(Kez_Tag_Remove_Response, DV_MEMBER(cl_id_lost_tag, "dv"));
static_assert(sizeof(Kez_Tag_Remove_Response) == 4);

// 47 STABLE_STATE_CHANGE (images 12, padding 9-11, and 24, padding 17-23)
struct Kez_Stable_State_Change_Request {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
};
DV_RECORD(Kez_Stable_State_Change_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(stable_state, "dv"));
static_assert(sizeof(Kez_Stable_State_Change_Request) == 12 &&
              offsetof(Kez_Stable_State_Change_Request, stable_state) == 8);

struct Kez_Stable_State_Change_Response {
    Timestamp128 edit_time;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
};
DV_RECORD(Kez_Stable_State_Change_Response, DV_MEMBER(edit_time, "dv"), DV_MEMBER(stable_state, "dv"));
static_assert(sizeof(Kez_Stable_State_Change_Response) == 24 &&
              offsetof(Kez_Stable_State_Change_Response, stable_state) == 16);

// 48 BUILD_FLAG_CHANGE
struct Kez_Build_Flag_Change_Request {
    uint32_t project_id = 0;
    Kez_Shelf_Id shelf_id;
    Kez_Build_Flag_Entry build_flag;
    bool ignore_flag_data = false;
};
DV_RECORD(Kez_Build_Flag_Change_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(shelf_id, "dv"),
          DV_MEMBER(build_flag, "dv"), DV_MEMBER(ignore_flag_data, "dv"));

struct Kez_Build_Flag_Change_Response {};
DV_RECORD(Kez_Build_Flag_Change_Response);

// 51 SYNC_COMMITTED_CL: the request's first three members travel (24 bytes); the rest is the server's answer in
// progress.
struct Kez_Sync_Committed_Cl_Request {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    Timestamp128 edit_time;
    Timestamp128 server_edit_time;
    uint32_t edit_user_id = 0;
    std::string comment;
    int64_t comment_sent = 0;
    std::vector<Kez_Build_Flag_Entry> build_flags;
    int64_t build_flags_sent = 0;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
    bool snapshot_taken = false;  // an edit time of 0 is valid: it cannot tell whether the snapshot was taken
};
DV_RECORD(Kez_Sync_Committed_Cl_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(edit_time, "dv"), DV_MEMBER(server_edit_time), DV_MEMBER(edit_user_id), DV_MEMBER(comment),
          DV_MEMBER(comment_sent), DV_MEMBER(build_flags), DV_MEMBER(build_flags_sent), DV_MEMBER(stable_state),
          DV_MEMBER(snapshot_taken));

// With `skip_build_flags_free` set, the build flags belong to whoever took them over: a reset keeps them.
struct Kez_Sync_Committed_Cl_Response {
    Timestamp128 edit_time;
    std::string comment;
    std::vector<Kez_Build_Flag_Entry> build_flags;
    uint32_t edit_user_id = 0;
    Kez_Stable_State stable_state = Kez_Stable_State::UNKNOWN;
    bool finished = false;
    bool skip_build_flags_free = false;
};
DV_RECORD(Kez_Sync_Committed_Cl_Response, DV_MEMBER(edit_time, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(build_flags, "dv"), DV_MEMBER(edit_user_id, "dv"), DV_MEMBER(stable_state, "dv"),
          DV_MEMBER(finished, "dv"), DV_MEMBER(skip_build_flags_free));

// 52 QUERY_CLS
struct Kez_Query_Cls_Request {
    uint32_t project_id = 0;
    std::vector<Kez_Query_Cl> cls;
};
DV_RECORD(Kez_Query_Cls_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(cls, "dv"));

struct Kez_Query_Cls_Response {
    std::vector<Kez_Query_Cl_Entry> entries;
};
DV_RECORD(Kez_Query_Cls_Response, DV_MEMBER(entries, "dv"));

// 53 SHELVE_SYNC: the request's first four members travel (20 bytes).
struct Kez_Shelve_Sync_Request {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;
    uint32_t synced_revision = 0;
    uint64_t uid = 0;
    Kez_Post_Shelve_Options post_shelve_options;
    bool from_import = false;
};
DV_RECORD(Kez_Shelve_Sync_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"),
          DV_MEMBER(synced_revision, "dv"), DV_MEMBER(uid, "dv"), DV_MEMBER(post_shelve_options),
          DV_MEMBER(from_import));

struct Kez_Shelve_Sync_Response {
    uint32_t branch_id = 0;
    uint32_t prev_cl_id = 0;
    uint32_t linked_id = 0;
    uint32_t owner = 0;
    Kez_Changelist_State state = Kez_Changelist_State::CREATED;
    uint32_t num_revisions = 0;
    Timestamp128 commit_time;
    std::vector<Kez_Changelist_Revision> cl_revisions;
    bool finished = false;
};
DV_RECORD(Kez_Shelve_Sync_Response, DV_MEMBER(branch_id, "dv"), DV_MEMBER(prev_cl_id, "dv"),
          DV_MEMBER(linked_id, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(state, "dv"), DV_MEMBER(num_revisions, "dv"),
          DV_MEMBER(commit_time, "dv"), DV_MEMBER(cl_revisions, "dv"), DV_MEMBER(finished, "dv"));

// 60 GET_BEGIN (request image 24)
struct Kez_Get_Begin_Request {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    Kez_Shelf_Id shelf_id;
    int64_t num_transfers = 0;
};
DV_RECORD(Kez_Get_Begin_Request, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"), DV_MEMBER(shelf_id, "dv"),
          DV_MEMBER(num_transfers, "dv"));
static_assert(sizeof(Kez_Get_Begin_Request) == 24 && offsetof(Kez_Get_Begin_Request, shelf_id) == 8 &&
              offsetof(Kez_Get_Begin_Request, num_transfers) == 16);

struct Kez_Get_Begin_Response {};
DV_RECORD(Kez_Get_Begin_Response);

// 61 GET_UPDATE
struct Kez_Get_Update_Request {
    std::vector<int64_t> transfer_ids;
    std::vector<Kez_Shelve_Asset> shelve_assets;
};
DV_RECORD(Kez_Get_Update_Request, DV_MEMBER(transfer_ids, "dv"), DV_MEMBER(shelve_assets, "dv"));

struct Kez_Get_Update_Response {
    std::vector<int64_t> transfer_sizes;
};
DV_RECORD(Kez_Get_Update_Response, DV_MEMBER(transfer_sizes, "dv"));

// ---------------------------------------------------------------------------------------------------------------
// The envelopes.

#define KEZ_COMMAND_REQUEST_VARIANT_(NAME, code, variant, Title) Kez_##Title##_Request variant;
#define KEZ_COMMAND_RESPONSE_VARIANT_(NAME, code, variant, Title) Kez_##Title##_Response variant;
#define KEZ_COMMAND_VARIANT_MEMBER_(NAME, code, variant, Title) , DV_MEMBER(variant)

// One body per command type; `type` selects the one that travels (the others stay empty).
struct Kez_Command_Request_Data {
    KEZ_COMMAND_TABLE(KEZ_COMMAND_REQUEST_VARIANT_)
    DV_MOVABLE_OUT_OF_LINE(Kez_Command_Request_Data);
};
KEZ_APPLY_(DV_UNION, Kez_Command_Request_Data KEZ_COMMAND_TABLE(KEZ_COMMAND_VARIANT_MEMBER_));

struct Kez_Command_Response_Data {
    KEZ_COMMAND_TABLE(KEZ_COMMAND_RESPONSE_VARIANT_)
    DV_COPYABLE_OUT_OF_LINE(Kez_Command_Response_Data);
};
KEZ_APPLY_(DV_UNION, Kez_Command_Response_Data KEZ_COMMAND_TABLE(KEZ_COMMAND_VARIANT_MEMBER_));

struct Kez_Command_Request {
    uint64_t id = 0;  // chosen by the client, echoed in the response's `request_id`
    Kez_Command_Type type{};
    Kez_Auth_Token auth_token;
    uint64_t client_request_id = 0;
    double time_created = 0;  // receiving side: monotonic seconds when the frame was decoded
    double time_started_processing = 0;
    Kez_Command_Request_Data data;
};
DV_RECORD(Kez_Command_Request, DV_MEMBER(id, "dv"), DV_MEMBER(type, "dv"), DV_MEMBER(auth_token, "dv"),
          DV_MEMBER(client_request_id), DV_MEMBER(time_created), DV_MEMBER(time_started_processing),
          DV_MEMBER(data, "dv,union:type"));

struct Kez_Command_Response {
    uint64_t request_id = 0;
    Kez_Command_Type type{};
    Kez_Command_Error error = Kez_Command_Error::NONE;
    Kez_Command_Response_Data data;
};
DV_RECORD(Kez_Command_Response, DV_MEMBER(request_id, "dv"), DV_MEMBER(type, "dv"), DV_MEMBER(error, "dv"),
          DV_MEMBER(data, "dv,union:type"));

// ---------------------------------------------------------------------------------------------------------------
// Operations. The codec overloads below are the generic ones of Dv_Binary.h (frames use the bounded writer, straight
// into a connection's ring), instantiated once in Kez_Command_Codec.cpp: including this header instantiates no codec.

bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Command_Request &request);
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Command_Request &request);
int64_t dv_bytes_needed(const Kez_Command_Request &request);

bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Command_Response &response);
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Command_Response &response);
int64_t dv_bytes_needed(const Kez_Command_Response &response);

// The error's name; a value without one prints as its number.
std::string kez_command_error_to_string(Kez_Command_Error error);

// Clears the request's credentials and releases every string, list and snapshot it owns, in any body. Scalars stay.
// A second reset changes nothing.
void kez_command_reset(Kez_Command_Request &request);
// Releases every string and list the response owns, except the build flags of a SYNC_COMMITTED_CL body whose
// `skip_build_flags_free` is set.
void kez_command_reset(Kez_Command_Response &response);

// True when the type is in the command table and every enumeration that travels (the error of a response, and
// every one in the body at any depth) holds a named value. Decoding accepts any value; a server answers an invalid
// request as malformed, a client treats an invalid response as corrupt.
bool kez_command_request_is_valid(const Kez_Command_Request &request);
bool kez_command_response_is_valid(const Kez_Command_Response &response);

// One line for the log: "id: %; type: %; auth_token: {machine id, {low, high}}; content: %" (the token's hash never
// prints) and "request_id: %; type: %; error: %; content: %", the content being the body the type selects, or
// nothing for a type outside the table.
std::string kez_command_request_tprint(const Kez_Command_Request &request);
std::string kez_command_response_tprint(const Kez_Command_Response &response);

// Every body and every record nested in one on one line, by the record rules of Kez_Utils.h.
#define KEZ_COMMAND_BODY_PRINTERS_(NAME, code, variant, Title)                                                       \
    std::string kez_struct_tprint(const Kez_##Title##_Request &body);                                              \
    std::string kez_struct_tprint(const Kez_##Title##_Response &body);
KEZ_COMMAND_TABLE(KEZ_COMMAND_BODY_PRINTERS_)

// The records nested in bodies.
#define KEZ_COMMAND_NESTED_RECORDS(X)                                                                                \
    X(Kez_Transfer_Info) X(Kez_Shelve_Asset) X(Kez_Post_Shelve_Options) X(Kez_Checked_Cl) X(Kez_Query_Cl)          \
    X(Kez_Query_Cl_Entry) X(Kez_Required_Transfer) X(Kez_Full_Changelist_Id) X(Kez_Server_Config) X(Kez_Hook)      \
    X(Kez_Server_Stats) X(Kez_Storage_Stats) X(Kez_Project_Storage_Stats) X(Kez_User_Data) X(Kez_Purge_Data)       \
    X(Kez_Admin_Action) X(Kez_Whitelist_Entry) X(Kez_Blacklist_Entry) X(Kez_Failed_Login) X(Kez_Shelf_Id)          \
    X(Kez_Project_Data) X(Kez_Branch_Data) X(Kez_Build_Flag) X(Kez_Build_Flag_Entry) X(Kez_Asset_Path)             \
    X(Kez_Changelist_Entry) X(Kez_Changelist) X(Kez_Changelist_Revision) X(Kez_Asset_Change) X(Kez_Asset_Rename)   \
    X(Kez_Merge) X(Kez_Lock) X(Kez_Lock_Request)
#define KEZ_NESTED_RECORD_PRINTER_(Type) std::string kez_struct_tprint(const Type &record);
KEZ_COMMAND_NESTED_RECORDS(KEZ_NESTED_RECORD_PRINTER_)
