// The client record's lifecycle, its path helpers and look-ups, reconcile requests, and the built-in server.
#include "Kez_Client.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Admin_Log.h"
#include "Kez_App.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Utils.h"
#include "Runtime/Escape.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// Requests that arrive within this pause of each other start one reconcile.
constexpr double RECONCILE_DELAY_SECONDS = 0.3;
constexpr int64_t STRING_CACHE_ENTRIES = 4096;
// Cached changelists idle this long are freed by the idle tick, first an hour after the client is made.
constexpr double FREE_CLS_INTERVAL_SECONDS = 3600;
// What a built-in server is given before the next connection attempt: making its key and certificate on a first
// start takes seconds.
constexpr double BUILT_IN_SERVER_FIRST_START_SECONDS = 5;
// Used when the server's folder already holds a certificate.
constexpr double BUILT_IN_SERVER_START_SECONDS = 0.25;
// Its absence from the server's folder is what marks a first start.
constexpr std::string_view SSL_CERTIFICATE_FILE_NAME = "ssl_certificate.pem";

// Clients made in this process so far; the first gets 1.
int64_t client_counter = 0;

std::string built_in_server_folder(const Kez_Client &client) {
    return tprint("%0%", client.workspace.path, KEZ_BUILT_IN_SERVER_FOLDER);
}

} // namespace

// ---- lifecycle ------------------------------------------------------------------------------------------------------

std::string_view format_enum_name(Kez_Login_State state) {
    switch (state) {
    case Kez_Login_State::NONE: return "NONE";
    case Kez_Login_State::INPUT_PASSWORD: return "INPUT_PASSWORD";
    case Kez_Login_State::INPUT_AND_CONFIRM_PASSWORD: return "INPUT_AND_CONFIRM_PASSWORD";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default label, so
    // a compiler can warn when a new enumerator is not named here.
    return {};
}

// Makes a client without a workspace or connection. The log data keeps a pointer to a counter
// inside the same record, so the record has to stay at one address; handing on the unique_ptr does
// not move it.
std::unique_ptr<Kez_Client> kez_client_create(std::string_view host, std::string_view port, std::string_view email,
                                              Kez_Logger_Output logger_output) {
    auto client = std::make_unique<Kez_Client>();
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

// Has two modes. When the application is exiting, only the socket and the log are closed, and the
// record stays allocated in `client`. Otherwise everything is released and `client` is null
// afterwards. A null client is accepted and ignored.
void kez_client_destroy(std::unique_ptr<Kez_Client> &client, bool is_exiting_app) {
    if (!client) return;
    kez_log(Kez_Log_Level::DEBUG, "Destroying Client...");
    if (!is_exiting_app) {
        // Comes before the rest of the teardown because stopping needs the workspace path and the
        // process record, and also disconnects the client's connection.
        if (kez_client_is_built_in_server_running(*client)) kez_client_stop_built_in_server(*client);
        string_cache_deinit(&client->string_cache);
        kez_user_db_deinit(client->user_db);
    }
    kez_network_close(&client->connection.socket);
    kez_log_deinit(&client->logger_data, is_exiting_app);
    if (is_exiting_app) return;
    // The context must not keep pointing into a record that is about to go.
    if (context.logger_data == &client->logger_data) {
        // Messages logged after this point go to the command line's logger, which needs no client
        // record.
        context.logger = cli_logger;
        context.logger_data = nullptr;
    }
    if (context.journal == &client->journal) context.journal = nullptr;
    client.reset();
}

// The filter changes at once. With a workspace the level is saved as well, and
// kez_client_init_workspace applies it again at the next start; without one it lasts only as long
// as the client.
void kez_client_set_log_level(Kez_Client &client, Kez_Log_Level log_level) {
    client.logger_data.filter_level = log_level;
    if (!kez_client_has_workspace(client)) return;
    client.workspace.log_level = log_level;
    kez_workspace_save(client.workspace);
}

// A non-empty path is the only sign of a workspace. It is set before the workspace is loaded, so
// this already answers true while the load is still running.
bool kez_client_has_workspace(const Kez_Client &client) { return !client.workspace.path.empty(); }

// ---- creation from a workspace folder -------------------------------------------------------------------------------

namespace {

// Ends in '/' so that paths can be appended directly; the file watcher needs the name without it
// and cuts it off.
constexpr std::string_view KEZ_METADATA_FOLDER = ".kez/";
// In CLI mode a log held by another client is tried again this many times, this far apart.
constexpr int LOG_OPEN_RETRIES = 8;
// With 8 retries the pauses add up to about 1.6 seconds before the client gives up.
constexpr double LOG_OPEN_RETRY_SECONDS = 0.2;
constexpr int32_t WATCHER_EVENT_BUFFER_BYTES = 16'384;

// Splits the time into whole seconds and nanoseconds: 1.25 becomes 1 s and 250,000,000 ns. A
// signal can end the pause early, since the remainder is not slept; the retry loop then just tries
// a little sooner. Negative values are not supported.
void sleep_seconds(double seconds) {
    timespec pause{static_cast<time_t>(seconds),
                   static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    nanosleep(&pause, nullptr);
}

// The context's logger, log data and journal, put back when the creation returns.
class Context_Sinks_Guard {
public:
    // Takes its snapshot when constructed, so it has to be made before the context is pointed at
    // the new client.
    Context_Sinks_Guard() : logger_(context.logger), logger_data_(context.logger_data), journal_(context.journal) {}
    ~Context_Sinks_Guard() {
        context.logger = logger_;
        context.logger_data = logger_data_;
        context.journal = journal_;
    }
    // A copy would put the same snapshot back a second time, possibly after the context had moved
    // on.
    Context_Sinks_Guard(const Context_Sinks_Guard &) = delete;
    Context_Sinks_Guard &operator=(const Context_Sinks_Guard &) = delete;

private:
    decltype(context.logger) logger_;
    decltype(context.logger_data) logger_data_;
    decltype(context.journal) journal_;
};

// Makes the metadata folder private when it is missing: the journal's temporary files there may hold workspace.cfg
// contents, and the log is opened in it. An existing folder is narrowed by the workspace load.
bool make_metadata_folder(const std::string &kez_folder) {
    // Creates one level only, so the workspace folder itself has to exist. An entry that is
    // already there counts as success, which makes repeated starts work.
    if (mkdir(kez_folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    kez_log(Kez_Log_Level::ERROR, "Failed to create directory %", kez_folder);
    return false;
}

// Brings the workspace's position back to what the client's copies hold (see the creation's step 8). Returns the
// project the expiry of cached revisions runs for: the workspace's project, even when its branch is gone.
Kez_Project *check_workspace_position(Kez_Client &client) {
    // Three outcomes: the branch is unknown and the whole position is cleared; the current
    // changelist is beyond the known ones and only the changelist part is cleared; or the position
    // holds. It must run after the project database is loaded, since the look-up goes through it.
    Kez_Workspace &workspace = client.workspace;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        // Id 0 stands for "none". The ids are cleared before the derived paths are rebuilt, so
        // that the paths match the position that is then saved.
        workspace.project_id = 0;
        workspace.branch_id = 0;
        workspace.current_cl_id = 0;
        workspace.committed_cl_ids.clear();
        kez_workspace_build_derived_paths(workspace);
        kez_workspace_save(workspace);
        return project;
    }
    // Dereferencing the project is fine here: kez_client_get_branch gives a branch only together
    // with its project.
    kez_branch_init(*branch, *project, workspace.branch_path);
    const size_t num_cls = project->cl_db.cl_entries.size();
    // The number of entries serves as the highest valid id: with 40 entries, 40 is kept and 41 is
    // cleared. A current id of 0 means no changelist and needs no check.
    if (workspace.current_cl_id != 0 && workspace.current_cl_id > num_cls) {
        kez_log(Kez_Log_Level::ERROR,
                "Workspace should be on changelist %, however this changelist does not exit. This workspace has been "
                "tampered with or belonged to another server, so clearing our current changelist.",
                kez_cl_id_tprint(workspace.current_cl_id));
        // Project and branch stay as they are. The list of committed ids goes along with the
        // current changelist, because it describes the same lost position.
        workspace.current_cl_id = 0;
        workspace.committed_cl_ids.clear();
        kez_workspace_save(workspace);
    }
    kez_workspace_update_assets(workspace, false);
    return project;
}

// Whether the copy of the project holds committed changelists whose files are gone: the head's, or the workspace's
// current one's (the folder `cls` removed takes them all).
bool lost_changelist_files(Kez_Project &project, uint32_t current_cl_id) {
    const Kez_Changelist_Db &db = project.cl_db;
    // Without a head there is nothing committed to miss. This is also the state
    // refetch_lost_changelists leaves behind, so a start before the next sync does not report the
    // same loss again.
    if (db.head_cl_id == 0) return false;
    for (uint32_t cl_id : {db.head_cl_id, current_cl_id}) {
        const Kez_Changelist_Entry *entry = cl_id != 0 ? kez_project_get_cl_entry(project, cl_id) : nullptr;
        // Entries that are unknown, not committed or already loaded in memory prove nothing about
        // lost files and are passed over.
        if (!entry || entry->commit_id == 0 || db.cls_loaded.contains(cl_id)) continue;
        struct stat st {};
        // Only ENOENT counts as lost, which also covers a missing parent folder. Another failure,
        // such as a denied permission, does not show that the file is gone, and treating it so
        // would throw away a usable copy.
        if (::stat(kez_project_get_cl_path_talloc(project, cl_id, "cl").c_str(), &st) != 0 && errno == ENOENT)
            return true;
    }
    return false;
}

// Mended: a copy of the project whose changelist files were lost left every get failing on "couldn't determine its
// true relative path" and every commit refused as older, without a word of the cause. What the server holds is fetched
// again: the copy's changelist list and its branches' heads and asset tables start empty, so that the project sync
// brings them back whole (and the workspace's shelves with them). The workspace keeps its position.
void refetch_lost_changelists(Kez_Client &client, Kez_Project &project) {
    // Has to run after check_workspace_position. That check compares the current changelist with
    // the number of entries, and those are emptied here: in the other order, the workspace would
    // lose the position it is meant to keep.
    if (!lost_changelist_files(project, client.workspace.current_cl_id)) return;
    kez_log(Kez_Log_Level::WARN,
            "The cached changelists of project % are missing from %cls/, fetching them again from the server",
            Escaped{project.data.name}, project.path);
    // Entries, loaded changelists, head and sync mark are reset together. A sync mark left at its
    // old value would claim that the emptied list is still up to date.
    Kez_Changelist_Db &db = project.cl_db;
    db.cl_entries.clear();
    db.cls_loaded.clear();
    db.head_cl_id = 0;
    db.last_synced_cl_id = 0;
    // Within the creation's journal transaction: the files take effect together with the rest of the start.
    bool written = kez_project_save_cl_db(project);
    // Every branch is reset, not just the workspace's, because all of them refer to changelists of
    // the list just emptied.
    for (Kez_Branch &branch : project.branch_db.branches) {
        const std::string folder = kez_project_get_branch_path_talloc(project, branch.data.id);
        // The position check initialises only the workspace's own branch. The others are
        // initialised here, before their heads are overwritten and saved.
        if (branch.load_state != Kez_Branch_Load_State::LOADED) kez_branch_init(branch, project, folder);
        branch.info.head_cl_id = 0;
        branch.info.stable_head_cl_id = 0;
        branch.asset_db = Kez_Asset_Db{};
        // The save stands to the left of &&, so it runs even when an earlier one failed, while
        // `written` stays false after the first failure. Swapping the operands would skip the
        // remaining branches.
        written = kez_branch_save(branch, folder) && written;
        if (branch.load_state == Kez_Branch_Load_State::LOADED)
            written = kez_asset_db_save(branch.asset_db, folder) && written;
    }
    // A failed save is only reported. The copies in memory are already empty and the creation goes
    // on with them.
    if (!written)
        kez_log(Kez_Log_Level::ERROR, "Failed to record that the changelists of project % are fetched again",
                Escaped{project.data.name});
    // The position check made this call against the old asset tables, which have just been
    // replaced, so it is made again.
    kez_workspace_update_assets(client.workspace, false);
}

// The temporary files of the open transactions: the storage walk leaves them out, their moves report them.
std::vector<std::string> journal_temp_files(const Journal &journal) {
    // Collects the source path of each pending move. It has to be called while the transactions
    // are still open, because they hold the list.
    std::vector<std::string> files;
    for (const Journal_Transaction &transaction : journal.transactions) {
        for (const Journal_File_Move &move : transaction.file_moves) files.push_back(move.from);
    }
    return files;
}

} // namespace

// Takes the lock on the workspace through its log, loads the settings and, if asked, starts
// watching the files. The path must be normalized, not empty and end in '/'. On failure the client
// keeps the path and whatever was opened, so the caller is expected to destroy it, as
// kez_client_create_from_workspace does.
Kez_Client_Init_Workspace_Result kez_client_init_workspace(Kez_Client &client, std::string_view workspace_path_norm,
                                                           bool listen_to_filesystem) {
    assert_and_break(!kez_client_has_workspace(client), "The client has a workspace already");
    client.workspace = Kez_Workspace{};
    client.workspace.path = workspace_path_norm;
    // A raw pointer back to the record, one more reason why a client must not change its address.
    client.workspace.owner = &client;

    const std::string kez_folder = tprint("%0%", workspace_path_norm, KEZ_METADATA_FOLDER);
    // The log file doubles as the lock that keeps two clients off one workspace, so it is opened
    // before the workspace is loaded.
    bool log_open = kez_log_open_file(&client.logger_data, kez_folder);
    // Only a held lock means another client: a folder that cannot be written was blamed on one, after a wait.
    const auto held_by_another = [&] { return !log_open && client.logger_data.open_error == 0; };
    // Only the command line waits, as another client may be about to finish; in other modes a held
    // lock fails the start at once.
    if (held_by_another() && app->mode == Kez_Mode::CLI) {
        kez_log_progress(Kez_Log_Level::INFO, "Will retry to open log for a bit...");
        // The condition is evaluated again after each attempt, so the loop ends when the log opens
        // and also when a held lock turns into a real open error, which waiting would not cure.
        for (int attempt = 0; attempt < LOG_OPEN_RETRIES && held_by_another(); attempt++) {
            sleep_seconds(LOG_OPEN_RETRY_SECONDS);
            log_open = kez_log_open_file(&client.logger_data, kez_folder);
        }
    }
    if (!log_open) {
        // Read again after the retries, so the message names the cause of the last attempt and not
        // of the first.
        if (const int error = client.logger_data.open_error; error != 0)
            kez_log(Kez_Log_Level::ERROR, "Cannot open the log of the workspace %.%", workspace_path_norm,
                    kez_file_error_cause(error, Kez_Disk_Owner::WORKSPACE));
        else
            kez_log(Kez_Log_Level::ERROR, "Are you sure you don't have another Kez client running on %?",
                    workspace_path_norm);
        return {};
    }

    const Kez_Workspace_Load_Result load = kez_workspace_load(client.workspace);
    if (!load.loaded) return {};
    kez_workspace_load_got_assets(client.workspace);
    // The client was created with the filter at INFO; from here on the level saved with the
    // workspace applies.
    client.logger_data.filter_level = client.workspace.log_level;

    if (listen_to_filesystem) {
        // Must exist before the reconcile is requested below: kez_client_request_reconcile drops
        // requests of a client without a watcher.
        client.root_file_watcher = std::make_unique<File_Watcher>();
        File_Watcher &watcher = *client.root_file_watcher;
        init(watcher, kez_process_file_change, &client, File_Change_Event::ALL_EVENTS, 0.0f, true, false,
             WATCHER_EVENT_BUFFER_BYTES);
        // Nothing is being edited yet: the first reconcile starts on the first tick, after the walk that watches
        // every folder.
        kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
        // Takes away the short delay that the request above has just set.
        kez_client_reconcile_due_now(client);
        // Cuts the final '/': "/home/u/ws/" becomes "/home/u/ws", and the folder left out below
        // becomes "/home/u/ws/.kez". An empty path would underflow the length, hence the
        // precondition on the path.
        const std::string_view root = workspace_path_norm.substr(0, workspace_path_norm.size() - 1);
        const std::string_view roots[] = {root};
        // The client's own folder changes with every log line, chunk and temporary file it writes: none of it is an
        // edit, and a get's writes there alone would overflow the kernel's queue and force a walk of the whole tree.
        watcher.unwatched_paths.push_back(std::string(root) + "/" +
                                          std::string(KEZ_METADATA_FOLDER.substr(0, KEZ_METADATA_FOLDER.size() - 1)));
        // Comes after the unwatched path is set, so that adding the root already leaves the
        // metadata folder out.
        add_directories(watcher, roots);
    }
    return {true, load.upgraded_data_version};
}

// Called by the journal with the size change of a file it wrote, which keeps the storage figures
// current without another walk of the folder. `user_data` is the client itself, and the journal is
// part of it, so the pointer stays valid as long as the journal does.
void kez_client_on_journal_file_written(std::string_view file_path, int64_t delta_size_bytes, void *user_data) {
    Kez_Client &client = *static_cast<Kez_Client *>(user_data);
    kez_storage_stats_add_delta_size(&client.storage_stats, kez_client_get_path_talloc(client, ""), file_path,
                                     delta_size_bytes);
}

// Builds a ready client from a folder, or returns null after undoing what it began. The order
// matters: context, metadata folder, journal, then one transaction around loading the workspace,
// admin log, users and projects, correcting the position and measuring storage. The connection is
// started in the middle, as soon as the settings are known.
std::unique_ptr<Kez_Client> kez_client_create_from_workspace(std::string_view workspace_path,
                                                             bool listen_to_filesystem,
                                                             Kez_Logger_Output logger_output,
                                                             Kez_Client_Logger_Data *earlier_logger,
                                                             bool auto_connect, bool auto_sync) {
    // Declared first, so that every return below, failed or not, gives the caller its own logger
    // and journal back.
    Context_Sinks_Guard guard;
    std::unique_ptr<Kez_Client> client = kez_client_create({}, {}, {}, logger_output);
    // From here on messages and journalled writes go to the new client, including the errors of
    // the steps below.
    context.logger = logger<KEZ_CLIENT_LOG_MEMORY_ENTRIES>;
    context.logger_data = &client->logger_data;
    context.journal = &client->journal;

    // Carries over the messages of an earlier logger, so that the new client's memory log begins
    // with them. Both sides need a memory buffer, otherwise nothing is copied.
    if (earlier_logger && earlier_logger->memory_buffer && client->logger_data.memory_buffer) {
        const auto &ring = *earlier_logger->memory_buffer;
        for (int64_t i = 0; i < ring.count; i++) {
            // Walks the ring from its oldest entry and wraps at the end: if `first` is the last
            // slot, the second entry comes from slot 0. The messages are thus added in their
            // original order.
            const size_t slot = static_cast<size_t>((ring.first + i) % KEZ_CLIENT_LOG_MEMORY_ENTRIES);
            client->logger_data.memory_buffer->add(Kez_Log_Entry{ring.buffer[slot].level, ring.buffer[slot].msg});
        }
    }

    const std::string path = kez_get_normalized_directory_path_talloc(workspace_path);
    const std::string kez_folder = tprint("%0%", path, KEZ_METADATA_FOLDER);
    // The empty path is tested first; otherwise the metadata folder would be created relative to
    // the current folder.
    if (path.empty() || !make_metadata_folder(kez_folder)) {
        kez_client_destroy(client, false);
        return nullptr;
    }
    // No transaction is open yet, so a failure destroys the client directly and does not go
    // through abort_creation.
    if (!journal_load(client->journal, kez_folder, KEZ_WORKSPACE_JOURNAL_DATA_VERSION).success) {
        kez_log(Kez_Log_Level::ERROR, "Failed to laod journal, aborting client initialization");
        kez_client_destroy(client, false);
        return nullptr;
    }
    // From here until the pop, each failure has to leave through abort_creation, or the
    // transaction would stay open.
    journal_push(client->journal, JOURNAL_TRANSACTION_WORKSPACE_INIT);
    // Rolls the transaction back before the client goes, because the journal lives inside the
    // client.
    auto abort_creation = [&] {
        journal_pop(client->journal, true);
        kez_client_destroy(client, false);
        return nullptr;
    };

    const Kez_Client_Init_Workspace_Result init = kez_client_init_workspace(*client, path, listen_to_filesystem);
    if (!init.success) return abort_creation();
    // The connection is opened as soon as the workspace names its server, and the handshake's first message goes out
    // at once: the server does its part while the rest of the workspace loads, and the tick goes on from there.
    if (auto_connect && !client->host.empty() && !client->port.empty() && !client->email.empty()) {
        client->workspace.auto_sync = auto_sync;
        kez_client_connect(*client);
        // The connect may not have reached this state, and then there is no socket to start a
        // handshake on.
        if (client->connection.state == Kez_Connection_State::CONNECTING)
            kez_network_handshake(&client->connection.socket);
    }
    if (!kez_admin_log_load(client->admin_log, kez_folder)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open admin log, aborting");
        return abort_creation();
    }
    if (!kez_user_db_load(client->user_db, kez_folder, nullptr)) return abort_creation();
    if (!kez_project_db_load(client->project_db, kez_folder)) return abort_creation();

    // Null when the workspace names no project this client knows. When only the branch is gone the
    // project is still returned, so its lost files are mended and its old revisions expired
    // although the workspace no longer points to it.
    if (Kez_Project *project = check_workspace_position(*client)) {
        refetch_lost_changelists(*client, *project);
        kez_project_delete_expired_revisions(*project);
    }

    // The log lies in the folder measured next, so its buffered lines are written out first.
    kez_log_flush(&client->logger_data);
    kez_determine_storage_usage(&client->storage_stats, kez_folder, &client->project_db,
                                journal_temp_files(client->journal));
    // Set after the walk and before the pop. The walk leaves the temporary files out, and the pop
    // moves them into place and reports their sizes here; set any later, those files would be
    // missing from the figures.
    client->journal.on_file_written = kez_client_on_journal_file_written;
    client->journal.on_file_written_user_data = client.get();

    const bool closed = journal_pop(client->journal, false);
    if (init.upgraded) {
        // The transaction has already been popped, so the client is destroyed directly. An upgrade
        // that was not written must not be used, since memory would hold the new data version and
        // the folder the old one.
        if (!closed) {
            kez_log(Kez_Log_Level::ERROR, "Workspace failed to upgrade to data version %",
                    KEZ_WORKSPACE_JOURNAL_DATA_VERSION);
            kez_client_destroy(client, false);
            return nullptr;
        }
        kez_log_progress(Kez_Log_Level::INFO, "Workspace upgraded sucessfully to data version %",
                         KEZ_WORKSPACE_JOURNAL_DATA_VERSION);
    }

    // Handing over the unique_ptr leaves the record where it is, so the pointers to it in the
    // workspace, watcher and journal stay valid. The guard then restores the context, so a caller
    // that wants to log to this client has to point the context at it.
    return client;
}

// Works on the workspace's current project only, and returns 0 when there is none.
int64_t kez_client_delete_expired_revisions(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    return project ? kez_project_delete_expired_revisions(*project) : 0;
}

// ---- paths and look-ups ---------------------------------------------------------------------------------------------

std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path) {
    // For the workspace "/home/u/ws/", "cls" gives "/home/u/ws/.kez/cls". An empty sub path gives
    // the metadata folder with its final '/', as the journal callback uses it.
    return tprint("%.kez/%", client.workspace.path, sub_path);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id) {
    assert_and_break(project_id != 0, "A project folder for project id 0");
    // Project 7 gives ".kez/7/" below the workspace. Id 0 means no project and would otherwise
    // name a folder that belongs to none.
    return tprint("%.kez/%/", client.workspace.path, project_id);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path) {
    assert_and_break(project_id != 0 && branch_id != 0, "A branch folder for project % branch %", project_id,
                     branch_id);
    // Project 7, branch 2 and "x" give ".kez/7/2/x" below the workspace; nothing is checked on
    // disk.
    return tprint("%.kez/%/%/%", client.workspace.path, project_id, branch_id, sub_path);
}

Kez_Project *kez_client_get_project(Kez_Client &client) {
    return kez_client_get_project(client, client.workspace.project_id);
}

Kez_Project *kez_client_get_project(Kez_Client &client, uint32_t project_id) {
    return kez_project_db_get(client.project_db, project_id);
}

std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client) {
    return kez_client_get_branch(client, client.workspace.project_id, client.workspace.branch_id);
}

// Returns one of three pairs: both null when the project is unknown, a null branch with its
// project when only the branch is unknown, or both set. A branch is therefore enough to prove the
// project, but not the other way round.
std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client, uint32_t project_id,
                                                             uint32_t branch_id) {
    Kez_Project *project = kez_client_get_project(client, project_id);
    if (!project) return {nullptr, nullptr};
    return {kez_project_get_branch(*project, branch_id), project};
}

Kez_Project *kez_client_get_project_by_id_or_name(Kez_Client &client, std::string_view project_id_or_name) {
    // all_of is true for an empty text, hence the separate test. A text of digits is always taken
    // as an id: "12" is not tried as a name even if no project has id 12.
    const bool is_number = !project_id_or_name.empty() &&
                           std::all_of(project_id_or_name.begin(), project_id_or_name.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
    if (is_number) {
        uint64_t id = 0;
        const char *first = project_id_or_name.data();
        // from_chars fails when the number exceeds 64 bits and leaves `id` at 0, so `fits` has to
        // be tested along with the id below.
        const bool fits = std::from_chars(first, first + project_id_or_name.size(), id).ec == std::errc();
        // Zero is not a project id, so "0" or "00" falls through to the look-up by name.
        if (!fits || id != 0) {
            // An id above 32 bits is treated as unknown and not cut down: 4294967297 would
            // otherwise become project 1.
            Kez_Project *project =
                fits && id <= UINT32_MAX ? kez_client_get_project(client, static_cast<uint32_t>(id)) : nullptr;
            if (!project && fits) kez_log(Kez_Log_Level::ERROR, "No project with id %", id);
            if (!project && !fits) kez_log(Kez_Log_Level::ERROR, "No project with id %", project_id_or_name);
            return project;
        }
    }
    Kez_Project *project = kez_project_db_get(client.project_db, project_id_or_name);
    if (!project) kez_log(Kez_Log_Level::ERROR, "No project with name %", project_id_or_name);
    return project;
}

// Tries the text as a changelist id or keyword first and as a tag second, so a tag whose name also
// reads as one of those is hidden by it. Returns 0 when nothing matches.
uint32_t kez_client_get_cl_id_from_string(Kez_Client &client, std::string_view text, Kez_Project *with_project) {
    const Kez_Workspace &workspace = client.workspace;
    Kez_Project *project = kez_project_db_get(client.project_db, workspace.project_id);
    Kez_Branch *branch = project ? kez_project_get_branch(*project, workspace.branch_id) : nullptr;

    uint32_t cl_id = 0;
    if (with_project) {
        // Outside the workspace's own project the branch keywords name nothing.
        if (branch && with_project == project) {
            // Only in the workspace's own project do its branch and current changelist give the
            // keywords a meaning.
            cl_id = kez_string_to_shelf_id(project, branch, workspace.current_cl_id, text, true).cl_id;
        } else {
            cl_id = kez_string_to_shelf_id(with_project, nullptr, 0, text, true).cl_id;
        }
    } else if (branch) {
        cl_id = kez_string_to_shelf_id(project, branch, workspace.current_cl_id, text, true).cl_id;
    }
    if (cl_id != 0) return cl_id;

    // Tags need only a project, so they are still found when the workspace's branch is unknown.
    Kez_Project *tag_project = with_project ? with_project : project;
    if (!tag_project) return 0;
    return kez_project_get_cl_with_tag(*tag_project, text);
}

// A connection that is still connecting or in its handshake does not count as connected.
bool kez_client_is_connected(const Kez_Client &client) {
    return client.connection.state == Kez_Connection_State::AUTHENTICATED;
}

bool kez_client_has_pending_requests(const Kez_Client &client) {
    // Requests left on a disconnected connection are ignored, as no answer to them can arrive
    // there; those in the client's own queue below count in any connection state.
    if (client.connection.state != Kez_Connection_State::DISCONNECTED && client.connection.requests.count > 0)
        return true;
    return !client.request_queue.requests.empty() || !client.request_queue.requests_waiting_add.empty();
}

Kez_Request_Tracker create_tracker(uint64_t id) { return {id, Kez_Request_State::CREATED}; }

// Finds out by polling: once the request is no longer in the queue, the tracker becomes DONE and
// later calls answer without a look-up. An id of 0 tracks nothing and counts as done. True says
// that the request has ended, not that it succeeded.
bool kez_client_mark_request_tracker_done(Kez_Client &client, Kez_Request_Tracker &tracker) {
    if (tracker.id == 0 || tracker.state == Kez_Request_State::DONE) return true;
    if (kez_client_request_queue_get(client, tracker.id, true)) return false;
    tracker.state = Kez_Request_State::DONE;
    return true;
}

std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name) {
    assert_and_break(!client.workspace.branch_path.empty(), "The workspace has no branch path");
    // The branch path already carries its final '/', so the file name follows directly.
    return tprint("%0%", client.workspace.branch_path, file_name);
}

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

void kez_client_request_reconcile(Kez_Client &client, Kez_Reconcile_Type reconcile_type, bool revert_local_changes,
                                  Kez_Ignore_Cache *ignore_cache) {
    // Without a watcher the request is dropped silently, so a client created without listening to
    // the file system gets no reconcile this way.
    if (!client.root_file_watcher) return;
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    // Records only the first request of a series, which shows how long the oldest has been waiting
    // however often the start is put off.
    if (request.type == Kez_Reconcile_Type::NONE) request.time_pending_since = monotonic_seconds();
    // Relies on the order of the enumerators: a pending request can be raised to a wider type but
    // is never lowered by a later, narrower one.
    if (reconcile_type > request.type) request.type = reconcile_type;
    request.revert_local_changes = revert_local_changes;
    // Kept as a plain pointer, so the cache has to outlive the pending request.
    request.ignore_cache = ignore_cache;
    // Each request moves the start: with requests at 0.0, 0.2 and 0.4 seconds, the reconcile may
    // start at 0.7.
    client.time_can_reconcile = monotonic_seconds() + RECONCILE_DELAY_SECONDS;
}

void kez_client_reconcile_due_now(Kez_Client &client) {
    // With nothing pending the time is left alone, so this cannot start a reconcile by itself.
    if (client.reconcile_request.type != Kez_Reconcile_Type::NONE) client.time_can_reconcile = monotonic_seconds();
}

// Returns the run to its initial state and the client to idle, and does nothing in any other
// client state. A request still waiting in `reconcile_request` is left untouched and can start a
// new run.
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
    // The file being read and its partial hash go together; a hash state left over would mix bytes
    // of this file into the next checksum.
    run.file.reset();
    run.hash_data = XXH64_state_t{};
    client.state = Kez_Client_State::IDLE;
}

// ---- the built-in server --------------------------------------------------------------------------------------------

bool kez_client_has_built_in_server(const Kez_Client &client) {
    if (!kez_client_has_workspace(client)) return false;
    // Tests only that something exists at that path, and follows links; the start makes the
    // stricter check for a real folder.
    return access(built_in_server_folder(client).c_str(), F_OK) == 0;
}

// Looks only at the process recorded in the workspace, so a server started by hand on the same
// folder is not seen.
bool kez_client_is_built_in_server_running(Kez_Client &client) {
    return process_get_result(&client.workspace.server_process, 1).state == Process_State::STILL_RUNNING;
}

// True means that the process was started or was already running, not that it accepts connections
// yet; the reconnect time set at the end leaves it room to come up.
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
    // Keeps a repeated call from launching a second server on the same folder and port.
    if (kez_client_is_built_in_server_running(client)) return true;

    const std::string folder = built_in_server_folder(client);
    kez_log_progress(Kez_Log_Level::INFO, "Starting built-in server at %", folder);
    // A server is only ever run from a folder of the workspace itself, never through a link to somewhere else.
    const std::string folder_entry = folder.substr(0, folder.size() - 1);
    struct stat status {};
    // lstat does not follow a link in the last part of a path, but a final '/' would make it do
    // so; that is why the slash was cut off above.
    if (lstat(folder_entry.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        kez_log(Kez_Log_Level::ERROR, "% is not a folder of the workspace", folder_entry);
        kez_log(Kez_Log_Level::ERROR, "Failed to launch built-in server");
        return false;
    }
    const std::string program = kez_app_get_executable_path();
    // Runs this same program with its `server` command. The working folder is the server's own, so
    // "./" names it, and the port is the one this client will connect to.
    const std::vector<std::string> arguments = {program, "server", "-path", "./", "-port", client.port,
                                                "-built_in", "1", "-allow_dv_upgrade", "1"};
    Process_Options options;
    options.working_folder = folder;
    if (program.empty() || !process_start(&client.workspace.server_process, arguments, options)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to launch built-in server");
        return false;
    }
    // Only sets the earliest time of the next connection attempt, 5 seconds ahead without a
    // certificate and 0.25 with one; nothing is waited for here.
    if (access(tprint("%0%", folder, SSL_CERTIFICATE_FILE_NAME).c_str(), F_OK) != 0) {
        kez_log_progress(Kez_Log_Level::INFO,
                         "Server doesn't have an ssl certificate yet, giving it % before connecting to it",
                         kez_time_tprint(BUILT_IN_SERVER_FIRST_START_SECONDS));
        client.time_can_reconnect = monotonic_seconds() + BUILT_IN_SERVER_FIRST_START_SECONDS;
    } else {
        client.time_can_reconnect = monotonic_seconds() + BUILT_IN_SERVER_START_SECONDS;
    }
    return true;
}

// Closes the client's own connection first and then asks the process to end with SIGINT. It does
// not check afterwards that the process has ended, so the server may still be running when this
// returns.
void kez_client_stop_built_in_server(Kez_Client &client) {
    if (!kez_client_has_built_in_server(client)) return;
    kez_connection_disconnect(&client.connection);
    kez_log_progress(Kez_Log_Level::INFO, "Stopping built-in server at %", built_in_server_folder(client));
    process_send_signal(&client.workspace.server_process, SIGINT);
}
