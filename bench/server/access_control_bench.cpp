// Access control on the server's only thread: logins over loopback TLS, and the firewall's look at every new peer.
//
// Logins: the real server loop runs in a child process (server_child.h) and the clients here, in this process's one
// thread. A login is a new connection (TCP, TLS handshake), LOGIN_START and LOGIN: 200 by login token and 20 by
// password; beside them, 200 connections that only complete their handshake. While the logins run, another logged-in
// connection keeps one ADMIN_LOG_SYNC in flight at all times and the longest wait for its answer is kept; beside it,
// one password check (the PBKDF2 a password login costs the server) measured here.
//
// Accepts: one peer (127.0.0.2) accepted by kez_network_accept against 10,000 whitelist and 10,000 blacklist entries,
// none matching, beside the same accept with an empty firewall; and the firewall's look alone beside a plain scan
// comparing the peer's text with every entry's.
//
// Goals, checked after the run (a missed one prints FAIL): a token login costs at most 1.5 handshakes; a password login
// holds another connection's request up by at most one password check and two ticks more than a token login does
// (the server's side of a new connection's handshake holds it up in both); the firewall's look at a new peer takes at
// most a tenth of a tick (a server accepts one peer per tick, and the tick has other work).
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

#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_App.h"
#include "Kez_Firewall.h"
#include "Kez_Server.h"
#include "Kez_Vault.h"
#include "Runtime/Context.h"
#include "bench_reporter.h"

namespace {

constexpr int TOKEN_LOGINS = 200;
constexpr int PASSWORD_LOGINS = 20;
constexpr int FIREWALL_ENTRIES = 10'000;
constexpr double TOKEN_LOGIN_GOAL_HANDSHAKES = 1.5;
constexpr double SYNC_WAIT_GOAL_TICKS = 2;
constexpr double LOOK_GOAL_SHARE_OF_TICK = 0.1;

struct Figures {
    double handshake_seconds = 0;
    double token_login_seconds = 0;
    double password_login_seconds = 0;
    double password_check_seconds = 0;
    double longest_sync_wait_seconds = 0;
    double longest_sync_wait_token_seconds = 0;
    double accept_seconds = 0;
    double accept_empty_seconds = 0;
    double look_seconds = 0;
    double scan_seconds = 0;
} figures;

// Keeps one ADMIN_LOG_SYNC of a logged-in client in flight at all times and the longest wait for an answer; its step
// runs between the steps of whichever client is logging in.
class Sync_Watch {
public:
    explicit Sync_Watch(Protocol_Client &watcher) : watcher_(watcher) { watcher_.set_pump([] {}); }

    void step() {
        watcher_.step();
        if (sync_id_ != 0 && !watcher_.is_finished(sync_id_)) return;
        if (sync_id_ != 0) longest_wait_ = std::max(longest_wait_, seconds_since(sync_sent_));
        sync_id_ = watcher_.send(protocol_request(Kez_Command_Type::ADMIN_LOG_SYNC));
        sync_sent_ = Clock::now();
    }
    // The longest wait so far, and a new count from now.
    double take_longest_wait() {
        double longest = longest_wait_;
        longest_wait_ = 0;
        return longest;
    }
    int fd() { return watcher_.connection().socket.handle; }

private:
    Protocol_Client &watcher_;
    uint64_t sync_id_ = 0;
    Clock::time_point sync_sent_;
    double longest_wait_ = 0;
};

// A client of the server with its handshake done, whose waits also step the watch (and wait up to 1 ms for traffic
// on either connection); null when it could not connect.
std::unique_ptr<Protocol_Client> connect_watched(Server_Child &server, Sync_Watch *watch, uint64_t machine_id) {
    auto client = std::make_unique<Protocol_Client>();
    Protocol_Client *self = client.get();
    client->set_pump([self, watch] {
        std::vector<pollfd> fds = {{self->connection().socket.handle, POLLIN, 0}};
        if (watch) {
            watch->step();
            fds.push_back({watch->fd(), POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 1);
    });
    client->set_machine_id(machine_id);
    if (!client->connect(server.port(), server.folder() + "ssl_certificate.pem")) return nullptr;
    return client;
}

void BM_Logins(benchmark::State &state) {
    for (auto _ : state) {
        Server_Child server;
        Protocol_Client &admin = server.admin();
        std::unique_ptr<Protocol_Client> watcher = connect_watched(server, nullptr, 0xbe);
        if (!watcher || watcher->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
        Sync_Watch watch(*watcher);

        Clock::time_point start = Clock::now();
        for (int i = 0; i < TOKEN_LOGINS; i++)
            if (!connect_watched(server, &watch, 0x1000 + i)) std::abort();
        figures.handshake_seconds = seconds_since(start) / TOKEN_LOGINS;
        watch.take_longest_wait();

        start = Clock::now();
        for (int i = 0; i < TOKEN_LOGINS; i++) {
            std::unique_ptr<Protocol_Client> client = connect_watched(server, &watch, admin.machine_id());
            if (!client) std::abort();
            client->set_raw_token(admin.raw_token());
            if (client->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE ||
                client->login_start.login_type != Kez_Login_Type::TOKEN)
                std::abort();
        }
        figures.token_login_seconds = seconds_since(start) / TOKEN_LOGINS;
        figures.longest_sync_wait_token_seconds = watch.take_longest_wait();

        start = Clock::now();
        for (int i = 0; i < PASSWORD_LOGINS; i++) {
            std::unique_ptr<Protocol_Client> client = connect_watched(server, &watch, 0x2000 + i);
            if (!client || client->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE ||
                client->login_start.login_type != Kez_Login_Type::PASSWORD)
                std::abort();
        }
        figures.password_login_seconds = seconds_since(start) / PASSWORD_LOGINS;
        figures.longest_sync_wait_seconds = watch.take_longest_wait();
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
    if (!full) return;

    // The firewall's look at the peer alone, and as reference the least a look at every entry costs: the peer's
    // text compared with each entry's. Both are loops of the CPU alone, so both suffer a busy machine alike.
    constexpr int LOOKS = 200;
    const std::string_view peer = "127.0.0.2";
    Clock::time_point start = Clock::now();
    for (int i = 0; i < LOOKS; i++) {
        bool refused = !kez_firewall_is_whitelisted(server.firewall, peer).matched &&
                       kez_firewall_is_blacklisted(server.firewall, peer).matched;
        benchmark::DoNotOptimize(refused);
    }
    figures.look_seconds = seconds_since(start) / LOOKS;
    start = Clock::now();
    int64_t equal = 0;
    for (int i = 0; i < LOOKS; i++) {
        for (const Kez_Whitelist_Entry &entry : server.firewall.whitelist) equal += entry.ip == peer;
        for (const Kez_Blacklist_Entry &entry : server.firewall.blacklist) equal += entry.ip == peer;
        benchmark::DoNotOptimize(equal);
    }
    figures.scan_seconds = seconds_since(start) / LOOKS;
}

BENCHMARK(BM_Logins)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Accept)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

} // namespace

int main(int argc, char **argv) {
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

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
    if (figures.accept_seconds > 0 && figures.accept_empty_seconds > 0 && figures.scan_seconds > 0) {
        const double goal = LOOK_GOAL_SHARE_OF_TICK / KEZ_SERVER_TICK_RATE;
        std::printf("accept of one peer against %d whitelist and %d blacklist entries, none matching: %.1f us (with "
                    "an empty firewall %.1f us); the firewall's look alone %.1f us (the peer compared with every "
                    "entry %.1f us) (goal < %.0f us, a tenth of a tick) %s\n",
                    FIREWALL_ENTRIES, FIREWALL_ENTRIES, figures.accept_seconds * 1e6,
                    figures.accept_empty_seconds * 1e6, figures.look_seconds * 1e6, figures.scan_seconds * 1e6,
                    goal * 1e6, verdict(figures.look_seconds < goal));
    }
    return 0;
}
