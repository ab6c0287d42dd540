// Fifty clients on one server at once: ten users with five workspaces each, every workspace committing 1 to 4 MB of
// changes and getting other workspaces' latest commits, with a pause of 5 to 15 s between rounds, for 150 s (a shorter
// run: --seconds=N; fewer clients: --clients=N), while an administrator asks SERVER_STATS every 100 ms; then one client
// gets the latest commits of eight workspaces alone, and all fifty get them together. The server is `kez-cli server`'s
// own start-up and tick loop in a child process (server_child.h); every client is a protocol client in a process of
// its own (tests/support/many_clients.h), all connecting at once.
//
// Bounds, checked after the run (a missed one prints "short"):
//   dropped   no client dropped;
//   lost      every acknowledged commit present, whole, in a final get;
//   stats     the administrator's worst SERVER_STATS wait <= 100 ms;
//   wait      the 99th percentile of request waits <= 100 ms, measured at the clients: from sending a request that
//             none of the client's own waits before to the first page of its answer (so a step's own work counts);
//   download  the fifty together download at least as many bytes a second as one client alone, same files, same run;
//   resume    a repeat connect-to-login with a resumed TLS session takes <= 25 % of one with a full handshake
//             (medians of 5 each, on the idle server before the load); "n/a" when the server offers no session.
// Beside them: the longest server tick, the server's processor time over the run and the machine's load, which tell
// what bounds the figures on a shared machine.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_Log.h"
#include "bench_reporter.h"
#include "many_clients.h"

namespace {

constexpr double STATS_GOAL_MS = 100;
constexpr double WAIT_GOAL_MS = 100;
constexpr double RESUME_GOAL_RATIO = 0.25;
constexpr int RESUME_ROUNDS = 5;

Many_Clients_Options options = [] {
    Many_Clients_Options made;
    made.clients = 50;
    made.users = 10;
    made.seconds = 150;
    made.files = 4;
    made.min_bytes = 1'000'000;
    made.max_bytes = 4'000'000;
    made.min_pause = 5;
    made.max_pause = 15;
    made.others_per_get = 3;
    made.download_set = 8;
    made.stats_interval = 0.1;
    made.request_seconds = 600;
    return made;
}();

// What the repeat connections measured, in memory shared with their process.
struct Resume_Figures {
    int32_t measured = 0;
    int32_t offered = 0;  // the server handed the client a session to resume
    double full_ms = 0;
    double resumed_ms = 0;
};

struct Figures {
    bool ran = false;
    Many_Clients_Totals totals;
    Many_Clients_Verdict verdict;
    int admin_dropped = 0;
    int unauthenticated_closed = 0;  // "Client not authenticated from ... disconnected" in the server's log
    double stats_worst_ms = 0, stats_p99_ms = 0;
    int64_t stats_asked = 0;
    double wait_p50_ms = 0, wait_p99_ms = 0, wait_worst_ms = 0;
    int64_t waits = 0;
    double alone_bytes_per_second = 0;
    double together_bytes_per_second = 0;
    int together_clients = 0;
    double mixed_seconds = 0;
    double longest_tick_ms = 0;
    double server_cpu_seconds = 0;
    double run_seconds = 0;
    double load_before = 0, load_after = 0;
    Resume_Figures resume;
} figures;

// Whether the client's TLS session holds a ticket from the server, to resume it with.
bool holds_session_ticket(Protocol_Client &client) {
    Kez_Socket &socket = client.connection().socket;
    if (!socket.ssl) return false;
#if defined(MBEDTLS_SSL_SESSION_TICKETS)
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    bool held = mbedtls_ssl_get_session(&socket.ssl->ssl, &session) == 0;
#if MBEDTLS_VERSION_MAJOR < 3
    held = held && session.ticket_len > 0;
#else
    held = held && session.MBEDTLS_PRIVATE(ticket_len) > 0;
#endif
    mbedtls_ssl_session_free(&session);
    return held;
#else
    return false;
#endif
}

// A repeat command's connect and login (a TOKEN login of a machine the server knows) in the current application
// record; its ms, or -1. The client's network layer is set up first, as a repeat command finds it.
double repeat_login_ms(Server_Child &server, uint64_t machine_id, Kez_Auth_Hash &token, const std::string &email) {
    if (!kez_network_init(&app->network, KEZ_NETWORK_CLIENT_LABEL, {}, {})) return -1;
    Protocol_Client client;
    client.set_machine_id(machine_id);
    client.set_raw_token(token);
    const double start = many_clients_now();
    if (!client.connect(server.port(), server.folder() + "ssl_certificate.pem") ||
        client.login(email) != Kez_Command_Error::NONE)
        return -1;
    const double ms = (many_clients_now() - start) * 1e3;
    token = client.raw_token();
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// In a process of its own: a first login, then repeat logins of the same machine, each full one from a fresh
// application record (no session kept) and each resumed one from the first login's.
void measure_resume(Server_Child &server, Resume_Figures &out) {
    const std::string email = many_clients_email(0);
    uint64_t machine_id = 0;
    Kez_Auth_Hash token;
    {
        Protocol_Client first;
        if (!first.connect(server.port(), server.folder() + "ssl_certificate.pem") ||
            first.login(email) != Kez_Command_Error::NONE)
            return;
        out.offered = holds_session_ticket(first);
        machine_id = first.machine_id();
        token = first.raw_token();
    }
    std::vector<double> full, resumed;
    for (int k = 0; k < RESUME_ROUNDS; k++) {
        {
            Client_App fresh;
            context.logger = many_clients_quiet;
            context.log_level = 0;
            full.push_back(repeat_login_ms(server, machine_id, token, email));
        }
        resumed.push_back(repeat_login_ms(server, machine_id, token, email));
    }
    if (std::count(full.begin(), full.end(), -1.0) + std::count(resumed.begin(), resumed.end(), -1.0) > 0) return;
    out.full_ms = median(full);
    out.resumed_ms = median(resumed);
    out.measured = 1;
}

// The processor seconds a process has used so far (0 when it cannot be read).
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long long user = 0, system = 0;
    // After the name: state (3) ... utime (14), stime (15).
    for (int k = 3; k <= 15 && fields >> field; k++) {
        if (k == 14) user = std::atoll(field.c_str());
        if (k == 15) system = std::atoll(field.c_str());
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

void BM_Many_Clients(benchmark::State &state) {
    for (auto _ : state) {
        Server_Child server;
        Protocol_Client &admin = server.admin();
        admin.current_changelist({1, 1, 0});
        if (!many_clients_add_users(admin, options.users)) std::abort();

        void *shared_resume = mmap(nullptr, sizeof(Resume_Figures), PROT_READ | PROT_WRITE,
                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared_resume == MAP_FAILED) std::abort();
        Resume_Figures *resume = new (shared_resume) Resume_Figures();
        const pid_t resume_pid = many_clients_fork([&] { measure_resume(server, *resume); });
        waitpid(resume_pid, nullptr, 0);
        figures.resume = *resume;
        munmap(shared_resume, sizeof(Resume_Figures));

        Many_Clients_Shared shared;
        Many_Clients_Board &board = shared.board();
        figures.load_before = load_average();
        server.reset_longest_update();
        const double cpu_before = cpu_seconds_of(server.pid());
        const double start = many_clients_now();
        const std::string run_began = kez_log_time_text();
        many_clients_run(board, options, server.port(), server.folder() + "ssl_certificate.pem", 1'200);
        figures.run_seconds = many_clients_now() - start;
        figures.server_cpu_seconds = cpu_seconds_of(server.pid()) - cpu_before;
        figures.longest_tick_ms = server.longest_update_ms();
        figures.load_after = load_average();
        state.SetIterationTime(figures.run_seconds);

        figures.totals = many_clients_totals(board, options.clients);
        figures.admin_dropped = board.admin_dropped;
        figures.stats_worst_ms = board.stats_waits.worst_ms();
        figures.stats_p99_ms = board.stats_waits.percentile_ms(0.99);
        figures.stats_asked = board.stats_waits.total.load();
        figures.wait_p50_ms = board.request_waits.percentile_ms(0.50);
        figures.wait_p99_ms = board.request_waits.percentile_ms(0.99);
        figures.wait_worst_ms = board.request_waits.worst_ms();
        figures.waits = board.request_waits.total.load();
        double first = 1e300, last = 0;
        int64_t together_bytes = 0;
        for (int i = 0; i < options.clients; i++) {
            const Many_Client_Report &r = board.reports[i];
            if (r.alone_bytes > 0 && r.alone_end > r.alone_start)
                figures.alone_bytes_per_second = static_cast<double>(r.alone_bytes) / (r.alone_end - r.alone_start);
            if (r.together_bytes <= 0) continue;
            figures.together_clients++;
            together_bytes += r.together_bytes;
            first = std::min(first, r.together_start);
            last = std::max(last, r.together_end);
        }
        if (last > first) figures.together_bytes_per_second = static_cast<double>(together_bytes) / (last - first);
        figures.mixed_seconds = options.seconds;

        std::unique_ptr<Protocol_Client> checker = server.connect();
        if (!checker || checker->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
        figures.verdict = many_clients_verify(*checker, board);
        checker.reset();
        // The server's own account of the connections it gave up on during the run, from its whole log.
        server.stop();
        // Each line begins with its UTC time, so the probes of the server's start are left out.
        std::istringstream log(read_file(server.folder() + "logs/log.txt"));
        for (std::string entry; std::getline(log, entry);)
            if (entry.compare(0, run_began.size(), run_began) >= 0 &&
                entry.find("Client not authenticated") != std::string::npos)
                figures.unauthenticated_closed++;
        figures.ran = true;
    }
}

BENCHMARK(BM_Many_Clients)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

double mb(double bytes) { return bytes / 1e6; }

template <class... Args>
std::string c_format(const char *format, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Takes this program's own options (--seconds=N, --clients=N) out of the command line; false when one is wrong.
bool take_options(int &argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.starts_with("--seconds=")) {
            options.seconds = std::atof(arg.c_str() + 10);
            if (!(options.seconds > 0)) return false;
        } else if (arg.starts_with("--clients=")) {
            options.clients = std::atoi(arg.c_str() + 10);
            if (options.clients < 2 || options.clients > MANY_CLIENTS_MAX) return false;
            options.users = std::max(1, options.clients / 5);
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
        std::fprintf(stderr, "usage: many_clients_bench [--seconds=N] [--clients=2..%d] [benchmark options]\n",
                     MANY_CLIENTS_MAX);
        return 1;
    }
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    context.logger = many_clients_quiet;
    context.log_level = 2;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    if (!figures.ran) return 0;

    const Figures &f = figures;
    const Many_Clients_Totals &t = f.totals;
    bool ok = true;
    const auto line = [&](bool met, const std::string &text) {
        ok &= met;
        std::printf("%-5s %s\n", met ? "ok" : "short", text.c_str());
    };
    std::printf("\n%d clients (%d users), %.0f s of commits and gets; %lld commits of %.0f MB, %lld gets of %.0f MB; "
                "run %.0f s\n",
                options.clients, options.users, f.mixed_seconds, static_cast<long long>(t.commits),
                mb(static_cast<double>(t.committed_bytes)), static_cast<long long>(t.gets),
                mb(static_cast<double>(t.got_bytes)), f.run_seconds);
    line(t.dropped == 0 && t.logged_in == options.clients && f.admin_dropped == 0 && f.unauthenticated_closed == 0,
         tprint("dropped   % clients dropped, % logged in of %, administrator %; % failed, % hung%; the server's "
                "log: % connections closed before their login",
                t.dropped, t.logged_in, options.clients, f.admin_dropped ? "dropped" : "kept", t.failed, t.hung,
                t.first_trouble.empty() ? std::string() : " (" + t.first_trouble + ")", f.unauthenticated_closed));
    line(f.verdict.acknowledged == f.verdict.present && f.verdict.acknowledged == t.commits,
         tprint("lost      % commits acknowledged, % present whole in the final get", f.verdict.acknowledged,
                f.verdict.present));
    line(f.stats_asked > 0 && f.stats_worst_ms <= STATS_GOAL_MS,
         c_format("stats     worst SERVER_STATS wait %.0f ms, 99th percentile %.0f ms, of %lld asked; goal <= %.0f ms",
                  f.stats_worst_ms, f.stats_p99_ms, static_cast<long long>(f.stats_asked), STATS_GOAL_MS));
    line(f.waits > 0 && f.wait_p99_ms <= WAIT_GOAL_MS,
         c_format("wait      request wait 99th percentile %.0f ms (median %.0f ms, worst %.0f ms, %lld requests), "
                  "longest login %.1f s; goal <= %.0f ms",
                  f.wait_p99_ms, f.wait_p50_ms, f.wait_worst_ms, static_cast<long long>(f.waits),
                  t.worst_login_seconds, WAIT_GOAL_MS));
    line(f.together_bytes_per_second > 0 && f.together_bytes_per_second >= f.alone_bytes_per_second,
         c_format("download  %d clients together %.0f MB/s in total, one client alone %.0f MB/s; "
                  "goal together >= alone",
                  f.together_clients, mb(f.together_bytes_per_second), mb(f.alone_bytes_per_second)));
    if (!f.resume.measured || !f.resume.offered) {
        std::printf("n/a   resume    %s; a full handshake's connect-to-login %.1f ms (goal resumed <= 25 %%)\n",
                    f.resume.measured ? "the server offers no session to resume" : "the repeat logins failed",
                    f.resume.full_ms);
    } else {
        line(f.resume.resumed_ms <= RESUME_GOAL_RATIO * f.resume.full_ms,
             c_format("resume    a repeat connect-to-login %.1f ms resumed, %.1f ms with a full handshake (%.0f %%); "
                      "goal <= 25 %%",
                      f.resume.resumed_ms, f.resume.full_ms, 100 * f.resume.resumed_ms / f.resume.full_ms));
    }
    std::printf("      server: longest tick %.0f ms; %.0f processor seconds over the %.0f s run (%.2f cores busy); "
                "machine: %ld cores, load average %.1f before, %.1f after\n",
                f.longest_tick_ms, f.server_cpu_seconds, f.run_seconds, f.server_cpu_seconds / f.run_seconds,
                sysconf(_SC_NPROCESSORS_ONLN), f.load_before, f.load_after);
    return ok ? 0 : 1;
}
