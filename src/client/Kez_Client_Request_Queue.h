// The queue of client operations that commands create and the client runs one step at a time.
//
// Rules:
// - Only the head runs, one step per call of kez_client_process_queued_requests, and only when it may run offline or
//   the connection is AUTHENTICATED with room for a request (the gate); a head that waits keeps its place.
// - Requests created while a step runs wait aside (`requests_waiting_add`) and go to the front afterwards, in creation
//   order, so follow-up work runs before the request that caused it. Requests created outside a step while the client
//   works for a queued request (handling its answer, a shelve or get it started) go just in front of that request.
// - Ids start at 1 and grow for the client's whole life.
// - Every command request the client sends is stamped with `current_request_id`: the id of the queued operation whose
//   work is being done (0 when none), so that an answer can be traced back to the operation that asked for it.
//
// A request's `data` holds one record per kind; only the kind's own record is used. Strings and lists in it are owned
// by the request (the reset releases those of its kind, and the record's destructor whatever is left), except the
// lists marked borrowed, which point into the creator's memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "File_Watcher_Hotfix/File_Watcher.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Command.h"
#include "Kez_Conflict.h"
#include "Kez_Lock.h"
#include "Kez_User.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Int128.h"

struct Kez_Client;

// ---- reconcile paths (the RECONCILE kind carries them) ------------------------------------------------------------

// What a reconcile covers, ordered by strength: a request only ever raises the pending type. PATHS re-examines the
// queued paths; FULL walks the whole workspace; FULL_RELOAD_IGNORE rereads `.kez_ignore` first; FULL_DISCARD_CACHED
// also drops the cached size, time and checksum of every file.
enum class Kez_Reconcile_Type : uint64_t {
    NONE = 0,
    PATHS = 1,
    FULL = 2,
    FULL_RELOAD_IGNORE = 3,
    FULL_DISCARD_CACHED = 4,
};
static_assert(sizeof(Kez_Reconcile_Type) == 8);
std::string_view format_enum_name(Kez_Reconcile_Type type);

// ---- kinds ----------------------------------------------------------------------------------------------------------

enum class Kez_Queued_Request_Type : uint8_t {
    ADMIN_LOG_SYNC = 0,
    FIREWALL_EDIT = 1,
    FIREWALL_GET = 2,
    SERVER_CONFIG = 3,
    SERVER_STATS = 4,
    // 5 is not used.
    PROJECT_SYNC = 6,
    USER_ADD = 7,
    USER_EDIT = 8,
    USER_RESET_PASSWORD = 9,
    CHANGES = 10,
    BRANCH_ADD = 11,
    SWITCH_BRANCH = 12,
    GET_CHANGELIST = 13,
    COMMIT = 14,
    LOCK_ASSETS = 15,
    UNLOCK_ASSETS = 16,
    LOCK_FILE_PATHS = 17,
    UNLOCK_FILE_PATHS = 18,
    LOCK_LIST = 19,
    REVERT = 20,
    SHELF_REMOVE = 21,
    SYNC_COMMITTED_CL = 22,
    TAG_ADD = 23,
    TAG_REMOVE = 24,
    CONTENT_FLAG_CHANGE = 25,
    BUILD_FLAG_CHANGE = 26,
    BUILD_FLAG_GET = 27,
    HOOK_FORCE_TRIGGER = 28,
    RECONCILE = 29,
    MAINTENANCE = 30,
    CHECK_INTEGRITY = 31,
    PRINT_CL = 32,
    PRINT_USER = 33,
    PRINT_ASSET = 34,
    CL_LIST = 35,
    RESOLVE_CONFLICTS = 36,
    CONFLICT_LIST = 37,
    DIFF = 38,
    DIFF_CLI = 39,
    PLUGIN_REQUEST = 40,
    IMPORT_GIT_BRANCHES = 41,
    IMPORT_GIT_DATA = 42,
    GIT_IMPORT = 43,
    GIT_CHECKOUT = 44,
};
DV_ENUM(Kez_Queued_Request_Type, ADMIN_LOG_SYNC, FIREWALL_EDIT, FIREWALL_GET, SERVER_CONFIG, SERVER_STATS,
        PROJECT_SYNC, USER_ADD, USER_EDIT, USER_RESET_PASSWORD, CHANGES, BRANCH_ADD, SWITCH_BRANCH, GET_CHANGELIST,
        COMMIT, LOCK_ASSETS, UNLOCK_ASSETS, LOCK_FILE_PATHS, UNLOCK_FILE_PATHS, LOCK_LIST, REVERT, SHELF_REMOVE,
        SYNC_COMMITTED_CL, TAG_ADD, TAG_REMOVE, CONTENT_FLAG_CHANGE, BUILD_FLAG_CHANGE, BUILD_FLAG_GET,
        HOOK_FORCE_TRIGGER, RECONCILE, MAINTENANCE, CHECK_INTEGRITY, PRINT_CL, PRINT_USER, PRINT_ASSET, CL_LIST,
        RESOLVE_CONFLICTS, CONFLICT_LIST, DIFF, DIFF_CLI, PLUGIN_REQUEST, IMPORT_GIT_BRANCHES, IMPORT_GIT_DATA,
        GIT_IMPORT, GIT_CHECKOUT);

enum class Kez_Queued_Request_State : uint64_t { NONE = 0, RUNNING = 1, FINISHED = 2 };
DV_ENUM(Kez_Queued_Request_State, NONE, RUNNING, FINISHED);
static_assert(sizeof(Kez_Queued_Request_State) == 8);

// A conflict resolution: the assets, in order, and the state their conflicts are to reach (NEEDS_RESOLVING,
// RESOLVED_OURS, RESOLVED_THEIRS or RESOLVED_MANUAL).
struct Kez_Conflict_Resolve {
    std::vector<uint32_t> asset_ids;
    Kez_Conflict_State state = Kez_Conflict_State::NONE;
};

// What a diff does once both sides are in the temp folder: start the external diff application, leave the files for
// the graphical client's quick view (FROM_QUICK_DIFF) or an editor plug-in (FROM_PLUGIN, written where its file get
// expects them), or log the line diff (FROM_CLI).
enum class Kez_Diff_Type : uint8_t { FROM_EXTERNAL_APP = 0, FROM_QUICK_DIFF = 1, FROM_PLUGIN = 2, FROM_CLI = 3 };
DV_ENUM(Kez_Diff_Type, FROM_EXTERNAL_APP, FROM_QUICK_DIFF, FROM_PLUGIN, FROM_CLI);

// One "-rev" (a revision number, or a step from the side before it with a leading '+' or '-') or "-cl" (a
// changelist id or tag name) argument of the diff command, its value as typed.
enum class Kez_Diff_Cli_Arg_Type : uint8_t { REVISION = 0, CHANGELIST = 1 };
struct Kez_Diff_Cli_Arg {
    Kez_Diff_Cli_Arg_Type type = Kez_Diff_Cli_Arg_Type::REVISION;
    std::string value;
};

struct Kez_Plugin_Request;
struct Kez_Import_Git_Task;

// ---- the data of each kind ------------------------------------------------------------------------------------------

struct Kez_Queued_Request_Data {
    struct Admin_Log_Sync {
        Kez_Client_Print_Mask print_mask{};
        std::string project_id_or_name;
        uint32_t cl_id = 0;
        bool sync_project = false;
    };
    struct Firewall_Edit {
        std::string ip;
        bool is_adding = false;
        bool to_whitelist = false;
    };
    struct Firewall_Get {};
    struct Server_Config {
        Kez_Server_Config config;  // filled when the request writes the configuration, empty when it reads it
    };
    struct Server_Stats {
        bool print = false;
    };
    struct Get_Server_Cfg {};
    struct Project_Sync {
        std::string project_id_or_name;
    };
    struct User_Add {
        Kez_User_Data user_data;
    };
    struct User_Edit {
        std::string email_or_username;
        Kez_User_Data user_data;
        bool change_role = false;
    };
    struct User_Reset_Password {
        std::vector<std::string> users;
    };
    struct Changes {
        int64_t ws_cl_id = 0;
        int64_t file_limit = 0;
    };
    struct Branch_Add {
        std::string project_id_or_name;
        std::string branch_name;
        Kez_Branch_State branch_state{};
        uint32_t root_cl_id = 0;
        bool auto_switch = false;
    };
    struct Switch_Branch {
        std::string project_id_or_name;
        std::string branch_id_or_name;
    };
    struct Get {
        std::string cl_id_or_tag;
    };
    struct Commit {
        int64_t ws_cl_id = 0;
        std::string comment;
        bool unlock_assets = false;
        uint32_t override_user_id = 0;
        Timestamp128 override_time;
    };
    struct Lock_Assets {
        std::vector<uint32_t> asset_ids;
    };
    struct Unlock_Assets {
        std::vector<uint32_t> asset_ids;
        bool force = false;
    };
    struct Lock_File_Paths {
        std::vector<std::string> file_paths;  // as typed, absolute or relative to the workspace root
        std::string user;                     // id, e-mail or user name to give the locks to; empty: none
        Kez_Lock_Request_Type lock_type{};
    };
    struct Unlock_File_Paths {
        std::vector<std::string> file_paths;
        bool force = false;
    };
    struct Lock_List {
        std::string user;
    };
    struct Revert {
        int64_t ws_cl_id = 0;
        bool keep_locks = false;
    };
    struct Shelf_Remove {
        std::string project_id_or_name;
        uint32_t cl_id = 0;
        std::vector<uint32_t> asset_ids;
    };
    struct Sync_Committed_Cl {
        uint32_t project_id = 0;
        uint32_t cl_id = 0;
    };
    struct Tag_Add {
        std::string project_id_or_name;
        uint32_t cl_id = 0;
        std::string tag_name;
        bool allow_move = false;
    };
    struct Tag_Remove {
        std::string project_id_or_name;
        std::string tag_name;
    };
    struct Content_Flag_Change {
        std::string project_id_or_name;
        uint32_t cl_id = 0;
        uint8_t flag_id = 0;
        bool set = false;
    };
    struct Build_Flag_Change {
        std::string project_id_or_name;
        std::string cl_id_or_tag;
        std::string flag_name;
        std::string data;
        Kez_Build_Flag_State flag_state{};
        bool ignore_data = false;
    };
    struct Build_Flag_Get {
        std::string cl_id_or_tag;
        std::string flag_name;
    };
    struct Hook_Force_Trigger {
        uint32_t project_id = 0;
        uint32_t cl_id = 0;
        int64_t hook_index = 0;
    };
    struct Reconcile {
        Kez_Reconcile_Type type = Kez_Reconcile_Type::NONE;
        std::vector<Kez_Reconcile_Path> paths;
    };
    struct Maintenance {
        std::vector<Kez_Purge::Type> purge_types;
        int64_t age_in_seconds = 0;
    };
    struct Check_Integrity {
        uint32_t from_cl_id = 0;
        int64_t num_cls_can_check = 0;
        std::string project_id_or_name;
    };
    struct Print_Cl {
        std::string cl_id_or_tag;
        bool use_utc = false;
    };
    struct Print_User {
        std::string user;
    };
    struct Print_Asset {
        std::string asset;
    };
    struct Cl_List {
        std::string project_id_or_name;
        uint32_t from_cl_id = 0;
        int64_t limit = 0;
        bool git_format = false;
        std::string output;
    };
    struct Resolve_Conflicts {
        int64_t index = 0;
        uint64_t get_assets_request_id = 0;
        Kez_Conflict_Resolve resolve;
    };
    struct Conflict_List {
        std::vector<std::string> relative_paths_norm;
    };
    struct Diff {
        uint32_t asset_id = 0;
        Kez_Shelf_Id left_shelf_id;
        Kez_Shelf_Id right_shelf_id;
        uint64_t get_assets_request_id = 0;
        Kez_Diff_Type diff_type = Kez_Diff_Type::FROM_EXTERNAL_APP;
    };
    struct Diff_Cli {
        std::string relative_path;
        std::vector<Kez_Diff_Cli_Arg> args;
    };
    struct Plugin_Request {
        std::shared_ptr<Kez_Plugin_Request> plugin_request;  // owned
        bool action_started = false;  // the action the request asked for was started (a commit: sent on its way)
        bool action_waits = false;    // asked for before the client could act: the step starts it
    };
    struct Import_Git {
        Kez_Import_Git_Task *task = nullptr;  // the import's; not owned
    };
    struct Git_Import {
        std::string git_branch_name;
        std::string from_hash;
        bool allow_non_empty = false;
        double start_time = 0;
        std::vector<std::string> commits;
        int64_t index = 0;
        int64_t num_commits_without_maintenance = 0;
    };
    struct Git_Checkout {
        int64_t commit_index = 0;
        bool has_run_git = false;
    };

    Admin_Log_Sync admin_log_sync;
    Firewall_Edit firewall_edit;
    Firewall_Get firewall_get;
    Server_Config server_config;
    Server_Stats server_stats;
    Get_Server_Cfg get_server_cfg;
    Project_Sync project_sync;
    User_Add user_add;
    User_Edit user_edit;
    User_Reset_Password user_reset_password;
    Changes changes;
    Branch_Add branch_add;
    Switch_Branch switch_branch;
    Get get;
    Commit commit;
    Lock_Assets lock_assets;
    Unlock_Assets unlock_assets;
    Lock_File_Paths lock_file_paths;
    Unlock_File_Paths unlock_file_paths;
    Lock_List lock_list;
    Revert revert;
    Shelf_Remove shelf_remove;
    Sync_Committed_Cl sync_committed_cl;
    Tag_Add tag_add;
    Tag_Remove tag_remove;
    Content_Flag_Change content_flag_change;
    Build_Flag_Change build_flag_change;
    Build_Flag_Get build_flag_get;
    Hook_Force_Trigger hook_force_trigger;
    Reconcile reconcile;
    Maintenance maintenance;
    Check_Integrity check_integrity;
    Print_Cl print_cl;
    Print_User print_user;
    Print_Asset print_asset;
    Cl_List cl_list;
    Resolve_Conflicts resolve_conflicts;
    Conflict_List conflict_list;
    Diff diff;
    Diff_Cli diff_cli;
    Plugin_Request plugin_request;
    Import_Git import_git_branches;
    Import_Git import_git_data;
    Git_Import git_import;
    Git_Checkout git_checkout;
};

struct Kez_Queued_Request;
// A kind's step: one slice of the request's work; sets `done` once the request is complete. It may create requests
// and send command requests; it never removes requests itself.
using Kez_Queued_Request_Proc = void (*)(Kez_Client &client, Kez_Queued_Request &request, bool &done);

struct Kez_Queued_Request {
    uint64_t id = 0;
    Kez_Queued_Request_Type type = Kez_Queued_Request_Type::ADMIN_LOG_SYNC;
    uint32_t project_id = 0;  // the project the workspace must be on for the step to run; 0: any
    uint32_t branch_id = 0;   // the branch the workspace must be on; 0: any
    Kez_Queued_Request_Proc proc = nullptr;
    Kez_Queued_Request_State state = Kez_Queued_Request_State::NONE;
    bool can_run_offline = false;  // the step may run without an authenticated connection
    Kez_Queued_Request_Data data;
};

struct Kez_Client_Request_Queue {
    uint64_t last_request_id = 0;              // the last id given out
    std::vector<Kez_Queued_Request> requests;  // the head first
    uint64_t current_request_id = 0;           // the queued operation whose work is being done; 0: none
    bool is_processing = false;                // a step is running
    std::vector<Kez_Queued_Request> requests_waiting_add;  // created while a step runs
};

// Makes `id` the queue's current request for as long as it lives, then puts back the one before.
class Kez_Current_Request_Scope {
public:
    Kez_Current_Request_Scope(Kez_Client_Request_Queue &queue, uint64_t id)
        : queue_(queue), saved_(queue.current_request_id) {
        queue_.current_request_id = id;
    }
    ~Kez_Current_Request_Scope() { queue_.current_request_id = saved_; }
    Kez_Current_Request_Scope(const Kez_Current_Request_Scope &) = delete;
    Kez_Current_Request_Scope &operator=(const Kez_Current_Request_Scope &) = delete;

private:
    Kez_Client_Request_Queue &queue_;
    uint64_t saved_;
};

// A new request with the next id, the kind, the required project and branch (0: any), no step and empty data. While a
// step runs it waits aside; otherwise it goes just before the queued request `current_request_id` names, or at the
// end. The reference is valid until the next request is created or removed.
Kez_Queued_Request &kez_queued_request_create(Kez_Client &client, Kez_Queued_Request_Type type, uint32_t project_id,
                                              uint32_t branch_id);

// Runs one step of the head (the queue must not be empty): the gate, the started and finished lines, the position
// check, the step with `current_request_id` set to the head's id, and the waiting requests moved to the front.
void kez_client_process_queued_requests(Kez_Client &client);

// True when the head may run now: it runs offline, or the connection is AUTHENTICATED with a free place in its ring
// of requests awaiting answers and more than 65,535 free outgoing bytes. False for an empty queue.
bool kez_client_queue_head_can_run(Kez_Client &client);

// Releases what the request's kind owns (strings, lists); other members stay.
void kez_queued_request_reset(Kez_Client &client, Kez_Queued_Request &request);

// The first request with that id (of that kind) in the queue, then, when asked, among the waiting ones; null when
// none.
Kez_Queued_Request *kez_client_request_queue_get(Kez_Client &client, uint64_t request_id, bool search_also_waiting);
Kez_Queued_Request *kez_client_request_queue_get(Kez_Client &client, Kez_Queued_Request_Type type,
                                                 bool search_also_waiting);
