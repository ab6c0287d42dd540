// The workspace client: one per command-line run, made from a workspace folder. It owns its connection to the
// server, its workspace, and its copies of the server's metadata (users, projects with their branches, changelists
// and asset paths), kept under the workspace's ".kez/" folder.
//
// The client does one long job at a time (`state`). Local changes reach it as reconcile requests: every request is
// folded into the one pending `reconcile_request`, which starts a run (`reconcile_in_progress`) once the client is
// idle and `time_can_reconcile` has passed; requests close together thus start one run. Without a file watcher no
// reconcile is ever requested.
//
// Started with the members the repository, content, lock and workspace code read; the client's own components
// complete it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define XXH_STATIC_LINKING_ONLY  // XXH64_state_t by value
#include <xxhash.h>

#include "File_Watcher_Hotfix/File_Watcher.h"
#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "Kez_User.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "String_Cache/String_Cache.h"

struct Kez_Notification;

// ---- reconcile requests and the reconcile run -----------------------------------------------------------------------

// The long job a client is doing.
enum class Kez_Client_State : uint8_t { IDLE = 0, RECONCILING = 1, GETTING = 2, SHELVING = 3 };
std::string_view format_enum_name(Kez_Client_State state);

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

// One changed path: absolute, a folder's ending in "/", with the watcher's events seen for it.
struct Kez_Reconcile_Path {
    std::string full_path;
    File_Change_Event events{};
};

// One ignore verdict met by a reconcile walk.
struct Kez_Ignore_Data {
    std::string_view relative_path_norm;  // interned in the client's string cache
    Kez_Ignore ignore = Kez_Ignore::NOT_IGNORED;
};

// The verdicts a walk collects for whoever asked for them (the walk appends one per folder and file, the root
// excepted, when its run carries a cache).
struct Kez_Ignore_Cache {
    std::vector<Kez_Ignore_Data> data_list;
};

// The reconcile asked for and not yet begun.
struct Kez_Client_Reconcile_Request {
    Kez_Reconcile_Type type = Kez_Reconcile_Type::NONE;  // NONE: nothing pending
    std::vector<Kez_Reconcile_Path> paths;               // of a PATHS reconcile, in arrival order
    bool revert_local_changes = false;                   // the run reverts all local changes when it ends
    bool reload_locks = false;                           // the run rereads `.kez_locks` first
    Kez_Ignore_Cache *ignore_cache = nullptr;            // not owned; handed to the run and its walk
};

enum class Kez_Client_Reconcile_State : uint8_t {
    NONE = 0,
    REBUILDING_WS_FILES = 1,
    COMPUTING_CHECKSUMS = 2,
    RECONCILING = 3,
};

// The reconcile being carried out, reused by every run. Times are seconds since start (monotonic_seconds()).
struct Kez_Client_Reconcile {
    Kez_Client_Reconcile_State state = Kez_Client_Reconcile_State::NONE;
    Kez_Reconcile_Type type = Kez_Reconcile_Type::NONE;
    bool revert_local_changes = false;
    bool is_first_reconcile = false;  // the workspace had no file tree when the run started
    double time_started = 0;
    double time_started_checksums = 0;
    double time_started_reconciling = 0;
    double time_loading_fs_data = 0;  // spent by the walk loading ws_files.db
    int64_t progress_index = 0;       // the next path (REBUILDING_WS_FILES) or file (COMPUTING_CHECKSUMS)
    std::vector<Kez_Reconcile_Path> reconcile_paths;  // empty for FULL and stronger
    std::vector<Flat_Array_Locator> ws_files_need_checksums;
    int64_t ws_file_checksum_bytes_read = 0;  // of the current file
    int64_t checksum_bytes_read = 0;          // in this run
    int64_t checksum_bytes_size = 0;          // of every file listed for hashing
    std::vector<Flat_Array_Locator> ws_files_need_lock;
    File_Descriptor file;                     // the file being hashed, or none
    std::unique_ptr<uint8_t[]> file_buffer;   // the 4 MiB read buffer while hashing; kept by a cancel
    XXH64_state_t hash_data{};                // of the current file
    std::string_view no_commit_left;  // the rest of the no-commit text a partial match at a read's end waits for
    Kez_Ignore_Cache *ignore_cache = nullptr;  // taken from the request, for the walk
};

// ---- the client -----------------------------------------------------------------------------------------------------

// Owns its workspace, which points back at it (`workspace.owner`): a client never moves.
struct Kez_Client {
    std::string host;   // server host name or address
    std::string port;   // server port, as text
    std::string email;  // the e-mail the workspace logs in with; "bot" selects the bot login
    uint64_t token = 0;  // the bot token bound to this machine's id, from workspace.cfg; 0 when none
    Kez_Connection connection;       // its user_id is the logged-in user
    Kez_User_Db user_db;             // copy of the server's users, for names in logs
    Kez_Project_Db project_db;       // copies of the server's projects, rooted at the workspace's ".kez/"
    String_Cache string_cache;       // the client's interned strings
    Kez_Workspace workspace;
    Kez_Storage_Stats storage_stats;  // of the ".kez/" folder
    std::unique_ptr<File_Watcher> root_file_watcher;  // on the workspace folder; none: no reconcile is requested
    Kez_Client_State state = Kez_Client_State::IDLE;
    double time_can_reconcile = 0;  // earliest start of the requested reconcile, seconds since start
    Kez_Client_Reconcile_Request reconcile_request;
    Kez_Client_Reconcile reconcile_in_progress;

    Kez_Client() { workspace.owner = this; }
    Kez_Client(const Kez_Client &) = delete;
    Kez_Client &operator=(const Kez_Client &) = delete;
};

// Asks for a reconcile of the given type, only when the client has a file watcher: the pending type becomes the
// stronger of the two, the revert flag and the ignore cache take the given values, and the reconcile may start
// 0.3 s from now.
void kez_client_request_reconcile(Kez_Client &client, Kez_Reconcile_Type reconcile_type, bool revert_local_changes,
                                  Kez_Ignore_Cache *ignore_cache);

// Stops the reconcile in progress, only while the client is RECONCILING (DEBUG "Cancelling reconcile after %s"): the
// run's paths and file lists are emptied, its file closed, its hash state and counts zeroed (its read buffer kept),
// and the client becomes IDLE.
void kez_client_reconcile_cancel(Kez_Client &client);

// The workspace root, ".kez/" and `sub_path`.
std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path);
// The workspace root, ".kez/", the project id and "/".
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id);
// The workspace root, ".kez/", the project id, "/", the branch id, "/" and `sub_path`.
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path);

// The workspace's branch and its project, or nulls when the workspace's project or branch id is 0 or beyond its
// database.
std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client);

// Hands a LOCK_REQUEST or LOCK_RESPONSE notification to the editor plug-in attached to the client. No plug-in is ever
// attached to a client of this program, so nothing is forwarded.
void kez_client_push_actionable_notification(Kez_Client &client, const Kez_Notification &notification);

// The workspace's branch metadata folder followed by `file_name`. A workspace without a branch path is a failed
// assertion (the result is then `file_name` alone behind an empty folder).
std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name);
