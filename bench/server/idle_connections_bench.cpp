// What peers that never log in, and a load that has ended, cost the server: the real `kez-cli server` (server_child.h)
// on loopback, its resident memory read from /proc.
//
// BM_Idle_Flood: an administrator logged in before anything else asks SERVER_STATS every 50 ms, first for 5 s with no
// other connection (the reference), then for 40 s (--flood_seconds=N) while 400 plain TCP connections (--idle=N) that
// never send a byte are held open, 50 from each of the loopback addresses 127.0.0.2 and on, every one the server
// closes opened again at once. Halfway through the flood a new user logs in with a password from 127.0.0.1.
//   stats   the worst SERVER_STATS answer during the flood <= 100 ms, beside the worst before it;
//   login   the password login during the flood succeeds;
//   rss     the server's resident memory grows by <= 64 MB from before the flood to its highest during it.
// BM_Load_Then_Idle: fifty protocol clients (tests/support/many_clients.h) commit and get for 60 s (--load_seconds=N),
// then every client is gone and the server idles for 60 s.
//   idle    the server's resident memory is back within 64 MB of what it was before the load, within 60 s of idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "bench_reporter.h"
#include "many_clients.h"

namespace {

constexpr double STATS_GOAL_MS = 100;
constexpr double RSS_GROWTH_GOAL_MB = 64;
constexpr int IDLE_PER_ADDRESS = 50;
constexpr double STATS_INTERVAL_SECONDS = 0.05;
constexpr double REFERENCE_SECONDS = 5;
constexpr double IDLE_SECONDS = 60;

int idle_connections = 400;
double flood_seconds = 40;
double load_seconds = 60;

struct Flood_Figures {
    bool ran = false;
    double reference_worst_ms = 0, flood_worst_ms = 0;
    int64_t reference_asked = 0, flood_asked = 0;
    bool stats_failed = false;
    bool login_ok = false;
    double login_seconds = 0;
    double rss_before_mb = 0, rss_peak_mb = 0, rss_after_mb = 0;
    int64_t opened = 0;   // silent connections opened, the first ones and every reopening
    int64_t closed = 0;   // of them, closed by the server
    int64_t held_at_end = 0;
} flood;

struct Idle_Figures {
    bool ran = false;
    double rss_start_mb = 0, rss_peak_mb = 0, rss_end_of_load_mb = 0, rss_idle_mb = 0;
    double seconds_to_return = -1;  // of idle, until within the goal of the start; -1: not within 60 s
    int64_t commits = 0, gets = 0;
    int dropped = 0;
} idle;

// The resident memory of a process, in MB (0 when it cannot be read).
double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// A non-blocking TCP connection to 127.0.0.1:port from `source_address`, under way; -1 when it cannot be started.
int open_silent(const std::string &source_address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = AF_INET;
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, source_address.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holds `count` silent connections until `stop`, opening again every one that the server closes.
void hold_silent_connections(int port, int count, const std::atomic<bool> &stop) {
    std::vector<std::string> addresses(static_cast<size_t>(count));
    std::vector<pollfd> fds(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        addresses[static_cast<size_t>(i)] = "127.0.0." + std::to_string(2 + i / IDLE_PER_ADDRESS);
        fds[static_cast<size_t>(i)] = {open_silent(addresses[static_cast<size_t>(i)], port), POLLIN, 0};
        flood.opened++;
    }
    while (!stop.load()) {
        if (poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size(); i++) {
            pollfd &entry = fds[i];
            if (entry.fd >= 0 && entry.revents == 0) continue;
            char byte = 0;
            if (entry.fd >= 0 && !(entry.revents & (POLLHUP | POLLERR)) && recv(entry.fd, &byte, 1, MSG_DONTWAIT) > 0)
                continue;
            if (entry.fd >= 0) {
                close(entry.fd);
                flood.closed++;
            }
            entry.fd = open_silent(addresses[i], port);
            entry.revents = 0;
            flood.opened++;
        }
    }
    for (pollfd &entry : fds) {
        if (entry.fd < 0) continue;
        flood.held_at_end++;
        close(entry.fd);
    }
}

// Asks SERVER_STATS every interval for `seconds`; the worst answer in ms (-1 when one failed), and the count asked.
double worst_stats_ms(Protocol_Client &admin, double seconds, int64_t *asked, const std::function<void()> &between) {
    double worst = 0;
    const double first = many_clients_now();
    const double end = first + seconds;
    while (many_clients_now() < end) {
        const double start = many_clients_now();
        const Kez_Command_Response answer =
            Protocol_Client::last(admin.call(protocol_request(Kez_Command_Type::SERVER_STATS), 30));
        if (answer.error != Kez_Command_Error::NONE || admin.is_closed()) return -1;
        const double ms = (many_clients_now() - start) * 1e3;
        if (ms > STATS_GOAL_MS / 2) std::fprintf(stderr, "slow SERVER_STATS: %.0f ms at %.1f s\n", ms, start - first);
        worst = std::max(worst, ms);
        (*asked)++;
        if (between) between();
        const double next = start + STATS_INTERVAL_SECONDS;
        admin.pump_until([&] { return many_clients_now() >= next; }, STATS_INTERVAL_SECONDS + 1);
    }
    return worst;
}

void BM_Idle_Flood(benchmark::State &state) {
    for (auto _ : state) {
        Server_Child server;
        Protocol_Client &admin = server.admin();
        const std::string email = "newcomer@kez.test";
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, "newcomer", 0};
        if (Protocol_Client::last(admin.call(std::move(add))).error != Kez_Command_Error::NONE) std::abort();

        flood.reference_worst_ms = worst_stats_ms(admin, REFERENCE_SECONDS, &flood.reference_asked, {});
        flood.rss_before_mb = rss_mb(server.pid());
        flood.rss_peak_mb = flood.rss_before_mb;

        std::atomic<bool> stop{false};
        std::thread holder(hold_silent_connections, server.port(), idle_connections, std::cref(stop));
        const double start = many_clients_now();
        bool login_tried = false;
        flood.flood_worst_ms = worst_stats_ms(admin, flood_seconds, &flood.flood_asked, [&] {
            flood.rss_peak_mb = std::max(flood.rss_peak_mb, rss_mb(server.pid()));
            if (login_tried || many_clients_now() - start < flood_seconds / 2) return;
            login_tried = true;
            const double began = many_clients_now();
            std::unique_ptr<Protocol_Client> newcomer = server.connect();
            flood.login_ok = newcomer && newcomer->login(email) == Kez_Command_Error::NONE;
            flood.login_seconds = many_clients_now() - began;
        });
        flood.stats_failed = flood.flood_worst_ms < 0;
        state.SetIterationTime(many_clients_now() - start);
        stop = true;
        holder.join();
        flood.rss_after_mb = rss_mb(server.pid());
        flood.ran = true;
    }
}

void BM_Load_Then_Idle(benchmark::State &state) {
    for (auto _ : state) {
        Server_Child server;
        Protocol_Client &admin = server.admin();
        admin.current_changelist({1, 1, 0});
        Many_Clients_Options options;
        options.clients = 50;
        options.users = 10;
        options.seconds = load_seconds;
        options.files = 4;
        options.min_bytes = 100'000;
        options.max_bytes = 1'000'000;
        options.min_pause = 0;
        options.max_pause = 1;
        options.others_per_get = 3;
        options.stats_interval = 0.1;
        options.request_seconds = 600;
        if (!many_clients_add_users(admin, options.users)) std::abort();
        idle.rss_start_mb = rss_mb(server.pid());
        idle.rss_peak_mb = idle.rss_start_mb;

        std::atomic<bool> stop{false};
        std::thread sampler([&] {
            while (!stop.load()) {
                idle.rss_peak_mb = std::max(idle.rss_peak_mb, rss_mb(server.pid()));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        Many_Clients_Shared shared;
        Many_Clients_Board &board = shared.board();
        const double start = many_clients_now();
        many_clients_run(board, options, server.port(), server.folder() + "ssl_certificate.pem", 600);
        stop = true;
        sampler.join();
        state.SetIterationTime(many_clients_now() - start);
        const Many_Clients_Totals totals = many_clients_totals(board, options.clients);
        idle.commits = totals.commits;
        idle.gets = totals.gets;
        idle.dropped = totals.dropped;
        idle.rss_end_of_load_mb = rss_mb(server.pid());

        // Idle: only the administrator's connection is left, and it says nothing.
        const double idle_start = many_clients_now();
        while (many_clients_now() - idle_start < IDLE_SECONDS) {
            admin.pump_until([&] { return false; }, 1);
            idle.rss_idle_mb = rss_mb(server.pid());
            if (idle.seconds_to_return < 0 && idle.rss_idle_mb <= idle.rss_start_mb + RSS_GROWTH_GOAL_MB)
                idle.seconds_to_return = many_clients_now() - idle_start;
        }
        idle.ran = true;
    }
}

BENCHMARK(BM_Idle_Flood)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Load_Then_Idle)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Takes this program's own options out of the command line; false when one is wrong.
bool take_options(int &argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.starts_with("--idle=")) {
            idle_connections = std::atoi(arg.c_str() + 7);
            if (idle_connections < 1 || idle_connections > 200 * IDLE_PER_ADDRESS) return false;
        } else if (arg.starts_with("--flood_seconds=")) {
            flood_seconds = std::atof(arg.c_str() + 16);
            if (!(flood_seconds > 0)) return false;
        } else if (arg.starts_with("--load_seconds=")) {
            load_seconds = std::atof(arg.c_str() + 15);
            if (!(load_seconds > 0)) return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (!take_options(argc, argv)) {
        std::fprintf(stderr, "usage: idle_connections_bench [--idle=N] [--flood_seconds=N] [--load_seconds=N] "
                             "[benchmark options]\n");
        return 1;
    }
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    context.logger = many_clients_quiet;
    context.log_level = 2;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

    bool ok = true;
    if (flood.ran) {
        const Flood_Figures &f = flood;
        const bool stats_met = !f.stats_failed && f.flood_worst_ms <= STATS_GOAL_MS;
        const double growth = f.rss_peak_mb - f.rss_before_mb;
        std::printf("\n%d silent connections (%d per address) held for %.0f s: %lld opened, %lld closed by the "
                    "server, %lld open at the end\n",
                    idle_connections, IDLE_PER_ADDRESS, flood_seconds, static_cast<long long>(f.opened),
                    static_cast<long long>(f.closed), static_cast<long long>(f.held_at_end));
        std::printf("%-5s stats  worst SERVER_STATS %.0f ms during the flood (%lld asked)%s, %.0f ms before it "
                    "(%lld asked); goal <= %.0f ms\n",
                    verdict(stats_met), f.flood_worst_ms, static_cast<long long>(f.flood_asked),
                    f.stats_failed ? " (one failed)" : "", f.reference_worst_ms,
                    static_cast<long long>(f.reference_asked), STATS_GOAL_MS);
        std::printf("%-5s login  a new password login during the flood %s in %.1f s\n", verdict(f.login_ok),
                    f.login_ok ? "succeeded" : "failed", f.login_seconds);
        std::printf("%-5s rss    %.0f MB before the flood, %.0f MB at its highest (+%.0f MB), %.0f MB at its end; "
                    "goal growth <= %.0f MB\n",
                    verdict(growth <= RSS_GROWTH_GOAL_MB), f.rss_before_mb, f.rss_peak_mb, growth, f.rss_after_mb,
                    RSS_GROWTH_GOAL_MB);
        ok &= stats_met && f.login_ok && growth <= RSS_GROWTH_GOAL_MB;
    }
    if (idle.ran) {
        const Idle_Figures &f = idle;
        const bool met = f.seconds_to_return >= 0;
        std::printf("\n50 clients for %.0f s (%lld commits, %lld gets, %d dropped), then %.0f s idle\n", load_seconds,
                    static_cast<long long>(f.commits), static_cast<long long>(f.gets), f.dropped, IDLE_SECONDS);
        std::printf("%-5s idle   rss %.0f MB at the start, %.0f MB at the highest, %.0f MB as the load ended, "
                    "%.0f MB after %.0f s idle; within %.0f MB of the start %s\n",
                    verdict(met), f.rss_start_mb, f.rss_peak_mb, f.rss_end_of_load_mb, f.rss_idle_mb, IDLE_SECONDS,
                    RSS_GROWTH_GOAL_MB,
                    met ? tprint("after % s of idle", static_cast<int64_t>(f.seconds_to_return)).c_str()
                        : "never");
        ok &= met;
    }
    return ok ? 0 : 1;
}
