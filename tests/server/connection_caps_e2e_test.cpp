// Peers that connect and never log in, against the real `kez-cli server` on loopback: plain TCP sockets from loopback
// addresses of their own (127.0.0.2 and on, which the firewall treats as any other address) that send nothing. The
// server holds only so many of them per address and in total (small caps through the test seam); the newest beyond
// a cap is closed at once, an address that keeps going past its cap ends on the blacklist, and whoever has logged in,
// or logs in with a password meanwhile, is served as usual. Also: stops asked for by SIGINT, many in a row, with
// probes and idle sockets open and the machine busy, or at any instant of the start-up, each end promptly; one that
// comes the moment Ctrl+C is first caught ends the server with 0 all the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kez_Server.h"
#include "protocol_client.h"
#include "raw_client.h"
#include "server_process.h"

namespace {

// A plain TCP connection to 127.0.0.1:port from `source_address`, made and left silent; closed when it goes.
class Silent_Socket {
public:
    Silent_Socket(const std::string &source_address, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{}, to{};
        from.sin_family = AF_INET;
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || inet_pton(AF_INET, source_address.c_str(), &from.sin_addr) != 1 ||
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }
    }
    ~Silent_Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Silent_Socket(const Silent_Socket &) = delete;
    Silent_Socket &operator=(const Silent_Socket &) = delete;

    bool is_connected() const { return fd_ >= 0; }
    // Whether the server has closed it within `seconds` (its end or a reset arrived).
    bool closed_by_server_within(double seconds) const {
        if (fd_ < 0) return false;
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
        char byte = 0;
        return recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_ = -1;
};

// Sets the server's caps on connections not yet logged in for the servers started while it lives.
class Login_Caps {
public:
    Login_Caps(int per_address, int total) {
        setenv(KEZ_TEST_LOGIN_CAPS_VARIABLE, (std::to_string(per_address) + ":" + std::to_string(total)).c_str(), 1);
    }
    ~Login_Caps() { unsetenv(KEZ_TEST_LOGIN_CAPS_VARIABLE); }
};

// Opens `count` silent sockets from `source_address` into `held`; false when one could not connect.
bool open_silent(std::vector<std::unique_ptr<Silent_Socket>> &held, const std::string &source_address, int port,
                 int count) {
    for (int i = 0; i < count; i++) {
        held.push_back(std::make_unique<Silent_Socket>(source_address, port));
        if (!held.back()->is_connected()) return false;
    }
    return true;
}

// A connection the server closes long before its handshake limit (20 s) was closed at once, not timed out; the
// margin is for a loaded sanitizer run.
constexpr double CLOSED_AT_ONCE_SECONDS = 10;

TEST(Connection_Caps_End_To_End, TheNewestBeyondACapIsClosedAtOnceWhileLoggedInUsersAndNewLoginsAreServed) {
    Client_App client_app;
    Login_Caps caps(3, 7);
    Running_Server server;
    ASSERT_TRUE(server.start()) << server.process().console() << server.process().log();
    const int port = server.process().port();
    std::unique_ptr<Protocol_Client> bob = server.connect_user("bob@kez.test");
    ASSERT_TRUE(bob);

    // Per address: three are held, the fourth from the same address is closed at once.
    std::vector<std::unique_ptr<Silent_Socket>> held;
    ASSERT_TRUE(open_silent(held, "127.0.0.2", port, 3));
    Silent_Socket fourth("127.0.0.2", port);
    ASSERT_TRUE(fourth.is_connected());
    EXPECT_TRUE(fourth.closed_by_server_within(CLOSED_AT_ONCE_SECONDS));

    // A new password login during the flood, from another address, gets through.
    ASSERT_TRUE(open_silent(held, "127.0.0.3", port, 3));
    std::unique_ptr<Protocol_Client> carol = server.connect_user("carol@kez.test");
    EXPECT_TRUE(carol) << server.process().log();

    // In total: seven not logged in are held; the next, from an address of its own, is closed at once.
    ASSERT_TRUE(open_silent(held, "127.0.0.4", port, 1));
    Silent_Socket eighth("127.0.0.5", port);
    ASSERT_TRUE(eighth.is_connected());
    EXPECT_TRUE(eighth.closed_by_server_within(CLOSED_AT_ONCE_SECONDS));

    // Those within the caps are still open; the logged-in users are served as before.
    for (size_t i = 0; i < held.size(); i++) EXPECT_FALSE(held[i]->closed_by_server_within(0)) << "socket " << i;
    const Kez_Command_Response stats =
        Protocol_Client::last(server.admin().call(protocol_request(Kez_Command_Type::SERVER_STATS)));
    EXPECT_EQ(Kez_Command_Error::NONE, stats.error);
    bob->heartbeat(false);
    bob->pump_until([] { return false; }, 0.5);
    EXPECT_FALSE(bob->is_closed());
    if (carol) {
        EXPECT_FALSE(carol->is_closed());
    }
}

TEST(Connection_Caps_End_To_End, AnAddressThatKeepsGoingPastItsCapIsBlacklisted) {
    Client_App client_app;
    Login_Caps caps(2, 100);
    Running_Server server;
    ASSERT_TRUE(server.start()) << server.process().console() << server.process().log();
    const int port = server.process().port();

    std::vector<std::unique_ptr<Silent_Socket>> held;
    ASSERT_TRUE(open_silent(held, "127.0.0.6", port, 2));
    // Each one beyond the cap counts as a failed login of the address; the tenth blacklists it.
    for (int i = 0; i < KEZ_FAILED_LOGINS_BEFORE_BLACKLIST; i++) {
        Silent_Socket beyond("127.0.0.6", port);
        ASSERT_TRUE(beyond.is_connected());
        ASSERT_TRUE(beyond.closed_by_server_within(CLOSED_AT_ONCE_SECONDS)) << "socket " << i;
    }
    // The console has every line at once (the log file is written in blocks).
    EXPECT_TRUE(wait_until([&] { return server.process().console().find("Added '127.0.0.6' to IP blacklist") !=
                                        std::string::npos; },
                           CLOSED_AT_ONCE_SECONDS))
        << server.process().console();
    // Another address is not touched by it.
    Silent_Socket other("127.0.0.7", port);
    ASSERT_TRUE(other.is_connected());
    EXPECT_FALSE(other.closed_by_server_within(1));
}

// Keeps every core busy while it lives.
class Busy_Cores {
public:
    Busy_Cores() {
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; i++)
            threads_.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~Busy_Cores() {
        stop_ = true;
        for (std::thread &thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A stop asked for ends within 2 s whatever the load; it takes tens of milliseconds.
constexpr double STOP_BOUND_SECONDS = 2;

TEST(Server_Stop_End_To_End, StopsAskedForWithProbesOpenOnABusyMachineEndPromptly) {
    Busy_Cores busy;
    const int rounds = test_size(6, 20);
    for (int round = 0; round < rounds; round++) {
        Server_Process server;
        ASSERT_TRUE(server.start()) << server.console() << server.log();
        // Two TLS probes (one through its handshake, one left in the middle of it) and two silent sockets.
        Raw_Client through, midway;
        ASSERT_TRUE(through.connect(server.port()));
        ASSERT_TRUE(through.set_up_tls(server.folder() + "ssl_certificate.pem"));
        ASSERT_TRUE(midway.connect(server.port()));
        ASSERT_TRUE(midway.set_up_tls(server.folder() + "ssl_certificate.pem"));
        midway.handshake_step();
        ASSERT_TRUE(wait_until([&] { return through.handshake_step() == 0; }, 60)) << "round " << round;
        std::vector<std::unique_ptr<Silent_Socket>> silent;
        ASSERT_TRUE(open_silent(silent, "127.0.0.1", server.port(), 2));

        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(0, kill(server.pid(), SIGINT));
        const int status = server.wait_for_exit(STOP_BOUND_SECONDS);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(0, status) << "round " << round << ": still running " << took << " s after SIGINT\n"
                             << server.console();
        if (status != 0) break;
    }
    // Stops that strike at any instant of the start-up, while it allocates the most: before the handling is in
    // place the signal's own default ends the process.
    std::srand(static_cast<unsigned>(time(nullptr)));
    for (int round = 0; round < rounds; round++) {
        Server_Process server;
        server.launch(server.arguments());
        usleep(static_cast<useconds_t>(std::rand() % 1'500'000));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(0, kill(server.pid(), SIGINT));
        const int status = server.wait_for_exit(STOP_BOUND_SECONDS);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_TRUE(status == 0 || status == 128 + SIGINT)
            << "start-up round " << round << ": status " << status << ", " << took << " s after SIGINT\n"
            << server.console();
        if (status == -1) break;
    }
}

// True once the program `pid` runs (not the test's own fork before it) catches `sig`, read from /proc; false when
// it is gone.
bool catches_signal(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool runs_program = false;
    while (std::getline(status, line)) {
        if (line.starts_with("Name:")) runs_program = line.ends_with("kez-cli");
        if (line.starts_with("SigCgt:")) {
            return runs_program && ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1);
        }
    }
    return false;
}

// The instant the process first catches Ctrl+C is the earliest a stop can reach its handler: it must already know
// that it is a server, whose stop is no failure.
TEST(Server_Stop_End_To_End, AStopTheMomentCtrlCIsCaughtEndsTheServerWithZero) {
    for (int round = 0; round < test_size(5, 20); round++) {
        Server_Process server;
        server.launch(server.arguments());
        // Read without pause: the moment passes within milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!catches_signal(server.pid(), SIGINT)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round;
        }
        ASSERT_EQ(0, kill(server.pid(), SIGINT));
        const int status = server.wait_for_exit(STOP_BOUND_SECONDS);
        EXPECT_EQ(0, status) << "round " << round << "\n" << server.console();
        if (status != 0) break;
    }
}

} // namespace
