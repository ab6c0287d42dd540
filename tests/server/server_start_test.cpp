// The real `kez-cli server` started in server folders: what a first start writes, how later starts keep or change
// the configuration, the TLS identity, the data-version gate, the checks of the command and the ways a start fails.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_IPC.h"
#include "content_e2e_support.h"
#include "server_process.h"
#include "test_support.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The message of a log line ("<time> [LEVEL] message"), or the whole line when it has no such prefix.
std::string message_of(const std::string &line) {
    size_t tag = line.find("] ");
    return tag == std::string::npos || line.find(" [") > tag ? line : line.substr(tag + 2);
}

// Index of the first log line whose message is `message` at `level` ("INFO ", "WARN ", ...), or -1.
int64_t log_index(const std::string &log, std::string_view level, const std::string &message) {
    std::vector<std::string> lines = lines_of(log);
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find("[" + std::string(level) + "]") != std::string::npos && message_of(lines[i]) == message)
            return static_cast<int64_t>(i);
    return -1;
}

// Index of the first log line at `level` whose message begins with `prefix`, or -1.
int64_t log_prefix_index(const std::string &log, std::string_view level, const std::string &prefix) {
    std::vector<std::string> lines = lines_of(log);
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find("[" + std::string(level) + "]") != std::string::npos &&
            message_of(lines[i]).starts_with(prefix))
            return static_cast<int64_t>(i);
    return -1;
}

bool log_has_prefix(const std::string &log, std::string_view level, const std::string &prefix) {
    return log_prefix_index(log, level, prefix) >= 0;
}

mode_t file_mode(const std::string &path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

int64_t modification_time_ns(const std::string &path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

std::string config_text(uint64_t uid, const std::string &port, int log_level = 1) {
    return "dv = 9\nconfig\n uid = " + std::to_string(uid) + "\n version = 12884967425\n port = " +
           std::to_string(port.size()) + ":" + port + "\n check_integrity = 1\n log_level = " +
           std::to_string(log_level) +
           "\n firewall_enabled = 1\n use_ipv6 = 0\n storage_limit_bytes = 0\n storage_warning_free_bytes = 0\n hooks "
           "= 0\n hooks_enabled = 1\n";
}

uint64_t uid_of(const std::string &config) {
    size_t at = config.find(" uid = ");
    return at == std::string::npos ? 0 : std::stoull(config.substr(at + 7));
}

std::string dn_text(const mbedtls_x509_name &name) {
    char text[256] = {};
    mbedtls_x509_dn_gets(text, sizeof text, &name);
    return text;
}

void expect_server_certificate(const std::string &path) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&crt, path.c_str()), 0);
    EXPECT_EQ(dn_text(crt.subject), "CN=Kez Vcs, O=Quiet Badger, C=PT");
    EXPECT_EQ(dn_text(crt.issuer), "CN=Kez Vcs, O=Quiet Badger, C=PT");
    ASSERT_EQ(crt.serial.len, 1u);
    EXPECT_EQ(crt.serial.p[0], 0x31);
    const mbedtls_x509_time &from = crt.valid_from;
    const mbedtls_x509_time &to = crt.valid_to;
    EXPECT_EQ(std::vector<int>({from.year, from.mon, from.day, from.hour, from.min, from.sec}),
              std::vector<int>({2024, 1, 1, 0, 0, 0}));
    EXPECT_EQ(std::vector<int>({to.year, to.mon, to.day, to.hour, to.min, to.sec}),
              std::vector<int>({2074, 1, 1, 0, 0, 0}));
    EXPECT_EQ(crt.ca_istrue, 0);
    EXPECT_EQ(crt.key_usage,
              static_cast<unsigned int>(MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_CERT_SIGN));
    mbedtls_x509_crt_free(&crt);
}

// A kez-cli run to its end with the server's bind-address seam set.
Run_Result run_server(const std::vector<std::string> &args, const std::string &working_dir = {}) {
    return run_kez(args, working_dir, {"KEZ_TEST_BIND_ADDRESS=127.0.0.1"});
}

// The error line, then the empty usage text as one empty line.
constexpr char INIT_FAILED[] = "Error: Server initialization failed.\n\n";

// The folder's path as the server names it: without its trailing '/'.
std::string without_slash(const std::string &folder) { return folder.substr(0, folder.size() - 1); }

// Every line of the log is whole and the last one is `report`: a timestamped line (" [LEVEL] ") before it.
void expect_log_ends_with_whole_report(const std::string &log, const std::string &report) {
    ASSERT_TRUE(log.ends_with("\n" + report + "\n")) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
    std::vector<std::string> lines = lines_of(log);
    lines.pop_back();
    for (const std::string &line : lines) EXPECT_NE(std::string::npos, line.find("] ")) << line;
}

} // namespace

// The one test that makes a key: a new administrator's first start, under a umask that would leave files open to all.
TEST(ServerStartEndToEnd, FirstStartCreatesTheServerFolder) {
    Server_Process server(/*with_identity=*/false);
    mode_t old_mask = umask(0);
    bool listening = server.start();
    umask(old_mask);
    ASSERT_TRUE(listening) << server.console();
    EXPECT_EQ(0, server.stop());

    const std::string &folder = server.folder();
    std::string config = read_file(folder + "kez_server.cfg");
    uint64_t uid = uid_of(config);
    EXPECT_NE(0u, uid);
    EXPECT_EQ(config_text(uid, server.port_text()), config);
    EXPECT_EQ(0600, file_mode(folder + "ssl_private_key.pem"));
    EXPECT_EQ(0700, file_mode(folder + "crashdumps"));
    EXPECT_TRUE(file_exists(folder + "logs/log.txt"));
    expect_server_certificate(folder + "ssl_certificate.pem");

    // In the order start-up writes them (the version first, the identity after the configuration is loaded).
    std::string log = server.log();
    std::vector<int64_t> order = {
        log_prefix_index(log, "INFO ", "Kez Version: 1.1.3 ("),
        log_prefix_index(log, "INFO ", "Kez Server Initializing @ '" + folder + "' (process id: "),
        log_index(log, "INFO ", "Ssl private key not found. Creating one along with a ssl certificate."),
        log_index(log, "INFO ", "Created ssl private key created with 4096 bytes (" + folder + "ssl_private_key.pem)."),
        log_index(log, "INFO ", "Created ssl certificate (" + folder + "ssl_certificate.pem)."),
        log_prefix_index(log, "INFO ", "Storage "),
        log_index(log, "INFO ", "Listening on port '" + server.port_text() + "' (IPv4)"),
    };
    EXPECT_GE(order[0], 0) << log;
    for (size_t i = 1; i < order.size(); i++) EXPECT_LT(order[i - 1], order[i]) << i << "\n" << log;
    EXPECT_TRUE(log_has_prefix(log, "INFO ", "Storage ") &&
                log.find(" available)\n") != std::string::npos) << log;
}

TEST(ServerStartEndToEnd, LaterStartsKeepTheConfigurationAndApplyOverrides) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    server.stop();
    const std::string config_path = server.folder() + "kez_server.cfg";
    std::string first = read_file(config_path);
    int64_t first_time = modification_time_ns(config_path);

    ASSERT_TRUE(server.start()) << server.console();
    server.stop();
    EXPECT_EQ(first, read_file(config_path));
    EXPECT_EQ(first_time, modification_time_ns(config_path));

    // Another -port replaces the stored one; a start without -port keeps it.
    Server_Process other_port;
    std::vector<std::string> args = {"server", "-path", server.folder(), "-port", other_port.port_text()};
    ASSERT_TRUE(server.start(args, other_port.port())) << server.console();
    server.stop();
    uint64_t uid = uid_of(first);
    EXPECT_EQ(config_text(uid, other_port.port_text()), read_file(config_path));
    ASSERT_TRUE(server.start({"server", "-path", server.folder()}, other_port.port())) << server.console();
    server.stop();
    EXPECT_EQ(config_text(uid, other_port.port_text()), read_file(config_path));

    // -log_level warning is stored as 2; from then on the console shows WARN and ERROR only, the log everything.
    ASSERT_TRUE(server.start(server.arguments({"-log_level", "warning"}))) << server.console();
    server.stop();
    EXPECT_EQ(config_text(uid, server.port_text(), 2), read_file(config_path));
    ASSERT_TRUE(server.start()) << server.console();
    server.stop();
    std::string console = server.console();
    EXPECT_EQ(std::string::npos, console.find("Listening on port")) << console;
    EXPECT_EQ(std::string::npos, console.find("Kez Server Initializing")) << console;
    EXPECT_GE(log_index(server.log(), "INFO ", "Listening on port '" + server.port_text() + "' (IPv4)"), 0);
}

TEST(ServerStartEndToEnd, MissingTlsFilesAreMadeOrRefused) {
    Server_Process server;
    const std::string key_path = server.folder() + "ssl_private_key.pem";
    const std::string certificate_path = server.folder() + "ssl_certificate.pem";
    std::string key = read_file(key_path);
    std::string certificate = read_file(certificate_path);

    // Only the certificate gone: a new one from the same key.
    std::filesystem::remove(certificate_path);
    ASSERT_TRUE(server.start()) << server.console();
    server.stop();
    EXPECT_EQ(key, read_file(key_path));
    expect_server_certificate(certificate_path);
    EXPECT_GE(log_index(server.log(), "INFO ",
                        "No ssl certificate found in the server folder. Creating one based on existing private key " +
                            key_path + "."),
              0);

    // Only the key gone: nothing is made, the start ends with status 1 and the certificate stays.
    std::string made_certificate = read_file(certificate_path);
    std::filesystem::remove(key_path);
    Run_Result run = run_server(server.arguments());
    EXPECT_EQ(1, run.exit_status);
    EXPECT_NE(std::string::npos,
              run.errors.find("Ssl private key '" + key_path + "' not found, but there is a certificate '" +
                              certificate_path + "'. To prevent data loss"))
        << run.errors;
    EXPECT_FALSE(file_exists(key_path));
    EXPECT_EQ(made_certificate, read_file(certificate_path));
}

TEST(ServerStartEndToEnd, DataVersionGate) {
    struct Case {
        std::string config;
        bool allow_upgrade;
        std::vector<std::string> expected_output;
    };
    const std::string v8_body = "config\n uid = 77\n version = 12884967425\n port = 4:9000\n";
    const Case cases[] = {
        {"dv = 10\n" + v8_body, false,
         {"which is newer than current Kez trying to open it (9), which could cause corruption.",
          "Aborting server launch\n"}},
        {"dv = 7\n" + v8_body, false,
         {"which has data version 7, which Kez 1.1.3 cannot upgrade from.", "  data version 2: {0, 5, 1, 0}\n",
          "  data version 8: {1, 0, 0, 1}\n", "legacy data formats poluting the core for too long.\n",
          "Aborting server launch\n"}},
        {"dv = 8\n" + v8_body, false,
         {"you need to give it permission to upgrade.", "  kez-cli server -allow_dv_upgrade true\n",
          "Aborting server launch\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config.substr(0, 7));
        Server_Process server;
        write_file(server.folder() + "kez_server.cfg", c.config);
        Run_Result run = run_server(server.arguments());
        EXPECT_EQ(1, run.exit_status) << "a server that could not start";
        // The explanations are logged at several levels, so on both streams; the abort is an error.
        const std::string printed = run.output + run.errors;
        for (const std::string &text : c.expected_output)
            EXPECT_NE(std::string::npos, printed.find(text)) << text << "\n" << printed;
        EXPECT_NE(std::string::npos, run.errors.find("Aborting server launch\n")) << run.errors;
        EXPECT_TRUE(run.errors.ends_with(INIT_FAILED)) << run.errors;
        EXPECT_EQ(c.config, read_file(server.folder() + "kez_server.cfg"));
    }

    // Data version 8 with permission is upgraded.
    Server_Process server;
    write_file(server.folder() + "kez_server.cfg", "dv = 8\n" + v8_body);
    ASSERT_TRUE(server.start(server.arguments({"-allow_dv_upgrade", "true"}))) << server.console();
    server.stop();
    std::string log = server.log();
    EXPECT_GE(log_index(log, "INFO ", "Server upgrading from data version 8 to 9"), 0) << log;
    EXPECT_GE(log_index(log, "INFO ",
                        "Upgraded server successfully to data version 9. Will add maintenance task to free memory "
                        "space"),
              0)
        << log;
    EXPECT_EQ(config_text(77, server.port_text()), read_file(server.folder() + "kez_server.cfg"));
}

TEST(ServerStartEndToEnd, StoredVersionFollowsTheRunningProgram) {
    Server_Process server;
    // 1.0.5 (packed) is older than the running 1.1.3; 2.0.0 newer.
    std::string older = config_text(5, server.port_text());
    older.replace(older.find("12884967425"), 11, std::to_string(uint64_t{1} | uint64_t{5} << 32));
    write_file(server.folder() + "kez_server.cfg", older);
    ASSERT_TRUE(server.start()) << server.console();
    server.stop();
    EXPECT_GE(log_index(server.log(), "DEBUG", "Server upgrading version from 1.0.5 to 1.1.3"), 0) << server.log();
    EXPECT_EQ(config_text(5, server.port_text()), read_file(server.folder() + "kez_server.cfg"));

    std::string newer = config_text(5, server.port_text());
    newer.replace(newer.find("12884967425"), 11, "2");
    write_file(server.folder() + "kez_server.cfg", newer);
    ASSERT_TRUE(server.start()) << server.console();
    server.stop();
    EXPECT_GE(log_index(server.log(), "WARN ",
                        "Server launched with version 1.1.3 but it was already launched with a newer version "
                        "(2.0.0). Will allow load to continue as long as data versions are compatible."),
              0)
        << server.log();
    EXPECT_EQ(config_text(5, server.port_text()), read_file(server.folder() + "kez_server.cfg"));
}

// A later load that fails aborts "server-init": what the configuration step would have written stays unwritten.
TEST(ServerStartEndToEnd, FailedLaterLoadLeavesTheStoredFilesAsTheyWere) {
    const std::string stores[][2] = {
        {"user.db", "dv = 9\nusers = x\n"},
        {"vault.db", std::string("dvb\x09\0\0\0", 7)},
    };
    for (const auto &store : stores) {
        SCOPED_TRACE(store[0]);
        Server_Process server;
        std::string config = config_text(0, server.port_text());
        write_file(server.folder() + "kez_server.cfg", config);
        write_file(server.folder() + store[0], store[1]);
        Run_Result run = run_server(server.arguments());
        EXPECT_EQ(1, run.exit_status);
        EXPECT_TRUE(run.errors.ends_with(INIT_FAILED)) << run.errors;
        EXPECT_EQ(config, read_file(server.folder() + "kez_server.cfg"));
        EXPECT_EQ(store[1], read_file(server.folder() + store[0]));
        for (const auto &entry : std::filesystem::directory_iterator(server.folder()))
            EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
    }
}

TEST(ServerStartEndToEnd, SecondServerOnARunningFolderStopsWithoutTouchingIt) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    std::vector<std::string> journal_files = {"journal.alpha", "journal.beta", "journal.current"};
    std::vector<std::string> before;
    for (const std::string &name : journal_files)
        before.push_back(read_file(server.folder() + name) + std::to_string(modification_time_ns(server.folder() + name)));

    auto start = std::chrono::steady_clock::now();
    Run_Result run = run_server(server.arguments({"-wait", "3"}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(1, run.exit_status);
    EXPECT_GE(seconds, 3.0);
    EXPECT_NE(std::string::npos,
              run.errors.find("Are you sure you don't have another server already on " + server.folder() + "?"))
        << run.errors;
    for (size_t i = 0; i < journal_files.size(); i++)
        EXPECT_EQ(before[i], read_file(server.folder() + journal_files[i]) +
                                 std::to_string(modification_time_ns(server.folder() + journal_files[i])));
    EXPECT_EQ(0, server.stop());
}

TEST(ServerStartEndToEnd, PortInUseFailsTheStart) {
    Server_Process first;
    ASSERT_TRUE(first.start()) << first.console();
    Server_Process second;
    Run_Result run = run_server(
        {"server", "-path", second.folder(), "-port", first.port_text(), "-allow_non_empty_path", "true"});
    EXPECT_EQ(1, run.exit_status);
    EXPECT_NE(std::string::npos, run.errors.find("Failed to listen on port '" + first.port_text() + "' (error: "))
        << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("), aborting...\n")) << run.errors;
    EXPECT_TRUE(run.errors.ends_with(INIT_FAILED)) << run.errors;
}

// A hub channel that cannot be opened as the server's own (here: an object others may write) fails the start.
TEST(ServerStartEndToEnd, HubChannelRequestFailsTheStart) {
    Server_Process server;
    const std::string channel = kez_ipc_channel_names(server.folder(), true).reader;
    const int fd = shm_open(channel.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fchmod(fd, 0666));
    close(fd);
    Run_Result run = run_server(server.arguments({"-with_ipc", "true"}));
    shm_unlink(channel.c_str());
    EXPECT_EQ(1, run.exit_status);
    EXPECT_NE(std::string::npos, run.errors.find("Failed to initialize server read channel, Kez Hub would not be able "
                                                 "to connect to it, aborting server launch\n"))
        << run.errors;
    EXPECT_TRUE(run.errors.ends_with(INIT_FAILED)) << run.errors;
}

// Ctrl+C ends the server through the crash handler, which closes the listening socket: the port is free at once.
TEST(ServerStartEndToEnd, InterruptEndsWithStatusZeroAndFreesThePort) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    EXPECT_TRUE(loopback_port_accepts(server.port()));
    EXPECT_EQ(0, server.stop());
    Server_Process again;
    std::filesystem::remove_all(again.folder());
    std::filesystem::copy(server.folder(), again.folder(), std::filesystem::copy_options::recursive);
    ASSERT_TRUE(again.start({"server", "-path", again.folder(), "-port", server.port_text()}, server.port()))
        << again.console();
    EXPECT_EQ(0, again.stop());
}

// Whatever the umask, what the server makes (configuration, project folders, changelists, chunks, logs, journal) is
// for its own user only; before, a umask of 000 left it all open, the hooks in the configuration included.
TEST(ServerStartEndToEnd, UnderAnOpenUmaskEverythingTheServerMakesIsPrivate) {
    Client_App client_app;
    Running_Server server;
    const mode_t old_mask = umask(0);
    const bool started = server.start();
    umask(old_mask);
    ASSERT_TRUE(started) << server.process().console();
    Content_User admin(server.admin());
    admin.client->current_changelist({1, 1, 0});
    Content_Client::Shelve_Options options;
    options.new_paths = {"art/"};
    Content_Client::Shelved shelved =
        admin->shelve(1, 1, 0, {file_of("art/hero.png", content_structured(200'000, 1))}, options);
    ASSERT_EQ(Kez_Command_Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
    ASSERT_EQ(Kez_Command_Error::NONE, admin->commit(1, 1, shelved.cl_id, shelved.cl_revision).error);
    EXPECT_EQ(0, server.stop());

    const std::string folder = server.process().folder();
    size_t files = 0, folders = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().string();
        const bool in_logs = path.starts_with(folder + "logs");
        const mode_t mode = file_mode(path);
        if (entry.is_directory()) {
            folders++;
            EXPECT_TRUE(mode == 0700 || (in_logs && mode == 0750)) << path << " " << std::oct << mode;
        } else {
            files++;
            // The certificate and key were copied in by the test; the server makes neither here.
            if (path.ends_with(".pem")) continue;
            EXPECT_TRUE(mode == 0600 || (in_logs && mode == 0640)) << path << " " << std::oct << mode;
        }
    }
    EXPECT_GE(folders, 4u);  // crashdumps, logs, the project's and its changelists' folders
    EXPECT_GE(files, 8u);
    EXPECT_TRUE(file_exists(folder + "kez_server.cfg"));
}

// A server folder or configuration that other users may write is refused before anything is made in it: whoever
// writes kez_server.cfg chooses the commands its hooks run as the server's user.
TEST(ServerStartEndToEnd, AFolderOrConfigurationOthersMayWriteIsRefused) {
    struct Case {
        const char *name;
        mode_t folder_mode;
        mode_t config_mode;  // 0: no configuration yet
        bool names_config;
    };
    const Case cases[] = {
        {"folder open to all", 0777, 0, false},
        {"folder open to the group", 0770, 0, false},
        {"configuration open to all", 0755, 0666, true},
        {"configuration open to the group", 0700, 0620, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server_Process server;
        const std::string folder = server.folder();
        const std::string config = folder + "kez_server.cfg";
        if (c.config_mode != 0) {
            write_file(config, config_text(7, server.port_text()));
            ASSERT_EQ(0, chmod(config.c_str(), c.config_mode));
        }
        ASSERT_EQ(0, chmod(folder.c_str(), c.folder_mode));
        server.launch(server.arguments());
        EXPECT_EQ(1, server.wait_for_exit(30));
        const std::string named = c.names_config ? config : without_slash(folder);
        const std::string expected = std::string(c.names_config ? "The server configuration " : "The server folder ") +
                                     named + " is writable by other users; run: chmod go-w " + named + "\n";
        EXPECT_NE(std::string::npos, server.console().find(expected)) << server.console();
        server.stop();
        EXPECT_FALSE(file_exists(folder + "logs")) << "nothing is made in the folder";
        EXPECT_FALSE(file_exists(folder + "crashdumps"));
        chmod(folder.c_str(), 0700);
    }
}

// A first start killed while it makes the TLS key leaves its logs, crash-dump folder and a journal temporary; the
// next start resumes it, where it said "Root path is not empty." before. Anything else in the folder still refuses.
TEST(ServerStartEndToEnd, AnInterruptedFirstStartIsResumed) {
    Server_Process server(/*with_identity=*/false);
    const std::string folder = server.folder();
    const std::vector<std::string> args = {"server", "-path", folder, "-port", server.port_text()};
    const std::string making_key = "Ssl private key not found. Creating one along with a ssl certificate.";
    // Until the console shows `text`; false when the server ended first.
    const auto wait_for_console = [&](const std::string &text) {
        wait_until([&] { return server.console().find(text) != std::string::npos || server.wait_for_exit(0) != -1; },
                   60);
        return server.console().find(text) != std::string::npos;
    };

    server.launch(args);
    ASSERT_TRUE(wait_for_console(making_key)) << server.console();
    ASSERT_GT(server.pid(), 0);
    kill(server.pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, server.wait_for_exit(10));
    EXPECT_FALSE(file_exists(folder + "kez_server.cfg"));
    EXPECT_TRUE(file_exists(folder + "kez_server.cfg_1.temp"));

    // Resumed, and stopped again at the same place (a service manager's SIGTERM this time): still resumable.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        server.launch(args);
        ASSERT_TRUE(wait_for_console(making_key)) << server.console();
        const std::string console = server.console();
        EXPECT_NE(std::string::npos,
                  console.find("Resuming the first start of " + folder + ": the folder holds only the logs, crash "
                               "dumps and temporary files of a first start that did not finish\n"))
            << console;
        EXPECT_EQ(std::string::npos, console.find("Root path is not empty.")) << console;
        ASSERT_GT(server.pid(), 0);
        kill(server.pid(), SIGTERM);
        EXPECT_EQ(0, server.wait_for_exit(30)) << server.console();
        expect_log_ends_with_whole_report(server.log(), "Got signal 15");
    }

    write_file(folder + "notes.txt", "x");
    Run_Result refused = run_server(args);
    EXPECT_NE(std::string::npos, (refused.output + refused.errors).find("Error: Root path is not empty."))
        << refused.output << refused.errors;
    EXPECT_EQ(std::string::npos, (refused.output + refused.errors).find("Resuming")) << refused.output;
}

// A first start stopped after it wrote its TLS key, before its start-up transaction saved kez_server.cfg: the key
// (and the certificate, when it was made too) stays with the logs, crash dumps and temporaries. Every later start
// refused that folder as "Root path is not empty."; now it resumes the first start and keeps the identity, whose key
// stays private. A key others may read is no key this server made, and an identity without the logs a start makes
// first is one an administrator put there: those folders are still refused.
TEST(ServerStartEndToEnd, AFirstStartStoppedAfterItsKeyIsResumed) {
    struct Case {
        const char *name;
        bool started;  // a first start ran and was killed
        bool with_certificate;
        mode_t key_mode;
        bool resumes;
    };
    const Case cases[] = {
        {"key written", true, false, 0600, true},
        {"key and certificate written", true, true, 0600, true},
        {"a key others may read", true, true, 0644, false},
        {"an identity an administrator put in an empty folder", false, true, 0600, false},
    };
    const Tls_Test_Identity identity = tls_test_identity();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server_Process server(/*with_identity=*/false);
        const std::string folder = server.folder();
        const std::vector<std::string> args = {"server", "-path", folder, "-port", server.port_text()};
        // What a first start killed while it made the key leaves: its logs, crash-dump folder and a temporary.
        if (c.started) {
            server.launch(args);
            ASSERT_TRUE(wait_until(
                [&] {
                    return server.console().find("Ssl private key not found.") != std::string::npos ||
                           server.wait_for_exit(0) != -1;
                },
                60))
                << server.console();
            ASSERT_GT(server.pid(), 0);
            kill(server.pid(), SIGKILL);
            ASSERT_EQ(128 + SIGKILL, server.wait_for_exit(10)) << server.console();
        }
        // ... and then what the key maker and the certificate maker write.
        const std::string key_path = folder + "ssl_private_key.pem";
        const std::string certificate_path = folder + "ssl_certificate.pem";
        std::filesystem::copy_file(identity.key_path, key_path);
        ASSERT_EQ(0, chmod(key_path.c_str(), c.key_mode));
        if (c.with_certificate) std::filesystem::copy_file(identity.certificate_path, certificate_path);
        const std::string key = read_file(key_path);
        ASSERT_FALSE(file_exists(folder + "kez_server.cfg"));

        if (!c.resumes) {
            const Run_Result refused = run_server(args);
            EXPECT_NE(std::string::npos, (refused.output + refused.errors).find("Error: Root path is not empty."))
                << refused.output << refused.errors;
            continue;
        }
        ASSERT_TRUE(server.start(args)) << server.console();
        EXPECT_NE(std::string::npos, server.console().find("Resuming the first start of " + folder))
            << server.console();
        EXPECT_EQ(0, server.stop());
        EXPECT_TRUE(file_exists(folder + "kez_server.cfg"));
        EXPECT_EQ(key, read_file(key_path)) << "the key is kept";
        EXPECT_EQ(0600u, file_mode(key_path));
        expect_server_certificate(certificate_path);
        // A server folder now: later starts need no resuming.
        ASSERT_TRUE(server.start(args)) << server.console();
        EXPECT_EQ(std::string::npos, server.console().find("Resuming")) << server.console();
    }
}

// The same, stopped for real: a first start killed the moment its key file appears (watched with inotify), which is
// before it has made the certificate and saved its configuration. The next start resumes it.
TEST(ServerStartEndToEnd, AFirstStartKilledWhenItsKeyAppearsIsResumed) {
    Server_Process server(/*with_identity=*/false);
    const std::string folder = server.folder();
    const std::vector<std::string> args = {"server", "-path", folder, "-port", server.port_text()};
    const std::string key_path = folder + "ssl_private_key.pem";

    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CREATE), 0);
    server.launch(args);
    ASSERT_GT(server.pid(), 0);
    bool appeared = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!appeared && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const ssize_t n = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (event->len > 0 && std::string_view(event->name) == "ssl_private_key.pem") appeared = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (appeared) kill(server.pid(), SIGKILL);
    close(watch);
    ASSERT_TRUE(appeared) << server.console();
    ASSERT_EQ(128 + SIGKILL, server.wait_for_exit(10)) << server.console();
    ASSERT_TRUE(file_exists(key_path));
    ASSERT_FALSE(file_exists(folder + "kez_server.cfg")) << "the kill came after the configuration was saved";
    const std::string key = read_file(key_path);

    ASSERT_TRUE(server.start(args)) << server.console();
    const std::string console = server.console();
    EXPECT_NE(std::string::npos, console.find("Resuming the first start of " + folder)) << console;
    EXPECT_EQ(std::string::npos, console.find("Root path is not empty.")) << console;
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(key, read_file(key_path));
    EXPECT_EQ(0600u, file_mode(key_path));
    expect_server_certificate(folder + "ssl_certificate.pem");
}

// SIGINT and SIGTERM are stops that were asked for: status 0, the buffered log written out and its last line whole,
// the listening port closed. Before, SIGTERM lost the log's end and Ctrl+C ended with the crash status 4. The console
// starts at INFO: the start-up transaction's DEBUG line reaches the log only.
TEST(ServerStartEndToEnd, StopSignalsEndWithStatusZeroAndAWholeLog) {
    const std::pair<int, std::string> stops[] = {{SIGINT, "Got Ctrl+C signal"}, {SIGTERM, "Got signal 15"}};
    for (const auto &[sig, report] : stops) {
        SCOPED_TRACE(report);
        Server_Process server;
        ASSERT_TRUE(server.start()) << server.console();
        ASSERT_GT(server.pid(), 0);
        kill(server.pid(), sig);
        EXPECT_EQ(0, server.wait_for_exit(30)) << server.console();
        EXPECT_FALSE(loopback_port_accepts(server.port()));
        const std::string log = server.log();
        expect_log_ends_with_whole_report(log, report);
        EXPECT_TRUE(log_has_prefix(log, "DEBUG", "Journal push (server-init, ")) << log;
        EXPECT_EQ(std::string::npos, server.console().find("Journal push")) << server.console();
    }
}

TEST(ServerCommand, ChecksInOrder) {
    Temp_Dir dir;
    const std::string empty = dir.path() + "empty/";
    const std::string with_file = dir.path() + "with_file/";
    const std::string links_only = dir.path() + "links_only/";
    const std::string newer_server = dir.path() + "newer_server/";  // a server folder whose start-up fails at once
    for (const std::string &folder : {empty, with_file, links_only, newer_server})
        std::filesystem::create_directories(folder);
    write_file(with_file + "notes.txt", "x");
    write_file(dir.path() + "a_file", "x");
    std::filesystem::create_symlink(dir.path() + "a_file", links_only + "link");
    std::filesystem::create_directory_symlink(empty, links_only + "folder_link");
    write_file(newer_server + "kez_server.cfg", "dv = 10\n");

    struct Case {
        std::vector<std::string> args;
        std::string expected_error;  // the first line printed
        std::string working_dir;
    };
    const std::string init_failed = "Error: Server initialization failed.";
    const Case cases[] = {
        {{"server"}, "Error: No repository root path.", empty},
        {{"server", "-log_level", "DEBUG"}, init_failed, newer_server},
        {{"server", "-path", dir.path() + "a_file"}, "Error: Root path passed is not a directory.", {}},
        {{"server", "-path", dir.path() + "missing"}, "Error: Root path passed is not a directory.", {}},
        {{"server", "-path", with_file}, "Error: Root path is not empty.", {}},
        {{"server", "-path", with_file, "-port", "1023"}, "Error: Invalid port.", {}},
        {{"server", "-path", with_file, "-port", "65536"}, "Error: Invalid port.", {}},
        {{"server", "-path", with_file, "-port", "90a0"}, "Error: Invalid port.", {}},
        {{"server", "-path", with_file, "-port", "-5"}, "Error: Invalid port.", {}},
        {{"server", "-path", with_file, "-log_level", "loud"}, "Error: Root path is not empty.", {}},
        {{"server", "-path", with_file, "-allow_non_empty_path", "true", "-log_level", "loud"},
         "Error: Invalid log level.", {}},
        {{"server", "-path", links_only, "-log_level", "loud"}, "Error: Invalid log level.", {}},
        {{"server", "-path", empty, "-port", "1024", "-log_level", "loud"}, "Error: Invalid log level.", {}},
        {{"server", "-path", newer_server, "-port", "65535", "-log_level", "DEBUG"}, init_failed, {}},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Run_Result run = run_server(c.args, c.working_dir);
        bool is_init_failure = c.expected_error == init_failed;
        // A folder the server cannot use fails the job (1); a wrong option or value is a wrong command line (2).
        const bool job_failed = is_init_failure || c.expected_error.starts_with("Error: Root path");
        EXPECT_EQ(job_failed ? 1 : 2, run.exit_status);
        if (is_init_failure)
            EXPECT_TRUE(run.errors.ends_with(c.expected_error + "\n\n")) << run.errors;
        else
            EXPECT_TRUE(run.errors.starts_with(c.expected_error + "\n")) << run.errors;
        // The usage follows every error of the checks, never a failed start.
        EXPECT_EQ(!is_init_failure,
                  run.errors.find("server -path <path> -port <port (default 9000)>") != std::string::npos)
            << run.errors;
    }
    EXPECT_FALSE(file_exists(empty + "kez_server.cfg"));
    EXPECT_FALSE(file_exists(links_only + "kez_server.cfg"));
}
