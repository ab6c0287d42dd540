// The server record, start-up in a server folder, shutdown, paths and look-ups, the TLS identity and the statistics
// (see Kez_Server.h).
#include "Kez_Server.h"

#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Debug.h"
#include "Kez_File_System.h"
#include "Kez_IPC.h"
#include "Kez_Server_Workers.h"
#include "Kez_Utils.h"
#include "OS_Extras/Directory_Walk.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Ssl_Certificate/Ssl_Certificate.h"

namespace {

// The record of this process's server run: created by start-up, released only by tests.
std::unique_ptr<Kez_Server> the_server;

// Sleeps whole milliseconds, going on after a signal interrupts the sleep.
void sleep_milliseconds(int64_t milliseconds) {
    timespec pause = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The folder made absolute with its links resolved, '/' appended; '\' is an ordinary byte of a name here and stays.
// A folder that cannot be resolved keeps the text given (the command only passes existing folders).
std::string absolute_folder_path(std::string_view path) {
    std::string given(path);
    char resolved[PATH_MAX];
    std::string result = realpath(given.c_str(), resolved) ? std::string(resolved) : given;
    if (!result.empty() && !result.ends_with('/')) result.push_back('/');
    return result;
}

// Ends the process when users other than the owner may write the folder or its configuration: they could name the
// hook commands the server runs, or replace its repository. Nothing has been created in the folder yet.
void refuse_folder_open_to_others(std::string_view folder) {
    const std::string folder_path(folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder);
    const std::string config_path = tprint("%0%", folder, KEZ_SERVER_CFG);
    struct stat status {};
    if (stat(folder_path.c_str(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH))) {
        kez_log(Kez_Log_Level::ERROR, "The server folder % is writable by other users; run: chmod go-w %", folder_path,
                folder_path);
        kez_exit_process(1);
    }
    if (stat(config_path.c_str(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH))) {
        kez_log(Kez_Log_Level::ERROR, "The server configuration % is writable by other users; run: chmod go-w %",
                config_path, config_path);
        kez_exit_process(1);
    }
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `name` is one the journal or a storage write gives a temporary file: "<name>_<n>.temp" or
// "<name>.<n>.temp" with a decimal n.
bool is_temporary_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".temp";
    if (!name.ends_with(suffix)) return false;
    name.remove_suffix(suffix.size());
    size_t digits = 0;
    while (digits < name.size() && is_decimal_digit(name[name.size() - 1 - digits])) digits++;
    if (digits == 0 || digits + 1 >= name.size()) return false;
    const char separator = name[name.size() - 1 - digits];
    return separator == '_' || separator == '.';
}

// Whether `path` is a regular file that only its owner may read or write, as the key maker writes the TLS key.
bool is_private_file(std::string_view path) {
    struct stat status {};
    return ::lstat(std::string(path).c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0;
}

// Aborts the start-up transaction after a failed step.
bool abort_server_init(Kez_Server *server) {
    journal_pop(server->journal, true);
    return false;
}

// The temporary files of every listed journal transaction: the start-up walk must not count them, since their moves
// report the size changes of their destinations when the transaction commits.
std::vector<std::string> journal_temporary_files(const Journal &journal) {
    std::vector<std::string> files;
    for (const Journal_Transaction &transaction : journal.transactions)
        for (const Journal_File_Move &move : transaction.file_moves) files.push_back(move.from);
    return files;
}

void log_branches(Kez_Server *server) {
    if (server->project_db.projects.empty()) return;
    kez_log(Kez_Log_Level::INFO, "Branches:");
    for (const Kez_Project &project : server->project_db.projects)
        for (const Kez_Branch &branch : project.branch_db.branches)
            kez_log(Kez_Log_Level::INFO, "  %:% - head changelist: %", Escaped{project.data.name},
                    Escaped{branch.data.name}, branch.info.head_cl_id);
}

// Blocks of this size and above are mapped on their own (see kez_server_init).
constexpr int LARGE_BLOCK_BYTES = 262'144;

// The address the listening socket binds: every address, unless the test seam names one.
std::string_view listen_bind_address() {
    const char *address = std::getenv(KEZ_TEST_BIND_ADDRESS_VARIABLE);
    return address ? std::string_view(address) : std::string_view();
}

// The caps on connections not logged in, from the test seam when it names two whole numbers from 1.
void read_login_caps_seam(Kez_Server *server) {
    const char *text = std::getenv(KEZ_TEST_LOGIN_CAPS_VARIABLE);
    if (!text) return;
    const std::string_view caps(text);
    const size_t colon = caps.find(':');
    if (colon == std::string_view::npos) return;
    int32_t per_address = 0, total = 0;
    const auto per_address_read = std::from_chars(caps.data(), caps.data() + colon, per_address);
    const auto total_read = std::from_chars(caps.data() + colon + 1, caps.data() + caps.size(), total);
    if (per_address_read.ec != std::errc() || per_address_read.ptr != caps.data() + colon ||
        total_read.ec != std::errc() || total_read.ptr != caps.data() + caps.size() || per_address < 1 || total < 1)
        return;
    server->login_cap_per_address = per_address;
    server->login_cap_total = total;
}

} // namespace

Kez_Server::Kez_Server() = default;
Kez_Server::~Kez_Server() = default;

bool kez_server_init(const Kez_Server_Init_Args &args) {
    // Large buffers (a logged-in connection's rings, its request ring) are mapped on their own and unmapped when
    // freed. Left to itself the allocator raises this threshold to the largest block ever freed, after which such
    // buffers came from the heaps and the memory stayed with the process after their connections had gone.
    mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
    if (args.wait_seconds > 0) sleep_milliseconds(static_cast<int64_t>(args.wait_seconds * 1000));
    refuse_folder_open_to_others(absolute_folder_path(args.path));

    the_server = std::make_unique<Kez_Server>();
    Kez_Server *server = the_server.get();
    app->server = server;

    server->stats.startup_time = timestamp_now();
    server->stats.storage_limit_bytes = args.storage_limit_bytes;
    server->path = absolute_folder_path(args.path);
    Kez_Server_Disk_Space disk_space = kez_server_get_disk_space(server);

    kez_crash_set_dump_folder(kez_server_get_path_talloc(*server, KEZ_CRASH_DUMP_FOLDER));

    // The console shows INFO and above until the configuration's level is read; the log file takes every line.
    kez_log_init(&server->logger_data, args.logger_output, Kez_Log_Level::INFO,
                 &server->stats.storage_stats.log_bytes);
    context.logger = logger<0>;
    context.logger_data = &server->logger_data;
    if (!kez_log_open_file(&server->logger_data, server->path)) {
        // Only a held lock means another server: a folder that cannot be written was blamed on one before.
        const int error = server->logger_data.open_error;
        if (error == EROFS || error == EACCES || error == EPERM)
            kez_log(Kez_Log_Level::ERROR, "The server folder % is read-only (%)", server->path, std::strerror(error));
        else if (error != 0)
            kez_log(Kez_Log_Level::ERROR, "Cannot open the log in the server folder %.%", server->path,
                    kez_file_error_cause(error, Kez_Disk_Owner::SERVER));
        else
            kez_log(Kez_Log_Level::ERROR, "Are you sure you don't have another server already on %?", server->path);
        kez_exit_process(1);
    }

    kez_log(Kez_Log_Level::INFO, "Kez Version: % (%)", app_version_tprint(app->version),
            kez_date_tprint(KEZ_BUILD_TIME));
    if (args.resumes_first_start) {
        kez_log(Kez_Log_Level::INFO,
                "Resuming the first start of %: the folder holds only the logs, crash dumps and temporary files of a "
                "first start that did not finish",
                server->path);
    }
    if (disk_space.free_bytes <= 0)
        kez_log(Kez_Log_Level::ERROR, "No free space available for % (%)", server->path, disk_space.free_bytes);

    // The journal is opened on the folder as the command named it; its moves lie in the same folder.
    std::string journal_folder(args.path);
    if (!journal_folder.ends_with('/')) journal_folder.push_back('/');
    if (!journal_load(server->journal, journal_folder, KEZ_DATA_VERSION).success) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load journal, aborting launch");
        kez_exit_process(1);
    }
    context.journal = &server->journal;
    journal_push(server->journal, JOURNAL_TRANSACTION_SERVER_INIT);

    Kez_Server_Load_Config_Result config = kez_server_load_config(
        server, args.port, args.use_ipv6, args.firewall_enabled, args.log_level, args.upgrade_permission);
    if (!config.ok) {
        kez_log(Kez_Log_Level::ERROR, "Aborting server launch");
        return abort_server_init(server);
    }

    server->stats.process_id = app->process_id;
    kez_log(Kez_Log_Level::INFO, "Kez Server Initializing @ '%' (process id: %)", server->path, app->process_id);

    kez_server_create_ssl_certificate_if_doesnt_exist(server);
    string_cache_init(&server->string_cache, KEZ_SERVER_STRING_CACHE_ENTRIES);

    if (!kez_admin_log_load(server->admin_log, server->path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open admin log, aborting");
        return abort_server_init(server);
    }
    // A firewall that cannot be read is not started without: its blacklist would be gone for the whole run.
    if (!kez_firewall_load(server)) return abort_server_init(server);
    if (!kez_user_db_load(server->user_db, server->path, &server->admin_log)) return abort_server_init(server);
    // Nor a vault: an empty vault lets anyone claim every account with the first password sent.
    if (!kez_vault_load(server)) return abort_server_init(server);
    if (!kez_project_db_load(server->project_db, server->path)) {
        kez_log(Kez_Log_Level::ERROR,
                "Aborting server launch: a file of the server folder does not load (named above)");
        return abort_server_init(server);
    }
    // Before the storage walk, so that the partial content removed is not counted.
    for (Kez_Project &project : server->project_db.projects) kez_project_drop_unfinished_cls(project);
    kez_server_check_locks(server);

    log_branches(server);
    // Flushed before the walk, so that the log's size on disk is what the logger has counted.
    kez_log_flush(&server->logger_data);

    std::vector<std::string> pending_files = journal_temporary_files(server->journal);
    kez_determine_storage_usage(&server->stats.storage_stats, server->path, &server->project_db, pending_files);
    kez_server_log_storage(server);
    server->journal.on_file_written = kez_server_on_file_written;
    server->journal.on_file_written_user_data = server;

    if (config.app_version_changed &&
        server->config.check_integrity == Kez_Check_Integrity_Condition::ON_VERSION_UPGRADE)
        kez_server_check_integrity(server, 0);

    bool committed = journal_pop(server->journal, false);
    if (config.dv_upgraded) {
        if (committed) {
            kez_log(Kez_Log_Level::INFO,
                    "Upgraded server successfully to data version %. Will add maintenance task to free memory space",
                    KEZ_DATA_VERSION);
            const Kez_Purge::Type purge_types[] = {Kez_Purge::Type::MEMORY_CACHE};
            server->maintenance = kez_maintenance_create(server, 0, purge_types);
        } else {
            kez_log(Kez_Log_Level::ERROR, "Failed to upgrade data version %", KEZ_DATA_VERSION);
        }
    }

    if (!kez_network_init(&app->network, KEZ_NETWORK_SERVER_LABEL,
                          kez_server_get_path_talloc(*server, KEZ_SERVER_SSL_PRIVATE_KEY),
                          kez_server_get_path_talloc(*server, KEZ_SERVER_SSL_CERTIFICATE)))
        return false;

    Kez_Listen_Result listen =
        kez_network_listen(server->config.port, server->config.use_ipv6, listen_bind_address());
    if (listen.error != 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to listen on port '%' (error: %), aborting...", server->config.port,
                mbedtls_error_tprint(listen.error));
        return false;
    }
    server->listen_socket = std::move(listen.socket);
    read_login_caps_seam(server);
    kez_log(Kez_Log_Level::INFO, "Listening on port '%' (IPv%)", server->config.port,
            server->config.use_ipv6 ? 6 : 4);
    server_listen_socket = server->listen_socket.handle;

    if (args.with_ipc) {
        server->ipc = std::make_unique<Kez_IPC>();
        if (!kez_server_ipc_init(server->ipc.get(), server->path, true)) {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to initialize server read channel, Kez Hub would not be able to connect to it, aborting "
                    "server launch");
            server->ipc.reset();
            return false;
        }
    }
    kez_log_flush(&server->logger_data);
    return true;
}

void kez_server_deinit() {
    kez_log(Kez_Log_Level::DEBUG, "Kez Server shutting down...");
    Kez_Server *server = app ? app->server : nullptr;
    if (!server) return;
    kez_server_deinit_network(server);
    kez_log_deinit(&server->logger_data, true);
}

void kez_server_deinit_network(Kez_Server *server) {
    if (!server) return;
    // First: handshakes under way on a worker, and the pumps of connections, use the TLS configuration released below.
    kez_server_workers_stop(server->workers);
    for (std::unique_ptr<Kez_Connection> &connection : server->client_connections)
        kez_network_stop_pump(&connection->socket);
    if (server->listen_socket.handle == -1) return;
    kez_network_close(&server->listen_socket);
    server->listen_socket = Kez_Socket();
    server_listen_socket = -1;
    kez_network_deinit(&app->network);
}

void kez_server_release() {
    if (app && app->server == the_server.get()) app->server = nullptr;
    the_server.reset();
}

bool kez_is_server(std::string_view path) { return durable_file::exists(tprint("%0%", path, KEZ_SERVER_CFG)); }

bool kez_server_folder_holds_unfinished_first_start(std::string_view path) {
    static constexpr std::string_view FOLDERS[] = {KEZ_CRASH_DUMP_FOLDER, KEZ_LOGS_FOLDER};
    static constexpr std::string_view JOURNAL_FILES[] = {"journal.alpha", "journal.beta", "journal.current",
                                                        "journal.current.temp"};
    bool only_leftovers = true;
    size_t entries = 0;
    bool has_logs = false;
    bool has_identity = false;
    bool listed = walk_directory(path, WALK_FILES | WALK_FOLDERS, [&](const Directory_Entry &entry) {
        entries++;
        const auto named = [&](std::string_view wanted) {
            return entry.is_directory ? wanted == tprint("%/", entry.name) : wanted == entry.name;
        };
        if (entry.is_directory) {
            only_leftovers = std::any_of(std::begin(FOLDERS), std::end(FOLDERS), named);
            has_logs = has_logs || named(KEZ_LOGS_FOLDER);
        } else {
            // The TLS identity is made before the start-up transaction saves kez_server.cfg: a start stopped in
            // between left a folder that every later start refused.
            const bool identity = entry.name == KEZ_SERVER_SSL_CERTIFICATE ||
                                  (entry.name == KEZ_SERVER_SSL_PRIVATE_KEY &&
                                   is_private_file(tprint("%0%", path, entry.name)));
            has_identity = has_identity || identity;
            only_leftovers = std::any_of(std::begin(JOURNAL_FILES), std::end(JOURNAL_FILES), named) ||
                             is_temporary_file_name(entry.name) || identity;
        }
        return only_leftovers;
    });
    // An identity alone is one an administrator put there, not a start's: such a folder still needs the option.
    return listed && only_leftovers && entries > 0 && (!has_identity || has_logs) && !kez_is_server(path);
}

std::string kez_server_get_path_talloc(const Kez_Server &server, std::string_view file_path) {
    return tprint("%0%", server.path, file_path);
}

std::string kez_server_get_path_talloc(const Kez_Server &server, uint32_t project_id, std::string_view sub_path) {
    return tprint("%0%/%", server.path, project_id, sub_path);
}

std::string kez_server_get_path_talloc(const Kez_Server &server, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path) {
    return tprint("%0%/%/%", server.path, project_id, branch_id, sub_path);
}

std::string kez_server_get_path_talloc(const Kez_Server &server, const Kez_Branch &branch, std::string_view sub_path) {
    return kez_server_get_path_talloc(server, branch.project_id, branch.data.id, sub_path);
}

Kez_Project *kez_server_get_project(Kez_Server &server, uint32_t project_id) {
    if (project_id < 1 || project_id > server.project_db.projects.size()) return nullptr;
    return &server.project_db.projects[project_id - 1];
}

Kez_Project *kez_server_get_project(Kez_Server &server, std::string_view project_name) {
    for (Kez_Project &project : server.project_db.projects)
        if (ascii_equal_nocase(project.data.name, project_name)) return &project;
    return nullptr;
}

Kez_Server_Branch_Lookup kez_server_get_branch(Kez_Server &server, uint32_t project_id, uint32_t branch_id) {
    Kez_Project *project = kez_server_get_project(server, project_id);
    if (!project) return {};
    if (branch_id < 1 || branch_id > project->branch_db.branches.size()) return {nullptr, project};
    Kez_Branch &branch = project->branch_db.branches[branch_id - 1];
    if (branch.load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(branch, *project, kez_server_get_path_talloc(server, project_id, branch_id, ""));
    return {&branch, project};
}

void kez_server_on_file_written(std::string_view file_path, int64_t size_change, void *data) {
    auto *server = static_cast<Kez_Server *>(data);
    // The journal names its own files by the folder as the command gave it, which may be a relative form of `path`.
    std::string_view given_folder = server->journal.base_file_path;
    if (given_folder.ends_with("journal")) given_folder.remove_suffix(std::string_view("journal").size());
    if (!file_path.starts_with(server->path) && !given_folder.empty() && file_path.starts_with(given_folder)) {
        std::string in_folder = tprint("%0%", server->path, file_path.substr(given_folder.size()));
        kez_storage_stats_add_delta_size(&server->stats.storage_stats, server->path, in_folder, size_change);
        return;
    }
    kez_storage_stats_add_delta_size(&server->stats.storage_stats, server->path, file_path, size_change);
}

void kez_server_log_storage(Kez_Server *server) {
    int64_t used = kez_storage_stats_get_total_bytes(server->stats.storage_stats);
    int64_t limit = kez_server_get_storage_limit_bytes(*server);
    std::string free_text = kez_size_tprint(server->stats.storage_free_bytes);
    if (limit <= 0) {
        kez_log(Kez_Log_Level::INFO, "Storage % (% available)", kez_size_tprint(used), free_text);
        return;
    }
    float ratio = static_cast<float>(used) / static_cast<float>(limit);
    Kez_Log_Level level = ratio >= 1.0f ? Kez_Log_Level::ERROR
                        : ratio >= 0.9f ? Kez_Log_Level::WARN
                                        : Kez_Log_Level::INFO;
    std::string percentage = kez_percentage_tprint(ratio, 2, 0);
    if (kez_is_server_running_on_kez_hub(server->stats))
        kez_log(level, "Storage % / % (%, % available)", kez_size_tprint(used), kez_size_tprint(limit), percentage,
                free_text);
    else
        kez_log(level, "Storage % / % (%)", kez_size_tprint(used), kez_size_tprint(limit), percentage);
}

// ---- TLS identity --------------------------------------------------------------------------------------------------

void kez_server_create_ssl_certificate_if_doesnt_exist(Kez_Server *server) {
    std::string key_path = kez_server_get_path_talloc(*server, KEZ_SERVER_SSL_PRIVATE_KEY);
    std::string certificate_path = kez_server_get_path_talloc(*server, KEZ_SERVER_SSL_CERTIFICATE);
    bool has_key = durable_file::exists(key_path);
    bool has_certificate = durable_file::exists(certificate_path);
    if (has_key && has_certificate) return;
    if (!has_key && has_certificate) {
        kez_log(Kez_Log_Level::ERROR,
                "Ssl private key '%' not found, but there is a certificate '%'. To prevent data loss please delete "
                "the certificate for Kez to generate one for you or ensure the correct private key is placed "
                "correctly. Aborting.",
                key_path, certificate_path);
        kez_exit_process(1);
    }
    if (!has_key) {
        kez_log(Kez_Log_Level::INFO, "Ssl private key not found. Creating one along with a ssl certificate.");
        int32_t error = generate_rsa_private_key_pem(key_path, KEZ_SERVER_KEY_MAKER_SEED);
        if (error != 0) {
            kez_log(Kez_Log_Level::ERROR, "Failed to create ssl private key file (error: %), aborting.",
                    mbedtls_error_tprint(error));
            kez_exit_process(1);
        }
        kez_log(Kez_Log_Level::INFO, "Created ssl private key created with 4096 bytes (%).", key_path);
    } else {
        kez_log(Kez_Log_Level::INFO,
                "No ssl certificate found in the server folder. Creating one based on existing private key %.",
                key_path);
    }
    int32_t error = generate_certificate_pem(certificate_path, key_path, KEZ_SERVER_CERTIFICATE_COMMON_NAME,
                                             KEZ_SERVER_CERTIFICATE_ORGANIZATION, KEZ_SERVER_CERTIFICATE_COUNTRY,
                                             KEZ_SERVER_CERTIFICATE_MAKER_SEED);
    if (error != 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to create ssl certificate (error: %), aborting.",
                mbedtls_error_tprint(error));
        kez_exit_process(1);
    }
    kez_log(Kez_Log_Level::INFO, "Created ssl certificate (%).", certificate_path);
}

// ---- statistics and storage limit ----------------------------------------------------------------------------------

Kez_Server_Disk_Space kez_server_get_disk_space(Kez_Server *server) {
    double now = monotonic_seconds();
    if (now >= server->time_can_query_disk_space) {
        server->time_can_query_disk_space = now + KEZ_SERVER_DISK_SPACE_QUERY_INTERVAL_SECONDS;
        Kez_Disk_Space space = os_get_disk_space(server->path);
        if (space.success) {
            server->stats.storage_free_bytes = space.free_bytes;
            server->stats.storage_total_bytes = space.total_bytes;
        } else {
            kez_log(Kez_Log_Level::ERROR, "Failed to read disk space information for %", server->path);
            server->stats.storage_free_bytes = -1;
            server->stats.storage_total_bytes = -1;
        }
    }
    return {server->stats.storage_free_bytes, server->stats.storage_total_bytes};
}

int64_t kez_server_get_storage_limit_bytes(const Kez_Server &server) {
    if (server.stats.storage_limit_bytes > 0) return server.stats.storage_limit_bytes;
    if (server.config.storage_limit_bytes > 0) return server.config.storage_limit_bytes;
    return 0;
}

bool kez_is_server_running_on_kez_hub(const Kez_Server_Stats &server_stats) {
    return server_stats.storage_limit_bytes > 0;
}

Kez_Command_Error kez_server_get_stats(Kez_Server *server, Kez_Connection *, Kez_Server_Stats_Response *response) {
    server->stats.memory_cache_bytes = kez_project_db_estimate_memory_usage(server->project_db);
    Kez_Ram_Usage ram = kez_get_ram_usage();
    server->stats.ram_current_bytes = ram.current_bytes;
    server->stats.ram_peak_bytes = ram.peak_bytes;
    kez_server_get_disk_space(server);
    response->stats = server->stats;
    return Kez_Command_Error::NONE;
}

void kez_server_get_stats(Kez_Server *server, Kez_IPC_Stats_Response *stats) {
    const Kez_Server_Stats &figures = server->stats;
    Kez_Ram_Usage ram = kez_get_ram_usage();
    stats->startup_time = figures.startup_time;
    stats->process_id = figures.process_id;
    stats->ram_current_bytes = ram.current_bytes;
    stats->ram_peak_bytes = ram.peak_bytes;
    stats->connections_current = figures.connections_current;
    stats->connections_peak = figures.connections_peak;
    stats->users_current = figures.users_current;
    stats->users_peak = figures.users_peak;
    stats->storage_bytes = kez_storage_stats_get_total_bytes(figures.storage_stats);
    stats->storage_limit_bytes = figures.storage_limit_bytes;
    stats->network_sent_bytes = figures.network_sent_bytes;
    stats->network_received_bytes = figures.network_received_bytes;
}
