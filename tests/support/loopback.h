// Talking over the loopback in one process, for tests, the transport demo and the frame benchmark: the port a
// socket is bound to, waiting for a condition while traffic flows, and a client connection paired with the server's
// connection for it, both pumped by hand (the accept step is the one the server's tick makes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"

// The port a socket is bound to, as text.
inline std::string loopback_bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    if (address.ss_family == AF_INET6)
        return std::to_string(ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port));
    return std::to_string(ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port));
}

// A port nobody listens on at the moment, on the loopback address; 0 when none could be found.
inline int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Tries `done` until it holds, waiting up to 10 ms for traffic on the descriptors between tries; false after 10 s.
inline bool loopback_wait_for(const std::function<bool()> &done, std::initializer_list<int> fds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::vector<pollfd> polled;
        for (int fd : fds) polled.push_back({fd, POLLIN, 0});
        poll(polled.data(), polled.size(), 10);
    }
    return true;
}

struct Loopback_Pair {
    Kez_Server server;                                // its listening socket
    std::string port;
    std::unique_ptr<Kez_Connection> client;           // the client's connection (id 0)
    std::unique_ptr<Kez_Connection> server_side;      // the server's connection for it (id 1)

    ~Loopback_Pair() {
        kez_connection_destroy(client);
        kez_connection_destroy(server_side);
    }
};

// Listens on `port` ("0": a free one) unless the pair listens already, connects a client connection to 127.0.0.1
// and accepts it as the server's tick does: connection id 1, CONNECTING, its TLS context from `server_network` (set
// up for the server role). Both connections are then CONNECTING (the client's is DISCONNECTED when it could not
// connect, and false is returned).
inline bool loopback_connect(Loopback_Pair *pair, Kez_Network *server_network, const std::string &port = "0") {
    if (!kez_socket_is_valid(pair->server.listen_socket)) {
        Kez_Listen_Result listening = kez_network_listen(port, /*use_ipv6=*/false);
        if (listening.error != 0) return false;
        pair->server.listen_socket = std::move(listening.socket);
        pair->port = loopback_bound_port(pair->server.listen_socket.handle);
    }
    kez_connection_destroy(pair->client);
    kez_connection_destroy(pair->server_side);
    pair->client = kez_connection_create();
    kez_connection_connect(pair->client.get(), "127.0.0.1", pair->port, "ann@example.com");
    if (pair->client->state != Kez_Connection_State::CONNECTING) return false;

    Kez_Socket accepted;
    if (!loopback_wait_for([&] { return kez_network_accept(&pair->server, &accepted); },
                           {pair->server.listen_socket.handle}))
        return false;
    pair->server_side = kez_connection_create();
    Kez_Connection &connection = *pair->server_side;
    connection.id = 1;
    connection.socket = std::move(accepted);
    connection.time_connected = timestamp_now();
    connection.monotonic_connected = monotonic_seconds();
    connection.state = Kez_Connection_State::CONNECTING;
    return kez_network_setup_ssl(server_network, &connection.socket, Kez_Network_Role::SERVER).error == 0;
}

// Updates both connections until `done` holds (checked before every pass); false after 10 s.
inline bool loopback_pump(Loopback_Pair *pair, const std::function<bool()> &done) {
    return loopback_wait_for(
        [&] {
            if (done()) return true;
            kez_connection_update(pair->client.get());
            kez_connection_update(pair->server_side.get());
            return done();
        },
        {pair->client->socket.handle, pair->server_side->socket.handle});
}

// Pumps until both ends have finished the handshake (or one has failed): true when both are AUTHENTICATING.
inline bool loopback_handshake(Loopback_Pair *pair) {
    auto settled = [&](const Kez_Connection &c) { return c.state != Kez_Connection_State::CONNECTING; };
    // A client that refuses the server leaves the server's end waiting: the client's verdict is enough then.
    loopback_pump(pair, [&] {
        return settled(*pair->client) &&
               (settled(*pair->server_side) || pair->client->state == Kez_Connection_State::DISCONNECTED);
    });
    return pair->client->state == Kez_Connection_State::AUTHENTICATING &&
           pair->server_side->state == Kez_Connection_State::AUTHENTICATING;
}

// Pumps until `to` decodes a frame (or finds a corrupt one); NOTHING_DESERIALIZED when none came within 10 s.
inline Kez_Network_Message_Result loopback_receive(Loopback_Pair *pair, Kez_Connection *to,
                                                   Kez_Network_Message *message) {
    Kez_Network_Message_Result result = Kez_Network_Message_Result::NOTHING_DESERIALIZED;
    loopback_pump(pair, [&] {
        result = kez_network_message_deserialize(to, message);
        return result != Kez_Network_Message_Result::NOTHING_DESERIALIZED;
    });
    return result;
}
