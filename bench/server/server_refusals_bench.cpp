// What messages no well-behaved client sends cost the other connections of the server's only thread. The server runs
// in this process and ticks only while a client here waits, so its ticks never sleep: the time from an ADMIN's
// SERVER_STATS to its answer is the server's work before it answers, not a wait for the next tick. The clients are
// protocol clients over loopback TLS in the same thread.
//
// Each round, outside the measured time: four connections that never log in, each from a loopback address of its own,
// complete their handshakes, and one logged-in user begins a shelve that waits for its renames. Then each of the four
// sends a notification only the server sends (LOCK_CHANGES, LOCK_REQUEST, SHUTTING_DOWN, CL_COMMITTED), the user sends
// a SHELVE out of its shelve's step, and the administrator sends SERVER_STATS, all before the server's next tick; the
// time to that answer is measured. Every attacker is dropped (and blacklisted) and the user's connection distrusted.
// The reference: the same rounds with the administrator alone.
//
// Goals, checked after the run (a missed one prints FAIL): the worst answer with the attackers within 10 ms, and
// without them within 1 ms.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "raw_client.h"
#include "server_child.h"
// The temporary folders and file helpers the protocol client relies on.
#include "test_support.cpp"

#include "Kez_App.h"
#include "Kez_Server.h"
#include "Runtime/Context.h"
#include "bench_reporter.h"

namespace {

constexpr int ROUNDS = 40;
constexpr double ATTACKED_GOAL_SECONDS = 10e-3;
constexpr double ALONE_GOAL_SECONDS = 1e-3;
constexpr Kez_Notification_Type SERVER_ONLY[] = {Kez_Notification_Type::LOCK_CHANGES,
                                                 Kez_Notification_Type::LOCK_REQUEST,
                                                 Kez_Notification_Type::SHUTTING_DOWN,
                                                 Kez_Notification_Type::CL_COMMITTED};

struct Figures {
    double worst_attacked_seconds = 0;
    double worst_alone_seconds = 0;
} figures;

// A server in this process on a fresh folder holding the run's TLS identity, with its own application record, which
// is `app` only while it ticks; the clients' record is `app` otherwise.
class Server_Here {
public:
    Server_Here() {
        folder_ = dir_.path() + "srv/";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(bench_identity_folder() + "ssl_private_key.pem", folder_ + "ssl_private_key.pem");
        std::filesystem::copy_file(bench_identity_folder() + "ssl_certificate.pem", folder_ + "ssl_certificate.pem");
        clients_app_ = app;
        app = &server_app_;
        server_app_.mode = Kez_Mode::SERVER;
        server_app_.version = KEZ_VERSION;
        port_ = free_loopback_port();
        Kez_Server_Init_Args args;
        args.port = std::to_string(port_);
        args.path = folder_;
        args.logger_output = Kez_Logger_Output::NONE;
        const bool started = kez_server_init(args);
        app = clients_app_;
        if (!started) {
            std::fprintf(stderr, "the server did not start\n");
            std::abort();
        }
    }
    ~Server_Here() {
        app = &server_app_;
        kez_server_deinit();
        kez_server_release();
        app = clients_app_;
    }
    Server_Here(const Server_Here &) = delete;
    Server_Here &operator=(const Server_Here &) = delete;

    void tick() {
        app = &server_app_;
        server_app_.frame_end_time = monotonic_seconds() + 1.0 / KEZ_SERVER_TICK_RATE;
        kez_server_update(static_cast<float>(1.0 / KEZ_SERVER_TICK_RATE));
        app = clients_app_;
    }

    // A client whose waits tick this server, connected (from `source_address` when given), or null.
    std::unique_ptr<Protocol_Client> connect(uint64_t machine_id, const std::string &source_address = {}) {
        auto client = std::make_unique<Protocol_Client>([this] { tick(); });
        client->set_machine_id(machine_id);
        if (!client->connect(port_, folder_ + "ssl_certificate.pem", source_address)) return nullptr;
        return client;
    }

private:
    Temp_Dir dir_;
    std::string folder_;
    int port_ = 0;
    Kez_App server_app_;
    Kez_App *clients_app_ = nullptr;
};

// Sends what a client has queued, without a tick of the server.
void flush(Protocol_Client &client) { kez_connection_update(&client.connection()); }

// The time from the administrator's SERVER_STATS to its answer.
double answer_seconds(Protocol_Client &admin) {
    const uint64_t id = admin.send(protocol_request(Kez_Command_Type::SERVER_STATS));
    flush(admin);
    const Clock::time_point sent = Clock::now();
    const Kez_Command_Response answer = Protocol_Client::last(admin.wait_for(id));
    const double seconds = seconds_since(sent);
    if (answer.error != Kez_Command_Error::NONE) std::abort();
    return seconds;
}

void BM_Stats_Beside_Refusals(benchmark::State &state) {
    const bool attacked = state.range(0) != 0;
    for (auto _ : state) {
        Server_Here server;
        std::unique_ptr<Protocol_Client> admin = server.connect(0xad);
        if (!admin || admin->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
        std::unique_ptr<Protocol_Client> first_user = server.connect(0x05e);
        if (!first_user || first_user->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
        const Kez_Auth_Hash user_token = first_user->raw_token();

        double worst = 0;
        double total = 0;
        for (int round = 0; round < ROUNDS; round++) {
            std::vector<std::unique_ptr<Protocol_Client>> attackers;
            std::unique_ptr<Protocol_Client> user;
            if (attacked) {
                for (int i = 0; i < 4; i++) {
                    const std::string address = tprint("127.1.%.%", round + 1, i + 1);
                    attackers.push_back(server.connect(0x1000 + round * 4 + i, address));
                    if (!attackers.back()) std::abort();
                }
                user = server.connect(0x05e);
                if (!user) std::abort();
                user->set_raw_token(user_token);
                if (user->login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) std::abort();
                const uint64_t shelve_id = 0x5000 + round;
                Kez_Command_Request begin = protocol_request(Kez_Command_Type::SHELVE_BEGIN);
                begin.data.shelve_begin = {shelve_id, 1, 1, 0, 0, false, "", 1, 1, 0};
                if (Protocol_Client::last(user->call(std::move(begin))).error != Kez_Command_Error::NONE) std::abort();

                for (size_t i = 0; i < attackers.size(); i++) {
                    Kez_Notification notification;
                    notification.type = SERVER_ONLY[i];
                    if (!attackers[i]->send_bytes(Raw_Client::frame(notification))) std::abort();
                    flush(*attackers[i]);
                }
                Kez_Command_Request shelve = protocol_request(Kez_Command_Type::SHELVE);
                shelve.data.shelve.shelve_id = shelve_id;
                if (user->send(std::move(shelve)) == 0) std::abort();
                flush(*user);
            }
            const double seconds = answer_seconds(*admin);
            worst = std::max(worst, seconds);
            total += seconds;
        }
        state.SetIterationTime(total);
        (attacked ? figures.worst_attacked_seconds : figures.worst_alone_seconds) = worst;
    }
}

BENCHMARK(BM_Stats_Beside_Refusals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    prefer_memory_file_system();
    setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    Client_App client_app;
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;

    if (figures.worst_attacked_seconds > 0 && figures.worst_alone_seconds > 0) {
        std::printf("worst answer to an ADMIN's SERVER_STATS over %d rounds while four connections that never logged "
                    "in send server-only notifications and a user sends SHELVE out of step: %.3f ms (goal <= %.0f ms) "
                    "%s; with the administrator alone %.3f ms (goal <= %.0f ms) %s\n",
                    ROUNDS, figures.worst_attacked_seconds * 1e3, ATTACKED_GOAL_SECONDS * 1e3,
                    verdict(figures.worst_attacked_seconds <= ATTACKED_GOAL_SECONDS),
                    figures.worst_alone_seconds * 1e3, ALONE_GOAL_SECONDS * 1e3,
                    verdict(figures.worst_alone_seconds <= ALONE_GOAL_SECONDS));
    }
    return 0;
}
