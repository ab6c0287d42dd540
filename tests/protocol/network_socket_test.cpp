// Sockets over the loopback: TLS set-up of both roles, listening, accepting through the firewall, connecting,
// handshakes under TLS 1.2 only, flushing in bounded pieces, repeated TLS writes, receiving, and the client's pin of
// the server's certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Network.h"
#include "Kez_Server.h"
#include "log_capture.h"
#include "loopback.h"
#include "test_support.h"
#include "tls_test_identity.h"

namespace {

// Position-dependent test pattern. The product alone repeats after 256 bytes, because 131 is odd;
// the shifted index changes the pattern at every 512th byte, so byte 0 is 0 while byte 512 is 1.
// The whole repeats after 131,072 bytes, which is longer than the 100,000-byte transfers below, so
// a lost, doubled or swapped piece there shows up in the comparison.
uint8_t stream_byte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// `from` is an offset into one endless stream, so chunks made one after another join without a
// seam: 700 bytes from 0 followed by 300 from 700 equal 1,000 from 0. The blocked-write test
// relies on this to compare everything it queued with a single call.
std::vector<uint8_t> stream_bytes(size_t from, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++) bytes[i] = stream_byte(from + i);
    return bytes;
}

// Takes everything the incoming ring holds.
void drain(Kez_Socket *socket, std::vector<uint8_t> *into) {
    while (socket->incoming_buffer.length > 0) {
        // One peek gives at most a continuous buffer's worth, hence the loop. The piece is a view,
        // so its bytes are copied into the vector before the consume hands their room back to the
        // ring.
        std::span<const uint8_t> piece =
            kez_network_buffer_peek(&socket->incoming_buffer, KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE,
                                    socket->continuous_buffer);
        into->insert(into->end(), piece.begin(), piece.end());
        kez_network_buffer_consume(&socket->incoming_buffer, static_cast<int64_t>(piece.size()));
    }
}

// Flushes `from` and receives on `to` until `count` bytes arrived (or a side fails); returns what arrived.
std::vector<uint8_t> transfer(Kez_Socket *from, Kez_Socket *to, size_t count) {
    // Both ends are driven from this one thread: a turn flushes the sender, then empties the
    // receiver. The result of the wait is not passed on. A failure or a wait that ran out shows as
    // a vector shorter than `count`, so callers compare the returned bytes or their size.
    std::vector<uint8_t> received;
    loopback_wait_for(
        [&] {
            // Returning true here ends the wait, not the test: what arrived so far goes back to
            // the caller, whose comparison then fails on it.
            if (kez_network_flush(from).error != 0) return true;
            // A receive takes one read (under TLS, at most one record): read until nothing more is there.
            for (;;) {
                Kez_Recv_Result result = kez_network_recv(to);
                if (result.disconnected) return true;
                // Emptied after each read so that the next one has room. A receive into a full
                // ring reads nothing and would look the same as a connection with no more bytes to
                // give.
                drain(to, &received);
                if (result.bytes_received == 0) break;
            }
            // At least, not exactly, `count`: bytes beyond those expected stay in the result and
            // make the caller's comparison fail instead of going unnoticed.
            return received.size() >= count;
        },
        {to->handle});
    return received;
}

// Puts text in the outgoing ring; nothing travels until a flush, which `transfer` makes. The
// ASSERT leaves only this helper when it fails, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well.
void queue(Kez_Socket *socket, std::string_view text) {
    ASSERT_TRUE(kez_network_buffer_write(
        &socket->outgoing_buffer, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size())));
}

std::string as_text(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

struct Handshake_Results {
    // Both start as "would block", so the first turn steps both ends. An end that does not finish
    // before the wait runs out keeps such a code, which is not 0 and so does not pass for a
    // completed handshake.
    int32_t client = MBEDTLS_ERR_SSL_WANT_READ;
    int32_t server = MBEDTLS_ERR_SSL_WANT_READ;
};

// Steps both ends of a handshake until neither would block.
Handshake_Results handshake(Kez_Socket *client, Kez_Socket *server) {
    Handshake_Results results;
    loopback_wait_for(
        [&] {
            // An end is stepped only while its last result was "would block", so a final 0 or
            // error is kept and not overwritten by a further call. When one end fails, the turns
            // go on until the other has its own final result, which lets the refusal tests look at
            // both.
            if (mbedtls_is_would_block(results.client)) results.client = kez_network_handshake(client);
            if (mbedtls_is_would_block(results.server)) results.server = kez_network_handshake(server);
            return !mbedtls_is_would_block(results.client) && !mbedtls_is_would_block(results.server);
        },
        {client->handle, server->handle});
    return results;
}

// Takes the expected fingerprint from the certificate file itself, so a test can tell which of the
// two certificate files a network loaded, a client pinned or a log line named.
std::string file_fingerprint(const std::string &certificate_path) {
    mbedtls_x509_crt certificate;
    mbedtls_x509_crt_init(&certificate);
    mbedtls_x509_crt_parse_file(&certificate, certificate_path.c_str());
    std::string fingerprint = kez_certificate_fingerprint_tprint(certificate);
    mbedtls_x509_crt_free(&certificate);
    return fingerprint;
}

mode_t file_mode(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file-type bits and keeps the permission bits with setuid, setgid and
    // sticky: a regular file whose mode is 0100600 gives 0600.
    return st.st_mode & 07777;
}

// A plain TCP client from a chosen loopback address, outside the code under test.
int raw_client(const char *from_address, const std::string &port) {
    // The descriptor is a blocking one and belongs to the caller, who must close it. The kernel
    // completes the connection from the listener's queue, so `connect` returns before the server
    // has called accept and the test needs no second thread.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, from_address, &from.sin_addr);
    // Binding before connecting fixes the source address the server will see. The port was left at
    // 0, so the system picks a free one.
    bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return fd;
}

// Every test runs with an application record of its own (its TLS state, its application folder for
// known_servers.db).
class Network_Test : public ::testing::Test {
protected:
    void SetUp() override {
        identity_ = tls_test_identity();
        // `app` is a global, so the record in place before the test is kept and put back in
        // `TearDown`. Without that it would go on pointing at `app_`, which is destroyed with the
        // fixture.
        saved_ = app;
        app = &app_;
        // The tests build the paths of the pin and session files by appending the file name
        // straight to this same folder path, so the two must stay identical for them to look at
        // the files the client writes.
        app_.app_data_path = folder_.path();
    }
    void TearDown() override { app = saved_; }

    // The one private key goes with both test certificates. Two servers made here can therefore
    // differ in their certificate alone, which is what the pin tests need: their fingerprints
    // differ although the key does not.
    void init_server(Kez_Network *network, const std::string &certificate_path) {
        ASSERT_TRUE(kez_network_init(network, KEZ_NETWORK_SERVER_LABEL, identity_.key_path, certificate_path));
    }

    // A listening socket on a free port (or on `port`).
    void listen(Kez_Server *server, bool use_ipv6, const std::string &port = "0") {
        // With port "0" the system picks a free port, which keeps test runs from colliding.
        // Passing a port is for listening again where an earlier listener was, and that one must
        // be closed first.
        Kez_Listen_Result listening = kez_network_listen(port, use_ipv6);
        ASSERT_EQ(listening.error, 0) << mbedtls_error_tprint(listening.error);
        server->listen_socket = std::move(listening.socket);
        // Read back from the handle, because the socket's own `port` keeps the text it was asked
        // for, "0" included. `connect_pair` connects to whatever is stored here, so it reaches the
        // latest listener.
        port_ = loopback_bound_port(server->listen_socket.handle);
    }

    void accept(Kez_Server *server, Kez_Socket *accepted) {
        // The listener does not block, so accept is tried until the pending connection is there.
        // It also returns false for a peer the firewall drops, in which case this wait fails
        // instead of returning an unusable socket.
        ASSERT_TRUE(
            loopback_wait_for([&] { return kez_network_accept(server, accepted); }, {server->listen_socket.handle}));
    }

    // A client connected to the server and the server's end of it; with TLS, both ends have their TLS contexts
    // (the server's from `server_network`) and the handshake is still to be made.
    void connect_pair(Kez_Server *server, Kez_Network *server_network, bool with_ssl, Kez_Socket *client,
                      Kez_Socket *accepted, const std::string &host = "127.0.0.1") {
        // The connection is complete once it sits in the listener's queue, so connecting first and
        // accepting afterwards works on one thread. With TLS the client gets its context here and
        // the accepted end gets its own below; `server_network` may be null when `with_ssl` is
        // false, as it is not used then.
        ASSERT_TRUE(kez_network_connect(client, host, port_, with_ssl));
        ASSERT_NO_FATAL_FAILURE(accept(server, accepted));
        if (with_ssl) {
            ASSERT_EQ(kez_network_setup_ssl(server_network, accepted, Kez_Network_Role::SERVER).error, 0);
        }
    }

    Tls_Test_Identity identity_;
    // Declared before `app_`, so it is destroyed after it: the folder is still there while the
    // application record goes away.
    Temp_Dir folder_;
    Kez_App app_;
    Kez_App *saved_ = nullptr;
    std::string port_;
};

// ---- TLS set-up ----------------------------------------------------------------------------------------------

TEST_F(Network_Test, InitSetsUpEachRoleOnce) {
    Log_Capture capture;
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    EXPECT_TRUE(capture.has(Kez_Log_Level::DEBUG, "Network initialized"));
    capture.clear();

    // A second set-up of the role changes nothing, whatever it is given.
    EXPECT_TRUE(kez_network_init(&app_.network, "another", identity_.key_path, identity_.other_certificate_path));
    EXPECT_TRUE(capture.lines.empty()) << capture.text();
    // The fingerprint is taken from the loaded certificate, since a return value of true and a
    // silent log would not show whether the second call had swapped in the other certificate.
    EXPECT_EQ(kez_certificate_fingerprint_tprint(app_.network.ssl_certificate),
              file_fingerprint(identity_.certificate_path));

    // The client role is set up beside it, once.
    EXPECT_TRUE(kez_network_init(&app_.network, KEZ_NETWORK_CLIENT_LABEL, "", ""));
    EXPECT_TRUE(app_.network.is_client_set_up);
    // The first client set-up may have logged, so the capture is emptied before the repeat, which
    // must add nothing.
    capture.clear();
    EXPECT_TRUE(kez_network_init(&app_.network, KEZ_NETWORK_CLIENT_LABEL, "", ""));
    EXPECT_TRUE(capture.lines.empty());

    // One path alone is a caller error.
    Kez_Network other;
    // A fresh record, because on one whose server role is already set up the call could return
    // true before looking at its paths.
    EXPECT_FALSE(kez_network_init(&other, KEZ_NETWORK_SERVER_LABEL, identity_.key_path, ""));
    EXPECT_EQ(capture.assertions(), 1);
}

TEST_F(Network_Test, InitFailureLogsOneLineAndIsTriedAgainNextTime) {
    const std::string no_key = folder_.path() + "no_key.pem";
    const std::string no_certificate = folder_.path() + "no_certificate.pem";
    const std::string missing = folder_.path() + "missing.pem";
    write_file(no_key, "this is not a key\n");
    // The PEM armour is right and the content between is no certificate, so the file is read and
    // then fails in the parser, a different path from the missing file above.
    write_file(no_certificate, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    struct Case {
        std::string key, certificate, expected_start;
    };
    const Case cases[] = {
        {no_key, identity_.certificate_path,
         "Network failed to initialize (error: Invalid ssl private key read from " + no_key + ": "},
        {missing, identity_.certificate_path,
         "Network failed to initialize (error: Couldn't read " + missing +
             ", maybe some other process is blocking access to it?), aborting."},
        {identity_.key_path, no_certificate,
         "Network failed to initialize (error: Invalid ssl certificate read from " + no_certificate + ": "},
    };
    for (const Case &c : cases) {
        Kez_Network network;
        Log_Capture capture;
        EXPECT_FALSE(kez_network_init(&network, KEZ_NETWORK_SERVER_LABEL, c.key, c.certificate));
        ASSERT_EQ(capture.lines.size(), 1u) << capture.text();
        EXPECT_EQ(capture.levels[0], Kez_Log_Level::ERROR);
        // `rfind` with position 0 is a prefix test. The middle of a line carries the library's own
        // error text, so just its start and, for files that were read but not understood, its end
        // are compared.
        EXPECT_EQ(capture.lines[0].rfind(c.expected_start, 0), 0u) << capture.lines[0];
        bool explains_files = capture.lines[0].ends_with(
            "If you delete the current files Kez will create them for you.), aborting.");
        // The advice to delete the files belongs to files that were read and found invalid. For
        // the missing key there is nothing to delete, and the line must end without it.
        EXPECT_EQ(explains_files, c.key != missing) << capture.lines[0];
        // A failed set-up has to leave both flags down. Set-up of a role that is already done
        // returns true without doing anything, so a flag left up would make the retry below
        // succeed with no usable certificate behind it.
        EXPECT_FALSE(network.is_server_set_up);
        EXPECT_FALSE(network.is_random_seeded);
        EXPECT_TRUE(
            kez_network_init(&network, KEZ_NETWORK_SERVER_LABEL, identity_.key_path, identity_.certificate_path));
    }
}

// ---- listening and accepting ---------------------------------------------------------------------------------

TEST_F(Network_Test, ListenBindsTheAnyAddressWithoutBlocking) {
    for (bool use_ipv6 : {false, true}) {
        Kez_Listen_Result listening = kez_network_listen("0", use_ipv6);
        ASSERT_EQ(listening.error, 0);
        const Kez_Socket &socket = listening.socket;
        EXPECT_EQ(socket.port, "0");
        // `sockaddr_storage` has room for either family; `ss_family` is checked before the address
        // is read as one or the other.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(socket.handle, reinterpret_cast<sockaddr *>(&address), &length);
        char text[64] = {};
        if (use_ipv6) {
            ASSERT_EQ(address.ss_family, AF_INET6);
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
            EXPECT_STREQ(text, "::");
        } else {
            ASSERT_EQ(address.ss_family, AF_INET);
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(address).sin_addr, text, sizeof text);
            EXPECT_STREQ(text, "0.0.0.0");
        }
        EXPECT_NE(fcntl(socket.handle, F_GETFL) & O_NONBLOCK, 0);
        int reuse = 0;
        socklen_t reuse_length = sizeof reuse;
        getsockopt(socket.handle, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuse_length);
        EXPECT_EQ(reuse, 1);
        EXPECT_EQ(socket.outgoing_buffer.capacity, 0);  // a listening socket has no rings

        // The port is taken now: a second listener fails and is returned closed.
        Kez_Listen_Result second = kez_network_listen(loopback_bound_port(socket.handle), use_ipv6);
        EXPECT_NE(second.error, 0);
        EXPECT_FALSE(kez_socket_is_valid(second.socket));
    }
}

TEST_F(Network_Test, AcceptWithNothingPendingReturnsFalseSilently) {
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    Log_Capture capture;
    Kez_Socket accepted;
    // No client has connected, so a listener that blocked would hang here. An empty queue is the
    // normal case for a polled listener, which is why it may neither log nor touch `accepted`.
    EXPECT_FALSE(kez_network_accept(&server, &accepted));
    EXPECT_TRUE(capture.lines.empty()) << capture.text();
    EXPECT_FALSE(kez_socket_is_valid(accepted));
}

TEST_F(Network_Test, AcceptDropsBlacklistedPeersWhileTheFirewallIsOn) {
    // Given to each blacklist entry as its time, one hour ahead, so it still lies in the future
    // when the last case runs.
    Timestamp128 later = timestamp_add_seconds(timestamp_now(), 3600);
    struct Case {
        const char *from;
        bool firewall_enabled;
        std::vector<Kez_Whitelist_Entry> whitelist;
        std::vector<std::string> blacklist;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.2", true, {}, {"127.0.0.2"}, false},
        {"127.0.0.2", true, {}, {"127.0.*.*"}, false},
        {"127.0.0.2", true, {{"127.0.0.2"}}, {"127.0.0.2"}, true},  // whitelisted first
        {"127.0.0.2", false, {}, {"127.0.0.2"}, true},               // firewall off
        {"127.0.0.2", true, {}, {"10.0.0.1"}, true},
        {"127.0.0.1", true, {}, {"127.0.0.1"}, true},                // loopback is always whitelisted
    };
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    for (const Case &c : cases) {
        server.config.firewall_enabled = c.firewall_enabled;
        server.firewall.whitelist = c.whitelist;
        server.firewall.blacklist.clear();
        for (const std::string &ip : c.blacklist)
            server.firewall.blacklist.push_back({ip, later, Kez_Blacklist_Reason::MANUALLY_ADDED});

        Log_Capture capture;
        int client = raw_client(c.from, port_);
        Kez_Socket accepted;
        bool was_accepted = false;
        ASSERT_TRUE(loopback_wait_for(
            [&] {
                // False has two meanings here: nothing pending yet, or a peer dropped by the
                // firewall. The log line tells them apart, so the wait ends on either an accepted
                // socket or the first line captured.
                was_accepted = kez_network_accept(&server, &accepted);
                return was_accepted || !capture.lines.empty();
            },
            {server.listen_socket.handle}));
        EXPECT_EQ(was_accepted, c.accepted) << c.from << " " << c.blacklist[0];
        if (c.accepted) {
            EXPECT_EQ(accepted.host, c.from);
            EXPECT_EQ(kez_socket_tprint(accepted), c.from);  // no port on an accepted socket
            EXPECT_EQ(accepted.type, Kez_Socket_Type::RAW);
            EXPECT_EQ(accepted.incoming_buffer.capacity, KEZ_NETWORK_LOGIN_BUFFER_SIZE);
            EXPECT_EQ(accepted.outgoing_buffer.capacity, KEZ_NETWORK_LOGIN_BUFFER_SIZE);
            EXPECT_EQ(accepted.continuous_buffer.size(), static_cast<size_t>(KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE));
            EXPECT_NE(fcntl(accepted.handle, F_GETFL) & O_NONBLOCK, 0);
        } else {
            EXPECT_TRUE(capture.has(Kez_Log_Level::DEBUG,
                                    std::string("[net] Discarding connection from blacklisted IP '") + c.from + "'"));
            EXPECT_FALSE(kez_socket_is_valid(accepted));
            char byte;
            // The raw client blocks, so this waits for the server's close, and 0 is the orderly
            // end of the stream. A peer dropped without closing its handle would leave the call
            // hanging.
            EXPECT_EQ(recv(client, &byte, 1, 0), 0);  // the server closed it
        }
        // This descriptor has no `Kez_Socket` to own it, so it is closed by hand.
        close(client);
    }
}

TEST_F(Network_Test, ConnectAndAcceptOverIpv6) {
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, true));
    {
        Kez_Socket client, accepted;
        // The brackets belong to the written form of an IPv6 host. They are taken off before the
        // address is stored, so `host` is the bare "::1" and the printed form is "::1:" followed
        // by the port.
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, nullptr, false, &client, &accepted, "[::1]"));
        EXPECT_EQ(client.host, "::1");
        EXPECT_EQ(kez_socket_tprint(client), "::1:" + port_);
        EXPECT_EQ(accepted.host, "::1");
    }
    // An IPv4 peer of the IPv6 socket is known by its IPv4 address, as the firewall lists it.
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&server, nullptr, false, &client, &accepted, "127.0.0.1"));
    // An IPv6 socket reports such a peer in mapped form, ::ffff:127.0.0.1. Kept like that, the
    // text would not match firewall entries written as plain IPv4 addresses.
    EXPECT_EQ(accepted.host, "127.0.0.1");
}

TEST_F(Network_Test, ConnectFailureShowsTheHostAsPassed) {
    std::string port;
    {
        Kez_Listen_Result unused = kez_network_listen("0", true);
        port = loopback_bound_port(unused.socket.handle);
    }  // closed: nothing listens there now
    Log_Capture capture;
    Kez_Socket client;
    EXPECT_FALSE(kez_network_connect(&client, "[::1]", port, true));
    ASSERT_FALSE(capture.lines.empty());
    EXPECT_EQ(capture.levels.back(), Kez_Log_Level::DEBUG);
    EXPECT_EQ(capture.lines.back().rfind("Couldn't connect to [::1]:" + port + ": ", 0), 0u) << capture.text();
    // A failed connect leaves the socket as it was before: no handle, no host and, although TLS
    // was asked for, no TLS context.
    EXPECT_FALSE(kez_socket_is_valid(client));
    EXPECT_TRUE(client.host.empty());
    EXPECT_EQ(client.ssl, nullptr);
}

// ---- moving bytes --------------------------------------------------------------------------------------------

TEST_F(Network_Test, FlushSendsBoundedPiecesPerCall) {
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    for (bool with_ssl : {false, true}) {
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, with_ssl, &client, &accepted));
        // Called for the plain connection too: a handshake on a socket without TLS must report 0,
        // so callers need not ask which kind they hold.
        Handshake_Results results = handshake(&client, &accepted);
        ASSERT_EQ(results.client, 0);
        ASSERT_EQ(results.server, 0);

        std::vector<uint8_t> sent = stream_bytes(0, 100'000);
        ASSERT_TRUE(kez_network_buffer_write(&client.outgoing_buffer, sent));
        EXPECT_TRUE(kez_network_has_outgoing_bytes(client));
        // 4 pieces of 16,384 bytes: no new piece starts once more than 65,535 bytes are sent.
        Kez_Flush_Result flushed = kez_network_flush(&client);
        // The count is of bytes taken from the ring, not of what TLS puts on the wire, so it is
        // the same with and without TLS. After three pieces 49,152 bytes are sent and a fourth may
        // start; after it 65,536 are, and a fifth may not.
        EXPECT_EQ(flushed.bytes_sent, 65'536) << with_ssl;
        EXPECT_EQ(flushed.error, 0);
        // 100,000 - 65,536 = 34,464 bytes wait for a later call: two more full pieces and one of
        // 1,696, which `transfer` flushes.
        EXPECT_EQ(client.outgoing_buffer.length, 34'464);
        EXPECT_EQ(transfer(&client, &accepted, sent.size()), sent) << with_ssl;
        EXPECT_FALSE(kez_network_has_outgoing_bytes(client));
    }
}

TEST_F(Network_Test, TlsWriteThatWouldBlockIsRepeatedWithTheSameBytes) {
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
    ASSERT_EQ(handshake(&client, &accepted).client, 0);
    // Small socket buffers, so that the reader's silence soon stops the writer.
    int small = 4096;
    // Shrunk after the handshake, so the handshake itself runs with ordinary buffers. Both
    // directions matter: what the reader's kernel does not take in piles up in the writer's.
    setsockopt(accepted.handle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(client.handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    size_t queued = 0;
    // Each chunk continues where the last one ended, and `queued` is the stream's length so far.
    // Everything the client sends is therefore one stream that can be rebuilt from offset 0.
    auto queue_stream = [&](size_t count) {
        std::vector<uint8_t> more = stream_bytes(queued, count);
        ASSERT_TRUE(kez_network_buffer_write(&client.outgoing_buffer, more));
        queued += count;
    };
    // Write pieces shorter than a flush's piece, without reading, until a TLS write would block.
    bool blocked = false;
    // The 64 MiB bound turns a connection that does not block into a failed assertion instead of
    // an endless loop.
    while (!blocked && queued < (size_t{64} << 20)) {
        // New bytes go in only once the ring is empty, so the piece that finally blocks is one
        // whole chunk of 700 bytes and the numbers below are exact.
        if (client.outgoing_buffer.length == 0) {
            ASSERT_NO_FATAL_FAILURE(queue_stream(700));
        }
        ASSERT_EQ(kez_network_flush(&client).error, 0);
        // Bytes that were peeked for a write and not consumed afterwards are counted in
        // `pending_consume`, so a value above 0 after a flush means that the write took none of
        // them for good.
        blocked = client.outgoing_buffer.pending_consume > 0;
    }
    ASSERT_TRUE(blocked);
    ASSERT_EQ(client.outgoing_buffer.pending_consume, 700);

    // More is queued behind the blocked piece; the next flush still offers exactly that piece's bytes (the library
    // has already taken them), not a longer one.
    int64_t cursor = client.outgoing_buffer.cursor;
    // The ring now holds 100,700 bytes, enough for a full piece of 16,384. A flush that sized its
    // piece afresh would offer more than the 700 bytes of the unfinished write, and mbedTLS
    // requires that write to be repeated with the same arguments.
    ASSERT_NO_FATAL_FAILURE(queue_stream(100'000));
    Kez_Flush_Result again = kez_network_flush(&client);
    EXPECT_EQ(again.bytes_sent, 0);
    EXPECT_EQ(again.error, 0);
    // An unmoved cursor shows that the blocked piece was not consumed, so its bytes are still at
    // the front of the ring for the next try.
    EXPECT_EQ(client.outgoing_buffer.cursor, cursor);
    // 1,400 bytes are asked for and 700 come back: while a piece is pending, a peek returns that
    // piece again, whatever size is requested.
    std::span<const uint8_t> view = kez_network_buffer_peek(&client.outgoing_buffer, 1400, client.continuous_buffer);
    // The pending piece starts 700 bytes before the new 100,000. Had the write blocked with 7,000
    // bytes queued, `queued` would be 107,000 now and the piece would start at 6,300.
    EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), stream_bytes(queued - 100'000 - 700, 700));

    // Once the reader reads, the whole stream arrives unchanged: the repeated writes carried the same bytes.
    std::vector<uint8_t> received = transfer(&client, &accepted, queued);
    ASSERT_EQ(received.size(), queued);
    EXPECT_EQ(received, stream_bytes(0, queued));
}

TEST_F(Network_Test, RecvWithAFullRingReadsNothing) {
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&server, nullptr, false, &client, &accepted));
    ASSERT_NO_FATAL_FAILURE(queue(&client, "ten bytes!"));
    ASSERT_EQ(kez_network_flush(&client).bytes_sent, 10);

    // The ring is made to look full by setting its length alone; no such bytes exist, so it must
    // be reset before anything reads from the ring.
    accepted.incoming_buffer.length = accepted.incoming_buffer.capacity;
    Kez_Recv_Result full = kez_network_recv(&accepted);
    // A socket read of zero bytes returns 0, the same value as a closed peer. A full ring must not
    // be taken for a disconnect, which would drop a live connection whose reader is merely behind.
    EXPECT_FALSE(full.disconnected);
    EXPECT_EQ(full.bytes_received, 0);
    accepted.incoming_buffer.length = 0;
    EXPECT_FALSE(kez_network_has_incoming_bytes(accepted));
    // The ten bytes stayed in the kernel while the ring had no room, and arrive once it has.
    EXPECT_EQ(as_text(transfer(&client, &accepted, 10)), "ten bytes!");
}

TEST_F(Network_Test, APeerThatLeftIsADisconnectNotASignal) {
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&server, nullptr, false, &client, &accepted));
    kez_network_close(&accepted);

    Log_Capture capture;
    Kez_Recv_Result received;
    ASSERT_TRUE(
        loopback_wait_for([&] { return (received = kez_network_recv(&client)).disconnected; }, {client.handle}));
    // Writing to it fails with an error code; the process is not ended by a broken pipe.
    Kez_Flush_Result flushed;
    ASSERT_TRUE(loopback_wait_for(
        [&] {
            // The ring is refilled whenever it runs empty, because the first write after the
            // peer's close can still succeed: the kernel accepts the bytes and learns of the reset
            // from the peer's answer. Only a later write reports the failure.
            if (client.outgoing_buffer.length == 0)
                kez_network_buffer_write(&client.outgoing_buffer, stream_bytes(0, 5000));
            flushed = kez_network_flush(&client);
            return flushed.error != 0;
        },
        {client.handle}));
    // A broken pipe and a reset connection both come out of mbedTLS's socket layer as this one
    // code. Without protection from SIGPIPE, the process would end before reaching this line.
    EXPECT_EQ(flushed.error, MBEDTLS_ERR_NET_CONN_RESET);
    EXPECT_TRUE(capture.lines.empty()) << capture.text();
}

// ---- TLS and the server's certificate ----------------------------------------------------------------------

TEST_F(Network_Test, OnlyTls12IsOfferedOrAccepted) {
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    // Set up explicitly because the weak-server half of this test and the first connection use the
    // client role of the application's own network, while the weak client below is a separate
    // record.
    ASSERT_TRUE(kez_network_init(&app_.network, KEZ_NETWORK_CLIENT_LABEL, "", ""));
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    {
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
        ASSERT_EQ(handshake(&client, &accepted).client, 0);
        EXPECT_STREQ(mbedtls_ssl_get_version(&client.ssl->ssl), "TLSv1.2");
        EXPECT_STREQ(mbedtls_ssl_get_version(&accepted.ssl->ssl), "TLSv1.2");
    }
    // A peer that speaks TLS 1.0 and 1.1 only is refused by either end.
    Kez_Network weak_server, weak_client;
    ASSERT_NO_FATAL_FAILURE(init_server(&weak_server, identity_.certificate_path));
    ASSERT_TRUE(kez_network_init(&weak_client, KEZ_NETWORK_CLIENT_LABEL, "", ""));
    // Both records are set up normally and then narrowed, one in its server configuration and the
    // other in its client one. In mbedTLS, minor version 1 under major 3 is TLS 1.0 and 2 is TLS
    // 1.1, so neither can reach 1.2.
    for (mbedtls_ssl_config *config : {&weak_server.ssl_config, &weak_client.ssl_client_config}) {
        mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
        mbedtls_ssl_conf_max_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_2);
    }
    {
        Kez_Socket client, accepted;
        // Connected without TLS on purpose: `kez_network_connect` takes no network to use, so the
        // weak client's context has to be attached by hand afterwards.
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, false, &client, &accepted));
        ASSERT_EQ(kez_network_setup_ssl(&weak_client, &client, Kez_Network_Role::CLIENT).error, 0);
        ASSERT_EQ(kez_network_setup_ssl(&app_.network, &accepted, Kez_Network_Role::SERVER).error, 0);
        Handshake_Results results = handshake(&client, &accepted);
        EXPECT_LT(results.client, 0);
        EXPECT_LT(results.server, 0);
    }
    {
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &weak_server, true, &client, &accepted));
        Handshake_Results results = handshake(&client, &accepted);
        EXPECT_LT(results.client, 0);
        EXPECT_LT(results.server, 0);
    }
}

TEST_F(Network_Test, ClientPinsTheServerCertificate) {
    const std::string pins = folder_.path() + std::string(KEZ_KNOWN_SERVERS_FILE_NAME);
    const std::string trusted = file_fingerprint(identity_.certificate_path);
    const std::string other = file_fingerprint(identity_.other_certificate_path);
    ASSERT_NE(trusted, other);
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    // This network loads the second certificate with the same private key. Only the certificate's
    // fingerprint separates the two servers, so a refusal shows that the pin is on the certificate
    // and not on its key.
    Kez_Network other_network;  // a second server at the same address, with another certificate
    ASSERT_NO_FATAL_FAILURE(init_server(&other_network, identity_.other_certificate_path));

    // First contact: the certificate is recorded, and bytes flow both ways.
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    // Copied because pins are kept by host and port, and the later listeners must come back on
    // this same port to be taken for the same server.
    const std::string port = port_;
    {
        Log_Capture capture;
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
        Handshake_Results results = handshake(&client, &accepted);
        ASSERT_EQ(results.client, 0);
        ASSERT_EQ(results.server, 0);
        EXPECT_EQ(file_mode(pins), 0600u);
        EXPECT_EQ(read_file(pins), "dv = 9\nservers = 1\n 9:127.0.0.1:" + std::to_string(port.size()) + ":" + port +
                                       ":64:" + trusted + ":\n");
        EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Recorded the certificate of the server at 127.0.0.1:" + port +
                                                         " (SHA-256 " + trusted + ") in " + pins));
        ASSERT_NO_FATAL_FAILURE(queue(&client, "hello server"));
        ASSERT_NO_FATAL_FAILURE(queue(&accepted, "hello client"));
        EXPECT_EQ(as_text(transfer(&client, &accepted, 12)), "hello server");
        EXPECT_EQ(as_text(transfer(&accepted, &client, 12)), "hello client");
    }
    // The listener has to go before the next one can take the same port.
    kez_network_close(&server.listen_socket);

    // Another certificate at the same host:port: refused during the handshake, before any application byte.
    ASSERT_NO_FATAL_FAILURE(listen(&server, false, port));
    {
        Log_Capture capture;
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &other_network, true, &client, &accepted));
        // Queued before the handshake, so there is something that could leak: the checks below
        // show that none of it reached the refused server.
        ASSERT_NO_FATAL_FAILURE(queue(&client, "secret"));
        Handshake_Results results = handshake(&client, &accepted);
        // The code mbedTLS uses when the certificate callback itself fails, as opposed to an
        // ordinary chain error. The handshake ends on it, and the server's end fails in turn.
        EXPECT_EQ(results.client, MBEDTLS_ERR_X509_FATAL_ERROR);
        EXPECT_LT(results.server, 0);
        EXPECT_TRUE(capture.has(
            Kez_Log_Level::ERROR,
            "The server at 127.0.0.1:" + port + " presented a certificate (SHA-256 " + other +
                ") that differs from the one trusted before (SHA-256 " + trusted +
                "); not connecting. If the server's certificate was replaced on purpose, remove the line for "
                "127.0.0.1:" + port + " from " + pins + " (and lower the count on its \"servers = \" line by one) and "
                "connect again."))
            << capture.text();
        EXPECT_EQ(kez_network_recv(&accepted).bytes_received, 0);
        EXPECT_FALSE(kez_network_has_incoming_bytes(accepted));
        // Being refused must not record the certificate; otherwise the next attempt would find it
        // in the file and go through.
        EXPECT_EQ(read_file(pins).find(other), std::string::npos);
    }
    kez_network_close(&server.listen_socket);

    // The trusted server is accepted again.
    ASSERT_NO_FATAL_FAILURE(listen(&server, false, port));
    {
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
        // The refusal left the earlier pin in force, so the first server connects with no action
        // by the user.
        Handshake_Results results = handshake(&client, &accepted);
        EXPECT_EQ(results.client, 0);
        EXPECT_EQ(results.server, 0);
    }
    kez_network_close(&server.listen_socket);

    // Doing what the refusal says (removing the server's line) trusts the new certificate on the next connection.
    write_file(pins, "dv = 9\nservers = 0\n");
    ASSERT_NO_FATAL_FAILURE(listen(&server, false, port));
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &other_network, true, &client, &accepted));
    EXPECT_EQ(handshake(&client, &accepted).client, 0);
    // With its line gone the address counts as a first contact again, and the new certificate is
    // recorded in the old one's place.
    EXPECT_NE(read_file(pins).find(other), std::string::npos);
}

TEST_F(Network_Test, UnreadablePinFileRefusesEveryServer) {
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    const std::string pins = folder_.path() + std::string(KEZ_KNOWN_SERVERS_FILE_NAME);
    write_file(pins, "dv = 10\nservers = 0\n");
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    Log_Capture capture;
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
    // The file lists no server, yet this is not a first contact: a data version other than the 9
    // written above does not read, and what it says about pins is unknown.
    EXPECT_EQ(handshake(&client, &accepted).client, MBEDTLS_ERR_X509_FATAL_ERROR);
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Failed to load " + pins)) << capture.text();
    // Left byte for byte as it was, so a program that does understand this version still finds its
    // pins.
    EXPECT_EQ(read_file(pins), "dv = 10\nservers = 0\n");
}

// ---- resumed sessions ----------------------------------------------------------------------------------------

// A repeat connection resumes the saved session (no certificate shown, so no signature made), and the saved file is
// the client's secret.
TEST_F(Network_Test, RepeatConnectionResumesTheSavedSession) {
    const std::string sessions = folder_.path() + std::string(KEZ_TLS_SESSIONS_FILE_NAME);
    const std::string trusted = file_fingerprint(identity_.certificate_path);
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    {
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
        // No session has been saved yet, so there is nothing to offer and the handshake has to be
        // a full one.
        EXPECT_TRUE(client.ssl->offered_fingerprint.empty());
        ASSERT_EQ(handshake(&client, &accepted).client, 0);
        EXPECT_EQ(client.ssl->certificate_fingerprint, trusted);  // a full handshake: the certificate was checked
    }
    // Owner-only, as a saved session holds the key material needed to resume it.
    EXPECT_EQ(file_mode(sessions), 0600u);
    std::vector<Kez_Saved_Session> saved;
    ASSERT_TRUE(kez_saved_sessions_parse(read_file(sessions), &saved));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].host, "127.0.0.1");
    EXPECT_EQ(saved[0].port, port_);
    // The session is stored with the fingerprint of the certificate it was made under, which lets
    // a later connection compare it with the current pin before offering it.
    EXPECT_EQ(saved[0].sha256, trusted);
    const std::string saved_text = read_file(sessions);

    // The second round shows that resuming does not use the saved session up: the file is
    // unchanged and still works.
    for (int round = 0; round < 2; round++) {
        Log_Capture capture;
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
        // This is set at connect time from the saved session, before any handshake step. The
        // certificate's own fingerprint, checked below, stays empty because a resumed handshake
        // carries no certificate.
        EXPECT_EQ(client.ssl->offered_fingerprint, trusted);
        Handshake_Results results = handshake(&client, &accepted);
        ASSERT_EQ(results.client, 0);
        ASSERT_EQ(results.server, 0);
        EXPECT_TRUE(client.ssl->certificate_fingerprint.empty()) << "the server's certificate was sent again";
        // Stepped again once complete (the client's start-up steps its handshake early), it is still the resumed one:
        // the file is not written again (a rewrite, even of the same text, puts a new file in its place).
        struct stat written {};
        ASSERT_EQ(stat(sessions.c_str(), &written), 0);
        EXPECT_EQ(kez_network_handshake(&client), 0);
        struct stat stepped {};
        ASSERT_EQ(stat(sessions.c_str(), &stepped), 0);
        EXPECT_EQ(stepped.st_ino, written.st_ino);
        ASSERT_NO_FATAL_FAILURE(queue(&client, "resumed"));
        EXPECT_EQ(as_text(transfer(&client, &accepted, 7)), "resumed");
        // A resumed session is not saved again, and nothing of it reaches the log.
        EXPECT_EQ(read_file(sessions), saved_text);
        // The first 32 digits are enough to find the session's text in a line, even if the rest of
        // it were cut off.
        EXPECT_EQ(capture.text().find(saved[0].session.substr(0, 32)), std::string::npos);
    }
}

// Whatever does not fit the saved session makes a full handshake under the pin check: a damaged file, a session of
// another port, a pin removed or changed since, a server restarted (new ticket keys), and an impostor at the
// address, which cannot open the ticket and is refused by the pin.
TEST_F(Network_Test, ASavedSessionNeverStandsInForThePinCheck) {
    const std::string sessions = folder_.path() + std::string(KEZ_TLS_SESSIONS_FILE_NAME);
    const std::string pins = folder_.path() + std::string(KEZ_KNOWN_SERVERS_FILE_NAME);
    const std::string trusted = file_fingerprint(identity_.certificate_path);
    const std::string other = file_fingerprint(identity_.other_certificate_path);
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    Kez_Network restarted;  // the same certificate, new ticket keys
    ASSERT_NO_FATAL_FAILURE(init_server(&restarted, identity_.certificate_path));
    Kez_Network impostor;
    ASSERT_NO_FATAL_FAILURE(init_server(&impostor, identity_.other_certificate_path));
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    const std::string port = port_;

    // One full handshake saves the session the cases start from.
    auto connect = [&](Kez_Network *server_network, Kez_Socket *client, Kez_Socket *accepted) {
        // Failures inside `connect_pair` return only as far as this lambda, so its callers wrap it
        // in ASSERT_NO_FATAL_FAILURE.
        connect_pair(&server, server_network, true, client, accepted);
    };
    {
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect(&app_.network, &client, &accepted));
        ASSERT_EQ(handshake(&client, &accepted).client, 0);
    }
    // Both files are kept as they are now and written anew for each case, because a successful
    // case saves a session and may record a pin that would otherwise carry over into the next.
    const std::string good_sessions = read_file(sessions);
    const std::string good_pins = read_file(pins);
    std::vector<Kez_Saved_Session> saved;
    ASSERT_TRUE(kez_saved_sessions_parse(good_sessions, &saved));
    ASSERT_EQ(saved.size(), 1u);
    // Writes a session list the way the program's own storage does, header first. The altered
    // sessions below thus sit in a file that reads well, and just the session itself is wrong.
    auto sessions_text = [](Kez_Saved_Session session) {
        String_Builder sb;
        write_dv(sb, KEZ_DATA_VERSION, Dv_Type::TEXT);
        write_text<true>(sb, std::vector<Kez_Saved_Session>{session}, "sessions", 0);
        return std::string(sb.view());
    };
    Kez_Saved_Session other_port = saved[0];
    other_port.port = "1";
    Kez_Saved_Session bad_bytes = saved[0];
    // Four digits replace four, so the text keeps its length and is still hexadecimal; what it
    // decodes to no longer matches what the library saved.
    bad_bytes.session = "00ff" + bad_bytes.session.substr(4);
    Kez_Saved_Session odd_hex = saved[0];
    // One character more makes the digit count odd, and "z" is no hexadecimal digit either, so
    // this one fails before there are any bytes to give the library.
    odd_hex.session += "z";

    struct Case {
        const char *what;
        std::string sessions_file;
        std::string pins_file;
        Kez_Network *server_network;
        int32_t client_result;
        // True for files that do not parse as a whole. A file that parses but holds a session of
        // no use is passed over without a warning, since the full handshake that follows is
        // ordinary.
        bool warns;
    };
    const std::vector<Case> cases = {
        {"a damaged file", "dv = 9\nsessions = 1\n 3:abc\n", good_pins, &app_.network, 0, true},
        {"a file of another version", "dv = 10\nsessions = 0\n", good_pins, &app_.network, 0, true},
        {"damaged session bytes", sessions_text(bad_bytes), good_pins, &app_.network, 0, false},
        {"a session that is no hexadecimal", sessions_text(odd_hex), good_pins, &app_.network, 0, false},
        {"a session of another port", sessions_text(other_port), good_pins, &app_.network, 0, false},
        {"the pin removed", good_sessions, "dv = 9\nservers = 0\n", &app_.network, 0, false},
        {"a restarted server", good_sessions, good_pins, &restarted, 0, false},
        {"an impostor", good_sessions, good_pins, &impostor, MBEDTLS_ERR_X509_FATAL_ERROR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(sessions, c.sessions_file);
        write_file(pins, c.pins_file);
        Log_Capture capture;
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect(c.server_network, &client, &accepted));
        Handshake_Results results = handshake(&client, &accepted);
        EXPECT_EQ(results.client, c.client_result);
        EXPECT_EQ(capture.has(Kez_Log_Level::WARN, "Ignoring the saved TLS sessions in " + sessions +
                                                         ", which do not read; the next connection makes a full "
                                                         "handshake"), c.warns)
            << capture.text();
        // A refused handshake saves nothing, so the earlier session is still there for when the
        // right server is back.
        if (c.client_result != 0) {
            EXPECT_EQ(read_file(sessions), c.sessions_file);
            continue;
        }
        // A full handshake: the certificate was checked, and its session replaced what did not fit.
        EXPECT_EQ(client.ssl->certificate_fingerprint, trusted);
        std::vector<Kez_Saved_Session> now;
        ASSERT_TRUE(kez_saved_sessions_parse(read_file(sessions), &now));
        // The list is searched rather than counted: an entry for another port, such as "1" in one
        // of the cases, may stay beside the new one.
        EXPECT_NE(find_if(now.begin(), now.end(),
                          [&](const Kez_Saved_Session &s) { return s.port == port && s.sha256 == trusted; }),
                  now.end());
    }

    // A session saved under a pin that has changed since (the user trusted a new certificate) is not offered.
    write_file(sessions, good_sessions);
    write_file(pins, "dv = 9\nservers = 0\n");
    {
        // The other server is pinned as a first contact here, which also saves a session of its
        // own; the old session is then put back to sit beside a pin it does not match.
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect(&impostor, &client, &accepted));
        ASSERT_EQ(handshake(&client, &accepted).client, 0);  // first contact: the new certificate is pinned
    }
    write_file(sessions, good_sessions);
    Kez_Socket client, accepted;
    ASSERT_NO_FATAL_FAILURE(connect(&app_.network, &client, &accepted));
    // The old session's fingerprint is that of the first certificate, while the pin now names the
    // second. This server could open its own ticket, so offering it would resume without showing a
    // certificate and the pin would not be consulted.
    EXPECT_TRUE(client.ssl->offered_fingerprint.empty());
    // With no session offered, the server must show its certificate, which differs from the pin
    // and is refused.
    EXPECT_EQ(handshake(&client, &accepted).client, MBEDTLS_ERR_X509_FATAL_ERROR);
    EXPECT_NE(read_file(pins).find(other), std::string::npos);
}

// A damaged pin file is never read as the pins it still holds: an emptied or cut file would otherwise let another
// certificate in as a first contact. Every server is refused, the file is named with the byte of the damage, and the
// file is left as it is.
TEST_F(Network_Test, DamagedPinFileRefusesEveryServer) {
    ASSERT_NO_FATAL_FAILURE(init_server(&app_.network, identity_.certificate_path));
    const std::string pins = folder_.path() + std::string(KEZ_KNOWN_SERVERS_FILE_NAME);
    // A well-formed line of 89 bytes: the lengths 9, 4 and 64 match the host, the port and the
    // fingerprint that follow them.
    const std::string line = " 9:127.0.0.1:4:9999:64:" + std::string(64, 'a') + ":\n";
    // 19 bytes of header and two lines make 197 bytes. Cutting 20 ends inside the second line;
    // cutting 89 leaves one complete line under a count of 2, which nothing but the count gives
    // away. The overwrite at bytes 30 to 33 replaces the host's last digit, the colon, the port's
    // length and its colon, without changing the file's size.
    const std::string whole = "dv = 9\nservers = 2\n" + line + line;
    struct Case {
        const char *name;
        std::string content;
        // The first two cases fix the damage at byte 0 with its reason. The others stop before the
        // number, so the reported position is left open there.
        std::string damage;  // what the damage line must say
    };
    const Case cases[] = {
        {"emptied", "", " is damaged at byte 0: it is empty"},
        {"no header", "servers = 0\n", " is damaged at byte 0: it has no data-version header"},
        {"cut inside a line", whole.substr(0, whole.size() - 20), " is damaged at byte "},
        {"cut after a line", whole.substr(0, whole.size() - line.size()), " is damaged at byte "},
        {"overwritten in the middle", whole.substr(0, 30) + "\x9e\x01zz" + whole.substr(34), " is damaged at byte "},
        {"bytes after the last line", whole + "x\n", " is damaged at byte "},
    };
    Kez_Server server;
    ASSERT_NO_FATAL_FAILURE(listen(&server, false));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(pins, c.content);
        Log_Capture capture;
        Kez_Socket client, accepted;
        ASSERT_NO_FATAL_FAILURE(connect_pair(&server, &app_.network, true, &client, &accepted));
        EXPECT_EQ(handshake(&client, &accepted).client, MBEDTLS_ERR_X509_FATAL_ERROR);
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Failed to load " + pins)) << capture.text();
        EXPECT_NE(capture.text().find(pins + c.damage), std::string::npos) << capture.text();
        EXPECT_EQ(read_file(pins), c.content);
        std::vector<Kez_Known_Server> servers;
        EXPECT_FALSE(kez_known_servers_parse(c.content, &servers));
        // On failure the parser returns no servers at all, not even the first line that reads
        // whole in the case cut after a line. A caller that missed the false result would still
        // not get a partial list.
        EXPECT_TRUE(servers.empty());
    }
    kez_network_close(&server.listen_socket);
}

// ---- small queries -------------------------------------------------------------------------------------------

TEST(Network, PortChecks) {
    struct Case {
        const char *text;
        bool valid;
    };
    // The valid range is 1024 to 65535 with both ends included. Signs, spaces and trailing letters
    // are refused, although common number parsers accept some of them, and the twenty-digit text
    // does not fit 64 bits, so it must fail instead of wrapping into the range.
    for (const Case &c : {Case{"1023", false}, Case{"1024", true}, Case{"65535", true}, Case{"65536", false},
                          Case{"80a", false}, Case{"", false}, Case{" 2000", false}, Case{"-2000", false},
                          Case{"99999999999999999999", false}})
        EXPECT_EQ(kez_is_valid_port(std::string_view(c.text)), c.valid) << c.text;
    EXPECT_FALSE(kez_is_valid_port(int64_t{1023}));
    EXPECT_TRUE(kez_is_valid_port(int64_t{1024}));
    EXPECT_TRUE(kez_is_valid_port(int64_t{65535}));
    EXPECT_FALSE(kez_is_valid_port(int64_t{65536}));
}

TEST(Network, ErrorTexts) {
    std::string want_read = mbedtls_error_tprint(MBEDTLS_ERR_SSL_WANT_READ);
    EXPECT_EQ(want_read.rfind("SSL - ", 0), 0u) << want_read;
    // The library's codes are negative; the text shows the code negated in hexadecimal, so -0x6900
    // prints as 0x6900.
    EXPECT_TRUE(want_read.ends_with(" (0x6900)")) << want_read;
    EXPECT_TRUE(mbedtls_error_tprint(MBEDTLS_ERR_NET_CONN_RESET).ends_with(" (0x50)"));
    // mbedTLS keeps a low-level code in the lowest seven bits and a high-level one above them.
    // 0x80 has a high-level part alone, and no description exists for it; 0x1 below is a low-level
    // part alone.
    EXPECT_EQ(mbedtls_error_tprint(-0x0080), "Unknown error (0x80)");
    // A low-level description stands when the code has no high-level one.
    EXPECT_EQ(mbedtls_error_tprint(-0x0001), "ERROR - Generic error (0x1)");
}

TEST(Network, SocketDefaults) {
    Kez_Socket socket;
    EXPECT_EQ(socket.type, Kez_Socket_Type::RAW);
    // -1 and not 0, because 0 is a valid descriptor and a socket that was not opened must not be
    // taken for one.
    EXPECT_EQ(socket.handle, -1);
    EXPECT_FALSE(kez_socket_is_valid(socket));
    EXPECT_FALSE(kez_network_has_incoming_bytes(socket));
    EXPECT_FALSE(kez_network_has_outgoing_bytes(socket));
    socket.host = "example.org";
    // The colon and port are added only when a port is set, as an accepted socket has a host and
    // none.
    EXPECT_EQ(kez_socket_tprint(socket), "example.org");
    socket.port = "9000";
    EXPECT_EQ(kez_socket_tprint(socket), "example.org:9000");
    // The handle is still -1 here, so there is no descriptor to close; the host and port filled in
    // above are cleared all the same.
    kez_network_close(&socket);
    kez_network_close(&socket);  // closing a closed socket does nothing
    EXPECT_TRUE(socket.host.empty() && socket.port.empty());
}

} // namespace
