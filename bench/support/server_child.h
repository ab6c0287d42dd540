// The real server for the benchmarks that talk to it over loopback TLS: `kez-cli server`'s own start-up and tick
// loop (100 ticks a second) in a child process of the benchmark, on a fresh folder under the temporary folder, with
// one TLS identity made once per run. The child counts its ticks in memory shared with the benchmark. When the
// benchmark is pinned to one core (as benchmarks are run), the server takes the other cores, as another process
// would in production; the clients are protocol clients in the benchmark's one thread.
//
// A program that includes this also compiles the tests' support code once (tests/support/test_support.cpp).
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The protocol client of the tests. Its header also declares the tests' server-process fixture, which names the
// program it would start and the folder of the tests' TLS identity; the benchmarks start their servers themselves and
// never use that fixture.
#ifndef KEZ_CLI_PATH
#define KEZ_CLI_PATH "kez-cli"
#endif
#ifndef KEZ_TOOLS_DIR
#define KEZ_TOOLS_DIR "."
#endif
#include "protocol_client.h"

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Server.h"
#include "Runtime/Log.h"
#include "Ssl_Certificate/Ssl_Certificate.h"

// What the server's child process counts, in memory shared with this process.
struct Loop_Counters {
    std::atomic<int64_t> ticks_started{0};
    std::atomic<int64_t> ticks{0};  // ended
    std::atomic<int64_t> longest_update_microseconds{0};
    std::atomic<int64_t> update_microseconds{0};  // all ticks together
};

// One TLS identity for every server of the run: making a key takes seconds.
inline const std::string &bench_identity_folder() {
    static const std::string folder = [] {
        std::string made = std::filesystem::temp_directory_path().string() + "/kez_bench_identity_" +
                           std::to_string(getpid()) + "/";
        std::filesystem::create_directories(made);
        if (generate_rsa_private_key_pem(made + "ssl_private_key.pem", KEZ_SERVER_KEY_MAKER_SEED) != 0 ||
            generate_certificate_pem(made + "ssl_certificate.pem", made + "ssl_private_key.pem",
                                     KEZ_SERVER_CERTIFICATE_COMMON_NAME, KEZ_SERVER_CERTIFICATE_ORGANIZATION,
                                     KEZ_SERVER_CERTIFICATE_COUNTRY, KEZ_SERVER_CERTIFICATE_MAKER_SEED) != 0)
            std::abort();
        return made;
    }();
    // Registered after the string is made, so it runs before the string is destroyed; by the process that made it
    // only (a server child that exited normally would otherwise take it from the servers started after it).
    static const pid_t maker = getpid();
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ignored;
        if (getpid() == maker) std::filesystem::remove_all(folder, ignored);
    }) == 0;
    (void)removed_at_exit;
    return folder;
}

// The real server loop in a child process: a fresh server folder holding the run's TLS identity and whatever
// `prepare` writes into it, the command's own start-up (with `extra_arguments` after the usual ones), then the tick
// loop with its ticks counted. Stopped by its administrator's SHUTDOWN, by SIGKILL after 10 s otherwise.
class Server_Child {
public:
    explicit Server_Child(const std::function<void(const std::string &folder)> &prepare = {},
                          std::vector<std::string> extra_arguments = {})
        : port_(free_loopback_port()), extra_arguments_(std::move(extra_arguments)) {
        folder_ = dir_.path() + "srv/";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(bench_identity_folder() + "ssl_private_key.pem", folder_ + "ssl_private_key.pem");
        std::filesystem::copy_file(bench_identity_folder() + "ssl_certificate.pem", folder_ + "ssl_certificate.pem");
        if (prepare) prepare(folder_);
        void *shared = mmap(nullptr, sizeof(Loop_Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) std::abort();
        counters_ = new (shared) Loop_Counters();
        pid_ = fork();
        if (pid_ == 0) run_server();
        int status = 0;
        bool ended = false;
        wait_until([&] { return loopback_port_accepts(port_) || (ended = waitpid(pid_, &status, WNOHANG) == pid_); },
                   60);
        if (ended || !loopback_port_accepts(port_)) {
            std::fprintf(stderr, "the server did not start\n");
            std::abort();
        }
    }
    ~Server_Child() {
        stop();
        munmap(counters_, sizeof(Loop_Counters));
    }
    Server_Child(const Server_Child &) = delete;
    Server_Child &operator=(const Server_Child &) = delete;

    // Stops the server now (its folder stays until the object goes).
    void stop() {
        if (pid_ <= 0) return;
        if (admin_ && !admin_->is_closed()) {
            Kez_Command_Request shutdown = protocol_request(Kez_Command_Type::SHUTDOWN);
            shutdown.data.shutdown.abort_pending_requests = true;
            admin_->send(std::move(shutdown));
            admin_->pump_until([&] { return admin_->is_closed(); }, 10);
        }
        clients_.clear();
        admin_.reset();
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = 0;
    }

    const std::string &folder() const { return folder_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    int64_t ticks() const { return counters_->ticks.load(); }
    int64_t ticks_started() const { return counters_->ticks_started.load(); }
    double update_seconds() const { return counters_->update_microseconds.load() / 1e6; }
    // The longest tick since the last reset.
    double longest_update_ms() const { return counters_->longest_update_microseconds.load() / 1e3; }
    void reset_longest_update() { counters_->longest_update_microseconds = 0; }

    // A connected client whose waits do nothing but run it (the caller polls), or null.
    std::unique_ptr<Protocol_Client> connect() {
        auto client = std::make_unique<Protocol_Client>();
        if (!client->connect(port_, folder_ + "ssl_certificate.pem")) return nullptr;
        return client;
    }
    // The first administrator, logged in.
    Protocol_Client &admin() {
        if (!admin_) {
            admin_ = connect();
            if (!admin_ || admin_->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
        }
        return *admin_;
    }
    // The administrator and `count` - 1 more users, each logged in on a client of its own.
    std::vector<Protocol_Client *> logged_in_clients(int count) {
        std::vector<Protocol_Client *> all = {&admin()};
        for (int i = 1; i < count; i++) {
            const std::string email = tprint("user%@kez.test", i);
            Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
            add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, email, tprint("user%", i), 0};
            if (Protocol_Client::last(admin().call(std::move(add))).error != Kez_Command_Error::NONE) std::abort();
            clients_.push_back(connect());
            if (!clients_.back() || clients_.back()->login(email) != Kez_Command_Error::NONE) std::abort();
            all.push_back(clients_.back().get());
        }
        for (Protocol_Client *client : all) client->set_pump([] {});
        return all;
    }

private:
    [[noreturn]] void run_server() {
        // A program pinned to one core (as benchmarks are run) keeps it for its clients: the server, another process
        // in production, gets the other cores.
        cpu_set_t pinned;
        if (sched_getaffinity(0, sizeof pinned, &pinned) == 0 && CPU_COUNT(&pinned) == 1) {
            cpu_set_t others;
            CPU_ZERO(&others);
            const long cores = sysconf(_SC_NPROCESSORS_ONLN);
            for (int cpu = 0; cpu < cores && cpu < CPU_SETSIZE; cpu++)
                if (!CPU_ISSET(cpu, &pinned)) CPU_SET(cpu, &others);
            if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
        }
        // As the program's entry does, without its crash handling.
        context.assertion_failed = kez_assertion_failed;
        context.logger = runtime_default_logger;
        context.logger_data = nullptr;
        context.log_level = 1;
        app = std::make_unique<Kez_App>().release();
        kez_app_init(app, KEZ_VERSION);
        app->arguments = {"kez-cli", "server", "-path", folder_, "-port", std::to_string(port_),
                          "-allow_non_empty_path", "true", "-log_level", "warning"};
        app->arguments.insert(app->arguments.end(), extra_arguments_.begin(), extra_arguments_.end());
        std::vector<std::string_view> args(app->arguments.begin(), app->arguments.end());
        Loop_Counters *counters = counters_;
        if (!kez_cli_handle_command(args))
            kez_run_tick_loop(
                app,
                [counters](float delta_time) {
                    counters->ticks_started++;
                    Kez_Server_Update_Result result = kez_server_update(delta_time);
                    counters->ticks++;
                    const int64_t microseconds = static_cast<int64_t>(result.update_time * 1e6);
                    counters->update_microseconds += microseconds;
                    if (microseconds > counters->longest_update_microseconds.load())
                        counters->longest_update_microseconds = microseconds;
                    return Kez_Update_Result{result.update_time, result.exit, result.can_sleep};
                },
                kez_system_tick_clock(),
                [](std::vector<Kez_Wait_Descriptor> *descriptors) {
                    kez_server_add_wait_descriptors(app->server, descriptors);
                });
        kez_exit_process(0);
    }

    Temp_Dir dir_;
    std::string folder_;
    int port_ = 0;
    std::vector<std::string> extra_arguments_;
    pid_t pid_ = 0;
    Loop_Counters *counters_ = nullptr;
    std::unique_ptr<Protocol_Client> admin_;
    std::vector<std::unique_ptr<Protocol_Client>> clients_;
};
