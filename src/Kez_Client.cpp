// The client record's lifecycle, its path helpers and look-ups, reconcile requests, and the built-in server.
#include "Kez_Client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Utils.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// Requests that arrive within this pause of each other start one reconcile.
constexpr double RECONCILE_DELAY_SECONDS = 0.3;
// Passed as the size argument when each client's string cache is set up in kez_client_create.
constexpr int64_t STRING_CACHE_ENTRIES = 4096;
// Cached changelists idle this long are freed by the idle tick, first an hour after the client is made.
constexpr double FREE_CLS_INTERVAL_SECONDS = 3600;
// What a built-in server is given before the next connection attempt: making its key and certificate on a first
// start takes seconds.
constexpr double BUILT_IN_SERVER_FIRST_START_SECONDS = 5;
// The pause used on later starts, when the certificate file is already in the server's folder.
constexpr double BUILT_IN_SERVER_START_SECONDS = 0.25;
// Looked up in the server's folder after a launch; its absence is what marks a first start.
constexpr std::string_view SSL_CERTIFICATE_FILE_NAME = "ssl_certificate.pem";

// Clients made in this process so far; the first gets 1.
int64_t client_counter = 0;

// The two parts are joined with no separator, so the workspace path must end in "/". The folder
// constant must end in "/" too: kez_client_start_built_in_server cuts the last character off this
// result and appends file names directly to it.
std::string built_in_server_folder(const Kez_Client &client) {
    return tprint("%0%", client.workspace.path, KEZ_BUILT_IN_SERVER_FOLDER);
}

} // namespace

// ---- lifecycle ------------------------------------------------------------------------------------------------------

std::string_view format_enum_name(Kez_Login_State state) {
    // There is no default case, so a value outside the enumeration falls through to the empty view
    // below.
    switch (state) {
    case Kez_Login_State::NONE: return "NONE";
    case Kez_Login_State::INPUT_PASSWORD: return "INPUT_PASSWORD";
    case Kez_Login_State::INPUT_AND_CONFIRM_PASSWORD: return "INPUT_AND_CONFIRM_PASSWORD";
    }
    return {};
}

// Builds the record on the heap because the logger keeps working with addresses inside it
// (`logger_data`, `storage_stats.log_bytes`); those stay valid while the unique_ptr changes hands.
// No connection is opened and no workspace is set here.
std::unique_ptr<Kez_Client> kez_client_create(std::string_view host, std::string_view port, std::string_view email,
                                              Kez_Logger_Output logger_output) {
    auto client = std::make_unique<Kez_Client>();
    // Incremented before use, so ids start at 1 and a second client gets 2.
    client->session_id = ++client_counter;
    client->host = host;
    client->port = port;
    client->email = email;
    kez_log_init(&client->logger_data, logger_output, Kez_Log_Level::INFO, &client->storage_stats.log_bytes);
    string_cache_init(&client->string_cache, STRING_CACHE_ENTRIES);
    kez_user_db_init(client->user_db);
    client->connection.requests.init(KEZ_CONNECTION_MAX_REQUESTS);
    client->time_can_free_cls = monotonic_seconds() + FREE_CLS_INTERVAL_SECONDS;
    return client;
}

// Tears down in dependency order: the server is stopped while the connection and the log still
// work, then the socket is closed, and the log goes last. A null client is accepted. When the
// application is exiting, the built-in server is not signalled, the caches are not freed, and
// `client` still holds its record on return; otherwise it is null.
void kez_client_destroy(std::unique_ptr<Kez_Client> &client, bool is_exiting_app) {
    if (!client) return;
    kez_log(Kez_Log_Level::DEBUG, "Destroying Client...");
    if (!is_exiting_app) {
        if (kez_client_is_built_in_server_running(*client)) kez_client_stop_built_in_server(*client);
        string_cache_deinit(&client->string_cache);
        kez_user_db_deinit(client->user_db);
    }
    kez_network_close(&client->connection.socket);
    kez_log_deinit(&client->logger_data, is_exiting_app);
    if (is_exiting_app) return;
    // The context must not keep pointing into a record that is about to go.
    if (context.logger_data == &client->logger_data) {
        // Falls back to the command-line logger so that later log calls still have somewhere to
        // go. The address test leaves a context that already serves another client untouched, and
        // the journal is tested separately for the same reason.
        context.logger = cli_logger;
        context.logger_data = nullptr;
    }
    if (context.journal == &client->journal) context.journal = nullptr;
    client.reset();
}

// The running logger's filter changes at once in every case; the level is written to disk only
// when there is a workspace to save it in.
void kez_client_set_log_level(Kez_Client &client, Kez_Log_Level log_level) {
    client.logger_data.filter_level = log_level;
    if (!kez_client_has_workspace(client)) return;
    client.workspace.log_level = log_level;
    kez_workspace_save(client.workspace);
}

// An empty path is the sole mark of a client without a workspace.
bool kez_client_has_workspace(const Kez_Client &client) { return !client.workspace.path.empty(); }

// ---- paths and look-ups ---------------------------------------------------------------------------------------------

std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path) {
    // With the workspace path "/w/" and the sub-path "a.db" this gives "/w/.kez/a.db"; an empty
    // sub-path gives the ".kez" folder itself.
    return tprint("%.kez/%", client.workspace.path, sub_path);
}

// The result ends in "/", so a file name can be appended directly: project 3 in "/w/" gives
// "/w/.kez/3/".
std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id) {
    return tprint("%.kez/%/", client.workspace.path, project_id);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path) {
    return tprint("%.kez/%/%/%", client.workspace.path, project_id, branch_id, sub_path);
}

// Returns both pointers or neither: a project that is found without its branch is reported as null
// too, so callers need to test only one of them.
std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    if (!project) return {nullptr, nullptr};
    Kez_Branch *branch = kez_project_get_branch(*project, client.workspace.branch_id);
    if (!branch) return {nullptr, nullptr};
    return {branch, project};
}

std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name) {
    // With an empty branch path the result would be a bare file name, which the system resolves
    // against the process's working directory.
    assert_and_break(!client.workspace.branch_path.empty(), "The workspace has no branch path");
    return tprint("%0%", client.workspace.branch_path, file_name);
}

void kez_client_push_actionable_notification(Kez_Client &, const Kez_Notification &) {}

// ---- reconcile requests and the reconcile run -----------------------------------------------------------------------

std::string_view format_enum_name(Kez_Client_State state) {
    switch (state) {
    case Kez_Client_State::IDLE: return "IDLE";
    case Kez_Client_State::RECONCILING: return "RECONCILING";
    case Kez_Client_State::GETTING: return "GETTING";
    case Kez_Client_State::SHELVING: return "SHELVING";
    }
    return {};
}

std::string_view format_enum_name(Kez_Reconcile_Type type) {
    switch (type) {
    case Kez_Reconcile_Type::NONE: return "NONE";
    case Kez_Reconcile_Type::PATHS: return "PATHS";
    case Kez_Reconcile_Type::FULL: return "FULL";
    case Kez_Reconcile_Type::FULL_RELOAD_IGNORE: return "FULL_RELOAD_IGNORE";
    case Kez_Reconcile_Type::FULL_DISCARD_CACHED: return "FULL_DISCARD_CACHED";
    }
    return {};
}

// Merges the call into the one pending request instead of queueing it. The revert flag and the
// ignore cache are those of the latest call.
void kez_client_request_reconcile(Kez_Client &client, Kez_Reconcile_Type reconcile_type, bool revert_local_changes,
                                  Kez_Ignore_Cache *ignore_cache) {
    // Without a watcher on the root the request is dropped, and the pending one stays as it was.
    if (!client.root_file_watcher) return;
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    // Compares the enumerators' numeric order, so a wider reconcile must have a higher value than
    // a narrower one; a pending wide request is never narrowed by a later call.
    if (reconcile_type > request.type) request.type = reconcile_type;
    request.revert_local_changes = revert_local_changes;
    request.ignore_cache = ignore_cache;
    // Each call moves the deadline: requests at 0, 0.2 and 0.4 seconds allow the reconcile from
    // 0.7 seconds on.
    client.time_can_reconcile = monotonic_seconds() + RECONCILE_DELAY_SECONDS;
}

// Does nothing unless a reconcile is running. Only the run is cleared; `reconcile_request` is left
// alone, so a request still pending survives the cancel.
void kez_client_reconcile_cancel(Kez_Client &client) {
    if (client.state != Kez_Client_State::RECONCILING) return;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    assert_and_break(run.state != Kez_Client_Reconcile_State::NONE, "A reconciling client has no reconcile running");
    kez_log(Kez_Log_Level::DEBUG, "Cancelling reconcile after %s", monotonic_seconds() - run.time_started);
    run.state = Kez_Client_Reconcile_State::NONE;
    run.progress_index = 0;
    // Swapped with empty lists so that their memory goes too.
    std::vector<Kez_Reconcile_Path>().swap(run.reconcile_paths);
    std::vector<Flat_Array_Locator>().swap(run.ws_files_need_checksums);
    std::vector<Flat_Array_Locator>().swap(run.ws_files_need_lock);
    run.checksum_bytes_size = 0;
    run.checksum_bytes_read = 0;
    run.file.reset();
    // Drops the partly fed hash. An all-zero state is not a started one: XXH64_reset must run
    // before it is fed again.
    run.hash_data = XXH64_state_t{};
    client.state = Kez_Client_State::IDLE;
}

// ---- the built-in server --------------------------------------------------------------------------------------------

bool kez_client_has_built_in_server(const Kez_Client &client) {
    // Without this test the folder would be a relative path, looked up in the process's working
    // directory.
    if (!kez_client_has_workspace(client)) return false;
    return access(built_in_server_folder(client).c_str(), F_OK) == 0;
}

bool kez_client_is_built_in_server_running(Kez_Client &client) {
    return process_get_result(&client.workspace.server_process, 1).state == Process_State::STILL_RUNNING;
}

// Returns true when the server was launched or was already running, which does not mean it accepts
// connections yet; `time_can_reconnect` holds the next attempt back for that.
bool kez_client_start_built_in_server(Kez_Client &client) {
    client.is_working = true;
    if (!kez_client_has_built_in_server(client) || client.port.empty()) return false;
    if (app->mode == Kez_Mode::CLI) {
        kez_log(Kez_Log_Level::ERROR,
                "Trying to run a client in cli mode with a built-in server, which is not supported. To proceed, move "
                "the .kez_server folder somewhere else and run the server on it, and only then execute your cli "
                "commands.");
        return false;
    }
    // Returns before `time_can_reconnect` is touched, since a server that is already up needs no
    // start-up pause.
    if (kez_client_is_built_in_server_running(client)) return true;

    const std::string folder = built_in_server_folder(client);
    kez_log(Kez_Log_Level::INFO, "Starting built-in server at %", folder);
    // A server is only ever run from a folder of the workspace itself, never through a link to somewhere else.
    const std::string folder_entry = folder.substr(0, folder.size() - 1);
    struct stat status {};
    // The path is tested without its final "/" because lstat follows a link when the path ends in
    // a slash, and would then report the target folder instead of the link.
    if (lstat(folder_entry.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        kez_log(Kez_Log_Level::ERROR, "% is not a folder of the workspace", folder_entry);
        kez_log(Kez_Log_Level::ERROR, "Failed to launch built-in server");
        return false;
    }
    const std::string program = kez_app_get_executable_path();
    // Runs this same executable in server mode. The relative "./" works because the process is
    // started with the server's folder as its working folder, and the port is the one this client
    // connects to.
    const std::vector<std::string> arguments = {program, "server", "-path", "./", "-port", client.port,
                                                "-built_in", "1", "-allow_dv_upgrade", "1"};
    Process_Options options;
    options.working_folder = folder;
    if (program.empty() || !process_start(&client.workspace.server_process, arguments, options)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to launch built-in server");
        return false;
    }
    if (access(tprint("%0%", folder, SSL_CERTIFICATE_FILE_NAME).c_str(), F_OK) != 0) {
        kez_log(Kez_Log_Level::INFO, "Server doesn't have an ssl certificate yet, giving it % before connecting to it",
                kez_time_tprint(BUILT_IN_SERVER_FIRST_START_SECONDS));
        client.time_can_reconnect = monotonic_seconds() + BUILT_IN_SERVER_FIRST_START_SECONDS;
    } else {
        client.time_can_reconnect = monotonic_seconds() + BUILT_IN_SERVER_START_SECONDS;
    }
    return true;
}

// Disconnects first, so that the client gives up the connection itself before the server goes
// away. SIGINT only asks the process to end and nothing here waits for it, so the server may still
// be running on return.
void kez_client_stop_built_in_server(Kez_Client &client) {
    if (!kez_client_has_built_in_server(client)) return;
    kez_connection_disconnect(&client.connection);
    kez_log(Kez_Log_Level::INFO, "Stopping built-in server at %", built_in_server_folder(client));
    process_send_signal(&client.workspace.server_process, SIGINT);
}
