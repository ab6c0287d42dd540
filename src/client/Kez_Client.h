// The workspace client: one per command-line run, made from a workspace folder. It owns its connection to the
// server, its workspace, and its copies of the server's metadata (users, projects with their branches, changelists
// and asset paths), kept under the workspace's ".kez/" folder.
//
// The client does one long job at a time (`state`). Local changes reach it as reconcile requests: every request is
// folded into the one pending `reconcile_request`, which starts a run (`reconcile_in_progress`) once the client is
// idle and `time_can_reconcile` has passed; requests close together thus start one run. Without a file watcher no
// reconcile is ever requested.
//
// Requests the client sends go through kez_client_push_request (numbered from 1, written at once or kept pending until
// the connection can take them); answers carrying an error go through kez_client_handle_request_error.
//
// Most of the client's operations are declared in the headers this one includes: the workspace, its reconcile and
// locks (Kez_Client_Workspace.h), shelving and committing (Kez_Client_Shelve.h), gets and reverts (Kez_Client_Get.h),
// and the commands' queued operations (Kez_Client_Queue.h).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define XXH_STATIC_LINKING_ONLY  // XXH64_state_t by value
#include <xxhash.h>

#include "File_Journal/File_Journal.h"
#include "File_Watcher_Hotfix/File_Watcher.h"
#include "Kez_Client_Get.h"
#include "Kez_Client_Get_Writer.h"
#include "Kez_Client_Queue.h"
#include "Kez_Client_Request_Queue.h"
#include "Kez_Client_Shelve.h"
#include "Kez_Client_Workspace.h"
#include "Kez_Connection.h"
#include "Kez_Log.h"
#include "Kez_Maintenance.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "Kez_User.h"
#include "Kez_Workspace.h"
#include "OS_Extras/File_Descriptor.h"
#include "OS_Extras/Process.h"
#include "String_Cache/String_Cache.h"

// ---- reconcile requests and the reconcile run -----------------------------------------------------------------------

// The long job a client is doing.
enum class Kez_Client_State : uint8_t { IDLE = 0, RECONCILING = 1, GETTING = 2, SHELVING = 3 };
std::string_view format_enum_name(Kez_Client_State state);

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
    double time_pending_since = 0;  // when the request that made it pending came; it is due 2 s later at the latest
};

enum class Kez_Client_Reconcile_State : uint8_t {
    NONE = 0,
    REBUILDING_WS_FILES = 1,
    COMPUTING_CHECKSUMS = 2,
    RECONCILING = 3,
};
std::string_view format_enum_name(Kez_Client_Reconcile_State state);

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
    int64_t restarts_in_a_row = 0;       // runs restarted since the last one that finished
    int64_t ignore_reload_failures = 0;  // failed rereads of `.kez_ignore` in a row before a run could start
    // Opens a file to hash (as open(2) does, -1 with errno on failure); tests set it to make opens fail. Nothing in the
    // program sets it.
    std::function<int(const char *full_path, int flags)> open_file;
};

// ---- the client -----------------------------------------------------------------------------------------------------

// What the command line must ask of the user before LOGIN can be sent.
enum class Kez_Login_State : uint8_t { NONE = 0, INPUT_PASSWORD = 1, INPUT_AND_CONFIRM_PASSWORD = 2 };
std::string_view format_enum_name(Kez_Login_State state);

// Where a queued operation that somebody waits for stands.
enum class Kez_Request_State : uint8_t { INVALID = 0, CREATED = 1, DONE = 2 };

// A handle on one queued operation: its id (0: none) and whether it is known to be finished.
struct Kez_Request_Tracker {
    uint64_t id = 0;
    Kez_Request_State state = Kez_Request_State::INVALID;
};

// Paces the automatic statistics requests while somebody shows them.
struct Kez_Client_Server_Stats_Tracker {
    Kez_Request_Tracker request_tracker;
    Timestamp128 time_next_request;
    int64_t num_subscribers = 0;
};

// Progress of a MAINTENANCE request, replaced by each answer until it reports `finished`.
struct Kez_Client_Server_Maintenance {
    std::vector<Kez_Purge_Data> purge_datas;
};

// Requests waiting for the connection to take them, in the order they were pushed; the ones before `current_index`
// have been written already.
struct Kez_Client_Pending_Requests {
    int64_t current_index = 0;
    std::vector<Kez_Command_Request> entries;
};

struct Kez_Import_Git;
struct Kez_Plugin;

struct Kez_Client_Import {
    Kez_Import_Git *git = nullptr;  // the git import in progress; none in this program
};

// A notification that awaits an answer from the user. Times are seconds since start.
struct Kez_Actionable_Notification {
    uint64_t id = 0;
    Kez_Notification notification;
    double time_received = 0;
};

enum class Kez_Client_Merge_State : uint8_t { NONE = 0, RUNNING = 1, REJECTED = 2, ACCEPTED = 3 };

// An external three-way merge started for a conflict (its process's pipes closed, no child, while none runs).
struct Kez_Client_Merge_In_Progress {
    Kez_Client_Merge_State state = Kez_Client_Merge_State::NONE;
    Kez_Conflict conflict;
    Process process;
};

enum class Kez_Resolve_Permission_State : uint64_t { NONE = 0, ASKED = 1, REFUSED = 2, GRANTED = 3 };
static_assert(sizeof(Kez_Resolve_Permission_State) == 8);

// Permission asked of the user before a conflict is resolved.
struct Kez_Client_Resolve_Permission {
    Kez_Resolve_Permission_State state = Kez_Resolve_Permission_State::NONE;
    uint32_t asset_id = 0;
    Kez_Conflict_State asset_state = Kez_Conflict_State::NONE;
    int64_t num_need_permission = 0;
};

// The largest finite double: no new connection attempt is due.
constexpr double KEZ_CLIENT_NO_RECONNECT_TIME = std::numeric_limits<double>::max();

// The workspace client. Made by kez_client_create (the record's defaults below hold before it runs) and ended by
// kez_client_destroy. It owns its workspace, which points back at it (`workspace.owner`): a client never moves.
// Times are seconds since start (monotonic_seconds()) unless said otherwise. A client has a workspace once the
// workspace's `path` is set.
struct Kez_Client {
    int64_t session_id = -1;  // number of this client within the process, from 1
    std::string host;   // server host name or address
    std::string port;   // server port, as text
    std::string email;  // the e-mail the workspace logs in with; exactly "bot" selects the bot login
    uint64_t token = 0;  // the bot token bound to this machine's id, from workspace.cfg; 0 when none
    Kez_Connection connection;       // its user_id is the logged-in user
    Kez_Server_Config server_config;  // copy of the server's configuration
    Kez_Server_Stats server_stats;    // copy of the server's last statistics
    int64_t server_storage_bytes_cached = 0;  // the server's used storage as last reported
    Kez_Client_Server_Stats_Tracker server_stats_tracker;
    Kez_Client_Server_Maintenance server_maintenance;
    Kez_Admin_Log admin_log;                   // copy of the server's admin log
    std::unique_ptr<Kez_Firewall> firewall;    // copy of the server's firewall, once asked for
    Kez_User_Db user_db;             // copy of the server's users, for names in logs
    Kez_Project_Db project_db;       // copies of the server's projects, rooted at the workspace's ".kez/"
    String_Cache string_cache;       // the client's interned strings
    Kez_Workspace workspace;
    bool is_working = false;  // something was done during the current tick
    Kez_Storage_Stats storage_stats;  // of the ".kez/" folder
    std::unique_ptr<File_Watcher> root_file_watcher;  // on the workspace folder; none: no reconcile is requested
    Kez_Client_Logger_Data logger_data;
    Journal journal;  // the workspace's file journal
    Kez_Client_State state = Kez_Client_State::IDLE;
    double time_can_reconcile = 0;  // earliest start of the requested reconcile
    File_Descriptor reconcile_timer;  // wakes the tick loop's wait when a pending reconcile falls due
    Kez_Client_Reconcile_Request reconcile_request;
    Kez_Client_Reconcile reconcile_in_progress;
    // The decoders and read windows of the two threads that write a get's new files in batches; released with the get.
    Kez_Get_Writer_Buffers get_writers[2];
    double time_can_reconnect = KEZ_CLIENT_NO_RECONNECT_TIME;  // kept for a front end; nothing here waits for it
    int64_t times_failed_reconnection = 0;  // consecutive failed connection attempts
    // The command line's attempts at a first answer (kez_client_connect_limits): the current connection's start,
    // whether it has had an answer, the attempts that ended without one, and when the next attempt is due (0: none).
    double time_connect_started = 0;
    bool is_connection_answered = false;
    int64_t unanswered_attempts = 0;
    double time_retry_connect = 0;
    uint64_t last_request_id = 0;           // the last id given to a command request; ids start at 1
    Kez_Client_Pending_Requests requests;   // requests the connection could not take yet
    Kez_Client_Request_Queue request_queue;
    Kez_Maintenance maintenance;  // a maintenance task of the client's own; none in this program
    Kez_Client_Import import;
    uint64_t last_actionable_notification_id = 0;
    std::vector<Kez_Actionable_Notification> actionable_notifications;
    std::vector<Kez_Actionable_Notification> new_actionable_notifications;  // not yet shown
    double time_can_free_cls = 0;  // next time the idle tick frees cached changelists
    Kez_Login_State login_state = Kez_Login_State::NONE;
    Kez_Client_Merge_In_Progress merge_in_progress;
    Kez_Client_Resolve_Permission resolve_permission;
    Kez_Plugin *plugin = nullptr;  // the attached editor plug-in; none in this program
    // A COMMIT went out and its connection was lost before the answer: whether it landed is unknown, so the command
    // that sent it has failed (the command line's exit status says so).
    bool lost_commit = false;
    // The queued COMMIT whose commit the server acknowledged (0: none): a connection lost after that leaves only the
    // follow-up syncs undone, which the next command does; the commit's command did its job.
    uint64_t landed_commit_request_id = 0;
    // Paged answers and admin-log announcements, bounded so that a broken or hostile server cannot keep a command
    // waiting or syncing for ever: when the last part of a paged answer arrived (0: none awaited) and what it said,
    // and the admin-log syncs in a row that an ADMIN_LOG_CHANGED asked for and that brought no action.
    double time_last_answer_part = 0;
    std::string last_answer_part;
    bool is_admin_log_change_announced = false;
    int64_t empty_announced_admin_log_syncs = 0;
    // A reconcile ended while the workspace held a committed changelist that the project's copy did not know yet
    // (a run stopped after recording its commit, before its project sync): the statuses it gave are not to be trusted.
    bool reconciled_before_held_cls_synced = false;
    // Shelves no workspace changelist links any more whose last revision the client is syncing before it empties
    // them on the server (kez_client_release_shelf).
    std::vector<uint32_t> shelves_to_release;

    Kez_Client() { workspace.owner = this; }
    Kez_Client(const Kez_Client &) = delete;
    Kez_Client &operator=(const Kez_Client &) = delete;

    // Logs one message at INFO.
    template <class... Args>
    void log(std::string_view format, const Args &...args) const {
        kez_log(Kez_Log_Level::INFO, format, args...);
    }
};

// ---- lifecycle ------------------------------------------------------------------------------------------------------

// A new client: the record's defaults, then its session number from the process's counter (the first client gets
// 1), copies of host, port and e-mail, its logger (that output besides its file, console level INFO, counting into
// `storage_stats.log_bytes`), a string cache of 4,096 entries, its user copy, its connection (DISCONNECTED, room for
// 256 requests awaiting answers) and the first freeing of cached changelists an hour from now. The caller installs
// the client's logger in the context when it wants the client's lines to go there.
std::unique_ptr<Kez_Client> kez_client_create(std::string_view host, std::string_view port, std::string_view email,
                                              Kez_Logger_Output logger_output);

// Ends a client: DEBUG "Destroying Client...", the socket and the log closed. Unless `is_exiting_app`: a running
// built-in server is stopped first, the string cache and user copy are released, and the record is freed (`client`
// becomes null; a context sink or journal that was the client's goes back to the command line's sink and none). With
// `is_exiting_app` the record stays where it is, everything else left to the end of the process.
void kez_client_destroy(std::unique_ptr<Kez_Client> &client, bool is_exiting_app);

// The console's level for the client; a client with a workspace also keeps it in workspace.cfg (saved, the outcome
// not checked).
void kez_client_set_log_level(Kez_Client &client, Kez_Log_Level log_level);

// True once the client's workspace has its path.
bool kez_client_has_workspace(const Kez_Client &client);

// ---- creation from a workspace folder -------------------------------------------------------------------------------
//
// Every workspace command runs one client made from its workspace folder. During the creation the context's logger,
// log data and journal are the new client's; the caller's are back when it returns. The workspace's journal (data
// version 9, in ".kez/") is loaded first, replaying what an interrupted run left; everything written afterwards goes
// through the transaction "workspace-init", which a failure aborts, leaving none of its files behind. A folder that
// is not a workspace yet becomes one: ".kez/" is made private (0700) before anything is written in it. The log
// file's lock keeps a second client off the workspace for the whole life of the client.

constexpr uint32_t KEZ_WORKSPACE_JOURNAL_DATA_VERSION = 9;

struct Kez_Client_Ui;  // the graphical client's; none in this program

// A ready client of the folder `workspace_path` ("\" read as "/", ending in "/"), or none after logging why (the
// half-made client is destroyed). `earlier_logger`: a logger whose memory ring is copied into the client's. With
// `auto_connect` and host, port and e-mail in workspace.cfg, the workspace's `auto_sync` is set and the client
// connects (a failed connect leaves it DISCONNECTED; the creation still succeeds) as soon as workspace.cfg is read,
// sending the handshake's first message before the rest of the workspace loads.
std::unique_ptr<Kez_Client> kez_client_create_from_workspace(std::string_view workspace_path,
                                                             bool listen_to_filesystem,
                                                             Kez_Logger_Output logger_output,
                                                             Kez_Client_Logger_Data *earlier_logger,
                                                             bool auto_connect, bool auto_sync);

struct Kez_Client_Init_Workspace_Result {
    bool success = false;
    bool upgraded = false;  // loading converted an older workspace data version
};
// Opens the log with its lock (in CLI mode retried 8 times 0.2 s apart: INFO "Will retry to open log for a bit...";
// then ERROR "Are you sure you don't have another Kez client running on %?"), loads the workspace, takes its log
// level, and with `listen_to_filesystem` starts the watcher on the workspace folder and asks for a FULL reconcile.
Kez_Client_Init_Workspace_Result kez_client_init_workspace(Kez_Client &client, std::string_view workspace_path_norm,
                                                           bool listen_to_filesystem);

// The journal's callback: a file under ".kez/" changed size by `delta_size_bytes` (`user_data` is the client).
void kez_client_on_journal_file_written(std::string_view file_path, int64_t delta_size_bytes, void *user_data);

// Run when a client is created: deletes the revision folder of every line of the workspace project's expiry list
// that expired at or before now, drops those lines and writes the list again when any was dropped. Folders are
// removed only below the project's "cls/" folder and no link is followed. The number of lines dropped.
int64_t kez_client_delete_expired_revisions(Kez_Client &client);

// Whether the workspace holds (as its current changelist or one of its committed ones) a changelist that the
// project's copy does not know as committed yet; Kez_Client_Metadata_Sync.cpp.
bool kez_client_holds_unsynced_cl(Kez_Client &client);

// ---- the tick (Kez_Client_Update.cpp) -------------------------------------------------------------------------------

struct Kez_Client_Update_Result {
    double update_time = 0;  // seconds the call took
    bool done = false;       // CLI mode: the connection is lost and the client idle with an empty queue
};

// The client's work for one tick, in passes until the tick's deadline (`frame_end_time`) or until nothing more can
// progress (at least one pass): the watcher's changes, the connection (LOGIN_START on reaching AUTHENTICATING;
// ERROR "Disconnected from server" on a loss), at most one message per pass, the heartbeat, the outgoing work, and
// while IDLE a due reconcile, else with no answer awaited one step of the queue or the project's background work.
// A lost connection reports every COMMIT still unanswered (kez_client_end_lost_commits). In CLI mode it aborts the
// shelves (last first) and cancels the get, and an IDLE client then drops every queued request that cannot run
// offline (ERROR "Not connected to the server, dropping queued request % (id: %)"; DEBUG for the finished COMMIT
// request of a commit reported as lost; WARN for a commit the server acknowledged and the syncs that follow it, and
// then a WARN in place of the ERROR "Disconnected from server"), so that a command whose server went away ends. A pass that moves nothing
// while requests or bytes are in flight ends the passes: the rest waits for the socket. `delta_time` advances the
// traffic history (0 between ticks, when the loop runs the update for a socket or watcher that became ready).
Kez_Client_Update_Result kez_client_update(Kez_Client &client, float delta_time);

struct Kez_Wait_Descriptor;
// What the tick loop waits on between ticks: the connection's socket (kez_connection_add_wait_descriptor) and the
// file watcher's descriptor.
void kez_client_add_wait_descriptors(Kez_Client &client, std::vector<Kez_Wait_Descriptor> *descriptors);

// One response, answering the oldest request awaiting one (see Kez_Client_Update.cpp for the frame). The response is
// released before it returns. A response that does not answer that request (its id or its type differ) is refused:
// ERROR, and the connection is dropped.
void kez_client_handle_response(Kez_Client &client, Kez_Command_Response &response);
// Whether an answer without error keeps the bounds of what the client holds, checked before any handler runs: ids that
// would grow the client's tables past what the answer itself carries, counts not backed by what was sent, sizes that
// overflow. Empty when it does; otherwise the text naming the field, and the frame drops the connection with it.
// A PROJECT_SYNC part that passes moves the pending request's `sent_asset_id` to the highest asset id received.
std::string kez_client_response_bounds_fault(Kez_Client &client, Kez_Command_Request &request,
                                             const Kez_Command_Response &response);

// Logs the client's working state (WARN first and last line, INFO between); credentials never appear.
void kez_client_log_internal_state(Kez_Client &client);

// Starts the pending reconcile when the client is idle (it becomes RECONCILING), and advances the run one tick;
// Kez_Client_Reconcile.cpp.
void kez_client_reconcile(Kez_Client &client);
void kez_client_handle_reconcile(Kez_Client &client);
// The watcher's callback: one merged change of the workspace tree (`user_data` is the client).
void kez_process_file_change(File_Watcher &watcher, const File_Change &change, void *user_data);

// ---- connecting and logging in (Kez_Client_Login.cpp) ---------------------------------------------------------------
//
// Connecting opens the connection to host:port (or first starts the workspace's built-in server); once its TLS
// handshake is done the tick sends LOGIN_START; the answer says which credential to send (a saved login token, the
// hash of a typed password, the bot token), and LOGIN's answer makes the connection AUTHENTICATED with the token every
// later request carries. A server whose certificate differs from the one trusted before fails the handshake, so
// nothing of the login reaches it.

// The client's network protocol and the version LOGIN_START announces, whatever the server runs.
constexpr uint32_t KEZ_CLIENT_NET_VERSION = 6;
constexpr App_Version KEZ_CLIENT_LOGIN_VERSION = {1, 1, 3, 0};

// Opens the connection: ERROR "Missing some data to connect to a server, trying to connect with %|%:%" without host,
// port or e-mail; a workspace whose built-in server folder has no running server starts it instead and goes no
// further; otherwise kez_connection_connect, after which the back-off is cleared (connecting) or a failed attempt
// recorded (still DISCONNECTED). LOGIN_START and LOGIN still waiting from an earlier connection are dropped first:
// they belong to that connection.
void kez_client_connect(Kez_Client &client);

// Records a failed or lost connection: starts the built-in server when the workspace has its folder, one more failed
// attempt, and the next attempt due min(30 x failures, 300) s from now. It does not connect.
void kez_client_request_reconnect(Kez_Client &client);

// A command of the command line whose connection ends before the server's first answer (closed by the server, or no
// answer within `answer_seconds` of the connect) connects again, up to `attempts` attempts in all, waiting
// `first_backoff_seconds` before the second and twice as long before each next one. Each attempt that ends so logs a
// WARN ("<why> (attempt <n> of <attempts>); connecting again in <s> s"); the last logs an ERROR
// ("<why>; gave up after <attempts> attempts") and the command fails. A refused certificate or any other failed
// handshake is not tried again.
struct Kez_Client_Connect_Limits {
    int64_t answer_seconds = 60;
    double first_backoff_seconds = 1;
    int64_t attempts = 4;
};
// The test seam: "<answer seconds>,<first backoff seconds>,<attempts>" replaces the limits (for tests only).
constexpr const char *KEZ_TEST_CONNECT_LIMITS_VARIABLE = "KEZ_TEST_CONNECT_LIMITS";
Kez_Client_Connect_Limits kez_client_connect_limits();

// The command line's side of a connection that ended or failed before its first answer, for the reason `why`: the
// next attempt is scheduled, or the command has failed (see Kez_Client_Connect_Limits). False when the attempts are
// spent.
bool kez_client_retry_unanswered(Kez_Client &client, std::string_view why);
// The scheduled attempt, once it is due: connects again (a TCP failure counts as an unanswered attempt).
void kez_client_retry_connect_if_due(Kez_Client &client);
// Ends the current connection when it has gone `answer_seconds` without its first answer (counted as an unanswered
// attempt). Command line only.
void kez_client_check_first_answer(Kez_Client &client);

// Ends the current connection when a paged answer has gone `answer_seconds` (Kez_Client_Connect_Limits) without
// its next part, with an ERROR naming what its last part said. Command line only.
void kez_client_check_answer_parts(Kez_Client &client);

// An ADMIN_LOG_CHANGED may ask for this many admin-log syncs in a row that bring no action; the next such sync drops
// the connection with an ERROR naming the announcement.
constexpr int64_t KEZ_CLIENT_MAX_EMPTY_ANNOUNCED_ADMIN_LOG_SYNCS = 8;

// LOGIN_START with the e-mail, this machine's id and KEZ_CLIENT_LOGIN_VERSION; nothing without an e-mail.
void kez_client_login_start(Kez_Client &client);

// LOGIN, once LOGIN_START has named the user (nothing before): the bot token for the e-mail "bot" exactly, the hash
// of `password` when it is not empty, else the saved login's token (all zero without one). The caller wipes its copy
// of the password once this returns.
void kez_client_login(Kez_Client &client, std::string_view password);

// The password hash a client sends: word i is XXH64 of the password's bytes with the i-th of four fixed seeds (fixed
// for good: a change makes every stored password unusable).
Kez_Auth_Hash kez_client_hash_password(std::string_view password);

// The LOGIN_START answer (its request is then finished): the server's identity checked against the workspace's
// (stored when the workspace has none; another one logs ERROR "Your workspace was setup with a server with a unique
// id (%) that doesn't match ..." and disconnects), the user id, and what to ask of the user; a TOKEN answer with a
// usable saved login logs in at once.
void kez_client_handle_login_start_response(Kez_Client &client, const Kez_Command_Request &request,
                                            const Kez_Command_Response &response);

// The LOGIN answer (its request is then finished): the connection's token (the bot token as it is, otherwise the
// rehashed form of the new or saved login token; a new one is saved in kez_login.db), AUTHENTICATED, INFO
// "Connected", and the admin-log sync when the workspace synchronises automatically.
void kez_client_handle_login_response(Kez_Client &client, const Kez_Command_Request &request,
                                      const Kez_Command_Response &response);

// ---- requests (Kez_Client_Requests.cpp) -----------------------------------------------------------------------------
//
// Every command request goes through kez_client_push_request: it gets the next id, the running queued operation's id
// and its creation time, and is written at once when the connection can take it, or waits in `requests`. The
// connection can take a request when its ring of requests awaiting answers is not full, a whole frame's room is free
// at its outgoing write position, and it is AUTHENTICATED, or AUTHENTICATING for LOGIN_START and LOGIN. (A request
// handed over while AUTHENTICATING would be refused and lost, so the others wait for AUTHENTICATED.)

// Numbers the request and writes it or keeps it pending (the client then owns it); its id.
uint64_t kez_client_push_request(Kez_Client &client, Kez_Command_Request &request);

// Writes pending requests in order while the connection can take them (LOGIN_START and LOGIN may pass requests that
// wait for the login); the list is emptied once the last has been written.
void kez_client_handle_requests(Kez_Client &client);

// Drops the pending LOGIN_START and LOGIN requests: they belong to the connection they were made for.
void kez_client_drop_pending_login_requests(Kez_Client &client);

// Seconds of silence on an AUTHENTICATED connection after which the tick sends a heartbeat.
constexpr double KEZ_CLIENT_HEARTBEAT_SECONDS = 120;
// True when the connection is AUTHENTICATED and nothing was written on it for KEZ_CLIENT_HEARTBEAT_SECONDS.
bool kez_client_is_heartbeat_due(const Kez_Client &client);
// One HEARTBEAT notification (saying whether a debugger traces the process), when the connection is AUTHENTICATING or
// later and has room; otherwise nothing.
void kez_client_push_heartbeat_notification(Kez_Client &client);

// Reacts to an answer that carries an error: ERROR "[FAIL] %: %" first, then what the failed request was part of is
// undone or repeated (a refused credential is forgotten, in kez_login.db too, and the client connects again; a
// login that fails otherwise disconnects; shelves are aborted; ...). Not a failure: CHANGELIST_UNKNOWN_ID for a
// workspace changelist's shelf, answering SHELVE_BEGIN or SHELVE_SYNC, which kez_client_shelve_begin_anew or
// kez_client_forget_unknown_shelf take with their WARN only.
void kez_client_handle_request_error(Kez_Client &client, const Kez_Command_Request &request,
                                     const Kez_Command_Response &response);

// Ends the shelve in progress with that id without a shelf (its record freed, its workspace changelist and files
// back to rest, the client IDLE, ERROR "Shelve with id % aborted", SHELVE_ABORT sent while AUTHENTICATED and
// `tell_server`); an unknown id only logs WARN "Cannot abort shelve in progress with id %, ignoring shelve abort".
// A shelve the server never heard of is ended with `tell_server` false.
void kez_client_shelve_abort(Kez_Client &client, uint64_t shelve_id, bool tell_server = true);

// ADMIN_LOG_SYNC with the number of actions held; its id.
uint64_t kez_client_sync_admin_log(Kez_Client &client, bool sync_project, Kez_Client_Print_Mask print_mask,
                                   std::string_view project_id_or_name, uint32_t cl_id);

// ---- metadata and administration requests (Kez_Client_Metadata_Requests.cpp) ----------------------------------------
//
// Builders of the small requests that change the server's metadata or ask for it. Each fills one request record
// (strings and lists copied) and sends it through kez_client_push_request; each returns the request id, 0 when it
// sent nothing. Their answers are applied by the response handling.

// USER_EDIT and USER_ADD, only when the logged-in user (the connection's user id; the bot record for 0xFFFFFFFF) is
// known locally and either ranks above BOT or is the user of `user_data`; otherwise nothing is sent (0) and nothing
// logged. This only saves a round trip: the server checks the role again.
uint64_t kez_client_edit_user(Kez_Client &client, const Kez_User_Data &user_data);
uint64_t kez_client_add_user(Kez_Client &client, const Kez_User_Data &user_data);
uint64_t kez_client_request_shutdown(Kez_Client &client, bool restart, bool abort_pending_requests);
uint64_t kez_client_get_bot_token(Kez_Client &client, bool generate);
uint64_t kez_client_add_branch(Kez_Client &client, uint32_t project_id, std::string_view branch_name,
                               uint32_t root_cl_id, Kez_Branch_State branch_state, bool auto_switch);
uint64_t kez_client_edit_branch(Kez_Client &client, uint32_t project_id, const Kez_Branch_Data &branch_data);
uint64_t kez_client_edit_project(Kez_Client &client, const Kez_Project_Data &project_data);
uint64_t kez_client_add_project(Kez_Client &client, const Kez_Project_Data &project_data);
uint64_t kez_client_request_maintenance(Kez_Client &client, int64_t age_in_seconds,
                                        std::span<const Kez_Purge::Type> purge_types);
uint64_t kez_client_request_tag_add(Kez_Client &client, const Kez_Project &project, uint32_t cl_id,
                                    std::string_view tag_name, bool allow_move);
uint64_t kez_client_request_tag_remove(Kez_Client &client, const Kez_Project &project, std::string_view tag_name);
uint64_t kez_client_request_set_cl_stable_state(Kez_Client &client, const Kez_Project &project, uint32_t cl_id,
                                                Kez_Stable_State stable_state);
// BUILD_FLAG_CHANGE with the flag's id and state; its data too unless `ignore_flag_data` (then empty).
uint64_t kez_client_request_set_build_flag(Kez_Client &client, const Kez_Project &project, Kez_Shelf_Id shelf_id,
                                           const Kez_Build_Flag_Entry &build_flag, bool ignore_flag_data);
// SYNC_COMMITTED_CL with the local entry's edit time, for a COMMITTED changelist of a known project; otherwise ERROR
// "Failed to sync % from project id %, no project with this id", "Failed to sync %:%, no changelist with this id" or
// "Failed to sync %:%, the changelist is not committed" and nothing is sent.
uint64_t kez_client_request_sync_committed_cl(Kez_Client &client, uint32_t project_id, uint32_t cl_id);
// PROJECT_SYNC of a held project (0: the workspace's) with its last asset id, last synced and head changelist ids,
// and the workspace's branch id and head when the workspace's project and branch are held (also when another
// project is synced). Nothing for a project the client does not hold.
uint64_t kez_client_sync_project(Kez_Client &client, uint32_t project_id);
// The CURRENT_CHANGELIST notification (the workspace's project, branch and current changelist), only while
// AUTHENTICATED with a workspace.
void kez_client_notify_current_cl(Kez_Client &client);
// The workspace now stands at `cl_id`: committed ids emptied, workspace.cfg saved (a failed save keeps the change in
// memory and logs ERROR "Failed to save the workspace, its current changelist % was not recorded"), the server told.
void kez_client_set_current_cl_id(Kez_Client &client, uint32_t cl_id);
// The bot record for 0xFFFFFFFF; for 0 the logged-in user (the connection's, or before the login the user of the
// client's e-mail address); otherwise the user of that id; null when unknown.
Kez_User *kez_client_get_user(Kez_Client &client, uint32_t user_id);

// Bounds of what the parts of a SYNC_COMMITTED_CL answer may pile up on the request; what arrives beyond them is
// dropped with one ERROR "Ignoring the rest of the changelist % data from the server, it exceeds % bytes".
constexpr int64_t KEZ_SYNC_COMMITTED_CL_MAX_COMMENT_BYTES = 1 << 20;
constexpr int64_t KEZ_SYNC_COMMITTED_CL_MAX_BUILD_FLAGS = 256;  // one per flag id
// One part of a SYNC_COMMITTED_CL answer: its comment piece and build flags join the request's; the part marked
// `finished` applies them to the changelist (edit time, stable state, editing user, comment, build flags), moves the
// branch's stable head (forward to a newly STABLE changelist above it; back to the previous STABLE one, or 0, when
// the head stops being STABLE) and writes cl.db, the changelist and a moved head's branch_info in one journal
// transaction ("sync-committed-cl").
void kez_client_handle_sync_committed_cl(Kez_Client &client, Kez_Command_Request &request,
                                         Kez_Command_Response &response);

// SHELVE_SYNC for a changelist of the workspace's project: `synced_revision` counts the revision files held locally
// from revision 1 on without a gap (0 for an unknown changelist), `uid` is the connection's next `last_uid`. 0
// without a project.
uint64_t kez_client_shelve_sync(Kez_Client &client, uint32_t cl_id, const Kez_Post_Shelve_Options &options);

// ASK_LOCK for an asset of the workspace's branch that another user holds; nothing otherwise.
uint64_t kez_client_ask_lock(Kez_Client &client, uint32_t asset_id);
// GIVE_LOCK of an asset of the workspace's branch to `user_id` (`give` false refuses the request).
uint64_t kez_client_request_give_lock(Kez_Client &client, uint32_t asset_id, uint32_t user_id, bool give);
// Tells the attached editor plug-in where the workspace stands (Kez_Client_Plugin.cpp).
void kez_client_plugin_notification_workspace_info(Kez_Client &client);

// Queued operations (Kez_Client_Request_Queue.cpp); each returns the queued request's id, 0 when nothing was queued.
// ADMIN_LOG_SYNC: its step sends kez_client_sync_admin_log.
uint64_t kez_client_queue_admin_log_sync(Kez_Client &client, bool sync_project, Kez_Client_Print_Mask print_mask,
                                         std::string_view project_id_or_name, uint32_t cl_id);
// PROJECT_SYNC of a project id (0: the workspace's; nothing when that is 0 too), queued as its decimal text.
uint64_t kez_client_queue_project_sync(Kez_Client &client, uint32_t project_id);
// PROJECT_SYNC of a project id or name, unless one with byte for byte the same text is queued or waits to be
// (DEBUG "Discarding project sync for %, there'a already one queued up"). The step resolves the text: wholly a
// non-zero decimal number names an id ("No project with id % exists."), anything else a name ("No project with name
// % exists."), then sends kez_client_sync_project.
uint64_t kez_client_queue_project_sync(Kez_Client &client, std::string_view project_id_or_name);
// SYNC_COMMITTED_CL, run only while the workspace is on `project_id`; its step sends
// kez_client_request_sync_committed_cl.
uint64_t kez_client_queue_sync_committed_cl(Kez_Client &client, uint32_t project_id, uint32_t cl_id);

// ---- notifications (Kez_Client_Notifications.cpp) ----------------------------------------------------------------

// One notification of the server, already accepted by kez_notification_is_valid: logs what happened and queues the
// synchronisation that fetches the new state (or applies locks and stable states at once). Notifications about
// other projects, branches, changelists or assets never fail. The notification's lists may be taken over.
void kez_client_handle_notification(Kez_Client &client, Kez_Notification &notification);

// ---- the built-in server (Kez_Client.cpp) ---------------------------------------------------------------------------
//
// A workspace may carry its own server folder, ".kez_server/". Outside the command line the client runs it as a child
// of its own executable (`server -path ./ -port <port> -built_in 1 -allow_dv_upgrade 1`, started in that folder from
// an argument vector) before it connects, and stops it with SIGINT when it goes away.

constexpr std::string_view KEZ_BUILT_IN_SERVER_FOLDER = ".kez_server/";

// True when the client has a workspace and its built-in server folder exists.
bool kez_client_has_built_in_server(const Kez_Client &client);
// True when the workspace's server process is running (asked with a wait of at most 1 ms).
bool kez_client_is_built_in_server_running(Kez_Client &client);
// Starts the built-in server when needed; true when one runs or was started. Refused (false) without the folder or a
// port, in command-line mode (ERROR), and from a folder that is not a real directory of the workspace. The next
// connection attempt is due 5 s later for a folder without a certificate yet, else 0.25 s.
bool kez_client_start_built_in_server(Kez_Client &client);
// Disconnects and sends SIGINT to the built-in server, without waiting; only while its folder exists.
void kez_client_stop_built_in_server(Kez_Client &client);

// ---- reconcile requests ---------------------------------------------------------------------------------------------

// Asks for a reconcile of the given type, only when the client has a file watcher: the pending type becomes the
// stronger of the two, the revert flag and the ignore cache take the given values, and the reconcile may start
// 0.3 s from now.
void kez_client_request_reconcile(Kez_Client &client, Kez_Reconcile_Type reconcile_type, bool revert_local_changes,
                                  Kez_Ignore_Cache *ignore_cache);
// Makes a pending reconcile due at once. For the ones the client asks for itself (at start, after its own writes or
// records): the 0.3 s lets a user's burst of edits settle, and there is none to wait for.
void kez_client_reconcile_due_now(Kez_Client &client);

// Stops the reconcile in progress, only while the client is RECONCILING (DEBUG "Cancelling reconcile after %s"): the
// run's paths and file lists are emptied, its file closed, its hash state and counts zeroed (its read buffer kept),
// and the client becomes IDLE.
void kez_client_reconcile_cancel(Kez_Client &client);

// While an idle client's reconcile is pending, adds a timer that becomes readable when it falls due, so that the run
// starts then rather than at the end of the tick the loop waits in.
void kez_client_add_reconcile_wait_descriptor(Kez_Client &client, std::vector<Kez_Wait_Descriptor> *descriptors);

// ---- paths and look-ups ---------------------------------------------------------------------------------------------
//
// The metadata folder is the workspace path followed by ".kez/"; a project's folder adds its id and "/", a branch's
// folder its id and "/". Projects and branches are found by 1-based ids in the client's copies: none for 0 or an id
// beyond the list.

// The metadata folder followed by `sub_path`.
std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path);
// The project's folder. An id of 0 is a failed assertion.
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id);
// The branch's folder followed by `sub_path`. Ids of 0 are a failed assertion.
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path);

// The project with the workspace's (or the given) id, or none.
Kez_Project *kez_client_get_project(Kez_Client &client);
Kez_Project *kez_client_get_project(Kez_Client &client, uint32_t project_id);
// The workspace's (or the given) branch and its project, each or none; no project gives no branch.
std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client);
std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client, uint32_t project_id,
                                                             uint32_t branch_id);
// A text that is wholly a decimal number other than 0 names a project by id (ERROR "No project with id %" when
// there is none); any other text (empty, "0", "12a") names it by name, ASCII letters folded (ERROR "No project with
// name %").
Kez_Project *kez_client_get_project_by_id_or_name(Kez_Client &client, std::string_view project_id_or_name);
// A client's reading of a changelist named on its command line: a reference resolved in the workspace's project and
// branch (or, in `with_project` when that is another project, without branch keywords), with the existence check;
// when that gives no changelist, the text as a tag name of that project. 0 when neither names one.
uint32_t kez_client_get_cl_id_from_string(Kez_Client &client, std::string_view text, Kez_Project *with_project);

// The connection is AUTHENTICATED.
bool kez_client_is_connected(const Kez_Client &client);
// A command request awaits its answer on a connection that is not DISCONNECTED, or the queue or its waiting list
// holds a request.
bool kez_client_has_pending_requests(const Kez_Client &client);

// A tracker of the queued request with that id, CREATED.
Kez_Request_Tracker create_tracker(uint64_t id);
// Whether the tracked request is finished: at once for id 0 or a DONE tracker; otherwise once no request with its id
// is left in the queue or its waiting list, and the tracker then becomes DONE.
bool kez_client_mark_request_tracker_done(Kez_Client &client, Kez_Request_Tracker &tracker);

// Hands a LOCK_REQUEST or LOCK_RESPONSE notification to the editor plug-in attached to the client (Kez_Client_Plugin.cpp).
void kez_client_push_actionable_notification(Kez_Client &client, const Kez_Notification &notification);

// The workspace's branch metadata folder followed by `file_name`. A workspace without a branch path is a failed
// assertion (the result is then `file_name` alone behind an empty folder).
std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name);

// ---- the server's metadata and administration answers (Kez_Client_Metadata.cpp, Kez_Client_Metadata_Sync.cpp) -------
//
// The client's copies of users, projects, branches and tags change only by replaying the server's admin log; the
// answers to administrative requests report, store what the server sent and ask for the log instead of editing the
// copies. A project sync streams what the client lacks in parts: everything a part brings is applied in memory (a
// changelist it completes is written at once), and the last part writes the changelist database, the asset paths,
// and the branch files together in one journal transaction, so that a client stopped at any instant keeps its
// previous complete mirror and the next sync asks for the rest again.
//
// Each handler answers one response of its type and says whether its request is finished.

bool kez_client_handle_admin_log_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                               Kez_Command_Response &response);
// Replays the actions in order on the client's copies and saves what changed: the user database, the project
// database, then each project's branch and tag databases in ascending project id. A user, project or branch is added
// only with the next free id (the bot's id apart); any other id is skipped with an ERROR.
void kez_client_process_admin_actions(Kez_Client &client, const std::vector<Kez_Admin_Action> &actions);
bool kez_client_handle_project_sync_response(Kez_Client &client, Kez_Command_Request &request,
                                             Kez_Command_Response &response);
// PROJECT_ADD, PROJECT_EDIT, BRANCH_ADD, BRANCH_EDIT, TAG_ADD, TAG_REMOVE, STABLE_STATE_CHANGE, BUILD_FLAG_CHANGE,
// QUERY_CLS.
bool kez_client_handle_metadata_response(Kez_Client &client, Kez_Command_Request &request,
                                         Kez_Command_Response &response);
// SHUTDOWN, SERVER_CONFIG, MAINTENANCE, CHECK_INTEGRITY, FIREWALL_EDIT, FIREWALL_GET, BOT_TOKEN_GET, SERVER_STATS,
// USER_ADD, USER_EDIT, USER_RESET_PASSWORD, HOOK_FORCE_TRIGGER.
bool kez_client_handle_server_admin_response(Kez_Client &client, Kez_Command_Request &request,
                                             Kez_Command_Response &response);

// At most this many changelists go into one QUERY_CLS.
constexpr size_t KEZ_CLIENT_QUERY_CLS_MAX = 2720;
// Whether any of the project's three changelist id queues holds an id.
bool kez_client_has_cl_ids_waiting(const Kez_Project &project);
// Works through the project's changelist id queues until they are empty, the connection has no room or the tick's
// deadline has passed: SYNC_COMMITTED_CL for each id to sync whose changelist is committed, QUERY_CLS for up to
// KEZ_CLIENT_QUERY_CLS_MAX ids to query at a time, and, with no room or nothing to send, one content-flag rebuild per
// repetition (also without a connection).
void kez_client_handle_cls_ids_need_sync(Kez_Client &client, Kez_Project &project);
// Sets the mask of a COMMITTED changelist from the files (not folders) its committed revision changed, against the
// workspace's content flags; any other changelist is left alone.
void kez_client_rebuild_cl_content_flags(Kez_Client &client, Kez_Project &project, Kez_Changelist &cl);
// The same for every loaded committed changelist of the workspace's project; nothing without that project or
// without content flags.
void kez_client_rebuild_cl_content_flags(Kez_Client &client);
// Mirrors a stable-state change on the client's copy: the entry, the branch's stable head (branch_info written when
// it moved) and cl.db, with an INFO line naming the user when `by_user_id` is another user (0: this client's own
// request). Nothing happens when the state is already `stable_state`.
void kez_client_set_cl_stable_state(Kez_Client &client, Kez_Project &project, Kez_Branch &branch,
                                    Kez_Changelist_Entry &entry, Kez_Stable_State stable_state, uint32_t by_user_id);
// Applies a build-flag change to the client's copy of the revision (checked as the server checks it, failures only
// logged); nothing is saved and nobody is told.
void kez_client_set_build_flag(Kez_Client &client, Kez_Build_Flag_Change_Request &request);
// Applies an edit the server has accepted to the copy (nothing when there is none) and marks it dirty: an addition
// takes over the request's address (a blacklist entry gets the fixed expiry and MANUALLY_ADDED); a removal of one
// address removes the first entry of the same bytes, of an empty address every entry of the list.
void kez_firewall_update(Kez_Firewall *firewall, Kez_Firewall_Edit_Request *request);

// What the answers and the admin-log replay both use (Kez_Client_Metadata.cpp, Kez_Client_Metadata_Sync.cpp).
namespace kez_client_metadata_detail {
// A user named by id: the bot, or 1 up to the number of users; none otherwise (0 names nobody, unlike for
// kez_client_get_user).
Kez_User *known_user(Kez_Client &client, uint32_t user_id);
} // namespace kez_client_metadata_detail

// Seconds between the end of one statistics request and the next, while somebody shows them.
constexpr double KEZ_CLIENT_SERVER_STATS_INTERVAL_SECONDS = 3;
// The statistics polling of an authenticated tick: only while `num_subscribers` is above 0, a new request once the
// last one has left the queue and KEZ_CLIENT_SERVER_STATS_INTERVAL_SECONDS have passed.
void kez_client_poll_server_stats(Kez_Client &client);
// Queues SERVER_STATS (printed when it arrives with `print`); its tracker.
Kez_Request_Tracker kez_client_queue_get_server_stats(Kez_Client &client, bool print);
void kez_queued_request_step_server_stats(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// Queues SWITCH_BRANCH with copies of both texts; a text wholly a decimal number other than 0 names an id.
void kez_client_queue_switch_branch(Kez_Client &client, std::string_view project_id_or_name,
                                    std::string_view branch_id_or_name);
void kez_queued_request_step_switch_branch(Kez_Client &client, Kez_Queued_Request &request, bool &done);

// ---- the editor plug-in (Kez_Client_Plugin.cpp) -------------------------------------------------------------------
//
// Only a graphical client gives a client a plug-in end (`plugin`; nothing in kez-cli does). Its tick pumps the end
// while the connection is AUTHENTICATED; each request received becomes a PLUGIN_REQUEST queued request whose step
// answers it once the client is idle; actions a request asks for (locks, resolve, commit, get, diff) start at once.
// The plug-in counts as attached while the end's writer is.

struct Kez_Plugin_Request;
struct Kez_Plugin_Notification;
struct Kez_Plugin_File;
struct Kez_Plugin_Ws_Cl;
struct Kez_Notification_Lock_Request;
struct Kez_Notification_Lock_Response;

bool kez_client_plugin_is_attached(const Kez_Client &client);
// Queues a PLUGIN_REQUEST for a received request (INFO "Queueing Plugin Request: %") and starts its action, or, when
// the client is not logged in or has no branch yet, leaves it to the entry's step; the entry owns the request from
// then on.
void kez_client_queue_plugin_request(Kez_Client &client, std::shared_ptr<Kez_Plugin_Request> request);
void kez_queued_request_step_plugin_request(Kez_Client &client, Kez_Queued_Request &request, bool &done);
// Answers one request: false (nothing done) while the connection awaits answers. `action_started`: whether the
// action the request asked for was started (a commit: sent on its way); the answer to a commit, lock, unlock,
// revert, resolve, give or ask that was not carries `error`.
bool kez_client_handle_plugin_request(Kez_Client &client, const Kez_Plugin_Request &request,
                                      bool action_started = true);
// DISMISS removes the actionable notification it names; every other kind is ignored.
void kez_client_handle_plugin_notification(Kez_Client &client, const Kez_Plugin_Notification &notification);
// Drops the first entry with that id from both actionable lists; nothing for 0.
void kez_client_dismiss_actionable_notification(Kez_Client &client, uint64_t notification_id);
void kez_client_plugin_notification_lock_request(Kez_Client &client, uint64_t notification_id,
                                                 const Kez_Notification_Lock_Request &lock_request);
void kez_client_plugin_notification_lock_response(Kez_Client &client, uint64_t notification_id,
                                                  const Kez_Notification_Lock_Response &lock_response);
// The plug-in's record of a workspace file or path; its strings live in the tick's temporary storage.
Kez_Plugin_File kez_client_plugin_file(Kez_Client &client, std::string_view relative_path);
Kez_Plugin_Ws_Cl kez_client_plugin_ws_cl_talloc(Kez_Client &client, const Kez_Workspace_Changelist &ws_cl);
// FILES_CHANGED for the files the handles still name (stale ones skipped), only while attached and for a non-empty
// list; the path form sends one entry per path, an empty path giving an empty entry.
void kez_client_plugin_notification_files_changed(Kez_Client &client, std::span<const Flat_Array_Locator> ws_file_ids);
void kez_client_plugin_notification_files_changed(Kez_Client &client, std::span<const std::string> relative_paths);
// Where a file get's DIFF writes the server's version of an asset: the end's temp path override or the workspace's
// temp folder, and the name kez_plugin_temp_file_path makes from the asset's last path component. Empty when that
// component is not a single valid name or there is no folder.
std::string kez_client_plugin_diff_temp_path(Kez_Client &client, std::string_view relative_path, uint32_t cl_id,
                                             uint32_t cl_revision, uint32_t asset_id);
// Whether a temp path override may steer writes: an absolute path of an existing folder owned by the effective user,
// ending in '/', every component reached without a symbolic link.
bool kez_client_plugin_temp_path_is_safe(std::string_view path);

// ---- conflicts and pending merges of the workspace (Kez_Client_Conflicts.cpp, Kez_Client_Merges.cpp) ----------------
//
// The stores of the workspace's branch (Kez_Conflict.h, Kez_Merge.h), and the temporary local copies of its files that
// resolving conflicts uses.

// Records the conflict of a file's asset with the incoming revision `remote_shelf_id`, in NEEDS_RESOLVING (INFO
// "Adding conflict for %. Remote: %, Base: %"). The base is the newest revision both sides hold: the local revision
// when it is older than the remote branch's root, else the newest pair of a local and a remote changelist that are
// the same or of which one merged the other. A record the search needs that is missing (an asset, the remote
// changelist's entry or branch, a changelist) leaves the base {0, 0}. A conflict already recorded is renewed instead:
// new remote revision and deletion, NEEDS_RESOLVING again, same base. Nothing for no file or asset id 0.
void kez_client_add_conflict(Kez_Client &client, const Kez_Workspace_File *ws_file, Kez_Shelf_Id remote_shelf_id,
                             bool remote_deleted);
// A copy of the conflict of a file's asset; all zero (state NONE) for no file, asset id 0 or no conflict.
Kez_Conflict kez_client_get_conflict(Kez_Client &client, const Kez_Workspace_File *ws_file);
// The stored conflict of an asset, or null; valid until the store next changes.
Kez_Conflict *kez_client_get_conflict(Kez_Client &client, uint32_t asset_id);
// Stores a resolution state; `has_changes` only when it differs. NONE is a failed assertion (stored all the same).
// Nothing for asset id 0 or an asset without a conflict.
void kez_client_set_conflict(Kez_Client &client, uint32_t asset_id, Kez_Conflict_State state);
void kez_client_set_conflict(Kez_Client &client, const Kez_Workspace_File &ws_file, Kez_Conflict_State state);
// Removes the conflicts of the files' assets (null files and asset id 0 skipped).
void kez_client_clear_conflict(Kez_Client &client, std::span<const Kez_Workspace_File *const> ws_files);
// `conflict.db` (kez_conflict_db_save, kez_conflict_db_load) for the workspace's store in its branch metadata folder;
// the save does nothing (true) while the workspace has no project and branch.
bool kez_client_save_conflict_db(Kez_Client &client);
bool kez_client_load_conflict_db(Kez_Client &client);

// Size of the buffer a copy goes through.
inline constexpr int64_t KEZ_COPY_BUFFER_SIZE = 4 * 1024 * 1024;

// Backs a workspace file up into its temporary local copy (kez_workspace_get_temp_local_path_talloc; the copy for a
// merge with `for_merge`), creating the temp folder, or with `actually_copy_temp_to_local` copies that backup back
// over the file (the backup stays). Nothing to back up or to restore is success. The file is reached only below the
// workspace root, through its relative path (refused with an ERROR when it is not a plain path of the workspace: an
// empty, "." or ".." component, a leading "/", a folder) and never through a symbolic link; a backup is written only
// into the temp folder and never through a link there either. False (logged) on any failure, and without a branch.
bool kez_copy_local_to_temp(Kez_Client &client, const Kez_Workspace_File &ws_file, bool for_merge,
                            bool actually_copy_temp_to_local);
// Copies a file's bytes over another file (created when missing, emptied first; a link at the destination is not
// followed). False (ERROR) when a file cannot be opened, read or written; a destination left by a failed copy stays.
bool kez_copy_file(std::string_view from_full_path, std::string_view to_full_path);

// Records a merge for an asset, keeping its list in changelist order: a changelist already listed as a cherry pick
// becomes a full merge; the same merge again, or a cherry pick over a full merge, changes nothing (WARN). Sets
// `has_changes` in every case but asset id 0, which does nothing.
void kez_client_add_merge(Kez_Client &client, uint32_t asset_id, Kez_Merge merge);
// The same for a file's asset; nothing for no file.
void kez_client_add_merge(Kez_Client &client, const Kez_Workspace_File *ws_file, Kez_Merge merge);
// The merges of a file's asset, valid until the store next changes; empty for no file, asset id 0 or no merges.
std::span<const Kez_Merge> kez_client_get_merges(Kez_Client &client, const Kez_Workspace_File *ws_file);
// Removes one merge of a file's asset (the asset's entry goes with its last merge); WARN when the asset has merges but
// not that one. Nothing for no file, asset id 0 or an asset without merges.
void kez_client_clear_merge(Kez_Client &client, const Kez_Workspace_File *ws_file, uint32_t cl_id);
// Removes every merge of a file's asset (`has_changes` set when it had some).
void kez_client_clear_merges(Kez_Client &client, const Kez_Workspace_File *ws_file);
// `merge.db` (kez_merge_db_save, kez_merge_db_load) for the workspace's store in its branch metadata folder; the save
// does nothing (true) while the workspace has no project and branch.
bool kez_client_save_merge_db(Kez_Client &client);
bool kez_client_load_merge_db(Kez_Client &client);
