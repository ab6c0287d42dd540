// Access control on the server's only thread: logins over loopback TLS, and the firewall's look at every new peer.
//
// Logins: the server runs in this process and the test clients in the same thread, each of their waits ticking the
// server and stepping every client, so a figure holds both ends. A login is a new connection (TCP, TLS handshake),
// LOGIN_START and LOGIN. 200 logins by login token and 20 by password; beside them, 200 connections that only
// complete their handshake. While the logins run, another logged-in connection keeps one ADMIN_LOG_SYNC in flight at
// all times and the longest wait for its answer is kept; beside it, one password check (the PBKDF2 a password login
// costs the server) measured alone.
//
// Accepts: one peer (127.0.0.2) accepted by kez_network_accept against 10,000 whitelist and 10,000 blacklist entries,
// none matching, beside the same accept with an empty firewall.
//
// Goals, checked after the run (a missed one prints FAIL): a token login costs at most 1.5 handshakes; a password login
// holds another connection's request up by at most one password check and two ticks more than a token login does
// (the handshakes of new connections, which run on the same thread, hold it up in both); an accept against the 20,000
// entries costs at most 20 accepts of an empty firewall.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The test client's headers name the program and the test tools; this program starts neither.
#define KEZ_CLI_PATH "kez-cli"
#define KEZ_TOOLS_DIR "."
#include "../tests/protocol_client.h"
#include "../tests/test_support.cpp"
#include "Kez_App.h"
#include "Kez_Firewall.h"
#include "Kez_Server.h"
#include "Kez_Vault.h"
#include "Runtime/Context.h"
#include "Ssl_Certificate/Ssl_Certificate.h"
#include "bench_reporter.h"

namespace {

constexpr int TOKEN_LOGINS = 200;
constexpr int PASSWORD_LOGINS = 20;
constexpr int FIREWALL_ENTRIES = 10'000;
constexpr double TOKEN_LOGIN_GOAL_HANDSHAKES = 1.5;
constexpr double SYNC_WAIT_GOAL_TICKS = 2;
constexpr double ACCEPT_GOAL_RATIO = 20;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
    double handshake_seconds = 0;
    double token_login_seconds = 0;
    double password_login_seconds = 0;
    double password_check_seconds = 0;
    double longest_sync_wait_seconds = 0;
    double longest_sync_wait_token_seconds = 0;
    double accept_seconds = 0;
    double accept_empty_seconds = 0;
} figures;

// A server folder with a TLS identity made once, in a temporary folder of its own; an application folder beside it.
struct Bench_Folder {
    std::string root;
    std::string folder;
    std::string app_folder;

    Bench_Folder() {
        root = (std::filesystem::temp_directory_path() / ("kez_access_bench_" + std::to_string(getpid()))).string() +
               "/";
        folder = root + "srv/";
        app_folder = root + "app/";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(app_folder);
        if (generate_rsa_private_key_pem(folder + "ssl_private_key.pem", KEZ_SERVER_KEY_MAKER_SEED) != 0 ||
            generate_certificate_pem(folder + "ssl_certificate.pem", folder + "ssl_private_key.pem",
                                     KEZ_SERVER_CERTIFICATE_COMMON_NAME, KEZ_SERVER_CERTIFICATE_ORGANIZATION,
                                     KEZ_SERVER_CERTIFICATE_COUNTRY, KEZ_SERVER_CERTIFICATE_MAKER_SEED) != 0)
            std::abort();
    }
    ~Bench_Folder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The server in this process and every client of the run, moved on together: each wait of a client ticks the server
// once and steps every client, and keeps the watcher's ADMIN_LOG_SYNC in flight.
class World {
public:
    explicit World(const Bench_Folder &folder) : folder_(folder) {}
    ~World() {
        clients_.clear();
        kez_server_deinit();
        kez_server_release();
    }

    bool start() {
        port_ = free_loopback_port();
        std::string port_text = std::to_string(port_);
        Kez_Server_Init_Args args;
        args.port = port_text;
        args.path = folder_.folder;
        args.logger_output = Kez_Logger_Output::NONE;
        return kez_server_init(args);
    }

    // A client with its handshake done, or null.
    Protocol_Client *connect(uint64_t machine_id) {
        auto client = std::make_unique<Protocol_Client>([this] { pump(); });
        client->set_machine_id(machine_id);
        Protocol_Client *added = client.get();
        clients_.push_back(std::move(client));
        if (!added->connect(port_, folder_.folder + "ssl_certificate.pem")) {
            drop(added);
            return nullptr;
        }
        return added;
    }
    void drop(Protocol_Client *client) {
        std::erase_if(clients_, [&](const std::unique_ptr<Protocol_Client> &c) { return c.get() == client; });
    }

    // From now on `watcher` always has one ADMIN_LOG_SYNC waiting for its answer; the longest wait so far.
    void watch(Protocol_Client *watcher) {
        watcher_ = watcher;
        longest_wait_ = 0;
        sync_id_ = 0;
    }
    double longest_wait() const { return longest_wait_; }

private:
    void pump() {
        if (pumping_) return;
        pumping_ = true;
        app->frame_end_time = monotonic_seconds() + 1.0 / KEZ_SERVER_TICK_RATE;
        kez_server_update(static_cast<float>(1.0 / KEZ_SERVER_TICK_RATE));
        for (std::unique_ptr<Protocol_Client> &client : clients_) client->step();
        if (watcher_ && (sync_id_ == 0 || watcher_->is_finished(sync_id_))) {
            if (sync_id_ != 0) longest_wait_ = std::max(longest_wait_, seconds_since(sync_sent_));
            sync_id_ = watcher_->send(protocol_request(Kez_Command_Type::ADMIN_LOG_SYNC));
            sync_sent_ = Clock::now();
        }
        pumping_ = false;
    }

    const Bench_Folder &folder_;
    int port_ = 0;
    std::vector<std::unique_ptr<Protocol_Client>> clients_;
    bool pumping_ = false;
    Protocol_Client *watcher_ = nullptr;
    uint64_t sync_id_ = 0;
    Clock::time_point sync_sent_;
    double longest_wait_ = 0;
};

constexpr uint64_t ADMIN_MACHINE = 0xad;
constexpr const char *ADMIN_EMAIL = "admin@kez.test";

void BM_Logins(benchmark::State &state) {
    Bench_Folder folder;
    for (auto _ : state) {
        Context_Scope scope;
        World world(folder);
        if (!world.start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        Protocol_Client *admin = world.connect(ADMIN_MACHINE);
        if (!admin || admin->login(ADMIN_EMAIL) != Kez_Command_Error::NONE) {
            state.SkipWithError("the first login failed");
            return;
        }
        const Kez_Auth_Hash token = admin->raw_token();
        Protocol_Client *watcher = world.connect(ADMIN_MACHINE + 1);
        if (!watcher || watcher->login(ADMIN_EMAIL) != Kez_Command_Error::NONE) {
            state.SkipWithError("the watcher's login failed");
            return;
        }

        Clock::time_point start = Clock::now();
        for (int i = 0; i < TOKEN_LOGINS; i++) {
            Protocol_Client *client = world.connect(0x1000 + i);
            if (!client) std::abort();
            world.drop(client);
        }
        figures.handshake_seconds = seconds_since(start) / TOKEN_LOGINS;

        world.watch(watcher);
        start = Clock::now();
        for (int i = 0; i < TOKEN_LOGINS; i++) {
            Protocol_Client *client = world.connect(ADMIN_MACHINE);
            if (!client) std::abort();
            client->set_raw_token(token);
            if (client->login(ADMIN_EMAIL) != Kez_Command_Error::NONE ||
                client->login_start.login_type != Kez_Login_Type::TOKEN)
                std::abort();
            world.drop(client);
        }
        figures.token_login_seconds = seconds_since(start) / TOKEN_LOGINS;
        figures.longest_sync_wait_token_seconds = world.longest_wait();

        world.watch(watcher);
        start = Clock::now();
        for (int i = 0; i < PASSWORD_LOGINS; i++) {
            Protocol_Client *client = world.connect(0x2000 + i);
            if (!client || client->login(ADMIN_EMAIL) != Kez_Command_Error::NONE ||
                client->login_start.login_type != Kez_Login_Type::PASSWORD)
                std::abort();
            world.drop(client);
        }
        figures.password_login_seconds = seconds_since(start) / PASSWORD_LOGINS;
        figures.longest_sync_wait_seconds = world.longest_wait();
        world.watch(nullptr);
        state.SetIterationTime(figures.token_login_seconds * TOKEN_LOGINS +
                               figures.password_login_seconds * PASSWORD_LOGINS);

        // One password check alone, as the server makes it.
        const Kez_Auth_Hash sent = protocol_test_password();
        start = Clock::now();
        for (int i = 0; i < 5; i++) benchmark::DoNotOptimize(kez_vault_password_hash(sent, 0x5eed, 1));
        figures.password_check_seconds = seconds_since(start) / 5;
    }
}

// A TCP connection to the listening socket from 127.0.0.2; the client's descriptor.
int connect_from_second_loopback(const std::string &port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        std::abort();
    return fd;
}

// Accepts of one peer; the firewall full (10,000 entries in each list, none matching) or empty.
void BM_Accept(benchmark::State &state) {
    const bool full = state.range(0) != 0;
    Context_Scope scope;
    Kez_Server server;
    Kez_Listen_Result listening = kez_network_listen("0", false, "127.0.0.1");
    if (listening.error != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    server.listen_socket = std::move(listening.socket);
    const std::string port = loopback_bound_port(server.listen_socket.handle);
    server.config.firewall_enabled = true;
    if (full) {
        const Timestamp128 later = timestamp_add_seconds(timestamp_now(), 3600);
        for (int i = 0; i < FIREWALL_ENTRIES; i++) {
            const std::string middle = std::to_string(1 + i / 250) + "." + std::to_string(i % 250);
            server.firewall.whitelist.push_back({"10." + middle + ".*"});
            server.firewall.blacklist.push_back({"127." + middle + ".2", later, Kez_Blacklist_Reason::MANUALLY_ADDED});
        }
    }
    double total = 0;
    for (auto _ : state) {
        int client = connect_from_second_loopback(port);
        Kez_Socket accepted;
        Clock::time_point start = Clock::now();
        while (!kez_network_accept(&server, &accepted)) {
        }
        double seconds = seconds_since(start);
        total += seconds;
        state.SetIterationTime(seconds);
        if (accepted.host != "127.0.0.2") std::abort();
        kez_network_close(&accepted);
        close(client);
    }
    (full ? figures.accept_seconds : figures.accept_empty_seconds) = total / static_cast<double>(state.iterations());
    kez_network_close(&server.listen_socket);
}

BENCHMARK(BM_Logins)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Accept)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

const char *verdict(bool met) { return met ? "OK" : "FAIL"; }

} // namespace

int main(int argc, char **argv) {
    static Kez_App bench_app;
    app = &bench_app;
    app->mode = Kez_Mode::SERVER;
    app->version = KEZ_VERSION;
    static const std::string app_folder = [] {
        std::string folder = (std::filesystem::temp_directory_path() / ("kez_access_bench_app_" +
                                                                        std::to_string(getpid())))
                                 .string() +
                             "/";
        std::filesystem::create_directories(folder);
        return folder;
    }();
    app->app_data_path = app_folder;
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recording_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(app_folder, ec);

    if (figures.token_login_seconds > 0) {
        std::printf("%d token logins: %.0f a second, %.2f ms each (a handshake alone %.2f ms) (goal <= %.1f "
                    "handshakes) %s\n",
                    TOKEN_LOGINS, 1 / figures.token_login_seconds, figures.token_login_seconds * 1e3,
                    figures.handshake_seconds * 1e3, TOKEN_LOGIN_GOAL_HANDSHAKES,
                    verdict(figures.token_login_seconds <= TOKEN_LOGIN_GOAL_HANDSHAKES * figures.handshake_seconds));
        std::printf("%d password logins: %.1f a second, %.2f ms each (one password check alone %.2f ms)\n",
                    PASSWORD_LOGINS, 1 / figures.password_login_seconds, figures.password_login_seconds * 1e3,
                    figures.password_check_seconds * 1e3);
        const double goal = figures.longest_sync_wait_token_seconds + figures.password_check_seconds +
                            SYNC_WAIT_GOAL_TICKS / KEZ_SERVER_TICK_RATE;
        std::printf("longest wait of another connection's ADMIN_LOG_SYNC: %.2f ms during the password logins (during "
                    "the token logins %.2f ms) (goal < %.2f ms: that, one password check and %.0f ticks) %s\n",
                    figures.longest_sync_wait_seconds * 1e3, figures.longest_sync_wait_token_seconds * 1e3, goal * 1e3,
                    SYNC_WAIT_GOAL_TICKS, verdict(figures.longest_sync_wait_seconds < goal));
    }
    if (figures.accept_seconds > 0 && figures.accept_empty_seconds > 0)
        std::printf("accept of one peer against %d whitelist and %d blacklist entries, none matching: %.1f us (with "
                    "an empty firewall %.1f us) (goal <= %.0fx) %s\n",
                    FIREWALL_ENTRIES, FIREWALL_ENTRIES, figures.accept_seconds * 1e6,
                    figures.accept_empty_seconds * 1e6, ACCEPT_GOAL_RATIO,
                    verdict(figures.accept_seconds <= ACCEPT_GOAL_RATIO * figures.accept_empty_seconds));
    return 0;
}
