// The real `kez-cli server` and clients that misbehave: one that never starts TLS (a real-time test: the server gives
// up after 20 s and closes 2 s later), and TLS clients that send bytes that are not a frame or a response.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Kez_Command.h"
#include "raw_client.h"
#include "server_process.h"

namespace {

// The console shows each line at once; the log file gets them when its buffer fills (there is no flush per line).
bool console_has(const Server_Process &server, const std::string &text) {
    return server.console().find(text) != std::string::npos;
}

// A TLS client of the server, its handshake completed.
bool connect_tls(Raw_Client &client, const Server_Process &server) {
    if (!client.connect(server.port()) || !client.set_up_tls(server.folder() + "ssl_certificate.pem")) return false;
    int ret = 1;
    return wait_until(
        [&] {
            ret = client.handshake_step();
            return ret == 0 || !mbedtls_is_would_block(ret);
        },
        30) &&
           ret == 0;
}

} // namespace

TEST(ServerConnectionEndToEnd, ClientWithoutTlsIsDroppedAfterTwentyTwoSeconds) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Raw_Client client;
    // Timed from before the connect: the server's clock starts at its accept, which cannot come earlier.
    auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(wait_until([&] { return console_has(server, "[conn:1] Accepted new connection from 127.0.0.1\n"); }, 10))
        << server.console();
    std::string closed = "[conn:1] Client not authenticated from 127.0.0.1:" + std::to_string(client.local_port()) +
                         " disconnected\n";
    ASSERT_TRUE(wait_until([&] { return console_has(server, closed); }, 40)) << server.console();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
    EXPECT_GE(seconds, 22.0);
    EXPECT_LT(seconds, 30.0);
    EXPECT_TRUE(wait_until([&] { return !client.is_open(); }, 5));
    EXPECT_EQ(0, server.stop());
}

TEST(ServerConnectionEndToEnd, HostileBytesCloseTheConnectionAndBlacklistNoLoopback) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();

    Raw_Client garbage;
    ASSERT_TRUE(connect_tls(garbage, server));
    std::string text = "hello, this is not a frame";
    ASSERT_TRUE(garbage.send(std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_TRUE(wait_until(
        [&] {
            return console_has(server,
                           "[conn:1] Received corrupt message from client. Assuming it's compromised, diconnecting\n");
        },
        10))
        << server.console();
    EXPECT_TRUE(wait_until([&] { return !garbage.is_open(); }, 10));

    Raw_Client responder;
    ASSERT_TRUE(connect_tls(responder, server));
    Kez_Command_Response response;
    response.type = Kez_Command_Type::SERVER_STATS;
    ASSERT_TRUE(responder.send(Raw_Client::frame(response)));
    EXPECT_TRUE(wait_until(
        [&] {
            return console_has(server,
                           "[conn:2] Received a response command from client. Assuming it's compromised, diconnecting\n");
        },
        10))
        << server.console();
    EXPECT_TRUE(wait_until([&] { return !responder.is_open(); }, 10));

    // Nothing was blacklisted: the loopback address never is, and the server still takes it.
    EXPECT_FALSE(file_exists(server.folder() + "firewall.db"));
    Raw_Client later;
    ASSERT_TRUE(connect_tls(later, server));
    EXPECT_EQ(0, server.stop());
}
