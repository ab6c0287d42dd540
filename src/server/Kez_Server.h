// The server: its record, start-up in a server folder and shutdown, the configuration (file `kez_server.cfg`), the
// TLS identity, the statistics with the storage limit, and the tick that accepts clients and drives their
// connections.
//
// A server folder holds (all paths below the folder, which always ends in '/'):
//   kez_server.cfg                 text storage file, "dv = 9", root "config": Kez_Server_Config member by member
//                                  (version as its packed u64, port as "<count>:<text>", enumerations as numbers,
//                                  bools 1/0, hooks as a count and one block per hook). Its presence makes a folder
//                                  a server folder; its data version is the gate of the whole folder.
//   ssl_private_key.pem            the TLS private key (PEM, mode 0600), made at the first start
//   ssl_certificate.pem            the self-signed certificate of that key
//   logs/log.txt                   the log (every level; the console shows the configured level and above)
//   crashdumps/                    crash dumps and copies of the logs (mode 0700)
//   journal.alpha|beta|current     the file journal; every start-up change runs in its transaction "server-init"
//   admin_log.db, firewall.db, user.db, vault.db, project.db and one folder per project (Kez_Project.h)
//
// One server per process and per folder: the record lives from start-up to the end of the process, reached through
// `app->server`; a second server on the same folder fails on the lock of the log folder before anything else is
// touched. Single-threaded: everything runs on the tick (100 a second), which never waits on the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
#include "Kez_Compression.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Admin_Log.h"
#include "Kez_Firewall.h"
#include "Kez_Hooks.h"
#include "Kez_Log.h"
#include "Kez_Maintenance.h"
#include "Kez_Manifest.h"
#include "Kez_Network.h"
#include "Kez_Project.h"
#include "Kez_Server_Records.h"
#include "Kez_Storage_Stats.h"
#include "OS_Extras/File_Descriptor.h"
#include "Kez_User.h"
#include "Runtime/Log.h"
#include "String_Cache/String_Cache.h"

struct Kez_App;
struct Kez_Connection;
struct Kez_Notification;
struct Kez_IPC;
struct Kez_Server_Workers;
struct Kez_IPC_Stats_Response;
struct Kez_Server_Stats_Response;
enum class Kez_Command_Error : int16_t;

// The hash state is held by value in the integrity check.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

// The content read of one revision's integrity check, in pieces: what it needs copied from the project on the tick
// (so that a piece touches nothing shared and may run on a worker), where it stands between pieces, and once done its
// result with the lines still to log. The reading members of the check it belongs to go with each piece.
struct Kez_Integrity_Content_Read {
    struct Change {
        uint32_t asset_id = 0;
        int64_t size = 0;
        uint64_t checksum = 0;
    };
    Kez_Shelf_Id requested;        // as asked: a failure names it
    Kez_Shelf_Id checked;          // with its revision: a pass names it
    uint64_t connection_id = 0;    // the prefix of the lines, none for 0
    std::string revision_folder;   // the chunk files are named by their index in it
    std::vector<Kez_Changelist_Manifest_Entry> entries;
    std::vector<Change> changes;   // the revision's changes, in order
    // Nothing may write its chunk files any more: the committed revision of a committed changelist.
    bool immutable = false;

    size_t next_entry = 0;         // the entry being read, or the next one
    bool in_entry = false;         // within entries[next_entry], `remaining` bytes of it still to read
    int64_t remaining = 0;
    size_t search_start = 0;       // the first change the next checksum look-up considers
    std::string chunk_path;

    bool done = false;
    Kez_Integrity_Result result;
    std::string open_failure_path;  // a chunk file that did not open, with its errno
    int open_failure_errno = 0;
    Kez_Log_Level level = Kez_Log_Level::INFO;
    std::string line;               // the pass or failure line, without the connection prefix
};

// One running check of stored content: the changelist to look at next, the counts so far and the reading state that
// kez_project_check_integrity (below) carries from call to call. Whoever creates one gives it a buffer of
// KEZ_INTEGRITY_CHECK_BUFFER_SIZE bytes and a decompressor of 4 blocks of 64 KiB. A check an administrator asked for
// lives in the server's `integrity_checks`, at most one per project; the start-up check lives within its call.
struct Kez_Server_Integrity_Check {
    uint64_t connection_id = 0;     // the connection that runs it (0 at start-up)
    uint32_t user_id = 0;           // that connection's user
    uint32_t project_id = 0;
    Kez_Shelf_Id current_shelf_id;  // the revision to check; cl_revision 0: the changelist's current revision
    int64_t num_cls_can_check = INT64_MAX;  // the most committed changelists to check
    int64_t num_checked = 0;
    int64_t num_passed = 0;
    std::vector<uint8_t> buffer;    // chunk bytes read ahead
    int64_t buffer_offset = 0;      // first unread byte of `buffer`
    int64_t buffer_size = 0;        // unread bytes
    Kez_Decompressor decompressor;  // never reset: its stream runs on from entry to entry and from call to call
    XXH64_state_t hash_state{};     // the content checksum of the entry being read
    int64_t chunk = -1;             // index of the open chunk file, -1 for none
    File_Descriptor chunk_file;
    int64_t chunk_offset = 0;       // where the next entry is expected in the open chunk file
    // With the worker pool: the content read of the changelist at current_shelf_id, between its pieces (null
    // otherwise); while a piece runs, the members from `buffer_offset` on are lent to it.
    std::unique_ptr<Kez_Integrity_Content_Read> content;
    bool waits_for_workers = false;  // the last slice handed a piece to the pool: no answer before its result
};

// ---- constants -----------------------------------------------------------------------------------------------------

constexpr std::string_view KEZ_SERVER_CFG = "kez_server.cfg";
constexpr std::string_view KEZ_SERVER_SSL_PRIVATE_KEY = "ssl_private_key.pem";
constexpr std::string_view KEZ_SERVER_SSL_CERTIFICATE = "ssl_certificate.pem";
constexpr std::string_view KEZ_SERVER_DEFAULT_PORT = "9000";
// The oldest data version a server folder can be upgraded from (with the administrator's permission).
constexpr uint32_t KEZ_SERVER_MIN_DATA_VERSION = 8;
constexpr int64_t KEZ_SERVER_STRING_CACHE_ENTRIES = 4096;
// The file system is asked for its free space at most this often.
constexpr double KEZ_SERVER_DISK_SPACE_QUERY_INTERVAL_SECONDS = 3;

// Names of the TLS identity the server makes for itself, and the personalisation texts (19 bytes each) of the key and
// certificate makers' random generators.
constexpr std::string_view KEZ_SERVER_CERTIFICATE_COMMON_NAME = "Kez Vcs";
constexpr std::string_view KEZ_SERVER_CERTIFICATE_ORGANIZATION = "Quiet Badger";
constexpr std::string_view KEZ_SERVER_CERTIFICATE_COUNTRY = "PT";
constexpr std::string_view KEZ_SERVER_KEY_MAKER_SEED = "kez_server_key_seed";
constexpr std::string_view KEZ_SERVER_CERTIFICATE_MAKER_SEED = "kez_server_crt_seed";

// Test seam: when set, start-up listens on this one address instead of every address (tests bind the loopback
// address). Read only by start-up; an empty value counts as unset.
constexpr const char *KEZ_TEST_BIND_ADDRESS_VARIABLE = "KEZ_TEST_BIND_ADDRESS";

// Caps on connections whose peer has not logged in yet (still in its handshake, or logging in, or given up on): per
// peer address and in total. The newest connection beyond either is closed as soon as it is accepted; one beyond its
// address's cap counts as a failed login of that address (an address other than 127.0.0.1 and ::1 is blacklisted
// after KEZ_FAILED_LOGINS_BEFORE_BLACKLIST of them), one beyond the total only is just closed, since the address
// itself may be anybody's. Connections that have logged in do not count.
constexpr int32_t KEZ_SERVER_LOGIN_CAP_PER_ADDRESS = 64;
constexpr int32_t KEZ_SERVER_LOGIN_CAP_TOTAL = 512;

// Test seam: "<per address>:<total>" replaces the caps on connections that have not logged in yet (both whole numbers
// from 1); read only by start-up; anything else leaves the usual caps.
constexpr const char *KEZ_TEST_LOGIN_CAPS_VARIABLE = "KEZ_TEST_LOGIN_CAPS";

// ---- the record ----------------------------------------------------------------------------------------------------

enum class Kez_Server_Shutdown_Type : uint8_t { NONE = 0, SHUTDOWN = 1, RESTART = 2 };

// A pending stop or restart, carried out by the tick once no connection is left.
struct Kez_Server_Shutdown_Request {
    Kez_Server_Shutdown_Type type = Kez_Server_Shutdown_Type::NONE;
    bool abort_pending_requests = false;  // close connections at their next turn, queued requests or not
};

// Asset locks that changed on one branch for one user, to be announced.
struct Kez_Branch_Changed_Asset_Locks {
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    std::vector<uint32_t> asset_id;
    uint32_t user_id = 0;
};

// The one server of a server run. Declared defaults: the configuration's own, the listening socket closed (handle
// -1), the bot user's role NORMAL, everything else zero or empty. The record must not move once start-up has begun
// (the context points at its logger and journal, the journal's hook at the record).
struct Kez_Server {
    Kez_Server();
    ~Kez_Server();
    Kez_Server(const Kez_Server &) = delete;
    Kez_Server &operator=(const Kez_Server &) = delete;

    Kez_Server_Config config;  // the configuration with the command-line overrides applied
    std::string path;          // the server folder: absolute, ending in '/'; every server path is built from it
    Kez_Server_Logger_Data logger_data;
    Journal journal;
    Kez_Admin_Log admin_log;
    Kez_Firewall firewall;     // allowed and blocked addresses, consulted on every accept
    Kez_User_Db user_db;
    Kez_Project_Db project_db;
    String_Cache string_cache;
    Kez_Vault vault;
    Kez_Socket listen_socket;  // the listening TCP socket; handle -1 while it is not open
    uint64_t last_connection_id = 0;  // ids start at 1 and are never reused within a run
    int32_t login_cap_per_address = KEZ_SERVER_LOGIN_CAP_PER_ADDRESS;
    int32_t login_cap_total = KEZ_SERVER_LOGIN_CAP_TOTAL;
    // When a pass last found a connection busy (monotonic seconds), and whether the memory freed since went back to
    // the system (the tick hands it back once the connections have been idle for a while).
    double last_busy_time = 0;
    bool is_free_memory_returned = false;
    double last_memory_return_time = 0;  // monotonic seconds; 0 before the first
    std::vector<std::unique_ptr<Kez_Connection>> client_connections;  // order carries no meaning
    std::vector<Kez_Branch_Changed_Asset_Locks> dirty_asset_locks;
    Kez_Server_Shutdown_Request shutdown_request;
    Kez_Server_Stats stats;
    double time_can_query_disk_space = 0;  // monotonic seconds: earliest time of the next disk query
    Kez_Maintenance maintenance;
    std::unique_ptr<Kez_IPC> ipc;  // the hub channel endpoint (Kez_IPC.h); null without -with_ipc
    std::vector<Kez_Server_Integrity_Check> integrity_checks;  // checks administrators asked for, one per project
    // Content is not started in a chunk file that this would take past (KEZ_MANIFEST_MAX_CHUNK_SIZE); tests lower it
    // to see chunk files roll over with small content.
    int64_t max_chunk_size = KEZ_MANIFEST_MAX_CHUNK_SIZE;
    // The worker pool (Kez_Server_Workers.h), started at the end of the first tick: handlers called outside the tick,
    // as tests call them, do their heavy work inline. Last, so that it stops before anything its tasks refer to goes.
    std::unique_ptr<Kez_Server_Workers> workers;
};

// ---- start-up and shutdown ---------------------------------------------------------------------------------------

struct Kez_Server_Init_Args {
    std::string_view port;  // empty: the stored port stays
    std::string_view path;  // the server folder as the command passes it (an existing folder ending in '/')
    std::optional<bool> use_ipv6;          // absent: the stored value stays
    std::optional<bool> firewall_enabled;  // absent: the stored value stays
    std::optional<Kez_Log_Level> log_level;
    bool upgrade_permission = false;       // allows opening a folder of data version 8, which is then upgraded
    Kez_Logger_Output logger_output = Kez_Logger_Output::CONSOLE;
    double wait_seconds = 0;         // slept first (a restarted server waits for the old one to let go)
    int64_t storage_limit_bytes = 0;  // above 0: this run's storage limit, and the server runs under the hub
    bool with_ipc = false;            // open the hub channel
    bool resumes_first_start = false;  // the folder holds only what an unfinished first start left; said in the log
};

// Opens the server folder and makes `app->server` point at the new record (also when start-up fails). A server folder
// or "kez_server.cfg" that users other than the owner may write ends the process with status 1 before anything is
// created (an ERROR names the chmod that mends it): whoever can write the configuration chooses the hook commands the
// server runs. Then the crash-dump folder, log (a second server on the folder ends the process with status 1),
// journal (status 1 when it cannot be loaded), then inside the journal transaction "server-init" the configuration,
// the TLS identity (status 1 when it cannot be made), admin log, firewall, users, vault and projects (dropping the
// changelists whose first shelve a stop cut short, kez_project_drop_unfinished_cls); reports the storage in use,
// commits, sets up TLS and listens. False after the reason was logged; the caller then calls kez_server_deinit.
bool kez_server_init(const Kez_Server_Init_Args &args);

// Logs DEBUG "Kez Server shutting down..."; closes the listening side of the network and the log of the server
// `app` points to, if any. Nothing else is released.
void kez_server_deinit();

// Closes the listening socket and releases the process's TLS state; a second call does nothing.
void kez_server_deinit_network(Kez_Server *server);

// Releases the server record `app` points to and clears the pointer. The program never does (the record lives until
// the process ends); tests that start several servers in one process do.
void kez_server_release();

// Whether the folder (its path ending in '/') holds "kez_server.cfg".
bool kez_is_server(std::string_view path);

// Whether the folder (its path ending in '/'), which holds no "kez_server.cfg", holds only what a first start stopped
// before its end leaves behind: the folders "crashdumps/" and "logs/", the journal's files ("journal.alpha",
// "journal.beta", "journal.current" and its ".temp"), temporary files ("<name>_<n>.temp", "<name>.<n>.temp") and
// the TLS identity it makes before it saves its configuration ("ssl_certificate.pem", and "ssl_private_key.pem" when
// only its owner may read it; with "logs/" only, which that start made first), and at least one of them. Symbolic
// links are not looked at, as by the emptiness check of the `server` command.
bool kez_server_folder_holds_unfinished_first_start(std::string_view path);

// Paths in the server folder; ids in decimal.
std::string kez_server_get_path_talloc(const Kez_Server &server, std::string_view file_path);
std::string kez_server_get_path_talloc(const Kez_Server &server, uint32_t project_id, std::string_view sub_path);
std::string kez_server_get_path_talloc(const Kez_Server &server, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path);
std::string kez_server_get_path_talloc(const Kez_Server &server, const Kez_Branch &branch, std::string_view sub_path);

// The project of an id (1 to the number of projects), or null.
Kez_Project *kez_server_get_project(Kez_Server &server, uint32_t project_id);
// The first project, in id order, whose name equals `project_name` (same length, letters A-Z compared without case,
// every other byte equal), or null.
Kez_Project *kez_server_get_project(Kez_Server &server, std::string_view project_name);

struct Kez_Server_Branch_Lookup {
    Kez_Branch *branch = nullptr;
    Kez_Project *project = nullptr;
};
// The project as by id, and its branch of that id (1 to its number of branches), brought to its loaded state on first
// use; the branch is null otherwise (the project is still given when it exists).
Kez_Server_Branch_Lookup kez_server_get_branch(Kez_Server &server, uint32_t project_id, uint32_t branch_id);

// Logs the storage in use: "Storage <used> (<free> available)" at INFO without a limit in force; with one
// "Storage <used> / <limit> (<share>)", with ", <free> available" inside the brackets under the hub, at WARN from 90 %
// and at ERROR from 100 % of the limit.
void kez_server_log_storage(Kez_Server *server);

// The journal's hook after the start-up walk: keeps the storage figures current with every file the journal moves.
void kez_server_on_file_written(std::string_view file_path, int64_t size_change, void *server);

// ---- the tick -----------------------------------------------------------------------------------------------------

struct Kez_Server_Update_Result {
    double update_time = 0;  // seconds spent in the call, before the final shutdown step
    bool is_idle = false;    // the last pass found every connection idle
    bool exit = false;       // the server has shut down or handed over to a restarted process
    // Nothing is due until a client connects: no connection, hub channel, running maintenance or requested shutdown.
    bool can_sleep = false;
};
// One tick of the server `app` points to: the pending clients accepted (at most 256; past the first 32, only until 2
// ms have gone on them; beyond the caps on connections not logged in, closed at once), then passes over every
// connection until all are idle, a pass moves nothing (no bytes, request, frame or change of state: what is left waits
// for its socket) or the tick's deadline has passed; each pass ends with a maintenance slice, one hub message and,
// once no connection is left, a requested shutdown or restart (a restart starts the program again with its arguments
// and "-wait" "5", after the listening socket is closed). After the passes the traffic history advances by
// `delta_time` (0 between ticks, when the loop runs the update for sockets that became ready).
Kez_Server_Update_Result kez_server_update(float delta_time);

struct Kez_Wait_Descriptor;
// What the tick loop waits on between ticks: the listening socket and every connection's socket
// (kez_connection_add_wait_descriptor).
void kez_server_add_wait_descriptors(const Kez_Server *server, std::vector<Kez_Wait_Descriptor> *descriptors);

// Takes one pending connection from the server's listening socket into `socket` (made RAW, non-blocking, with the
// small rings of a peer not logged in, KEZ_NETWORK_LOGIN_BUFFER_SIZE; `host` is the peer's address, an IPv4 peer of
// an IPv6 socket in its IPv4 form). False, without a log line,
// when nothing is pending. With the firewall enabled, an address that is not whitelisted but blacklisted is dropped:
// DEBUG "[net] Discarding connection from blacklisted IP '%'". The caller then sets up TLS (kez_network_setup_ssl).
bool kez_network_accept(Kez_Server *server, Kez_Socket *socket);

// The server's form: the server folder is both the root and the crash-dump base; the server's projects, storage
// figures and log.
Kez_Maintenance kez_maintenance_create(Kez_Server *server, int64_t age_in_seconds,
                                       std::span<const Kez_Purge::Type> purge_types);

// Ends a connection already taken out of `client_connections`: undoes the login's counts (once), aborts its shelves,
// shelf removals and integrity checks, and destroys it.
void kez_server_destroy_client_connection(Kez_Server *server, std::unique_ptr<Kez_Connection> &client_connection);
// Destroys every connection of a user (nothing for 0 or an unknown user). Not to be called from within a pass.
void kez_server_disconnect_user(Kez_Server *server, uint32_t user_id);
// The connections whose current changelist is on that project and branch (none when either is 0), in list order.
std::vector<Kez_Connection *> kez_server_get_connections_talloc(Kez_Server *server, uint32_t project_id,
                                                                uint32_t branch_id);
// Every connection but `client_connection`, narrowed to a project when `project_id` is not 0 and then to a branch
// when `branch_id` is not 0 too; in list order, whatever their states.
std::vector<Kez_Connection *> kez_server_get_other_connections_talloc(Kez_Server *server,
                                                                      const Kez_Connection *client_connection,
                                                                      uint32_t project_id, uint32_t branch_id);
// Whether a request that failed with `error` makes the server distrust its connection: EXPIRED_AUTH_TOKEN,
// INVALID_AUTH_TOKEN and NOT_LOGGED_IN.
bool kez_server_should_error_disconnect_client(Kez_Command_Error error);

// ---- configuration -------------------------------------------------------------------------------------------------

struct Kez_Server_Load_Config_Result {
    bool ok = false;
    bool app_version_changed = false;
    bool dv_upgraded = false;
};
// Loads kez_server.cfg into the server's configuration behind the data-version gate (newer than 9: refused; older
// than 8: refused; 8: only with `upgrade_permission`), with the first-start defaults, a uid made once, the overrides
// given (each saved when it differs) and the application-version check that sets the two upgrade flags of the admin
// log; saves only when something changed. Sets the console level of the server's logger.
Kez_Server_Load_Config_Result kez_server_load_config(Kez_Server *server, std::string_view port,
                                                     std::optional<bool> use_ipv6,
                                                     std::optional<bool> firewall_enabled,
                                                     std::optional<Kez_Log_Level> log_level, bool upgrade_permission);
// Writes kez_server.cfg (through the journal when the context has one); true when written.
bool kez_server_save_config(Kez_Server *server);
// Changes the level of the console (and, for a server, the level saved in its configuration) of whatever the process
// runs. A server keeps a level it could not save, after an ERROR line.
void kez_app_set_log_level(Kez_App *app, Kez_Log_Level log_level);

struct Kez_Server_Config_Validity {
    bool is_valid = false;
    Kez_Command_Error error;  // NONE, or PORT_INVALID
};
// Valid when the whole port text is a decimal number from 1024 to 65535; nothing else is checked.
Kez_Server_Config_Validity kez_server_config_is_valid(const Kez_Server_Config &config);
// Applies a requested configuration (never its uid or version); takes over its port and hooks when they differ. True
// when anything changed. A changed log level applies to the console at once.
bool kez_server_update_config(Kez_Server *server, Kez_Server_Config &config);
// A copy that shares nothing with the original.
Kez_Server_Config kez_server_config_copy(const Kez_Server_Config &config);
// The FNV-1a 64-bit hash of the bytes.
uint64_t kez_fnv1a_64(std::string_view bytes);

// ---- TLS identity --------------------------------------------------------------------------------------------------

// Makes the key and certificate of the server folder when they are missing: both on a first start, only the
// certificate for a key an administrator placed there. A certificate without its key, or a maker that fails, ends the
// process with status 1 after its ERROR line.
void kez_server_create_ssl_certificate_if_doesnt_exist(Kez_Server *server);

// ---- statistics and storage limit ----------------------------------------------------------------------------------

struct Kez_Server_Disk_Space {
    int64_t free_bytes = 0;   // -1 after a failed query
    int64_t total_bytes = 0;  // -1 after a failed query
};
// The free and total bytes of the server folder's file system, queried at most once every 3 s (stored in stats).
Kez_Server_Disk_Space kez_server_get_disk_space(Kez_Server *server);
// The limit in force: the statistics' limit above 0, else the configuration's above 0, else 0 (none).
int64_t kez_server_get_storage_limit_bytes(const Kez_Server &server);
// Whether the server runs under the hub: the statistics' limit (only that one) is above 0.
bool kez_is_server_running_on_kez_hub(const Kez_Server_Stats &server_stats);
// The answer to SERVER_STATS: memory, cache and disk figures refreshed, then a copy of every figure. Always NONE.
Kez_Command_Error kez_server_get_stats(Kez_Server *server, Kez_Connection *client_connection,
                                       Kez_Server_Stats_Response *response);
// The hub's figures; storage_bytes is the sum of the eight storage figures, the limit the statistics' own.
void kez_server_get_stats(Kez_Server *server, Kez_IPC_Stats_Response *stats);

// ---- entry points of the request handlers and integrity checks ------------------------------------------------------
// Each is called where its caller's steps say; until its own handlers exist it does the least that keeps the server
// sound (noted per procedure).

// The dispatcher (Kez_Server_Dispatch.cpp): works on the request at the head of the connection's ring, answers it
// once and removes it once it is finished (see the section on request dispatch below).
void kez_server_handle_request(Kez_Server *server, Kez_Connection *client_connection);
// A notification a client sent (Kez_Server_Notify.cpp): HEARTBEAT and CURRENT_CHANGELIST are applied and a kind that
// does not exist is ignored; the record is reset in every case. A kind only the server sends is refused: it is
// logged, the connection becomes UNTRUSTED and false is returned, so that the caller drops the peer as it drops a
// corrupt message.
bool kez_server_handle_notification(Kez_Server *server, Kez_Connection *client_connection,
                                    Kez_Notification *notification);
// Aborts one shelf removal in progress of the connection.
void kez_server_shelf_remove_abort(Kez_Server *server, Kez_Connection *client_connection, uint64_t shelf_remove_uid);

// ---- login, credentials and user administration (Kez_Server_Login.cpp, Kez_Server_Users.cpp) -----------------------
// Handlers as the dispatcher calls them: each makes every check before it changes anything, fills the response and
// returns the answer's error. None logs a credential.

struct Kez_Login_Start_Request;
struct Kez_Login_Start_Response;
struct Kez_Login_Request;
struct Kez_Login_Response;
struct Kez_Bot_Token_Get_Request;
struct Kez_Bot_Token_Get_Response;
struct Kez_User_Reset_Password_Request;
struct Kez_User_Reset_Password_Response;

// Reads `vault.db` of the server folder into the server's vault. A missing file is an empty vault. A file of data
// version 8 is converted, logged as upgraded and saved again at once. A file that cannot be read or does not decode
// exactly (a header missing, a count or length beyond the bytes there, bytes left over, two entries of one user) is
// damage: ERROR "The credential vault % is damaged; ...", the vault stays empty, the file untouched, and false
// (start-up stops). The rest of the vault, its file layout and the credential procedures: Kez_Vault.h.
bool kez_vault_load(Kez_Server *server);
// Writes `vault.db` of the server folder whole (mode 0600), through the context's journal when it has one.
bool kez_vault_save(Kez_Server *server);

// LOGIN_START: the version block first (1.1.3, minimum 1.1.0 rc 1, no maximum, network version 6) whatever follows;
// the user by e-mail (the exact text "bot": the bot user); a client of another network version is refused; binds the
// connection to the user and answers how to log in (a user without a vault entry gets one, saved at once). A person
// whose role is INACTIVE or below is refused as LOGIN_INVALID_USERNAME, an inactive bot as BOT_USER_DISABLED.
Kez_Command_Error kez_server_login_start(Kez_Server *server, Kez_Connection *connection,
                                         const Kez_Login_Start_Request *request, Kez_Login_Start_Response *response);
// LOGIN for the user LOGIN_START bound: by login token, password (the first one sent becomes the password; a
// password login issues the machine's new token) or bot token. On success the connection is AUTHENTICATED and counted
// once in its user's and the server's figures. A wrong token, password or bot token is a failed login of the peer's
// address (kez_server_register_failed_login).
// A password stretched for this LOGIN by a worker (kez_server_stretch_password_on_worker) is taken from the
// connection instead of being stretched here.
Kez_Command_Error kez_server_login(Kez_Server *server, Kez_Connection *connection, const Kez_Login_Request *request,
                                   Kez_Login_Response *response);
// The dispatcher's first step of a password LOGIN while the worker pool runs: hands the password's stretch to a
// worker and returns true (the request then waits for it); false when the pool does not run, the credential is no
// password, or the stretch for this request is already in.
bool kez_server_stretch_password_on_worker(Kez_Server *server, Kez_Connection *connection, uint64_t request_id,
                                           const Kez_Login_Request &request);
// Undoes the count a successful login made of the connection, once; nothing for a connection never counted. The
// connection's end calls it.
void kez_server_undo_login_count(Kez_Server *server, Kez_Connection *connection);
// BOT_TOKEN_GET, for an ADMIN only: the bot token, made anew (and saved) when asked or when there is none.
Kez_Command_Error kez_server_get_bot_token(Kez_Server *server, Kez_Connection *connection,
                                           const Kez_Bot_Token_Get_Request *request,
                                           Kez_Bot_Token_Get_Response *response);

struct Kez_Server_Add_User_Result {
    Kez_Command_Error error{};
    uint32_t user_id = 0;  // the new user's id when error is NONE
};
// Adds a user with the next id (whatever id the record holds) and, with the first user, the bot user; saves user.db,
// records USER_ADD actions by the connection's user and announces them. An e-mail address must be valid and at most
// 254 bytes, a user name at most 128 bytes; both unique without regard to ASCII case.
Kez_Server_Add_User_Result kez_server_add_user(Kez_Server *server, Kez_Connection *connection,
                                               const Kez_User_Data &user_data);
// Replaces the record of the user its id names (the bot included), keeping at least one ADMIN; saves, records the
// USER_EDIT action and announces it.
Kez_Command_Error kez_server_edit_user(Kez_Server *server, Kez_Connection *connection, const Kez_User_Data &user_data);
// Clears the password and tokens of each listed user the requester (MANAGER or ADMIN) may act on; the others, and ids
// of nobody, are answered in `failed_user_ids` in request order.
Kez_Command_Error kez_server_reset_user_passwords(Kez_Server *server, Kez_Connection *connection,
                                                  const Kez_User_Reset_Password_Request *request,
                                                  Kez_User_Reset_Password_Response *response);


// ---- request dispatch, metadata syncs, projects and branches, notifications -----------------------------------------
// (Kez_Server_Dispatch.cpp, Kez_Server_Sync.cpp, Kez_Server_Projects.cpp, Kez_Server_Notify.cpp)
//
// Every request reaches its handler through kez_server_handle_request, which first authenticates it by the
// connection's state (the request's login token against the vault, or the bot token; only LOGIN_START and LOGIN while
// AUTHENTICATING), refuses the requests of a user whose role has become INACTIVE, refuses a malformed request (an
// enumeration without a named value, a negative count or index) and applies the row's role gate. Each call pushes
// exactly one response of at most one message; a paged request stays at the head of its ring, its progress kept in
// the request record or on the connection, and is answered again on the next pass. Every page is built within
// KEZ_NETWORK_MESSAGE_CONTENT_BUDGET (65,292) bytes, each item counted at the larger of its fixed cost and its
// encoded size, and a page that starts empty always moves on.

struct Kez_Admin_Log_Sync_Request;
struct Kez_Admin_Log_Sync_Response;
struct Kez_Project_Sync_Request;
struct Kez_Project_Sync_Response;
struct Kez_Shelve_Sync_Request;
struct Kez_Shelve_Sync_Response;
struct Kez_Branch_Edit_Request;
struct Kez_Hook_Force_Trigger_Request;
struct Kez_Hook_Force_Trigger_Response;
struct Kez_Lock;

// What one call of a handler gives the dispatcher: its answer's error and whether the request is finished (a paged
// request that is not stays at the head of its ring; an error always finishes it).
struct Kez_Server_Request_Outcome {
    Kez_Command_Error error{};
    bool finished = true;
    // The handler handed work to the worker pool: no answer yet, the request stays at the head of the ring and is
    // dispatched again once the results are applied.
    bool waits_for_workers = false;
};

// Whether one admin action fits an otherwise empty page of an admin-log sync; the handlers that record an action
// refuse a request whose action would not, since no client could ever receive it.
bool kez_admin_action_fits_sync_page(const Kez_Admin_Action &action);
// ADMIN_LOG_SYNC, one page: the actions from the request's `client_actions_count` on (advanced as they are sent). An
// action that cannot fit even an empty page (only an older file can hold one) is sent alone on its page, cut to fit
// (build flags dropped from the end, texts cut), with an ERROR line, so that clients still count every action.
Kez_Server_Request_Outcome kez_server_sync_admin_log(Kez_Server *server, Kez_Connection *client_connection,
                                                     Kez_Admin_Log_Sync_Request *request,
                                                     Kez_Admin_Log_Sync_Response *response);
// PROJECT_SYNC, one page: the asset paths, changelist entries and committed changelists the client lacks, progress in
// the request's sent_* members; the last page carries the counts and the storage figures. A client claiming more
// than the server has is answered CLIENT_AHEAD_OF_SERVER and made untrusted.
Kez_Server_Request_Outcome kez_server_sync_project(Kez_Server *server, Kez_Connection *client_connection,
                                                   Kez_Project_Sync_Request *request,
                                                   Kez_Project_Sync_Response *response);
// SHELVE_SYNC, one page: the revisions of a changelist after `synced_revision`, progress in the connection's
// Kez_Sync_Changelist of the request's `uid` (removed by the last page).
Kez_Server_Request_Outcome kez_server_sync_shelve(Kez_Server *server, Kez_Connection *client_connection,
                                                  const Kez_Shelve_Sync_Request *request,
                                                  Kez_Shelve_Sync_Response *response);

struct Kez_Server_Created {
    Kez_Command_Error error{};
    uint32_t id = 0;  // the new project's or branch's id; set from the moment it exists in memory
};
// Creates a project (next id, whatever id the record holds) with its folder and its default branch "dev", inside the
// journal transaction "create_project"; records PROJECT_ADD and BRANCH_ADD by the connection's user and announces
// them. Names clash when equal but for the ASCII letters' case. An error of the default branch is the answer's, the
// project staying.
Kez_Server_Created kez_server_create_project(Kez_Server *server, Kez_Connection *client_connection,
                                             const Kez_Project_Data &project_data);
// Replaces a project's record (its id names it) inside "edit_project"; an identical record changes nothing.
Kez_Command_Error kez_server_edit_project(Kez_Server *server, Kez_Connection *client_connection,
                                          const Kez_Project_Data &new_project_data);
// Creates a branch of a project already looked up (next id, the default colour of that id, the requester as owner,
// its head at the root changelist), loads it and writes its files inside "create_branch" (nested in the project's
// transaction when called from there); announces it unless `skip_notification`.
Kez_Server_Created kez_server_create_branch(Kez_Server *server, Kez_Connection *client_connection,
                                            Kez_Project &project, std::string_view branch_name, uint32_t root_cl_id,
                                            Kez_Branch_State branch_state, bool skip_notification);
// Replaces a branch's record (no transaction; a DELETED branch stays DELETED; renames are not checked for clashes).
Kez_Command_Error kez_server_edit_branch(Kez_Server *server, Kez_Connection *client_connection,
                                         const Kez_Branch_Edit_Request &branch_edit_request);

// Notifications to clients. Each recipient, taken in the order of the server's connection list, gets its own record
// (a deep copy of any lock list); the acting connection is never one of them. A caller that acts for nobody passes a
// connection record of declared defaults (id 0 matches no connection).
//
// SHUTTING_DOWN with the pending shutdown's flags, to every connection but `shutdown_by`; from the hub (null) to
// every connection, with user id 0.
void kez_server_send_shutting_down_notification(Kez_Server *server, Kez_Connection *shutdown_by);
// ADMIN_LOG_CHANGED, carrying the acting connection's user, to every connection but `changed_by`.
void kez_server_send_admin_log_changed_notification(Kez_Server *server, Kez_Connection *changed_by);
// The COMMITTED_CL_CHANGED notification about an entry of `project`, attributed to `changed_by`'s user.
Kez_Notification kez_committed_cl_changed_notification(const Kez_Project &project, const Kez_Changelist_Entry &entry,
                                                       const Kez_Connection &changed_by);
// COMMITTED_CL_CHANGED with the entry's edit time and stable state, to the connections on `project` but `changed_by`.
void kez_server_send_committed_cl_changed_notification(Kez_Server &server, Kez_Project &project,
                                                       const Kez_Changelist_Entry &entry,
                                                       const Kez_Connection &changed_by);
// CL_SHELVED and CL_COMMITTED, to the connections on the branch's project (any branch) but the acting one.
void kez_server_send_cl_shelved_notification(Kez_Server *server, const Kez_Branch &branch, uint32_t cl_id,
                                             Kez_Connection *shelved_by);
void kez_server_send_cl_committed_notification(Kez_Server *server, const Kez_Branch &branch, uint32_t cl_id,
                                               Kez_Connection *committed_by);
// LOCK_CHANGES with the locks that changed (nothing for none), or with one lock, to the connections on the branch but
// `skip_connection`; clear_locks false.
void kez_server_send_locks_notifications(Kez_Server *server, const Kez_Branch &branch, std::span<const Kez_Lock> locks,
                                         Kez_Connection *skip_connection);
void kez_server_send_lock_notifications(Kez_Server *server, const Kez_Branch &branch, const Kez_Lock &lock,
                                        Kez_Connection *skip_connection, bool from_give);
// The full lock list of the connection's current branch, to that connection alone: LOCK_CHANGES of at most 65,292
// bytes each (a lock costs 48 + 8 per request; 1,360 locks without requests fill one), the first with clear_locks,
// one empty one for a branch without locks; nothing when the connection is on no branch of a project.
void kez_server_send_locks_notification(Kez_Server *server, Kez_Connection *client_connection);

// ---- build flags and stable state (Kez_Server_Flags.cpp) ------------------------------------------------------------
//
// Each handler checks the request, changes the changelist in memory and writes every file it changed inside one
// journal transaction ("set-build-flag", "set-stable-state"). When a write or the commit fails, what it changed in
// memory is put back, nobody is told, no hook runs, and the answer is DISK_WRITE_FAIL: memory and files agree, as the
// next start would find them. Log lines about a request begin "[conn:%] " when the connection has an id.

struct Kez_Build_Flag_Change_Request;
struct Kez_Stable_State_Change_Request;
struct Kez_Stable_State_Change_Response;

// What a request did and what the server is to do once it is stored: tell the other clients about the changelist,
// then run the hooks of each event, in order.
struct Kez_Cl_Flag_Change_Outcome {
    Kez_Command_Error error{};              // NONE (0): the request succeeded, whether or not it changed anything
    Kez_Project *changed_project = nullptr;  // set when a change was stored: its changelist is announced
    uint32_t changed_cl_id = 0;
    std::vector<Kez_Hook_Payload> hooks;  // BUILD_FLAG, then STABLE when the change made the changelist stable
};

// BUILD_FLAG_CHANGE against the projects of `project_db`, on behalf of `connection`'s user: the checks (500, 962,
// 963, 900, 901, 904, and INTERNAL_ERROR for a state outside the enumeration), the value, the editor, the automatic
// stable rule with the branch's stable head, the edit time and the files. The request's data is taken over.
Kez_Cl_Flag_Change_Outcome kez_server_apply_build_flag_change(Kez_Project_Db &project_db,
                                                              const Kez_Connection &connection,
                                                              Kez_Build_Flag_Change_Request &request);
// STABLE_STATE_CHANGE the same way (500, 900, 904, INTERNAL_ERROR); `response` is filled whenever the error is NONE.
Kez_Cl_Flag_Change_Outcome kez_server_apply_stable_state_change(Kez_Project_Db &project_db,
                                                                const Kez_Connection &connection,
                                                                const Kez_Stable_State_Change_Request &request,
                                                                Kez_Stable_State_Change_Response &response);

// The request handlers the dispatcher calls: the change above, then the notification and the hooks it asks for.
// `project_db` is the server's project database.
Kez_Command_Error kez_server_set_build_flag(Kez_Server &server, Kez_Project_Db &project_db,
                                            Kez_Connection &connection, Kez_Build_Flag_Change_Request &request);
Kez_Command_Error kez_server_set_cl_stable_state(Kez_Server &server, Kez_Project_Db &project_db,
                                                 Kez_Connection &connection,
                                                 const Kez_Stable_State_Change_Request &request,
                                                 Kez_Stable_State_Change_Response &response);

// ---- hooks (Kez_Server_Hooks.cpp) -----------------------------------------------------------------------------------
// The hooks, their variables, their payload file and the condition grammar: Kez_Hooks.h.

// Runs the server's hooks that apply to one event (its type or ANY, enabled, with a command, an existing working
// folder and passing conditions), without waiting for them. Nothing runs without hooks (DEBUG), under the hub (WARN)
// or with hooks disabled (INFO); a project, branch, changelist or revision that cannot be found stops the event with
// an ERROR line. The caller's request never depends on the outcome.
void kez_server_trigger_hooks(Kez_Server &server, const Kez_Hook_Payload &payload);
// Starts one hook with its variables replaced, logging "Hook [force ]triggered [<name>]" and the command before and
// after parsing (with the connection's prefix when there is one). Whether the process started.
bool kez_server_trigger_hook(Kez_Server &server, Kez_Connection *connection, const Kez_Hook &hook,
                             Kez_Hook_Data &hook_data, bool is_force_trigger);
// HOOK_FORCE_TRIGGER: runs one configured hook for a committed changelist, ignoring `enabled`, `hooks_enabled`, the
// hub and the conditions. Errors in order: INSUFICIENT_PERMISSIONS_ADMIN (below ADMIN), HOOK_UNKNOWN_ID (no such
// index, or a hook of no known type), PROJECT_UNKNOWN_ID, CHANGELIST_UNKNOWN_ID, CHANGELIST_NOT_COMMITTED,
// BRANCH_UNKNOWN_ID, BUILD_FLAG_UNKNOWN_ID (a BUILD_FLAG hook in a project without build flags). Otherwise NONE, with
// `success` telling whether the process started.
Kez_Command_Error kez_server_force_trigger_hook(Kez_Server *server, Kez_Connection *client_connection,
                                                const Kez_Hook_Force_Trigger_Request *request,
                                                Kez_Hook_Force_Trigger_Response *response);
// Whether one call passes for the event. A call with fewer than 2 parameters, an unknown function or a path pattern
// that does not parse fails with an ERROR line.
bool kez_hook_function_check(Kez_Server &server, Kez_Hook_Data &hook_data, const Kez_Hook_Token &function);

// ---- stored content: shelving, uploads, commits, gets and integrity checks -----------------------------------------
// (Kez_Server_Shelve.cpp, Kez_Server_Commit.cpp, Kez_Server_Get.cpp, Kez_Server_Integrity.cpp)
//
// A revision's content is stored before the revision is recorded: chunk files first, then "manifest", "cl_revision"
// and "cl". Every chunk byte the server writes or deletes is reported to the storage figures at once, so that they
// always equal a fresh walk of the folder. A shelve lives on its connection and is found there only; however it ends
// (SHELVE_END, SHELVE_ABORT, a failed upload, the connection's end) its changelist is IDLE again, and an aborted one
// leaves no chunk file of its revision. A commit records everything it writes in the journal transaction "commit" and
// changes nothing in memory unless that transaction holds.

// Stored content is copied in pieces of at most this many bytes, through a buffer of the tick's temporary storage,
// wherever the kernel cannot copy it by itself.
constexpr int64_t KEZ_SERVER_COPY_BUFFER_SIZE = int64_t{2} << 20;

// Adds a change of size of a file below the server folder (a full path) to the storage figures.
void kez_server_add_storage_delta(Kez_Server *server, std::string_view file_path, int64_t delta_bytes);
// Deletes a plain file below the server folder and takes its size off the storage figures; false when there was none
// or it could not be deleted (logged).
bool kez_server_delete_file(Kez_Server *server, std::string_view file_path);
// Copies `size` bytes of one open file at `from_offset` to another at `to_offset`, without moving either file's
// position; the bytes copied, fewer when a read or a write failed or the source ended first.
int64_t kez_server_copy_file_range(int from_fd, int64_t from_offset, int to_fd, int64_t to_offset, int64_t size);

struct Kez_Command_Request;
struct Kez_Command_Response;
struct Kez_Shelve_Begin_Request;
struct Kez_Shelve_Begin_Response;
struct Kez_Shelve_Renames_Request;
struct Kez_Shelve_Renames_Response;
struct Kez_Shelve_Reverts_Request;
struct Kez_Shelve_Request;
struct Kez_Shelve_Response;
struct Kez_Shelve_End_Response;
struct Kez_Upload_Asset_Request;
struct Kez_Upload_Asset_Response;
struct Kez_Commit_Response;
struct Kez_Check_Integrity_Response;
struct Kez_Changelist_Shelve;

// What the handlers of a shelve's records and those of its content both use (Kez_Server_Shelve_Changes.cpp,
// Kez_Server_Shelve.cpp).
namespace kez_server_shelve_detail {
// The project, branch and changelist of a shelve, any of them null when it cannot be found.
struct Shelve_Place {
    Kez_Project *project = nullptr;
    Kez_Branch *branch = nullptr;
    Kez_Changelist *cl = nullptr;
};
Shelve_Place find_place(Kez_Server *server, const Kez_Changelist_Shelve &shelve);
// The revision the shelve builds: the changelist's number of revisions when it began, plus one.
uint32_t new_revision(const Kez_Changelist_Shelve &shelve);
} // namespace kez_server_shelve_detail

// The rows of the dispatcher for SHELVE_BEGIN to SHELVE_ABORT, UPLOAD_ASSET, COMMIT, GET_BEGIN, GET_UPDATE,
// DOWNLOAD_ASSETS and CHECK_INTEGRITY: the dispatcher's share of each request (its look-ups and checks, in the order
// of the request's description below), then the handler.
Kez_Server_Request_Outcome kez_server_handle_shelve_begin(Kez_Server *server, Kez_Connection *connection,
                                                          Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_shelve_renames(Kez_Server *server, Kez_Connection *connection,
                                                            Kez_Command_Request &request,
                                                            Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_shelve_reverts(Kez_Server *server, Kez_Connection *connection,
                                                            Kez_Command_Request &request,
                                                            Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_shelve(Kez_Server *server, Kez_Connection *connection,
                                                    Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_shelve_end(Kez_Server *server, Kez_Connection *connection,
                                                        Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_shelve_abort(Kez_Server *server, Kez_Connection *connection,
                                                          Kez_Command_Request &request,
                                                          Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_upload_asset(Kez_Server *server, Kez_Connection *connection,
                                                          Kez_Command_Request &request,
                                                          Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_commit(Kez_Server *server, Kez_Connection *connection,
                                                    Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_get_begin(Kez_Server *server, Kez_Connection *connection,
                                                       Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_get_update(Kez_Server *server, Kez_Connection *connection,
                                                        Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_download_assets(Kez_Server *server, Kez_Connection *connection,
                                                             Kez_Command_Request &request,
                                                             Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_check_integrity(Kez_Server *server, Kez_Connection *connection,
                                                             Kez_Command_Request &request,
                                                             Kez_Command_Response &response);

// Opens a shelve of `cl` (a changelist of `project` that may be shelved, marked BEING_SHELVED from here on) on the
// connection, for the next revision of the changelist; the response names the changelist and that revision.
void kez_server_shelve_begin(Kez_Server *server, Kez_Connection *client_connection, Kez_Project &project,
                             Kez_Branch &branch, Kez_Changelist &cl, const Kez_Shelve_Begin_Request &request,
                             Kez_Shelve_Begin_Response &response);
// SHELVE_RENAMES: an asset id for each new path, in order (new ones for unknown paths and their folders); the path's
// last component, case kept, becomes the asset's name in the revision. Every path is checked before any id is given:
// one that is empty, absolute, holds an empty, "." or ".." component (a final '/' marks a folder), a '\', a byte
// below 0x20 or 0x7F, is not UTF-8, is longer than 4,096 bytes or has a component longer than 255 bytes refuses the
// request (SHELVE_CANNOT_UPDATE).
Kez_Command_Error kez_server_shelve_renames(Kez_Server *server, Kez_Connection *client_connection,
                                            Kez_Changelist_Shelve &shelve, const Kez_Shelve_Renames_Request &request,
                                            Kez_Shelve_Renames_Response &response);
// SHELVE_REVERTS: assets (each committed on the branch, else INVALID_ASSET_ID and nothing changes) whose change is not
// carried over from the previous revision.
Kez_Command_Error kez_server_shelve_reverts(Kez_Server *server, Kez_Connection *client_connection,
                                            Kez_Changelist_Shelve &shelve, const Kez_Shelve_Reverts_Request &request);
// SHELVE: takes over the request's changes (a change identical to the previous revision's keeps its stored content,
// to be copied at the end) and answers the uploads it needs. The storage limit and the free space are checked before
// anything changes.
//
// Each of these three refuses a request that does not fit the shelve's step (renames while REQUESTING_ASSET_IDS,
// reverts while SENDING_REVERTS, changes while SHELVING): SHELVE_CANNOT_UPDATE, the shelve is aborted and the
// connection becomes UNTRUSTED.
Kez_Command_Error kez_server_shelve_update(Kez_Server *server, Kez_Connection *client_connection,
                                           Kez_Changelist_Shelve &shelve, Kez_Shelve_Request &request,
                                           Kez_Shelve_Response &response);
// SHELVE_END: the carried-over content is copied, then "manifest", "cl_revision" and "cl" are written, CL_SHELVED
// goes to the project's other clients and, unless a commit follows, the shelve hooks run. Nothing changed: no
// revision (cl_revision 0). A shelve whose uploads did not all finish (TRANSFER_FAILED_SIZE_TOO_SMALL), or whose
// carried content could not be copied whole (DISK_WRITE_FAIL), is aborted instead: no revision names content that
// was never stored. So is one whose revision would not keep its branch's assets a tree (SHELVE_CANNOT_UPDATE). The
// caller removes the shelve after NONE; an aborted one is gone already.
Kez_Command_Error kez_server_shelve_end(Kez_Server *server, Kez_Connection *client_connection,
                                        Kez_Changelist_Shelve &shelve, Kez_Shelve_End_Response &response);
// Ends a shelve of the connection without a revision: the changelist IDLE again, the revision's chunk files deleted,
// the shelve removed. SHELVE_NOT_FOUND (WARN) when the connection has no shelve of that id.
Kez_Command_Error kez_server_shelve_abort(Kez_Server *server, Kez_Connection *client_connection, uint64_t shelve_id);
// UPLOAD_ASSET: the pieces, in order, each the next bytes of the transfer the shelve expects; content is compressed
// into the revision's chunk files as it arrives, every block verified, and an asset whose last byte has arrived is
// checked against its XXH64 (seed 0xAAAAAAAA) and entered into the manifest. Any failure aborts the shelve; the
// response then names the piece's transfer. Pieces of a negative size, or claiming more bytes than the request holds,
// make the connection untrusted as well.
Kez_Command_Error kez_server_upload_asset(Kez_Server *server, Kez_Connection *client_connection,
                                          const Kez_Upload_Asset_Request &request,
                                          Kez_Upload_Asset_Response &response);
// While the worker pool runs, an upload's requests are compressed there as they arrive and stored by the tick when
// their turn comes; while they are out, the requests behind the head that continue the same upload are handed over
// too (at most a few at a time), and answered in order when they reach the head.
// At most this many of a connection's requests are handed over at once (each holds up to a message's bytes), so that
// a fast sender cannot fill the server's memory.
constexpr int64_t KEZ_SERVER_UPLOADS_IN_FLIGHT = 4;
// Whether the head of the connection's ring is an UPLOAD_ASSET whose handed-over pieces are back.
bool kez_server_upload_answer_is_ready(Kez_Connection *connection);
// How many requests from the head of the connection's ring on are an upload's requests handed over (0: the head is
// not one).
int64_t kez_server_upload_handovers_at_head(Kez_Connection *connection);
// Hands over `request`, a request behind those handed over, when it continues their upload; false when it waits for
// its turn at the head.
bool kez_server_hand_over_upload_ahead(Kez_Server *server, Kez_Connection *connection,
                                       const Kez_Command_Request &request);
// Hands over the requests behind the head that may go ahead of their turn (kez_server_hand_over_upload_ahead), once
// each passes the same checks as at the head; none is answered before it reaches the head.
void kez_server_dispatch_ahead(Kez_Server *server, Kez_Connection *client_connection);

// COMMIT of revision `revision` of `cl` (a changelist of `branch`): in place, or as a new changelist with the next id
// when the project's head is past `cl` (its chunk files copied first, `cl` becomes COMMITTED_LATER). The checks come
// first and change nothing (below MANAGER `cl` must be the requester's own: kez_server_check_cl_owner); a failed copy
// or write answers DISK_WRITE_FAIL with memory and files as before. The committed changelist's owner is
// `override_user_id` when not 0, and its time `override_time` unless that is the invalid time (the caller has checked
// that the requester may give them).
Kez_Command_Error kez_server_commit(Kez_Server *server, Kez_Branch &branch, Kez_Changelist &cl, uint32_t revision,
                                    Kez_Connection *connection, Kez_Commit_Response &response,
                                    uint32_t override_user_id, Timestamp128 override_time);
// Test seam: when this variable holds a number N >= 1, a server kills itself with SIGKILL right after the Nth file
// write inside a commit (chunk copies, the journal's temporary files, its saves and its moves, counted together).
constexpr const char *KEZ_TEST_COMMIT_CRASH_VARIABLE = "KEZ_TEST_COMMIT_CRASH_AFTER_WRITES";

// Reads every entry of the manifest of `integrity_check.current_shelf_id` back from the chunk files (revision 0: the
// committed revision, or the last one of a changelist not committed), decodes it through the check's decompressor
// and compares its XXH64 with the checksum of the revision's change for that asset. Logs one line: INFO
// "[  OK  ] % passed integrity check" or ERROR "[FAILED] % failed integrity check: %", prefixed "[conn:%] " for a
// connection whose id is not 0. Uses the check's buffer, decompressor, hash state and chunk members; changes
// nothing in the repository. The chunk file is closed at the end.
Kez_Integrity_Result kez_project_check_integrity(Kez_Project &project, Kez_Server_Integrity_Check &integrity_check,
                                                 const Kez_Connection &connection);
// kez_project_check_integrity in three steps, for a read that goes on off the tick. The first loads the records on the
// tick: true with `read` filled when content is to be read (the check's reading state reset for it); false with the
// result when the revision is decided without (its line logged). The second reads, decodes and hashes through the
// check's reading members until the read is done or about `budget_bytes` stored bytes have gone through; it touches
// only its arguments and logs nothing, so a worker may run it. The third, on the tick, logs the lines of a done read
// and gives its result.
bool kez_integrity_content_prepare(Kez_Project &project, Kez_Server_Integrity_Check &integrity_check,
                                   const Kez_Connection &connection, Kez_Integrity_Content_Read &read,
                                   Kez_Integrity_Result &decided);
void kez_integrity_content_advance(Kez_Server_Integrity_Check &integrity_check, Kez_Integrity_Content_Read &read,
                                   int64_t budget_bytes);
Kez_Integrity_Result kez_integrity_content_finish(const Kez_Integrity_Content_Read &read);
// The stored bytes of a read: its entries' sizes added (a damaged entry counts as very large).
int64_t kez_integrity_content_bytes(const Kez_Integrity_Content_Read &read);
// Start-up's integrity check of one project, or of every project for 0: every committed changelist read back, the
// outcome only logged ("[  OK  ]" or "[FAILED]" per project and, for 0, over all projects).
void kez_server_check_integrity(Kez_Server *server, uint32_t project_id);
// Start-up's look at every branch's lock.db, without loading the branches: each lock whose asset has no path in its
// project, or whose owner is missing or no user, is logged (ERROR, naming the file and the cause); the locks stay as
// stored.
void kez_server_check_locks(Kez_Server *server);
// One slice of a running check: committed changelists from the check's current one, at most 5,441 results, stopping
// at the tick's deadline; `finished` once past the last changelist or the limit. With the worker pool, the slice also
// stops where it hands a piece of a changelist's content to the pool; `waits_for_workers` is then set when the
// response holds no result yet (nothing to answer before the piece is back).
Kez_Command_Error kez_server_check_integrity(Kez_Server *server, Kez_Server_Integrity_Check &integrity_check,
                                             Kez_Connection *connection, Kez_Check_Integrity_Response &response);
// Ends the running check of a project (nothing when none runs); an aborted one logs "Aborting integrity check for
// project id %".
void kez_server_remove_check_integrity(Kez_Server *server, uint32_t project_id, Kez_Connection *connection,
                                       bool was_aborted);
// Aborts, last first, every running integrity check the connection asked for.
void kez_server_abort_connection_integrity_checks(Kez_Server *server, Kez_Connection *client_connection);

// ---- changelist queries, tags, locks and shelf removal -------------------------------------------------------------
// (Kez_Server_Queries.cpp, Kez_Server_Tags.cpp, Kez_Server_Locks.cpp, Kez_Server_Shelf_Remove.cpp)

// What each request waiting on a lock adds to the lock's size in a message (a lock list, a lock slice): one word.
constexpr int64_t KEZ_LOCK_REQUEST_COST = 8;

struct Kez_Query_Cls_Request;
struct Kez_Query_Cls_Response;
struct Kez_Sync_Committed_Cl_Request;
struct Kez_Sync_Committed_Cl_Response;
struct Kez_Tag_Add_Response;
struct Kez_Tag_Remove_Response;
struct Kez_Lock_Assets_Request;
struct Kez_Lock_Assets_Response;
struct Kez_Unlock_Assets_Request;
struct Kez_Unlock_Assets_Response;
struct Kez_Ask_Lock_Request;
struct Kez_Ask_Lock_Response;
struct Kez_Give_Lock_Request;
struct Kez_Give_Lock_Response;
struct Kez_Shelf_Remove;
struct Kez_Shelf_Remove_Response;

// QUERY_CLS: for each asked changelist, in order, its stable state and whether its edit time differs from the one
// the client holds (all 128 bits); ids without an entry are answered {0, UNKNOWN, false} with a WARN line. Reads no
// file. PROJECT_UNKNOWN_ID for a project id of nobody.
Kez_Command_Error kez_server_query_cls(Kez_Server *server, Kez_Connection *client_connection,
                                       const Kez_Query_Cls_Request &request, Kez_Query_Cls_Response &response);
// SYNC_COMMITTED_CL, one page: the snapshot of the committed changelist (edit time and user, stable state, comment
// and build flags) is captured into the request on its first pass only, then the comment and the build flags are
// answered from it in pages of at most 65,292 bytes shared by both (a flag counted at the larger of its data length
// + 40 and its encoded size; a page never splits a flag). A flag that cannot fit even an empty page goes alone with
// its data cut to fit (WARN). `finished` on the page that answers the last of both.
Kez_Command_Error kez_server_sync_committed_cl(Kez_Server *server, Kez_Connection *client_connection,
                                               Kez_Sync_Committed_Cl_Request &request,
                                               Kez_Sync_Committed_Cl_Response &response);

// TAG_ADD: names a committed changelist; a name already on another changelist moves only with `can_move_from_other_cl`,
// and only for MANAGER or above (INSUFICIENT_PERMISSIONS_MANAGER). Rewrites "tag.db", records TAG_ADD and announces it.
// A name that breaks the tag-name rule, or whose admin action could not fit one page of an admin-log sync, is
// TAG_INVALID_NAME.
Kez_Command_Error kez_server_add_tag(Kez_Server *server, Kez_Connection *client_connection, uint32_t project_id,
                                     std::string_view tag_name, uint32_t cl_id, bool can_move_from_other_cl,
                                     Kez_Tag_Add_Response &tag_add_response);
// TAG_REMOVE, for MANAGER or above (INSUFICIENT_PERMISSIONS_MANAGER): removes the tag whose key is the key of
// `tag_name`; rewrites "tag.db", records TAG_REMOVE with the name as sent and announces it.
Kez_Command_Error kez_server_remove_tag(Kez_Server *server, Kez_Connection *client_connection, uint32_t project_id,
                                        std::string_view tag_name, Kez_Tag_Remove_Response &tag_remove_response);

// The lock handlers, on a loaded branch (its lock db read). LOCK_ASSETS and UNLOCK_ASSETS handle assets from the
// request's `current_index` on within one answer of 65,292 bytes (advancing it), rewrite "lock.db" and send
// LOCK_CHANGES with what they handled to the other connections on the branch; the dispatcher calls them again until
// the index reaches the end. Locking for another user needs a role above NORMAL, except a GIVE of one's own lock;
// every lock's owner is a user or the bot (USER_UNKNOWN otherwise).
Kez_Command_Error kez_server_lock_assets(Kez_Server *server, Kez_Branch &branch, Kez_Connection *by_user,
                                         Kez_Lock_Assets_Request &request, Kez_Lock_Assets_Response &response);
// Releases the requester's locks and queued requests; `force_remove` (BOT or above) removes locks whatever their
// owner, and with no asset ids every lock of the branch, after which every connection on it gets the empty list.
Kez_Command_Error kez_server_unlock_assets(Kez_Server *server, Kez_Branch &branch, Kez_Connection *by_user,
                                           Kez_Unlock_Assets_Request &request, Kez_Unlock_Assets_Response &response);
// ASK_LOCK: a free asset becomes the asker's (MANUAL); a lock of another user brings LOCK_REQUEST to the owner's
// first connection on the branch (OWNER_NOTIFIED), or OWNER_OFFLINE.
Kez_Command_Error kez_server_ask_lock(Kez_Server *server, Kez_Branch &branch, Kez_Connection *for_user,
                                      const Kez_Ask_Lock_Request &request, Kez_Ask_Lock_Response &response);
// GIVE_LOCK: the owner's (or a MANAGER's or ADMIN's) answer to a LOCK_REQUEST; the asker's connections on the branch
// get LOCK_RESPONSE.
Kez_Command_Error kez_server_give_lock(Kez_Server *server, Kez_Branch &branch, Kez_Connection *by_user,
                                       const Kez_Give_Lock_Request &request, Kez_Give_Lock_Response &response);

// Makes the next revision of a shelved changelist without the removal's assets: every other rename and change of the
// latest revision, their stored content copied into the new revision's own chunk files (a chunk file is left once it
// holds more than the server's `max_chunk_size`), then "manifest", "cl_revision" and "cl", CL_SHELVED to the
// project's other clients. Content that cannot be copied whole (a chunk file shorter than its manifest says, or no
// manifest for changes that have content) is SHELF_REMOVE_FAILED_COPY_MANIFEST; whatever a failed removal wrote into
// the new revision's folder is deleted again. A revision that would not keep the branch's assets a tree (a folder
// taken out while its file stays) is SHELVE_CANNOT_UPDATE, before anything is written. The caller aborts a removal
// that failed.
Kez_Command_Error kez_server_shelf_remove(Kez_Server *server, Kez_Connection *client_connection,
                                          const Kez_Shelf_Remove &shelf_remove, Kez_Shelf_Remove_Response &response);

// The dispatcher's rows for these requests: the project, branch, changelist or removal checks, then the handler.
Kez_Server_Request_Outcome kez_server_handle_query_cls(Kez_Server *server, Kez_Connection *connection,
                                                       Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_sync_committed_cl(Kez_Server *server, Kez_Connection *connection,
                                                               Kez_Command_Request &request,
                                                               Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_tag_add(Kez_Server *server, Kez_Connection *connection,
                                                     Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_tag_remove(Kez_Server *server, Kez_Connection *connection,
                                                        Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_lock_assets(Kez_Server *server, Kez_Connection *connection,
                                                         Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_unlock_assets(Kez_Server *server, Kez_Connection *connection,
                                                           Kez_Command_Request &request,
                                                           Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_ask_lock(Kez_Server *server, Kez_Connection *connection,
                                                      Kez_Command_Request &request, Kez_Command_Response &response);
Kez_Server_Request_Outcome kez_server_handle_give_lock(Kez_Server *server, Kez_Connection *connection,
                                                       Kez_Command_Request &request, Kez_Command_Response &response);
// SHELF_REMOVE: the pieces of one removal are collected per `uid` on the connection (the first piece checks the
// changelist and marks it BEING_SHELVED); the piece that completes the count runs kez_server_shelf_remove. A piece
// naming another project, changelist or total under the same `uid`, or ids past the total, is SHELVE_CANNOT_UPDATE and
// aborts the removal.
Kez_Server_Request_Outcome kez_server_handle_shelf_remove(Kez_Server *server, Kez_Connection *connection,
                                                          Kez_Command_Request &request,
                                                          Kez_Command_Response &response);

// The firewall and the checks of shelves and commits, declared in headers of their own.
#include "Kez_Server_Checks.h"
#include "Kez_Server_Firewall.h"
